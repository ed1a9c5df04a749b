/*
 * Tests the AES-256-GCM and HMAC-SHA-256 functions against published vectors, then checks that
 * altered input does not open and that wrong key or nonce sizes throw. The seal and open helpers
 * wrap the raw-pointer interface and size the output buffers, and most GCM tests work on one
 * shared vector.
 */
#include "tlr_contracts/crypto.h"

#include <gtest/gtest.h>

using namespace tlr;

namespace {

// Takes two digits per byte, so a leftover single digit at the end is ignored.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string hexOf(std::string_view bytes) {
    return crypto::toHex(crypto::toBytes(bytes));
}

// The output holds the ciphertext followed by the tag. aes256GcmSeal receives a bare pointer
// without a length, so the buffer must have its full size beforehand.
std::string seal(const std::string& key, const std::string& nonce, const std::string& plain, const std::string& aad) {
    std::string out(plain.size() + crypto::kAesGcmTagBytes, '\0');
    crypto::aes256GcmSeal(key, nonce, plain, aad, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// The sealed text must be at least as long as the tag, otherwise the subtraction wraps around to a
// huge size.
bool open(const std::string& key, const std::string& nonce, const std::string& sealed, const std::string& aad,
          std::string& plain) {
    plain.assign(sealed.size() - crypto::kAesGcmTagBytes, '\0');
    return crypto::aes256GcmOpen(key, nonce, sealed, aad, reinterpret_cast<std::uint8_t*>(plain.data()));
}

// Test Case 16 (AES-256, 96-bit IV, with associated data) of McGrew and Viega, "The Galois/Counter Mode of
// Operation (GCM)", the test vectors published with the mode's NIST submission.
const std::string kKey = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::string kNonce = fromHex("cafebabefacedbaddecaf888");
const std::string kAad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const std::string kPlain = fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const char* kCipher = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";
const char* kTag = "76fc6ece0f4e1768cddf8853bb2d551b";

} // namespace

// The plain text is 60 bytes, so its last 16-byte block is only partly filled.
TEST(AesGcm, KnownAnswerGcmTestCase16) {
    const std::string sealed = seal(kKey, kNonce, kPlain, kAad);
    EXPECT_EQ(hexOf(sealed), std::string(kCipher) + kTag);
    std::string plain;
    ASSERT_TRUE(open(kKey, kNonce, sealed, kAad, plain));
    EXPECT_EQ(plain, kPlain);
}

TEST(AesGcm, AnyChangedInputFailsToOpen) {
    const std::string sealed = seal(kKey, kNonce, kPlain, kAad);
    std::string plain;
    // The sealed text has 76 bytes, 60 of ciphertext and 16 of tag. The positions are 0 and 56,
    // both in the ciphertext, and 75, the last byte of the tag.
    for (std::size_t i : {std::size_t(0), sealed.size() - 20, sealed.size() - 1}) {
        std::string flipped = sealed;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        EXPECT_FALSE(open(kKey, kNonce, flipped, kAad, plain)) << "byte " << i;
    }
    std::string otherKey = kKey;
    // Flips a single bit in the last byte of the 32-byte key, so a key that was only partly used
    // would show up.
    otherKey[31] = static_cast<char>(otherKey[31] ^ 0x80);
    EXPECT_FALSE(open(otherKey, kNonce, sealed, kAad, plain));
    std::string otherNonce = kNonce;
    otherNonce[0] = static_cast<char>(otherNonce[0] ^ 0x01);
    EXPECT_FALSE(open(kKey, otherNonce, sealed, kAad, plain));
    // The associated data is authenticated though it is not part of the sealed text, so both a
    // longer and a missing one must fail.
    EXPECT_FALSE(open(kKey, kNonce, sealed, kAad + "x", plain));
    EXPECT_FALSE(open(kKey, kNonce, sealed, "", plain));
}

// With nothing to encrypt the tag still protects the associated data, and the sealed text is the
// tag alone.
TEST(AesGcm, EmptyPlainTextStillCarriesATag) {
    const std::string sealed = seal(kKey, kNonce, "", kAad);
    EXPECT_EQ(sealed.size(), crypto::kAesGcmTagBytes);
    std::string plain;
    EXPECT_TRUE(open(kKey, kNonce, sealed, kAad, plain));
    EXPECT_TRUE(plain.empty());
}

TEST(AesGcm, WrongKeyOrNonceSizeIsRefused) {
    // 16 bytes leave room for the tag of an empty text, so the buffer would suffice even if a call
    // did not throw.
    std::string out(16, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    // 16 bytes is a valid AES-128 key length, but this function takes only 32.
    EXPECT_ANY_THROW(crypto::aes256GcmSeal(kKey.substr(0, 16), kNonce, "", "", bytes));
    // Four extra characters make the nonce 16 bytes instead of 12.
    EXPECT_ANY_THROW(crypto::aes256GcmSeal(kKey, kNonce + "1234", "", "", bytes));
}

// Both keys are shorter than the 64-byte block of SHA-256, so neither is hashed before use.
TEST(HmacSha256, KnownAnswersFromRfc4231) {
    // RFC 4231, test case 1 and test case 2.
    EXPECT_EQ(crypto::toHex(crypto::hmacSha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(crypto::toHex(crypto::hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
