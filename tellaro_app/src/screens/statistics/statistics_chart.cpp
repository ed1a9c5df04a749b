// The two charts of the statistics screen. Each chart's geometry is computed apart from its painting, so that
// what lands where can be checked without a screen; the widgets only hold the series and the selection.
#include "tellaro_app/screens/statistics/statistics_chart.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tlr {

namespace {

// Shared message for malformed input in this file: trendPoints and stockBuckets reach it through
// the field readers, so a bad series is reported in one way whichever chart it was meant for.
constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

// Marked noreturn so that functions returning a value, such as integerField, may end on a call to
// it without a return statement.
[[noreturn]] void invalid() {
    throw DomainError("invalid_json", kInvalidJson);
}

// Digits of |milli| ÷ 1000 and of the remainder, without overflow for the most negative value.
QString unitsText(std::int64_t milli, const QString& minus) {
    // The sign is taken from the whole value, not from the integer part, so that -5 keeps its
    // minus and reads "-0,005" even though 5 / 1000 is 0.
    const bool negative = milli < 0;
    const std::uint64_t magnitude =
        negative ? std::uint64_t(0) - static_cast<std::uint64_t>(milli) : static_cast<std::uint64_t>(milli);
    QString text = negative ? minus : QString();
    text += QString::number(static_cast<qulonglong>(magnitude / 1000));
    const auto fraction = static_cast<int>(magnitude % 1000);
    if (fraction != 0) {
        // Padding to three digits keeps the place value: 1050 leaves a remainder of 50, which
        // becomes "050" and then "05", giving "1,05" rather than "1,5".
        QString digits = QStringLiteral("%1").arg(fraction, 3, 10, QLatin1Char('0'));
        // The loop stops before the text is empty, because a non-zero remainder has at least one
        // digit other than 0.
        while (digits.endsWith(QLatin1Char('0'))) {
            digits.chop(1);
        }
        text += QLatin1Char(',') + digits;
    }
    return text;
}

// Rounds to the nearest integer, halves away from zero (std::round), then holds within 0..count − 1.
int nearestIndex(double position, int count) {
    // With zero or one item there is no interval to scale by, so the answer is 0 whatever the
    // position. Callers reject a count of zero before they get here.
    if (count <= 1) {
        return 0;
    }
    const double rounded = std::round(position * double(count - 1));
    // Written as a negated comparison so that NaN also ends at 0. Both bounds are tested while the
    // value is still a double, since converting an out-of-range double to int is undefined. With
    // count 5, a position of 0.4 gives 1.6, rounds to 2 and is returned; -0.3 gives 0 and 1.7
    // gives 4.
    if (!(rounded > 0)) {
        return 0;
    }
    return rounded >= double(count - 1) ? count - 1 : int(rounded);
}

// Reads a whole number from a JSON object. An absent key and an explicit null are treated alike: 0
// when the field is optional, an error when it is required. Text, booleans and floating-point
// numbers are rejected rather than converted, so 3.0 fails where 3 passes.
std::int64_t integerField(const nlohmann::json& object, const char* key, bool required) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (required) {
            invalid();
        }
        return 0;
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_unsigned()) {
        invalid();
    }
    invalid();
}

// An absent or null text gives an empty string, so a bucket without a name still yields a point; a
// value of another type is an error.
QString textField(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QString();
    }
    if (!found->is_string()) {
        invalid();
    }
    return QString::fromStdString(found->get<std::string>());
}

// Accepts null as a series with no elements. The result is a reference, either to the argument or
// to the static empty array, so nothing is copied and the argument must outlive its use.
const nlohmann::json& seriesList(const nlohmann::json& series) {
    static const nlohmann::json empty = nlohmann::json::array();
    if (series.is_null()) {
        return empty;
    }
    if (!series.is_array()) {
        invalid();
    }
    return series;
}

