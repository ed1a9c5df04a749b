/*
 * Stands as an HTTPS proxy in front of the simulator, serving the simulator's own certificate so
 * that its pin still matches. A request is forwarded first; its finished reply may then be held
 * back until release() or a time limit. On the way, the answer is recorded and the data of a
 * successful JSON envelope may be rewritten. Server handlers and test calls share the state in
 * Impl under one mutex, which is not held during the exchange with the simulator. The free
 * functions at the end list the member paths of a JSON value and make copies with one member
 * replaced.
 */
#include "test_support/simulator_tap.h"

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace tlr::test {

namespace {

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("simulator tap: cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The simulator's certificate and key, in the form the store server double serves.
TestCertificate simulatorCertificate(const std::string& dataDir) {
    TestCertificate certificate;
    certificate.certificatePem = readWhole(std::filesystem::path(dataDir) / "tls" / "certificate.pem");
    certificate.privateKeyPem = readWhole(std::filesystem::path(dataDir) / "tls" / "private-key.pem");
    BIO* bio = BIO_new_mem_buf(certificate.certificatePem.data(), int(certificate.certificatePem.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x509 == nullptr) {
        throw std::runtime_error("simulator tap: the simulator's certificate does not read");
    }
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the
    // bytes are copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(x509, &der);
    X509_free(x509);
    if (length <= 0) {
        throw std::runtime_error("simulator tap: the simulator's certificate does not encode");
    }
    certificate.der.assign(reinterpret_cast<const char*>(der), std::size_t(length));
    OPENSSL_free(der);
    // The pin is the SHA-256 of the whole DER certificate, not of its public key alone, as 64
    // lower-case hex digits: byte 0xA7 adds "a7".
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(certificate.der.data()), certificate.der.size(), digest);
    static const char* hex = "0123456789abcdef";
    for (unsigned char byte : digest) {
        certificate.pin += hex[byte >> 4];
        certificate.pin += hex[byte & 15];
    }
    return certificate;
}

// Refuses headers that describe one connection or the framing and encoding of one body. A copied
// content-length, for instance, would no longer fit a rewritten body. The comparison is exact, so
// names must come in lower case.
bool passedHeader(const std::string& name) {
    return name != "host" && name != "content-length" && name != "transfer-encoding" && name != "connection" &&
           name != "accept-encoding";
}

} // namespace

// The mutex guards the members declared after it. The port and the server are set before the
// server starts and are then left unchanged.
struct SimulatorTap::Impl {
    int simulatorPort = 0;
    std::unique_ptr<FakeStoreServer> server;

    mutable std::mutex mutex;
    std::condition_variable released;
    Pick pick;
    std::chrono::milliseconds limit{0};
    // Counts releases. A held reply waits for this number to change, so it leaves even if a new
    // hold is set before its thread wakes.
    std::uint64_t round = 0;
    std::size_t held = 0;
    std::size_t flying = 0;
    Rewrite rewrite;
    std::vector<Answer> answers;

    Reply pass(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            ++flying;
        }
        // Forwarded without the lock, so other requests can proceed meanwhile. A held reply
        // therefore belongs to a request the simulator has already answered, though its client
        // does not know it yet.
        Reply reply = forward(request);
        std::unique_lock lock(mutex);
        // The pick is consulted after the answer arrives, so a hold set while a request is under
        // way still catches it. It runs with the mutex locked and must not call tap methods that
        // lock it too.
        if (pick && pick(request)) {
            const std::uint64_t mine = round;
            ++held;
            // Waiting gives up the mutex, so release() can get in: a reply that saw round 3 leaves
            // when round becomes 4. When the limit passes it leaves as well, so a forgotten
            // release delays the client but does not block it for good. A held reply counts in
            // both held and flying.
            released.wait_for(lock, limit, [&] { return round != mine; });
            --held;
        }
        --flying;
        return reply;
    }

    Reply forward(const RecordedRequest& request) {
        // A client for each request keeps simultaneous requests from sharing a connection.
        httplib::SSLClient client("127.0.0.1", simulatorPort);
        client.enable_server_certificate_verification(false);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(60, 0);
        client.set_write_timeout(60, 0);
        httplib::Headers headers;
        std::string contentType = "application/json";
        for (const auto& [name, value] : request.headers) {
            // The content type travels as a separate argument of the send calls, so it is kept out
            // of the copied headers.
            if (name == "content-type") {
                contentType = value;
            } else if (passedHeader(name)) {
                headers.emplace(name, value);
            }
        }
        const std::string& target = request.target;
        auto send = [&]() {
            if (request.method == "GET") {
                return client.Get(target, headers);
            }
            if (request.method == "POST") {
                return client.Post(target, headers, request.body, contentType);
            }
            if (request.method == "PUT") {
                return client.Put(target, headers, request.body, contentType);
            }
            if (request.method == "PATCH") {
                return client.Patch(target, headers, request.body, contentType);
            }
            return client.Delete(target, headers, request.body, contentType);
        };
        httplib::Result result = send();
        // Without an answer from the simulator the client gets a 502, and nothing is added to
        // answers.
        if (!result) {
            return Reply::error(502, "tap_upstream", "Le simulateur ne répond pas.");
        }
        const std::string type = result->get_header_value("Content-Type");
        Reply reply = Reply::raw(result->status, result->body, type.empty() ? "application/octet-stream" : type);
        for (const auto& [name, value] : result->headers) {
            std::string lower = name;
            for (auto& c : lower) {
                c = char(std::tolower(static_cast<unsigned char>(c)));
            }
            // The content type was already given to Reply::raw, and keep-alive concerns only the
            // connection to the simulator. Lower case serves the comparison; the header keeps its
            // original spelling.
            if (passedHeader(lower) && lower != "content-type" && lower != "keep-alive") {
                reply.withHeader(name, value);
            }
        }
        Answer answer{request.method, request.path, result->status, nullptr};
        // Comparing the beginning also accepts "application/json; charset=utf-8". For other types,
        // and for a status outside 200 to 299, the recorded data stays null.
        const bool json = type.rfind("application/json", 0) == 0;
        if (json && result->status >= 200 && result->status < 300) {
            nlohmann::json envelope = nlohmann::json::parse(result->body, nullptr, false);
            if (envelope.is_object() && envelope.contains("data")) {
                // Copied before any rewrite, so answers() shows what the simulator said, not what
                // the client received.
                answer.data = envelope["data"];
                Rewrite change;
                {
                    // The function is copied under the lock but called outside it, so a rewrite
                    // may use the tap's own methods.
                    std::lock_guard lock(mutex);
                    change = rewrite;
                }
                if (change) {
                    nlohmann::json data = envelope["data"];
                    change(request, data);
                    // Only a real change serialises the envelope again; otherwise the client gets
                    // the simulator's body byte for byte.
                    if (data != envelope["data"]) {
                        envelope["data"] = std::move(data);
                        reply.body = envelope.dump();
                    }
                }
            }
        }
        // Recorded before pass() can hold the reply, so a held answer is already visible in
        // answers().
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
        return reply;
    }
};

SimulatorTap::SimulatorTap(const std::string& dataDir, int simulatorPort) : _impl(std::make_unique<Impl>()) {
    _impl->simulatorPort = simulatorPort;
    _impl->server = std::make_unique<FakeStoreServer>(simulatorCertificate(dataDir));
    // The handlers keep this raw pointer, so the server has to be stopped before Impl is
    // destroyed.
    Impl* impl = _impl.get();
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        _impl->server->route(method, ".*", [impl](const RecordedRequest& request) { return impl->pass(request); });
    }
    _impl->server->start();
}

