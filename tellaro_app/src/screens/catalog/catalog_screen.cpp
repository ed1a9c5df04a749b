/*
 * Shows the store's products as a list of painted cards under a search field, origin chips and a
 * category choice, either for active products or for inactive ones. A filter change or a
 * controller notification leads to rebuild(), which refreshes the category choice and the search
 * texts, then selects catalogue rows and hands them to the model. Keys of the last state let it
 * stop early when nothing it reads has moved. Cards are not widgets: the delegate paints them, and
 * clicks are matched against the same rectangles. Menu actions carry a product's ID and look it up
 * again when chosen.
 */
#include "tellaro_app/screens/catalog/catalog_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/catalog/categories_screen.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/product_attributes.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/lifetime.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>

#include <exception>
#include <string_view>

Q_LOGGING_CATEGORY(lcCatalogScreen, "tlr.ui.catalog")

namespace tlr {

namespace {

constexpr int kCardHeight = 140;
constexpr int kCardGap = 10;
constexpr int kThumb = 64;
constexpr int kMenuWidth = 40;

// A value that is not a boolean makes both this and isFalse() answer false, so the two are not
// opposites: callers can tell an explicit false from a value that is simply not known.
bool flagOf(const nlohmann::json& product, const char* key) {
    const nlohmann::json& value = member(product, key);
    return value.is_boolean() && value.get<bool>();
}

bool isFalse(const nlohmann::json& product, const char* key) {
    const nlohmann::json& value = member(product, key);
    return value.is_boolean() && !value.get<bool>();
}

// A label that cannot be built becomes an empty text, which linesOf() takes as a product without a
// category line.
QString categoryLabelOf(const nlohmann::json& product) {
    try {
        return toQString(productCategoryLabel(product));
    } catch (const std::exception&) {
        return {};
    }
}

// Only the first image counts as the cover. With no image, or with image data that throws, there
// is no value and paintCard() does not ask the picture cache.
std::optional<QString> coverOf(const nlohmann::json& product) {
    try {
        const auto covers = productImages(product);
        if (!covers.empty()) {
            return toQString(textMember(covers.front(), "hash"));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Anything but an integer is labelled as zero, and a label that throws becomes a plain "0", so a
// bad stock figure never stops the card from being drawn.
QString quantity(const nlohmann::json& value) {
    try {
        return quantityLabel(value.is_number_integer() ? value.get<std::int64_t>() : 0);
    } catch (const std::exception&) {
        return QStringLiteral("0");
    }
}

enum class LineKind { title, normal, error, amber };

// The kind picks the font and the colour in paintCard(); cardLines() uses the text alone.
struct CardLine {
    QString text;
    LineKind kind = LineKind::normal;
};

// The order is also the priority: paintCard() draws from the top and stops when the card is full,
// so the last lines are the first to be lost. A line added near the top can push the cost warning
// off the card.
std::vector<CardLine> linesOf(const nlohmann::json& product, bool inactivePage) {
    std::vector<CardLine> lines;
    lines.push_back({toQString(textMember(product, "name")), LineKind::title});
    const nlohmann::json& price = member(product, "unit_price_xof");
    lines.push_back(
        {AppStrings::format(
             "Réf. {0}  •  {1}",
             {textMember(product, "sku"),
              fcfa(price.is_number_integer() ? std::optional<std::int64_t>(price.get<std::int64_t>()) : std::nullopt)}),
         LineKind::normal});
    const std::string origin = textMember(product, "origin");
    lines.push_back({origin == "local"      ? AppStrings::text("Article local")
                     : origin == "platform" ? AppStrings::text("Importé d’Solbury")
                                            : AppStrings::text("Origine à actualiser"),
                     LineKind::normal});
    lines.push_back({AppStrings::text(productTypeLabel(product)), LineKind::normal});
    if (flagOf(product, "track_units")) {
        lines.push_back({AppStrings::text("Suivi par ID · un identifiant par exemplaire"), LineKind::normal});
    }
    const QString categories = categoryLabelOf(product);
    if (!categories.isEmpty()) {
        lines.push_back({AppStrings::format("Catégories : {0}", {categories}), LineKind::normal});
    }
    if (inactivePage) {
        // The first match wins: a product hidden from Desktop says so even when its source is
        // inactive too, and the last text is left for products switched off here.
        lines.push_back({flagOf(product, "desktop_hidden")   ? AppStrings::text("Supprimé de Desktop")
                         : isFalse(product, "source_active") ? AppStrings::text("Inactif sur Solbury")
                                                             : AppStrings::text("Inactif dans Desktop"),
                         LineKind::error});
    }
    const nlohmann::json& note = member(product, "stock_sync_note");
    if (note.is_string()) {
        lines.push_back({AppStrings::text(toQString(note.get<std::string>())), LineKind::normal});
    }
    // Needs an explicit false: a product without this flag gets no warning.
    if (isFalse(product, "cost_known")) {
        lines.push_back({AppStrings::text("Coût d’achat à renseigner"), LineKind::amber});
    }
    return lines;
}

} // namespace

// Maps a stored category ID that is no longer in the list to "all", so the page does not stay
// empty because of a category that has gone. The stored filter itself is not changed, and it
// applies again if the category comes back.
QString effectiveCategoryFilter(const QString& stored, const std::vector<nlohmann::json>& categories) {
    if (stored == QStringLiteral("all") || stored == QStringLiteral("none")) {
        return stored;
    }
    const std::string wanted = toUtf8(stored);
    for (const auto& category : categories) {
        if (textMember(category, "id") == wanted) {
            return stored;
        }
    }
    return QStringLiteral("all");
}

// The texts are lower-cased here and the query in selectCatalogRows(), which makes the search
// ignore case. A field added here must be added to searchPrintOf() as well, or a change in it
// would leave the cached text as it was.
QString catalogSearchText(const CatalogProduct& product) {
    return (toQString(product.name()) + u' ' + toQString(product.sku()) + u' ' + toQString(product.barcode()) + u' ' +
            toQString(product.categoryLabel()))
        .toLower();
}

// Returns positions in the catalogue, in catalogue order, not product IDs: they mean something
// only for the catalogue they were selected from. The tests run from cheap to costly, with the
// text search last.
std::vector<int> selectCatalogRows(const std::vector<CatalogProduct>& catalog, const std::vector<QString>& texts,
                                   const CatalogFilter& filter, const std::vector<nlohmann::json>& categories) {
    const QString category = effectiveCategoryFilter(filter.category, categories);
    const std::string categoryId = toUtf8(category);
    const std::string origin = toUtf8(filter.origin);
    const QString query = trimmedText(filter.search).toLower();
    std::vector<int> rows;
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        const CatalogProduct& product = catalog[row];
        const bool hidden = product.desktopHidden();
        // With the origin "all", each product belongs to one selection only: active and not hidden
        // goes to the active page, inactive and not hidden to the inactive page, and hidden ones
        // to "archived". That last choice looks at neither the active flag nor the product's
        // origin.
        if (!filter.inactiveOnly) {
            if (hidden || !product.active() || (origin != "all" && product.origin() != origin)) {
                continue;
            }
        } else if (origin == "archived") {
            if (!hidden) {
                continue;
            }
        } else if (hidden || product.active() || (origin != "all" && product.origin() != origin)) {
            continue;
        }
        // The condition is true when the product must be left out: "none" keeps products without a
        // category, "all" drops nothing, and any other value is a category ID the product must
        // have.
        if (category == QStringLiteral("none")  ? !product.hasNoCategory()
            : category != QStringLiteral("all") ? !product.hasCategory(categoryId)
                                                : false) {
            continue;
        }
        if (!query.isEmpty()) {
            // The texts run parallel to the catalogue. A row beyond their end is folded on the
            // spot, so a short or empty list costs time but gives the same result.
            const QString text = row < texts.size() ? texts[row] : catalogSearchText(product);
            if (!text.contains(query)) {
                continue;
            }
        }
        rows.push_back(static_cast<int>(row));
    }
    return rows;
}

// Builds the stock column, one figure per line: physical and reserved for every product, and a
// third line for platform products only.
QString catalogStockText(const nlohmann::json& product) {
    QString text = AppStrings::format("Physique {0}", {quantity(member(product, "physical_milli"))}) + u'\n' +
                   AppStrings::format("Réservé {0}", {quantity(member(product, "reserved_milli"))});
    if (textMember(product, "origin") == "platform") {
        const nlohmann::json& stock = member(product, "platform_stock");
        const nlohmann::json& milli = member(stock, "quantity_milli");
        const nlohmann::json& legacy = member(product, "platform_stock_legacy");
        // An integer quantity wins, then the older value if it is a text, shown as it stands, then
        // a wording for "not quantified". Without the integer test, quantity() would show a
        // missing figure as zero.
        const QString site = milli.is_number_integer() ? quantity(milli)
                             : legacy.is_string()      ? toQString(legacy.get<std::string>())
                                                       : AppStrings::text("non quantifié");
        text += u'\n' + AppStrings::format("Site : {0}", {site});
    }
    return text;
}

// ---- The card painter ----

class CatalogCardDelegate : public QStyledItemDelegate {
public:
    CatalogCardDelegate(CatalogProductModel& model, ProductPictureCache& pictures, bool inactivePage,
                        std::function<bool()> hasMenu, QObject* parent)
        : QStyledItemDelegate(parent), _model(model), _pictures(pictures), _inactivePage(inactivePage),
          _hasMenu(std::move(hasMenu)) {}

    // Every row has the same height, 140 for the card plus 10 for the gap, as
    // setUniformItemSizes(true) on the list requires. A height that varied by product would break
    // the view's layout.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {100, kCardHeight + kCardGap};
    }

    // This and the two functions below serve both painting and the click handler, so what is drawn
    // and what reacts stay in the same place. The gap is taken from the bottom: a cell 150 high
    // holds a card 140 high.
    static QRect cardRect(const QRect& cell) { return cell.adjusted(0, 0, -1, -kCardGap); }
    static QRect thumbRect(const QRect& card, bool rtl) {
        return {rtl ? card.right() - 12 - kThumb : card.left() + 12, card.top() + 12, kThumb, kThumb};
    }
    static QRect menuRect(const QRect& card, bool rtl) {
        return {rtl ? card.left() + 4 : card.right() - 4 - kMenuWidth, card.top() + 8, kMenuWidth, 36};
    }

    // Exceptions end here, because they must not pass through the Qt code that calls the delegate.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        try {
            paintCard(*painter, option, index);
        } catch (const std::exception& error) {
            qCWarning(lcCatalogScreen) << "card paint failed:" << error.what();
        }
    }

private:
    void paintCard(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
        const CatalogProduct* row = _model.productAt(index.row());
        if (!row) {
            return;
        }
        // This copy lives as long as the call, and the product pointer and the references taken
        // from it depend on that.
        const nlohmann::json whole = row->json();
        const nlohmann::json* product = &whole;
        const CorvelTheme& theme = currentTheme();
        const bool rtl = option.direction == Qt::RightToLeft;
        const QRect card = cardRect(option.rect);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(option.state & QStyle::State_HasFocus ? theme.primary : theme.outlineVariant, 1));
        p.setBrush(theme.surface);
        // The half-pixel inset puts the one-pixel outline on pixel centres; with antialiasing it
        // would otherwise be smeared over two rows of pixels.
        p.drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const QRect thumb = thumbRect(card, rtl);
        const std::optional<QString> cover = coverOf(*product);
        ProductPictureCache::Picture picture;
        if (cover) {
            // The device's pixel ratio is passed along with the size so that the picture can be
            // sharp on dense screens. When the cache reports a change, the viewport is painted
            // again and asks once more.
            picture = _pictures.picture(*cover, kThumb, p.device() ? p.device()->devicePixelRatioF() : 1.0);
        }
        StoredProductImage::paintPicture(p, thumb, picture.pixmap, picture.broken);

