/*
 * Runs an HTTP or HTTPS server inside the test process that answers from routes set by the test
 * and records the requests it gets. httplib passes a request to handle(), which records it, finds
 * a route, runs its handler and gives the Reply to deliver(), where the body can be slowed, split
 * or cut. Pool threads and test threads share the Impl under one mutex, which is not held while a
 * handler runs. After stop(), start() may follow again with routes and records kept.
 * SilentTcpListener stands apart and only lets clients connect.
 */
#include "test_support/fake_store_server.h"

#include "test_support/store_envelope.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/std_regex.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tlr::test {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1";

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Owns one certificate with its key. Declaring the moves rules out copies, so two objects do not
// free the same pointers.
struct CertificateKey {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;

    CertificateKey() = default;
    explicit CertificateKey(const TestCertificate& source) {
        BIO* certBio = BIO_new_mem_buf(source.certificatePem.data(), static_cast<int>(source.certificatePem.size()));
        certificate = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO_free(certBio);
        BIO* keyBio = BIO_new_mem_buf(source.privateKeyPem.data(), static_cast<int>(source.privateKeyPem.size()));
        key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        // One pointer may be set when the other failed, and a throwing constructor gets no
        // destructor call, so release() is called by hand.
        if (certificate == nullptr || key == nullptr) {
            release();
            throw std::runtime_error("fake store server: unreadable certificate or key");
        }
    }
    CertificateKey(CertificateKey&& other) noexcept
        : certificate(std::exchange(other.certificate, nullptr)), key(std::exchange(other.key, nullptr)) {}
    CertificateKey& operator=(CertificateKey&& other) noexcept {
        if (this != &other) {
            release();
            certificate = std::exchange(other.certificate, nullptr);
            key = std::exchange(other.key, nullptr);
        }
        return *this;
    }
    ~CertificateKey() { release(); }

    void release() {
        X509_free(certificate);
        EVP_PKEY_free(key);
        certificate = nullptr;
        key = nullptr;
    }
};

} // namespace

// ---- RecordedRequest ----

bool RecordedRequest::hasHeader(std::string_view name) const {
    const auto wanted = lowerCase(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == wanted; });
}

// Names were stored in lower case by record(), so lowering the wanted one is enough. The first
// match is returned, and a missing header looks like an empty one; hasHeader() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    const auto wanted = lowerCase(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            return value;
        }
    }
    return {};
}

// Throws when the body is not JSON; inside a route handler that turns into the 500 page of
// handle().
nlohmann::json RecordedRequest::json() const {
    return nlohmann::json::parse(body);
}

// ---- Reply ----

