// A shop of a large catalogue (100 000 products more than the demo's unless --products=<n> says otherwise) taken
// from the store simulator process by the real controller, with the sale screen shown (offscreen, 1 366 × 768):
// - the first synchronisation, from sign-in to the whole catalogue held, and the worst lateness of a 1 ms timer on
//   the interface thread meanwhile; its floor is as many bare GET /health round trips as the catalogue has pages;
// - a later refresh round with nothing changed: its wall time and the interface thread's own CPU time in it (what
//   the round asks the screen to paint included, the event loop otherwise idle);
// - the reading of the journal's lists after one product's stock moved (as after each sale), and after one product
//   renamed (the catalogue then read whole); the floor is the journal's own answer to what changed since, for that
//   one product;
// - one keystroke in the sale screen's search to the end of the next paint of the grid; its floor is the bare walk
//   of the catalogue reading each name;
// - the resident memory with the catalogue held and the screen shown.
#include "bench_main.h"
#include "process_probes.h"
#include "simulator_shop.h"

#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/store_controller.h"
#include "test_support/await_task.h"
#include "test_support/simulator_process.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tlr;

int gProducts = 100'000;
constexpr int kPageSize = 500; // the simulator's catalogue page

struct Shop {
    QTemporaryDir temp{QDir::currentPath() + "/tlr-bench-catalogue-XXXXXX"};
    std::unique_ptr<test::SimulatorProcess> sim;
    std::shared_ptr<FakeSecureStorage> storage = std::make_shared<FakeSecureStorage>();
    std::unique_ptr<StoreController> controller;
    std::unique_ptr<QWidget> window;
    PosScreen* screen = nullptr;
    QLineEdit* search = nullptr;
    CatalogProductView* grid = nullptr;
    double firstSyncMs = 0;
    double worstLateMs = 0;
    std::size_t products = 0;
    double residentMiB = 0;
    double residentTrimmedMiB = 0;
    // Where the memory goes: the heap in use, the catalogue the controller holds (the heap a copy of it takes),
    // SQLite's own allocations (the journal's page caches) and the sale screen's (freed with it, at the end).
    double heapMiB = 0;
    double catalogueMiB = 0;
    double catalogueTreesMiB = 0;
    double sqliteMiB = 0;
};

double heapInUseMiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

Shop* gShop = nullptr;

void paint(Shop& shop) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    shop.grid->viewport()->repaint();
}

void BM_FirstSynchronisation(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(gShop->firstSyncMs / 1e3);
    }
    state.counters["products"] = static_cast<double>(gShop->products);
    state.counters["worst_ui_block_ms"] = gShop->worstLateMs;
}

void BM_PageRoundTripsFloor(benchmark::State& state) {
    StoreClient client(QString::fromStdString(gShop->sim->url()), QString::fromStdString(gShop->sim->pin()));
    const int pages = std::max(1, static_cast<int>(gShop->products) / kPageSize + 1);
    for (auto _ : state) {
        for (int i = 0; i < pages; ++i) {
            benchmark::DoNotOptimize(test::awaitTask(client.get(QStringLiteral("/health"))));
        }
    }
    state.counters["round_trips"] = pages;
}