        const int stockWidth = 150;
        // Room for the menu dots is kept only when there is a menu; otherwise the stock column
        // moves out to the card's edge.
        const int menu = _hasMenu() ? kMenuWidth + 8 : 0;
        const QRect stock(rtl ? card.left() + 8 + menu : card.right() - 8 - menu - stockWidth, card.top() + 12,
                          stockWidth, card.height() - 24);
        // The text takes what is left between thumbnail and stock. For a left-to-right card from x
        // 0 to 599 with a menu, the stock starts at 599 - 8 - 48 - 150 = 393 and the thumbnail
        // ends at 75, so the text starts at 89 and is 381 - 89 = 292 wide. Right to left, the two
        // neighbours swap sides.
        const QRect text(rtl ? stock.right() + 12 : thumb.right() + 14, card.top() + 10,
                         (rtl ? thumb.left() - 14 : stock.left() - 12) -
                             (rtl ? stock.right() + 12 : thumb.right() + 14),
                         card.height() - 20);
        const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
        int y = text.top();
        for (const CardLine& line : linesOf(*product, _inactivePage)) {
            const QFont font = line.kind == LineKind::title ? corvelFont(15, QFont::Bold) : corvelFont(12);
            const QFontMetrics metrics(font);
            p.setFont(font);
            p.setPen(line.kind == LineKind::error   ? theme.error
                     : line.kind == LineKind::amber ? QColor::fromRgba(ErrorNotice::textColor)
                     : line.kind == LineKind::title ? theme.onSurface
                                                    : theme.onSurfaceVariant);
            const QRect lineRect(text.left(), y, text.width(), metrics.height());
            p.drawText(lineRect, Qt::AlignVCenter | start, metrics.elidedText(line.text, Qt::ElideRight, text.width()));
            y += metrics.height() + 1;
            // The test is on where the next line would start: for a card whose top is at 0 the
            // bottom is 139, so no line starts below 131.
            if (y > card.bottom() - 8) {
                break;
            }
        }
        p.setFont(corvelFont(12));
        p.setPen(theme.onSurface);
        p.drawText(stock, Qt::AlignTop | (rtl ? Qt::AlignLeft : Qt::AlignRight), catalogStockText(*product));
        if (menu) {
            const QRect button = menuRect(card, rtl);
            p.setPen(Qt::NoPen);
            p.setBrush(theme.onSurfaceVariant);
            // Three dots of radius 2, their centres 10, 18 and 26 below the top of the click area,
            // which is 36 high.
            for (int dot = 0; dot < 3; ++dot) {
                p.drawEllipse(QPointF(button.center().x(), button.top() + 10 + dot * 8), 2, 2);
            }
        }
        p.restore();
    }

    // Neither the model nor the cache is owned here: both are children of the screen, which
    // creates them before this delegate.
    CatalogProductModel& _model;
    ProductPictureCache& _pictures;
    bool _inactivePage;
    // Asked at each paint rather than stored, so a change in the user's rights shows on the next
    // repaint without a new delegate.
    std::function<bool()> _hasMenu;
};

