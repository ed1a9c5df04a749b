#include "tlr_local_database/receivable_entry.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/json_member.h"

#include <ostream>

namespace tlr {

ReceivableEntry ReceivableEntry::of(const nlohmann::json& document) {
    ReceivableEntry entry;
    entry.saleId = textMember(document, "sale_id");
    entry.receiptNumber = textMember(document, "receipt_number");
    entry.documentType = textMember(document, "document_type");
    entry.customerName = textMember(document, "customer_name");
    entry.status = textMember(document, "status");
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

nlohmann::json ReceivableEntry::toJson() const {
    nlohmann::json document = nlohmann::json::object();
    const auto text = [&document](const char* key, const std::string& value) {
        if (!value.empty()) {
            document[key] = value;
        }
    };
    const auto value = [&document](const char* key, const nlohmann::json& held) {
        if (!held.is_null()) {
            document[key] = held;
        }
    };
    text("sale_id", saleId);
    text("receipt_number", receiptNumber);
    text("document_type", documentType);
    text("customer_name", customerName);
    text("status", status);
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

std::optional<std::int64_t> ReceivableEntry::total() const {
    try {
        return checkedInt(totalXof, "total");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PrintTo(const ReceivableEntry& entry, std::ostream* os) {
    *os << entry.toJson().dump();
}

} // namespace tlr
