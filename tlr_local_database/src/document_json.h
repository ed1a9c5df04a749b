#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Reading the JSON objects that the document tables store.
namespace tlr::document_json {

// A member of an object, or null when absent (also when the value is not an object).
const nlohmann::json& member(const nlohmann::json& object, const char* key);

// A stored JSON text that must hold an object; "invalid_json" otherwise.
nlohmann::json storedObject(const std::string& text);

} // namespace tlr::document_json
