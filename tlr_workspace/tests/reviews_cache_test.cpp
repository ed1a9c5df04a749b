/*
 * Drives a ReviewsCache through scripted server answers and media downloads, then checks what it
 * keeps in memory, what it writes to a SQLite store and which review ids it announces. Small
 * builders make the JSON of reviews and answers; the fixture supplies the store, the clock and a
 * fake fetch that outlive a cache, so a test can close one cache and open another over the same
 * data. A typical test accepts an answer, which lists reviews and their media, before it loads
 * media or sends a later answer. Waiting on gates, tasks or pending writes fixes the order of
 * asynchronous steps before anything is asserted.
 */
#include "tlr_workspace/reviews_cache.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sql.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <gtest/gtest.h>

#include <map>

using namespace tlr;
using nlohmann::json;
using test::awaitTask;

namespace {

// The binding and the vendor id go both into the cache's options and into the scripted answers, so
// an answer matches the cache unless a test alters it.
const std::string kBinding(64, 'b');
const std::string kScope = "scope-a";
const std::string kOwner = "owner-a";
constexpr std::int64_t kVendor = 7;
constexpr std::int64_t kMiB = 1024 * 1024;

// Left-pads the number with 'a' to 64 characters, all lower-case hex: hexKey(12) is 62 times 'a'
// and then "12". Different non-negative numbers give different keys, because the padding contains
// no digit.
std::string hexKey(int n) {
    std::string key = std::to_string(n);
    return std::string(64 - key.size(), 'a') + key;
}

// Both links are derived from the cache key, so a test can script or gate the download of one
// picture by its link. The size is only the declared one: the fake fetch returns bytes of other
// lengths and the loads still succeed.
json medium(const std::string& cacheKey, std::int64_t size = 100) {
    return {{"type", "image"},
            {"url", "https://media.review.test/" + cacheKey + ".png"},
            {"thumbnail", "https://media.review.test/" + cacheKey + "-t.png"},
            {"filename", "photo.png"},
            {"mime_type", "image/png"},
            {"cache_key", cacheKey},
            {"size", size}};
}

// A null cover means the review has no cover key; the product's thumbnail link is there either
// way. Each media key becomes one default medium().
json review(std::int64_t id, const std::vector<std::string>& mediaKeys = {}, json cover = nullptr,
            const std::string& text = "Très bon produit") {
    json media = json::array();
    for (const auto& key : mediaKeys) {
        media.push_back(medium(key));
    }
    return {{"id", id},
            {"content", {{"full", text}}},
            {"customer", {{"name", "Awa"}}},
            {"rating", {{"value", 4}}},
            {"is_new", false},
            {"reported", false},
            {"media", media},
            {"product", {{"thumbnail_key", cover}, {"thumbnail", "https://media.review.test/cover.png"}}}};
}

// A full answer. The etag defaults to the same value even when the items differ, so tests that
// change a review also show that a full answer is compared by content and not skipped because its
// etag is known. A braced {1} passed as json becomes the array [1], not the number 1.
json reply(json items, json checked = json::array(), json deleted = json::array(),
           const std::string& etag = std::string(64, 'e')) {
    return {{"vendor_id", kVendor},
            {"sync_protocol", 1},
            {"unchanged", false},
            {"etag", etag},
            {"cache_binding", kBinding},
            {"checked_ids", checked},
            {"deleted_ids", deleted},
            {"items", items},
            {"pagination", {{"has_more", false}}}};
}

// Carries no items and no pagination: whoever accepts it has to take those from the page already
// cached.
json unchangedReply(json checked, const std::string& etag) {
    return {{"vendor_id", kVendor},      {"sync_protocol", 1},     {"unchanged", true},           {"etag", etag},
            {"cache_binding", kBinding}, {"checked_ids", checked}, {"deleted_ids", json::array()}};
}

json filters(int page) {
    return {{"page", std::to_string(page)}};
}

// A fetch whose answers the test scripts: bytes by link, and links that wait for the test to release them.
struct Fetcher {
    // Looked up only when the link has no gate; a link missing here gets the fallback bytes.
    std::map<std::string, QByteArray> bytes;
    // Link and byte limit of each fetch, in call order. Tests count these entries to tell a
    // download from a hit in memory or in the store.
    std::vector<std::pair<std::string, std::int64_t>> calls;
    // A gate stays in the map after its release, so later fetches of that link get the same
    // finished result until the test removes it.
    std::map<std::string, std::shared_ptr<QPromise<QByteArray>>> gates;
    QByteArray fallback = QByteArray(100, 'x');

