/*
 * Takes the digits of a withdrawal code, posts them through the store client and leads through a
 * reset by e-mail when the code is forgotten. _stage names the current form: "save" for an
 * ordinary change, or "request", "verify" and "complete" in turn for a reset, and rebuild()
 * redraws one set of widgets from it. submit() checks the input and builds _body; submitDetached()
 * posts it, applyAnswer() moves the stage and finishAttempt() ends the attempt. _busy refuses a
 * second attempt, and closing, while one runs. Typed fields are cleared after an attempt, whereas
 * the reset token stays for a retry.
 */
#include "tellaro_app/workspace/finance/qvo_pin_dialog.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/workspace_url.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace tlr {

namespace {

QLineEdit* secretField(QWidget* parent, const char* name, int digits) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setEchoMode(QLineEdit::Password);
    Qt::InputMethodHints hints = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
    if (digits > 0) {
        field->setMaxLength(digits);
        // The pattern takes from 0 to digits characters, not exactly digits. QLineEdit emits
        // returnPressed only for acceptable input, so Return on a half-typed "12" still reaches
        // submit() and check() can show the error; with an exact count nothing would happen.
        field->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(digits)), field));
        hints |= Qt::ImhDigitsOnly;
    }
    field->setInputMethodHints(hints);
    return field;
}

QLabel* errorLine(QWidget* parent, const char* name) {
    auto* label = plainTextLabel(QString(), parent, 12);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color: #b3261e;"));
    label->hide();
    return label;
}

// A field hidden by the stage passes, so check() can apply the rules of all stages at once.
// isHidden() looks at the field's own state, not at whether the dialog is on screen, so a field in
// use is checked either way.
bool ruled(QLineEdit* field, QLabel* error, const QRegularExpression& rule, const char* message) {
    if (field->isHidden()) {
        error->hide();
        return true;
    }
    const bool ok = rule.match(field->text()).hasMatch();
    error->setText(ok ? QString() : t(QString::fromUtf8(message)));
    error->setVisible(!ok);
    return ok;
}

// Wipes the strings held directly in the object and does not enter nested values, which fits the
// flat bodies built by submit(). An empty object is left behind, so a second call finds no text.
void wipeBody(nlohmann::json& body) {
    if (body.is_object()) {
        for (auto& [key, value] : body.items()) {
            if (value.is_string()) {
                crypto::wipe(value.get_ref<std::string&>());
            }
        }
    }
    body = nlohmann::json::object();
}

// Wipes the reply of one attempt whatever way the attempt ends.
struct ReplyWipe {
    explicit ReplyWipe(nlohmann::json& target) : reply(target) {}
    ReplyWipe(const ReplyWipe&) = delete;
    ReplyWipe& operator=(const ReplyWipe&) = delete;
    nlohmann::json& reply;
    ~ReplyWipe() {
        qvoOverwriteTexts(reply);
        reply = nlohmann::json();
    }
};

std::string textOf(const QLineEdit* field) {
    return field->text().toStdString();
}

} // namespace

