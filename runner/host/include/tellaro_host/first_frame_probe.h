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
// and ends. With TLR_FIRST_FRAME_REPORT instead, it prints the same line once a frame shows that widget or
// anything inside it, and goes on (scripts/run.sh tells its user that the window is open: whichever screen fills
// the window paints first). A paint into a pixmap while the window is still hidden does not count. Without
// either variable nothing is installed. Header-only, so that a bare Qt program can be measured with the very
// same hook.
class FirstFrameProbe : public QObject {
public:
    static void installFromEnvironment() {
        const QString ending = qEnvironmentVariable("TLR_FIRST_FRAME_EXIT");
        const QString reported = qEnvironmentVariable("TLR_FIRST_FRAME_REPORT");
        if (!ending.isEmpty()) {
            qApp->installEventFilter(new FirstFrameProbe(ending, true, qApp));
        } else if (!reported.isEmpty()) {
            qApp->installEventFilter(new FirstFrameProbe(reported, false, qApp));
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_seen && event->type() == QEvent::Paint) {
            const auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && shows(widget) && widget->isVisible() && widget->window()->isVisible()) {
                _seen = true;
                // Reported once the event loop turns again, after the whole frame of this paint.
                QTimer::singleShot(0, this, [this] {
                    std::printf("first-frame %s\n", qPrintable(_name));
                    std::fflush(stdout);
                    if (_exit) {
                        QCoreApplication::exit(0);
                    }
                });
            }
        }
        return false;
    }

private:
    bool shows(const QWidget* widget) const {
        if (_exit) {
            return widget->objectName() == _name;
        }
        for (; widget != nullptr; widget = widget->parentWidget()) {
            if (widget->objectName() == _name) {
                return true;
            }
        }
        return false;
    }

    FirstFrameProbe(QString name, bool exit, QObject* parent) : QObject(parent), _name(std::move(name)), _exit(exit) {}

    QString _name;
    bool _exit;
    bool _seen = false;
};

} // namespace tlr
