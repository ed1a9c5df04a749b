#pragma once

#include <nlohmann/json.hpp>

namespace tlr {

// Reads a JSON value that must be an object when present. Null, an empty list and an empty object give one
// shared, read-only empty object; an object is returned as it is (the same object, not a copy); anything
// else fails "invalid_json". The result may refer to `value`: keep `value` alive while using it, and copy
// the result before changing it.
const nlohmann::json& qvoOptionalObject(const nlohmann::json& value);

} // namespace tlr
