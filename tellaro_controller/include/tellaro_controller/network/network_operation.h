#pragma once

#include "tellaro_controller/network/network_platform.h"
#include "tellaro_controller/process_launcher.h"
#include "tlr_domain/clock.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tlr {

// How long a request that never started may wait for the administrator prompt: until 60 s after its
// expires_at, at most 360 s, measured from when the operation object is made.
class NetworkLaunchWait {
public:
    // expires_at must be an ISO-8601 text (FormatError otherwise).
    NetworkLaunchWait(const nlohmann::json& request, const Clock& clock);

    std::chrono::milliseconds limit() const { return _limit; }
    // None for the first 30 s, then "network_authorization_delayed", and "network_request_expired" once the
    // limit is reached.
    std::optional<std::string> issueAfter(std::chrono::milliseconds elapsed) const;

private:
    std::chrono::milliseconds _limit{0};
};

// One requested change of the Windows network settings, followed through the files the network script
// writes. Observable: `changed` fires after every poll and at the end of a launch (never after dispose).
class NetworkOperation : public QObject {
    Q_OBJECT
public:
    ~NetworkOperation() override = default;

    virtual const nlohmann::json& request() const = 0;
    // The adapter's settings after the change (as the script last reported them), or null.
    virtual const nlohmann::json& current() const = 0;
    virtual const std::string& status() const = 0;
    virtual const std::optional<std::string>& errorCode() const = 0;
    virtual const std::optional<QDateTime>& deadline() const = 0;
    virtual QString backupDirectory() const = 0;
    virtual bool hasBackup() const = 0;

    // committed, unchanged, restored, failed, cancelled or restore_failed.
    bool terminal() const;
    bool pending() const { return status() == "pending"; }
    // The script stopped answering: still "prepared", "applying" or "pending" more than ten minutes after its
    // deadline (or, before the script set one, after the request's expires_at). Such a change never ends by
    // itself; only a restore run brings the adapter back to a known state.
    virtual bool stale() const { return false; }
    // The address at which the store server answers after the change: the one usable private address of the
    // adapter, with the request's port; none when it cannot be told. An address entry that is not an object
    // fails with invalid_json.
    std::optional<QString> serverUrl() const;

    // Refreshes the fields from the script's files; notifies at its end, also when it fails.
    virtual QCoro::Task<> poll() = 0;
    // "confirm" or "rollback" of a pending change; network_busy otherwise.
    virtual QCoro::Task<> decide(std::string action) = 0;
    // No notification after this; the work under way goes on.
    virtual void dispose() = 0;

Q_SIGNALS:
    void changed();

protected:
    NetworkOperation() = default;
};

// A change that needs nothing: automatic addressing is already active on the adapter.
class NetworkUnchangedOperation final : public NetworkOperation {
    Q_OBJECT
public:
    NetworkUnchangedOperation(nlohmann::json request, nlohmann::json current);

    const nlohmann::json& request() const override { return _request; }
    const nlohmann::json& current() const override { return _current; }
    const std::string& status() const override { return _status; }
    const std::optional<std::string>& errorCode() const override { return _errorCode; }
    const std::optional<QDateTime>& deadline() const override { return _deadline; }
    QString backupDirectory() const override { return {}; }
    bool hasBackup() const override { return false; }

    QCoro::Task<> poll() override;
    QCoro::Task<> decide(std::string action) override;
    void dispose() override {}

private:
    nlohmann::json _request;
    nlohmann::json _current;
    std::string _status = "unchanged";
    std::optional<std::string> _errorCode;
    std::optional<QDateTime> _deadline;
};

// A change carried out by the elevated network script. Shared: whoever follows it (a screen, the launch in
// the background) holds a reference, so a launch that ends after its screen closed still records its end.
class WindowsNetworkOperation final : public NetworkOperation,
                                      public std::enable_shared_from_this<WindowsNetworkOperation> {
    Q_OBJECT
public:
    // Runs the elevated script and gives the finished process's result.
    using Start = std::function<QCoro::Task<ProcessResult>()>;

    static constexpr std::int64_t stateFileLimit = 65'536;

    // requestHash names the request in every file; operationDirectory is the folder of request.json.
    static std::shared_ptr<WindowsNetworkOperation> create(nlohmann::json request, QString recoveryRoot,
                                                           QString operationDirectory, std::string requestHash,
                                                           std::shared_ptr<const NetworkRecoveryFiles> recoveryFiles,
                                                           std::shared_ptr<const Clock> clock);

    const nlohmann::json& request() const override { return _request; }
    const nlohmann::json& current() const override { return _current; }
    const std::string& status() const override { return _status; }
    const std::optional<std::string>& errorCode() const override { return _errorCode; }
    const std::optional<QDateTime>& deadline() const override { return _deadline; }
    QString backupDirectory() const override;
    bool hasBackup() const override { return _hasBackup; }

    const QString& recoveryRoot() const { return _recoveryRoot; }
    const std::string& requestHash() const { return _requestHash; }
    const QString& operationDirectory() const { return _operationDirectory; }
    const NetworkLaunchWait& launchWait() const { return _launchWait; }
    bool stale() const override;

    QCoro::Task<> poll() override;
    QCoro::Task<> decide(std::string action) override;
    void dispose() override { _disposed = true; }

    // Runs the script through `start`, then reads what it left; a prompt refused or a launch that failed
    // becomes the status "cancelled" or "failed", recorded in outcome.json. Never throws.
    QCoro::Task<> launch(Start start);

private:
    friend class WindowsNetworkBackend;

    WindowsNetworkOperation(nlohmann::json request, QString recoveryRoot, QString operationDirectory,
                            std::string requestHash, std::shared_ptr<const NetworkRecoveryFiles> recoveryFiles,
                            std::shared_ptr<const Clock> clock);

    static QCoro::Task<> runLaunch(std::shared_ptr<WindowsNetworkOperation> self, std::shared_ptr<const Start> start);
    void pollNow();
    bool readStateFile();
    bool readOutcomeFile();
    void applyLaunchWait();
    void applyLaunchReply(const ProcessResult& result);
    void writeOutcome() const;
    void notify();

    nlohmann::json _request;
    QString _recoveryRoot;
    QString _operationDirectory;
    std::string _requestHash;
    std::shared_ptr<const NetworkRecoveryFiles> _files;
    std::shared_ptr<const Clock> _clock;
    std::string _status = "preparing";
    std::optional<std::string> _errorCode;
    nlohmann::json _current;
    std::optional<QDateTime> _deadline;
    bool _hasBackup = false;
    bool _polling = false;
    bool _disposed = false;
    std::int64_t _startedMicros;
    NetworkLaunchWait _launchWait;
};

} // namespace tlr
