#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>

namespace tlr {

struct ProcessResult {
    int exitCode = -1;
    // True when the process died of a signal or a crash rather than returning an exit code.
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Starts other programs. A program and its arguments are always given apart, as a list: no shell ever
// reads a command line, so no argument can change what runs.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts the program on its own, not waiting for it. A program that cannot start fails with the
    // DomainError "process_start".
    virtual void startDetached(const QString& program, const QStringList& arguments,
                               const QString& workingDirectory = {}) = 0;
    // Runs the program to its end and gives its exit status and output. A program that cannot start fails
    // with "process_start"; one still running at the time limit is killed and fails with "process_timeout".
    virtual QCoro::Task<ProcessResult> run(QString program, QStringList arguments,
                                           std::chrono::milliseconds timeout) = 0;
};

class SystemProcessLauncher final : public ProcessLauncher {
public:
    void startDetached(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory = {}) override;
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override;
};

} // namespace tlr