// Draws with the pen already set on the painter, so the caller chooses the colour first. For a
// right-aligned label, label.left holds the right edge: the measured width is subtracted, so that
// grid texts of different lengths end at the same x.
void drawLabel(QPainter& painter, const ChartLabel& label, const QFont& font) {
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(label.text);
    const double left = label.alignRight ? label.left - width : label.left;
    // The rectangle is one pixel wider than the measured advance, which leaves slack for rounding;
    // its height comes from the font, so a label fixes just its top and one side.
    painter.drawText(QRectF(left, label.top, width + 1, metrics.height()), Qt::AlignLeft | Qt::AlignTop, label.text);
}

// Joins the points with straight segments in series order. A single point gives a path with a move
// and no segment, which strokes to nothing; both painters therefore draw a dot in that case.
QPainterPath pathThrough(const std::vector<QPointF>& points) {
    QPainterPath path;
    if (points.empty()) {
        return path;
    }
    path.moveTo(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) {
        path.lineTo(points[i]);
    }
    return path;
}

// Builds one coloured dot with its caption. The box belongs to parent and the caption to the box,
// so the pointer handed back through text stays valid as long as the box does; pass null when the
// caption will not change.
QWidget* legendEntry(const QColor& color, int dot, int gap, const QString& label, QWidget* parent, QLabel** text) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(gap);
    auto* swatch = new QLabel(box);
    // The pixmap has twice the dot's size in pixels and a device ratio of 2, so the painter below
    // still works in logical units: a dot of 12 uses 24 × 24 pixels and is drawn as a 12 × 12
    // ellipse.
    QPixmap pixmap(dot * 2, dot * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the pixmap before the
        // label takes it.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(0, 0, dot, dot));
    }
    swatch->setPixmap(pixmap);
    swatch->setFixedSize(dot, dot);
    auto* name = new QLabel(label, box);
    name->setTextFormat(Qt::PlainText);
    row->addWidget(swatch);
    row->addWidget(name);
    if (text != nullptr) {
        *text = name;
    }
    return box;
}

} // namespace

// Thousandths shown as units with a decimal comma and a plain hyphen for negatives: -1500 gives
// "-1,5" and 2000 gives "2".
QString statsQuantity(std::int64_t milli) {
    return unitsText(milli, QStringLiteral("-"));
}

// Same digits as statsQuantity, but negatives carry the typographic minus sign U+2212 instead of
// the hyphen, so the two texts differ for the same negative quantity.
QString stockUnits(std::int64_t milli) {
    return unitsText(milli, QString(QChar(0x2212)));
}

// ---- Trend ----

QString trendShort(double value) {
    // Thresholds are tested from the largest down, and one decimal is kept above a thousand: 2 500
    // 000 gives "2.5 M", 12 500 gives "12.5 k", while 999 stays "999".
    if (value >= 1'000'000) {
        return QString::number(value / 1'000'000, 'f', 1) + QStringLiteral(" M");
    }
    if (value >= 1'000) {
        return QString::number(value / 1'000, 'f', 1) + QStringLiteral(" k");
    }
    return QString::number(static_cast<qlonglong>(std::round(value)));
}

// Chooses at most three positions to label: first, middle and last. The middle rounds down, so 10
// points give 0, 4 and 9. One point gives just 0, because add drops an index already in the list.
std::vector<int> trendLabelIndices(int count) {
    std::vector<int> indices;
    auto add = [&indices](int index) {
        if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
            indices.push_back(index);
        }
    };
    if (count <= 0) {
        return indices;
    }
    add(0);
    if (count > 2) {
        add((count - 1) / 2);
    }
    add(count - 1);
    return indices;
}

