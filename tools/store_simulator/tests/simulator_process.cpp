/*
 * Starts the store simulator as a child process and gives the tests an HTTPS client for it. The
 * constructor forks, executes the program and blocks until the first line on its stdout, whose
 * JSON supplies the start-up information and the demo passwords. From then on _pid is the shared
 * state: it is positive while there is a child to reap and -1 afterwards, so stopping, waiting and
 * destroying can follow each other in any order. The client depends only on a port, and its public
 * token fields decide which headers a request carries.
 */
#include "simulator_process.h"

#include "tlr_contracts/canonical_json.h"

#include <httplib.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tlr::test {

namespace {
// Limits the whole wait for the start-up line, not each single read.
constexpr int kStartMillis = 60000;
}

SimulatorProcess::SimulatorProcess(const std::string& dataDir, std::vector<std::string> extraArgs, int port) {
    std::vector<std::string> args = {TLR_STORE_SIMULATOR_PATH, "--data",      dataDir, "--port",
                                     std::to_string(port),     "--print-json"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The pointers lead into the strings of args, which must not change from here on. The array is
    // built before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t parent = ::getpid();
    _pid = ::fork();
    if (_pid == 0) {
        // Only async-signal-safe calls until exec. The simulator ends with the test process, even when that
        // one is killed, so no server is left running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, its death signal would never arrive. A
        // changed parent id reveals that case, and the child gives up.
        if (::getppid() != parent) {
            ::_exit(126);
        }
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (_pid < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the store simulator");
    }
    // The first line on stdout is the start-up information; it is printed once the port is bound.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMillis);
    // The line may arrive in several pieces. The parent has closed its own copy of the write end,
    // so a child that dies early shows up as end of file instead of a wait until the deadline.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The destructor does not run when a constructor throws, so the child has to be ended and
    // reaped here.
    if (line.find('\n') == std::string::npos) {
        stop();
        throw std::runtime_error("the store simulator did not start");
    }
    _info = nlohmann::json::parse(line.substr(0, line.find('\n')));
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

// waitpid with WNOHANG returns 0 while the child lives. Once it has ended, this call reaps it and
// clears _pid, so that a later stop() cannot signal a process that has since been given the same
// id.
bool SimulatorProcess::running() {
    if (_pid <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return false;
    }
    return true;
}

// Returns the raw wait status, not the exit code, or -1 when no child is left. It waits for the
// child without a time limit.
int SimulatorProcess::stop() {
    if (_pid <= 0) {
        return -1;
    }
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return status;
}

// Returns the decoded exit code, or -1 for a death by signal, a timeout or a child already reaped.
// After a timeout _pid is kept, so the destructor still stops the process.
int SimulatorProcess::waitForExit(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (_pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

SimulatorApi::SimulatorApi(int port) : _client(std::make_unique<httplib::SSLClient>("127.0.0.1", port)) {
    // The tests compare the certificate with the printed pin themselves; the register pins it for real.
    _client->enable_server_certificate_verification(false);
    _client->set_connection_timeout(5, 0);
    _client->set_read_timeout(15, 0);
}

// Defined here because the unique_ptr needs the complete SSLClient type to delete it.
SimulatorApi::~SimulatorApi() = default;

namespace {
// Built anew for each request, so a token that a test changes applies from the next call on.
httplib::Headers headers(const SimulatorApi& api) {
    httplib::Headers h{{"accept", "application/json"}};
    if (!api.deviceToken.empty()) {
        h.emplace("authorization", "Bearer " + api.deviceToken);
    }
    if (!api.sessionToken.empty()) {
        h.emplace("x-employee-session", api.sessionToken);
    }
    return h;
}

// A transport failure yields the default ApiReply, while an answer that is not JSON keeps its
// status and raw bytes with a null body.
ApiReply reply(const httplib::Result& r) {
    ApiReply out;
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
    // Extra headers are added beside the standard ones and do not replace them, since the header
    // container allows duplicates.
    httplib::Headers h = headers(*this);
    for (const auto& [name, value] : extraHeaders) {
        h.emplace(name, value);
    }
    return reply(_client->Post(("/api/v1" + path).c_str(), h, bytes, contentType.c_str()));
}

} // namespace tlr::test
