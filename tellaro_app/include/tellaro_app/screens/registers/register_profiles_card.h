#pragma once

#include "tellaro_controller/store_controller.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tlr {

// The card "Comptes sur ce poste" of a secondary register's settings: the register accounts held on this
// workstation and the field that adds another one with the owner's shared-workstation code. It runs outside
// the controller's actions: the controller's busy flag and banner stay untouched.
class RegisterProfilesCard : public QFrame {
    Q_OBJECT

public:
    explicit RegisterProfilesCard(StoreController& controller, QWidget* parent = nullptr);
    ~RegisterProfilesCard() override;

    // The button and Enter: nothing while busy or with a blank code.
    QCoro::Task<> add();
    bool busy() const { return _busy; }

Q_SIGNALS:
    void messageShown(const QString& text);

private:
    static QCoro::Task<> addDetached(QPointer<RegisterProfilesCard> self, StoreController* controller, QString code);
    void rebuild();
    void setError(const QString& text);

    StoreController& _controller;
    QWidget* _accounts = nullptr;
    QVBoxLayout* _accountsLayout = nullptr;
    std::vector<StoreController::LocalRegisterAccount> _shownAccounts;
    QLineEdit* _code = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _add = nullptr;
    bool _busy = false;
    Lifetime _lifetime;
};

} // namespace tlr
