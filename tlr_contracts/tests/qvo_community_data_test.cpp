#include "tlr_contracts/qvo_community_data.h"

#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <QString>
#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using namespace tlr;

namespace {

const std::string kHex(64, 'e');

json syncMedia() {
    return {{"type", "image"},
            {"url", "https://media.example.com/a.png"},
            {"thumbnail", "https://media.example.com/a-thumb.png"},
            {"filename", "a.png"},
            {"mime_type", "image/png"},
            {"cache_key", std::string(64, 'a')},
            {"size", 1200}};
}

json review(std::int64_t id) {
    return {{"id", id},
            {"content", {{"full", "Très bon produit"}}},
            {"customer", {{"name", "Awa"}}},
            {"rating", {{"value", 4}}},
            {"is_new", false},
            {"reported", false},
            {"media", json::array({syncMedia()})},
            {"product", {{"thumbnail_key", std::string(64, 'b')}, {"thumbnail", ""}}}};
}

json syncAnswer() {
    return {{"vendor_id", 7},
            {"sync_protocol", 1},
            {"unchanged", false},
            {"etag", kHex},
            {"cache_binding", std::string(64, 'c')},
            {"checked_ids", {1, 2, 3}},
            {"deleted_ids", {3}},
            {"items", json::array({review(1), review(2)})},
            {"pagination", {{"has_more", false}}}};
}

json unchangedAnswer() {
    json answer = syncAnswer();
    answer["unchanged"] = true;
    answer["deleted_ids"] = json::array();
    answer.erase("items");
    answer.erase("pagination");
    return answer;
}

json verification() {
    return {{"vendor_id", 7},
            {"revision", kHex},
            {"methods",
             {{"address",
               {{"enabled", true},
                {"label", "Adresse"},
                {"status", "pending"},
                {"attachment_ids", {4, 5}},
                {"attachments", json::array({{{"id", 4}, {"filename", "facture.pdf"}}})},
                {"line_1", "Rue 12"},
                {"notes", nullptr}}}}},
            {"max_upload_bytes", 8'388'608},
            {"protected_uploads", true}};
}

json badges(std::size_t count) {
    json items = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back({{"name", "Vendeur fiable"}, {"description", ""}, {"logo_url", ""}, {"levels", nullptr}});
    }
    return {{"vendor_id", 7}, {"items", items}};
}

json followers(std::size_t count) {
    json items = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back({{"id", static_cast<std::int64_t>(i + 1)},
                         {"name", "Awa"},
                         {"email_masked", "a***@x.bf"},
                         {"avatar", "http://plain.example.com/a.png"}});
    }
    return {{"vendor_id", 7}, {"items", items}, {"pagination", {{"has_more", true}}}};
}

json ids(std::int64_t first, std::int64_t count) {
    json list = json::array();
    for (std::int64_t i = 0; i < count; ++i) {
        list.push_back(first + i);
    }
    return list;
}

struct Case {
    const char* name;
    std::string kind;
    std::function<json()> make;
    std::string code; // "" when accepted
};

const std::string kCommunity = "qvo_community_response";
const std::string kFormat = "invalid_json";

template <typename Change> std::function<json()> sync(Change change) {
    return [change] {
        json answer = syncAnswer();
        change(answer);
        return answer;
    };
}

template <typename Change> std::function<json()> verif(Change change) {
    return [change] {
        json answer = verification();
        change(answer);
        return answer;
    };
}

std::function<json()> withRating(json value) {
    return sync([value](json& a) { a["items"][0]["rating"]["value"] = value; });
}

