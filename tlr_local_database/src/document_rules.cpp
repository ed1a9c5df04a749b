/*
 * Turns the customer and payment fields of a JSON document into checked values, or throws a
 * DomainError with a code and a French message. The payment figures build on one another:
 * documentFullyPaid looks at the statuses, then asks documentDue, which subtracts documentPaid
 * from the total. Nothing is kept between calls except constant tables, so the functions can be
 * called in any order.
 */
#include "document_rules.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QString>

namespace tlr::document_rules {

using nlohmann::json;

namespace {

// The cast matters: where char is signed, the bytes of an accented letter are negative and would
// pass for control characters.
bool hasControlCharacter(std::string_view utf8) {
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void failJson() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

} // namespace

// The result refers into the object or to one shared null, so the object must outlive it.
const json& member(const json& object, const char* key) {
    static const json absent;
    if (!object.is_object()) {
        return absent;
    }
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

json storedObject(const std::string& text) {
    json value = parseJson(text);
    if (!value.is_object()) {
        failJson();
    }
    return value;
}

std::string customerName(const json& value) {
    if (value.is_null()) {
        return {};
    }
    // Both checks see the untrimmed text: 160 letters plus a trailing blank are refused, and so is
    // a final tab.
    if (!value.is_string() || utf16Length(value.get_ref<const std::string&>()) > 160 ||
        hasControlCharacter(value.get_ref<const std::string&>())) {
        throw DomainError("invalid_customer_name", "Le nom du client doit contenir au maximum 160 caractères.");
    }
    return trimmedText(std::string_view(value.get_ref<const std::string&>()));
}

std::string customerPhone(const json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return {};
    }
    if (!value.is_string() || utf16Length(value.get_ref<const std::string&>()) > 40) {
        throw DomainError("invalid_customer_phone", "Numéro de téléphone invalide (40 caractères maximum).");
    }
    const std::string phone = trimmedText(std::string_view(value.get_ref<const std::string&>()));
    if (phone.empty()) {
        return {};
    }
    // ^\+?[0-9() .-]+$ with 6 to 20 digits.
    bool shape = true;
    for (std::size_t i = 0; i < phone.size(); ++i) {
        const char c = phone[i];
        const bool allowed = (c >= '0' && c <= '9') || c == '(' || c == ')' || c == ' ' || c == '.' || c == '-';
        // A plus sign counts only in first place, after trimming: "+221 77 123 45 67" passes with
        // 12 digits and keeps its blanks.
        if (!allowed && !(c == '+' && i == 0)) {
            shape = false;
        }
    }
    const std::size_t digits = phoneDigits(phone).size();
    if (!shape || digits < 6 || digits > 20) {
        throw DomainError("invalid_customer_phone", "Saisissez un numéro de téléphone de 6 à 20 chiffres.");
    }
    return phone;
}

std::string phoneDigits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    return digits;
}

std::string customerSearch(std::string_view text) {
    const QString lowered = trimmedText(toQString(text).toLower());
    // Only lower-case letters are listed because the text is lowered first. The targets are
    // strings since one letter can become two: " Zoë   CŒUR " gives "zoe coeur".
    static const std::pair<const char16_t*, const char16_t*> folds[] = {
        {u"àáâäãå", u"a"}, {u"èéêë", u"e"}, {u"ìíîï", u"i"}, {u"òóôöõ", u"o"}, {u"ùúûü", u"u"},
        {u"ç", u"c"},      {u"ñ", u"n"},    {u"ýÿ", u"y"},   {u"œ", u"oe"},
    };
    QString folded;
    folded.reserve(lowered.size());
    bool inSpace = false;
    for (const QChar c : lowered) {
        if (isUnicodeSpace(c.unicode())) {
            if (!inSpace) {
                folded.append(QLatin1Char(' '));
            }
            inSpace = true;
            continue;
        }
        inSpace = false;
        bool replaced = false;
        for (const auto& [from, to] : folds) {
            if (QStringView(from).contains(c)) {
                folded.append(QStringView(to));
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            folded.append(c);
        }
    }
    return toUtf8(folded);
}

std::string stockReceiptMode(const std::string& mode, int version) {
    if (mode == "standard" || (mode == "grocery" && version >= 4)) {
        return mode;
    }
    throw DomainError("invalid_receipt_mode", "Format de reçu non pris en charge.");
}

std::int64_t documentPaid(const json& document) {
    // Presence decides, not value: a null "paid_xof" goes to checkedInt and does not fall back to
    // "collected_xof".
    if (document.contains("paid_xof")) {
        return checkedInt(document["paid_xof"], "paid");
    }
    if (document.contains("collected_xof")) {
        return checkedInt(document["collected_xof"], "paid");
    }
    return 0;
}

std::int64_t documentDue(const json& document) {
    const std::int64_t total = checkedInt(member(document, "total_xof"), "total");
    const std::int64_t paid = documentPaid(document);
    // Keeps the balance from going negative: a total of 10000 with 4000 paid leaves 6000, and
    // equal figures leave 0.
    if (paid > total) {
        throw DomainError("invalid_balance", "Solde de facture incohérent.");
    }
    return total - paid;
}

bool documentFullyPaid(const json& document) {
    // "local_status" is read only when "status" is absent. A missing or null status equals none of
    // the refused names, so the figures decide.
    const json& status = document.contains("status") ? document["status"] : member(document, "local_status");
    if (status == "rejected" || status == "conflict_review" || status == "awaiting_server") {
        return false;
    }
    if (member(document, "payment_status") == "pending_verification") {
        return false;
    }
    // Figures are read last, so a rejected document with bad amounts gives false, while one that
    // passes the status checks throws. A total of 0 with nothing paid counts as fully paid.
    return documentDue(document) == 0;
}

} // namespace tlr::document_rules
