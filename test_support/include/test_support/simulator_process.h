#pragma once

#include "test_support/child_process.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class SSLClient;
}

namespace tlr::test {

// The store simulator program of this build.
std::string storeSimulatorProgram();

// The store simulator run as a separate process on a free loopback port, as the demo runs it.
class SimulatorProcess {
public:
    // Starts the simulator on `dataDir` with --print-json and reads its start-up line. `port` 0 picks a
    // free port. Throws std::runtime_error when it does not start within the deadline. With `keepOutput` the
    // later lines (the demo e-mails) stay readable through printed(); otherwise nothing reads them.
    explicit SimulatorProcess(const std::string& dataDir, std::vector<std::string> extraArgs = {}, int port = 0,
                              bool keepOutput = false);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    const nlohmann::json& info() const { return _info; }
    int port() const { return _info.at("port").get<int>(); }
    std::string url() const { return _info.at("url").get<std::string>(); }
    std::string pin() const { return _info.at("certificate_pin").get<std::string>(); }
    std::string pairingCode(std::size_t i = 0) const { return _info.at("pairing_codes").at(i).get<std::string>(); }
    std::string password(const std::string& username) const;
    // The newest JSON line printed after the start-up line whose object has the member `key`, waiting up to
    // `millis` for one to come; null when none came (or the output is not kept).
    nlohmann::json printed(const std::string& key, int millis = 5000);

    // SIGTERM and wait; returns the exit status (as waitpid reports it), or -1 when it was already reaped.
    int stop();
    // Waits for the process to end by itself; returns its exit code, or -1 on a signal or a time-out.
    int waitForExit(int timeoutMs);
    bool running();

private:
    ChildProcess _process;
    nlohmann::json _info;
};

struct ApiReply {
    int status = 0;      // 0 when the connection failed
    nlohmann::json body; // parsed JSON, or null when the body was not JSON
    std::string raw;
    const nlohmann::json& data() const { return body.at("data"); }
    std::string errorCode() const { return body.is_object() ? body.value("error_code", std::string()) : std::string(); }
};

// A plain HTTPS client of the simulator for route tests (loopback only).
class SimulatorApi {
public:
    explicit SimulatorApi(int port);
    ~SimulatorApi();

    std::string deviceToken;
    std::string sessionToken;

    ApiReply get(const std::string& path);
    // Sends the canonical JSON of the body.
    ApiReply post(const std::string& path, const nlohmann::json& body);
    // Sends the bytes as they are.
    ApiReply postRaw(const std::string& path, const std::string& bytes);
    // Sends the bytes as they are, with their content type and further headers.
    ApiReply postBytes(const std::string& path, const std::string& bytes, const std::string& contentType,
                       const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

private:
    std::unique_ptr<httplib::SSLClient> _client;
};

} // namespace tlr::test
