// The subscription page and its flow against the store simulator process, signed in as the demo's first
// employee (awa), with payments settled by the platform: the free plan subscribed through the flow and shown
// in the summary, a paid plan started and confirmed, an unpaid order cancelled; an order whose creation reply
// never came back stays to be checked until its pending card is settled; the plan catalogue pages through all
// the plans the simulator holds.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "test_support/fault_proxy.h"
#include "test_support/virtual_timers.h"

#include "widget_input.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <numeric>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;

// Requests the register makes before a command's own POST goes out.
constexpr int kChecksBeforeTheCommand = 1;

class NoRuntime final : public WebViewRuntime {
public:
    std::optional<QString> version() const override { return std::nullopt; }
    std::unique_ptr<PaymentWebView> create(const QString&, PaymentWebView::Events, QWidget*) override {
        return nullptr;
    }
};

class SubscriptionAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    QvoSubscriptionScreen& open(StoreController& c, bool vendorSubscription = false) {
        QvoSubscriptionScreenServices services;
        services.timers = timers;
        services.opener = opener;
        services.confirm = [](QPointer<QWidget>) -> QCoro::Task<bool> {
            co_return true;
        };
        services.showFlow = [this](QvoSubscriptionFlow* flow) {
            flows.push_back(flow);
            flow->show();
        };
        services.images = [](std::string, std::int64_t) -> QCoro::Task<QByteArray> {
            co_return QByteArray();
        };
        services.payment.runtime = std::make_shared<NoRuntime>();
        services.payment.folders = std::make_shared<TempFolders>(path("payment"));
        screen = std::make_unique<QvoSubscriptionScreen>(c, vendorSubscription, services);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }, 20s));
        return *screen;
    }

    // Opens the flow and waits until it has read what it shows.
    QvoSubscriptionFlow& flow(std::optional<std::int64_t> orderId, std::optional<std::int64_t> packId) {
        const std::size_t before = flows.size();
        screen->openFlow(orderId, packId);
        EXPECT_EQ(flows.size(), before + 1);
        QvoSubscriptionFlow* f = flows.back();
        EXPECT_TRUE(waitUntil([&] { return !f->busy(); }, 20s));
        return *f;
    }

    void closeFlow(QvoSubscriptionFlow& f) {
        QPointer<QvoSubscriptionFlow> guard(&f);
        f.close();
        ASSERT_TRUE(waitUntil([&] { return !screen->busy() && !screen->loading(); }, 20s));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::shared_ptr<RecordingSystemOpener> opener = std::make_shared<RecordingSystemOpener>();
    std::vector<QvoSubscriptionFlow*> flows;
    std::unique_ptr<QvoSubscriptionScreen> screen;
};

TEST_F(SubscriptionAgainstTheSimulatorTest, FreePlanPaidPlanAndCancelThroughTheFlow) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--subscription-settled")});
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    ASSERT_EQ(simulator.username(), "awa");
    auto& s = open(c);
    ASSERT_FALSE(s.error()) << s.error()->toStdString();
    ASSERT_TRUE(s.findChild<QLabel*>(QStringLiteral("subscription-gate"))->text().isEmpty())
        << s.findChild<QLabel*>(QStringLiteral("subscription-gate"))->text().toStdString();
    ASSERT_NE(s.findChild<QLabel*>(QStringLiteral("subscription-limit")), nullptr);

    // The free plan ("Découverte", 0.00): checkout, an order without a payment method, then its start.
    {
        auto& f = flow(std::nullopt, 2);
        awaitTask(f.prepare());
        ASSERT_EQ(f.stage(), QStringLiteral("prepare")) << f.message().value_or(QString()).toStdString();
        awaitTask(f.create());
        ASSERT_EQ(f.stage(), QStringLiteral("order")) << f.message().value_or(QString()).toStdString();
        awaitTask(f.act());
        EXPECT_EQ(f.notice(), QStringLiteral("Paiement confirmé par la plateforme."))
            << f.message().value_or(QString()).toStdString();
        closeFlow(f);
    }
    awaitTask(s.load(true));
    ASSERT_FALSE(s.error()) << s.error()->toStdString();
    bool shown = false;
    for (const QLabel* label : s.findChildren<QLabel*>()) {
        shown = shown || label->text() == QStringLiteral("Découverte");
    }
    EXPECT_TRUE(shown) << "the summary shows the free plan";
    EXPECT_EQ(s.findChild<QLabel*>(QStringLiteral("subscription-status"))->text(), QStringLiteral("Actif"));

    // A paid plan ("Essentiel"): settled by the platform without a payment page.
    {
        auto& f = flow(std::nullopt, 1);
        awaitTask(f.prepare());
        ASSERT_EQ(f.stage(), QStringLiteral("prepare")) << f.message().value_or(QString()).toStdString();
        awaitTask(f.create());
        ASSERT_EQ(f.stage(), QStringLiteral("order")) << f.message().value_or(QString()).toStdString();
        awaitTask(f.act());
        EXPECT_EQ(f.notice(), QStringLiteral("Paiement confirmé par la plateforme."))
            << f.message().value_or(QString()).toStdString();
        closeFlow(f);
    }

    // An unpaid order of the demo history is cancelled through the flow.
    s.navigate(QStringLiteral("history"));
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }, 20s));
    std::optional<std::int64_t> cancellable;
    for (int row = 0; row < s.orders()->rowCount(); ++row) {
        const auto& order = s.orders()->order(row);
        if (order.value("can_cancel", false)) {
            cancellable = order.at("id").get<std::int64_t>();
            break;
        }
    }
    ASSERT_TRUE(cancellable) << "the demo history holds a pending order";
    {
        auto& f = flow(*cancellable, std::nullopt);
        ASSERT_EQ(f.stage(), QStringLiteral("order")) << f.message().value_or(QString()).toStdString();
        awaitTask(f.act(true));
        EXPECT_FALSE(f.message().has_value()) << f.message().value_or(QString()).toStdString();
        closeFlow(f);
    }
    awaitTask(s.load(true));
    for (int row = 0; row < s.orders()->rowCount(); ++row) {
        const auto& order = s.orders()->order(row);
        if (order.at("id").get<std::int64_t>() == *cancellable) {
            EXPECT_FALSE(order.value("can_cancel", true));
        }
    }
    EXPECT_TRUE(opener->opened.empty());
}

