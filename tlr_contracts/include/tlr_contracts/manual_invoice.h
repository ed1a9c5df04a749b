#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

inline constexpr int kMaxInvoiceLines = 100;

// Validates a manual invoice (or the lines of a pro forma invoice) and settles its payment. Pure: no storage.
//
// Arguments are raw JSON values as received from the caller:
// - `customerName`: validated with requiredCustomerName when `nameRequired`, else customerName.
// - `lines`: a list of 1 to 100 objects {"item_source"?: "catalog"|"free_text" (absent: free text),
//   "catalog_variant_id" (UUID, catalogue lines only), "name" (1..200), "quantity_milli" (1..9e9),
//   "unit_price_xof" (1..9e12), "unit_identifiers"?: [text]}.
// - `paymentText`: "cash", "mobile_money", "card" or "unpaid" (trimmed; at most 20 characters).
//   "unpaid" is always accepted here, whatever the tendered amount.
// - `customerPhone`: customerPhone rules; null or "" for none.
// - `tendered`: an integer 0..9e12, the cash handed over.
// - `allowPartial`: whether short cash gives "partial"/"unpaid" rather than "cash_insufficient".
//
// Result (invoice data):
//   {"customer_name", "customer_phone", "lines": [stored line], "total_xof", "payment_method",
//    "payment_status", "tendered_xof" (the tendered amount for cash, else 0), "collected_xof", "change_xof"}
// where a stored line is
//   {"item_source", "catalog_variant_id" (lower-case UUID, or null for free text), "name" (trimmed),
//    "quantity_milli", "unit_price_xof", "total_xof", "unit_identifiers" (only when not empty)}.
//
// Every failure is a DomainError (retryable false); the first invalid value, in the order lines, unit
// identifiers of the whole document, each line, payment text, tendered amount, settlement, customer name,
// customer phone, decides which.
nlohmann::json manualInvoiceData(const nlohmann::json& customerName, const nlohmann::json& lines,
                                 const nlohmann::json& paymentText, const nlohmann::json& customerPhone,
                                 bool nameRequired, const nlohmann::json& tendered, bool allowPartial = false);

// "FA-" + device id without dashes in upper case + "-" + sequence zero-filled to 8 digits. Sales and manual
// invoices share the register's event sequence, so both kinds of number together run without gaps.
// Fails like receiptNumber on a device id that is not a UUID.
std::string invoiceNumber(std::string_view deviceId, std::int64_t sequence);

} // namespace tlr
