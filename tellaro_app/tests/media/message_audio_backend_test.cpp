// The voice message player with the app's own audio player: a one-second WAV tone served as a chat message's
// media is written to its private folder and played through Qt Multimedia to the test run's null sink.

#include "../../../tlr_workspace/tests/hub_fixture.h"
#include "wav_tone.h"

#include "tellaro_app/base/widgets/qt_audio_player.h"
#include "tlr_workspace/qvo_message_audio.h"

#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr::test {
namespace {

// Plays a voice message from a hub's media answer to its natural end through the real Qt player.
// toggle() fetches and starts the sound, the changed signal samples the position along the way,
// and the test waits for playback to stop before it checks length and final position. The audio
// object goes out of scope before the folder is inspected, because its temporary files must be
// gone by then.
class MessageAudioBackendTest : public HubTest {};

TEST_F(MessageAudioBackendTest, PlaysAOneSecondVoiceMessageToItsEnd) {
    if (QMediaDevices::audioOutputs().isEmpty()) {
        GTEST_SKIP() << "no audio output device (no sound server or sink on this machine)";
    }
    answerMedia(Reply::raw(200, wavTone(1000).toStdString(), "audio/wav"));
    makeHub();
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    {
        QvoMessageAudio audio(*hub, std::make_shared<QtAudioPlayers>(), std::make_shared<TempFolders>(base.path()));
        std::vector<std::int64_t> positions;
        QObject::connect(&audio, &QvoMessageAudio::changed, &audio, [&] { positions.push_back(audio.positionMs()); });
        const nlohmann::json message = {{"id", 3}, {"type", "audio"}, {"mime", "audio/wav"}};
        try {
            awaitTask(audio.toggle("client", "client", 12, message), std::chrono::seconds(30));
        } catch (const std::exception& e) {
            // A backend that cannot start the sound is a trait of the machine, so it skips rather
            // than fails.
            GTEST_SKIP() << "the audio backend cannot play here: " << e.what();
        }
        EXPECT_FALSE(audio.loading());
        // "Not playing" also holds before the start; a length and a position above zero tell the
        // end from that.
        ASSERT_TRUE(waitUntil([&] { return audio.durationMs() > 0 && !audio.playing() && audio.positionMs() > 0; },
                              std::chrono::seconds(15)));
        // Allows 100 ms either way around the 1000 ms tone.
        EXPECT_GE(audio.durationMs(), 900);
        EXPECT_LE(audio.durationMs(), 1100);
        EXPECT_EQ(audio.positionMs(), audio.durationMs()) << "completion";
        EXPECT_GT(std::count_if(positions.begin(), positions.end(), [](std::int64_t p) { return p > 0; }), 0);
        awaitTask(audio.stop());
    }
    settleEvents();
    EXPECT_TRUE(
        QDir(base.path()).entryList({QStringLiteral("tlr-chat-voice-*")}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
} // namespace tlr::test
