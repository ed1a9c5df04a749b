/*
 * Works out the state of a payment from the method, the total and the amount handed over. A
 * document marked as unpaid is settled directly; other payment texts are mapped to a method and go
 * through the common rules.
 */
#include "tlr_contracts/settlement.h"

#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"

namespace tlr {

Settlement Settlement::record(bool partialAllowed, PaymentMethod method, const nlohmann::json& tendered,
                              const nlohmann::json& total) {
    // Both amounts are checked before the method is looked at, so a bad tendered amount fails for
    // a card payment too.
    const std::int64_t totalXof = checkedInt(total, "total", 1);
    const std::int64_t tenderedXof = checkedInt(tendered, "tendered");
    switch (method) {
    case PaymentMethod::mobileMoney:
    case PaymentMethod::card:
        // No money is counted yet, whatever amount was tendered.
        return {"pending_verification", 0, 0};
    case PaymentMethod::cash:
        break;
    }
    // For a total of 5000, 6000 tendered gives 5000 paid and 1000 in change.
    if (tenderedXof >= totalXof) {
        return {"confirmed", totalXof, tenderedXof - totalXof};
    }
    if (!partialAllowed) {
        throw DomainError("cash_insufficient", "Le montant reçu est inférieur au total.");
    }
    // With credit allowed, 2000 towards 5000 is partial; 0 falls through to unpaid.
    if (tenderedXof > 0) {
        return {"partial", tenderedXof, 0};
    }
    return {"unpaid", 0, 0};
}

Settlement documentSettlement(const nlohmann::json& paymentText, const nlohmann::json& total,
                              const nlohmann::json& tendered, bool creditAllowed) {
    if (!paymentText.is_string()) {
        throw DomainError("unsupported_payment", "Moyen de paiement non pris en charge.");
    }
    const auto& text = paymentText.get_ref<const std::string&>();
    if (text == "unpaid") {
        if (!creditAllowed) {
            throw DomainError("unsupported_payment", "Paiement non pris en charge.");
        }
        // Only the integer 0 means "no money handed over"; anything else is a contradiction.
        const bool zero = (tendered.is_number_integer() || tendered.is_number_unsigned()) && tendered == 0;
        if (!zero) {
            throw DomainError("invalid_tendered", "Un achat à crédit ne comporte pas de montant reçu.");
        }
        return {"unpaid", 0, 0};
    }
    const auto method = paymentMethodFromWire(text);
    if (!method) {
        throw DomainError("unsupported_payment", "Moyen de paiement non pris en charge.");
    }
    // Permission to give credit doubles as permission to pay in part.
    return Settlement::record(creditAllowed, *method, tendered, total);
}

} // namespace tlr
