/*
 * Checks that secrets written through an indexed wrapper come back whole or fail with a clear
 * code. The wrapper keeps small values under their own names, splits large ones into chunks
 * described by a manifest, and lists the keys in an index entry. Most tests write through it and
 * then inspect, damage or delete the entries of the in-memory store beneath, so they depend on
 * that layout and on the reserved names. The last two tests cover the scripted fake used elsewhere
 * and the machine's real keyring.
 */
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/secure_storage.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "tlr_contracts/crypto.h"

#include <gtest/gtest.h>

using namespace tlr;
using test::awaitTask;

namespace {

// Repeats 23 successive characters from the seed, 'a' to 'w' by default. Since 23 does not divide
// a size such as 2560 (23 × 111 = 2553), chunks of that kind start on different letters, and
// joining them in the wrong order would show.
std::string largeValue(std::size_t size, char seed = 'a') {
    std::string value;
    value.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        value += char(seed + int(i % 23));
    }
    return value;
}

// Only storage failures become a code. An std::invalid_argument passes through, which is why the
// tests on refused keys use EXPECT_THROW instead.
std::string failureCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const SecureStorageFailure& failure) {
        return failure.code();
    }
    return "none";
}

class IndexedSecureStorageTest : public ::testing::Test {
protected:
    // Shared with the wrapper so that a test can reach the entries behind its back. It must be
    // declared before storage, which is built from it.
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>(2560);
    IndexedSecureStorage storage{store};

    std::optional<std::string> read(const std::string& key) { return awaitTask(storage.read(key)); }
    void write(const std::string& key, const std::string& value) { awaitTask(storage.write(key, value)); }
    std::map<std::string, std::string> readAll() { return awaitTask(storage.readAll()); }
    // Counts the chunks of every value together, including those of the index once it is large
    // enough to be split.
    std::size_t chunkEntries() const {
        return std::size_t(std::count_if(store->entries.begin(), store->entries.end(), [](const auto& entry) {
            return entry.first.startsWith(IndexedSecureStorage::reservedPrefix() + "chunk.");
        }));
    }
};

