/*
 * Decides which receipt modes, paper widths and customer details a sale may carry, where the
 * format version sets how strict the rules are.
 */
#include "tlr_contracts/receipt_contract.h"

#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/domain_error.h"

namespace tlr {

std::string stockReceiptMode(std::string_view mode, std::int64_t version) {
    // The standard mode is accepted at any version; grocery at version 3 is refused and at version
    // 4 accepted.
    if (mode == kReceiptModeStandard || (mode == kReceiptModeGrocery && version >= 4)) {
        return std::string(mode);
    }
    throw DomainError("invalid_receipt_mode", "Format de reçu non pris en charge.");
}

int receiptPaperWidth(std::int64_t width) {
    if (width == 58 || width == 80) {
        return static_cast<int>(width);
    }
    throw DomainError("receipt_width", "Choisissez un ticket de 58 ou 80 mm.");
}

SaleCustomer stockSaleCustomer(std::int64_t version, const nlohmann::json& name, const nlohmann::json& phone,
                               std::string_view mode) {
    // Called for its exception only. Past this point a mode that is not standard must be grocery
    // at version 4 or later.
    stockReceiptMode(mode, version);
    if (mode == kReceiptModeStandard) {
        SaleCustomer customer;
        customer.name = version < 2 ? customerName(name) : requiredCustomerName(name);
        customer.phone = customerPhone(phone);
        return customer;
    }
    SaleCustomer customer{customerName(name), customerPhone(phone)};
    if (version >= 5) {
        // From version 5 a phone needs a name, but a name alone or neither is fine.
        if (!customer.phone.empty()) {
            customer.name = requiredCustomerName(name);
        }
        return customer;
    }
    // Reached by version 4 only, where either detail is refused.
    if (!customer.name.empty() || !customer.phone.empty()) {
        throw DomainError("grocery_anonymous", "Ce format de ticket de caisse ne comporte pas de coordonnées client.");
    }
    return customer;
}

} // namespace tlr
