#pragma once

#include "tellaro_controller/scan_companion.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace tlr {

class StoreController;

// The product's one barcode, typed or scanned with the paired phone: while the field has the focus and is
// empty (and the server and the employee allow it) it stacks a "product_barcode" scan target, and the next
// code scanned fills it. A scan over a filled field is refused; typing starts a new scan context.
class ProductBarcodeField : public QWidget {
    Q_OBJECT

public:
    ProductBarcodeField(StoreController& controller, bool enabled = true, QWidget* parent = nullptr);
    ~ProductBarcodeField() override;

    QLineEdit* field() const { return _field; }
    QString text() const;
    void setFieldEnabled(bool enabled);
    // Empty or blank is valid; else what productBarcode accepts. Shows and returns the translated message.
    std::optional<QString> validate();
    // Whether a scan target is stacked now.
    bool targetAttached() const { return _target != nullptr; }
    const ScanTargetPtr& scanTarget() const { return _target; }
    // Whether the stacked target takes a scan now.
    bool ready() const;
    // The stacked target's handler, for the companion (and the tests).
    static QCoro::Task<nlohmann::json> handleScan(QPointer<ProductBarcodeField> self, QString code);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void syncTarget();
    void detach();
    void refresh();

    StoreController& _controller;
    bool _enabled = true;
    QLineEdit* _field = nullptr;
    QToolButton* _button = nullptr;
    QLabel* _help = nullptr;
    QLabel* _error = nullptr;
    ScanTargetPtr _target;
};

} // namespace tlr
