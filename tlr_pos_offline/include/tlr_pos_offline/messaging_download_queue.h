#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tlr {

// A download refused or dropped because of the state of its queue or cache ("Messaging queue closed",
// "Messaging queue full", "Messaging session changed", "Thumbnail no longer current"). Deliberately not a
// DomainError: it is the caller's own state, never a message for the user.
class MessagingStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The downloads of marketplace media of one owner, keyed by text: one download per key at a time (a second
// request joins the first), at most `concurrency` running, at most `maxPending` waiting. Foreground requests
// go to the front of the waiting list (what the user looks at comes first), background ones to its end.
// Everything runs on the thread that owns the queue; tasks interleave only at their waits.
//
// Running downloads keep the queue's state alive, so the queue may be destroyed meanwhile (destruction
// closes it).
class MessagingDownloadQueue {
public:
    using Download = std::function<QCoro::Task<QByteArray>()>;

    explicit MessagingDownloadQueue(int concurrency = 2, int maxPending = 128);
    ~MessagingDownloadQueue();
    MessagingDownloadQueue(const MessagingDownloadQueue&) = delete;
    MessagingDownloadQueue& operator=(const MessagingDownloadQueue&) = delete;

    // The result of the key's download, whoever started it. The queue's own failures (MessagingStateError)
    // arrive through the future, never thrown here; a task's failure reaches every requester of its key.
    QFuture<QByteArray> run(std::string key, Download task, bool background = false);
    // Fails every waiting download with "Messaging session changed"; running ones go on and deliver.
    void clear();
    // For good: clears, and nothing starts afterwards.
    void close();

    int runningCount() const;
    int waitingCount() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace tlr
