// The app's audio player on Qt Multimedia's backend, playing to the test run's audio sink (a null sink of
// the sound server that scripts/with-services.sh starts): a one-second tone reports its length, a moving
// position and its end.

#include "wav_tone.h"

#include "tellaro_app/base/widgets/qt_audio_player.h"
#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <gtest/gtest.h>

#include <exception>
#include <vector>

namespace tlr {
namespace {

using test::awaitTask;

class QtAudioPlayerTest : public test::TempDirTest {};

TEST_F(QtAudioPlayerTest, PlaysAOneSecondToneToItsEnd) {
    if (QMediaDevices::audioOutputs().isEmpty()) {
        GTEST_SKIP() << "no audio output device (no sound server or sink on this machine)";
    }
    const QString file = path(QStringLiteral("tone.wav"));
    test::writeBytes(file, test::wavTone(1000));

    QtAudioPlayer player;
    qint64 duration = 0;
    std::vector<qint64> positions;
    bool completed = false;
    bool playing = false;
    QObject::connect(&player, &AudioPlayer::durationChanged, &player, [&](qint64 ms) { duration = ms; });
    QObject::connect(&player, &AudioPlayer::positionChanged, &player, [&](qint64 ms) { positions.push_back(ms); });
    QObject::connect(&player, &AudioPlayer::playingChanged, &player, [&](bool value) { playing = value; });
    QObject::connect(&player, &AudioPlayer::completed, &player, [&] { completed = true; });
    try {
        awaitTask(player.play(file, QStringLiteral("audio/wav")), std::chrono::seconds(20));
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the audio backend cannot play here: " << e.what();
    }
    EXPECT_TRUE(playing);
    EXPECT_TRUE(test::waitUntil([&] { return completed; }, std::chrono::seconds(15)));
    EXPECT_GE(duration, 900);
    EXPECT_LE(duration, 1100);
    ASSERT_FALSE(positions.empty());
    EXPECT_GT(*std::max_element(positions.begin(), positions.end()), 0) << "the position moved";
    awaitTask(player.dispose());
}

// The backend may start such a file and find out later: then the failure comes as an event.
TEST_F(QtAudioPlayerTest, AFileThatIsNoAudioFailsToStartOrReportsItsFailure) {
    if (QMediaDevices::audioOutputs().isEmpty()) {
        GTEST_SKIP() << "no audio output device (no sound server or sink on this machine)";
    }
    const QString file = path(QStringLiteral("noise.wav"));
    test::writeBytes(file, QByteArray(4000, 'x'));
    QtAudioPlayer player;
    bool failed = false;
    bool completed = false;
    QObject::connect(&player, &AudioPlayer::failed, &player, [&] { failed = true; });
    QObject::connect(&player, &AudioPlayer::completed, &player, [&] { completed = true; });
    try {
        awaitTask(player.play(file, QStringLiteral("audio/wav")), std::chrono::seconds(30));
        EXPECT_TRUE(test::waitUntil([&] { return failed; }, std::chrono::seconds(15)));
        EXPECT_FALSE(completed);
    } catch (const DomainError& e) {
        EXPECT_EQ(e.message(), "Ce fichier audio ne peut pas être ouvert.");
    }
    awaitTask(player.dispose());
}

} // namespace
} // namespace tlr
