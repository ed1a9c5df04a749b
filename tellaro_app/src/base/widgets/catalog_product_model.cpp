/*
 * Shows catalogue products as a grid of tiles. The model maps its rows to catalogue positions and
 * keeps a snapshot of each row it has served, so a refresh signals only the tiles that changed.
 * The delegate paints a tile from the model's roles and asks the picture cache for the cover; the
 * cache answers at once with what it holds, reads the rest asynchronously and signals a repaint.
 * The view computes the column width, hands it to the delegate, and turns clicks and keys into
 * productActivated.
 */
#include "tellaro_app/base/widgets/catalog_product_model.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcCatalogTiles, "tlr.ui.tiles")

namespace tlr {
namespace {

QString quantityText(std::int64_t milli) {
    try {
        return quantityLabel(milli);
    } catch (const std::exception&) {
        // A quantity that cannot be formatted is shown as the raw thousandths rather than losing
        // the text.
        return QString::number(milli);
    }
}

} // namespace

// ---- CatalogProductModel ----

CatalogProductModel::CatalogueOf catalogueOf(const StoreController& controller) {
    // Reads the controller's catalogue at each call, so the model sees replacements. The
    // controller must outlive the function. The explicit reference return type matters: without it
    // the lambda would copy the whole catalogue each time.
    return [&controller]() -> const std::vector<CatalogProduct>& { return controller.catalog(); };
}

CatalogProductModel::CatalogProductModel(CatalogueOf catalog, FiguresOf figures, QObject* parent)
    : QAbstractListModel(parent), _catalog(std::move(catalog)), _figures(std::move(figures)) {}

bool CatalogProductModel::setRows(std::vector<int> rows) {
    // An unchanged list does not reset the model, since a reset would make the view lose its
    // current tile.
    if (rows == _rows) {
        return false;
    }
    beginResetModel();
    _rows = std::move(rows);
    // Snapshots are keyed by row, and a row may now stand for another product.
    _painted.clear();
    endResetModel();
    return true;
}

// Compares only rows that have been served before. A row without a snapshot needs no signal, as
// its values are read fresh when it is first asked for.
void CatalogProductModel::refresh() {
    std::vector<int> changed;
    for (auto& [row, before] : _painted) {
        Shown now = shownOf(row);
        if (!(now == before)) {
            before = std::move(now);
            changed.push_back(row);
        }
    }
    std::sort(changed.begin(), changed.end());
    // One signal per run of neighbouring rows.
    for (std::size_t i = 0; i < changed.size();) {
        std::size_t j = i;
        while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1) {
            ++j;
        }
        Q_EMIT dataChanged(index(changed[i]), index(changed[j]));
        i = j + 1;
    }
}

void CatalogProductModel::repaintAll() {
    _painted.clear();
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
    }
}

void CatalogProductModel::setQuotaMode(bool quota) {
    if (quota == _quota) {
        return;
    }
    _quota = quota;
    // The wording changes with the mode, and dropping the snapshots also has the figures asked for
    // again.
    _painted.clear();
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
    }
}

void CatalogProductModel::setEnabled(bool enabled) {
    if (enabled == _enabled) {
        return;
    }
    // Only flags() depends on this, so the snapshots stay valid and a repaint is enough.
    _enabled = enabled;
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
    }
}

// Checks the row and then the catalogue position behind it, because the catalogue can shrink while
// the rows still hold old positions. The pointer goes into the catalogue's vector, so it must not
// be kept across a catalogue change.
const CatalogProduct* CatalogProductModel::productAt(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= _rows.size()) {
        return nullptr;
    }
    const int at = _rows[static_cast<std::size_t>(row)];
    const std::vector<CatalogProduct>& catalog = _catalog();
    return at >= 0 && static_cast<std::size_t>(at) < catalog.size() ? &catalog[static_cast<std::size_t>(at)] : nullptr;
}

