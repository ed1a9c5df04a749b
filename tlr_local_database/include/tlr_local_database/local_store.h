#pragma once

#include "tlr_contracts/product_image_data.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/messaging_cache_storage.h"
#include "tlr_local_database/sql.h"

#include <QByteArray>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace tlr {

struct ManualInvoiceInput;
struct SaleInput;

// The register's SQLite journal: one file, one writing connection owned by one worker thread, and a read-only
// connection on a reader thread of its own for the lists the screens show (the journal is in write-ahead mode,
// so a reading never holds up a write: a sale commits while a round's readings run), and a second one for the
// few rows a receipt waits for, which never queue behind those lists.
//
// Every operation is a plain synchronous function over the connection (the query groups, in their own
// headers, taking a `SQLite::Database&`), run as one job on the worker. The public operations are
// `QCoro::Task` wrappers: they resume on the caller's thread and rethrow the job's own exception (a
// DomainError, an SQLite error...) unchanged. A transaction is one job, so it never spans a `co_await`.
//
// The file is opened, created or upgraded by the first job (see schema.h); a failed opening fails that job
// and is tried again by the next one.
//
// Adding an operation (a query group of another area):
//   1. Write the synchronous SQL as free functions (or a small class) over `SQLite::Database&` in a header of
//      its own, using the helpers of sql.h; wrap multi-statement writes in `sql::withTransaction(db, ...)`
//      (a nested unit joins the running transaction, so the function is also usable inside a larger one).
//   2. Offer the task wrapper next to it, built on `run`/`transaction`:
//
//          // document_accounts.h
//          std::optional<nlohmann::json> documentAccount(SQLite::Database& db, const std::string& id);
//          QCoro::Task<std::optional<nlohmann::json>> documentAccount(LocalStore& store, std::string id);
//
//          // document_accounts.cpp
//          QCoro::Task<std::optional<nlohmann::json>> documentAccount(LocalStore& store, std::string id) {
//              return store.run([id = std::move(id)](SQLite::Database& db) { return documentAccount(db, id); });
//          }
//
//      The wrapper is a plain function that returns the task of `run`, not a coroutine, and no lambda is ever
//      handed to a coroutine: GCC 12 frees the captures of a lambda twice when a coroutine takes it by value,
//      or when a coroutine builds it from its own parameters inside a `co_await` (seen here, under ASan).
//      Arguments are captured by value (the job runs later, on the worker), never by reference to the
//      caller's frame.
//   3. Tests of the SQL logic call the synchronous layer over `schema::openJournal(path)` directly; tests of
//      the wrappers drive them with `test::awaitTask`. `failStatementAt(n)` (or `sql::StatementFailure` on a
//      direct connection) makes the n-th statement fail, to prove that a failure at any step leaves the
//      journal as it was.
class LocalStore {
public:
    // A store over the journal file `path`. Returns at once: nothing is opened before the first operation.
    explicit LocalStore(QString path, std::shared_ptr<const Clock> clock = SystemClock::shared());
    static std::unique_ptr<LocalStore> file(QString path, std::shared_ptr<const Clock> clock = SystemClock::shared());
    // Waits for the running and queued jobs, then closes the connection.
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    const QString& path() const noexcept { return _path; }
    const Clock& clock() const noexcept { return *_clock; }
    std::shared_ptr<const Clock> sharedClock() const { return _clock; }

