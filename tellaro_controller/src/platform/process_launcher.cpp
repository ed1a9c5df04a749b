/*
 * Runs external programs through QProcess, either detached or awaited with their output captured.
 * run() starts the process, suspends on StartOutcome until the start is decided, waits for the end
 * within the timeout, then collects exit state and both output streams. A failed start and a
 * timeout become DomainErrors that name the program by file name alone. A crash or a non-zero exit
 * code is no exception: it comes back in the result for the caller to judge.
 */
#include "tellaro_controller/process_launcher.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroProcess>
#include <QFileInfo>
#include <QProcess>
#include <coroutine>
#include <memory>
#include <utility>

namespace tlr {

namespace {

DomainError startFailure(const QString& program) {
    return DomainError("process_start", toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » n’a pas pu être lancé."),
                                                                {QFileInfo(program).fileName()})));
}

DomainError timeoutFailure(const QString& program) {
    return DomainError("process_timeout",
                       toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » ne répond plus ; il a été arrêté."),
                                               {QFileInfo(program).fileName()})),
                       true);
}

// Resumes once the process has started or failed to start ("started" alone never fires for a program
// that cannot start).
struct StartOutcome {
    QProcess* process;

    // If the start is already decided, the signals may have fired inside start() and would not
    // come again, so the coroutine must not suspend.
    bool await_ready() const { return process->state() != QProcess::Starting; }
    void await_suspend(std::coroutine_handle<> waiter) {
        // Shared because each signal gets its own copy of the lambda, and both copies must see
        // whether the coroutine was already resumed; resuming it twice is undefined behaviour.
        auto connections = std::make_shared<std::pair<QMetaObject::Connection, QMetaObject::Connection>>();
        auto resume = [waiter, connections]() {
            if (!connections->first && !connections->second) {
                return; // already resumed
            }
            // Both connections go before the coroutine continues, since errorOccurred can fire
            // again later, for instance after the kill() in run().
            QObject::disconnect(connections->first);
            QObject::disconnect(connections->second);
            connections->first = {};
            connections->second = {};
            waiter.resume();
        };
        connections->first = QObject::connect(process, &QProcess::started, process, resume);
        connections->second = QObject::connect(process, &QProcess::errorOccurred, process, resume);
    }
    void await_resume() const {}
};

} // namespace

void SystemProcessLauncher::startDetached(const QString& program, const QStringList& arguments,
                                          const QString& workingDirectory) {
    if (program.isEmpty() || !QProcess::startDetached(program, arguments, workingDirectory)) {
        throw startFailure(program);
    }
}

QCoro::Task<ProcessResult> SystemProcessLauncher::run(QString program, QStringList arguments,
                                                      std::chrono::milliseconds timeout) {
    if (program.isEmpty()) {
        throw startFailure(program);
    }
    // Released later: the process may still be inside its finished signal when this coroutine resumes.
    std::unique_ptr<QProcess, void (*)(QProcess*)> process(new QProcess(), [](QProcess* p) { p->deleteLater(); });
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Awaiting "started" alone would wait forever for a program that cannot start: follow the state until
    // it leaves Starting, one way or the other.
    process->start(QIODevice::ReadOnly);
    co_await StartOutcome{process.get()};
    // NotRunning alone is not enough: a very short program may have started and ended normally by
    // now.
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart) {
        throw startFailure(program);
    }
    // The timeout counts from here, so the time spent starting is not part of it.
    const bool finished = co_await qCoro(*process).waitForFinished(timeout);
    if (!finished) {
        // The killed process gets up to five seconds to end, and the timeout is reported whether
        // or not it did.
        process->kill();
        co_await qCoro(*process).waitForFinished(std::chrono::seconds(5));
        throw timeoutFailure(program);
    }
    ProcessResult result;
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    // The exit code means nothing after a crash, so -1 takes its place; crashed is the field that
    // tells the cases apart.
    result.exitCode = result.crashed ? -1 : process->exitCode();
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    co_return result;
}

} // namespace tlr
