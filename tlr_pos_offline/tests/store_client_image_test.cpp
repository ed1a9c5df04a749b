/*
 * Checks that the client hands over a product picture only when the reply matches the hash that
 * was asked for. The fixture adds one route that answers from a map filled by each test, so a test
 * chooses the reply a hash gets, and a hash left out of the map gets a 404. Replies are built with
 * a hash computed from their own bytes, then swapped or altered to provoke a refusal.
 */
#include "store_client_fixture.h"

#include "tlr_contracts/crypto.h"
#include "tlr_contracts/product_image_data.h"

using nlohmann::json;

namespace tlr::test {
namespace {

// The eight-byte PNG signature followed by plain text: enough to pass for a PNG here, though no
// decoder could draw it.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels of a product picture";

// The hash comes from the same bytes that are encoded, so a reply is consistent until a test
// alters it. The MIME type is not compared with the bytes; the caller has to pair them.
json imageJson(const std::string& bytes, const std::string& mimeType = "image/png") {
    return {{"hash", crypto::toHex(crypto::sha256(bytes))},
            {"mime_type", mimeType},
            {"bytes_base64", crypto::base64Encode(crypto::toBytes(bytes))}};
}

class StoreClientImage : public StoreClientTest {
protected:
    void SetUp() override {
        StoreClientTest::SetUp();
        // The map is read when a request arrives, so a test can fill or replace entries after
        // SetUp. The pattern admits 64 lowercase hex digits, and the captured hash is the key.
        server->route("GET", "/catalog/images/([0-9a-f]{64})", [this](const RecordedRequest& request) {
            const auto it = images.find(request.captures.at(0));
            return it == images.end() ? Reply::error(404, "image_not_found") : Reply::ok(it->second);
        });
    }
    std::map<std::string, json> images; // what the server answers for each hash
};

TEST_F(StoreClientImage, ReturnsTheVerifiedImage) {
    const json image = imageJson(kPng);
    const std::string hash = image["hash"];
    images[hash] = image;

    const ProductImageData received = awaitTask(client->productImage(hash));
    EXPECT_EQ(received.hash(), hash);
    EXPECT_EQ(received.mimeType(), "image/png");
    EXPECT_EQ(received.bytes(), QByteArray::fromStdString(kPng));
    EXPECT_EQ(server->requests().at(0).path, "/catalog/images/" + hash);
}

TEST_F(StoreClientImage, RefusesAReplyForAnotherImageOrWithAlteredBytes) {
    const json asked = imageJson(kPng);
    const std::string hash = asked["hash"];

    // A valid image, but not the one asked for.
    images[hash] = imageJson(std::string("\xFF\xD8\xFF", 3) + "another picture", "image/jpeg");
    auto failure = failureOf(client->productImage(hash));
    EXPECT_EQ(failure.code, "invalid_product_image");
    EXPECT_EQ(failure.message, "Image produit invalide.");

    // The hash asked for, with one bit of the picture flipped.
    std::string altered = kPng;
    // Turns the final "e" into "d"; signature and length stay the same, so only the digest can
    // show the change.
    altered.back() ^= 0x01;
    json tampered = imageJson(altered);
    // Puts the requested hash back over the one computed from the altered bytes, otherwise this
    // would repeat the wrong-image case above.
    tampered["hash"] = hash;
    images[hash] = tampered;
    failure = failureOf(client->productImage(hash));
    EXPECT_EQ(failure.code, "invalid_product_image");
    EXPECT_EQ(failure.message, "L’image reçue ne correspond pas à son empreinte ou à son format.");
    EXPECT_FALSE(failure.retryable);
}

TEST_F(StoreClientImage, AHashThatIsNotADigestIsNeverRequested) {
    const std::string hash = imageJson(kPng)["hash"];
    std::string upper = hash;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Uppercase digits, 63 digits instead of 64, a path that would climb to another route, and a
    // suffix that would become a query.
    for (const std::string& bad : {upper, hash.substr(1), std::string("../health"), hash + "?x=1"}) {
        const auto failure = failureOf(client->productImage(bad));
        EXPECT_EQ(failure.code, "invalid_product_image") << bad;
    }
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(StoreClientImage, ServerFailuresPassThrough) {
    // The map is empty in this test, so a well-formed hash reaches the route and gets its 404.
    const auto failure = failureOf(client->productImage(imageJson(kPng)["hash"]));
    EXPECT_EQ(failure.type, "ApiFailure");
    EXPECT_EQ(failure.code, "image_not_found");
    EXPECT_EQ(failure.status, 404);
}

} // namespace
} // namespace tlr::test
