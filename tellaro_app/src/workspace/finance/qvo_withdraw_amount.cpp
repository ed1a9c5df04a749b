/*
 * Checks a typed withdrawal amount against the wallet's minimum and balance without doing
 * arithmetic in floating point. The typed text is normalised, the two JSON numbers are written out
 * as decimal text, and the comparison works on digit strings with a power of ten. A result without
 * a value means that the input could not be read or, from qvoWithdrawAmount(), that the amount is
 * out of bounds.
 */
#include "tellaro_app/workspace/finance/qvo_withdraw_amount.h"

#include <QRegularExpression>

#include <charconv>
#include <cmath>
#include <string>

namespace tlr {

namespace {

// digits × 10^exponent, the digits without leading or trailing zeros (empty for zero).
struct Decimal {
    // Stays false for zero, because parse() returns a fresh Decimal when it finds no digit other
    // than 0.
    bool negative = false;
    std::string digits;
    long long exponent = 0;
};

bool asciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the whole text or nothing: sign, digits with an optional point, optional exponent.
// "-12.50" collects the digits 1250 with exponent -2, then drops the last zero, leaving 125 with
// exponent -1. ".5" and "5." are accepted, "." and "1e" are not.
std::optional<Decimal> parse(std::string_view text) {
    Decimal value;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        value.negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    long long exponent = 0;
    bool any = false;
    while (i < text.size() && asciiDigit(text[i])) {
        digits += text[i++];
        any = true;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && asciiDigit(text[i])) {
            digits += text[i++];
            --exponent;
            any = true;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        if (i >= text.size()) {
            return std::nullopt;
        }
        long long written = 0;
        while (i < text.size() && asciiDigit(text[i])) {
            // Tested before each multiplication, so the written exponent stays near a billion at
            // most and cannot overflow, however many digits follow.
            if (written > 100'000'000) {
                return std::nullopt;
            }
            written = written * 10 + (text[i++] - '0');
        }
        exponent += negativeExponent ? -written : written;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return Decimal{};
    }
    // Leading zeros go without touching the exponent, since they add nothing to the value; each
    // trailing zero dropped below raises it by one.
    digits.erase(0, first);
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    value.digits = std::move(digits);
    value.exponent = exponent;
    return value;
}

// Ignores the signs. 1000 is held as 1 with exponent 3, so its lead is 4 and it beats 999, whose
// lead is 3. For 12.5 against 12 both leads are 2, and the shorter digits are padded with 0 until
// 5 beats 0.
int compareMagnitude(const Decimal& a, const Decimal& b) {
    if (a.digits.empty() || b.digits.empty()) {
        return a.digits.empty() == b.digits.empty() ? 0 : (a.digits.empty() ? -1 : 1);
    }
    // The position of the leading digit decides first, then the digits themselves.
    const long long leadA = static_cast<long long>(a.digits.size()) + a.exponent;
    const long long leadB = static_cast<long long>(b.digits.size()) + b.exponent;
    if (leadA != leadB) {
        return leadA < leadB ? -1 : 1;
    }
    const std::size_t length = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < length; ++i) {
        const char x = i < a.digits.size() ? a.digits[i] : '0';
        const char y = i < b.digits.size() ? b.digits[i] : '0';
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

} // namespace

// A comma is taken as the decimal mark, never as grouping: "1,5" becomes "1.5", while "1.234,5"
// ends up with two points and is refused. Signs, exponents and inner spaces are refused as well,
// and leading zeros are kept.
std::optional<QString> qvoNormalisedAmount(const QString& typed) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,12}(?:\\.[0-9]{1,6})?$"));
    QString text = typed.trimmed();
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    if (!pattern.match(text).hasMatch()) {
        return std::nullopt;
    }
    return text;
}

std::optional<int> qvoCompareDecimals(std::string_view left, std::string_view right) {
    const auto a = parse(left);
    const auto b = parse(right);
    if (!a || !b) {
        return std::nullopt;
    }
    const bool aNegative = a->negative && !a->digits.empty();
    const bool bNegative = b->negative && !b->digits.empty();
    if (aNegative != bNegative) {
        return aNegative ? -1 : 1;
    }
    const int magnitude = compareMagnitude(*a, *b);
    // Between two negatives the larger magnitude is the smaller number, hence the flipped sign.
    return aNegative ? -magnitude : magnitude;
}

// Only JSON numbers are taken; a number held in a string gives no value, and neither does infinity
// or NaN.
std::optional<std::string> qvoNumberText(const nlohmann::json& number) {
    if (number.is_number_integer()) {
        return number.dump();
    }
    if (!number.is_number_float() || !std::isfinite(number.get<double>())) {
        return std::nullopt;
    }
    // The shortest digits that read back as the same double, the nearest when several do ("0.1", "1e+20").
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number.get<double>());
    if (written.ec != std::errc()) {
        return std::nullopt;
    }
    return std::string(buffer, written.ptr);
}

std::optional<QString> qvoWithdrawAmount(const QString& typed, const nlohmann::json& minimumRaw,
                                         const nlohmann::json& balanceRaw) {
    const auto amount = qvoNormalisedAmount(typed);
    const auto minimum = qvoNumberText(minimumRaw);
    const auto balance = qvoNumberText(balanceRaw);
    if (!amount || !minimum || !balance) {
        return std::nullopt;
    }
    const std::string text = amount->toStdString();
    const auto aboveZero = qvoCompareDecimals(text, "0");
    const auto aboveMinimum = qvoCompareDecimals(text, *minimum);
    const auto belowBalance = qvoCompareDecimals(text, *balance);
    // Both bounds are inclusive. With a balance of 20000.75, typing "20000,75" compares as equal
    // and passes. The test against zero is separate so that a minimum of 0 still refuses a
    // withdrawal of 0.
    if (!aboveZero || !aboveMinimum || !belowBalance || *aboveZero <= 0 || *aboveMinimum < 0 || *belowBalance > 0) {
        return std::nullopt;
    }
    return amount;
}

} // namespace tlr
