// The community screen's stateless rules: review text without markup, upload names and their header, the
// documents a verification section may hold, the media strip and the media file extensions.

#include "tlr_workspace/qvo_community_rules.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

// Checks functions that depend on their arguments alone, so the tests need no fixture and can run
// in any order. Most work on JSON as the server might send it, including values of the wrong type,
// which fall back to a default or are skipped instead of throwing. The numeric rules are tested on
// both sides of their boundaries, where an off-by-one change would show.
TEST(QvoCommunityRules, PlainTextDropsTagsAndDecodesFiveEntitiesOnce) {
    // Decoding is a single pass: &amp;nbsp; becomes the text &nbsp; and is not decoded again.
    // Entities outside the handled set, such as &lt; and &eacute;, stay as written, so decoding
    // cannot produce new tags. Values that are not strings give an empty text.
    const std::vector<std::pair<json, const char*>> cases{
        {"<p>A&amp;B&nbsp;C</p>", "A&B C"},
        {"&amp;nbsp;", "&nbsp;"},
        {"&#160;&quot;x&quot; &#039;y&#039;", " \"x\" 'y'"},
        {"&lt;b&gt; &eacute;", "&lt;b&gt; &eacute;"},
        {"<a href=\"x\">lien</a><br/>", "lien"},
        {12, ""},
        {json(), ""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(qvoPlain(value), QString::fromUtf8(expected)) << value.dump();
    }
}

TEST(QvoCommunityRules, AnUploadIsNamedByTheLastPartOfItsPathWhicheverSeparator) {
    EXPECT_EQ(qvoUploadFileName(QStringLiteral("C:/Users/caisse/a b.pdf")), "a b.pdf");
    EXPECT_EQ(qvoUploadFileName(QStringLiteral("C:\\Users\\caisse\\scan.png")), "scan.png");
    // With both separators in one path, the cut falls at the last of either kind.
    EXPECT_EQ(qvoUploadFileName(QStringLiteral("/home/caisse\\mixte/piece.jpg")), "piece.jpg");
    EXPECT_EQ(qvoUploadFileName(QStringLiteral("nu.pdf")), "nu.pdf");
}

TEST(QvoCommunityRules, SectionLimitsAndTheChoiceOfFiles) {
    // The server's limit is held between 1 and 8: 20 drops to 8, 0 and -3 rise to 1, and 5 stands.
    // A missing limit, or one sent as a string, gives 8.
    const std::vector<std::pair<json, int>> limits{
        {{{"limits", {{"max_files_per_section", 20}}}}, 8},  {{{"limits", {{"max_files_per_section", 0}}}}, 1},
        {{{"limits", {{"max_files_per_section", -3}}}}, 1},  {{{"limits", {{"max_files_per_section", 5}}}}, 5},
        {{{"limits", {{"max_files_per_section", "5"}}}}, 8}, {json::object(), 8},
    };
    for (const auto& [data, limit] : limits) {
        EXPECT_EQ(qvoFilesPerSection(data), limit) << data.dump();
    }
    const int limit = qvoFilesPerSection(json::object());
    // Six files already held plus three chosen make nine, over the limit of eight; with two chosen
    // the total is exactly eight and passes.
    EXPECT_EQ(qvoUploadChoiceProblem(limit, 6, {10, 10, 10}, 100), "Trop de justificatifs pour cette section.");
    EXPECT_EQ(qvoUploadChoiceProblem(limit, 6, {10, 10}, 100), std::nullopt);
    // One file over the size is enough to refuse the choice, wherever it sits in the list. A file
    // of exactly the maximum, as below, is accepted.
    EXPECT_EQ(qvoUploadChoiceProblem(limit, 0, {10, 101, 10}, 100), "Un justificatif dépasse la taille autorisée.");
    EXPECT_EQ(qvoUploadChoiceProblem(limit, 0, {100}, 100), std::nullopt);
}

TEST(QvoCommunityRules, TheStripShowsFourPreviewsThenTheCountOfTheOthers) {
    EXPECT_EQ(qvoMediaStrip(4).previews, 4);
    EXPECT_FALSE(qvoMediaStrip(4).more.has_value());
    // The fifth item does not take a slot of its own; it is counted in the +1 after the four
    // previews.
    EXPECT_EQ(qvoMediaStrip(5).previews, 4);
    EXPECT_EQ(qvoMediaStrip(5).more, QStringLiteral("+1"));
    EXPECT_EQ(qvoMediaStrip(6).more, QStringLiteral("+2"));
    EXPECT_EQ(qvoMediaStrip(0).previews, 0);
}

TEST(QvoCommunityRules, MediaExtensionsAndAudio) {
    EXPECT_EQ(qvoMediaExtension(QStringLiteral("application/pdf")), QStringLiteral("pdf"));
    EXPECT_EQ(qvoMediaExtension(QStringLiteral("audio/x-wav")), QStringLiteral("wav"));
    EXPECT_EQ(qvoMediaExtension(QStringLiteral("audio/3gpp")), QStringLiteral("3gp"));
    EXPECT_EQ(qvoMediaExtension(QStringLiteral("image/tiff")), std::nullopt);
    // No extension is known for this type, yet it still counts as audio below: the two functions
    // answer independently.
    EXPECT_EQ(qvoMediaExtension(QStringLiteral("audio/flac")), std::nullopt);
    EXPECT_TRUE(qvoMediaIsAudio({{"type", "audio"}}));
    // The MIME type decides when the declared type does not say audio.
    EXPECT_TRUE(qvoMediaIsAudio({{"type", "file"}, {"mime_type", "audio/flac"}}));
    EXPECT_FALSE(qvoMediaIsAudio({{"type", "video"}, {"mime_type", "video/mp4"}}));
}

TEST(QvoCommunityRules, TheMarkCommandsSendOnlyWhatIsNewOrUnreadAndPagesStopAt100) {
    const json reviews = json::array(
        {{{"id", 1}, {"is_new", true}}, {{"id", 2}, {"is_new", false}}, {{"id", 3}}, {{"id", 4}, {"is_new", true}}});
    // Review 3 has no is_new field and is left out like one marked false. With nothing new the
    // result is an empty array, not null.
    EXPECT_EQ(qvoSeenReviewIds(reviews), json::array({1, 4}));
    EXPECT_EQ(qvoSeenReviewIds(json::array({{{"id", 2}, {"is_new", false}}})), json::array());
    const json notifications = json::array({{{"id", "a"}, {"status", "unread"}},
                                            {{"id", ""}, {"status", "unread"}},
                                            {{"id", 7}, {"status", "unread"}},
                                            {{"id", "b"}, {"status", "read"}},
                                            {{"id", "c"}, {"status", "unread"}}});
    // Being unread is not enough: the id must also be a non-empty string, so the empty id and the
    // number 7 are skipped.
    EXPECT_EQ(qvoUnreadNotificationIds(notifications), json::array({"a", "c"}));

    const json more{{"pagination", {{"has_more", true}}}};
    EXPECT_TRUE(qvoNextPageEnabled(99, false, more));
    // Page 100 is the last one reachable, even when the server reports more.
    EXPECT_FALSE(qvoNextPageEnabled(100, false, more));
    // A true second argument disables paging in both directions, whatever the page.
    EXPECT_FALSE(qvoNextPageEnabled(3, true, more));
    EXPECT_FALSE(qvoNextPageEnabled(3, false, json{{"pagination", {{"has_more", false}}}}));
    EXPECT_FALSE(qvoPreviousPageEnabled(1, false));
    EXPECT_TRUE(qvoPreviousPageEnabled(2, false));
    EXPECT_FALSE(qvoPreviousPageEnabled(2, true));
}

} // namespace
} // namespace tlr
