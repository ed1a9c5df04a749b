/*
 * Runs a StoreController against a local test server and checks four things: when it accepts or
 * locks on the server's identity, how its synchronisation rounds are paced, what a failed call
 * costs the session, and how it reads its journal again. Tests steer the server through the
 * `health` and `identity` hooks and routes, and the rounds through the synchronizer's push failure
 * and a clock moved by hand. Many start a QCoro task, change the controller while the task is
 * suspended, then await it: such a task runs from the call until its first suspension, so the
 * order of these lines is the scenario. The last group compares the catalogue held, its search and
 * its revision counters with what the journal holds.
 */
#include "controller_fixture.h"

#include "tellaro_controller/catalog_search_index.h"

#include <QCoro/QCoroTimer>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>

using namespace tlr;
using namespace tlr::test;

namespace {

// Compared as the tail of a banner. A lost push inside a round is announced as a synchronisation
// to resume, the same loss outside a round as a disconnected register, and both end with this
// sentence.
const QString kClosed = QString::fromUtf8(
    "La connexion au serveur local a été interrompue. Réessayez ou vérifiez ses services sur le PC principal.");
// Expected in both the banner and the server error when an action ends with a bare transport
// failure, in place of that failure's own text.
const QString kUnreachable =
    QString::fromUtf8("Serveur local inaccessible. Reconnectez le serveur pour ouvrir la caisse.");

// Turns a refusal into its code, so that a test can compare it in one line. A run that ends
// normally gives "none"; an exception that is not a DomainError passes through and fails the
// calling test.
std::string failureCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "none";
}

// Keeps an action busy for a known time. The timer lives in the coroutine's frame and awaiting it
// hands control back to the event loop, so other calls on the controller can be made before the
// answer comes.
QCoro::Task<int> sleepThenAnswer(int value, int millis) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(millis);
    co_await timer;
    co_return value;
}

// The `co_return` is not reached, but it is what makes this function a coroutine. The exception is
// therefore stored in the task and thrown where the task is awaited; without that line it would
// leave the call itself, before any task existed.
QCoro::Task<int> failWith(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return 0;
}

// Posts directly through the client, with no round or action around it. The pointer is taken by
// value and the path is a local, so both live in the coroutine's frame while the request is
// pending.
QCoro::Task<int> pushThroughClient(QPointer<StoreClient> client) {
    const QString path = QStringLiteral("/test/push");
    nlohmann::json body = nlohmann::json::object();
    co_await client->post(path, std::move(body));
    co_return 1;
}

// ---- Identity ----

using Identity = ControllerTest;

// The association stored beforehand no longer matches what the server says of itself. The result
// is a lock that is not a restored server, so no address is offered for a new association.
TEST_F(Identity, AnotherServerLocksAndStopsEveryFurtherCheck) {
    startServer();
    makeJournal();
    storeRecord(record());
    identity["server_id"] = "server-2";
    auto& c = make();
    awaitTask(c.initialize());

    EXPECT_TRUE(c.locked());
    EXPECT_TRUE(c.identityLocked());
    EXPECT_FALSE(c.restoredServer());
    EXPECT_EQ(c.reassociationAddress(), std::nullopt);
    EXPECT_FALSE(c.serverOk());
    EXPECT_EQ(c.serverError(), QString::fromUtf8("Cette adresse appartient à un autre serveur ou à une restauration "
                                                 "différente. L’identité de cette caisse est conservée."));
    // Counted after initialization, so that the checks below measure the locked state alone: two
    // refreshes, one of them forced, and a guard call must leave the count where it is. The guard
    // refuses with its own code without asking the server.
    const int calls = healthCalls.load();
    awaitTask(c.refresh(true));
    awaitTask(c.refresh());
    EXPECT_EQ(failureCode([&] { awaitTask(c.requireLocalServer()); }), "server_required");
    EXPECT_EQ(healthCalls.load(), calls);
    EXPECT_EQ(synchronizer->pushes, 0);
}

// Here the epoch is the one value changed. The register locks as for another server, but the case
// is told apart: it counts as a restored server and the server's own address is offered for a new
// association.
TEST_F(Identity, TheSameShopWithAnotherEpochIsARestoredServer) {
    startServer();
    makeJournal();
    storeRecord(record());
    identity["epoch"] = "epoch-2";
    auto& c = make();
    awaitTask(c.initialize());

    EXPECT_TRUE(c.locked());
    EXPECT_TRUE(c.identityLocked());
    EXPECT_TRUE(c.restoredServer());
    EXPECT_EQ(c.reassociationAddress(), QString::fromStdString(server->baseUrl()));
}

// The epoch changes as well as the key. The epoch alone would give a restored server, as in the
// test before, so this shows that a different signing key takes precedence over that reading.
TEST_F(Identity, AnotherSigningKeyLocksWithoutRestoredServer) {
    startServer();
    makeJournal();
    storeRecord(record());
    identity["signing_public_key"] = "server-key-2";
    identity["epoch"] = "epoch-2";
    auto& c = make();
    awaitTask(c.initialize());
    EXPECT_TRUE(c.identityLocked());
    EXPECT_FALSE(c.restoredServer());
}

// Nine answers are tried: each of three fields as an empty string, as null and as a number. None
// proves that the server is another one, so each must end as a protocol failure that leaves the
// register unlocked and able to recover.
TEST_F(Identity, AnIncompleteIdentityIsAProtocolFailureWithoutALock) {
    startServer();
    makeJournal();
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    ASSERT_TRUE(c.serverOk());

    for (const char* key : {"epoch", "server_id", "signing_public_key"}) {
        SCOPED_TRACE(key);
        for (const nlohmann::json& bad : {nlohmann::json(""), nlohmann::json(nullptr), nlohmann::json(7)}) {
            // A fresh copy for each pass, so that one field at a time is wrong. The handler below
            // takes it by value because it stays installed after this pass has ended and the copy
            // is gone.
            auto answer = identity;
            answer[key] = bad;
            health = [answer] {
                return Reply::ok(answer);
            };
            EXPECT_EQ(failureCode([&] { awaitTask(c.requireLocalServer()); }), "server_protocol");
            EXPECT_FALSE(c.locked());
            EXPECT_FALSE(c.identityLocked());
            EXPECT_FALSE(c.serverOk());
            EXPECT_EQ(c.serverError(), QString::fromUtf8("Le serveur ne renvoie pas une identité Tellaro valide."));
        }
    }
    health = [this] {
        return Reply::ok(identity);
    };
    awaitTask(c.checkConnection());
    EXPECT_TRUE(c.serverOk());
    EXPECT_EQ(c.serverError(), std::nullopt);
    EXPECT_EQ(c.error(), std::nullopt); // the check after the outage clears the banner
}

// The connection check is awaited bare, so a failure leaving it would fail the test, while a
// forced round is allowed to hand the listener's failure back. In both cases the running flag must
// be down afterwards, or later rounds and checks would find it still set.
TEST_F(Identity, AListenerThatFailsWhileAFlagClearsNeverEndsTheProgram) {
    startServer();
    makeJournal();
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    ASSERT_TRUE(c.serverOk());
    // A listener that throws on every notification (a screen reading a malformed answer): the flag guards clear
    // their flags from destructors, which must not let the failure out while the first one unwinds.
    int heard = 0;
    QObject::connect(&c, &StoreController::changed, &c, [&heard] {
        ++heard;
        throw std::runtime_error("listener failed");
    });
    awaitTask(c.checkConnection());
    EXPECT_FALSE(c.checkingConnection());
    try {
        awaitTask(c.refresh(true));
    } catch (const std::exception&) {
        // The listener's own failure may come back to the caller of the round; it must not end the program.
    }
    EXPECT_FALSE(c.refreshing());
    // Without this, the test would also pass if the listener had not been called at all.
    EXPECT_GT(heard, 0);
}

TEST_F(Identity, ALateAnswerAfterATransitionBeganIsDropped) {
    auto& c = startSignedIn();
    // Even another server's identity changes nothing once the connection is being changed.
    identity["server_id"] = "server-2";
    health = [this] {
        return Reply::ok(identity).delayed(std::chrono::milliseconds(300));
    };
    // The request leaves at this call and its answer takes 300 ms, so the transition begun below
    // falls while the check is waiting. Judged normally, "server-2" would lock the register; the
    // check must end with an address change instead and lock nothing.
    auto check = c._verifyHealth(QPointer<StoreClient>(c.client()));
    std::optional<StoreController::ServerTransition> transition;
    transition.emplace(c._beginServerTransition());
    EXPECT_EQ(failureCode([&] { awaitTask(std::move(check)); }), "server_address_changed");
    EXPECT_FALSE(c.locked());
    EXPECT_FALSE(c.identityLocked());
}

