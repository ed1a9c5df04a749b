// The pictures and media views of customer reviews: the compact strip (four previews, then "+N"), which media
// preview as a picture, an undecodable picture forgotten by the cache once and loaded again a minute later,
// pictures decoded at their shown width, links outside the rules never fetched, and the full list of the review
// dialog opening, playing and cleaning up through its buttons.

#include "review_cache_fixture.h"

#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/community/qvo_review_media.h"
#include "tellaro_app/workspace/community/qvo_review_media_actions.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "test_support/fake_audio_player.h"
#include "test_support/printers.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/temp_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSslSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks the review media widgets from pure geometry up to a whole view with buttons. The strip
// and preview rules are called directly with numbers and JSON, while pictures and the view load
// through a ReviewsCache fed by a scripted fetch, or, without a cache, through a QvoCommunityMedia
// whose lookup and connect are replaced by recorders. Loads are asynchronous, so a test waits for
// pending or busy to clear before it reads a result. Time limits follow a test clock that moves
// when the test advances it.
struct StripCase {
    const char* name;
    int count;
    int previews;
    const char* more;
};

class StripTest : public testing::TestWithParam<StripCase> {};

TEST_P(StripTest, ShowsFourPreviewsThenCountsTheRest) {
    const StripCase& c = GetParam();
    const QRect area(100, 10, 600, 80);
    // The last argument mirrors the strip for right-to-left layouts; here it runs from the left.
    const auto strip = QvoReviewMedia::strip(area, c.count, false);
    EXPECT_EQ(static_cast<int>(strip.previews.size()), c.previews);
    EXPECT_EQ(strip.moreText, QString::fromUtf8(c.more));
    // The box for the rest exists exactly when it has a text: 4 media give a null rectangle and no
    // text, 5 give a box reading "+1".
    EXPECT_EQ(strip.more.isNull(), QString::fromUtf8(c.more).isEmpty());
    for (std::size_t i = 0; i < strip.previews.size(); ++i) {
        EXPECT_EQ(strip.previews[i].size(), QSize(80, 80));
        // Previews are 80 wide and start 90 apart, which leaves a gap of 10: from the area's left
        // edge at 100 they begin at 100, 190, 280 and 370.
        EXPECT_EQ(strip.previews[i].left(), 100 + static_cast<int>(i) * 90);
    }
    // Right to left the first preview sits at the area's right end.
    const auto mirrored = QvoReviewMedia::strip(area, c.count, true);
    if (!mirrored.previews.empty()) {
        // Both sides use QRect::right(), which is left + width - 1, so for this area the shared
        // edge is 699 rather than 700.
        EXPECT_EQ(mirrored.previews[0].right(), area.right());
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, StripTest,
                         testing::Values(StripCase{"none", 0, 0, ""}, StripCase{"one", 1, 1, ""},
                                         StripCase{"four", 4, 4, ""}, StripCase{"five", 5, 4, "+1"},
                                         StripCase{"six", 6, 4, "+2"}),
                         [](const testing::TestParamInfo<StripCase>& row) { return std::string(row.param.name); });

TEST(ReviewPreviewTest, OnlyPicturesAndVideosWithTheirOwnThumbnailPreviewAsPictures) {
    EXPECT_TRUE(QvoReviewMedia::previewIsPicture({{"type", "image"}, {"url", "https://a.test/1"}}));
    EXPECT_TRUE(QvoReviewMedia::previewIsPicture(
        {{"type", "video"}, {"url", "https://a.test/v"}, {"thumbnail", "https://a.test/v.jpg"}}));
    // A video whose thumbnail is its own link shows the video box.
    EXPECT_FALSE(QvoReviewMedia::previewIsPicture(
        {{"type", "video"}, {"url", "https://a.test/v"}, {"thumbnail", "https://a.test/v"}}));
    EXPECT_FALSE(QvoReviewMedia::previewIsPicture({{"type", "video"}, {"url", "https://a.test/v"}}));
    // A thumbnail is not enough by itself: the type is checked too, and an audio is refused
    // although it has one.
    EXPECT_FALSE(QvoReviewMedia::previewIsPicture({{"type", "audio"}, {"thumbnail", "https://a.test/a.jpg"}}));
    EXPECT_EQ(QvoReviewMedia::previewTip({{"filename", "facture.pdf"}}), "facture.pdf");
    // An empty file name counts as a missing one and gets the general label.
    EXPECT_EQ(QvoReviewMedia::previewTip({{"filename", ""}}), "Pièce jointe");
}

class ReviewImageTest : public testing::Test {
protected:
    void SetUp() override {
        cache = test::memoryReviewsCache(fetch, clock);
        test::listReviews(*cache, json::array({test::cachedReview(11, json::array({picture}))}));
        // The review has to be known to the cache before an image asks for its media, so a failed
        // listing stops the test here instead of showing up later as a failed picture.
        ASSERT_TRUE(cache->valid(11));
    }
    QvoReviewImage::Parameters parameters(bool thumbnail) const {
        QvoReviewImage::Parameters p;
        // The parameters carry a plain pointer. The fixture owns the cache, and the images are
        // locals of the test body, so they are gone before it is.
        p.cache = cache.get();
        p.reviewId = 11;
        p.media = picture;
        p.thumbnail = thumbnail;
        return p;
    }
    // Draws on a throwaway canvas. What counts is the paint call itself: once the waiting time is
    // over, it is a paint that starts the next load.
    static void paint(QvoReviewImage& image) {
        QImage canvas(100, 100, QImage::Format_ARGB32);
        QPainter painter(&canvas);
        image.paint(painter, QRect(0, 0, 80, 80));
    }

    json picture = test::reviewMedium(1, "image", "image/png", "photo.png");
    std::shared_ptr<test::TestClock> clock = std::make_shared<test::TestClock>();
    std::shared_ptr<test::ScriptedFetch> fetch = std::make_shared<test::ScriptedFetch>();
    std::unique_ptr<ReviewsCache> cache;
};

TEST_F(ReviewImageTest, UndecodableBytesAreRejectedOnceAndLoadedAgainAMinuteLater) {
    const std::string thumbnail = picture.at("thumbnail");
    fetch->bytes[thumbnail] = QByteArray("not a picture");
    QvoReviewImage image(parameters(true), nullptr, clock);
    // Pending clears on failure as well as on success, so the wait ends in both cases and the
    // checks below tell them apart.
    ASSERT_TRUE(test::waitUntil([&] { return !image.pending(); }, 5s));
    EXPECT_TRUE(image.failed());
    EXPECT_TRUE(image.image().isNull());
    EXPECT_EQ(fetch->calls.size(), 1u);
    // The cache forgot the bytes it was refused.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !cache->mediaInMemory(ReviewsCache::mediaKey(11, test::reviewHex(1), true)); }, 5s));

    // Redraws within the minute, and the same parameters given again, load nothing.
    clock->advanceMonotonic(59'000'000);
    for (int i = 0; i < 3; ++i) {
        paint(image);
        image.setParameters(parameters(true));
    }
    // A load started by mistake would reach the fetch through the event loop, so it gets a moment
    // to show up before the calls are counted.
    test::spinEventLoop(20ms);
    EXPECT_EQ(fetch->calls.size(), 1u);

    // The good bytes are in place before the clock reaches the minute, so the second fetch finds a
    // real picture.
    fetch->bytes[thumbnail] = test::pngBytes(600, 300);
    clock->advanceMonotonic(1'000'000);
    paint(image);
    ASSERT_TRUE(test::waitUntil([&] { return !image.pending(); }, 5s));
    EXPECT_EQ(fetch->calls.size(), 2u);
    EXPECT_FALSE(image.failed());
    // A thumbnail is decoded at 240 px whatever its stored size.
    EXPECT_EQ(image.image().size(), QSize(240, 120));
}

TEST_F(ReviewImageTest, ChangedParametersLoadAgainAndFullPicturesDecodeAtAThousandPixels) {
    // Both links serve the same 1600 × 400 picture, so the difference in size below comes from the
    // decoding alone: 240 wide gives 400 × 240 / 1600 = 60 high, and 1000 wide gives 250.
    fetch->bytes[picture.at("url")] = test::pngBytes(1600, 400);
    fetch->bytes[picture.at("thumbnail")] = test::pngBytes(1600, 400);
    QvoReviewImage image(parameters(true), nullptr, clock);
    ASSERT_TRUE(test::waitUntil([&] { return !image.pending(); }, 5s));
    EXPECT_EQ(image.image().size(), QSize(240, 60));
    // The thumbnail flag changed: the full picture loads at once, within the minute.
    image.setParameters(parameters(false));
    ASSERT_TRUE(test::waitUntil([&] { return !image.pending(); }, 5s));
    EXPECT_EQ(image.image().size(), QSize(1000, 250));
    // One call for the thumbnail's link and one for the full picture's.
    EXPECT_EQ(fetch->calls.size(), 2u);
    // The identity joins the review id, the medium's key and the thumbnail flag, with 0 for the
    // full picture, so the two sizes of one medium never share an identity.
    EXPECT_EQ(QvoReviewImage::identity(parameters(false)),
              QStringLiteral("11:") + QString::fromStdString(test::reviewHex(1)) + QStringLiteral(":0"));
}

// Held through a shared pointer by the test and by both callbacks, so a coroutine still running
// can record into it whatever goes out of scope first.
struct Dialled {
    std::vector<QString> lookups;
    std::vector<QHostAddress> connects;
};

// The arguments are taken by value: a coroutine keeps its own copies in its frame, while a
// reference could dangle once the caller has moved on.
QCoro::Task<QList<QHostAddress>> resolveAll(std::shared_ptr<Dialled> dialled, QString host) {
    dialled->lookups.push_back(host);
    // A public address, so the lookup's answer passes the address check and the connect step is
    // reached.
    co_return QList<QHostAddress>{QHostAddress(QStringLiteral("93.184.216.34"))};
}

QCoro::Task<QSslSocket*> refuseAll(std::shared_ptr<Dialled> dialled, QHostAddress address, quint16) {
    dialled->connects.push_back(address);
    // Ends the attempt after the address is recorded, so no socket is opened.
    throw ReviewMediaSocketError("refused");
    // Never reached, but it makes this function a coroutine. Without it the exception would leave
    // the plain call instead of being stored in the task and raised where the task is awaited.
    co_return nullptr;
}

TEST(ReviewImageWithoutCacheTest, PicturesComeOnlyThroughTheFetcherAndRefusedLinksNeverLeave) {
    auto clock = std::make_shared<test::TestClock>();
    auto dialled = std::make_shared<Dialled>();
    QvoCommunityMedia media(clock);
    media.downloader().setLookup([dialled](QString host) { return resolveAll(dialled, host); });
    media.downloader().setConnect(
        [dialled](QHostAddress address, quint16 port) { return refuseAll(dialled, address, port); });
    std::vector<std::unique_ptr<QvoReviewImage>> images;
    // In order: a private address, a port other than 443, plain http, an empty link and one that
    // is allowed. The allowed link comes last because the wait below watches the last image.
    for (const char* link : {"https://10.0.0.1/a.png", "https://cdn.review.test:8443/a.png",
                             "http://cdn.review.test/a.png", "", "https://cdn.review.test/a.png"}) {
        QvoReviewImage::Parameters p;
        p.media = {{"url", link}, {"thumbnail", link}};
        p.thumbnail = true;
        images.push_back(std::make_unique<QvoReviewImage>(p, &media, clock));
    }
    ASSERT_TRUE(test::waitUntil([&] { return !images.back()->pending(); }, 10s));
    // Only the public link was resolved and dialled, on port 443's checked address; the others never left.
    EXPECT_EQ(dialled->lookups, std::vector<QString>{QStringLiteral("cdn.review.test")});
    ASSERT_EQ(dialled->connects.size(), 1u);
    EXPECT_EQ(dialled->connects[0], QHostAddress(QStringLiteral("93.184.216.34")));
    for (const auto& image : images) {
        // The allowed picture is null as well, since its connection was refused; what separates it
        // from the others is the recorded lookup and connect.
        EXPECT_TRUE(image->image().isNull());
    }
}

class ReviewMediaViewTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        cache = test::memoryReviewsCache(fetch, clock);
        // Widget names count from 0 while the media are numbered from 1, so the WAV made with 4 is
        // the button ending in play-3. The list mixes a file type that is written to disk, one
        // opened by link, an audio type that cannot play, two that can, and a picture.
        media =
            json::array({test::reviewMedium(1, "file", "application/pdf", "facture.pdf"),
                         test::reviewMedium(2, "file", "image/tiff", ""), test::reviewMedium(3, "audio", "audio/flac"),
                         test::reviewMedium(4, "audio", "audio/wav"), test::reviewMedium(5, "audio", "audio/mpeg"),
                         test::reviewMedium(6, "image", "image/png")});
        test::listReviews(*cache, json::array({test::cachedReview(11, media)}));
        services.opener = opener;
        // The view's temporary folders go under this test's directory, where folders() can count
        // them.
        services.folders = std::make_shared<TempFolders>(base.path());
        services.players = players;
        services.clock = clock;
        view = std::make_unique<QvoReviewMedia>(cache.get(), 11, media, nullptr, services);
        view->show();
    }
    QPushButton* button(const QString& name) const { return view->findChild<QPushButton*>(name); }
    // Clicks a button and waits for the action to finish, so the caller can read the outcome at
    // once. A failed ASSERT in here leaves this helper only; the calling test goes on with its
    // next line.
    void press(const QString& name) {
        QPushButton* target = button(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isEnabled()) << name.toStdString();
        target->click();
        ASSERT_TRUE(test::waitUntil([&] { return !view->actions().busy(); }, 5s));
    }
    QStringList folders() const { return QDir(base.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }

    QTemporaryDir base;
    std::shared_ptr<test::TestClock> clock = std::make_shared<test::TestClock>();
    std::shared_ptr<test::ScriptedFetch> fetch = std::make_shared<test::ScriptedFetch>();
    std::unique_ptr<ReviewsCache> cache;
    std::shared_ptr<RecordingSystemOpener> opener = std::make_shared<RecordingSystemOpener>();
    std::shared_ptr<test::FakeAudioPlayers> players = std::make_shared<test::FakeAudioPlayers>();
    QvoReviewMediaServices services;
    json media;
    std::unique_ptr<QvoReviewMedia> view;
};