// ---- CatalogScreen ----

CatalogScreen::CatalogScreen(StoreController& controller, bool inactiveOnly, std::shared_ptr<ProductDialogs> dialogs,
                             QWidget* parent)
    : QWidget(parent), _controller(controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<ProductDialogs>()) {
    // Set before anything else, since the rebuild() at the end of the constructor selects rows by
    // it. The rest of the class also reads it to choose the heading, card lines and menu entries.
    _filter.inactiveOnly = inactiveOnly;
    setObjectName(inactiveOnly ? QStringLiteral("inactive-products") : QStringLiteral("catalog-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(10);
    auto* heading = new QHBoxLayout;
    _heading = new QLabel(this);
    _heading->setObjectName(QStringLiteral("catalog-heading"));
    _heading->setTextFormat(Qt::PlainText);
    _heading->setFont(corvelFont(20, QFont::DemiBold));
    heading->addWidget(_heading, 1);
    // The inactive page has no add button, which is why rebuild() tests the pointer before using
    // it.
    if (!inactiveOnly) {
        _add = new QPushButton(AppStrings::text("Ajouter un article local"), this);
        _add->setObjectName(QStringLiteral("catalog-add-product"));
        connect(_add, &QPushButton::clicked, this, [this] { openAddProduct(); });
        heading->addWidget(_add);
    }
    layout->addLayout(heading);
    layout->addWidget(plainTextLabel(
        inactiveOnly ? AppStrings::text("Réactivez un produit ou supprimez-le de Desktop depuis cette rubrique. Les "
                                        "stocks, ventes et factures restent conservés.")
                     : AppStrings::text("Les articles locaux appartiennent à votre boutique et ne sont pas publiés "
                                        "sur Solbury."),
        this, 13));
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("catalog-search"));
    _search->setPlaceholderText(AppStrings::text("Rechercher un article"));
    _search->setAccessibleName(AppStrings::text("Rechercher un article"));
    _search->setClearButtonEnabled(true);
    connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        _filter.search = text;
        rebuild();
    });
    layout->addWidget(_search);

    auto* chips = new QHBoxLayout;
    _origins = new QButtonGroup(this);
    _origins->setExclusive(true);
    std::vector<std::pair<QString, QString>> origins = {
        {QStringLiteral("all"),
         inactiveOnly ? AppStrings::text("Tous les inactifs") : AppStrings::text("Tous les articles")},
        {QStringLiteral("local"), AppStrings::text("Articles locaux")},
        {QStringLiteral("platform"), AppStrings::text("Solbury")}};
    if (inactiveOnly) {
        origins.emplace_back(QStringLiteral("archived"), AppStrings::text("Produits supprimés"));
    }
    for (const auto& [value, label] : origins) {
        auto* chip = new QPushButton(label, this);
        chip->setObjectName(QStringLiteral("catalog-origin-") + value);
        chip->setCheckable(true);
        chip->setChecked(value == _filter.origin);
        // The chip carries its filter value as a property, and both the click handler and
        // setOrigin() read it back; the label is only for display.
        chip->setProperty("origin", value);
        _origins->addButton(chip);
        chips->addWidget(chip);
    }
    connect(_origins, &QButtonGroup::buttonClicked, this,
            [this](QAbstractButton* chip) { setOrigin(chip->property("origin").toString()); });
    chips->addStretch(1);
    _categoryChoice = new QComboBox(this);
    _categoryChoice->setObjectName(QStringLiteral("catalog-category"));
    _categoryChoice->setAccessibleName(AppStrings::text("Filtrer par catégorie"));
    _categoryChoice->setToolTip(AppStrings::text("Filtrer par catégorie"));
    // The activated signal comes from a choice by the user, not from setCurrentIndex(), so filling
    // the box in rebuildCategories() does not lead back here.
    connect(_categoryChoice, &QComboBox::activated, this, [this](int index) {
        const QString value = _categoryChoice->itemData(index).toString();
        setCategory(value.isEmpty() ? QStringLiteral("all") : value);
    });
    chips->addWidget(_categoryChoice);
    layout->addLayout(chips);

    _pictures = new ProductPictureCache(_controller, this);
    // Starts with no rows; the rebuild() at the end of the constructor supplies them.
    _model = new CatalogProductModel(catalogueOf(_controller), {}, this);
    connect(_model, &QAbstractItemModel::modelReset, this, [this] { ++_resets; });
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("catalog-list"));
    _list->setUniformItemSizes(true);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The clicked signal gives an index but no position, so eventFilter() notes where the button
    // was released.
    _list->viewport()->installEventFilter(this);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setModel(_model);
    // An empty ID asks menuEntries() only whether cards have a menu at all, without looking up a
    // product.
    _list->setItemDelegate(new CatalogCardDelegate(
        *_model, *_pictures, inactiveOnly, [this] { return !menuEntries(QString()).empty(); }, _list));
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        const CatalogProduct* product = _model->productAt(index.row());
        if (!product) {
            return;
        }
        // The release passes through the event filter before the view handles it and emits
        // clicked, so this is the position of the current click, in viewport coordinates like
        // visualRect().
        const QPoint at = _releasedAt;
        const QRect card = CatalogCardDelegate::cardRect(_list->visualRect(index));
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        if (CatalogCardDelegate::menuRect(card, rtl).contains(at)) {
            showMenu(index.row(), _list->viewport()->mapToGlobal(at));
        } else if (CatalogCardDelegate::thumbRect(card, rtl).contains(at)) {
            (void)showProductCover(QPointer<QWidget>(this), QPointer<StoreController>(&_controller), product->json());
        }
    });
    connect(_pictures, &ProductPictureCache::changed, _list->viewport(), qOverload<>(&QWidget::update));
    layout->addWidget(_list, 1);
    _empty = new EmptyState(AppIcon::inbox, AppStrings::text("Aucun article dans cette sélection"),
                            AppStrings::text("Modifiez les filtres. Les produits désactivés sont regroupés dans le "
                                             "menu Produits inactifs."),
                            this);
    _empty->setObjectName(QStringLiteral("catalog-empty"));
    layout->addWidget(_empty, 1);

    // The controller announces many kinds of change with this one signal; rebuild() itself finds
    // out whether the list is concerned.
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
    rebuild();
}

