/*
 * Runs the store client against a fake server and checks what it sends, how replies and transport
 * faults become typed failures, and how time-outs, closing and the server's clock behave. A test
 * registers routes, starts a call and ends it with awaitTask, which returns the data or throws, or
 * with failureOf, which turns the outcome into fields to compare, with type "none" for a success.
 * Codes passed to the client's failure handler collect in reported, so a test can tell a failure
 * the caller sees from one the handler is also told about. The hook for wiped bodies is static, so
 * a test that sets it clears it again before its captured locals go away.
 */
#include "store_client_fixture.h"

#include "test_support/store_envelope.h"
#include "tlr_contracts/canonical_json.h"

#include <QTimer>

#include <algorithm>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tlr::test {
namespace {

// ---- Success, headers, body ----

TEST_F(StoreClientTest, ReturnsTheDataObjectAndSendsTheProtocolHeaders) {
    server->route("GET", "/health", Reply::ok({{"service", "tellaro-store"}}));
    const json data = awaitTask(client->get("/health"));
    EXPECT_EQ(data, json({{"service", "tellaro-store"}}));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    // Routes and calls are written without the /api/v1 prefix; the target on the wire carries it.
    EXPECT_EQ(r.target, "/api/v1/health");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("content-type"), "application/json"); // on a GET too
    // With no token set, both headers must be absent, not sent empty.
    EXPECT_FALSE(r.hasHeader("authorization"));
    EXPECT_FALSE(r.hasHeader("x-employee-session"));
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(reported.empty());
}

TEST_F(StoreClientTest, SendsTheTokensAndACanonicalBody) {
    server->route("POST", "/devices/([^/]+)/events:push", Reply::ok({{"accepted", 1}}));
    client->setDeviceToken("device-token-1");
    client->setEmployeeSession("session-1");
    // Keys out of order and nested: the bytes on the wire must still be the canonical text.
    const json body = json::parse(R"({"z":1,"events":[{"b":"é","a":2}],"a":{"y":true,"x":null}})");
    awaitTask(client->post("/devices/d-1/events:push", body));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.captures, std::vector<std::string>{"d-1"});
    EXPECT_EQ(r.header("authorization"), "Bearer device-token-1");
    EXPECT_EQ(r.header("x-employee-session"), "session-1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Keys are sorted at every depth while list order is kept, and "é" travels as itself, not as
    // an escape sequence.
    EXPECT_EQ(r.body, R"({"a":{"x":null,"y":true},"events":[{"a":2,"b":"é"}],"z":1})");

    // Signing out removes the session header.
    client->setEmployeeSession(std::nullopt);
    awaitTask(client->post("/devices/d-1/events:push", json::object()));
    EXPECT_FALSE(server->requests().back().hasHeader("x-employee-session"));
    // The two tokens are independent: ending the session leaves the device token in place.
    EXPECT_EQ(server->requests().back().header("authorization"), "Bearer device-token-1");
}

// A body may carry a code or a password: once its call has ended, applied or refused, the client's canonical copy
// is overwritten before it is released (the hook sees the same bytes zeroed), and a bodiless call has none.
TEST_F(StoreClientTest, TheSentBodyIsOverwrittenOnceTheCallEnded) {
    server->route("POST", "/integrations/solbury/workspace/payment-pin", Reply::ok({{"security", json::object()}}));
    server->route("POST", "/integrations/solbury/workspace/command",
                  Reply::error(422, "qvo_pin_invalid", "Code de retrait incorrect."));
    server->route("GET", "/health", Reply::ok());
    std::vector<std::pair<qsizetype, bool>> seen;
    StoreClient::setSentBodyWipedHookForTests([&seen](const QByteArray& buffer, const std::optional<json>&) {
        // all_of is also true for an empty buffer, which is why the size is recorded beside the
        // result and checked to be above zero further down.
        seen.emplace_back(buffer.size(), std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == 0; }));
    });
    const json pin = {{"action", "save"}, {"current_pin", "4831"}, {"new_pin", "9051"}, {"confirmation", "9051"}};
    awaitTask(client->post("/integrations/solbury/workspace/payment-pin", pin));
    // A 422 makes the call throw, so this covers the wipe on the failure path as well as on the
    // success path.
    EXPECT_THROW(awaitTask(client->post("/integrations/solbury/workspace/command",
                                        {{"action", "wallet.request"}, {"request", {{"withdraw_pin", "4831"}}}})),
                 ApiFailure);
    awaitTask(client->get("/health"));
    // The hook holds a reference to seen, a local of this test, and must not outlive it.
    StoreClient::setSentBodyWipedHookForTests({});

    // Two entries for three calls: the GET has no body and so never reaches the hook.
    ASSERT_EQ(seen.size(), 2u);
    // The size equals that of the full canonical text, so the zeros cover the whole body and not
    // just a part of it.
    EXPECT_EQ(seen[0].first, static_cast<qsizetype>(canonicalJson(pin).size()));
    for (const auto& [size, zero] : seen) {
        EXPECT_GT(size, 0);
        EXPECT_TRUE(zero);
    }
    // What went out was the body itself.
    EXPECT_EQ(server->requests().at(0).body, canonicalJson(pin));
}

