#pragma once

#include "tellaro_app/base/widgets/catalog_code_rows.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_controller/catalog_search_index.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QAbstractScrollArea;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class CatalogProductModel;
class CatalogProductView;
class CustomerFields;
class ErrorNotice;
class StoreController;
struct SaleDraft;

// The register: the catalogue with its search field, the basket and the checkout bar. `grocery` selects the
// roll-receipt register (no credit, optional ticket customer, till receipts).
// The active products of the catalogue whose name, SKU or barcode contains the typed query (trimmed, case
// folded), in catalogue order; every active product for an empty query. It folds every product on each call:
// the screen searches through a CatalogSearchIndex, which must give the same answers.
std::vector<const nlohmann::json*> offeredProducts(const std::vector<nlohmann::json>& catalog, const QString& typed);

class PosScreen : public QWidget {
    Q_OBJECT

public:
    PosScreen(StoreController& controller, bool active, bool grocery, std::shared_ptr<SaleDialogs> dialogs = nullptr,
              QWidget* parent = nullptr);
    ~PosScreen() override;

    // Only the active register (the page the shell shows) takes phone scans.
    void setActive(bool active);
    bool active() const { return _active; }
    bool grocery() const { return _grocery; }

    // The basket: variant id -> quantity in thousandths, in insertion order.
    const std::vector<std::pair<std::string, std::int64_t>>& cart() const { return _cart; }
    std::int64_t cartQuantity(const std::string& variant) const;
    const std::map<std::string, std::vector<std::string>>& unitIds() const { return _unitIds; }
    // Identifiers of a line are chosen by the scanning flow; this sets them directly.
    void setUnitIds(const std::string& variant, std::vector<std::string> ids);
    const QString& paymentMethod() const { return _paymentMethod; }
    bool useQuota() const { return _useQuota; }
    const std::optional<QString>& checkoutError() const { return _checkoutError; }

    // The price record of a product: its quota's snapshot in quota mode when there is one, else itself.
    nlohmann::json priced(const nlohmann::json& product) const;
    std::int64_t total() const;
    // A tile tap; returns when any quantity prompt is answered.
    QCoro::Task<> add(nlohmann::json product);
    bool addQuantity(const nlohmann::json& product, std::int64_t milli);
    void decrease(const std::string& variant);
    void removeLine(const std::string& variant);
    void clearCart();
    void stockNotice(const QString& text);
    bool canCheckout() const;

    // The keyboard scan of the search field (Enter, or Tab over a non-blank text).
    void scan(const QString& text);
    // The choice of the unit identifiers of a product tracked by unit for a line of `targetMilli`; completes
    // when the picker is answered or a check refused it.
    QCoro::Task<> selectTrackedIds(nlohmann::json product, std::int64_t targetMilli);
    // Whether a phone scan may reach this screen now: still shown, active and not covered by a dialog.
    bool scanReady() const;
    // Puts the focus in the search field on the next turn of the event loop, when this register is shown and
    // no dialog covers it.
    void focusSearch();
    // Side by side (wide) or stacked, from the width the screen has.
    bool sideBySide() const { return _sideBySide; }
    // Completes when the sale was recorded and its receipt opened, or when a check refused it.
    QCoro::Task<> checkout();

