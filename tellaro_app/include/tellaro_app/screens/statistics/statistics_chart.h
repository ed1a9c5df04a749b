#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPainter;

namespace tlr {

// Quantities of the statistics views: thousandths of a unit, comma decimals, trailing zeros dropped, a
// hyphen minus ("-0,5"). Every 64-bit value is written, the most negative one included.
QString statsQuantity(std::int64_t milli);
// Quantities of the stock history: the same digits with the minus sign U+2212 ("−2,5").
QString stockUnits(std::int64_t milli);

// A text drawn at a point: `left` its left edge, `top` its top.
struct ChartLabel {
    QString text;
    double left = 0;
    double top = 0;
    bool alignRight = false; // then `left` is where the text ends
};

struct ChartGridLine {
    double y = 0;
    ChartLabel label;
};

// ---- The sales and payments trend ----

struct TrendPoint {
    QString bucket;
    std::int64_t salesXof = 0;
    std::int64_t collectedXof = 0;
};

// What the trend chart draws in an area of that size; `drawn` false draws nothing at all.
struct TrendGeometry {
    bool drawn = false;
    QRectF plot;
    std::vector<ChartGridLine> grid;
    std::vector<QPointF> sales;
    std::vector<QPointF> collected;
    std::vector<int> labelIndices;
    std::vector<ChartLabel> labels;
    std::optional<int> selected; // set only when below the number of points
};

// Grid label of the trend: "2.5 M", "1.5 k", "250".
QString trendShort(double value);
// Indices under the trend's horizontal axis: 0, (n − 1) ÷ 2 when n > 2, and n − 1, each once.
std::vector<int> trendLabelIndices(int count);
// The index nearest to a pointer x; none without points.
std::optional<int> trendIndexAt(double x, double width, int count);
TrendGeometry trendGeometry(const std::vector<TrendPoint>& series, QSizeF size, std::optional<int> selected);

struct TrendColors {
    QColor sales;
    QColor collected{0x2D, 0x83, 0xC5};
    QColor muted;
    QColor grid;
};
void paintTrend(QPainter& painter, const TrendGeometry& geometry, const TrendColors& colors, const QFont& font);

// Reads a report's "series" into points; a wrong kind or type fails "invalid_json".
std::vector<TrendPoint> trendPoints(const nlohmann::json& series);

// ---- The stock evolution ----

struct StockBucket {
    QString bucket;
    std::int64_t openingMilli = 0;
    std::int64_t closingMilli = 0;
    std::int64_t receiptsMilli = 0;
    std::int64_t soldMilli = 0;
    std::int64_t initialMilli = 0;
    std::int64_t platformDeltaMilli = 0;
};

struct StockGeometry {
    bool drawn = false;
    QRectF plot;
    std::int64_t scaleMilli = 1000;
    std::vector<ChartGridLine> grid;
    std::vector<QPointF> closing;
    std::vector<QPointF> receipts;
    std::vector<QPointF> sold;
    std::vector<int> labelIndices;
    std::vector<ChartLabel> labels;
    std::optional<int> selected;
};

// Grid label of the stock chart: units with one decimal after a point, a half rounded up ("0.3").
QString stockGridText(std::int64_t scaleMilli, int step);
std::vector<int> stockLabelIndices(int count);
std::optional<int> stockIndexAt(double x, double width, int count);
StockGeometry stockGeometry(const std::vector<StockBucket>& series, QSizeF size, std::optional<int> selected);

struct StockColors {
    QColor line;
    QColor receipts{0x21, 0x96, 0xF3};
    QColor sold{0xFF, 0x98, 0x00};
    QColor text;
    QColor grid;
};
void paintStock(QPainter& painter, const StockGeometry& geometry, const StockColors& colors, const QFont& font);

std::vector<StockBucket> stockBuckets(const nlohmann::json& series);

// ---- Widgets ----

class ChartArea;

// The trend of the statistics overview: legend, drawing area ("statistics-trend") and the reading of the
// point under the pointer ("statistics-point"). A series equal to the one shown keeps the selection.
class StatisticsTrendChart : public QWidget {
    Q_OBJECT

public:
    explicit StatisticsTrendChart(QWidget* parent = nullptr);

    void setSeries(const nlohmann::json& series);
    const std::vector<TrendPoint>& series() const { return _series; }
    std::optional<int> selected() const { return _selected; }
    // Pointer handling of the drawing area, in its coordinates.
    void pointAt(double x);
    void clearSelection();

private:
    void updateReading();

    std::vector<TrendPoint> _series;
    std::string _canonical;
    std::optional<int> _selected;
    ChartArea* _area = nullptr;
    QLabel* _reading = nullptr;
};

// The stock evolution of the stock history: legend, drawing area ("stock-evolution-chart") and the reading of
// the selected bucket ("stock-evolution-point").
class StockEvolutionChart : public QWidget {
    Q_OBJECT

public:
    explicit StockEvolutionChart(QWidget* parent = nullptr);

    void setSeries(const nlohmann::json& series, bool registerActivity);
    const std::vector<StockBucket>& series() const { return _series; }
    std::optional<int> selected() const { return _selected; }
    void pointAt(double x);
    void clearSelection();

private:
    void updateReading();

    std::vector<StockBucket> _series;
    std::string _canonical;
    bool _registerActivity = false;
    std::optional<int> _selected;
    ChartArea* _area = nullptr;
    QLabel* _closingLegend = nullptr;
    QLabel* _reading = nullptr;
};

} // namespace tlr