// What the secrets of a body leave behind in the client's copy of it: every text overwritten, whole.
bool everyTextEmpty(const json& value) {
    if (value.is_string()) {
        // Only an empty string counts as overwritten; one replaced by filler of the same length
        // would fail.
        return value.get_ref<const std::string&>().empty();
    }
    if (value.is_structured()) {
        // Iterating over a JSON object yields its values, so key names are not examined. An empty
        // object or list passes.
        return std::all_of(value.begin(), value.end(), [](const json& item) { return everyTextEmpty(item); });
    }
    // Numbers, booleans and null hold no text, so the ratio of 1.5 in the test below does not
    // count against a body.
    return true;
}

// A call refused before it is sent (the client closed, a body that cannot be written canonically) overwrites the
// body it was handed just the same.
TEST_F(StoreClientTest, ABodyRefusedBeforeItIsSentIsOverwrittenToo) {
    // The fraction is what makes this body impossible to write canonically; the other fields are
    // there to be wiped.
    const json pin = {{"action", "save"}, {"current_pin", "4831"}, {"new_pin", "9051"}, {"ratio", 1.5}};
    std::vector<json> bodies;
    std::vector<qsizetype> buffers;
    StoreClient::setSentBodyWipedHookForTests(
        [&bodies, &buffers](const QByteArray& buffer, const std::optional<json>& body) {
            buffers.push_back(buffer.size());
            // A missing body is stored as JSON null, which the is_object check below then rejects.
            bodies.push_back(body.value_or(json()));
        });
    EXPECT_EQ(failureOf(client->post("/integrations/solbury/workspace/payment-pin", pin)).code, "invalid_json");
    client->close();
    json closedBody = pin;
    // Without the fraction the body could be written, so the closed client is the only reason left
    // for a refusal.
    closedBody.erase("ratio");
    EXPECT_THROW(awaitTask(client->post("/integrations/solbury/workspace/payment-pin", closedBody)),
                 StoreConnectionFailure);
    StoreClient::setSentBodyWipedHookForTests({});

    EXPECT_EQ(server->requestCount(), 0u);
    ASSERT_EQ(bodies.size(), 2u) << "each refused call overwrote its body";
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // everyTextEmpty is also true for null or an empty object. Requiring the key to be present
        // shows that the hook saw the body that was handed in, with its texts emptied.
        EXPECT_TRUE(bodies[i].is_object() && bodies[i].contains("current_pin")) << i;
        EXPECT_TRUE(everyTextEmpty(bodies[i])) << bodies[i].dump();
        EXPECT_EQ(buffers[i], 0) << "nothing was written out";
    }
}

TEST_F(StoreClientTest, KeepsTheCallersEncodedQuery) {
    server->route("GET", "/catalog/changes", Reply::ok());
    awaitTask(client->get("/catalog/changes?since=42&name=caf%C3%A9%20noir"));
    const auto r = server->requests().at(0);
    EXPECT_EQ(r.path, "/catalog/changes");
    // The escapes arrive exactly as the caller wrote them: neither decoded nor encoded a second
    // time, which would turn %C3 into %25C3.
    EXPECT_EQ(r.query, "since=42&name=caf%C3%A9%20noir");
}

TEST_F(StoreClientTest, ABodyThatIsNotCanonicalIsRefusedBeforeSending) {
    // The fraction is refused while the body is being written, so the call fails without needing a
    // route.
    const auto failure = failureOf(client->post("/stock/receipts", json{{"price", 1.5}}));
    EXPECT_EQ(failure.code, "invalid_json");
    EXPECT_EQ(server->requestCount(), 0u);
}

