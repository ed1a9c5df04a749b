#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Per-unit identifiers (serial numbers, IMEIs...) of a sale or invoice line.
namespace tlr {

inline constexpr std::size_t kMaxUnitIdentifiers = 1000;

// The trimmed identifiers of a list: null is empty; not a list or more than 1,000 elements fails
// "invalid_unit_identifiers"; each element a text of 1 to 128 UTF-16 units before trimming, not blank, without
// control characters ("invalid_unit_identifier"), and no key twice ("duplicate_unit_identifier"). Kept as
// typed (trimmed); the first spelling of a key wins.
std::vector<std::string> unitIdentifiers(const nlohmann::json& value);

// The comparison key: the trimmed text in full Unicode upper case ("ß" becomes "SS").
std::string unitIdentifierKey(std::string_view identifier);

// One identifier per line (CR LF, CR or LF); lines are trimmed and blank ones dropped.
std::vector<std::string> unitIdentifiersFromText(std::string_view text);

// The identifiers of the editor's text with the scanned one added at the end, checked again (a scanned
// identifier already present fails "duplicate_unit_identifier").
std::vector<std::string> appendScannedUnitIdentifier(std::string_view text, std::string_view scanned);

// The identifiers of all lines of one document ("unit_identifiers" of each line): no key twice across the
// document, at most 1,000 in all.
void validateDocumentUnitIdentifiers(const nlohmann::json& lines);

} // namespace tlr
