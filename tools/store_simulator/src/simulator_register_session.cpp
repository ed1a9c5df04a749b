// The register's pairing, sign-in and bootstrap against the simulated store server, and its catalogue pages.

#include "simulator_store.h"

#include "demo_shop.h"
#include "sim_crypto.h"

#include "test_support/cert_maker.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/proforma.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include "tlr_domain/std_regex.h"
#include <set>
#include <sstream>
#include <stdexcept>

#include "store_support.h"

using nlohmann::json;

namespace tlr::sim {

using namespace store_support;

namespace {

// Both lifetimes are twelve hours, or 43,200,000 milliseconds. login counts them from the same
// instant, so a lease issued at 08:00 and its session both end at 20:00.
constexpr std::int64_t kLeaseMillis = 12LL * 3600 * 1000;
constexpr std::int64_t kSessionMillis = 12LL * 3600 * 1000;
// The twentieth wrong code is still answered with 403; from then on pairConfirm refuses with 429
// before looking at the code, even if it is correct.
constexpr int kMaxFailedPairings = 20;

} // namespace

// The key, server id, epoch and shop id are the same values pairConfirm hands out, so a register
// can compare them with what it received at pairing.
json SimulatorStore::health() {
    std::lock_guard lock(_mutex);
    return {{"server_id", meta("server_id")},
            {"epoch", meta("epoch")},
            {"signing_public_key", _signingPublicKey},
            {"shop_id", meta("shop_id")},
            {"service", "tellaro-store-simulator"}};
}

// Turns a pairing code into a device with its own token. Input is checked first, then the code is
// tried as a register account's code, and last as a one-time code from pairing_codes.
json SimulatorStore::pairConfirm(const json& body) {
    std::lock_guard lock(_mutex);
    if (_failedPairings >= kMaxFailedPairings) {
        throw ApiError(429, "pairing_locked",
                       "Trop de codes d’association erronés. Redémarrez le serveur pour obtenir un nouveau code.");
    }
    const json& code = member(body, "pairing_code");
    const json& name = member(body, "name");
    const json& publicKey = member(body, "public_key");
    // The type test must come first, because get_ref throws when the value is not a string.
    // Malformed requests end here or in the checks below and do not add to the count of failed
    // pairings.
    if (!isText(code) || code.get_ref<const std::string&>().empty() || code.get_ref<const std::string&>().size() > 64) {
        throw ApiError(422, "invalid_pairing_code", "Champ obligatoire ou invalide : pairing_code.");
    }
    const std::string deviceName = requiredText(name, "name", 80);
    crypto::Bytes keyBytes;
    // The length is checked on the decoded bytes: a key must decode to exactly 32 bytes, whatever
    // the length of its text.
    if (!isText(publicKey) || !crypto::base64Decode(publicKey.get_ref<const std::string&>(), keyBytes) ||
        keyBytes.size() != 32) {
        throw ApiError(422, "invalid_public_key", "Champ obligatoire ou invalide : public_key.");
    }
    // Codes are compared by hash, so the typed form has to match exactly what was hashed. Trimming
    // and upper-casing turn " ab12 " into "AB12"; a stored code must therefore have been hashed in
    // upper case.
    std::string normalised = trimmedText(code.get_ref<const std::string&>());
    for (char& c : normalised) {
        // The cast to unsigned char is needed because toupper has undefined behaviour for negative
        // values, which bytes above 127 can be as plain char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A register account's own code pairs that further register.
    if (auto account = pairAccountCode(tokenHash(normalised), deviceName, publicKey.get<std::string>())) {
        // A match ends the call here, so pairing_codes is not consulted and the primary register
        // set up below is not created.
        return *account;
    }
    // Using up the code and adding the device belong together. If a later step throws, the
    // rollback leaves the code unused and it can be tried again.
    SQLite::Transaction tx(*_db);
    // A code works once and until its expiry: used_by must still be NULL, and a code whose
    // expires_at equals the current millisecond is already refused.
    SQLite::Statement find(*_db, "SELECT 1 FROM pairing_codes WHERE code_hash=? AND used_by IS NULL AND expires_at>?");
    find.bind(1, tokenHash(normalised));
    find.bind(2, static_cast<std::int64_t>(nowMillis()));
    if (!find.executeStep()) {
        // The counter is a member, not a database value, so the rollback caused by the throw does
        // not undo it.
        ++_failedPairings;
        throw ApiError(403, "invalid_pairing_code", "Code d’association invalide, déjà utilisé ou expiré.");
    }
    const std::string deviceId = newId();
    // The plain token appears just in the answer; the devices table receives its hash. A register
    // that loses the token cannot get it back from that table.
    const std::string deviceToken = randomToken();
    const json registerObject = {{"id", newId()}, {"name", deviceName}, {"is_primary", true}};
    SQLite::Statement use(*_db, "UPDATE pairing_codes SET used_by=? WHERE code_hash=?");
    // Filling used_by with the new device's id is what makes the code fail the lookup next time,
    // and it records which device took it.
    use.bind(1, deviceId);
    use.bind(2, tokenHash(normalised));
    use.exec();
    SQLite::Statement add(*_db,
                          "INSERT INTO devices(id,name,public_key,token_hash,register,paired_at) VALUES(?,?,?,?,?,?)");
    add.bind(1, deviceId);
    add.bind(2, deviceName);
    add.bind(3, publicKey.get<std::string>());
    add.bind(4, tokenHash(deviceToken));
    add.bind(5, canonicalJson(registerObject));
    add.bind(6, isoUtc(nowMillis()));
    add.exec();
    // Every register gets one quota it may sell from at once and one it must acknowledge first.
    grantQuota(deviceId, 11, 20000, "active");
    grantQuota(deviceId, 9, 10000, "proposed");
    tx.commit();
    return {{"device_id", deviceId},      {"device_token", deviceToken},    {"epoch", meta("epoch")},
            {"shop_id", meta("shop_id")}, {"server_id", meta("server_id")}, {"server_public_key", _signingPublicKey},
            {"register", registerObject}};
}

// Needs a paired device first, then an employee's name and password. The result is a session token
// for online calls and a signed lease with the same permissions.
json SimulatorStore::login(const std::string& deviceToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const json& username = member(body, "username");
    const json& password = member(body, "password");
    // Non-text values get 422 but the same error code and message as a wrong password.
    if (!isText(username) || !isText(password)) {
        throw ApiError(422, "invalid_credentials", "Identifiant ou mot de passe incorrect.");
    }
    SQLite::Statement q(*_db, "SELECT id,display_name,password_hash,permissions FROM employees WHERE username=?");
    q.bind(1, username.get<std::string>());
    const bool found = q.executeStep();
    // The hash is computed even for an unknown name, so the answer time does not tell which names exist.
    const std::string stored = found ? q.getColumn(2).getString() : hashPassword("-");
    // The password check stands on the left so that it runs for unknown names too; with !found
    // first, the short circuit would skip it. The !found test is still needed, because an unknown
    // name with the password "-" would match the substitute hash.
    if (!checkPassword(password.get<std::string>(), stored) || !found) {
        throw ApiError(401, "invalid_credentials", "Identifiant ou mot de passe incorrect.");
    }
    const std::string employeeId = q.getColumn(0).getString();
    const std::string displayName = q.getColumn(1).getString();
    const json permissions = json::parse(q.getColumn(3).getString());
    const json registerObject =
        loginRegister(device.id, device.registerObject, employeeId, username.get<std::string>());
    // Read once, so that the lease's issue and expiry times and the session's expiry share one
    // starting point.
    const std::int64_t now = nowMillis();
    // The signature is made over exactly this object, so a changed claim no longer matches it.
    // Permissions are copied in as they stand at sign-in.
    const json claims = {{"device_id", device.id},
                         {"shop_id", meta("shop_id")},
                         {"epoch", meta("epoch")},
                         {"issued_at", isoUtc(now)},
                         {"expires_at", isoUtc(now + kLeaseMillis)},
                         {"permissions", permissions},
                         {"employee_name", displayName},
                         {"employee_id", employeeId}};
    const std::string sessionToken = randomToken();
    SQLite::Statement add(*_db, "INSERT INTO sessions(token_hash,device_id,employee_id,expires_at) VALUES(?,?,?,?)");
    add.bind(1, tokenHash(sessionToken));
    // The session is tied to this device as well as to the employee, and just the hash of its
    // token is stored.
    add.bind(2, device.id);
    add.bind(3, employeeId);
    add.bind(4, static_cast<std::int64_t>(now + kSessionMillis));
    add.exec();
    return {{"session_token", sessionToken},
            {"offline_lease", {{"claims", claims}, {"signature", _signingKey->sign(claims)}}},
            {"register", registerObject},
            {"permissions", permissions},
            {"employee_id", employeeId},
            {"display_name", displayName}};
}

// Builds the answer in layers, and the order decides who wins: shop data, then the catalogue
// additions, then the start options. It takes no lock itself; shopBootstrap locks and has released
// the mutex again when addCatalogueBootstrap is called.
json SimulatorStore::bootstrap(const std::string& deviceToken, const std::string& sessionToken) {
    json answer = shopBootstrap(deviceToken, sessionToken);
    addCatalogueBootstrap(answer);
    // The start option's choices win over the defaults.
    for (const auto& [name, on] : _options.capabilities) {
        // Indexing also creates entries, so an option can add a capability that the defaults do
        // not list.
        answer["capabilities"][name] = on;
    }
    // An empty option leaves the answer's own site address, if there is one, untouched.
    if (!_options.platformSiteUrl.empty()) {
        answer["platform_shop"]["site_url"] = _options.platformSiteUrl;
    }
    return answer;
}

// Device and session are both checked before anything is read, and the whole answer is put
// together under one lock, so its parts describe the same moment.
json SimulatorStore::shopBootstrap(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken);
    // Permissions and employee come from the session, the register and last sequence from the
    // device. The catalogue starts from position 0; later pages are fetched through catalogChanges
    // with a cursor.
    return {{"epoch", meta("epoch")},
            {"server_id", meta("server_id")},
            {"shop_id", meta("shop_id")},
            {"last_sequence", device.lastSequence},
            {"shop", {{"id", meta("shop_id")}, {"name", "Épicerie Wend-Panga"}, {"currency", "XOF"}}},
            {"warehouses", json::array({{{"id", meta("warehouse_id")}, {"name", "Magasin principal"}}})},
            {"categories", json::parse(meta("categories"))},
            {"business_profile", businessProfileObject()},
            {"capabilities",
             {{"customer_directory", true},
              {"grocery_receipts", true},
              {"ticket_customers", true},
              {"manual_invoices", true},
              {"document_accounts", true},
              {"product_categories", true},
              {"scan_companion", true},
              {"scan_unit_entry", true},
              {"unit_identifiers", true},
              {"proforma_invoices", true},
              {"platform_stock_publish", true},
              {"platform_workspace", true},
              {"multi_register_installation", true},
              {"register_accounts", true},
              {"platform_messaging", true},
              {"platform_messaging_cache", true},
              {"platform_notifications", true},
              {"platform_community", true},
              {"platform_reviews_cache", true},
              {"statistics", true},
              {"statistics_customer_filters", true},
              {"stock_history", true},
              {"platform_subscription", true},
              {"platform_finance", true}}},
            {"permissions", session.permissions},
            {"employee", {{"id", session.employeeId}, {"display_name", session.displayName}}},
            {"register", device.registerObject},
            {"catalog", catalogPage(0)},
            {"quotas", deviceQuotas(device.id)}};
}

json SimulatorStore::catalogChanges(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& cursor) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    // The returned session is not used. The call is there to stop the request when the session is
    // not accepted.
    requireSession(device, sessionToken);
    return catalogPage(parseCursor(cursor));
}

