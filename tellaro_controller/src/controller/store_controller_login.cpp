/*
 * Signs an employee in, either on the register account in use or on another account whose profile
 * this device holds. login() lowers the identifier and lets _profileForLogin ask the server which
 * held token it belongs to; a match goes through _loginWithProfile, which swaps record, journal
 * and client in _activateConnection. Both ways share _authenticateRegister and
 * _confirmRegisterClock, and end in _completeLogin, which installs the session and refreshes. The
 * controller can be disposed during a wait, so self and _disposed are read again after awaits
 * before members are used.
 */
#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/text.h"

#include <QDir>
#include <QFileInfo>

namespace tlr {

namespace {

DomainError invalidJson() {
    return DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

// For a sign-in whose client has gone, or whose connection changed while it was waiting.
DomainError connectionReplaced() {
    return DomainError("server_required", TLR_TR("La connexion au serveur a été interrompue. Reconnectez-vous."));
}

// Gives a copy, and JSON null when the key is absent or the value is not an object, so calls can
// be nested without a check between them.
nlohmann::json field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? *it : nlohmann::json();
}

// An absent key, a value that is not text and an empty text all read as "": callers cannot tell
// them apart.
std::string textField(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reference points into the answer, which must outlive its use.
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

// ---- Register account switch ----

namespace {

// Thrown when the server refuses the token of the very profile that bears the typed identifier.
DomainError profileRevoked() {
    return DomainError("register_profile_revoked",
                       TLR_TR("Ce compte a été dissocié de ce poste. Demandez un nouveau code d’association."));
}

DomainError profileMissing() {
    return DomainError("register_profile_missing", TLR_TR("Ce poste n’a pas pu charger le profil local de ce compte. "
                                                          "Vérifiez son association dans la caisse principale."));
}

DomainError sessionOpen() {
    return DomainError("register_session_open", TLR_TR("Déconnectez la caisse ouverte avant de changer de compte."));
}

// Thrown when the server's id, signing key or epoch differs from what the profile recorded.
DomainError profileRestored() {
    return DomainError("register_profile_restore",
                       TLR_TR("Le serveur a été restauré. Réassociez la caisse avant de rouvrir ce compte."));
}

DomainError accountOfAnotherRegister() {
    return DomainError("register_account_required", TLR_TR("Ce compte ne correspond pas à cette caisse."));
}

DomainError profileJournalMissing() {
    return DomainError("journal_missing", TLR_TR("Le journal de ce compte est introuvable. Récupérez le fichier "
                                                 "avant de reprendre les ventes."));
}

DomainError profileJournalRestored() {
    return DomainError("database_restored", TLR_TR("Une ancienne copie du journal de ce compte a été détectée. "
                                                   "Récupérez le journal avant de reprendre les ventes."));
}

// Goes through QString so that accented letters are lowered too, as login() does with the typed
// identifier: "É" gives "é".
std::string lowered(const std::string& text) {
    return toUtf8(toQString(text).toLower());
}

// The exception has to be rethrown to learn its type. The pointer must hold one: rethrowing a null
// exception_ptr is undefined.
bool isApiFailure(const std::exception_ptr& failure, const char* code) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        return error.code() == code;
    } catch (...) {
        return false;
    }
}

// A journal's "sequence" value; absent counts as 0, anything but a decimal integer is malformed.
std::int64_t storedSequence(const std::optional<std::string>& text) {
    if (!text) {
        return 0;
    }
    std::size_t used = 0;
    std::int64_t value = 0;
    try {
        value = std::stoll(*text, &used);
    } catch (const std::exception&) {
        // Covers text without a leading number and values beyond 64 bits, so callers meet one kind
        // of error.
        throw FormatError("not a decimal integer");
    }
    // stoll stops at the first character it cannot use: "12a" gives 12 with used = 1 short of the
    // size 3, and is refused here.
    if (used != text->size() || text->empty()) {
        throw FormatError("not a decimal integer");
    }
    return value;
}

// Absent or not an integer counts as 0, which lets a journal with any sequence from 0 up pass the
// check in _loginWithProfile.
std::int64_t highWaterOf(const nlohmann::json& record) {
    const auto it = record.find("high_water");
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

} // namespace

// Finds the held profile that this identifier opens, or none when the sign-in should go on with
// the active record. The identifier must arrive trimmed and in lower case, since it is compared
// with lowered names. The server decides, not the stored account name, which only sets the order
// of the questions.
QCoro::Task<std::optional<nlohmann::json>> StoreController::_profileForLogin(QString identifier) {
    QPointer<StoreController> self(this);
    const std::string name = toUtf8(identifier);
    // 1. The active account's own identifier never probes anything.
    if (!_connection || name.empty() || textField(*_connection, "account_username") == name) {
        co_return std::nullopt;
    }
    // 2.
    if (!_profilesReconciled) {
        // Has to end before the profiles are listed below. _connection is tested again afterwards
        // because it is dereferenced further down.
        co_await _reconcileRegisterProfiles(supportDirectory());
        if (!self || _disposed || !_connection) {
            co_return std::nullopt;
        }
    }
    // 3. The profile bearing the identifier first.
    std::vector<nlohmann::json> candidates;
    std::vector<nlohmann::json> rest;
    // With profiles "anne", "paul" and "marie" and the name "paul", the order becomes paul, anne,
    // marie: the likely match is asked first, and the others are still tried in case their account
    // was renamed.
    for (auto& profile : _otherRegisterProfiles()) {
        (textField(profile, "account_username") == name ? candidates : rest).push_back(std::move(profile));
    }
    candidates.insert(candidates.end(), rest.begin(), rest.end());
    // A copy, because _connection may be replaced while the loop waits for the server.
    const nlohmann::json active = *_connection;

    // 4.-5. The server says which register each held token opens.
    for (const nlohmann::json& candidate : candidates) {
        // Each candidate gets its own client, which lasts for one turn of the loop; the
        // controller's _client is not used for these questions.
        std::unique_ptr<StoreClient, ClientDeleter> client(_profileClient(candidate, active).release());
        const std::optional<std::string> registerId = _profileRegisterId(candidate);
        nlohmann::json answer;
        std::exception_ptr failure;
        try {
            const QString path = QStringLiteral("/devices/register-account");
            answer = co_await client->get(path);
        } catch (...) {
            failure = std::current_exception();
        }
        // Comes before the failure is looked at, so a closed controller ends the search quietly
        // instead of reporting an error.
        if (!self || _disposed) {
            co_return std::nullopt;
        }
        if (failure) {
            // Only a refused token says something about the candidate. Any other failure, such as
            // a lost connection, leaves the question open and ends the sign-in rather than falling
            // back to the wrong account.
            if (!isApiFailure(failure, "device_unauthorized")) {
                std::rethrow_exception(failure);
            }
            // A refused token matters to the user only if it is that account's own; for another
            // profile the search moves on.
            if (textField(candidate, "account_username") == name) {
                throw profileRevoked();
            }
            continue;
        }
        const nlohmann::json reg = field(answer, "register");
        // Both must agree: the token has to open the register the profile was saved for, and the
        // server's current user name has to be the one typed.
        if (reg.is_object() && registerId && textField(reg, "id") == *registerId &&
            lowered(textField(reg, "username")) == name) {
            co_return candidate;
        }
    }

    // 6.
    if (_missingProfileAccounts.contains(name)) {
        // Reached only when no held profile matched, so a usable profile wins over this error.
        throw profileMissing();
    }
    co_return std::nullopt;
}

// Switches the register to the account of a held profile and signs in there. Everything is checked
// and stored with a separate client and journal first; _localStore, _connection and _client are
// replaced only in _activateConnection, so a failure before that leaves them in place.
QCoro::Task<> StoreController::_loginWithProfile(nlohmann::json profile, QString identifier, QString password) {
    QPointer<StoreController> self(this);
    // 1.
    if (_session) {
        throw sessionOpen();
    }
    // 2. A refresh running now ends first, so that the sign-in does not meet "sync_busy".
    while (_refreshCompleter) {
        // The local copy keeps the completer alive during the wait. If the same one is still set
        // afterwards, the loop stops, since waiting on a finished completer again would spin; a
        // different one means that a new refresh has started and is waited for too.
        const std::shared_ptr<RefreshCompleter> running = _refreshCompleter;
        co_await running->wait();
        if (!self || _disposed) {
            co_return;
        }
        if (_refreshCompleter == running) {
            break;
        }
    }
    // Tested a second time because a session may have been opened during the waits above.
    if (_session) {
        throw sessionOpen();
    }
    // Held through the whole switch and destroyed on every early exit, by return or by exception.
    ServerTransition transition = _beginServerTransition(true);
    const nlohmann::json active = transition.record();
    const std::shared_ptr<LocalStore> previousJournal = _localStore;
    const QString folder = supportDirectory();

    // 3.
    std::unique_ptr<StoreClient, ClientDeleter> client(_profileClient(profile, active).release());
    std::shared_ptr<LocalStore> journal;
    nlohmann::json answer;
    nlohmann::json record;
    std::exception_ptr failure;
    try {
        // The identity is compared before the password is sent, so a server that no longer matches
        // the profile never receives it from here.
        const nlohmann::json identity = co_await _readServerIdentity(QPointer<StoreClient>(client.get()));
        if (!self || _disposed) {
            co_return;
        }
        if (textField(identity, "server_id") != textField(profile, "server_id") ||
            textField(identity, "signing_public_key") != textField(profile, "server_public_key") ||
            textField(identity, "epoch") != textField(profile, "epoch")) {
            throw profileRestored();
        }

        // 4.
        answer = co_await _authenticateRegister(QPointer<StoreClient>(client.get()), profile, identifier, password);
        if (!self || _disposed) {
            co_return;
        }
        const nlohmann::json reg = field(answer, "register");
        if (!reg.is_object()) {
            throw invalidJson();
        }
        const std::optional<std::string> registerId = _profileRegisterId(profile);
        const nlohmann::json primary = field(reg, "is_primary");
        // is_primary must be present and false: an absent or non-boolean value is refused just
        // like true.
        if (!registerId || textField(reg, "id") != *registerId || !primary.is_boolean() || primary.get<bool>()) {
            throw accountOfAnotherRegister();
        }

        // 5.
        const QString path = QDir(folder).filePath(_journalName(profile));
        // Tested before the store is opened, so a missing journal stops the switch instead of
        // continuing without its history.
        if (!QFileInfo::exists(path)) {
            throw profileJournalMissing();
        }
        journal = std::shared_ptr<LocalStore>(LocalStore::file(path, _services.clock));
        co_await journal->bindDevice(textField(profile, "device_id"), textField(profile, "epoch"));
        if (!self || _disposed) {
            co_return;
        }

        // 6. An older copy of that journal would reuse sequence numbers already sent.
        const std::optional<std::string> sequenceText = co_await journal->meta("sequence");
        const std::int64_t sequence = storedSequence(sequenceText);
        if (!self || _disposed) {
            co_return;
        }
        // With a high water of 120 and a journal at 95, the numbers 96 to 120 would be given out
        // twice. An equal value passes.
        if (sequence < highWaterOf(profile)) {
            throw profileJournalRestored();
        }

        // 7.
        co_await _confirmRegisterClock(QPointer<StoreClient>(client.get()), profile, answer, journal);
        if (!self || _disposed) {
            co_return;
        }

        // 8.
        record = profile;
        // The sign-in answer names the register without its display name: the profile's stays.
        nlohmann::json activeRegister = field(profile, "register");
        // Keys of the answer overwrite those of the profile and the rest stay: {"id", "name"}
        // updated with {"id", "username"} keeps its name.
        activeRegister.update(reg);
        record["register"] = std::move(activeRegister);
        record["account_username"] = toUtf8(identifier);
        // Address and certificate pin are taken from the record in use, replacing whatever the
        // profile held.
        record["url"] = field(active, "url");
        record["certificate_pin"] = field(active, "certificate_pin");
        // Raises the mark to the journal's present sequence, so the next switch to this account is
        // measured against it.
        record["high_water"] = sequence;

        // 9. The record left behind stays openable: as a profile of its register, or, without a register id,
        //    in an archive (its keys, token and unsent events would otherwise be lost with the record).
        if (const std::optional<std::string> ownId = _profileRegisterId(active); ownId && _isRegisterId(*ownId)) {
            nlohmann::json kept = active;
            if (!field(kept.at("register"), "name").is_string()) {
                // A profile is read again only with a register name: the account's user name stands in.
                kept["register"]["name"] =
                    field(kept, "account_username").is_string() ? kept.at("account_username") : nlohmann::json(*ownId);
            }
            co_await _saveRegisterProfile(*ownId, std::move(kept));
        } else {
            (void)co_await _archiveRegisterJournal(folder, active, newId());
        }

        // 10.
        if (!self || _disposed) {
            // Thrown rather than returned: the catch below then leads to the new journal being
            // closed, and the stored record is not replaced.
            throw std::runtime_error(TLR_TR("Le poste a été fermé pendant la connexion."));
        }

        // 11.
        co_await _services.secureStorage->write(connectionKey, canonicalJson(record));
    } catch (...) {
        // Only kept here, because co_await is not allowed inside a catch block and closing the
        // journal needs it.
        failure = std::current_exception();
    }
    if (failure) {
        if (journal) {
            // An error while closing is dropped so that the caller receives the failure that
            // stopped the switch.
            try {
                co_await journal->close();
            } catch (const std::exception&) {
            }
        }
        std::rethrow_exception(failure);
    }
    if (!self || _disposed) {
        co_return;
    }
    // The pointer types differ in their deleter, so ownership is handed over by hand. From here on
    // client is null and later steps must use _client.
    std::unique_ptr<StoreClient> handed(client.release());
    _activateConnection(record, journal, std::move(handed));
    // Closed only after the swap, so that _localStore does not point at a closed journal. An error
    // here is ignored because the new account is already active.
    if (previousJournal && previousJournal != journal) {
        try {
            co_await previousJournal->close();
        } catch (const std::exception&) {
        }
        if (!self || _disposed) {
            co_return;
        }
    }
    co_await loadPreferences();
    if (!self || _disposed) {
        co_return;
    }

    // 12.
    { ServerTransition ending = std::move(transition); }
    // The transition was ended just above, before the refresh inside _completeLogin starts.
    co_await _completeLogin(QPointer<StoreClient>(_client.get()), std::move(answer));
}

// Replaces record, journal and client together and clears what was read for the previous account.
// It contains no co_await, so no coroutine resumes halfway through the swap. The caller must have
// stored the record already and must keep its own pointer to the old journal if it wants to close
// it.
void StoreController::_activateConnection(nlohmann::json record, std::shared_ptr<LocalStore> journal,
                                          std::unique_ptr<StoreClient> client) {
    // 1. The phone scans of the previous register stop here.
    if (_scanCompanion) {
        _scanCompanion->suspend(false);
    }
    // 2.
    _localStore = std::move(journal);
    ++_journalSerial;
    _connection = std::move(record);
    _session.reset();
    _bootstrap.reset();
    _forgetMessagingCache();
    _closeThumbnailCaches();
    // 3.
    ++_documentRevision;
    // 4. Nothing of the previous journal stays on screen: the next reload publishes the new one's views.
    _catalog = std::make_shared<const std::vector<CatalogProduct>>();
    // _catalog was pointed at a new empty list rather than cleared, so a holder of the old shared
    // pointer still reads an unchanged list.
    _catalogSearch.reset();
    _catalogVariants.reset();
    ++_catalogRevision;
    _quotas.clear();
    _recentSales.clear();
    _recentGrocerySales.clear();
    _recentManualInvoices.clear();
    _receivables.clear();
    ++_receivablesState;
    _customers.clear();
    ++_customersRevision;
    _receivablePlaces.invalidate();
    _customerPlaces.invalidate();
    _dashboard = nlohmann::json::object();
    _pendingOnlineQuantities.clear();
    // identifierSuggestions leaves these units out of its answer; kept over, they would hide units
    // because of sales in another journal.
    _pendingUnitIdentifiers.clear();
    _pendingCount = 0;
    _conflictCount = 0;
    _failureCount = 0;
    _nextRefreshAt = 0;
    _readCounters.reset();
    _documentCursor.reset();
    _journalSequence.reset();
    ++_localRevision;
    // 5.
    _locked = false;
    _identityLocked = false;
    _restoredServer = false;
    _reassociationAddress.reset();
    // The new server connection has just answered a sign-in. Left false, this flag would make
    // image downloads and identifier searches refuse to run.
    _serverOk = true;
    _error.reset();
    _serverError.reset();
    // 6.
    ++_sessionGeneration;
    // 7.
    _openClient(std::move(client));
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
    // This path comes before the _locked test, so a locked active record does not prevent a move
    // to another account.
    if (profile) {
        co_await _loginWithProfile(std::move(*profile), username, password);
        co_return;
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
    // Taken together before the first request: the answer is valid only for this generation,
    // client and record, and is compared with them after the waits.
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
    // The account may have been switched or the client replaced during the request. Going on would
    // install a session obtained from one connection on another.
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
        // A missing or non-boolean flag counts as primary here, and the record is left alone.
        const bool notPrimary = primary != registerObject->end() && primary->is_boolean() && !primary->get<bool>();
        if (notPrimary) {
            const nlohmann::json current = *_connection;
            const std::string name = toUtf8(username);
            const bool sameAccount =
                current.contains("account_username") && current.at("account_username") == nlohmann::json(name);
            const bool sameRegister =
                current.contains("register") && canonicalJson(current.at("register")) == canonicalJson(*registerObject);
            // Storage is written only on a change: with "anne" in the record, a sign-in as "paul"
            // writes, and the next one as "paul" with the same register does not.
            if (!sameAccount || !sameRegister) {
                nlohmann::json updated = current;
                updated["register"] = *registerObject;
                updated["account_username"] = name;
                // Stored first and put in memory after: if the write throws, _connection still
                // agrees with what was stored before.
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

// Sends the credentials and returns the answer only once its lease has been verified. It changes
// no controller state, so it serves the active record and a profile not yet activated alike.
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
    // The lease must fit the record's own key, device, epoch and shop. No result is read, so a
    // refusal reaches the caller only as an exception.
    lease.verify(textField(record, "server_public_key"), now, field(record, "device_id"), field(record, "epoch"),
                 field(record, "shop_id"), clock(), std::nullopt);
    co_return answer;
}

// Passes the server's time and the lease to the journal. Without a client, a journal or a trusted
// time it does nothing, and the sign-in goes on.
QCoro::Task<> StoreController::_confirmRegisterClock(QPointer<StoreClient> client, nlohmann::json record,
                                                     nlohmann::json answer, std::shared_ptr<LocalStore> journal) {
    if (!client || !journal) {
        co_return;
    }
    const std::optional<QDateTime> trusted = client->trustedServerTime();
    if (!trusted) {
        co_return; // nothing to confirm the clock with yet
    }
    // Parsed anew from the answer, because the journal takes the lease by move.
    SignedLease lease = SignedLease::fromJson(leaseObject(answer));
    co_await journal->confirmOnlineClock(textField(record, "device_id"), textField(record, "epoch"), std::move(lease),
                                         textField(record, "server_public_key"), textField(record, "shop_id"),
                                         toUtcMicros(*trusted));
}

// Last step of both sign-in paths. The answer is checked before it replaces _session, so a
// malformed one leaves the session as it was.
QCoro::Task<> StoreController::_completeLogin(QPointer<StoreClient> client, nlohmann::json answer) {
    QPointer<StoreController> self(this);
    if (!client) {
        throw connectionReplaced();
    }
    const auto token = answer.is_object() ? answer.find("session_token") : answer.end();
    if (!answer.is_object() || token == answer.end() || !token->is_string()) {
        throw invalidJson();
    }
    // Copied out before the answer is moved on the next line, since the iterator points into it.
    const std::string sessionToken = token->get<std::string>();
    _session = std::move(answer);
    if (_draftOwner() != _keptOwner) {
        // Another employee or another register: the sale left by the previous session is not theirs.
        _dropKeptDrafts();
    }
    client->setEmployeeSession(sessionToken);
    _error.reset();
    // The journal's data is loaded and announced first, so screens have something to show before
    // the server round below.
    co_await reloadLocal();
    if (!self || _disposed) {
        co_return;
    }
    notifyListeners();

    co_await refresh(true);
    if (!self || _disposed) {
        co_return;
    }
    // The refresh can end the session it was started with, so both are read again: a sign-in that
    // lost the server meanwhile is reported as failed, although _session had been set.
    if (!_serverOk || !_session) {
        throw DomainError("server_required", TLR_TR("Le serveur local doit rester accessible pour ouvrir la caisse."));
    }
    co_await _reconcileRegisterProfiles(supportDirectory());
}

} // namespace tlr
