// A sale made on the sale screen against the store simulator process: it reaches the simulator exactly once
// and leaves nothing pending.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_controller/scan_companion.h"

#include <QDir>
#include <QLineEdit>
#include <QVBoxLayout>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tlr {
namespace {

using test::awaitTask;

// Records a copy of the receipt document, then lets the real dialog open. A test can so count the
// sales that reached their receipt without replacing what the cashier would see.
class CountingDialogs final : public SaleDialogs {
public:
    void showReceipt(QPointer<QWidget> window, nlohmann::json document, QString shopName,
                     std::optional<nlohmann::json> platformShop, int paperWidth) override {
        // The copy has to come first: the next call moves `document` away, and a later copy would
        // store a moved-from value.
        receipts.push_back(document);
        SaleDialogs::showReceipt(window, std::move(document), std::move(shopName), std::move(platformShop), paperWidth);
    }
    std::vector<nlohmann::json> receipts;
};

class PosEndToEndTest : public test::SignInTest {};

TEST_F(PosEndToEndTest, ASaleOnTheScreenReachesTheSimulatorOnce) {
    // The simulator works in its own folder below the test's path. The end of the test opens
    // `store.sqlite` in that same folder to count what arrived.
    test::SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    ASSERT_TRUE(c.bootstrap());

    // Takes the first product that can be sold by the piece with no further input: active, not
    // tracked by unit, not sold in fractions, and with at least 1000 thousandths, one whole piece,
    // available. When nothing fits, `chosen` stays a null value and the assertion after the loop
    // stops the test.
    nlohmann::json chosen;
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json product = productRow.json();
        if (product.value("active", false) && !product.value("track_units", false) &&
            product.value("quantity_scale", 0) != 3 && c.saleAvailability(product, false) >= 1000) {
            chosen = product;
            break;
        }
    }
    ASSERT_TRUE(chosen.is_object()) << "the demo shop has a product in stock";

    auto dialogs = std::make_shared<CountingDialogs>();
    QWidget host;
    host.resize(1100, 720);
    auto* layout = new QVBoxLayout(&host);
    auto* screen = new PosScreen(c, true, false, dialogs, &host);
    layout->addWidget(screen);
    host.show();
    // Quantities are in thousandths, so 1000 puts one piece in the basket.
    ASSERT_TRUE(screen->addQuantity(chosen, 1000));
    auto* name = host.findChild<QLineEdit*>(QStringLiteral("pos-customer-name"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("Awa Traoré"));
    // Waiting for the whole checkout matters: the checks below read the basket, the counters and
    // the simulator's database, which are settled once the task has ended.
    awaitTask(screen->checkout());

    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_TRUE(screen->cart().empty());
    // The controller's figure and the local store's own count are checked separately, so a stale
    // number in one cannot hide a sale still waiting in the other.
    EXPECT_EQ(c.pendingCount(), 0);
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 0);

    // Opened read-only because `simulator` is still alive here and the database belongs to it.
    SQLite::Database shop(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                          SQLite::OPEN_READONLY);
    // Counting by device id restricts the result to this register's events. One sale must give one
    // row: 0 would mean that it was not delivered, 2 that a repeated delivery was stored twice.
    SQLite::Statement count(shop, "SELECT count(*) FROM events WHERE device_id=?");
    count.bind(1, c.deviceId().toStdString());
    ASSERT_TRUE(count.executeStep());
    EXPECT_EQ(count.getColumn(0).getInt64(), 1);
    // The screen is a child of `host`. Deleting it here also takes it off the host's list of
    // children, so the host's destructor does not delete it again.
    delete screen;
}

// Phone scans of a barcode and of one tracked unit's identifier, looked up by the simulator, fill a basket that
// records as one sale.
TEST_F(PosEndToEndTest, PhoneScansOfABarcodeAndAUnitIdentifierFillABasketThatRecords) {
    test::SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());

    // One pass over the catalogue finds both products: the first tracked one, and the first
    // untracked one whose barcode is a string. Inactive products and those with less than one unit
    // available are passed over.
    nlohmann::json coded;
    nlohmann::json tracked;
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json product = productRow.json();
        if (!product.value("active", false) || c.saleAvailability(product, false) < 1000) {
            continue;
        }
        if (product.value("track_units", false)) {
            tracked = tracked.is_object() ? tracked : product;
        } else if (!coded.is_object() && product.contains("barcode") && product["barcode"].is_string()) {
            coded = product;
        }
    }
    ASSERT_TRUE(coded.is_object()) << "the demo shop has a product with a barcode in stock";
    ASSERT_TRUE(tracked.is_object()) << "the demo shop has a product tracked by unit";
    // The identifier to scan comes from the server's own suggestions for the variant, so the later
    // lookup has a unit it can recognise.
    const nlohmann::json offered =
        awaitTask(c.identifierSuggestions(QString::fromStdString(tracked["variant_id"].get<std::string>()), {}));
    ASSERT_FALSE(offered["items"].empty());
    const std::string identifier = offered["items"][0].get<std::string>();

    auto dialogs = std::make_shared<CountingDialogs>();
    QWidget host;
    host.resize(1100, 720);
    auto* layout = new QVBoxLayout(&host);
    auto* screen = new PosScreen(c, true, false, dialogs, &host);
    layout->addWidget(screen);
    host.show();
    // The handler is the one the shown screen registered, so the screen must exist before this
    // line. Calling it directly leaves out the exchange that brings a phone's scan to the
    // register, but the code is still looked up by the simulator.
    const ScanHandler handler = c.scanCompanion().registerHandler();
    ASSERT_TRUE(handler);
    // The first scan is awaited before the second starts, so the two lookups do not overlap. A
    // missing "accepted" counts as a refusal, and the whole answer is printed with the failure.
    const nlohmann::json first = awaitTask(handler(QString::fromStdString(coded["barcode"].get<std::string>())));
    EXPECT_EQ(first.value("accepted", false), true) << first.dump();
    const nlohmann::json second = awaitTask(handler(QString::fromStdString(identifier)));
    EXPECT_EQ(second.value("accepted", false), true) << second.dump();
    EXPECT_EQ(screen->cartQuantity(coded["variant_id"].get<std::string>()), 1000);
    EXPECT_EQ(screen->cartQuantity(tracked["variant_id"].get<std::string>()), 1000);
    // The tracked line must hold exactly the scanned identifier, one for its one unit.
    EXPECT_EQ(screen->unitIds().at(tracked["variant_id"].get<std::string>()), std::vector<std::string>{identifier});

    host.findChild<QLineEdit*>(QStringLiteral("pos-customer-name"))->setText(QStringLiteral("Awa Traoré"));
    awaitTask(screen->checkout());
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_TRUE(screen->cart().empty());
    EXPECT_EQ(c.pendingCount(), 0);
    delete screen;
}

