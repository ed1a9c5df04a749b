// The byte transfers of the marketplace workspace: chat media and avatars, workspace files and their previews,
// and the uploads of chat attachments, workspace media and verification documents. They stream raw bytes with
// their own time-outs and caps instead of going through the JSON request step.

#include "tlr_pos_offline/store_client.h"

#include "store_client_internal.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroNetworkReply>
#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcClient)

namespace tlr {

namespace {

constexpr char kPayloadTooLarge[] = "Fichier ou réponse trop volumineux.";
constexpr char kChatFileTooLarge[] = "La pièce jointe dépasse 4 Mo.";
constexpr char kVerificationTooLarge[] = "Justificatif limité à 8 Mo.";
constexpr char kWorkspaceFileTooLarge[] = "Fichier limité à 50 Mo.";
constexpr char kChatMetadata[] = "Métadonnées de pièce jointe invalides.";
constexpr char kAvatarNotImage[] = "La photo reçue est illisible. Actualisez pour la recharger.";
constexpr char kMediaType[] = "Fichier média invalide.";
constexpr char kDownloadInterrupted[] = "Téléchargement interrompu. Réessayez.";
constexpr char kChatUploadPending[] = "Envoi non confirmé. Vérifiez la même demande avant de réessayer.";
constexpr char kWorkspaceUploadPending[] = "Téléversement non confirmé. Vérifiez le résultat de la même demande.";
constexpr char kMediaRead[] = "Impossible de lire le fichier choisi. Vérifiez son emplacement.";
constexpr char kUnreachable[] = "Connexion au serveur local impossible.";
constexpr char kInvalidJson[] = "Les données reçues sont dans un format incorrect.";
constexpr char kRefused[] = "Opération refusée.";

constexpr char kWorkspacePath[] = "/api/v1/integrations/solbury/workspace/";

// Printable ASCII only: a header value must never be able to break the request it travels in.
bool headerSafe(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A field of a marketplace write request as header text: a text as it is, an integer in decimal.
QByteArray requestField(const nlohmann::json& request, const char* key) {
    std::string text;
    const auto it = request.is_object() ? request.find(key) : request.end();
    if (request.is_object() && it != request.end()) {
        if (it->is_string()) {
            text = it->get<std::string>();
        } else if (it->is_number_integer()) {
            text = it->dump();
        }
    }
    if (text.empty() || !headerSafe(text)) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    return QByteArray::fromStdString(text);
}

QByteArray encodedFileName(const QString& fileName) {
    return QUrl::toPercentEncoding(fileName);
}

QString encodedQuery(const std::map<std::string, std::string>& query) {
    QByteArray text;
    for (const auto& [key, value] : query) {
        if (!text.isEmpty()) {
            text += '&';
        }
        text += QUrl::toPercentEncoding(toQString(key)) + '=' + QUrl::toPercentEncoding(toQString(value));
    }
    return QString::fromLatin1(text);
}

QByteArray bigEndian32(std::uint32_t value) {
    QByteArray out(4, '\0');
    out[0] = static_cast<char>((value >> 24) & 0xFF);
    out[1] = static_cast<char>((value >> 16) & 0xFF);
    out[2] = static_cast<char>((value >> 8) & 0xFF);
    out[3] = static_cast<char>(value & 0xFF);
    return out;
}

// The chat send request as compact UTF-8 JSON, keys in the caller's order.
std::string chatMetadataText(const nlohmann::ordered_json& metadata) {
    if (!metadata.is_object()) {
        throw DomainError("qvo_chat_file", kChatMetadata);
    }
    std::string text;
    try {
        text = metadata.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw DomainError("qvo_chat_file", kChatMetadata); // text that is not UTF-8
    }
    if (text.size() > static_cast<std::size_t>(StoreClient::maxChatMetadataBytes)) {
        throw DomainError("qvo_chat_file", kChatMetadata);
    }
    return text;
}

void requireReadable(const QPointer<QIODevice>& stream) {
    if (!stream || !stream->isOpen() || !stream->isReadable()) {
        throw DomainError("qvo_media_read", kMediaRead);
    }
}

// What an upload's file stream did: read failures and stalls are told apart from the connection's.
struct UploadState {
    std::int64_t fileRead = 0;
    bool unreadable = false;
    bool stalled = false;
};

// The body of an upload as Qt reads it: a prefix held in memory, then exactly `fileLength` bytes of the file
// stream, read only when Qt asks for more, so that nothing of the file is buffered ahead of the socket. A
// stream that errs, closes or ends early makes the upload fail as unreadable; one that has nothing to give for
// longer than the chunk limit makes it fail as stalled.
//
// Qt sends a request again, from the start of its body, when the kept-alive connection it went out on turns
// out to have been closed by the server. The body can start again: a file that can seek goes back to where it
// began, and a sequential stream replays its first bytes, kept for that purpose up to a small window (a stale
// connection shows at the first write).
class UploadStream final : public QIODevice {
public:
    static constexpr qint64 kReplayWindow = 1'048'576;

    UploadStream(QByteArray prefix, QPointer<QIODevice> file, std::int64_t fileLength,
                 std::shared_ptr<UploadState> state, std::chrono::milliseconds chunkLimit)
        : _prefix(std::move(prefix)), _file(std::move(file)), _fileLength(fileLength), _state(std::move(state)) {
        _watchdog.setSingleShot(true);
        _watchdog.setInterval(chunkLimit);
        QObject::connect(&_watchdog, &QTimer::timeout, this, [this] {
            _state->stalled = true;
            abortReply();
        });
        if (_file) {
            _sequential = _file->isSequential();
            _fileStart = _sequential ? 0 : _file->pos();
            QObject::connect(_file, &QIODevice::readyRead, this, [this] {
                _watchdog.stop();
                Q_EMIT readyRead();
            });
            const auto ended = [this] {
                _fileEnded = true;
                Q_EMIT readyRead();
            };
            QObject::connect(_file, &QIODevice::readChannelFinished, this, ended);
            QObject::connect(_file, &QIODevice::aboutToClose, this, ended);
            QObject::connect(_file, &QObject::destroyed, this, ended);
        }
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    void attach(QNetworkReply* reply) {
        _reply = reply;
        // Once the reply is complete the stream's pauses no longer matter.
        QObject::connect(reply, &QNetworkReply::finished, this, [this] { _watchdog.stop(); });
    }

    bool isSequential() const override { return true; }

    qint64 bytesAvailable() const override {
        qint64 available = _prefix.size() - _prefixRead;
        if (_delivered < _replay.size()) {
            available += _replay.size() - _delivered;
        } else if (_file && !_failed) {
            available += std::min<qint64>(_file->bytesAvailable(), _fileLength - _delivered);
        }
        return available + QIODevice::bytesAvailable();
    }

    bool atEnd() const override { return _failed || (_prefixRead == _prefix.size() && _delivered == _fileLength); }

    bool reset() override {
        if (_failed) {
            return false;
        }
        if (_delivered > 0) {
            if (_sequential ? !_replayable : !(_file && _file->seek(_fileStart))) {
                return false;
            }
        }
        _prefixRead = 0;
        _delivered = 0;
        return true;
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (_failed) {
            return -1;
        }
        qint64 done = std::min<qint64>(maxSize, _prefix.size() - _prefixRead);
        if (done > 0) {
            std::memcpy(data, _prefix.constData() + _prefixRead, static_cast<std::size_t>(done));
            _prefixRead += done;
        }
        if (done < maxSize && _delivered < _fileLength) {
            const qint64 wanted = std::min<qint64>(maxSize - done, _fileLength - _delivered);
            if (_delivered < _replay.size()) {
                // A resend: what the stream already gave, again.
                const qint64 n = std::min<qint64>(wanted, _replay.size() - _delivered);
                std::memcpy(data + done, _replay.constData() + _delivered, static_cast<std::size_t>(n));
                _delivered += n;
                return done + n;
            }
            const bool usable = _file && _file->isOpen() && _file->isReadable();
            const qint64 got = usable ? _file->read(data + done, wanted) : -1;
            if (got > 0) {
                keepForReplay(data + done, got);
                done += got;
                _delivered += got;
                _state->fileRead = std::max<std::int64_t>(_state->fileRead, _delivered);
                _watchdog.stop();
            } else if (got < 0 || _fileEnded || !_sequential) {
                // An error, or the end of the stream before the announced length.
                fail();
                return done > 0 ? done : -1;
            } else if (!_watchdog.isActive()) {
                _watchdog.start(); // nothing yet: the stream has the chunk limit to yield more
            }
        }
        if (done == 0 && atEnd()) {
            return -1;
        }
        return done;
    }

    qint64 writeData(const char*, qint64) override { return -1; }

private:
    void keepForReplay(const char* bytes, qint64 size) {
        if (!_sequential || !_replayable) {
            return;
        }
        if (_replay.size() + size > kReplayWindow) {
            _replayable = false;
            _replay = QByteArray();
            return;
        }
        _replay.append(bytes, size);
    }

    void fail() {
        _failed = true;
        _state->unreadable = true;
        _watchdog.stop();
        abortReply();
    }

    // Never from inside Qt's read of this device: the abort runs on the next turn of the event loop.
    void abortReply() {
        if (_reply) {
            QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    }

    QByteArray _prefix;
    qint64 _prefixRead = 0;
    QPointer<QIODevice> _file;
    std::int64_t _fileLength;
    std::shared_ptr<UploadState> _state;
    QPointer<QNetworkReply> _reply;
    QTimer _watchdog;
    bool _sequential = true;
    qint64 _fileStart = 0;
    qint64 _delivered = 0; // file bytes handed to Qt since the body last started
    QByteArray _replay;    // a sequential stream's first bytes, while they fit the window
    bool _replayable = true;
    bool _fileEnded = false;
    bool _failed = false;
};

} // namespace

enum class TransferKind { download, chatUpload, workspaceUpload };

struct StoreClient::TransferRequest {
    TransferKind kind = TransferKind::download;
    QString path; // under the base address, "/api/v1" included
    QString query;
    std::chrono::milliseconds headTimeout{0};
    std::int64_t cap = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Uploads: the bytes sent ahead of the file, then the file itself.
    QByteArray prefix;
    QPointer<QIODevice> file;
    std::int64_t fileLength = -1;
    std::optional<std::string> sessionAtStart;
    // Watched when `abandonable`: its destruction stops the transfer.
    bool abandonable = false;
    QPointer<QObject> abandonWith;
};

struct StoreClient::TransferReply {
    int status = 0;
    QByteArray body;
    std::optional<QByteArray> contentType;
    std::optional<std::string> sessionAtStart;
};

struct StoreClient::Transfer {
    QByteArray body;
    std::int64_t cap = 0;
    std::chrono::milliseconds chunkTimeout{0};
    bool headSeen = false;
    bool tooLarge = false;
    bool timedOut = false; // head or reply chunk
    bool connectTimedOut = false;
    bool sawHandshake = false;
    bool sent = false;
    bool abandoned = false;
    std::shared_ptr<UploadState> upload;
};

StoreClient::TransferTimeouts StoreClient::TransferTimeouts::scaled(double factor) const {
    const auto scale = [factor](std::chrono::milliseconds value) {
        return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(value.count() * factor)));
    };
    return {scale(chatMediaHead),       scale(workspaceFileHead), scale(chatUploadHead),
            scale(workspaceUploadHead), scale(replyChunk),        scale(fileChunk)};
}

namespace {

QNetworkRequest transferRequest(const QUrl& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setSslConfiguration(client_internal::pinnedTlsConfiguration());
    // Uncompressed, so that the caps count the bytes that actually travel.
    request.setRawHeader("accept-encoding", "identity");
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    return request;
}

bool isUpload(TransferKind kind) {
    return kind != TransferKind::download;
}

[[noreturn]] void throwTimeOut(TransferKind kind) {
    switch (kind) {
    case TransferKind::download:
        throw DomainError("qvo_unavailable", kDownloadInterrupted, true);
    case TransferKind::chatUpload:
        throw DomainError("qvo_request_pending", kChatUploadPending, true);
    case TransferKind::workspaceUpload:
        throw DomainError("qvo_request_pending", kWorkspaceUploadPending, true);
    }
    throw DomainError("qvo_unavailable", kDownloadInterrupted, true);
}

} // namespace

void StoreClient::_workspaceBytes(QNetworkReply* reply, const std::shared_ptr<Transfer>& state) {
    const qint64 available = reply->bytesAvailable();
    if (available <= 0 || state->tooLarge) {
        return;
    }
    if (state->body.size() + available > state->cap) {
        state->tooLarge = true;
        reply->abort();
        return;
    }
    state->body += reply->read(available);
}

void StoreClient::_armTransfer(QNetworkReply* reply, const std::shared_ptr<Transfer>& state,
                               std::chrono::milliseconds headTimeout, bool upload) {
    // The head must come within its time-out; then each piece of the body within the chunk time-out.
    auto* progressTimer = new QTimer(reply);
    progressTimer->setSingleShot(true);
    progressTimer->setInterval(headTimeout);
    auto* connectTimer = new QTimer(reply);
    connectTimer->setSingleShot(true);
    connectTimer->setInterval(_timeouts.connect);

    connect(progressTimer, &QTimer::timeout, reply, [state, reply] {
        state->timedOut = true;
        reply->abort();
    });
    connect(connectTimer, &QTimer::timeout, reply, [state, reply] {
        state->connectTimedOut = true;
        reply->abort();
    });
    // Only a new connection starts the connection clock; a kept-alive one is already there.
    connect(reply, &QNetworkReply::socketStartedConnecting, connectTimer, qOverload<>(&QTimer::start));
    connect(reply, &QNetworkReply::requestSent, connectTimer, [state, connectTimer] {
        state->sent = true;
        connectTimer->stop();
    });
    connect(reply, &QNetworkReply::sslErrors, this, [this, state, reply](const QList<QSslError>& errors) {
        state->sawHandshake = true;
        onSslErrors(reply, errors);
    });
    connect(reply, &QNetworkReply::encrypted, this, [this, state, reply, connectTimer] {
        state->sawHandshake = true;
        connectTimer->stop();
        if (!acceptPeer(reply->sslConfiguration().peerCertificate(), reply->url())) {
            reply->abort();
        }
    });
    if (upload) {
        // A large file on a slow network is still going out: the wait for the head counts from the last
        // piece of the body that left.
        connect(reply, &QNetworkReply::uploadProgress, progressTimer, [state, progressTimer](qint64 sent, qint64) {
            if (!state->headSeen && sent > 0) {
                progressTimer->start();
            }
        });
    }
    connect(reply, &QNetworkReply::metaDataChanged, reply, [state, progressTimer, connectTimer] {
        state->headSeen = true;
        connectTimer->stop();
        progressTimer->setInterval(state->chunkTimeout);
        progressTimer->start();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, state, reply, progressTimer] {
        _workspaceBytes(reply, state);
        progressTimer->start();
    });
    progressTimer->start();
}

QCoro::Task<StoreClient::TransferReply> StoreClient::_transfer(TransferRequest what) {
    QPointer<StoreClient> self(this);
    if (_closed) {
        throwConnectionFailure("server_connection_closed");
    }
    QUrl url = _base.resolved(QUrl(what.path, QUrl::TolerantMode));
    if (!what.query.isEmpty()) {
        url.setQuery(what.query, QUrl::TolerantMode);
    }
    const bool upload = isUpload(what.kind);
    QNetworkRequest request = transferRequest(url, what.headers);
    if (upload) {
        request.setHeader(QNetworkRequest::ContentLengthHeader,
                          QVariant::fromValue<qint64>(what.prefix.size() + what.fileLength));
        // Straight from the stream as the socket takes it: the file is never held in memory whole.
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    }

    std::shared_ptr<Transfer> state;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant statusAttribute;
    std::optional<QByteArray> contentType;
    for (bool resent = false;; resent = true) {
        state = std::make_shared<Transfer>();
        state->cap = what.cap;
        state->chunkTimeout = _transferTimeouts.replyChunk;
        QNetworkReply* reply = nullptr;
        if (upload) {
            state->upload = std::make_shared<UploadState>();
            auto* body =
                new UploadStream(what.prefix, what.file, what.fileLength, state->upload, _transferTimeouts.fileChunk);
            reply = _manager->post(request, body);
            body->setParent(reply);
            body->attach(reply);
        } else {
            reply = _manager->get(request);
        }
        _inFlight.append(QPointer<QNetworkReply>(reply));
        _armTransfer(reply, state, what.headTimeout, upload);
        if (what.abandonable) {
            const auto stop = [state, reply] {
                state->abandoned = true;
                // Queued: the owner may be going away inside Qt's handling of something else.
                QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
            };
            if (what.abandonWith.isNull()) {
                stop();
            } else {
                connect(what.abandonWith.data(), &QObject::destroyed, reply, stop);
            }
        }

        co_await reply;

        // Everything the outcome needs is read from the reply now, before anything else may run.
        error = reply->error();
        statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->hasRawHeader("content-type")) {
            contentType = reply->rawHeader("content-type");
        } else {
            contentType.reset();
        }
        if (!state->tooLarge && reply->isOpen()) {
            _workspaceBytes(reply, state);
        }
        const auto timers = reply->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        for (QTimer* timer : timers) {
            timer->stop();
        }
        reply->disconnect();
        reply->deleteLater();
        if (!self) {
            throw StoreConnectionFailure("server_connection_closed", client_internal::connectionClosedMessage(), true);
        }
        _inFlight.removeIf([reply](const QPointer<QNetworkReply>& p) { return p.isNull() || p.data() == reply; });

        // As for the JSON calls: a handshake abandoned by a time-out hands its failure to the next request.
        // That request had no handshake of its own and nothing of it (of its file above all) has gone out.
        if ((state->timedOut || state->connectTimedOut) && !state->sawHandshake && !state->sent) {
            _abandonedHandshake = true;
        }
        const bool untouched =
            !state->upload || (state->upload->fileRead == 0 && !state->upload->unreadable && !state->upload->stalled);
        if (error == QNetworkReply::SslHandshakeFailedError && !state->sawHandshake && !state->timedOut &&
            !state->connectTimedOut && _abandonedHandshake && !resent && !_closed && untouched && !state->abandoned) {
            _abandonedHandshake = false;
            continue;
        }
        break;
    }

