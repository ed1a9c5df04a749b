#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tlr {

// One open document as the receivables list keeps it: what its card, the search, the filters, the sums, the
// payment editor and the dashboard read, and nothing more. A shop holds a hundred thousand of them; the whole
// document is read from the journal by id when an action needs it.
//
// A text member the document does not hold as a text is empty. The amounts stay as the document has them (null
// when absent), so that one the document holds wrongly is refused where it is read, as the document's would be.
struct ReceivableEntry {
    // The texts the list shows (their views last as long as the entry).
    std::string_view saleId() const { return text(0); }
    std::string_view receiptNumber() const { return text(1); }
    std::string_view documentType() const { return text(2); }
    std::string_view customerName() const { return text(3); }
    std::string_view status() const { return text(4); }
    void setTexts(std::string_view sale, std::string_view number, std::string_view type, std::string_view customer,
                  std::string_view state);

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
    bool consolidated() const { return status() == "consolidated"; }
    bool manualInvoice() const { return documentType() == "manual_invoice"; }
    // What was paid, then what is still due, as documentPaid and documentDue read a document (they fail alike).
    std::int64_t paid() const;
    std::int64_t due() const;
    // The total, none when it is not an amount.
    std::optional<std::int64_t> total() const;

private:
    std::string_view text(std::size_t at) const {
        const std::uint32_t from = at == 0 ? 0 : _ends[at - 1];
        return std::string_view(_texts).substr(from, _ends[at] - from);
    }

    // The five texts one after the other, in one allocation (a shop holds a hundred thousand entries), and where
    // each ends.
    std::string _texts;
    std::array<std::uint32_t, 5> _ends{};
};

// An entry shared by the controller and its screens: never changed once made, so that a screen can show it
// without a copy while the controller replaces it (or drops it) at any time.
using SharedReceivable = std::shared_ptr<const ReceivableEntry>;

// Shows an entry in a test's failure (as its toJson).
void PrintTo(const ReceivableEntry& entry, std::ostream* os);

} // namespace tlr
