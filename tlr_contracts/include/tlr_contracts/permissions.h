#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tlr {

inline constexpr std::string_view kPermissionSalesRecord = "sales.record";

// Checks on the permission list of a lease or a session.
class Permissions {
public:
    // True when the list holds the permission as a text. Entries that are not texts are ignored.
    // A value that is not a list fails with a FormatError (a malformed lease, not a refusal).
    static bool has(const nlohmann::json& list, std::string_view permission);
    static bool has(const std::vector<std::string>& list, std::string_view permission);

    // Returns when the list holds the permission; otherwise DomainError "forbidden"
    // "Vous ne disposez pas de cette autorisation.".
    static void require(const nlohmann::json& list, std::string_view permission);
    static void require(const std::vector<std::string>& list, std::string_view permission);
};

} // namespace tlr