// Like the test before, but the client itself is replaced while its request is pending. The answer
// of a client the controller no longer uses must not decide whose server this is, even though it
// names another one.
TEST_F(Identity, AClientReplacedDuringTheRequestFailsTheCheckWithoutLocking) {
    auto& c = startSignedIn();
    identity["server_id"] = "server-2";
    health = [this] {
        return Reply::ok(identity).delayed(std::chrono::milliseconds(300));
    };
    const auto serial = c.clientSerial();
    auto check = c._verifyHealth(QPointer<StoreClient>(c.client()));
    c._openClient(); // the old client's calls end with it
    EXPECT_EQ(c.clientSerial(), serial + 1);
    const std::string code = failureCode([&] { awaitTask(std::move(check)); });
    // Either code is accepted: the request may be seen as closed with its client, or the check may
    // notice that the client changed. What matters is that neither of them locks.
    EXPECT_TRUE(code == "server_address_changed" || code == "server_connection_closed") << code;
    EXPECT_FALSE(c.locked());
    EXPECT_FALSE(c.identityLocked());
}

TEST_F(Identity, AClientThatIsNotTheControllersIsNotTrusted) {
    auto& c = startSignedIn();
    // Same address and same certificate pin as the controller's client: the object is the one
    // difference. The check must compare the client itself, since comparing addresses would let
    // this one through.
    auto other = std::make_unique<StoreClient>(QString::fromStdString(server->baseUrl()),
                                               QString::fromStdString(certificate.pin));
    EXPECT_EQ(failureCode([&] { awaitTask(c._verifyHealth(QPointer<StoreClient>(other.get()))); }),
              "server_address_changed");
}

TEST_F(Identity, TheGuardDropsALateAnswerAfterATransitionBegan) {
    auto& c = startSignedIn();
    health = [this] {
        return Reply::ok(identity).delayed(std::chrono::milliseconds(300));
    };
    auto guard = c.requireLocalServer();
    std::optional<StoreController::ServerTransition> transition;
    transition.emplace(c._beginServerTransition());
    // Read after the transition began, so that the comparison below shows the effect of the late
    // answer alone and not that of starting the transition.
    const auto generation = c.sessionGeneration();
    EXPECT_EQ(failureCode([&] { awaitTask(std::move(guard)); }), "server_address_changed");
    EXPECT_TRUE(c.session()); // a late result changes nothing
    EXPECT_EQ(c.sessionGeneration(), generation);
    EXPECT_TRUE(c.serverTransition());
    // The transition lasts as long as the object returned by `_beginServerTransition`; destroying
    // it here is what ends the transition.
    transition.reset();
    EXPECT_FALSE(c.serverTransition());
}

// Checking the connection clears the banner after an outage. Here the server was fine before and
// after, so the message belongs to something else and must stay for the cashier to read.
TEST_F(Identity, TheConnectionCheckLeavesTheBannerAloneWhileTheServerStaysFine) {
    auto& c = startSignedIn();
    StoreControllerTestAccess::setError(c, QStringLiteral("Une autre erreur"));
    awaitTask(c.checkConnection());
    EXPECT_EQ(c.error(), QStringLiteral("Une autre erreur"));
}

// ---- Refresh and back-off ----

using Refresh = ControllerTest;

// The complete good case: one push, one pull, an old error removed, and the round's own state
// taken down. The completer exists for the length of a round, so it must be gone once the round
// was awaited.
TEST_F(Refresh, ASuccessfulRoundPushesPullsAndClearsTheError) {
    auto& c = startSignedIn();
    StoreControllerTestAccess::setError(c, QStringLiteral("ancienne erreur"));
    awaitTask(c.refresh());
    EXPECT_EQ(synchronizer->pushes, 1);
    EXPECT_EQ(synchronizer->pulls, 1);
    EXPECT_EQ(c.shopName(), QStringLiteral("Boutique Awa"));
    EXPECT_EQ(c.error(), std::nullopt);
    EXPECT_TRUE(c.serverOk());
    EXPECT_FALSE(c.refreshing());
    EXPECT_FALSE(c.refreshCompleter());
    ASSERT_TRUE(c.lastHealthCheck());
}

TEST_F(Refresh, TheServersTimeAtTheRoundsIdentityCheckIsTheClientsTrustedTime) {
    auto& c = startSignedIn();
    // The round's other replies carry no time: only its identity check can move the client's.
    server->route("POST", "/test/push", Reply::json(200, {{"status", "ok"}, {"data", nlohmann::json::object()}}));
    server->route("GET", "/test/bootstrap",
                  Reply::json(200, {{"status", "ok"}, {"data", {{"shop", {{"name", "Boutique Awa"}}}}}}));
    health = [this] {
        return Reply::okAt(identity, "2031-05-06T07:08:09Z");
    };
    // Each forced round is expected to make exactly one identity check. Counting them shows that
    // the time recorded comes from the round's check and not from some additional request.
    const int before = healthCalls.load();
    awaitTask(c.refresh(true));
    EXPECT_EQ(healthCalls.load(), before + 1);
    EXPECT_TRUE(c.serverOk());
    const QDateTime at(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC);
    ASSERT_TRUE(c.client()->trustedServerTime());
    // A margin in either direction, because the client's time may have moved on between the reply
    // and this read.
    EXPECT_LE(std::abs(c.client()->trustedServerTime()->secsTo(at)), 5);

    // An identity without a time leaves the one recorded.
    health = [this] {
        return Reply::json(200, {{"status", "ok"}, {"data", identity}});
    };
    awaitTask(c.refresh(true));
    EXPECT_EQ(healthCalls.load(), before + 2);
    ASSERT_TRUE(c.client()->trustedServerTime());
    EXPECT_LE(std::abs(c.client()->trustedServerTime()->secsTo(at)), 5);
}

// The register is associated but nobody is signed in. Sending what was recorded does not wait for
// an employee, while the pull is skipped without a session.
TEST_F(Refresh, WithoutASessionTheRoundPushesButDoesNotPull) {
    startServer();
    makeJournal();
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.refresh());
    EXPECT_EQ(synchronizer->pushes, 1);
    EXPECT_EQ(synchronizer->pulls, 0);
}

TEST_F(Refresh, FailuresBackOffTheTimerButNeverAForcedRound) {
    auto& c = startSignedIn();
    synchronizer->pushFailure = std::make_exception_ptr(DomainError("push_refused", "Envoi refusé."));
    // The wait doubles with each failure in a row: 2 seconds after the first, 32 after the fifth.
    // The sixth would give 64 and is held at 60, as are the following ones. The comparison is
    // exact, so no jitter is added in this test.
    const std::vector<int> waits{2, 4, 8, 16, 32, 60, 60, 60};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        const int pushes = synchronizer->pushes;
        awaitTask(c.refresh());
        ASSERT_EQ(synchronizer->pushes, pushes + 1);
        EXPECT_EQ(c.failureCount(), int(i) + 1);
        // The next time is an instant on the monotonic clock, in microseconds, so the present is
        // subtracted first. For the third failure the difference must be 8 × 1,000,000.
        EXPECT_EQ(c.nextRefreshAt() - clock->monotonicMicros(), std::int64_t(waits[i]) * 1'000'000);
        // A tick before the window is skipped, a forced round is not held back.
        clock->advance((std::int64_t(waits[i]) * 1'000'000) - 1);
        awaitTask(c.refresh());
        EXPECT_EQ(synchronizer->pushes, pushes + 1);
        // The clock now stands exactly at the end of the window. The next pass expects its round
        // to run, so the limit belongs to the time when a tick is allowed; after 7,999,999 of
        // 8,000,000 microseconds it was still refused.
        clock->advance(1);
    }
    EXPECT_TRUE(c.serverOk()); // a refusal after a passed identity check leaves the server verified
    EXPECT_TRUE(c.session());
    EXPECT_EQ(c.error(), QString::fromUtf8("Serveur local joignable. Synchronisation à reprendre : Envoi refusé."));

    const int pushes = synchronizer->pushes;
    awaitTask(c.refresh(true));
    EXPECT_EQ(synchronizer->pushes, pushes + 1);

    // The forced round above failed and opened a new window, and the clock has not moved since.
    // The forced round that follows therefore runs inside a window that would hold a tick back,
    // and its success clears both the count and the window.
    synchronizer->pushFailure = nullptr;
    awaitTask(c.refresh(true));
    EXPECT_EQ(c.failureCount(), 0);
    EXPECT_EQ(c.nextRefreshAt(), 0);
    awaitTask(c.refresh()); // one success lets the very next tick run
    // Three more than before: the forced round that failed, the one that succeeded, and this tick.
    EXPECT_EQ(synchronizer->pushes, pushes + 3);
}

