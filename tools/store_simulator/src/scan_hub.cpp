#include "scan_hub.h"

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"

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

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ApiError invalidReceiver() {
    return ApiError(400, "invalid_scan_receiver", "Requête du récepteur de scans invalide.");
}

const json& member(const json& body, const char* key) {
    static const json null;
    const auto found = body.find(key);
    return found == body.end() ? null : *found;
}

std::string uuidOf(const json& value) {
    try {
        return uuidValue(value, "id");
    } catch (const DomainError&) {
        throw invalidReceiver();
    }
}

} // namespace

ScanHub::ScanHub() : _phone{newId(), "Téléphone de démonstration", randomToken()} {
    _phoneTokenHash = tokenHash(_phone.token);
}

void ScanHub::requirePhone(const std::string& token) const {
    if (token.empty() || tokenHash(token) != _phoneTokenHash) {
        throw ApiError(401, "scan_phone_unauthorized",
                       "Téléphone non associé. Scannez le QR code du menu Tellaro Scan.");
    }
}

void ScanHub::purge(Register& reg, std::int64_t now) {
    std::erase_if(reg.events, [now](const Event& event) {
        return now - event.createdMs > (event.answered ? kAnswerLifetimeMs : kEventLifetimeMs);
    });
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
    for (const auto& event : reg.events) {
        if (!event.answered && events.size() < kMaxEventsPerReply) {
            events.push_back({{"id", event.id}, {"code", event.code}, {"context_id", event.contextId}});
        }
    }
    return {{"phones", json::array({{{"id", _phone.id}, {"name", _phone.name}}})},
            {"register", registerName},
            {"events", std::move(events)}};
}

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
    requirePhone(phoneToken);
    const json& device = member(body, "device_id");
    if (!device.is_string()) {
        throw ApiError(400, "invalid_scan", "Caisse inconnue.");
    }
    const std::string id = uuidValue(member(body, "id"), "id");
    const std::string code = scanCode(member(body, "code"));

    std::lock_guard lock(_mutex);
    const std::int64_t now = nowMs();
    const auto found = _registers.find(device.get<std::string>());
    if (found == _registers.end() || found->second.receiverId.empty() ||
        now - found->second.lastPollMs > kReceiverSilenceMs) {
        throw ApiError(409, "scan_register_offline", "La caisse n’écoute pas le téléphone. Ouvrez la caisse sur le PC.",
                       true);
    }
    Register& reg = found->second;
    purge(reg, now);
    for (const auto& event : reg.events) {
        if (event.id == id) {
            return status(event); // the phone resent a scan it already made
        }
    }
    reg.events.push_back({id, code, reg.contextId, now, false, json()});
    return status(reg.events.back());
}

json ScanHub::phoneAnswer(const std::string& phoneToken, const std::string& eventId) {
    requirePhone(phoneToken);
    std::lock_guard lock(_mutex);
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
