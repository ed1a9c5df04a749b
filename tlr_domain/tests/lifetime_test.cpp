#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QObject>
#include <QPromise>
#include <QTimer>
#include <coroutine>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace tlr;
using tlr::test::awaitTask;

namespace {

// A wait the test releases by hand, so that the owner can be deleted while it is pending.
struct Gate {
    std::coroutine_handle<> waiting;
    int value = 0;
    bool fail = false;

    void open(int v) {
        value = v;
        auto h = std::exchange(waiting, {});
        if (h) {
            h.resume();
        }
    }
    void breakWith() {
        fail = true;
        open(0);
    }
};

struct GateWait {
    Gate* gate;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { gate->waiting = h; }
    int await_resume() const {
        if (gate->fail) {
            throw DomainError("gate_broken", "La porte a cédé.");
        }
        return gate->value;
    }
};

// What a coroutine did, kept outside the owner so that it can be read after the owner is gone.
struct Trace {
    std::vector<std::string> steps;
};

// An owner written as every screen is: its pending work writes members after the wait and reports failures
// through catch blocks that write members too, so any run past a dead owner is a use after free under ASan.
class Screen : public QObject {
public:
    explicit Screen(std::shared_ptr<Trace> trace) : _trace(std::move(trace)) {}
    ~Screen() override { _trace->steps.push_back("destroyed"); }

    QCoro::Task<> load(Gate* gate) {
        try {
            const int answer = co_await _lifetime.wait(GateWait{gate});
            _shown = std::to_string(answer);
            _trace->steps.push_back("shown " + _shown);
        } catch (const std::exception& failure) {
            _error = failure.what();
            _trace->steps.push_back("error");
        } catch (...) {
            rethrowIfStopped();
            _error = "unknown";
            _trace->steps.push_back("unknown");
        }
    }

    QCoro::Task<> loadPage(Gate* gate) {
        const int answer = co_await _lifetime.wait(GateWait{gate}, _generation);
        _shown = std::to_string(answer);
        _trace->steps.push_back("page " + _shown);
    }