const Case kCases[] = {
    {"SyncAccepted", "reviews-sync", syncAnswer, ""},
    {"MisspeltKind", "review-sync", syncAnswer, kCommunity},
    {"MisspeltKindOnANonObject", "Reviews", [] { return json(3); }, kCommunity},
    {"NotAnObject", "reviews-sync", [] { return json::array(); }, kFormat},
    {"VendorZero", "reviews-sync", sync([](json& a) { a["vendor_id"] = 0; }), kCommunity},
    {"VendorNegative", "reviews-sync", sync([](json& a) { a["vendor_id"] = -1; }), kCommunity},
    {"VendorText", "reviews-sync", sync([](json& a) { a["vendor_id"] = "7"; }), kCommunity},
    {"VendorMissing", "reviews-sync", sync([](json& a) { a.erase("vendor_id"); }), kCommunity},
    {"VendorLarge", "reviews-sync", sync([](json& a) { a["vendor_id"] = 99'999'999'999'999; }), ""},
    {"OtherProtocol", "reviews-sync", sync([](json& a) { a["sync_protocol"] = 2; }), kCommunity},
    {"UpperCaseEtag", "reviews-sync", sync([](json& a) { a["etag"] = std::string(64, 'E'); }), kCommunity},
    {"UnchangedAccepted", "reviews-sync", unchangedAnswer, ""},
    {"UnchangedWithNullItems", "reviews-sync",
     [] {
         json a = unchangedAnswer();
         a["items"] = nullptr;
         return a;
     },
     kCommunity},
    {"UnchangedWithDeletedIds", "reviews-sync",
     [] {
         json a = unchangedAnswer();
         a["deleted_ids"] = {1};
         return a;
     },
     kCommunity},
    {"DeletedOutsideChecked", "reviews-sync", sync([](json& a) { a["deleted_ids"] = {4}; }), kCommunity},
    {"RepeatedCheckedId", "reviews-sync", sync([](json& a) {
         a["checked_ids"] = {1, 2, 3, 2};
     }),
     kCommunity},
    {"CheckedIdZero", "reviews-sync", sync([](json& a) {
         a["checked_ids"] = {0, 1, 2, 3};
     }),
     kCommunity},
    {"CheckedIdTooLarge", "reviews-sync", sync([](json& a) {
         a["checked_ids"] = {1, 2, 3, 10'000'000'000'000};
     }),
     kCommunity},
    {"Checked200", "reviews-sync", sync([](json& a) { a["checked_ids"] = ids(1, 200); }), ""},
    {"Checked201", "reviews-sync", sync([](json& a) { a["checked_ids"] = ids(1, 201); }), kCommunity},
    {"BadBinding", "reviews-sync", sync([](json& a) { a["cache_binding"] = "x"; }), kCommunity},
    {"NullBinding", "reviews-sync", sync([](json& a) { a["cache_binding"] = nullptr; }), ""},
    {"ItemAlsoDeleted", "reviews-sync", sync([](json& a) { a["items"].push_back(review(3)); }), kCommunity},
    {"MediaDocument", "reviews-sync", sync([](json& a) { a["items"][0]["media"][0]["type"] = "document"; }),
     kCommunity},
    {"MediaHttpUrl", "reviews-sync",
     sync([](json& a) { a["items"][0]["media"][0]["url"] = "http://media.example.com/a.png"; }), kCommunity},
    {"MediaUpperCaseKey", "reviews-sync",
     sync([](json& a) { a["items"][0]["media"][0]["cache_key"] = std::string(64, 'A'); }), kCommunity},
    {"MediaEmptyLinks", "reviews-sync", sync([](json& a) {
         a["items"][0]["media"][0]["url"] = "";
         a["items"][0]["media"][0]["thumbnail"] = "";
     }),
     ""},
    {"MediaThumbnailMissing", "reviews-sync", sync([](json& a) { a["items"][0]["media"][0].erase("thumbnail"); }),
     kCommunity},
    {"MediaNotAnObject", "reviews-sync", sync([](json& a) { a["items"][0]["media"][0] = 5; }), kFormat},
    {"NoPagination", "reviews-sync", sync([](json& a) { a.erase("pagination"); }), kFormat},
    {"RepeatedReviewId", "reviews-sync", sync([](json& a) { a["items"][1]["id"] = 1; }), kCommunity},
    {"Rating5", "reviews-sync", withRating(5), ""},
    {"Rating6", "reviews-sync", withRating(6), kCommunity},
    {"RatingNegative", "reviews-sync", withRating(-1), kCommunity},
    {"RatingFraction", "reviews-sync", withRating(4.5), kCommunity},
    {"ContentNotAnObject", "reviews", sync([](json& a) { a["items"][0]["content"] = "texte"; }), kFormat},
    {"ReviewsPageMediaUnchecked", "reviews", sync([](json& a) { a["items"][0]["media"][0]["type"] = "document"; }), ""},
    {"VerificationAccepted", "verification", verification, ""},
    {"MethodsEmptyList", "verification", verif([](json& a) { a["methods"] = json::array(); }), ""},
    {"BankSection", "verification", verif([](json& a) { a["methods"]["bank"] = a["methods"]["address"]; }), kCommunity},
    {"Notes4000", "verification", verif([](json& a) { a["methods"]["address"]["notes"] = std::string(4000, 'n'); }),
     ""},
    {"Notes4001", "verification", verif([](json& a) { a["methods"]["address"]["notes"] = std::string(4001, 'n'); }),
     kCommunity},
    {"UploadZero", "verification", verif([](json& a) { a["max_upload_bytes"] = 0; }), ""},
    {"UploadOverLimit", "verification", verif([](json& a) { a["max_upload_bytes"] = 8'388'609; }), kCommunity},
    {"UploadText", "verification", verif([](json& a) { a["max_upload_bytes"] = "8"; }), kCommunity},
    {"ProtectedMissing", "verification", verif([](json& a) { a.erase("protected_uploads"); }), kCommunity},
    {"AttachmentIds21", "verification", verif([](json& a) { a["methods"]["address"]["attachment_ids"] = ids(1, 21); }),
     kCommunity},
    {"SectionNotAnObject", "verification", verif([](json& a) { a["methods"]["address"] = 1; }), kFormat},
    {"Badges100", "badges", [] { return badges(100); }, ""},
    {"Badges101", "badges", [] { return badges(101); }, kCommunity},
    {"BadgeWithoutLogo", "badges",
     [] {
         json a = badges(1);
         a["items"][0].erase("logo_url");
         return a;
     },
     kCommunity},
    {"Followers25HttpAvatar", "followers", [] { return followers(25); }, ""},
    {"Followers26", "followers", [] { return followers(26); }, kCommunity},
    {"CampaignAccepted", "followers-campaign",
     [] {
         return json{{"vendor_id", 7}, {"campaign_id", "c1"}, {"status", "running"}, {"total", 3},
                     {"offset", 1},    {"sent_count", 1},     {"skipped_count", 0},  {"failed_count", 0}};
     },
     ""},
    {"DocumentWithoutUrl", "verification-document",
     [] {
         return json{{"vendor_id", 7},
                     {"document", {{"id", 3}, {"filename", "a.pdf"}, {"is_image", false}, {"available", true}}}};
     },
     kCommunity},
};

