/*
 * Stores byte strings and JSON objects encrypted with AES-256-GCM in the local store, addressed by
 * scope, area and key. A save builds a job, seals it inline or on a pool thread depending on its
 * size, then writes the sealed payload with its fingerprint. A read goes the other way, and a row
 * that cannot be turned back into its value is deleted and reported as absent. The coroutines
 * receive the store, key and probe by value, so an operation in progress does not depend on the
 * cache object staying alive.
 */
#include "tlr_pos_offline/messaging_cache.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/local_store.h"

#include <QCoro/QCoroFuture>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace tlr {

namespace {

using messaging_cache_storage::MessagingCacheWrite;

std::string_view viewOf(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Binds a payload to its place: scope "s", area "a" and key "k" give "s:a:k", and opening must
// supply the same text or authentication fails.
std::string associatedData(const std::string& scope, const std::string& area, const std::string& key) {
    return scope + ":" + area + ":" + key;
}

// Plain data only, so that it can be handed to a worker thread.
struct SealCacheJob {
    std::string key;
    QByteArray plain;
    std::string associatedData;
    std::shared_ptr<std::atomic<QThread*>> probe;
};

struct SealedRecord {
    std::string fingerprint;
    sql::Blob payload;
    std::exception_ptr error;
};

struct OpenCacheJob {
    std::string key;
    sql::Blob sealed;
    std::string associatedData;
    std::shared_ptr<std::atomic<QThread*>> probe;
};

// Both fields empty means the payload did not open, without any exception having been raised.
struct OpenedRecord {
    std::optional<QByteArray> plain;
    std::exception_ptr error;
};

// Never throws: a failure travels in the record, so it reaches the waiting side as itself.
SealedRecord runSeal(const SealCacheJob& job) {
    SealedRecord record;
    try {
        job.probe->store(QThread::currentThread());
        const std::string_view plain = viewOf(job.plain);
        // One buffer holds the nonce followed by the output of the GCM seal. The overhead added
        // here has to cover both nonce and tag, because the seal writes straight into this memory.
        record.payload.resize(plain.size() + MessagingCache::kSealOverhead);
        // GCM must not reuse a nonce under one key, so each seal draws a random one.
        const crypto::Bytes nonce = crypto::randomBytes(crypto::kAesGcmNonceBytes);
        std::copy(nonce.begin(), nonce.end(), record.payload.begin());
        crypto::aes256GcmSeal(job.key, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()),
                              plain, job.associatedData, record.payload.data() + nonce.size());
        // Keyed hash of the plain bytes: equal content gives an equal fingerprint under the same
        // key, although the random nonce makes the payloads differ.
        record.fingerprint = crypto::base64Encode(crypto::hmacSha256(job.key, plain));
    } catch (...) {
        record.error = std::current_exception();
    }
    return record;
}

OpenedRecord runOpen(const OpenCacheJob& job) {
    OpenedRecord record;
    try {
        job.probe->store(QThread::currentThread());
        // Guards the subtraction below, whose unsigned result would wrap for a shorter payload.
        // One of exactly the overhead passes and can open as an empty array, which is a found
        // value and not a miss.
        if (job.sealed.size() < MessagingCache::kSealOverhead) {
            return record;
        }
        const std::string_view sealed(reinterpret_cast<const char*>(job.sealed.data()), job.sealed.size());
        QByteArray plain(static_cast<qsizetype>(sealed.size() - MessagingCache::kSealOverhead), Qt::Uninitialized);
        if (crypto::aes256GcmOpen(job.key, sealed.substr(0, crypto::kAesGcmNonceBytes),
                                  sealed.substr(crypto::kAesGcmNonceBytes), job.associatedData,
                                  reinterpret_cast<std::uint8_t*>(plain.data()))) {
            record.plain = std::move(plain);
        }
    } catch (...) {
        record.error = std::current_exception();
    }
    return record;
}

// The future of a job: run at once in this thread when small, otherwise on a short-lived worker.
QFuture<SealedRecord> startSeal(SealCacheJob job) {
    if (static_cast<std::size_t>(job.plain.size()) <= MessagingCache::kInlineCryptoBytes) {
        return QtFuture::makeReadyFuture(runSeal(job));
    }
    return QtConcurrent::run(runSeal, std::move(job));
}

// The limit is compared with the sealed size, overhead included: a plain value of exactly
// kInlineCryptoBytes is sealed inline but opened on a worker.
QFuture<OpenedRecord> startOpen(OpenCacheJob job) {
    if (job.sealed.size() <= MessagingCache::kInlineCryptoBytes) {
        return QtFuture::makeReadyFuture(runOpen(job));
    }
    return QtConcurrent::run(runOpen, std::move(job));
}

// Built outside any coroutine: GCC 12 mishandles brace-initialised temporaries inside a coroutine's co_await.
QFuture<OpenedRecord> startOpenOf(const std::string& key, const sql::Blob& sealed, const std::string& scope,
                                  const std::string& area, const std::string& cacheKey,
                                  const std::shared_ptr<std::atomic<QThread*>>& probe) {
    return startOpen(OpenCacheJob{key, sealed, associatedData(scope, area, cacheKey), probe});
}

QCoro::Task<> saveSealed(std::shared_ptr<LocalStore> store, SealCacheJob job, MessagingCacheWrite entry) {
    SealedRecord record = co_await startSeal(std::move(job));
    // Rethrown before the write, so a failed seal never reaches the store and the awaiting caller
    // gets the error.
    if (record.error) {
        std::rethrow_exception(record.error);
    }
    entry.fingerprint = std::move(record.fingerprint);
    entry.payload = std::move(record.payload);
    co_await store->writeMessagingCache(std::move(entry));
}

QCoro::Task<std::optional<QByteArray>> openEntry(std::shared_ptr<LocalStore> store, std::string key,
                                                 std::shared_ptr<std::atomic<QThread*>> probe, std::string scope,
                                                 std::string area, std::string cacheKey) {
    auto row = co_await store->readMessagingCache(scope, area, cacheKey);
    if (!row) {
        co_return std::nullopt;
    }
    std::optional<QByteArray> plain;
    if (row->payload.isBlob()) {
        auto opening = startOpenOf(key, row->payload.blob(), scope, area, cacheKey, probe);
        OpenedRecord record = co_await opening;
        // Any failure to open (short payload, tag mismatch, other key, moved row, crypto failure) counts alike.
        if (!record.error) {
            plain = std::move(record.plain);
        }
    }
    // Deleting the unusable row turns later reads into plain misses. The optional is tested, not
    // its content, so an empty array is kept.
    if (!plain) {
        co_await store->removeMessagingCache(scope, area, cacheKey);
    }
    co_return plain;
}

// The object of the bytes, or nothing when they are not a UTF-8 JSON object.
std::optional<nlohmann::json> objectOf(const QByteArray& bytes) {
    try {
        nlohmann::json value = parseJson(viewOf(bytes));
        if (value.is_object()) {
            return value;
        }
    } catch (const DomainError&) {
    }
    return std::nullopt;
}

// A row that failed to open is already gone once the byte read completes; the removal here
// concerns bytes that decrypted but are not an object, such as "[1]".
QCoro::Task<std::optional<nlohmann::json>> openObject(std::shared_ptr<LocalStore> store,
                                                      QCoro::Task<std::optional<QByteArray>> opened, std::string scope,
                                                      std::string area, std::string cacheKey) {
    const auto bytes = co_await std::move(opened);
    if (!bytes) {
        co_return std::nullopt;
    }
    auto object = objectOf(*bytes);
    if (!object) {
        co_await store->removeMessagingCache(scope, area, cacheKey);
    }
    co_return object;
}

QCoro::Task<std::string> freshKey() {
    co_return crypto::base64Encode(crypto::randomBytes(crypto::kAesGcmKeyBytes));
}

QCoro::Task<> nothing() {
    co_return;
}

} // namespace

