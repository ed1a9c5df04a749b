/*
 * Records manual invoices through enqueueManualInvoice and checks the results against each other:
 * the returned document, the receipt in local_sales, the signed envelope in device_event_outbox
 * and the counters in the meta entries. Refusals and injected statement failures are judged by
 * comparing a dump of the journal taken before with one taken after, so a partial write shows up
 * wherever it lands. A last table checks how a payment settles, through the store for invoices and
 * directly through documentSettlement for sales. The fixtures build on JournalTest, which supplies
 * the store, the keys, a ready invoice input and direct access to the journal database.
 */
#include "test_support/journal_fixture.h"
#include "tlr_contracts/settlement.h"

#include <SQLiteCpp/Exception.h>

#include <set>

namespace tlr {
namespace {

using test::awaitTask;
using test::kDeviceId;

// Returns the top-level keys as a sorted set. Comparing it with a literal set ignores key order
// and fails on an extra key as well as on a missing one.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

class ManualInvoiceTest : public test::JournalTest {
protected:
    // Looks the row up by sequence, which starts at 1 in a fresh journal. The lambda copies the
    // number, so it does not depend on this call's parameter.
    sql::Row outboxRow(std::int64_t sequence) {
        return onJournal<sql::Row>([sequence](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT * FROM device_event_outbox WHERE sequence=?", {sequence});
        });
    }
    // Parses the receipt column, so comparisons made with the result are between JSON values and
    // say nothing about the stored text layout.
    nlohmann::json storedReceipt(const std::string& id) {
        return parseJson(onJournal<std::string>([id](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT receipt FROM local_sales WHERE id=?", {id}).text("receipt");
        }));
    }
};

TEST_F(ManualInvoiceTest, IsWrittenAsAnInvoiceIssuedEventSignedByTheDevice) {
    auto input = invoiceInput();
    // The profile id is optional input. Setting it here makes the payload carry
    // business_profile_id; the next test covers its absence.
    input.businessProfileId = "profile-1";
    const nlohmann::json document = awaitTask(store().enqueueManualInvoice(input));

    // The exact key set is the contract for the returned document. Adding a field to it means
    // changing this list as well.
    EXPECT_EQ(keysOf(document), (std::set<std::string>{"customer_name",    "customer_phone", "lines",
                                                       "total_xof",        "payment_method", "payment_status",
                                                       "tendered_xof",     "collected_xof",  "change_xof",
                                                       "sale_id",          "invoice_id",     "document_type",
                                                       "business_profile", "shop_name",      "document_version",
                                                       "platform_shop",    "receipt_number", "occurred_at",
                                                       "stock_mode",       "local_status",   "event_id"}));
    // One id serves as both sale_id and invoice_id, and it is also the primary lookup value for
    // the local_sales row read further down.
    const std::string invoiceId = document["sale_id"];
    EXPECT_EQ(document["invoice_id"], invoiceId);
    EXPECT_EQ(document["document_type"], "manual_invoice");
    EXPECT_EQ(document["document_version"], 3);
    EXPECT_EQ(document["stock_mode"], "none");
    EXPECT_EQ(document["local_status"], "recorded_local");
    // The number ends with the event's sequence padded to eight digits, so sequence 1 gives
    // 00000001.
    EXPECT_EQ(document["receipt_number"], "FA-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-00000001");
    EXPECT_EQ(document["occurred_at"], "2026-05-28T20:26:40.000Z");
    EXPECT_EQ(document["total_xof"], 5000);
    EXPECT_EQ(document["payment_status"], "confirmed");
    EXPECT_EQ(document["business_profile"]["legal_name"], "Boutique Kaboré");
    // The key set checked above already includes platform_shop, so this is a null written on
    // purpose and not a missing key.
    EXPECT_EQ(document["platform_shop"], nullptr);
    EXPECT_FALSE(document.contains("cashier_name"));

    // The stored document is the returned one without the two status keys, as canonical text.
    nlohmann::json expectedStored = document;
    // Both keys are added for the caller: the status and the event id have their own columns, in
    // local_sales and in the outbox.
    expectedStored.erase("local_status");
    expectedStored.erase("event_id");
    EXPECT_EQ(storedReceipt(invoiceId), expectedStored);

    // The first event in this journal takes sequence 1.
    const sql::Row row = outboxRow(1);
    EXPECT_EQ(row.text("status"), "pending");
    EXPECT_TRUE(row.isNull("acknowledgement"));
    EXPECT_EQ(row.text("event_id"), document["event_id"]);
    const nlohmann::json envelope = parseJson(row.text("envelope"));
    // Parsing and serialising again must give back the same characters, which shows that the
    // column already holds canonical text.
    EXPECT_EQ(canonicalJson(envelope), row.text("envelope"));
    const SaleEvent event = SaleEvent::fromJson(envelope);
    // Three hashes have to agree: the one in the column, the one the event carries and one
    // computed afresh from the body.
    EXPECT_EQ(event.payloadHash(), row.text("payload_hash"));
    EXPECT_EQ(event.payloadHash(), contentHash(event.body()));

    const nlohmann::json& body = event.body();
    // The hash and the signature are not among the body's keys. They cover the body, so they have
    // to sit beside it in the envelope.
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"event_id", "device_id", "sequence", "schema_version", "type",
                                                   "occurred_at_device", "authorization", "payload"}));
    EXPECT_EQ(body["type"], "InvoiceIssued");
    EXPECT_EQ(body["device_id"], kDeviceId);
    EXPECT_EQ(body["sequence"], 1);
    EXPECT_EQ(body["schema_version"], 1);
    EXPECT_EQ(body["occurred_at_device"], "2026-05-28T20:26:40.000Z");
    // The whole lease travels inside the signed body, so the authorization cannot be exchanged
    // without breaking the signature.
    EXPECT_EQ(body["authorization"], input.lease.toJson());
    const nlohmann::json& payload = body["payload"];
    // The payload carries what was entered, not what was derived: the total, the change, the
    // payment status and the receipt number appear in the local document but not here. The profile
    // likewise goes out as an id, while the document holds its contents.
    EXPECT_EQ(keysOf(payload),
              (std::set<std::string>{"document_version", "customer_phone", "business_profile_id", "invoice_id",
                                     "warehouse_id", "customer_name", "lines", "payment_method", "cash_tendered_xof"}));
    EXPECT_EQ(payload["invoice_id"], invoiceId);
    EXPECT_EQ(payload["business_profile_id"], "profile-1");
    EXPECT_EQ(payload["lines"], document["lines"]);
    // The amount handed over is named cash_tendered_xof in the payload and tendered_xof in the
    // document.
    EXPECT_EQ(payload["cash_tendered_xof"], 5000);

    // The signature is the device's over the body; any change to the body breaks it.
    EXPECT_TRUE(verifySignature(body, event.signature(), _deviceKeys.publicKey()));
    EXPECT_FALSE(verifySignature(body, event.signature(), _serverKeys.publicKey()));
    // A copy is altered because body refers into event. One changed price deep inside a line is
    // enough to make verification fail.
    nlohmann::json tampered = body;
    tampered["payload"]["lines"][0]["unit_price_xof"] = 2499;
    EXPECT_FALSE(verifySignature(tampered, event.signature(), _deviceKeys.publicKey()));

    // The sequence entry holds the last number used, not the next one. Meta values are text, and
    // last_clock_ms is the event time reduced from microseconds to milliseconds.
    EXPECT_EQ(meta("sequence"), "1");
    EXPECT_EQ(meta("last_clock_ms"), std::to_string(test::kNowMicros / 1000));
}

