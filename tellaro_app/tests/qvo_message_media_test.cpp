// The media of the messaging screen: image rows with their reload and their discard under the stamp they
// noted, the voice row's times, the contact avatar's fallback and refresh, a long conversation of images
// drawn without a widget per message, and the screenshots of a conversation with an image and a voice row.

#include "qvo_messaging_fixture.h"

#include "tlr_workspace/qvo_message_audio.h"

#include <QBuffer>
#include <QImage>
#include <QScrollBar>
#include <QThread>

#include <set>

namespace tlr::chat_test {
namespace {

// Encodes a plain blue picture that really decodes, unlike test::pngBytes, which yields unreadable
// data in these tests. The size matters to callers: they compare it with the decoded picture or
// compute the memory it takes.
std::string realPng(int width = 120, int height = 80) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x1E, 0x88, 0xE5));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Turns a plain chat message into a media one with empty text. Any type other than "image" gets
// the audio mime type, so a new kind of media needs its own case here.
json mediaMessage(std::int64_t id, const std::string& type) {
    json message = chatMessage(id);
    message["has_media"] = true;
    message["type"] = type;
    message["text"] = "";
    message["mime"] = type == "image" ? "image/png" : "audio/ogg";
    return message;
}

// Adds request counting and waiting to the messaging fixture. The tests tell a cached picture from
// a downloaded one by whether the number of requests grows.
class MediaViewsTest : public ChatWritingTest {
protected:
    // Compared with the hub's notice character for character, so a change of the French wording
    // has to be made here too.
    const std::string unreadableNotice = "Une image reçue est illisible. Rechargez-la pour réessayer.";

    // Counts requests for one message of client 1 in the client area. The text must match the
    // request as sent, including the order of its parameters.
    std::size_t mediaRequests(std::int64_t id) const {
        return countOf("chat-media?area=client&kind=client&message_id=" + std::to_string(id) + "&peer_id=1");
    }
    // Waits until the row exists and has left the loading state, whether it ended loaded,
    // unreadable or failed; the caller checks which. The assert leaves this helper alone, so the
    // caller continues after a timeout.
    void waitSettled(QvoMessageMediaStore& store, std::int64_t id) {
        ASSERT_TRUE(waitUntil([&] {
            const auto* row = store.find(id);
            return row != nullptr && row->state != QvoMessageMediaStore::State::loading;
        }));
        settleEvents();
    }
};

TEST_F(MediaViewsTest, UnreadableImageBytesShowTheReloadButtonAndTheNoticeOnceAndReloadDownloadsAgain) {
    makeHub();
    answerMedia(Reply::raw(200, test::pngBytes(200), "image/png")); // a PNG header over bytes that decode to nothing
    QvoMessageMediaStore store(*hub, "client", "client", 1);
    // Asking for the picture is what creates the row and starts its download.
    store.image(5);
    waitSettled(store, 5);
    EXPECT_EQ(store.find(5)->state, QvoMessageMediaStore::State::unreadable);
    EXPECT_TRUE(store.find(5)->problemReported);
    ASSERT_TRUE(hub->mediaNotice().has_value());
    EXPECT_EQ(hub->mediaNotice()->toStdString(), unreadableNotice);
    // The key is made of area, kind, peer and message id: client, client, 1, 5. Dropping the bad
    // copy is what lets a reload fetch new bytes instead of decoding the same ones again.
    EXPECT_FALSE(hub->holdsMedia("client:client:1:5")) << "the stored copy is discarded";
    EXPECT_EQ(mediaRequests(5), 1u);

    // Painting the row again asks nothing more.
    store.image(5);
    settleEvents();
    EXPECT_EQ(mediaRequests(5), 1u);

    // The good answer has to be in place before the reload sends its request.
    answerMedia(Reply::raw(200, realPng(), "image/png"));
    store.reload(5);
    // The state turns to loading within the call itself, so the wait that follows cannot be
    // satisfied by the old unreadable state.
    EXPECT_EQ(store.find(5)->state, QvoMessageMediaStore::State::loading);
    waitSettled(store, 5);
    EXPECT_EQ(mediaRequests(5), 2u) << "\"Recharger l’image\" downloads again";
    EXPECT_EQ(store.find(5)->state, QvoMessageMediaStore::State::loaded);
    EXPECT_EQ(store.find(5)->picture.size(), QSize(120, 80));
    EXPECT_FALSE(store.find(5)->problemReported);

    // A failed download shows the button with the failure as its tooltip text.
    answerMedia(Reply::error(403, "qvo_chat_scope", "Accès refusé à ce média."));
    store.image(6);
    waitSettled(store, 6);
    EXPECT_EQ(store.find(6)->state, QvoMessageMediaStore::State::failed);
    EXPECT_FALSE(store.find(6)->error.isEmpty());
}