// ---- Replies ----

struct ReplyRow {
    // Becomes the last part of the generated test's name, so it must be unique among the rows and
    // use only letters, digits and underscores.
    const char* name;
    Reply reply;
    // Filled in the order type, code, message, retryable, status. The status stays 0 for failures
    // other than ApiFailure, even when the reply had one, as with the 502 page.
    Failure expected;
    bool reported; // reaches onFailure
};

// GoogleTest finds this overload by argument type and prints the row's name; without it a failing
// row would show up as raw bytes.
void PrintTo(const ReplyRow& row, std::ostream* os) {
    *os << row.name;
}

// GoogleTest builds a new fixture for each row, so one row's reported codes cannot leak into the
// next.
class StoreClientReply : public StoreClientTest, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(StoreClientReply, MapsToTheRightFailure) {
    const auto& row = GetParam();
    server->route("GET", "/bootstrap", row.reply);
    const auto failure = failureOf(client->get("/bootstrap"));
    EXPECT_EQ(failure.type, row.expected.type);
    // A reply with its own error_code keeps it; the 500 with an empty object shows the fallback,
    // server_error.
    EXPECT_EQ(failure.code, row.expected.code);
    EXPECT_EQ(failure.message, row.expected.message);
    // Only a JSON true makes a failure retryable: the row that sends the text "true" expects
    // false.
    EXPECT_EQ(failure.retryable, row.expected.retryable);
    EXPECT_EQ(failure.status, row.expected.status);
    // Compares the whole list, so a code reported twice fails just as a missing one does, and a
    // row marked false requires that nothing was reported.
    EXPECT_EQ(reported, row.reported ? std::vector<std::string>{row.expected.code} : std::vector<std::string>{});
}

// Stands in when the server names an error, or gives a failing status, without any message of its
// own.
const char kRefused[] = "Le serveur a refusé cette opération.";
// For replies that are not usable JSON text at all, whatever their HTTP status.
const char kProtocol[] = "Cette adresse ne renvoie pas une réponse Tellaro valide.";
// For replies that parse as JSON but do not have the expected shape.
const char kFormat[] = "Les données reçues sont dans un format incorrect.";

