/*
 * Keeps the workstation's register accounts in step between the secure store, the controller's
 * in-memory maps and the server. Loading fills `_registerProfiles` from the index and then from a
 * scan of the stored keys. Adding an account pairs through the open session, prepares a journal,
 * saves the profile and reports it where the server takes such reports. Reconciling compares the
 * server's list with the stored profiles and answers with the status of the devices it could
 * check. The longer coroutines hold a QPointer to the controller, because it can be destroyed
 * while they are suspended.
 */
#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace tlr {

// A workstation paired as a further register may hold other register accounts of the same shop: each is a
// connection record of its own (a "profile") with its own device identity, keys and journal file. They are
// kept in the secure store, found again at start-up even when their index is lost, and compared with the
// server's list of the accounts bound to this installation.

namespace {

DomainError invalidJson() {
    return DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

DomainError profileUnavailable() {
    return DomainError("register_profile_unavailable",
                       TLR_TR("Ouvrez une session de caisse supplémentaire pour ajouter ce compte."));
}

// Thrown when the session, client or connection seen before a suspension is no longer the current
// one.
DomainError sessionChanged() {
    return DomainError("session_expired", TLR_TR("Reconnectez-vous à cette caisse."));
}

// Thrown by the checks of step 9 in `addRegisterProfile`, before any journal is created or profile
// saved.
DomainError answerOfAnotherShop() {
    return DomainError("server_identity_changed", TLR_TR("L’association renvoyée ne correspond pas à cette boutique."));
}

// Thrown by `_saveRegisterProfile` when the entry read back is absent, differs from what was
// written or cannot be decoded.
DomainError profileStorageFailed() {
    return DomainError("register_profile_storage",
                       TLR_TR("Impossible de relire le compte enregistré dans le coffre de ce poste."));
}

// Strict on type: null, 0 and "false" are not false here. Since `isTrue` is equally strict, a
// value can fail both tests, so `!isTrue(x)` and `isFalse(x)` are not interchangeable.
bool isFalse(const nlohmann::json& value) {
    return value.is_boolean() && !value.get<bool>();
}

bool isTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

// Both members must be JSON strings and carry text. Two empty values do not count as equal, so an
// answer cannot match the active record merely because both lack the value.
bool sameNonEmptyText(const nlohmann::json& a, const nlohmann::json& b, const char* key) {
    const std::string left = textMember(a, key);
    return !left.empty() && member(a, key).is_string() && member(b, key).is_string() && left == textMember(b, key);
}

// The register ids listed by an index text; none when it is not a JSON list.
std::vector<std::string> indexedIds(const std::optional<std::string>& text) {
    std::vector<std::string> ids;
    if (!text) {
        return ids;
    }
    nlohmann::json list;
    try {
        list = parseJson(*text);
    } catch (const DomainError&) {
        // Text that cannot be parsed gives an empty list instead of an error;
        // `_loadRegisterProfiles` then relies on its scan of the whole store.
        return ids;
    }
    if (!list.is_array()) {
        return ids;
    }
    for (const auto& item : list) {
        // Entries that are not well-formed ids are dropped one by one, so a single bad entry does
        // not cost the others.
        if (item.is_string() && StoreController::_isRegisterId(item.get<std::string>())) {
            ids.push_back(item.get<std::string>());
        }
    }
    return ids;
}

// The sorted set makes the text depend only on which ids are held, not on the order in which they
// were found.
std::string indexText(const std::set<std::string>& ids) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : ids) { // a std::set: ascending
        list.push_back(id);
    }
    return canonicalJson(list);
}

// `_loadRegisterProfiles` reverses this by cutting the prefix off a stored key, so both must keep
// to prefix followed directly by id.
std::string profileKey(const std::string& id) {
    return std::string(StoreController::registerProfilePrefix) + id;
}

// Holds a hash of the pairing code rather than the code itself, which is enough to recognise the
// same code on a second attempt. The private key and token are stored in the entry as they are.
nlohmann::json newPendingEntry(const std::string& codeHash) {
    const DeviceKeys keys = DeviceKeys::generate();
    return {{"code_hash", codeHash},
            {"device_token", randomToken()},
            {"private_key", keys.privateKey()},
            {"public_key", keys.publicKey()}};
}

