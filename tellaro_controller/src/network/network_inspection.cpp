/*
 * Builds checked inspection, adapter and address objects from JSON. Reading goes from the
 * inspection down to its adapters and their addresses, and an exception at any level abandons the
 * whole result. Common fields are copied while reading, but an adapter also keeps its raw JSON,
 * from which gateways(), dns() and the support queries answer later. A badly typed gateway or DNS
 * list is therefore noticed only when it is asked for.
 */
#include "tellaro_controller/network/network_inspection.h"

#include "network_json.h"
#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_messages.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

namespace tlr {

namespace {

constexpr std::string_view kRecoveryFolder = "Tellaro-NetworkRecovery";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Upper-case digits are refused, so GUIDs and hashes have one spelling and can be compared as
// plain text.
bool isLowerHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// A run that would pass the end of the text is false, not an out-of-range read.
bool lowerHexRun(std::string_view text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) {
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        if (!isLowerHex(text[i])) {
            return false;
        }
    }
    return true;
}

// Reads a run of at least one digit from `at`; returns the position after it, or npos.
std::size_t digits(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end])) {
        ++end;
    }
    // npos marks an empty run, so callers can tell a missing number from one that ends the text.
    return end == at ? std::string_view::npos : end;
}

} // namespace

// Expects "S-", a number, then 2 to 15 groups of a dash and a number. S-1-5-18 has the groups 5
// and 18 and passes; S-1-5 has one group and fails.
bool networkSidForm(std::string_view text) {
    if (text.substr(0, 2) != "S-") {
        return false;
    }
    std::size_t at = digits(text, 2);
    int groups = 0;
    while (at != std::string_view::npos && at < text.size()) {
        if (text[at] != '-') {
            return false;
        }
        at = digits(text, at + 1);
        ++groups;
    }
    // After a trailing dash, as in "S-1-5-18-", digits() returns npos, which ends the loop and
    // differs from the size, so the text is refused.
    return at == text.size() && groups >= 2 && groups <= 15;
}

// The form is 8-4-4-4-12 in lower case without braces. The size is tested first, so the fixed
// positions can be indexed.
bool networkGuidForm(std::string_view text) {
    return text.size() == 36 && lowerHexRun(text, 0, 8) && text[8] == '-' && lowerHexRun(text, 9, 4) &&
           text[13] == '-' && lowerHexRun(text, 14, 4) && text[18] == '-' && lowerHexRun(text, 19, 4) &&
           text[23] == '-' && lowerHexRun(text, 24, 12);
}

bool networkHashForm(std::string_view text) {
    return text.size() == 64 && lowerHexRun(text, 0, 64);
}

bool networkRecoveryRootForm(std::string_view text) {
    if (text.size() < 3) {
        return false;
    }
    const char drive = text[0];
    const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    // The length must be tested before the subtraction, which would wrap around for a text shorter
    // than the folder name. The comparison is case-sensitive.
    return letter && text[1] == ':' && (text[2] == '\\' || text[2] == '/') && text.size() >= kRecoveryFolder.size() &&
           text.substr(text.size() - kRecoveryFolder.size()) == kRecoveryFolder;
}

// --- NetworkAddress ------------------------------------------------------------------------------------

NetworkAddress NetworkAddress::fromJson(const nlohmann::json& value) {
    NetworkAddress result;
    result._address = network_json::requiredText(value, "address");
    // The range here is wider than the 8 to 30 of networkMask(), so an address with an unusual
    // prefix can still be read and listed; only calculations that need its mask refuse it.
    result._prefix = int(checkedInt(member(value, "prefix"), "prefix", 0, 32));
    result._state = network_json::optionalText(value, "state");
    result._origin = network_json::optionalText(value, "origin");
    return result;
}

// --- NetworkAdapter ------------------------------------------------------------------------------------

