// The scanning companion's receiver: its exchanges with the fake store server through a host of the test's
// own, and one road through the store simulator with a signed-in controller and the simulator's demo phone.

#include "controller_fixture.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "test_support/await_task.h"
#include "test_support/fake_store_server.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tlr {
namespace {

using nlohmann::json;
using test::awaitTask;
using test::FakeStoreServer;
using test::RecordedRequest;
using test::Reply;

// The refusal a phone receives when its scan meets another context or a register that is not
// ready; the tests compare it word for word.
const char* const kNotReady = "Scan interrompu. Vérifiez la vente en cours sur le PC.";

// What the companion reads of its owner, set by the test.
class TestHost final : public ScanCompanionHost {
public:
    const std::optional<json>& bootstrap() const override { return bootstrapValue; }
    const std::optional<json>& connection() const override { return record; }
    bool serverOk() const override { return serverUp; }
    bool locked() const override { return isLocked; }
    bool busy() const override { return isBusy; }
    bool can(const QString& permission) const override { return permissions.count(permission) > 0; }
    std::optional<std::string> sessionIdentity() const override { return session; }
    StoreClient* client() const override { return clientValue.get(); }
    // Builds a real client, so the address and pin given here are the ones used on the wire.
    std::unique_ptr<StoreClient> makeClient(const QString& address, const QString& pin) const override {
        return std::make_unique<StoreClient>(address, pin);
    }
    // The test runs every pulse itself.
    std::chrono::milliseconds pulseInterval() const override { return std::chrono::hours(1); }