TEST_F(ReviewMediaViewTest, ItsButtonsOpenPlayAndEveryFolderGoesWithTheView) {
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("qvo-review-media-title-0"))->text(), "facture.pdf");
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("qvo-review-media-title-1"))->text(), "Pièce jointe");
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("qvo-review-media-image-5")), nullptr);
    EXPECT_EQ(button(QStringLiteral("qvo-review-media-play-3"))->text(), "Message audio");

    press(QStringLiteral("qvo-review-media-open-0"));
    ASSERT_EQ(opener->opened.size(), 1u);
    const QFileInfo pdf(QDir::fromNativeSeparators(opener->opened[0].target));
    EXPECT_TRUE(opener->opened[0].file);
    EXPECT_EQ(pdf.fileName(), "piece-jointe.pdf");
    EXPECT_TRUE(pdf.dir().dirName().startsWith(QStringLiteral("tlr-review-file-")));
    EXPECT_TRUE(pdf.exists());

    // A type outside the table opens its link, encoded, as a link.
    press(QStringLiteral("qvo-review-media-open-1"));
    ASSERT_EQ(opener->opened.size(), 2u);
    EXPECT_FALSE(opener->opened[1].file);
    EXPECT_EQ(opener->opened[1].target, "https://media.review.test/2.bin");

    press(QStringLiteral("qvo-review-media-play-2"));
    auto* error = view->findChild<QLabel*>(QStringLiteral("qvo-review-media-error"));
    // isHidden reads the label's own flag and does not depend on whether the windows around it are
    // on screen.
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), "Lecture audio indisponible.");

    press(QStringLiteral("qvo-review-media-play-3"));
    // A play that works clears the error left by the FLAC before it.
    EXPECT_TRUE(error->isHidden());
    ASSERT_TRUE(view->actions().audioFolder().has_value());
    const QString first = *view->actions().audioFolder();
    EXPECT_TRUE(QFileInfo::exists(first + QStringLiteral("/audio.wav")));
    // Key 4 belongs to the medium at index 3.
    EXPECT_EQ(view->actions().playing(), QString::fromStdString(test::reviewHex(4)));
    press(QStringLiteral("qvo-review-media-play-4"));
    EXPECT_FALSE(QFileInfo::exists(first));
    // The FLAC made no player; the WAV and the MP3 made one each.
    EXPECT_EQ(players->made.size(), 2u);
    // The PDF's folder and the playing audio's folder; both go with the view.
    EXPECT_EQ(folders().size(), 2);
    // The view is destroyed without a call to close, so its destruction alone has to remove both
    // folders.
    view.reset();
    EXPECT_TRUE(folders().isEmpty());
}

