// The notification bell, its toasts and the notifications screen against the store simulator process, signed in
// as the demo's first employee (awa): the counts' badge, the list with and without its validator, a notification
// the demo side adds raising one toast within one counts period, the screen marking the list seen once painted,
// and the orders notification opening the workspace on its order.

#include "app_on_simulator_fixture.h"
#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_app/workspace/messaging/qvo_desktop_toast.h"
#include "tellaro_app/workspace/messaging/qvo_notification_button.h"
#include "tellaro_app/workspace/messaging/qvo_notifications_screen.h"
#include "test_support/simulator_process.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <QLineEdit>
#include <QListView>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the hub's notification inbox, the bell and the notifications screen against a simulator
// process. The first test wires the widgets by hand around one hub and follows a notification from
// the server to the badge, the toast, the seen mark and the order it opens. The parametrised test
// starts the simulator with options that change its answers and looks at the inbox alone. The last
// one uses the whole application window. Counts polls run on virtual timers in the first two, so
// advancing 60 s brings the next one.
class SilentPlayer final : public SoundPlayer {
public:
    // The bell makes its player through a factory and the test never holds it, so the rings are
    // counted in an int of the fixture, which must outlive the player.
    explicit SilentPlayer(int* rings) : _rings(rings) {}
    void play(const QString&, double) override { ++*_rings; }

private:
    int* _rings;
};

class NotificationsAgainstTheSimulatorTest : public SignInTest {
protected:
    // The bell and the screen use the hub, so host is destroyed before the hub is disposed and
    // released. The deferred deletions are then sent by hand, as no event loop runs here.
    void TearDown() override {
        host.reset();
        if (hub) {
            hub->dispose();
        }
        hub.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    // Valid once the test has made the hub, and until TearDown() releases it.
    QvoNotificationInbox& inbox() { return hub->notifications(); }

    // Waits twice. The short run of the event loop between the two lets widgets paint and react,
    // which can start a new request such as the seen mark, and the second wait covers that one.
    void settle() {
        ASSERT_TRUE(waitUntil(
            [this] {
                return !hub->loading() && !hub->starting() && !inbox().pending() && !inbox().marking() &&
                       hub->writes().isFinished();
            },
            20s));
        spinEventLoop(std::chrono::milliseconds(30));
        ASSERT_TRUE(waitUntil([this] { return !hub->loading() && !inbox().pending() && !inbox().marking(); }, 20s));
    }

    std::unique_ptr<QvoMessageHub> hub;
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QWidget> host;
    int rings = 0;
};

TEST_F(NotificationsAgainstTheSimulatorTest, BadgeListToastSeenMarkAndTheOrderNotification) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    // The demo data belongs to this employee, so another account would make the counts below
    // meaningless.
    ASSERT_EQ(simulator.username(), "awa");
    hub = std::make_unique<QvoMessageHub>(c, timers);
    ASSERT_TRUE(waitUntil([&] { return hub->counts().has_value() && !hub->starting(); }, 20s));
    settle();

    // The counts' badge block and the first list (no validator held yet): the demo's ten notifications.
    ASSERT_TRUE(inbox().enabled());
    ASSERT_TRUE(inbox().available());
    ASSERT_TRUE(inbox().loaded()) << inbox().error().value_or(QString()).toStdString();
    ASSERT_EQ(inbox().items().size(), 10u);
    EXPECT_EQ(inbox().unread(), 10);
    EXPECT_EQ(inbox().items().front().at("target"), "orders");
    EXPECT_EQ(inbox().items().front().at("order_id"), 1234);
    EXPECT_EQ(inbox().items().back().at("target"), "stock");
    // With the validator held: "unchanged", the same list.
    const auto validator = inbox().validator();
    // The list must survive an answer that carries no new one: the refresh succeeds, and both the
    // validator and the ten items stay.
    EXPECT_TRUE(awaitTask(inbox().refresh()));
    EXPECT_EQ(inbox().validator(), validator);
    EXPECT_EQ(inbox().items().size(), 10u);

