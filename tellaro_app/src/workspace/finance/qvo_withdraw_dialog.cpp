/*
 * Runs a withdrawal from the form to the submitted request, with a reusable confirmation dialog in
 * between. The send button leads to send(), which checks the fields and composes the confirmation
 * text; sendDetached() then waits for the answer, builds the request, hands it to the submit
 * callback and closes the form whether that succeeds or fails. _busy is set while a submit runs
 * and blocks closing and a second send, and _closed marks a form that has ended. Since the form
 * can be destroyed during a wait, the coroutines hold it through a QPointer, and the fields and
 * the request are cleared on the way out.
 */
#include "tellaro_app/workspace/finance/qvo_withdraw_dialog.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/finance/qvo_withdraw_amount.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <exception>

namespace tlr {

namespace {

// Counted as QString::size() counts, in UTF-16 units, so a character outside the basic plane uses
// two.
constexpr int kNoteLimit = 500;

// A member read as an optional object: anything that is not one reads as empty.
const nlohmann::json& objectOf(const nlohmann::json& object, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_object() ? value : empty;
}

QString textOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

std::vector<nlohmann::json> objectsOf(const nlohmann::json& value) {
    std::vector<nlohmann::json> rows;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (element.is_object()) {
                rows.push_back(element);
            }
        }
    }
    return rows;
}

// The payment methods offered for a withdrawal. The constructor fills the list from them and
// chosenItem() searches them again, so both see the same items.
std::vector<nlohmann::json> requestable(const nlohmann::json& wallet) {
    return objectsOf(qvoMember(objectOf(wallet, "methods"), "requestable_items"));
}

std::vector<nlohmann::json> detailRows(const nlohmann::json& item) {
    return objectsOf(qvoMember(objectOf(item, "details"), "rows"));
}

// Starts hidden, so it takes no room in the layout until showError() gives it a text.
QLabel* errorLine(QWidget* parent, const char* name) {
    auto* label = plainTextLabel(QString(), parent, 12);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color: #b3261e;"));
    label->hide();
    return label;
}

// An amount as the marketplace writes it ("20 000,75 FCFA"), kept in its own order inside an Arabic line.
QString isolated(const QString& text) {
    // U+2066 opens a left-to-right isolate and U+2069 closes it. Both are needed: without the
    // closing mark the isolate would run on to the end of the paragraph.
    return QChar(0x2066) + text + QChar(0x2069);
}

// No value clears and hides the line, so the same call both reports an error and removes an
// earlier one.
void showError(QLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value());
}

// Our copy of a request: each text overwritten, then nothing kept.
void wipeRequest(nlohmann::json& request) {
    if (request.is_object()) {
        for (auto& [key, value] : request.items()) {
            if (value.is_string()) {
                // get_ref gives the string stored inside the JSON value; get would return a copy
                // and leave the stored text as it was. Only top-level strings are reached, which
                // covers the flat request built in sendDetached().
                crypto::wipe(value.get_ref<std::string&>());
            }
        }
    }
    // Leaves an empty object, so wiping again from the destructor does no harm.
    request = nlohmann::json::object();
}

} // namespace

// ---- Confirmation ----

