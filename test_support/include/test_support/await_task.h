#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tlr::test {

struct TaskTimedOut : std::runtime_error {
    TaskTimedOut() : std::runtime_error("the task did not finish before its deadline") {}
};

namespace detail {

template <typename T> struct TaskState {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <typename T> QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->value = true;
        } else {
            state->value.emplace(co_await task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

} // namespace detail

// Runs the event loop until the task finishes, then returns its value or rethrows its exception. A task
// still running at the deadline throws TaskTimedOut, so a hang becomes a test failure.
template <typename T> T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = std::make_unique<QCoro::Task<>>(detail::drive<T>(std::move(task), state));
    QElapsedTimer timer;
    timer.start();
    // A ticking timer wakes the blocking wait regularly, so the deadline is checked without spinning.
    QTimer tick;
    tick.start(10);
    while (!state->done && timer.elapsed() < deadline.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    if (!state->done) {
        // The coroutine still refers to its frame: keep it alive rather than destroy it mid-flight.
        (void)driver.release();
        throw TaskTimedOut();
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Runs the event loop for a while (to let timers and replies arrive).
void spinEventLoop(std::chrono::milliseconds duration);

// Runs the event loop until the condition holds or the time is up; answers the condition's last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Lets widgets deleted later go and queued work run, a few rounds (a gate change deletes its old page later).
void settleEvents();

} // namespace tlr::test
