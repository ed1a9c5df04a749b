// The subscription page over the fake store server: its gates, reads, pending operations, the commands it
// sends for the flow, the plan search and the opening of marketplace links.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "tellaro_controller/platform_doubles.h"
#include "test_support/virtual_timers.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tlr;
using namespace tlr::test;

namespace {

const std::string kW = "/integrations/solbury/workspace/";

QString artifactFolder() {
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/finance");
    QDir().mkpath(dir);
    return dir;
}

void screenshot(QWidget* widget, const QString& name) {
    settleEvents();
    const QPixmap shot = widget->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(artifactFolder() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

void selectLanguage(AppLanguage language) {
    AppStrings::select(language);
    QGuiApplication::setLayoutDirection(tlr::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
}

// A machine without the web view runtime, for the payment window's start text.
class NoRuntime final : public WebViewRuntime {
public:
    std::optional<QString> version() const override { return std::nullopt; }
    std::unique_ptr<PaymentWebView> create(const QString&, PaymentWebView::Events, QWidget*) override {
        return nullptr;
    }
};

json packsPage() {
    return {{"vendor_id", 5}, {"items", json::array()}, {"has_more", false}, {"next_before", nullptr}};
}

json summaryAnswer(json limit) {
    return {{"vendor_id", 5},
            {"subscription",
             {{"has_subscription", true},
              {"can_prolong", true},
              {"pack_id", 1},
              {"status", {{"key", "active"}, {"label", "Active"}}},
              {"pack", nullptr},
              {"start_date", {{"display", "01/12/2026"}}},
              {"end_date", {{"display", "31/12/2026"}}},
              {"days_left", {{"value", 3}}},
              {"products", {{"published", 3}, {"limit", std::move(limit)}, {"remaining", nullptr}}}}}};
}

json orderAnswer(std::int64_t id) {
    return {{"vendor_id", 5},
            {"revision", std::string(64, 'c')},
            {"expires_at", 99},
            {"order",
             {{"id", id},
              {"number", "SO-" + std::to_string(id)},
              {"pack_id", 3},
              {"total", "5000.00"},
              {"currency", "XOF"},
              {"total_text", "5 000"},
              {"is_paid", false},
              {"can_pay", true},
              {"can_cancel", false},
              {"payment_methods", json::array({{{"id", "card"}, {"title", "Carte"}, {"description", ""}}})},
              {"pack", nullptr},
              {"status", {{"key", "pending"}, {"label", "En attente"}}},
              {"date", {{"display", "d"}}},
              {"validity", {{"display", "v"}}}}}};
}

class SubscriptionScreenTest : public ControllerTest {
protected:
    StoreController& ready(json permissions = {"sales.record", "devices.pair", "catalog.manage"}) {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", std::move(permissions)}});
        StoreControllerTestAccess::setBootstrap(
            c,
            {{"capabilities", {{"platform_subscription", true}}},
             {"platform_shop", {{"site_url", "https://shop.tellaro.test/"}, {"vendor_id", 5}, {"connected", true}}}});
        StoreControllerTestAccess::setServerOk(c, true);
        server->route("GET", kW + "capabilities",
                      Reply::ok({{"subscription_service", true},
                                 {"scopes", {{"subscription_read", true}, {"subscription_write", true}}}}));
        server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
        server->route("GET", kW + "subscription-packs", Reply::ok(packsPage()));
        server->route("GET", kW + "subscription-summary", Reply::ok(summaryAnswer(-1)));
        server->route("GET", kW + "subscription-history", Reply::ok(packsPage()));
        server->route("GET", kW + "subscription-order", Reply::ok(orderAnswer(42)));
        return c;
    }
    QvoSubscriptionScreen& open(StoreController& c, bool vendor) {
        QvoSubscriptionScreenServices services;
        services.timers = timers;
        services.launcher = launcher;
        services.confirm = [](QWidget*) {
            return true;
        };
        services.showFlow = [this](QvoSubscriptionFlow* flow) {
            shownFlows.push_back(flow);
        };
        services.payment.runtime = std::make_shared<NoRuntime>();
        services.payment.folders = std::make_shared<TempFolders>(path());
        screen = std::make_unique<QvoSubscriptionScreen>(c, vendor, services);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        return *screen;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) {
            if (r.path.rfind(kW, 0) == 0) {
                out.push_back(r.target.substr(std::string("/api/v1").size()));
            }
        }
        return out;
    }
    void TearDown() override {
        screen.reset();
        ControllerTest::TearDown();
    }

    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::shared_ptr<RecordingProcessLauncher> launcher = std::make_shared<RecordingProcessLauncher>();
    std::vector<QvoSubscriptionFlow*> shownFlows;
    std::unique_ptr<QvoSubscriptionScreen> screen;
};

TEST_F(SubscriptionScreenTest, WithoutTheManagerPermissionsOnlyTheGateShows) {
    auto& c = ready({"sales.record", "devices.pair"});
    auto& s = open(c, false);
    EXPECT_EQ(s.findChild<QLabel*>(QStringLiteral("subscription-gate"))->text(),
              QStringLiteral("Accès réservé au responsable de la boutique."));
    EXPECT_TRUE(targets().empty());
}

TEST_F(SubscriptionScreenTest, EachSectionReadsItsResourcesInOrder) {
    auto& c = ready();
    open(c, true);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{kW + "capabilities?refresh=1", kW + "operations", kW + "subscription-packs"}));
    server->clearRequests();
    screen.reset();
    auto& s = open(c, false);
    EXPECT_EQ(targets(), (std::vector<std::string>{kW + "capabilities?refresh=1", kW + "operations",
                                                   kW + "subscription-summary", kW + "subscription-history"}));
    EXPECT_EQ(s.findChild<QLabel*>(QStringLiteral("subscription-limit"))->text(), QStringLiteral("Illimité"));
    EXPECT_EQ(s.currentBinding().size(), 64) << "the binding is held as its SHA-256";
}

TEST(SubscriptionLimits, CountsUnlimitedAndUndefined) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    EXPECT_EQ(qvoSubscriptionLimit(3), QStringLiteral("3"));
    EXPECT_EQ(qvoSubscriptionLimit(-1), QStringLiteral("Illimité"));
    EXPECT_EQ(qvoSubscriptionLimit(0), QStringLiteral("Illimité"));
    EXPECT_EQ(qvoSubscriptionLimit(nullptr), QStringLiteral("Non défini"));
}

