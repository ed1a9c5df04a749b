// The statistics page on the real shell against the store simulator process: three sales recorded on the
// register reach the server, its report counts them, and the product's stock history lists them.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/screens/statistics/statistics_screen.h"
#include "tellaro_app/screens/statistics/stock_history_panel.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/store_shell.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>

namespace tlr::test {
namespace {

// Runs the register's controller against a live simulator process and compares the figures the
// server reports with what the register itself recorded. Each test starts its own simulator, then
// initializes, pairs and signs in, in that order, before it records anything. Local records reach
// the server through a refresh and a wait for the pending count to fall to zero, and a report read
// earlier could miss them. The first test reads the reports through the shell's statistics page,
// the second asks for them through the controller's client. Teardown takes the shell down before
// the hub it was built on, and both before the base fixture ends.
class StatisticsAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        shell.reset();
        // No event loop runs during teardown, so widgets handed to deleteLater() are destroyed
        // here by hand, while the hub still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The second test builds neither hub nor shell, so both pointers may be null here.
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
    // The three sales take 1 + 2 + 3 = 6 units, so 10000 thousandths (10 units) is enough. A
    // product without a scale counts as scale 3 and one without stock as 0, and both are passed
    // over.
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json product = productRow.json();
        if (product.value("quantity_scale", 3) == 0 && product.value("physical_milli", 0) >= 10000 &&
            !product.value("track_units", false)) {
            chosen = product;
            break;
        }
    }
    ASSERT_TRUE(chosen.is_object());
    const std::string variant = chosen.at("variant_id").get<std::string>();
    const std::int64_t price = chosen.at("unit_price_xof").get<std::int64_t>();
    // Three different quantities let the stock history be matched to its sale by the size of each
    // movement.
    for (int quantity : {1, 2, 3}) {
        const nlohmann::json lines =
            nlohmann::json::array({{{"variant_id", variant}, {"quantity_milli", quantity * 1000}}});
        awaitTask(c.recordSale(lines, QStringLiteral("cash"), 1'000'000, QStringLiteral("Awa Koné"), QString(), false));
    }
    awaitTask(c.refresh(true));
    // The server can count the sales once none is left pending; the wait gives up after 20
    // seconds.
    ASSERT_TRUE(waitUntil([&c] { return c.pendingCount() == 0; }, std::chrono::seconds(20)));

    hub = std::make_unique<QvoMessageHub>(c);
    shell = std::make_unique<StoreShell>(c, *hub, QList<QWidget*>{});
    shell->resize(1280, 860);
    shell->show();
    shell->navigate(7);
    // The cast gives null when page 7 is not built or is of another class, which the assertion
    // stops before the page is used.
    auto* screen = qobject_cast<StatisticsScreen*>(shell->builtPage(7));
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->active());
    ASSERT_TRUE(
        waitUntil([screen] { return screen->report().has_value() && !screen->loading(); }, std::chrono::seconds(20)));
    // The message after << is evaluated when the assertion fails, so the optional is dereferenced
    // only while it holds an error.
    ASSERT_FALSE(screen->error().has_value()) << screen->error()->toStdString();
    const auto& summary = screen->report()->at("summary");
    EXPECT_EQ(summary.at("sale_count"), 3);
    // Six units in total: at a price of 500 the report must say 3000.
    EXPECT_EQ(summary.at("sales_xof"), 6 * price);

    screen->setTab(QStringLiteral("stock"));
    auto* panel = screen->stockPanel();
    ASSERT_NE(panel, nullptr);
    panel->chooseProduct(QString::fromStdString(variant));
    ASSERT_TRUE(
        waitUntil([panel] { return !panel->loading() && panel->report().has_value(); }, std::chrono::seconds(20)));
    // A loaded report need not be the one for the chosen product, so this wait looks at its
    // content. The report is read again at each poll, and the size is tested before item 0 is
    // touched.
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
    // The history runs newest first: item 0 is the last sale, 3 units out, and item 2 the first
    // one, 1 unit out.
    EXPECT_EQ(items.at(0).at("delta_milli"), -3000);
    EXPECT_EQ(items.at(2).at("delta_milli"), -1000);

    // Another page shown: the statistics page is no longer active.
    shell->navigate(0);
    EXPECT_FALSE(screen->active());
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    // Without the environment variable, or with an empty one, the picture goes to the system's
    // temporary directory.
    const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/statistics");
    QDir().mkpath(dir);
    shell->navigate(7);
    spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(shell->grab().save(QDir(dir).filePath(QStringLiteral("statistics-shell-stock-fr.png"))));
}