// The private key stays out of the request. `at` throws on an absent key, so the caller must first
// have made sure that `pending` holds both members.
nlohmann::json addAccountBody(const std::string& code, const std::string& name, const nlohmann::json& pending) {
    return {{"pairing_code", code},
            {"name", name},
            {"public_key", pending.at("public_key")},
            {"device_token", pending.at("device_token")}};
}

nlohmann::json statusBody(const nlohmann::json& statuses) {
    return {{"profiles", statuses}};
}

nlohmann::json archiveEntry(const std::string& archivedAt, const QString& databaseFile) {
    return {{"archived_at", archivedAt}, {"database_file", toUtf8(databaseFile)}};
}

// Naming the file after the device and not the register gives a register paired again under a new
// device a fresh journal, leaving the earlier file under its own name.
QString journalFileOfDevice(const std::string& deviceId) {
    return QStringLiteral("cash_register-%1.sqlite").arg(toQString(deviceId));
}

// Falls back to the computer's host name when the record carries no name.
QString workstationName(const nlohmann::json& record) {
    const std::string name = textMember(record, "name");
    return name.empty() ? QHostInfo::localHostName() : toQString(name);
}

// Written to a sibling file, flushed, then moved over the final name.
bool writeFileFlushed(const QString& path, const std::string& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const QByteArray bytes = QByteArray::fromStdString(text);
    // A short write counts as a failure just like an error. Cancelling discards the temporary
    // file, so a file already at the final path keeps its content.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Accepts null, which lets the failure path of `addRegisterProfile` call it whether or not the
// journal was already closed and released. The by-value pointer keeps the store alive across the
// suspension, and a failing close is only logged so that it cannot hide the error being handled.
QCoro::Task<> closeQuietly(std::shared_ptr<LocalStore> store) {
    if (!store) {
        co_return;
    }
    try {
        co_await store->close();
    } catch (const std::exception& error) {
        qCWarning(lcController) << "closing a register journal failed:" << error.what();
    }
}

QString registerAccountPath() {
    return QStringLiteral("/devices/register-account");
}

} // namespace

// ---- Values ----

bool StoreController::_isRegisterId(const std::string& text) {
    // Lower-case hexadecimal in groups of 8-4-4-4-12. Upper-case letters do not match, so an id
    // must already be in lower case when it gets here.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{8}-(?:[a-f0-9]{4}-){3}[a-f0-9]{12}$"));
    return pattern.match(toQString(text)).hasMatch();
}

std::optional<std::string> StoreController::_profileRegisterId(const nlohmann::json& record) {
    const nlohmann::json& reg = member(record, "register");
    const nlohmann::json& id = member(reg, "id");
    if (!id.is_string()) {
        return std::nullopt;
    }
    return id.get<std::string>();
}

// Decides what counts as a readable profile, both at loading and in the read-back after a save.
// Loosening or tightening it therefore changes which stored entries survive a restart.
std::optional<nlohmann::json> StoreController::_decodeRegisterProfile(const std::string& id, const std::string& text) {
    nlohmann::json profile;
    try {
        profile = parseJson(text);
    } catch (const DomainError&) {
        return std::nullopt;
    }
    if (!profile.is_object() || !member(profile, "device_id").is_string() ||
        !member(profile, "device_token").is_string()) {
        return std::nullopt;
    }
    const nlohmann::json& reg = member(profile, "register");
    // The id inside the record must equal the id its key was built from; an entry stored under the
    // wrong register is treated as unreadable.
    if (!reg.is_object() || member(reg, "id") != nlohmann::json(id) || !member(reg, "name").is_string()) {
        return std::nullopt;
    }
    return profile;
}

