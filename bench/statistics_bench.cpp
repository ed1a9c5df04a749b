// The statistics tables over 10 000 report rows (offscreen, a 1280 × 800 window): reading the report into its
// typed form, opening the table (model, delegate, first paint), a filter that keeps one movement kind (a new
// model over the kept rows), and scrolling to the last row; each next to the bare walk over the same rows
// (reading each row's name), measured in the same run.
#include "bench_main.h"
#include "offscreen_messages.h"
#include "tellaro_app/screens/statistics/report_widgets.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"
#include "tellaro_app/screens/statistics/statistics_report.h"

#include <QApplication>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Sets how many rows rows() builds, and so the size of the walk floor, the report, the cells and
// the unfiltered table alike.
constexpr int kRows = 10'000;

// Builds the rows on the first call and returns the same vector afterwards, so the floor and the
// benchmarks read identical data.
const std::vector<nlohmann::json>& rows() {
    static const std::vector<nlohmann::json> all = [] {
        // "sale" stands twice in the cycle of four, so a filter on it keeps half the rows, 5 000
        // of 10 000.
        const char* kinds[] = {"sale", "receipt", "sale", "platform"};
        std::vector<nlohmann::json> out;
        out.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            // Available is physical less reserved, and reserved cycles through 0, 250 and 500. Row
            // 5 has 1005 physical, 500 reserved (5 % 3 = 2, times 250) and 505 available.
            out.push_back({{"variant_id", "v-" + std::to_string(i)},
                           {"name", "Riz parfumé " + std::to_string(i)},
                           {"sku", "SKU-" + std::to_string(100'000 + i)},
                           {"barcode", std::to_string(6'000'000'000'000LL + i)},
                           {"kind", kinds[i % 4]},
                           {"physical_milli", 1000 + i},
                           {"reserved_milli", i % 3 * 250},
                           {"available_milli", 1000 + i - i % 3 * 250}});
        }
        return out;
    }();
    return all;
}

// Turns the rows into table cells, four to a row in the column order of the headers in
// Window::open. An empty kind keeps every row; a kind that no row has gives an empty result.
std::vector<std::vector<tlr::ReportCell>> cells(const std::string& kind) {
    std::vector<std::vector<tlr::ReportCell>> out;
    out.reserve(rows().size());
    for (const auto& row : rows()) {
        if (!kind.empty() && row.at("kind") != kind) {
            continue;
        }
        // The first cell has no text and carries the row's JSON instead; the other three hold only
        // a formatted quantity.
        out.push_back({{QString(), row, std::nullopt},
                       {tlr::statsQuantity(row.at("physical_milli").get<std::int64_t>()), {}, {}},
                       {tlr::statsQuantity(row.at("reserved_milli").get<std::int64_t>()), {}, {}},
                       {tlr::statsQuantity(row.at("available_milli").get<std::int64_t>()), {}, {}}});
    }
    return out;
}

struct Window {
    Window() {
        window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        layout = new QVBoxLayout(window.get());
        window->show();
    }
    // Replaces the table with a new one over the kept rows and paints it before returning. The
    // pointer returned by an earlier call dangles after this one.
    tlr::ReportTable* open(const std::string& kind) {
        // The first call deletes a null pointer, which does nothing. Later calls destroy the old
        // table, so a timed loop over open() pays for that too.
        delete table;
        table = new tlr::ReportTable({QStringLiteral("Produit / référence"), QStringLiteral("Physique"),
                                      QStringLiteral("Réservé"), QStringLiteral("Disponible")},
                                     cells(kind), nullptr, window.get());
        table->setFixedHeight(700);
        layout->addWidget(table);
        table->show();
        // repaint() paints at once where update() would only queue a paint, so the first paint
        // falls inside the measured time; processEvents() then handles the events still waiting.
        table->viewport()->repaint();
        QCoreApplication::processEvents();
        return table;
    }
    // Owns the layout and the table through Qt's parent links; the two raw pointers below only
    // refer to them.
    std::unique_ptr<QWidget> window;
    QVBoxLayout* layout = nullptr;
    tlr::ReportTable* table = nullptr;
};

void statisticsWalkFloor(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t length = 0;
        for (const auto& row : rows()) {
            // get_ref reads the name in place; a copy of each string would raise the floor.
            length += row.at("name").get_ref<const std::string&>().size();
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(statisticsWalkFloor)->Unit(benchmark::kMillisecond);

void readReport(benchmark::State& state) {
    // Built outside the loop, so copying the rows into the report is not timed.
    const nlohmann::json report = {{"stock_alerts", rows()}, {"top_products", nlohmann::json::array()}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tlr::StatisticsReport::read(report));
    }
}
BENCHMARK(readReport)->Unit(benchmark::kMillisecond);

void buildCells(benchmark::State& state) {
    for (auto _ : state) {
        // The result is a temporary, so freeing its cells counts in each iteration.
        benchmark::DoNotOptimize(cells({}));
    }
}
BENCHMARK(buildCells)->Unit(benchmark::kMillisecond);

void openTable(benchmark::State& state) {
    Window window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.open({}));
    }
}
BENCHMARK(openTable)->Unit(benchmark::kMillisecond);

void filterKind(benchmark::State& state) {
    Window window;
    // Opens the full table untimed, so the first timed filter already has a table to replace;
    // later ones replace a filtered table.
    window.open({});
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.open("sale"));
    }
}
BENCHMARK(filterKind)->Unit(benchmark::kMillisecond);

void scrollToEnd(benchmark::State& state) {
    Window window;
    auto* table = window.open({});
    for (auto _ : state) {
        // Going back to the top gives every iteration the same distance to cover; its repaint is
        // timed as well, so a figure covers two scrolls and two paints.
        table->scrollToTop();
        table->viewport()->repaint();
        table->scrollToBottom();
        table->viewport()->repaint();
    }
}
BENCHMARK(scrollToEnd)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    // The rows are made once, before any figure is taken.
    benchmark::DoNotOptimize(rows().size());
    // Pairs each benchmark with its floor by name. The strings must match the functions given to
    // BENCHMARK, so a rename there has to be repeated here.
    run.withFloors({{"readReport", "statisticsWalkFloor"},
                    {"buildCells", "statisticsWalkFloor"},
                    {"openTable", "statisticsWalkFloor"},
                    {"filterKind", "statisticsWalkFloor"},
                    {"scrollToEnd", "statisticsWalkFloor"}});
    return 0;
}
