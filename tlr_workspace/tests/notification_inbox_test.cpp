// The notification inbox over the hub on the fake store server: the answers it refuses whole, conditional
// loads and revalidation after a restart, the seen mark against lagging counts, shared loads, the alert of
// new notifications, the withdrawn authorisation with its purge, and the seen marking.

#include "inbox_fixture.h"

#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace tlr {
namespace {

using nlohmann::json;
using test::awaitTask;
using test::countsWithBadge;
using test::hex64;
using test::listAnswer;
using test::notification;
using test::notificationBadge;
using test::Reply;
using test::seenAnswer;
using test::settleEvents;

// Each refusal test expects this one text, whichever check turned the answer down, so the message
// alone does not tell which rule was broken.
const std::string kInvalid = "La réponse des notifications est invalide.";

// Adds three things to the inbox fixture: a start with an accepted list, a look at what is sealed
// in the local store, and a recorder for the hub's alerts. Helpers that use the hub need makeHub()
// to have run first.
class NotificationInboxTest : public test::InboxTest {
protected:
    // The hub, its first counts and the first list, accepted.
    void startLoaded() {
        // The ASSERT macros leave the function by a plain return, so this helper has to stay void.
        makeHub();
        settleInbox();
        ASSERT_TRUE(inbox().loaded());
        ASSERT_EQ(inbox().items().size(), 2u);
    }

    // Counts the rows of one area with SQL on the table itself, not through the cache, so a purge
    // is proven by what is left in the database. The area is captured by value because the lambda
    // runs as a task of the store. A count query gives one row even when nothing matches, so a
    // single executeStep is enough before the column is read.
    std::int64_t sealedRows(const std::string& area) {
        auto store = controller->localStore();
        return awaitTask(store->run([area](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT count(*) FROM messaging_cache WHERE area=?");
            q.bind(1, area);
            q.executeStep();
            return q.getColumn(0).getInt64();
        }));
    }

    // Reads the stored inbox back through the sealed cache under the hub's current scope. The
    // scope is dereferenced unchecked, so the hub must already have one. The result is empty when
    // nothing is stored there.
    std::optional<json> sealedInbox() { return awaitTask(sealed()->json(*hub->scope(), "notifications", "inbox")); }

    std::vector<QvoDesktopAlert> alerts;
    // Collects the alerts raised from now on. The hub is also the context of the connection, so
    // the listener ends with that hub and a hub made later needs a new call.
    void listenAlerts() {
        QObject::connect(hub.get(), &QvoMessageHub::alert, hub.get(),
                         [this](const QvoDesktopAlert& raised) { alerts.push_back(raised); });
    }
};

// ---- Refusals ----

struct Refusal {
    // Becomes the suffix of the generated test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Changes one thing in an otherwise acceptable answer, in place, so a refusal can only come
    // from that change.
    std::function<void(json& answer)> bend;
};

// Joins the inbox fixture to the parameter interface, so the test body can call both startLoaded()
// and GetParam().
class NotificationRefusalTest : public NotificationInboxTest, public ::testing::WithParamInterface<Refusal> {};

// Starts from an accepted list, then offers revision 2 with three items and one defect. The
// refusal must be total: nothing is shown and the unread count falls to 0, yet the snapshot of
// revision 1 stays in memory.
TEST_P(NotificationRefusalTest, TheWholeAnswerIsRefusedAndThePreviousListIsKeptButNotShown) {
    startLoaded();
    // A copy, because the snapshot is compared after the refused load.
    const json before = *inbox().snapshot();
    json answer = listAnswer(notificationBadge('2', 3, 0), 'b',
                             json::array({notification("n3", 300), notification("n2", 200), notification("n1", 100)}));
    GetParam().bend(answer);
    answerList(answer);
    // The new revision in the counts is what makes the inbox fetch the list, so the bent answer
    // has to be in place before this poll.
    pollCounts(countsWithBadge(notificationBadge('2', 3, 0)));

    EXPECT_FALSE(inbox().loaded());
    EXPECT_TRUE(inbox().items().empty());
    EXPECT_EQ(inbox().unread(), 0);
    EXPECT_EQ(inbox().error(), QString::fromStdString(kInvalid));
    EXPECT_EQ(*inbox().snapshot(), before);
}

// Builds a list with distinct ids and rising times: items(3) gives n0 at 100, n1 at 101 and n2 at
// 102. Tests that set a seen mark rely on these times.
json items(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(notification("n" + std::to_string(i), 100 + static_cast<std::int64_t>(i)));
    }
    return list;
}

