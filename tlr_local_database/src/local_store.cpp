#include "tlr_local_database/local_store.h"

#include "tlr_domain/domain_error.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/schema.h"

#include <sqlite3.h>

namespace tlr {

LocalStore::LocalStore(QString path, std::shared_ptr<const Clock> clock)
    : _path(std::move(path)), _clock(clock ? std::move(clock) : SystemClock::shared()) {
    // One thread that never expires: the connection lives on it for the life of the store.
    _pool.setMaxThreadCount(1);
    _pool.setExpiryTimeout(-1);
    for (ReaderLane* lane : {&_reader, &_promptReader}) {
        lane->pool.setMaxThreadCount(1);
        lane->pool.setExpiryTimeout(-1);
    }
}

std::unique_ptr<LocalStore> LocalStore::file(QString path, std::shared_ptr<const Clock> clock) {
    return std::make_unique<LocalStore>(std::move(path), std::move(clock));
}

LocalStore::~LocalStore() {
    _closed = true;
    for (ReaderLane* lane : {&_reader, &_promptReader}) {
        lane->pool.waitForDone();
        lane->statements.reset();
        lane->db.reset();
    }
    _pool.waitForDone();
    _failure.reset();
    _statements.reset();
    _db.reset();
}

// Called before every row a statement inserts, updates or deletes, in every table, those without a rowid and those
// only triggers write included; and while it is set SQLite empties no table at once, so that a DELETE without WHERE
// too is shown row by row.
void LocalStore::onRowChange(void* store, sqlite3*, int, const char*, const char* table, long long, long long) {
    auto* self = static_cast<LocalStore*>(store);
    const std::string_view name = table ? std::string_view(table) : std::string_view();
    const auto it = self->_changes.find(name);
    if (it != self->_changes.end()) {
        ++it->second;
    } else {
        self->_changes.emplace(std::string(name), 1);
    }
    ++self->_hookedChanges;
}

void LocalStore::noticeOtherWriters(SQLite::Database& db) {
    // The connection's data version moves with the commits of every other connection to the file, never with its
    // own: another program on the same journal wrote what no counter here saw.
    const std::int64_t version = sql::selectOne(db, "PRAGMA data_version").integer("data_version");
    if (_dataVersion && *_dataVersion != version) {
        ++_changes[std::string()];
    }
    _dataVersion = version;
}

void LocalStore::runOnWorker(const Body& body, std::exception_ptr& error) {
    try {
        if (_shutDown) {
            // Submitted by another thread after the closing job: never reopen a closed journal.
            std::rethrow_exception(closedError());
        }
        if (!_db) {
            struct Upgrade {
                std::atomic<bool>& flag;
                ~Upgrade() { flag = false; }
            } upgrade{_upgrading};
            _db = schema::openJournal(_path.toStdString(), [this] { _upgrading = true; });
            _statements = std::make_unique<sql::StatementCache>(*_db);
            // Whatever was read before this opening may be stale.
            ++_changes[std::string()];
            sqlite3_preupdate_hook(_db->getHandle(), &LocalStore::onRowChange, this);
            _dataVersion.reset();
            noticeOtherWriters(*_db);
            const std::string path = _path.toStdString();
            _readable = !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
        }
        sqlite3* handle = _db->getHandle();
        const sqlite3_int64 counted = sqlite3_total_changes64(handle);
        const std::uint64_t hooked = _hookedChanges;
        const std::uint64_t images = imagesCounters();
        try {
            body(*_db);
        } catch (...) {
            error = std::current_exception();
        }
        // A change the hook was not shown (none is known) could have been anywhere.
        if (_db && static_cast<std::uint64_t>(sqlite3_total_changes64(handle) - counted) > _hookedChanges - hooked) {
            ++_changes[std::string()];
        }
        // After the job, and so after its commit: a reading that saw the epoch before it saw the journal before.
        if (imagesCounters() != images) {
            ++_imagesEpoch;
        }
    } catch (...) {
        error = std::current_exception();
    }
}

std::uint64_t LocalStore::imagesCounters() const {
    std::uint64_t sum = 0;
    for (const char* table : {"", "product_images", "catalog_covers", "missing_covers"}) {
        const auto it = _changes.find(std::string_view(table));
        sum += it == _changes.end() ? 0 : it->second;
    }
    return sum;
}

void LocalStore::runOnReader(const Body& body, ReaderLane& lane, std::exception_ptr& error) {
    // Held for the whole reading: closing takes it to drop the connection.
    const std::lock_guard<std::mutex> lock(lane.lock);
    try {
        if (lane.shutDown) {
            std::rethrow_exception(closedError());
        }
        if (!lane.db) {
            // The worker has prepared the file: this connection only reads it as it is.
            lane.db = std::make_unique<SQLite::Database>(_path.toStdString(), SQLite::OPEN_READONLY, 5000);
            lane.statements = std::make_unique<sql::StatementCache>(*lane.db);
        }
        body(*lane.db);
    } catch (...) {
        error = std::current_exception();
    }
}

QFuture<std::exception_ptr> LocalStore::submitReading(Body body, ReaderLane& lane) {
    if (!_readable) {
        return submitUnchecked(std::move(body));
    }
    return QtConcurrent::run(&lane.pool, [this, &lane, body = std::move(body)]() {
        std::exception_ptr error;
        runOnReader(body, lane, error);
        return error;
    });
}

QCoro::Task<LocalStore::ChangeCounters> LocalStore::changeCounters() {
    return run([this](SQLite::Database& db) {
        noticeOtherWriters(db);
        return _changes;
    });
}

QFuture<std::exception_ptr> LocalStore::submitUnchecked(Body body) {
    // The job never lets an exception escape into QtConcurrent: it travels as a value and the awaiting
    // side rethrows it as itself.
    return QtConcurrent::run(&_pool, [this, body = std::move(body)]() {
        std::exception_ptr error;
        runOnWorker(body, error);
        return error;
    });
}

std::exception_ptr LocalStore::closedError() {
    return std::make_exception_ptr(DomainError("journal_closed", "Le journal de cette caisse est fermé."));
}

QCoro::Task<> LocalStore::close() {
    if (_closed.exchange(true)) {
        // Already closing: wait behind the closing job all the same.
        return detail::awaitVoidJob(nullptr, QtConcurrent::run(&_pool, []() { return std::exception_ptr(); }));
    }
    // Queued after every job already submitted: they finish first, on the one worker thread. The readings
    // already queued finish too before the reader's connection closes (a reading never waits for the worker, so
    // the worker may wait for them).
    return detail::awaitVoidJob(nullptr, QtConcurrent::run(&_pool, [this]() {
                                    for (ReaderLane* lane : {&_reader, &_promptReader}) {
                                        lane->pool.waitForDone();
                                        const std::lock_guard<std::mutex> lock(lane->lock);
                                        lane->statements.reset();
                                        lane->db.reset();
                                        lane->shutDown = true;
                                    }
                                    _failure.reset();
                                    _statements.reset();
                                    _db.reset();
                                    _shutDown = true;
                                    return std::exception_ptr();
                                }));
}

QCoro::Task<> LocalStore::failStatementAt(int n) {
    return run([this, n](SQLite::Database& db) {
        _failure.reset();
        if (n > 0) {
            _failure = std::make_unique<sql::StatementFailure>(db, n);
        }
    });
}

QCoro::Task<std::optional<std::string>> LocalStore::meta(std::string key) {
    return run([key = std::move(key)](SQLite::Database& db) { return device_state::meta(db, key); });
}

QCoro::Task<> LocalStore::setMeta(std::string key, std::string value) {
    return run([key = std::move(key), value = std::move(value)](SQLite::Database& db) {
        device_state::setMeta(db, key, value);
    });
}

QCoro::Task<> LocalStore::bindDevice(std::string deviceId, std::string epoch) {
    return run([deviceId = std::move(deviceId), epoch = std::move(epoch)](SQLite::Database& db) {
        device_state::bindDevice(db, deviceId, epoch);
    });
}

QCoro::Task<> LocalStore::confirmOnlineClock(std::string deviceId, std::string epoch, SignedLease lease,
                                             std::string serverPublicKey, std::string shopId,
                                             std::int64_t trustedUtcMicros) {
    // Verified before anything is written; its failures pass unchanged.
    try {
        lease.verify(serverPublicKey, trustedUtcMicros, deviceId, epoch, shopId, clock(), std::nullopt);
    } catch (...) {
        return failed<void>(std::current_exception());
    }
    return run([deviceId = std::move(deviceId), epoch = std::move(epoch), trustedUtcMicros](SQLite::Database& db) {
        device_state::confirmOnlineClock(db, deviceId, epoch, trustedUtcMicros);
    });
}

QCoro::Task<> LocalStore::checkServerSequence(std::int64_t serverSequence) {
    return run([serverSequence](SQLite::Database& db) { device_state::checkServerSequence(db, serverSequence); });
}

} // namespace tlr
