// A review's media opened and played: a PDF written into its own "tlr-review-file-" folder and handed to the
// opener, removed when the view closes; a type outside the table opens its encoded link; a link with a space
// opens nothing; an unknown audio type cannot play; a second audio frees the first's folder.

#include "tellaro_app/workspace/community/qvo_review_media_actions.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tlr_workspace/temp_folders.h"

#include "test_support/await_task.h"
#include "test_support/fake_audio_player.h"
#include "test_support/printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

QCoro::Task<std::optional<QByteArray>> someBytes(json) {
    co_return QByteArray("bytes");
}

class QvoReviewMediaActionsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base.isValid());
        actions = std::make_unique<QvoReviewMediaActions>(&someBytes, opener,
                                                          std::make_shared<TempFolders>(base.path()), players);
    }
    QStringList entries() const { return QDir(base.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }

    // Declared before actions, so destroyed after it: members go in reverse order, and the
    // directory and opener outlive the object that uses them.
    QTemporaryDir base;
    RecordingSystemOpener opener;
    std::shared_ptr<test::FakeAudioPlayers> players = std::make_shared<test::FakeAudioPlayers>();
    std::unique_ptr<QvoReviewMediaActions> actions;
};

TEST_F(QvoReviewMediaActionsTest, FilesOpenFromTheirOwnFolderOrTheirLinkAndGoWithTheView) {
    test::awaitTask(
        actions->open({{"type", "file"}, {"mime_type", "application/pdf"}, {"url", "https://m.example/a.pdf"}}));
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_TRUE(opener.opened[0].file);
    // The target is a path in the platform's own form; it is turned back to forward slashes before
    // its file name and folder are read.
    const QFileInfo written(QDir::fromNativeSeparators(opener.opened[0].target));
    EXPECT_EQ(written.fileName(), "piece-jointe.pdf");
    EXPECT_TRUE(written.dir().dirName().startsWith(QStringLiteral("tlr-review-file-")));
    EXPECT_TRUE(written.exists());
    EXPECT_FALSE(actions->error().has_value());

    test::awaitTask(actions->open({{"type", "file"}, {"mime_type", "image/tiff"}, {"url", "https://m.example/é.tif"}}));
    ASSERT_EQ(opener.opened.size(), 2u);
    EXPECT_FALSE(opener.opened[1].file);
    EXPECT_EQ(opener.opened[1].target, "https://m.example/%C3%A9.tif");

    test::awaitTask(
        actions->open({{"type", "file"}, {"mime_type", "image/tiff"}, {"url", "https://m.example/a b.tif"}}));
    // Still two: the link with a space was not passed to the opener, and the error is its one
    // trace.
    EXPECT_EQ(opener.opened.size(), 2u);
    EXPECT_EQ(actions->error(), QStringLiteral("Média indisponible."));

    // One folder after three opens, since the two TIFF files wrote nothing.
    EXPECT_EQ(entries().size(), 1);
    actions->close();
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(written.filePath()));
}

TEST_F(QvoReviewMediaActionsTest, OneAudioAtATimeEachFromItsOwnFolder) {
    const json first{
        {"type", "audio"}, {"mime_type", "audio/wav"}, {"url", "https://m.example/1.wav"}, {"cache_key", "k1"}};
    const json second{{"type", "audio"}, {"mime_type", "audio/mpeg"}, {"url", "https://m.example/2.mp3"}};
    test::awaitTask(actions->play(first));
    // The audio is identified by its cache_key when it has one; the second medium has none and is
    // identified by its URL.
    EXPECT_EQ(actions->playing(), QStringLiteral("k1"));
    ASSERT_TRUE(actions->audioFolder().has_value());
    const QString firstFolder = *actions->audioFolder();
    EXPECT_TRUE(QFileInfo::exists(firstFolder + QStringLiteral("/audio.wav")));

    test::awaitTask(actions->play(second));
    EXPECT_EQ(actions->playing(), QStringLiteral("https://m.example/2.mp3"));
    EXPECT_FALSE(QFileInfo::exists(firstFolder));
    ASSERT_EQ(players->made.size(), 2u);

    // The same audio again pauses it.
    test::awaitTask(actions->play(second));
    EXPECT_FALSE(actions->playing().has_value());

    test::awaitTask(
        actions->play({{"type", "audio"}, {"mime_type", "audio/flac"}, {"url", "https://m.example/3.flac"}}));
    EXPECT_EQ(actions->error(), QStringLiteral("Lecture audio indisponible."));
    // The failed FLAC also releases the folder of the paused MP3.
    EXPECT_FALSE(actions->audioFolder().has_value());
    // A refused link plays nothing.
    test::awaitTask(
        actions->play({{"type", "audio"}, {"mime_type", "audio/wav"}, {"url", "https://m.example:444/x.wav"}}));
    // The count stays at the two players made for the WAV and the MP3, so neither the FLAC nor the
    // link on port 444 reached one.
    EXPECT_EQ(players->made.size(), 2u);
    actions->close();
    EXPECT_TRUE(entries().isEmpty());
}

} // namespace
} // namespace tlr
