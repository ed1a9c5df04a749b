/*
 * Checks the rules for scanned text and identifier lists: trimming and limiting codes, mapping
 * scan modes to permissions, converting between barcode forms, validating the pairing payload with
 * its server address, and keeping unit identifiers unique within a list or a document. The tests
 * call the contract functions directly and compare either the cleaned value or the code and
 * message that failureOf returns. Payload cases start from one valid object and change a single
 * member, so a refusal can be traced to that member.
 */
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/domain_error.h"

#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

constexpr auto failureOf = &test::finalFailureOf;

const std::string kPin(64, 'a');
// 37 characters, with both _ and - among them, which lies inside the accepted range: rows below
// refuse 31 and 101 characters and accept 100.
const std::string kCode = "abcdefghijklmnopqrstuvwxyz012345_-ABC";

json payload() {
    return json{{"type", "tellaro_scan"},
                {"version", 1},
                {"url", "https://192.168.1.20:8765"},
                {"pin", kPin},
                {"pairing_code", kCode},
                {"shop", "Boutique Awa"},
                {"register", "Caisse 1"},
                {"language", "dyu"}};
}

} // namespace

TEST(ScanContract, Codes) {
    EXPECT_EQ(scanCode("  3017620422003\n"), "3017620422003");
    EXPECT_EQ(scanCode("ABC-12\t"), "ABC-12");
    EXPECT_EQ(scanCode(std::string(128, '7')), std::string(128, '7'));
    // 128 digits and a line end make 129 characters. Trimming would bring them back to 128, so the
    // refusal shows that the length is measured before trimming.
    const auto tooLong = failureOf([] { scanCode(std::string(128, '7') + "\n"); });
    EXPECT_EQ(tooLong.code, "invalid_code");
    EXPECT_EQ(tooLong.message, "Champ obligatoire ou invalide : code.");
    EXPECT_EQ(failureOf([] { scanCode(" \t "); }).code, "invalid_code");
    EXPECT_EQ(failureOf([] { scanCode(12); }).code, "invalid_code");
    // Blanks at the ends are trimmed, but a control character inside the code remains and is
    // refused with a code of its own, invalid_scan instead of invalid_code.
    const auto inside = failureOf([] { scanCode("AB\tCD"); });
    EXPECT_EQ(inside.code, "invalid_scan");
    EXPECT_EQ(inside.message, "Code scanné invalide.");
    EXPECT_EQ(failureOf([] { scanCode("AB\x7f"); }).code, "invalid_scan");

    // Here the limit of 80 applies after trimming: the text has 82 characters with its line end
    // and is accepted.
    EXPECT_EQ(productBarcode(std::string(80, '1') + "\r\n"), std::string(80, '1'));
    const auto barcode = failureOf([] { productBarcode(std::string(81, '1')); });
    EXPECT_EQ(barcode.code, "scan_barcode_length");
    EXPECT_EQ(barcode.message, "Code-barres limité à 80 caractères.");
}

TEST(ScanContract, Modes) {
    // An idle scanner needs no permission, which is reported as an empty optional. An unknown mode
    // throws instead, so the two cases can't be confused.
    EXPECT_EQ(ScanModes::permission("idle"), std::nullopt);
    EXPECT_EQ(ScanModes::permission("sale"), "sales.record");
    EXPECT_EQ(ScanModes::permission("sale_ids"), "sales.record");
    EXPECT_EQ(ScanModes::permission("stock_ids"), "stock.manage");
    EXPECT_EQ(ScanModes::permission("product_barcode"), "catalog.manage");
    EXPECT_EQ(ScanModes::parse("stock_ids"), ScanMode::stockIds);
    EXPECT_EQ(ScanModes::wire(ScanMode::saleIds), "sale_ids");
    const auto unknown = failureOf([] { ScanModes::permission("delete"); });
    EXPECT_EQ(unknown.code, "invalid_scan");
    EXPECT_EQ(unknown.message, "État du scanner invalide.");
    EXPECT_EQ(failureOf([] { ScanModes::parse("Sale"); }).code, "invalid_scan");

    // One matching permission is enough, whatever else the list holds: devices.pair with
    // catalog.read gives true, but devices.pair with reports.all_registers gives false.
    EXPECT_TRUE(ScanModes::allowed(json::array({"receivables.read"})));
    EXPECT_TRUE(ScanModes::allowed(std::vector<std::string>{"devices.pair", "catalog.read"}));
    EXPECT_FALSE(ScanModes::allowed(json::array({"devices.pair", "reports.all_registers"})));
    EXPECT_FALSE(ScanModes::allowed(json::array()));
    EXPECT_FALSE(ScanModes::allowed(json("sales.record")));
}

