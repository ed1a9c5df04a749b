#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The rules on a customer's contact data, shared by sales, manual invoices, pro forma invoices and the
// customer screens so that all of them accept and refuse the same data.
namespace tlr {

inline constexpr int kMaxCustomerName = 160;
inline constexpr int kMaxCustomerPhone = 40;
inline constexpr int kMaxStoreUrl = 1000;

// Null gives the empty text; otherwise a text of at most 160 UTF-16 units (before trimming) without control
// characters, returned trimmed. Anything else fails "invalid_customer_name".
std::string customerName(const nlohmann::json& value);
// customerName, and an empty result fails "customer_required".
std::string requiredCustomerName(const nlohmann::json& value);

// Null, "" or a blank text give the empty text. A text of at most 40 units (before trimming) that, trimmed,
// is an optional "+" then digits, parentheses, blanks, points and hyphens, with 6 to 20 digits; returned as
// typed (trimmed), not reduced to digits. Fails "invalid_customer_phone" with the length message (not a
// text, too long) or the digit message (bad characters, digit count).
std::string customerPhone(const nlohmann::json& value);

// The text with every character other than 0 to 9 removed: how phones are compared.
std::string phoneDigits(std::string_view text);

// The folded key for customer lookups: full Unicode lower case, trimmed, French accents folded (à→a, é→e,
// ç→c, œ→oe, ...) and every run of white space made one blank. Texts are first brought to the composed
// form, so that a decomposed "é" folds like a composed one.
std::string customerSearch(std::string_view text);

// Null or "" give no link. Otherwise a text of at most 1,000 characters, without U+0000 to U+0020 or
// U+007F, that parses as an http or https URI with a host and no user information; returns the normalised
// URI text. Fails "invalid_store_url".
std::optional<std::string> publicStoreUrl(const nlohmann::json& value);

} // namespace tlr
