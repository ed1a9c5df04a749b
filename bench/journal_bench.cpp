// The cost of recording one document in the journal (a manual invoice, a five-line quota sale), next to the floor the
// disk sets: one 4 KiB write made durable with fsync, in the same folder. A commit with synchronous=FULL in WAL mode
// needs at least one such flush, so the ratio tells how much the journal adds on top of the disk itself; a second
// floor adds the one Ed25519 signature every recorded event carries. A third writes as many pages as the five-line
// sale's commit appends to the write-ahead log (counted from the log itself) and syncs them once: what the disk
// alone takes for that sale, so that the rest of the sale's time is the recording's own work.
//
// Run from a folder on the disk to measure (the build folder by default), or pass --dir=<folder>.
#include "bench_main.h"
#include "disk_floor.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/ed25519.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/sale_recording.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace tlr;

constexpr const char* kDeviceId = "3f2a9c4e-8b1d-4e6f-9a2b-7c5d1e0f4a3b";
constexpr const char* kEpoch = "bench-epoch";
constexpr const char* kShopId = "bench-shop";

QString gDir;

// Runs the event loop until the task is done (the bench has no other loop), then returns its value.
template <typename T> T wait(QCoro::Task<T> task) {
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto state = std::make_shared<State>();
    auto driver = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                s->value = true;
            } else {
                s->value.emplace(co_await t);
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    };
    auto running = driver(std::move(task), state);
    while (!state->done) {
        // Blocks until an event arrives (the overload with a time limit would spin and steal the CPU).
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

struct Register {
    DeviceKeys deviceKeys = DeviceKeys::generate();
    DeviceKeys serverKeys = DeviceKeys::generate();
    std::unique_ptr<LocalStore> store;

    explicit Register(const QString& file) : store(LocalStore::file(file)) {
        wait(store->bindDevice(kDeviceId, kEpoch));
    }

    SignedLease lease() const {
        const std::int64_t now = SystemClock().nowUtcMicros();
        const nlohmann::json claims = {{"device_id", kDeviceId},
                                       {"shop_id", kShopId},
                                       {"epoch", kEpoch},
                                       {"issued_at", isoUtcText(now - 3'600'000'000LL)},
                                       {"expires_at", isoUtcText(now + 86'400'000'000LL)},
                                       {"permissions", {"sales.record"}},
                                       {"employee_name", "Banc d’essai"}};
        return SignedLease::fromJson({{"claims", claims}, {"signature", serverKeys.sign(claims)}});
    }

    ManualInvoiceInput invoice() const {
        return ManualInvoiceInput{
            .customerName = "Client banc",
            .customerPhone = nullptr,
            .deviceId = kDeviceId,
            .epoch = kEpoch,
            .keys = deviceKeys,
            .lease = lease(),
            .lines =
                nlohmann::json::array({{{"name", "Prestation"}, {"quantity_milli", 1000}, {"unit_price_xof", 2500}},
                                       {{"name", "Déplacement"}, {"quantity_milli", 2000}, {"unit_price_xof", 500}}}),
            .paymentMethod = "cash",
            .eventUtcMicros = std::nullopt,
            .platformShop = nullptr,
            .businessDetails = nlohmann::json::object(),
            .businessProfileId = std::nullopt,
            .serverPublicKey = serverKeys.publicKey(),
            .shopId = kShopId,
            .shopName = "Boutique banc",
            .tenderedXof = 5000,
            .warehouseId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a",
        };
    }
};

// The pages each commit of the sale appends to the write-ahead log, counted through SQLite's log hook: the write
// the disk has to make durable for one sale. The hook takes the place of the automatic checkpoint, so it makes
// the same checkpoint itself, at the same size of the log.
struct CommitPages {
    long long commits = 0;
    long long pages = 0;
    int lastFrames = 0;

    static int onCommit(void* self, sqlite3* db, const char* name, int frames) {
        auto* counted = static_cast<CommitPages*>(self);
        // A log started again from its beginning holds only this commit's frames.
        counted->pages += frames > counted->lastFrames ? frames - counted->lastFrames : frames;
        ++counted->commits;
        counted->lastFrames = frames;
        if (frames >= 1000) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }
};

// Measured by the sale's benchmark, for the floor of its commit (a five-line sale's, when the sale did not run).
std::atomic<double> gSalePages{32.0};

// Where the pages of a sale's commit go: before each of `sales` sales the log is started again (a checkpoint that
// empties it), and after it each page the log holds is named by the table or index it belongs to (SQLite's dbstat
// table; the database header page is sqlite_schema's). One line of means per sale, the most written first.
std::string salePagesByTree(Register& reg, const SaleInput& input, int sales) {
    const auto bigEndian = [](const unsigned char* b) {
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    std::map<std::string, int> byTree;
    std::size_t pagesInAll = 0;
    for (int sale = 0; sale < sales; ++sale) {
        wait(reg.store->run([](SQLite::Database& db) { db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }));
        wait(reg.store->enqueueSale(input));
        std::ifstream log(reg.store->path().toStdString() + "-wal", std::ios::binary);
        unsigned char header[32];
        if (!log.read(reinterpret_cast<char*>(header), sizeof header)) {
            return "(no log)";
        }
        const std::uint32_t pageSize = bigEndian(header + 8);
        std::vector<char> page(pageSize);
        std::set<std::uint32_t> written;
        unsigned char frame[24];
        while (log.read(reinterpret_cast<char*>(frame), sizeof frame) && log.read(page.data(), pageSize)) {
            written.insert(bigEndian(frame));
        }
        pagesInAll += written.size();
        wait(reg.store->run([&written, &byTree](SQLite::Database& db) {
            SQLite::Statement pages(db, "SELECT name,pageno FROM dbstat");
            std::set<std::uint32_t> named;
            while (pages.executeStep()) {
                const auto number = static_cast<std::uint32_t>(pages.getColumn(1).getInt64());
                if (written.count(number) != 0 && named.insert(number).second) {
                    ++byTree[pages.getColumn(0).getString()];
                }
            }
            byTree["(free or other)"] += static_cast<int>(written.size() - named.size());
        }));
    }
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [name, count] : byTree) {
        if (count > 0) {
            sorted.emplace_back(-count, name);
        }
    }
    std::sort(sorted.begin(), sorted.end());
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f", static_cast<double>(pagesInAll) / sales);
    std::string text = std::string(figure) + " pages:";
    for (const auto& [count, name] : sorted) {
        std::snprintf(figure, sizeof figure, "%.2f", static_cast<double>(-count) / sales);
        text += " " + name + " " + figure + ",";
    }
    text.pop_back();
    return text;
}

std::string gSalePagesByTree;

// A register selling from its own quotas: five products, each with a grant large enough for every iteration.
SaleInput fiveLineQuotaSale(Register& reg) {
    std::vector<nlohmann::json> grants;
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) {
        char variant[37];
        std::snprintf(variant, sizeof variant, "6a7b8c9d-0e1f-4a2b-8c3d-%012d", i);
        grants.push_back({{"id", "grant-" + std::to_string(i)},
                          {"variant_id", variant},
                          {"warehouse_id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"},
                          {"generation", 1},
                          {"quantity_granted_milli", 9'000'000'000LL},
                          {"quantity_consumed_milli", 0},
                          {"status", "active"},
                          {"name", "Produit " + std::to_string(i)},
                          {"quantity_scale", 3},
                          {"track_units", false},
                          {"unit_price_xof", 750 + i * 100},
                          {"price_revision_id", "rev-" + std::to_string(i)}});
        lines.push_back({{"variant_id", variant}, {"quantity_milli", 1500}});
    }
    wait(reg.store->cacheQuotas(grants));
    return SaleInput{
        .customerName = "Client banc",
        .customerPhone = nullptr,
        .deviceId = kDeviceId,
        .documentVersion = 3,
        .epoch = kEpoch,
        .keys = reg.deviceKeys,
        .lease = reg.lease(),
        .paymentMethod = "cash",
        .eventUtcMicros = std::nullopt,
        .platformShop = nullptr,
        .businessDetails = nlohmann::json::object(),
        .businessProfileId = std::nullopt,
        .receiptMode = "standard",
        .lines = lines,
        .serverPublicKey = reg.serverKeys.publicKey(),
        .shopId = kShopId,
        .shopName = "Boutique banc",
        .tenderedXof = 20000,
        .useQuota = true,
        .warehouseId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a",
    };
}

void BM_FsyncFloor(benchmark::State& state) {
    bench::runFsyncFloor(state, QDir(gDir).filePath("fsync-floor.bin").toStdString());
}

// What a recording cannot do without: one durable 4 KiB write and one Ed25519 signature of an event-sized
// message, in one iteration, so that the ratio of a recording to it is read directly.
void BM_FsyncAndSignFloor(benchmark::State& state) {
    const DeviceKeys keys = DeviceKeys::generate();
    const std::string message(3000, 'm');
    bench::runFsyncFloor(state, QDir(gDir).filePath("fsync-sign-floor.bin").toStdString(),
                         [&] { benchmark::DoNotOptimize(keys.keyPair().sign(message)); });
}

void BM_EnqueueManualInvoice(benchmark::State& state) {
    try {
        Register reg(QDir(gDir).filePath("invoice-bench.sqlite"));
        const ManualInvoiceInput input = reg.invoice();
        for (auto _ : state) {
            benchmark::DoNotOptimize(wait(reg.store->enqueueManualInvoice(input)));
        }
        wait(reg.store->close());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_EnqueueSaleFiveLines(benchmark::State& state) {
    try {
        Register reg(QDir(gDir).filePath("sale-bench.sqlite"));
        const SaleInput input = fiveLineQuotaSale(reg);
        auto counted = std::make_shared<CommitPages>();
        // From an empty log: the hook counts the frames each commit adds to those already there.
        wait(reg.store->run([counted](SQLite::Database& db) {
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            sqlite3_wal_hook(db.getHandle(), &CommitPages::onCommit, counted.get());
        }));
        for (auto _ : state) {
            benchmark::DoNotOptimize(wait(reg.store->enqueueSale(input)));
        }
        wait(reg.store->run([](SQLite::Database& db) { sqlite3_wal_autocheckpoint(db.getHandle(), 1000); }));
        if (counted->commits > 0) {
            const double pages = static_cast<double>(counted->pages) / static_cast<double>(counted->commits);
            state.counters["log_pages"] = pages;
            gSalePages = pages;
        }
        gSalePagesByTree = salePagesByTree(reg, input, 20);
        wait(reg.store->close());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The disk's part of a sale's commit alone: as many pages as the sale's commit appends to the log (counted by
// BM_EnqueueSaleFiveLines), each written as SQLite writes a log frame (a 24-byte header, then the 4 KiB page), at
// the next place of a log that starts again after 1 000 frames, then one fdatasync, as synchronous=FULL does.
void BM_SaleCommitPagesFloor(benchmark::State& state) {
    const std::string file = QDir(gDir).filePath("commit-floor.bin").toStdString();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the floor file");
        return;
    }
    const int pages = std::max(1, static_cast<int>(gSalePages.load() + 0.5));
    constexpr off_t kFrame = 24 + 4096;
    char header[24] = {};
    char page[4096];
    std::memset(page, 'p', sizeof page);
    off_t next = 32;
    for (auto _ : state) {
        for (int i = 0; i < pages; ++i) {
            if (next + kFrame > 32 + 1000 * kFrame) {
                next = 32;
            }
            if (::pwrite(fd, header, sizeof header, next) != static_cast<ssize_t>(sizeof header) ||
                ::pwrite(fd, page, sizeof page, next + 24) != static_cast<ssize_t>(sizeof page)) {
                state.SkipWithError("write failed");
                break;
            }
            next += kFrame;
        }
        if (::fdatasync(fd) != 0) {
            state.SkipWithError("fdatasync failed");
            break;
        }
    }
    state.counters["pages"] = pages;
    ::close(fd);
    ::unlink(file.c_str());
}

// The same sale while the lists a round reads are read again and again beside it (the receivables of a journal
// of 20 000 open documents, its customer directory, today's figures, the recent sales): the readings run on
// the journal's reader connection, so the sale's commit should not wait for them. Compare with
// BM_EnqueueSaleFiveLines: the difference is the wait.
void BM_EnqueueSaleWhileReading(benchmark::State& state) {
    try {
        // A journal of its own for each run the library makes of this function.
        static int run = 0;
        Register reg(QDir(gDir).filePath(QStringLiteral("sale-reading-bench-%1.sqlite").arg(++run)));
        wait(reg.store->run([](SQLite::Database& db) {
            db.exec("BEGIN");
            db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) INSERT INTO "
                    "local_sales(id,event_id,status,receipt) SELECT printf('doc-%08d',i),printf('event-%08d',i),"
                    "'recorded_local',json_object('sale_id',printf('doc-%08d',i),'document_type','manual_invoice',"
                    "'total_xof',1000+i,'collected_xof',0,'customer_name',printf('Client %d',i%2000),"
                    "'occurred_at',strftime('%Y-%m-%dT%H:%M:%fZ',1700000000+i*60,'unixepoch'),'lines',"
                    "json_array(json_object('name','Prestation','quantity_milli',1000,'total_xof',1000+i))) FROM n");
            journal_index::rebuild(db);
            db.exec("COMMIT");
        }));
        const SaleInput input = fiveLineQuotaSale(reg);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto rounds = std::make_shared<std::atomic<int>>(0);
        auto readings = reg.store->read([stop, rounds](SQLite::Database& db) {
            while (!stop->load()) {
                const auto open = DocumentAccountCache::receivables(db);
                benchmark::DoNotOptimize(DocumentAccountCache::customerDirectory(db));
                benchmark::DoNotOptimize(catalog_cache::dashboard(db, open, *SystemClock::shared()));
                benchmark::DoNotOptimize(DocumentHistory::historyPage(db, "stock_sale", {.pageSize = 8}));
                ++*rounds;
            }
        });
        for (auto _ : state) {
            benchmark::DoNotOptimize(wait(reg.store->enqueueSale(input)));
        }
        stop->store(true);
        wait(std::move(readings));
        state.counters["reading_rounds"] = rounds->load();
        wait(reg.store->close());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// An empty job, to the journal's worker thread and back to the caller's event loop: the hand-over every recording
// pays besides its own work (two threads woken, one each way).
void BM_JournalRoundTripFloor(benchmark::State& state) {
    try {
        Register reg(QDir(gDir).filePath("round-trip-bench.sqlite"));
        wait(reg.store->run([](SQLite::Database&) { return 0; }));
        for (auto _ : state) {
            benchmark::DoNotOptimize(wait(reg.store->run([](SQLite::Database&) { return 0; })));
        }
        wait(reg.store->close());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FsyncAndSignFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EnqueueManualInvoice)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EnqueueSaleFiveLines)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SaleCommitPagesFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JournalRoundTripFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EnqueueSaleWhileReading)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// The console report, plus the mean real time of each benchmark kept for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
                meanMicros[run.run_name.function_name] =
                    run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> meanMicros;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string dir = tlr::bench::takeFlag(argc, argv, "dir").value_or(QDir::currentPath().toStdString());
    QTemporaryDir temp(QString::fromStdString(dir) + "/tlr-bench-XXXXXX");
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a folder under %s\n", dir.c_str());
        return 1;
    }
    gDir = temp.path();
    std::printf("folder: %s\n", gDir.toLocal8Bit().constData());

    tlr::bench::BenchmarkRun run(argc, argv);
    RatioReporter reporter;
    run.with(reporter);

    const auto floor = reporter.meanMicros.find("BM_FsyncFloor");
    const auto both = reporter.meanMicros.find("BM_FsyncAndSignFloor");
    if (floor != reporter.meanMicros.end() && floor->second > 0) {
        std::printf("\nfsync floor (4 KiB write + fsync): %.1f us\n", floor->second);
        if (both != reporter.meanMicros.end() && both->second > 0) {
            std::printf("fsync + Ed25519 sign floor: %.1f us\n", both->second);
        }
        for (const auto& [name, micros] : reporter.meanMicros) {
            if (name == "BM_FsyncFloor" || name == "BM_FsyncAndSignFloor" || name == "BM_SaleCommitPagesFloor" ||
                name == "BM_JournalRoundTripFloor") {
                continue;
            }
            std::printf("%s: %.1f us = %.2f x the fsync floor", name.c_str(), micros, micros / floor->second);
            if (both != reporter.meanMicros.end() && both->second > 0) {
                std::printf(" = %.2f x the fsync + sign floor", micros / both->second);
            }
            std::printf("\n");
        }
    }
    const auto alone = reporter.meanMicros.find("BM_EnqueueSaleFiveLines");
    const auto pages = reporter.meanMicros.find("BM_SaleCommitPagesFloor");
    if (alone != reporter.meanMicros.end() && pages != reporter.meanMicros.end() && pages->second > 0) {
        std::printf("the five-line sale's commit, %.1f log pages + fdatasync alone: %.1f us; the sale is %.2f x it "
                    "(the rest: the work of the recording)\n",
                    gSalePages.load(), pages->second, alone->second / pages->second);
    }
    const auto roundTrip = reporter.meanMicros.find("BM_JournalRoundTripFloor");
    if (alone != reporter.meanMicros.end() && pages != reporter.meanMicros.end() &&
        roundTrip != reporter.meanMicros.end()) {
        const double floors = roundTrip->second + pages->second;
        std::printf("an empty job to the journal's worker and back: %.1f us; with the sale's commit alone: %.1f us, "
                    "and the sale %.1f us more (its rows, pricing, event and signature)\n",
                    roundTrip->second, floors, alone->second - floors);
    }
    if (!gSalePagesByTree.empty()) {
        std::printf("where a five-line sale's log pages go (mean of 20): %s\n", gSalePagesByTree.c_str());
    }
    const auto beside = reporter.meanMicros.find("BM_EnqueueSaleWhileReading");
    if (alone != reporter.meanMicros.end() && beside != reporter.meanMicros.end()) {
        std::printf("the sale's wait for the readings beside it: %.1f us (%.2f x the sale alone)\n",
                    beside->second - alone->second, beside->second / alone->second);
    }
    return 0;
}
