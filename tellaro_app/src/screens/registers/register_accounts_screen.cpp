/*
 * Manages the register accounts held by the server: their names, usernames, passwords, permissions
 * and paired workstations. The page reads the list with load and draws one card for each register;
 * a card opens the account dialog through edit, or the owner's confirmation through manageDevice.
 * Changes are not patched into the list on screen: a saved account, an unpairing or a closed code
 * dialog leads to another load. The flags _loading and _working mark a reading and a device
 * operation in progress, and rebuild turns both, with the error and the list, into what is shown.
 * Requests run in coroutines that hold the page or dialog through a QPointer.
 */
#include "tellaro_app/screens/registers/register_accounts_screen.h"

#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/document_print.h"
#include "tellaro_app/screens/registers/register_owner_confirmation.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

namespace tlr {

namespace {

// Being noreturn, it lets callers use a value right after the check that would have ended here.
[[noreturn]] void invalidData() {
    throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

// Something that is not an object, a missing key and a value that is not text all give an empty
// string, so callers cannot tell them from a text that is really empty.
QString textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Only the JSON value true counts; 1 or "true" gives false.
bool isTrue(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// An empty text still counts as a username here, because only the type is looked at.
bool hasUsername(const nlohmann::json& registerObject) {
    const auto found = registerObject.find("username");
    return found != registerObject.end() && found->is_string();
}

// An absent or null standard_paired falls back to paired, while a present one wins. With
// standard_paired false and paired true the result is false, and registerCard offers the pairing
// code for a register that has a username.
bool standardPaired(const nlohmann::json& registerObject) {
    const auto found = registerObject.find("standard_paired");
    if (found == registerObject.end() || found->is_null()) {
        return isTrue(registerObject, "paired");
    }
    return found->is_boolean() && found->get<bool>();
}

// Keeps the first occurrence of each key, in order: ["sales.read", "sales.read", 5] gives just
// "sales.read". The tick handler of the dialog relies on this, since it erases a single entry when
// a box is cleared.
std::vector<std::string> permissionsOf(const nlohmann::json& registerObject) {
    std::vector<std::string> keys;
    const auto found = registerObject.find("permissions");
    if (found == registerObject.end() || !found->is_array()) {
        return keys;
    }
    for (const auto& key : *found) {
        if (key.is_string() && std::find(keys.begin(), keys.end(), key.get<std::string>()) == keys.end()) {
            keys.push_back(key.get<std::string>());
        }
    }
    return keys;
}

QLabel* wrapped(const QString& text, QWidget* parent, const QString& name = {}) {
    QLabel* label = plainTextLabel(text, parent);
    label->setWordWrap(true);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

// The line starts empty and hidden; showLine brings it up when a check fails.
QLabel* errorLine(QWidget* parent, const QString& name) {
    QLabel* label = wrapped(QString(), parent, name);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, QColor::fromRgb(ErrorNotice::textColor));
    label->setPalette(colours);
    label->hide();
    return label;
}

// Takes the French source text and translates it here, so callers pass it untranslated. An empty
// text clears and hides the line.
void showLine(QLabel* label, const QString& french) {
    label->setText(french.isEmpty() ? QString() : t(french));
    label->setVisible(!french.isEmpty());
}

} // namespace

// The order of this table is the order of the tick boxes in the dialog and of the chips on a card.
// The keys are compared with those the server sends and are sent back in the request, so changing
// one breaks the match with stored permissions. They also become part of object names through
// fromLatin1, which needs them to stay plain ASCII.
const std::vector<RegisterPermission>& registerPermissions() {
    static const std::vector<RegisterPermission> table = {
        {"sales.record", TLR_TR("Vendre, facturer et encaisser")},
        {"catalog.manage", TLR_TR("Modifier le catalogue local")},
        {"stock.manage", TLR_TR("Gérer les stocks et les réserves")},
        {"reports.read", TLR_TR("Consulter les statistiques de cette caisse")},
        {"reports.all_registers", TLR_TR("Consulter les données de toutes les caisses")},
        {"catalog.read", TLR_TR("Consulter les produits et quantités")},
        {"sales.read", TLR_TR("Consulter les factures et le journal des ventes")},
        {"receivables.read", TLR_TR("Consulter les impayés")},
        {"customers.read", TLR_TR("Consulter les clients")},
    };
    return table;
}

// A devices array takes precedence over the single device, even when it is empty: {"devices": [],
// "device": {...}} gives no device. An entry of the array that is not an object throws through
// invalidData, so callers that only draw have to catch it. Anything else malformed gives an empty
// list.
std::vector<nlohmann::json> registerDevices(const nlohmann::json& registerObject) {
    std::vector<nlohmann::json> devices;
    if (!registerObject.is_object()) {
        return devices;
    }
    const auto list = registerObject.find("devices");
    if (list != registerObject.end() && list->is_array()) {
        for (const auto& device : *list) {
            if (!device.is_object()) {
                invalidData();
            }
            devices.push_back(device);
        }
        return devices;
    }
    const auto one = registerObject.find("device");
    if (one != registerObject.end() && one->is_object()) {
        devices.push_back(*one);
    }
    return devices;
}

// With several workstations the part of the id after its last dash tells them apart: name "PC", id
// "ab-12-9f" and a count of 2 give "PC · 9f". Without a dash lastIndexOf returns -1, so mid starts
// at 0 and the whole id is used.
QString registerDeviceLabel(const nlohmann::json& device, std::size_t deviceCount) {
    const QString name = textOf(device, "name");
    if (deviceCount <= 1) {
        return name;
    }
    const QString id = textOf(device, "id");
    return name + QStringLiteral(" · ") + id.mid(id.lastIndexOf(QLatin1Char('-')) + 1);
}

// ---- Account dialog ----

RegisterAccountDialog::RegisterAccountDialog(StoreController& controller, std::optional<nlohmann::json> registerObject,
                                             QWidget* parent)
    : QDialog(parent), _controller(controller), _register(std::move(registerObject)) {
    setObjectName(QStringLiteral("register-account-dialog"));
    setWindowTitle(t("Compte et autorisations"));
    setModal(true);
    // A new register is treated as an empty object, so the fields start blank and no permission is
    // ticked.
    const nlohmann::json current = _register.value_or(nlohmann::json::object());
    // Remembered for later: it decides the caption of the password field, and whether check
    // accepts a blank one.
    _hasUsername = current.is_object() && hasUsername(current);
    _permissions = current.is_object() ? permissionsOf(current) : std::vector<std::string>{};

    auto* column = new QVBoxLayout(this);
    column->addWidget(plainTextLabel(t("Compte et autorisations"), this, 18, QFont::Bold));
    // Each call appends a caption and its field to the column at once, which is why the matching
    // error line is added directly after the call. setMaxLength also cuts a starting value that is
    // longer than the limit.
    auto field = [this, column](const char* label, const QString& name, const QString& value, int limit) {
        column->addWidget(plainTextLabel(t(QString::fromUtf8(label)), this));
        auto* edit = new QLineEdit(value, this);
        edit->setObjectName(name);
        edit->setMaxLength(limit);
        column->addWidget(edit);
        return edit;
    };
    _name = field(TLR_TR("Nom de la caisse"), QStringLiteral("register-account-name"), textOf(current, "name"), 80);
    _nameError = errorLine(this, QStringLiteral("register-account-name-error"));
    column->addWidget(_nameError);
    _username = field(TLR_TR("Identifiant de caisse"), QStringLiteral("register-account-username"),
                      textOf(current, "username"), 80);
    _usernameError = errorLine(this, QStringLiteral("register-account-username-error"));
    column->addWidget(_usernameError);
    // The field starts empty even for an existing account, and a blank one is left out of the
    // request by body.
    _password = field(_hasUsername ? TLR_TR("Nouveau mot de passe (facultatif)") : TLR_TR("Mot de passe"),
                      QStringLiteral("register-account-password"), QString(), 256);
    makePasswordField(_password);
    _passwordError = errorLine(this, QStringLiteral("register-account-password-error"));
    column->addWidget(_passwordError);

    for (const RegisterPermission& permission : registerPermissions()) {
        auto* tick = new QCheckBox(t(QString::fromUtf8(permission.label)), this);
        tick->setObjectName(QStringLiteral("register-account-permission-") + QString::fromLatin1(permission.key));
        // The lambda below needs its own copy of the key, as it runs long after this loop.
        const std::string key = permission.key;
        // The state is set before the signal is connected, so filling in the boxes does not pass
        // through the handler.
        tick->setChecked(std::find(_permissions.begin(), _permissions.end(), key) != _permissions.end());
        connect(tick, &QCheckBox::toggled, this, [this, key](bool on) {
            // Both branches look the key up first, which keeps the list free of duplicates. Keys
            // without a tick box are not touched by the handler, so they survive an edit and are
            // sent back with the rest.
            const auto found = std::find(_permissions.begin(), _permissions.end(), key);
            if (on && found == _permissions.end()) {
                _permissions.push_back(key);
            } else if (!on && found != _permissions.end()) {
                _permissions.erase(found);
            }
        });
        column->addWidget(tick);
        _ticks.push_back(tick);
    }
    _notice = new ErrorNotice(QString(), this);
    _notice->setObjectName(QStringLiteral("register-account-error"));
    _notice->hide();
    column->addWidget(_notice);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new QPushButton(t("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("register-account-cancel"));
    // An auto-default button takes the Return key while it has the focus. Without that, Return
    // goes to the default button, which saves.
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &RegisterAccountDialog::reject);
    actions->addWidget(_cancel);
    _save = new QPushButton(t("Enregistrer"), this);
    _save->setObjectName(QStringLiteral("register-account-save"));
    _save->setDefault(true);
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(); });
    actions->addWidget(_save);
    column->addLayout(actions);
}

RegisterAccountDialog::~RegisterAccountDialog() = default;

// register_id is present only when an existing register with an id is edited, and it is copied as
// the JSON value that was received. The other texts are trimmed, and permissions is sent even when
// empty, so clearing the last box reaches the server.
nlohmann::json RegisterAccountDialog::body() const {
    nlohmann::json body = nlohmann::json::object();
    if (_register) {
        const auto id = _register->find("id");
        if (id != _register->end()) {
            body["register_id"] = *id;
        }
    }
    body["name"] = _name->text().trimmed().toStdString();
    body["username"] = _username->text().trimmed().toStdString();
    // The password goes as typed: its spaces are part of it.
    if (!_password->text().trimmed().isEmpty()) {
        body["password"] = _password->text().toStdString();
    }
    body["permissions"] = _permissions;
    return body;
}

// Works out the three results before showing them, so the errors appear together and lines that
// are now correct are cleared. The password is measured without its outer spaces: 11 letters and a
// space count as 11 and fail. A blank one passes only when the account already has a username.
bool RegisterAccountDialog::check() {
    const QString required = QString::fromUtf8(TLR_TR("Champ obligatoire"));
    const bool name = !_name->text().trimmed().isEmpty();
    const bool username = !_username->text().trimmed().isEmpty();
    const QString password = _password->text().trimmed();
    const bool passwordOk = (password.isEmpty() && _hasUsername) || password.size() >= 12;
    showLine(_nameError, name ? QString() : required);
    showLine(_usernameError, username ? QString() : required);
    showLine(_passwordError, passwordOk ? QString() : QString::fromUtf8(TLR_TR("12 caractères minimum")));
    return name && username && passwordOk;
}

// The flag does more than grey out the fields: save, reject and closeEvent read it to refuse a
// second request or an early close.
void RegisterAccountDialog::setBusy(bool busy) {
    _busy = busy;
    for (QWidget* widget : std::initializer_list<QWidget*>{_name, _username, _password, _cancel, _save}) {
        widget->setEnabled(!busy);
    }
    for (QCheckBox* tick : _ticks) {
        tick->setEnabled(!busy);
    }
}

// An ordinary function that does its checks and reads the fields before the coroutine starts. When
// it refuses, the null pointers make saveDetached end at once, so the caller still gets a task it
// can await.
QCoro::Task<> RegisterAccountDialog::save() {
    if (_busy || !check()) {
        return saveDetached(nullptr, nullptr, nlohmann::json());
    }
    // Set before the request starts, so another click or Return during the wait is turned away by
    // the test above.
    setBusy(true);
    _notice->hide();
    return saveDetached(QPointer<RegisterAccountDialog>(this), QPointer<StoreClient>(_controller.client()), body());
}

// The dialog, the client and the body come as parameters held in the coroutine's own frame, so the
// request does not read the fields after it has begun.
QCoro::Task<> RegisterAccountDialog::saveDetached(QPointer<RegisterAccountDialog> self, QPointer<StoreClient> client,
                                                  nlohmann::json body) {
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        // A missing client is thrown inside the try, so it reaches the notice by the same way as a
        // failed request.
        if (!client) {
            throw DomainError("offline", TLR_TR("Reconnectez le serveur local."));
        }
        (void)co_await self->_lifetime.wait(client->post(QStringLiteral("/registers"), std::move(body)));
    } catch (...) {
        // Called before the exception is kept, so what it rethrows leaves the coroutine without
        // touching the dialog.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Success and failure both pass here. After a failure the fields keep what was typed and can
    // be corrected and sent again.
    self->setBusy(false);
    if (failure) {
        self->_notice->setMessage(friendlyError(failure));
        self->_notice->show();
        co_return;
    }
    // The page listens to accepted and reads the list again, which is how the new values get on
    // screen.
    self->accept();
}

// Cancel and the Escape key both arrive here. The dialog stays open during a request so that its
// outcome can still be shown.
void RegisterAccountDialog::reject() {
    if (!_busy) {
        QDialog::reject();
    }
}

// The window's own close button sends a close event, so it needs the same refusal as reject.
void RegisterAccountDialog::closeEvent(QCloseEvent* event) {
    if (_busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// ---- Page ----

RegisterAccountsScreen::RegisterAccountsScreen(StoreController& controller, QWidget* parent)
    : QScrollArea(parent), _controller(controller) {
    setObjectName(QStringLiteral("register-accounts-screen"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(16);
    column->addWidget(wrapped(t("Créez un compte par caisse et cochez ses autorisations. Les caisses déjà associées "
                                "apparaissent dans cette liste."),
                              content));
    auto* buttons = new QHBoxLayout;
    _add = new QPushButton(t("Ajouter une caisse"), content);
    _add->setObjectName(QStringLiteral("register-accounts-add"));
    connect(_add, &QPushButton::clicked, this, [this] { edit(); });
    buttons->addWidget(_add);
    _reload = new QPushButton(t("Actualiser"), content);
    _reload->setObjectName(QStringLiteral("register-accounts-reload"));
    connect(_reload, &QPushButton::clicked, this, [this] { (void)load(); });
    buttons->addWidget(_reload);
    buttons->addStretch(1);
    column->addLayout(buttons);
    _notice = new ErrorNotice(QString(), content);
    _notice->setObjectName(QStringLiteral("register-accounts-error"));
    _notice->hide();
    column->addWidget(_notice);
    _progress = new QProgressBar(content);
    // A range from 0 to 0 makes Qt draw a moving bar without a percentage.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _empty = wrapped(t("Aucune caisse supplémentaire"), content, QStringLiteral("register-accounts-empty"));
    column->addWidget(_empty);
    _cards = new QWidget(content);
    _cardsLayout = new QVBoxLayout(_cards);
    _cardsLayout->setContentsMargins(0, 0, 0, 0);
    _cardsLayout->setSpacing(16);
    column->addWidget(_cards);
    column->addStretch(1);
    setWidget(content);
    // load returns early when there is no client, so the page has to be drawn once without it.
    rebuild();
    (void)load();
}

RegisterAccountsScreen::~RegisterAccountsScreen() {
    // The dialogs are children of the window and not of this page, so they can outlive it.
    // requestDevice and confirmationEnded test the flag for that reason.
    _closed = true;
}

// Only stores the text; the notice changes at the next rebuild, which the caller has to run.
void RegisterAccountsScreen::setError(std::optional<QString> text) {
    _error = std::move(text);
}

// A reading already under way, or no client, gives a task that ends at once and leaves the error
// and the list as they are. Otherwise _loading is set before rebuild, so the progress bar shows
// and the buttons are disabled before the request goes out.
QCoro::Task<> RegisterAccountsScreen::load() {
    if (_loading || _controller.client() == nullptr) {
        return loadDetached(nullptr, nullptr);
    }
    _loading = true;
    setError(std::nullopt);
    rebuild();
    return loadDetached(QPointer<RegisterAccountsScreen>(this), QPointer<StoreClient>(_controller.client()));
}

QCoro::Task<> RegisterAccountsScreen::loadDetached(QPointer<RegisterAccountsScreen> self,
                                                   QPointer<StoreClient> client) {
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    nlohmann::json reply;
    try {
        // load has just found the client, and a QCoro task runs straight on to its first wait, so
        // the pointer is still valid at this call.
        reply = co_await self->_lifetime.wait(client->get(QStringLiteral("/registers")));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            if (!reply.is_object()) {
                invalidData();
            }
            const auto list = reply.find("registers");
            if (list == reply.end() || !list->is_array()) {
                invalidData();
            }
            // The reply is read into a local list first, and registerDevices is called only for
            // its checks. A malformed entry therefore throws before any member is changed, and the
            // former list and flags stay on screen beside the error.
            std::vector<nlohmann::json> registers;
            for (const auto& item : *list) {
                registers.push_back(objectMap(item));
                (void)registerDevices(registers.back());
            }
            self->_registers = std::move(registers);
            self->_deviceManagement = isTrue(reply, "device_management");
            self->_multiRegister = isTrue(reply, "multi_register_installation");
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        self->setError(friendlyError(failure));
    }
    // Cleared before rebuild, which would otherwise draw the page as still loading. Both outcomes
    // pass here, so a failed reading can be tried again.
    self->_loading = false;
    self->rebuild();
}

// Returns null during a reading or a device operation. The dialog gets its own copy of the
// register and is opened without blocking; it deletes itself on closing, so callers must not keep
// the pointer.
RegisterAccountDialog* RegisterAccountsScreen::edit(std::optional<nlohmann::json> registerObject) {
    if (_loading || _working) {
        return nullptr;
    }
    auto* dialog = new RegisterAccountDialog(_controller, std::move(registerObject), window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this] { (void)load(); });
    dialog->open();
    return dialog;
}

// Covers three requests. A device means unpairing it, whatever addAccount says; without one,
// addAccount chooses between a code for a shared workstation and an ordinary pairing code. It
// returns null, without a dialog, when there is no client, when an operation is running, or when
// the server lacks device management, and only that last case leaves a message.
RegisterOwnerConfirmation* RegisterAccountsScreen::manageDevice(nlohmann::json registerObject,
                                                                std::optional<nlohmann::json> device, bool addAccount) {
    if (_controller.client() == nullptr || _working) {
        return nullptr;
    }
    if (!_deviceManagement) {
        setError(QString::fromUtf8(
            TLR_TR("Mettez à jour le serveur principal pour gérer les associations de cette caisse.")));
        rebuild();
        return nullptr;
    }
    const bool unpairing = device.has_value();
    const QString title = QString::fromUtf8(unpairing    ? TLR_TR("Dissocier ce poste")
                                            : addAccount ? TLR_TR("Code pour un poste partagé")
                                                         : TLR_TR("Générer le code d’association"));
    const QString confirm = QString::fromUtf8(unpairing ? TLR_TR("Dissocier") : TLR_TR("Générer le code"));
    QString name = textOf(registerObject, "name");
    std::optional<QString> warning;
    nlohmann::json body = nlohmann::json::object();
    // A missing id becomes a JSON null in the request.
    body["register_id"] = registerObject.value("id", nlohmann::json());
    QString path = addAccount ? QStringLiteral("/devices/pair/start-account") : QStringLiteral("/devices/pair/start");
    if (unpairing) {
        // If the devices cannot be read, the count stays 1 and the label is the plain device name
        // without the id part.
        std::size_t count = 1;
        try {
            count = registerDevices(registerObject).size();
        } catch (const std::exception&) {
        }
        const QString label = registerDeviceLabel(*device, count);
        // A workstation named like its register is not repeated: "Caisse 2" with the device "PC-A"
        // gives "Caisse 2 · PC-A", while a device named "Caisse 2" gives just "Caisse 2".
        if (label != name) {
            name += QStringLiteral(" · ") + label;
        }
        warning =
            QString::fromUtf8(TLR_TR("Ce poste perdra l’accès à la caisse. Synchronisez ses ventes et factures en "
                                     "attente si vous y avez encore accès."));
        body["device_id"] = device->value("id", nlohmann::json());
        path = QStringLiteral("/registers/unpair");
    }
    // Stays set until the confirmation ends without a reply, the list has been read again after an
    // unpairing, or the code has been dealt with. Each way out has to clear it, or the page's
    // buttons stay disabled.
    _working = true;
    setError(std::nullopt);
    rebuild();
    StoreController* controller = &_controller;
    const QPointer<RegisterAccountsScreen> self(this);
    const QPointer<StoreClient> client(_controller.client());
    // The serial and the generation record the connection and session in which the dialog was
    // opened. requestDevice compares them again once the password has been typed.
    const std::uint64_t serial = _controller.clientSerial();
    const std::int64_t generation = _controller.sessionGeneration();
    auto* confirmation = new RegisterOwnerConfirmation(
        title, confirm, name, warning,
        [self, controller, client, serial, generation, path, body](QString password) {
            // The captured body is copied for each call and the password is added to that copy, so
            // a second attempt starts from a body without one.
            return requestDevice(self, controller, client, serial, generation, path, body, std::move(password));
        },
        window());
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    const QPointer<RegisterOwnerConfirmation> open(confirmation);
    // registerObject is captured by value because the list it came from may have been replaced by
    // the time the dialog closes. The dialog deletes itself, so it is reached through a QPointer
    // and a vanished one counts as no reply.
    connect(confirmation, &QDialog::finished, this, [this, open, unpairing, addAccount, registerObject](int) {
        std::optional<nlohmann::json> reply = open ? open->reply() : std::nullopt;
        confirmationEnded(unpairing, addAccount, registerObject, std::move(reply));
    });
    confirmation->open();
    return confirmation;
}

QCoro::Task<nlohmann::json> RegisterAccountsScreen::requestDevice(
    QPointer<RegisterAccountsScreen> self, StoreController* controller, QPointer<StoreClient> client,
    std::uint64_t clientSerial, std::int64_t sessionGeneration, QString path, nlohmann::json body, QString password) {
    // The page is tested first because the later terms use it, and the controller is looked at
    // only while the page exists. A hidden page, another client, a changed serial or generation,
    // or no session stops the request, so the password is not sent over a connection other than
    // the one the dialog was opened for.
    if (!self || self->_closed || !self->isVisible() || !client || controller->client() != client.data() ||
        controller->clientSerial() != clientSerial || controller->sessionGeneration() != sessionGeneration ||
        !controller->session()) {
        throw DomainError("session_expired", TLR_TR("Reconnectez-vous à votre compte de caisse."));
    }
    body["password"] = password.toStdString();
    // Unlike load, this wait does not go through the page's _lifetime, and nothing of the page is
    // used after it.
    nlohmann::json reply = co_await unowned(client->post(path, std::move(body)));
    co_return reply;
}

// Without a reply the page is simply freed. After an unpairing, _working stays set while
// afterUnpair reads the list; after a pairing it stays set while the code is on screen.
void RegisterAccountsScreen::confirmationEnded(bool unpairing, bool addAccount, nlohmann::json registerObject,
                                               std::optional<nlohmann::json> reply) {
    if (_closed) {
        return;
    }
    if (!reply) {
        _working = false;
        rebuild();
        return;
    }
    if (unpairing) {
        (void)afterUnpair(QPointer<RegisterAccountsScreen>(this));
        return;
    }
    // A pairing_code that is missing, not text or empty ends in the same error, and no code dialog
    // is opened.
    const QString code = textOf(*reply, "pairing_code");
    if (code.isEmpty()) {
        setError(QString::fromUtf8(TLR_TR("Les données reçues sont dans un format incorrect.")));
        _working = false;
        rebuild();
        return;
    }
    QDialog* dialog = showCode(registerObject, code, addAccount);
    connect(dialog, &QDialog::finished, this, [this](int) {
        // The operation ends when the code dialog closes, by whichever button. load usually
        // redraws the page itself, but it returns early without a client, so the rebuild that
        // follows is needed to enable the buttons again.
        _working = false;
        (void)load();
        rebuild();
    });
}

QCoro::Task<> RegisterAccountsScreen::afterUnpair(QPointer<RegisterAccountsScreen> self) {
    if (!self) {
        co_return;
    }
    // _working is still set during this reading, so the rebuild at its end leaves the buttons
    // disabled until the flag is cleared below.
    co_await self->_lifetime.wait(self->load());
    self->_working = false;
    // The success is told only once the list read again shows it.
    if (!self->_error) {
        const QString text = t("Poste dissocié.");
        showTransientMessage(self, text);
        Q_EMIT self->messageShown(text);
    }
    // This last redraw enables the buttons, and it is needed whether or not the reading failed.
    self->rebuild();
}

// Returns the open dialog so that confirmationEnded can listen for its end. Both buttons accept
// it; copying also closes it.
QDialog* RegisterAccountsScreen::showCode(const nlohmann::json& registerObject, const QString& code, bool addAccount) {
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("register-code-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(textOf(registerObject, "name"));
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainTextLabel(textOf(registerObject, "name"), dialog, 18, QFont::Bold));
    column->addWidget(wrapped(t("Code à usage unique, valable 10 minutes :"), dialog));
    QLabel* shown = plainTextLabel(code, dialog, 24, QFont::Bold);
    shown->setObjectName(QStringLiteral("register-code"));
    // The code can be selected by hand as well, for those who do not use the copy button.
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(shown);
    column->addWidget(wrapped(addAccount ? t("Sur le poste partagé, ouvrez Cette caisse → Comptes sur ce poste et "
                                             "saisissez ce code.")
                                         : t("Sur le nouveau poste, saisissez ce code avec l’adresse du serveur et son "
                                             "empreinte. Connectez-vous ensuite avec l’identifiant de cette caisse."),
                              dialog));
    QLabel* username = plainTextLabel(textOf(registerObject, "username"), dialog);
    username->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(username);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* copy = new QPushButton(t("Copier le code"), dialog);
    copy->setObjectName(QStringLiteral("register-code-copy"));
    // The lambda copies the code, since the parameter is a reference that need not last until the
    // click.
    connect(copy, &QPushButton::clicked, dialog, [dialog, code] {
        QGuiApplication::clipboard()->setText(code);
        dialog->accept();
    });
    actions->addWidget(copy);
    auto* close = new QPushButton(t("Fermer"), dialog);
    close->setObjectName(QStringLiteral("register-code-close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    actions->addWidget(close);
    column->addLayout(actions);
    _codeDialog = dialog;
    dialog->open();
    return dialog;
}

// Draws one register from the flags and the object it is given. Its click handlers capture copies
// of the register and device, because load replaces _registers and a reference into it would be
// left dangling.
QWidget* RegisterAccountsScreen::registerCard(const nlohmann::json& registerObject, int index) {
    auto* card = new QFrame(_cards);
    card->setObjectName(QStringLiteral("register-card-%1").arg(index));
    card->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 16, 20, 16);
    const QString name = textOf(registerObject, "name");
    column->addWidget(plainTextLabel(name, card, 16, QFont::Bold));
    const auto device = registerObject.find("device");
    const bool hasDevice = device != registerObject.end() && device->is_object();
    // With a single workstation per register its name is shown here, unless it is empty or repeats
    // the register's name. With several, the rows further down show them.
    if (!_multiRegister && hasDevice) {
        const QString deviceName = textOf(*device, "name");
        if (!deviceName.isEmpty() && deviceName != name) {
            QLabel* line = wrapped(deviceName, card, QStringLiteral("register-device-name"));
            // Limits a long name to about two lines: with a line spacing of 17 the height is at
            // most 36.
            line->setMaximumHeight(line->fontMetrics().lineSpacing() * 2 + 2);
            column->addWidget(line);
        }
    }
    column->addWidget(wrapped(isTrue(registerObject, "paired") ? t("Poste associé") : t("Poste à associer"), card,
                              QStringLiteral("register-paired")));
    const bool configured = hasUsername(registerObject);
    QLabel* username = wrapped(configured ? textOf(registerObject, "username") : t("Compte à configurer"), card,
                               QStringLiteral("register-username"));
    if (configured) {
        username->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    column->addWidget(username);
    const std::vector<std::string> permissions = permissionsOf(registerObject);
    if (permissions.empty()) {
        column->addWidget(wrapped(t("Aucune action autorisée"), card, QStringLiteral("register-no-permission")));
    } else {
        auto* chips = new QHBoxLayout;
        // Goes through the table and not the register's own list, so chips keep one order on all
        // cards and a key the table does not know gets no chip.
        for (const RegisterPermission& permission : registerPermissions()) {
            if (std::find(permissions.begin(), permissions.end(), permission.key) == permissions.end()) {
                continue;
            }
            QLabel* chip = plainTextLabel(t(QString::fromUtf8(permission.label)), card, 12);
            chip->setObjectName(QStringLiteral("register-chip-") + QString::fromLatin1(permission.key));
            chip->setFrameShape(QFrame::StyledPanel);
            chip->setContentsMargins(6, 2, 6, 2);
            chips->addWidget(chip);
        }
        chips->addStretch(1);
        column->addLayout(chips);
    }
    auto* actions = new QHBoxLayout;
    auto action = [this, card, actions](const QString& label, const QString& objectName, auto onClick) {
        auto* button = new QPushButton(label, card);
        button->setObjectName(objectName);
        // rebuild finds the buttons to enable or disable by this property, so a button without it
        // would stay usable during a reading or an operation.
        button->setProperty("tlrPageAction", true);
        connect(button, &QPushButton::clicked, this, onClick);
        actions->addWidget(button);
    };
    action(t("Compte et autorisations"), QStringLiteral("register-edit"),
           [this, registerObject] { edit(registerObject); });
    // The card's own unpair button is for the single-workstation layout and appears only when the
    // server can manage devices.
    if (hasDevice && !_multiRegister && _deviceManagement) {
        const nlohmann::json paired = *device;
        action(t("Dissocier ce poste"), QStringLiteral("register-unpair"),
               [this, registerObject, paired] { manageDevice(registerObject, paired); });
    }
    // A username is required for a code, and a register already paired in the standard way is not
    // offered another.
    if (!standardPaired(registerObject) && configured) {
        action(t("Générer le code d’association"), QStringLiteral("register-pair"),
               [this, registerObject] { manageDevice(registerObject); });
    }
    // This one does not look at the pairing state, so a register that is already paired can still
    // be added to a shared workstation.
    if (_multiRegister && configured) {
        action(t("Code pour un poste partagé"), QStringLiteral("register-pair-shared"),
               [this, registerObject] { manageDevice(registerObject, std::nullopt, true); });
    }
    actions->addStretch(1);
    column->addLayout(actions);
    if (_multiRegister) {
        std::vector<nlohmann::json> devices;
        // A list that cannot be read leaves the card without workstation rows and does not break
        // the page.
        try {
            devices = registerDevices(registerObject);
        } catch (const std::exception&) {
        }
        int row = 0;
        for (const auto& workstation : devices) {
            auto* line = new QWidget(card);
            line->setObjectName(QStringLiteral("register-device-%1").arg(row++));
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* icon = new QLabel(line);
            icon->setPixmap(appIcon(AppIcon::localNetwork, currentTheme().onSurfaceVariant).pixmap(20, 20));
            layout->addWidget(icon);
            auto* texts = new QVBoxLayout;
            QLabel* title = plainTextLabel(registerDeviceLabel(workstation, devices.size()), line, 14, QFont::DemiBold);
            title->setObjectName(QStringLiteral("register-device-label"));
            texts->addWidget(title);
            texts->addWidget(plainTextLabel(isTrue(workstation, "shared") ? t("Association sur poste partagé")
                                                                          : t("Association standard"),
                                            line, 12));
            const QString status = textOf(workstation, "local_profile_status");
            QString profile;
            // Without a checking time the date stays empty. A status other than "present" or
            // "missing", an absent one included, is shown as still to be confirmed and uses no
            // date.
            const auto checked = workstation.find("local_profile_checked_at");
            const QString when =
                checked != workstation.end() ? documentDate(*checked, _controller.clock().localZone()) : QString();
            if (status == QStringLiteral("present")) {
                profile = AppStrings::format(QString::fromUtf8(TLR_TR("Profil local retrouvé le {0}")), {when});
            } else if (status == QStringLiteral("missing")) {
                profile = AppStrings::format(QString::fromUtf8(TLR_TR("Profil local manquant le {0}")), {when});
            } else {
                profile = t("Profil local à confirmer");
            }
            QLabel* profileLine = plainTextLabel(profile, line, 12);
            profileLine->setObjectName(QStringLiteral("register-device-profile"));
            texts->addWidget(profileLine);
            layout->addLayout(texts, 1);
            // These buttons are drawn without looking at _deviceManagement. If the server lacks
            // it, manageDevice answers the click with the message to update the main server.
            auto* unlink = new QToolButton(line);
            unlink->setObjectName(QStringLiteral("register-device-unpair"));
            unlink->setIcon(appIcon(AppIcon::close, currentTheme().onSurfaceVariant));
            unlink->setToolTip(plainToolTip(t("Dissocier ce poste")));
            unlink->setProperty("tlrPageAction", true);
            const nlohmann::json chosen = workstation;
            connect(unlink, &QToolButton::clicked, this,
                    [this, registerObject, chosen] { manageDevice(registerObject, chosen); });
            layout->addWidget(unlink);
            column->addWidget(line);
        }
    }
    return card;
}

// Brings the whole page in line with its state and can be called at any time after construction.
// Code that changes _error, _loading, _working or the list has to call it for the change to be
// seen.
void RegisterAccountsScreen::rebuild() {
    const bool idle = !_loading && !_working;
    _add->setEnabled(idle);
    _reload->setEnabled(idle);
    if (_error) {
        _notice->setMessage(*_error);
    }
    _notice->setVisible(_error.has_value());
    _progress->setVisible(_loading);
    // An empty list is announced only after a reading without error, so it is not mistaken for one
    // that is still loading or has failed.
    _empty->setVisible(!_loading && !_error && _registers.empty());
    // The cards change only with the list and the flags they are drawn from.
    std::string shown = std::to_string(int(_deviceManagement)) + std::to_string(int(_multiRegister));
    // The texts of the registers are joined after the two flags into one string that stands for
    // what the cards show. With device management off, several registers per workstation on and no
    // register, it is "01".
    for (const auto& item : _registers) {
        shown += canonicalJson(item);
    }
    // Unchanged cards are kept. This matters for a click on a card button: manageDevice calls
    // rebuild with the same list, so the button is not deleted while its own signal is being
    // handled.
    if (shown != _shownCards) {
        _shownCards = shown;
        // takeAt removes the item from the layout but deletes neither it nor its widget, so both
        // are deleted here.
        while (QLayoutItem* item = _cardsLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        int index = 0;
        for (const auto& item : _registers) {
            _cardsLayout->addWidget(registerCard(item, index++));
        }
    }
    // Runs even when the cards were kept, because _loading and _working change without altering
    // them. findChildren searches at every depth, so it reaches the buttons in the workstation
    // rows too.
    for (QWidget* button : _cards->findChildren<QWidget*>()) {
        if (button->property("tlrPageAction").toBool()) {
            button->setEnabled(idle);
        }
    }
}

} // namespace tlr