// Inverse of the horizontal placement in trendGeometry, and it must keep the same margins: 72 on
// the left and 16 on the right, hence 88. With width 488 and 5 points the plot is 400 wide, so x =
// 272 is halfway and gives index 2. A pointer in a margin selects the first or last point.
std::optional<int> trendIndexAt(double x, double width, int count) {
    if (count <= 0) {
        return std::nullopt;
    }
    // The floor of 1 avoids dividing by zero or by a negative width while the widget is narrower
    // than its margins.
    const double plotWidth = std::max(width - 88, 1.0);
    return nearestIndex((x - 72) / plotWidth, count);
}

TrendGeometry trendGeometry(const std::vector<TrendPoint>& series, QSizeF size, std::optional<int> selected) {
    TrendGeometry g;
    const double right = size.width() - 16;
    const double bottom = size.height() - 32;
    // With no points, or no room between the margins, the geometry is returned with drawn left
    // unset and its lists unfilled; paintTrend relies on that flag before it touches the first or
    // last point.
    if (series.empty() || !(right - 72 > 0)) {
        return g;
    }
    g.drawn = true;
    g.plot = QRectF(QPointF(72, 14), QPointF(right, bottom));
    // Both curves share one vertical scale, the largest amount of either. Starting at 1 keeps the
    // division in yOf defined when the amounts are all zero, which then lie on the bottom line.
    double scale = 1;
    for (const auto& point : series) {
        scale = std::max({scale, double(point.salesXof), double(point.collectedXof)});
    }
    for (int i = 0; i <= 4; ++i) {
        // Five lines from the bottom (i = 0) to y = 14 (i = 4), using the same mapping as yOf. At
        // height 260 the bottom is 228, so with a scale of 1000 the middle line lies at 228 - 107
        // = 121, exactly where an amount of 500 is plotted. Its label ends at x = 64, eight pixels
        // left of the plot.
        const double y = bottom - (bottom - 14) * i / 4.0;
        g.grid.push_back({y, {trendShort(scale * i / 4.0), 64, y - 7, true}});
    }
    const int n = int(series.size());
    auto xOf = [&](int j) {
        // A lone point goes in the middle of the plot; the general formula would divide by n - 1 =
        // 0.
        return n == 1 ? (72 + right) / 2 : 72 + j * (right - 72) / double(n - 1);
    };
    auto yOf = [&](std::int64_t value) {
        return bottom - double(value) / scale * (bottom - 14);
    };
    for (int j = 0; j < n; ++j) {
        g.sales.emplace_back(xOf(j), yOf(series[std::size_t(j)].salesXof));
        g.collected.emplace_back(xOf(j), yOf(series[std::size_t(j)].collectedXof));
    }
    g.labelIndices = trendLabelIndices(n);
    for (int index : g.labelIndices) {
        const QString& bucket = series[std::size_t(index)].bucket;
        // YYYY-MM-DD as DD/MM/YY; a shorter bucket text is shown as sent.
        const QString text = bucket.size() >= 10 ? bucket.mid(8, 2) + QLatin1Char('/') + bucket.mid(5, 2) +
                                                       QLatin1Char('/') + bucket.mid(2, 2)
                                                 : bucket;
        // Shifting by 24 roughly centres the date under its point, and the clamp keeps it inside
        // the chart: at width 488 the last point is at 472, and its label moves from 448 to 416.
        // The inner max is needed because std::clamp requires the upper bound not to be below the
        // lower one, which a narrow chart would break.
        const double left = std::clamp(xOf(index) - 24, 72.0, std::max(72.0, size.width() - 72));
        g.labels.push_back({text, left, bottom + 12, false});
    }
    // An index outside the series is dropped here, so paintTrend can use g.selected to index the
    // points without checking it again.
    if (selected && *selected >= 0 && *selected < n) {
        g.selected = selected;
    }
    return g;
}

