// The register's cold start: the program tellaro_desktop from its launch to the first painted frame of the
// sign-in screen, for a paired register whose journal holds --events=<n> events (1 000 000 by default) and a
// catalogue of --products=<n> products (100 000), and for the same register with no event at all; next to its
// floor, a bare Qt window program of the same size started the same way. Each is started --runs=<n> times (5)
// after one unmeasured start; the median and the fastest are printed.
//
// The programs are measured from outside: launched as child processes, their time ends when they print the
// line of the first-frame hook (TLR_FIRST_FRAME_EXIT, see tellaro_host/first_frame_probe.h). The register
// needs its connection record in the system's secure store, so this benchmark runs only inside the throw-away
// keyring of scripts/with-services.sh (it never writes to a user's own keyring); elsewhere it exits with 77,
// which CTest reports as skipped.
//
// The big journal is made quickly: a few hundred real events are recorded, signed and pushed to the store
// simulator, then their rows are copied under new identifiers and sequences until the count is reached.
#include "bench_flags.h"
#include "big_journal.h"
#include "process_probes.h"

#include "test_support/await_task.h"
#include "test_support/child_process.h"
#include "test_support/register_driver.h"
#include "test_support/simulator_process.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/secure_storage.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tlr;

int gEvents = 1'000'000;
int gProducts = 100'000;
int gRuns = 5;
// With --watch-seconds=<n>, the register with the big journal is then left running that long (memory only).
int gWatchSeconds = 0;
bool gTimeReads = false;
// With --keep-folder, the journals and the store's files stay after the run (to look into the register with them).
bool gKeepFolder = false;

constexpr const char* kLoginScreen = "login-screen";
constexpr const char* kBareWindow = "bare-window";

constexpr double kMemoryLimitMiB = 4096;

// One start of `program`, in milliseconds from its launch to its first-frame line.
double startOnce(const std::string& program, const std::vector<std::string>& arguments, const char* widget) {
    qputenv("TLR_FIRST_FRAME_EXIT", widget);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto begin = std::chrono::steady_clock::now();
    test::ChildProcess child(argv);
    // On a shared machine a start that reads the whole journal into memory is stopped before it takes it all.
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() - begin < std::chrono::minutes(3)) {
        painted = child.waitForText("first-frame", 50);
        if (!painted && bench::residentMiB(child.pid()) > kMemoryLimitMiB) {
            child.signalAndWait(SIGKILL);
            throw std::runtime_error(program + " took more than " + std::to_string(kMemoryLimitMiB) +
                                     " MiB before its first frame");
        }
    }
    if (!painted) {
        throw std::runtime_error(program +
                                 " painted no first frame within three minutes; it printed: " + child.output());
    }
    const auto end = std::chrono::steady_clock::now();
    child.waitForExit(30'000);
    return std::chrono::duration<double, std::milli>(end - begin).count();
}

// The register left running for `seconds` after its start (no first-frame hook): its peak resident memory while
// it reads the journal's lists in the background, and how long until that memory settles.
void watchMemory(const std::string& program, int seconds) {
    qunsetenv("TLR_FIRST_FRAME_EXIT");
    test::ChildProcess child({program});
    const auto begin = std::chrono::steady_clock::now();
    double peak = 0;
    double last = 0;
    // One figure for every 5 s: where the start's readings end and what stays.
    std::string curve;
    int nextMark = 5;
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds)) {
        child.readFor(100);
        last = bench::residentMiB(child.pid());
        peak = std::max(peak, last);
        if (last > kMemoryLimitMiB) {
            break;
        }
        if (std::chrono::steady_clock::now() - begin >= std::chrono::seconds(nextMark)) {
            curve += (curve.empty() ? "" : ", ") + std::to_string(nextMark) + " s " +
                     std::to_string(static_cast<int>(last + 0.5));
            nextMark += 5;
        }
    }
    child.signalAndWait(SIGKILL);
    std::printf("register left running %d s: resident memory peak %.0f MiB, last %.0f MiB%s\n", seconds, peak, last,
                last > kMemoryLimitMiB ? " (stopped at the limit)" : "");
    std::printf("  resident memory (MiB) every 5 s: %s\n", curve.c_str());
}

