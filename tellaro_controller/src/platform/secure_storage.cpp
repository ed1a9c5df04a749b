/*
 * Keeps string values in a CredentialStore whose entries may be limited in size, together with an
 * index of the keys so that readAll() can list them. A small value is a single entry; a larger one
 * is cut into chunks, and a manifest describing them is stored under the key's own name. Public
 * operations hold the AsyncLock from start to end and work through readValue, writeValue and the
 * index helpers, which take no lock and must be called with it held. The index passes through the
 * same helpers, so it can be chunked too.
 */
#include "tellaro_controller/secure_storage.h"

#include "platform/secure_storage_failures.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tlr {

Q_LOGGING_CATEGORY(lcStorage, "tlr.storage")

namespace {

// Begins a manifest entry. A small value that happens to begin with it is stored as chunks too, so that a
// plain value is never mistaken for a manifest.
const QByteArray& manifestMarker() {
    static const QByteArray marker("\x01tlr.chunks.v1\x01");
    return marker;
}

// Describes one chunked value: the id shared by its chunks, their number, and the byte size and
// hex digest of the whole value.
struct Manifest {
    std::string id;
    qsizetype count = 0;
    qsizetype size = 0;
    std::string sha256;
};

// Chunk names begin with the reserved prefix that checkKey refuses, so a caller's key cannot
// collide with them.
QString chunkName(const std::string& id, qsizetype index) {
    return IndexedSecureStorage::reservedPrefix() + QStringLiteral("chunk.") + QString::fromStdString(id) +
           QLatin1Char('.') + QString::number(index);
}

// Has three outcomes: nullopt for a plain value, a checked manifest, or a corrupt-storage failure
// when the marker is there but the rest does not hold up.
std::optional<Manifest> manifestOf(const QByteArray& entry) {
    if (!entry.startsWith(manifestMarker())) {
        return std::nullopt;
    }
    const QByteArray body = entry.mid(manifestMarker().size());
    Manifest manifest;
    try {
        const auto json = nlohmann::json::parse(body.constData(), body.constData() + body.size());
        manifest.id = json.at("id").get<std::string>();
        manifest.count = json.at("count").get<qsizetype>();
        manifest.size = json.at("size").get<qsizetype>();
        manifest.sha256 = json.at("sha256").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        throw secureStorageCorrupt();
    }
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f]{32}$"));
    // The id becomes part of entry names and count drives the read and delete loops, so both are
    // checked before use. The 32 hex digits match the 16 random bytes that writeValue draws.
    if (!idPattern.match(QString::fromStdString(manifest.id)).hasMatch() || manifest.count < 1 ||
        manifest.count > 4096 || manifest.size < 0) {
        throw secureStorageCorrupt();
    }
    return manifest;
}

