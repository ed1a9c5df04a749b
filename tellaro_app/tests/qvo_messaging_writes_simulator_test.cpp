// The messaging screen's writes against the store simulator process, signed in as the demo's first employee:
// a text and an image are sent and appear once, the demo voice message plays, an undecided send is verified
// from the panel and appears once, a resumed upload sends its file again under the same operation, and a
// deletion removes its message.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/messaging/qvo_message_media.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "test_support/fake_audio_player.h"
#include "test_support/picked_files.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_message_audio.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <deque>
#include <stdexcept>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the messaging screen's sends, uploads, checks of undecided sends and deletions against a
// simulator process. Scripted dialogs replace the real ones: a test queues its confirmations and
// picked files before the action that asks for them. start() pairs and signs in, builds the hub
// and the screen on virtual timers and opens the long conversation. A test then awaits an action
// of the screen, calls settle() so that the reads it set off have ended, and looks at the screen's
// state. Polls come when a test advances the timers by pollDelay().
class SimulatorChatDialogs final : public QvoChatDialogs {
public:
    // The text is recorded before the answer is picked, so asked also holds the confirmations that
    // were refused.
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override {
        asked.push_back(confirmation.text);
        // front() on an empty deque is undefined, hence the check first. With nothing queued the
        // answer is false, so a confirmation the test did not expect is refused.
        bool answer = !answers.empty() && answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        co_return answer;
    }
    // Each call uses up one queued vector, which stands for one dialog. With none queued the
    // result is empty, as when a dialog is closed without a choice. The group and the flag asked
    // for are ignored.
    QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup, bool) override {
        std::vector<QvoPickedFile> answer;
        if (!files.empty()) {
            answer = files.front();
            files.pop_front();
        }
        co_return answer;
    }
    // Nothing opens here, so no window can stay up and hold the test.
    void showImage(QByteArray, QWidget*) override {}
    std::deque<bool> answers;
    std::deque<std::vector<QvoPickedFile>> files;
    std::vector<QString> asked;
};

// Real PNG bytes, not a dummy string: the first test loads the sent photo back through the media
// store and expects it to reach the loaded state.
QByteArray pngPhoto() {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(0x2F, 0x9E, 0x44));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The kind and peer_id must agree with the keys used below: typeDraft() looks for a field ending
// in "client:client:100", and the draft check uses the same key.
const json kLongThread = {{"kind", "client"}, {"peer_id", 100}, {"name", "Client 1"},
                          {"preview", ""},    {"last_at", ""},  {"unread", 0}};

class ChatWritesAgainstTheSimulatorTest : public SignInTest {
protected:
    // The order matters. The screen was given a reference to the hub, so host, which holds the
    // screen, goes before the hub is disposed and released. Only then is the voice folder checked,
    // and the base fixture comes last.
    void TearDown() override {
        host.reset();
        if (hub) {
            hub->dispose();
        }
        hub.reset();
        // Objects released with deleteLater() wait for an event loop that no longer runs here.
        // Sending their events now deletes them before the folder check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The voice message folders are made under voiceBase, so one left behind after the screen
        // is gone fails the test that played it.
        EXPECT_TRUE(QDir(voiceBase.path())
                        .entryList({QStringLiteral("tlr-chat-voice-*")}, QDir::Dirs | QDir::NoDotAndDotDot)
                        .isEmpty());
        SignInTest::TearDown();
    }

    // The options go to the simulator's command line, so a test picks the server's behaviour
    // before anything connects.
    void start(const QStringList& options = {}) {
        if (!voiceBase.isValid()) {
            // Thrown, not asserted: the test must stop here, not go on with voice files in the current folder.
            throw std::runtime_error("the voice messages' folder could not be made: " +
                                     voiceBase.errorString().toStdString());
        }
        simulator = std::make_unique<SimulatorRun>(path("simulator"), options);
        auto& c = make();
        awaitTask(c.initialize());
        // Pairing uses the code, PIN and address of this simulator and comes before the login. The
        // hub is built once the session exists.
        awaitTask(c.pair(simulator->pairingCode(), QStringLiteral("Caisse 01"), simulator->pin(), simulator->url()));
        awaitTask(c.login(simulator->username(), simulator->password()));
        ASSERT_TRUE(c.session());
        hub = std::make_unique<QvoMessageHub>(c, timers);
        // The hub's start talks to a real process, so this waits in real time even though the
        // hub's timers are virtual.
        ASSERT_TRUE(waitUntil([&] { return hub->counts().has_value() && !hub->starting(); }, 20s));
        host = std::make_unique<QWidget>();
        host->resize(1200, 900);
        auto* pages = new PageStack(host.get(), host.get());
        QvoMessagingScreen::Services services;
        services.timers = timers;
        services.lifecycle = new AppLifecycle(false, host.get());
        services.pages = pages;
        services.dialogs = dialogs;
        services.audioPlayers = players;
        // Sends the voice files to this test's own folder, where TearDown() can see what is left
        // of them.
        services.folders = std::make_shared<TempFolders>(voiceBase.path());
        screen = new QvoMessagingScreen(c, *hub, services);
        pages->push(screen);
        host->show();
        settle();
        // The first settle() lets the contact list finish, so opening the conversation does not
        // overlap the screen's own first reads.
        screen->select("client", kLongThread);
        settle();
    }

