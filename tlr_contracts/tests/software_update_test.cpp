/*
 * Checks the path of an update offer from the site's address to a signed release. The site is
 * normalised first, links are then held to its origin, SoftwareRelease::fromManifest reads one
 * platform's entry, and softwareReleaseSigned checks the publisher's signature over the values
 * read. Reading and signature checking are separate steps: fromManifest accepts an entry whose
 * signature is unusable, so a caller has to make the second check itself. Most cases are rows of
 * parameterised suites that pair an input or a change with its expected outcome.
 */
#include "test_support/printers.h"
#include "test_support/update_fixtures.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/software_update.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;
namespace fixtures = tlr::test::updates;

namespace {

// Success is the word "ok" rather than an empty string, so tables can list it beside the failure
// codes.
std::string codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "ok";
}

struct SiteRow {
    // Also becomes the end of the GoogleTest test name, so it must be unique in its table and hold
    // only letters, digits and underscores. The same goes for the other row types.
    const char* name;
    const char* input;
    const char* expected; // the normalised site, or a failure code
};

class SiteRule : public testing::TestWithParam<SiteRow> {};

TEST_P(SiteRule, NormalisesOrRefuses) {
    const SiteRow& row = GetParam();
    QString got;
    // The result is stored from inside the lambda, so it stays empty when the call throws and is
    // compared only after success.
    const std::string code = codeOf([&] { got = softwareUpdateSite(QString::fromUtf8(row.input)).toString(); });
    // The row does not say which outcome it expects. If a site that should be refused is accepted,
    // its address is compared with "update_site" and the test still fails.
    if (code == "ok") {
        EXPECT_EQ(got.toStdString(), row.expected);
    } else {
        EXPECT_EQ(code, row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SiteRule,
    testing::Values(SiteRow{"pathGetsSlash", " https://shop.example/shop ", "https://shop.example/shop/"},
                    SiteRow{"rootKept", "https://shop.example", "https://shop.example/"},
                    SiteRow{"publicPrivateLookalike", "https://172.32.0.1/", "https://172.32.0.1/"},
                    SiteRow{"plainHttp", "http://shop.example/", "update_site"},
                    SiteRow{"userInfo", "https://me@shop.example/", "update_site"},
                    SiteRow{"query", "https://shop.example/?a=1", "update_site"},
                    SiteRow{"fragment", "https://shop.example/#x", "update_site"},
                    SiteRow{"localhost", "https://localhost/", "update_site"},
                    SiteRow{"ipv6Loopback", "https://[::1]/", "update_site"},
                    SiteRow{"private10", "https://10.1.2.3/", "update_site"},
                    SiteRow{"private172", "https://172.20.0.1/", "update_site"},
                    SiteRow{"private192", "https://192.168.0.5/", "update_site"},
                    SiteRow{"loopback", "https://127.0.0.1/", "update_site"},
                    SiteRow{"linkLocal", "https://169.254.1.1/", "update_site"},
                    SiteRow{"nameStartingWithTen", "https://10.example.com/", "update_site"},
                    SiteRow{"empty", "   ", "update_site"}),
    [](const auto& row) { return std::string(row.param.name); });

struct LinkRow {
    const char* name;
    // Held as json because a link may arrive as something other than text, which has to fail with
    // the same code as a foreign link.
    json value;
    bool accepted;
};

class LinkRule : public testing::TestWithParam<LinkRow> {};

TEST_P(LinkRule, BelongsToTheSiteOrFails) {
    // The site has a port and a path so that both can be told apart from the origin. A link under
    // /files/ is accepted although the site is /shop/, while a link without a port means 443 and
    // does not match 8443.
    const QUrl site = softwareUpdateSite(QStringLiteral("https://updates.example:8443/shop/"));
    const std::string code = codeOf([&] { softwareUpdateUrl(GetParam().value, site); });
    EXPECT_EQ(code, GetParam().accepted ? "ok" : "update_url");
}

// A query is allowed in a link, unlike in the site's address, but a fragment or user information
// is refused in both.
INSTANTIATE_TEST_SUITE_P(Table, LinkRule,
                         testing::Values(LinkRow{"sameOrigin", "https://updates.example:8443/files/a.exe?x=1", true},
                                         LinkRow{"otherHost", "https://other.example:8443/a.exe", false},
                                         LinkRow{"otherPort", "https://updates.example/a.exe", false},
                                         LinkRow{"plainHttp", "http://updates.example:8443/a.exe", false},
                                         LinkRow{"fragment", "https://updates.example:8443/a.exe#top", false},
                                         LinkRow{"userInfo", "https://u@updates.example:8443/a.exe", false},
                                         LinkRow{"notText", 42, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SoftwareVersion, ReadsThreeAsciiNumbersOfTheWholeTextAndComparesThemNumerically) {
    EXPECT_EQ(softwareVersion(QStringLiteral("0.37.0")), (std::array<std::int64_t, 3>{0, 37, 0}));
    // The trailing newline is worth its own case because an end anchor in a pattern can also match
    // just before a final newline. The list also covers too few and too many numbers, a number of
    // seven digits, a leading space, a prefix and a sign.
    for (const char* bad : {"0.37.0\n", "0.37", "0.37.0.1", "1234567.0.0", " 0.37.0", "v0.37.0", "0.37.-1"}) {
        EXPECT_EQ(codeOf([&] { softwareVersion(QString::fromUtf8(bad)); }), "update_version") << bad;
    }
    // Arabic-Indic digits are digits to the pattern engine, not to the format.
    EXPECT_EQ(codeOf([] { softwareVersion(QString::fromUtf8("٠.٣٧.٠")); }), "update_version");
    // Compared as text, "0.36.10" would sort before "0.36.5"; as numbers, 10 is greater than 5.
    EXPECT_TRUE(newerSoftwareVersion(QStringLiteral("0.36.10"), QStringLiteral("0.36.5")));
    EXPECT_FALSE(newerSoftwareVersion(QStringLiteral("0.36.5"), QStringLiteral("0.36.5")));
    EXPECT_TRUE(newerSoftwareVersion(QStringLiteral("1.0.0"), QStringLiteral("0.99.99")));
    // With one argument the function supplies the other version itself, and this line needs that
    // version to be 0.36.4 or later.
    EXPECT_FALSE(newerSoftwareVersion(QStringLiteral("0.36.4")));
}

struct EntryRow {
    const char* name;
    // Edits the entry after it was signed, so a changed size or version no longer matches the
    // signature. Rows can still expect "ok" because fromManifest does not check it.
    std::function<void(json&)> change;
    const char* code;
};

class ReleaseEntry : public testing::TestWithParam<EntryRow> {};

TEST_P(ReleaseEntry, LimitsOfTheFormat) {
    const QUrl site = softwareUpdateSite(QStringLiteral("https://updates.example/shop/"));
    json entry = fixtures::signedEntry("https://updates.example/shop/files/Tellaro.exe");
    std::string platform = "windows-x64";
    GetParam().change(entry);
    // "_platform" is a private signal from a row to this test, not part of the format. It is taken
    // out before the manifest is built, and it sets both the platform the entry is filed under and
    // the one asked for.
    if (entry.contains("_platform")) {
        platform = entry["_platform"].get<std::string>();
        entry.erase("_platform");
    }
    const json manifest = fixtures::manifestWith(entry, platform);
    EXPECT_EQ(codeOf([&] { SoftwareRelease::fromManifest(manifest, QString::fromStdString(platform), site); }),
              GetParam().code);
}

// The limits are tested on both sides: a size from 64 to 1073741824 bytes and notes of up to 4000
// characters are accepted, and one step beyond is refused. The digest has to be in lower case, and
// the package's file ending has to suit the platform, so an .exe fails for macOS and a .zip for
// Windows.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseEntry,
    testing::Values(
        EntryRow{"valid", [](json&) {}, "ok"}, EntryRow{"smallestSize", [](json& e) { e["size"] = 64; }, "ok"},
        EntryRow{"largestSize", [](json& e) { e["size"] = 1073741824; }, "ok"},
        EntryRow{"size63", [](json& e) { e["size"] = 63; }, "update_manifest"},
        EntryRow{"sizeOverOneGiB", [](json& e) { e["size"] = 1073741825; }, "update_manifest"},
        EntryRow{"sizeAsText", [](json& e) { e["size"] = "4096"; }, "update_manifest"},
        EntryRow{"upperCaseDigest",
                 [](json& e) { e["sha256"] = QString::fromLatin1(fixtures::kInstallerSha256).toUpper().toStdString(); },
                 "update_manifest"},
        EntryRow{"notes4000", [](json& e) { e["notes"] = std::string(4000, 'n'); }, "ok"},
        EntryRow{"notes4001", [](json& e) { e["notes"] = std::string(4001, 'n'); }, "update_manifest"},
        EntryRow{"nullNotes", [](json& e) { e["notes"] = nullptr; }, "ok"},
        EntryRow{"twoNumbers", [](json& e) { e["version"] = "0.37"; }, "update_version"},
        EntryRow{"fourNumbers", [](json& e) { e["version"] = "0.37.0.1"; }, "update_version"},
        EntryRow{"exeForMac", [](json& e) { e["_platform"] = "macos-arm64"; }, "update_package"},
        EntryRow{"zipForWindows", [](json& e) { e["url"] = "https://updates.example/shop/files/Tellaro.zip"; },
                 "update_package"},
        EntryRow{"foreignHost", [](json& e) { e["url"] = "https://elsewhere.example/Tellaro.exe"; }, "update_url"},
        EntryRow{"unknownKeysAndBadSignatureIgnored",
                 [](json& e) {
                     // Not even text, yet the entry is still read, because judging the signature
                     // is left to softwareReleaseSigned.
                     e["signature"] = 7;
                     e["channel"] = "beta";
                 },
                 "ok"}),
    [](const auto& row) { return std::string(row.param.name); });

// An absent or null entry for a known platform means that there is no release and gives an empty
// result, while a manifest of the wrong kind throws.
TEST(ReleaseManifest, WrongDocumentsFailAndAMissingEntryIsNoRelease) {
    const QUrl site = softwareUpdateSite(QStringLiteral("https://updates.example/"));
    const json entry = fixtures::signedEntry("https://updates.example/a.exe");
    json manifest = fixtures::manifestWith(entry);
    EXPECT_TRUE(SoftwareRelease::fromManifest(manifest, QStringLiteral("windows-x64"), site).has_value());
    EXPECT_FALSE(SoftwareRelease::fromManifest(manifest, QStringLiteral("macos-x64"), site).has_value());
    manifest["releases"]["windows-x64"] = nullptr;
    EXPECT_FALSE(SoftwareRelease::fromManifest(manifest, QStringLiteral("windows-x64"), site).has_value());
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"schema_version", 2}, {"application", "other"}, {"releases", json::array()}}) {
        // Starts from a fresh manifest each time, so exactly one key is wrong.
        json broken = fixtures::manifestWith(entry);
        broken[key] = value;
        EXPECT_EQ(codeOf([&] { SoftwareRelease::fromManifest(broken, QStringLiteral("windows-x64"), site); }),
                  "update_manifest")
            << key;
    }
    // The platform name itself is refused here: macos-x64 without an entry gives an empty result,
    // whereas linux-x64 fails.
    EXPECT_EQ(codeOf([&] { SoftwareRelease::fromManifest(manifest, QStringLiteral("linux-x64"), site); }),
              "update_manifest");
}

