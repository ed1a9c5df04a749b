/*
 * Checks what DocumentHistory returns for a known journal: pages of one document type, pages of
 * one customer's documents, and single documents merged with their server account. The tests write
 * rows through the inherited fixture helpers, then call DocumentHistory on the same database and
 * compare ids in order, since the order is part of the result. Paging tests feed the cursor of one
 * page into the next call and expect an empty cursor on the last page. The final test goes through
 * a LocalStore instead, where the same operations come back as tasks to await.
 */
#include "document_fixture.h"

#include "test_support/await_task.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <gtest/gtest.h>
#include <set>

namespace tlr {
namespace {

using nlohmann::json;
using test::uuid;

// Builds a receipt that counts as fully paid by default, 1'000 collected of 1'000, so a test
// spells out just what differs. Keys in extra replace the defaults or are added to them; to leave
// a default out, the caller has to erase it afterwards.
json sale(int n, json extra = json::object()) {
    json receipt = {{"sale_id", uuid(n)}, {"document_type", "stock_sale"}, {"receipt_mode", "standard"},
                    {"total_xof", 1'000}, {"collected_xof", 1'000},        {"payment_status", "confirmed"}};
    receipt.update(extra);
    return receipt;
}

// Adds to the journal fixture a way to compare pages by id alone, which keeps the expected order
// readable.
class DocumentHistoryTest : public test::DocumentJournalTest {
protected:
    static std::vector<std::string> ids(const std::vector<json>& items) {
        std::vector<std::string> result;
        for (const auto& item : items) {
            // An item without a sale_id yields an empty string, so it shows up as a mismatch in
            // the comparison instead of throwing.
            result.push_back(item.value("sale_id", ""));
        }
        return result;
    }
};

TEST_F(DocumentHistoryTest, PagesWalkTheJournalNewestFirstWithoutGapsOrOverlap) {
    std::vector<std::int64_t> positions;
    // positions[n - 1] holds the journal position of uuid(n), which the cursor checks below rely
    // on.
    inOneCommit([&] {
        for (int n = 1; n <= 130; ++n) {
            positions.push_back(addDocument(uuid(n), "recorded_local", sale(n)));
        }
    });
    // Without options a page holds 60 documents, here 130 down to 71.
    const HistoryPage first = DocumentHistory::historyPage(db(), "stock_sale");
    ASSERT_EQ(first.items.size(), 60u);
    EXPECT_EQ(first.items.front()["sale_id"], uuid(130));
    EXPECT_EQ(first.items.back()["sale_id"], uuid(71));
    // The cursor is the position of the last document returned: positions[70] belongs to uuid(71).
    // The next page starts strictly before it, at uuid(70).
    ASSERT_EQ(first.next, positions[70]);

    // Documents recorded between two calls do not shift the following pages.
    addDocument(uuid(500), "recorded_local", sale(500));
    const HistoryPage second = DocumentHistory::historyPage(db(), "stock_sale", {.before = first.next});
    ASSERT_EQ(second.items.size(), 60u);
    EXPECT_EQ(second.items.front()["sale_id"], uuid(70));
    EXPECT_EQ(second.items.back()["sale_id"], uuid(11));

    const HistoryPage third = DocumentHistory::historyPage(db(), "stock_sale", {.before = second.next});
    ASSERT_EQ(third.items.size(), 10u);
    EXPECT_EQ(third.items.front()["sale_id"], uuid(10));
    EXPECT_EQ(third.items.back()["sale_id"], uuid(1));
    // The ten oldest documents end the journal, so no cursor is given even though the page is not
    // full.
    EXPECT_FALSE(third.next);

    // Page sizes are clamped to 1..100.
    EXPECT_EQ(DocumentHistory::historyPage(db(), "stock_sale", {.pageSize = 0}).items.size(), 1u);
    EXPECT_EQ(DocumentHistory::historyPage(db(), "stock_sale", {.pageSize = -5}).items.size(), 1u);
    // The journal holds 131 documents by now, so 100 comes from the clamp and not from a lack of
    // rows.
    EXPECT_EQ(DocumentHistory::historyPage(db(), "stock_sale", {.pageSize = 500}).items.size(), 100u);
    // Exactly a page's worth left: no further page announced.
    const HistoryPage exact =
        DocumentHistory::historyPage(db(), "stock_sale", {.before = positions[10], .pageSize = 10});
    // positions[10] belongs to uuid(11) and is itself excluded, which leaves exactly uuid(10) to
    // uuid(1).
    EXPECT_EQ(exact.items.size(), 10u);
    EXPECT_FALSE(exact.next);
}

TEST_F(DocumentHistoryTest, FullyPaidOnlyReadsOnAcrossBatches) {
    addDocument(uuid(1), "recorded_local", sale(1));
    // The 200 unpaid sales are all newer than the paid one and outnumber the largest page of 100,
    // so the filter has to read on past rows it drops instead of returning an empty page.
    for (int n = 2; n <= 201; ++n) {
        addDocument(uuid(n), "recorded_local", sale(n, {{"collected_xof", 0}, {"payment_status", "unpaid"}}));
    }
    const HistoryPage page = DocumentHistory::historyPage(db(), "stock_sale", {.fullyPaidOnly = true});
    EXPECT_EQ(ids(page.items), std::vector<std::string>{uuid(1)});
    EXPECT_FALSE(page.next);

    // A full page found after skipped rows still points at its own last document.
    addDocument(uuid(300), "recorded_local", sale(300));
    const HistoryPage small = DocumentHistory::historyPage(db(), "stock_sale", {.fullyPaidOnly = true, .pageSize = 1});
    EXPECT_EQ(ids(small.items), std::vector<std::string>{uuid(300)});
    // Older rows remain behind uuid(300), so a cursor is expected; following it crosses the 200
    // unpaid sales again to reach uuid(1).
    ASSERT_TRUE(small.next);
    const HistoryPage rest =
        DocumentHistory::historyPage(db(), "stock_sale", {.before = small.next, .fullyPaidOnly = true, .pageSize = 1});
    EXPECT_EQ(ids(rest.items), std::vector<std::string>{uuid(1)});
    EXPECT_FALSE(rest.next);
}

// Sales 2 and 3 have paid receipts but are left out by their status, and sale 4 by its pending
// payment. Where a server account exists, its figures decide: sale 5 collected 200 locally but
// counts as paid through its account, while sale 6 looks paid locally but its account shows 400 of
// 1'000.
TEST_F(DocumentHistoryTest, FullyPaidOnlyFollowsStatusPaymentAndServerAccount) {
    addDocument(uuid(1), "recorded_local", sale(1));
    addDocument(uuid(2), "awaiting_server", sale(2));
    addDocument(uuid(3), "conflict_review", sale(3));
    addDocument(uuid(4), "recorded_local", sale(4, {{"payment_status", "pending_verification"}, {"collected_xof", 0}}));
    addDocument(uuid(5), "consolidated", sale(5, {{"collected_xof", 200}}));
    addAccount({{"sale_id", uuid(5)}, {"total_xof", 1'000}, {"paid_xof", 1'000}, {"payment_status", "confirmed"}});
    addDocument(uuid(6), "consolidated", sale(6));
    addAccount({{"sale_id", uuid(6)}, {"total_xof", 1'000}, {"paid_xof", 400}});
    const HistoryPage page = DocumentHistory::historyPage(db(), "stock_sale", {.fullyPaidOnly = true});
    EXPECT_EQ(ids(page.items), (std::vector<std::string>{uuid(5), uuid(1)}));

    // Collecting 2'000 on a total of 1'000 is an inconsistent balance. It fails the whole page
    // rather than being skipped or counted as paid.
    addDocument(uuid(7), "recorded_local", sale(7, {{"collected_xof", 2'000}}));
    EXPECT_EQ(failureOf([&] { DocumentHistory::historyPage(db(), "stock_sale", {.fullyPaidOnly = true}); }),
              "invalid_balance: Solde de facture incohérent.");
}

TEST_F(DocumentHistoryTest, TypeAndReceiptModeFilters) {
    addDocument(uuid(1), "recorded_local", sale(1));
    addDocument(uuid(2), "recorded_local", sale(2, {{"receipt_mode", "grocery"}}));
    // A receipt without a type or mode is treated as a standard stock sale, so it is expected in
    // both the unfiltered and the standard list.
    json legacy = sale(3);
    legacy.erase("receipt_mode");
    legacy.erase("document_type");
    addDocument(uuid(3), "recorded_local", legacy);
    addDocument(uuid(4), "recorded_local", sale(4, {{"document_type", "manual_invoice"}}));

    EXPECT_EQ(ids(DocumentHistory::historyPage(db(), "stock_sale").items),
              (std::vector<std::string>{uuid(3), uuid(2), uuid(1)}));
    EXPECT_EQ(ids(DocumentHistory::historyPage(db(), "stock_sale", {.receiptMode = "standard"}).items),
              (std::vector<std::string>{uuid(3), uuid(1)}));
    EXPECT_EQ(ids(DocumentHistory::historyPage(db(), "stock_sale", {.receiptMode = "grocery"}).items),
              (std::vector<std::string>{uuid(2)}));
    EXPECT_EQ(ids(DocumentHistory::historyPage(db(), "manual_invoice").items), (std::vector<std::string>{uuid(4)}));
    // An unknown receipt mode is an error, whereas an unknown document type, as below, gives an
    // empty page.
    EXPECT_EQ(failureOf([&] { DocumentHistory::historyPage(db(), "stock_sale", {.receiptMode = "roll"}); }),
              "invalid_receipt_mode: Format de reçu non pris en charge.");
    // The type is a bound value: a text shaped like SQL is only a type that matches nothing.
    EXPECT_TRUE(DocumentHistory::historyPage(db(), "stock_sale' OR '1'='1").items.empty());
    EXPECT_EQ(count("local_sales"), 4);
}

TEST_F(DocumentHistoryTest, TheServerAccountIsMergedAndTheLocalStatusWins) {
    addDocument(uuid(1), "consolidated",
                sale(1, {{"collected_xof", 0}, {"payment_status", "unpaid"}, {"total_xof", 5'000}}));
    addAccount({{"sale_id", uuid(1)},
                {"total_xof", 5'000},
                {"paid_xof", 5'000},
                {"payment_status", "confirmed"},
                {"status", "closed"},
                {"payments", {{{"id", uuid(40)}}}}});
    // The account overrides payment_status and adds paid_xof and payments. collected_xof stays 0
    // because the account does not carry that key, and the status is that of the local row, not
    // the account's "closed".
    const json expected = {{"sale_id", uuid(1)},
                           {"document_type", "stock_sale"},
                           {"receipt_mode", "standard"},
                           {"total_xof", 5'000},
                           {"collected_xof", 0},
                           {"paid_xof", 5'000},
                           {"payment_status", "confirmed"},
                           {"payments", {{{"id", uuid(40)}}}},
                           {"status", "consolidated"}};
    EXPECT_EQ(DocumentHistory::historyPage(db(), "stock_sale").items, std::vector<json>{expected});
    EXPECT_EQ(DocumentHistory::localDocument(db(), uuid(1)), expected);

    // Known only as a server account (a document of another register): not a local document.
    addAccount({{"sale_id", uuid(2)}, {"total_xof", 1}});
    EXPECT_FALSE(DocumentHistory::localDocument(db(), uuid(2)));
    EXPECT_FALSE(DocumentHistory::localDocument(db(), uuid(3)));

    // The text is valid JSON but a string, not an object, so it must be refused although it
    // parses. It is written raw to keep the receipt text exactly as given.
    addRawDocument(uuid(4), "recorded_local", "\"texte\"");
    EXPECT_EQ(failureOf([&] { DocumentHistory::localDocument(db(), uuid(4)); }),
              "invalid_json: Les données reçues sont dans un format incorrect.");
}

// The expected order is newest date first, then higher id first: 3 comes before 1 on their shared
// date. A missing date and an unreadable one both sort last, again by id, so 5 precedes 4.
// Document 6 exists only as a server account and is still listed, unlike in localDocument.
TEST_F(DocumentHistoryTest, CustomerPagesOrderByDateThenIdWithUndatedLast) {
    const auto doc = [](int n, const char* date, json phone = "") {
        json receipt = {
            {"sale_id", uuid(n)}, {"customer_name", "Awa"}, {"customer_phone", std::move(phone)}, {"total_xof", 100}};
        // A null date leaves occurred_at out altogether, which is a different case from a text
        // that is not a date.
        if (date) {
            receipt["occurred_at"] = date;
        }
        return receipt;
    };
    addDocument(uuid(1), "recorded_local", doc(1, "2026-01-02T10:00:00.000Z"));
    addDocument(uuid(2), "recorded_local", doc(2, "2026-01-03T10:00:00.000Z"));
    addDocument(uuid(3), "recorded_local", doc(3, "2026-01-02T10:00:00.000Z"));
    addDocument(uuid(4), "recorded_local", doc(4, nullptr));
    addDocument(uuid(5), "recorded_local", doc(5, "pas une date"));
    addAccount(doc(6, "2026-01-01T10:00:00.000Z"));
    // Same name but a phone: another customer.
    addDocument(uuid(7), "recorded_local", doc(7, "2026-01-05T10:00:00.000Z", "70 00 00 01"));
    // Not in the customer lists.
    addDocument(uuid(8), "awaiting_server", doc(8, "2026-01-05T10:00:00.000Z"));
    addDocument(uuid(9), "rejected", doc(9, "2026-01-05T10:00:00.000Z"));
    // Reported by the server: represented by its account (dated 2026-01-04), not by the local receipt.
    addDocument(uuid(10), "consolidated", doc(10, "2026-01-09T10:00:00.000Z"));
    addAccount(doc(10, "2026-01-04T10:00:00.000Z"));

    const CustomerPage page = DocumentHistory::customerDocumentsPage(db(), "name:awa");
    EXPECT_EQ(ids(page.items),
              (std::vector<std::string>{uuid(10), uuid(2), uuid(3), uuid(1), uuid(6), uuid(5), uuid(4)}));
    EXPECT_FALSE(page.next);
    // Document 10 would come first with either of its dates, so the order alone does not show
    // which one was used; this line does.
    EXPECT_EQ(page.items[0]["occurred_at"], "2026-01-04T10:00:00.000Z");
    EXPECT_EQ(page.items[0]["status"], "consolidated");
    EXPECT_EQ(page.items[1]["status"], "recorded_local");

    // The key holds only the digits of the phone, so "70 00 00 01" is found as 70000001.
    EXPECT_EQ(ids(DocumentHistory::customerDocumentsPage(db(), "phone:70000001").items),
              std::vector<std::string>{uuid(7)});
    EXPECT_TRUE(DocumentHistory::customerDocumentsPage(db(), "name:moussa").items.empty());
}

TEST_F(DocumentHistoryTest, CustomerPagesNeitherSkipNorRepeat) {
    // 130 documents of one customer, interleaved with others of the same phone digits that fold to other
    // keys and with namesakes, several sharing one date so that the id breaks the ties.
    std::set<std::string> expected;
    inOneCommit([&] {
        for (int n = 1; n <= 130; ++n) {
            char date[40]; // room for any int, as the compiler checks it
            // Up to seven consecutive numbers share a day: 1 to 6 fall on the 1st, 7 to 13 on the
            // 2nd, and 130 on the 19th, so each date is valid.
            std::snprintf(date, sizeof date, "2026-02-%02dT08:00:00.000Z", 1 + n / 7);
            // The spellings of name and phone vary, but the digits are the same throughout, and
            // the phone decides the customer key when there is one.
            json receipt = {{"sale_id", uuid(n)},
                            {"customer_name", n % 2 ? "Élodie" : "ELODIE"},
                            {"customer_phone", n % 3 ? "+226 70.11.22.33" : "(226) 70-11-22-33"},
                            {"occurred_at", date},
                            {"total_xof", 100}};
            // Every tenth document exists only as a server account, 13 of the 130, so pages have
            // to merge both sources without losing their place.
            if (n % 10 == 0) {
                addAccount(receipt);
            } else {
                addDocument(uuid(n), "recorded_local", receipt);
            }
            expected.insert(uuid(n));
            // A namesake without a phone, and another customer without one, on the same days.
            addDocument(uuid(1000 + n), "recorded_local",
                        {{"sale_id", uuid(1000 + n)},
                         {"customer_name", " élodie "},
                         {"occurred_at", date},
                         {"total_xof", 100}});
            addDocument(
                uuid(2000 + n), "recorded_local",
                {{"sale_id", uuid(2000 + n)}, {"customer_name", "Moussa"}, {"occurred_at", date}, {"total_xof", 100}});
        }
    });

    std::vector<std::string> seen;
    std::optional<CustomerCursor> cursor;
    std::vector<std::size_t> sizes;
    // The first pass has no cursor and starts at the newest document. The limit of ten pages ends
    // the loop if a cursor kept coming back.
    do {
        const CustomerPage page = DocumentHistory::customerDocumentsPage(db(), "phone:22670112233", cursor);
        sizes.push_back(page.items.size());
        for (const auto& item : page.items) {
            seen.push_back(item["sale_id"]);
        }
        cursor = page.next;
    } while (cursor && sizes.size() < 10);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{60, 60, 10}));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    // The set comparison finds missing or foreign documents but hides repeats; comparing the
    // counts reveals those.
    EXPECT_EQ(seen.size(), expected.size());

    // The namesakes without a phone page through their own key, reading past the other phone-less customer's
    // rows, which the query cannot tell apart, across several batches.
    std::set<std::string> namesakes;
    std::size_t namesakeRows = 0;
    sizes.clear();
    // A cursor belongs to the walk of one customer, so the second walk starts without one, and
    // sizes is emptied because it also bounds the loop.
    cursor.reset();
    do {
        const CustomerPage page = DocumentHistory::customerDocumentsPage(db(), "name:elodie", cursor);
        sizes.push_back(page.items.size());
        for (const auto& item : page.items) {
            // The key is trimmed, lower-cased and stripped of accents, yet the item keeps the name
            // as written. The spelling also proves that no document with a phone slipped in, since
            // those are written differently.
            EXPECT_EQ(item["customer_name"], " élodie ");
            namesakes.insert(item["sale_id"].get<std::string>());
            ++namesakeRows;
        }
        cursor = page.next;
    } while (cursor && sizes.size() < 10);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{60, 60, 10}));
    EXPECT_EQ(namesakes.size(), 130u);
    EXPECT_EQ(namesakeRows, 130u);
}

TEST_F(DocumentHistoryTest, OperationsRunAsJobsOfTheStore) {
    auto store = LocalStore::file(path("store.sqlite"));
    // The store has its own file, so the fixture helpers, which write to db(), cannot fill it. The
    // job inserts the rows itself and, like the helpers, reports each document to the index after
    // its insert.
    test::awaitTask(store->run([](SQLite::Database& db) {
        for (int n = 1; n <= 3; ++n) {
            sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                      {uuid(n), "e" + std::to_string(n), "recorded_local",
                       canonicalJson(sale(n, {{"customer_name", "Awa"}}))});
            journal_index::documentChanged(db, uuid(n));
        }
    }));
    const HistoryPage page = test::awaitTask(DocumentHistory::historyPage(*store, "stock_sale", {.pageSize = 2}));
    EXPECT_EQ(ids(page.items), (std::vector<std::string>{uuid(3), uuid(2)}));
    const HistoryPage rest =
        test::awaitTask(DocumentHistory::historyPage(*store, "stock_sale", {.before = page.next, .pageSize = 2}));
    EXPECT_EQ(ids(rest.items), std::vector<std::string>{uuid(1)});
    EXPECT_EQ(test::awaitTask(DocumentHistory::customerDocumentsPage(*store, "name:awa")).items.size(), 3u);
    EXPECT_EQ(test::awaitTask(DocumentHistory::localDocument(*store, uuid(2))).value()["status"], "recorded_local");
    // An error raised for the bad mode has to reach the caller through the awaited task as a
    // DomainError with its code intact. FAIL is reached only if nothing was thrown.
    try {
        test::awaitTask(DocumentHistory::historyPage(*store, "stock_sale", {.receiptMode = "x"}));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_receipt_mode");
    }
}

} // namespace
} // namespace tlr
