#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

// The reading side of the outbox of signed events, and the one write after recording: the server's
// acknowledgement of an event, applied to the outbox row and to the document the event carries.
namespace tlr::outbox {

inline constexpr int kPendingBatch = 20;

// The pending events of lowest sequence (at most 20), ascending; each row as an object of its six columns.
std::vector<nlohmann::json> pendingEvents(SQLite::Database& db);
std::int64_t pendingCount(SQLite::Database& db);
// Documents refused by the server although final on the register.
std::int64_t conflictCount(SQLite::Database& db);

// Variant id → thousandths still unconfirmed in online-mode sales.
std::map<std::string, std::int64_t> pendingOnlineQuantities(SQLite::Database& db);
// Keys (unitIdentifierKey) of the identifiers of tracked lines in unconfirmed sales, both stock modes.
std::set<std::string> pendingTrackedUnitIdentifiers(SQLite::Database& db);

// {"event_id", "payload_hash", "sequence", "status", "receipt" | "message"} from the server's push answer,
// in one transaction. Anything inconsistent fails ("invalid_ack", "invalid_json", the failures of
// SaleEvent::fromJson) and changes nothing, so the event is pushed again.
void applyAcknowledgement(SQLite::Database& db, const nlohmann::json& acknowledgement);

} // namespace tlr::outbox