    // The promise is started at once, so a fetch that arrives before the release waits on a
    // running future.
    void gate(const std::string& link) {
        gates[link] = std::make_shared<QPromise<QByteArray>>();
        gates[link]->start();
    }
    // Needs an earlier gate() for the same link, since the map would otherwise hand back a null
    // pointer. The result goes in before finish(), because a finished promise takes no more
    // results.
    void release(const std::string& link, QByteArray value) {
        gates[link]->addResult(value);
        gates[link]->finish();
    }
};

// The parameters are taken by value so that they live in the coroutine's frame across the wait.
// maxBytes is recorded but not enforced: an oversized body is returned as it is, and refusing it
// is left to the cache.
QCoro::Task<QByteArray> fakeFetch(std::shared_ptr<Fetcher> fetcher, std::string link, std::int64_t maxBytes) {
    // Recorded before any wait, so a test can watch for this entry to know that a download is
    // under way.
    fetcher->calls.emplace_back(link, maxBytes);
    if (const auto gate = fetcher->gates.find(link); gate != fetcher->gates.end()) {
        // The future is copied out before suspending, so nothing after the wait goes through the
        // map iterator.
        QFuture<QByteArray> future = gate->second->future();
        co_return co_await future;
    }
    const auto found = fetcher->bytes.find(link);
    auto copy = found == fetcher->bytes.end() ? fetcher->fallback : found->second;
    co_return copy;
}

// A task left running while the test does something else. The state is shared with the driving
// coroutine, so the struct can be moved without disturbing it. Call value() only once done() is
// true: it rethrows a failure of the task, and otherwise dereferences the result.
template <typename T> struct Started {
    std::shared_ptr<test::detail::TaskState<T>> state;
    std::unique_ptr<QCoro::Task<>> driver;
    bool done() const { return state->done; }
    T value() {
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        return *state->value;
    }
};

// QCoro tasks run eagerly, so the task has already reached its first suspension when this returns;
// later progress needs the event loop.
template <typename T> Started<T> start(QCoro::Task<T> task) {
    Started<T> started{std::make_shared<test::detail::TaskState<T>>(), nullptr};
    started.driver = std::make_unique<QCoro::Task<>>(test::detail::drive<T>(std::move(task), started.state));
    return started;
}

// Holds everything a cache is built from, separately from the cache itself. SetUp() builds no
// cache: a test calls make() when it is ready, which lets it plant rows in the store first.
class ReviewsCacheTest : public test::TempDirTest {
protected:
    void SetUp() override {
        clock = std::make_shared<test::TestClock>();
        store = std::shared_ptr<LocalStore>(LocalStore::file(path("journal.sqlite"), clock));
        sealed = std::make_shared<MessagingCache>(store, crypto::base64Encode(crypto::Bytes(32, 0x11)));
        fetcher = std::make_shared<Fetcher>();
    }
    // Waits for close() before destroying the cache, while the store it writes to still exists.
    // The check covers a test that built no cache, such as the page key one.
    void TearDown() override {
        if (cache) {
            awaitTask(cache->close());
            cache.reset();
        }
    }

    // Replaces the current cache; a test that reopens awaits close() on the old one first. The
    // fetch lambda holds its own reference to the fetcher. With withStore false the cache gets no
    // persistent layer and works from memory alone.
    ReviewsCache& make(bool withStore = true) {
        auto f = fetcher;
        cache = std::make_unique<ReviewsCache>(ReviewsCache::Options{
            .binding = kBinding,
            .cache = withStore ? sealed : nullptr,
            .fetch = [f](std::string link, std::int64_t maxBytes) { return fakeFetch(f, link, maxBytes); },
            .owner = kOwner,
            .scope = kScope,
            .vendorId = kVendor,
            .clock = clock,
        });
        // Connected before the cache is used, so no announcement is missed. The cache is also the
        // context object, which ends the connection with it, while the recorded list carries on
        // across caches.
        QObject::connect(cache.get(), &ReviewsCache::changes, cache.get(),
                         [this](const ReviewIds& ids) { changes.push_back(ids); });
        return *cache;
    }

    // One load as the screen runs it: the cached page and the known ids first, then the answer.
    json accept(const json& pageFilters, const json& answer) {
        const json cached = awaitTask(cache->page(pageFilters));
        // The requested ids are copied from the answer's checked ids, so the two agree by
        // construction. A test of a mismatch has to call cache->accept() directly.
        std::vector<std::int64_t> requested;
        for (const auto& id : answer.at("checked_ids")) {
            requested.push_back(id.get<std::int64_t>());
        }
        return awaitTask(cache->accept(pageFilters, answer, cached, requested));
    }

