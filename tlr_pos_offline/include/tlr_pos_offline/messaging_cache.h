#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QThread;

namespace tlr {

class LocalStore;

// Copies of marketplace payloads kept in the journal, sealed with AES-256-GCM under one key of the
// installation: a copied database file shows no content, and the entry's scope, area and key are bound in
// as associated data, so a payload moved to another row no longer opens. Unchanged content (same HMAC
// fingerprint) is not rewritten. Payloads above 256 KiB are sealed and opened on a short-lived worker
// thread, never on the caller's.
//
// Holds only its store and key; calls in flight keep both alive, so the cache may be dropped meanwhile.
class MessagingCache {
public:
    static constexpr std::size_t kMaxPlainBytes = 16'777'216;
    static constexpr std::size_t kInlineCryptoBytes = 262'144;
    // Nonce and tag around the ciphertext.
    static constexpr std::size_t kSealOverhead = 28;

    // `keyText`: standard base64 of the 32-byte key; anything else fails "messaging_cache_key".
    MessagingCache(std::shared_ptr<LocalStore> store, const std::string& keyText);

    // A fresh 32-byte key from the system's secure generator, as base64 text.
    static QCoro::Task<std::string> newKey();

    // Completes when the entry is written, unchanged or skipped (a payload above 16 MiB is skipped without
    // an error). Sealing and database failures reach the caller.
    QCoro::Task<> saveBytes(std::string owner, std::string scope, std::string area, std::string key, QByteArray bytes);
    // The UTF-8 bytes of the canonical JSON of the object.
    QCoro::Task<> saveJson(std::string owner, std::string scope, std::string area, std::string key,
                           nlohmann::json object);

    // The plain bytes, or nothing when the entry is missing, expired or does not open (then it is deleted,
    // so an unreadable entry is never offered twice). A database failure reaches the caller.
    QCoro::Task<std::optional<QByteArray>> bytes(std::string scope, std::string area, std::string key);
    // The JSON object, or nothing as for `bytes` and also (deleting the entry) when the bytes are not a UTF-8
    // JSON object.
    QCoro::Task<std::optional<nlohmann::json>> json(std::string scope, std::string area, std::string key);

    // The store the entries live in, for the removals and purges of the callers.
    const std::shared_ptr<LocalStore>& store() const noexcept { return _store; }

    // Diagnostics for tests: the thread that ran the last sealing or opening.
    QThread* lastCryptoThread() const noexcept { return _probe->load(); }

private:
    std::shared_ptr<LocalStore> _store;
    std::string _key;
    std::shared_ptr<std::atomic<QThread*>> _probe;
};

} // namespace tlr
