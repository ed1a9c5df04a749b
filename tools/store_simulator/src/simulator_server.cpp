/*
 * Answers the register's HTTPS requests on the loopback address by turning each one into a call on
 * the store or the scan hub. A handler takes tokens, query values and a checked body from the
 * request, and one of four wrappers turns its result, or what it throws, into the HTTP answer. The
 * constructor loads the certificate and installs the routes. bind() must then succeed before
 * serve(), which blocks until stop() is called from another thread. Routes are tried in the order
 * they were added, so the catch-all 404 has to come last.
 */
#include "simulator_server.h"

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QDateTime>

#include <SQLiteCpp/Exception.h>
#include "tlr_domain/std_regex.h"
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace tlr::sim {

namespace {

// JSON bodies; the workspace uploads have caps of their own, up to a 50 MiB file.
constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
// 4,227,076 bytes in all, which is 32,772 more than the 4 MiB the refusal message speaks of. The
// chat route applies this cap itself, since the server accepts larger bodies.
constexpr std::size_t kMaxChatUploadBytes = 4 + 32'768 + 4'194'304;
// Also the limit given to the HTTP server for every route, so it must stay the largest of the
// three caps: a bigger cap elsewhere would never be reached.
constexpr std::size_t kMaxWorkspaceUploadBytes = 52'428'800;
const char* const kPrefix = "/api/v1";

// UTC with milliseconds, so the text does not depend on the time zone of the machine.
std::string serverTime() {
    return toUtf8(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
}

// canonicalJson can throw after the status has been set. The wrappers call this inside their try
// block, so the status is then overwritten by that of the error envelope.
void send(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(canonicalJson(body), "application/json; charset=utf-8");
}

// A value of the raw query as a form encodes it ("+" for a space, then percent escapes): the HTTP library
// decodes the escapes but leaves "+" as it is. A bare key reads as the empty text.
std::string formParam(const httplib::Request& req, const std::string& key) {
    // The raw target is searched, not req.params, because in the decoded values a typed "+" and an
    // encoded space can no longer be told apart.
    const auto mark = req.target.find('?');
    if (mark == std::string::npos) {
        return {};
    }
    const std::string query = req.target.substr(mark + 1);
    std::size_t start = 0;
    // "<=" lets a last empty pair be looked at. The loop still ends: with no further "&", end is
    // the query's size and start moves one past it.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        // With no "=" in the pair, equals is npos and substr keeps the whole pair, so a bare key
        // still matches. The key is compared undecoded, and the first match wins.
        if (pair.substr(0, equals) == key) {
            std::string raw = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
            // This must come before the decoding: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c".
            // The other way round, the plus sign the user typed would turn into a space too.
            std::replace(raw.begin(), raw.end(), '+', ' ');
            return httplib::detail::decode_url(raw, false);
        }
        start = end + 1;
    }
    return {};
}

// Reads the bearer token without judging it. A missing header or another scheme gives the empty
// text, and the refusal is left to whoever receives the token. The phone routes use it as well,
// for the phone's own token.
std::string deviceToken(const httplib::Request& req) {
    const std::string header = req.get_header_value("authorization");
    static const std::string bearer = "Bearer ";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It is case-sensitive: "bearer x" yields no token.
    return header.rfind(bearer, 0) == 0 ? header.substr(bearer.size()) : std::string();
}

// The employee's session travels in its own header beside the device token; an absent header reads
// as the empty text.
std::string sessionToken(const httplib::Request& req) {
    return req.get_header_value("x-employee-session");
}

// The register always sends the canonical text of its body; anything else is refused before it is read.
json canonicalBody(const httplib::Request& req) {
    // Checked first so that an oversized body costs no parsing. The server itself lets through up
    // to 50 MiB, for the file uploads.
    if (req.body.size() > kMaxBodyBytes) {
        throw ApiError(413, "payload_too_large", "Corps de requête trop volumineux.");
    }
    json body;
    // The parser's DomainError is translated here because sendFailure would otherwise answer it
    // with 422, while malformed JSON is a 400.
    try {
        body = parseJson(req.body);
    } catch (const DomainError&) {
        throw ApiError(400, "invalid_json", "Le corps de la requête n’est pas un JSON valide.");
    }
    std::string canonical;
    // Text can parse and still have no canonical form, for instance when it holds a decimal
    // number. It gets the same answer as text that is merely written differently.
    try {
        canonical = canonicalJson(body);
    } catch (const DomainError&) {
        throw ApiError(400, "non_canonical_json", "Le corps de la requête doit être du JSON canonique.");
    }
    // A byte-for-byte comparison: {"a": 1} is refused for its space, although it means the same as
    // {"a":1}.
    if (canonical != req.body) {
        throw ApiError(400, "non_canonical_json", "Le corps de la requête doit être du JSON canonique.");
    }
    // Handlers may count on an object from here on. A canonical array such as [] passes every
    // earlier check and is stopped by this one.
    if (!body.is_object()) {
        throw ApiError(400, "invalid_json", "Le corps de la requête doit être un objet JSON.");
    }
    return body;
}

std::map<std::string, std::string> queryParameters(const httplib::Request& req) {
    std::map<std::string, std::string> query;
    for (const auto& [name, value] : req.params) {
        // emplace does not replace an existing entry, so a repeated key keeps its first value:
        // "page=1&page=2" gives page 1.
        query.emplace(name, value);
    }
    return query;
}

void requireContentType(const httplib::Request& req, const char* type) {
    // The whole header value must match, so the right type followed by a parameter such as ";
    // charset=utf-8" is refused too.
    if (req.get_header_value("content-type") != type) {
        throw ApiError(415, "unsupported_media_type", "Type de contenu non pris en charge pour cette route.");
    }
}

using Handler = std::function<json(const httplib::Request&)>;
using BinaryHandler = std::function<BinaryReply(const httplib::Request&)>;

// The error envelope of the failure being handled.
void sendFailure(const httplib::Request& req, httplib::Response& res) {
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type. This
        // function may therefore be called only from inside a catch block; with no active
        // exception, a bare throw ends the program.
        throw;
    } catch (const ApiError& e) {
        send(res, e.status(), errorEnvelope(e.code(), e.message(), e.retryable()));
    } catch (const DomainError& e) {
        // A refusal by the domain rules is answered as 422 with its own code and message, unlike
        // an ApiError, which chooses its status itself.
        send(res, 422, errorEnvelope(e.code(), e.message(), e.retryable()));
    } catch (const SQLite::Exception& e) {
        // The details go to stderr and the client gets a general message. This clause must stay
        // above the one for std::exception, from which SQLite::Exception derives: below it, a
        // database failure would be answered as a final 500 instead of a retryable 503.
        std::fprintf(stderr, "store simulator: database failure on %s: %s\n", req.path.c_str(), e.what());
        send(res, 503,
             errorEnvelope("database_unavailable", "Base du serveur local momentanément indisponible.", true));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store simulator: failure on %s: %s\n", req.path.c_str(), e.what());
        // Marked as not retryable: an unexpected failure is assumed to happen again for the same
        // request.
        send(res, 500, errorEnvelope("server_error", "Erreur interne du serveur local.", false));
    }
}

// A route answering bytes: the bytes with their media type, or the error envelope.
httplib::Server::Handler binaryRoute(BinaryHandler handler) {
    // The handler is moved into the returned closure, which the HTTP server keeps for as long as
    // it has the route.
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            // The handler finishes before the answer is touched, so a failure still produces a
            // plain JSON envelope and never half of a file.
            BinaryReply reply = handler(req);
            res.status = 200;
            res.set_content(std::move(reply.bytes), reply.contentType);
        } catch (...) {
            sendFailure(req, res);
        }
    };
}

