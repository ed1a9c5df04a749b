#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tlr {

// One open document as the receivables list keeps it: what its card, the search, the filters, the sums, the
// payment editor and the dashboard read, and nothing more. A shop holds a hundred thousand of them; the whole
// document is read from the journal by id when an action needs it.
//
// A text member the document does not hold as a text is empty. The amounts stay as the document has them (null
// when absent), so that one the document holds wrongly is refused where it is read, as the document's would be.
struct ReceivableEntry {
    std::string saleId;
    std::string receiptNumber;
    std::string documentType;
    std::string customerName;
    std::string status;
    nlohmann::json totalXof;
    nlohmann::json paidXof;
    nlohmann::json collectedXof;
    // The payment request waiting for the server, null when there is none.
    nlohmann::json pendingPayment;

    bool operator==(const ReceivableEntry&) const = default;

    // The entry of a document as the list shows it whole (with its "status" and "pending_payment").
    static ReceivableEntry of(const nlohmann::json& document);
    // The entry as a document of those members, each only when the entry holds it (a text not empty, a value not
    // null): of(toJson()) is the entry again.
    nlohmann::json toJson() const;

    bool hasPendingPayment() const { return pendingPayment.is_object(); }
    bool consolidated() const { return status == "consolidated"; }
    bool manualInvoice() const { return documentType == "manual_invoice"; }
    // What was paid, then what is still due, as documentPaid and documentDue read a document (they fail alike).
    std::int64_t paid() const;
    std::int64_t due() const;
    // The total, none when it is not an amount.
    std::optional<std::int64_t> total() const;
};

// An entry shared by the controller and its screens: never changed once made, so that a screen can show it
// without a copy while the controller replaces it (or drops it) at any time.
using SharedReceivable = std::shared_ptr<const ReceivableEntry>;

// Shows an entry in a test's failure (as its toJson).
void PrintTo(const ReceivableEntry& entry, std::ostream* os);

} // namespace tlr
