#pragma once

#include <nlohmann/json.hpp>

namespace tlr {

// Refuses ("invalid_json") a shop bootstrap that a reader of the register would fail on: the bootstrap must be an
// object; "shop" an object whose "name", when present, is a text; "business_profile" an object whose "data" reads
// as business details; "categories" a list of objects. An absent or null member passes, and members every reader
// takes loosely ("capabilities", "platform_shop") are left to them. Checked before a bootstrap is kept, so that a
// kept one never stops the screens that read it.
void checkShopBootstrap(const nlohmann::json& bootstrap);

} // namespace tlr