TEST(ScanContract, BarcodeAlternatives) {
    // A 12-digit code with a right check digit gains a leading 0, and a 13-digit one starting with
    // 0 loses it. For 036000291452 the digits in odd places add up to 14, times 3 is 42; the even
    // places before the check digit add 16, which makes 58, and the 2 brings it to 60. With 3 at
    // the end the sum is no multiple of 10, so the code comes back unchanged.
    const std::pair<const char*, const char*> rows[] = {
        {"036000291452", "0036000291452"},  // UPC-A with its check digit 2
        {"0036000291452", "036000291452"},  // and back
        {"4006381333931", "4006381333931"}, // EAN-13 not starting with 0
        {"036000291453", "036000291453"},   // wrong check digit
        {"0036000291453", "0036000291453"},
        {"12345", "12345"},
        {"03600029145a", "03600029145a"},
        {"000000000000", "0000000000000"}, // check digit 0
        {"", ""},
    };
    for (const auto& [code, expected] : rows) {
        EXPECT_EQ(scanBarcodeAlternative(code), expected) << code;
    }
}

TEST(ScanContract, ServerAddresses) {
    // Accepted addresses are also normalised: outer blanks go, scheme and host become lower case,
    // and port 443 is dropped as the HTTPS default. A lone closing slash is kept.
    const std::pair<const char*, const char*> valid[] = {
        {" https://192.168.1.20:8765 ", "https://192.168.1.20:8765"},
        {"https://Caisse.local:8765/", "https://caisse.local:8765/"},
        {"HTTPS://10.0.0.2:443", "https://10.0.0.2"},
        {"https://[fe80::1]:8765", "https://[fe80::1]:8765"},
    };
    for (const auto& [text, expected] : valid) {
        json object = payload();
        object["url"] = text;
        EXPECT_EQ(ScanPairingPayload::fromJson(object).url, expected) << text;
    }
    const char* invalid[] = {
        "http://192.168.1.20:8765",  "https://127.0.0.5:8765",
        "https://localhost:8765",    "https://LOCALHOST",
        "https://[::1]:8765",        "https://0.0.0.0:8765",
        "https://[::]:8765",         "https://192.168.1.20/api",
        "https://192.168.1.20/?a=1", "https://192.168.1.20/#top",
        "https://u:p@192.168.1.20",  "https://",
        "192.168.1.20:8765",         "",
    };
    for (const char* text : invalid) {
        const auto f = failureOf([&] { scanServerAddress(text); });
        EXPECT_EQ(f.code, "scan_server_address") << text;
        EXPECT_EQ(f.message, "Utilisez l’adresse réseau HTTPS du serveur, accessible au téléphone.") << text;
    }
}

