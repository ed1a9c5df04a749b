#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

class QString;

namespace tlr {

// One text field of a verification section and the longest value the verification form lets the seller type.
struct VerificationField {
    std::string_view name;
    int formLimit;
};

struct VerificationSection {
    std::string_view key;
    std::span<const VerificationField> fields;
};

namespace detail {
inline constexpr std::array<VerificationField, 2> kPhoneFields{{{"number", 40}, {"country_code", 8}}};
inline constexpr std::array<VerificationField, 3> kIdCardFields{
    {{"document_type", 120}, {"document_number", 120}, {"notes", 600}}};
inline constexpr std::array<VerificationField, 2> kTraderCardFields{{{"document_number", 120}, {"notes", 600}}};
inline constexpr std::array<VerificationField, 7> kAddressFields{
    {{"line_1", 160}, {"line_2", 160}, {"city", 100}, {"state", 100}, {"zip", 40}, {"country", 4}, {"notes", 600}}};
inline constexpr std::array<VerificationField, 4> kCompanyFields{
    {{"company_name", 160}, {"registration_number", 120}, {"tax_number", 120}, {"notes", 600}}};
} // namespace detail

// The verification sections in the order the form shows them and the save request lists them. The validator
// reads only the names; the form and its save request apply the limits.
inline constexpr std::array<VerificationSection, 5> verificationFieldLimits{{
    {"phone", detail::kPhoneFields},
    {"id_card", detail::kIdCardFields},
    {"trader_card", detail::kTraderCardFields},
    {"address", detail::kAddressFields},
    {"company", detail::kCompanyFields},
}};

// True exactly for the ten kinds of community answers ("verification", "verification-document", "badges",
// "followers", "follower-products", "followers-campaign", "reviews", "reviews-sync", "reviews-history",
// "reviews-notifications").
bool qvoCommunityRead(std::string_view kind) noexcept;

// The one rule for every link the community code loads, opens or downloads: empty (no link), or https with a
// host, no user information and port 443, at most 4096 UTF-16 code units. Never throws.
bool qvoCommunityUrl(const QString& text) noexcept;
bool qvoCommunityUrl(std::string_view utf8) noexcept;

// Checks one decoded "data" object of a community answer and returns that same object. The first broken rule
// throws "qvo_community_response" (or "invalid_json" where an object is missing); nothing is repaired.
const nlohmann::json& qvoCommunityData(const nlohmann::json& response, std::string_view kind);

} // namespace tlr
