#include "document_fixture.h"

#include "test_support/await_task.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/local_store.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tlr {
namespace {

using nlohmann::json;
using test::uuid;

json account(int n, std::int64_t sequence, std::int64_t total = 10'000, std::int64_t paid = 0) {
    return {{"sale_id", uuid(n)},
            {"change_sequence", sequence},
            {"total_xof", total},
            {"paid_xof", paid},
            {"payments", json::array()}};
}

json paymentRequest(int operation, int document, std::int64_t amount = 4'000, json reference = nullptr) {
    return {{"operation_id", uuid(operation)},
            {"document_id", uuid(document)},
            {"amount_xof", amount},
            {"method", "cash"},
            {"reference", std::move(reference)},
            {"verified", true}};
}

// The payment as the server reports it inside the document's account.
json reportedPayment(const json& request) {
    return {{"id", request["operation_id"]},
            {"document_id", request["document_id"]},
            {"amount_xof", request["amount_xof"]},
            {"method", request["method"]},
            {"reference", request["reference"]},
            {"created_at", "2026-12-18T10:00:00.000Z"},
            {"device_id", uuid(900)}};
}

class DocumentAccountCacheTest : public test::DocumentJournalTest {
protected:
    std::string requestState(int operation) {
        return sql::selectOne(db(), "SELECT state FROM pending_document_payments WHERE id=?", {uuid(operation)})
            .text("state");
    }
    std::optional<std::string> cursor() { return device_state::meta(db(), "document_cursor"); }
};

TEST_F(DocumentAccountCacheTest, NewerOrEqualSequencesReplaceTheSnapshot) {
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(1, 6, 10'000, 1'000)});
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(1, 4, 10'000, 2'000)});
    EXPECT_EQ(DocumentAccountCache::documentAccount(db(), uuid(1)).value()["paid_xof"], 1'000);
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(1, 6, 10'000, 3'000)});
    EXPECT_EQ(DocumentAccountCache::documentAccount(db(), uuid(1)).value()["paid_xof"], 3'000);
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(1, 7, 10'000, 4'000)});
    const json stored = DocumentAccountCache::documentAccount(db(), uuid(1)).value();
    EXPECT_EQ(stored, account(1, 7, 10'000, 4'000));
    EXPECT_EQ(sql::selectOne(db(), "SELECT sequence FROM document_accounts").integer("sequence"), 7);
    EXPECT_FALSE(DocumentAccountCache::documentAccount(db(), uuid(2)));
}

TEST_F(DocumentAccountCacheTest, CursorIsStoredEvenForAnEmptyListAndKeptAfterAFailure) {
    DocumentAccountCache::cacheDocumentAccounts(db(), {}, 41);
    EXPECT_EQ(cursor(), "41");
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(1, 1)});
    EXPECT_EQ(cursor(), "41");

    json broken = account(2, 1);
    broken["change_sequence"] = 0;
    EXPECT_NE(test::DocumentJournalTest::failureOf([&] {
                  DocumentAccountCache::cacheDocumentAccounts(db(), {account(3, 1), broken}, 42);
              }),
              "");
    EXPECT_EQ(cursor(), "41");
    EXPECT_EQ(count("document_accounts"), 1);
}

