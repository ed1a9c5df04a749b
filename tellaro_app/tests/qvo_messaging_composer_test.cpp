// The writing side of the messaging screen against the fake store server: the composer and its gate, drafts
// and attachments, the send by command or upload, the operations to verify, their verification and the
// deletion of a message.

#include "qvo_messaging_fixture.h"

#include "test_support/job_gate.h"
#include "tlr_workspace/qvo_message_audio.h"

#include <QPlainTextEdit>
#include <QToolButton>
#include <QtEndian>

namespace tlr::chat_test {
namespace {

// Starts from the fixture's own-side message and overrides its text and type. Anything but "text"
// also gets has_media and a mime, "image/jpeg" for an image and "audio/ogg" for every other type,
// so the screen has media to deal with. The conversation the answer is for is named by applied(),
// which wraps this message.
json sentMessage(std::int64_t id, const std::string& text = "Bonjour", std::int64_t peer = 1,
                 const std::string& type = "text") {
    json message = chatMessage(id, true);
    message["text"] = text;
    message["type"] = type;
    if (type != "text") {
        message["has_media"] = true;
        message["mime"] = type == "image" ? "image/jpeg" : "audio/ogg";
    }
    (void)peer;
    return message;
}

// Wraps a message in the envelope of a settled send, with area, kind and peer_id beside it. The
// defaults name the client conversation 1 that the tests open; another peer makes an answer that
// does not belong to the open conversation, which the screen must refuse.
json applied(const json& message, std::int64_t peer = 1, const std::string& area = "client",
             const std::string& kind = "client") {
    return {{"state", "applied"}, {"data", {{"area", area}, {"kind", kind}, {"peer_id", peer}, {"message", message}}}};
}

// One row of the operations answer, also handed straight to _resume. The action decides whether
// the messaging screen lists it and under which title; the state decides whether closing is
// offered.
json operation(const std::string& id, const std::string& action, const std::string& state, json request) {
    return {{"operation_id", id}, {"action", action}, {"state", state}, {"request", std::move(request)}};
}

// The chat upload body read back: the metadata and the file.
struct UploadBody {
    // Length in bytes of the JSON metadata alone: neither these four leading bytes nor the file
    // are counted.
    std::uint32_t length = 0;
    // Ordered, because plain json sorts its keys and the order in which the screen wrote them
    // could no longer be checked.
    nlohmann::ordered_json metadata;
    std::string file;
};

// Splits the body into a four-byte big-endian length, that many bytes of JSON, then the file up to
// the end. With a length of 150 the JSON takes bytes 4 to 153 and the file starts at 154. A body
// under four bytes gives an empty result, and malformed JSON gives a discarded value instead of an
// exception, so the test's own expectations report the failure.
UploadBody readUpload(const std::string& body) {
    UploadBody read;
    if (body.size() < 4) {
        return read;
    }
    read.length = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(body.data()));
    read.metadata = nlohmann::ordered_json::parse(body.substr(4, read.length), nullptr, false);
    read.file = body.substr(4 + read.length);
    return read;
}

// Keys in the order they were sent; comparing the result with a vector checks the order as well as
// the names.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Gives the composer tests a conversation that accepts uploads and deletions, and helpers that act
// and then let the screen settle, so that a test can check widgets right after a call.
class ComposerTest : public ChatWritingTest {
protected:
    void SetUp() override {
        ChatWritingTest::SetUp();
        // Three messages, ids 1 to 3. The answer is set before any test calls open(), so the first
        // thread loaded already carries both rights; tests that count or delete messages rely on
        // these ids.
        setThread(Reply::ok(threadAnswer(messages(1, 3), {{"can_upload", true}, {"can_delete", true}})));
    }
    // The object name ends with the same area:kind:peer key that hub->drafts() uses, for example
    // "client:client:1", so a field is found for one exact conversation.
    QPlainTextEdit* draftField(std::int64_t peer = 1, const std::string& area = "client",
                               const std::string& kind = "client") {
        return find<QPlainTextEdit>(
            QString::fromStdString("chat-draft-" + area + ":" + kind + ":" + std::to_string(peer)));
    }
    // Searches under the composer of the area shown now, so the button returned changes after
    // setTab. The composer itself must exist; only a missing button comes back as null.
    QPushButton* sendButton() {
        const QString area = QString::fromStdString(screen->currentArea());
        return find<QWidget>(QStringLiteral("chat-composer-") + area)->findChild<QPushButton*>("chat-send");
    }
    // Replaces the whole draft rather than adding to it, then runs the events so that the screen
    // has seen the change. A missing field ends this helper only: the calling test goes on with
    // the failure recorded.
    void type(const QString& text, std::int64_t peer = 1) {
        QPlainTextEdit* field = draftField(peer);
        ASSERT_NE(field, nullptr);
        field->setPlainText(text);
        settleEvents();
    }
    void attach(const QString& path, std::int64_t bytes, const std::string& kind = "image") {
        // The file has to be queued before _choose runs, since the fake dialog answers from this
        // list and an empty list counts as a cancelled dialog. The content is the letter j
        // repeated, which makes the uploaded bytes easy to compare.
        dialogs->fileAnswers.push_back({test::pickedBytes(path, QByteArray(bytes, 'j'))});
        awaitTask(screen->_choose(kind));
        settleEvents();
    }
    void send() {
        awaitTask(screen->_send());
        settleScreen();
    }
    // Counts instead of searching, so that a message added twice shows up as 2. It reads the
    // client area only, and a message without an id counts as id 0.
    std::int64_t countOfId(std::int64_t id) const {
        const auto& list = screen->areaState("client").messages;
        return std::count_if(list.begin(), list.end(), [id](const json& m) { return m.value("id", 0) == id; });
    }
};

// Follows one composer from unsendable to sent. Blank text disables the button but not the field,
// a file alone is enough to enable it, and having a file is what moves the send from the command
// route to the upload route, even with no text.
TEST_F(ComposerTest, SpacesAloneCannotSendButAnAttachmentSendsAnEmptyMessageAsAnUpload) {
    open();
    selectFirst();
    type(QStringLiteral("   \n  "));
    ASSERT_NE(sendButton(), nullptr);
    EXPECT_FALSE(sendButton()->isEnabled());
    EXPECT_TRUE(draftField()->isEnabled());

    attach(QStringLiteral("C:/Users/caisse/a b.jpg"), 1000);
    EXPECT_TRUE(find<QWidget>("chat-attachment-client")->isVisible());
    EXPECT_TRUE(sendButton()->isEnabled());
    screenshot(QStringLiteral("attachment-line-fr"));
    answer(uploadReply, Reply::ok(applied(sentMessage(10, "", 1, "image"))));
    send();

    const auto uploads = requestsTo("chat-upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(requestsTo("command").empty());
    EXPECT_EQ(uploads[0].header("content-type"), "application/vnd.solbury.chat");
    const UploadBody body = readUpload(uploads[0].body);
    // The exact list, in order: a key added, dropped or moved by the screen fails here. The
    // message key is present even when its text is empty.
    EXPECT_EQ(keysOf(body.metadata), (std::vector<std::string>{"operation_id", "created_at", "area", "kind", "peer_id",
                                                               "message", "media_kind"}));
    EXPECT_EQ(body.metadata["message"], "");
    EXPECT_EQ(body.metadata["media_kind"], "image");
    EXPECT_EQ(body.metadata["peer_id"], 1);
    EXPECT_EQ(body.file, std::string(1000, 'j'));
    // Nothing may stand between or after the three parts: 4 bytes of length, the metadata, then
    // the 1000 bytes of the file. The content-length header must give the same sum.
    EXPECT_EQ(uploads[0].body.size(), 1000u + body.length + 4u);
    EXPECT_EQ(uploads[0].header("content-length"), std::to_string(1000u + body.length + 4u));
    // Only the part after the space is looked for, so the check does not depend on how the header
    // writes the space in "a b.jpg".
    EXPECT_NE(uploads[0].header("x-qvo-file-name").find("b.jpg"), std::string::npos);
    EXPECT_EQ(uploads[0].header("x-qvo-file-name").find("caisse"), std::string::npos) << "no folder travels";
    EXPECT_EQ(countOfId(10), 1);
    EXPECT_TRUE(screen->attachments().empty());
    EXPECT_FALSE(find<QWidget>("chat-attachment-client")->isVisible());
}

// The name is first checked as a plain function, with forward slashes, backslashes and no folder
// at all, then through a real send, to show that the header is built from that same last segment.
TEST_F(ComposerTest, UploadNamesAreTheLastSegmentOfEitherKindOfPath) {
    EXPECT_EQ(QvoMessagingScreen::uploadName(QStringLiteral("C:/Users/caisse/a b.jpg")), QStringLiteral("a b.jpg"));
    EXPECT_EQ(QvoMessagingScreen::uploadName(QStringLiteral("C:\\u\\y.jpg")), QStringLiteral("y.jpg"));
    EXPECT_EQ(QvoMessagingScreen::uploadName(QStringLiteral("/home/caisse/z.png")), QStringLiteral("z.png"));
    EXPECT_EQ(QvoMessagingScreen::uploadName(QStringLiteral("nu.png")), QStringLiteral("nu.png"));

    open();
    selectFirst();
    attach(QStringLiteral("C:\\u\\y.jpg"), 10);
    answer(uploadReply, Reply::ok(applied(sentMessage(11, "", 1, "image"))));
    send();
    const auto uploads = requestsTo("chat-upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("x-qvo-file-name"), "y.jpg");
}

// The limit is inclusive: 4 × 1024 × 1024 = 4,194,304 bytes is accepted without a status, and one
// byte more is refused. The refusal must come before the stored attachment is replaced, otherwise
// the user would lose the earlier file.
TEST_F(ComposerTest, TheAttachmentLimitIsFourMebibytesAndAnOversizedFileKeepsTheEarlierOne) {
    open();
    selectFirst();
    attach(QStringLiteral("C:/x/exact.jpg"), 4'194'304);
    ASSERT_EQ(screen->attachments().size(), 1u);
    EXPECT_FALSE(screen->status().has_value());
    attach(QStringLiteral("C:/x/big.jpg"), 4'194'305);
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("La pièce jointe dépasse 4 Mo."));
    ASSERT_EQ(screen->attachments().size(), 1u);
    EXPECT_EQ(screen->attachments().begin()->second.name, QStringLiteral("exact.jpg"));
    // A cancelled dialog changes nothing.
    awaitTask(screen->_choose("audio"));
    EXPECT_EQ(screen->attachments().begin()->second.name, QStringLiteral("exact.jpg"));
    // "audio" was asked for in the cancelled dialog, so this catches a kind recorded before a file
    // was really chosen: the image would then be uploaded as audio.
    EXPECT_EQ(screen->attachmentKinds().begin()->second, "image");
}

// 3999 letters plus "bcd" would make 4002, so only the b fits and c and d are cut. The draft kept
// by the hub must be the cut text too, since it is what a reopened screen shows.
TEST_F(ComposerTest, TypingStopsAtFourThousandCharacters) {
    open();
    selectFirst();
    QPlainTextEdit* field = draftField();
    ASSERT_NE(field, nullptr);
    field->setPlainText(QString(3999, QLatin1Char('a')));
    // setPlainText leaves the cursor at the start; without this move the letters would be inserted
    // in front and the last character would say nothing about the cut.
    field->moveCursor(QTextCursor::End);
    field->insertPlainText(QStringLiteral("bcd"));
    settleEvents();
    EXPECT_EQ(field->toPlainText().size(), 4000);
    EXPECT_TRUE(field->toPlainText().endsWith(QLatin1Char('b')));
    EXPECT_EQ(hub->drafts().at("client:client:1").size(), 4000);
}

// Compares the lists of both areas, then checks that the dialog really receives the client one. An
// extension offered in the wrong area fails on one side or the other.
TEST_F(ComposerTest, OnlyTheDeliveryAreaOffersGifAndTheExtraAudioTypes) {
    const QStringList clientImages = QvoMessagingScreen::_attachmentExtensions("client", "image");
    const QStringList deliveryImages = QvoMessagingScreen::_attachmentExtensions("delivery", "image");
    const QStringList clientAudio = QvoMessagingScreen::_attachmentExtensions("client", "audio");
    const QStringList deliveryAudio = QvoMessagingScreen::_attachmentExtensions("delivery", "audio");
    EXPECT_FALSE(clientImages.contains(QStringLiteral("gif")));
    EXPECT_TRUE(deliveryImages.contains(QStringLiteral("gif")));
    for (const char* extension : {"wav", "amr", "3gp", "3gpp", "mp4"}) {
        EXPECT_FALSE(clientAudio.contains(QLatin1String(extension))) << extension;
        EXPECT_TRUE(deliveryAudio.contains(QLatin1String(extension))) << extension;
    }
    // A kind other than "image" falls to the audio list, so a mistyped kind gives audio files and
    // no error.
    EXPECT_EQ(QvoMessagingScreen::_attachmentExtensions("client", "anything"), clientAudio);

    open();
    selectFirst();
    // No file is queued, so the dialog is cancelled; the group it was opened with is still
    // recorded, and that is all this part needs. The last check requires the choice of a single
    // file.
    awaitTask(screen->_choose("audio"));
    ASSERT_EQ(dialogs->groups.size(), 1u);
    EXPECT_EQ(dialogs->groups[0].label, QStringLiteral("Fichiers audio"));
    EXPECT_EQ(dialogs->groups[0].extensions, clientAudio);
    EXPECT_FALSE(dialogs->multiples[0]);
}

// Drafts live in the hub and are keyed by conversation, so they outlast the screen; attachments
// belong to the screen and are lost with it. The test goes from conversation 1 to 2, through the
// other tab and back, then replaces the screen.
TEST_F(ComposerTest, DraftsSurviveSwitchesAndAReopenedScreenAttachmentsOnlyTheSwitches) {
    open();
    selectFirst();
    type(QStringLiteral("Pour Client 1"));
    attach(QStringLiteral("C:/x/one.jpg"), 10);
    // The thread answer has to name the conversation about to be selected, so it changes to peer 2
    // here and back to the default before conversation 1 is selected again.
    setThread(Reply::ok(threadAnswer(messages(1, 3), {{"peer_id", 2}, {"can_upload", true}})));
    screen->select("client", contactRow(2));
    settleScreen();
    EXPECT_EQ(draftField(2)->toPlainText(), QString());
    EXPECT_FALSE(find<QWidget>("chat-attachment-client")->isVisible());
    type(QStringLiteral("Pour Client 2"), 2);
    screen->setTab(1);
    settleScreen();
    screen->setTab(0);
    settleScreen();
    setThread(Reply::ok(threadAnswer(messages(1, 3), {{"can_upload", true}})));
    screen->select("client", contactRow(1));
    settleScreen();
    EXPECT_EQ(draftField(1)->toPlainText(), QStringLiteral("Pour Client 1"));
    EXPECT_TRUE(find<QWidget>("chat-attachment-client")->isVisible());
    EXPECT_EQ(hub->drafts().at("client:client:2"), QStringLiteral("Pour Client 2"));

    // Destroys the screen while the hub stays alive, and lets the events finish before a new one
    // is opened. What appears afterwards can only come from the hub.
    host.reset();
    settleEvents();
    open();
    selectFirst();
    EXPECT_EQ(draftField(1)->toPlainText(), QStringLiteral("Pour Client 1"));
    EXPECT_TRUE(screen->attachments().empty());
    EXPECT_FALSE(find<QWidget>("chat-attachment-client")->isVisible());
}

// The surrounding spaces are trimmed before sending, and no media_kind travels with a plain text.
// The answer deliberately carries id 3, which the thread already holds, so the screen has to merge
// by id instead of appending.
TEST_F(ComposerTest, ATextGoesAsTheChatSendCommandAndAMessageThePollBroughtFirstShowsOnce) {
    open();
    selectFirst();
    type(QStringLiteral("  Bonjour  "));
    answer(commandReply, Reply::ok(applied(sentMessage(3, "Bonjour"))));
    send();
    const auto commands = requestsTo("command");
    ASSERT_EQ(commands.size(), 1u);
    const json body = commands[0].json();
    EXPECT_EQ(body["action"], "chat.send");
    EXPECT_EQ(body["request"]["message"], "Bonjour");
    EXPECT_EQ(body["request"]["area"], "client");
    EXPECT_EQ(body["request"]["kind"], "client");
    EXPECT_EQ(body["request"]["peer_id"], 1);
    EXPECT_FALSE(body["request"].contains("media_kind"));
    EXPECT_EQ(body["request"]["operation_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(countOfId(3), 1) << "already there from the thread: shown once";
    EXPECT_EQ(draftField()->toPlainText(), QString());
    // The entry must be gone from the hub, not merely hidden in the field, or a reopened screen
    // would offer the sent text again.
    EXPECT_FALSE(hub->drafts().contains("client:client:1"));
    EXPECT_FALSE(screen->busy());
    EXPECT_GE(requestsTo("operations").size(), 2u) << "reloaded after the send";
}

// A "pending" answer leaves the outcome unknown, so the screen must keep everything needed to try
// again while forbidding a new send that could duplicate the first. The block comes from the
// reloaded operations list and holds for the whole screen, not just for the conversation
// concerned.
TEST_F(ComposerTest, AnUnconfirmedSendKeepsDraftAndAttachmentAndBlocksBothAreas) {
    open();
    selectFirst();
    type(QStringLiteral("Bonjour"));
    attach(QStringLiteral("C:/x/one.jpg"), 10);
    answer(uploadReply, Reply::ok(json{{"state", "pending"}}));
    // Set only after the conversation is ready: a pending operation listed earlier would already
    // have blocked this send. The catalog.save row is there to be filtered out.
    answer(operationsReply, Reply::ok(json{{"items",
                                            {operation("op-1", "chat.send", "pending",
                                                       {{"area", "client"}, {"kind", "client"}, {"peer_id", 1}}),
                                             operation("op-2", "catalog.save", "pending", json::object())}}}));
    send();
    EXPECT_EQ(screen->status().value_or(QString()),
              QStringLiteral("Envoi non confirmé. Vérifiez la même demande avant de réessayer."));
    EXPECT_EQ(draftField()->toPlainText(), QStringLiteral("Bonjour"));
    EXPECT_EQ(screen->attachments().size(), 1u);
    ASSERT_EQ(screen->pending().size(), 1u) << "only chat operations";
    EXPECT_TRUE(find<QWidget>("chat-pending-card")->isVisible());
    const auto titles = find<QWidget>("chat-pending-card")->findChildren<QLabel*>("chat-pending-title");
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles[0]->text(), QStringLiteral("Envoi à vérifier"));
    EXPECT_FALSE(screen->_canSend());
    EXPECT_FALSE(sendButton()->isEnabled());
    EXPECT_FALSE(draftField()->isEnabled());
    screenshot(QStringLiteral("pending-panel-fr"));
    screen->setTab(1);
    settleScreen();
    EXPECT_FALSE(screen->_canSend()) << "the delivery area cannot send either";
}

// The listed operation belongs to another area, another conversation and another action, yet the
// client composer is blocked: any chat operation left to verify is enough. The title follows the
// action, so a deletion is not announced as a send.
TEST_F(ComposerTest, ADeliveryOperationAloneBlocksTheClientArea) {
    answer(operationsReply,
           Reply::ok(json{{"items",
                           {operation("op-9", "chat.delete", "uncertain",
                                      {{"area", "delivery"}, {"kind", "company"}, {"peer_id", 5}})}}}));
    open();
    selectFirst();
    ASSERT_EQ(screen->pending().size(), 1u);
    EXPECT_FALSE(screen->_canSend());
    const auto titles = find<QWidget>("chat-pending-card")->findChildren<QLabel*>("chat-pending-title");
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles[0]->text(), QStringLiteral("Suppression de message à vérifier"));
    EXPECT_NE(find<QWidget>("chat-pending-card")->findChild<QPushButton*>("chat-pending-dismiss"), nullptr);

    // A failed list also blocks, with its notice and "Réessayer".
    answer(operationsReply, Reply::error(500, "server_error", "Erreur du serveur."));
    // _history also reloads the operations, so this is where the failure reaches the panel.
    awaitTask(screen->_history());
    settleEvents();
    EXPECT_TRUE(screen->pendingError().has_value());
    EXPECT_TRUE(find<QWidget>("chat-pending-retry")->isVisible());
    EXPECT_FALSE(screen->_canSend());
    // The good answer must be in place before the click, since the click reloads at once. A list
    // that loads clears the error, and being empty it also lifts the block.
    answer(operationsReply, Reply::ok(json{{"items", json::array()}}));
    test::mouseClick(find<QPushButton>("chat-pending-retry"));
    settleScreen();
    EXPECT_FALSE(screen->pendingError().has_value());
    EXPECT_TRUE(screen->_canSend());
}

// The server says "applied", but for peer 2 while conversation 1 is open. The envelope is checked
// before anything is used: the message is not added, and the draft stays because nothing proves
// that this text was sent.
TEST_F(ComposerTest, AnAnswerForAnotherConversationIsRefusedAndLeavesTheDraft) {
    open();
    selectFirst();
    type(QStringLiteral("Bonjour"));
    answer(commandReply, Reply::ok(applied(sentMessage(20), 2)));
    send();
    EXPECT_EQ(screen->status().value_or(QString()),
              QStringLiteral("Les données de messagerie reçues sont invalides. Actualisez pour réessayer."));
    EXPECT_EQ(countOfId(20), 0);
    EXPECT_EQ(draftField()->toPlainText(), QStringLiteral("Bonjour"));
}

// Changes the session while a send is waiting for its answer. The late answer belongs to the
// earlier session and must not bring back a message, a selection, a draft or media into the
// emptied area.
TEST_F(ComposerTest, ASessionResetDuringASendLeavesTheAreaEmptyAndPreloadsNothing) {
    open();
    selectFirst();
    type(QStringLiteral("Bonjour"));
    // The delay leaves time to change session before the answer arrives. The message is an image
    // so that a preload, if one happened, would show as a chat-media request for id 30.
    answer(commandReply, Reply::ok(applied(sentMessage(30, "Bonjour", 1, "image"))).delayed(400ms));
    const auto mediaBefore = countOf("chat-media?area=client&kind=client&message_id=30&peer_id=1");
    // Started but not awaited yet: the session has to change while the send is still running,
    // which the busy check below confirms.
    auto sending = screen->_send();
    settleEvents();
    ASSERT_TRUE(screen->busy());
    signIn("session-2", "employee-2");
    settleEvents();
    // Waits for the late answer to be handled; checking earlier would pass without having tested
    // it.
    awaitTask(std::move(sending));
    settleScreen();
    EXPECT_TRUE(screen->areaState("client").messages.empty());
    EXPECT_FALSE(screen->areaState("client").selected.has_value());
    EXPECT_FALSE(hub->holdsMedia("client:client:1:30"));
    EXPECT_EQ(countOf("chat-media?area=client&kind=client&message_id=30&peer_id=1"), mediaBefore);
    EXPECT_FALSE(hub->drafts().contains("client:client:1"));
    EXPECT_FALSE(screen->busy());
}

// An area emptied while the screen stays open (another cache binding, or the area's right lost then given
// back) keeps neither the text typed nor the file chosen: the conversation opened again offers nothing to send.
struct AreaReset {
    const char* name;
    // Counts answers given to the hub one after the other; the last one must leave the client area
    // authorized, since the test opens it again.
    std::vector<json> counts;
};

class ComposerResetTest : public ComposerTest, public ::testing::WithParamInterface<AreaReset> {};

TEST_P(ComposerResetTest, TheConversationOpenedAgainHasNoDraftNorAttachment) {
    open();
    selectFirst();
    type(QStringLiteral("Pour Client 1"));
    attach(QStringLiteral("C:/x/one.jpg"), 10);
    ASSERT_TRUE(find<QWidget>("chat-attachment-client")->isVisible());
    // Each answer is fully taken in before the next is set. If the loss and the return of the
    // right ran together, the hub might see only the return and no reset would be tested.
    for (const auto& counts : GetParam().counts) {
        answerCounts(counts);
        awaitTask(hub->refresh(false));
        ASSERT_TRUE(waitUntil([&] { return !hub->starting() && !hub->loading(); }, 10s));
        settleScreen();
    }
    // The right is present at this point in both cases, so the empty state checked next comes from
    // the reset and not from an area that is merely closed.
    ASSERT_TRUE(hub->authorized("client"));
    ASSERT_FALSE(screen->areaState("client").selected.has_value());
    EXPECT_TRUE(screen->drafts().empty());
    EXPECT_TRUE(screen->attachments().empty());
    EXPECT_TRUE(screen->attachmentKinds().empty());
    EXPECT_FALSE(hub->drafts().contains("client:client:1"));

    selectFirst();
    ASSERT_NE(draftField(1), nullptr);
    EXPECT_EQ(draftField(1)->toPlainText(), QString());
    EXPECT_FALSE(find<QWidget>("chat-attachment-client")->isVisible());
    EXPECT_FALSE(sendButton()->isEnabled());
}

// The first case changes the cache binding in one step and keeps the right; the second takes two
// steps, right withdrawn then given back. The row's name becomes the end of the test name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Resets, ComposerResetTest,
    ::testing::Values(AreaReset{"AnotherCacheBinding", {test::countsAnswer(40, 7, test::kBindingB)}},
                      AreaReset{"TheRightLostAndGivenBack",
                                {test::countsAnswer(40, 7, test::kBindingA, false), test::countsAnswer()}}),
    [](const ::testing::TestParamInfo<AreaReset>& row) { return std::string(row.param.name); });

// The hub takes the counts that withdraw the area, then empties the area's sealed rows before it tells anyone; a
// conversation poll answered in between redraws the screen already. The area is still reset when the hub tells,
// and once the right is given back nothing typed or chosen before can be sent.
TEST_F(ComposerTest, AnAreaWithdrawnWhileAPollAnswerIsDrawnIsResetAllTheSame) {
    open();
    selectFirst();
    type(QStringLiteral("Pour Client 1"));
    attach(QStringLiteral("C:/x/one.jpg"), 10);
    ASSERT_TRUE(find<QWidget>("chat-attachment-client")->isVisible());

    // The next poll's answer waits on the server, and its new message is drawn while the hub is held.
    test::JobGate pollGate;
    // True for the first poll only: exchange hands the value to one request and leaves false, so
    // later thread requests are answered at once. It is shared because the route's handler keeps
    // its own hold on it.
    auto holdPoll = std::make_shared<std::atomic<bool>>(true);
    server->route("GET", "/integrations/solbury/workspace/chat-thread",
                  [this, holdPoll, hold = pollGate.holder()](const test::RecordedRequest&) {
                      if (holdPoll->exchange(false)) {
                          hold();
                      }
                      return next(threadReplies, threadReply);
                  });
    // Four messages instead of three: the extra one is how the test recognises, further down, that
    // the held poll has been drawn.
    setThread(Reply::ok(threadAnswer(messages(1, 4), {{"can_upload", true}, {"can_delete", true}})));
    ASSERT_TRUE(screen->pollPlanned());
    timers->advance(screen->pollDelay());
    ASSERT_TRUE(pollGate.reached());

    test::JobGate storeGate;
    auto store = controller->localStore();
    // Occupies the local store with a job that waits, so the hub's emptying of the sealed rows has
    // to queue behind it. The hub stays stopped between taking the counts and telling the screen.
    auto heldStore = store->run([hold = storeGate.holder()](SQLite::Database&) { hold(); });
    ASSERT_TRUE(storeGate.reached());
    answerCounts(test::countsAnswer(40, 7, test::kBindingA, false));
    auto withdrawing = hub->refresh(false);
    // The counts already withdraw the right while the hub is still held. The poll may be released
    // only from here on; released earlier, it would be drawn in an area still authorized.
    ASSERT_TRUE(waitUntil([&] { return hub->counts() && !hub->authorized("client"); }, 10s));
    pollGate.open();
    // Proves that the redraw took place inside the gap. The store is released only after that,
    // otherwise the reset could come first and the case would not be covered.
    ASSERT_TRUE(waitUntil([&] { return screen->areaState("client").messages.size() == 4; }, 10s));
    storeGate.open();
    awaitTask(std::move(heldStore));
    awaitTask(std::move(withdrawing));
    settleScreen();

    // Gives the right back, because a leftover draft or file would only become sendable again in
    // an authorized area.
    answerCounts(test::countsAnswer());
    awaitTask(hub->refresh(false));
    settleScreen();
    ASSERT_TRUE(hub->authorized("client"));
    EXPECT_FALSE(screen->areaState("client").selected.has_value());
    EXPECT_TRUE(screen->drafts().empty());
    EXPECT_TRUE(screen->attachments().empty());
    selectFirst();
    ASSERT_NE(draftField(1), nullptr);
    EXPECT_EQ(draftField(1)->toPlainText(), QString());
    EXPECT_FALSE(find<QWidget>("chat-attachment-client")->isVisible());
    EXPECT_FALSE(sendButton()->isEnabled());
}

// ---- Verification ----

TEST_F(ComposerTest, OnlyAnUncertainOperationOffersTheClosingWhichAsksFirst) {
    // Both rows can be verified, but closing is offered for the uncertain one alone. Closing goes
    // through _resume with true as second argument, asks for confirmation, and sends a request
    // only when the user accepts.
    answer(operationsReply, Reply::ok(json{{"items",
                                            {operation("op-a", "chat.send", "pending", {{"area", "client"}}),
                                             operation("op-b", "chat.send", "uncertain", {{"area", "client"}})}}}));
    open();
    const QWidget* first = find<QWidget>("chat-pending-op-a");
    const QWidget* second = find<QWidget>("chat-pending-op-b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->findChild<QPushButton*>("chat-pending-verify"), nullptr);
    EXPECT_EQ(first->findChild<QPushButton*>("chat-pending-dismiss"), nullptr);
    EXPECT_NE(second->findChild<QPushButton*>("chat-pending-dismiss"), nullptr);

    dialogs->confirmAnswers.push_back(false);
    awaitTask(screen->_resume(operation("op-b", "chat.send", "uncertain", {{"area", "client"}}), true));
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    EXPECT_EQ(dialogs->confirmations[0].title, QStringLiteral("Résultat vérifié"));
    EXPECT_EQ(dialogs->confirmations[0].text,
              QStringLiteral("Vérifiez le résultat sur le site avant de fermer cette demande."));
    EXPECT_EQ(dialogs->confirmations[0].accept, QStringLiteral("Résultat vérifié"));
    EXPECT_TRUE(requestsTo("resume").empty()) << "\"Annuler\" sends nothing";

    dialogs->confirmAnswers.push_back(true);
    answer(resumeReply, Reply::ok(json{{"state", "dismissed"}}));
    awaitTask(screen->_resume(operation("op-b", "chat.send", "uncertain", {{"area", "client"}}), true));
    settleScreen();
    const auto resumes = requestsTo("resume");
    ASSERT_EQ(resumes.size(), 1u);
    // The whole body is compared: closing sends the operation's id and the dismiss flag, and
    // nothing of the original request.
    EXPECT_EQ(resumes[0].json(), (json{{"operation_id", "op-b"}, {"dismiss_after_verification", true}}));
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("Vérification effectuée."));
}

// The draft to clear is found from the operation's own request, not from the conversation on
// screen. The steps cover a deletion, a send for another conversation, then two answers still
// pending.
TEST_F(ComposerTest, AVerifiedSendClearsItsOwnConversationsDraftAVerifiedDeletionNoDraft) {
    open();
    selectFirst();
    // Written straight into the hub, since conversation 7 is never opened and has no field to type
    // in.
    hub->drafts()["client:client:7"] = QStringLiteral("Brouillon de 7");
    type(QStringLiteral("Brouillon de 1"));
    const json request = {{"area", "client"}, {"kind", "client"}, {"peer_id", 1}};
    answer(resumeReply, Reply::ok(json{{"state", "applied"}}));
    awaitTask(screen->_resume(operation("op-d", "chat.delete", "pending", request)));
    settleScreen();
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("Message envoyé."));
    EXPECT_EQ(draftField()->toPlainText(), QStringLiteral("Brouillon de 1"));

