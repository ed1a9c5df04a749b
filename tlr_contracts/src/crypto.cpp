/*
 * Wraps OpenSSL's random, hash, HMAC and AES-256-GCM calls and adds hex and base64 texts and the
 * wiping of secrets. A failing OpenSSL call becomes a DomainError, except that a message whose tag
 * does not match makes aes256GcmOpen() return false. Both GCM functions share one path:
 * gcmContext() sets up the key and nonce, update() feeds the associated data and then the text,
 * and the final call settles the tag. The base64 encoders share encode() and differ in alphabet
 * and padding.
 */
#include "tlr_contracts/crypto.h"

#include "tlr_domain/domain_error.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>

namespace tlr::crypto {

// A count of zero gives an empty result without asking the generator. A generator failure throws,
// so no caller goes on with the zero-filled buffer.
Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw DomainError("random_unavailable", "Le générateur aléatoire du système est indisponible.");
    }
    return out;
}

// The result lies from 0 to bound - 1. A bound of 1 or less, negatives included, gives 0 and draws
// nothing, which also keeps zero out of the modulo below.
int randomBelow(int bound) {
    if (bound <= 1) {
        return 0;
    }
    const std::uint32_t range = static_cast<std::uint32_t>(bound);
    // Draws at or above the largest multiple of the range are drawn again, so that every result is as likely.
    const std::uint32_t limit =
        std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % range;
    // For a bound of 10 the limit is 4294967290. The six draws from there up would end in 0 to 5
    // and make those results slightly likelier, so they are thrown back.
    while (true) {
        const Bytes bytes = randomBytes(4);
        const std::uint32_t value = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                                    (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
        if (value < limit) {
            return static_cast<int>(value % range);
        }
    }
}

Bytes sha256(std::string_view data) {
    Bytes out(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw DomainError("crypto_failure", "Le calcul cryptographique a échoué.");
    }
    return out;
}

// The high half of each byte comes first and the digits are lower-case: 0x0A gives "0a". A SHA-256
// therefore gives 64 digits in the form isLowerHex64() accepts.
std::string toHex(const Bytes& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

namespace {

// A character's position is its six-bit value. The two alphabets differ at positions 62 and 63
// alone.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Joins three bytes into 24 bits and cuts them into four six-bit indexes, highest first: 4D 61 6E
// gives "TWFu".
std::string encode(const Bytes& bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes may remain. They are shifted to the top of the 24 bits, as if zero bytes
    // followed: 4D alone gives indexes 19 and 16, so "TQ", then "==" when padded.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) {
            out += "==";
        }
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) {
            out.push_back('=');
        }
    }
    return out;
}

// Knows the standard alphabet alone: '-' and '_' from base64UrlEncodeUnpadded() give -1. So does
// '=', which is how padding anywhere but at the end gets refused.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

std::string base64Encode(const Bytes& bytes) { return encode(bytes, kStandard, true); }

std::string base64UrlEncodeUnpadded(const Bytes& bytes) { return encode(bytes, kUrl, false); }

// Accepts padded standard base64 with no spaces or line breaks; empty text succeeds with no bytes.
// After a false result out may hold the groups decoded so far, so its content counts only on true.
bool base64Decode(std::string_view text, Bytes& out) {
    out.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            // With padding 2 the slots 2 and 3 of the last group must be '=', with padding 1 just
            // slot 3. They count as zero bits so that the group still fills 24.
            const bool padSlot = last && static_cast<std::size_t>(k) >= 4 - padding;
            if (padSlot) {
                if (text[i + k] != '=') {
                    return false;
                }
                v[k] = 0;
                continue;
            }
            v[k] = decodeChar(text[i + k]);
            if (v[k] < 0) {
                return false;
            }
        }
        // "TQ==" gives 19 and 16, so n is 4D0000 in hexadecimal and one byte, 4D, is kept. "TR=="
        // gives 4D1000: the same byte but with a stray bit below it, which the check at the end of
        // the loop refuses.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (!last || padding < 2) {
            out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
        }
        if (!last || padding < 1) {
            out.push_back(static_cast<std::uint8_t>(n & 0xFF));
        }
        // Bits below the last encoded byte must be zero, or two texts would decode alike.
        if (last && ((padding == 2 && (n & 0xFFFF) != 0) || (padding == 1 && (n & 0xFF) != 0))) {
            out.clear();
            return false;
        }
    }
    return true;
}

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

