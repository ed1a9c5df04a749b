/*
 * Checks one proposed network change for an adapter and turns it into the JSON request that
 * describes it. request() runs validate() first, so a draft that breaks a rule throws a coded
 * networkError and yields no JSON. validate() compares the draft with the adapters of the
 * inspection it was built with. The IPv4 helpers below turn dotted text into a 32-bit number with
 * the first octet on top, so that subnets can be compared by masking; the inspection code uses
 * some of them too.
 */
#include "tellaro_controller/network/network_draft.h"

#include "tellaro_controller/network/network_messages.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QUrl>
#include <utility>

namespace tlr {

namespace {

// Added to the clock's time for expires_at: a request made at 12:00:00 UTC expires at 12:05:00.
constexpr std::int64_t kRequestLifetimeSeconds = 300;

// The first `bits` bits set (none for 0).
std::uint32_t leadingBits(std::int64_t bits) {
    // Shifting a 32-bit value by 32 is undefined, so 0 and 32 bits are answered without a shift.
    // For 24 the shift is 8, which gives 0xFFFFFF00.
    return bits <= 0 ? 0u : bits >= 32 ? 0xFFFFFFFFu : ~std::uint32_t(0) << (32 - bits);
}

// Both the GUID and the snapshot hash must match, so an adapter whose settings were read at
// another moment, with another hash, counts as not found.
const NetworkAdapter* adapterWithSnapshot(const NetworkInspection& inspection, const NetworkAdapter& adapter) {
    for (const NetworkAdapter& candidate : inspection.adapters()) {
        if (candidate.guid() == adapter.guid() && candidate.snapshotHash() == adapter.snapshotHash()) {
            return &candidate;
        }
    }
    return nullptr;
}

// Prefers the reason the inspection gave for this adapter and falls back to the generic code only
// when it gave none.
[[noreturn]] void failWithReason(const NetworkAdapter& adapter) {
    throw networkError(adapter.reason().value_or("network_advanced_configuration"));
}

} // namespace

NetworkDraft::NetworkDraft(NetworkInspection inspection, NetworkAdapter adapter, std::string mode, std::string address,
                           bool addressReserved, bool requireServer, std::int64_t serverPort)
    : _inspection(std::move(inspection)), _adapter(std::move(adapter)), _mode(std::move(mode)),
      _address(std::move(address)), _addressReserved(addressReserved), _requireServer(requireServer),
      _serverPort(serverPort) {}

// Returns quietly when the draft is acceptable. The first failing check decides the code that is
// thrown, so the order of the checks also decides which message is shown.
void NetworkDraft::validate() const {
    if (_requireServer && !_inspection.serverInstalled()) {
        throw networkError("network_not_primary");
    }
    if (adapterWithSnapshot(_inspection, _adapter) == nullptr) {
        failWithReason(_adapter);
    }
    // Unknown modes must be refused here, because the last branch below takes whatever is left to
    // be static.
    const bool knownMode = _mode == "dhcp" || _mode == "static" || _mode == "direct" || _mode == "private";
    if (!knownMode || _serverPort < 1 || _serverPort > 65535) {
        throw networkError("network_invalid_identity");
    }
    // The dhcp and private branches look only at what the adapter supports; the draft's address is
    // not read.
    if (_mode == "dhcp") {
        if (!_adapter.supportsAutomatic()) {
            failWithReason(_adapter);
        }
    } else if (_mode == "private") {
        if (!_adapter.supportsPrivate()) {
            throw networkError("network_profile_unavailable");
        }
    } else if (_mode == "direct") {
        if (!_adapter.supportsDirect()) {
            throw networkError("network_ethernet_required");
        }
        const std::uint32_t value = networkIpv4(_address);
        if (!networkPrivateHost(_address, 24)) {
            throw networkError("network_invalid_ipv4");
        }
        for (const NetworkAdapter& other : _inspection.adapters()) {
            if (other.guid() == _adapter.guid()) {
                continue;
            }
            for (const NetworkAddress& used : other.addresses()) {
                const std::uint32_t mask = leadingBits(std::min(used.prefix(), 24));
                if ((networkIpv4(used.address()) & mask) == (value & mask)) {
                    throw networkError("network_subnet_in_use");
                }
            }
        }
    } else { // static
        // Exactly one address is needed, since its prefix and subnet are the yardstick for the new
        // one.
        if (!_adapter.supportsStatic() || _adapter.addresses().size() != 1) {
            throw networkError("network_advanced_configuration");
        }
        if (!_addressReserved) {
            throw networkError("network_reservation_required");
        }
        const NetworkAddress& present = _adapter.addresses().front();
        const std::uint32_t mask = networkMask(present.prefix());
        if (!networkPrivateHost(_address, present.prefix())) {
            throw networkError("network_invalid_ipv4");
        }
        if ((networkIpv4(_address) & mask) != (networkIpv4(present.address()) & mask)) {
            throw networkError("network_different_subnet");
        }
        for (const NetworkAdapter& other : _inspection.adapters()) {
            if (other.guid() == _adapter.guid()) {
                continue;
            }
            for (const NetworkAddress& used : other.addresses()) {
                // Text comparison is enough for the proposed address: networkIpv4() has accepted
                // it, and that refuses leading zeros, so it has a single spelling.
                if (used.address() == _address) {
                    throw networkError("network_address_local_conflict");
                }
            }
        }
        for (const std::string& gateway : _adapter.gateways()) {
            if (gateway == _address) {
                throw networkError("network_address_is_gateway");
            }
        }
    }
}

// Each call validates again and asks for a new operation id, nonce and expiry, so two calls on one
// draft do not give the same request.
nlohmann::json NetworkDraft::request(const Clock& clock) const {
    validate();
    const QDateTime expires = clock.nowUtc().addSecs(kRequestLifetimeSeconds).toUTC();
    // For dhcp and private the address is sent as empty text, even if the draft holds one.
    const bool withAddress = _mode == "static" || _mode == "direct";
    return nlohmann::json{
        {"operation_id", newId()},
        {"nonce", randomToken()},
        {"expires_at", toUtf8(expires.toString(Qt::ISODate))},
        {"requester_sid", _inspection.requesterSid()},
        {"interface_guid", _adapter.guid()},
        {"interface_index", _adapter.interfaceIndex()},
        {"snapshot_hash", _adapter.snapshotHash()},
        {"mode", _mode},
        {"address", withAddress ? _address : std::string()},
        {"address_reserved", _addressReserved},
        {"server_port", _serverPort},
        {"require_server", _requireServer},
    };
}

QString NetworkDraft::proposedUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(toQString(_address));
    if (_serverPort != 443) {
        url.setPort(int(_serverPort));
    }
    return url.toString();
}

