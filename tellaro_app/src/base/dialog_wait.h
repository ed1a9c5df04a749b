#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

namespace tlr {

// Tells once how a dialog ended: its result when it finishes, "rejected" when it is destroyed first (its
// window was closed under it). The waiter is owned by the one who awaits it, so the signal always comes.
// Await this, never a signal of the dialog itself: QCoro 0.8 delivers an awaited signal through the event queue
// of the object that sent it, so a signal sent as the dialog is destroyed (or a `finished` that never comes
// because its parent deleted it) leaves the waiter, and every coroutine awaiting it, suspended for ever.
class DialogWait : public QObject {
    Q_OBJECT

public:
    explicit DialogWait(QDialog* dialog) {
        connect(dialog, &QDialog::finished, this, [this](int result) { end(result); });
        connect(dialog, &QObject::destroyed, this, [this] { end(QDialog::Rejected); });
    }

    // A dialog that tells its own answer (`answered(true)` counts as accepted), possibly from its destructor.
    template <typename Dialog> DialogWait(Dialog* dialog, void (Dialog::*answered)(bool)) {
        connect(dialog, answered, this, [this](bool yes) { end(yes ? QDialog::Accepted : QDialog::Rejected); });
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