    answer(resumeReply, Reply::ok(json{{"state", "applied"}}));
    awaitTask(screen->_resume(
        operation("op-s", "chat.send", "pending", {{"area", "client"}, {"kind", "client"}, {"peer_id", 7}})));
    settleScreen();
    EXPECT_FALSE(hub->drafts().contains("client:client:7")) << "cleared although another conversation is open";
    EXPECT_EQ(draftField()->toPlainText(), QStringLiteral("Brouillon de 1"));

    // A pending answer that brings its own message has it shown as it stands; without one, as in
    // the next answer, the screen falls back on its general sentence.
    answer(resumeReply, Reply::ok(json{{"state", "pending"}, {"message", "Toujours en attente."}}));
    awaitTask(screen->_resume(operation("op-s", "chat.send", "pending", request)));
    settleScreen();
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("Toujours en attente."));
    answer(resumeReply, Reply::ok(json{{"state", "pending"}}));
    awaitTask(screen->_resume(operation("op-s", "chat.send", "pending", request)));
    settleScreen();
    EXPECT_EQ(screen->status().value_or(QString()),
              QStringLiteral("Résultat à vérifier dans les demandes en attente."));
}

// The upload is rebuilt from the stored request: same operation_id, created_at and text, so the
// server can recognise the same operation. Only the bytes come from the dialog. The client
// conversation 1 is open while the operation is for delivery, which shows that the extensions
// follow the operation's area.
TEST_F(ComposerTest, ANeedFileAnswerUploadsThePickedFileUnderTheOperationsOwnRequest) {
    open();
    selectFirst();
    const json request = {{"operation_id", "op-f"}, {"created_at", "2026-05-28T10:00:00Z"},
                          {"area", "delivery"},     {"kind", "company"},
                          {"peer_id", 5},           {"message", "Voici"},
                          {"media_kind", "audio"},  {"name", "note.wav"}};
    answer(resumeReply, Reply::ok(json{{"need_file", true}}));
    dialogs->fileAnswers.push_back({test::pickedBytes(QStringLiteral("C:/x/autre.wav"), QByteArray(50, 'w'))});
    answer(uploadReply, Reply::ok(json{{"state", "applied"}}));
    awaitTask(screen->_resume(operation("op-f", "chat.send", "pending", request)));
    settleScreen();
    ASSERT_EQ(dialogs->groups.size(), 1u);
    EXPECT_EQ(dialogs->groups[0].label, QStringLiteral("Fichiers audio"));
    EXPECT_EQ(dialogs->groups[0].extensions, QvoMessagingScreen::_attachmentExtensions("delivery", "audio"));
    const auto uploads = requestsTo("chat-upload");
    ASSERT_EQ(uploads.size(), 1u);
    const UploadBody body = readUpload(uploads[0].body);
    EXPECT_EQ(body.metadata["operation_id"], "op-f");
    EXPECT_EQ(body.metadata["created_at"], "2026-05-28T10:00:00Z");
    EXPECT_EQ(body.metadata["message"], "Voici");
    EXPECT_EQ(body.file, std::string(50, 'w'));
    // The name is the one in the request, not that of the picked file "autre.wav".
    EXPECT_EQ(uploads[0].header("x-qvo-file-name"), "note.wav");
    EXPECT_EQ(screen->status().value_or(QString()), QStringLiteral("Message envoyé."));

    // Without a media kind the dialog offers images; cancelled, it uploads nothing and says nothing.
    json bare = request;
    bare.erase("media_kind");
    answer(resumeReply, Reply::ok(json{{"need_file", true}}));
    // Counted before the call, because the list must be reloaded even when the dialog is cancelled
    // and nothing is uploaded.
    const auto operationsBefore = requestsTo("operations").size();
    awaitTask(screen->_resume(operation("op-f", "chat.send", "pending", bare)));
    settleScreen();
    ASSERT_EQ(dialogs->groups.size(), 2u);
    EXPECT_EQ(dialogs->groups[1].label, QStringLiteral("Images"));
    EXPECT_EQ(dialogs->groups[1].extensions, QvoMessagingScreen::_attachmentExtensions("delivery", "image"));
    EXPECT_EQ(requestsTo("chat-upload").size(), 1u);
    // The earlier "Message envoyé." must have been cleared too, or it would seem to speak of this
    // cancelled attempt.
    EXPECT_FALSE(screen->status().has_value());
    EXPECT_GT(requestsTo("operations").size(), operationsBefore);
}

