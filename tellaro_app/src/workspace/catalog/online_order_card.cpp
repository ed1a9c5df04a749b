// The read-only card of one imported online order: the painted folded row and the unfolded card.

#include "tellaro_app/workspace/catalog/online_order_card.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/online_order.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <vector>

namespace tlr {

namespace {

// The icon and its gap take 36 pixels from the text width. The measuring and the painting of the
// header both subtract them, so a change has to reach both through these constants or rows get the
// wrong height.
constexpr int kIcon = 24;
constexpr int kIconGap = 12;
constexpr int kBlockGap = 24;
constexpr int kThumbWidth = 56;
constexpr int kThumbHeight = 64;

// Missing key, null value and non-object all count as absent. Callers rely on this test before
// they use at() on the same key, which would throw when the key is missing.
bool present(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

// A text as it is, a number in its shortest decimal form, anything else empty.
QString plain(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    // A boolean goes through dump() as well and comes out as "true" or "false". Null, arrays and
    // objects fall through to the empty text, which callers read as "not given".
    if (value.is_number() || value.is_boolean()) {
        return QString::fromStdString(value.dump());
    }
    return QString();
}

// Only whole JSON numbers are accepted: 1500 gives a value, while 1500.0 and "1500" give nullopt.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    // Unsigned is tested first because the library's integer test is also true for unsigned
    // values. Without the range check, a value above the signed maximum would turn negative in the
    // conversion.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return std::int64_t(unsignedValue);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// A missing, non-text or empty currency counts as XOF, and that choice decides which amount keys
// are read for the whole order.
std::string currency(const nlohmann::json& order) {
    const auto& value = qvoMember(order, "currency");
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        return value.get<std::string>();
    }
    return "XOF";
}

QString number(const nlohmann::json& order) {
    const auto& value = qvoMember(order, "number");
    if (value.is_string() || value.is_number()) {
        return plain(value);
    }
    return plain(qvoMember(order, "order_id"));
}

// Zero, a negative number or no parent id at all means the order stands alone. Only a positive
// whole number makes it part of a group.
bool subOrder(const nlohmann::json& order) {
    const auto parent = integer(qvoMember(order, "parent_order_id"));
    return parent && *parent > 0;
}

// Prefers the readable parent number and falls back to the parent id, the same way the order's own
// number falls back to its id.
QString groupNumber(const nlohmann::json& order) {
    const auto& value = qvoMember(order, "parent_number");
    if (value.is_string() || value.is_number()) {
        return plain(value);
    }
    return plain(qvoMember(order, "parent_order_id"));
}

// Returns copies, so the result stays valid whatever happens to the order, but each call copies
// all lines. Anything other than an array gives an empty list.
std::vector<nlohmann::json> linesOf(const nlohmann::json& order) {
    const auto& lines = qvoMember(order, "lines");
    if (!lines.is_array()) {
        return {};
    }
    return std::vector<nlohmann::json>(lines.begin(), lines.end());
}

// The line's attributes as "name : value" texts (the order was checked not to be malformed).
QStringList attributes(const nlohmann::json& line) {
    QStringList out;
    const auto& value = qvoMember(line, "variation_attributes");
    // The check for malformed orders lets null and an empty array through as "no attributes", so
    // both have to end here with an empty list.
    if (!value.is_object()) {
        return out;
    }
    for (const auto& [name, text] : value.items()) {
        out << QString::fromStdString(name) + labelColon() + plain(text);
    }
    return out;
}

// Takes the hash of the first image. An exception while the images are read is swallowed and the
// line simply has no cover, so one bad image entry cannot stop the card from being built.
std::optional<QString> coverHash(const nlohmann::json& line) {
    try {
        const auto images = productImages(line);
        if (!images.empty()) {
            return plain(qvoMember(images.front(), "hash"));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

QFont weighted(const QFont& font, QFont::Weight weight, qreal scale = 1.0) {
    QFont out = font;
    out.setWeight(weight);
    if (scale != 1.0) {
        // A font sized in pixels has no usable point size, and the reverse also holds, so the
        // scale is applied to the unit the font was set in. At 14 pixels and 0.85 the result is
        // 11.9, rounded to 12, and it is kept at 1 or more.
        if (out.pixelSize() > 0) {
            out.setPixelSize(std::max(1, int(out.pixelSize() * scale + 0.5)));
        } else {
            out.setPointSizeF(out.pointSizeF() * scale);
        }
    }
    return out;
}

// One piece of the header's wrapping subtitle.
struct Run {
    QString text;
    QColor color;
    bool strong = false;
};

// A run with its final rectangle in painter coordinates, already mirrored for right-to-left.
// Separators carry no colour of their own; the flag tells the painter to pick one.
struct PlacedRun {
    QRect rect;
    QString text;
    QColor color;
    bool strong = false;
    bool separator = false;
};

// Lays the subtitle's pieces out in lines of `width`, separated by " • " inside a line.
std::vector<PlacedRun> placeRuns(const std::vector<Run>& runs, const QFont& font, int width, bool rightToLeft, int top,
                                 int left) {
    const QFont strongFont = weighted(font, QFont::DemiBold);
    const QFontMetrics plainMetrics(font);
    const QFontMetrics strongMetrics(strongFont);
    // One line height serves both weights, so a line mixing strong and plain runs keeps a single
    // baseline band and the wrap step is constant.
    const int lineHeight = std::max(plainMetrics.height(), strongMetrics.height()) + 2;
    const QString separator = QStringLiteral(" • ");
    const int separatorWidth = plainMetrics.horizontalAdvance(separator);
    std::vector<PlacedRun> placed;
    int x = 0;
    int y = top;
    // Offsets count from the start edge of the text. Right-to-left mirrors them here alone: with
    // left 0, width 300, offset 50 and a run of 40, the rectangle starts at 210. The wrapping
    // below therefore works the same in both directions.
    const auto place = [&](int offset, int runWidth, PlacedRun run) {
        const int absolute = rightToLeft ? left + width - offset - runWidth : left + offset;
        run.rect = QRect(absolute, y, runWidth, lineHeight);
        placed.push_back(std::move(run));
    };
    for (const auto& run : runs) {
        // Empty pieces are dropped before any separator is placed, so a missing value does not
        // leave two bullets side by side.
        if (run.text.isEmpty()) {
            continue;
        }
        const QFontMetrics& metrics = run.strong ? strongMetrics : plainMetrics;
        QString text = run.text;
        int runWidth = metrics.horizontalAdvance(text);
        // The separator counts towards the fit: with width 200, x at 120, a separator of 15 and a
        // run of 70, the sum is 205 and the run wraps. Testing x > 0 stops a long first run from
        // leaving a blank line above itself.
        if (x > 0 && x + separatorWidth + runWidth > width) {
            x = 0;
            y += lineHeight;
        }
        // A run wider than a whole line has already been moved to a fresh line by the test above,
        // so it can use the full width before it is cut with an ellipsis.
        if (runWidth > width) {
            text = metrics.elidedText(text, Qt::ElideRight, width);
            runWidth = metrics.horizontalAdvance(text);
        }
        // A separator is placed only between two runs of the same line. After a wrap x is 0, so no
        // line begins with a bullet, and none ends with one.
        if (x > 0) {
            place(x, separatorWidth, PlacedRun{{}, separator, QColor(), false, true});
            x += separatorWidth;
        }
        place(x, runWidth, PlacedRun{{}, text, run.color, run.strong, false});
        x += runWidth;
    }
    return placed;
}

// Both the height measure and the painting take their runs from here, which keeps them wrapping
// alike. The order of the pieces matches the text built by subtitle(), used as the accessible
// name.
std::vector<Run> subtitleRuns(const OnlineOrderRow& row) {
    const CorvelTheme& theme = currentTheme();
    if (row.kind != OnlineOrderRow::order) {
        return {Run{row.note, theme.onSurfaceVariant, false}};
    }
    return {Run{row.status, row.statusColor, true}, Run{row.date, theme.onSurfaceVariant, false},
            Run{row.articles, theme.onSurfaceVariant, false}, Run{row.total, theme.onSurface, true}};
}

// The 6 pixels are the space between title and subtitle. The header painting subtracts the same 6
// to get back the bare text height, so both places have to change together.
int titleHeight(const QFont& font) {
    return QFontMetrics(weighted(font, QFont::DemiBold)).height() + 6;
}

int runsHeight(const std::vector<PlacedRun>& placed, int top) {
    int bottom = top;
    for (const auto& run : placed) {
        // QRect::bottom() is the last row inside the rectangle, one less than top plus height,
        // hence the added 1. With no runs the result is 0.
        bottom = std::max(bottom, run.rect.bottom() + 1);
    }
    return bottom - top;
}

QLabel* textLabel(const QString& text, QWidget* parent, const char* name = nullptr, bool strong = false,
                  bool muted = false, bool selectable = false) {
    // Wrapping and start alignment are defaults that callers override afterwards for cells that
    // must stay on one line. The object name is more than a tag: the totals are read back by
    // looking labels up by name.
    auto* label = plainTextLabel(text, parent, 14, strong ? QFont::DemiBold : QFont::Normal);
    label->setWordWrap(true);
    // A French or Latin text starts at the interface's start edge, the right of an Arabic screen.
    label->setAlignment(startEdge() | Qt::AlignTop);
    if (name != nullptr) {
        label->setObjectName(QString::fromLatin1(name));
    }
    if (muted) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
        label->setPalette(palette);
    }
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, currentTheme().outlineVariant);
    line->setPalette(palette);
    return line;
}

// The header of the unfolded card: the folded row's content, which folds the card when clicked.
class OrderHeader final : public QWidget {
public:
    // Keeps its own copy of the row, while the card is a plain pointer that stays valid because
    // the card is also this widget's Qt parent.
    OrderHeader(OnlineOrderRow row, OnlineOrderCard* card) : QWidget(card), _row(std::move(row)), _card(card) {
        setObjectName(QStringLiteral("online-order-header"));
        setCursor(Qt::PointingHandCursor);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The subtitle wraps, so the height depends on the width. The policy flag makes the card's
        // layout ask heightForWidth() instead of settling for the height in sizeHint().
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setAccessibleName(_row.title + QStringLiteral(", ") + _row.subtitle());
    }
    bool hasHeightForWidth() const override { return true; }
    // Measures with the same function as the folded row, given the header's own font and width, so
    // what paintEvent() draws fits the height the layout grants.
    int heightForWidth(int width) const override { return OnlineOrderCard::headerHeight(_row, font(), width); }
    QSize sizeHint() const override { return {400, heightForWidth(400)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        OnlineOrderCard::paintHeader(painter, rect(), _row, font(), layoutDirection() == Qt::RightToLeft);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The release has to land inside the header, so dragging the pointer out before letting go
        // cancels the click. The header only emits the card's signal; it does not fold anything
        // itself.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            Q_EMIT _card->collapseRequested();
        }
    }

private:
    OnlineOrderRow _row;
    OnlineOrderCard* _card;
};

// The customer and payment blocks: side by side from kSideBySide logical pixels on, each (width − 24) / 2
// wide, else one above the other.
class BlockPair final : public QWidget {
public:
    // Takes both blocks over as children and positions them by hand, because a standard box layout
    // does not switch between a row and a column by width.
    BlockPair(QWidget* first, QWidget* second, QWidget* parent) : QWidget(parent), _first(first), _second(second) {
        setObjectName(QStringLiteral("online-order-blocks"));
        _first->setParent(this);
        _second->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    static bool sideBySide(int width) { return width >= OnlineOrderCard::kSideBySide; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (sideBySide(width)) {
            // At a width of 800 each block gets (800 − 24) / 2 = 388, and the taller one sets the
            // height. When stacked, the heights add up with half the gap, 12 pixels, between them.
            const int half = (width - kBlockGap) / 2;
            return std::max(blockHeight(_first, half), blockHeight(_second, half));
        }
        return blockHeight(_first, width) + kBlockGap / 2 + blockHeight(_second, width);
    }
    QSize sizeHint() const override { return {400, heightForWidth(400)}; }

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            // A block's texts were measured again (fonts settled): the card asks this pair's height anew.
            updateGeometry();
            place();
        }
        return QWidget::event(event);
    }
    void changeEvent(QEvent* event) override {
        // A change of direction leaves the size alone, so no resize event would follow; the blocks
        // have to be swapped here.
        if (event->type() == QEvent::LayoutDirectionChange) {
            place();
        }
        QWidget::changeEvent(event);
    }
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    // Repeats the arithmetic of heightForWidth() with real geometry. If the two drift apart,
    // blocks are cut off or leave empty space below.
    void place() {
        const int w = width();
        if (sideBySide(w)) {
            const int half = (w - kBlockGap) / 2;
            const bool rtl = layoutDirection() == Qt::RightToLeft;
            // The first block sits at the start edge, which is the right side in right-to-left.
            // Placing the far block at w − half lets the gap absorb an odd pixel: at 801 each half
            // is 388 and the gap becomes 25.
            const int firstX = rtl ? w - half : 0;
            const int secondX = rtl ? 0 : w - half;
            _first->setGeometry(firstX, 0, half, blockHeight(_first, half));
            _second->setGeometry(secondX, 0, half, blockHeight(_second, half));
        } else {
            const int top = blockHeight(_first, w);
            _first->setGeometry(0, 0, w, top);
            _second->setGeometry(0, top + kBlockGap / 2, w, blockHeight(_second, w));
        }
    }

    static int blockHeight(QWidget* block, int width) {
        // A widget without height-for-width content answers −1, and then its plain size hint is
        // used.
        const int height = block->heightForWidth(width);
        return height >= 0 ? height : block->sizeHint().height();
    }
    QWidget* _first;
    QWidget* _second;
};

// The lines table: at least kLinesMinWidth wide, scrolling sideways when the card is narrower.
class LinesTable final : public QScrollArea {
public:
    // The scroll area becomes the owner of the inner widget through setWidget(). With resizable
    // content the grid fills a wide card, and its minimum width is what makes the horizontal bar
    // appear on a narrow one.
    LinesTable(QWidget* inner, QWidget* parent) : QScrollArea(parent), _inner(inner) {
        setObjectName(QStringLiteral("online-order-lines"));
        setFrameShape(QFrame::NoFrame);
        // Vertical scrolling is off because heightForWidth() asks for the full height of the
        // table, leaving the scrolling up or down to whatever holds the card.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setWidgetResizable(true);
        inner->setMinimumWidth(OnlineOrderCard::kLinesMinWidth);
        setWidget(inner);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        viewport()->setAutoFillBackground(false);
        inner->setAutoFillBackground(false);
        inner->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The inner grid posts its layout requests to itself. Watching them lets a change in row
        // height, such as a name that wraps differently, reach the card's layout as a new height
        // for this table.
        if (watched == _inner && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
        }
        return QScrollArea::eventFilter(watched, event);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // The grid is not laid out narrower than its minimum, so it is measured at that minimum
        // even when the viewport is smaller. Measuring at the real width would count line wraps
        // that do not happen.
        const int innerWidth = std::max(width, OnlineOrderCard::kLinesMinWidth);
        int height = _inner->layout()->hasHeightForWidth() ? _inner->layout()->totalHeightForWidth(innerWidth)
                                                           : _inner->sizeHint().height();
        // Below the minimum width the horizontal bar shows and takes its height from the viewport,
        // so that height is added or the last row would be partly covered.
        if (width < OnlineOrderCard::kLinesMinWidth) {
            height += horizontalScrollBar()->sizeHint().height();
        }
        return height;
    }
    QSize sizeHint() const override {
        return {OnlineOrderCard::kLinesMinWidth, heightForWidth(OnlineOrderCard::kLinesMinWidth)};
    }
    // Lets the layout shrink the table below its content width; otherwise the table's minimum
    // would force the whole card to stay wide.
    QSize minimumSizeHint() const override { return {0, 0}; }

private:
    QWidget* _inner;
};

// The tinted box of the totals, corners of radius 12.
class TotalsBox final : public QFrame {
public:
    explicit TotalsBox(QWidget* parent) : QFrame(parent) {
        setObjectName(QStringLiteral("online-order-totals"));
        // The maximum width works with the stretch factors in the card's constructor: the box
        // grows with the card up to this limit and then stops.
        setMaximumWidth(OnlineOrderCard::kTotalsWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(currentTheme().surfaceContainerHigh);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// The arguments are taken by value because the coroutine can outlive the call that started it. The
// QPointers turn null if the card or the controller is destroyed in the meantime, and the line is
// the coroutine's own copy.
QCoro::Task<> openCoverSafely(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json line) {
    try {
        co_await unowned(showProductCover(context, controller, std::move(line)));
    } catch (...) {
        // A cover that cannot be shown leaves the card as it is.
    }
}

} // namespace

// The one-line form of the same pieces the header paints. Unlike the painted version it joins all
// four, including empty ones.
QString OnlineOrderRow::subtitle() const {
    if (kind != order) {
        return note;
    }
    return QStringList{status, date, articles, total}.join(QStringLiteral(" • "));
}

QString onlineOrderDate(const nlohmann::json& value, const Clock& clock) {
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()).trimmed() : QString();
    // The format with milliseconds is tried first, then the plain ISO form. Text that is empty,
    // not a string or unreadable in both ends as the "not given" label, not as a wrong date.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        time = QDateTime::fromString(text, Qt::ISODate);
    }
    if (text.isEmpty() || !time.isValid()) {
        return t("Date non renseignée");
    }
    // Qt marks a parsed text without offset as local time. Such a text keeps its digits and is
    // relabelled UTC, so "2024-03-05T09:07:00" means 09:07 UTC; texts with Z or an offset already
    // carry their zone and skip this step.
    if (time.timeSpec() == Qt::LocalTime) {
        // Times travel as UTC: a text without an offset is not read in this computer's zone.
        time = QDateTime(time.date(), time.time(), Qt::UTC);
    }
    const QDateTime local = clock.toLocal(time);
    // Pads to two digits, so 5 March at 9:07 in the clock's zone gives 05/03 and 09:07. The year
    // is passed unpadded.
    const auto two = [](int n) {
        return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    };
    // Each value is isolated in Arabic: that catalogue orders them so that the day and the time read left to right.
    return AppStrings::format("{0}/{1}/{2} à {3}:{4}",
                              {two(local.date().day()), two(local.date().month()), QString::number(local.date().year()),
                               two(local.time().hour()), two(local.time().minute())});
}

QString OnlineOrderCard::key(const nlohmann::json& order) {
    return QStringLiteral("order-") + plain(qvoMember(order, "order_id"));
}

// Uses another prefix than key(), so for the same order the two keys differ: order id 42 gives
// "online-order-42" here and "order-42" there.
QString OnlineOrderCard::expansionKey(const nlohmann::json& order) {
    return QStringLiteral("online-order-") + plain(qvoMember(order, "order_id"));
}

// Decides whether an order can be shown in detail. It has to run before the lines and attributes
// are read, since the helpers for those turn wrong types into empty values instead of reporting
// them.
bool OnlineOrderCard::malformed(const nlohmann::json& order) {
    if (!order.is_object()) {
        return true;
    }
    const auto& parent = qvoMember(order, "parent_order_id");
    // A parent id sent as text, such as "12", makes the order malformed; null means there is no
    // parent.
    if (!parent.is_null() && !parent.is_number_integer()) {
        return true;
    }
    const auto& lines = qvoMember(order, "lines");
    // Missing lines are acceptable and lead to the "no detailed article" text in the card, whereas
    // lines of another type reject the order.
    if (lines.is_null()) {
        return false;
    }
    if (!lines.is_array()) {
        return true;
    }
    for (const auto& line : lines) {
        if (!line.is_object()) {
            return true;
        }
        const auto& attributes = qvoMember(line, "variation_attributes");
        // Null and an empty array both mean the line has no attributes. An array with entries is
        // refused because it has no attribute names.
        if (attributes.is_null() || (attributes.is_array() && attributes.empty())) {
            continue;
        }
        if (!attributes.is_object()) {
            return true;
        }
        for (const auto& value : attributes) {
            // A single attribute that is null, boolean or nested rejects the whole order, so a
            // partly readable line is not shown as if it were complete.
            if (!value.is_string() && !value.is_number()) {
                return true;
            }
        }
    }
    return false;
}

// The currency comes from the order, the value from the given map, which can be the order itself
// or one of its lines. With base "tax", an XOF order reads "tax_xof" and any other reads
// "tax_amount".
QString OnlineOrderCard::amount(const nlohmann::json& order, const nlohmann::json& map, const std::string& base) {
    const std::string code = currency(order);
    if (code == "XOF") {
        if (present(map, base + "_xof")) {
            // Whole francs only: a decimal or a text is not an amount that can be shown as FCFA.
            if (const auto value = integer(map.at(base + "_xof"))) {
                return fcfa(*value);
            }
        }
        return t("Non renseigné");
    }
    if (present(map, base + "_amount")) {
        const auto& value = map.at(base + "_amount");
        // Other currencies keep the number or text exactly as received, followed by the code:
        // "12.50" in EUR shows as "12.50 EUR". Nothing is rounded or converted, and the
        // left-to-right wrapping keeps number and code in that order on an Arabic screen.
        if (value.is_string() || value.is_number()) {
            return AppStrings::ltr(plain(value) + QStringLiteral(" ") + QString::fromStdString(code));
        }
    }
    return t("Non renseigné");
}

QColor OnlineOrderCard::statusColor(const std::string& status) {
    if (status == "cancelled" || status == "failed") {
        return QColor(0x8B, 0x35, 0x35);
    }
    if (status == "refunded" || status == "partially_refunded" || status == "on_hold" || status == "pending") {
        return QColor(0x80, 0x50, 0x13);
    }
    // Any status not named above, including one that is unknown here, takes this colour.
    return QColor(0x40, 0x72, 0x23);
}

OnlineOrderRow OnlineOrderCard::row(const nlohmann::json& order, const Clock& clock) {
    OnlineOrderRow out;
    out.title = AppStrings::format("Commande nº {0}", {number(order)});
    // Deleted is tested before malformed, so a deleted order that has lost its details still gets
    // its own note. The comparison matches a JSON boolean only; the number 1 or the text "true"
    // does not count.
    if (qvoMember(order, "deleted") == true) {
        out.kind = OnlineOrderRow::deleted;
        out.note = AppStrings::text(QString::fromStdString(onlineOrderUnavailableLabel(order)));
        return out;
    }
    if (malformed(order)) {
        out.kind = OnlineOrderRow::malformed;
        // An empty object is passed instead of the order, so the label does not depend on data
        // that has just been found unusable.
        out.note = AppStrings::text(QString::fromStdString(onlineOrderUnavailableLabel(nlohmann::json::object())));
        return out;
    }
    // The group is left unset for a stand-alone order, and the header then draws no chip and keeps
    // the full width for the title.
    if (subOrder(order)) {
        out.group = AppStrings::format("Groupe nº {0}", {groupNumber(order)});
    }
    out.status = AppStrings::text(QString::fromStdString(onlineOrderStatusLabel(order)));
    out.statusColor = statusColor(onlineOrderStatus(order));
    out.date = onlineOrderDate(qvoMember(order, "created_at"), clock);
    // Counts the lines, not the quantities: one line with quantity 5 counts as one article.
    out.articles = AppStrings::format("{0} article(s)", {qint64(linesOf(order).size())});
    out.total = amount(order, order, "total");
    return out;
}

// Runs the same placement as the painting, without drawing. Direction and left edge are fixed
// because mirroring moves runs sideways and cannot change the number of lines.
int OnlineOrderCard::headerHeight(const OnlineOrderRow& row, const QFont& font, int width) {
    // At a width of 400 the text gets 400 − 24 − 12 = 364 pixels. The floor of 40 keeps the
    // placement meaningful for tiny or negative widths, and the painting applies the same floor.
    const int textWidth = std::max(40, width - kIcon - kIconGap);
    const int top = titleHeight(font);
    const auto placed = placeRuns(subtitleRuns(row), font, textWidth, false, top, 0);
    return std::max(kIcon, top + runsHeight(placed, top));
}

void OnlineOrderCard::paintHeader(QPainter& painter, const QRect& content, const OnlineOrderRow& row, const QFont& font,
                                  bool rightToLeft) {
    const CorvelTheme& theme = currentTheme();
    painter.save();
    const bool plainRow = row.kind != OnlineOrderRow::order;
    // QRect::right() is the last column inside the rectangle, so 1 is added to place the icon
    // flush with the right edge in right-to-left.
    const QRect iconBox(rightToLeft ? content.right() - kIcon + 1 : content.left(), content.top(), kIcon, kIcon);
    appIcon(plainRow ? AppIcon::info : AppIcon::receipt, plainRow ? theme.onSurfaceVariant : theme.primary, kIcon)
        .paint(&painter, iconBox);
    const int textWidth = std::max(40, content.width() - kIcon - kIconGap);
    const int textLeft = rightToLeft ? content.left() : content.left() + kIcon + kIconGap;

    const QFont titleFont = weighted(font, QFont::DemiBold);
    const QFontMetrics titleMetrics(titleFont);
    const QFont chipFont = weighted(font, QFont::Medium, 0.85);
    const QFontMetrics chipMetrics(chipFont);
    // The 16 extra pixels are 8 of padding on each side of the chip text.
    const int chipWidth = row.group ? chipMetrics.horizontalAdvance(*row.group) + 16 : 0;
    // The chip and its gap of 8 are reserved first and the title is shortened to what remains, so
    // a long title does not push the group number out of the row.
    const int titleRoom = std::max(10, textWidth - (row.group ? chipWidth + 8 : 0));
    const QString title = titleMetrics.elidedText(row.title, Qt::ElideRight, titleRoom);
    const int titleWidth = titleMetrics.horizontalAdvance(title);
    const int lineHeight = titleHeight(font) - 6;
    const QRect titleRect(rightToLeft ? textLeft + textWidth - titleWidth : textLeft, content.top(), titleWidth,
                          lineHeight);
    painter.setFont(titleFont);
    painter.setPen(theme.onSurface);
    // The rectangle is already mirrored by hand. AlignAbsolute stops Qt from swapping left and
    // right a second time on a right-to-left screen.
    painter.drawText(titleRect, Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter, title);
    if (row.group) {
        // The chip follows the title as it was actually drawn, after shortening, so it sits right
        // beside a short title instead of at the far edge.
        const int chipLeft = rightToLeft ? titleRect.left() - 8 - chipWidth : titleRect.right() + 1 + 8;
        const QRect chip(chipLeft, content.top() + (lineHeight - chipMetrics.height() - 4) / 2, chipWidth,
                         chipMetrics.height() + 4);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.surfaceContainerHigh);
        painter.drawRoundedRect(QRectF(chip), chip.height() / 2.0, chip.height() / 2.0);
        painter.setFont(chipFont);
        painter.setPen(theme.onSurfaceVariant);
        painter.drawText(chip, Qt::AlignCenter, *row.group);
    }
    const QFont strongFont = weighted(font, QFont::DemiBold);
    // Starts below the title and uses the same text width as headerHeight(); a different width
    // could wrap into more lines than were measured and paint outside the row.
    for (const auto& run :
         placeRuns(subtitleRuns(row), font, textWidth, rightToLeft, content.top() + titleHeight(font), textLeft)) {
        painter.setFont(run.strong ? strongFont : font);
        painter.setPen(run.separator ? theme.onSurfaceVariant : run.color);
        painter.drawText(run.rect, Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter, run.text);
    }
    painter.restore();
}

int OnlineOrderCard::rowHeight(const OnlineOrderRow& row, const QFont& font, int width) {
    // Takes off the outer inset and the inner padding on both sides before measuring, then adds
    // the vertical ones back. These are the same amounts paintRow() removes from its rectangle.
    const int content = width - 2 * (kInsetX + kPadding);
    return headerHeight(row, font, content) + 2 * (kInsetY + kPadding);
}

void OnlineOrderCard::paintRow(QPainter& painter, const QRect& rect, const OnlineOrderRow& row, const QFont& font,
                               bool rightToLeft) {
    const CorvelTheme& theme = currentTheme();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect box = rect.adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY);
    painter.setPen(theme.outlineVariant);
    painter.setBrush(theme.surface);
    painter.drawRoundedRect(box, 10, 10);
    paintHeader(painter, box.adjusted(kPadding, kPadding, -kPadding, -kPadding), row, font, rightToLeft);
    painter.restore();
}

