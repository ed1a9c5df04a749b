#pragma once

#include "tlr_domain/json_member.h"
#include <nlohmann/json.hpp>
#include <string>

// Reading the JSON objects that the document tables store.
namespace tlr::document_json {

using tlr::member;

// A stored JSON text that must hold an object; "invalid_json" otherwise.
nlohmann::json storedObject(const std::string& text);

} // namespace tlr::document_json
