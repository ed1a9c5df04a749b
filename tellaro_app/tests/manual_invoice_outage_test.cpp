// A manual invoice recorded just before the store server goes down: the server stores the event and dies before
// its answer leaves. The lost server sends the gate back to sign-in, which destroys the shell and the invoice page
// while the invoice is still inside the recording action; its receipt must still open over the main window, so
// that the cashier does not type it again, and the journal must hold the invoice exactly once.

#include "app_on_simulator_fixture.h"

#include "tellaro_app/screens/documents/manual_invoice_screen.h"
#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>

#include <SQLiteCpp/SQLiteCpp.h>

using namespace tlr;
using namespace tlr::test;

namespace {

class ManualInvoiceOutageTest : public AppOnSimulatorTest {};

TEST_F(ManualInvoiceOutageTest, TheReceiptOpensWhenTheServerDiesRightAfterStoringTheInvoice) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--exit-after-events"), QStringLiteral("1")});
    auto* shell = openShell(simulator);
    ASSERT_NE(shell, nullptr);
    StoreController& c = app->controller();
    ASSERT_TRUE(c.supportsCapability("manual_invoices"));
    shell->navigate(2);
    settleEvents();
    QPointer<ManualInvoiceScreen> screen = shell->findChild<ManualInvoiceScreen*>();
    ASSERT_FALSE(screen.isNull());
    screen->findChild<QLineEdit*>(QStringLiteral("invoice-customer-name"))->setText(QStringLiteral("Awa Traoré"));
    const InvoiceLine& line = *screen->lines().front();
    line.name->setText(QStringLiteral("Réparation de moto"));
    line.price->setText(QStringLiteral("7 500"));

    awaitTask(screen->issue(), std::chrono::seconds(60));
    // The round that pushes the invoice comes after its receipt, and finds the server gone.
    awaitTask(c.documentsSettled(), std::chrono::seconds(60));
    settleEvents();

    // The server is gone: the gate went back to sign-in and took the shell and the page with it.
    EXPECT_FALSE(c.serverOk());
    EXPECT_NE(app->gatePage(), TellaroApp::GatePage::shell);
    EXPECT_TRUE(screen.isNull());
    // The receipt of the recorded invoice is open over the main window all the same.
    auto* receipt = app->findChild<ReceiptDialog*>();
    ASSERT_NE(receipt, nullptr);
    EXPECT_TRUE(receipt->isVisible());
    EXPECT_EQ(receipt->document().value("document_type", ""), "manual_invoice");
    EXPECT_EQ(receipt->document().value("total_xof", 0), 7500);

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
