/*
 * Exercises a SQLite-backed store against a file in a temporary directory: jobs are passed to it
 * as lambdas taking the connection, run on the store's own threads, and their results or
 * exceptions are awaited on the test's thread. Writes go through run and transaction on one worker
 * thread, while read and readAtOnce use other threads and see only committed rows. Gates hold a
 * job in mid-flight where a test needs two of them to overlap, and a gate has to be opened before
 * the job it holds is awaited. A separate test checks the statement cache directly on an in-memory
 * database.
 */
#include "test_support/await_task.h"
#include "test_support/job_gate.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <QFileInfo>
#include <QThread>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tlr {
namespace {

using test::awaitTask;

// Each test starts with its own store on j.sqlite. The store is held by pointer so that a test can
// replace or destroy it midway, then open the same path again to see what reached the disk.
class LocalStoreTest : public test::TempDirTest {
protected:
    // No file exists yet after this, since the store opens on its first job. A test can therefore
    // still change the umask or prepare the file by hand before using _store.
    void SetUp() override { _store = LocalStore::file(path("j.sqlite")); }

    // Runs as a job on the worker, so it sees the outcome of the units awaited before it. The
    // table name is concatenated because SQL cannot bind an identifier as a parameter; pass fixed
    // names only.
    std::int64_t count(const std::string& table) {
        return awaitTask(_store->run([table](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT count(*) AS n FROM " + table).integer("n");
        }));
    }

    std::unique_ptr<LocalStore> _store;
};

TEST_F(LocalStoreTest, OpensOnTheFirstJobOnOneWorkerThreadAndResumesOnTheCaller) {
    EXPECT_FALSE(QFile::exists(path("j.sqlite")));
    QThread* const caller = QThread::currentThread();
    // The store and the thread are parameters rather than captures: a coroutine copies its
    // parameters into its frame, whereas captures stay in the lambda object, which must then
    // outlive every suspension.
    auto task = [](LocalStore* store, QThread* expected) -> QCoro::Task<std::pair<QThread*, QThread*>> {
        QThread* first = co_await store->run([](SQLite::Database& db) {
            EXPECT_EQ(schema::userVersion(db), schema::kVersion);
            return QThread::currentThread();
        });
        // The job ran on the worker, but the code after co_await must continue on the thread that
        // awaited it.
        EXPECT_EQ(QThread::currentThread(), expected);
        QThread* second = co_await store->run([](SQLite::Database&) { return QThread::currentThread(); });
        co_return std::pair{first, second};
    };
    const auto [first, second] = awaitTask(task(_store.get(), caller));
    EXPECT_NE(first, caller);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(QFile::exists(path("j.sqlite")));
}

#ifndef _WIN32
TEST_F(LocalStoreTest, TheJournalAndItsCompanionFilesAreReadableByTheOwnerOnly) {
    // The usual umask, under which a file created with the default mode is readable by every local account.
    const mode_t previous = ::umask(022);
    // This first job creates the file, so it has to run while the umask is 022. SQLite's default
    // mode of 0644 passes that umask unchanged, so the 0600 expected below must come from the
    // store.
    awaitTask(_store->setMeta("customer", "Société Kaboré"));
    ::umask(previous);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = stdPath("j.sqlite") + suffix;
        struct stat info {};
        // The store is still open here, so both companion files of the write-ahead log must exist;
        // a missing one ends the test.
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        // The mask keeps the nine permission bits and drops the file type that st_mode also
        // carries.
        EXPECT_EQ(info.st_mode & 0777, 0600U) << file;
    }
    // A journal an earlier release left readable is closed when it opens.
    awaitTask(_store->close());
    // SQLite normally removes the -wal and -shm files when the last connection closes, so chmod
    // may find only the main file; its result is ignored for that reason.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::chmod((stdPath("j.sqlite") + suffix).c_str(), 0644);
    }
    _store = LocalStore::file(path("j.sqlite"));
    // The first call on the new store opens the journal, which is when the modes are tightened.
    // Reading the value back also shows that the content survived.
    EXPECT_EQ(awaitTask(_store->meta("customer")).value_or(""), "Société Kaboré");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        const std::string file = stdPath("j.sqlite") + suffix;
        // A companion file that does not exist at this point has no mode to check and is passed
        // over.
        if (::stat(file.c_str(), &info) == 0) {
            EXPECT_EQ(info.st_mode & 0777, 0600U) << file;
        }
    }
}
#endif