TEST(ReviewMediaWithoutCacheTest, AudioIsFetchedThroughTheScreensDownloaderNeverByThePlayer) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    auto clock = std::make_shared<test::TestClock>();
    auto dialled = std::make_shared<Dialled>();
    QvoCommunityMedia fetcher(clock);
    fetcher.downloader().setLookup([dialled](QString host) { return resolveAll(dialled, host); });
    fetcher.downloader().setConnect(
        [dialled](QHostAddress address, quint16 port) { return refuseAll(dialled, address, port); });
    auto players = std::make_shared<test::FakeAudioPlayers>();
    QvoReviewMediaServices services;
    services.opener = std::make_shared<RecordingSystemOpener>();
    services.folders = std::make_shared<TempFolders>(base.path());
    services.players = players;
    services.clock = clock;
    const json voice = test::reviewMedium(7, "audio", "audio/wav");
    // A null cache and review id 0 leave the fetcher as the source of the bytes.
    QvoReviewMedia view(nullptr, 0, json::array({voice}), &fetcher, services);
    view.findChild<QPushButton*>(QStringLiteral("qvo-review-media-play-0"))->click();
    // The connection is refused, so the action ends in an error; waiting on busy covers that end
    // too.
    ASSERT_TRUE(test::waitUntil([&] { return !view.actions().busy(); }, 10s));
    // The link went to the screen's downloader; with no bytes nothing was handed to a player.
    EXPECT_EQ(dialled->lookups, std::vector<QString>{QStringLiteral("media.review.test")});
    EXPECT_TRUE(players->made.empty());
    EXPECT_EQ(view.actions().error(), QStringLiteral("Lecture audio indisponible."));
}

} // namespace
} // namespace tlr
