// The notification sound through the real audio stack: the bundled asset decodes and plays into the run's audio
// sink at the bell's volume. Where no sink starts (no audio output on the machine) the test is skipped with that
// reason; it never gates the other suites (label "media").

#include "tellaro_app/workspace/messaging/qvo_notification_button.h"

#include "test_support/await_task.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

#include <gtest/gtest.h>

namespace tlr {
namespace {

using namespace std::chrono_literals;

TEST(NotificationSound, TheRealSoundEffectLoadsTheAssetAndPlaysIt) {
    ASSERT_TRUE(QFile::exists(QStringLiteral(":/assets/sounds/qvo_notification.wav")));
    if (QMediaDevices::audioOutputs().isEmpty()) {
        GTEST_SKIP() << "no audio sink started on this machine: no output device to play into";
    }
    QSoundEffect effect;
    effect.setSource(QUrl(QStringLiteral("qrc:/assets/sounds/qvo_notification.wav")));
    effect.setVolume(static_cast<float>(QvoNotificationButton::kVolume));
    ASSERT_TRUE(test::waitUntil(
        [&] { return effect.status() == QSoundEffect::Ready || effect.status() == QSoundEffect::Error; }, 10s));
    ASSERT_EQ(effect.status(), QSoundEffect::Ready);
    effect.play();
    ASSERT_TRUE(test::waitUntil([&] { return effect.isPlaying(); }, 5s));
    EXPECT_TRUE(test::waitUntil([&] { return !effect.isPlaying(); }, 5s)) << "the tone is short";

    // The bell's own player takes the same path and never reports a failure.
    auto player = makeSoundEffectPlayer();
    player->play(QStringLiteral("assets/sounds/qvo_notification.wav"), QvoNotificationButton::kVolume);
    test::waitUntil([] { return false; }, 600ms);
}

} // namespace
} // namespace tlr