TEST_F(LocalStoreTest, JobFailuresReachTheCallerAsThemselves) {
    // A try block instead of EXPECT_THROW lets the test look at the code, message and retryable
    // flag, which must all survive the passage between threads. FAIL ends the test if nothing was
    // thrown.
    try {
        // The return type is spelled out because a body that only throws would be deduced as void;
        // this way the failure travels through a task that carries a value.
        awaitTask(_store->run([](SQLite::Database&) -> int { throw DomainError("some_code", "Un message.", true); }));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "some_code");
        EXPECT_EQ(e.message(), "Un message.");
        EXPECT_TRUE(e.retryable());
    }
    // The DELETE below needs a row to be refused on.
    awaitTask(_store->run([](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES('s','e','recorded_local','{}')");
    }));
    try {
        awaitTask(_store->run([](SQLite::Database& db) { sql::exec(db, "DELETE FROM local_sales"); }));
        FAIL();
    } catch (const SQLite::Exception& e) {
        // Nothing in the job raises this text: it comes from the database executing the DELETE,
        // and must arrive without a prefix or a wrapper.
        EXPECT_STREQ(e.what(), "sale_retained");
    }
}

// The exception leaves the nested unit, passes through the outer job uncaught and comes out of the
// awaited task. Both rows must be gone, the outer one included, although its INSERT succeeded.
TEST_F(LocalStoreTest, InnerFailureRollsBackTheOuterUnitAndReachesTheCallerUnchanged) {
    auto job = [](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO device_state(key,value) VALUES('outer','1')");
        sql::withTransaction(db, [](SQLite::Database& d) {
            sql::exec(d, "INSERT INTO device_state(key,value) VALUES('inner','1')");
            throw DomainError("inner_failed", "Échec interne.");
        });
    };
    try {
        awaitTask(_store->transaction(job));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "inner_failed");
    }
    EXPECT_EQ(count("device_state"), 0);
}

// The outer job swallows the inner exception and returns normally, which would usually mean a
// commit. A nested unit cannot be undone on its own, so the whole unit is lost and the caller is
// told through TransactionAborted instead of being left to believe that 'outer' was stored.
TEST_F(LocalStoreTest, InnerFailureCaughtByTheOuterUnitStillCommitsNothing) {
    auto job = [](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO device_state(key,value) VALUES('outer','1')");
        try {
            sql::withTransaction(db, [](SQLite::Database& d) {
                sql::exec(d, "INSERT INTO device_state(key,value) VALUES('inner','1')");
                throw DomainError("inner_failed", "Échec interne.");
            });
        } catch (const DomainError&) {
        }
    };
    EXPECT_THROW(awaitTask(_store->transaction(job)), sql::TransactionAborted);
    EXPECT_EQ(count("device_state"), 0);
}