MessagingCache::MessagingCache(std::shared_ptr<LocalStore> store, const std::string& keyText)
    : _store(std::move(store)), _probe(std::make_shared<std::atomic<QThread*>>(nullptr)) {
    crypto::Bytes raw;
    // The text must decode to exactly the AES key length, which the result of newKey does. The raw
    // bytes are kept, not the text.
    if (!crypto::base64Decode(keyText, raw) || raw.size() != crypto::kAesGcmKeyBytes) {
        throw DomainError("messaging_cache_key", "La clé du cache de messagerie est invalide.");
    }
    _key.assign(raw.begin(), raw.end());
}

QCoro::Task<std::string> MessagingCache::newKey() {
    return freshKey();
}

QCoro::Task<> MessagingCache::saveBytes(std::string owner, std::string scope, std::string area, std::string key,
                                        QByteArray bytes) {
    // Oversized content is skipped without an error: the caller gets a finished task and the store
    // is not touched. A size equal to the limit is still saved.
    if (static_cast<std::size_t>(bytes.size()) > kMaxPlainBytes) {
        return nothing();
    }
    // Must be built before entry, which moves scope, area and key away.
    SealCacheJob job{_key, std::move(bytes), associatedData(scope, area, key), _probe};
    MessagingCacheWrite entry{.area = std::move(area),
                              .fingerprint = {},
                              .key = std::move(key),
                              .owner = std::move(owner),
                              .payload = {},
                              .scope = std::move(scope)};
    return saveSealed(_store, std::move(job), std::move(entry));
}

QCoro::Task<> MessagingCache::saveJson(std::string owner, std::string scope, std::string area, std::string key,
                                       nlohmann::json object) {
    const std::string text = canonicalJson(object);
    return saveBytes(std::move(owner), std::move(scope), std::move(area), std::move(key),
                     QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

QCoro::Task<std::optional<QByteArray>> MessagingCache::bytes(std::string scope, std::string area, std::string key) {
    return openEntry(_store, _key, _probe, std::move(scope), std::move(area), std::move(key));
}

QCoro::Task<std::optional<nlohmann::json>> MessagingCache::json(std::string scope, std::string area, std::string key) {
    // Passes copies, since openObject still needs the three names for its removal.
    auto opened = bytes(scope, area, key);
    return openObject(_store, std::move(opened), std::move(scope), std::move(area), std::move(key));
}

} // namespace tlr
