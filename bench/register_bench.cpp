// The moments a cashier feels, on the real sale screen (offscreen) of a register paired with the store simulator
// process on loopback:
//  - "Valider" clicked to the receipt dialog painted, for --sales=<n> sales (50 by default): its p50 and p95 next
//    to the sum of its floors, measured in the same run (one 4 KiB write + fsync in the journal's folder, one
//    Ed25519 signature of an event-sized message, one bare GET /health round trip to the same simulator);
//  - a backlog of --backlog=<n> pending events (10 000 by default, recorded in the register's journal while the
//    screen stays open) drained by the register's own refresh: the worst lateness of a 1 ms timer on the
//    interface thread (the longest time the cashier could not have been answered) and the resident memory
//    before and after;
//  - per sale, the time from the click to each step of the controller's road to the receipt (its
//    "tlr.ui.controller.steps" debug messages), to the dialog's first paint and to the painted frame, and the
//    worst block of the interface thread meanwhile;
//  - the forced refresh round after the sales, a forced round with nothing changed, and the reading of the
//    journal's lists alone: their wall time and the CPU time they take on the interface thread, on the journal's
//    worker and on its reader thread.
// With --events=<n>, the register's journal holds a history of n events before the screen opens (a few hundred
// real sales and invoices pushed to the store, then copied: big_journal.h); with --products=<n>, the store
// holds n products more than the demo's; with --rounds=<n>, the round with nothing changed is measured n times
// (5 by default). The figures are printed; nothing asserts them.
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
#include <QLoggingCategory>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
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
                _paintAt = _clock.nsecsElapsed();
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
    // When the dialog's first paint began.
    double paintMillis() const { return static_cast<double>(_paintAt) / 1e6; }
    const QElapsedTimer* clock() const { return &_clock; }
    QDialog* dialog() const { return _dialog; }

private:
    std::set<QDialog*> _before;
    QDialog* _dialog = nullptr;
    bool _painted = false;
    bool _stamped = false;
    QElapsedTimer _clock;
    qint64 _at = 0;
    qint64 _paintAt = 0;
};

// The steps the controller logs on a document's road to its receipt (its "tlr.ui.controller.steps" debug
// messages), stamped on the clock of the sale under way. Other messages go to the handler that was there.
class StepRecorder {
public:
    StepRecorder() {
        gRecorder = this;
        QLoggingCategory::setFilterRules(QStringLiteral("tlr.ui.controller.steps.debug=true"));
        _previous = qInstallMessageHandler(&StepRecorder::handle);
    }
    ~StepRecorder() {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
        gRecorder = nullptr;
    }
    StepRecorder(const StepRecorder&) = delete;
    StepRecorder& operator=(const StepRecorder&) = delete;

    void start(const QElapsedTimer* clock) {
        _clock = clock;
        _steps.clear();
    }
    void stop() { _clock = nullptr; }
    const std::vector<std::pair<std::string, double>>& steps() const { return _steps; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        StepRecorder* self = gRecorder;
        if (self && context.category && std::string_view(context.category) == "tlr.ui.controller.steps") {
            if (self->_clock) {
                self->_steps.emplace_back(message.toStdString(),
                                          static_cast<double>(self->_clock->nsecsElapsed()) / 1e6);
            }
            return;
        }
        if (self && self->_previous) {
            self->_previous(type, context, message);
        }
    }
    static inline StepRecorder* gRecorder = nullptr;
    QtMessageHandler _previous = nullptr;
    const QElapsedTimer* _clock = nullptr;
    std::vector<std::pair<std::string, double>> _steps;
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
    StepRecorder recorder;
    std::vector<double> samples;
    // Per sale, the time spent from each step to the next, by the name of the step reached.
    std::map<std::string, std::vector<double>> spans;
    std::vector<std::string> spanOrder;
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
            recorder.start(watch.clock());
            std::optional<bench::LatenessProbe> probe(std::in_place);
            validate->click();
            QElapsedTimer limit;
            limit.start();
            while (!watch.stamped() && limit.elapsed() < 60'000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            }
            state.PauseTiming();
            recorder.stop();
            const double worstBlock = probe->worstMillis();
            probe.reset();
            if (!watch.stamped()) {
                state.SkipWithError("no receipt was painted within a minute");
                break;
            }
            samples.push_back(watch.millis());
            std::vector<std::pair<std::string, double>> steps = recorder.steps();
            steps.emplace_back("paint begun", watch.paintMillis());
            steps.emplace_back("painted", watch.millis());
            std::string line;
            double before = 0;
            for (const auto& [step, at] : steps) {
                char at1[48];
                std::snprintf(at1, sizeof at1, "%.1f", at);
                line += " | " + step + " " + at1;
                if (!spans.contains(step)) {
                    spanOrder.push_back(step);
                }
                spans[step].push_back(at - before);
                before = at;
            }
            std::printf("sale %2d: %7.1f ms, worst interface block %5.1f ms%s\n", i + 1, watch.millis(), worstBlock,
                        line.c_str());
            std::fflush(stdout);
            watch.dialog()->close();
            settle();
            state.ResumeTiming();
        }
    }
    qApp->removeEventFilter(&watch);
    std::printf("time from the step before to each step (ms), over the sales that reached it:\n");
    for (const std::string& step : spanOrder) {
        const std::vector<double>& values = spans[step];
        std::printf("  %-20s %3zu sales: p50 %7.2f, p95 %7.2f, max %7.2f\n", step.c_str(), values.size(),
                    percentile(values, 0.5), percentile(values, 0.95), *std::max_element(values.begin(), values.end()));
    }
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

