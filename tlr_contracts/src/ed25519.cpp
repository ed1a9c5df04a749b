/*
 * Ed25519 key handling on top of OpenSSL: keys are built from raw bytes, a seed or fresh
 * generation, and then sign or verify whole messages. Each key object holds a shared pointer to a
 * Handle that owns one EVP_PKEY, next to a cached copy of the raw public bytes. Construction and
 * signing on the private side report trouble by throwing through failCrypto, while the public side
 * answers with an empty optional or false.
 */
#include "tlr_contracts/ed25519.h"

#include "tlr_domain/domain_error.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tlr::ed25519 {

namespace {

[[noreturn]] void failCrypto() {
    throw DomainError("crypto_failure", "Le calcul cryptographique a échoué.");
}

// unique_ptr runs these deleters on each exit path, so the early returns and throws below need no
// cleanup of their own.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

crypto::Bytes rawPublic(EVP_PKEY* key) {
    crypto::Bytes out(kPublicKeySize);
    // OpenSSL reads this as the buffer capacity and overwrites it with the number of bytes
    // written, hence the second test after the call.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != kPublicKeySize) {
        failCrypto();
    }
    return out;
}

} // namespace

struct PublicKey::Handle {
    PkeyPtr key;
};

struct PrivateKey::Handle {
    PkeyPtr key;
};

PublicKey::PublicKey(std::shared_ptr<const Handle> handle, crypto::Bytes raw)
    : _handle(std::move(handle)), _raw(std::move(raw)) {}

std::optional<PublicKey> PublicKey::fromBytes(const crypto::Bytes& raw) {
    if (raw.size() != kPublicKeySize) {
        return std::nullopt;
    }
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) {
        return std::nullopt;
    }
    auto handle = std::make_shared<Handle>();
    handle->key = std::move(key);
    return PublicKey(std::move(handle), raw);
}

// A missing handle, a wrong signature length, an OpenSSL error and a mismatch all give false, so
// the caller cannot tell them apart.
bool PublicKey::verify(std::string_view message, const crypto::Bytes& signature) const noexcept {
    if (!_handle || signature.size() != kSignatureSize) {
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also takes the message in one
    // call, without update steps.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, _handle->key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

PrivateKey::PrivateKey(std::shared_ptr<const Handle> handle) : _handle(std::move(handle)) {
    // Needs a handle that already holds a key. The public half is derived once here, and
    // publicKey() works from that copy.
    _public = rawPublic(_handle->key.get());
}

PrivateKey PrivateKey::generate() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        failCrypto();
    }
    auto handle = std::make_shared<Handle>();
    handle->key = std::move(key);
    return PrivateKey(std::move(handle));
}

PrivateKey PrivateKey::fromSeed(const crypto::Bytes& seed) {
    if (seed.size() != kSeedSize) {
        failCrypto();
    }
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) {
        failCrypto();
    }
    auto handle = std::make_shared<Handle>();
    handle->key = std::move(key);
    return PrivateKey(std::move(handle));
}

crypto::Bytes PrivateKey::seed() const {
    crypto::Bytes out(kSeedSize);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(_handle->key.get(), out.data(), &length) != 1 || length != kSeedSize) {
        // A failed export may have left part of the secret in the buffer, so it is wiped before
        // the throw.
        OPENSSL_cleanse(out.data(), out.size());
        failCrypto();
    }
    return out;
}

PublicKey PrivateKey::publicKey() const {
    // Rebuilding from the raw bytes gives the result its own EVP_PKEY, which carries no private
    // part.
    auto key = PublicKey::fromBytes(_public);
    if (!key) {
        failCrypto();
    }
    return *key;
}

crypto::Bytes PrivateKey::sign(std::string_view message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _handle->key.get()) != 1) {
        failCrypto();
    }
    crypto::Bytes out(kSignatureSize);
    std::size_t length = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != kSignatureSize) {
        failCrypto();
    }
    return out;
}

} // namespace tlr::ed25519
