/*
 * Saves PDF documents, and the small settings file that says which folder and printer they use.
 * Both kinds of write go through `writeFileAtomically`, which fills a temporary file beside the
 * target, flushes it to the disk and then renames it over the target. The settings are read once
 * by `loadNow`, and the methods that use or change them call it first. A setter changes the fields
 * in memory, persists them and puts the old values back when the write fails. `savePdf` writes on
 * the calling thread, while `savePdfInBackground` checks and names the document the same way but
 * writes on a pool thread.
 */
#include "tlr_pos_offline/document_archive.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(lcArchive, "tlr.archive")

// The catalogues hold this template, so the shown text, the file's name filled in, is translated whole.
constexpr char kWriteFailed[] = "Le fichier « {0} » n’a pas pu être enregistré. Vérifiez le dossier et l’espace "
                                "disque.";

// Callers pass the final path even when the temporary file failed, so the message shows a name the
// user knows.
DomainError writeFailure(const QString& path) {
    return DomainError("document_write", toUtf8(QString::fromUtf8(kWriteFailed)
                                                    .replace(QStringLiteral("{0}"), QFileInfo(path).fileName())));
}

// A root such as "/" or "C:/" already ends with a separator and must not get a second one. Both
// forms are tested because Qt paths use "/" on Windows too, where the native separator is a
// backslash.
QString joined(const QString& folder, const QString& name) {
    if (folder.endsWith(QDir::separator()) || folder.endsWith(QLatin1Char('/'))) {
        return folder + name;
    }
    return folder + QDir::separator() + name;
}

bool blank(const QString& text) {
    return trimmedText(text).isEmpty();
}

