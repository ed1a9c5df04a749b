/*
 * Keeps the server's document accounts and the payment requests staged against them in the local
 * SQLite journal, and reads back the customer directory and the list of documents with an amount
 * due. A staged request ends as recorded when an account brings a payment with its id and content,
 * or as rejected when the content differs or the caller says so. The writes run in
 * sql::withTransaction and report the documents they affect to journal_index, whose revisions let
 * a later reading fetch just what changed since the last one. Such a reading works over a single
 * snapshot and returns either those changes or the whole list. The LocalStore overloads wrap the
 * synchronous methods in closures that the store runs.
 */
#include "tlr_local_database/document_account_cache.h"

#include "document_json.h"
#include "journal_terms.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/kept_list.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sql.h"

#include <algorithm>
#include <type_traits>

namespace tlr {

using document_json::member;
using document_json::storedObject;
using nlohmann::json;

namespace {

[[noreturn]] void failJson() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

[[noreturn]] void failPaymentAck() {
    throw DomainError("invalid_payment_ack", "Le règlement reçu ne correspond pas à la demande conservée.");
}

// A scalar of a server payment as an SQL value; the columns it fills are plain texts and integers.
sql::Value scalar(const json& value) {
    if (value.is_null()) {
        return nullptr;
    }
    // The bounds are the full int64 range, so the sign and size of an amount are not judged here.
    // A fraction, a boolean, an array or an object matches none of the three cases and ends in
    // failJson.
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return checkedInt(value, "amount", INT64_MIN, INT64_MAX);
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    failJson();
}

// Two document ids name the same document when they are the same UUID, whatever the letter case: a request
// staged with an upper-case id must still match the account the server reports in lower case.
bool sameDocument(const json& id, const std::string& saleId) {
    // Only the JSON side is trimmed and lowered. The right side is compared as it stands, so the
    // caller has to pass an id already in that form; cacheAccount passes the result of uuidValue.
    return id.is_string() && toUtf8(trimmedText(toQString(id.get_ref<const std::string&>())).toLower()) == saleId;
}

// Makes a null reference equal to an empty one, so that a request staged with null still matches a
// payment reported with "".
json referenceOf(const json& object) {
    const json& reference = member(object, "reference");
    return reference.is_null() ? json("") : reference;
}

// Settles the staged request, if there is one, that a server payment answers. The payment's id is
// the operation_id under which stageDocumentPayment stored the request, which is how the two meet.
// A payment without a staged request, such as one taken on another device, changes nothing here.
void matchStagedRequest(SQLite::Database& db, const std::string& paymentId, const json& payment,
                        const std::string& saleId, DocumentAccountCache::AckMismatch mismatch) {
    const auto staged =
        sql::selectOptional(db, "SELECT document_id,request FROM pending_document_payments WHERE id=?", {paymentId});
    if (!staged) {
        return;
    }
    // The request's document shows it in the receivables list (a mismatched one may name another document).
    journal_index::documentTouched(db, staged->text("document_id"));
    // Id alone is not enough: both sides must name this account's document and agree on amount,
    // method and reference. A request for 5000 in cash answered by a payment of 5000 by card is a
    // mismatch, although the ids and amounts are equal.
    const json request = storedObject(staged->text("request"));
    const bool same =
        sameDocument(member(request, "document_id"), saleId) && sameDocument(member(payment, "document_id"), saleId) &&
        member(request, "amount_xof") == member(payment, "amount_xof") &&
        member(request, "method") == member(payment, "method") && referenceOf(request) == referenceOf(payment);
    if (!same) {
        // In fail mode the exception leaves through the transaction callback before the account is
        // stored. In the other mode the request is marked and cacheAccount goes on, so the account
        // and its payments are still kept.
        if (mismatch == DocumentAccountCache::AckMismatch::fail) {
            failPaymentAck();
        }
        // The server holds another payment under this id: the request as staged will never be recorded. A
        // request already recorded keeps that state.
        sql::exec(db,
                  "UPDATE pending_document_payments SET state='rejected',last_error='invalid_payment_ack' "
                  "WHERE id=? AND state='pending'",
                  {paymentId});
        return;
    }
    // Also from "rejected": the server has the payment after all, so it counts.
    sql::exec(db, "UPDATE pending_document_payments SET state='recorded',last_error=NULL WHERE id=?", {paymentId});
}

// Stores one server account: it checks the totals, settles staged requests, adds payments to the
// payment cache, then replaces the snapshot if this one is not older. It must run inside the
// caller's transaction, because an error at a later payment comes after rows have already been
// written for the earlier ones.
void cacheAccount(SQLite::Database& db, const json& account, DocumentAccountCache::AckMismatch mismatch) {
    if (!account.is_object()) {
        failJson();
    }
    const std::string saleId = uuidValue(member(account, "sale_id"), "sale_id");
    const std::int64_t total = checkedInt(member(account, "total_xof"), "total");
    // An account may be paid in full but not beyond: with a total of 10000, a paid amount of 10000
    // passes and 10001 is refused.
    if (total < documentPaid(account)) {
        throw DomainError("invalid_balance", "Solde de facture incohérent.");
    }
    const std::int64_t sequence = checkedInt(member(account, "change_sequence"), "change_sequence", 1);

    const json& payments = member(account, "payments");
    if (!payments.is_null() && !payments.is_array()) {
        failJson();
    }
    // Null payments count as an empty list and the loop does not run; any other value that is not
    // an array was refused just above.
    for (const json& payment : payments.is_array() ? payments : json::array()) {
        if (!payment.is_object()) {
            failJson();
        }
        const std::string paymentId = uuidValue(member(payment, "id"), "payment_id");
        matchStagedRequest(db, paymentId, payment, saleId, mismatch);
        // The server repeats known payments with each reading of an account, so a known id is
        // skipped and its first row stays as it was.
        sql::exec(db,
                  "INSERT INTO document_payment_cache(id,document_id,amount_xof,method,created_at,device_id) "
                  "VALUES(?,?,?,?,?,?) ON CONFLICT(id) DO NOTHING",
                  {paymentId, saleId, scalar(member(payment, "amount_xof")), scalar(member(payment, "method")),
                   scalar(member(payment, "created_at")), scalar(member(payment, "device_id"))});
    }
    // An older account never overwrites a newer one. With sequence 7 stored, 6 leaves the row
    // alone, while 7 or 8 replaces it. Equal sequences replace too, so reading the same state
    // again is harmless. The payments above are handled in either case, even when the snapshot
    // turns out to be older.
    sql::exec(
        db,
        "INSERT INTO document_accounts(id,sequence,snapshot) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
        "sequence=excluded.sequence,snapshot=excluded.snapshot WHERE excluded.sequence>=document_accounts.sequence",
        {saleId, sequence, canonicalJson(account)});
    // Called whether or not the upsert replaced the snapshot, since the payments may have changed
    // the state of a request.
    journal_index::documentChanged(db, saleId);
}

// "total_xof > paid" as the receivables list reads it: "paid_xof", else "collected_xof", else 0.
bool hasAmountDue(const json& document) {
    // Gives nothing for a missing, null or fractional number, which lets the caller fall through
    // to the next field instead of failing the whole list.
    const auto integer = [](const json& v) -> std::optional<std::int64_t> {
        if (v.is_number_integer() || v.is_number_unsigned()) {
            return checkedInt(v, "total", INT64_MIN, INT64_MAX);
        }
        return std::nullopt;
    };
    const auto total = integer(member(document, "total_xof"));
    if (!total) {
        return false;
    }
    std::int64_t paid = 0;
    // An integer "paid_xof" wins even when "collected_xof" is larger. With a total of 10000,
    // "paid_xof" 4000 and "collected_xof" 10000, the document still has an amount due.
    if (const auto p = integer(member(document, "paid_xof"))) {
        paid = *p;
    } else if (const auto c = integer(member(document, "collected_xof"))) {
        paid = *c;
    }
    return *total > paid;
}

// Puts a whole reading in the list's order.
template <typename Item> void sortReading(BasicListReading<Item>& reading) {
    // Places and items are parallel vectors, so the sort runs on indexes and both are rebuilt from
    // the same order. Sorting either one alone would attach entries to the wrong places.
    std::vector<std::size_t> order(reading.places.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // std::sort does not keep the order of equal elements, so ties have to be decided by what the
    // places hold, not by the order in which rows arrived.
    std::sort(order.begin(), order.end(),
              [&reading](std::size_t a, std::size_t b) { return comesBefore(reading.places[a], reading.places[b]); });
    std::vector<ListPlace> places;
    std::vector<Item> items;
    places.reserve(order.size());
    items.reserve(order.size());
    // Elements are moved out only now that sorting is over, because the comparison reads
    // reading.places.
    for (const std::size_t i : order) {
        places.push_back(std::move(reading.places[i]));
        items.push_back(std::move(reading.items[i]));
    }
    reading.places = std::move(places);
    reading.items = std::move(items);
}

// Reads `body` over one snapshot of the journal, so that the revision it reports and the rows it reads agree.
template <typename Body> auto inOneSnapshot(SQLite::Database& db, Body body) -> decltype(body()) {
    // SQLite does not nest BEGIN. Inside a caller's transaction the body simply runs in that one,
    // and its commit or rollback stays with the caller.
    if (sql::inTransaction(db)) {
        return body();
    }
    // A plain BEGIN takes no lock yet: the snapshot is fixed by the first read in the body and
    // holds until COMMIT.
    db.exec("BEGIN");
    try {
        auto reading = body();
        db.exec("COMMIT");
        return reading;
    } catch (...) {
        // Ends the transaction before the error goes on, otherwise the connection would stay
        // inside it and the next call would take the branch for nested use.
        db.exec("ROLLBACK");
        throw;
    }
}

} // namespace

// Stores a batch of accounts and, when given, the cursor reached with them. Both share one
// transaction, so the stored cursor cannot run ahead of the accounts it stands for. Without a
// cursor the stored one is left alone.
void DocumentAccountCache::cacheDocumentAccounts(SQLite::Database& db, const std::vector<json>& accounts,
                                                 std::optional<std::int64_t> cursor, AckMismatch mismatch) {
    sql::withTransaction(db, [&](SQLite::Database& tx) {
        for (const json& account : accounts) {
            cacheAccount(tx, account, mismatch);
        }
        if (cursor) {
            device_state::setMeta(tx, "document_cursor", std::to_string(*cursor));
        }
    });
}

// Keeps a payment request before the server has confirmed it, under its operation_id. Repeating
// the same request is accepted without effect, which lets a caller retry after an interruption.
// The content is checked before the transaction opens, so a malformed request touches nothing.
void DocumentAccountCache::stageDocumentPayment(SQLite::Database& db, const json& request) {
    if (!request.is_object()) {
        failJson();
    }
    const std::string operationId = uuidValue(member(request, "operation_id"), "operation_id");
    const std::string documentId = uuidValue(member(request, "document_id"), "document_id");
    // Called for its check alone, with a minimum of 1; the amount stays in the request text. The
    // reference below is likewise only checked.
    checkedInt(member(request, "amount_xof"), "amount", 1);
    const std::string method = requiredText(member(request, "method"), "method");
    if (method != "cash" && method != "mobile_money" && method != "card") {
        throw DomainError("unsupported_payment", "Moyen de paiement non pris en charge.");
    }
    customerName(member(request, "reference"));
    // This text is both what is stored and what a repeated request is compared with, so two
    // requests count as the same when their canonical forms are equal.
    const std::string text = canonicalJson(request);

    sql::withTransaction(db, [&](SQLite::Database& tx) {
        const auto existing =
            sql::selectOptional(tx, "SELECT request,state FROM pending_document_payments WHERE id=?", {operationId});
        if (!existing) {
            // A document has at most one pending request. If operation A is pending for an
            // invoice, staging operation B for it fails with "payment_pending", while staging A
            // again with the same content passes. Once A is recorded or rejected, B can be staged.
            if (pendingDocumentPayment(tx, documentId)) {
                throw DomainError("payment_pending", "Reprenez le règlement déjà en attente pour cette facture.");
            }
            sql::exec(tx, "INSERT INTO pending_document_payments(id,document_id,request) VALUES(?,?,?)",
                      {operationId, documentId, text});
            journal_index::documentTouched(tx, documentId);
            return;
        }
        // A rejected operation id is spent: even the same content is refused under it, and a new
        // attempt needs a new operation_id. A recorded one with the same content passes quietly.
        if (existing->text("request") != text || existing->text("state") == "rejected") {
            throw DomainError("idempotency_collision", "Ce règlement possède déjà un autre contenu.");
        }
    });
}

// Finds the request still waiting for a document; recorded and rejected ones do not count. The id
// is matched exactly as given, without the trimming and lower case that receivable applies.
std::optional<json> DocumentAccountCache::pendingDocumentPayment(SQLite::Database& db, const std::string& documentId) {
    const auto row = sql::selectOptional(
        db, "SELECT request FROM pending_document_payments WHERE document_id=? AND state='pending'", {documentId});
    if (!row) {
        return std::nullopt;
    }
    return storedObject(row->text("request"));
}

void DocumentAccountCache::rejectDocumentPayment(SQLite::Database& db, const std::string& operationId,
                                                 const std::string& errorCode) {
    sql::withTransaction(db, [&](SQLite::Database& tx) {
        // Acts on a pending request only, so a late refusal cannot undo a payment already
        // recorded, and an unknown id has no effect. The document is looked up afterwards because
        // the caller knows just the operation, and it is reported only when a row really changed.
        if (sql::exec(tx,
                      "UPDATE pending_document_payments SET state='rejected',last_error=? WHERE id=? AND "
                      "state='pending'",
                      {errorCode, operationId}) > 0) {
            journal_index::documentTouched(
                tx, sql::selectOne(tx, "SELECT document_id FROM pending_document_payments WHERE id=?", {operationId})
                        .text("document_id"));
        }
    });
}

// Returns the last account snapshot kept for the document, as the server sent it and without the
// local status or request. A sale known only on this device gives nothing.
std::optional<json> DocumentAccountCache::documentAccount(SQLite::Database& db, const std::string& documentId) {
    const auto row = sql::selectOptional(db, "SELECT snapshot FROM document_accounts WHERE id=?", {documentId});
    if (!row) {
        return std::nullopt;
    }
    return storedObject(row->text("snapshot"));
}

namespace {

// A stored document that is not an object is a damaged journal and fails the directory; any other document it
// cannot count (a phone such as "12 34" from another channel or an older server, a name with a control
// character, a balance above its total) is left out on its own, so that it does not take every other customer
// with it.
void failOnDamagedDocument(SQLite::Database& db) {
    // One damaged document is enough to fail. Ordering by place makes the same one reported each
    // time when there are several.
    if (const auto failed = sql::selectOptional(db,
                                                "SELECT failure_code,failure_message FROM directory_documents "
                                                "WHERE failure_code='invalid_json' ORDER BY place LIMIT 1")) {
        throw DomainError(failed->text("failure_code"), failed->text("failure_message"));
    }
}

constexpr std::string_view kDirectoryColumns =
    "SELECT customer_key,name,phone,purchases,total_xof,balance_due_xof,last_purchase FROM customer_directory";

// A customer's entry from its row, the `refused` documents the directory could not count taken out of it: out
// of the purchases, and out of the name, phone and date, which come from the latest document that counts. An
// entry left with none is dropped. Refused documents add nothing to the sums. Its place: latest purchase first,
// then (among equal dates) the order of the rows before the refused documents were taken out.
void addDirectoryEntry(SQLite::Database& db, const sql::Row& row, std::int64_t refused, ListReading& reading) {
    const std::string key = row.text("customer_key");
    json entry = {{"key", key},
                  {"name", row.text("name")},
                  {"phone", row.text("phone")},
                  {"purchases", row.integer("purchases")},
                  {"total_xof", row.integer("total_xof")},
                  {"balance_due_xof", row.integer("balance_due_xof")},
                  {"last_purchase", row.text("last_purchase")}};
    if (refused > 0) {
        // With 5 purchases on the row and 2 refused documents, the entry shows 3. With 5 refused,
        // nothing is left to show and the customer is dropped.
        const std::int64_t purchases = row.integer("purchases") - refused;
        // The row's own name, phone and date may come from a refused document, so they are read
        // again from the latest accepted one; among equal dates the higher place wins.
        const auto latest = sql::selectOptional(db,
                                                "SELECT name,phone,occurred_at FROM directory_documents WHERE "
                                                "customer_key=? AND failure_code IS NULL ORDER BY occurred_at "
                                                "DESC,place DESC LIMIT 1",
                                                {key});
        if (purchases <= 0 || !latest) {
            return;
        }
        entry["purchases"] = purchases;
        entry["name"] = latest->text("name");
        entry["phone"] = latest->text("phone");
        entry["last_purchase"] = latest->text("occurred_at");
    }
    // Carries the corrected date first and the row's original date second. Two customers whose
    // corrected dates are equal are then told apart by the original ones.
    reading.places.push_back({key, entry["last_purchase"].get<std::string>(), row.text("last_purchase"), 0, 0});
    reading.items.push_back(std::move(entry));
}

} // namespace

// Reads the customer directory, whole or as the changes since a revision. The damage check runs
// inside the same snapshot as the rows, so both judge the same state of the journal.
ListReading DocumentAccountCache::customerDirectorySince(SQLite::Database& db, std::optional<std::int64_t> revision) {
    return inOneSnapshot(db, [&db, revision] {
        failOnDamagedDocument(db);
        ListReading reading;
        reading.revision = journal_index::directoryRevision(db);
        // Changes can be given only for a revision the journal still covers. If changes are kept
        // after 40 and the directory is at 60, a caller at 55 gets a partial reading, while one at
        // 30 or at 70 gets the whole list, as does one without a revision.
        if (revision && *revision <= reading.revision && *revision >= journal_index::changesKeptAfter(db)) {
            reading.whole = false;
            reading.since = *revision;
            reading.changed = journal_index::customersChangedSince(db, *revision);
            for (const std::string& key : reading.changed) {
                const auto row = sql::selectOptional(db, std::string(kDirectoryColumns) + " WHERE customer_key=?",
                                                     {key});
                // The key stays in reading.changed without an item, which tells the caller to take
                // that customer off its list. The same happens when addDirectoryEntry drops an
                // entry. Items therefore do not line up with changed by index.
                if (!row) {
                    continue;
                }
                const std::int64_t refused =
                    sql::selectOne(db,
                                   "SELECT count(*) AS n FROM directory_documents WHERE customer_key=? AND "
                                   "failure_code IS NOT NULL",
                                   {key})
                        .integer("n");
                addDirectoryEntry(db, *row, refused, reading);
            }
            return reading;
        }
        // The rows each write keeps, and the documents the directory could not count through their own index.
        std::map<std::string, std::int64_t> refused;
        // Counts refused documents per customer in one pass, so that the loop below needs no count
        // query for each row as the partial reading does.
        sql::forEachRow(db,
                        "SELECT customer_key FROM directory_documents WHERE failure_code IS NOT NULL ORDER BY place",
                        [&refused](const sql::Row& row) { ++refused[row.text("customer_key")]; });
        sql::forEachRow(db, std::string(kDirectoryColumns) + " ORDER BY last_purchase DESC,customer_key",
                        [&](const sql::Row& row) {
                            const auto found = refused.find(row.text("customer_key"));
                            addDirectoryEntry(db, row, found == refused.end() ? 0 : found->second, reading);
                        });
        // The query already returns the list's order. Only refused documents can move a customer
        // to an earlier date, so without them the sort is skipped.
        if (!refused.empty()) {
            sortReading(reading);
        }
        return reading;
    });
}

// The whole directory as plain items, without places or revision.
std::vector<json> DocumentAccountCache::customerDirectory(SQLite::Database& db) {
    return customerDirectorySince(db, std::nullopt).items;
}

namespace {

// The same reading for one document: its account (else its local document) with its pending request, and
// whether the indexes of open documents hold it.
constexpr std::string_view kOneReceivable =
    "SELECT a.id,a.snapshot AS document,'consolidated' AS status,p.request AS pending,0 AS part,a.rowid AS position,"
    "(" TLR_OPEN(a.snapshot) ") AS open FROM document_accounts a LEFT JOIN pending_document_payments p ON "
    "p.document_id=a.id AND p.state='pending' WHERE a.id=?1 UNION ALL SELECT s.id,s.receipt,s.status,p.request,1,"
    "s.rowid,(" TLR_OPEN(s.receipt) ") FROM local_sales s LEFT JOIN pending_document_payments p ON "
    "p.document_id=s.id AND p.state='pending' WHERE s.id=?1 AND s.status NOT IN ('rejected','conflict_review') AND "
    "NOT EXISTS (SELECT 1 FROM document_accounts x WHERE x.id=s.id)";

// The document as the list shows it: the stored document with its "status" and "pending_payment".
json listed(json document, const sql::Row& row, json pending) {
    // Replaces any "status" the stored document carries. "pending_payment" is set in any case, to
    // null when no request is waiting.
    document["status"] = row.text("status");
    document["pending_payment"] = std::move(pending);
    return document;
}

// A document of the receivables list as the list shows it, or nothing when it has nothing due and no request.
template <typename Item> bool addReceivable(const sql::Row& row, BasicListReading<Item>& reading) {
    json document = storedObject(row.text("document"));
    json pending = row.isNull("pending") ? json(nullptr) : storedObject(row.text("pending"));
    // A pending request keeps a document on the list even when nothing is due: a total of 5000
    // with 5000 paid stays while its request waits, and leaves once the request is settled.
    if (pending.is_null() && !hasAmountDue(document)) {
        return false;
    }
    const json& date = member(document, "occurred_at");
    // Must come before the document is moved below, because `date` refers into it. A document
    // without a text date gets an empty one and still keeps its place in the list.
    reading.places.push_back({row.text("id"), date.is_string() ? date.get<std::string>() : std::string(), {},
                              row.integer("part"), row.integer("position")});
    json whole = listed(std::move(document), row, std::move(pending));
    if constexpr (std::is_same_v<Item, ReceivableEntry>) {
        // The tree is dropped at once: a whole reading never holds a hundred thousand of them.
        reading.items.push_back(ReceivableEntry::of(whole));
    } else {
        reading.items.push_back(std::move(whole));
    }
    return true;
}

} // namespace

// Finds one document in the form the list uses, but without asking whether anything is due, so a
// fully paid one is returned too. A rejected or conflicting local sale gives nothing unless the
// server has an account for it.
std::optional<json> DocumentAccountCache::receivable(SQLite::Database& db, const std::string& documentId) {
    std::optional<json> found;
    sql::forEachRow(db, kOneReceivable, [&found](const sql::Row& row) {
        // The query prefers the account and leaves out the local sale when there is one; should
        // several rows come back, the first is kept.
        if (!found) {
            found = listed(storedObject(row.text("document")), row,
                           row.isNull("pending") ? json(nullptr) : storedObject(row.text("pending")));
        }
    }, {toUtf8(trimmedText(toQString(documentId)).toLower())});
    return found;
}

// Builds a partial reading about a single document, to be merged into a list the caller already
// holds. Since and revision are both the caller's own number, so applying it does not move the
// list past other changes it has not yet read. No item means the document no longer belongs on the
// list.
ReceivableReading DocumentAccountCache::receivableChange(SQLite::Database& db, const std::string& documentId,
                                                         std::int64_t revision) {
    const std::string id = toUtf8(trimmedText(toQString(documentId)).toLower());
    ReceivableReading reading;
    reading.whole = false;
    reading.since = revision;
    reading.revision = revision;
    reading.changed = {id};
    sql::forEachRow(db, kOneReceivable,
                    [&reading](const sql::Row& row) {
                        // Applies the same test as the whole list's query, open or with a pending
                        // request, before addReceivable makes the final check on the amount.
                        if (reading.items.empty() && (row.integer("open") != 0 || !row.isNull("pending"))) {
                            addReceivable(row, reading);
                        }
                    },
                    {id});
    return reading;
}

namespace {

template <typename Item>
BasicListReading<Item> receivablesReading(SQLite::Database& db, std::optional<std::int64_t> revision) {
    return inOneSnapshot(db, [&db, revision] {
        BasicListReading<Item> reading;
        reading.revision = journal_index::documentRevision(db);
        // Same window as in customerDirectorySince, here against the document revision: a number
        // too old or ahead of the journal leads to a whole reading.
        if (revision && *revision <= reading.revision && *revision >= journal_index::changesKeptAfter(db)) {
            reading.whole = false;
            reading.since = *revision;
            reading.changed = journal_index::documentsChangedSince(db, *revision);
            for (const std::string& id : reading.changed) {
                sql::forEachRow(db, kOneReceivable, [&reading](const sql::Row& row) {
                    // A changed document that fails this test, or that addReceivable turns down,
                    // remains in reading.changed without an item and so leaves the caller's list.
                    if (row.integer("open") != 0 || !row.isNull("pending")) {
                        addReceivable(row, reading);
                    }
                }, {id});
            }
            return reading;
        }
        // Only the documents with an amount due (through the partial indexes of open documents) and those with a
        // pending payment request, never every document of the journal. `hasAmountDue` still has the last word.
        static constexpr std::string_view query =
            "SELECT a.id,a.snapshot AS document,'consolidated' AS status,p.request AS pending,0 AS part,a.rowid AS "
            "position FROM document_accounts a LEFT JOIN pending_document_payments p ON p.document_id=a.id AND "
            "p.state='pending' WHERE " TLR_OPEN(a.snapshot) " UNION ALL "
            "SELECT s.id,s.receipt,s.status,p.request,1,s.rowid FROM local_sales s "
            "LEFT JOIN pending_document_payments p ON p.document_id=s.id AND p.state='pending' "
            "WHERE s.status NOT IN ('rejected','conflict_review') AND " TLR_OPEN(s.receipt) " AND NOT EXISTS "
            "(SELECT 1 FROM document_accounts a WHERE a.id=s.id) UNION ALL "
            "SELECT a.id,a.snapshot,'consolidated',p.request,0,a.rowid FROM pending_document_payments p "
            "JOIN document_accounts a ON a.id=p.document_id WHERE p.state='pending' AND NOT (" TLR_OPEN(a.snapshot) ")"
            " UNION ALL SELECT s.id,s.receipt,s.status,p.request,1,s.rowid FROM pending_document_payments p JOIN "
            "local_sales s ON s.id=p.document_id WHERE p.state='pending' AND s.status NOT IN "
            "('rejected','conflict_review') AND NOT (s.status NOT IN ('rejected','conflict_review') AND " TLR_OPEN(
                s.receipt) ") AND NOT EXISTS (SELECT 1 FROM document_accounts a WHERE a.id=s.id)";
        sql::forEachRow(db, query, [&reading](const sql::Row& row) { addReceivable(row, reading); });
        // Latest "occurred_at" first; among equal dates server accounts first, each table in its own order.
        sortReading(reading);
        return reading;
    });
}

} // namespace

// Gives the documents as full JSON trees; receivableEntriesSince gives the same rows as
// ReceivableEntry, which suits long lists better.
ListReading DocumentAccountCache::receivablesSince(SQLite::Database& db, std::optional<std::int64_t> revision) {
    return receivablesReading<json>(db, revision);
}

ReceivableReading DocumentAccountCache::receivableEntriesSince(SQLite::Database& db,
                                                               std::optional<std::int64_t> revision) {
    return receivablesReading<ReceivableEntry>(db, revision);
}

std::vector<json> DocumentAccountCache::receivables(SQLite::Database& db) {
    return receivablesSince(db, std::nullopt).items;
}

// Arguments are taken by value and moved into the closure, which then owns them for as long as the
// store needs to run it. The other overloads with text or JSON arguments do the same.
QCoro::Task<> DocumentAccountCache::cacheDocumentAccounts(LocalStore& store, std::vector<json> accounts,
                                                          std::optional<std::int64_t> cursor, AckMismatch mismatch) {
    return store.run([accounts = std::move(accounts), cursor, mismatch](SQLite::Database& db) {
        cacheDocumentAccounts(db, accounts, cursor, mismatch);
    });
}

QCoro::Task<> DocumentAccountCache::stageDocumentPayment(LocalStore& store, json request) {
    return store.run([request = std::move(request)](SQLite::Database& db) { stageDocumentPayment(db, request); });
}

// Goes through store.run like the writes, although it only reads; documentAccount does so too,
// while the list readings use store.read.
QCoro::Task<std::optional<json>> DocumentAccountCache::pendingDocumentPayment(LocalStore& store,
                                                                              std::string documentId) {
    return store.run(
        [documentId = std::move(documentId)](SQLite::Database& db) { return pendingDocumentPayment(db, documentId); });
}

QCoro::Task<> DocumentAccountCache::rejectDocumentPayment(LocalStore& store, std::string operationId,
                                                          std::string errorCode) {
    return store.run([operationId = std::move(operationId), errorCode = std::move(errorCode)](SQLite::Database& db) {
        rejectDocumentPayment(db, operationId, errorCode);
    });
}

QCoro::Task<std::optional<json>> DocumentAccountCache::documentAccount(LocalStore& store, std::string documentId) {
    return store.run(
        [documentId = std::move(documentId)](SQLite::Database& db) { return documentAccount(db, documentId); });
}

QCoro::Task<std::vector<json>> DocumentAccountCache::customerDirectory(LocalStore& store) {
    return store.read([](SQLite::Database& db) { return customerDirectory(db); });
}

QCoro::Task<std::vector<json>> DocumentAccountCache::receivables(LocalStore& store) {
    return store.read([](SQLite::Database& db) { return receivables(db); });
}

QCoro::Task<ListReading> DocumentAccountCache::receivablesSince(LocalStore& store,
                                                               std::optional<std::int64_t> revision) {
    return store.read([revision](SQLite::Database& db) { return receivablesSince(db, revision); });
}

QCoro::Task<ReceivableReading> DocumentAccountCache::receivableEntriesSince(LocalStore& store,
                                                                           std::optional<std::int64_t> revision) {
    return store.read([revision](SQLite::Database& db) { return receivableEntriesSince(db, revision); });
}

QCoro::Task<std::optional<json>> DocumentAccountCache::receivable(LocalStore& store, std::string documentId) {
    // One row by its id, which a receipt about to show waits for: never queued behind the lists' readings.
    return store.readAtOnce(
        [documentId = std::move(documentId)](SQLite::Database& db) { return receivable(db, documentId); });
}

// Uses readAtOnce as receivable does, since it also looks up a single document by its id.
QCoro::Task<ReceivableReading> DocumentAccountCache::receivableChange(LocalStore& store, std::string documentId,
                                                                      std::int64_t revision) {
    return store.readAtOnce([documentId = std::move(documentId), revision](SQLite::Database& db) {
        return receivableChange(db, documentId, revision);
    });
}

QCoro::Task<ListReading> DocumentAccountCache::customerDirectorySince(LocalStore& store,
                                                                     std::optional<std::int64_t> revision) {
    return store.read([revision](SQLite::Database& db) { return customerDirectorySince(db, revision); });
}

} // namespace tlr
