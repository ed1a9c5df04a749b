#pragma once

#include "tlr_domain/lifetime.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QWidget>

class QPainter;

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tlr {

class StoreController;

// A product picture from the register's journal, named by the SHA-256 of its bytes, drawn in a box of the
// given logical size with rounded corners: a placeholder icon while there is no picture (no hash, still
// loading, or missing), a broken-image icon when the stored bytes cannot be decoded. The bytes come through
// StoreController::loadProductImage; with `fetch`, a missing picture is asked of the local server.
//
// The picture is decoded at the width it is drawn at on this screen (see decodeWidth), never at its own size.
class StoredProductImage : public QWidget {
    Q_OBJECT

public:
    // `label` describes the picture to assistive technologies ("Image du produit" when none).
    StoredProductImage(StoreController* controller, std::optional<QString> hash, qreal width, qreal height,
                       std::optional<QString> label = std::nullopt, bool fetch = false, QWidget* parent = nullptr);
    ~StoredProductImage() override;

    // The owner's rebuild with a hash. The same hash over the same journal keeps what is shown and any read
    // under way, and only reads again when the picture was missing (a refresh may have stored it since);
    // another hash, or another register's journal, clears the picture at once and reads anew.
    void setHash(std::optional<QString> hash);
    void setFetch(bool fetch) { _fetch = fetch; }
    void setLabel(std::optional<QString> label);
    void setImageSize(QSizeF size);

    const std::optional<QString>& hash() const { return _hash; }
    bool fetch() const { return _fetch; }
    QSizeF imageSize() const { return _size; }
    // The bytes read last (none until loaded, or when missing), and whether a read is under way.
    const std::optional<QByteArray>& bytes() const { return _bytes; }
    bool loading() const { return _loading; }
    // Whether the bytes loaded cannot be decoded (the broken-image icon shows).
    bool broken() const;
    // The decoded picture (null while the placeholder or the broken icon shows), in device pixels.
    QPixmap picture() const;

    // ceil(width × ratio), kept between 1 and 1024: the pixel width a picture is decoded at.
    static int decodeWidth(qreal width, qreal devicePixelRatio);
    // The stored bytes decoded at decodeWidth(width, ratio), proportions kept; a null pixmap when they cannot
    // be decoded.
    static QPixmap decodePicture(const QByteArray& bytes, qreal width, qreal devicePixelRatio);
    // Draws a picture box as this control does: the rounded box, the whole picture inside it, else the
    // placeholder (or, when `broken`, the broken-image icon). Painters of item views draw tiles with it.
    static void paintPicture(QPainter& painter, const QRectF& box, const QPixmap& picture, bool broken);

    QSize sizeHint() const override;

Q_SIGNALS:
    // A read ended and its answer is now shown (bytes or none).
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QCoro::Task<> _read(QPointer<StoredProductImage> self, QString hash, bool fetch);
    void _startRead();
    void _setBytes(std::optional<QByteArray> bytes);
    // Decodes the bytes for the current width and screen, once per change of either.
    void _decode() const;
    // The controller's journal serial (0 without a controller).
    std::uint64_t _currentJournal() const;

    QPointer<StoreController> _controller;
    std::optional<QString> _hash;
    QSizeF _size;
    std::optional<QString> _label;
    bool _fetch = false;

    std::optional<QByteArray> _bytes;
    std::uint64_t _seenJournal = 0;
    bool _loading = false;
    Generation _reads;

    mutable QPixmap _picture;
    mutable bool _decoded = false;
    mutable bool _broken = false;
    mutable int _decodedWidth = 0;
    Lifetime _lifetime;
};

// The product's cover entry: the first element of its "images" when its "hash" is a text, else nothing. Later
// elements are never looked at. A first element that is not an object fails "invalid_json".
std::vector<nlohmann::json> productImages(const nlohmann::json& product);

// The kind of product as its French label (untranslated: the caller translates it): "Variante",
// "Produit variable" or "Produit simple", from "product_type", else "type" when that key is absent.
QString productTypeLabel(const nlohmann::json& product);

// Shows the product's cover large in a dialog, from this register's journal only; completes when the dialog
// has closed. Opens nothing when the product has no cover.
QCoro::Task<> showProductCover(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product);

} // namespace tlr
