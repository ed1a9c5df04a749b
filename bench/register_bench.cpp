// The moments a cashier feels, on the real sale screen (offscreen) of a register paired with the store simulator
// process on loopback:
//  - "Valider" clicked to the receipt dialog painted, for --sales=<n> sales (50 by default): its p50 and p95 next
//    to the sum of its floors, measured in the same run (one 4 KiB write + fsync in the journal's folder, one
//    Ed25519 signature of an event-sized message, one bare GET /health round trip to the same simulator);
//  - a backlog of --backlog=<n> pending events (10 000 by default, recorded in the register's journal while the
//    screen stays open) drained by the register's own refresh: the worst lateness of a 1 ms timer on the
//    interface thread (the longest time the cashier could not have been answered) and the resident memory
//    before and after;
//  - the forced refresh round that follows a sale, with nothing changed: its wall time and the CPU time it takes
//    on the interface thread, on the journal's worker and on its reader thread.
// With --events=<n>, the register's journal holds a history of n events before the screen opens (a few hundred
// real sales and invoices pushed to the store, then copied: big_journal.h); with --products=<n>, the store
// holds n products more than the demo's. The figures are printed; nothing asserts them.
#include "bench_main.h"
#include "big_journal.h"
#include "disk_floor.h"
#include "process_probes.h"
#include "simulator_shop.h"

#include "test_support/await_task.h"
#include "test_support/register_driver.h"
#include "test_support/simulator_process.h"

#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/ed25519.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tlr;

int gSales = 50;
int gBacklog = 10'000;
int gEvents = 0;
int gProducts = 0;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// Watches for the first paint of a dialog that was not open before `arm()`, and stamps the time once that
// paint's event has been handled (the frame is then drawn and flushed).
class ReceiptPaintWatch : public QObject {
public:
    void arm(QWidget* window) {
        _before.clear();
        for (QDialog* dialog : window->findChildren<QDialog*>()) {
            _before.insert(dialog);
        }
        _dialog = nullptr;
        _painted = false;
        _stamped = false;
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !_painted) {
            auto* widget = qobject_cast<QWidget*>(watched);
            auto* dialog = widget ? qobject_cast<QDialog*>(widget->window()) : nullptr;
            if (dialog && _before.count(dialog) == 0) {
                _dialog = dialog;
                _painted = true;
                // Runs once the event loop turns again, after the whole frame of that paint.
                QTimer::singleShot(0, this, [this] {
                    _at = _clock.nsecsElapsed();
                    _stamped = true;
                });
            }
        }
        return false;
    }
    void start() { _clock.start(); }
    bool stamped() const { return _stamped; }
    double millis() const { return static_cast<double>(_at) / 1e6; }
    QDialog* dialog() const { return _dialog; }

private:
    std::set<QDialog*> _before;
    QDialog* _dialog = nullptr;
    bool _painted = false;
    bool _stamped = false;
    QElapsedTimer _clock;
    qint64 _at = 0;
};

struct Shop {
    QTemporaryDir temp{QDir::currentPath() + "/tlr-bench-register-XXXXXX"};
    std::unique_ptr<test::SimulatorProcess> sim;
    std::shared_ptr<FakeSecureStorage> storage = std::make_shared<FakeSecureStorage>();
    std::unique_ptr<StoreController> controller;
    std::unique_ptr<QWidget> window;
    PosScreen* screen = nullptr;

    QString support() const { return temp.filePath("support"); }
};

Shop* gShop = nullptr;

// What a second writer of the signed-in register's journal needs: its identity, pairing, session and bootstrap.
nlohmann::json writerState(const Shop& shop) {
    const StoreController& c = *shop.controller;
    const nlohmann::json& record = *c.connection();
    return {{"url", shop.sim->url()},
            {"pin", shop.sim->pin()},
            {"keys", {{"private_key", record.at("private_key")}, {"public_key", record.at("public_key")}}},
            {"pairing", record},
            {"session", *c.session()},
            {"bootstrap", *c.bootstrap()}};
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// The product with the most stock left that the basket can sell by the unit without identifiers.
std::optional<nlohmann::json> mostInStock(const StoreController& c) {
    std::optional<nlohmann::json> best;
    std::int64_t most = 999;
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json product = productRow.json();
        if (product.value("active", false) && !product.value("track_units", false) &&
            product.value("quantity_scale", 0) != 3 && c.saleAvailability(product, false) > most) {
            best = product;
            most = c.saleAvailability(product, false);
        }
    }
    return best;
}

