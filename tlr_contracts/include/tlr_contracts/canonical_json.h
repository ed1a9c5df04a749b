#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

// The deepest nesting of lists and objects any JSON read from outside may have (the top-level list or object
// counts as one). Every document of the protocol stays far below it; the JSON library and the canonical writer
// walk values recursively, so a deeper document would exhaust the stack.
inline constexpr int maxJsonDepth = 64;

// True when no list or object of the JSON text lies deeper than `maxJsonDepth`. Counts brackets outside strings
// without parsing: text it passes may still be malformed.
bool withinJsonDepth(std::string_view text);

// The one exact text of a JSON value: keys sorted by UTF-16 code units, compact, integers only.
// Fails "invalid_json" on a floating-point number, on text that is not valid UTF-8 or on a value nested deeper
// than `maxJsonDepth`.
std::string canonicalJson(const nlohmann::json& value);
std::string canonicalJson(const nlohmann::ordered_json& value);

// The value itself when it is an object; "invalid_json" otherwise.
nlohmann::json objectMap(const nlohmann::json& value);

// Lower-case hex SHA-256 of the canonical JSON of an object.
std::string contentHash(const nlohmann::json& object);
std::string contentHash(const nlohmann::ordered_json& object);

// Lower-case hex SHA-256 of the UTF-8 bytes of a text.
std::string tokenHash(std::string_view text);

// A random version 4 UUID in lower case.
std::string newId();

// 32 random bytes as unpadded base64url (43 characters).
std::string randomToken();

// "TL-" + device id without dashes in upper case + "-" + sequence zero-filled to 8 digits.
std::string receiptNumber(std::string_view deviceId, std::int64_t sequence);

// Parses JSON text; malformed text, invalid UTF-8 or nesting deeper than `maxJsonDepth` fails "invalid_json"
// with the format message.
nlohmann::json parseJson(std::string_view text);

} // namespace tlr
