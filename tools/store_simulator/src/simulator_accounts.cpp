// Register accounts: further registers of the shop, each with its own sign-in identifier, paired as
// non-primary registers; a workstation paired as one of them may add the others by a shared-workstation code
// ("/devices/pair/add-account"), and all the devices added from one first pairing form one installation.
// Also the restore of the shop (a new epoch) and the controls the end-to-end tests drive the server with.

#include "simulator_store.h"

#include "sim_crypto.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QString>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <chrono>

using nlohmann::json;

namespace tlr::sim {

namespace {

// 24 hours is 86,400,000 ms. The two control methods give their codes this lifetime;
// startRegisterPairing uses its own ten minutes instead.
constexpr std::int64_t kAccountCodeMillis = 24LL * 3600 * 1000;

// Reads the wall clock rather than a steady one, because expiry times are stored in the database
// as absolute milliseconds and must still compare correctly after a restart.
std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Zero gives "1970-01-01T00:00:00.000Z". The fields have a fixed width and the zone is UTC, so
// sorting the stored text sorts by time; listRegisters relies on that when it orders by created_at
// and paired_at.
std::string isoUtc(std::int64_t millis) {
    return toUtf8(QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs));
}

// Brings a typed code to the form that was hashed when it was issued: " ab2c-de3f " becomes
// "AB2C-DE3F". Issued codes are hashed exactly as newCode returns them, so a lookup through this
// function can match only if generated codes hold no lower-case letters.
std::string upperCode(const std::string& code) {
    std::string normalised = toUtf8(trimmedText(toQString(code)));
    for (char& c : normalised) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which the bytes of non-ASCII UTF-8 text can be where char is signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return normalised;
}

// Nine characters in the form XXXX-XXXX. The hyphen is part of the text that gets hashed and
// upperCode does not add it, so a code typed without it is not found.
std::string newCode() {
    return readableSecret(4) + "-" + readableSecret(4);
}

// A device token the register made itself: 32 random bytes, unpadded base64url.
bool isDeviceToken(const json& value) {
    // The type is tested first because get_ref throws on a JSON value that is not a string.
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the padding
    // is dropped. Only the length and the alphabet are checked; the text is not decoded.
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
           });
}

// One answer for a code that is unknown, expired, of the other kind or already used by another
// request, so the client cannot tell these cases apart. It returns the error rather than throwing
// it, which keeps the throw visible at the call.
ApiError codeRefused() {
    return ApiError(403, "invalid_pairing_code", "Code d’association invalide, déjà utilisé ou expiré.");
}

// The starting rights of accounts made by controlCreateRegisterAccount. Accounts made through
// saveRegister take their rights from the request instead.
const std::vector<std::string>& registerPermissions() {
    static const std::vector<std::string> permissions = {"sales.record", "sales.read", "catalog.read", "customers.read",
                                                         "receivables.read"};
    return permissions;
}

} // namespace