// Two records belong together only if shop, server, epoch and server key all agree. The values are
// compared as JSON, so a text "3" and a number 3 differ.
bool StoreController::_sameProfileScope(const nlohmann::json& a, const nlohmann::json& b) {
    for (const char* key : {"shop_id", "server_id", "epoch", "server_public_key"}) {
        if (member(a, key) != member(b, key)) {
            return false;
        }
    }
    return true;
}

std::vector<nlohmann::json> StoreController::_otherRegisterProfiles() const {
    std::vector<nlohmann::json> others;
    // A primary register has no sibling accounts to offer, whatever the map holds.
    if (!_connection || isTrue(member(member(*_connection, "register"), "is_primary"))) {
        return others;
    }
    const std::optional<std::string> activeRegister = _profileRegisterId(*_connection);
    const nlohmann::json& activeDevice = member(*_connection, "device_id");
    for (const auto& [id, profile] : _registerProfiles) {
        // Leaves out the active account by register id and also by device id, then anything from
        // another shop, server or epoch. Such profiles stay in the map; they are only hidden from
        // this result.
        if ((activeRegister && id == *activeRegister) || member(profile, "device_id") == activeDevice ||
            !_sameProfileScope(profile, *_connection)) {
            continue;
        }
        others.push_back(profile);
    }
    return others;
}

bool StoreController::hasOtherRegisterProfiles() const {
    return !_otherRegisterProfiles().empty();
}

// The active account comes first and is the only one marked current; the others follow in the
// map's order. A record without a text `account_username` is left out, even the active one.
std::vector<StoreController::LocalRegisterAccount> StoreController::localRegisterAccounts() const {
    std::vector<LocalRegisterAccount> accounts;
    if (!_connection) {
        return accounts;
    }
    const auto add = [&accounts](const nlohmann::json& record, bool current) {
        const nlohmann::json& username = member(record, "account_username");
        if (!username.is_string()) {
            return;
        }
        const nlohmann::json& name = member(member(record, "register"), "name");
        // Without a register name the user name is shown in its place, so both columns then hold
        // the same text.
        accounts.push_back({current,
                            toQString(name.is_string() ? name.get<std::string>() : username.get<std::string>()),
                            toQString(username.get<std::string>())});
    };
    add(*_connection, true);
    for (const auto& profile : _otherRegisterProfiles()) {
        add(profile, false);
    }
    return accounts;
}

bool StoreController::canAddRegisterProfile() const {
    // `is_primary` must be present and false: a session that does not state it is refused, whereas
    // `_otherRegisterProfiles` turns away only an explicit true.
    return _session && isFalse(member(member(*_session, "register"), "is_primary")) &&
           supportsCapability("multi_register_installation");
}

// Address and certificate pin come from `record`, the device token from `profile`, so a request
// can go to one record's server under another profile's device. The caller owns the client, which
// is separate from `_client`.
std::unique_ptr<StoreClient> StoreController::_profileClient(const nlohmann::json& profile,
                                                             const nlohmann::json& record) const {
    auto client =
        _services.clientFactory(toQString(textMember(record, "url")), toQString(textMember(record, "certificate_pin")));
    client->setDeviceToken(textMember(profile, "device_token"));
    return client;
}

// ---- Storage ----

QCoro::Task<std::optional<nlohmann::json>> StoreController::_readRegisterProfile(std::string id) {
    const auto storage = _services.secureStorage;
    const std::optional<std::string> text = co_await storage->read(profileKey(id));
    // An absent entry and an undecodable one both give nullopt, while a failing store throws.
    // `_reconcileRegisterProfiles` depends on that difference: only the first two are reported as
    // missing.
    if (!text) {
        co_return std::nullopt;
    }
    co_return _decodeRegisterProfile(id, *text);
}