void paintTrend(QPainter& painter, const TrendGeometry& g, const TrendColors& colors, const QFont& font) {
    if (!g.drawn) {
        return;
    }
    // Pen, brush, hints and direction changed below are put back by the restore at the end, so the
    // caller's painter state is kept.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Charts are not mirrored: "12.5 k" reads so in Arabic too.
    painter.setLayoutDirection(Qt::LeftToRight);
    QFont labelFont = font;
    labelFont.setPixelSize(11);
    for (const auto& line : g.grid) {
        painter.setPen(QPen(colors.grid, 1));
        painter.drawLine(QPointF(g.plot.left(), line.y), QPointF(g.plot.right(), line.y));
        painter.setPen(colors.muted);
        drawLabel(painter, line.label, labelFont);
    }
    const QPainterPath sales = pathThrough(g.sales);
    // The shaded area is the sales curve carried down to the bottom line and back under its first
    // point. It is filled before the curves so that they stay on top.
    QPainterPath area = sales;
    area.lineTo(g.sales.back().x(), g.plot.bottom());
    area.lineTo(g.sales.front().x(), g.plot.bottom());
    area.closeSubpath();
    QColor fill = colors.sales;
    fill.setAlphaF(0.10);
    painter.fillPath(area, fill);
    // Pointers to the geometry's own vectors, paired with their colours; the list serves the
    // curves here and the selection dots below, so both use the same colours.
    const std::pair<const std::vector<QPointF>*, QColor> lines[] = {{&g.sales, colors.sales},
                                                                    {&g.collected, colors.collected}};
    for (const auto& [points, color] : lines) {
        painter.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(pathThrough(*points));
        // A one-point series has no segment to stroke, so it is shown as a dot of radius 3.
        if (points->size() == 1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(points->front(), 3, 3);
        }
    }
    // The loop above may have left the painter without a pen, which would make the date labels
    // invisible.
    painter.setPen(colors.muted);
    for (const auto& label : g.labels) {
        drawLabel(painter, label, labelFont);
    }
    if (g.selected) {
        const auto s = std::size_t(*g.selected);
        QColor muted = colors.muted;
        muted.setAlphaF(0.40);
        painter.setPen(QPen(muted, 1));
        // Sales and collected points share their x for a given index, so one vertical line serves
        // both; the two dots are then painted over it.
        painter.drawLine(QPointF(g.sales[s].x(), 14), QPointF(g.sales[s].x(), g.plot.bottom()));
        painter.setPen(Qt::NoPen);
        for (const auto& [points, color] : lines) {
            painter.setBrush(color);
            painter.drawEllipse((*points)[s], 5, 5);
        }
    }
    painter.restore();
}

// Converts the JSON list in its own order. Absent amounts count as 0, but one element that is not
// an object makes the whole call throw, so no partial series is returned.
std::vector<TrendPoint> trendPoints(const nlohmann::json& series) {
    std::vector<TrendPoint> points;
    for (const auto& element : seriesList(series)) {
        if (!element.is_object()) {
            invalid();
        }
        points.push_back({textField(element, "bucket"), integerField(element, "sales_xof", false),
                          integerField(element, "collected_xof", false)});
    }
    return points;
}

// ---- Stock ----

QString stockGridText(std::int64_t scaleMilli, int step) {
    // Tenths of a unit of scale × step ÷ 4, a half going up: floor((2a + b) ÷ 2b) with a = scale × step, b = 400.
    const __int128 a = static_cast<__int128>(scaleMilli) * step;
    // Integer arithmetic keeps the rounding exact, and 128 bits hold the product for the largest
    // scale. With a scale of 1000 and step 1 the value is 0.25 unit: (2000 + 400) / 800 gives 3
    // tenths, shown as "0.3".
    const __int128 tenths = (2 * a + 400) / 800;
    const auto whole = static_cast<long long>(tenths / 10);
    const auto decimal = static_cast<int>(tenths % 10);
    // Groups of three digits, as the amounts show them: "257 881.0" reads at a glance, "257881.0" does not.
    const QString digits = QString::number(whole);
    QString grouped;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        grouped += digits[i];
        // Counts the digits still to come, so groups form from the right: in 257881 the space
        // follows the third digit, when three remain. The test on '-' prevents a space directly
        // after a sign.
        const qsizetype remaining = digits.size() - 1 - i;
        if (remaining > 0 && remaining % 3 == 0 && digits[i] != QLatin1Char('-')) {
            grouped += QLatin1Char(' ');
        }
    }
    return QStringLiteral("%1.%2").arg(grouped).arg(decimal);
}

