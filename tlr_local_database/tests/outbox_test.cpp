/*
 * Checks the outbox from recorded event to server answer: pending events are handed out in
 * sequence order, and an acknowledgement moves the outbox row, the document in local_sales and the
 * count of conflicts together. An answer that does not fit the recorded event, or that is
 * interrupted, has to leave the journal as it was. The closing tests cover the queries that read
 * the envelopes of unconfirmed sales to find the quantities and unit identifiers they hold. Events
 * are recorded as online sales, quota sales or manual invoices, since the kind decides what a
 * refusal does to the document.
 */
#include "test_support/journal_fixture.h"

#include <SQLiteCpp/Exception.h>

namespace tlr {
namespace {

using test::awaitTask;

constexpr const char* kVariantA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kVariantB = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";

// Quantities are in thousandths, so 1000 is one unit and 250 a quarter.
nlohmann::json line(const char* variant, std::int64_t quantity) {
    return {{"variant_id", variant}, {"quantity_milli", quantity}, {"price_revision_id", nullptr}};
}

class OutboxTest : public test::JournalTest {
protected:
    // What the server answers for a recorded event.
    static nlohmann::json ack(const nlohmann::json& recorded, const std::string& status) {
        // The event id, hash and sequence are echoed from the recorded event, since the store
        // compares them with its own row. Tests spoil one of them to provoke a refusal.
        nlohmann::json a = {{"event_id", recorded["event_id"]},
                            {"payload_hash", recorded["payload_hash"]},
                            {"sequence", recorded["sequence"]},
                            {"status", status}};
        // An acceptance brings receipt fields to merge into the document; another status brings a
        // message that becomes the reconciliation error.
        if (status == "accepted") {
            a["receipt"] = {{"payment_status", "confirmed"}, {"server_receipt_number", "S-00042"}};
        } else {
            a["message"] = "Stock insuffisant au serveur.";
        }
        return a;
    }

    sql::Row document(const std::string& id) {
        return onJournal<sql::Row>(
            [id](SQLite::Database& db) { return sql::selectOne(db, "SELECT * FROM local_sales WHERE id=?", {id}); });
    }
    sql::Row outboxRow(const std::string& eventId) {
        return onJournal<sql::Row>([eventId](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT * FROM device_event_outbox WHERE event_id=?", {eventId});
        });
    }

    // Gives an invoice the same keys the tests read from recordSaleEvent, so ack and document work
    // with either. The sequence and hash are read from the outbox row because the returned
    // document does not carry them.
    nlohmann::json recordedInvoice() {
        const nlohmann::json document = recordInvoice();
        const sql::Row row = outboxRow(document["event_id"]);
        return {{"event_id", document["event_id"]},
                {"sequence", row.integer("sequence")},
                {"payload_hash", row.text("payload_hash")},
                {"sale_id", document["sale_id"]}};
    }
};

TEST_F(OutboxTest, PendingEventsComeOldestFirstTwentyAtATime) {
    std::vector<nlohmann::json> recorded;
    // 25 events exceed one batch of 20 and leave a remainder of 5.
    for (int i = 0; i < 25; ++i) {
        recorded.push_back(recordedInvoice());
    }
    EXPECT_EQ(awaitTask(store().pendingCount()), 25);
    auto batch = awaitTask(store().pendingEvents());
    ASSERT_EQ(batch.size(), 20u);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i]["sequence"], static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(batch[i].size(), 6u);
        EXPECT_EQ(batch[i]["status"], "pending");
        EXPECT_EQ(batch[i]["acknowledgement"], nullptr);
        // The envelope is handed out as the stored text and not as parsed JSON.
        EXPECT_TRUE(batch[i]["envelope"].is_string());
    }
    // The same batch is returned until its events are answered, so the first 20 are acknowledged
    // here to bring up sequences 21 to 25.
    for (std::size_t i = 0; i < 20; ++i) {
        awaitTask(store().applyAcknowledgement(ack(recorded[i], "accepted")));
    }
    batch = awaitTask(store().pendingEvents());
    ASSERT_EQ(batch.size(), 5u);
    EXPECT_EQ(batch.front()["sequence"], 21);
    EXPECT_EQ(batch.back()["sequence"], 25);
    EXPECT_EQ(awaitTask(store().pendingCount()), 5);
}

