#pragma once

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

} // namespace tlr