// The rows fall into three groups. Text the client cannot take as JSON is a server_protocol
// failure and is reported. A JSON object that announces an error becomes an ApiFailure; of these
// only database_unavailable, session_expired and device_unauthorized are reported. JSON of the
// wrong shape is a DomainError and is not reported. The HTTP status alone does not decide: a 200
// whose status field says "pending" is an ApiFailure, and a 500 holding a bare JSON string is a
// DomainError.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoreClientReply,
    ::testing::Values(ReplyRow{"html_502",
                               Reply::html(502, "<html><body>Bad gateway</body></html>"),
                               {"StoreConnectionFailure", "server_protocol", kProtocol, false, 0},
                               true},
                      ReplyRow{"html_200",
                               Reply::html(200, "<html><body>Router login</body></html>"),
                               {"StoreConnectionFailure", "server_protocol", kProtocol, false, 0},
                               true},
                      ReplyRow{"empty_body",
                               Reply::raw(200, "", "application/json"),
                               {"StoreConnectionFailure", "server_protocol", kProtocol, false, 0},
                               true},
                      ReplyRow{
                          "invalid_utf8",
                          Reply::raw(200, "{\"status\":\"ok\",\"data\":{\"name\":\"caf\xE9\"}}", "application/json"),
                          {"StoreConnectionFailure", "server_protocol", kProtocol, false, 0},
                          true},
                      // 100 000 nested lists once overflowed the stack of whatever walked the reply.
                      ReplyRow{"nested_too_deep",
                               Reply::raw(200,
                                          "{\"status\":\"ok\",\"data\":{\"a\":" + std::string(100'000, '[') +
                                              std::string(100'000, ']') + "}}",
                                          "application/json"),
                               {"StoreConnectionFailure", "server_protocol", kProtocol, false, 0},
                               true},
                      ReplyRow{"byte_order_mark",
                               Reply::raw(200, "\xEF\xBB\xBF{\"status\":\"ok\",\"data\":{}}", "application/json"),
                               {"StoreConnectionFailure", "server_protocol", kProtocol, false, 0},
                               true},
                      ReplyRow{"conflict_with_code_only",
                               Reply::json(409, {{"error_code", "x"}}),
                               {"ApiFailure", "x", kRefused, false, 409},
                               false},
                      ReplyRow{"error_without_code",
                               Reply::json(500, json::object()),
                               {"ApiFailure", "server_error", kRefused, false, 500},
                               false},
                      ReplyRow{"retryable_as_text",
                               Reply::json(503, {{"error_code", "busy"}, {"retryable", "true"}}),
                               {"ApiFailure", "busy", kRefused, false, 503},
                               false},
                      ReplyRow{"server_message",
                               Reply::error(422, "stock_insufficient", "Stock insuffisant.", true),
                               {"ApiFailure", "stock_insufficient", "Stock insuffisant.", true, 422},
                               false},
                      ReplyRow{"status_200_not_ok",
                               Reply::json(200, {{"status", "pending"}, {"error_code", "later"}}),
                               {"ApiFailure", "later", kRefused, false, 200},
                               false},
                      ReplyRow{"database_unavailable",
                               Reply::error(503, "database_unavailable", "Base indisponible.", true),
                               {"ApiFailure", "database_unavailable", "Base indisponible.", true, 503},
                               true},
                      ReplyRow{"session_expired",
                               Reply::error(401, "session_expired", "Session expirée."),
                               {"ApiFailure", "session_expired", "Session expirée.", false, 401},
                               true},
                      ReplyRow{"device_unauthorized",
                               Reply::error(403, "device_unauthorized", "Caisse non autorisée."),
                               {"ApiFailure", "device_unauthorized", "Caisse non autorisée.", false, 403},
                               true},
                      ReplyRow{"data_is_a_list",
                               Reply::json(200, {{"status", "ok"}, {"data", json::array()}}),
                               {"DomainError", "invalid_json", kFormat, false, 0},
                               false},
                      ReplyRow{"data_missing",
                               Reply::json(200, {{"status", "ok"}}),
                               {"DomainError", "invalid_json", kFormat, false, 0},
                               false},
                      ReplyRow{"top_level_list",
                               Reply::json(200, json::array({1, 2})),
                               {"DomainError", "invalid_json", kFormat, false, 0},
                               false},
                      ReplyRow{"error_page_as_json_text",
                               Reply::json(500, "Internal error"),
                               {"DomainError", "invalid_json", kFormat, false, 0},
                               false}),
    [](const ::testing::TestParamInfo<ReplyRow>& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(StoreClientTest, RedirectsAreNotFollowed) {
    server->route("GET", "/bootstrap",
                  Reply::html(302, "<a href=\"/api/v1/health\">moved</a>").withHeader("Location", "/api/v1/health"));
    // The redirect's target exists and would answer properly, so following it would make the call
    // succeed and raise the request count to two.
    server->route("GET", "/health", Reply::ok());
    const auto failure = failureOf(client->get("/bootstrap"));
    // The 302 is judged by its HTML body, like any other page that is not JSON.
    EXPECT_EQ(failure.code, "server_protocol");
    EXPECT_EQ(server->requestCount(), 1u);
}

TEST_F(StoreClientTest, TheSizeCapIsExactlyEightMebibytes) {
    const std::string head = R"({"data":{"pad":")";
    const std::string tail = R"("},"server_time":"2026-12-18T10:00:00Z","status":"ok"})";
    // Makes the whole body, not the pad, come to the given size. Head and tail take 16 and 54
    // bytes, so at the cap the pad is 8 388 538 characters. A size below 70 would wrap around in
    // the unsigned subtraction.
    const auto envelopeOfSize = [&](std::size_t size) {
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // 8 × 1024 × 1024. A body of exactly this size must still be accepted.
    constexpr std::size_t cap = 8'388'608;
    server->route("GET", "/catalog/changes", Reply::raw(200, envelopeOfSize(cap), "application/json"));
    const json data = awaitTask(client->get("/catalog/changes"));
    EXPECT_EQ(data.at("pad").get_ref<const std::string&>().size(), cap - head.size() - tail.size());

    // One byte more fails, whether the server declares the length or streams it in chunks.
    for (const bool chunked : {false, true}) {
        Reply tooLarge = Reply::raw(200, envelopeOfSize(cap + 1), "application/json");
        if (chunked) {
            // The pieces follow each other without a pause, so no time-out can end the call before
            // the size does.
            tooLarge.inPieces({1 << 20, 1 << 20, 1 << 20}, 0ms);
        }
        server->route("GET", "/catalog/changes", tooLarge);
        const auto failure = failureOf(client->get("/catalog/changes"));
        EXPECT_EQ(failure.type, "DomainError") << chunked;
        EXPECT_EQ(failure.code, "response_too_large") << chunked;
        EXPECT_EQ(failure.message, "Réponse serveur trop volumineuse.");
        EXPECT_FALSE(failure.retryable);
    }
    // An oversized reply fails its own call only; the failure handler is not told.
    EXPECT_TRUE(reported.empty());
}

