// The messaging screen against the store simulator process, signed in as the demo's first employee: both tabs
// list their conversations and the second page loads, a long conversation loads its older page, a message the
// demo side adds arrives by polling, and reading it lowers the hub's unread count.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_message_hub.h"

#include "test_support/simulator_process.h"

namespace tlr::test {
namespace {

using namespace std::chrono_literals;

class MessagingAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        host.reset();
        if (hub) {
            hub->dispose();
        }
        hub.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    void settle() {
        ASSERT_TRUE(waitUntil(
            [this] {
                const auto& s = screen->areaState(screen->currentArea());
                return !s.contactsLoading && !s.threadLoading && !s.olderLoading && !s.restoring &&
                       !screen->selecting() && !screen->reading() && !hub->loading() && hub->writes().isFinished();
            },
            20s));
        spinEventLoop(std::chrono::milliseconds(20));
    }

    // Opening a conversation first reads the local cache, before any request is in flight: wait for the thread
    // itself (or its error), then for everything else to settle.
    void openConversation(const std::string& area, const nlohmann::json& contact) {
        screen->select(area, contact);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto& s = screen->areaState(area);
                return s.thread.has_value() || s.threadError.has_value();
            },
            20s));
        settle();
    }

    std::unique_ptr<QvoMessageHub> hub;
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoMessagingScreen> screen;
};

TEST_F(MessagingAgainstTheSimulatorTest, ConversationsPagesPollingAndReadReceipts) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    hub = std::make_unique<QvoMessageHub>(c, timers);
    ASSERT_TRUE(waitUntil([&] { return hub->counts().has_value() && !hub->starting(); }, 20s));

    host = std::make_unique<QWidget>();
    host->resize(1200, 3000);
    auto* pages = new PageStack(host.get(), host.get());
    QvoMessagingScreen::Services services;
    services.timers = timers;
    services.lifecycle = new AppLifecycle(false, host.get());
    services.pages = pages;
    screen = new QvoMessagingScreen(c, *hub, services);
    pages->push(screen);
    host->show();
    settle();

    const auto& client = screen->areaState("client");
    ASSERT_TRUE(client.contacts.has_value()) << client.contactsError.value_or(QString()).toStdString();
    EXPECT_EQ(client.contacts->size(), 25u);
    screen->nextPage("client");
    settle();
    EXPECT_EQ(client.contacts->size(), 5u);
    screen->setTab(1);
    settle();
    ASSERT_TRUE(screen->areaState("delivery").contacts.has_value());
    EXPECT_EQ(screen->areaState("delivery").contacts->size(), 2u);
    screen->setTab(0);
    settle();

    // The long conversation and its older page.
    openConversation(
        "client",
        {{"kind", "client"}, {"peer_id", 100}, {"name", "Client 1"}, {"preview", ""}, {"last_at", ""}, {"unread", 0}});
    ASSERT_EQ(client.messages.size(), 50u) << client.threadError.value_or(QString()).toStdString();
    screen->loadOlder();
    settle();
    EXPECT_EQ(client.messages.size(), 64u);

    // The customer with unread messages; a new one from the demo side arrives by polling.
    openConversation("client", {{"kind", "client"},
                                {"peer_id", 42},
                                {"name", "Mariam Kaboré"},
                                {"preview", ""},
                                {"last_at", ""},
                                {"unread", 2}});
    const auto kept = client.messages.size();
    SimulatorApi demo(simulator.port());
    demo.deviceToken = simulator.info().at("messaging_demo").at("token").get<std::string>();
    ASSERT_EQ(demo.post("/demo/messaging/messages", {{"text", "Vous êtes ouverts ?"}}).status, 200);
    timers->advance(screen->pollDelay());
    settle();
    ASSERT_EQ(client.messages.size(), kept + 1);
    EXPECT_EQ(client.messages.back().value("text", ""), "Vous êtes ouverts ?");

    // Read receipts for what is on screen lower the hub's count.
    const auto unreadBefore = hub->unread("client");
    ASSERT_GT(unreadBefore, 0);
    timers->advance(2s);
    settle();
    ASSERT_TRUE(waitUntil([&] { return hub->unread("client") < unreadBefore; }, 10s)) << hub->unread("client");
    EXPECT_FALSE(screen->status().has_value());
}

} // namespace
} // namespace tlr::test