    // Reads the table itself instead of asking the cache, so it shows what was really written or
    // purged. The fixed order lets two snapshots be compared with ==.
    std::vector<std::string> storedKeys() {
        return awaitTask(store->run([](SQLite::Database& db) {
            std::vector<std::string> keys;
            for (const auto& row :
                 sql::selectAll(db, "SELECT cache_key FROM messaging_cache WHERE area='reviews' ORDER BY cache_key")) {
                keys.push_back(row.text("cache_key"));
            }
            return keys;
        }));
    }
    bool stored(const std::string& key) {
        const auto keys = storedKeys();
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    }
    // Writes past the cache to plant media it did not download. The default "old" differs from
    // what the fetcher returns, so a planted copy can be told from a fresh one.
    void storeBytes(const std::string& key, QByteArray bytes = "old") {
        awaitTask(sealed->saveBytes(kOwner, kScope, "reviews", key, std::move(bytes)));
    }
    std::optional<QByteArray> load(std::int64_t id, const json& media, bool thumbnail = false) {
        return awaitTask(cache->media(id, media, thumbnail));
    }

    std::shared_ptr<test::TestClock> clock;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<MessagingCache> sealed;
    std::shared_ptr<Fetcher> fetcher;
    std::unique_ptr<ReviewsCache> cache;
    // One entry per announcement, in order. Tests clear it just before the step they want to
    // observe.
    std::vector<ReviewIds> changes;
};

TEST_F(ReviewsCacheTest, PageKeysTakeTheFiveFiltersWithTheirDefaults) {
    // Giving a default explicitly, page "1" or rating "0", yields the same key as leaving it out,
    // and an unknown filter is ignored. An empty string counts as a value of its own and not as a
    // missing filter.
    EXPECT_EQ(ReviewsCache::pageKey({{"page", "1"}, {"rating", "0"}}), ReviewsCache::pageKey(json::object()));
    EXPECT_EQ(ReviewsCache::pageKey({{"other", "x"}}), ReviewsCache::pageKey(json::object()));
    EXPECT_NE(ReviewsCache::pageKey({{"page", ""}}), ReviewsCache::pageKey(json::object()));
    EXPECT_EQ(ReviewsCache::pageKey(json::object()).substr(0, 5), "page:");
    // 5 characters of prefix plus 64 more.
    EXPECT_EQ(ReviewsCache::pageKey(json::object()).size(), 69u);
}

TEST_F(ReviewsCacheTest, ANinthPageDropsTheOldestAndAPageAcceptedAgainMovesLast) {
    make();
    // Eight pages fill the limit exactly, in the order 1 to 8.
    for (int page = 1; page <= 8; ++page) {
        accept(filters(page), reply(json::array({review(page)}), json::array()));
    }
    // Page 1 accepted again: page 2 is now the oldest.
    accept(filters(1), reply(json::array({review(1, {}, nullptr, "modifié")}), json::array({1})));
    // The order is now 2 to 8 and then 1, so the ninth page pushes out page 2 and leaves 3 to 8,
    // 1, 9.
    accept(filters(9), reply(json::array({review(9)})));
    const auto key2 = ReviewsCache::pageKey(filters(2));
    EXPECT_FALSE(stored(key2));
    const auto memory = cache->pagesInMemory();
    EXPECT_EQ(memory.size(), 8u);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), key2), 0);
    EXPECT_EQ(memory.back(), ReviewsCache::pageKey(filters(9)));
    EXPECT_TRUE(stored(ReviewsCache::pageKey(filters(1))));
    EXPECT_TRUE(awaitTask(cache->page(filters(2))).is_null());
    // Review 2 was listed by page 2 alone, so it loses its validity with that page, whereas review
    // 1 survives through the page accepted again.
    EXPECT_FALSE(cache->valid(2));
    EXPECT_TRUE(cache->valid(1));
    EXPECT_EQ(awaitTask(cache->knownIds()), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 8, 9}));
    // A new cache over the same store reads the same index.
    awaitTask(cache->close());
    make();
    EXPECT_EQ(awaitTask(cache->knownIds()), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 8, 9}));
    const json page9 = awaitTask(cache->page(filters(9)));
    ASSERT_TRUE(page9.is_object());
    EXPECT_EQ(page9.at("items").at(0).at("id"), 9);
    // The scripted answer has no such member; the cache adds it when it accepts a full answer.
    EXPECT_TRUE(page9.contains("full_checked_at"));
}