struct AckCase {
    const char* name;
    const char* kind; // "quota", "online" or "invoice"
    // The status in the server's answer, which the outbox row takes over unchanged.
    const char* status;
    // The resulting status in local_sales, which uses its own vocabulary.
    const char* documentStatus;
};

class AcknowledgementTest : public OutboxTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AcknowledgementTest, MovesTheDocumentAndTheOutboxRowTogether) {
    const auto& c = GetParam();
    // Copied into a string so that the comparison with a literal is by text and not by pointer.
    const std::string kind = c.kind;
    const nlohmann::json recorded =
        kind == "invoice" ? recordedInvoice() : recordSaleEvent(kind, {line(kVariantA, 1000)});
    // Kept to show that an answer leaves the signed envelope untouched.
    const std::string envelopeBefore = outboxRow(recorded["event_id"]).text("envelope");
    const nlohmann::json receiptBefore = parseJson(document(recorded["sale_id"]).text("receipt"));

    const nlohmann::json answer = ack(recorded, c.status);
    awaitTask(store().applyAcknowledgement(answer));

    const sql::Row doc = document(recorded["sale_id"]);
    EXPECT_EQ(doc.text("status"), c.documentStatus);
    const nlohmann::json receipt = parseJson(doc.text("receipt"));
    EXPECT_EQ(canonicalJson(receipt), doc.text("receipt"));
    // The expected receipt is the earlier one plus the fields of the answer, so a lost or altered
    // field elsewhere in the receipt also fails.
    nlohmann::json expected = receiptBefore;
    if (std::string(c.status) == "accepted") {
        expected["payment_status"] = "confirmed";
        expected["server_receipt_number"] = "S-00042";
    } else {
        expected["reconciliation_error"] = "Stock insuffisant au serveur.";
    }
    EXPECT_EQ(receipt, expected);

    const sql::Row row = outboxRow(recorded["event_id"]);
    EXPECT_EQ(row.text("status"), c.status);
    // The answer is stored whole, in canonical form, including parts the document does not use.
    EXPECT_EQ(row.text("acknowledgement"), canonicalJson(answer));
    EXPECT_EQ(row.text("envelope"), envelopeBefore);
    // A refusal settles the event too: it is no longer pending and will not be sent again.
    EXPECT_EQ(awaitTask(store().pendingCount()), 0);
    // A refused online sale ends as rejected and adds nothing to the count, which is reserved for
    // conflict_review.
    EXPECT_EQ(awaitTask(store().conflictCount()), std::string(c.documentStatus) == "conflict_review" ? 1 : 0);

    // Applied again, the same answer gives the same rows.
    awaitTask(store().applyAcknowledgement(answer));
    EXPECT_EQ(document(recorded["sale_id"]).text("receipt"), doc.text("receipt"));
}

// Both statuses for all three kinds. Acceptance consolidates each of them; a refusal sends quota
// sales and invoices to conflict review but marks an online sale rejected.
INSTANTIATE_TEST_SUITE_P(Kinds, AcknowledgementTest,
                         ::testing::Values(AckCase{"quotaAccepted", "quota", "accepted", "consolidated"},
                                           AckCase{"quotaRejected", "quota", "rejected_with_reason", "conflict_review"},
                                           AckCase{"invoiceAccepted", "invoice", "accepted", "consolidated"},
                                           AckCase{"invoiceRejected", "invoice", "rejected_with_reason",
                                                   "conflict_review"},
                                           AckCase{"onlineAccepted", "online", "accepted", "consolidated"},
                                           AckCase{"onlineRejected", "online", "rejected_with_reason", "rejected"}),
                         [](const auto& row) { return std::string(row.param.name); });