void BM_ValiderToReceiptPainted(benchmark::State& state) {
    Shop& shop = *gShop;
    auto* validate = shop.screen->findChild<QPushButton*>(QStringLiteral("posValidate"));
    auto* name = shop.screen->findChild<QLineEdit*>(QStringLiteral("pos-customer-name"));
    if (!validate || !name) {
        state.SkipWithError("the sale screen has no validate button or customer name field");
        return;
    }
    ReceiptPaintWatch watch;
    qApp->installEventFilter(&watch);
    std::vector<double> samples;
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < gSales; ++i) {
            state.PauseTiming();
            const std::optional<nlohmann::json> product = mostInStock(*shop.controller);
            if (!product || !shop.screen->addQuantity(*product, 1000)) {
                state.SkipWithError("no product left in stock");
                break;
            }
            name->setText(QStringLiteral("Awa Traoré"));
            settle();
            watch.arm(shop.window.get());
            state.ResumeTiming();
            watch.start();
            validate->click();
            QElapsedTimer limit;
            limit.start();
            while (!watch.stamped() && limit.elapsed() < 60'000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            }
            state.PauseTiming();
            if (!watch.stamped()) {
                state.SkipWithError("no receipt was painted within a minute");
                break;
            }
            samples.push_back(watch.millis());
            watch.dialog()->close();
            settle();
            state.ResumeTiming();
        }
    }
    qApp->removeEventFilter(&watch);
    state.counters["sales"] = static_cast<double>(samples.size());
    state.counters["p50_ms"] = percentile(samples, 0.5);
    state.counters["p95_ms"] = percentile(samples, 0.95);
    state.counters["max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// The three floors of one sale, each as often as there are sales, reported per operation.
void BM_FsyncFloor(benchmark::State& state) {
    bench::runFsyncFloor(state, QDir(gShop->support()).filePath("fsync-floor.bin").toStdString());
}

void BM_SignFloor(benchmark::State& state) {
    const DeviceKeys keys = DeviceKeys::generate();
    const std::string message(3000, 'm');
    for (auto _ : state) {
        benchmark::DoNotOptimize(keys.keyPair().sign(message));
    }
}

void BM_HealthRoundTripFloor(benchmark::State& state) {
    StoreClient client(QString::fromStdString(gShop->sim->url()), QString::fromStdString(gShop->sim->pin()));
    // The first request opens the connection and checks the pin, as the register's client did long before.
    benchmark::DoNotOptimize(test::awaitTask(client.get("/health")));
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::awaitTask(client.get("/health")));
    }
}

// Where the time of one sale goes, beyond its floors: the forced refresh round that follows every recorded sale
// (identity check, push, bootstrap and catalogue, quotas and documents), and the reading of the journal's lists
// that follows it, each with nothing new to carry and the sale screen open.
// The CPU time of a thread so far, in milliseconds.
double cpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU clock of the journal's worker thread, or of its reader thread (neither ever ends while the store lives).
clockid_t storeThreadClock(LocalStore& store, bool reader) {
    const auto job = [](SQLite::Database&) {
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) != 0) {
            throw std::runtime_error("no CPU clock for the journal's thread");
        }
        return clock;
    };
    return reader ? test::awaitTask(store.read(job), std::chrono::minutes(10))
                  : test::awaitTask(store.run(job), std::chrono::minutes(10));
}

