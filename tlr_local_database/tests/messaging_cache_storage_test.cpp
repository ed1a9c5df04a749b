/*
 * Checks the storage rules of the messaging_cache table: when a write changes a row, how long an
 * entry lives, which entries are evicted when the table is full, and what each purge removes. The
 * storage functions take the database and the current time in milliseconds as arguments, so
 * boundaries can be tested to the millisecond without waiting. Rows are inspected with direct SQL,
 * because reading through the cache can itself touch or delete an entry. The last test goes
 * through LocalStore, which supplies the time from its own clock.
 */
#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/messaging_cache_storage.h"
#include "tlr_local_database/schema.h"

#include <gtest/gtest.h>

using namespace tlr;
using namespace tlr::messaging_cache_storage;
using test::awaitTask;

namespace {

// Milliseconds since the Unix epoch. The store's test clock counts microseconds, hence the factor
// of 1000 in the last test.
constexpr std::int64_t kNow = 1'780'000'000'000;

// Builds a write with a payload of the given size. The fingerprint is set independently of the
// payload, and it is the fingerprint that decides whether a write counts as a change. The area is
// fixed, which is why the helpers below can name it or leave it out.
MessagingCacheWrite entry(std::string key, std::string fingerprint = "f1", std::string scope = "s",
                          std::string owner = "o", std::size_t size = 4) {
    return MessagingCacheWrite{.area = "media-thumbnails",
                               .fingerprint = std::move(fingerprint),
                               .key = std::move(key),
                               .owner = std::move(owner),
                               .payload = sql::Blob(size, 0x5a),
                               .scope = std::move(scope)};
}

class MessagingCacheStorageTest : public test::TempDirTest {
protected:
    // Opens a journal in the test's temporary directory; the messaging_cache table is ready for
    // use as soon as this returns.
    void SetUp() override { _db = schema::openJournal(stdPath("journal.sqlite")); }
    SQLite::Database& db() { return *_db; }

    // Scope, area and key identify a row. The owner is a plain column, so a write by another owner
    // reaches the same row.
    sql::Row stored(const std::string& key, const std::string& scope = "s") {
        return sql::selectOne(db(),
                              "SELECT owner,fingerprint,saved_at,touched_at,size FROM messaging_cache WHERE scope=? "
                              "AND area='media-thumbnails' AND cache_key=?",
                              {scope, key});
    }
    std::int64_t count() { return sql::selectOne(db(), "SELECT COUNT(*) AS n FROM messaging_cache").integer("n"); }
    // Unlike readMessagingCache, this neither expires nor touches the row, so it can show whether
    // an entry was really deleted.
    bool has(const std::string& key, const std::string& scope = "s") {
        return sql::selectOptional(db(), "SELECT 1 FROM messaging_cache WHERE scope=? AND cache_key=?", {scope, key})
            .has_value();
    }

private:
    std::unique_ptr<SQLite::Database> _db;
};

} // namespace

TEST_F(MessagingCacheStorageTest, UnchangedContentWritesNothingAndChangedContentKeepsTheOwner) {
    // The return value tells whether the row was written.
    EXPECT_TRUE(writeMessagingCache(db(), entry("k"), kNow));
    // Same fingerprint a day later: nothing moves, so the entry still expires 30 days after its first write.
    EXPECT_FALSE(writeMessagingCache(db(), entry("k", "f1", "s", "other"), kNow + 86'400'000));
    EXPECT_EQ(stored("k").integer("saved_at"), kNow);
    EXPECT_EQ(stored("k").integer("touched_at"), kNow);

    // A new fingerprint replaces the content, the size and both times. The write names "other" as
    // owner, yet the row keeps the owner of its first write.
    EXPECT_TRUE(writeMessagingCache(db(), entry("k", "f2", "s", "other", 9), kNow + 5));
    const auto row = stored("k");
    EXPECT_EQ(row.text("owner"), "o");
    EXPECT_EQ(row.text("fingerprint"), "f2");
    EXPECT_EQ(row.integer("saved_at"), kNow + 5);
    EXPECT_EQ(row.integer("touched_at"), kNow + 5);
    EXPECT_EQ(row.integer("size"), 9);
}

