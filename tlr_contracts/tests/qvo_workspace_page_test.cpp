/*
 * Checks how qvoWorkspacePage validates and cleans a page of media or product items, and how the
 * thumbnail references inside such items are read, turned into keys and queries, and matched with
 * a download reply. The builders give small valid JSON pages; a table row edits one of them, and
 * failureOf turns a refusal into a code and message to compare. The tests after the table look at
 * what an accepted page becomes and at the reference types alone. Pages are built afresh for each
 * row, so no case depends on another.
 */
#include "test_support/printers.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/qvo_workspace_page.h"
#include "tlr_contracts/thumbnail_refs.h"
#include "tlr_domain/domain_error.h"

#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// Has the form the references accept: 64 characters in lower case. Rows below refuse 63 characters
// and capital letters.
const std::string kVersion(64, 'a');
const char* kList = "La liste reçue de la plateforme est invalide. Actualisez pour réessayer.";
const char* kLine = "Une ligne reçue de la plateforme est invalide. Actualisez pour réessayer.";
const char* kFormat = "Les données reçues sont dans un format incorrect.";
const char* kMedia = "Miniature de média invalide.";
const char* kProduct = "Image produit invalide.";

json mediaThumb(std::int64_t id) {
    return {{"media_id", id}, {"version", kVersion}, {"mime_type", "image/png"}};
}

json productThumb(std::int64_t id, std::int64_t image) {
    return {{"product_id", id}, {"image_id", image}, {"version", kVersion}, {"mime_type", "image/jpeg"}};
}

// The thumbnail repeats the item's own id and both flags are true. Rows below break one of these
// at a time and expect kMedia, because a thumbnail needs an available item with a preview and the
// same id.
json mediaItem(std::int64_t id) {
    return {{"id", id}, {"available", true}, {"preview", true}, {"size", 10}, {"thumbnail", mediaThumb(id)}};
}

json productItem(std::int64_t id) {
    return {{"id", id}, {"image_id", id + 100}, {"thumbnail", productThumb(id, id + 100)}};
}

// Id 5 was checked and deleted but is not among the items, so cleaning this page removes nothing.
// Each deleted id has to appear among the checked ones, as 5 does.
json mediaPage() {
    return {{"items", json::array({mediaItem(1), mediaItem(2)})},
            {"media_thumbnail_protocol", 1},
            {"vendor_id", 7},
            {"checked_ids", json::array({1, 5})},
            {"deleted_ids", json::array({5})},
            {"next_before", "12"}};
}

json productPage() {
    return {{"items", json::array({productItem(1), productItem(2)})},
            {"thumbnail_protocol", 1},
            {"vendor_id", 7},
            {"checked_ids", json::array()},
            {"deleted_ids", json::array()}};
}

struct Failure {
    std::string code;
    std::string message;
};

// The failure of the call, or an empty code when it passed.
Failure failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DomainError& e) {
        EXPECT_FALSE(e.retryable());
        return {e.code(), e.message()};
    }
    return {};
}

struct PageCase {
    const char* name;
    bool media;
    // Edits the valid page in place; it may also replace the page whole, as pageNotObject does
    // with an empty array.
    std::function<void(json&)> change;
    const char* message; // nullptr: accepted
};

class WorkspacePageCases : public ::testing::TestWithParam<PageCase> {};

} // namespace

