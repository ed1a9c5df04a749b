#pragma once

#include "tellaro_controller/backup_tool.h"
#include "tellaro_controller/process_launcher.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

namespace tlr {

// Starts programs the way the Windows shell does: a program whose manifest asks for administrator rights
// gets its prompt, and a prompt the user refuses ends `run` with the exit code 1223 (`startDetached` fails
// with "process_start"). Elsewhere it is the system launcher.
class ShellToolLauncher final : public ProcessLauncher {
public:
    void startDetached(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory = {}) override;
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override;
};

// The exit code of a run whose administrator prompt was refused.
inline constexpr int kElevationCancelledExitCode = 1223;

// One of the separate Windows tools of the installation, found in the folder that holds the program's own
// folder: the server repair tool and the register pairing tool. Like the backup tool, every start goes through
// the tool-trust check first; a tool that fails it is never started.
class SiblingTool {
public:
    static constexpr const char* serverRepair = "server-repair-tool.exe";
    static constexpr const char* registerPairing = "register-pairing-tool.exe";

    // Empty services take the platform's own (the shell launcher, the system trust check).
    SiblingTool(QString fileName, BackupToolServices services = {});

    QString path() const;
    // Whether the file is there, looked up now.
    bool available() const;
    // Checks the file and starts it on its own. "process_start" when it is missing or cannot start,
    // "tool_untrusted" when it may not run.
    void start(const QStringList& arguments = {});
    // Checks the file, runs it to its end and gives its exit code; the same failures as `start`.
    QCoro::Task<ProcessResult> run(QStringList arguments, std::chrono::milliseconds timeout);

private:
    QString _fileName;
    BackupToolServices _services;
};

} // namespace tlr
