/*
 * Reads the recorded events that wait for the server and applies the server's answers to them. An
 * event stays in the outbox as a pending row until applyAcknowledgement matches an answer to it
 * and updates the event, its document and the journal index in one transaction. Pending online
 * quantities are worked out from the stored envelopes, whereas the conflict count and the pending
 * units are taken from the journal index.
 */
#include "tlr_local_database/outbox.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/sql.h"

namespace tlr::outbox {

namespace {

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// Thrown before the first update of applyAcknowledgement, so the event it concerns is left as it
// was.
[[noreturn]] void failInconsistent() {
    throw DomainError("invalid_ack", "Accusé serveur incohérent. Événement conservé.");
}

SaleEvent readEnvelope(const std::string& stored) {
    return SaleEvent::fromJson(objectMap(parseJson(stored)));
}

nlohmann::json storedObject(const std::string& stored) {
    return objectMap(parseJson(stored));
}

// The type is tested first because `get_ref` throws on a value that is not a string. A null or a
// number therefore counts as no match.
bool textIs(const nlohmann::json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Calls `visit(line)` for each line of every pending "SaleRecorded" event that `wanted(payload)` keeps.
template <typename Wanted, typename Visit>
void forEachPendingSaleLine(SQLite::Database& db, Wanted wanted, Visit visit) {
    // Each pending envelope is parsed, so the cost grows with the number of events waiting.
    for (const auto& row : sql::selectAll(db, "SELECT envelope FROM device_event_outbox WHERE status='pending'")) {
        const SaleEvent event = readEnvelope(row.text("envelope"));
        // Manual invoices move no stock and reserve no unit.
        if (!textIs(member(event.body(), "type"), kEventSaleRecorded)) {
            continue;
        }
        const nlohmann::json& payload = event.sale();
        if (!wanted(payload)) {
            continue;
        }
        const nlohmann::json& lines = member(payload, "lines");
        // Malformed lines fail the whole walk: skipping them would give the caller a total that is
        // silently too low.
        if (!lines.is_array()) {
            failFormat();
        }
        for (const auto& line : lines) {
            if (!line.is_object()) {
                failFormat();
            }
            visit(line);
        }
    }
}

} // namespace

// Handing events out does not mark them. A second call returns the same batch until answers
// arrive, and later events come into reach as the first ones leave the pending state.
std::vector<nlohmann::json> pendingEvents(SQLite::Database& db) {
    std::vector<nlohmann::json> events;
    for (const auto& row :
         sql::selectAll(db, "SELECT * FROM device_event_outbox WHERE status='pending' ORDER BY sequence LIMIT 20")) {
        events.push_back(row.toJson());
    }
    return events;
}

std::int64_t pendingCount(SQLite::Database& db) {
    return sql::selectOne(db, "SELECT count(*) AS n FROM device_event_outbox WHERE status='pending'").integer("n");
}

// Kept with each write of a document: one row, whatever the number of documents to examine.
std::int64_t conflictCount(SQLite::Database& db) {
    return journal_index::conflictCount(db);
}

// Leaves out quota sales, whose effect on stock is recorded in provisional_stock. A variant starts
// at zero on first use: two pending lines of 1500 and 500 add up to 2000, that is two units.
std::map<std::string, std::int64_t> pendingOnlineQuantities(SQLite::Database& db) {
    std::map<std::string, std::int64_t> totals;
    forEachPendingSaleLine(
        db, [](const nlohmann::json& payload) { return textIs(member(payload, "stock_mode"), "online"); },
        [&](const nlohmann::json& line) {
            totals[line.at("variant_id").get<std::string>()] += line.at("quantity_milli").get<std::int64_t>();
        });
    return totals;
}

std::set<std::string> pendingTrackedUnitIdentifiers(SQLite::Database& db) {
    return journal_index::pendingUnits(db);
}

void applyAcknowledgement(SQLite::Database& db, const nlohmann::json& acknowledgement) {
    // A non-text event id is a type error of the answer, not a user-facing failure.
    const std::string eventId = acknowledgement.at("event_id").get<std::string>();
    sql::withTransaction(db, [&](SQLite::Database& d) {
        // Looked up whatever its status, so an answer received twice passes the same checks again
        // and writes the same document and event values.
        const auto row = sql::selectOptional(d, "SELECT * FROM device_event_outbox WHERE event_id=?", {eventId});
        if (!row) {
            failInconsistent();
        }
        const nlohmann::json& hash = member(acknowledgement, "payload_hash");
        const nlohmann::json& sequence = member(acknowledgement, "sequence");
        // Both the hash and the sequence must match, so an answer meant for other content cannot
        // close this event. The integer test precedes the conversion, which would otherwise accept
        // a number such as 12.7 and cut it to 12.
        if (!textIs(hash, row->text("payload_hash")) || !sequence.is_number_integer() ||
            sequence.get<std::int64_t>() != row->integer("sequence")) {
            failInconsistent();
        }
        const nlohmann::json& status = member(acknowledgement, "status");
        const bool accepted = textIs(status, "accepted");
        if (!accepted && !textIs(status, "rejected_with_reason")) {
            throw DomainError("invalid_ack", "Statut d’accusé invalide.");
        }
        // The envelope is needed below to tell, for a refusal, whether the document was already
        // final on the register.
        const SaleEvent event = readEnvelope(row->text("envelope"));
        // A document is expected here, since the recording code inserts it in the same transaction
        // as its outbox row.
        const auto document = sql::selectOne(d, "SELECT * FROM local_sales WHERE event_id=?", {eventId});
        nlohmann::json receipt = storedObject(document.text("receipt"));

        std::string localStatus = "consolidated";
        if (accepted) {
            const nlohmann::json& serverReceipt = member(acknowledgement, "receipt");
            if (!serverReceipt.is_object()) {
                failFormat();
            }
            // The merge covers the top level: a key sent by the server replaces the local value
            // whole, nested content included, and a key it omits stays. A local total of 5000
            // survives an answer that carries just a payment status.
            for (const auto& [key, value] : serverReceipt.items()) {
                receipt[key] = value;
            }
        } else {
            // A document that was final on the register needs a person; an online sale simply did not happen.
            const bool finalOnRegister = textIs(member(event.body(), "type"), kEventInvoiceIssued) ||
                                         textIs(member(event.sale(), "stock_mode"), "quota");
            localStatus = finalOnRegister ? "conflict_review" : "rejected";
            receipt["reconciliation_error"] = member(acknowledgement, "message");
        }
        sql::exec(d, "UPDATE local_sales SET status=?,receipt=? WHERE event_id=?",
                  {localStatus, canonicalJson(receipt), eventId});
        // The new status is what takes the event out of the pending count, the next batch and the
        // online quantities.
        sql::exec(d, "UPDATE device_event_outbox SET status=?,acknowledgement=? WHERE event_id=?",
                  {status.get<std::string>(), canonicalJson(acknowledgement), eventId});
        // The index is told by id alone, so it comes after the updates, still inside the
        // transaction.
        journal_index::documentChanged(d, document.text("id"));
        journal_index::eventAnswered(d, eventId);
    });
}

} // namespace tlr::outbox