TEST_F(ReviewsCacheTest, ADeletedIdDropsItsPagesAndMediaAndIsAnnounced) {
    make();
    accept(filters(1), reply(json::array({review(1, {hexKey(1)}), review(2, {hexKey(2)})})));
    accept(filters(2), reply(json::array({review(3)})));
    storeBytes(ReviewsCache::mediaKey(1, hexKey(1), true));
    // Not the form mediaKey() gives for an original, as the load-and-store test shows by finding
    // one present and the other gone. A purge has to remove this form too.
    storeBytes("media:1:" + hexKey(1) + ":original");
    storeBytes(ReviewsCache::mediaKey(2, hexKey(2), true));
    changes.clear();
    // The answer is for page 2, yet it deletes a review listed on page 1: a deletion reaches
    // beyond the page being loaded.
    accept(filters(2), reply(json::array({review(3)}), json::array({1, 2}), json::array({1})));
    ASSERT_EQ(changes.size(), 1u);
    // Only the deleted id is announced. Review 2 also stops being valid here, but it is not in the
    // list.
    EXPECT_EQ(changes[0], ReviewIds({1}));
    EXPECT_FALSE(cache->valid(1));
    EXPECT_TRUE(cache->review(1).is_null());
    EXPECT_FALSE(stored(ReviewsCache::pageKey(filters(1))));
    EXPECT_FALSE(stored(ReviewsCache::mediaKey(1, hexKey(1), true)));
    EXPECT_FALSE(stored("media:1:" + hexKey(1) + ":original"));
    // Review 2 was listed only by the dropped page: no longer valid, but its stored media stay.
    EXPECT_FALSE(cache->valid(2));
    EXPECT_TRUE(stored(ReviewsCache::mediaKey(2, hexKey(2), true)));
    EXPECT_EQ(awaitTask(cache->knownIds()), (std::vector<std::int64_t>{3}));
}

TEST_F(ReviewsCacheTest, ATextChangeKeepsMediaAndACoverChangePurgesOnlyTheVanishedKey) {
    make();
    const auto cover = hexKey(90);
    accept(filters(1), reply(json::array({review(1, {hexKey(1), hexKey(2)}, cover)})));
    for (const auto& key : {hexKey(1), hexKey(2), cover}) {
        storeBytes(ReviewsCache::mediaKey(1, key, true));
        storeBytes("media:1:" + key + ":original");
    }
    // Taken with the page and its media in place; a text change may rewrite rows but must neither
    // add nor remove any.
    const auto before = storedKeys();
    changes.clear();
    accept(filters(1), reply(json::array({review(1, {hexKey(1), hexKey(2)}, cover, "autre texte")}), json::array({1})));
    EXPECT_EQ(changes, std::vector<ReviewIds>({{1}}));
    EXPECT_EQ(storedKeys(), before);
    EXPECT_EQ(cache->review(1).at("content").at("full"), "autre texte");

    // Only the cover moves, from key 90 to key 91. Key 90 is no longer used by the review, so both
    // its stored forms go; keys 1 and 2 are still among its media and stay.
    accept(filters(1),
           reply(json::array({review(1, {hexKey(1), hexKey(2)}, hexKey(91), "autre texte")}), json::array({1})));
    EXPECT_FALSE(stored(ReviewsCache::mediaKey(1, cover, true)));
    EXPECT_FALSE(stored("media:1:" + cover + ":original"));
    for (const auto& key : {hexKey(1), hexKey(2)}) {
        EXPECT_TRUE(stored(ReviewsCache::mediaKey(1, key, true)));
        EXPECT_TRUE(stored("media:1:" + key + ":original"));
    }
}

TEST_F(ReviewsCacheTest, RefusedAnswersChangeNothing) {
    make();
    accept(filters(1), reply(json::array({review(1)}), json::array(), json::array(), std::string(64, 'e')));
    const auto keys = storedKeys();
    changes.clear();
    const json cached = awaitTask(cache->page(filters(1)));
    // The page was cached under etag 'e...' and this answer says "unchanged" for 'f...', so there
    // is no matching copy to give back and the page has to be fetched in full.
    auto failure = test::finalFailureOf(
        [&] { awaitTask(cache->accept(filters(1), unchangedReply({1}, std::string(64, 'f')), cached, {1})); });
    EXPECT_EQ(failure.code, "qvo_reviews_snapshot");
    EXPECT_EQ(failure.message, "Le cache des commentaires doit être renouvelé.");
    failure = test::finalFailureOf([&] {
        // Ids 1 and 2 were requested but the answer reports only 1 as checked. The two lists must
        // agree, otherwise id 2 would pass as checked when it was not.
        awaitTask(cache->accept(filters(1), reply(json::array({review(1)}), {1}), cached, {1, 2}));
    });
    EXPECT_EQ(failure.code, "qvo_reviews_binding");
    json otherVendor = reply(json::array({review(1)}), {1});
    otherVendor["vendor_id"] = 8;
    EXPECT_EQ(test::finalFailureOf([&] { awaitTask(cache->accept(filters(1), otherVendor, cached, {1})); }).code,
              "qvo_reviews_binding");
    // Each refusal must come before any side effect: no announcement, the same stored rows and an
    // identical cached page.
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(storedKeys(), keys);
    EXPECT_EQ(awaitTask(cache->page(filters(1))), cached);

    // The matching etag gives the cached page back with the answer's checked ids.
    const json same = awaitTask(cache->accept(filters(1), unchangedReply({1}, std::string(64, 'e')), cached, {1}));
    EXPECT_EQ(same.at("items"), cached.at("items"));
    EXPECT_EQ(same.at("checked_ids"), json({1}));
    EXPECT_EQ(same.at("full_checked_at"), cached.at("full_checked_at"));
}

