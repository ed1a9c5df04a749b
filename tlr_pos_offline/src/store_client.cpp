#include "tlr_pos_offline/store_client.h"
#include "tlr_pos_offline/reply_digest.h"

#include "store_client_internal.h"
#include "store_client_worker.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcClient, "tlr.client")

namespace tlr {

namespace {

StoreClient::SentBodyWipedHook& sentBodyWipedHook() {
    static StoreClient::SentBodyWipedHook hook;
    return hook;
}

void wipeJsonTexts(nlohmann::json& value) {
    if (value.is_string()) {
        crypto::wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) {
            wipeJsonTexts(element);
        }
    }
}

} // namespace

StoreClient::SentBodyWipe::~SentBodyWipe() {
    if (payload.isEmpty() && !body) {
        return;
    }
    crypto::wipeBytes(payload.data(), static_cast<std::size_t>(payload.size()));
    if (body) {
        wipeJsonTexts(*body);
    }
    if (const auto& hook = sentBodyWipedHook()) {
        hook(payload, body);
    }
    payload.clear();
    body.reset();
}

void StoreClient::setSentBodyWipedHookForTests(SentBodyWipedHook hook) {
    sentBodyWipedHook() = std::move(hook);
}

namespace {

constexpr char kInvalidServerUrl[] = "Utilisez l’adresse du serveur sans chemin, identifiant ni paramètres.";
constexpr char kTlsRequired[] = "Adresse HTTPS et empreinte SHA-256 du certificat requises.";
constexpr char kResponseTooLarge[] = "Réponse serveur trop volumineuse.";
constexpr char kInvalidJson[] = "Les données reçues sont dans un format incorrect.";
constexpr char kServerProtocol[] = "Cette adresse ne renvoie pas une réponse Tellaro valide.";
constexpr char kServerTimeout[] =
    "Le serveur local ne répond pas dans le délai prévu. Vérifiez les services et le réseau du PC principal.";
constexpr char kQvoRequestPending[] =
    "Le service Solbury ne répond pas dans le délai prévu. Les caisses restent utilisables si le serveur local est "
    "accessible. Reprenez toute publication avec la même demande.";
constexpr char kServerUnreachable[] =
    "Connexion au serveur local impossible. Vérifiez l’adresse, le réseau et les services du PC principal.";
constexpr char kConnectionClosed[] =
    "La connexion au serveur local a été interrompue. Réessayez ou vérifiez ses services sur le PC principal.";
constexpr char kCertificateChanged[] = "Le certificat ne correspond pas à celui de la boutique associée. Vérifiez "
                                       "l’adresse et le certificat sur le PC principal.";
constexpr char kCertificateDate[] = "Le certificat du serveur est expiré ou l’horloge du PC est incorrecte.";
constexpr char kServerRefused[] = "Le serveur a refusé cette opération.";

const QString kSolburyPrefix = QStringLiteral("/integrations/solbury");

bool isPin(const QString& pin) {
    return pin.size() == 64 && std::all_of(pin.begin(), pin.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

// Printable ASCII: anything else (a line break above all) could split or corrupt the request's headers.
void checkHeaderValue(const std::optional<std::string>& token) {
    if (token && !std::all_of(token->begin(), token->end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        throw DomainError("invalid_json", kInvalidJson);
    }
}

// The envelope of a reply body, or a discarded value when it is not JSON as the protocol writes it. The library
// would skip a byte-order mark; the protocol has none. A reply nested deeper than any protocol document is refused
// before it is built: walking it would exhaust the stack.
nlohmann::json parseEnvelope(QByteArray bytes) {
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (isValidUtf8(text) && !text.starts_with("\xEF\xBB\xBF") && withinJsonDepth(text)) {
        return nlohmann::json::parse(text, nullptr, false);
    }
    return nlohmann::json::value_t::discarded;
}

// The reply's own HTTP errors (4xx/5xx) come with a head and a body to read; the rest are transport failures.
bool isHttpStatusError(QNetworkReply::NetworkError error) {
    const int value = static_cast<int>(error);
    return (value >= 201 && value <= 299) || value == QNetworkReply::ProtocolInvalidOperationError ||
           (value >= 401 && value <= 499);
}

// The local server speaks HTTP/1.1 without TLS session tickets or compression; the pin is the only trust.
QSslConfiguration pinnedConfiguration() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // An explicitly set (empty) list: Qt neither trusts nor loads the system roots on demand, so every server
    // certificate fails verification and reaches the pin check.
    tls.setCaCertificates({});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    return tls;
}

void useOpenSslBackend() {
    static const bool done = [] {
        if (QSslSocket::activeBackend() != QStringLiteral("openssl") &&
            QSslSocket::availableBackends().contains(QStringLiteral("openssl"))) {
            QSslSocket::setActiveBackend(QStringLiteral("openssl"));
        }
        return true;
    }();
    (void)done;
}

} // namespace

// The state of one call, shared with the reply's signal handlers.
struct StoreClient::Call {
    QByteArray body;
    bool tooLarge = false;
    bool timedOut = false;
    bool connectTimedOut = false;
    bool sawHandshake = false; // this reply took part in a TLS handshake
    bool sent = false;         // this reply's request went out
};

StoreClient::Timeouts StoreClient::Timeouts::scaled(double factor) const {
    const auto scale = [factor](std::chrono::milliseconds value) {
        return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(value.count() * factor)));
    };
    return {scale(connect), scale(health), scale(standard), scale(solbury), scale(call)};
}