// The added seconds are drawn once per failure and limited to two. With draws of 2, 1 and 5 the
// waits are 2+2=4, 4+1=5 and 8+2=10 seconds. The rounds are forced because the clock stands still
// and a tick would be skipped.
TEST_F(Refresh, TheJitterAddsUpToTwoSeconds) {
    random = std::make_shared<FixedRandomSource>(std::vector<int>{2, 1, 5});
    auto& c = startSignedIn();
    synchronizer->pushFailure = std::make_exception_ptr(DomainError("push_refused", "Envoi refusé."));
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 3; ++i) {
        awaitTask(c.refresh(true));
        waits.push_back((c.nextRefreshAt() - clock->monotonicMicros()) / 1'000'000);
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{2 + 2, 4 + 1, 8 + 2})); // 5 is clamped into 0..2
}

TEST_F(Refresh, APeriodicRoundYieldsToARunningAction) {
    auto& c = startSignedIn();
    // The action sleeps for 200 ms, so that both refreshes are asked for while it runs. The
    // periodic one gives way without pushing; the forced one pushes at once and does not disturb
    // the action, which still answers 1.
    auto running = c.action([] { return sleepThenAnswer(1, 200); });
    EXPECT_TRUE(c.busy());
    awaitTask(c.refresh());
    EXPECT_EQ(synchronizer->pushes, 0);
    awaitTask(c.refresh(true));
    EXPECT_EQ(synchronizer->pushes, 1);
    EXPECT_EQ(awaitTask(std::move(running)), std::optional<int>(1));
}

// Four codes say that the register and the server no longer share one history. When a push ends
// with one of them the register locks, as it does on a wrong identity, but the employee's session
// stays.
TEST_F(Refresh, ALockCodeFromTheSynchronizerLocks) {
    for (const char* code :
         {"sequence_gap", "restored_database_detected", "server_epoch_changed", "identity_collision"}) {
        SCOPED_TRACE(code);
        // Each code needs a register that is not locked yet, so the controller and server of the
        // previous pass are closed before signing in again. On the first pass there is no server
        // to stop.
        closeController();
        if (server) {
            server->stop();
        }
        auto& c = startSignedIn();
        synchronizer->pushFailure = std::make_exception_ptr(DomainError(code, "Synchronisation bloquée."));
        awaitTask(c.refresh());
        EXPECT_TRUE(c.locked());
        EXPECT_TRUE(c.session());
        const int calls = healthCalls.load();
        awaitTask(c.refresh(true));
        EXPECT_EQ(healthCalls.load(), calls); // no refresh runs once locked
    }
}

// The pull is answered with an expired session. The employee is signed out in the controller and
// in the client, but the generation stays, unlike the same code inside an action, where it rises
// by one. The server itself answered and remains verified.
TEST_F(Refresh, AnExpiredSessionDuringARoundDropsTheSessionWithoutANewGeneration) {
    auto& c = startSignedIn();
    server->route("GET", "/test/bootstrap", Reply::error(401, "session_expired", "Session expirée."));
    const auto generation = c.sessionGeneration();
    awaitTask(c.refresh());
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.client()->employeeSession(), std::nullopt);
    EXPECT_EQ(c.sessionGeneration(), generation);
    EXPECT_TRUE(c.serverOk());
    EXPECT_EQ(c.error(), QString::fromUtf8("Serveur local joignable. Synchronisation à reprendre : Session expirée."));
}

TEST_F(Refresh, TheCompleterEndsWithTheRound) {
    auto& c = startSignedIn();
    health = [this] {
        return Reply::ok(identity).delayed(std::chrono::milliseconds(200));
    };
    auto round = c.refresh();
    ASSERT_TRUE(c.refreshing());
    // A copy of the handle: the controller lets go of its own at the end of the round, and the
    // copy can still be awaited. When the wait returns, `refreshing` is already down.
    const auto completer = c.refreshCompleter();
    ASSERT_TRUE(completer);
    // A round and a change of server exclude each other: while one runs, asking for the other is
    // refused at once instead of waiting.
    EXPECT_EQ(failureCode([&] { (void)c._beginServerTransition(); }), "sync_busy");
    awaitTask(completer->wait());
    EXPECT_FALSE(c.refreshing());
    awaitTask(std::move(round));
    EXPECT_FALSE(c.refreshCompleter());
}

// One periodic round is running when three forced asks arrive. They share a single following
// round, so two pushes are expected in all and not four, and the first ask may not end before that
// second push.
TEST_F(Refresh, AForcedAskDuringARoundRunsOneMoreRoundAfterIt) {
    auto& c = startSignedIn();
    health = [this] {
        return Reply::ok(identity).delayed(std::chrono::milliseconds(200));
    };
    auto periodic = c.refresh();
    ASSERT_TRUE(c.refreshing());
    // A sale recorded now comes after the running round's push: its forced refresh must not be lost.
    auto first = c.refresh(true);
    auto second = c.refresh(true);
    auto third = c.refresh(true);
    awaitTask(std::move(periodic));
    // The following round has to wait 200 ms for its own identity check before it can push, so its
    // push is not in the count yet.
    EXPECT_EQ(synchronizer->pushes, 1);
    awaitTask(std::move(first));
    EXPECT_EQ(synchronizer->pushes, 2) << "the forced ask ended before a round after it had pushed";
    EXPECT_FALSE(c.refreshing());
    awaitTask(std::move(second));
    awaitTask(std::move(third));
    // Lets whatever is still queued run, so that a round wrongly started for the second or third
    // ask would show in the count.
    settleEvents();
    EXPECT_EQ(synchronizer->pushes, 2) << "one extra round at most, however many asks";
    EXPECT_FALSE(c.refreshing());

    // Without a forced ask in between, a round is followed by nothing.
    awaitTask(c.refresh(true));
    settleEvents();
    EXPECT_EQ(synchronizer->pushes, 3);
}

TEST_F(Refresh, AJournalReadFailureIsReportedOnlyWithoutAnotherError) {
    auto& c = startSignedIn();
    // A round reads the lists whose tables moved: something is written first, so that it reads.
    awaitTask(c.localStore()->setMeta("document_cursor", "1"));
    // Armed after the write above, so that the write succeeds and the first statement of the
    // round's reading is the one that fails.
    awaitTask(c.localStore()->failStatementAt(1));
    awaitTask(c.refresh(true));
    EXPECT_EQ(c.error(),
              QString::fromUtf8("La lecture de la base de cette caisse a échoué. Vérifiez son espace disque."));
    EXPECT_FALSE(c.refreshing());

    synchronizer->pushFailure = std::make_exception_ptr(DomainError("push_refused", "Envoi refusé."));
    // The failure is lifted for the write and armed again after it. This round then fails twice,
    // on the push and on the reading, and the banner must name the push, since that is the error
    // the cashier can act on first.
    awaitTask(c.localStore()->failStatementAt(0));
    awaitTask(c.localStore()->setMeta("document_cursor", "2"));
    awaitTask(c.localStore()->failStatementAt(1));
    awaitTask(c.refresh(true));
    EXPECT_EQ(c.error(), QString::fromUtf8("Serveur local joignable. Synchronisation à reprendre : Envoi refusé."));
    awaitTask(c.localStore()->failStatementAt(0));
}

// ---- The refresh rule for lost calls ----

using LostCall = ControllerTest;

// A call cut off in the middle of a round does not settle whether the server is gone. The
// controller asks for the identity once more and lets that answer decide: here it comes, so the
// loss counts as one failed round and costs neither the session nor the server's verified state.
TEST_F(LostCall, APushLostWhileHealthAnswersKeepsTheSessionAndTheServer) {
    auto& c = startSignedIn();
    server->route("POST", "/test/push", Reply::ok({{"x", std::string(4096, 'x')}}).droppedAfter(10));
    const auto generation = c.sessionGeneration();
    const int calls = healthCalls.load();
    awaitTask(c.refresh());

    EXPECT_EQ(healthCalls.load(), calls + 2); // the round's check and the second one that decides
    EXPECT_TRUE(c.session());
    EXPECT_EQ(c.client()->employeeSession(), std::optional<std::string>("session-1"));
    EXPECT_EQ(c.sessionGeneration(), generation);
    EXPECT_TRUE(c.serverOk());
    EXPECT_EQ(c.serverError(), std::nullopt);
    EXPECT_EQ(c.error(), QString::fromUtf8("Serveur local joignable. Synchronisation à reprendre : ") + kClosed);
    EXPECT_EQ(c.failureCount(), 1);
}

