/*
 * Checks Ed25519 signing and the device key pair built on it against published vectors and one
 * golden signature. The first tests work on raw bytes through ed25519::PrivateKey and
 * ed25519::PublicKey. The later ones use DeviceKeys, whose keys and signatures are base64 text and
 * whose sign takes a JSON value. A signature made there is checked by the free function
 * verifySignature, which needs the value, the signature and the public key text. Loading a bad
 * stored pair throws a DomainError, while a bad signature or key given to verification yields
 * false.
 */
#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/ed25519.h"
#include "tlr_domain/domain_error.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace tlr;

namespace {

// Reads two hex digits per byte, so "af82" gives 0xAF, 0x82 and empty text gives no bytes, as
// test1's message needs. A leftover odd digit is dropped, and std::stoi throws when a pair does
// not start with a hex digit.
crypto::Bytes hex(std::string_view text) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Works on its own copy, so the caller's bytes stay intact. Bit 0 is the lowest bit of the first
// byte: bit 77 is byte 9, bit 5. The index is not checked, so bit must be below eight times the
// size.
crypto::Bytes flipBit(crypto::Bytes bytes, std::size_t bit) {
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return bytes;
}

// Every field but name is hex text, the message included: "72" stands for the single byte 0x72,
// not for two characters. The signatures are split over adjacent literals, which the compiler
// joins into 128 digits.
struct Rfc8032Vector {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141"
     "438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d2916"
     "12bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027be"
     "ceea1ec40a"},
};

// Vector 1's key pair as the connection record stores it.
constexpr const char* kSeed1 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr const char* kPublic1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Vector 2's public key.
constexpr const char* kPublic2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

} // namespace

// Ed25519 signatures are deterministic, so the same seed and message must give exactly the
// published bytes. That is why sign can be compared with a constant here.
TEST(Ed25519, Rfc8032Section71Vectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        const auto messageBytes = hex(v.message);
        const std::string message(messageBytes.begin(), messageBytes.end());
        const auto key = ed25519::PrivateKey::fromSeed(hex(v.seed));
        EXPECT_EQ(crypto::toHex(key.publicKeyBytes()), v.publicKey);
        EXPECT_EQ(crypto::toHex(key.seed()), v.seed);
        EXPECT_EQ(crypto::toHex(key.sign(message)), v.signature);

        const auto publicKey = ed25519::PublicKey::fromBytes(hex(v.publicKey));
        // Must be an ASSERT: the checks below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(publicKey.has_value());
        EXPECT_TRUE(publicKey->verify(message, hex(v.signature)));
        // Tampering with either half of the signature, the message or the key is refused.
        EXPECT_FALSE(publicKey->verify(message, flipBit(hex(v.signature), 3)));
        // Bit 300 is byte 37, in the second half of the 64 bytes, while bit 3 above lies in the
        // first. The two halves play different parts in verification, so both are altered.
        EXPECT_FALSE(publicKey->verify(message, flipBit(hex(v.signature), 300)));
        EXPECT_FALSE(publicKey->verify(message + "x", hex(v.signature)));
        // A changed key may no longer decode to a curve point, in which case fromBytes may return
        // an empty optional. Either outcome counts as a refusal, hence the combined condition.
        const auto otherKey = ed25519::PublicKey::fromBytes(flipBit(hex(v.publicKey), 9));
        EXPECT_FALSE(otherKey && otherKey->verify(message, hex(v.signature)));
        // A truncated signature is false, not an error.
        auto shortSignature = hex(v.signature);
        shortSignature.pop_back();
        EXPECT_FALSE(publicKey->verify(message, shortSignature));
    }
}

// The two factories report a wrong length differently: the public key comes back as an empty
// optional, the private key throws.
TEST(Ed25519, RefusesKeysOfTheWrongLength) {
    EXPECT_FALSE(ed25519::PublicKey::fromBytes(crypto::Bytes(31, 1)).has_value());
    EXPECT_FALSE(ed25519::PublicKey::fromBytes(crypto::Bytes(33, 1)).has_value());
    EXPECT_THROW(ed25519::PrivateKey::fromSeed(crypto::Bytes(31, 1)), DomainError);
}

