#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <utility>

namespace tlr {

// The start-up measurement's hook: with TLR_FIRST_FRAME_EXIT set to a widget's object name, the program prints
// "first-frame <name>" on its standard output once the first frame showing that widget on screen is painted,
// and ends. A paint into a pixmap while the window is still hidden does not count. Without the variable nothing
// is installed. Header-only, so that a bare Qt program can be measured with the very same hook.
class FirstFrameProbe : public QObject {
public:
    static void installFromEnvironment() {
        const QString name = qEnvironmentVariable("TLR_FIRST_FRAME_EXIT");
        if (!name.isEmpty()) {
            qApp->installEventFilter(new FirstFrameProbe(name, qApp));
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_seen && event->type() == QEvent::Paint && watched->objectName() == _name) {
            const auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->isVisible() && widget->window()->isVisible()) {
                _seen = true;
                // Reported once the event loop turns again, after the whole frame of this paint.
                QTimer::singleShot(0, this, [this] {
                    std::printf("first-frame %s\n", qPrintable(_name));
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                });
            }
        }
        return false;
    }

private:
    FirstFrameProbe(QString name, QObject* parent) : QObject(parent), _name(std::move(name)) {}

    QString _name;
    bool _seen = false;
};

} // namespace tlr
