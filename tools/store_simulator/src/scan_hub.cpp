/*
 * Keeps in memory, behind one mutex, which phones may scan for which register and the scans each
 * register still has to answer. A register calls receiver repeatedly: each call refreshes its
 * state, matches the answers it brings to queued scans and hands out scans still open. A newly
 * paired phone trades a one-time code for a token, queues scans with it and asks for their status
 * until an answer appears. Methods that take a request body check its shape before taking the
 * lock; requirePhone, phonesOf and purge expect the caller to hold it already.
 */
#include "scan_hub.h"

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"

#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>

using nlohmann::json;

namespace tlr::sim {

namespace {

// A receiver that has not polled for this long no longer takes scans.
constexpr std::int64_t kReceiverSilenceMs = 10'000;
// An unanswered scan is dropped after this long; an answered one is kept so long for its phone to read.
constexpr std::int64_t kEventLifetimeMs = 120'000;
constexpr std::int64_t kAnswerLifetimeMs = 600'000;
constexpr std::size_t kMaxEventsPerRegister = 1000;
constexpr std::size_t kMaxEventsPerReply = 20;
constexpr std::int64_t kPairingCodeLifetimeMs = 10 * 60 * 1000;
constexpr std::size_t kMaxPendingCodes = 200;
constexpr std::size_t kMaxPairedPhones = 500;

// Wall-clock time, used for pairing codes because their expiry is sent out as a date.
std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats epoch milliseconds as UTC text with milliseconds: 0 becomes 1970-01-01T00:00:00.000Z.
std::string isoUtc(std::int64_t millis) {
    return toUtf8(QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs));
}

// Steady time for polls and scan ages, so that changing the system clock can neither silence a
// register nor expire a scan. Its origin differs from that of wallMs, so the two must not be
// compared.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ApiError invalidReceiver() {
    return ApiError(400, "invalid_scan_receiver", "Requête du récepteur de scans invalide.");
}

// Reports a malformed id as the receiver's 400 error instead of letting the DomainError through.
std::string uuidOf(const json& value) {
    try {
        return uuidValue(value, "id");
    } catch (const DomainError&) {
        throw invalidReceiver();
    }
}

} // namespace

// The demo phone lives outside _pairedPhones: it does not count towards kMaxPairedPhones, and its
// removal is recorded per register in _demoRevoked.
ScanHub::ScanHub() : _phone{newId(), "Téléphone de démonstration", randomToken()} {
    _phoneTokenHash = tokenHash(_phone.token);
}

// Looks the token up by hash, the demo phone first. An empty deviceId skips the register check,
// which phoneAnswer relies on because its request names no register. The result refers to a member
// or a map entry, so use it only while the lock is held.
const ScanHub::Phone& ScanHub::requirePhone(const std::string& token, const std::string& deviceId) const {
    const auto unauthorized = [] {
        return ApiError(401, "scan_phone_unauthorized",
                        "Téléphone non associé. Scannez le QR code du menu Tellaro Scan.");
    };
    if (token.empty()) {
        throw unauthorized();
    }
    const std::string hash = tokenHash(token);
    if (hash == _phoneTokenHash) {
        const auto revoked = _demoRevoked.find(deviceId);
        if (!deviceId.empty() && revoked != _demoRevoked.end() && revoked->second) {
            throw unauthorized();
        }
        return _phone;
    }
    const auto paired = _pairedPhones.find(hash);
    if (paired == _pairedPhones.end() || (!deviceId.empty() && paired->second.deviceId != deviceId)) {
        throw unauthorized();
    }
    return paired->second.phone;
}

// Lists what the register may show of its phones, id and name only; tokens stay out of the reply.
json ScanHub::phonesOf(const std::string& deviceId) const {
    json phones = json::array();
    const auto revoked = _demoRevoked.find(deviceId);
    if (revoked == _demoRevoked.end() || !revoked->second) {
        phones.push_back({{"id", _phone.id}, {"name", _phone.name}});
    }
    for (const auto& [hash, paired] : _pairedPhones) {
        if (paired.deviceId == deviceId) {
            phones.push_back({{"id", paired.phone.id}, {"name", paired.phone.name}});
        }
    }
    return phones;
}

