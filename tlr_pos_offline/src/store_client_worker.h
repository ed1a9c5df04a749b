#pragma once

// The thread behind StoreClient::onWorker: its own event loop and its own client of the same server, kept out of
// the public header.

#include "tlr_pos_offline/store_client.h"

#include <QFuture>
#include <QPromise>
#include <QThread>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlr::client_internal {

// What a job's client takes from the client that started it, at the start of each job.
struct WorkerSettings {
    std::optional<std::string> deviceToken;
    std::optional<std::string> employeeSession;
    StoreClient::Timeouts timeouts;
};

class StoreClientWorker {
public:
    // Starts the thread; its client is made there, at the first job, so that its access manager and every reply
    // it makes belong to that thread from the start.
    StoreClientWorker(QUrl base, QString pin, std::shared_ptr<const Clock> clock);
    // Ends the calls in flight (their jobs fail "server_connection_closed"), frees the client on its thread and
    // waits for the thread to end.
    ~StoreClientWorker();
    StoreClientWorker(const StoreClientWorker&) = delete;
    StoreClientWorker& operator=(const StoreClientWorker&) = delete;

    // Runs the job there; the future's one result is the job's failure (empty when it succeeded). It always gets
    // one, however the job ends.
    QFuture<std::exception_ptr> run(StoreClient::WorkerJob job, WorkerSettings settings);
    // Closes the thread's client: calls in flight end, later jobs fail without reaching the network.
    void close();

private:
    void start(StoreClient::WorkerJob job, WorkerSettings settings,
               std::shared_ptr<QPromise<std::exception_ptr>> promise);

    QUrl _base;
    QString _pin;
    std::shared_ptr<const Clock> _clock;
    QThread _thread;
    QObject* _context = nullptr; // lives on _thread: queued calls run there
    // Made, used and freed on _thread only, as are the two below.
    StoreClient* _client = nullptr;
    bool _closed = false;
    std::vector<std::weak_ptr<QPromise<std::exception_ptr>>> _running;
};

} // namespace tlr::client_internal