// Can run at each start: tables that exist are left untouched, which also means that a changed
// column list here does not alter an existing database. In account_codes, used_by stays null until
// the code is redeemed and then holds the id of the device it created. In account_devices, the
// device is the primary key, so a device belongs to one register, while a register may have
// several devices.
void SimulatorStore::ensureRegisterAccounts() {
    SQLite::Transaction tx(*_db);
    _db->exec(R"SQL(
CREATE TABLE IF NOT EXISTS register_accounts(id TEXT PRIMARY KEY, employee_id TEXT NOT NULL UNIQUE
    REFERENCES employees(id), username TEXT NOT NULL UNIQUE, name TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS account_codes(code_hash TEXT PRIMARY KEY, register_id TEXT NOT NULL
    REFERENCES register_accounts(id), kind TEXT NOT NULL CHECK(kind IN ('register','shared')),
    expires_at INTEGER NOT NULL, used_by TEXT);
CREATE TABLE IF NOT EXISTS account_devices(device_id TEXT PRIMARY KEY REFERENCES devices(id),
    register_id TEXT NOT NULL REFERENCES register_accounts(id), installation_id TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0, refuse_pushes INTEGER NOT NULL DEFAULT 0, profile_status TEXT);
)SQL");
    // A transaction destroyed without commit rolls back, so a failure above leaves none of the new
    // tables behind. The other methods rely on the same rule when they throw in the middle of
    // their writes.
    tx.commit();
}

void SimulatorStore::restoreShop() {
    // A server restored from a backup: the same server and shop under a new epoch. Every register must pair
    // again; the sessions of the old epoch end.
    SQLite::Transaction tx(*_db);
    setMeta("epoch", newId());
    // Device, account and code rows are not deleted here; what changes for the registers is the
    // epoch, and the sessions are gone.
    _db->exec("DELETE FROM sessions");
    tx.commit();
}

// Redeems a 'register' code for a first pairing: creates the device, binds it to the account's
// register and opens a new installation. The code arrives already hashed. No match gives nullopt
// instead of an error, so the caller decides what to answer. Unlike addAccount, this method does
// not lock _mutex itself.
std::optional<json> SimulatorStore::pairAccountCode(const std::string& codeHash, const std::string& deviceName,
                                                    const std::string& publicKey) {
    // The kind keeps the two routes apart: a 'shared' code is not found here, and addAccount does
    // not find a 'register' one. A used code is filtered out too, so repeating the request does
    // not return the first device again.
    SQLite::Statement find(*_db, "SELECT c.register_id,a.name FROM account_codes c JOIN register_accounts a ON "
                                 "a.id=c.register_id WHERE c.code_hash=? AND c.kind='register' AND c.used_by IS NULL "
                                 "AND c.expires_at>?");
    find.bind(1, codeHash);
    // The comparison is strict: a code whose expires_at equals the current millisecond has already
    // expired.
    find.bind(2, static_cast<std::int64_t>(nowMillis()));
    if (!find.executeStep()) {
        return std::nullopt;
    }
    const std::string registerId = find.getColumn(0).getString();
    const std::string registerName = find.getColumn(1).getString();
    (void)deviceName; // the register keeps the name its account was given
    // The id is drawn before any write because three tables need it: as used_by on the code, as
    // the key of the device and in its binding to the register.
    const std::string deviceId = newId();
    const std::string deviceToken = randomToken();
    const json registerObject = {{"id", registerId}, {"name", registerName}, {"is_primary", false}};
    // Spending the code, adding the device and binding it succeed or fail together. If an insert
    // fails, the code is still unused and can be tried again.
    SQLite::Transaction tx(*_db);
    SQLite::Statement use(*_db, "UPDATE account_codes SET used_by=? WHERE code_hash=?");
    use.bind(1, deviceId);
    use.bind(2, codeHash);
    use.exec();
    SQLite::Statement add(*_db,
                          "INSERT INTO devices(id,name,public_key,token_hash,register,paired_at) VALUES(?,?,?,?,?,?)");
    add.bind(1, deviceId);
    add.bind(2, registerName);
    add.bind(3, publicKey);
    // Only the hash is stored. The token itself leaves in the answer below and cannot be read back
    // from this row later.
    add.bind(4, tokenHash(deviceToken));
    add.bind(5, canonicalJson(registerObject));
    add.bind(6, isoUtc(nowMillis()));
    add.exec();
    SQLite::Statement bind(*_db, "INSERT INTO account_devices(device_id,register_id,installation_id) VALUES(?,?,?)");
    bind.bind(1, deviceId);
    bind.bind(2, registerId);
    // A fresh installation id marks this device as the first of its installation. Devices that
    // addAccount later creates from it copy this id instead of drawing their own.
    bind.bind(3, newId());
    bind.exec();
    tx.commit();
    return json{{"device_id", deviceId},          {"device_token", deviceToken},
                {"epoch", meta("epoch")},         {"shop_id", meta("shop_id")},
                {"server_id", meta("server_id")}, {"server_public_key", _signingPublicKey},
                {"register", registerObject}};
}

// A device paired without a register account has no row in account_devices, so the answer for it
// is false.
bool SimulatorStore::deviceRevoked(const std::string& deviceId) {
    SQLite::Statement q(*_db, "SELECT 1 FROM account_devices WHERE device_id=? AND revoked=1");
    q.bind(1, deviceId);
    return q.executeStep();
}

// Reads the switch that controlRefusePushes sets. As with deviceRevoked, a device without an
// account row gives false.
bool SimulatorStore::pushesRefused(const std::string& deviceId) {
    SQLite::Statement q(*_db, "SELECT 1 FROM account_devices WHERE device_id=? AND refuse_pushes=1");
    q.bind(1, deviceId);
    return q.executeStep();
}

// Builds the register object for a sign-in. An employee without a register account gets the
// device's own register with the username added. An employee with one gets that account's
// register, provided this device is bound to it; on another device the sign-in ends with 403.
json SimulatorStore::loginRegister(const std::string& deviceId, const json& deviceRegister,
                                   const std::string& employeeId, const std::string& username) {
    SQLite::Statement account(*_db, "SELECT id FROM register_accounts WHERE employee_id=?");
    account.bind(1, employeeId);
    if (!account.executeStep()) {
        // Works on a copy, so the username goes into this answer and not into the caller's
        // register object.
        json registerObject = deviceRegister;
        registerObject["username"] = username;
        return registerObject;
    }
    // A register account signs in only on a device of its own register.
    const std::string registerId = account.getColumn(0).getString();
    SQLite::Statement device(*_db, "SELECT 1 FROM account_devices WHERE device_id=? AND register_id=?");
    device.bind(1, deviceId);
    device.bind(2, registerId);
    if (!device.executeStep()) {
        throw ApiError(403, "register_account_required", "Ce compte ne correspond pas à cette caisse.");
    }
    return {{"id", registerId}, {"username", username}, {"is_primary", false}};
}

// Adds a further register account to the calling workstation. The caller proves itself with its
// device token and a session, the shared code names the account to add, and the new device takes
// over the caller's installation id. The client supplies the new device's token itself, which is
// what lets a repeated request be recognised.
json SimulatorStore::addAccount(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device caller = requireDevice(deviceToken);
    requireSession(caller, sessionToken);
    // The caller must itself be paired through a register account and not be revoked. A primary
    // register has no row here and gets 403, so it cannot start a shared workstation.
    SQLite::Statement installation(*_db, "SELECT installation_id FROM account_devices WHERE device_id=? AND revoked=0");
    installation.bind(1, caller.id);
    if (!installation.executeStep()) {
        throw ApiError(403, "register_account_required", "Ouvrez une session de caisse supplémentaire.");
    }
    const std::string installationId = installation.getColumn(0).getString();
    const json& code = member(body, "pairing_code");
    // The order matters: the string test must come before get_ref, which throws on other types.
    // The limit of 80 counts bytes, before upperCode trims the text.
    if (!code.is_string() || code.get_ref<const std::string&>().empty() ||
        code.get_ref<const std::string&>().size() > 80) {
        throw ApiError(422, "invalid_pairing_code", "Champ obligatoire ou invalide : pairing_code.");
    }
    const std::string deviceName = requiredText(member(body, "name"), "name", 80);
    const json& publicKey = member(body, "public_key");
    crypto::Bytes keyBytes;
    // The decoded bytes serve only to check that the key is 32 bytes long. What is stored and
    // later compared is the base64 text as sent.
    if (!publicKey.is_string() || !crypto::base64Decode(publicKey.get_ref<const std::string&>(), keyBytes) ||
        keyBytes.size() != 32) {
        throw ApiError(422, "invalid_public_key", "Champ obligatoire ou invalide : public_key.");
    }
    if (!isDeviceToken(member(body, "device_token"))) {
        throw ApiError(422, "invalid_device_token", "Champ obligatoire ou invalide : device_token.");
    }
    const std::string token = member(body, "device_token").get<std::string>();
    const std::string codeHash = tokenHash(upperCode(code.get<std::string>()));

    // Unlike the query in pairAccountCode, this one reads used_by instead of filtering on it, so
    // that a repeated request still finds its code. The expiry holds for repeats as well: once the
    // code has expired, even the identical request is refused.
    SQLite::Statement find(*_db, "SELECT c.register_id,a.name,a.username,c.used_by FROM account_codes c JOIN "
                                 "register_accounts a ON a.id=c.register_id WHERE c.code_hash=? AND "
                                 "c.kind='shared' AND c.expires_at>?");
    find.bind(1, codeHash);
    find.bind(2, static_cast<std::int64_t>(nowMillis()));
    if (!find.executeStep()) {
        throw codeRefused();
    }
    const std::string registerId = find.getColumn(0).getString();
    const std::string registerName = find.getColumn(1).getString();
    const std::string username = find.getColumn(2).getString();
    const json registerObject = {{"id", registerId}, {"name", registerName}, {"is_primary", false}};
    std::string deviceId;
    if (!find.getColumn(3).isNull()) {
        // The same request again (its answer was lost) gets the same device; anything else is refused.
        deviceId = find.getColumn(3).getString();
        // A repeat is recognised by the token hash and the exact key text. The device name is not
        // compared, so a repeat with another name still gets the first device, under its first
        // name. This branch writes nothing.
        SQLite::Statement same(*_db, "SELECT 1 FROM devices WHERE id=? AND token_hash=? AND public_key=?");
        same.bind(1, deviceId);
        same.bind(2, tokenHash(token));
        same.bind(3, publicKey.get<std::string>());
        if (!same.executeStep()) {
            throw codeRefused();
        }
    } else {
        // The client chose the token, so a clash has to be looked for: a second device with the
        // same token hash could not be told from the first. This check comes before the code is
        // spent, so after a 409 the code can still be used with another token.
        SQLite::Statement taken(*_db, "SELECT 1 FROM devices WHERE token_hash=?");
        taken.bind(1, tokenHash(token));
        if (taken.executeStep()) {
            throw ApiError(409, "device_token_in_use", "Ce jeton de caisse est déjà utilisé.");
        }
        deviceId = newId();
        // As in a first pairing, the three writes go together. The id placed in used_by is the one
        // that the branch for repeated requests reads back.
        SQLite::Transaction tx(*_db);
        SQLite::Statement use(*_db, "UPDATE account_codes SET used_by=? WHERE code_hash=?");
        use.bind(1, deviceId);
        use.bind(2, codeHash);
        use.exec();
        SQLite::Statement add(*_db, "INSERT INTO devices(id,name,public_key,token_hash,register,paired_at) "
                                    "VALUES(?,?,?,?,?,?)");
        add.bind(1, deviceId);
        // The device keeps the name sent by the workstation, whereas pairAccountCode gives it the
        // name of the register account.
        add.bind(2, deviceName);
        add.bind(3, publicKey.get<std::string>());
        add.bind(4, tokenHash(token));
        add.bind(5, canonicalJson(registerObject));
        add.bind(6, isoUtc(nowMillis()));
        add.exec();
        SQLite::Statement bind(*_db,
                               "INSERT INTO account_devices(device_id,register_id,installation_id) VALUES(?,?,?)");
        bind.bind(1, deviceId);
        bind.bind(2, registerId);
        // Reusing the caller's installation id is what joins the devices: if A was paired first
        // and then added B and C, all three rows carry the id drawn for A.
        bind.bind(3, installationId);
        bind.exec();
        tx.commit();
    }
    // The username is added to the answer alone; the register object stored with the device does
    // not hold it.
    json answerRegister = registerObject;
    answerRegister["username"] = username;
    return {{"register", answerRegister},
            {"device_id", deviceId},
            {"device_token", token},
            {"server_id", meta("server_id")},
            {"server_public_key", _signingPublicKey},
            {"shop_id", meta("shop_id")},
            {"epoch", meta("epoch")}};
}

// Tells a device which account it is bound to and which accounts share its installation. The
// device token is enough; no session is asked for.
json SimulatorStore::registerAccount(const std::string& deviceToken) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    SQLite::Statement own(*_db, "SELECT d.register_id,d.installation_id,a.username FROM account_devices d JOIN "
                                "register_accounts a ON a.id=d.register_id WHERE d.device_id=?");
    own.bind(1, device.id);
    if (!own.executeStep()) {
        // A primary register holds no other account.
        return {{"register", {{"id", member(device.registerObject, "id")}, {"username", nullptr}}},
                {"installation_profiles", json::array()}};
    }
    const std::string installationId = own.getColumn(1).getString();
    json profiles = json::array();
    // The list includes the calling device, and revoked devices drop out of it. It has one entry
    // per device, so a register that was added twice to the same installation appears twice.
    SQLite::Statement list(*_db, "SELECT d.register_id,d.device_id,a.username FROM account_devices d JOIN "
                                 "register_accounts a ON a.id=d.register_id WHERE d.installation_id=? AND "
                                 "d.revoked=0 ORDER BY a.username");
    list.bind(1, installationId);
    while (list.executeStep()) {
        profiles.push_back({{"id", list.getColumn(0).getString()},
                            {"device_id", list.getColumn(1).getString()},
                            {"username", list.getColumn(2).getString()}});
    }
    return {{"register", {{"id", own.getColumn(0).getString()}, {"username", own.getColumn(2).getString()}}},
            {"installation_profiles", profiles}};
}