    host = std::make_unique<QWidget>();
    host->resize(1100, 800);
    auto* column = new QVBoxLayout(host.get());
    column->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QWidget(host.get());
    column->addWidget(frame, 1);
    auto* pages = new PageStack(frame, frame);
    // A child of host and not of frame, so the toasts are independent of the pages pushed into
    // frame.
    auto* layer = new ToastLayer(host.get());
    QvoNotificationButton::Services services;
    services.layer = layer;
    services.timers = timers;
    // Called by the bell when it needs a player. The counter it hands over is a member of the
    // fixture, so it is still there when the bell goes.
    services.players = [this] {
        return std::make_unique<SilentPlayer>(&rings);
    };
    auto* bell = new QvoNotificationButton(*hub, host.get(), services);
    // The bell is in no layout, so it is placed by hand near the right edge of the 1100 px window.
    bell->move(1040, 10);
    host->show();
    spinEventLoop(std::chrono::milliseconds(30));
    EXPECT_EQ(bell->badge()->text(), "10");

    // The demo side announces something: one toast, and one ring, within one counts period.
    SimulatorApi demo(simulator.port());
    // The demo side has its own token, apart from the employee's session, so the notification
    // comes from outside the signed-in application.
    demo.deviceToken = simulator.info().at("messaging_demo").at("token").get<std::string>();
    ASSERT_EQ(demo.post("/demo/messaging/notifications", {{"message", "Nouvelle commande n° 1235 à préparer."}}).status,
              200);
    // One counts period of virtual time. settle() then waits, in real time, for the counts and for
    // the list read they lead to: ten notifications become eleven.
    timers->advance(60s);
    settle();
    ASSERT_EQ(bell->toasts().size(), 1u);
    EXPECT_EQ(bell->toasts()[0]->preview(), "Nouvelle commande n° 1235 à préparer.");
    EXPECT_EQ(rings, 1);
    EXPECT_EQ(inbox().items().size(), 11u);
    EXPECT_EQ(bell->badge()->text(), "11");

    // The screen: once its list is painted in front, the seen mark clears the bell.
    QvoNotificationsScreen::Services screenServices;
    screenServices.pages = pages;
    auto* screen = new QvoNotificationsScreen(c, *hub, screenServices);
    pages->push(screen);
    // The mark is sent after the screen has checked its list and painted it, so the wait needs all
    // three conditions. An unread count of zero alone could be seen while the request still runs.
    ASSERT_TRUE(waitUntil([&] { return !screen->verifying() && inbox().unread() == 0 && !inbox().marking(); }, 20s))
        << inbox().unread();
    settle();
    EXPECT_FALSE(bell->badge()->isVisible());
    EXPECT_EQ(hub->counts()->at("notifications").at("unread"), 0);
    // Another counts poll replaces the local figures with the server's. If the mark had been kept
    // on this side only, the unread count would come back here.
    timers->advance(60s);
    settle();
    EXPECT_EQ(inbox().unread(), 0) << "the server's counts agree";

    // The orders notification of the demo order.
    const auto& rows = screen->model()->rows();
    // Found by its id, because the notification added above means that its position is not fixed.
    const auto order =
        std::find_if(rows.begin(), rows.end(), [](const json& row) { return row.at("id") == "demo-orders"; });
    ASSERT_NE(order, rows.end());
    screen->open(*order);
    spinEventLoop(std::chrono::milliseconds(50));
    // The notifications screen and the page opened above it.
    ASSERT_EQ(pages->depth(), 2);
    auto* search = pages->top()->findChild<QLineEdit*>(QStringLiteral("qvo-order-search"));
    ASSERT_NE(search, nullptr);
    // The order's number has become the search text, the same 1234 as the order_id of the first
    // notification.
    EXPECT_EQ(search->text(), "1234");
}

// One simulator option with the state the inbox must end in. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits or underscores.
struct StartOption {
    const char* name;
    const char* option;
    bool available;
    bool loaded;
};

class NotificationStartOptionTest : public NotificationsAgainstTheSimulatorTest,
                                    public ::testing::WithParamInterface<StartOption> {};