INSTANTIATE_TEST_SUITE_P(Answers, NotificationRefusalTest,
                         ::testing::Values(Refusal{"Items301",
                                                   [](json& a) {
                                                       // One more than the 300 items that
                                                       // LimitsThemselvesAreAccepted lets through.
                                                       a["items"] = items(301);
                                                   }},
                                           Refusal{"RepeatedId",
                                                   [](json& a) {
                                                       // The first item is already n3, so the second one
                                                       // now repeats its id.
                                                       a["items"][1]["id"] = "n3";
                                                   }},
                                           Refusal{"IdWithASpace",
                                                   [](json& a) {
                                                       a["items"][0]["id"] = "n 3";
                                                   }},
                                           Refusal{"IdOf81",
                                                   [](json& a) {
                                                       // One character over the longest accepted id, which
                                                       // has 80.
                                                       a["items"][0]["id"] = std::string(81, 'x');
                                                   }},
                                           Refusal{"EmptyMessage",
                                                   [](json& a) {
                                                       a["items"][0]["message"] = "";
                                                   }},
                                           Refusal{"Message2001",
                                                   [](json& a) {
                                                       // One character over the longest accepted message,
                                                       // which has 2000.
                                                       a["items"][0]["message"] = std::string(2001, 'm');
                                                   }},
                                           Refusal{"TimeMinusOne",
                                                   [](json& a) {
                                                       a["items"][0]["time"] = -1;
                                                   }},
                                           Refusal{"TimeAfterYear9999",
                                                   [](json& a) {
                                                       // The first second of the year 10000 in UTC. The
                                                       // second before it, 253402300799, is still accepted.
                                                       a["items"][0]["time"] = 253402300800LL;
                                                   }},
                                           Refusal{"MissingOrderId",
                                                   [](json& a) {
                                                       // The key itself is removed, which differs from
                                                       // sending it with a null or zero value.
                                                       a["items"][0].erase("order_id");
                                                   }},
                                           Refusal{"BadgeUnread2001",
                                                   [](json& a) {
                                                       // Only the list answer is bent: the counts polled
                                                       // afterwards still say 3 unread.
                                                       a["unread"] = 2001;
                                                   }},
                                           Refusal{"AnotherBinding",
                                                   [](json& a) {
                                                       a["cache_binding"] = hex64('f');
                                                   }},
                                           Refusal{"AnotherVendor",
                                                   [](json& a) {
                                                       a["vendor_id"] = 8;
                                                   }},
                                           Refusal{"Protocol2",
                                                   [](json& a) {
                                                       a["protocol_version"] = 2;
                                                   }}),
                         [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// The accepting side of the refusal table: 299 plain items and one at the limits make exactly 300,
// and that last one has an id of 80 characters, the last second of the year 9999 and a message of
// 2000 characters. If a limit changes, this test and its row in the table move together.
TEST_F(NotificationInboxTest, LimitsThemselvesAreAccepted) {
    json list = items(299);
    list.push_back(notification(std::string(80, 'z'), 253402300799LL, "orders", -5, std::string(2000, 'm')));
    // Set before the hub is made, because the hub's start already loads the list.
    answerList(listAnswer(notificationBadge('1', 2, 0), 'a', list));
    makeHub();
    settleInbox();
    EXPECT_TRUE(inbox().loaded());
    EXPECT_EQ(inbox().items().size(), 300u);
}

// ---- Loading ----

TEST_F(NotificationInboxTest, UnchangedWithTheSameValidatorChangesOnlyTheBadge) {
    startLoaded();
    listenAlerts();
    const auto stored = sealedInbox();
    ASSERT_TRUE(stored);
    // Null items mean "unchanged". The validator is still 'a', the one of the list held, so the
    // inbox may keep its two items and take only the badge.
    answerList(listAnswer(notificationBadge('2', 5, 0), 'a', json()));
    pollCounts(countsWithBadge(notificationBadge('2', 5, 0)));

    // The request names the validator of the list held ('a'), not the revision of the badge ('1'
    // or '2').
    EXPECT_EQ(listQueries().back(), "revision=" + hex64('a'));
    EXPECT_TRUE(inbox().loaded());
    EXPECT_EQ(inbox().unread(), 5);
    EXPECT_EQ(inbox().items().size(), 2u);
    // The snapshot in memory moves to revision 2 while the sealed copy, checked below, stays at
    // revision 1.
    EXPECT_EQ(inbox().snapshot()->at("revision"), hex64('2'));
    EXPECT_TRUE(alerts.empty());
    // Nothing was stored: the sealed inbox is the one of the first load.
    EXPECT_EQ(sealedInbox()->at("revision"), hex64('1'));
}

TEST_F(NotificationInboxTest, TheFirstLoadAfterAStartRevalidatesTheStoredList) {
    startLoaded();
    // Only the hub goes. The controller and its local store stay, which is how the next hub finds
    // the sealed list. The events left by the old hub are run before the new one is made.
    hub.reset();
    settleEvents();
    // A new run: the stored snapshot's validator goes with the first request, answered "unchanged".
    answerList(listAnswer(notificationBadge('1', 2, 0), 'a', json()));
    makeHub();
    settleInbox();
    EXPECT_EQ(listQueries().back(), "revision=" + hex64('a'));
    ASSERT_TRUE(inbox().loaded());
    ASSERT_EQ(inbox().items().size(), 2u);
    // The answer carried no items, so these two can only come from the stored list.
    EXPECT_EQ(inbox().items()[0].at("id"), "n2");
    EXPECT_TRUE(hub->holdsPayload("notifications", "inbox"));
    EXPECT_EQ(sealedInbox()->at("items").size(), 2u);
}

// The inbox holds the list of validator 'a', but the answer says "unchanged" for 'c'. There is no
// list of 'c' to keep, so the answer is refused instead of showing old items under a new
// validator.
TEST_F(NotificationInboxTest, UnchangedUnderAnotherValidatorIsRefused) {
    startLoaded();
    answerList(listAnswer(notificationBadge('2', 2, 0), 'c', json()));
    pollCounts(countsWithBadge(notificationBadge('2', 2, 0)));
    EXPECT_FALSE(inbox().loaded());
    EXPECT_EQ(inbox().error(), QString::fromStdString(kInvalid));
}

// A list answer whose seen mark is lower than the accepted one comes from a server state that lags
// behind. The inbox asks again at once, one time, and refuses the answer if the mark is still too
// low.
TEST_F(NotificationInboxTest, ASeenMarkBelowTheAcceptedOneIsRetriedOnceThenRefused) {
    answerList(listAnswer(notificationBadge('1', 0, 150), 'a', items(2)));
    answerCounts(countsWithBadge(notificationBadge('1', 0, 150)));
    makeHub();
    settleInbox();
    ASSERT_EQ(inbox().seenUntil(), 150);
    const auto before = listQueries().size();

    // Lagging once: the immediate retry is accepted.
    queueList(Reply::ok(listAnswer(notificationBadge('2', 1, 100), 'b', items(3))));
    answerList(listAnswer(notificationBadge('2', 1, 150), 'b', items(3)));
    pollCounts(countsWithBadge(notificationBadge('2', 1, 150)));
    EXPECT_EQ(listQueries().size(), before + 2);
    EXPECT_TRUE(inbox().loaded());
    EXPECT_EQ(inbox().items().size(), 3u);

    // Lagging twice: refused after the one retry.
    answerList(listAnswer(notificationBadge('3', 1, 100), 'c', items(4)));
    pollCounts(countsWithBadge(notificationBadge('3', 1, 150)));
    EXPECT_EQ(listQueries().size(), before + 4);
    EXPECT_FALSE(inbox().loaded());
    EXPECT_EQ(inbox().error(), QString::fromStdString(kInvalid));
}

// After the marking the inbox stands at mark 200 with nothing unread. Counts of the same revision
// with mark 0 and 2 unread are older than that, so the inbox keeps its badge and the hub's own
// counts show that badge too, not the lagging one.
TEST_F(NotificationInboxTest, CountsWhoseSeenMarkLagsKeepTheInboxBadge) {
    startLoaded();
    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 0, 200))));
    awaitTask(inbox().markSeen());
    settleInbox();
    ASSERT_EQ(inbox().unread(), 0);

    pollCounts(countsWithBadge(notificationBadge('1', 2, 0)));
    EXPECT_EQ(inbox().unread(), 0);
    EXPECT_EQ(inbox().seenUntil(), 200);
    EXPECT_EQ(hub->counts()->at("notifications"), notificationBadge('1', 0, 200));
    EXPECT_TRUE(inbox().loaded());
}

