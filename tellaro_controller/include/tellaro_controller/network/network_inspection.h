#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// One address of an adapter, as the network script reports it.
class NetworkAddress {
public:
    // "address" a text (any form), "prefix" an integer 0..32 (DomainError invalid_prefix), "state" and "origin"
    // texts or null. A missing or mistyped required key fails with FormatError.
    static NetworkAddress fromJson(const nlohmann::json& value);

    const std::string& address() const { return _address; }
    int prefix() const { return _prefix; }
    // "Preferred" marks a usable address.
    const std::string& state() const { return _state; }
    // "Manual" marks a fixed address, "WellKnown" a link-local one.
    const std::string& origin() const { return _origin; }

private:
    std::string _address;
    int _prefix = 0;
    std::string _state;
    std::string _origin;
};

// One network adapter of this PC, with the questions the screens and the draft validation ask of it.
class NetworkAdapter {
public:
    // Checks the identity fields (lower-case GUID, 64-hex settings hash: network_invalid_identity; interface
    // index 1..2 147 483 647: invalid_interface_index) and reads the rest; a missing or mistyped required key
    // fails with FormatError, an address that is not an object with invalid_json.
    static NetworkAdapter fromJson(const nlohmann::json& value);

    const nlohmann::json& raw() const { return _raw; }
    const std::string& guid() const { return _guid; }
    const std::string& name() const { return _name; }
    const std::string& description() const { return _description; }
    const std::string& snapshotHash() const { return _snapshotHash; }
    std::int64_t interfaceIndex() const { return _interfaceIndex; }
    bool supported() const { return _supported; }
    bool dhcp() const { return _dhcp; }
    // A network_* code saying why the adapter cannot be changed.
    const std::optional<std::string>& reason() const { return _reason; }
    const std::vector<NetworkAddress>& addresses() const { return _addresses; }

    // The gateways' addresses, in order; each gateway must be an object (invalid_json) with a text "address".
    std::vector<std::string> gateways() const;
    // The DNS servers; an element that is not a text fails with FormatError.
    std::vector<std::string> dns() const;
    // The adapter's only address; FormatError when it has none or several.
    const NetworkAddress& address() const;
    // The dotted mask of the only address's prefix; network_invalid_prefix outside 8..30.
    std::string mask() const;
    // Automatic address and DNS already, on a network that is not a domain, with no fixed address.
    bool automaticActive() const;
    bool supportsPrivate() const;
    bool supportsDirect() const;
    bool supportsStatic() const;
    bool supportsAutomatic() const;

private:
    nlohmann::json _raw;
    std::string _guid;
    std::string _name;
    std::string _description;
    std::string _snapshotHash;
    std::int64_t _interfaceIndex = 0;
    bool _supported = false;
    bool _dhcp = false;
    std::optional<std::string> _reason;
    std::vector<NetworkAddress> _addresses;
};

// What the network script's Inspect mode tells about this PC.
class NetworkInspection {
public:
    // "protocol_version" must be 1 (network_invalid_file); the requester SID and the recovery root must be in
    // form (network_invalid_identity); every adapter goes through NetworkAdapter::fromJson.
    static NetworkInspection fromJson(const nlohmann::json& value);

    const std::string& computer() const { return _computer; }
    const std::string& requesterSid() const { return _requesterSid; }
    // A Windows path ("C:\…\Tellaro-NetworkRecovery") under which the script keeps its backups.
    const std::string& recoveryRoot() const { return _recoveryRoot; }
    bool serverInstalled() const { return _serverInstalled; }
    const std::vector<NetworkAdapter>& adapters() const { return _adapters; }

private:
    std::string _computer;
    std::string _requesterSid;
    std::string _recoveryRoot;
    bool _serverInstalled = false;
    std::vector<NetworkAdapter> _adapters;
};

// The form checks of the inspection, shared with the operation files. Each matches the whole text.
bool networkSidForm(std::string_view text);
bool networkGuidForm(std::string_view text);
bool networkHashForm(std::string_view text);
// A drive path ("C:\" or "C:/") ending with the recovery folder's name.
bool networkRecoveryRootForm(std::string_view text);

} // namespace tlr