TEST(DeviceKeys, GoldenSignatureOfACanonicalObject) {
    const auto keys = DeviceKeys::fromStored(kSeed1, kPublic1);
    EXPECT_EQ(keys.privateKey(), kSeed1);
    EXPECT_EQ(keys.publicKey(), kPublic1);
    // Signature of the UTF-8 bytes of {"a":"é","b":1,"list":[true,null]} by RFC 8032 test 1's key,
    // computed independently with the Python "cryptography" package.
    constexpr const char* golden =
        "QkCyU5RmwXoClV2ZtIwOXkd5AoTPRfRExqigzWqPX0jtDAO9tlrViRhLhhQi8CZM4BS68IZPjNiCRLRNAoX3BQ==";
    const json object = json::parse(R"({"list":[true,null],"b":1,"a":"é"})");
    // nlohmann::json keeps its keys sorted, so the parsed objects already agree in order.
    // ordered_json keeps insertion order (b, list, a), so this case shows that sign itself brings
    // the keys into canonical order.
    nlohmann::ordered_json ordered;
    ordered["b"] = 1;
    ordered["list"] = nlohmann::ordered_json::array({true, nullptr});
    ordered["a"] = "é";
    EXPECT_EQ(keys.sign(object), golden);
    EXPECT_EQ(keys.sign(ordered), golden);
    EXPECT_EQ(keys.sign(json::parse(R"({"a":"é","b":1,"list":[true,null]})")), golden);
    EXPECT_TRUE(verifySignature(object, golden, kPublic1));
}

TEST(DeviceKeys, VerificationRefusesEveryTamperingAndNeverThrows) {
    const std::string golden =
        "QkCyU5RmwXoClV2ZtIwOXkd5AoTPRfRExqigzWqPX0jtDAO9tlrViRhLhhQi8CZM4BS68IZPjNiCRLRNAoX3BQ==";
    const json object = json::parse(R"({"a":"é","b":1,"list":[true,null]})");
    // The raw bytes are needed to flip single bits; the altered bytes are then encoded again, so
    // those rows fail on the content and not on the base64.
    crypto::Bytes raw;
    ASSERT_TRUE(crypto::base64Decode(golden, raw));
    crypto::Bytes publicRaw;
    ASSERT_TRUE(crypto::base64Decode(kPublic1, publicRaw));
    struct Row {
        const char* name;
        json value;
        std::string signature;
        std::string publicKey;
    };
    // Each row spoils one input of a call that would otherwise succeed. Cutting the signature to
    // 84 characters leaves well-formed base64 for 63 bytes, so its length must be refused.
    // Likewise 33 key bytes encode to 44 characters, as long as a proper key's text.
    const Row rows[] = {
        {"flippedSignatureBit", object, crypto::base64Encode(flipBit(raw, 77)), kPublic1},
        {"flippedKeyBit", object, golden, crypto::base64Encode(flipBit(publicRaw, 5))},
        {"otherKey", object, golden, kPublic2},
        {"changedField", json::parse(R"({"a":"é","b":2,"list":[true,null]})"), golden, kPublic1},
        {"addedField", json::parse(R"({"a":"é","b":1,"c":0,"list":[true,null]})"), golden, kPublic1},
        {"textForNumber", json::parse(R"({"a":"é","b":"1","list":[true,null]})"), golden, kPublic1},
        {"floatHasNoCanonicalForm", json::parse(R"({"a":"é","b":1.0,"list":[true,null]})"), golden, kPublic1},
        {"keyNotBase64", object, golden, "not base64 at all!!"},
        {"keyWithSpace", object, golden, std::string(" ") + kPublic1},
        {"keyUnpadded", object, golden, std::string(kPublic1).substr(0, 43)},
        {"keyOfThirtyThreeBytes", object, golden, crypto::base64Encode(crypto::Bytes(33, 7))},
        {"emptyKey", object, golden, ""},
        {"signatureTruncated", object, golden.substr(0, 84), kPublic1},
        {"signatureWithNewline", object, golden + "\n", kPublic1},
        {"emptySignature", object, "", kPublic1},
    };
    // An exception from verifySignature would escape the loop and fail the test, so this also
    // checks that bad input comes back as false.
    for (const auto& row : rows) {
        EXPECT_FALSE(verifySignature(row.value, row.signature, row.publicKey)) << row.name;
    }
}