// Adds ids to the index and never removes any. Ids that are not well formed are silently ignored.
QCoro::Task<> StoreController::_rememberRegisterProfileIds(std::set<std::string> ids) {
    QPointer<StoreController> self(this);
    std::set<std::string> all = _registerProfileIds;
    for (const auto& id : ids) {
        if (_isRegisterId(id)) {
            all.insert(id);
        }
    }
    // `all` starts as a copy of the known ids, so an equal size means nothing new. With two ids
    // known and one of them passed again, the size stays 2 and no write happens; a third id makes
    // it 3 and the index is written.
    if (all.size() <= _registerProfileIds.size()) {
        co_return;
    }
    const auto storage = _services.secureStorage;
    co_await storage->write(registerProfileIndexKey, indexText(all));
    if (self) {
        // Updated only after the write succeeded, so ids whose write failed still count as new at
        // the next call. Inserting rather than assigning keeps ids added by others during the
        // suspension.
        _registerProfileIds.insert(all.begin(), all.end());
    }
}

// The order is store, read-back, index, memory. If the index write throws, the profile is already
// in the secure store and the prefix scan of the next load finds it, but `_registerProfiles` does
// not show it yet.
QCoro::Task<> StoreController::_saveRegisterProfile(std::string id, nlohmann::json profile) {
    QPointer<StoreController> self(this);
    const auto storage = _services.secureStorage;
    const std::string key = profileKey(id);
    const std::string text = canonicalJson(profile);
    co_await storage->write(key, text);
    const std::optional<std::string> back = co_await storage->read(key);
    // Only a text that a later start decodes as this very profile counts as saved: anything else would
    // vanish at the next start and strand the journal it names.
    if (!back || *back != text || !_decodeRegisterProfile(id, *back)) {
        throw profileStorageFailed();
    }
    if (!self) {
        co_return;
    }
    std::set<std::string> ids{id};
    co_await _rememberRegisterProfileIds(std::move(ids));
    if (self) {
        _registerProfiles[id] = std::move(profile);
    }
}

// ---- Loading ----