NetworkAdapter NetworkAdapter::fromJson(const nlohmann::json& value) {
    NetworkAdapter result;
    result._guid = network_json::requiredText(value, "guid");
    result._interfaceIndex = checkedInt(member(value, "index"), "interface_index", 1, 2'147'483'647);
    result._snapshotHash = network_json::requiredText(value, "hash");
    // One adapter with a malformed GUID or hash makes the whole inspection fail, because
    // validate() and the request identify adapters by these two values.
    if (!networkGuidForm(result._guid) || !networkHashForm(result._snapshotHash)) {
        throw networkError("network_invalid_identity");
    }
    result._raw = value;
    result._name = network_json::requiredText(value, "name");
    result._description = network_json::optionalText(value, "description");
    result._supported = network_json::isTrue(value, "supported");
    result._dhcp = network_json::isTrue(value, "dhcp");
    const std::string reason = network_json::optionalText(value, "reason");
    // A null reason leaves _reason unset, which lets the draft fall back to its generic code. The
    // read above has already refused a reason of another type.
    if (!member(value, "reason").is_null()) {
        result._reason = reason;
    }
    for (const nlohmann::json& address : network_json::requiredList(value, "addresses")) {
        result._addresses.push_back(NetworkAddress::fromJson(objectMap(address)));
    }
    return result;
}

// Null or absent means no gateways. Each entry is an object whose "address" must be text, unlike
// the DNS list, which holds plain texts.
std::vector<std::string> NetworkAdapter::gateways() const {
    std::vector<std::string> result;
    const nlohmann::json& list = member(_raw, "gateways");
    if (list.is_null()) {
        return result;
    }
    if (!list.is_array()) {
        throw FormatError("\"gateways\" is not a list");
    }
    for (const nlohmann::json& gateway : list) {
        result.push_back(network_json::requiredText(objectMap(gateway), "address"));
    }
    return result;
}

std::vector<std::string> NetworkAdapter::dns() const {
    std::vector<std::string> result;
    const nlohmann::json& list = member(_raw, "dns");
    if (list.is_null()) {
        return result;
    }
    if (!list.is_array()) {
        throw FormatError("\"dns\" is not a list");
    }
    for (const nlohmann::json& server : list) {
        if (!server.is_string()) {
            throw FormatError("a DNS server is not a text");
        }
        result.push_back(server.get<std::string>());
    }
    return result;
}

// With several addresses there is no single answer, and with none front() would be undefined, so
// both cases throw.
const NetworkAddress& NetworkAdapter::address() const {
    if (_addresses.size() != 1) {
        throw FormatError("the adapter has no single address");
    }
    return _addresses.front();
}

// A /24 address gives 255.255.255.0. It throws when there is no single address or the prefix is
// outside 8 to 30.
std::string NetworkAdapter::mask() const {
    return networkIpv4Text(networkMask(address().prefix()));
}

// True only if DHCP and automatic DNS are both on, the profile is not a domain one and no address
// has the origin "Manual". One manual address among several is enough for false; an adapter
// without addresses can still be true.
bool NetworkAdapter::automaticActive() const {
    if (!_dhcp || !network_json::isTrue(_raw, "dns_auto")) {
        return false;
    }
    const nlohmann::json& category = member(_raw, "profile_category");
    if (category.is_string() && category.get_ref<const std::string&>() == "DomainAuthenticated") {
        return false;
    }
    for (const NetworkAddress& address : _addresses) {
        if (address.origin() == "Manual") {
            return false;
        }
    }
    return true;
}

bool NetworkAdapter::supportsPrivate() const {
    return network_json::isTrue(_raw, "profile_supported");
}

bool NetworkAdapter::supportsDirect() const {
    return network_json::isTrue(_raw, "direct_supported");
}

// An explicit false vetoes static mode, but an explicit true cannot override an unsupported
// adapter.
bool NetworkAdapter::supportsStatic() const {
    const nlohmann::json& allowed = member(_raw, "static_supported");
    return _supported && !(allowed.is_boolean() && !allowed.get<bool>());
}

// Here an explicit boolean wins both ways and _supported counts only without one. With "supported"
// false and both specific members true, automatic mode is offered but static is not.
bool NetworkAdapter::supportsAutomatic() const {
    const nlohmann::json& allowed = member(_raw, "automatic_supported");
    return allowed.is_boolean() ? allowed.get<bool>() : _supported;
}

// --- NetworkInspection ---------------------------------------------------------------------------------

NetworkInspection NetworkInspection::fromJson(const nlohmann::json& value) {
    const nlohmann::json& version = member(value, "protocol_version");
    // The version is checked before other members are read, as their meaning depends on it. It
    // must be the integer 1; 1.0 or "1" is refused.
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1) {
        throw networkError("network_invalid_file");
    }
    NetworkInspection result;
    result._requesterSid = network_json::requiredText(value, "requester_sid");
    result._recoveryRoot = network_json::requiredText(value, "recovery_root");
    if (!networkSidForm(result._requesterSid) || !networkRecoveryRootForm(result._recoveryRoot)) {
        throw networkError("network_invalid_identity");
    }
    result._computer = network_json::requiredText(value, "computer");
    for (const nlohmann::json& adapter : network_json::requiredList(value, "adapters")) {
        result._adapters.push_back(NetworkAdapter::fromJson(objectMap(adapter)));
    }
    // A missing or non-boolean member counts as false, and a draft that requires the server is
    // then refused.
    result._serverInstalled = network_json::isTrue(value, "server_installed");
    return result;
}

} // namespace tlr
