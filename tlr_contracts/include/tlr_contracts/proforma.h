#pragma once

#include <QDateTime>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

// Validates a pro forma request and computes its document. The register checks the request with this before
// posting it to the server, and the pro forma screen before previewing it, so both refuse the same data.
//
// Request keys: "issue_date", "valid_until" (proformaDate texts, validity not before issue), "customer_name"
// (required), "customer_phone", "lines" (1 to 100 manual invoice lines), "discount_xof", "fees_xof",
// "tax_basis_points" (integers or null = 0; rate at most 10000), and the optional texts "customer_email",
// "customer_address", "subject", "reference", "payment_terms", "delivery_terms", "notes". Other keys (the
// caller's "operation_id") are ignored.
//
// The document's keys come in display order: "document_type" ("proforma"), "issue_date", "valid_until",
// "customer_name", "customer_phone", "customer_address", "customer_email", "subject", "reference",
// "payment_terms", "delivery_terms", "notes", "lines", "subtotal_xof", "discount_xof", "fees_xof",
// "tax_basis_points", "tax_base_xof" (subtotal + fees − discount), "tax_xof" ((base × rate + 5000) div 10000),
// "total_xof" (base + tax, at least 1).
//
// Every failure is a DomainError (retryable false); the lines, customer name and phone fail as
// manualInvoiceData does.
nlohmann::ordered_json proformaData(const nlohmann::json& request);

// A free text of the request: null gives ""; otherwise a text of at most `max` UTF-16 code units (counted
// before trimming) without control characters other than tab, line feed and carriage return, returned
// trimmed. Anything else fails "invalid_proforma" with "Le champ « <label> » est invalide ou trop long.".
std::string proformaText(const nlohmann::json& value, std::string_view label, int max);

// A "YYYY-MM-DD" text naming a real day from 2000 to 2100, as midnight UTC of that day. Anything else fails
// "invalid_proforma_date" with "Choisissez une date valide.".
QDateTime proformaDate(const nlohmann::json& value);

// proformaDate written day first: "29/02/2024".
std::string proformaDateLabel(const nlohmann::json& value);

// A rate in basis points as a percent text with a decimal comma and no trailing zeros: 1800 → "18 %",
// 1850 → "18,5 %", 1805 → "18,05 %", 0 → "0 %".
std::string proformaTaxLabel(std::int64_t basisPoints);

} // namespace tlr
