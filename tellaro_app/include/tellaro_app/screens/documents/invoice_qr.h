#pragma once

#include "tellaro_app/base/documents/pdf_layout.h"

#include <QPainter>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>

namespace tlr {

// The QR matrix of a public store address, as the screen shows it: the address normalised first (an empty
// or malformed one fails "invalid_store_url"), byte mode, error-correction level M, the smallest version.
pdf::QrMatrix invoiceQr(const QString& text);

// Paints a QR code with a quiet zone of four modules on every side, in a square of the area's shorter side
// at its top-left corner. The matrix is made the first time it is needed and kept.
class QrPainter {
public:
    explicit QrPainter(QString data) : _data(std::move(data)) {}

    const QString& data() const { return _data; }
    const pdf::QrMatrix& matrix() const;
    // The side of one module in an area of that size.
    qreal moduleSide(const QSizeF& size) const;
    void paint(QPainter& painter, const QSizeF& size) const;
    bool shouldRepaint(const QrPainter& previous) const { return previous._data != _data; }

private:
    QString _data;
    mutable pdf::QrMatrix _matrix; // empty until made: a made code has at least 21 × 21 modules
};

// The shop's QR code in a square of `side` logical pixels.
class InvoiceQrCode : public QWidget {
    Q_OBJECT

public:
    InvoiceQrCode(QString address, int side, QWidget* parent = nullptr);

    const QrPainter& painter() const { return _painter; }
    // A new address repaints the code; the same address keeps it as it is.
    void setData(const QString& address);
    int paintCount() const { return _paints; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QrPainter _painter;
    int _paints = 0;
};

// The marketplace footer of an on-screen invoice: the QR code of the shop's public store page, its name, an
// invitation and the address. Without an address it shows nothing and takes no space.
class PlatformInvoiceFooter : public QWidget {
    Q_OBJECT

public:
    // Fails like publicStoreUrl for a malformed address, and "invalid_json" when the shop is not a map.
    explicit PlatformInvoiceFooter(const nlohmann::json& platformShop, QWidget* parent = nullptr);

    const std::optional<QString>& address() const { return _address; }

private:
    std::optional<QString> _address;
};

} // namespace tlr
