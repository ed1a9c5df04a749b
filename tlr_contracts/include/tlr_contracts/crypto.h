#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QByteArray;
class QString;

namespace tlr::crypto {

using Bytes = std::vector<std::uint8_t>;

// Cryptographically secure random bytes; a failure of the generator throws, there is no weaker fallback.
Bytes randomBytes(std::size_t count);
// A whole number drawn evenly from [0, bound) by the same generator (no modulo bias); 0 for a bound of 1 or less.
int randomBelow(int bound);

Bytes sha256(std::string_view data);
std::string toHex(const Bytes& bytes);

// Strict RFC 4648 codecs: standard or URL alphabet, exact padding, no white space.
std::string base64Encode(const Bytes& bytes);
std::string base64UrlEncodeUnpadded(const Bytes& bytes);
// Returns false on any deviation from the canonical encoding.
bool base64Decode(std::string_view text, Bytes& out);

Bytes toBytes(std::string_view text);

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `out` receives the ciphertext followed by the tag
// (plain size + 16 bytes); the sizes of key and nonce are checked ("crypto_failure" otherwise).
void aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                   std::string_view associatedData, std::uint8_t* out);
// Opens ciphertext followed by its tag into `out` (ciphertext size bytes). Returns false when the tag does
// not verify (wrong key, nonce, associated data or altered bytes); `out` then holds nothing usable.
bool aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                   std::string_view associatedData, std::uint8_t* out);

// HMAC-SHA256 (32 bytes).
Bytes hmacSha256(std::string_view key, std::string_view data);

// Overwrites a secret's bytes with zeros (a write the compiler may not drop), then empties it. Only the buffer
// given is wiped: copies made elsewhere are not.
void wipe(std::string& secret);
void wipe(Bytes& secret);
void wipe(QByteArray& secret);
void wipe(QString& secret);
void wipeBytes(void* data, std::size_t size);

} // namespace tlr::crypto
