/*
 * Turns untrusted invoice input into the JSON record that gets stored. Each line is validated and
 * rebuilt field by field, the total is summed from the recomputed line amounts, and the payment is
 * settled against that total before the customer fields are added. The first invalid value throws,
 * so a caller receives a complete record or none. Invoice numbers are derived separately from
 * receipt numbers.
 */
#include "tlr_contracts/manual_invoice.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/settlement.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

using nlohmann::json;

// Bytes of multi-byte UTF-8 characters are 0x80 or above, so accented letters never match.
bool hasControlCharacter(std::string_view utf8) {
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Builds a new object instead of copying the input, so unknown fields and any total sent with the
// line are dropped.
json storedLine(const json& line) {
    if (!line.is_object()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    std::string source = "free_text";
    // The key is tested first because operator[] on a const json requires it to exist. A line
    // without item_source counts as free text.
    if (line.contains("item_source")) {
        const json& given = line["item_source"];
        if (!given.is_string() || (given != "free_text" && given != "catalog")) {
            throw DomainError("invalid_item_source", "Choisissez un article du catalogue ou une saisie hors stock.");
        }
        source = given.get<std::string>();
    }
    // Stays null for free text, even when the input carries a variant identifier.
    json variant = nullptr;
    if (source == "catalog") {
        variant = uuidValue(member(line, "catalog_variant_id"), "catalog_variant_id");
    }
    const std::string name = requiredText(member(line, "name"), "désignation", 200);
    const std::vector<std::string> identifiers = unitIdentifiers(member(line, "unit_identifiers"));
    if (hasControlCharacter(name)) {
        throw DomainError("invalid_line_name", "Désignation invalide.");
    }
    const std::int64_t quantity = checkedInt(member(line, "quantity_milli"), "quantity", 1, kMaxQuantityMilli);
    const std::int64_t price = checkedInt(member(line, "unit_price_xof"), "unit_price", 1, kMaxAmountXof);
    const std::int64_t amount = lineAmountXof(price, quantity);
    // Quantity and price are each at least 1, yet their computed amount is still checked, so that
    // no line is stored at zero.
    if (amount < 1) {
        throw DomainError("invalid_line_total", "Chaque ligne doit représenter au moins 1 FCFA.");
    }
    json stored = {
        {"item_source", source},      {"catalog_variant_id", variant}, {"name", name},
        {"quantity_milli", quantity}, {"unit_price_xof", price},       {"total_xof", amount},
    };
    // The key is left out altogether when there are no identifiers, so readers must allow for its
    // absence.
    if (!identifiers.empty()) {
        stored["unit_identifiers"] = identifiers;
    }
    return stored;
}

} // namespace

json manualInvoiceData(const json& customerNameValue, const json& lines, const json& paymentText,
                       const json& customerPhoneValue, bool nameRequired, const json& tendered, bool allowPartial) {
    // The message spells out the limit while the test uses kMaxInvoiceLines, so the two have to
    // change together.
    if (!lines.is_array() || lines.empty() || lines.size() > static_cast<std::size_t>(kMaxInvoiceLines)) {
        throw DomainError("invalid_lines", "Une facture doit contenir de 1 à 100 lignes.");
    }
    // Runs on the raw lines as a whole, before they are examined one by one below.
    validateDocumentUnitIdentifiers(lines);

    json stored = json::array();
    std::int64_t total = 0;
    for (const auto& line : lines) {
        json storedOne = storedLine(line);
        // Each amount is at most the ceiling, so the sum of two cannot overflow before the check.
        total += storedOne["total_xof"].get<std::int64_t>();
        if (total < 1 || total > kMaxAmountXof) {
            failInvalidValue("total");
        }
        stored.push_back(std::move(storedOne));
    }

    const std::string payment = requiredText(paymentText, "payment_method", 20);
    // Checked even for an unpaid invoice, where the amount is then ignored.
    const std::int64_t tenderedXof = checkedInt(tendered, "tendered");
    // These values stand when the payment is "unpaid". Any other word must name a known method,
    // and Settlement then works out the status, collected amount and change.
    Settlement settlement{"unpaid", 0, 0};
    if (payment != "unpaid") {
        const auto method = paymentMethodFromWire(payment);
        if (!method) {
            throw DomainError("unsupported_payment", "Moyen de paiement non pris en charge.");
        }
        settlement = Settlement::record(allowPartial, *method, tenderedXof, total);
    }

    const std::string name = nameRequired ? requiredCustomerName(customerNameValue) : customerName(customerNameValue);
    const std::string phone = customerPhone(customerPhoneValue);

    return {
        {"customer_name", name},
        {"customer_phone", phone},
        {"lines", std::move(stored)},
        {"total_xof", total},
        {"payment_method", payment},
        {"payment_status", settlement.paymentStatus},
        {"tendered_xof", payment == "cash" ? tenderedXof : 0},
        {"collected_xof", settlement.collectedXof},
        {"change_xof", settlement.changeXof},
    };
}

// An invoice and a receipt with the same device and sequence differ only in this prefix.
std::string invoiceNumber(std::string_view deviceId, std::int64_t sequence) {
    std::string number = receiptNumber(deviceId, sequence);
    // receiptNumber always starts with its own prefix; only that first occurrence is replaced.
    if (number.rfind("TL-", 0) == 0) {
        number.replace(0, 3, "FA-");
    }
    return number;
}

} // namespace tlr
