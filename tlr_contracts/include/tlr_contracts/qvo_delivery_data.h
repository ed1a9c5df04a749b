#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tlr {

// The checks of the delivery settings answers relayed from the marketplace. Both are pure: they read the
// decoded "data" value, throw at the first broken rule and otherwise return that very object, unchanged.
// Refusals are DomainErrors that are not retryable: "invalid_json" "Les données reçues sont dans un format
// incorrect." where an object is missing (the answer, a row, a nested object), else "qvo_delivery_response"
// "Les paramètres de livraison reçus sont invalides. Actualisez pour réessayer.". Members not named pass
// through unchecked ("stale", "city_missing" of a partners page, "currency" of a zone form, …).

// One page of a delivery list: kind "partners" (the shop's cities), "shipping" (its zones) or
// "partner-companies" (the companies offered in one city). At most 25 rows, keys unique within the page.
const nlohmann::json& qvoDeliveryPage(const nlohmann::json& answer, std::string_view kind);

// One editor's form: kind "delivery-time", "partner-form" or "shipping-form".
const nlohmann::json& qvoDeliveryForm(const nlohmann::json& answer, std::string_view kind);

} // namespace tlr