int CatalogProductModel::rowOfVariant(const QString& variant) const {
    const std::string wanted = variant.toStdString();
    for (std::size_t row = 0; row < _rows.size(); ++row) {
        const auto* product = productAt(static_cast<int>(row));
        if (product && product->variantId() == wanted) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

int CatalogProductModel::rowCount(const QModelIndex& parent) const {
    // A flat list: an item has no children, so a valid parent gives 0.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

CatalogProductModel::Shown CatalogProductModel::shownOf(int row) const {
    Shown shown;
    const CatalogProduct* product = productAt(row);
    if (!product) {
        // A product that is gone gives an empty snapshot, which compares as different in refresh()
        // and so clears its tile.
        return shown;
    }
    shown.variant = toQString(product->variantId());
    shown.name = toQString(product->name());
    if (const auto cover = product->coverHash()) {
        shown.cover = toQString(*cover);
    }
    try {
        shown.figures = _figures ? _figures(*product) : Figures{};
    } catch (const std::exception& error) {
        // A malformed price record shows as 0 rather than break the grid.
        qCInfo(lcCatalogTiles) << "tile figures failed:" << error.what();
    }
    return shown;
}

const CatalogProductModel::Shown& CatalogProductModel::shown(int row) const {
    auto it = _painted.find(row);
    // Filled on first request, even from const calls such as data(); refresh() later compares
    // against exactly these values.
    if (it == _painted.end()) {
        it = _painted.emplace(row, shownOf(row)).first;
    }
    return it->second;
}

QString CatalogProductModel::availabilityText(std::int64_t milli) const {
    // Zero and negative stock read the same in both modes, in line with AvailableRole, which needs
    // more than 0.
    if (milli <= 0) {
        return AppStrings::text("Stock épuisé");
    }
    return _quota ? AppStrings::format("Quota : {0}", {quantityText(milli)})
                  : AppStrings::format("Disponible : {0}", {quantityText(milli)});
}

QVariant CatalogProductModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    // An exception must not travel through Qt's view code, so a failing role is logged and gives
    // an empty value.
    try {
        const Shown& s = shown(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return s.name;
        case VariantRole:
            return s.variant;
        case PriceTextRole:
            return fcfa(s.figures.priceXof);
        case AvailabilityTextRole:
            return availabilityText(s.figures.availableMilli);
        case AvailableRole:
            return s.figures.availableMilli > 0;
        case CoverHashRole:
            return s.cover ? QVariant(*s.cover) : QVariant();
        default:
            return {};
        }
    } catch (const std::exception& error) {
        qCWarning(lcCatalogTiles) << "tile data failed:" << error.what();
        return {};
    }
}

Qt::ItemFlags CatalogProductModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // While disabled, items lose ItemIsEnabled; the view's click and key handlers test that flag,
    // so nothing can be activated.
    return _enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::ItemNeverHasChildren;
}

// ---- ProductPictureCache ----

namespace {
// Enough for the tiles of a few screens of scrolling; beyond it the cache starts over (visible tiles read
// their pictures again).
constexpr std::size_t kMaxPictures = 512;
} // namespace

ProductPictureCache::ProductPictureCache(StoreController& controller, QObject* parent)
    : QObject(parent), _controller(controller), _journal(controller.journalSerial()) {}

ProductPictureCache::~ProductPictureCache() = default;

// A new journal serial makes all held pictures stale. Advancing _journalReads also drops reads
// still under way, so an answer from the old journal cannot land in the new cache.
void ProductPictureCache::checkJournal() {
    if (_controller.journalSerial() != _journal) {
        _journal = _controller.journalSerial();
        _entries.clear();
        _journalReads.advance();
    }
}

// Called while painting, so it never waits: it returns the picture held or an empty one, and
// starts a read when needed. The `changed` signal later brings the repaint that picks up the
// result.
ProductPictureCache::Picture ProductPictureCache::picture(const QString& hash, qreal width, qreal ratio) {
    checkJournal();
    auto it = _entries.find(hash);
    if (it == _entries.end()) {
        // Checked before adding, so the cache holds at most 512 entries.
        if (_entries.size() >= kMaxPictures) {
            _entries.clear();
        }
        it = _entries.emplace(hash, Entry{}).first;
        startRead(hash, it->second, width, ratio);
        return {};
    }
    Entry& entry = it->second;
    if (entry.loading) {
        // The answer is decoded for the size asked last; meanwhile the picture held, if any, stands in.
        entry.wantedWidth = width;
        entry.wantedRatio = ratio;
        return {entry.pixmap, entry.broken};
    }
    // A picture known to be absent is not read again at each paint; forgetMissing() allows a new
    // try.
    if (entry.missing) {
        return {};
    }
    // Copied before startRead, which may replace the pixmap in the entry before it returns.
    const Picture held{entry.pixmap, entry.broken};
    // Compares the width a picture would be decoded at, not the width asked for, so requests that
    // lead to the same decode size do not cause a new read.
    if (entry.decodedWidth != StoredProductImage::decodeWidth(width, ratio) || entry.decodedRatio != ratio) {
        // Another size: the file is read again rather than kept beside every picture. The picture held stands in
        // even when the journal answers at once: the new one comes with `changed`, as a later answer would.
        startRead(hash, entry, width, ratio);
    }
    return held;
}

std::size_t ProductPictureCache::heldBytes() const {
    std::size_t bytes = 0;
    for (const auto& [hash, entry] : _entries) {
        if (!entry.pixmap.isNull()) {
            // Depth is in bits: a 100 x 100 picture at 32 bits counts as 40,000 bytes.
            bytes += std::size_t(entry.pixmap.width()) * std::size_t(entry.pixmap.height()) *
                     std::size_t(entry.pixmap.depth()) / 8;
        }
    }
    return bytes;
}

void ProductPictureCache::startRead(const QString& hash, Entry& entry, qreal width, qreal ratio) {
    // These fields must be set before readOf is called. The coroutine runs at once up to its first
    // real wait and may even finish, and it ignores an entry that is not marked as loading.
    entry.loading = true;
    entry.wantedWidth = width;
    entry.wantedRatio = ratio;
    ++_reads;
    (void)readOf(QPointer<ProductPictureCache>(this), hash);
}

void ProductPictureCache::forgetMissing() {
    // Erased entries are read afresh at the next paint. Entries still loading stay, as their
    // answer needs them.
    std::erase_if(_entries, [](const auto& entry) { return !entry.second.loading && entry.second.missing; });
}

// The hash is taken by value because the coroutine outlives the call, and the caller's string may
// be gone when it resumes.
QCoro::Task<> ProductPictureCache::readOf(QPointer<ProductPictureCache> self, QString hash) {
    std::optional<QByteArray> bytes;
    try {
        // From the journal only: a tile never downloads a picture. Another journal meanwhile drops the answer.
        bytes = co_await self->_lifetime.wait(self->_controller.loadProductImage(hash, false), self->_journalReads);
    } catch (const std::exception& error) {
        qCInfo(lcCatalogTiles) << "product picture read failed:" << error.what();
        bytes.reset();
    } catch (...) {
        // What is not an ordinary exception may be the signal to stop, which rethrowIfStopped must
        // pass on; anything else counts as a missing picture.
        rethrowIfStopped();
        bytes.reset();
    }
    // Looked up again after the wait, since the map may have been cleared meanwhile and a
    // reference taken earlier would dangle.
    const auto it = self->_entries.find(hash);
    if (it == self->_entries.end() || !it->second.loading) {
        co_return; // the cache started over meanwhile
    }
    Entry& entry = it->second;
    entry.loading = false;
    // Missing means the journal had no bytes; broken, below, means there were bytes that do not
    // decode.
    entry.missing = !bytes.has_value();
    if (bytes) {
        // Decoded at once and the file let go: the cache keeps the picture it shows.
        entry.pixmap = StoredProductImage::decodePicture(*bytes, entry.wantedWidth, entry.wantedRatio);
        entry.broken = entry.pixmap.isNull();
        // Recorded for a broken picture too. Otherwise picture() would see a size mismatch and
        // start a new read at every repaint.
        entry.decodedWidth = StoredProductImage::decodeWidth(entry.wantedWidth, entry.wantedRatio);
        entry.decodedRatio = entry.wantedRatio;
    } else {
        entry.pixmap = QPixmap();
        entry.broken = false;
    }
    Q_EMIT self->changed();
}

// ---- CatalogProductDelegate ----

CatalogProductDelegate::CatalogProductDelegate(ProductPictureCache& pictures, QObject* parent)
    : QStyledItemDelegate(parent), _pictures(pictures) {}

void CatalogProductDelegate::setCellWidth(int width) {
    // At least 1, so a very narrow view cannot produce an empty or negative cell.
    width = std::max(width, 1);
    if (width != _cellWidth) {
        _cellWidth = width;
        // An invalid index stands for all items here. It is sent only on a real change, so a
        // resize that leaves the cell width alone causes no extra layout.
        Q_EMIT sizeHintChanged(QModelIndex());
    }
}

QSize CatalogProductDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(_cellWidth, kTileHeight);
}

