// The controller's other documents against the fake server: the manual invoice's checks in their order, the
// pending pro forma and what ends it, the staged payment and the server's answers to it, and the business
// details.

#include "sale_fixture.h"

#include "test_support/domain_failure.h"
#include "test_support/fault_proxy.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_local_database/document_account_cache.h"

#include <algorithm>
#include <atomic>

namespace tlr {
namespace {

using test::awaitTask;
using test::domainFailureOf;
using test::Reply;

// Drives the store controller through its manual invoices, pro formas, document payments and
// business details, with a fake server whose routes each test sets itself. A test starts the
// register with chosen capabilities, routes an answer, awaits a controller call, then compares the
// returned document or failure code with what the register stored and what the server received.
// Pro formas are followed through the stored text "proforma.pending", payments through
// DocumentAccountCache under the document id below. Where a reply gets lost, the register is
// restarted behind a relay and must later send the same request again.
constexpr const char* kDocument = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

// One line of quantity 1000 thousandths at 4000, so the total is 1000 × 4000 / 1000 = 4000. The
// invoice, dashboard and refusal tests count on that total; a change here moves their expected
// sums.
nlohmann::json invoiceLines() {
    return nlohmann::json::array({{{"name", "Livraison"}, {"quantity_milli", 1000}, {"unit_price_xof", 4000}}});
}

// The operation id comes from the caller, because a resumed pro forma must be the same request:
// tests keep the returned value and send it again rather than build another.
nlohmann::json proformaRequest(const std::string& operationId, std::string customer = "Aminata Koné") {
    return {{"operation_id", operationId},          {"issue_date", "2026-03-02"}, {"valid_until", "2026-03-31"},
            {"customer_name", std::move(customer)}, {"lines", invoiceLines()},    {"tax_basis_points", 1800}};
}

// An answer the controller accepts: the id repeats the request's operation id, the type is
// "proforma" and the number is a text. AnIncompleteAnswerKeepsTheProformaPending spoils these
// fields in turn to show that they are checked.
nlohmann::json proformaAnswer(const nlohmann::json& request) {
    return {{"id", request.at("operation_id")}, {"document_type", "proforma"}, {"number", "PF-000001"}};
}

// Draws a new operation id at each call. A test that resumes a payment must therefore keep the
// first value; calling this again would describe another payment.
nlohmann::json paymentRequest(std::int64_t amount = 3000) {
    return {{"operation_id", newId()}, {"document_id", kDocument}, {"amount_xof", amount},
            {"method", "cash"},        {"reference", ""},          {"verified", true}};
}

// The document's account once the server recorded the payment (or, with `listed` false, without it).
nlohmann::json accountAfter(const nlohmann::json& payment, bool listed = true) {
    // Starts as an empty array, so an account without the payment still carries "payments" as a
    // list and not as null.
    nlohmann::json payments = nlohmann::json::array();
    if (listed) {
        // The entry is tied to the request by its id, which is the payment's operation id, and by
        // its amount. The controller looks for both before it takes the payment as confirmed.
        payments.push_back({{"id", payment.at("operation_id")},
                            {"document_id", kDocument},
                            {"amount_xof", payment.at("amount_xof")},
                            {"method", "cash"},
                            {"reference", ""},
                            {"created_at", "2026-03-02T10:00:00.000Z"},
                            {"device_id", test::kDeviceId},
                            {"employee_id", "employee-1"}});
    }
    // With the default request the account shows 3000 paid of 10000; with `listed` false it shows
    // 0 paid and no payments, as if the server had answered without recording anything.
    return {{"sale_id", kDocument},
            {"total_xof", 10000},
            {"paid_xof", listed ? payment.at("amount_xof").get<std::int64_t>() : 0},
            {"change_sequence", 3},
            {"payments", payments}};
}

class DocumentsTest : public test::SaleControllerTest {
protected:
    // A capability that is not named is absent from the object, not set to false, which is how the
    // tests describe a server that does not have it. The customer directory is on in all of them.
    nlohmann::json capabilities(std::initializer_list<const char*> extra) {
        nlohmann::json value = {{"customer_directory", true}};
        for (const char* name : extra) {
            value[name] = true;
        }
        return value;
    }