TEST_F(SubscriptionAgainstTheSimulatorTest, ACreationWhoseReplyIsLostStaysToCheckUntilItsCardIsSettled) {
    clientTimeouts = StoreClient::Timeouts{};
    clientTimeouts->solbury = 2'000ms;
    // The platform has not decided the order yet when the register asks again.
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--workspace-receipt"), QStringLiteral("uncertain")});
    FaultProxy proxy(simulator.port());
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                     QString::fromStdString(proxy.url())));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    auto& s = open(c);
    ASSERT_FALSE(s.error()) << s.error()->toStdString();
    auto& f = flow(std::nullopt, 1);
    awaitTask(f.prepare());
    ASSERT_EQ(f.stage(), QStringLiteral("prepare")) << f.message().value_or(QString()).toStdString();

    // The simulator records the command; its reply is held back until the register gives up.
    proxy.arm(FaultProxy::Fault::Stall, 1, FaultProxy::Requests::Any, kChecksBeforeTheCommand);
    awaitTask(f.create());
    ASSERT_EQ(proxy.faultsFired(), 1);
    proxy.arm(FaultProxy::Fault::None);
    ASSERT_TRUE(c.serverOk());
    // The flow says the request timed out; the page keeps the order to be checked.
    EXPECT_TRUE(f.message().has_value());
    EXPECT_EQ(f.stage(), QStringLiteral("prepare"));
    EXPECT_TRUE(s.uncertain());
    closeFlow(f);
    EXPECT_TRUE(s.uncertain());
    ASSERT_EQ(s.pending().size(), 1u);
    EXPECT_EQ(s.pending()[0].at("action"), "subscription.create");

    // Reloads keep the notice: only the card settles it.
    awaitTask(s.load(true));
    EXPECT_TRUE(s.uncertain());
    EXPECT_EQ(s.pending().size(), 1u);
    const std::size_t opened = flows.size();
    awaitTask(s.resume(s.pending()[0]));
    // The settled order opens in the flow, ready to be paid.
    ASSERT_EQ(flows.size(), opened + 1);
    QvoSubscriptionFlow& order = *flows.back();
    ASSERT_TRUE(waitUntil([&] { return !order.busy(); }, 20s));
    EXPECT_EQ(order.stage(), QStringLiteral("order")) << order.message().value_or(QString()).toStdString();
    closeFlow(order);
    EXPECT_FALSE(s.uncertain());
    EXPECT_TRUE(s.pending().empty());
}

TEST_F(SubscriptionAgainstTheSimulatorTest, ThePlanCatalogueReachesEveryPlanPageByPage) {
    // Fourteen plans: a page of twelve, then the last two.
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--subscription-extra-plans"), QStringLiteral("10")});
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    auto& s = open(c, true);
    ASSERT_FALSE(s.error()) << s.error()->toStdString();
    ASSERT_EQ(s.section(), QStringLiteral("packs"));
    const auto shownPlans = [&] {
        settleEvents();
        std::vector<int> ids;
        for (int id = 1; id <= 20; ++id) {
            auto* detail = s.findChild<QPushButton*>(QStringLiteral("subscription-pack-%1").arg(id));
            if (detail != nullptr && detail->isVisibleTo(&s)) {
                ids.push_back(id);
            }
        }
        return ids;
    };
    std::vector<int> firstTwelve(12);
    std::iota(firstTwelve.begin(), firstTwelve.end(), 1);
    EXPECT_EQ(shownPlans(), firstTwelve);
    auto* next = s.findChild<QPushButton*>(QStringLiteral("subscription-next"));
    auto* firstPage = s.findChild<QPushButton*>(QStringLiteral("subscription-first"));
    ASSERT_TRUE(next->isVisibleTo(&s));
    EXPECT_FALSE(firstPage->isVisibleTo(&s));

    mouseClick(next);
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }, 20s));
    ASSERT_FALSE(s.error()) << s.error()->toStdString();
    EXPECT_EQ(shownPlans(), (std::vector<int>{13, 14}));
    EXPECT_FALSE(next->isVisibleTo(&s));
    ASSERT_TRUE(firstPage->isVisibleTo(&s));

    mouseClick(firstPage);
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }, 20s));
    EXPECT_EQ(shownPlans(), firstTwelve);
    EXPECT_TRUE(next->isVisibleTo(&s));
}

} // namespace
} // namespace tlr::test