TEST_F(MessagingCacheStorageTest, LifetimeBoundaryAndTouchInterval) {
    writeMessagingCache(db(), entry("k"), kNow);
    // A read exactly one touch interval after the last touch leaves touched_at alone; one
    // millisecond later it moves. Frequent reads therefore do not cause a write each time.
    ASSERT_TRUE(readMessagingCache(db(), "s", "media-thumbnails", "k", kNow + kTouchIntervalMillis));
    EXPECT_EQ(stored("k").integer("touched_at"), kNow);
    const auto read = readMessagingCache(db(), "s", "media-thumbnails", "k", kNow + kTouchIntervalMillis + 1);
    ASSERT_TRUE(read);
    // Touching does not alter the save time, from which the lifetime is counted.
    EXPECT_EQ(read->savedAt, kNow);
    EXPECT_EQ(read->payload.blob(), sql::Blob(4, 0x5a));
    EXPECT_EQ(stored("k").integer("touched_at"), kNow + kTouchIntervalMillis + 1);

    // The limit is inclusive: the entry is still served at exactly its lifetime and gone one
    // millisecond later, although it was touched in between.
    EXPECT_TRUE(readMessagingCache(db(), "s", "media-thumbnails", "k", kNow + kLifetimeMillis));
    EXPECT_FALSE(readMessagingCache(db(), "s", "media-thumbnails", "k", kNow + kLifetimeMillis + 1));
    // The read that found the entry expired also removed its row.
    EXPECT_FALSE(has("k"));
    EXPECT_FALSE(readMessagingCache(db(), "s", "media-thumbnails", "missing", kNow));
}

TEST_F(MessagingCacheStorageTest, AWriteExpiresOldEntries) {
    writeMessagingCache(db(), entry("old"), kNow);
    writeMessagingCache(db(), entry("kept"), kNow + 1);
    // At this moment "old" is one millisecond past its lifetime, while "kept", saved one
    // millisecond later, is exactly at the limit and stays.
    writeMessagingCache(db(), entry("new"), kNow + kLifetimeMillis + 1);
    EXPECT_FALSE(has("old"));
    EXPECT_TRUE(has("kept"));
}

TEST_F(MessagingCacheStorageTest, OversizedSealedPayloadIsSkipped) {
    EXPECT_TRUE(writeMessagingCache(db(), entry("max", "f", "s", "o", kMaxSealedBytes), kNow));
    // One byte over the limit gives false and no exception, so a caller has to look at the result
    // to know that nothing was kept.
    EXPECT_FALSE(writeMessagingCache(db(), entry("over", "f", "s", "o", kMaxSealedBytes + 1), kNow));
    EXPECT_TRUE(has("max"));
    EXPECT_FALSE(has("over"));
}

TEST_F(MessagingCacheStorageTest, The513thEntryEvictsTheLeastRecentlyTouchedThenByScopeAreaKey) {
    // Two entries share the oldest time: the smaller scope goes first, then within a scope the smaller key.
    writeMessagingCache(db(), entry("b", "f", "s2"), kNow);
    // The three oldest rows go in as b, z, a but have to leave as z, a, b, so insertion order
    // cannot produce the expected result by accident.
    writeMessagingCache(db(), entry("z", "f", "s1"), kNow);
    writeMessagingCache(db(), entry("a", "f", "s2"), kNow);
    // With the three rows above, 509 more fill the table to its limit of 512.
    for (int i = 0; i < 509; ++i) {
        writeMessagingCache(db(), entry("e" + std::to_string(i)), kNow + 10);
    }
    EXPECT_EQ(count(), 512);
    writeMessagingCache(db(), entry("n1"), kNow + 20);
    EXPECT_EQ(count(), 512);
    // z goes first although its key is the greatest, because scope s1 sorts before s2.
    EXPECT_FALSE(has("z", "s1"));
    EXPECT_TRUE(has("a", "s2"));
    writeMessagingCache(db(), entry("n2"), kNow + 20);
    // Within s2 and at equal times, a sorts before b.
    EXPECT_FALSE(has("a", "s2"));
    EXPECT_TRUE(has("b", "s2"));
    // The entry just written goes when it is itself the least recently touched.
    writeMessagingCache(db(), entry("past"), kNow - 1);
    // Its time is one millisecond older than that of b, the oldest remaining row, so eviction
    // picks the newcomer and b survives.
    EXPECT_FALSE(has("past"));
    EXPECT_TRUE(has("b", "s2"));
}