    if (state->abandoned) {
        // The caller gave it up: nothing about the connection is learnt or reported.
        throw DomainError("transfer_abandoned", kDownloadInterrupted, false);
    }
    if (state->tooLarge) {
        throw DomainError("payload_too_large", kPayloadTooLarge);
    }
    if (state->timedOut || (state->upload && state->upload->stalled)) {
        throwTimeOut(what.kind);
    }
    if (state->upload && state->upload->unreadable) {
        // A local file problem: the connection is fine and nothing is reported about it.
        throw DomainError("qvo_media_read", kMediaRead);
    }
    if (_closed) {
        throwConnectionFailure("server_connection_closed"); // the owner ended it: not reported back to it
    }
    if (state->connectTimedOut || (error != QNetworkReply::NoError &&
                                   !(client_internal::isHttpStatusReply(error) && statusAttribute.isValid()))) {
        qCInfo(lcClient) << "transfer" << what.path << "failed:" << error;
        throw _workspaceConnectionError();
    }
    TransferReply received;
    received.status = statusAttribute.toInt();
    received.body = std::move(state->body);
    received.contentType = std::move(contentType);
    received.sessionAtStart = std::move(what.sessionAtStart);
    co_return received;
}

nlohmann::json StoreClient::_workspaceJson(int status, const QByteArray& bytes,
                                           const std::optional<std::string>& sessionAtStart) {
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // An error page of a proxy or a crashed relay is not an answer of the server: a format failure, never a
    // DomainError with a message of its own.
    if (!isValidUtf8(text) || text.starts_with("\xEF\xBB\xBF")) {
        throw FormatError("the transfer's reply is not UTF-8 text");
    }
    // Deeper JSON is refused before anything walks it: copying or writing it out recurses once per level.
    if (!withinJsonDepth(text)) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded()) {
        throw FormatError("the transfer's reply is not JSON");
    }
    if (!reply.is_object()) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    const auto statusField = reply.find("status");
    if (status == 200 && statusField != reply.end() && statusField->is_string() &&
        statusField->get_ref<const std::string&>() == "ok") {
        const auto data = reply.find("data");
        if (data == reply.end() || !data->is_object()) {
            throw DomainError("invalid_json", kInvalidJson);
        }
        return std::move(*data);
    }
    const auto textField = [&reply](const char* key) -> std::optional<std::string> {
        const auto it = reply.find(key);
        if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
        return std::nullopt;
    };
    const auto retryable = reply.find("retryable");
    const ApiFailure failure(textField("error_code").value_or("server_error"), textField("message").value_or(kRefused),
                             retryable != reply.end() && retryable->is_boolean() && retryable->get<bool>(), status);
    if (!_closed) {
        // A late "session_expired" about a session that ended meanwhile is not reported: a long transfer
        // answered after another employee signed in must not sign the new one out.
        reportFailure(std::make_exception_ptr(failure), sessionAtStart);
    }
    throw failure;
}

