// The message hub against the fake store server with virtual timers: the counts' rhythm and back-off, alerts,
// resets, the sealed cache session, chat media and avatars, and disposal while work is under way.

#include "hub_fixture.h"

#include "test_support/job_gate.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <QCoro/QCoroFuture>

#include <set>
#include <thread>

namespace tlr {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::awaitTask;
using test::countsAnswer;
using test::kAvatarKey;
using test::kBindingA;
using test::kBindingB;
using test::Reply;

// Drives a message hub through its public calls and compares what it then holds with the requests
// sent, the timers planned and the rows in the local store. A typical test sets the server's
// replies, builds the hub with makeHub, provokes something with firePoll, refresh or a call on the
// hub, and awaits the tasks before it checks. Replies have to be set before the step that sends
// the request. QCoro tasks start running when called, so a task kept in a variable is work already
// under way, and several such variables create the overlaps under test. Tests that pass false to
// makeHub act during the start and settle later themselves.
class MessageHubTest : public test::HubTest {};

// Turns the outcome of a task into a value: the exception it ended with, or null when it
// completed. The task's own result is dropped. The task is taken by value, so a stored one has to
// be moved in and is used up by the call.
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task) {
    try {
        awaitTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Rethrows the stored exception to get its type back, then compares code and message. ASSERT_TRUE
// leaves this helper, not the calling test, and it has to stand before the rethrow, because
// rethrow_exception may not be given a null pointer.
void expectDomain(const std::exception_ptr& failure, const std::string& code, const std::string& message) {
    ASSERT_TRUE(failure) << "expected " << code;
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.message(), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a DomainError: " << e.what();
    }
}

// Builds the smallest contact the avatar calls here need. Peers share one avatar key by default,
// so it is the peer id that makes two contacts count as different downloads.
json avatarContact(std::int64_t peer, const std::string& key = kAvatarKey) {
    return {{"kind", "client"}, {"peer_id", peer}, {"avatar_key", key}};
}

// ---- Counts rhythm ----

TEST_F(MessageHubTest, TheFirstRequestFollowsTheCacheSessionThenPollsAt60Or30Seconds) {
    auto& h = makeHub();
    // The whole list is compared, so this pins both the order (context first, counts after it) and
    // the absence of further requests.
    EXPECT_EQ(paths(), (std::vector<std::string>{"chat-context", "messages-counts"}));
    ASSERT_TRUE(h.counts());
    EXPECT_EQ(h.total(), 3);
    EXPECT_FALSE(h.stale());
    EXPECT_EQ(timers->nextDelay(), milliseconds(60'000));

    // The setter restarts the wait, also when the value is unchanged.
    timers->advance(seconds(20));
    // 20 of the 60 seconds have passed here; a visible page gets a full 30 seconds from now. The
    // second call comes 20 seconds into that wait and again yields the full 30.
    h.setPageVisible(true);
    EXPECT_EQ(timers->nextDelay(), milliseconds(30'000));
    timers->advance(seconds(20));
    h.setPageVisible(true);
    EXPECT_EQ(timers->nextDelay(), milliseconds(30'000));
    firePoll();
    EXPECT_EQ(countOf("messages-counts"), 2u);
    EXPECT_EQ(timers->nextDelay(), milliseconds(30'000));
    h.setPageVisible(false);
    EXPECT_EQ(timers->nextDelay(), milliseconds(60'000));
}

TEST_F(MessageHubTest, FailuresBackOffTo600SecondsAndOneSuccessRestoresTheRhythm) {
    auto& h = makeHub();
    h.setPageVisible(true);
    // The reply arrives but an empty object is not accepted as counts, so the failure comes from
    // checking the content, as the error text below confirms.
    answerCounts(json::object());
    std::vector<milliseconds> waits;
    for (int i = 0; i < 5; ++i) {
        firePoll();
        // Read right after each failed poll: the delay planned here is the one the next firePoll
        // in the loop uses up.
        waits.push_back(*timers->nextDelay());
        EXPECT_TRUE(h.error());
        EXPECT_TRUE(h.stale());
        EXPECT_FALSE(h.canSend("client"));
    }
    // The waits double from 120 s, although the visible page's usual rhythm is 30 s. Doubling 480
    // s would give 960 s, so the fourth wait is held at 600 s and the fifth stays there.
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(120'000), milliseconds(240'000), milliseconds(480'000),
                                                milliseconds(600'000), milliseconds(600'000)}));
    EXPECT_EQ(*h.error(),
              QStringLiteral("Les données de messagerie reçues sont invalides. Actualisez pour réessayer."));
    // The counts in force stay.
    EXPECT_EQ(h.total(), 3);
    answerCounts(countsAnswer());
    firePoll();
    EXPECT_FALSE(h.error());
    // One good answer clears the failure count completely; the back-off does not step down through
    // 480 s and 240 s.
    EXPECT_EQ(h.failures(), 0);
    EXPECT_EQ(timers->nextDelay(), milliseconds(30'000));
}

TEST_F(MessageHubTest, NothingIsAskedWhileTheWindowIsInactiveAndARequestGoesAtOnceOnReturn) {
    auto& h = makeHub();
    h.setWindowActive(false);
    // Losing the window cancels the planned poll instead of letting it fire and skip its request,
    // so no timer is left.
    EXPECT_EQ(timers->pendingCount(), 0u);
    timers->advance(seconds(3600));
    // A controller notification also reaches the hub and could start a request. Together with the
    // hour that passes above, it shows that neither time nor a notification leads to a poll while
    // the window is inactive.
    controller->notifyListeners();
    test::settleEvents();
    EXPECT_EQ(countOf("messages-counts"), 1u);
    // No firePoll follows: the request is sent by the activation itself, and the ordinary 60 s
    // wait is planned after it.
    h.setWindowActive(true);
    settle_();
    EXPECT_EQ(countOf("messages-counts"), 2u);
    EXPECT_EQ(timers->nextDelay(), milliseconds(60'000));
}

TEST_F(MessageHubTest, AManualRefreshWhileLoadingOrStartingSendsNothing) {
    // The delayed context reply keeps the hub in its starting phase long enough for the manual
    // refresh to fall into it.
    contextReply.delayed(milliseconds(300));
    auto& h = makeHub(false);
    ASSERT_TRUE(test::waitUntil([&] { return h.starting(); }));
    awaitTask(h.refresh(true));
    settle_();
    // The one request is the start's own; the refresh asked for during the start was not kept for
    // later.
    EXPECT_EQ(countOf("messages-counts"), 1u);

    queueCounts(Reply::ok(countsAnswer()).delayed(milliseconds(300)));
    auto first = h.refresh(false);
    // True as soon as refresh returns, because the task has run up to its request by then. The
    // manual call below therefore meets a load in progress.
    EXPECT_TRUE(h.loading());
    awaitTask(h.refresh(true));
    awaitTask(std::move(first));
    EXPECT_EQ(countOf("messages-counts"), 2u);
    // A manual refresh marks its request with refresh=1, so a zero here shows that the call made
    // during the load sent nothing. The call after it, with nothing loading, does send the marked
    // request.
    EXPECT_EQ(countOf("messages-counts?refresh=1"), 0u);
    awaitTask(h.refresh(true));
    EXPECT_EQ(countOf("messages-counts?refresh=1"), 1u);
}

// ---- Alerts ----

TEST_F(MessageHubTest, AnAlertOnlyWhenAKindsNewestIdGrowsInAFreshAnswerWithTheWindowActive) {
    // Built without settling, so that the alert signal is connected before the first counts
    // arrive. An alert raised by those first counts would otherwise go unseen.
    auto& h = makeHub(false);
    std::vector<QvoDesktopAlert> alerts;
    QObject::connect(&h, &QvoMessageHub::alert, &h,
                     [&alerts](const QvoDesktopAlert& raised) { alerts.push_back(raised); });
    settle_();
    EXPECT_EQ(alerts.size(), 0u) << "the first counts after a reset only record";

    answerCounts(countsAnswer(41));
    firePoll();
    ASSERT_EQ(alerts.size(), 1u);
    // Copied before the list is cleared, so that the later size checks count new alerts alone.
    const auto raised = alerts.front();
    alerts.clear();
    EXPECT_TRUE(raised.message);
    EXPECT_EQ(raised.area, "client");
    EXPECT_EQ(raised.text, QStringLiteral("Bonjour"));
    EXPECT_EQ(raised.stamp, h.sessionStamp());
    ASSERT_TRUE(raised.contact);
    EXPECT_EQ(raised.contact->at("id"), 41);

    // With 41 recorded, an equal id (41) and a lower one (39) both count as no growth and raise
    // nothing.
    for (const std::int64_t id : {41, 39}) {
        answerCounts(countsAnswer(id));
        firePoll();
    }
    // The id grows to 50, but the answer calls itself stale, and that alone keeps the alert back.
    auto stale = countsAnswer(50);
    stale["stale"] = true;
    answerCounts(stale);
    firePoll();
    EXPECT_TRUE(h.stale());
    EXPECT_EQ(alerts.size(), 0u);

    // A request that the window's going to the background overtakes ends normally.
    queueCounts(Reply::ok(countsAnswer(60)).delayed(milliseconds(300)));
    auto poll = h.refresh(false);
    h.setWindowActive(false);
    awaitTask(std::move(poll));
    // The overtaken request completes without planning a next poll, which would break the rule
    // that an inactive window has no timer.
    EXPECT_EQ(timers->pendingCount(), 0u);
    answerCounts(countsAnswer(60));
    h.setWindowActive(true);
    settle_();
    EXPECT_EQ(alerts.size(), 0u) << "an id seen while inactive is recorded without an alert";
    // 61 is above the 60 recorded silently, so the alert comes back: the quiet recording moved the
    // mark without switching alerts off.
    answerCounts(countsAnswer(61));
    firePoll();
    EXPECT_EQ(alerts.size(), 1u);
}

// ---- Resets ----

TEST_F(MessageHubTest, ANewSessionTokenClientOrGenerationDropsEverythingAndFailsWaitingAvatars) {
    auto& h = makeHub();
    const auto generation = h.generation();
    h.drafts()["client:client:12"] = QStringLiteral("Bonjour");
    // The vendor id has to match that of the counts in force, otherwise the payload would not be
    // kept and the reset would have nothing to drop.
    awaitTask(h.remember("client", "view", json{{"vendor_id", 7}, {"rows", 1}}));
    ASSERT_TRUE(h.holdsPayload("client", "view"));

    // Two avatars hold the gate; a third waits and fails at the reset.
    answerAvatar(Reply::raw(200, test::pngBytes(), "image/png").delayed(milliseconds(400)));
    // Two avatar downloads run at a time. The 400 ms delay keeps peers 1 and 2 in their slots, so
    // peer 3 is left in the queue.
    auto a = h.avatar(avatarContact(1));
    auto b = h.avatar(avatarContact(2));
    auto c = h.avatar(avatarContact(3));
    ASSERT_TRUE(test::waitUntil([&] { return h.avatarsWaiting() == 1; }));
    signIn("session-2", "employee-1");
    // Checked with no wait after signIn, so the reset has to be complete when the sign-in returns.
    // Exactly one generation is used for it.
    EXPECT_EQ(h.generation(), generation + 1);
    EXPECT_FALSE(h.counts());
    EXPECT_TRUE(h.drafts().empty());
    EXPECT_EQ(h.payloadCount(), 0u);
    EXPECT_EQ(h.avatarsWaiting(), 0u);
    // Zero although both downloads still await their delayed replies: the reset clears the slots
    // itself and does not wait for the old tasks to hand them back.
    EXPECT_EQ(h.avatarsRunning(), 0);
    // A waiting avatar and a running one end the same way for the caller: an empty result and no
    // exception.
    EXPECT_FALSE(awaitTask(std::move(c)));
    EXPECT_FALSE(awaitTask(std::move(a)));
    EXPECT_FALSE(awaitTask(std::move(b)));
    settle_();
    EXPECT_TRUE(h.counts());

    // Another client object (a server change, a reassociation) is another identity.
    const auto beforeClient = h.generation();
    controller->_openClient();
    // The new client gets the same session token as before, so the token cannot be what triggers
    // the reset; the changed client object is.
    controller->client()->setEmployeeSession("session-2");
    controller->notifyListeners();
    EXPECT_GT(h.generation(), beforeClient);
    EXPECT_FALSE(h.counts());
    settle_();

    const auto beforeLogout = h.generation();
    // Signing out leaves no session, so the counts are gone and the generation rises by exactly
    // one.
    StoreControllerTestAccess::shellSession(*controller, std::nullopt);
    EXPECT_EQ(h.generation(), beforeLogout + 1);
    EXPECT_FALSE(h.counts());
}

TEST_F(MessageHubTest, AnAreaLosingItsAuthorisationLosesDraftsPayloadsMediaAndSealedRows) {
    auto& h = makeHub();
    ASSERT_TRUE(h.cacheBound());
    h.drafts()["client:client:12"] = QStringLiteral("Bonjour");
    // A draft of a second area serves as the control: it has to survive when the client area is
    // withdrawn.
    h.drafts()["delivery:company:5"] = QStringLiteral("Demain");
    awaitTask(h.remember("client", "view", json{{"rows", 1}}));
    awaitTask(h.media("client", "client", 12, 100));
    const auto scope = *h.scope();
    // Reading the store directly, past the hub, shows what is really persisted and not what the
    // hub still has in memory.
    auto store = controller->localStore();
    ASSERT_TRUE(awaitTask(store->readMessagingCache(scope, "client", "view")));

    // The last argument withdraws the client area, while vendor 7 and binding A stay as they were.
    // This matters because a change of either would cause a full reset and also take the delivery
    // draft.
    answerCounts(countsAnswer(40, 7, kBindingA, false));
    firePoll();
    EXPECT_FALSE(h.authorized("client"));
    EXPECT_EQ(h.drafts().size(), 1u);
    EXPECT_TRUE(h.drafts().contains("delivery:company:5"));
    EXPECT_FALSE(h.holdsPayload("client", "view"));
    EXPECT_FALSE(h.holdsMedia("client:client:12:100"));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(scope, "client", "view")));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(scope, "client", "media:client:client:12:100")));
    // The purge goes by area within the scope: the system row with the counts stays while the
    // client rows, media included, are removed.
    EXPECT_TRUE(awaitTask(store->readMessagingCache(scope, "system", "counts")));

    // Not authorised, or negative: nothing changes.
    const auto before = *h.counts();
    h.confirmUnread("client", 4);
    h.confirmUnread("delivery", -1);
    EXPECT_EQ(*h.counts(), before);
    h.confirmUnread("delivery", 4);
    EXPECT_EQ(h.unread("delivery"), 4);
    // The withdrawn client area adds nothing to the total, so the 4 of delivery is the whole sum.
    EXPECT_EQ(h.total(), 4);
    // The count already held tells nobody; another one does.
    int changes = 0;
    QObject::connect(&h, &QvoMessageHub::changed, &h, [&] { ++changes; });
    h.confirmUnread("delivery", 4);
    EXPECT_EQ(changes, 0);
    h.confirmUnread("delivery", 3);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(h.total(), 3);
}

// ---- Sealed cache session ----

TEST_F(MessageHubTest, RememberWritesAChangedPayloadOnceAndIgnoresTransientMembers) {
    auto& h = makeHub();
    auto store = controller->localStore();
    const auto scope = *h.scope();
    const json page{{"vendor_id", 7}, {"items", {1, 2}}};
    awaitTask(h.remember("client", "thread:client:12", page));
    ASSERT_TRUE(awaitTask(store->readMessagingCache(scope, "client", "thread:client:12")));
    // With the row gone, an unchanged payload (transient members aside) is not written again.
    awaitTask(store->removeMessagingCache(scope, "client", "thread:client:12"));
    auto same = page;
    same["stale"] = true;
    same["checked_ids"] = {1};
    awaitTask(h.remember("client", "thread:client:12", same));
    awaitTask(h.remember("client", "thread:client:12", page));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(scope, "client", "thread:client:12")));

    // Another vendor or binding is neither kept nor written.
    awaitTask(h.remember("client", "other-vendor", json{{"vendor_id", 8}}));
    awaitTask(h.remember("client", "other-binding", json{{"cache_binding", kBindingB}}));
    EXPECT_FALSE(h.holdsPayload("client", "other-vendor"));
    EXPECT_FALSE(h.holdsPayload("client", "other-binding"));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(scope, "client", "other-vendor")));

    // Read back: marked stale and local, the sealed row carries neither.
    awaitTask(h.remember("client", "view", json{{"rows", 2}, {"local_cache", false}}));
    auto back = awaitTask(h.cached("client", "view"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (json{{"rows", 2}, {"local_cache", true}, {"stale", true}}));
    EXPECT_EQ(awaitTask(sealed()->json(scope, "client", "view")), (json{{"rows", 2}}));
}

// The fingerprint of a payload is taken on a worker: payloads of one key handed in without waiting are still taken
// in their order (the last one is what is held and stored), and a hub gone before the worker answers writes
// nothing.
TEST_F(MessageHubTest, PayloadsHandedInTogetherAreTakenInTheirOrder) {
    auto& h = makeHub();
    auto store = controller->localStore();
    const auto scope = *h.scope();
    // Large on purpose: its fingerprint takes far longer than that of the one-item payload after
    // it. If payloads were taken as their fingerprints came in, the small one would go first and
    // the big one would end up stored.
    json big = json::array();
    for (int i = 0; i < 5000; ++i) {
        big.push_back(json{{"id", i}, {"text", "Bonjour, le colis part demain matin."}});
    }
    auto first = h.remember("client", "thread:client:12", json{{"items", big}});
    auto second = h.remember("client", "thread:client:12", json{{"items", {1}}});
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    auto back = awaitTask(h.cached("client", "thread:client:12"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("items"), json({1}));
    EXPECT_EQ(awaitTask(sealed()->json(scope, "client", "thread:client:12")), (json{{"items", {1}}}));

    // On a loaded machine the worker may answer before the payload is handed over, and the hub then takes it while
    // it lives (into its memory, and on to the journal): the payload looked at is one still on the worker when the
    // hub goes, not yet in the hub's memory (its answer can only be taken on this thread, which does not turn
    // meanwhile).
    std::string orphanKey;
    std::optional<QCoro::Task<>> orphan;
    for (int attempt = 0; attempt < 20 && !orphan; ++attempt) {
        // Each attempt uses a new key, because a payload taken in an earlier round stays in the
        // hub's memory and would make holdsPayload true at once.
        orphanKey = "orphan-" + std::to_string(attempt);
        auto pending = h.remember("client", orphanKey, json{{"items", big}});
        if (pending.isReady() || h.holdsPayload("client", orphanKey)) {
            awaitTask(std::move(pending));
        } else {
            orphan.emplace(std::move(pending));
        }
    }
    ASSERT_TRUE(orphan) << "every payload was taken before the hub could go";
    // No event loop may turn between the check in the loop and this line, or the worker's answer
    // could be taken after all and the payload would reach the store.
    hub.reset();
    // The hub went before its turn: the wait ends there and nothing is written.
    EXPECT_THROW(awaitTask(std::move(*orphan)), Stopped);
    // Gives a late answer from the worker the chance to be delivered before the store is read;
    // without it the absence of the row would prove less.
    test::settleEvents();
    EXPECT_FALSE(awaitTask(store->readMessagingCache(scope, "client", orphanKey)));
}

TEST_F(MessageHubTest, PayloadMemoryEvictsFromTheFrontBeyond128EntriesOr32MiB) {
    auto& h = makeHub();
    const std::size_t before = h.payloadCount();
    // The counts already hold one place, so these 128 make 129 entries and the counts, being at
    // the front, drop out. The next payload, p128, pushes out p0 in the same way.
    for (int i = 0; i < 128; ++i) {
        awaitTask(h.remember("client", "p" + std::to_string(i), json{{"i", i}}));
    }
    EXPECT_EQ(h.payloadCount(), 128u);
    EXPECT_EQ(before, 1u) << "the counts were the first payload";
    EXPECT_FALSE(h.holdsPayload("system", "counts"));
    EXPECT_TRUE(h.holdsPayload("client", "p0"));
    awaitTask(h.remember("client", "p128", json{{"i", 128}}));
    EXPECT_FALSE(h.holdsPayload("client", "p0"));
    EXPECT_TRUE(h.holdsPayload("client", "p1"));

    // 12 MiB is chosen so that two fit under the 32 MiB limit (24) and a third does not (36).
    const std::string big(12 * 1024 * 1024, 'x');
    awaitTask(h.remember("client", "big1", json{{"t", big}}));
    awaitTask(h.remember("client", "big2", json{{"t", big}}));
    // Still at the entry limit: big1 and big2 each pushed one small entry out at the front, and
    // the byte limit has not yet come into play.
    EXPECT_EQ(h.payloadCount(), 128u);
    awaitTask(h.remember("client", "big3", json{{"t", big}}));
    EXPECT_LE(h.payloadBytes(), QvoMessageHub::kMaxMemoryBytes);
    // The small entries at the front free next to nothing, so eviction runs on through them until
    // big1 goes, which brings 36 MiB down to about 24.
    EXPECT_FALSE(h.holdsPayload("client", "big1"));
    EXPECT_TRUE(h.holdsPayload("client", "big3"));
}

TEST_F(MessageHubTest, AForgetDuringAReadGivesNothingAndALaterSaveRestores) {
    auto& h = makeHub();
    // The length is given explicitly because PNG data contains zero bytes, at which a plain C
    // string would end.
    const QByteArray bytes(test::pngBytes().c_str(), 64);
    awaitTask(h.rememberBytes("client", "media:x", bytes));
    EXPECT_EQ(awaitTask(h.cachedBytes("client", "media:x")), bytes);
    auto reading = h.cachedBytes("client", "media:x");
    // A read the sealed store's memory answered at once is over before the forget: only one still running
    // must give nothing.
    const bool answeredAtOnce = reading.isReady();
    auto forgetting = h.forgetBytes("client", "media:x");
    const auto read = awaitTask(std::move(reading));
    if (!answeredAtOnce) {
        EXPECT_FALSE(read);
    }
    awaitTask(std::move(forgetting));
    EXPECT_FALSE(awaitTask(h.cachedBytes("client", "media:x")));
    // Forgetting leaves no lasting mark on the key: a save made after it is readable as usual.
    awaitTask(h.rememberBytes("client", "media:x", bytes));
    EXPECT_EQ(awaitTask(h.cachedBytes("client", "media:x")), bytes);
}

TEST_F(MessageHubTest, ANewBindingResetsAndPurgesTheOldScopeAndAQueuedWriteOfTheOldOneIsDropped) {
    auto& h = makeHub();
    const auto oldScope = *h.scope();
    const auto bindings = h.bindingGeneration();
    auto store = controller->localStore();
    // The journal's worker is held, so the write queued behind it waits past the binding change.
    std::atomic<bool> release{false};
    auto held = store->run([&release](SQLite::Database&) {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto slow = h.remember("client", "slow", json{{"n", 1}});
    auto queued = h.remember("client", "queued", json{{"n", 2}});
    answerCounts(countsAnswer(40, 7, kBindingB));
    auto poll = h.refresh(false);
    // The binding changes while the journal is still held, so the hub switches before the old
    // writes get their turn. The worker is released only after this, which puts the queued write
    // on the wrong side of the change for certain.
    ASSERT_TRUE(test::waitUntil([&] { return h.bindingGeneration() == bindings + 1; }));
    release = true;
    awaitTask(std::move(held));
    // A dropped write is no failure for the caller: both remember tasks end normally.
    awaitTask(std::move(slow));
    awaitTask(std::move(queued));
    awaitTask(std::move(poll));
    settle_();
    ASSERT_TRUE(h.scope());
    EXPECT_NE(*h.scope(), oldScope);
    // The queued payload must be in neither scope. In the new one it would be data of another
    // binding; in the old one it would outlive the purge.
    EXPECT_FALSE(awaitTask(store->readMessagingCache(*h.scope(), "client", "queued")));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(oldScope, "client", "queued")));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(oldScope, "system", "counts")));
    EXPECT_TRUE(awaitTask(store->readMessagingCache(*h.scope(), "system", "counts")));
}

// A payload handed in while the area was authorised but taken only after the counts withdrew the area (its turn
// came behind a write the journal held) stays out: once the area is authorised again, nothing of before is read.
TEST_F(MessageHubTest, APayloadQueuedBeforeTheAreaLostItsRightIsNotReadOnceTheRightComesBack) {
    auto& h = makeHub();
    auto store = controller->localStore();
    const auto scope = *h.scope();
    test::JobGate gate;
    auto held = store->run([hold = gate.holder()](SQLite::Database&) { hold(); });
    // Waits until the job really occupies the worker, so that the payloads handed in next are sure
    // to queue behind it.
    ASSERT_TRUE(gate.reached());
    auto first = h.remember("client", "thread:client:12", json{{"items", {1}}});
    auto queued = h.remember("client", "view", json{{"q", "Awa"}, {"selected", {{"peer_id", 12}}}});
    // Vendor and binding are unchanged, so the scope stays the same. A row written late would be
    // readable again once the right returns, which is what the rest of the test rules out.
    answerCounts(countsAnswer(40, 7, kBindingA, false));
    auto withdrawn = h.refresh(false);
    // The refresh is not awaited here but only after the gate opens; what matters now is that the
    // hub already shows the area as withdrawn while the payloads still wait.
    ASSERT_TRUE(test::waitUntil([&] { return h.counts() && !h.authorized("client"); }));
    gate.open();
    awaitTask(std::move(held));
    awaitTask(std::move(first));
    awaitTask(std::move(queued));
    awaitTask(std::move(withdrawn));
    settle_();
    EXPECT_FALSE(h.holdsPayload("client", "view"));

    answerCounts(countsAnswer());
    awaitTask(h.refresh(false));
    settle_();
    ASSERT_TRUE(h.authorized("client"));
    EXPECT_FALSE(awaitTask(h.cached("client", "view")));
    EXPECT_FALSE(awaitTask(h.cached("client", "thread:client:12")));
    EXPECT_FALSE(awaitTask(store->readMessagingCache(scope, "client", "view")));
}

TEST_F(MessageHubTest, WithoutTheCacheCapabilityNoContextIsAskedAndTheCountsFollowAtOnce) {
    // Set before makeHub, because the start decides whether to ask for a context.
    setCapabilities(true, false);
    auto& h = makeHub();
    EXPECT_EQ(paths(), (std::vector<std::string>{"messages-counts"}));
    EXPECT_TRUE(h.counts());
}

TEST_F(MessageHubTest, AFailingCacheOpenShowsTheNoticeWhilePollingGoesOn) {
    // Refusing one write under this key is enough to keep the cache session from opening.
    storage->refuseWrites(1, StoreController::messagingCacheKey);
    auto& h = makeHub();
    EXPECT_FALSE(h.cacheBound());
    ASSERT_TRUE(h.cacheNotice());
    EXPECT_EQ(*h.cacheNotice(),
              QStringLiteral("Le cache local est indisponible. La messagerie reste accessible en ligne."));
    // A cache failure has its own notice and stays out of error() and the back-off: the next poll
    // is planned after the ordinary 60 s.
    EXPECT_FALSE(h.error());
    firePoll();
    EXPECT_EQ(countOf("messages-counts"), 2u);
    EXPECT_EQ(timers->nextDelay(), milliseconds(60'000));
}

TEST_F(MessageHubTest, TheStoredCountsShowStaleAtTheNextSessionStart) {
    auto& h = makeHub();
    // 9 differs from the 2 that the server reports, so the value shown after the restart tells
    // whether it came from the store or from the network.
    h.confirmUnread("client", 9);
    // Lets the write of the changed counts finish before the hub goes. After hub.reset() the
    // reference h no longer refers to a living object.
    settle_();
    hub.reset();
    // The next run: the counts request waits, the stored counts show meanwhile.
    queueCounts(Reply::ok(countsAnswer()).delayed(milliseconds(500)));
    auto& again = makeHub(false);
    ASSERT_TRUE(test::waitUntil([&] { return again.counts() && again.loading(); }));
    EXPECT_TRUE(again.stale());
    EXPECT_EQ(again.unread("client"), 9);
    // Stored counts are good for display but not for sending, which has to wait for a fresh
    // answer.
    EXPECT_FALSE(again.canSend("client"));
    EXPECT_EQ(again.counts()->at("local_cache"), true);
    settle_();
    EXPECT_FALSE(again.stale());
    EXPECT_EQ(again.unread("client"), 2);
}

// ---- Faults ----

TEST_F(MessageHubTest, AFloatInTheCountsNeverFailsThePoll) {
    auto counts = countsAnswer();
    counts["relay"] = {{"latency", 1.5}};
    // Set before the hub exists, so the first request of the start meets the float as well as the
    // later poll.
    answerCounts(counts);
    auto& h = makeHub();
    h.setPageVisible(true);
    firePoll();
    EXPECT_FALSE(h.error());
    EXPECT_EQ(h.failures(), 0);
    EXPECT_FALSE(h.stale());
    EXPECT_EQ(timers->nextDelay(), milliseconds(30'000));
}

TEST_F(MessageHubTest, AVendorChangeUnderOneBindingResetsAndAvatarsAcrossItStillFreeTheirSlots) {
    auto& h = makeHub();
    const auto oldScope = *h.scope();
    const auto bindings = h.bindingGeneration();
    h.drafts()["client:client:12"] = QStringLiteral("Bonjour");
    answerAvatar(Reply::raw(200, test::pngBytes(), "image/png").delayed(milliseconds(300)));
    auto a = h.avatar(avatarContact(1));
    auto b = h.avatar(avatarContact(2));
    ASSERT_TRUE(test::waitUntil([&] { return h.avatarsRunning() == 2; }));

    // Vendor 8 replaces 7 under the same binding. The scope changes with the vendor too, and
    // bindingGeneration rises although the binding itself is equal.
    answerCounts(countsAnswer(40, 8, kBindingA));
    awaitTask(h.refresh(false));
    EXPECT_EQ(h.bindingGeneration(), bindings + 1);
    EXPECT_TRUE(h.drafts().empty());
    ASSERT_TRUE(h.scope());
    EXPECT_NE(*h.scope(), oldScope);
    EXPECT_FALSE(awaitTask(std::move(a)));
    EXPECT_FALSE(awaitTask(std::move(b)));
    // Zero also after the two overtaken downloads have ended, so their slots were given back once:
    // neither kept nor counted down twice.
    EXPECT_EQ(h.avatarsRunning(), 0);

    answerAvatar(Reply::raw(200, test::pngBytes(), "image/png"));
    // Would run into the 5 s limit if the two old downloads still held both slots.
    const auto third = awaitTask(h.avatar(avatarContact(3)), seconds(5));
    ASSERT_TRUE(third);
    EXPECT_EQ(h.avatarsRunning(), 0);
}

// ---- Media ----

TEST_F(MessageHubTest, TwoMediaCallsMakeOneRequestAndAForegroundCallJumpsQueuedPreloads) {
    auto& h = makeHub();
    // The delay keeps the first request open while the second call arrives, so the two can share
    // it.
    answerMedia(Reply::raw(200, test::pngBytes(), "image/png").delayed(milliseconds(200)));
    auto first = h.media("client", "client", 12, 1);
    auto second = h.media("client", "client", 12, 1);
    EXPECT_EQ(awaitTask(std::move(first)), awaitTask(std::move(second)));
    EXPECT_EQ(countOf("chat-media?area=client&kind=client&message_id=1&peer_id=12"), 1u);
    // From memory now.
    awaitTask(h.media("client", "client", 12, 1));
    EXPECT_EQ(countOf("chat-media?area=client&kind=client&message_id=1&peer_id=12"), 1u);

    std::vector<json> messages;
    for (int id = 10; id <= 15; ++id) {
        messages.push_back({{"id", id}, {"type", "image"}, {"has_media", true}});
    }
    // Preloading works from the newest id down: 15 and 14 start at once, while 13, 12, 11 and 10
    // queue in that order.
    h.preloadMedia("client", "client", 12, messages);
    // Message 10 is last in the preload queue. Asking for it directly moves it to the front,
    // giving the order 15, 14, 10 and then the remaining preloads.
    auto wanted = h.media("client", "client", 12, 10);
    awaitTask(std::move(wanted));
    ASSERT_TRUE(
        test::waitUntil([&] { return countOf("chat-media?area=client&kind=client&message_id=11&peer_id=12") == 1; }));
    std::vector<std::string> order;
    for (const auto& p : paths()) {
        // The trailing & in the pattern leaves out message 1 from the first part without also
        // dropping ids 10 to 15.
        if (p.starts_with("chat-media") && p.find("message_id=1&") == std::string::npos) {
            // 11 is the length of "message_id=", so the position points at the first digit of the
            // id.
            const auto from = p.find("message_id=") + 11;
            order.push_back(p.substr(from, p.find('&', from) - from));
        }
    }
    // Two preloads (the newest first) were already running; the asked one came next.
    ASSERT_GE(order.size(), 3u);
    // Compared as a set because the two preloads run side by side and may reach the server in
    // either order.
    EXPECT_EQ((std::set<std::string>{order[0], order[1]}), (std::set<std::string>{"15", "14"}));
    EXPECT_EQ(order[2], "10");
}

TEST_F(MessageHubTest, PreloadTakesTheNewest50MessagesWithImageOrAudioMedia) {
    auto& h = makeHub();
    std::vector<json> messages;
    for (int id = 1; id <= 60; ++id) {
        // The remainder by 3 decides the type: 0 is text, 1 an image, 2 audio. Message 59 would be
        // audio, but it is the one marked as having no media.
        const char* type = id % 3 == 0 ? "text" : (id % 3 == 1 ? "image" : "audio");
        messages.push_back({{"id", id}, {"type", type}, {"has_media", id != 59}});
    }
    answerMedia(Reply::raw(200, test::oggBytes(), "audio/ogg"));
    h.preloadMedia("client", "client", 12, messages);
    // Ids 11 to 60, less the 17 texts and the one without media.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto all = paths();
        // 50 messages less 17 texts less message 59 gives 32. The cut to the newest 50 comes
        // before the filter; otherwise messages below 11 would fill the places of the texts.
        return std::count_if(all.begin(), all.end(),
                             [](const std::string& p) { return p.starts_with("chat-media"); }) == 32 &&
               h.writes().isFinished();
    }));
    // Allows a surplus request to turn up before the ids are checked; the count alone could have
    // been reached a moment too early.
    test::spinEventLoop(milliseconds(100));
    for (const auto& p : paths()) {
        if (p.starts_with("chat-media")) {
            const auto from = p.find("message_id=") + 11;
            const int id = std::stoi(p.substr(from, p.find('&', from) - from));
            EXPECT_GT(id, 10) << p;
            EXPECT_NE(id % 3, 0) << p;
            EXPECT_NE(id, 59) << p;
        }
    }
    // The images got audio bytes: refused, and the notice says so once.
    ASSERT_TRUE(test::waitUntil([&] { return h.mediaNotice().has_value(); }));
    EXPECT_EQ(*h.mediaNotice(), QStringLiteral("Le fichier reçu est illisible. Actualisez pour le recharger."));
}

TEST_F(MessageHubTest, AudioAskedAsAnImageIsDroppedForgottenOrRefused) {
    auto& h = makeHub();
    const QByteArray audio(test::oggBytes().c_str(), 32);
    answerMedia(Reply::raw(200, test::oggBytes(), "audio/ogg"));
    // Server: refused with the notice.
    expectDomain(failureOf(h.media("client", "client", 12, 7, false, true)), "qvo_chat_binary",
                 "Le fichier reçu est illisible. Actualisez pour le recharger.");
    ASSERT_TRUE(test::waitUntil([&] { return h.mediaNotice().has_value(); }));
    // Memory: audio held for message 8 (asked as audio), then asked as an image: dropped and fetched again.
    EXPECT_EQ(awaitTask(h.media("client", "client", 12, 8)), audio);
    answerMedia(Reply::raw(200, test::pngBytes(), "image/png"));
    EXPECT_TRUE(awaitTask(h.media("client", "client", 12, 8, false, true)).startsWith("\x89PNG"));
    // Two requests: the audio first, then the image that replaced it. The audio in memory was not
    // handed out for an image.
    EXPECT_EQ(countOf("chat-media?area=client&kind=client&message_id=8&peer_id=12"), 2u);
    // Store: audio sealed for message 9 and not in memory: forgotten and fetched again.
    awaitTask(h.rememberBytes("client", "media:client:client:12:9", audio));
    EXPECT_TRUE(awaitTask(h.media("client", "client", 12, 9, false, true)).startsWith("\x89PNG"));
    EXPECT_EQ(countOf("chat-media?area=client&kind=client&message_id=9&peer_id=12"), 1u);
    // The sealed row now holds the PNG, so the newly fetched file has replaced the audio in the
    // store and not just in the answer.
    EXPECT_EQ(awaitTask(sealed()->bytes(*h.scope(), "client", "media:client:client:12:9"))->left(4),
              QByteArray("\x89PNG"));
}

TEST_F(MessageHubTest, MediaMemoryKeeps32MediaAndEvictsAvatarsOnlyFrom64) {
    auto& h = makeHub();
    for (int id = 1; id <= 33; ++id) {
        awaitTask(h.media("client", "client", 12, id));
    }
    // The 33rd file exceeds the limit of 32 for chat media, and the oldest, message 1, goes.
    EXPECT_EQ(h.mediaCount(), 32u);
    EXPECT_FALSE(h.holdsMedia("client:client:12:1"));
    EXPECT_TRUE(h.holdsMedia("client:client:12:33"));
    for (int peer = 1; peer <= 40; ++peer) {
        ASSERT_TRUE(awaitTask(h.avatar(avatarContact(peer))));
    }
    // 32 media and the first 32 avatars fill the 64 places. The last 8 avatars push out the 8
    // oldest entries, messages 2 to 9, so message 10 is the first one left.
    EXPECT_EQ(h.mediaCount(), 64u);
    EXPECT_FALSE(h.holdsMedia("client:client:12:9"));
    EXPECT_TRUE(h.holdsMedia("client:client:12:10"));
}

TEST_F(MessageHubTest, AFailedAvatarPausesFor300SecondsUnlessAManualRefresh) {
    auto& h = makeHub();
    // One byte more than 256 KiB. The PNG signature replaces the first 8 bytes and leaves the
    // length unchanged, so a correct beginning and content type are not enough for the picture to
    // be accepted.
    answerAvatar(Reply::raw(200, std::string(262'145, 'x').replace(0, 8, "\x89PNG\r\n\x1a\n"), "image/png"));
    EXPECT_FALSE(awaitTask(h.avatar(avatarContact(5))));
    const std::string path = "chat-avatar?area=client&avatar_key=" + kAvatarKey + "&kind=client&peer_id=5";
    EXPECT_EQ(countOf(path), 1u);
    EXPECT_TRUE(h.canShow());
    // From here a download would succeed, so the empty results that follow can only come from the
    // pause.
    answerAvatar(Reply::raw(200, test::pngBytes(), "image/png"));
    EXPECT_FALSE(awaitTask(h.avatar(avatarContact(5))));
    // The polls planned meanwhile run.
    timers->advance(seconds(299));
    settle_();
    EXPECT_FALSE(awaitTask(h.avatar(avatarContact(5))));
    EXPECT_EQ(countOf(path), 1u) << "no new download within 300 s";
    const auto revision = h.avatarRevision();
    // The manual refresh lifts the pause before the 300 s are over and raises avatarRevision by
    // one.
    awaitTask(h.refresh(true));
    EXPECT_EQ(h.avatarRevision(), revision + 1);
    EXPECT_TRUE(awaitTask(h.avatar(avatarContact(5))));

    // A discard with a stamp of a past session does nothing.
    awaitTask(h.discardAvatar(avatarContact(5), h.sessionStamp() - 1));
    // The memory key is made up of area, a fixed avatar prefix, kind, peer and avatar key, so a
    // changed avatar key leads to a new entry.
    EXPECT_TRUE(h.holdsMedia("client:avatar:profile:v3:client:5:" + kAvatarKey));
    awaitTask(h.discardMedia("client", "client", 5, 1, h.sessionStamp() + 1));
    awaitTask(h.discardAvatar(avatarContact(5), h.sessionStamp()));
    EXPECT_FALSE(h.holdsMedia("client:avatar:profile:v3:client:5:" + kAvatarKey));
}

TEST_F(MessageHubTest, TheNotificationBadgeNeedsARevisionAndBoundedCounts) {
    const std::string revision(64, 'e');
    // 2000 and 0 are accepted limits for the unread count and seen_until. The extra member is
    // dropped from the result and does not invalidate the badge.
    const json valid{{"revision", revision}, {"unread", 2000}, {"seen_until", 0}, {"extra", 1}};
    EXPECT_EQ(QvoMessageHub::_notificationBadge(valid),
              (json{{"revision", revision}, {"unread", 2000}, {"seen_until", 0}}));
    // Each pair spoils one member of an otherwise valid badge: capitals in the revision, one above
    // 2000, a float even though it is whole, a negative number and a null.
    for (const auto& [member, value] : std::vector<std::pair<std::string, json>>{{"revision", std::string(64, 'E')},
                                                                                 {"unread", 2001},
                                                                                 {"unread", 1.0},
                                                                                 {"seen_until", -1},
                                                                                 {"seen_until", nullptr}}) {
        auto broken = valid;
        broken[member] = value;
        EXPECT_FALSE(QvoMessageHub::_notificationBadge(broken)) << member << " " << value.dump();
    }
    EXPECT_FALSE(QvoMessageHub::_notificationBadge(json::array({1})));
    EXPECT_FALSE(QvoMessageHub::_notificationBadge(nullptr));

    // Without a badge in the counts the notifications count as not authorised.
    auto& h = makeHub();
    EXPECT_FALSE(h.authorized("notifications"));
    auto counts = countsAnswer();
    counts["notifications"] = valid;
    answerCounts(counts);
    firePoll();
    EXPECT_TRUE(h.authorized("notifications"));
}

TEST_F(MessageHubTest, ChatRowsTakeObjectsOnly) {
    // Null stands for no rows, whereas one row that is not an object makes the whole call throw
    // instead of being skipped.
    EXPECT_TRUE(QvoMessageHub::chatRows(nullptr).empty());
    EXPECT_EQ(QvoMessageHub::chatRows(json::array({json::object()})).size(), 1u);
    EXPECT_THROW(QvoMessageHub::chatRows(json::array({1})), DomainError);
    EXPECT_EQ(QvoMessageHub::chatKey("client", "client", 42), "client:client:42");
}

// ---- Disposal ----

TEST_F(MessageHubTest, DisposingDuringACountsRequestAndDownloadsAppliesNothing) {
    auto& h = makeHub();
    // Id 99 makes this answer differ from the counts in force, so applying it after the disposal
    // would show in the comparison below.
    queueCounts(Reply::ok(countsAnswer(99)).delayed(milliseconds(300)));
    answerAvatar(Reply::raw(200, test::pngBytes(), "image/png").delayed(milliseconds(300)));
    answerMedia(Reply::raw(200, test::pngBytes(), "image/png").delayed(milliseconds(300)));
    auto poll = h.refresh(false);
    auto a = h.avatar(avatarContact(1));
    auto b = h.avatar(avatarContact(2));
    auto c = h.avatar(avatarContact(3));
    auto m1 = h.media("client", "client", 12, 1);
    auto m2 = h.media("client", "client", 12, 2);
    auto m3 = h.media("client", "client", 12, 3);
    // Once the third avatar waits, both avatar slots are taken, so the disposal meets running and
    // queued work together.
    ASSERT_TRUE(test::waitUntil([&] { return h.avatarsWaiting() == 1; }));
    const auto counts = *h.counts();
    hub->dispose();
    EXPECT_EQ(*h.counts(), counts);
    // The two kinds of download end differently on disposal: an avatar gives an empty result, a
    // media call fails with an exception, whether it was running or still queued.
    EXPECT_FALSE(awaitTask(std::move(c)));
    EXPECT_TRUE(failureOf(std::move(m3)));
    awaitTask(std::move(poll));
    EXPECT_FALSE(awaitTask(std::move(a)));
    EXPECT_FALSE(awaitTask(std::move(b)));
    EXPECT_TRUE(failureOf(std::move(m1)));
    EXPECT_TRUE(failureOf(std::move(m2)));
    // Compared a second time after the pending tasks have ended, since the first check came before
    // the delayed answer could arrive.
    EXPECT_EQ(*h.counts(), counts);
    EXPECT_EQ(h.mediaCount(), 0u);
    EXPECT_EQ(timers->pendingCount(), 0u);
    // And the object itself may go while nothing else runs.
    hub.reset();
    test::settleEvents();
}

} // namespace
} // namespace tlr