StoreClient::StoreClient(const QString& serverAddress, const QString& certificatePin,
                         std::shared_ptr<const Clock> clock, QObject* parent)
    : QObject(parent), _clock(clock ? std::move(clock) : SystemClock::shared()) {
    const QUrl url(serverAddress, QUrl::StrictMode);
    if (!url.isValid()) {
        throw FormatError("not a URI: " + toUtf8(url.errorString()));
    }
    // User information is refused even when empty ("https://@host"): the authority must be a host and a port.
    const qsizetype authorityStart = serverAddress.indexOf(QStringLiteral("//"));
    qsizetype authorityEnd = serverAddress.size();
    for (const QChar stop : {u'/', u'?', u'#'}) {
        const auto at = serverAddress.indexOf(stop, authorityStart < 0 ? 0 : authorityStart + 2);
        if (at >= 0) {
            authorityEnd = std::min(authorityEnd, at);
        }
    }
    const bool hasUserInfo =
        authorityStart >= 0 && serverAddress.mid(authorityStart + 2, authorityEnd - authorityStart - 2).contains(u'@');
    if (url.host().isEmpty() || hasUserInfo || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !(url.path().isEmpty() || url.path() == QStringLiteral("/"))) {
        throw DomainError("invalid_server_url", kInvalidServerUrl);
    }
    if (url.scheme() != QStringLiteral("https") || !isPin(certificatePin)) {
        throw DomainError("tls_required", kTlsRequired);
    }

    _base = url.adjusted(QUrl::RemovePath);
    _pin = certificatePin.toLower();

    useOpenSslBackend();
    _manager = new QNetworkAccessManager(this);
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // A shop's own server on its own network: never through a proxy.
    _manager->setProxy(QNetworkProxy::NoProxy);
    _manager->setCookieJar(nullptr);
}

StoreClient::~StoreClient() {
    // Calls still in flight end now, while the client is whole, rather than never.
    close();
    // The worker's calls end, and its thread with them.
    _worker.reset();
}

void StoreClient::setDeviceToken(std::optional<std::string> token) {
    checkHeaderValue(token);
    _deviceToken = std::move(token);
}

void StoreClient::setEmployeeSession(std::optional<std::string> token) {
    checkHeaderValue(token);
    _employeeSession = std::move(token);
}

std::chrono::milliseconds StoreClient::timeoutFor(const QString& method, const QString& path) const {
    if (path.startsWith(kSolburyPrefix)) {
        return _timeouts.solbury;
    }
    if (method == QStringLiteral("GET") && path == QStringLiteral("/health")) {
        return _timeouts.health;
    }
    return _timeouts.standard;
}

QCoro::Task<nlohmann::json> StoreClient::get(QString path) {
    const auto timeout = timeoutFor(QStringLiteral("GET"), path);
    co_return co_await request(QStringLiteral("GET"), std::move(path), timeout);
}

QCoro::Task<nlohmann::json> StoreClient::post(QString path, nlohmann::json body) {
    const auto timeout = timeoutFor(QStringLiteral("POST"), path);
    co_return co_await request(QStringLiteral("POST"), std::move(path), timeout, std::move(body));
}

QCoro::Task<StoreClient::SizedData> StoreClient::getSized(QString path) {
    const auto timeout = timeoutFor(QStringLiteral("GET"), path);
    co_return co_await sizedRequest(QStringLiteral("GET"), std::move(path), timeout, std::nullopt);
}

