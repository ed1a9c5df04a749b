/*
 * Creates uniquely named folders under a base folder and deletes them on request.
 */
#include "tlr_workspace/temp_folders.h"

#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QTemporaryDir>

namespace tlr {

TempFolders::TempFolders(QString base) : _base(base.isEmpty() ? QDir::tempPath() : std::move(base)) {}

QString TempFolders::make(const QString& prefix) {
    QTemporaryDir dir(QDir(_base).filePath(prefix + QStringLiteral("XXXXXX")));
    if (!dir.isValid()) {
        throw DomainError("qvo_temp_folder", "Dossier temporaire impossible à créer.");
    }
    // Otherwise dir would delete the folder when this function returns.
    dir.setAutoRemove(false);
    return dir.path();
}

bool TempFolders::remove(const QString& path) noexcept {
    try {
        // QDir reads an empty path as the current directory, which removeRecursively would then
        // delete.
        if (path.isEmpty()) {
            return true;
        }
        QDir dir(path);
        return !dir.exists() || dir.removeRecursively();
    } catch (...) {
        return false;
    }
}

} // namespace tlr
