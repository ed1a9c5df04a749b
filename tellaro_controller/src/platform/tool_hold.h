#pragma once

#include <QDir>
#include <QString>

#include <memory>

#ifdef Q_OS_WIN
#include "held_file.h"
#endif

namespace tlr {

[[noreturn]] void throwToolUntrusted();

// A Windows tool held open, with writes and deletion denied, from before its trust check until its start has
// returned, so that the file checked is the file started. Elsewhere nothing is held.
class ToolHold {
public:
    explicit ToolHold(const QString& tool) {
#ifdef Q_OS_WIN
        _file = std::make_unique<win32::HeldFile>(QDir::toNativeSeparators(tool).toStdWString());
        if (!_file->held()) {
            throwToolUntrusted();
        }
#else
        (void)tool;
#endif
    }

private:
#ifdef Q_OS_WIN
    std::unique_ptr<win32::HeldFile> _file;
#endif
};

} // namespace tlr