// The count of documents to examine is kept with each answer: an answer applied again counts nothing twice, a
// later acceptance clears the document, an answer refused or cut short at any statement moves nothing.
TEST_F(OutboxTest, TheCountOfDocumentsToExamineFollowsEveryAnswerAppliedOrAppliedAgain) {
    const nlohmann::json quota = recordSaleEvent("quota", {line(kVariantA, 1000)});
    const nlohmann::json invoice = recordedInvoice();
    const nlohmann::json online = recordSaleEvent("online", {line(kVariantB, 1000)});
    // Left unanswered during the steps below, so that it is still in its first state for the
    // interrupted refusal at the end.
    const nlohmann::json later = recordSaleEvent("quota", {line(kVariantB, 500)});
    // Compares the count the store keeps with a fresh count over the documents, so drift between
    // them is reported at the step that caused it.
    const auto examined = [this] {
        const std::int64_t kept = awaitTask(store().conflictCount());
        const std::int64_t counted = onJournal<std::int64_t>([](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT count(*) AS n FROM local_sales WHERE status='conflict_review'")
                .integer("n");
        });
        EXPECT_EQ(kept, counted);
        return kept;
    };
    EXPECT_EQ(examined(), 0);

    struct Step {
        const char* what;
        // Points at one of the documents above, because several steps answer the same one again.
        const nlohmann::json* recorded;
        const char* status;
        std::int64_t examined;
    };
    // The sequence covers repeats and reversals. The count goes 1, 1, 2, 1, 1, 0, 1: the repeated
    // refusal adds nothing, the online refusal does not count, and an invoice refused after its
    // acceptance counts again.
    const std::vector<Step> steps = {
        {"a quota sale refused", &quota, "rejected_with_reason", 1},
        {"the same refusal again", &quota, "rejected_with_reason", 1},
        {"an invoice refused", &invoice, "rejected_with_reason", 2},
        {"the quota sale accepted after all", &quota, "accepted", 1},
        {"an online sale refused", &online, "rejected_with_reason", 1},
        {"the invoice accepted after all", &invoice, "accepted", 0},
        {"the invoice refused again", &invoice, "rejected_with_reason", 1},
    };
    for (const Step& step : steps) {
        awaitTask(store().applyAcknowledgement(ack(*step.recorded, step.status)));
        EXPECT_EQ(examined(), step.examined) << step.what;
    }

    nlohmann::json unknown = ack(later, "rejected_with_reason");
    // Not a status the store accepts, so the answer is refused before the count can move.
    unknown["status"] = "refused";
    EXPECT_THROW(awaitTask(store().applyAcknowledgement(unknown)), DomainError);
    EXPECT_EQ(examined(), 1);
    int n = 1;
    // Fails one statement after another until the refusal runs to its end, which covers each point
    // where it could be cut short.
    for (;; ++n) {
        ASSERT_LT(n, 100) << "the refusal never went through";
        awaitTask(store().failStatementAt(n));
        try {
            awaitTask(store().applyAcknowledgement(ack(later, "rejected_with_reason")));
            break;
        } catch (const SQLite::Exception&) {
        }
        // Cleared first, so that the queries in the checks do not meet the injected failure.
        awaitTask(store().failStatementAt(0));
        EXPECT_EQ(examined(), 1) << "statement " << n;
        // The document has to stay in step with the count: after an interruption neither has
        // moved.
        EXPECT_EQ(document(later["sale_id"]).text("status"), "recorded_local") << "statement " << n;
    }
    awaitTask(store().failStatementAt(0));
    // The invoice refused in the last step and this sale make two.
    EXPECT_EQ(examined(), 2);
}

TEST_F(OutboxTest, RejectionWithoutAMessageKeepsANullReason) {
    const nlohmann::json recorded = recordSaleEvent("quota", {line(kVariantA, 1000)});
    nlohmann::json answer = ack(recorded, "rejected_with_reason");
    answer.erase("message");
    awaitTask(store().applyAcknowledgement(answer));
    const nlohmann::json receipt = parseJson(document(recorded["sale_id"]).text("receipt"));
    // Asserted before the lookup, because nlohmann's operator[] on a const object requires the key
    // to exist. The key must be there even though its value is null.
    ASSERT_TRUE(receipt.contains("reconciliation_error"));
    EXPECT_EQ(receipt["reconciliation_error"], nullptr);
}

