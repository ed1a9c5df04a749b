#pragma once

#include <QUrl>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the phone scanning companion, the sale screen's scanner and the barcode fields accept.
namespace tlr {

// A scanned code: a text of at most 128 UTF-16 units before trimming, not blank, returned trimmed (so a
// line feed or tab a scanner adds at the end is dropped), with no control character inside. Fails
// "invalid_code" (missing, blank, too long) or "invalid_scan".
std::string scanCode(const nlohmann::json& value);
// scanCode, then at most 80 units; else "scan_barcode_length".
std::string productBarcode(const nlohmann::json& value);

enum class ScanMode { idle, sale, saleIds, stockIds, productBarcode };

class ScanModes {
public:
    // "idle", "sale", "sale_ids", "stock_ids", "product_barcode"; else "invalid_scan" "État du scanner invalide.".
    static ScanMode parse(std::string_view mode);
    static std::string wire(ScanMode mode);
    // The permission a scan in the mode needs; empty for "idle".
    static std::optional<std::string> permission(std::string_view mode);
    static std::optional<std::string> permission(ScanMode mode);
    // Whether the phone scanning entry is offered to an employee with these permissions.
    static bool allowed(const nlohmann::json& permissions);
    static bool allowed(const std::vector<std::string>& permissions);
};

// The other form of a 12-digit UPC-A or a 13-digit EAN-13 beginning with "0", when its GS1 check digit is
// right ("036000291452" <-> "0036000291452"); any other code unchanged.
std::string scanBarcodeAlternative(std::string_view code);

// The server's address as a phone reaches it: an https URI with a host, no user information, query or
// fragment, a path "" or "/", and a host that is not a loopback or unspecified address. Fails
// "scan_server_address".
QUrl scanServerAddress(std::string_view text);

// The content of the QR code that pairs the phone app with the local server.
struct ScanPairingPayload {
    std::string url; // normalised text of scanServerAddress
    std::string pin; // SHA-256 certificate pin, 64 lower-case hex characters
    std::string pairingCode;
    std::string shop;
    std::string registerName;
    std::string language = "fr";

    // Fails "invalid_scan_pairing" (other kind or version, bad pin, bad pairing code), "scan_server_address",
    // or the requiredText failures of "url", "pin", "pairing_code", "shop", "register".
    static ScanPairingPayload fromJson(const nlohmann::json& object);
    nlohmann::json toJson() const;
    // The canonical JSON text of toJson(), what the QR code holds.
    std::string encode() const;
};

} // namespace tlr
