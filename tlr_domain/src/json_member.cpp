/*
 * Looks up JSON members without throwing on a missing key or a wrong shape.
 */
#include "tlr_domain/json_member.h"

namespace tlr {

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    // Static, so the returned reference outlives the call; a found member's reference lasts only
    // as long as the object holds it.
    static const nlohmann::json absent;
    if (!object.is_object()) {
        return absent;
    }
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

std::string textMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace tlr
