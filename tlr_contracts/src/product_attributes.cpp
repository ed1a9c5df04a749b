/*
 * Reads the attributes and categories of a product from JSON. Missing values become empty results,
 * while values of the wrong type throw. The category label is built on the checked category list,
 * so it inherits those checks.
 */
#include "tlr_contracts/product_attributes.h"

#include "contract_support.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

namespace tlr {

nlohmann::json productAttributes(const nlohmann::json& value) {
    // An empty list stands for "no attributes" and is turned into an empty object, so callers
    // always receive an object. A list with entries is refused.
    if (value.is_null() || (value.is_array() && value.empty())) {
        return nlohmann::json::object();
    }
    if (!value.is_object()) {
        detail::failFormat();
    }
    return value;
}

std::vector<nlohmann::json> productCategories(const nlohmann::json& product) {
    if (!product.is_object()) {
        throw FormatError("product is not an object");
    }
    const auto& categories = detail::member(product, "categories");
    std::vector<nlohmann::json> out;
    if (categories.is_null()) {
        return out;
    }
    if (!categories.is_array()) {
        throw FormatError("product categories is not a list");
    }
    out.reserve(categories.size());
    for (const auto& category : categories) {
        out.push_back(objectMap(category));
    }
    return out;
}

std::string productCategoryLabel(const nlohmann::json& product) {
    std::string label;
    // A flag is used rather than testing for an empty label, because a first category with an
    // empty name must still be followed by a separator.
    bool first = true;
    for (const auto& category : productCategories(product)) {
        const auto& name = detail::member(category, "name");
        if (!name.is_string()) {
            throw FormatError("product category without a name");
        }
        if (!first) {
            label += ", ";
        }
        first = false;
        label += name.get_ref<const std::string&>();
    }
    return label;
}

} // namespace tlr