// Text counterpart of catalogChanges that remembers pages already built. The cache is keyed by
// position alone and shared between devices, so page text must not depend on the device or session
// asking.
std::string SimulatorStore::catalogChangesText(const std::string& deviceToken, const std::string& sessionToken,
                                               const std::string& cursor) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    const std::int64_t after = parseCursor(cursor);
    // Read through the sequence's index: no walk of the catalogue.
    std::string state = meta("catalog_generation") + '\n' + optionalMeta("categories").value_or("[]") + '\n' +
                        std::to_string(_db->execAndGet("SELECT coalesce(max(sequence),0) FROM products").getInt64());
    // The state joins the catalogue generation, the categories and the highest product sequence.
    // If that sequence goes from 40 to 41, the texts differ and all remembered pages are dropped.
    // A product change that alters none of the three parts would keep serving old pages.
    if (state != _catalogPageTexts.state) {
        // State and pages are replaced together, so pages built for an older state cannot remain
        // beside the new one.
        _catalogPageTexts = {std::move(state), {}};
    }
    const auto kept = _catalogPageTexts.pages.find(after);
    if (kept != _catalogPageTexts.pages.end()) {
        return kept->second;
    }
    // The page is built on first request and kept for the next. The return type is a value, so the
    // caller gets a copy that stays valid after a later call empties the cache.
    return _catalogPageTexts.pages.emplace(after, catalogPageText(after)).first->second;
}

} // namespace tlr::sim