// ---- Deletion ----

TEST_F(ComposerTest, ADeletionAsksFirstAndAnAppliedOneRemovesTheMessageAndItsMedia) {
    open();
    selectFirst();
    // Index 1 holds id 2, as the thread has ids 1 to 3; the request and the media key below use
    // that id.
    const json message = screen->areaState("client").messages.at(1);
    awaitTask(screen->_delete(message));
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    EXPECT_EQ(dialogs->confirmations[0].title, QStringLiteral("Supprimer le message"));
    EXPECT_EQ(dialogs->confirmations[0].text, QStringLiteral("Supprimer ce message de cette conversation ?"));
    EXPECT_EQ(dialogs->confirmations[0].accept, QStringLiteral("Supprimer"));
    EXPECT_TRUE(requestsTo("command").empty()) << "\"Annuler\" sends nothing";

    // A stored media row of the conversation leaves the sealed cache.
    awaitTask(hub->rememberBytes("client", "media:client:client:1:2", QByteArray("png")));
    dialogs->confirmAnswers.push_back(true);
    answer(commandReply, Reply::ok(json{{"state", "applied"}}));
    awaitTask(screen->_delete(message));
    settleScreen();
    const auto commands = requestsTo("command");
    ASSERT_EQ(commands.size(), 1u);
    const json body = commands[0].json();
    EXPECT_EQ(body["action"], "chat.delete");
    EXPECT_EQ(body["request"]["message_ids"], json::array({2}));
    EXPECT_EQ(body["request"]["confirm"], true);
    EXPECT_EQ(countOfId(2), 0);
    // The row is removed by a write that may end after the screen has settled, so the cache is
    // read only once the hub's writes are finished.
    ASSERT_TRUE(waitUntil([&] { return hub->writes().isFinished(); }));
    EXPECT_FALSE(awaitTask(hub->cachedBytes("client", "media:client:client:1:2")).has_value());

    // Undecided: the message stays and the panel is told.
    const json third = screen->areaState("client").messages.back();
    dialogs->confirmAnswers.push_back(true);
    answer(commandReply, Reply::ok(json{{"state", "pending"}}));
    awaitTask(screen->_delete(third));
    settleScreen();
    EXPECT_EQ(screen->status().value_or(QString()),
              QStringLiteral("Résultat à vérifier dans les demandes en attente."));
    EXPECT_EQ(countOfId(third["id"].get<std::int64_t>()), 1);
}

} // namespace
} // namespace tlr::chat_test