TEST_F(ReviewsCacheTest, KnownIdsTakeTheFirst200ValidIdsSorted) {
    json pages = json::object();
    json order = json::array();
    std::int64_t next = 1000;
    for (int p = 0; p < 6; ++p) {
        // Of these five only 3 is usable: zero, a negative number, an oversized number and a
        // string are skipped. It is repeated on each of the six pages but counts once.
        json ids = json::array({0, -4, 10'000'000'000'000, "12", 3});
        for (int i = 0; i < 50; ++i) {
            ids.push_back(next--);
        }
        pages["page:" + std::string(63, 'a') + std::to_string(p)] = {{"ids", ids}};
        order.push_back("page:" + std::string(63, 'a') + std::to_string(p));
    }
    // Saved before the cache exists, so the cache finds it as an index left by an earlier session.
    awaitTask(sealed->saveJson(kOwner, kScope, "reviews", "index", {{"pages", pages}, {"order", order}}));
    make();
    const auto ids = awaitTask(cache->knownIds());
    ASSERT_EQ(ids.size(), 200u);
    // 3 first, then 1000 down to 802 (199 more): the rest of the 300 are dropped.
    EXPECT_EQ(ids.front(), 3);
    // The limit applies in reading order and the sort comes afterwards. Sorting all 301 usable ids
    // first would put 701 here.
    EXPECT_EQ(ids[1], 802);
    EXPECT_EQ(ids.back(), 1000);
}

TEST_F(ReviewsCacheTest, AStoredIndexOfNinePagesReadsEmptyAndAMalformedOneFails) {
    json pages = json::object();
    for (int p = 0; p < 9; ++p) {
        pages["page:" + std::to_string(p)] = {{"ids", {p + 1}}};
    }
    // Nine pages is one over the limit. The whole index is then treated as empty instead of being
    // cut down to eight.
    awaitTask(sealed->saveJson(kOwner, kScope, "reviews", "index", {{"pages", pages}}));
    make();
    EXPECT_TRUE(awaitTask(cache->knownIds()).empty());
    awaitTask(cache->close());
    // Here the page entry is a number where an object with ids is expected. That is reported as a
    // failure, unlike the index with too many pages.
    awaitTask(sealed->saveJson(kOwner, kScope, "reviews", "index", {{"pages", {{"page:1", 5}}}}));
    make();
    EXPECT_EQ(test::finalFailureOf([&] { awaitTask(cache->knownIds()); }).code, "invalid_json");
}

TEST_F(ReviewsCacheTest, InvalidateAnnouncesTheListedIdsEvenNone) {
    make();
    // Nothing is listed yet, and an empty announcement is still sent.
    awaitTask(cache->invalidate());
    accept(filters(1), reply(json::array({review(4), review(5)})));
    awaitTask(cache->invalidate());
    // Two entries, one per invalidate(): accepting reviews 4 and 5 for the first time announces
    // nothing.
    EXPECT_EQ(changes, std::vector<ReviewIds>({{}, {4, 5}}));
    EXPECT_FALSE(cache->valid(4));
    // A plain invalidate() ends the validity of the reviews but leaves the page readable. Passing
    // true also removes the page and all stored rows of this area.
    EXPECT_TRUE(awaitTask(cache->page(filters(1))).is_object());
    awaitTask(cache->invalidate(true));
    EXPECT_TRUE(awaitTask(cache->page(filters(1))).is_null());
    EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ReviewsCacheTest, ACloseWhileAWriteWaitsMakesItDoNothing) {
    make();
    // Both accepts are started and close() is called without the event loop running in between by
    // the test's own doing, so they are still unfinished when the close begins. The null stands
    // for having no cached page.
    auto first = start(cache->accept(filters(1), reply(json::array({review(1)})), nullptr, {}));
    auto second = start(cache->accept(filters(2), reply(json::array({review(2)})), nullptr, {}));
    awaitTask(cache->close());
    // The end of close() is not taken as the end of the two tasks, so their completion is awaited
    // before value() is read.
    ASSERT_TRUE(test::waitUntil([&] { return first.done() && second.done(); }));
    EXPECT_EQ(test::finalFailureOf([&] { second.value(); }).code, "qvo_reviews_closed");
    EXPECT_EQ(test::finalFailureOf([&] { first.value(); }).code, "qvo_reviews_closed");
    EXPECT_FALSE(stored(ReviewsCache::pageKey(filters(2))));
    // An accept begun after the close fails with another code than one caught by it. Reading a
    // page does not fail at all and gives null.
    EXPECT_EQ(test::finalFailureOf([&] { accept(filters(3), reply(json::array())); }).code, "qvo_reviews_binding");
    EXPECT_TRUE(awaitTask(cache->page(filters(1))).is_null());
}

