#include "store_client_worker.h"

#include "store_client_internal.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

#include <vector>

namespace tlr {

namespace client_internal {

namespace {

StoreConnectionFailure closedFailure() {
    return StoreConnectionFailure("server_connection_closed", connectionClosedMessage(), true);
}

// The job's frame on the worker thread. Its inputs by value: the client outlives every job (it is freed only
// after closing, which ends the calls the job waits for).
QCoro::Task<> runJob(StoreClient* client, StoreClient::WorkerJob job,
                     std::shared_ptr<QPromise<std::exception_ptr>> promise) {
    std::exception_ptr failure;
    try {
        co_await job(*client);
    } catch (...) {
        failure = std::current_exception();
    }
    // The job's captures (shared results among them) are let go here, before the caller's thread resumes.
    job = nullptr;
    if (!promise->future().isFinished()) {
        promise->addResult(failure);
        promise->finish();
    }
}

void settle(QPromise<std::exception_ptr>& promise, std::exception_ptr failure) {
    if (!promise.future().isFinished()) {
        promise.addResult(std::move(failure));
        promise.finish();
    }
}

} // namespace

StoreClientWorker::StoreClientWorker(QUrl base, QString pin, std::shared_ptr<const Clock> clock)
    : _base(std::move(base)), _pin(std::move(pin)), _clock(std::move(clock)) {
    _thread.setObjectName(QStringLiteral("tlr.client.worker"));
    _context = new QObject;
    _context->moveToThread(&_thread);
    _thread.start();
}

StoreClientWorker::~StoreClientWorker() {
    std::vector<std::weak_ptr<QPromise<std::exception_ptr>>>* running = &_running;
    QMetaObject::invokeMethod(
        _context,
        [this, running] {
            _closed = true;
            // Ending the calls in flight ends the jobs that wait for them.
            if (_client) {
                _client->endCalls();
            }
            // A job still waiting (for anything but a call of this client) ends as its calls would have.
            for (const auto& weak : *running) {
                if (const auto promise = weak.lock()) {
                    settle(*promise, std::make_exception_ptr(closedFailure()));
                }
            }
            running->clear();
        },
        Qt::BlockingQueuedConnection);
    // The client (and its connections) goes at the next turn of the thread's loop: what Qt's network thread asked
    // of this thread meanwhile is answered first, and letting the connections go does not wait five seconds for
    // that thread (after which the last of its objects are never freed).
    QMetaObject::invokeMethod(
        _context,
        [this] {
            delete _client;
            _client = nullptr;
        },
        Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
    // The thread has ended: what it left for later deletion was freed as it finished.
    delete _context;
}

QFuture<std::exception_ptr> StoreClientWorker::run(StoreClient::WorkerJob job, WorkerSettings settings) {
    auto promise = std::make_shared<QPromise<std::exception_ptr>>();
    promise->start();
    QFuture<std::exception_ptr> future = promise->future();
    QMetaObject::invokeMethod(
        _context,
        [this, job = std::move(job), settings = std::move(settings), promise]() mutable {
            start(std::move(job), std::move(settings), std::move(promise));
        },
        Qt::QueuedConnection);
    return future;
}

void StoreClientWorker::close() {
    QMetaObject::invokeMethod(
        _context,
        [this] {
            _closed = true;
            // The connections stay until the worker ends (see its destructor).
            if (_client) {
                _client->endCalls();
            }
        },
        Qt::QueuedConnection);
}

void StoreClientWorker::start(StoreClient::WorkerJob job, WorkerSettings settings,
                              std::shared_ptr<QPromise<std::exception_ptr>> promise) {
    try {
        if (_closed) {
            throw closedFailure();
        }
        if (!_client) {
            _client = new StoreClient(_base.toString(), _pin, _clock);
        }
        _client->setTimeouts(settings.timeouts);
        _client->setDeviceToken(std::move(settings.deviceToken));
        _client->setEmployeeSession(std::move(settings.employeeSession));
    } catch (...) {
        settle(*promise, std::current_exception());
        return;
    }
    std::erase_if(_running, [](const auto& weak) { return weak.expired(); });
    _running.push_back(promise);
    // Runs until its first wait; the rest runs on this thread as its replies come.
    (void)runJob(_client, std::move(job), std::move(promise));
}

} // namespace client_internal

} // namespace tlr
