#include "tellaro_controller/backup_tool.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/domain_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tlr {

namespace {

class RefusingToolTrust final : public ToolTrust {
public:
    void verify(const QString&) override { throwToolUntrusted(); }
};

} // namespace

bool toolTrusted(const ToolTrustFacts& facts) {
    if (facts.linkLeavesPlace || facts.fileWritableByOthers || facts.folderWritableByOthers) {
        return false;
    }
    if (!facts.hostSigned) {
        return true;
    }
    return facts.toolSigned && !facts.hostPublisher.isEmpty() && facts.toolPublisher == facts.hostPublisher;
}

void throwToolUntrusted() {
    throw DomainError("tool_untrusted", TLR_TR("Cet outil Windows n’a pas pu être vérifié. Réinstallez la version "
                                               "officielle avec un compte administrateur."));
}

std::shared_ptr<ToolTrust> systemToolTrust() {
    return std::make_shared<RefusingToolTrust>();
}

QString backupToolPathOf(const QString& resolvedExecutable) {
    // Path text only: the folders need not exist for the place to be named.
    QString folder = QFileInfo(QFileInfo(resolvedExecutable).absolutePath()).absolutePath();
    if (!folder.endsWith(QLatin1Char('/'))) {
        folder += QLatin1Char('/');
    }
    return QDir::toNativeSeparators(folder + QString::fromLatin1(BackupTool::fileName));
}

BackupTool::BackupTool(BackupToolServices services) : _services(std::move(services)) {
    if (!_services.executablePath) {
        _services.executablePath = [] {
            return QCoreApplication::applicationFilePath();
        };
    }
    if (!_services.fileExists) {
        _services.fileExists = [](const QString& file) {
            return QFileInfo(file).isFile();
        };
    }
    if (!_services.resolvePath) {
        _services.resolvePath = [](const QString& file) {
            const QString resolved = QFileInfo(file).canonicalFilePath();
            return resolved.isEmpty() ? file : resolved;
        };
    }
    if (!_services.launcher) {
        _services.launcher = std::make_shared<SystemProcessLauncher>();
    }
    if (!_services.trust) {
        _services.trust = systemToolTrust();
    }
}

QString BackupTool::path() const {
    return backupToolPathOf(_services.resolvePath(_services.executablePath()));
}

bool BackupTool::available() const {
    return _services.fileExists(path());
}

void BackupTool::open(const QString& mode, const QString& language, const QString& fingerprint) {
    const QString tool = path();
    if (!_services.fileExists(tool)) {
        throw DomainError("backup_primary_required",
                          TLR_TR("Ouvrez cet outil sur le PC principal où le serveur Windows est installé."));
    }
    _services.trust->verify(tool);
    _services.launcher->startDetached(tool, QStringList{mode, language, fingerprint});
}

} // namespace tlr