TEST(DeviceKeys, StoredPairMustBelongTogether) {
    struct Row {
        const char* name;
        std::string privateKey;
        std::string publicKey;
    };
    // In the stray-bits row, 43 characters carry 258 bits for a 256-bit seed. The final "A" and
    // "B" differ only in the two unused bits, so a lenient decoder would accept both as the same
    // seed.
    const Row rows[] = {
        {"publicKeyOfAnotherSeed", kSeed1, kPublic2},
        {"seedNotBase64", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A*", kPublic1},
        {"seedWithWhiteSpace", "nWGxne/9WmC6hEr0kuwsxERJ xWl7MmkZcDusAxyuf2A=", kPublic1},
        // EVP_DecodeBlock would read this as 33 bytes; a strict decoder refuses the stray bits.
        {"seedWithStrayBits", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B=", kPublic1},
        {"seedOf33Bytes", crypto::base64Encode(crypto::Bytes(33, 1)), kPublic1},
        {"publicKeyEmpty", kSeed1, ""},
        {"publicKeyUrlAlphabet", kSeed1, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
    };
    for (const auto& row : rows) {
        try {
            DeviceKeys::fromStored(row.privateKey, row.publicKey);
            ADD_FAILURE() << row.name;
        } catch (const DomainError& e) {
            // Every row expects the same code and message, whichever half of the pair is at fault.
            EXPECT_EQ(e.code(), "invalid_device_keys") << row.name;
            EXPECT_EQ(e.message(), "La clé de signature de cette caisse est invalide. Reconnectez cette caisse.");
        }
    }
    EXPECT_EQ(DeviceKeys::fromJson(json{{"private_key", kSeed1}, {"public_key", kPublic1}}).publicKey(), kPublic1);
    EXPECT_THROW(DeviceKeys::fromJson(json{{"private_key", kSeed1}}), DomainError);
}

TEST(DeviceKeys, GeneratedPairsAreFreshAndUsable) {
    const auto a = DeviceKeys::generate();
    const auto b = DeviceKeys::generate();
    EXPECT_NE(a.privateKey(), b.privateKey());
    // 32 bytes take 44 base64 characters with padding, and the 64-byte signature below takes 88.
    EXPECT_EQ(a.privateKey().size(), 44u);
    EXPECT_EQ(a.publicKey().size(), 44u);
    const auto reloaded = DeviceKeys::fromStored(a.privateKey(), a.publicKey());
    const json object{{"x", 1}};
    const std::string signature = reloaded.sign(object);
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_TRUE(verifySignature(object, signature, a.publicKey()));
    EXPECT_FALSE(verifySignature(object, signature, b.publicKey()));
}

// Failures are counted in an atomic and asserted once after the threads end, so the workers share
// no other result.
TEST(DeviceKeys, OneKeyPairSignsAndVerifiesFromSeveralThreads) {
    const auto keys = DeviceKeys::fromStored(kSeed1, kPublic1);
    const auto other = DeviceKeys::generate();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The thread and index pair makes each of the 800 signed objects different.
                const json object{{"thread", t}, {"i", i}};
                const std::string signature = keys.sign(object);
                // Alternating keys exercise the shared cache of parsed public keys.
                if (!verifySignature(object, signature, kPublic1) ||
                    verifySignature(object, signature, other.publicKey())) {
                    ++wrong;
                }
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the program, so each one is joined
    // before the vector goes.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
