/*
 * Extends the hub fixture with the two notification routes and with builders for their answers. A
 * badge made by notificationBadge() is the common piece: the counts carry it as a nested block,
 * while the list and seen answers carry its fields at their top level. A test changes the badge
 * through pollCounts(), lets the inbox react, and then checks what was asked through listQueries()
 * and seenBodies(). The default badge, list and seen answers agree with each other, so a test
 * needs to script only what differs.
 */
#pragma once

// A message hub with the notifications capability on the fake store server: the counts carry a badge block,
// and the list and seen routes answer what the test scripts (every request recorded).

#include "hub_fixture.h"

#include "tlr_workspace/qvo_notification_inbox.h"

namespace tlr::test {

inline std::string hex64(char digit) {
    // Repeats one character 64 times, so a test names a whole revision or validator by a single
    // digit and two different digits give two different values.
    return std::string(64, digit);
}

inline nlohmann::json notificationBadge(char revision, std::int64_t unread, std::int64_t seenUntil) {
    return {{"revision", hex64(revision)}, {"unread", unread}, {"seen_until", seenUntil}};
}

inline nlohmann::json countsWithBadge(const nlohmann::json& badge, bool stale = false) {
    nlohmann::json counts = countsAnswer();
    // A null badge leaves the notifications key out altogether instead of sending it as null.
    if (!badge.is_null()) {
        counts["notifications"] = badge;
    }
    counts["stale"] = stale;
    return counts;
}

inline nlohmann::json notification(const std::string& id, std::int64_t time, const std::string& target = "orders",
                                   std::int64_t orderId = 0, const std::string& message = "") {
    // An empty message is replaced by one made from the id, so notification("n1", 100) reads
    // "Notification n1" and entries stay distinguishable.
    return {{"id", id},         {"message", message.empty() ? "Notification " + id : message},
            {"time", time},     {"type", "info"},
            {"target", target}, {"order_id", orderId}};
}

// The list answer: `items` null answers "unchanged" without a list.
inline nlohmann::json listAnswer(const nlohmann::json& badge, char validator, const nlohmann::json& items) {
    nlohmann::json answer = badge;
    answer["cache_binding"] = kBindingA;
    answer["protocol_version"] = 1;
    answer["vendor_id"] = 7;
    answer["validator"] = hex64(validator);
    // Null and empty differ: null items give unchanged true and no items key, while an empty array
    // gives unchanged false and an empty list.
    answer["unchanged"] = items.is_null();
    if (!items.is_null()) {
        answer["items"] = items;
    }
    return answer;
}

inline nlohmann::json seenAnswer(const nlohmann::json& badge) {
    nlohmann::json answer = badge;
    answer["cache_binding"] = kBindingA;
    answer["protocol_version"] = 1;
    // The vendor and binding match those of countsAnswer() by default, so the answer belongs to
    // the same scope as the counts.
    answer["vendor_id"] = 7;
    return answer;
}

class InboxTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // Repeats both messaging capabilities with the notifications one, so calling it with false
        // turns off the notifications alone.
        setNotificationCapabilities(true);
        server->route("GET", "/integrations/solbury/workspace/notifications",
                      [this](const RecordedRequest&) { return next(listReplies, listReply); });
        server->route("POST", "/integrations/solbury/workspace/notifications-seen",
                      [this](const RecordedRequest&) { return next(seenReplies, seenReply); });
        // The counts and the context carry the same badge, revision '1' with 2 unread, which is
        // also the badge of the default list. No hub exists yet, so its first requests already get
        // these answers.
        answerCounts(countsWithBadge(notificationBadge('1', 2, 0)));
        contextReply = Reply::ok(countsWithBadge(notificationBadge('1', 2, 0)));
    }

    void setNotificationCapabilities(bool notifications) {
        StoreControllerTestAccess::shellBootstrap(*controller, {{"shop", {{"name", "Boutique Awa"}}},
                                                                {"capabilities",
                                                                 {{"platform_messaging", true},
                                                                  {"platform_messaging_cache", true},
                                                                  {"platform_notifications", notifications}}}});
    }

    void answerList(const nlohmann::json& answer) {
        std::lock_guard lock(mutex);
        listReply = Reply::ok(answer);
    }
    void queueList(Reply reply) {
        std::lock_guard lock(mutex);
        listReplies.push_back(std::move(reply));
    }
    void answerSeen(Reply reply) {
        std::lock_guard lock(mutex);
        seenReply = std::move(reply);
    }

    // Reaches into the hub, so makeHub() has to come first.
    QvoNotificationInbox& inbox() { return hub->notifications(); }

    // Lets the hub's requests and the inbox's load and marking end.
    void settleInbox() {
        // Waits on the hub and the inbox together, since a finished counts request can lead to a
        // list load. The second wait covers work that the delivered events started.
        ASSERT_TRUE(waitUntil(
            [&] {
                return !hub->loading() && !hub->starting() && !inbox().pending() && !inbox().marking() &&
                       hub->writes().isFinished();
            },
            std::chrono::seconds(10)));
        settleEvents();
        ASSERT_TRUE(waitUntil(
            [&] { return !hub->loading() && !inbox().pending() && !inbox().marking() && hub->writes().isFinished(); },
            std::chrono::seconds(10)));
    }

    // New counts, fetched now.
    void pollCounts(const nlohmann::json& counts) {
        // The answer is replaced before the refresh so that this very request returns it; the
        // planned timer is not fired.
        answerCounts(counts);
        awaitTask(hub->refresh());
        settleInbox();
    }

    std::vector<std::string> listQueries() const {
        std::vector<std::string> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/notifications") {
                // Added even when the query is empty, so the size of the result is the number of
                // list requests.
                found.push_back(request.query);
            }
        }
        return found;
    }
    std::vector<nlohmann::json> seenBodies() const {
        std::vector<nlohmann::json> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/notifications-seen") {
                // A body that is not JSON makes parse throw, which fails the test.
                found.push_back(nlohmann::json::parse(request.body));
            }
        }
        return found;
    }

    // Newest first: n2 at 200, then n1 at 100, both after seen_until 0, which gives the 2 unread
    // of the badge.
    Reply listReply = Reply::ok(listAnswer(notificationBadge('1', 2, 0), 'a',
                                           nlohmann::json::array({notification("n2", 200), notification("n1", 100)})));
    // Marking up to 200, the time of n2, leaves nothing unread; the revision stays the same.
    Reply seenReply = Reply::ok(seenAnswer(notificationBadge('1', 0, 200)));
    std::deque<Reply> listReplies;
    std::deque<Reply> seenReplies;
};

} // namespace tlr::test
