#pragma once

#include "tlr_contracts/product_image_data.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"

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
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QSslCertificate;
class QSslError;

namespace tlr {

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

    // GET "/catalog/images/<hash>", verified against the hash asked for: a reply carrying another image, or
    // bytes that are not what the hash names, fails "invalid_product_image".
    QCoro::Task<ProductImageData> productImage(std::string hash);

    // The server's current time: the last UTC "server_time" received plus the monotonic time elapsed since.
    // Empty until a reply carried one.
    std::optional<QDateTime> trustedServerTime() const;

    // Ends every call in flight (they fail "server_connection_closed") and the kept-alive connections; later
    // calls fail the same way without reaching the network.
    void close();
    bool isClosed() const { return _closed; }

private:
    struct Call;

    QCoro::Task<nlohmann::json> requestStep(QString method, QString path, std::chrono::milliseconds timeout,
                                            std::optional<nlohmann::json> body);
    QUrl endpoint(const QString& path) const;
    // The pin check of one handshake; records the certificate failure and returns false when it refuses.
    bool acceptPeer(const QSslCertificate& certificate, const QUrl& url);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    [[noreturn]] void throwConnectionFailure(const char* code) const;
    void reportFailure(std::exception_ptr failure, const std::optional<std::string>& sessionAtStart);
    void recordServerTime(const nlohmann::json& envelope);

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
    QList<QPointer<QNetworkReply>> _inFlight;
    bool _abandonedHandshake = false;
    bool _closed = false;
};

} // namespace tlr
