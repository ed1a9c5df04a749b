#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/messaging_download_queue.h"
#include "tlr_workspace/serial_chain.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tlr {

class Clock;
class MessagingCache;

using ReviewIds = std::set<std::int64_t>;

// The customer reviews of one marketplace vendor for one local identity (server, epoch, register, employee):
// the pages the reviews view showed, the latest copy of every listed review and their media, in memory and
// sealed in the messaging cache (area "reviews" of the cache's own scope), so that they show again quickly and
// offline. It decides after each synchronisation answer which stored pages, reviews and media still hold, and
// tells listeners which reviews changed or vanished.
//
// Everything runs on the thread that owns it; store writes go one after the other through one chain, and
// memory changes at once, before the write.
class ReviewsCache : public QObject {
    Q_OBJECT
public:
    // Downloads one media file: (link, largest body in bytes) → the bytes.
    using Fetch = std::function<QCoro::Task<QByteArray>(std::string link, std::int64_t maxBytes)>;

    struct Options {
        // The "cache_binding" of the reviews context.
        std::string binding;
        // Null keeps everything in memory only.
        std::shared_ptr<MessagingCache> cache;
        Fetch fetch;
        // The owner every entry is written under, and the scope of this vendor, binding and identity.
        std::string owner;
        std::string scope;
        std::int64_t vendorId = 0;
        // Default: the system clock.
        std::shared_ptr<const Clock> clock;
    };

    static constexpr std::size_t kMaxPages = 8;
    static constexpr std::size_t kMaxMediaEntries = 64;
    static constexpr std::int64_t kMaxMediaBytes = 32 * 1024 * 1024;
    static constexpr std::int64_t kMaxThumbnailBytes = 2 * 1024 * 1024;
    static constexpr std::int64_t kMaxOriginalBytes = 16 * 1024 * 1024;
    static constexpr std::int64_t kFailurePauseMicros = 60'000'000;

    explicit ReviewsCache(Options options, QObject* parent = nullptr);
    ~ReviewsCache() override;

    // "page:" + the content hash of the five filters that name a page, each defaulted when absent.
    static std::string pageKey(const nlohmann::json& filters);

    // The page shown last for these filters (a copy), or null. Never fails.
    QCoro::Task<nlohmann::json> page(nlohmann::json filters);
    // The review ids the stored pages list (the first 200 gathered, ascending), for the next synchronisation.
    // Fails "invalid_json" when the stored index is malformed.
    QCoro::Task<std::vector<std::int64_t>> knownIds();
    // Applies one synchronisation answer and returns the page to show. `cachedPage` is what `page` gave for the
    // same filters before the request, `requestedIds` the known ids that were sent.
    QCoro::Task<nlohmann::json> accept(nlohmann::json filters, nlohmann::json reply, nlohmann::json cachedPage,
                                       std::vector<std::int64_t> requestedIds);
    // Forgets what memory knows of reviews and media; with `erase` also every stored entry of the area.
    QCoro::Task<> invalidate(bool erase = false);
    // Ends the cache for good.
    QCoro::Task<> close();
    bool closed() const noexcept { return _closed; }

    // The review id is listed by an accepted page and not deleted since, and the cache is open.
    bool valid(std::int64_t reviewId) const;
    // The cached review while it is valid, else null.
    nlohmann::json review(std::int64_t reviewId) const;

    // The bytes of one media of a review, or nothing when they cannot be had now. Fails only when the cached
    // review's "product" is not an object.
    QCoro::Task<std::optional<QByteArray>> media(std::int64_t reviewId, nlohmann::json medium, bool thumbnail = false);
    // A view could not decode the bytes: forget them, pause the key and delete the stored copy.
    QCoro::Task<> rejectMedia(std::int64_t reviewId, nlohmann::json medium, bool thumbnail);

    // Diagnostics for tests.
    std::size_t mediaMemoryCount() const noexcept { return _mediaMemory.size(); }
    std::int64_t mediaMemoryBytes() const noexcept { return _mediaBytes; }
    bool mediaInMemory(const std::string& key) const;
    std::vector<std::string> pagesInMemory() const;
    QFuture<void> writes() const { return _writes.tail(); }

    static std::string mediaKey(std::int64_t reviewId, const std::string& cacheKey, bool thumbnail);

Q_SIGNALS:
    // Ids of reviews that changed or vanished, delivered at once to every listener.
    void changes(const tlr::ReviewIds& ids);

private:
    struct Serial {
        QFuture<void> done;
        std::shared_ptr<std::exception_ptr> error;
    };
    Serial serial(SerialChain::Link work);
    static QCoro::Task<> guarded(QCoro::Task<> task, std::shared_ptr<std::exception_ptr> error);

    QCoro::Task<nlohmann::json> loadIndex();
    QCoro::Task<> writePage(std::string key, nlohmann::json result, nlohmann::json cached, ReviewIds deleted);
    QCoro::Task<> purgeMedia(std::int64_t reviewId);
    QCoro::Task<> purgeObsolete(std::int64_t reviewId, nlohmann::json oldReview, nlohmann::json newReview);
    QCoro::Task<> purgePrefix(std::string prefix);
    QCoro::Task<> eraseArea();
    QCoro::Task<> storeMedia(std::int64_t reviewId, nlohmann::json medium, std::string key, std::string cacheKey,
                             QByteArray bytes);
    QCoro::Task<> removeStored(std::string key);
    static QCoro::Task<QByteArray> download(QPointer<ReviewsCache> self, std::int64_t reviewId, nlohmann::json medium,
                                            bool thumbnail, std::string key, std::string link);

    ReviewIds applyToMemory(const nlohmann::json& result, const ReviewIds& deleted);
    bool ownsMedia(std::int64_t reviewId, const nlohmann::json& medium) const;
    void remember(const std::string& key, QByteArray bytes);
    const QByteArray* inMemory(const std::string& key) const;
    void forgetMediaPrefix(const std::string& prefix);
    void markFailed(const std::string& key);
    bool recentlyFailed(const std::string& key) const;
    void dropPageMemory(const std::string& key);
    void forget();

    Options _options;
    MessagingDownloadQueue _queue;
    ReviewIds _deletedIds;
    ReviewIds _listedIds;
    std::vector<std::pair<std::string, nlohmann::json>> _pageMemory;
    std::map<std::int64_t, nlohmann::json> _reviewMemory;
    std::vector<std::pair<std::string, QByteArray>> _mediaMemory;
    std::int64_t _mediaBytes = 0;
    // Monotonic time of the last failed load of each media key: moving the wall clock never stretches a pause.
    std::map<std::string, std::int64_t> _mediaFailures;
    std::optional<nlohmann::json> _index;
    SerialChain _writes;
    bool _closed = false;
    Lifetime _lifetime;
};

} // namespace tlr