// Flushes the file's data to the disk, not only to the system's cache.
bool syncToDisk(QFile& file) {
    // QFile's own buffer goes to the system first: the sync below works on the handle and knows
    // nothing of bytes still held in the buffer.
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Makes the rename itself durable (the directory entry), where the platform allows it.
void syncFolder(const QString& folder) {
#ifndef Q_OS_WIN
    // A failure to open or sync the folder is ignored: by now the new file is already in place
    // under its final name.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

} // namespace

// Both paths must lie on the same volume, since neither call copies across volumes; the temporary
// file is therefore made beside its target. An existing target is replaced. On failure the
// temporary file is left for the caller to remove.
void replaceFile(const QString& temporaryPath, const QString& finalPath) {
#ifdef Q_OS_WIN
    const std::wstring from = QDir::toNativeSeparators(temporaryPath).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(finalPath).toStdWString();
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw writeFailure(finalPath);
    }
#else
    if (::rename(QFile::encodeName(temporaryPath).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        qCWarning(lcArchive) << "rename failed:" << std::strerror(errno);
        throw writeFailure(finalPath);
    }
#endif
}

// False means that the folder could not be created. Rights that could not be narrowed are only
// logged, so the register can still work.
bool makePrivateFolder(const QString& folder) {
#ifdef Q_OS_WIN
    return QDir().mkpath(folder);
#else
    constexpr QFileDevice::Permissions ownerOnly =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Cleaning drops a trailing slash. With "/a/b/" the parent below would come out as "/a/b"
    // itself, and mkpath would create the private folder with ordinary rights.
    const QString path = QDir::cleanPath(folder);
    if (!QFileInfo(path).isDir()) {
        // The parents as usual; the folder itself never exists with wider rights, not even for a moment.
        const QString parent = QFileInfo(path).absolutePath();
        // The second isDir test accepts a folder that something else created between the first
        // test and mkdir.
        if (!QDir().mkpath(parent) || (!QDir().mkdir(path, ownerOnly) && !QFileInfo(path).isDir())) {
            return false;
        }
    }
    // This also narrows a folder that existed before with wider rights.
    if ((QFile::permissions(path) & others) != 0 && !QFile::setPermissions(path, ownerOnly)) {
        qCWarning(lcArchive) << "the register's folder stays open to other accounts";
    }
    return true;
#endif
}

void writeFileAtomically(const QString& finalPath, const QByteArray& bytes, const Clock& clock,
                         const FileReplacer& replace, FileAccess access) {
    // A name of its own for each write; NewOnly refuses an existing file, so two writes in the same
    // microsecond take the next number rather than share one temporary file.
    QFile file;
    QString temporaryPath;
    // With the clock at 1700, "a.pdf" is first written as "a.pdf.1700.tmp"; if that name exists,
    // "a.pdf.1701.tmp" is tried, for up to 64 names.
    std::int64_t micros = clock.nowUtcMicros();
    for (int attempt = 0; attempt < 64; ++attempt, ++micros) {
        temporaryPath = finalPath + QLatin1Char('.') + QString::number(micros) + QStringLiteral(".tmp");
        file.setFileName(temporaryPath);
        const bool opened =
            access == FileAccess::ownerOnly
                ? file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                : file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        if (opened) {
            break;
        }
        if (!QFile::exists(temporaryPath)) {
            break; // a real failure, not a name clash
        }
    }
    // Reached after a real failure to open, or when all 64 names were taken.
    if (!file.isOpen()) {
        throw writeFailure(finalPath);
    }
    // The exception is kept rather than thrown straight on, so that the cleanup below runs after
    // success and failure alike.
    std::exception_ptr failure;
    try {
        const bool written = file.write(bytes) == bytes.size() && syncToDisk(file);
        // Closed before the replacement, because Windows does not normally rename a file that is
        // still open. The error is read after closing, so a failure of the close itself counts
        // too.
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            throw writeFailure(finalPath);
        }
        (replace ? replace : FileReplacer(replaceFile))(temporaryPath, finalPath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (file.isOpen()) {
        file.close();
    }
    // After a successful rename the temporary name is gone, so there is something to remove only
    // when a step failed.
    if (QFile::exists(temporaryPath) && !QFile::remove(temporaryPath)) {
        qCWarning(lcArchive) << "a temporary file could not be removed";
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    syncFolder(QFileInfo(finalPath).absolutePath());
}

// A null clock becomes the system clock, so the writes can dereference `_clock` without a test.
DocumentArchive::DocumentArchive(FolderProvider documentsFolder, FolderProvider supportFolder,
                                 std::shared_ptr<const Clock> clock)
    : _documentsFolder(std::move(documentsFolder)), _supportFolder(std::move(supportFolder)),
      _clock(clock ? std::move(clock) : SystemClock::shared()) {}

QString DocumentArchive::settingsPath() const {
    return joined(_supportFolder(), QStringLiteral("document-settings.json"));
}

// `_loadOutcome` has three states: unset before the first call, a null pointer after a success,
// and an exception that every later call throws again. Since the setters load first, settings that
// could not be opened are never overwritten with empty values.
void DocumentArchive::loadNow() {
    if (_loadOutcome) {
        if (*_loadOutcome) {
            std::rethrow_exception(*_loadOutcome);
        }
        return;
    }
    try {
        QFile file(settingsPath());
        // A missing or oversized file leaves the three settings unset and still counts as a
        // successful load.
        if (file.exists() && file.size() <= settingsFileLimit) {
            if (!file.open(QIODevice::ReadOnly)) {
                throw DomainError("document_settings",
                                  "Les réglages des documents de ce poste sont illisibles. Vérifiez les droits du "
                                  "dossier de l’application.");
            }
            const QByteArray text = file.read(settingsFileLimit + 1);
            nlohmann::json settings;
            bool parsed = true;
            try {
                settings = parseJson(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
            } catch (const DomainError&) {
                parsed = false; // ignored like a missing file
            }
            if (parsed && settings.is_object()) {
                // A member that is missing, null, not a string or blank reads as not set, without
                // affecting the other two.
                const auto textOf = [&](const char* key) -> std::optional<QString> {
                    const auto it = settings.find(key);
                    if (it == settings.end() || !it->is_string()) {
                        return std::nullopt;
                    }
                    const QString value = toQString(it->get_ref<const std::string&>());
                    if (blank(value)) {
                        return std::nullopt;
                    }
                    return value;
                };
                _folder = textOf("folder");
                // setFolder accepts absolute folders only; a relative one in the file would send every PDF
                // to wherever the program happens to run.
                if (_folder && !QDir::isAbsolutePath(*_folder)) {
                    _folder.reset();
                }
                _printerUrl = textOf("printer_url");
                _printerName = textOf("printer_name");
            }
        }
        _loadOutcome = std::exception_ptr();
    } catch (...) {
        _loadOutcome = std::current_exception();
        throw;
    }
}

QCoro::Task<> DocumentArchive::load() {
    // The file is small and local: it is read at once, so every caller finds the shared outcome settled.
    loadNow();
    co_return;
}

// Writes all three fields as they stand in memory, so the settings must be loaded first or the
// stored values would be lost. An unset field is written as null, which `loadNow` reads back as
// unset.
void DocumentArchive::persist() {
    const QString support = _supportFolder();
    if (!makePrivateFolder(support)) {
        throw writeFailure(settingsPath());
    }
    const auto textOrNull = [](const std::optional<QString>& value) -> nlohmann::ordered_json {
        if (!value) {
            return nullptr;
        }
        return toUtf8(*value);
    };
    nlohmann::ordered_json settings;
    settings["folder"] = textOrNull(_folder);
    settings["printer_url"] = textOrNull(_printerUrl);
    settings["printer_name"] = textOrNull(_printerName);
    const std::string text = settings.dump();
    writeFileAtomically(settingsPath(), QByteArray(text.data(), qsizetype(text.size())), *_clock, _replace,
                        FileAccess::ownerOnly);
}

// A chosen folder receives every type of document. Only the default location separates proformas
// from the rest, and a document without a readable type goes to "Factures".
QCoro::Task<QString> DocumentArchive::directoryFor(nlohmann::json document) {
    loadNow();
    if (_folder) {
        co_return *_folder;
    }
    const bool proforma = document.is_object() && document.contains("document_type") &&
                          document["document_type"].is_string() &&
                          document["document_type"].get_ref<const std::string&>() == "proforma";
    const QString tellaro = joined(_documentsFolder(), QStringLiteral("Tellaro"));
    co_return joined(tellaro, proforma ? QStringLiteral("Proformas") : QStringLiteral("Factures"));
}

namespace {

// Runs before any folder or file is made, so refused bytes leave nothing on the disk.
void checkPdf(const QByteArray& bytes) {
    if (bytes.size() < 5 || !bytes.startsWith("%PDF-")) {
        throw DomainError("document_pdf", "Le document PDF est invalide.");
    }
}

void writePdf(const QString& folder, const QString& finalPath, const QByteArray& bytes, const Clock& clock,
              const FileReplacer& replace) {
    if (!QDir().mkpath(folder)) {
        throw writeFailure(finalPath);
    }
    writeFileAtomically(finalPath, bytes, clock, replace);
}

// The worker's part of a background save. Its failure travels back as a value: an exception thrown in a
// QtConcurrent job would reach the awaiting side wrapped, no longer a DomainError.
std::exception_ptr writePdfJob(QString folder, QString finalPath, QByteArray bytes, std::shared_ptr<const Clock> clock,
                               FileReplacer replace) {
    // Null means success. The job owns copies of its arguments and shares the clock, so it touches
    // no member of the archive.
    try {
        writePdf(folder, finalPath, bytes, *clock, replace);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

// Blocks the calling thread until the file is on the disk. The name comes from the document's
// number, so saving the same document again in the same folder replaces the earlier PDF.
QCoro::Task<QString> DocumentArchive::savePdf(nlohmann::json document, QByteArray bytes) {
    checkPdf(bytes);
    const QString folder = co_await directoryFor(document);
    const QString finalPath = joined(folder, documentFileBase(document) + QStringLiteral(".pdf"));
    writePdf(folder, finalPath, bytes, *_clock, _replace);
    co_return finalPath;
}

// The path is settled before the job starts, so a folder chosen during the write affects only
// later saves. After the wait only local values are used.
QCoro::Task<QString> DocumentArchive::savePdfInBackground(nlohmann::json document, QByteArray bytes) {
    checkPdf(bytes);
    const QString folder = co_await directoryFor(document);
    const QString finalPath = joined(folder, documentFileBase(document) + QStringLiteral(".pdf"));
    QFuture<std::exception_ptr> job =
        QtConcurrent::run(QThreadPool::globalInstance(), &writePdfJob, folder, finalPath, bytes, _clock, _replace);
    const std::exception_ptr failure = co_await job;
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return finalPath;
}

// No path means a return to the default folders. The folder need not exist yet: saving a PDF
// creates it.
QCoro::Task<> DocumentArchive::setFolder(std::optional<QString> path) {
    loadNow();
    if (path && (blank(*path) || !QDir::isAbsolutePath(*path))) {
        throw DomainError("document_folder", "Choisissez un dossier valide.");
    }
    const std::optional<QString> previous = _folder;
    _folder = path;
    try {
        persist();
    } catch (...) {
        _folder = previous;
        throw;
    }
    co_return;
}

// Name and address are replaced and restored together, so a failed write cannot leave the name of
// one printer with the address of another.
QCoro::Task<> DocumentArchive::setPrinter(std::optional<QString> name, std::optional<QString> url) {
    loadNow();
    if (name && virtualPrinter(*name)) {
        throw DomainError("printer_virtual",
                          "Choisissez une imprimante physique ; le PDF est déjà enregistré automatiquement.");
    }
    const std::optional<QString> previousUrl = _printerUrl;
    const std::optional<QString> previousName = _printerName;
    _printerUrl = url;
    _printerName = name;
    try {
        persist();
    } catch (...) {
        _printerUrl = previousUrl;
        _printerName = previousName;
        throw;
    }
    co_return;
}

// Builds a file name without extension that is valid on Windows, whatever the platform. For
// example "FA/2024:7. " becomes "FA-2024-7. ", and trimming the end then gives "FA-2024-7".
QString DocumentArchive::documentFileBase(const nlohmann::json& document) {
    QString name = QStringLiteral("Tellaro");
    if (document.is_object()) {
        // The first key that is present and not null decides, even if its text is empty; the
        // default name then applies. A value that is not a string is used in its JSON form, so 42
        // gives "42".
        for (const char* key : {"number", "receipt_number"}) {
            const auto it = document.find(key);
            if (it == document.end() || it->is_null()) {
                continue;
            }
            name = it->is_string() ? toQString(it->get_ref<const std::string&>()) : toQString(it->dump());
            break;
        }
    }
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (QChar& c : name) {
        if (c.unicode() < 32 || forbidden.contains(c)) {
            c = QLatin1Char('-');
        }
    }
    name = trimmedText(name);
    const auto dropTrailingDotsAndSpaces = [](QString& text) {
        qsizetype end = text.size();
        while (end > 0 && (text[end - 1] == QLatin1Char('.') || text[end - 1] == QLatin1Char(' '))) {
            --end;
        }
        text.truncate(end);
    };
    // A name made only of dots ends up empty here and takes the default below.
    dropTrailingDotsAndSpaces(name);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        name = QStringLiteral("Tellaro");
    }
    // Windows reserves these names with or without an extension: "con.2024" becomes "_con.2024",
    // while "CONTRAT" is left alone. The test follows the trimming, which can itself produce such
    // a name, as with "NUL.".
    static const QRegularExpression deviceName(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
                                               QRegularExpression::CaseInsensitiveOption |
                                                   QRegularExpression::DotMatchesEverythingOption);
    if (deviceName.match(name).hasMatch()) {
        name.prepend(QLatin1Char('_'));
    }
    // The limit counts UTF-16 units and includes the underscore added above, but not the extension
    // that the caller appends.
    if (name.size() > fileBaseLimit) {
        qsizetype cut = fileBaseLimit;
        // Never split a character written as two UTF-16 units.
        if (name[cut - 1].isHighSurrogate()) {
            // If the limit were 10 and a pair stood at indexes 9 and 10, the last unit kept would
            // be half a character, so the cut moves to 9.
            --cut;
        }
        name.truncate(cut);
        // Windows would silently drop dots and spaces that the cut left at the end.
        dropTrailingDotsAndSpaces(name);
        // Possible when the part kept by the cut held only dots and spaces, with the other
        // characters after it.
        if (name.isEmpty()) {
            name = QStringLiteral("Tellaro");
        }
    }
    return name;
}

// Judges by the name alone and matches anywhere in it, in any letter case, so "Office FAX 2"
// counts as virtual.
bool DocumentArchive::virtualPrinter(const QString& name) {
    static const QRegularExpression pattern(
        QStringLiteral("print\\s+to\\s+pdf|microsoft.*pdf|xps|onenote|fax|pdfcreator|pdf24|doPDF|cutePDF|adobe\\s+pdf"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

} // namespace tlr