StoreConnectionFailure StoreClient::_workspaceConnectionError() {
    StoreConnectionFailure failure =
        _certificateFailure.value_or(StoreConnectionFailure("server_unreachable", kUnreachable, true));
    if (!_closed) {
        reportFailure(std::make_exception_ptr(failure), _employeeSession);
    }
    return failure;
}

namespace {

// The headers every transfer carries: the device token, and the session (empty when nobody is signed in).
std::vector<std::pair<QByteArray, QByteArray>> identityHeaders(const std::optional<std::string>& deviceToken,
                                                               const std::optional<std::string>& session) {
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    if (deviceToken) {
        headers.emplace_back("authorization", "Bearer " + QByteArray::fromStdString(*deviceToken));
    }
    headers.emplace_back("x-employee-session", session ? QByteArray::fromStdString(*session) : QByteArray(""));
    return headers;
}

// Plain functions rather than literals in the coroutines below (GCC 12 mishandles literals bound to template
// parameters inside a coroutine body).
QByteArray chatContentType() {
    return QByteArrayLiteral("application/vnd.solbury.chat");
}

QByteArray octetStream() {
    return QByteArrayLiteral("application/octet-stream");
}

std::vector<std::pair<QByteArray, QByteArray>> uploadHeaders(const std::optional<std::string>& deviceToken,
                                                             const std::optional<std::string>& session,
                                                             const QByteArray& contentType, const QString& fileName) {
    auto headers = identityHeaders(deviceToken, session);
    headers.emplace_back("content-type", contentType);
    headers.emplace_back("accept", "application/json");
    headers.emplace_back("x-qvo-file-name", encodedFileName(fileName));
    return headers;
}

void addRequestHeaders(std::vector<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& operation,
                       const QByteArray& createdAt) {
    headers.emplace_back("x-qvo-operation", operation);
    headers.emplace_back("x-qvo-created-at", createdAt);
}

QString workspacePath(const char* tail) {
    return QString::fromUtf8(kWorkspacePath) + QString::fromUtf8(tail);
}

QString chatMediaPath(bool avatar) {
    return workspacePath(avatar ? "chat-avatar" : "chat-media");
}

QString mediaDownloadPath(std::int64_t mediaId) {
    return workspacePath("media/") + QString::number(mediaId) + QStringLiteral("/download");
}

QString previewQuery() {
    return QStringLiteral("preview=1");
}

QString chatUploadPath() {
    return workspacePath("chat-upload");
}

QString workspaceUploadPath(bool verification) {
    return workspacePath(verification ? "verification-upload" : "upload");
}

bool isAvatarQuery(const std::map<std::string, std::string>& query) {
    return query.count("avatar_key") > 0;
}

bool isImageType(const std::string& mime) {
    return mime.starts_with("image/");
}

} // namespace

