/*
 * Holds a reduced copy of a document: five texts packed into one string, the amounts and any
 * pending payment as JSON. `of` fills it from a document and `toJson` writes one back, while the
 * amounts are interpreted when paid, due or total is asked for.
 */
#include "tlr_local_database/receivable_entry.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/json_member.h"

#include <ostream>

namespace tlr {

ReceivableEntry ReceivableEntry::of(const nlohmann::json& document) {
    ReceivableEntry entry;
    entry.setTexts(textMember(document, "sale_id"), textMember(document, "receipt_number"),
                   textMember(document, "document_type"), textMember(document, "customer_name"),
                   textMember(document, "status"));
    // The amounts are copied without a check, so a malformed one does not stop the entry from
    // being built.
    entry.totalXof = member(document, "total_xof");
    entry.paidXof = member(document, "paid_xof");
    entry.collectedXof = member(document, "collected_xof");
    // Only an object is a request: anything else reads as none, as the list has always read it.
    const nlohmann::json& pending = member(document, "pending_payment");
    if (pending.is_object()) {
        entry.pendingPayment = pending;
    }
    return entry;
}

// Packs the texts end to end and notes where each one ends; a part starts where the one before it
// ended. "S1", "R-7", "", "Shop" and "open" give the ends 2, 5, 5, 9 and 13, the repeated 5
// marking the empty type. The order of the parts is therefore fixed. Offsets are 32-bit, which
// bounds the total length.
void ReceivableEntry::setTexts(std::string_view sale, std::string_view number, std::string_view type,
                               std::string_view customer, std::string_view state) {
    std::string texts;
    texts.reserve(sale.size() + number.size() + type.size() + customer.size() + state.size());
    std::size_t at = 0;
    for (const std::string_view part : {sale, number, type, customer, state}) {
        texts.append(part);
        _ends[at++] = std::uint32_t(texts.size());
    }
    // Moved in last, so the current text stays intact while the parts are being copied.
    _texts = std::move(texts);
}

// Empty texts and null values are left out, so a field that was empty and one that was absent look
// the same afterwards.
nlohmann::json ReceivableEntry::toJson() const {
    nlohmann::json document = nlohmann::json::object();
    const auto text = [&document](const char* key, std::string_view value) {
        if (!value.empty()) {
            document[key] = std::string(value);
        }
    };
    const auto value = [&document](const char* key, const nlohmann::json& held) {
        if (!held.is_null()) {
            document[key] = held;
        }
    };
    text("sale_id", saleId());
    text("receipt_number", receiptNumber());
    text("document_type", documentType());
    text("customer_name", customerName());
    text("status", status());
    value("total_xof", totalXof);
    value("paid_xof", paidXof);
    value("collected_xof", collectedXof);
    value("pending_payment", pendingPayment);
    return document;
}

std::int64_t ReceivableEntry::paid() const {
    return documentPaid(paidXof, collectedXof);
}

std::int64_t ReceivableEntry::due() const {
    return documentDue(totalXof, paidXof, collectedXof);
}

// Any total that checkedInt refuses gives no value instead of an exception, so the caller has to
// handle the empty case.
std::optional<std::int64_t> ReceivableEntry::total() const {
    try {
        return checkedInt(totalXof, "total");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// GoogleTest finds this function by its name and argument type, and uses it to show an entry in a
// failed assertion.
void PrintTo(const ReceivableEntry& entry, std::ostream* os) {
    *os << entry.toJson().dump();
}

} // namespace tlr