TEST_F(NotificationInboxTest, StaleOrFailedCountsHideTheListAndLoadNothing) {
    startLoaded();
    const auto before = listQueries().size();
    // Revision 2 would normally lead to a load. The second argument makes the counts stale, so the
    // list is hidden and no request leaves.
    pollCounts(countsWithBadge(notificationBadge('2', 4, 0), true));
    EXPECT_EQ(inbox().unread(), 0);
    EXPECT_TRUE(inbox().items().empty());
    EXPECT_EQ(listQueries().size(), before);

    pollCounts(countsWithBadge(notificationBadge('1', 2, 0)));
    ASSERT_TRUE(inbox().loaded());
    answerCounts(countsWithBadge(notificationBadge('1', 2, 0)));
    // The queued error answers the next counts request only, and the standing counts remain behind
    // it.
    queueCounts(Reply::error(503, "qvo_unavailable", "Indisponible."));
    awaitTask(hub->refresh());
    settleInbox();
    EXPECT_EQ(inbox().unread(), 0);
    EXPECT_TRUE(inbox().items().empty());
    EXPECT_FALSE(inbox().loaded());
    // One request in all, for the fresh counts between the two bad ones.
    EXPECT_EQ(listQueries().size(), before + 1);
}

TEST_F(NotificationInboxTest, CallersShareTheRunningLoadAndEnteringAsksOnceMoreAfterIt) {
    startLoaded();
    const auto before = listQueries().size();
    answerList(listAnswer(notificationBadge('1', 2, 0), 'a', json()));
    // The delay keeps the first load running while the other two callers arrive. The request that
    // follows gets the standing answer set just above.
    queueList(Reply::ok(listAnswer(notificationBadge('1', 2, 0), 'a', json())).delayed(std::chrono::milliseconds(200)));
    auto first = inbox().refresh();
    ASSERT_TRUE(inbox().pending());
    auto second = inbox().refresh();
    // Passing true asks for one more load after the running one. Three callers therefore cost two
    // requests: a shared one and the one for entering.
    auto entering = inbox().refresh(true);
    EXPECT_TRUE(awaitTask(std::move(first)));
    EXPECT_TRUE(awaitTask(std::move(second)));
    EXPECT_TRUE(awaitTask(std::move(entering)));
    settleInbox();
    EXPECT_EQ(listQueries().size(), before + 2);
}

