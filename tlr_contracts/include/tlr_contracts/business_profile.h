#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tlr {

struct BusinessProfileField {
    std::string_view key;
    int maxLength; // UTF-16 units, counted before trimming
};

// The nine keys of a shop's business profile, in the order documents print them.
inline constexpr std::array<BusinessProfileField, 9> kBusinessProfileFields{{
    {"legal_name", 200},
    {"address", 400},
    {"phone", 80},
    {"email", 160},
    {"rccm", 100},
    {"ifu", 100},
    {"website", 200},
    {"payment_terms", 400},
    {"footer", 600},
}};

// The normalised profile: always the nine keys, each a trimmed text (empty when absent or null). Null or an
// empty object give nine empty texts; a value that is not an object fails "invalid_json"; a value that is
// not a text, too long, or holds a control character other than tab, line feed and carriage return fails
// "invalid_business_profile". Other keys are dropped.
nlohmann::json businessProfile(const nlohmann::json& value);

// "paid_xof", else "collected_xof", else 0 ("invalid_paid" outside 0 to 9e12).
std::int64_t documentPaid(const nlohmann::json& document);
// "total_xof" ("invalid_total") minus documentPaid; "invalid_balance" when more was paid than the total.
std::int64_t documentDue(const nlohmann::json& document);
// The same from those members' values (null for one absent), for a holder that keeps only them.
std::int64_t documentPaid(const nlohmann::json& paidXof, const nlohmann::json& collectedXof);
std::int64_t documentDue(const nlohmann::json& totalXof, const nlohmann::json& paidXof,
                         const nlohmann::json& collectedXof);
// Nothing due, the status ("status", else "local_status") not "rejected", "conflict_review" or
// "awaiting_server", and the payment not "pending_verification".
bool documentFullyPaid(const nlohmann::json& document);

} // namespace tlr
