#pragma once

#include "tlr_domain/domain_error.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

// The example address that the invalid-address message quotes; the address field of the network screens
// shows the same one as its hint, so that the message and the field agree.
inline constexpr char kNetworkAddressExample[] = "192.168.1.50";

// The French text of a network_* code, whether the program raised it or the network script reported it.
// A code outside the table, or a value that is not a text, gives the general network text.
std::string networkMessage(const nlohmann::json& code);
std::string networkMessage(std::string_view code);
inline std::string networkMessage(const char* code) {
    return networkMessage(std::string_view(code));
}
inline std::string networkMessage(const std::string& code) {
    return networkMessage(std::string_view(code));
}

// The failure of a network_* code: that code, its French text, never retryable.
DomainError networkError(std::string_view code);

} // namespace tlr