// --- IPv4 ----------------------------------------------------------------------------------------------

std::uint32_t networkIpv4(std::string_view text) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                throw networkError("network_invalid_ipv4");
            }
            ++at;
        }
        const std::size_t start = at;
        // Up to four digits are taken, one more than allowed, so that a run that is too long is
        // seen as length 4 and refused below. The limit also keeps the number small enough for an
        // int.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
            ++at;
        }
        const std::size_t length = at - start;
        // A lone "0" is valid, but "01" is refused.
        if (length == 0 || length > 3 || (length > 1 && text[start] == '0')) {
            throw networkError("network_invalid_ipv4");
        }
        int number = 0;
        for (std::size_t i = start; i < at; ++i) {
            number = number * 10 + (text[i] - '0');
        }
        if (number > 255) {
            throw networkError("network_invalid_ipv4");
        }
        value = (value << 8) | std::uint32_t(number);
    }
    // Refuses anything after the fourth octet, such as a space or a fifth part.
    if (at != text.size()) {
        throw networkError("network_invalid_ipv4");
    }
    return value;
}

// The inverse of networkIpv4(); it also writes masks, so 0xFFFFFF00 becomes 255.255.255.0.
std::string networkIpv4Text(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// Prefixes 31 and 32 are refused because they leave no host between the network and broadcast
// addresses.
std::uint32_t networkMask(std::int64_t prefix) {
    if (prefix < 8 || prefix > 30) {
        throw networkError("network_invalid_prefix");
    }
    return leadingBits(prefix);
}

// Malformed text or a prefix outside 8 to 30 throws; false means a well-formed address that is
// public, or is the network or broadcast address of its subnet.
bool networkPrivateHost(std::string_view address, std::int64_t prefix) {
    const std::uint32_t value = networkIpv4(address);
    const std::uint32_t mask = networkMask(prefix);
    const auto within = [value](std::uint32_t low, std::uint32_t high) {
        return value >= low && value <= high;
    };
    const bool privateRange = (within(0x0A000000u, 0x0AFFFFFFu) && prefix >= 8) ||
                              (within(0xAC100000u, 0xAC1FFFFFu) && prefix >= 12) ||
                              (within(0xC0A80000u, 0xC0A8FFFFu) && prefix >= 16);
    if (!privateRange) {
        return false;
    }
    const std::uint32_t network = value & mask;
    const std::uint32_t broadcast = network | ~mask;
    return value != network && value != broadcast;
}

} // namespace tlr
