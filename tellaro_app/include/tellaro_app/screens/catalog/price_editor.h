#pragma once

#include <QDialog>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QLineEdit;

namespace tlr {

// "Prix et coût d’achat du magasin": the selling price and purchase cost of one catalogue product. On
// "Enregistrer" with valid fields it closes accepted, and `result()` holds the body of the price command
// {operation_id, variant_id, unit_price_xof, unit_cost_xof}; the operation id is made at that moment.
class PriceEditor : public QDialog {
    Q_OBJECT

public:
    explicit PriceEditor(const nlohmann::json& product, QWidget* parent = nullptr);

    QLineEdit* priceField() const { return _price; }
    QLineEdit* costField() const { return _cost; }
    // The refusal shown under the form (French, never translated), empty when none.
    QString errorText() const;
    const std::optional<nlohmann::json>& result() const { return _result; }
    void save();

    // A whole-field integer of at least `minimum` (no inner spaces); none when it is not, or does not fit.
    static std::optional<std::int64_t> parseInteger(const QString& text, std::int64_t minimum);

private:
    std::string _variantId;
    QLineEdit* _price = nullptr;
    QLineEdit* _cost = nullptr;
    QLabel* _error = nullptr;
    std::optional<nlohmann::json> _result;
};

} // namespace tlr