TEST(ScanContract, PairingPayload) {
    const auto p = ScanPairingPayload::fromJson(payload());
    EXPECT_EQ(p.url, "https://192.168.1.20:8765");
    EXPECT_EQ(p.language, "dyu");
    EXPECT_EQ(p.registerName, "Caisse 1");
    EXPECT_EQ(p.encode(), "{\"language\":\"dyu\",\"pairing_code\":\"" + kCode + "\",\"pin\":\"" + kPin +
                              "\",\"register\":\"Caisse 1\",\"shop\":\"Boutique Awa\",\"type\":\"tellaro_scan\","
                              "\"url\":\"https://192.168.1.20:8765\",\"version\":1}");
    EXPECT_EQ(ScanPairingPayload::fromJson(p.toJson()).encode(), p.encode());

    struct Row {
        const char* name;
        // Members to set on the valid payload; null stands for removing the member, which is how
        // the loop below reads it.
        json change;
        const char* code;
        const char* message;
    };
    // A pin that is too long fails as invalid_pin, but one that is too short or not hex fails as
    // invalid_scan_pairing, so exceeding a field's upper limit has its own code. The pairing code
    // follows the same pattern, with 101 characters against 31.
    const Row rows[] = {
        {"languageDe", {{"language", "de"}}, "", nullptr},
        {"languageMissing", {{"language", nullptr}}, "", nullptr},
        {"pinUpperCase", {{"pin", std::string(64, 'A')}}, "", nullptr},
        {"otherType", {{"type", "tellaro_pair"}}, "invalid_scan_pairing", "Scannez le QR code du menu Tellaro Scan."},
        {"version2", {{"version", 2}}, "invalid_scan_pairing", "Scannez le QR code du menu Tellaro Scan."},
        {"versionText", {{"version", "1"}}, "invalid_scan_pairing", "Scannez le QR code du menu Tellaro Scan."},
        {"loopbackHost", {{"url", "https://127.0.0.5:8765"}}, "scan_server_address", nullptr},
        {"urlMissing", {{"url", nullptr}}, "invalid_url", nullptr},
        {"pinShort", {{"pin", std::string(63, 'a')}}, "invalid_scan_pairing", "Empreinte du serveur invalide."},
        {"pinNotHex", {{"pin", std::string(63, 'a') + "g"}}, "invalid_scan_pairing", "Empreinte du serveur invalide."},
        {"pinTooLong", {{"pin", std::string(65, 'a')}}, "invalid_pin", nullptr},
        {"codeShort", {{"pairing_code", std::string(31, 'a')}}, "invalid_scan_pairing", "Code d’association invalide."},
        {"codeBlankInside",
         {{"pairing_code", std::string(20, 'a') + " " + std::string(20, 'a')}},
         "invalid_scan_pairing",
         "Code d’association invalide."},
        {"code100", {{"pairing_code", std::string(100, 'a')}}, "", nullptr},
        {"code101", {{"pairing_code", std::string(101, 'a')}}, "invalid_pairing_code", nullptr},
        {"shopBlank", {{"shop", " "}}, "invalid_shop", nullptr},
        {"register101", {{"register", std::string(101, 'r')}}, "invalid_register", nullptr},
    };
    for (const auto& row : rows) {
        json object = payload();
        for (const auto& [key, value] : row.change.items()) {
            if (value.is_null()) {
                object.erase(key);
            } else {
                object[key] = value;
            }
        }
        ScanPairingPayload got;
        const auto f = failureOf([&] { got = ScanPairingPayload::fromJson(object); });
        EXPECT_EQ(f.code, row.code) << row.name;
        if (row.message) {
            EXPECT_EQ(f.message, row.message) << row.name;
        }
    }
    json de = payload();
    de["language"] = "de";
    // An unsupported language falls back to French instead of refusing the pairing.
    EXPECT_EQ(ScanPairingPayload::fromJson(de).language, "fr");
    json upper = payload();
    upper["pin"] = std::string(64, 'A');
    EXPECT_EQ(ScanPairingPayload::fromJson(upper).pin, kPin);
}