    void turnPage() { _generation.advance(); }
    void close() { _lifetime.end(); }
    const std::string& shown() const { return _shown; }
    const std::string& error() const { return _error; }

private:
    std::shared_ptr<Trace> _trace;
    std::string _shown;
    std::string _error;
    Generation _generation;
    Lifetime _lifetime;
};

// Runs a task to its end and tells how it ended.
template <typename T> std::string outcomeOf(QCoro::Task<T> task) {
    try {
        awaitTask(std::move(task), std::chrono::seconds(5));
        return "finished";
    } catch (const Stopped&) {
        return "stopped";
    } catch (const DomainError& e) {
        return "domain " + e.code();
    }
}

TEST(Lifetime, OwnerDeletedDuringTheWaitEndsTheCoroutineWithoutTouchingIt) {
    struct Case {
        const char* name;
        bool failing;
    };
    for (const Case& c : {Case{"answer", false}, Case{"failure", true}}) {
        SCOPED_TRACE(c.name);
        auto trace = std::make_shared<Trace>();
        Gate gate;
        auto* screen = new Screen(trace);
        screen->load(&gate); // fire and forget, as a slot starts it
        delete screen;
        if (c.failing) {
            gate.breakWith();
        } else {
            gate.open(7);
        }
        // Neither the answer nor the failure reached the freed screen, and nothing escaped.
        EXPECT_EQ(trace->steps, std::vector<std::string>{"destroyed"});
    }
}

TEST(Lifetime, OwnerAliveGetsTheValueOrTheTasksOwnExceptionUnchanged) {
    auto trace = std::make_shared<Trace>();
    Screen screen(trace);
    Gate gate;
    screen.load(&gate);
    gate.open(42);
    EXPECT_EQ(screen.shown(), "42");

    Gate broken;
    screen.load(&broken);
    broken.breakWith();
    // The DomainError arrived as itself, through the std::exception handler.
    EXPECT_EQ(screen.error(), "gate_broken: La porte a cédé.");
    EXPECT_EQ(trace->steps, (std::vector<std::string>{"shown 42", "error"}));
}

TEST(Lifetime, EndStopsPendingWaitsBeforeTheObjectGoes) {
    auto trace = std::make_shared<Trace>();
    Screen screen(trace);
    Gate gate;
    screen.load(&gate);
    screen.close();
    gate.open(3);
    EXPECT_EQ(screen.shown(), "");
    EXPECT_EQ(screen.error(), "");
    EXPECT_TRUE(trace->steps.empty());
}

TEST(Lifetime, AMovedGenerationStopsTheWaitsBegunBeforeIt) {
    auto trace = std::make_shared<Trace>();
    Screen screen(trace);
    Gate stale;
    Gate fresh;
    auto first = screen.loadPage(&stale);
    screen.turnPage();
    auto second = screen.loadPage(&fresh);
    fresh.open(2);
    stale.open(1); // the answer for the page no longer shown comes last
    EXPECT_EQ(outcomeOf(std::move(first)), "stopped");
    EXPECT_EQ(outcomeOf(std::move(second)), "finished");
    EXPECT_EQ(screen.shown(), "2");
    EXPECT_EQ(trace->steps, std::vector<std::string>{"page 2"});
}

TEST(Lifetime, StoppedPassesEveryStandardHandler) {
    bool caughtAsStandard = false;
    bool caughtAsStopped = false;
    try {
        try {
            throw Stopped{};
        } catch (const std::exception&) {
            caughtAsStandard = true;
        }
    } catch (const Stopped&) {
        caughtAsStopped = true;
    }
    EXPECT_FALSE(caughtAsStandard);
    EXPECT_TRUE(caughtAsStopped);
    static_assert(!std::is_base_of_v<std::exception, Stopped>);

    // rethrowIfStopped lets any other failure be handled where it was caught.
    std::string seen;
    try {
        try {
            throw 5;
        } catch (...) {
            rethrowIfStopped();
            seen = "handled";
        }
    } catch (...) {
        seen = "escaped";
    }
    EXPECT_EQ(seen, "handled");
}

// The shapes the application awaits, each passed through with its value while the owner lives and stopped
// once it is gone.
class Waiter : public QObject {
    Q_OBJECT
public:
    Lifetime lifetime;
Q_SIGNALS:
    void said(QString word);
};

QCoro::Task<QString> viaSignal(Waiter* w, Lifetime* lifetime) {
    QTimer::singleShot(0, w, [w] { Q_EMIT w->said(QStringLiteral("bonjour")); });
    QString word = co_await lifetime->wait(qCoro(w, &Waiter::said));
    co_return word;
}

QCoro::Task<int> viaFuture(Lifetime* lifetime) {
    auto promise = std::make_shared<QPromise<int>>();
    QFuture<int> future = promise->future();
    promise->start();
    QTimer::singleShot(0, [promise] {
        promise->addResult(9);
        promise->finish();
    });
    const int v = co_await lifetime->wait(future);
    co_return v;
}

QCoro::Task<bool> viaTimerAndNamedTask(Lifetime* lifetime) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await lifetime->wait(qCoro(timer).waitForTimeout());
    auto inner = [](int v) -> QCoro::Task<std::unique_ptr<int>> {
        co_return std::make_unique<int>(v);
    }(4);
    std::unique_ptr<int> moved = co_await lifetime->wait(std::move(inner));
    co_return moved&&* moved == 4;
}

TEST(Lifetime, EveryAwaitedShapeHandsItsValueBack) {
    Waiter waiter;
    EXPECT_EQ(awaitTask(viaSignal(&waiter, &waiter.lifetime)), QStringLiteral("bonjour"));
    EXPECT_EQ(awaitTask(viaFuture(&waiter.lifetime)), 9);
    EXPECT_TRUE(awaitTask(viaTimerAndNamedTask(&waiter.lifetime)));

    Lifetime ended;
    ended.end();
    EXPECT_EQ(outcomeOf(viaFuture(&ended)), "stopped");
    EXPECT_EQ(outcomeOf(viaTimerAndNamedTask(&ended)), "stopped");
    EXPECT_EQ(outcomeOf(viaSignal(&waiter, &ended)), "stopped");
}

QCoro::Task<int> inner(Lifetime* lifetime, Gate* gate) {
    const int v = co_await lifetime->wait(GateWait{gate});
    co_return v;
}

QCoro::Task<int> outer(Lifetime* lifetime, Lifetime* innerLifetime, Gate* gate) {
    const int v = co_await lifetime->wait(inner(innerLifetime, gate));
    co_return v + 1;
}

TEST(Lifetime, AnAwaitedTaskThatStoppedStopsItsCaller) {
    Lifetime caller;
    Lifetime callee;
    Gate gate;
    auto task = outer(&caller, &callee, &gate);
    callee.end();
    gate.open(1);
    EXPECT_EQ(outcomeOf(std::move(task)), "stopped");

    // unowned() leaves the wait as it is.
    Gate plain;
    auto direct = [](Gate* g) -> QCoro::Task<int> {
        co_return co_await unowned(GateWait{g});
    }(&plain);
    plain.open(5);
    EXPECT_EQ(awaitTask(std::move(direct)), 5);
}

} // namespace

#include "lifetime_test.moc"