QCoro::Task<> StoreController::_loadRegisterProfiles() {
    // Fills the maps as far as the store allows and logs store errors instead of passing them on,
    // so an unreadable store leaves accounts out without making the load fail.
    QPointer<StoreController> self(this);
    const auto storage = _services.secureStorage;

    // 1. Through the index.
    std::optional<std::string> index;
    bool indexRead = true;
    try {
        index = co_await storage->read(registerProfileIndexKey);
    } catch (const std::exception& error) {
        qCWarning(lcController) << "reading the register profile index failed:" << error.what();
        indexRead = false;
    }
    if (!self || _disposed) {
        co_return;
    }
    if (indexRead) {
        const std::vector<std::string> ids = indexedIds(index);
        // Ids from the index are remembered even when their profile turns out to be unreadable, so
        // a later index write keeps them.
        _registerProfileIds.insert(ids.begin(), ids.end());
        for (const std::string& id : ids) {
            std::optional<nlohmann::json> profile;
            // Caught per profile: one failing entry leaves the remaining ids to be read.
            try {
                profile = co_await _readRegisterProfile(id);
            } catch (const std::exception& error) {
                qCWarning(lcController) << "reading a register profile failed:" << error.what();
            }
            if (!self || _disposed) {
                co_return;
            }
            if (profile) {
                _registerProfiles[id] = std::move(*profile);
            }
        }
    }

    // 2. Everything the store holds under the profile prefix, in case the index lost some.
    std::map<std::string, std::string> all;
    try {
        all = co_await storage->readAll();
    } catch (const std::exception& error) {
        qCWarning(lcController) << "listing the secure store failed:" << error.what();
        // What the index pass loaded stays in memory; only the scan and the index update are
        // skipped.
        co_return;
    }
    if (!self || _disposed) {
        co_return;
    }
    const std::string prefix = registerProfilePrefix;
    for (const auto& [key, value] : all) {
        // `rfind` with position 0 can match only at the start, which makes this a prefix test
        // without searching the whole key.
        if (key.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string id = key.substr(prefix.size());
        if (!_isRegisterId(id)) {
            continue;
        }
        // A readable value replaces the one loaded through the index. An unreadable one changes
        // nothing, so an earlier successful read is kept.
        if (auto profile = _decodeRegisterProfile(id, value)) {
            _registerProfiles[id] = std::move(*profile);
        }
    }

    // 3. The index learns what was found.
    std::set<std::string> found;
    for (const auto& [id, profile] : _registerProfiles) {
        found.insert(id);
    }
    try {
        co_await _rememberRegisterProfileIds(std::move(found));
    } catch (const std::exception& error) {
        qCWarning(lcController) << "writing the register profile index failed:" << error.what();
    }
}

// ---- Journal archive and preferences ----

QCoro::Task<QString> StoreController::_archiveRegisterJournal(QString folder, nlohmann::json record, std::string id) {
    // The id names a folder and a key: only a checked id may.
    if (!_isRegisterId(id)) {
        throw DomainError("invalid_local_journal", TLR_TR("Le fichier du journal local est invalide."));
    }
    const QString databaseFile = _journalName(record);
    // The journal file itself is not moved. The archive folder receives a small `journal.json`
    // with the time and the file's name, which ties the archived record to the journal that stays
    // in place.
    const QString archive = QDir(folder).filePath(QStringLiteral("archives/") + toQString(id));
    if (!QDir().mkpath(archive) ||
        !writeFileFlushed(QDir(archive).filePath(QStringLiteral("journal.json")),
                          canonicalJson(archiveEntry(isoUtcText(clock().nowUtcMicros()), databaseFile)))) {
        throw DomainError("support_directory", TLR_TR("Le dossier de l’application est introuvable sur ce poste."));
    }
    const auto storage = _services.secureStorage;
    // Written after the folder is ready. If it throws, `addRegisterProfile` stops before saving
    // the new profile, so the replaced one is still the stored one.
    co_await storage->write(std::string(connectionArchivePrefix) + id, canonicalJson(record));
    co_return archive;
}

QCoro::Task<> StoreController::_copyProfilePreferences(std::shared_ptr<LocalStore> source,
                                                       std::shared_ptr<LocalStore> target) {
    // Language and theme are taken from the controller before the first suspension; the rest of
    // the method works only on the two stores.
    const std::string language = toUtf8(appLanguageCode(_language));
    const std::string theme = _darkMode ? "dark" : "light";
    for (const char* key : {"grocery_enabled", "grocery_scan_increments", "grocery_paper_width"}) {
        std::optional<std::string> value;
        if (source) {
            value = co_await source->meta(key);
        }
        // A setting absent from the source is not written, which leaves the target as it was. With
        // a null source only language and theme are set.
        if (value) {
            co_await target->setMeta(key, *value);
        }
    }
    co_await target->setMeta("ui_language", language);
    co_await target->setMeta("theme_mode", theme);
}

// ---- Adding an account ----

QCoro::Task<> StoreController::addRegisterProfile(QString pairingCode) {
    // Pairs another register account with this workstation, using the current session to reach the
    // server. The pending keys are written before the request and removed last, so an attempt
    // broken off in between can be repeated with the same code.
    QPointer<StoreController> self(this);
    // 1. Only on a further register's open session, with everything in place and nothing else changing it.
    if (!canAddRegisterProfile() || !_connection || !_client || !_localStore || _serverTransition || _addingProfile) {
        throw profileUnavailable();
    }
    // 2. The code as the owner typed it.
    const std::string code = requiredText(nlohmann::json(toUtf8(pairingCode)), "pairing_code", 80);

    // 3. Held on every exit; its end notifies.
    FlagGuard adding(this, &StoreController::_addingProfile);
    notifyListeners();
    // The two counters reveal a session or client that was replaced during a suspension, even if
    // the new one looks the same. The lambda reads members through a plain `this`, so test `self`
    // before calling it.
    const std::int64_t generation = _sessionGeneration;
    const std::uint64_t clientSerial = _clientSerial;
    const auto sameSession = [this, generation, clientSerial] {
        return !_disposed && _sessionGeneration == generation && _clientSerial == clientSerial && _session &&
               _connection && _client && _localStore;
    };

    // 4.
    co_await requireLocalServer();
    if (!self || !sameSession()) {
        throw sessionChanged();
    }
    // Copies, because `_connection` and `_localStore` may change while this coroutine is
    // suspended. The record is compared with the live one after the request, and the pointer keeps
    // the source journal alive for copying preferences.
    const nlohmann::json active = *_connection;
    const std::shared_ptr<LocalStore> activeJournal = _localStore;
    const std::string activeDevice = textMember(active, "device_id");
    const auto storage = _services.secureStorage;

    // 5. The keys and token prepared for this code: the same code again sends the same ones.
    const std::string pendingKey = std::string(registerPendingPrefix) + activeDevice;
    const std::optional<std::string> pendingText = co_await storage->read(pendingKey);
    nlohmann::json pending;
    if (pendingText) {
        try {
            pending = parseJson(*pendingText);
        } catch (const DomainError&) {
            pending = nullptr;
        }
        if (!pending.is_object()) {
            throw invalidJson();
        }
    }
    const std::string codeHash = tokenHash(code);
    // Code A sent once with its answer lost: the second attempt finds the same hash and reuses the
    // token and keys. Code B gives another hash, so a new entry replaces the old one. An entry
    // lacking the token or either key is replaced as well.
    if (!pending.is_object() || textMember(pending, "code_hash") != codeHash ||
        !member(pending, "device_token").is_string() || !member(pending, "public_key").is_string() ||
        !member(pending, "private_key").is_string()) {
        pending = newPendingEntry(codeHash);
        // Stored before the request goes out; otherwise a stop after the server accepted the code
        // would lose the private key matching the registered public key.
        co_await storage->write(pendingKey, canonicalJson(pending));
    }

    // 6.
    if (!self || !sameSession()) {
        throw sessionChanged();
    }

    // 7.
    const QPointer<StoreClient> client(_client.get());
    // `_client` was checked just above with no suspension since, so the pointer is not null when
    // the request starts.
    const QString path = QStringLiteral("/devices/pair/add-account");
    nlohmann::json answer = co_await client->post(path, addAccountBody(code, toUtf8(workstationName(active)), pending));
    if (!self || _disposed) {
        co_return;
    }
    // Another session or client meanwhile: nothing is kept; the same code again sends the same keys and token,
    // which the server recognises.
    if (!sameSession() || *_connection != active) {
        throw sessionChanged();
    }

    // 8. The shape of the answer.
    if (!answer.is_object() || !member(answer, "register").is_object()) {
        throw invalidJson();
    }
    // A reference into `answer`: the normalised values written through it end up in the profile,
    // which is copied from `answer` in step 13.
    nlohmann::json& reg = answer["register"];
    const std::string username = toUtf8(toQString(requiredText(member(reg, "username"), "username", 80)).toLower());
    const std::string registerId = uuidValue(member(reg, "id"), "register_id");
    const std::string deviceId = uuidValue(member(answer, "device_id"), "device_id");
    // The id written back is the one used for the storage key. `_decodeRegisterProfile` compares
    // the two, and a difference would make the saved profile unreadable.
    reg["id"] = registerId;
    answer["device_id"] = deviceId;
    if (!member(reg, "name").is_string()) {
        // A stored profile needs a name to be read again: the account's user name stands in, as the
        // accounts list shows it.
        reg["name"] = username;
    }

    // 9. The association of this shop, for another register and device, with the token sent.
    const std::optional<std::string> activeRegister = _profileRegisterId(active);
    // The server echoes the token that was sent, which ties the answer to this request.
    // `is_primary` must be explicitly false, and neither the active register nor the active device
    // may come back as the new account.
    if (!sameNonEmptyText(answer, active, "server_id") || !sameNonEmptyText(answer, active, "server_public_key") ||
        !sameNonEmptyText(answer, active, "shop_id") || !sameNonEmptyText(answer, active, "epoch") ||
        member(answer, "device_token") != member(pending, "device_token") ||
        (activeRegister && *activeRegister == registerId) || deviceId == activeDevice ||
        !isFalse(member(reg, "is_primary"))) {
        throw answerOfAnotherShop();
    }

    // 10. Already held with that device: nothing to do.
    const auto existing = _registerProfiles.find(registerId);
    std::optional<nlohmann::json> replaced;
    if (existing != _registerProfiles.end()) {
        if (textMember(existing->second, "device_id") == deviceId) {
            co_return;
        }
        // Copied out of the map, since the iterator may not survive changes made during the
        // suspensions below.
        replaced = existing->second;
    }

    // 11. The account's own journal, bound to its device.
    const QString folder = supportDirectory();
    const QString databaseFile = journalFileOfDevice(deviceId);
    std::shared_ptr<LocalStore> journal(LocalStore::file(QDir(folder).filePath(databaseFile), _services.clock));
    // C++ does not allow `co_await` inside a catch handler, so the exception is carried out of it,
    // the journal is closed, and only then is it thrown again.
    std::exception_ptr failure;
    try {
        co_await journal->bindDevice(deviceId, textMember(active, "epoch"));
        co_await _copyProfilePreferences(activeJournal, journal);
        co_await journal->close();
        // Once closed and released, the pointer is null and a later failure does not close the
        // journal a second time.
        journal.reset();
        if (!self || _disposed) {
            co_return;
        }

        // 12. A profile of that register with another device is kept in an archive.
        if (replaced) {
            (void)co_await _archiveRegisterJournal(folder, *replaced, deviceId);
        }

        // 13.
        nlohmann::json profile = answer;
        profile["account_username"] = username;
        profile["database_file"] = toUtf8(databaseFile);
        // The account lives on the same server, so its address, pin and workstation name come from
        // the active record; the keys come from the pending entry.
        for (const char* key : {"url", "certificate_pin", "name"}) {
            profile[key] = member(active, key);
        }
        profile["private_key"] = pending.at("private_key");
        profile["public_key"] = pending.at("public_key");
        profile["high_water"] = 0;
        // Saved last, when the journal file named in the profile has been bound and closed. A
        // failure before this point leaves no profile pointing to a half-prepared journal.
        co_await _saveRegisterProfile(registerId, std::move(profile));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeQuietly(journal);
        std::rethrow_exception(failure);
    }
    if (!self || _disposed) {
        co_return;
    }

    // 14.
    _missingProfileAccounts.erase(username);

    // 15. The server learns at once that the account is usable here.
    if (_profileStatusReporting && _connection) {
        std::unique_ptr<StoreClient, ClientDeleter> reporter(_profileClient(*_connection, *_connection).release());
        nlohmann::json statuses = nlohmann::json::object();
        statuses[deviceId] = "present";
        co_await _reportRegisterProfiles(QPointer<StoreClient>(reporter.get()), std::move(statuses));
        if (!self || _disposed) {
            co_return;
        }
    }

    // 16.
    try {
        // The account is already usable, so a failed removal is only logged. A leftover entry is
        // replaced when a different code is entered.
        co_await storage->remove(pendingKey);
    } catch (const std::exception& error) {
        qCWarning(lcController) << "removing the pending account keys failed:" << error.what();
    }
}

// ---- Reconciling with the server ----

QCoro::Task<> StoreController::_reportRegisterProfiles(QPointer<StoreClient> client, nlohmann::json statuses) {
    // Nothing is sent when the client is already gone. Errors end here, so a caller cannot tell a
    // delivered report from a failed one.
    if (!client) {
        co_return;
    }
    try {
        const QString path = QStringLiteral("/devices/register-profiles/status");
        (void)co_await client->post(path, statusBody(statuses));
    } catch (const std::exception& error) {
        qCWarning(lcController) << "reporting the register profiles failed:" << error.what();
    }
}

QCoro::Task<> StoreController::_reconcileRegisterProfiles(std::optional<QString> folder) {
    // 1.
    if (_profilesReconciled || !_serverOk || !_connection ||
        !isFalse(member(member(*_connection, "register"), "is_primary"))) {
        co_return;
    }
    QPointer<StoreController> self(this);
    const nlohmann::json active = *_connection;
    const std::uint64_t journalSerial = _journalSerial;
    std::unique_ptr<StoreClient, ClientDeleter> client(_profileClient(active, active).release());
    const auto storage = _services.secureStorage;
    const QString directory = folder.value_or(supportDirectory());
    // Compares the whole connection record as well as the journal counter, so any change to either
    // ends the run instead of mixing two connections' results.
    const auto stillActive = [this, &active, journalSerial] {
        return !_disposed && _connection && *_connection == active && _journalSerial == journalSerial;
    };
    try {
        // 2.
        const nlohmann::json answer = co_await client->get(registerAccountPath());
        if (!self || !stillActive()) {
            co_return;
        }

        // 3.
        _profilesReconciled = true;
        const nlohmann::json& items = member(answer, "installation_profiles");
        if (!items.is_array()) {
            co_return;
        }
        _profileStatusReporting = true;
        nlohmann::json statuses = nlohmann::json::object();
        std::set<std::string> listed;
        const std::string activeDevice = textMember(active, "device_id");

        // 4.
        for (const nlohmann::json& item : items) {
            const nlohmann::json& idValue = member(item, "id");
            const nlohmann::json& deviceValue = member(item, "device_id");
            const nlohmann::json& usernameValue = member(item, "username");
            if (!idValue.is_string() || !deviceValue.is_string() || !usernameValue.is_string()) {
                continue;
            }
            const std::string id = idValue.get<std::string>();
            const std::string device = deviceValue.get<std::string>();
            const std::string username = usernameValue.get<std::string>();
            if (!_isRegisterId(id) || !_isRegisterId(device)) {
                continue;
            }
            // The running account needs no lookup. It is reported as present and kept out of
            // `listed`.
            if (device == activeDevice) {
                statuses[device] = "present";
                continue;
            }
            // Added before the store is read, so the index learns the id even if its profile is
            // missing or unreadable now.
            listed.insert(id);
            std::optional<nlohmann::json> profile;
            bool storeFailed = false;
            try {
                profile = co_await _readRegisterProfile(id);
            } catch (const std::exception&) {
                storeFailed = true;
            }
            if (!self || !stillActive()) {
                co_return;
            }
            // A store that cannot be read proves nothing about the profile, so no status is sent
            // for this device. The account is shown as missing only if no copy is in memory.
            if (storeFailed) {
                if (!_registerProfiles.contains(id)) {
                    _missingProfileAccounts.insert(username);
                }
                continue;
            }
            // Example: the server lists the active device, a second with profile and journal, and
            // a third without a profile. The report says present, present, missing, and the third
            // user name joins `_missingProfileAccounts`.
            if (profile && textMember(*profile, "device_id") == device && _sameProfileScope(*profile, active)) {
                (*profile)["account_username"] = username;
                std::string status = "missing";
                try {
                    const QString name = _journalName(*profile);
                    status = QFileInfo::exists(QDir(directory).filePath(name)) ? "present" : "missing";
                } catch (const DomainError&) {
                    status = "missing";
                }
                // Kept in memory even when the journal file is absent; only the reported status
                // tells the difference.
                _registerProfiles[id] = std::move(*profile);
                statuses[device] = status;
            } else {
                // Removes the in-memory copy only; whatever the secure store holds under this id
                // is left untouched.
                _registerProfiles.erase(id);
                _missingProfileAccounts.insert(username);
                statuses[device] = "missing";
            }
        }

        // 5.
        try {
            co_await _rememberRegisterProfileIds(std::move(listed));
        } catch (const std::exception& error) {
            qCWarning(lcController) << "writing the register profile index failed:" << error.what();
        }
        if (!self || !stillActive()) {
            co_return;
        }
        if (!statuses.empty()) {
            co_await _reportRegisterProfiles(QPointer<StoreClient>(client.get()), std::move(statuses));
        }
    } catch (const std::exception& error) {
        // 6. Reconciling only ever leaves profiles out or statuses unreported.
        qCWarning(lcController) << "reconciling the register profiles failed:" << error.what();
    }
    // Also reached after a caught error, since the maps may already have changed by then. The
    // early returns above skip it.
    if (self) {
        notifyListeners();
    }
}

} // namespace tlr
