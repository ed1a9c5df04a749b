#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>

#include <functional>
#include <memory>

namespace tlr {

// One chain of asynchronous work that runs link after link in the order of the calls, on the thread that owns
// it (the sealed-cache writes, deletions and purges of one owner). Each link catches its own failure; one that
// still escapes is logged and never stops the chain, so a failed write does not hold up the next one.
//
// A link is a callable without arguments returning a task. Follow the QCoro rules: a plain lambda that calls a
// member coroutine or a free coroutine with its inputs by value, never a capturing coroutine lambda; a link
// starts when its turn comes, so it re-checks whether its work still applies then.
//
// Running links keep the chain's state alive: the chain may go while they run, and the queued ones still run.
class SerialChain {
public:
    using Link = std::function<QCoro::Task<>()>;

    SerialChain();
    ~SerialChain();
    SerialChain(const SerialChain&) = delete;
    SerialChain& operator=(const SerialChain&) = delete;

    // Queues the link; the future completes (never fails) once it has ended.
    QFuture<void> append(Link link);
    // Completes once every link appended so far has ended (at once when none is queued).
    QFuture<void> tail() const;
    // Links queued or running.
    int length() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace tlr