// With --time-reads: the journal's readings that follow the start and every recorded sale (the lists the
// register shows), timed one by one on the big journal.
void timeReads(const QString& journal) {
    auto store = LocalStore::file(journal);
    const auto timed = [](const char* what, auto task) {
        const auto begin = std::chrono::steady_clock::now();
        (void)test::awaitTask(std::move(task), std::chrono::minutes(10));
        std::printf("  %-34s %10.1f ms\n", what,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        std::fflush(stdout);
    };
    std::printf("the journal's readings after a start or a sale, on the big journal:\n");
    timed("catalogue", store->catalog());
    timed("pending events count", store->pendingCount());
    timed("conflicts count", store->conflictCount());
    timed("receivables", DocumentAccountCache::receivables(*store));
    timed("customer directory", DocumentAccountCache::customerDirectory(*store));
    timed("dashboard", store->dashboard({}));
    timed("pending events (first batch)", store->pendingEvents());
    timed("online quantities pending", store->pendingOnlineQuantities());
    timed("units of pending sales", store->pendingTrackedUnitIdentifiers());
    HistoryQuery recent;
    recent.pageSize = 8;
    recent.receiptMode = "standard";
    timed("recent sales", DocumentHistory::historyPage(*store, "stock_sale", recent));
    timed("recent manual invoices",
          DocumentHistory::historyPage(*store, "manual_invoice", HistoryQuery{.pageSize = 8}));
    // The demo shop's sales name their customer without a phone: the common case of a name-only customer.
    timed("customer page (name only)", DocumentHistory::customerDocumentsPage(*store, "name:awa"));
    timed("change counters", store->changeCounters());
    test::awaitTask(store->close());
}

struct Figures {
    double median = 0;
    double fastest = 0;
};

Figures measure(const char* label, const std::string& program, const std::vector<std::string>& arguments,
                const char* widget) {
    (void)startOnce(program, arguments, widget);
    std::vector<double> times;
    for (int i = 0; i < gRuns; ++i) {
        times.push_back(startOnce(program, arguments, widget));
    }
    std::sort(times.begin(), times.end());
    const Figures f{times[times.size() / 2], times.front()};
    std::printf("%-46s median %9.1f ms   fastest %9.1f ms   (%d runs)\n", label, f.median, f.fastest, gRuns);
    std::fflush(stdout);
    return f;
}

// A catalogue of `count` products made from the shop's own ones, each with its own identifier, name and codes.
std::vector<nlohmann::json> bigCatalogue(const std::vector<nlohmann::json>& shop, int count) {
    std::vector<nlohmann::json> out = shop;
    std::vector<nlohmann::json> models;
    for (const auto& p : shop) {
        if (p.value("active", false) && !p.value("track_units", false)) {
            models.push_back(p);
        }
    }
    if (models.empty()) {
        throw std::runtime_error("the shop has no plain product to copy");
    }
    std::int64_t sequence = 0;
    for (const auto& p : shop) {
        sequence = std::max(sequence, p.value("sequence", std::int64_t{0}));
    }
    for (int i = static_cast<int>(out.size()); i < count; ++i) {
        nlohmann::json p = models[static_cast<std::size_t>(i) % models.size()];
        char id[37];
        std::snprintf(id, sizeof id, "5b6c7d8e-9f0a-4b1c-8d2e-%012d", i);
        p["variant_id"] = id;
        if (p.contains("product_id")) {
            p["product_id"] = id;
        }
        p["name"] = "Article " + std::to_string(100'000 + i);
        p["sku"] = "ART-" + std::to_string(100'000 + i);
        p["barcode"] = std::to_string(7'000'000'000'000LL + i);
        p["sequence"] = ++sequence;
        out.push_back(std::move(p));
    }
    return out;
}

struct Setup {
    QString emptyHome;
    QString fullHome;
};

QString journalOf(const QString& home) {
    return QDir(home).filePath(QStringLiteral("tellaro_desktop/cash_register.sqlite"));
}

// Pairs a register with the simulator through the register's own controller (its record goes to the secure
// store the program reads), gives its journal the big catalogue, and makes the two journals.
Setup prepare(const QTemporaryDir& temp, test::SimulatorProcess& sim) {
    Setup setup{temp.filePath("empty"), temp.filePath("full")};
    const QString support = QDir(setup.emptyHome).filePath(QStringLiteral("tellaro_desktop"));
    QDir().mkpath(support);
    QDir().mkpath(QDir(setup.fullHome).filePath(QStringLiteral("tellaro_desktop")));
    const std::string user = sim.info().at("employees").at(0).at("username").get<std::string>();
    nlohmann::json record;
    {
        StoreControllerServices services;
        services.secureStorage = systemSecureStorage();
        services.supportDirectory = [support] {
            return support;
        };
        services.startTimers = false;
        auto controller = std::make_unique<StoreController>(std::move(services));
        test::awaitTask(controller->initialize(), std::chrono::seconds(60));
        test::awaitTask(controller->pair(QString::fromStdString(sim.pairingCode()), QStringLiteral("Caisse 01"),
                                         QString::fromStdString(sim.pin()), QString::fromStdString(sim.url())),
                        std::chrono::seconds(60));
        if (!controller->connection()) {
            throw std::runtime_error("the register was not paired: " +
                                     controller->error().value_or(QString()).toStdString());
        }
        record = *controller->connection();
        const auto store = controller->localStore();
        controller.reset();
        test::awaitTask(store->close());
    }
    const nlohmann::json state = {
        {"url", sim.url()},
        {"pin", sim.pin()},
        {"keys", {{"private_key", record.at("private_key")}, {"public_key", record.at("public_key")}}},
        {"pairing", record},
        {"session", nullptr},
        {"bootstrap", nullptr}};
    const QString emptyJournal = journalOf(setup.emptyHome);
    const QString fullJournal = journalOf(setup.fullHome);
    {
        test::Register reg = test::resumeRegister(state, emptyJournal);
        test::signIn(reg, user, sim.password(user));
        test::pullShop(reg);
        const std::vector<nlohmann::json> shop = test::awaitTask(reg.journal->catalog());
        const std::int64_t generation = reg.bootstrap.at("catalog").value("generation", std::int64_t{1});
        test::awaitTask(reg.journal->replaceCatalog(bigCatalogue(shop, gProducts), generation),
                        std::chrono::minutes(10));
        test::awaitTask(reg.journal->close());
    }
    // The empty journal: the same register and catalogue, no event.
    if (!QFile::copy(emptyJournal, fullJournal)) {
        throw std::runtime_error("cannot copy the journal");
    }
    {
        test::Register reg = test::resumeRegister(state, fullJournal);
        test::signIn(reg, user, sim.password(user));
        reg.bootstrap = test::awaitTask(reg.client->get("/bootstrap"));
        std::vector<std::string> variants;
        for (const auto& p : reg.bootstrap.at("catalog").at("items")) {
            if (p.value("active", false) && !p.value("track_units", false)) {
                variants.push_back(p.at("variant_id").get<std::string>());
            }
        }
        // A shop's history: cash sales, one manual invoice in ten.
        const int real = std::min(gEvents, 400);
        for (int i = 0; i < real; ++i) {
            if (i % 10 == 9) {
                test::recordInvoice(reg, 1000 + i);
            } else {
                test::recordSale(reg, variants.at(static_cast<std::size_t>(i) % variants.size()), 1000, false);
            }
        }
        test::pushPending(reg, std::chrono::minutes(10));
        test::awaitTask(reg.journal->close());
    }
    bench::multiplyEvents(fullJournal.toStdString(), gEvents);
    return setup;
}

} // namespace

int main(int argc, char** argv) {
    gEvents = bench::takeCount(argc, argv, "events", gEvents);
    gProducts = bench::takeCount(argc, argv, "products", gProducts);
    gRuns = bench::takeCount(argc, argv, "runs", gRuns);
    gTimeReads = bench::takeSwitch(argc, argv, "time-reads");
    gKeepFolder = bench::takeSwitch(argc, argv, "keep-folder");
    gWatchSeconds = bench::takeCount(argc, argv, "watch-seconds", gWatchSeconds);
    // The smoke run's --benchmark_min_time is for the other benchmarks: this one ignores it.
    if (gEvents < 1 || gProducts < 1 || gRuns < 1) {
        std::fprintf(stderr, "--events, --products and --runs need a count of at least 1\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("TLR_SERVICES_STARTED")) {
        std::printf("skipped: the cold start needs the throw-away keyring of scripts/with-services.sh\n");
        return 77;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    AppStrings::loadNow();
    QTemporaryDir temp(QDir::currentPath() + "/tlr-bench-cold-start-XXXXXX");
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        return 1;
    }
    temp.setAutoRemove(!gKeepFolder);
    std::printf("journal: %d events, catalogue: %d products; folder %s\n", gEvents, gProducts, qPrintable(temp.path()));
    std::fflush(stdout);
    try {
        test::SimulatorProcess sim(temp.filePath("simulator").toStdString(), {"--reset"});
        const auto madeFrom = std::chrono::steady_clock::now();
        const Setup setup = prepare(temp, sim);
        std::printf("journals made in %.1f s (%.0f MiB with the events)\n\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - madeFrom).count(),
                    static_cast<double>(QFileInfo(journalOf(setup.fullHome)).size()) / (1024.0 * 1024.0));
        std::fflush(stdout);

        const Figures bare = measure("bare Qt window", TLR_BARE_WINDOW_PROGRAM, {}, kBareWindow);
        // The empty journal first: the full one raises the record's high-water mark on its first start.
        qputenv("XDG_DATA_HOME", setup.emptyHome.toLocal8Bit());
        const Figures empty = measure("register, no event", TLR_DESKTOP_PROGRAM, {}, kLoginScreen);
        qputenv("XDG_DATA_HOME", setup.fullHome.toLocal8Bit());
        const std::string full = "register, " + std::to_string(gEvents) + " events";
        const Figures loaded = measure(full.c_str(), TLR_DESKTOP_PROGRAM, {}, kLoginScreen);

        std::printf("\nregister (no event) / bare window: %.2fx; register (%d events) / bare window: %.2fx; "
                    "%d events / no event: %.2fx\n",
                    empty.median / bare.median, gEvents, loaded.median / bare.median, gEvents,
                    loaded.median / empty.median);
        if (gTimeReads) {
            timeReads(journalOf(setup.fullHome));
        }
        if (gWatchSeconds > 0) {
            watchMemory(TLR_DESKTOP_PROGRAM, gWatchSeconds);
        }
        sim.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cold start: %s\n", e.what());
        return 1;
    }
    return 0;
}