// Nothing is shown here: each row signs in, lets the hub start and compares the inbox's two flags.
// The row that did load goes on to the seen mark.
TEST_P(NotificationStartOptionTest, BendsTheAnswersTheWayTheInboxExpects) {
    const StartOption& row = GetParam();
    SimulatorRun simulator(path("simulator"), {QString::fromLatin1(row.option)});
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    hub = std::make_unique<QvoMessageHub>(c, timers);
    ASSERT_TRUE(waitUntil([&] { return hub->counts().has_value() && !hub->starting(); }, 20s));
    settle();
    EXPECT_EQ(inbox().available(), row.available);
    EXPECT_EQ(inbox().loaded(), row.loaded);
    // Of the two rows that do not load, the broken one must also say why, since its notifications
    // are available.
    if (std::string(row.option) == "--notifications-broken") {
        EXPECT_EQ(inbox().error(), QStringLiteral("La réponse des notifications est invalide."));
    }
    if (row.loaded) {
        // The seen mark holds against counts that still carry the older one.
        awaitTask(inbox().markSeen());
        settle();
        ASSERT_EQ(inbox().unread(), 0);
        // The counts polled here still carry the older mark. They must not bring the ten unread
        // back: both the inbox and the hub's counts stay at zero.
        timers->advance(60s);
        settle();
        EXPECT_EQ(hub->counts()->at("notifications").at("unread"), 0);
        EXPECT_EQ(inbox().unread(), 0);
        EXPECT_GT(inbox().seenUntil(), 0);
    }
}

// Withdrawn is neither available nor loaded, Broken is available but its list is refused, and
// LaggingSeen loads normally and differs in its later counts.
INSTANTIATE_TEST_SUITE_P(Simulator, NotificationStartOptionTest,
                         ::testing::Values(StartOption{"Withdrawn", "--notifications-withdraw", false, false},
                                           StartOption{"Broken", "--notifications-broken", true, false},
                                           StartOption{"LaggingSeen", "--notifications-lagging-seen", true, true}),
                         [](const ::testing::TestParamInfo<StartOption>& row) { return std::string(row.param.name); });

class NotificationsInTheWindowTest : public AppOnSimulatorTest {};

// Here the shell makes the bell and the application owns the pages and the toast layer, so this
// covers the wiring that the first test does by hand.
TEST_F(NotificationsInTheWindowTest, TheShellsBellOpensTheScreenAboveTheToastLayer) {
    SimulatorRun simulator(path("simulator"));
    StoreShell* shell = openShell(simulator);
    ASSERT_NE(shell, nullptr);
    QvoNotificationButton* bell = shell->bell();
    ASSERT_TRUE(waitUntil([&] { return app->messageHub().notifications().loaded(); }, 20s));
    settleEvents();
    EXPECT_TRUE(bell->isVisible());
    EXPECT_EQ(bell->badge()->text(), "10");
    ASSERT_NE(app->toastLayer(), nullptr);
    // The layer hangs on the frame and not on a page, so opening or closing a page does not take
    // it away.
    EXPECT_EQ(app->toastLayer()->parentWidget(), app->frame());

    bell->click();
    settleEvents();
    // The cast gives null when the top page is another kind of screen, so the check below also
    // covers which page was opened.
    auto* screen = qobject_cast<QvoNotificationsScreen*>(app->pages()->top());
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return app->messageHub().notifications().unread() == 0; }, 20s));
    EXPECT_EQ(screen->model()->rowCount(), 10);
    // A second press while the screen is shown opens nothing more.
    bell->click();
    settleEvents();
    // The shell itself is not counted: the depth is 1 with the notifications screen open and 0
    // once its back button has closed it.
    EXPECT_EQ(app->pages()->depth(), 1);
    auto* back = screen->findChild<QToolButton*>(QStringLiteral("notifications-back"));
    ASSERT_NE(back, nullptr);
    back->click();
    settleEvents();
    EXPECT_EQ(app->pages()->depth(), 0);
}

} // namespace
} // namespace tlr::test
