// The imported products and online orders of the marketplace link screen: the card texts, the list model and its
// delegate.

#include "tellaro_app/workspace/link/qvo_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/shop_identity.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/product_attributes.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>


#include "link_values.h"

namespace tlr {

using namespace link_values;

namespace {

// Turns the JSON rows of the screen into the cards of a Qt list. setRows puts a view name and its
// rows into the model together; the model then answers the delegate through roles, with texts made
// on demand from the JSON. Unfolded rows are remembered by key rather than by position, so they
// stay unfolded when a reload moves them. Toggling a row announces a new layout, after which the
// delegate measures and paints it again. Measuring, painting and click testing rely on the same
// line and cover sizes, so they have to change together.
constexpr int kCardPadding = 12;
// Height of one text line in an unfolded card: sizeHint and largeCover multiply it by the line
// count, and paint steps down by it.
constexpr int kLineHeight = 20;
} // namespace

// Whole amounts pass unchanged and fractional ones lose their fraction, so 1250.9 is shown as
// 1250. Null, or a text such as "1500", is not a JSON number and gives the "not given" wording
// rather than a price of zero.
QString _money(const nlohmann::json& amount) {
    if (amount.is_number_integer()) {
        return fcfa(amount.get<std::int64_t>());
    }
    if (amount.is_number()) {
        return fcfa(std::int64_t(amount.get<double>()));
    }
    return t("Non renseigné");
}

// ---- Card texts ----

QString QvoImportedProductTexts::key(const nlohmann::json& product) {
    // The number 42 and the text "42" both give "product-42", so a change of JSON type between two
    // answers does not fold an open card.
    return QStringLiteral("product-") + shown(qvoMember(product, "woo_id"));
}

// A name that is null, empty or not a text falls back to the platform reference, so that the card
// still has something to identify it.
QString QvoImportedProductTexts::title(const nlohmann::json& product) {
    const auto& name = qvoMember(product, "name");
    if (name.is_string() && !name.get<std::string>().empty()) {
        return QString::fromStdString(name.get<std::string>());
    }
    return AppStrings::format("Référence {0}", {shown(qvoMember(product, "woo_id"))});
}

// The cases are tried in order: a withdrawn product says so and nothing else, a variable product
// gives its variant count, and the rest show type, price and stock.
QString QvoImportedProductTexts::subtitle(const nlohmann::json& product) {
    // Only the JSON boolean true matches here; 1 or the text "true" compares unequal.
    if (qvoMember(product, "deleted") == true) {
        return t("Retiré de la plateforme");
    }
    if (qvoMember(product, "type") == "variable") {
        const auto& ids = qvoMember(product, "variation_ids");
        // Anything but an array counts as zero variants, so the subtitle can still be made from an
        // odd answer.
        const qint64 n = ids.is_array() ? qint64(ids.size()) : 0;
        return AppStrings::format("Produit variable • {0} variantes", {n});
    }
    const auto& stock = qvoMember(product, "stock_quantity");
    // Null means that stock is not tracked, which differs from a stock of 0, shown as "0".
    const QString stockText = stock.is_null() ? t("non suivi") : shown(stock);
    return AppStrings::format(
        "{0} • {1} hors commission • Stock en ligne : {2}",
        {AppStrings::text(productTypeLabel(product)), _money(qvoMember(product, "price_xof")), stockText});
}

// Builds the lines of an unfolded card. Their number sets the height of the row through linesRole
// and extraLines, so a line added here makes room for itself.
QStringList QvoImportedProductTexts::details(const nlohmann::json& product) {
    QStringList lines;
    lines << AppStrings::format("Référence plateforme : {0} • Référence interne : {1}",
                                {shown(qvoMember(product, "woo_id")), shown(qvoMember(product, "sku"))});
    const auto& parent = qvoMember(product, "parent_id");
    // The number test comes first because get<double>() throws on a text. A parent of 0 or null
    // adds no line.
    if (parent.is_number() && parent.get<double>() > 0) {
        lines << AppStrings::format("Variante du produit nº {0}", {shown(parent)});
    }
    // Drawing never fails: categories or attributes the server sent malformed are left out of the card.
    try {
        // The label is worked out before anything is appended, so a throw leaves the list as it
        // was.
        const QString categories = QString::fromStdString(productCategoryLabel(product));
        if (!categories.isEmpty()) {
            lines << AppStrings::format("Catégories : {0}", {categories});
        }
    } catch (const std::exception&) {
    }
    // Presence of the field decides, not its value: a null online price still gets a line, which
    // reads as not given. The commission below follows the same rule.
    if (product.is_object() && product.contains("online_price_xof")) {
        lines << AppStrings::format("Prix du site : {0}", {_money(qvoMember(product, "online_price_xof"))});
    }
    if (product.is_object() && product.contains("platform_commission_xof")) {
        lines << AppStrings::format("Commission déduite : {0}",
                                    {_money(qvoMember(product, "platform_commission_xof"))});
    }
    try {
        // Held in a local because items() only refers to its object; looping over the items() of a
        // temporary would read a destroyed value.
        const nlohmann::json attributes = productAttributes(qvoMember(product, "variation_attributes"));
        for (const auto& [name, value] : attributes.items()) {
            lines << QString::fromStdString(name) + labelColon() + shown(value);
        }
    } catch (const std::exception&) {
    }
    return lines;
}

// The first image is the cover. No image, or image data that makes productImages throw, gives
// nullopt, and the card is then drawn with an empty picture.
std::optional<QString> QvoImportedProductTexts::coverHash(const nlohmann::json& product) {
    try {
        const auto images = productImages(product);
        if (!images.empty()) {
            return shown(qvoMember(images.front(), "hash"));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// An empty text still counts as a note. extraLines and paint both test the optional and not its
// content, so the measured and painted lines agree.
std::optional<QString> QvoImportedProductTexts::note(const nlohmann::json& product) {
    const auto& value = qvoMember(product, "import_note");
    if (value.is_string()) {
        return AppStrings::text(QString::fromStdString(value.get<std::string>()));
    }
    return std::nullopt;
}

// contains() has to come before the square brackets: on a const JSON object, reading a missing key
// that way is undefined behaviour.
bool QvoImportedProductTexts::inShopCatalog(const nlohmann::json& product) {
    return product.is_object() && product.contains("local_variant_id") && !product["local_variant_id"].is_null();
}

// ---- Model ----

QvoLinkModel::QvoLinkModel(StoreController& controller, QObject* parent)
    : QAbstractListModel(parent), _controller(controller) {}

// _covers owns its pictures through unique_ptr, and destroying them needs the complete
// StoredProductImage type, which is included above.
QvoLinkModel::~QvoLinkModel() = default;

// The list is flat: a valid parent is a row, and rows have no children, as Qt expects of a list
// model.
int QvoLinkModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

// Replaces the view and its rows in one model reset while carrying over the pictures still in use.
// With covers A and B held and new rows using B, C and B, B is moved over, C is created, the
// second B is skipped and A is destroyed.
void QvoLinkModel::setRows(std::string view, std::vector<nlohmann::json> rows) {
    // Polling often brings the same rows again. Returning here avoids a reset, which would cost
    // the list its selection and its index widgets.
    if (view == _view && rows == _rows) {
        return;
    }
    beginResetModel();
    _view = std::move(view);
    _rows = std::move(rows);
    std::map<QString, std::unique_ptr<StoredProductImage>> kept;
    if (_view == "products") {
        for (const auto& row : _rows) {
            const auto hash = QvoImportedProductTexts::coverHash(row);
            // Products sharing a hash share one picture. The check also keeps the lookup below
            // from meeting an entry whose pointer has already been moved out.
            if (!hash || kept.count(*hash)) {
                continue;
            }
            auto found = _covers.find(*hash);
            if (found != _covers.end()) {
                kept.emplace(*hash, std::move(found->second));
                continue;
            }
            auto image = std::make_unique<StoredProductImage>(&_controller, *hash, QvoLinkDelegate::kLargeCover,
                                                              QvoLinkDelegate::kLargeCover, std::nullopt, false);
            // The whole range is repainted because several rows may use this picture and their
            // positions may have changed since the load began. The empty check avoids building an
            // index for row -1.
            connect(image.get(), &StoredProductImage::loaded, this, [this] {
                if (!_rows.empty()) {
                    Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
                }
            });
            kept.emplace(*hash, std::move(image));
        }
    }
    // Must happen before endResetModel, since views ask for sizes again after it and cover() looks
    // in _covers. In the orders view kept is empty, so the pictures are released.
    _covers = std::move(kept);
    endResetModel();
}

// The identity under which a row is remembered in _expanded. A row out of range gives an empty
// string.
QString QvoLinkModel::expansionKey(int row) const {
    if (row < 0 || row >= rowCount()) {
        return QString();
    }
    const auto& value = _rows[std::size_t(row)];
    return _view == "orders" ? OnlineOrderCard::expansionKey(value) : QvoImportedProductTexts::key(value);
}

// Built anew on each call from the JSON and the controller's clock, so nothing has to be
// invalidated when the rows change.
OnlineOrderRow QvoLinkModel::orderRow(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    return OnlineOrderCard::row(_rows[std::size_t(row)], _controller.clock());
}

namespace {

// Orders with nothing to unfold. expanded() and toggle() both ask this, so that what can be opened
// and what reads as open stay in step.
bool plainOrderRow(const nlohmann::json& order) {
    return qvoMember(order, "deleted") == true || OnlineOrderCard::malformed(order);
}

} // namespace

bool QvoLinkModel::expanded(int row) const {
    if (row < 0 || row >= rowCount() || _expanded.count(expansionKey(row)) == 0) {
        return false;
    }
    // A key can outlive the state it was set in: an order unfolded earlier and deleted since still
    // has its key in _expanded, yet has to read as folded.
    return _view != "orders" || !plainOrderRow(_rows[std::size_t(row)]);
}

void QvoLinkModel::toggle(int row) {
    if (row < 0 || row >= rowCount()) {
        return;
    }
    if (_view == "orders" && plainOrderRow(_rows[std::size_t(row)])) {
        // A deleted or unreadable order has nothing to unfold.
        return;
    }
    const QString key = expansionKey(row);
    // erase() returns how many keys it removed, so 0 means the row was folded and the key is
    // added.
    if (!_expanded.erase(key)) {
        _expanded.insert(key);
    }
    // The height of the row has changed, not just its content: the layout signals make the view
    // place its rows again, and dataChanged repaints this one.
    Q_EMIT layoutAboutToBeChanged();
    Q_EMIT layoutChanged();
    Q_EMIT dataChanged(index(row), index(row));
}

// The model keeps ownership. The pointer holds until the next setRows, which may destroy the
// picture, so callers fetch it again each time.
StoredProductImage* QvoLinkModel::cover(int row) const {
    if (_view != "products" || row < 0 || row >= rowCount()) {
        return nullptr;
    }
    const auto hash = QvoImportedProductTexts::coverHash(_rows[std::size_t(row)]);
    if (!hash) {
        return nullptr;
    }
    const auto found = _covers.find(*hash);
    return found == _covers.end() ? nullptr : found->second.get();
}

QVariant QvoLinkModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& row = _rows[std::size_t(index.row())];
    const bool orders = _view == "orders";
    switch (role) {
    case keyRole:
        return orders ? OnlineOrderCard::key(row) : QvoImportedProductTexts::key(row);
    case Qt::DisplayRole:
        return orders ? orderRow(index.row()).title : QvoImportedProductTexts::title(row);
    case subtitleRole:
        return orders ? orderRow(index.row()).subtitle() : QvoImportedProductTexts::subtitle(row);
    case expandedRole:
        return expanded(index.row());
    case linesRole: {
        // Orders give no lines, since their details are shown by an OnlineOrderCard widget placed
        // over the row.
        if (orders || !expanded(index.row())) {
            return QStringList();
        }
        return QvoImportedProductTexts::details(row);
    }
    case Qt::AccessibleTextRole:
        // Title and subtitle are joined for screen readers, reusing the roles above so that the
        // spoken and the drawn texts cannot differ.
        return data(index, Qt::DisplayRole).toString() + QStringLiteral(", ") + data(index, subtitleRole).toString();
    default:
        return {};
    }
}

// ---- Delegate ----

QvoLinkDelegate::QvoLinkDelegate(QvoLinkModel& model, QObject* parent) : QStyledItemDelegate(parent), _model(model) {}

namespace {

// Counts the lines under the small cover: the detail lines, then one each for the import note and
// the shop catalogue mention. paint draws the same set, so a product with 4 details and a note
// counts 5.
int extraLines(const QvoLinkModel& model, int row) {
    const QModelIndex index = model.index(row);
    int lines = int(model.data(index, QvoLinkModel::linesRole).toStringList().size());
    if (model.expanded(row) && model.view() == "products") {
        const auto& product = model.rows()[std::size_t(row)];
        lines += QvoImportedProductTexts::note(product) ? 1 : 0;
        lines += QvoImportedProductTexts::inShopCatalog(product) ? 1 : 0;
    }
    return lines;
}

} // namespace

// Where the large cover sits, for click testing: below the small cover and the given number of
// lines, and aligned with the text column. Five lines put it 100 pixels lower than none.
QRect QvoLinkDelegate::largeCover(const QStyleOptionViewItem& option, int lineCount) {
    const QRect box = option.rect.adjusted(6, 4, -6, -4);
    const int top = box.top() + kCardPadding + kCover + 6 + lineCount * kLineHeight;
    const int left = box.left() + kCardPadding + kCover + 12;
    return QRect(left, top, kLargeCover, kLargeCover);
}

QSize QvoLinkDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int fullWidth = option.rect.width() > 0 ? option.rect.width() : 600;
    if (_model.view() == "orders") {
        const auto* view = qobject_cast<const QAbstractScrollArea*>(parent());
        const QWidget* viewport = view ? view->viewport() : nullptr;
        // The viewport's width is preferred to the option's, as the text of an order wraps and its
        // height depends on the real width. 600 serves only when neither gives a width.
        const int width = viewport && viewport->width() > 0 ? viewport->width() : fullWidth;
        // An unfolded order is as tall as its card widget needs at this width; without a card the
        // height comes from the painted row.
        if (QWidget* card = cardOf ? cardOf(index.row()) : nullptr) {
            return QSize(0, card->heightForWidth(width));
        }
        // No width of its own: a row spans the viewport, so the list never needs a sideways scroll bar.
        return QSize(0, OnlineOrderCard::rowHeight(_model.orderRow(index.row()), option.font, width));
    }
    // The final 8 covers the 4 pixels left free above and below the box that paint draws.
    int height = kCardPadding * 2 + kCover + 8;
    if (_model.expanded(index.row())) {
        // Three extra lines add 3 * 20 + 6 = 66 pixels; the large cover adds its own side and 8
        // more.
        height += extraLines(_model, index.row()) * kLineHeight + 6;
        if (_model.cover(index.row())) {
            height += kLargeCover + 8;
        }
    }
    return QSize(0, height);
}

void QvoLinkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Paint code never throws into Qt.
    if (_model.view() == "orders") {
        try {
            // An unfolded order's card covers its row and draws itself.
            if (!(cardOf && cardOf(index.row()))) {
                OnlineOrderCard::paintRow(*painter, option.rect, _model.orderRow(index.row()), option.font,
                                          option.direction == Qt::RightToLeft);
            }
        } catch (...) {
        }
        return;
    }
    try {
        const CorvelTheme& theme = currentTheme();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect box = option.rect.adjusted(6, 4, -6, -4);
        painter->setPen(theme.outlineVariant);
        painter->setBrush(theme.surface);
        painter->drawRoundedRect(box, 10, 10);

        const int row = index.row();
        const bool products = _model.view() == "products";
        int textLeft = box.left() + kCardPadding;
        if (products) {
            const QRectF coverBox(box.left() + kCardPadding, box.top() + kCardPadding, kCover, kCover);
            StoredProductImage* cover = _model.cover(row);
            // Without a cover an empty pixmap is passed, so the frame keeps its place and the
            // titles stay aligned from card to card.
            StoredProductImage::paintPicture(*painter, coverBox, cover ? cover->picture() : QPixmap(),
                                             cover && cover->broken());
            textLeft += kCover + 12;
        }
        // Width left for text inside the right padding. Texts are elided to it, because the row
        // height allows one line for each of them.
        const int width = box.right() - kCardPadding - textLeft;
        QFont titleFont = option.font;
        titleFont.setWeight(QFont::DemiBold);
        painter->setFont(titleFont);
        painter->setPen(theme.onSurface);
        painter->drawText(
            QRect(textLeft, box.top() + kCardPadding, width, 24), Qt::AlignLeading | Qt::AlignVCenter,
            painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
        painter->setFont(option.font);
        painter->setPen(theme.onSurfaceVariant);
        painter->drawText(QRect(textLeft, box.top() + kCardPadding + 26, width, 24),
                          Qt::AlignLeading | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(index.data(QvoLinkModel::subtitleRole).toString(),
                                                            Qt::ElideRight, width));
        if (_model.expanded(row)) {
            // Details start under the small cover, the same offset from which largeCover counts.
            int y = box.top() + kCardPadding + kCover + 6;
            painter->setPen(theme.onSurface);
            for (const QString& line : index.data(QvoLinkModel::linesRole).toStringList()) {
                painter->drawText(QRect(textLeft, y, width, kLineHeight), Qt::AlignLeading | Qt::AlignVCenter,
                                  painter->fontMetrics().elidedText(line, Qt::ElideRight, width));
                y += kLineHeight;
            }
            if (products) {
                const auto& product = _model.rows()[std::size_t(row)];
                // Note first, then catalogue mention; each moves y down by a line, which puts the
                // large cover below whichever of them are present.
                if (const auto note = QvoImportedProductTexts::note(product)) {
                    painter->setPen(theme.error);
                    painter->drawText(QRect(textLeft, y, width, kLineHeight), Qt::AlignLeading | Qt::AlignVCenter,
                                      painter->fontMetrics().elidedText(*note, Qt::ElideRight, width));
                    y += kLineHeight;
                }
                if (QvoImportedProductTexts::inShopCatalog(product)) {
                    painter->setPen(theme.primary);
                    painter->drawText(QRect(textLeft, y, width, kLineHeight), Qt::AlignLeading | Qt::AlignVCenter,
                                      t("Disponible dans le catalogue du magasin."));
                    y += kLineHeight;
                }
                if (StoredProductImage* cover = _model.cover(row)) {
                    const QRect large(textLeft, y + 4, kLargeCover, kLargeCover);
                    StoredProductImage::paintPicture(*painter, large, cover->picture(), cover->broken());
                }
            }
        }
        painter->restore();
    } catch (...) {
        painter->restore();
    }
}

bool QvoLinkDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease || !index.isValid()) {
        return false;
    }
    // The event type was checked above, so the cast is valid.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const int row = index.row();
    // cover() returns null in the orders view, so a click there goes straight to toggle.
    if (_model.expanded(row) && _model.cover(row)) {
        const QRect large = largeCover(option, extraLines(_model, row));
        if (large.contains(mouse->position().toPoint())) {
            Q_EMIT coverClicked(row);
            return true;
        }
    }
    // A click elsewhere on the row folds or unfolds it. Returning true tells the view that the
    // event has been handled.
    _model.toggle(row);
    return true;
}

} // namespace tlr
