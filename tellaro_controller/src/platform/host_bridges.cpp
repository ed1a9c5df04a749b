#include "tellaro_controller/host_bridges.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QStandardPaths>

namespace tlr {

namespace {

QString documentsFolder() {
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

} // namespace

QString desktopSupportDirectory() {
    // The roaming application-data folder on Windows; ~/.local/share/<organisation>/<application> on Linux.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty()) {
        throw DomainError("support_directory", TLR_TR("Le dossier de l’application est introuvable sur ce poste."));
    }
    return QDir::toNativeSeparators(folder);
}

DocumentArchive& desktopDocumentArchive() {
    static DocumentArchive archive(documentsFolder, desktopSupportDirectory);
    return archive;
}

bool MacHostClient::configured() const {
    // A macOS build finds its host service from the home folder; this build has none, whatever HOME holds.
    (void)qEnvironmentVariable("HOME");
    return false;
}

QCoro::Task<nlohmann::json> MacHostClient::call(nlohmann::json) const {
    throw DomainError("mac_host_missing",
                      TLR_TR("Utilisez la fabrication macOS complète pour préparer le Mac principal."));
    co_return nlohmann::json();
}

QCoro::Task<> MacHostClient::prepare() const {
    co_return;
}

} // namespace tlr
