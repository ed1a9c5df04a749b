#pragma once

#include "tellaro_controller/process_launcher.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tlr {

// What the register gathers about a program it is about to start with administrator rights.
struct ToolTrustFacts {
    // The file, or a folder on its way, is a link (or junction) that leads out of the place it is looked for in.
    bool linkLeavesPlace = true;
    // Someone other than SYSTEM, Administrators or TrustedInstaller may write the file.
    bool fileWritableByOthers = true;
    // Someone other than SYSTEM, Administrators or TrustedInstaller may write the folder that holds it.
    bool folderWritableByOthers = true;
    // The running program carries a valid signature, and its publisher.
    bool hostSigned = false;
    QString hostPublisher;
    // The tool carries a valid signature, and its publisher.
    bool toolSigned = false;
    QString toolPublisher;
};

// Whether those facts allow the start: nothing that a non-administrator could have planted or changed, and
// under a signed program a tool signed by the same publisher (an unsigned build starts an administrator-
// installed tool).
bool toolTrusted(const ToolTrustFacts& facts);

// Checks a tool file before each start; fails with "tool_untrusted" when it may not run.
class ToolTrust {
public:
    virtual ~ToolTrust() = default;
    virtual void verify(const QString& path) = 0;
};

// The failure of a tool that may not run.
[[noreturn]] void throwToolUntrusted();

// Where the facts of a tool come from: on Windows its attributes, access lists and signatures, and the running
// program's signature. None when something could not be read.
class ToolFactsSource {
public:
    virtual ~ToolFactsSource() = default;
    virtual std::optional<ToolTrustFacts> gather(const QString& tool, const QString& hostProgram) = 0;
};

// The check of a tool over the facts its source gathers: "tool_untrusted" when they cannot be gathered or do not
// pass `toolTrusted`.
class FactsToolTrust final : public ToolTrust {
public:
    // `hostProgram` gives the running program's path (default: QCoreApplication::applicationFilePath).
    explicit FactsToolTrust(std::shared_ptr<ToolFactsSource> source, std::function<QString()> hostProgram = {});
    void verify(const QString& path) override;

private:
    std::shared_ptr<ToolFactsSource> _source;
    std::function<QString()> _hostProgram;
};

// The platform's check. Where the facts cannot be gathered (every platform but Windows) it refuses.
std::shared_ptr<ToolTrust> systemToolTrust();

// The separate backup and restore tool of the main PC, "backup-restore-tool.exe", in the folder that holds
// the program's own folder. The register only finds and starts it; the tool asks for administrator rights
// itself.
struct BackupToolServices {
    // The running program's path (default: QCoreApplication::applicationFilePath).
    std::function<QString()> executablePath;
    // Whether a file exists at that path, tested synchronously (default: QFileInfo).
    std::function<bool(const QString&)> fileExists;
    // Resolves links in a path; a path that cannot be resolved stays as it is (default: QFileInfo).
    std::function<QString(const QString&)> resolvePath;
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<ToolTrust> trust;
};

class BackupTool {
public:
    static constexpr const char* fileName = "backup-restore-tool.exe";

    explicit BackupTool(BackupToolServices services = {});

    // The folder above the resolved program's own folder, the platform's separator, then the file name.
    QString path() const;
    bool available() const;
    // Starts the tool detached with the mode ("Backup" or "Restore"), the interface language code and the
    // server's certificate fingerprint, and returns once it started. "backup_primary_required" when the
    // file is missing, "tool_untrusted" when it may not run, "process_start" when it cannot start.
    void open(const QString& mode, const QString& language, const QString& fingerprint = {});

private:
    BackupToolServices _services;
};

// The tool path of a given resolved program path ("\" joins on Windows only).
QString backupToolPathOf(const QString& resolvedExecutable);

} // namespace tlr
