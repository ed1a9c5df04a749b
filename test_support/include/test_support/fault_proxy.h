#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace tlr::test {

// A TCP relay on 127.0.0.1 in front of a loopback server, that can break the next reply on its way back. TLS
// passes through untouched (the register still checks the server's own certificate), so the faults are those
// of the network: the server has read the request, and usually acted on it, when the reply goes wrong.
//
// A fault is armed for the next reply: the first server bytes that follow a request-sized write of the client
// (a handshake message is smaller), gathered for a short while so that they hold the whole reply. Armed for
// any request, it also meets the reply to a small one (any application-data write after the handshake).
class FaultProxy {
public:
    enum class Fault {
        None,
        DropReply,    // the reply is thrown away and the client's connection closed
        ResetMidBody, // half of the reply goes through, then the connection is reset
        Stall,        // the reply is held until the client gives up
    };

    // Relays to 127.0.0.1:upstreamPort. Throws std::runtime_error when it cannot listen.
    explicit FaultProxy(int upstreamPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const;
    std::string url() const; // "https://127.0.0.1:<port>"

    // New connections go to this port; open ones are closed, so the client has to connect again.
    void setUpstream(int upstreamPort);
    // Which requests' replies an armed fault waits for: large ones (a sale, an upload: at least 1000 bytes on
    // the wire, so that the small calls around them pass), or any request at all.
    enum class Requests { Large, Any };

    // The next `times` replies meet the fault (a client may resend once on its own after a lost reply), once
    // the replies to `passFirst` such requests went through untouched (a check the client makes first).
    void arm(Fault fault, int times = 1, Requests requests = Requests::Large, int passFirst = 0);
    // Faults that fired since the proxy started.
    int faultsFired() const;
    // Connections accepted since the proxy started.
    int connections() const;
    // Closes every open connection.
    void closeAll();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace tlr::test