QvoPinDialog::QvoPinDialog(StoreController& controller, bool configured, QWidget* parent)
    : QDialog(parent), _controller(controller), _configured(configured) {
    setObjectName(QStringLiteral("qvo-pin-dialog"));
    setMinimumWidth(460);
    auto* column = new QVBoxLayout(this);
    _title = plainTextLabel(QString(), this, 18, QFont::DemiBold);
    _title->setObjectName(QStringLiteral("qvo-pin-title"));
    column->addWidget(_title);
    _noticeSlot = new QVBoxLayout();
    column->addLayout(_noticeSlot);
    _expiryLine = plainTextLabel(QString(), this, 13);
    _expiryLine->setObjectName(QStringLiteral("qvo-pin-expiry"));
    column->addWidget(_expiryLine);
    _text = plainTextLabel(QString(), this, 14);
    _text->setObjectName(QStringLiteral("qvo-pin-text"));
    column->addWidget(_text);
    // The caption is named after its field plus "-label", and rebuild() looks it up by that name:
    // without "qvo-pin-otp-label", the caption of qvo-pin-otp would stay visible in stages that
    // hide the field.
    auto field = [&](const char* label, QLineEdit* edit, QLabel* error) {
        auto* caption = plainTextLabel(t(QString::fromUtf8(label)), this, 13);
        caption->setObjectName(edit->objectName() + QStringLiteral("-label"));
        column->addWidget(caption);
        column->addWidget(edit);
        column->addWidget(error);
        connect(edit, &QLineEdit::returnPressed, this, [this] { (void)submit(); });
    };
    _current = secretField(this, "qvo-pin-current", 4);
    _currentError = errorLine(this, "qvo-pin-current-error");
    field(TLR_TR("Code actuel"), _current, _currentError);
    _new = secretField(this, "qvo-pin-new", 4);
    _newError = errorLine(this, "qvo-pin-new-error");
    field(TLR_TR("Nouveau code"), _new, _newError);
    _confirmation = secretField(this, "qvo-pin-confirmation", 4);
    _confirmationError = errorLine(this, "qvo-pin-confirmation-error");
    field(TLR_TR("Confirmer le nouveau code"), _confirmation, _confirmationError);
    _password = secretField(this, "qvo-pin-password", 0);
    _passwordError = errorLine(this, "qvo-pin-password-error");
    field(TLR_TR("Mot de passe du compte vendeur"), _password, _passwordError);
    _otp = secretField(this, "qvo-pin-otp", 6);
    _otpError = errorLine(this, "qvo-pin-otp-error");
    field(TLR_TR("Code reçu par e-mail"), _otp, _otpError);
    _forgot = new QPushButton(t("Code oublié ?"), this);
    _forgot->setObjectName(QStringLiteral("qvo-pin-forgot"));
    _forgot->setFlat(true);
    connect(_forgot, &QPushButton::clicked, this, &QvoPinDialog::forgot);
    column->addWidget(_forgot, 0, startEdge());
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("qvo-pin-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _cancel = new QPushButton(t("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("qvo-pin-cancel"));
    connect(_cancel, &QPushButton::clicked, this, &QvoPinDialog::reject);
    _main = new QPushButton(this);
    _main->setObjectName(QStringLiteral("qvo-pin-submit"));
    _main->setDefault(true);
    connect(_main, &QPushButton::clicked, this, [this] { (void)submit(); });
    buttons->addWidget(_cancel);
    buttons->addWidget(_main);
    column->addLayout(buttons);
    rebuild();
}

// Covers a dialog destroyed in the middle of an attempt: _body still holds the codes if they were
// not yet handed to the client, and the token may remain from the verify stage.
QvoPinDialog::~QvoPinDialog() {
    _closed = true;
    wipeBody(_body);
    crypto::wipe(_resetToken);
}

// Typed text is left alone here, so two new codes that differ stay in their fields beside the
// message; clearing is up to the callers. _stage and _busy must be set before the call.
void QvoPinDialog::rebuild() {
    const bool save = _stage == QLatin1String("save");
    _title->setText(save ? t("Code de sécurité des retraits") : t("Réinitialiser le code de retrait"));
    setWindowTitle(_title->text());
    if (_notice != nullptr) {
        _notice->deleteLater();
        _notice = nullptr;
    }
    if (_message) {
        _notice = qvoNotice(*_message, this);
        _noticeSlot->addWidget(_notice);
    }
    if (_expiry) {
        // _expiry counts seconds since the start of 1970 in UTC: 3600 is 01:00 UTC, which the
        // controller's clock then turns into local time. The line shows the time without its date.
        const QDateTime local = _controller.clock().toLocal(QDateTime::fromSecsSinceEpoch(*_expiry, QTimeZone::utc()));
        const QString time =
            QLocale(appLanguageCode(AppStrings::language())).toString(local.time(), QLocale::ShortFormat);
        _expiryLine->setText(t("Valable jusqu’à") + QLatin1Char(' ') + time);
    }
    _expiryLine->setVisible(_expiry.has_value());
    QString text;
    if (_stage == QLatin1String("request")) {
        text = t("Pour réinitialiser le code, confirmez le mot de passe de votre compte vendeur. Un code sera envoyé à "
                 "votre adresse e-mail.");
    } else if (_stage == QLatin1String("verify")) {
        text = t("Saisissez le code reçu par e-mail.") + QLatin1Char(' ') + _maskedEmail;
    }
    _text->setText(text);
    _text->setVisible(!text.isEmpty());
    const auto show = [this](QLineEdit* field, bool shown) {
        field->setVisible(shown);
        if (auto* caption = findChild<QLabel*>(field->objectName() + QStringLiteral("-label"))) {
            caption->setVisible(shown);
        }
    };
    show(_current, save && _configured);
    show(_new, save || _stage == QLatin1String("complete"));
    show(_confirmation, save || _stage == QLatin1String("complete"));
    show(_password, _stage == QLatin1String("request"));
    show(_otp, _stage == QLatin1String("verify"));
    for (QLabel* error : {_currentError, _newError, _confirmationError, _passwordError, _otpError}) {
        error->hide();
    }
    _forgot->setVisible(save && _configured);
    _main->setText(_stage == QLatin1String("request")  ? t("Recevoir un code")
                   : _stage == QLatin1String("verify") ? t("Vérifier le code")
                                                       : t("Enregistrer"));
    setBusy(_busy);
}

