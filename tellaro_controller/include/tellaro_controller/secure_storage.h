#pragma once

#include "tlr_domain/domain_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tlr {

// A failure of the operating system's secure store (locked, refused, absent, or an entry that does not
// read back whole). Callers that tolerate a missing store catch this type.
class SecureStorageFailure : public DomainError {
public:
    using DomainError::DomainError;
};

// The secure key-value store of the current user: the connection record, the register profiles and the
// messaging cache key live here, never in a plain file. Keys and values are UTF-8 texts.
class SecureStorage {
public:
    virtual ~SecureStorage() = default;

    // The value, or none when the key is absent.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<> write(std::string key, std::string value) = 0;
    // Removing an absent key is not a failure.
    virtual QCoro::Task<> remove(std::string key) = 0;
    // Every key written through this store and still present, with its value.
    virtual QCoro::Task<std::map<std::string, std::string>> readAll() = 0;
};

// One entry of the system's credential store. The stores themselves cannot list their entries and some
// cap an entry's size (Windows: 2 560 bytes), which IndexedSecureStorage works around.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    virtual QCoro::Task<std::optional<QByteArray>> readEntry(QString name) = 0;
    virtual QCoro::Task<> writeEntry(QString name, QByteArray value) = 0;
    // Deleting an absent entry is not a failure.
    virtual QCoro::Task<> deleteEntry(QString name) = 0;
};

// The credential store of the operating system (Windows Credential Manager, the Secret Service on Linux)
// under one service name. Never falls back to a plain-text file.
class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(QString service);

    QCoro::Task<std::optional<QByteArray>> readEntry(QString name) override;
    QCoro::Task<> writeEntry(QString name, QByteArray value) override;
    QCoro::Task<> deleteEntry(QString name) override;

private:
    QString _service;
};

// Serialises its operations so that two writers never interleave their index updates.
class AsyncLock {
public:
    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : _lock(lock) {}
        Guard(Guard&& other) noexcept : _lock(std::exchange(other._lock, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (_lock != nullptr) {
                _lock->unlock();
            }
        }

    private:
        AsyncLock* _lock;
    };

    struct Awaiter {
        AsyncLock& lock;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        Guard await_resume() noexcept { return Guard(&lock); }
    };

    AsyncLock();
    ~AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // co_await lock.acquire() gives a guard that releases the lock when it goes.
    Awaiter acquire() { return Awaiter{*this}; }

private:
    void unlock();

    bool _held = false;
    std::deque<std::coroutine_handle<>> _waiters;
    // Waiters resume from the event loop; queued resumptions die with this object.
    std::unique_ptr<QObject> _context;
};

// The register's secure store over a credential store:
// - "read all" through a key index that this wrapper keeps in an entry of its own;
// - a value larger than one entry allows is split into chunks, with a manifest under the key that names
//   them and carries the SHA-256 of the whole, so that a partly written value never reads as valid;
// - each write is read back and compared, so a store that silently cuts a value is caught;
// - operations run one at a time.
class IndexedSecureStorage final : public SecureStorage {
public:
    // Below the Windows cap of 2 560 bytes per credential, with room for the store's own overhead.
    static constexpr qsizetype defaultChunkBytes = 2048;

    explicit IndexedSecureStorage(std::shared_ptr<CredentialStore> store, qsizetype chunkBytes = defaultChunkBytes);

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;
    QCoro::Task<std::map<std::string, std::string>> readAll() override;

    // The entry names the wrapper uses for itself; user keys may not begin with this prefix.
    static QString reservedPrefix();
    static QString indexEntryName();

private:
    QCoro::Task<std::optional<QByteArray>> readValue(QString name);
    QCoro::Task<> writeValue(QString name, QByteArray value);
    QCoro::Task<> deleteChunksOf(std::optional<QByteArray> entry);
    QCoro::Task<std::vector<std::string>> readIndex();
    QCoro::Task<> writeIndex(std::vector<std::string> keys);

    std::shared_ptr<CredentialStore> _store;
    qsizetype _chunkBytes;
    AsyncLock _lock;
};

// The register's secure store on this machine: the system credential store behind the index and chunks.
std::shared_ptr<SecureStorage> systemSecureStorage(const QString& service = QStringLiteral("tellaro-desktop"));

} // namespace tlr
