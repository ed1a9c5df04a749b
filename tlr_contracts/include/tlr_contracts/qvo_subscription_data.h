#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The contract of the seller's marketplace subscription answers, its links, checkout, payment descriptor and
// the navigation guard of the payment window. Pure functions: they read decoded JSON and either return or
// throw a DomainError ("invalid_json" for a value that must be an object, "qvo_subscription_response"
// otherwise), never retryable.
namespace tlr {

// The marketplace's fixed eight-character prefix of a checkout token; 24 ASCII letters or digits follow it.
inline constexpr const char* qvoCheckoutTokenPrefix = "qvo_chk_";

// The answer unchanged when it keeps the contract of that kind ("subscription-summary", "subscription-pack",
// "subscription-order", "subscription-payment-status", "subscription-packs", "subscription-history").
const nlohmann::json& qvoSubscriptionData(const nlohmann::json& answer, std::string_view kind);
// An https text of at most 4000 characters without blanks or control characters, with a host, without user
// information, on port 443. Never throws.
bool qvoSubscriptionHttps(const nlohmann::json& value) noexcept;
// "subscription.create", "subscription.start" or "subscription.cancel".
bool qvoSubscriptionCommand(std::string_view action) noexcept;
// The checked checkout: {"vendor_id", "token", "billing", "billing_city_label", "payment_methods"}.
nlohmann::json qvoSubscriptionCheckout(const nlohmann::json& answer);
// The checked payment descriptor {"mode", "order_id", "url", "forbidden_urls"}, or null when the start was
// settled without a payment page. `siteAddress`: the marketplace site's address ("" when unknown).
nlohmann::json qvoSubscriptionPayment(const nlohmann::json& value, std::string_view siteAddress);
// Fails "qvo_payment_order" unless the descriptor is for that order.
void qvoSubscriptionPaymentOrder(const nlohmann::json& descriptor, std::int64_t orderId);
// Whether the payment window may show the address, given the descriptor's forbidden addresses.
bool qvoSubscriptionPaymentNavigation(std::string_view address, const nlohmann::json& forbidden) noexcept;

} // namespace tlr
