#pragma once

#include <QEvent>
#include <QObject>
#include <QString>

#include <exception>
#include <utility>

namespace tlr {

// What an application's event net knows of an exception that left an event handler: the event's type, the
// receiver's class and the exception's type. Never the exception's text, which may carry what a peer sent.
struct EventFailure {
    QString event;
    QString receiverClass;
    QString failure;
};

EventFailure describeEventFailure(QEvent::Type type, const char* receiverClass, const std::exception_ptr& failure);

// Delivers one event (`deliver()` is the base class's notify) and catches whatever escapes the handler: the
// failure goes to `report` and the event counts as not handled. An application overrides notify with it, so
// that a fault in one handler never unwinds through the toolkit's frames. Never throws.
template <typename Deliver, typename Report>
bool deliverCatching(QObject* receiver, QEvent* event, Deliver&& deliver, Report&& report) noexcept {
    // Read before delivery: the handler may have destroyed either by the time it throws.
    const QEvent::Type type = event != nullptr ? event->type() : QEvent::None;
    const char* receiverClass = receiver != nullptr ? receiver->metaObject()->className() : "";
    try {
        return std::forward<Deliver>(deliver)();
    } catch (...) {
        try {
            std::forward<Report>(report)(describeEventFailure(type, receiverClass, std::current_exception()));
        } catch (...) {
        }
        return false;
    }
}

// The signal (normalized signature) the register's application emits, on the next turn of the event loop,
// after its net caught a failure, with the event and the receiver's class: the application root answers it with
// the general failure notice.
inline constexpr char eventHandlerFailedSignature[] = "eventHandlerFailed(QString,QString)";

} // namespace tlr
