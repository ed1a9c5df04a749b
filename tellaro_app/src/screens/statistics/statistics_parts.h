#pragma once

// The statistics page's period and tab choices and its message for malformed data, shared by its sources.

#include "tellaro_app/screens/statistics/statistics_screen.h"

#include "tellaro_controller/app_strings.h"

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

} // namespace tlr::statistics_parts
