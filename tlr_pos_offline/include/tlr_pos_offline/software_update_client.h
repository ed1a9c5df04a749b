#pragma once

#include "tlr_contracts/software_update.h"
#include "tlr_domain/clock.h"
#include "tlr_pos_offline/windows_installer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

namespace tlr {

// The HTTP client of one check or one download of the update site: its own access manager (so no connection
// outlives it), the system's certificate authorities, redirects never followed. `close` aborts every reply
// still running and refuses new requests.
class UpdateHttpClient : public QObject {
    Q_OBJECT

public:
    // For tests only: requests for `host` go to 127.0.0.1 on the URL's port with the Host header kept, and the
    // server's certificate must name `host` and chain to one of `authorities`.
    struct LoopbackRoute {
        QString host;
        QList<QSslCertificate> authorities;
    };

    explicit UpdateHttpClient(std::optional<LoopbackRoute> route = std::nullopt, QObject* parent = nullptr);
    ~UpdateHttpClient() override;

    // A GET with these headers (a later header replaces one of the same name); null once closed.
    QNetworkReply* get(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers);
    void close();
    bool closed() const { return _closed; }

private:
    QNetworkAccessManager* _manager = nullptr;
    std::optional<LoopbackRoute> _route;
    bool _closed = false;
};

using UpdateHttpClientFactory = std::function<std::unique_ptr<UpdateHttpClient>()>;

struct SoftwareUpdateTimeouts {
    // For an answer's status and headers.
    std::chrono::milliseconds head{20'000};
    // Between two pieces of a discovery or manifest body.
    std::chrono::milliseconds chunk{20'000};
    // Between two pieces of an installer body.
    std::chrono::milliseconds installerChunk{30'000};
    // The whole installer must arrive within `installerGrace` plus its announced size at this rate: a site
    // that trickles bytes just fast enough to beat the gap above still ends.
    std::int64_t installerFloorBytesPerSecond = 16 * 1024;
    std::chrono::milliseconds installerGrace{120'000};
};

struct SoftwareUpdateServices {
    // The application-support folder.
    std::function<QString()> supportDirectory;
    // Makes the client of one check or download (default: the system's).
    UpdateHttpClientFactory clientFactory;
    std::shared_ptr<const Clock> clock;
    // A whole number from 0 to n − 1 (default: the secure generator).
    std::function<int(int)> randomInt;
    std::shared_ptr<InstallerShell> shell;
    // The publisher's Ed25519 public key (standard base64 of 32 bytes). With a key, only a release carrying
    // its valid signature is downloaded or started; empty leaves the length, digest and format checks alone.
    std::string publisherKey;
    SoftwareUpdateTimeouts timeouts;
};

// The register's client of the public update site: the update site and what it learned in
// "desktop-updates.json" of the application-support folder, the discovery document and the release
// manifest, the check schedule with its back-off, and the download, verification and start of an installer.
// Everything runs on the interface thread; failures are DomainError "update_…" (not retryable),
// StoreConnectionFailure for network errors and time-outs, and "invalid_json" for answers of the wrong shape.
class SoftwareUpdateClient : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t stateFileLimit = 65'536;
    static constexpr std::int64_t answerLimit = 32'768;

    explicit SoftwareUpdateClient(QString platform, SoftwareUpdateServices services = {}, QObject* parent = nullptr);
    ~SoftwareUpdateClient() override;

    QString platform() const { return _platform; }
    QString currentVersion() const { return QString::fromLatin1(softwareCurrentVersion); }
    const nlohmann::json& state() const { return _state; }
    QString statePath() const;
    QString downloadFolder() const;
    // "Tellaro-<version>-<platform>-<12 digits of the digest>.<extension>".
    static QString installerFileName(const SoftwareRelease& release);
    bool requiresSignature() const { return !_services.publisherKey.empty(); }

    // Reads the state file once; a missing, oversized, broken or foreign file leaves the state empty.
    QCoro::Task<> load();
    // Sets or clears the site (an empty text clears it); `automatic` for a site announced by the server,
    // which a manager's choice overrides. "update_site" for an address that breaks the site rule.
    QCoro::Task<> configure(QString site, bool automatic = false);

    std::optional<QUrl> site() const;
    std::optional<QDateTime> nextCheck() const;
    std::optional<QDateTime> lastChecked() const;
    // The stored manifest's release for this platform; with a publisher key, none unless it carries the
    // publisher's valid signature, so a release that would be refused is never offered.
    std::optional<SoftwareRelease> release() const;
    std::optional<SoftwareRelease> available() const;

    // One check of the site; `manual` for a check the user asked for.
    QCoro::Task<> check(bool manual);
    // Fetches the available release's installer into the download folder and gives its path.
    QCoro::Task<QString> download(SoftwareRelease release, std::function<void(std::int64_t, std::int64_t)> onProgress);
    // True when the file is exactly that release's installer (length, SHA-256, format).
    QCoro::Task<bool> validFile(QString file, SoftwareRelease release);
    // Checks the file once more through a held handle (hashed on a worker thread) and starts it with the
    // shell while holding it. A file that fails the check is deleted.
    QCoro::Task<> launch(SoftwareRelease release, QString file);
    // Stops the running download, also while it is still checking an installer already there: it ends with
    // "update_cancelled", asks nothing more of the site and leaves no partial file (a verified installer stays).
    void cancelDownload();
    // The time the whole download of a release may take.
    std::chrono::milliseconds downloadDeadline(const SoftwareRelease& release) const;
    void dispose();

    bool checking() const { return _checking; }
    bool downloading() const { return _downloading; }
    bool disposed() const { return _disposed; }
    std::int64_t generation() const { return _generation; }

private:
    void _save();
    void _clearManifest();
    void _recordCheck(std::int64_t nowMicros);
    void _requireSigned(const SoftwareRelease& release) const;
    std::optional<QDateTime> _time(const char* key) const;
    QCoro::Task<> _check(bool manual);
    QCoro::Task<QString> _download(SoftwareRelease release, std::function<void(std::int64_t, std::int64_t)> onProgress);

    QString _platform;
    SoftwareUpdateServices _services;
    nlohmann::json _state = nlohmann::json::object();
    bool _loaded = false;
    bool _checking = false;
    bool _downloading = false;
    // A download's look at an installer already under its name is under way (before `_downloading`).
    bool _checkingReuse = false;
    bool _cancelRequested = false;
    bool _disposed = false;
    std::int64_t _generation = 0;
    // Shared with the operation that uses it, which keeps it alive until its replies have ended.
    std::shared_ptr<UpdateHttpClient> _downloadClient;
    std::shared_ptr<UpdateHttpClient> _checkClient;
};

} // namespace tlr
