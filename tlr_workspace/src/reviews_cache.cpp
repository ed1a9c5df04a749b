/*
 * Keeps one vendor's review pages, the reviews on them and their media in memory, with an optional
 * local store behind it. accept() is the way in: it checks a sync reply against the binding and
 * the requested ids, updates the review memory, emits changes and then appends writePage() to a
 * chain of writes. Media saves, the erasing part of invalidate() and rejectMedia() use the same
 * chain, so index and store are changed by one link at a time, while downloads go through a
 * separate queue. Any wait may outlast a deletion, a close or the cache itself, so the code checks
 * again after waiting and handles Stopped without touching members.
 */
#include "tlr_workspace/reviews_cache.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>

#include <algorithm>
#include <stdexcept>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(lcReviews, "tlr.workspace")

using nlohmann::json;

// Pages, the index and media share this area and are told apart by key alone: "page:...", "index"
// and "media:...". eraseArea() therefore removes all three at once.
const std::string kArea = "reviews";
const std::string kIndexKey = "index";
const std::string kSyncKind = "reviews-sync";

// accept() ends with this when the cache is closed or when the vendor, the binding or the checked
// ids of the reply differ from what was asked.
[[noreturn]] void failBinding() {
    throw DomainError("qvo_reviews_binding", "La connexion des commentaires a changé. Actualisez.");
}
[[noreturn]] void failSnapshot() {
    throw DomainError("qvo_reviews_snapshot", "Le cache des commentaires doit être renouvelé.");
}
[[noreturn]] void failClosed() {
    throw DomainError("qvo_reviews_closed", "La session des commentaires est fermée.");
}
[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// The link lambdas must return a task even when the cache has gone and there is no work left; this
// one ends at once.
QCoro::Task<> nothing() {
    co_return;
}

std::vector<std::int64_t> integers(const json& list) {
    std::vector<std::int64_t> out;
    for (const auto& element : list) {
        out.push_back(element.get<std::int64_t>());
    }
    return out;
}

std::vector<std::int64_t> itemIds(const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& item : member(page, "items")) {
        out.push_back(member(item, "id").get<std::int64_t>());
    }
    return out;
}

// The pointer leads into the given page, so it holds only while that page lives unchanged. It is
// null when no item has the id.
const json* itemById(const json& page, std::int64_t id) {
    for (const auto& item : member(page, "items")) {
        if (member(item, "id") == id) {
            return &item;
        }
    }
    return nullptr;
}

// The page the answer gives, after the checks of the answer against this cache and the cached page.
json resultPage(const json& reply, const json& cachedPage, const std::string& binding, std::int64_t vendorId,
                std::int64_t nowMicros) {
    if (member(reply, "unchanged").get<bool>()) {
        // An unchanged reply stands for the cached page, so that page must carry the same etag and
        // belong to this vendor and binding. Otherwise the reply says nothing usable about it.
        if (!cachedPage.is_object() || member(cachedPage, "etag") != member(reply, "etag") ||
            member(cachedPage, "vendor_id") != vendorId || member(cachedPage, "cache_binding") != binding) {
            failSnapshot();
        }
        qvoCommunityData(cachedPage, kSyncKind);
        json result = cachedPage;
        // The result is shaped like a full page: checkedPage() later shows only pages whose
        // "unchanged" is false. Deletions are blank here because accept() reads them from the
        // reply itself. The "full_checked_at" of the cached page stays, since only a full reply
        // renews it.
        result["checked_ids"] = reply.at("checked_ids");
        result["deleted_ids"] = json::array();
        result["unchanged"] = false;
        return result;
    }
    json result = reply;
    result["full_checked_at"] = isoUtcText(nowMicros);
    return result;
}

// Compared as sets, so order and repeats do not count: checked [3, 1, 3] matches requested [1, 3],
// but [1] does not.
bool sameIds(const json& checked, const std::vector<std::int64_t>& requested) {
    const auto list = integers(checked);
    const ReviewIds got(list.begin(), list.end());
    const ReviewIds wanted(requested.begin(), requested.end());
    return got == wanted;
}

// The stored index as this cache reads it: its pages when they are an object of at most eight entries.
json indexFrom(const std::optional<json>& stored) {
    json index = json::object();
    const json& pages = stored ? member(*stored, "pages") : member(json(), "pages");
    index["pages"] = pages.is_object() && pages.size() <= ReviewsCache::kMaxPages ? pages : json::object();
    return index;
}

// The index keeps its pages in acceptance order, which a JSON object does not: the order lives in "order".
std::vector<std::string> pageOrder(const json& index) {
    std::vector<std::string> order;
    const json& listed = member(index, "order");
    const json& pages = member(index, "pages");
    if (listed.is_array()) {
        // Entries that are no string, name no existing page or repeat an earlier one are skipped.
        // With order ["b", "x", "b"] and pages a, b and c, this loop gives b and the next one adds
        // a and c.
        for (const auto& key : listed) {
            if (key.is_string() && pages.contains(key.get<std::string>()) &&
                std::find(order.begin(), order.end(), key.get<std::string>()) == order.end()) {
                order.push_back(key.get<std::string>());
            }
        }
    }
    // Pages the list does not name follow in key order, so each page of the index appears exactly
    // once and can be gathered or dropped.
    for (const auto& [key, value] : pages.items()) {
        if (std::find(order.begin(), order.end(), key) == order.end()) {
            order.push_back(key);
        }
    }
    return order;
}

bool indexListedId(const json& page, std::int64_t id) {
    const json& ids = member(page, "ids");
    return ids.is_array() && std::find(ids.begin(), ids.end(), json(id)) != ids.end();
}

// Collects the distinct ids of the indexed pages. An id outside the allowed range is skipped and a
// page without an id list is passed over, but a page that is no object raises the format error.
std::vector<std::int64_t> gatherIds(const json& index) {
    const json& pages = member(index, "pages");
    if (!pages.is_object()) {
        failFormat();
    }
    std::vector<std::int64_t> gathered;
    ReviewIds seen;
    for (const auto& key : pageOrder(index)) {
        const json& page = pages.at(key);
        if (!page.is_object()) {
            failFormat();
        }
        const json& ids = member(page, "ids");
        if (!ids.is_array()) {
            continue;
        }
        for (const auto& id : ids) {
            if (qvoIntegerIn(id, 1, kQvoMaxId) && seen.insert(id.get<std::int64_t>()).second) {
                gathered.push_back(id.get<std::int64_t>());
            }
        }
    }
    // The cut comes before the sort: the ids of the pages earliest in the order are kept, not the
    // smallest ones. With 230 distinct ids, the last 30 gathered are left out.
    if (gathered.size() > 200) {
        gathered.resize(200);
    }
    std::sort(gathered.begin(), gathered.end());
    return gathered;
}

// What a review's media are compared by. Compared as JSON values in memory, never hashed: a decimal member
// anywhere in the media must not make the comparison fail.
json mediaFingerprint(const json& review) {
    const json& product = member(review, "product");
    if (!product.is_object()) {
        failFormat();
    }
    // The whole media list counts, so a mere reordering also makes two fingerprints differ. That
    // is harmless, as vanishedKeys() then finds no key that is gone.
    json fingerprint = json::object();
    fingerprint["media"] = member(review, "media");
    fingerprint["cover"] = member(product, "thumbnail_key");
    return fingerprint;
}

// The cover key comes last and repeats are kept; vanishedKeys() removes them. Keys that are no
// strings are left out.
std::vector<std::string> mediaKeysOf(const json& review) {
    std::vector<std::string> keys;
    const json& media = member(review, "media");
    if (media.is_array()) {
        for (const auto& medium : media) {
            const json& key = member(medium, "cache_key");
            if (key.is_string()) {
                keys.push_back(key.get<std::string>());
            }
        }
    }
    const json& cover = member(member(review, "product"), "thumbnail_key");
    if (cover.is_string()) {
        keys.push_back(cover.get<std::string>());
    }
    return keys;
}

// The keys of the old review that the new one no longer has. A key the answer did not check (a product cover
// key is not validated) is skipped: it ends up in a LIKE pattern, where "%" and "_" are wildcards and case is
// ignored, so an odd key could widen the deletion to other entries.
std::vector<std::string> vanishedKeys(const json& oldReview, const json& newReview) {
    if (!member(oldReview, "product").is_object()) {
        failFormat();
    }
    const auto before = mediaKeysOf(oldReview);
    const auto after = mediaKeysOf(newReview);
    std::vector<std::string> vanished;
    // With old keys A, B, A and new key B the result is A once, provided that A has the 64-digit
    // hex form.
    for (const auto& key : before) {
        if (std::find(after.begin(), after.end(), key) == after.end() && qvoIsHex64(std::string_view(key)) &&
            std::find(vanished.begin(), vanished.end(), key) == vanished.end()) {
            vanished.push_back(key);
        }
    }
    return vanished;
}

// The closing colon keeps ids apart when this is used as a deletion prefix: "media:1:" does not
// match "media:12:...".
std::string reviewPrefix(std::int64_t id) {
    return "media:" + std::to_string(id) + ":";
}

