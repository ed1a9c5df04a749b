/*
 * Holds a register's Ed25519 key pair, signs JSON values with it and verifies signatures made by
 * others. Signing and verifying both work on the canonicalJson() text, so the two sides must agree
 * on that form. Verification first looks for the exact triple among recent successes, then takes
 * the parsed key from a cache and does the curve arithmetic. Both caches are shared by the whole
 * process, each behind its own mutex.
 */
#include "tlr_contracts/device_keys.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

namespace tlr {

namespace {

[[noreturn]] void failKeys() {
    throw DomainError("invalid_device_keys",
                      "La clé de signature de cette caisse est invalide. Reconnectez cette caisse.");
}

// Wipes a secret byte buffer when it goes out of scope.
struct SecretBytes {
    crypto::Bytes bytes;
    ~SecretBytes() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

// Lease checks verify against the same few server keys again and again; keeping the parsed keys avoids a
// slow import on every sale.
class PublicKeyCache {
public:
    // Returns a copy of the key, so a later eviction cannot affect the caller. Text that isn't a
    // usable key gives nullopt and is not remembered. The lock is held during the import too, so
    // other callers wait for it.
    std::optional<ed25519::PublicKey> get(std::string_view base64) {
        std::lock_guard lock(_mutex);
        const auto it =
            std::find_if(_entries.begin(), _entries.end(), [&](const Entry& entry) { return entry.text == base64; });
        if (it != _entries.end()) {
            // Moves the hit to the front without copying, which keeps the list ordered by last
            // use. The entry dropped from the back is therefore the one unused for longest.
            _entries.splice(_entries.begin(), _entries, it);
            return _entries.front().key;
        }
        crypto::Bytes raw;
        if (!crypto::base64Decode(base64, raw)) {
            return std::nullopt;
        }
        auto key = ed25519::PublicKey::fromBytes(raw);
        if (!key) {
            return std::nullopt;
        }
        _entries.push_front(Entry{std::string(base64), *key});
        if (_entries.size() > kCapacity) {
            _entries.pop_back();
        }
        return key;
    }

private:
    static constexpr std::size_t kCapacity = 16;
    struct Entry {
        std::string text;
        ed25519::PublicKey key;
    };
    std::mutex _mutex;
    std::list<Entry> _entries;
};

// A register checks the same lease before every sale. Ed25519 verification is a pure function of the key, the
// signature and the signed bytes, so a triple that verified once verifies again: the last few that did are kept
// (exact bytes, small messages only) and answered without the curve arithmetic. Failures are never kept.
class VerifiedSignatures {
public:
    // All three texts must match byte for byte. A hit does not move its entry, so entries leave in
    // the order they were added.
    bool contains(std::string_view publicKey, std::string_view signature, std::string_view message) {
        std::lock_guard lock(_mutex);
        return std::any_of(_entries.begin(), _entries.end(), [&](const Entry& entry) {
            return entry.publicKey == publicKey && entry.signature == signature && entry.message == message;
        });
    }
    void add(std::string_view publicKey, std::string_view signature, std::string_view message) {
        // A message above 16384 bytes is never stored and is verified in full each time; this
        // bounds the memory the eight entries can hold.
        if (message.size() > kMaxMessage) {
            return;
        }
        std::lock_guard lock(_mutex);
        _entries.push_front(Entry{std::string(publicKey), std::string(signature), std::string(message)});
        if (_entries.size() > kCapacity) {
            _entries.pop_back();
        }
    }

private:
    static constexpr std::size_t kCapacity = 8;
    static constexpr std::size_t kMaxMessage = 16 * 1024;
    struct Entry {
        std::string publicKey;
        std::string signature;
        std::string message;
    };
    std::mutex _mutex;
    std::list<Entry> _entries;
};

// Built on first use, which the language guarantees happens once even with several threads.
VerifiedSignatures& verifiedSignatures() {
    static VerifiedSignatures cache;
    return cache;
}

PublicKeyCache& publicKeyCache() {
    static PublicKeyCache cache;
    return cache;
}

std::string signatureText(const ed25519::PrivateKey& key, const std::string& canonical) {
    return crypto::base64Encode(key.sign(canonical));
}

} // namespace

// Stores the two texts without comparing them to the pair: generate() derives them from it, and
// fromStored() checks them beforehand.
DeviceKeys::DeviceKeys(ed25519::PrivateKey keyPair, std::string privateKey, std::string publicKey)
    : _keyPair(std::move(keyPair)), _privateKey(std::move(privateKey)), _publicKey(std::move(publicKey)) {}

DeviceKeys DeviceKeys::generate() {
    auto pair = ed25519::PrivateKey::generate();
    // This copy of the seed is wiped when the function ends, even if an encoding throws.
    SecretBytes seed{pair.seed()};
    std::string privateText = crypto::base64Encode(seed.bytes);
    std::string publicText = crypto::base64Encode(pair.publicKeyBytes());
    return DeviceKeys(std::move(pair), std::move(privateText), std::move(publicText));
}

// The private text is the base64 of the seed, not of an expanded key. Bad base64, a wrong size and
// a mismatched pair all raise the same error.
DeviceKeys DeviceKeys::fromStored(std::string_view privateKey, std::string_view publicKey) {
    SecretBytes seed;
    crypto::Bytes publicRaw;
    if (!crypto::base64Decode(privateKey, seed.bytes) || seed.bytes.size() != ed25519::kSeedSize ||
        !crypto::base64Decode(publicKey, publicRaw) || publicRaw.size() != ed25519::kPublicKeySize) {
        failKeys();
    }
    auto pair = ed25519::PrivateKey::fromSeed(seed.bytes);
    // The public key is derived again from the seed and must equal the stored one, or signatures
    // would not match the key on record. The size check above must come first, because this
    // comparison reads publicRaw.size() bytes from both sides.
    if (CRYPTO_memcmp(pair.publicKeyBytes().data(), publicRaw.data(), publicRaw.size()) != 0) {
        failKeys();
    }
    return DeviceKeys(std::move(pair), std::string(privateKey), std::string(publicKey));
}

DeviceKeys DeviceKeys::fromJson(const nlohmann::json& record) {
    if (!record.is_object()) {
        failKeys();
    }
    const auto privateIt = record.find("private_key");
    const auto publicIt = record.find("public_key");
    if (privateIt == record.end() || publicIt == record.end() || !privateIt->is_string() || !publicIt->is_string()) {
        failKeys();
    }
    return fromStored(privateIt->get_ref<const std::string&>(), publicIt->get_ref<const std::string&>());
}

std::string DeviceKeys::sign(const nlohmann::json& value) const {
    return signatureText(_keyPair, canonicalJson(value));
}

std::string DeviceKeys::sign(const nlohmann::ordered_json& value) const {
    return signatureText(_keyPair, canonicalJson(value));
}

// Never throws: an exception on the way, such as from canonicalJson(), counts as a signature that
// doesn't verify. Callers cannot tell that case from a wrong signature.
bool verifySignature(const nlohmann::json& value, std::string_view signature, std::string_view publicKey) noexcept {
    try {
        const std::string message = canonicalJson(value);
        // Looked up before any decoding, so a repeated check costs the canonical text and a few
        // comparisons.
        if (verifiedSignatures().contains(publicKey, signature, message)) {
            return true;
        }
        crypto::Bytes signatureRaw;
        if (!crypto::base64Decode(signature, signatureRaw) || signatureRaw.size() != ed25519::kSignatureSize) {
            return false;
        }
        const auto key = publicKeyCache().get(publicKey);
        if (!key) {
            return false;
        }
        if (!key->verify(message, signatureRaw)) {
            return false;
        }
        // Reached only after a successful verification. Adding a triple any earlier would make
        // contains() vouch for it next time.
        verifiedSignatures().add(publicKey, signature, message);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tlr
