#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The customer and payment-figure rules the document queries apply while reading. Kept private to this
// library until the shared contracts offer them.
namespace tlr::document_rules {

// null → ""; a text of at most 160 characters without control characters, trimmed; else "invalid_customer_name".
std::string customerName(const nlohmann::json& value);
// null or "" → ""; else a trimmed phone of 6 to 20 digits; else "invalid_customer_phone".
std::string customerPhone(const nlohmann::json& value);
// Only the characters 0 to 9.
std::string phoneDigits(std::string_view text);
// Lower-cased, trimmed, common accents removed, white space runs as one blank.
std::string customerSearch(std::string_view text);
// "standard", or "grocery" from document version 4; else "invalid_receipt_mode".
std::string stockReceiptMode(const std::string& mode, int version);

// "paid_xof", else "collected_xof", else 0 ("invalid_paid" when not an integer 0..9e12).
std::int64_t documentPaid(const nlohmann::json& document);
// "total_xof" minus documentPaid ("invalid_total", "invalid_balance").
std::int64_t documentDue(const nlohmann::json& document);
// Settled, not awaiting verification, and in no refused or waiting status.
bool documentFullyPaid(const nlohmann::json& document);

// A member of an object, or null when absent.
const nlohmann::json& member(const nlohmann::json& object, const char* key);
// A stored JSON text that must hold an object; "invalid_json" otherwise.
nlohmann::json storedObject(const std::string& text);

} // namespace tlr::document_rules
