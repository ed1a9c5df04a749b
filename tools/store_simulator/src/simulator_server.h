#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "scan_hub.h"

namespace httplib {
class SSLServer;
}

namespace tlr::sim {

class SimulatorStore;

// The HTTPS face of the store: the register's routes under "/api/v1", the success and error envelopes,
// and the checks every request goes through (device token, employee session, canonical body).
class SimulatorServer {
public:
    explicit SimulatorServer(SimulatorStore& store);
    ~SimulatorServer();
    SimulatorServer(const SimulatorServer&) = delete;
    SimulatorServer& operator=(const SimulatorServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port; throws when it cannot.
    int bind(int port);
    // Serves until stop() is called from another thread or a signal handler's helper.
    void serve();
    // Ends serve(); does nothing before serve() has begun listening (see listening()).
    void stop();
    bool listening() const;

    const ScanHub& scanHub() const { return _scanHub; }

private:
    void installRoutes();

    SimulatorStore& _store;
    ScanHub _scanHub;
    std::unique_ptr<httplib::SSLServer> _server;
};

// {"status":"ok","server_time":…,"data":data}
nlohmann::json successEnvelope(const nlohmann::json& data);
// {"status":"error","error_code":…,"message":…,"retryable":…}
nlohmann::json errorEnvelope(const std::string& code, const std::string& message, bool retryable);

} // namespace tlr::sim
