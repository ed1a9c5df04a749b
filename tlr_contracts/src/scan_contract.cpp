/*
 * Validates what passes between the scanner phone and the register: scanned codes, scan modes with
 * their permissions, and the pairing data carried by a QR code. Modes are looked up in one table
 * that links the wire name, the enum value and the permission. Pairing data is read field by
 * field, and the server address must pass its own check before it is stored. The encoded form uses
 * the same keys that the reader expects, so both must change together.
 */
#include "tlr_contracts/scan_contract.h"

#include "contract_support.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <algorithm>
#include <array>

namespace tlr {

namespace {

[[noreturn]] void failScanMode() {
    throw DomainError("invalid_scan", "État du scanner invalide.");
}

[[noreturn]] void failServerAddress() {
    throw DomainError("scan_server_address", "Utilisez l’adresse réseau HTTPS du serveur, accessible au téléphone.");
}

[[noreturn]] void failPairing(const char* message) {
    throw DomainError("invalid_scan_pairing", message);
}

// Ties the three views of a mode together, so adding a mode means adding one row.
struct ModeRow {
    std::string_view wire;
    ScanMode mode;
    std::string_view permission; // empty: none
};

// parse, wire and both permission look-ups search this table; a ScanMode without a row ends in
// failScanMode.
constexpr std::array<ModeRow, 5> kModes{{
    {"idle", ScanMode::idle, ""},
    {"sale", ScanMode::sale, "sales.record"},
    {"sale_ids", ScanMode::saleIds, "sales.record"},
    {"stock_ids", ScanMode::stockIds, "stock.manage"},
    {"product_barcode", ScanMode::productBarcode, "catalog.manage"},
}};

// Holding any one of these is enough to use the scanner at all. The list is wider than the
// permissions in kModes: reports.read gives entry, yet the sale mode still asks for sales.record.
constexpr std::array<std::string_view, 8> kScanEntryPermissions{"sales.record",   "stock.manage",    "catalog.manage",
                                                                "reports.read",   "catalog.read",    "sales.read",
                                                                "customers.read", "receivables.read"};

constexpr std::array<std::string_view, 5> kLanguages{"fr", "en", "ar", "dyu", "mos"};

// True for an empty text, so callers must check the length themselves. The range test accepts
// ASCII digits only, whatever the locale.
bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string scanCode(const nlohmann::json& value) {
    std::string code = requiredText(value, "code", 128);
    if (detail::hasControlCharacter(code)) {
        throw DomainError("invalid_scan", "Code scanné invalide.");
    }
    return code;
}

// Applies the general scan rules first, then a tighter limit. The length is in UTF-16 units, so a
// character outside the basic plane counts as two.
std::string productBarcode(const nlohmann::json& value) {
    std::string code = scanCode(value);
    if (utf16Length(code) > 80) {
        throw DomainError("scan_barcode_length", "Code-barres limité à 80 caractères.");
    }
    return code;
}

// Matching is exact: "Sale" or "sale " is not "sale" and fails.
ScanMode ScanModes::parse(std::string_view mode) {
    for (const auto& row : kModes) {
        if (row.wire == mode) {
            return row.mode;
        }
    }
    failScanMode();
}

std::string ScanModes::wire(ScanMode mode) {
    for (const auto& row : kModes) {
        if (row.mode == mode) {
            return std::string(row.wire);
        }
    }
    failScanMode();
}

std::optional<std::string> ScanModes::permission(std::string_view mode) {
    return permission(parse(mode));
}

// An empty result means that the mode needs no permission, as with idle. An unknown mode throws
// instead, so the two cases cannot be confused.
std::optional<std::string> ScanModes::permission(ScanMode mode) {
    for (const auto& row : kModes) {
        if (row.mode == mode) {
            return row.permission.empty() ? std::nullopt : std::optional<std::string>(row.permission);
        }
    }
    failScanMode();
}

// Anything but an array grants nothing, and entries that are not texts are skipped rather than
// reported.
bool ScanModes::allowed(const nlohmann::json& permissions) {
    if (!permissions.is_array()) {
        return false;
    }
    return std::any_of(permissions.begin(), permissions.end(), [](const nlohmann::json& entry) {
        return entry.is_string() && std::find(kScanEntryPermissions.begin(), kScanEntryPermissions.end(),
                                              entry.get_ref<const std::string&>()) != kScanEntryPermissions.end();
    });
}

bool ScanModes::allowed(const std::vector<std::string>& permissions) {
    return std::any_of(permissions.begin(), permissions.end(), [](const std::string& entry) {
        return std::find(kScanEntryPermissions.begin(), kScanEntryPermissions.end(), entry) !=
               kScanEntryPermissions.end();
    });
}

// Converts between the 12-digit and the 13-digit form of one barcode: "123456789012" gives
// "0123456789012", and the reverse. A code that has no other form comes back unchanged, so the
// result may equal the input.
std::string scanBarcodeAlternative(std::string_view code) {
    if ((code.size() != 12 && code.size() != 13) || !allDigits(code)) {
        return std::string(code);
    }
    // Only a leading zero can be dropped without losing information, so other 13-digit codes have
    // no 12-digit form.
    if (code.size() == 13 && code.front() != '0') {
        return std::string(code);
    }
    // GS1 check digit of all digits but the last: weights 3, 1, 3, 1... from the right.
    int sum = 0;
    int weight = 3;
    // The decrement in the condition makes the first digit read the one just left of the check
    // digit, which must have weight 3. For "123456789012" the sum is 98.
    for (std::size_t i = code.size() - 1; i-- > 0;) {
        sum += (code[i] - '0') * weight;
        weight = weight == 3 ? 1 : 3;
    }
    // A sum of 98 gives 2, the last digit of the example. The outer remainder matters when the sum
    // ends in 0: 10 - 0 would give 10, which is not a digit.
    const int check = (10 - sum % 10) % 10;
    if (code.back() - '0' != check) {
        return std::string(code);
    }
    return code.size() == 12 ? "0" + std::string(code) : std::string(code.substr(1));
}

// Accepts a bare HTTPS origin, with a port if wanted. A path other than "/", a query, a fragment
// or user details fail.
QUrl scanServerAddress(std::string_view text) {
    const QUrl url(trimmedText(toQString(text)), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != u"https" || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !(url.path().isEmpty() || url.path() == u"/")) {
        failServerAddress();
    }
    const QString host = url.host().toLower();
    if (host.startsWith(u"127.") || host == u"localhost" || host == u"127.0.0.1" || host == u"::1" ||
        host == u"0.0.0.0" || host == u"::") {
        failServerAddress();
    }
    return url;
}

ScanPairingPayload ScanPairingPayload::fromJson(const nlohmann::json& object) {
    const auto& type = detail::member(object, "type");
    const auto& version = detail::member(object, "version");
    // An integer is required, so 1.0 and "1" fail. Unsigned values are read as unsigned to avoid
    // converting a large one.
    const bool versionOne =
        version.is_number_integer() && !version.is_number_float() &&
        (version.is_number_unsigned() ? version.get<std::uint64_t>() == 1 : version.get<std::int64_t>() == 1);
    // Checked before the other fields, so a QR code of another kind leads to advice on which one
    // to scan, not to a complaint about a missing field.
    if (!type.is_string() || type.get_ref<const std::string&>() != "tellaro_scan" || !versionOne) {
        failPairing("Scannez le QR code du menu Tellaro Scan.");
    }
    ScanPairingPayload payload;
    payload.url = detail::normalisedUrlText(scanServerAddress(requiredText(detail::member(object, "url"), "url", 500)));

    std::string pin = requiredText(detail::member(object, "pin"), "pin", 64);
    // Lowercasing comes before the check, which accepts only lowercase letters, and leaves one
    // spelling in the payload. Only ASCII letters are changed.
    std::transform(pin.begin(), pin.end(), pin.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // 64 hexadecimal digits stand for 32 bytes.
    const bool pinOk = pin.size() == 64 && std::all_of(pin.begin(), pin.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!pinOk) {
        failPairing("Empreinte du serveur invalide.");
    }
    payload.pin = std::move(pin);

    std::string code = requiredText(detail::member(object, "pairing_code"), "pairing_code", 100);
    // The allowed characters are those of URL-safe Base64 without padding; "+", "/" and "=" fail.
    const bool codeOk =
        code.size() >= 32 && code.size() <= 100 && std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
    if (!codeOk) {
        failPairing("Code d’association invalide.");
    }
    payload.pairingCode = std::move(code);

    payload.shop = requiredText(detail::member(object, "shop"), "shop", 200);
    payload.registerName = requiredText(detail::member(object, "register"), "register", 100);

    const auto& language = detail::member(object, "language");
    // The one lenient field: an unknown or missing language leaves the payload's initial value in
    // place instead of refusing the pairing.
    if (language.is_string() &&
        std::find(kLanguages.begin(), kLanguages.end(), language.get_ref<const std::string&>()) != kLanguages.end()) {
        payload.language = language.get<std::string>();
    }
    return payload;
}

// The type and version are written as constants, since fromJson accepts no others. The member
// registerName travels under the key "register".
nlohmann::json ScanPairingPayload::toJson() const {
    return nlohmann::json{{"type", "tellaro_scan"},
                          {"version", 1},
                          {"url", url},
                          {"pin", pin},
                          {"pairing_code", pairingCode},
                          {"shop", shop},
                          {"register", registerName},
                          {"language", language}};
}

std::string ScanPairingPayload::encode() const {
    return canonicalJson(toJson());
}

} // namespace tlr
