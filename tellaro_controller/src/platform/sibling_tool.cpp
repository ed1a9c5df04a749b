/*
 * Starts the programs that sit beside the backup tool. SiblingTool works out the path from the
 * backup tool's own, has holdTrustedTool check and hold the file, then passes it to the launcher
 * in its services. ShellToolLauncher, the default launcher, goes through ShellRun on Windows and
 * hands over to SystemProcessLauncher elsewhere. The hold has to be taken before the launch and
 * kept until the launcher is done.
 */
#include "tellaro_controller/sibling_tool.h"

#include "tool_hold.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <memory>

#ifdef Q_OS_WIN
#include "shell_run.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#endif

namespace tlr {

namespace {

// Only the file name goes into the message, not the folder: "/opt/app/x" is shown as "x".
DomainError startFailure(const QString& program) {
    return DomainError("process_start", toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » n’a pas pu être lancé."),
                                                                {QFileInfo(program).fileName()})));
}

#ifdef Q_OS_WIN
std::vector<std::wstring> wideArguments(const QStringList& arguments) {
    std::vector<std::wstring> wide;
    for (const QString& argument : arguments) {
        wide.push_back(argument.toStdWString());
    }
    return wide;
}

// The wait blocks: it runs on a pool thread, and its future resumes the caller on the interface thread.
QFuture<win32::ShellRunResult> runInPool(std::wstring file, std::vector<std::wstring> arguments, unsigned long limit) {
    // The lambda keeps its own copies of all three values, so the pool thread needs nothing from
    // the caller's frame.
    return QtConcurrent::run([file, arguments, limit] { return win32::ShellRun(file, arguments, {}, true, limit); });
}
#endif

} // namespace

void ShellToolLauncher::startDetached(const QString& program, const QStringList& arguments,
                                      const QString& workingDirectory) {
#ifdef Q_OS_WIN
    // Passes false and 0 where runInPool passes true and a limit; of the result, only whether the
    // program started is used.
    const win32::ShellRunResult result =
        win32::ShellRun(QDir::toNativeSeparators(program).toStdWString(), wideArguments(arguments),
                        QDir::toNativeSeparators(workingDirectory).toStdWString(), false, 0);
    if (!result.started) {
        throw startFailure(program);
    }
#else
    SystemProcessLauncher().startDetached(program, arguments, workingDirectory);
#endif
}

QCoro::Task<ProcessResult> ShellToolLauncher::run(QString program, QStringList arguments,
                                                  std::chrono::milliseconds timeout) {
#ifdef Q_OS_WIN
    const std::wstring file = QDir::toNativeSeparators(program).toStdWString();
    const std::vector<std::wstring> wide = wideArguments(arguments);
    // An unsigned long has 32 bits on Windows, so the timeout has to lie between 0 and 4294967295
    // ms, about 49 days.
    const unsigned long limit = static_cast<unsigned long>(timeout.count());
    const win32::ShellRunResult result = co_await runInPool(file, wide, limit);
    ProcessResult reply;
    if (!result.started) {
        // This one error comes back as an ordinary reply with the same number as exit code, so
        // callers test exitCode for it; any other failed start throws.
        if (result.error != kElevationCancelledExitCode) {
            throw startFailure(program);
        }
        reply.exitCode = kElevationCancelledExitCode;
        co_return reply;
    }
    if (!result.ended) {
        throw DomainError("process_timeout",
                          toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » ne répond plus ; il a été arrêté."),
                                                  {QFileInfo(program).fileName()})),
                          true);
    }
    reply.exitCode = static_cast<int>(result.exitCode);
    co_return reply;
#else
    // The launcher is a local of the coroutine, so it lives in the frame until the awaited run has
    // finished.
    SystemProcessLauncher system;
    ProcessResult result = co_await system.run(program, arguments, timeout);
    co_return result;
#endif
}

SiblingTool::SiblingTool(QString fileName, BackupToolServices services)
    : _fileName(std::move(fileName)), _services(std::move(services)) {
    // Works on the member, because the parameter has already been moved from.
    fillToolDefaults(_services, [] { return std::make_shared<ShellToolLauncher>(); });
}

QString SiblingTool::path() const {
    // The backup tool's place, with this tool's name.
    const QString backup = backupToolPathOf(_services.resolvePath(_services.executablePath()));
    // Cuts the backup tool's name off the end and keeps the folder with its separator: with a name
    // of 5 characters, a path of 12 keeps its first 7. The path must therefore end with that name.
    return backup.left(backup.size() - int(qstrlen(BackupTool::fileName))) + _fileName;
}

bool SiblingTool::available() const {
    return _services.fileExists(path());
}

void SiblingTool::start(const QStringList& arguments) {
    const QString tool = path();
    // The hold needs a name: an unnamed temporary would be released before the next statement
    // launches the tool.
    [[maybe_unused]] const ToolHold hold = holdTrustedTool(_services, tool, [&] { return startFailure(tool); });
    _services.launcher->startDetached(tool, arguments);
}

QCoro::Task<ProcessResult> SiblingTool::run(QStringList arguments, std::chrono::milliseconds timeout) {
    const QString tool = path();
    // Here the hold sits in the coroutine frame, so it spans the whole awaited run and not just
    // the start.
    [[maybe_unused]] const ToolHold hold = holdTrustedTool(_services, tool, [&] { return startFailure(tool); });
    // This copy keeps the launcher alive during the wait, and no member is read after it.
    const std::shared_ptr<ProcessLauncher> launcher = _services.launcher;
    ProcessResult result = co_await launcher->run(tool, arguments, timeout);
    co_return result;
}

} // namespace tlr
