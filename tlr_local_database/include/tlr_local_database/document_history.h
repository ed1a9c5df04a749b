#pragma once

#include <QCoro/QCoroTask>
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

class LocalStore;

// A page of the register's journal, newest first. `next` is the journal position to pass as `before` for the
// following page, or nothing at the end; pages never overlap or skip a document, whatever is recorded
// between two calls.
struct HistoryPage {
    std::vector<nlohmann::json> items{};
    std::optional<std::int64_t> next = std::nullopt;
};

// The options of historyPage.
struct HistoryQuery {
    // Only documents recorded before this journal position (the `next` of the previous page).
    std::optional<std::int64_t> before = std::nullopt;
    // Only documents settled in full (and not refused, in review or awaiting the server).
    bool fullyPaidOnly = false;
    // Clamped to 1..100.
    int pageSize = 60;
    // "standard" or "grocery"; a document recorded before receipt modes existed counts as "standard".
    std::optional<std::string> receiptMode = std::nullopt;
};

// Where a customer page resumes: the Julian day of the last document's "occurred_at" (0 when missing or
// unreadable) and its id.
struct CustomerCursor {
    double date = 0.0;
    std::string id{};
    bool operator==(const CustomerCursor&) const = default;
};

struct CustomerPage {
    std::vector<nlohmann::json> items{};
    std::optional<CustomerCursor> next = std::nullopt;
};

// Read-only pages of documents. A history document is the stored receipt with every key of its server
// account copied over it, then "status" set to the local status (which wins over the server's).
//
// Each operation comes twice: a synchronous function over the connection and a task that runs it as one job
// on the store's worker. Every value is bound as a parameter; the queries are assembled from fixed texts.
struct DocumentHistory {
    static constexpr int kCustomerPageSize = 60;

    // Documents of one type ("stock_sale" or "manual_invoice"; a document without a type is a stock sale).
    // Fails "invalid_receipt_mode" for a mode other than the two; with `fullyPaidOnly`, a document whose
    // figures are inconsistent fails the page ("invalid_balance", ...).
    static HistoryPage historyPage(SQLite::Database& db, const std::string& documentType,
                                   const HistoryQuery& query = {});

    // Up to 60 documents of one customer, by "phone:<digits>" or "name:<folded name>" as in the customer
    // directory, latest first (by date, then id), undated documents last. Documents the server reported
    // are returned as its account, local ones as their receipt, each with "status".
    static CustomerPage customerDocumentsPage(SQLite::Database& db, const std::string& customerKey,
                                              const std::optional<CustomerCursor>& cursor = std::nullopt);

    // The history document of one of this register's documents, or nothing (also for a document known only
    // as a server account).
    static std::optional<nlohmann::json> localDocument(SQLite::Database& db, const std::string& documentId);

    // ---- The same, as jobs on the store's worker. ----
    static QCoro::Task<HistoryPage> historyPage(LocalStore& store, std::string documentType, HistoryQuery query = {});
    static QCoro::Task<CustomerPage> customerDocumentsPage(LocalStore& store, std::string customerKey,
                                                           std::optional<CustomerCursor> cursor = std::nullopt);
    static QCoro::Task<std::optional<nlohmann::json>> localDocument(LocalStore& store, std::string documentId);
};

} // namespace tlr
