#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class StoreController;
class StoredProductImage;

// What the product cell of a report row shows. The row speaks first (a key present with null is its answer);
// the local catalogue product fills only what the row leaves out (the barcode and the picture).
struct ReportProductValues {
    QString name;
    QString reference;
    QString barcode;
    std::optional<QString> imageHash;
    std::vector<QString> identifiers;

    // `product` is the catalogue product with the row's "variant_id", none when the catalogue lacks it.
    static ReportProductValues of(const nlohmann::json& row, const nlohmann::json* product);
    bool operator==(const ReportProductValues&) const = default;
};

// The "product" cell of the report tables, 300 px wide: the picture (44 × 44, fetched from the local server
// when missing), the name, "Référence · …", "Code-barres · …" (unless it repeats the reference), and the unit
// identifiers: one on its own line, two or more behind "Voir les {0} identifiants", which opens their list.
class ReportProductCell : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 300;

    ReportProductCell(StoreController* controller, nlohmann::json row, std::optional<nlohmann::json> product,
                      QWidget* parent = nullptr);

    // Shows another row (a table reusing its cells); unchanged values leave the cell as it is.
    void setRow(const nlohmann::json& row, const std::optional<nlohmann::json>& product);
    const ReportProductValues& values() const { return _values; }

    // The lines shown under the name, in order (translated), for the tests and assistive texts.
    QStringList detailLines() const;
    StoredProductImage* image() const { return _image; }
    QPushButton* identifiersButton() const { return _more; }
    // Opens the list of the identifiers (non-modal); returns the dialog.
    QDialog* showIdentifiers();

private:
    void rebuild();

    QPointer<StoreController> _controller;
    ReportProductValues _values;
    StoredProductImage* _image = nullptr;
    QLabel* _name = nullptr;
    QLabel* _reference = nullptr;
    QLabel* _barcode = nullptr;
    QLabel* _identifier = nullptr;
    QPushButton* _more = nullptr;
    QPointer<QDialog> _dialog;
};

} // namespace tlr
