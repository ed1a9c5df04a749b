#pragma once

#include <QCoro/QCoroTask>
#include <SQLiteCpp/Database.h>

#include "tlr_local_database/kept_list.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

class LocalStore;

// The register's copy of the server's document accounts (what is due and paid on each sale or manual
// invoice), the payment requests staged before they are sent, and the lists derived from both.
//
// Each operation comes twice: a synchronous function over the connection (it joins the caller's
// transaction when there is one) and a task that runs it as one job on the store's worker.
//
// The payment road: stageDocumentPayment, POST the request, cacheDocumentAccounts with the account the
// server answers; when pendingDocumentPayment still finds the request pending, the answer did not carry it.
// A definitive refusal leads to rejectDocumentPayment. Resending a staged request after a lost answer is
// safe: staging the same content under the same operation id is accepted again without change.
struct DocumentAccountCache {
    // What a server payment that differs from the request staged under its id does to a batch: fail it whole
    // (the payment road, where the cashier sees the refusal and nothing is kept), or set the request aside as
    // "rejected" with "invalid_payment_ack" and keep what the server reports (the document changes, which
    // would otherwise fetch and refuse the same page at every round).
    enum class AckMismatch { fail, setAside };

    // Stores server accounts in one transaction. Each must be an object with a UUID "sale_id", an integer
    // "total_xof" not below what was paid, and a "change_sequence" 1..9e12; an older sequence never replaces
    // a newer snapshot. Its "payments" are cached (first report wins), and a payment whose id is a staged
    // request's operation id marks that request "recorded" when document, amount, method and reference agree
    // (null reference = ""), else as `mismatch` says. The cursor, when given, is
    // stored as "document_cursor", also for an empty list; a failure leaves it unchanged.
    static void cacheDocumentAccounts(SQLite::Database& db, const std::vector<nlohmann::json>& accounts,
                                      std::optional<std::int64_t> cursor = std::nullopt,
                                      AckMismatch mismatch = AckMismatch::fail);

    // Stages a payment request {"operation_id", "document_id", "amount_xof", "method", "reference", ...}
    // as "pending". The same content under the same operation id is accepted again; other content, or a
    // request already rejected, fails "idempotency_collision"; a new operation on a document that already has
    // a pending request fails "payment_pending".
    static void stageDocumentPayment(SQLite::Database& db, const nlohmann::json& request);

    // The pending request of a document, or nothing.
    static std::optional<nlohmann::json> pendingDocumentPayment(SQLite::Database& db, const std::string& documentId);

    // Marks a pending request rejected for good with the server's error code; leaves any other state alone.
    static void rejectDocumentPayment(SQLite::Database& db, const std::string& operationId,
                                      const std::string& errorCode);

    // The stored server account of a document, or nothing.
    static std::optional<nlohmann::json> documentAccount(SQLite::Database& db, const std::string& documentId);

    // One entry per customer over the server accounts and the local documents not yet on the server
    // ("recorded_local" or "consolidated"), named documents only:
    // {"key" ("phone:<digits>" or "name:<folded name>"), "name", "phone", "purchases", "total_xof",
    //  "balance_due_xof", "last_purchase"}, latest purchase first. A document whose name, phone or amounts
    // break the rules is left out on its own; a stored document that is not an object fails "invalid_json".
    static std::vector<nlohmann::json> customerDirectory(SQLite::Database& db);
    // The same with each entry's place (its id is the key), whole when `revision` is nothing (or later than the
    // journal's), else the entries of the customers changed after it; one snapshot of the journal.
    static ListReading customerDirectorySince(SQLite::Database& db, std::optional<std::int64_t> revision);

    // Documents with something due or a pending payment request: server accounts ("consolidated") and local
    // documents not yet on the server except "rejected" and "conflict_review". Each is the stored document
    // with "status" and "pending_payment" (the request, or null), latest "occurred_at" first.
    static std::vector<nlohmann::json> receivables(SQLite::Database& db);
    // The same with each document's place (its id is the document's), whole when `revision` is nothing (or later
    // than the journal's), else the documents changed after it; one snapshot of the journal.
    static ListReading receivablesSince(SQLite::Database& db, std::optional<std::int64_t> revision);
    // The same reading with each document as the entry its list keeps (ReceivableEntry::of of the document above),
    // the document being read whole by `receivable` when needed.
    static ReceivableReading receivableEntriesSince(SQLite::Database& db, std::optional<std::int64_t> revision);
    // One document as the receivables list shows it whole (its account, else its local document, with "status" and
    // "pending_payment"), whether or not anything is still due on it; none when the journal holds neither.
    static std::optional<nlohmann::json> receivable(SQLite::Database& db, const std::string& documentId);
    // One document as a list of receivables that reflects `revision` takes it after a write to that document
    // alone (a payment recorded): a reading of the changes since `revision` that holds only that document (its
    // entry, or none when it left the list) and is labelled with `revision` itself, so that the list's next
    // reading from there still brings every change since, that one included.
    static ReceivableReading receivableChange(SQLite::Database& db, const std::string& documentId,
                                              std::int64_t revision);

    // ---- The same, as jobs on the store's worker. ----
    static QCoro::Task<> cacheDocumentAccounts(LocalStore& store, std::vector<nlohmann::json> accounts,
                                               std::optional<std::int64_t> cursor = std::nullopt,
                                               AckMismatch mismatch = AckMismatch::fail);
    static QCoro::Task<> stageDocumentPayment(LocalStore& store, nlohmann::json request);
    static QCoro::Task<std::optional<nlohmann::json>> pendingDocumentPayment(LocalStore& store, std::string documentId);
    static QCoro::Task<> rejectDocumentPayment(LocalStore& store, std::string operationId, std::string errorCode);
    static QCoro::Task<std::optional<nlohmann::json>> documentAccount(LocalStore& store, std::string documentId);
    static QCoro::Task<std::vector<nlohmann::json>> customerDirectory(LocalStore& store);
    static QCoro::Task<std::vector<nlohmann::json>> receivables(LocalStore& store);
    static QCoro::Task<ListReading> customerDirectorySince(LocalStore& store, std::optional<std::int64_t> revision);
    static QCoro::Task<ListReading> receivablesSince(LocalStore& store, std::optional<std::int64_t> revision);
    static QCoro::Task<ReceivableReading> receivableEntriesSince(LocalStore& store,
                                                                 std::optional<std::int64_t> revision);
    // Read at once (LocalStore::readAtOnce): a receipt or a card waits for it, never behind the lists' readings.
    static QCoro::Task<std::optional<nlohmann::json>> receivable(LocalStore& store, std::string documentId);
    static QCoro::Task<ReceivableReading> receivableChange(LocalStore& store, std::string documentId,
                                                           std::int64_t revision);
};

} // namespace tlr