    // The defaults from here on describe a host whose companion is usable: capability given as a
    // boolean, server up, not locked, a session and a permission to scan. A test changes only the
    // condition it is about.
    std::optional<json> bootstrapValue = json{{"capabilities", {{"scan_companion", true}}}};
    std::optional<json> record;
    bool serverUp = true;
    bool isLocked = false;
    bool isBusy = false;
    // This permission is enough for the register's "sale" mode; the test that attaches a stock
    // target adds "stock.manage" first.
    std::set<QString> permissions{QStringLiteral("sales.record")};
    std::optional<std::string> session = std::string("session-1");
    // The host owns the client and lends it as a raw pointer through client(), so the pointer is
    // good only while the host lives.
    std::unique_ptr<StoreClient> clientValue;
};

// Codes a handler received.
struct Calls {
    std::vector<QString> codes;
};

// The parameters are taken by value so that the coroutine's frame owns them and nothing dangles if
// the handler or its caller goes away first. The code is noted before the answer is made; the
// label "Savon" gives the message "Savon × 1".
QCoro::Task<json> acceptScan(std::shared_ptr<Calls> calls, QString label, QString code) {
    calls->codes.push_back(code);
    co_return json{{"accepted", true}, {"message", (label + QStringLiteral(" × 1")).toStdString()}};
}

// The handler shares ownership of the calls, so a test can read them after the companion has
// dropped the handler. One label per handler tells in the answers which one took the scan.
ScanHandler accepting(std::shared_ptr<Calls> calls, QString label) {
    return [calls, label](QString code) {
        return acceptScan(calls, label, std::move(code));
    };
}

// Takes the context explicitly, for events that must not simply echo the context of the request;
// replyWithEvents does the echoing kind.
json event(const std::string& id, const std::string& code, const QString& context) {
    return {{"id", id}, {"code", code}, {"context_id", context.toStdString()}};
}

// Joins a real StoreClient to a fake server over a pinned certificate, with a companion whose
// pulses are run by hand. Each request to "/scan/receiver" takes the oldest scripted reply, or a
// default one without events when none is queued. A test therefore scripts a reply, awaits a
// pulse, then reads what was sent from receiverBodies().
class ScanCompanionTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        certificate = test::makeCertificate();
        server = std::make_unique<FakeStoreServer>(certificate);
        server->route("POST", "/scan/receiver", [this](const RecordedRequest& request) {
            // The lock is held while the scripted reply runs, so such a reply must not call
            // script(), which takes the same non-recursive mutex.
            std::lock_guard lock(mutex);
            json data{{"phones", json::array()}, {"register", "Caisse 01"}, {"events", json::array()}};
            if (!replies.empty()) {
                // A scripted reply replaces the whole default, including its "register" name, and
                // serves one request only; the second exchange of the same pulse falls back to the
                // default.
                data = replies.front()(request.json());
                replies.pop_front();
            }
            return Reply::ok(data);
        });
        server->route("POST", "/scan/close", Reply::ok({{"closed", true}}));
        server->start();
        auto owned = std::make_unique<TestHost>();
        // The raw pointer is kept before ownership moves to the companion, so that tests can still
        // change the host's fields.
        host = owned.get();
        host->clientValue = std::make_unique<StoreClient>(QString::fromStdString(server->baseUrl()),
                                                          QString::fromStdString(certificate.pin));
        host->clientValue->setDeviceToken("device-token-1");
        host->clientValue->setEmployeeSession("session-1");
        companion = std::make_unique<ScanCompanion>(std::move(owned));
    }

    // The companion goes first, while its server still runs, and takes the host with it; the host
    // pointer must not be used after that. Objects left to deleteLater are then destroyed at once,
    // since no event loop will run to do it.
    void TearDown() override {
        companion.reset();
        server->stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The next replies of "/scan/receiver", each made from the request it answers.
    void script(std::function<json(const json&)> reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
    }
    // A reply carrying these events stamped with the context the request reported.
    void replyWithEvents(std::vector<std::pair<std::string, std::string>> idsAndCodes) {
        // The context is read from the request when it arrives, not when the reply is scripted, so
        // the events match even if the context changes in between.
        script([idsAndCodes](const json& request) {
            json events = json::array();
            for (const auto& [id, code] : idsAndCodes) {
                events.push_back({{"id", id}, {"code", code}, {"context_id", request.at("context_id")}});
            }
            return json{{"phones", json::array()}, {"events", events}};
        });
    }

    // Keeps only the receiver exchanges, in the order the server recorded them, so other requests
    // such as "/scan/close" do not shift the indexes the tests use.
    std::vector<json> receiverBodies() const {
        std::vector<json> bodies;
        for (const auto& request : server->requests()) {
            if (request.path == "/scan/receiver") {
                bodies.push_back(request.json());
            }
        }
        return bodies;
    }

    // The register's handler, ready.
    std::shared_ptr<Calls> installRegister() {
        auto calls = std::make_shared<Calls>();
        // The handler takes the scans and the callback says whether the register can accept one
        // now; the companion needs both before it reports "ready" as true.
        companion->registerHandler(accepting(calls, QStringLiteral("Savon")));
        companion->registerReady([] { return true; });
        return calls;
    }

    test::TestCertificate certificate;
    std::unique_ptr<FakeStoreServer> server;
    // Not owned: it points into the companion, which holds the host.
    TestHost* host = nullptr;
    std::unique_ptr<ScanCompanion> companion;
    // Guards the replies, used both by the tests and by the route. Being declared after the
    // server, the two are destroyed before it, so TearDown has to stop the server first or the
    // route could touch members already gone.
    std::mutex mutex;
    std::deque<std::function<json(const json&)>> replies;
};