// Stores what a workstation reports about the local profiles of its installation, as an object
// that maps device ids to "present" or "missing". An empty object is accepted and updates nothing.
json SimulatorStore::reportRegisterProfiles(const std::string& deviceToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const json& profiles = member(body, "profiles");
    if (!profiles.is_object() || profiles.size() > 100) {
        throw ApiError(422, "invalid_profiles", "Champ obligatoire ou invalide : profiles.");
    }
    SQLite::Statement own(*_db, "SELECT installation_id FROM account_devices WHERE device_id=?");
    own.bind(1, device.id);
    if (!own.executeStep()) {
        throw ApiError(403, "register_account_required", "Ce compte ne correspond pas à cette caisse.");
    }
    const std::string installationId = own.getColumn(0).getString();
    // All entries are stored or none: if the first is "present" and the second holds another word,
    // the throw in the loop rolls the first one back.
    SQLite::Transaction tx(*_db);
    int updated = 0;
    for (const auto& [deviceId, status] : profiles.items()) {
        if (!status.is_string() || (status != "present" && status != "missing")) {
            throw ApiError(422, "invalid_profiles", "Champ obligatoire ou invalide : profiles.");
        }
        // Only devices of the caller's own installation.
        SQLite::Statement set(*_db,
                              "UPDATE account_devices SET profile_status=? WHERE device_id=? AND installation_id=?");
        set.bind(1, status.get<std::string>());
        set.bind(2, deviceId);
        set.bind(3, installationId);
        // exec returns the number of rows changed. An id from another installation, or an unknown
        // one, matches no row and is passed over without an error, so three entries with one
        // foreign id give 2.
        updated += set.exec();
    }
    tx.commit();
    return {{"updated", updated}};
}

