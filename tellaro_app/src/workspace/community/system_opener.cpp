/*
 * Opens web links and local files with the system's own programs. openLink() passes a link through
 * checkedLink() first, openFile() converts the separators, and both end in the launch() of the
 * opener chosen by makeSystemOpener(). Refused links are thrown as DomainError before anything
 * starts.
 */
#include "tellaro_app/workspace/community/system_opener.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/process_launcher.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_domain/domain_error.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace tlr {

namespace {

constexpr const char* kLinkRefused = TLR_TR("Lien indisponible.");

[[noreturn]] void refuse() {
    throw DomainError("qvo_link", kLinkRefused);
}

} // namespace

QString SystemOpener::checkedLink(const QString& link) {
    if (link.isEmpty() || !qvoCommunityUrl(link)) {
        refuse();
    }
    // Spaces, control characters and DEL are refused anywhere in the link, so "a b" fails here
    // before QUrl parses it.
    for (const QChar c : link) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F) {
            refuse();
        }
    }
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid()) {
        refuse();
    }
    return url.toString(QUrl::FullyEncoded);
}

void SystemOpener::openLink(const QString& link) {
    launch(checkedLink(link), false);
}

void SystemOpener::openFile(const QString& path) {
    launch(QDir::toNativeSeparators(path), true);
}

QString RundllSystemOpener::program() {
    QString root = qEnvironmentVariable("SystemRoot");
    if (root.isEmpty()) {
        root = QStringLiteral("C:\\Windows");
    }
    // The full path avoids a search for the program along PATH.
    return root + QStringLiteral("\\System32\\rundll32.exe");
}

// The flag is unused because this handler takes links and paths alike.
void RundllSystemOpener::launch(const QString& target, bool) {
    _launcher.startDetached(program(), {QStringLiteral("url.dll,FileProtocolHandler"), target});
}

void DesktopSystemOpener::launch(const QString& target, bool file) {
    // A local path needs fromLocalFile(); parsed as a link, "C:" would become a scheme.
    const QUrl url = file ? QUrl::fromLocalFile(QDir::fromNativeSeparators(target)) : QUrl(target, QUrl::StrictMode);
    if (!QDesktopServices::openUrl(url)) {
        throw DomainError("process_start", kLinkRefused);
    }
}

std::unique_ptr<SystemOpener> makeSystemOpener(ProcessLauncher& launcher) {
#ifdef Q_OS_WIN
    return std::make_unique<RundllSystemOpener>(launcher);
#else
    (void)launcher;
    return std::make_unique<DesktopSystemOpener>();
#endif
}

} // namespace tlr
