#pragma once

#include "tellaro_controller/network/network_inspection.h"
#include "tlr_domain/clock.h"

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

// The change the user asks for on one adapter of an inspection: "dhcp" (automatic address and DNS),
// "static" (a fixed address in the adapter's present subnet), "direct" (a cable link in a private /24 that
// no other connection uses) or "private" (the private Windows network profile).
class NetworkDraft {
public:
    NetworkDraft(NetworkInspection inspection, NetworkAdapter adapter, std::string mode, std::string address = {},
                 bool addressReserved = false, bool requireServer = false, std::int64_t serverPort = 8765);

    const NetworkInspection& inspection() const { return _inspection; }
    const NetworkAdapter& adapter() const { return _adapter; }
    const std::string& mode() const { return _mode; }
    const std::string& address() const { return _address; }
    bool addressReserved() const { return _addressReserved; }
    bool requireServer() const { return _requireServer; }
    std::int64_t serverPort() const { return _serverPort; }

    // Throws the first rule that fails, as a network_* DomainError.
    void validate() const;
    // Validates, then builds a new request (new operation id, nonce and expiry, 300 s from now) for the script.
    nlohmann::json request(const Clock& clock = *SystemClock::shared()) const;
    // "https://<address>:<port>" (no port for 443), not validated.
    QString proposedUrl() const;

private:
    NetworkInspection _inspection;
    NetworkAdapter _adapter;
    std::string _mode;
    std::string _address;
    bool _addressReserved;
    bool _requireServer;
    std::int64_t _serverPort;
};

// Dotted IPv4 text ("0" or 1 to 3 digits without a leading zero, each at most 255) as its 32-bit value, the
// first part most significant; network_invalid_ipv4 otherwise.
std::uint32_t networkIpv4(std::string_view text);
std::string networkIpv4Text(std::uint32_t value);
// The mask of a prefix of 8..30 bits; network_invalid_prefix otherwise.
std::uint32_t networkMask(std::int64_t prefix);
// A host (neither the network nor the broadcast address) of 10/8, 172.16/12 or 192.168/16 under a prefix at
// least as long as its range's. The failures of networkIpv4 and networkMask pass through.
bool networkPrivateHost(std::string_view address, std::int64_t prefix);

} // namespace tlr
