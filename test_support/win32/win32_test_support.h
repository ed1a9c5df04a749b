#pragma once

// What the tests of the Win32 pieces share: text conversions, the files beside the test program, temporary
// folders, child processes and the child modes a test program runs in place of its tests.

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tlr::win32::testing {

// UTF-8 of test data, for failure messages and names (valid text only).
std::string narrow(const std::wstring& text);

// This test program, its folder, and a file of that folder (the children and fixtures lie beside the program).
std::wstring programPath();
std::wstring programFolder();
std::wstring besideProgram(const std::wstring& name);

// The error of the last failed call with its Windows text, for failure messages.
std::string lastErrorText(DWORD error);

// A new empty folder in the temporary folder, removed with everything in it when the object goes. Throws
// std::runtime_error (a failure of the running test) when the folder cannot be made: never an empty path.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::wstring& hint = L"tlr");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::wstring& path() const { return _path; }
    std::wstring file(const std::wstring& name) const { return _path + L"\\" + name; }

private:
    std::wstring _path;
};

std::optional<std::vector<unsigned char>> readBytes(const std::wstring& path);
bool writeBytes(const std::wstring& path, const std::vector<unsigned char>& bytes);
bool copyFile(const std::wstring& from, const std::wstring& to);
bool fileExists(const std::wstring& path);

// One way another program could put other bytes at a path or take the file away; true when it went through.
struct FileChange {
    const char* name;
    bool (*attempt)(const std::wstring& path, const std::wstring& replacement);
};
const std::vector<FileChange>& fileChanges();

// Waits up to `timeoutMs` for a file to appear (the children write their record under a temporary name and
// rename it, so a file that exists is complete).
bool waitForFile(const std::wstring& path, DWORD timeoutMs);

// What a child program recorded: its identity, its working folder and its arguments as Windows split them.
struct ChildRecord {
    std::wstring identity;
    std::wstring directory;
    std::vector<std::wstring> arguments;
};
std::optional<ChildRecord> readChildRecord(const std::wstring& path);
bool writeChildRecord(const std::wstring& path, const ChildRecord& record);

// An environment variable set for this process (and the children it starts) until the object goes.
class ScopedEnvironment {
public:
    ScopedEnvironment(const std::wstring& name, const std::wstring& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring _name;
    std::optional<std::wstring> _previous;
};
std::optional<std::wstring> environmentValue(const std::wstring& name);

// A process started with CreateProcessW from a whole command line. `environment` replaces or adds values to
// this process's environment for the child; an empty value removes the variable. The process is ended when
// the object goes, should it still run.
class ChildProcess {
public:
    ChildProcess(const std::wstring& program, const std::wstring& commandLine,
                 const std::map<std::wstring, std::wstring>& environment = {}, DWORD flags = 0);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _process != nullptr; }
    DWORD startError() const { return _error; }
    HANDLE handle() const { return _process; }
    // The exit code once it ended within the time, else nothing.
    std::optional<DWORD> wait(DWORD timeoutMs);
    void kill(UINT exitCode);

private:
    HANDLE _process = nullptr;
    DWORD _error = 0;
};

// The test program relaunched as a child: TLR_CHILD_MODE names the mode, the other values travel in the
// environment too, so that the command line stays exactly what the test wants the child to see.
std::map<std::wstring, std::wstring> childEnvironment(const std::wstring& mode,
                                                      std::map<std::wstring, std::wstring> values = {});

// A child mode of a test program: registered by a test file, run by the test main instead of the tests.
using ChildMode = int (*)();
struct ChildModeRegistration {
    ChildModeRegistration(const wchar_t* name, ChildMode mode);
};
std::optional<ChildMode> findChildMode(const std::wstring& name);

// Runs the work on a thread of its own (a thread that nothing has set up yet) and waits for it.
void onNewThread(const std::function<void()>& work);

// The quoted form of a path on a command line (paths hold no quotes).
std::wstring quoted(const std::wstring& path);

} // namespace tlr::win32::testing
