#pragma once

#include "tellaro_host/platform_services.h"

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <ostream>

// Readable failure messages for the geometry the tests compare.
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << "(" << r.x() << ", " << r.y() << ") " << r.width() << " x " << r.height();
}
inline void PrintTo(const QSize& s, std::ostream* os) {
    *os << s.width() << " x " << s.height();
}

namespace tlr::test {

// What a stand-in root saw of the host. It outlives the root, which the host deletes.
struct ProbeRecord {
    QStringList arguments;
    std::vector<PlatformService> services;
    bool shown = false;
    QString title;
    QRect geometry;
    QSize minimumSize;
    QString windowName;
    bool contentFillsWindow = false;
    bool focusGoesToContent = false;
    qreal devicePixelRatio = 0;
    int paintsBeforeShown = -1;
    bool firstPaintWhileHidden = false;
    bool destroyed = false;
    int providersAliveAtDestruction = 0;
};

// A stand-in application root that records what the host did with it and closes its window once shown.
class ProbeRoot : public QWidget {
public:
    ProbeRoot(std::shared_ptr<ProbeRecord> record, const QStringList& arguments, const PlatformServices& services)
        : _record(std::move(record)) {
        _record->arguments = arguments;
        for (const PlatformServices::Registration& r : services.registrations()) {
            _record->services.push_back(r.service);
            if (r.provider != nullptr) {
                _providers.emplace_back(r.provider);
            }
        }
    }

    ~ProbeRoot() override {
        _record->destroyed = true;
        for (const QPointer<QObject>& p : _providers) {
            _record->providersAliveAtDestruction += p != nullptr ? 1 : 0;
        }
    }

    // Runs once the window is visible; by default it closes the window on the next turn of the event loop.
    std::function<void(ProbeRoot&)> onShown = [](ProbeRoot& root) {
        QTimer::singleShot(0, &root, [w = QPointer<QWidget>(root.window())] {
            if (w != nullptr) {
                w->close();
            }
        });
    };

protected:
    void paintEvent(QPaintEvent*) override {
        if (_paints == 0) {
            _record->firstPaintWhileHidden = !window()->isVisible();
        }
        ++_paints;
    }

    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        QWidget* w = window();
        if (_record->shown || w == this || !w->isVisible()) {
            return;
        }
        _record->shown = true;
        _record->paintsBeforeShown = _paints;
        _record->title = w->windowTitle();
        _record->geometry = w->geometry();
        _record->minimumSize = w->minimumSize();
        _record->windowName = w->objectName();
        _record->devicePixelRatio = w->devicePixelRatio();
        _record->contentFillsWindow = geometry() == w->rect();
        _record->focusGoesToContent = w->focusProxy() == this;
        if (onShown) {
            onShown(*this);
        }
    }

private:
    std::shared_ptr<ProbeRecord> _record;
    std::vector<QPointer<QObject>> _providers;
    int _paints = 0;
};

} // namespace tlr::test