    // All the flags must be quiet in the same check, since the end of one request can start
    // another: a send is followed by reads, and a read by a receipt. It gives up after 20 real
    // seconds.
    void settle() {
        ASSERT_TRUE(waitUntil(
            [this] {
                // Looked up again at each check, so the wait follows the area that is current at
                // that moment.
                const auto& s = screen->areaState(screen->currentArea());
                return !s.contactsLoading && !s.threadLoading && !s.olderLoading && !s.restoring &&
                       !screen->selecting() && !screen->pendingLoading() && !screen->busy() && !screen->reading() &&
                       !hub->loading() && hub->writes().isFinished();
            },
            20s));
        // Lets the events queued by the last change reach the widgets before the test looks at
        // them.
        spinEventLoop(std::chrono::milliseconds(20));
    }

    // Goes through the real input field, so the screen learns the text as it would from typing.
    // The field's name contains the conversation's key, so this works while kLongThread is open.
    void typeDraft(const QString& text) {
        auto* field = host->findChild<QPlainTextEdit*>(QStringLiteral("chat-draft-client:client:100"));
        ASSERT_NE(field, nullptr);
        field->setPlainText(text);
        spinEventLoop(std::chrono::milliseconds(10));
    }

    // Counts exact matches instead of looking for one, so a message that shows both as sent and as
    // polled gives 2 and fails the checks for 1.
    std::int64_t countWithText(const std::string& text) const {
        const auto& list = screen->areaState("client").messages;
        return std::count_if(list.begin(), list.end(), [&](const json& m) { return m.value("text", "") == text; });
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<QvoMessageHub> hub;
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::shared_ptr<SimulatorChatDialogs> dialogs = std::make_shared<SimulatorChatDialogs>();
    std::shared_ptr<FakeAudioPlayers> players = std::make_shared<FakeAudioPlayers>();
    // Removes itself with the fixture, which is after TearDown() has looked inside.
    QTemporaryDir voiceBase;
    std::unique_ptr<QWidget> host;
    // Becomes null when host deletes the screen, so it does not dangle during TearDown().
    QPointer<QvoMessagingScreen> screen;
};

TEST_F(ChatWritesAgainstTheSimulatorTest, SendsATextAndAnImagePlaysTheDemoVoiceAndDeletes) {
    start();
    // A reference to the screen's live state, not a copy: the checks below see each change without
    // asking again.
    const auto& client = screen->areaState("client");
    ASSERT_EQ(client.messages.size(), 50u) << client.threadError.value_or(QString()).toStdString();

    // The demo voice message, last of the long conversation, through the fake player.
    const json voice = client.messages.back();
    ASSERT_EQ(voice.value("type", ""), "audio");
    awaitTask(screen->toggleVoice("client", voice.at("id").get<std::int64_t>()));
    ASSERT_NE(players->last(), nullptr) << screen->status().value_or(QString()).toStdString();
    EXPECT_EQ(players->last()->playedMime, QStringLiteral("audio/wav"));
    EXPECT_TRUE(screen->audio()->playing());

    typeDraft(QStringLiteral("Bonjour depuis la caisse"));
    awaitTask(screen->_send());
    settle();
    EXPECT_FALSE(screen->status().has_value()) << screen->status().value_or(QString()).toStdString();
    EXPECT_EQ(countWithText("Bonjour depuis la caisse"), 1);
    // The sent text is already in the list. The poll reads the conversation again, and the same
    // message must not be added a second time.
    timers->advance(screen->pollDelay());
    settle();
    EXPECT_EQ(countWithText("Bonjour depuis la caisse"), 1) << "the poll brings it once";

    // Queued before _choose(), which would otherwise get an empty selection. The backslashes give
    // the path the form it has on Windows.
    dialogs->files.push_back({pickedBytes(QStringLiteral("C:\\Users\\caisse\\photo.png"), pngPhoto())});
    awaitTask(screen->_choose("image"));
    // Typed after the photo is attached, so both leave as one message: the entry found by this
    // text has the type "image".
    typeDraft(QStringLiteral("La photo"));
    awaitTask(screen->_send());
    settle();
    EXPECT_FALSE(screen->status().has_value()) << screen->status().value_or(QString()).toStdString();
    ASSERT_EQ(countWithText("La photo"), 1);
    // The result needs no check against end(), because the count just above has shown that one
    // such message exists.
    const auto sentPhoto = std::find_if(client.messages.begin(), client.messages.end(),
                                        [](const json& m) { return m.value("text", "") == "La photo"; });
    EXPECT_EQ(sentPhoto->value("type", ""), "image");
    // Copied out now, since the next poll may change the list and leave the iterator invalid.
    const std::int64_t photoId = sentPhoto->at("id").get<std::int64_t>();
    EXPECT_TRUE(screen->attachments().empty());
    timers->advance(screen->pollDelay());
    settle();
    EXPECT_EQ(countWithText("La photo"), 1);
    QvoMessageMediaStore* media = screen->mediaStore("client");
    ASSERT_NE(media, nullptr);
    // Starts the loading. The wait then ends on any state other than loading, and the check after
    // it tells success from failure.
    media->image(photoId);
    ASSERT_TRUE(waitUntil([&] { return media->find(photoId)->state != QvoMessageMediaStore::State::loading; }, 20s));
    EXPECT_EQ(media->find(photoId)->state, QvoMessageMediaStore::State::loaded);

    // The deletion of the text sent.
    const auto text = std::find_if(client.messages.begin(), client.messages.end(),
                                   [](const json& m) { return m.value("text", "") == "Bonjour depuis la caisse"; });
    ASSERT_NE(text, client.messages.end());
    // Without this queued answer the confirmation would be refused and the message would stay.
    dialogs->answers.push_back(true);
    awaitTask(screen->_delete(*text));
    settle();
    EXPECT_EQ(countWithText("Bonjour depuis la caisse"), 0);
    // The first count could be satisfied by a removal on the screen alone. Reading again from the
    // server shows that the message is gone there too.
    screen->refreshNow();
    settle();
    EXPECT_EQ(countWithText("Bonjour depuis la caisse"), 0) << "gone on the server too";
    EXPECT_FALSE(screen->status().has_value()) << screen->status().value_or(QString()).toStdString();
}

// The option leaves the send without a confirmed result. It must then stay as one pending request
// that blocks further sends until _resume() settles it, without making a second message.
TEST_F(ChatWritesAgainstTheSimulatorTest, AnUndecidedSendIsVerifiedFromThePanelAndAppearsOnce) {
    start({QStringLiteral("--chat-undecided")});
    typeDraft(QStringLiteral("Envoi incertain"));
    awaitTask(screen->_send());
    settle();
    EXPECT_EQ(screen->status().value_or(QString()),
              QStringLiteral("Envoi non confirmé. Vérifiez la même demande avant de réessayer."));
    ASSERT_EQ(screen->pending().size(), 1u);
    EXPECT_FALSE(screen->_canSend());
    // A copy, because _resume() empties the pending list while it is still using this request.
    const json pending = screen->pending().front();
    awaitTask(screen->_resume(pending));
    settle();
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("Message envoyé."));
    EXPECT_TRUE(screen->pending().empty());
    EXPECT_EQ(countWithText("Envoi incertain"), 1);
    // The key is the area, then the kind and peer of the conversation. Once the send is confirmed,
    // its draft must be gone from the hub as well.
    EXPECT_FALSE(hub->drafts().contains("client:client:100"));
    EXPECT_TRUE(screen->_canSend());
}