// ---- Controls of the end-to-end tests ----

json SimulatorStore::controlCreateRegisterAccount(const json& body) {
    std::lock_guard lock(_mutex);
    // Lower-casing before the lookup and the insert makes usernames unique regardless of case:
    // "Caisse-2" and "caisse-2" are the same. It goes through QString so that accented letters are
    // lowered too.
    const std::string username = toUtf8(toQString(requiredText(member(body, "username"), "username", 80)).toLower());
    const std::string name = requiredText(member(body, "name"), "name", 80);
    // Three groups of four and two hyphens make 14 characters, above the minimum of 12 that
    // saveRegister asks for.
    const std::string password = readableSecret(4) + "-" + readableSecret(4) + "-" + readableSecret(4);
    const std::string employeeId = newId();
    const std::string registerId = newId();
    SQLite::Transaction tx(*_db);
    SQLite::Statement taken(*_db, "SELECT 1 FROM employees WHERE username=?");
    taken.bind(1, username);
    if (taken.executeStep()) {
        throw ApiError(409, "username_taken", "Cet identifiant est déjà utilisé.");
    }
    // The employee goes in first because the account row refers to it through employee_id.
    SQLite::Statement employee(*_db, "INSERT INTO employees(id,username,display_name,role,password_hash,permissions) "
                                     "VALUES(?,?,?,?,?,?)");
    employee.bind(1, employeeId);
    employee.bind(2, username);
    employee.bind(3, name);
    employee.bind(4, "Caisse");
    employee.bind(5, hashPassword(password));
    employee.bind(6, canonicalJson(json(registerPermissions())));
    employee.exec();
    SQLite::Statement account(
        *_db, "INSERT INTO register_accounts(id,employee_id,username,name,created_at) VALUES(?,?,?,?,?)");
    account.bind(1, registerId);
    account.bind(2, employeeId);
    account.bind(3, username);
    account.bind(4, name);
    account.bind(5, isoUtc(nowMillis()));
    account.exec();
    const std::string code = newCode();
    SQLite::Statement codeRow(
        *_db, "INSERT INTO account_codes(code_hash,register_id,kind,expires_at) VALUES(?,?,'register',?)");
    codeRow.bind(1, tokenHash(code));
    codeRow.bind(2, registerId);
    codeRow.bind(3, static_cast<std::int64_t>(nowMillis() + kAccountCodeMillis));
    codeRow.exec();
    tx.commit();
    return {{"id", registerId}, {"username", username}, {"password", password}, {"pairing_code", code}};
}

