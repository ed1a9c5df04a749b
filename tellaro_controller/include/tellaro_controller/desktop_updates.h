#pragma once

#include "tlr_pos_offline/software_update_client.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tlr {

// Starts a one-shot timer; dropping the handle it gives cancels it.
using UpdateTimerStarter = std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)>;

struct DesktopUpdatesServices {
    // The update client's platform and seams; its application-support folder defaults to the controller's.
    SoftwareUpdateServices client;
    // The publisher's key; none takes the key this build was configured with.
    std::optional<std::string> publisherKey;
    // The automatic check's timer (default: a QTimer).
    UpdateTimerStarter startTimer;
};

// The software update state that the update button, the update dialog and the settings card watch; owned
// by the StoreController, which feeds it the update site its server announces. It owns the update client,
// arms the automatic check, runs the user's check, download and install one at a time each, remembers which
// downloaded file was verified for which release, and keeps the last failure for display. It never downloads
// or installs by itself. Nothing here fails outward but `setSite` for an invalid address.
class DesktopUpdates : public QObject {
    Q_OBJECT

public:
    // The platform whose releases the update client asks for.
    static constexpr const char* platform = "windows-x64";

    explicit DesktopUpdates(DesktopUpdatesServices services = {}, QObject* parent = nullptr);
    ~DesktopUpdates() override;

    // First start with the site the server announces (none: the stored state alone). Runs until it succeeds.
    QCoro::Task<> initialize(std::optional<QString> site);
    // The site the server announces after a refresh; none changes nothing.
    QCoro::Task<> useAutomaticSite(std::optional<QString> site);
    // A manager's site (empty: updates off), then a manual check; "update_site" goes to the caller.
    QCoro::Task<> setSite(QString site);
    QCoro::Task<> check(bool manual = true);
    QCoro::Task<> download();
    // Stops the running download; it ends with "update_cancelled".
    void cancelDownload();
    // A file the client refuses to start is forgotten, so the dialog offers the download again.
    QCoro::Task<> install();
    void dispose();

    SoftwareUpdateClient& client() { return *_client; }
    const SoftwareUpdateClient& client() const { return *_client; }
    bool initialized() const { return _initialized; }
    bool disposed() const { return _disposed; }
    bool checking() const { return _checking; }
    bool downloading() const { return _downloading; }
    bool installing() const { return _installing; }
    const std::exception_ptr& error() const { return _error; }
    const std::optional<QString>& downloadedFile() const { return _downloadedFile; }
    double progress() const { return _progress; }
    bool supported() const;
    std::optional<SoftwareRelease> available() const { return _client->available(); }
    bool canInstall() const;
    // The delay of the armed automatic check, if one is armed.
    std::optional<std::chrono::milliseconds> scheduledDelay() const { return _timer ? _timerDelay : std::nullopt; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> _initialize(std::optional<QString> site);
    void _schedule(bool soon);
    void _notify();
    void _progressed(std::int64_t received, std::int64_t total);

    std::unique_ptr<SoftwareUpdateClient> _client;
    UpdateTimerStarter _startTimer;
    std::function<int(int)> _randomInt;
    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<void> _timer;
    std::optional<std::chrono::milliseconds> _timerDelay;
    bool _disposed = false;
    bool _checking = false;
    bool _downloading = false;
    bool _installing = false;
    bool _initialized = false;
    std::exception_ptr _error;
    std::optional<QString> _downloadedFile;
    std::optional<QString> _downloadedSha256;
    double _progress = 0;
};

} // namespace tlr