SimulatorTap::~SimulatorTap() {
    // Releasing first lets held handlers finish at once instead of sitting out their limit while
    // the server stops.
    release();
    _impl->server->stop();
}

std::string SimulatorTap::url() const {
    return _impl->server->baseUrl();
}

// Applies to replies that reach the check from now on; those already held keep the limit they
// began with.
void SimulatorTap::hold(Pick pick, std::chrono::milliseconds limit) {
    std::lock_guard lock(_impl->mutex);
    _impl->pick = std::move(pick);
    _impl->limit = limit;
}

void SimulatorTap::release() {
    {
        std::lock_guard lock(_impl->mutex);
        // Clearing the pick and advancing the round under one lock frees the held replies and lets
        // later ones through until the next hold().
        _impl->pick = nullptr;
        ++_impl->round;
    }
    _impl->released.notify_all();
}

std::size_t SimulatorTap::holding() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->held;
}

std::size_t SimulatorTap::inFlight() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->flying;
}

void SimulatorTap::rewrite(Rewrite rewrite) {
    std::lock_guard lock(_impl->mutex);
    _impl->rewrite = std::move(rewrite);
}

std::vector<SimulatorTap::Answer> SimulatorTap::answers() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->answers;
}

void SimulatorTap::clearAnswers() {
    std::lock_guard lock(_impl->mutex);
    _impl->answers.clear();
}