class CommunityData : public testing::TestWithParam<Case> {};

TEST_P(CommunityData, Validates) {
    const Case& c = GetParam();
    const json answer = c.make();
    std::string code;
    try {
        const json& got = qvoCommunityData(answer, c.kind);
        EXPECT_EQ(&got, &answer);
    } catch (const DomainError& e) {
        code = e.code();
        EXPECT_FALSE(e.retryable());
        if (code == kCommunity) {
            EXPECT_EQ(e.message(), "Les données de cette rubrique sont invalides. Actualisez pour réessayer.");
        }
    }
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommunityData, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(CommunityData, AttachmentIdsThatAreNoListAreAMalformedAnswer) {
    json answer = verification();
    answer["methods"]["address"]["attachment_ids"] = "4";
    EXPECT_THROW(qvoCommunityData(answer, "verification"), FormatError);
}

TEST(CommunityUrl, Links) {
    const std::pair<QString, bool> cases[] = {
        {"", true},
        {"https://shop.example.com/a/b.png?x=1#top", true},
        {"HTTPS://shop.example.com/a.png", true},
        {"https://shop.example.com:443/a.png", true},
        {"https://shop.example.com:8443/a.png", false},
        {"https://user:pass@shop.example.com/a.png", false},
        {"http://shop.example.com/a.png", false},
        {"https:///a.png", false},
        {"not a url", false},
        {"https://shop.example.com/" + QString(4096 - 25, 'a'), true},
        {"https://shop.example.com/" + QString(4096 - 24, 'a'), false},
    };
    for (const auto& [link, accepted] : cases) {
        EXPECT_EQ(qvoCommunityUrl(link), accepted) << link.left(60).toStdString() << " " << link.size();
    }
}

TEST(CommunityRead, TheTenKinds) {
    int accepted = 0;
    for (const char* kind :
         {"verification", "verification-document", "badges", "followers", "follower-products", "followers-campaign",
          "reviews", "reviews-sync", "reviews-history", "reviews-notifications", "Reviews", "reviews-syncs", ""}) {
        accepted += qvoCommunityRead(kind) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 10);
}

} // namespace