QCoro::Task<QByteArray> StoreClient::chatMedia(std::map<std::string, std::string> query) {
    const bool avatar = isAvatarQuery(query);
    TransferRequest what;
    what.kind = TransferKind::download;
    what.path = chatMediaPath(avatar);
    what.query = encodedQuery(query);
    what.headTimeout = _transferTimeouts.chatMediaHead;
    what.cap = avatar ? maxChatAvatarBytes : maxChatMediaBytes;
    what.headers = identityHeaders(_deviceToken, _employeeSession);
    what.sessionAtStart = _employeeSession;

    TransferReply reply = co_await _transfer(std::move(what));
    if (reply.status != 200) {
        (void)_workspaceJson(reply.status, reply.body, reply.sessionAtStart);
        throw DomainError("invalid_json", kInvalidJson); // not reached: a refusal always throws
    }
    std::optional<std::string_view> declared;
    if (reply.contentType) {
        declared =
            std::string_view(reply.contentType->constData(), static_cast<std::size_t>(reply.contentType->size()));
    }
    const std::string mime = qvoMessagingMime(reply.body, declared);
    if (avatar && !isImageType(mime)) {
        throw DomainError("qvo_chat_binary", kAvatarNotImage, true);
    }
    co_return reply.body;
}

QCoro::Task<QByteArray> StoreClient::workspaceFile(std::int64_t mediaId, bool preview, QObject* abandonWith) {
    TransferRequest what;
    what.abandonable = abandonWith != nullptr;
    what.abandonWith = abandonWith;
    what.kind = TransferKind::download;
    what.path = mediaDownloadPath(mediaId);
    if (preview) {
        what.query = previewQuery();
    }
    what.headTimeout = _transferTimeouts.workspaceFileHead;
    what.cap = preview ? maxWorkspacePreviewBytes : maxWorkspaceFileBytes;
    what.headers = identityHeaders(_deviceToken, _employeeSession);
    what.sessionAtStart = _employeeSession;

    TransferReply reply = co_await _transfer(std::move(what));
    if (reply.status != 200) {
        (void)_workspaceJson(reply.status, reply.body, reply.sessionAtStart);
        throw DomainError("invalid_json", kInvalidJson); // not reached
    }
    if (reply.contentType != octetStream()) {
        throw DomainError("qvo_media_type", kMediaType);
    }
    co_return reply.body;
}

