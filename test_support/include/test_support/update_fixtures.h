#pragma once

// Committed release fixtures of the update tests: a small Windows installer whose bytes are given by a rule,
// its publisher statement, and signatures made once with the RFC 8032 section 7.1 keys (test 1 is the
// publisher, test 2 another key). Header-only.

#include "tlr_contracts/device_keys.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <string>

namespace tlr::test::updates {

inline constexpr int kInstallerSize = 4096;
// SHA-256 of fixtureInstaller().
inline constexpr const char* kInstallerSha256 = "1f1ba220a1ee1580e867f85de9c4eadcd7ed42e90cadd216758b4cd6fb6bfb04";
// The canonical statement of release 0.37.0 of that installer for "windows-x64".
inline constexpr const char* kStatementText =
    R"({"application":"tellaro-desktop","platform":"windows-x64","sha256":"1f1ba220a1ee1580e867f85de9c4eadcd7ed42e90cadd216758b4cd6fb6bfb04","size":4096,"version":"0.37.0"})";
// RFC 8032 test 1 public key, standard base64.
inline constexpr const char* kPublisherKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// RFC 8032 test 2 public key, standard base64.
inline constexpr const char* kOtherKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
// The statement signed by test 1 and by test 2.
inline constexpr const char* kSignature =
    "7I1Uk8x+jEeoSeQUydYhkk460VccypX8D5KvByOBssAgVZ4AWfKKT34+PbxlSKJtdXYt2hz1H1CDrsDpW/DoCQ==";
inline constexpr const char* kOtherSignature =
    "Nazqkl/LvNJjWQ35vo/b3KihhskWaXiGBLL5Y2WO5z6o7cM7u8kbgAQVUw5itbt/gBWFWX+NhI7LficQrczcDA==";

// "MZ", the PE header offset 64 at byte 60, "PE\0\0" at 64; every other byte is its index modulo 251.
inline QByteArray fixtureInstaller() {
    QByteArray bytes(kInstallerSize, '\0');
    for (int i = 0; i < kInstallerSize; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[60] = 64;
    bytes[61] = 0;
    bytes[62] = 0;
    bytes[63] = 0;
    bytes[64] = 'P';
    bytes[65] = 'E';
    bytes[66] = 0;
    bytes[67] = 0;
    return bytes;
}

// The signed entry of release 0.37.0 at `url`.
inline nlohmann::json signedEntry(const std::string& url) {
    return {{"version", "0.37.0"}, {"sha256", kInstallerSha256}, {"size", kInstallerSize},
            {"url", url},          {"notes", "Corrections."},    {"signature", kSignature}};
}

// The entry signed again by the publisher (RFC 8032 test 1) after its version, digest or size changed.
inline nlohmann::json resignedEntry(nlohmann::json entry, const std::string& platform = "windows-x64") {
    static constexpr const char* publisherSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
    const nlohmann::json statement = {{"application", "tellaro-desktop"},
                                      {"platform", platform},
                                      {"sha256", entry.at("sha256")},
                                      {"size", entry.at("size")},
                                      {"version", entry.at("version")}};
    entry["signature"] = DeviceKeys::fromStored(publisherSeed, kPublisherKey).sign(statement);
    return entry;
}

inline nlohmann::json manifestWith(const nlohmann::json& entry, const std::string& platform = "windows-x64") {
    return {{"schema_version", 1}, {"application", "tellaro-desktop"}, {"releases", {{platform, entry}}}};
}

} // namespace tlr::test::updates
