/*
 * Lets the user choose one product of the catalogue, or all of them where that is allowed, through
 * a form field that opens a modal search dialog. The field holds the chosen variant id and asks a
 * shared search object to fold the catalogue early; the dialog filters that folded copy into row
 * numbers, which the list model resolves and a delegate paints. A pick is checked against the
 * controller, leaves the dialog as a signal, is checked once more by the field on a later turn of
 * the event loop, and then reaches the owner's callback. An absent id means no choice, while an
 * empty id means all products.
 */
#include "tellaro_app/screens/catalog/product_picker.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QAbstractButton>
#include <QAction>
#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

Q_LOGGING_CATEGORY(lcProductPicker, "tlr.ui.picker")

namespace tlr {

namespace {

enum class PickerIcon { inventory, arrow, search, selectAll, check };

// The picker's own line icons, on the 24 × 24 grid of the shell's icons.
QIcon pickerIcon(PickerIcon kind, const QColor& color, int size = 20) {
    // Drawn at twice the asked size for sharp lines on dense screens. For size 20 the pixmap has
    // 40 × 40 pixels, and the scale of 20 / 24 puts grid point 12 at 10 logical units, which is
    // device pixel 20, the centre.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case PickerIcon::inventory:
        p.drawRect(QRectF(4, 4, 16, 5));
        p.drawRect(QRectF(5, 9, 14, 11));
        p.drawLine(QPointF(10, 13), QPointF(14, 13));
        break;
    case PickerIcon::arrow: {
        QPainterPath path;
        path.moveTo(7, 10);
        path.lineTo(12, 15);
        path.lineTo(17, 10);
        p.drawPath(path);
        break;
    }
    case PickerIcon::search:
        p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
        p.drawLine(QPointF(15, 15), QPointF(20, 20));
        break;
    case PickerIcon::selectAll:
        p.drawRect(QRectF(4, 4, 16, 16));
        p.drawPolyline(QPolygonF({QPointF(8, 12), QPointF(11, 15), QPointF(16, 9)}));
        break;
    case PickerIcon::check:
        p.drawPolyline(QPolygonF({QPointF(5, 12), QPointF(10, 17), QPointF(19, 7)}));
        break;
    }
    return QIcon(pixmap);
}

const CatalogProduct* productOf(const StoreController& controller, const QString& variantId) {
    return controller.catalogProductOf(toUtf8(variantId));
}

// Tells whether an id may be chosen now. An id the catalogue does not hold gives an empty vector,
// so any_of answers false. With activeOnly, an inactive and an active entry sharing one id still
// give true; without it, one entry of either kind is enough.
bool offered(const StoreController& controller, const QString& variantId, bool activeOnly, bool allowAll) {
    if (allowAll && variantId.isEmpty()) {
        return true;
    }
    // Of several entries with one id, any active one makes it available.
    const std::vector<const CatalogProduct*> products = controller.catalogProductsOf(toUtf8(variantId));
    return std::any_of(products.begin(), products.end(),
                       [activeOnly](const CatalogProduct* product) { return !activeOnly || product->active(); });
}

// Reference and barcode of a row, the non-empty ones joined by " · ".
QString detailsOf(const CatalogProduct& product) {
    QStringList parts;
    for (const std::string_view text : {product.sku(), product.barcode()}) {
        const QString value = toQString(text);
        if (!value.isEmpty()) {
            parts << value;
        }
    }
    return parts.join(QStringLiteral(" · "));
}

} // namespace

// ---- The row painter ----

class ProductPickerDelegate : public QStyledItemDelegate {
public:
    // Less the 6 pixels kept above and below the text, 42 pixels are left for the name line, the
    // gap of 4 and the details line. Larger fonts in paintRow need a larger value here.
    static constexpr int kRowHeight = 54;

    ProductPickerDelegate(CatalogProductModel& model, QObject* parent) : QStyledItemDelegate(parent), _model(model) {}