    // Counts from the start of the test and compares the path alone, so a resumed request adds to
    // the earlier ones: one refused attempt and one accepted attempt give 2.
    std::size_t requestsTo(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server->requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    // Gives the same empty text whether the entry was never written or was cleared, so tests can
    // check that nothing is pending without caring how the store says so.
    std::string pendingText() { return awaitTask(controller->localStore()->meta("proforma.pending")).value_or(""); }

    // Looks under kDocument alone, whatever the operation id. A test can thus see that nothing was
    // staged for the document even when it did not keep the request it sent.
    std::optional<nlohmann::json> pendingPayment() {
        return awaitTask(DocumentAccountCache::pendingDocumentPayment(*controller->localStore(), kDocument));
    }

    // The register of start(), restarted to talk to the server through this relay, and signed in.
    StoreController& reopenThrough(const test::FaultProxy& proxy, nlohmann::json capabilities) {
        // The new address has to be in the stored record before the new controller initializes,
        // since that is where it learns which server to talk to. References to the earlier
        // controller must not be used after this call; the returned one replaces them.
        auto record = storedRecord();
        record["url"] = proxy.url();
        storeRecord(record);
        closeController();
        auto& c = make();
        awaitTask(c.initialize());
        signInAgain(std::move(capabilities));
        return c;
    }

    // Stands for the employee signing in again after a lost connection ended the session.
    void signInAgain(nlohmann::json capabilities) {
        auto& c = *controller;
        // The session is put in place directly, without a login request. The token here and the
        // one given to the client below must agree, and the bootstrap has to be set as well
        // because the capability checks read it.
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", {"sales.record"}}, {"offline_lease", lease()}});
        StoreControllerTestAccess::setBootstrap(c, bootstrap(std::move(capabilities)));
        c.client()->setEmployeeSession("session-1");
    }
};

// ---- Manual invoice ----

TEST_F(DocumentsTest, AManualInvoiceTakesTheNextNumberOfTheSalesSequenceAndIsPushedAtOnce) {
    // The stored sequence and the record's high-water mark both start at 41, so the invoice must
    // take 42 and move both of them on.
    auto& c = start(capabilities({"manual_invoices"}), "41", 41);
    // Kept before the call so that the checks below measure a difference; pushes made while
    // starting do not count.
    const int pushes = synchronizer->pushes;
    // The blanks around the name are deliberate: the document must carry it trimmed.
    const nlohmann::json document = awaitTask(
        c.recordManualInvoice(QStringLiteral(" Aminata Koné "), invoiceLines(), QStringLiteral("unpaid"), {}, 0));
    EXPECT_EQ(document.at("document_type"), "manual_invoice");
    EXPECT_EQ(document.at("customer_name"), "Aminata Koné");
    EXPECT_EQ(document.at("total_xof"), 4000);
    EXPECT_EQ(document.at("business_profile").at("legal_name"), "Boutique Awa SARL");
    // The number's device part is the device id without dashes and in capitals, and the sequence
    // is padded to eight digits: 42 becomes 00000042.
    const std::string device = QString::fromUtf8(test::kDeviceId).remove('-').toUpper().toStdString();
    EXPECT_EQ(document.at("receipt_number"), "FA-" + device + "-00000042");
    EXPECT_EQ(sequence(), "42");
    EXPECT_EQ(storedRecord().at("high_water"), 42);
    // Final on the register: shown at once, pushed by the round that follows.
    EXPECT_EQ(synchronizer->pushes, pushes);
    // Waits for the work that goes on after the document was returned. Checking the push count
    // without it would race with that round.
    awaitTask(c.documentsSettled());
    EXPECT_EQ(synchronizer->pushes, pushes + 1);
}

// What is still due on the manual invoices held is summed away from the interface thread, after each document,
// and stays right when a document leaves the list as it was (an invoice paid in full is not a receivable).
TEST_F(DocumentsTest, TheDashboardSumsWhatIsStillDueOnTheManualInvoicesHeld) {
    auto& c = start(capabilities({"manual_invoices"}), "41", 41);
    awaitTask(c.recordManualInvoice(QStringLiteral("Aminata Koné"), invoiceLines(), QStringLiteral("unpaid"), {}, 0));
    awaitTask(c.documentsSettled());
    // The default of -1 makes a missing entry fail the comparison instead of passing for a sum of
    // nothing.
    EXPECT_EQ(c.dashboard().value("invoice_unpaid_xof", -1), 4000);

    // The rounds in between read the test server's own bootstrap; the invoices need theirs.
    const auto invoicing = [&] {
        StoreControllerTestAccess::setBootstrap(c, bootstrap(capabilities({"manual_invoices"})));
    };
    // A baseline taken once the first unpaid invoice has settled. The later checks are relative to
    // it, so other receivables in the list would not disturb them.
    const std::size_t held = c.receivables().size();
    invoicing();
    // The 4000 in cash covers the total of 4000, so nothing is due: the list keeps its length and
    // the sum stays at 4000, yet the invoice still goes through the whole round.
    awaitTask(c.recordManualInvoice(QStringLiteral("Awa Traoré"), invoiceLines(), QStringLiteral("cash"), {}, 4000));
    awaitTask(c.documentsSettled());
    EXPECT_EQ(c.receivables().size(), held);
    EXPECT_EQ(c.dashboard().value("invoice_unpaid_xof", -1), 4000);

    // Needed a second time because the round after the cash invoice has read the server's
    // bootstrap again.
    invoicing();
    awaitTask(c.recordManualInvoice(QStringLiteral("Issa Ouédraogo"), invoiceLines(), QStringLiteral("unpaid"), {}, 0));
    awaitTask(c.documentsSettled());
    EXPECT_EQ(c.receivables().size(), held + 1);
    // Two unpaid invoices of 4000 each; the one paid in cash between them adds nothing.
    EXPECT_EQ(c.dashboard().value("invoice_unpaid_xof", -1), 8000);
}

// ---- What follows a recorded document ----

enum class Recorded { onlineSale, manualInvoice, payment };

// The two push values are read at different moments: `pushedFirst` as soon as the document is
// back, `pushes` after everything has settled. A manual invoice (false, 1) is thus pushed
// afterwards, and a payment (false, 0) not at all.
struct AfterDocumentRow {
    const char* name;
    Recorded what;
    // Pushed before the document comes back (the server decides an online sale).
    bool pushedFirst;
    // Pushes made in all.
    int pushes;
};

// WithParamInterface adds the row to a fixture that already derives from the test base;
// TestWithParam would bring in a second one.
class AfterDocumentTest : public DocumentsTest, public ::testing::WithParamInterface<AfterDocumentRow> {};

TEST_P(AfterDocumentTest, TheDocumentComesBackBeforeAnyReadingOfTheListsAndOneReadingFollows) {
    const auto& row = GetParam();
    // One start serves all the rows, so it has the capabilities of the three documents together,
    // and the payment route below is set even where the row does not use it.
    auto& c = start(capabilities({"manual_invoices", "document_accounts", "unit_identifiers"}));
    const auto payment = paymentRequest();
    server->route("POST", "/documents/payments", Reply::ok(accountAfter(payment)));
    // These four values are the baseline for both rounds of checks, right after the document
    // returns and after documentsSettled(). They must be read before the document is recorded.
    const int pushes = synchronizer->pushes;
    const std::uint64_t started = StoreControllerTestAccess::readingsStarted(c);
    const std::uint64_t taken = StoreControllerTestAccess::readingsTaken(c);
    const std::int64_t revision = c.localRevision();

    nlohmann::json document;
    switch (row.what) {
    case Recorded::onlineSale:
        document = awaitTask(c.recordSale({test::line(test::kVariantA, 1000)}, QStringLiteral("cash"), 100000,
                                          QStringLiteral("Awa"), {}, false));
        break;
    case Recorded::manualInvoice:
        document = awaitTask(
            c.recordManualInvoice(QStringLiteral("Aminata Koné"), invoiceLines(), QStringLiteral("unpaid"), {}, 0));
        break;
    case Recorded::payment:
        document = awaitTask(c.recordPayment(payment));
        break;
    }
    ASSERT_TRUE(document.is_object());
    // Back with the document: no reading of the lists has given its values yet, and for a document final on
    // the register none has even started. A payment's own document is on the receivables already, with the
    // balance of the answer.
    EXPECT_EQ(StoreControllerTestAccess::readingsTaken(c), taken);
    // The payment row differs because the account in the answer is applied to its own receivable
    // at once, 3000 paid, without waiting for a reading. For the other two the local revision must
    // not have moved yet.
    if (row.what == Recorded::payment) {
        const auto own = std::find_if(c.receivables().begin(), c.receivables().end(),
                                      [](const SharedReceivable& entry) { return entry->saleId() == kDocument; });
        // Stops the test here if the document is missing, since the next line reads through the
        // iterator.
        ASSERT_NE(own, c.receivables().end());
        EXPECT_EQ((*own)->paid(), 3000);
    } else {
        EXPECT_EQ(c.localRevision(), revision);
    }
    EXPECT_EQ(synchronizer->pushes, pushes + (row.pushedFirst ? 1 : 0));
    // No claim is made here for the online sale, whose push came first: its reading may already
    // have started. The total checked below still allows it one.
    if (!row.pushedFirst) {
        EXPECT_EQ(StoreControllerTestAccess::readingsStarted(c), started);
    }

    awaitTask(c.documentsSettled());
    // One reading, not one in the round and another after it.
    EXPECT_EQ(StoreControllerTestAccess::readingsStarted(c), started + 1);
    // The number of readings started is checked exactly, but here and for the revision it is
    // enough that they moved on.
    EXPECT_GT(StoreControllerTestAccess::readingsTaken(c), taken);
    EXPECT_GT(c.localRevision(), revision);
    EXPECT_EQ(synchronizer->pushes, pushes + row.pushes);
}

// The online sale makes its single push before it returns, the manual invoice makes it in the
// round that follows, and the payment goes straight to its own route and needs none.
INSTANTIATE_TEST_SUITE_P(Documents, AfterDocumentTest,
                         ::testing::Values(AfterDocumentRow{"online_sale", Recorded::onlineSale, true, 1},
                                           AfterDocumentRow{"manual_invoice", Recorded::manualInvoice, false, 1},
                                           AfterDocumentRow{"payment", Recorded::payment, false, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

// A row may break several rules at once. The expected code then tells which check speaks first, so
// the rows fix the order of the checks as well as their results.
struct InvoiceRefusalRow {
    const char* name;
    nlohmann::json capabilities;
    nlohmann::json permissions;
    QString customer;
    QString phone;
    nlohmann::json lines;
    const char* code;
};

class ManualInvoiceRefusalTest : public DocumentsTest, public ::testing::WithParamInterface<InvoiceRefusalRow> {};

// The same line with a unit identifier, which asks for a capability beyond manual invoices. The
// braces around the single text make it an array.
nlohmann::json trackedLines() {
    auto lines = invoiceLines();
    lines[0]["unit_identifiers"] = {"353209110000015"};
    return lines;
}

// Each check in its place, and every refusal leaves the sequence and the outbox as they were.
TEST_P(ManualInvoiceRefusalTest, WritesNothing) {
    // Sequence and high-water mark both start at 7, the value that must still be there after the
    // refusal.
    const auto& row = GetParam();
    auto& c = start(row.capabilities, "7", 7, row.permissions);
    // The 4000 in cash matches the total of invoiceLines(), so for those rows the amount paid is
    // no reason to refuse.
    const auto failure = domainFailureOf(
        [&] { awaitTask(c.recordManualInvoice(row.customer, row.lines, QStringLiteral("cash"), row.phone, 4000)); });
    EXPECT_EQ(failure.code, row.code);
    // The row with unit identifiers gives the same code for another missing capability, so this
    // wording is checked for plain lines alone.
    if (std::string(row.code) == "server_update_required" && row.lines == invoiceLines()) {
        EXPECT_EQ(failure.message, "Installez la version 0.4.0 du serveur local puis actualisez cette caisse pour "
                                   "activer les factures.");
    }
    // A refused invoice uses up no number: the sequence stays at 7 and nothing waits in the outbox
    // to be pushed.
    EXPECT_EQ(sequence(), "7");
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 0);
}

// A list with one permission, not a text: nlohmann reads a braced single value as an array.
const nlohmann::json kSales = {"sales.record"};

// The blank name and the phone "12" come with a missing permission and a missing capability, and
// are still what gets reported. Without them the permission is reported before the capability. A
// maintainer who moves a check in recordManualInvoice will see one of these rows change its code.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManualInvoiceRefusalTest,
    ::testing::Values(
        InvoiceRefusalRow{"without_the_capability",
                          {{"customer_directory", true}},
                          kSales,
                          QStringLiteral("Awa"),
                          {},
                          invoiceLines(),
                          "server_update_required"},
        // The readiness check comes first: a cashier without the permission learns that, not the server's age.
        InvoiceRefusalRow{"readiness_before_the_capability",
                          {{"customer_directory", true}},
                          {"sales.read"},
                          QStringLiteral("Awa"),
                          {},
                          invoiceLines(),
                          "forbidden"},
        InvoiceRefusalRow{"name_before_everything",
                          {{"customer_directory", true}},
                          {"sales.read"},
                          QStringLiteral("  "),
                          {},
                          invoiceLines(),
                          "customer_required"},
        InvoiceRefusalRow{"phone_before_everything",
                          {{"customer_directory", true}},
                          {"sales.read"},
                          QStringLiteral("Awa"),
                          QStringLiteral("12"),
                          invoiceLines(),
                          "invalid_customer_phone"},
        InvoiceRefusalRow{"identifiers_need_their_server",
                          {{"customer_directory", true}, {"manual_invoices", true}},
                          kSales,
                          QStringLiteral("Awa"),
                          {},
                          trackedLines(),
                          "server_update_required"},
        InvoiceRefusalRow{"bad_line",
                          {{"customer_directory", true}, {"manual_invoices", true}},
                          kSales,
                          QStringLiteral("Awa"),
                          {},
                          nlohmann::json::array({{{"name", ""}, {"quantity_milli", 1000}, {"unit_price_xof", 10}}}),
                          "invalid_désignation"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Pro forma ----

TEST_F(DocumentsTest, AProformaIsIssuedAndNoLongerPending) {
    auto& c = start(capabilities({"proforma_invoices"}));
    EXPECT_TRUE(c.supportsProformas());
    // Nothing pending is a null value, not a failure, and it is so again once the server has
    // issued the document.
    EXPECT_TRUE(awaitTask(c.pendingProforma()).is_null());
    const auto request = proformaRequest(newId());
    server->route("POST", "/proformas", Reply::ok(proformaAnswer(request)));
    EXPECT_EQ(awaitTask(c.issueProforma(request)), proformaAnswer(request));
    EXPECT_EQ(pendingText(), "");
    EXPECT_TRUE(awaitTask(c.pendingProforma()).is_null());
    ASSERT_EQ(requestsTo("/proformas"), 1U);
    // The body must be the request exactly as given, with nothing added or dropped. Reading the
    // last request works because the register sends nothing after the pro forma here.
    EXPECT_EQ(server->requests().back().json(), request);
}

TEST_F(DocumentsTest, OnlyThePendingProformaMayBeSentUntilTheServerAnswersForGood) {
    auto& c = start(capabilities({"proforma_invoices"}));
    const auto request = proformaRequest(newId());
    // A 409 does not settle whether the pro forma was issued, so the request stays stored and
    // blocks any other.
    server->route("POST", "/proformas", Reply::error(409, "idempotency_busy", "Occupé.", false));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.issueProforma(request)); }).code, "idempotency_busy");
    EXPECT_EQ(awaitTask(c.pendingProforma()), request);

    // Another operation id makes this another request. It is turned away before it reaches the
    // server, which is why the count below is still 1.
    const auto other = domainFailureOf([&] { awaitTask(c.issueProforma(proformaRequest(newId()))); });
    EXPECT_EQ(other.code, "proforma_pending");
    EXPECT_EQ(other.message, "Reprenez la pro forma en attente avant d’en créer une autre.");
    EXPECT_EQ(requestsTo("/proformas"), 1U);

    // The stored text in another key order (as another writer may have left it) is still the same request.
    const std::string reordered = "{\"valid_until\":\"2026-03-31\",\"tax_basis_points\":1800,\"operation_id\":" +
                                  request.at("operation_id").dump() + ",\"lines\":" + invoiceLines().dump() +
                                  ",\"issue_date\":\"2026-03-02\",\"customer_name\":\"Aminata Koné\"}";
    // The text is written by hand because nlohmann sorts an object's keys, so dumping the request
    // would not give this order. A comparison of texts would take it for another pro forma and
    // refuse with proforma_pending.
    awaitTask(c.localStore()->setMeta("proforma.pending", reordered));
    server->route("POST", "/proformas", Reply::ok(proformaAnswer(request)));
    EXPECT_EQ(awaitTask(c.issueProforma(request)).at("number"), "PF-000001");
    EXPECT_EQ(pendingText(), "");
    // The busy attempt and the resumed one; the other pro forma was never sent.
    EXPECT_EQ(requestsTo("/proformas"), 2U);
}

TEST_F(DocumentsTest, AnIncompleteAnswerKeepsTheProformaPending) {
    auto& c = start(capabilities({"proforma_invoices"}));
    const auto request = proformaRequest(newId());
    const auto good = proformaAnswer(request);
    // Each answer is a copy of the good one with a single field spoiled, so a failure points to
    // one check.
    std::vector<std::pair<const char*, nlohmann::json>> answers;
    auto otherId = good;
    otherId["id"] = newId();
    answers.emplace_back("another id", otherId);
    auto invoice = good;
    invoice["document_type"] = "manual_invoice";
    answers.emplace_back("another document type", invoice);
    auto noNumber = good;
    noNumber.erase("number");
    answers.emplace_back("no number", noNumber);
    auto numericNumber = good;
    numericNumber["number"] = 1;
    answers.emplace_back("a number that is not a text", numericNumber);
    // The same request goes out for every answer. That works because it is itself the pending one,
    // and it shows that a bad answer neither clears it nor blocks its next attempt.
    for (const auto& [name, answer] : answers) {
        server->route("POST", "/proformas", Reply::ok(answer));
        const auto failure = domainFailureOf([&] { awaitTask(c.issueProforma(request)); });
        EXPECT_EQ(failure.code, "invalid_proforma_receipt") << name;
        EXPECT_EQ(failure.message, "Réponse incomplète. Reprenez la pro forma en attente.") << name;
        // Retryable, since the server may well have issued the document; sending the same
        // operation id again is the way to learn its number.
        EXPECT_TRUE(failure.retryable) << name;
        EXPECT_EQ(awaitTask(c.pendingProforma()), request) << name;
    }
}

// Status and retryable flag vary separately because both count: 422 ends the request when it is
// not retryable and leaves it pending when it is.
struct ProformaRefusalRow {
    const char* name;
    int status;
    bool retryable;
    bool staysPending;
};

class ProformaRefusalTest : public DocumentsTest, public ::testing::WithParamInterface<ProformaRefusalRow> {};

TEST_P(ProformaRefusalTest, EndsThePendingRequestOnlyWhenTheRefusalIsFinal) {
    const auto& row = GetParam();
    auto& c = start(capabilities({"proforma_invoices"}));
    const auto request = proformaRequest(newId());
    server->route("POST", "/proformas", Reply::error(row.status, "refused", "Refusé.", row.retryable));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.issueProforma(request)); }).code, "refused");
    // Either the whole request is still stored or the entry is empty; this ties the two sides of
    // the row together in one comparison.
    EXPECT_EQ(pendingText().empty(), !row.staysPending);
}

