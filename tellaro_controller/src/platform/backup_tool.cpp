/*
 * Locates the backup tool one folder above the one that holds the running program, decides whether
 * it may be started, and starts it detached. BackupTool derives the path from the program's own
 * resolved location; open() then goes through holdTrustedTool, which checks that the file exists,
 * takes a hold on it and verifies it before the launcher is called. Verification is split in two:
 * a ToolFactsSource gathers facts, and toolTrusted judges them without touching the system.
 * Services that the caller left empty are filled with system defaults, and outside Windows the
 * default trust refuses.
 */
#include "tellaro_controller/backup_tool.h"

#include "tool_hold.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/domain_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "tool_facts.h"
#endif

namespace tlr {

namespace {

#ifdef Q_OS_WIN
// The facts as Windows gives them, read by the Win32 layer of this library.
class WindowsToolFacts final : public ToolFactsSource {
public:
    std::optional<ToolTrustFacts> gather(const QString& tool, const QString& hostProgram) override {
        // The folder is examined as well as the file, because write access to a folder is enough
        // to swap a file inside it.
        const QString native = QDir::toNativeSeparators(QFileInfo(tool).absoluteFilePath());
        const QString folder = QDir::toNativeSeparators(QFileInfo(tool).absolutePath());
        const auto gathered = win32::GatherToolFacts(native.toStdWString(), folder.toStdWString(),
                                                     QDir::toNativeSeparators(hostProgram).toStdWString());
        // Failing to gather is passed on as no facts at all, so verify() refuses instead of
        // judging a struct of default values.
        if (!gathered.gathered) {
            return std::nullopt;
        }
        ToolTrustFacts facts;
        facts.linkLeavesPlace = gathered.linkLeavesPlace;
        facts.fileWritableByOthers = gathered.fileWritableByOthers;
        facts.folderWritableByOthers = gathered.folderWritableByOthers;
        facts.hostSigned = gathered.hostSigned;
        facts.hostPublisher = QString::fromStdWString(gathered.hostPublisher);
        facts.toolSigned = gathered.toolSigned;
        facts.toolPublisher = QString::fromStdWString(gathered.toolPublisher);
        return facts;
    }
};
#else
// With the default services outside Windows, open() therefore ends in an exception before the
// launcher is reached, whatever file is present.
class RefusingToolTrust final : public ToolTrust {
public:
    void verify(const QString&) override { throwToolUntrusted(); }
};
#endif

} // namespace

// Place and write access are judged first and count even for an unsigned host. An unsigned host
// then accepts the tool without looking at signatures, while a signed host asks for a signed tool
// from the same publisher: host "A" with tool "B" gives false, "A" with "A" gives true.
bool toolTrusted(const ToolTrustFacts& facts) {
    if (facts.linkLeavesPlace || facts.fileWritableByOthers || facts.folderWritableByOthers) {
        return false;
    }
    if (!facts.hostSigned) {
        return true;
    }
    // Without the isEmpty test, two publisher names that both came back empty would compare as
    // equal.
    return facts.toolSigned && !facts.hostPublisher.isEmpty() && facts.toolPublisher == facts.hostPublisher;
}

void throwToolUntrusted() {
    throw DomainError("tool_untrusted", TLR_TR("Cet outil Windows n’a pas pu être vérifié. Réinstallez la version "
                                               "officielle avec un compte administrateur."));
}

FactsToolTrust::FactsToolTrust(std::shared_ptr<ToolFactsSource> source, std::function<QString()> hostProgram)
    : _source(std::move(source)), _hostProgram(std::move(hostProgram)) {
    if (!_hostProgram) {
        _hostProgram = [] {
            return QCoreApplication::applicationFilePath();
        };
    }
}

// Refuses unless trust is proved: a null source, an exception while gathering, absent facts and
// unfavourable facts all end in the same tool_untrusted error.
void FactsToolTrust::verify(const QString& path) {
    std::optional<ToolTrustFacts> facts;
    try {
        facts = _source ? _source->gather(path, _hostProgram()) : std::nullopt;
    } catch (...) {
        facts.reset();
    }
    if (!facts || !toolTrusted(*facts)) {
        throwToolUntrusted();
    }
}

std::shared_ptr<ToolTrust> systemToolTrust() {
#ifdef Q_OS_WIN
    return std::make_shared<FactsToolTrust>(std::make_shared<WindowsToolFacts>());
#else
    return std::make_shared<RefusingToolTrust>();
#endif
}

// Goes up one level from the program's folder: /opt/app/bin/controller gives /opt/app/ followed by
// the tool's file name.
QString backupToolPathOf(const QString& resolvedExecutable) {
    // Path text only: the folders need not exist for the place to be named.
    QString folder = QFileInfo(QFileInfo(resolvedExecutable).absolutePath()).absolutePath();
    // A root folder such as C:/ already ends with a slash, and a second one must not be added.
    if (!folder.endsWith(QLatin1Char('/'))) {
        folder += QLatin1Char('/');
    }
    return QDir::toNativeSeparators(folder + QString::fromLatin1(BackupTool::fileName));
}

// Replaces only the services that are empty, so a caller can override one and keep the other
// defaults. The launcher comes as a factory, which is not called when a launcher was supplied.
void fillToolDefaults(BackupToolServices& services, std::function<std::shared_ptr<ProcessLauncher>()> launcher) {
    if (!services.executablePath) {
        services.executablePath = [] {
            return QCoreApplication::applicationFilePath();
        };
    }
    if (!services.fileExists) {
        services.fileExists = [](const QString& file) {
            return QFileInfo(file).isFile();
        };
    }
    if (!services.resolvePath) {
        services.resolvePath = [](const QString& file) {
            const QString resolved = QFileInfo(file).canonicalFilePath();
            // canonicalFilePath() is empty for a file that does not exist, so the path given is
            // kept in that case.
            return resolved.isEmpty() ? file : resolved;
        };
    }
    if (!services.launcher) {
        services.launcher = launcher();
    }
    if (!services.trust) {
        services.trust = systemToolTrust();
    }
}

// The hold is taken before verification and handed to the caller, so that it spans both the check
// and the start that follows. If verify() throws, the hold ends with this function.
ToolHold holdTrustedTool(const BackupToolServices& services, const QString& tool,
                         const std::function<DomainError()>& missing) {
    if (!services.fileExists(tool)) {
        throw missing();
    }
    ToolHold hold(tool);
    services.trust->verify(tool);
    return hold;
}

BackupTool::BackupTool(BackupToolServices services) : _services(std::move(services)) {
    fillToolDefaults(_services, [] { return std::make_shared<SystemProcessLauncher>(); });
}

QString BackupTool::path() const {
    return backupToolPathOf(_services.resolvePath(_services.executablePath()));
}

bool BackupTool::available() const {
    return _services.fileExists(path());
}

void BackupTool::open(const QString& mode, const QString& language, const QString& fingerprint) {
    const QString tool = path();
    // The hold needs a name to live until open() returns, past the launch below; a discarded
    // result would be destroyed at the end of this statement.
    [[maybe_unused]] const ToolHold hold = holdTrustedTool(_services, tool, [] {
        return DomainError("backup_primary_required",
                           TLR_TR("Ouvrez cet outil sur le PC principal où le serveur Windows est installé."));
    });
    _services.launcher->startDetached(tool, QStringList{mode, language, fingerprint});
}

} // namespace tlr