// Runs one route: a success envelope for its data, the error envelope for any failure, never a crash.
httplib::Server::Handler route(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            // The handler, the envelope and the serialisation all run inside the try block, so
            // data that canonicalJson refuses also ends as an error envelope.
            send(res, 200, successEnvelope(handler(req)));
        } catch (...) {
            sendFailure(req, res);
        }
    };
}

// A route whose handler answers the canonical text of its "data" object, set into the success envelope as it is
// (the envelope's canonical text begins with "data", the first of its keys).
httplib::Server::Handler textRoute(std::function<std::string(const httplib::Request&)> handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            // The text is spliced in without being parsed again. The handler must therefore return
            // complete, valid canonical JSON, since a mistake in it would reach the client
            // unnoticed.
            const std::string data = handler(req);
            // An envelope built around null gives the text that surrounds the data, with the
            // current server time already in it.
            const std::string shell = canonicalJson(successEnvelope(nullptr));
            constexpr std::string_view kEmpty = R"({"data":null)";
            // Guards the splice: a new envelope key sorting before "data" would move the null away
            // from the front, and cutting a fixed length would then produce broken JSON. The
            // logic_error becomes a 500 instead.
            if (!shell.starts_with(kEmpty)) {
                throw std::logic_error("the envelope does not begin with its data");
            }
            res.status = 200;
            // kEmpty is 12 characters long, so the rest of the shell starts right after the null.
            // With data {"a":1}, the result is {"data":{"a":1} followed by ,"server_time":... and
            // the status.
            res.set_content(R"({"data":)" + data + shell.substr(kEmpty.size()), "application/json; charset=utf-8");
        } catch (...) {
            sendFailure(req, res);
        }
    };
}

