#pragma once

// Journal files as earlier releases of the register left them, made from a file of this release: what the later
// versions added is dropped, and what they replaced is made again with its text of then.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <map>
#include <string>
#include <vector>

namespace tlr::test {

namespace earlier {

struct Object {
    int version;
    const char* type;
    const char* name;
};

// The objects of this release's schema, each with the version that made it in the form it has now.
inline constexpr Object kMade[] = {
    {1, "TABLE", "device_state"},
    {1, "TABLE", "catalog"},
    {1, "TABLE", "local_quotas"},
    {1, "INDEX", "quota_lookup"},
    {1, "TABLE", "local_sales"},
    {1, "TABLE", "provisional_stock"},
    {1, "TABLE", "device_event_outbox"},
    {1, "TRIGGER", "immutable_envelope"},
    {1, "TRIGGER", "preserve_outbox"},
    {1, "TRIGGER", "immutable_provisional"},
    {1, "TRIGGER", "preserve_provisional"},
    {1, "TRIGGER", "preserve_sales"},
    {2, "TABLE", "product_images"},
    {3, "TABLE", "document_accounts"},
    {3, "TABLE", "document_payment_cache"},
    {3, "TABLE", "pending_document_payments"},
    {3, "INDEX", "one_pending_payment"},
    {3, "TRIGGER", "immutable_payment_request"},
    {3, "TRIGGER", "preserve_payment_request"},
    {4, "TABLE", "messaging_cache"},
    {4, "INDEX", "messaging_cache_lru"},
    {4, "INDEX", "messaging_cache_owner"},
    {5, "INDEX", "outbox_pending"},
    {5, "TABLE", "outbox_units"},
    {5, "INDEX", "outbox_units_by_key"},
    {5, "INDEX", "payments_by_time"},
    {6, "TABLE", "customer_directory"},
    {6, "INDEX", "customer_directory_latest"},
    {8, "TABLE", "counted_invoices"},
    {8, "TABLE", "journal_counts"},
    {9, "TABLE", "catalog_changes"},
    {9, "INDEX", "catalog_changes_by_revision"},
    {9, "TABLE", "catalog_covers"},
    {9, "INDEX", "catalog_covers_by_hash"},
    {10, "TABLE", "counted_conflicts"},
    {11, "TABLE", "missing_covers"},
    {11, "TRIGGER", "catalog_covers_missing_insert"},
    {11, "TRIGGER", "catalog_covers_missing_delete"},
    {11, "TRIGGER", "catalog_covers_missing_update"},
    {11, "TRIGGER", "product_images_missing_insert"},
    {11, "TRIGGER", "product_images_missing_delete"},
};

struct Replaced {
    int version;
    const char* text;
};

// What versions 5 to 7 made that version 12 replaced, as they made it: indexes that read every document as JSON
// (and fail on one that is not), the customer rows of each document keyed by its id, and the revisions of each
// document and customer.
inline constexpr Replaced kReplaced[] = {
    {5, "CREATE INDEX sales_by_status ON local_sales(status)"},
    {5, "CREATE INDEX sales_by_type ON local_sales(COALESCE(json_extract(receipt,'$.document_type'),'stock_sale'))"},
    {5, "CREATE INDEX sales_by_type_mode ON local_sales(COALESCE(json_extract(receipt,'$.document_type'),"
        "'stock_sale'),COALESCE(json_extract(receipt,'$.receipt_mode'),'standard'))"},
    {5, "CREATE INDEX sales_by_time ON local_sales(json_extract(receipt,'$.occurred_at')) WHERE status IN "
        "('recorded_local','consolidated')"},
    {5, "CREATE INDEX sales_open ON local_sales(id) WHERE status NOT IN ('rejected','conflict_review') AND "
        "typeof(json_extract(receipt,'$.total_xof'))='integer' AND json_extract(receipt,'$.total_xof')>COALESCE(CASE "
        "WHEN typeof(json_extract(receipt,'$.paid_xof'))='integer' THEN json_extract(receipt,'$.paid_xof') END,CASE "
        "WHEN typeof(json_extract(receipt,'$.collected_xof'))='integer' THEN json_extract(receipt,'$.collected_xof') "
        "END,0)"},
    {5, "CREATE INDEX accounts_open ON document_accounts(id) WHERE typeof(json_extract(snapshot,'$.total_xof'))="
        "'integer' AND json_extract(snapshot,'$.total_xof')>COALESCE(CASE WHEN typeof(json_extract(snapshot,"
        "'$.paid_xof'))='integer' THEN json_extract(snapshot,'$.paid_xof') END,CASE WHEN typeof(json_extract(snapshot,"
        "'$.collected_xof'))='integer' THEN json_extract(snapshot,'$.collected_xof') END,0)"},
    {5, "CREATE TABLE customer_documents(id TEXT PRIMARY KEY,customer_key TEXT NOT NULL,day REAL NOT NULL)"},
    {5, "CREATE INDEX customer_documents_page ON customer_documents(customer_key,day,id)"},
    {6, "CREATE TABLE directory_documents(id TEXT PRIMARY KEY,customer_key TEXT NOT NULL,name TEXT NOT NULL,phone TEXT "
        "NOT NULL,occurred_at TEXT NOT NULL,place INTEGER NOT NULL,total_xof INTEGER NOT NULL,due_xof INTEGER NOT "
        "NULL,failure_code TEXT,failure_message TEXT)"},
    {6, "CREATE INDEX directory_documents_latest ON directory_documents(customer_key,occurred_at,place)"},
    {6, "CREATE INDEX directory_documents_failed ON directory_documents(place) WHERE failure_code IS NOT NULL"},
    {6, "CREATE INDEX invoices_counted ON local_sales(status) WHERE COALESCE(json_extract(receipt,'$.document_type'),"
        "'stock_sale')='manual_invoice'"},
    {7, "CREATE TABLE document_changes(id TEXT PRIMARY KEY,revision INTEGER NOT NULL)"},
    {7, "CREATE INDEX document_changes_by_revision ON document_changes(revision)"},
    {7, "CREATE TABLE directory_changes(customer_key TEXT PRIMARY KEY,revision INTEGER NOT NULL)"},
    {7, "CREATE INDEX directory_changes_by_revision ON directory_changes(revision)"},
};

} // namespace earlier

// Leaves the file at `version` (1 to 11) as that release made it: every object that release did not have (or had
// with another text) dropped with its rows, those it had that a later version replaced made again with their text
// of then, and its user_version. The customer rows of each document this release keeps go to the tables of then
// that held them, as that release's writes kept them (the revisions of then: one per document and customer). The
// documents, events and caches stay as they are; an index of then over every document fails on one that is not
// JSON, as it did then.
inline void asEarlierRelease(SQLite::Database& db, int version) {
    db.exec("DROP TABLE IF EXISTS temp.earlier_rows");
    const bool rowsByPlace =
        db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name='directory_documents' AND sql LIKE "
                      "'%place INTEGER PRIMARY KEY%'")
            .getInt() == 1;
    if (rowsByPlace) {
        db.exec("CREATE TEMP TABLE earlier_rows AS SELECT * FROM main.directory_documents");
    }
    std::map<std::string, std::string> texts; // name -> the text it had then, "" when it has it still
    for (const earlier::Object& object : earlier::kMade) {
        if (object.version <= version) {
            texts[object.name] = "";
        }
    }
    for (const earlier::Replaced& replaced : earlier::kReplaced) {
        if (replaced.version <= version) {
            const std::string text = replaced.text;
            const std::size_t nameAt = text.find(' ', text.find(' ') + 1) + 1;
            texts[text.substr(nameAt, text.find_first_of(" (", nameAt) - nameAt)] = text;
        }
    }
    // Triggers and indexes first: a table goes with what is left of them.
    for (const char* type : {"trigger", "index", "table"}) {
        SQLite::Statement objects(db, "SELECT name,sql FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'");
        objects.bind(1, type);
        std::vector<std::string> drops;
        while (objects.executeStep()) {
            const std::string name = objects.getColumn(0).getString();
            const auto kept = texts.find(name);
            if (kept == texts.end() || (!kept->second.empty() && kept->second != objects.getColumn(1).getString())) {
                drops.push_back(std::string("DROP ") + type + " IF EXISTS " + name);
            }
        }
        objects.reset();
        for (const std::string& drop : drops) {
            db.exec(drop);
        }
    }
    for (const earlier::Replaced& replaced : earlier::kReplaced) {
        if (replaced.version > version) {
            continue;
        }
        SQLite::Statement present(db, "SELECT 1 FROM sqlite_master WHERE sql=?");
        present.bind(1, replaced.text);
        if (!present.executeStep()) {
            db.exec(replaced.text);
        }
    }
    if (rowsByPlace) {
        if (version >= 5) {
            db.exec("INSERT INTO customer_documents(id,customer_key,day) SELECT id,customer_key,day FROM "
                    "temp.earlier_rows");
        }
        if (version >= 6) {
            db.exec("INSERT INTO main.directory_documents(id,customer_key,name,phone,occurred_at,place,total_xof,"
                    "due_xof,failure_code,failure_message) SELECT id,customer_key,name,phone,occurred_at,place,"
                    "total_xof,due_xof,failure_code,failure_message FROM temp.earlier_rows");
        }
        if (version >= 7) {
            db.exec("INSERT INTO document_changes(id,revision) SELECT id,rowid FROM local_sales");
            db.exec("INSERT INTO directory_changes(customer_key,revision) SELECT customer_key,rowid FROM "
                    "customer_directory");
        }
        db.exec("DROP TABLE temp.earlier_rows");
    }
    if (version >= 8 && version < 10) {
        db.exec("DELETE FROM journal_counts WHERE name='conflicts'");
    }
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

} // namespace tlr::test
