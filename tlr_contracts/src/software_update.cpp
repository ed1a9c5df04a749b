/*
 * Turns an update manifest into a checked SoftwareRelease and tells whether that release carries a
 * valid publisher signature. softwareUpdateSite normalises the configured address, fromManifest
 * reads one platform's entry against that address, and softwareReleaseSigned verifies the
 * resulting fields. Refusals while reading go through throwUpdateFailure, which pairs a short code
 * with its text from one table, whereas the signature functions answer false and do not throw.
 * fromManifest only stores the signature, so the caller asks softwareReleaseSigned as a separate
 * step.
 */
#include "tlr_contracts/software_update.h"

#include "tlr_contracts/crypto.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_domain/domain_error.h"

#include <QRegularExpression>

#include <utility>

namespace tlr {

namespace {

// Both members point at string literals, so a row owns nothing and the table can be constexpr.
struct UpdateMessage {
    std::string_view code;
    const char* message;
};

// The messages of the update failures; the screens translate them.
constexpr UpdateMessage kUpdateMessages[] = {
    {"update_site", "Indiquez l’adresse HTTPS publique du site des mises à jour."},
    {"update_url", "Le lien de mise à jour doit appartenir au site configuré."},
    {"update_manifest", "Les informations de mise à jour sont invalides."},
    {"update_version", "Le numéro de version de la mise à jour est invalide."},
    {"update_package", "Téléversez un installateur compatible, et non une archive de sources."},
    {"update_changed", "Actualisez les informations de mise à jour avant de continuer."},
    {"update_download", "Le téléchargement de la mise à jour a échoué."},
    {"update_size", "La taille de la mise à jour ne correspond pas."},
    {"update_cancelled", "Téléchargement annulé."},
    {"update_hash", "Le fichier téléchargé ne correspond pas à la mise à jour publiée."},
    {"update_unreadable", "Le fichier d’installation n’a pas pu être ouvert : un autre programme, comme un antivirus, "
                          "l’utilise peut-être. Réessayez dans un instant."},
    {"update_launch", "L’installation n’a pas pu être démarrée."},
    {"update_signature", "Installation refusée : la signature de la mise à jour est absente ou invalide."},
    {"update_interrupted", "Le téléchargement de la mise à jour a été interrompu. Réessayez plus tard."},
    {"update_slow", "Le téléchargement de la mise à jour est trop lent. Réessayez plus tard."},
};

const QRegularExpression& privateHost() {
    static const QRegularExpression pattern(
        QStringLiteral("^(127\\.|0\\.|169\\.254\\.|10\\.|192\\.168\\.|172\\.(1[6-9]|2[0-9]|3[01])\\.)"));
    return pattern;
}

// At most six digits per part keeps each number at or below 999999, so the conversion in
// softwareVersion cannot overflow.
const QRegularExpression& versionPattern() {
    // [0-9], not \d: the pattern engine's \d also takes other scripts' digits.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{1,6})\\.([0-9]{1,6})\\.([0-9]{1,6})")));
    return pattern;
}

// Only lower-case digits match, and 64 of them spell the 32 bytes of a SHA-256 digest.
const QRegularExpression& digestPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    return pattern;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(443) == b.port(443);
}

// get throws the JSON library's own type error for a value that is not a string, so callers test
// is_string() first to keep the failure a DomainError.
QString text(const nlohmann::json& value) {
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

// An unknown code gives an empty text rather than a null pointer, so the result can be handed
// straight to DomainError.
const char* updateFailureMessage(std::string_view code) {
    for (const auto& entry : kUpdateMessages) {
        if (entry.code == code) {
            return entry.message;
        }
    }
    return "";
}

// Throws on every call, so the code after a failed check can rely on the condition that was
// tested.
void throwUpdateFailure(std::string_view code) {
    throw DomainError(std::string(code), updateFailureMessage(code), false);
}

bool knownSoftwarePlatform(std::string_view platform) {
    return platform == "windows-x64" || platform == "macos-x64" || platform == "macos-arm64";
}

// Accepts a public HTTPS address without credentials, query or fragment and returns it with a path
// that ends in a slash.
QUrl softwareUpdateSite(const QString& input) {
    const QString trimmed = input.trimmed();
    QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !url.isValid()) {
        throwUpdateFailure("update_site");
    }
    const QString host = url.host();
    if (url.scheme() != QStringLiteral("https") || host.isEmpty() || !url.userInfo().isEmpty() || url.hasFragment() ||
        url.hasQuery()) {
        throwUpdateFailure("update_site");
    }
    // QUrl::host() gives an IPv6 address without its brackets, hence the comparison with the bare
    // ::1.
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || host == QStringLiteral("::1") ||
        privateHost().match(host).hasMatch()) {
        throwUpdateFailure("update_site");
    }
    // Without the final slash, resolving a relative link would replace the last path segment:
    // "setup.exe" against /app gives /setup.exe, against /app/ it gives /app/setup.exe. An empty
    // path becomes "/".
    if (!url.path().endsWith(QLatin1Char('/'))) {
        url.setPath(url.path() + QLatin1Char('/'));
    }
    return url;
}

// A query is accepted here, unlike in the site address. The site must have been through
// softwareUpdateSite for the comparison of origins to mean anything.
QUrl softwareUpdateUrl(const nlohmann::json& value, const QUrl& site) {
    if (!value.is_string()) {
        throwUpdateFailure("update_url");
    }
    // The link is parsed by itself and not resolved against the site, so a relative link has no
    // scheme and is refused below.
    const QUrl url(text(value), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty() || !sameOrigin(url, site) ||
        !url.userInfo().isEmpty() || url.hasFragment()) {
        throwUpdateFailure("update_url");
    }
    return url;
}