// Pads the number to the last 12 digits, so 7 gives "00000000-0000-4000-8000-000000000007". That
// is 36 characters and a terminator, within the 40 of the buffer.
std::string uuidNumber(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

// A pulse sends its state and reads the events; if there were some, it handles them and sends
// their answers at once in a second request. The two pulses here thus make one and two requests,
// three in all.
TEST_F(ScanCompanionTest, AReplyWithoutEventsIsOneExchangeAndEventsBringASecondThatCarriesTheAnswers) {
    auto calls = installRegister();
    awaitTask(companion->pulse());
    auto bodies = receiverBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at("receiver_id"), companion->receiverId().toStdString());
    EXPECT_EQ(bodies[0].at("context_id"), companion->contextId().toStdString());
    EXPECT_EQ(bodies[0].at("mode"), "sale");
    EXPECT_EQ(bodies[0].at("ready"), true);
    EXPECT_EQ(bodies[0].at("results"), json::array());
    EXPECT_EQ(companion->registerName(), QStringLiteral("Caisse 01"));

    // The id is read in lower case, the code trimmed of what a scanner adds.
    const std::string id = "abcdef01-0000-4000-8000-000000000001";
    replyWithEvents({{"ABCDEF01-0000-4000-8000-000000000001", " 3017620422003\n"}});
    awaitTask(companion->pulse());
    bodies = receiverBodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(calls->codes, std::vector<QString>{QStringLiteral("3017620422003")});
    EXPECT_EQ(companion->lastCode(), QStringLiteral("3017620422003"));
    EXPECT_EQ(bodies[1].at("results"), json::array());
    // The answer carries the id in lower case although the event had it in upper case, so both
    // spellings count as the same scan.
    EXPECT_EQ(bodies[2].at("results"), json::array({{{"id", id}, {"accepted", true}, {"message", "Savon × 1"}}}));
    // Delivered: nothing waits for the next pulse, and the context did not change.
    EXPECT_EQ(companion->pendingAnswerCount(), 0u);
    EXPECT_EQ(bodies[2].at("context_id"), bodies[1].at("context_id"));
}

TEST_F(ScanCompanionTest, AScanForAnotherContextIsRefusedWithoutCallingTheHandler) {
    auto calls = installRegister();
    awaitTask(companion->pulse()); // the first exchange sets the context of the mode
    // Only the context differs from an acceptable event: the register is ready and the id is well
    // formed.
    script([](const json&) {
        return json{{"events", json::array({event(uuidNumber(1), "123", QStringLiteral("other"))})}};
    });
    awaitTask(companion->pulse());
    EXPECT_TRUE(calls->codes.empty());
    const auto bodies = receiverBodies();
    ASSERT_EQ(bodies.size(), 3u);
    // A refused event is still answered, so the phone learns the outcome; the refusal makes the
    // second request of this pulse, the third in all.
    EXPECT_EQ(bodies[2].at("results"),
              json::array({{{"id", uuidNumber(1)}, {"accepted", false}, {"message", kNotReady}}}));

    // A new context begun while the request was under way refuses every event of its reply, even one
    // carrying the new context id.
    script([this](const json&) {
        // This runs while the pulse waits for its reply, so the event carries the id the companion
        // holds by the time it reads it. Comparing ids would let it through; the companion also
        // has to notice that its context changed after the request was sent.
        companion->newContext();
        return json{{"events", json::array({event(uuidNumber(2), "456", companion->contextId())})}};
    });
    awaitTask(companion->pulse());
    EXPECT_TRUE(calls->codes.empty());
    EXPECT_EQ(receiverBodies().back().at("results"),
              json::array({{{"id", uuidNumber(2)}, {"accepted", false}, {"message", kNotReady}}}));
}

// A server may deliver an event again, and handling it twice would add the article twice. The
// companion remembers its answers by event id: two pulses make four requests, of which the second
// and the fourth carry the same result, while the handler runs once.
TEST_F(ScanCompanionTest, AnEventDeliveredAgainIsAnsweredWithItsStoredAnswer) {
    auto calls = installRegister();
    replyWithEvents({{uuidNumber(7), "111"}});
    awaitTask(companion->pulse());
    replyWithEvents({{uuidNumber(7), "111"}});
    awaitTask(companion->pulse());
    EXPECT_EQ(calls->codes.size(), 1u);
    const auto bodies = receiverBodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[3].at("results"), bodies[1].at("results"));
    EXPECT_EQ(bodies[3].at("results"),
              json::array({{{"id", uuidNumber(7)}, {"accepted", true}, {"message", "Savon × 1"}}}));
}

