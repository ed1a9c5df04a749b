// The inspection the network script reports, the drafts built from it and the IPv4 arithmetic they share.

#include "network_fixture.h"
#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_inspection.h"
#include "tlr_domain/domain_error.h"

#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "test_support/test_clock.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace tlr;
using namespace tlr::test;
using nlohmann::json;

namespace {

// Short name for the helper that runs a callable and gives back its failure as text, so that a
// table can compare outcomes as strings.
constexpr auto failureOf = &test::failureCodeOf;

// --- Inspection ----------------------------------------------------------------------------------------

struct InspectionRow {
    const char* name;
    // Edits a fresh, valid inspection in place, so a row shows just the one thing that differs
    // from it.
    std::function<void(json&)> change;
    // What failureOf must give back: a domain code such as network_invalid_identity, or
    // FormatError where a field is missing or has the wrong JSON type.
    std::string failure;
};

class InspectionParse : public ::testing::TestWithParam<InspectionRow> {};

TEST_P(InspectionParse, ChecksItsFields) {
    // Built anew for each row, so an edit made by one row cannot leak into the next.
    json value = oneAdapterInspection();
    GetParam().change(value);
    // The parsed inspection is thrown away, since this table is about the failure alone;
    // ReadsEveryField checks the values.
    EXPECT_EQ(failureOf([&] { (void)NetworkInspection::fromJson(value); }), GetParam().failure);
}

json& firstAdapter(json& value) {
    // Returns a reference, so edits reach the inspection itself. It needs "adapters" to be a list
    // still holding its first adapter, so rows that replace the list don't use it.
    return value["adapters"][0];
}

// The FinalNewline rows guard the patterns: in many regex engines "$" also matches before a
// closing newline, so a check has to cover the whole text. The index limit is 2147483647, the
// largest signed 32-bit number; one more is refused, and so is 11.0, because JSON keeps it as a
// float even though its value is whole. GuidUpperCase has the same digits as adapterGuid(1), so
// letter case is all that fails. Parsing takes a prefix of 0 and refuses 33; whether the mask is a
// usable one is decided later, by networkMask.
INSTANTIATE_TEST_SUITE_P(
    Table, InspectionParse,
    ::testing::Values(
        InspectionRow{"Valid", [](json&) {}, ""},
        InspectionRow{"ProtocolTwo", [](json& v) { v["protocol_version"] = 2; }, "network_invalid_file"},
        InspectionRow{"ProtocolMissing", [](json& v) { v.erase("protocol_version"); }, "network_invalid_file"},
        InspectionRow{"SidThreeGroups", [](json& v) { v["requester_sid"] = "S-1-5-21"; }, ""},
        InspectionRow{"SidTwoGroups", [](json& v) { v["requester_sid"] = "S-1-5"; }, "network_invalid_identity"},
        InspectionRow{"SidFinalNewline", [](json& v) { v["requester_sid"] = "S-1-5-21\n"; },
                      "network_invalid_identity"},
        InspectionRow{"SidNotText", [](json& v) { v["requester_sid"] = 15; }, "FormatError"},
        InspectionRow{"RootWithSlashes", [](json& v) { v["recovery_root"] = "D:/Data/Tellaro-NetworkRecovery"; }, ""},
        InspectionRow{"RootOnShare", [](json& v) { v["recovery_root"] = "\\\\server\\share\\Tellaro-NetworkRecovery"; },
                      "network_invalid_identity"},
        InspectionRow{"RootTrailingBackslash", [](json& v) { v["recovery_root"] = "C:\\Tellaro-NetworkRecovery\\"; },
                      "network_invalid_identity"},
        InspectionRow{"RootOtherFolder", [](json& v) { v["recovery_root"] = "C:\\Tellaro-Backup"; },
                      "network_invalid_identity"},
        InspectionRow{"ComputerMissing", [](json& v) { v.erase("computer"); }, "FormatError"},
        InspectionRow{"AdaptersNotList", [](json& v) { v["adapters"] = json::object(); }, "FormatError"},
        InspectionRow{"AdapterNotObject", [](json& v) { v["adapters"] = json::array({"eth0"}); }, "invalid_json"},
        InspectionRow{"GuidUpperCase",
                      [](json& v) { firstAdapter(v)["guid"] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301"; },
                      "network_invalid_identity"},
        InspectionRow{"GuidFinalNewline", [](json& v) { firstAdapter(v)["guid"] = adapterGuid(1) + "\n"; },
                      "network_invalid_identity"},
        InspectionRow{"Hash63", [](json& v) { firstAdapter(v)["hash"] = std::string(63, 'a'); },
                      "network_invalid_identity"},
        InspectionRow{"HashFinalNewline", [](json& v) { firstAdapter(v)["hash"] = std::string(64, 'a') + "\n"; },
                      "network_invalid_identity"},
        InspectionRow{"HashMissing", [](json& v) { firstAdapter(v).erase("hash"); }, "FormatError"},
        InspectionRow{"IndexZero", [](json& v) { firstAdapter(v)["index"] = 0; }, "invalid_interface_index"},
        InspectionRow{"IndexLargest", [](json& v) { firstAdapter(v)["index"] = 2147483647; }, ""},
        InspectionRow{"IndexTooLarge", [](json& v) { firstAdapter(v)["index"] = 2147483648LL; },
                      "invalid_interface_index"},
        InspectionRow{"IndexFloat", [](json& v) { firstAdapter(v)["index"] = 11.0; }, "invalid_interface_index"},
        InspectionRow{"NameMissing", [](json& v) { firstAdapter(v).erase("name"); }, "FormatError"},
        InspectionRow{"AddressesMissing", [](json& v) { firstAdapter(v).erase("addresses"); }, "FormatError"},
        InspectionRow{"AddressNotObject", [](json& v) { firstAdapter(v)["addresses"] = json::array({"1.2.3.4"}); },
                      "invalid_json"},
        InspectionRow{"PrefixZero", [](json& v) { firstAdapter(v)["addresses"][0]["prefix"] = 0; }, ""},
        InspectionRow{"Prefix33", [](json& v) { firstAdapter(v)["addresses"][0]["prefix"] = 33; }, "invalid_prefix"},
        InspectionRow{"AddressTextMissing", [](json& v) { firstAdapter(v)["addresses"][0].erase("address"); },
                      "FormatError"}),
    RowName());

TEST(NetworkInspection, ReadsEveryField) {
    // The first adapter gets a null description and a reason, the second keeps its null reason, so
    // both the filled and the null form of the reason are read in one pass.
    json value =
        inspectionJson(json::array({adapterJson(1, {addressJson("192.168.1.5", 24)},
                                                {{"description", nullptr}, {"reason", "network_x"}}),
                                    adapterJson(2, {addressJson("169.254.3.4", 16, "Preferred", "WellKnown")})}),
                       false);
    // Set afterwards because addressJson takes the state as a std::string and so can't produce a
    // null.
    value["adapters"][0]["addresses"][0]["state"] = nullptr;
    const NetworkInspection inspection = NetworkInspection::fromJson(value);
    EXPECT_EQ(inspection.computer(), "CAISSE-01");
    EXPECT_EQ(inspection.requesterSid(), kNetworkSid);
    EXPECT_EQ(inspection.recoveryRoot(), kRecoveryRoot);
    EXPECT_FALSE(inspection.serverInstalled());
    // ASSERT rather than EXPECT: with fewer adapters the test must stop here, before the indexing
    // below reads past the end.
    ASSERT_EQ(inspection.adapters().size(), 2u);
    const NetworkAdapter& first = inspection.adapters()[0];
    EXPECT_EQ(first.guid(), adapterGuid(1));
    EXPECT_EQ(first.name(), "Ethernet 1");
    // A null description reads as empty text, and so does the null state below. A null reason is
    // different: it becomes nullopt.
    EXPECT_EQ(first.description(), "");
    // Adapter n gets index 10 + n, so adapter 1 has 11.
    EXPECT_EQ(first.interfaceIndex(), 11);
    EXPECT_EQ(first.reason(), std::optional<std::string>("network_x"));
    EXPECT_EQ(first.address().state(), "");
    EXPECT_EQ(first.address().origin(), "Manual");
    // raw() must give back the adapter's JSON as it came, nulls included, not a version rebuilt
    // from the parsed fields.
    EXPECT_EQ(first.raw(), value["adapters"][0]);
    EXPECT_EQ(inspection.adapters()[1].reason(), std::nullopt);
    EXPECT_EQ(inspection.adapters()[1].address().origin(), "WellKnown");
}

// "server_installed" holds only when it is the boolean true.
TEST(NetworkInspection, ServerInstalledOnlyWhenTrue) {
    for (const json& value : {json(true), json("true"), json(1), json(nullptr)}) {
        json inspection = oneAdapterInspection();
        inspection["server_installed"] = value;
        // In this JSON library a boolean never equals a number or a text, so the comparison is
        // true for json(true) alone and not for 1 or "true". The dump names the value when the
        // check fails.
        EXPECT_EQ(NetworkInspection::fromJson(inspection).serverInstalled(), value == json(true)) << value.dump();
    }
}

// --- Adapter getters -----------------------------------------------------------------------------------

NetworkAdapter adapterWith(json extra, json addresses = json::array({addressJson("192.168.1.5", 24)})) {
    // Starts from adapter 1 and goes through the real parser. Tests that expect a failure build
    // the adapter and call the getter in one lambda, so the code they see could come from either
    // step.
    return NetworkAdapter::fromJson(adapterJson(1, std::move(addresses), std::move(extra)));
}

TEST(NetworkAdapter, GatewaysDnsAndMask) {
    // Each gateway is an object with an "address", while each DNS server is plain text. The two
    // getters flatten both into lists of strings in their original order.
    const NetworkAdapter adapter =
        adapterWith({{"gateways", json::array({{{"address", "192.168.1.1"}}, {{"address", "192.168.1.254"}}})},
                     {"dns", json::array({"1.1.1.1", "8.8.8.8"})}});
    EXPECT_EQ(adapter.gateways(), (std::vector<std::string>{"192.168.1.1", "192.168.1.254"}));
    EXPECT_EQ(adapter.dns(), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(adapter.mask(), "255.255.255.0");
    // A null list means none, not a malformed adapter.
    EXPECT_TRUE(adapterWith({{"gateways", nullptr}, {"dns", nullptr}}).gateways().empty());
    EXPECT_TRUE(adapterWith({{"gateways", nullptr}, {"dns", nullptr}}).dns().empty());

    EXPECT_EQ(failureOf([] { (void)adapterWith({{"dns", json::array({"1.1.1.1", 53})}}).dns(); }), "FormatError");
    // A gateway given as bare text instead of an object gives invalid_json, not FormatError.
    EXPECT_EQ(failureOf([] {
                  (void)adapterWith({{"gateways", json::array({"192.168.1.1"})}}).gateways();
              }),
              "invalid_json");
    // address() has no answer for an adapter without addresses. With two, mask() fails as well,
    // even though both have prefix 8 and would give the same mask.
    EXPECT_EQ(failureOf([] { (void)adapterWith({}, json::array()).address(); }), "FormatError");
    EXPECT_EQ(failureOf([] {
                  (void)adapterWith({}, json::array({addressJson("10.0.0.2", 8), addressJson("10.0.0.3", 8)})).mask();
              }),
              "FormatError");
    // A prefix of 31 lies within the 0 to 32 that parsing takes, but it is not among the masks
    // networkMask knows, so the failure shows up at mask().
    EXPECT_EQ(failureOf([] { (void)adapterWith({}, json::array({addressJson("10.0.0.2", 31)})).mask(); }),
              "network_invalid_prefix");
}

TEST(NetworkAdapter, WhatTheAdapterAllows) {
    // No "static_supported": allowed when the adapter is supported.
    EXPECT_TRUE(adapterWith({}).supportsStatic());
    // "supported" is still true here, so the more specific flag wins.
    EXPECT_FALSE(adapterWith({{"static_supported", false}}).supportsStatic());
    EXPECT_FALSE(adapterWith({{"supported", false}}).supportsStatic());
    // "automatic_supported" decides when it is a boolean, else "supported" does.
    EXPECT_TRUE(adapterWith({}).supportsAutomatic());
    EXPECT_FALSE(adapterWith({{"automatic_supported", false}}).supportsAutomatic());
    // The specific flag wins in this direction too: automatic setup stays possible on an adapter
    // that is otherwise unsupported.
    EXPECT_TRUE(adapterWith({{"automatic_supported", true}, {"supported", false}}).supportsAutomatic());
    // null is not a boolean, so "supported" decides, and it is false.
    EXPECT_FALSE(adapterWith({{"automatic_supported", nullptr}, {"supported", false}}).supportsAutomatic());
    EXPECT_TRUE(adapterWith({}).supportsPrivate());
    // Only the boolean true would count; a text such as "yes" or a null is read as not allowed.
    EXPECT_FALSE(adapterWith({{"profile_supported", "yes"}}).supportsPrivate());
    EXPECT_FALSE(adapterWith({{"direct_supported", nullptr}}).supportsDirect());
}

TEST(NetworkAdapter, AutomaticActive) {
    const json dhcpAddress = json::array({addressJson("192.168.1.40", 24, "Preferred", "Dhcp")});
    // The setup that counts as automatic: both the address and the DNS servers come from DHCP. The
    // checks below spoil one condition at a time, so each failure points to a single cause.
    const json automatic{{"dhcp", true}, {"dns_auto", true}};
    EXPECT_TRUE(adapterWith(automatic, dhcpAddress).automaticActive());
    json domain = automatic;
    // A network managed by a domain doesn't count as automatic here, even with DHCP on for both
    // address and DNS.
    domain["profile_category"] = "DomainAuthenticated";
    EXPECT_FALSE(adapterWith(domain, dhcpAddress).automaticActive());
    EXPECT_FALSE(adapterWith({{"dhcp", true}, {"dns_auto", false}}, dhcpAddress).automaticActive());
    // A manual address beside the DHCP one is enough to turn the answer to false.
    EXPECT_FALSE(adapterWith(automatic, json::array({addressJson("192.168.1.40", 24, "Preferred", "Dhcp"),
                                                     addressJson("192.168.1.41", 24, "Preferred", "Manual")}))
                     .automaticActive());
    EXPECT_FALSE(adapterWith({{"dhcp", false}, {"dns_auto", true}}, dhcpAddress).automaticActive());
}

// --- IPv4 ----------------------------------------------------------------------------------------------

struct Ipv4Row {
    const char* name;
    const char* text;
    // 64 signed bits hold the highest address, 4294967295, and still leave -1 free as the mark for
    // refusal.
    std::int64_t value; // -1: refused with network_invalid_ipv4
};

class NetworkIpv4 : public ::testing::TestWithParam<Ipv4Row> {};

TEST_P(NetworkIpv4, ParsesDottedText) {
    const Ipv4Row& row = GetParam();
    // The mark has to be tested before the casts below, which would turn -1 into 4294967295, the
    // value of 255.255.255.255.
    if (row.value < 0) {
        EXPECT_EQ(failureOf([&] { (void)networkIpv4(row.text); }), "network_invalid_ipv4");
    } else {
        EXPECT_EQ(networkIpv4(row.text), std::uint32_t(row.value));
        // Turning the number back into text must give the very same string, so parsing and
        // formatting are held to the same byte order.
        EXPECT_EQ(networkIpv4Text(std::uint32_t(row.value)), row.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkIpv4,
                         ::testing::Values(Ipv4Row{"Zero", "0.0.0.0", 0},
                                           Ipv4Row{"Broadcast", "255.255.255.255", 4'294'967'295LL},
                                           Ipv4Row{"Private", "192.168.1.10", 0xC0A8010ALL},
                                           Ipv4Row{"LeadingZero", "192.168.001.10", -1},
                                           Ipv4Row{"Above255", "256.1.1.1", -1}, Ipv4Row{"ThreeParts", "10.1.1", -1},
                                           Ipv4Row{"FiveParts", "10.1.1.1.1", -1},
                                           Ipv4Row{"FourDigits", "1000.1.1.1", -1}, Ipv4Row{"EmptyPart", "10..1.1", -1},
                                           Ipv4Row{"Sign", "+1.1.1.1", -1}, Ipv4Row{"Space", "10.1.1.1 ", -1},
                                           Ipv4Row{"FinalNewline", "10.1.1.1\n", -1}, Ipv4Row{"Empty", "", -1}),
                         RowName());

TEST(NetworkMask, CommonPrefixesOnly) {
    EXPECT_EQ(networkIpv4Text(networkMask(8)), "255.0.0.0");
    EXPECT_EQ(networkIpv4Text(networkMask(24)), "255.255.255.0");
    // 30 one bits leave two zero bits in the last byte: 11111100 is 252.
    EXPECT_EQ(networkIpv4Text(networkMask(30)), "255.255.255.252");
    // 7 and 31 sit just outside the accepted ends, 8 and 30. 0 and 32 are valid prefixes in
    // general, yet they are refused here too.
    for (const int prefix : {0, 7, 31, 32}) {
        EXPECT_EQ(failureOf([&] { (void)networkMask(prefix); }), "network_invalid_prefix") << prefix;
    }
}

// An address with its prefix, and whether it can be given to a machine on a private network.
struct PrivateHostRow {
    const char* name;
    const char* address;
    int prefix;
    bool host;
};

class NetworkPrivateHost : public ::testing::TestWithParam<PrivateHostRow> {};

TEST_P(NetworkPrivateHost, PrivateRangeHostsOnly) {
    EXPECT_EQ(networkPrivateHost(GetParam().address, GetParam().prefix), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkPrivateHost,
                         ::testing::Values(PrivateHostRow{"NetworkAddress", "192.168.1.0", 24, false},
                                           PrivateHostRow{"BroadcastAddress", "192.168.1.255", 24, false},
                                           PrivateHostRow{"Outside172Range", "172.32.0.5", 16, false},
                                           PrivateHostRow{"PrefixShorterThanRange", "192.168.1.10", 8, false},
                                           PrivateHostRow{"Public", "8.8.8.8", 24, false},
                                           PrivateHostRow{"LinkLocal", "169.254.1.1", 16, false},
                                           PrivateHostRow{"Ten", "10.1.2.3", 8, true},
                                           PrivateHostRow{"OneSevenTwo", "172.16.0.1", 12, true},
                                           PrivateHostRow{"Host30", "192.168.1.6", 30, true},
                                           PrivateHostRow{"Broadcast30", "192.168.1.7", 30, false}),
                         RowName());

// Malformed input throws instead of answering false, so a caller can tell a bad address from one
// that is merely not a private host.
TEST(NetworkPrivateHost, FailuresOfTheAddressAndMaskPassThrough) {
    EXPECT_EQ(failureOf([] { (void)networkPrivateHost("192.168.1.300", 24); }), "network_invalid_ipv4");
    EXPECT_EQ(failureOf([] { (void)networkPrivateHost("192.168.1.3", 31); }), "network_invalid_prefix");
}

// --- Draft ---------------------------------------------------------------------------------------------

// Adapter 1 at 192.168.1.5/24 (gateway 192.168.1.1); adapter 2 holds `other`.
NetworkInspection twoAdapters(json other, bool serverInstalled = true) {
    return NetworkInspection::fromJson(inspectionJson(
        json::array({adapterJson(1, {addressJson("192.168.1.5", 24)}), adapterJson(2, {std::move(other)})}),
        serverInstalled));
}

struct DraftRow {
    const char* name;
    // A function rather than a finished draft, so the draft is built while its own test runs and
    // not when the table is registered.
    std::function<NetworkDraft()> draft;
    std::string failure;
};

class DraftValidation : public ::testing::TestWithParam<DraftRow> {};

TEST_P(DraftValidation, ThrowsTheFirstRuleThatFails) {
    // Built outside failureOf: the constructor has to accept a draft that breaks the rules, and
    // the failure must come from validate(). The table gives one code per draft, so the order of
    // the checks in validate() matters.
    const NetworkDraft draft = GetParam().draft();
    EXPECT_EQ(failureOf([&] { draft.validate(); }), GetParam().failure);
}

NetworkDraft draftOn(const NetworkInspection& inspection, std::string mode, std::string address = {},
                     bool reserved = true, std::int64_t port = 8765, bool requireServer = false) {
    // The constructor takes requireServer before port, the other way round from this helper. A
    // bool and an integer convert into each other silently, so swapped arguments would still
    // compile.
    return NetworkDraft(inspection, inspection.adapters()[0], std::move(mode), std::move(address), reserved,
                        requireServer, port);
}

NetworkDraft directWithNeighbour(const char* address, int prefix) {
    return draftOn(twoAdapters(addressJson(address, prefix)), "direct", "192.168.50.1");
}

NetworkDraft staticWith(json extra, std::string address, json addresses = json::array({addressJson("192.168.1.5", 24)}),
                        bool reserved = true) {
    const NetworkInspection inspection = NetworkInspection::fromJson(inspectionJson(json::array(
        {adapterJson(1, std::move(addresses), std::move(extra)), adapterJson(2, {addressJson("192.168.1.77", 24)})})));
    return draftOn(inspection, "static", std::move(address), reserved);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DraftValidation,
    ::testing::Values(
        DraftRow{"DhcpValid", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "dhcp"); }, ""},
        DraftRow{"PrivateValid", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "private"); }, ""},
        DraftRow{"ServerRequiredButMissing",
                 [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8), false), "dhcp", {}, true, 8765, true); },
                 "network_not_primary"},
        DraftRow{"AdapterReinspectedWithOtherHash",
                 [] {
                     // The draft holds the adapter as first inspected, with a hash of 64 times
                     // "b". The new inspection has the same GUID but a hash of "f", so the adapter
                     // has changed since the user's choice and the draft must not be used.
                     const NetworkInspection before = twoAdapters(addressJson("10.0.0.2", 8));
                     json changed = inspectionJson(json::array(
                         {adapterJson(1, {addressJson("192.168.1.5", 24)}, {{"hash", snapshotHash('f')}})}));
                     return NetworkDraft(NetworkInspection::fromJson(changed), before.adapters()[0], "private");
                 },
                 "network_advanced_configuration"},
        DraftRow{"AdapterGoneGivesItsReason",
                 [] {
                     // Adapter 7 is not in the inspection, which has 1 and 2. Its hash equals that
                     // of adapter 1, since 7 % 6 is 1, so a lookup by hash alone would wrongly
                     // find it; the GUID has to tell them apart.
                     const NetworkAdapter gone = NetworkAdapter::fromJson(adapterJson(
                         7, {addressJson("192.168.1.5", 24)}, {{"reason", "network_adapter_disconnected"}}));
                     return NetworkDraft(twoAdapters(addressJson("10.0.0.2", 8)), gone, "private");
                 },
                 "network_adapter_disconnected"},
        DraftRow{"ModeManual", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "manual"); },
                 "network_invalid_identity"},
        DraftRow{"PortZero", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "dhcp", {}, true, 0); },
                 "network_invalid_identity"},
        DraftRow{"Port65536", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "dhcp", {}, true, 65536); },
                 "network_invalid_identity"},
        DraftRow{"Port65535", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "dhcp", {}, true, 65535); },
                 ""},
        DraftRow{"DhcpNotOffered",
                 [] {
                     // "supported" stays true, so automatic_supported is what rules DHCP out, and
                     // the adapter's own reason comes through as the code.
                     const NetworkInspection inspection = NetworkInspection::fromJson(inspectionJson(json::array(
                         {adapterJson(1, {addressJson("192.168.1.5", 24)},
                                      {{"automatic_supported", false}, {"reason", "network_invalid_dns"}})})));
                     return draftOn(inspection, "dhcp");
                 },
                 "network_invalid_dns"},
        DraftRow{"PrivateNotOffered",
                 [] {
                     // No reason is given here, so the code is the one that belongs to the private
                     // mode.
                     const NetworkInspection inspection = NetworkInspection::fromJson(inspectionJson(json::array(
                         {adapterJson(1, {addressJson("192.168.1.5", 24)}, {{"profile_supported", false}})})));
                     return draftOn(inspection, "private");
                 },
                 "network_profile_unavailable"},
        DraftRow{"DirectNotEthernet",
                 [] {
                     const NetworkInspection inspection = NetworkInspection::fromJson(inspectionJson(json::array(
                         {adapterJson(1, {addressJson("192.168.1.5", 24)}, {{"direct_supported", false}})})));
                     // The address is a valid private one, which leaves the adapter's missing
                     // support as the only thing to refuse.
                     return draftOn(inspection, "direct", "192.168.50.1");
                 },
                 "network_ethernet_required"},
        DraftRow{"DirectNotAddress",
                 [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "direct", "192.168.50"); },
                 "network_invalid_ipv4"},
        DraftRow{"DirectPublic", [] { return draftOn(twoAdapters(addressJson("10.0.0.2", 8)), "direct", "8.8.8.8"); },
                 "network_invalid_ipv4"},
        DraftRow{"DirectSubnetHeld24", [] { return directWithNeighbour("192.168.50.20", 24); },
                 "network_subnet_in_use"},
        DraftRow{"DirectSubnetHeld16", [] { return directWithNeighbour("192.168.0.5", 16); }, "network_subnet_in_use"},
        DraftRow{"DirectSubnetHeld25", [] { return directWithNeighbour("192.168.50.130", 25); },
                 "network_subnet_in_use"},
        DraftRow{"DirectNeighbourSubnet", [] { return directWithNeighbour("192.168.51.7", 24); }, ""},
        DraftRow{"StaticOwnAddress", [] { return staticWith({}, "192.168.1.5"); }, ""},
        DraftRow{"StaticOtherHost", [] { return staticWith({}, "192.168.1.50"); }, ""},
        DraftRow{"StaticNotOffered",
                 [] {
                     return staticWith({{"static_supported", false}}, "192.168.1.50");
                 },
                 "network_advanced_configuration"},
        DraftRow{"StaticTwoAddresses",
                 [] {
                     // Both addresses are in the same subnet, so their number alone is the
                     // problem. validate() has to notice this before it calls address() or mask(),
                     // which would give FormatError instead.
                     return staticWith({}, "192.168.1.50",
                                       json::array({addressJson("192.168.1.5", 24), addressJson("192.168.1.6", 24)}));
                 },
                 "network_advanced_configuration"},
        DraftRow{"StaticNotReserved",
                 [] { return staticWith({}, "192.168.1.50", json::array({addressJson("192.168.1.5", 24)}), false); },
                 "network_reservation_required"},
        DraftRow{"StaticUncommonMask",
                 [] { return staticWith({}, "192.168.1.50", json::array({addressJson("192.168.1.5", 31)})); },
                 "network_invalid_prefix"},
        DraftRow{"StaticBroadcast", [] { return staticWith({}, "192.168.1.255"); }, "network_invalid_ipv4"},
        DraftRow{"StaticOtherSubnet", [] { return staticWith({}, "192.168.2.10"); }, "network_different_subnet"},
        DraftRow{"StaticHeldByOtherAdapter", [] { return staticWith({}, "192.168.1.77"); },
                 "network_address_local_conflict"},
        DraftRow{"StaticGateway", [] { return staticWith({}, "192.168.1.1"); }, "network_address_is_gateway"}),
    RowName());

TEST(NetworkDraft, RequestHoldsTheTwelveKeys) {
    TestClock clock;
    // A fixed time makes the expiry predictable: the request runs out five minutes later, so
    // 10:00:00 gives 10:05:00.
    clock.setUtc(QDateTime(QDate(2026, 5, 4), QTime(10, 0, 0), QTimeZone::utc()));
    const NetworkInspection inspection = twoAdapters(addressJson("10.0.0.2", 8));
    const NetworkDraft draft = draftOn(inspection, "static", "192.168.1.50", true, 8765, true);
    // const, so that reading a key with [] can't quietly add it.
    const json request = draft.request(clock);
    // The ten values compared below, the nonce and operation_id make up the twelve, so a new key
    // fails here until the test knows about it.
    EXPECT_EQ(request.size(), 12u);
    EXPECT_EQ(request["expires_at"], "2026-05-04T10:05:00Z");
    EXPECT_EQ(request["requester_sid"], kNetworkSid);
    EXPECT_EQ(request["interface_guid"], adapterGuid(1));
    EXPECT_EQ(request["interface_index"], 11);
    EXPECT_EQ(request["snapshot_hash"], inspection.adapters()[0].snapshotHash());
    EXPECT_EQ(request["mode"], "static");
    EXPECT_EQ(request["address"], "192.168.1.50");
    EXPECT_EQ(request["address_reserved"], true);
    EXPECT_EQ(request["server_port"], 8765);
    EXPECT_EQ(request["require_server"], true);
    EXPECT_EQ(request["nonce"].get<std::string>().size(), 43u);

    // Same draft and same clock reading, so the two new values can't be derived from the time or
    // the content; repeating a request makes a fresh one.
    const json again = draft.request(clock);
    EXPECT_NE(again["operation_id"], request["operation_id"]);
    EXPECT_NE(again["nonce"], request["nonce"]);
    // The address travels only for the modes that use it.
    EXPECT_EQ(NetworkDraft(inspection, inspection.adapters()[0], "private", "192.168.1.50").request(clock)["address"],
              "");
    // An invalid draft gives no request at all, and the code is the same one validate() gives for
    // an unknown mode.
    EXPECT_EQ(failureOf([&] { (void)draftOn(inspection, "manual").request(clock); }), "network_invalid_identity");
}

TEST(NetworkDraft, ProposedUrlLeavesOutPort443) {
    const NetworkInspection inspection = twoAdapters(addressJson("10.0.0.2", 8));
    EXPECT_EQ(draftOn(inspection, "direct", "192.168.50.1").proposedUrl(), "https://192.168.50.1:8765");
    // 443 is the default port of https, so the URL means the same without it.
    EXPECT_EQ(draftOn(inspection, "direct", "192.168.50.1", true, 443).proposedUrl(), "https://192.168.50.1");
}

} // namespace