CatalogScreen::~CatalogScreen() = default;

// Also brings the chips into line when the call does not come from a click. The button group
// reports clicks only, so setChecked() does not call this again.
void CatalogScreen::setOrigin(const QString& origin) {
    _filter.origin = origin;
    for (QAbstractButton* chip : _origins->buttons()) {
        chip->setChecked(chip->property("origin").toString() == origin);
    }
    rebuild();
}

// Clearing the key makes rebuildCategories() fill the box and set its current entry again even
// when the categories are the same, so the box shows the filter really in force.
void CatalogScreen::setCategory(const QString& category) {
    _filter.category = category;
    _categoriesShown.clear();
    rebuild();
}

namespace {

// FNV-1a over the length and bytes of each text a product's search text is folded from (name, reference,
// barcode, category names), so that moving bytes from one text to the next changes it.
std::uint64_t searchPrintOf(const CatalogProduct& product) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mixText = [&hash](std::string_view text) {
        // The length goes in first, as a fixed number of bytes. Name "ab" with reference "c"
        // starts with length 2, while "a" with "bc" starts with length 1, so the two feed
        // different bytes to the hash although their letters run the same.
        const std::size_t n = text.size();
        for (std::size_t i = 0; i < sizeof n; ++i) {
            hash = (hash ^ static_cast<unsigned char>(n >> (8 * i))) * 1099511628211ull;
        }
        for (const char c : text) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
    };
    for (const std::string_view text : {product.name(), product.sku(), product.barcode(), product.categoryLabel()}) {
        mixText(text);
    }
    return hash;
}

} // namespace