// --- media ---

TEST_F(ReviewsCacheTest, MediaLoadsOnceStoresAndServesFromMemory) {
    make();
    const auto key = hexKey(1);
    storeBytes("media:1:" + key + ":original");
    accept(filters(1), reply(json::array({review(1, {key})})));
    fetcher->bytes[medium(key).at("url")] = "full picture";
    EXPECT_EQ(load(1, medium(key)), QByteArray("full picture"));
    EXPECT_EQ(load(1, medium(key)), QByteArray("full picture"));
    // Two loads but one entry: the second was answered without a download.
    ASSERT_EQ(fetcher->calls.size(), 1u);
    EXPECT_EQ(fetcher->calls[0].second, 16 * kMiB);
    // Waits for the pending writes, so the checks on stored rows do not race with them. The future
    // is passed as a parameter, not captured, so the coroutine's frame owns it.
    awaitTask(QCoro::Task<>([](QFuture<void> f) -> QCoro::Task<> {
        co_await f;
    }(cache->writes())));
    EXPECT_TRUE(stored(ReviewsCache::mediaKey(1, key, false)));
    // Storing the fresh original also cleared the planted row in the other key form.
    EXPECT_FALSE(stored("media:1:" + key + ":original"));
    // The thumbnail is its own entry, limited to 2 MiB.
    EXPECT_TRUE(load(1, medium(key), true));
    EXPECT_EQ(fetcher->calls.back().second, 2 * kMiB);
    // A later session reads the stored copy without downloading.
    awaitTask(cache->close());
    make();
    accept(filters(1), reply(json::array({review(1, {key})}), {1}));
    EXPECT_EQ(load(1, medium(key)), QByteArray("full picture"));
    // The two calls are the first original and its thumbnail. The count is the proof here, since a
    // new download would return the same bytes.
    EXPECT_EQ(fetcher->calls.size(), 2u);
}

TEST_F(ReviewsCacheTest, MediaThatCannotBeHadIsNullWithoutAFetch) {
    make();
    const auto key = hexKey(1);
    // The same media with its key in upper case: the answer would be refused, and a view asking for it
    // gets nothing.
    json upper = medium(key);
    upper["cache_key"] = std::string(64, 'A');
    json review1 = review(1, {key});
    json huge = medium(hexKey(2), 16 * kMiB + 1);
    // The oversized picture must belong to the review, otherwise the load would be null for that
    // reason and the size limit would go untested. Its declared size is one byte over 16 MiB.
    review1["media"].push_back(huge);
    accept(filters(1), reply(json::array({review1})));
    EXPECT_FALSE(load(1, upper));
    EXPECT_FALSE(load(1, medium(hexKey(3)))); // not the review's
    EXPECT_FALSE(load(2, medium(key)));       // not a listed review
    json otherLink = medium(key);
    // The key is the review's own but the link is not; both have to match what the accepted answer
    // listed.
    otherLink["url"] = "https://media.review.test/else.png";
    EXPECT_FALSE(load(1, otherLink));
    EXPECT_TRUE(fetcher->calls.empty());
    // Too large: never downloaded, and null for 60 s at a time.
    EXPECT_FALSE(load(1, huge));
    clock->advanceMonotonic(59'000'000);
    EXPECT_FALSE(load(1, huge));
    // The steps are in microseconds, so 61 s have now passed since the first refusal. The pause is
    // over, but the declared size is still too large and the load is refused again.
    clock->advanceMonotonic(2'000'000);
    EXPECT_FALSE(load(1, huge));
    EXPECT_TRUE(fetcher->calls.empty());
    // Its thumbnail is not bound by the original's size.
    EXPECT_TRUE(load(1, huge, true));
}

