/*
 * Checks the thumbnail cache for media and product references against an in-process server, a
 * hand-driven clock and a store file in a temporary directory. A test registers image bytes with
 * the server, wraps their hash in a reference, and passes a page to accept(), which makes the
 * reference current. Then load() looks in memory, next in the sealed store, and last asks the
 * server. A page has to be accepted before a load, because a reference that is not current yields
 * nothing. The templated fixture keeps one clock and one store for the caches it makes, so a
 * second cache can stand for a restart.
 */
#include "tlr_pos_offline/thumbnail_cache.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace tlr;
using nlohmann::json;
using test::awaitTask;

namespace {

constexpr std::int64_t kVendor = 7;
// The cache options and the test pages share this value and kVendor. A page that differs in either
// one is refused with an error and drops the current references.
const std::string kBinding(64, 'b');
const std::string kKey = crypto::base64Encode(crypto::Bytes(32, 0x33));
// The clock counts in microseconds, so 75 s is 75'000'000 and the last valid tick is 74'999'999.
constexpr std::int64_t kSecond = 1'000'000;

// Gives the PNG signature followed by the seed, which is enough to be told from a JPEG but is no
// decodable picture. Different seeds give different hashes, and so different versions.
QByteArray pngOf(const std::string& seed) {
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray::fromStdString(seed);
}
QByteArray jpegOf(const std::string& seed) {
    return QByteArray("\xFF\xD8\xFF", 3) + QByteArray::fromStdString(seed);
}

// The lower tiers are checked against this value: a reference's version is the hex SHA-256 of the
// whole image, so changed bytes always need a new reference.
std::string hashOf(const QByteArray& bytes) {
    return crypto::toHex(crypto::sha256(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

// The local store server's side of the thumbnail downloads: images by version, failures by key, and
// downloads held until the test lets them go.
struct FakeServer {
    std::map<std::string, std::pair<QByteArray, std::string>> images; // version -> bytes, media type
    // Looked up by the full reference key, while images are looked up by version alone.
    std::map<std::string, std::string> failures;                      // key -> error code
    // Read when a download starts. Clearing it does not free downloads that already wait;
    // releaseAll() does that.
    bool hold = false;
    // Counted before the hold and the failure check, so held and failed downloads count too.
    // Reading a key that was never requested with [] inserts it with 0, which is why tests can
    // compare it with 0 directly.
    std::map<std::string, int> calls;
    std::vector<std::shared_ptr<QPromise<void>>> held;

    void add(const QByteArray& bytes, const std::string& mime) { images[hashOf(bytes)] = {bytes, mime}; }
    // Finishes each gate so its download can go on. It leaves hold as it was, so a download that
    // starts afterwards waits again while hold is true.
    void releaseAll() {
        for (auto& promise : held) {
            promise->finish();
        }
        held.clear();
    }
};

// Answers one download: it counts the call, waits at the gate if asked to, then throws the
// configured failure or returns the image. The reference is taken by value so that it lives in the
// coroutine frame across the wait; the server is a plain pointer and must outlive the task.
template <typename Ref> QCoro::Task<ProductImageData> serve(FakeServer* server, Ref ref) {
    const std::string key = ref.key();
    server->calls[key] += 1;
    if (server->hold) {
        // Shared between the held list and this coroutine, so the promise stays alive after
        // releaseAll() clears the list.
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        server->held.push_back(gate);
        co_await gate->future();
    }
    // Looked up after the wait, so a failure configured while a download is held still applies to
    // it.
    if (const auto failure = server->failures.find(key); failure != server->failures.end()) {
        throw DomainError(failure->second, "refusé");
    }
    // Throws std::out_of_range for a version that was never added, so a test that downloads has to
    // register the image first.
    const auto& [bytes, mime] = server->images.at(ref.version());
    co_return ProductImageData::fromBytes(bytes, mime);
}

// Holds what the media and product tests share. References, announcements and downloads go through
// the public cache calls, while sealed() and stored() reach the sealed tier directly, to plant a
// copy or to prove that one is there or gone.
template <typename Ref> class ThumbnailFixture : public test::TempDirTest {
protected:
    void SetUp() override {
        _clock = std::make_shared<test::TestClock>();
        _store = std::shared_ptr<LocalStore>(LocalStore::file(path("journal.sqlite"), _clock));
        _sealed = std::make_shared<MessagingCache>(_store, kKey);
        // Comes last because make() copies the clock and the sealed cache into the options.
        _cache = make();
    }
    void TearDown() override {
        // Held downloads are let go before the close, so none stays suspended at a gate. A test
        // that closed the cache itself skips the second close.
        server.releaseAll();
        if (!_cache->closed()) {
            awaitTask(_cache->close());
        }
    }

    // Builds another cache over the same sealed store, owner and scope. TearDown() closes only the
    // fixture's own cache, so a test that calls this closes the result itself.
    std::shared_ptr<ThumbnailCache<Ref>> make() {
        ThumbnailCacheOptions<Ref> options;
        // A callable instead of a fixed value, so a test can set active to false midway and the
        // existing cache sees it.
        options.active = [this]() {
            return active;
        };
        options.binding = kBinding;
        options.cache = _sealed;
        // The lambda captures just this pointer and hands it to serve() as a parameter. The
        // coroutine therefore reads nothing from the lambda's captures after it has been
        // suspended.
        FakeServer* fake = &server;
        options.fetch = [fake](Ref ref) {
            return serve<Ref>(fake, std::move(ref));
        };
        options.owner = "owner";
        options.scope = "scope";
        options.vendorId = kVendor;
        options.clock = _clock;
        auto cache = ThumbnailCache<Ref>::create(std::move(options));
        // With _context as receiver, the connection ends when the fixture goes. _context is the
        // last member and is destroyed first, so no signal can reach announced after its
        // destruction. Announcements from each cache made here land in the same list.
        QObject::connect(cache->invalidations(), &ThumbnailInvalidations::invalidated, &_context,
                         [this](qint64 id) { announced.push_back(id); });
        return cache;
    }

    ThumbnailCache<Ref>& cache() { return *_cache; }
    std::shared_ptr<ThumbnailCache<Ref>> sharedCache() { return _cache; }
    test::TestClock& clock() { return *_clock; }
    MessagingCache& sealed() { return *_sealed; }

    // Reads the sealed tier without passing through the cache, so neither the memory tier nor the
    // state of the reference can affect the answer. Media and product copies lie under separate
    // names.
    std::optional<QByteArray> stored(const std::string& key) {
        return awaitTask(
            _sealed->bytes("scope", ThumbnailCache<Ref>::isMedia ? "media-thumbnails" : "product-thumbnails", key));
    }
    std::optional<QByteArray> load(const Ref& ref) { return awaitTask(cache().load(ref)); }
    void accept(const json& page) { awaitTask(cache().accept(page)); }

    FakeServer server;
    bool active = true;
    std::vector<qint64> announced;

private:
    std::shared_ptr<test::TestClock> _clock;
    std::shared_ptr<LocalStore> _store;
    std::shared_ptr<MessagingCache> _sealed;
    std::shared_ptr<ThumbnailCache<Ref>> _cache;
    QObject _context;
};

// ---- media --------------------------------------------------------------------------------------------

class MediaThumbnails : public ThumbnailFixture<MediaThumbnailRef> {
protected:
    // The reference of a media whose image the server holds.
    MediaThumbnailRef media(std::int64_t id, const std::string& seed = "") {
        // Both the id and the seed enter the bytes, so media(1) and media(1, "-v2") name the same
        // media with two versions.
        const QByteArray bytes = pngOf("media-" + std::to_string(id) + seed);
        server.add(bytes, "image/png");
        return MediaThumbnailRef(id, hashOf(bytes), "image/png");
    }
    // Builds a page the cache accepts. Items from refs carry a thumbnail; ids in bare appear as
    // available items without one. The checked and deleted ids are passed on as given, so a test
    // can confirm or delete media that are not among the items.
    static json page(const std::vector<MediaThumbnailRef>& refs, json checked = json::array(),
                     json deleted = json::array(), const std::vector<std::int64_t>& bare = {}) {
        json items = json::array();
        for (const auto& ref : refs) {
            items.push_back(
                {{"id", ref.mediaId()}, {"available", true}, {"preview", true}, {"thumbnail", ref.toJson()}});
        }
        for (const auto id : bare) {
            items.push_back({{"id", id}, {"available", true}, {"preview", false}});
        }
        return {{"items", items},
                {"media_thumbnail_protocol", 1},
                {"vendor_id", kVendor},
                {"cache_binding", kBinding},
                {"checked_ids", std::move(checked)},
                {"deleted_ids", std::move(deleted)}};
    }
};

} // namespace

TEST_F(MediaThumbnails, AReferenceIsCurrentFor75SecondsOfMonotonicTime) {
    const auto ref = media(1);
    EXPECT_FALSE(cache().valid(ref));
    accept(page({ref}));
    EXPECT_TRUE(cache().valid(ref));
    EXPECT_EQ(cache().currentReference(1), ref);
    // A change of the wall clock, even by a day backwards, neither revives nor expires the reference.
    clock().advanceWall(-86'400 * kSecond);
    // One microsecond short of 75 s the reference still holds; the next tick makes exactly
    // 75'000'000 and ends it, so the limit itself is already outside.
    clock().advanceMonotonic(74'999'999);
    EXPECT_TRUE(cache().valid(ref));
    clock().advanceMonotonic(1);
    EXPECT_FALSE(cache().valid(ref));
    EXPECT_FALSE(cache().currentReference(1));
    // An expired reference is turned away before any download, which the call count of 0 confirms.
    EXPECT_FALSE(load(ref));
    EXPECT_EQ(server.calls[ref.key()], 0);
    // Another media type, or an inactive sign-in, is never current.
    accept(page({ref}));
    // Id and version match the accepted reference, so the media type alone makes the difference.
    EXPECT_FALSE(cache().valid(MediaThumbnailRef(1, ref.version(), "image/jpeg")));
    active = false;
    EXPECT_FALSE(cache().valid(ref));
}

TEST_F(MediaThumbnails, MemorySealedTierAndDownload) {
    const auto ref = media(1);
    accept(page({ref}));
    // peek() does not download: accepting the page made the reference current but brought no
    // image.
    EXPECT_FALSE(cache().peek(ref));
    EXPECT_EQ(load(ref), server.images[ref.version()].first);
    EXPECT_EQ(cache().peek(ref), server.images[ref.version()].first);
    // Answered without the server, as the count below stays at 1.
    EXPECT_EQ(load(ref), server.images[ref.version()].first);
    EXPECT_EQ(server.calls[ref.key()], 1);
    EXPECT_EQ(stored(ref.key()), server.images[ref.version()].first);

    // A new cache over the same journal reads the sealed copy without downloading.
    auto second = make();
    // The new cache needs its own page, because load() gives nothing for a reference that is not
    // current, even when a sealed copy exists.
    awaitTask(second->accept(page({ref})));
    EXPECT_EQ(awaitTask(second->load(ref)), server.images[ref.version()].first);
    EXPECT_EQ(server.calls[ref.key()], 1);
    awaitTask(second->close());
}

TEST_F(MediaThumbnails, AVersionChangeIsAnnouncedAndPurgesTheOldCopies) {
    const auto first = media(1);
    const auto other = media(2);
    accept(page({first, other}));
    // Both images are loaded first, so there are copies in memory and in the store for the purge
    // to remove or spare.
    load(first);
    load(other);
    const auto changed = media(1, "-v2");
    accept(page({changed, other}));
    // Media 2 came with the same version in both pages, so it is not announced and keeps its copy.
    EXPECT_EQ(announced, std::vector<qint64>{1});
    EXPECT_TRUE(cache().valid(changed));
    EXPECT_FALSE(cache().valid(first));
    EXPECT_FALSE(cache().memory().contains(first.key()));
    EXPECT_FALSE(stored(first.key()));
    EXPECT_TRUE(stored(other.key()));
    EXPECT_EQ(load(changed), server.images[changed.version()].first);

    // A deleted media loses its reference, index entry and copies, and is announced; an item without
    // thumbnail that was never accepted is not.
    announced.clear();
    accept(page({}, json::array({2, 9}), json::array({2}), {5}));
    // Id 9 was checked but not deleted, and id 5 was never accepted; neither is announced nor
    // enters the index.
    EXPECT_EQ(announced, std::vector<qint64>{2});
    EXPECT_FALSE(cache().valid(other));
    EXPECT_FALSE(cache().memory().contains(other.key()));
    EXPECT_FALSE(stored(other.key()));
    EXPECT_EQ(awaitTask(cache().knownIds()), std::vector<std::int64_t>{1});
}

TEST_F(MediaThumbnails, APageForAnotherVendorOrBindingInvalidatesTheCache) {
    const auto ref = media(1);
    accept(page({ref}));
    // Each change spoils one thing in an otherwise good page: the vendor, the binding, or the
    // stale flag.
    for (const auto& change : std::vector<std::function<void(json&)>>{
             [](json& p) { p["vendor_id"] = kVendor + 1; }, [](json& p) { p["cache_binding"] = std::string(64, 'c'); },
             [](json& p) {
                 p["stale"] = true;
             }}) {
        json bad = page({ref});
        change(bad);
        try {
            accept(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_media_thumbnail");
        }
        // Refusing such a page also withdraws the reference that was current before it. The good
        // page that follows restores it, so each round starts from the same state.
        EXPECT_FALSE(cache().valid(ref));
        accept(page({ref}));
    }
    // A page the validator refuses changes nothing.
    json refused = page({ref});
    refused["next_before"] = "0";
    EXPECT_THROW(accept(refused), DomainError);
    // The last round of the loop left the reference current, so this shows that the malformed page
    // did not disturb it, unlike the three pages above.
    EXPECT_TRUE(cache().valid(ref));
}

TEST_F(MediaThumbnails, AFailureBlocksTheKeyFor10Seconds) {
    const auto ref = media(1);
    accept(page({ref}));
    server.failures[ref.key()] = "server_busy";
    EXPECT_FALSE(load(ref));
    EXPECT_TRUE(cache().hasFailureMark(ref.key()));
    // The server would now answer, so the failure mark is all that can stop the next load.
    server.failures.clear();
    // 9'999'999 µs is one short of 10 s, and the load is still refused without a call. One more
    // tick lifts the block, and the second call succeeds and clears the mark.
    clock().advanceMonotonic(9'999'999);
    EXPECT_FALSE(load(ref));
    EXPECT_EQ(server.calls[ref.key()], 1);
    clock().advanceMonotonic(1);
    EXPECT_TRUE(load(ref));
    EXPECT_EQ(server.calls[ref.key()], 2);
    EXPECT_FALSE(cache().hasFailureMark(ref.key()));
    // A passing failure such as "server_busy" leaves the reference current and announces nothing.
    EXPECT_TRUE(announced.empty());

    // "media_not_found" also withdraws the reference and announces it.
    const auto gone = media(2);
    accept(page({gone}));
    server.failures[gone.key()] = "media_not_found";
    EXPECT_FALSE(load(gone));
    EXPECT_FALSE(cache().valid(gone));
    EXPECT_EQ(announced, std::vector<qint64>{2});
}

TEST_F(MediaThumbnails, ARejectedImageIsPurgedAndBlockedFor10Seconds) {
    const auto ref = media(1);
    accept(page({ref}));
    ASSERT_TRUE(load(ref));
    // Rejection comes from the user of the image, after the cache had already accepted and stored
    // it. It removes both copies and sets the same kind of mark as a failed download.
    awaitTask(cache().reject(ref));
    EXPECT_FALSE(cache().memory().contains(ref.key()));
    EXPECT_FALSE(stored(ref.key()));
    EXPECT_TRUE(cache().hasFailureMark(ref.key()));
    EXPECT_FALSE(load(ref));
    // The server still has the image, but the mark keeps the cache from asking again, so the count
    // stays at 1.
    EXPECT_EQ(server.calls[ref.key()], 1);
    clock().advanceMonotonic(10 * kSecond);
    // Accepting the page again makes sure the reference is current, so the load depends only on
    // the 10 s block being over.
    accept(page({ref}));
    EXPECT_TRUE(load(ref));
    EXPECT_EQ(server.calls[ref.key()], 2);
}

TEST_F(MediaThumbnails, InvalidateForgetsTheReferencesAndKeepsTheCopies) {
    const auto ref = media(1);
    accept(page({ref}));
    ASSERT_TRUE(load(ref));
    cache().invalidate();
    EXPECT_FALSE(cache().valid(ref));
    // The bytes are still in memory, but peek() does not hand them out without a current
    // reference. After the same page is accepted again they are there at once, with no load in
    // between.
    EXPECT_FALSE(cache().peek(ref));
    accept(page({ref}));
    EXPECT_TRUE(cache().peek(ref));
    EXPECT_TRUE(stored(ref.key()));
}

TEST_F(MediaThumbnails, The129thFailureMarkDropsTheOldest) {
    std::vector<MediaThumbnailRef> refs;
    for (int id = 1; id <= 129; ++id) {
        refs.push_back(media(id));
        server.failures[refs.back().key()] = "server_busy";
    }
    // Splits the 129 references into pages of 25: starts 0, 25, 50, 75 and 100 give full pages,
    // and start 125 gives the last 4. Media references add up over pages, so the first page's are
    // still current when the loads begin.
    for (std::size_t start = 0; start < refs.size(); start += 25) {
        accept(page(std::vector<MediaThumbnailRef>(
            refs.begin() + static_cast<std::ptrdiff_t>(start),
            refs.begin() + static_cast<std::ptrdiff_t>(std::min(start + 25, refs.size())))));
    }
    // Each load is awaited before the next, so the marks are set in the order of refs and the
    // first one is the oldest.
    for (const auto& ref : refs) {
        EXPECT_FALSE(load(ref));
    }
    // The 129th mark pushes out the one for media 1; those for media 2 and media 129 remain.
    EXPECT_EQ(cache().failureMarkCount(), 128u);
    EXPECT_FALSE(cache().hasFailureMark(refs.front().key()));
    EXPECT_TRUE(cache().hasFailureMark(refs[1].key()));
    EXPECT_TRUE(cache().hasFailureMark(refs.back().key()));
}

TEST_F(MediaThumbnails, AStoredCopyWithAWrongHashIsDownloadedAgain) {
    const auto ref = media(1);
    accept(page({ref}));
    // The planted bytes are a PNG under the right key, so the type gives nothing away and only the
    // hash shows that they do not belong to the reference.
    awaitTask(sealed().saveBytes("owner", "scope", "media-thumbnails", ref.key(), pngOf("something else")));
    EXPECT_EQ(load(ref), server.images[ref.version()].first);
    EXPECT_EQ(server.calls[ref.key()], 1);
    // The downloaded image has replaced the wrong copy in the store.
    EXPECT_EQ(stored(ref.key()), server.images[ref.version()].first);
}

TEST_F(MediaThumbnails, ADownloadThatDoesNotMatchItsReferenceIsRefused) {
    const auto ref = media(1);
    accept(page({ref}));
    // The server answers with an image of another type under the same version.
    server.images[ref.version()].second = "image/jpeg";
    // The bytes change as well as the type, while the map key stays the old version, so the answer
    // matches the reference in neither type nor hash.
    server.images[ref.version()].first = jpegOf("x");
    EXPECT_FALSE(load(ref));
    // A mismatch is treated like a failed download: it sets a mark and stores nothing.
    EXPECT_TRUE(cache().hasFailureMark(ref.key()));
    EXPECT_FALSE(stored(ref.key()));
}

TEST_F(MediaThumbnails, StoredIndexLimits) {
    json index = json::object();
    for (int id = 1; id <= 513; ++id) {
        index[std::to_string(id)] = {{"media_id", id}, {"version", std::string(64, 'a')}, {"mime_type", "image/png"}};
    }
    awaitTask(sealed().saveJson("owner", "scope", "media-thumbnails", "index", index));
    // 513 entries are one over the media limit of 512, and the whole index then reads as empty
    // instead of being cut down.
    EXPECT_TRUE(awaitTask(cache().knownIds()).empty());

    // 511 entries and one whose key is not an id: 512 in all, read; the odd key is never reported.
    index.erase("513");
    index.erase("512");
    index["junk"] = {{"media_id", 1}};
    awaitTask(sealed().saveJson("owner", "scope", "media-thumbnails", "index", index));
    // A new cache is used so that the answer cannot come from what the first one has already read.
    auto fresh = make();
    const auto ids = awaitTask(fresh->knownIds());
    // Of the 511 usable entries, knownIds() reports at most 128, in ascending order.
    ASSERT_EQ(ids.size(), 128u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    awaitTask(fresh->close());
}

TEST_F(MediaThumbnails, KnownIdsAreTheLeastRecentlyConfirmedAscending) {
    // Mirrors the order the cache should keep, least recently confirmed first. Ids are accepted
    // from 512 down to 1, so 512 is the oldest.
    std::vector<std::int64_t> order;
    std::vector<MediaThumbnailRef> batch;
    for (std::int64_t id = 512; id >= 1; --id) {
        // The server holds no image for this version. That is fine here, because the test fills
        // the index and never loads.
        batch.push_back(MediaThumbnailRef(id, std::string(64, 'a'), "image/png"));
        order.push_back(id);
        if (batch.size() == 25 || id == 1) {
            accept(page(batch));
            batch.clear();
        }
    }
    // The server confirms two of the oldest: they become the most recent.
    accept(page({}, json::array({500, 450})));
    order.erase(std::find(order.begin(), order.end(), 500));
    order.erase(std::find(order.begin(), order.end(), 450));
    // Pushed in the order of the checked ids, 500 before 450, as the page confirmed them.
    order.push_back(500);
    order.push_back(450);
    // The 128 oldest are the ids 383 to 512 without 450 and 500: 130 ids less the two that were
    // just confirmed.
    std::vector<std::int64_t> expected(order.begin(), order.begin() + 128);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(awaitTask(cache().knownIds()), expected);
    // The order survives a restart: a new cache reads the same ids from the stored index.
    auto restarted = make();
    EXPECT_EQ(awaitTask(restarted->knownIds()), expected);
    awaitTask(restarted->close());

    // A 513th reference and entry drop the oldest (the first accepted), the entry with its copies.
    const MediaThumbnailRef oldest(512, std::string(64, 'a'), "image/png");
    EXPECT_TRUE(cache().valid(oldest));
    // 512 entries are already held, so one more exceeds the limit and pushes out 512, the oldest.
    // 511 is next in line but stays.
    accept(page({MediaThumbnailRef(513, std::string(64, 'a'), "image/png")}));
    EXPECT_FALSE(cache().valid(oldest));
    EXPECT_TRUE(cache().valid(MediaThumbnailRef(511, std::string(64, 'a'), "image/png")));
    const auto ids = awaitTask(cache().knownIds());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 512), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 511), 1);
}

TEST_F(MediaThumbnails, ReadsOfOneKeyShareOneDownload) {
    const auto ref = media(1);
    accept(page({ref}));
    server.hold = true;
    // QCoro tasks start when they are called, so both reads are under way before either is
    // awaited.
    auto first = cache().load(ref);
    auto second = cache().load(ref);
    ASSERT_TRUE(test::waitUntil([&] { return server.held.size() == 1; }));
    server.releaseAll();
    EXPECT_EQ(awaitTask(std::move(first)), server.images[ref.version()].first);
    EXPECT_EQ(awaitTask(std::move(second)), server.images[ref.version()].first);
    // The held list alone could look right before a second download began; the final count proves
    // there was just one.
    EXPECT_EQ(server.calls[ref.key()], 1);
}

TEST_F(MediaThumbnails, CloseDuringDownloadsStoresAndReturnsNothing) {
    std::vector<MediaThumbnailRef> refs;
    for (int id = 1; id <= 5; ++id) {
        refs.push_back(media(id));
    }
    accept(page(refs));
    server.hold = true;
    std::vector<QCoro::Task<std::optional<QByteArray>>> loads;
    for (const auto& ref : refs) {
        loads.push_back(cache().load(ref));
    }
    // Five loads are started but three reach the server; the other two wait for a free place.
    ASSERT_TRUE(test::waitUntil([&] { return server.held.size() == 3; }));
    // The close completes while the three gates are still shut, so it does not wait for running
    // downloads.
    awaitTask(cache().close());
    server.releaseAll();
    for (auto& task : loads) {
        // The server answers the three held downloads after the close, and those images are
        // dropped: no load returns one and none is stored.
        EXPECT_FALSE(awaitTask(std::move(task)));
    }
    for (const auto& ref : refs) {
        EXPECT_FALSE(stored(ref.key()));
        EXPECT_FALSE(cache().valid(ref));
    }
    // Only the three running downloads reached the server.
    int calls = 0;
    for (const auto& [key, count] : server.calls) {
        calls += count;
    }
    // The sum covers all keys, so it also shows that the two waiting loads did not start a
    // download once places became free.
    EXPECT_EQ(calls, 3);
}

TEST(ThumbnailMemoryTier, BoundsAndLeastRecentlyUsedOrder) {
    ThumbnailMemory memory;
    for (int i = 0; i < 128; ++i) {
        memory.remember("k" + std::to_string(i), QByteArray(10, 'x'));
    }
    // Taking k0 makes it the most recently used, which leaves k1 as the oldest when the 129th
    // image arrives.
    ASSERT_TRUE(memory.take("k0"));
    memory.remember("new", QByteArray(10, 'y'));
    EXPECT_EQ(memory.count(), 128u);
    EXPECT_TRUE(memory.contains("k0"));
    EXPECT_FALSE(memory.contains("k1"));

    // An image larger than the whole tier is not kept, and keeps what is there.
    memory.remember("huge", QByteArray(ThumbnailMemory::kMaxBytes + 1, 'h'));
    EXPECT_FALSE(memory.contains("huge"));
    EXPECT_EQ(memory.count(), 128u);
    // The byte bound drops the least recently used until the new image fits.
    memory.remember("big", QByteArray(ThumbnailMemory::kMaxBytes - 15, 'b'));
    EXPECT_TRUE(memory.contains("big"));
    EXPECT_LE(memory.totalBytes(), ThumbnailMemory::kMaxBytes);
    EXPECT_EQ(memory.count(), 2u);
    // Removes "big" by the start of its key. The byte total falls with it, leaving the 10 bytes of
    // "new".
    memory.removePrefix("bi");
    EXPECT_EQ(memory.count(), 1u);
    EXPECT_EQ(memory.totalBytes(), 10);
}

// ---- products -----------------------------------------------------------------------------------------

namespace {

// Adds product references and pages to the shared fixture. Unlike a media reference, a product
// reference also carries an image id, and a new page replaces the earlier references instead of
// adding to them.
class ProductThumbnails : public ThumbnailFixture<ProductThumbnailRef> {
protected:
    // An imageId of 0 stands for id + 100. The mime argument goes into the reference only; the
    // server's copy is registered as PNG in any case, so another type gives a reference that
    // differs from the server's answer.
    ProductThumbnailRef product(std::int64_t id, std::int64_t imageId = 0, const std::string& mime = "image/png") {
        const QByteArray bytes = pngOf("product-" + std::to_string(id));
        server.add(bytes, "image/png");
        return ProductThumbnailRef(id, imageId ? imageId : id + 100, hashOf(bytes), mime);
    }
    // Deleted ids are listed as checked too, so a single argument fills both lists.
    static json page(const std::vector<ProductThumbnailRef>& refs, json deleted = json::array()) {
        json items = json::array();
        for (const auto& ref : refs) {
            items.push_back({{"id", ref.productId()}, {"image_id", ref.imageId()}, {"thumbnail", ref.toJson()}});
        }
        return {{"items", items},         {"thumbnail_protocol", 1},
                {"vendor_id", kVendor},   {"cache_binding", kBinding},
                {"checked_ids", deleted}, {"deleted_ids", deleted}};
    }
};

} // namespace

TEST_F(ProductThumbnails, EachPageReplacesTheCurrentReferences) {
    const auto a = product(1);
    const auto both = product(2);
    const auto b = product(3);
    accept(page({a, both}));
    EXPECT_TRUE(cache().valid(a));
    clock().advanceMonotonic(30 * kSecond);
    accept(page({both, b}));
    // The reference is just 30 s old; it ends because the second page does not list it. Leaving it
    // out is not announced as a change.
    EXPECT_FALSE(cache().valid(a));
    EXPECT_TRUE(cache().valid(both));
    EXPECT_TRUE(announced.empty());
    // All of them stop together 75 s after the last page.
    clock().advanceMonotonic(75 * kSecond - 1);
    EXPECT_TRUE(cache().valid(both));
    EXPECT_TRUE(cache().valid(b));
    clock().advanceMonotonic(1);
    EXPECT_FALSE(cache().valid(both));
    EXPECT_FALSE(cache().valid(b));
}

TEST_F(ProductThumbnails, AnImageIdChangePurgesAMediaTypeChangeAloneDoesNot) {
    const auto ref = product(1);
    accept(page({ref}));
    ASSERT_TRUE(load(ref));
    ASSERT_TRUE(stored(ref.key()));

    // Product, image id and version stay the same, so the stored bytes are still the right ones.
    const ProductThumbnailRef retyped(1, ref.imageId(), ref.version(), "image/webp");
    accept(page({retyped}));
    EXPECT_TRUE(cache().valid(retyped));
    // For products the media type plays no part in whether a reference is current, so the old and
    // the new form are both valid. A media reference with another type is not.
    EXPECT_TRUE(cache().valid(ref));
    EXPECT_TRUE(stored(ref.key()));

    // The version is unchanged, so the new image id alone causes the purge.
    const ProductThumbnailRef moved(1, ref.imageId() + 1, ref.version(), "image/png");
    accept(page({moved}));
    EXPECT_FALSE(stored(ref.key()));
    EXPECT_FALSE(cache().memory().contains(ref.key()));
    EXPECT_FALSE(cache().valid(ref));
    EXPECT_TRUE(cache().valid(moved));
}

TEST_F(ProductThumbnails, ProductNotFoundWithdrawsOnlyThatProduct) {
    const auto gone = product(1);
    const auto kept = product(2);
    accept(page({gone, kept}));
    server.failures[gone.key()] = "product_not_found";
    EXPECT_FALSE(load(gone));
    EXPECT_FALSE(cache().valid(gone));
    EXPECT_EQ(announced, std::vector<qint64>{1});
    EXPECT_TRUE(cache().valid(kept));
    EXPECT_TRUE(load(kept));
    // The index entry goes together with the reference, so product 1 is no longer reported as
    // known.
    EXPECT_EQ(awaitTask(cache().knownIds()), std::vector<std::int64_t>{2});
}

TEST_F(ProductThumbnails, TheIndexKeeps128ProductsAndDropsTheOldestWithItsCopies) {
    const auto first = product(1);
    accept(page({first}));
    // Loading puts copies of product 1 in both tiers, so their removal can be seen when its index
    // entry is dropped.
    ASSERT_TRUE(load(first));
    ASSERT_TRUE(stored(first.key()));
    std::vector<ProductThumbnailRef> batch;
    // Ids 2 to 129 are 128 products, sent as five pages of 25 and one of 3. Together with product
    // 1 that makes 129, one more than the index keeps.
    for (std::int64_t id = 2; id <= 129; ++id) {
        batch.push_back(ProductThumbnailRef(id, id + 100, std::string(64, 'a'), "image/png"));
        if (batch.size() == 25 || id == 129) {
            accept(page(batch));
            batch.clear();
        }
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t id = 2; id <= 129; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(awaitTask(cache().knownIds()), expected);
    // Nothing deleted or changed product 1; losing its index entry was enough to remove the
    // copies.
    EXPECT_FALSE(stored(first.key()));
    EXPECT_FALSE(cache().memory().contains(first.key()));

    // A stored index of more than 128 entries reads as empty.
    json index = json::object();
    // The limit for products is 128, against 512 for media, so 129 well-formed entries are already
    // too many.
    for (int id = 1; id <= 129; ++id) {
        index[std::to_string(id)] = ProductThumbnailRef(id, id, std::string(64, 'a'), "image/png").toJson();
    }
    awaitTask(sealed().saveJson("owner", "scope", "product-thumbnails", "index", index));
    auto fresh = make();
    EXPECT_TRUE(awaitTask(fresh->knownIds()).empty());
    awaitTask(fresh->close());
}
