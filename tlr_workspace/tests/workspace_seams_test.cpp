// The seams every marketplace cache and poll builds on: the path builder, the serial chain and the timers.

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/test_clock.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/serial_chain.h"
#include "tlr_workspace/timer_service.h"
#include "tlr_workspace/workspace_url.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tlr {
namespace {

using test::awaitTask;

TEST(WorkspaceUrl, KeepsThePathAndEncodesTheQueryInOrder) {
    EXPECT_EQ(_url("messages-counts"), QStringLiteral("/integrations/solbury/workspace/messages-counts"));
    // An empty query must not leave a question mark behind the path.
    EXPECT_EQ(_url("a/b", {}), QStringLiteral("/integrations/solbury/workspace/a/b"));
    // The order is that of the call, not the alphabet: "search" stays before "area". The é becomes
    // its two UTF-8 bytes, %C3%A9, and an equals sign inside a name becomes %3D, so it can't be
    // read as the separator.
    EXPECT_EQ(_url("chat-contacts", {{"search", "Awa Traoré & co"}, {"area", "client"}, {"x=y", "~a-b._"}}),
              QStringLiteral("/integrations/solbury/workspace/chat-contacts"
                             "?search=Awa%20Traor%C3%A9%20%26%20co&area=client&x%3Dy=~a-b._"));
    EXPECT_EQ(qvoEncodeQuery({{"q", "a+b/c?"}}), "q=a%2Bb%2Fc%3F");
}

// The value is pushed after the wait and before the throw, so order shows when links end, and a
// failing link still leaves its mark. The caller's vector must outlive the coroutine, which holds
// a plain pointer to it.
QCoro::Task<> sleepThen(std::vector<int>* order, int value, int millis, bool fail) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(millis);
    co_await timer;
    order->push_back(value);
    if (fail) {
        throw std::runtime_error("write failed");
    }
}

TEST(SerialChain, RunsLinksInCallOrderAndAFailureDoesNotStopTheChain) {
    std::vector<int> order;
    auto chain = std::make_unique<SerialChain>();
    // The first link is the slowest: the later ones still wait for it.
    chain->append([&order] { return sleepThen(&order, 1, 40, true); });
    auto second = chain->append([&order] { return sleepThen(&order, 2, 1, false); });
    chain->append([&order] { return sleepThen(&order, 3, 1, true); });
    // The event loop has not run since the first append, so no timer has fired and all three links
    // still count.
    EXPECT_EQ(chain->length(), 3);
    auto tail = chain->tail();
    // The chain may go while its links run.
    chain.reset();
    // The future is passed as a parameter because parameters are copied into the coroutine frame,
    // while captures would die with the temporary lambda.
    awaitTask([](QFuture<void> f) -> QCoro::Task<> {
        co_await f;
    }(second));
    // The third link has its own 1 ms wait to go through after the second ends, so its value is
    // not there yet.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    awaitTask([](QFuture<void> f) -> QCoro::Task<> {
        co_await f;
    }(tail));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialChain, AnEmptyChainsTailIsComplete) {
    SerialChain chain;
    EXPECT_TRUE(chain.tail().isFinished());
    int runs = 0;
    auto done = chain.append([&runs]() -> QCoro::Task<> {
        ++runs;
        co_return;
    });
    // A link without a wait ends within the call.
    EXPECT_TRUE(done.isFinished());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(chain.length(), 0);
}

TEST(VirtualTimers, FireInDeadlineOrderAndMoveTheClock) {
    auto clock = std::make_shared<test::TestClock>();
    test::VirtualTimers timers(clock);
    const auto before = clock->monotonicMicros();
    std::vector<std::string> fired;
    std::unique_ptr<OneShotTimer> late = timers.start(std::chrono::seconds(60), [&] { fired.push_back("60"); });
    // Declared outside the callback to keep the handle alive; a local one would be destroyed at
    // the callback's end and cancel the timer.
    std::unique_ptr<OneShotTimer> chained;
    auto early = timers.start(std::chrono::seconds(30), [&] {
        fired.push_back("30");
        chained = timers.start(std::chrono::seconds(5), [&] { fired.push_back("35"); });
    });
    auto cancelled = timers.start(std::chrono::seconds(10), [&] { fired.push_back("10"); });
    cancelled.reset();
    // Dropping the 10 s handle cancelled that timer, so the next deadline is 30 s away.
    EXPECT_EQ(timers.nextDelay(), std::chrono::milliseconds(30'000));
    // One advance has to fire a timer started on the way: the callback at 30 s starts one of 5 s,
    // due at 35 s and so within the 59 s.
    timers.advance(std::chrono::seconds(59));
    EXPECT_EQ(fired, (std::vector<std::string>{"30", "35"}));
    EXPECT_TRUE(late->pending());
    EXPECT_FALSE(early->pending());
    timers.advance(std::chrono::seconds(1));
    EXPECT_EQ(fired, (std::vector<std::string>{"30", "35", "60"}));
    EXPECT_EQ(clock->monotonicMicros() - before, 60'000'000);
}

TEST(ClockTimerService, WaitsForTheClockNotForTheWallAndMayDropItselfWhenFiring) {
    auto clock = std::make_shared<test::TestClock>();
    ClockTimerService service(clock);
    bool fired = false;
    std::unique_ptr<OneShotTimer> timer;
    timer = service.start(std::chrono::milliseconds(20), [&] {
        fired = true;
        timer.reset();
    });
    // Qt's wait passes, but the clock has not moved: nothing fires yet.
    test::spinEventLoop(std::chrono::milliseconds(60));
    EXPECT_FALSE(fired);
    // The wall clock jumps by an hour, far beyond the 20 ms delay, and must not count towards it.
    clock->advanceWall(3'600'000'000);
    test::spinEventLoop(std::chrono::milliseconds(30));
    EXPECT_FALSE(fired);
    // These 20 000 microseconds are exactly the 20 ms asked for, so a deadline that is just
    // reached counts as passed.
    clock->advanceMonotonic(20'000);
    EXPECT_TRUE(test::waitUntil([&] { return fired; }, std::chrono::seconds(5)));
    EXPECT_EQ(timer, nullptr);
    test::settleEvents();

    bool cancelledFired = false;
    // Even a zero delay must not run the callback inside start(), which leaves room to cancel
    // before the event loop turns.
    auto cancelled = service.start(std::chrono::milliseconds(0), [&] { cancelledFired = true; });
    cancelled->cancel();
    EXPECT_FALSE(cancelled->pending());
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelledFired);
}

} // namespace
} // namespace tlr
