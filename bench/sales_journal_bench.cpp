// The sales journal over a journal of 10 000 sales (unless --rows=<n> says otherwise), on the real SalesScreen
// and its document list (offscreen, a 1366 × 768 window): opening the page to its first painted page, switching
// the filter to the sales paid in full and back, and scrolling to the end of the journal page by page; each next
// to the bare walk over the same rows (one query reading every receipt and decoding it) and the scroll next to the
// journal's own pages read one after the other without the view, measured in the same run.
#include "bench_main.h"
#include "journal_page.h"
#include "offscreen_messages.h"
#include "receipt_journal.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/journal/sales_screen.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <QApplication>
#include <QPushButton>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

int gRows = 10'000;

// The receipt of the journal's n-th stock sale: one in three paid in part, one in ten a ticket.
nlohmann::json saleReceipt(int n) {
    return {{"sale_id", "sale-" + std::to_string(n)},
            {"document_type", "stock_sale"},
            {"receipt_mode", n % 10 == 0 ? "grocery" : "standard"},
            {"receipt_number", "TL-BENCH-" + std::to_string(100'000'000 + n)},
            {"total_xof", 1000 + n % 500},
            {"collected_xof", n % 3 == 0 ? 200 : 1000 + n % 500},
            {"payment_status", n % 3 == 0 ? "partial" : "confirmed"},
            {"customer_name", "Client " + std::to_string(n % 97)},
            {"occurred_at", "2026-12-18T09:15:00Z"}};
}

using Journal = tlr::bench::ReceiptJournal;

// Made once the application runs, closed before it ends.
std::unique_ptr<Journal> gJournal;

Journal& journal() {
    return *gJournal;
}

// A controller over the journal, and the standard sales journal in a window.
struct Page : tlr::bench::JournalPage {
    tlr::SalesScreen* screen = nullptr;

    Page() : JournalPage(journal().store) {}
    void open() {
        auto* layout = frame();
        screen = new tlr::SalesScreen(*controller, false, window.get());
        layout->addWidget(screen);
        window->show();
        settle();
    }
    tlr::DocumentHistoryList* list() const override { return screen->list(); }
};

// The floor: every receipt of the journal read and decoded in one query, newest first.
void bareWalkFloor(benchmark::State& state) {
    tlr::bench::walkReceiptsFloor(state, journal());
}
BENCHMARK(bareWalkFloor)->Unit(benchmark::kMillisecond);

// The journal's own pages: every page of standard sales read one after the other on a connection of this thread,
// as the list asks for them but without the worker, the view or the paint.
void historyPagesFloor(benchmark::State& state) {
    SQLite::Database db(journal().path.toStdString(), SQLite::OPEN_READONLY);
    for (auto _ : state) {
        tlr::HistoryQuery query;
        query.receiptMode = "standard";
        std::size_t read = 0;
        do {
            const tlr::HistoryPage page = tlr::DocumentHistory::historyPage(db, "stock_sale", query);
            read += page.items.size();
            query.before = page.next;
        } while (query.before);
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(historyPagesFloor)->Unit(benchmark::kMillisecond);

// The page opened: its first page read and painted.
void journalOpen(benchmark::State& state) {
    for (auto _ : state) {
        Page page;
        page.open();
        benchmark::DoNotOptimize(page.list()->shownDocuments().size());
    }
}
BENCHMARK(journalOpen)->Unit(benchmark::kMillisecond);

// The filter switched to the sales paid in full, or back, to the first page painted.
void journalFilter(benchmark::State& state) {
    Page page;
    page.open();
    auto* paid = page.screen->findChild<QPushButton*>(QStringLiteral("sales-filter-paid"));
    auto* all = page.screen->findChild<QPushButton*>(QStringLiteral("sales-filter-all"));
    bool paidOnly = false;
    for (auto _ : state) {
        paidOnly = !paidOnly;
        (paidOnly ? paid : all)->click();
        page.settle();
    }
}
BENCHMARK(journalFilter)->Unit(benchmark::kMillisecond);

// One frame of the list: the visible cards painted again.
void journalFrame(benchmark::State& state) {
    Page page;
    page.open();
    for (auto _ : state) {
        page.list()->view()->viewport()->repaint();
    }
}
BENCHMARK(journalFrame)->Unit(benchmark::kMillisecond);

// From the opened page to the last sale of the journal, a page at a time as the scroll nears the end.
void journalScrollToTheEnd(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Page page;
        page.open();
        state.ResumeTiming();
        page.scrollToTheEnd();
        benchmark::DoNotOptimize(page.list()->shownDocuments().size());
    }
}
BENCHMARK(journalScrollToTheEnd)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    gRows = tlr::bench::takeCount(argc, argv, "rows", gRows);
    if (gRows < 1) {
        std::fprintf(stderr, "--rows needs a count of at least 1\n");
        return 2;
    }
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    std::printf("journal: %d sales\n", gRows);
    gJournal = std::make_unique<Journal>(gRows, saleReceipt);
    run.withFloors({{"journalOpen", "bareWalkFloor"},
                    {"journalFilter", "bareWalkFloor"},
                    {"journalScrollToTheEnd", "bareWalkFloor"},
                    {"journalScrollToTheEnd", "historyPagesFloor"}});
    gJournal.reset();
    return 0;
}
