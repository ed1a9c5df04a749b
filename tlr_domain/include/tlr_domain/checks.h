#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

inline constexpr std::int64_t kMaxAmountXof = 9'000'000'000'000;
inline constexpr std::int64_t kMaxQuantityMilli = 9'000'000'000;

// A text value, trimmed; its length before trimming is at most `max` UTF-16 code units.
std::string requiredText(const nlohmann::json& value, std::string_view field, int max = 200);

// An integer value (never a floating-point number, even a whole one) within [min, max].
std::int64_t checkedInt(const nlohmann::json& value, std::string_view field, std::int64_t min = 0,
                        std::int64_t max = kMaxAmountXof);

// A UUID text (versions 1 to 8, RFC 4122 variant), trimmed and lower-cased.
std::string uuidValue(const nlohmann::json& value, std::string_view field);

// (unit price × quantity in thousandths + 500) / 1000, computed without overflow.
std::int64_t lineAmountXof(const nlohmann::json& unitPriceXof, const nlohmann::json& quantityMilli);
std::int64_t lineAmountXof(std::int64_t unitPriceXof, std::int64_t quantityMilli);

// The failures the checks raise, for code that validates by other means but must report alike.
[[noreturn]] void failRequiredText(std::string_view field);
[[noreturn]] void failInvalidValue(std::string_view field);
[[noreturn]] void failInvalidIdentifier(std::string_view field);

} // namespace tlr
