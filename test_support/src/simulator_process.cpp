/*
 * Runs the store simulator as a child process, takes its start-up JSON from the first line of its
 * output and talks to its HTTPS API over the loopback interface. Once the SimulatorProcess
 * constructor returns, that line is parsed and password lookups read from it. SimulatorApi is
 * independent of the process object and needs only the port. Its requests take their tokens from
 * the object's public members at the moment of the call, and their results become an ApiReply
 * whether or not the exchange succeeded.
 */
#include "test_support/simulator_process.h"

#include "tlr_contracts/canonical_json.h"

#include <httplib.h>

#include <chrono>
#include <iterator>
#include <stdexcept>

namespace tlr::test {

namespace {
constexpr int kStartMillis = 60000;

std::vector<std::string> commandLine(const std::string& dataDir, std::vector<std::string> extraArgs, int port) {
    std::vector<std::string> args = {storeSimulatorProgram(), "--data", dataDir, "--port", std::to_string(port),
                                     "--print-json"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}
} // namespace

std::string storeSimulatorProgram() {
    return TLR_STORE_SIMULATOR_PATH;
}

SimulatorProcess::SimulatorProcess(const std::string& dataDir, std::vector<std::string> extraArgs, int port,
                                   bool keepOutput)
    : _process(commandLine(dataDir, std::move(extraArgs), port)) {
    // The first line on stdout is the start-up information; it is printed once the port is bound. Unless the
    // test reads them, nothing reads the simulator's output after it.
    const bool started = _process.waitForText("\n", kStartMillis);
    const std::string line = _process.output().substr(0, _process.output().find('\n'));
    // printed() depends on keepOutput, because without it the output is closed here.
    if (!keepOutput || !started) {
        _process.closeOutput();
    }
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // here rather than through stop().
    if (!started) {
        _process.signalAndWait(SIGTERM);
        throw std::runtime_error("the store simulator did not start");
    }
    _info = nlohmann::json::parse(line);
}

SimulatorProcess::~SimulatorProcess() {
    stop();
}

std::string SimulatorProcess::password(const std::string& username) const {
    for (const auto& e : _info.at("employees")) {
        if (e.at("username") == username) {
            return e.at("password").get<std::string>();
        }
    }
    throw std::runtime_error("no demo employee " + username);
}

// Reads in steps of 20 ms and searches from the newest line back, so a key printed twice yields
// its latest value. The first line, the start-up information, is left out: of lines A, B, C it
// tries C, then B. Lines that are not JSON are passed over without an exception. JSON null means
// that the time ran out or the process ended.
nlohmann::json SimulatorProcess::printed(const std::string& key, int millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
        _process.readFor(20);
        const auto lines = _process.lines();
        for (auto line = lines.rbegin(); line != lines.rend() && std::next(line) != lines.rend(); ++line) {
            const nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
            if (parsed.is_object() && parsed.contains(key)) {
                return parsed.at(key);
            }
        }
        // Tested after the search, so a limit of 0 still reads and searches once.
        if (std::chrono::steady_clock::now() >= deadline || !_process.running()) {
            return nullptr;
        }
    }
}

bool SimulatorProcess::running() {
    return _process.running();
}

// The destructor calls this again after an explicit stop, so signalAndWait has to cope with a
// process that has already ended.
int SimulatorProcess::stop() {
    return _process.signalAndWait(SIGTERM);
}

int SimulatorProcess::waitForExit(int timeoutMs) {
    return _process.waitForExit(timeoutMs);
}

SimulatorApi::SimulatorApi(int port) : _client(std::make_unique<httplib::SSLClient>("127.0.0.1", port)) {
    // The tests compare the certificate with the printed pin themselves; the register pins it for real.
    _client->enable_server_certificate_verification(false);
    _client->set_connection_timeout(5, 0);
    _client->set_read_timeout(15, 0);
}

SimulatorApi::~SimulatorApi() = default;

namespace {
httplib::Headers headers(const SimulatorApi& api) {
    httplib::Headers h{{"accept", "application/json"}};
    // An empty token leaves its header out, which lets one client make calls both with and without
    // a device or an employee session.
    if (!api.deviceToken.empty()) {
        h.emplace("authorization", "Bearer " + api.deviceToken);
    }
    if (!api.sessionToken.empty()) {
        h.emplace("x-employee-session", api.sessionToken);
    }
    return h;
}

ApiReply reply(const httplib::Result& r) {
    ApiReply out;
    // A failed exchange returns the ApiReply with its default values. A body that does not parse
    // becomes JSON null, while raw keeps the text received.
    if (!r) {
        return out;
    }
    out.status = r->status;
    out.raw = r->body;
    try {
        out.body = nlohmann::json::parse(r->body);
    } catch (const std::exception&) {
        out.body = nullptr;
    }
    return out;
}
} // namespace

ApiReply SimulatorApi::get(const std::string& path) {
    return reply(_client->Get(("/api/v1" + path).c_str(), headers(*this)));
}

ApiReply SimulatorApi::post(const std::string& path, const nlohmann::json& body) {
    return postRaw(path, canonicalJson(body));
}

ApiReply SimulatorApi::postRaw(const std::string& path, const std::string& bytes) {
    return reply(_client->Post(("/api/v1" + path).c_str(), headers(*this), bytes, "application/json"));
}

ApiReply SimulatorApi::postBytes(const std::string& path, const std::string& bytes, const std::string& contentType,
                                 const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    httplib::Headers h = headers(*this);
    // Headers is a multimap: an extra header named like a standard one is added beside it and does
    // not replace it.
    for (const auto& [name, value] : extraHeaders) {
        h.emplace(name, value);
    }
    return reply(_client->Post(("/api/v1" + path).c_str(), h, bytes, contentType.c_str()));
}

} // namespace tlr::test
