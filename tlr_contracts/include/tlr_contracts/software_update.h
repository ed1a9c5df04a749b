#pragma once

#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The format of the public update site: its address, the links its documents give, release versions, the
// release entries of the manifest and the publisher's statement over one entry.
namespace tlr {

// The version of this build, the one every release is compared with.
inline constexpr const char* softwareCurrentVersion = "0.36.5";
// The application name the discovery document, the manifest and the publisher's statement carry.
inline constexpr const char* softwareApplication = "tellaro-desktop";

// The DomainError of an update failure by its code ("update_site", "update_url", "update_manifest",
// "update_version", "update_package", "update_changed", "update_download", "update_size", "update_cancelled",
// "update_hash", "update_launch", "update_signature", "update_interrupted", "update_slow"), never retryable.
[[noreturn]] void throwUpdateFailure(std::string_view code);
// Its message, or an empty text for an unknown code.
const char* updateFailureMessage(std::string_view code);

// One of "windows-x64", "macos-x64", "macos-arm64".
bool knownSoftwarePlatform(std::string_view platform);

// The update site of a typed or announced address: trimmed, https, a host that is neither a loopback, a
// private nor a link-local address, no user information, no query, no fragment; the path ends with "/".
// "update_site" otherwise.
QUrl softwareUpdateSite(const QString& text);
// A link of a document of that site: a text, https, the site's origin, no user information, no fragment.
// "update_url" otherwise.
QUrl softwareUpdateUrl(const nlohmann::json& value, const QUrl& site);
// Three numbers of 1 to 6 ASCII digits joined by dots, the whole text; "update_version" otherwise.
std::array<std::int64_t, 3> softwareVersion(const QString& text);
// True when `version` is strictly newer than `current`, numerically part by part.
bool newerSoftwareVersion(const QString& version, const QString& current = QString::fromLatin1(softwareCurrentVersion));

struct SoftwareRelease {
    QString version;
    QString platform;
    QString sha256;
    QString notes;
    QUrl url;
    std::int64_t size = 0;
    // The publisher's signature of the entry, as given ("" when the entry carries none or no text).
    std::string signature;

    // The platform's entry of a manifest: none when the manifest publishes nothing for it. A manifest or an
    // entry that breaks the format fails "update_manifest", "update_version", "update_url" or
    // "update_package". Keys the format does not name are ignored.
    static std::optional<SoftwareRelease> fromManifest(const nlohmann::json& manifest, const QString& platform,
                                                       const QUrl& site);
};

// What the publisher signs for a release: {"application", "platform", "sha256", "size", "version"}.
nlohmann::json softwareReleaseStatement(const SoftwareRelease& release);
// True when the release carries a valid signature of its statement by that key (standard base64 of the
// 32-byte Ed25519 public key).
bool softwareReleaseSigned(const SoftwareRelease& release, std::string_view publisherKey) noexcept;
// True when the text is standard base64 of 32 bytes.
bool validPublisherKey(std::string_view key) noexcept;

} // namespace tlr
