/*
 * Finds, fetches and starts newer versions of the desktop program from a configured update site. A
 * check asks the site for the address of its manifest, fetches the manifest and keeps it in one
 * JSON state object saved on disk; the release on offer is worked out from that object each time
 * it is asked for. A download goes to a partial file, is compared with the release's length,
 * digest and format, and only then takes the installer's name; a launch repeats the comparison
 * through a held handle. Coroutines share the state, a generation number and the flags, so after a
 * wait they must test that the object still exists before touching a member, and that the
 * generation is theirs before writing the state. A change of site or a dispose raises that number
 * and closes the HTTP clients in use.
 */
#include "tlr_pos_offline/software_update_client.h"

#include "update_reply_reader.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/document_archive.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QtConcurrent>

#include <limits>
#include <utility>

namespace tlr {

using update_internal::UpdateReplyReader;

namespace {

constexpr char kInvalidJson[] = "Les données reçues sont dans un format incorrect.";
constexpr char kUnavailable[] = "Impossible de vérifier les mises à jour. Réessayez plus tard.";
constexpr char kDiscoveryPath[] = "wp-json/qvo-pos-sync/v1/desktop-updates";
constexpr std::int64_t kHourMicros = 3'600'000'000LL;
constexpr std::int64_t kSecondMicros = 1'000'000LL;

QString defaultSupportDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::string isoText(std::int64_t micros) {
    return isoUtcText(micros);
}

// A JSON answer's bytes decoded: an object with text keys, or "invalid_json".
nlohmann::json decodeObject(const QByteArray& bytes) {
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Depth is tested on the raw text before the parser runs, so deeply nested input is refused
    // without being parsed. Broken JSON leaves as FormatError, while too deep a nesting or a top
    // level that is no object leaves as DomainError "invalid_json".
    if (!withinJsonDepth(text)) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw FormatError("the update site's answer is not JSON");
    }
    if (!value.is_object()) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    return value;
}

// The extension of the release's file: the text after the last "." of its address's path, in lower case.
QString releaseExtension(const SoftwareRelease& release) {
    // Only the address's path counts, so a query after it does not reach the file name:
    // "/files/Setup.EXE" gives "exe". A path without a dot gives an empty text.
    const QString path = release.url.path().toLower();
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1);
}

// Matches on the ending that partPathOf appends, so the two must change together. A file that
// cannot be removed is left without an error and is tried again at the next load.
void removePartialFiles(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists()) {
        return;
    }
    const QStringList parts = dir.entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    for (const QString& name : parts) {
        QFile::remove(dir.filePath(name));
    }
}

// Needs four readable bytes from `at`. Each byte goes through uint8_t first, because a signed char
// of 0x80 or more would otherwise spread its sign over the higher bits: the bytes 80 00 00 00 give
// 128.
std::uint32_t littleEndian32(const QByteArray& bytes, int at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 16) | (std::uint32_t(std::uint8_t(bytes[at + 3])) << 24);
}

// The installer format's signature, read through `read` (offset, length) from a file of `size` bytes.
template <typename Read> bool installerFormatValid(const SoftwareRelease& release, std::int64_t size, Read read) {
    const QByteArray first = read(0, 64);
    if (release.platform == QStringLiteral("windows-x64")) {
        if (first.size() < 64 || first[0] != 'M' || first[1] != 'Z') {
            return false;
        }
        // The four bytes at 60 to 63 are the last of the 64 just read, hence the size test above.
        // Held in 64 bits, the offset cannot turn negative, and the bounds below keep the four
        // signature bytes behind the header and inside the file: with a size of 1000 the highest
        // offset accepted is 996.
        const std::int64_t offset = littleEndian32(first, 60);
        if (offset < 64 || offset > size - 4) {
            return false;
        }
        // The length is given because the signature contains zero bytes, at which a plain C string
        // would end.
        return read(offset, 4) == QByteArray("PE\0\0", 4);
    }
    if (release.url.path().toLower().endsWith(QStringLiteral(".pkg"))) {
        return first.startsWith("xar!");
    }
    // A disk image carries its marker at the start of its last 512 bytes, not at the front, so a
    // shorter file is refused before the subtraction could give a negative offset.
    return size >= 512 && read(size - 512, 4) == QByteArray("koly");
}

// Length, digest and format of a file against a release; runs on a worker thread.
bool fileMatchesRelease(const QString& path, const SoftwareRelease& release) {
    QFile file(path);
    // The length is compared before hashing, so a cut-off or foreign file is mostly turned down
    // without reading its content.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly) || file.size() != release.size) {
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        return false;
    }
    // toHex writes lower-case digits and the comparison is exact, so the release's digest must be
    // in lower case as well.
    if (QString::fromLatin1(hash.result().toHex()) != release.sha256) {
        return false;
    }
    const std::int64_t size = file.size();
    return installerFormatValid(release, size, [&file](std::int64_t offset, std::int64_t length) {
        return file.seek(offset) ? file.read(length) : QByteArray();
    });
}

// What the check of a held installer found: only `differs` says the file is not the release.
enum class HeldCheck { matches, differs, unreadable };

