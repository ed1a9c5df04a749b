/*
 * Converts PaymentMethod values to two fixed spellings, a wire text and a qualified name, and
 * reads back the wire text only. The switches have no default branch, so a value outside the
 * listed cases reaches the final return and is written as cash.
 */
#include "tlr_domain/payment_method.h"

namespace tlr {

std::string paymentMethodWire(PaymentMethod method) {
    switch (method) {
    case PaymentMethod::cash:
        return "cash";
    case PaymentMethod::mobileMoney:
        return "mobile_money";
    case PaymentMethod::card:
        return "card";
    }
    return "cash";
}

std::optional<PaymentMethod> paymentMethodFromWire(std::string_view text) {
    if (text == "cash") {
        return PaymentMethod::cash;
    }
    if (text == "mobile_money") {
        return PaymentMethod::mobileMoney;
    }
    if (text == "card") {
        return PaymentMethod::card;
    }
    // Unlike the writing side, a text that matches nothing, such as "Cash", gives no method
    // instead of cash.
    return std::nullopt;
}

std::string paymentMethodName(PaymentMethod method) {
    switch (method) {
    case PaymentMethod::cash:
        return "PaymentMethod.cash";
    case PaymentMethod::mobileMoney:
        return "PaymentMethod.mobileMoney";
    case PaymentMethod::card:
        return "PaymentMethod.card";
    }
    return "PaymentMethod.cash";
}

} // namespace tlr