    // Only stores the value, without a repaint. An absent id marks no row.
    void setSelected(std::optional<QString> selected) { _selected = std::move(selected); }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // The rows span the list's width; the hint only gives their height.
        return {100, kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        try {
            // Qt does not support exceptions that travel through its event handling, so a
            // std::exception from a row ends here as a log entry.
            paintRow(*painter, option, index);
        } catch (const std::exception& error) {
            qCWarning(lcProductPicker) << "row paint failed:" << error.what();
        }
    }

private:
    void paintRow(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
        const CatalogProduct* product = _model.productAt(index.row());
        if (!product) {
            return;
        }
        const CorvelTheme& theme = currentTheme();
        const QString variant = toQString(product->variantId());
        const bool selected = _selected && *_selected == variant;
        const bool rtl = option.direction == Qt::RightToLeft;
        // The view paints its rows with one painter, so the pen, brush, font and text direction
        // set here are undone by the restore at the end.
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        QRectF box = QRectF(option.rect).adjusted(2, 2, -2, -2);
        // The row the arrow keys stand on (Enter picks it) is marked as plainly as a focused field.
        const bool keyed = (option.state & QStyle::State_HasFocus) != 0;
        if (selected || keyed || (option.state & QStyle::State_MouseOver)) {
            QColor fill = selected || keyed ? theme.primary : theme.onSurface;
            // The strongest state decides the tint: a chosen row stays at 0.14 even under the
            // mouse or the keyboard focus, a focused one gets 0.10, and one that is only hovered
            // 0.06.
            fill.setAlphaF(selected ? 0.14 : keyed ? 0.10 : 0.06);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(box, 10, 10);
        }
        if (keyed) {
            p.setPen(QPen(theme.primary, 2));
            p.setBrush(Qt::NoBrush);
            // The 2-pixel pen is centred on its path, so the outline moves in by 1 to stay inside
            // the tinted box, and its radius drops from 10 to 9 to keep the corners parallel.
            p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 9, 9);
        }
        const int check = 28;
        // The side of the check mark gives up 14 + 28 = 42 pixels in every row, chosen or not, so
        // a name is not cut differently once its row is chosen. A row 300 wide leaves 300 - 14 -
        // 42 = 244 for the text.
        QRect text = option.rect.adjusted(14, 6, -14 - check, -6);
        if (rtl) {
            text = option.rect.adjusted(14 + check, 6, -14, -6);
        }
        QFont nameFont = corvelFont(14, selected ? QFont::DemiBold : QFont::Medium);
        p.setFont(nameFont);
        p.setPen(theme.onSurface);
        const QString details = detailsOf(*product);
        const QFontMetrics nameMetrics(nameFont);
        const QRect nameRect(text.left(), text.top(), text.width(), nameMetrics.height());
        p.drawText(nameRect, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft),
                   nameMetrics.elidedText(toQString(product->name()), Qt::ElideRight, text.width()));
        if (!details.isEmpty()) {
            const QFont small = corvelFont(12);
            const QFontMetrics metrics(small);
            p.setFont(small);
            p.setPen(theme.onSurfaceVariant);
            // Codes read left to right in every language.
            const QRect line(text.left(), nameRect.bottom() + 4, text.width(), metrics.height());
            p.setLayoutDirection(Qt::LeftToRight);
            // The forced direction concerns only the order of the characters; the line itself
            // still sits at the right edge in a right-to-left layout, under the name.
            p.drawText(line, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::TextForceLeftToRight,
                       metrics.elidedText(details, Qt::ElideRight, text.width()));
        }
        if (selected) {
            // The mark is 20 wide and stands 10 from the row's edge, so it fits in the 42 pixels
            // the text leaves free on that side.
            const QRect mark(rtl ? option.rect.left() + 10 : option.rect.right() - 10 - 20,
                             option.rect.center().y() - 10, 20, 20);
            pickerIcon(PickerIcon::check, theme.primary).paint(&p, mark);
        }
        p.restore();
    }

    // Must be the model shown by the list that uses this delegate, as paintRow looks products up
    // by the row number of the view's index.
    CatalogProductModel& _model;
    std::optional<QString> _selected;
};