// The same through a held handle; runs on a worker thread. A length or a read the file system refuses tells
// nothing about the file's content.
HeldCheck heldMatchesRelease(HeldInstallerFile& file, const SoftwareRelease& release) {
    const std::int64_t size = file.size();
    if (size < 0) {
        return HeldCheck::unreadable;
    }
    if (size != release.size) {
        return HeldCheck::differs;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads in pieces of 1 MiB keep memory small for a large installer. A file of 2,500,000 bytes
    // is read as 1,048,576, 1,048,576 and 402,848 bytes; a piece shorter than asked for counts as
    // unreadable, not as a wrong digest.
    constexpr std::int64_t piece = 1 << 20;
    for (std::int64_t at = 0; at < size; at += piece) {
        const QByteArray bytes = file.read(at, std::min(piece, size - at));
        if (bytes.size() != std::min(piece, size - at)) {
            return HeldCheck::unreadable;
        }
        hash.addData(bytes);
    }
    if (QString::fromLatin1(hash.result().toHex()) != release.sha256) {
        return HeldCheck::differs;
    }
    const bool format = installerFormatValid(
        release, size, [&file](std::int64_t offset, std::int64_t length) { return file.read(offset, length); });
    return format ? HeldCheck::matches : HeldCheck::differs;
}

// Takes both arguments by value, so the worker's job owns its share of the handle and its copy of
// the release, whatever becomes of the coroutine that started it.
HeldCheck sharedMatchesRelease(std::shared_ptr<HeldInstallerFile> file, SoftwareRelease release) {
    return heldMatchesRelease(*file, release);
}

// A wait's limit, cut so that it ends at the whole download's deadline at the latest.
std::chrono::milliseconds within(const QElapsedTimer& elapsed, std::chrono::milliseconds deadline,
                                 std::chrono::milliseconds limit) {
    // With a deadline of 100 s, a limit of 30 s and 95 s gone, 5 s are left and that is the wait.
    // Past the deadline the rest is negative, and the lower bound of 1 ms keeps the wait positive,
    // so that it still runs and ends at once.
    const std::chrono::milliseconds left = deadline - std::chrono::milliseconds(elapsed.elapsed());
    return std::max(std::chrono::milliseconds(1), std::min(limit, left));
}

QList<std::pair<QByteArray, QByteArray>> baseHeaders(bool manual) {
    QList<std::pair<QByteArray, QByteArray>> headers;
    // A check asked for by the user tells caches on the way to ask the site again; an automatic
    // one may be answered from a cache.
    if (manual) {
        headers.append(std::make_pair(QByteArray("Cache-Control"), QByteArray("no-cache")));
    }
    return headers;
}

// A stored validator that may go out as a header: a text under 512 characters without a line break.
std::optional<QByteArray> sendableValidator(const nlohmann::json& state, const char* key) {
    const auto found = state.find(key);
    // The JSON null that headerValue stores for a missing header fails the text test here and so
    // is never sent.
    if (found == state.end() || !found->is_string()) {
        return std::nullopt;
    }
    const std::string& text = found->get_ref<const std::string&>();
    // The value comes back from the state file, and a line break in it would end the header line
    // early.
    if (text.size() >= 512 || text.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return QByteArray::fromStdString(text);
}

// Keeps a header that was absent (null) apart from one that was present but empty (an empty text).
nlohmann::json headerValue(const QByteArray& value, bool present) {
    return present ? nlohmann::json(value.toStdString()) : nlohmann::json();
}

} // namespace

// --- UpdateHttpClient ---

UpdateHttpClient::UpdateHttpClient(std::optional<LoopbackRoute> route, QObject* parent)
    : QObject(parent), _manager(new QNetworkAccessManager(this)), _route(std::move(route)) {
    // Redirects are not followed: the redirect itself becomes the answer, and its status is not
    // the 200 that the callers ask for before they read a body.
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpdateHttpClient::~UpdateHttpClient() = default;

// Starts a GET, or returns null once the client is closed; startGet turns that null into a
// connection failure. The reply stays a child of the manager, which is how close() finds it.
QNetworkReply* UpdateHttpClient::get(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers) {
    if (_closed) {
        return nullptr;
    }
    QUrl target = url;
    QNetworkRequest request;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (_route && url.host() == _route->host) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(_route->authorities);
        request.setSslConfiguration(tls);
        request.setPeerVerifyName(_route->host);
        target.setHost(QStringLiteral("127.0.0.1"));
        const int port = url.port(443);
        request.setRawHeader("Host",
                             (_route->host + (port == 443 ? QString() : QStringLiteral(":%1").arg(port))).toUtf8());
    }
    request.setUrl(target);
    for (const auto& [name, value] : headers) {
        // setRawHeader replaces an earlier value of the same name, so the last entry of the list
        // wins. requestHeaders relies on this.
        request.setRawHeader(name, value);
    }
    return _manager->get(request);
}

void UpdateHttpClient::close() {
    if (_closed) {
        return;
    }
    // Set before the replies are aborted, so that code reacting to an abort cannot start a new
    // request on this client.
    _closed = true;
    // Queued: a close may come from inside Qt's handling of one of these replies.
    const auto replies = _manager->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies) {
        if (!reply->isFinished()) {
            // The reply is the receiver of the queued call, so Qt drops the call if the reply is
            // deleted before its turn comes.
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    }
}

// --- SoftwareUpdateClient ---

SoftwareUpdateClient::SoftwareUpdateClient(QString platform, SoftwareUpdateServices services, QObject* parent)
    : QObject(parent), _platform(std::move(platform)), _services(std::move(services)) {
    // Services left empty get their defaults here, once; the other methods call these five without
    // testing them, so a new one that may be empty needs its default here too.
    if (!_services.supportDirectory) {
        _services.supportDirectory = defaultSupportDirectory;
    }
    if (!_services.clientFactory) {
        _services.clientFactory = [] {
            return std::make_unique<UpdateHttpClient>();
        };
    }
    if (!_services.clock) {
        _services.clock = SystemClock::shared();
    }
    if (!_services.randomInt) {
        _services.randomInt = crypto::randomBelow;
    }
    if (!_services.shell) {
        _services.shell = systemInstallerShell();
    }
}

SoftwareUpdateClient::~SoftwareUpdateClient() {
    // Checks and downloads under way hold their own share of the HTTP client and test a QPointer
    // when they resume, so they can finish after this object is gone.
    dispose();
}

QString SoftwareUpdateClient::statePath() const {
    return _services.supportDirectory() + QStringLiteral("/desktop-updates.json");
}

QString SoftwareUpdateClient::downloadFolder() const {
    return _services.supportDirectory() + QStringLiteral("/Updates");
}

QString SoftwareUpdateClient::installerFileName(const SoftwareRelease& release) {
    return QStringLiteral("Tellaro-") + release.version + QLatin1Char('-') + release.platform + QLatin1Char('-') +
           release.sha256.left(12) + QLatin1Char('.') + releaseExtension(release);
}

QCoro::Task<> SoftwareUpdateClient::load() {
    // Synchronous and run once: every caller sees the same outcome.
    if (_loaded) {
        co_return;
    }
    // Set before the work, so a file that could not be read is not tried again by later calls.
    _loaded = true;
    // A download killed with the register leaves its partial file: none is running yet, so every one found
    // is stale.
    removePartialFiles(downloadFolder());
    QFile file(statePath());
    if (!file.exists() || file.size() > stateFileLimit || !file.open(QIODevice::ReadOnly)) {
        co_return;
    }
    // Asks for one byte more than the limit, so a file that grew after the size test above is
    // noticed instead of being cut and parsed.
    const QByteArray bytes = file.read(stateFileLimit + 1);
    try {
        if (bytes.size() > stateFileLimit) {
            throw FormatError("state file too large");
        }
        nlohmann::json value = decodeObject(bytes);
        const auto site = value.find("site");
        if (site != value.end() && !site->is_null()) {
            if (!site->is_string()) {
                throwUpdateFailure("update_site");
            }
            // Called only for its exception: an address that no longer passes the rules makes the
            // whole stored state invalid. A missing or null site is accepted as "none configured".
            softwareUpdateSite(QString::fromStdString(site->get<std::string>()));
        }
        _state = std::move(value);
    } catch (...) {
        // A damaged state file is no error for the caller. The register starts again with an empty
        // state, and the file itself stays as it is until the next save.
        _state = nlohmann::json::object();
    }
}

// Writes the whole state, not a part of it. After dispose nothing is written, so a coroutine that
// ends late cannot change the file. The folder is created first, as it may not exist on a first
// run.
void SoftwareUpdateClient::_save() {
    if (_disposed) {
        return;
    }
    const QString path = statePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFileAtomically(path, QByteArray::fromStdString(_state.dump()), *_services.clock, replaceFile,
                        FileAccess::ownerOnly);
}

// The two validators describe exactly the stored manifest, so the three go together. The
// manifest's address and the time of discovery stay, and a later check can still reuse them.
void SoftwareUpdateClient::_clearManifest() {
    _state.erase("manifest");
    _state.erase("etag");
    _state.erase("modified");
}

// Ends a successful check. next_check is not touched, because _check has already set it to the
// normal interval before its first request; clearing the failure count starts the back-off afresh.
void SoftwareUpdateClient::_recordCheck(std::int64_t nowMicros) {
    _state["checked_at"] = isoText(nowMicros);
    _state["failures"] = 0;
    _save();
}

// Sets or, with an empty text, removes the update site. An address the site rules refuse throws
// before the state or a running request is touched.
QCoro::Task<> SoftwareUpdateClient::configure(QString text, bool automatic) {
    QPointer<SoftwareUpdateClient> self(this);
    co_await load();
    if (!self || _disposed) {
        co_return;
    }
    const auto manual = _state.find("manual_site");
    const bool manualSite = manual != _state.end() && manual->is_boolean() && manual->get<bool>();
    // An address entered by hand outranks one supplied automatically, so the latter is ignored
    // without an error, even when it differs.
    if (automatic && manualSite) {
        co_return;
    }
    std::optional<QUrl> site;
    if (!text.trimmed().isEmpty()) {
        site = softwareUpdateSite(text);
    }
    const std::optional<QUrl> current = this->site();
    const bool sameSite = (!site && !current) || (site && current && site->toString() == current->toString());
    // The same address from the other source still goes on. If a site that was set automatically
    // is now entered by hand, manualSite is false while !automatic is true, and the state is
    // rewritten so that the choice becomes a manual one.
    if (sameSite && manualSite == !automatic) {
        co_return;
    }
    // Raised before the clients are closed, so that the coroutines woken by the broken replies
    // already see that their site is outdated and write nothing to the new state.
    ++_generation;
    if (_checkClient) {
        _checkClient->close();
    }
    if (_downloadClient) {
        _downloadClient->close();
    }
    // Built from scratch, not edited: the manifest, its validators, the discovery, the failure
    // count and next_check all belong to the old site. Without next_check the new site can be
    // checked at once.
    nlohmann::json next = nlohmann::json::object();
    if (site) {
        next["site"] = site->toString().toStdString();
    }
    next["manual_site"] = !automatic;
    _state = std::move(next);
    _save();
}

std::optional<QUrl> SoftwareUpdateClient::site() const {
    const auto found = _state.find("site");
    if (found == _state.end() || !found->is_string()) {
        return std::nullopt;
    }
    try {
        // The stored text passes the site rules on each call, so callers get a usable address or
        // none.
        return softwareUpdateSite(QString::fromStdString(found->get<std::string>()));
    } catch (const DomainError&) {
        return std::nullopt;
    }
}

// A missing, null, non-text or unreadable time counts as not set, which for next_check means that
// a check is due.
std::optional<QDateTime> SoftwareUpdateClient::_time(const char* key) const {
    const auto found = _state.find(key);
    if (found == _state.end() || !found->is_string()) {
        return std::nullopt;
    }
    const auto parsed = parseIsoTime(found->get<std::string>(), _services.clock->localZone());
    if (!parsed) {
        return std::nullopt;
    }
    return fromUtcMicros(parsed->utcMicros);
}

std::optional<QDateTime> SoftwareUpdateClient::nextCheck() const {
    const auto attempted = _time("attempted_at");
    // An attempt that lies in the future means the clock was set back. The planned time is then
    // worthless and none is returned: with an attempt noted at 15:00 and a clock now at 09:00, the
    // next automatic check runs at once instead of waiting for 21:00.
    if (attempted && toUtcMicros(*attempted) > _services.clock->nowUtcMicros()) {
        return std::nullopt;
    }
    return _time("next_check");
}

std::optional<QDateTime> SoftwareUpdateClient::lastChecked() const {
    return _time("checked_at");
}

// Built anew from the stored manifest on each call, signature test included, so a state file
// changed on disk passes through the same tests as a fresh answer. A manifest that fails them
// yields no release, not an exception.
std::optional<SoftwareRelease> SoftwareUpdateClient::release() const {
    const auto current = site();
    const auto manifest = _state.find("manifest");
    if (!current || manifest == _state.end() || !manifest->is_object()) {
        return std::nullopt;
    }
    try {
        auto found = SoftwareRelease::fromManifest(*manifest, _platform, *current);
        if (found && requiresSignature() && !softwareReleaseSigned(*found, _services.publisherKey)) {
            return std::nullopt;
        }
        return found;
    } catch (...) {
        return std::nullopt;
    }
}

// Narrows release() to one newer than the running version. Versions that cannot be compared count
// as nothing to offer.
std::optional<SoftwareRelease> SoftwareUpdateClient::available() const {
    auto found = release();
    if (!found) {
        return std::nullopt;
    }
    try {
        if (newerSoftwareVersion(found->version, currentVersion())) {
            return found;
        }
    } catch (const DomainError&) {
    }
    return std::nullopt;
}

// One GET of a check: its reader, head awaited.
namespace {

struct Answer {
    std::unique_ptr<UpdateReplyReader> reader;
    int status = 0;
};

QList<std::pair<QByteArray, QByteArray>> requestHeaders(QList<std::pair<QByteArray, QByteArray>> extra) {
    QList<std::pair<QByteArray, QByteArray>> headers{
        {"Accept", "application/json"},
        {"User-Agent", QByteArray("Tellaro-Desktop/") + softwareCurrentVersion},
    };
    // The extras come after the defaults and replace them when sent: the installer's
    // "application/octet-stream" takes the place of "application/json" in Accept.
    headers.append(extra);
    return headers;
}

std::unique_ptr<UpdateReplyReader> startGet(UpdateHttpClient& client, const QUrl& url,
                                            const QList<std::pair<QByteArray, QByteArray>>& extra) {
    QNetworkReply* reply = client.get(url, requestHeaders(extra));
    if (reply == nullptr) {
        // The client was closed before the request could start. The exception type matters:
        // _download catches it and decides between a cancel, a passed deadline and an
        // interruption.
        throw StoreConnectionFailure("update_connection", kUnavailable);
    }
    return std::make_unique<UpdateReplyReader>(reply);
}

QCoro::Task<int> awaitHead(UpdateReplyReader* reader, std::chrono::milliseconds limit) {
    // The QPointer turns null if the reader is destroyed while the wait is still pending.
    return UpdateReplyReader::head(QPointer<UpdateReplyReader>(reader), limit);
}

QCoro::Task<std::optional<QByteArray>> awaitPiece(UpdateReplyReader* reader, std::chrono::milliseconds gap) {
    return UpdateReplyReader::next(QPointer<UpdateReplyReader>(reader), gap);
}

QList<std::pair<QByteArray, QByteArray>> installerHeaders() {
    return {{"Accept", "application/octet-stream"}};
}

void appendHeader(QList<std::pair<QByteArray, QByteArray>>& headers, const char* name, const QByteArray& value) {
    headers.append(std::make_pair(QByteArray(name), value));
}

QString partPathOf(const QString& finalPath) {
    return finalPath + QStringLiteral(".part");
}

QString installerPathIn(const QString& folder, const SoftwareRelease& release) {
    return folder + QLatin1Char('/') + SoftwareUpdateClient::installerFileName(release);
}

// The ending a started file must have: ".exe" on Windows, else the package's.
QString expectedInstallerEnding(const SoftwareRelease& release) {
    // On Windows the ending is fixed, whatever the release's address ends in. installerFileName
    // takes its extension from that address, so launch refuses a file saved under another ending.
    if (release.platform == QStringLiteral("windows-x64")) {
        return QStringLiteral(".exe");
    }
    return release.url.path().toLower().endsWith(QStringLiteral(".pkg")) ? QStringLiteral(".pkg")
                                                                         : QStringLiteral(".dmg");
}

bool windowsRelease(const SoftwareRelease& release) {
    return release.platform == QStringLiteral("windows-x64");
}

nlohmann::json urlValue(const QUrl& url) {
    return nlohmann::json(url.toString().toStdString());
}

// What a broken-off installer reply becomes: the user's cancel or a site change, the whole download's
// deadline, or a reply that stalled or broke.
std::exception_ptr downloadBreak(bool stillWanted, bool pastDeadline) {
    // The order decides: a cancel or site change is reported as such even if the deadline has
    // passed as well.
    const char* code = !stillWanted ? "update_cancelled" : pastDeadline ? "update_slow" : "update_interrupted";
    return std::make_exception_ptr(DomainError(code, updateFailureMessage(code), false));
}

[[noreturn]] void throwUnavailable(int status) {
    throw ApiFailure("update_unavailable", kUnavailable, false, status);
}

// Reads a JSON body of at most 32 768 bytes.
QCoro::Task<nlohmann::json> readJson(UpdateReplyReader* reader, int status, std::chrono::milliseconds gap) {
    // A status other than 200 ends here, the body unread; this also covers a 304 that no
    // conditional request asked for.
    if (status != 200) {
        reader->cancel();
        throwUnavailable(status);
    }
    QByteArray body;
    while (true) {
        std::optional<QByteArray> piece = co_await awaitPiece(reader, gap);
        if (!piece) {
            break;
        }
        body += *piece;
        // Measured on the bytes that arrived, after each piece, so a body without a declared
        // length, or one that does not end, is stopped as well.
        if (body.size() > SoftwareUpdateClient::answerLimit) {
            reader->cancel();
            throwUpdateFailure("update_manifest");
        }
    }
    nlohmann::json value = decodeObject(body);
    co_return value;
}

QUrl discoveryUrl(const QUrl& site) {
    // Resolving is relative, so the site's path must end in "/" to be kept: "/shop/" leads to
    // "/shop/wp-json/...", whereas "/shop" would lose its last part and lead to "/wp-json/...".
    return site.resolved(QUrl(QString::fromLatin1(kDiscoveryPath)));
}

} // namespace

QCoro::Task<> SoftwareUpdateClient::check(bool manual) {
    QPointer<SoftwareUpdateClient> self(this);
    co_await load();
    // Returns quietly when there is no site or a check is already running. Nothing is awaited
    // between this test and the setting of _checking in _check, so two checks cannot overlap; an
    // await added in between would break that.
    if (!self || _disposed || _checking || !site()) {
        co_return;
    }
    co_await _check(manual);
}

// Runs one check: decides whether it is due, notes the attempt, finds the manifest's address,
// fetches the manifest and stores it. Errors are kept until the clean-up is done and then thrown
// to the caller. Requires a configured site, which check() has tested.
QCoro::Task<> SoftwareUpdateClient::_check(bool manual) {
    QPointer<SoftwareUpdateClient> self(this);
    const QUrl currentSite = *site();
    const std::int64_t now = _services.clock->nowUtcMicros();
    const std::int64_t gen = _generation;
    if (!manual) {
        const auto due = nextCheck();
        if (due) {
            const std::int64_t ahead = toUtcMicros(*due) - now;
            // The longest delay set below is 24 hours plus the random seconds, so a time more than
            // 48 hours ahead can only come from a changed clock or file, and it does not hold the
            // check back.
            if (ahead > 0 && ahead <= 48 * kHourMicros) {
                co_return;
            }
        }
    }
    _checking = true;
    // Shared with _checkClient, so configure and dispose can close it while this coroutine keeps
    // it alive to its end.
    std::shared_ptr<UpdateHttpClient> client(_services.clientFactory());
    _checkClient = client;
    std::exception_ptr failure;
    // Copied, because the member may no longer exist after a wait.
    const auto timeouts = _services.timeouts;
    try {
        // The attempt and the next time are saved before the first request, so a register that is
        // closed during the check does not ask again at each start. The random seconds spread the
        // registers' requests over time.
        _state["attempted_at"] = isoText(now);
        _state["next_check"] = isoText(now + 6 * kHourMicros + _services.randomInt(901) * kSecondMicros);
        _save();
        const auto base = baseHeaders(manual);
        bool stop = false;
        const auto discoveredAt = _time("discovery_at");
        const auto manifestUrl = _state.find("manifest_url");
        // A discovered address serves automatic checks for seven days. A discovery time in the
        // future is not accepted, and a manual check asks again each time, so it picks up a moved
        // manifest at once.
        const bool reuseDiscovery = !manual && manifestUrl != _state.end() && !manifestUrl->is_null() && discoveredAt &&
                                    now >= toUtcMicros(*discoveredAt) &&
                                    now - toUtcMicros(*discoveredAt) <= 7 * 24 * kHourMicros;
        if (!reuseDiscovery) {
            std::unique_ptr<UpdateReplyReader> reader = startGet(*client, discoveryUrl(currentSite), base);
            const int status = co_await awaitHead(reader.get(), timeouts.head);
            nlohmann::json discovery = co_await readJson(reader.get(), status, timeouts.chunk);
            // Between the two waits only the reader and local values are used, so a single test of
            // `self` after both is enough. It must come before the next use of a member.
            if (!self) {
                co_return;
            }
            const auto application = discovery.find("application");
            const auto schema = discovery.find("schema_version");
            if (application == discovery.end() || !application->is_string() ||
                application->get<std::string>() != softwareApplication || schema == discovery.end() ||
                !schema->is_number_integer() || schema->get<std::int64_t>() != 1) {
                throwUpdateFailure("update_manifest");
            }
            const auto link = discovery.find("manifest_url");
            // A missing link is passed on as null, so the same function judges a missing and a
            // malformed address, against the site this check began with.
            const QUrl address = softwareUpdateUrl(link == discovery.end() ? nlohmann::json() : *link, currentSite);
            // The site changed during the request: the state now belongs to another site, so the
            // rest is skipped, and without counting a failure.
            if (_generation != gen || _disposed) {
                stop = true;
            } else {
                const std::string text = address.toString().toStdString();
                const auto stored = _state.find("manifest_url");
                // Validators from one address mean nothing at another. Were they kept, the new
                // address could be asked whether the old document had changed.
                if (stored == _state.end() || !stored->is_string() || stored->get<std::string>() != text) {
                    _clearManifest();
                }
                _state["manifest_url"] = text;
                _state["discovery_at"] = isoText(now);
            }
        }
        if (!stop) {
            // Tested again here, because on the reuse path the address comes from the state and
            // not from an answer just validated.
            const QUrl address = softwareUpdateUrl(_state.value("manifest_url", nlohmann::json()), currentSite);
            auto headers = base;
            bool conditional = false;
            const auto stored = _state.find("manifest");
            const bool haveManifest = stored != _state.end() && stored->is_object();
            // A 304 has no body, so the site is asked conditionally only when a stored manifest
            // can stand in for it. A manual check sends no validators and thus gets the full
            // document.
            if (!manual && haveManifest) {
                if (const auto etag = sendableValidator(_state, "etag")) {
                    appendHeader(headers, "If-None-Match", *etag);
                    conditional = true;
                }
                if (const auto modified = sendableValidator(_state, "modified")) {
                    appendHeader(headers, "If-Modified-Since", *modified);
                    conditional = true;
                }
            }
            std::unique_ptr<UpdateReplyReader> reader = startGet(*client, address, headers);
            const int status = co_await awaitHead(reader.get(), timeouts.head);
            if (!self) {
                co_return;
            }
            // No manifest at the address means nothing is published. That is a successful check:
            // the earlier offer is withdrawn and the failure count is cleared.
            if (status == 404) {
                reader->cancel();
                if (_generation == gen && !_disposed) {
                    _clearManifest();
                    _recordCheck(now);
                }
            } else {
                nlohmann::json manifest;
                QByteArray etag;
                QByteArray modified;
                bool hasEtag = false;
                bool hasModified = false;
                // A 304 counts only if validators were sent. Otherwise it goes to readJson, which
                // refuses it as it does other statuses besides 200.
                if (status == 304 && conditional && haveManifest) {
                    reader->cancel();
                    manifest = objectMap(_state["manifest"]);
                } else {
                    hasEtag = reader->reply() != nullptr && reader->reply()->hasRawHeader("etag");
                    hasModified = reader->reply() != nullptr && reader->reply()->hasRawHeader("last-modified");
                    etag = reader->header("etag");
                    modified = reader->header("last-modified");
                    manifest = co_await readJson(reader.get(), status, timeouts.chunk);
                    if (!self) {
                        co_return;
                    }
                }
                // Validated before anything is stored, also after a 304. If it throws, the earlier
                // manifest and its validators stay in the state.
                const auto published = SoftwareRelease::fromManifest(manifest, _platform, currentSite);
                // With the publisher's key, a release it did not sign is refused here, so it is never
                // offered and the manifest that announced it is not kept.
                if (published) {
                    _requireSigned(*published);
                }
                if (_generation == gen && !_disposed) {
                    _state["manifest"] = std::move(manifest);
                    // After a 304 the stored validators still describe the kept manifest, so only
                    // a full answer replaces them.
                    if (status == 200) {
                        _state["etag"] = headerValue(etag, hasEtag);
                        _state["modified"] = headerValue(modified, hasModified);
                    }
                    _recordCheck(now);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // A failure after a site change or a dispose is not counted, since the state no longer belongs
    // to this check. It is still thrown at the end.
    if (failure && _generation == gen && !_disposed) {
        try {
            const auto stored = _state.find("failures");
            const std::int64_t before =
                stored != _state.end() && stored->is_number_integer() ? stored->get<std::int64_t>() : 0;
            // The count stops at 3, and with it the delay, which doubles from 6 hours: the first
            // failure gives 6 hours, the second 12, the third and later ones 24, each with the
            // random seconds on top. The time runs from the start of the check. An error in this
            // block is swallowed, so that the caller receives the original one.
            const std::int64_t failures = std::clamp<std::int64_t>(before + 1, 1, 3);
            _state["failures"] = failures;
            _state["next_check"] = isoText(now + 6 * kHourMicros * (std::int64_t(1) << (failures - 1)) +
                                           _services.randomInt(901) * kSecondMicros);
            _save();
        } catch (...) {
        }
    }
    client->close();
    // Cleared only if it is still this check's client.
    if (_checkClient == client) {
        _checkClient.reset();
    }
    _checking = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Passes without a test while requiresSignature() is false; otherwise a release not signed with
// the publisher's key ends the calling operation with "update_signature".
void SoftwareUpdateClient::_requireSigned(const SoftwareRelease& release) const {
    if (requiresSignature() && !softwareReleaseSigned(release, _services.publisherKey)) {
        throwUpdateFailure("update_signature");
    }
}

// Hashes on a worker thread, so the interface keeps responding. The job works on copies and uses
// no member, so it can finish after the client object is gone.
QCoro::Task<bool> SoftwareUpdateClient::validFile(QString file, SoftwareRelease release) {
    const bool valid = co_await QtConcurrent::run(fileMatchesRelease, file, release);
    co_return valid;
}

QCoro::Task<QString> SoftwareUpdateClient::download(SoftwareRelease release,
                                                    std::function<void(std::int64_t, std::int64_t)> onProgress) {
    const auto current = available();
    bool newer = false;
    try {
        newer = newerSoftwareVersion(release.version, currentVersion());
    } catch (const DomainError&) {
    }
    // The caller's release may be older than the state, because a check can have replaced the
    // manifest since it was shown. The digest decides: only the release on offer now is
    // downloaded.
    if (_disposed || _downloading || !site() || !newer || !current || current->sha256 != release.sha256) {
        throwUpdateFailure("update_changed");
    }
    // The publisher's word comes before anything is read from disk or asked of the site.
    _requireSigned(*current);
    QString file = co_await _download(std::move(release), std::move(onProgress));
    co_return file;
}

// Reuses a matching installer or fetches it into a partial file, and returns the final path. After
// the reply starts, errors go through one clean-up that closes and removes the partial file and
// resets the flags.
QCoro::Task<QString> SoftwareUpdateClient::_download(SoftwareRelease release,
                                                     std::function<void(std::int64_t, std::int64_t)> onProgress) {
    QPointer<SoftwareUpdateClient> self(this);
    // Called for its exception only: the installer's address must pass the same rules for this
    // site as the manifest's address.
    softwareUpdateUrl(urlValue(release.url), *site());
    const std::int64_t gen = _generation;
    QDir().mkpath(downloadFolder());
    const QString finalPath = installerPathIn(downloadFolder(), release);
    // Hashing a file already there takes a while for a large installer: a cancel pressed meanwhile is kept, and
    // ends the download before anything is asked of the site.
    _checkingReuse = true;
    bool reusable = false;
    try {
        reusable = co_await validFile(finalPath, release);
    } catch (...) {
        if (self) {
            // Both flags are reset on an error too; a leftover cancel request would end the next
            // download before it began.
            _checkingReuse = false;
            _cancelRequested = false;
        }
        throw;
    }
    if (!self) {
        throwUpdateFailure("update_cancelled");
    }
    _checkingReuse = false;
    if (!reusable && QFileInfo::exists(finalPath)) {
        // A file under the installer's name that is not the release is never started: out of the way.
        QFile::remove(finalPath);
    }
    // Reads and clears the request in one step, so a cancel made during the hashing ends this
    // download and not the next one.
    if (std::exchange(_cancelRequested, false)) {
        throwUpdateFailure("update_cancelled");
    }
    if (reusable) {
        // A reused file reports itself as complete once, so a progress display reaches its end
        // without a transfer.
        if (onProgress) {
            onProgress(release.size, release.size);
        }
        co_return finalPath;
    }
    // The hashing was a wait, so the tests made in download() may be outdated. Two calls can both
    // reach this point, since _downloading is set only below; the later one is refused with
    // "update_changed".
    if (_disposed || _downloading || _generation != gen) {
        throwUpdateFailure(_disposed || _generation != gen ? "update_cancelled" : "update_changed");
    }
    _downloading = true;
    _cancelRequested = false;
    std::shared_ptr<UpdateHttpClient> client(_services.clientFactory());
    _downloadClient = client;
    const QString partPath = partPathOf(finalPath);
    const auto timeouts = _services.timeouts;
    const std::chrono::milliseconds deadline = downloadDeadline(release);
    QElapsedTimer elapsed;
    elapsed.start();
    // The wait under way, when the whole download's deadline cuts it short of its own limit: a timer may fire
    // up to a twentieth of its interval early, so the clock alone would call a wait ended by the deadline a stall.
    std::chrono::milliseconds deadlineWait{0};
    const auto waitLimit = [&](std::chrono::milliseconds limit) {
        // With 40 s left and a limit of 60 s the wait becomes 40 s and is remembered as cut by the
        // deadline. With 90 s left it stays at 60 s, and 0 is remembered.
        const std::chrono::milliseconds wait = within(elapsed, deadline, limit);
        deadlineWait = wait < limit ? wait : std::chrono::milliseconds(0);
        return wait;
    };
    const auto pastDeadline = [&] {
        // For a wait of 40 s cut by the deadline the allowance is 2,001 ms, so a timer that fires
        // 2 s early still counts as the deadline. An uncut wait gets no allowance, and its end is
        // reported as an interruption.
        const std::chrono::milliseconds early = deadlineWait.count() > 0 ? deadlineWait / 20 + std::chrono::milliseconds(1)
                                                                        : std::chrono::milliseconds(0);
        return std::chrono::milliseconds(elapsed.elapsed()) + early >= deadline;
    };
    std::exception_ptr failure;
    auto part = std::make_unique<QFile>(partPath);
    try {
        std::unique_ptr<UpdateReplyReader> reader = startGet(*client, release.url, installerHeaders());
        const int status = co_await awaitHead(reader.get(), waitLimit(timeouts.head));
        if (!self || _cancelRequested) {
            throwUpdateFailure("update_cancelled");
        }
        const auto length = reader->contentLength();
        // The length is optional. If the site does not send it, the count of received bytes and
        // the final comparison take its place.
        if (status != 200 || (length && *length != release.size)) {
            reader->cancel();
            throwUpdateFailure("update_download");
        }
        if (!part->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throwUpdateFailure("update_download");
        }
        std::int64_t received = 0;
        while (true) {
            std::optional<QByteArray> piece =
                co_await awaitPiece(reader.get(), waitLimit(timeouts.installerChunk));
            // `self` comes first, because the other three are members and may be gone. Throwing
            // inside the try block leads to the shared clean-up.
            if (!self || _disposed || _generation != gen || _cancelRequested) {
                reader->cancel();
                throwUpdateFailure("update_cancelled");
            }
            if (!piece) {
                break;
            }
            // The limit on a single wait does not catch a reply that keeps trickling, so the total
            // time is tested for each piece as well, here by the clock alone.
            if (std::chrono::milliseconds(elapsed.elapsed()) >= deadline) {
                reader->cancel();
                throwUpdateFailure("update_slow");
            }
            received += piece->size();
            // Tested before writing, so the partial file never grows beyond the release's size. A
            // reply that ends too early is found by validFile through its length and reported as
            // "update_hash".
            if (received > release.size) {
                reader->cancel();
                throwUpdateFailure("update_size");
            }
            if (part->write(*piece) != piece->size()) {
                reader->cancel();
                throwUpdateFailure("update_download");
            }
            if (onProgress) {
                onProgress(received, release.size);
            }
        }
        // QFile buffers writes, so a full disk may show only here.
        if (!part->flush()) {
            throwUpdateFailure("update_download");
        }
        // Closed before the worker thread opens the file by its path, and before it is renamed.
        part->close();
        const bool valid = co_await validFile(partPath, release);
        if (!self) {
            throwUpdateFailure("update_cancelled");
        }
        if (!valid) {
            throwUpdateFailure("update_hash");
        }
        // Last test before the file gets its final name; nothing is awaited between the two, so a
        // cancel or site change cannot slip in.
        if (_disposed || _generation != gen || _cancelRequested) {
            throwUpdateFailure("update_cancelled");
        }
        // The final name appears only after the content has matched the release, so an interrupted
        // download leaves nothing under it.
        replaceFile(partPath, finalPath);
    } catch (const StoreConnectionFailure&) {
        // The reply broke off or stalled: say what happened to the download, not to a check. A user's
        // cancel or a site change closes the client, which shows here too.
        failure = downloadBreak(self && !_disposed && _generation == gen && !_cancelRequested,
                                pastDeadline());
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed before removal, since Windows does not delete a file this handle still has open.
    // After a success the partial file has already been renamed, and the removal below finds
    // nothing.
    part->close();
    part.reset();
    client->close();
    if (QFile::exists(partPath)) {
        QFile::remove(partPath);
    }
    if (self) {
        if (_downloadClient == client) {
            _downloadClient.reset();
        }
        // Reset on success and on failure alike; if _downloading stayed set, later downloads would
        // be refused.
        _downloading = false;
        _cancelRequested = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return finalPath;
}

// Starts a downloaded installer after comparing it with the release on offer once more, since the
// file may have changed on disk since the download.
QCoro::Task<> SoftwareUpdateClient::launch(SoftwareRelease release, QString file) {
    QPointer<SoftwareUpdateClient> self(this);
    const auto current = available();
    if (_disposed || !current || current->sha256 != release.sha256) {
        throwUpdateFailure("update_hash");
    }
    _requireSigned(*current);
    // A copy of its own, because a check or a site change can replace the stored manifest while
    // the file is being hashed.
    const SoftwareRelease expected = *current;
    const QString absolute = QFileInfo(file).absoluteFilePath();
    // One handle for the checks and the start: the file cannot change between them. Hashing up to 1 GiB
    // runs on a worker thread; the handle is shared with it so that it outlives the job in every case.
    std::shared_ptr<HeldInstallerFile> held(_services.shell->hold(absolute).release());
    // A file that cannot be opened or read now (a virus scanner holding it, a refused access) is kept: it may
    // well be the installer, and a later try can start it. A file that is gone is no installer any more.
    HeldCheck outcome = QFileInfo::exists(absolute) ? HeldCheck::unreadable : HeldCheck::differs;
    if (held) {
        outcome = co_await QtConcurrent::run(sharedMatchesRelease, held, expected);
    }
    if (outcome == HeldCheck::unreadable) {
        throwUpdateFailure("update_unreadable");
    }
    if (outcome == HeldCheck::differs) {
        // The handle is released first, as an open one can prevent the removal on Windows.
        held.reset();
        // A file that is not the published installer is never offered again.
        QFile::remove(absolute);
        throwUpdateFailure("update_hash");
    }
    // The hashing was a wait: the offer is read again, and only if the object still exists.
    // Another digest means that a newer manifest arrived meanwhile, and the file just checked is
    // no longer the one to start.
    const auto still = self ? available() : std::nullopt;
    if (!self || _disposed || !still || still->sha256 != expected.sha256) {
        throwUpdateFailure("update_changed");
    }
    // The earlier checks looked at the content alone, and the path comes from the caller, so the
    // name is tested separately.
    if (!absolute.toLower().endsWith(expectedInstallerEnding(expected))) {
        throwUpdateFailure("update_package");
    }
    if (!windowsRelease(expected)) {
        // This build publishes and starts Windows installers only.
        throwUpdateFailure("update_launch");
    }
    // The handle is still held during the start and released only afterwards; releasing it earlier
    // would open a gap between the check and the start.
    launchWindowsInstaller(*_services.shell, absolute);
    held.reset();
    co_return;
}

// Has no effect when nothing is running or a cancel is already noted. While an existing file is
// being hashed, the flag alone carries the request to _download.
void SoftwareUpdateClient::cancelDownload() {
    if ((!_downloading && !_checkingReuse) || _cancelRequested) {
        return;
    }
    // Set before the client is closed, so that the reply breaking off is reported as a cancel and
    // not as an interruption.
    _cancelRequested = true;
    if (_downloadClient) {
        _downloadClient->close();
    }
}

std::chrono::milliseconds SoftwareUpdateClient::downloadDeadline(const SoftwareRelease& release) const {
    // The lower bound of 1 prevents a division by zero. With a floor of 50,000 bytes per second, a
    // release of 100,000,000 bytes gets 2,000,000 ms, that is 2,000 s, on top of the grace time.
    const std::int64_t floor = std::max<std::int64_t>(1, _services.timeouts.installerFloorBytesPerSecond);
    return _services.timeouts.installerGrace + std::chrono::milliseconds(release.size * 1000 / floor);
}

// Ends the work for good and may be called again without effect. It does not wait for running
// coroutines: these see the flag or the new generation when they resume, and stop without saving.
void SoftwareUpdateClient::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_generation;
    if (_checkClient) {
        _checkClient->close();
    }
    if (_downloadClient) {
        _downloadClient->close();
    }
}

} // namespace tlr
