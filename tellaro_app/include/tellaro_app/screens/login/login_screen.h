#pragma once

#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlr {

class ErrorNotice;
class StoreController;

// The employee sign-in screen of a paired register. It follows the controller's notifications itself; the
// fields keep their text across notifications and failures.
class LoginScreen : public QWidget {
    Q_OBJECT

public:
    explicit LoginScreen(StoreController& controller, QWidget* parent = nullptr);

    // Whether "Se connecter" is enabled: not busy, and other register accounts held on this workstation or
    // the register unlocked with its server reachable.
    bool canSubmit() const;
    // The button and Enter: signs in with the two fields' texts, or does nothing when the button is disabled.
    void submit();
    bool passwordHidden() const { return _passwordHidden; }
    void setPasswordHidden(bool hidden);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void togglePassword();

    StoreController& _controller;
    QLabel* _shopName = nullptr;
    QLabel* _profilesHint = nullptr;
    QLineEdit* _identifier = nullptr;
    QLineEdit* _password = nullptr;
    QAction* _eye = nullptr;
    bool _passwordHidden = true;
    ErrorNotice* _notice = nullptr;
    QPushButton* _submitButton = nullptr;
    QPushButton* _serverButton = nullptr;
    QPushButton* _reassociateButton = nullptr;
    QPushButton* _restoreButton = nullptr;
};

} // namespace tlr
