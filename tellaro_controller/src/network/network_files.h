#pragma once

// Writing of the operation files in the working folder.

#include <QByteArray>
#include <QString>
#include <optional>

namespace tlr::network_files {

// Writes the bytes and flushes them to the disk; network_file_write when that fails.
void writeFlushed(const QString& path, const QByteArray& bytes);

// Writes the bytes, flushed, to `temporaryPath` and moves that file over `finalPath` in one step, so that
// the final file is never absent nor half-written; the temporary file is removed on failure.
void writeReplacing(const QString& temporaryPath, const QString& finalPath, const QByteArray& bytes);

// The whole file, or none when it does not exist; network_invalid_file when it cannot be read.
std::optional<QByteArray> readWhole(const QString& path);

} // namespace tlr::network_files