json ScanHub::createPairing(const std::string& deviceId, const json& body) {
    uuidOf(member(body, "receiver_id"));
    std::lock_guard lock(_mutex);
    const std::int64_t now = wallMs();
    // Expired codes go first, so that they do not count towards the limit checked next.
    std::erase_if(_codes, [now](const auto& entry) { return entry.second.expiresMs <= now; });
    if (_codes.size() >= kMaxPendingCodes) {
        throw ApiError(429, "scan_pairing_limit", "Trop de codes d’association en attente. Réessayez plus tard.", true);
    }
    const std::string code = randomToken(); // 43 characters of the URL-safe alphabet
    const std::int64_t expires = now + kPairingCodeLifetimeMs;
    // Only the hash is stored as the key; the code itself leaves in the reply and cannot be read
    // back from the map.
    _codes[tokenHash(code)] = {deviceId, expires};
    return {{"pairing_code", code}, {"expires_at", isoUtc(expires)}};
}

json ScanHub::revokePhone(const std::string& deviceId, const json& body) {
    uuidOf(member(body, "receiver_id"));
    const json& phoneId = member(body, "phone_id");
    if (!phoneId.is_string()) {
        throw ApiError(422, "invalid_scan_phone", "Téléphone inconnu.");
    }
    std::lock_guard lock(_mutex);
    bool revoked = false;
    if (phoneId.get_ref<const std::string&>() == _phone.id) {
        // A register without an entry gets a default of false here, so the first removal reports
        // true and a repeated one false.
        revoked = !_demoRevoked[deviceId];
        _demoRevoked[deviceId] = true;
    }
    // The erase stands on the left of the || so that it runs even when the demo phone has already
    // set revoked.
    revoked = std::erase_if(_pairedPhones,
                            [&](const auto& entry) {
                                return entry.second.deviceId == deviceId && entry.second.phone.id == phoneId;
                            }) > 0 ||
              revoked;
    // Revoking a phone that is already gone is not a failure: the register's list may be a poll behind.
    return {{"revoked", revoked}};
}

// Checks the code, then the phone limit, and only then uses the code up. A refusal for too many
// phones therefore leaves the code valid until it expires.
json ScanHub::pairPhone(const json& body) {
    const json& code = member(body, "pairing_code");
    const std::string name = requiredText(member(body, "name"), "name", 100);
    if (!code.is_string() || code.get_ref<const std::string&>().empty() ||
        code.get_ref<const std::string&>().size() > 100) {
        throw ApiError(422, "invalid_scan_pairing", "Code d’association invalide.");
    }
    std::lock_guard lock(_mutex);
    const std::int64_t now = wallMs();
    const auto found = _codes.find(tokenHash(code.get<std::string>()));
    if (found == _codes.end() || found->second.expiresMs <= now) {
        if (found != _codes.end()) {
            _codes.erase(found);
        }
        throw ApiError(410, "scan_pairing_expired",
                       "Code d’association expiré. Affichez un nouveau QR code sur le PC.");
    }
    if (_pairedPhones.size() >= kMaxPairedPhones) {
        throw ApiError(429, "scan_pairing_limit", "Trop de téléphones associés.", true);
    }
    // Copied before the erase, which invalidates found.
    const std::string deviceId = found->second.deviceId;
    _codes.erase(found); // one use
    PairedPhone paired{{newId(), name, randomToken()}, deviceId};
    // Built before paired is moved into the map, since it reads the phone's id and token.
    const json reply = {{"phone_id", paired.phone.id}, {"token", paired.phone.token}, {"device_id", deviceId}};
    _pairedPhones[tokenHash(paired.phone.token)] = std::move(paired);
    return reply;
}

// Age counts from creation, even for answered scans: one answered after 100 s is kept for another
// 500 s, not 600 s. An age equal to the limit is still kept.
void ScanHub::purge(Register& reg, std::int64_t now) {
    std::erase_if(reg.events, [now](const Event& event) {
        return now - event.createdMs > (event.answered ? kAnswerLifetimeMs : kEventLifetimeMs);
    });
    // New scans are appended, so the front holds the oldest. phoneScan purges before it appends,
    // so a list can reach 1,001 entries; the next purge then drops the first one.
    if (reg.events.size() > kMaxEventsPerRegister) {
        reg.events.erase(reg.events.begin(),
                         reg.events.begin() + static_cast<std::ptrdiff_t>(reg.events.size() - kMaxEventsPerRegister));
    }
}

json ScanHub::status(const Event& event) {
    json reply = {{"id", event.id}, {"status", event.answered ? "answered" : "queued"}};
    if (event.answered) {
        reply["answer"] = event.answer;
    }
    return reply;
}