QCoro::Task<nlohmann::json> StoreClient::uploadChatFile(QString fileName, QPointer<QIODevice> stream,
                                                        std::int64_t length, nlohmann::ordered_json metadata) {
    if (length < 1 || length > maxChatFileBytes) {
        throw DomainError("payload_too_large", kChatFileTooLarge);
    }
    const std::string text = chatMetadataText(metadata);
    requireReadable(stream);

    TransferRequest what;
    what.kind = TransferKind::chatUpload;
    what.path = chatUploadPath();
    what.headTimeout = _transferTimeouts.chatUploadHead;
    what.cap = maxUploadReplyBytes;
    what.headers = uploadHeaders(_deviceToken, _employeeSession, chatContentType(), fileName);
    what.prefix = bigEndian32(static_cast<std::uint32_t>(text.size())) + QByteArray::fromStdString(text);
    what.file = stream;
    what.fileLength = length;
    what.sessionAtStart = _employeeSession;

    TransferReply reply = co_await _transfer(std::move(what));
    co_return _workspaceJson(reply.status, reply.body, reply.sessionAtStart);
}

QCoro::Task<nlohmann::json> StoreClient::uploadWorkspaceFile(QString fileName, QPointer<QIODevice> stream,
                                                             std::int64_t length, nlohmann::json request) {
    return _uploadWorkspaceFile(std::move(fileName), std::move(stream), length, std::move(request), false);
}

