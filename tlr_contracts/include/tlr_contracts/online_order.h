#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Readers of the marketplace orders the local server imports, for the read-only order card.
namespace tlr {

// The order's "status" without one leading "wc-" and with "-" as "_"; "refunded" also when the refunded
// amount reaches a positive total; "partially_refunded" when flagged so and not cancelled, failed or trashed.
std::string onlineOrderStatus(const nlohmann::json& order);
// The French label of onlineOrderStatus; outside the known statuses the order's own "status_label", else
// "Statut non renseigné".
std::string onlineOrderStatusLabel(const nlohmann::json& order);
// The French label of the order's "removal_reason" (why it is unavailable).
std::string onlineOrderUnavailableLabel(const nlohmann::json& order);

} // namespace tlr
