#include "tlr_local_database/journal_index.h"

#include "journal_terms.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/json_member.h"
#include "tlr_local_database/sql.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <optional>

namespace tlr::journal_index {

namespace {

// The directory walks the server accounts first, then the local documents: a local document's place comes
// after every account's.
#define TLR_LOCAL_PLACE "4611686018427387904"

// What the directory reads of a stored document `d`, as one JSON array (one parse of the document; null when
// the document is not a JSON object), and the Julian day of "occurred_at" (0 when missing or unreadable) the
// history of a customer orders by.
#define TLR_DIRECTORY_FIELDS                                                                                           \
    "CASE WHEN json_valid(d) THEN CASE WHEN json_type(d)='object' THEN json_extract(d,'$.customer_name',"           \
    "'$.customer_phone','$.occurred_at','$.total_xof','$.paid_xof','$.collected_xof') END END AS fields,"          \
    "CASE WHEN json_valid(d) THEN COALESCE(julianday(json_extract(d,'$.occurred_at')),0.0) ELSE 0.0 END AS day"

constexpr std::string_view kOneDocument =
    "SELECT " TLR_DIRECTORY_FIELDS ",place FROM (SELECT COALESCE((SELECT snapshot FROM document_accounts WHERE id=?1),"
    "(SELECT receipt FROM local_sales WHERE id=?1 AND status IN ('recorded_local','consolidated'))) AS d,"
    "COALESCE((SELECT rowid FROM document_accounts WHERE id=?1),(SELECT rowid+" TLR_LOCAL_PLACE
    " FROM local_sales WHERE id=?1 AND status IN ('recorded_local','consolidated'))) AS place) WHERE d IS NOT NULL";

// The rows kept for a document: under its account's place or its local document's (the one it no longer has
// after its account arrived).
constexpr std::string_view kKeptRows =
    "SELECT place,customer_key,name,phone,occurred_at,day,total_xof,due_xof,failure_code,failure_message FROM "
    "directory_documents WHERE place IN ((SELECT rowid FROM document_accounts WHERE id=?1),(SELECT "
    "rowid+" TLR_LOCAL_PLACE " FROM local_sales WHERE id=?1))";

constexpr std::string_view kEveryDocument =
    "SELECT id," TLR_DIRECTORY_FIELDS ",place FROM (SELECT id,snapshot AS d,rowid AS place FROM document_accounts "
    "UNION ALL SELECT s.id,s.receipt,s.rowid+" TLR_LOCAL_PLACE " FROM local_sales s WHERE s.status IN "
    "('recorded_local','consolidated') AND NOT EXISTS (SELECT 1 FROM document_accounts x WHERE x.id=s.id))";

#undef TLR_DIRECTORY_FIELDS
#undef TLR_LOCAL_PLACE

// One document as the directory counts it.
struct DirectoryRow {
    std::string key;
    std::string name;
    std::string phone;
    std::string occurredAt;
    std::int64_t total = 0;
    std::int64_t due = 0;
    std::optional<DomainError> failure;
};

std::string textOf(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The directory's reading of one document from its fields (name, phone, date, total, paid, collected), or
// nothing when it names no customer. A document the directory cannot count keeps its failure, reported by the
// directory's reading, with nothing added to its customer's sums.
std::optional<DirectoryRow> directoryRow(const nlohmann::json& fields) {
    if (fields.is_null()) {
        return DirectoryRow{"name:", {}, {}, {}, 0, 0,
                            DomainError("invalid_json", "Les données reçues sont dans un format incorrect.")};
    }
    const auto field = [&fields](std::size_t n) -> const nlohmann::json& {
        static const nlohmann::json none;
        return fields.is_array() && n < fields.size() ? fields[n] : none;
    };
    if (!namedCustomer(field(0))) {
        return std::nullopt;
    }
    const nlohmann::json document = {{"customer_name", field(0)}, {"customer_phone", field(1)},
                                     {"total_xof", field(3)},     {"paid_xof", field(4)},
                                     {"collected_xof", field(5)}};
    DirectoryRow row;
    row.occurredAt = textOf(field(2));
    try {
        row.name = customerName(document["customer_name"]);
        row.phone = customerPhone(document["customer_phone"]);
        row.key = customerKey(row.name, row.phone);
        const std::int64_t total = checkedInt(document["total_xof"], "total");
        const std::int64_t paid = documentPaid(document);
        if (paid > total) {
            throw DomainError("invalid_balance", "Solde de facture incohérent.");
        }
        row.total = total;
        row.due = total - paid;
    } catch (const DomainError& failure) {
        // Still under the key its texts fold to, so that its customer's history shows it.
        row = DirectoryRow{customerKey(textOf(field(0)), textOf(field(1))), {}, {}, row.occurredAt, 0, 0, failure};
    }
    return row;
}

void writeRows(SQLite::Database& db, const std::string& documentId, const DirectoryRow& row, double day,
               std::int64_t place) {
    sql::exec(db,
              "INSERT INTO directory_documents(place,id,customer_key,name,phone,occurred_at,day,total_xof,due_xof,"
              "failure_code,failure_message) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(place) DO UPDATE SET "
              "id=excluded.id,customer_key=excluded.customer_key,name=excluded.name,phone=excluded.phone,"
              "occurred_at=excluded.occurred_at,day=excluded.day,total_xof=excluded.total_xof,due_xof=excluded.due_xof,"
              "failure_code=excluded.failure_code,failure_message=excluded.failure_message",
              {place, documentId, row.key, row.name, row.phone, row.occurredAt, day, row.total, row.due,
               row.failure ? sql::Value(row.failure->code()) : sql::Value(nullptr),
               row.failure ? sql::Value(row.failure->message()) : sql::Value(nullptr)});
}

std::optional<std::string> optionalText(const sql::Row& row, const char* column) {
    return row.isNull(column) ? std::nullopt : std::optional<std::string>(row.text(column));
}

// Whether the row kept for a document already says what it says now.
bool sameRow(const sql::Row& kept, const DirectoryRow& row, double day, std::int64_t place) {
    const std::optional<std::string> code =
        row.failure ? std::optional<std::string>(row.failure->code()) : std::nullopt;
    const std::optional<std::string> message =
        row.failure ? std::optional<std::string>(row.failure->message()) : std::nullopt;
    return kept.integer("place") == place && kept.text("customer_key") == row.key && kept.text("name") == row.name &&
           kept.text("phone") == row.phone && kept.text("occurred_at") == row.occurredAt &&
           kept.at("day").real() == day && kept.integer("total_xof") == row.total &&
           kept.integer("due_xof") == row.due && optionalText(kept, "failure_code") == code &&
           optionalText(kept, "failure_message") == message;
}

// Adds one document's figures to its customer's row (a negative count takes them away).
void addToEntry(SQLite::Database& db, const std::string& key, std::int64_t count, std::int64_t total,
                std::int64_t due) {
    sql::exec(db,
              "INSERT INTO customer_directory(customer_key,name,phone,purchases,total_xof,balance_due_xof,"
              "last_purchase) VALUES(?,'','',?,?,?,'') ON CONFLICT(customer_key) DO UPDATE SET "
              "purchases=purchases+excluded.purchases,total_xof=total_xof+excluded.total_xof,"
              "balance_due_xof=balance_due_xof+excluded.balance_due_xof",
              {key, count, total, due});
}

// The customer's row takes the name, phone and date of its latest document (the last one of the directory's
// walk among equal dates); a customer left without documents loses its row.
void refreshLatest(SQLite::Database& db, const std::string& key) {
    const auto latest = sql::selectOptional(db,
                                            "SELECT name,phone,occurred_at FROM directory_documents WHERE "
                                            "customer_key=? ORDER BY occurred_at DESC,place DESC LIMIT 1",
                                            {key});
    if (!latest) {
        sql::exec(db, "DELETE FROM customer_directory WHERE customer_key=?", {key});
        return;
    }
    sql::exec(db, "UPDATE customer_directory SET name=?,phone=?,last_purchase=? WHERE customer_key=?",
              {latest->text("name"), latest->text("phone"), latest->text("occurred_at"), key});
}

std::optional<DirectoryRow> rowOf(const sql::Row& row) {
    return directoryRow(row.isNull("fields") ? nlohmann::json() : parseJson(row.text("fields")));
}

constexpr std::string_view kDocuments = "documents";
constexpr std::string_view kCustomers = "customers";

// The log keeps the changes of this many revisions at least; the older ones are let go every kPruneEvery
// revisions, a prefix at a time, so that a write adds only to the end of the log.
constexpr std::int64_t kKeptChanges = 65536;
constexpr std::int64_t kPruneEvery = 4096;

// A change of one entry of a list, at the next revision: one row at the end of the log.
void touch(SQLite::Database& db, std::string_view list, const std::string& key) {
    sql::exec(db, "INSERT INTO journal_changes(list,key) VALUES(?,?)", {list, key});
    const std::int64_t revision = db.getLastInsertRowid();
    if (revision % kPruneEvery == 0) {
        sql::exec(db, "DELETE FROM journal_changes WHERE revision<=?", {revision - kKeptChanges});
    }
}

std::vector<std::string> changedSince(SQLite::Database& db, std::string_view list, std::int64_t revision) {
    std::vector<std::string> keys;
    sql::forEachRow(db,
                    "SELECT key,MAX(revision) AS last FROM journal_changes WHERE revision>? AND list=? GROUP BY key "
                    "ORDER BY last",
                    [&keys](const sql::Row& row) { keys.push_back(row.text("key")); }, {revision, list});
    return keys;
}

// What the dashboard counts as an invoice: a local manual invoice "recorded_local" or "consolidated".
#define TLR_COUNTED_INVOICE                                                                                            \
    TLR_DOCUMENT_TYPE(receipt) "='manual_invoice' AND status IN ('recorded_local','consolidated')"
// A document to examine: refused by the server although it was final on the register.
#define TLR_CONFLICT "status='conflict_review'"

constexpr std::string_view kInvoices = "invoices";
constexpr std::string_view kConflicts = "conflicts";

// Moves one kept count by one document: it was counted when it has its row in `table`.
void moveCount(SQLite::Database& db, std::string_view table, std::string_view name, const std::string& documentId,
               bool is) {
    const std::string t(table);
    if (is) {
        sql::exec(db, "INSERT INTO " + t + "(id) VALUES(?)", {documentId});
    } else {
        sql::exec(db, "DELETE FROM " + t + " WHERE id=?", {documentId});
    }
    sql::exec(db,
              "INSERT INTO journal_counts(name,value) VALUES(?,?) ON CONFLICT(name) DO UPDATE SET "
              "value=value+excluded.value",
              {std::string(name), std::int64_t{is ? 1 : -1}});
}

// Keeps the invoice count and the count of documents to examine with the document's own write, in two readings
// whatever the write was: what was counted (the counted rows) and what is (the document now).
void countDocument(SQLite::Database& db, const std::string& documentId) {
    const auto was = sql::selectOne(db, "SELECT EXISTS(SELECT 1 FROM counted_invoices WHERE id=?1) AS invoice,"
                                        "EXISTS(SELECT 1 FROM counted_conflicts WHERE id=?1) AS conflict",
                                    {documentId});
    const auto is = sql::selectOptional(db,
                                        "SELECT (" TLR_COUNTED_INVOICE ") AS invoice," TLR_CONFLICT
                                        " AS conflict FROM local_sales WHERE id=?",
                                        {documentId});
    const bool invoice = is && is->integer("invoice") != 0;
    const bool conflict = is && is->integer("conflict") != 0;
    if (invoice != (was.integer("invoice") != 0)) {
        moveCount(db, "counted_invoices", kInvoices, documentId, invoice);
    }
    if (conflict != (was.integer("conflict") != 0)) {
        moveCount(db, "counted_conflicts", kConflicts, documentId, conflict);
    }
}

std::int64_t keptCount(SQLite::Database& db, std::string_view name) {
    const auto row = sql::selectOptional(db, "SELECT value FROM journal_counts WHERE name=?", {std::string(name)});
    return row ? row->integer("value") : 0;
}

bool isTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

} // namespace

std::string customerKey(const std::string& name, const std::string& phone) {
    const std::string trimmed = trimmedText(std::string_view(phone));
    return trimmed.empty() ? "name:" + customerSearch(name) : "phone:" + phoneDigits(trimmed);
}

bool namedCustomer(const nlohmann::json& name) {
    return !name.is_null() && !(name.is_string() && trimmedText(std::string_view(name.get_ref<const std::string&>())).empty());
}

void documentChanged(SQLite::Database& db, const std::string& documentId) {
    const std::vector<sql::Row> kept = sql::selectAll(db, kKeptRows, {documentId});
    const auto document = sql::selectOptional(db, kOneDocument, {documentId});
    const std::optional<DirectoryRow> now = document ? rowOf(*document) : std::nullopt;
    const double day = now ? document->at("day").real() : 0.0;
    const std::int64_t place = now ? document->integer("place") : 0;
    documentTouched(db, documentId);
    countDocument(db, documentId);
    // Most writes (an acknowledgement, a payment request) leave the directory as it was: nothing of it is written.
    if (now && kept.size() == 1 && sameRow(kept.front(), *now, day, place)) {
        return;
    }
    for (const sql::Row& row : kept) {
        if (!now || row.integer("place") != place) {
            sql::exec(db, "DELETE FROM directory_documents WHERE place=?", {row.integer("place")});
        }
    }
    if (now) {
        writeRows(db, documentId, *now, day, place);
    }
    for (const sql::Row& row : kept) {
        addToEntry(db, row.text("customer_key"), -1, -row.integer("total_xof"), -row.integer("due_xof"));
    }
    if (now) {
        addToEntry(db, now->key, 1, now->total, now->due);
        refreshLatest(db, now->key);
    }
    std::set<std::string> customers;
    for (const sql::Row& row : kept) {
        const std::string key = row.text("customer_key");
        if ((!now || key != now->key) && customers.insert(key).second) {
            refreshLatest(db, key);
        }
    }
    if (now) {
        customers.insert(now->key);
    }
    for (const std::string& key : customers) {
        touch(db, kCustomers, key);
    }
}

void documentTouched(SQLite::Database& db, const std::string& documentId) {
    touch(db, kDocuments, documentId);
}

std::int64_t documentRevision(SQLite::Database& db) {
    return sql::selectOne(db, "SELECT COALESCE(MAX(revision),0) AS r FROM journal_changes").integer("r");
}

std::int64_t directoryRevision(SQLite::Database& db) {
    return documentRevision(db);
}

std::int64_t changesKeptAfter(SQLite::Database& db) {
    return sql::selectOne(db, "SELECT COALESCE(MIN(revision),1)-1 AS r FROM journal_changes").integer("r");
}

std::vector<std::string> documentsChangedSince(SQLite::Database& db, std::int64_t revision) {
    return changedSince(db, kDocuments, revision);
}

std::vector<std::string> customersChangedSince(SQLite::Database& db, std::int64_t revision) {
    return changedSince(db, kCustomers, revision);
}

void eventRecorded(SQLite::Database& db, const std::string& eventId, const nlohmann::json& body) {
    const nlohmann::json& type = member(body, "type");
    // Manual invoices move no stock and reserve no unit.
    if (!type.is_string() || type.get_ref<const std::string&>() != kEventSaleRecorded) {
        return;
    }
    const nlohmann::json& lines = member(member(body, "payload"), "lines");
    if (!lines.is_array()) {
        return;
    }
    for (const nlohmann::json& line : lines) {
        if (!line.is_object() || !isTrue(member(line, "unit_tracking"))) {
            continue;
        }
        for (const std::string& identifier : unitIdentifiers(member(line, "unit_identifiers"))) {
            sql::exec(db, "INSERT OR IGNORE INTO outbox_units(event_id,unit_key) VALUES(?,?)",
                      {eventId, unitIdentifierKey(identifier)});
        }
    }
}

void eventAnswered(SQLite::Database& db, const std::string& eventId) {
    sql::exec(db, "DELETE FROM outbox_units WHERE event_id=?", {eventId});
}

bool unitPending(SQLite::Database& db, const std::string& unitKey) {
    return sql::selectOptional(db,
                               "SELECT 1 AS held FROM outbox_units u JOIN device_event_outbox o ON "
                               "o.event_id=u.event_id WHERE u.unit_key=? AND o.status='pending' LIMIT 1",
                               {unitKey})
        .has_value();
}

std::set<std::string> pendingUnits(SQLite::Database& db) {
    std::set<std::string> keys;
    for (const auto& row : sql::selectAll(db, "SELECT u.unit_key FROM device_event_outbox o JOIN outbox_units u ON "
                                              "u.event_id=o.event_id WHERE o.status='pending'")) {
        keys.insert(row.text("unit_key"));
    }
    return keys;
}

std::int64_t invoiceCount(SQLite::Database& db) {
    return keptCount(db, kInvoices);
}

std::int64_t conflictCount(SQLite::Database& db) {
    return keptCount(db, kConflicts);
}

void rebuildCounts(SQLite::Database& db) {
    sql::withTransaction(db, [](SQLite::Database& d) {
        sql::exec(d, "DELETE FROM counted_invoices");
        sql::exec(d, "DELETE FROM counted_conflicts");
        // Each through the index of its documents, never the whole of the documents.
        sql::exec(d, "INSERT INTO counted_invoices(id) SELECT id FROM local_sales INDEXED BY invoices_counted WHERE "
                     TLR_COUNTED_INVOICE);
        sql::exec(d, "INSERT INTO counted_conflicts(id) SELECT id FROM local_sales INDEXED BY sales_to_examine "
                     "WHERE " TLR_CONFLICT);
        sql::exec(d, "INSERT OR REPLACE INTO journal_counts(name,value) SELECT 'invoices',count(*) FROM "
                     "counted_invoices UNION ALL SELECT 'conflicts',count(*) FROM counted_conflicts");
    });
}

void rebuild(SQLite::Database& db, const std::function<void(std::string_view)>& stepDone) {
    const auto done = [&stepDone](std::string_view step) {
        if (stepDone) {
            stepDone(step);
        }
    };
    sql::withTransaction(db, [&done](SQLite::Database& d) {
        rebuildCounts(d);
        done("counted documents");
        sql::exec(d, "DELETE FROM directory_documents");
        sql::forEachRow(d, kEveryDocument, [&d](const sql::Row& row) {
            if (const auto figures = rowOf(row)) {
                writeRows(d, row.text("id"), *figures, row.at("day").real(), row.integer("place"));
            }
        });
        done("customer rows of each document");
        // Each customer's sums and latest document in one pass over its documents' rows.
        sql::exec(d, "DELETE FROM customer_directory");
        sql::exec(d, "INSERT INTO customer_directory(customer_key,name,phone,purchases,total_xof,balance_due_xof,"
                     "last_purchase) SELECT customer_key,name,phone,n,t,due,occurred_at FROM (SELECT customer_key,"
                     "name,phone,occurred_at,count(*) OVER w AS n,sum(total_xof) OVER w AS t,sum(due_xof) OVER w AS "
                     "due,row_number() OVER (PARTITION BY customer_key ORDER BY occurred_at DESC,place DESC) AS r "
                     "FROM directory_documents WINDOW w AS (PARTITION BY customer_key)) WHERE r=1");
        done("customer directory");
        // Only a pending event can hold a unit, and an acknowledged one never becomes pending again.
        sql::exec(d, "DELETE FROM outbox_units");
        sql::forEachRow(d, "SELECT event_id,envelope FROM device_event_outbox WHERE status='pending'",
                        [&d](const sql::Row& row) {
                            nlohmann::json envelope;
                            try {
                                envelope = parseJson(row.text("envelope"));
                            } catch (const std::exception&) {
                                // A damaged envelope fails the acknowledgement and the pending readings on its
                                // own; it must not keep the journal from opening.
                                return;
                            }
                            eventRecorded(d, row.text("event_id"), member(envelope, "body"));
                        });
        done("units of pending events");
    });
}

} // namespace tlr::journal_index
