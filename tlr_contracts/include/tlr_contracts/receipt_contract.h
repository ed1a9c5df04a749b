#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// Receipt modes, their document versions, roll widths and who a stock sale's customer may be.
namespace tlr {

inline constexpr std::string_view kReceiptModeStandard = "standard";
inline constexpr std::string_view kReceiptModeGrocery = "grocery";

// "standard" (any version) or "grocery" (version 4 and above); else "invalid_receipt_mode".
std::string stockReceiptMode(std::string_view mode, std::int64_t version);

// 58 or 80 (millimetres); else "receipt_width".
int receiptPaperWidth(std::int64_t width);

struct SaleCustomer {
    std::string name;
    std::string phone;
    friend bool operator==(const SaleCustomer&, const SaleCustomer&) = default;
};

// The normalised customer of a stock sale:
//  - standard: name optional below version 2, required from version 2; phone optional;
//  - grocery 4: anonymous, a name or phone fails "grocery_anonymous";
//  - grocery 5 and above: a name is required when a phone is given.
SaleCustomer stockSaleCustomer(std::int64_t version, const nlohmann::json& name, const nlohmann::json& phone,
                               std::string_view mode);

} // namespace tlr
