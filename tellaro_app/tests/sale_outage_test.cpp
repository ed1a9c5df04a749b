// A sale recorded just before the store server goes down: the server stores the event and dies before its
// answer leaves. The lost server sends the gate back to sign-in, which destroys the shell and its sale screen
// while the checkout is still inside the recording action; the receipt of the recorded sale must still open
// over the main window, and the journal must hold the sale exactly once.

#include "app_on_simulator_fixture.h"

#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>

#include <SQLiteCpp/SQLiteCpp.h>

using namespace tlr;
using namespace tlr::test;

namespace {

class SaleOutageTest : public AppOnSimulatorTest {};

TEST_F(SaleOutageTest, TheReceiptOpensWhenTheServerDiesRightAfterStoringTheSale) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--exit-after-events"), QStringLiteral("1")});
    auto* shell = openShell(simulator);
    ASSERT_NE(shell, nullptr);
    StoreController& c = app->controller();
    shell->navigate(1);
    settleEvents();
    QPointer<PosScreen> screen = shell->findChild<PosScreen*>(QStringLiteral("posScreen"));
    ASSERT_FALSE(screen.isNull());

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
    ASSERT_TRUE(screen->addQuantity(chosen, 1000));
    auto* name = screen->findChild<QLineEdit*>(QStringLiteral("pos-customer-name"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("Awa Traoré"));

    awaitTask(screen->checkout(), std::chrono::seconds(60));
    settleEvents();

    // The server is gone: the gate went back to sign-in and took the shell with it.
    EXPECT_FALSE(c.serverOk());
    EXPECT_NE(app->gatePage(), TellaroApp::GatePage::shell);
    EXPECT_TRUE(screen.isNull());
    // The receipt of the recorded sale is open over the main window all the same.
    auto* receipt = app->findChild<ReceiptDialog*>();
    ASSERT_NE(receipt, nullptr);
    EXPECT_TRUE(receipt->isVisible());

    // Recorded once: one event in the journal, waiting for the server's answer, and one at the server.
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 1);
    SQLite::Database shop(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                          SQLite::OPEN_READONLY);
    SQLite::Statement count(shop, "SELECT count(*) FROM events WHERE device_id=?");
    count.bind(1, c.deviceId().toStdString());
    ASSERT_TRUE(count.executeStep());
    EXPECT_EQ(count.getColumn(0).getInt64(), 1);
}

} // namespace