struct BadAckCase {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* failure; // "code: message", or "" for a failure that is not a DomainError
};

class BadAcknowledgementTest : public OutboxTest, public ::testing::WithParamInterface<BadAckCase> {};

TEST_P(BadAcknowledgementTest, ChangesNothing) {
    const nlohmann::json recorded = recordSaleEvent("online", {line(kVariantA, 1000)});
    const std::string before = journalDump();
    nlohmann::json answer = ack(recorded, "accepted");
    GetParam().change(answer);
    // Tells the three outcomes apart: this text if nothing was thrown, the message of a
    // DomainError, or an empty string for another exception.
    std::string failure = "(none)";
    try {
        awaitTask(store().applyAcknowledgement(answer));
    } catch (const DomainError& e) {
        failure = e.what();
    } catch (const std::exception&) {
        failure = "";
    }
    EXPECT_EQ(failure, GetParam().failure);
    EXPECT_EQ(journalDump(), before);
    // The event stays pending, so a correct answer can still be applied later.
    EXPECT_EQ(awaitTask(store().pendingCount()), 1);
}

// Shared by the mismatches of event id, hash and sequence, which the caller therefore cannot tell
// apart.
constexpr const char* kInconsistent = "invalid_ack: Accusé serveur incohérent. Événement conservé.";
constexpr const char* kBadFormat = "invalid_json: Les données reçues sont dans un format incorrect.";