struct SignatureRow {
    const char* name;
    std::function<void(SoftwareRelease&)> change;
    const char* key;
    bool valid;
};

class ReleaseSignature : public testing::TestWithParam<SignatureRow> {};

// Dereferences the result without checking it, so it relies on the fixture manifest holding a
// readable entry for windows-x64.
SoftwareRelease fixtureRelease() {
    const QUrl site = softwareUpdateSite(QStringLiteral("https://updates.example/"));
    return *SoftwareRelease::fromManifest(
        fixtures::manifestWith(fixtures::signedEntry("https://updates.example/a.exe")), QStringLiteral("windows-x64"),
        site);
}

// The signature is tied to this exact text, so a change to the statement's keys, values or
// formatting would stop existing signatures from matching.
TEST(ReleaseStatement, IsTheGoldenCanonicalText) {
    EXPECT_EQ(canonicalJson(softwareReleaseStatement(fixtureRelease())), fixtures::kStatementText);
}

// The change is made after the manifest was read, so it bypasses the checks in fromManifest and
// only the signature can catch it. The answer is false rather than an exception, even for a
// malformed key.
TEST_P(ReleaseSignature, OnlyThePublishersSignatureOfTheseValuesPasses) {
    SoftwareRelease release = fixtureRelease();
    GetParam().change(release);
    EXPECT_EQ(softwareReleaseSigned(release, GetParam().key), GetParam().valid);
}