// Where the time of one sale goes beyond its floors: the forced refresh round that follows every recorded sale
// (identity check, push, bootstrap and catalogue, quotas and documents) and the reading of the journal's lists
// that ends it, the sale screen open.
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

// The CPU time a piece of work takes on the interface thread, the journal's worker and its reader, over the
// iterations of a benchmark.
class ThreadTimes {
public:
    explicit ThreadTimes(LocalStore& store)
        : _worker(storeThreadClock(store, false)), _reader(storeThreadClock(store, true)) {}

    template <typename Work> void measure(Work&& work) {
        const double interface0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double worker0 = cpuMs(_worker);
        const double reader0 = cpuMs(_reader);
        work();
        // What the work asked the screen to paint.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const double interface = cpuMs(CLOCK_THREAD_CPUTIME_ID) - interface0;
        const double onWorker = cpuMs(_worker) - worker0;
        const double onReader = cpuMs(_reader) - reader0;
        _interface += interface;
        _interfaceWorst = std::max(_interfaceWorst, interface);
        _onWorker += onWorker;
        _workerWorst = std::max(_workerWorst, onWorker);
        _onReader += onReader;
        _readerWorst = std::max(_readerWorst, onReader);
    }
    void report(benchmark::State& state) const {
        const double times = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["ui_cpu_ms"] = _interface / times;
        state.counters["ui_cpu_worst_ms"] = _interfaceWorst;
        state.counters["worker_cpu_ms"] = _onWorker / times;
        state.counters["worker_cpu_worst_ms"] = _workerWorst;
        state.counters["reader_cpu_ms"] = _onReader / times;
        state.counters["reader_cpu_worst_ms"] = _readerWorst;
    }

private:
    clockid_t _worker;
    clockid_t _reader;
    double _interface = 0;
    double _interfaceWorst = 0;
    double _onWorker = 0;
    double _workerWorst = 0;
    double _onReader = 0;
    double _readerWorst = 0;
};

// Waits until the readings and rounds that follow the recorded documents have ended.
void settleDocuments(StoreController& c) {
    test::awaitTask(c.documentsSettled(), std::chrono::minutes(5));
    settle();
}

