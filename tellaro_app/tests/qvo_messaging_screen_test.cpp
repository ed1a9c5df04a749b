// The messaging screen against the fake store server with virtual timers: contacts pages and their cache,
// the restore of a cached view, threads with their merge, polling and read receipts, the timeline, the layout
// and the messaging button.

#include "../../tlr_workspace/tests/hub_fixture.h"

#include "widget_input.h"

#include "tellaro_app/base/host_providers.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/fake_audio_player.h"
#include "tlr_workspace/workspace_url.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <functional>

namespace tlr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::awaitTask;
using test::Reply;
using test::settleEvents;
using test::waitUntil;

// Both pages of a paging test carry this value, so the if_none_match of a later request can be
// compared with it directly.
const std::string kRevision(64, 'e');

// The name follows from the peer, the preview and date are fixed, and unread is the one field
// tests vary to make a listed row differ from a selected one.
json contactRow(std::int64_t peer, std::int64_t unread = 0, const std::string& kind = "client") {
    return {{"kind", kind},         {"peer_id", peer},        {"name", "Client " + std::to_string(peer)},
            {"preview", "Bonjour"}, {"preview_type", "text"}, {"last_at", "2026-05-28 10:00"},
            {"unread", unread}};
}

// Peer firstPeer + i gets i % 3 unread, so the first row has none. Tests lean on this:
// contactRow(1) equals the first row of the default page, while contactRow(1, 1) does not.
json contactsPage(int count, std::optional<std::string> nextBefore = std::nullopt, int firstPeer = 1) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        items.push_back(contactRow(firstPeer + i, i % 3));
    }
    json page = {{"area", "client"}, {"vendor_id", 7},        {"sync_protocol", 2},
                 {"items", items},   {"revision", kRevision}, {"stale", false}};
    // An explicit null marks the last page; a string is the cursor that the request for the next
    // page sends back as "before".
    page["next_before"] = nextBefore ? json(*nextBefore) : json();
    return page;
}

// Defaults to an unread message from the other side, the kind that calls for a read receipt; pass
// mine as true when receipts would disturb what the test counts.
json chatMessage(std::int64_t id, bool mine = false, bool read = false,
                 const std::string& createdAt = "2026-05-28 09:00") {
    return {{"id", id},
            {"mine", mine},
            {"read", read},
            {"has_media", false},
            {"type", "text"},
            {"text", "Message " + std::to_string(id)},
            {"created_at", createdAt},
            {"mime", ""},
            {"product", ""}};
}

// extra overrides whole top-level values, for example {{"stale", true}} for an answer the screen
// must not mark as read. Since peer_id stays 1, an answer for another peer has to name it in
// extra.
json threadAnswer(const std::vector<json>& items, json extra = json::object()) {
    json answer = {{"area", "client"},    {"kind", "client"},     {"peer_id", 1},       {"vendor_id", 7},
                   {"items", items},      {"has_more", false},    {"can_send", true},   {"can_delete", false},
                   {"can_upload", false}, {"read_through_id", 0}, {"sync_protocol", 2}, {"stale", false}};
    answer.update(extra);
    return answer;
}

// An inclusive run of ids in rising order, oldest first, as a thread answer lists them.
std::vector<json> messages(std::int64_t from, std::int64_t to, bool mine = false) {
    std::vector<json> found;
    for (std::int64_t id = from; id <= to; ++id) {
        found.push_back(chatMessage(id, mine));
    }
    return found;
}

// Decodes names and values after splitting, so "q=Awa%20T" gives "Awa T". Going through a map
// drops the order of the parameters; tests that care about it compare the raw query string.
std::map<std::string, std::string> queryOf(const test::RecordedRequest& request) {
    std::map<std::string, std::string> values;
    for (const auto& part : QString::fromStdString(request.query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto pair = part.split(QLatin1Char('='));
        values[QUrl::fromPercentEncoding(pair.value(0).toUtf8()).toStdString()] =
            QUrl::fromPercentEncoding(pair.value(1).toUtf8()).toStdString();
    }
    return values;
}

// Drives the screen through its three read-side routes: contacts, thread and read receipts. The
// standing replies below give three contacts and messages 1 to 3, so a test sets only what it
// changes, and does so before the step that sends the request.
class MessagingScreenTest : public test::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // Fixes the zone at UTC+0, so that dates without a zone in the answers do not depend on
        // the machine.
        clock->setZone(QTimeZone("Africa/Abidjan"));
        server->route("GET", "/integrations/solbury/workspace/chat-contacts",
                      [this](const test::RecordedRequest&) { return next(contactsReplies, contactsReply); });
        server->route("GET", "/integrations/solbury/workspace/chat-thread",
                      [this](const test::RecordedRequest&) { return next(threadReplies, threadReply); });
        server->route("POST", "/integrations/solbury/workspace/chat-read",
                      [this](const test::RecordedRequest&) { return next(readReplies, readReply); });
    }

    void TearDown() override {
        // Closes the screen before the base class tears down the controller and hub it refers to,
        // and lets its queued events run in between.
        host.reset();
        settleEvents();
        HubTest::TearDown();
    }

    // Reuses an existing hub, so calling it again after host.reset() is a second visit with the
    // first visit's cache. The old host, if still there, is destroyed when the new one takes its
    // place.
    QvoMessagingScreen& open(int width = 1200, int height = 800, bool settle = true) {
        if (!hub) {
            makeHub();
        }
        host = std::make_unique<QWidget>();
        host->resize(width, height);
        pages = new PageStack(host.get(), host.get());
        lifecycle = new AppLifecycle(false, host.get());
        // Dialogs, audio players and folders stay at their defaults here; only the timers, the
        // lifecycle and the page stack are the test's own.
        QvoMessagingScreen::Services services;
        services.timers = timers;
        services.lifecycle = lifecycle;
        services.pages = pages;
        screen = new QvoMessagingScreen(*controller, *hub, services);
        pages->push(screen);
        host->show();
        if (settle) {
            settleScreen();
        }
        return *screen;
    }

    // Waits until the current area, the receipts and the hub are all idle, then runs events once
    // more for what the last answer posted. The flags are also clear before a request starts, so a
    // step that begins with a cache read needs its own wait first, as in selectAndSettle().
    void settleScreen() {
        settleEvents();
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto& s = screen->areaState(screen->currentArea());
                return !s.contactsLoading && !s.threadLoading && !s.olderLoading && !s.restoring &&
                       !screen->selecting() && !screen->reading() && !screen->pendingLoading() && !hub->loading() &&
                       hub->writes().isFinished();
            },
            10s));
        settleEvents();
    }

    // Gives a snapshot in arrival order, so back() is the latest request and a size taken earlier
    // serves as a baseline.
    std::vector<test::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/" + path) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Sets the standing reply, which serves each later request until it is changed;
    // queueContacts() adds to the queue that next() receives beside it.
    void setContacts(Reply reply) {
        std::lock_guard lock(mutex);
        contactsReply = std::move(reply);
    }
    void queueContacts(Reply reply) {
        std::lock_guard lock(mutex);
        contactsReplies.push_back(std::move(reply));
    }
    void setThread(Reply reply) {
        std::lock_guard lock(mutex);
        threadReply = std::move(reply);
    }
    void queueThread(Reply reply) {
        std::lock_guard lock(mutex);
        threadReplies.push_back(std::move(reply));
    }
    void setRead(Reply reply) {
        std::lock_guard lock(mutex);
        readReply = std::move(reply);
    }

    // Lets the planned poll come and its request end.
    void poll() {
        // Fails when no poll is planned, for example in the background, instead of advancing time
        // and finding no request.
        ASSERT_TRUE(screen->pollPlanned());
        timers->advance(screen->pollDelay());
        settleScreen();
    }

    // Selects a contact and lets its first thread load end. The selection reads the local cache before any
    // request is in flight, so the thread itself (or its error) is awaited before the rest settles.
    void selectAndSettle(const nlohmann::json& contact) {
        // An error counts as an end too, so this also works for a contact whose thread cannot be
        // loaded. It names the client area, whichever tab is current.
        screen->select("client", contact);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto& s = screen->areaState("client");
                return s.thread.has_value() || s.threadError.has_value();
            },
            10s));
        settleScreen();
    }
    void selectFirst() { selectAndSettle(contactRow(1, 1)); }

    template <typename T> T* find(const QString& name) const { return host->findChild<T*>(name); }

    // Pictures are for looking at, not compared: the result of save() is ignored and no test fails
    // over them.
    void screenshot(const QString& name) {
        const QString dir =
            QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts/messaging");
        QDir().mkpath(dir);
        host->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    Reply contactsReply = Reply::ok(contactsPage(3));
    Reply threadReply = Reply::ok(threadAnswer(messages(1, 3)));
    Reply readReply = Reply::ok(json{{"area", "client"}, {"unread", 0}, {"thread_unread", 0}});
    std::deque<Reply> contactsReplies;
    std::deque<Reply> threadReplies;
    std::deque<Reply> readReplies;
    std::unique_ptr<QWidget> host;
    // Tests that close the screen while a request is under way check this pointer for null
    // afterwards.
    QPointer<QvoMessagingScreen> screen;
    PageStack* pages = nullptr;
    AppLifecycle* lifecycle = nullptr;
};