TEST_F(ReviewsCacheTest, MemoryHolds64EntriesAnd32MiB) {
    make(false);
    std::vector<std::string> keys;
    json items = json::array();
    // Two reviews with 40 pictures each give 80 distinct keys, enough to go past 64 entries.
    // Indices below 40 belong to review 1, the others to review 2.
    for (int r = 0; r < 2; ++r) {
        std::vector<std::string> own;
        for (int i = 0; i < 40; ++i) {
            own.push_back(hexKey(r * 100 + i));
            keys.push_back(own.back());
        }
        items.push_back(review(r + 1, own));
    }
    accept(filters(1), reply(items));
    const auto reviewOf = [&](std::size_t index) {
        return index < 40 ? 1 : 2;
    };
    for (std::size_t i = 0; i < 65; ++i) {
        ASSERT_TRUE(load(reviewOf(i), medium(keys[i]), true));
    }
    // The 65th thumbnail pushes out exactly one entry, the oldest.
    EXPECT_EQ(cache->mediaMemoryCount(), 64u);
    EXPECT_FALSE(cache->mediaInMemory(ReviewsCache::mediaKey(1, keys[0], true)));
    EXPECT_TRUE(cache->mediaInMemory(ReviewsCache::mediaKey(1, keys[1], true)));

    // 23 MiB of thumbnails, then a 10 MiB original: the oldest thumbnails go until 32 MiB remain.
    awaitTask(cache->invalidate());
    accept(filters(1), reply(items, {1, 2}));
    fetcher->fallback = QByteArray(kMiB, 't');
    for (std::size_t i = 0; i < 23; ++i) {
        ASSERT_TRUE(load(1, medium(keys[i]), true));
    }
    fetcher->bytes[medium(keys[30]).at("url")] = QByteArray(10 * kMiB, 'o');
    ASSERT_TRUE(load(1, medium(keys[30])));
    // 23 + 10 = 33 MiB is one over the limit, so only the oldest 1 MiB thumbnail goes. That leaves
    // 22 thumbnails and the original: 23 entries and 32 MiB.
    EXPECT_EQ(cache->mediaMemoryBytes(), 32 * kMiB);
    EXPECT_EQ(cache->mediaMemoryCount(), 23u);
    EXPECT_FALSE(cache->mediaInMemory(ReviewsCache::mediaKey(1, keys[0], true)));
    EXPECT_TRUE(cache->mediaInMemory(ReviewsCache::mediaKey(1, keys[1], true)));
    // Without a store nothing was written, and a memory hit downloads nothing.
    const auto calls = fetcher->calls.size();
    EXPECT_TRUE(load(1, medium(keys[30])));
    EXPECT_EQ(fetcher->calls.size(), calls);
    EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ReviewsCacheTest, ARejectedMediaPausesThenDownloadsAgain) {
    make();
    const auto key = hexKey(1);
    accept(filters(1), reply(json::array({review(1, {key})})));
    ASSERT_TRUE(load(1, medium(key)));
    // Rejecting removes the stored copy and starts the same kind of pause as a failed load, so a
    // bad picture is not downloaded again at once.
    awaitTask(cache->rejectMedia(1, medium(key), false));
    EXPECT_FALSE(stored(ReviewsCache::mediaKey(1, key, false)));
    EXPECT_FALSE(load(1, medium(key)));
    clock->advanceMonotonic(59'000'000);
    EXPECT_FALSE(load(1, medium(key)));
    EXPECT_EQ(fetcher->calls.size(), 1u);
    // This makes exactly 60 s: the pause is already over at that moment, not just after it.
    clock->advanceMonotonic(1'000'000);
    EXPECT_TRUE(load(1, medium(key)));
    EXPECT_EQ(fetcher->calls.size(), 2u);
}

TEST_F(ReviewsCacheTest, AReviewDeletedMidDownloadIsNeitherReturnedNorStored) {
    make();
    const auto key = hexKey(1);
    accept(filters(1), reply(json::array({review(1, {key}), review(2)})));
    const std::string link = medium(key).at("url");
    fetcher->gate(link);
    auto loading = start(cache->media(1, medium(key)));
    // Makes sure the download has begun. Otherwise the deletion could come first and the load
    // would be refused before reaching the fetch.
    ASSERT_TRUE(test::waitUntil([&] { return !fetcher->calls.empty(); }));
    accept(filters(1), reply(json::array({review(2)}), {1, 2}, {1}));
    fetcher->release(link, "late bytes");
    ASSERT_TRUE(test::waitUntil([&] { return loading.done(); }));
    EXPECT_FALSE(loading.value());
    // A late write would need time to land, so pending writes are awaited before checking that
    // nothing was stored.
    awaitTask(QCoro::Task<>([](QFuture<void> f) -> QCoro::Task<> {
        co_await f;
    }(cache->writes())));
    EXPECT_FALSE(stored(ReviewsCache::mediaKey(1, key, false)));
    EXPECT_EQ(cache->mediaMemoryCount(), 0u);
}