void BM_RefreshRoundAfterSale(benchmark::State& state) {
    StoreController& c = *gShop->controller;
    const auto store = c.localStore();
    const clockid_t worker = storeThreadClock(*store, false);
    const clockid_t reader = storeThreadClock(*store, true);
    double interfaceMs = 0;
    double interfaceWorstMs = 0;
    double workerMs = 0;
    double workerWorstMs = 0;
    double readerMs = 0;
    for (auto _ : state) {
        const double interface0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double worker0 = cpuMs(worker);
        const double reader0 = cpuMs(reader);
        try {
            bench::awaitQuietly(c.refresh(true), std::chrono::seconds(60));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        // What the round asked the screen to paint.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const double interface = cpuMs(CLOCK_THREAD_CPUTIME_ID) - interface0;
        const double onWorker = cpuMs(worker) - worker0;
        interfaceMs += interface;
        interfaceWorstMs = std::max(interfaceWorstMs, interface);
        workerMs += onWorker;
        workerWorstMs = std::max(workerWorstMs, onWorker);
        readerMs += cpuMs(reader) - reader0;
    }
    const double rounds = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ui_cpu_ms"] = interfaceMs / rounds;
    state.counters["ui_cpu_worst_ms"] = interfaceWorstMs;
    state.counters["worker_cpu_ms"] = workerMs / rounds;
    state.counters["worker_cpu_worst_ms"] = workerWorstMs;
    state.counters["reader_cpu_ms"] = readerMs / rounds;
}

void BM_ReloadJournalLists(benchmark::State& state) {
    for (auto _ : state) {
        test::awaitTask(gShop->controller->reloadLocal(), std::chrono::seconds(60));
    }
}

void BM_BacklogWithSaleScreenOpen(benchmark::State& state) {
    Shop& shop = *gShop;
    StoreController& c = *shop.controller;
    double worstLateMs = 0;
    double startMiB = 0;
    double endMiB = 0;
    double trimmedMiB = 0;
    std::int64_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        try {
            // A second writer of the same journal, with the register's identity and session, records the
            // backlog while the screen stays open (as sales made during an outage would have left it).
            const nlohmann::json registerState = writerState(shop);
            test::Register writer = test::resumeRegister(
                registerState, QDir(shop.support()).filePath(QStringLiteral("cash_register.sqlite")));
            std::vector<std::string> variants;
            for (const auto& pRow : c.catalog()) {
                const nlohmann::json p = pRow.json();
                if (p.value("active", false) && !p.value("track_units", false)) {
                    variants.push_back(p.at("variant_id").get<std::string>());
                }
            }
            for (int i = 0; i < gBacklog; ++i) {
                if (i % 4 == 0) {
                    test::recordSale(writer, variants.at(static_cast<std::size_t>(i / 4) % variants.size()), 1000,
                                     false);
                } else {
                    test::recordInvoice(writer, 1000 + i);
                }
            }
            test::awaitTask(writer.journal->close());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        settle();
        startMiB = bench::residentMiB();
        state.ResumeTiming();
        bench::LatenessProbe probe;
        try {
            test::awaitTask(c.refresh(true), std::chrono::minutes(20));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        worstLateMs = std::max(worstLateMs, probe.worstMillis());
        state.PauseTiming();
        settle();
        endMiB = bench::residentMiB();
        // What of it is memory the allocator keeps for reuse rather than memory still in use.
        malloc_trim(0);
        trimmedMiB = bench::residentMiB();
        left = test::awaitTask(c.localStore()->pendingCount());
        state.ResumeTiming();
    }
    state.counters["events"] = gBacklog;
    state.counters["left_pending"] = static_cast<double>(left);
    state.counters["worst_ui_block_ms"] = worstLateMs;
    state.counters["rss_start_MiB"] = startMiB;
    state.counters["rss_end_MiB"] = endMiB;
    state.counters["rss_end_trimmed_MiB"] = trimmedMiB;
}

BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HealthRoundTripFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ValiderToReceiptPainted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RefreshRoundAfterSale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReloadJournalLists)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BacklogWithSaleScreenOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration && !run.error_occurred) {
                micros[run.run_name.function_name] =
                    run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
                for (const auto& [key, counter] : run.counters) {
                    counters[run.run_name.function_name + "." + key] = counter.value;
                }
            }
        }
    }
    std::map<std::string, double> micros;
    std::map<std::string, double> counters;
};

