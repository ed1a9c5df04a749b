// The building blocks of the statistics views: metric cards, titled sections, bar lists and virtualised tables
// whose product cells are painted by a delegate (a report may list many rows; no widget per row).
#include "tellaro_app/screens/statistics/report_widgets.h"

#include "tellaro_app/screens/reports/report_product_cell.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

namespace {

// Pixel sizes shared by the delegate and the table. A product cell asks for exactly kCellWidth; a
// text cell asks for at most kTextCellWidth.
constexpr int kCellWidth = 300;
constexpr int kImageSide = 44;
constexpr int kTextCellWidth = 320;

// Accepts exactly 64 characters from 0-9 and a-f. Upper-case digits are refused, and so is an
// empty string, by its size.
bool validHash(const QString& hash) {
    if (hash.size() != 64) {
        return false;
    }
    return std::all_of(hash.begin(), hash.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

QFrame* card(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setProperty("card", true);
    return frame;
}

} // namespace

// ---- Product texts ----

ReportProductTexts ReportProductTexts::of(const nlohmann::json& row, const nlohmann::json* product) {
    // The cell's own reading of the row and the catalogue product, so that the painted rows and the cell agree.
    const ReportProductValues values = ReportProductValues::of(row, product);
    // product may be null: the callers pass null when the cell carries no catalogue product.
    ReportProductTexts texts;
    texts.name = values.name;
    texts.reference = values.reference;
    texts.barcode = values.barcode;
    // A hash that is not 64 lower-case hex digits names no stored picture (and no path).
    if (values.imageHash && validHash(*values.imageHash)) {
        // Left unset for a refused hash. The delegate then treats the row as one without a picture
        // and reserves no room for it.
        texts.imageHash = values.imageHash;
    }
    for (const auto& identifier : values.identifiers) {
        texts.identifiers.push_back(identifier);
    }
    return texts;
}

// The lines under the product name, at most three, with absent values skipped. With reference 123,
// barcode 123 and one identifier the result has two lines, because a barcode equal to the
// reference is not repeated. paint and sizeHint both work from this list, so the row height
// follows its length.
QStringList ReportProductTexts::lines() const {
    QStringList out;
    if (!reference.isEmpty()) {
        out.push_back(AppStrings::format("Référence · {0}", {reference}));
    }
    if (!barcode.isEmpty() && barcode != reference) {
        out.push_back(AppStrings::format("Code-barres · {0}", {AppStrings::ltr(barcode)}));
    }
    if (identifiers.size() == 1) {
        out.push_back(AppStrings::format("Identifiant · {0}", {AppStrings::ltr(identifiers.front())}));
    } else if (identifiers.size() >= 2) {
        // From two identifiers on, only their number is shown. The click handler of ReportTable
        // uses the same threshold to open the full list, so the two must change together.
        out.push_back(AppStrings::format("Voir les {0} identifiants", {identifiers.size()}));
    }
    return out;
}

// ---- Pictures ----

ReportImages::ReportImages(StoreController& controller, QObject* parent) : QObject(parent), _controller(controller) {}

ReportImages::~ReportImages() = default;

// Called while painting, so it does not wait: it returns the picture if it is already held,
// otherwise it starts a read and returns nothing. The caller draws a placeholder and is told by
// pictureArrived when to ask again.
std::optional<QPixmap> ReportImages::picture(const QString& hash) {
    if (const auto found = _pictures.find(hash); found != _pictures.end()) {
        return *found;
    }
    if (!_requested.contains(hash)) {
        // Marked before the read starts, so that repaints in the meantime do not start a second
        // one. The mark stays after a failed read, so a missing picture is not asked for again at
        // each repaint.
        _requested.insert(hash);
        read(hash);
    }
    return std::nullopt;
}

void ReportImages::read(QString hash) {
    // The lambda captures nothing and receives everything as parameters. Captures would live in
    // the lambda object, a temporary that is gone after this statement, while parameters are kept
    // in the coroutine's frame until it ends.
    [](QPointer<ReportImages> self, StoreController* controller, QString wanted) -> QCoro::Task<> {
        try {
            // self is used after this line without another null check, which rests on waiting
            // through _lifetime. Awaiting the controller directly would remove that footing.
            const auto bytes = co_await self->_lifetime.wait(controller->loadProductImage(wanted, true));
            // No bytes means nothing to store and no signal; the placeholder stays.
            if (!bytes) {
                co_return;
            }
            QPixmap pixmap;
            if (pixmap.loadFromData(*bytes)) {
                // Stored before the signal is emitted, because the repaint it causes looks the
                // picture up again. Data that cannot be decoded is not stored.
                self->_pictures.insert(wanted, pixmap);
                Q_EMIT self->pictureArrived();
            }
        } catch (...) {
            // Errors that this call does not rethrow end here: a picture that fails to load costs
            // the row its image and nothing else.
            rethrowIfStopped();
        }
    }(QPointer<ReportImages>(this), &_controller, std::move(hash));
}

// ---- Table model ----

ReportTableModel::ReportTableModel(QStringList titles, std::vector<std::vector<ReportCell>> rows, QObject* parent)
    : QAbstractTableModel(parent), _titles(std::move(titles)), _rows(std::move(rows)) {}

int ReportTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat. Qt also asks for the children of a cell, and a table model has to answer
    // zero there.
    return parent.isValid() ? 0 : int(_rows.size());
}

int ReportTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_titles.size());
}

