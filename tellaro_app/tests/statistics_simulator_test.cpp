// The statistics page on the real shell against the store simulator process: three sales recorded on the
// register reach the server, its report counts them, and the product's stock history lists them.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/screens/statistics/statistics_screen.h"
#include "tellaro_app/screens/statistics/stock_history_panel.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/store_shell.h"

#include <QApplication>
#include <QDir>

namespace tlr::test {
namespace {

class StatisticsAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        shell.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (hub) {
            hub->dispose();
            hub.reset();
        }
        SignInTest::TearDown();
    }

    std::unique_ptr<QvoMessageHub> hub;
    std::unique_ptr<StoreShell> shell;
};

TEST_F(StatisticsAgainstTheSimulatorTest, ThreeSalesAreInTheReportAndInTheProductsStockHistory) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.can(QStringLiteral("reports.read")));
    ASSERT_TRUE(c.supportsCapability("statistics"));

    // A product sold by the unit with stock for the three sales.
    nlohmann::json chosen;
    for (const auto& product : c.catalog()) {
        if (product.value("quantity_scale", 3) == 0 && product.value("physical_milli", 0) >= 10000 &&
            !product.value("track_units", false)) {
            chosen = product;
            break;
        }
    }
    ASSERT_TRUE(chosen.is_object());
    const std::string variant = chosen.at("variant_id").get<std::string>();
    const std::int64_t price = chosen.at("unit_price_xof").get<std::int64_t>();
    for (int quantity : {1, 2, 3}) {
        const nlohmann::json lines =
            nlohmann::json::array({{{"variant_id", variant}, {"quantity_milli", quantity * 1000}}});
        awaitTask(c.recordSale(lines, QStringLiteral("cash"), 1'000'000, QStringLiteral("Awa Koné"), QString(), false));
    }
    awaitTask(c.refresh(true));
    ASSERT_TRUE(waitUntil([&c] { return c.pendingCount() == 0; }, std::chrono::seconds(20)));

    hub = std::make_unique<QvoMessageHub>(c);
    shell = std::make_unique<StoreShell>(c, *hub, QList<QWidget*>{});
    shell->resize(1280, 860);
    shell->show();
    shell->navigate(7);
    auto* screen = qobject_cast<StatisticsScreen*>(shell->builtPage(7));
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->active());
    ASSERT_TRUE(
        waitUntil([screen] { return screen->report().has_value() && !screen->loading(); }, std::chrono::seconds(20)));
    ASSERT_FALSE(screen->error().has_value()) << screen->error()->toStdString();
    const auto& summary = screen->report()->at("summary");
    EXPECT_EQ(summary.at("sale_count"), 3);
    EXPECT_EQ(summary.at("sales_xof"), 6 * price);

    screen->setTab(QStringLiteral("stock"));
    auto* panel = screen->stockPanel();
    ASSERT_NE(panel, nullptr);
    panel->chooseProduct(QString::fromStdString(variant));
    ASSERT_TRUE(
        waitUntil([panel] { return !panel->loading() && panel->report().has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil(
        [panel, &variant] {
            const auto& r = panel->report();
            return !panel->loading() && r && r->value("items", nlohmann::json::array()).size() == 3 &&
                   r->at("items").at(0).value("variant_id", "") == variant;
        },
        std::chrono::seconds(20)));
    const auto& items = panel->report()->at("items");
    for (const auto& item : items) {
        EXPECT_EQ(item.at("kind"), "sale");
    }
    EXPECT_EQ(items.at(0).at("delta_milli"), -3000);
    EXPECT_EQ(items.at(2).at("delta_milli"), -1000);

    // Another page shown: the statistics page is no longer active.
    shell->navigate(0);
    EXPECT_FALSE(screen->active());
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/statistics");
    QDir().mkpath(dir);
    shell->navigate(7);
    spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(shell->grab().save(QDir(dir).filePath(QStringLiteral("statistics-shell-stock-fr.png"))));
}

} // namespace
} // namespace tlr::test
