/*
 * Checks that product images are accepted when hash, declared type and bytes agree, and refused
 * with the right message otherwise. The helpers build small images and their JSON form with a
 * matching hash; a test then alters one part and reads the resulting error text. Faults in the
 * JSON fields give one message, while decoded bytes that fail the hash, format or size check give
 * the other.
 */
#include "test_support/printers.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/product_image_data.h"
#include "tlr_domain/domain_error.h"

#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

const char* kInvalid = "Image produit invalide.";
const char* kMismatch = "L’image reçue ne correspond pas à son empreinte ou à son format.";

// Returns exactly size bytes: the eight-byte PNG signature, then filler. size must be at least 8.
// The filler is no real picture, yet the default image is accepted, so the format check does not
// decode the image.
QByteArray png(qsizetype size = 32) {
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.append(QByteArray(size - 8, 'p'));
    return bytes;
}

// The hash is computed from the given bytes, so a row that swaps the whole image keeps a correct
// hash and tests the format alone.
json imageJson(const QByteArray& bytes, const std::string& mime) {
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return json{{"hash", crypto::toHex(crypto::sha256(view))},
                {"mime_type", mime},
                {"bytes_base64", crypto::base64Encode(crypto::Bytes(view.begin(), view.end()))}};
}

// Returns the error text, or empty text when nothing was thrown, which is how the tables express
// acceptance. Code and retry flag are checked on the way; other exception types pass through and
// fail the test.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_product_image");
        EXPECT_FALSE(e.retryable());
        return e.message();
    }
    return "";
}

} // namespace

TEST(ProductImageData, KnownAnswerAndRoundTrip) {
    // SHA-256 of the ASCII text "GIF89a", computed with sha256sum.
    const QByteArray gif("GIF89a");
    const auto image = ProductImageData::fromBytes(gif, "image/gif");
    EXPECT_EQ(image.hash(), "610f5ae4d76e332636a17bd357fd6ce99029316a99d320280d4d77a746bf29e8");
    EXPECT_EQ(image.toJson().at("bytes_base64"), "R0lGODlh");
    EXPECT_EQ(image.mimeType(), "image/gif");
    // The second argument is the hash the caller expects, here the image's own.
    EXPECT_EQ(ProductImageData::fromJson(image.toJson(), image.hash()).bytes(), gif);
}

TEST(ProductImageData, Checks) {
    const json good = imageJson(png(), "image/png");
    const std::string goodHash = good.at("hash");
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        const char* message; // empty: accepted
    };
    // WebP needs "RIFF" at the start and "WEBP" at bytes 8 to 11, so 11 bytes are too few and
    // "WAVE" is refused. Those literals pass their length because they contain zero bytes, at
    // which the text would otherwise end.
    const Row rows[] = {
        {"valid", [](json&) {}, ""},
        {"hashUpperCase",
         [](json& j) {
             std::string h = j["hash"];
             for (char& c : h) {
                 // std::toupper is undefined for negative values, hence the cast through unsigned
                 // char.
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             j["hash"] = h;
         },
         kInvalid},
        {"hashMissing", [](json& j) { j.erase("hash"); }, kInvalid},
        {"hashShort", [](json& j) { j["hash"] = j["hash"].get<std::string>().substr(1); }, kInvalid},
        {"mimeMissing", [](json& j) { j.erase("mime_type"); }, kInvalid},
        {"base64Number", [](json& j) { j["bytes_base64"] = 12; }, kInvalid},
        {"base64WithSpace", [](json& j) { j["bytes_base64"] = " " + j["bytes_base64"].get<std::string>(); }, kInvalid},
        {"base64WithNewline", [](json& j) { j["bytes_base64"] = j["bytes_base64"].get<std::string>() + "\n"; },
         kInvalid},
        {"base64WrongPadding",
         [](json& j) {
             std::string b = j["bytes_base64"];
             // 32 bytes encode to 44 characters with one "=". Without it 43 remain, which is not a
             // multiple of four.
             while (!b.empty() && b.back() == '=') {
                 b.pop_back();
             }
             j["bytes_base64"] = b;
         },
         kInvalid},
        {"base64UrlAlphabet", [](json& j) { j["bytes_base64"] = "iVBORw0KGgo_"; }, kInvalid},
        {"hashOfOtherBytes", [](json& j) { j["hash"] = std::string(64, 'a'); }, kMismatch},
        {"pngCalledJpeg", [](json& j) { j["mime_type"] = "image/jpeg"; }, kMismatch},
        {"unknownMime", [](json& j) { j["mime_type"] = "image/bmp"; }, kMismatch},
        {"emptyImage", [](json& j) { j = imageJson(QByteArray(), "image/png"); }, kMismatch},
        {"gifBadHeader", [](json& j) { j = imageJson("GIF88a-----", "image/gif"); }, kMismatch},
        {"gif87a", [](json& j) { j = imageJson("GIF87a", "image/gif"); }, ""},
        {"jpeg", [](json& j) { j = imageJson("\xFF\xD8\xFF\xE0", "image/jpeg"); }, ""},
        {"webp", [](json& j) { j = imageJson(QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"); }, ""},
        {"webpShort", [](json& j) { j = imageJson(QByteArray("RIFF\0\0\0\0WEB", 11), "image/webp"); }, kMismatch},
        {"riffWave", [](json& j) { j = imageJson(QByteArray("RIFF\0\0\0\0WAVE", 12), "image/webp"); }, kMismatch},
    };
    for (const auto& row : rows) {
        // A fresh copy, so each row starts from the valid image.
        json object = good;
        row.change(object);
        EXPECT_EQ(messageOf([&] { ProductImageData::fromJson(object); }), row.message) << row.name;
    }
    EXPECT_EQ(messageOf([&] { ProductImageData::fromJson(good, goodHash); }), "");
    // The image is consistent in itself but not the one asked for. This gives the field message,
    // not the mismatch one.
    EXPECT_EQ(messageOf([&] { ProductImageData::fromJson(good, std::string(64, 'b')); }), kInvalid);
    EXPECT_EQ(messageOf([&] { ProductImageData::fromJson(json::array()); }), kInvalid);
}

TEST(ProductImageData, SizeLimits) {
    const QByteArray max = png(kMaxProductImageBytes);
    const json atMax = imageJson(max, "image/png");
    // Ties the two limits together: the text limit must be the encoded length of the largest
    // allowed image, or the checks below would not sit on the boundary.
    ASSERT_EQ(atMax.at("bytes_base64").get<std::string>().size(), kMaxProductImageBase64);
    EXPECT_EQ(ProductImageData::fromJson(atMax).bytes().size(), kMaxProductImageBytes);
    // One byte more still fits the base64 limit and is refused for its decoded size.
    EXPECT_EQ(messageOf([] { ProductImageData::fromBytes(png(kMaxProductImageBytes + 1), "image/png"); }), kMismatch);
    // Base64 one character over the limit is refused before decoding.
    json tooLong = atMax;
    tooLong["bytes_base64"] = atMax.at("bytes_base64").get<std::string>() + "A";
    EXPECT_EQ(messageOf([&] { ProductImageData::fromJson(tooLong); }), kInvalid);
}