// The memory of answers holds 512 entries. Filling it with 1 to 512 and adding 513 drops 1, the
// oldest, and leaves 2 to 513.
TEST_F(ScanCompanionTest, The513thAnswerEvictsTheOldestWhichIsThenHandledAgain) {
    auto calls = installRegister();
    std::vector<std::pair<std::string, std::string>> batch;
    for (int i = 1; i <= 512; ++i) {
        batch.emplace_back(uuidNumber(i), "c" + std::to_string(i));
    }
    replyWithEvents(batch);
    awaitTask(companion->pulse());
    EXPECT_EQ(companion->answeredCount(), 512u);
    // The whole batch is answered in one request, not split over several pulses.
    EXPECT_EQ(receiverBodies().back().at("results").size(), 512u);

    replyWithEvents({{uuidNumber(513), "c513"}});
    awaitTask(companion->pulse());
    EXPECT_EQ(companion->answeredCount(), 512u);
    // The second one is still remembered; the first was evicted and counts as new.
    replyWithEvents({{uuidNumber(2), "c2"}, {uuidNumber(1), "c1"}});
    awaitTask(companion->pulse());
    // 512 calls for the batch, one for 513 and one for the repeated 1 make 514; 2 was answered
    // from memory and adds none.
    EXPECT_EQ(calls->codes.size(), 514u);
    EXPECT_EQ(calls->codes.back(), QStringLiteral("c1"));
    EXPECT_EQ(receiverBodies().back().at("results").size(), 2u);
}

