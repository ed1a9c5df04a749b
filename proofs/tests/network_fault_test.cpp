// Network faults between the register and the store simulator: a reply lost after the server committed, a
// connection reset half-way through the reply, a reply stalled past the time-out, an impostor certificate and
// an acknowledgement of another event. Once the faults clear, every event is on the server exactly once and
// every document of the journal is consolidated.

#include "proof_fixture.h"

#include "test_support/cert_maker.h"
#include "test_support/fake_store_server.h"
#include "test_support/fault_proxy.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/synchronizer.h"

using nlohmann::json;

namespace tlr::test {
namespace {

class NetworkFaultTest : public ProofTest {
protected:
    // A client of the same register that goes through `url` (pinned to `pin`), and its synchronizer.
    void connectThrough(const std::string& url, const std::string& pin) {
        _client = std::make_unique<StoreClient>(toQString(url), toQString(pin));
        _client->setDeviceToken(_reg.pairing.at("device_token").get<std::string>());
        _client->setEmployeeSession(_reg.session.at("session_token").get<std::string>());
        StoreClient::Timeouts t;
        t.connect = std::chrono::seconds(3);
        t.standard = std::chrono::seconds(3);
        _client->setTimeouts(t);
        _sync = Synchronizer::create(_reg.journal, _client.get(), _reg.deviceId());
    }

    // Two online sales, a quota sale and a manual invoice.
    void recordSome() {
        const auto variants = onlineVariants(2);
        test::recordSale(_reg, variants.at(0), 1000, false);
        test::recordSale(_reg, test::quotaVariant(_reg), 1000, true);
        test::recordSale(_reg, variants.at(1), 2000, false);
        test::recordInvoice(_reg);
    }

    std::int64_t pending() { return awaitTask(_reg.journal->pendingCount()); }

    std::int64_t acceptedInJournal() {
        SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
        return count(db, "SELECT count(*) FROM device_event_outbox WHERE status='accepted'");
    }

    // The push's failure, or "" when it went through.
    std::string pushFailure() {
        try {
            awaitTask(_sync->pushPending(), std::chrono::seconds(60));
        } catch (const DomainError& e) {
            return e.code();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    std::unique_ptr<StoreClient> _client;
    std::shared_ptr<Synchronizer> _sync;
};

struct FaultRow {
    const char* name;
    FaultProxy::Fault fault;
    // Qt's HTTP layer resends a request by itself (twice) when the connection closes before any reply byte:
    // the drop is armed for more replies than that, so the register does see the failure.
    int times;
};

class ReplyFaultTest : public NetworkFaultTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(ReplyFaultTest, TheServerKeepsEachEventOnceAndTheJournalConsolidatesAll) {
    startShop();
    FaultProxy proxy(_sim->port());
    connectThrough(proxy.url(), _sim->pin());
    recordSome();
    ASSERT_EQ(pushFailure(), "");
    recordSome();

    proxy.arm(GetParam().fault, GetParam().times);
    const std::string failure = pushFailure();
    proxy.arm(FaultProxy::Fault::None);
    EXPECT_GE(proxy.faultsFired(), 1);
    // The server read the whole request and stored the event; the register never learnt it.
    EXPECT_NE(failure, "");
    EXPECT_EQ(pending(), 4);
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), acceptedInJournal() + 1);

    // The fault has cleared: the next push resends what is pending and the server answers it again.
    EXPECT_EQ(pushFailure(), "");
    EXPECT_EQ(pending(), 0);
    expectEverythingOnServerOnce();
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 8);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ReplyFaultTest,
                         ::testing::Values(FaultRow{"ReplyDroppedAfterCommit", FaultProxy::Fault::DropReply, 6},
                                           FaultRow{"ResetMidBody", FaultProxy::Fault::ResetMidBody, 1},
                                           FaultRow{"StallPastTheTimeOut", FaultProxy::Fault::Stall, 1}),
                         [](const auto& r) { return std::string(r.param.name); });

TEST_F(NetworkFaultTest, AnImpostorCertificateGetsNothingAndThePushResumesWithTheRealServer) {
    startShop();
    FakeStoreServer impostor(makeCertificate());
    impostor.route("POST", "/devices/.*/events:push", Reply::ok({{"acknowledgements", json::array()}}));
    impostor.start();
    FaultProxy proxy(impostor.port());
    connectThrough(proxy.url(), _sim->pin());
    recordSome();

    EXPECT_NE(pushFailure(), "");
    EXPECT_EQ(impostor.requestCount(), 0U) << "a request went to a server with another certificate";
    EXPECT_EQ(pending(), 4);
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 0);

    proxy.setUpstream(_sim->port());
    EXPECT_EQ(pushFailure(), "");
    expectEverythingOnServerOnce();
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 4);
}

TEST_F(NetworkFaultTest, AStaleAcknowledgementKeepsItsEventPendingAndEndsThePush) {
    startShop();
    connectThrough(_sim->url(), _sim->pin());
    recordSome();
    ASSERT_EQ(pushFailure(), "");
    json stale;
    {
        SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT acknowledgement FROM device_event_outbox WHERE sequence=4");
        ASSERT_TRUE(q.executeStep());
        stale = parseJson(q.getColumn(0).getString());
    }
    recordSome();

    // A server that answers every push with the acknowledgement of the last event it already acknowledged.
    const TestCertificate certificate = makeCertificate();
    FakeStoreServer server(certificate);
    server.route("POST", "/devices/.*/events:push", Reply::ok({{"acknowledgements", json::array({stale})}}));
    server.start();
    connectThrough(server.baseUrl(), certificate.pin);
    try {
        awaitTask(_sync->pushPending(), std::chrono::seconds(30));
        ADD_FAILURE() << "a stale acknowledgement was taken";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_ack");
        EXPECT_EQ(e.message(), "Accusé serveur incohérent. Événement conservé.");
    }
    EXPECT_EQ(server.requestCount(), 1U) << "the push went on after the stale acknowledgement";
    EXPECT_EQ(pending(), 4);
    {
        SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
        EXPECT_EQ(count(db, "SELECT count(*) FROM device_event_outbox WHERE sequence=5 AND status='pending' AND "
                            "acknowledgement IS NULL"),
                  1);
        EXPECT_EQ(count(db, "SELECT count(*) FROM local_sales s JOIN device_event_outbox o ON o.event_id=s.event_id "
                            "WHERE o.sequence=5 AND s.status='awaiting_server'"),
                  1);
    }

    connectThrough(_sim->url(), _sim->pin());
    EXPECT_EQ(pushFailure(), "");
    expectEverythingOnServerOnce();
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 8);
}

} // namespace
} // namespace tlr::test
