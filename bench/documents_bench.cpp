// Rendering times of the printed documents: a 30-line roll receipt and a 100-line A4 invoice.

#include "bench_main.h"

#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

using json = nlohmann::json;

namespace {

// Each line's total agrees with its quantity in thousandths: 1500 / 1000 × 2000 = 3000. Callers
// must therefore keep their document total at `count` × 3000. Every tenth line carries a
// one-element identifier array and the others a JSON null, so 30 lines hold three identifiers and
// 100 hold ten.
json lines(int count) {
    json list = json::array();
    for (int i = 1; i <= count; ++i) {
        list.push_back({{"name", "Article de démonstration n° " + std::to_string(i)},
                        {"quantity_milli", 1500},
                        {"unit_price_xof", 2000},
                        {"total_xof", 3000},
                        {"unit_identifiers", i % 10 == 0 ? json::array({"SN-" + std::to_string(i)}) : json()}});
    }
    return list;
}

void rollReceipt30Lines(benchmark::State& state) {
    // Fonts and document are prepared before the loop, so the timing covers rendering and the
    // release of each result, not this setup.
    const tlr::pdf::FontFiles fonts = tlr::documentFonts();
    // The totals follow from the lines: 30 × 3000 = 90000, collected in full, hence no change.
    const json doc = {{"receipt_mode", "grocery"}, {"receipt_number", "TL-BENCH-00000001"},
                      {"shop_name", "Boutique"},   {"occurred_at", "2024-03-05T08:07:00Z"},
                      {"payment_method", "cash"},  {"total_xof", 90000},
                      {"collected_xof", 90000},    {"change_xof", 0},
                      {"status", "consolidated"},  {"lines", lines(30)}};
    for (auto _ : state) {
        const tlr::RollReceipt receipt = tlr::renderThermalReceipt(doc, QStringLiteral("Boutique"), {}, fonts, 80);
        benchmark::DoNotOptimize(receipt.pdf.data());
    }
}
BENCHMARK(rollReceipt30Lines)->Unit(benchmark::kMillisecond);

void a4Invoice100Lines(benchmark::State& state) {
    tlr::DocumentPrintSetup setup;
    setup.fonts = tlr::documentFonts();
    // 100 lines × 3000 = 300000, paid in full; change the line count and both amounts must follow.
    const json doc = {{"document_type", "stock_sale"},
                      {"receipt_number", "TL-BENCH-00000002"},
                      {"shop_name", "Boutique"},
                      {"occurred_at", "2024-03-05T08:07:00Z"},
                      {"total_xof", 300000},
                      {"paid_xof", 300000},
                      {"status", "consolidated"},
                      {"platform_shop", {{"url", "https://solbury.example/boutique"}}},
                      {"lines", lines(100)}};
    for (auto _ : state) {
        // Being const, `pdf` gives its bytes through the const `data()`, which never detaches, so
        // no copy is timed.
        const QByteArray pdf = tlr::renderDocumentPdf(doc, QStringLiteral("Boutique"), setup);
        benchmark::DoNotOptimize(pdf.data());
    }
}
BENCHMARK(a4Invoice100Lines)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Must precede the application object, whose constructor picks the platform plugin. A
    // non-empty value from the environment is kept; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt takes its own options out of `argc` and `argv` here, before the benchmark run receives
    // them.
    QGuiApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    run.plain();
    return 0;
}
