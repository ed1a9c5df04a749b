#pragma once

// Stand-ins for the network change's platform, for tests: the recovery root's files under a test folder,
// and a Windows PowerShell that plays the network script.

#include "tellaro_controller/network/network_platform.h"
#include "tellaro_controller/process_launcher.h"
#include "tlr_domain/clock.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// The recovery root's files kept under a local folder: "D:\Data\x" is "<root>/D/Data/x".
class RootedRecoveryFiles final : public NetworkRecoveryFiles {
public:
    explicit RootedRecoveryFiles(QString root) : _root(std::move(root)) {}

    // FormatError for anything but a drive path.
    QString localPath(const QString& windowsPath) const;
    std::optional<QByteArray> read(const QString& windowsPath, std::int64_t limit) const override;
    // Creates the folders on the way.
    void write(const QString& windowsPath, const QByteArray& bytes) const;

private:
    QString _root;
};

// A ProcessLauncher that answers as Windows PowerShell running the network script would. It takes only the
// system folder's powershell.exe with its six arguments, decodes -EncodedCommand, and accepts the elevation
// text and the bootstrap only in their exact forms (anything else is listed in `refusedCommands` and ends
// with exit code 1). The bootstrap hashes the script file as the real one does; then the script is played:
// Inspect prints `inspection`; Apply checks request.json against -ExpectedHash, writes state.json
// "prepared" then "pending" with a deadline, and waits for a matching control.json ("committed" on confirm,
// "restored" on rollback or once `decisionWait` has passed); Rollback writes "restored" or "restore_failed".
class PowerShellSimulator final : public ProcessLauncher {
public:
    enum class Prompt { accept, refuse, garbledReply, neverEnds };

    struct Run {
        QString program;
        QStringList arguments;
        // "Elevate" for the outer elevation command, else the bootstrap's mode.
        QString mode;
        bool killed = false;
    };

    PowerShellSimulator(QString powershell, std::shared_ptr<RootedRecoveryFiles> files,
                        std::shared_ptr<const Clock> clock);

    void startDetached(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory = {}) override;
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override;

    // What Inspect prints; its "recovery_root" is where Apply and Rollback keep state.json.
    nlohmann::json inspection;
    // Printed by Inspect in place of the inspection.
    std::optional<QByteArray> inspectOutput;
    // Inspect ends with this exit code and standard error instead.
    std::optional<std::pair<int, std::string>> inspectFailure;
    bool inspectNeverEnds = false;
    // How the administrator prompt goes.
    Prompt prompt = Prompt::accept;
    // The adapter's settings once changed ("current" of state.json); by default the requested address, /24.
    nlohmann::json appliedSettings;
    std::chrono::milliseconds decisionWait{15'000};
    bool rollbackSucceeds = true;
    // Called once the bootstrap is about to read the script file.
    std::function<void(const QString& scriptPath)> beforeScriptRead;

    std::vector<Run> runs;
    // Runs not yet ended (a test lets them end before its folder goes).
    int running = 0;
    std::vector<QString> refusedCommands;
    struct Detached {
        QString program;
        QStringList arguments;
    };
    std::vector<Detached> detached;

private:
    struct Bootstrap {
        QString scriptPath;
        QString digest;
        QString requestPath;
        QString mode;
        QString requestHash;
        QString operationId;
    };

    static std::optional<Bootstrap> readBootstrap(const QString& text);
    static std::optional<QString> readElevation(const QString& text);
    QCoro::Task<ProcessResult> playBootstrap(Bootstrap bootstrap);
    QCoro::Task<ProcessResult> playApply(Bootstrap bootstrap);
    ProcessResult playRollback(const Bootstrap& bootstrap);
    QString stateFile(const std::string& operationId) const;
    void writeState(const std::string& operationId, const nlohmann::json& state) const;

    QString _powershell;
    std::shared_ptr<RootedRecoveryFiles> _files;
    std::shared_ptr<const Clock> _clock;
};

} // namespace tlr
