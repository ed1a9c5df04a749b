#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tlr {

// A withdrawal amount as typed: trimmed, every "," read as ".", then 1 to 12 ASCII digits with at most 6
// decimals ("15000,5" → "15000.5"); none for anything else (spaces between digit groups, a sign, an exponent,
// no digit before the separator, other digits than 0-9).
std::optional<QString> qvoNormalisedAmount(const QString& typed);

// Compares two decimal numbers written as text, exactly: an optional sign, digits with an optional fraction and
// an optional exponent ("1500.5", "1.5e+3", "-2E-7"). -1, 0 or 1; none when a text is not such a number.
std::optional<int> qvoCompareDecimals(std::string_view left, std::string_view right);

// The shortest text that reads back as a JSON number's value ("raw" of a money value), none for anything but
// a finite number.
std::optional<std::string> qvoNumberText(const nlohmann::json& number);

// The amount the withdrawal sends, when it is above 0, not below the minimum's "raw" and not above the
// available balance's "raw" (both included, compared as exact decimals, never through a double); else none.
std::optional<QString> qvoWithdrawAmount(const QString& typed, const nlohmann::json& minimumRaw,
                                         const nlohmann::json& balanceRaw);

} // namespace tlr
