#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

DomainError invalidJson() {
    return DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

DomainError connectionReplaced() {
    return DomainError("server_required", TLR_TR("La connexion au serveur a été interrompue. Reconnectez-vous."));
}

nlohmann::json field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? *it : nlohmann::json();
}

std::string textField(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json& leaseObject(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        throw invalidJson();
    }
    const auto lease = answer.find("offline_lease");
    if (lease == answer.end() || !lease->is_object()) {
        throw invalidJson();
    }
    return *lease;
}

} // namespace

// ---- Register profiles of this workstation ----
// Only the active register account is held on a workstation for now: no identifier names another one.

QCoro::Task<std::optional<nlohmann::json>> StoreController::_profileForLogin(QString identifier) {
    (void)identifier;
    co_return std::nullopt;
}

bool StoreController::hasOtherRegisterProfiles() const {
    return false;
}

// ---- Sign-in ----

QCoro::Task<> StoreController::login(QString identifier, QString password) {
    QPointer<StoreController> self(this);
    // 1. The identifier is compared in lower case; the password is the employee's, exactly as typed.
    const QString username = identifier.trimmed().toLower();

    // 2. Another register account held here may be the one this identifier opens.
    const std::optional<nlohmann::json> profile = co_await _profileForLogin(username);
    if (!self || _disposed) {
        co_return;
    }
    if (profile) {
        throw connectionReplaced(); // no profile is ever returned while profiles are not held
    }

    // 3. On the active record.
    if (_locked) {
        throw DomainError("device_locked", TLR_TR("Cette caisse doit être récupérée avant utilisation."));
    }
    co_await requireLocalServer();
    if (!self || _disposed) {
        co_return;
    }
    if (!_connection || !_client) {
        throw connectionReplaced();
    }
    const std::int64_t generation = _sessionGeneration;
    const std::uint64_t clientSerial = _clientSerial;
    const QPointer<StoreClient> client(_client.get());
    const nlohmann::json record = *_connection;

    nlohmann::json answer = co_await _authenticateRegister(client, record, username, password);
    if (!self || _disposed) {
        co_return;
    }
    co_await requireLocalServer();
    if (!self || _disposed) {
        co_return;
    }
    if (_sessionGeneration != generation || _clientSerial != clientSerial || !client || !_connection) {
        throw connectionReplaced();
    }

    co_await _confirmRegisterClock(client, record, answer, _localStore);
    if (!self || _disposed) {
        co_return;
    }
    if (_sessionGeneration != generation || _clientSerial != clientSerial || !client || !_connection) {
        throw connectionReplaced();
    }

    // A non-primary register keeps the account it signed in with in its record.
    const auto registerObject = answer.find("register");
    if (registerObject != answer.end() && registerObject->is_object()) {
        const auto primary = registerObject->find("is_primary");
        const bool notPrimary = primary != registerObject->end() && primary->is_boolean() && !primary->get<bool>();
        if (notPrimary) {
            const nlohmann::json current = *_connection;
            const std::string name = toUtf8(username);
            const bool sameAccount =
                current.contains("account_username") && current.at("account_username") == nlohmann::json(name);
            const bool sameRegister =
                current.contains("register") && canonicalJson(current.at("register")) == canonicalJson(*registerObject);
            if (!sameAccount || !sameRegister) {
                nlohmann::json updated = current;
                updated["register"] = *registerObject;
                updated["account_username"] = name;
                co_await _services.secureStorage->write(connectionKey, canonicalJson(updated));
                if (!self || _disposed) {
                    co_return;
                }
                _connection = std::move(updated);
            }
        }
    }

    co_await _completeLogin(client, std::move(answer));
}

QCoro::Task<nlohmann::json> StoreController::_authenticateRegister(QPointer<StoreClient> client, nlohmann::json record,
                                                                   QString identifier, QString password) {
    if (!client) {
        throw connectionReplaced();
    }
    nlohmann::json body = {{"username", toUtf8(identifier)}, {"password", toUtf8(password)}};
    const QString path = QStringLiteral("/auth/login");
    nlohmann::json answer = co_await client->post(path, std::move(body));
    const SignedLease lease = SignedLease::fromJson(leaseObject(answer));
    // The server's time when a reply carried one, the register's own UTC time before that.
    const std::optional<QDateTime> trusted = client ? client->trustedServerTime() : std::nullopt;
    const std::int64_t now = trusted ? toUtcMicros(*trusted) : clock().nowUtcMicros();
    lease.verify(textField(record, "server_public_key"), now, field(record, "device_id"), field(record, "epoch"),
                 field(record, "shop_id"), clock(), std::nullopt);
    co_return answer;
}

QCoro::Task<> StoreController::_confirmRegisterClock(QPointer<StoreClient> client, nlohmann::json record,
                                                     nlohmann::json answer, std::shared_ptr<LocalStore> journal) {
    if (!client || !journal) {
        co_return;
    }
    const std::optional<QDateTime> trusted = client->trustedServerTime();
    if (!trusted) {
        co_return; // nothing to confirm the clock with yet
    }
    SignedLease lease = SignedLease::fromJson(leaseObject(answer));
    co_await journal->confirmOnlineClock(textField(record, "device_id"), textField(record, "epoch"), std::move(lease),
                                         textField(record, "server_public_key"), textField(record, "shop_id"),
                                         toUtcMicros(*trusted));
}

QCoro::Task<> StoreController::_completeLogin(QPointer<StoreClient> client, nlohmann::json answer) {
    QPointer<StoreController> self(this);
    if (!client) {
        throw connectionReplaced();
    }
    const auto token = answer.is_object() ? answer.find("session_token") : answer.end();
    if (!answer.is_object() || token == answer.end() || !token->is_string()) {
        throw invalidJson();
    }
    const std::string sessionToken = token->get<std::string>();
    _session = std::move(answer);
    if (_draftOwner() != _keptOwner) {
        // Another employee or another register: the sale left by the previous session is not theirs.
        _dropKeptDrafts();
    }
    client->setEmployeeSession(sessionToken);
    _error.reset();
    co_await reloadLocal();
    if (!self || _disposed) {
        co_return;
    }
    notifyListeners();

    co_await refresh(true);
    if (!self || _disposed) {
        co_return;
    }
    if (!_serverOk || !_session) {
        throw DomainError("server_required", TLR_TR("Le serveur local doit rester accessible pour ouvrir la caisse."));
    }
    co_await _reconcileRegisterProfiles(supportDirectory());
}

} // namespace tlr
