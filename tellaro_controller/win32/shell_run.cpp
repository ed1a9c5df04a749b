/*
 * Starts a program through the Windows shell and reports how far it got. ShellRun joins the
 * arguments into one command line with QuotedArguments, hands it to ShellExecuteExW, and fills the
 * result step by step: error on failure, started on success, ended and exitCode only after a
 * successful wait.
 */
#include "shell_run.h"

#include <windows.h>

#include <shellapi.h>

namespace tlr::win32 {

std::wstring QuotedArguments(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (const std::wstring& argument : arguments) {
        if (!line.empty()) {
            line += L' ';
        }
        if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += argument;
            continue;
        }
        // Backslashes count only before a quote: double them there, and before the closing quote.
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : argument) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // A quote after n backslashes gets 2n + 1 of them: one backslash before a quote
            // becomes three, which split back into one backslash and a plain quote.
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

ShellRunResult ShellRun(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        const std::wstring& directory, bool wait, unsigned long timeoutMs) {
    ShellRunResult result;
    const std::wstring parameters = QuotedArguments(arguments);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // SEE_MASK_NOASYNC makes the call finish its work before returning, and SEE_MASK_FLAG_NO_UI
    // keeps error boxes away, leaving the report to the caller.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        result.error = ::GetLastError();
        return result;
    }
    result.started = true;
    if (info.hProcess == nullptr) {
        // The shell handed the file to a program already running: nothing to wait for.
        return result;
    }
    // A timeout leaves ended false, so an exitCode of 0 counts only when ended is true.
    if (wait && ::WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(info.hProcess, &code)) {
            result.ended = true;
            result.exitCode = code;
        }
    }
    ::CloseHandle(info.hProcess);
    return result;
}

} // namespace tlr::win32
