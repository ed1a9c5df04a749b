#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tlr::sim {

// The relay between the phones of the scanning companion and the registers' receivers, kept in memory: a
// phone's scan waits for the register's receiver, which collects it with its next poll and sends the answer
// back with a later one; the phone then reads the answer.
//
// The simulator has one demo phone, paired with every register of the demo shop; its token is made at each
// start and printed with the other demo credentials.
class ScanHub {
public:
    struct Phone {
        std::string id;
        std::string name;
        std::string token;
    };

    ScanHub();

    const Phone& demoPhone() const { return _phone; }

    // POST "/scan/receiver" of a register (already authenticated): records its receiver id, context, mode
    // and readiness, stores the answers it carries, and returns {"phones", "register", "events"}.
    nlohmann::json receiver(const std::string& deviceId, const std::string& registerName, const nlohmann::json& body);
    // POST "/scan/close": forgets the register's receiver when it is the one named.
    nlohmann::json close(const std::string& deviceId, const nlohmann::json& body);

    // POST "/scan/pairings" of a register: a one-time code of 43 characters of [A-Za-z0-9_-] that pairs one
    // phone with that register, {"pairing_code", "expires_at"} (now + 10 minutes).
    nlohmann::json createPairing(const std::string& deviceId, const nlohmann::json& body);
    // POST "/scan/phones/revoke" {"receiver_id", "phone_id"}: the phone no longer scans for that register and
    // leaves its "phones".
    nlohmann::json revokePhone(const std::string& deviceId, const nlohmann::json& body);

    // The phone side. POST "/scan/phone/pair" {"pairing_code", "name"} (no token): uses the code up and
    // pairs a new phone with the code's register, {"phone_id", "token", "device_id"}.
    nlohmann::json pairPhone(const nlohmann::json& body);
    // POST "/scan/phone/scans" {"device_id", "id", "code"}: queues the scan for that register,
    // stamped with the context its receiver reported last; the same id again is the same scan.
    nlohmann::json phoneScan(const std::string& phoneToken, const nlohmann::json& body);
    // GET "/scan/phone/scans/<id>": {"id", "status": "queued" or "answered", "answer" once answered}.
    nlohmann::json phoneAnswer(const std::string& phoneToken, const std::string& eventId);

private:
    struct Event {
        std::string id;
        std::string code;
        std::string contextId;
        std::int64_t createdMs = 0;
        bool answered = false;
        nlohmann::json answer;
    };
    struct Register {
        std::string receiverId;
        std::string contextId;
        std::string mode = "idle";
        bool ready = false;
        std::int64_t lastPollMs = 0;
        std::vector<Event> events;
    };

    struct PairingCode {
        std::string deviceId;
        std::int64_t expiresMs = 0;
    };
    struct PairedPhone {
        Phone phone;
        std::string deviceId;
    };

    // The phone behind a token; a paired phone scans only for its own register.
    const Phone& requirePhone(const std::string& token, const std::string& deviceId = {}) const;
    nlohmann::json phonesOf(const std::string& deviceId) const;
    void purge(Register& reg, std::int64_t now);
    static nlohmann::json status(const Event& event);

    mutable std::mutex _mutex;
    Phone _phone;
    std::string _phoneTokenHash;
    std::map<std::string, Register> _registers;
    std::map<std::string, PairingCode> _codes;        // by the hash of the code
    std::map<std::string, PairedPhone> _pairedPhones; // by the hash of the token
    std::map<std::string, bool> _demoRevoked;         // registers that removed the demo phone
};

} // namespace tlr::sim
