// The journal's readings after a round or a recorded sale, each on a journal of --events=<n> documents and
// events (1 000 000 by default) with --products=<n> products (100 000), next to the same reading on a journal of
// 1 000 events and 1 000 products, its floor: a reading that costs what it returns stays near its floor however
// large the journal grows (flat means within 2x). Also printed: the upgrade of the big journal from an earlier
// release's schema, which fills the rows the readings go through (--upgrade-steps: each of its steps timed;
// --upgrade-from=11: from the last release's schema and the rows it kept, instead of release 4's).
//
// A round's catalogue, handed over whole every round, is measured in its two parts: the comparison with the table
// (on the reader connection) and the write that follows on the journal's one writer, with nothing changed and
// with one product's stock moved.
//
// The journals are written straight in SQL (documents of every type, state and kind of customer, pending and
// acknowledged events, units tracked by identifier); their envelopes are not signed, so the one reading that
// checks them (the quantities of pending online sales, which reads the pending events only) is left out.
#include "bench_main.h"
#include "test_support/earlier_journal.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/clock.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/kept_list.h"
#include "tlr_local_database/outbox.h"
#include "tlr_local_database/schema.h"

#include <QTemporaryDir>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tlr;

int gEvents = 1'000'000;
int gProducts = 100'000;
// --upgrade-steps: print the time of each step of the big journal's upgrade.
bool gSteps = false;
// --upgrade-from=11: the journals are made as release 11 left them (with the rows its writes kept), not as
// release 4 did.
int gFrom = 4;
constexpr int kSmall = 1'000;

// `count` rows of "WITH RECURSIVE n(i)" for an INSERT ... SELECT ... FROM n.
std::string numbers(int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) + ") ";
}