// ---- Time-outs ----

TEST_F(StoreClientTest, HealthGetsTheShortTimeOutOnlyForAnExactGet) {
    // 700 ms: beyond the 300 ms of GET "/health", within the 3 s of everything else.
    client->setTimeouts(shortTimeouts());
    server->route("GET", "/health", Reply::ok().delayed(700ms));
    server->route("POST", "/health", Reply::ok().delayed(700ms));

    const auto failure = failureOf(client->get("/health"));
    EXPECT_EQ(failure.type, "StoreConnectionFailure");
    EXPECT_EQ(failure.code, "server_timeout");
    EXPECT_EQ(failure.message, "Le serveur local ne répond pas dans le délai prévu. Vérifiez les services et le "
                               "réseau du PC principal.");
    EXPECT_TRUE(failure.retryable);
    EXPECT_EQ(reported, std::vector<std::string>{"server_timeout"});

    // A query makes this a different target from the exact "/health", and a POST is not a GET, so
    // both calls get the 3 s and outlast the delay.
    EXPECT_NO_THROW(awaitTask(client->get("/health?q")));
    EXPECT_NO_THROW(awaitTask(client->post("/health", json::object())));
}

TEST_F(StoreClientTest, ACallAfterATimeOutDuringTheHandshakeStillConnects) {
    // Limits of a few milliseconds end the first call while its TLS handshake is still running; the next call
    // must not inherit the fate of that abandoned handshake.
    server->route("GET", "/health", Reply::ok());
    // Several limits, so that the cut falls at different points of the handshake.
    for (const auto limit : {1ms, 2ms, 3ms, 5ms, 8ms}) {
        // A new client each round has no open connection to reuse, which forces a fresh handshake.
        auto fresh = makeClient(certificates->valid.pin);
        auto timeouts = testTimeouts();
        // Only the health limit is shortened. The second call adds "?q" to fall under the standard
        // limit, so it has time to connect.
        timeouts.health = limit;
        fresh->setTimeouts(timeouts);
        EXPECT_EQ(failureOf(fresh->get("/health")).code, "server_timeout") << limit.count();
        // The type "none" means that the call succeeded.
        EXPECT_EQ(failureOf(fresh->get("/health?q")).type, "none") << limit.count();
    }
}

TEST_F(StoreClientTest, TheTimeOutAppliesAgainBetweenChunks) {
    // With 200 characters of padding the body is longer than the five pieces of 40 bytes, so a
    // remainder is still to come after the fifth gap.
    const std::string body = Reply::ok({{"pad", std::string(200, 'x')}}).body;
    // A first call opens the connection, so that the short limit below only measures the reply.
    server->route("GET", "/health", Reply::ok());
    awaitTask(client->get("/health"));
    auto timeouts = testTimeouts();
    timeouts.standard = 600ms;
    client->setTimeouts(timeouts);

    // Five gaps of 150 ms: most of a second in all, but never 600 ms without a byte.
    server->route("GET", "/catalog/changes",
                  Reply::raw(200, body, "application/json").inPieces({40, 40, 40, 40, 40}, 150ms));
    // Five gaps make 750 ms, so a 600 ms limit on the whole reply would fail here; the limit
    // starts again with each piece.
    EXPECT_NO_THROW(awaitTask(client->get("/catalog/changes")));

    // One gap of 1.5 s after the head and a first chunk.
    server->route("GET", "/catalog/changes", Reply::raw(200, body, "application/json").inPieces({40, 40}, 1500ms));
    // The head and 40 bytes had already arrived, yet the call fails as a whole and the part
    // received is not handed over.
    EXPECT_EQ(failureOf(client->get("/catalog/changes")).code, "server_timeout");

    // The same with a declared length rather than chunks.
    server->route("GET", "/catalog/changes",
                  Reply::raw(200, body, "application/json").inPieces({40, 40}, 1500ms, false));
    EXPECT_EQ(failureOf(client->get("/catalog/changes")).code, "server_timeout");
}

