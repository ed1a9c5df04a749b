/*
 * Checks whether a permission name appears in a list, held either as JSON or as strings. The has
 * functions answer with a boolean, and the require functions build on them to throw "forbidden"
 * when the name is absent. Names must match exactly.
 */
#include "tlr_contracts/permissions.h"

#include "tlr_domain/domain_error.h"

#include <algorithm>

namespace tlr {

namespace {

[[noreturn]] void failForbidden() {
    throw DomainError("forbidden", "Vous ne disposez pas de cette autorisation.");
}

} // namespace

bool Permissions::has(const nlohmann::json& list, std::string_view permission) {
    // A malformed list is a format error, not a refusal, and it passes through require unchanged.
    if (!list.is_array()) {
        throw FormatError("permissions is not a list");
    }
    return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& entry) {
        // Entries that are not strings are skipped.
        return entry.is_string() && entry.get_ref<const std::string&>() == permission;
    });
}

bool Permissions::has(const std::vector<std::string>& list, std::string_view permission) {
    return std::find(list.begin(), list.end(), permission) != list.end();
}

void Permissions::require(const nlohmann::json& list, std::string_view permission) {
    if (!has(list, permission)) {
        failForbidden();
    }
}

void Permissions::require(const std::vector<std::string>& list, std::string_view permission) {
    if (!has(list, permission)) {
        failForbidden();
    }
}

} // namespace tlr
