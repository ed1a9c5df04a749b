#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tlr {

// The marketplace's finance answers, checked whole before anything of them is shown, edited or sent back. An
// answer passes as it came (nothing is repaired, trimmed or defaulted) or fails with one DomainError:
// "invalid_json" where a member that must be an object is not one, "qvo_finance_response" for every other rule.

// `kind`: "payment-settings", "wallet", "wallet-requests" or "wallet-deposits"; any other kind fails.
nlohmann::json qvoFinanceData(const nlohmann::json& answer, const std::string& kind);
// The social profiles ("social-profiles").
nlohmann::json qvoSocialData(const nlohmann::json& answer);

} // namespace tlr
