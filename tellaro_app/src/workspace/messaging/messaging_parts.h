#pragma once

// The readers of chat rows that the parts of the messaging screen share.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tlr::messaging_parts {

inline std::string textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

inline bool flagOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A held answer's flag; without the answer, false. (A plain row goes to the overload above: through this one it
// was copied whole at every call, twice per kept message in each scan of the visible rows.)
inline bool flagOf(const std::optional<nlohmann::json>& object, const char* key) {
    return object && flagOf(*object, key);
}

inline std::int64_t integerOf(const nlohmann::json& object, const char* key, std::int64_t fallback = 0) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

inline bool sameContact(const nlohmann::json& a, const nlohmann::json& b) {
    return textOf(a, "kind") == textOf(b, "kind") && integerOf(a, "peer_id", -1) == integerOf(b, "peer_id", -1);
}

} // namespace tlr::messaging_parts
