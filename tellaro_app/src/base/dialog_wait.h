#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

namespace tlr {

// Tells once how a dialog ended: its result when it finishes, "rejected" when it is destroyed first (its
// window was closed under it). The waiter is owned by the one who awaits it, so the signal always comes.
class DialogWait : public QObject {
    Q_OBJECT

public:
    explicit DialogWait(QDialog* dialog) {
        connect(dialog, &QDialog::finished, this, [this](int result) { end(result); });
        connect(dialog, &QObject::destroyed, this, [this] { end(QDialog::Rejected); });
    }

Q_SIGNALS:
    void ended(int result);

private:
    void end(int result) {
        if (!_ended) {
            _ended = true;
            Q_EMIT ended(result);
        }
    }

    bool _ended = false;
};

} // namespace tlr
