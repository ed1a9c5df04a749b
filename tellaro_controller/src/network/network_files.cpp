/*
 * Writes bytes through to the disk, swaps a finished temporary file into place and reads files
 * back whole. writeReplacing() lets writeFlushed() finish before the swap, so the bytes are on the
 * disk before the final name points to them. Failures that are detected surface as networkError
 * codes.
 */
#include "network_files.h"

#include "tellaro_controller/network/network_messages.h"
#include "tlr_pos_offline/document_archive.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tlr::network_files {

void writeFlushed(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    bool written =
        file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
    // flush() only hands Qt's buffer to the system; the call below asks the system to put it on
    // the disk, and needs the file still open.
    if (written) {
#ifdef Q_OS_WIN
        written = ::_commit(file.handle()) == 0;
#else
        written = ::fsync(file.handle()) == 0;
#endif
    }
    file.close();
    if (!written) {
        throw networkError("network_file_write");
    }
}

void writeReplacing(const QString& temporaryPath, const QString& finalPath, const QByteArray& bytes) {
    try {
        writeFlushed(temporaryPath, bytes);
        replaceFile(temporaryPath, finalPath);
    } catch (...) {
        QFile::remove(temporaryPath);
        throw networkError("network_file_write");
    }
    if (QFileInfo::exists(temporaryPath)) {
        QFile::remove(temporaryPath);
    }
}

// An existing but empty file gives an empty array, which is distinct from nullopt.
std::optional<QByteArray> readWhole(const QString& path) {
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw networkError("network_invalid_file");
    }
    return file.readAll();
}

} // namespace tlr::network_files
