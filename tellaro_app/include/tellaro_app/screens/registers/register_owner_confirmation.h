#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class QLineEdit;
class QPushButton;

namespace tlr {

class ErrorNotice;

// Asks the owner to type the owner's password again and runs the caller's request with it. The dialog knows
// nothing of the request: its reply becomes the dialog's result (`replied`, then accepted). A failure empties
// the field and shows in the dialog, which stays open for another try. While the request runs nothing closes it.
class RegisterOwnerConfirmation : public QDialog {
    Q_OBJECT

public:
    // Takes the password exactly as typed. Must be a plain function that calls a coroutine, never a
    // capturing coroutine lambda.
    using Request = std::function<QCoro::Task<nlohmann::json>(QString)>;

    RegisterOwnerConfirmation(const QString& title, const QString& confirmLabel, std::optional<QString> name,
                              std::optional<QString> warning, Request request, QWidget* parent = nullptr);
    ~RegisterOwnerConfirmation() override;

    // The button and Enter in the field.
    QCoro::Task<> confirm();
    bool busy() const { return _busy; }
    const std::optional<nlohmann::json>& reply() const { return _reply; }

    void reject() override;

Q_SIGNALS:
    void replied(const nlohmann::json& reply);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    static QCoro::Task<> confirmDetached(QPointer<RegisterOwnerConfirmation> self, Request request, QString password);
    void setBusy(bool busy);

    Request _request;
    QLineEdit* _password = nullptr;
    ErrorNotice* _notice = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _confirm = nullptr;
    std::optional<nlohmann::json> _reply;
    bool _busy = false;
    Lifetime _lifetime;
};

// Password fields of the owner's dialogs: hidden, with no completion or suggestions.
void makePasswordField(QLineEdit* field);

} // namespace tlr