TEST_F(SubscriptionScreenTest, LinksOpenOnlyOnHttpsPort443) {
    auto& c = ready();
    auto& s = open(c, true);
    for (const char* bad :
         {"https://shop.tellaro.test:8443/x", "https://shop.tellaro.test/a b", "http://shop.tellaro.test/"}) {
        EXPECT_THROW(s.open(QString::fromLatin1(bad)), DomainError) << bad;
    }
    EXPECT_TRUE(launcher->calls.empty());
    s.open(QStringLiteral("https://shop.tellaro.test/abonnements/"));
    ASSERT_EQ(launcher->calls.size(), 1u);
    EXPECT_TRUE(launcher->calls[0].program.endsWith(QStringLiteral("\\System32\\rundll32.exe")));
    EXPECT_EQ(launcher->calls[0].arguments, (QStringList{QStringLiteral("url.dll,FileProtocolHandler"),
                                                         QStringLiteral("https://shop.tellaro.test/abonnements/")}));
}

TEST_F(SubscriptionScreenTest, TheSearchWaits400MsAndSendsTheTrimmedText) {
    auto& c = ready();
    auto& s = open(c, true);
    server->clearRequests();
    s.searchField()->setFocus();
    typeText(s.searchField(), QStringLiteral("  pro "));
    timers->advance(399ms);
    EXPECT_TRUE(targets().empty());
    timers->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return targets().size() == 3u && !s.loading(); }));
    EXPECT_EQ(targets().back(), kW + "subscription-packs?q=pro");
    EXPECT_EQ(s.searchField()->text(), QStringLiteral("  pro "));
}

