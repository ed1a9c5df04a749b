/*
 * Builds the settings page as one scrolling column of cards and keeps it in step with the store
 * controller. The widgets are created once; after that each changed signal runs rebuild, which
 * rewrites label texts and switches visibility or enabled state from what the controller reports
 * at that moment. Pairing another register is the asynchronous path: openPairing records the
 * current client and session, the password dialog runs requestPairingCode with them, and the reply
 * comes back to showPairingCode. Since the screen or the session can end while the dialog is open,
 * both later steps check again before they act.
 */
#include "tellaro_app/screens/settings/settings_screen.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/network/network_assistant.h"
#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/network/update_widgets.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/grocery_settings.h"
#include "tellaro_app/screens/registers/register_owner_confirmation.h"
#include "tellaro_app/screens/registers/register_profiles_card.h"
#include "tellaro_app/screens/settings/backup_card.h"
#include "tellaro_app/screens/settings/business_profile.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// The layout installed here must stay a QVBoxLayout: the SettingsScreen constructor gets it back
// through layout() with a static_cast, which checks nothing at run time.
QFrame* card(QWidget* parent, const QString& name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    return frame;
}

QLabel* wrapped(const QString& text, QWidget* parent, const QString& name = {}) {
    QLabel* label = plainTextLabel(text, parent);
    label->setWordWrap(true);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

// Gives an empty string when there is no connection record, when it is not an object, when the key
// is absent or when its value is not a string. Callers can therefore append the result to a label
// prefix without checks of their own.
QString recordText(const StoreController& controller, const char* key) {
    const auto& record = controller.connection();
    if (!record || !record->is_object()) {
        return {};
    }
    const auto value = record->find(key);
    return value != record->end() && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

// rebuild calls this on each changed signal, including those that leave the shown text as it was;
// the label is then left alone.
void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

} // namespace

// The card keeps a reference to the controller, not a copy, so the controller must outlive it.
NetworkAssistantCard::NetworkAssistantCard(StoreController& controller, QWidget* parent)
    : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("network-assistant-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->addWidget(plainTextLabel(t("Adresse fixe du PC serveur"), this, 18, QFont::Bold));
    column->addWidget(wrapped(t("Consultez la carte réseau du PC principal et préparez une adresse IPv4 fixe pour les "
                                "autres caisses. Une sauvegarde permet de revenir aux anciens réglages."),
                              this));
    _open = new QPushButton(t("Assistant de configuration réseau"), this);
    _open->setObjectName(QStringLiteral("open-network-assistant"));
    column->addWidget(_open, 0, Qt::AlignLeading);
    connect(_open, &QPushButton::clicked, this, [this] { showNetworkAssistant(this, _controller); });
    connect(&_controller, &StoreController::changed, this, [this] { refresh(); });
    // The signal reports later changes only, so the first state has to be read by hand.
    refresh();
}

// The right decides whether the card is seen, the server state whether its button works. With the
// right but no working server, or during a running operation, the card stays in place with a
// disabled button.
void NetworkAssistantCard::refresh() {
    // SettingsScreen::rebuild sets the visibility of this card from the same right. A change of
    // the condition has to be made in both places, or the last one to run wins.
    setVisible(_controller.can(QStringLiteral("devices.pair")));
    _open->setEnabled(_controller.serverOk() && !_controller.busy());
}

// The order of the addWidget calls is the order on the page. All member widgets must exist before
// the rebuild call at the end, which uses them without null checks.
SettingsScreen::SettingsScreen(StoreController& controller, QWidget* parent, SettingsScreenSeams seams)
    : QScrollArea(parent), _controller(controller) {
    setObjectName(QStringLiteral("settings-screen"));
    // Lets the content follow the width of the scroll area, so that the wrapped labels break their
    // lines at the window's width.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("settings-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);

    _profiles = new RegisterProfilesCard(_controller, content);
    column->addWidget(_profiles);
    column->addWidget(new GrocerySettingsCard(_controller, content, seams.printing));
    column->addWidget(new DocumentSettingsCard(content, seams.documentSettings));
    column->addWidget(new UpdateSettingsCard(_controller, content));
    column->addWidget(new BackupCard(_controller, content));
    column->addWidget(new LanguageSettingsCard(_controller, content));
    column->addWidget(new BusinessProfileCard(_controller, content));

    auto* networkTools = new QPushButton(t("Configuration Ethernet et Wi-Fi"), content);
    networkTools->setObjectName(QStringLiteral("settings-network-tools"));
    connect(networkTools, &QPushButton::clicked, this, [this] { showNetworkTools(this, _controller.serverAddress()); });
    column->addWidget(networkTools, 0, Qt::AlignLeading);

    _assistant = new NetworkAssistantCard(_controller, content);
    column->addWidget(_assistant);

    QFrame* connection = card(content, QStringLiteral("settings-connection-card"));
    auto* connectionColumn = static_cast<QVBoxLayout*>(connection->layout());
    connectionColumn->addWidget(plainTextLabel(t("Connexion à la boutique"), connection, 18, QFont::Bold));
    // Created empty, like the two labels after it; rebuild fills in the texts.
    _server = wrapped(QString(), connection, QStringLiteral("settings-server"));
    connectionColumn->addWidget(_server);
    _deviceId = wrapped(QString(), connection, QStringLiteral("settings-device-id"));
    // Selectable by mouse and keyboard, so that the identifier can be copied instead of typed.
    _deviceId->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    connectionColumn->addWidget(_deviceId);
    _counts = wrapped(QString(), connection, QStringLiteral("settings-counts"));
    connectionColumn->addWidget(_counts);
    connectionColumn->addWidget(wrapped(t("La fermeture de cette interface n’arrête pas le service de boutique.\nLes "
                                          "clés de cette caisse sont conservées dans le coffre du système."),
                                        connection));
    column->addWidget(connection);

    auto* serverConnection = new QPushButton(t("Connexion au serveur local"), content);
    serverConnection->setObjectName(QStringLiteral("settings-server-connection"));
    connect(serverConnection, &QPushButton::clicked, this, [this] { showServerConnection(this, _controller); });
    column->addWidget(serverConnection, 0, Qt::AlignLeading);

    _pair = new QPushButton(t("Associer une autre caisse"), content);
    _pair->setObjectName(QStringLiteral("settings-pair"));
    connect(_pair, &QPushButton::clicked, this, [this] { openPairing(); });
    column->addWidget(_pair, 0, Qt::AlignLeading);

    _marketplace = new QWidget(content);
    _marketplace->setObjectName(QStringLiteral("settings-marketplace"));
    auto* marketplace = new QVBoxLayout(_marketplace);
    marketplace->setContentsMargins(0, 0, 0, 0);
    marketplace->addWidget(plainTextLabel(t("Solbury"), _marketplace, 18, QFont::Bold));
    marketplace->addWidget(wrapped(t("Ouvrez Solbury dans le menu pour connecter votre boutique existante et choisir "
                                     "les données à récupérer."),
                                   _marketplace));
    column->addWidget(_marketplace);

    QLabel* version =
        wrapped(t("Version 0.36.5 : filtres des clients et factures payées, produits inactifs, statistiques, factures "
                  "professionnelles, acomptes et impayés. Les actions de gestion sur la plateforme seront connectées "
                  "progressivement. Les retours de caisse et clôtures restent prévus."),
                content, QStringLiteral("settings-version"));
    QPalette muted = version->palette();
    muted.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    version->setPalette(muted);
    column->addWidget(version);
    // Takes the spare height on a tall window, so that the cards stay together at the top.
    column->addStretch(1);
    setWidget(content);

    connect(&_controller, &StoreController::changed, this, &SettingsScreen::rebuild);
    rebuild();
}

// The flag is set while QPointers to the screen are still non-null, as those are cleared later by
// the base class destructors. That is why the pairing steps test _closed as well as the pointer.
SettingsScreen::~SettingsScreen() {
    _closed = true;
}

// Derives everything from the controller and keeps nothing from the previous run, so it can be
// called at any time once the constructor has created the widgets.
void SettingsScreen::rebuild() {
    const bool pairs = _controller.can(QStringLiteral("devices.pair"));
    _profiles->setVisible(_controller.canAddRegisterProfile());
    _assistant->setVisible(pairs);
    // Without a connection record the label shows its prefix alone.
    setTextIfChanged(_server, t("Serveur : ") + recordText(_controller, "url"));
    setTextIfChanged(_deviceId, t("Identifiant de caisse : ") + recordText(_controller, "device_id"));
    setTextIfChanged(_counts, t("Ventes en attente : ") + QString::number(_controller.pendingCount()) +
                                  QStringLiteral("  •  ") + t("À examiner : ") +
                                  QString::number(_controller.conflictCount()));
    // Pairing from here is offered to a user who may pair devices but may not manage registers; a
    // user with both rights does not see the button. openPairing relies on this state as its own
    // check.
    _pair->setVisible(pairs && !_controller.canManageRegisters());
    _pair->setEnabled(_controller.serverOk() && !_controller.busy());
    // Needs both rights: pairing devices and managing the catalogue.
    _marketplace->setVisible(pairs && _controller.can(QStringLiteral("catalog.manage")));
}

// Returns the open password dialog, or null when pairing is not possible now. The conditions are
// read from the button as rebuild left it, so the rule is decided in one place. isHidden looks at
// the button's own state, not at whether the page around it is on screen.
RegisterOwnerConfirmation* SettingsScreen::openPairing() {
    if (_pair->isHidden() || !_pair->isEnabled() || _controller.client() == nullptr) {
        return nullptr;
    }
    StoreController* controller = &_controller;
    // A snapshot of who is asking, taken when the dialog opens. The password may be entered much
    // later, and requestPairingCode compares each of these values with the controller's current
    // ones.
    const QPointer<SettingsScreen> self(this);
    const QPointer<StoreClient> client(_controller.client());
    const std::uint64_t clientSerial = _controller.clientSerial();
    const std::int64_t generation = _controller.sessionGeneration();
    auto* confirmation = new RegisterOwnerConfirmation(
        QString::fromUtf8(TLR_TR("Générer le code d’association")), QString::fromUtf8(TLR_TR("Générer le code")),
        std::nullopt, std::nullopt,
        [self, controller, client, clientSerial, generation](QString password) {
            // Called without the screen's this: the lambda holds copies and a QPointer, so it can
            // still run, and fail cleanly, after the screen has been destroyed.
            return requestPairingCode(self, controller, client, clientSerial, generation, std::move(password));
        },
        window());
    // The dialog deletes itself on closing, so the pointer returned below is good only until then.
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    // With the screen as context object, the connection ends with it and a late reply is not
    // delivered to a destroyed screen.
    connect(confirmation, &RegisterOwnerConfirmation::replied, this,
            [this](const nlohmann::json& reply) { showPairingCode(reply); });
    // open() returns at once and does not wait for an answer, which is why the dialog can be
    // handed back to the caller while it is showing.
    confirmation->open();
    return confirmation;
}

// A static coroutine whose parameters are taken by value, so they live in its own frame across the
// suspension. A reference to a caller's local could dangle once the request is under way.
QCoro::Task<nlohmann::json> SettingsScreen::requestPairingCode(QPointer<SettingsScreen> self,
                                                               StoreController* controller,
                                                               QPointer<StoreClient> client, std::uint64_t clientSerial,
                                                               std::int64_t sessionGeneration, QString password) {
    // The code belongs to the session that asked for it: an ended sign-in or a replaced client sends nothing.
    if (!self || self->_closed || !self->isVisible() || !client || controller->client() != client.data() ||
        controller->clientSerial() != clientSerial || controller->sessionGeneration() != sessionGeneration ||
        !controller->session()) {
        // Thrown before anything is sent; the exception travels through the task to whoever awaits
        // it.
        throw DomainError("session_expired", TLR_TR("Reconnectez-vous à votre compte de caisse."));
    }
    nlohmann::json body = nlohmann::json::object();
    body["password"] = password.toStdString();
    // After this suspension only the reply is used, so the screen may disappear while the request
    // is out.
    nlohmann::json reply = co_await unowned(client->post(QStringLiteral("/devices/pair/start"), std::move(body)));
    co_return reply;
}

// A reply that arrives after the user has left the page is dropped, and the code is not shown over
// another screen.
void SettingsScreen::showPairingCode(const nlohmann::json& reply) {
    if (_closed || !isVisible()) {
        return;
    }
    QString code;
    // The type is checked before get is called, as nlohmann::json throws on a mismatch. A reply
    // without a string under pairing_code leaves the code empty.
    if (reply.is_object()) {
        const auto found = reply.find("pairing_code");
        if (found != reply.end() && found->is_string()) {
            code = QString::fromStdString(found->get<std::string>());
        }
    }
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("pairing-code-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(t("Associer une autre caisse"));
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainTextLabel(t("Associer une autre caisse"), dialog, 18, QFont::Bold));
    column->addWidget(wrapped(t("Code à usage unique, valable 10 minutes :"), dialog));
    QLabel* shown = plainTextLabel(code, dialog, 24, QFont::Bold);
    shown->setObjectName(QStringLiteral("pairing-code"));
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(shown);
    column->addWidget(wrapped(
        t("Utilisez la même adresse serveur et la même empreinte de certificat sur le nouveau poste."), dialog));
    auto* close = new QPushButton(t("Fermer"), dialog);
    close->setObjectName(QStringLiteral("pairing-code-close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignTrailing);
    _codeDialog = dialog;
    dialog->open();
}

} // namespace tlr