std::unique_ptr<StoreController> openController(Shop& shop) {
    StoreControllerServices services;
    services.secureStorage = shop.storage;
    services.supportDirectory = [dir = shop.support()] {
        return dir;
    };
    services.startTimers = false;
    auto controller = std::make_unique<StoreController>(std::move(services));
    // On a journal of a million events the start-up reads lists of a hundred thousand documents.
    test::awaitTask(controller->initialize(), std::chrono::minutes(10));
    return controller;
}

void signIn(Shop& shop) {
    StoreController& c = *shop.controller;
    const std::string user = shop.sim->info().at("employees").at(0).at("username").get<std::string>();
    test::awaitTask(c.login(QString::fromStdString(user), QString::fromStdString(shop.sim->password(user))),
                    std::chrono::minutes(10));
    if (!c.session() || !c.bootstrap()) {
        throw std::runtime_error("the register did not sign in: " +
                                 c.error().value_or(QStringLiteral("no error text")).toStdString());
    }
}

// Gives the signed-in register's journal a history of `events` events: the controller is closed, a second
// writer with the register's identity records a shop's history (cash sales, one manual invoice in ten) and
// pushes it to the store, its rows are copied until the count is reached, and the register signs in again.
void fillJournal(Shop& shop, int events) {
    StoreController& c = *shop.controller;
    const nlohmann::json registerState = writerState(shop);
    std::vector<std::string> variants;
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json p = productRow.json();
        if (p.value("active", false) && !p.value("track_units", false)) {
            variants.push_back(p.at("variant_id").get<std::string>());
        }
    }
    if (variants.empty()) {
        throw std::runtime_error("the shop has no plain product to sell");
    }
    const auto store = c.localStore();
    shop.controller.reset();
    test::awaitTask(store->close(), std::chrono::minutes(10));
    const QString journal = QDir(shop.support()).filePath(QStringLiteral("cash_register.sqlite"));
    {
        test::Register writer = test::resumeRegister(registerState, journal);
        // Half of a small history is real (so that the copies are exercised too), a few hundred of a big one.
        const int real = std::min(std::max(events / 2, 1), 400);
        for (int i = 0; i < real; ++i) {
            if (i % 10 == 9) {
                test::recordInvoice(writer, 1000 + i);
            } else {
                test::recordSale(writer, variants.at(static_cast<std::size_t>(i) % variants.size()), 1000, false);
            }
        }
        test::pushPending(writer, std::chrono::minutes(10));
        test::awaitTask(writer.journal->close(), std::chrono::minutes(10));
    }
    // Numbered before the real ones: the sales the benchmark records follow the last event the store received.
    bench::multiplyEvents(journal.toStdString(), events, bench::CopiesNumbered::before);
    shop.controller = openController(shop);
    signIn(shop);
}