// Follows a visit to page 1, page 2 and back. The cache key is "contacts:" followed by the query
// without its revision, so page 1 and the page behind cursor c25 are kept apart, and the return to
// page 1 can offer the revision it already holds.
TEST_F(MessagingScreenTest, ContactPagesAreCachedByCursorAndSentWithTheirRevision) {
    setContacts(Reply::ok(contactsPage(25, "c25")));
    open();
    // This reference is read again after each later step, so its checks see the area's current
    // state and not that of the first load.
    const auto& s = screen->areaState("client");
    ASSERT_TRUE(s.contacts.has_value());
    EXPECT_EQ(s.contacts->size(), 25u) << s.contactsError.value_or(QString()).toStdString()
                                       << (s.contactsAnswer ? s.contactsAnswer->dump() : std::string());
    EXPECT_EQ(find<QListView>("chat-contacts-client")->model()->rowCount(), 25);
    EXPECT_TRUE(hub->holdsPayload("client", "contacts:area=client&filter=all"));
    auto sent = requestsTo("chat-contacts");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "area=client&filter=all");

    // Two contacts, peers 30 and 31, without a further cursor: a short last page that shares no
    // peer with the 25 of page 1.
    setContacts(Reply::ok(contactsPage(2, std::nullopt, 30)));
    test::mouseClick(find<QPushButton>("chat-next-client"));
    settleScreen();
    sent = requestsTo("chat-contacts");
    EXPECT_EQ(queryOf(sent.back())["before"], "c25");
    EXPECT_TRUE(hub->holdsPayload("client", "contacts:area=client&filter=all&before=c25"));
    EXPECT_EQ(find<QLabel>("chat-page-client")->text(), "2");

    // Back on page 1: the cached page shows first, and the request carries its revision.
    setContacts(Reply::ok(json{
        {"area", "client"}, {"vendor_id", 7}, {"items", json::array()}, {"unchanged", true}, {"revision", kRevision}}));
    test::mouseClick(find<QPushButton>("chat-previous-client"));
    settleScreen();
    sent = requestsTo("chat-contacts");
    EXPECT_EQ(queryOf(sent.back())["if_none_match"], kRevision);
    EXPECT_FALSE(queryOf(sent.back()).contains("before"));
    // "unchanged" keeps the cached rows, now live.
    ASSERT_TRUE(s.contacts.has_value());
    EXPECT_EQ(s.contacts->size(), 25u);
    // The default passed to value() is the wrong answer, so a missing key fails the check just as
    // a true one would.
    EXPECT_EQ(s.contactsAnswer->value("local_cache", true), false);
    EXPECT_EQ(s.contactsAnswer->value("stale", true), false);
    EXPECT_FALSE(s.contactsError.has_value());

    // A manual refresh sends the revision too, and asks the server to refresh.
    screen->refreshNow();
    settleScreen();
    sent = requestsTo("chat-contacts");
    EXPECT_EQ(queryOf(sent.back())["refresh"], "1");
    EXPECT_EQ(queryOf(sent.back())["if_none_match"], kRevision);
    screenshot(QStringLiteral("contacts-wide-fr"));
}

// A page holds at most 25 contacts: the paging test has 25 accepted, while the 26 sent here are
// refused as a whole. The three rows of the first load stay and the error appears beside them.
TEST_F(MessagingScreenTest, AnInvalidPageShowsItsErrorAndKeepsTheRows) {
    open();
    ASSERT_EQ(screen->areaState("client").contacts->size(), 3u);
    setContacts(Reply::ok(contactsPage(26)));
    screen->refreshNow();
    settleScreen();
    const auto& s = screen->areaState("client");
    EXPECT_EQ(s.contacts->size(), 3u);
    ASSERT_TRUE(s.contactsError.has_value());
    EXPECT_EQ(*s.contactsError,
              QStringLiteral("Les données de messagerie reçues sont invalides. Actualisez pour réessayer."));
    EXPECT_TRUE(find<QLabel>("chat-contacts-notice-client")->isVisible());
}

// The search waits for 350 ms of quiet after the last key. Five keys followed by 349 ms send
// nothing; one more millisecond sends a single request with the whole text.
TEST_F(MessagingScreenTest, TypingSendsOneSearchAfterTheLastKeyAndBlanksSendNoQuery) {
    open();
    const auto before = requestsTo("chat-contacts").size();
    auto* search = find<QLineEdit>("chat-search-client");
    search->setFocus();
    test::typeText(search, QStringLiteral("Awa T"));
    timers->advance(349ms);
    settleEvents();
    EXPECT_EQ(requestsTo("chat-contacts").size(), before);
    timers->advance(1ms);
    settleScreen();
    auto sent = requestsTo("chat-contacts");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(queryOf(sent.back())["q"], "Awa T");
    // The field still holds its text after the answer, so the reload did not replace or reset it.
    EXPECT_EQ(search->text(), QStringLiteral("Awa T"));

    // Three spaces count as no search: the parameter q is left out, not sent empty.
    search->clear();
    test::typeText(search, QStringLiteral("   "));
    timers->advance(350ms);
    settleScreen();
    sent = requestsTo("chat-contacts");
    EXPECT_FALSE(queryOf(sent.back()).contains("q"));
}

TEST_F(MessagingScreenTest, PollsFollowNewMessagesAndBackOffAfterFailures) {
    open();
    selectFirst();
    EXPECT_EQ(screen->areaState("client").messages.size(), 3u);
    // New messages arrived: three polls 5 s apart, then 10 s while nothing new comes.
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 5; ++i) {
        // The delay is read before each poll, so the list holds the wait leading up to it. The
        // first load brought messages, which gives three waits of 5 s; the polls return the same
        // three ids, nothing new, and the wait becomes 10 s.
        waits.push_back(screen->pollDelay());
        poll();
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5s, 5s, 5s, 10s, 10s}));
    // With delta support the polls send the known ids and "after_id".
    const auto last = queryOf(requestsTo("chat-thread").back());
    // after_id is the newest id held, and known_ids lists the held ids from newest to oldest.
    EXPECT_EQ(last.at("after_id"), "3");
    EXPECT_EQ(last.at("known_ids"), "3,2,1");

    setThread(Reply::error(500, "boom", "Erreur"));
    waits.clear();
    for (int i = 0; i < 5; ++i) {
        poll();
        // Here the delay is read after the poll, so each value is the wait that failure caused.
        // From 10 s it doubles to 20, 40 and 80; the next would be 160 and is held at 120.
        waits.push_back(screen->pollDelay());
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{20s, 40s, 80s, 120s, 120s}));
    EXPECT_EQ(screen->areaState("client").messages.size(), 3u); // kept through the failures
    // A successful answer clears the back-off in one step, and because it brings no message the
    // wait is 10 s, not 5.
    setThread(Reply::ok(threadAnswer({})));
    poll();
    EXPECT_EQ(screen->pollDelay(), 10s);
}