TEST_F(MessagingCacheStorageTest, TheTotalSealedSizeIsBoundedToo) {
    // Rows whose recorded size stands for large payloads: the bound counts the recorded sizes.
    for (int i = 0; i < 3; ++i) {
        // Inserted directly because a normal write records the payload's real length. The save
        // times are equal and touched_at rises with i, which makes big0 the first to go.
        sql::exec(
            db(),
            "INSERT INTO messaging_cache(owner,scope,area,cache_key,payload,fingerprint,saved_at,touched_at,size) "
            "VALUES('o','s','media-thumbnails',?,X'00','f',?,?,?)",
            {"big" + std::to_string(i), kNow, kNow + i, 50'000'000});
    }
    writeMessagingCache(db(), entry("new"), kNow + 10);
    // 150 MB recorded: the least recently touched goes, and 100 MB plus the new entry fit.
    EXPECT_FALSE(has("big0"));
    EXPECT_TRUE(has("big1"));
    EXPECT_TRUE(has("big2"));
    EXPECT_TRUE(has("new"));
}

TEST_F(MessagingCacheStorageTest, AFailedStepLeavesTheTableAsItWas) {
    writeMessagingCache(db(), entry("k"), kNow);
    const std::int64_t entries = count();
    // Every one of the four positions has to throw, so a changing write must run at least four
    // statements for this test to hold.
    for (int n = 1; n <= 4; ++n) {
        {
            // The inner block ends the injected failure before the checks below run their own
            // queries.
            sql::StatementFailure failure(db(), n);
            // The fingerprint has to differ from f1; with an unchanged one the write would return
            // early and leave nothing to roll back.
            EXPECT_ANY_THROW(writeMessagingCache(db(), entry("k", "f" + std::to_string(n), "s", "o", 7), kNow + 9));
        }
        EXPECT_EQ(stored("k").text("fingerprint"), "f1") << n;
        EXPECT_EQ(count(), entries);
    }
}

TEST_F(MessagingCacheStorageTest, Purges) {
    writeMessagingCache(db(), entry("media:1:aa", "f", "s", "emp"), kNow);
    writeMessagingCache(db(), entry("MEDIA:1:bb", "f", "s", "emp"), kNow);
    writeMessagingCache(db(), entry("media:10:aa", "f", "s", "emp"), kNow);
    writeMessagingCache(db(), entry("media:1:aa", "f", "other", "emp"), kNow);
    writeMessagingCache(db(), entry("media:1:aa", "f", "third", "someone"), kNow);
    // The colon that ends the prefix keeps media:10: out of the match, and the same key in another
    // scope is left alone.
    purgeMessagingPrefix(db(), "s", "media-thumbnails", "media:1:");
    // LIKE ignores ASCII case.
    EXPECT_FALSE(has("media:1:aa"));
    EXPECT_FALSE(has("MEDIA:1:bb"));
    EXPECT_TRUE(has("media:10:aa"));
    EXPECT_TRUE(has("media:1:aa", "other"));

    // The last argument is the scope to keep: the owner's rows go from the other scopes but stay
    // in s. The row in "third" survives because it belongs to someone else.
    purgeMessagingOwner(db(), "emp", "s");
    EXPECT_TRUE(has("media:10:aa"));
    EXPECT_FALSE(has("media:1:aa", "other"));
    EXPECT_TRUE(has("media:1:aa", "third"));

    // Clears the area within one scope, whoever owns the rows.
    purgeMessagingArea(db(), "s", "media-thumbnails");
    EXPECT_FALSE(has("media:10:aa"));
    EXPECT_TRUE(has("media:1:aa", "third"));
}

TEST_F(MessagingCacheStorageTest, StoreOperationsRunOnTheWorkerWithTheStoreClock) {
    auto clock = std::make_shared<test::TestClock>(kNow * 1000);
    auto store = LocalStore::file(path("store.sqlite"), clock);
    EXPECT_TRUE(awaitTask(store->writeMessagingCache(entry("k"))));
    // The clock advances in microseconds, so this puts the entry exactly at its lifetime, where it
    // can still be read.
    clock->advanceWall(kLifetimeMillis * 1000);
    const auto read = awaitTask(store->readMessagingCache("s", "media-thumbnails", "k"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->savedAt, kNow);
    // 1000 microseconds are the one millisecond that takes the entry past its limit.
    clock->advanceWall(1000);
    EXPECT_FALSE(awaitTask(store->readMessagingCache("s", "media-thumbnails", "k")));
    awaitTask(store->writeMessagingCache(entry("a")));
    awaitTask(store->removeMessagingCache("s", "media-thumbnails", "a"));
    EXPECT_FALSE(awaitTask(store->readMessagingCache("s", "media-thumbnails", "a")));
}