void QvoPinDialog::setBusy(bool busy) {
    _busy = busy;
    for (QWidget* control :
         std::initializer_list<QWidget*>{_current, _new, _confirmation, _password, _otp, _forgot, _cancel, _main}) {
        control->setEnabled(!busy);
    }
    _progress->setVisible(busy);
}

void QvoPinDialog::wipeFields() {
    for (QLineEdit* field : {_current, _new, _confirmation, _password, _otp}) {
        field->clear();
    }
}

// The codes typed so far are cleared because the reset shows _new and _confirmation again in its
// last stage, where the old text would reappear.
void QvoPinDialog::forgot() {
    if (_busy || _stage != QLatin1String("save") || !_configured) {
        return;
    }
    _stage = QStringLiteral("request");
    _message.reset();
    _current->clear();
    _new->clear();
    _confirmation->clear();
    rebuild();
}

// ruled() stands on the left of && in each line, so it runs even after an earlier failure and all
// wrong fields show their error together. With ok on the left, an empty current code would keep
// the error of a three-digit new code from appearing.
bool QvoPinDialog::check() {
    static const QRegularExpression four(QStringLiteral("^[0-9]{4}$"));
    static const QRegularExpression six(QStringLiteral("^[0-9]{6}$"));
    static const QRegularExpression any(QStringLiteral("^.+$"), QRegularExpression::DotMatchesEverythingOption);
    bool ok = ruled(_current, _currentError, four, TLR_TR("Saisissez un code à 4 chiffres."));
    ok = ruled(_new, _newError, four, TLR_TR("Saisissez un code à 4 chiffres.")) && ok;
    ok = ruled(_confirmation, _confirmationError, four, TLR_TR("Saisissez un code à 4 chiffres.")) && ok;
    ok = ruled(_password, _passwordError, any, TLR_TR("Champ obligatoire")) && ok;
    ok = ruled(_otp, _otpError, six, TLR_TR("Saisissez le code à 6 chiffres.")) && ok;
    return ok;
}

// Not a coroutine itself: the checks and the building of _body are done before a task is returned.
// A refused call returns submitDetached() with null arguments, which ends at once, so the caller
// still gets a task it can await.
QCoro::Task<> QvoPinDialog::submit() {
    if (_busy || _closed || !check()) {
        return submitDetached(nullptr, nullptr, {});
    }
    const bool settingCode = _stage == QLatin1String("save") || _stage == QLatin1String("complete");
    // Both codes have passed the four-digit rule by now: "1234" against "1243" stops here, without
    // a request.
    if (settingCode && _new->text() != _confirmation->text()) {
        _message = QString::fromUtf8(TLR_TR("Les deux codes doivent être identiques."));
        rebuild();
        return submitDetached(nullptr, nullptr, {});
    }
    if (_stage == QLatin1String("save")) {
        _body = {{"action", "save"},
                 {"current_pin", _configured ? textOf(_current) : std::string()},
                 {"new_pin", textOf(_new)},
                 {"confirmation", textOf(_confirmation)}};
    } else if (_stage == QLatin1String("request")) {
        _body = {{"action", "reset_request"}, {"password", textOf(_password)}};
    } else if (_stage == QLatin1String("verify")) {
        _body = {{"action", "reset_verify"}, {"otp", textOf(_otp)}};
    } else {
        // The token is copied into the body, not moved: after a failed attempt the stage is still
        // "complete" and the next try sends the token again.
        _body = {{"action", "reset_complete"},
                 {"new_pin", textOf(_new)},
                 {"confirmation", textOf(_confirmation)},
                 {"reset_token", _resetToken}};
    }
    _busy = true;
    _message.reset();
    rebuild();
    return submitDetached(QPointer<QvoPinDialog>(this), &_controller, _stage);
}

