/*
 * Records a manual invoice on the device and holds the write that stock sales share.
 * recordManualInvoice checks the lease and the invoice data first, then, in one transaction, takes
 * the next sequence number, builds the event and the document, and hands both to
 * writeRecordedEvent. The two overloads of that function differ in where the envelope text and
 * hash come from, and both end in writeRows. There the document, its outbox row, the stored
 * sequence and the journal index change together.
 */
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/journal_index.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/manual_invoice.h"
#include "tlr_contracts/permissions.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/sql.h"

namespace tlr::recording {

namespace {

// Opens no transaction of its own, so it must be called inside one. Otherwise a failure halfway
// could leave a document without its event, or an event whose sequence number is handed out again.
void writeRows(SQLite::Database& db, const std::string& documentId, const std::string& localStatus,
               const nlohmann::json& document, const std::string& eventId, const nlohmann::json& body,
               std::string envelopeText, const std::string& payloadHash, std::int64_t sequence) {
    sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
              {documentId, eventId, localStatus, canonicalJson(document)});
    sql::exec(db, "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) VALUES(?,?,?,?,?)",
              {eventId, sequence, payloadHash, std::move(envelopeText), "pending"});
    // The stored value is the last sequence used, and the next recording adds 1 to it: with 41
    // stored, this event is 42 and 42 is stored here.
    device_state::setMeta(db, device_state::kSequence, std::to_string(sequence));
    journal_index::eventRecorded(db, eventId, body);
    // The index receives just the document id, so the local_sales row has to be in place before
    // this call.
    journal_index::documentChanged(db, documentId);
}

} // namespace

// For an envelope already held as JSON. Its canonical text is made here, but the hash is taken as
// given and not compared with the envelope. A missing body or event id throws before anything is
// written.
void writeRecordedEvent(SQLite::Database& db, const std::string& documentId, const std::string& localStatus,
                        const nlohmann::json& document, const nlohmann::json& envelope, const std::string& payloadHash,
                        std::int64_t sequence) {
    const std::string eventId = envelope.at("body").at("event_id").get<std::string>();
    writeRows(db, documentId, localStatus, document, eventId, envelope.at("body"), canonicalJson(envelope), payloadHash,
              sequence);
}

// For an event built in this process: the text and the hash come from the same SaleEvent, so they
// cannot be mismatched by the caller.
void writeRecordedEvent(SQLite::Database& db, const std::string& documentId, const std::string& localStatus,
                        const nlohmann::json& document, const SaleEvent& event, std::int64_t sequence) {
    const std::string eventId = event.body().at("event_id").get<std::string>();
    writeRows(db, documentId, localStatus, document, eventId, event.body(), event.canonicalText(), event.payloadHash(),
              sequence);
}

nlohmann::json recordManualInvoice(SQLite::Database& db, const ManualInvoiceInput& input, std::int64_t eventUtcMicros,
                                   const Clock& clock) {
    // Verified against the event time, not the time at which the job runs. This and the data
    // checks below come before the transaction, so a refusal writes nothing.
    input.lease.verify(input.serverPublicKey, eventUtcMicros, input.deviceId, input.epoch, input.shopId, clock,
                       kPermissionSalesRecord);
    // The customer's name is mandatory on an invoice, and cash may be short (partial or unpaid).
    const nlohmann::json data = manualInvoiceData(input.customerName, input.lines, input.paymentMethod,
                                                  input.customerPhone, true, input.tenderedXof, true);
    const nlohmann::json profile = businessProfile(input.businessDetails);
    const std::string occurredAt = isoUtcText(eventUtcMicros);

    return sql::withTransaction(db, [&](SQLite::Database& d) {
        // The clock check and the sequence read share the transaction with the write of the new
        // sequence, so a failed recording uses up no number.
        device_state::checkEventClock(d, input.deviceId, input.epoch, eventUtcMicros);
        const std::int64_t sequence = device_state::storedSequence(d) + 1;
        const std::string invoiceId = newId();
        const std::string eventId = newId();

        nlohmann::json payload = {
            {"document_version", 3},
            {"customer_phone", data.at("customer_phone")},
            {"invoice_id", invoiceId},
            {"warehouse_id", input.warehouseId},
            {"customer_name", data.at("customer_name")},
            {"lines", data.at("lines")},
            {"payment_method", data.at("payment_method")},
            {"cash_tendered_xof", data.at("tendered_xof")},
        };
        // Without a profile id the key is left out of the payload rather than sent as null.
        if (input.businessProfileId) {
            payload["business_profile_id"] = *input.businessProfileId;
        }
        nlohmann::json body = {
            {"event_id", eventId},
            {"device_id", input.deviceId},
            {"sequence", sequence},
            {"schema_version", 1},
            {"type", kEventInvoiceIssued},
            {"occurred_at_device", occurredAt},
            {"authorization", input.lease.toJson()},
            {"payload", std::move(payload)},
        };
        // The body is moved into the event, so each field has to be set before this point.
        const SaleEvent event = SaleEvent::create(std::move(body), input.keys);

        // Starts from the checked data, so the document and the event payload carry the same
        // customer and lines.
        nlohmann::json document = data;
        // The invoice id is stored under both names, so code that looks documents up by `sale_id`,
        // such as ReceivableEntry, reads invoices too.
        document["sale_id"] = invoiceId;
        document["invoice_id"] = invoiceId;
        document["document_type"] = "manual_invoice";
        document["business_profile"] = profile;
        document["shop_name"] = input.shopName;
        document["document_version"] = 3;
        document["platform_shop"] = input.platformShop;
        document["receipt_number"] = invoiceNumber(input.deviceId, sequence);
        document["occurred_at"] = occurredAt;
        document["stock_mode"] = "none";

        writeRecordedEvent(d, invoiceId, "recorded_local", document, event, sequence);

        // Added after the write: the caller sees both values, while the stored receipt leaves them
        // to the status and event_id columns of local_sales.
        document["local_status"] = "recorded_local";
        document["event_id"] = eventId;
        return document;
    });
}

} // namespace tlr::recording
