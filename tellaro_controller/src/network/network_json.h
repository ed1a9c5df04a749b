#pragma once

// Readers of the JSON that the network script and the operation files hold.

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tlr::network_json {

// Nesting allowed in a file or reply of the script; deeper text is refused before it is built.
inline constexpr int kMaxDepth = 32;

// Parses text from outside. Text that is not JSON (malformed, not UTF-8, nested too deeply) fails with
// FormatError, which is no DomainError.
nlohmann::json parse(const QByteArray& bytes);

// A member that must be a text; missing or of another type fails with FormatError.
std::string requiredText(const nlohmann::json& object, const char* key);
// A member that is a text, or empty when it is null or absent; another type fails with FormatError.
std::string optionalText(const nlohmann::json& object, const char* key);
// A member that must be a list; FormatError otherwise.
const nlohmann::json& requiredList(const nlohmann::json& object, const char* key);
// True only when the member is the boolean true.
bool isTrue(const nlohmann::json& object, const char* key);

} // namespace tlr::network_json
