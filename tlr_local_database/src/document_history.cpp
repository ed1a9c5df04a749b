#include "tlr_local_database/document_history.h"

#include "document_json.h"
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
    document["status"] = row.text("status");
    return document;
}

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

// A column that json_extract filled: a text, or a number the document held instead.
std::string columnText(const sql::Value& value) {
    if (value.isText()) {
        return value.text();
    }
    if (value.isInteger()) {
        return std::to_string(value.integer());
    }
    return {};
}

// Server accounts count as "consolidated"; local documents take part while the server has not reported
// them and they are neither refused nor waiting for the server.
constexpr std::string_view kCustomerDocuments =
    "SELECT id,receipt,status,date,name,phone FROM ("
    "SELECT a.id AS id,a.snapshot AS receipt,'consolidated' AS status,"
    "COALESCE(julianday(json_extract(a.snapshot,'$.occurred_at')),0.0) AS date,"
    "json_extract(a.snapshot,'$.customer_name') AS name,"
    "TRIM(COALESCE(json_extract(a.snapshot,'$.customer_phone'),'')) AS phone FROM document_accounts a "
    "UNION ALL "
    "SELECT s.id,s.receipt,s.status,"
    "COALESCE(julianday(json_extract(s.receipt,'$.occurred_at')),0.0),"
    "json_extract(s.receipt,'$.customer_name'),"
    "TRIM(COALESCE(json_extract(s.receipt,'$.customer_phone'),'')) FROM local_sales s "
    "WHERE s.status IN ('recorded_local','consolidated') "
    "AND NOT EXISTS (SELECT 1 FROM document_accounts x WHERE x.id=s.id))";

} // namespace

HistoryPage DocumentHistory::historyPage(SQLite::Database& db, const std::string& documentType,
                                         const HistoryQuery& query) {
    std::vector<std::string_view> conditions = {"COALESCE(json_extract(s.receipt,'$.document_type'),'stock_sale')=?"};
    std::vector<sql::Value> params = {documentType};
    if (query.receiptMode) {
        params.emplace_back(stockReceiptMode(*query.receiptMode, 4));
        conditions.push_back("COALESCE(json_extract(s.receipt,'$.receipt_mode'),'standard')=?");
    }
    if (query.fullyPaidOnly) {
        conditions.push_back("s.status NOT IN ('rejected','conflict_review','awaiting_server')");
    }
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
            if (static_cast<int>(page.items.size()) == pageSize) {
                page.next = lastCollected;
                return page;
            }
            lastCollected = row.integer("position");
            page.items.push_back(std::move(document));
        }
        if (static_cast<int>(rows.size()) <= pageSize) {
            return page;
        }
        // Only skipped rows can leave the page short of a full batch: read on from the last row seen.
        before = rows.back().integer("position");
    }
}

CustomerPage DocumentHistory::customerDocumentsPage(SQLite::Database& db, const std::string& customerKey,
                                                    const std::optional<CustomerCursor>& cursor) {
    static constexpr std::string_view phonePrefix = "phone:";
    const bool byPhone = customerKey.rfind(phonePrefix, 0) == 0;
    std::vector<std::string_view> conditions = {"TRIM(COALESCE(name,''))<>''"};
    std::vector<sql::Value> params;
    if (byPhone) {
        conditions.push_back("REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(phone,'+',''),' ',''),'(',''),')',''),"
                             "'.',''),'-','')=?");
        params.emplace_back(customerKey.substr(phonePrefix.size()));
    } else {
        // A customer known by name has given no phone: documents with a phone belong to a "phone:" key.
        conditions.push_back("phone=''");
    }
    const std::string base = std::string(kCustomerDocuments) + " WHERE " + joined(conditions);
    const std::string firstBatch = base + " ORDER BY date DESC,id DESC LIMIT ?";
    const std::string laterBatch = base + " AND (date,id)<(?,?) ORDER BY date DESC,id DESC LIMIT ?";

    CustomerPage page;
    std::optional<CustomerCursor> position = cursor;
    CustomerCursor lastCollected;
    while (true) {
        std::vector<sql::Value> batchParams = params;
        if (position) {
            batchParams.emplace_back(position->date);
            batchParams.emplace_back(position->id);
        }
        batchParams.emplace_back(kCustomerPageSize + 1);
        const auto rows = sql::selectAll(db, position ? laterBatch : firstBatch, batchParams);
        for (const auto& row : rows) {
            const std::string phone = columnText(row.at("phone"));
            const std::string key =
                phone.empty() ? "name:" + customerSearch(columnText(row.at("name"))) : "phone:" + phoneDigits(phone);
            if (key != customerKey) {
                continue;
            }
            if (static_cast<int>(page.items.size()) == kCustomerPageSize) {
                page.next = lastCollected;
                return page;
            }
            json document = storedObject(row.text("receipt"));
            document["status"] = row.text("status");
            lastCollected = {row.at("date").real(), row.text("id")};
            page.items.push_back(std::move(document));
        }
        if (static_cast<int>(rows.size()) <= kCustomerPageSize) {
            return page;
        }
        position = CustomerCursor{rows.back().at("date").real(), rows.back().text("id")};
    }
}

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
    return store.run([documentType = std::move(documentType), query = std::move(query)](SQLite::Database& db) {
        return historyPage(db, documentType, query);
    });
}

QCoro::Task<CustomerPage> DocumentHistory::customerDocumentsPage(LocalStore& store, std::string customerKey,
                                                                 std::optional<CustomerCursor> cursor) {
    return store.run([customerKey = std::move(customerKey), cursor = std::move(cursor)](SQLite::Database& db) {
        return customerDocumentsPage(db, customerKey, cursor);
    });
}

QCoro::Task<std::optional<json>> DocumentHistory::localDocument(LocalStore& store, std::string documentId) {
    return store.run(
        [documentId = std::move(documentId)](SQLite::Database& db) { return localDocument(db, documentId); });
}

} // namespace tlr
