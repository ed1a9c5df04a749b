#pragma once

#include <string>
#include <vector>

namespace tlr::win32 {

// What became of a program started through the shell.
struct ShellRunResult {
    // The shell started it. When false, `error` is the Windows error (ERROR_CANCELLED, 1223, when the user
    // refused the administrator prompt).
    bool started = false;
    unsigned long error = 0;
    // Waited for: it ended within the time limit, with this exit code.
    bool ended = false;
    unsigned long exitCode = 0;
};

// One command line of the arguments, each quoted the way CommandLineToArgvW splits them again.
std::wstring QuotedArguments(const std::vector<std::wstring>& arguments);

// Starts the program with ShellExecuteExW ("open", SEE_MASK_NOCLOSEPROCESS), so that a program whose
// manifest asks for administrator rights gets its prompt (CreateProcess refuses it with error 740). With
// `wait`, waits up to `timeoutMs` for it to end and reads its exit code; the process is left running when
// the time runs out.
ShellRunResult ShellRun(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        const std::wstring& directory, bool wait, unsigned long timeoutMs);

} // namespace tlr::win32