// The key has to be absent, not present with a null value.
TEST_F(ManualInvoiceTest, WithoutAProfileIdThePayloadOmitsTheKey) {
    const nlohmann::json document = recordInvoice();
    const SaleEvent event = SaleEvent::fromJson(parseJson(outboxRow(1).text("envelope")));
    EXPECT_FALSE(event.sale().contains("business_profile_id"));
}

TEST_F(ManualInvoiceTest, InvoicesTakeConsecutiveSequencesAndTheGivenEventTime) {
    for (int i = 1; i <= 3; ++i) {
        auto input = invoiceInput();
        // The extra 123 microseconds are below the text's millisecond precision. For i = 1 the
        // time is 1.000123 s after the base, so the document reads 2026-05-28T20:26:41.000Z.
        input.eventUtcMicros = test::kNowMicros + i * 1'000'123;
        const nlohmann::json document = awaitTask(store().enqueueManualInvoice(input));
        // Seven literal zeros plus i make the eight digits only while i has a single digit; a loop
        // past 9 would need real padding.
        EXPECT_EQ(document["receipt_number"], "FA-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-0000000" + std::to_string(i));
        EXPECT_EQ(outboxRow(i).text("event_id"), document["event_id"]);
        EXPECT_EQ(document["occurred_at"], isoUtcText(test::kNowMicros + i * 1'000'123));
    }
    // Three invoices leave the counter at 3, so no number was skipped.
    EXPECT_EQ(meta("sequence"), "3");
}

struct RefusalCase {
    const char* name;
    // Turns a valid input into the refused one. The fixture is passed along because a case may
    // need it to build another lease.
    std::function<void(ManualInvoiceInput&, test::JournalTest&)> change;
    // The complete "code: message" text, so a reworded message fails the test too.
    const char* failure;
};