Reply Reply::json(int status, const nlohmann::json& value) {
    Reply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

Reply Reply::ok(const nlohmann::json& data) {
    return json(200, okEnvelope(data));
}

Reply Reply::okAt(const nlohmann::json& data, const std::string& serverTime) {
    return json(200, okEnvelope(data, serverTime));
}

Reply Reply::error(int status, const std::string& code, const std::string& message, bool retryable) {
    return json(status, errorEnvelope(code, message, retryable));
}

Reply Reply::html(int status, std::string page) {
    return raw(status, std::move(page), "text/html; charset=utf-8");
}

Reply Reply::raw(int status, std::string body, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

Reply& Reply::delayed(std::chrono::milliseconds delay) {
    delayBeforeHead = delay;
    return *this;
}

// The gap comes before every piece but the first. With sizes 10 and 20 and a gap of 50 ms, 10
// bytes go at once and 20 follow after 50 ms; deliver() adds what the sizes leave over.
Reply& Reply::inPieces(const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap, bool asChunks) {
    pieces.clear();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        pieces.push_back({sizes[i], i == 0 ? std::chrono::milliseconds(0) : gap});
    }
    chunked = asChunks;
    return *this;
}

// Counts body bytes only; the status line and headers are not part of it.
Reply& Reply::droppedAfter(std::size_t bytes) {
    dropAfter = bytes;
    return *this;
}

Reply& Reply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// ---- FakeStoreServer ----

struct FakeStoreServer::Impl {
    struct Route {
        std::string method;
        std::string pattern;
        std::regex expression;
        RouteHandler handler;
    };

    bool tls = false;
    bool noDelay = false;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    CertificateKey current;
    std::size_t handshakes = 0;
    std::vector<Route> routes;
    std::vector<RecordedRequest> requests;
    std::vector<std::string> problems;

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    // Waits, unless the server stops meanwhile; false when it did.
    bool sleep(std::chrono::milliseconds delay) {
        // Waiting on the condition variable gives up the mutex, so other requests go on meanwhile
        // and stop() can end the wait early.
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, delay, [this] { return stopping; });
    }

    // OpenSSL calls this during a handshake. The SSL object takes its own reference to the
    // certificate and key, so setCertificate() can replace them while the connection lives. 0
    // aborts the handshake, which is counted all the same.
    static int selectCertificate(SSL* ssl, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        std::lock_guard lock(self->mutex);
        ++self->handshakes;
        if (SSL_use_certificate(ssl, self->current.certificate) != 1 ||
            SSL_use_PrivateKey(ssl, self->current.key) != 1) {
            return 0;
        }
        return 1;
    }

    RecordedRequest record(const httplib::Request& request) {
        RecordedRequest out;
        out.method = request.method;
        out.target = request.target;
        // The target /api/v1/catalog/changes?cursor=42 becomes path /catalog/changes and query
        // cursor=42. A target ending in a bare question mark has hasQuery set and an empty query.
        // Nothing is percent-decoded.
        const auto question = request.target.find('?');
        std::string path = request.target.substr(0, question);
        if (question != std::string::npos) {
            out.hasQuery = true;
            out.query = request.target.substr(question + 1);
        }
        if (path.rfind(kApiPrefix, 0) == 0) {
            path.erase(0, kApiPrefix.size());
        }
        out.path = std::move(path);
        for (const auto& [name, value] : request.headers) {
            // The library adds the socket addresses as pseudo headers; they were never sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            out.headers.emplace_back(lowerCase(name), value);
        }
        out.body = request.body;
        return out;
    }

    std::string canonicalProblem(const RecordedRequest& request) const {
        // Raw uploads (files, the chat attachment format) are bytes, not JSON: only JSON bodies must be canonical.
        const std::string type = lowerCase(request.header("content-type"));
        // A missing content type is treated as JSON, and matching only the start also takes
        // application/json; charset=utf-8.
        if (request.body.empty() || !(type.empty() || type.rfind("application/json", 0) == 0)) {
            return {};
        }
        try {
            const auto parsed = nlohmann::json::parse(request.body);
            // Parsing and writing again must give the same bytes. A body that does not parse ends
            // in the same message below.
            if (canonicalJson(parsed) == request.body) {
                return {};
            }
        } catch (const std::exception&) {
        }
        return request.method + " " + request.target + ": the body is not canonical JSON";
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded = record(request);
        RouteHandler handler;
        {
            // Matching and recording happen under one lock. The handler is copied out and runs
            // after it, so it may call route() or requests() without a deadlock.
            std::lock_guard lock(mutex);
            // From the newest route back, so a test can override an earlier pattern. The whole
            // path must match.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                std::smatch match;
                if (it->method == recorded.method && std::regex_match(recorded.path, match, it->expression)) {
                    // Group 0 is the whole match and is left out: /sales/([^/]+) on /sales/42
                    // captures 42. An optional group that took no part adds an empty string, which
                    // keeps the positions fixed.
                    for (std::size_t i = 1; i < match.size(); ++i) {
                        recorded.captures.push_back(match[i].str());
                    }
                    handler = it->handler;
                    break;
                }
            }
            if (auto problem = canonicalProblem(recorded); !problem.empty()) {
                problems.push_back(std::move(problem));
            }
            // Recorded even without a route, and before the handler runs, so a handler that asks
            // for requests() sees its own.
            requests.push_back(recorded);
        }

        Reply reply;
        if (!handler) {
            reply = Reply::error(404, "not_found", "Route inconnue du serveur de test.");
        } else {
            try {
                reply = handler(recorded);
            } catch (const std::exception& e) {
                reply = Reply::html(500, std::string("<html><body>handler failed: ") + e.what() + "</body></html>");
            }
        }
        // A false sleep() means stop() came during the delay; the prepared reply is given up for a
        // bare 503.
        if (reply.delayBeforeHead.count() > 0 && !sleep(reply.delayBeforeHead)) {
            response.status = 503;
            return;
        }
        deliver(std::move(reply), response);
    }

    // State of one reply in progress. httplib calls the content provider after handle() has
    // returned, so this is held by a shared pointer.
    struct Stream {
        std::string body;
        std::vector<BodyPiece> pieces;
        std::size_t next = 0;
        std::size_t written = 0;
        std::optional<std::size_t> dropAfter;
    };

    void deliver(Reply reply, httplib::Response& response) {
        response.status = reply.status;
        for (auto& [name, value] : reply.headers) {
            response.set_header(name, value);
        }
        if (reply.pieces.empty() && !reply.chunked && !reply.dropAfter) {
            response.set_content(reply.body, reply.contentType);
            return;
        }

        auto stream = std::make_shared<Stream>();
        std::size_t listed = 0;
        // The pieces are fitted to the body. For 15 bytes, sizes 10 and 20 become 10 and 5; for
        // 100 bytes they become 10, 20 and a last 70 without delay. Empty pieces are left out
        // together with their delay.
        for (const auto& piece : reply.pieces) {
            const auto size = std::min(piece.size, reply.body.size() - listed);
            if (size > 0) {
                stream->pieces.push_back({size, piece.delayBefore});
                listed += size;
            }
        }
        if (listed < reply.body.size()) {
            stream->pieces.push_back({reply.body.size() - listed, std::chrono::milliseconds(0)});
        }
        stream->body = std::move(reply.body);
        stream->dropAfter = reply.dropAfter;

        // Writes the next piece; false closes the connection (a drop, or the server stopping).
        auto writeNext = [this, stream](httplib::DataSink& sink) -> bool {
            if (stream->next >= stream->pieces.size()) {
                return false;
            }
            const auto piece = stream->pieces[stream->next++];
            if (piece.delayBefore.count() > 0 && !sleep(piece.delayBefore)) {
                return false;
            }
            auto size = piece.size;
            if (stream->dropAfter) {
                // The inner min keeps the unsigned subtraction from wrapping. With a drop after 25
                // and pieces of 10 and 20, the second is cut to 15 and the call returns false.
                size = std::min(size, *stream->dropAfter - std::min(*stream->dropAfter, stream->written));
            }
            if (size > 0 && !sink.write(stream->body.data() + stream->written, size)) {
                return false;
            }
            stream->written += size;
            return !(stream->dropAfter && stream->written >= *stream->dropAfter);
        };

        if (reply.chunked) {
            response.set_chunked_content_provider(reply.contentType,
                                                  [stream, writeNext](std::size_t, httplib::DataSink& sink) {
                                                      // Reached with an empty body, or when the drop limit
                                                      // lies beyond its end. done() writes the final
                                                      // chunk; returning false leaves it out, so the
                                                      // client sees a broken-off reply.
                                                      if (stream->next >= stream->pieces.size()) {
                                                          if (stream->dropAfter) {
                                                              return false;
                                                          }
                                                          sink.done();
                                                          return true;
                                                      }
                                                      if (!writeNext(sink)) {
                                                          return false;
                                                      }
                                                      if (stream->next >= stream->pieces.size() && !stream->dropAfter) {
                                                          sink.done();
                                                      }
                                                      return true;
                                                  });
        } else {
            const auto length = stream->body.size();
            // The full length is announced even if a drop follows, so the client can tell that the
            // body is short. Each call writes at most one piece, and httplib calls again until the
            // length is reached.
            response.set_content_provider(
                length, reply.contentType,
                [writeNext](std::size_t, std::size_t, httplib::DataSink& sink) { return writeNext(sink); });
        }
    }
};

FakeStoreServer::FakeStoreServer() : _impl(std::make_unique<Impl>()) {}

FakeStoreServer::FakeStoreServer(TestCertificate certificate) : FakeStoreServer() {
    _impl->tls = true;
    _impl->current = CertificateKey(certificate);
}

std::unique_ptr<FakeStoreServer> FakeStoreServer::plainHttp() {
    return std::unique_ptr<FakeStoreServer>(new FakeStoreServer());
}

FakeStoreServer::~FakeStoreServer() {
    stop();
}

void FakeStoreServer::start(int port) {
    if (running()) {
        return;
    }
    auto& impl = *_impl;
    {
        std::lock_guard lock(impl.mutex);
        // Set back for a start after stop(); otherwise delayed replies would end at once with 503.
        impl.stopping = false;
    }
    if (impl.tls) {
        impl.server = std::make_unique<httplib::SSLServer>([&impl](SSL_CTX& context) {
            SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
            // The certificate comes from a callback instead of the context, so a change reaches
            // later handshakes without a restart.
            SSL_CTX_set_cert_cb(&context, &Impl::selectCertificate, &impl);
            return true;
        });
    } else {
        impl.server = std::make_unique<httplib::Server>();
    }
    auto& server = *impl.server;
    if (!server.is_valid()) {
        throw std::runtime_error("fake store server: cannot set up the server");
    }
    server.new_task_queue = [] {
        // A delayed reply holds its pool thread, so no more than 16 connections are served at a
        // time. httplib owns and deletes the pool.
        return new httplib::ThreadPool(16);
    };
    // Short, so that stop() does not wait long for a connection a client keeps open.
    server.set_keep_alive_timeout(1);
    server.set_tcp_nodelay(impl.noDelay);
    server.set_payload_max_length(64 * 1024 * 1024);
    const auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.handle(request, response);
    };
    // These take any path and leave route matching to handle(), so that unknown paths are recorded
    // too.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);

    // Binding happens here and not in the thread, so that a failure is thrown to the caller. A
    // fixed port lets a restarted server keep its address.
    if (port == 0) {
        impl.port = server.bind_to_any_port("127.0.0.1");
    } else {
        impl.port = server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (impl.port <= 0) {
        impl.server.reset();
        throw std::runtime_error("fake store server: cannot bind 127.0.0.1");
    }
    impl.thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The flag and the wake-up come first to end delayed replies, else join() could last as long as
// their delays. The server is destroyed after the join because its thread still uses it. A second
// call finds nothing to stop.
void FakeStoreServer::stop() {
    auto& impl = *_impl;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
    }
    impl.wake.notify_all();
    if (impl.server) {
        impl.server->stop();
    }
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
    impl.server.reset();
}

