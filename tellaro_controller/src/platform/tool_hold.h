#pragma once

#include "tellaro_controller/backup_tool.h"

#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QString>

#include <functional>
#include <memory>

#ifdef Q_OS_WIN
#include "tlr_pos_offline/win32/held_file.h"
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

// The services with each default the caller left out: the running program, QFileInfo's tests, the platform's
// trust check and the given launcher.
void fillToolDefaults(BackupToolServices& services, std::function<std::shared_ptr<ProcessLauncher>()> launcher);

// The start sequence of every tool: `missing` when the file is not there, else the file held, then checked by
// the services' trust. The tool is started while the returned hold lives.
[[nodiscard]] ToolHold holdTrustedTool(const BackupToolServices& services, const QString& tool,
                                       const std::function<DomainError()>& missing);

} // namespace tlr
