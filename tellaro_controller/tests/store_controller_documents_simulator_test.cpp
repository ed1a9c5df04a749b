// The controller's other documents against the store simulator process: a manual invoice pushed once and
// numbered in the sales' sequence, a payment of it, a pro forma and the business details, each seen again
// after the next refresh; and a server without manual invoices.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "test_support/domain_failure.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/document_account_cache.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tlr::test {
namespace {

// Drives the controller against a running simulator and looks at both sides: what the controller
// reports, and what the simulator's own SQLite file holds. signIn takes a new controller through
// initialize, pair and login, in that order, before a document is recorded. One test sends an
// invoice, a payment, a pro forma and business details, refreshes, and expects one stored row for
// each of the first three. The other turns manual invoices off and expects the local sequence, the
// queue and the server to stay unchanged.
class DocumentsAgainstTheSimulatorTest : public SignInTest {
protected:
    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        // The first demo employee manages the shop: she may also change its business details.
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.session());
        return c;
    }

    // Opens a new read-only connection for each call, so it sees what the simulator has committed
    // so far and cannot alter it. The query must yield a row, as COUNT(*) always does, because the
    // result of the step is not examined.
    std::int64_t serverCount(const std::string& sql) {
        SQLite::Database shop(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                              SQLite::OPEN_READONLY);
        SQLite::Statement q(shop, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
};

// Quantities are in thousandths: 1000 is one unit, so this line comes to 5000.
nlohmann::json deliveryLine() {
    return nlohmann::json::array({{{"item_source", "free_text"},
                                   {"name", "Livraison à domicile"},
                                   {"quantity_milli", 1000},
                                   {"unit_price_xof", 5000}}});
}

TEST_F(DocumentsAgainstTheSimulatorTest, InvoicePaymentProformaAndBusinessDetailsReachTheServerOnce) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    ASSERT_TRUE(c.supportsProformas());

    const nlohmann::json invoice = awaitTask(
        c.recordManualInvoice(QStringLiteral("Aminata Koné"), deliveryLine(), QStringLiteral("unpaid"), {}, 0));
    // The receipt number holds the device id without dashes and in capitals, then a counter of
    // eight digits, so numbers from two registers cannot collide.
    const std::string device = c.deviceId().remove('-').toUpper().toStdString();
    EXPECT_EQ(invoice.at("receipt_number"), "FA-" + device + "-00000001");
    // Final on the register: shown at once, pushed by the round that follows.
    awaitTask(c.documentsSettled());
    EXPECT_EQ(c.pendingCount(), 0);
    EXPECT_EQ(serverCount("SELECT COUNT(*) FROM events WHERE type='InvoiceIssued' AND status='accepted'"), 1);

    const std::string invoiceId = invoice.at("sale_id").get<std::string>();
    const nlohmann::json payment = {{"operation_id", newId()}, {"document_id", invoiceId}, {"amount_xof", 1500},
                                    {"method", "cash"},        {"reference", ""},          {"verified", true}};
    const nlohmann::json account = awaitTask(c.recordPayment(payment));
    // 1500 of the 5000 is paid, so the account stays partly open.
    EXPECT_EQ(account.at("paid_xof"), 1500);

    const nlohmann::json request = {{"operation_id", newId()},     {"issue_date", "2026-03-02"},
                                    {"valid_until", "2026-03-16"}, {"customer_name", "Aminata Koné"},
                                    {"lines", deliveryLine()},     {"tax_basis_points", 1800}};
    const nlohmann::json proforma = awaitTask(c.issueProforma(request));
    EXPECT_EQ(proforma.at("id"), request.at("operation_id"));
    EXPECT_EQ(proforma.at("number"), "PF-000001");
    // 1800 basis points are 18 percent: 5000 plus 900 of tax gives 5900.
    EXPECT_EQ(proforma.at("total_xof"), 5900);

    awaitTask(c.saveBusinessDetails({{"legal_name", "Wend-Panga & Fils SARL"}, {"phone", "+226 25 00 00 00"}}));
    EXPECT_EQ(c.businessDetails().at("legal_name"), "Wend-Panga & Fils SARL");

    // The next refresh brings the server's own view of each.
    awaitTask(c.refresh(true));
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
    EXPECT_EQ(c.businessDetails().at("legal_name"), "Wend-Panga & Fils SARL");
    // The address was not among the details saved, so the server's view returns it as an empty
    // text.
    EXPECT_EQ(c.businessDetails().at("address"), "");
    const auto stored = awaitTask(DocumentAccountCache::documentAccount(*c.localStore(), invoiceId));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("paid_xof"), 1500);
    EXPECT_FALSE(awaitTask(DocumentAccountCache::pendingDocumentPayment(*c.localStore(), invoiceId)));
    EXPECT_TRUE(awaitTask(c.pendingProforma()).is_null());
    EXPECT_EQ(c.pendingCount(), 0);

    // Counted again after the refresh, to show that it sent nothing twice. The total is 1 because
    // only the invoice is an event; the payment and the pro forma have tables of their own.
    EXPECT_EQ(serverCount("SELECT COUNT(*) FROM events"), 1);
    EXPECT_EQ(serverCount("SELECT COUNT(*) FROM payment_requests"), 1);
    EXPECT_EQ(serverCount("SELECT COUNT(*) FROM proformas"), 1);
}

TEST_F(DocumentsAgainstTheSimulatorTest, WithoutManualInvoicesNothingIsRecorded) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--capability"), QStringLiteral("manual_invoices=off")});
    auto& c = signIn(simulator);
    // A journal without a stored sequence counts as 0 in both readings, so a value missing before
    // and after still compares as equal.
    const std::string before = awaitTask(c.localStore()->meta("sequence")).value_or("0");
    const auto failure = domainFailureOf([&] {
        awaitTask(
            c.recordManualInvoice(QStringLiteral("Aminata Koné"), deliveryLine(), QStringLiteral("cash"), {}, 5000));
    });
    EXPECT_EQ(failure.code, "server_update_required");
    EXPECT_EQ(failure.message,
              "Installez la version 0.4.0 du serveur local puis actualisez cette caisse pour activer les factures.");
    // The refusal must come before a number is taken; otherwise the next document would leave a
    // gap in the sequence.
    EXPECT_EQ(awaitTask(c.localStore()->meta("sequence")).value_or("0"), before);
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 0);
    EXPECT_EQ(serverCount("SELECT COUNT(*) FROM events"), 0);
}

} // namespace
} // namespace tlr::test