namespace tlr::chat_test {
namespace {

// Saves both pictures in one pass: the operation is listed before opening, so the panel is there
// at once, and the file is attached although sending is blocked. The checks are all non-fatal, so
// the last line is reached even when one fails.
TEST_F(ComposerTest, ThePendingPanelAndTheAttachmentLineInArabicAreSaved) {
    // Chosen before open() so that the screen is built with Arabic texts; the right-to-left layout
    // is set separately on the host.
    AppStrings::select(AppLanguage::ar);
    answer(operationsReply, Reply::ok(json{{"items",
                                            {operation("op-ar", "chat.send", "uncertain",
                                                       {{"area", "client"}, {"kind", "client"}, {"peer_id", 1}})}}}));
    open();
    host->setLayoutDirection(Qt::RightToLeft);
    selectFirst();
    attach(QStringLiteral("C:/Users/caisse/صورة المنتج.jpg"), 10);
    EXPECT_TRUE(find<QWidget>("chat-pending-card")->isVisible());
    EXPECT_TRUE(find<QWidget>("chat-attachment-client")->isVisible());
    screenshot(QStringLiteral("pending-panel-ar"));
    screenshot(QStringLiteral("attachment-line-ar"));
    // The language is shared by the whole program, and the other tests compare French texts, so it
    // has to be put back.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr::chat_test
