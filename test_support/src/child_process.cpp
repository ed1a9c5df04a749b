/*
 * Runs a program as a child process and gathers its standard output through a pipe. Output reaches
 * _text only during a read, so lines() shows what earlier reads took in, and a child that fills
 * the pipe blocks until the next one. The process is reaped once, by whichever of signalAndWait(),
 * waitForExit() and running() first sees its end; _pid then becomes -1, which the others take as
 * gone.
 */
#include "test_support/child_process.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tlr::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, int deathSignal) {
    if (argv.empty()) {
        throw std::invalid_argument("no program to start");
    }
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    // execv() needs a null at the end; the pointers lead into argv, which must stay unchanged
    // until the fork.
    args.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t parent = ::getpid();
    _pid = ::fork();
    if (_pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // A parent that died before prctl() took effect would trigger no signal; the child notices
        // by having been given another parent.
        if (::getppid() != parent) {
            ::_exit(126);
        }
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (_pid < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    _out = out[0];
}

ChildProcess::~ChildProcess() {
    signalAndWait(SIGTERM);
    closeOutput();
}

void ChildProcess::readFor(int millis) {
    if (_out < 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
        // Held at zero because poll() takes a negative time as no limit.
        const auto left = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count());
        pollfd p{_out, POLLIN, 0};
        // A first pass that waits for nothing takes what is already in the pipe.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return;
        }
        char buf[4096];
        const ssize_t got = ::read(_out, buf, sizeof buf);
        if (got <= 0) {
            return;
        }
        _text.append(buf, static_cast<std::size_t>(got));
    }
}

bool ChildProcess::waitForText(const std::string& text, int millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (_text.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || _out < 0) {
            return false;
        }
        const std::size_t before = _text.size();
        readFor(20);
        // Text written between the last read and the exit is still in the pipe, so one more read
        // comes before giving up.
        if (_text.size() == before && !running()) {
            readFor(0);
            return _text.find(text) != std::string::npos;
        }
    }
    return true;
}

std::vector<std::string> ChildProcess::lines() const {
    std::vector<std::string> out;
    std::istringstream in(_text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    // An unfinished last line is held back: "a", a newline and "b" give only "a" until the newline
    // after "b" is read.
    if (!_text.empty() && _text.back() != '\n' && !out.empty()) {
        out.pop_back();
    }
    return out;
}

void ChildProcess::closeOutput() {
    if (_out >= 0) {
        ::close(_out);
        _out = -1;
    }
}

int ChildProcess::signalAndWait(int signal) {
    if (_pid <= 0) {
        return -1;
    }
    ::kill(_pid, signal);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    // Takes in what the child wrote before it ended, so that lines() includes it.
    readFor(0);
    return status;
}

int ChildProcess::waitForExit(int millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (_pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// When this call reaps the child, its exit status is dropped, and a later waitForExit() returns
// -1.
bool ChildProcess::running() {
    if (_pid <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return false;
    }
    return true;
}

} // namespace tlr::test