// Each change spoils one part of a valid acceptance. The recorded sequence is 1, so "1" as text
// shows that the type counts as well as the value. The status "consolidated" is valid for a
// document but not for an answer. An acceptance needs a receipt object, and a floating-point
// number inside it is refused.
const BadAckCase kBadAcks[] = {
    {"unknownEvent", [](nlohmann::json& a) { a["event_id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7"; }, kInconsistent},
    {"otherHash", [](nlohmann::json& a) { a["payload_hash"] = std::string(64, 'a'); }, kInconsistent},
    {"hashMissing", [](nlohmann::json& a) { a.erase("payload_hash"); }, kInconsistent},
    {"otherSequence", [](nlohmann::json& a) { a["sequence"] = 2; }, kInconsistent},
    {"sequenceAsText", [](nlohmann::json& a) { a["sequence"] = "1"; }, kInconsistent},
    {"unknownStatus", [](nlohmann::json& a) { a["status"] = "consolidated"; },
     "invalid_ack: Statut d’accusé invalide."},
    {"statusMissing", [](nlohmann::json& a) { a.erase("status"); }, "invalid_ack: Statut d’accusé invalide."},
    {"receiptAList", [](nlohmann::json& a) { a["receipt"] = nlohmann::json::array({1}); }, kBadFormat},
    {"receiptMissing", [](nlohmann::json& a) { a.erase("receipt"); }, kBadFormat},
    {"receiptWithAFloat", [](nlohmann::json& a) { a["receipt"]["total_xof"] = 1.5; },
     "invalid_json: Le protocole interdit les nombres flottants."},
    {"eventIdNotText", [](nlohmann::json& a) { a["event_id"] = 12; }, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadAcknowledgementTest, ::testing::ValuesIn(kBadAcks),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(OutboxTest, StoredEnvelopeThatNoLongerReadsFailsTheAcknowledgementAndThePendingQueries) {
    // An envelope whose body no longer matches its hash, as a damaged file would hold it.
    const nlohmann::json recorded = recordSaleEvent("online", {line(kVariantA, 1000)});
    nlohmann::json envelope = parseJson(outboxRow(recorded["event_id"]).text("envelope"));
    // The body changes while the envelope's hash stays as it was. The id and sequence are replaced
    // too, so that the row can stand beside the intact event.
    envelope["body"]["payload"]["lines"][0]["quantity_milli"] = 9000;
    envelope["body"]["event_id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    envelope["body"]["sequence"] = 2;
    // onJournal is called with a result type, hence the unused 0 at the end.
    onJournal<int>([&](SQLite::Database& db) {
        sql::exec(db,
                  "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) "
                  "VALUES(?,?,?,?,'pending')",
                  {"7c9e6679-7425-40de-944b-e07fc1f90ae7", 2, recorded["payload_hash"].get<std::string>(),
                   canonicalJson(envelope)});
        return 0;
    });
    const std::string before = journalDump();
    nlohmann::json answer = ack(recorded, "accepted");
    // The answer still carries the hash that the damaged row has in its column, so id, hash and
    // sequence all match and the failure comes from reading the envelope.
    answer["event_id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    answer["sequence"] = 2;
    EXPECT_EQ(failureOf([&] { awaitTask(store().applyAcknowledgement(answer)); }),
              "payload_corrupt: L’événement a été altéré.");
    // One damaged envelope fails the whole query; it is not skipped, which would give a total that
    // is too low.
    EXPECT_EQ(failureOf([&] { awaitTask(store().pendingOnlineQuantities()); }),
              "payload_corrupt: L’événement a été altéré.");
    EXPECT_EQ(journalDump(), before);
}

TEST_F(OutboxTest, PendingOnlineQuantitiesCountOnlyUnconfirmedOnlineSales) {
    const nlohmann::json first = recordSaleEvent("online", {line(kVariantA, 1500)});
    recordSaleEvent("online", {line(kVariantA, 2000), line(kVariantB, 250)});
    recordSaleEvent("quota", {line(kVariantA, 4000)});
    recordInvoice();
    // Variant A has 1500 + 2000 = 3500 and variant B 250. The 4000 of the quota sale and the
    // invoice are left out.
    EXPECT_EQ(awaitTask(store().pendingOnlineQuantities()),
              (std::map<std::string, std::int64_t>{{kVariantA, 3500}, {kVariantB, 250}}));

    // Accepting the first sale takes its 1500 away and leaves 2000 for variant A.
    awaitTask(store().applyAcknowledgement(ack(first, "accepted")));
    EXPECT_EQ(awaitTask(store().pendingOnlineQuantities()),
              (std::map<std::string, std::int64_t>{{kVariantA, 2000}, {kVariantB, 250}}));
}

TEST_F(OutboxTest, PendingTrackedUnitIdentifiersAreTheKeysOfTrackedLinesOfUnconfirmedSales) {
    nlohmann::json tracked = line(kVariantA, 2000);
    tracked["unit_tracking"] = true;
    // Spaces around an identifier and lower-case letters show the normalisation: these come back
    // as IMEI-0001 and AB7.
    tracked["unit_identifiers"] = {" imei-0001 ", "Ab7"};
    nlohmann::json untracked = line(kVariantB, 1000);
    // This line has identifiers but no unit_tracking flag, so free-1 must not appear in the
    // result.
    untracked["unit_identifiers"] = {"free-1"};
    recordSaleEvent("online", {tracked, untracked});

    nlohmann::json trackedQuota = line(kVariantB, 1000);
    trackedQuota["unit_tracking"] = true;
    trackedQuota["unit_identifiers"] = {"q-9"};
    // Quota sales count here, unlike in the pending quantities.
    const nlohmann::json quotaSale = recordSaleEvent("quota", {trackedQuota});

    auto invoice = invoiceInput();
    // An invoice's identifiers stay out of the result even while its event is pending.
    invoice.lines[0]["unit_identifiers"] = {"inv-1"};
    awaitTask(store().enqueueManualInvoice(invoice));

    EXPECT_EQ(awaitTask(store().pendingTrackedUnitIdentifiers()), (std::set<std::string>{"IMEI-0001", "AB7", "Q-9"}));
    // A refusal releases the identifier just as an acceptance would, because the sale is no longer
    // pending.
    awaitTask(store().applyAcknowledgement(ack(quotaSale, "rejected_with_reason")));
    EXPECT_EQ(awaitTask(store().pendingTrackedUnitIdentifiers()), (std::set<std::string>{"IMEI-0001", "AB7"}));
}

} // namespace
} // namespace tlr
