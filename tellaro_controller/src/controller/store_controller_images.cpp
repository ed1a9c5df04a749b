// Product images: the bytes of a cover from the journal's cache, downloaded from the local store server only
// when a screen allows it, once per image at a time, about four at once, and not again for two minutes after
// a failure; and the shop's categories from the bootstrap.

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcImages, "tlr.ui.images")

namespace tlr {

namespace {

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

// A failed image is not asked for again before this.
constexpr std::int64_t kFailureQuietMicros = 120'000'000;
// The failure times never grow past this; the map is emptied instead.
constexpr std::size_t kMaxFailures = 256;
// A download that finds this many others under way waits for one of them first.
constexpr std::size_t kConcurrentDownloads = 4;
// Downloads made by one warming of the cache.
constexpr int kMaxWarmDownloads = 16;

[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

// Only a plain SHA-256 digest names an image: anything else never reaches a request path or the journal.
bool isImageHash(const std::string& hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cover hashes of these products, in order of first appearance, without repetition. A first image that is
// not an object makes the whole list malformed; a hash that is not a text is skipped.
std::vector<std::string> coverHashes(const std::vector<nlohmann::json>& products) {
    std::vector<std::string> hashes;
    for (const auto& product : products) {
        if (!product.is_object()) {
            invalidJson();
        }
        const auto images = product.find("images");
        if (images == product.end() || images->is_null()) {
            continue;
        }
        if (!images->is_array()) {
            invalidJson();
        }
        if (images->empty()) {
            continue;
        }
        const nlohmann::json cover = objectMap(images->front());
        const auto hash = cover.find("hash");
        if (hash == cover.end() || !hash->is_string()) {
            continue;
        }
        std::string text = hash->get<std::string>();
        if (std::find(hashes.begin(), hashes.end(), text) == hashes.end()) {
            hashes.push_back(std::move(text));
        }
    }
    return hashes;
}

} // namespace

// The key of both maps: the journal object and the hash. The journal is held weakly and compared by its
// control block, so that a later journal can never be mistaken for a closed one that lived at the same address.
struct ImageKey {
    std::weak_ptr<LocalStore> journal;
    std::string hash;
};

struct ImageKeyLess {
    bool operator()(const ImageKey& a, const ImageKey& b) const {
        if (a.journal.owner_before(b.journal)) {
            return true;
        }
        if (b.journal.owner_before(a.journal)) {
            return false;
        }
        return a.hash < b.hash;
    }
};

// One download, shared by every caller that asks for the same image meanwhile: they all wait for its end and
// read the same result (a task can be awaited once only, so none of them awaits the download itself).
struct ImageDownload {
    std::uint64_t order = 0;
    std::shared_ptr<RefreshCompleter> done = std::make_shared<RefreshCompleter>();
    std::optional<QByteArray> bytes;
    std::exception_ptr failure;

    QCoro::Task<> wait() {
        const std::shared_ptr<RefreshCompleter> completer = done;
        co_await completer->wait();
    }
};

struct ProductImageLoads {
    std::map<ImageKey, std::shared_ptr<ImageDownload>, ImageKeyLess> loads;
    // Monotonic time of the last failure of each image.
    std::map<ImageKey, std::int64_t, ImageKeyLess> failures;
    std::uint64_t nextOrder = 0;

    // The downloads under way, oldest first.
    std::vector<std::shared_ptr<ImageDownload>> running() const {
        std::vector<std::shared_ptr<ImageDownload>> list;
        list.reserve(loads.size());
        for (const auto& [key, download] : loads) {
            list.push_back(download);
        }
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
        return list;
    }
};

namespace {

bool stillActive(const QPointer<StoreController>& self, const std::shared_ptr<LocalStore>& journal,
                 std::uint64_t clientSerial) {
    return self && !self->disposed() && self->localStore() == journal && self->clientSerial() == clientSerial &&
           self->client() != nullptr;
}

// Fetches, verifies and stores one image; never fails: a failure is remembered and gives none.
QCoro::Task<std::optional<QByteArray>> fetchImage(QPointer<StoreController> self,
                                                  std::shared_ptr<ProductImageLoads> loads,
                                                  std::shared_ptr<LocalStore> journal, std::uint64_t clientSerial,
                                                  std::string hash, std::shared_ptr<ImageDownload> before) {
    if (before) {
        co_await before->wait();
    }
    if (!stillActive(self, journal, clientSerial)) {
        co_return std::nullopt;
    }
    const QPointer<StoreClient> client(self->client());
    bool failed = false;
    std::optional<QByteArray> bytes;
    try {
        ProductImageData image = co_await client->productImage(hash);
        if (!stillActive(self, journal, clientSerial)) {
            co_return std::nullopt; // for a register that is no longer the open one: neither stored nor shown
        }
        bytes = image.bytes();
        co_await journal->cacheImage(std::move(image));
    } catch (const std::exception& error) {
        qCInfo(lcImages) << "product image download failed:" << error.what();
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (!self || self->disposed()) {
        co_return std::nullopt;
    }
    const ImageKey key{journal, hash};
    if (failed) {
        if (!stillActive(self, journal, clientSerial)) {
            // Ended by the switch itself (a closed client aborts its calls): nothing to hold against the image.
            co_return std::nullopt;
        }
        if (loads->failures.size() >= kMaxFailures) {
            loads->failures.clear();
        }
        loads->failures[key] = self->clock().monotonicMicros();
        co_return std::nullopt;
    }
    loads->failures.erase(key);
    if (!stillActive(self, journal, clientSerial)) {
        co_return std::nullopt;
    }
    co_return bytes;
}

// Runs one download to its end, then takes it out of the map and wakes every caller waiting for it.
QCoro::Task<> runDownload(QPointer<StoreController> self, std::shared_ptr<ProductImageLoads> loads,
                          std::shared_ptr<ImageDownload> download, std::shared_ptr<LocalStore> journal,
                          std::uint64_t clientSerial, std::string hash, std::shared_ptr<ImageDownload> before) {
    try {
        download->bytes = co_await fetchImage(self, loads, journal, clientSerial, hash, std::move(before));
    } catch (...) {
        download->failure = std::current_exception();
    }
    const auto entry = loads->loads.find(ImageKey{journal, hash});
    if (entry != loads->loads.end() && entry->second == download) {
        loads->loads.erase(entry);
    }
    const std::shared_ptr<RefreshCompleter> completer = download->done;
    completer->complete();
}

} // namespace

QCoro::Task<std::optional<QByteArray>> StoreController::loadProductImage(QString hash, bool fetch) {
    QPointer<StoreController> self(this);
    const std::shared_ptr<LocalStore> journal = _localStore;
    const std::uint64_t clientSerial = _clientSerial;
    const std::string digest = hash.toStdString();
    if (!journal || _disposed || !isImageHash(digest)) {
        co_return std::nullopt;
    }

    std::optional<QByteArray> stored = co_await journal->image(digest);
    if (stored) {
        co_return stored;
    }
    if (!self || _disposed || !fetch || !_client || !_serverOk || _localStore != journal ||
        _clientSerial != clientSerial) {
        co_return std::nullopt;
    }

    if (!_imageLoads) {
        _imageLoads = std::make_shared<ProductImageLoads>();
    }
    const std::shared_ptr<ProductImageLoads> loads = _imageLoads;
    const ImageKey key{journal, digest};
    const auto failedAt = loads->failures.find(key);
    if (failedAt != loads->failures.end() && clock().monotonicMicros() - failedAt->second < kFailureQuietMicros) {
        co_return std::nullopt;
    }

    std::shared_ptr<ImageDownload> download;
    const auto pending = loads->loads.find(key);
    if (pending != loads->loads.end()) {
        download = pending->second;
    } else {
        // With four or more downloads under way, this one starts when the fourth most recent of them ends.
        const auto running = loads->running();
        std::shared_ptr<ImageDownload> before;
        if (running.size() >= kConcurrentDownloads) {
            before = running[running.size() - kConcurrentDownloads];
        }
        download = std::make_shared<ImageDownload>();
        download->order = ++loads->nextOrder;
        loads->loads.emplace(key, download);
        (void)runDownload(self, loads, download, journal, clientSerial, digest, std::move(before));
    }
    co_await download->wait();
    if (download->failure) {
        std::rethrow_exception(download->failure);
    }
    // A copy: every caller sharing the download reads the same bytes (`co_return` of a member would move it).
    std::optional<QByteArray> bytes = download->bytes;
    co_return bytes;
}

QCoro::Task<> StoreController::cacheProductImages(std::vector<nlohmann::json> products) {
    if (!_localStore || !_client || !_serverOk) {
        co_return;
    }
    // Read whole before anything is asked of the server: a malformed list downloads nothing.
    const std::vector<std::string> hashes = coverHashes(products);
    QPointer<StoreController> self(this);
    int downloads = 0;
    for (const std::string& hash : hashes) {
        if (downloads >= kMaxWarmDownloads) {
            break;
        }
        if (!isImageHash(hash)) {
            continue;
        }
        const std::shared_ptr<LocalStore> journal = _localStore;
        if (!journal) {
            co_return;
        }
        const std::optional<QByteArray> stored = co_await journal->image(hash);
        if (!self || _disposed) {
            co_return;
        }
        if (stored) {
            continue;
        }
        (void)co_await loadProductImage(QString::fromStdString(hash), true);
        if (!self || _disposed) {
            co_return;
        }
        ++downloads;
    }
}

bool StoreController::supportsCategories() const {
    return supportsCapability("product_categories");
}

std::vector<nlohmann::json> StoreController::categories() const {
    std::vector<nlohmann::json> list;
    if (!_bootstrap || !_bootstrap->is_object()) {
        return list;
    }
    const auto found = _bootstrap->find("categories");
    if (found == _bootstrap->end() || found->is_null()) {
        return list;
    }
    if (!found->is_array()) {
        invalidJson();
    }
    list.reserve(found->size());
    for (const auto& category : *found) {
        list.push_back(objectMap(category));
    }
    return list;
}

} // namespace tlr
