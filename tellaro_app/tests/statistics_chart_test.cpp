// The statistics quantities and the two charts: geometry by table (grid labels, label indices, positions,
// index from a pointer), the painted colours at the computed points, and the selection rules of the widgets.

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"
#include "tellaro_controller/app_strings.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <gtest/gtest.h>

#include <limits>

namespace tlr {
namespace {

// Collects the label texts in the order the geometry lists its grid lines. The expectations run
// from the bottom value to the top one, so this order is part of what is tested.
std::vector<QString> gridTexts(const std::vector<ChartGridLine>& grid) {
    std::vector<QString> texts;
    for (const auto& line : grid) {
        texts.push_back(line.label.text);
    }
    return texts;
}

// Builds one point per pair, sales first and collected second, under consecutive March days. The
// day is padded to two digits, so the first bucket is 2025-03-01 and the date label has a full ISO
// date to read.
std::vector<TrendPoint> trend(std::initializer_list<std::pair<std::int64_t, std::int64_t>> values) {
    std::vector<TrendPoint> points;
    int day = 1;
    for (const auto& [sales, collected] : values) {
        points.push_back({QStringLiteral("2025-03-%1").arg(day++, 2, 10, QLatin1Char('0')), sales, collected});
    }
    return points;
}

// Sets the closing quantity alone; the other quantities keep the defaults of StockBucket. Tests
// that need opening, receipts or sold values write them into the returned buckets.
std::vector<StockBucket> stock(std::initializer_list<std::int64_t> closing) {
    std::vector<StockBucket> buckets;
    int day = 1;
    for (std::int64_t value : closing) {
        StockBucket b;
        b.bucket = QStringLiteral("2025-03-%1").arg(day++, 2, 10, QLatin1Char('0'));
        b.closingMilli = value;
        buckets.push_back(b);
    }
    return buckets;
}

// Quantities are counted in thousandths. Trailing zeros of the fraction are dropped, and so is the
// comma when nothing follows it: 120 reads 0,12 and 2000 reads 2. Both functions share the digits
// and differ in the sign, a hyphen for the statistics and U+2212 for the stock. The smallest
// 64-bit value is a row of its own because its magnitude does not fit the signed type, so a plain
// negation would overflow.
TEST(StatisticsQuantities, CommaDecimalsAndBothMinusSigns) {
    struct Row {
        std::int64_t milli;
        const char* stats;
        const char* stock;
    };
    const Row rows[] = {
        {0, "0", "0"},
        {1, "0,001", "0,001"},
        {5, "0,005", "0,005"},
        {120, "0,12", "0,12"},
        {999, "0,999", "0,999"},
        {1000, "1", "1"},
        {1005, "1,005", "1,005"},
        {1500, "1,5", "1,5"},
        {2000, "2", "2"},
        {1234567, "1234,567", "1234,567"},
        {-1, "-0,001", "\u22120,001"},
        {-500, "-0,5", "\u22120,5"},
        {-2500, "-2,5", "\u22122,5"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775,807", "9223372036854775,807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775,808", "\u22129223372036854775,808"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(statsQuantity(row.milli), QString::fromUtf8(row.stats)) << row.milli;
        EXPECT_EQ(stockUnits(row.milli), QString::fromUtf8(row.stock)) << row.milli;
    }
}

TEST(TrendGeometry, LabelIndicesAndGridLabels) {
    EXPECT_EQ(trendLabelIndices(1), (std::vector<int>{0}));
    EXPECT_EQ(trendLabelIndices(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(trendLabelIndices(3), (std::vector<int>{0, 1, 2}));
    // The middle label sits at (n − 1) / 2 rounded down: 5 / 2 gives 2 for six points. With one or
    // two points the first, middle and last indices coincide, and each is listed once.
    EXPECT_EQ(trendLabelIndices(6), (std::vector<int>{0, 2, 5}));

    const QSizeF size(600, 260);
    // An all-zero series is scaled to 1 so that nothing divides by zero. The five lines then stand
    // at 0, 0.25, 0.5, 0.75 and 1, which round to whole numbers as 0, 0, 1, 1, 1.
    EXPECT_EQ(gridTexts(trendGeometry(trend({{0, 0}, {0, 0}}), size, std::nullopt).grid),
              (std::vector<QString>{"0", "0", "1", "1", "1"}));
    // The largest amount, 2 000 000, sets the scale, and each grid line adds a quarter of it, 500
    // 000. The unit is chosen line by line, so k and M appear on the same axis.
    EXPECT_EQ(gridTexts(trendGeometry(trend({{2'000'000, 10}, {5, 0}}), size, std::nullopt).grid),
              (std::vector<QString>{"0", "500.0 k", "1.0 M", "1.5 M", "2.0 M"}));
    EXPECT_EQ(trendShort(2'500'000), "2.5 M");
    EXPECT_EQ(trendShort(1'500), "1.5 k");
    // The k form starts at exactly 1000 and keeps its decimal even when it is zero; below that the
    // amount is a whole number without a unit.
    EXPECT_EQ(trendShort(1'000), "1.0 k");
    EXPECT_EQ(trendShort(0.25), "0");
    EXPECT_EQ(trendShort(250), "250");
}

TEST(TrendGeometry, PositionsLabelsAndNarrowAreas) {
    const QSizeF size(600, 260);
    // Bottom 228, top 14: all-zero series lie on the bottom line.
    auto g = trendGeometry(trend({{0, 0}, {0, 0}}), size, std::nullopt);
    ASSERT_TRUE(g.drawn);
    // The plot spans x from 72 to 584 in a 600 wide area, which leaves 16 on the right. The last
    // of several points lies on that right edge.
    EXPECT_DOUBLE_EQ(g.sales[0].y(), 228);
    EXPECT_DOUBLE_EQ(g.sales[1].x(), 584);
    // One point: the centre of the plot, one label.
    g = trendGeometry(trend({{100, 50}}), size, 3);
    EXPECT_DOUBLE_EQ(g.sales[0].x(), (72 + 584) / 2.0);
    // The scale is 100, taken from the sales, and both series share it: 50 is half of the 214 high
    // plot, so y is 121.
    EXPECT_DOUBLE_EQ(g.collected[0].y(), 228 - 0.5 * 214);
    EXPECT_EQ(g.labels.size(), 1u);
    // The ISO bucket 2025-03-01 is shown as day, month and two-digit year.
    EXPECT_EQ(g.labels[0].text, "01/03/25");
    EXPECT_FALSE(g.selected.has_value()) << "a selection past the points is none";
    // Labels start 24 before their point, held within 72 and W − 72.
    g = trendGeometry(trend({{1, 1}, {1, 1}, {1, 1}}), size, std::nullopt);
    // The points lie at x 72, 328 and 584. The first label would start at 48 and is moved to 72;
    // the last would start at 560 and is moved back to 528. The middle one needs no correction.
    EXPECT_DOUBLE_EQ(g.labels[0].left, 72);
    EXPECT_DOUBLE_EQ(g.labels[1].left, 328 - 24);
    EXPECT_DOUBLE_EQ(g.labels[2].left, 528);
    // The margins take 72 + 16 = 88, so a width of 88 leaves no plot at all and 89 leaves a single
    // pixel, which is enough to draw.
    EXPECT_FALSE(trendGeometry(trend({{1, 1}}), QSizeF(88, 260), std::nullopt).drawn);
    EXPECT_TRUE(trendGeometry(trend({{1, 1}}), QSizeF(89, 260), std::nullopt).drawn);
    EXPECT_FALSE(trendGeometry({}, size, std::nullopt).drawn);
}

TEST(TrendGeometry, PointerIndex) {
    EXPECT_FALSE(trendIndexAt(100, 600, 0).has_value());
    // Pointers outside the plot are clamped to the first or last point, so the result can be used
    // as an index whenever there is at least one point.
    EXPECT_EQ(trendIndexAt(-500, 600, 5), 0);
    EXPECT_EQ(trendIndexAt(5000, 600, 5), 4);
    EXPECT_EQ(trendIndexAt(72, 600, 5), 0);
    // w = 512; (x − 72) ÷ 512 × 4 = 1.5 rounds away from zero to 2.
    EXPECT_EQ(trendIndexAt(72 + 192, 600, 5), 2);
    // One pixel less gives 191 ÷ 512 × 4 = 1.49, which stays at 1: the switch to the next point is
    // half way between the two.
    EXPECT_EQ(trendIndexAt(72 + 191, 600, 5), 1);
    EXPECT_EQ(trendIndexAt(9999, 600, 1), 0);
    // A width below 88 still divides by 1.
    EXPECT_EQ(trendIndexAt(73, 10, 3), 2);
}

// The scale comes from the largest quantity but is never below 1000, one whole unit. The second
// argument of stockGridText counts quarters of the scale: 4 is the top line, 1 the first line
// above the bottom. The largest 64-bit value guards that calculation, since multiplying it by 4
// overflows 64 bits and a double of that size can no longer hold tenths.
TEST(StockGeometry, ScaleGridLabelsAndIndices) {
    const QSizeF size(600, 260);
    EXPECT_EQ(gridTexts(stockGeometry(stock({4000, 10}), size, std::nullopt).grid),
              (std::vector<QString>{"0.0", "1.0", "2.0", "3.0", "4.0"}));
    auto small = stockGeometry(stock({500, -3000}), size, std::nullopt);
    EXPECT_EQ(small.scaleMilli, 1000);
    // The quarters of one unit are 0.25, 0.5 and 0.75; at one decimal the halves round up, to 0.3
    // and 0.8.
    EXPECT_EQ(gridTexts(small.grid), (std::vector<QString>{"0.0", "0.3", "0.5", "0.8", "1.0"}));
    // The scale ignores the magnitude of negative values: −3000 leaves it at 1000, so the point
    // lands outside the plot instead of squeezing the positive part.
    EXPECT_GT(small.closing[1].y(), small.plot.bottom()) << "a negative flow falls below the bottom line";
    // Opening values enlarge the scale though no line draws them.
    auto opening = stock({100});
    opening[0].openingMilli = 8000;
    EXPECT_EQ(stockGeometry(opening, size, std::nullopt).scaleMilli, 8000);
    // Large stocks read in groups of three digits.
    EXPECT_EQ(stockGridText(std::numeric_limits<std::int64_t>::max(), 4), "9 223 372 036 854 775.8");
    EXPECT_EQ(stockGridText(257'881'000, 4), "257 881.0");
    // A quarter of 257 881 units is 64 470.25, rounded to 64 470.3.
    EXPECT_EQ(stockGridText(257'881'000, 1), "64 470.3");
    EXPECT_EQ(stockGridText(999'000, 4), "999.0");

    EXPECT_EQ(stockLabelIndices(1), (std::vector<int>{0}));
    EXPECT_EQ(stockLabelIndices(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(stockLabelIndices(5), (std::vector<int>{0, 2, 4}));
    // The stock plot starts at 64 instead of 72, so its margins take 80 and the narrowest drawn
    // width is 81.
    EXPECT_FALSE(stockGeometry(stock({1}), QSizeF(80, 260), std::nullopt).drawn);
    EXPECT_TRUE(stockGeometry(stock({1}), QSizeF(81, 260), std::nullopt).drawn);

    auto one = stockGeometry(stock({1000}), size, std::nullopt);
    EXPECT_DOUBLE_EQ(one.closing[0].x(), (64 + 584) / 2.0);
    EXPECT_EQ(one.labels.size(), 1u);

    EXPECT_EQ(stockIndexAt(-100, 600, 4), 0);
    EXPECT_EQ(stockIndexAt(10'000, 600, 4), 3);
    EXPECT_EQ(stockIndexAt(300, 600, 1), 0);
    EXPECT_FALSE(stockIndexAt(300, 600, 0).has_value());
}

// ---- Painting ----

QColor pixel(const QImage& image, QPointF at) {
    // The computed position is rounded to the nearest pixel, so it must lie inside the image.
    return image.pixelColor(at.toPoint());
}

// Compares channel by channel and ignores alpha. The wide default tolerance absorbs the blending
// of antialiased lines; tests of a faint tint pass a tighter one.
bool near(const QColor& a, const QColor& b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(ChartPainting, TrendColoursAtThePointsAndTheSalesFill) {
    QImage image(600, 260, QImage::Format_ARGB32);
    image.fill(Qt::white);
    TrendColors colors;
    colors.sales = QColor(0x1B, 0x5E, 0x20);
    colors.muted = Qt::gray;
    colors.grid = QColor(0xEE, 0xEE, 0xEE);
    // Constant series give horizontal lines: sales along the top of the plot, collected along the
    // bottom. A probe moved sideways from a point therefore still lies on its line.
    const auto g = trendGeometry(trend({{1000, 0}, {1000, 0}, {1000, 0}}), image.size(), 1);
    {
        // The painter lives in its own block so that painting has ended before the pixels are
        // read.
        QPainter painter(&image);
        paintTrend(painter, g, colors, QFont());
    }
    EXPECT_TRUE(near(pixel(image, g.sales[0] + QPointF(20, 0)), colors.sales));
    EXPECT_TRUE(near(pixel(image, g.collected[2] - QPointF(30, 0)), colors.collected));
    // Half way down the filled area: the sales colour at 10 % over white.
    const QPointF inside((g.sales[0].x() + g.sales[1].x()) / 2 - 40, (g.sales[0].y() + g.plot.bottom()) / 2 + 20);
    // (off the middle grid line)
    const QColor fill = pixel(image, inside);
    // Works out to (233, 239, 233). White is 22 away in red and fails the tolerance of 6, but a
    // bare grid line at 238 would pass, which is why the probe sits 20 below the middle line.
    const QColor expected(255 - (255 - 0x1B) / 10, 255 - (255 - 0x5E) / 10, 255 - (255 - 0x20) / 10);
    EXPECT_TRUE(near(fill, expected, 6)) << fill.name().toStdString();
    // The selected point's dot in the collected colour, drawn last.
    EXPECT_TRUE(near(pixel(image, g.collected[1]), colors.collected));

    // An empty series gives a geometry that is not drawn, and painting it must leave every pixel
    // untouched, grid included.
    QImage blank(600, 260, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    {
        QPainter painter(&blank);
        paintTrend(painter, trendGeometry({}, blank.size(), std::nullopt), colors, QFont());
    }
    QImage white(600, 260, QImage::Format_ARGB32);
    white.fill(Qt::white);
    EXPECT_EQ(blank, white);
}

TEST(ChartPainting, StockColoursAtThePoints) {
    QImage image(600, 260, QImage::Format_ARGB32);
    image.fill(Qt::white);
    StockColors colors;
    colors.line = QColor(0x1B, 0x5E, 0x20);
    colors.text = Qt::gray;
    colors.grid = QColor(0xEE, 0xEE, 0xEE);
    std::vector<StockBucket> series = stock({4000, 4000});
    // With a scale of 4000 the grid lines stand at each 1000, so the receipts lie exactly on the
    // middle one and must be painted over it to show their colour.
    series[0].receiptsMilli = series[1].receiptsMilli = 2000;
    series[0].soldMilli = series[1].soldMilli = 1300; // off the grid lines
    const auto g = stockGeometry(series, image.size(), std::nullopt);
    {
        QPainter painter(&image);
        paintStock(painter, g, colors, QFont());
    }
    // Both buckets hold the same values, so the lines are level and any x between the two points
    // reads them; only y is taken from the geometry.
    const QPointF middle(300, 0);
    EXPECT_TRUE(near(pixel(image, QPointF(middle.x(), g.closing[0].y())), colors.line));
    EXPECT_TRUE(near(pixel(image, QPointF(middle.x(), g.receipts[0].y())), colors.receipts));
    EXPECT_TRUE(near(pixel(image, QPointF(middle.x(), g.sold[0].y())), colors.sold));

    QImage blank(600, 260, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    {
        QPainter painter(&blank);
        paintStock(painter, stockGeometry({}, blank.size(), std::nullopt), colors, QFont());
    }
    QImage white(600, 260, QImage::Format_ARGB32);
    white.fill(Qt::white);
    EXPECT_EQ(blank, white);
}

// ---- Widgets ----

class ChartWidgets : public testing::Test {
protected:
    // The readings are compared with French texts, so the language is set before the test body
    // builds its chart.
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
};

// Only the sales of the second bucket vary, so two calls with different arguments give series of
// equal length and dates that still compare unequal.
nlohmann::json trendSeries(std::int64_t last) {
    return nlohmann::json::array({{{"bucket", "2025-03-03"}, {"sales_xof", 1500}, {"collected_xof", 1000}},
                                  {{"bucket", "2025-03-04"}, {"sales_xof", last}, {"collected_xof", 0}}});
}

TEST_F(ChartWidgets, TrendReadingAndSelectionAcrossReloads) {
    StatisticsTrendChart chart;
    chart.resize(600, 360);
    auto* reading = chart.findChild<QLabel*>(QStringLiteral("statistics-point"));
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->text(), "Survolez le graphique pour lire une période.");
    // A pointer event may arrive before any data; it must not leave a selection that later points
    // at nothing.
    chart.pointAt(0); // no points: nothing happens
    EXPECT_FALSE(chart.selected().has_value());
    chart.setSeries(trendSeries(2000));
    chart.pointAt(-50);
    EXPECT_EQ(chart.selected(), 0);
    EXPECT_EQ(reading->text(), QString::fromUtf8("2025-03-03  ·  Ventes : ") + fcfa(1500) +
                                   QString::fromUtf8("  ·  Encaissé : ") + fcfa(1000));
    chart.pointAt(10'000);
    EXPECT_EQ(chart.selected(), 1);
    chart.setSeries(trendSeries(2000));
    EXPECT_EQ(chart.selected(), 1) << "an equal series keeps the selection";
    // A change of one franc in one bucket is enough to drop the selection, so the reading cannot
    // keep describing old figures.
    chart.setSeries(trendSeries(2001));
    EXPECT_FALSE(chart.selected().has_value());
    chart.pointAt(10'000);
    chart.clearSelection();
    EXPECT_FALSE(chart.selected().has_value());
}

TEST_F(ChartWidgets, StockReadingAndSelection) {
    StockEvolutionChart chart;
    chart.resize(600, 360);
    auto* reading = chart.findChild<QLabel*>(QStringLiteral("stock-evolution-point"));
    ASSERT_NE(reading, nullptr);
    // Each closing value follows from the others: 0 + 2000 − 500 = 1500, then 1500 + 0 − 4000 =
    // −2500, which also exercises the minus sign in the reading.
    const nlohmann::json series = nlohmann::json::array({{{"bucket", "2025-03-03"},
                                                          {"opening_milli", 0},
                                                          {"closing_milli", 1500},
                                                          {"receipts_milli", 2000},
                                                          {"sold_milli", 500}},
                                                         {{"bucket", "2025-03-04"},
                                                          {"opening_milli", 1500},
                                                          {"closing_milli", -2500},
                                                          {"receipts_milli", 0},
                                                          {"sold_milli", 4000},
                                                          {"platform_delta_milli", 0}}});
    chart.setSeries(series, false);
    chart.pointAt(1e6);
    // The reading prints six quantities while the bucket supplies five fields at most, so a
    // quantity absent from the data reads as 0.
    EXPECT_EQ(reading->text(), QString::fromUtf8("2025-03-04 · Début : 1,5 · Réceptions : 0 · Ventes : 4 · Stock "
                                                 "initial ajouté : 0 · Ajustements : 0 · Fin : \u22122,5"));
    chart.setSeries(series, false);
    EXPECT_EQ(chart.selected(), 1);
    // Emptying the series drops the selection and brings the hint back; pointing at the empty
    // chart afterwards selects nothing.
    chart.setSeries(nlohmann::json::array(), false);
    EXPECT_EQ(reading->text(), "Survolez ou touchez le graphique pour lire une date.");
    chart.pointAt(10);
    EXPECT_FALSE(chart.selected().has_value());
}

} // namespace
} // namespace tlr