// With sync_protocol 1 the screen does not send known_ids. Two polls out of three ask only for
// what follows after_id; the third leaves it out and fetches the thread again.
TEST_F(MessagingScreenTest, WithoutDeltaSupportEveryThirdPollIsFull) {
    auto counts = test::countsAnswer();
    counts["sync_protocol"] = 1;
    answerCounts(counts);
    // Both the counts answer and the context reply carry protocol 1, so the hub does not meet two
    // different values while it starts.
    contextReply = Reply::ok(counts);
    open();
    selectFirst();
    std::vector<bool> full;
    for (int i = 0; i < 6; ++i) {
        // Each poll's request is read once it has reached the server, however loaded the machine.
        const std::size_t before = requestsTo("chat-thread").size();
        poll();
        ASSERT_TRUE(waitUntil([&] { return requestsTo("chat-thread").size() > before; }));
        const auto query = queryOf(requestsTo("chat-thread").back());
        // A request without after_id is a full one; six polls give the pattern twice over, which
        // shows that the count starts again after each full poll.
        full.push_back(!query.contains("after_id"));
        EXPECT_FALSE(query.contains("known_ids"));
    }
    EXPECT_EQ(full, (std::vector<bool>{false, false, true, false, false, true}));
}

// The two cases stop polling differently. Under a modal dialog the poll stays planned, and when it
// comes due it sends nothing; in the background neither a poll nor a receipt is planned at all,
// and both are planned again on return.
TEST_F(MessagingScreenTest, NoPollWhileADialogCoversTheScreenOrInTheBackground) {
    open();
    selectFirst();
    const auto before = requestsTo("chat-thread").size();
    QWidget dialog;
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    settleEvents();
    // poll() insists that a poll is planned, so this line also shows that the dialog did not
    // cancel it.
    poll();
    EXPECT_EQ(requestsTo("chat-thread").size(), before);
    dialog.hide();
    settleEvents();

    lifecycle->setState(Qt::ApplicationInactive);
    EXPECT_FALSE(screen->pollPlanned());
    EXPECT_FALSE(screen->readPlanned());
    lifecycle->setState(Qt::ApplicationActive);
    EXPECT_TRUE(screen->pollPlanned());
    EXPECT_TRUE(screen->readPlanned());

    // The open conversation chosen again does nothing.
    const auto threadRequest = screen->areaState("client").threadRequest;
    screen->select("client", contactRow(1));
    // An unchanged threadRequest means no new load was started, even though this row has 0 unread
    // where selectFirst() passed 1: the conversation is recognised without comparing whole rows.
    EXPECT_EQ(screen->areaState("client").threadRequest, threadRequest);
}

// The platform's report that the application went to the background or came back, as the window system
// sends it.
void announceApplicationState(Qt::ApplicationState state) {
    // Only the signal is sent; QGuiApplication::applicationState() keeps reporting the real state,
    // so listeners have to go by the signal's argument.
    Q_EMIT qGuiApp->applicationStateChanged(state);
    settleEvents();
}

// The screen the register's window opens, with nothing injected: it follows the application itself, and the
// voice message playing pauses when the register goes to the background.
TEST_F(MessagingScreenTest, OpenedByTheWindowItNeitherPollsNorReadsInTheBackground) {
    test::FakeAudioPlayers players;
    hostProviders().audioPlayers = &players;
    // Clears the global pointer on each way out, including an early return from a failed ASSERT.
    // It is declared after players and before the window, so the window goes first, then the
    // pointer, then the players it pointed to.
    struct Restore {
        ~Restore() { hostProviders().audioPlayers = nullptr; }
    } restore;
    // Makes message 3, the newest, a voice message by replacing its type, text and mime; messages
    // 1 and 2 stay plain text and the thread still has three rows.
    json voice = chatMessage(3);
    voice["has_media"] = true;
    voice["type"] = "audio";
    voice["text"] = "";
    voice["mime"] = "audio/ogg";
    std::vector<json> withVoice = messages(1, 2);
    withVoice.push_back(voice);
    setThread(Reply::ok(threadAnswer(withVoice)));
    answerMedia(Reply::raw(200, test::oggBytes(), "audio/ogg"));
    // The window makes its own controller over the same journal and server: the fixture's goes first.
    closeController();
    auto window = std::make_unique<TellaroApp>(controllerServices(), false);
    TellaroApp& app = *window;
    app.resize(1200, 800);
    app.show();
    app.activateWindow();
    // The window must really be active before the screen opens, since a screen in the background
    // plans neither polls nor receipts.
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
    StoreController& c = app.controller();
    awaitTask(c.initialize());
    StoreControllerTestAccess::setSession(
        c, {{"session_token", "session-1"}, {"employee_id", "employee-1"}, {"permissions", {"devices.pair", "catalog.manage"}}});
    c.client()->setEmployeeSession("session-1");
    StoreControllerTestAccess::shellBootstrap(
        c, {{"shop", {{"name", "Boutique Awa"}}},
            {"capabilities", {{"platform_messaging", true}, {"platform_messaging_cache", true}}}});
    c.notifyListeners();
    QvoMessageHub& windowHub = app.messageHub();
    ASSERT_TRUE(waitUntil([&] { return windowHub.counts().has_value() && !windowHub.starting(); }, 10s));
    EXPECT_TRUE(windowHub.windowActive());

    app.openMessaging();
    settleEvents();
    QPointer<QvoMessagingScreen> opened = qobject_cast<QvoMessagingScreen*>(app.pages()->top());
    ASSERT_TRUE(opened);
    // Does the work of settleScreen() for the window's own screen and hub. It also asks for loaded
    // contacts, because before the first load starts the loading flags are clear as well.
    const auto settled = [&] {
        const auto& s = opened->areaState("client");
        return s.contacts.has_value() && !s.contactsLoading && !s.threadLoading && !s.restoring &&
               !opened->selecting() && !opened->reading() && !windowHub.loading();
    };
    ASSERT_TRUE(waitUntil(settled, 10s));
    opened->select("client", contactRow(1, 1));
    // Waiting for the thread first closes the gap between select() and the start of its request,
    // in which settled() alone would already be true.
    ASSERT_TRUE(waitUntil([&] { return opened->areaState("client").thread.has_value() && settled(); }, 10s));
    settleEvents();
    ASSERT_EQ(opened->areaState("client").messages.size(), 3u);
    awaitTask(opened->toggleVoice("client", 3));
    ASSERT_NE(players.last(), nullptr) << opened->status().value_or(QString()).toStdString();
    ASSERT_TRUE(players.last()->playing);
    // Taken while the screen is idle, as the baseline for showing that no poll leaves in the
    // background.
    const auto threads = requestsTo("chat-thread").size();

    // A customer writes while the owner works in another window.
    announceApplicationState(Qt::ApplicationInactive);
    std::vector<json> newer = withVoice;
    newer.push_back(chatMessage(4));
    setThread(Reply::ok(threadAnswer(newer)));
    EXPECT_FALSE(opened->pollPlanned());
    EXPECT_FALSE(opened->readPlanned());
    EXPECT_FALSE(players.last()->playing) << "the voice message pauses";
    EXPECT_EQ(players.last()->calls.back(), "pause");
    clock->advance(60'000'000);
    // This window runs on real timers. After new messages a poll comes 5 s later, so 5.5 s of
    // running events would show one that was still planned.
    test::spinEventLoop(5500ms);
    EXPECT_EQ(requestsTo("chat-thread").size(), threads);
    EXPECT_TRUE(requestsTo("chat-read").empty());
    EXPECT_EQ(opened->areaState("client").messages.size(), 3u);

    // Back in front: the poll and the receipts are planned again, and what is on screen is read.
    announceApplicationState(Qt::ApplicationActive);
    EXPECT_TRUE(opened->pollPlanned());
    EXPECT_TRUE(opened->readPlanned());
    clock->advance(3'000'000);
    // The wait allows for the real delay before a receipt is sent, where the injected timers of
    // other tests are simply advanced.
    EXPECT_TRUE(waitUntil([&] { return !requestsTo("chat-read").empty(); }, 10s));

    // A minimised window reads the same.
    announceApplicationState(Qt::ApplicationHidden);
    EXPECT_FALSE(opened->pollPlanned());
    EXPECT_FALSE(opened->readPlanned());

    // c refers to a controller inside the window, so the store is fetched before the window goes.
    // It is closed afterwards, once the window no longer uses it.
    const auto store = c.localStore();
    window.reset();
    settleEvents();
    if (store) {
        awaitTask(store->close());
    }
}