// The statuses 400, 403, 404 and 422 end the request when the server does not call them retryable.
// The 409 and 500 rows stay pending although their flag is false, because such answers do not say
// that the pro forma was refused for good.
INSTANTIATE_TEST_SUITE_P(Rows, ProformaRefusalTest,
                         ::testing::Values(ProformaRefusalRow{"final_422", 422, false, false},
                                           ProformaRefusalRow{"final_400", 400, false, false},
                                           ProformaRefusalRow{"final_403", 403, false, false},
                                           ProformaRefusalRow{"final_404", 404, false, false},
                                           ProformaRefusalRow{"conflict_409", 409, false, true},
                                           ProformaRefusalRow{"retryable_422", 422, true, true},
                                           ProformaRefusalRow{"server_error_500", 500, false, true},
                                           ProformaRefusalRow{"unavailable_503", 503, true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DocumentsTest, ATimedOutProformaStaysPendingAcrossARestart) {
    auto& c = start(capabilities({"proforma_invoices"}));
    // The client's timeouts are read, changed in one place and set back, so the other limits keep
    // their values. With 300 ms against a reply held for 3 seconds, the register gives up long
    // before the answer comes.
    auto timeouts = c.client()->timeouts();
    timeouts.standard = std::chrono::milliseconds(300);
    c.client()->setTimeouts(timeouts);
    const auto request = proformaRequest(newId());
    server->route("POST", "/proformas", Reply::ok(proformaAnswer(request)).delayed(std::chrono::seconds(3)));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.issueProforma(request)); }).code, "server_timeout");
    EXPECT_EQ(awaitTask(c.pendingProforma()), request);

    // Ends the first controller, so what the next one reports can come from the local store alone.
    // The reference `c` is not used after this.
    closeController();
    auto& again = make();
    awaitTask(again.initialize());
    EXPECT_EQ(awaitTask(again.pendingProforma()), request);
}

