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
//
// A dialog that deletes itself on closing would be gone before the waiter resumes: Qt posts its deletion as it
// closes, ahead of the end, which reaches the waiter through the event queue too. What the user answered (the
// dialog's result, the files chosen, the button pressed) would be lost with it. So the waiter takes that deletion
// over: the dialog only hides as it ends and stays readable while the waiter lives, then is deleted on the next
// turn of the event loop once the waiter goes. A waiter that goes before its dialog ends hands the deletion back
// (the dialog deletes itself on closing again). The dialog still goes with its window: read it through a QPointer.
class DialogWait : public QObject {
    Q_OBJECT

public:
    explicit DialogWait(QDialog* dialog) : _dialog(dialog) {
        if (dialog->testAttribute(Qt::WA_DeleteOnClose)) {
            dialog->setAttribute(Qt::WA_DeleteOnClose, false);
            _deletes = true;
        }
        connect(dialog, &QDialog::finished, this, [this](int result) { end(result); });
        connect(dialog, &QObject::destroyed, this, [this] { end(QDialog::Rejected); });
    }

    // A dialog that tells its own answer (`answered(true)` counts as accepted), possibly from its destructor.
    // Its deletion is left to it: it may answer only as it is destroyed.
    template <typename Dialog> DialogWait(Dialog* dialog, void (Dialog::*answered)(bool)) {
        connect(dialog, answered, this, [this](bool yes) { end(yes ? QDialog::Accepted : QDialog::Rejected); });
        connect(dialog, &QObject::destroyed, this, [this] { end(QDialog::Rejected); });
    }

    ~DialogWait() override {
        if (!_deletes || !_dialog) {
            return;
        }
        if (_ended) {
            _dialog->deleteLater();
        } else {
            _dialog->setAttribute(Qt::WA_DeleteOnClose);
        }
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

    QPointer<QDialog> _dialog;
    bool _deletes = false;
    bool _ended = false;
};

} // namespace tlr
