// The message hub against the store simulator process, signed in as "awa" (who may use the messaging): the demo
// counts, the contacts' pictures and the messages' media through every route the hub calls, an alert for a
// message the demo side adds, the stored counts shown stale after a restart of the register, and no request at
// all for "moussa".

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_message_hub.h"

namespace tlr::test {
namespace {

class MessageHubSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        // The hub refers to the controller, so it is released before the base fixture tears down.
        hub.reset();
        SignInTest::TearDown();
    }

    // Passing false for pair skips the pairing, for a register that was paired earlier in the same
    // test and kept that pairing across its restart.
    StoreController& signIn(std::size_t employee, bool pair = true) {
        auto& c = make();
        awaitTask(c.initialize());
        if (pair) {
            awaitTask(
                c.pair(simulator->pairingCode(), QStringLiteral("Caisse 01"), simulator->pin(), simulator->url()));
        }
        awaitTask(c.login(simulator->username(employee), simulator->password(employee)));
        EXPECT_TRUE(c.session());
        return c;
    }

    QvoMessageHub& makeHub() {
        hub = std::make_unique<QvoMessageHub>(*controller, timers);
        // Keeps a copy of the counts at each change, because a short state such as the stored
        // counts would be overwritten by the time settle() returns. sawLoading likewise stays true
        // once set. The hub is the context object, so the connections end with it.
        QObject::connect(&*hub, &QvoMessageHub::changed, &*hub, [this] {
            if (hub->counts()) {
                seen.push_back(*hub->counts());
            }
            sawLoading = sawLoading || hub->loading() || hub->starting();
        });
        QObject::connect(&*hub, &QvoMessageHub::alert, &*hub,
                         [this](const QvoDesktopAlert& raised) { alerts.push_back(raised); });
        return *hub;
    }

    void settle() {
        // Delivered events can start a new request, hence the second wait, which also requires the
        // cache writes to be finished so that a restart finds them.
        ASSERT_TRUE(waitUntil([&] { return !hub->loading() && !hub->starting(); }));
        settleEvents();
        ASSERT_TRUE(waitUntil([&] { return !hub->loading() && !hub->starting() && hub->writes().isFinished(); }));
    }

    // Made with the fixture, before SetUp runs, so it is there for every test body; the last test
    // replaces it with one started with options.
    std::unique_ptr<SimulatorRun> simulator = std::make_unique<SimulatorRun>(path("simulator"));
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QvoMessageHub> hub;
    std::vector<nlohmann::json> seen;
    std::vector<QvoDesktopAlert> alerts;
    bool sawLoading = false;
};

TEST_F(MessageHubSimulatorTest, AwaSeesTheDemoCountsMediaAndAnAlertForADemoMessage) {
    ASSERT_EQ(simulator->username(0), QStringLiteral("awa"));
    signIn(0);
    auto& h = makeHub();
    settle();
    ASSERT_TRUE(h.counts());
    EXPECT_FALSE(h.error());
    EXPECT_TRUE(h.cacheBound());
    EXPECT_EQ(h.unread("client"), 2);
    EXPECT_EQ(h.unread("delivery"), 1);
    EXPECT_TRUE(h.canSend("client"));

    const auto contact = h.area("client").at("latest_unread").at("client");
    const auto picture = awaitTask(h.avatar(contact));
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->startsWith("\x89PNG"));
    // The newest unread message is the voice message, which comes back as RIFF data; the one with
    // the id just below it is the photo.
    const auto id = contact.at("id").get<std::int64_t>();
    const QByteArray voice = awaitTask(h.media("client", "client", 42, id));
    EXPECT_TRUE(voice.startsWith("RIFF"));
    const QByteArray photo = awaitTask(h.media("client", "client", 42, id - 1, false, true));
    EXPECT_TRUE(photo.startsWith("\x89PNG"));
    EXPECT_FALSE(h.mediaNotice());

    SimulatorApi demo(simulator->port());
    demo.deviceToken = simulator->info().at("messaging_demo").at("token").get<std::string>();
    ASSERT_EQ(demo.post("/demo/messaging/messages", {{"text", "Je passe ce soir."}}).status, 200);
    // Posting alone raises nothing, as the hub learns of the message only with its next counts.
    // The 2 messages already unread at the start raised no alert either.
    EXPECT_TRUE(alerts.empty());
    // Within one counts period.
    ASSERT_EQ(timers->nextDelay(), std::chrono::milliseconds(60'000));
    // Fires the 60-second poll at once; its answer takes the client area from 2 to 3 unread and
    // raises the single alert.
    ASSERT_TRUE(timers->fireNext());
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, QStringLiteral("Je passe ce soir."));
    EXPECT_EQ(alerts[0].area, "client");
    EXPECT_EQ(h.unread("client"), 3);
}

TEST_F(MessageHubSimulatorTest, AfterARestartTheStoredCountsShowStaleBeforeTheFirstAnswer) {
    signIn(0);
    makeHub();
    settle();
    // The hub goes before the controller is closed, and the recorded counts are cleared before the
    // second hub, so seen.front() below belongs to the restarted register.
    hub.reset();
    closeController();

    seen.clear();
    signIn(0, false);
    auto& h = makeHub();
    settle();
    // At least two changes are needed: the stored counts first, then the fetched ones.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().at("stale"), true);
    EXPECT_EQ(seen.front().at("local_cache"), true);
    EXPECT_EQ(seen.front().at("areas").at("client").at("unread"), 2);
    // The stored copy keeps the 2 unread but does not allow sending; that has to wait for a live
    // answer.
    EXPECT_EQ(seen.front().at("areas").at("client").at("can_send"), false);
    EXPECT_EQ(seen.back().at("stale"), false);
    EXPECT_FALSE(h.stale());
}

TEST_F(MessageHubSimulatorTest, MoussaWithoutThePermissionsMakesNoRequest) {
    ASSERT_EQ(simulator->username(1), QStringLiteral("moussa"));
    signIn(1);
    auto& h = makeHub();
    // settle() would return at once here, as nothing is loading. Spinning for 300 ms gives an
    // unwanted request the time to show itself in sawLoading.
    test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_FALSE(h.canShow());
    EXPECT_FALSE(sawLoading);
    EXPECT_FALSE(h.counts());
    EXPECT_EQ(timers->pendingCount(), 0u);
}

TEST_F(MessageHubSimulatorTest, ADecimalInTheRelayedCountsAndAnotherVendorUnderTheBindingKeepThePollsHealthy) {
    // The first simulator is destroyed before the second is built on the same path; a plain
    // assignment would build the new one while the old one still existed.
    simulator.reset();
    simulator = std::make_unique<SimulatorRun>(path("simulator"),
                                               QStringList{"--messaging-decimal", "--messaging-other-vendor"});
    signIn(0);
    auto& h = makeHub();
    settle();
    ASSERT_TRUE(h.counts());
    EXPECT_FALSE(h.error());
    EXPECT_EQ(h.failures(), 0);
    // The context came with the vendor the counts then changed: a new scope, as for a new binding.
    EXPECT_EQ(h.bindingGeneration(), 1);
    EXPECT_TRUE(h.cacheBound());
    // The delay is still the regular 60 seconds, so neither the decimal nor the change of vendor
    // counted as a failed poll.
    EXPECT_EQ(timers->nextDelay(), std::chrono::milliseconds(60'000));
}

} // namespace
} // namespace tlr::test
