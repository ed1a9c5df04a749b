/*
 * Runs the messaging screen inside a bare host widget, with its dialogs, audio, folders and timers
 * replaced by objects the test holds. SetUp() ties each route to a queue of replies and a standing
 * reply, both handed to next(); open() builds the screen, which starts loading, and settleScreen()
 * pumps events until its loads, receipts and the hub's writes are over. Replies must therefore be
 * in place before open() or before the step that sends the request. The free functions build the
 * JSON answers, and requestsTo() with queryOf() turns the recorded requests into something a test
 * can compare.
 */
#pragma once

// The messaging screen on the fake store server with virtual timers, scripted dialogs and fake audio players:
// the chat routes of the screen, the command, operations, resume and upload routes of its writes, and every
// request recorded.

#include "../../tlr_workspace/tests/hub_fixture.h"

#include "tellaro_app/workspace/messaging/qvo_message_media.h"
#include "test_support/fake_audio_player.h"
#include "test_support/picked_files.h"

#include "widget_input.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_workspace/workspace_url.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace tlr::chat_test {

using nlohmann::json;
using namespace std::chrono_literals;
using test::awaitTask;
using test::Reply;
using test::settleEvents;
using test::waitUntil;

// Shared by each page built here, so a test can compare a request's if_none_match with it.
inline const std::string kRevision(64, 'e');

// Serves both as a row of a contacts answer and as the contact passed to select(), so the two
// agree on the fields that identify a conversation.
inline json contactRow(std::int64_t peer, std::int64_t unread = 0, const std::string& kind = "client") {
    return {{"kind", kind},         {"peer_id", peer},        {"name", "Client " + std::to_string(peer)},
            {"preview", "Bonjour"}, {"preview_type", "text"}, {"last_at", "2026-05-28 10:00"},
            {"unread", unread}};
}

// Peers count up from firstPeer and unread runs 0, 1, 2, 0 and so on: contactsPage(3) holds peers
// 1, 2 and 3 with 0, 1 and 2 unread.
inline json contactsPage(int count, std::optional<std::string> nextBefore = std::nullopt, int firstPeer = 1) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        items.push_back(contactRow(firstPeer + i, i % 3));
    }
    json page = {{"area", "client"}, {"vendor_id", 7},        {"sync_protocol", 2},
                 {"items", items},   {"revision", kRevision}, {"stale", false}};
    // Without a cursor the key is still sent, as JSON null, so the last page has the same shape as
    // the others.
    page["next_before"] = nextBefore ? json(*nextBefore) : json();
    return page;
}

