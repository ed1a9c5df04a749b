#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tlr {

// The one reader of a whole number of francs typed by the user ("1 500", "15000"): every white space is removed
// first (the thin and non-breaking spaces of a pasted French amount included), then only the digits 0 to 9 may
// remain, without sign, point or comma. A value outside [minimum, maximum], or too large for 64 bits, is
// refused rather than wrapped. None for a blank or refused text: the caller shows its field's own message.
std::optional<std::int64_t> readTypedAmount(const QString& text, std::int64_t minimum, std::int64_t maximum);

// Whether the text holds nothing once its white space is removed.
bool blankAmountText(const QString& text);

} // namespace tlr