// Issues a 'shared' code for an existing account. The code names the account to add, not the
// workstation that will add it; that is settled by whichever device redeems it in addAccount.
// Earlier codes of the same account stay valid until they are used or expire.
json SimulatorStore::controlSharedWorkstationCode(const json& body) {
    std::lock_guard lock(_mutex);
    const std::string username = toUtf8(toQString(requiredText(member(body, "username"), "username", 80)).toLower());
    SQLite::Statement account(*_db, "SELECT id FROM register_accounts WHERE username=?");
    account.bind(1, username);
    if (!account.executeStep()) {
        throw ApiError(404, "unknown_register", "Compte de caisse inconnu.");
    }
    const std::string code = newCode();
    SQLite::Statement codeRow(
        *_db, "INSERT INTO account_codes(code_hash,register_id,kind,expires_at) VALUES(?,?,'shared',?)");
    codeRow.bind(1, tokenHash(code));
    codeRow.bind(2, account.getColumn(0).getString());
    codeRow.bind(3, static_cast<std::int64_t>(nowMillis() + kAccountCodeMillis));
    codeRow.exec();
    return {{"pairing_code", code}};
}

// Sets one of the two switches of account_devices and echoes it under its column name, for example
// {"device_id": ..., "revoked": true}.
json SimulatorStore::controlDevice(const json& body, const char* column) {
    std::lock_guard lock(_mutex);
    const std::string deviceId = requiredText(member(body, "device_id"), "device_id", 36);
    const json& on = member(body, "on");
    if (!on.is_boolean()) {
        throw ApiError(422, "invalid_request", "Champ obligatoire ou invalide : on.");
    }
    // `column` is one of this file's two literals, never outside input.
    SQLite::Statement set(*_db, std::string("UPDATE account_devices SET ") + column + "=? WHERE device_id=?");
    set.bind(1, on.get<bool>() ? 1 : 0);
    set.bind(2, deviceId);
    // SQLite counts matched rows even when the value stays the same, so setting a switch twice
    // succeeds. A count of zero means that the device has no account row, which includes primary
    // registers.
    if (set.exec() != 1) {
        throw ApiError(404, "unknown_device", "Caisse inconnue.");
    }
    return {{"device_id", deviceId}, {column, on}};
}

