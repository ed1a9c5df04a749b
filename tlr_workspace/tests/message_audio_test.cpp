// The voice message player over the hub's media and a fake platform player: one message at a time, one
// private folder per playing message, and every late step of a replaced playback without effect.

#include "hub_fixture.h"

#include "test_support/fake_audio_player.h"
#include "tlr_workspace/qvo_message_audio.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr::test {
namespace {

nlohmann::json voice(std::int64_t id, std::optional<std::string> mime = "audio/ogg") {
    // Without a mime the key is absent rather than null, which the test of unsupported types
    // relies on.
    nlohmann::json message = {{"id", id}, {"type", "audio"}};
    if (mime) {
        message["mime"] = *mime;
    }
    return message;
}

class MessageAudioTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        ASSERT_TRUE(base.isValid());
        // The standing media reply changes from the PNG of the base fixture to Ogg bytes, so a
        // voice message gets content of its declared type.
        answerMedia(Reply::raw(200, oggBytes(), "audio/ogg"));
        makeHub();
        players = std::make_shared<FakeAudioPlayers>();
        audio = std::make_unique<QvoMessageAudio>(*hub, players, std::make_shared<TempFolders>(base.path()));
        // The player is its own context object, so the connection ends with it. The counter lets a
        // test check that a step did or did not notify.
        QObject::connect(audio.get(), &QvoMessageAudio::changed, audio.get(), [this] { ++notifications; });
    }
    void TearDown() override {
        // The player goes before the hub it was built on. The pointer can still be null if SetUp
        // stopped at an assertion, and a test may have disposed it already, so dispose() has to
        // accept a second call.
        if (audio) {
            audio->dispose();
            audio.reset();
        }
        settleEvents();
        // Checked after every test, so a path that leaves a folder behind fails here even when the
        // test itself does not look for it.
        EXPECT_TRUE(voiceFolders().isEmpty()) << "every message folder went";
        HubTest::TearDown();
    }

    QStringList voiceFolders() const {
        return QDir(base.path()).entryList({QStringLiteral("tlr-chat-voice-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    void play(std::int64_t id, std::optional<std::string> mime = "audio/ogg") {
        // Waits for the whole toggle. The same id again pauses or resumes, while another id
        // replaces the current message.
        awaitTask(audio->toggle("client", "client", 12, voice(id, std::move(mime))));
    }

    // Declared before the player, and so destroyed after it: the base folder outlives the message
    // folders inside it.
    QTemporaryDir base;
    std::shared_ptr<FakeAudioPlayers> players;
    std::unique_ptr<QvoMessageAudio> audio;
    int notifications = 0;
};

TEST_F(MessageAudioTest, PlaysTheMessageFromItsOwnFolderThenPausesAndResumesIt) {
    // The three calls with id 3 take the three branches of toggle: load and play, pause, resume.
    // The key joins the arguments of the call and the message id, here client, client, 12 and 3.
    play(3);
    EXPECT_EQ(audio->activeKey(), "client:client:12:3");
    EXPECT_FALSE(audio->loading());
    EXPECT_TRUE(audio->playing());
    FakeAudioPlayer* player = players->last();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->playedMime, QStringLiteral("audio/ogg"));
    ASSERT_EQ(voiceFolders().size(), 1);
    EXPECT_EQ(player->playedPath, QDir(base.path()).filePath(voiceFolders()[0]) + QStringLiteral("/message.ogg"));
    EXPECT_EQ(readBytes(player->playedPath), QByteArray::fromStdString(oggBytes())) << "written whole";

    play(3);
    EXPECT_FALSE(audio->playing());
    play(3);
    EXPECT_TRUE(audio->playing());
    EXPECT_EQ(player->calls, (std::vector<std::string>{"play", "pause", "resume"}));
    EXPECT_EQ(players->made.size(), 1u) << "the same player throughout";
}

// Both toggles start before either is awaited, so the second replaces the first during its load.
// The second is awaited first, which leaves the first to end late, when it must not take over the
// active key or leave a folder.
TEST_F(MessageAudioTest, TwoMessagesAtOnceLeaveOnlyTheSecondPlayingWithOnlyItsFolder) {
    auto first = audio->toggle("client", "client", 12, voice(1));
    auto second = audio->toggle("client", "client", 12, voice(2));
    awaitTask(std::move(second));
    awaitTask(std::move(first));
    settleEvents();
    EXPECT_EQ(audio->activeKey(), "client:client:12:2");
    EXPECT_TRUE(audio->playing());
    EXPECT_EQ(players->alive(), 1);
    EXPECT_EQ(voiceFolders().size(), 1);
    ASSERT_NE(players->last(), nullptr);
    EXPECT_TRUE(QFile::exists(players->last()->playedPath));

    // Another message once one plays: the first player and its folder go before the next plays.
    const QString firstPath = players->last()->playedPath;
    play(4);
    settleEvents();
    EXPECT_EQ(audio->activeKey(), "client:client:12:4");
    EXPECT_FALSE(QFile::exists(firstPath));
    EXPECT_EQ(voiceFolders().size(), 1);
    EXPECT_EQ(players->alive(), 1);
}

TEST_F(MessageAudioTest, ATypeOutsideTheTableFailsAndWritesNothing) {
    // One type that is present but unsupported and one that is missing; both have to end in the
    // same error.
    for (const std::optional<std::string>& mime :
         {std::optional<std::string>("audio/flac"), std::optional<std::string>()}) {
        try {
            play(5, mime);
            // Reached only when play() does not throw. It records the failure without leaving the
            // loop, so the second case still runs.
            ADD_FAILURE() << "no failure";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "qvo_chat_audio");
            EXPECT_EQ(e.message(), "Ce fichier audio ne peut pas être ouvert.");
            EXPECT_FALSE(e.retryable());
        }
        EXPECT_FALSE(audio->activeKey().has_value());
        EXPECT_FALSE(audio->loading());
        EXPECT_TRUE(voiceFolders().isEmpty());
        EXPECT_TRUE(players->made.empty());
    }
    // The extension comes from a table, as it cannot be cut from the type: audio/mp4 gives m4a and
    // audio/3gpp gives 3gp.
    EXPECT_EQ(QvoMessageAudio::extensionFor("audio/x-wav"), QStringLiteral("wav"));
    EXPECT_EQ(QvoMessageAudio::extensionFor("audio/3gpp"), QStringLiteral("3gp"));
    EXPECT_EQ(QvoMessageAudio::extensionFor("audio/mp4"), QStringLiteral("m4a"));
}