// ---- Alerts ----

TEST_F(NotificationInboxTest, NewNotificationsRaiseOneAlertAndNoneOnTheFirstLoad) {
    makeHub(false);
    // Connected before the first load is settled, so an alert raised by that load would be
    // recorded.
    listenAlerts();
    settle_();
    settleInbox();
    ASSERT_TRUE(inbox().loaded());
    EXPECT_TRUE(alerts.empty()) << "the first load after a start announces nothing";

    // Three new at once; the newest known is 200: the first new one in list order not older than it.
    answerList(listAnswer(notificationBadge('2', 5, 0), 'b',
                          json::array({notification("n5", 150), notification("n4", 250, "orders", 0, "Commande prête"),
                                       notification("n3", 300), notification("n2", 200), notification("n1", 100)})));
    pollCounts(countsWithBadge(notificationBadge('2', 5, 0)));
    // With 200 as the newest time known, n5 at 150 is new but older and is passed over. n4 at 250
    // comes next in the list and is announced, although n3 at 300 is newer.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(alerts[0].message);
    EXPECT_EQ(alerts[0].text, QStringLiteral("Commande prête"));
    EXPECT_EQ(alerts[0].stamp, hub->sessionStamp());
    EXPECT_FALSE(alerts[0].area.has_value());

    // In the background nothing is announced.
    hub->setWindowActive(false);
    answerList(listAnswer(notificationBadge('2', 6, 0), 'c',
                          json::array({notification("n6", 400), notification("n4", 250), notification("n3", 300)})));
    EXPECT_TRUE(awaitTask(inbox().refresh()));
    EXPECT_EQ(inbox().items().size(), 3u);
    EXPECT_EQ(alerts.size(), 1u);
}

