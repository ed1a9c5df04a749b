/*
 * Reads an amount typed as plain digits, skipping white space, so "12 500" gives 12500; any other
 * character, blank text, overflow or a result outside the given bounds gives no value.
 */
#include "tellaro_app/base/widgets/typed_amount.h"

#include <limits>

namespace tlr {

std::optional<std::int64_t> readTypedAmount(const QString& text, std::int64_t minimum, std::int64_t maximum) {
    std::int64_t value = 0;
    bool any = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            continue;
        }
        // Only ASCII digits: other scripts' digits, signs and separators are not amounts here.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        const int digit = c.unicode() - '0';
        // Tested before the multiplication, which could overflow: 922337203685477580 may still
        // take a 7, giving exactly the maximum, but not an 8.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        any = true;
    }
    if (!any || value < minimum || value > maximum) {
        return std::nullopt;
    }
    return value;
}

bool blankAmountText(const QString& text) {
    for (const QChar c : text) {
        if (!c.isSpace()) {
            return false;
        }
    }
    return true;
}

} // namespace tlr