    // Reads a typed amount of whole FCFA: ordinary spaces ignored, optional sign, digits, 0 or more; none when
    // it is not such a number or does not fit.
    static std::optional<std::int64_t> parseAmount(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend class PosScreenFieldDialogs;
    struct PhoneScan;
    class OpenDialog;

    static QCoro::Task<> addOf(QPointer<PosScreen> self, nlohmann::json product);
    static QCoro::Task<> selectTrackedIdsOf(QPointer<PosScreen> self, nlohmann::json product, std::int64_t targetMilli);
    static QCoro::Task<nlohmann::json> receivePhoneScanOf(QPointer<PosScreen> self, QString code);
    void bindScanner();
    void startScanner();
    void applyLayout();
    void keepScrollPosition(QAbstractScrollArea* area);
    void restoreScrollPosition(QAbstractScrollArea* area);
    void dialogOpened();
    void dialogClosed();
    bool dialogCovers() const;
    bool mayChooseTrackedIds(const nlohmann::json& product, std::int64_t targetMilli);
    PhoneScan beginPhoneScan(const QString& code) const;
    nlohmann::json finishPhoneScan(const nlohmann::json& answer, const PhoneScan& scan);
    std::string sessionToken() const;
    UnitIdentifiersField* identifierField(const nlohmann::json& product, const std::string& variant,
                                          std::int64_t quantity, QWidget* parent);
    static QCoro::Task<> checkoutOf(QPointer<PosScreen> self);
    void rebuild();
    void rebuildCatalog();
    void rebuildBasket();
    // What the basket lines and the total show now; the lines are rebuilt only when it changes.
    std::string basketSignature() const;
    void updateBar();
    // The catalogue's product of a variant, read whole; none when the catalogue does not hold it.
    std::optional<nlohmann::json> productOf(const std::string& variant) const;
    // What a tile shows as the product's price: its quota's price in quota mode, else its own.
    std::int64_t unitPrice(const CatalogProduct& product) const;
    void setQuantity(const std::string& variant, std::int64_t milli);
    void clearCheckoutError();
    bool customersAvailable() const;
    void placeNotice();
    // The page's draft kept in the controller: written after each change the cashier makes, given back
    // to the screen built in its place.
    QString draftPage() const;
    void saveDraft();
    void restoreDraft(const SaleDraft& draft);
    // The outcome of the sale recorded from this screen's page, told by the controller to whichever screen
    // shows the page now: an emptied basket once it is recorded, the basket and the server's reason when the
    // server refused it.
    void settleSale(const QString& page, const nlohmann::json& document);
    void saleRefusedAfterReceipt(const QString& page, const nlohmann::json& document);

    StoreController& _controller;
    std::shared_ptr<SaleDialogs> _dialogs;
    bool _active;
    bool _grocery;
    bool _closed = false;
    bool _restoring = false;
    bool _sideBySide = true;
    // Dialogs of this screen (and of its identifier fields) still open; while any is, the basket lines are
    // not rebuilt under them and phone scans are refused.
    int _openDialogs = 0;
    bool _basketStale = false;
    std::shared_ptr<UnitIdentifierDialogs> _fieldDialogs;
    // The scroll positions of the grid and the basket by their names, put back once a rebuild has laid the
    // new content out (the rebuild empties them for a moment).
    std::map<QString, int> _scrollPositions;
    std::map<QString, bool> _restoringScroll;

    // What the grid was last built from: a rebuild whose inputs are unchanged leaves the grid, its scroll position
    // and its pictures alone.
    struct GridInputs {
        std::int64_t revision = -1;
        std::int64_t catalog = -1;
        std::uint64_t journal = 0;
        QString search;
        bool quota = false;
        bool busy = false;
        int language = -1;
        bool operator==(const GridInputs&) const = default;
    };
    std::optional<GridInputs> _gridInputs;
    std::optional<std::string> _basketShown;

    std::vector<std::pair<std::string, std::int64_t>> _cart;
    std::map<std::string, std::vector<std::string>> _unitIds;
    // The active products by barcode and reference, for the keyboard scan: built again at the first scan after the
    // catalogue revision moved.
    CatalogCodeRows _codes;
    QString _paymentMethod = QStringLiteral("cash");
    bool _useQuota = false;
    std::optional<QString> _checkoutError;

    QScrollArea* _page = nullptr;
    QBoxLayout* _panes = nullptr;
    QLineEdit* _search = nullptr;
    QLabel* _count = nullptr;
    QCheckBox* _quota = nullptr;
    CatalogProductView* _products = nullptr;
    CatalogProductModel* _productModel = nullptr;
    QWidget* _empty = nullptr;
    QScrollArea* _linesScroll = nullptr;
    QWidget* _lines = nullptr;
    QVBoxLayout* _linesLayout = nullptr;
    QToolButton* _clear = nullptr;
    QLabel* _total = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _phone = nullptr;
    CustomerFields* _customer = nullptr;
    QComboBox* _payment = nullptr;
    QLineEdit* _amount = nullptr;
    QPushButton* _validate = nullptr;
    ErrorNotice* _error = nullptr;
    QPointer<ErrorNotice> _notice;
    QLabel* _ticketNote = nullptr;
    QLabel* _paymentNote = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
