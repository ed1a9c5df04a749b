/*
 * Reads pages of stored documents from the journal, newest first, either by document type or by
 * customer, and single local documents by id. Both kinds of page ask for one row more than they
 * show, and that extra row decides whether a cursor to the next page is returned. The type history
 * starts from local sales and lays the server's account over the receipt, while the customer's
 * page shows the account in place of the receipt. Nothing here writes, and the LocalStore
 * overloads pass the synchronous methods to the store as closures.
 */
#include "tlr_local_database/document_history.h"

#include "document_json.h"
#include "journal_terms.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/receipt_contract.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sql.h"

#include <algorithm>

namespace tlr {

using document_json::storedObject;
using nlohmann::json;

namespace {

// The receipt with the server's account over it; the local status has the last word.
json historyDocument(const sql::Row& row) {
    json document = storedObject(row.text("receipt"));
    if (!row.isNull("snapshot")) {
        // Every key of the account replaces the receipt's, also with a null.
        document.update(storedObject(row.text("snapshot")));
    }
    // Set after the merge, otherwise a "status" key in the account would replace the local one.
    document["status"] = row.text("status");
    return document;
}

// An empty list gives empty text, which would leave a bare WHERE in the query; historyPage always
// puts in the document type first.
std::string joined(const std::vector<std::string_view>& conditions) {
    std::string text;
    for (const auto& condition : conditions) {
        if (!text.empty()) {
            text += " AND ";
        }
        text += condition;
    }
    return text;
}

} // namespace

HistoryPage DocumentHistory::historyPage(SQLite::Database& db, const std::string& documentType,
                                         const HistoryQuery& query) {
    // Placeholders are filled by position, so a condition with a "?" and its parameter must be
    // added in the same order. The row limit and page size come last.
    std::vector<std::string_view> conditions = {TLR_DOCUMENT_TYPE(s.receipt) "=?"};
    std::vector<sql::Value> params = {documentType};
    if (query.receiptMode) {
        params.emplace_back(stockReceiptMode(*query.receiptMode, 4));
        conditions.push_back(TLR_RECEIPT_MODE(s.receipt) "=?");
    }
    if (query.fullyPaidOnly) {
        conditions.push_back("s.status NOT IN ('rejected','conflict_review','awaiting_server')");
    }
    // A page size of 0 becomes 1 and 500 becomes 100, so the loop below always has room for a
    // document.
    const int pageSize = std::clamp(query.pageSize, 1, 100);
    const std::string base = "SELECT s.rowid AS position,s.receipt,s.status,a.snapshot FROM local_sales s "
                             "LEFT JOIN document_accounts a ON a.id=s.id WHERE " +
                             joined(conditions);
    const std::string firstBatch = base + " ORDER BY s.rowid DESC LIMIT ?";
    const std::string laterBatch = base + " AND s.rowid<? ORDER BY s.rowid DESC LIMIT ?";

    HistoryPage page;
    std::optional<std::int64_t> before = query.before;
    std::int64_t lastCollected = 0;
    while (true) {
        // Starts again from the fixed parameters, because the position to read before changes with
        // each batch.
        std::vector<sql::Value> batchParams = params;
        if (before) {
            batchParams.emplace_back(*before);
        }
        batchParams.emplace_back(pageSize + 1);
        const auto rows = sql::selectAll(db, before ? laterBatch : firstBatch, batchParams);
        for (const auto& row : rows) {
            json document = historyDocument(row);
            if (query.fullyPaidOnly && !documentFullyPaid(document)) {
                continue;
            }
            // A cursor is set only once a further matching document has been found, so it never
            // leads to an empty page. With a page size of 20, the 21st match stops the reading and
            // `next` is the position of the 20th; the following page starts just below it and
            // reads the 21st again.
            if (static_cast<int>(page.items.size()) == pageSize) {
                page.next = lastCollected;
                return page;
            }
            lastCollected = row.integer("position");
            page.items.push_back(std::move(document));
        }
        // A batch shorter than asked for means the table has no more rows. With a page size of 20,
        // 21 rows of which 15 are fully paid send the loop on for more, while 20 rows or fewer end
        // the page without a cursor.
        if (static_cast<int>(rows.size()) <= pageSize) {
            return page;
        }
        // Only skipped rows can leave the page short of a full batch: read on from the last row seen.
        before = rows.back().integer("position");
    }
}

CustomerPage DocumentHistory::customerDocumentsPage(SQLite::Database& db, const std::string& customerKey,
                                                    const std::optional<CustomerCursor>& cursor) {
    // Through the customer rows kept with each write, in the order of their index: a page reads its own rows
    // and the one after them, however many documents the journal holds.
    static constexpr std::string_view base =
        "SELECT c.id AS id,c.day AS date,COALESCE(a.snapshot,s.receipt) AS receipt,"
        "CASE WHEN a.id IS NULL THEN s.status ELSE 'consolidated' END AS status FROM directory_documents c "
        "LEFT JOIN document_accounts a ON a.id=c.id LEFT JOIN local_sales s ON s.id=c.id WHERE c.customer_key=?";
    static const std::string firstBatch = std::string(base) + " ORDER BY c.day DESC,c.id DESC LIMIT ?";
    // Compares day and id as a pair, matching the sort order. After a cursor on id "b", the page
    // goes on with smaller ids of the same day and then with earlier days, so documents sharing a
    // day are neither repeated nor lost.
    static const std::string laterBatch =
        std::string(base) + " AND (c.day,c.id)<(?,?) ORDER BY c.day DESC,c.id DESC LIMIT ?";

    std::vector<sql::Value> params = {customerKey};
    if (cursor) {
        params.emplace_back(cursor->date);
        params.emplace_back(cursor->id);
    }
    params.emplace_back(kCustomerPageSize + 1);
    const auto rows = sql::selectAll(db, cursor ? laterBatch : firstBatch, params);

    CustomerPage page;
    for (const auto& row : rows) {
        // Reached only when the extra row exists. The cursor is taken from the last row shown, not
        // from the extra one, because the next page starts strictly after it.
        if (static_cast<int>(page.items.size()) == kCustomerPageSize) {
            const sql::Row& last = rows[static_cast<std::size_t>(kCustomerPageSize - 1)];
            page.next = CustomerCursor{last.at("date").real(), last.text("id")};
            break;
        }
        json document = storedObject(row.text("receipt"));
        document["status"] = row.text("status");
        page.items.push_back(std::move(document));
    }
    return page;
}

// Finds a document by its exact id among the local sales. One known only through a server account
// gives nothing here.
std::optional<json> DocumentHistory::localDocument(SQLite::Database& db, const std::string& documentId) {
    const auto row = sql::selectOptional(db,
                                         "SELECT s.receipt,s.status,a.snapshot FROM local_sales s "
                                         "LEFT JOIN document_accounts a ON a.id=s.id WHERE s.id=?",
                                         {documentId});
    if (!row) {
        return std::nullopt;
    }
    return historyDocument(*row);
}

QCoro::Task<HistoryPage> DocumentHistory::historyPage(LocalStore& store, std::string documentType, HistoryQuery query) {
    return store.read([documentType = std::move(documentType), query = std::move(query)](SQLite::Database& db) {
        return historyPage(db, documentType, query);
    });
}

QCoro::Task<CustomerPage> DocumentHistory::customerDocumentsPage(LocalStore& store, std::string customerKey,
                                                                 std::optional<CustomerCursor> cursor) {
    return store.read([customerKey = std::move(customerKey), cursor = std::move(cursor)](SQLite::Database& db) {
        return customerDocumentsPage(db, customerKey, cursor);
    });
}

QCoro::Task<std::optional<json>> DocumentHistory::localDocument(LocalStore& store, std::string documentId) {
    // A receipt waits for it: it never queues behind the lists' readings.
    return store.readAtOnce(
        [documentId = std::move(documentId)](SQLite::Database& db) { return localDocument(db, documentId); });
}

} // namespace tlr