// A round and what it asks the screen to paint; nothing is painted that the round did not ask for.
void BM_UnchangedRound(benchmark::State& state) {
    StoreController& c = *gShop->controller;
    double cpuMs = 0;
    double worst = 0;
    std::int64_t revisions = 0;
    std::int64_t catalogues = 0;
    std::int64_t documents = 0;
    for (auto _ : state) {
        const std::int64_t before = c.localRevision();
        const std::int64_t catalogueBefore = c.catalogRevision();
        const std::int64_t documentsBefore = c.documentRevision();
        const double cpu = bench::threadCpuMs();
        bench::awaitQuietly(c.refresh(true), std::chrono::minutes(5));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const double spent = bench::threadCpuMs() - cpu;
        cpuMs += spent;
        worst = std::max(worst, spent);
        revisions += c.localRevision() - before;
        catalogues += c.catalogRevision() - catalogueBefore;
        documents += c.documentRevision() - documentsBefore;
    }
    state.counters["ui_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
    state.counters["ui_cpu_worst_ms"] = worst;
    state.counters["revisions_moved"] = static_cast<double>(revisions);
    // Which of them: the catalogue taken in again, or the documents' (lists, counts, cursor).
    state.counters["catalogue_moved"] = static_cast<double>(catalogues);
    state.counters["documents_moved"] = static_cast<double>(documents);
}

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One product's stock written into the journal as the round after a sale writes it (a higher sequence, another
// figure), or its name; the writing itself is not timed.
void moveOneStock(StoreController& c, std::int64_t figure, bool rename = false) {
    nlohmann::json product = c.catalog()[c.catalog().size() / 2].json();
    product["sequence"] = product.value("sequence", std::int64_t{0}) + 1;
    product["physical_milli"] = figure;
    if (rename) {
        // In turns with and without a suffix: the product stays about where it was.
        std::string name = product.value("name", std::string());
        const bool suffixed = name.size() > 4 && name.compare(name.size() - 4, 4, " bis") == 0;
        product["name"] = suffixed ? name.substr(0, name.size() - 4) : name + " bis";
    }
    test::awaitTask(c.localStore()->cacheCatalog({product}), std::chrono::minutes(1));
}

// The reading of the journal's lists after one product's stock moved, and what it asks the screen to paint: its
// wall time, the CPU time of the interface thread and of the whole process (the journal's threads and the workers
// that fold the catalogue), and how often the catalogue moved (once per reading).
void readingAfterOneChange(benchmark::State& state, bool rename) {
    StoreController& c = *gShop->controller;
    double uiMs = 0;
    double uiWorstMs = 0;
    double processMs = 0;
    std::int64_t moved = 0;
    std::int64_t figure = 0;
    for (auto _ : state) {
        state.PauseTiming();
        moveOneStock(c, 1000 * (++figure % 97), rename);
        const std::int64_t before = c.catalogRevision();
        state.ResumeTiming();
        const double ui = bench::threadCpuMs();
        const double process = processCpuMs();
        bench::awaitQuietly(c.reloadLocal(), std::chrono::minutes(5));
        paint(*gShop);
        const double spent = bench::threadCpuMs() - ui;
        uiMs += spent;
        uiWorstMs = std::max(uiWorstMs, spent);
        processMs += processCpuMs() - process;
        moved += c.catalogRevision() - before;
    }
    const double readings = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ui_cpu_ms"] = uiMs / readings;
    state.counters["ui_cpu_worst_ms"] = uiWorstMs;
    state.counters["process_cpu_ms"] = processMs / readings;
    state.counters["catalogue_moved"] = static_cast<double>(moved) / readings;
}

QCoro::Task<> changesSince(std::shared_ptr<LocalStore> store, std::int64_t revision) {
    const catalog_cache::CatalogChanges changes = co_await store->catalogChangesSince(revision);
    benchmark::DoNotOptimize(changes.products.size());
}

void BM_ReadingAfterOneStockMoved(benchmark::State& state) {
    readingAfterOneChange(state, false);
}

// The same after a product renamed: the catalogue is read whole, as every reading after a change once did.
void BM_ReadingAfterOneProductRenamed(benchmark::State& state) {
    readingAfterOneChange(state, true);
}

// Its floor: the journal's own answer to "what changed since", for the same one product, on its reader.
void BM_OneChangedRowFloor(benchmark::State& state) {
    StoreController& c = *gShop->controller;
    std::int64_t figure = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::int64_t since =
            test::awaitTask(c.localStore()->catalogChangesSince(std::nullopt), std::chrono::minutes(1)).revision;
        moveOneStock(c, 1000 * (++figure % 89));
        state.ResumeTiming();
        bench::awaitQuietly(changesSince(c.localStore(), since), std::chrono::minutes(1));
    }
}

// The last character of "article 0001" typed, then taken back, in turns (ten products, then a hundred).
void BM_Keystroke(benchmark::State& state) {
    bool full = false;
    for (auto _ : state) {
        full = !full;
        const QString text = full ? QStringLiteral("article 0001") : QStringLiteral("article 000");
        gShop->search->setText(text);
        Q_EMIT gShop->search->textEdited(text);
        paint(*gShop);
    }
    state.counters["rows"] = gShop->grid->model()->rowCount();
}

void BM_CatalogueWalkFloor(benchmark::State& state) {
    const auto& catalog = gShop->controller->catalog();
    for (auto _ : state) {
        std::size_t length = 0;
        for (const auto& product : catalog) {
            length += product.name().size();
        }
        benchmark::DoNotOptimize(length);
    }
}