// A journal as an earlier release left it (release 4, or 11 with --upgrade-from=11), holding `events` documents
// with their events and `products` products; then opened (and so upgraded) by this release. Answers the upgrade's
// time in seconds.
double writeJournal(const std::string& path, int events, int products) {
    {
        auto db = schema::openJournal(path);
        db->exec("PRAGMA journal_mode=DELETE");
        db->exec("PRAGMA synchronous=OFF");
        db->exec("BEGIN");
        // One document in 50 is Awa's, known by her name only, and so are the first 61 (so that her first page is
        // a full one in the small journal too); a tenth of the others give a phone; one in 20 is a manual invoice,
        // one in 10 a grocery ticket; one in 100 still has an amount due.
        db->exec(numbers(events) +
                 "INSERT INTO local_sales(id,event_id,status,receipt) SELECT printf('doc-%08d',i),"
                 "printf('event-%08d',i),CASE WHEN i>" +
                 std::to_string(events - 100) +
                 " THEN 'awaiting_server' WHEN i%997=0 THEN 'conflict_review' ELSE 'consolidated' END,"
                 "json_object('sale_id',printf('doc-%08d',i),'document_type',CASE WHEN i%20=0 THEN 'manual_invoice' "
                 "ELSE 'stock_sale' END,'receipt_mode',CASE WHEN i%10=1 THEN 'grocery' ELSE 'standard' END,"
                 "'total_xof',1000+i%5000,'collected_xof',CASE WHEN i%100=7 THEN 0 ELSE 1000+i%5000 END,"
                 "'payment_status',CASE WHEN i%100=7 THEN 'unpaid' ELSE 'confirmed' END,"
                 "'customer_name',CASE WHEN i%50=0 OR i<=61 THEN 'Awa' ELSE printf('Client %d',i%20000) END,"
                 "'customer_phone',CASE WHEN i%50<>0 AND i>61 AND i%10=3 THEN printf('+226 70 %06d',i%20000) ELSE '' "
                 "END,"
                 "'occurred_at',strftime('%Y-%m-%dT%H:%M:%fZ',1600000000+i*90,'unixepoch'),"
                 "'lines',json_array(json_object('name','Savon','quantity_milli',1000,'total_xof',1000))) FROM n");
        db->exec(numbers(events) +
                 "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) SELECT "
                 "printf('event-%08d',i),i,printf('hash-%d',i),json_object('body',json_object('type','SaleRecorded',"
                 "'payload',json_object('stock_mode','online','lines',json_array(json_object('variant_id','v-1',"
                 "'quantity_milli',1000,'unit_tracking',json('true'),'unit_identifiers',"
                 "json_array(printf('imei-%d',i))))))),CASE WHEN i>" +
                 std::to_string(events - 100) + " THEN 'pending' ELSE 'accepted' END FROM n");
        db->exec(numbers(products) +
                 "INSERT INTO catalog(variant_id,sequence,snapshot) SELECT printf('variant-%08d',i),i,json_object("
                 "'variant_id',printf('variant-%08d',i),'name',printf('Produit %d',i),'active',json('true'),"
                 "'quantity_scale',0,'unit_price_xof',100+i%900,'physical_milli',10000,'reserved_milli',0,'images',"
                 "CASE WHEN i%10=0 THEN json_array() ELSE json_array(json_object('hash',printf('%064x',i))) END) "
                 "FROM n");
        // Every main image already cached, as after the first rounds: the listing of missing images then walks
        // all of them and finds none.
        db->exec(numbers(products) +
                 "INSERT INTO product_images(hash,mime_type,data) SELECT printf('%064x',i),'image/png',x'00' FROM n "
                 "WHERE i%10<>0");
        db->exec("INSERT OR REPLACE INTO device_state(key,value) VALUES('sequence','" + std::to_string(events) +
                 "'),('device_id','bench-device'),('catalog_generation','1')");
        db->exec("COMMIT");
        if (gFrom >= 11) {
            // A journal of release 11 holds the rows its writes kept from its documents: as many as a rebuild finds,
            // in that release's tables.
            journal_index::rebuild(*db);
            catalog_cache::rebuildCovers(*db);
            catalog_cache::rebuildMissingCovers(*db);
            test::asEarlierRelease(*db, 11);
        } else {
            test::asEarlierRelease(*db, 4);
        }
        db->exec("PRAGMA journal_mode=WAL");
    }
    const auto begin = std::chrono::steady_clock::now();
    if (!gSteps || events != gEvents) {
        schema::openJournal(path);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    // Each step of the upgrade timed apart.
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    auto last = std::chrono::steady_clock::now();
    schema::prepareJournal(db, {}, [&last](std::string_view step) {
        const auto now = std::chrono::steady_clock::now();
        std::printf("  %8.2f s  %.*s\n", std::chrono::duration<double>(now - last).count(),
                    static_cast<int>(std::min<std::size_t>(step.size(), 100)), step.data());
        std::fflush(stdout);
        last = now;
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

struct Journals {
    QTemporaryDir dir;
    std::unique_ptr<SQLite::Database> small;
    std::unique_ptr<SQLite::Database> big;
};

Journals& journals() {
    static Journals j;
    return j;
}

const Clock& clock() {
    return *SystemClock::shared();
}

using Reading = std::function<void(SQLite::Database&)>;

const std::vector<std::pair<const char*, Reading>>& readings() {
    static const std::vector<std::pair<const char*, Reading>> all = {
        {"catalogue",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(catalog_cache::catalog(db));
         }},
        {"quotas",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(catalog_cache::quotas(db));
         }},
        {"recent_sales",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(
                 DocumentHistory::historyPage(db, "stock_sale", {.pageSize = 8, .receiptMode = "standard"}));
         }},
        {"recent_grocery_sales",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(
                 DocumentHistory::historyPage(db, "stock_sale", {.pageSize = 8, .receiptMode = "grocery"}));
         }},
        {"recent_invoices",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(DocumentHistory::historyPage(db, "manual_invoice", {.pageSize = 8}));
         }},
        {"receivables",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(DocumentAccountCache::receivables(db));
         }},
        {"customer_directory",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(DocumentAccountCache::customerDirectory(db));
         }},
        // What a reading after one write takes: the one document and the one customer it changed (the set-up
        // wrote it), and the same document patched into a kept list of the whole receivables.
        {"receivables_changed",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(
                 DocumentAccountCache::receivablesSince(db, journal_index::documentRevision(db) - 1));
         }},
        {"receivables_patched",
         [](SQLite::Database& db) {
             static std::map<SQLite::Database*, std::pair<KeptPlaces, std::vector<nlohmann::json>>> kept;
             auto& [places, items] = kept[&db];
             std::vector<nlohmann::json> discarded;
             if (!places.readFrom(items)) {
                 places.take(DocumentAccountCache::receivablesSince(db, std::nullopt), items, discarded);
             }
             ListReading reading = DocumentAccountCache::receivablesSince(db, journal_index::documentRevision(db) - 1);
             reading.since = places.revision();
             benchmark::DoNotOptimize(places.take(std::move(reading), items, discarded));
         }},
        {"customer_directory_changed",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(
                 DocumentAccountCache::customerDirectorySince(db, journal_index::directoryRevision(db) - 1));
         }},
        {"customer_page_name_only",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(DocumentHistory::customerDocumentsPage(db, "name:awa"));
         }},
        {"dashboard",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(catalog_cache::dashboard(db, {}, clock()));
         }},
        {"pending_units",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(outbox::pendingTrackedUnitIdentifiers(db));
         }},
        {"pending_count",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(outbox::pendingCount(db));
         }},
        {"conflict_count",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(outbox::conflictCount(db));
         }},
        {"pending_events",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(outbox::pendingEvents(db));
         }},
        // What a reading of the catalogue after a round that moved one product takes (the set-up wrote it).
        {"catalogue_changed",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(catalog_cache::catalogChangesSince(db, catalog_cache::catalogRevision(db) - 1));
         }},
        {"missing_images",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(catalog_cache::missingImages(db));
         }},
        {"sale_unit_check",
         [](SQLite::Database& db) {
             benchmark::DoNotOptimize(journal_index::unitPending(db, "IMEI-7"));
         }},
    };
    return all;
}