TEST_F(LocalStoreTest, AfterACaughtInnerFailureEveryLaterStatementOfTheUnitFailsAndNothingIsCommitted) {
    // What the outer unit tries after catching the inner failure, each of which must fail.
    const std::vector<std::pair<const char*, std::function<void(SQLite::Database&)>>> laterSteps = {
        {"write",
         [](SQLite::Database& d) {
             sql::exec(d, "INSERT INTO device_state(key,value) VALUES('after','1')");
         }},
        {"read",
         [](SQLite::Database& d) {
             (void)sql::selectAll(d, "SELECT key FROM device_state");
         }},
        {"statementByHand",
         [](SQLite::Database& d) {
             // This goes round the sql helpers, so a check made only inside them would not stop
             // it. If the inner failure had merely ended the transaction, SQLite would be back in
             // autocommit mode and this row would be committed by itself.
             SQLite::Statement(d, "INSERT INTO device_state(key,value) VALUES('raw','1')").exec();
         }},
        {"newNestedUnit",
         [](SQLite::Database& d) {
             // Opening another unit must not begin a new transaction that could commit while the
             // outer one is already lost.
             sql::withTransaction(d, [](SQLite::Database& inner) {
                 sql::exec(inner, "INSERT INTO device_state(key,value) VALUES('nested','1')");
             });
         }},
    };
    for (const auto& [name, step] : laterSteps) {
        bool laterStepFailed = false;
        // The flag is written on the worker and read here only after awaitTask has returned. The
        // step is copied through an init-capture because a structured binding cannot be captured
        // by its plain name before C++20.
        auto job = [&laterStepFailed, step = step](SQLite::Database& db) {
            sql::exec(db, "INSERT INTO device_state(key,value) VALUES('outer','1')");
            try {
                sql::withTransaction(db, [](SQLite::Database& d) {
                    sql::exec(d, "INSERT INTO device_state(key,value) VALUES('inner','1')");
                    throw DomainError("inner_failed", "Échec interne.");
                });
            } catch (const DomainError&) {
            }
            try {
                step(db);
            } catch (const std::exception&) {
                // The steps may fail with different exception types, so only the fact of the
                // failure is recorded. Swallowing it here also checks that the unit still ends in
                // TransactionAborted when the job itself returns normally.
                laterStepFailed = true;
            }
        };
        EXPECT_THROW(awaitTask(_store->transaction(job)), sql::TransactionAborted) << name;
        EXPECT_TRUE(laterStepFailed) << name;
        EXPECT_EQ(count("device_state"), 0) << name;
        // The connection is whole again for the next unit.
        awaitTask(_store->transaction(
            [](SQLite::Database& db) { sql::exec(db, "INSERT INTO device_state(key,value) VALUES('next','1')"); }));
        EXPECT_EQ(count("device_state"), 1) << name;
        // Removes 'next', otherwise the following step would find one row where it expects none.
        awaitTask(_store->run([](SQLite::Database& db) { sql::exec(db, "DELETE FROM device_state"); }));
    }
}

TEST_F(LocalStoreTest, NestedUnitsCommitTogether) {
    awaitTask(_store->transaction([](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO device_state(key,value) VALUES('outer','1')");
        sql::withTransaction(db, [](SQLite::Database& d) {
            EXPECT_TRUE(sql::inTransaction(d));
            sql::exec(d, "INSERT INTO device_state(key,value) VALUES('inner','1')");
        });
        // The end of the inner unit must leave the transaction open. Had it committed, this would
        // be false and a later failure of the outer unit could no longer undo 'inner'.
        EXPECT_TRUE(sql::inTransaction(db));
    }));
    EXPECT_EQ(count("device_state"), 2);
}

// QCoro tasks start when they are created, so the twenty writes are already handed to the store
// when close is called, though none has been awaited. Each must still succeed when its result is
// collected after the close.
TEST_F(LocalStoreTest, CloseDrainsQueuedJobsAndLaterCallsFailCleanly) {
    std::vector<QCoro::Task<>> queued;
    for (int i = 0; i < 20; ++i) {
        queued.push_back(_store->setMeta("k" + std::to_string(i), "v"));
    }
    awaitTask(_store->close());
    for (auto& task : queued) {
        awaitTask(std::move(task));
    }
    EXPECT_TRUE(_store->closed());
    try {
        awaitTask(_store->meta("k1"));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "journal_closed");
    }
    // Closing a store that is already closed must complete without an error.
    awaitTask(_store->close());

    // A second store on the same file shows that the last queued write, k19, reached the disk and
    // not just its caller.
    LocalStore again(path("j.sqlite"));
    EXPECT_EQ(awaitTask(again.meta("k19")), std::optional<std::string>("v"));
}