TEST_F(ReviewsCacheTest, TwoLoadsOfOneKeyShareOneFetch) {
    make();
    const auto key = hexKey(1);
    accept(filters(1), reply(json::array({review(1, {key})})));
    const std::string link = medium(key).at("thumbnail");
    fetcher->gate(link);
    auto a = start(cache->media(1, medium(key), true));
    auto b = start(cache->media(1, medium(key), true));
    ASSERT_TRUE(test::waitUntil([&] { return !fetcher->calls.empty(); }));
    // The wait above ends at the first fetch. These 50 ms give the second load time to start one
    // of its own if it were not sharing, without which the count of one would prove little.
    test::spinEventLoop(std::chrono::milliseconds(50));
    fetcher->release(link, "thumb");
    ASSERT_TRUE(test::waitUntil([&] { return a.done() && b.done(); }));
    EXPECT_EQ(a.value(), QByteArray("thumb"));
    EXPECT_EQ(b.value(), QByteArray("thumb"));
    EXPECT_EQ(fetcher->calls.size(), 1u);
}

// --- faults mended ---

TEST_F(ReviewsCacheTest, ADecimalMemberNeitherFailsThePageNorItsPurgesAndThePageStaysUnstored) {
    make();
    const auto cover = hexKey(90);
    json first = review(1, {hexKey(1)}, cover);
    // Decimals are placed at two levels: on the review, and inside a medium, where they take part
    // in comparing media between answers.
    first["score"] = 4.5;
    first["media"][0]["ratio"] = 1.5;
    // The version without decimals goes first, so the store holds a page that the later checks can
    // recognise.
    accept(filters(1), reply(json::array({review(1, {hexKey(1)}, cover)})));
    storeBytes(ReviewsCache::mediaKey(1, cover, true));
    storeBytes(ReviewsCache::mediaKey(1, hexKey(1), true));
    const json shown = accept(filters(1), reply(json::array({first}), {1}));
    EXPECT_EQ(shown.at("items").at(0).at("score"), 4.5);
    EXPECT_EQ(cache->review(1).at("score"), 4.5);
    // The float page was not stored: the store keeps only the earlier page.
    const auto kept = awaitTask(sealed->json(kScope, "reviews", ReviewsCache::pageKey(filters(1))));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->at("items").at(0).contains("score"));
    // The next answer changes the cover: the fingerprints of decimal media still compare and purge.
    json second = first;
    second["product"]["thumbnail_key"] = hexKey(91);
    changes.clear();
    accept(filters(1), reply(json::array({second}), {1}));
    EXPECT_EQ(changes, std::vector<ReviewIds>({{1}}));
    EXPECT_FALSE(stored(ReviewsCache::mediaKey(1, cover, true)));
    EXPECT_TRUE(stored(ReviewsCache::mediaKey(1, hexKey(1), true)));
}

TEST_F(ReviewsCacheTest, AWildcardCoverKeyPurgesNothingElse) {
    make();
    // "%" matches any text in an SQL LIKE pattern. When this cover key vanishes its media are
    // purged, and used as a pattern it would take the review's other pictures along.
    accept(filters(1), reply(json::array({review(1, {hexKey(1)}, "%")})));
    storeBytes(ReviewsCache::mediaKey(1, hexKey(1), true));
    storeBytes("media:1:" + hexKey(1) + ":original");
    accept(filters(1), reply(json::array({review(1, {hexKey(1)}, hexKey(91))}), {1}));
    EXPECT_TRUE(stored(ReviewsCache::mediaKey(1, hexKey(1), true)));
    EXPECT_TRUE(stored("media:1:" + hexKey(1) + ":original"));
}

TEST_F(ReviewsCacheTest, MovingTheWallClockBackDoesNotStretchAFailurePause) {
    make();
    const auto key = hexKey(1);
    accept(filters(1), reply(json::array({review(1, {key})})));
    const std::string link = medium(key).at("url");
    fetcher->gate(link);
    // Released before the load, so the fetch returns at once with a body one byte over the limit.
    // The declared size is small, so it is the length of the received bytes that makes the load
    // fail.
    fetcher->release(link, QByteArray(16 * kMiB + 1, 'x'));
    EXPECT_FALSE(load(1, medium(key)));
    // Moves the wall clock back one hour. A pause measured on it would last about an hour longer,
    // while one measured on the monotonic clock ends after the 60 s below.
    clock->advanceWall(-3'600'000'000LL);
    clock->advance(60'000'000);
    // Without this the second fetch would get the same oversized result; now it falls through to
    // the 100-byte fallback.
    fetcher->gates.clear();
    EXPECT_TRUE(load(1, medium(key)));
    EXPECT_EQ(fetcher->calls.size(), 2u);
}

} // namespace