// Two sessions use the same media key, and the stamp noted by the row tells them apart. The row
// here was filled under the first session and is reloaded under the second.
TEST_F(MediaViewsTest, AViewMadeBeforeABindingChangeCannotDiscardTheNewSessionsCopy) {
    makeHub();
    answerMedia(Reply::raw(200, test::pngBytes(200), "image/png"));
    QvoMessageMediaStore store(*hub, "client", "client", 1);
    store.image(7);
    waitSettled(store, 7);
    // Copied now, because the row takes on new values when it is reloaded.
    const std::int64_t oldStamp = store.find(7)->stamp;

    // Another cache binding: a new session, whose copy of the media is good.
    answerCounts(test::countsAnswer(40, 7, test::kBindingB));
    awaitTask(hub->refresh(false));
    settle_();
    ASSERT_NE(hub->sessionStamp(), oldStamp);
    answerMedia(Reply::raw(200, realPng(), "image/png"));
    // Fetches the good picture directly through the hub, so the new session holds a copy under the
    // very key the old row would discard.
    const QByteArray fresh = awaitTask(hub->media("client", "client", 1, 7, false, true));
    ASSERT_TRUE(hub->holdsMedia("client:client:1:7"));
    // Taken after the direct fetch, so any further request would have to come from the reload.
    const auto requests = mediaRequests(7);

    store.reload(7);
    waitSettled(store, 7);
    EXPECT_TRUE(hub->holdsMedia("client:client:1:7")) << "the old stamp discards nothing";
    EXPECT_EQ(mediaRequests(7), requests) << "the new session's copy serves the reload";
    EXPECT_EQ(store.find(7)->state, QvoMessageMediaStore::State::loaded);
    // The expected picture is made from the fetched bytes with the store's own decoding and width,
    // so the comparison covers the content and not just the state.
    EXPECT_EQ(store.find(7)->picture, QvoMessageMediaStore::decodeFitted(fresh, QvoMessageMediaStore::kDecodeWidth));
}

TEST_F(MediaViewsTest, VoiceTimesAndTheContactFallback) {
    EXPECT_EQ(qvoVoiceTimes(9'000, 75'000), QStringLiteral("0:09 / 1:15"));
    EXPECT_EQ(qvoVoiceTimes(0, 0), QStringLiteral("0:00 / 0:00"));
    // Times are cut to whole seconds, not rounded: 9,999 ms reads 0:09. Minutes are not padded, so
    // 600,000 ms reads 10:00.
    EXPECT_EQ(qvoVoiceTimes(9'999, 600'000), QStringLiteral("0:09 / 10:00"));
    // The first letter is a whole visible character: an "e" followed by a combining accent keeps
    // its accent, and is capitalised with it. Empty and blank names give a question mark, and the
    // platform contact gives no letters at all.
    const struct {
        const char* name;
        const char* kind;
        QString letters;
    } cases[] = {
        {"élodie", "client", QStringLiteral("É")}, {"e\u0301lodie", "client", QStringLiteral("E\u0301")},
        {"", "client", QStringLiteral("?")},       {"   ", "company", QStringLiteral("?")},
        {"awa", "company", QStringLiteral("A")},   {"Support", "platform", QString()},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(_ContactAvatar::fallbackText(json{{"name", row.name}, {"kind", row.kind}}), row.letters) << row.name;
    }
}

