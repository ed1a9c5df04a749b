#pragma once

#include "tlr_contracts/crypto.h"

#include <memory>
#include <optional>
#include <string_view>

// The byte-level Ed25519 layer (pure Ed25519 of RFC 8032, no context, no pre-hash). Keys are parsed once
// and kept: importing a key into the cryptography library is far slower than one signature.
// Instances are immutable and may be used from several threads at once.
namespace tlr::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

class PublicKey {
public:
    // Empty when the bytes are not 32 bytes or not accepted as a key.
    static std::optional<PublicKey> fromBytes(const crypto::Bytes& raw);

    const crypto::Bytes& bytes() const noexcept { return _raw; }
    // Never throws: a signature of the wrong length or any library failure is simply false.
    bool verify(std::string_view message, const crypto::Bytes& signature) const noexcept;

    struct Handle;

private:
    PublicKey(std::shared_ptr<const Handle> handle, crypto::Bytes raw);
    std::shared_ptr<const Handle> _handle;
    crypto::Bytes _raw;
};

class PrivateKey {
public:
    // A new random key pair. Fails "crypto_failure" when the library cannot make one.
    static PrivateKey generate();
    // The key pair of a 32-byte seed. Fails "crypto_failure" on any other length.
    static PrivateKey fromSeed(const crypto::Bytes& seed);

    // The 32-byte private seed and the 32-byte public key it derives.
    crypto::Bytes seed() const;
    const crypto::Bytes& publicKeyBytes() const noexcept { return _public; }
    PublicKey publicKey() const;

    // The 64-byte signature of the message bytes.
    crypto::Bytes sign(std::string_view message) const;

    struct Handle;

private:
    explicit PrivateKey(std::shared_ptr<const Handle> handle);
    std::shared_ptr<const Handle> _handle;
    crypto::Bytes _public;
};

} // namespace tlr::ed25519