class ManualInvoiceRefusalTest : public ManualInvoiceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ManualInvoiceRefusalTest, RefusedInvoiceWritesNothing) {
    // The earlier invoice gives the journal existing rows, a used sequence and a recorded clock,
    // so the dump would reveal a change to any of them.
    recordInvoice();
    const std::string before = journalDump();
    auto input = invoiceInput();
    // The input is valid up to this point, so the refusal comes from this one change.
    GetParam().change(input, *this);
    EXPECT_EQ(failureOf([&] { awaitTask(store().enqueueManualInvoice(input)); }), GetParam().failure);
    EXPECT_EQ(journalDump(), before);
}

// Each row breaks one rule. An event exactly one hour after the base time (3,600,000,000
// microseconds) already counts as expired, and the rollback row lies 120.001 seconds before it,
// one millisecond more than two minutes. A customer name made of spaces counts as blank. A lease
// checked against another server's key and a wrong epoch give the same failure, so the message
// does not tell them apart.
const RefusalCase kRefusals[] = {
    {"blankCustomer", [](ManualInvoiceInput& in, test::JournalTest&) { in.customerName = "  "; },
     "customer_required: Le nom du client est obligatoire."},
    {"noLines", [](ManualInvoiceInput& in, test::JournalTest&) { in.lines = nlohmann::json::array(); },
     "invalid_lines: Une facture doit contenir de 1 à 100 lignes."},
    {"otherPayment", [](ManualInvoiceInput& in, test::JournalTest&) { in.paymentMethod = "cheque"; },
     "unsupported_payment: Moyen de paiement non pris en charge."},
    {"leaseExpired",
     [](ManualInvoiceInput& in, test::JournalTest&) { in.eventUtcMicros = test::kNowMicros + 3'600'000'000LL; },
     "offline_authorization_expired: La session a expiré. Reconnectez-vous au serveur local."},
    {"leaseOfAnotherServer",
     [](ManualInvoiceInput& in, test::JournalTest&) { in.serverPublicKey = DeviceKeys::generate().publicKey(); },
     "invalid_offline_authorization: Habilitation locale invalide. Reconnectez cette caisse."},
    {"leaseWithoutPermission",
     [](ManualInvoiceInput& in, test::JournalTest& t) { in.lease = t.lease(nlohmann::json::array({"sales.read"})); },
     "forbidden: Vous ne disposez pas de cette autorisation."},
    {"clockSetBack",
     [](ManualInvoiceInput& in, test::JournalTest&) { in.eventUtcMicros = test::kNowMicros - 120'001'000; },
     "clock_rollback: L’horloge a reculé. Reconnectez cette caisse."},
    {"otherEpoch", [](ManualInvoiceInput& in, test::JournalTest&) { in.epoch = "epoch-8"; },
     "invalid_offline_authorization: Habilitation locale invalide. Reconnectez cette caisse."},
};

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Cases, ManualInvoiceRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// Fails the first statement, then the second and so on, until n lies beyond the last statement of
// an invoice and the call succeeds. This covers every point of interruption without fixing the
// number of statements in the test.
TEST_F(ManualInvoiceTest, FailureAtAnyStatementLeavesTheJournalAsItWas) {
    recordInvoice();
    const std::string before = journalDump();
    int n = 1;
    for (;; ++n) {
        // Stops the loop if the invoice keeps failing for a reason other than the injected one.
        ASSERT_LT(n, 100) << "the invoice never succeeded";
        awaitTask(store().failStatementAt(n));
        try {
            recordInvoice();
            break;
        } catch (const SQLite::Exception&) {
        }
        // Disarmed before the dump, so that its own reads run without an injected failure.
        awaitTask(store().failStatementAt(0));
        EXPECT_EQ(journalDump(), before) << "statement " << n;
    }
    // The successful pass leaves through break with statement n still armed, so it has to be
    // cleared here before the queries below.
    awaitTask(store().failStatementAt(0));
    // Shows that the injection really took effect: success at n = 6 or later means at least
    // statements 1 to 5 were failed in turn.
    EXPECT_GT(n, 5);
    // Interrupted attempts use up no number: the first invoice took 1 and the one that finally
    // passed took 2.
    EXPECT_EQ(meta("sequence"), "2");
    EXPECT_EQ(count("device_event_outbox"), 2);
}

// How a document's payment settles: on a recorded manual invoice (credit and short cash allowed) and through
// documentSettlement, the rule sales use.
struct SettlementCase {
    const char* name;
    bool invoice; // through enqueueManualInvoice, else documentSettlement
    const char* payment;
    std::int64_t total;
    std::int64_t tendered;
    // Passed on to documentSettlement; rows that go through the store do not use it.
    bool creditAllowed;
    const char* status; // or the failure "code: message"
    // This and the change are compared only when the settlement succeeds, so the zeros in failing
    // rows are fillers.
    std::int64_t collected;
    std::int64_t change;
    // What the document keeps as tendered, which can differ from what was entered. Sale rows leave
    // it at 0 because Settlement is not checked for it.
    std::int64_t tenderedRecorded;
};

class SettlementMatrixTest : public ManualInvoiceTest, public ::testing::WithParamInterface<SettlementCase> {};

TEST_P(SettlementMatrixTest, Settles) {
    const auto& c = GetParam();
    if (c.invoice) {
        auto input = invoiceInput();
        // One line of 1000 thousandths is a quantity of one, so the unit price is also the invoice
        // total.
        input.lines =
            nlohmann::json::array({{{"name", "Prestation"}, {"quantity_milli", 1000}, {"unit_price_xof", c.total}}});
        input.paymentMethod = c.payment;
        input.tenderedXof = c.tendered;
        const nlohmann::json document = awaitTask(store().enqueueManualInvoice(input));
        EXPECT_EQ(document["payment_status"], c.status);
        EXPECT_EQ(document["collected_xof"], c.collected);
        EXPECT_EQ(document["change_xof"], c.change);
        EXPECT_EQ(document["tendered_xof"], c.tenderedRecorded);
        return;
    }
    // Holds either the payment status or the failure text, so one comparison catches a wrong
    // status, a wrong failure and an unexpected success.
    std::string outcome;
    try {
        const Settlement s = documentSettlement(c.payment, c.total, c.tendered, c.creditAllowed);
        outcome = s.paymentStatus;
        EXPECT_EQ(s.collectedXof, c.collected);
        EXPECT_EQ(s.changeXof, c.change);
    } catch (const DomainError& e) {
        outcome = e.what();
    }
    EXPECT_EQ(outcome, c.status);
}

// Cash of 6000 on a total of 5000 collects 5000 and gives 1000 in change, while 2000 is collected
// in full and leaves the invoice partial. Card and mobile money collect nothing until verified. An
// invoice marked unpaid drops an entered amount and records 0, whereas a sale marked unpaid is
// refused if it comes with money. Without credit, short cash and unpaid sales are refused, but a
// card sale still goes through.
const SettlementCase kSettlements[] = {
    {"invoiceCashNothing", true, "cash", 5000, 0, true, "unpaid", 0, 0, 0},
    {"invoiceCashShort", true, "cash", 5000, 2000, true, "partial", 2000, 0, 2000},
    {"invoiceCashOver", true, "cash", 5000, 6000, true, "confirmed", 5000, 1000, 6000},
    {"invoiceCashExact", true, "cash", 5000, 5000, true, "confirmed", 5000, 0, 5000},
    {"invoiceCardWithMoney", true, "card", 5000, 7000, true, "pending_verification", 0, 0, 0},
    {"invoiceMobileMoney", true, "mobile_money", 5000, 0, true, "pending_verification", 0, 0, 0},
    {"invoiceUnpaidWithMoney", true, "unpaid", 5000, 3000, true, "unpaid", 0, 0, 0},
    {"saleCashOver", false, "cash", 800, 1000, true, "confirmed", 800, 200, 0},
    {"saleCashShortOnCredit", false, "cash", 800, 500, true, "partial", 500, 0, 0},
    {"saleCashNothingOnCredit", false, "cash", 800, 0, true, "unpaid", 0, 0, 0},
    {"saleCashShortWithoutCredit", false, "cash", 800, 500, false,
     "cash_insufficient: Le montant reçu est inférieur au total.", 0, 0, 0},
    {"saleCard", false, "card", 800, 0, false, "pending_verification", 0, 0, 0},
    {"saleUnpaidOnCredit", false, "unpaid", 800, 0, true, "unpaid", 0, 0, 0},
    {"saleUnpaidWithMoney", false, "unpaid", 800, 100, true,
     "invalid_tendered: Un achat à crédit ne comporte pas de montant reçu.", 0, 0, 0},
    {"saleUnpaidWithoutCredit", false, "unpaid", 800, 0, false, "unsupported_payment: Paiement non pris en charge.", 0,
     0, 0},
    {"saleOtherText", false, "cheque", 800, 0, true, "unsupported_payment: Moyen de paiement non pris en charge.", 0, 0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SettlementMatrixTest, ::testing::ValuesIn(kSettlements),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr
