/*
 * Keeps thumbnails for the current media or product references in memory and in a local store, and
 * downloads what neither holds. A page passed to accept decides synchronously which references are
 * current; load then looks in memory, at recent failures, at a read already running, in the store
 * and finally in the download queue. Changes to the stored index and image writes run one after
 * another on a promise chain, so a page's purge finishes before a later image is written.
 * Coroutines check validity again after waiting, because a new page, a deadline or closing can end
 * a reference meanwhile.
 */
#include "tlr_pos_offline/thumbnail_cache.h"

#include "tlr_contracts/qvo_workspace_page.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <exception>

namespace tlr {

// ---- memory tier ----------------------------------------------------------------------------------------

std::optional<QByteArray> ThumbnailMemory::take(const std::string& key) {
    const auto found = _index.find(key);
    if (found == _index.end()) {
        return std::nullopt;
    }
    // The list runs from least to most recently used. Splicing moves the node without copying it
    // and leaves its iterator valid, so the entry in _index needs no update.
    _images.splice(_images.end(), _images, found->second);
    return found->second->second;
}

void ThumbnailMemory::erase(const std::string& key) {
    const auto found = _index.find(key);
    if (found == _index.end()) {
        return;
    }
    // The size is subtracted while the node still exists. The key argument may refer to the key
    // inside that node, as it does when remember evicts, so after the list erase the map entry is
    // removed by iterator and the key is not read again.
    _total -= found->second->second.size();
    _images.erase(found->second);
    _index.erase(found);
}

void ThumbnailMemory::remember(const std::string& key, QByteArray bytes) {
    // Replacing an entry starts by removing the old one, so its bytes are not counted twice. This
    // also means that an image too large to keep still drops the earlier one under the same key.
    erase(key);
    const std::int64_t size = bytes.size();
    if (size > kMaxBytes) {
        return;
    }
    // Evicts from the least recently used end until both the count and the byte limit leave room
    // for one more. With a limit of 100 bytes, 90 held and 20 arriving, images go until at most 80
    // remain. The loop ends because the new size alone fits the limit.
    while (!_images.empty() && (_images.size() >= kMaxImages || _total + size > kMaxBytes)) {
        erase(_images.front().first);
    }
    _images.emplace_back(key, std::move(bytes));
    _index.emplace(key, std::prev(_images.end()));
    _total += size;
}

void ThumbnailMemory::removePrefix(const std::string& prefix) {
    for (auto it = _images.begin(); it != _images.end();) {
        // The successor is taken first because erase destroys the node that the iterator points
        // to.
        const auto next = std::next(it);
        if (it->first.starts_with(prefix)) {
            erase(it->first);
        }
        it = next;
    }
}

void ThumbnailMemory::clear() {
    _images.clear();
    _index.clear();
    _total = 0;
}

// ---- cache ----------------------------------------------------------------------------------------------

namespace {

constexpr const char* kIndexKey = "index";

// The names are part of where data is stored: index and images of one kind share an area, and
// media and products stay apart even when their ids are equal. Changing a name leaves existing
// copies unreachable.
template <typename Ref> const char* areaOf() {
    return std::is_same_v<Ref, MediaThumbnailRef> ? "media-thumbnails" : "product-thumbnails";
}

template <typename Ref> const char* protocolField() {
    return std::is_same_v<Ref, MediaThumbnailRef> ? "media_thumbnail_protocol" : "thumbnail_protocol";
}

// Anything but an array gives an empty list, while a string or null element makes get throw.
// acceptPage calls this before it changes the accepted references, so such a page leaves them as
// they were.
std::vector<std::int64_t> idsOf(const nlohmann::json& list) {
    std::vector<std::int64_t> ids;
    if (list.is_array()) {
        for (const auto& id : list) {
            ids.push_back(id.get<std::int64_t>());
        }
    }
    return ids;
}

void addOnce(std::vector<std::int64_t>& ids, std::int64_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
    }
}

// A finished future to start the write chain with, so the first link has nothing to wait for.
QFuture<void> readyFuture() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

} // namespace

template <typename Ref>
ThumbnailCache<Ref>::ThumbnailCache(ThumbnailCacheOptions<Ref> options)
    : _options(std::move(options)), _chain(readyFuture()), _invalidations(std::make_unique<ThumbnailInvalidations>()) {
    if (!_options.clock) {
        _options.clock = SystemClock::shared();
    }
}

// Instances must be owned by a shared_ptr, because the coroutines call shared_from_this to keep
// the cache alive while they are suspended.
template <typename Ref>
std::shared_ptr<ThumbnailCache<Ref>> ThumbnailCache<Ref>::create(ThumbnailCacheOptions<Ref> options) {
    return std::shared_ptr<ThumbnailCache>(new ThumbnailCache(std::move(options)));
}

template <typename Ref> ThumbnailCache<Ref>::~ThumbnailCache() {
    _closed = true;
    _queue.close();
}

// Without an active callback the cache counts as inactive, so no reference is valid and every page
// is refused.
template <typename Ref> bool ThumbnailCache<Ref>::current() const {
    return !_closed && _options.active && _options.active();
}

template <typename Ref> void ThumbnailCache<Ref>::failKind() const {
    throw DomainError(Ref::errorCode, Ref::errorMessage);
}

// A reference is valid only while the accepted one for its id has the same key. Media entries
// expire one by one and must also match in MIME type; products share the deadline of the last
// page, so they all expire together.
template <typename Ref> bool ThumbnailCache<Ref>::valid(const Ref& reference) const {
    if (!current()) {
        return false;
    }
    const auto found = _accepted.find(reference.id());
    if (found == _accepted.end() || found->second.reference.key() != reference.key()) {
        return false;
    }
    if constexpr (isMedia) {
        return found->second.deadline > now() && found->second.reference.mimeType() == reference.mimeType();
    } else {
        return _pageDeadline && *_pageDeadline > now();
    }
}

template <typename Ref>
std::optional<Ref> ThumbnailCache<Ref>::currentReference(std::int64_t mediaId) const requires isMedia {
    const auto found = _accepted.find(mediaId);
    if (found == _accepted.end() || !valid(found->second.reference)) {
        return std::nullopt;
    }
    return found->second.reference;
}

// Checks validity before touching memory: bytes may still be held for a reference that has expired
// or been replaced, and they must not be handed out. A hit also counts as a use for eviction.
template <typename Ref> std::optional<QByteArray> ThumbnailCache<Ref>::peek(const Ref& reference) {
    if (!valid(reference)) {
        return std::nullopt;
    }
    return _memory.take(reference.key());
}

// Reports a mark of any age. Whether it still blocks loading is decided in load, which compares
// its time with kFailureBlockMicros.
template <typename Ref> bool ThumbnailCache<Ref>::hasFailureMark(const std::string& key) const {
    return failureMark(key).has_value();
}

template <typename Ref> void ThumbnailCache<Ref>::setFailureMark(const std::string& key) {
    // Removing the old mark first keeps one per key and moves a repeated failure to the newest
    // end, so the limit below drops the marks set longest ago.
    _marks.remove_if([&](const auto& mark) { return mark.first == key; });
    _marks.emplace_back(key, now());
    while (_marks.size() > kMaxFailureMarks) {
        _marks.pop_front();
    }
}

template <typename Ref> std::optional<std::int64_t> ThumbnailCache<Ref>::failureMark(const std::string& key) const {
    for (const auto& [markKey, time] : _marks) {
        if (markKey == key) {
            return time;
        }
    }
    return std::nullopt;
}

template <typename Ref> void ThumbnailCache<Ref>::removeMarks(const std::string& prefix) {
    _marks.remove_if([&](const auto& mark) { return mark.first.starts_with(prefix); });
}

// Drops the memory copies and failure marks for every version of the id, and returns the prefix so
// the caller can purge the store with it. The index and the accepted references are left alone.
template <typename Ref> std::string ThumbnailCache<Ref>::purgeLocal(std::int64_t id) {
    std::string prefix = Ref::keyPrefix(id);
    _memory.removePrefix(prefix);
    removeMarks(prefix);
    return prefix;
}

// These error codes mean that the reference itself no longer holds, so read withdraws it; other
// failures only leave a failure mark.
template <typename Ref> bool ThumbnailCache<Ref>::isWithdrawCode(const std::string& code) const {
    if constexpr (isMedia) {
        return code == "media_not_found" || code == "media_thumbnail_changed" || code == "qvo_thumbnail_revalidate";
    } else {
        return code == "product_not_found" || code == "product_thumbnail_changed" || code == "qvo_thumbnail_revalidate";
    }
}

// With no accepted references, valid fails for everything. Images in memory stay, and can be
// served again once a page confirms the same key.
template <typename Ref> void ThumbnailCache<Ref>::invalidate() {
    _accepted.clear();
    _pageDeadline.reset();
    _queue.clear();
}

template <typename Ref>
typename ThumbnailCache<Ref>::ChainWork ThumbnailCache<Ref>::acceptPage(const nlohmann::json& page) {
    const auto& vendor = member(page, "vendor_id");
    const auto& binding = member(page, "cache_binding");
    // A page that is stale, uses another protocol, or belongs to another vendor or binding ends
    // all current references before the error is thrown, so nothing accepted earlier is shown
    // after it.
    if (!current() || member(page, "stale") == true || member(page, protocolField<Ref>()) != 1 ||
        !vendor.is_number_integer() || vendor.get<std::int64_t>() != _options.vendorId || !binding.is_string() ||
        binding.get<std::string>() != _options.binding) {
        invalidate();
        failKind();
    }
    ChainWork work;
    work.kind = ChainWork::Kind::indexUpdate;
    work.checked = idsOf(member(page, "checked_ids"));
    const std::vector<std::int64_t> deleted = idsOf(member(page, "deleted_ids"));
    work.dropped = deleted;
    // Two lists are built: dropped ids lose their reference and copies, and changed ids are
    // announced to listeners. For media, an id going from one key to another is only changed, an
    // accepted id whose thumbnail is now null is both, and an id seen for the first time is
    // neither.
    std::vector<std::int64_t> changed = deleted;
    for (const auto& item : member(page, "items")) {
        const std::int64_t id = item.at("id").get<std::int64_t>();
        const auto& thumbnail = member(item, "thumbnail");
        std::optional<Ref> reference;
        if (!thumbnail.is_null()) {
            reference = Ref::fromJson(thumbnail);
            work.references.push_back(*reference);
        } else {
            addOnce(work.dropped, id);
        }
        if constexpr (isMedia) {
            const auto accepted = _accepted.find(id);
            if (accepted != _accepted.end() && (!reference || reference->key() != accepted->second.reference.key())) {
                addOnce(changed, id);
            }
        }
    }
    const std::int64_t deadline = now() + kLifetimeMicros;
    if constexpr (isMedia) {
        // State changes begin only here, after the whole page has been parsed. A malformed item
        // throws earlier and leaves the accepted references untouched.
        for (const std::int64_t id : work.dropped) {
            _accepted.erase(id);
        }
        // Media pages add to what is already accepted. A reference seen again gets a new deadline
        // and a new order number, so it counts as the newest for the limit below.
        for (const auto& reference : work.references) {
            _accepted.insert_or_assign(reference.id(), Accepted{reference, deadline, _nextOrder++});
        }
        while (_accepted.size() > kMaxAccepted) {
            const auto oldest = std::min_element(_accepted.begin(), _accepted.end(), [](const auto& a, const auto& b) {
                return a.second.order < b.second.order;
            });
            _accepted.erase(oldest);
        }
        // Emitted after the accepted map is up to date, so a directly connected listener that asks
        // for currentReference gets the new state.
        for (const std::int64_t id : changed) {
            Q_EMIT _invalidations->invalidated(id);
        }
    } else {
        // The page replaces every current reference; products that left it stop being current silently.
        _accepted.clear();
        for (const auto& reference : work.references) {
            _accepted.insert_or_assign(reference.id(), Accepted{reference, deadline, _nextOrder++});
        }
        _pageDeadline = deadline;
    }
    return work;
}

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::accept(nlohmann::json page) {
    auto self = this->shared_from_this();
    const nlohmann::json cleaned = qvoWorkspacePage(page, isMedia);
    // No suspension lies between accepting the page and queuing its index update. The references
    // are therefore usable at once, and any image write they lead to is queued behind that update.
    ChainWork work = acceptPage(cleaned);
    co_await awaitSerial(std::move(work));
}

// ---- write chain ----------------------------------------------------------------------------------------

template <typename Ref> QFuture<void> ThumbnailCache<Ref>::serial(ChainWork work) {
    // Two promises per link: result carries the outcome to the caller, and chained only says that
    // the link is over. A failed write thus reaches its caller without stopping later links.
    auto chained = std::make_shared<QPromise<void>>();
    auto result = std::make_shared<QPromise<void>>();
    chained->start();
    result->start();
    QFuture<void> previous = _chain;
    // The next link waits for this one whatever its outcome; the caller gets the outcome.
    _chain = chained->future();
    QFuture<void> future = result->future();
    (void)runLink(std::move(previous), std::move(work), std::move(chained), std::move(result));
    return future;
}

template <typename Ref>
QCoro::Task<> ThumbnailCache<Ref>::runLink(QFuture<void> previous, ChainWork work,
                                           std::shared_ptr<QPromise<void>> chained,
                                           std::shared_ptr<QPromise<void>> result) {
    auto self = this->shared_from_this();
    // Work on the chain must not itself wait for serial: the new link would wait for this one, and
    // neither would finish.
    co_await previous;
    std::exception_ptr error;
    // After closing, the work is skipped but both promises still finish, so callers and later
    // links are released.
    if (!_closed) {
        try {
            co_await runWork(std::move(work));
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        result->setException(error);
    }
    result->finish();
    chained->finish();
}

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::awaitSerial(ChainWork work) {
    auto self = this->shared_from_this();
    QFuture<void> link = serial(std::move(work));
    try {
        co_await link;
    } catch (...) {
        // Background writes are best effort: a failed write leaves a miss, never an error for the viewer.
    }
}

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::purgeStored(std::vector<std::string> prefixes) {
    auto self = this->shared_from_this();
    // Without a cache only the memory tier exists, and there is nothing stored to purge.
    if (!_options.cache) {
        co_return;
    }
    auto store = _options.cache->store();
    for (const auto& prefix : prefixes) {
        co_await store->purgeMessagingPrefix(_options.scope, areaOf<Ref>(), prefix);
    }
}

template <typename Ref> std::vector<std::string> ThumbnailCache<Ref>::editIndex(const ChainWork& work) {
    // Drops come first, then confirmations, then new references, and the size limit last, so that
    // the limit removes the entries confirmed longest ago. The returned prefixes are what the
    // caller still has to purge from the store.
    std::vector<std::string> purged;
    const auto find = [this](const std::string& key) {
        return std::find_if(_index.begin(), _index.end(), [&](const auto& entry) { return entry.first == key; });
    };
    for (const std::int64_t id : work.dropped) {
        const auto found = find(std::to_string(id));
        if (found != _index.end()) {
            _index.erase(found);
        }
        purged.push_back(purgeLocal(id));
    }
    if constexpr (isMedia) {
        // What the server confirmed moves to the newest position.
        for (const std::int64_t id : work.checked) {
            const auto found = find(std::to_string(id));
            if (found != _index.end()) {
                auto entry = std::move(*found);
                _index.erase(found);
                _index.push_back(std::move(entry));
            }
        }
    }
    for (const auto& reference : work.references) {
        const std::string key = std::to_string(reference.id());
        const auto found = find(key);
        // Copies are kept only when the index already lists the same version and the same MIME
        // type or image id. A missing entry counts as different, so leftover copies of an id the
        // index does not know are purged too.
        bool same = false;
        if (found != _index.end() && found->second.is_object()) {
            const auto& entry = found->second;
            same = member(entry, "version") == reference.version();
            if constexpr (isMedia) {
                same = same && member(entry, "mime_type") == reference.mimeType();
            } else {
                same = same && member(entry, "image_id") == reference.imageId();
            }
        }
        if (!same) {
            purged.push_back(purgeLocal(reference.id()));
        }
        // The iterator is still good here because purgeLocal does not touch _index. Erasing and
        // appending moves the entry to the newest end even when nothing changed.
        if (found != _index.end()) {
            _index.erase(found);
        }
        _index.emplace_back(key, reference.toJson());
    }
    while (_index.size() > kMaxIndexEntries) {
        const std::string key = _index.front().first;
        _index.erase(_index.begin());
        // The prefix of the entry's key, whatever text it holds.
        std::string prefix = Ref::keyPrefix(0);
        // The key is text and may not be a number, so it is put in place of the id instead of
        // being parsed. This relies on keyPrefix(0) ending in "0:"; cutting two characters and
        // adding key "42" gives an ending of "42:", and the colon keeps id 4 from matching 42.
        prefix = prefix.substr(0, prefix.size() - 2) + key + ":";
        _memory.removePrefix(prefix);
        removeMarks(prefix);
        purged.push_back(prefix);
    }
    return purged;
}

// The stored object's keys come back sorted, so each entry carries its place in the order of confirmation
// ("position", 1 = oldest); without it the oldest entries after a restart would be the smallest ids.
template <typename Ref> nlohmann::json ThumbnailCache<Ref>::indexObject() const {
    nlohmann::json object = nlohmann::json::object();
    std::int64_t position = 0;
    for (const auto& [key, entry] : _index) {
        nlohmann::json stored = entry;
        // Only objects can carry a position; other values are stored as they are and take no
        // number.
        if (stored.is_object()) {
            stored["position"] = ++position;
        }
        object[key] = std::move(stored);
    }
    return object;
}

namespace {

// The entries of a stored index in their order of confirmation; entries without a position (older stores)
// come first, in key order.
std::vector<std::pair<std::string, nlohmann::json>> orderedIndex(const nlohmann::json& stored) {
    std::vector<std::pair<std::int64_t, std::pair<std::string, nlohmann::json>>> entries;
    for (const auto& [key, entry] : stored.items()) {
        const auto& position = member(entry, "position");
        nlohmann::json plain = entry;
        // The position is removed from the entry because the order of _index now expresses it;
        // indexObject numbers the entries afresh when saving.
        if (plain.is_object()) {
            plain.erase("position");
        }
        // Saved positions start at 1, so the fallback 0 sorts before them, and the stable sort
        // keeps equal positions in key order. Keys "10" with position 2 and "9" with position 1
        // come out as "9", "10".
        entries.push_back({position.is_number_integer() ? position.get<std::int64_t>() : 0, {key, std::move(plain)}});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, nlohmann::json>> ordered;
    for (auto& entry : entries) {
        ordered.push_back(std::move(entry.second));
    }
    return ordered;
}

} // namespace

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::runWork(ChainWork work) {
    auto self = this->shared_from_this();
    switch (work.kind) {
    case ChainWork::Kind::indexUpdate:
    case ChainWork::Kind::withdraw: {
        // The stored index must be loaded before it is edited, since readIndex replaces _index as
        // a whole and would overwrite earlier edits.
        co_await ensureIndex();
        if (_closed) {
            co_return;
        }
        // A withdrawal is an index update with a single dropped id and nothing confirmed or added.
        if (work.kind == ChainWork::Kind::withdraw) {
            work.dropped.assign(1, work.id);
            work.checked.clear();
            work.references.clear();
        }
        const auto prefixes = editIndex(work);
        // Copies are purged before the index is saved. If the purge fails, the stored index still
        // lists the ids, and no copy remains that it has already forgotten.
        co_await purgeStored(prefixes);
        if (_options.cache && !_closed) {
            const nlohmann::json index = indexObject();
            co_await _options.cache->saveJson(_options.owner, _options.scope, areaOf<Ref>(), kIndexKey, index);
        }
        co_return;
    }
    case ChainWork::Kind::purge: {
        // Validity is checked when the link runs, not when it was queued: a page may have replaced
        // the reference while the link waited.
        if (!work.reference || !valid(*work.reference)) {
            co_return;
        }
        const std::string prefix = purgeLocal(work.reference->id());
        co_await purgeStored(std::vector<std::string>(1, prefix));
        co_return;
    }
    case ChainWork::Kind::writeImage: {
        // A write for a replaced reference is skipped, otherwise it would put back a copy after
        // the purge for its id had already run.
        if (!work.reference || !valid(*work.reference) || !_options.cache) {
            co_return;
        }
        co_await _options.cache->saveBytes(_options.owner, _options.scope, areaOf<Ref>(), work.reference->key(),
                                           work.bytes);
        co_return;
    }
    }
}

// ---- stored index ---------------------------------------------------------------------------------------

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::ensureIndex() {
    auto self = this->shared_from_this();
    // The flag is set before reading starts, so the index is read once and every caller waits for
    // the same future.
    if (!_indexRequested) {
        _indexRequested = true;
        auto ready = std::make_shared<QPromise<void>>();
        ready->start();
        _indexReady = ready->future();
        (void)readIndex(std::move(ready));
    }
    QFuture<void> ready = _indexReady;
    co_await ready;
}

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::readIndex(std::shared_ptr<QPromise<void>> ready) {
    auto self = this->shared_from_this();
    std::optional<nlohmann::json> stored;
    if (_options.cache) {
        try {
            stored = co_await _options.cache->json(_options.scope, areaOf<Ref>(), kIndexKey);
        } catch (...) {
            // An unreadable index is an empty one.
        }
    }
    // An index with more entries than allowed is ignored as a whole, not cut down, and the cache
    // starts with an empty one.
    if (stored && stored->size() <= kMaxIndexEntries) {
        _index = orderedIndex(*stored);
    }
    ready->finish();
}

template <typename Ref> QCoro::Task<std::vector<std::int64_t>> ThumbnailCache<Ref>::knownIds() {
    auto self = this->shared_from_this();
    co_await ensureIndex();
    std::vector<std::int64_t> ids;
    // Takes ids from the oldest end of the index up to the limit, then sorts them by number. Keys
    // that are not decimal ids are skipped, as std::stoll would throw on plain text.
    for (const auto& [key, entry] : _index) {
        if (ids.size() == kKnownIds) {
            break;
        }
        if (qvoIsDecimalId(key)) {
            ids.push_back(std::stoll(key));
        }
    }
    std::sort(ids.begin(), ids.end());
    co_return ids;
}

// ---- reads ----------------------------------------------------------------------------------------------

template <typename Ref> QCoro::Task<std::optional<QByteArray>> ThumbnailCache<Ref>::load(Ref reference) {
    auto self = this->shared_from_this();
    if (!valid(reference)) {
        co_return std::nullopt;
    }
    // Memory is asked before the failure mark, so an image already held is returned even if a
    // recent attempt failed.
    if (auto image = peek(reference)) {
        co_return image;
    }
    const std::string key = reference.key();
    if (const auto mark = failureMark(key); mark && now() - *mark < kFailureBlockMicros) {
        co_return std::nullopt;
    }
    QFuture<std::optional<QByteArray>> future;
    std::uint64_t readId = 0;
    // Calls for the same key share one read. Only the call that started it gets a read id; the
    // ones that join keep 0 and leave the cleanup to it.
    if (const auto pending = _pending.find(key); pending != _pending.end()) {
        future = pending->second.future;
    } else {
        auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
        promise->start();
        future = promise->future();
        readId = _nextRead++;
        // Registered before the read starts, so a load arriving while it is suspended finds it and
        // joins.
        _pending[key] = PendingRead{readId, future};
        (void)readInto(std::move(reference), std::move(promise));
    }
    auto result = co_await future;
    if (readId != 0) {
        // The id is compared so that this call removes only its own entry, not one that a later
        // read has put under the same key.
        if (const auto pending = _pending.find(key); pending != _pending.end() && pending->second.id == readId) {
            _pending.erase(pending);
        }
    }
    co_return result;
}

template <typename Ref>
QCoro::Task<> ThumbnailCache<Ref>::readInto(Ref reference,
                                            std::shared_ptr<QPromise<std::optional<QByteArray>>> promise) {
    auto self = this->shared_from_this();
    std::optional<QByteArray> result;
    try {
        result = co_await read(std::move(reference));
    } catch (...) {
        result.reset();
    }
    // A result is added even after an exception, because every waiting load takes a value from
    // this future; a failed read reaches them as an empty optional.
    promise->addResult(std::move(result));
    promise->finish();
}

template <typename Ref> QCoro::Task<QByteArray> ThumbnailCache<Ref>::download(Ref reference) {
    auto self = this->shared_from_this();
    // Runs when the queue starts the task, which may be long after it was queued, so a reference
    // that has ended meanwhile costs no fetch.
    if (!valid(reference)) {
        throw MessagingStateError("Thumbnail no longer current");
    }
    auto fetching = _options.fetch(reference);
    const ProductImageData image = co_await std::move(fetching);
    // The version is the hash of the image, so bytes that do not match it, or come with another
    // MIME type, are refused before they reach memory or the store.
    if (image.hash() != reference.version() || image.mimeType() != reference.mimeType()) {
        failKind();
    }
    co_return image.bytes();
}

template <typename Ref>
QCoro::Task<QByteArray> ThumbnailCache<Ref>::downloadFor(std::weak_ptr<ThumbnailCache> weak, Ref reference) {
    const auto self = weak.lock();
    if (!self) {
        throw MessagingStateError("Thumbnail no longer current");
    }
    co_return co_await self->download(std::move(reference));
}

// Outside any coroutine: the task's lambda is built and handed over in plain code. It holds the cache weakly,
// so a download still waiting in the queue never keeps a dropped cache alive.
template <typename Ref> QFuture<QByteArray> ThumbnailCache<Ref>::startDownload(const Ref& reference) {
    std::weak_ptr<ThumbnailCache> weak = this->shared_from_this();
    return _queue.run(reference.key(), [weak, reference]() { return downloadFor(weak, reference); });
}

template <typename Ref> void ThumbnailCache<Ref>::clearFailureMark(const std::string& key) {
    _marks.remove_if([&](const auto& mark) { return mark.first == key; });
}

template <typename Ref> void ThumbnailCache<Ref>::withdrawReference(std::int64_t id) {
    // The reference stops being current at once, before the queued removal of its index entry and
    // copies has run.
    _accepted.erase(id);
    Q_EMIT _invalidations->invalidated(id);
}

template <typename Ref> QCoro::Task<std::optional<QByteArray>> ThumbnailCache<Ref>::read(Ref reference) {
    auto self = this->shared_from_this();
    const std::string key = reference.key();
    std::optional<QByteArray> copy;
    if (_options.cache) {
        try {
            copy = co_await _options.cache->bytes(_options.scope, areaOf<Ref>(), key);
        } catch (...) {
            copy.reset();
        }
    }
    if (!valid(reference)) {
        co_return std::nullopt;
    }
    // The error is kept for later because co_await is not allowed inside a catch handler, and a
    // withdrawal has to wait for the chain.
    std::exception_ptr error;
    try {
        if (copy) {
            bool good = false;
            try {
                // A stored copy is hashed again before use. One that cannot be read as an image or
                // does not match the version is removed, and the download below replaces it.
                good = ProductImageData::fromBytes(*copy, reference.mimeType()).hash() == reference.version();
            } catch (const DomainError&) {
                good = false;
            }
            if (good) {
                _memory.remember(key, *copy);
                co_return copy;
            }
            co_await _options.cache->store()->removeMessagingCache(_options.scope, areaOf<Ref>(), key);
        }
        QFuture<QByteArray> downloading = startDownload(reference);
        QByteArray bytes = co_await downloading;
        if (!valid(reference)) {
            co_return std::nullopt;
        }
        ChainWork write;
        write.kind = ChainWork::Kind::writeImage;
        write.reference = reference;
        write.bytes = bytes;
        // The write waits its turn behind the index update of the page that brought the reference.
        // Remembering the image only afterwards keeps that update's purge from removing it from
        // memory again. A failed write is ignored, so the image is still returned.
        co_await awaitSerial(std::move(write));
        if (!valid(reference)) {
            co_return std::nullopt;
        }
        _memory.remember(key, bytes);
        clearFailureMark(key);
        co_return bytes;
    } catch (...) {
        error = std::current_exception();
    }
    // A reference that ended during the read gets no mark, since the failure says nothing about a
    // later one with the same key.
    if (!_closed && valid(reference)) {
        setFailureMark(key);
        bool withdraw = false;
        try {
            std::rethrow_exception(error);
        } catch (const DomainError& e) {
            withdraw = isWithdrawCode(e.code());
        } catch (...) {
        }
        if (withdraw) {
            withdrawReference(reference.id());
            ChainWork removal;
            removal.kind = ChainWork::Kind::withdraw;
            removal.id = reference.id();
            co_await awaitSerial(std::move(removal));
        }
    }
    co_return std::nullopt;
}

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::reject(Ref reference) {
    auto self = this->shared_from_this();
    if (!valid(reference)) {
        co_return;
    }
    const std::string key = reference.key();
    // Set before the purge is queued, so load does not fetch the image again while the purge waits
    // on the chain.
    setFailureMark(key);
    ChainWork purge;
    purge.kind = ChainWork::Kind::purge;
    purge.reference = reference;
    co_await awaitSerial(std::move(purge));
    if (!_closed) {
        // The purge removed the mark with the copies.
        setFailureMark(key);
    }
}

template <typename Ref> QCoro::Task<> ThumbnailCache<Ref>::close() {
    auto self = this->shared_from_this();
    // Set first, so links still waiting on the chain skip their work. A link already running is
    // waited for below, and finished is announced only after it.
    _closed = true;
    invalidate();
    _queue.close();
    _memory.clear();
    _marks.clear();
    QFuture<void> chain = _chain;
    co_await chain;
    Q_EMIT _invalidations->finished();
}

// The member templates are defined in this source file, so other sources can link only against the
// two kinds instantiated here.
template class ThumbnailCache<MediaThumbnailRef>;
template class ThumbnailCache<ProductThumbnailRef>;

} // namespace tlr
