#pragma once

// The store simulator seen through a store server double that presents the simulator's own certificate: every
// request is passed on to the simulator and its answer handed back, so that a test can hold answers back or
// rewrite the data they carry while the register talks to the real thing (pairing, sessions and all).

#include "test_support/fake_store_server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlr::test {

class SimulatorTap {
public:
    // Serves on a free port with the certificate and key the simulator keeps in `dataDir`, passing everything
    // on to the simulator on 127.0.0.1:`simulatorPort`.
    SimulatorTap(const std::string& dataDir, int simulatorPort);
    ~SimulatorTap();
    SimulatorTap(const SimulatorTap&) = delete;
    SimulatorTap& operator=(const SimulatorTap&) = delete;

    std::string url() const;

    // From now on, the answers to the requests `pick` chooses wait (their request has reached the simulator)
    // until release(), at most `limit`.
    using Pick = std::function<bool(const RecordedRequest&)>;
    void hold(Pick pick, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Lets every held answer go and holds no more.
    void release();
    // Answers waiting right now, and requests passed on whose answer has not left yet (held or not).
    std::size_t holding() const;
    std::size_t inFlight() const;

    // The data of each successful JSON answer (the envelope's "data") goes through `rewrite`, which may change
    // it; none rewrites nothing.
    using Rewrite = std::function<void(const RecordedRequest&, nlohmann::json& data)>;
    void rewrite(Rewrite rewrite);

    struct Answer {
        std::string method;
        std::string path;
        int status = 0;
        nlohmann::json data; // the envelope's data as the simulator sent it, null when the answer was no envelope
    };
    // Every answer passed back, in order, with the data as the simulator sent it.
    std::vector<Answer> answers() const;
    void clearAnswers();

    // Every request received (the double's own record).
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

// The members a wrong-typed answer can replace: a path of object keys and list positions below `data`, each
// object member and the first element of each list, down to `depth` levels.
using JsonPath = std::vector<std::string>;
std::vector<JsonPath> memberPaths(const nlohmann::json& data, int depth);
// The value at `path` (null when it is not there) and a copy of `data` with it replaced.
const nlohmann::json* memberAt(const nlohmann::json& data, const JsonPath& path);
nlohmann::json replacedAt(nlohmann::json data, const JsonPath& path, nlohmann::json value);
// The values of other JSON types put in place of `value`: text for an object, an object for a list, a number for
// a text, a list for a number or a truth value, and null for anything that is not null.
std::vector<nlohmann::json> wrongTypedFor(const nlohmann::json& value);
std::string pathText(const JsonPath& path);

} // namespace tlr::test
