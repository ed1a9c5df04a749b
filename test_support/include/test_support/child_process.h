#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace tlr::test {

// A program of this build run as a child process whose standard output the test reads (its standard error
// goes where the test's goes). The child gets `deathSignal` when the test process ends, even killed, so no
// server or recorder outlives its test.
class ChildProcess {
public:
    // Starts `argv[0]` with the arguments that follow. Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, int deathSignal = SIGTERM);
    // Ends the child with SIGTERM if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads what the child printed: what is there now, then more for at most `millis`.
    void readFor(int millis);
    // Reads until the output holds `text` (true) or `millis` have passed (false).
    bool waitForText(const std::string& text, int millis);
    // Everything read so far.
    const std::string& output() const { return _text; }
    // The complete lines read so far (a last line without its end is left out).
    std::vector<std::string> lines() const;
    // Stops reading; whatever the child prints after this finds no reader.
    void closeOutput();

    // Sends `signal` and waits for the end; returns the status as waitpid gives it, or -1 when the child
    // had already been waited for. What the child printed before it ended can still be read.
    int signalAndWait(int signal);
    // Waits for the child to end by itself: its exit code, or -1 on a signal or when `millis` pass first.
    int waitForExit(int millis);
    bool running();
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _text;
};

} // namespace tlr::test
