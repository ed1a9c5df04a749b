#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tlr {

// A product's "attributes": null or an empty list (what the server sends when there are none) give an empty
// object; an object is returned unchanged; anything else fails "invalid_json".
nlohmann::json productAttributes(const nlohmann::json& value);

// The product's "categories" (absent or null: none), each element an object ("invalid_json" otherwise). A
// "categories" that is not a list is a FormatError of the server's data.
std::vector<nlohmann::json> productCategories(const nlohmann::json& product);

// The categories' "name" texts joined with ", "; a category without a text "name" is a FormatError.
std::string productCategoryLabel(const nlohmann::json& product);

} // namespace tlr
