#include "tlr_local_database/journal_index.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/json_member.h"
#include "tlr_local_database/sql.h"

namespace tlr::journal_index {

namespace {

// A column json_extract filled: a text, or a number the document held instead.
std::string columnText(const sql::Value& value) {
    if (value.isText()) {
        return value.text();
    }
    if (value.isInteger()) {
        return std::to_string(value.integer());
    }
    return {};
}

// The customer fields of a document `d` (its account's snapshot, else its receipt), as the customer readings
// compare them: the raw name, the trimmed phone and the Julian day (0 when missing or unreadable).
#define TLR_CUSTOMER_FIELDS                                                                                            \
    "json_extract(d,'$.customer_name') AS name,TRIM(COALESCE(json_extract(d,'$.customer_phone'),'')) AS phone,"        \
    "COALESCE(julianday(json_extract(d,'$.occurred_at')),0.0) AS day"
#define TLR_NAMED "TRIM(COALESCE(json_extract(d,'$.customer_name'),''))<>''"

constexpr std::string_view kOneDocument =
    "SELECT " TLR_CUSTOMER_FIELDS " FROM (SELECT COALESCE((SELECT snapshot FROM document_accounts WHERE id=?1),"
    "(SELECT receipt FROM local_sales WHERE id=?1 AND status IN ('recorded_local','consolidated'))) AS d) "
    "WHERE d IS NOT NULL AND " TLR_NAMED;

constexpr std::string_view kEveryDocument =
    "SELECT id," TLR_CUSTOMER_FIELDS " FROM (SELECT id,snapshot AS d FROM document_accounts UNION ALL "
    "SELECT s.id,s.receipt FROM local_sales s WHERE s.status IN ('recorded_local','consolidated') "
    "AND NOT EXISTS (SELECT 1 FROM document_accounts x WHERE x.id=s.id)) WHERE " TLR_NAMED;

#undef TLR_CUSTOMER_FIELDS
#undef TLR_NAMED

void writeCustomerRow(SQLite::Database& db, const std::string& documentId, const sql::Row& row) {
    sql::exec(db,
              "INSERT INTO customer_documents(id,customer_key,day) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
              "customer_key=excluded.customer_key,day=excluded.day",
              {documentId, customerKey(columnText(row.at("name")), columnText(row.at("phone"))), row.at("day").real()});
}

bool isTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

} // namespace

std::string customerKey(const std::string& name, const std::string& phone) {
    return phone.empty() ? "name:" + customerSearch(name) : "phone:" + phoneDigits(phone);
}

void documentChanged(SQLite::Database& db, const std::string& documentId) {
    const auto row = sql::selectOptional(db, kOneDocument, {documentId});
    if (!row) {
        sql::exec(db, "DELETE FROM customer_documents WHERE id=?", {documentId});
        return;
    }
    writeCustomerRow(db, documentId, *row);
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

void rebuild(SQLite::Database& db) {
    sql::withTransaction(db, [](SQLite::Database& d) {
        sql::exec(d, "DELETE FROM customer_documents");
        sql::forEachRow(d, kEveryDocument, [&d](const sql::Row& row) { writeCustomerRow(d, row.text("id"), row); });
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
    });
}

} // namespace tlr::journal_index