// Returns null for an invalid index, for a row past the end and for a row shorter than the titles:
// with five titles and three cells, columns 3 and 4 give null and stay blank. Callers must test
// the result. The pointer leads into the model's own rows, so it must not be kept beyond the
// model.
const ReportCell* ReportTableModel::cell(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= int(_rows.size())) {
        return nullptr;
    }
    const auto& row = _rows[std::size_t(index.row())];
    return index.column() < int(row.size()) ? &row[std::size_t(index.column())] : nullptr;
}

// The display text of a product cell is its name and lines joined by line breaks. The delegate
// does not paint from it; it takes the cell itself through cell(). A plain text cell has no
// tooltip, while a product cell offers its full name, which may be cut short on screen.
QVariant ReportTableModel::data(const QModelIndex& index, int role) const {
    const ReportCell* c = cell(index);
    if (c == nullptr) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        if (c->productRow) {
            const auto texts = ReportProductTexts::of(*c->productRow, c->product ? &*c->product : nullptr);
            return role == Qt::ToolTipRole
                       ? QVariant(plainToolTip(texts.name))
                       : QVariant(QStringList{texts.name} + texts.lines()).toStringList().join(QLatin1Char('\n'));
        }
        return role == Qt::ToolTipRole ? QVariant() : QVariant(c->text);
    }
    if (role == productRole) {
        // Tells product cells from text cells; the table uses it to choose the width limit of the
        // first column.
        return c->productRow.has_value();
    }
    return {};
}

QVariant ReportTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < _titles.size()) {
        return _titles[section];
    }
    return {};
}

// ---- Delegate ----

ReportCellDelegate::ReportCellDelegate(ReportImages* images, QObject* parent)
    : QStyledItemDelegate(parent), _images(images) {}