// A relayed answer sent as the marketplace wrote it: it may hold what the canonical form refuses (a decimal).
httplib::Server::Handler relayedRoute(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            const json body = successEnvelope(handler(req));
            res.status = 200;
            // dump() writes compact JSON and accepts decimals, but it throws on text that is not
            // valid UTF-8; that failure is caught below and replaces the 200 already set.
            res.set_content(body.dump(), "application/json; charset=utf-8");
        } catch (...) {
            sendFailure(req, res);
        }
    };
}

} // namespace

// Each inner pair starts with a string, which makes the JSON library build an object from the list
// and not an array. Passing nullptr gives "data":null, which textRoute relies on.
json successEnvelope(const json& data) {
    return {{"status", "ok"}, {"server_time", serverTime()}, {"data", data}};
}

// Carries no server_time, unlike the success envelope. The HTTP status is not part of it either;
// sendFailure sets that separately.
json errorEnvelope(const std::string& code, const std::string& message, bool retryable) {
    return {{"status", "error"}, {"error_code", code}, {"message", message}, {"retryable", retryable}};
}

SimulatorServer::SimulatorServer(SimulatorStore& store)
    : _store(store), _server(std::make_unique<httplib::SSLServer>(store.certificatePath().c_str(),
                                                                  store.certificateKeyPath().c_str())) {
    // httplib does not throw when the certificate or its key cannot be loaded; it only marks the
    // server invalid. Without this test the failure would show up later, as a server that will not
    // listen.
    if (!_server->is_valid()) {
        throw std::runtime_error("cannot load the TLS certificate of the data folder");
    }
    // The largest body, a workspace file; JSON bodies and the other uploads are held to their own caps.
    _server->set_payload_max_length(kMaxWorkspaceUploadBytes);
    // Ten seconds, the second argument being microseconds. It limits the wait for data on the
    // connection, not the time a handler takes.
    _server->set_read_timeout(10, 0);
    _server->set_write_timeout(10, 0);
    // The register keeps its connections alive; a handshake per request would only slow the demo down.
    _server->set_keep_alive_max_count(100);
    // Answers are small: without this, Nagle's algorithm holds each one back until the client's delayed ACK.
    _server->set_tcp_nodelay(true);
    // Done during construction, so the whole table is in place before a port is open.
    installRoutes();
}

// Defined here because deleting the server through its unique_ptr needs the complete httplib type,
// which this file includes.
SimulatorServer::~SimulatorServer() = default;

int SimulatorServer::bind(int port) {
    const int bound =
        port == 0 ? _server->bind_to_any_port("127.0.0.1") : (_server->bind_to_port("127.0.0.1", port) ? port : -1);
    // Both ways of binding are brought to one convention: a positive port on success, anything
    // else a failure. A port already in use ends here as an exception.
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    return bound;
}

// Runs the accept loop on the calling thread and returns once the server has stopped. The socket
// must already be bound.
void SimulatorServer::serve() {
    _server->listen_after_bind();
}

void SimulatorServer::stop() {
    _server->stop();
}

// False between bind() and the start of the accept loop, so a caller that runs serve() on another
// thread can wait for this to turn true.
bool SimulatorServer::listening() const {
    return _server->is_running();
}

