#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class QvoNotice;
class StoreClient;
class StoreController;

// Overwrites every text of a JSON value in place, at any depth (the structure and lengths stay): what a reply
// carried (a reset token above all) does not linger in freed memory once the value is dropped.
void qvoOverwriteTexts(nlohmann::json& value);

// "_PinDialog": sets or changes the 4-digit withdrawal code, or resets a forgotten one in three steps (account
// password, e-mailed code, new code), posting each step to the workspace's "payment-pin". Accepted once a code
// was saved; "Annuler" rejects. Every attempt's body and the five fields are wiped whatever its outcome.
class QvoPinDialog : public QDialog {
    Q_OBJECT

public:
    QvoPinDialog(StoreController& controller, bool configured, QWidget* parent = nullptr);
    ~QvoPinDialog() override;

    // The main button of the stage shown.
    QCoro::Task<> submit();
    // "Code oublié ?".
    void forgot();

    const QString& stage() const { return _stage; }
    bool busy() const { return _busy; }
    std::optional<QString> message() const { return _message; }
    // What the dialog still holds of the last body (nothing once an attempt ended).
    const nlohmann::json& body() const { return _body; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static QCoro::Task<> submitDetached(QPointer<QvoPinDialog> self, StoreController* controller, QString stage);
    // Takes a successful answer of `stage`; true when a code was saved.
    bool applyAnswer(const QString& stage, const nlohmann::json& reply);
    void finishAttempt(std::exception_ptr failure, bool saved);
    void rebuild();
    void setBusy(bool busy);
    void wipeFields();
    bool check();

    StoreController& _controller;
    bool _configured;
    QString _stage = QStringLiteral("save");
    bool _busy = false;
    bool _closed = false;
    std::optional<QString> _message;
    std::string _resetToken;
    QString _maskedEmail;
    std::optional<std::int64_t> _expiry;
    nlohmann::json _body = nlohmann::json::object();

    QLabel* _title = nullptr;
    QVBoxLayout* _noticeSlot = nullptr;
    QvoNotice* _notice = nullptr;
    QLabel* _expiryLine = nullptr;
    QLabel* _text = nullptr;
    QLineEdit* _current = nullptr;
    QLineEdit* _new = nullptr;
    QLineEdit* _confirmation = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _otp = nullptr;
    QLabel* _currentError = nullptr;
    QLabel* _newError = nullptr;
    QLabel* _confirmationError = nullptr;
    QLabel* _passwordError = nullptr;
    QLabel* _otpError = nullptr;
    QPushButton* _forgot = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _main = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