// First, middle and last without repeats. Here the middle is count / 2, so 10 buckets give 0, 5
// and 9, where the trend chart picks 4.
std::vector<int> stockLabelIndices(int count) {
    std::vector<int> indices;
    if (count <= 0) {
        return indices;
    }
    for (int index : {0, count / 2, count - 1}) {
        if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
            indices.push_back(index);
        }
    }
    return indices;
}

// Mirrors the margins of stockGeometry, 64 on the left and 16 on the right, hence 80; change them
// together or the pointer will select a neighbouring bucket.
std::optional<int> stockIndexAt(double x, double width, int count) {
    if (count <= 0) {
        return std::nullopt;
    }
    return nearestIndex((x - 64) / std::max(width - 80, 1.0), count);
}

StockGeometry stockGeometry(const std::vector<StockBucket>& series, QSizeF size, std::optional<int> selected) {
    StockGeometry g;
    const double width = size.width();
    const double bottom = size.height() - 32;
    if (series.empty() || !(width - 80 > 0)) {
        return g;
    }
    g.drawn = true;
    g.plot = QRectF(QPointF(64, 14), QPointF(width - 16, bottom));
    // The scale starts at 1000 thousandths, one unit, so it cannot be zero. Opening stock counts
    // towards it although it has no curve, so the highest curve may stay below the top line.
    std::int64_t scale = 1000;
    for (const auto& b : series) {
        scale = std::max({scale, b.openingMilli, b.closingMilli, b.receiptsMilli, b.soldMilli});
    }
    g.scaleMilli = scale;
    for (int i = 0; i <= 4; ++i) {
        const double y = bottom - (bottom - 14) * i / 4.0;
        g.grid.push_back({y, {stockGridText(scale, i), 56, y - 6, true}});
    }
    const int n = int(series.size());
    auto xOf = [&](int j) {
        // As in the trend chart, a lone bucket is centred to avoid dividing by n - 1 = 0.
        return n == 1 ? (64 + width - 16) / 2 : 64 + (width - 80) * j / double(n - 1);
    };
    auto yOf = [&](std::int64_t value) {
        return bottom - (bottom - 14) * double(value) / double(scale);
    };
    for (int j = 0; j < n; ++j) {
        const auto& b = series[std::size_t(j)];
        g.closing.emplace_back(xOf(j), yOf(b.closingMilli));
        g.receipts.emplace_back(xOf(j), yOf(b.receiptsMilli));
        g.sold.emplace_back(xOf(j), yOf(b.soldMilli));
    }
    g.labelIndices = stockLabelIndices(n);
    for (int index : g.labelIndices) {
        // Labels start at their point rather than being centred on it; the last one is pulled back
        // to width - 80 so that its text has room.
        const double left = std::clamp(xOf(index), 64.0, std::max(64.0, width - 80));
        g.labels.push_back({series[std::size_t(index)].bucket, left, bottom + 10, false});
    }
    if (selected && *selected >= 0 && *selected < n) {
        g.selected = selected;
    }
    return g;
}

