#pragma once

#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tlr {

// What the store controller gives to record a stock sale. Build it with designated initialisers; `keys` and
// `lease` have no empty value and must always be given.
struct SaleInput {
    nlohmann::json customerName;  // text or null, as typed
    nlohmann::json customerPhone; // text or null, as typed
    std::string deviceId;
    std::int64_t documentVersion = 1;
    std::string epoch;
    DeviceKeys keys;
    SignedLease lease;
    nlohmann::json paymentMethod; // "cash", "mobile_money", "card" or "unpaid"
    // The trusted server time; the register's clock when empty.
    std::optional<std::int64_t> eventUtcMicros;
    nlohmann::json platformShop;    // the bootstrap's marketplace shop record, or null
    nlohmann::json businessDetails; // the shop's business details
    std::optional<std::string> businessProfileId;
    std::string receiptMode = "standard"; // "standard" or "grocery"
    // The cart: {"variant_id", "quantity_milli", "unit_identifiers"?} per product.
    nlohmann::json lines = nlohmann::json::array();
    std::string serverPublicKey;
    std::string shopId;
    std::string shopName;
    nlohmann::json tenderedXof = 0;
    bool useQuota = false; // true: sell from this register's quotas; false: the server's stock decides
    std::string warehouseId;
};

namespace recording {

inline constexpr int kMaxSaleLines = 100;

// Records one stock sale offline: the receipt mode, the customer and the lease are checked first, then one
// transaction checks the event clock, prices and checks every line from the cached product data (quota
// consumption and provisional stock in quota mode), settles the payment, signs the "SaleRecorded" event and
// writes the sale, its outbox row and the new sequence. Returns the receipt plus "local_status" and
// "event_id". Any failure leaves nothing behind.
nlohmann::json recordSale(SQLite::Database& db, const SaleInput& input, std::int64_t eventUtcMicros,
                          const Clock& clock);

} // namespace recording
} // namespace tlr
