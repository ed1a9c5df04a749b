/*
 * Keeps a quantity as a whole count of thousandths, which avoids floating point, and converts it
 * from and to decimal text. Parsing trims the input, reads the digits by hand and hands the count
 * to the constructor, which checks the range again for direct callers. Bad shape and bad range
 * share one error code and differ by message. Writing uses a point even when a comma was read.
 */
#include "tlr_domain/quantity.h"

#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

[[noreturn]] void failRange() { throw DomainError("invalid_quantity", "Valeur invalide : quantity."); }

} // namespace

Quantity::Quantity(std::int64_t milli) : _milli(milli) {
    if (milli < 1 || milli > kMaxQuantityMilli) {
        failRange();
    }
}

Quantity Quantity::parse(std::string_view input) {
    const std::string text = trimmedText(input);
    auto failShape = [] {
        throw DomainError("invalid_quantity", "Utilisez une quantité positive, avec 3 décimales au maximum.");
    };
    std::size_t i = 0;
    std::int64_t whole = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Tested before the multiplication, so whole stays at or below 9999999 and cannot
        // overflow, however long the input is. Leading zeros count as digits too.
        if (i >= 7) {
            failShape();
        }
        whole = whole * 10 + (text[i] - '0');
        ++i;
    }
    if (i == 0) {
        failShape();
    }
    std::int64_t fraction = 0;
    if (i < text.size()) {
        if (text[i] != '.' && text[i] != ',') {
            failShape();
        }
        ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (i - start >= 3) {
                failShape();
            }
            fraction = fraction * 10 + (text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // "1." fails for want of a digit, and "1,5x" because the scan stops before the end.
        if (digits < 1 || digits > 3 || i != text.size()) {
            failShape();
        }
        // Scales to thousandths: "1,5" reads 5 from one digit, and two rounds make it 500, so
        // milli becomes 1500.
        for (std::size_t k = digits; k < 3; ++k) {
            fraction *= 10;
        }
    }
    const std::int64_t milli = whole * 1000 + fraction;
    if (milli < 1 || milli > kMaxQuantityMilli) {
        failRange();
    }
    return Quantity(milli);
}

std::string Quantity::text() const { return text(_milli); }

std::string Quantity::text(std::int64_t milli) {
    const bool negative = milli < 0;
    // Unsigned arithmetic keeps the most negative value representable.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(milli) : static_cast<std::uint64_t>(milli);
    std::string out = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    const std::uint64_t fraction = magnitude % 1000;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // to_string loses leading zeros: 1010 leaves a fraction of 10, padded to "010" and then
        // cut to "01", giving "1.01".
        digits.insert(0, 3 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        out += "." + digits;
    }
    return out;
}

} // namespace tlr