// Brings the search texts up to date with the catalogue and must run before selectCatalogRows().
// Typing in the search field changes neither revision nor size, so it returns at once and only the
// selection is done again.
void CatalogScreen::rebuildTexts() {
    const auto& catalog = _controller.catalog();
    if (_textsRevision == _controller.catalogRevision() && _textsSize == catalog.size()) {
        return;
    }
    // Most reloads change stock or nothing the search reads: only products whose texts moved are folded again.
    std::vector<std::uint64_t> prints;
    std::vector<QString> texts;
    prints.reserve(catalog.size());
    texts.reserve(catalog.size());
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        prints.push_back(searchPrintOf(catalog[row]));
        // Old and new are compared by row, not by product. A product inserted at the top shifts
        // the others, and rows whose fingerprint no longer matches are folded again: slower, but
        // each text still belongs to its row.
        if (row < _textPrints.size() && _textPrints[row] == prints.back() && row < _texts.size()) {
            texts.push_back(std::move(_texts[row]));
        } else {
            texts.push_back(catalogSearchText(catalog[row]));
        }
    }
    _texts = std::move(texts);
    _textPrints = std::move(prints);
    // Recorded after the lists are in place: rebuild() takes a matching revision as proof that the
    // texts belong to the current catalogue.
    _textsRevision = _controller.catalogRevision();
    _textsSize = catalog.size();
}

