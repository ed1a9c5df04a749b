/*
 * Checks the download queue's limits, its order, the sharing of one download between requesters,
 * and its behaviour on failure, clearing and closing. The downloads are gates: when the queue
 * calls a task it records its name and then waits on a promise until the test releases it, so the
 * test decides how long a slot stays taken. Results come back through futures, which outcome()
 * turns into text so that success and failure are compared alike. The next download may start some
 * time after a release, so the order tests wait for each start.
 */
#include "tlr_pos_offline/messaging_download_queue.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using namespace tlr;

namespace {

// A separate coroutine taking the future by value: its parameters live in the coroutine frame
// across the wait, whatever happens to the callable that started it.
QCoro::Task<QByteArray> awaitGate(QFuture<QByteArray> gate) {
    co_return co_await gate;
}

// Downloads that wait until the test releases them, recording the order in which they start.
class Gates {
public:
    // Nothing is recorded until the queue calls the returned callable, so a task that is joined
    // away or refused leaves no trace in started. The callable points to this object, which must
    // be alive at that moment.
    MessagingDownloadQueue::Download task(const std::string& name) {
        return [this, name]() {
            started.push_back(name);
            // A std::map keeps its elements in place when others are added, so promises already
            // being waited on stay valid.
            auto& promise = _promises[name];
            promise.start();
            return awaitGate(promise.future());
        };
    }
    // Expects a name that has started; otherwise the lookup would create a new promise that no
    // download waits on.
    void release(const std::string& name, QByteArray bytes) {
        _promises[name].addResult(std::move(bytes));
        _promises[name].finish();
    }
    void failWith(const std::string& name, std::exception_ptr error) {
        _promises[name].setException(error);
        _promises[name].finish();
    }
    std::vector<std::string> started;

private:
    std::map<std::string, QPromise<QByteArray>> _promises;
};

// The bytes, or the failure's text ("state: ..." for the queue's own failures).
std::string outcome(QFuture<QByteArray> future) {
    EXPECT_TRUE(test::waitUntil([&] { return future.isFinished(); }, std::chrono::seconds(10)));
    try {
        // result() rethrows the stored exception. A type not caught below passes through and fails
        // the test.
        return future.result().toStdString();
    } catch (const MessagingStateError& e) {
        return std::string("state: ") + e.what();
    } catch (const DomainError& e) {
        return "domain: " + e.code();
    }
}

} // namespace

TEST(MessagingDownloadQueue, BoundsAndJoining) {
    Gates gates;
    MessagingDownloadQueue queue(3, 64);
    std::vector<QFuture<QByteArray>> futures;
    // Three running and 64 waiting fill the queue exactly, so the 68th key is refused. The refusal
    // arrives in the returned future and not as an exception from run().
    for (int i = 0; i < 67; ++i) {
        futures.push_back(queue.run("k" + std::to_string(i), gates.task("k" + std::to_string(i))));
    }
    EXPECT_EQ(queue.runningCount(), 3);
    EXPECT_EQ(queue.waitingCount(), 64);
    EXPECT_EQ(outcome(queue.run("k67", gates.task("k67"))), "state: Messaging queue full");
    // A key already present joins its download, running or waiting; the new task is never used.
    auto joinedRunning = queue.run("k0", gates.task("unused"));
    auto joinedWaiting = queue.run("k40", gates.task("unused"), true);
    gates.release("k0", "zero");
    EXPECT_EQ(outcome(joinedRunning), "zero");
    EXPECT_EQ(outcome(futures[0]), "zero");
    // Release whatever has started until all have run.
    std::set<std::string> released{"k0"};
    while (released.size() < 67) {
        ASSERT_TRUE(test::waitUntil([&] { return gates.started.size() > released.size(); }));
        // Iterates over a copy, because a release can start further downloads, which append to
        // started.
        for (const auto& key : std::vector<std::string>(gates.started)) {
            if (released.insert(key).second) {
                gates.release(key, QByteArray::fromStdString(key));
            }
        }
    }
    EXPECT_EQ(outcome(joinedWaiting), "k40");
    EXPECT_EQ(std::count(gates.started.begin(), gates.started.end(), "unused"), 0);
    EXPECT_EQ(gates.started.size(), 67u);
}

