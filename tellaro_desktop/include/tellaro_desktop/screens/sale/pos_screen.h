#pragma once

#include "tellaro_desktop/screens/sale/sale_dialogs.h"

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
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class CustomerFields;
class ErrorNotice;
class StoreController;

// The register: the catalogue with its search field, the basket and the checkout bar. `grocery` selects the
// roll-receipt register (no credit, optional ticket customer, till receipts).
// The active products of the catalogue whose name, SKU or barcode contains the typed query (trimmed, case
// folded), in catalogue order; every active product for an empty query. The sale screen's search.
std::vector<const nlohmann::json*> offeredProducts(const std::vector<nlohmann::json>& catalog, const QString& typed);

class PosScreen : public QWidget {
    Q_OBJECT

public:
    PosScreen(StoreController& controller, bool active, bool grocery, std::shared_ptr<SaleDialogs> dialogs = nullptr,
              QWidget* parent = nullptr);
    ~PosScreen() override;

    void setActive(bool active) { _active = active; }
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
    // Completes when the sale was recorded and its receipt opened, or when a check refused it.
    QCoro::Task<> checkout();

    // Reads a typed amount of whole FCFA: ordinary spaces ignored, optional sign, digits, 0 or more; none when
    // it is not such a number or does not fit.
    static std::optional<std::int64_t> parseAmount(const QString& text);

private:
    static QCoro::Task<> addOf(QPointer<PosScreen> self, nlohmann::json product);
    static QCoro::Task<> checkoutOf(QPointer<PosScreen> self);
    void rebuild();
    void rebuildCatalog();
    void rebuildBasket();
    void updateBar();
    const nlohmann::json* productOf(const std::string& variant) const;
    void setQuantity(const std::string& variant, std::int64_t milli);
    void clearCheckoutError();
    bool customersAvailable() const;

    StoreController& _controller;
    std::shared_ptr<SaleDialogs> _dialogs;
    bool _active;
    bool _grocery;
    bool _closed = false;

    std::vector<std::pair<std::string, std::int64_t>> _cart;
    std::map<std::string, std::vector<std::string>> _unitIds;
    QString _paymentMethod = QStringLiteral("cash");
    bool _useQuota = false;
    std::optional<QString> _checkoutError;

    QLineEdit* _search = nullptr;
    QLabel* _count = nullptr;
    QCheckBox* _quota = nullptr;
    QWidget* _grid = nullptr;
    QGridLayout* _gridLayout = nullptr;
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
    QLabel* _ticketNote = nullptr;
    QLabel* _paymentNote = nullptr;
};

} // namespace tlr
