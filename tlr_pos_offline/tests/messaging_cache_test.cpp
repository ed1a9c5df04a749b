/*
 * Runs the encrypted message cache against a SQLite file in a temporary directory. The tests write
 * through the cache, then read or damage the table behind it through the same store, so both the
 * returned value and the row left on disk are checked. A test clock supplies the time, which lets
 * a test cross a 30-day lifetime without waiting. The helpers wait for each task to end, so the
 * steps of a test run strictly in order.
 */
#include "tlr_pos_offline/messaging_cache.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/local_store.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace tlr;
using nlohmann::json;
using test::awaitTask;

namespace {

constexpr std::int64_t kNowMicros = 1'780'000'000'000'000;
// The fingerprint test builds this key again as 32 characters of '\x11', so the two must change
// together.
const std::string kKey = crypto::base64Encode(crypto::Bytes(32, 0x11));
const std::string kOtherKey = crypto::base64Encode(crypto::Bytes(32, 0x22));

class MessagingCacheTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // Built in order of dependence: the store takes the clock and the cache takes the store.
        // The cache gets no clock of its own here, so time moved by a test reaches it through the
        // store.
        _clock = std::make_shared<test::TestClock>(kNowMicros);
        _store = std::shared_ptr<LocalStore>(LocalStore::file(path("journal.sqlite"), _clock));
        _cache = std::make_unique<MessagingCache>(_store, kKey);
    }

    MessagingCache& cache() { return *_cache; }
    LocalStore& store() { return *_store; }
    test::TestClock& clock() { return *_clock; }
    std::shared_ptr<LocalStore> sharedStore() { return _store; }

    std::optional<QByteArray> read(const std::string& key, const std::string& scope = "scope") {
        return awaitTask(cache().bytes(scope, "area", key));
    }
    void save(const std::string& key, QByteArray bytes) {
        awaitTask(cache().saveBytes("owner", "scope", "area", key, std::move(bytes)));
    }
    // Looks at the table directly, because a read through the cache deletes an entry that does not
    // open and would hide what was stored. length(payload) is the sealed length.
    std::optional<sql::Row> row(const std::string& key, const std::string& scope = "scope") {
        return awaitTask(store().run([key, scope](SQLite::Database& db) {
            return sql::selectOptional(db,
                                       "SELECT saved_at,touched_at,size,fingerprint,length(payload) AS length FROM "
                                       "messaging_cache WHERE scope=? AND area='area' AND cache_key=?",
                                       {scope, key});
        }));
    }
    // Inverts one bit and leaves the fingerprint and size columns alone. The statements match on
    // the cache key only, so the update would change that key in every scope that holds it.
    void flipByte(std::string key, std::size_t index) {
        awaitTask(store().run([key, index](SQLite::Database& db) {
            auto payload =
                sql::selectOne(db, "SELECT payload FROM messaging_cache WHERE cache_key=?", {key}).blob("payload");
            payload.at(index) ^= 0x01;
            sql::exec(db, "UPDATE messaging_cache SET payload=? WHERE cache_key=?", {payload, key});
        }));
    }
    void sqlExec(std::string statement) {
        awaitTask(store().run([statement](SQLite::Database& db) { sql::exec(db, statement); }));
    }

private:
    std::shared_ptr<test::TestClock> _clock;
    std::shared_ptr<LocalStore> _store;
    std::unique_ptr<MessagingCache> _cache;
};

} // namespace

TEST_F(MessagingCacheTest, SealsWithoutShowingTheContentAndOpensIt) {
    save("k", "bonjour le marché");
    const auto stored = row("k");
    ASSERT_TRUE(stored);
    // Sealing adds 28 bytes for nonce and tag, so 18 bytes of text are stored as 46.
    EXPECT_EQ(stored->integer("length"), 18 + 28); // "é" is two bytes
    const auto payload = awaitTask(store().run([](SQLite::Database& db) {
        return sql::selectOne(db, "SELECT payload FROM messaging_cache").blob("payload");
    }));
    EXPECT_EQ(std::string(payload.begin(), payload.end()).find("bonjour"), std::string::npos);
    // The fingerprint is the HMAC of the plain bytes under the key.
    EXPECT_EQ(stored->text("fingerprint"),
              crypto::base64Encode(crypto::hmacSha256(std::string(32, '\x11'), "bonjour le marché")));
    EXPECT_EQ(read("k"), QByteArray("bonjour le marché"));
    EXPECT_FALSE(read("missing"));
}

TEST_F(MessagingCacheTest, AnEntryThatDoesNotOpenReadsAsNothingAndIsDeleted) {
    // Moved to another key.
    save("k", "payload");
    // The sealed bytes are copied unchanged and only the key column differs, so a refusal shows
    // that the seal is tied to the key it was stored under. The row "k" stays intact for the next
    // copy.
    sqlExec("INSERT INTO messaging_cache SELECT owner,scope,area,'moved',payload,fingerprint,saved_at,touched_at,size "
            "FROM messaging_cache WHERE cache_key='k'");
    EXPECT_FALSE(read("moved"));
    EXPECT_FALSE(row("moved"));
    // Copied to another scope.
    sqlExec("INSERT INTO messaging_cache SELECT owner,'other',area,cache_key,payload,fingerprint,saved_at,touched_at,"
            "size FROM messaging_cache WHERE cache_key='k'");
    EXPECT_FALSE(read("k", "other"));
    EXPECT_FALSE(row("k", "other"));
    // Sealed under another cache key.
    MessagingCache other(sharedStore(), kOtherKey);
    EXPECT_FALSE(awaitTask(other.bytes("scope", "area", "k")));
    EXPECT_FALSE(row("k"));
    // One flipped byte of the ciphertext; a payload shorter than nonce and tag; a text instead of bytes.
    save("k", "payload");
    // "payload" seals to 7 + 28 = 35 bytes, so index 14 lies inside it.
    flipByte("k", 14);
    EXPECT_FALSE(read("k"));
    EXPECT_FALSE(row("k"));
    save("short", "x");
    sqlExec("UPDATE messaging_cache SET payload=X'00112233' WHERE cache_key='short'");
    EXPECT_FALSE(read("short"));
    EXPECT_FALSE(row("short"));
    save("text", "x");
    sqlExec("UPDATE messaging_cache SET payload='plain text' WHERE cache_key='text'");
    EXPECT_FALSE(read("text"));
    EXPECT_FALSE(row("text"));
}