bool setUp(Shop& shop) {
    if (!shop.temp.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        return false;
    }
    try {
        std::vector<std::string> simulatorArguments{"--reset"};
        if (gProducts > 0) {
            simulatorArguments.insert(simulatorArguments.end(), {"--extra-products", std::to_string(gProducts)});
        }
        shop.sim = std::make_unique<test::SimulatorProcess>(shop.temp.filePath("simulator").toStdString(),
                                                            simulatorArguments);
        QDir().mkpath(shop.support());
        shop.controller = openController(shop);
        StoreController& c = *shop.controller;
        test::awaitTask(c.pair(QString::fromStdString(shop.sim->pairingCode()), QStringLiteral("Caisse 01"),
                               QString::fromStdString(shop.sim->pin()), QString::fromStdString(shop.sim->url())),
                        std::chrono::seconds(60));
        signIn(shop);
        if (gEvents > 0) {
            const auto begin = std::chrono::steady_clock::now();
            fillJournal(shop, gEvents);
            std::printf("journal of %d events made and opened in %.1f s\n", gEvents,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the shop: %s\n", e.what());
        return false;
    }
    shop.window = std::make_unique<QWidget>();
    shop.window->resize(1366, 768);
    auto* layout = new QVBoxLayout(shop.window.get());
    shop.screen = new PosScreen(*shop.controller, true, false, std::make_shared<SaleDialogs>(), shop.window.get());
    layout->addWidget(shop.screen);
    shop.window->show();
    settle();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    gSales = bench::takeCount(argc, argv, "sales", gSales);
    gBacklog = bench::takeCount(argc, argv, "backlog", gBacklog);
    gEvents = bench::takeCount(argc, argv, "events", gEvents);
    gProducts = bench::takeCount(argc, argv, "products", gProducts);
    if (gSales < 1 || gBacklog < 1) {
        std::fprintf(stderr, "--sales and --backlog need a count of at least 1\n");
        return 1;
    }
    if (gEvents < 0 || gProducts < 0) {
        std::fprintf(stderr, "--events and --products need a count of at least 0\n");
        return 1;
    }
    std::printf("sales: %d, backlog: %d events, journal: %d events, store: %d products more than the demo's\n",
                gSales, gBacklog, gEvents, gProducts);
    bench::BenchmarkRun run(argc, argv);
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    auto shop = std::make_unique<Shop>();
    if (!setUp(*shop)) {
        return 1;
    }
    gShop = shop.get();
    Reporter reporter;
    const std::size_t ran = run.with(reporter);

    const auto micros = [&reporter](const char* name) {
        const auto it = reporter.micros.find(name);
        return it == reporter.micros.end() ? 0.0 : it->second;
    };
    const auto counter = [&reporter](const std::string& name) {
        const auto it = reporter.counters.find(name);
        return it == reporter.counters.end() ? 0.0 : it->second;
    };
    const double floorMs = (micros("BM_FsyncFloor") + micros("BM_SignFloor") + micros("BM_HealthRoundTripFloor")) / 1e3;
    const double p50 = counter("BM_ValiderToReceiptPainted.p50_ms");
    const double p95 = counter("BM_ValiderToReceiptPainted.p95_ms");
    std::printf("\nfloors: fsync %.3f ms + Ed25519 sign %.3f ms + /health round trip %.3f ms = %.3f ms\n",
                micros("BM_FsyncFloor") / 1e3, micros("BM_SignFloor") / 1e3, micros("BM_HealthRoundTripFloor") / 1e3,
                floorMs);
    if (floorMs > 0 && p50 > 0) {
        std::printf("Valider -> receipt painted (%d sales): p50 %.1f ms = %.2fx, p95 %.1f ms = %.2fx the floors\n",
                    static_cast<int>(counter("BM_ValiderToReceiptPainted.sales")), p50, p50 / floorMs, p95,
                    p95 / floorMs);
    }
    if (micros("BM_RefreshRoundAfterSale") > 0) {
        std::printf("of which: the refresh round after a sale %.1f ms, the reading of the journal's lists %.1f ms\n",
                    micros("BM_RefreshRoundAfterSale") / 1e3, micros("BM_ReloadJournalLists") / 1e3);
        std::printf("the refresh round with nothing changed: CPU %.2f ms on the interface thread (worst %.2f), "
                    "%.2f ms on the journal's worker (worst %.2f), %.2f ms on its reader\n",
                    counter("BM_RefreshRoundAfterSale.ui_cpu_ms"), counter("BM_RefreshRoundAfterSale.ui_cpu_worst_ms"),
                    counter("BM_RefreshRoundAfterSale.worker_cpu_ms"),
                    counter("BM_RefreshRoundAfterSale.worker_cpu_worst_ms"),
                    counter("BM_RefreshRoundAfterSale.reader_cpu_ms"));
    }
    if (counter("BM_BacklogWithSaleScreenOpen.rss_start_MiB") > 0) {
        std::printf("backlog of %d drained with the sale screen open: worst interface block %.1f ms, resident "
                    "memory %.1f -> %.1f MiB (%.1f MiB once the allocator returns what it keeps), %d left pending\n",
                    gBacklog, counter("BM_BacklogWithSaleScreenOpen.worst_ui_block_ms"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_start_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_end_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_end_trimmed_MiB"),
                    static_cast<int>(counter("BM_BacklogWithSaleScreenOpen.left_pending")));
    }

    shop->window.reset();
    settle();
    const auto store = shop->controller->localStore();
    shop->controller.reset();
    if (store) {
        try {
            test::awaitTask(store->close());
        } catch (const std::exception&) {
        }
    }
    gShop = nullptr;
    return ran > 0 ? 0 : 1;
}
