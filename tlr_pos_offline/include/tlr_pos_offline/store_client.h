#pragma once

#include "tlr_contracts/product_image_data.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QSslCertificate;
class QSslError;

namespace tlr {

namespace client_internal {
class StoreClientWorker;
}

// The one HTTPS client of the local store server: bound to one address and one pinned certificate, it adds the
// register's device token and the employee's session to every call, sends canonical JSON, enforces per-path
// time-outs and the reply size cap, unwraps the server's envelope and turns every failure into a DomainError.
//
// Each client owns its own access manager: a kept-alive TLS connection is reused without a new certificate
// check, so sharing one manager between clients with different pins would skip the pin.
class StoreClient : public QObject {
    Q_OBJECT

public:
    // The time-out table. Tests scale it down; the product always uses the defaults.
    struct Timeouts {
        std::chrono::milliseconds connect{5'000};   // TCP connection and TLS handshake
        std::chrono::milliseconds health{3'000};    // GET of exactly "/health"
        std::chrono::milliseconds standard{10'000}; // every other path
        std::chrono::milliseconds solbury{45'000};  // paths relayed to the marketplace
        // The whole of one JSON call, however steadily its bytes trickle in: well above every limit above, so
        // that only a server feeding a reply byte by byte meets it. It fails as the call's own time-out does.
        std::chrono::milliseconds call{120'000};

        Timeouts scaled(double factor) const;
    };

    static constexpr std::int64_t maxResponseBytes = 8 * 1024 * 1024;

    // Fails with FormatError when the address is not a URI at all, "invalid_server_url" when it carries a path,
    // query, fragment or user information, "tls_required" unless it is https with a 64-digit hex pin.
    StoreClient(const QString& serverAddress, const QString& certificatePin,
                std::shared_ptr<const Clock> clock = SystemClock::shared(), QObject* parent = nullptr);
    ~StoreClient() override;

    const QUrl& baseAddress() const { return _base; }
    const QString& certificatePin() const { return _pin; }

    // Header values: printable ASCII only, so that a token can never break the request it travels in.
    const std::optional<std::string>& deviceToken() const { return _deviceToken; }
    void setDeviceToken(std::optional<std::string> token);
    const std::optional<std::string>& employeeSession() const { return _employeeSession; }
    void setEmployeeSession(std::optional<std::string> token);

    // Connection failures and the server codes "database_unavailable", "session_expired" and
    // "device_unauthorized" reach this callback before the caller sees them.
    using FailureCallback = std::function<void(const DomainError&)>;
    void setOnFailure(FailureCallback callback) { _onFailure = std::move(callback); }

    const Timeouts& timeouts() const { return _timeouts; }
    void setTimeouts(Timeouts timeouts) { _timeouts = timeouts; }
    // The time-out get() and post() use for a path.
    std::chrono::milliseconds timeoutFor(const QString& method, const QString& path) const;

    // One call; `path` comes without the "/api/v1" prefix and may end with an encoded query. Returns the
    // envelope's "data" object.
    QCoro::Task<nlohmann::json> request(QString method, QString path, std::chrono::milliseconds timeout,
                                        std::optional<nlohmann::json> body = std::nullopt);
    QCoro::Task<nlohmann::json> get(QString path);
    QCoro::Task<nlohmann::json> post(QString path, nlohmann::json body);

    // A reply's "data" object and the size in bytes of the body it came in.
    struct SizedData {
        nlohmann::json data;
        std::int64_t bytes = 0;
        // Only from getUnlessKnown: the body's replyDigest (empty when it has none), and the body itself when that
        // digest was the one known and the body was left unparsed (`data` is then null).
        std::string digest;
        QByteArray held;
    };
    // GET as get() does, with the size of the reply's body, the text parsed on the calling thread.
    QCoro::Task<SizedData> getSized(QString path);
    // GET as getSized() does, with the digest of the reply's body. A success whose digest is `known` (not empty)
    // is byte for byte a reply already read, apart from its "server_time": it is not parsed, only its time is
    // recorded as any reply's is, and the body comes back in `held` for heldData, should the caller need it after
    // all. `known` must be the digest of a body this client parsed and returned as a success.
    QCoro::Task<SizedData> getUnlessKnown(QString path, std::string known);
    // The "data" object of a body getUnlessKnown held; fails "invalid_json" for anything else.
    static nlohmann::json heldData(const QByteArray& body);

    // Work for the client's own worker thread (the catalogue's hundreds of pages): every chunk of every reply, its
    // time-outs and its parse would otherwise cost the interface thread about a millisecond a page. The job runs
    // there with a client of the same address, pin, clock, time-outs and tokens (taken at the start of the job);
    // that client makes its own connections, each one checked against the pin as this client's are. Only the
    // job's end comes back to the calling thread: its failure is thrown there, and given to onFailure first as a
    // call of this client's own would be. Closing or destroying this client ends the job's calls
    // ("server_connection_closed").
    //
    // The job runs on the other thread: it must only call a coroutine function with its inputs by value (never
    // be a capturing coroutine lambda itself), touch nothing of the calling thread, and leave its results in
    // what it holds (a shared value the caller reads once the job has ended).
    using WorkerJob = std::function<QCoro::Task<>(StoreClient& worker)>;
    QCoro::Task<> onWorker(WorkerJob job);
    // Test hook: sees the canonical body buffer and the body of each call with a body right after they were
    // overwritten, once the call ended (empty function: none). The buffer is empty for a call refused before its
    // body was written out.
    using SentBodyWipedHook = std::function<void(const QByteArray& payload, const std::optional<nlohmann::json>& body)>;
    static void setSentBodyWipedHookForTests(SentBodyWipedHook hook);

    // GET "/catalog/images/<hash>", verified against the hash asked for: a reply carrying another image, or
    // bytes that are not what the hash names, fails "invalid_product_image".
    QCoro::Task<ProductImageData> productImage(std::string hash);

    // ---- Byte transfers of the marketplace workspace (store_client_transfers.cpp) ----
    //
    // Raw bytes with their own time-outs, caps and failure texts. They never move the trusted server time.

    struct TransferTimeouts {
        std::chrono::milliseconds chatMediaHead{45'000};        // response head of chat media and avatars
        std::chrono::milliseconds workspaceFileHead{60'000};    // response head of workspace files and previews
        std::chrono::milliseconds chatUploadHead{120'000};      // response head of a chat attachment upload
        std::chrono::milliseconds workspaceUploadHead{180'000}; // response head of a workspace or verification upload
        std::chrono::milliseconds replyChunk{45'000};           // between two pieces of any reply body
        std::chrono::milliseconds fileChunk{30'000};            // an upload's file stream, for each piece it yields

        TransferTimeouts scaled(double factor) const;
    };

    static constexpr std::int64_t maxChatMediaBytes = 16'777'216;
    static constexpr std::int64_t maxChatAvatarBytes = 262'144;
    static constexpr std::int64_t maxWorkspaceFileBytes = 52'428'800;
    static constexpr std::int64_t maxWorkspacePreviewBytes = 2'097'152;
    static constexpr std::int64_t maxUploadReplyBytes = 1'048'576;
    static constexpr std::int64_t maxChatFileBytes = 4'194'304;
    static constexpr std::int64_t maxChatMetadataBytes = 32'768;
    static constexpr std::int64_t maxWorkspaceUploadBytes = 52'428'800;
    static constexpr std::int64_t maxVerificationFileBytes = 8'388'608;

    const TransferTimeouts& transferTimeouts() const { return _transferTimeouts; }
    void setTransferTimeouts(TransferTimeouts timeouts) { _transferTimeouts = timeouts; }

    // Chat media, or a chat avatar when the query holds "avatar_key"; the bytes' media type is checked against
    // their signature and the declared type, and an avatar must be an image.
    QCoro::Task<QByteArray> chatMedia(std::map<std::string, std::string> query);
    // A workspace media file, or its preview. With `abandonWith`, the transfer stops when that object is
    // destroyed (a preview nobody shows any more): "transfer_abandoned", never reported as a lost server.
    QCoro::Task<QByteArray> workspaceFile(std::int64_t mediaId, bool preview = false, QObject* abandonWith = nullptr);

    // Uploads read `length` bytes from `stream` (sequential or not, opened for reading) as they go out; the
    // caller keeps the stream alive until the task ends. Lengths are checked before any connection is made.
    // A time-out leaves the server's outcome undecided ("qvo_request_pending"): resume the same request.
    //
    // The chat attachment travels behind its metadata (the chat send request, keys in the caller's order).
    QCoro::Task<nlohmann::json> uploadChatFile(QString fileName, QPointer<QIODevice> stream, std::int64_t length,
                                               nlohmann::ordered_json metadata);
    // `request` is the marketplace write request whose "operation_id" and "created_at" go in the headers.
    QCoro::Task<nlohmann::json> uploadWorkspaceFile(QString fileName, QPointer<QIODevice> stream, std::int64_t length,
                                                    nlohmann::json request);
    QCoro::Task<nlohmann::json> uploadVerificationFile(QString fileName, QPointer<QIODevice> stream,
                                                       std::int64_t length, nlohmann::json request);

    // The server's current time: the last UTC "server_time" received plus the monotonic time elapsed since.
    // Empty until a reply carried one.
    std::optional<QDateTime> trustedServerTime() const;
    // A recorded "server_time": the UTC time a reply carried, and this client's monotonic time when it was read.
    struct ServerTimeMark {
        std::int64_t utcMicros = 0;
        std::int64_t monotonicMicros = 0;
        bool operator==(const ServerTimeMark&) const = default;
    };
    std::optional<ServerTimeMark> serverTimeMark() const;
    // Takes the time a reply read by another client of the same clock carried (a job's client on the worker
    // thread), unless this client has read a later one since.
    void takeServerTime(ServerTimeMark mark);

    // Ends every call in flight (they fail "server_connection_closed") and the kept-alive connections; later
    // calls fail the same way without reaching the network.
    void close();
    // Ends every call in flight, and later calls, as close() does, but keeps the connections: letting them go
    // waits for Qt's network thread, which may itself be waiting for this thread (a connection's certificate is
    // checked here), so a thread that must not wait (the worker's) lets them go at a later turn of its loop.
    void endCalls();
    bool isClosed() const { return _closed; }

private:
    // Overwrites the canonical body and the texts of the JSON body of a call when the call's frame ends.
    struct SentBodyWipe {
        QByteArray& payload;
        std::optional<nlohmann::json>& body;
        ~SentBodyWipe();
    };
    struct Call;

    // `known`: digest the body (getUnlessKnown), and leave it unparsed when its digest is that one.
    QCoro::Task<SizedData> sizedRequest(QString method, QString path, std::chrono::milliseconds timeout,
                                        std::optional<nlohmann::json> body,
                                        std::optional<std::string> known = std::nullopt);
    QCoro::Task<SizedData> requestStep(QString method, QString path, std::chrono::milliseconds timeout,
                                       std::optional<nlohmann::json> body, std::optional<std::string> known);
    // Records the time of a success already read, from the raw text of its "server_time" value.
    bool recordServerTimeText(std::string_view value);
    QUrl endpoint(const QString& path) const;
    // The pin check of one handshake; records the certificate failure and returns false when it refuses.
    bool acceptPeer(const QSslCertificate& certificate, const QUrl& url);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    [[noreturn]] void throwConnectionFailure(const char* code) const;
    void reportFailure(std::exception_ptr failure, const std::optional<std::string>& sessionAtStart);
    void recordServerTime(const nlohmann::json& envelope);

    struct Transfer;        // the state of one transfer, shared with its reply's signal handlers
    struct TransferRequest; // what one transfer sends
    struct TransferReply;   // what it received
    QCoro::Task<TransferReply> _transfer(TransferRequest what);
    void _armTransfer(QNetworkReply* reply, const std::shared_ptr<Transfer>& state,
                      std::chrono::milliseconds headTimeout, bool upload);
    // Reads the reply body as it comes, each piece within the chunk time-out, up to the transfer's cap.
    void _workspaceBytes(QNetworkReply* reply, const std::shared_ptr<Transfer>& state);
    // The "data" object of a transfer's JSON reply, or its failure (given to onFailure as a JSON call's would be,
    // a late "session_expired" about an ended session excepted).
    nlohmann::json _workspaceJson(int status, const QByteArray& bytes,
                                  const std::optional<std::string>& sessionAtStart);
    // The failure of a lost connection, given to onFailure first.
    StoreConnectionFailure _workspaceConnectionError();
    QCoro::Task<nlohmann::json> _uploadWorkspaceFile(QString fileName, QPointer<QIODevice> stream, std::int64_t length,
                                                     nlohmann::json request, bool verification = false);

    QUrl _base;
    QString _pin;
    std::shared_ptr<const Clock> _clock;
    QNetworkAccessManager* _manager = nullptr;
    std::optional<StoreConnectionFailure> _certificateFailure;
    std::optional<std::string> _deviceToken;
    std::optional<std::string> _employeeSession;
    std::optional<std::int64_t> _serverTimeMicros;
    std::int64_t _serverTimeMonotonic = 0;
    FailureCallback _onFailure;
    Timeouts _timeouts;
    TransferTimeouts _transferTimeouts;
    QList<QPointer<QNetworkReply>> _inFlight;
    std::unique_ptr<client_internal::StoreClientWorker> _worker; // started at the first onWorker job
    bool _abandonedHandshake = false;
    bool _closed = false;
};

} // namespace tlr