// Works both ways: "on": false lifts a revocation, including one made by unpairRegister.
json SimulatorStore::controlRevokeDevice(const json& body) {
    return controlDevice(body, "revoked");
}

json SimulatorStore::controlRefusePushes(const json& body) {
    return controlDevice(body, "refuse_pushes");
}

// Shows the tests what the server has received. A device that never reported a profile is absent
// from "profiles", and one without events is absent from "events" rather than listed with 0. The
// event counts cover the whole events table, primary registers included.
json SimulatorStore::controlRegisterProfiles() {
    std::lock_guard lock(_mutex);
    json statuses = json::object();
    SQLite::Statement q(*_db, "SELECT device_id,profile_status FROM account_devices WHERE profile_status IS NOT NULL");
    while (q.executeStep()) {
        statuses[q.getColumn(0).getString()] = q.getColumn(1).getString();
    }
    json events = json::object();
    SQLite::Statement e(*_db, "SELECT device_id,count(*) FROM events GROUP BY device_id");
    while (e.executeStep()) {
        events[e.getColumn(0).getString()] = e.getColumn(1).getInt64();
    }
    return {{"profiles", statuses}, {"events", events}};
}

} // namespace tlr::sim

// ---- The owner's management of register accounts ----

namespace tlr::sim {

namespace {

bool isText(const json& value) {
    return value.is_string();
}

// Off only when the simulator was started with that capability off.
bool optionOn(const StoreOptions& options, const char* name, bool fallback) {
    // A capability that is not listed takes the fallback, and the callers here pass true, so it
    // must be listed as false to be off.
    const auto found = options.capabilities.find(name);
    return found == options.capabilities.end() ? fallback : found->second;
}

} // namespace

// Pairing and unpairing ask for the password again on top of the session. Both callers run this
// after requireSession, with _mutex already held and before they write anything. A value that is
// not text gives 422, a wrong password 403.
void SimulatorStore::requireOwnerPassword(const Session& owner, const json& body) {
    const json& password = member(body, "password");
    if (!isText(password)) {
        throw ApiError(422, "invalid_request", "Champ obligatoire ou invalide : password.");
    }
    SQLite::Statement q(*_db, "SELECT password_hash FROM employees WHERE id=?");
    q.bind(1, owner.employeeId);
    const std::string stored = q.executeStep() ? q.getColumn(0).getString() : hashPassword("-");
    if (!checkPassword(password.get<std::string>(), stored)) {
        throw ApiError(403, "owner_password_invalid", "Mot de passe du propriétaire incorrect.");
    }
}

// Lists the register accounts in order of creation, each with its devices that are not revoked,
// and tells a register's own device from one that holds the account as an added profile.
json SimulatorStore::listRegisters(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    (void)requireSession(device, sessionToken, "devices.pair");
    json registers = json::array();
    SQLite::Statement accounts(*_db, "SELECT a.id,a.name,a.username,e.permissions FROM register_accounts a JOIN "
                                     "employees e ON e.id=a.employee_id ORDER BY a.created_at,a.id");
    while (accounts.executeStep()) {
        const std::string id = accounts.getColumn(0).getString();
        json devices = json::array();
        // Stays null until a device that is not shared turns up. Devices come in order of pairing,
        // so the earliest of them is the one reported as "device".
        json standard = nullptr;
        SQLite::Statement paired(*_db, "SELECT d.id,d.name,a.installation_id,a.profile_status FROM account_devices a "
                                       "JOIN devices d ON d.id=a.device_id WHERE a.register_id=? AND a.revoked=0 "
                                       "ORDER BY d.paired_at,d.id");
        paired.bind(1, id);
        while (paired.executeStep()) {
            const std::string deviceId = paired.getColumn(0).getString();
            // A workstation that joined another register's installation holds this account as a profile.
            SQLite::Statement first(*_db, "SELECT 1 FROM account_devices WHERE installation_id=? AND device_id<>? "
                                          "AND rowid<(SELECT rowid FROM account_devices WHERE device_id=?)");
            // Row ids grow with insertion, so an earlier row in the same installation means that
            // this device joined later. If A has row 1 and B row 2, A is not shared and B is. The
            // query does not look at revoked, so B stays shared after A is unpaired.
            first.bind(1, paired.getColumn(2).getString());
            first.bind(2, deviceId);
            first.bind(3, deviceId);
            const bool shared = first.executeStep();
            json entry = {{"id", deviceId}, {"name", paired.getColumn(1).getString()}, {"shared", shared}};
            // The two profile keys are left out, not set to null, until the installation has
            // reported on this device.
            if (!paired.getColumn(3).isNull()) {
                entry["local_profile_status"] = paired.getColumn(3).getString();
                entry["local_profile_checked_at"] = isoUtc(nowMillis());
            }
            if (!shared && standard.is_null()) {
                standard = {{"id", deviceId}, {"name", entry["name"]}};
            }
            devices.push_back(std::move(entry));
        }
        // "paired" counts any device, "standard_paired" only one that is not shared. An account
        // held only as a profile on another register's workstation gives true, false and a null
        // "device".
        registers.push_back({{"id", id},
                             {"name", accounts.getColumn(1).getString()},
                             {"username", accounts.getColumn(2).getString()},
                             {"permissions", json::parse(accounts.getColumn(3).getString())},
                             {"paired", !devices.empty()},
                             {"standard_paired", !standard.is_null()},
                             {"device", standard},
                             {"devices", devices}});
    }
    return {{"registers", registers},
            {"device_management", optionOn(_options, "register_device_management", true)},
            {"multi_register_installation", optionOn(_options, "multi_register_installation", true)}};
}

// Creates a register account when register_id is null and otherwise changes the one it names. Name
// and username are kept both in the employee row and in the account row, so each path writes both
// tables in one transaction.
json SimulatorStore::saveRegister(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    (void)requireSession(device, sessionToken, "devices.pair");
    const std::string name = requiredText(member(body, "name"), "name", 80);
    const std::string username = toUtf8(toQString(requiredText(member(body, "username"), "username", 80)).toLower());
    const json& list = member(body, "permissions");
    if (!list.is_array()) {
        throw ApiError(422, "invalid_request", "Champ obligatoire ou invalide : permissions.");
    }
    json permissions = json::array();
    for (const auto& key : list) {
        // Pairing stays the owner's: a further register never gets it.
        if (!key.is_string() || key.get<std::string>() == "devices.pair") {
            continue;
        }
        permissions.push_back(key);
    }
    std::optional<std::string> password;
    // A null password means "keep the present one" for an existing account; a new account is
    // refused without one further down.
    if (const json& typed = member(body, "password"); !typed.is_null()) {
        // The minimum counts the characters left after trimming, so eleven letters with spaces
        // around them are refused. The maximum counts the bytes of the untrimmed text, and the
        // password is hashed untrimmed.
        if (!isText(typed) || toQString(typed.get<std::string>()).trimmed().size() < 12 ||
            typed.get<std::string>().size() > 1024) {
            throw ApiError(422, "weak_password", "12 caractères minimum");
        }
        password = typed.get<std::string>();
    }
    const json& registerId = member(body, "register_id");
    SQLite::Transaction tx(*_db);
    // The account's own employee is excluded, so saving a register under its present username is
    // not reported as a conflict.
    SQLite::Statement taken(*_db, "SELECT 1 FROM employees WHERE username=? AND id NOT IN (SELECT employee_id FROM "
                                  "register_accounts WHERE id=?)");
    taken.bind(1, username);
    taken.bind(2, registerId.is_string() ? registerId.get<std::string>() : std::string());
    if (taken.executeStep()) {
        throw ApiError(409, "username_taken", "Cet identifiant est déjà utilisé.");
    }
    std::string id;
    if (registerId.is_null()) {
        if (!password) {
            throw ApiError(422, "weak_password", "12 caractères minimum");
        }
        id = newId();
        const std::string employeeId = newId();
        SQLite::Statement employee(*_db, "INSERT INTO employees(id,username,display_name,role,password_hash,"
                                         "permissions) VALUES(?,?,?,?,?,?)");
        employee.bind(1, employeeId);
        employee.bind(2, username);
        employee.bind(3, name);
        employee.bind(4, "Caisse");
        employee.bind(5, hashPassword(*password));
        employee.bind(6, canonicalJson(permissions));
        employee.exec();
        SQLite::Statement account(
            *_db, "INSERT INTO register_accounts(id,employee_id,username,name,created_at) VALUES(?,?,?,?,?)");
        account.bind(1, id);
        account.bind(2, employeeId);
        account.bind(3, username);
        account.bind(4, name);
        account.bind(5, isoUtc(nowMillis()));
        account.exec();
    } else {
        id = requiredText(registerId, "register_id", 36);
        SQLite::Statement account(*_db, "UPDATE register_accounts SET name=?,username=? WHERE id=?");
        account.bind(1, name);
        account.bind(2, username);
        account.bind(3, id);
        // No changed row means that the id is unknown. The throw comes before the employee is
        // touched, and the transaction rolls back.
        if (account.exec() != 1) {
            throw ApiError(404, "unknown_register", "Compte de caisse inconnu.");
        }
        // COALESCE keeps the stored hash when the fourth parameter is null, so one statement
        // serves both with and without a new password.
        SQLite::Statement employee(*_db, "UPDATE employees SET username=?,display_name=?,permissions=?,"
                                         "password_hash=COALESCE(?,password_hash) WHERE id=(SELECT employee_id FROM "
                                         "register_accounts WHERE id=?)");
        employee.bind(1, username);
        employee.bind(2, name);
        employee.bind(3, canonicalJson(permissions));
        if (password) {
            employee.bind(4, hashPassword(*password));
        } else {
            // bind with an index and no value binds SQL NULL, which leaves the password unchanged.
            employee.bind(4);
        }
        employee.bind(5, id);
        employee.exec();
    }
    tx.commit();
    // The permissions returned are the filtered list as stored, which may be shorter than the one
    // sent.
    return {{"id", id}, {"name", name}, {"username", username}, {"permissions", permissions}};
}

// Issues a code after the owner's session and password are checked. A null register_id without
// `shared` gives a first-pairing code in pairing_codes; otherwise the code is tied to an existing
// register account in account_codes. The clear code is in the answer alone, its hash in the table.
json SimulatorStore::startRegisterPairing(const std::string& deviceToken, const std::string& sessionToken,
                                          const json& body, bool shared) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session owner = requireSession(device, sessionToken, "devices.pair");
    requireOwnerPassword(owner, body);
    const json& registerId = member(body, "register_id");
    const std::string code = newCode();
    if (registerId.is_null() && !shared) {
        // A new register of its own: the code of a first pairing.
        SQLite::Statement q(*_db, "INSERT INTO pairing_codes(code_hash,expires_at) VALUES(?,?)");
        q.bind(1, tokenHash(code));
        // 10 * 60 * 1000 is 600,000 ms, so the code lasts ten minutes, as does the one for an
        // existing register below.
        q.bind(2, static_cast<std::int64_t>(nowMillis() + 10LL * 60 * 1000));
        q.exec();
        return {{"pairing_code", code}};
    }
    // Placed after the first-pairing case, so a new register can still be paired with device
    // management off. A shared code needs both capabilities, a 'register' code only the first.
    if (!optionOn(_options, "register_device_management", true) ||
        (shared && !optionOn(_options, "multi_register_installation", true))) {
        throw ApiError(409, "device_management_unavailable",
                       "Mettez à jour le serveur principal pour gérer les associations de cette caisse.");
    }
    const std::string id = requiredText(registerId, "register_id", 36);
    SQLite::Statement known(*_db, "SELECT 1 FROM register_accounts WHERE id=?");
    known.bind(1, id);
    if (!known.executeStep()) {
        throw ApiError(404, "unknown_register", "Compte de caisse inconnu.");
    }
    SQLite::Statement row(*_db, "INSERT INTO account_codes(code_hash,register_id,kind,expires_at) VALUES(?,?,?,?)");
    row.bind(1, tokenHash(code));
    row.bind(2, id);
    // The kind decides where the code can be redeemed: "register" in pairAccountCode, which opens
    // a new installation, and "shared" in addAccount, which joins the caller's.
    row.bind(3, shared ? "shared" : "register");
    row.bind(4, static_cast<std::int64_t>(nowMillis() + 10LL * 60 * 1000));
    row.exec();
    return {{"pairing_code", code}};
}

