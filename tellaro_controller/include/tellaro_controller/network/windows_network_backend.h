#pragma once

#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_inspection.h"
#include "tellaro_controller/network/network_operation.h"
#include "tellaro_controller/network/network_platform.h"
#include "tellaro_controller/process_launcher.h"
#include "tlr_domain/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tlr {

// The SHA-256 (lower-case hex) of the canonical text of the bundled network script, fixed at build time.
std::string_view networkScriptDigest();

// The script text as it is hashed and run: one leading U+FEFF removed, every CR LF made LF.
QString canonicalNetworkScript(const QString& text);
// Standard base64 of the UTF-8 bytes, with its "=" padding.
std::string _b64(const QString& text);
// Base64 of the UTF-16LE code units, the form Windows PowerShell takes for -EncodedCommand.
std::string networkEncodedCommand(const QString& text);
// The PowerShell text that hashes the script file, checks the digest and runs the file's own bytes in the
// given mode ("Inspect", "Apply" or "Rollback"); network_invalid_identity for a bad mode or request hash.
QString networkBootstrap(const QString& scriptPath, const std::string& mode, const std::string& operationId = {},
                         const std::string& requestHash = {}, const QString& requestPath = {});
// The PowerShell text that runs the encoded command elevated, through the administrator prompt, and prints
// one reply line; network_invalid_identity for a command that is not base64 of at most 8 000 characters.
QString networkElevationCommand(const std::string& encodedCommand);

// Changes the Windows network settings of this PC through the network script, run as a fresh Windows
// PowerShell process: not elevated to read the adapters, elevated to apply a change or retry a restore.
// Keeps nothing in memory: every call works from the files of the working folder.
class WindowsNetworkBackend {
public:
    struct Environment {
        std::shared_ptr<ProcessLauncher> launcher = std::make_shared<SystemProcessLauncher>();
        // The application-support folder; the working folder "network-assistant" goes under it.
        std::function<QString()> supportDirectory;
        std::function<std::optional<QString>()> systemDirectory = platformSystemDirectory;
        std::function<QByteArray()> scriptAsset = bundledNetworkScript;
        std::shared_ptr<const NetworkRecoveryFiles> recoveryFiles = std::make_shared<SystemRecoveryFiles>();
        std::shared_ptr<const Clock> clock = SystemClock::shared();
        std::chrono::milliseconds inspectTimeout{30'000};
        // The outer PowerShell waits for the elevated one, which lasts while a change awaits its decision.
        std::chrono::milliseconds elevatedTimeout{20 * 60'000};
    };

    // The platform's launcher, folders and files; the working folder under desktopSupportDirectory.
    WindowsNetworkBackend();
    explicit WindowsNetworkBackend(Environment environment);

    QCoro::Task<NetworkInspection> inspect();
    // Validates the draft; a DHCP request on an adapter already automatic gives an unchanged operation
    // without any prompt; otherwise the elevated change, already launching.
    QCoro::Task<std::shared_ptr<NetworkOperation>> begin(NetworkDraft draft);
    QCoro::Task<std::shared_ptr<WindowsNetworkOperation>> beginElevated(NetworkDraft draft);
    // Relaunches the script in mode Rollback for an operation whose restore failed or whose script stopped
    // answering (`stale`); network_busy otherwise.
    QCoro::Task<> retryRestore(std::shared_ptr<NetworkOperation> operation);
    // Opens the Windows network connections panel.
    void openSettings();
    // The last change requested on this PC, polled once; none when there is none.
    QCoro::Task<std::shared_ptr<WindowsNetworkOperation>> lastOperation();

    // The working folder, created with its parents.
    QString _support() const;
    // The verified working copy of the script; network_helper_changed when the bundled script differs.
    QString _helper() const;
    // The system folder's powershell.exe; network_windows_required without a drive path.
    QString _powershell() const;
    QCoro::Task<ProcessResult> _run(QString script, std::chrono::milliseconds timeout);
    // Throws network_busy while the last change is unfinished or its restore failed.
    QCoro::Task<> _verifyPreviousOperation();

    const Environment& environment() const { return _environment; }

private:
    WindowsNetworkOperation::Start elevatedStart(const QString& bootstrap) const;
    std::shared_ptr<WindowsNetworkOperation> readLastOperation() const;
    void verifyPreviousNow() const;

    Environment _environment;
};

} // namespace tlr