// Refills the category box only when its content or the filter in force has changed. Where
// categories are not supported the box is hidden and the last key is left alone.
void CatalogScreen::rebuildCategories() {
    const bool supported = _controller.supportsCategories();
    _categoryChoice->setVisible(supported);
    if (!supported) {
        return;
    }
    const std::vector<nlohmann::json> categories = _controller.categories();
    const QString effective = effectiveCategoryFilter(_filter.category, categories);
    // The key is the filter in force followed by the full content of each category, so a renamed
    // category counts as a change. It is part of RowsKey too, which makes such a change select the
    // rows again.
    std::string shown = toUtf8(effective) + '\n';
    for (const auto& c : categories) {
        shown += c.dump() + '\n';
    }
    if (shown == _categoriesShown) {
        return;
    }
    _categoriesShown = shown;
    // Clearing and filling the box moves its current entry several times; the signals stay blocked
    // until the function ends.
    const QSignalBlocker quiet(_categoryChoice);
    _categoryChoice->clear();
    _categoryChoice->addItem(AppStrings::text("Toutes les catégories"), QStringLiteral("all"));
    _categoryChoice->addItem(AppStrings::text("Sans catégorie"), QStringLiteral("none"));
    for (const auto& c : categories) {
        const nlohmann::json& number = member(c, "platform_category_id");
        const QString origin =
            textMember(c, "origin") == "local"
                ? AppStrings::text("Locale")
                : AppStrings::format("Solbury n° {0}",
                                     {number.is_string() ? textMember(c, "platform_category_id") : number.dump()});
        _categoryChoice->addItem(toQString(textMember(c, "name")) + QStringLiteral(" · ") + origin,
                                 toQString(textMember(c, "id")));
    }
    _categoryChoice->setProperty("key", QStringLiteral("catalog-category-") + effective);
    // findData() answers -1 when nothing matches, and max() turns that into entry 0, all
    // categories.
    _categoryChoice->setCurrentIndex(std::max(0, _categoryChoice->findData(effective)));
}

void CatalogScreen::rebuild() {
    // A page hidden behind another one of the shown window does no catalogue work until it is shown again: with
    // 100 000 products every selection walks them all.
    if (!isVisible() && window()->isVisible()) {
        // showEvent() sees this mark and catches up. A page whose window is itself not yet
        // visible, as during construction, does not stop here and is filled at once.
        _stale = true;
        return;
    }
    _stale = false;
    try {
        if (_add) {
            _add->setVisible(_controller.can(QStringLiteral("catalog.manage")));
            _add->setEnabled(!_controller.busy());
        }
        // Must come before the key is built, because it updates _categoriesShown, which the key
        // contains.
        rebuildCategories();
        // Most notifications are about something else (a refresh starting or ending, a busy flag, a sale that moved
        // the documents and the quotas): the rows were selected from exactly this catalogue and filter already.
        RowsKey key{_controller.catalogRevision(),
                    _controller.catalog().size(),
                    _filter.origin,
                    _filter.category,
                    _filter.search,
                    _categoriesShown};
        // Both tests are needed: the first says the rows were chosen from this state, the second
        // that the search texts are of the same catalogue revision.
        if (_rowsKey && *_rowsKey == key && _textsRevision == key.revision) {
            return;
        }
        rebuildTexts();
        ++_selections;
        const std::vector<int> rows =
            selectCatalogRows(_controller.catalog(), _texts, _filter, _controller.categories());
        if (!_model->setRows(rows)) {
            // Same rows: only what the painted cards show is drawn again, the scroll position stays.
            _list->viewport()->update();
        }
        // Stored only once selection and model have succeeded, so a key in place stands for rows
        // really shown.
        _rowsKey = std::move(key);
        _heading->setText(_filter.inactiveOnly
                              ? AppStrings::format("Produits inactifs · {0} référence(s)", {rows.size()})
                              : AppStrings::format("{0} article(s)", {rows.size()}));
        _list->setVisible(!rows.empty());
        _empty->setVisible(rows.empty());
    } catch (const std::exception& error) {
        // Without a key the next notification cannot take the early return and tries the whole
        // selection again.
        _rowsKey.reset();
        qCWarning(lcCatalogScreen) << "catalogue rebuild failed:" << error.what();
    }
}