void paintStock(QPainter& painter, const StockGeometry& g, const StockColors& colors, const QFont& font) {
    if (!g.drawn) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Charts are not mirrored: "12.5 k" reads so in Arabic too.
    painter.setLayoutDirection(Qt::LeftToRight);
    QFont labelFont = font;
    labelFont.setPixelSize(11);
    for (const auto& line : g.grid) {
        // A pen of width 0 is cosmetic in Qt: one device pixel wide whatever the painter's
        // scaling.
        painter.setPen(QPen(colors.grid, 0));
        painter.drawLine(QPointF(g.plot.left(), line.y), QPointF(g.plot.right(), line.y));
        painter.setPen(colors.text);
        drawLabel(painter, line.label, labelFont);
    }
    const std::pair<const std::vector<QPointF>*, QColor> lines[] = {
        {&g.closing, colors.line}, {&g.receipts, colors.receipts}, {&g.sold, colors.sold}};
    for (const auto& [points, color] : lines) {
        // Picks the point to mark on each curve: the lone one if there is just one, otherwise the
        // selected one, otherwise none. The dot is painted before its own curve, so the line
        // passes over it.
        std::optional<std::size_t> dot;
        if (points->size() == 1) {
            dot = 0;
        } else if (g.selected) {
            dot = std::size_t(*g.selected);
        }
        if (dot) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse((*points)[*dot], 4, 4);
        }
        painter.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(pathThrough(*points));
    }
    painter.setPen(colors.text);
    for (const auto& label : g.labels) {
        drawLabel(painter, label, labelFont);
    }
    if (g.selected) {
        QColor hair = colors.text;
        hair.setAlphaF(0.45);
        painter.setPen(QPen(hair, 0));
        // The three curves share the same x for an index, so the closing curve's position places
        // the line for all of them.
        const double x = g.closing[std::size_t(*g.selected)].x();
        painter.drawLine(QPointF(x, 14), QPointF(x, g.plot.bottom()));
    }
    painter.restore();
}

// Same rules as trendPoints: order kept, absent quantities read as 0, and a malformed element
// fails the whole list. The initial and platform delta quantities are not plotted; they appear in
// the reading below the chart.
std::vector<StockBucket> stockBuckets(const nlohmann::json& series) {
    std::vector<StockBucket> buckets;
    for (const auto& element : seriesList(series)) {
        if (!element.is_object()) {
            invalid();
        }
        StockBucket b;
        b.bucket = textField(element, "bucket");
        b.openingMilli = integerField(element, "opening_milli", false);
        b.closingMilli = integerField(element, "closing_milli", false);
        b.receiptsMilli = integerField(element, "receipts_milli", false);
        b.soldMilli = integerField(element, "sold_milli", false);
        b.initialMilli = integerField(element, "initial_milli", false);
        b.platformDeltaMilli = integerField(element, "platform_delta_milli", false);
        buckets.push_back(std::move(b));
    }
    return buckets;
}

// ---- Drawing area ----

// Paints through a callback and reports pointer moves, presses and the pointer leaving.
class ChartArea : public QWidget {
public:
    ChartArea(QWidget* parent, std::function<void(QPainter&)> paint, std::function<void(double)> point,
              std::function<void()> leave)
        : QWidget(parent), _paint(std::move(paint)), _point(std::move(point)), _leave(std::move(leave)) {
        // Without tracking, Qt sends move events only while a button is held, and hovering would
        // select nothing.
        setMouseTracking(true);
        setFixedHeight(260);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Time runs from left to right even when the interface is mirrored, in agreement with the
        // painters.
        setLayoutDirection(Qt::LeftToRight);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Qt does not support exceptions leaving an event handler, so a failure while painting
        // ends here and the area keeps whatever was drawn so far.
        try {
            QPainter painter(this);
            _paint(painter);
        } catch (...) {
        }
    }
    void mouseMoveEvent(QMouseEvent* event) override { _point(event->position().x()); }
    // A press selects as a move does, so a tap or click works without any prior hovering.
    void mousePressEvent(QMouseEvent* event) override { _point(event->position().x()); }
    void leaveEvent(QEvent*) override { _leave(); }

private:
    std::function<void(QPainter&)> _paint;
    std::function<void(double)> _point;
    std::function<void()> _leave;
};

