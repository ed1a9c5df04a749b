#pragma once

#include "tlr_domain/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace tlr {

// Writes a file so that it is either whole or not there: the bytes go to "<final>.<µs>.tmp" beside it,
// are flushed to the disk, and that file is then moved over the final name, replacing an older file. The
// temporary file is removed on every failure. Failures are DomainError "document_write".
// `replace` moves the temporary file over the final one (tests inject failures through it).
// `access` ownerOnly creates the file readable and writable by its owner alone on Linux and macOS (the
// register's own files); shared leaves it to the process's defaults (PDFs in the user's documents).
using FileReplacer = std::function<void(const QString& temporaryPath, const QString& finalPath)>;
enum class FileAccess { shared, ownerOnly };
void writeFileAtomically(const QString& finalPath, const QByteArray& bytes, const Clock& clock,
                         const FileReplacer& replace, FileAccess access = FileAccess::shared);

// Makes the register's own folder (the application-support folder) with its parents when missing, and on
// Linux and macOS keeps it to its owner (0700), an older folder open to others included: it holds customer
// names, phones and receipts. On Windows the per-user application-data folder already restricts it.
// False when the folder cannot be made.
bool makePrivateFolder(const QString& folder);
// The platform's replacing move: POSIX rename; on Windows MoveFileExW with REPLACE_EXISTING and
// WRITE_THROUGH (QFile::rename and the C runtime's rename refuse an existing target).
void replaceFile(const QString& temporaryPath, const QString& finalPath);

// Where this computer keeps the PDFs of receipts, invoices and pro formas, how they are named, and which
// printer receives them, with those choices kept in "document-settings.json" of the application-support
// folder. Paths are joined with the platform's separator. Used from the interface thread only (only the
// background save's file work runs elsewhere).
class DocumentArchive {
public:
    using FolderProvider = std::function<QString()>;

    static constexpr qint64 settingsFileLimit = 16 * 1024;
    static constexpr int fileBaseLimit = 120;

    DocumentArchive(FolderProvider documentsFolder, FolderProvider supportFolder,
                    std::shared_ptr<const Clock> clock = SystemClock::shared());

    // Reads the settings once; every later call shares that outcome.
    QCoro::Task<> load();

    // The folder of the document's PDF: the chosen folder, else "Tellaro/Proformas" for a pro forma and
    // "Tellaro/Factures" for anything else, under the documents folder. Creates nothing.
    QCoro::Task<QString> directoryFor(nlohmann::json document);
    // Saves the PDF (its folder created when missing) and gives the final file.
    QCoro::Task<QString> savePdf(nlohmann::json document, QByteArray bytes);
    // The same save with the file work (folder, write, flush to the disk, move into place) on a worker
    // thread, awaited on the calling one, so that a slow disk never freezes the screen. The archive may be
    // destroyed meanwhile: the worker holds its own copies of what it needs.
    QCoro::Task<QString> savePdfInBackground(nlohmann::json document, QByteArray bytes);
    // An absolute folder for every PDF, or none for the default folders.
    QCoro::Task<> setFolder(std::optional<QString> path);
    // The printer for documents; both none clears it. A virtual printer (print to PDF, XPS, fax…) is refused.
    QCoro::Task<> setPrinter(std::optional<QString> name, std::optional<QString> url);

    const std::optional<QString>& folder() const { return _folder; }
    const std::optional<QString>& printerUrl() const { return _printerUrl; }
    const std::optional<QString>& printerName() const { return _printerName; }

    QString settingsPath() const;

    // The file name of a document's PDF without extension, safe on Windows.
    static QString documentFileBase(const nlohmann::json& document);
    static bool virtualPrinter(const QString& name);

    // Tests replace the final move to make it fail.
    void setFileReplacer(FileReplacer replace) { _replace = std::move(replace); }

private:
    void loadNow();
    void persist();

    FolderProvider _documentsFolder;
    FolderProvider _supportFolder;
    std::shared_ptr<const Clock> _clock;
    FileReplacer _replace;

    std::optional<std::exception_ptr> _loadOutcome;
    std::optional<QString> _folder;
    std::optional<QString> _printerUrl;
    std::optional<QString> _printerName;
};

} // namespace tlr