TEST_F(DocumentsTest, ALostProformaReplyIsResumedWithTheSameRequest) {
    // The returned controller is not kept, because reopenThrough() replaces it below.
    start(capabilities({"proforma_invoices"}));
    // The register talks to the server through a relay that cuts the connection halfway through the reply
    // to the first pro forma request: the server has issued it, the register never learns its number. (A
    // reply lost before its first byte would be sent again by Qt on its own.)
    test::FaultProxy proxy(server->port());
    // Shared between the test and the route's handler, which may run on the server's own thread,
    // hence atomic.
    std::atomic<bool> dropping{true};
    auto request = proformaRequest(newId());
    // The relay recognises a request by its size.
    request["notes"] = std::string(1100, 'n');
    // The fault is armed from inside the handler, so it hits the reply to this request and not the
    // traffic of the restart. The request is captured by copy, the relay and the flag by
    // reference, so those two must outlive the route.
    server->route("POST", "/proformas", [&proxy, &dropping, request](const test::RecordedRequest&) {
        if (dropping) {
            proxy.arm(test::FaultProxy::Fault::ResetMidBody);
        }
        return Reply::ok(proformaAnswer(request));
    });
    auto& c = reopenThrough(proxy, capabilities({"proforma_invoices"}));

    // Which code a cut connection gives is left open; a code that is not empty is enough to show
    // that the call failed.
    const auto lost = domainFailureOf([&] { awaitTask(c.issueProforma(request)); });
    EXPECT_FALSE(lost.code.empty());
    // A lower bound here and below, because the client may repeat the request by itself.
    EXPECT_GE(proxy.faultsFired(), 1);
    EXPECT_GE(requestsTo("/proformas"), 1U);
    EXPECT_EQ(awaitTask(c.pendingProforma()), request);

    // The lost connection ended the session: the employee signs in again and resumes the same request.
    dropping = false;
    // The flag is cleared first: while it is set, the handler would arm the relay again. This line
    // then drops a fault still waiting to fire.
    proxy.arm(test::FaultProxy::Fault::None);
    signInAgain(capabilities({"proforma_invoices"}));
    EXPECT_EQ(awaitTask(c.issueProforma(request)), proformaAnswer(request));
    EXPECT_EQ(pendingText(), "");
    // All attempts, cut off or answered, must carry the same body and so the same operation id;
    // that is what lets a server treat them as one pro forma.
    for (const auto& sent : server->requests()) {
        if (sent.path == "/proformas") {
            EXPECT_EQ(sent.json(), request);
        }
    }
}

