/*
 * Validates a proforma request and builds the document to store, together with the date and tax
 * labels used to display it. proformaData checks the dates, hands customer and lines to
 * manualInvoiceData as an unpaid invoice, then applies discount, fees and tax to the subtotal it
 * returns. Free text fields are checked last, and nothing is assembled until every check has
 * passed. Any invalid field throws.
 */
#include "tlr_contracts/proforma.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/manual_invoice.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QDate>
#include <QString>
#include <QTimeZone>

namespace tlr {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void failDate() {
    throw DomainError("invalid_proforma_date", "Choisissez une date valide.");
}

bool forbiddenInProformaText(unsigned char byte) {
    // Tab, line feed and carriage return are allowed: terms and notes span several lines.
    return (byte < 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0D) || byte == 0x7F;
}

// Null counts as 0, which makes the discount, fees and tax rate optional.
std::int64_t amountOrZero(const json& value, std::string_view field, std::int64_t max = kMaxAmountXof) {
    return value.is_null() ? 0 : checkedInt(value, field, 0, max);
}

bool plausibleEmail(const std::string& email) {
    // ^[^\s@]+@[^\s@]+\.[^\s@]+$ : one "@", no white space, and a point inside the domain.
    const std::u32string text = toQString(email).toStdU32String();
    std::size_t at = std::u32string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isUnicodeSpace(text[i])) {
            return false;
        }
        if (text[i] == U'@') {
            if (at != std::u32string::npos) {
                return false;
            }
            at = i;
        }
    }
    if (at == std::u32string::npos || at == 0) {
        return false;
    }
    const std::u32string domain = text.substr(at + 1);
    for (std::size_t i = 1; i + 1 < domain.size(); ++i) {
        if (domain[i] == U'.') {
            return true;
        }
    }
    return false;
}

} // namespace

std::string proformaText(const json& value, std::string_view label, int max) {
    if (value.is_null()) {
        return {};
    }
    const auto fail = [label]() {
        throw DomainError("invalid_proforma", "Le champ « " + std::string(label) + " » est invalide ou trop long.");
    };
    if (!value.is_string()) {
        fail();
    }
    const auto& raw = value.get_ref<const std::string&>();
    // The limit applies before trimming and counts UTF-16 units, so surrounding spaces use up room
    // and a character such as an emoji counts as two.
    if (utf16Length(raw) > max) {
        fail();
    }
    for (const char c : raw) {
        if (forbiddenInProformaText(static_cast<unsigned char>(c))) {
            fail();
        }
    }
    return trimmedText(std::string_view(raw));
}

// Accepts exactly YYYY-MM-DD, with years 2000 to 2100 inclusive, and returns midnight of that day.
QDateTime proformaDate(const json& value) {
    if (!value.is_string()) {
        failDate();
    }
    const auto& text = value.get_ref<const std::string&>();
    // The fixed length and hyphens make the digit positions used below valid for indexing.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        failDate();
    }
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (std::size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                failDate();
            }
            parts[p] = parts[p] * 10 + (text[i] - '0');
        }
    }
    // A day that does not exist (30 February, month 13, day 00) is refused rather than rolled over.
    const QDate date(parts[0], parts[1], parts[2]);
    if (!date.isValid() || date.year() < 2000 || date.year() > 2100) {
        failDate();
    }
    // UTC keeps the calendar day independent of the machine's time zone, and makes two dates
    // directly comparable.
    return QDateTime(date, QTime(0, 0), Qt::UTC);
}

std::string proformaDateLabel(const json& value) {
    return toUtf8(proformaDate(value).date().toString(QStringLiteral("dd/MM/yyyy")));
}

// Formats hundredths of a percent with a decimal comma and no trailing zero: 1800 gives "18 %",
// 1850 "18,5 %" and 1805 "18,05 %".
std::string proformaTaxLabel(std::int64_t basisPoints) {
    const bool negative = basisPoints < 0;
    // Negating in unsigned arithmetic is defined even for the smallest 64-bit value. The sign is
    // written separately, since -50 has a whole part of 0 and must read "-0,5 %".
    const std::uint64_t rate = negative ? 0 - static_cast<std::uint64_t>(basisPoints) : basisPoints;
    std::string label = (negative ? "-" : "") + std::to_string(rate / 100);
    if (const std::uint64_t cents = rate % 100; cents != 0) {
        std::string decimals = {static_cast<char>('0' + cents / 10), static_cast<char>('0' + cents % 10)};
        if (decimals.back() == '0') {
            decimals.pop_back();
        }
        label += "," + decimals;
    }
    return label + " %";
}