std::array<std::int64_t, 3> softwareVersion(const QString& version) {
    const auto match = versionPattern().match(version);
    if (!match.hasMatch()) {
        throwUpdateFailure("update_version");
    }
    return {match.captured(1).toLongLong(), match.captured(2).toLongLong(), match.captured(3).toLongLong()};
}

// Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9, and equal versions
// give false. A malformed text on either side throws update_version.
bool newerSoftwareVersion(const QString& version, const QString& current) {
    return softwareVersion(version) > softwareVersion(current);
}

// Returns nullopt when the manifest is sound but offers nothing for this platform, and throws when
// any checked part is malformed.
std::optional<SoftwareRelease> SoftwareRelease::fromManifest(const nlohmann::json& manifest, const QString& platform,
                                                             const QUrl& site) {
    if (!manifest.is_object()) {
        throwUpdateFailure("update_manifest");
    }
    const auto schema = manifest.find("schema_version");
    const auto application = manifest.find("application");
    const auto releases = manifest.find("releases");
    // The order within the condition matters: each iterator is compared with end() before it is
    // dereferenced, and each type is tested before get reads the value.
    if (schema == manifest.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
        application == manifest.end() || !application->is_string() ||
        application->get<std::string>() != softwareApplication || releases == manifest.end() ||
        !releases->is_object() || !knownSoftwarePlatform(platform.toStdString())) {
        throwUpdateFailure("update_manifest");
    }
    const auto entry = releases->find(platform.toStdString());
    if (entry == releases->end() || entry->is_null()) {
        return std::nullopt;
    }
    if (!entry->is_object()) {
        throwUpdateFailure("update_manifest");
    }
    const auto version = entry->find("version");
    const auto sha256 = entry->find("sha256");
    const auto size = entry->find("size");
    const auto notes = entry->find("notes");
    // Notes are optional and null counts as absent. The limit of 4000 applies to UTF-16 units,
    // because QString::size() counts those.
    const bool notesOk =
        notes == entry->end() || notes->is_null() || (notes->is_string() && text(*notes).size() <= 4000);
    // Both size bounds are inclusive, the upper one being 1 GiB. An unsigned number too large for
    // int64 turns negative in the conversion and so falls below the lower bound.
    if (version == entry->end() || !version->is_string() || sha256 == entry->end() || !sha256->is_string() ||
        !digestPattern().match(text(*sha256)).hasMatch() || size == entry->end() || !size->is_number_integer() ||
        size->get<std::int64_t>() < 64 || size->get<std::int64_t>() > 1'073'741'824 || !notesOk) {
        throwUpdateFailure("update_manifest");
    }
    SoftwareRelease release;
    release.version = text(*version);
    // Called only for its exception: the parsed numbers are dropped, but a malformed version stops
    // here with update_version.
    softwareVersion(release.version);
    const auto link = entry->find("url");
    // A missing link is passed on as JSON null, which softwareUpdateUrl refuses because it is not
    // a string.
    release.url = softwareUpdateUrl(link == entry->end() ? nlohmann::json() : *link, site);
    // Only the lower-cased path is tested, so Setup.EXE?v=2 still counts as an .exe.
    const QString path = release.url.path().toLower();
    const bool packageOk = platform == QStringLiteral("windows-x64")
                               ? path.endsWith(QStringLiteral(".exe"))
                               : path.endsWith(QStringLiteral(".dmg")) || path.endsWith(QStringLiteral(".pkg"));
    if (!packageOk) {
        throwUpdateFailure("update_package");
    }
    release.platform = platform;
    release.sha256 = text(*sha256);
    release.size = size->get<std::int64_t>();
    release.notes = notes != entry->end() && notes->is_string() ? text(*notes) : QString();
    // A missing signature or one of another type leaves the field empty, which
    // softwareReleaseSigned answers with false.
    const auto signature = entry->find("signature");
    if (signature != entry->end() && signature->is_string()) {
        release.signature = signature->get<std::string>();
    }
    return release;
}

// These five fields are what a signature covers; url and notes are not among them. Changing a key
// or the form of a value makes existing signatures stop matching.
nlohmann::json softwareReleaseStatement(const SoftwareRelease& release) {
    return nlohmann::json{{"application", softwareApplication},
                          {"platform", release.platform.toStdString()},
                          {"sha256", release.sha256.toStdString()},
                          {"size", release.size},
                          {"version", release.version.toStdString()}};
}

// The function is noexcept, so an exception that left it would end the program. The catch turns
// any failure during verification into "not signed".
bool softwareReleaseSigned(const SoftwareRelease& release, std::string_view publisherKey) noexcept {
    if (release.signature.empty() || !validPublisherKey(publisherKey)) {
        return false;
    }
    try {
        return verifySignature(softwareReleaseStatement(release), release.signature, publisherKey);
    } catch (...) {
        return false;
    }
}

// 32 bytes take 44 base64 characters, padding included. 44 characters can also decode to 31 or 33
// bytes, so the decoded size is checked as well.
bool validPublisherKey(std::string_view key) noexcept {
    crypto::Bytes bytes;
    try {
        return key.size() == 44 && crypto::base64Decode(key, bytes) && bytes.size() == 32;
    } catch (...) {
        return false;
    }
}

} // namespace tlr