// ---- The field's box ----

class ProductPickerBox : public QAbstractButton {
public:
    explicit ProductPickerBox(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("product-picker-box"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the box when the mouse enters or leaves it; the underMouse() tint in
        // paintEvent depends on that.
        setAttribute(Qt::WA_Hover);
        setMinimumHeight(48);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return {280, 48}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const CorvelTheme& theme = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts a 1-pixel outline on pixel centres, so it is drawn crisp and
        // is not clipped at the widget's edge.
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor muted = theme.onSurfaceVariant;
        if (!isEnabled()) {
            muted.setAlphaF(0.45);
        }
        if (isEnabled() && (underMouse() || hasFocus() || isDown())) {
            QColor fill = theme.onSurface;
            fill.setAlphaF(isDown() ? 0.12 : 0.06);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(frame, 10, 10);
        }
        p.setPen(QPen(hasFocus() ? theme.primary : theme.outlineVariant, hasFocus() ? 2 : 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(frame, 10, 10);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const int icon = 20;
        const QRect lead(rtl ? width() - 12 - icon : 12, (height() - icon) / 2, icon, icon);
        const QRect trail(rtl ? 12 : width() - 12 - icon, (height() - icon) / 2, icon, icon);
        pickerIcon(PickerIcon::inventory, muted).paint(&p, lead);
        pickerIcon(PickerIcon::arrow, muted).paint(&p, trail);
        // Both sides give up 12 + 20 + 10 = 42 pixels for an icon and its spacing, so the same
        // rectangle serves both layout directions. At the hinted width of 280 the text gets 280 -
        // 84 = 196 and is elided beyond that.
        const QRect textRect(12 + icon + 10, 0, width() - 2 * (12 + icon + 10), height());
        QColor ink = theme.onSurface;
        if (!isEnabled()) {
            ink.setAlphaF(0.45);
        }
        p.setPen(ink);
        p.setFont(font());
        p.drawText(textRect, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft),
                   fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    }
};

// ---- ProductPickerDialog ----

ProductPickerDialog::ProductPickerDialog(StoreController& controller, std::optional<QString> selected, bool activeOnly,
                                         bool allowAll, QWidget* parent)
    : QDialog(parent), _controller(controller), _shared(&ProductPickerSearch::of(controller)),
      _selected(std::move(selected)), _activeOnly(activeOnly), _allowAll(allowAll) {
    // Balanced by the detach() in the destructor.
    _shared->attach();
    // Folded already, as a rule: the field that opens the picker asked for it when it was made.
    _shown = _shared->current();
    setObjectName(QStringLiteral("product-picker"));
    setWindowTitle(AppStrings::text("Sélectionner un produit"));
    const CorvelTheme& theme = currentTheme();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);

    auto* title = new QLabel(AppStrings::text("Sélectionner un produit"), this);
    title->setObjectName(QStringLiteral("product-picker-title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(corvelFont(18, QFont::DemiBold));
    layout->addWidget(title);

    auto* searchLabel = new QLabel(AppStrings::text("Rechercher un produit"), this);
    searchLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(searchLabel);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("product-picker-search"));
    _search->setPlaceholderText(AppStrings::text("Nom, référence ou code-barres"));
    _search->setAccessibleName(AppStrings::text("Rechercher un produit"));
    _search->addAction(pickerIcon(PickerIcon::search, theme.onSurfaceVariant), QLineEdit::LeadingPosition);
    searchLabel->setBuddy(_search);
    auto* clear = _search->addAction(appIcon(AppIcon::close, theme.onSurfaceVariant), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("product-picker-clear"));
    clear->setToolTip(AppStrings::text("Effacer la recherche"));
    clear->setVisible(false);
    connect(clear, &QAction::triggered, this, [this] { _search->clear(); });
    // Each edit filters the list again at once, and the clear action shows only while there is
    // text to clear. Clearing the field comes back through this same signal, so it needs no
    // filtering of its own.
    connect(_search, &QLineEdit::textChanged, this, [this, clear](const QString& text) {
        clear->setVisible(!text.isEmpty());
        refilter();
    });
    // Enter in the search picks only when a single row is listed. With none or several nothing
    // happens, and the user goes on typing or moves to the list.
    connect(_search, &QLineEdit::returnPressed, this, [this] {
        const std::vector<QString> ids = listedIds();
        if (ids.size() == 1) {
            select(ids.front());
        }
    });
    // ↓ goes from the search to the list, on its first row; the arrows then move through it and Enter picks.
    _search->installEventFilter(this);
    layout->addWidget(_search);

    _count = new QLabel(this);
    _count->setObjectName(QStringLiteral("product-picker-count"));
    _count->setTextFormat(Qt::PlainText);
    QPalette muted = _count->palette();
    muted.setColor(QPalette::WindowText, theme.onSurfaceVariant);
    _count->setPalette(muted);
    layout->addWidget(_count);

    if (_allowAll) {
        _all = new QPushButton(pickerIcon(PickerIcon::selectAll, theme.onSurface),
                               AppStrings::text("Tous les produits"), this);
        _all->setObjectName(QStringLiteral("product-picker-all"));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter typed in the
        // search would then click one of them instead of only running the handler above. The
        // cancel button is set the same way.
        _all->setAutoDefault(false);
        _all->setFlat(true);
        _all->setCheckable(true);
        // Checked only for an id that is present and empty, the choice of all products; an absent
        // id leaves the button unchecked.
        _all->setChecked(_selected && _selected->isEmpty());
        connect(_all, &QPushButton::clicked, this, [this] { select(QString()); });
        layout->addWidget(_all, 0, Qt::AlignLeading);
    }

    // The model gets a function and not a fixed vector, because _shown is replaced when the
    // catalogue is reloaded, and row numbers must be resolved against the copy they were computed
    // from.
    _model = new CatalogProductModel(
        [this]() -> const std::vector<CatalogProduct>& {
            // Static, since the function returns a reference that has to outlive the call.
            static const std::vector<CatalogProduct> none;
            return _shown ? *_shown->catalogue : none;
        },
        {}, this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("product-picker-list"));
    // Lets the view measure one row and reuse the result, which the constant row height allows; a
    // large catalogue would otherwise be measured row by row.
    _list->setUniformItemSizes(true);
    _list->setMouseTracking(true);
    // The view's own selection is not used: the chosen product is marked by the delegate from its
    // stored id, and the arrow keys move the current index.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setModel(_model);
    _delegate = new ProductPickerDelegate(*_model, _list);
    _delegate->setSelected(_selected);
    _list->setItemDelegate(_delegate);
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (const CatalogProduct* product = _model->productAt(index.row())) {
            select(toQString(product->variantId()));
        }
    });
    // Covers Enter on the current row. On platforms where a single click also activates an item,
    // both signals arrive for one click, and the second select() returns early because the answer
    // is already given.
    connect(_list, &QListView::activated, this, [this](const QModelIndex& index) {
        if (const CatalogProduct* product = _model->productAt(index.row())) {
            select(toQString(product->variantId()));
        }
    });
    layout->addWidget(_list, 1);
    _empty = new QLabel(AppStrings::text("Aucun produit correspondant."), this);
    _empty->setObjectName(QStringLiteral("product-picker-empty"));
    _empty->setTextFormat(Qt::PlainText);
    _empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(_empty, 1);

    auto* cancel = new QPushButton(AppStrings::text("Annuler"), this);
    cancel->setObjectName(QStringLiteral("product-picker-cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(cancel, 0, Qt::AlignTrailing);

    // Both signals lead to the same check: the controller reports that something changed, the
    // shared search that a folding has finished. Whichever comes, refresh() acts only on a folded
    // copy it does not show yet.
    connect(&_controller, &StoreController::changed, this, [this] { refresh(); });
    connect(_shared, &ProductPickerSearch::folded, this, [this] { refresh(); });
    refilter();
    fitHeight();
    _search->setFocus();
}

// A dialog destroyed before an answer, for instance along with its parent window, still reports
// that nothing was picked, so picked is emitted once in every case. The rows are emptied before
// the folded catalogue is released, because they are positions in it.
ProductPickerDialog::~ProductPickerDialog() {
    if (!_answered) {
        _answered = true;
        Q_EMIT picked(std::nullopt);
    }
    _model->setRows({});
    ProductPickerSearch::release(std::move(_shown));
    if (_shared) {
        _shared->detach();
    }
}

bool ProductPickerDialog::eventFilter(QObject* watched, QEvent* event) {
    // Down is taken over only when there is a row to go to; with an empty list the key keeps its
    // normal handling and the focus stays in the search.
    if (watched == _search && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && _model->rowCount() > 0) {
        _list->setFocus(Qt::TabFocusReason);
        _list->setCurrentIndex(_model->index(0, 0));
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void ProductPickerDialog::fitHeight() {
    const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    const int windowHeight = window ? window->height() : 700;
    // Takes 55 percent of the window's height within fixed limits: 800 gives 440, 300 gives 165
    // and is raised to 180, 1000 gives 550 and is cut to 520. Without a parent the assumed 700
    // gives 385. The fixed size keeps the dialog still while the list gets shorter or longer.
    const int height = std::clamp(windowHeight * 55 / 100, 180, 520);
    setFixedSize(620, height);
}

void ProductPickerDialog::refresh() {
    // A catalogue reload while open: the list follows it once it is folded (on a worker), the search text and
    // scroll position stay. A notification that read no new catalogue changes nothing.
    const std::shared_ptr<const ProductPickerSearch::Folded> latest = _shared->latest();
    if (latest && latest != _shown) {
        showFolded(latest);
    }
}

void ProductPickerDialog::showFolded(std::shared_ptr<const ProductPickerSearch::Folded> folded) {
    // The old copy is held until the end of the method, so it stays alive while the model changes
    // over to the new rows.
    const std::shared_ptr<const ProductPickerSearch::Folded> previous = std::exchange(_shown, std::move(folded));
    const int scroll = _list->verticalScrollBar()->value();
    const std::vector<int> rows = _shown->index.search(_search->text(), _activeOnly);
    // The same row numbers can stand for products whose name or codes changed in the new
    // catalogue, so when setRows() returns false everything is repainted.
    if (!_model->setRows(rows)) {
        _model->repaintAll();
    }
    // Set after the rows, which may move the view. The scroll bar limits the value to its range,
    // so a shorter list ends up at its bottom.
    _list->verticalScrollBar()->setValue(scroll);
    _count->setText(AppStrings::format("{0} produit(s) trouvé(s)", {static_cast<qlonglong>(rows.size())}));
    _list->setVisible(!rows.empty());
    _empty->setVisible(rows.empty());
    ProductPickerSearch::release(previous);
}

// Runs the current search text over the folded copy on show. Unlike showFolded(), it goes back to
// the top, since a new search gives a new list in which the old position means nothing.
void ProductPickerDialog::refilter() {
    const std::vector<int> rows = _shown->index.search(_search->text(), _activeOnly);
    _model->setRows(rows);
    _count->setText(AppStrings::format("{0} produit(s) trouvé(s)", {static_cast<qlonglong>(rows.size())}));
    _list->setVisible(!rows.empty());
    _empty->setVisible(rows.empty());
    _list->scrollToTop();
}

std::vector<QString> ProductPickerDialog::listedIds() const {
    std::vector<QString> ids;
    ids.reserve(_model->rows().size());
    for (int row = 0; row < _model->rowCount(); ++row) {
        if (const CatalogProduct* product = _model->productAt(row)) {
            ids.push_back(toQString(product->variantId()));
        }
    }
    return ids;
}

int ProductPickerDialog::rowOfVariant(const QString& variantId) const {
    return _model->rowOfVariant(variantId);
}

// Common end of the click, the Enter key and the button for all products. An id that stopped being
// offered while the dialog was open is ignored and the dialog stays open. _answered is set before
// closing, so neither done() nor the destructor reports a second, empty answer.
void ProductPickerDialog::select(const QString& variantId) {
    if (_answered || !offered(_controller, variantId, _activeOnly, _allowAll)) {
        return;
    }
    _answered = true;
    _answer = variantId;
    QDialog::done(QDialog::Accepted);
    Q_EMIT picked(_answer);
}

// Cancel, Escape and closing the window all arrive here through reject(). The first such call
// reports an absent id, which is different from the empty id for all products; once an answer
// exists, only the closing is left to do.
void ProductPickerDialog::done(int result) {
    if (!_answered) {
        _answered = true;
        QDialog::done(result);
        Q_EMIT picked(std::nullopt);
        return;
    }
    QDialog::done(result);
}

// ---- ProductPickerField ----

ProductPickerField::ProductPickerField(StoreController& controller, std::optional<QString> variantId,
                                       OnChanged onChanged, QString labelKey, bool activeOnly, bool allowAll,
                                       Validator validator, QWidget* parent)
    : QWidget(parent), _controller(controller), _shared(&ProductPickerSearch::of(controller)), _initial(variantId),
      _value(std::move(variantId)), _onChanged(std::move(onChanged)), _labelKey(std::move(labelKey)),
      _activeOnly(activeOnly), _allowAll(allowAll), _validator(std::move(validator)) {
    setObjectName(QStringLiteral("product-picker-field"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("product-picker-label"));
    _label->setTextFormat(Qt::PlainText);
    layout->addWidget(_label);
    _box = new ProductPickerBox(this);
    _label->setBuddy(_box);
    connect(_box, &QAbstractButton::clicked, this, [this] { openPicker(); });
    layout->addWidget(_box);
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("product-picker-error"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    QPalette palette = _error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    _error->setPalette(palette);
    _error->hide();
    layout->addWidget(_error);
    connect(&_controller, &StoreController::changed, this, [this] { refresh(); });
    refresh();
    // The picker's search is folded on a worker now, so that a click opens it at once.
    _shared->attach();
    _shared->prepare();
}

ProductPickerField::~ProductPickerField() {
    if (_shared) {
        _shared->detach();
    }
    // An answer given after the field left the screen is dropped; so is the dialog.
    if (_picker) {
        // The dialog is a child of the window and not of the field, so it would outlive it.
        // Disconnecting first keeps the empty answer sent by the dialog's destructor from reaching
        // this object.
        _picker->disconnect(this);
        _picker->deleteLater();
    }
}

QWidget* ProductPickerField::box() const {
    return _box;
}

void ProductPickerField::setVariantId(std::optional<QString> variantId) {
    // Compared with the last id the owner passed and not with the current value, so an owner that
    // repeats its id does not undo the user's choice. After an initial A and a pick of B, passing
    // A again keeps B, while passing C replaces it. The callback is not called from here.
    if (variantId == _initial) {
        return;
    }
    _initial = variantId;
    _value = std::move(variantId);
    _message.reset();
    refresh();
}

void ProductPickerField::setOnChanged(OnChanged onChanged) {
    _onChanged = std::move(onChanged);
    // Needed because the box is enabled only while there is a callback.
    refresh();
}

void ProductPickerField::setValidator(Validator validator) {
    // The new validator is not run here; a message already shown stays until validate(), a new
    // pick or a new id from the owner.
    _validator = std::move(validator);
}

bool ProductPickerField::available(const QString& variantId) const {
    return offered(_controller, variantId, _activeOnly, _allowAll);
}

// Tells three cases apart: all products, a chosen id, and no choice yet. An id the catalogue no
// longer holds is kept as the value and shown as unavailable. An inactive product still shows its
// name, because activeOnly plays no part in this lookup.
QString ProductPickerField::shownText() const {
    if (_allowAll && _value && _value->isEmpty()) {
        return AppStrings::text("Tous les produits");
    }
    if (_value) {
        if (const std::optional<QString> name = chosenName()) {
            return *name;
        }
        return AppStrings::text("Produit indisponible");
    }
    return AppStrings::text("Choisir un produit");
}

// Must be called only while _value holds an id, as it is read without a test; shownText() makes
// sure of that.
std::optional<QString> ProductPickerField::chosenName() const {
    // Every controller notification refreshes the field: the catalogue (100 000 products in a large shop) is
    // searched again only when it was read again or the value changed.
    const std::int64_t revision = _controller.catalogRevision();
    const std::size_t size = _controller.catalog().size();
    if (_chosenName.revision != revision || _chosenName.size != size || _chosenName.value != *_value) {
        const CatalogProduct* product = productOf(_controller, *_value);
        // A failed lookup is stored too, as an absent name, so an unknown id does not cause a new
        // search on every notification.
        _chosenName = {revision, size, *_value,
                       product ? std::optional<QString>(toQString(product->name())) : std::nullopt};
    }
    return _chosenName.name;
}

bool ProductPickerField::validate() {
    _message.reset();
    if (_validator) {
        try {
            _message = _validator(_value);
        } catch (const std::exception& error) {
            qCWarning(lcProductPicker) << "validator failed:" << error.what();
        }
    }
    refresh();
    return !_message.has_value();
}

QString ProductPickerField::validationMessage() const {
    // The validator's answer is kept as a text key and translated on each call, so a message on
    // screen follows a change of language.
    return _message ? AppStrings::text(*_message) : QString();
}

void ProductPickerField::openPicker() {
    // Without a callback a pick would have nowhere to go, and a field that already has a picker
    // does not open another.
    if (!_onChanged || _picker) {
        return;
    }
    QWidget* host = window();
    _picker = new ProductPickerDialog(_controller, _value, _activeOnly, _allowAll, host);
    _picker->setAttribute(Qt::WA_DeleteOnClose);
    connect(_picker, &ProductPickerDialog::picked, this, [this](std::optional<QString> id) {
        // Taken on the next turn of the event loop, once the dialog has closed.
        QTimer::singleShot(0, this, [this, id = std::move(id)] { accept(id); });
    });
    // Shows the dialog modally but returns at once; the answer comes later through the picked
    // connection made above, which therefore has to exist first.
    _picker->open();
}

void ProductPickerField::accept(std::optional<QString> variantId) {
    // An absent id means the dialog was cancelled and leaves the value alone. An empty id passes
    // this test and is accepted by available() when all products are allowed.
    if (!variantId || !_onChanged) {
        return;
    }
    // The catalogue may have changed while the dialog was open.
    if (!available(*variantId)) {
        return;
    }
    _value = *variantId;
    _message.reset();
    refresh();
    Q_EMIT valueChanged(*variantId);
    // A copy: the callback may replace it or rebuild the owner.
    const OnChanged onChanged = _onChanged;
    // Called last, with the value, the texts and the signal already done, because the callback may
    // destroy this field; nothing of the object may be used after it.
    onChanged(*variantId);
}

// Brings all visible parts in line with the current state and translates the keys again each time,
// so it can be called after any change. It runs on every controller notification, hence the box is
// touched only when its text differs.
void ProductPickerField::refresh() {
    _label->setText(AppStrings::text(_labelKey));
    _label->setVisible(!_labelKey.isEmpty());
    const QString shown = shownText();
    if (_box->text() != shown) {
        _box->setText(shown);
        _box->setToolTip(QString());
        _box->update();
    }
    _box->setAccessibleName(AppStrings::text(_labelKey));
    _box->setEnabled(static_cast<bool>(_onChanged));
    const QString message = validationMessage();
    _error->setText(message);
    _error->setVisible(!message.isEmpty());
}

void ProductPickerField::changeEvent(QEvent* event) {
    // Texts set from code are not translated again by Qt, so a change of language has to pass
    // through refresh().
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

} // namespace tlr