// Draws the whole cell without calling the base class, so the style's own item drawing, such as a
// selection background, does not appear.
void ReportCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Qt does not support exceptions passing through its event handling, so none may leave this
    // method.
    try {
        // The view must use ReportTableModel directly. With a proxy model in between, the cast
        // gives null and the cells stay blank.
        const auto* model = qobject_cast<const ReportTableModel*>(index.model());
        const ReportCell* c = model ? model->cell(index) : nullptr;
        if (c == nullptr) {
            return;
        }
        const CorvelTheme& theme = currentTheme();
        painter->save();
        // Rows have a fixed height, so longer content is cut at the cell's edge and does not run
        // into the next one.
        painter->setClipRect(option.rect);
        // Padding of 8 at the sides and 10 above and below. sizeHint counts the same amounts as 16
        // and 20, so both must change together.
        QRect area = option.rect.adjusted(8, 10, -8, -10);
        const bool rtl = option.direction == Qt::RightToLeft;
        if (!c->productRow) {
            painter->setPen(theme.onSurface);
            painter->setFont(corvelFont(13));
            painter->drawText(area, int(Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft)) | Qt::TextWordWrap,
                              c->text);
            painter->restore();
            return;
        }
        const auto texts = ReportProductTexts::of(*c->productRow, c->product ? &*c->product : nullptr);
        if (texts.imageHash) {
            // QRect::right() is the last pixel inside the rectangle, hence the + 1. In a cell 300
            // wide starting at 0, area runs from 8 to 291 and the picture from 248 to 291, exactly
            // 44 pixels.
            const QRect image = rtl ? QRect(area.right() - kImageSide + 1, area.top(), kImageSide, kImageSide)
                                    : QRect(area.left(), area.top(), kImageSide, kImageSide);
            std::optional<QPixmap> picture;
            if (_images) {
                // May start a load. The table repaints its viewport when the picture arrives, and
                // this line then finds it.
                picture = _images->picture(*texts.imageHash);
            }
            if (picture && !picture->isNull()) {
                // Scaled in device pixels: at a ratio of 2 the target box is 88 by 88, so the
                // picture stays sharp on dense screens.
                painter->drawPixmap(image, picture->scaled(image.size() * painter->device()->devicePixelRatioF(),
                                                           Qt::KeepAspectRatio, Qt::SmoothTransformation));
            } else {
                // The placeholder covers the picture's full square, so the text does not move when
                // the picture arrives.
                painter->setPen(Qt::NoPen);
                painter->setBrush(theme.surfaceContainerHigh);
                painter->drawRoundedRect(image, 8, 8);
            }
            // The text gives up the picture and a gap of 10 on the picture's side, 54 pixels in
            // all.
            area = rtl ? area.adjusted(0, 0, -(kImageSide + 10), 0) : area.adjusted(kImageSide + 10, 0, 0, 0);
        }
        const int align = int(Qt::AlignTop | (rtl ? Qt::AlignRight : Qt::AlignLeft));
        painter->setPen(theme.onSurface);
        QFont nameFont = corvelFont(13, QFont::DemiBold);
        painter->setFont(nameFont);
        const QFontMetrics nameMetrics(nameFont);
        // Cut with an ellipsis to keep the name on one line; the lines below are placed from that
        // single line's height.
        painter->drawText(area, align, nameMetrics.elidedText(texts.name, Qt::ElideRight, area.width()));
        int top = area.top() + nameMetrics.height() + 2;
        QFont small = corvelFont(12);
        painter->setFont(small);
        painter->setPen(theme.onSurfaceVariant);
        const QFontMetrics smallMetrics(small);
        for (const QString& line : texts.lines()) {
            painter->drawText(QRect(area.left(), top, area.width(), smallMetrics.height()), align,
                              smallMetrics.elidedText(line, Qt::ElideRight, area.width()));
            top += smallMetrics.height() + 1;
        }
        painter->restore();
    } catch (...) {
    }
}

// Must agree with paint on padding, picture size and line count, or rows come out too short for
// what is drawn.
QSize ReportCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const ReportTableModel*>(index.model());
    const ReportCell* c = model ? model->cell(index) : nullptr;
    if (c != nullptr && c->productRow) {
        const auto texts = ReportProductTexts::of(*c->productRow, c->product ? &*c->product : nullptr);
        const int lines = int(texts.lines().size());
        // The name counts as 18 and each further line as 17, fixed amounts instead of measured
        // ones. A picture with three lines gives 20 + max(44, 69) = 89; a picture without lines
        // gives 64; a name alone gives 38, which the next line raises to 52.
        const int height = 20 + std::max(texts.imageHash ? kImageSide : 0, 18 + lines * 17);
        return {kCellWidth, std::max(52, height)};
    }
    const QString text = c ? c->text : QString();
    const QFontMetrics metrics(corvelFont(13));
    // Measures the wrapped text in the width left after the side padding, 304 pixels, with ample
    // height. A text 60 wide on one line then asks for a width of 84 and the least height of 52.
    const QRect bounds = metrics.boundingRect(QRect(0, 0, kTextCellWidth - 16, 2000), Qt::TextWordWrap, text);
    Q_UNUSED(option);
    return {std::min(kTextCellWidth, bounds.width() + 24), std::max(52, bounds.height() + 20)};
}

// ---- Table ----