// A receipt goes out 2 s after it is planned and carries at most 50 ids. Sixty unread messages
// therefore need two: 50 in the first and 10 in the second, which waits for another trigger
// instead of following by itself.
TEST_F(MessagingScreenTest, SixtyUnreadMessagesOnScreenAreReadInBatchesOfFifty) {
    // The first answer is the server's own stale copy: nothing is read from it.
    setThread(Reply::ok(threadAnswer(messages(1, 50), {{"stale", true}})));
    // A receipt covers what is on screen, so the window is made 5200 px high to show all sixty
    // messages without scrolling.
    open(1200, 5200);
    selectFirst();
    timers->advance(2s);
    settleScreen();
    EXPECT_TRUE(requestsTo("chat-read").empty());
    // The poll's answer is live and adds ids 51 to 60 to the 50 already held, so the messages that
    // came with the stale answer can now be marked as well.
    setThread(Reply::ok(threadAnswer(messages(51, 60))));
    poll();
    ASSERT_EQ(screen->areaState("client").messages.size(), 60u);
    timers->advance(2s);
    settleScreen();
    auto reads = requestsTo("chat-read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(json::parse(reads[0].body)["message_ids"].size(), 50u);
    // The next trigger plans the rest.
    lifecycle->setState(Qt::ApplicationInactive);
    // Going to the background drops the planned work and coming back plans it anew, which is the
    // trigger for the remaining ten.
    lifecycle->setState(Qt::ApplicationActive);
    timers->advance(2s);
    settleScreen();
    reads = requestsTo("chat-read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(json::parse(reads[1].body)["message_ids"].size(), 10u);
    // The contact was selected with 1 unread, so 0 shows that the receipt's answer reached it; the
    // default of -1 makes a missing key fail.
    EXPECT_EQ(screen->areaState("client").selected->value("unread", -1), 0);
}

// The first visit leaves thread 1 in the cache. Coming back to it offline shows the three messages
// together with the load error, and the thread is marked stale so that no receipt is sent for it.
TEST_F(MessagingScreenTest, ACachedThreadIsShownStaleAndSendsNoReceipt) {
    open(1200, 2000);
    selectFirst();
    // Offline: the cached thread shows, stale, and nothing is read.
    setThread(Reply::error(503, "offline", "Hors ligne"));
    screen->back();
    // Peer 2 has not been opened before, so there is no cached thread for it and its load ends in
    // an error; what matters is that peer 1 is no longer the selected conversation.
    selectAndSettle(contactRow(2));
    screen->select("client", contactRow(1));
    settleEvents();
    ASSERT_TRUE(waitUntil([&] { return screen->areaState("client").thread.has_value(); }, 10s));
    settleScreen();
    const auto& s = screen->areaState("client");
    EXPECT_EQ(s.messages.size(), 3u);
    EXPECT_TRUE(s.thread->value("stale", false));
    EXPECT_TRUE(s.threadError.has_value());
    // This is the full delay of a receipt, so one planned for the cached messages would have left
    // by now.
    timers->advance(2s);
    settleScreen();
    EXPECT_TRUE(requestsTo("chat-read").empty());
}

// Two cases of the same poll: away from the newest message the scroll value holds and a button
// counts the arrivals; at the newest, the view follows them and the count stays at 0.
TEST_F(MessagingScreenTest, ScrolledUpTheViewStaysAndCountsNewMessages) {
    setThread(Reply::ok(threadAnswer(messages(1, 40))));
    open(1200, 700);
    selectFirst();
    auto* line = screen->timeline();
    ASSERT_NE(line, nullptr);
    EXPECT_LT(line->offset(), 2); // at the newest
    QScrollBar* bar = line->view()->verticalScrollBar();
    // 300 px above the end is far enough that the view no longer counts as being at the newest
    // message.
    bar->setValue(bar->maximum() - 300);
    settleEvents();
    const int value = bar->value();
    setThread(Reply::ok(threadAnswer(messages(41, 45))));
    poll();
    // The bar's maximum grows with the five new rows, but its value does not, so the reader keeps
    // the same messages in view.
    EXPECT_EQ(bar->value(), value);
    EXPECT_EQ(screen->areaState("client").unseen, 5);
    auto* unseen = find<QPushButton>("chat-unseen-client");
    ASSERT_TRUE(unseen->isVisible());
    // Compares only the end of the label, so whatever the button shows before the words is left
    // open.
    EXPECT_TRUE(unseen->text().endsWith(QStringLiteral("5 nouveaux messages")));
    test::mouseClick(unseen);
    settleEvents();
    EXPECT_EQ(screen->areaState("client").unseen, 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // At the newest, new messages keep the list there with no count.
    setThread(Reply::ok(threadAnswer(messages(46, 48))));
    poll();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(screen->areaState("client").unseen, 0);
    // The 40 first messages, the 5 that came while scrolled up and the 3 that came at the bottom
    // make 48.
    EXPECT_EQ(line->model()->rowCount(), 48);
}

// The conversation keeps at most 500 messages in a single view. A new one then costs one inserted
// row and the removal of the oldest, with no model reset, which would throw away the scroll
// position.
TEST_F(MessagingScreenTest, FiveHundredMessagesAreRowsOfOneViewAndAPollChangesOnlyRanges) {
    std::vector<json> all = messages(1, 500);
    // The first load brings the newest fifty, ids 451 to 500; the loop below adds nine older pages
    // of fifty to reach 500.
    setThread(Reply::ok(threadAnswer(std::vector<json>(all.end() - 50, all.end()))));
    open();
    selectFirst();
    auto* line = screen->timeline();
    // Fill the conversation as older pages would.
    for (int page = 0; page < 9; ++page) {
        // The oldest id held decides the next page: 451 asks for 401 to 450, and the ninth round,
        // starting from 51, gives 1 to 50.
        const auto first = screen->areaState("client").messages.front()["id"].get<std::int64_t>();
        setThread(Reply::ok(threadAnswer(messages(first - 50, first - 1))));
        screen->loadOlder();
        settleScreen();
    }
    ASSERT_EQ(line->model()->rowCount(), 500);
    EXPECT_LT(line->findChildren<QWidget*>().size(), 40); // no widget per row
    int resets = 0;
    int inserted = 0;
    // Connected after the conversation is filled, so the counters see the effect of the one poll
    // and not of the older pages.
    QObject::connect(line->model(), &QAbstractItemModel::modelReset, line, [&] { ++resets; });
    QObject::connect(line->model(), &QAbstractItemModel::rowsInserted, line,
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QScrollBar* bar = line->view()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    setThread(Reply::ok(threadAnswer({chatMessage(501)})));
    poll();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(line->model()->rowCount(), 500); // the oldest went
    EXPECT_GT(bar->value(), 0);
}

// A poll that brought nothing new, its check window moving over the kept messages, draws nothing: the screen is
// not rebuilt for it (only for the hub's own changes), no row of the conversation changes, and the draft being
// typed keeps its text and cursor, the focus and the scroll stay. A poll that brings a message draws it.
TEST_F(MessagingScreenTest, APollThatBroughtNothingDrawsNothing) {
    // The owner's own messages: nothing to mark read, so that no read receipt redraws the rows.
    setThread(Reply::ok(threadAnswer(messages(1, 3, true))));
    open();
    selectFirst();
    auto* draft = find<QPlainTextEdit>(QStringLiteral("chat-draft-client:client:1"));
    ASSERT_NE(draft, nullptr);
    host->activateWindow();
    draft->setPlainText(QStringLiteral("Bonjour"));
    QTextCursor cursor = draft->textCursor();
    // Position 3 lies inside the word, neither at the start nor at the end, so a draft that was
    // rebuilt or given its text again would be noticed.
    cursor.setPosition(3);
    draft->setTextCursor(cursor);
    QWidget* rowsView = screen->timeline()->view();
    // Focus goes to the rows and not to the draft, so that a redraw of the rows would show up as
    // lost focus.
    rowsView->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), rowsView);
    QScrollBar* bar = rowsView->findChild<QScrollBar*>();
    const int scrolled = bar != nullptr ? bar->value() : 0;
    int rebuilds = 0;
    int hubChanges = 0;
    int rowChanges = 0;
    QObject::connect(screen, &QvoMessagingScreen::rebuilt, screen, [&] { ++rebuilds; });
    QObject::connect(hub.get(), &QvoMessageHub::changed, screen, [&] { ++hubChanges; });
    QAbstractItemModel* rows = screen->timeline()->model();
    // Counts changed data, a new layout, a reset and inserted rows alike, so a redraw by whichever
    // of these routes breaks the expected 0.
    QObject::connect(rows, &QAbstractItemModel::dataChanged, screen, [&] { ++rowChanges; });
    QObject::connect(rows, &QAbstractItemModel::layoutChanged, screen, [&] { ++rowChanges; });
    QObject::connect(rows, &QAbstractItemModel::modelReset, screen, [&] { ++rowChanges; });
    QObject::connect(rows, &QAbstractItemModel::rowsInserted, screen, [&] { ++rowChanges; });
    for (const json& checked : {json{3, 2, 1}, json{2, 1}, json{1}}) {
        // No items, only a check window that shrinks from 3, 2, 1 to 2, 1 and then 1. An id
        // missing from the window means it was not checked, not that the message was deleted, so
        // the three rows must stay.
        setThread(Reply::ok(threadAnswer({}, {{"checked_ids", checked}})));
        poll();
    }
    // The hub may report changes of its own during these polls, and each of them rebuilds the
    // screen; comparing the two counters leaves those out where a plain 0 would not.
    EXPECT_EQ(rebuilds, hubChanges) << "only the hub's changes rebuilt the screen";
    EXPECT_EQ(rowChanges, 0);
    EXPECT_EQ(draft->toPlainText(), QStringLiteral("Bonjour"));
    EXPECT_EQ(draft->textCursor().position(), 3);
    EXPECT_EQ(QApplication::focusWidget(), rowsView);
    EXPECT_EQ(bar != nullptr ? bar->value() : 0, scrolled);

    setThread(Reply::ok(threadAnswer({chatMessage(4)})));
    poll();
    EXPECT_EQ(screen->areaState("client").messages.size(), 4u);
    // The counterpart of the checks above: the same counters do move when a message arrives, so
    // their silence before was not for lack of a connection.
    EXPECT_GT(rebuilds, hubChanges);
    EXPECT_GT(rowChanges, 0);
    EXPECT_EQ(draft->toPlainText(), QStringLiteral("Bonjour"));
}

// The hub's counts poll (every 30 s while the screen is shown) and the silent reload of the contacts that goes
// with it: a poll that moved nothing rebuilds nothing, a moved count redraws only its badge, anything else the
// screen draws from them rebuilds and shows.
struct CountsPollRow {
    const char* name;
    std::function<void(json& counts, json& contacts)> change;
    bool rebuilds;
    QString clientBadge;
};

// GoogleTest finds this through the row's namespace and prints the name in its messages in place
// of raw bytes.
void PrintTo(const CountsPollRow& row, std::ostream* os) {
    *os << row.name;
}

class CountsPoll : public MessagingScreenTest, public testing::WithParamInterface<CountsPollRow> {};

TEST_P(CountsPoll, RedrawsOnlyWhatMoved) {
    // The owner's own messages need no receipt, which would change the rows by itself. For the
    // same reason the contact is selected with 0 unread, as contactsPage() lists peer 1; with
    // selectFirst()'s count of 1, the reload would bring a difference the case did not ask for.
    setThread(Reply::ok(threadAnswer(messages(1, 3, true))));
    open();
    // The row as the list shows it.
    selectAndSettle(contactRow(1));
    // Later polls of the conversation bring nothing, so a rebuild can come only from the counts or
    // the contacts.
    setThread(Reply::ok(threadAnswer({})));
    json counts = test::countsAnswer();
    json contacts = contactsPage(3);
    // Edits local copies, which are then served and also used below as the expected values, so the
    // checks need no numbers of their own for each case.
    GetParam().change(counts, contacts);
    answerCounts(counts);
    setContacts(Reply::ok(contacts));
    auto* draft = find<QPlainTextEdit>(QStringLiteral("chat-draft-client:client:1"));
    ASSERT_NE(draft, nullptr);
    draft->setPlainText(QStringLiteral("Bonjour"));
    int rebuilds = 0;
    QObject::connect(screen, &QvoMessagingScreen::rebuilt, screen, [&] { ++rebuilds; });
    const auto countsBefore = countOf("messages-counts");
    const auto contactsBefore = requestsTo("chat-contacts").size();
    // Two of the hub's polls, the second past the contacts' age limit; the conversation's own polls go by
    // meanwhile.
    for (int i = 0; i < 13; ++i) {
        // Thirteen steps of 5 s make 65 s, past the hub's polls at 30 s and 60 s. Settling after
        // each step lets a request end before the next timer is due.
        timers->advance(5s);
        settleScreen();
    }
    // Without these two checks a case that expects no rebuild would also pass if neither request
    // had been sent.
    ASSERT_GT(countOf("messages-counts"), countsBefore);
    ASSERT_GT(requestsTo("chat-contacts").size(), contactsBefore);
    if (GetParam().rebuilds) {
        EXPECT_GT(rebuilds, 0);
    } else {
        EXPECT_EQ(rebuilds, 0);
    }
    auto* badge = find<QLabel>(QStringLiteral("chat-tab-badge-client"));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), GetParam().clientBadge);
    // The read-only line must be visible exactly when the served can_send is false, which holds
    // for the SendingWithdrawn case alone.
    EXPECT_EQ(find<QLabel>("chat-read-only-client")->isVisible(), !counts["areas"]["client"]["can_send"].get<bool>());
    EXPECT_EQ(screen->areaState("client").contacts.value_or(std::vector<json>{}).size(), contacts["items"].size());
    const auto* model = find<QListView>("chat-contacts-client")->model();
    EXPECT_EQ(model->rowCount(), static_cast<int>(contacts["items"].size()));
    EXPECT_TRUE(find<QPushButton>("chat-refresh")->isEnabled());
    // Checked for the rebuilding cases as well: what is being typed has to survive a rebuild of
    // the screen around it.
    EXPECT_EQ(draft->toPlainText(), QStringLiteral("Bonjour"));
}