QCoro::Task<StoreClient::SizedData> StoreClient::getUnlessKnown(QString path, std::string known) {
    const auto timeout = timeoutFor(QStringLiteral("GET"), path);
    co_return co_await sizedRequest(QStringLiteral("GET"), std::move(path), timeout, std::nullopt, std::move(known));
}

nlohmann::json StoreClient::heldData(const QByteArray& body) {
    nlohmann::json envelope = parseEnvelope(body);
    if (!envelope.is_object()) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    const auto data = envelope.find("data");
    if (data == envelope.end() || !data->is_object()) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    return std::move(*data);
}

bool StoreClient::recordServerTimeText(std::string_view value) {
    if (!isValidUtf8(value)) {
        return false;
    }
    nlohmann::json time = nlohmann::json::parse(value, nullptr, false);
    if (!time.is_string()) {
        return false;
    }
    recordServerTime(nlohmann::json{{"server_time", std::move(time)}});
    return true;
}

QCoro::Task<> StoreClient::onWorker(WorkerJob job) {
    if (_closed) {
        throwConnectionFailure("server_connection_closed");
    }
    if (!_worker) {
        _worker = std::make_unique<client_internal::StoreClientWorker>(_base, _pin, _clock);
    }
    client_internal::WorkerSettings settings;
    settings.deviceToken = _deviceToken;
    settings.employeeSession = _employeeSession;
    settings.timeouts = _timeouts;
    QPointer<StoreClient> self(this);
    const auto sessionAtStart = _employeeSession;
    const std::exception_ptr failure = co_await _worker->run(std::move(job), std::move(settings));
    if (!failure) {
        co_return;
    }
    if (self && !self->_closed) {
        self->reportFailure(failure, sessionAtStart);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<ProductImageData> StoreClient::productImage(std::string hash) {
    // The hash becomes part of the request path: only a plain digest is ever asked for.
    const bool digest = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
    if (!digest) {
        throw DomainError("invalid_product_image", "Image produit invalide.");
    }
    const nlohmann::json data = co_await get(QStringLiteral("/catalog/images/") + QString::fromStdString(hash));
    co_return ProductImageData::fromJson(data, hash);
}

std::optional<QDateTime> StoreClient::trustedServerTime() const {
    if (!_serverTimeMicros) {
        return std::nullopt;
    }
    return fromUtcMicros(*_serverTimeMicros + (_clock->monotonicMicros() - _serverTimeMonotonic));
}

std::optional<StoreClient::ServerTimeMark> StoreClient::serverTimeMark() const {
    if (!_serverTimeMicros) {
        return std::nullopt;
    }
    return ServerTimeMark{*_serverTimeMicros, _serverTimeMonotonic};
}

void StoreClient::takeServerTime(ServerTimeMark mark) {
    if (_serverTimeMicros && _serverTimeMonotonic > mark.monotonicMicros) {
        return;
    }
    _serverTimeMicros = mark.utcMicros;
    _serverTimeMonotonic = mark.monotonicMicros;
}

void StoreClient::endCalls() {
    _closed = true;
    const auto replies = _inFlight;
    for (const auto& reply : replies) {
        if (reply) {
            reply->abort();
        }
    }
}

void StoreClient::close() {
    if (_closed) {
        return;
    }
    const auto replies = _inFlight;
    endCalls();
    // Letting the connections go waits for Qt's network thread, which may be waiting for this thread at that very
    // moment (a new connection's certificate is checked here): what it asked of the calls just ended is answered
    // first. Otherwise the two wait for each other for five seconds, and that thread's objects are never freed. A
    // handshake that reaches its certificate only after this point still meets that wait.
    for (const auto& reply : replies) {
        if (reply) {
            QCoreApplication::sendPostedEvents(reply, QEvent::MetaCall);
        }
    }
    if (_manager) {
        _manager->clearConnectionCache();
    }
    if (_worker) {
        _worker->close();
    }
}

QUrl StoreClient::endpoint(const QString& path) const {
    return _base.resolved(QUrl(QStringLiteral("/api/v1") + path, QUrl::TolerantMode));
}

bool StoreClient::acceptPeer(const QSslCertificate& certificate, const QUrl& url) {
    const bool sameServer =
        url.host().compare(_base.host(), Qt::CaseInsensitive) == 0 && url.port(443) == _base.port(443);
    const QByteArray der = certificate.isNull() ? QByteArray() : certificate.toDer();
    const auto digest = QString::fromStdString(crypto::toHex(crypto::sha256(std::string_view(der.data(), der.size()))));
    if (!sameServer || der.isEmpty() || digest != _pin) {
        _certificateFailure.emplace("server_certificate_changed", kCertificateChanged, false);
        qCWarning(lcClient) << "server certificate does not match the pin of" << _base.host();
        return false;
    }
    const QDateTime now = _clock->nowUtc();
    if (!(now > certificate.effectiveDate() && now < certificate.expiryDate())) {
        _certificateFailure.emplace("server_certificate_date", kCertificateDate, false);
        qCWarning(lcClient) << "server certificate outside its validity dates";
        return false;
    }
    return true;
}

void StoreClient::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    // The pinned certificate is the only trust: once it matches, exactly this reply's errors are ignored.
    if (acceptPeer(reply->sslConfiguration().peerCertificate(), reply->url())) {
        reply->ignoreSslErrors(errors);
    }
}

void StoreClient::throwConnectionFailure(const char* code) const {
    if (_certificateFailure) {
        throw *_certificateFailure;
    }
    if (std::string_view(code) == "server_unreachable") {
        throw StoreConnectionFailure("server_unreachable", kServerUnreachable, true);
    }
    throw StoreConnectionFailure("server_connection_closed", kConnectionClosed, true);
}

void StoreClient::recordServerTime(const nlohmann::json& envelope) {
    const auto it = envelope.find("server_time");
    if (it == envelope.end() || !it->is_string()) {
        return;
    }
    const auto parsed = parseIsoTime(it->get_ref<const std::string&>(), _clock->localZone());
    // A time without a zone designator could be any zone's: it is not evidence of the server's clock.
    if (!parsed || !parsed->hasZone) {
        return;
    }
    _serverTimeMicros = parsed->utcMicros;
    _serverTimeMonotonic = _clock->monotonicMicros();
}

QCoro::Task<nlohmann::json> StoreClient::request(QString method, QString path, std::chrono::milliseconds timeout,
                                                 std::optional<nlohmann::json> body) {
    SizedData reply = co_await sizedRequest(std::move(method), std::move(path), timeout, std::move(body));
    co_return std::move(reply.data);
}

QCoro::Task<StoreClient::SizedData> StoreClient::sizedRequest(QString method, QString path,
                                                              std::chrono::milliseconds timeout,
                                                              std::optional<nlohmann::json> body,
                                                              std::optional<std::string> known) {
    QPointer<StoreClient> self(this);
    const auto sessionAtStart = _employeeSession;
    std::exception_ptr failure;
    try {
        co_return co_await requestStep(std::move(method), std::move(path), timeout, std::move(body), std::move(known));
    } catch (...) {
        failure = std::current_exception();
    }
    // A client its owner closed no longer reports to it: the owner ended those calls itself.
    if (self && !self->_closed) {
        self->reportFailure(failure, sessionAtStart);
    }
    std::rethrow_exception(failure);
}

void StoreClient::reportFailure(std::exception_ptr failure, const std::optional<std::string>& sessionAtStart) {
    if (!_onFailure) {
        return;
    }
    const auto notify = [this](const DomainError& error) {
        const auto callback = _onFailure;
        try {
            callback(error);
        } catch (const std::exception& e) {
            qCWarning(lcClient) << "failure callback threw:" << e.what();
        } catch (...) {
            qCWarning(lcClient) << "failure callback threw";
        }
    };
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        const auto& code = error.code();
        if (code == "session_expired" && sessionAtStart != _employeeSession) {
            return; // about a session that has ended meanwhile: it must not end the new one
        }
        if (code == "database_unavailable" || code == "session_expired" || code == "device_unauthorized") {
            notify(error);
        }
    } catch (const StoreConnectionFailure& error) {
        notify(error);
    } catch (...) {
    }
}