QRect CatalogProductDelegate::tileRect(const QRect& cell) {
    const int width = std::min(kMaxTileWidth, cell.width());
    // Centres the tile in its column: a 240 px cell leaves 10 px on each side of a 220 px tile.
    return QRect(cell.left() + (cell.width() - width) / 2, cell.top(), width, std::min(kTileHeight, cell.height()));
}

namespace {

// A line of text is laid out in the direction of its own first strong character, and stands at the leading edge
// of the layout (the right one on a mirrored Arabic screen), like the texts around it, whatever its language.
Qt::Alignment alignmentOf(Qt::LayoutDirection layout) {
    // AlignAbsolute stops Qt from swapping left and right again for right-to-left text.
    return (layout == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
}
int directionFlagOf(const QString& text) {
    return text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
}

// The name on two lines at most, the second one elided when the name goes on.
void drawName(QPainter& painter, const QRect& box, const QString& name, const QFont& font,
              Qt::LayoutDirection direction) {
    QTextLayout layout(name, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(name.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    option.setAlignment(alignmentOf(direction));
    layout.setTextOption(option);
    const QFontMetrics metrics(font);
    layout.beginLayout();
    qreal y = 0;
    int shown = 0;
    QString last;
    for (int n = 0; n < 2; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(box.width());
        line.setPosition(QPointF(0, y));
        y += metrics.lineSpacing();
        ++shown;
        // The second line stops before the name's end, so everything from that line's start is
        // elided to one line. If line two starts at character 24 of 60, the text from 24 on is
        // shortened to the box width.
        if (n == 1 && line.textStart() + line.textLength() < name.size()) {
            last = metrics.elidedText(name.mid(line.textStart()), Qt::ElideRight, box.width());
        }
    }
    layout.endLayout();
    painter.save();
    painter.setFont(font);
    for (int n = 0; n < shown; ++n) {
        const QTextLine line = layout.lineAt(n);
        if (n == 1 && !last.isEmpty()) {
            const QRect lineBox(box.left(), box.top() + qRound(line.y()), box.width(), metrics.lineSpacing());
            // The elided text is no longer part of the layout, so it is drawn by hand at the place
            // the second line had.
            painter.drawText(lineBox, int(alignmentOf(direction)) | Qt::AlignVCenter | directionFlagOf(name), last);
        } else {
            line.draw(&painter, box.topLeft());
        }
    }
    painter.restore();
}

} // namespace

void CatalogProductDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    try {
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // Both must agree: the view as a whole and the model's own flag for this item.
        const bool enabled = option.state.testFlag(QStyle::State_Enabled) && (index.flags() & Qt::ItemIsEnabled);
        const Qt::LayoutDirection direction = option.direction;
        const QRect tile = tileRect(option.rect);

        // The panel of a raised tool button, as the tiles have always looked.
        QStyleOptionToolButton button;
        button.initFrom(widget);
        button.rect = tile;
        button.direction = direction;
        button.subControls = QStyle::SC_ToolButton;
        // Assigned rather than added to: initFrom copied the state of the whole view, whose focus
        // or hover would otherwise show on every tile.
        button.state = QStyle::State_Raised;
        if (enabled) {
            button.state |= QStyle::State_Enabled;
        } else {
            button.palette.setCurrentColorGroup(QPalette::Disabled);
        }
        if (option.state.testFlag(QStyle::State_MouseOver) && enabled) {
            button.state |= QStyle::State_MouseOver;
        }
        if (option.state.testFlag(QStyle::State_HasFocus)) {
            button.state |= QStyle::State_HasFocus;
        }
        style->drawComplexControl(QStyle::CC_ToolButton, &button, painter, widget);

        const QPalette::ColorGroup group = enabled ? QPalette::Active : QPalette::Disabled;
        const QColor text = option.palette.color(group, QPalette::WindowText);
        const QRect body = tile.adjusted(8, 8, -8, -8);
        // Boxes are laid out left to right and mirrored inside the tile for right-to-left screens,
        // so the picture and the sign swap sides.
        const auto visual = [&](const QRect& r) {
            return QStyle::visualRect(direction, tile, r);
        };

        // The picture, from the journal only.
        const QRect pictureBox = visual(QRect(body.left(), body.top(), kPictureWidth, kPictureHeight));
        ProductPictureCache::Picture picture;
        const QVariant hash = index.data(CatalogProductModel::CoverHashRole);
        if (hash.isValid()) {
            // On a high-density screen the picture is decoded with more pixels for the same box.
            const qreal ratio = widget ? widget->devicePixelRatioF() : 1.0;
            picture = _pictures.picture(hash.toString(), kPictureWidth, ratio);
        }
        StoredProductImage::paintPicture(*painter, QRectF(pictureBox), picture.pixmap, picture.broken);

        // The add sign in the primary colour, or the blocked sign in the error colour.
        QFont bold = option.font;
        bold.setBold(true);
        const bool available = index.data(CatalogProductModel::AvailableRole).toBool();
        painter->save();
        painter->setFont(bold);
        QColor signColour = available ? option.palette.color(group, QPalette::Highlight) : QColor(0xc6, 0x28, 0x28);
        if (!enabled) {
            signColour.setAlphaF(0.38f);
        }
        painter->setPen(signColour);
        const QString sign = available ? QStringLiteral("+") : QStringLiteral("⊘");
        const QFontMetrics boldMetrics(bold);
        const int signWidth = boldMetrics.horizontalAdvance(sign);
        // QRect::right() is the last pixel inside, hence the + 1: with the edge at 211 and a sign
        // 10 wide, the box runs from 202 to 211.
        const QRect signBox = visual(QRect(body.right() - signWidth + 1, body.top(), signWidth, boldMetrics.height()));
        painter->drawText(signBox, Qt::AlignCenter, sign);
        painter->restore();

        const QFontMetrics metrics(option.font);
        painter->save();
        painter->setPen(text);
        int y = body.top() + kPictureHeight + 2;
        const QRect nameBox(body.left(), y, body.width(), 2 * metrics.lineSpacing());
        drawName(*painter, nameBox, index.data(Qt::DisplayRole).toString(), option.font, direction);
        // A name that fits on one line takes one, and the price moves up under it instead of
        // leaving a gap.
        const int nameLines = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) > body.width() ? 2 : 1;
        y += nameLines * metrics.lineSpacing();
        painter->setFont(option.font);
        for (const int role :
             {int(CatalogProductModel::PriceTextRole), int(CatalogProductModel::AvailabilityTextRole)}) {
            const QString line = index.data(role).toString();
            const QRect box(body.left(), y, body.width(), metrics.lineSpacing());
            painter->drawText(box, int(alignmentOf(direction)) | Qt::AlignVCenter | directionFlagOf(line),
                              metrics.elidedText(line, Qt::ElideRight, body.width()));
            y += metrics.lineSpacing();
        }
        painter->restore();

        // The tile the keyboard is on wears a ring of the primary colour, which the panel alone hardly shows.
        if (option.state.testFlag(QStyle::State_HasFocus)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(option.palette.color(QPalette::Active, QPalette::Highlight), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(tile).adjusted(1, 1, -1, -1), 6, 6);
            painter->restore();
        }
    } catch (const std::exception& error) {
        qCWarning(lcCatalogTiles) << "tile paint failed:" << error.what();
    } catch (...) {
        qCWarning(lcCatalogTiles) << "tile paint failed";
    }
}

bool CatalogProductDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    if (event && view && event->type() == QEvent::ToolTip && index.isValid()) {
        const QString name = index.data(Qt::ToolTipRole).toString();
        if (name.isEmpty()) {
            QToolTip::hideText();
        } else {
            // Converted from plain text so that characters such as < in a name are not taken for
            // markup, and so that long names wrap.
            QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal), view,
                               option.rect);
        }
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---- CatalogProductView ----

