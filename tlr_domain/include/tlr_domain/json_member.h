#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tlr {

// The member `key` of an object; null when the value is not an object or has no such member. Reading an
// answer through it never throws on a missing key or a wrong shape: the caller's checks decide.
const nlohmann::json& member(const nlohmann::json& object, const char* key);

// The text member `key` of an object; empty when the value is not an object, has no such member or holds
// something other than a text there.
std::string textMember(const nlohmann::json& object, const char* key);

} // namespace tlr