// Paths are regular expressions that must match the whole path, so "/proformas" does not catch
// "/proformas/x". httplib runs the handlers on a pool of threads, so several of them can be inside
// the store or the hub at once.
void SimulatorServer::installRoutes() {
    // The handlers outlive this call. Capturing this local reference by reference binds them to
    // the store object itself, not to the local name, so the store must live for as long as
    // requests can arrive.
    SimulatorStore& store = _store;
    const std::string p = kPrefix;
    httplib::SSLServer& s = *_server;

    s.Get(p + "/health", route([&store](const httplib::Request&) { return store.health(); }));
    // No token is read here: this is the call by which a device confirms its pairing.
    s.Post(p + "/devices/pair/confirm",
           route([&store](const httplib::Request& req) { return store.pairConfirm(canonicalBody(req)); }));
    s.Post(p + "/auth/login", route([&store](const httplib::Request& req) {
               // Arguments are evaluated before a call begins, so without this line a bad body
               // would be reported ahead of a bad token. The POST routes below that start the same
               // way do so for this reason.
               store.authorizeDevice(deviceToken(req));
               return store.login(deviceToken(req), canonicalBody(req));
           }));
    s.Get(p + "/bootstrap", route([&store](const httplib::Request& req) {
              return store.bootstrap(deviceToken(req), sessionToken(req));
          }));
    s.Get(p + "/catalog/changes", textRoute([&store](const httplib::Request& req) {
              // A missing cursor reads as the empty text, so the store sees no difference between
              // "no cursor" and "cursor=".
              return store.catalogChangesText(deviceToken(req), sessionToken(req), req.get_param_value("cursor"));
          }));
    // The "*" also accepts an empty name, so "/catalog/images/" reaches the store instead of the
    // unknown-route answer. The image depends on the device token alone, with no employee session.
    s.Get(p + R"(/catalog/images/([^/]*))", route([&store](const httplib::Request& req) {
              return store.catalogImage(deviceToken(req), req.matches[1]);
          }));
    s.Get(p + R"(/catalog/products/([^/]+)/unit-identifiers)", route([&store](const httplib::Request& req) {
              return store.availableUnits(deviceToken(req), sessionToken(req), req.matches[1],
                                          req.get_param_value("warehouse_id"), req.get_param_value("search"));
          }));
    s.Get(p + "/scan/lookup", route([&store](const httplib::Request& req) {
              return store.scanLookup(deviceToken(req), sessionToken(req), req.get_param_value("code"),
                                      req.get_param_value("warehouse_id"));
          }));
    s.Post(p + "/stock/acknowledge-quota", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.acknowledgeQuota(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    s.Post(p + R"(/devices/([^/]+)/events:push)", route([&store](const httplib::Request& req) {
               // The token is checked before the body is even parsed.
               store.authorizeDevice(deviceToken(req), req.matches[1]);
               return store.pushEvents(deviceToken(req), req.matches[1], canonicalBody(req));
           }));
    s.Get(p + "/documents/changes", route([&store](const httplib::Request& req) {
              return store.documentChanges(deviceToken(req), sessionToken(req), req.get_param_value("cursor"));
          }));
    s.Post(p + "/documents/payments", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.documentPayment(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));

    // Pro forma invoices and the shop's business profile.
    s.Post(p + "/proformas", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.issueProforma(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    s.Get(p + "/proformas", route([&store](const httplib::Request& req) {
              // formParam is used because the search text may contain spaces sent as "+". The page
              // is handed over as text, and its checking is left to the store.
              return store.listProformas(deviceToken(req), sessionToken(req), formParam(req, "page"),
                                         formParam(req, "search"));
          }));
    s.Get(p + R"(/proformas/([^/]+))", route([&store](const httplib::Request& req) {
              return store.storedProforma(deviceToken(req), sessionToken(req), req.matches[1]);
          }));
    s.Post(p + "/shop/business-profile", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.saveBusinessProfile(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));

    // The scanning companion: the register's receiver, and the phone side of the relay.
    ScanHub& scans = _scanHub;
    s.Post(p + "/scan/receiver", route([&store, &scans](const httplib::Request& req) {
               // A separate statement, so that the store checks the tokens before the body is
               // parsed. The hub never sees them: it is given only what the store returns for the
               // register.
               const auto reg = store.scanRegister(deviceToken(req), sessionToken(req));
               return scans.receiver(reg.first, reg.second, canonicalBody(req));
           }));
    s.Post(p + "/scan/close", route([&store, &scans](const httplib::Request& req) {
               const auto reg = store.scanRegister(deviceToken(req), sessionToken(req));
               return scans.close(reg.first, canonicalBody(req));
           }));
    s.Post(p + "/scan/pairings", route([&store, &scans](const httplib::Request& req) {
               const auto reg = store.scanRegister(deviceToken(req), sessionToken(req));
               return scans.createPairing(reg.first, canonicalBody(req));
           }));
    s.Post(p + "/scan/phones/revoke", route([&store, &scans](const httplib::Request& req) {
               const auto reg = store.scanRegister(deviceToken(req), sessionToken(req));
               return scans.revokePhone(reg.first, canonicalBody(req));
           }));
    s.Post(p + "/scan/catalog/barcode", route([&store](const httplib::Request& req) {
               return store.assignBarcode(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    // The catalogue screen's writes, each applied once by its operation id.
    for (const char* command :
         {"/catalog/products", "/catalog/prices", "/catalog/products/state", "/catalog/products/archive",
          "/stock/receipts", "/stock/allocate-quota", "/catalog/categories", "/catalog/products/categories"}) {
        // The path is copied into the closure and given to the store without the "/api/v1" prefix.
        // It is what tells the eight commands apart, so a new entry in the list needs matching
        // support in catalogCommand.
        s.Post(p + command, route([&store, path = std::string(command)](const httplib::Request& req) {
                   store.authorizeDevice(deviceToken(req));
                   return store.catalogCommand(deviceToken(req), sessionToken(req), path, canonicalBody(req));
               }));
    }
    // The phone routes go to the hub alone and never touch the store. Pairing reads no token; the
    // two routes after it pass on the bearer token of the phone.
    s.Post(p + "/scan/phone/pair",
           route([&scans](const httplib::Request& req) { return scans.pairPhone(canonicalBody(req)); }));
    s.Post(p + "/scan/phone/scans", route([&scans](const httplib::Request& req) {
               return scans.phoneScan(deviceToken(req), canonicalBody(req));
           }));
    s.Get(p + R"(/scan/phone/scans/([^/]+))",
          route([&scans](const httplib::Request& req) { return scans.phoneAnswer(deviceToken(req), req.matches[1]); }));

    // The marketplace workspace, relayed to the demo vendor's store.
    const std::string w = p + "/integrations/solbury/workspace/";
    s.Get(w + "chat-media", binaryRoute([&store](const httplib::Request& req) {
              // The presence of media_key decides, even when it is empty. Without it, the message
              // is found by its area, kind, peer and message id.
              if (req.has_param("media_key")) {
                  return store.chatMedia(deviceToken(req), sessionToken(req), req.get_param_value("media_key"));
              }
              return store.chatMessageMedia(deviceToken(req), sessionToken(req), req.get_param_value("area"),
                                            req.get_param_value("kind"), req.get_param_value("peer_id"),
                                            req.get_param_value("message_id"));
          }));
    s.Get(w + "messages-counts", relayedRoute([&store](const httplib::Request& req) {
              const std::string refresh = req.get_param_value("refresh");
              // Absent means no refresh and "1" means refresh; everything else is a 400. Testing
              // for presence is what makes "refresh=" an error instead of a silent no.
              if (req.has_param("refresh") && refresh != "1") {
                  throw ApiError(400, "invalid_request", "Paramètre invalide : refresh.");
              }
              return store.messageCounts(deviceToken(req), sessionToken(req), refresh == "1");
          }));
    s.Get(w + "chat-context", route([&store](const httplib::Request& req) {
              return store.chatContext(deviceToken(req), sessionToken(req));
          }));
    s.Get(w + "chat-contacts", route([&store](const httplib::Request& req) {
              return store.chatContacts(deviceToken(req), sessionToken(req), queryParameters(req));
          }));
    s.Get(w + "chat-thread", route([&store](const httplib::Request& req) {
              return store.chatThread(deviceToken(req), sessionToken(req), queryParameters(req));
          }));
    s.Post(w + "chat-read", route([&store](const httplib::Request& req) {
               return store.chatRead(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    s.Post(p + "/demo/messaging/delete", route([&store](const httplib::Request& req) {
               // The last argument selects the change: true deletes the message, false marks it as
               // read.
               return store.changeDemoMessage(deviceToken(req), canonicalBody(req), true);
           }));
    s.Post(p + "/demo/messaging/read", route([&store](const httplib::Request& req) {
               return store.changeDemoMessage(deviceToken(req), canonicalBody(req), false);
           }));
    // The demo side of the conversations: a customer writes to the shop (the token of the start-up line).
    s.Post(p + "/demo/messaging/messages", route([&store](const httplib::Request& req) {
               // An empty body stands for {}, so the call can be made with no details at all.
               // canonicalBody would refuse it, because empty text is not JSON.
               return store.addDemoMessage(deviceToken(req), req.body.empty() ? json::object() : canonicalBody(req));
           }));
    s.Get(w + "notifications", route([&store](const httplib::Request& req) {
              // Keeps "no revision given" apart from an empty one, a difference that
              // get_param_value alone would lose.
              std::optional<std::string> revision;
              if (req.has_param("revision")) {
                  revision = req.get_param_value("revision");
              }
              return store.notifications(deviceToken(req), sessionToken(req), revision);
          }));
    s.Post(w + "notifications-seen", route([&store](const httplib::Request& req) {
               return store.notificationsSeen(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    // The demo side of the notifications: the marketplace announces something to the shop.
    s.Post(p + "/demo/messaging/notifications", route([&store](const httplib::Request& req) {
               return store.addDemoNotification(deviceToken(req),
                                                req.body.empty() ? json::object() : canonicalBody(req));
           }));
    s.Get(w + "chat-avatar", binaryRoute([&store](const httplib::Request& req) {
              return store.chatAvatar(deviceToken(req), sessionToken(req), req.get_param_value("avatar_key"));
          }));
    s.Get(w + R"(media/([^/]+)/download)", binaryRoute([&store](const httplib::Request& req) {
              const std::string preview = req.get_param_value("preview");
              // Unlike refresh above, an empty "preview=" is accepted and means the full file.
              if (!preview.empty() && preview != "1") {
                  throw ApiError(400, "invalid_preview", "Paramètre invalide : preview.");
              }
              return store.workspaceMedia(deviceToken(req), sessionToken(req), req.matches[1], preview == "1");
          }));
    // Raw bodies: the chat attachment format and plain files, never parsed as JSON.
    s.Post(w + "chat-upload", route([&store](const httplib::Request& req) {
               // The checks run from cheapest to dearest: token, media type, size, and only then
               // the content. By this time the body is already in memory, so the size check spares
               // the store and not the transfer.
               store.authorizeDevice(deviceToken(req));
               requireContentType(req, "application/vnd.solbury.chat");
               if (req.body.size() > kMaxChatUploadBytes) {
                   throw ApiError(413, "payload_too_large", "La pièce jointe dépasse 4 Mo.");
               }
               return store.chatUpload(deviceToken(req), sessionToken(req), req.get_header_value("x-qvo-file-name"),
                                       req.body);
           }));
    // One handler serves both uploads, with the flag captured by value. It chooses the path, is
    // passed on to the store and rules out the pause for verification files.
    for (const bool verification : {false, true}) {
        s.Post(w + (verification ? "verification-upload" : "upload"),
               route([&store, verification](const httplib::Request& req) {
                   store.authorizeDevice(deviceToken(req));
                   requireContentType(req, "application/octet-stream");
                   // Set by the store through the pointer. It starts as false, so a call that does
                   // not set it is answered without a pause.
                   bool storedNow = false;
                   json receipt = store.workspaceUpload(deviceToken(req), sessionToken(req), verification,
                                                        req.get_header_value("x-qvo-file-name"),
                                                        req.get_header_value("x-qvo-operation"),
                                                        req.get_header_value("x-qvo-created-at"), req.body, &storedNow);
                   // Only the first delivery of a file is answered late; the same operation again answers at once.
                   if (!verification && storedNow) {
                       // The pause comes after the store has done its work, so a register that
                       // stops waiting can send the same operation again and get its receipt.
                       store.lateUploadPause();
                   }
                   return receipt;
               }));
    }

    // The catalog workspace: capabilities, pages, the product form, commands and pending operations.
    const auto queryOf = [](const httplib::Request& req) {
        std::map<std::string, std::string> query;
        for (const auto& [name, value] : req.params) {
            query.emplace(name, value);
        }
        return query;
    };
    // The seller's subscription.
    for (const char* kind : {"summary", "history", "packs", "pack", "order", "payment-status"}) {
        // Only the pointer is captured, which is enough because string literals live as long as
        // the program. The same word ends the path and tells the store what to read.
        s.Get(w + "subscription-" + kind, route([&store, queryOf, kind](const httplib::Request& req) {
                  return store.subscriptionRead(deviceToken(req), sessionToken(req), kind, queryOf(req));
              }));
    }
    s.Post(w + "subscription-checkout", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.subscriptionCheckout(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    // The seller's money: the wallet and its two histories carry decimal amounts, relayed as written.
    for (const char* kind : {"wallet", "wallet-requests", "wallet-deposits", "payment-settings", "social-profiles"}) {
        // The whole group goes through relayedRoute, because the canonical form would refuse a
        // decimal amount and turn a good answer into an error.
        s.Get(w + kind, relayedRoute([&store, kind](const httplib::Request& req) {
                  return store.financeRead(deviceToken(req), sessionToken(req), kind, queryParameters(req));
              }));
    }
    s.Post(w + "payment-pin", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.paymentPin(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    s.Get(w + "capabilities", route([&store](const httplib::Request& req) {
              return store.workspaceCapabilities(deviceToken(req), sessionToken(req));
          }));
    s.Get(w + "reviews-context", route([&store](const httplib::Request& req) {
              return store.reviewsContext(deviceToken(req), sessionToken(req));
          }));
    for (const char* kind : {"verification", "verification-document", "badges", "followers", "follower-products",
                             "followers-campaign", "reviews", "reviews-sync", "reviews-history",
                             "reviews-notifications"}) {
        // Since the whole path must match, "verification" cannot catch "verification-document",
        // and the order of the list does not matter.
        s.Get(w + kind, route([&store, queryOf, kind](const httplib::Request& req) {
                  return store.communityRead(deviceToken(req), sessionToken(req), kind, queryOf(req));
              }));
    }
    s.Get(w + "media", route([&store, queryOf](const httplib::Request& req) {
              return store.workspaceMediaPage(deviceToken(req), sessionToken(req), queryOf(req));
          }));
    s.Get(w + "products", route([&store, queryOf](const httplib::Request& req) {
              return store.workspaceProductPage(deviceToken(req), sessionToken(req), queryOf(req));
          }));
    s.Get(w + "product-form", route([&store](const httplib::Request& req) {
              // Without a product_id the store receives the empty text; no check is made at this
              // level.
              return store.workspaceProductForm(deviceToken(req), sessionToken(req), req.get_param_value("product_id"));
          }));
    // The delivery settings: times, partners, zones, their forms and the regions of a country.
    for (const char* kind : {"delivery-time", "partners", "shipping", "partner-form", "partner-companies",
                             "shipping-form", "shipping-states"}) {
        // Relayed as written: partner rates carry decimal prices.
        s.Get(w + kind, relayedRoute([&store, kind](const httplib::Request& req) {
                  return store.deliveryRead(deviceToken(req), sessionToken(req), kind, queryParameters(req));
              }));
    }
    s.Get(w + "store-settings", route([&store](const httplib::Request& req) {
              return store.workspaceStoreSettings(deviceToken(req), sessionToken(req));
          }));
    s.Get(w + "coupons", route([&store, queryOf](const httplib::Request& req) {
              return store.workspaceCoupons(deviceToken(req), sessionToken(req), queryOf(req));
          }));
    s.Get(w + "coupon-form", route([&store, queryOf](const httplib::Request& req) {
              return store.workspaceCouponForm(deviceToken(req), sessionToken(req), queryOf(req));
          }));
    s.Get(w + "coupon-products", route([&store, queryOf](const httplib::Request& req) {
              return store.workspaceCouponProducts(deviceToken(req), sessionToken(req), queryOf(req));
          }));
    s.Get(w + "store-states", route([&store](const httplib::Request& req) {
              return store.workspaceStoreStates(deviceToken(req), sessionToken(req), req.get_param_value("country"));
          }));
    s.Get(w + "operations", route([&store](const httplib::Request& req) {
              return store.workspaceOperations(deviceToken(req), sessionToken(req));
          }));
    s.Post(w + "command", route([&store](const httplib::Request& req) {
               // Command and resume both check the device before their body is read, and then pass
               // the tokens on again, since the store's own call takes them too.
               store.authorizeDevice(deviceToken(req));
               return store.workspaceCommand(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    s.Post(w + "resume", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.workspaceResume(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));

    // Thumbnails are answered as JSON in the usual envelope, whereas avatars and media downloads
    // are sent as raw bytes.
    s.Get(w + "product-thumbnail", route([&store](const httplib::Request& req) {
              return store.productThumbnail(deviceToken(req), sessionToken(req), req.get_param_value("product_id"),
                                            req.get_param_value("image_id"), req.get_param_value("version"));
          }));
    s.Get(w + "media-thumbnail", route([&store](const httplib::Request& req) {
              return store.mediaThumbnail(deviceToken(req), sessionToken(req), req.get_param_value("media_id"),
                                          req.get_param_value("version"));
          }));

    // The demo site's stock: the comparison with its preview, the publication and its resumption.
    const std::string stock = p + "/integrations/solbury/stock";
    s.Get(stock, route([&store](const httplib::Request& req) {
              const std::string page = req.get_param_value("page");
              // Six digits at most, so the largest page is 999999 and std::stoi can neither
              // overflow nor meet a non-digit. Without this, "abc" would make it throw and the
              // client would get a 500 instead of a 400. Page 0 passes.
              if (page.empty() || page.size() > 6 || !std::all_of(page.begin(), page.end(), ::isdigit)) {
                  throw ApiError(400, "invalid_request", "Paramètre invalide : page.");
              }
              return store.platformStock(deviceToken(req), sessionToken(req), std::stoi(page),
                                         req.get_param_value("search"));
          }));
    for (const bool resume : {false, true}) {
        // Publishing and resuming share one store method, told apart by the flag that also picks
        // the path.
        s.Post(stock + (resume ? "/resume" : "/publish"), route([&store, resume](const httplib::Request& req) {
                   store.authorizeDevice(deviceToken(req));
                   return store.publishPlatformStock(deviceToken(req), sessionToken(req), canonicalBody(req), resume);
               }));
    }

    // The marketplace link: its status, the imported pages, and the actions on the link and its import.
    const std::string link = p + "/integrations/solbury/";
    s.Get(link + "status", route([&store](const httplib::Request& req) {
              return store.linkStatus(deviceToken(req), sessionToken(req));
          }));
    for (const bool orders : {false, true}) {
        s.Get(link + (orders ? "orders" : "products"), route([&store, orders](const httplib::Request& req) {
                  const std::string page = req.get_param_value("page");
                  // The order matters: std::stoi runs only once the text is known to be one to six
                  // digits. Pages start at 1 here, so "0" and "000" are refused while "007" is
                  // read as 7.
                  if (page.empty() || page.size() > 6 || !std::all_of(page.begin(), page.end(), ::isdigit) ||
                      std::stoi(page) < 1) {
                      throw ApiError(400, "invalid_request", "Paramètre invalide : page.");
                  }
                  if (!orders) {
                      // The product page takes no filters; query values other than the page are
                      // ignored.
                      return store.linkProducts(deviceToken(req), sessionToken(req), std::stoi(page));
                  }
                  std::map<std::string, std::string> filters;
                  // Only these five keys are passed on, and anything else in the query is dropped.
                  // An absent key stays out of the map, so the store can tell it from one sent
                  // empty.
                  for (const char* key : {"search", "order_status", "order_kind", "sort", "include_unavailable"}) {
                      if (req.has_param(key)) {
                          filters[key] = req.get_param_value(key);
                      }
                  }
                  return store.linkOrders(deviceToken(req), sessionToken(req), std::stoi(page), filters);
              }));
    }
    for (const char* action : {"connect", "sync", "disconnect", "reset"}) {
        const std::string name = action;
        // The name is both the end of the path and the action the store is asked to carry out.
        s.Post(link + name, route([&store, name](const httplib::Request& req) {
                   store.authorizeDevice(deviceToken(req));
                   return store.linkAction(deviceToken(req), sessionToken(req), name, canonicalBody(req));
               }));
    }

     // Register accounts: the association of a further account on a shared workstation, the accounts of an
     // installation and their statuses there.
    // Register accounts: the association of a further account on a shared workstation, the accounts of an
    // installation and their statuses there.
    s.Post(p + "/devices/pair/add-account", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.addAccount(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    s.Get(p + "/devices/register-account",
          route([&store](const httplib::Request& req) { return store.registerAccount(deviceToken(req)); }));
    s.Post(p + "/devices/register-profiles/status", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               // Takes no session either: the report comes from the installation and not from an
               // employee.
               return store.reportRegisterProfiles(deviceToken(req), canonicalBody(req));
           }));
    // The owner's management of the register accounts.
    s.Get(p + "/registers", route([&store](const httplib::Request& req) {
              store.authorizeDevice(deviceToken(req));
              return store.listRegisters(deviceToken(req), sessionToken(req));
          }));
    s.Post(p + "/registers", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.saveRegister(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    for (const bool shared : {false, true}) {
        // The flag picks the path and reaches the store as the last argument: true for an account
        // on a shared workstation.
        s.Post(p + (shared ? "/devices/pair/start-account" : "/devices/pair/start"),
               route([&store, shared](const httplib::Request& req) {
                   store.authorizeDevice(deviceToken(req));
                   return store.startRegisterPairing(deviceToken(req), sessionToken(req), canonicalBody(req), shared);
               }));
    }
    s.Post(p + "/registers/unpair", route([&store](const httplib::Request& req) {
               store.authorizeDevice(deviceToken(req));
               return store.unpairRegister(deviceToken(req), sessionToken(req), canonicalBody(req));
           }));
    // Read once, when the routes are installed. If the controls are off, their paths do not exist
    // and get the ordinary 404; switching them on later would have no effect on this server.
    if (store.testControls()) {
        const std::string control = p + "/_control";
        s.Post(control + "/register-accounts", route([&store](const httplib::Request& req) {
                   return store.controlCreateRegisterAccount(canonicalBody(req));
               }));
        s.Post(control + "/shared-workstation-codes", route([&store](const httplib::Request& req) {
                   return store.controlSharedWorkstationCode(canonicalBody(req));
               }));
        s.Post(control + "/revoke-device",
               route([&store](const httplib::Request& req) { return store.controlRevokeDevice(canonicalBody(req)); }));
        s.Post(control + "/refuse-pushes",
               route([&store](const httplib::Request& req) { return store.controlRefusePushes(canonicalBody(req)); }));
        s.Get(control + "/register-profiles",
              route([&store](const httplib::Request&) { return store.controlRegisterProfiles(); }));
    }

    // The statistics and the stock history, the query read as the register writes it (first value of a key).
    for (const bool history : {false, true}) {
        // Both reports read their query in the same way and differ only in the store method
        // called.
        s.Get(p + (history ? "/reports/stock-history" : "/reports/statistics"),
              route([&store, history](const httplib::Request& req) {
                  std::map<std::string, std::string> query;
                  for (const auto& [key, value] : req.params) {
                      query.emplace(key, value);
                  }
                  return history ? store.stockHistory(deviceToken(req), sessionToken(req), query)
                                 : store.statisticsReport(deviceToken(req), sessionToken(req), query);
              }));
    }

    // The owner's journal of every register's consolidated documents, and one of them.
    s.Get(p + "/reports/register-sales", route([&store](const httplib::Request& req) {
              std::map<std::string, std::string> query;
              for (const auto& [key, value] : req.params) {
                  query.emplace(key, value);
              }
              return store.registerSales(deviceToken(req), sessionToken(req), query);
          }));

    const auto unknown = route(
        [](const httplib::Request&) -> json { throw ApiError(404, "not_found", "Route inconnue du serveur local."); });
    // Matches any path, so a GET route added below this line would never be reached. Each method
    // has its own table: a GET on a path that exists only for POST also ends here.
    s.Get(".*", unknown);
    s.Post(".*", unknown);
}

} // namespace tlr::sim