TEST_F(LostCall, WhenTheSecondCheckFailsTooTheSessionEndsAndTheErrorIsTheServerError) {
    auto& c = startSignedIn();
    server->route("POST", "/test/push", Reply::ok({{"x", std::string(4096, 'x')}}).droppedAfter(10));
    std::atomic<int> answered{0};
    health = [this, &answered] {
        // The count is read before it rises: the round's own check sees 0 and gets the identity,
        // and the check that decides after the lost push sees 1 and is cut off in its turn.
        return answered++ == 0 ? Reply::ok(identity) : Reply::ok({{"x", std::string(4096, 'x')}}).droppedAfter(10);
    };
    const auto generation = c.sessionGeneration();
    awaitTask(c.refresh());

    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.client()->employeeSession(), std::nullopt);
    // Now the server counts as lost: the session ends with a new generation, so that work begun
    // under the old one can be told apart from what follows.
    EXPECT_EQ(c.sessionGeneration(), generation + 1);
    EXPECT_FALSE(c.serverOk());
    ASSERT_TRUE(c.serverError());
    EXPECT_EQ(c.error(), c.serverError());
    // The prefix of a call lost outside a round must not appear: the banner is the server error as
    // it stands.
    EXPECT_FALSE(c.error()->startsWith(QString::fromUtf8("Caisse déconnectée")));
}

// Unlike an expired session, a refused device ends the session with a new generation even during a
// round, and the server no longer counts as verified. The banner shows the server's sentence
// without the words about a synchronisation to resume.
TEST_F(LostCall, AnUnauthorizedDeviceDuringARoundStillEndsTheSession) {
    auto& c = startSignedIn();
    server->route("POST", "/test/push", Reply::error(401, "device_unauthorized", "Caisse non autorisée."));
    const auto generation = c.sessionGeneration();
    awaitTask(c.refresh());
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.sessionGeneration(), generation + 1);
    EXPECT_FALSE(c.serverOk());
    EXPECT_EQ(c.serverError(), QString::fromUtf8("Caisse non autorisée."));
    EXPECT_EQ(c.error(), QString::fromUtf8("Caisse non autorisée."));
}

// The same cut reply as in the first test of this group, but sent without a round. Nothing softens
// the loss here: the caller gets the failure, the session ends and the banner announces a
// disconnected register.
TEST_F(LostCall, ACallOutsideARoundKeepsTheCallback) {
    auto& c = startSignedIn();
    server->route("POST", "/test/push", Reply::ok({{"x", std::string(4096, 'x')}}).droppedAfter(10));
    const auto generation = c.sessionGeneration();
    EXPECT_THROW(awaitTask(pushThroughClient(QPointer<StoreClient>(c.client()))), StoreConnectionFailure);
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.sessionGeneration(), generation + 1);
    EXPECT_FALSE(c.serverOk());
    EXPECT_EQ(c.error(), QString::fromUtf8("Caisse déconnectée : ") + kClosed);
}

// ---- Actions and commands ----

using Action = ControllerTest;

TEST_F(Action, ASecondActionIsRefusedAndLeavesTheErrorAlone) {
    auto& c = startSignedIn();
    auto first = c.action([] { return sleepThenAnswer(7, 150); });
    // Set once the first action is under way, so that the check further down measures what the
    // refused second action does to the banner and not what starting the first one did.
    StoreControllerTestAccess::setError(c, QStringLiteral("en cours"));
    // Raised by the callable itself, not by its task. It shows that the refused action was not
    // even called, which the empty result alone would not prove.
    bool ran = false;
    const auto second = awaitTask(c.action([&ran] {
        ran = true;
        return sleepThenAnswer(8, 1);
    }));
    EXPECT_EQ(second, std::nullopt);
    EXPECT_FALSE(ran);
    EXPECT_EQ(c.error(), QStringLiteral("en cours"));
    EXPECT_EQ(awaitTask(std::move(first)), std::optional<int>(7));
    EXPECT_FALSE(c.busy());
}

// The action swallows the failure and answers with an empty result. The session ends once, with a
// generation one higher, and the banner keeps the failure's own sentence. `busy` must be down
// again, or the next action would be refused.
TEST_F(Action, AnUnauthorizedDeviceEndsTheSessionAndShowsItsOwnMessage) {
    auto& c = startSignedIn();
    const auto generation = c.sessionGeneration();
    const auto result = awaitTask(c.action([] {
        return failWith(
            std::make_exception_ptr(ApiFailure("device_unauthorized", "Caisse non autorisée.", false, 401)));
    }));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.sessionGeneration(), generation + 1);
    EXPECT_EQ(c.error(), QString::fromUtf8("Caisse non autorisée."));
    EXPECT_FALSE(c.busy());
}

TEST_F(Action, AnExpiredSessionSignsOutAndAnOrdinaryFailureOnlyReports) {
    auto& c = startSignedIn();
    auto generation = c.sessionGeneration();
    awaitTask(c.action(
        [] { return failWith(std::make_exception_ptr(DomainError("receipt_width", "Choisissez un ticket."))); }));
    // An ordinary refusal is shown and nothing more: session and generation are as before. The
    // same starting generation serves for the second half, where the expired session must raise it
    // by exactly one.
    EXPECT_TRUE(c.session());
    EXPECT_EQ(c.sessionGeneration(), generation);
    EXPECT_EQ(c.error(), QStringLiteral("Choisissez un ticket."));

    awaitTask(c.action([] {
        return failWith(std::make_exception_ptr(ApiFailure("session_expired", "Session expirée.", false, 401)));
    }));
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.sessionGeneration(), generation + 1);
    EXPECT_EQ(c.error(), QStringLiteral("Session expirée.")); // the action's own text comes last
    // Signing out removes the employee, not the association: the record stored for this register
    // is still the one held, so signing in again needs no new pairing.
    EXPECT_EQ(c.connection(), std::optional<nlohmann::json>(record()));
}

// A timeout that reaches the action as a raw transport failure is treated as a server that cannot
// be reached. The technical text "timed out" is replaced by the sentence meant for the cashier.
TEST_F(Action, ARawTransportFailureEndsTheSession) {
    auto& c = startSignedIn();
    awaitTask(c.action([] {
        return failWith(std::make_exception_ptr(TransportFailure(TransportFailure::Kind::timeout, "timed out")));
    }));
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.error(), kUnreachable);
    EXPECT_EQ(c.serverError(), kUnreachable);
}

TEST_F(Action, IsRefusedDuringATransition) {
    auto& c = startSignedIn();
    // Held until the end of the test, which keeps the transition open for both checks. An action
    // is refused quietly with an empty result, while a second transition is refused with a code.
    auto transition = c._beginServerTransition();
    EXPECT_EQ(awaitTask(c.action([] { return sleepThenAnswer(1, 1); })), std::nullopt);
    EXPECT_EQ(failureCode([&] { (void)c._beginServerTransition(); }), "sync_busy");
}

TEST_F(Action, ACommandPostsThenForcesARefresh) {
    auto& c = startSignedIn();
    server->route("POST", "/catalog/products/categories", Reply::ok({{"accepted", true}}));
    const nlohmann::json body{{"operation_id", "op-1"}};
    // The body is copied into the callable. The command runs inside the action, so the controller
    // is busy when the command asks for its round: a periodic one would give way, which is why the
    // push counted below proves that it was forced.
    const auto answer = awaitTask(c.action([&c, body] { return c.command("/catalog/products/categories", body); }));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["accepted"], true);
    EXPECT_EQ(synchronizer->pushes, 1); // forced although the action was busy

    // After signing out the command is refused before it can be useful to anyone: it ends with the
    // code that asks for the server, outside any action.
    c.logout();
    EXPECT_EQ(failureCode([&] { awaitTask(c.command("/catalog/products/categories", body)); }), "server_required");
}

// ---- Local views ----

using LocalViews = ControllerTest;

// Screens can follow these counters to know when to read again, so a reload or a whole round that
// brings nothing new must leave them alone. Moving the sequence then raises the document counter
// by one and not the local one.
TEST_F(LocalViews, NothingChangedRaisesNoRevision) {
    auto& c = startSignedIn();
    const auto local = c.localRevision();
    const auto documents = c.documentRevision();
    EXPECT_GE(local, 1);
    awaitTask(c.reloadLocal());
    awaitTask(c.refresh(true));
    EXPECT_EQ(c.localRevision(), local);
    EXPECT_EQ(c.documentRevision(), documents);

    // The journal's sequence is part of the document lists only.
    awaitTask(c.localStore()->setMeta("sequence", "5"));
    awaitTask(c.reloadLocal());
    EXPECT_EQ(c.documentRevision(), documents + 1);
    EXPECT_EQ(c.localRevision(), local);
}