// A value the reader or the worker gives the test thread, waited for without the test's event loop (the jobs
// run on their own threads): a job that waits for the other thread shows as a time-out, not a hang.
bool arrives(std::future<void>& signal) {
    // Twenty seconds is a ceiling, not a delay: wait_for returns as soon as the promise is set,
    // and gives false only when the time has run out.
    return signal.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Takes the connection instead of the store, so it can be called inside any job and counts what
// that job's own connection sees: 0 before the commit of 'written', 1 after it.
std::int64_t keyCount(SQLite::Database& db) {
    return sql::selectOne(db, "SELECT count(*) AS n FROM device_state WHERE key='written'").integer("n");
}

TEST_F(LocalStoreTest, AReadingRunsWhileAWriteIsUnderWayAndSeesOnlyWhatIsCommitted) {
    QThread* const worker = awaitTask(_store->run([](SQLite::Database&) { return QThread::currentThread(); }));
    test::JobGate gate;
    auto write = _store->transaction([hold = gate.holder()](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO device_state(key,value) VALUES('written','1')");
        hold();
    });
    // Without this wait the reading could run before the INSERT, and the 0 expected below would
    // prove nothing about isolation.
    ASSERT_TRUE(gate.reached());

    // The worker is held inside its transaction: the reading neither waits for it nor sees its row.
    const auto [reader, seen] = awaitTask(_store->read([](SQLite::Database& db) {
        return std::pair<QThread*, std::int64_t>(QThread::currentThread(), keyCount(db));
    }));
    EXPECT_NE(reader, worker);
    EXPECT_EQ(seen, 0);
    // Has to come before the write is awaited, because the job returns only once it is let go.
    gate.open();
    awaitTask(std::move(write));
    // A new reading starts from a new snapshot, so the row committed in the meantime is now
    // visible.
    EXPECT_EQ(awaitTask(_store->read([](SQLite::Database& db) { return keyCount(db); })), 1);
    // It only reads.
    EXPECT_THROW(awaitTask(_store->read([](SQLite::Database& db) {
                     sql::exec(db, "INSERT INTO device_state(key,value) VALUES('other','1')");
                 })),
                 SQLite::Exception);
}

TEST_F(LocalStoreTest, AWriteCommitsWhileAReadingIsUnderWay) {
    // Gives the held reading a row to stop on. With an empty table the first step would finish the
    // statement and release its snapshot. The key differs from 'written', so keyCount ignores it.
    awaitTask(_store->setMeta("before", "1"));
    test::JobGate gate;
    auto held = _store->read([hold = gate.holder()](SQLite::Database& db) {
        // A statement stepped and not finished keeps the reading's snapshot open.
        SQLite::Statement rows(db, "SELECT key FROM device_state");
        rows.executeStep();
        hold();
        // Runs after the write has committed, but while rows is still unfinished on the same
        // connection, so it shares the older snapshot.
        return keyCount(db);
    });
    ASSERT_TRUE(gate.reached());

    std::promise<void> commit;
    std::future<void> committed = commit.get_future();
    auto write = _store->transaction([&commit](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO device_state(key,value) VALUES('written','1')");
        return &commit;
    });
    // The write job returns once committed; its continuation waits for the test's loop, the commit does not.
    auto marker = _store->run([&commit](SQLite::Database&) { commit.set_value(); });
    // The marker is queued behind the write on the single worker, so its signal means that the
    // transaction has ended. The reading's gate is still shut at this point, which is what proves
    // that the commit did not wait for it.
    EXPECT_TRUE(arrives(committed)) << "the write waited for the reading";
    gate.open();
    EXPECT_EQ(awaitTask(std::move(held)), 0); // its snapshot predates the write
    awaitTask(std::move(write));
    awaitTask(std::move(marker));
    EXPECT_EQ(awaitTask(_store->read([](SQLite::Database& db) { return keyCount(db); })), 1);
}

// What a receipt waits for is read beside a long reading of the lists and a write under way, on a thread of its
// own, and sees only what is committed; it closes with the store like the other readings.
TEST_F(LocalStoreTest, AReadingAtOnceWaitsNeitherForTheListsReadingNorForTheWorker) {
    awaitTask(_store->setMeta("k", "v"));
    QThread* const worker = awaitTask(_store->run([](SQLite::Database&) { return QThread::currentThread(); }));
    // One gate occupies the thread of the ordinary readings and the other the worker, so the
    // prompt reading can finish only on a third thread. Both must be reached first, or it might
    // simply slip in ahead of them.
    test::JobGate listGate;
    test::JobGate writeGate;
    auto list = _store->read([hold = listGate.holder()](SQLite::Database&) {
        hold();
        return QThread::currentThread();
    });
    auto write = _store->transaction([hold = writeGate.holder()](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO device_state(key,value) VALUES('written','1')");
        hold();
    });
    ASSERT_TRUE(listGate.reached());
    ASSERT_TRUE(writeGate.reached());

    const auto [prompt, seen] = awaitTask(_store->readAtOnce([](SQLite::Database& db) {
        return std::pair<QThread*, std::int64_t>(QThread::currentThread(), keyCount(db));
    }));
    // The worker's INSERT has run but its transaction is still open, so the row must not show.
    EXPECT_EQ(seen, 0);
    listGate.open();
    writeGate.open();
    QThread* const lists = awaitTask(std::move(list));
    awaitTask(std::move(write));
    EXPECT_NE(prompt, worker);
    EXPECT_NE(prompt, lists);
    EXPECT_EQ(awaitTask(_store->readAtOnce([](SQLite::Database& db) { return keyCount(db); })), 1);
    EXPECT_THROW(awaitTask(_store->readAtOnce([](SQLite::Database& db) {
                     sql::exec(db, "INSERT INTO device_state(key,value) VALUES('other','1')");
                 })),
                 SQLite::Exception);

    // Started before the close and awaited after it: the reading must still run against the open
    // journal and count the one committed row.
    auto queued = _store->readAtOnce([](SQLite::Database& db) { return keyCount(db); });
    awaitTask(_store->close());
    EXPECT_EQ(awaitTask(std::move(queued)), 1);
    try {
        awaitTask(_store->readAtOnce([](SQLite::Database&) { return 0; }));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "journal_closed");
    }
}