QvoFinanceConfirmDialog::QvoFinanceConfirmDialog(const QString& text, QWidget* parent, const QString& acceptLabel)
    : QDialog(parent) {
    setObjectName(QStringLiteral("qvo-finance-confirm"));
    outlineOverDialog(this);
    setWindowTitle(t("Confirmation"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(plainTextLabel(t("Confirmation"), this, 18, QFont::DemiBold));
    auto* body = plainTextLabel(t(text), this, 14);
    body->setObjectName(QStringLiteral("qvo-finance-confirm-text"));
    column->addWidget(body);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(t("Annuler"), this);
    cancel->setObjectName(QStringLiteral("qvo-finance-confirm-cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* accept = new QPushButton(acceptLabel.isEmpty() ? t("Continuer") : t(acceptLabel), this);
    accept->setObjectName(QStringLiteral("qvo-finance-confirm-accept"));
    // Makes Enter accept the confirmation.
    accept->setDefault(true);
    connect(accept, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    column->addLayout(buttons);
}

// Passes an empty accept label, for which the dialog falls back to "Continuer".
QCoro::Task<bool> QvoFinanceDialogs::confirm(QPointer<QWidget> parent, QString text) {
    return qvoFinanceConfirm(std::move(parent), std::move(text), QString());
}

// Resolves to true only when the dialog was accepted. The parameters are taken by value because
// the coroutine goes on after the caller's own variables may be gone.
QCoro::Task<bool> qvoFinanceConfirm(QPointer<QWidget> parent, QString text, QString acceptLabel) {
    if (!parent) {
        co_return false;
    }
    // Owned by the parent's window, so it can be destroyed with that window during the wait; the
    // QPointer makes this visible afterwards.
    QPointer<QvoFinanceConfirmDialog> dialog = new QvoFinanceConfirmDialog(text, parent->window(), acceptLabel);
    DialogWait wait(dialog.data());
    // The wait is set up before the dialog opens, so that an early end is not missed.
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    if (dialog) {
        // Deleted later and not at once, because the coroutine may be resuming from inside one of
        // the dialog's own signals.
        dialog->deleteLater();
    }
    co_return result == QDialog::Accepted;
}

// ---- Withdrawal ----

QvoWithdrawDialog::QvoWithdrawDialog(nlohmann::json wallet, Submit submit, std::shared_ptr<QvoFinanceDialogs> dialogs,
                                     QWidget* parent)
    : QDialog(parent), _wallet(std::move(wallet)), _submit(std::move(submit)),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<QvoFinanceDialogs>()) {
    setObjectName(QStringLiteral("qvo-withdraw-dialog"));
    setWindowTitle(t("Demander un retrait"));
    setMinimumWidth(500);
    const nlohmann::json& summary = objectOf(_wallet, "wallet");
    const auto items = requestable(_wallet);

    // The method chosen first: the default one when it is offered, else the first offered.
    const nlohmann::json& preferred = qvoMember(objectOf(_wallet, "methods"), "default_method");
    // A default key that is not among the offered items is ignored, leaving _method empty for the
    // fallback below.
    for (const auto& item : items) {
        if (preferred.is_string() && qvoMember(item, "key") == preferred) {
            _method = QString::fromStdString(preferred.get<std::string>());
        }
    }
    // With nothing offered _method stays empty, and check() then reports the payment method as
    // required.
    if (_method.isEmpty() && !items.empty()) {
        _method = textOf(items.front(), "key");
    }

    auto* column = new QVBoxLayout(this);
    column->addWidget(plainTextLabel(t("Demander un retrait"), this, 18, QFont::DemiBold));
    auto* balance = plainTextLabel(t("Solde disponible") + labelColon() +
                                       isolated(textOf(objectOf(summary, "available_balance"), "formatted")),
                                   this, 14);
    balance->setObjectName(QStringLiteral("qvo-withdraw-balance"));
    balance->setAlignment(startEdge());
    column->addWidget(balance);
    auto* minimum = plainTextLabel(t("Minimum de retrait") + labelColon() +
                                       isolated(textOf(objectOf(summary, "withdraw_limit"), "formatted")),
                                   this, 14);
    minimum->setObjectName(QStringLiteral("qvo-withdraw-minimum"));
    minimum->setAlignment(startEdge());
    column->addWidget(minimum);

    column->addWidget(plainTextLabel(t("Montant du retrait"), this, 13));
    _amount = new QLineEdit(this);
    _amount->setObjectName(QStringLiteral("qvo-withdraw-amount"));
    _amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    column->addWidget(_amount);
    _amountError = errorLine(this, "qvo-withdraw-amount-error");
    column->addWidget(_amountError);

    column->addWidget(plainTextLabel(t("Moyen de paiement"), this, 13));
    _methods = new QComboBox(this);
    _methods->setObjectName(QStringLiteral("qvo-withdraw-method"));
    for (const auto& item : items) {
        _methods->addItem(textOf(item, "label"), textOf(item, "key"));
    }
    // findData() gives -1 when no item holds the key, which leaves the box without a selection.
    _methods->setCurrentIndex(_methods->findData(_method));
    // activated is emitted for a choice made by the user, not for setCurrentIndex(), so the first
    // details are filled in by the showDetails() call at the end of the constructor.
    connect(_methods, &QComboBox::activated, this, [this](int index) {
        _method = _methods->itemData(index).toString();
        showDetails();
    });
    column->addWidget(_methods);
    _methodError = errorLine(this, "qvo-withdraw-method-error");
    column->addWidget(_methodError);
    _details = new QWidget(this);
    _details->setObjectName(QStringLiteral("qvo-withdraw-details"));
    _detailsLayout = new QVBoxLayout(_details);
    _detailsLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_details);

    column->addWidget(plainTextLabel(t("Note facultative"), this, 13));
    _note = new QPlainTextEdit(this);
    _note->setObjectName(QStringLiteral("qvo-withdraw-note"));
    _note->setTabChangesFocus(true);
    _note->setFixedHeight(QFontMetrics(_note->font()).lineSpacing() * 3 + 14);
    connect(_note, &QPlainTextEdit::textChanged, this, [this] {
        // Typing stops at the limit.
        const QString text = _note->toPlainText();
        if (text.size() > kNoteLimit) {
            // setPlainText() would emit textChanged and enter this handler again. It also puts the
            // cursor at the start, hence the move to the end: pasting 620 units leaves the first
            // 500 with the cursor behind them.
            const QSignalBlocker block(_note);
            _note->setPlainText(text.left(kNoteLimit));
            _note->moveCursor(QTextCursor::End);
        }
    });
    column->addWidget(_note);

    column->addWidget(plainTextLabel(t("Code de retrait"), this, 13));
    _code = new QLineEdit(this);
    _code->setObjectName(QStringLiteral("qvo-withdraw-code"));
    _code->setEchoMode(QLineEdit::Password);
    _code->setMaxLength(4);
    // Has to accept fewer than four digits, or typing could not begin; the full length is required
    // later in check().
    _code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), _code));
    _code->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                               Qt::ImhNoAutoUppercase);
    column->addWidget(_code);
    _codeError = errorLine(this, "qvo-withdraw-code-error");
    column->addWidget(_codeError);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("qvo-withdraw-progress"));
    // An empty range makes the bar show endless activity, as the length of a submit is not known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    _progress->hide();
    column->addWidget(_progress);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _cancel = new QPushButton(t("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("qvo-withdraw-cancel"));
    connect(_cancel, &QPushButton::clicked, this, &QvoWithdrawDialog::reject);
    _send = new QPushButton(t("Envoyer la demande"), this);
    _send->setObjectName(QStringLiteral("qvo-withdraw-send"));
    _send->setDefault(true);
    // The inner coroutine takes the dialog as a parameter and captures nothing: parameters are
    // copied into the coroutine's frame, while captures live in the lambda object, which is gone
    // once the call returns.
    connect(_send, &QPushButton::clicked, this, [self = QPointer<QvoWithdrawDialog>(this)] {
        if (self) {
            // The failure of a submit is the finance screen's to report; it reaches this button only if the
            // dialog was opened without a screen, and is dropped here.
            [](QPointer<QvoWithdrawDialog> dialog) -> QCoro::Task<> {
                try {
                    if (dialog) {
                        co_await unowned(dialog->send());
                    }
                } catch (...) {
                }
            }(self);
        }
    });
    buttons->addWidget(_cancel);
    buttons->addWidget(_send);
    column->addLayout(buttons);
    showDetails();
}

// Covers a form destroyed while its submit is still running, when the wipe at the end of
// sendDetached() is not reached.
QvoWithdrawDialog::~QvoWithdrawDialog() {
    _closed = true;
    wipeRequest(_request);
}

// Returns a copy of the first item whose key matches, or a null value when no method is chosen or
// none matches. The callers read that as an item without details.
nlohmann::json QvoWithdrawDialog::chosenItem() const {
    for (const auto& item : requestable(_wallet)) {
        if (!_method.isEmpty() && textOf(item, "key") == _method) {
            return item;
        }
    }
    return nlohmann::json();
}

void QvoWithdrawDialog::showDetails() {
    // takeAt() hands the layout item over to the caller but leaves its widget alive, so the two
    // are deleted separately.
    while (QLayoutItem* old = _detailsLayout->takeAt(0)) {
        if (old->widget() != nullptr) {
            old->widget()->deleteLater();
        }
        delete old;
    }
    for (const auto& row : detailRows(chosenItem())) {
        auto* line =
            plainTextLabel(t(textOf(row, "label")) + labelColon() + textOf(row, "value"), _details, 13);
        line->setObjectName(QStringLiteral("qvo-withdraw-detail"));
        line->setAlignment(startEdge());
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        _detailsLayout->addWidget(line);
    }
}

// Evaluates all three fields before answering, so every error shows at once and a corrected field
// loses its own. It must run before the confirmation, since send() relies on its result.
bool QvoWithdrawDialog::check() {
    const nlohmann::json& summary = objectOf(_wallet, "wallet");
    // The limits come from the "raw" numbers; the "formatted" texts in the same objects are only
    // for display.
    const auto amount = qvoWithdrawAmount(_amount->text(), qvoMember(objectOf(summary, "withdraw_limit"), "raw"),
                                          qvoMember(objectOf(summary, "available_balance"), "raw"));
    showError(_amountError,
              amount ? std::nullopt
                     : std::optional<QString>(
                           t("Saisissez un montant compris entre le minimum de retrait et le solde disponible.")));
    showError(_methodError, _method.isEmpty() ? std::optional<QString>(t("Champ obligatoire")) : std::nullopt);
    static const QRegularExpression code(QStringLiteral("^[0-9]{4}$"));
    const bool codeOk = code.match(_code->text()).hasMatch();
    showError(_codeError, codeOk ? std::nullopt : std::optional<QString>(t("Saisissez un code à 4 chiffres.")));
    return amount && !_method.isEmpty() && codeOk;
}

// Not a coroutine itself: the checks and the text are finished before it returns. A refused send
// still has to return a task, so it passes a null form, for which sendDetached() ends immediately.
QCoro::Task<> QvoWithdrawDialog::send() {
    if (_busy || _closed || !check()) {
        return sendDetached(nullptr, nullptr, {});
    }
    const nlohmann::json item = chosenItem();
    // The amount exactly as it will be sent: the wallet answer names no currency the register could add to it.
    const QString amount = *qvoNormalisedAmount(_amount->text());
    QString text = t("Confirmer la demande de retrait") + QLatin1Char('\n') + amount + QString::fromUtf8(" · ") +
                   textOf(item, "label");
    for (const auto& row : detailRows(item)) {
        text += QLatin1Char('\n') + textOf(row, "label") + labelColon() + textOf(row, "value");
    }
    return sendDetached(QPointer<QvoWithdrawDialog>(this), _dialogs, text);
}

// Static in effect: it reaches the form only through self and keeps the dialogs object alive with
// its own shared pointer, so neither depends on the caller during the waits.
QCoro::Task<> QvoWithdrawDialog::sendDetached(QPointer<QvoWithdrawDialog> self,
                                              std::shared_ptr<QvoFinanceDialogs> dialogs, QString confirmation) {
    if (!self || !dialogs) {
        co_return;
    }
    bool confirmed = false;
    try {
        confirmed = co_await self->_lifetime.wait(dialogs->confirm(QPointer<QWidget>(self.data()), confirmation));
    } catch (...) {
        // Comes first so that a wait stopped with the form leaves the handler before self is used
        // again. Any other failure of the confirmation counts as a no.
        rethrowIfStopped();
        confirmed = false;
    }
    // Checked again because the form may have been closed, or another send started, while the
    // confirmation was open. _busy is set only after this point. A plain refusal leaves the form
    // open with its fields as typed.
    if (self->_closed || !confirmed || self->_busy) {
        co_return;
    }
    // Locks the fields and blocks closing before the request is read from them.
    self->setBusy(true);
    self->_request = {{"amount", qvoNormalisedAmount(self->_amount->text()).value_or(QString()).toStdString()},
                      {"method", self->_method.toStdString()},
                      {"note", self->_note->toPlainText().trimmed().toStdString()},
                      {"withdraw_pin", self->_code->text().toStdString()}};
    // The code leaves the field as soon as the request holds it, without waiting for the submit to
    // end.
    self->_code->clear();
    // Copied into the coroutine's frame, so the callable stays alive even if the form is destroyed
    // during the wait.
    const Submit submit = self->_submit;
    std::exception_ptr failure;
    try {
        // An empty callback takes the same path as a failed submit: the form is cleaned up and
        // closed, then the error is passed on.
        if (!submit) {
            throw std::logic_error("withdrawal without a submit");
        }
        // The bool it resolves to is not used here; only an exception is told apart from a normal
        // end.
        QCoro::Task<bool> running = submit(self->_request);
        (void)co_await self->_lifetime.wait(std::move(running));
    } catch (...) {
        // A dialog gone meanwhile wiped its request when it went.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // The cleanup comes before the rethrow, so a failed submit also leaves no request, no field
    // text and no open form behind.
    wipeRequest(self->_request);
    self->wipeFields();
    self->_closed = true;
    // Calls QDialog::done() directly because reject() returns early while _busy is set. The result
    // is Rejected after a success too, so it says nothing about the outcome.
    self->QDialog::done(QDialog::Rejected);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void QvoWithdrawDialog::setBusy(bool busy) {
    _busy = busy;
    // The explicit QWidget* list is needed because the controls have different types. Cancel is
    // disabled with the rest, as a running submit cannot be called off from the form.
    for (QWidget* control : std::initializer_list<QWidget*>{_amount, _methods, _note, _code, _cancel, _send}) {
        control->setEnabled(!busy);
    }
    _progress->setVisible(busy);
}

// Shared by each way of ending the form: a finished submit, reject() and closeEvent(). The chosen
// method is left as it is.
void QvoWithdrawDialog::wipeFields() {
    _amount->clear();
    _note->clear();
    _code->clear();
}

// Reached from the cancel button and from Escape. It does nothing while a submit runs, so the form
// stays until sendDetached() closes it.
void QvoWithdrawDialog::reject() {
    if (_busy) {
        return;
    }
    wipeFields();
    _closed = true;
    QDialog::reject();
}

// Handles the window's own close button, with the same rule as reject(). The event has to be
// ignored explicitly, or the window would close during the submit.
void QvoWithdrawDialog::closeEvent(QCloseEvent* event) {
    if (_busy) {
        event->ignore();
        return;
    }
    wipeFields();
    _closed = true;
    // For a visible dialog the base class goes on to call reject(), which repeats the clearing
    // without further effect.
    QDialog::closeEvent(event);
}

} // namespace tlr
