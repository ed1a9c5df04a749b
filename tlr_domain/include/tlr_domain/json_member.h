#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tlr {

// The member `key` of an object; null when the value is not an object or has no such member (a missing member
// and a null one read the same). Reading an answer through it never throws on a missing key or a wrong shape:
// the caller's checks decide. The one member lookup of the project.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

// The text member `key` of an object; empty when the value is not an object, has no such member or holds
// something other than a text there.
std::string textMember(const nlohmann::json& object, std::string_view key);

} // namespace tlr