TEST_F(SubscriptionScreenTest, AFailedCommandLeavesTheUncertainNoticeAcrossReloadsUntilAResume) {
    auto& c = ready();
    auto& s = open(c, false);
    server->route("POST", kW + "command", Reply::error(503, "unavailable"));
    s.openFlow(42, std::nullopt);
    ASSERT_EQ(shownFlows.size(), 1u);
    QvoSubscriptionFlow* flow = shownFlows[0];
    ASSERT_TRUE(waitUntil([&] { return flow->stage() == QStringLiteral("order"); }));
    awaitTask(flow->act());
    EXPECT_TRUE(s.uncertain());
    EXPECT_TRUE(flow->message().has_value());
    flow->findChild<QPushButton*>(QStringLiteral("flow-close"))->click();
    ASSERT_TRUE(waitUntil([&] { return !s.busy() && !s.loading(); }));
    EXPECT_TRUE(s.uncertain()) << "a reload keeps the uncertain state";
    EXPECT_TRUE(s.findChild<QLabel*>(QStringLiteral("subscription-uncertain")));
    // A resume naming an order settles it and opens the flow on that order.
    server->route("POST", kW + "resume", Reply::ok({{"state", "applied"}, {"data", {{"order_id", 42}}}}));
    awaitTask(s.resume({{"operation_id", "op-1"}, {"action", "subscription.start"}, {"state", "uncertain"}}));
    EXPECT_FALSE(s.uncertain());
    ASSERT_EQ(shownFlows.size(), 2u);
    EXPECT_TRUE(s.busy()) << "the flow on the resumed order is open";
    ASSERT_TRUE(waitUntil([&] { return shownFlows[1]->stage() == QStringLiteral("order"); }));
    EXPECT_NE(std::find(targets().begin(), targets().end(), kW + "subscription-order?order_id=42&refresh=1"),
              targets().end());
}

TEST_F(SubscriptionScreenTest, TwoThousandOrdersMakeNoWidgetPerRow) {
    auto& c = ready();
    auto& s = open(c, false);
    const int before = static_cast<int>(s.findChildren<QWidget*>().size());
    std::vector<json> rows;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back(orderAnswer(i + 1).at("order"));
    }
    s.orders()->setOrders(std::move(rows));
    settleEvents();
    EXPECT_EQ(s.orders()->rowCount(), 2000);
    EXPECT_LT(static_cast<int>(s.findChildren<QWidget*>().size()), before + 10);
}

TEST_F(SubscriptionScreenTest, Screenshots) {
    auto& c = ready();
    server->route("GET", kW + "subscription-summary", Reply::ok(summaryAnswer(200)));
    json history = packsPage();
    for (int i = 0; i < 6; ++i) {
        history["items"].push_back(orderAnswer(1000 + i).at("order"));
    }
    server->route("GET", kW + "subscription-history", Reply::ok(history));
    server->route("POST", kW + "command",
                  Reply::ok({{"state", "applied"},
                             {"payment",
                              {{"mode", "direct"},
                               {"order_id", 42},
                               {"url", "https://pay.tellaro.test/pay/42"},
                               {"forbidden_urls", json::array({"https://shop.tellaro.test/checkout"})}}}}));
    server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
    for (const auto language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        const QString suffix = language == AppLanguage::fr ? QStringLiteral("-fr") : QStringLiteral("-ar");
        screen.reset();
        shownFlows.clear();
        auto& s = open(c, false);
        s.resize(900, 760);
        screenshot(&s, QStringLiteral("summary") + suffix);
        s.navigate(QStringLiteral("packs"));
        ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
        screenshot(&s, QStringLiteral("catalogue") + suffix);
        s.navigate(QStringLiteral("summary"));
        ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
        s.openFlow(42, std::nullopt);
        ASSERT_EQ(shownFlows.size(), 1u);
        QvoSubscriptionFlow* flow = shownFlows[0];
        flow->show();
        ASSERT_TRUE(waitUntil([&] { return flow->stage() == QStringLiteral("order") && !flow->busy(); }));
        screenshot(flow, QStringLiteral("flow-order") + suffix);
        awaitTask(flow->act());
        ASSERT_EQ(flow->stage(), QStringLiteral("payment")) << flow->message().value_or(QString()).toStdString();
        screenshot(flow, QStringLiteral("payment-window") + suffix);
        QPointer<QvoSubscriptionFlow> guard(flow);
        awaitTask(flow->paymentWindow()->close());
        ASSERT_TRUE(waitUntil([&] { return !guard || guard->finished(); }));
    }
    selectLanguage(AppLanguage::fr);
}

} // namespace