ordered_json proformaData(const json& request) {
    if (!request.is_object()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    const QDateTime issue = proformaDate(member(request, "issue_date"));
    const QDateTime validUntil = proformaDate(member(request, "valid_until"));
    // Both are midnight UTC, so an offer valid only on its issue date is accepted.
    if (validUntil < issue) {
        throw DomainError("invalid_proforma_validity", "La validité doit se terminer à la date d’émission ou après.");
    }

    // Reuses the invoice rules for customer and lines. The customer name is mandatory here, and
    // the unpaid settlement fields in the result are not carried over.
    const json invoice = manualInvoiceData(member(request, "customer_name"), member(request, "lines"), "unpaid",
                                           member(request, "customer_phone"), true, 0, false);
    const std::int64_t subtotal = invoice["total_xof"].get<std::int64_t>();

    const std::int64_t discount = amountOrZero(member(request, "discount_xof"), "remise");
    const std::int64_t fees = amountOrZero(member(request, "fees_xof"), "frais");
    const std::int64_t rate = amountOrZero(member(request, "tax_basis_points"), "taux de taxe", 10000);
    // Compared with the subtotal alone, so fees cannot be used to cover a larger discount. This
    // also keeps the base from going negative.
    if (discount > subtotal) {
        throw DomainError("invalid_proforma_discount", "La remise dépasse le sous-total des articles.");
    }
    // Each term is at most 9e12, so these sums stay far inside 64 bits before their range checks.
    const std::int64_t base = checkedInt(subtotal + fees - discount, "base de calcul");
    // Adding 5000 before dividing by 10000 rounds halves up. With a subtotal of 10000, fees of 500
    // and a discount of 1000, the base is 9500; at 1800 basis points the tax is 1710 and the total
    // 11210.
    const auto tax = static_cast<std::int64_t>((static_cast<__int128>(base) * rate + 5000) / 10000);
    // The minimum of 1 refuses a proforma whose discount cancels everything.
    const std::int64_t total = checkedInt(base + tax, "total proposé", 1);

    const std::string email = proformaText(member(request, "customer_email"), "E-mail du client", 160);
    // The address is optional, so its form is tested only when one was given.
    if (!email.empty() && !plausibleEmail(email)) {
        throw DomainError("invalid_proforma_email", "Vérifiez l’adresse e-mail du client.");
    }
    const std::string address = proformaText(member(request, "customer_address"), "Adresse du client", 400);
    const std::string subject = proformaText(member(request, "subject"), "Objet", 200);
    const std::string reference = proformaText(member(request, "reference"), "Référence client", 160);
    const std::string paymentTerms = proformaText(member(request, "payment_terms"), "Conditions de paiement", 600);
    const std::string deliveryTerms = proformaText(member(request, "delivery_terms"), "Conditions de livraison", 600);
    const std::string notes = proformaText(member(request, "notes"), "Observations", 1200);

    // ordered_json keeps insertion order, so the sequence of these assignments is the order of
    // keys in the document.
    ordered_json document;
    document["document_type"] = "proforma";
    // The original strings can be stored as they are, because proformaDate accepts a single
    // spelling for each day.
    document["issue_date"] = request["issue_date"];
    document["valid_until"] = request["valid_until"];
    document["customer_name"] = invoice["customer_name"];
    document["customer_phone"] = invoice["customer_phone"];
    document["customer_address"] = address;
    document["customer_email"] = email;
    document["subject"] = subject;
    document["reference"] = reference;
    document["payment_terms"] = paymentTerms;
    document["delivery_terms"] = deliveryTerms;
    document["notes"] = notes;
    document["lines"] = ordered_json(invoice["lines"]);
    document["subtotal_xof"] = subtotal;
    document["discount_xof"] = discount;
    document["fees_xof"] = fees;
    document["tax_basis_points"] = rate;
    document["tax_base_xof"] = base;
    document["tax_xof"] = tax;
    document["total_xof"] = total;
    return document;
}

} // namespace tlr