// ---- StatisticsTrendChart ----

StatisticsTrendChart::StatisticsTrendChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statistics-trend-chart"));
    const CorvelTheme& theme = currentTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* legend = new QHBoxLayout();
    legend->setSpacing(20);
    legend->addWidget(legendEntry(theme.primary, 12, 8, t("Ventes de stock"), this, nullptr));
    // The legend takes the default colour of TrendColors, which the paint callback leaves
    // unchanged, so dot and curve match.
    legend->addWidget(legendEntry(TrendColors().collected, 12, 8, t("Encaissements reçus"), this, nullptr));
    legend->addStretch(1);
    column->addLayout(legend);
    column->addSpacing(14);
    _area = new ChartArea(
        this,
        [this](QPainter& painter) {
            const CorvelTheme& t = currentTheme();
            TrendColors colors;
            colors.sales = t.primary;
            colors.muted = t.onSurfaceVariant;
            colors.grid = t.outlineVariant;
            paintTrend(painter, trendGeometry(_series, _area->size(), _selected), colors, _area->font());
        },
        [this](double x) { pointAt(x); }, [this] { clearSelection(); });
    _area->setObjectName(QStringLiteral("statistics-trend"));
    _area->setAccessibleName(
        t("Graphique des ventes et encaissements par période. Survolez ou touchez un point pour voir les montants."));
    column->addWidget(_area);
    _reading = new QLabel(this);
    _reading->setObjectName(QStringLiteral("statistics-point"));
    _reading->setTextFormat(Qt::PlainText);
    // A fixed height keeps the layout still when the text switches between the hint and the
    // amounts.
    _reading->setFixedHeight(50);
    _reading->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    column->addWidget(_reading);
    updateReading();
}

void StatisticsTrendChart::setSeries(const nlohmann::json& series) {
    // Parsing comes before any member is changed: a malformed series throws and leaves the chart,
    // its selection and its reading as they were.
    auto points = trendPoints(series);
    // Null and an empty list share one canonical text. Comparing these texts lets a refresh with
    // identical data return early, so the point being read stays selected.
    std::string canonical = canonicalJson(series.is_null() ? nlohmann::json::array() : series);
    if (canonical == _canonical) {
        return;
    }
    _canonical = std::move(canonical);
    _series = std::move(points);
    // The old index could point to another period in the new series, so the selection is dropped
    // before the reading is rebuilt.
    _selected.reset();
    updateReading();
    _area->update();
}

void StatisticsTrendChart::pointAt(double x) {
    const auto index = trendIndexAt(x, _area->width(), int(_series.size()));
    // No index means an empty series. Moves that stay nearest to the same point end here, which
    // avoids a repaint for every pixel travelled.
    if (!index || index == _selected) {
        return;
    }
    _selected = index;
    updateReading();
    _area->update();
}

void StatisticsTrendChart::clearSelection() {
    if (!_selected) {
        return;
    }
    _selected.reset();
    updateReading();
    _area->update();
}

void StatisticsTrendChart::updateReading() {
    QString text;
    // The bound is checked again so that the lookup below cannot leave the series; without a
    // selection the hint is shown.
    if (!_selected || *_selected >= int(_series.size())) {
        text = t("Survolez le graphique pour lire une période.");
    } else {
        const auto& point = _series[std::size_t(*_selected)];
        text = AppStrings::format("{0}  ·  Ventes : {1}  ·  Encaissé : {2}",
                                  {point.bucket, fcfa(point.salesXof), fcfa(point.collectedXof)});
    }
    if (_reading->text() != text) {
        _reading->setText(text);
    }
}

// ---- StockEvolutionChart ----