// Version, digest, size and platform are covered by the signature, and the notes are not. The
// changedSha256 row sets the first character to 0, so it needs a fixture digest that begins with
// something else.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseSignature,
    testing::Values(
        SignatureRow{"valid", [](SoftwareRelease&) {}, fixtures::kPublisherKey, true},
        SignatureRow{"notesAreNotSigned", [](SoftwareRelease& r) { r.notes = QStringLiteral("Autre"); },
                     fixtures::kPublisherKey, true},
        SignatureRow{"none", [](SoftwareRelease& r) { r.signature.clear(); }, fixtures::kPublisherKey, false},
        SignatureRow{"flippedBit",
                     [](SoftwareRelease& r) {
                         crypto::Bytes bytes;
                         crypto::base64Decode(r.signature, bytes);
                         // Flips one bit and encodes the bytes again, so the text remains valid
                         // base64 of the same length and the refusal comes from the signature
                         // check, not from decoding.
                         bytes[10] ^= 0x01;
                         r.signature = crypto::base64Encode(bytes);
                     },
                     fixtures::kPublisherKey, false},
        SignatureRow{"anotherKeysSignature", [](SoftwareRelease& r) { r.signature = fixtures::kOtherSignature; },
                     fixtures::kPublisherKey, false},
        SignatureRow{"checkedWithAnotherKey", [](SoftwareRelease&) {}, fixtures::kOtherKey, false},
        SignatureRow{"changedVersion", [](SoftwareRelease& r) { r.version = QStringLiteral("0.37.1"); },
                     fixtures::kPublisherKey, false},
        SignatureRow{"changedSha256", [](SoftwareRelease& r) { r.sha256[0] = QLatin1Char('0'); },
                     fixtures::kPublisherKey, false},
        SignatureRow{"changedSize", [](SoftwareRelease& r) { r.size += 1; }, fixtures::kPublisherKey, false},
        SignatureRow{"changedPlatform", [](SoftwareRelease& r) { r.platform = QStringLiteral("macos-x64"); },
                     fixtures::kPublisherKey, false},
        SignatureRow{"malformedKey", [](SoftwareRelease&) {}, "not-a-key", false}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
