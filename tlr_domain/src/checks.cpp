/*
 * Validates untyped JSON values and turns them into trimmed texts, bounded integers, identifiers
 * and line amounts. Each check either returns a usable value or throws a DomainError, mostly
 * through the three fail functions, which build the code "invalid_" plus the field name. uuidValue
 * builds on requiredText, and lineAmountXof on checkedInt.
 */
#include "tlr_domain/checks.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <limits>

namespace tlr {

void failRequiredText(std::string_view field) {
    throw DomainError("invalid_" + std::string(field), "Champ obligatoire ou invalide : " + std::string(field) + ".");
}

void failInvalidValue(std::string_view field) {
    throw DomainError("invalid_" + std::string(field), "Valeur invalide : " + std::string(field) + ".");
}

void failInvalidIdentifier(std::string_view field) {
    throw DomainError("invalid_" + std::string(field), "Identifiant invalide : " + std::string(field) + ".");
}

std::string requiredText(const nlohmann::json& value, std::string_view field, int max) {
    if (!value.is_string()) {
        failRequiredText(field);
    }
    // get_ref throws the library's own exception on another type, so the string test above must
    // come first.
    const auto& raw = value.get_ref<const std::string&>();
    const QString text = toQString(raw);
    // The limit applies before trimming, so surrounding blanks count: a 36-character UUID with one
    // space after it is refused.
    if (text.size() > max) {
        failRequiredText(field);
    }
    const QString trimmed = trimmedText(text);
    if (trimmed.isEmpty()) {
        failRequiredText(field);
    }
    return toUtf8(trimmed);
}

std::int64_t checkedInt(const nlohmann::json& value, std::string_view field, std::int64_t min, std::int64_t max) {
    std::int64_t number = 0;
    // The library also counts unsigned values as integers, so they are tested first; a value above
    // the signed maximum would otherwise turn negative in the cast.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failInvalidValue(field);
        }
        number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        failInvalidValue(field);
    }
    if (number < min || number > max) {
        failInvalidValue(field);
    }
    return number;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uuidShape(std::string_view s) {
    if (s.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHex(s[i])) {
            return false;
        }
    }
    // Index 14 opens the third group and index 19 the fourth, where a UUID keeps its version and
    // variant.
    const char version = s[14];
    const char variant = s[19];
    if (version < '1' || version > '8') {
        return false;
    }
    return variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B';
}

} // namespace

std::string uuidValue(const nlohmann::json& value, std::string_view field) {
    std::string text = requiredText(value, field, 36);
    if (!uuidShape(text)) {
        failInvalidIdentifier(field);
    }
    for (char& c : text) {
        // The shape check has left only hex digits and dashes, so A to F are the only capitals
        // possible.
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::int64_t lineAmountXof(std::int64_t unitPriceXof, std::int64_t quantityMilli) {
    // Wrapping both numbers in JSON selects the other overload, so the two share one set of range
    // checks.
    return lineAmountXof(nlohmann::json(unitPriceXof), nlohmann::json(quantityMilli));
}

std::int64_t lineAmountXof(const nlohmann::json& unitPriceXof, const nlohmann::json& quantityMilli) {
    const std::int64_t price = checkedInt(unitPriceXof, "unit_price");
    const std::int64_t quantity = checkedInt(quantityMilli, "quantity", 1, kMaxQuantityMilli);
    // Adding 500 rounds halves up: 333 × 1500 + 500 = 500000, which gives 500 for an exact 499.5.
    // The product can reach 8.1e22, beyond 64 bits, hence the 128-bit type.
    const __int128 amount = (static_cast<__int128>(price) * quantity + 500) / 1000;
    if (amount > kMaxAmountXof) {
        throw DomainError("amount_too_large", "Le montant dépasse le plafond technique.");
    }
    return static_cast<std::int64_t>(amount);
}

} // namespace tlr
