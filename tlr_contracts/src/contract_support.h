#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

class QUrl;

// Small helpers shared by the contract readers of this library.
namespace tlr::detail {

// The member of an object, or null when it is absent (or the value is not an object).
inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json absent;
    if (!object.is_object()) {
        return absent;
    }
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

// U+0000 to U+001F and U+007F; these are single bytes in UTF-8 and never part of a longer sequence.
inline bool hasControlCharacter(std::string_view utf8, bool allowTabAndLineBreaks = false) {
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (allowTabAndLineBreaks && (byte == '\t' || byte == '\n' || byte == '\r')) {
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// "invalid_json" "Les données reçues sont dans un format incorrect."
[[noreturn]] void failFormat();

// The normalised text of a parsed URI: lower-case scheme and host, no default port, dot segments removed,
// fully percent-encoded.
std::string normalisedUrlText(const QUrl& url);

} // namespace tlr::detail
