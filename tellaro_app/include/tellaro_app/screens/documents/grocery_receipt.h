#pragma once

#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

namespace tlr {

// The on-screen picture of a roll receipt: a 340 px white strip in black text that reads like the printed
// ticket. A malformed document throws its DomainError before anything is shown.
class GroceryReceiptPreview : public QWidget {
    Q_OBJECT

public:
    GroceryReceiptPreview(const nlohmann::json& document, const QString& shopName, QWidget* parent = nullptr);

    static constexpr int stripWidth = 340;
};

// The preview's own amount format: "12 200 FCFA", never isolated.
QString groceryAmount(std::int64_t amount);

// The cash handed over: "cash_tendered_xof", else (older sales) collected + change, as the printed roll
// reads it.
std::int64_t groceryCashReceived(const nlohmann::json& document);

// The roll-receipt test ticket: a new map on every call.
nlohmann::json sampleGroceryReceipt(const QString& shopName, const nlohmann::json& businessDetails);

} // namespace tlr