// With 10 000 more products in the simulator's catalogue, the signed-in register keeps its session through its
// periodic connection checks and refreshes (run here ten times as often as in a shop, so that the test's
// seconds stand for many minutes of them), and a keystroke in the search shows its result at once.
TEST_F(PosEndToEndTest, ALargeCatalogueKeepsTheRegisterSignedInThroughItsPeriodicRefreshes) {
    constexpr int kExtra = 10'000;
    test::SimulatorRun simulator(path("simulator"), {QStringLiteral("--extra-products"), QString::number(kExtra)});
    // TLR_SOAK_SECONDS=600 runs it by hand as a shop would: ten minutes at the register's own intervals.
    const int soak = qEnvironmentVariableIntValue("TLR_SOAK_SECONDS");
    // The controller is built by hand here because its timers have to run and its intervals may
    // change before construction.
    StoreControllerServices timed = services();
    timed.startTimers = true;
    // An unset or non-numeric variable reads as 0 and so selects the short intervals: within 20
    // seconds, at most about 66 connection checks and 20 refreshes.
    if (soak <= 0) {
        timed.connectionInterval = std::chrono::milliseconds(300);
        timed.refreshInterval = std::chrono::milliseconds(1'000);
    }
    controller = std::make_unique<StoreController>(std::move(timed));
    auto& c = *controller;
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    // The first sync pulls 500 catalogue pages: on a loaded machine under the sanitizers that takes a while.
    awaitTask(c.login(simulator.username(), simulator.password()), std::chrono::seconds(240));
    ASSERT_TRUE(c.session());
    // More than 10 000 products means that the extra ones are in, along with at least one of the
    // shop's own. The samples below thus start with the large catalogue loaded.
    ASSERT_TRUE(test::waitUntil([&c] { return c.catalog().size() > static_cast<std::size_t>(kExtra); },
                                std::chrono::seconds(240)));

    QWidget host;
    host.resize(1366, 768);
    auto* layout = new QVBoxLayout(&host);
    auto* screen = new PosScreen(c, true, false, std::make_shared<CountingDialogs>(), &host);
    layout->addWidget(screen);
    host.show();
    auto* grid = host.findChild<CatalogProductView*>();
    ASSERT_NE(grid, nullptr);
    int notices = 0;
    QObject::connect(&c, &StoreController::changed, &host, [&notices] { ++notices; });
    int lost = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak > 0 ? soak : 20);
    // The register's timers fire while the event loop spins; a sample follows each 50 ms turn, so
    // 20 seconds give at most about 400 samples.
    while (std::chrono::steady_clock::now() < until) {
        test::spinEventLoop(std::chrono::milliseconds(50));
        // `&&` binds tighter than `?:`, so a sample counts as lost when the session or the server
        // is missing.
        lost += c.session() && c.serverOk() ? 0 : 1;
    }
    EXPECT_EQ(lost, 0) << "the register lost its session or its server during the refreshes";
    // Guards the check above: with timers that did not run, `lost` would be 0 and prove nothing.
    EXPECT_GE(notices, 10) << "the periodic checks ran";
    std::printf("%d notifications, %d samples without a session or server\n", notices, lost);
    // Counted after the refreshes, from the catalogue as it is now. Inactive products have no
    // tile, so the grid's rows must match the active products alone.
    const auto active = std::count_if(c.catalog().begin(), c.catalog().end(),
                                      [](const CatalogProduct& p) { return p.json().value("active", false) == true; });
    EXPECT_EQ(grid->model()->rowCount(), static_cast<int>(active));

    // A keystroke filters the grid before the event loop turns again.
    auto* search = host.findChild<QLineEdit*>(QStringLiteral("posSearch"));
    ASSERT_NE(search, nullptr);
    // `setText` does not emit `textEdited`, so the signal is sent by hand as typing would. No
    // event loop turn follows before the check: a filter put off by a timer would still show the
    // full grid.
    search->setText(QStringLiteral("article 09999"));
    Q_EMIT search->textEdited(search->text());
    ASSERT_EQ(grid->model()->rowCount(), 1);
    EXPECT_EQ(grid->model()->index(0, 0).data(Qt::DisplayRole).toString(), QStringLiteral("Article 09999"));
    EXPECT_TRUE(c.session());
    delete screen;
}

} // namespace
} // namespace tlr
