/*
 * Runs queued asynchronous links one at a time, in the order they were appended. Each append
 * returns a future and starts a drain coroutine if none is running; drain takes entries from the
 * front, awaits each link and finishes its future, whether the link succeeded or threw. The state
 * is held by shared pointer in both the chain object and the coroutine, so the queue outlives the
 * chain while drain still works through it.
 */
#include "tlr_workspace/serial_chain.h"

#include "tlr_domain/lifetime.h"

#include <QLoggingCategory>
#include <QPromise>

#include <deque>
#include <exception>

namespace tlr {
namespace {

Q_LOGGING_CATEGORY(lcChain, "tlr.workspace")

QFuture<void> finishedFuture() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

} // namespace

struct SerialChain::State {
    struct Entry {
        Link link;
        std::shared_ptr<QPromise<void>> done;
    };
    std::deque<Entry> queue;
    bool running = false;
    QFuture<void> tail = finishedFuture();
};

namespace {

QCoro::Task<> runLink(SerialChain::Link link) {
    try {
        auto task = link();
        co_await unowned(std::move(task));
    } catch (const Stopped&) {
        // The link's owner is gone: the chain goes on with the next one.
    } catch (const std::exception& e) {
        qCWarning(lcChain) << "a chained write failed:" << e.what();
    } catch (...) {
        qCWarning(lcChain) << "a chained write failed";
    }
}

QCoro::Task<> drain(std::shared_ptr<SerialChain::State> state) {
    while (!state->queue.empty()) {
        SerialChain::State::Entry entry = std::move(state->queue.front());
        // The entry leaves the queue before its link runs, so length() adds the running one
        // separately: two waiting and one running give 2 + 1 = 3.
        state->queue.pop_front();
        co_await unowned(runLink(std::move(entry.link)));
        entry.done->finish();
    }
    state->running = false;
}

} // namespace

SerialChain::SerialChain() : _state(std::make_shared<State>()) {}

SerialChain::~SerialChain() = default;

QFuture<void> SerialChain::append(Link link) {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> future = done->future();
    _state->queue.push_back(State::Entry{std::move(link), std::move(done)});
    _state->tail = future;
    if (!_state->running) {
        _state->running = true;
        // Not awaited: the chain runs by itself and completes each link's future.
        (void)drain(_state);
    }
    return future;
}

QFuture<void> SerialChain::tail() const {
    return _state->tail;
}

int SerialChain::length() const {
    return static_cast<int>(_state->queue.size()) + (_state->running ? 1 : 0);
}

} // namespace tlr