QCoro::Task<nlohmann::json> StoreClient::uploadVerificationFile(QString fileName, QPointer<QIODevice> stream,
                                                                std::int64_t length, nlohmann::json request) {
    return _uploadWorkspaceFile(std::move(fileName), std::move(stream), length, std::move(request), true);
}

QCoro::Task<nlohmann::json> StoreClient::_uploadWorkspaceFile(QString fileName, QPointer<QIODevice> stream,
                                                              std::int64_t length, nlohmann::json request,
                                                              bool verification) {
    if (length < 1 || length > (verification ? maxVerificationFileBytes : maxWorkspaceUploadBytes)) {
        throw DomainError("payload_too_large", verification ? kVerificationTooLarge : kWorkspaceFileTooLarge);
    }
    const QByteArray operation = requestField(request, "operation_id");
    const QByteArray createdAt = requestField(request, "created_at");
    requireReadable(stream);

    TransferRequest what;
    what.kind = TransferKind::workspaceUpload;
    what.path = workspaceUploadPath(verification);
    what.headTimeout = _transferTimeouts.workspaceUploadHead;
    what.cap = maxUploadReplyBytes;
    what.headers = uploadHeaders(_deviceToken, _employeeSession, octetStream(), fileName);
    addRequestHeaders(what.headers, operation, createdAt);
    what.file = stream;
    what.fileLength = length;
    what.sessionAtStart = _employeeSession;

    TransferReply reply = co_await _transfer(std::move(what));
    co_return _workspaceJson(reply.status, reply.body, reply.sessionAtStart);
}

} // namespace tlr