TEST_F(StoreClientTest, AMarketplaceTimeOutIsAPendingRequestNotAConnectionFailure) {
    client->setTimeouts(shortTimeouts());
    server->route("POST", "/integrations/solbury/products", Reply::ok().delayed(900ms));
    // A time-out leaves open whether the marketplace took the request, so the failure has a code
    // of its own and its message asks for the same request to be resumed.
    const auto failure = failureOf(client->post("/integrations/solbury/products", json{{"operation_id", "op-1"}}));
    EXPECT_EQ(failure.type, "DomainError");
    EXPECT_EQ(failure.code, "qvo_request_pending");
    EXPECT_EQ(failure.message, "Le service Solbury ne répond pas dans le délai prévu. Les caisses restent "
                               "utilisables si le serveur local est accessible. Reprenez toute publication avec la "
                               "même demande.");
    EXPECT_TRUE(failure.retryable);
    // A slow marketplace does not mean that the local server is gone, so the failure handler is
    // not told.
    EXPECT_TRUE(reported.empty());
}

TEST_F(StoreClientTest, EveryTimeOutOfACallRunsOnAPreciseTimer) {
    // A coarse timer may fire up to 5 % early: a reply 9.7 s after the request once failed against a 10 s limit.
    server->route("GET", "/bootstrap", Reply::ok().delayed(500ms));
    auto pending = client->get("/bootstrap");
    // Waits up to about two seconds for the request to arrive. The call must be under way when the
    // timers are looked up, and the 500 ms delay of the reply keeps it so.
    for (int i = 0; i < 200 && server->requestCount() == 0; ++i) {
        spinEventLoop(10ms);
    }
    ASSERT_EQ(server->requestCount(), 1u);
    for (const char* name : {"connectTimeOut", "progressTimeOut", "callTimeOut"}) {
        const auto timers = client->findChildren<QTimer*>(QString::fromLatin1(name));
        // One call is running, so exactly one timer of each name may exist; a renamed timer fails
        // here instead of being skipped.
        ASSERT_EQ(timers.size(), 1) << name;
        EXPECT_EQ(timers.front()->timerType(), Qt::PreciseTimer) << name;
    }
    EXPECT_NO_THROW(awaitTask(std::move(pending)));
}

TEST_F(StoreClientTest, AReplyTricklingInPastTheWholeCallLimitTimesOut) {
    // One byte every 300 ms never leaves 1 s without a byte, yet takes 3.6 s in all: past the 2 s of the call.
    auto timeouts = testTimeouts();
    timeouts.standard = 1000ms;
    timeouts.solbury = 1000ms;
    // No byte restarts this limit, unlike the two above, so it is the only one that can end these
    // calls.
    timeouts.call = 2000ms;
    client->setTimeouts(timeouts);
    const std::vector<std::size_t> bytes(12, 1);
    server->route("GET", "/documents/changes",
                  Reply::raw(200, Reply::ok().body, "application/json").inPieces(bytes, 300ms));
    // This route declares the length while the other one sends chunks, so both ways of delivering
    // a body meet the limit.
    server->route("POST", "/integrations/solbury/products",
                  Reply::raw(200, Reply::ok().body, "application/json").inPieces(bytes, 300ms, false));

    const auto failure = failureOf(client->get("/documents/changes"));
    EXPECT_EQ(failure.type, "StoreConnectionFailure");
    EXPECT_EQ(failure.code, "server_timeout");
    EXPECT_EQ(failure.message, "Le serveur local ne répond pas dans le délai prévu. Vérifiez les services et le "
                               "réseau du PC principal.");
    EXPECT_TRUE(failure.retryable);
    // A relayed call fails as its own time-out does.
    EXPECT_EQ(failureOf(client->post("/integrations/solbury/products", json{{"operation_id", "op-1"}})).code,
              "qvo_request_pending");
}

// ---- Transport failures ----

const char kUnreachable[] =
    "Connexion au serveur local impossible. Vérifiez l’adresse, le réseau et les services du PC principal.";
// For a connection that ended under way, while the text above is for one that was never
// established.
const char kClosed[] =
    "La connexion au serveur local a été interrompue. Réessayez ou vérifiez ses services sur le PC principal.";

