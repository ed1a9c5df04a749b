/*
 * Lists the register accounts known on this machine and lets the user add one by entering a code.
 * rebuild() derives the rows, the enabled states and the button label from the controller, _busy
 * and the typed text, so code that changes one of these has to be followed by a call to it. add()
 * guards and starts the work, and addDetached() awaits the controller, then reports the result as
 * an error line or a short message.
 */
#include "tellaro_app/screens/registers/register_profiles_card.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/document_print.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

namespace tlr {

RegisterProfilesCard::RegisterProfilesCard(StoreController& controller, QWidget* parent)
    : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("register-profiles-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addWidget(plainTextLabel(t("Comptes sur ce poste"), this, 18, QFont::Bold));
    QLabel* hint = plainTextLabel(t("Ajoutez une caisse avec le code fourni par le propriétaire."), this);
    hint->setWordWrap(true);
    column->addWidget(hint);

    _accounts = new QWidget(this);
    _accounts->setObjectName(QStringLiteral("register-profiles-accounts"));
    _accountsLayout = new QVBoxLayout(_accounts);
    _accountsLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_accounts);

    column->addWidget(plainTextLabel(t("Code pour un poste partagé"), this));
    _code = new QLineEdit(this);
    _code->setObjectName(QStringLiteral("register-profiles-code"));
    _code->setMaxLength(80);
    _code->setMaximumWidth(440);
    _code->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // textEdited fires only for the user's own typing, so an old error disappears as soon as the
    // code is corrected. Changes made by the program, such as clear(), reach rebuild() through
    // textChanged below.
    connect(_code, &QLineEdit::textEdited, this, [this] {
        setError(QString());
        rebuild();
    });
    connect(_code, &QLineEdit::textChanged, this, [this] { rebuild(); });
    // Enter does not pass through the button, so add() has to test for busy and blank input
    // itself.
    connect(_code, &QLineEdit::returnPressed, this, [this] { (void)add(); });
    column->addWidget(_code);
    _error = plainTextLabel(QString(), this);
    _error->setObjectName(QStringLiteral("register-profiles-error"));
    _error->setWordWrap(true);
    _error->setMaximumWidth(440);
    // Caps the error at three lines plus 4 pixels: with a line spacing of 17 the limit is 17 * 3 +
    // 4 = 55.
    _error->setMaximumHeight(_error->fontMetrics().lineSpacing() * 3 + 4);
    QPalette errorColour = _error->palette();
    errorColour.setColor(QPalette::WindowText, QColor::fromRgb(ErrorNotice::textColor));
    _error->setPalette(errorColour);
    _error->hide();
    column->addWidget(_error);

    _add = new QPushButton(appIcon(AppIcon::person, Qt::white), t("Ajouter le compte"), this);
    _add->setObjectName(QStringLiteral("register-profiles-add"));
    _add->setProperty("tlrFilled", true);
    connect(_add, &QPushButton::clicked, this, [this] { (void)add(); });
    column->addWidget(_add, 0, Qt::AlignLeading);

    connect(&_controller, &StoreController::changed, this, &RegisterProfilesCard::rebuild);
    // Fills the card at once, since the signal connected above reports only later changes.
    rebuild();
}

RegisterProfilesCard::~RegisterProfilesCard() = default;

void RegisterProfilesCard::setError(const QString& text) {
    _error->setText(text.isEmpty() ? QString() : t(text));
    _error->setVisible(!text.isEmpty());
}

// May be called at any time and repeatedly: rows are recreated only when the account list differs,
// while the field and button states are refreshed on each call. When hasOtherRegisterProfiles() is
// false the list stays empty and the whole section is hidden.
void RegisterProfilesCard::rebuild() {
    std::vector<StoreController::LocalRegisterAccount> accounts;
    if (_controller.hasOtherRegisterProfiles()) {
        accounts = _controller.localRegisterAccounts();
    }
    // Rows change only with the accounts they show.
    if (accounts != _shownAccounts || _accountsLayout->count() == 0) {
        _shownAccounts = accounts;
        // takeAt() hands over the layout item but not its widget, which still belongs to
        // _accounts, so both are deleted. The widget goes first because it is reached through the
        // item, and it takes its child labels with it. The closing hint is in the same layout and
        // is removed here too.
        while (QLayoutItem* item = _accountsLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        int index = 0;
        for (const auto& account : accounts) {
            auto* row = new QWidget(_accounts);
            // Numbering starts again at 0 on each recreation, so the first row is always
            // register-profile-row-0.
            row->setObjectName(QStringLiteral("register-profile-row-%1").arg(index++));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* icon = new QLabel(row);
            const QColor colour = account.current ? currentTheme().primary : currentTheme().onSurfaceVariant;
            icon->setPixmap(appIcon(AppIcon::person, colour).pixmap(20, 20));
            line->addWidget(icon);
            auto* texts = new QVBoxLayout;
            texts->addWidget(plainTextLabel(account.name, row, 14, QFont::DemiBold));
            texts->addWidget(plainTextLabel(account.username, row, 12));
            line->addLayout(texts, 1);
            if (account.current) {
                QLabel* open = plainTextLabel(t("Caisse ouverte"), row, 12);
                open->setObjectName(QStringLiteral("register-profile-open"));
                line->addWidget(open);
            }
            _accountsLayout->addWidget(row);
        }
        if (!accounts.empty()) {
            QLabel* after = plainTextLabel(
                t("Déconnectez-vous, puis saisissez les identifiants de la caisse à ouvrir."), _accounts);
            after->setWordWrap(true);
            _accountsLayout->addWidget(after);
        }
    }
    _accounts->setVisible(!accounts.empty());
    _code->setEnabled(!_busy);
    // The button needs three things at once: no addition running, serverOk() and a code that is
    // more than spaces.
    _add->setEnabled(!_busy && _controller.serverOk() && !_code->text().trimmed().isEmpty());
    _add->setText(_busy ? t("Ajout…") : t("Ajouter le compte"));
}

QCoro::Task<> RegisterProfilesCard::add() {
    if (_busy || _code->text().trimmed().isEmpty()) {
        return addDetached(nullptr, &_controller, QString());
    }
    // The flag has to be set before rebuild(), which reads it to disable the field and button and
    // to change the label. It also has to precede the coroutine, which starts running as soon as
    // it is called.
    _busy = true;
    setError(QString());
    rebuild();
    return addDetached(QPointer<RegisterProfilesCard>(this), &_controller, _code->text());
}

// A null self, passed by add() when it refuses, ends the task without touching the card. The code
// is a by-value parameter, so it lives in the frame until the await is over.
QCoro::Task<> RegisterProfilesCard::addDetached(QPointer<RegisterProfilesCard> self, StoreController* controller,
                                                QString code) {
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await self->_lifetime.wait(controller->addRegisterProfile(code));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Cleared before the branches because clear() emits textChanged, and the resulting rebuild()
    // would otherwise still see the card as busy.
    self->_busy = false;
    if (failure) {
        // The typed code stays in the field for correction. setError() refreshes only the error
        // line, so the rebuild() at the end is what enables the field and button again.
        self->setError(friendlyError(failure));
    } else {
        self->_code->clear();
        const QString text = t("Compte associé à ce poste.");
        showTransientMessage(self, text);
        Q_EMIT self->messageShown(text);
    }
    self->rebuild();
}

} // namespace tlr