QCoro::Task<StoreClient::SizedData> StoreClient::requestStep(QString method, QString path,
                                                             std::chrono::milliseconds timeout,
                                                             std::optional<nlohmann::json> body,
                                                             std::optional<std::string> known) {
    // A body may carry a code, a password or a token: once the call has ended, however it ended (refused before
    // it was sent included), our copies of it are overwritten (the access manager's own copy is out of reach).
    QByteArray payload;
    const SentBodyWipe sentBodyWipe{payload, body};
    if (method != QStringLiteral("GET") && method != QStringLiteral("POST")) {
        throw std::invalid_argument("StoreClient: only GET and POST are used");
    }
    if (_closed) {
        throwConnectionFailure("server_connection_closed");
    }
    if (body) {
        std::string canonical = canonicalJson(*body);
        payload = QByteArray(canonical.data(), static_cast<qsizetype>(canonical.size()));
        crypto::wipe(canonical);
    }

    QNetworkRequest request(endpoint(path));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setSslConfiguration(pinnedConfiguration());
    request.setRawHeader("accept", "application/json");
    request.setRawHeader("content-type", "application/json");
    // Uncompressed, so that the size cap counts the bytes that actually travel.
    request.setRawHeader("accept-encoding", "identity");
    if (_deviceToken) {
        request.setRawHeader("authorization", "Bearer " + QByteArray::fromStdString(*_deviceToken));
    }
    if (_employeeSession) {
        request.setRawHeader("x-employee-session", QByteArray::fromStdString(*_employeeSession));
    }

    // One limit for the whole call, a request sent again included.
    const QDeadlineTimer callDeadline(_timeouts.call, Qt::PreciseTimer);
    std::shared_ptr<Call> call;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant statusAttribute;
    QPointer<StoreClient> self(this);
    for (bool resent = false;; resent = true) {
        QNetworkReply* reply = nullptr;
        if (method == QStringLiteral("POST")) {
            reply = _manager->post(request, payload);
        } else if (body) {
            reply = _manager->sendCustomRequest(request, "GET", payload);
        } else {
            reply = _manager->get(request);
        }
        _inFlight.append(QPointer<QNetworkReply>(reply));

        call = std::make_shared<Call>();
        // The head must come within the time-out, then each piece of the body within the same time-out again.
        // Precise timers: a coarse one may fire up to 5 % early and refuse a reply that came in time.
        auto* progressTimer = new QTimer(reply);
        progressTimer->setObjectName(QString::fromLatin1("progressTimeOut"));
        progressTimer->setTimerType(Qt::PreciseTimer);
        progressTimer->setSingleShot(true);
        progressTimer->setInterval(timeout);
        auto* connectTimer = new QTimer(reply);
        connectTimer->setObjectName(QString::fromLatin1("connectTimeOut"));
        connectTimer->setTimerType(Qt::PreciseTimer);
        connectTimer->setSingleShot(true);
        connectTimer->setInterval(_timeouts.connect);
        auto* callTimer = new QTimer(reply);
        callTimer->setObjectName(QString::fromLatin1("callTimeOut"));
        callTimer->setTimerType(Qt::PreciseTimer);
        callTimer->setSingleShot(true);
        callTimer->setInterval(
            std::max(std::chrono::milliseconds(1),
                     std::chrono::duration_cast<std::chrono::milliseconds>(callDeadline.remainingTimeAsDuration())));

        connect(progressTimer, &QTimer::timeout, reply, [call, reply] {
            call->timedOut = true;
            reply->abort();
        });
        connect(connectTimer, &QTimer::timeout, reply, [call, reply] {
            call->connectTimedOut = true;
            reply->abort();
        });
        connect(callTimer, &QTimer::timeout, reply, [call, reply] {
            call->timedOut = true;
            reply->abort();
        });
        // Only a new connection starts the connection clock; a kept-alive one is already there.
        connect(reply, &QNetworkReply::socketStartedConnecting, connectTimer, qOverload<>(&QTimer::start));
        connect(reply, &QNetworkReply::requestSent, connectTimer, [call, connectTimer] {
            call->sent = true;
            connectTimer->stop();
        });
        connect(reply, &QNetworkReply::sslErrors, this, [this, call, reply](const QList<QSslError>& errors) {
            call->sawHandshake = true;
            onSslErrors(reply, errors);
        });
        connect(reply, &QNetworkReply::encrypted, this, [this, call, reply, connectTimer] {
            call->sawHandshake = true;
            connectTimer->stop();
            // A handshake Qt found flawless (it should never, with no trusted roots) still has to match the pin.
            if (!acceptPeer(reply->sslConfiguration().peerCertificate(), reply->url())) {
                reply->abort();
            }
        });
        connect(reply, &QNetworkReply::metaDataChanged, reply, [progressTimer, connectTimer] {
            connectTimer->stop();
            progressTimer->start();
        });
        connect(reply, &QNetworkReply::readyRead, reply, [call, reply, progressTimer] {
            if (call->body.size() + reply->bytesAvailable() > maxResponseBytes) {
                call->tooLarge = true;
                reply->abort();
                return;
            }
            call->body += reply->readAll();
            progressTimer->start();
        });
        progressTimer->start();
        callTimer->start();

        co_await reply;

        // Everything the outcome needs is read from the reply now, before anything else may run.
        progressTimer->stop();
        connectTimer->stop();
        callTimer->stop();
        error = reply->error();
        statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!call->tooLarge && reply->isOpen()) {
            if (call->body.size() + reply->bytesAvailable() > maxResponseBytes) {
                call->tooLarge = true;
            } else {
                call->body += reply->readAll();
            }
        }
        reply->disconnect();
        reply->deleteLater();
        if (!self) {
            throw StoreConnectionFailure("server_connection_closed", kConnectionClosed, true);
        }
        _inFlight.removeIf([reply](const QPointer<QNetworkReply>& p) { return p.isNull() || p.data() == reply; });

        // A call that timed out during its TLS handshake leaves that handshake running in Qt, which hands its
        // failure to the next request queued for the server, a request that never had a handshake of its own.
        // That request is sent once more, on a fresh connection; nothing of it has left the register.
        if ((call->timedOut || call->connectTimedOut) && !call->sawHandshake && !call->sent) {
            _abandonedHandshake = true;
        }
        if (error == QNetworkReply::SslHandshakeFailedError && !call->sawHandshake && !call->timedOut &&
            !call->connectTimedOut && _abandonedHandshake && !resent && !_closed) {
            _abandonedHandshake = false;
            continue;
        }
        break;
    }

    const QByteArray bytes = std::move(call->body);
    if (call->tooLarge) {
        throw DomainError("response_too_large", kResponseTooLarge);
    }
    if (call->timedOut) {
        if (path.startsWith(kSolburyPrefix)) {
            throw DomainError("qvo_request_pending", kQvoRequestPending, true);
        }
        throw StoreConnectionFailure("server_timeout", kServerTimeout, true);
    }
    if (call->connectTimedOut) {
        throwConnectionFailure("server_unreachable");
    }
    if (error != QNetworkReply::NoError && !(isHttpStatusError(error) && statusAttribute.isValid())) {
        qCInfo(lcClient) << "request to" << path.section(u'?', 0, 0) << "failed:" << error;
        if (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::OperationCanceledError) {
            throwConnectionFailure("server_connection_closed");
        }
        throwConnectionFailure("server_unreachable");
    }

    const int status = statusAttribute.toInt();
    const auto size = static_cast<std::int64_t>(bytes.size());
    std::string digest;
    if (known) {
        // A catalogue page that did not change since the last round comes back with only its time moved: its
        // hundreds of products are not parsed again.
        std::optional<ReplyDigest> made =
            replyDigest(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (made) {
            digest = std::move(made->digest);
            if (status == 200 && !known->empty() && digest == *known &&
                (made->serverTime.empty() || recordServerTimeText(made->serverTime))) {
                SizedData reply{nlohmann::json(), size, std::move(digest), bytes};
                co_return reply;
            }
        }
    }
    nlohmann::json envelope = parseEnvelope(bytes);
    if (envelope.is_discarded()) {
        throw StoreConnectionFailure("server_protocol", kServerProtocol, false);
    }
    if (!envelope.is_object()) {
        throw DomainError("invalid_json", kInvalidJson);
    }

    const auto statusField = envelope.find("status");
    if (status == 200 && statusField != envelope.end() && statusField->is_string() &&
        statusField->get_ref<const std::string&>() == "ok") {
        recordServerTime(envelope);
        const auto data = envelope.find("data");
        if (data == envelope.end() || !data->is_object()) {
            throw DomainError("invalid_json", kInvalidJson);
        }
        SizedData reply{std::move(*data), size, std::move(digest), {}};
        co_return reply;
    }

    const auto textField = [&envelope](const char* key) -> std::optional<std::string> {
        const auto it = envelope.find(key);
        if (it != envelope.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
        return std::nullopt;
    };
    const auto retryable = envelope.find("retryable");
    throw ApiFailure(textField("error_code").value_or("server_error"), textField("message").value_or(kServerRefused),
                     retryable != envelope.end() && retryable->is_boolean() && retryable->get<bool>(), status);
}

namespace client_internal {

QSslConfiguration pinnedTlsConfiguration() {
    return pinnedConfiguration();
}

bool isHttpStatusReply(QNetworkReply::NetworkError error) {
    return isHttpStatusError(error);
}

const char* connectionClosedMessage() {
    return kConnectionClosed;
}

} // namespace client_internal

} // namespace tlr
