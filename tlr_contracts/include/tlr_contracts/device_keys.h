#pragma once

#include "tlr_contracts/ed25519.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tlr {

// The register's own Ed25519 key pair. Both keys travel as standard base64 (44 characters): the private key
// is the 32-byte seed, the public key the 32 bytes the seed derives. The connection record keeps them under
// "private_key" and "public_key".
//
// Signing and verification are synchronous: one Ed25519 signature costs tens of microseconds, and the
// journal signs inside its own database job. A DeviceKeys is immutable, cheap to copy and thread-safe.
//
//     DeviceKeys keys = DeviceKeys::generate();                  // at pairing
//     DeviceKeys keys = DeviceKeys::fromStored(priv, pub);       // each time a recording operation signs
//     std::string signature = keys.sign(object);                 // base64 of the signature of canonicalJson(object)
class DeviceKeys {
public:
    // A new random key pair.
    static DeviceKeys generate();

    // The key pair of the two stored texts. Fails "invalid_device_keys" when either is not strict standard
    // base64 of 32 bytes, or when the public key is not the one the seed derives: events signed with such a
    // pair could never be verified against the public key the server holds.
    static DeviceKeys fromStored(std::string_view privateKey, std::string_view publicKey);
    // The same from an object holding "private_key" and "public_key" (the connection record).
    static DeviceKeys fromJson(const nlohmann::json& record);

    // Standard base64 of the 32-byte seed. A secret: never log or show it.
    const std::string& privateKey() const noexcept { return _privateKey; }
    // Standard base64 of the 32-byte public key, as sent to the server at pairing.
    const std::string& publicKey() const noexcept { return _publicKey; }

    // Standard base64 (88 characters) of the Ed25519 signature over the UTF-8 bytes of the canonical JSON
    // of the value. Fails like canonicalJson ("invalid_json") on a floating-point number or broken text.
    std::string sign(const nlohmann::json& value) const;
    std::string sign(const nlohmann::ordered_json& value) const;

    // The parsed key pair, for byte-level signing.
    const ed25519::PrivateKey& keyPair() const noexcept { return _keyPair; }

private:
    DeviceKeys(ed25519::PrivateKey keyPair, std::string privateKey, std::string publicKey);

    ed25519::PrivateKey _keyPair;
    std::string _privateKey;
    std::string _publicKey;
};

// True when the signature (standard base64 of 64 bytes) is the Ed25519 signature by the public key (standard
// base64 of 32 bytes) of the canonical JSON of the value. Never throws: malformed base64, a wrong length or a
// value without a canonical form all give false.
bool verifySignature(const nlohmann::json& value, std::string_view signature, std::string_view publicKey) noexcept;

} // namespace tlr