// The same promise as for writes: the ten readings handed over before close each return the real
// count of 1, and one asked for afterwards is refused with journal_closed.
TEST_F(LocalStoreTest, ReadingsQueuedBeforeCloseFinishAndLaterOnesFailCleanly) {
    awaitTask(_store->setMeta("k", "v"));
    std::vector<QCoro::Task<std::int64_t>> queued;
    for (int i = 0; i < 10; ++i) {
        queued.push_back(_store->read([](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT count(*) AS n FROM device_state WHERE key='k'").integer("n");
        }));
    }
    awaitTask(_store->close());
    for (auto& task : queued) {
        EXPECT_EQ(awaitTask(std::move(task)), 1);
    }
    try {
        awaitTask(_store->read([](SQLite::Database&) { return 0; }));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "journal_closed");
    }
}

TEST_F(LocalStoreTest, DestroyingTheStoreWithWorkInFlightWaitsForIt) {
    auto pending = _store->setMeta("late", "1");
    // Destroys the store while the write may still be queued or running. The task outlives the
    // store and must still complete when it is awaited on the next line.
    _store.reset();
    awaitTask(std::move(pending));
    LocalStore again(path("j.sqlite"));
    EXPECT_EQ(awaitTask(again.meta("late")), std::optional<std::string>("1"));
}

