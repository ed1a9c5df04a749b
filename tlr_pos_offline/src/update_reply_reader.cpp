/*
 * Turns the signals of a QNetworkReply into coroutine steps awaited one at a time: first the head,
 * then body pieces until none is left. A step arms the timer, looks at the reply and suspends if
 * nothing is ready; signals and the timeout go through poke, which resumes it to look again. There
 * is one slot for a waiting coroutine, so two steps must not run at once. Failures leave as
 * StoreConnectionFailure.
 */
#include "update_reply_reader.h"

#include "tlr_domain/domain_error.h"

namespace tlr::update_internal {

namespace {

constexpr char kUpdateUnreachable[] = "Impossible de vérifier les mises à jour. Réessayez plus tard.";
constexpr qint64 kPieceBytes = 256 * 1024;

// An error that is the answer's own HTTP status: its head and body are there to read.
bool statusError(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError || (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

} // namespace

UpdateReplyReader::UpdateReplyReader(QNetworkReply* reply) : _reply(reply) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // Set before the abort, so that the step reports update_timeout and not the cancellation.
        _timedOut = true;
        cancel();
        poke();
    });
    if (reply != nullptr) {
        const auto notify = [this] {
            poke();
        };
        connect(reply, &QNetworkReply::metaDataChanged, this, notify);
        connect(reply, &QNetworkReply::readyRead, this, notify);
        connect(reply, &QNetworkReply::finished, this, notify);
        connect(reply, &QObject::destroyed, this, notify);
    }
}

UpdateReplyReader::~UpdateReplyReader() {
    if (_reply) {
        // abort emits finished at once, so the reader's slots are cut first; otherwise poke would
        // run during destruction.
        disconnect(_reply, nullptr, this, nullptr);
        if (!_reply->isFinished()) {
            _reply->abort();
        }
        _reply->deleteLater();
    }
}

void UpdateReplyReader::cancel() {
    if (_reply && !_reply->isFinished()) {
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

void UpdateReplyReader::arm(std::chrono::milliseconds limit) {
    _timedOut = false;
    _timer.start(limit);
}

std::optional<std::int64_t> UpdateReplyReader::contentLength() const {
    if (!_reply) {
        return std::nullopt;
    }
    const QVariant value = _reply->header(QNetworkRequest::ContentLengthHeader);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toLongLong();
}

QByteArray UpdateReplyReader::header(const QByteArray& name) const {
    return _reply && _reply->hasRawHeader(name) ? _reply->rawHeader(name) : QByteArray();
}

void UpdateReplyReader::fail() const {
    if (_timedOut) {
        throw StoreConnectionFailure("update_timeout", kUpdateUnreachable);
    }
    throw StoreConnectionFailure("update_connection", kUpdateUnreachable);
}

// Several signals in one turn give a single resume. A poke with no step waiting is dropped without
// loss, because a step looks at the reply before it suspends.
void UpdateReplyReader::poke() {
    if (!_waiting || _resumeQueued) {
        return;
    }
    _resumeQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _resumeQueued = false;
            // The handle is cleared before the resume, since the coroutine may suspend again and
            // store a new one. Nothing follows resume, as the coroutine may delete the reader.
            const std::coroutine_handle<> handle = std::exchange(_waiting, nullptr);
            if (handle) {
                handle.resume();
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<int> UpdateReplyReader::head(QPointer<UpdateReplyReader> reader, std::chrono::milliseconds limit) {
    reader->arm(limit);
    while (true) {
        // The reader or the reply may have gone during the suspension, so both are checked after
        // each wake.
        if (!reader || !reader->_reply || reader->_timedOut) {
            if (reader) {
                reader->_timer.stop();
                reader->fail();
            }
            throw StoreConnectionFailure("update_connection", kUpdateUnreachable);
        }
        QNetworkReply* reply = reader->_reply;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && statusError(reply->error())) {
            reader->_timer.stop();
            co_return status.toInt();
        }
        if (reply->isFinished()) {
            reader->_timer.stop();
            reader->fail();
        }
        co_await Wake{reader.data()};
    }
}

QCoro::Task<std::optional<QByteArray>> UpdateReplyReader::next(QPointer<UpdateReplyReader> reader,
                                                               std::chrono::milliseconds gap) {
    reader->arm(gap);
    while (true) {
        if (!reader || !reader->_reply || reader->_timedOut) {
            if (reader) {
                reader->_timer.stop();
                reader->fail();
            }
            throw StoreConnectionFailure("update_connection", kUpdateUnreachable);
        }
        QNetworkReply* reply = reader->_reply;
        // Bytes come before the end check, because a finished reply may still hold some. With 600
        // KiB buffered, successive calls can give 256, 256 and 88 KiB, then nullopt.
        if (reply->bytesAvailable() > 0) {
            reader->_timer.stop();
            std::optional<QByteArray> piece = reply->read(kPieceBytes);
            co_return piece;
        }
        if (reply->isFinished()) {
            reader->_timer.stop();
            // A connection lost halfway must throw here, or a cut body would pass for a complete
            // one.
            if (!statusError(reply->error())) {
                reader->fail();
            }
            co_return std::nullopt;
        }
        co_await Wake{reader.data()};
    }
}

} // namespace tlr::update_internal