// A payment taken later on a manual invoice is money received: the owner's journal of the registers shows the
// invoice paid in part, the statistics count the payment among the period's receipts, and the stock alerts
// count every active product below the threshold, as the register's own catalogue shows them.
TEST_F(StatisticsAgainstTheSimulatorTest, ALaterPaymentAndTheStockAlertsReadAsTheRegisterSeesThem) {
    // The numbered products hold 1 to 50 units: several of them are low against 5.
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--extra-products"), QStringLiteral("60")});
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.can(QStringLiteral("reports.read")));
    const nlohmann::json lines = nlohmann::json::array(
        {{{"item_source", "free_text"}, {"name", "Installation"}, {"quantity_milli", 1000}, {"unit_price_xof", 55000}}});
    // One unit at 55000 and nothing paid, so the whole 55000 is due at this point.
    const nlohmann::json invoice =
        awaitTask(c.recordManualInvoice(QStringLiteral("Aminata Koné"), lines, QStringLiteral("unpaid"), {}, 0));
    const std::string id = invoice.at("sale_id").get<std::string>();
    awaitTask(c.refresh(true));
    ASSERT_TRUE(waitUntil([&c] { return c.pendingCount() == 0; }, std::chrono::seconds(20)));
    // One day either side of now. The colons are encoded after arg() has run, so 10:15:00 becomes
    // 10%3A15%3A00 and its %3 is never taken for a place marker.
    const auto range = [] {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        return QStringLiteral("from=%1&to=%2")
            .arg(now.addDays(-1).toString(Qt::ISODate), now.addDays(1).toString(Qt::ISODate))
            .replace(QLatin1Char(':'), QStringLiteral("%3A"));
    };
    // Each call asks the server again. The threshold of 5000 in the query must stay equal to the
    // one in the catalogue loop below.
    const auto collected = [&] {
        const nlohmann::json report = awaitTask(c.client()->get(
            QStringLiteral("/reports/statistics?") + range() +
            QStringLiteral("&bucket=day&offset_minutes=0&low_stock_milli=5000")));
        return report;
    };
    // Receipts already in the simulator are taken as the baseline, so the payment is checked as a
    // difference.
    const std::int64_t before = collected().at("summary").at("collected_xof").get<std::int64_t>();

    awaitTask(c.recordPayment({{"operation_id", newId()},
                               {"document_id", id},
                               {"amount_xof", 20000},
                               {"method", "cash"},
                               {"reference", nullptr},
                               {"verified", true}}));
    const nlohmann::json report = collected();
    EXPECT_EQ(report.at("summary").at("collected_xof").get<std::int64_t>(), before + 20000);
    // 55000 invoiced less 20000 paid leaves 35000. The value is absolute, so another unpaid
    // invoice in the period would change it.
    EXPECT_EQ(report.at("summary").at("invoice_due_xof").get<std::int64_t>(), 35000);

    // An employee without the right to manage registers skips the journal check.
    if (c.canManageRegisters()) {
        const nlohmann::json answer = awaitTask(c.client()->get(QStringLiteral("/reports/register-sales?") + range() +
                                                                QStringLiteral("&document_id=") +
                                                                QString::fromStdString(id)));
        EXPECT_EQ(answer.at("document").at("paid_xof"), 20000);
        EXPECT_EQ(answer.at("document").at("balance_due_xof"), 35000);
    }

    // The alerts: every active product of the register's catalogue with 0 < available < 5 units.
    std::int64_t low = 0;
    std::int64_t out = 0;
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json product = productRow.json();
        if (!product.value("active", true)) {
            continue;
        }
        // Reserved stock is not available: 6000 held with 2000 reserved gives 4000, which is low.
        const std::int64_t available = product.value("physical_milli", std::int64_t{0}) -
                                       product.value("reserved_milli", std::int64_t{0});
        // Zero or less counts as out of stock and not as low; exactly 5000 is neither.
        if (available <= 0) {
            ++out;
        } else if (available < 5000) {
            ++low;
        }
    }
    // Guards the comparison below from passing on two empty counts.
    EXPECT_GE(low, 5);
    EXPECT_EQ(report.at("stock").at("low_stock_count").get<std::int64_t>(), low);
    EXPECT_EQ(report.at("stock").at("out_of_stock_count").get<std::int64_t>(), out);
}

} // namespace
} // namespace tlr::test