TEST_F(DocumentAccountCacheTest, AccountsAreValidatedAndABadOneRollsBackTheBatch) {
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        const char* expected;
    };
    const Row rows[] = {
        {"notObject", [](json& a) { a = json::array(); },
         "invalid_json: Les données reçues sont dans un format incorrect."},
        {"badSaleId", [](json& a) { a["sale_id"] = "vente-1"; }, "invalid_sale_id: Identifiant invalide : sale_id."},
        {"missingTotal", [](json& a) { a.erase("total_xof"); }, "invalid_total: Valeur invalide : total."},
        {"paidAboveTotal", [](json& a) { a["paid_xof"] = 10'001; }, "invalid_balance: Solde de facture incohérent."},
        {"collectedAboveTotal",
         [](json& a) {
             a.erase("paid_xof");
             a["collected_xof"] = 10'001;
         },
         "invalid_balance: Solde de facture incohérent."},
        {"badPaid", [](json& a) { a["paid_xof"] = -1; }, "invalid_paid: Valeur invalide : paid."},
        {"missingSequence", [](json& a) { a.erase("change_sequence"); },
         "invalid_change_sequence: Valeur invalide : change_sequence."},
        {"floatSequence", [](json& a) { a["change_sequence"] = 2.0; },
         "invalid_change_sequence: Valeur invalide : change_sequence."},
        {"paymentsNotList", [](json& a) { a["payments"] = json::object(); },
         "invalid_json: Les données reçues sont dans un format incorrect."},
        {"paymentNotObject", [](json& a) { a["payments"] = {"p"}; },
         "invalid_json: Les données reçues sont dans un format incorrect."},
        {"paymentWithoutId",
         [](json& a) {
             a["payments"] = {{{"amount_xof", 1}}};
         },
         "invalid_payment_id: Champ obligatoire ou invalide : payment_id."},
    };
    for (const auto& row : rows) {
        json bad = account(2, 1);
        row.change(bad);
        const json good = {{"sale_id", uuid(1)},
                           {"change_sequence", 1},
                           {"total_xof", 500},
                           {"payments", {reportedPayment(paymentRequest(50, 1, 500))}}};
        EXPECT_EQ(failureOf([&] {
                      DocumentAccountCache::cacheDocumentAccounts(db(), {good, bad}, 7);
                  }),
                  row.expected)
            << row.name;
        EXPECT_EQ(count("document_accounts"), 0) << row.name;
        EXPECT_EQ(count("document_payment_cache"), 0) << row.name;
        EXPECT_FALSE(cursor()) << row.name;
    }
}

TEST_F(DocumentAccountCacheTest, StagingIsIdempotentPerOperationAndOnePendingPerDocument) {
    const json request = paymentRequest(10, 1);
    DocumentAccountCache::stageDocumentPayment(db(), request);
    DocumentAccountCache::stageDocumentPayment(db(), request);
    EXPECT_EQ(count("pending_document_payments"), 1);
    EXPECT_EQ(DocumentAccountCache::pendingDocumentPayment(db(), uuid(1)), request);
    EXPECT_EQ(sql::selectOne(db(), "SELECT request FROM pending_document_payments").text("request"),
              canonicalJson(request));

    const std::string collision = "idempotency_collision: Ce règlement possède déjà un autre contenu.";
    EXPECT_EQ(failureOf([&] { DocumentAccountCache::stageDocumentPayment(db(), paymentRequest(10, 1, 4'001)); }),
              collision);
    json otherVerification = request;
    otherVerification["verified"] = false;
    EXPECT_EQ(failureOf([&] { DocumentAccountCache::stageDocumentPayment(db(), otherVerification); }), collision);
    EXPECT_EQ(failureOf([&] { DocumentAccountCache::stageDocumentPayment(db(), paymentRequest(11, 1)); }),
              "payment_pending: Reprenez le règlement déjà en attente pour cette facture.");
    // Another document is free.
    DocumentAccountCache::stageDocumentPayment(db(), paymentRequest(12, 2));

    // A rejected request blocks its operation id for ever, and frees the document for a new attempt.
    DocumentAccountCache::rejectDocumentPayment(db(), uuid(10), "document_paid");
    EXPECT_EQ(requestState(10), "rejected");
    EXPECT_EQ(sql::selectOne(db(), "SELECT last_error FROM pending_document_payments WHERE id=?", {uuid(10)})
                  .text("last_error"),
              "document_paid");
    EXPECT_FALSE(DocumentAccountCache::pendingDocumentPayment(db(), uuid(1)));
    EXPECT_EQ(failureOf([&] { DocumentAccountCache::stageDocumentPayment(db(), request); }), collision);
    DocumentAccountCache::stageDocumentPayment(db(), paymentRequest(13, 1));
    EXPECT_EQ(DocumentAccountCache::pendingDocumentPayment(db(), uuid(1)).value()["operation_id"], uuid(13));
}

TEST_F(DocumentAccountCacheTest, StagingValidatesTheRequest) {
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        const char* expected;
    };
    const Row rows[] = {
        {"notObject", [](json& r) { r = "x"; }, "invalid_json: Les données reçues sont dans un format incorrect."},
        {"badOperation", [](json& r) { r["operation_id"] = "op-1"; },
         "invalid_operation_id: Identifiant invalide : operation_id."},
        {"missingDocument", [](json& r) { r.erase("document_id"); },
         "invalid_document_id: Champ obligatoire ou invalide : document_id."},
        {"zeroAmount", [](json& r) { r["amount_xof"] = 0; }, "invalid_amount: Valeur invalide : amount."},
        {"amountText", [](json& r) { r["amount_xof"] = "100"; }, "invalid_amount: Valeur invalide : amount."},
        {"missingMethod", [](json& r) { r.erase("method"); },
         "invalid_method: Champ obligatoire ou invalide : method."},
        {"unknownMethod", [](json& r) { r["method"] = "cheque"; },
         "unsupported_payment: Moyen de paiement non pris en charge."},
        {"longReference", [](json& r) { r["reference"] = std::string(161, 'r'); },
         "invalid_customer_name: Le nom du client doit contenir au maximum 160 caractères."},
        {"referenceWithLineFeed", [](json& r) { r["reference"] = "a\nb"; },
         "invalid_customer_name: Le nom du client doit contenir au maximum 160 caractères."},
        {"floatInExtraKey", [](json& r) { r["verified"] = 1.5; },
         "invalid_json: Le protocole interdit les nombres flottants."},
    };
    for (const auto& row : rows) {
        json request = paymentRequest(10, 1);
        row.change(request);
        EXPECT_EQ(failureOf([&] { DocumentAccountCache::stageDocumentPayment(db(), request); }), row.expected)
            << row.name;
        EXPECT_EQ(count("pending_document_payments"), 0) << row.name;
    }
}

TEST_F(DocumentAccountCacheTest, ReportedPaymentsSettleTheirRequests) {
    const json request = paymentRequest(10, 1, 4'000, nullptr);
    DocumentAccountCache::stageDocumentPayment(db(), request);

    json reported = account(1, 2, 10'000, 4'000);
    json payment = reportedPayment(request);
    payment["reference"] = ""; // null and "" are the same reference
    reported["payments"] = {payment};
    DocumentAccountCache::cacheDocumentAccounts(db(), {reported}, 3);
    EXPECT_EQ(requestState(10), "recorded");
    EXPECT_FALSE(DocumentAccountCache::pendingDocumentPayment(db(), uuid(1)));
    const auto cached = sql::selectOne(db(), "SELECT * FROM document_payment_cache");
    EXPECT_EQ(cached.toJson(), (json{{"id", uuid(10)},
                                     {"document_id", uuid(1)},
                                     {"amount_xof", 4'000},
                                     {"method", "cash"},
                                     {"created_at", "2026-12-18T10:00:00.000Z"},
                                     {"device_id", uuid(900)}}));

    // Reported again (even with another date), the request stays recorded and the cached payment first seen.
    payment["created_at"] = "2026-12-19T10:00:00.000Z";
    reported["payments"] = {payment};
    reported["change_sequence"] = 3;
    DocumentAccountCache::cacheDocumentAccounts(db(), {reported});
    EXPECT_EQ(requestState(10), "recorded");
    EXPECT_EQ(sql::selectOne(db(), "SELECT created_at FROM document_payment_cache").text("created_at"),
              "2026-12-18T10:00:00.000Z");
    // A recorded request cannot be rejected any more.
    DocumentAccountCache::rejectDocumentPayment(db(), uuid(10), "late");
    EXPECT_EQ(requestState(10), "recorded");
}

TEST_F(DocumentAccountCacheTest, ARejectedRequestTheServerReportsAfterAllBecomesRecorded) {
    const json request = paymentRequest(10, 1);
    DocumentAccountCache::stageDocumentPayment(db(), request);
    DocumentAccountCache::rejectDocumentPayment(db(), uuid(10), "server_timeout");
    json reported = account(1, 2, 10'000, 4'000);
    reported["payments"] = {reportedPayment(request)};
    DocumentAccountCache::cacheDocumentAccounts(db(), {reported});
    EXPECT_EQ(requestState(10), "recorded");
    EXPECT_TRUE(sql::selectOne(db(), "SELECT last_error FROM pending_document_payments").isNull("last_error"));
}

TEST_F(DocumentAccountCacheTest, AMismatchedPaymentRollsBackTheWholeBatch) {
    const json request = paymentRequest(10, 1, 4'000, "Reçu 12");
    DocumentAccountCache::stageDocumentPayment(db(), request);
    DocumentAccountCache::cacheDocumentAccounts(db(), {}, 5);
    struct Row {
        const char* name;
        std::function<void(json&)> change;
    };
    const Row rows[] = {
        {"amount",
         [](json& p) {
             p["amount_xof"] = 4'001;
         }},
        {"method",
         [](json& p) {
             p["method"] = "card";
         }},
        {"reference",
         [](json& p) {
             p["reference"] = "Reçu 13";
         }},
        {"missingReference",
         [](json& p) {
             p.erase("reference");
         }},
        {"paymentDocument",
         [](json& p) {
             p["document_id"] = uuid(2);
         }},
    };
    for (const auto& row : rows) {
        json payment = reportedPayment(request);
        row.change(payment);
        json reported = account(1, 2, 10'000, 4'000);
        reported["payments"] = {payment};
        EXPECT_EQ(failureOf([&] {
                      DocumentAccountCache::cacheDocumentAccounts(db(), {account(3, 1), reported}, 6);
                  }),
                  "invalid_payment_ack: Le règlement reçu ne correspond pas à la demande conservée.")
            << row.name;
        EXPECT_EQ(requestState(10), "pending") << row.name;
        EXPECT_EQ(count("document_accounts"), 0) << row.name;
        EXPECT_EQ(count("document_payment_cache"), 0) << row.name;
        EXPECT_EQ(cursor(), "5") << row.name;
    }
    // A payment reported under another account than the request's document does not match either.
    json elsewhere = account(2, 1, 10'000, 4'000);
    json payment = reportedPayment(request);
    payment["document_id"] = uuid(2);
    elsewhere["payments"] = {payment};
    EXPECT_NE(failureOf([&] { DocumentAccountCache::cacheDocumentAccounts(db(), {elsewhere}); }), "");
    EXPECT_EQ(requestState(10), "pending");
}

// The document changes set a mismatched request aside and keep what the server reports, so that the same page
// is not fetched and refused at every round; a request already recorded stays recorded.
TEST_F(DocumentAccountCacheTest, AMismatchedPaymentFromTheChangesSetsItsRequestAsideAndKeepsTheServersAccount) {
    const json request = paymentRequest(10, 1, 4'000, "Reçu 12");
    DocumentAccountCache::stageDocumentPayment(db(), request);
    json payment = reportedPayment(request);
    payment["amount_xof"] = 3'000;
    json reported = account(1, 2, 10'000, 3'000);
    reported["payments"] = {payment};
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(3, 1), reported}, 6,
                                                DocumentAccountCache::AckMismatch::setAside);
    EXPECT_EQ(requestState(10), "rejected");
    EXPECT_EQ(sql::selectOne(db(), "SELECT last_error FROM pending_document_payments").text("last_error"),
              "invalid_payment_ack");
    EXPECT_FALSE(DocumentAccountCache::pendingDocumentPayment(db(), uuid(1)));
    EXPECT_EQ(DocumentAccountCache::documentAccount(db(), uuid(1)).value(), reported);
    EXPECT_EQ(sql::selectOne(db(), "SELECT amount_xof FROM document_payment_cache WHERE id=?", {uuid(10)})
                  .integer("amount_xof"),
              3'000);
    EXPECT_EQ(count("document_accounts"), 2);
    EXPECT_EQ(cursor(), "6");
    // The next page goes through as well, and a new attempt on the document may be staged.
    DocumentAccountCache::cacheDocumentAccounts(db(), {reported}, 7, DocumentAccountCache::AckMismatch::setAside);
    EXPECT_EQ(cursor(), "7");
    DocumentAccountCache::stageDocumentPayment(db(), paymentRequest(11, 1, 1'000));
    EXPECT_EQ(requestState(11), "pending");

    // Recorded first, then reported otherwise: the request keeps its state.
    const json other = paymentRequest(20, 4, 2'000);
    DocumentAccountCache::stageDocumentPayment(db(), other);
    json same = account(4, 1, 10'000, 2'000);
    same["payments"] = {reportedPayment(other)};
    DocumentAccountCache::cacheDocumentAccounts(db(), {same});
    json changed = reportedPayment(other);
    changed["method"] = "card";
    json later = account(4, 2, 10'000, 2'000);
    later["payments"] = {changed};
    DocumentAccountCache::cacheDocumentAccounts(db(), {later}, 8, DocumentAccountCache::AckMismatch::setAside);
    EXPECT_EQ(requestState(20), "recorded");
    EXPECT_EQ(cursor(), "8");
}

TEST_F(DocumentAccountCacheTest, DocumentIdsMatchWhateverTheirLetterCase) {
    json request = paymentRequest(10, 1);
    request["document_id"] = "00000000-0000-4000-8000-00000000000A";
    DocumentAccountCache::stageDocumentPayment(db(), request);
    EXPECT_TRUE(DocumentAccountCache::pendingDocumentPayment(db(), "00000000-0000-4000-8000-00000000000a"));
    json reported = account(1, 1, 10'000, 4'000);
    reported["sale_id"] = "00000000-0000-4000-8000-00000000000a";
    json payment = reportedPayment(request);
    payment["document_id"] = "00000000-0000-4000-8000-00000000000a";
    reported["payments"] = {payment};
    DocumentAccountCache::cacheDocumentAccounts(db(), {reported});
    EXPECT_EQ(requestState(10), "recorded");
}

TEST_F(DocumentAccountCacheTest, CustomerDirectoryGroupsByPhoneDigitsOrFoldedName) {
    // Server accounts of documents from any register.
    addAccount({{"sale_id", uuid(1)},
                {"customer_name", "Awa"},
                {"customer_phone", "+226 70-12.34.56"},
                {"occurred_at", "2026-01-05T10:00:00.000Z"},
                {"total_xof", 10'000},
                {"paid_xof", 4'000}});
    addAccount({{"sale_id", uuid(2)},
                {"customer_name", "Élodie  Ouédraogo"},
                {"occurred_at", "2026-01-02T10:00:00.000Z"},
                {"total_xof", 3'000},
                {"collected_xof", 3'000}});
    // A local document the server also reported counts once, as the account.
    addDocument(uuid(1), "consolidated",
                {{"customer_name", "Awa"}, {"customer_phone", "70123456"}, {"total_xof", 99'999}});
    // Local documents not yet on the server.
    addDocument(uuid(3), "recorded_local",
                {{"customer_name", " Awa Traoré "},
                 {"customer_phone", "(226) 70 12 34 56"},
                 {"occurred_at", "2026-01-09T10:00:00.000Z"},
                 {"total_xof", 2'000},
                 {"collected_xof", 500}});
    addDocument(uuid(4), "consolidated",
                {{"customer_name", "ELODIE OUEDRAOGO"},
                 {"customer_phone", ""},
                 {"occurred_at", "2026-01-01T10:00:00.000Z"},
                 {"total_xof", 1'000}});
    addDocument(uuid(5), "recorded_local", {{"customer_name", "   "}, {"total_xof", 1'000}});
    addDocument(uuid(6), "recorded_local", {{"total_xof", 1'000}});
    addDocument(uuid(7), "awaiting_server", {{"customer_name", "Awa"}, {"total_xof", 1'000}});
    addDocument(uuid(8), "rejected", {{"customer_name", "Awa"}, {"total_xof", 1'000}});
    addDocument(uuid(9), "conflict_review", {{"customer_name", "Awa"}, {"total_xof", 1'000}});
    addDocument(uuid(10), "recorded_local",
                {{"customer_name", "Moussa"}, {"customer_phone", "76 00 00 01"}, {"total_xof", 700}});

    const std::vector<json> expected = {
        {{"key", "phone:22670123456"},
         {"name", "Awa Traoré"},
         {"phone", "(226) 70 12 34 56"},
         {"purchases", 2},
         {"total_xof", 12'000},
         {"balance_due_xof", 7'500},
         {"last_purchase", "2026-01-09T10:00:00.000Z"}},
        {{"key", "name:elodie ouedraogo"},
         {"name", "Élodie  Ouédraogo"},
         {"phone", ""},
         {"purchases", 2},
         {"total_xof", 4'000},
         {"balance_due_xof", 1'000},
         {"last_purchase", "2026-01-02T10:00:00.000Z"}},
        {{"key", "phone:76000001"},
         {"name", "Moussa"},
         {"phone", "76 00 00 01"},
         {"purchases", 1},
         {"total_xof", 700},
         {"balance_due_xof", 700},
         {"last_purchase", ""}},
    };
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), expected);
}

// A damaged document (from another channel or an older server) is left out on its own: the customers around
// it, named by the same phone or name or not, stay listed as they were.
TEST_F(DocumentAccountCacheTest, ADamagedDocumentIsLeftOutOfTheDirectoryOnItsOwn) {
    addDocument(uuid(1), "recorded_local",
                {{"customer_name", "Awa"}, {"customer_phone", "70 12 34 56"}, {"total_xof", 5'000}});
    addDocument(uuid(2), "recorded_local", {{"customer_name", "Moussa"}, {"total_xof", 2'000}});
    const std::vector<json> before = DocumentAccountCache::customerDirectory(db());
    ASSERT_EQ(before.size(), 2U);
    const std::vector<std::pair<const char*, json>> rows = {
        {"controlInName", {{"customer_name", "Awa\u0007"}, {"total_xof", 1}}},
        {"nameNotText", {{"customer_name", 12}, {"total_xof", 1}}},
        {"shortPhone", {{"customer_name", "Awa"}, {"customer_phone", "12 34"}, {"total_xof", 1}}},
        {"slashedPhone", {{"customer_name", "Awa"}, {"customer_phone", "70/12/34/56"}, {"total_xof", 1}}},
        {"paidAboveTotal", {{"customer_name", "Moussa"}, {"total_xof", 1}, {"paid_xof", 2}}},
        {"totalAsText", {{"customer_name", "Moussa"}, {"total_xof", "1"}}},
    };
    int n = 100;
    for (const auto& [name, receipt] : rows) {
        ++n;
        addDocument(uuid(n), "recorded_local", receipt);
        EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), before) << name;
        sql::exec(db(), "UPDATE local_sales SET status='rejected' WHERE id=?", {uuid(n)});
        journal_index::documentChanged(db(), uuid(n));
    }
    // The same from the server's accounts.
    addAccount({{"sale_id", uuid(150)}, {"customer_name", "Awa"}, {"customer_phone", "12 34"}, {"total_xof", 9}});
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), before);
    // A stored document that is not an object is a damaged journal, not a damaged document.
    addRawDocument(uuid(200), "recorded_local", "[1]");
    EXPECT_EQ(failureOf([&] { DocumentAccountCache::customerDirectory(db()); }),
              "invalid_json: Les données reçues sont dans un format incorrect.");
}

TEST_F(DocumentAccountCacheTest, ReceivablesListWhatIsDueOrAwaitsAPayment) {
    addDocument(uuid(1), "recorded_local",
                {{"sale_id", uuid(1)}, {"occurred_at", "2026-01-01"}, {"total_xof", 5'000}, {"collected_xof", 5'000}});
    addDocument(uuid(2), "recorded_local",
                {{"sale_id", uuid(2)}, {"occurred_at", "2026-01-02"}, {"total_xof", 5'000}, {"collected_xof", 2'000}});
    // An online sale: nothing collected until the server answers.
    addDocument(uuid(3), "awaiting_server",
                {{"sale_id", uuid(3)}, {"occurred_at", "2026-01-03"}, {"total_xof", 8'000}, {"collected_xof", 0}});
    addDocument(uuid(4), "rejected", {{"sale_id", uuid(4)}, {"occurred_at", "2026-01-04"}, {"total_xof", 5'000}});
    addDocument(uuid(5), "conflict_review",
                {{"sale_id", uuid(5)}, {"occurred_at", "2026-01-05"}, {"total_xof", 5'000}});
    // Paid at the register but settled by the server's account: the account decides.
    addDocument(uuid(6), "consolidated",
                {{"sale_id", uuid(6)}, {"occurred_at", "2026-01-06"}, {"total_xof", 5'000}, {"collected_xof", 5'000}});
    addAccount({{"sale_id", uuid(6)},
                {"occurred_at", "2026-01-06"},
                {"total_xof", 5'000},
                {"paid_xof", 1'000},
                {"status", "open"}});
    // Fully paid on the server: listed only while a payment request is pending.
    addAccount({{"sale_id", uuid(7)}, {"occurred_at", "2026-01-07"}, {"total_xof", 5'000}, {"paid_xof", 5'000}});
    addAccount({{"sale_id", uuid(8)}, {"total_xof", 5'000}, {"paid_xof", 5'000}});
    // No date at all: listed last.
    addDocument(uuid(9), "recorded_local", {{"sale_id", uuid(9)}, {"total_xof", 100}});

    auto ids = [this] {
        std::vector<std::string> result;
        for (const json& document : DocumentAccountCache::receivables(db())) {
            result.push_back(document["sale_id"]);
        }
        return result;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{uuid(6), uuid(3), uuid(2), uuid(9)}));

    const json request = paymentRequest(20, 7, 1'000);
    DocumentAccountCache::stageDocumentPayment(db(), request);
    EXPECT_EQ(ids(), (std::vector<std::string>{uuid(7), uuid(6), uuid(3), uuid(2), uuid(9)}));

    const std::vector<json> listed = DocumentAccountCache::receivables(db());
    EXPECT_EQ(listed[0]["status"], "consolidated");
    EXPECT_EQ(listed[0]["pending_payment"], request);
    EXPECT_EQ(listed[1]["status"], "consolidated"); // the local status wins over the server's word
    EXPECT_EQ(listed[1]["paid_xof"], 1'000);
    EXPECT_EQ(listed[2]["status"], "awaiting_server");
    EXPECT_EQ(listed[2]["total_xof"], 8'000);
    EXPECT_TRUE(listed[2]["pending_payment"].is_null());

    // What a list keeps of each: the members its cards, search, filters and sums read, nothing else; a request
    // only when there is one.
    const ReceivableReading entries = DocumentAccountCache::receivableEntriesSince(db(), std::nullopt);
    ASSERT_EQ(entries.items.size(), listed.size());
    EXPECT_EQ(entries.items[0].toJson(), (json{{"sale_id", uuid(7)},
                                               {"total_xof", 5'000},
                                               {"paid_xof", 5'000},
                                               {"status", "consolidated"},
                                               {"pending_payment", request}}));
    EXPECT_EQ(entries.items[1].toJson(), (json{{"sale_id", uuid(6)},
                                               {"total_xof", 5'000},
                                               {"paid_xof", 1'000},
                                               {"status", "consolidated"}}));
    EXPECT_EQ(entries.items[3].toJson(), (json{{"sale_id", uuid(2)},
                                               {"total_xof", listed[3]["total_xof"]},
                                               {"collected_xof", listed[3]["collected_xof"]},
                                               {"status", listed[3]["status"]}}));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(entries.items[i], ReceivableEntry::of(listed[i])) << i;
        EXPECT_EQ(ReceivableEntry::of(entries.items[i].toJson()), entries.items[i]) << i;
    }
    EXPECT_EQ(entries.places, DocumentAccountCache::receivablesSince(db(), std::nullopt).places);

    // The whole document behind an entry, read by its id (in any letter case), listed or not.
    EXPECT_EQ(DocumentAccountCache::receivable(db(), uuid(6)), listed[1]);
    json upper = uuid(9);
    std::transform(upper.get_ref<std::string&>().begin(), upper.get_ref<std::string&>().end(),
                   upper.get_ref<std::string&>().begin(), [](unsigned char c) { return char(std::toupper(c)); });
    EXPECT_EQ(DocumentAccountCache::receivable(db(), upper.get<std::string>()), listed[4]);
    const std::optional<json> settled = DocumentAccountCache::receivable(db(), uuid(8));
    ASSERT_TRUE(settled.has_value()) << "a document paid in full still opens";
    EXPECT_EQ((*settled)["paid_xof"], 5'000);
    EXPECT_EQ((*settled)["status"], "consolidated");
    EXPECT_FALSE(DocumentAccountCache::receivable(db(), uuid(40)).has_value());
}

TEST_F(DocumentAccountCacheTest, AFailureAtAnyStatementLeavesTheJournalAsItWas) {
    const json request = paymentRequest(10, 1);
    DocumentAccountCache::stageDocumentPayment(db(), request);
    DocumentAccountCache::cacheDocumentAccounts(db(), {account(2, 5)}, 3);
    json first = account(1, 2, 10'000, 4'000);
    first["payments"] = {reportedPayment(request), reportedPayment(paymentRequest(11, 1, 500))};
    const std::vector<json> batch = {first, account(2, 6, 10'000, 9'000)};
    const auto snapshot = [this] {
        std::string text;
        for (const char* table :
             {"document_accounts", "document_payment_cache", "pending_document_payments", "device_state"}) {
            for (const auto& row : sql::selectAll(db(), std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
                text += row.toJson().dump() + "\n";
            }
        }
        return text;
    };
    const std::string before = snapshot();
    int failAt = 1;
    for (;; ++failAt) {
        sql::StatementFailure failure(db(), failAt);
        try {
            DocumentAccountCache::cacheDocumentAccounts(db(), batch, 4);
        } catch (const SQLite::Exception&) {
        }
        if (!failure.fired()) {
            break;
        }
        EXPECT_EQ(snapshot(), before) << "failing statement " << failAt;
    }
    // The batch ran through once no statement failed any more.
    EXPECT_GT(failAt, 6);
    EXPECT_EQ(requestState(10), "recorded");
    EXPECT_EQ(cursor(), "4");
    EXPECT_EQ(count("document_payment_cache"), 2);

    const std::string staged = snapshot();
    for (int n = 1;; ++n) {
        sql::StatementFailure failure(db(), n);
        try {
            DocumentAccountCache::stageDocumentPayment(db(), paymentRequest(12, 3));
        } catch (const SQLite::Exception&) {
        }
        if (!failure.fired()) {
            break;
        }
        EXPECT_EQ(snapshot(), staged) << "failing statement " << n;
    }
    EXPECT_TRUE(DocumentAccountCache::pendingDocumentPayment(db(), uuid(3)));
}

TEST_F(DocumentAccountCacheTest, OperationsRunAsJobsOfTheStore) {
    auto store = LocalStore::file(path("store.sqlite"));
    const json request = paymentRequest(10, 1);
    test::awaitTask(DocumentAccountCache::stageDocumentPayment(*store, request));
    EXPECT_EQ(test::awaitTask(DocumentAccountCache::pendingDocumentPayment(*store, uuid(1))), request);
    json reported = account(1, 1, 10'000, 4'000);
    reported["payments"] = {reportedPayment(request)};
    test::awaitTask(DocumentAccountCache::cacheDocumentAccounts(*store, {reported}, 12));
    EXPECT_FALSE(test::awaitTask(DocumentAccountCache::pendingDocumentPayment(*store, uuid(1))));
    EXPECT_EQ(test::awaitTask(DocumentAccountCache::documentAccount(*store, uuid(1))), reported);
    EXPECT_EQ(test::awaitTask(store->meta("document_cursor")), "12");
    EXPECT_TRUE(test::awaitTask(DocumentAccountCache::receivables(*store)).size() == 1);
    EXPECT_TRUE(test::awaitTask(DocumentAccountCache::customerDirectory(*store)).empty());
    test::awaitTask(DocumentAccountCache::rejectDocumentPayment(*store, uuid(10), "x"));
    try {
        test::awaitTask(DocumentAccountCache::stageDocumentPayment(*store, paymentRequest(10, 1, 1)));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "idempotency_collision");
    }
}

} // namespace
} // namespace tlr