// The catalogue as the table holds it, in the form a round hands it over.
std::vector<catalog_cache::CatalogRow> catalogueRows(SQLite::Database& db) {
    std::vector<catalog_cache::CatalogRow> rows;
    SQLite::Statement select(db, "SELECT variant_id,sequence,snapshot FROM catalog ORDER BY rowid");
    while (select.executeStep()) {
        rows.push_back({select.getColumn(0).getString(), select.getColumn(1).getInt64(), select.getColumn(2).getString()});
    }
    return rows;
}

// The first product's stock set to `stock`, under a later sequence.
void moveStock(std::vector<catalog_cache::CatalogRow>& rows, std::int64_t stock) {
    nlohmann::json product = nlohmann::json::parse(rows.front().snapshot);
    product["physical_milli"] = stock;
    rows.front().sequence = rows.front().sequence.get<std::int64_t>() + 1;
    rows.front().snapshot = canonicalJson(product);
}

std::vector<catalog_cache::CatalogRow> movedOnce(std::vector<catalog_cache::CatalogRow> rows) {
    moveStock(rows, 12345);
    return rows;
}

std::map<SQLite::Database*, std::vector<catalog_cache::CatalogRow>> gRows;

void releaseMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

int main(int argc, char** argv) {
    gEvents = std::max(kSmall, bench::takeCount(argc, argv, "events", gEvents));
    gProducts = std::max(kSmall, bench::takeCount(argc, argv, "products", gProducts));
    gSteps = bench::takeSwitch(argc, argv, "upgrade-steps");
    gFrom = bench::takeCount(argc, argv, "upgrade-from", gFrom) >= 11 ? 11 : 4;
    bench::BenchmarkRun run(argc, argv);

    Journals& j = journals();
    const std::string small = j.dir.filePath(QStringLiteral("small.sqlite")).toStdString();
    const std::string big = j.dir.filePath(QStringLiteral("big.sqlite")).toStdString();
    const double smallUpgrade = writeJournal(small, kSmall, kSmall);
    const double bigUpgrade = writeJournal(big, gEvents, gProducts);
    std::printf("upgrade from the schema of release %d: %.2f s for %d events, %.3f s for %d\n", gFrom, bigUpgrade,
                gEvents, smallUpgrade, kSmall);
    j.small = schema::openJournal(small);
    j.big = schema::openJournal(big);
    // One write since the lists were read: a named document with something due changes.
    for (SQLite::Database* db : {j.small.get(), j.big.get()}) {
        const ListReading open = DocumentAccountCache::receivablesSince(*db, std::nullopt);
        for (std::size_t i = 0; i < open.items.size(); ++i) {
            if (open.items[i].value("customer_name", nlohmann::json()).is_string()) {
                journal_index::documentChanged(*db, open.places[i].id);
                break;
            }
        }
    }

    // The catalogue a round hands over, as the table holds it; one product's stock moved once.
    for (SQLite::Database* db : {j.small.get(), j.big.get()}) {
        gRows[db] = catalogueRows(*db);
        catalog_cache::replaceCatalogRows(*db, movedOnce(gRows[db]), 1);
    }

    std::vector<std::pair<std::string, std::string>> floors;
    for (const char* size : {"small", "big"}) {
        const bool large = std::string(size) == "big";
        // The comparison a round with nothing changed makes (on the reader), then its write (on the writer):
        // checks that nothing wrote the catalogue since, and writes nothing.
        benchmark::RegisterBenchmark((std::string("round_unchanged_comparison/") + size).c_str(),
                                     [large](benchmark::State& state) {
                                         SQLite::Database& db = large ? *journals().big : *journals().small;
                                         for (auto _ : state) {
                                             benchmark::DoNotOptimize(catalog_cache::planReplacement(db, gRows[&db]));
                                         }
                                     })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("round_unchanged_write/") + size).c_str(),
                                     [large](benchmark::State& state) {
                                         SQLite::Database& db = large ? *journals().big : *journals().small;
                                         const std::vector<catalog_cache::CatalogRow> rows = movedOnce(gRows[&db]);
                                         const catalog_cache::CatalogPlan plan = catalog_cache::planReplacement(db, rows);
                                         for (auto _ : state) {
                                             catalog_cache::applyReplacement(db, rows, 1, plan);
                                         }
                                     })
            ->Unit(benchmark::kMillisecond);
        // One product's stock moves each round: the writer's part, its comparison made beforehand.
        benchmark::RegisterBenchmark((std::string("round_stock_moved_write/") + size).c_str(),
                                     [large](benchmark::State& state) {
                                         SQLite::Database& db = large ? *journals().big : *journals().small;
                                         std::vector<catalog_cache::CatalogRow> rows = gRows[&db];
                                         std::int64_t stock = 20000;
                                         for (auto _ : state) {
                                             state.PauseTiming();
                                             moveStock(rows, ++stock);
                                             const catalog_cache::CatalogPlan plan =
                                                 catalog_cache::planReplacement(db, rows);
                                             state.ResumeTiming();
                                             catalog_cache::applyReplacement(db, rows, 1, plan);
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(50);
        // What handing the round's rows back costs where they are freed last (with the memory returned to the
        // system, as the store does after a round).
        benchmark::RegisterBenchmark((std::string("round_rows_release/") + size).c_str(),
                                     [large](benchmark::State& state) {
                                         SQLite::Database& db = large ? *journals().big : *journals().small;
                                         for (auto _ : state) {
                                             state.PauseTiming();
                                             auto rows = std::make_unique<std::vector<catalog_cache::CatalogRow>>(
                                                 gRows[&db]);
                                             state.ResumeTiming();
                                             rows.reset();
                                             releaseMemory();
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
        if (large) {
            floors.emplace_back("round_unchanged_comparison/big", "round_unchanged_comparison/small");
            floors.emplace_back("round_unchanged_write/big", "round_unchanged_write/small");
            floors.emplace_back("round_stock_moved_write/big", "round_stock_moved_write/small");
            floors.emplace_back("round_rows_release/big", "round_rows_release/small");
        }
    }
    for (const auto& [name, reading] : readings()) {
        const std::string smallName = std::string(name) + "/small";
        const std::string bigName = std::string(name) + "/big";
        benchmark::RegisterBenchmark(smallName.c_str(), [reading = reading](benchmark::State& state) {
            for (auto _ : state) {
                reading(*journals().small);
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(bigName.c_str(), [reading = reading](benchmark::State& state) {
            for (auto _ : state) {
                reading(*journals().big);
            }
        })->Unit(benchmark::kMillisecond);
        floors.emplace_back(bigName, smallName);
    }
    run.withFloors(std::move(floors));
    j.small.reset();
    j.big.reset();
    return 0;
}
