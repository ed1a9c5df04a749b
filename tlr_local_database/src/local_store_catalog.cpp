// The task wrappers of sale recording and of the catalogue, quota and image cache.
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sale_recording.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tlr {

QCoro::Task<nlohmann::json> LocalStore::enqueueSale(SaleInput input) {
    const std::int64_t eventUtcMicros = input.eventUtcMicros.value_or(_clock->nowUtcMicros());
    // Verification, pricing and signing all run in the one job, on the worker, inside the transaction.
    return run([input = std::move(input), eventUtcMicros, clock = _clock](SQLite::Database& db) {
        return recording::recordSale(db, input, eventUtcMicros, *clock);
    });
}

QCoro::Task<> LocalStore::cacheCatalog(std::vector<nlohmann::json> products) {
    return run([products = std::move(products)](SQLite::Database& db) { catalog_cache::cacheCatalog(db, products); });
}

QCoro::Task<> LocalStore::replaceCatalog(std::vector<nlohmann::json> products, std::int64_t generation) {
    return run([products = std::move(products), generation](SQLite::Database& db) {
        catalog_cache::replaceCatalog(db, products, generation);
    });
}

namespace {

// Each catalogue round parses and frees tens of megabytes on worker threads (a shop of 100 000 products): glibc keeps
// what a thread freed in that thread's arena, and the register's resident memory would stay at its peak for good.
// What is free is handed back to the system once the round's rows are gone.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The last holder of a round's rows lets them go on a thread of the global pool: freeing 100 000 of them and
// handing the memory back takes about 10 ms, which the next sale would otherwise wait for on the writer.
void letGoAside(std::shared_ptr<void> rows) {
    QThreadPool::globalInstance()->start([rows = std::move(rows)]() mutable {
        rows.reset();
        releaseFreedMemory();
    });
}

// Writes the rows, then lets them go.
struct CatalogRowsJob {
    std::vector<catalog_cache::CatalogRow> rows;

    catalog_cache::CatalogState operator()(SQLite::Database& db) {
        auto taken = std::make_shared<std::vector<catalog_cache::CatalogRow>>(std::move(rows));
        catalog_cache::cacheCatalogRows(db, *taken);
        letGoAside(std::move(taken));
        return catalog_cache::catalogState(db);
    }
};

// A replacement of the catalogue in two jobs: the comparison with the table on the reader connection, where it
// holds up no sale, then the write of what differs on the worker, which compares again only when another write
// of the catalogue came between.
struct CatalogReplacement {
    std::vector<catalog_cache::CatalogRow> rows;
    std::int64_t generation = 0;
    std::optional<catalog_cache::CatalogPlan> plan;
};

struct PlanReplacementJob {
    std::shared_ptr<CatalogReplacement> replacement;

    void operator()(SQLite::Database& db) {
        // Let go here: the awaiting side holds the rows until the write takes them.
        const std::shared_ptr<CatalogReplacement> taken = std::move(replacement);
        taken->plan = catalog_cache::planReplacement(db, taken->rows);
    }
};

struct ApplyReplacementJob {
    std::shared_ptr<CatalogReplacement> replacement;

    catalog_cache::CatalogState operator()(SQLite::Database& db) {
        std::shared_ptr<CatalogReplacement> taken = std::move(replacement);
        if (taken->plan) {
            catalog_cache::applyReplacement(db, taken->rows, taken->generation, *taken->plan);
        } else {
            catalog_cache::replaceCatalogRows(db, taken->rows, taken->generation);
        }
        letGoAside(std::move(taken));
        return catalog_cache::catalogState(db);
    }
};

// Each job is made in a statement of its own, never inside a co_await: GCC 12 destroys the temporaries of a
// co_await expression twice (seen here, under ASan).
QCoro::Task<catalog_cache::CatalogState> replaceInTwoJobs(LocalStore& store,
                                                          std::shared_ptr<CatalogReplacement> replacement) {
    QCoro::Task<> planned = store.read(PlanReplacementJob{replacement});
    co_await std::move(planned);
    QCoro::Task<catalog_cache::CatalogState> applied = store.run(ApplyReplacementJob{std::move(replacement)});
    co_return co_await std::move(applied);
}

} // namespace

QCoro::Task<catalog_cache::CatalogState> LocalStore::cacheCatalogRows(std::vector<catalog_cache::CatalogRow> rows) {
    return run(CatalogRowsJob{std::move(rows)});
}

QCoro::Task<catalog_cache::CatalogState> LocalStore::replaceCatalogRows(std::vector<catalog_cache::CatalogRow> rows,
                                                                        std::int64_t generation) {
    auto replacement = std::make_shared<CatalogReplacement>();
    replacement->rows = std::move(rows);
    replacement->generation = generation;
    return replaceInTwoJobs(*this, std::move(replacement));
}

// The whole catalogue is hundreds of milliseconds at 100 000 products: read beside the writer, never before a sale.
QCoro::Task<std::vector<nlohmann::json>> LocalStore::catalog() {
    return read([](SQLite::Database& db) {
        std::vector<nlohmann::json> products = catalog_cache::catalog(db);
        releaseFreedMemory();
        return products;
    });
}

QCoro::Task<std::vector<CatalogProduct>> LocalStore::catalogProducts() {
    return read([](SQLite::Database& db) {
        std::vector<CatalogProduct> products = catalog_cache::catalogProducts(db);
        // Each row's tree was freed on this thread while the rows were made.
        releaseFreedMemory();
        return products;
    });
}

QCoro::Task<catalog_cache::CatalogState> LocalStore::catalogState() {
    return read([](SQLite::Database& db) { return catalog_cache::catalogState(db); });
}

QCoro::Task<catalog_cache::CatalogChanges> LocalStore::catalogChangesSince(std::optional<std::int64_t> revision) {
    return read([revision](SQLite::Database& db) {
        catalog_cache::CatalogChanges changes = catalog_cache::catalogChangesSince(db, revision);
        releaseFreedMemory();
        return changes;
    });
}

QCoro::Task<> LocalStore::cacheQuotas(std::vector<nlohmann::json> quotas) {
    return run([quotas = std::move(quotas)](SQLite::Database& db) { catalog_cache::cacheQuotas(db, quotas); });
}

QCoro::Task<> LocalStore::activateQuota(std::string grantId, std::int64_t generation, std::string status) {
    return run([grantId = std::move(grantId), generation, status = std::move(status)](SQLite::Database& db) {
        catalog_cache::activateQuota(db, grantId, generation, status);
    });
}

// Read after every quota sale: beside the writer, so that the next sale does not queue behind it.
QCoro::Task<std::vector<nlohmann::json>> LocalStore::quotas() {
    return read([](SQLite::Database& db) { return catalog_cache::quotas(db); });
}

// Every round asks, and most often nothing changed since the last answer: it is given again without walking the
// main images of the whole catalogue.
QCoro::Task<std::vector<std::string>> LocalStore::missingImages(std::vector<std::string> skip) {
    return read([this, skip = std::move(skip)](SQLite::Database& db) {
        const std::uint64_t epoch = _imagesEpoch.load();
        {
            const std::lock_guard<std::mutex> lock(_missingLock);
            if (_missing && _missing->epoch == epoch && _missing->skip == skip) {
                return _missing->hashes;
            }
        }
        std::vector<std::string> hashes = catalog_cache::missingImages(db, skip);
        const std::lock_guard<std::mutex> lock(_missingLock);
        _missing = MissingImages{epoch, skip, hashes};
        return hashes;
    });
}

QCoro::Task<> LocalStore::cacheImage(ProductImageData image) {
    return run([image = std::move(image)](SQLite::Database& db) { catalog_cache::cacheImage(db, image); });
}

QCoro::Task<std::optional<QByteArray>> LocalStore::image(std::string hash) {
    return run([hash = std::move(hash)](SQLite::Database& db) { return catalog_cache::image(db, hash); });
}

QCoro::Task<nlohmann::json> LocalStore::dashboard(std::vector<nlohmann::json> documents) {
    return read([documents = std::move(documents), clock = _clock](SQLite::Database& db) {
        return catalog_cache::dashboard(db, documents, *clock);
    });
}

QCoro::Task<nlohmann::json> LocalStore::dashboardFigures(std::int64_t invoiceUnpaidXof) {
    return read([invoiceUnpaidXof, clock = _clock](SQLite::Database& db) {
        return catalog_cache::dashboardFigures(db, invoiceUnpaidXof, *clock);
    });
}

} // namespace tlr