// The default client badge is 2. Moving it to 5 redraws the badge without a rebuild, while losing
// the right to send or gaining a fourth contact, peer 9, rebuilds. The names become part of the
// test names, for which GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, CountsPoll,
    testing::Values(CountsPollRow{"Nothing", [](json&, json&) {}, false, QStringLiteral("2")},
                    CountsPollRow{"AnUnreadCount",
                                  [](json& counts, json&) {
                                      counts["areas"]["client"]["unread"] = 5;
                                      counts["total"] = 6;
                                  },
                                  false, QStringLiteral("5")},
                    CountsPollRow{"SendingWithdrawn",
                                  [](json& counts, json&) { counts["areas"]["client"]["can_send"] = false; }, true,
                                  QStringLiteral("2")},
                    CountsPollRow{"ANewContact",
                                  [](json&, json& contacts) { contacts["items"].push_back(contactRow(9)); }, true,
                                  QStringLiteral("2")}),
    [](const testing::TestParamInfo<CountsPollRow>& row) { return std::string(row.param.name); });

// 900 px is the smallest width with both panes. At 899 px, with a contact selected, only the
// conversation is left and the back button appears, which drops the selection and returns to the
// list.
TEST_F(MessagingScreenTest, TwoPanesFromNineHundredPixels) {
    open(900, 700);
    EXPECT_TRUE(find<QWidget>("chat-contacts-pane-client")->isVisible());
    EXPECT_TRUE(find<QWidget>("chat-conversation-client")->isVisible());
    EXPECT_EQ(find<QWidget>("chat-contacts-pane-client")->width(), 310);
    selectFirst();
    screenshot(QStringLiteral("conversation-wide-fr"));
    host->resize(899, 700);
    settleEvents();
    // Sizes the screen itself as well as its host, since the layout is decided by the width the
    // screen gets.
    screen->resize(899, 700);
    settleEvents();
    EXPECT_FALSE(find<QWidget>("chat-contacts-pane-client")->isVisible());
    EXPECT_TRUE(find<QWidget>("chat-conversation-client")->isVisible());
    auto* backButton = find<QPushButton>("chat-back-client");
    ASSERT_TRUE(backButton->isVisible());
    screenshot(QStringLiteral("conversation-narrow-fr"));
    // While the screen is busy the back button is disabled, so the conversation cannot be left in
    // the middle of an operation.
    screen->setBusy(true);
    EXPECT_FALSE(backButton->isEnabled());
    screen->setBusy(false);
    test::mouseClick(backButton);
    settleEvents();
    EXPECT_TRUE(find<QWidget>("chat-contacts-pane-client")->isVisible());
    EXPECT_FALSE(screen->areaState("client").selected.has_value());
}