TEST_F(StoreClientTest, AStoppedServerIsUnreachable) {
    server->stop();
    const auto failure = failureOf(client->get("/health"));
    EXPECT_EQ(failure.type, "StoreConnectionFailure");
    EXPECT_EQ(failure.code, "server_unreachable");
    EXPECT_EQ(failure.message, kUnreachable);
    EXPECT_TRUE(failure.retryable);
    EXPECT_EQ(reported, std::vector<std::string>{"server_unreachable"});
}

TEST_F(StoreClientTest, AServerWithoutTlsIsUnreachable) {
    auto plain = FakeStoreServer::plainHttp();
    plain->route("GET", "/health", Reply::ok());
    plain->start();
    auto tlsClient = makeClient(certificates->valid.pin, "https://127.0.0.1:" + std::to_string(plain->port()));
    EXPECT_EQ(failureOf(tlsClient->get("/health")).code, "server_unreachable");
    // The client expects TLS and gives up during the handshake, so no HTTP request reaches the
    // plain server.
    EXPECT_EQ(plain->requestCount(), 0u);
    tlsClient.reset();
    plain->stop();
}

TEST_F(StoreClientTest, AHandshakeThatNeverEndsIsAConnectTimeOut) {
    SilentTcpListener silent;
    auto silentClient = makeClient(certificates->valid.pin, silent.baseUrl());
    auto timeouts = testTimeouts();
    // Set far below the 5 s of the standard limit, so the connect limit fires first; the code
    // checked below tells which of the two ended the call.
    timeouts.connect = 300ms;
    timeouts.standard = 5s;
    silentClient->setTimeouts(timeouts);
    const auto failure = failureOf(silentClient->get("/bootstrap"));
    EXPECT_EQ(failure.code, "server_unreachable"); // a connection failure, not a late reply
}

TEST_F(StoreClientTest, AConnectionDroppedMidBodyIsClosed) {
    const std::string body = Reply::ok({{"pad", std::string(500, 'x')}}).body;
    // The connection is cut after 150 bytes, within the second piece of a body of more than 500.
    // Whether the length was declared or not, the end of the connection must not pass for the end
    // of the reply.
    for (const bool chunked : {false, true}) {
        server->route("GET", "/documents/changes",
                      Reply::raw(200, body, "application/json").inPieces({100, 100}, 50ms, chunked).droppedAfter(150));
        const auto failure = failureOf(client->get("/documents/changes"));
        EXPECT_EQ(failure.type, "StoreConnectionFailure") << chunked;
        EXPECT_EQ(failure.code, "server_connection_closed") << chunked;
        EXPECT_EQ(failure.message, kClosed);
        EXPECT_TRUE(failure.retryable);
    }
}

TEST_F(StoreClientTest, CloseEndsCallsInFlightAndLaterCalls) {
    server->route("GET", "/bootstrap", Reply::ok().delayed(1000ms));
    auto pending = client->get("/bootstrap");
    for (int i = 0; i < 200 && server->requestCount() == 0; ++i) {
        spinEventLoop(10ms);
    }
    // Stops the test here if the request never arrived; otherwise it would close a call that is
    // not in flight yet.
    ASSERT_EQ(server->requestCount(), 1u);
    client->close();
    const auto failure = failureOf(std::move(pending));
    EXPECT_EQ(failure.code, "server_connection_closed");
    EXPECT_EQ(failureOf(client->get("/bootstrap")).code, "server_connection_closed");
    // Still one request: the call made after closing failed without going out.
    EXPECT_EQ(server->requestCount(), 1u);
    // The owner closed it: its failure handler is not told.
    EXPECT_TRUE(reported.empty());
}

TEST_F(StoreClientTest, ClosingWhileQtsNetworkThreadWaitsForTheCertificateCheckDoesNotStall) {
    // This thread is busy while a new connection meets the server's certificate: Qt's network thread waits for it
    // to check that certificate. Closing then answers that wait before it waits for the network thread itself;
    // the two used to wait for each other for Qt's five seconds.
    for (const bool destroyed : {false, true}) {
        // A new client has no connection yet, so its first call has to go through the certificate
        // check.
        auto other = makeClient(certificates->valid.pin);
        auto pending = other->get("/health");
        // Sleeps instead of spinning the event loop: this thread must not process the certificate
        // check before the close.
        std::this_thread::sleep_for(1s);
        const auto before = std::chrono::steady_clock::now();
        if (destroyed) {
            other.reset();
        } else {
            other->close();
        }
        // The bound lies below Qt's five seconds, so falling back to that wait would fail the
        // test.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << destroyed;
        // In the destroyed case the task outlives its client and must still end with a failure,
        // not hang.
        EXPECT_EQ(failureOf(std::move(pending)).code, "server_connection_closed") << destroyed;
    }
}