TEST_F(DocumentsTest, AProformaNeedsTheSalesPermissionTheServerAndAValidRequest) {
    auto& c = start(capabilities({}));
    const auto request = proformaRequest(newId());
    // The server would accept the request, so the zero requests counted at the end show that the
    // register itself refused every attempt.
    server->route("POST", "/proformas", Reply::ok(proformaAnswer(request)));
    const auto old = domainFailureOf([&] { awaitTask(c.issueProforma(request)); });
    EXPECT_EQ(old.code, "server_update_required");
    EXPECT_EQ(old.message, "Mettez à jour le serveur local en 0.13.0 pour activer les pro forma.");

    // The bootstrap alone is replaced, and the capability check passes from here on, so the
    // remaining refusals come from other checks.
    StoreControllerTestAccess::setBootstrap(c, bootstrap(capabilities({"proforma_invoices"})));
    auto badDate = request;
    // This date has the right form but names a day that does not exist, so a check of the pattern
    // alone would let it through.
    badDate["valid_until"] = "2026-02-30";
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.issueProforma(badDate)); }).code, "invalid_proforma_date");
    auto noOperation = request;
    noOperation.erase("operation_id");
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.issueProforma(noOperation)); }).code, "invalid_operation_id");

    // Unlike a manual invoice, which answers "forbidden" to a session without the sales
    // permission, a pro forma answers "not_ready".
    StoreControllerTestAccess::setSession(c, {{"session_token", "session-1"}, {"permissions", {"sales.read"}}});
    const auto reader = domainFailureOf([&] { awaitTask(c.issueProforma(request)); });
    EXPECT_EQ(reader.code, "not_ready");
    EXPECT_EQ(reader.message, "Connectez-vous pour créer une facture pro forma.");
    EXPECT_EQ(pendingText(), "");
    EXPECT_EQ(requestsTo("/proformas"), 0U);
}

