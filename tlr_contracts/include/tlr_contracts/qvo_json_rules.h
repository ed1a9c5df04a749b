#pragma once

#include "tlr_domain/json_member.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

// The largest marketplace id or count: thirteen decimal digits.
inline constexpr std::int64_t kQvoMaxId = 9'999'999'999'999;

// Plain tests of marketplace JSON values, shared by every validator of the marketplace answers.
// An integer is a JSON number without fraction: 3.0 and 1.5 are not integers.
bool qvoIsInteger(const nlohmann::json& value) noexcept;
// An integer within [min, max].
bool qvoIntegerIn(const nlohmann::json& value, std::int64_t min, std::int64_t max) noexcept;
// A text of at most `maxUnits` UTF-16 code units (the unit every text limit is counted in).
bool qvoTextFits(const nlohmann::json& value, std::int64_t maxUnits);
// 64 lower-case hexadecimal digits (revisions, cache bindings, avatar and media keys).
bool qvoIsHex64(std::string_view text) noexcept;
bool qvoIsHex64(const nlohmann::json& value) noexcept;
// A member of an object, or null when it is missing: the validators' name for tlr::member.
inline const nlohmann::json& qvoMember(const nlohmann::json& object, std::string_view key) {
    return member(object, key);
}

// The same rules as checks that fail with the caller's error: every refusal throws the DomainError made of
// `code` and `message` (not retryable), so a validator states its rules and never its error handling.
class QvoRules {
public:
    QvoRules(std::string code, std::string message);

    [[noreturn]] void fail() const;
    // Fails unless the condition holds.
    void require(bool condition) const;

    // The value itself when it is a JSON object, else the failure.
    const nlohmann::json& object(const nlohmann::json& value) const;
    // The value itself when it is a list of at most `maxItems` elements.
    const nlohmann::json& list(const nlohmann::json& value, std::size_t maxItems) const;
    bool boolean(const nlohmann::json& value) const;
    std::int64_t integer(const nlohmann::json& value, std::int64_t min, std::int64_t max) const;
    // 1 .. kQvoMaxId (0 too with `zero`).
    std::int64_t id(const nlohmann::json& value, bool zero = false) const;
    // 0 .. kQvoMaxId.
    std::int64_t count(const nlohmann::json& value) const;
    const std::string& text(const nlohmann::json& value, std::int64_t maxUnits) const;
    const std::string& hex64(const nlohmann::json& value) const;
    // A text that is one of the choices.
    const std::string& oneOf(const nlohmann::json& value, std::initializer_list<std::string_view> choices) const;

    const std::string& code() const noexcept { return _code; }
    const std::string& message() const noexcept { return _message; }

private:
    std::string _code;
    std::string _message;
};

} // namespace tlr