bool FakeStoreServer::running() const {
    return _impl->server && _impl->server->is_running();
}

int FakeStoreServer::port() const {
    return _impl->port;
}

std::string FakeStoreServer::baseUrl() const {
    return std::string(_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_impl->port);
}

void FakeStoreServer::setNoDelay(bool on) {
    // Read by start(), so a change does not affect a server already running.
    _impl->noDelay = on;
}

void FakeStoreServer::setCertificate(TestCertificate certificate) {
    // Parsed before the lock is taken, so unreadable PEM throws and leaves the current certificate
    // in place.
    CertificateKey next(certificate);
    std::lock_guard lock(_impl->mutex);
    _impl->current = std::move(next);
}

std::size_t FakeStoreServer::handshakeCount() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->handshakes;
}

void FakeStoreServer::route(std::string method, std::string pathPattern, RouteHandler handler) {
    // A malformed pattern throws here, before the old route is removed. The same method and
    // pattern text replaces its earlier entry and moves to the end, where it is found first;
    // differently written patterns stay side by side.
    std::regex expression(pathPattern);
    std::lock_guard lock(_impl->mutex);
    auto& routes = _impl->routes;
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [&](const Impl::Route& r) { return r.method == method && r.pattern == pathPattern; }),
                 routes.end());
    routes.push_back({std::move(method), std::move(pathPattern), std::move(expression), std::move(handler)});
}

void FakeStoreServer::route(std::string method, std::string pathPattern, Reply reply) {
    route(std::move(method), std::move(pathPattern), [reply](const RecordedRequest&) { return reply; });
}

void FakeStoreServer::clearRoutes() {
    std::lock_guard lock(_impl->mutex);
    _impl->routes.clear();
}

std::vector<RecordedRequest> FakeStoreServer::requests() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->requests;
}

std::size_t FakeStoreServer::requestCount() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->requests.size();
}

void FakeStoreServer::clearRequests() {
    // Only the requests go; the list behind nonCanonicalBodies() stays.
    std::lock_guard lock(_impl->mutex);
    _impl->requests.clear();
}

std::vector<std::string> FakeStoreServer::nonCanonicalBodies() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->problems;
}

// ---- SilentTcpListener ----

SilentTcpListener::SilentTcpListener() {
    // The socket listens but nothing accepts from it. The kernel completes TCP connections from
    // the backlog, so a client connects and then waits for bytes that do not come, which lets a
    // test reach its read or handshake timeout.
    _socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (_socket < 0) {
        throw std::runtime_error("silent listener: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_socket, 16) != 0 ||
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(_socket);
        throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
    }
    _port = ntohs(address.sin_port);
}

SilentTcpListener::~SilentTcpListener() {
    if (_socket >= 0) {
        ::close(_socket);
    }
}

} // namespace tlr::test