TEST_F(LocalStoreTest, OpeningFailureFailsTheCallAndIsRetriedByTheNextOne) {
    {
        // A plain connection creates the file before the store has opened it, and closes at the
        // end of the block. Its version is one above the highest this code knows, so the store
        // must refuse it.
        SQLite::Database db(stdPath("j.sqlite"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA user_version = " + std::to_string(schema::kVersion + 1) + ";");
    }
    try {
        awaitTask(_store->meta("x"));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "journal_version_unsupported");
    }
    {
        // Version 0 is what SQLite gives a new database, so the store can now set up its schema in
        // this file.
        SQLite::Database db(stdPath("j.sqlite"), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA user_version = 0;");
    }
    // The same store object is used again, which shows that the failed opening was not remembered.
    // The empty result means the key is absent, as opposed to an error.
    EXPECT_EQ(awaitTask(_store->meta("x")), std::nullopt);
}

TEST_F(LocalStoreTest, StatementFailureHookFailsTheChosenStatementOnly) {
    // Counting starts from this call and each setMeta counts as one statement: "a" is the first
    // and passes, "b" is the second and fails, "c" is the third and passes. The failure therefore
    // strikes once and does not stay on.
    awaitTask(_store->failStatementAt(2));
    awaitTask(_store->setMeta("a", "1"));
    EXPECT_THROW(awaitTask(_store->setMeta("b", "1")), SQLite::Exception);
    awaitTask(_store->setMeta("c", "1"));
    // Switches the hook off before the values are read back.
    awaitTask(_store->failStatementAt(0));
    EXPECT_EQ(awaitTask(_store->meta("a")), std::optional<std::string>("1"));
    EXPECT_EQ(awaitTask(_store->meta("b")), std::nullopt);
    EXPECT_EQ(awaitTask(_store->meta("c")), std::optional<std::string>("1"));
}

namespace {

// Walks SQLite's own list of the statements prepared on this connection and not yet finalized.
// Passing null gives the first one, and a null result marks the end.
int preparedStatements(SQLite::Database& db) {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.getHandle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db.getHandle(), s)) {
        ++count;
    }
    return count;
}

} // namespace

// With a cache, a statement run again is the one prepared the first time, reset with its parameters cleared:
// a later run binding fewer values writes NULL, as a fresh statement would, and a failed run leaves the
// statement usable. Without a cache nothing stays prepared.
TEST(StatementCacheTest, AStatementRunAgainIsPreparedOnceAndStartsFromCleanParameters) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sql::exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    EXPECT_EQ(preparedStatements(db), 0);
    {
        // The calls below are given only db: the cache takes effect by existing for that
        // connection, and the block bounds its life so that its release can be checked afterwards.
        sql::StatementCache cache(db);
        const char* insert = "INSERT INTO t(a,b) VALUES(?,?)";
        sql::exec(db, insert, {1, "un"});
        // Taken as a baseline instead of assuming a number; the runs that follow must not add to
        // it.
        const int afterFirst = preparedStatements(db);
        for (int i = 2; i <= 5; ++i) {
            sql::exec(db, insert, {i, "x"});
        }
        // Only the first parameter is bound. Resetting a statement in SQLite keeps its bindings,
        // so without an explicit clear row 6 would inherit the "x" of row 5.
        sql::exec(db, insert, {6});
        EXPECT_EQ(preparedStatements(db), afterFirst);
        EXPECT_TRUE(sql::selectOne(db, "SELECT b FROM t WHERE a=?", {6}).isNull("b"));
        // Key 1 is taken, so the cached INSERT fails. The next line runs the same statement again
        // for key 7, which works only if the failed run was reset.
        EXPECT_THROW(sql::exec(db, insert, {1, "twice"}), SQLite::Exception);
        sql::exec(db, insert, {7, "sept"});
        // Keys 1 to 7 are present; the rejected duplicate added nothing.
        EXPECT_EQ(sql::selectOne(db, "SELECT count(*) AS n FROM t", {}).integer("n"), 7);
        sql::withTransaction(db, [&](SQLite::Database& d) { sql::exec(d, insert, {8, "huit"}); });
        EXPECT_EQ(sql::selectOne(db, "SELECT b FROM t WHERE a=?", {8}).text("b"), "huit");
    }
    // The cache gave its statements back, so the connection can close.
    EXPECT_EQ(preparedStatements(db), 0);
    sql::exec(db, "INSERT INTO t(a,b) VALUES(?,?)", {9, "neuf"});
    EXPECT_EQ(preparedStatements(db), 0);
}