// The filters of a page key with their defaults.
json pageFilters(const json& filters) {
    // Only these five filters enter the key, so {} and {"page": "1"} lead to the same page, and an
    // unknown filter changes nothing.
    static const std::pair<const char*, const char*> kDefaults[] = {
        {"page", "1"}, {"rating", "0"}, {"report_status", ""}, {"seen_status", ""}, {"search", ""}};
    json object = json::object();
    for (const auto& [key, fallback] : kDefaults) {
        const json& given = member(filters, key);
        // The default replaces an absent member only; one given as null stays null and so makes a
        // different filter object.
        object[key] = filters.is_object() && filters.contains(key) ? given : json(fallback);
    }
    return object;
}

// The page when it may be shown for this cache, else null.
json checkedPage(const json& found, const std::string& binding, std::int64_t vendorId) {
    if (!found.is_object()) {
        return nullptr;
    }
    // A page that fails validation or belongs to another vendor or binding is treated like a
    // missing one. The reader gets null, not an error.
    try {
        qvoCommunityData(found, kSyncKind);
        if (member(found, "vendor_id") != vendorId || member(found, "cache_binding") != binding ||
            member(found, "unchanged") != false) {
            return nullptr;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return found;
}

// What media() needs once a medium has passed the form checks: the key part for storage and the
// link to fetch.
struct MediaPlan {
    std::string cacheKey;
    std::string link;
};

// The hex form of the key matters beyond validation: such a key holds no colon and no LIKE
// wildcard, so the prefixes built from it stay exact. A link that is missing, empty or refused by
// qvoCommunityUrl() gives no plan.
std::optional<MediaPlan> mediaPlan(const json& medium, bool thumbnail) {
    const json& cacheKey = member(medium, "cache_key");
    const json& link = member(medium, thumbnail ? "thumbnail" : "url");
    if (!qvoIsHex64(cacheKey) || !link.is_string() || link.get_ref<const std::string&>().empty() ||
        !qvoCommunityUrl(std::string_view(link.get_ref<const std::string&>()))) {
        return std::nullopt;
    }
    return MediaPlan{cacheKey.get<std::string>(), link.get<std::string>()};
}

// Judges only the declared size, before anything is fetched. A size that is absent or no integer
// passes here, and download() measures the real bytes afterwards; a negative integer counts as too
// large because it lies outside the range.
bool tooLargeOriginal(const json& medium, bool thumbnail) {
    const json& size = member(medium, "size");
    return !thumbnail && qvoIsInteger(size) && !qvoIntegerIn(size, 0, ReviewsCache::kMaxOriginalBytes);
}

} // namespace

ReviewsCache::ReviewsCache(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _queue(2, 64) {
    // The methods use the clock without a null check, so it must be set from here on.
    if (!_options.clock) {
        _options.clock = SystemClock::shared();
    }
}

ReviewsCache::~ReviewsCache() {
    // Closing the queue ends the pending downloads: none of their waits may come back here.
    _lifetime.end();
    _closed = true;
    _queue.close();
}

std::string ReviewsCache::pageKey(const json& filters) {
    return "page:" + contentHash(pageFilters(filters));
}

// For review 12 and key K the thumbnail is stored as "media:12:v2:K:thumb" and the original as
// "media:12:v2:K:original". The two are cached, marked as failed and rejected separately.
std::string ReviewsCache::mediaKey(std::int64_t reviewId, const std::string& cacheKey, bool thumbnail) {
    return reviewPrefix(reviewId) + "v2:" + cacheKey + (thumbnail ? ":thumb" : ":original");
}

// The gate for reviews and their media. Only accept() lists an id, so a review known merely from a
// stored page does not pass.
bool ReviewsCache::valid(std::int64_t reviewId) const {
    return !_closed && _listedIds.contains(reviewId) && !_deletedIds.contains(reviewId);
}

json ReviewsCache::review(std::int64_t reviewId) const {
    if (!valid(reviewId)) {
        return nullptr;
    }
    // A listed id without a review in memory gives JSON null, the same answer as for an id that is
    // not valid.
    const auto found = _reviewMemory.find(reviewId);
    return found == _reviewMemory.end() ? json() : found->second;
}

bool ReviewsCache::mediaInMemory(const std::string& key) const {
    return inMemory(key) != nullptr;
}

// Oldest acceptance first, because writePage() moves an accepted page to the end.
std::vector<std::string> ReviewsCache::pagesInMemory() const {
    std::vector<std::string> keys;
    for (const auto& [key, page] : _pageMemory) {
        keys.push_back(key);
    }
    return keys;
}

// Appends the work to the write chain. The future says only that the turn is over; a failure is
// left in the shared error pointer, which a caller that cares must read after the wait.
ReviewsCache::Serial ReviewsCache::serial(SerialChain::Link work) {
    auto error = std::make_shared<std::exception_ptr>();
    // The link may get its turn after the cache was destroyed, so it holds a pointer that becomes
    // null then instead of a bare one.
    QPointer<ReviewsCache> self(this);
    QFuture<void> done = _writes.append([self, work = std::move(work), error]() {
        // A link whose turn comes after the close does nothing.
        if (!self || self->_closed) {
            return nothing();
        }
        return guarded(work(), error);
    });
    return {done, error};
}

QCoro::Task<> ReviewsCache::guarded(QCoro::Task<> task, std::shared_ptr<std::exception_ptr> error) {
    try {
        co_await unowned(std::move(task));
    } catch (...) {
        // A link stopped because the cache went ends here: the chain goes on with the next one.
        *error = std::current_exception();
    }
}

QCoro::Task<json> ReviewsCache::page(json filters) {
    const std::string key = pageKey(filters);
    json found;
    // Memory comes first, then the store, and both results pass through checkedPage(). A page
    // found in the store is not entered into memory and its reviews are not listed; that is left
    // to accept().
    for (const auto& [k, p] : _pageMemory) {
        if (k == key) {
            found = p;
        }
    }
    if (found.is_null() && _options.cache && !_closed) {
        auto cache = _options.cache;
        std::optional<json> stored;
        try {
            stored = co_await _lifetime.wait(cache->json(_options.scope, kArea, key));
        } catch (const Stopped&) {
            // The cache went meanwhile: its readers get the empty page they get from a closed cache.
            co_return json();
        } catch (const std::exception& e) {
            // An unreadable entry counts as a miss: the result stays null and the caller gets an
            // empty page.
            qCInfo(lcReviews) << "a stored review page could not be read:" << e.what();
        }
        if (stored) {
            found = std::move(*stored);
        }
    }
    // close() may have run during the wait for the store, so the flag is tested again.
    if (_closed) {
        co_return json();
    }
    co_return checkedPage(found, _options.binding, _options.vendorId);
}

// Hands out a copy, so a caller's changes count only once they are assigned back to _index. An
// absent or unreadable stored index gives one without pages.
QCoro::Task<json> ReviewsCache::loadIndex() {
    if (_index) {
        auto copy = *_index;
        co_return copy;
    }
    std::optional<json> stored;
    if (_options.cache) {
        auto cache = _options.cache;
        try {
            stored = co_await _lifetime.wait(cache->json(_options.scope, kArea, kIndexKey));
        } catch (const Stopped&) {
            co_return json();
        } catch (const std::exception& e) {
            qCInfo(lcReviews) << "the stored review index could not be read:" << e.what();
        }
    }
    // Another coroutine may have set the index during the wait. That one stays, since replacing it
    // with the older stored state would lose a page accepted in between.
    if (!_index) {
        _index = indexFrom(stored);
    }
    auto copy = *_index;
    co_return copy;
}

QCoro::Task<std::vector<std::int64_t>> ReviewsCache::knownIds() {
    const json index = co_await _lifetime.wait(loadIndex());
    co_return gatherIds(index);
}

// Returns the deleted ids plus those whose review in memory was replaced by a different one. With
// reviews 1 and 2 in memory, a reply that deletes 1, changes 2 and adds 3 gives {1, 2}: a review
// seen for the first time is no change.
ReviewIds ReviewsCache::applyToMemory(const json& result, const ReviewIds& deleted) {
    for (const auto id : deleted) {
        _deletedIds.insert(id);
        _listedIds.erase(id);
        _reviewMemory.erase(id);
    }
    ReviewIds changed = deleted;
    for (const auto& item : member(result, "items")) {
        const auto id = member(item, "id").get<std::int64_t>();
        const auto found = _reviewMemory.find(id);
        // Compared as JSON values: the order of keys is no change, and a decimal member is no failure.
        if (found != _reviewMemory.end() && found->second != item) {
            changed.insert(id);
        }
        _reviewMemory[id] = item;
    }
    // Runs after the deletions, so an id that is both deleted and among the items ends up listed.
    for (const auto& item : member(result, "items")) {
        const auto id = member(item, "id").get<std::int64_t>();
        _listedIds.insert(id);
        _deletedIds.erase(id);
    }
    return changed;
}

QCoro::Task<json> ReviewsCache::accept(json filters, json reply, json cachedPage,
                                       std::vector<std::int64_t> requestedIds) {
    qvoCommunityData(reply, kSyncKind);
    if (_closed || member(reply, "vendor_id") != _options.vendorId ||
        member(reply, "cache_binding") != _options.binding || !sameIds(member(reply, "checked_ids"), requestedIds)) {
        failBinding();
    }
    // resultPage() can still refuse the reply, so it must come before applyToMemory(): a refused
    // reply leaves the memory as it was.
    json result = resultPage(reply, cachedPage, _options.binding, _options.vendorId, _options.clock->nowUtcMicros());
    const auto deletedList = integers(member(reply, "deleted_ids"));
    const ReviewIds deleted(deletedList.begin(), deletedList.end());
    const ReviewIds changed = applyToMemory(result, deleted);
    if (!changed.empty()) {
        // Sent before the page is stored, so listeners that read review() already see the new
        // state and do not wait for the store.
        Q_EMIT changes(changed);
    }
    QPointer<ReviewsCache> self(this);
    const std::string key = pageKey(filters);
    // The lambda only starts writePage(), whose parameters are copies. Its captures therefore need
    // not outlive the call, although the work is suspended several times.
    Serial write = serial([self, key, result, cachedPage, deleted]() {
        return self ? self->writePage(key, result, cachedPage, deleted) : nothing();
    });
    try {
        co_await _lifetime.wait(write.done);
    } catch (const Stopped&) {
        failClosed();
    }
    // A failed save is only logged: the reviews are already in memory and the page is still
    // returned.
    if (*write.error) {
        try {
            std::rethrow_exception(*write.error);
        } catch (const std::exception& e) {
            qCInfo(lcReviews) << "an accepted review page was not stored:" << e.what();
        }
    }
    // A close during the wait must not look like success, as the link may then have done nothing.
    if (_closed) {
        failClosed();
    }
    co_return result;
}

void ReviewsCache::dropPageMemory(const std::string& key) {
    std::erase_if(_pageMemory, [&](const auto& entry) { return entry.first == key; });
}

// Must run as a link of the write chain. It reads the index, waits several times and writes it
// back, so a second run in between would lose pages, and eraseArea() could reset _index while it
// is still needed here.
QCoro::Task<> ReviewsCache::writePage(std::string key, json result, json cached, ReviewIds deleted) {
    json index = co_await _lifetime.wait(loadIndex());
    if (!member(index, "pages").is_object()) {
        failFormat();
    }
    std::vector<std::string> order = pageOrder(index);
    std::vector<std::string> removed;
    for (const auto& pageKeyText : order) {
        const json& stored = index.at("pages").at(pageKeyText);
        if (!stored.is_object()) {
            failFormat();
        }
        // One deleted review is enough to drop the whole page, because its stored copy would still
        // show that review. This can hit the page being accepted too; it is added again further
        // down.
        if (std::any_of(deleted.begin(), deleted.end(), [&](std::int64_t id) { return indexListedId(stored, id); })) {
            removed.push_back(pageKeyText);
        }
    }
    for (const auto& gone : removed) {
        index["pages"].erase(gone);
        std::erase(order, gone);
        dropPageMemory(gone);
    }
    // Set before the waits that follow, so that knownIds() no longer gathers ids from the removed
    // pages meanwhile.
    _index = index;
    for (const auto& gone : removed) {
        co_await _lifetime.wait(removeStored(gone));
    }
    for (const auto id : deleted) {
        co_await _lifetime.wait(purgeMedia(id));
    }
    for (const auto& item : member(result, "items")) {
        const auto id = member(item, "id").get<std::int64_t>();
        // Points into the parameter "cached", which lives in the coroutine frame and so stays
        // valid across the wait below. Without a cached page or a former version of the item there
        // is nothing to compare.
        const json* before = itemById(cached, id);
        if (before && mediaFingerprint(*before) != mediaFingerprint(item)) {
            co_await _lifetime.wait(purgeObsolete(id, *before, item));
        }
    }
    // The page moves to the end: the most recently accepted page is the last one dropped.
    json pages = _index->at("pages");
    std::erase(order, key);
    order.push_back(key);
    json entry = json::object();
    entry["ids"] = itemIds(result);
    pages[key] = entry;
    std::vector<std::string> dropped;
    // With a limit of eight and pages p1 to p8, accepting p9 makes nine and drops p1. Accepting p3
    // again only moves it to the end, and nothing is dropped.
    while (order.size() > kMaxPages) {
        dropped.push_back(order.front());
        pages.erase(order.front());
        dropPageMemory(order.front());
        order.erase(order.begin());
    }
    json newIndex = json::object();
    newIndex["pages"] = pages;
    newIndex["order"] = order;
    _index = newIndex;
    // A review that no remaining page lists leaves memory as well. If review 7 stood only on a
    // dropped page, review(7) gives null from here on and its media are no longer served.
    ReviewIds stillListed;
    for (const auto& [k, p] : pages.items()) {
        for (const auto& id : member(p, "ids")) {
            if (qvoIsInteger(id)) {
                stillListed.insert(id.get<std::int64_t>());
            }
        }
    }
    std::erase_if(_reviewMemory, [&](const auto& e) { return !stillListed.contains(e.first); });
    std::erase_if(_listedIds, [&](std::int64_t id) { return !stillListed.contains(id); });
    dropPageMemory(key);
    _pageMemory.emplace_back(key, result);
    while (_pageMemory.size() > kMaxPages) {
        _pageMemory.erase(_pageMemory.begin());
    }
    for (const auto& gone : dropped) {
        co_await _lifetime.wait(removeStored(gone));
    }
    if (_options.cache) {
        auto cache = _options.cache;
        co_await _lifetime.wait(cache->saveJson(_options.owner, _options.scope, kArea, key, result));
        // Saved after the page: if saving the page throws, the stored index is not changed to name
        // a page that was not stored.
        co_await _lifetime.wait(cache->saveJson(_options.owner, _options.scope, kArea, kIndexKey, newIndex));
    }
}

QCoro::Task<> ReviewsCache::removeStored(std::string key) {
    if (!_options.cache) {
        co_return;
    }
    auto store = _options.cache->store();
    co_await _lifetime.wait(store->removeMessagingCache(_options.scope, kArea, std::move(key)));
}

void ReviewsCache::forgetMediaPrefix(const std::string& prefix) {
    for (auto it = _mediaMemory.begin(); it != _mediaMemory.end();) {
        if (it->first.starts_with(prefix)) {
            // _mediaBytes must stay the sum of the sizes held in _mediaMemory, so it is lowered
            // before the entry goes; remember() relies on it for its limit.
            _mediaBytes -= it->second.size();
            it = _mediaMemory.erase(it);
        } else {
            ++it;
        }
    }
    // The failure marks go too, so media under this prefix may be tried again without the pause.
    std::erase_if(_mediaFailures, [&](const auto& e) { return e.first.starts_with(prefix); });
}

QCoro::Task<> ReviewsCache::purgePrefix(std::string prefix) {
    // Memory is cleared before the wait, so no reader gets the bytes from there while the store is
    // still deleting.
    forgetMediaPrefix(prefix);
    if (!_options.cache) {
        co_return;
    }
    auto store = _options.cache->store();
    co_await _lifetime.wait(store->purgeMessagingPrefix(_options.scope, kArea, std::move(prefix)));
}

QCoro::Task<> ReviewsCache::purgeMedia(std::int64_t reviewId) {
    co_await _lifetime.wait(purgePrefix(reviewPrefix(reviewId)));
}

QCoro::Task<> ReviewsCache::purgeObsolete(std::int64_t reviewId, json oldReview, json newReview) {
    const auto vanished = vanishedKeys(oldReview, newReview);
    // A key may be stored in the earlier form "media:12:K:..." or the current "media:12:v2:K:...",
    // and neither prefix covers the other. The closing colon makes each one match both thumbnail
    // and original.
    for (const auto& key : vanished) {
        co_await _lifetime.wait(purgePrefix(reviewPrefix(reviewId) + key + ":"));
        co_await _lifetime.wait(purgePrefix(reviewPrefix(reviewId) + "v2:" + key + ":"));
    }
}

// Empties the lists, reviews and media but leaves _pageMemory and _index, so page() can still
// answer afterwards. valid() is false for each review until accept() lists it again.
void ReviewsCache::forget() {
    _listedIds.clear();
    _reviewMemory.clear();
    _mediaMemory.clear();
    _mediaBytes = 0;
    _mediaFailures.clear();
}

// The store is purged first: if that throws, the index and pages in memory stay as they were.
QCoro::Task<> ReviewsCache::eraseArea() {
    if (_options.cache) {
        auto store = _options.cache->store();
        co_await _lifetime.wait(store->purgeMessagingArea(_options.scope, kArea));
    }
    _index.reset();
    _pageMemory.clear();
}

QCoro::Task<> ReviewsCache::invalidate(bool erase) {
    // Taken before forget() empties the list, since listeners must learn which reviews they can no
    // longer read.
    const ReviewIds snapshot = _listedIds;
    forget();
    if (!_closed) {
        Q_EMIT changes(snapshot);
    }
    if (!erase) {
        co_return;
    }
    QPointer<ReviewsCache> self(this);
    Serial done = serial([self]() { return self ? self->eraseArea() : nothing(); });
    try {
        co_await _lifetime.wait(done.done);
    } catch (const Stopped&) {
        co_return;
    }
    // Unlike accept(), this passes the failure on: the caller asked for the data to be erased and
    // must know that it was not.
    if (*done.error) {
        std::rethrow_exception(*done.error);
    }
}

// Stored data stay in place. Links whose turn comes later do nothing, and a second call returns at
// once without another signal.
QCoro::Task<> ReviewsCache::close() {
    if (_closed) {
        co_return;
    }
    const ReviewIds snapshot = _listedIds;
    forget();
    Q_EMIT changes(snapshot);
    _closed = true;
    _queue.close();
}

// Key, url and thumbnail must all equal those of one medium of the review in memory. A medium
// taken from an older version of the review, with a link that has since changed, no longer counts.
bool ReviewsCache::ownsMedia(std::int64_t reviewId, const json& medium) const {
    if (!valid(reviewId)) {
        return false;
    }
    const auto found = _reviewMemory.find(reviewId);
    if (found == _reviewMemory.end()) {
        return false;
    }
    const json& reviewObject = found->second;
    const json& product = member(reviewObject, "product");
    if (!product.is_object()) {
        failFormat();
    }
    const json& key = member(medium, "cache_key");
    const json& url = member(medium, "url");
    const json& thumbnail = member(medium, "thumbnail");
    const json& media = member(reviewObject, "media");
    if (media.is_array()) {
        for (const auto& own : media) {
            if (member(own, "cache_key") == key && member(own, "url") == url && member(own, "thumbnail") == thumbnail) {
                return true;
            }
        }
    }
    const json& cover = member(product, "thumbnail");
    // A cover has a single link, so both url and thumbnail must equal it: key K with link U
    // matches only {K, U, U}. The null test keeps a medium without a key from matching a product
    // without one.
    return !key.is_null() && key == member(product, "thumbnail_key") && url == cover && thumbnail == cover;
}

// The pointer is valid only until _mediaMemory changes next, so media() copies the bytes before
// returning them.
const QByteArray* ReviewsCache::inMemory(const std::string& key) const {
    for (const auto& [k, bytes] : _mediaMemory) {
        if (k == key) {
            return &bytes;
        }
    }
    return nullptr;
}

void ReviewsCache::remember(const std::string& key, QByteArray bytes) {
    // An older entry under the same key goes first, or its size would be counted twice.
    for (auto it = _mediaMemory.begin(); it != _mediaMemory.end(); ++it) {
        if (it->first == key) {
            _mediaBytes -= it->second.size();
            _mediaMemory.erase(it);
            break;
        }
    }
    // Drops from the front, the entries added longest ago; reading one does not move it back. With
    // a limit of 100 and entries of 40 and 50, adding 30 would make 120, so the 40 goes and 80
    // remain. The empty test ends the loop when the new bytes alone exceed the limit.
    while (!_mediaMemory.empty() &&
           (_mediaMemory.size() >= kMaxMediaEntries || _mediaBytes + bytes.size() > kMaxMediaBytes)) {
        _mediaBytes -= _mediaMemory.front().second.size();
        _mediaMemory.erase(_mediaMemory.begin());
    }
    _mediaBytes += bytes.size();
    _mediaMemory.emplace_back(key, std::move(bytes));
}

void ReviewsCache::markFailed(const std::string& key) {
    // Monotonic time, so a change of the system clock neither shortens nor lengthens the pause.
    _mediaFailures[key] = _options.clock->monotonicMicros();
}

bool ReviewsCache::recentlyFailed(const std::string& key) const {
    const auto found = _mediaFailures.find(key);
    return found != _mediaFailures.end() && _options.clock->monotonicMicros() - found->second < kFailurePauseMicros;
}

// Looks in memory, then for a recent failure, then in the store, and downloads last. Refusals and
// failed loads all give nullopt; a caller cannot tell them apart.
QCoro::Task<std::optional<QByteArray>> ReviewsCache::media(std::int64_t reviewId, json medium, bool thumbnail) {
    if (!valid(reviewId)) {
        co_return std::nullopt;
    }
    const auto plan = mediaPlan(medium, thumbnail);
    if (!plan || !ownsMedia(reviewId, medium)) {
        co_return std::nullopt;
    }
    const std::string key = mediaKey(reviewId, plan->cacheKey, thumbnail);
    if (const QByteArray* bytes = inMemory(key)) {
        auto copy = *bytes;
        co_return copy;
    }
    if (recentlyFailed(key)) {
        co_return std::nullopt;
    }
    QPointer<ReviewsCache> self(this);
    bool failed = false;
    try {
        if (_options.cache) {
            auto cache = _options.cache;
            auto stored = co_await _lifetime.wait(cache->bytes(_options.scope, kArea, key));
            // The review may have been deleted or replaced while the store was read, and its bytes
            // must not be remembered or shown then.
            if (!ownsMedia(reviewId, medium)) {
                co_return std::nullopt;
            }
            if (stored) {
                remember(key, *stored);
                co_return stored;
            }
        }
        // Another call may have loaded the same key during the wait, which saves a download.
        if (const QByteArray* bytes = inMemory(key)) {
            auto copy = *bytes;
            co_return copy;
        }
        const std::string link = plan->link;
        QFuture<QByteArray> job = _queue.run(key, [self, reviewId, medium, thumbnail, key, link]() {
            return download(self, reviewId, medium, thumbnail, key, link);
        });
        QByteArray bytes = co_await _lifetime.wait(job);
        co_return bytes;
    } catch (const Stopped&) {
        co_return std::nullopt;
    } catch (const std::exception& e) {
        qCInfo(lcReviews) << "a review media could not be loaded:" << e.what();
        failed = true;
    }
    // Only a review that is still valid gets a failure mark; for one that has gone, valid()
    // already stops the next attempt.
    if (failed && valid(reviewId)) {
        markFailed(key);
    }
    co_return std::nullopt;
}

QCoro::Task<QByteArray> ReviewsCache::download(QPointer<ReviewsCache> self, std::int64_t reviewId, json medium,
                                               bool thumbnail, std::string key, std::string link) {
    // The job may have waited in the queue, so the cache and the review are checked again before
    // anything is fetched.
    if (!self || !self->ownsMedia(reviewId, medium)) {
        throw std::runtime_error("Review no longer available");
    }
    const std::int64_t limit = thumbnail ? kMaxThumbnailBytes : kMaxOriginalBytes;
    if (tooLargeOriginal(medium, thumbnail)) {
        throw std::runtime_error("Review media too large");
    }
    // This copy lives in the coroutine frame, so the function stays alive during the fetch even if
    // the cache goes.
    Fetch fetch = self->_options.fetch;
    if (!fetch) {
        throw std::runtime_error("Review media unavailable");
    }
    QByteArray bytes;
    try {
        bytes = co_await self->_lifetime.wait(fetch(link, limit));
    } catch (const Stopped&) {
        throw std::runtime_error("Review media no longer available");
    }
    // The limit was already given to the fetch, but the real size is tested too, as the declared
    // one may be missing or wrong.
    if (self->ownsMedia(reviewId, medium) && bytes.size() <= limit) {
        self->remember(key, bytes);
        const std::string cacheKey = member(medium, "cache_key").get<std::string>();
        // The error of this link is not read: the bytes are in memory and are returned even when
        // they could not be saved.
        Serial stored = self->serial([self, reviewId, medium, key, cacheKey, bytes]() {
            return self ? self->storeMedia(reviewId, medium, key, cacheKey, bytes) : nothing();
        });
        try {
            co_await self->_lifetime.wait(stored.done);
        } catch (const Stopped&) {
            throw std::runtime_error("Review media no longer available");
        }
        // Waiting for the chain may take long enough for the review to be deleted, and then the
        // bytes are not handed out.
        if (self->ownsMedia(reviewId, medium)) {
            co_return bytes;
        }
    }
    throw std::runtime_error("Review media no longer available");
}

QCoro::Task<> ReviewsCache::storeMedia(std::int64_t reviewId, json medium, std::string key, std::string cacheKey,
                                       QByteArray bytes) {
    // Checked when the link gets its turn, not when it was appended. A purge that ran earlier in
    // the chain would otherwise be undone by saving the media of a deleted review again.
    if (!_options.cache || !ownsMedia(reviewId, medium)) {
        co_return;
    }
    auto cache = _options.cache;
    co_await _lifetime.wait(cache->saveBytes(_options.owner, _options.scope, kArea, std::move(key), std::move(bytes)));
    // The deletion below uses the prefix "media:12:K:", which does not match the
    // "media:12:v2:K:..." entry just saved.
    auto store = cache->store();
    // The earlier key form of the same media is only ever deleted.
    co_await _lifetime.wait(
        store->purgeMessagingPrefix(_options.scope, kArea, reviewPrefix(reviewId) + cacheKey + ":"));
}

// Drops one form of a medium, thumbnail or original, from memory and store. The review need not be
// valid; the key must only have the hex form.
QCoro::Task<> ReviewsCache::rejectMedia(std::int64_t reviewId, json medium, bool thumbnail) {
    const json& cacheKey = member(medium, "cache_key");
    if (!qvoIsHex64(cacheKey)) {
        co_return;
    }
    const std::string key = mediaKey(reviewId, cacheKey.get<std::string>(), thumbnail);
    for (auto it = _mediaMemory.begin(); it != _mediaMemory.end(); ++it) {
        if (it->first == key) {
            _mediaBytes -= it->second.size();
            _mediaMemory.erase(it);
            break;
        }
    }
    // Marked before the wait: media() tests for a recent failure before it reads the store, so it
    // does not pick up the stored copy that is still to be removed.
    markFailed(key);
    QPointer<ReviewsCache> self(this);
    Serial done = serial([self, key]() { return self ? self->removeStored(key) : nothing(); });
    co_await _lifetime.wait(done.done);
}

} // namespace tlr