TEST_F(MessagingCacheTest, UnchangedSaveKeepsSavedAtAndTheLifetimeCountsFromTheFirstWrite) {
    save("k", "same");
    clock().advanceWall(86'400'000'000LL);
    save("k", "same");
    // The clock counts microseconds and the column milliseconds. Had the second save renewed the
    // entry, this would be a day later.
    EXPECT_EQ(row("k")->integer("saved_at"), kNowMicros / 1000);
    // Exactly 30 days after the first write the entry is still returned; one millisecond later it is gone.
    clock().setUtcMicros(kNowMicros + 2'592'000'000'000LL);
    EXPECT_EQ(read("k"), QByteArray("same"));
    // The read just before, at the last valid moment, does not prolong the entry's life.
    clock().advanceWall(1000);
    EXPECT_FALSE(read("k"));
    EXPECT_FALSE(row("k"));
}

TEST_F(MessagingCacheTest, SizeLimitsAndTheWorkerThreshold) {
    QByteArray max(16'777'216, 'm');
    save("max", max);
    // The limit of 16,777,216 applies to the plain bytes; the size column holds the sealed length,
    // 28 more, and may exceed it.
    EXPECT_EQ(row("max")->integer("size"), 16'777'244);
    // One byte too many is no error for the caller: the save ends normally and writes no row.
    save("over", QByteArray(16'777'217, 'o'));
    EXPECT_FALSE(row("over"));
    EXPECT_EQ(read("max"), max);
    EXPECT_NE(cache().lastCryptoThread(), QThread::currentThread());

    save("inline", QByteArray(262'144, 'i'));
    EXPECT_EQ(cache().lastCryptoThread(), QThread::currentThread());
    save("worker", QByteArray(262'145, 'w'));
    EXPECT_NE(cache().lastCryptoThread(), QThread::currentThread());
    // A null thread would also differ from the current one, so this makes sure that some thread
    // was recorded.
    EXPECT_NE(cache().lastCryptoThread(), nullptr);
    // On reading, the sealed size decides: 262 116 plain bytes seal to 262 144 and open in place.
    save("edge", QByteArray(262'116, 'e'));
    ASSERT_TRUE(read("worker"));
    EXPECT_NE(cache().lastCryptoThread(), QThread::currentThread());
    ASSERT_TRUE(read("edge"));
    EXPECT_EQ(cache().lastCryptoThread(), QThread::currentThread());
}

TEST_F(MessagingCacheTest, JsonEntries) {
    awaitTask(cache().saveJson("owner", "scope", "area", "object", json{{"b", 1}, {"a", "é"}}));
    EXPECT_EQ(awaitTask(cache().json("scope", "area", "object")), json({{"a", "é"}, {"b", 1}}));
    // The stored text has its members in key order, without spaces and with "é" unescaped,
    // whatever order the caller gave them in.
    EXPECT_EQ(read("object"), QByteArray(R"({"a":"é","b":1})"));
    // A list, or bytes that are not UTF-8, read as nothing and the entry goes.
    save("list", "[1,2]");
    EXPECT_FALSE(awaitTask(cache().json("scope", "area", "list")));
    EXPECT_FALSE(row("list"));
    // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, which the closing quote
    // cannot continue.
    save("latin1", QByteArray("{\"a\":\"\xe9\"}"));
    EXPECT_FALSE(awaitTask(cache().json("scope", "area", "latin1")));
    EXPECT_FALSE(row("latin1"));
}

TEST_F(MessagingCacheTest, KeysAndFailures) {
    const std::string key = awaitTask(MessagingCache::newKey());
    crypto::Bytes raw;
    ASSERT_TRUE(crypto::base64Decode(key, raw));
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_NE(key, awaitTask(MessagingCache::newKey()));
    // The last one is well-formed Base64 of 16 bytes, so the decoded length is checked as well as
    // the encoding.
    for (const std::string& bad :
         std::vector<std::string>{"not base64!", "", crypto::base64Encode(crypto::Bytes(16, 1))}) {
        EXPECT_THROW(MessagingCache(sharedStore(), bad), DomainError) << bad;
    }
    // A database failure during a save reaches the caller and leaves the table as it was.
    save("k", "first");
    awaitTask(store().failStatementAt(2));
    EXPECT_ANY_THROW(save("k", "second"));
    // Zero turns the injected failure off, so the read shows what the failed save left behind.
    awaitTask(store().failStatementAt(0));
    EXPECT_EQ(read("k"), QByteArray("first"));
}
