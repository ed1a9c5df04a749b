#pragma once

#include "tlr_domain/payment_method.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tlr {

// How a document's payment is settled at the moment it is recorded. Sales, manual invoices and pro forma
// invoices all settle through these two functions, so every document type reports the same statuses.
struct Settlement {
    // "confirmed", "partial", "unpaid" or "pending_verification".
    std::string paymentStatus{};
    // Money received and kept, in XOF.
    std::int64_t collectedXof = 0;
    // Money handed back to the customer, in XOF.
    std::int64_t changeXof = 0;

    // Settles a payment made with one of the three payment methods.
    // - `total` must be an integer 1..9e12 (failure of checkedInt for "total"), `tendered` an integer
    //   0..9e12 (failure of checkedInt for "tendered"); both accept any JSON value, so a plain integer works.
    // - Mobile money or card: "pending_verification", nothing collected; the tendered amount plays no part.
    // - Cash covering the total: "confirmed", collected = total, change = tendered − total.
    // - Short cash: with `partialAllowed`, "partial" (collected = tendered) or "unpaid" when nothing was
    //   tendered; without it, DomainError "cash_insufficient".
    static Settlement record(bool partialAllowed, PaymentMethod method, const nlohmann::json& tendered,
                             const nlohmann::json& total);

    bool operator==(const Settlement&) const = default;
};

// Settles a document from its payment text, the way a sale does.
// - "unpaid" (a sale on credit): refused with "unsupported_payment" unless `creditAllowed`; refused with
//   "invalid_tendered" when the tendered amount is anything but the integer 0; otherwise "unpaid" with
//   nothing collected (the total is not examined).
// - "cash", "mobile_money", "card": Settlement::record with partial payment allowed exactly when credit is.
// - Anything else, or a value that is not a text: DomainError "unsupported_payment".
// The payment text is compared as given (not trimmed).
Settlement documentSettlement(const nlohmann::json& paymentText, const nlohmann::json& total,
                              const nlohmann::json& tendered, bool creditAllowed);

} // namespace tlr