TEST_F(IndexedSecureStorageTest, ReadAllListsWhatWasWrittenAndNotRemoved) {
    EXPECT_EQ(readAll(), (std::map<std::string, std::string>{}));
    write("tlr.connection.v1", R"({"url":"https://127.0.0.1:8765"})");
    write("tlr.messaging.cache.v1", "a2V5");
    write("tlr.messaging.cache.v1", "bmV3");
    EXPECT_EQ(read("tlr.messaging.cache.v1"), "bmV3");
    EXPECT_EQ(read("absent"), std::nullopt);
    awaitTask(storage.remove("tlr.connection.v1"));
    // Removing a key that was not written is no failure and leaves the index as it was.
    awaitTask(storage.remove("never.written"));
    EXPECT_EQ(readAll(), (std::map<std::string, std::string>{{"tlr.messaging.cache.v1", "bmV3"}}));
    EXPECT_EQ(read("tlr.connection.v1"), std::nullopt);
    // Small values are kept as they are, under their own name, readable by any other reader of the store.
    EXPECT_EQ(store->entries.at("tlr.messaging.cache.v1"), "bmV3");
}

TEST_F(IndexedSecureStorageTest, LargeValuesAreSplitUnderTheEntryCapAndReadBackWhole) {
    // The tail adds 2 and 3 bytes, for 10,005 bytes in all but only 10,002 characters, so a length
    // counted in characters would cut the value.
    const std::string record = largeValue(10'000) + "é€";
    write("tlr.connection.v1", record);
    for (const auto& [name, bytes] : store->entries) {
        EXPECT_LE(bytes.size(), IndexedSecureStorage::defaultChunkBytes) << name.toStdString();
    }
    // Five chunks for 10,005 bytes hold for a chunk size from 2,001 to 2,501 bytes; another
    // default outside that range changes this number.
    EXPECT_EQ(chunkEntries(), 5u);
    EXPECT_EQ(read("tlr.connection.v1"), record);
    EXPECT_EQ(readAll().at("tlr.connection.v1"), record);

    // Replacing it drops the old chunks.
    write("tlr.connection.v1", "{}");
    EXPECT_EQ(chunkEntries(), 0u);
    EXPECT_EQ(read("tlr.connection.v1"), "{}");
    write("tlr.connection.v1", record);
    awaitTask(storage.remove("tlr.connection.v1"));
    EXPECT_EQ(chunkEntries(), 0u);
    EXPECT_EQ(store->entries.size(), 1u) << "only the index is left";
}

// A short value would normally be stored as it is, but this one begins with the marker of a
// manifest. Stored that way, it would be taken for a list of chunks when read, so the wrapper must
// keep the two apart.
TEST_F(IndexedSecureStorageTest, AValueLookingLikeAManifestIsStoredSafely) {
    const std::string tricky = std::string("\x01tlr.chunks.v1\x01") + R"({"count":1,"id":"00","sha256":"","size":0})";
    write("k", tricky);
    EXPECT_EQ(read("k"), tricky);
}

TEST_F(IndexedSecureStorageTest, AFailedChunkedWriteKeepsThePreviousValueAndLeavesNoChunks) {
    const std::string before = largeValue(5000, 'A');
    write("tlr.connection.v1", before);
    const std::size_t chunksBefore = chunkEntries();
    // The failure strikes at different moments, from the very first write to a point where several
    // entries of the new value are already stored. Each time the old value must stay readable and
    // the new chunks must be removed. The letters differ ('A' onwards against 'b' onwards), so a
    // mixture could not pass for the old value.
    for (int failing : {1, 2, 4, 6}) {
        store->failWriteNumber(failing);
        EXPECT_EQ(failureCode([&] { write("tlr.connection.v1", largeValue(9000, 'b')); }), "secure_storage_refused")
            << "write number " << failing;
        EXPECT_EQ(read("tlr.connection.v1"), before);
        EXPECT_EQ(chunkEntries(), chunksBefore);
    }
}

TEST_F(IndexedSecureStorageTest, AStoreThatCutsAValueIsCaughtOnReadBack) {
    // The store reports no error but keeps less than the 16 bytes it was given. Only reading the
    // entry back after the write can reveal it.
    store->truncateWritesOf("tlr.connection.v1", 10);
    EXPECT_EQ(failureCode([&] { write("tlr.connection.v1", "0123456789abcdef"); }), "secure_storage_refused");
}

TEST_F(IndexedSecureStorageTest, TamperedOrMissingChunksAreRefused) {
    write("k", largeValue(6000));
    // Chunks are numbered from 0, so this picks the second one. Its name holds an id that the test
    // cannot know in advance, hence the search.
    const QString chunk = [&] {
        for (const auto& [name, bytes] : store->entries) {
            if (name.startsWith(IndexedSecureStorage::reservedPrefix() + "chunk.") && name.endsWith(".1")) {
                return name;
            }
        }
        return QString();
    }();
    // Must stop here on failure: with an empty name, the operator[] below would create a new entry
    // instead of damaging a chunk.
    ASSERT_FALSE(chunk.isEmpty());
    const QByteArray original = store->entries[chunk];

    // One bit changes and the length does not, so the content itself has to be checked. The next
    // cases cover a wrong length, a missing chunk and an unreadable manifest.
    store->entries[chunk][7] = char(store->entries[chunk][7] ^ 0x01);
    EXPECT_EQ(failureCode([&] { read("k"); }), "secure_storage_corrupt");
    store->entries[chunk] = original + "x";
    EXPECT_EQ(failureCode([&] { read("k"); }), "secure_storage_corrupt");
    store->entries.erase(chunk);
    EXPECT_EQ(failureCode([&] { read("k"); }), "secure_storage_corrupt");
    store->entries["k"] = QByteArray("\x01tlr.chunks.v1\x01{not json");
    EXPECT_EQ(failureCode([&] { read("k"); }), "secure_storage_corrupt");
}

TEST_F(IndexedSecureStorageTest, ALargeIndexIsChunkedTooAndStaleNamesAreSkipped) {
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 80; ++i) {
        // Only i % 10 goes into the long part, so the final number is what makes each key unique.
        // At 59 or 60 characters each, the 80 names come to 4,790 characters before any JSON
        // punctuation.
        const std::string key = "tlr.register_profile.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f" + std::to_string(i % 10) +
                                "." + std::to_string(i);
        expected[key] = std::to_string(i);
        write(key, expected[key]);
    }
    // The values are one or two digits long, so chunks can come only from the index.
    EXPECT_GT(chunkEntries(), 0u) << "an index of 80 long names exceeds one entry";
    EXPECT_EQ(readAll(), expected);

    // An entry that vanished behind the wrapper's back is left out, not reported as a failure.
    const std::string gone = expected.begin()->first;
    // Erased directly in the store, so the index still names it.
    store->entries.erase(QString::fromStdString(gone));
    expected.erase(gone);
    EXPECT_EQ(readAll(), expected);
}

// The three operations are started before any is awaited. Each one reads the index, changes it and
// writes it back, so without a queue one could overwrite another's change. The removal must also
// run after the write of the same key, or "first" would survive.
TEST_F(IndexedSecureStorageTest, ConcurrentWritersDoNotLoseIndexEntries) {
    store->setAsynchronous(true);
    auto first = storage.write("first", "1");
    auto second = storage.write("second", "2");
    auto third = storage.remove("first");
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    awaitTask(std::move(third));
    EXPECT_EQ(readAll(), (std::map<std::string, std::string>{{"second", "2"}}));
}

// The wrapper's own names are closed to callers for reading as well as writing, so a key cannot
// collide with the index or a chunk.
TEST_F(IndexedSecureStorageTest, ReservedAndEmptyKeysAreRefused) {
    EXPECT_THROW(write("", "x"), std::invalid_argument);
    EXPECT_THROW(write("tlr.secure_storage.index.v1", "[]"), std::invalid_argument);
    EXPECT_THROW(read("tlr.secure_storage.chunk.x.0"), std::invalid_argument);
}

TEST(FakeSecureStorage, InjectsRefusalsMismatchesAndALockedStore) {
    FakeSecureStorage storage;
    storage.refuseWrites(1, "tlr.connection.v1");
    // The refusal is set for one write of another key, so this write succeeds and does not use it
    // up.
    awaitTask(storage.write("other", "o"));
    EXPECT_EQ(failureCode([&] { awaitTask(storage.write("tlr.connection.v1", "{}")); }), "secure_storage_refused");
    EXPECT_FALSE(storage.values.contains("tlr.connection.v1"));
    awaitTask(storage.write("tlr.connection.v1", "{}"));
    // The two writes that succeeded; the refused one is not counted.
    EXPECT_EQ(storage.writeCount, 2);

    // Changes what is read, not what is stored: the real value stays "{}", and the false one is
    // still returned by readAll later.
    storage.mismatchReadBack("tlr.connection.v1", std::string("{\"old\":true}"));
    EXPECT_EQ(awaitTask(storage.read("tlr.connection.v1")), "{\"old\":true}");
    EXPECT_EQ(storage.values.at("tlr.connection.v1"), "{}");
    // A mismatch without a value makes the key look absent, so readAll leaves it out.
    storage.mismatchReadBack("other", std::nullopt);
    EXPECT_EQ(awaitTask(storage.readAll()),
              (std::map<std::string, std::string>{{"tlr.connection.v1", "{\"old\":true}"}}));

    storage.setUnavailable(true);
    EXPECT_EQ(failureCode([&] { awaitTask(storage.readAll()); }), "secure_storage_unavailable");
    EXPECT_EQ(failureCode([&] { awaitTask(storage.read("other")); }), "secure_storage_unavailable");
}

// The real store of this machine: the Secret Service on the session bus (scripts/test.sh starts one with
// an unlocked keyring). Each run uses a service name of its own and removes what it wrote.
TEST(SystemSecureStorage, RoundTripThroughTheSecretService) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no session bus: run through scripts/test.sh (or scripts/with-services.sh)";
    }
    // Six random bytes give twelve hex digits, enough to keep two runs on the same keyring apart.
    const QString service = "tellaro-test-" + QString::fromStdString(crypto::toHex(crypto::randomBytes(6)));
    auto storage = systemSecureStorage(service);
    // The accent and the long dash check that text beyond ASCII survives the real store.
    const std::string record = R"({"name":"Caisse 2 – entrée","url":"https://127.0.0.1:8765"})";
    const std::string large = largeValue(7000);

    awaitTask(storage->write("tlr.connection.v1", record));
    awaitTask(storage->write("tlr.register_profile.large", large));
    EXPECT_EQ(awaitTask(storage->read("tlr.connection.v1")), record);
    EXPECT_EQ(awaitTask(storage->read("tlr.register_profile.large")), large);
    EXPECT_EQ(awaitTask(storage->read("absent")), std::nullopt);
    EXPECT_EQ(
        awaitTask(storage->readAll()),
        (std::map<std::string, std::string>{{"tlr.connection.v1", record}, {"tlr.register_profile.large", large}}));

    awaitTask(storage->remove("tlr.connection.v1"));
    awaitTask(storage->remove("tlr.register_profile.large"));
    EXPECT_EQ(awaitTask(storage->read("tlr.connection.v1")), std::nullopt);
    EXPECT_EQ(awaitTask(storage->readAll()), (std::map<std::string, std::string>{}));

    // Nothing of ours is left in the keyring but the (empty) index.
    KeychainCredentialStore raw(service);
    EXPECT_EQ(awaitTask(raw.readEntry(IndexedSecureStorage::indexEntryName())), QByteArray("[]"));
    awaitTask(raw.deleteEntry(IndexedSecureStorage::indexEntryName()));
    EXPECT_EQ(awaitTask(raw.readEntry(IndexedSecureStorage::indexEntryName())), std::nullopt);
}

} // namespace