TEST_F(MessageAudioTest, APlayerThatCannotStartStopsAndPassesItsFailureOn) {
    // The fake fails at the play step, after the media was fetched. The caller gets the error, and
    // the key, the player and the folder must all be gone as after a stop.
    players->failNextPlay = true;
    EXPECT_THROW(play(6), DomainError);
    settleEvents();
    EXPECT_FALSE(audio->activeKey().has_value());
    EXPECT_FALSE(audio->hasPlayer());
    EXPECT_TRUE(voiceFolders().isEmpty());
}

TEST_F(MessageAudioTest, ReportsDurationAndPositionAndCompletionSetsThePositionToTheDuration) {
    play(7);
    FakeAudioPlayer* player = players->last();
    ASSERT_NE(player, nullptr);
    const int before = notifications;
    player->emitDuration(75'000);
    player->emitPosition(9'000);
    EXPECT_EQ(audio->durationMs(), 75'000);
    EXPECT_EQ(audio->positionMs(), 9'000);
    EXPECT_GT(notifications, before);
    // The position is 30,000 right after the seek although the fake emitted no position event, so
    // the player sets it itself.
    awaitTask(audio->seek(30'000));
    EXPECT_EQ(player->seekedTo, 30'000);
    EXPECT_EQ(audio->positionMs(), 30'000);
    // Completion moves the position from 30,000 to the duration of 75,000 and keeps the key.
    player->emitCompleted();
    EXPECT_FALSE(audio->playing());
    EXPECT_EQ(audio->positionMs(), 75'000);
    EXPECT_EQ(audio->activeKey(), "client:client:12:7") << "finished, not stopped";

    // An error event of the backend after the start stops without a message.
    player->emitFailed(QStringLiteral("decoder"));
    settleEvents();
    EXPECT_FALSE(audio->activeKey().has_value());
    EXPECT_TRUE(voiceFolders().isEmpty());
}

TEST_F(MessageAudioTest, AChangeOfEmployeeStopsThePlayback) {
    play(8);
    ASSERT_TRUE(audio->playing());
    // Nothing is called on the audio player here: the notification sent by signIn() has to reach
    // it and stop the message.
    signIn("session-2", "employee-2");
    settleEvents();
    EXPECT_FALSE(audio->activeKey().has_value());
    EXPECT_FALSE(audio->playing());
    EXPECT_EQ(audio->durationMs(), 0);
    EXPECT_FALSE(audio->hasPlayer());
    EXPECT_TRUE(voiceFolders().isEmpty());
    EXPECT_EQ(players->alive(), 0);
}

TEST_F(MessageAudioTest, DisposingWhileLoadingMakesNoPlayerAndPlaysNothingMore) {
    // The delay of 300 ms keeps the media request open, so dispose() falls in the middle of the
    // load.
    answerMedia(std::move(Reply::raw(200, oggBytes(), "audio/ogg").delayed(std::chrono::milliseconds(300))));
    auto pending = audio->toggle("client", "client", 12, voice(9));
    ASSERT_TRUE(audio->loading());
    audio->dispose();
    // The toggle still has to finish after disposal; otherwise this wait would not end.
    awaitTask(std::move(pending));
    settleEvents();
    EXPECT_TRUE(players->made.empty());
    EXPECT_TRUE(voiceFolders().isEmpty());
    // Taken after disposal, so the comparison below shows that the ignored play(10) does not even
    // notify.
    const int before = notifications;
    play(10);
    EXPECT_TRUE(players->made.empty()) << "nothing plays after disposal";
    EXPECT_EQ(notifications, before);
}

TEST_F(MessageAudioTest, PausingWhileLoadingCancelsTheLoad) {
    answerMedia(std::move(Reply::raw(200, oggBytes(), "audio/ogg").delayed(std::chrono::milliseconds(200))));
    auto pending = audio->toggle("client", "client", 12, voice(11));
    awaitTask(audio->pause());
    // Checked before the pending toggle is awaited: the pause clears the key itself and does not
    // wait for the media to arrive.
    EXPECT_FALSE(audio->activeKey().has_value());
    awaitTask(std::move(pending));
    settleEvents();
    EXPECT_TRUE(players->made.empty());
    EXPECT_TRUE(voiceFolders().isEmpty());
}

} // namespace
} // namespace tlr::test