// The text follows from the id, and messages share one timestamp unless told otherwise, so a run
// of them falls on a single day.
inline json chatMessage(std::int64_t id, bool mine = false, bool read = false,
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

// Keys in extra replace the defaults at the top level: {{"vendor_id", 8}} turns vendor 7 into 8
// and leaves the rest. The peer is 1 unless extra changes it.
inline json threadAnswer(const std::vector<json>& items, json extra = json::object()) {
    json answer = {{"area", "client"},    {"kind", "client"},     {"peer_id", 1},       {"vendor_id", 7},
                   {"items", items},      {"has_more", false},    {"can_send", true},   {"can_delete", false},
                   {"can_upload", false}, {"read_through_id", 0}, {"sync_protocol", 2}, {"stale", false}};
    answer.update(extra);
    return answer;
}

// Both ends are included, so messages(1, 3) gives ids 1, 2 and 3; a from greater than to gives an
// empty list.
inline std::vector<json> messages(std::int64_t from, std::int64_t to, bool mine = false) {
    std::vector<json> found;
    for (std::int64_t id = from; id <= to; ++id) {
        found.push_back(chatMessage(id, mine));
    }
    return found;
}

// Splits on & and = before decoding, so an encoded separator inside a value stays part of it. A
// part without = gets an empty value, and a repeated name keeps its last value.
inline std::map<std::string, std::string> queryOf(const test::RecordedRequest& request) {
    std::map<std::string, std::string> values;
    for (const auto& part : QString::fromStdString(request.query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto pair = part.split(QLatin1Char('='));
        values[QUrl::fromPercentEncoding(pair.value(0).toUtf8()).toStdString()] =
            QUrl::fromPercentEncoding(pair.value(1).toUtf8()).toStdString();
    }
    return values;
}

// Answers the screen's dialogs from the test: queues of answers (an empty queue answers "cancel"), and the
// questions asked.
class ScriptedChatDialogs final : public QvoChatDialogs {
public:
    // Records the question first, so it can be checked even when the answer is the default false.
    // Nothing is awaited, so the answer is ready without another turn of the event loop.
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override {
        confirmations.push_back(confirmation);
        bool answer = false;
        if (!confirmAnswers.empty()) {
            answer = confirmAnswers.front();
            confirmAnswers.pop_front();
        }
        co_return answer;
    }
    // Pushes group and multiple together, so the same index in groups and multiples describes the
    // same call. An empty list stands for a cancelled choice.
    QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup group, bool multiple) override {
        groups.push_back(group);
        multiples.push_back(multiple);
        std::vector<QvoPickedFile> answer;
        if (!fileAnswers.empty()) {
            answer = fileAnswers.front();
            fileAnswers.pop_front();
        }
        co_return answer;
    }
    void showImage(QByteArray bytes, QWidget*) override { shownImages.push_back(bytes); }

    std::deque<bool> confirmAnswers;
    std::deque<std::vector<QvoPickedFile>> fileAnswers;
    std::vector<QvoConfirmation> confirmations;
    std::vector<QvoFileGroup> groups;
    std::vector<bool> multiples;
    std::vector<QByteArray> shownImages;
};

// The host owns the page stack, the lifecycle and the screen, so destroying it closes everything
// open() made. The hub stays: a second open() in one test finds what the first left in its cache.
class ChatWritingTest : public test::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // Abidjan is at UTC+0 without daylight saving, so times written without a zone give the
        // same result on whatever machine runs the tests.
        clock->setZone(QTimeZone("Africa/Abidjan"));
        server->route("GET", "/integrations/solbury/workspace/chat-contacts",
                      [this](const test::RecordedRequest&) { return next(contactsReplies, contactsReply); });
        server->route("GET", "/integrations/solbury/workspace/chat-thread",
                      [this](const test::RecordedRequest&) { return next(threadReplies, threadReply); });
        server->route("POST", "/integrations/solbury/workspace/chat-read",
                      [this](const test::RecordedRequest&) { return next(readReplies, readReply); });
        server->route("POST", "/integrations/solbury/workspace/command",
                      [this](const test::RecordedRequest&) { return next(commandReplies, commandReply); });
        server->route("GET", "/integrations/solbury/workspace/operations",
                      [this](const test::RecordedRequest&) { return next(operationsReplies, operationsReply); });
        server->route("POST", "/integrations/solbury/workspace/resume",
                      [this](const test::RecordedRequest&) { return next(resumeReplies, resumeReply); });
        server->route("POST", "/integrations/solbury/workspace/chat-upload",
                      [this](const test::RecordedRequest&) { return next(uploadReplies, uploadReply); });
        dialogs = std::make_shared<ScriptedChatDialogs>();
        players = std::make_shared<test::FakeAudioPlayers>();
        // The directory can fail to be created, and open() builds the voice folders on its path; a
        // fatal failure here keeps the test body from running.
        ASSERT_TRUE(voiceBase.isValid());
    }

    void TearDown() override {
        // The screen was given references to the controller and the hub, so it has to go, with its
        // pending events, before the base class tears down.
        host.reset();
        settleEvents();
        HubTest::TearDown();
    }

    // Makes the hub only when there is none, so a test may call makeHub() first and fill its cache
    // before the screen reads it. Pass settle as false to look at the screen while it is still
    // loading.
    QvoMessagingScreen& open(int width = 1200, int height = 800, bool settle = true) {
        if (!hub) {
            makeHub();
        }
        host = std::make_unique<QWidget>();
        host->resize(width, height);
        pages = new PageStack(host.get(), host.get());
        lifecycle = new AppLifecycle(false, host.get());
        QvoMessagingScreen::Services services;
        services.timers = timers;
        services.lifecycle = lifecycle;
        services.pages = pages;
        services.dialogs = dialogs;
        services.audioPlayers = players;
        services.folders = std::make_shared<TempFolders>(voiceBase.path());
        screen = new QvoMessagingScreen(*controller, *hub, services);
        pages->push(screen);
        host->show();
        if (settle) {
            settleScreen();
        }
        return *screen;
    }

    // Runs events before looking at the flags, since work that has not begun leaves them all clear
    // and the wait would end too early. Only the current area's flags are looked at. A timeout
    // fails the test but returns from this helper alone, so the caller goes on.
    void settleScreen() {
        settleEvents();
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto& s = screen->areaState(screen->currentArea());
                return !s.contactsLoading && !s.threadLoading && !s.olderLoading && !s.restoring &&
                       !screen->selecting() && !screen->pendingLoading() && !screen->reading() && !hub->loading() &&
                       hub->writes().isFinished();
            },
            10s));
        settleEvents();
    }

    // Returns copies taken at this moment, in recorded order; call it again after a further step
    // to see new requests.
    std::vector<test::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/" + path) {
                found.push_back(request);
            }
        }
        return found;
    }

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
        ASSERT_TRUE(screen->pollPlanned());
        // Advancing by the screen's own delay makes the poll due whether it stands at its normal
        // pace or has backed off.
        timers->advance(screen->pollDelay());
        settleScreen();
    }

    // Selects a contact and lets its first thread load end.
    void selectFirst() {
        // The unread count of 1 differs from the 0 that contactsPage() gives peer 1, so the
        // selected row and the listed one are not equal.
        screen->select("client", contactRow(1, 1));
        settleScreen();
    }

    // Searches the host's descendants by object name, so it needs open() first; it gives null when
    // nothing has that name and type.
    template <typename T> T* find(const QString& name) const { return host->findChild<T*>(name); }

    // Falls back to the temporary directory when the variable is not set. The result of save() is
    // dropped, so a picture that cannot be written does not fail a test.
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
    // Takes the slot as an argument, so one helper serves the routes without a setter of their
    // own, such as queue(commandReplies, reply).
    void queue(std::deque<Reply>& replies, Reply reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
    }
    void answer(Reply& slot, Reply reply) {
        std::lock_guard lock(mutex);
        slot = std::move(reply);
    }
    Reply commandReply = Reply::ok(json{{"state", "applied"}, {"data", json::object()}});
    Reply operationsReply = Reply::ok(json{{"items", json::array()}});
    Reply resumeReply = Reply::ok(json{{"state", "applied"}});
    Reply uploadReply = Reply::ok(json{{"state", "applied"}, {"data", json::object()}});
    std::deque<Reply> commandReplies;
    std::deque<Reply> operationsReplies;
    std::deque<Reply> resumeReplies;
    std::deque<Reply> uploadReplies;
    std::shared_ptr<ScriptedChatDialogs> dialogs;
    std::shared_ptr<test::FakeAudioPlayers> players;
    QTemporaryDir voiceBase;
    std::unique_ptr<QWidget> host;
    // Becomes null by itself when the host deletes the screen, which lets a test check that
    // closing really destroyed it; pages and lifecycle are plain pointers and must not be used
    // after host.reset().
    QPointer<QvoMessagingScreen> screen;
    PageStack* pages = nullptr;
    AppLifecycle* lifecycle = nullptr;
};

} // namespace tlr::chat_test
