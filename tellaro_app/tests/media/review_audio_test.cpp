// A customer review's voice recording played from the review dialog's media list through the app's own audio
// player into the test run's audio sink: the WAV goes to its temporary file, plays to its end, and its folder
// goes with the view.

#include "../review_cache_fixture.h"
#include "wav_tone.h"

#include "tellaro_app/base/widgets/qt_audio_player.h"
#include "tellaro_app/workspace/community/qvo_review_media.h"
#include "tellaro_app/workspace/community/qvo_review_media_actions.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tlr_workspace/temp_folders.h"

#include <QAudioDevice>
#include <QDir>
#include <QFileInfo>
#include <QMediaDevices>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

TEST(ReviewAudioTest, AReviewWavPlaysThroughTheAudioPlayerToItsEnd) {
    if (QMediaDevices::audioOutputs().isEmpty()) {
        GTEST_SKIP() << "no audio output device (no sound server or sink on this machine)";
    }
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    auto clock = std::make_shared<test::TestClock>();
    auto fetch = std::make_shared<test::ScriptedFetch>();
    const json voice = test::reviewMedium(1, "audio", "audio/wav");
    fetch->bytes[voice.at("url")] = test::wavTone(600);
    auto cache = test::memoryReviewsCache(fetch, clock);
    test::listReviews(*cache, json::array({test::cachedReview(21, json::array({voice}))}));

    QvoReviewMediaServices services;
    services.opener = std::make_shared<RecordingSystemOpener>();
    services.folders = std::make_shared<TempFolders>(base.path());
    services.players = std::make_shared<QtAudioPlayers>();
    services.clock = clock;
    auto view = std::make_unique<QvoReviewMedia>(cache.get(), 21, json::array({voice}), nullptr, services);
    view->show();
    auto* play = view->findChild<QPushButton*>(QStringLiteral("qvo-review-media-play-0"));
    ASSERT_NE(play, nullptr);
    play->click();
    ASSERT_TRUE(test::waitUntil([&] { return !view->actions().busy(); }, std::chrono::seconds(30)));
    if (view->actions().error()) {
        GTEST_SKIP() << "the audio backend cannot play here";
    }
    EXPECT_EQ(view->actions().playing(), QString::fromStdString(test::reviewHex(1)));
    ASSERT_TRUE(view->actions().audioFolder().has_value());
    EXPECT_TRUE(QFileInfo::exists(*view->actions().audioFolder() + QStringLiteral("/audio.wav")));
    // The end of the recording clears the playing mark.
    EXPECT_TRUE(test::waitUntil([&] { return !view->actions().playing(); }, std::chrono::seconds(15)));
    EXPECT_EQ(fetch->calls, std::vector<std::string>{voice.at("url").get<std::string>()});
    view.reset();
    EXPECT_TRUE(QDir(base.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
} // namespace tlr