StockEvolutionChart::StockEvolutionChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stock-evolution"));
    const CorvelTheme& theme = currentTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* legend = new QHBoxLayout();
    legend->setSpacing(16);
    // This caption is kept in _closingLegend because setSeries rewrites it; the other two are
    // fixed.
    legend->addWidget(legendEntry(theme.primary, 10, 6, t("Stock physique en fin de période"), this, &_closingLegend));
    legend->addWidget(legendEntry(StockColors().receipts, 10, 6, t("Réceptions"), this, nullptr));
    legend->addWidget(legendEntry(StockColors().sold, 10, 6, t("Ventes (sorties)"), this, nullptr));
    legend->addStretch(1);
    column->addLayout(legend);
    column->addSpacing(12);
    _area = new ChartArea(
        this,
        [this](QPainter& painter) {
            const CorvelTheme& t = currentTheme();
            StockColors colors;
            colors.line = t.primary;
            colors.text = t.onSurfaceVariant;
            colors.grid = t.outlineVariant;
            paintStock(painter, stockGeometry(_series, _area->size(), _selected), colors, _area->font());
        },
        [this](double x) { pointAt(x); }, [this] { clearSelection(); });
    _area->setObjectName(QStringLiteral("stock-evolution-chart"));
    _area->setAccessibleName(t(
        "Évolution du stock, réceptions et sorties par vente. Touchez ou survolez une date pour lire les quantités."));
    column->addWidget(_area);
    column->addSpacing(12);
    _reading = new QLabel(this);
    _reading->setObjectName(QStringLiteral("stock-evolution-point"));
    _reading->setTextFormat(Qt::PlainText);
    _reading->setWordWrap(true);
    column->addWidget(_reading);
    updateReading();
}

void StockEvolutionChart::setSeries(const nlohmann::json& series, bool registerActivity) {
    // Handled apart from the data and before the comparison below, since the same series may
    // arrive with a different flag and would otherwise keep the old caption.
    if (registerActivity != _registerActivity) {
        _registerActivity = registerActivity;
        _closingLegend->setText(registerActivity ? t("Cumul des mouvements de la caisse")
                                                 : t("Stock physique en fin de période"));
    }
    // As in the trend chart, parsing precedes the replacement of the series, so a malformed one
    // leaves the plotted data and the selection untouched.
    auto buckets = stockBuckets(series);
    std::string canonical = canonicalJson(series.is_null() ? nlohmann::json::array() : series);
    if (canonical == _canonical) {
        return;
    }
    _canonical = std::move(canonical);
    _series = std::move(buckets);
    _selected.reset();
    updateReading();
    _area->update();
}

void StockEvolutionChart::pointAt(double x) {
    const auto index = stockIndexAt(x, _area->width(), int(_series.size()));
    if (!index || index == _selected) {
        return;
    }
    _selected = index;
    updateReading();
    _area->update();
}

void StockEvolutionChart::clearSelection() {
    if (!_selected) {
        return;
    }
    _selected.reset();
    updateReading();
    _area->update();
}

void StockEvolutionChart::updateReading() {
    QString text;
    // Covers both no selection and an index beyond the series; otherwise the text lists the
    // bucket's six quantities, including the opening stock, which has no curve.
    if (!_selected || *_selected >= int(_series.size())) {
        text = t("Survolez ou touchez le graphique pour lire une date.");
    } else {
        const auto& b = _series[std::size_t(*_selected)];
        text = AppStrings::format("{0} · Début : {1} · Réceptions : {2} · Ventes : {3} · Stock initial ajouté : {4} "
                                  "· Ajustements : {5} · Fin : {6}",
                                  {b.bucket, stockUnits(b.openingMilli), stockUnits(b.receiptsMilli),
                                   stockUnits(b.soldMilli), stockUnits(b.initialMilli),
                                   stockUnits(b.platformDeltaMilli), stockUnits(b.closingMilli)});
    }
    // Setting the label only when the text differs spares a needless layout pass, as this label
    // wraps and its height may change.
    if (_reading->text() != text) {
        _reading->setText(text);
    }
}

} // namespace tlr