// The test plays the part of the audio backend: the player reports length and position when told
// to, and the screen's audio object has to pass them on.
TEST_F(MediaViewsTest, OnlyThePlayingVoiceRowIsCurrentAndAManualRefreshMakesAvatarsAskAgain) {
    setThread(Reply::ok(threadAnswer({mediaMessage(1, "audio"), mediaMessage(2, "audio"), mediaMessage(3, "image")})));
    answerMedia(Reply::raw(200, test::oggBytes(), "audio/ogg"));
    open();
    json contact = contactRow(1);
    contact["avatar_key"] = test::kAvatarKey;
    screen->select("client", contact);
    settleScreen();
    awaitTask(screen->toggleVoice("client", 1));
    // No player exists until the voice bytes have arrived; the screen's status text is printed if
    // that failed.
    ASSERT_NE(players->last(), nullptr) << screen->status().value_or(QString()).toStdString();
    players->last()->emitDuration(75'000);
    players->last()->emitPosition(9'000);
    EXPECT_EQ(screen->audio()->activeKey(), "client:client:1:1");
    EXPECT_EQ(qvoVoiceTimes(screen->audio()->positionMs(), screen->audio()->durationMs()),
              QStringLiteral("0:09 / 1:15"));
    // The second voice message has a key of its own, so its row does not match the active one and
    // shows no progress.
    EXPECT_NE(QvoMessageAudio::keyOf("client", "client", 1, mediaMessage(2, "audio")), *screen->audio()->activeKey());

    auto* avatar = find<_ContactAvatar>("chat-header-avatar-client");
    ASSERT_NE(avatar, nullptr);
    // The avatar asks when it is first shown; the count is read after that, so the later increase
    // comes from the refresh.
    ASSERT_TRUE(waitUntil([&] { return avatar->asks() >= 1; }));
    const auto asked = avatar->asks();
    screen->refreshNow();
    settleScreen();
    EXPECT_GT(avatar->asks(), asked) << "a manual refresh raises the avatar revision";

    // Another conversation stops the player.
    setThread(Reply::ok(threadAnswer(messages(1, 2), {{"peer_id", 2}})));
    screen->select("client", contactRow(2));
    settleScreen();
    EXPECT_FALSE(screen->audio()->activeKey().has_value());
}

// Rows are painted by a delegate, so the number of widgets must not depend on the number of
// messages, and a picture is requested when its row is painted.
TEST_F(MediaViewsTest, FiveHundredImageMessagesMakeNoWidgetPerMessage) {
    makeHub();
    answerMedia(Reply::raw(200, realPng(), "image/png"));
    std::vector<json> list;
    for (int id = 1; id <= 500; ++id) {
        list.push_back(mediaMessage(id, "image"));
    }
    QWidget window;
    window.resize(900, 700);
    auto* line = new QvoMessageTimeline(
        QStringLiteral("client:client:1"), QTimeZone::utc(), [] { return QDateTime::currentDateTimeUtc(); },
        DateFormatter(), &window);
    line->resize(900, 700);
    // Owned by the timeline, which the window owns, so both go with the window at the end of the
    // test while the fixture's hub still exists.
    auto* store = new QvoMessageMediaStore(*hub, "client", "client", 1, line);
    line->setMedia(store, nullptr, QStringLiteral("client:client:1"));
    window.show();
    // Counted once the window is complete but before it has messages, so any increase is due to
    // the rows.
    const int widgetsBefore = static_cast<int>(window.findChildren<QWidget*>().size());
    line->setMessages(list, false);
    settleEvents();
    // Paints at once instead of waiting for the next paint event; this is what makes the visible
    // rows ask for their pictures.
    line->view()->viewport()->repaint();
    settleEvents();
    EXPECT_EQ(line->model()->rowCount(), 500);
    EXPECT_EQ(static_cast<int>(window.findChildren<QWidget*>().size()), widgetsBefore);
    EXPECT_GT(store->size(), 0u) << "the rows shown load";
    EXPECT_LT(store->size(), 20u) << "only the rows painted load";
}

// Scrolled from the newest message to the oldest and back, a conversation of 500 messages of which 200 are
// pictures never holds more decoded pictures than its budget, keeps no downloaded bytes, and shows again the
// pictures it gave back.
TEST_F(MediaViewsTest, ScrollingALongConversationOfPicturesKeepsItsPicturesWithinTheBudget) {
    makeHub();
    answerMedia(Reply::raw(200, realPng(400, 300), "image/png"));
    std::vector<json> list;
    for (int id = 1; id <= 500; ++id) {
        // Ids with remainder 0 or 1 when divided by 5 are pictures: 5, 6, 10, 11 and so on, with 1
        // at the start and 500 at the end. That gives 200 pictures among 500 messages.
        list.push_back(id % 5 < 2 ? mediaMessage(id, "image") : chatMessage(id));
    }
    QWidget window;
    window.resize(900, 700);
    auto* line = new QvoMessageTimeline(
        QStringLiteral("client:client:1"), QTimeZone::utc(), [] { return QDateTime::currentDateTimeUtc(); },
        DateFormatter(), &window);
    line->resize(900, 700);
    auto* store = new QvoMessageMediaStore(*hub, "client", "client", 1, line);
    // A decoded picture takes 4 bytes a pixel: 400 × 300 × 4 is 480,000 bytes. The budget of
    // twelve is 5,760,000 bytes, far below the 200 pictures of the list.
    const std::int64_t picture = 400 * 300 * 4;
    const std::int64_t budget = 12 * picture;
    store->setPictureBudget(budget);
    line->setMedia(store, nullptr, QStringLiteral("client:client:1"));
    window.show();
    line->setMessages(list, false);
    settleEvents();

    QScrollBar* bar = line->view()->verticalScrollBar();
    // Paints the current position and waits until no row is loading, so that the bytes measured
    // afterwards are those of a finished step. A timeout leaves this lambda, not the test.
    const auto settleView = [&] {
        line->view()->viewport()->repaint();
        ASSERT_TRUE(waitUntil([&] {
            for (std::int64_t id = 1; id <= 500; ++id) {
                const auto* row = store->find(id);
                if (row != nullptr && row->state == QvoMessageMediaStore::State::loading) {
                    return false;
                }
            }
            return true;
        }));
        settleEvents();
    };
    std::int64_t most = 0;
    std::set<std::int64_t> shown;
    // Moves up from the newest message in steps of 600 pixels, less than the window's height of
    // 700, so that successive views follow closely on one another.
    for (int value = bar->maximum(); value >= 0; value -= 600) {
        bar->setValue(value);
        settleView();
        // The peak is sampled at each stop, since a total taken at the end would miss an excess
        // during the scroll.
        most = std::max(most, store->pictureBytes());
        for (std::int64_t id = 1; id <= 500; ++id) {
            if (const auto* row = store->find(id); row != nullptr && !row->picture.isNull()) {
                // A set, because a picture may still be held at the next stop and must count once.
                shown.insert(id);
            }
        }
    }
    EXPECT_GT(shown.size(), 150u) << "the pictures scrolled past were shown";
    EXPECT_LE(most, budget);
    EXPECT_GT(most, 6 * picture) << "the budget is used, not emptied at each step";

    // Back at the newest: its pictures, given back meanwhile, load again.
    bar->setValue(bar->maximum());
    settleView();
    // The first pass requests and loads the pictures given back earlier; the second paints with
    // them present and waits for whatever that paint still asks for.
    settleView();
    // 496 divided by 5 leaves 1, so this message is a picture, and it lies among the last five of
    // the list.
    const std::int64_t newestPicture = 496;
    ASSERT_NE(store->find(newestPicture), nullptr);
    EXPECT_EQ(store->find(newestPicture)->state, QvoMessageMediaStore::State::loaded);
    EXPECT_LE(store->pictureBytes(), budget);

    // Messages no longer listed take their rows with them.
    store->keepOnly(std::vector<json>(list.end() - 10, list.end()));
    EXPECT_LE(store->size(), 10u);
}

// The screen's store follows the conversation: a deleted picture's row goes with its message.
TEST_F(MediaViewsTest, ADeletedPictureLeavesTheConversationsStore) {
    setThread(Reply::ok(
        threadAnswer({chatMessage(1), mediaMessage(2, "image"), mediaMessage(3, "image")}, {{"can_delete", true}})));
    answerMedia(Reply::raw(200, realPng(300, 200), "image/png"));
    // A tall window, so that both pictures are painted and therefore requested.
    open(1200, 1600);
    selectFirst();
    QvoMessageMediaStore* store = screen->mediaStore("client");
    ASSERT_NE(store, nullptr);
    screen->timeline()->view()->viewport()->repaint();
    ASSERT_TRUE(waitUntil([&] {
        const auto* two = store->find(2);
        const auto* three = store->find(3);
        return two != nullptr && three != nullptr && two->state == QvoMessageMediaStore::State::loaded &&
               three->state == QvoMessageMediaStore::State::loaded;
    }));
    // The confirmation and the server's reply are queued first, because the deletion asks for both
    // while it runs.
    dialogs->confirmAnswers.push_back(true);
    answer(commandReply, Reply::ok(json{{"state", "applied"}}));
    // Index 1 is the message with id 2, the first of the two pictures.
    awaitTask(screen->_delete(screen->areaState("client").messages.at(1)));
    settleScreen();
    // The row is looked up again by id; a pointer kept from before the deletion could refer to a
    // removed row.
    EXPECT_EQ(store->find(2), nullptr);
    ASSERT_NE(store->find(3), nullptr);
    EXPECT_EQ(store->find(3)->state, QvoMessageMediaStore::State::loaded);
}

TEST_F(MediaViewsTest, ConversationWithAnImageAndAVoiceRowIsSaved) {
    setThread(Reply::ok(threadAnswer({chatMessage(1), mediaMessage(2, "image"), mediaMessage(3, "audio")},
                                     {{"can_upload", true}, {"can_delete", true}})));
    answerMedia(Reply::raw(200, realPng(300, 200), "image/png"));
    // Each language gets a new screen, opened after the language is selected so that its texts are
    // built in it. Arabic also needs the host's layout direction turned round.
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        open(1200, 800);
        if (language == AppLanguage::ar) {
            host->setLayoutDirection(Qt::RightToLeft);
        }
        selectFirst();
        QvoMessageMediaStore* store = screen->mediaStore("client");
        ASSERT_NE(store, nullptr);
        screen->timeline()->view()->viewport()->repaint();
        // The picture must be loaded before the screenshot, or the saved image would show the
        // loading state.
        ASSERT_TRUE(waitUntil([&] {
            const auto* row = store->find(2);
            return row != nullptr && row->state == QvoMessageMediaStore::State::loaded;
        }));
        settleEvents();
        const bool arabic = language == AppLanguage::ar;
        screenshot(arabic ? QStringLiteral("conversation-media-ar") : QStringLiteral("conversation-media-fr"));
        // Destroys this language's screen before the next round opens another.
        host.reset();
        settleEvents();
    }
    // The language is shared by the whole process, so later tests would otherwise see Arabic
    // texts.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr::chat_test

namespace tlr::chat_test {
namespace {

// Clicks land on the painted parts: the three dots ask for the deletion, the play button starts the voice
// message, and the slider seeks the playing one.
TEST_F(MediaViewsTest, ClicksOnThePaintedPartsDeletePlayAndSeek) {
    setThread(Reply::ok(threadAnswer({chatMessage(1), mediaMessage(2, "audio")}, {{"can_delete", true}})));
    answerMedia(Reply::raw(200, test::oggBytes(), "audio/ogg"));
    open();
    selectFirst();
    QvoMessageTimeline* line = screen->timeline();
    ASSERT_NE(line, nullptr);
    // Asks the delegate for the bubble's place with the same row rectangle and direction it paints
    // with, so the clicks below follow the layout; the offsets inside the bubble are fixed
    // numbers.
    const auto bubbleOf = [&](std::int64_t id) {
        const QModelIndex index = line->model()->index(line->model()->rowOf(id));
        return line->delegate()->bubbleRect(line->view()->visualRect(index), index, line->layoutDirection());
    };
    const QRect text = bubbleOf(1);
    // 20 pixels in from the right edge and 16 above the bottom is where the three dots are
    // painted.
    line->clickAt(QPoint(text.right() - 20, text.bottom() - 16));
    settleScreen();
    ASSERT_EQ(dialogs->confirmations.size(), 1u);
    EXPECT_EQ(dialogs->confirmations[0].text, QStringLiteral("Supprimer ce message de cette conversation ?"));

    const QRect voice = bubbleOf(2);
    // The centre of the play button: 14 pixels of margin plus half of its 36 pixels of width, so
    // 32 from the bubble's left edge.
    const QPoint play(voice.left() + 14 + 18, voice.top() + 10 + 28);
    line->clickAt(play);
    ASSERT_TRUE(waitUntil([&] { return players->last() != nullptr && !screen->audio()->loading(); }));
    EXPECT_EQ(screen->audio()->activeKey(), "client:client:1:2");
    // The length has to be known before the seek, since a click on the slider stands for a share
    // of it.
    players->last()->emitDuration(60'000);
    // The middle of the slider: about half the length.
    const int sliderLeft = voice.left() + 14 + 36 + 10;
    // The slider runs from 60 to 220 pixels from the bubble's left edge, so the click falls at
    // 140. One of its 160 pixels is worth 375 ms of the 60 seconds, and the tolerance of 1,500 ms
    // allows an error of 4 pixels.
    const int sliderRight = voice.left() + 14 + 300 - 84 - 10;
    line->clickAt(QPoint((sliderLeft + sliderRight) / 2, voice.top() + 10 + 38));
    ASSERT_TRUE(waitUntil([&] { return players->last()->seekedTo.has_value(); }));
    EXPECT_NEAR(static_cast<double>(*players->last()->seekedTo), 30'000.0, 1'500.0);
    // The same button now acts on the message already playing, so this click pauses it.
    line->clickAt(play);
    settleEvents();
    EXPECT_FALSE(screen->audio()->playing()) << "the playing message pauses";
}

} // namespace
} // namespace tlr::chat_test

namespace tlr::chat_test {
namespace {

TEST_F(MediaViewsTest, ContactRowsPaintTheirPictureAskedOncePerRevision) {
    makeHub();
    answerAvatar(Reply::raw(200, realPng(40, 40), "image/png"));
    QvoContactsModel model("client");
    model.setHub(hub.get());
    json withPicture = contactRow(1);
    withPicture["avatar_key"] = test::kAvatarKey;
    model.setRows({withPicture, contactRow(2)}, std::nullopt);
    // The first call returns an empty picture and starts the download; later calls return the
    // picture once it has arrived.
    EXPECT_TRUE(model.avatarOf(0).isNull()) << "asked, not yet there";
    ASSERT_TRUE(waitUntil([&] { return !model.avatarOf(0).isNull(); }));
    EXPECT_TRUE(model.avatarOf(1).isNull()) << "no avatar key: the letter";
    const auto asked = countOf("chat-avatar?area=client&avatar_key=" + test::kAvatarKey + "&kind=client&peer_id=1");
    // A row that has its picture answers from memory, so painting it again must leave the request
    // count unchanged.
    model.avatarOf(0);
    settleEvents();
    EXPECT_EQ(countOf("chat-avatar?area=client&avatar_key=" + test::kAvatarKey + "&kind=client&peer_id=1"), asked);
}

// Paging through customers with photos: only the page shown keeps its pictures, and a tall photo is decoded to
// fit the row's small circle, not to its full height.
TEST_F(MediaViewsTest, TheContactsListHoldsOnlyThePicturesOfThePageShownEachFitted) {
    makeHub();
    answerAvatar(Reply::raw(200, realPng(60, 1200), "image/png"));
    QvoContactsModel model("client");
    model.setHub(hub.get());
    // Builds 25 contacts with consecutive peer ids. They share one avatar key, and the peer id
    // keeps their requests apart.
    const auto pageFrom = [](int firstPeer) {
        std::vector<json> rows;
        for (int peer = firstPeer; peer < firstPeer + 25; ++peer) {
            json row = contactRow(peer);
            row["avatar_key"] = test::kAvatarKey;
            rows.push_back(row);
        }
        return rows;
    };
    // Reading a picture is also what requests it. Each poll stops at the first row without one, so
    // the rows are asked one after another, and the waits below get 20 seconds.
    const auto allPainted = [&model] {
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.avatarOf(row).isNull()) {
                return false;
            }
        }
        return true;
    };
    for (const int firstPeer : {1, 26, 51}) {
        model.setRows(pageFrom(firstPeer), std::nullopt);
        ASSERT_TRUE(waitUntil(allPainted, 20s)) << "page from " << firstPeer;
    }
    // Three pages of 25 were shown, yet 25 pictures remain and not 75: a new page drops those of
    // the page before.
    EXPECT_EQ(model.heldPictures(), 25u);
    const QImage picture = model.avatarOf(0);
    EXPECT_LE(picture.height(), QvoContactsModel::kAvatarDecodeSide);
    EXPECT_LE(picture.width(), QvoContactsModel::kAvatarDecodeSide);
    // Fitting keeps the proportion of 60 to 1200, so the width shrinks to a twentieth of the
    // height; it must not shrink to nothing.
    EXPECT_GT(picture.width(), 0);

    // Back to the first page: its rows ask again and show their pictures.
    model.setRows(pageFrom(1), std::nullopt);
    // Checked before a row is read again: replacing the rows releases their pictures within the
    // call.
    EXPECT_EQ(model.heldPictures(), 0u);
    ASSERT_TRUE(waitUntil(allPainted, 20s));
    EXPECT_EQ(model.heldPictures(), 25u);
}

// The picture is decoded on a worker and given to the row only while the model lives: a model gone while its
// picture is downloaded or decoded is left alone (the sanitizers see any write into it).
TEST_F(MediaViewsTest, AContactsModelGoneBeforeItsPictureArrivesIsLeftAlone) {
    makeHub();
    // The 200 ms delay makes sure that the model is destroyed while its picture is still on the
    // way.
    answerAvatar(Reply::raw(200, realPng(1200, 1200), "image/png").delayed(std::chrono::milliseconds(200)));
    auto model = std::make_unique<QvoContactsModel>("client");
    model->setHub(hub.get());
    json withPicture = contactRow(1);
    withPicture["avatar_key"] = test::kAvatarKey;
    model->setRows({withPicture}, std::nullopt);
    EXPECT_TRUE(model->avatarOf(0).isNull());
    model.reset();
    // Confirms that the request really went out; otherwise the test would pass without a late
    // reply to handle.
    ASSERT_TRUE(waitUntil([&] {
        return countOf("chat-avatar?area=client&avatar_key=" + test::kAvatarKey + "&kind=client&peer_id=1") == 1;
    }));
    // Outlasts the delay of the reply and leaves time for decoding. This thread is blocked
    // meanwhile, so whatever is queued for it is handled by the call that follows, when the model
    // is long gone.
    QThread::msleep(400);
    settleEvents();
    EXPECT_FALSE(hub->mediaNotice()) << "a picture that decodes reports nothing";
}

} // namespace
} // namespace tlr::chat_test
