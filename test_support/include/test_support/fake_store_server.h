#pragma once

#include "test_support/cert_maker.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlr::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target; // as sent, e.g. "/api/v1/health?q"
    std::string path;   // without the "/api/v1" prefix and without the query, still percent-encoded
    std::string query;  // the text after '?', empty when there is none
    bool hasQuery = false;
    // Names in lower case; values percent-decoded (the HTTP library decodes them), empty ones left out.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> captures; // the groups of the route pattern that matched

    bool hasHeader(std::string_view name) const;
    std::string header(std::string_view name) const; // empty when absent
    nlohmann::json json() const;                     // the body parsed; throws when it is not JSON
};

// One piece of a streamed body: its size, and how long the server waits before writing it.
struct BodyPiece {
    std::size_t size = 0;
    std::chrono::milliseconds delayBefore{0};
};

// A reply and the way it is delivered.
struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Wait before the status line and headers are written.
    std::chrono::milliseconds delayBeforeHead{0};
    // Cuts the body into pieces written one by one; bytes beyond the listed pieces follow as one last piece.
    std::vector<BodyPiece> pieces;
    // Chunked transfer encoding, one chunk per piece (so chunk sizes are exact); otherwise a Content-Length body.
    bool chunked = false;
    // Close the connection once this many body bytes are written, before the body is complete.
    std::optional<std::size_t> dropAfter;

    static Reply json(int status, const nlohmann::json& value);
    // The success envelope around data, with the current time as "server_time".
    static Reply ok(const nlohmann::json& data = nlohmann::json::object());
    static Reply okAt(const nlohmann::json& data, const std::string& serverTime);
    static Reply error(int status, const std::string& code,
                       const std::string& message = "Erreur simulée par le serveur de test.", bool retryable = false);
    static Reply html(int status, std::string page);
    static Reply raw(int status, std::string body, std::string contentType);

    Reply& delayed(std::chrono::milliseconds delay);
    // Pieces of the given sizes, `gap` apart (the first follows the head at once).
    Reply& inPieces(const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap, bool asChunks = true);
    Reply& droppedAfter(std::size_t bytes);
    Reply& withHeader(std::string name, std::string value);
};

using RouteHandler = std::function<Reply(const RecordedRequest&)>;

// A local store server double: HTTPS (or plain HTTP) on 127.0.0.1 with a random port, served from a background
// thread pool. Routes are keyed by method and a regular expression over the path without the "/api/v1" prefix;
// the last route added for a request wins. Every request is recorded, and every JSON request body (content
// type absent or "application/json") is checked to be canonical JSON. Free of any test framework, so that standalone
// programs can serve with it too.
class FakeStoreServer {
public:
    // TLS with this certificate.
    explicit FakeStoreServer(TestCertificate certificate);
    // Plain HTTP, to stand for a server that does not speak TLS.
    static std::unique_ptr<FakeStoreServer> plainHttp();
    ~FakeStoreServer();

    FakeStoreServer(const FakeStoreServer&) = delete;
    FakeStoreServer& operator=(const FakeStoreServer&) = delete;

    // Binds 127.0.0.1 on a free port (or on `port` when given) and serves until stop(). Throws on failure.
    void start(int port = 0);
    // Stops serving; pending delays end at once. Safe to call twice.
    void stop();
    bool running() const;

    int port() const;
    std::string baseUrl() const; // "https://127.0.0.1:<port>"

    // Before start(): replies go out without Nagle's algorithm. A reply is written as a head and a body, and the
    // body otherwise waits for the client's delayed acknowledgement, some 40 ms per request on loopback; tests
    // that make thousands of requests turn it on. Off by default, so the other tests keep their pace.
    void setNoDelay(bool on);

    // The certificate presented from the next handshake on; kept-alive connections keep theirs.
    void setCertificate(TestCertificate certificate);
    std::size_t handshakeCount() const;

    void route(std::string method, std::string pathPattern, RouteHandler handler);
    void route(std::string method, std::string pathPattern, Reply reply);
    void clearRoutes();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    void clearRequests();
    // One line per request whose body was not canonical JSON.
    std::vector<std::string> nonCanonicalBodies() const;

    struct Impl;

private:
    FakeStoreServer();
    std::unique_ptr<Impl> _impl;
};

// A TCP port on 127.0.0.1 that accepts connections (through the kernel backlog) and never answers: a TLS
// handshake with it never completes.
class SilentTcpListener {
public:
    SilentTcpListener();
    ~SilentTcpListener();
    SilentTcpListener(const SilentTcpListener&) = delete;
    SilentTcpListener& operator=(const SilentTcpListener&) = delete;

    int port() const { return _port; }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(_port); }

private:
    int _socket = -1;
    int _port = 0;
};

} // namespace tlr::test