ReportTable::ReportTable(QStringList titles, std::vector<std::vector<ReportCell>> rows, ReportImages* images,
                         QWidget* parent)
    : QTableView(parent) {
    // Read before the rows are moved into the model on the next line; afterwards the vector no
    // longer holds them.
    const int count = int(rows.size());
    _model = new ReportTableModel(std::move(titles), std::move(rows), this);
    setModel(_model);
    setItemDelegate(new ReportCellDelegate(images, this));
    verticalHeader()->hide();
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(true);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(true);
    // Widths from the first rows only: measuring every row would walk the whole report.
    for (int column = 0; column < _model->columnCount(); ++column) {
        const QString title = _model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
        // The title sets the least width, with 32 pixels added around it.
        int width = QFontMetrics(horizontalHeader()->font()).horizontalAdvance(title) + 32;
        for (int row = 0; row < std::min(count, 30); ++row) {
            width =
                std::max(width, itemDelegate()->sizeHint(QStyleOptionViewItem(), _model->index(row, column)).width());
        }
        // The limit applies to titles as well as cells: a title of 400 gives 432 and is held to
        // 320. The first column is held to 300 when its first cell is a product.
        setColumnWidth(
            column,
            std::min(width, column == 0 && _model->data(_model->index(0, 0), ReportTableModel::productRole).toBool()
                                ? kCellWidth
                                : kTextCellWidth));
    }
    // All rows share one height: the tallest cell among the first 30 rows, at least 52 and at most
    // 120. Together with the fixed resize mode, this spares Qt from measuring each row of a long
    // report.
    int rowHeight = 52;
    for (int row = 0; row < std::min(count, 30); ++row) {
        for (int column = 0; column < _model->columnCount(); ++column) {
            rowHeight = std::max(rowHeight,
                                 itemDelegate()->sizeHint(QStyleOptionViewItem(), _model->index(row, column)).height());
        }
    }
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(std::min(rowHeight, 120));
    const int shown = std::min(count, 10);
    // Room for at most ten rows; the others scroll inside the table. With rows of 52, three rows
    // take 156 and 25 rows take 520, plus the header, a small margin and the horizontal scroll
    // bar, which is counted whether or not it is showing.
    setFixedHeight(horizontalHeader()->sizeHint().height() + shown * verticalHeader()->defaultSectionSize() + 4 +
                   horizontalScrollBar()->sizeHint().height());
    if (images != nullptr) {
        // One repaint of the visible area is enough: the delegate asks for its pictures again as
        // it paints.
        connect(images, &ReportImages::pictureArrived, viewport(), [this] { viewport()->update(); });
    }
    // images is captured as a plain pointer, so it must outlive this table.
    connect(this, &QTableView::clicked, this, [this, images](const QModelIndex& index) {
        const ReportCell* c = _model->cell(index);
        if (c == nullptr || !c->productRow) {
            return;
        }
        const auto texts = ReportProductTexts::of(*c->productRow, c->product ? &*c->product : nullptr);
        // A single identifier is already written in the cell, so there is no list to open. images
        // is needed too, since the controller is reached through it.
        if (texts.identifiers.size() < 2 || images == nullptr) {
            return;
        }
        // The product cell shows the list; it lives, hidden, as long as its dialog.
        auto* cell = new ReportProductCell(&images->controller(), *c->productRow, c->product, this);
        cell->hide();
        if (QDialog* dialog = cell->showIdentifiers()) {
            connect(dialog, &QObject::destroyed, cell, &QObject::deleteLater);
        } else {
            // No dialog was opened, so no destroyed signal will come to release the hidden cell.
            cell->deleteLater();
        }
    });
}

// ---- Cards ----