TEST_F(LocalViews, AReadingTakesAgainOnlyTheListsWhoseTablesMoved) {
    auto& c = startSignedIn();
    awaitTask(c.reloadLocal());
    const auto local = c.localRevision();
    // Nothing written since the last reading: not one statement runs (the first would fail).
    awaitTask(c.localStore()->failStatementAt(1));
    // The armed failure serves as a counter of statements: if the reading ran even one, it would
    // throw. The same trick is used below with 2, which lets one statement pass.
    EXPECT_NO_THROW(awaitTask(c.reloadLocal()));
    EXPECT_EQ(c.localRevision(), local);

    // One table written: its list alone is read again (a second statement would fail).
    awaitTask(c.localStore()->failStatementAt(0));
    awaitTask(c.localStore()->cacheCatalog({{{"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                                             {"sequence", 1},
                                             {"name", "Savon"},
                                             {"active", true},
                                             {"quantity_scale", 0},
                                             {"track_units", false},
                                             {"unit_price_xof", 800},
                                             {"price_revision_id", "rev-1"},
                                             {"physical_milli", 1000},
                                             {"reserved_milli", 0}}}));
    awaitTask(c.localStore()->failStatementAt(2));
    EXPECT_NO_THROW(awaitTask(c.reloadLocal()));
    EXPECT_EQ(c.localRevision(), local + 1);
    EXPECT_EQ(c.catalog().size(), 1u);
    awaitTask(c.localStore()->failStatementAt(0));

    // A new journal is read whole.
    const std::uint64_t taken = StoreControllerTestAccess::readingsTaken(c);
    auto other = std::make_shared<LocalStore>(
        journalPath(QStringLiteral("cash_register-0f6f4e2a-1c1b-4bb8-8f6d-3a9c2f1e7b55.sqlite")), clock);
    StoreControllerTestAccess::replaceJournal(c, other);
    // Nothing was written to this journal by the test, so a controller comparing it with what it
    // knew of the former one might skip the reading. The first statement is armed to fail, and the
    // throw shows that the reading does query it.
    awaitTask(other->failStatementAt(1));
    EXPECT_ANY_THROW(awaitTask(c.reloadLocal()));
    awaitTask(other->failStatementAt(0));
    awaitTask(c.reloadLocal());
    EXPECT_GT(StoreControllerTestAccess::readingsTaken(c), taken);
    // The test opened this journal itself, so it also closes it instead of leaving that to the
    // fixture.
    awaitTask(other->close());
}

TEST_F(LocalViews, TheCatalogueRevisionMovesWithTheCatalogueAlone) {
    auto& c = startSignedIn();
    awaitTask(c.reloadLocal());
    const auto product = [](std::int64_t sequence, std::int64_t price) {
        return nlohmann::json{{"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                              {"sequence", sequence},
                              {"name", "Savon"},
                              {"active", true},
                              {"quantity_scale", 0},
                              {"track_units", false},
                              {"unit_price_xof", price},
                              {"price_revision_id", "rev-1"},
                              {"physical_milli", 1000},
                              {"reserved_milli", 0}};
    };
    const nlohmann::json quota = {{"id", "q-1"},
                                  {"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                                  {"warehouse_id", "w-1"},
                                  {"generation", 1},
                                  {"quantity_granted_milli", 5000},
                                  {"quantity_consumed_milli", 0},
                                  {"status", "active"}};
    // One write and the number of steps each counter must rise after it. The steps run in order on
    // the same journal, so "the same product again" and "a new price" depend on the product
    // written first.
    struct Step {
        const char* name;
        std::function<void()> write;
        int catalogMoves;
        int localMoves;
    };
    const Step steps[] = {
        {"a new product", [&] { awaitTask(c.localStore()->cacheCatalog({product(1, 800)})); }, 1, 1},
        {"the same product again", [&] { awaitTask(c.localStore()->cacheCatalog({product(1, 800)})); }, 0, 0},
        {"a quota: another local list", [&] { awaitTask(c.localStore()->cacheQuotas({quota})); }, 0, 1},
        {"a new price", [&] { awaitTask(c.localStore()->cacheCatalog({product(2, 900)})); }, 1, 1},
    };
    // Counters are read before each write, so a step checks its own movement and not the total. A
    // change of catalogue moves both counters, a quota moves the local one alone, and a row
    // written again unchanged moves neither.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto catalog = c.catalogRevision();
        const auto local = c.localRevision();
        step.write();
        awaitTask(c.reloadLocal());
        EXPECT_EQ(c.catalogRevision(), catalog + step.catalogMoves);
        EXPECT_EQ(c.localRevision(), local + step.localMoves);
    }
    ASSERT_EQ(c.catalog().size(), 1u);
    EXPECT_EQ(c.catalog().front().json().at("unit_price_xof"), 900);
}

TEST_F(LocalViews, TheSearchComesWithTheCatalogueItFindsIn) {
    auto& c = startSignedIn();
    awaitTask(c.reloadLocal());
    const auto product = [](const char* variant, std::int64_t sequence, const char* name, bool active) {
        return nlohmann::json{{"variant_id", variant},   {"sequence", sequence},      {"name", name},
                              {"sku", "SKU-1"},          {"active", active},          {"quantity_scale", 0},
                              {"track_units", false},    {"unit_price_xof", 800},     {"price_revision_id", "rev-1"},
                              {"physical_milli", 1000},  {"reserved_milli", 0}};
    };
    const char* savon = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const char* sel = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    // The search answers with row numbers, not products. They mean something in the catalogue the
    // search was built from, so a search left over from another catalogue would give the wrong
    // products here, or throw from `at` when a row is past the end.
    const auto found = [&c](const char* typed) {
        std::vector<std::string> variants;
        for (const int row : c.catalogSearchIndex()->search(QString::fromUtf8(typed))) {
            variants.emplace_back(c.catalog().at(static_cast<std::size_t>(row)).variantId());
        }
        return variants;
    };

    awaitTask(c.localStore()->cacheCatalog({product(savon, 1, "Savon de Marseille", true), product(sel, 1, "Sel", true)}));
    awaitTask(c.reloadLocal());
    ASSERT_EQ(c.catalog().size(), 2u);
    EXPECT_TRUE(StoreControllerTestAccess::catalogSearchCameWithTheCatalogue(c)) << "folded by the reading";
    EXPECT_EQ(found("MARSEILLE"), std::vector<std::string>{savon});
    // Both products carry the same SKU and it is typed in lower case: the search covers the SKU as
    // well as the name and ignores case.
    EXPECT_EQ(found("sku-1").size(), 2u);
    const auto held = c.catalogSearchIndex();

    // A reading that brings the same catalogue again keeps the search held.
    awaitTask(c.localStore()->cacheCatalog({product(savon, 1, "Savon de Marseille", true)}));
    awaitTask(c.reloadLocal());
    // The same object, not an equal one: a reading that finds nothing new must not pay for
    // building the search again.
    EXPECT_EQ(c.catalogSearchIndex(), held);

    // Another catalogue brings its own search: a renamed product is found by its new name only, an inactive one
    // not at all, and the search held until then stays as it was for whoever still reads it.
    awaitTask(c.localStore()->cacheCatalog({product(savon, 2, "Savon noir", true), product(sel, 2, "Sel", false)}));
    awaitTask(c.reloadLocal());
    EXPECT_TRUE(StoreControllerTestAccess::catalogSearchCameWithTheCatalogue(c));
    EXPECT_NE(c.catalogSearchIndex(), held);
    EXPECT_EQ(found("noir"), std::vector<std::string>{savon});
    EXPECT_TRUE(found("marseille").empty());
    EXPECT_TRUE(found("sel").empty());
    // The search held before still finds the old name once. A reader that kept it works on an
    // unchanging copy, while the controller has moved on to another object.
    EXPECT_EQ(held->search(QStringLiteral("marseille")).size(), 1u);

    // A catalogue set in place, as the test access does, is folded when next asked for.
    StoreControllerTestAccess::setCatalog(c, {product(sel, 3, "Sel fin", true)});
    // Setting the catalogue directly drops the link with the former search without building a new
    // one. The next line asks for it, which builds it, and the old name must then be gone.
    EXPECT_FALSE(StoreControllerTestAccess::catalogSearchCameWithTheCatalogue(c));
    EXPECT_EQ(found("fin"), std::vector<std::string>{sel});
    EXPECT_TRUE(found("noir").empty());
}

TEST_F(LocalViews, TheCatalogueReadIsComparedWithTheOneHeldWhenTheReadingStarted) {
    auto& c = startSignedIn();
    awaitTask(c.reloadLocal());
    const auto product = [](const char* variant, std::int64_t sequence, const char* name) {
        return nlohmann::json{{"variant_id", variant},  {"sequence", sequence},     {"name", name},
                              {"active", true},         {"quantity_scale", 0},      {"track_units", false},
                              {"unit_price_xof", 800},  {"price_revision_id", "rev-1"},
                              {"physical_milli", 1000}, {"reserved_milli", 0}};
    };
    const char* savon = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const char* sel = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    awaitTask(c.localStore()->cacheCatalog({product(savon, 1, "Savon")}));
    awaitTask(c.reloadLocal());
    ASSERT_EQ(c.catalog().size(), 1u);

    // The journal moves and holds again what is held here: the catalogue, its search and the revision stay.
    awaitTask(c.localStore()->cacheCatalog({product(savon, 2, "Savon")}));
    StoreControllerTestAccess::setCatalogRows(c, awaitTask(c.localStore()->catalogProducts()));
    // The address of the rows, compared after the reading: it stays the same if the vector was
    // left alone, whereas a newly read catalogue put in its place would have its own storage.
    const auto held = c.catalog().data();
    const auto search = c.catalogSearchIndex();
    const auto revision = c.catalogRevision();
    awaitTask(c.reloadLocal());
    EXPECT_EQ(c.catalog().data(), held) << "the same catalogue is not taken again";
    EXPECT_EQ(c.catalogSearchIndex(), search);
    EXPECT_EQ(c.catalogRevision(), revision);

    // Another catalogue is taken in while a reading that finds the journal as it was at its start is under way:
    // the reading still hands over what the journal holds, with a search and a variant index that find in it.
    awaitTask(c.localStore()->cacheCatalog({product(savon, 3, "Savon"), product(sel, 3, "Sel")}));
    StoreControllerTestAccess::setCatalogRows(c, awaitTask(c.localStore()->catalogProducts()));
    // When this reading starts, the catalogue held equals the journal's, so a comparison made
    // against that state says that nothing changed. The catalogue is then replaced below before
    // the reading ends. Trusting the comparison would leave "Gros sel" as the one product, so the
    // reading must notice the replacement and hand over its own rows.
    auto reading = c.reloadLocal();
    StoreControllerTestAccess::setCatalog(c, {product(sel, 4, "Gros sel")});
    const auto meanwhile = c.catalogRevision();
    awaitTask(std::move(reading));
    ASSERT_EQ(c.catalog().size(), 2u);
    EXPECT_GT(c.catalogRevision(), meanwhile);
    // Searching, then looking up by variant, checks that all three parts belong together. "Gros
    // sel" would also match the typed text, so the name is compared and not just the number of
    // rows.
    const std::vector<int> rows = c.catalogSearchIndex()->search(QStringLiteral("sel"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(c.catalog().at(static_cast<std::size_t>(rows[0])).name(), "Sel");
    ASSERT_NE(c.catalogProductOf(sel), nullptr);
    EXPECT_EQ(c.catalogProductOf(sel)->name(), "Sel");
}

TEST_F(LocalViews, AProductIsFoundByItsVariantInTheCatalogueHeld) {
    auto& c = startSignedIn();
    awaitTask(c.reloadLocal());
    const auto product = [](const char* variant, std::int64_t sequence, const char* name, bool active) {
        return nlohmann::json{{"variant_id", variant},  {"sequence", sequence},     {"name", name},
                              {"active", active},       {"quantity_scale", 0},      {"track_units", false},
                              {"unit_price_xof", 800},  {"price_revision_id", "rev-1"},
                              {"physical_milli", 1000}, {"reserved_milli", 0}};
    };
    const char* a = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const char* b = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const char* z = "fa1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    EXPECT_EQ(c.catalogProductOf(a), nullptr) << "an empty catalogue";

    // Read by a reading: found through the index that came with it, inactive products too; the ids are not in
    // catalogue order.
    awaitTask(c.localStore()->cacheCatalog({product(z, 1, "Zeste", true), product(a, 1, "Ail", false)}));
    awaitTask(c.reloadLocal());
    ASSERT_EQ(c.catalog().size(), 2u);
    ASSERT_TRUE(StoreControllerTestAccess::catalogSearchCameWithTheCatalogue(c));
    // A variant to look up and the name expected for it, or no name when the lookup must find
    // nothing.
    struct Case {
        const char* variant;
        const char* name; // nullptr: none
    };
    // Two ids that exist, then four that must give nothing: an unknown one, an empty one, the
    // beginning of a real one and a real one followed by a space. The lookup is exact, without
    // trimming or prefix matching.
    for (const Case& row : {Case{a, "Ail"}, Case{z, "Zeste"}, Case{b, nullptr}, Case{"", nullptr},
                            Case{"0a1b2c3d", nullptr}, Case{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d ", nullptr}}) {
        SCOPED_TRACE(row.variant);
        const CatalogProduct* found = c.catalogProductOf(row.variant);
        if (!row.name) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->name(), row.name);
            EXPECT_EQ(found, &c.catalog()[static_cast<std::size_t>(found - c.catalog().data())]);
        }
    }

    // Set in place (several rows of one id: the first one, as a walk finds it), then emptied with the journal.
    StoreControllerTestAccess::setCatalog(c, {product(b, 2, "Beurre", true), product(a, 2, "Ail", true),
                                              product(b, 3, "Beurre doux", true)});
    // Two rows share this id, "Beurre" at 0 and "Beurre doux" at 2. The single lookup must give
    // row 0, and the product read earlier from the journal must no longer be found.
    ASSERT_NE(c.catalogProductOf(b), nullptr);
    EXPECT_EQ(c.catalogProductOf(b), &c.catalog()[0]);
    EXPECT_EQ(c.catalogProductOf(z), nullptr);
    // All the rows of an id, in catalogue order, another id between them.
    EXPECT_EQ(c.catalogProductsOf(b), (std::vector<const CatalogProduct*>{&c.catalog()[0], &c.catalog()[2]}));
    EXPECT_EQ(c.catalogProductsOf(a), (std::vector<const CatalogProduct*>{&c.catalog()[1]}));
    for (const char* none : {z, "", "1a1b2c3d"}) {
        EXPECT_TRUE(c.catalogProductsOf(none).empty()) << none;
    }
    StoreControllerTestAccess::setCatalog(c, {});
    EXPECT_EQ(c.catalogProductOf(b), nullptr);
    EXPECT_TRUE(c.catalogProductsOf(b).empty());
}

// The register closing (its window, then its controller) while a reading has its catalogue compared and folded on
// the workers: whatever moment it comes at, the reading ends without touching the controller again, and what the
// workers hold is freed once (the sanitizers see a second free or a late read).
TEST_F(LocalViews, AControllerDestroyedAtAnyMomentOfACatalogueReadingLeavesNothingBehind) {
    // How many turns of the event loop the reading gets before the controller goes, from none at
    // all to 32. Each number stops it at a different stage, so the destruction is tried at several
    // points of the same path.
    for (const int spins : {0, 1, 2, 4, 8, 16, 32}) {
        SCOPED_TRACE(spins);
        auto& c = startSignedIn();
        std::vector<nlohmann::json> products;
        const auto catalogue = [&products](std::int64_t sequence) {
            products.clear();
            for (int i = 0; i < 3000; ++i) {
                char id[40];
                // Eight digits and a fixed tail make 36 characters, which fit with their
                // terminator in the 40 bytes given. The number alone keeps the 3000 ids distinct.
                std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
                products.push_back({{"variant_id", id},          {"sequence", sequence},
                                    {"name", "Article " + std::to_string(i)}, {"active", true},
                                    {"quantity_scale", 0},       {"track_units", false},
                                    {"unit_price_xof", 800 + sequence}, {"price_revision_id", "rev-1"},
                                    {"physical_milli", 1000},    {"reserved_milli", 0}});
            }
            return products;
        };
        awaitTask(c.localStore()->cacheCatalog(catalogue(1)));
        awaitTask(c.reloadLocal());
        ASSERT_EQ(c.catalog().size(), 3000u);
        // Sequence 2 also changes every price, from 801 to 802, so no row equals the one held and
        // the reading has a whole catalogue to compare and take in.
        awaitTask(c.localStore()->cacheCatalog(catalogue(2)));
        auto reading = c.reloadLocal();
        for (int i = 0; i < spins; ++i) {
            // Each turn lasts at most 5 ms, which lets the reading advance in small steps without
            // running to its end in one go.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Shares ownership of the journal, so that it outlives the controller and can still be
        // closed once the reading has finished.
        const auto store = c.localStore();
        controller.reset();
        // The task is still owned by the test and must come to an end although its controller is
        // gone.
        awaitTask(std::move(reading), std::chrono::seconds(60));
        awaitTask(store->close());
        // Work left on the pool is finished first, then the objects waiting for deletion are
        // deleted now. A late access would otherwise happen outside this pass, where it could not
        // be traced to the number of turns that caused it.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        server.reset();
    }
}

TEST_F(LocalViews, ReadingsFromAJournalReplacedMeanwhileAreDropped) {
    auto& c = startSignedIn();
    const auto local = c.localRevision();
    const auto documents = c.documentRevision();
    // The reading has started on the first journal when the second takes its place. What it brings
    // back describes a journal no longer in use, so it must change neither list nor counter.
    auto reading = c.reloadLocal();
    auto other = std::make_shared<LocalStore>(
        journalPath(QStringLiteral("cash_register-0f6f4e2a-1c1b-4bb8-8f6d-3a9c2f1e7b55.sqlite")), clock);
    StoreControllerTestAccess::replaceJournal(c, other);
    awaitTask(std::move(reading));
    EXPECT_EQ(c.localRevision(), local);
    EXPECT_EQ(c.documentRevision(), documents);
    awaitTask(other->close());
}

// A shop's catalogue as the rounds hand it over: products keyed by variant, each written with a higher sequence
// when it changes.
struct Shelf {
    std::vector<nlohmann::json> products;
    // The number fills the first eight digits, so 7 gives "00000007-0000-4000-8000-000000000000".
    // Tests rely on this to get the number back from an id, and ids sort in the order of their
    // numbers.
    static std::string variantOf(int i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
        return id;
    }
    // Products differ in id, name and SKU alone; each starts at sequence 1 with a stock of 1000.
    // Tests that expect an untouched stock count on that value.
    static nlohmann::json product(int i, std::string name) {
        return {{"variant_id", variantOf(i)},
                {"sequence", 1},
                {"name", std::move(name)},
                {"sku", "SKU-" + std::to_string(i)},
                {"active", true},
                {"quantity_scale", 0},
                {"track_units", false},
                {"unit_price_xof", 800},
                {"price_revision_id", "rev-1"},
                {"physical_milli", 1000},
                {"reserved_milli", 0}};
    }
    // Articles 000 to 039, and two products whose names sort equal ("Sel" and "SEL").
    static Shelf stocked() {
        Shelf shelf;
        for (int i = 0; i < 40; ++i) {
            char name[24]; // room for any int, as the compiler checks it
            std::snprintf(name, sizeof name, "Article %03d", i);
            shelf.products.push_back(product(i, name));
        }
        shelf.products.push_back(product(40, "Sel"));
        shelf.products.push_back(product(41, "SEL"));
        return shelf;
    }
    nlohmann::json& at(int i) {
        // Looks for the id and not the position, because the two part ways as soon as a test
        // erases a product. A number that is not on the shelf throws, which ends the test instead
        // of changing the wrong product.
        for (nlohmann::json& p : products) {
            if (p["variant_id"] == variantOf(i)) {
                return p;
            }
        }
        throw std::out_of_range("no such product");
    }
    // The product changed as `change` says, under a higher sequence.
    template <typename Change> void change(int i, Change change) {
        nlohmann::json& p = at(i);
        change(p);
        // The first change takes a product from sequence 1 to 2. Going through `at` directly
        // leaves the sequence alone, for the case where two journals must differ under the same
        // number.
        p["sequence"] = p["sequence"].get<std::int64_t>() + 1;
    }
};

// The rows' texts, in order (what a failure shows).
std::vector<std::string> texts(const std::vector<CatalogProduct>& catalog) {
    std::vector<std::string> rows;
    rows.reserve(catalog.size());
    for (const CatalogProduct& product : catalog) {
        rows.emplace_back(product.text());
    }
    return rows;
}

std::vector<std::string> foundVariants(StoreController& c, const char* typed) {
    std::vector<std::string> variants;
    // Each row is looked up in the catalogue held at this moment, so the result is right when the
    // search and that catalogue belong together, which is part of what the callers check.
    for (const int row : c.catalogSearchIndex()->search(QString::fromUtf8(typed))) {
        variants.emplace_back(c.catalog().at(static_cast<std::size_t>(row)).variantId());
    }
    return variants;
}

// Each reading after the first takes in the rows changed since the one before, put in their places in the catalogue
// held, when they keep their places; otherwise it reads the catalogue whole. Either way the catalogue held is the
// journal's, its search finds in it, and the revision moves once.
TEST_F(LocalViews, ACatalogueReadAgainTakesInTheRowsChangedInTheirPlaces) {
    auto& c = startSignedIn();
    Shelf shelf = Shelf::stocked();
    awaitTask(c.localStore()->replaceCatalog(shelf.products, 1));
    awaitTask(c.reloadLocal());
    ASSERT_EQ(c.catalog().size(), 42u);

    struct Step {
        const char* name;
        std::function<void()> write;
        bool patched;    // the variant index held is kept (the rows were put in place)
        bool searchKept; // nothing the search reads changed
        const char* typed;
        std::vector<std::string> found;
    };
    // The whole shelf is handed over at each step, although one or two products changed. A product
    // erased from the shelf leaves the journal this way, and it is up to the reading to find out
    // which rows moved.
    const auto write = [&] {
        awaitTask(c.localStore()->replaceCatalog(shelf.products, 1));
    };
    const Step steps[] = {
        {"a stock moved",
         [&] {
             // A stock is neither a name nor something that is searched: the row is exchanged in
             // its place, and both the variant index and the search stay the same objects.
             shelf.change(7, [](nlohmann::json& p) { p["physical_milli"] = 4000; });
             write();
         },
         true,
         true,
         "article 007",
         {Shelf::variantOf(7)}},
        {"two prices moved in one write",
         [&] {
             // Two rows far apart in a single write. Both are put in place by one reading, so the
             // revision still rises by one and not by two.
             shelf.change(3, [](nlohmann::json& p) { p["unit_price_xof"] = 950; });
             shelf.change(30, [](nlohmann::json& p) { p["unit_price_xof"] = 1950; });
             write();
         },
         true,
         true,
         "article 030",
         {Shelf::variantOf(30)}},
        {"a barcode given",
         [&] {
             // The row keeps its place, so the variant index stays, but the search reads barcodes
             // and has to be a new one to find this number.
             shelf.change(9, [](nlohmann::json& p) { p["barcode"] = "6001234500017"; });
             write();
         },
         true,
         false,
         "6001234500017",
         {Shelf::variantOf(9)}},
        {"a product withdrawn from sale",
         [&] {
             // The product stays in the catalogue as an inactive row, so places are kept. The
             // search leaves inactive products out, hence a new search and an empty result.
             shelf.change(10, [](nlohmann::json& p) { p["active"] = false; });
             write();
         },
         true,
         false,
         "article 010",
         {}},
        {"a product added",
         [&] {
             // The new name sorts between "Article 012" and "Article 013", so the rows after it
             // shift and the catalogue is read whole. Typing "article 012" then finds both
             // products 12 and 42.
             shelf.products.push_back(Shelf::product(42, "Article 0125"));
             write();
         },
         false,
         false,
         "article 012",
         {Shelf::variantOf(12), Shelf::variantOf(42)}},
        {"a product removed",
         [&] {
             // Until now products were added at the end only, so position 20 is still product 20.
             // The rows after it move up, which rules out putting rows in place.
             shelf.products.erase(shelf.products.begin() + 20);
             write();
         },
         false,
         false,
         "article 020",
         {}},
        {"a product renamed without leaving its place",
         [&] {
             // The product would sort in the same place, yet a whole reading is expected: a
             // changed name is enough to fall back, without working out whether the place stays.
             shelf.change(15, [](nlohmann::json& p) { p["name"] = "Article 015 bis"; });
             write();
         },
         false,
         false,
         "015 bis",
         {Shelf::variantOf(15)}},
        {"a product renamed to another place",
         [&] {
             // Here the row does leave its place, from among the articles to the end of the list.
             // Exchanging it where it stood would give the right products in the wrong order.
             shelf.change(16, [](nlohmann::json& p) { p["name"] = "Zeste"; });
             write();
         },
         false,
         false,
         "zeste",
         {Shelf::variantOf(16)}},
        {"a stock moved beside a name that sorts equal",
         [&] {
             // "Sel" and "SEL" sort equal, so the name does not settle which comes first. The
             // reading falls back to the whole catalogue, and the search is replaced with it
             // although no searched value changed.
             shelf.change(40, [](nlohmann::json& p) { p["physical_milli"] = 2000; });
             write();
         },
         false,
         false,
         "sel",
         {Shelf::variantOf(40), Shelf::variantOf(41)}},
        {"a stock moved after the fallbacks",
         [&] {
             // Several whole readings came before this step. Rows are put in place again, which
             // shows that a whole reading also leaves a revision the next one can start from.
             shelf.change(39, [](nlohmann::json& p) { p["physical_milli"] = 0; });
             write();
         },
         true,
         true,
         "article 039",
         {Shelf::variantOf(39)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A copy, because the controller's own catalogue is what the reading changes. It serves
        // below to find the rows that differ.
        const std::vector<CatalogProduct> before = c.catalog();
        const auto revision = c.catalogRevision();
        const auto search = c.catalogSearchIndex();
        const void* variants = StoreControllerTestAccess::catalogVariants(c);
        step.write();
        awaitTask(c.reloadLocal());
        EXPECT_EQ(texts(c.catalog()), texts(awaitTask(c.localStore()->catalogProducts())))
            << "the journal's catalogue, in order";
        EXPECT_EQ(c.catalogRevision(), revision + 1);
        EXPECT_TRUE(StoreControllerTestAccess::catalogSearchCameWithTheCatalogue(c));
        // Compares addresses: the same variant index means that the rows were put in place,
        // another one that the catalogue was read whole. The expected value is part of the step,
        // so a needless whole reading fails the test too.
        EXPECT_EQ(StoreControllerTestAccess::catalogVariants(c) == variants, step.patched);
        EXPECT_EQ(c.catalogSearchIndex() == search, step.searchKept);
        // In variant order: the catalogue's own order is checked above.
        std::vector<std::string> found = foundVariants(c, step.typed);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, step.found);
        if (step.patched) {
            // Only the rows written differ from the catalogue held before.
            ASSERT_EQ(c.catalog().size(), before.size());
            for (std::size_t row = 0; row < before.size(); ++row) {
                if (c.catalog()[row] != before[row]) {
                    // `std::stoi` stops at the first dash and gives the product's number back,
                    // from "00000030-…" to 30. A row that differs must then be exactly what the
                    // shelf says of that product.
                    const nlohmann::json& written = shelf.at(std::stoi(std::string(before[row].variantId())));
                    EXPECT_EQ(c.catalog()[row].json(), written);
                    EXPECT_EQ(c.catalog()[row].variantId(), before[row].variantId());
                }
            }
        }
        ASSERT_NE(c.catalogProductOf(Shelf::variantOf(39)), nullptr);
        EXPECT_EQ(c.catalogProductOf(Shelf::variantOf(39))->json(), shelf.at(39));
    }
    // Written in the first step and untouched since: the value has survived every later reading,
    // whether rows were put in place or read whole.
    EXPECT_EQ(c.catalogProductOf(Shelf::variantOf(7))->physicalMilli().value, 4000);

    // A change undone before the next reading: the rows read again are those held, nothing is taken in.
    const auto held = c.catalog().data();
    const auto revision = c.catalogRevision();
    const auto local = c.localRevision();
    // Taken before the change, so that putting it back also restores the sequence. After the two
    // writes the journal has moved, but its rows equal those held.
    const std::vector<nlohmann::json> kept = shelf.products;
    shelf.change(5, [](nlohmann::json& p) { p["physical_milli"] = 1; });
    write();
    shelf.products = kept;
    write();
    awaitTask(c.reloadLocal());
    EXPECT_EQ(c.catalog().data(), held);
    EXPECT_EQ(c.catalogRevision(), revision);
    EXPECT_EQ(c.localRevision(), local);
}

// Readings that overlap, and a catalogue set in place between two readings, each leave the catalogue held paired
// with the journal's revision it was read at: the reading after them still takes in exactly what changed.
TEST_F(LocalViews, OverlappingReadingsLeaveTheCatalogueHeldWithTheRevisionItWasReadAt) {
    auto& c = startSignedIn();
    Shelf shelf = Shelf::stocked();
    const auto write = [&] {
        awaitTask(c.localStore()->replaceCatalog(shelf.products, 1));
    };
    write();
    awaitTask(c.reloadLocal());

    struct Case {
        const char* name;
        bool laterFirst; // the later reading is awaited first
    };
    // Raised before each write, so every stock written is a new value: 101, 102, 103 in the first
    // case, 104 to 106 in the second. A row left over from an earlier reading cannot pass for the
    // right one.
    int stock = 100;
    for (const Case& row : {Case{"in order", false}, Case{"the later one awaited first", true}}) {
        SCOPED_TRACE(row.name);
        shelf.change(1, [&](nlohmann::json& p) { p["physical_milli"] = ++stock; });
        write();
        // Started before the second write and not awaited, so it may see the journal with or
        // without that write. The second reading starts after it, and together they must leave the
        // catalogue complete.
        auto first = c.reloadLocal();
        shelf.change(2, [&](nlohmann::json& p) { p["physical_milli"] = ++stock; });
        write();
        auto second = c.reloadLocal();
        // Both readings are already running; what changes is which one the test waits for first.
        // The result must not depend on it.
        if (row.laterFirst) {
            awaitTask(std::move(second));
            awaitTask(std::move(first));
        } else {
            awaitTask(std::move(first));
            awaitTask(std::move(second));
        }
        EXPECT_EQ(texts(c.catalog()), texts(awaitTask(c.localStore()->catalogProducts())));
        // One more change, read alone, lands on what the journal holds.
        shelf.change(3, [&](nlohmann::json& p) { p["physical_milli"] = ++stock; });
        write();
        awaitTask(c.reloadLocal());
        EXPECT_EQ(texts(c.catalog()), texts(awaitTask(c.localStore()->catalogProducts())));
        EXPECT_EQ(c.catalogProductOf(Shelf::variantOf(3))->physicalMilli().value, stock);
    }

    // A catalogue set in place is not the one the journal's revision describes: the next reading reads whole.
    std::vector<CatalogProduct> other = c.catalog();
    // One product is missing from the rows set below. Taking in the change to product 4 alone
    // would leave the gap, so the comparison with the journal succeeds only if the catalogue was
    // read whole.
    other.erase(other.begin());
    StoreControllerTestAccess::setCatalogRows(c, std::move(other));
    shelf.change(4, [&](nlohmann::json& p) { p["physical_milli"] = ++stock; });
    write();
    awaitTask(c.reloadLocal());
    EXPECT_EQ(texts(c.catalog()), texts(awaitTask(c.localStore()->catalogProducts())));
}

// The revision a reading of one journal left never serves to read another: the other journal's catalogue is read
// whole, even when its own revisions run alongside.
TEST_F(LocalViews, ACatalogueOfAnotherJournalIsReadWhole) {
    auto& c = startSignedIn();
    Shelf shelf = Shelf::stocked();
    awaitTask(c.localStore()->replaceCatalog(shelf.products, 1));
    awaitTask(c.reloadLocal());
    ASSERT_EQ(c.catalog().size(), 42u);

    // The other journal got the same writes but one stock differs, then one more change than this one.
    auto other = std::make_shared<LocalStore>(
        journalPath(QStringLiteral("cash_register-0f6f4e2a-1c1b-4bb8-8f6d-3a9c2f1e7b55.sqlite")), clock);
    Shelf elsewhere = Shelf::stocked();
    // Changed without raising the sequence: both journals hold product 2 at sequence 1, with
    // stocks of 1000 and 7000. Nothing in its numbering tells the rows apart, so taking in only
    // the rows written last would miss it.
    elsewhere.at(2)["physical_milli"] = 7000;
    awaitTask(other->replaceCatalog(elsewhere.products, 1));
    elsewhere.change(3, [](nlohmann::json& p) { p["physical_milli"] = 8000; });
    awaitTask(other->replaceCatalog(elsewhere.products, 1));

    // A reading of this journal under way when the journal is replaced is dropped, and leaves no revision behind.
    shelf.change(5, [](nlohmann::json& p) { p["physical_milli"] = 9000; });
    // Each journal has now received two writes, so their revisions may well run side by side. A
    // revision kept from this one would look plausible for the other.
    awaitTask(c.localStore()->replaceCatalog(shelf.products, 1));
    auto reading = c.reloadLocal();
    StoreControllerTestAccess::replaceJournal(c, other);
    awaitTask(std::move(reading));
    awaitTask(c.reloadLocal());
    EXPECT_EQ(texts(c.catalog()), texts(awaitTask(other->catalogProducts())));
    // 7000 comes from the journal now in use and needs the whole reading. Product 5 must show
    // 1000, its starting stock, because the 9000 was written to the former journal alone and its
    // reading was dropped.
    EXPECT_EQ(c.catalogProductOf(Shelf::variantOf(2))->physicalMilli().value, 7000);
    EXPECT_EQ(c.catalogProductOf(Shelf::variantOf(5))->physicalMilli().value, 1000);
    awaitTask(other->close());
}

} // namespace
