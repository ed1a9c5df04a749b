#pragma once

#include "tlr_contracts/device_keys.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/store_client.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tlr::test {

// One register as the proofs, the simulator's end-to-end tests and the push benchmark drive it against the
// store simulator, with the register's own client and journal: its client, journal, keys and what pairing,
// sign-in and the bootstrap gave it. `state()` carries everything another process needs to go on recording
// and pushing with the same identity (keys included: test data only).
struct Register {
    std::unique_ptr<StoreClient> client;
    std::shared_ptr<LocalStore> journal;
    std::optional<DeviceKeys> keys;
    std::string url;
    std::string pin;
    nlohmann::json pairing;
    nlohmann::json session;
    nlohmann::json bootstrap;

    std::string deviceId() const { return pairing.at("device_id").get<std::string>(); }
    nlohmann::json state() const;
};

// Pairs a new register named `name` with the simulator at `url` (pinned to `pin`) and binds a journal at
// `journalPath`.
Register pairRegister(const std::string& url, const std::string& pin, const std::string& pairingCode,
                      const QString& journalPath, const std::string& name = "Caisse 01");
// The same register again from `state()`, over the journal at `journalPath`.
Register resumeRegister(const nlohmann::json& state, const QString& journalPath);
// Signs `username` in, checks the offline lease as the register does and re-bases the journal's clock on it.
void signIn(Register& reg, const std::string& username, const std::string& password);
// Stores the catalogue pages and the quotas of the bootstrap.
void pullShop(Register& reg);
// The variant of the register's active quota, or empty when there is none.
std::string quotaVariant(Register& reg);

// A cash sale of `lines` ([{variant_id, quantity_milli}, …]) to a named customer.
nlohmann::json recordSale(Register& reg, const nlohmann::json& lines, bool useQuota,
                          std::int64_t tenderedXof = 1'000'000);
// The same with one line.
nlohmann::json recordSale(Register& reg, const std::string& variantId, std::int64_t quantityMilli, bool useQuota);
nlohmann::json recordInvoice(Register& reg, std::int64_t unitPriceXof = 2500);
// Pushes through the register's own synchronizer until nothing is pending (or a failure).
void pushPending(Register& reg, std::chrono::milliseconds deadline = std::chrono::seconds(60));

} // namespace tlr::test
