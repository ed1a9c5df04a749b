#pragma once

#include <nlohmann/json.hpp>
#include "tlr_domain/json_member.h"
#include <string>
#include <string_view>

class QUrl;

// Small helpers shared by the contract readers of this library.
namespace tlr::detail {

using tlr::member;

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

// A text of 64 lower-case hexadecimal digits: the form of every SHA-256 the protocol carries.
inline bool isLowerHex64(const nlohmann::json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// "invalid_json" "Les données reçues sont dans un format incorrect."
[[noreturn]] void failFormat();

// The normalised text of a parsed URI: lower-case scheme and host, no default port, dot segments removed,
// fully percent-encoded.
std::string normalisedUrlText(const QUrl& url);

} // namespace tlr::detail