// Makes pictures and compares nothing. The language is global, so it is set before open() builds
// the texts and put back at the end; otherwise the tests after this one would find Arabic where
// they expect French.
TEST_F(MessagingScreenTest, ArabicLayoutsAreSaved) {
    AppStrings::select(AppLanguage::ar);
    open(1200, 700);
    // Set by hand on the host, from which its child widgets inherit the direction.
    host->setLayoutDirection(Qt::RightToLeft);
    selectFirst();
    screenshot(QStringLiteral("conversation-wide-ar"));
    host->resize(700, 700);
    screen->resize(700, 700);
    settleEvents();
    screenshot(QStringLiteral("conversation-narrow-ar"));
    AppStrings::select(AppLanguage::fr);
}

// The thread names vendor 8 while the contacts belong to vendor 7. The answer is dropped whole,
// with no message shown, and the hub is made to fetch its counts again.
TEST_F(MessagingScreenTest, AThreadOfAnotherVendorIsRefused) {
    setThread(Reply::ok(threadAnswer(messages(1, 3), {{"vendor_id", 8}})));
    open();
    // Taken after the screen has settled, so the increase checked at the end comes from the
    // refused thread and not from opening.
    const auto countsBefore = countOf("messages-counts");
    selectFirst();
    const auto& s = screen->areaState("client");
    ASSERT_TRUE(s.threadError.has_value());
    EXPECT_EQ(*s.threadError, QStringLiteral("La session de messagerie a changé."));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_GT(countOf("messages-counts"), countsBefore);
}

TEST_F(MessagingScreenTest, ClosingDuringAThreadLoadAppliesNothing) {
    open();
    setThread(Reply::ok(threadAnswer(messages(1, 3))).delayed(300ms));
    screen->select("client", contactRow(1));
    settleEvents();
    // The answer is still up to 300 ms away when the screen goes. The wait below has a condition
    // that is never met, so it simply runs events for 500 ms, long enough for the answer to arrive
    // with no screen left to take it.
    host.reset();
    (void)waitUntil([] { return false; }, 500ms);
    settleEvents();
    EXPECT_TRUE(screen.isNull());
}

// One remembered view and what must be left of it after the restore. A refused value falls back to
// its default: an empty search, or a page list with the first page alone.
struct ViewRow {
    const char* name;
    json view;
    QString search;    // the search text after the restore
    std::size_t pages; // entries of the page list after the restore
};

void PrintTo(const ViewRow& row, std::ostream* os) {
    *os << row.name;
}

// The first entry is null because the first page has no cursor; the others are cursors of the
// given length. So pagesOf(50) is one null and 49 strings, and pagesOf(2, 101) is one null and one
// string of 101 characters.
json pagesOf(std::size_t count, std::size_t length = 3) {
    json pages = json::array({nullptr});
    for (std::size_t i = 1; i < count; ++i) {
        pages.push_back(std::string(length, 'c'));
    }
    return pages;
}

class MessagingRestore : public MessagingScreenTest, public testing::WithParamInterface<ViewRow> {};

TEST_P(MessagingRestore, TakesOnlyAViewWithinBounds) {
    makeHub();
    // The view has to be in the cache before open(), because the screen restores it while opening;
    // this is why the hub is made by hand here.
    awaitTask(hub->remember("client", "view", GetParam().view));
    open();
    const auto& s = screen->areaState("client");
    EXPECT_EQ(s.search, GetParam().search);
    EXPECT_EQ(s.pages.size(), GetParam().pages);
    EXPECT_EQ(find<QLineEdit>("chat-search-client")->text(), GetParam().search);
}

// The longest search text that a restore accepts; one character more and it is dropped.
const QString k120(120, QLatin1Char('a'));

// Each limit is tried at its last accepted value and one above: 120 and 121 characters of search,
// 50 and 51 pages, 100 and 101 characters in a cursor. The last row puts a number where a cursor
// should be. One bad entry discards the whole list, so these cases end with 1 page.
INSTANTIATE_TEST_SUITE_P(Views, MessagingRestore,
                         testing::Values(ViewRow{"search120", json{{"q", k120.toStdString()}}, k120, 1},
                                         ViewRow{"search121", json{{"q", std::string(121, 'a')}}, QString(), 1},
                                         ViewRow{"pages50", json{{"pages", pagesOf(50)}}, QString(), 50},
                                         ViewRow{"pages51", json{{"pages", pagesOf(51)}}, QString(), 1},
                                         ViewRow{"entry100", json{{"pages", pagesOf(2, 100)}}, QString(), 2},
                                         ViewRow{"entry101", json{{"pages", pagesOf(2, 101)}}, QString(), 1},
                                         ViewRow{"numberEntry", json{{"pages", json::array({nullptr, 25})}}, QString(),
                                                 1}),
                         [](const testing::TestParamInfo<ViewRow>& row) { return std::string(row.param.name); });

// Two visits share one hub. The first fills the cache with the view, the contacts page and the
// thread; the second gets 503 for each load, yet shows the same 25 contacts, the selection and the
// 3 messages, all marked stale and with the load error beside them.
TEST_F(MessagingScreenTest, OfflineTheCachedViewComesBackStaleThenLoadsLive) {
    makeHub();
    // A first visit leaves the view, a page and the thread in the cache.
    setContacts(Reply::ok(contactsPage(25, "c25")));
    open();
    selectFirst();
    // Closes the screen but not the hub, so the cache and its view are still there when open()
    // runs again.
    host.reset();
    settleEvents();

    setContacts(Reply::error(503, "offline", "Hors ligne"));
    setThread(Reply::error(503, "offline", "Hors ligne"));
    open();
    // The restored selection gets its thread from the cache, and the idle flags may be clear
    // before that begins, so it is awaited on its own.
    ASSERT_TRUE(waitUntil([&] { return screen->areaState("client").thread.has_value(); }, 10s));
    settleScreen();
    const auto& s = screen->areaState("client");
    ASSERT_TRUE(s.contacts.has_value());
    EXPECT_EQ(s.contacts->size(), 25u);
    EXPECT_EQ(s.contactsAnswer->value("stale", false), true);
    ASSERT_TRUE(s.selected.has_value());
    EXPECT_EQ(s.selected->value("peer_id", 0), 1);
    EXPECT_EQ(s.thread->value("stale", false), true);
    EXPECT_EQ(s.messages.size(), 3u);
    // The live loads were tried, and their failure keeps what the cache gave.
    EXPECT_TRUE(s.contactsError.has_value());
    // One request from the first visit and at least one from the second, which proves that the
    // cached thread did not replace the live attempt.
    EXPECT_GE(requestsTo("chat-thread").size(), 2u);
}