    // Runs `job(db)` on the worker and returns its result; its exception reaches the caller unchanged.
    // After close(), fails with the DomainError "journal_closed" without running the job.
    template <typename Job> auto run(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>>;
    // Runs the reading `job(db)` on the reader thread, over the read-only connection: it sees every write
    // committed before it starts and never waits for the worker's jobs, nor they for it. Until the worker has
    // opened (and so upgraded) the journal, and for a journal only one connection can see (in memory), it runs
    // on the worker like `run`. The job must not write.
    template <typename Job> auto read(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>>;
    // The same for a short reading someone is waiting for (the document whose receipt is about to show): it runs
    // over a read-only connection and a thread of its own, so it never queues behind the lists' readings (a
    // round's comparison of the catalogue holds the reader for hundreds of milliseconds). Only for readings of a
    // few rows: anything longer belongs to `read`.
    template <typename Job> auto readAtOnce(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>>;
    // The same as one transaction (sql::TransactionGuard): committed when the job returns, rolled back when
    // it throws.
    template <typename Job> auto transaction(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>>;

    // Per table, how many rows this store's connection has inserted, updated or deleted since it opened (from
    // SQLite's pre-update hook, which names the table of every row written, triggers' rows included), so that a
    // reading can tell which lists may have changed without reading them. The key "" counts the openings of the
    // connection, the commits another connection made to the file since the previous call (another program on the
    // same journal: what it wrote no counter saw), and any write the hook could not place in a table: when it
    // moves, every list may have changed.
    using ChangeCounters = std::map<std::string, std::uint64_t, std::less<>>;
    QCoro::Task<ChangeCounters> changeCounters();

    // Whether the worker is upgrading a journal an earlier release wrote, now (any thread may ask).
    bool upgrading() const noexcept { return _upgrading.load(); }

    // Lets the queued jobs finish, closes the connection and refuses every later call. Idempotent.
    QCoro::Task<> close();
    bool closed() const noexcept { return _closed.load(); }

    // Test hook: from now on the n-th statement on the connection (1-based, transaction control not counted)
    // fails with SQLite's "interrupted" error; 0 removes the hook. Opens the journal first.
    QCoro::Task<> failStatementAt(int n);

    // ---- Device identity, event clock and metadata ----
    QCoro::Task<std::optional<std::string>> meta(std::string key);
    QCoro::Task<> setMeta(std::string key, std::string value);
    QCoro::Task<> bindDevice(std::string deviceId, std::string epoch);
    // Verifies the lease (no permission required) against the trusted time, then re-bases the event clock
    // on that time, even backwards.
    QCoro::Task<> confirmOnlineClock(std::string deviceId, std::string epoch, SignedLease lease,
                                     std::string serverPublicKey, std::string shopId, std::int64_t trustedUtcMicros);
    QCoro::Task<> checkServerSequence(std::int64_t serverSequence);

    // ---- Recording ----
    QCoro::Task<nlohmann::json> enqueueManualInvoice(ManualInvoiceInput input);
    QCoro::Task<nlohmann::json> enqueueSale(SaleInput input);

    // ---- Outbox and acknowledgements ----
    QCoro::Task<std::vector<nlohmann::json>> pendingEvents();
    QCoro::Task<std::int64_t> pendingCount();
    QCoro::Task<std::int64_t> conflictCount();
    QCoro::Task<std::map<std::string, std::int64_t>> pendingOnlineQuantities();
    QCoro::Task<std::set<std::string>> pendingTrackedUnitIdentifiers();
    QCoro::Task<> applyAcknowledgement(nlohmann::json acknowledgement);

    // ---- Catalogue, quota and image cache ----
    QCoro::Task<> cacheCatalog(std::vector<nlohmann::json> products);
    QCoro::Task<> replaceCatalog(std::vector<nlohmann::json> products, std::int64_t generation);
    // The same from rows already in their stored form; the rows are released on the worker, so that the caller's
    // thread never frees a large catalogue. Each gives where the catalogue stood right after its write, read in the
    // write's own job (no other write can come between).
    QCoro::Task<catalog_cache::CatalogState> cacheCatalogRows(std::vector<catalog_cache::CatalogRow> rows);
    QCoro::Task<catalog_cache::CatalogState> replaceCatalogRows(std::vector<catalog_cache::CatalogRow> rows,
                                                                std::int64_t generation);
    // Where the catalogue stands now, on the reader connection.
    QCoro::Task<catalog_cache::CatalogState> catalogState();
    // The whole catalogue, on the reader connection.
    QCoro::Task<std::vector<nlohmann::json>> catalog();
    // The same catalogue as compact rows (what the controller holds), on the reader connection.
    QCoro::Task<std::vector<CatalogProduct>> catalogProducts();
    // What changed in the catalogue since `revision` (the `revision` of an earlier answer), or the whole catalogue
    // when none is given; on the reader connection.
    QCoro::Task<catalog_cache::CatalogChanges> catalogChangesSince(std::optional<std::int64_t> revision);
    QCoro::Task<> cacheQuotas(std::vector<nlohmann::json> quotas);
    QCoro::Task<> activateQuota(std::string grantId, std::int64_t generation, std::string status);
    QCoro::Task<std::vector<nlohmann::json>> quotas();
    QCoro::Task<std::vector<std::string>> missingImages(std::vector<std::string> skip = {});
    QCoro::Task<> cacheImage(ProductImageData image);
    QCoro::Task<std::optional<QByteArray>> image(std::string hash);
    QCoro::Task<nlohmann::json> dashboard(std::vector<nlohmann::json> documents);
    QCoro::Task<nlohmann::json> dashboardFigures(std::int64_t invoiceUnpaidXof);

    // ---- Sealed messaging cache (messaging_cache_storage.h); the time is the store clock's wall time ----
    QCoro::Task<std::optional<messaging_cache_storage::MessagingCacheRow>>
    readMessagingCache(std::string scope, std::string area, std::string key);
    // Answers whether the entry was written (false: unchanged fingerprint or oversized payload).
    QCoro::Task<bool> writeMessagingCache(messaging_cache_storage::MessagingCacheWrite entry);
    QCoro::Task<> removeMessagingCache(std::string scope, std::string area, std::string key);
    QCoro::Task<> purgeMessagingArea(std::string scope, std::string area);
    QCoro::Task<> purgeMessagingPrefix(std::string scope, std::string area, std::string prefix);
    QCoro::Task<> purgeMessagingOwner(std::string owner, std::string scope);

private:
    using Body = std::function<void(SQLite::Database&)>;
    // Queues `body` on the worker; the future carries the body's exception, or null.
    QFuture<std::exception_ptr> submitUnchecked(Body body);
    // A read-only connection on a thread of its own, opened by its first reading.
    struct ReaderLane {
        // Touched under `lock`: by the lane's thread, and by the closing job once the lane drained. Held for the
        // whole of each reading.
        std::mutex lock;
        std::unique_ptr<SQLite::Database> db;
        // Destroyed before the connection (see StatementCache).
        std::unique_ptr<sql::StatementCache> statements;
        bool shutDown = false;
        QThreadPool pool;
    };
    // Queues `body` on the lane's thread when a reader connection may be used, else on the worker.
    QFuture<std::exception_ptr> submitReading(Body body, ReaderLane& lane);
    void runOnReader(const Body& body, ReaderLane& lane, std::exception_ptr& error);
    template <typename Job>
    auto readOn(ReaderLane& lane, Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>>;
    static std::exception_ptr closedError();
    // A task that fails with `error` when awaited.
    template <typename R> static QCoro::Task<R> failed(std::exception_ptr error);
    void runOnWorker(const Body& body, std::exception_ptr& error);

    QString _path;
    std::shared_ptr<const Clock> _clock;
    std::atomic<bool> _closed{false};
    // Touched on the worker thread only (and in the destructor, after the worker drained).
    std::unique_ptr<SQLite::Database> _db;
    // Destroyed before the connection (see StatementCache).
    std::unique_ptr<sql::StatementCache> _statements;
    std::unique_ptr<sql::StatementFailure> _failure;
    // Touched on the worker thread only (the pre-update hook runs there, inside the statements of the jobs).
    ChangeCounters _changes;
    std::uint64_t _hookedChanges = 0;
    static void onRowChange(void* store, sqlite3* db, int operation, const char* database, const char* table,
                            long long key, long long newKey);
    // The connection's data version when it was last compared (none before the opening).
    std::optional<std::int64_t> _dataVersion;
    // Moves "" when another connection committed since the last comparison.
    void noticeOtherWriters(SQLite::Database& db);
    bool _shutDown = false;
    QThreadPool _pool;
    std::atomic<bool> _upgrading{false};
    // Set once the worker has opened and prepared a journal file a second connection can open.
    std::atomic<bool> _readable{false};
    // The lists' readings, and the short readings someone waits for.
    ReaderLane _reader;
    ReaderLane _promptReader;
    // Moved after each job of the worker that changed the cached images or the main images of the catalogue (or
    // moved the counter of every table): the listing of missing images answers again what it last found while it
    // stays.
    std::atomic<std::uint64_t> _imagesEpoch{0};
    struct MissingImages {
        std::uint64_t epoch = 0;
        std::vector<std::string> skip;
        std::vector<std::string> hashes;
    };
    std::mutex _missingLock;
    std::optional<MissingImages> _missing;
    std::uint64_t imagesCounters() const;
};

namespace detail {

// The awaiting half of a job: resumes on the caller's thread when the worker is done and rethrows the job's
// exception as itself. Its parameters are plain values, never a callable (see "Adding an operation" above):
// jobs are assembled outside any coroutine.
template <typename R>
QCoro::Task<R> awaitJob(std::exception_ptr early, QFuture<std::exception_ptr> future,
                        std::shared_ptr<std::optional<R>> result) {
    if (early) {
        std::rethrow_exception(early);
    }
    const std::exception_ptr error = co_await future;
    if (error) {
        std::rethrow_exception(error);
    }
    co_return std::move(**result);
}

inline QCoro::Task<> awaitVoidJob(std::exception_ptr early, QFuture<std::exception_ptr> future) {
    if (early) {
        std::rethrow_exception(early);
    }
    const std::exception_ptr error = co_await future;
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace detail

template <typename R> QCoro::Task<R> LocalStore::failed(std::exception_ptr error) {
    if constexpr (std::is_void_v<R>) {
        return detail::awaitVoidJob(std::move(error), {});
    } else {
        return detail::awaitJob<R>(std::move(error), {}, nullptr);
    }
}

template <typename Job> auto LocalStore::run(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>> {
    using R = std::invoke_result_t<Job&, SQLite::Database&>;
    if (_closed) {
        return failed<R>(closedError());
    }
    auto shared = std::make_shared<Job>(std::move(job));
    if constexpr (std::is_void_v<R>) {
        return detail::awaitVoidJob(nullptr, submitUnchecked([shared](SQLite::Database& db) { (*shared)(db); }));
    } else {
        auto result = std::make_shared<std::optional<R>>();
        auto future = submitUnchecked([shared, result](SQLite::Database& db) { result->emplace((*shared)(db)); });
        return detail::awaitJob<R>(nullptr, std::move(future), std::move(result));
    }
}

template <typename Job> auto LocalStore::read(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>> {
    return readOn(_reader, std::move(job));
}

template <typename Job>
auto LocalStore::readAtOnce(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>> {
    return readOn(_promptReader, std::move(job));
}

template <typename Job>
auto LocalStore::readOn(ReaderLane& lane, Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>> {
    using R = std::invoke_result_t<Job&, SQLite::Database&>;
    if (_closed) {
        return failed<R>(closedError());
    }
    auto shared = std::make_shared<Job>(std::move(job));
    if constexpr (std::is_void_v<R>) {
        return detail::awaitVoidJob(nullptr,
                                    submitReading([shared](SQLite::Database& db) { (*shared)(db); }, lane));
    } else {
        auto result = std::make_shared<std::optional<R>>();
        auto future =
            submitReading([shared, result](SQLite::Database& db) { result->emplace((*shared)(db)); }, lane);
        return detail::awaitJob<R>(nullptr, std::move(future), std::move(result));
    }
}

template <typename Job>
auto LocalStore::transaction(Job job) -> QCoro::Task<std::invoke_result_t<Job&, SQLite::Database&>> {
    return run([job = std::move(job)](SQLite::Database& db) mutable { return sql::withTransaction(db, job); });
}

} // namespace tlr
