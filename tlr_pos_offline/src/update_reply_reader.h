#pragma once

// Reads one reply of the update site step by step: its head, then its body piece by piece, each step
// within its own time limit. Kept out of the public header.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <optional>

namespace tlr::update_internal {

class UpdateReplyReader : public QObject {
    Q_OBJECT

public:
    explicit UpdateReplyReader(QNetworkReply* reply);
    ~UpdateReplyReader() override;

    // The reply's status once its head arrived; fails on a transport error or after `limit`.
    static QCoro::Task<int> head(QPointer<UpdateReplyReader> reader, std::chrono::milliseconds limit);
    // The next bytes of the body, none at its end; fails on a transport error or when nothing came within
    // `gap`.
    static QCoro::Task<std::optional<QByteArray>> next(QPointer<UpdateReplyReader> reader,
                                                       std::chrono::milliseconds gap);

    QNetworkReply* reply() const { return _reply; }
    // The "Content-Length" of the head, if any.
    std::optional<std::int64_t> contentLength() const;
    QByteArray header(const QByteArray& name) const;
    // Abandons the reply (queued: never from inside Qt's own handling of it).
    void cancel();

private:
    // Suspends until the reply moves (head, bytes, end) or the time limit passes; resumed on the next turn
    // of the event loop, never inside Qt's own handling of the reply.
    struct Wake {
        UpdateReplyReader* reader;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { reader->_waiting = handle; }
        void await_resume() const noexcept {}
    };
    void poke();
    void arm(std::chrono::milliseconds limit);
    [[noreturn]] void fail() const;

    QPointer<QNetworkReply> _reply;
    QTimer _timer;
    bool _timedOut = false;
    std::coroutine_handle<> _waiting;
    bool _resumeQueued = false;
};

} // namespace tlr::update_internal