void BM_ResidentMemory(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(gShop->residentMiB);
    }
    state.counters["rss_MiB"] = gShop->residentMiB;
    state.counters["rss_after_trim_MiB"] = gShop->residentTrimmedMiB;
    state.counters["heap_MiB"] = gShop->heapMiB;
    state.counters["catalogue_MiB"] = gShop->catalogueMiB;
    state.counters["as_json_trees_MiB"] = gShop->catalogueTreesMiB;
    state.counters["sqlite_MiB"] = gShop->sqliteMiB;
}

BENCHMARK(BM_FirstSynchronisation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PageRoundTripsFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UnchangedRound)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadingAfterOneStockMoved)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReadingAfterOneProductRenamed)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_OneChangedRowFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Keystroke)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueWalkFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemory)->Iterations(1);

bool setUp(Shop& shop) {
    if (!shop.temp.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        return false;
    }
    try {
        bench::pairWithSimulator(shop, {"--reset", "--extra-products", std::to_string(gProducts)});
        StoreController& c = *shop.controller;
        const std::string user = bench::firstEmployee(*shop.sim);
        // The sale screen is shown before the sign-in, as it is in a shop, so that the interface it keeps is
        // measured while the catalogue comes.
        shop.window = std::make_unique<QWidget>();
        shop.window->resize(1366, 768);
        auto* layout = new QVBoxLayout(shop.window.get());
        shop.screen = new PosScreen(c, true, false, std::make_shared<SaleDialogs>(), shop.window.get());
        layout->addWidget(shop.screen);
        shop.window->show();
        shop.search = shop.screen->findChild<QLineEdit*>(QStringLiteral("posSearch"));
        shop.grid = shop.screen->findChild<CatalogProductView*>();
        if (!shop.search || !shop.grid) {
            std::fprintf(stderr, "the sale screen has no search field or grid\n");
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        {
            bench::LatenessProbe probe;
            bench::signIn(c, *shop.sim, user, std::chrono::minutes(10));
            const auto expected = static_cast<std::size_t>(gProducts);
            if (!test::waitUntil([&c, expected] { return c.catalog().size() > expected; }, std::chrono::minutes(10))) {
                std::fprintf(stderr, "the catalogue did not arrive: %zu products, %s\n", c.catalog().size(),
                             c.error().value_or(QStringLiteral("no error text")).toUtf8().constData());
                return false;
            }
            paint(shop);
            shop.worstLateMs = probe.worstMillis();
        }
        shop.firstSyncMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        shop.products = c.catalog().size();
        for (int i = 0; i < 3; ++i) {
            paint(shop);
        }
        shop.residentMiB = bench::residentMiB();
        malloc_trim(0);
        shop.residentTrimmedMiB = bench::residentMiB();
        shop.heapMiB = heapInUseMiB();
        {
            const auto copy = c.catalog();
            shop.catalogueMiB = heapInUseMiB() - shop.heapMiB;
        }
        {
            // The same catalogue as trees of JSON values, as it was once held.
            std::vector<nlohmann::json> trees;
            trees.reserve(c.catalog().size());
            for (const auto& product : c.catalog()) {
                trees.push_back(product.json());
            }
            shop.catalogueTreesMiB = heapInUseMiB() - shop.heapMiB;
        }
        shop.sqliteMiB = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the shop: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    gProducts = bench::takeCount(argc, argv, "products", gProducts);
    if (gProducts < 1 || gProducts > 200'000) {
        std::fprintf(stderr, "--products needs a count from 1 to 200000\n");
        return 1;
    }
    std::printf("catalogue: %d products more than the demo's\n", gProducts);
    bench::BenchmarkRun run(argc, argv);
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    auto shop = std::make_unique<Shop>();
    if (!setUp(*shop)) {
        return 1;
    }
    gShop = shop.get();
    run.withFloors({{"BM_FirstSynchronisation", "BM_PageRoundTripsFloor"}, {"BM_Keystroke", "BM_CatalogueWalkFloor"}});
    gShop = nullptr;
    const double heapBefore = heapInUseMiB();
    shop->window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::printf("memory: heap %.1f MiB, controller's catalogue %.1f MiB, SQLite %.1f MiB, sale screen %.1f MiB\n",
                shop->heapMiB, shop->catalogueMiB, shop->sqliteMiB, heapBefore - heapInUseMiB());
    std::fflush(stdout);
    return 0;
}