// A null badge in the counts means the authorisation is gone. The snapshot, the seen mark, the
// held payload and the stored rows must all go with it.
TEST_F(NotificationInboxTest, AWithdrawnBadgeResetsTheInboxAndPurgesItsArea) {
    startLoaded();
    // Shows that something was stored and held, without which the zero after the purge would prove
    // nothing.
    ASSERT_EQ(sealedRows("notifications"), 1);
    ASSERT_TRUE(hub->holdsPayload("notifications", "inbox"));
    pollCounts(countsWithBadge(json()));
    EXPECT_FALSE(inbox().available());
    EXPECT_FALSE(inbox().snapshot().has_value());
    EXPECT_EQ(inbox().seenUntil(), 0);
    EXPECT_FALSE(hub->holdsPayload("notifications", "inbox"));
    EXPECT_EQ(sealedRows("notifications"), 0);
    EXPECT_GE(sealedRows("system"), 1) << "only the notifications area goes";
}

// ---- Seen marking ----

TEST_F(NotificationInboxTest, MarkSeenSendsTheShownValidatorAndTakesTheAnswer) {
    startLoaded();
    // The list shown has validator 'a', so asking to mark '9' ends without a request.
    awaitTask(inbox().markSeen(hex64('9')));
    EXPECT_TRUE(seenBodies().empty()) << "a list that changed since it was shown is not marked";

    // The delay leaves time to see marking() true while the request is under way.
    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 0, 200))).delayed(std::chrono::milliseconds(100)));
    auto marking = inbox().markSeen(hex64('a'));
    EXPECT_TRUE(inbox().marking());
    awaitTask(std::move(marking));
    ASSERT_EQ(seenBodies().size(), 1u);
    EXPECT_EQ(seenBodies()[0], (json{{"validator", hex64('a')}}));
    EXPECT_FALSE(inbox().marking());
    EXPECT_EQ(inbox().unread(), 0);
    EXPECT_EQ(inbox().seenUntil(), 200);
    settleInbox();
    // Unlike an "unchanged" list answer, an accepted seen mark is written to the sealed copy.
    EXPECT_EQ(sealedInbox()->at("seen_until"), 200);
}

// Mark 50 lies below the items at 100 and 101, so both start unread. An answer with mark 20 would
// move the mark backwards, so neither it nor its unread count of 0 is taken.
TEST_F(NotificationInboxTest, ASeenAnswerWithANewRevisionReloadsAndALowerMarkChangesNothing) {
    answerCounts(countsWithBadge(notificationBadge('1', 2, 50)));
    answerList(listAnswer(notificationBadge('1', 2, 50), 'a', items(2)));
    makeHub();
    settleInbox();
    ASSERT_TRUE(inbox().loaded());

    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 0, 20))));
    awaitTask(inbox().markSeen());
    EXPECT_EQ(inbox().seenUntil(), 50);
    EXPECT_EQ(inbox().unread(), 2);

    const auto before = listQueries().size();
    // Revision 2 is new, so the inbox reloads. Mark 101 covers n0 and n1 but not n2 at 102, which
    // is the one left unread.
    answerSeen(Reply::ok(seenAnswer(notificationBadge('2', 1, 101))));
    answerList(listAnswer(notificationBadge('2', 1, 101), 'b', items(3)));
    awaitTask(inbox().markSeen());
    settleInbox();
    EXPECT_EQ(listQueries().size(), before + 1);
    EXPECT_EQ(inbox().items().size(), 3u);
    EXPECT_EQ(inbox().seenUntil(), 101);
}

TEST_F(NotificationInboxTest, WithoutTheCapabilityTheInboxIsOffAndIgnoresTheCounts) {
    // Must come before makeHub(), so that the hub starts without the capability and does not
    // request the list.
    setNotificationCapabilities(false);
    makeHub();
    settleInbox();
    EXPECT_FALSE(inbox().enabled());
    EXPECT_EQ(inbox().unread(), 0);
    EXPECT_TRUE(listQueries().empty());
}

} // namespace
} // namespace tlr