namespace {

[[noreturn]] void failCrypto() {
    throw DomainError("crypto_failure", "Le calcul cryptographique a échoué.");
}

const unsigned char* bytesOf(std::string_view view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// EVP takes int lengths: larger inputs go through in slices.
constexpr std::size_t kSlice = 1 << 30;

Cipher gcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
    // EVP receives the key and nonce as bare pointers without lengths, so a short one would be
    // read past its end.
    if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes) {
        failCrypto();
    }
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        failCrypto();
    }
    // The set-up takes two calls because the nonce length must be fixed before the nonce is
    // loaded: first the cipher alone, then the length, then key and nonce together.
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    if (ok != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceBytes), nullptr) != 1) {
        failCrypto();
    }
    const int keyed = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce))
                              : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce));
    if (keyed != 1) {
        failCrypto();
    }
    return ctx;
}

// Feeds `in` (associated data when `out` is null) through the context; returns the bytes written.
std::size_t update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::uint8_t* out) {
    // A 3 GiB input goes through in three slices, and an empty one makes no EVP call. Associated
    // data produces no output, so its length is left out of the count.
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < in.size(); offset += kSlice) {
        const std::string_view part = in.substr(offset, kSlice);
        int length = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + written : nullptr, &length, bytesOf(part),
                                                   static_cast<int>(part.size()))
                               : EVP_DecryptUpdate(ctx, out ? out + written : nullptr, &length, bytesOf(part),
                                                   static_cast<int>(part.size()));
        if (ok != 1) {
            failCrypto();
        }
        if (out) {
            written += static_cast<std::size_t>(length);
        }
    }
    return written;
}

} // namespace

// The buffer at out needs room for plain.size() + kAesGcmTagBytes bytes: the ciphertext, then the
// tag. The associated data is authenticated but not written, and must go in before the text. A
// nonce must never be used twice with the same key, which GCM cannot tolerate and nothing here
// checks.
void aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                   std::string_view associatedData, std::uint8_t* out) {
    Cipher ctx = gcmContext(key, nonce, true);
    update(ctx.get(), true, associatedData, nullptr);
    std::size_t written = update(ctx.get(), true, plain, out);
    int length = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out + written, &length) != 1) {
        failCrypto();
    }
    written += static_cast<std::size_t>(length);
    if (written != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes), out + written) != 1) {
        failCrypto();
    }
}

// The buffer at out needs room for the input less its tag. Decrypted bytes are written there
// before the tag has been checked, so the caller must discard them when the result is false. A key
// or nonce of the wrong size throws instead.
bool aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                   std::string_view associatedData, std::uint8_t* out) {
    if (cipherAndTag.size() < kAesGcmTagBytes) {
        return false;
    }
    const std::string_view cipher = cipherAndTag.substr(0, cipherAndTag.size() - kAesGcmTagBytes);
    // EVP wants a writable tag buffer.
    unsigned char tag[kAesGcmTagBytes];
    std::copy_n(bytesOf(cipherAndTag.substr(cipher.size())), kAesGcmTagBytes, tag);
    Cipher ctx = gcmContext(key, nonce, false);
    update(ctx.get(), false, associatedData, nullptr);
    const std::size_t written = update(ctx.get(), false, cipher, out);
    // The expected tag has to be in place before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag) != 1) {
        failCrypto();
    }
    int length = 0;
    return EVP_DecryptFinal_ex(ctx.get(), out + written, &length) == 1;
}

Bytes hmacSha256(std::string_view key, std::string_view data) {
    // HMAC takes the key length as an int, so a longer key would be cut by the cast.
    if (key.size() > INT_MAX) {
        failCrypto();
    }
    Bytes out(32);
    unsigned int length = 0;
    // A null key pointer means "no key" to OpenSSL even with length 0.
    static const unsigned char none = 0;
    const unsigned char* keyBytes = key.empty() ? &none : bytesOf(key);
    if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), bytesOf(data), data.size(), out.data(), &length) ==
            nullptr ||
        length != 32) {
        failCrypto();
    }
    return out;
}

// An ordinary memset on memory about to be released may be optimised away; OPENSSL_cleanse is made
// to stay.
void wipeBytes(void* data, std::size_t size) {
    if (data != nullptr && size > 0) {
        OPENSSL_cleanse(data, size);
    }
}

// Wiping comes before clear(): afterwards the size would be 0 and the old characters would stay in
// memory.
void wipe(std::string& secret) {
    wipeBytes(secret.data(), secret.size());
    secret.clear();
}

void wipe(Bytes& secret) {
    wipeBytes(secret.data(), secret.size());
    secret.clear();
}

void wipe(QByteArray& secret) {
    // A shared buffer is not ours to overwrite: the detach gives this copy its own, wiped in place.
    wipeBytes(secret.data(), std::size_t(secret.size()));
    secret.clear();
}

// The size counts UTF-16 units of two bytes each, hence the factor. As with QByteArray, the
// non-const data() detaches first, so other copies of the text keep theirs.
void wipe(QString& secret) {
    wipeBytes(secret.data(), std::size_t(secret.size()) * sizeof(QChar));
    secret.clear();
}

} // namespace tlr::crypto
