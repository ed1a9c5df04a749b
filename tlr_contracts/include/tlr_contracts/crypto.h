#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tlr::crypto {

using Bytes = std::vector<std::uint8_t>;

// Cryptographically secure random bytes; a failure of the generator throws, there is no weaker fallback.
Bytes randomBytes(std::size_t count);

Bytes sha256(std::string_view data);
std::string toHex(const Bytes& bytes);

// Strict RFC 4648 codecs: standard or URL alphabet, exact padding, no white space.
std::string base64Encode(const Bytes& bytes);
std::string base64UrlEncodeUnpadded(const Bytes& bytes);
// Returns false on any deviation from the canonical encoding.
bool base64Decode(std::string_view text, Bytes& out);

Bytes toBytes(std::string_view text);

} // namespace tlr::crypto