// How many rows of each table a store's writes changed: the counters move with the tables a write touches and
// with nothing else, a table emptied by a DELETE without WHERE included; a commit by another connection to the
// file moves the counter of every table, once.
TEST_F(LocalStoreTest, ChangeCountersMoveWithTheTablesEachWriteTouches) {
    // A store apart from the fixture's, which runs no job in this test and so makes no commit that
    // could disturb the counters.
    auto store = LocalStore::file(path("j.sqlite"));
    const LocalStore::ChangeCounters opened = awaitTask(store->changeCounters());
    EXPECT_EQ(opened.at(""), 1u);
    // Takes fresh counters and names the entries that are new or differ from the earlier ones. A
    // caller must renew its earlier copy before each write it wants to judge alone, or older
    // changes are reported again.
    const auto moved = [&](const LocalStore::ChangeCounters& before) {
        const LocalStore::ChangeCounters after = awaitTask(store->changeCounters());
        std::set<std::string> tables;
        for (const auto& [table, count] : after) {
            const auto it = before.find(table);
            if (it == before.end() || it->second != count) {
                tables.insert(table);
            }
        }
        return tables;
    };

    awaitTask(store->setMeta("sequence", "3"));
    EXPECT_EQ(moved(opened), std::set<std::string>{"device_state"});
    auto now = awaitTask(store->changeCounters());
    (void)awaitTask(store->meta("sequence"));
    (void)awaitTask(store->pendingCount());
    EXPECT_TRUE(moved(now).empty()) << "a reading changes nothing";

    now = awaitTask(store->changeCounters());
    awaitTask(store->run([](SQLite::Database& db) {
        sql::exec(db, "INSERT INTO catalog(variant_id,sequence,snapshot) VALUES('v',1,'{}')");
    }));
    EXPECT_EQ(moved(now), std::set<std::string>{"catalog"});

    // A catalogue replaced by another of the same generation (a product's stock moved, one left) moves the
    // catalogue's counters alone (its rows and their revisions): the lists of the documents are not read again
    // for it.
    const auto product = [](const char* variant, int sequence) {
        return nlohmann::json{{"variant_id", variant}, {"sequence", sequence}, {"name", "Savon"}};
    };
    awaitTask(store->replaceCatalog({product("v-1", 1), product("v-2", 1)}, 7));
    now = awaitTask(store->changeCounters());
    // Product v-1 goes from sequence 1 to 2 and v-2 is left out, so one row remains. The second
    // argument stays at 7, which makes this a replacement within the same generation.
    awaitTask(store->replaceCatalog({product("v-1", 2)}, 7));
    EXPECT_EQ(moved(now), (std::set<std::string>{"catalog", "catalog_changes"}));
    EXPECT_EQ(awaitTask(store->catalog()).size(), 1u);

    now = awaitTask(store->changeCounters());
    // SQLite can clear a whole table without visiting its rows, and then does not call its update
    // hook. A counter fed by that hook alone would miss this write.
    awaitTask(store->run([](SQLite::Database& db) { sql::exec(db, "DELETE FROM catalog"); }));
    EXPECT_EQ(moved(now), std::set<std::string>{"catalog"});
    EXPECT_EQ(awaitTask(store->catalog()).size(), 0u);

    // Another connection: its reading moves nothing, its commit the counter of every table, and only once.
    now = awaitTask(store->changeCounters());
    // A plain connection stands in for another program using the file; 5000 is how many
    // milliseconds it waits on a lock before giving up.
    SQLite::Database other(stdPath("j.sqlite"), SQLite::OPEN_READWRITE, 5000);
    EXPECT_EQ(sql::selectOne(other, "SELECT value FROM device_state WHERE key='sequence'").text("value"), "3");
    EXPECT_TRUE(moved(now).empty());
    sql::exec(other, "INSERT INTO device_state(key,value) VALUES('ui_language','en')");
    EXPECT_EQ(moved(now), std::set<std::string>{""});
    now = awaitTask(store->changeCounters());
    awaitTask(store->setMeta("theme_mode", "dark"));
    // The other connection's commit is already part of the copy taken just before, so the store's
    // own write shows under its table alone.
    EXPECT_EQ(moved(now), std::set<std::string>{"device_state"});
    awaitTask(store->close());
}

} // namespace
} // namespace tlr
