#pragma once

#include "tlr_contracts/product_image_data.h"
#include "tlr_contracts/thumbnail_refs.h"
#include "tlr_domain/clock.h"
#include "tlr_pos_offline/messaging_download_queue.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tlr {

class MessagingCache;

// The in-memory tier of the thumbnail caches: images by cache key, least recently used first, at most 128
// images and 16 MiB in all. An image larger than the whole tier is not kept.
class ThumbnailMemory {
public:
    static constexpr std::size_t kMaxImages = 128;
    static constexpr std::int64_t kMaxBytes = 16'777'216;

    // The image, made the most recently used.
    std::optional<QByteArray> take(const std::string& key);
    void remember(const std::string& key, QByteArray bytes);
    void removePrefix(const std::string& prefix);
    void clear();

    bool contains(const std::string& key) const { return _index.contains(key); }
    std::size_t count() const { return _images.size(); }
    std::int64_t totalBytes() const { return _total; }

private:
    void erase(const std::string& key);

    std::list<std::pair<std::string, QByteArray>> _images;
    std::unordered_map<std::string, std::list<std::pair<std::string, QByteArray>>::iterator> _index;
    std::int64_t _total = 0;
};

// The media ids (or product ids) whose preview viewers must drop or redraw.
class ThumbnailInvalidations : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void invalidated(qint64 id);
    // The cache closed: nothing follows.
    void finished();
};

template <typename Ref> struct ThumbnailCacheOptions {
    // Whether the sign-in, client and permissions the cache was made for are still current.
    std::function<bool()> active;
    // The marketplace cache binding (64 lower-case hexadecimal characters).
    std::string binding;
    // The sealed tier; without it the cache works from memory and downloads only.
    std::shared_ptr<MessagingCache> cache;
    // Downloads one thumbnail.
    std::function<QCoro::Task<ProductImageData>(Ref)> fetch;
    std::string owner;
    std::string scope;
    std::int64_t vendorId = 0;
    // Deadlines and failure marks use its monotonic time, so a change of the wall clock neither revives nor
    // expires a reference.
    std::shared_ptr<const Clock> clock = SystemClock::shared();
};