QWidget* reportMetric(const QString& label, const QString& value, const std::optional<QString>& caption,
                      std::optional<QColor> color, QWidget* parent) {
    const CorvelTheme& theme = currentTheme();
    auto* frame = card(parent);
    // Must equal kMetricWidth below, from which MetricRow works out how many cards fit in a row.
    frame->setFixedWidth(230);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(4);
    auto* title = plainTextLabel(AppStrings::text(label), frame, 13);
    title->setObjectName(QStringLiteral("metric-label"));
    column->addWidget(title);
    auto* figure = new QLabel(value, frame);
    figure->setObjectName(QStringLiteral("metric-value"));
    figure->setTextFormat(Qt::PlainText);
    QFont font = corvelFont(24, QFont::ExtraBold);
    // Scaled down until it fits the card.
    for (int size = 24; size > 12 && QFontMetrics(font).horizontalAdvance(value) > 200; --size) {
        font.setPixelSize(size);
    }
    figure->setFont(font);
    // The primary colour where it carries text: legible on the cards in both themes.
    const QColor shown = color.value_or(theme.primaryStrong);
    figure->setStyleSheet(QStringLiteral("color: %1;").arg(shown.name()));
    figure->setProperty("metricColor", shown.name());
    column->addWidget(figure);
    if (caption) {
        auto* small = plainTextLabel(AppStrings::text(*caption), frame, 12);
        small->setObjectName(QStringLiteral("metric-caption"));
        column->addWidget(small);
    }
    column->addStretch(1);
    return frame;
}

namespace {

// The width that reportMetric fixes on its cards. The column arithmetic holds only as long as the
// two agree.
constexpr int kMetricWidth = 230;
constexpr int kMetricGap = 12;

// Up to four cards a row, fewer when the page is narrower: the cards wrap to the next row instead of making
// the page wider than the window.
class MetricRow : public QWidget {
public:
    MetricRow(const std::vector<QWidget*>& cards, QWidget* parent) : QWidget(parent), _cards(cards) {
        _grid = new QGridLayout(this);
        _grid->setContentsMargins(0, 0, 0, 0);
        _grid->setHorizontalSpacing(kMetricGap);
        _grid->setVerticalSpacing(kMetricGap);
        // The row's least width is one card's, not four's: the layout must not hold it wider.
        _grid->setSizeConstraint(QLayout::SetNoConstraint);
        for (QWidget* card : _cards) {
            card->setParent(this);
        }
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // Starts with four columns because the real width is not known yet; resizeEvent corrects
        // this when the row gets its size.
        place(4);
    }

    // The preferred width is that of four cards: 4 * 230 + 3 * 12 = 956.
    QSize sizeHint() const override { return {columnsWidth(4), heightForWidth(columnsWidth(4))}; }
    // One card wide, one row high: the height at the width given comes from heightForWidth, and a least height
    // of every card stacked would make each page around it as tall.
    QSize minimumSizeHint() const override { return {kMetricWidth, heightForWidth(columnsWidth(4))}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const int columns = columnsFor(width);
        // Division rounded up: five cards in three columns give (5 + 2) / 3 = 2 rows. Without
        // cards the result is 0, and so is the height.
        const int rows = int((_cards.size() + std::size_t(columns) - 1) / std::size_t(columns));
        int tallest = 0;
        for (const QWidget* card : _cards) {
            tallest = std::max(tallest, card->sizeHint().height());
        }
        // Each row is counted at the height of the tallest card, with a gap between rows but none
        // after the last.
        return rows <= 0 ? 0 : rows * tallest + (rows - 1) * kMetricGap;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        const int columns = columnsFor(width());
        // The cards move only when the number of columns changes. Placing them on each resize
        // would ask the surrounding layout for a new pass each time.
        if (columns != _columns) {
            place(columns);
        }
    }

private:
    static int columnsWidth(int columns) { return columns * kMetricWidth + (columns - 1) * kMetricGap; }
    // n cards need n * 242 - 12 pixels, so one gap is added before dividing. A width of 714 gives
    // 726 / 242 = 3 columns, while 713 gives 2. Below one card's width the result is still 1,
    // which also keeps the divisions by the column count valid.
    static int columnsFor(int width) { return std::clamp((width + kMetricGap) / (kMetricWidth + kMetricGap), 1, 4); }

    // Takes the cards out of the grid and puts them back row by row. With three columns, the card
    // at index 4 goes to row 1, column 1.
    void place(int columns) {
        _columns = columns;
        for (QWidget* card : _cards) {
            _grid->removeWidget(card);
        }
        // Clears the stretch left by the previous arrangement. Index 4 is included because with
        // four columns the stretch sits there.
        for (int c = 0; c <= 4; ++c) {
            _grid->setColumnStretch(c, 0);
        }
        for (std::size_t i = 0; i < _cards.size(); ++i) {
            _grid->addWidget(_cards[i], int(i) / columns, int(i) % columns);
        }
        // The empty column after the last card takes the spare width, so the fixed-width cards
        // stay together at the start of the row.
        _grid->setColumnStretch(columns, 1);
        // A new column count changes the height needed, so the parent layout has to ask for it
        // again.
        updateGeometry();
    }

