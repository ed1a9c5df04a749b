#pragma once

#include <nlohmann/json.hpp>

namespace tlr {

// Fails "server_identity_changed" unless a pairing answer belongs to the server of that identity (same server,
// signing key and epoch) and carries a device id (a UUID: receipt numbers are made from it) and a device token.
void checkPairingAnswer(const nlohmann::json& answer, const nlohmann::json& identity);

} // namespace tlr