namespace {

StoreClient* requireClient(StoreController* controller) {
    StoreClient* client = controller->client();
    if (client == nullptr) {
        throw DomainError("server_unavailable", TLR_TR("Serveur local indisponible."), true);
    }
    return client;
}

// The body is handed over, not copied: the client overwrites its codes once the call ends, and no other copy is
// left to linger meanwhile.
QCoro::Task<nlohmann::json> postPin(StoreClient* client, nlohmann::json body) {
    return client->post(_url("payment-pin"), std::move(body));
}

std::optional<std::int64_t> expiryOf(const nlohmann::json& security) {
    const auto found = security.find("expires_at");
    if (found != security.end() && found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    return std::nullopt;
}

} // namespace

// Enters arrays and objects to their full depth, where wipeBody() stays at the top level, and
// overwrites the bytes of each string in place. Object keys, numbers and booleans are left as they
// are.
void qvoOverwriteTexts(nlohmann::json& value) {
    if (value.is_string()) {
        crypto::wipeBytes(value.get_ref<std::string&>().data(), value.get_ref<std::string&>().size());
    } else if (value.is_structured()) {
        for (auto& item : value) {
            qvoOverwriteTexts(item);
        }
    }
}

// Returns true when nothing is left to ask, after "save" and "complete", whose reply is not
// examined further. The two other stages move _stage on and return false: "request" goes on even
// without a masked address, while "verify" insists on its token.
bool QvoPinDialog::applyAnswer(const QString& stage, const nlohmann::json& reply) {
    const nlohmann::json none;
    const nlohmann::json& security =
        qvoOptionalObject(reply.is_object() && reply.contains("security") ? reply.at("security") : none);
    if (stage == QLatin1String("request")) {
        _stage = QStringLiteral("verify");
        const auto masked = security.find("email_masked");
        _maskedEmail = masked != security.end() && masked->is_string()
                           ? QString::fromStdString(masked->get<std::string>())
                           : QString();
        _expiry = expiryOf(security);
        return false;
    }
    if (stage == QLatin1String("verify")) {
        const auto token = security.find("reset_token");
        // Tested before a member changes, so a failure leaves the stage at "verify" and another
        // code can be entered. Without a token the "complete" stage would have nothing to prove
        // the verification with.
        if (token == security.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
            throw DomainError("qvo_pin_response",
                              TLR_TR("Autorisation de réinitialisation non reçue. Recommencez la vérification."));
        }
        _resetToken = token->get<std::string>();
        _stage = QStringLiteral("complete");
        _expiry = expiryOf(security);
        return false;
    }
    return true;
}

// Success and failure both end here, and both empty the fields, so after an error the codes are
// typed again. _busy is released before rebuild(), which would otherwise keep the controls
// disabled.
void QvoPinDialog::finishAttempt(std::exception_ptr failure, bool saved) {
    if (failure && !_closed) {
        _message = friendlyError(failure);
    }
    wipeBody(_body);
    wipeFields();
    _busy = false;
    if (_closed) {
        return;
    }
    if (saved) {
        // QDialog::done() does not pass through reject(), so the token is wiped here.
        crypto::wipe(_resetToken);
        _closed = true;
        QDialog::done(QDialog::Accepted);
        return;
    }
    rebuild();
}

QCoro::Task<> QvoPinDialog::submitDetached(QPointer<QvoPinDialog> self, StoreController* controller, QString stage) {
    if (!self || !controller) {
        co_return;
    }
    std::exception_ptr failure;
    nlohmann::json reply;
    // Declared after reply and therefore destroyed before it: the reply still exists when it is
    // wiped, also when an exception leaves the function.
    const ReplyWipe wipeReply(reply);
    try {
        co_await self->_lifetime.wait(controller->requireLocalServer());
        StoreClient* client = requireClient(controller);
        // The body leaves the dialog only at this point. While the local server is awaited above,
        // it stays in _body, where the destructor can reach it; the exchange puts an empty object
        // in its place.
        reply = co_await self->_lifetime.wait(postPin(client, std::exchange(self->_body, nlohmann::json::object())));
    } catch (...) {
        // Comes first so that what it rethrows skips everything below, including the use of self.
        // Other errors are kept and shown by finishAttempt().
        rethrowIfStopped();
        failure = std::current_exception();
    }
    bool saved = false;
    if (!failure && !self->_closed) {
        try {
            saved = self->applyAnswer(stage, reply);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    self->finishAttempt(failure, saved);
}

void QvoPinDialog::reject() {
    if (_busy) {
        return;
    }
    _closed = true;
    wipeFields();
    crypto::wipe(_resetToken);
    QDialog::reject();
}

void QvoPinDialog::closeEvent(QCloseEvent* event) {
    if (_busy) {
        event->ignore();
        return;
    }
    _closed = true;
    wipeFields();
    crypto::wipe(_resetToken);
    // For a visible dialog QDialog::closeEvent() calls reject() in turn, which goes through
    // because _busy is false here.
    QDialog::closeEvent(event);
}

} // namespace tlr