// Thumbnails of the marketplace workspace for one vendor, binding and sign-in, in three tiers: memory, sealed
// copies in the journal and downloads through the local store server. An image is served only while its
// reference is current: accepted from a workspace page less than 75 s ago, for this vendor and binding, while
// `active` holds. The version of a reference is the image's SHA-256, so whatever is served matches it.
//
// Media: references are accepted and age one by one (at most 512). Products: each page replaces all current
// references, which stay current together for 75 s.
//
// Everything runs on the interface thread; calls in flight keep the cache alive (it is held through a shared
// pointer), and every step re-checks the reference after each wait. Writes (index updates, purges, images)
// run one after another on a chain, so a purge and a later write of the same thumbnail never overtake.
template <typename Ref> class ThumbnailCache : public std::enable_shared_from_this<ThumbnailCache<Ref>> {
public:
    static constexpr bool isMedia = std::is_same_v<Ref, MediaThumbnailRef>;
    static constexpr std::int64_t kLifetimeMicros = 75'000'000;
    static constexpr std::int64_t kFailureBlockMicros = 10'000'000;
    static constexpr std::size_t kMaxFailureMarks = 128;
    static constexpr std::size_t kMaxAccepted = 512;
    static constexpr std::size_t kMaxIndexEntries = isMedia ? 512 : 128;
    static constexpr std::size_t kKnownIds = 128;

    static std::shared_ptr<ThumbnailCache> create(ThumbnailCacheOptions<Ref> options);
    ~ThumbnailCache();

    // Validates a workspace page and makes its thumbnails current. A page refused by the validator changes
    // nothing; a page for another vendor or binding, a stale page, another protocol, a closed cache or an
    // inactive sign-in invalidate the cache, then fail with the thumbnail error of the kind.
    QCoro::Task<> accept(nlohmann::json page);
    bool valid(const Ref& reference) const;
    // The accepted reference of a media while it is current.
    std::optional<Ref> currentReference(std::int64_t mediaId) const requires isMedia;
    // The memory image of a current reference, without any input or output.
    std::optional<QByteArray> peek(const Ref& reference);
    // The image from memory, the sealed tier or a download; nothing when not current, after a failure, or
    // within 10 s of the key's last failure.
    QCoro::Task<std::optional<QByteArray>> load(Ref reference);
    // The interface could not show the image: block it for 10 s and purge its copies.
    QCoro::Task<> reject(Ref reference);
    // Up to 128 ids of the stored index, the least recently confirmed, ascending.
    QCoro::Task<std::vector<std::int64_t>> knownIds();
    // Forgets the accepted references and fails the waiting downloads; images and stored copies stay.
    void invalidate();
    // For good: later operations give nothing and queued writes are skipped.
    QCoro::Task<> close();
    bool closed() const noexcept { return _closed; }

    ThumbnailInvalidations* invalidations() const noexcept { return _invalidations.get(); }
    // Diagnostics for tests.
    const ThumbnailMemory& memory() const noexcept { return _memory; }
    std::size_t failureMarkCount() const noexcept { return _marks.size(); }
    bool hasFailureMark(const std::string& key) const;

    // One job of the write chain.
    struct ChainWork {
        enum class Kind { indexUpdate, purge, writeImage, withdraw } kind = Kind::purge;
        std::vector<Ref> references{};
        std::vector<std::int64_t> dropped{};
        std::vector<std::int64_t> checked{};
        std::optional<Ref> reference{};
        std::int64_t id = 0;
        QByteArray bytes{};
    };

private:
    explicit ThumbnailCache(ThumbnailCacheOptions<Ref> options);

    std::int64_t now() const { return _options.clock->monotonicMicros(); }
    bool current() const;
    [[noreturn]] void failKind() const;
    // Steps of `accept` that need no wait; returns the index update to run.
    ChainWork acceptPage(const nlohmann::json& page);
    void setFailureMark(const std::string& key);
    std::optional<std::int64_t> failureMark(const std::string& key) const;
    void removeMarks(const std::string& prefix);
    void clearFailureMark(const std::string& key);
    QFuture<QByteArray> startDownload(const Ref& reference);
    // Drops memory images and failure marks of the id; returns the prefix whose stored copies go too.
    std::string purgeLocal(std::int64_t id);
    void withdrawReference(std::int64_t id);
    // Index edits of an update (in memory); returns the prefixes to purge from the sealed tier.
    std::vector<std::string> editIndex(const ChainWork& work);
    nlohmann::json indexObject() const;
    bool isWithdrawCode(const std::string& code) const;

    QFuture<void> serial(ChainWork work);
    QCoro::Task<> runLink(QFuture<void> previous, ChainWork work, std::shared_ptr<QPromise<void>> chained,
                          std::shared_ptr<QPromise<void>> result);
    QCoro::Task<> runWork(ChainWork work);
    QCoro::Task<> purgeStored(std::vector<std::string> prefixes);
    QCoro::Task<> awaitSerial(ChainWork work);
    QCoro::Task<> ensureIndex();
    QCoro::Task<> readIndex(std::shared_ptr<QPromise<void>> ready);
    QCoro::Task<> readInto(Ref reference, std::shared_ptr<QPromise<std::optional<QByteArray>>> promise);
    QCoro::Task<std::optional<QByteArray>> read(Ref reference);
    QCoro::Task<QByteArray> download(Ref reference);
    static QCoro::Task<QByteArray> downloadFor(std::weak_ptr<ThumbnailCache> weak, Ref reference);

    ThumbnailCacheOptions<Ref> _options;
    bool _closed = false;
    MessagingDownloadQueue _queue{3, 64};
    ThumbnailMemory _memory;
    struct PendingRead {
        std::uint64_t id = 0;
        QFuture<std::optional<QByteArray>> future;
    };
    std::map<std::string, PendingRead> _pending;
    std::uint64_t _nextRead = 1;
    // Oldest first.
    std::list<std::pair<std::string, std::int64_t>> _marks;
    struct Accepted {
        Ref reference;
        std::int64_t deadline;
        std::uint64_t order;
    };
    std::map<std::int64_t, Accepted> _accepted;
    std::uint64_t _nextOrder = 1;
    // Products: one deadline for the whole accepted page.
    std::optional<std::int64_t> _pageDeadline;
    // The stored index, oldest first, once loaded.
    std::vector<std::pair<std::string, nlohmann::json>> _index;
    bool _indexRequested = false;
    QFuture<void> _indexReady;
    QFuture<void> _chain;
    std::unique_ptr<ThumbnailInvalidations> _invalidations;
};

using MediaThumbnailCache = ThumbnailCache<MediaThumbnailRef>;
using ProductThumbnailCache = ThumbnailCache<ProductThumbnailRef>;

extern template class ThumbnailCache<MediaThumbnailRef>;
extern template class ThumbnailCache<ProductThumbnailRef>;

} // namespace tlr