std::string sha256Hex(const QByteArray& bytes) {
    return crypto::toHex(crypto::sha256(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
}

QByteArray bytesOf(const std::string& text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A bad key is a mistake of the caller, so it raises invalid_argument and not a storage failure.
void checkKey(const std::string& key) {
    if (key.empty() || QString::fromStdString(key).startsWith(IndexedSecureStorage::reservedPrefix())) {
        throw std::invalid_argument("secure storage key empty or reserved");
    }
}

} // namespace

// --- AsyncLock -------------------------------------------------------------------------------------------

AsyncLock::AsyncLock() : _context(std::make_unique<QObject>()) {}
AsyncLock::~AsyncLock() = default;

// Takes a free lock without suspending; otherwise await_suspend queues the coroutine. The flag and
// the queue have no synchronisation, so users of one lock must share a thread.
bool AsyncLock::Awaiter::await_ready() noexcept {
    if (!lock._held) {
        lock._held = true;
        return true;
    }
    return false;
}

void AsyncLock::Awaiter::await_suspend(std::coroutine_handle<> waiter) {
    lock._waiters.push_back(waiter);
}

void AsyncLock::unlock() {
    if (_waiters.empty()) {
        _held = false;
        return;
    }
    // The lock passes straight to the next waiter, which resumes from the event loop rather than inside
    // the releasing coroutine's frame.
    const std::coroutine_handle<> next = _waiters.front();
    // _held stays true during the hand-over, so a coroutine arriving before the queued call runs
    // has to queue and cannot overtake. Waiters are served in order of arrival.
    _waiters.pop_front();
    // The call is bound to _context: if the lock is destroyed first, Qt drops the pending call.
    QMetaObject::invokeMethod(
        _context.get(), [next]() { next.resume(); }, Qt::QueuedConnection);
}

// --- IndexedSecureStorage --------------------------------------------------------------------------------

IndexedSecureStorage::IndexedSecureStorage(std::shared_ptr<CredentialStore> store, qsizetype chunkBytes)
    : _store(std::move(store)), _chunkBytes(std::max<qsizetype>(chunkBytes, 256)) {}

QString IndexedSecureStorage::reservedPrefix() {
    return QStringLiteral("tlr.secure_storage.");
}
QString IndexedSecureStorage::indexEntryName() {
    return reservedPrefix() + QStringLiteral("index.v1");
}

// Returns a plain entry as it is and reassembles a chunked one. Only a missing entry under the
// name itself gives nullopt; a missing chunk is corruption.
QCoro::Task<std::optional<QByteArray>> IndexedSecureStorage::readValue(QString name) {
    std::optional<QByteArray> entry = co_await _store->readEntry(name);
    if (!entry) {
        co_return std::nullopt;
    }
    const std::optional<Manifest> manifest = manifestOf(*entry);
    if (!manifest) {
        co_return entry;
    }
    QByteArray whole;
    whole.reserve(manifest->size);
    for (qsizetype i = 0; i < manifest->count; ++i) {
        const QString part = chunkName(manifest->id, i);
        const std::optional<QByteArray> chunk = co_await _store->readEntry(part);
        if (!chunk) {
            throw secureStorageCorrupt();
        }
        whole += *chunk;
    }
    // Finding every chunk does not prove that each is intact: the size reveals cut content and the
    // digest altered content.
    if (whole.size() != manifest->size || sha256Hex(whole) != manifest->sha256) {
        throw secureStorageCorrupt();
    }
    co_return whole;
}

// Takes the entry as stored under a key, not the value. A plain entry has no chunks, so nothing is
// deleted for it.
QCoro::Task<> IndexedSecureStorage::deleteChunksOf(std::optional<QByteArray> entry) {
    if (!entry) {
        co_return;
    }
    std::optional<Manifest> manifest;
    try {
        manifest = manifestOf(*entry);
    } catch (const SecureStorageFailure&) {
        co_return; // an unreadable manifest names nothing we could safely delete
    }
    if (!manifest) {
        co_return;
    }
    for (qsizetype i = 0; i < manifest->count; ++i) {
        // A failed deletion is noted and the loop goes on, so one stubborn chunk does not keep the
        // others in the store.
        bool failed = false;
        try {
            const QString part = chunkName(manifest->id, i);
            co_await _store->deleteEntry(part);
        } catch (...) {
            failed = true;
        }
        if (failed) {
            // A leftover chunk is unreachable garbage, not a fault of the value it belonged to.
            qCWarning(lcStorage) << "a stale chunk of the secure store could not be deleted";
        }
    }
}

// Chunks of a new value get a fresh random id and so never overwrite those of the old value. The
// old chunks are deleted only after the new value has been read back intact.
QCoro::Task<> IndexedSecureStorage::writeValue(QString name, QByteArray value) {
    const std::optional<QByteArray> previous = co_await _store->readEntry(name);
    QByteArray entry;
    if (value.size() <= _chunkBytes && !value.startsWith(manifestMarker())) {
        entry = value;
        co_await _store->writeEntry(name, entry);
    } else {
        Manifest manifest;
        manifest.id = crypto::toHex(crypto::randomBytes(16));
        manifest.size = value.size();
        // Rounds up: with chunks of 256 bytes, a value of 600 bytes gives (600 + 255) / 256 = 3
        // chunks, of 256, 256 and 88 bytes.
        manifest.count = std::max<qsizetype>(1, (value.size() + _chunkBytes - 1) / _chunkBytes);
        manifest.sha256 = sha256Hex(value);
        nlohmann::json json{
            {"count", manifest.count}, {"id", manifest.id}, {"sha256", manifest.sha256}, {"size", manifest.size}};
        entry = manifestMarker() + bytesOf(canonicalJson(json));
        // A catch handler cannot contain co_await, so the exception is kept here and rethrown
        // after the clean-up.
        std::exception_ptr failure;
        try {
            // Chunks first, the manifest last: until the manifest is written the old value stays whole.
            for (qsizetype i = 0; i < manifest.count; ++i) {
                const QString part = chunkName(manifest.id, i);
                const QByteArray bytes = value.mid(i * _chunkBytes, _chunkBytes);
                co_await _store->writeEntry(part, bytes);
            }
            co_await _store->writeEntry(name, entry);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Works from the new entry in memory, so the chunks can be found even when the
            // manifest was never stored.
            co_await deleteChunksOf(entry);
            std::rethrow_exception(failure);
        }
    }
    // A store may accept a write and keep something else (cut, or another user's session): check it.
    const std::optional<QByteArray> readBack = co_await readValue(name);
    if (!readBack || *readBack != value) {
        throw secureStorageRefused();
    }
    // Once the new entry stands, nothing refers to the old chunks any more. A chunked value always
    // differs here, even with the same content, because its id is new.
    if (previous && *previous != entry) {
        co_await deleteChunksOf(previous);
    }
}

// No index means no keys yet. An unparsable one must not pass for empty, or the next write would
// store a new index and lose track of the other keys.
QCoro::Task<std::vector<std::string>> IndexedSecureStorage::readIndex() {
    const QString name = indexEntryName();
    const std::optional<QByteArray> stored = co_await readValue(name);
    std::vector<std::string> keys;
    if (!stored) {
        co_return keys;
    }
    try {
        const auto json = nlohmann::json::parse(stored->constData(), stored->constData() + stored->size());
        for (const auto& key : json) {
            keys.push_back(key.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        throw secureStorageCorrupt();
    }
    co_return keys;
}

QCoro::Task<> IndexedSecureStorage::writeIndex(std::vector<std::string> keys) {
    // std::unique removes only neighbouring duplicates, so the sort has to come first; it also
    // gives the same set of keys the same text.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const QString name = indexEntryName();
    const QByteArray text = bytesOf(canonicalJson(nlohmann::json(keys)));
    co_await writeValue(name, text);
}

QCoro::Task<std::optional<std::string>> IndexedSecureStorage::read(std::string key) {
    checkKey(key);
    // The guard is a local of the coroutine, so it lives across every await below and no other
    // operation on this storage can interleave.
    auto guard = co_await _lock.acquire();
    const QString name = QString::fromStdString(key);
    const std::optional<QByteArray> value = co_await readValue(name);
    if (!value) {
        co_return std::nullopt;
    }
    co_return value->toStdString();
}

QCoro::Task<> IndexedSecureStorage::write(std::string key, std::string value) {
    checkKey(key);
    auto guard = co_await _lock.acquire();
    // The index first: it may name a key whose value is missing (skipped when read), never the reverse.
    std::vector<std::string> keys = co_await readIndex();
    // Overwriting a known key leaves the index untouched and saves a write to the store.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(key);
        co_await writeIndex(keys);
    }
    const QString name = QString::fromStdString(key);
    const QByteArray bytes = bytesOf(value);
    co_await writeValue(name, bytes);
}

QCoro::Task<> IndexedSecureStorage::remove(std::string key) {
    checkKey(key);
    auto guard = co_await _lock.acquire();
    const QString name = QString::fromStdString(key);
    // Read before the deletion, because the manifest is the only record of the chunk names.
    const std::optional<QByteArray> previous = co_await _store->readEntry(name);
    co_await _store->deleteEntry(name);
    co_await deleteChunksOf(previous);
    // The index comes last, the reverse of write(): if removal stops halfway, the index names a
    // key without a value, which readAll() skips.
    std::vector<std::string> keys = co_await readIndex();
    // std::remove only moves the kept keys to the front and returns their new end. If that is
    // still end(), the key was not listed and the index needs no rewrite.
    const auto kept = std::remove(keys.begin(), keys.end(), key);
    if (kept != keys.end()) {
        keys.erase(kept, keys.end());
        co_await writeIndex(keys);
    }
}

QCoro::Task<std::map<std::string, std::string>> IndexedSecureStorage::readAll() {
    auto guard = co_await _lock.acquire();
    std::map<std::string, std::string> all;
    const std::vector<std::string> keys = co_await readIndex();
    for (const std::string& key : keys) {
        // Keys that read() and write() would refuse are passed over if the index happens to hold
        // them.
        if (key.empty() || QString::fromStdString(key).startsWith(reservedPrefix())) {
            continue;
        }
        const QString name = QString::fromStdString(key);
        // A missing value is skipped, but a corrupt one throws and ends the whole call without a
        // partial map.
        const std::optional<QByteArray> value = co_await readValue(name);
        if (value) {
            all.emplace(key, value->toStdString());
        }
    }
    co_return all;
}

// Each call builds a separate storage with its own lock, so operations exclude one another only
// when they share the returned object.
std::shared_ptr<SecureStorage> systemSecureStorage(const QString& service) {
    return std::make_shared<IndexedSecureStorage>(std::make_shared<KeychainCredentialStore>(service));
}

} // namespace tlr