bool forcedRound(benchmark::State& state, StoreController& c) {
    try {
        bench::awaitQuietly(c.refresh(true), std::chrono::seconds(60));
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
}

// Forced rounds, each measured on every thread, until the benchmark has its iterations or a round cannot run.
void measureForcedRounds(benchmark::State& state, StoreController& c) {
    ThreadTimes times(*c.localStore());
    for (auto _ : state) {
        bool ran = true;
        times.measure([&] { ran = forcedRound(state, c); });
        if (!ran) {
            break;
        }
    }
    times.report(state);
}

// The first forced round once the sales are recorded: it carries what they changed (their stock moves, the
// documents the store answered), as the round that follows every sale does.
void BM_RefreshRoundAfterSale(benchmark::State& state) {
    StoreController& c = *gShop->controller;
    measureForcedRounds(state, c);
}

// The CPU the interface thread spends at rest, in milliseconds a second: the screen open, no round running, only
// what runs there on its own timers (the scanning companion's pulse). A round's CPU holds that share of its wall
// time as well.
double restingInterfaceMsPerSecond() {
    QEventLoop loop;
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    loop.exec();
    return (cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e3 / static_cast<double>(std::max<qint64>(wall.elapsed(), 1));
}

// Forced rounds with nothing changed, neither in the store nor in the journal, the sale screen open.
void BM_UnchangedRound(benchmark::State& state) {
    StoreController& c = *gShop->controller;
    settleDocuments(c);
    // Whatever the last sales still had to bring in is taken by this one, not measured.
    if (!forcedRound(state, c)) {
        return;
    }
    const double resting = restingInterfaceMsPerSecond();
    measureForcedRounds(state, c);
    state.counters["resting_ui_cpu_ms_per_s"] = resting;
}

// The reading of the journal's lists alone, with nothing changed.
void BM_ReloadJournalLists(benchmark::State& state) {
    StoreController& c = *gShop->controller;
    ThreadTimes times(*c.localStore());
    for (auto _ : state) {
        times.measure([&] { test::awaitTask(c.reloadLocal(), std::chrono::seconds(60)); });
    }
    times.report(state);
}

void BM_BacklogWithSaleScreenOpen(benchmark::State& state) {
    Shop& shop = *gShop;
    StoreController& c = *shop.controller;
    double worstLateMs = 0;
    double registerMiB = 0;
    double fileMiB = 0;
    double startMiB = 0;
    double heapStartMiB = 0;
    double heapFreeStartMiB = 0;
    double sqliteStartMiB = 0;
    double endMiB = 0;
    double trimmedMiB = 0;
    std::int64_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The register alone, signed in on the big journal with the sale screen open, before the benchmark's own
        // writer (below) adds what it allocates and frees in this process.
        settle();
        registerMiB = bench::residentMiB();
        fileMiB = bench::fileBackedMiB();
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
        // Where it goes: the heap in use (the rest is what the allocator keeps for reuse), SQLite's part of it.
        const struct mallinfo2 heap = mallinfo2();
        heapStartMiB = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
        heapFreeStartMiB = static_cast<double>(heap.fordblks) / (1024.0 * 1024.0);
        sqliteStartMiB = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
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
    state.counters["rss_register_MiB"] = registerMiB;
    state.counters["rss_file_MiB"] = fileMiB;
    state.counters["rss_start_MiB"] = startMiB;
    state.counters["heap_start_MiB"] = heapStartMiB;
    state.counters["heap_free_start_MiB"] = heapFreeStartMiB;
    state.counters["sqlite_start_MiB"] = sqliteStartMiB;
    state.counters["rss_end_MiB"] = endMiB;
    state.counters["rss_end_trimmed_MiB"] = trimmedMiB;
}

BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HealthRoundTripFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ValiderToReceiptPainted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RefreshRoundAfterSale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Its rounds (--rounds=<n>, 5 by default) are set once the command line is read.
benchmark::internal::Benchmark* const gUnchangedRound =
    benchmark::RegisterBenchmark("BM_UnchangedRound", BM_UnchangedRound)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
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
    const int rounds = bench::takeCount(argc, argv, "rounds", 5);
    if (rounds < 1) {
        std::fprintf(stderr, "--rounds needs a count of at least 1\n");
        return 1;
    }
    gUnchangedRound->Iterations(rounds);
    if (gSales < 1 || gBacklog < 1) {
        std::fprintf(stderr, "--sales and --backlog need a count of at least 1\n");
        return 1;
    }
    if (gEvents < 0 || gProducts < 0) {
        std::fprintf(stderr, "--events and --products need a count of at least 0\n");
        return 1;
    }
    std::printf("sales: %d, backlog: %d events, journal: %d events, store: %d products more than the demo's\n", gSales,
                gBacklog, gEvents, gProducts);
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
    const auto cpuLine = [&](const char* what, const std::string& name) {
        if (micros(name.c_str()) <= 0) {
            return;
        }
        std::printf("%s: wall %.2f ms; CPU %.2f ms on the interface thread (worst %.2f), %.2f ms on the journal's "
                    "worker (worst %.2f), %.2f ms on its reader (worst %.2f)\n",
                    what, micros(name.c_str()) / 1e3, counter(name + ".ui_cpu_ms"), counter(name + ".ui_cpu_worst_ms"),
                    counter(name + ".worker_cpu_ms"), counter(name + ".worker_cpu_worst_ms"),
                    counter(name + ".reader_cpu_ms"), counter(name + ".reader_cpu_worst_ms"));
    };
    cpuLine("the refresh round after the sales", "BM_RefreshRoundAfterSale");
    cpuLine("a refresh round with nothing changed", "BM_UnchangedRound");
    if (micros("BM_UnchangedRound") > 0) {
        const double resting = counter("BM_UnchangedRound.resting_ui_cpu_ms_per_s");
        std::printf("  at rest the interface thread spends %.3f ms of CPU a second on its own timers (the scanning "
                    "companion's pulse): %.2f ms of the round's wall time\n",
                    resting, resting * micros("BM_UnchangedRound") / 1e6);
    }
    cpuLine("a reading of the journal's lists with nothing changed", "BM_ReloadJournalLists");
    if (counter("BM_BacklogWithSaleScreenOpen.rss_start_MiB") > 0) {
        std::printf("backlog of %d drained with the sale screen open: worst interface block %.1f ms, resident "
                    "memory %.1f -> %.1f MiB (%.1f MiB once the allocator returns what it keeps), %d left pending\n",
                    gBacklog, counter("BM_BacklogWithSaleScreenOpen.worst_ui_block_ms"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_start_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_end_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_end_trimmed_MiB"),
                    static_cast<int>(counter("BM_BacklogWithSaleScreenOpen.left_pending")));
        std::printf("the register alone before the backlog's writer starts in this process: resident memory %.1f MiB "
                    "(%.1f MiB of it mapped files: the program, its libraries and fonts)\n",
                    counter("BM_BacklogWithSaleScreenOpen.rss_register_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.rss_file_MiB"));
        std::printf("at its start: %.1f MiB of heap in use (%.1f MiB of it SQLite's), %.1f MiB freed and kept by the "
                    "allocator\n",
                    counter("BM_BacklogWithSaleScreenOpen.heap_start_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.sqlite_start_MiB"),
                    counter("BM_BacklogWithSaleScreenOpen.heap_free_start_MiB"));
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
