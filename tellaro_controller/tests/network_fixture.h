/*
 * Builds network JSON from the inside out: address objects go into adapters, and adapters into an
 * inspection that the tests then parse. The number given to an adapter fixes its GUID, hash, name
 * and index, so a test can work out the expected values. The defaults describe a plain static
 * setup, and a test passes just the keys it wants to differ.
 */
#pragma once

// Inspections, adapters and addresses as the network script reports them, for the network tests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace tlr::test {

// Names the rows of a table of cases after their `name` field.
struct RowName {
    // GoogleTest puts this text into the full test name, so the names in one table must be unique
    // and made of letters, digits or underscores, without spaces.
    template <typename Row> std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

inline const std::string kNetworkSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
inline const std::string kRecoveryRoot = "C:\\ProgramData\\Tellaro\\Tellaro-NetworkRecovery";

inline std::string adapterGuid(int n) {
    // Pads to two digits so that the last group keeps its 12 characters: 1 ends in "3301". From
    // 100 on, the group would be one digit too long.
    return "3f2504e0-4f89-41d3-9a0c-0305e82c33" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

inline std::string snapshotHash(char c) {
    return std::string(64, c);
}

inline nlohmann::json addressJson(const std::string& address, int prefix, const std::string& state = "Preferred",
                                  const std::string& origin = "Manual") {
    return {{"address", address}, {"prefix", prefix}, {"state", state}, {"origin", origin}};
}

// A connected, changeable Ethernet adapter; `extra` keys replace the defaults.
inline nlohmann::json adapterJson(int n, nlohmann::json addresses, nlohmann::json extra = nlohmann::json::object()) {
    // The hash letter runs from a to f and comes round again after six adapters: 1 and 7 both get
    // 64 times "b".
    nlohmann::json adapter{{"guid", adapterGuid(n)},
                           {"name", "Ethernet " + std::to_string(n)},
                           {"description", "Intel(R) Ethernet Connection"},
                           {"hash", snapshotHash('a' + char(n % 6))},
                           {"index", 10 + n},
                           {"supported", true},
                           {"dhcp", false},
                           {"reason", nullptr},
                           {"addresses", std::move(addresses)},
                           {"gateways", nlohmann::json::array({{{"address", "192.168.1.1"}}})},
                           {"dns", nlohmann::json::array({"192.168.1.1"})},
                           {"dns_auto", false},
                           {"profile_category", "Private"},
                           {"profile_supported", true},
                           {"direct_supported", true}};
    // Keys without a default, such as static_supported, are added. A nested value is replaced
    // whole, not merged. A null `extra`, which a bare {} gives, simply has nothing to loop over.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        adapter[it.key()] = it.value();
    }
    return adapter;
}

inline nlohmann::json inspectionJson(nlohmann::json adapters, bool serverInstalled = true) {
    return {{"protocol_version", 1},
            {"computer", "CAISSE-01"},
            {"requester_sid", kNetworkSid},
            {"recovery_root", kRecoveryRoot},
            {"server_installed", serverInstalled},
            {"adapters", std::move(adapters)}};
}

// One adapter at 192.168.1.5/24 with its gateway 192.168.1.1.
inline nlohmann::json oneAdapterInspection(nlohmann::json extra = nlohmann::json::object()) {
    return inspectionJson(nlohmann::json::array({adapterJson(1, {addressJson("192.168.1.5", 24)}, std::move(extra))}));
}

} // namespace tlr::test