TEST_F(DocumentsTest, APendingProformaThatIsNotAnObjectIsMalformedData) {
    auto& c = start(capabilities({"proforma_invoices"}));
    // First valid JSON of the wrong kind, then text that does not parse. Both must fail with the
    // same code rather than read as null, which would mean that nothing is pending.
    awaitTask(c.localStore()->setMeta("proforma.pending", "[1,2]"));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.pendingProforma()); }).code, "invalid_json");
    awaitTask(c.localStore()->setMeta("proforma.pending", "{"));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.pendingProforma()); }).code, "invalid_json");
}

// ---- Payment ----

TEST_F(DocumentsTest, APaymentIsStagedSentAndSettledByTheAccountThatListsIt) {
    auto& c = start(capabilities({"document_accounts"}));
    const auto payment = paymentRequest();
    // The answer lists the payment under its operation id and with its amount, which is what
    // clears the staged copy checked below.
    server->route("POST", "/documents/payments", Reply::ok(accountAfter(payment)));
    const nlohmann::json account = awaitTask(c.recordPayment(payment));
    EXPECT_EQ(account.at("sale_id"), kDocument);
    EXPECT_EQ(account.at("paid_xof"), 3000);
    EXPECT_FALSE(pendingPayment());
    ASSERT_EQ(requestsTo("/documents/payments"), 1U);
    EXPECT_EQ(server->requests().back().json(), payment);
}