CatalogProductView::CatalogProductView(StoreController& controller, QWidget* parent)
    : QListView(parent), _pictures(new ProductPictureCache(controller, this)),
      _delegate(new CatalogProductDelegate(*_pictures, this)) {
    // A list that flows left to right and wraps makes the grid. Uniform sizes let the view measure
    // a single item, which holds because the delegate's sizeHint ignores the index.
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    setSpacing(CatalogProductDelegate::kGap / 2);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    // Like the scroll areas of the themed window: no frame, the page showing through.
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    setItemDelegate(_delegate);
    // The signal does not say which picture arrived, so the whole visible part is repainted.
    connect(_pictures, &ProductPictureCache::changed, this, [this] { viewport()->update(); });
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && (index.flags() & Qt::ItemIsEnabled)) {
            Q_EMIT productActivated(index);
        }
    });
    fitColumns();
}

CatalogProductModel* CatalogProductView::productModel() const {
    // Null when no model is set or when it is of another type.
    return qobject_cast<CatalogProductModel*>(model());
}

void CatalogProductView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        const QModelIndex index = currentIndex();
        if (index.isValid() && (index.flags() & Qt::ItemIsEnabled)) {
            Q_EMIT productActivated(index);
        }
        // Accepted even when nothing is activated, so the key does not go on to a parent widget.
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void CatalogProductView::resizeEvent(QResizeEvent* event) {
    // Done before the base class handles the resize, so its layout already uses the new cell
    // width.
    fitColumns();
    QListView::resizeEvent(event);
}

void CatalogProductView::fitColumns() {
    // Tiles of at most 220 px, 8 px apart, as many columns as the width holds; the columns share the width
    // and each tile stands in the middle of its column. The list lays its items out in the width it has
    // without a vertical scroll bar, less the bar's room when the bar may appear, starting half a gap in.
    const int gap = CatalogProductDelegate::kGap;
    int width = maximumViewportSize().width();
    if (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded) {
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
        if (style()->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, this)) {
            width -= style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, this);
        }
    }
    // For 950 px with a gap of 8: 946 usable, 946 / 228 = 4 columns, cells of 946 / 4 - 8 = 228,
    // each with a 220 px tile in the middle. A view without a usable width yet is treated as 600
    // px wide.
    width = width > gap ? width - gap / 2 : 600;
    // A view narrower than one tile still gets one column, and tileRect then shrinks the tile to
    // the cell.
    const int columns = std::max(1, width / (CatalogProductDelegate::kMaxTileWidth + gap));
    _columns = columns;
    _delegate->setCellWidth(width / columns - gap);
}

} // namespace tlr
