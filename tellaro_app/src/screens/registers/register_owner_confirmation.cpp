/*
 * Shows a modal dialog that asks for the owner's password, passes it to a request supplied by the
 * caller and closes once a reply has arrived. The confirm button and Enter both lead to confirm(),
 * which checks the field, marks the dialog busy and starts confirmDetached(). That coroutine
 * awaits the request: a failure is shown in the dialog for another try, while a reply is stored,
 * emitted through replied and followed by accept(). While _busy is set, a second request,
 * cancelling and closing are blocked.
 */
#include "tellaro_app/screens/registers/register_owner_confirmation.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

namespace tlr {

namespace {

// Overwrites the typed password however its coroutine ends, the dialog closed meanwhile included.
struct WipedOnExit {
    QString& text;
    ~WipedOnExit() { text.fill(QChar(0)); }
};

} // namespace

void makePasswordField(QLineEdit* field) {
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    field->setCompleter(nullptr);
    // QLineEdit cuts typed or pasted text at this length, so a longer password would be sent
    // truncated.
    field->setMaxLength(256);
}

RegisterOwnerConfirmation::RegisterOwnerConfirmation(const QString& title, const QString& confirmLabel,
                                                     std::optional<QString> name, std::optional<QString> warning,
                                                     Request request, QWidget* parent)
    : QDialog(parent), _request(std::move(request)) {
    setObjectName(QStringLiteral("owner-confirmation"));
    setWindowTitle(t(title));
    setModal(true);
    auto* column = new QVBoxLayout(this);
    column->addWidget(plainTextLabel(t(title), this, 18, QFont::Bold));
    if (name) {
        // The name is shown as given, while the title, warning and button label go through t().
        QLabel* line = plainTextLabel(*name, this);
        line->setObjectName(QStringLiteral("owner-confirmation-name"));
        column->addWidget(line);
    }
    if (warning) {
        QLabel* line = plainTextLabel(t(*warning), this);
        line->setObjectName(QStringLiteral("owner-confirmation-warning"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    QLabel* caption = plainTextLabel(t("Mot de passe du propriétaire"), this);
    column->addWidget(caption);
    _password = new QLineEdit(this);
    _password->setObjectName(QStringLiteral("owner-password"));
    makePasswordField(_password);
    caption->setBuddy(_password);
    column->addWidget(_password);
    _notice = new ErrorNotice(QString(), this);
    _notice->setObjectName(QStringLiteral("owner-confirmation-error"));
    _notice->hide();
    column->addWidget(_notice);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new QPushButton(t("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("owner-cancel"));
    // Buttons inside a QDialog are auto-default unless told otherwise, and could then take Enter
    // before keyPressEvent() sees it.
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &RegisterOwnerConfirmation::reject);
    actions->addWidget(_cancel);
    _confirm = new QPushButton(t(confirmLabel), this);
    _confirm->setObjectName(QStringLiteral("owner-confirm"));
    _confirm->setAutoDefault(false);
    connect(_confirm, &QPushButton::clicked, this, [this] { (void)confirm(); });
    actions->addWidget(_confirm);
    column->addLayout(actions);
    // Focus is set once the event loop runs; with the field as context, the call is dropped if the
    // field is destroyed first.
    QTimer::singleShot(0, _password, [field = _password] { field->setFocus(Qt::OtherFocusReason); });
}

RegisterOwnerConfirmation::~RegisterOwnerConfirmation() = default;

void RegisterOwnerConfirmation::setBusy(bool busy) {
    _busy = busy;
    _password->setEnabled(!busy);
    _cancel->setEnabled(!busy);
    _confirm->setEnabled(!busy);
}

// Trimming serves only the blank test: three spaces are refused, but " ab " is sent with its
// spaces. The refused paths pass a null self, which gives the caller a task that ends at once.
QCoro::Task<> RegisterOwnerConfirmation::confirm() {
    if (_busy) {
        return confirmDetached(nullptr, {}, {});
    }
    const QString password = _password->text();
    if (password.trimmed().isEmpty()) {
        _notice->setMessage(QStringLiteral("Champ obligatoire"));
        _notice->show();
        return confirmDetached(nullptr, {}, {});
    }
    setBusy(true);
    _notice->hide();
    return confirmDetached(QPointer<RegisterOwnerConfirmation>(this), _request, password);
}

// The parameters are held by value in the coroutine frame, so the request and password stay valid
// across the await.
QCoro::Task<> RegisterOwnerConfirmation::confirmDetached(QPointer<RegisterOwnerConfirmation> self, Request request,
                                                         QString password) {
    if (!self) {
        co_return;
    }
    const WipedOnExit wiped{password};
    std::exception_ptr failure;
    std::optional<nlohmann::json> reply;
    try {
        // Thrown inside the try so that an empty request ends in the same notice as a failed one.
        if (!request) {
            throw std::runtime_error("no request");
        }
        reply = co_await self->_lifetime.wait(request(password));
    } catch (...) {
        // The code after the catch uses self without another null test, so it relies on this call
        // to leave the coroutine when the dialog has gone.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Must precede setFocus() below, because a disabled field cannot take focus.
    self->setBusy(false);
    if (failure) {
        self->_password->clear();
        self->_notice->setMessage(friendlyError(failure));
        self->_notice->show();
        self->_password->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    self->_reply = reply;
    Q_EMIT self->replied(*reply);
    // A slot connected to replied may have deleted the dialog, hence the new test; the emitted
    // reply is the local copy, which outlives it.
    if (self) {
        self->accept();
    }
}

void RegisterOwnerConfirmation::reject() {
    if (_busy) {
        return;
    }
    QDialog::reject();
}

void RegisterOwnerConfirmation::closeEvent(QCloseEvent* event) {
    if (_busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void RegisterOwnerConfirmation::keyPressEvent(QKeyEvent* event) {
    // Enter belongs to the password field's own action; the dialog's default button never takes it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!_busy) {
            (void)confirm();
        }
        return;
    }
    // Escape reaches reject() through this call, so the busy test there covers it too.
    QDialog::keyPressEvent(event);
}

} // namespace tlr