// Suspends between a request and its reply. The reply holds a phone and an event with the right
// context, so anything the companion still read from it would show in the checks below.
TEST_F(ScanCompanionTest, SuspendWhileAReplyIsOnItsWayIgnoresIt) {
    auto calls = installRegister();
    awaitTask(companion->pulse());
    const auto before = receiverBodies().back();
    // With a target on the stack before the suspension, the test can also see that suspending
    // empties the stack.
    auto target = companion->attachTarget(
        std::make_shared<ScanTarget>(ScanTarget{QStringLiteral("sale_ids"), accepting(calls, QStringLiteral("ID")), [] {
                                                    return true;
                                                }}));
    awaitTask(companion->pulse()); // the one attachTarget began
    const std::size_t sent = receiverBodies().size();

    // The delay of 300 ms leaves time to suspend after the request has arrived and before its
    // reply is sent.
    server->route("POST", "/scan/receiver", [](const RecordedRequest& request) {
        const json body = request.json();
        return Reply::ok(
                   {{"phones", json::array({{{"id", "p1"}, {"name", "Tecno"}}})},
                    {"events",
                     json::array({{{"id", uuidNumber(9)}, {"code", "999"}, {"context_id", body.at("context_id")}}})}})
            .delayed(std::chrono::milliseconds(300));
    });
    auto pulse = companion->pulse();
    // Waits until the server has the request, at most 500 rounds of 5 ms, about 2.5 s. Suspending
    // earlier would not test a reply that is already on its way.
    for (int i = 0; i < 500 && receiverBodies().size() == sent; ++i) {
        test::spinEventLoop(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(receiverBodies().size(), sent + 1);
    companion->suspend(false);
    // The pulse has to end quietly, without throwing; awaiting it also makes sure the late reply
    // has been dealt with before the checks.
    awaitTask(std::move(pulse));

    EXPECT_TRUE(calls->codes.empty());
    EXPECT_EQ(companion->answeredCount(), 0u);
    EXPECT_EQ(companion->pendingAnswerCount(), 0u);
    EXPECT_EQ(companion->targetCount(), 0u);
    EXPECT_TRUE(companion->phones().empty());
    EXPECT_FALSE(companion->polling());
    EXPECT_EQ(receiverBodies().size(), sent + 1); // no second exchange

    server->route("POST", "/scan/receiver", Reply::ok({{"events", json::array()}}));
    // A suspension is not final: the next pulse polls again, under a new receiver id and a new
    // context, so scans meant for the old ones no longer match. The mode is "sale" because the
    // target is gone while the register's handler stayed.
    awaitTask(companion->pulse());
    const auto after = receiverBodies().back();
    EXPECT_NE(after.at("receiver_id"), before.at("receiver_id"));
    EXPECT_NE(after.at("context_id"), before.at("context_id"));
    EXPECT_EQ(after.at("mode"), "sale");
    companion->detachTarget(target); // gone with the suspension: nothing happens
    EXPECT_EQ(companion->targetCount(), 0u);
}

TEST_F(ScanCompanionTest, APushedTargetTakesTheScansAndItsRemovalGivesThemBackUnderANewContext) {
    auto registerCalls = installRegister();
    // Added to "sales.record" for the stock target attached below.
    host->permissions.insert(QStringLiteral("stock.manage"));
    auto fieldCalls = std::make_shared<Calls>();
    // The top of the stack decides the mode and receives the scans; the register's handler stays
    // underneath and is used again when the stack is empty.
    auto target = companion->attachTarget(std::make_shared<ScanTarget>(
        ScanTarget{QStringLiteral("stock_ids"), accepting(fieldCalls, QStringLiteral("ID")), [] {
                       return true;
                   }}));
    EXPECT_EQ(companion->mode(), QStringLiteral("stock_ids"));
    EXPECT_TRUE(companion->polling());
    // Lets the pulse begun by attachTarget finish first, so that the reply scripted next goes to a
    // request made under the target's context.
    awaitTask(companion->pulse());
    replyWithEvents({{uuidNumber(1), "IMEI-1"}});
    awaitTask(companion->pulse());
    EXPECT_EQ(fieldCalls->codes, std::vector<QString>{QStringLiteral("IMEI-1")});
    EXPECT_TRUE(registerCalls->codes.empty());
    const json fieldContext = receiverBodies().back().at("context_id");
    EXPECT_EQ(receiverBodies().back().at("mode"), "stock_ids");

    companion->detachTarget(target);
    EXPECT_EQ(companion->mode(), QStringLiteral("sale"));
    awaitTask(companion->pulse()); // the one detachTarget began
    replyWithEvents({{uuidNumber(2), "3017620422003"}});
    awaitTask(companion->pulse());
    EXPECT_EQ(registerCalls->codes, std::vector<QString>{QStringLiteral("3017620422003")});
    EXPECT_EQ(fieldCalls->codes.size(), 1u);
    EXPECT_EQ(receiverBodies().back().at("mode"), "sale");
    // The new context keeps a scan made for the field from landing in the sale once the field is
    // closed.
    EXPECT_NE(receiverBodies().back().at("context_id"), fieldContext);
}

// The mode is checked before anything changes, so a refused target leaves the count and the
// context alone and starts no polling, unlike the accepted one in the test before.
TEST_F(ScanCompanionTest, ATargetOfAnUnknownModeIsRefusedAndLeavesTheStackAsItWas) {
    installRegister();
    const QString context = companion->contextId();
    try {
        companion->attachTarget(std::make_shared<ScanTarget>(
            ScanTarget{QStringLiteral("scan"), accepting(std::make_shared<Calls>(), {}), [] {
                           return true;
                       }}));
        FAIL() << "the mode was accepted";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "invalid_scan");
        EXPECT_EQ(error.message(), "État du scanner invalide.");
    }
    EXPECT_EQ(companion->targetCount(), 0u);
    EXPECT_EQ(companion->contextId(), context);
    EXPECT_FALSE(companion->polling());
}

TEST_F(ScanCompanionTest, ABusyControllerSendsNotReadyAndRefusesTheEvents) {
    auto calls = installRegister();
    host->isBusy = true;
    // The event carries the right context and the register's callback says ready, so the busy host
    // alone causes the refusal.
    replyWithEvents({{uuidNumber(3), "123"}});
    awaitTask(companion->pulse());
    const auto bodies = receiverBodies();
    ASSERT_EQ(bodies.size(), 2u);
    // Being busy does not stop the exchange: the server is told "ready" is false and still gets
    // the mode, so the receiver stays known to it.
    EXPECT_EQ(bodies[0].at("ready"), false);
    EXPECT_EQ(bodies[0].at("mode"), "sale");
    EXPECT_TRUE(calls->codes.empty());
    EXPECT_EQ(bodies[1].at("results"),
              json::array({{{"id", uuidNumber(3)}, {"accepted", false}, {"message", kNotReady}}}));
}

// What the companion needs before it polls at all; each row takes one condition away.
struct UnusableCase {
    const char* name;
    std::function<void(TestHost&)> change;
};

class ScanCompanionUnusable : public ScanCompanionTest, public ::testing::WithParamInterface<UnusableCase> {};

// The conditions are checked both when polling starts and in the pulse itself: start() leaves
// polling off, and a pulse called directly ends without an error and without a request.
TEST_P(ScanCompanionUnusable, SendsNothing) {
    installRegister();
    GetParam().change(*host);
    EXPECT_FALSE(companion->usable());
    companion->start();
    EXPECT_FALSE(companion->polling());
    awaitTask(companion->pulse());
    EXPECT_TRUE(receiverBodies().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ScanCompanionUnusable,
    ::testing::Values(UnusableCase{"notSupported",
                                   [](TestHost& h) {
                                       // The capability has to be the boolean true; the string
                                       // "true" does not count.
                                       h.bootstrapValue = json{{"capabilities", {{"scan_companion", "true"}}}};
                                   }},
                      UnusableCase{"serverDown",
                                   [](TestHost& h) {
                                       h.serverUp = false;
                                   }},
                      UnusableCase{"noSession",
                                   [](TestHost& h) {
                                       h.session.reset();
                                   }},
                      UnusableCase{"locked",
                                   [](TestHost& h) {
                                       h.isLocked = true;
                                   }},
                      UnusableCase{"noScannerPermission",
                                   [](TestHost& h) {
                                       // Holding some permission is not enough; this one opens no
                                       // mode of scanning.
                                       h.permissions = {QStringLiteral("devices.pair")};
                                   }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ScanCompanionTest, PhonesNotifyOnlyOnARealChange) {
    int notifications = 0;
    // Connected before the register is installed, so the count of 1 below also shows that
    // installing it does not notify by itself.
    QObject::connect(companion.get(), &ScanCompanion::changed, companion.get(), [&] { ++notifications; });
    installRegister();
    script([](const json&) { return json::parse(R"({"phones":[{"id":"p1","name":"Tecno"}],"events":[]})"); });
    awaitTask(companion->pulse());
    EXPECT_EQ(notifications, 1);
    ASSERT_EQ(companion->phones().size(), 1u);
    // The same phone with its keys in another order is no change.
    server->route(
        "POST", "/scan/receiver",
        Reply::raw(200, R"({"status":"ok","data":{"phones":[{"name":"Tecno","id":"p1"}]}})", "application/json"));
    // The reply is raw text because nlohmann::json sorts the keys of its objects by default, so a
    // built value could not put "name" before "id". It also has no "events" key, which is read as
    // no events.
    awaitTask(companion->pulse());
    EXPECT_EQ(notifications, 1);
}

TEST_F(ScanCompanionTest, AMalformedEventFailsTheExchangeAndKeepsTheAnswersBeforeIt) {
    auto calls = installRegister();
    awaitTask(companion->pulse());
    // Events are handled in order. The first is accepted, the second has an id that is no UUID and
    // ends the pulse with an error, and the third is not reached.
    script([](const json& request) {
        return json{
            {"events", json::array({{{"id", uuidNumber(1)}, {"code", "111"}, {"context_id", request.at("context_id")}},
                                    {{"id", "not-a-uuid"}, {"code", "222"}},
                                    {{"id", uuidNumber(3)}, {"code", "333"}}})}};
    });
    EXPECT_THROW(awaitTask(companion->pulse()), DomainError);
    EXPECT_EQ(calls->codes, std::vector<QString>{QStringLiteral("111")});
    // The failure came before the second request, so the first event's answer could not be sent
    // and is kept. Losing it would leave the phone without an answer to a scan the register has
    // already taken.
    EXPECT_EQ(companion->pendingAnswerCount(), 1u);
    ASSERT_TRUE(companion->error());
    // The answer travels with the next request, and a good reply clears the error.
    awaitTask(companion->pulse());
    // The default reply has no events, so this pulse makes a single request, and the kept answer
    // is in it.
    EXPECT_EQ(receiverBodies().back().at("results"),
              json::array({{{"id", uuidNumber(1)}, {"accepted", true}, {"message", "Savon × 1"}}}));
    EXPECT_FALSE(companion->error());
}

// ---- Inside the controller ----

class ScanCompanionInController : public test::ControllerTest {};

TEST_F(ScanCompanionInController, AReceiverFailureThatEndsTheSessionGoesThroughTheControllersHandling) {
    auto& c = startSignedIn();
    // The capability is set on the signed-in controller directly, since the companion would
    // otherwise not count as usable and would send nothing.
    StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"scan_companion", true}}}});
    ASSERT_TRUE(c.serverOk());
    // The 503 answers the receiver only; the controller signed in normally before, so what follows
    // comes from this one failure.
    server->route("POST", "/scan/receiver", Reply::error(503, "database_unavailable"));
    server->route("POST", "/scan/close", Reply::ok());
    auto& companion = c.scanCompanion();
    auto calls = std::make_shared<Calls>();
    // The first argument marks who installed the handler; clearRegister compares it with its own
    // argument at the end of the test.
    companion.setRegister(&c, accepting(calls, QStringLiteral("Savon")), [] { return true; });
    const QString receiver = companion.receiverId();
    companion.start();
    // The caller of the pulse still gets the error, although the controller has already acted on
    // it.
    EXPECT_THROW(awaitTask(companion.pulse()), DomainError);

    // The controller's client reported it: the server failure was handled and the companion suspended
    // without telling the server.
    EXPECT_FALSE(c.serverOk());
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(companion.polling());
    // The suspension gave the companion a fresh receiver id, as it does when the test suspends it
    // directly.
    EXPECT_NE(companion.receiverId(), receiver);
    EXPECT_FALSE(companion.error()); // the suspension dropped the failed pulse
    EXPECT_FALSE(companion.usable());
    for (const auto& request : server->requests()) {
        EXPECT_NE(request.path, "/scan/close");
    }
    // The register's handler stays the sale screen's until it clears it; another owner cannot.
    companion.clearRegister(nullptr);
    EXPECT_TRUE(companion.hasRegisterHandler());
    companion.clearRegister(&c);
    EXPECT_FALSE(companion.hasRegisterHandler());
}

