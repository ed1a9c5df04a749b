/*
 * Holds the value tests shared by the answer checks. The free functions only report whether a JSON
 * value fits, while the QvoRules methods turn a misfit into a DomainError and otherwise return the
 * value in its native type. Each QvoRules object carries the code and message used for all its
 * failures.
 */
#include "tlr_contracts/qvo_json_rules.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <algorithm>

namespace tlr {

// A float is no integer here, even when it has no fraction, such as 5.0.
bool qvoIsInteger(const nlohmann::json& value) noexcept {
    return value.is_number_integer() || value.is_number_unsigned();
}

bool qvoIntegerIn(const nlohmann::json& value, std::int64_t min, std::int64_t max) noexcept {
    // Must come first, because is_number_integer() is also true for unsigned values, and reading a
    // huge one as signed would wrap to a negative number.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // The signs of the bounds are tested before each cast, since a negative bound cast to
        // unsigned would become huge. With min -5 every unsigned value meets the lower bound; with
        // max -1 none fits.
        return max >= 0 && v <= static_cast<std::uint64_t>(max) && (min <= 0 || v >= static_cast<std::uint64_t>(min));
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= min && v <= max;
    }
    return false;
}

bool qvoTextFits(const nlohmann::json& value, std::int64_t maxUnits) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    // A UTF-8 text never has fewer bytes than UTF-16 units, so a short one needs no counting.
    if (static_cast<std::int64_t>(text.size()) <= maxUnits) {
        return true;
    }
    // Reached only when bytes exceed the limit. With a limit of 4, four accented letters of two
    // bytes each take 8 bytes but 4 units, and pass.
    return utf16Length(text) <= maxUnits;
}

bool qvoIsHex64(std::string_view text) noexcept {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool qvoIsHex64(const nlohmann::json& value) noexcept {
    // The explicit view selects the character overload. A plain std::string would convert to a
    // JSON value as well, which makes the call ambiguous.
    return value.is_string() && qvoIsHex64(std::string_view(value.get_ref<const std::string&>()));
}

QvoRules::QvoRules(std::string code, std::string message) : _code(std::move(code)), _message(std::move(message)) {}

void QvoRules::fail() const {
    throw DomainError(_code, _message, false);
}

void QvoRules::require(bool condition) const {
    if (!condition) {
        fail();
    }
}

// A wrong type here is a broken rule and raises the DomainError.
const nlohmann::json& QvoRules::object(const nlohmann::json& value) const {
    require(value.is_object());
    return value;
}

const nlohmann::json& QvoRules::list(const nlohmann::json& value, std::size_t maxItems) const {
    require(value.is_array() && value.size() <= maxItems);
    return value;
}

bool QvoRules::boolean(const nlohmann::json& value) const {
    require(value.is_boolean());
    return value.get<bool>();
}

std::int64_t QvoRules::integer(const nlohmann::json& value, std::int64_t min, std::int64_t max) const {
    require(qvoIntegerIn(value, min, max));
    return value.get<std::int64_t>();
}

// Zero is accepted only when the caller asks for it. The upper bound is kQvoMaxId.
std::int64_t QvoRules::id(const nlohmann::json& value, bool zero) const {
    return integer(value, zero ? 0 : 1, kQvoMaxId);
}

std::int64_t QvoRules::count(const nlohmann::json& value) const {
    return integer(value, 0, kQvoMaxId);
}

// The reference points into the given JSON value and must not outlive it; the same goes for
// hex64() and oneOf().
const std::string& QvoRules::text(const nlohmann::json& value, std::int64_t maxUnits) const {
    require(qvoTextFits(value, maxUnits));
    return value.get_ref<const std::string&>();
}

const std::string& QvoRules::hex64(const nlohmann::json& value) const {
    require(qvoIsHex64(value));
    return value.get_ref<const std::string&>();
}

const std::string& QvoRules::oneOf(const nlohmann::json& value, std::initializer_list<std::string_view> choices) const {
    require(value.is_string());
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact, including upper and lower case.
    require(std::find(choices.begin(), choices.end(), std::string_view(text)) != choices.end());
    return text;
}

} // namespace tlr