    std::vector<QWidget*> _cards;
    QGridLayout* _grid = nullptr;
    int _columns = 0;
};

} // namespace

QWidget* reportMetricRow(const std::vector<QWidget*>& cards, QWidget* parent) {
    return new MetricRow(cards, parent);
}

QWidget* reportSection(const QString& title, QWidget* content, const std::optional<QString>& caption, QWidget* parent) {
    auto* frame = card(parent);
    frame->setObjectName(QStringLiteral("stats-section"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    auto* heading = plainTextLabel(AppStrings::text(title), frame, 18, QFont::Bold);
    heading->setObjectName(QStringLiteral("stats-section-title"));
    column->addWidget(heading);
    if (caption) {
        column->addWidget(plainTextLabel(AppStrings::text(*caption), frame, 12));
    }
    // The section becomes the parent of the content and deletes it along with itself.
    content->setParent(frame);
    column->addWidget(content);
    return frame;
}

QWidget* reportBars(const std::vector<ReportBar>& items, bool money, bool milli, QWidget* parent) {
    if (items.empty()) {
        auto* empty = plainTextLabel(t("Aucune donnée sur cette période."), parent, 13);
        empty->setObjectName(QStringLiteral("stats-bars-empty"));
        return empty;
    }
    const CorvelTheme& theme = currentTheme();
    // Starting at 1 keeps the division below valid when all values are zero or negative.
    std::int64_t scale = 1;
    for (const auto& item : items) {
        scale = std::max(scale, item.value);
    }
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("stats-bars"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (const auto& item : items) {
        // money takes precedence over milli when both are set; with neither, the number is written
        // as it is.
        const QString value = AppStrings::text(money   ? fcfa(item.value)
                                               : milli ? statsQuantity(item.value)
                                                       : QString::number(item.value));
        auto* line = new QWidget(box);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* name = plainTextLabel(item.name, line, 13);
        // Limits a long name to two lines of text, so that one item cannot push the others far
        // down.
        name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
        row->addWidget(name, 1);
        auto* figure = plainTextLabel(value, line, 13, QFont::DemiBold);
        figure->setWordWrap(false);
        row->addWidget(figure);
        column->addWidget(line);
        auto* bar = new QProgressBar(box);
        bar->setObjectName(QStringLiteral("stats-bar"));
        bar->setTextVisible(false);
        bar->setFixedHeight(10);
        // The values are 64-bit while QProgressBar takes int, so the bar shows thousandths of the
        // largest value. With 50 and 200 the scale is 200, and the bars stand at 250 and 1000. A
        // negative value gives an empty bar, while its figure is still written out.
        bar->setRange(0, 1000);
        const double fraction = std::clamp(double(item.value) / double(scale), 0.0, 1.0);
        bar->setValue(int(std::lround(fraction * 1000)));
        bar->setToolTip(plainToolTip(AppStrings::text(item.name + labelColon() + value)));
        bar->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 5px; background: %1; }"
                                          "QProgressBar::chunk { border-radius: 5px; background: %2; }")
                               .arg(theme.surfaceContainerHigh.name(), theme.primary.name()));
        column->addWidget(bar);
    }
    return box;
}

// Returns either a label or a table, which is why the type is the plain QWidget. With no rows the
// table is not built at all.
QWidget* reportTable(const QStringList& titles, std::vector<std::vector<ReportCell>> rows, ReportImages* images,
                     QWidget* parent) {
    if (rows.empty()) {
        auto* empty = plainTextLabel(t("Aucune donnée pour cette sélection."), parent, 13);
        empty->setObjectName(QStringLiteral("stats-table-empty"));
        return empty;
    }
    QStringList translated;
    for (const auto& title : titles) {
        // Translated here because the model returns its titles in headerData exactly as it
        // received them.
        translated.push_back(AppStrings::text(title));
    }
    auto* table = new ReportTable(translated, std::move(rows), images, parent);
    table->setObjectName(QStringLiteral("stats-table"));
    return table;
}

} // namespace tlr