// Does the work that rebuild() put off while another page was in front; with nothing put off,
// showing the page costs no selection.
void CatalogScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_stale) {
        rebuild();
    }
}

QString CatalogScreen::headingText() const {
    return _heading->text();
}

// Gives the IDs in the order of the list, after filtering, so products the filter leaves out are
// missing here.
std::vector<QString> CatalogScreen::listedIds() const {
    std::vector<QString> ids;
    for (int row = 0; row < _model->rowCount(); ++row) {
        if (const CatalogProduct* product = _model->productAt(row)) {
            ids.push_back(toQString(product->variantId()));
        }
    }
    return ids;
}

// Finds only products in the current selection: null means not listed, which does not rule out
// that the catalogue has it.
const CatalogProduct* CatalogScreen::listedProduct(const QString& variantId) const {
    const int row = _model->rowOfVariant(variantId);
    return row < 0 ? nullptr : _model->productAt(row);
}

// Gives the whole text of a card, with no shortening and no limit from the card's height, then the
// stock text as one last item. A product that is not listed gives an empty list.
QStringList CatalogScreen::cardLines(const QString& variantId) const {
    QStringList out;
    if (const CatalogProduct* listed = listedProduct(variantId)) {
        const nlohmann::json product = listed->json();
        for (const CardLine& line : linesOf(product, _filter.inactiveOnly)) {
            out << line.text;
        }
        out << catalogStockText(product);
    }
    return out;
}

// Tells whether menu actions may run now, while menuEntries() tells which ones the user has. It is
// asked when the menu opens and again when an entry is chosen, as the controller may have become
// busy in between.
bool CatalogScreen::menuEnabled() const {
    return _controller.serverOk() && !_controller.busy() &&
           (!_filter.inactiveOnly || _controller.supportsCapability("product_lifecycle"));
}

// An empty result means no menu: either the user lacks the rights or the ID is not listed. An
// empty ID gives one blank entry, meaning that cards have a menu, and a listed ID gives the real
// entries. Stock rights alone are enough on the active page but not on the inactive one.
std::vector<CatalogMenuEntry> CatalogScreen::menuEntries(const QString& variantId) const {
    std::vector<CatalogMenuEntry> entries;
    const bool catalogManager = _controller.can(QStringLiteral("catalog.manage"));
    const bool stockManager = _controller.can(QStringLiteral("stock.manage"));
    const bool present = _filter.inactiveOnly ? catalogManager : (catalogManager || stockManager);
    if (!present) {
        return entries;
    }
    const CatalogProduct* listed = variantId.isEmpty() ? nullptr : listedProduct(variantId);
    const std::optional<nlohmann::json> whole = listed ? std::optional<nlohmann::json>(listed->json()) : std::nullopt;
    const nlohmann::json* product = whole ? &*whole : nullptr;
    if (!product) {
        // The card's menu exists (its entries depend on the product).
        if (variantId.isEmpty()) {
            entries.push_back({});
        }
        return entries;
    }
    const bool lifecycle = _controller.supportsCapability("product_lifecycle");
    const bool hidden = flagOf(*product, "desktop_hidden");
    // Categories can be edited here for local products only.
    if (textMember(*product, "origin") == "local" && catalogManager && _controller.supportsCategories()) {
        entries.push_back({QStringLiteral("categories"), AppStrings::text("Modifier les catégories"), true});
    }
    // One entry with three forms: an active product can be switched off, one that is inactive at
    // its source gets a disabled entry saying where to reactivate it, and any other can be
    // switched on. A hidden product has none of these and must be restored first.
    if (catalogManager && lifecycle && !hidden) {
        if (flagOf(*product, "active")) {
            entries.push_back({QStringLiteral("state"), AppStrings::text("Désactiver le produit"), true});
        } else if (isFalse(*product, "source_active")) {
            entries.push_back({QStringLiteral("state"), AppStrings::text("À réactiver sur Solbury"), false});
        } else {
            entries.push_back({QStringLiteral("state"), AppStrings::text("Réactiver le produit"), true});
        }
    }
    // The same value serves both directions; the label follows the product's present state.
    if (_filter.inactiveOnly && catalogManager && lifecycle) {
        entries.push_back(
            {QStringLiteral("archive"),
             hidden ? AppStrings::text("Restaurer en produit inactif") : AppStrings::text("Supprimer de Desktop"),
             true});
    }
    if (!_filter.inactiveOnly && catalogManager) {
        entries.push_back({QStringLiteral("price"), AppStrings::text("Prix et coût d’achat"), true});
    }
    if (!_filter.inactiveOnly && stockManager) {
        entries.push_back({QStringLiteral("receipt"), AppStrings::text("Réceptionner du stock"), true});
        entries.push_back({QStringLiteral("quota"), AppStrings::text("Attribuer un quota"), true});
    }
    return entries;
}