TEST_P(WorkspacePageCases, Validate) {
    const auto& row = GetParam();
    json page = row.media ? mediaPage() : productPage();
    row.change(page);
    const Failure failure = failureOf([&] { qvoWorkspacePage(page, row.media); });
    if (!row.message) {
        EXPECT_EQ(failure.code, "") << failure.message;
    } else {
        // A page accepted by mistake gives an empty message here, which matches none of the
        // expected texts, so the row fails.
        EXPECT_EQ(failure.message, row.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkspacePageCases,
    ::testing::Values(
        PageCase{"mediaValid", true, [](json&) {}, nullptr}, PageCase{"productValid", false, [](json&) {}, nullptr},
        PageCase{"items25", false,
                 [](json& p) {
                     // Ids 1 to 25 are distinct and each item is valid, so this row tests the
                     // count alone. One item more, in the next row, refuses the page with the list
                     // message and not the line message.
                     p["items"] = json::array();
                     for (int i = 1; i <= 25; ++i) {
                         p["items"].push_back(productItem(i));
                     }
                 },
                 nullptr},
        PageCase{"items26", false,
                 [](json& p) {
                     p["items"] = json::array();
                     for (int i = 1; i <= 26; ++i) {
                         p["items"].push_back(productItem(i));
                     }
                 },
                 kList},
        PageCase{"itemsMissing", false, [](json& p) { p.erase("items"); }, kList},
        PageCase{"pageNotObject", false, [](json& p) { p = json::array(); }, kFormat},
        PageCase{"itemNotObject", false, [](json& p) { p["items"].push_back(3); }, kFormat},
        PageCase{"deletedNotChecked", true, [](json& p) { p["deleted_ids"] = {6}; }, kList},
        PageCase{"checkedTwice", true,
                 [](json& p) {
                     p["checked_ids"] = {1, 1};
                 },
                 kList},
        PageCase{"checkedOutOfRange", true, [](json& p) { p["checked_ids"] = {10'000'000'000'000}; }, kList},
        PageCase{"checked129", true,
                 [](json& p) {
                     // The ids 1 to 129 are distinct, in range, and include the deleted id 5, so
                     // the other rules for the two lists hold and the refusal comes from the
                     // length of the list.
                     p["checked_ids"] = json::array();
                     for (int i = 1; i <= 129; ++i) {
                         p["checked_ids"].push_back(i);
                     }
                 },
                 kList},
        PageCase{"protocol2", true, [](json& p) { p["media_thumbnail_protocol"] = 2; }, kList},
        PageCase{"vendorZero", false, [](json& p) { p["vendor_id"] = 0; }, kList},
        PageCase{"vendorMissing", false, [](json& p) { p.erase("vendor_id"); }, kList},
        PageCase{"duplicateId", false, [](json& p) { p["items"][1] = productItem(1); }, kLine},
        PageCase{"idZero", false,
                 [](json& p) {
                     p["items"].push_back({{"id", 0}});
                 },
                 kLine},
        PageCase{"idText", false,
                 [](json& p) {
                     p["items"].push_back({{"id", "9"}});
                 },
                 kLine},
        PageCase{"imageIdText", false,
                 [](json& p) {
                     p["items"].push_back({{"id", 9}, {"image_id", "1"}});
                 },
                 kLine},
        PageCase{"sizeFloat", true, [](json& p) { p["items"][0]["size"] = 1.5; }, kLine},
        PageCase{"deleteRequestEmptyList", false, [](json& p) { p["items"][0]["delete_request"] = json::array(); },
                 nullptr},
        PageCase{"deleteRequestList", false, [](json& p) { p["items"][0]["delete_request"] = {1}; }, kLine},
        PageCase{"statsList", true, [](json& p) { p["stats"] = {1}; }, kFormat},
        PageCase{"nextBeforeOne", true, [](json& p) { p["next_before"] = "1"; }, nullptr},
        PageCase{"nextBefore13Digits", true, [](json& p) { p["next_before"] = "9999999999999"; }, nullptr},
        PageCase{"nextBeforeZero", true, [](json& p) { p["next_before"] = "0"; }, kList},
        PageCase{"nextBefore14Digits", true, [](json& p) { p["next_before"] = "10000000000000"; }, kList},
        PageCase{"nextBeforeNumber", true, [](json& p) { p["next_before"] = 12; }, kList},
        PageCase{"nextBeforeNull", true, [](json& p) { p["next_before"] = nullptr; }, nullptr},
        PageCase{"mediaPreviewFalse", true, [](json& p) { p["items"][0]["preview"] = false; }, kMedia},
        PageCase{"mediaUnavailable", true, [](json& p) { p["items"][0].erase("available"); }, kMedia},
        PageCase{"mediaOtherId", true, [](json& p) { p["items"][0]["thumbnail"]["media_id"] = 2; }, kMedia},
        PageCase{"mediaGif", true, [](json& p) { p["items"][0]["thumbnail"]["mime_type"] = "image/gif"; }, kMedia},
        PageCase{"mediaThumbnailWithoutProtocol", true, [](json& p) { p.erase("media_thumbnail_protocol"); }, kMedia},
        PageCase{"mediaWithoutProtocolOrThumbnails", true, [](json& p) { p = {{"items", json::array({{{"id", 4}}})}}; },
                 nullptr},
        PageCase{"mediaThumbnailNotObject", true, [](json& p) { p["items"][0]["thumbnail"] = "x"; }, kFormat},
        PageCase{"thumbnailBeforeId", true, [](json& p) { p["items"][0]["id"] = "x"; }, kMedia},
        PageCase{"productOtherImage", false, [](json& p) { p["items"][0]["image_id"] = 5; }, kProduct},
        PageCase{"productVersionUpper", false,
                 [](json& p) { p["items"][0]["thumbnail"]["version"] = std::string(64, 'A'); }, kProduct},
        PageCase{"productVersion63", false,
                 [](json& p) { p["items"][0]["thumbnail"]["version"] = std::string(63, 'a'); }, kProduct},
        PageCase{"productThumbnailWithoutProtocol", false, [](json& p) { p.erase("thumbnail_protocol"); }, kProduct}),
    [](const ::testing::TestParamInfo<PageCase>& row) { return std::string(row.param.name); });

TEST(WorkspacePage, CleanedCopy) {
    json page = mediaPage();
    page["checked_ids"] = {1, 5};
    page["deleted_ids"] = {1};
    page["extra"] = "kept";
    const json media = qvoWorkspacePage(page, true);
    // The deleted item was checked, then left out; the others and unknown fields pass unchanged.
    ASSERT_EQ(media["items"].size(), 1u);
    EXPECT_EQ(media["items"][0], mediaItem(2));
    // The page had no stats, and cleaning a media page fills in an empty object; the product page
    // below gets none.
    EXPECT_EQ(media["stats"], json::object());
    EXPECT_EQ(media["extra"], "kept");

    json products = productPage();
    products["items"][0]["delete_request"] = json::array();
    products["items"][1]["delete_request"] = {{"state", "pending"}};
    const json result = qvoWorkspacePage(products, false);
    // An empty list counts as no request and becomes an empty object, so delete_request is an
    // object in both items. A list with content is refused instead, as the row deleteRequestList
    // shows.
    EXPECT_EQ(result["items"][0]["delete_request"], json::object());
    EXPECT_EQ(result["items"][1]["delete_request"], json({{"state", "pending"}}));
    EXPECT_FALSE(result.contains("stats"));

    // Without a protocol nothing is removed, whatever "deleted_ids" says.
    json plain = {{"items", json::array({{{"id", 3}}})}, {"deleted_ids", {3}}};
    // Here deleted_ids names 3 while there are no checked_ids, yet the page passes: without a
    // protocol the rule that ties the two lists together does not apply.
    EXPECT_EQ(qvoWorkspacePage(plain, true)["items"].size(), 1u);
}

TEST(ThumbnailRefs, KeysQueriesAndJson) {
    const auto media = MediaThumbnailRef::fromJson(mediaThumb(42));
    // The version is part of the key, so a new version of the same media gets another key. The
    // MIME type is in neither the key nor the query.
    EXPECT_EQ(media.key(), "media:42:" + kVersion);
    EXPECT_EQ(media.query(), (ThumbnailQuery{{"media_id", "42"}, {"version", kVersion}}));
    EXPECT_EQ(media.toJson(), mediaThumb(42));
    // The image id is the largest number with 13 digits and is still accepted; the first one with
    // 14 digits is refused as a media id below.
    const auto product = ProductThumbnailRef::fromJson(productThumb(9, 9'999'999'999'999));
    EXPECT_EQ(product.key(), "product:9:9999999999999:" + kVersion);
    EXPECT_EQ(product.query(),
              (ThumbnailQuery{{"product_id", "9"}, {"image_id", "9999999999999"}, {"version", kVersion}}));
    EXPECT_EQ(product.toJson(), productThumb(9, 9'999'999'999'999));

    EXPECT_EQ(failureOf([] { MediaThumbnailRef::fromJson(json::array()); }).code, "invalid_json");
    // In turn: an id below the range, one above it, a whole number stored as a float, a MIME type
    // that is not accepted, and a version of 65 characters.
    for (const json& bad : {json{{"media_id", 0}, {"version", kVersion}, {"mime_type", "image/png"}},
                            json{{"media_id", 10'000'000'000'000}, {"version", kVersion}, {"mime_type", "image/png"}},
                            json{{"media_id", 1.0}, {"version", kVersion}, {"mime_type", "image/png"}},
                            json{{"media_id", 1}, {"version", kVersion}, {"mime_type", "image/gif"}},
                            json{{"media_id", 1}, {"version", kVersion + "0"}, {"mime_type", "image/png"}}}) {
        EXPECT_EQ(failureOf([&] { MediaThumbnailRef::fromJson(bad); }).message, kMedia) << bad.dump();
    }
    EXPECT_EQ(failureOf([] { ProductThumbnailRef::fromJson(productThumb(1, 0)); }).message, kProduct);
}

TEST(ThumbnailRefs, ImageOfADownloadReply) {
    // The 8 signature bytes and 20 filler bytes are enough for fromBytes, so the data need not be
    // a picture that decodes.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(20, 'p');
    // A reference's version is the SHA-256 of the image bytes in hex, which lets image() tell
    // whether the reply carries the right picture.
    const std::string hash =
        crypto::toHex(crypto::sha256(std::string_view(png.constData(), static_cast<std::size_t>(png.size()))));
    const MediaThumbnailRef ref(5, hash, "image/png");
    json reply = ProductImageData::fromBytes(png, "image/png").toJson();
    reply.update(ref.toJson());
    reply["vendor_id"] = 7;
    EXPECT_EQ(ref.image(reply, 7).bytes(), png);

    // Each change breaks one match with the reference or with vendor 7. The float 5.0 needs its
    // own case because nlohmann::json finds 5 and 5.0 equal, so comparing values alone would let
    // it pass.
    const std::vector<std::function<void(json&)>> changes = {
        [](json& r) { r["vendor_id"] = 8; },
        [](json& r) { r.erase("vendor_id"); },
        [](json& r) { r["media_id"] = 6; },
        [](json& r) { r["media_id"] = 5.0; },
        [](json& r) { r["mime_type"] = "image/jpeg"; },
    };
    for (const auto& change : changes) {
        json altered = reply;
        change(altered);
        EXPECT_EQ(failureOf([&] { ref.image(altered, 7); }).message, kMedia) << altered.dump();
    }
    // The image must be the one the version names.
    const MediaThumbnailRef other(5, kVersion, "image/png");
    json wrong = reply;
    // The reply now names the same version as the reference, so the members match and the hash of
    // the bytes is what fails. That is reported with the image's own code instead of the kMedia
    // message.
    wrong.update(other.toJson());
    EXPECT_EQ(failureOf([&] { other.image(wrong, 7); }).code, "invalid_product_image");
}
