#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tlr {

// The ways a customer pays; only cash involves a tendered amount and change.
enum class PaymentMethod { cash, mobileMoney, card };

// "cash", "mobile_money", "card"
std::string paymentMethodWire(PaymentMethod method);
std::optional<PaymentMethod> paymentMethodFromWire(std::string_view text);
// "PaymentMethod.cash", ... (diagnostics only)
std::string paymentMethodName(PaymentMethod method);

} // namespace tlr