// One poll of a register. The order matters: old scans are purged, then answers are applied, then
// open scans are collected, so a scan answered in this request is not handed out again by it.
json ScanHub::receiver(const std::string& deviceId, const std::string& registerName, const json& body) {
    const std::string receiverId = uuidOf(member(body, "receiver_id"));
    const std::string contextId = uuidOf(member(body, "context_id"));
    const json& mode = member(body, "mode");
    const json& ready = member(body, "ready");
    const json& results = member(body, "results");
    if (!mode.is_string() || !ready.is_boolean() || !results.is_array()) {
        throw invalidReceiver();
    }
    ScanModes::parse(mode.get<std::string>()); // "invalid_scan" for an unknown mode
    // An answer the phone could not be matched with is left out rather than refused: refusing the request
    // would keep it, and every answer sent with it, waiting on the register for good.
    std::vector<std::pair<std::string, json>> answers;
    for (const auto& answer : results) {
        if (!answer.is_object()) {
            continue;
        }
        try {
            answers.emplace_back(uuidValue(member(answer, "id"), "id"), answer);
        } catch (const DomainError&) {
        }
    }

    std::lock_guard lock(_mutex);
    const std::int64_t now = nowMs();
    // The first poll creates the register's entry; until then phoneScan treats the register as
    // offline.
    Register& reg = _registers[deviceId];
    purge(reg, now);
    reg.receiverId = receiverId;
    reg.contextId = contextId;
    reg.mode = mode.get<std::string>();
    reg.ready = ready.get<bool>();
    reg.lastPollMs = now;
    // The first answer to a scan is the one its phone gets; a resent answer changes nothing.
    for (const auto& [id, answer] : answers) {
        for (auto& event : reg.events) {
            if (event.id == id && !event.answered) {
                event.answered = true;
                event.answer = answer;
            }
        }
    }
    json events = json::array();
    // Handing a scan out does not mark it, so it is repeated at each poll until it is answered or
    // purged, which covers a lost reply. With 25 open scans the oldest 20 are sent, and the other
    // 5 follow as those are answered.
    for (const auto& event : reg.events) {
        if (!event.answered && events.size() < kMaxEventsPerReply) {
            events.push_back({{"id", event.id}, {"code", event.code}, {"context_id", event.contextId}});
        }
    }
    return {{"phones", phonesOf(deviceId)}, {"register", registerName}, {"events", std::move(events)}};
}

// Acts only when the named receiver is still the current one, so a late close from a replaced
// receiver cannot cut off its successor. Queued scans stay in place for the next receiver.
json ScanHub::close(const std::string& deviceId, const json& body) {
    const std::string receiverId = uuidOf(member(body, "receiver_id"));
    std::lock_guard lock(_mutex);
    const auto found = _registers.find(deviceId);
    const bool closed = found != _registers.end() && found->second.receiverId == receiverId;
    if (closed) {
        found->second.receiverId.clear();
        found->second.ready = false;
        found->second.lastPollMs = 0;
    }
    return {{"closed", closed}};
}

json ScanHub::phoneScan(const std::string& phoneToken, const json& body) {
    const json& device = member(body, "device_id");
    if (!device.is_string()) {
        throw ApiError(400, "invalid_scan", "Caisse inconnue.");
    }
    const std::string id = uuidValue(member(body, "id"), "id");
    const std::string code = scanCode(member(body, "code"));

    std::lock_guard lock(_mutex);
    requirePhone(phoneToken, device.get<std::string>());
    const std::int64_t now = nowMs();
    const auto found = _registers.find(device.get<std::string>());
    // Three cases count as offline: never polled, closed (empty receiverId), or silent for more
    // than 10 s. A gap of exactly 10,000 ms still passes.
    if (found == _registers.end() || found->second.receiverId.empty() ||
        now - found->second.lastPollMs > kReceiverSilenceMs) {
        throw ApiError(409, "scan_register_offline", "La caisse n’écoute pas le téléphone. Ouvrez la caisse sur le PC.",
                       true);
    }
    Register& reg = found->second;
    purge(reg, now);
    // The search comes after the purge, so an id whose earlier scan has expired is queued as a new
    // one.
    for (const auto& event : reg.events) {
        if (event.id == id) {
            return status(event); // the phone resent a scan it already made
        }
    }
    // The context is copied at scan time; a later change of context on the register does not alter
    // scans already queued.
    reg.events.push_back({id, code, reg.contextId, now, false, json()});
    return status(reg.events.back());
}

// The request carries only the scan's id, so the queues of all registers are searched. Nothing is
// purged or changed here, and reading an answer does not remove it, so the phone can ask again.
json ScanHub::phoneAnswer(const std::string& phoneToken, const std::string& eventId) {
    std::lock_guard lock(_mutex);
    requirePhone(phoneToken);
    for (const auto& [device, reg] : _registers) {
        for (const auto& event : reg.events) {
            if (event.id == eventId) {
                return status(event);
            }
        }
    }
    throw ApiError(404, "scan_unknown", "Scan inconnu ou expiré.");
}

} // namespace tlr::sim
