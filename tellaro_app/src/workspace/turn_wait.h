#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

namespace tlr {

// Fires once on the next turn of the event loop. Awaited in place of a QTimer's own timeout, whose private
// signal argument QCoro 0.8 binds through a null reference.
class TurnWait : public QObject {
    Q_OBJECT

public:
    TurnWait() {
        QTimer::singleShot(0, this, [this] { Q_EMIT turned(); });
    }

Q_SIGNALS:
    void turned();
};

// Resumes the caller on the next turn of the event loop, so that an answer never arrives from inside a dialog's
// own signal or destruction.
inline QCoro::Task<> nextTurn() {
    TurnWait wait;
    co_await unowned(qCoro(&wait, &TurnWait::turned));
}

} // namespace tlr