TEST(UnitIdentifiers, Lists) {
    EXPECT_EQ(unitIdentifiers(nullptr), std::vector<std::string>{});
    EXPECT_EQ(unitIdentifiers(json::array({" abc ", "IMEI-2"})), (std::vector<std::string>{"abc", "IMEI-2"}));
    struct Row {
        const char* name;
        json value;
        const char* code;
    };
    // The entries SN0 to SN999 all differ, so the limit can be tested without a duplicate failing
    // first; one more makes 1,001.
    json thousand = json::array();
    for (int i = 0; i < 1000; ++i) {
        thousand.push_back("SN" + std::to_string(i));
    }
    json thousandOne = thousand;
    thousandOne.push_back("SN-last");
    // Duplicates are found by key, not by spelling: case and outer blanks don't count, and ß
    // equals SS. Unlike in scanCode, a line feed at the end is refused here. In length129 the
    // trailing blank counts, so the length is taken before trimming.
    const Row rows[] = {
        {"caseOnly", json::array({"abc", "ABC"}), "duplicate_unit_identifier"},
        {"caseAndBlanks", json::array({"abc", "  ABC "}), "duplicate_unit_identifier"},
        {"sharpS", json::array({"straße", "STRASSE"}), "duplicate_unit_identifier"},
        {"accentedCase", json::array({"é1", "É1"}), "duplicate_unit_identifier"},
        {"tabInside", json::array({"ab\tc"}), "invalid_unit_identifier"},
        {"lineFeed", json::array({"abc\n"}), "invalid_unit_identifier"},
        {"blank", json::array({"   "}), "invalid_unit_identifier"},
        {"empty", json::array({""}), "invalid_unit_identifier"},
        {"number", json::array({12}), "invalid_unit_identifier"},
        {"length128", json::array({std::string(128, 'x')}), ""},
        {"length129", json::array({std::string(128, 'x') + " "}), "invalid_unit_identifier"},
        {"notAList", json("abc"), "invalid_unit_identifiers"},
        {"thousand", thousand, ""},
        {"thousandOne", thousandOne, "invalid_unit_identifiers"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failureOf([&] { unitIdentifiers(row.value); }).code, row.code) << row.name;
    }
    EXPECT_EQ(failureOf([] {
                  unitIdentifiers(json::array({"a", "A"}));
              }).message,
              "Un même ID figure plusieurs fois dans la liste.");
    EXPECT_EQ(failureOf([] { unitIdentifiers(json::array({"a\tb"})); }).message,
              "Chaque ID doit contenir de 1 à 128 caractères, sans retour à la ligne.");
    EXPECT_EQ(failureOf([] { unitIdentifiers(json(1)); }).message,
              "Saisissez au maximum 1 000 identifiants, un par ligne.");
    EXPECT_EQ(unitIdentifierKey("  straße "), "STRASSE");
    EXPECT_EQ(unitIdentifierKey("imei-é"), "IMEI-É");
}

TEST(UnitIdentifiers, TextEditorAndScans) {
    // CR LF, LF and a lone CR each end a line, and blank lines are skipped instead of being
    // refused as empty identifiers.
    EXPECT_EQ(unitIdentifiersFromText("SN1\r\n\r\n   \nSN2\rSN3 \n"), (std::vector<std::string>{"SN1", "SN2", "SN3"}));
    EXPECT_EQ(unitIdentifiersFromText(""), std::vector<std::string>{});
    EXPECT_EQ(failureOf([] { unitIdentifiersFromText("sn1\nSN1"); }).code, "duplicate_unit_identifier");
    // The scanned value is trimmed and joins the end of the existing list. The duplicate check
    // covers it too, so sn2 clashes with SN2 below.
    EXPECT_EQ(appendScannedUnitIdentifier("SN1\nSN2", " SN3 "), (std::vector<std::string>{"SN1", "SN2", "SN3"}));
    EXPECT_EQ(failureOf([] { appendScannedUnitIdentifier("SN1\nSN2", "sn2"); }).code, "duplicate_unit_identifier");
}

TEST(UnitIdentifiers, WholeDocument) {
    // The prefixes A and B keep the identifiers distinct, so the document of both lines fails for
    // its total and not for a duplicate.
    json first = json::array();
    json second = json::array();
    for (int i = 0; i < 600; ++i) {
        first.push_back("A" + std::to_string(i));
        second.push_back("B" + std::to_string(i));
    }
    // Each line alone is valid; together they hold 1,200.
    EXPECT_NO_THROW(validateDocumentUnitIdentifiers(json::array({{{"unit_identifiers", first}}})));
    EXPECT_EQ(failureOf([&] {
                  validateDocumentUnitIdentifiers(
                      json::array({{{"unit_identifiers", first}}, {{"unit_identifiers", second}}}));
              }).code,
              "invalid_unit_identifiers");
    // The same key on two lines of one document.
    EXPECT_EQ(
        failureOf([] {
            // The line between has no identifiers and is passed over, so the comparison spans the
            // whole document and not just neighbouring lines.
            validateDocumentUnitIdentifiers(json::array(
                {{{"unit_identifiers", {"IMEI1"}}}, {{"quantity_milli", 1000}}, {{"unit_identifiers", {"imei1"}}}}));
        }).code,
        "duplicate_unit_identifier");
    EXPECT_NO_THROW(validateDocumentUnitIdentifiers(json::array(
        {{{"unit_identifiers", {"IMEI1"}}}, {{"unit_identifiers", nullptr}}, {{"unit_identifiers", {"IMEI2"}}}})));
    EXPECT_EQ(failureOf([] { validateDocumentUnitIdentifiers(json::object()); }).code, "invalid_json");
}
