#pragma once

// The statistics page's period and tab choices, its message for malformed data and its reading of a variant's
// product, shared by its sources.

#include "tellaro_app/screens/statistics/statistics_screen.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include <string>
#include <vector>

namespace tlr::statistics_parts {

inline constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

struct Choice {
    const char* key;
    const char* label;
};

inline constexpr Choice kPeriods[] = {{"today", TLR_TR("Aujourd’hui")}, {"7days", TLR_TR("7 jours")},
                                      {"30days", TLR_TR("30 jours")},   {"month", TLR_TR("Ce mois")},
                                      {"year", TLR_TR("Cette année")},  {"custom", TLR_TR("Personnalisée")}};

inline constexpr const char* kTabKeys[] = {"overview", "products", "stock", "customers", "summary", "inactive"};

// The product of a variant id, through the controller's index of the variant ids; the later entry of an id
// listed twice wins.
inline const CatalogProduct* productOfVariant(const StoreController& controller, const std::string& variantId) {
    const std::vector<const CatalogProduct*> found = controller.catalogProductsOf(variantId);
    for (auto at = found.rbegin(); at != found.rend(); ++at) {
        if ((*at)->hasVariantId()) {
            return *at;
        }
    }
    return nullptr;
}

} // namespace tlr::statistics_parts
