/*
 * Shows product pictures: a widget that fetches the bytes of one picture by hash and paints them,
 * readers for product JSON, and a dialog with the cover. In the widget, setHash and the
 * constructor lead to _startRead, whose coroutine _read waits for the controller and passes the
 * result to _setBytes. Decoding is put off until paintEvent, broken or picture needs it, and
 * _decode keeps the result for the current width. showProductCover takes the first image of a
 * product and places the same widget in a dialog.
 */
#include "tellaro_app/base/widgets/product_images.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/canonical_json.h"

#include <QBuffer>
#include <QCoro/QCoroSignal>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>

Q_LOGGING_CATEGORY(lcProductImages, "tlr.ui.images")

namespace tlr {

namespace {

constexpr qreal kCornerRadius = 9;
// Upper limit in device pixels, which bounds the memory one decoded picture takes however large
// the widget or the screen ratio is.
constexpr int kMaxDecodeWidth = 1024;

// The cover dialog: its largest size, inner margin and the gap under its title line.
constexpr int kCoverMaxWidth = 800;
constexpr int kCoverMaxHeight = 640;
constexpr int kCoverMargin = 20;
constexpr int kCoverGap = 12;

const char* const kDefaultLabel = TLR_TR("Image du produit");

// A missing key and a value that is not a string both give an empty string, so callers need only
// one check.
QString textMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// ---- StoredProductImage ----

StoredProductImage::StoredProductImage(StoreController* controller, std::optional<QString> hash, qreal width,
                                       qreal height, std::optional<QString> label, bool fetch, QWidget* parent)
    : QWidget(parent), _controller(controller), _hash(std::move(hash)), _fetch(fetch) {
    // The size is set before the read starts, and the read begins at once; a later setHash with
    // the same hash does not start a second one while it runs.
    setObjectName(QStringLiteral("stored-product-image"));
    setLabel(std::move(label));
    setImageSize(QSizeF(width, height));
    _startRead();
}

StoredProductImage::~StoredProductImage() = default;

// Device pixels to decode for a logical width, rounded up and kept between 1 and kMaxDecodeWidth.
// 200 at ratio 1.5 gives 300, while 800 at ratio 2 would be 1600 and gives 1024.
int StoredProductImage::decodeWidth(qreal width, qreal devicePixelRatio) {
    const qreal pixels = std::ceil(width * devicePixelRatio);
    if (!(pixels >= 1)) { // also a NaN
        return 1;
    }
    return pixels >= kMaxDecodeWidth ? kMaxDecodeWidth : static_cast<int>(pixels);
}

void StoredProductImage::setHash(std::optional<QString> hash) {
    // The same hash counts as unchanged only while the controller's journal serial is also the one
    // seen at the last read. Even then only held bytes or a running read end the call here; after
    // a read that brought nothing, calling again with the same hash tries once more.
    if (hash == _hash && _currentJournal() == _seenJournal) {
        if (_bytes || _loading) {
            return;
        }
    } else {
        _hash = std::move(hash);
        // Drops the old picture at once, so the placeholder and not the previous product is seen
        // while the new read runs.
        _setBytes(std::nullopt);
    }
    _startRead();
}

void StoredProductImage::setLabel(std::optional<QString> label) {
    _label = std::move(label);
    setAccessibleName(_label ? *_label : t(QString::fromUtf8(kDefaultLabel)));
}

void StoredProductImage::setImageSize(QSizeF size) {
    _size = QSizeF(std::max<qreal>(size.width(), 0), std::max<qreal>(size.height(), 0));
    // The widget takes whole pixels, rounded up (100.2 becomes 101), while _size keeps the
    // fraction for painting. Clearing _decoded makes the next use decode for the new width.
    setFixedSize(qCeil(_size.width()), qCeil(_size.height()));
    _decoded = false;
    update();
}

QSize StoredProductImage::sizeHint() const {
    return QSize(qCeil(_size.width()), qCeil(_size.height()));
}

// Decodes if that has not happened yet, so the answer does not depend on a paint having taken
// place. Without bytes it is false: a missing picture is not a broken one.
bool StoredProductImage::broken() const {
    if (!_bytes) {
        return false;
    }
    _decode();
    return _broken;
}

QPixmap StoredProductImage::picture() const {
    if (!_bytes) {
        return {};
    }
    _decode();
    return _picture;
}

std::uint64_t StoredProductImage::_currentJournal() const {
    return _controller ? _controller->journalSerial() : 0;
}

void StoredProductImage::_startRead() {
    // A newer read takes over: the answer of the older one is dropped.
    _reads.advance();
    // Remembered even when no read follows, since setHash compares against it.
    _seenJournal = _currentJournal();
    if (!_hash || !_controller || !_controller->localStore()) {
        _loading = false;
        update();
        return;
    }
    _loading = true;
    update();
    (void)_read(QPointer<StoredProductImage>(this), *_hash, _fetch);
}

QCoro::Task<> StoredProductImage::_read(QPointer<StoredProductImage> self, QString hash, bool fetch) {
    // The caller does not await this coroutine, so it works on its own copies of the hash and the
    // flag and reaches the widget through a QPointer.
    std::optional<QByteArray> bytes;
    try {
        const QPointer<StoreController> controller = self->_controller;
        if (controller) {
            bytes = co_await self->_lifetime.wait(controller->loadProductImage(hash, fetch), self->_reads);
        }
    } catch (const std::exception& error) {
        // Shown as the placeholder: a picture that cannot be had is no failure of the screen.
        qCInfo(lcProductImages) << "product image read failed:" << error.what();
        bytes.reset();
    } catch (...) {
        // Comes first in the handler: if it rethrows, the coroutine ends here, and neither the
        // loading flag nor the bytes are touched and loaded is not emitted. The lines after the
        // handlers use self unchecked and depend on that.
        rethrowIfStopped();
        bytes.reset();
    }
    // Cleared before loaded is emitted, so a slot that calls setHash sees the read as finished.
    // The signal also follows a failed read, which leaves no bytes.
    self->_loading = false;
    self->_setBytes(std::move(bytes));
    Q_EMIT self->loaded();
}

void StoredProductImage::_setBytes(std::optional<QByteArray> bytes) {
    // The decoded picture of the previous bytes stays until the new one is decoded (at the next paint).
    const bool changed = bytes != _bytes;
    _bytes = std::move(bytes);
    // Receiving the same bytes again keeps the decoded picture and saves a decode.
    if (changed) {
        _decoded = false;
        if (!_bytes) {
            _picture = QPixmap();
            _broken = false;
        }
    }
    update();
}

QPixmap StoredProductImage::decodePicture(const QByteArray& bytes, qreal drawnWidth, qreal devicePixelRatio) {
    const int width = decodeWidth(drawnWidth, devicePixelRatio);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file, so photos taken sideways appear upright.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    QImage image;
    if (full.width() > 0 && full.height() > 0) {
        // Height in proportion to the width, computed in 64 bits: 4000 × 3000 at width 300 gives
        // 225. It is at least 1 for very flat pictures and is capped for very tall ones.
        const qint64 height = std::max<qint64>(1, std::llround(qreal(full.height()) * width / full.width()));
        // Asking the reader for the small size lets formats that support it decode straight to it,
        // without a full-size image in memory. Bytes with no readable size skip this and end as a
        // null pixmap, which _decode records as broken.
        reader.setScaledSize(QSize(width, static_cast<int>(std::min<qint64>(height, 16'384))));
        image = reader.read();
    }
    if (image.isNull()) {
        return QPixmap();
    }
    QPixmap picture = QPixmap::fromImage(image);
    picture.setDevicePixelRatio(devicePixelRatio);
    return picture;
}

void StoredProductImage::_decode() const {
    if (!_bytes) {
        return;
    }
    const int width = decodeWidth(_size.width(), devicePixelRatioF());
    // The width includes the screen's ratio, so moving a 200-wide widget from ratio 1 to ratio 2
    // changes 200 to 400 and decodes again.
    if (_decoded && width == _decodedWidth) {
        return;
    }
    // Set before the result is known, so broken bytes are not decoded again at every paint.
    _decoded = true;
    _decodedWidth = width;
    _picture = decodePicture(*_bytes, _size.width(), devicePixelRatioF());
    _broken = _picture.isNull();
}

namespace {

// The sign of a missing or broken picture, drawn once per colour and size: a grid of product tiles paints one on
// every tile without a picture, and drawing the icon anew cost a third of a keystroke's repaint.
const QIcon& placeholderIcon(bool broken, const QColor& color, int side) {
    // Never freed: pixmaps must not outlive the application object, which a static would.
    static auto& drawn = *new std::map<std::tuple<bool, QRgb, int>, QIcon>;
    const auto key = std::make_tuple(broken, color.rgba(), side);
    auto it = drawn.find(key);
    if (it == drawn.end()) {
        // Clearing invalidates references returned earlier. A caller has to use its icon before
        // asking for another, as paintPicture does.
        if (drawn.size() >= 64) {
            drawn.clear(); // a theme switched back and forth many times: what it drew before is not needed
        }
        it = drawn.emplace(key, appIcon(broken ? AppIcon::brokenImage : AppIcon::image, color, side)).first;
    }
    return it->second;
}

} // namespace

void StoredProductImage::paintPicture(QPainter& painter, const QRectF& box, const QPixmap& picture, bool broken) {
    const CorvelTheme& theme = currentTheme();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    rounded.addRoundedRect(box, kCornerRadius, kCornerRadius);
    // Intersecting keeps a clip the caller has already set, such as the visible part of a list.
    // The fill below shows as bars wherever the picture does not cover the box.
    painter.setClipPath(rounded, Qt::IntersectClip);
    painter.fillRect(box, theme.surfaceContainerHigh);
    if (!picture.isNull()) {
        // The whole picture inside the box, its proportions kept.
        const QSizeF logical = QSizeF(picture.size()) / picture.devicePixelRatio();
        // A logical 400 × 300 picture in a 200 × 200 box becomes 200 × 150, and centring leaves 25
        // above and below.
        const QSizeF fitted = logical.scaled(box.size(), Qt::KeepAspectRatio);
        const QRectF target(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2,
                            fitted.width(), fitted.height());
        // The source rectangle is in the pixmap's own pixels, not logical ones, hence the
        // undivided size.
        painter.drawPixmap(target, picture, QRectF(QPointF(0, 0), QSizeF(picture.size())));
    } else {
        // 45 percent of the shorter side, within limits: a side of 100 gives 45, 20 gives 12
        // instead of 9, and 200 gives 64 instead of 90.
        const int side = std::clamp(static_cast<int>(std::min(box.width(), box.height()) * 0.45), 12, 64);
        const QIcon& icon = placeholderIcon(broken, theme.onSurfaceVariant, side);
        const QRect iconBox(qRound(box.center().x() - side / 2.0), qRound(box.center().y() - side / 2.0), side, side);
        icon.paint(&painter, iconBox);
    }
    painter.restore();
}

void StoredProductImage::paintEvent(QPaintEvent*) {
    // Qt does not support exceptions leaving an event handler, so a failed paint is logged and
    // ends here.
    try {
        QPainter painter(this);
        if (_bytes) {
            _decode();
        }
        const QPixmap shown = _bytes ? _picture : QPixmap();
        paintPicture(painter, QRectF(0, 0, _size.width(), _size.height()), shown, _bytes && _broken);
    } catch (const std::exception& error) {
        qCWarning(lcProductImages) << "product image paint failed:" << error.what();
    } catch (...) {
        qCWarning(lcProductImages) << "product image paint failed";
    }
}

// ---- Readers of a product ----

std::vector<nlohmann::json> productImages(const nlohmann::json& product) {
    std::vector<nlohmann::json> images;
    if (!product.is_object()) {
        return images;
    }
    const auto list = product.find("images");
    if (list == product.end() || list->is_null()) {
        return images;
    }
    if (!list->is_array()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    if (list->empty()) {
        return images;
    }
    // Only the first entry is looked at, so the result holds one image at most. A first entry
    // without a text hash gives an empty list, even if later ones have a hash.
    nlohmann::json cover = objectMap(list->front());
    const auto hash = cover.find("hash");
    if (hash != cover.end() && hash->is_string()) {
        images.push_back(std::move(cover));
    }
    return images;
}

QString productTypeLabel(const nlohmann::json& product) {
    std::string type;
    if (product.is_object()) {
        // product_type wins whenever the key exists, even if its value is not a string. In that
        // case, as for an unknown type, the label falls through to the simple product.
        const auto named = product.contains("product_type") ? product.find("product_type") : product.find("type");
        if (named != product.end() && named->is_string()) {
            type = named->get<std::string>();
        }
    }
    if (type == "variation") {
        return QString::fromUtf8(TLR_TR("Variante"));
    }
    if (type == "variable") {
        return QString::fromUtf8(TLR_TR("Produit variable"));
    }
    return QString::fromUtf8(TLR_TR("Produit simple"));
}

// ---- The cover dialog ----

namespace {

// Builds the dialog (not yet shown): the name line with its close button, and the stored cover under it.
QDialog* buildCoverDialog(QWidget* context, StoreController* controller, const nlohmann::json& product,
                          const nlohmann::json& cover) {
    auto* dialog = new QDialog(context ? context->window() : nullptr);
    dialog->setObjectName(QStringLiteral("product-cover-dialog"));
    // The dialog deletes itself when closed, and its children with it, so nobody may use the
    // pointer after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedSize(kCoverMaxWidth, kCoverMaxHeight);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(kCoverMargin, kCoverMargin, kCoverMargin, kCoverMargin);
    column->setSpacing(kCoverGap);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    const QString name = textMember(product, "name");
    auto* title = new QLabel(dialog);
    title->setObjectName(QStringLiteral("product-cover-title"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont font = title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    const QString shown = name.isEmpty() ? t("Couverture du produit") : name;
    // Two lines at most, the rest cut with an ellipsis.
    const int available = kCoverMaxWidth - 2 * kCoverMargin - 48;
    const QFontMetrics metrics(font);
    title->setMaximumHeight(metrics.lineSpacing() * 2 + 2);
    // elidedText measures a single line, so it gets the width of two: 800 - 40 - 48 = 712, doubled
    // to 1424. Four average characters are taken off because word wrap leaves the first line
    // partly empty.
    title->setText(metrics.elidedText(shown, Qt::ElideRight, available * 2 - metrics.averageCharWidth() * 4));
    header->addWidget(title, 1, Qt::AlignTop);

    auto* close = new QToolButton(dialog);
    close->setObjectName(QStringLiteral("product-cover-close"));
    close->setIcon(appIcon(AppIcon::close, currentTheme().onSurfaceVariant, 20));
    close->setIconSize(QSize(20, 20));
    close->setToolTip(t("Fermer"));
    close->setAccessibleName(t("Fermer"));
    close->setAutoRaise(true);
    QObject::connect(close, &QToolButton::clicked, dialog, &QDialog::reject);
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);

    // What is left under the title line, for the picture.
    const int headerHeight = std::max(title->maximumHeight(), 36);
    const qreal width = kCoverMaxWidth - 2 * kCoverMargin;
    const qreal height = kCoverMaxHeight - 2 * kCoverMargin - headerHeight - kCoverGap;
    std::optional<QString> alt;
    const auto altText = cover.find("alt");
    if (altText != cover.end() && altText->is_string()) {
        alt = QString::fromStdString(altText->get<std::string>());
    }
    auto* image = new StoredProductImage(controller, textMember(cover, "hash"), width, height, alt, false, dialog);
    image->setObjectName(QStringLiteral("product-cover-image"));
    column->addWidget(image, 1, Qt::AlignCenter);
    return dialog;
}

} // namespace

QCoro::Task<> showProductCover(QPointer<QWidget> context, QPointer<StoreController> controller,
                               nlohmann::json product) {
    const std::vector<nlohmann::json> covers = productImages(product);
    if (covers.empty() || !controller) {
        co_return;
    }
    QDialog* dialog = buildCoverDialog(context, controller, product, covers.front());
    auto wait = std::make_unique<DialogWait>(dialog);
    // Set up before open, so that the end of the dialog cannot be missed. The wait object lives in
    // the coroutine's frame until the await is over.
    auto ended = qCoro(wait.get(), &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(ended));
}

} // namespace tlr