// Ends the pairing of one device by marking it revoked. The row stays, but listRegisters and the
// installation profiles of registerAccount leave it out. Other devices of the same register or
// installation are not changed.
json SimulatorStore::unpairRegister(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session owner = requireSession(device, sessionToken, "devices.pair");
    requireOwnerPassword(owner, body);
    if (!optionOn(_options, "register_device_management", true)) {
        throw ApiError(409, "device_management_unavailable",
                       "Mettez à jour le serveur principal pour gérer les associations de cette caisse.");
    }
    const std::string registerId = requiredText(member(body, "register_id"), "register_id", 36);
    const std::string deviceId = requiredText(member(body, "device_id"), "device_id", 36);
    // Both ids must belong to the same row, so a device named under another register gives 404.
    // Unpairing a device that is already revoked matches its row again and succeeds.
    SQLite::Statement revoke(*_db, "UPDATE account_devices SET revoked=1 WHERE register_id=? AND device_id=?");
    revoke.bind(1, registerId);
    revoke.bind(2, deviceId);
    if (revoke.exec() != 1) {
        throw ApiError(404, "unknown_device", "Caisse inconnue.");
    }
    return {{"register_id", registerId}, {"device_id", deviceId}, {"unpaired", true}};
}

} // namespace tlr::sim