// The unread filter needs a protocol above 1. A view remembered with the filter on is still
// restored, and its cached page shown, but the button is off and the load ends in a message asking
// for an update of the connector.
TEST_F(MessagingScreenTest, AtProtocolOneTheUnreadFilterIsOffAndARestoredOneFails) {
    makeHub();
    // The key spells out the query with filter=unread, so this page is found only when the
    // restored view really has the filter on.
    awaitTask(hub->remember("client", "contacts:area=client&filter=unread", contactsPage(4)));
    awaitTask(hub->remember("client", "view", json{{"unread_only", true}}));
    auto counts = test::countsAnswer();
    counts["sync_protocol"] = 1;
    answerCounts(counts);
    // Tells the hub about protocol 1 before the screen opens, so the restore already works with
    // it.
    awaitTask(hub->refresh(false));
    auto page = contactsPage(4);
    page["sync_protocol"] = 1;
    setContacts(Reply::ok(page));
    open();
    EXPECT_FALSE(find<QPushButton>("chat-filter-client-unread")->isEnabled());
    const auto& s = screen->areaState("client");
    ASSERT_TRUE(s.contactsError.has_value());
    EXPECT_EQ(*s.contactsError,
              QStringLiteral("Mettez à jour le connecteur du site pour utiliser les filtres et les photos de profil."));
    ASSERT_TRUE(s.contacts.has_value());
    EXPECT_EQ(s.contacts->size(), 4u); // the cached rows stay
}

// Typing starts the 350 ms wait, and the tab changes before it ends. Advancing 400 ms would let
// the search go out if it were still planned; none of the requests since may carry q, and the last
// one must be for the delivery area.
TEST_F(MessagingScreenTest, ATabSwitchDropsThePendingSearch) {
    open();
    const auto before = requestsTo("chat-contacts").size();
    auto* search = find<QLineEdit>("chat-search-client");
    search->setFocus();
    test::typeText(search, QStringLiteral("Awa"));
    screen->setTab(1);
    settleScreen();
    timers->advance(400ms);
    settleScreen();
    for (std::size_t i = before; i < requestsTo("chat-contacts").size(); ++i) {
        EXPECT_FALSE(queryOf(requestsTo("chat-contacts")[i]).contains("q"));
    }
    EXPECT_EQ(queryOf(requestsTo("chat-contacts").back())["area"], "delivery");
}

// Messages already read, at 10:00 plus id % 60 minutes: id 5 is at 10:05 and id 40 at 10:40. Keep
// a run inside one block of sixty ids, or the times start again at 10:00 and no longer rise with
// the ids.
std::vector<json> dayRun(std::int64_t from, std::int64_t to, const std::string& day) {
    std::vector<json> found;
    for (std::int64_t id = from; id <= to; ++id) {
        found.push_back(
            chatMessage(id, false, true, day + " 10:" + (id % 60 < 10 ? "0" : "") + std::to_string(id % 60)));
    }
    return found;
}

// Puts the timeline alone in a 600 by 400 widget, without server or screen. The margins are 0, so
// the pixel values in the tests are those of the timeline itself.
class TimelineTest : public testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<QWidget>();
        host->resize(600, 400);
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        line = new QvoMessageTimeline(
            QStringLiteral("client:client:1"), zone, [this] { return now; }, DateFormatter(AppLanguage::fr),
            host.get());
        layout->addWidget(line);
        host->show();
        settleEvents();
    }
    // Ids 5 to 10 fall on 1 March and 11 to 40 on 2 March, 36 rows in all; 5 and 11 are the first
    // of their days and so the rows that carry a day label.
    std::vector<json> twoDays() const {
        auto all = dayRun(5, 10, "2024-03-01");
        const auto second = dayRun(11, 40, "2024-03-02");
        all.insert(all.end(), second.begin(), second.end());
        return all;
    }
    // The row's top edge in viewport coordinates. It changes with the scroll value, so it has to
    // be read again after each move.
    int topOf(std::int64_t id) const {
        return line->view()->visualRect(line->model()->index(line->model()->rowOf(id))).top();
    }

    QTimeZone zone{"Africa/Abidjan"};
    // Noon on the second day, which makes ids 11 to 40 today and ids 5 to 10 yesterday.
    QDateTime now = *qvoMessageDate("2024-03-02 12:00", QTimeZone("Africa/Abidjan"));
    std::unique_ptr<QWidget> host;
    QvoMessageTimeline* line = nullptr;
};

TEST_F(TimelineTest, TheNextDayLabelPushesTheFloatingOneAndTheCoveredHeightFalls) {
    line->setMessages(twoDays(), false);
    QScrollBar* bar = line->view()->verticalScrollBar();
    bar->setValue(0);
    // measure() is called directly after each scroll, so the checks do not depend on when the view
    // would get round to it.
    line->measure();
    EXPECT_EQ(line->coveredHeight(), 44);
    // The pinned day is known by the id of its first message, here 5.
    ASSERT_EQ(line->model()->sticky(), std::optional<std::int64_t>(5));
    // The second day's label 20 px below the top: the floating label is pushed up by 24 px.
    bar->setValue(bar->value() + topOf(11) - 20);
    line->measure();
    EXPECT_EQ(topOf(11), 20);
    // The floating label is 44 px high. With the next label at 20 px, only 20 px stay covered and
    // the floating one is moved to 20 - 44 = -24.
    EXPECT_EQ(line->coveredHeight(), 20);
    EXPECT_EQ(line->stickyPill()->y(), -24);
    EXPECT_EQ(static_cast<QLabel*>(line->stickyPill())->text(), t("Hier"));
    // Right at the top, the second day floats in full.
    bar->setValue(bar->value() + topOf(11));
    line->measure();
    EXPECT_EQ(line->model()->sticky(), std::optional<std::int64_t>(11));
    EXPECT_EQ(line->coveredHeight(), 44);
    EXPECT_EQ(static_cast<QLabel*>(line->stickyPill())->text(), t("Aujourd’hui"));
}

// Four older messages of the same day arrive above the pinned one. The day's first id goes from 5
// to 1, and the pinned label has to follow it and not lose its day; 4 new rows and the 36 of
// twoDays() make 40.
TEST_F(TimelineTest, OlderMessagesOfThePinnedDayKeepItsLabel) {
    line->setMessages(twoDays(), false);
    line->view()->verticalScrollBar()->setValue(0);
    line->measure();
    ASSERT_EQ(line->model()->sticky(), std::optional<std::int64_t>(5));
    auto all = dayRun(1, 4, "2024-03-01");
    const auto rest = twoDays();
    all.insert(all.end(), rest.begin(), rest.end());
    line->setMessages(all, true);
    EXPECT_EQ(line->model()->sticky(), std::optional<std::int64_t>(1));
    EXPECT_EQ(line->model()->rowCount(), 40);
}

// A press on a bubble's text and a drag select it in place; a press elsewhere closes the selectable text and
// the painted one comes back.
TEST_F(TimelineTest, ABubblesTextIsSelectedByDraggingOverIt) {
    auto rows = dayRun(5, 7, "2024-03-02");
    // rows[1] is message 6. The tags in its text must appear as typed, both in the label's text
    // and in what is selected, which is why the label has to be in plain text format.
    rows[1]["text"] = "Bonjour, le colis <b>arrive</b> demain";
    line->setMessages(rows, false);
    settleEvents();
    const QModelIndex index = line->model()->index(line->model()->rowOf(6));
    const QRect text = line->delegate()->textRect(line->view()->visualRect(index), index, line->layoutDirection());
    ASSERT_FALSE(text.isEmpty());
    QWidget* viewport = line->view()->viewport();
    // Starts 1 px inside the text and goes 59 px to the right on the same line, enough to select
    // something but not a fixed number of characters.
    test::mouseDrag(viewport, QPoint(text.left() + 1, text.center().y()), QPoint(text.left() + 60, text.center().y()));
    QLabel* label = line->selectableText();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Bonjour, le colis <b>arrive</b> demain"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(label->hasSelectedText());
    // How many letters fit into the drag depends on the font, so the check asks only that the
    // selection is a beginning of the text.
    EXPECT_TRUE(QStringLiteral("Bonjour, le colis <b>arrive</b> demain").startsWith(label->selectedText()));

    const QModelIndex other = line->model()->index(line->model()->rowOf(5));
    const QRect outside = line->view()->visualRect(other);
    // 2 px below the top edge of another message's row, which is away from the text that is open
    // for selection.
    test::mouseClick(viewport, QPoint(outside.center().x(), outside.top() + 2));
    settleEvents();
    EXPECT_EQ(line->selectableText(), nullptr);
}

