/*
 * Builds the JSON and media answers for the hub's routes, and the fixture that serves them. SetUp
 * registers four routes whose handlers draw from next(), which takes a queued reply first and
 * otherwise a standing one. A test scripts those replies, calls makeHub(), fires the planned poll
 * with firePoll() and reads the recorded requests through paths() and countOf(). The script
 * methods and the route handlers share the replies under one mutex, and a reply meant for the
 * hub's first requests has to be set before makeHub().
 */
#pragma once

// A message hub over a signed-in controller on the fake store server, with virtual timers: the counts, context,
// media and avatar routes answer what the test scripts, and every request is recorded.

#include "controller_fixture.h"

#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <mutex>

namespace tlr::test {

// The two bindings have the same length and differ only in their letter, so a test can change the
// binding without changing the shape of the answer.
inline const std::string kBindingA(64, 'a');
inline const std::string kBindingB(64, 'b');
inline const std::string kAvatarKey(64, 'c');

inline std::string pngBytes(std::size_t size = 64, char fill = 'p') {
    // The explicit length 8 takes exactly the signature bytes. The resize then gives at least 24
    // bytes, so pngBytes(10) is 24 bytes long and the signature is not cut.
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(std::max<std::size_t>(size, 24), fill);
    return bytes;
}

inline std::string oggBytes() {
    std::string bytes("OggS");
    bytes.resize(32, 'o');
    return bytes;
}

// Valid counts: `clientNewest` is the newest unread id of the client area (its latest contact names it).
inline nlohmann::json countsAnswer(std::int64_t clientNewest = 40, std::int64_t vendor = 7,
                                   const std::string& binding = kBindingA, bool clientAuthorized = true) {
    // The total follows the areas: 2 client messages and 1 delivery message give 3. Without
    // authorization the client area counts 0, the total is 1, and newest_unread and latest_unread
    // are left out.
    nlohmann::json client = {{"authorized", clientAuthorized},
                             {"available", clientAuthorized},
                             {"can_send", clientAuthorized},
                             {"unread", clientAuthorized ? 2 : 0}};
    if (clientAuthorized) {
        client["newest_unread"] = {{"client", clientNewest}};
        client["latest_unread"] = {{"client",
                                    {{"id", clientNewest},
                                     {"kind", "client"},
                                     {"peer_id", 12},
                                     {"name", "Awa"},
                                     {"preview", "Bonjour"},
                                     {"preview_type", "text"},
                                     {"avatar_key", kAvatarKey}}}};
    }
    return {{"vendor_id", vendor},
            {"total", (clientAuthorized ? 2 : 0) + 1},
            {"sync_protocol", 2},
            {"cache_binding", binding},
            {"stale", false},
            {"areas",
             {{"client", client},
              {"delivery",
               {{"authorized", true},
                {"available", true},
                {"can_send", true},
                {"unread", 1},
                {"newest_unread", {{"company", 5}}}}}}}};
}

class HubTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        signIn("session-1", "employee-1");
        setCapabilities(true, true);
        server->route("GET", "/integrations/solbury/workspace/messages-counts",
                      [this](const RecordedRequest&) { return next(countsReplies, countsReply); });
        server->route("GET", "/integrations/solbury/workspace/chat-context",
                      [this](const RecordedRequest&) { return next(contextReplies, contextReply); });
        server->route("GET", "/integrations/solbury/workspace/chat-media",
                      [this](const RecordedRequest&) { return next(mediaReplies, mediaReply); });
        server->route("GET", "/integrations/solbury/workspace/chat-avatar",
                      [this](const RecordedRequest&) { return next(avatarReplies, avatarReply); });
        timers = std::make_shared<VirtualTimers>(clock);
    }

    void TearDown() override {
        // The hub was built on a reference to the controller, so it goes before the base fixture
        // tears down.
        hub.reset();
        ControllerTest::TearDown();
    }

    // A later call with another employee acts as a change of user on the running controller. The
    // default permissions, a list of two plain strings, become a JSON array and not an object.
    void signIn(const std::string& token, const std::string& employee,
                nlohmann::json permissions = {"devices.pair", "catalog.manage"}) {
        StoreControllerTestAccess::setSession(
            *controller, {{"session_token", token}, {"employee_id", employee}, {"permissions", permissions}});
        // The session and the client's token are both set before this notification, so listeners
        // called by it find the two in agreement.
        controller->client()->setEmployeeSession(token);
        controller->notifyListeners();
    }

    void setCapabilities(bool messaging, bool cache) {
        StoreControllerTestAccess::shellBootstrap(
            *controller, {{"shop", {{"name", "Boutique Awa"}}},
                          {"capabilities", {{"platform_messaging", messaging}, {"platform_messaging_cache", cache}}}});
    }

    // Queued replies are used once each, in order; the fallback repeats while the queue is empty.
    // It arrives by reference and is copied under the lock, so answerCounts() cannot replace it
    // halfway.
    Reply next(std::deque<Reply>& queue, const Reply& fallback) {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            return fallback;
        }
        Reply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    }
    void answerCounts(const nlohmann::json& counts) {
        std::lock_guard lock(mutex);
        countsReply = Reply::ok(counts);
    }
    void queueCounts(Reply reply) {
        std::lock_guard lock(mutex);
        countsReplies.push_back(std::move(reply));
    }
    void answerMedia(Reply reply) {
        std::lock_guard lock(mutex);
        mediaReply = std::move(reply);
    }
    void answerAvatar(Reply reply) {
        std::lock_guard lock(mutex);
        avatarReply = std::move(reply);
    }

    // Makes the hub and lets its first cache session start and counts request finish.
    QvoMessageHub& makeHub(bool settle = true) {
        hub = std::make_unique<QvoMessageHub>(*controller, timers);
        if (settle) {
            settle_();
        }
        return *hub;
    }
    // Lets the running requests of the hub end.
    void settle_() {
        // The second wait is there because events delivered by settleEvents() can start another
        // request. On a timeout ASSERT_TRUE leaves only this method, so the caller goes on with
        // the failure recorded.
        ASSERT_TRUE(waitUntil([&] { return !hub->loading() && !hub->starting() && hub->writes().isFinished(); },
                              std::chrono::seconds(10)));
        settleEvents();
        ASSERT_TRUE(waitUntil([&] { return !hub->loading() && !hub->starting(); }, std::chrono::seconds(10)));
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> found;
        for (const auto& request : server->requests()) {
            if (request.path.starts_with("/integrations/solbury/workspace/")) {
                // 32 is the length of the prefix tested above, so the counts route is listed as
                // messages-counts. The query stays in the entry and countOf() compares whole
                // entries, so a path requested with a query must be counted with that query.
                found.push_back(request.path.substr(32) + (request.hasQuery ? "?" + request.query : ""));
            }
        }
        return found;
    }
    std::size_t countOf(const std::string& path) const {
        const auto all = paths();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), path));
    }

    // Fires the planned request and waits for it.
    void firePoll() {
        ASSERT_TRUE(timers->fireNext());
        settle_();
    }

    std::shared_ptr<MessagingCache> sealed() { return awaitTask(controller->messagingCache()); }

    std::mutex mutex;
    Reply countsReply = Reply::ok(countsAnswer());
    // Has the vendor and binding of the default counts, so both routes agree on the scope unless a
    // test changes one.
    Reply contextReply = Reply::ok(countsAnswer());
    Reply mediaReply = Reply::raw(200, pngBytes(), "image/png");
    Reply avatarReply = Reply::raw(200, pngBytes(), "image/png");
    std::deque<Reply> countsReplies;
    std::deque<Reply> contextReplies;
    std::deque<Reply> mediaReplies;
    std::deque<Reply> avatarReplies;
    std::shared_ptr<VirtualTimers> timers;
    std::unique_ptr<QvoMessageHub> hub;
};

} // namespace tlr::test