// Builds the card once from its own copy of the order; there is no update path here, so changed
// data needs a new card. The controller is held by reference and has to outlive the card.
OnlineOrderCard::OnlineOrderCard(StoreController& controller, nlohmann::json order, QWidget* parent)
    : QWidget(parent), _controller(controller), _order(std::move(order)) {
    setObjectName(QStringLiteral("online-order-card"));
    setAttribute(Qt::WA_Hover, false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto* layout = new QVBoxLayout(this);
    // The margins equal the inset plus padding of the folded row, so the header stays in place
    // when the row unfolds.
    layout->setContentsMargins(kInsetX + kPadding, kInsetY + kPadding, kInsetX + kPadding, kInsetY + kPadding);
    layout->setSpacing(10);
    const OnlineOrderRow header = row(_order, _controller.clock());
    layout->addWidget(new OrderHeader(header, this));
    // Deleted and malformed orders stop here with only the header. The block pair and totals box
    // are then not created, which is why the accessors below test them for null.
    if (header.kind != OnlineOrderRow::order) {
        // A plain row has nothing to unfold.
        return;
    }
    layout->addWidget(divider(this));
    if (subOrder(_order)) {
        layout->addWidget(textLabel(AppStrings::format("Sous-commande de votre boutique dans le groupe nº {0}. Les "
                                                       "montants ci-dessous concernent cette sous-commande.",
                                                       {groupNumber(_order)}),
                                    this, "online-order-suborder"));
    }
    // The blocks are first created under the card and then taken over by the pair, which positions
    // them itself.
    _blocks = new BlockPair(_client(this), _payment(this), this);
    layout->addWidget(_blocks);
    layout->addWidget(textLabel(t("Articles de votre boutique"), this, "online-order-lines-title", true));
    if (linesOf(_order).empty()) {
        layout->addWidget(
            textLabel(t("Aucun article détaillé dans cet import."), this, "online-order-no-lines", false, true));
    } else {
        layout->addWidget(_lines(this));
    }
    if (qvoMember(_order, "lines_truncated") == true) {
        layout->addWidget(textLabel(t("Plus de 200 articles : consultez le site pour le détail complet."), this,
                                    "online-order-truncated", false, true));
    }
    auto* totalsRow = new QHBoxLayout();
    totalsRow->setContentsMargins(0, 0, 0, 0);
    // The stretch has weight 1 and the box 100, so the box takes nearly all the width on a narrow
    // card. Once it reaches its maximum width, the stretch takes the rest and pushes the box to
    // the end edge.
    totalsRow->addStretch(1);
    _totalsBox = _totals(this);
    totalsRow->addWidget(_totalsBox, 100);
    layout->addLayout(totalsRow);
}

OnlineOrderCard::~OnlineOrderCard() = default;

int OnlineOrderCard::heightForWidth(int width) const {
    // A label measures its text with its own font only once polished; the list sizes the row before that.
    ensurePolished();
    return QWidget::heightForWidth(width);
}

// Reports the width the two blocks really have, which is the width their side-by-side choice is
// based on. It is 0 for a plain row.
int OnlineOrderCard::availableWidth() const {
    return _blocks ? _blocks->width() : 0;
}

bool OnlineOrderCard::sideBySide() const {
    return _blocks != nullptr && BlockPair::sideBySide(_blocks->width());
}

// Reads the labels as displayed instead of computing the amounts again. Rows are found by object
// name, so dividers and the seller note are left out, and renaming those objects would empty the
// result.
QList<QPair<QString, QString>> OnlineOrderCard::totals() const {
    QList<QPair<QString, QString>> out;
    if (_totalsBox == nullptr) {
        return out;
    }
    for (auto* row : _totalsBox->findChildren<QWidget*>(QStringLiteral("online-order-total"))) {
        auto* label = row->findChild<QLabel*>(QStringLiteral("online-order-total-label"));
        auto* value = row->findChild<QLabel*>(QStringLiteral("online-order-total-value"));
        if (label && value) {
            out.append({label->text(), value->text()});
        }
    }
    return out;
}

QWidget* OnlineOrderCard::_section(QWidget* context, const QString& title, const QList<QWidget*>& lines) {
    auto* block = new QWidget(context);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(textLabel(AppStrings::text(title), block, "online-order-section-title", true));
    // The lines arrive without a parent and are adopted here, so any line handed in belongs to the
    // block from then on.
    for (QWidget* line : lines) {
        line->setParent(block);
        layout->addWidget(line);
    }
    // Spare height collects below the last line and the texts stay together at the top.
    layout->addStretch(1);
    return block;
}

// Returns a row without a parent, which the caller has to attach. The label wraps and takes the
// free width, while the amount stays whole on one line at the end edge.
QWidget* OnlineOrderCard::_total(const QString& label, const QString& value, bool strong) {
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("online-order-total"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = textLabel(AppStrings::text(label), row, "online-order-total-label", strong);
    auto* shown = textLabel(value, row, "online-order-total-value", strong);
    shown->setWordWrap(false);
    shown->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    layout->addWidget(name, 1);
    layout->addWidget(shown, 0);
    return row;
}

QWidget* OnlineOrderCard::_client(QWidget* context) {
    const auto& customer = qvoMember(_order, "customer");
    QList<QWidget*> lines;
    // An order without a customer object still gets the block, with an explanation in place of the
    // details.
    if (!customer.is_object()) {
        lines << textLabel(t("Coordonnées client non partagées par le site."), nullptr, "online-order-no-customer",
                           false, true);
        return _section(context, QString::fromUtf8(TLR_TR("Client")), lines);
    }
    lines << textLabel(plain(qvoMember(customer, "name")), nullptr, "online-order-customer-name", true, false, true);
    for (const char* key : {"phone", "email"}) {
        const QString text = plain(qvoMember(customer, key));
        if (!text.isEmpty()) {
            // The key is compared as a std::string, since comparing two character pointers would
            // compare addresses and not the text.
            lines << textLabel(text, nullptr,
                               key == std::string("phone") ? "online-order-customer-phone"
                                                           : "online-order-customer-email",
                               false, false, true);
        }
    }
    QStringList address;
    // The readable label wins over the raw value. The raw value is used only when the label is
    // missing or null; a label that is empty text still counts as present.
    const QString city =
        present(customer, "city_label") ? plain(qvoMember(customer, "city_label")) : plain(qvoMember(customer, "city"));
    const QString country = present(customer, "country_label") ? plain(qvoMember(customer, "country_label"))
                                                               : plain(qvoMember(customer, "country"));
    // Blank parts are left out before joining, so an address without a district reads "street •
    // city • country" with no doubled bullet.
    for (const QString& part :
         {plain(qvoMember(customer, "address")), plain(qvoMember(customer, "district")), city, country}) {
        if (!part.trimmed().isEmpty()) {
            address << part;
        }
    }
    if (!address.isEmpty()) {
        lines << textLabel(address.join(QStringLiteral(" • ")), nullptr, "online-order-customer-address");
    }
    return _section(context, QString::fromUtf8(TLR_TR("Client")), lines);
}

QWidget* OnlineOrderCard::_payment(QWidget* context) {
    const Clock& clock = _controller.clock();
    QList<QWidget*> lines;
    const QString method = plain(qvoMember(_order, "payment_method"));
    lines << textLabel(method.isEmpty() ? t("Moyen de paiement non renseigné") : method, nullptr,
                       "online-order-payment-method");
    // A payment date alone is enough to count as paid, even when the paid flag is false or
    // missing. The date line below depends on the date only, so a paid order without one shows
    // just the confirmation.
    const bool paid = qvoMember(_order, "is_paid") == true || present(_order, "paid_at");
    lines << textLabel(paid ? t("Paiement enregistré sur le site") : t("Paiement non confirmé par le site"), nullptr,
                       "online-order-paid");
    if (present(_order, "paid_at")) {
        lines << textLabel(AppStrings::format("Payée le {0}", {onlineOrderDate(_order.at("paid_at"), clock)}), nullptr,
                           "online-order-paid-at");
    }
    if (present(_order, "completed_at")) {
        lines << textLabel(AppStrings::format("Terminée le {0}", {onlineOrderDate(_order.at("completed_at"), clock)}),
                           nullptr, "online-order-completed-at");
    }
    if (present(_order, "modified_at")) {
        lines << textLabel(AppStrings::format("Mise à jour : {0}", {onlineOrderDate(_order.at("modified_at"), clock)}),
                           nullptr, "online-order-modified-at");
    }
    return _section(context, QString::fromUtf8(TLR_TR("Paiement et dates")), lines);
}

QWidget* OnlineOrderCard::_lines(QWidget* context) {
    auto* inner = new QWidget();
    inner->setObjectName(QStringLiteral("online-order-lines-grid"));
    auto* grid = new QGridLayout(inner);
    grid->setContentsMargins(0, 0, 0, 4);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    // The product column takes all spare width, and the three figure columns stay as narrow as
    // their content.
    grid->setColumnStretch(0, 1);
    // The macro only marks the texts for translation; the lookup happens when each header label is
    // created, in the language active at that moment.
    const char* headers[] = {TLR_TR("Produit"), TLR_TR("Quantité"), TLR_TR("Montant des articles"), TLR_TR("Taxes")};
    for (int column = 0; column < 4; ++column) {
        auto* head = textLabel(AppStrings::text(QString::fromUtf8(headers[column])), inner, nullptr, true, true);
        head->setWordWrap(false);
        if (column > 0) {
            head->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        }
        grid->addWidget(head, 0, column);
    }
    // Grid row 0 holds the headers, so the line at index i sits in row i + 1. The index stored on
    // each thumbnail further down undoes that shift.
    int row = 1;
    for (const auto& line : linesOf(_order)) {
        auto* product = new QWidget(inner);
        product->setObjectName(QStringLiteral("online-order-line"));
        auto* productLayout = new QHBoxLayout(product);
        productLayout->setContentsMargins(0, 0, 0, 0);
        productLayout->setSpacing(10);
        const QString shownName = plain(qvoMember(line, "name"));
        const QString name = shownName.isEmpty() ? t("Article") : shownName;
        const auto hash = coverHash(line);
        auto* thumbnail = new StoredProductImage(&_controller, hash, kThumbWidth, kThumbHeight, name, false, product);
        thumbnail->setObjectName(QStringLiteral("online-order-line-cover"));
        thumbnail->setFixedSize(kThumbWidth, kThumbHeight);
        // Only a line with a cover gets the hand cursor, the index and the filter. Without the
        // index, eventFilter() ignores the widget, so a placeholder image does nothing when
        // clicked.
        if (hash) {
            thumbnail->setCursor(Qt::PointingHandCursor);
            thumbnail->setProperty("line", row - 1);
            thumbnail->installEventFilter(this);
        }
        _thumbnails << thumbnail;
        productLayout->addWidget(thumbnail, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* nameLabel = textLabel(name, product, "online-order-line-name", true);
        // Limits the name to about two lines of its own font, with 2 pixels of slack, so a very
        // long name cannot stretch the row. The attributes get the same limit.
        nameLabel->setMaximumHeight(2 * QFontMetrics(nameLabel->font()).lineSpacing() + 2);
        texts->addWidget(nameLabel);
        const QString sku = plain(qvoMember(line, "sku"));
        if (!sku.isEmpty()) {
            texts->addWidget(
                textLabel(AppStrings::format("Référence : {0}", {sku}), product, "online-order-line-sku", false, true));
        }
        const QStringList attributeTexts = attributes(line);
        if (!attributeTexts.isEmpty()) {
            auto* attributeLabel = textLabel(attributeTexts.join(QStringLiteral(" • ")), product,
                                             "online-order-line-attributes", false, true);
            attributeLabel->setMaximumHeight(2 * QFontMetrics(attributeLabel->font()).lineSpacing() + 2);
            texts->addWidget(attributeLabel);
        }
        texts->addStretch(1);
        productLayout->addLayout(texts, 1);
        grid->addWidget(product, row, 0);

        const auto& quantity = qvoMember(line, "quantity");
        // A quantity that is neither text nor number shows a dash, so a missing quantity is not
        // mistaken for zero.
        const QString quantityText =
            (quantity.is_string() || quantity.is_number()) ? plain(quantity) : QStringLiteral("—");
        // The order is passed for its currency and the line for its values, so line amounts follow
        // the same currency rules as the totals.
        const QString cells[] = {quantityText, amount(_order, line, "total"), amount(_order, line, "tax")};
        const char* names[] = {"online-order-line-quantity", "online-order-line-total", "online-order-line-tax"};
        for (int column = 0; column < 3; ++column) {
            auto* cell = textLabel(cells[column], inner, names[column]);
            cell->setWordWrap(false);
            cell->setAlignment(Qt::AlignTrailing | Qt::AlignTop);
            grid->addWidget(cell, row, column + 1);
        }
        ++row;
    }
    return new LinesTable(inner, context);
}

QWidget* OnlineOrderCard::_totals(QWidget* context) {
    auto* box = new TotalsBox(context);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);
    // Creates one row and attaches it to the box. The rows appear in the order of these calls, and
    // totals() returns them in that same order.
    const auto add = [&](const char* label, const QString& value, bool strong = false) {
        QWidget* row = _total(QString::fromUtf8(label), value, strong);
        row->setParent(box);
        layout->addWidget(row);
    };
    // The subtotal row is left out when the order gives none in either form. Discount, shipping,
    // tax and refunds are added regardless and say "not given" when empty.
    if (present(_order, "subtotal_xof") || present(_order, "subtotal_amount")) {
        add(TLR_TR("Articles avant remises"), amount(_order, _order, "subtotal"));
    }
    add(TLR_TR("Remises"), amount(_order, _order, "discount"));
    add(TLR_TR("Expédition"), amount(_order, _order, "shipping"));
    add(TLR_TR("Taxes"), amount(_order, _order, "tax"));
    layout->addWidget(divider(box));
    add(subOrder(_order) ? TLR_TR("Total de cette sous-commande") : TLR_TR("Total de la commande"),
        amount(_order, _order, "total"), true);
    add(TLR_TR("Remboursements"), amount(_order, _order, "refunded"));
    if (currency(_order) == "XOF") {
        const auto total = integer(qvoMember(_order, "total_xof"));
        const auto refunded = integer(qvoMember(_order, "refunded_xof"));
        // The difference is calculated only for whole francs, where no decimal rounding can creep
        // in. A total of 10000 with 2500 refunded gives 7500, and a full refund gives 0. A refund
        // above the total adds no row, so a negative amount does not appear.
        if (total && refunded && *refunded > 0 && *total >= *refunded) {
            add(TLR_TR("Total après remboursements"), fcfa(*total - *refunded), true);
        }
    }
    // The seller's share is shown as reported and is not derived from the totals above; the note
    // under it tells the user that it is no proof of a wallet credit.
    if (present(_order, "seller_net_xof") || present(_order, "seller_net_amount")) {
        layout->addWidget(divider(box));
        add(TLR_TR("Part vendeur indiquée"), amount(_order, _order, "seller_net"));
        auto* note = textLabel(t("Montant indiqué par la plateforme ; le crédit du portefeuille n’est pas confirmé "
                                 "par cet import."),
                               box, "online-order-seller-note", false, true);
        QFont small = note->font();
        small.setPixelSize(12);
        note->setFont(small);
        layout->addWidget(note);
    }
    return box;
}

bool OnlineOrderCard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        // The lines are read again from the stored order, which does not change after construction
        // here, so the index kept on the thumbnail still points at the same line. An index outside
        // the list is ignored.
        const auto lines = linesOf(_order);
        const QVariant index = watched->property("line");
        if (index.isValid() && index.toInt() >= 0 && index.toInt() < int(lines.size())) {
            _openCover(lines[std::size_t(index.toInt())]);
            // The release is consumed, so the thumbnail itself does not handle it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Starts the cover without waiting for it, so the click returns at once. The line is copied into
// the coroutine, which matters because the caller's list is gone when the event handler ends.
void OnlineOrderCard::_openCover(const nlohmann::json& line) {
    (void)openCoverSafely(QPointer<QWidget>(this), QPointer<StoreController>(&_controller), line);
}

bool OnlineOrderCard::event(QEvent* event) {
    // Show is included because the check does nothing while the card is hidden; a height that
    // changed in the meantime is picked up when the card appears.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
        _checkHeight();
    }
    return QWidget::event(event);
}

void OnlineOrderCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _checkHeight();
}

void OnlineOrderCard::_checkHeight() {
    // Several layout and resize events in one turn share a single pending check, so the owner
    // receives at most one signal for them.
    if (_heightCheck) {
        return;
    }
    _heightCheck = true;
    // On the next turn: the measure is taken once the layout has settled, and only a real change is told.
    QTimer::singleShot(0, this, [this] {
        _heightCheck = false;
        // Comparing with the current height is what ends the cycle: once the owner has applied the
        // new height, the resize triggers another check that finds no difference and emits
        // nothing.
        if (isVisible() && heightForWidth(width()) != height()) {
            Q_EMIT heightChanged();
        }
    });
}

void OnlineOrderCard::paintEvent(QPaintEvent*) {
    const CorvelTheme& theme = currentTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(theme.outlineVariant);
    painter.setBrush(theme.surface);
    // Draws the same frame as the folded row, with equal insets and corner radius. The further
    // pixel on the right and bottom leaves room for the outline, which Qt draws just past those
    // edges.
    painter.drawRoundedRect(rect().adjusted(kInsetX, kInsetY, -kInsetX - 1, -kInsetY - 1), 10, 10);
}

} // namespace tlr
