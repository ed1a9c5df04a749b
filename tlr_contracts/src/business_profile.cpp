/*
 * Normalises a shop's contact details and works out what has been paid and what is still due on a
 * JSON document. The amount functions build on each other: the due amount subtracts the paid one,
 * and the fully-paid test reads the status texts before it asks for the due amount. Bad input is
 * thrown as an error, not returned as a value.
 */
#include "tlr_contracts/business_profile.h"

#include "contract_support.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

[[noreturn]] void failProfile() {
    throw DomainError("invalid_business_profile", "Coordonnée de boutique invalide ou trop longue.");
}

// A member that is present and not null.
const nlohmann::json* presentMember(const nlohmann::json& object, const char* key) {
    const auto& value = detail::member(object, key);
    return value.is_null() ? nullptr : &value;
}

} // namespace

// The result holds every field of kBusinessProfileFields, with empty text for a null entry; other
// keys of the input are dropped.
nlohmann::json businessProfile(const nlohmann::json& value) {
    if (!value.is_null() && !value.is_object()) {
        detail::failFormat();
    }
    nlohmann::json profile = nlohmann::json::object();
    for (const auto& field : kBusinessProfileFields) {
        const std::string key(field.key);
        const auto& entry = detail::member(value, key.c_str());
        if (entry.is_null()) {
            profile[key] = "";
            continue;
        }
        if (!entry.is_string()) {
            failProfile();
        }
        const auto& raw = entry.get_ref<const std::string&>();
        // The limit applies to the text before trimming, so surrounding spaces count towards it.
        if (utf16Length(raw) > field.maxLength || detail::hasControlCharacter(raw, true)) {
            failProfile();
        }
        profile[key] = trimmedText(std::string_view(raw));
    }
    return profile;
}

// A non-null paid amount wins even when it is 0: paid 0 with collected 500 gives 0. Both null also
// gives 0.
std::int64_t documentPaid(const nlohmann::json& paidXof, const nlohmann::json& collectedXof) {
    const nlohmann::json* paid = paidXof.is_null() ? nullptr : &paidXof;
    if (!paid) {
        paid = collectedXof.is_null() ? nullptr : &collectedXof;
    }
    return paid ? checkedInt(*paid, "paid") : 0;
}

std::int64_t documentDue(const nlohmann::json& totalXof, const nlohmann::json& paidXof,
                         const nlohmann::json& collectedXof) {
    const std::int64_t total = checkedInt(totalXof, "total");
    const std::int64_t paid = documentPaid(paidXof, collectedXof);
    // Keeps the result from going negative: total 10000 with paid 4000 leaves 6000, while paid
    // 12000 throws.
    if (paid > total) {
        throw DomainError("invalid_balance", "Solde de facture incohérent.");
    }
    return total - paid;
}

std::int64_t documentPaid(const nlohmann::json& document) {
    return documentPaid(detail::member(document, "paid_xof"), detail::member(document, "collected_xof"));
}

std::int64_t documentDue(const nlohmann::json& document) {
    return documentDue(detail::member(document, "total_xof"), detail::member(document, "paid_xof"),
                       detail::member(document, "collected_xof"));
}

bool documentFullyPaid(const nlohmann::json& document) {
    // "local_status" counts only when "status" is absent or null; an empty "status" text still
    // takes precedence.
    const std::string status =
        presentMember(document, "status") ? textMember(document, "status") : textMember(document, "local_status");
    if (status == "rejected" || status == "conflict_review" || status == "awaiting_server") {
        return false;
    }
    if (textMember(document, "payment_status") == "pending_verification") {
        return false;
    }
    // Throws instead of returning false when the paid amount exceeds the total.
    return documentDue(document) == 0;
}

} // namespace tlr
