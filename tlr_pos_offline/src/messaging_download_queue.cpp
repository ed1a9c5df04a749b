/*
 * Runs keyed downloads, a bounded number at a time, and answers each request with a QFuture for
 * the bytes. A request whose key is already waiting or running shares the existing future; a new
 * one joins the waiting deque, from which drain starts entries while slots are free. When a
 * download ends, runEntry settles its promise, frees the slot and calls drain again. The state has
 * no lock, so calls and download completions must take place on one thread.
 */
#include "tlr_pos_offline/messaging_download_queue.h"

#include <QPromise>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>

namespace tlr {

namespace {

struct Entry {
    std::string key;
    MessagingDownloadQueue::Download task;
    QPromise<QByteArray> promise;
    QFuture<QByteArray> future;
};

QFuture<QByteArray> failedFuture(const char* message) {
    QPromise<QByteArray> promise;
    promise.start();
    promise.setException(std::make_exception_ptr(MessagingStateError(message)));
    promise.finish();
    return promise.future();
}

void fail(Entry& entry, const char* message) {
    entry.promise.setException(std::make_exception_ptr(MessagingStateError(message)));
    entry.promise.finish();
}

} // namespace

// Shared with the running coroutines, so a download that outlasts the queue object can still
// update it. A running entry stays in keys but is no longer in waiting.
struct MessagingDownloadQueue::State {
    int concurrency = 2;
    int maxPending = 128;
    std::deque<std::shared_ptr<Entry>> waiting;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> keys;
    int running = 0;
    bool closed = false;
};

namespace {

void drain(const std::shared_ptr<MessagingDownloadQueue::State>& state);

QCoro::Task<> runEntry(std::shared_ptr<MessagingDownloadQueue::State> state, std::shared_ptr<Entry> entry) {
    QByteArray bytes;
    std::exception_ptr error;
    try {
        auto task = entry->task();
        bytes = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        entry->promise.setException(error);
    } else {
        entry->promise.addResult(std::move(bytes));
    }
    entry->promise.finish();
    const auto found = state->keys.find(entry->key);
    if (found != state->keys.end() && found->second == entry) {
        state->keys.erase(found);
    }
    // The slot is released before drain, whose loop would otherwise still count it as taken.
    state->running -= 1;
    drain(state);
}

void drain(const std::shared_ptr<MessagingDownloadQueue::State>& state) {
    while (!state->closed && state->running < state->concurrency && !state->waiting.empty()) {
        auto entry = std::move(state->waiting.front());
        state->waiting.pop_front();
        // Counted before the start, because a download that finishes without suspending does its
        // decrement inside the call below.
        state->running += 1;
        // Not awaited: the download completes its own promise and starts the next one when it ends.
        (void)runEntry(state, std::move(entry));
    }
}

} // namespace

MessagingDownloadQueue::MessagingDownloadQueue(int concurrency, int maxPending) : _state(std::make_shared<State>()) {
    _state->concurrency = std::max(1, concurrency);
    _state->maxPending = std::max(0, maxPending);
}

MessagingDownloadQueue::~MessagingDownloadQueue() {
    close();
}

QFuture<QByteArray> MessagingDownloadQueue::run(std::string key, Download task, bool background) {
    if (_state->closed) {
        return failedFuture("Messaging queue closed");
    }
    if (const auto found = _state->keys.find(key); found != _state->keys.end()) {
        auto existing = found->second;
        // A foreground request moves a waiting entry to the front; a running one is not found
        // there and stays as it is. The new task is dropped either way.
        if (!background) {
            auto& waiting = _state->waiting;
            const auto position = std::find(waiting.begin(), waiting.end(), existing);
            if (position != waiting.end()) {
                waiting.erase(position);
                waiting.push_front(existing);
            }
        }
        return existing->future;
    }
    if (static_cast<int>(_state->waiting.size()) >= _state->maxPending) {
        return failedFuture("Messaging queue full");
    }
    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->task = std::move(task);
    entry->promise.start();
    entry->future = entry->promise.future();
    QFuture<QByteArray> future = entry->future;
    _state->keys.emplace(std::move(key), entry);
    // With A and B waiting, a foreground C gives C, A, B, so the latest foreground request starts
    // first.
    if (background) {
        _state->waiting.push_back(std::move(entry));
    } else {
        _state->waiting.push_front(std::move(entry));
    }
    drain(_state);
    return future;
}

// The list is detached and its keys erased before any promise fails, so a continuation that calls
// run with the same key does not join a failed entry. Running downloads are left alone.
void MessagingDownloadQueue::clear() {
    auto waiting = std::move(_state->waiting);
    _state->waiting.clear();
    for (auto& entry : waiting) {
        _state->keys.erase(entry->key);
    }
    for (auto& entry : waiting) {
        fail(*entry, "Messaging session changed");
    }
}

void MessagingDownloadQueue::close() {
    // Set before clear, so that a request made while the waiting promises fail is refused and not
    // queued.
    _state->closed = true;
    clear();
}

int MessagingDownloadQueue::runningCount() const {
    return _state->running;
}

int MessagingDownloadQueue::waitingCount() const {
    return static_cast<int>(_state->waiting.size());
}

} // namespace tlr
