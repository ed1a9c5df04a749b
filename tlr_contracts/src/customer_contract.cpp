/*
 * Checks and normalises the customer fields and the store link received as JSON, and derives the
 * forms used for searching. Null or empty input means "not given" and yields an empty result,
 * except in requiredCustomerName(), which builds on customerName() and refuses it. Other unusable
 * values throw a DomainError whose code names the field. Lengths are measured on the raw text
 * before trimming.
 */
#include "tlr_contracts/customer_contract.h"

#include "contract_support.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QString>
#include <QUrl>

namespace tlr {

namespace {

[[noreturn]] void failCustomerName() {
    throw DomainError("invalid_customer_name", "Le nom du client doit contenir au maximum 160 caractères.");
}

[[noreturn]] void failPhoneLength() {
    throw DomainError("invalid_customer_phone", "Numéro de téléphone invalide (40 caractères maximum).");
}

[[noreturn]] void failPhoneDigits() {
    throw DomainError("invalid_customer_phone", "Saisissez un numéro de téléphone de 6 à 20 chiffres.");
}

[[noreturn]] void failStoreUrl() {
    throw DomainError("invalid_store_url", "Lien de boutique invalide.");
}

// The letters folded for searching, after lower-casing.
QChar foldedLetter(char16_t c) {
    switch (c) {
    case u'à':
    case u'á':
    case u'â':
    case u'ä':
    case u'ã':
    case u'å':
        return u'a';
    case u'è':
    case u'é':
    case u'ê':
    case u'ë':
        return u'e';
    case u'ì':
    case u'í':
    case u'î':
    case u'ï':
        return u'i';
    case u'ò':
    case u'ó':
    case u'ô':
    case u'ö':
    case u'õ':
        return u'o';
    case u'ù':
    case u'ú':
    case u'û':
    case u'ü':
        return u'u';
    case u'ç':
        return u'c';
    case u'ñ':
        return u'n';
    case u'ý':
    case u'ÿ':
        return u'y';
    default:
        return QChar(c);
    }
}

} // namespace

// Control characters are refused, tabs and line breaks included, even at the ends where trimming
// might have removed them.
std::string customerName(const nlohmann::json& value) {
    if (value.is_null()) {
        return {};
    }
    if (!value.is_string()) {
        failCustomerName();
    }
    const auto& raw = value.get_ref<const std::string&>();
    if (utf16Length(raw) > kMaxCustomerName || detail::hasControlCharacter(raw)) {
        failCustomerName();
    }
    return trimmedText(std::string_view(raw));
}

// A name that is blank once trimmed is reported as missing, not as invalid.
std::string requiredCustomerName(const nlohmann::json& value) {
    std::string name = customerName(value);
    if (name.empty()) {
        throw DomainError("customer_required", "Le nom du client est obligatoire.");
    }
    return name;
}

// Returns the trimmed text with its punctuation: "+221 77 123" has eight digits and is kept as
// typed. phoneDigits() reduces it to "22177123".
std::string customerPhone(const nlohmann::json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return {};
    }
    if (!value.is_string() || utf16Length(value.get_ref<const std::string&>()) > kMaxCustomerPhone) {
        failPhoneLength();
    }
    const std::string phone = trimmedText(std::string_view(value.get_ref<const std::string&>()));
    if (phone.empty()) {
        return {};
    }
    // ^\+?[0-9() .-]+$ with ASCII classes only.
    std::size_t start = phone.front() == '+' ? 1 : 0;
    // A lone plus sign has nothing after it to check. Any later plus is refused by the loop, since
    // only the first character may be one.
    if (start == phone.size()) {
        failPhoneDigits();
    }
    int digits = 0;
    for (std::size_t i = start; i < phone.size(); ++i) {
        const char c = phone[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c != '(' && c != ')' && c != ' ' && c != '.' && c != '-') {
            failPhoneDigits();
        }
    }
    // Digits alone are counted, so "(12) 34-5" fails with five despite its nine characters.
    if (digits < 6 || digits > 20) {
        failPhoneDigits();
    }
    return phone;
}

std::string phoneDigits(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            out.push_back(c);
        }
    }
    return out;
}

std::string customerSearch(std::string_view text) {
    // Composing first turns an e followed by a combining accent into the single é that
    // foldedLetter() knows. Lower-casing comes before folding because its table has no capitals.
    // "Élo  Cœur" ends as "elo coeur", with the run of spaces reduced to one.
    const QString lowered = trimmedText(toQString(text).normalized(QString::NormalizationForm_C).toLower());
    QString out;
    out.reserve(lowered.size());
    bool inSpace = false;
    for (const QChar c : lowered) {
        if (isUnicodeSpace(c.unicode())) {
            if (!inSpace) {
                out.append(u' ');
            }
            inSpace = true;
            continue;
        }
        inSpace = false;
        // This ligature becomes two letters, which foldedLetter() cannot return, so it is handled
        // here.
        if (c == u'œ') {
            out.append(u"oe");
        } else {
            out.append(foldedLetter(c.unicode()));
        }
    }
    return toUtf8(out);
}

std::optional<std::string> publicStoreUrl(const nlohmann::json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        failStoreUrl();
    }
    const auto& raw = value.get_ref<const std::string&>();
    if (utf16Length(raw) > kMaxStoreUrl) {
        failStoreUrl();
    }
    // Spaces and control characters are refused before QUrl sees the text. Bytes above 0x7F pass,
    // and the final text carries them percent-encoded.
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            failStoreUrl();
        }
    }
    // Strict mode rejects a malformed link instead of repairing it.
    QUrl url(toQString(raw), QUrl::StrictMode);
    if (!url.isValid()) {
        failStoreUrl();
    }
    const QString scheme = url.scheme().toLower();
    // A relative link has no scheme and fails here. A link carrying a user name or password is
    // refused too.
    if ((scheme != u"http" && scheme != u"https") || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        failStoreUrl();
    }
    return detail::normalisedUrlText(url);
}

} // namespace tlr