// ---- Through the store simulator ----

class ScanCompanionSimulator : public test::TempDirTest {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        storage = std::make_shared<FakeSecureStorage>();
        // The controller is given this folder as its support directory, so it has to exist before
        // the controller starts.
        QDir().mkpath(path("support"));
    }
    // The controller is absent if the test failed before making it. Its local store is held across
    // the reset and closed afterwards, when the controller can no longer use it, and closing is
    // awaited so that the temporary folder is not removed under open files.
    void TearDown() override {
        if (controller) {
            const auto store = controller->localStore();
            controller.reset();
            if (store) {
                awaitTask(store->close());
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::shared_ptr<FakeSecureStorage> storage;
    std::unique_ptr<StoreController> controller;
};

// The store simulator on a free loopback port with a new shop; its start-up line names the demo phone.
class Simulator {
public:
    explicit Simulator(const QString& dataDir) {
        // TLR_BINARY_DIR names the root of the build; without it the root is taken to be two
        // folders above the test's own program.
        QString program = qEnvironmentVariable("TLR_BINARY_DIR");
        program = QDir(program.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../..") : program)
                      .filePath(QStringLiteral("tools/store_simulator/tellaro_store_simulator"));
        _process.setProgram(program);
        // Port 0 lets the system choose a free port, so runs side by side do not collide; the
        // address really used is read back from the printed JSON.
        _process.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), dataDir,
                               QStringLiteral("--reset"), QStringLiteral("--print-json")});
        // Errors go straight to the test's own output, and standard output is left to the JSON
        // line read below.
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        if (!_process.waitForStarted(10'000)) {
            throw std::runtime_error("the store simulator did not start: " + program.toStdString());
        }
        // Data may arrive in pieces, so the loop goes on until a whole line is there; each wait
        // for more may take 20 s. Parsing after the first piece could meet half a JSON object.
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(20'000)) {
                throw std::runtime_error("the store simulator printed nothing");
            }
        }
        info = json::parse(_process.readLine().toStdString());
    }
    // Asks the process to end and kills it if it has not done so in 5 s, so no simulator is left
    // running. The test holds the simulator as a local, so it ends before TearDown destroys the
    // controller.
    ~Simulator() {
        _process.terminate();
        if (!_process.waitForFinished(5'000)) {
            _process.kill();
            _process.waitForFinished(5'000);
        }
    }
    // A key that is absent, or whose value is no string, throws here, so a change in the start-up
    // line fails the test at once.
    QString text(const char* key) const { return QString::fromStdString(info.at(key).get<std::string>()); }
    QString employee(const char* key) const {
        return QString::fromStdString(info.at("employees").at(0).at(key).get<std::string>());
    }

    json info;

private:
    QProcess _process;
};

// Follows one scan all the way: the phone posts it, the server queues it, a pulse of the companion
// fetches it and sends the handler's answer back, and the phone reads that answer by the id it
// chose itself.
TEST_F(ScanCompanionSimulator, APhoneScanReachesTheRegisterHandlerAndItsAnswerReachesThePhone) {
    Simulator simulator(path("simulator"));
    StoreControllerServices services;
    services.secureStorage = storage;
    services.supportDirectory = [dir = path("support")] {
        return dir;
    };
    // Real clients are made here, so pairing, login and the exchanges all go over the network with
    // the simulator's certificate pin.
    services.clientFactory = [](const QString& address, const QString& pin) {
        return std::make_unique<StoreClient>(address, pin);
    };
    // Without timers no pulse starts on a schedule, so the queued scan waits for the pulse the
    // test runs.
    services.startTimers = false;
    controller = std::make_unique<StoreController>(services);
    auto& c = *controller;
    // The order is fixed: the controller loads its state, pairing registers it as a device of the
    // shop, and only a paired device can log an employee in.
    awaitTask(c.initialize());
    const QString url = simulator.text("url");
    const QString pin = simulator.text("certificate_pin");
    awaitTask(c.pair(QString::fromStdString(simulator.info.at("pairing_codes").at(0).get<std::string>()),
                     QStringLiteral("Caisse 01"), pin, url));
    awaitTask(c.login(simulator.employee("username"), simulator.employee("password")));
    ASSERT_TRUE(c.session());

    auto& companion = c.scanCompanion();
    ASSERT_TRUE(companion.usable());
    auto calls = std::make_shared<Calls>();
    companion.registerHandler(accepting(calls, QStringLiteral("Savon")));
    companion.registerReady([] { return true; });
    // The first pulse makes the receiver known to the server and brings back the demo phone and
    // the register name given at pairing.
    awaitTask(companion.pulse());
    ASSERT_EQ(companion.phones().size(), 1u);
    EXPECT_EQ(companion.registerName(), QStringLiteral("Caisse 01"));

    // The phone app speaks to the same server with its own token.
    StoreClient phone(url, pin);
    phone.setDeviceToken(simulator.info.at("scan_phone").at("token").get<std::string>());
    const std::string id = newId();
    // The scan names the controller's device, which tells the server which register it is meant
    // for.
    const json queued =
        awaitTask(phone.post(QStringLiteral("/scan/phone/scans"),
                             {{"device_id", c.deviceId().toStdString()}, {"id", id}, {"code", "3017620422003"}}));
    EXPECT_EQ(queued.at("status"), "queued");

    // One pulse is enough for both directions, since it sends the answer in its second request;
    // the phone can read it straight afterwards.
    awaitTask(companion.pulse());
    EXPECT_EQ(calls->codes, std::vector<QString>{QStringLiteral("3017620422003")});
    const json answer = awaitTask(phone.get(QString::fromStdString("/scan/phone/scans/" + id)));
    EXPECT_EQ(answer.at("status"), "answered");
    EXPECT_EQ(answer.at("answer"), json({{"id", id}, {"accepted", true}, {"message", "Savon × 1"}}));

    // An unknown mode is the server's refusal too; the register's own check comes first.
    EXPECT_THROW(
        companion.attachTarget(std::make_shared<ScanTarget>(ScanTarget{QStringLiteral("scan"), nullptr, nullptr})),
        DomainError);
}

} // namespace
} // namespace tlr
