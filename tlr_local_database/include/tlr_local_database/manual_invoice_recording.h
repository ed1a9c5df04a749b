#pragma once

#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tlr {

// What the caller gives to record a manual invoice. Build it with designated initialisers; `keys` and
// `lease` have no empty value and must always be given.
struct ManualInvoiceInput {
    nlohmann::json customerName;  // text or null; required
    nlohmann::json customerPhone; // text or null
    std::string deviceId;
    std::string epoch;
    DeviceKeys keys;
    SignedLease lease;
    nlohmann::json lines = nlohmann::json::array(); // invoice lines (see manualInvoiceData)
    nlohmann::json paymentMethod;                   // "cash", "mobile_money", "card" or "unpaid"
    // The trusted server time; the register's clock when empty.
    std::optional<std::int64_t> eventUtcMicros;
    nlohmann::json platformShop;    // the shop's marketplace record, or null
    nlohmann::json businessDetails; // the shop's business details (normalised by businessProfile)
    std::optional<std::string> businessProfileId;
    std::string serverPublicKey;
    std::string shopId;
    std::string shopName;
    nlohmann::json tenderedXof = 0;
    std::string warehouseId;
};

namespace recording {

// Records a manual invoice as a signed "InvoiceIssued" event: the lease and the invoice are checked first,
// then one transaction checks the event clock, takes the next sequence (shared with sales), signs the event
// and writes the document, the outbox row and the new sequence. Returns the document plus "local_status"
// ("recorded_local") and "event_id". A failure writes nothing.
nlohmann::json recordManualInvoice(SQLite::Database& db, const ManualInvoiceInput& input, std::int64_t eventUtcMicros,
                                   const Clock& clock);

// Writes the document row, the outbox row of its signed event and the new sequence (inside the caller's
// transaction): the common last step of every recording.
void writeRecordedEvent(SQLite::Database& db, const std::string& documentId, const std::string& localStatus,
                        const nlohmann::json& document, const nlohmann::json& envelope, const std::string& payloadHash,
                        std::int64_t sequence);
// The same for an event signed here: its stored text is built from the canonical body it was signed over.
void writeRecordedEvent(SQLite::Database& db, const std::string& documentId, const std::string& localStatus,
                        const nlohmann::json& document, const SaleEvent& event, std::int64_t sequence);

} // namespace recording
} // namespace tlr