TEST_F(DocumentsTest, AnAnswerThatDoesNotListThePaymentLeavesItPending) {
    auto& c = start(capabilities({"document_accounts"}));
    const auto payment = paymentRequest();
    // A successful status is not enough: the account in the answer has to list the payment. Here
    // it comes back with none, so the staged request is kept.
    server->route("POST", "/documents/payments", Reply::ok(accountAfter(payment, false)));
    const auto failure = domainFailureOf([&] { awaitTask(c.recordPayment(payment)); });
    EXPECT_EQ(failure.code, "invalid_payment_ack");
    EXPECT_EQ(failure.message, "Le règlement reste à confirmer. Reprenez la même demande.");
    EXPECT_FALSE(failure.retryable);
    EXPECT_EQ(pendingPayment(), payment);

    // An account that lists the payment with another amount does not confirm it either.
    auto other = accountAfter(payment);
    // The id still matches, but 2000 stands where 3000 was asked. The paid total is changed along
    // with it, so the account agrees with itself and the amount is what gives it away.
    other["payments"][0]["amount_xof"] = 2000;
    other["paid_xof"] = 2000;
    server->route("POST", "/documents/payments", Reply::ok(other));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.recordPayment(payment)); }).code, "invalid_payment_ack");
    EXPECT_EQ(pendingPayment(), payment);

    // Resumed unchanged, it settles.
    server->route("POST", "/documents/payments", Reply::ok(accountAfter(payment)));
    EXPECT_EQ(awaitTask(c.recordPayment(payment)).at("paid_xof"), 3000);
    EXPECT_FALSE(pendingPayment());
}

TEST_F(DocumentsTest, ALostPaymentReplyLeavesThePaymentPendingUntilTheSameRequestIsAnswered) {
    start(capabilities({"document_accounts"}));
    test::FaultProxy proxy(server->port());
    std::atomic<bool> dropping{true};
    auto payment = paymentRequest();
    // The relay recognises a request by its size.
    payment["note"] = std::string(1100, 'n');
    // Same arrangement as for the lost pro forma: the server has produced its account when the
    // reply is cut, so the register cannot tell whether the payment was recorded and must keep it.
    server->route("POST", "/documents/payments", [&proxy, &dropping, payment](const test::RecordedRequest&) {
        if (dropping) {
            proxy.arm(test::FaultProxy::Fault::ResetMidBody);
        }
        return Reply::ok(accountAfter(payment));
    });
    auto& c = reopenThrough(proxy, capabilities({"document_accounts"}));

    EXPECT_FALSE(domainFailureOf([&] { awaitTask(c.recordPayment(payment)); }).code.empty());
    EXPECT_GE(proxy.faultsFired(), 1);
    EXPECT_EQ(pendingPayment(), payment);

    dropping = false;
    proxy.arm(test::FaultProxy::Fault::None);
    // A payment is refused before it is staged or sent when nobody is signed in, so resuming needs
    // the session back first.
    signInAgain(capabilities({"document_accounts"}));
    EXPECT_EQ(awaitTask(c.recordPayment(payment)).at("paid_xof"), 3000);
    EXPECT_FALSE(pendingPayment());
}

// The code is both what the server answers and the name of the test, so it has to be unique and
// made of letters, digits and underscores.
struct PaymentRefusalRow {
    const char* code;
    int status;
    bool retryable;
    bool staysPending;
};

class PaymentRefusalTest : public DocumentsTest, public ::testing::WithParamInterface<PaymentRefusalRow> {};

TEST_P(PaymentRefusalTest, MarksTheRequestRejectedOnlyForAFinalRefusal) {
    const auto& row = GetParam();
    auto& c = start(capabilities({"document_accounts"}));
    const auto payment = paymentRequest();
    server->route("POST", "/documents/payments", Reply::error(row.status, row.code, "Refusé.", row.retryable));
    EXPECT_EQ(domainFailureOf([&] { awaitTask(c.recordPayment(payment)); }).code, row.code);
    EXPECT_EQ(pendingPayment().has_value(), row.staysPending);
    // A rejected request is over: the same one cannot be staged again; a pending one can.
    const auto again =
        domainFailureOf([&] { awaitTask(DocumentAccountCache::stageDocumentPayment(*c.localStore(), payment)); });
    // An empty code means that staging went through. The call goes straight to the cache, without
    // controller or server, so a collision can come only from the rejected request kept there.
    EXPECT_EQ(again.code, row.staysPending ? "" : "idempotency_collision");
}

// The status does not decide by itself: of the two 409 rows, payment_reference_used ends the
// request while idempotency_collision leaves it pending. The retryable database_busy stays pending
// too.
INSTANTIATE_TEST_SUITE_P(Rows, PaymentRefusalTest,
                         ::testing::Values(PaymentRefusalRow{"payment_exceeds_balance", 422, false, false},
                                           PaymentRefusalRow{"payment_reference_used", 409, false, false},
                                           PaymentRefusalRow{"unknown_document", 404, false, false},
                                           PaymentRefusalRow{"invalid_amount", 422, false, false},
                                           PaymentRefusalRow{"payment_reference_required", 422, false, false},
                                           PaymentRefusalRow{"idempotency_collision", 409, false, true},
                                           PaymentRefusalRow{"database_busy", 503, true, true}),
                         [](const auto& row) { return std::string(row.param.code); });