std::vector<RecordedRequest> SimulatorTap::requests() const {
    return _impl->server->requests();
}

std::size_t SimulatorTap::requestCount() const {
    return _impl->server->requestCount();
}

// ---- Members and their wrong-typed replacements ----

namespace {

// Lists a parent before its members and follows only the first element of an array. For
// {"a":[{"b":1},{"b":2}]}, depth 2 gives a and a.0, and depth 3 adds a.0.b. The shared path must
// be restored after each step, hence the paired push and pop.
void collect(const nlohmann::json& value, JsonPath& at, int depth, std::vector<JsonPath>& out) {
    if (depth <= 0) {
        return;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            at.push_back(key);
            out.push_back(at);
            collect(member, at, depth - 1, out);
            at.pop_back();
        }
    } else if (value.is_array() && !value.empty()) {
        at.push_back("0");
        out.push_back(at);
        collect(value.front(), at, depth - 1, out);
        at.pop_back();
    }
}

// Returns null if a member is missing, an index is past the end or the path goes on below a plain
// value. An empty path gives the root. In an array, a step without a leading number makes stoul
// throw.
nlohmann::json* mutableAt(nlohmann::json& data, const JsonPath& path) {
    nlohmann::json* here = &data;
    for (const auto& step : path) {
        if (here->is_object()) {
            const auto found = here->find(step);
            if (found == here->end()) {
                return nullptr;
            }
            here = &*found;
        } else if (here->is_array()) {
            const std::size_t index = std::stoul(step);
            if (index >= here->size()) {
                return nullptr;
            }
            here = &(*here)[index];
        } else {
            return nullptr;
        }
    }
    return here;
}

} // namespace

std::vector<JsonPath> memberPaths(const nlohmann::json& data, int depth) {
    std::vector<JsonPath> out;
    JsonPath at;
    collect(data, at, depth, out);
    return out;
}

const nlohmann::json* memberAt(const nlohmann::json& data, const JsonPath& path) {
    // The cast lets both lookups share one walk; mutableAt changes nothing, and the result is
    // const again.
    return mutableAt(const_cast<nlohmann::json&>(data), path);
}

// Works on its own copy, so the caller's value is untouched. A path that leads nowhere returns the
// copy unchanged, with no other sign.
nlohmann::json replacedAt(nlohmann::json data, const JsonPath& path, nlohmann::json value) {
    if (nlohmann::json* target = mutableAt(data, path)) {
        *target = std::move(value);
    }
    return data;
}

// Gives one value of another JSON type and then null: "abc" yields 42 and null. For null itself
// the list is empty.
std::vector<nlohmann::json> wrongTypedFor(const nlohmann::json& value) {
    std::vector<nlohmann::json> out;
    if (value.is_object()) {
        out.push_back("texte");
    } else if (value.is_array()) {
        out.push_back(nlohmann::json::object({{"x", 1}}));
    } else if (value.is_string()) {
        out.push_back(42);
    } else if (value.is_number() || value.is_boolean()) {
        out.push_back(nlohmann::json::array({1, "a"}));
    }
    if (!value.is_null()) {
        out.push_back(nullptr);
    }
    return out;
}

// Joins the steps with dots for display: items, 0, name becomes items.0.name, and an empty path
// gives empty text.
std::string pathText(const JsonPath& path) {
    std::string text;
    for (const auto& step : path) {
        text += (text.empty() ? "" : ".") + step;
    }
    return text;
}

} // namespace tlr::test