void CatalogScreen::showMenu(int row, QPoint global) {
    const CatalogProduct* product = _model->productAt(row);
    if (!product) {
        return;
    }
    // The actions keep the ID, not the product pointer: the list may be rebuilt while the menu is
    // open.
    const QString variant = toQString(product->variantId());
    const std::vector<CatalogMenuEntry> entries = menuEntries(variant);
    if (entries.empty() || !menuEnabled()) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("catalog-product-menu"));
    // popup() returns while the menu is still open, so the menu cannot live on the stack; it
    // deletes itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const CatalogMenuEntry& entry : entries) {
        QAction* action = menu->addAction(entry.label);
        action->setEnabled(entry.enabled);
        const QString value = entry.value;
        connect(action, &QAction::triggered, this, [this, variant, value] { runMenuEntry(variant, value); });
    }
    menu->popup(global);
}

// Looks the product up again and does nothing if it has left the list or actions are no longer
// allowed. The last branch takes every value not named above it, so a new menu entry needs its own
// branch or it will open the quota dialog.
void CatalogScreen::runMenuEntry(const QString& variantId, const QString& value) {
    const CatalogProduct* found = listedProduct(variantId);
    if (!found || !menuEnabled()) {
        return;
    }
    // The dialogs get a copy, independent of later changes to the list.
    const nlohmann::json product = found->json();
    // These pointers become null if the page or the controller is destroyed, so code that resumes
    // later can test them.
    const QPointer<QWidget> context(this);
    const QPointer<StoreController> controller(&_controller);
    if (value == QStringLiteral("archive")) {
        (void)archiveProductDialog(context, controller, product, _dialogs);
    } else if (value == QStringLiteral("state")) {
        (void)productStateDialog(context, controller, product, _dialogs);
    } else if (value == QStringLiteral("price")) {
        (void)priceDialog(context, controller, product, _dialogs);
    } else if (value == QStringLiteral("receipt")) {
        (void)stockDialog(context, controller, product, _dialogs);
    } else if (value == QStringLiteral("categories")) {
        // The callback does not keep the dialogs alive. If they are gone when it runs, lock()
        // gives null and the answer is no value, the same as when the controller has gone.
        const std::weak_ptr<ProductDialogs> weak = _dialogs;
        (void)editProductCategories(
            context, controller, product,
            [weak](QPointer<QWidget> where, QPointer<StoreController> owner, std::set<std::string> ids) {
                // The inner lambda is a coroutine and captures nothing on purpose: the closure is
                // a temporary that dies while the coroutine may still be suspended, whereas
                // parameters are kept in the coroutine's own frame. Among them, seam holds the
                // dialogs until the choice is made.
                return [](std::shared_ptr<ProductDialogs> seam, QPointer<QWidget> w, QPointer<StoreController> c,
                          std::set<std::string> current) -> QCoro::Task<std::optional<std::vector<std::string>>> {
                    if (!seam || !c) {
                        co_return std::nullopt;
                    }
                    co_return co_await unowned(seam->chooseCategories(w, *c, std::move(current)));
                }(weak.lock(), where, owner, std::move(ids));
            });
    } else {
        (void)quotaDialog(context, controller, product, _dialogs);
    }
}

// Repeats the tests behind the button's state, which dates from the last rebuild() and may be out
// of date.
void CatalogScreen::openAddProduct() {
    if (_controller.busy() || !_controller.can(QStringLiteral("catalog.manage"))) {
        return;
    }
    addProductDialog(QPointer<QWidget>(this), _controller, _dialogs);
}

void CatalogScreen::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // The key holds category data but no translated label, so without this the box would keep
        // its entries in the old language.
        _categoriesShown.clear();
        _rowsKey.reset(); // the heading is written again in the new language
        _model->repaintAll();
        rebuild();
    }
    QWidget::changeEvent(event);
}

// Only takes note of the position and lets the event through: the view needs the release itself to
// emit clicked.
bool CatalogScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _list->viewport() && event->type() == QEvent::MouseButtonRelease) {
        _releasedAt = static_cast<QMouseEvent*>(event)->position().toPoint();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tlr