TEST_F(DocumentsTest, APaymentWithoutTheServerStagesNothing) {
    auto& c = start(capabilities({"document_accounts"}));
    server->stop();
    // Stopping the server before the call shows that staging waits for a reachable server; a
    // payment refused here leaves nothing to resume.
    EXPECT_FALSE(domainFailureOf([&] { awaitTask(c.recordPayment(paymentRequest())); }).code.empty());
    EXPECT_FALSE(pendingPayment());

    // Reachable again but signed out: refused before staging too.
    server->start(server->port());
    const auto signedOut = domainFailureOf([&] { awaitTask(c.recordPayment(paymentRequest())); });
    EXPECT_EQ(signedOut.code, "offline");
    EXPECT_EQ(signedOut.message, "Reconnectez le serveur local pour enregistrer un règlement.");
    EXPECT_FALSE(pendingPayment());
}

TEST_F(DocumentsTest, APaymentNeedsTheDocumentAccountsCapability) {
    auto& c = start(capabilities({}));
    // No route is set, as the refusal comes from the capability check before anything is staged or
    // sent.
    const auto failure = domainFailureOf([&] { awaitTask(c.recordPayment(paymentRequest())); });
    EXPECT_EQ(failure.code, "server_update_required");
    EXPECT_EQ(failure.message, "Mettez à jour le serveur local en 0.6.0 puis actualisez.");
    EXPECT_FALSE(pendingPayment());
}

// ---- Business details ----

TEST_F(DocumentsTest, SavedBusinessDetailsBecomeTheBootstrapsProfileAndItsStoredCopy) {
    auto& c = start(capabilities({}));
    const nlohmann::json answer = {
        {"id", "profile-1"},
        {"data", {{"legal_name", "Boutique Awa & Fils"}, {"phone", "+226 25 00 00 00"}, {"footer", ""}}}};
    server->route("POST", "/shop/business-profile", Reply::ok(answer));
    awaitTask(c.saveBusinessDetails({{"legal_name", " Boutique Awa & Fils "}, {"phone", "+226 25 00 00 00"}}));

    ASSERT_EQ(requestsTo("/shop/business-profile"), 1U);
    const nlohmann::json sent = server->requests().back().json();
    // uuidValue throws on a text that is not a UUID, so this checks the generated operation id
    // without knowing its value.
    EXPECT_NO_THROW(uuidValue(sent.at("operation_id"), "operation_id"));
    // The details go out normalized: the name given with blanks around it arrives trimmed, in the
    // same form businessProfile() gives the clean values.
    EXPECT_EQ(sent.at("data"), businessProfile({{"legal_name", "Boutique Awa & Fils"}, {"phone", "+226 25 00 00 00"}}));
    EXPECT_EQ(c.businessDetails().at("legal_name"), "Boutique Awa & Fils");
    // The bootstrap takes the whole answer, id included, and not just its data. The shop's own
    // name beside it stays as it was, although the legal name changed.
    EXPECT_EQ(c.bootstrap()->at("business_profile"), answer);
    EXPECT_EQ(c.bootstrap()->at("shop").at("name"), "Boutique Awa");
    const auto stored = awaitTask(c.localStore()->meta("bootstrap"));
    ASSERT_TRUE(stored);
    // The stored copy must match the one in memory, or a restart would bring back the old details.
    EXPECT_EQ(*stored, canonicalJson(*c.bootstrap()));

    // A second save is a new operation.
    awaitTask(c.saveBusinessDetails({{"legal_name", "Boutique Awa & Fils"}}));
    ASSERT_EQ(requestsTo("/shop/business-profile"), 2U);
    // Even with the same name, a second save draws its own operation id, so it is not mistaken for
    // a repeat of the first.
    EXPECT_NE(server->requests().back().json().at("operation_id"), sent.at("operation_id"));
}

TEST_F(DocumentsTest, BadBusinessDetailsOrAnAnswerWithoutThemChangeNothing) {
    auto& c = start(capabilities({}));
    // This answer has no legal name and a phone that is a number, so it fails when the register
    // reads it, after the request has been sent.
    server->route("POST", "/shop/business-profile", Reply::ok({{"id", "profile-1"}, {"data", {{"phone", 12}}}}));
    // A copy, not a reference, so that a bootstrap changed or replaced by the failed saves would
    // show in the comparison.
    const nlohmann::json before = *c.bootstrap();

    const auto tooLong = domainFailureOf([&] {
        awaitTask(c.saveBusinessDetails({{"legal_name", std::string(201, 'a')}}));
    });
    EXPECT_EQ(tooLong.code, "invalid_business_profile");
    // The 201-character name is refused on the register and never reaches the server. The next
    // save is valid and does reach it, and there it is the answer that brings the same code.
    EXPECT_EQ(requestsTo("/shop/business-profile"), 0U);

    EXPECT_EQ(domainFailureOf([&] {
                  awaitTask(c.saveBusinessDetails({{"legal_name", "Awa"}}));
              }).code,
              "invalid_business_profile");
    EXPECT_EQ(*c.bootstrap(), before);
    // Nothing was stored before the saves either, so any value found here would have come from one
    // that failed.
    EXPECT_FALSE(awaitTask(c.localStore()->meta("bootstrap")));

    StoreControllerTestAccess::setSession(c, nlohmann::json());
    c.logout();
    const auto offline = domainFailureOf([&] { awaitTask(c.saveBusinessDetails({{"legal_name", "Awa"}})); });
    EXPECT_EQ(offline.code, "offline");
    EXPECT_EQ(offline.message, "Reconnectez le serveur local pour enregistrer les coordonnées.");
}

} // namespace
} // namespace tlr
