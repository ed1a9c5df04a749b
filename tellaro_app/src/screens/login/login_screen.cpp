/*
 * Lets an employee sign in to a register with an identifier and a password, with buttons beside
 * the form for the server connection, re-association and restore. The constructor creates the
 * widgets, and rebuild then fills in what depends on the controller, once at the start and again
 * on each changed signal. The Return key and the button both lead to submit, which asks canSubmit
 * before it hands the login to the controller. The outcome is not handled in submit: rebuild reads
 * the controller's busy state and error and shows them.
 */
#include "tellaro_app/screens/login/login_screen.h"

#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/connection/connection_screen.h"
#include "tellaro_app/screens/settings/backup_card.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace tlr {

namespace {

// The icon is coloured from the theme in use at the time of the call.
QPushButton* textButton(AppIcon icon, const QString& text, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(appIcon(icon, currentTheme().primary), text, parent);
    button->setObjectName(objectName);
    button->setProperty("tlrText", true);
    return button;
}

} // namespace

LoginScreen::LoginScreen(StoreController& controller, QWidget* parent) : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("login-screen"));
    QWidget* card = centredCard(this, 440);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(12);
    column->addWidget(new Brand(card));
    // The name is left empty here because rebuild sets it before the constructor ends.
    _shopName = plainTextLabel(QString(), card, 20, QFont::Bold);
    _shopName->setObjectName(QStringLiteral("login-shop-name"));
    column->addWidget(_shopName);
    column->addWidget(plainTextLabel(t("Ouvrir ma session de caisse"), card));
    _profilesHint = plainTextLabel(t("Saisissez l’identifiant de la caisse à ouvrir."), card, 13);
    _profilesHint->setObjectName(QStringLiteral("login-profiles-hint"));
    column->addWidget(_profilesHint);

    QLabel* idCaption = plainTextLabel(t("Identifiant employé"), card, 13, QFont::DemiBold);
    _identifier = new QLineEdit(card);
    _identifier->setObjectName(QStringLiteral("login-identifier"));
    _identifier->setAccessibleName(idCaption->text());
    idCaption->setBuddy(_identifier);
    column->addWidget(idCaption);
    column->addWidget(_identifier);

    QLabel* passwordCaption = plainTextLabel(t("Mot de passe"), card, 13, QFont::DemiBold);
    _password = new QLineEdit(card);
    _password->setObjectName(QStringLiteral("login-password"));
    _password->setAccessibleName(passwordCaption->text());
    _password->setEchoMode(QLineEdit::Password);
    passwordCaption->setBuddy(_password);
    // The action starts without an icon; togglePassword supplies the icon and the tooltip.
    _eye = _password->addAction(QIcon(), QLineEdit::TrailingPosition);
    _eye->setObjectName(QStringLiteral("login-password-eye"));
    connect(_eye, &QAction::triggered, this, &LoginScreen::togglePassword);
    column->addWidget(passwordCaption);
    column->addWidget(_password);
    // Return in a field does not depend on the button being enabled, which is why submit makes its
    // own check.
    connect(_identifier, &QLineEdit::returnPressed, this, &LoginScreen::submit);
    connect(_password, &QLineEdit::returnPressed, this, &LoginScreen::submit);

    _notice = new ErrorNotice(QString(), card);
    reserveNoticePlace(_notice);
    column->addWidget(_notice);

    _submitButton = new QPushButton(card);
    _submitButton->setObjectName(QStringLiteral("login-button"));
    _submitButton->setProperty("tlrFilled", true);
    _submitButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_submitButton, &QPushButton::clicked, this, &LoginScreen::submit);
    column->addWidget(_submitButton);

    _serverButton = textButton(AppIcon::localNetwork, t("Connexion au serveur local"),
                               QStringLiteral("server-connection-button"), card);
    connect(_serverButton, &QPushButton::clicked, this, [this] { showServerConnection(this, _controller); });
    column->addWidget(_serverButton);
    _reassociateButton =
        textButton(AppIcon::link, t("Réassocier ce poste"), QStringLiteral("reassociate-button"), card);
    // The address is read at the moment of the click, so it is the controller's current one and
    // not the one known when the screen was built.
    connect(_reassociateButton, &QPushButton::clicked, this,
            [this] { showServerReassociation(this, _controller, _controller.reassociationAddress()); });
    column->addWidget(_reassociateButton);
    _restoreButton =
        textButton(AppIcon::restore, t("Restaurer une sauvegarde sur ce PC"), QStringLiteral("restore-button"), card);
    // The restore tool of the main PC; a tool that cannot start says nothing on the sign-in screen.
    connect(_restoreButton, &QPushButton::clicked, this, [this] {
        try {
            // Qt does not support exceptions that leave a slot, so a failure has to be caught
            // inside this handler.
            openBackupTool(_controller, QStringLiteral("Restore"));
        } catch (const std::exception&) {
        }
    });
    column->addWidget(_restoreButton);

    QLabel* note =
        plainTextLabel(t("Le serveur local doit rester accessible pour utiliser la caisse. Une coupure d’Internet ou "
                         "de la boutique Solbury ne ferme pas votre session."),
                       card, 12);
    QPalette muted = note->palette();
    muted.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    note->setPalette(muted);
    column->addWidget(note);

    // Two calls bring _passwordHidden back to its starting value, for example true, false, true.
    // On the way they set the echo mode, icon and tooltip that go with it.
    togglePassword();
    togglePassword();
    // rebuild writes to the labels, the notice and the buttons, so it can run only after they have
    // been created.
    rebuild();
    connect(&_controller, &StoreController::changed, this, &LoginScreen::rebuild);
}

void LoginScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        // The window shown again by the system: the focus stays where the employee left it.
        return;
    }
    // The check waits for the next turn of the event loop, after the show has been dealt with.
    // With this as its context, the timer does nothing if the screen is gone by then.
    QTimer::singleShot(0, this, [this] {
        // Only a screen nobody has typed in yet starts on the identifier.
        const QWidget* focused = window()->focusWidget();
        // Focus on nothing, or on a widget outside this screen, moves to the identifier. Focus
        // already inside the form, such as in the password field, is left alone.
        if (focused == nullptr || !isAncestorOf(focused)) {
            _identifier->setFocus(Qt::OtherFocusReason);
        }
    });
}

// Asking for the state already in force does nothing, so a repeated call cannot flip the field.
void LoginScreen::setPasswordHidden(bool hidden) {
    if (hidden != _passwordHidden) {
        togglePassword();
    }
}

// A busy controller refuses in every case. Otherwise other register profiles are enough by
// themselves, even while locked or with the server not answering. Without them the controller must
// be unlocked and the server reachable: unlocked with serverOk false gives no.
bool LoginScreen::canSubmit() const {
    if (_controller.busy()) {
        return false;
    }
    return _controller.hasOtherRegisterProfiles() || (!_controller.locked() && _controller.serverOk());
}

// The lambda holds copies of the two texts and the controller's pointer, nothing of the screen, so
// later typing does not alter the login under way. Both texts are passed on as typed, empty ones
// included.
void LoginScreen::submit() {
    if (!canSubmit()) {
        return;
    }
    StoreController* controller = &_controller;
    const QString identifier = _identifier->text();
    const QString password = _password->text();
    (void)controller->action([controller, identifier, password] { return controller->login(identifier, password); });
}

// The flag is turned first and the rest follows from it, so field, icon and tooltip agree after
// each call.
void LoginScreen::togglePassword() {
    _passwordHidden = !_passwordHidden;
    _password->setEchoMode(_passwordHidden ? QLineEdit::Password : QLineEdit::Normal);
    // An open eye while hidden (show it), a crossed eye while shown (hide it).
    _eye->setIcon(appIcon(_passwordHidden ? AppIcon::eye : AppIcon::eyeOff, currentTheme().onSurfaceVariant));
    _eye->setToolTip(_passwordHidden ? t("Afficher le mot de passe") : t("Masquer le mot de passe"));
}

void LoginScreen::rebuild() {
    // The shop's own name is shown as the server gives it; only the default is translated.
    const QString fallback = QString::fromUtf8(TLR_TR("Ma boutique"));
    // A shop name that cannot be read leaves the default in place and does not stop the rest of
    // the refresh.
    QString shop = fallback;
    try {
        shop = _controller.shopName();
    } catch (const std::exception&) {
    }
    _shopName->setText(shop == fallback ? t(fallback) : shop);
    // The hint follows the same condition that lets canSubmit accept a login without the server.
    _profilesHint->setVisible(_controller.hasOtherRegisterProfiles());
    const bool busy = _controller.busy();
    _submitButton->setText(busy ? t("Connexion…") : t("Se connecter"));
    _submitButton->setEnabled(canSubmit());
    // The notice mirrors the controller's error: it goes away at the first refresh that finds
    // none.
    if (_controller.error()) {
        _notice->setMessage(*_controller.error());
        _notice->show();
    } else {
        _notice->hide();
    }
    // Visibility says whether a tool applies at present, while the busy state only greys it out,
    // so the buttons do not jump about during a login.
    _serverButton->setVisible(_controller.connection().has_value());
    _serverButton->setEnabled(!busy);
    _reassociateButton->setVisible(_controller.restoredServer());
    _reassociateButton->setEnabled(!busy);
    _restoreButton->setVisible(_controller.backupTool().available());
}

} // namespace tlr