TEST(MessagingDownloadQueue, ForegroundNewestFirstBackgroundInOrder) {
    Gates gates;
    // With a single slot, the order of starts is the queue's own choice.
    MessagingDownloadQueue queue(1, 64);
    auto first = queue.run("first", gates.task("first"));
    queue.run("bg1", gates.task("bg1"), true);
    queue.run("fg1", gates.task("fg1"));
    queue.run("bg2", gates.task("bg2"), true);
    queue.run("bg3", gates.task("bg3"), true);
    queue.run("fg2", gates.task("fg2"));
    // A foreground request for a waiting background download moves it to the front; a background request
    // for a waiting one leaves it where it is.
    queue.run("bg3", gates.task("unused"));
    queue.run("fg1", gates.task("unused"), true);
    // After "first", the foreground waits newest first as fg2, fg1 and the background as bg1, bg2,
    // bg3. The foreground request lifts bg3 to the front, and the background request for fg1 does
    // not lower it.
    const std::vector<std::string> expected = {"first", "bg3", "fg2", "fg1", "bg1", "bg2"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(test::waitUntil([&] { return gates.started.size() == i + 1; }));
        EXPECT_EQ(gates.started[i], expected[i]);
        gates.release(expected[i], "x");
    }
    EXPECT_EQ(gates.started, expected);
}

TEST(MessagingDownloadQueue, AFailureReachesEveryRequesterAndALaterRequestStartsAgain) {
    Gates gates;
    MessagingDownloadQueue queue(2, 8);
    auto a = queue.run("k", gates.task("k"));
    auto b = queue.run("k", gates.task("unused"));
    gates.failWith("k", std::make_exception_ptr(DomainError("media_not_found", "absent")));
    EXPECT_EQ(outcome(a), "domain: media_not_found");
    EXPECT_EQ(outcome(b), "domain: media_not_found");
    // A new set of gates is needed because the first one's promise for "k" has already ended. That
    // this task is used shows the failed key was forgotten.
    Gates again;
    auto c = queue.run("k", again.task("k"));
    again.release("k", "back");
    EXPECT_EQ(outcome(c), "back");
}

TEST(MessagingDownloadQueue, ClearFailsTheWaitingOnlyAndCloseStopsEverything) {
    Gates gates;
    MessagingDownloadQueue queue(1, 8);
    auto running = queue.run("run", gates.task("run"));
    auto waiting = queue.run("wait", gates.task("wait"));
    queue.clear();
    EXPECT_EQ(outcome(waiting), "state: Messaging session changed");
    // The running key stays known until it ends: a new request joins it.
    auto joined = queue.run("run", gates.task("unused"));
    gates.release("run", "done");
    EXPECT_EQ(outcome(running), "done");
    EXPECT_EQ(outcome(joined), "done");

    auto second = queue.run("second", gates.task("second"));
    auto queued = queue.run("queued", gates.task("queued"));
    queue.close();
    // Waiting requests fail with the same text as after clear(); only requests made after closing
    // are told that the queue is closed.
    EXPECT_EQ(outcome(queued), "state: Messaging session changed");
    EXPECT_EQ(outcome(queue.run("later", gates.task("later"))), "state: Messaging queue closed");
    gates.release("second", "still");
    EXPECT_EQ(outcome(second), "still");
    // "wait", "queued" and "later" are absent: a request that was cleared or refused does not
    // start its download.
    EXPECT_EQ(gates.started, (std::vector<std::string>{"run", "second"}));
    EXPECT_EQ(queue.runningCount(), 0);
}

TEST(MessagingDownloadQueue, ADownloadOutlivesItsQueue) {
    Gates gates;
    QFuture<QByteArray> running;
    {
        MessagingDownloadQueue queue(1, 8);
        // The queue is destroyed at the end of this block while its download still waits, so the
        // result has to reach the future without it.
        running = queue.run("k", gates.task("k"));
    }
    gates.release("k", "late");
    EXPECT_EQ(outcome(running), "late");
}