// With the second option the simulator wants the file again when the send is verified, so
// _resume() opens a second file dialog.
TEST_F(ChatWritesAgainstTheSimulatorTest, AResumedUploadSendsItsFileAgainUnderTheSameOperation) {
    start({QStringLiteral("--chat-undecided"), QStringLiteral("--chat-need-file")});
    dialogs->files.push_back({pickedBytes(QStringLiteral("C:/Users/caisse/premier.png"), pngPhoto())});
    awaitTask(screen->_choose("image"));
    typeDraft(QStringLiteral("Photo à vérifier"));
    awaitTask(screen->_send());
    settle();
    ASSERT_EQ(screen->pending().size(), 1u) << screen->status().value_or(QString()).toStdString();
    const json pending = screen->pending().front();
    EXPECT_EQ(pending.at("request").value("name", ""), "premier.png");
    // The same bytes under another file name. The pending request still carries the first name,
    // which shows that it was kept from the original send.
    dialogs->files.push_back({pickedBytes(QStringLiteral("C:/Users/caisse/encore.png"), pngPhoto())});
    awaitTask(screen->_resume(pending));
    settle();
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("Message envoyé."));
    EXPECT_TRUE(screen->pending().empty());
    EXPECT_EQ(countWithText("Photo à vérifier"), 1);
    EXPECT_TRUE(screen->attachments().empty());
}

} // namespace
} // namespace tlr::test