TEST_F(StoreClientTest, DestroyingTheClientEndsItsCalls) {
    server->route("GET", "/bootstrap", Reply::ok().delayed(1000ms));
    auto pending = client->get("/bootstrap");
    // Gives the call time to start; the reply is delayed by a second, so it is still open when the
    // client goes.
    spinEventLoop(50ms);
    client.reset();
    EXPECT_EQ(failureOf(std::move(pending)).code, "server_connection_closed");
}

// ---- Server time ----

TEST_F(StoreClientTest, TrustedServerTimeFollowsTheMonotonicClock) {
    // Before any reply has brought a time there is none to give, and the register's own clock is
    // not used in its place.
    EXPECT_EQ(client->trustedServerTime(), std::nullopt);

    server->route("GET", "/health", Reply::okAt(json::object(), "2031-01-02T03:04:05"));
    awaitTask(client->get("/health"));
    EXPECT_EQ(client->trustedServerTime(), std::nullopt) << "a time without a zone is not the server's clock";

    server->route("GET", "/health", Reply::okAt(json::object(), "2031-01-02T03:04:05.678Z"));
    awaitTask(client->get("/health"));
    const QDateTime base(QDate(2031, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    ASSERT_TRUE(client->trustedServerTime());
    EXPECT_EQ(*client->trustedServerTime(), base);

    // The clock counts in microseconds: this is 5 s.
    clock->advanceMonotonic(5'000'000);
    EXPECT_EQ(*client->trustedServerTime(), base.addSecs(5));
    clock->advanceWall(-3'600'000'000LL); // the register's wall clock is moved back an hour
    // Time since the reply is measured on the monotonic clock alone, so moving the wall clock
    // changes nothing.
    EXPECT_EQ(*client->trustedServerTime(), base.addSecs(5));

    // A time without a zone, a word and an empty text: each call still succeeds, and the time
    // learned earlier stays in force and is not cleared.
    for (const char* ignored : {"2040-01-01T00:00:00", "demain", ""}) {
        server->route("GET", "/health", Reply::okAt(json::object(), ignored));
        awaitTask(client->get("/health"));
        EXPECT_EQ(*client->trustedServerTime(), base.addSecs(5)) << ignored;
    }

    server->route("GET", "/health", Reply::okAt(json::object(), "2031-01-02T05:00:00+01:00"));
    awaitTask(client->get("/health"));
    // 05:00 at +01:00 is 04:00 UTC. A usable time replaces the old base, and the 5 s counted since
    // that base no longer apply.
    EXPECT_EQ(*client->trustedServerTime(), QDateTime(QDate(2031, 1, 2), QTime(4, 0), Qt::UTC));
}

// ---- Session race ----

TEST_F(StoreClientTest, ALateSessionExpiryAboutAnEndedSessionIsNotReported) {
    // The delay leaves time to change the session while the call is still waiting for its answer.
    server->route("GET", "/bootstrap", Reply::error(401, "session_expired", "Session expirée.").delayed(200ms));

    client->setEmployeeSession("session-a");
    auto call = client->get("/bootstrap");
    client->setEmployeeSession("session-b"); // another employee signs in while the call runs
    // The caller still gets the failure; only the failure handler is spared, since the expiry
    // concerns a session that is no longer current.
    EXPECT_EQ(failureOf(std::move(call)).code, "session_expired");
    // The call carried the session that was set when it started, not the one set after it.
    EXPECT_EQ(server->requests().at(0).header("x-employee-session"), "session-a");
    EXPECT_TRUE(reported.empty());

    // This call starts under session-b and ends after signing out: having no session also counts
    // as a change.
    auto signedOut = client->get("/bootstrap");
    client->setEmployeeSession(std::nullopt);
    EXPECT_EQ(failureOf(std::move(signedOut)).code, "session_expired");
    EXPECT_TRUE(reported.empty());

    // The same answer about the current session is reported.
    EXPECT_EQ(failureOf(client->get("/bootstrap")).code, "session_expired");
    // The last call started and ended without a session. What counts is that nothing changed in
    // between, so this expiry is reported.
    EXPECT_EQ(reported, std::vector<std::string>{"session_expired"});
}

} // namespace
} // namespace tlr::test
