#pragma once

#include "tellaro_app/screens/catalog/product_dialogs.h"
#include "tlr_contracts/catalog_product.h"

#include <QListView>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlr {

class CatalogProductModel;
class EmptyState;
class ProductPictureCache;
class StoreController;

// What the catalogue pages show of the controller's catalogue.
struct CatalogFilter {
    bool inactiveOnly = false;
    QString origin = QStringLiteral("all");   // "all", "local", "platform", "archived" (inactive page)
    QString category = QStringLiteral("all"); // "all", "none" or a category id
    QString search;
};

// The category filter in effect: the stored one when it is "all", "none" or a known category id, else "all".
QString effectiveCategoryFilter(const QString& stored, const std::vector<nlohmann::json>& categories);

// The catalogue rows shown, in catalogue order. `texts` holds, per catalogue row, the lower-cased join of
// the product's name, reference, barcode and category label (CatalogScreen keeps it beside its model).
std::vector<int> selectCatalogRows(const std::vector<CatalogProduct>& catalog, const std::vector<QString>& texts,
                                   const CatalogFilter& filter, const std::vector<nlohmann::json>& categories);
// The search text of one product.
QString catalogSearchText(const CatalogProduct& product);

// The stock column of a product card: "Physique …\nRéservé …", and the marketplace's stock of a platform
// product ("Site : …", its legacy text, else "non quantifié").
QString catalogStockText(const nlohmann::json& product);

// One entry of a product card's menu.
struct CatalogMenuEntry {
    QString value; // "categories", "state", "archive", "price", "receipt", "quota"
    QString label; // translated
    bool enabled = true;
};

// The catalogue page (active products) or the inactive products page. It never writes itself: each menu
// entry opens one of the product dialogs. The list is one virtualised view over the catalogue rows; a rebuild
// changes only what changed and keeps the search text, the filters, the focus and the scroll position.
class CatalogScreen : public QWidget {
    Q_OBJECT

public:
    CatalogScreen(StoreController& controller, bool inactiveOnly, std::shared_ptr<ProductDialogs> dialogs = nullptr,
                  QWidget* parent = nullptr);
    ~CatalogScreen() override;

    const CatalogFilter& filter() const { return _filter; }
    void setOrigin(const QString& origin);
    void setCategory(const QString& category);
    QLineEdit* searchField() const { return _search; }
    QListView* list() const { return _list; }
    QComboBox* categoryChoice() const { return _categoryChoice; }
    QString headingText() const;
    // The variant ids listed, in order.
    std::vector<QString> listedIds() const;
    const CatalogProduct* listedProduct(const QString& variantId) const;
    // The card's lines as painted (name first), for the tests and assistive texts.
    QStringList cardLines(const QString& variantId) const;
    // The card's menu; empty when the card has none. `menuEnabled` tells whether it opens now.
    std::vector<CatalogMenuEntry> menuEntries(const QString& variantId) const;
    bool menuEnabled() const;
    // Runs a menu entry of a listed product (what choosing it in the menu does).
    void runMenuEntry(const QString& variantId, const QString& value);
    QPushButton* addButton() const { return _add; }
    void openAddProduct();
    // How many times the list's model was reset (the tests check that an unchanged refresh leaves it).
    int resets() const { return _resets; }
    // How many times the rows were selected from the catalogue again (a walk of every product).
    int selections() const { return _selections; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What the shown rows were selected from; the same key selects the same rows.
    struct RowsKey {
        std::int64_t revision = -1;
        std::size_t size = 0;
        QString origin;
        QString category;
        QString search;
        std::string categories;
        bool operator==(const RowsKey&) const = default;
    };

    void rebuild();
    void rebuildTexts();
    void rebuildCategories();
    void showMenu(int row, QPoint global);

    StoreController& _controller;
    std::shared_ptr<ProductDialogs> _dialogs;
    CatalogFilter _filter;
    std::vector<QString> _texts;
    // Per catalogue row, a fingerprint of what its search text is folded from: a product whose texts did not
    // change keeps its folded text.
    std::vector<std::uint64_t> _textPrints;
    std::int64_t _textsRevision = -1;
    std::size_t _textsSize = 0;
    std::optional<RowsKey> _rowsKey;
    // A notification came while the page was hidden: it is brought up to date when shown again.
    bool _stale = false;
    std::string _categoriesShown;
    int _resets = 0;
    int _selections = 0;
    // Where the last click on the list ended (viewport coordinates): the card's picture or its menu.
    QPoint _releasedAt;

    QLabel* _heading = nullptr;
    QPushButton* _add = nullptr;
    QLineEdit* _search = nullptr;
    QButtonGroup* _origins = nullptr;
    QComboBox* _categoryChoice = nullptr;
    CatalogProductModel* _model = nullptr;
    QListView* _list = nullptr;
    EmptyState* _empty = nullptr;
    ProductPictureCache* _pictures = nullptr;
};

} // namespace tlr