// 30 February does not exist, so the time is replaced by dashes instead of being moved into March.
// The second case has an explicit UTC time: 09:15 is 10:15 in Lagos, which is one hour ahead.
TEST(MessageBubble, AnUnreadableDateShowsNoTime) {
    const QTimeZone zone("Africa/Abidjan");
    EXPECT_EQ(QvoMessageBubbleDelegate::timeText(chatMessage(1, false, false, "2024-02-30 10:00"), zone),
              QStringLiteral("--:--"));
    EXPECT_EQ(QvoMessageBubbleDelegate::timeText(chatMessage(1, false, false, "2024-03-01T09:15:00Z"),
                                                 QTimeZone("Africa/Lagos")),
              QStringLiteral("10:15"));
}

TEST_F(MessagingScreenTest, AnotherEmployeeEmptiesBothAreas) {
    open();
    selectFirst();
    ASSERT_TRUE(screen->areaState("client").selected.has_value());
    // The stamp changes with the session, so it is kept to tell the new employee's hub state from
    // the old one. Waiting for the hub to finish starting keeps the checks from looking at a
    // half-way state.
    const auto stamp = hub->sessionStamp();
    signIn("session-2", "employee-2");
    ASSERT_TRUE(waitUntil([&] { return hub->sessionStamp() != stamp && !hub->starting(); }, 10s));
    settleScreen();
    EXPECT_FALSE(screen->areaState("client").selected.has_value());
    EXPECT_TRUE(screen->areaState("client").messages.empty());
    EXPECT_FALSE(screen->areaState("delivery").contacts.has_value());
}

// Both rounds serve can_send as false. With live counts the read-only line shows; once the counts
// are marked stale it is hidden, although the value itself did not change.
TEST_F(MessagingScreenTest, TheReadOnlyLineIsHiddenWhileStale) {
    auto counts = test::countsAnswer();
    counts["areas"]["client"]["can_send"] = false;
    answerCounts(counts);
    contextReply = Reply::ok(counts);
    open();
    selectFirst();
    EXPECT_TRUE(find<QLabel>("chat-read-only-client")->isVisible());
    counts["stale"] = true;
    answerCounts(counts);
    awaitTask(hub->refresh(false));
    settleScreen();
    ASSERT_TRUE(hub->stale());
    EXPECT_FALSE(find<QLabel>("chat-read-only-client")->isVisible());
}

TEST_F(MessagingScreenTest, ClosingDuringAReadRequestAppliesNothing) {
    setThread(Reply::ok(threadAnswer(messages(1, 3))));
    setRead(Reply::ok(json{{"area", "client"}, {"unread", 0}, {"thread_unread", 0}}).delayed(300ms));
    open();
    selectFirst();
    timers->advance(2s);
    // Runs events only: settleScreen() would wait for the receipt to end, and the test needs it
    // still under way when the screen closes.
    settleEvents();
    ASSERT_TRUE(screen->reading());
    // Read while the receipt is pending. Its delayed answer says 0 unread, and with the screen
    // gone that must not reach the hub's count.
    const auto unread = hub->unread("client");
    host.reset();
    (void)waitUntil([] { return false; }, 500ms);
    settleEvents();
    EXPECT_TRUE(screen.isNull());
    EXPECT_EQ(hub->unread("client"), unread);
}

// An area without authorisation is explained by a notice, and no contacts request is sent for it.
// The working sign must be hidden too, so the area does not look as if it were still loading.
TEST_F(MessagingScreenTest, AnAreaNotAuthorisedShowsWhyAndLoadsNothing) {
    const auto counts = test::countsAnswer(40, 7, test::kBindingA, false);
    answerCounts(counts);
    contextReply = Reply::ok(counts);
    open();
    auto* notice = find<QLabel>("chat-area-notice-client");
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(),
              QStringLiteral("Autorisez cette messagerie dans la connexion Desktop de votre compte vendeur."));
    EXPECT_TRUE(requestsTo("chat-contacts").empty());
    EXPECT_FALSE(find<QWidget>("chat-working-client")->isVisible());
}

// The visible text stops at 999 and becomes 999+ from 1000 on, while the accessible name still
// gives the exact number to a screen reader. A count of 0 hides the badge.
TEST(UnreadBadge, CapsTheTextButReadsTheWholeCount) {
    _UnreadBadge badge;
    badge.setCount(999);
    EXPECT_EQ(badge.text(), QStringLiteral("999"));
    badge.setCount(1000);
    EXPECT_EQ(badge.text(), QStringLiteral("999+"));
    EXPECT_EQ(badge.accessibleName(), QStringLiteral("1000 messages non lus"));
    badge.setCount(0);
    EXPECT_TRUE(badge.isHidden());
}

// Days are compared by calendar, not by elapsed hours: at 00:05, a message from 23:50 is fifteen
// minutes old and still belongs to yesterday. A day in the future gets its date like an older one.
TEST(MessageDatePill, NamesTodayYesterdayAndOtherwiseTheDate) {
    const QTimeZone zone("Africa/Abidjan");
    const DateFormatter dates(AppLanguage::fr);
    const auto now = *qvoMessageDate("2024-03-02 00:05", zone);
    EXPECT_EQ(QvoMessageDatePill::textFor(*qvoMessageDate("2024-03-01 23:50", zone), now, dates), t("Hier"));
    EXPECT_EQ(QvoMessageDatePill::textFor(*qvoMessageDate("2024-03-02 00:01", zone), now, dates), t("Aujourd’hui"));
    EXPECT_EQ(QvoMessageDatePill::textFor(*qvoMessageDate("2024-03-03 08:00", zone), now, dates),
              dates.mediumDate(QDate(2024, 3, 3)));
}

class MessagingButtonTest : public test::HubTest {};

// Follows one button through three roles: it shows the total, 3 + 2 = 5, it warns when the counts
// are stale, and it passes the window's state on to the hub. The last must go on while the button
// is hidden, or the hub would keep a wrong idea of whether the window is in front.
TEST_F(MessagingButtonTest, ShowsTheTotalWarnsWhenStaleAndReportsTheLifecycleEvenHidden) {
    auto counts = test::countsAnswer();
    counts["areas"]["client"]["unread"] = 3;
    counts["areas"]["delivery"]["unread"] = 2;
    counts["total"] = 5;
    answerCounts(counts);
    makeHub();
    QWidget frame;
    AppLifecycle lifecycle(false);
    // Made while the window is in the background: the hub knows it at once, not at the next change.
    lifecycle.setState(Qt::ApplicationInactive);
    auto* button = new QvoMessagingButton(*controller, *hub, &frame, &lifecycle);
    EXPECT_FALSE(hub->windowActive());
    lifecycle.setState(Qt::ApplicationActive);
    EXPECT_TRUE(hub->windowActive());
    // Back in front, the hub refreshes its counts at once: that request ends first.
    settle_();
    frame.show();
    settleEvents();
    EXPECT_EQ(button->objectName(), QStringLiteral("qvo-floating-messaging"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Messagerie"));
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->badge()->text(), QStringLiteral("5"));
    EXPECT_FALSE(button->staleMark()->isVisible());

    // One failed refresh turns the stale mark on, but the badge keeps the last known total of 5
    // and does not fall to 0.
    queueCounts(Reply::error(500, "boom", "Erreur"));
    awaitTask(hub->refresh(false));
    settleEvents();
    EXPECT_TRUE(button->staleMark()->isVisible());
    EXPECT_EQ(button->badge()->text(), QStringLiteral("5"));

    // Signing in with devices.pair as the only permission hides the button; the lifecycle changes
    // that follow still have to reach the hub.
    signIn("session-1", "employee-1", {"devices.pair"});
    settleEvents();
    EXPECT_FALSE(button->isVisible());
    lifecycle.setState(Qt::ApplicationHidden);
    EXPECT_FALSE(hub->windowActive());
    lifecycle.setState(Qt::ApplicationActive);
    EXPECT_TRUE(hub->windowActive());

    // A replaced hub is followed.
    QvoMessageHub other(*controller, timers);
    // From here on, state changes go to the new hub alone: it hears of the suspension, while the
    // first one keeps the active state it was last told.
    button->setHub(other);
    lifecycle.setState(Qt::ApplicationSuspended);
    EXPECT_FALSE(other.windowActive());
    EXPECT_TRUE(hub->windowActive());
    other.dispose();
}

} // namespace
} // namespace tlr
