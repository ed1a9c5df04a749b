#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tlr {

// The confirmation of the finance screen: "Confirmation", the translated text, "Annuler" (false) and
// "Continuer" (true); closed any other way it answers false.
class QvoFinanceConfirmDialog : public QDialog {
    Q_OBJECT

public:
    // `acceptLabel` names the confirming button ("Continuer" when empty).
    explicit QvoFinanceConfirmDialog(const QString& text, QWidget* parent = nullptr,
                                     const QString& acceptLabel = QString());
};

// Opens the confirmation over the window of `parent` and gives true when its confirming button was pressed;
// no nested event loop.
QCoro::Task<bool> qvoFinanceConfirm(QPointer<QWidget> parent, QString text, QString acceptLabel);

// The dialogs the finance screen and its withdrawal dialog open, behind a seam that GUI tests replace. None runs
// a nested event loop.
class QvoFinanceDialogs {
public:
    virtual ~QvoFinanceDialogs() = default;
    // The finance `_confirm`.
    virtual QCoro::Task<bool> confirm(QPointer<QWidget> parent, QString text);
};

// "Demander un retrait": amount, payout method (with its detail rows), an optional note and the 4-digit code;
// once confirmed it hands one request to the submit operation and closes when that ends, success or not. The
// code is emptied before the submit runs and the dialog's request is wiped after it.
class QvoWithdrawDialog : public QDialog {
    Q_OBJECT

public:
    // Sends a request; answers whether the receipt was applied. A plain function that calls a coroutine.
    using Submit = std::function<QCoro::Task<bool>(nlohmann::json request)>;

    QvoWithdrawDialog(nlohmann::json wallet, Submit submit, std::shared_ptr<QvoFinanceDialogs> dialogs,
                      QWidget* parent = nullptr);
    ~QvoWithdrawDialog() override;

    // "Envoyer la demande". A failure of the submit comes out of this task once the dialog has closed.
    QCoro::Task<> send();

    bool busy() const { return _busy; }
    const QString& method() const { return _method; }
    // What the dialog still holds of the last request (nothing once a submit ended).
    const nlohmann::json& request() const { return _request; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static QCoro::Task<> sendDetached(QPointer<QvoWithdrawDialog> self, std::shared_ptr<QvoFinanceDialogs> dialogs,
                                      QString confirmation);
    bool check();
    void showDetails();
    void setBusy(bool busy);
    void wipeFields();
    nlohmann::json chosenItem() const;

    nlohmann::json _wallet;
    Submit _submit;
    std::shared_ptr<QvoFinanceDialogs> _dialogs;
    QString _method;
    bool _busy = false;
    bool _closed = false;
    nlohmann::json _request = nlohmann::json::object();
    QLineEdit* _amount = nullptr;
    QComboBox* _methods = nullptr;
    QWidget* _details = nullptr;
    QVBoxLayout* _detailsLayout = nullptr;
    QPlainTextEdit* _note = nullptr;
    QLineEdit* _code = nullptr;
    QLabel* _amountError = nullptr;
    QLabel* _methodError = nullptr;
    QLabel* _codeError = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _send = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
