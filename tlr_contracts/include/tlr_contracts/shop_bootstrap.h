#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tlr {

// The members of a shop bootstrap object that a reader of the register would fail on, in this order: "shop" when
// it is neither absent, null nor an object whose "name", when present, is a text; "business_profile" when it is
// neither absent, null nor an object whose "data" reads as business details; "categories" when it is neither
// absent, null nor a list of objects. Members every reader takes loosely ("capabilities", "platform_shop") are
// left to them. Empty for a sound bootstrap, and for anything that is not an object (refused as a whole).
std::vector<std::string> unreadableShopBootstrapMembers(const nlohmann::json& bootstrap);

// Refuses ("invalid_json") a shop bootstrap that is not an object or has a member listed above. Checked before a
// kept one is used, so that it never stops the screens that read it.
void checkShopBootstrap(const nlohmann::json& bootstrap);

} // namespace tlr
