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

    // The phone side. POST "/scan/phone/scans" {"device_id", "id", "code"}: queues the scan for that register,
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

    void requirePhone(const std::string& token) const;
    void purge(Register& reg, std::int64_t now);
    static nlohmann::json status(const Event& event);

    mutable std::mutex _mutex;
    Phone _phone;
    std::string _phoneTokenHash;
    std::map<std::string, Register> _registers;
};

} // namespace tlr::sim
