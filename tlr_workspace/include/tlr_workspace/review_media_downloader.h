#pragma once

#include "tlr_domain/lifetime.h"
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

class QSslSocket;

namespace tlr {

// A refused or broken review media transfer. Deliberately not a DomainError: the reviews cache turns every one
// into a failure mark, and the user never reads these texts.
class ReviewMediaFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The HTTP exchange went wrong (status, headers, size, type, redirects).
class ReviewMediaHttpError : public ReviewMediaFailure {
public:
    using ReviewMediaFailure::ReviewMediaFailure;
};
// Name resolution, connection, TLS or a time limit went wrong.
class ReviewMediaSocketError : public ReviewMediaFailure {
public:
    using ReviewMediaFailure::ReviewMediaFailure;
};

// True for public unicast addresses only: never this machine, the shop's network, shared or reserved ranges.
bool reviewPublicAddress(const QHostAddress& address);

// Fetches review media straight from public HTTPS hosts: port 443 only, its own name resolution with every
// address checked, connections to the checked address (never to the name), no proxy, redirects followed by hand
// and checked again, fixed time limits, a size limit and a list of accepted content types.
class ReviewMediaDownloader : public QObject {
    Q_OBJECT
public:
    // Resolves a host name.
    using Lookup = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;
    // Opens one TCP connection to the address; the socket is handed over, connected, not yet encrypted.
    using Connect = std::function<QCoro::Task<QSslSocket*>(QHostAddress address, quint16 port)>;

    struct Limits {
        std::chrono::milliseconds lookup{10'000};
        std::chrono::milliseconds open{15'000};
        std::chrono::milliseconds connect{5'000};
        std::chrono::milliseconds handshake{8'000};
        std::chrono::milliseconds head{20'000};
        std::chrono::milliseconds chunk{20'000};
    };

    static constexpr std::int64_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr int kMaxRedirects = 3;
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

    explicit ReviewMediaDownloader(QObject* parent = nullptr);
    ~ReviewMediaDownloader() override;

    // The seams; the defaults are the system's resolution, a direct TCP connection and the system's CAs.
    void setLookup(Lookup lookup) { _lookup = std::move(lookup); }
    void setConnect(Connect connect) { _connect = std::move(connect); }
    void setCaCertificates(QList<QSslCertificate> certificates) { _caCertificates = std::move(certificates); }
    void setLimits(Limits limits) { _limits = limits; }

    // Downloads one media file of at most `maxBytes` (1 .. 16 MiB).
    QCoro::Task<QByteArray> call(std::string url, std::int64_t maxBytes);
    // Stops at once: running downloads fail, later calls are refused.
    void close();
    bool closed() const noexcept { return _closed; }

    // A direct TCP connection (proxies off) within the time limit; the default `connect`, for tests to reuse.
    static QCoro::Task<QSslSocket*> openTcp(QHostAddress address, quint16 port, std::chrono::milliseconds limit);

    // Diagnostics for tests: sockets alive, clients registered, and how often the defaults were used.
    int liveSockets() const noexcept { return *_liveSockets; }
    std::size_t clientCount() const noexcept { return _clients.size(); }
    static int defaultSeamUses() noexcept;

    struct Client;

private:
    QUrl target(const QString& text) const;
    QCoro::Task<QSslSocket*> connection(std::shared_ptr<Client> client, QUrl url);
    QCoro::Task<QByteArray> attempt(std::shared_ptr<Client> client, QUrl url, std::int64_t maxBytes, int index,
                                    std::shared_ptr<QUrl> next);

    Lookup _lookup;
    Connect _connect;
    QList<QSslCertificate> _caCertificates;
    Limits _limits;
    std::set<std::shared_ptr<Client>> _clients;
    std::shared_ptr<int> _liveSockets = std::make_shared<int>(0);
    bool _closed = false;
    Lifetime _lifetime;
};

} // namespace tlr
