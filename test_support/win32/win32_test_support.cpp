/*
 * Gives Win32 tests their files, environment variables, child processes and a registry of child
 * modes. A test makes a folder, builds the child's variables with childEnvironment and passes them
 * to ChildProcess, which merges them into a copy of this process's environment. The child's answer
 * comes back as a file: writeChildRecord fills a temporary name and renames it, waitForFile polls
 * for the final name and readChildRecord parses and checks it. Folders, environment changes and
 * processes are undone by destructors, so declaration order matters: a child declared after the
 * folder it uses is ended before that folder is removed.
 */
#include "win32_test_support.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <stdexcept>

namespace tlr::win32::testing {

std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    // The first call only measures. Because the size is passed explicitly, no terminator is
    // counted: a lone "é" gives a length of 2 and a result of exactly 2 bytes.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length, nullptr, nullptr);
    return result;
}

std::wstring programPath() {
    // 32768 units leave room for an extended-length path, well beyond MAX_PATH; the resize below
    // then cuts the text to the length reported, which leaves out the terminator.
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(length);
    return path;
}

std::wstring programFolder() {
    const std::wstring path = programPath();
    // The last backslash is dropped too, so "C:\out\tests.exe" gives "C:\out" and besideProgram
    // puts its own separator back.
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring besideProgram(const std::wstring& name) {
    return programFolder() + L"\\" + name;
}

std::string lastErrorText(DWORD error) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of a buffer it allocates
    // here, hence the cast of a pointer to this pointer and the LocalFree afterwards. It stays
    // null when the system has no text for the code, and the result is then just "error N".
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text != nullptr ? text : L"";
    ::LocalFree(text);
    // System messages end with a line break, which would split the failure message before the
    // closing parenthesis.
    while (!message.empty() && std::iswspace(message.back())) {
        message.pop_back();
    }
    return "error " + std::to_string(error) + (message.empty() ? "" : " (" + narrow(message) + ")");
}

namespace {

// Deletes depth first, since RemoveDirectoryW takes only an empty folder. Failures are not
// reported: whatever cannot be deleted stays, along with the folders above it.
void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                // In a do-while loop this jumps to the FindNextFileW condition, so the walk still
                // advances.
                continue;
            }
            // The attributes are reset because DeleteFileW refuses a read-only file. The tests
            // below use the attributes FindFirstFileW or FindNextFileW reported, so the reset does
            // not affect which branch is taken.
            const std::wstring child = path + L"\\" + name;
            ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            // A directory that is a reparse point (a junction or directory link) is removed as a
            // link and not entered; descending would delete the files of its target, outside this
            // tree.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                removeTree(child);
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                ::RemoveDirectoryW(child.c_str());
            } else {
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

} // namespace

TemporaryFolder::TemporaryFolder(const std::wstring& hint) {
    // Shared by all the folders of the process and raised with InterlockedIncrement, so two
    // threads making folders with the same hint get different names.
    static LONG counter = 0;
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("no temporary folder: GetTempPathW failed, " + lastErrorText(::GetLastError()));
    }
    std::wstring root(base, length);
    if (!root.empty() && root.back() == L'\\') {
        root.pop_back();
    }
    // A test given no folder would work wherever the path then points (the drive's top folder for an empty one)
    // and leave its files there: a folder that cannot be made ends the test instead.
    DWORD error = ERROR_SUCCESS;
    std::wstring candidate;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates programs running at once, the counter separates folders of one
        // process, and the tick part helps against leftovers of an earlier process with the same
        // id. With hint "tlr", process 4120, a first folder and a tick count of 7654321, the name
        // is "tlr-4120-1-54321".
        candidate = root + L"\\" + hint + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(::InterlockedIncrement(&counter)) + L"-" +
                    std::to_wstring(::GetTickCount64() % 100000);
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            _path = candidate;
            return;
        }
        // Read at once, before another call can replace the thread's last error. Only a name
        // already taken is worth another attempt; any other error would meet the next name as
        // well.
        error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    throw std::runtime_error("the temporary folder " + narrow(candidate) +
                             " could not be made: " + lastErrorText(error) +
                             " (under Wine, a name outside the locale's character set cannot be made: run with a "
                             "UTF-8 locale)");
}

TemporaryFolder::~TemporaryFolder() {
    if (!_path.empty()) {
        removeTree(_path);
    }
}

std::optional<std::vector<unsigned char>> readBytes(const std::wstring& path) {
    // Sharing read, write and delete lets this open succeed beside a handle that another holder
    // uses for writing or deleting, provided that holder shares reading.
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    DWORD got = 0;
    bool failed = false;
    while (true) {
        if (!::ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) {
            failed = true;
            break;
        }
        // A successful read of 0 bytes marks the end of the file. An empty file therefore gives an
        // empty vector, while a failed open or read gives nothing, and bytes read before a failure
        // are discarded.
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::CloseHandle(file);
    if (failed) {
        return std::nullopt;
    }
    return bytes;
}

bool writeBytes(const std::wstring& path, const std::vector<unsigned char>& bytes) {
    // Sharing nothing makes the open fail while another handle to the file has read or write
    // access. CREATE_ALWAYS empties an existing file, so a later write failure leaves it cut
    // short.
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        DWORD done = 0;
        // Pieces of at most 1 MiB keep the size within a DWORD: 2,500,000 bytes go as 1,048,576,
        // 1,048,576 and 402,848. The loop advances by what was really written, and an empty vector
        // just creates an empty file.
        const DWORD piece = DWORD(std::min<std::size_t>(bytes.size() - written, 1 << 20));
        ok = ::WriteFile(file, bytes.data() + written, piece, &done, nullptr) != 0;
        written += done;
    }
    ::CloseHandle(file);
    return ok;
}

bool copyFile(const std::wstring& from, const std::wstring& to) {
    return ::CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

bool fileExists(const std::wstring& path) {
    // Any attributes count, so a folder at the path gives true as well.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// Both dispositions passed here need an existing file, but they leave different contents: with
// "ABC" in the file, OPEN_EXISTING gives "XBC" and TRUNCATE_EXISTING gives "X". Full sharing means
// that this open does not itself object to other handles; a refusal comes from how they were
// opened or from the file's protection.
bool openAndWrite(const std::wstring& path, DWORD disposition) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(file, "X", 1, &written, nullptr) != 0 && written == 1;
    ::CloseHandle(file);
    return ok;
}

bool deleteOnClose(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    // Closing the handle succeeds even if the file remains, so the outcome is judged by whether
    // the path is gone.
    return !fileExists(path);
}

} // namespace

const std::vector<FileChange>& fileChanges() {
    // The lambdas capture nothing, which lets them convert to the plain function pointer in
    // FileChange. A successful attempt alters the files: "rename_away" leaves the original under
    // ".moved", and "move_over" and "replace_file" use up the replacement. The files must be set
    // up again before the next attempt.
    static const std::vector<FileChange> changes{
        {"delete",
         [](const std::wstring& path, const std::wstring&) {
             return ::DeleteFileW(path.c_str()) != 0;
         }},
        {"delete_on_close",
         [](const std::wstring& path, const std::wstring&) {
             return deleteOnClose(path);
         }},
        {"rename_away",
         [](const std::wstring& path, const std::wstring&) {
             return ::MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0) != 0;
         }},
        {"move_over",
         [](const std::wstring& path, const std::wstring& replacement) {
             return ::MoveFileExW(replacement.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
         }},
        {"copy_over",
         [](const std::wstring& path, const std::wstring& replacement) {
             return ::CopyFileW(replacement.c_str(), path.c_str(), FALSE) != 0;
         }},
        {"replace_file",
         [](const std::wstring& path, const std::wstring& replacement) {
             return ::ReplaceFileW(path.c_str(), replacement.c_str(), nullptr, 0, nullptr, nullptr) != 0;
         }},
        {"write_in_place",
         [](const std::wstring& path, const std::wstring&) {
             return openAndWrite(path, OPEN_EXISTING);
         }},
        {"truncate",
         [](const std::wstring& path, const std::wstring&) {
             return openAndWrite(path, TRUNCATE_EXISTING);
         }},
    };
    return changes;
}

bool waitForFile(const std::wstring& path, DWORD timeoutMs) {
    const ULONGLONG until = ::GetTickCount64() + timeoutMs;
    // Existence is tested before the deadline, so a file already there gives true even with a
    // timeout of 0. The 20 ms sleep may carry the wait slightly past the limit.
    while (!fileExists(path)) {
        if (::GetTickCount64() >= until) {
            return false;
        }
        ::Sleep(20);
    }
    return true;
}

std::optional<ChildRecord> readChildRecord(const std::wstring& path) {
    const auto bytes = readBytes(path);
    if (!bytes || bytes->size() % sizeof(wchar_t) != 0) {
        return std::nullopt;
    }
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
    std::vector<std::wstring> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(L'\0', at);
        // Every field ends with a null character, the last included, so text left without one
        // means a truncated record.
        if (end == std::wstring::npos) {
            return std::nullopt;
        }
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The third field holds the argument count and must match what follows. A record of "id",
    // "C:\t", "2", "x" and an empty argument has 5 fields, and 5 - 3 = 2 agrees; empty arguments
    // survive because each has its own terminator.
    if (fields.size() < 3 || fields[2] != std::to_wstring(fields.size() - 3)) {
        return std::nullopt;
    }
    ChildRecord record;
    record.identity = fields[0];
    record.directory = fields[1];
    record.arguments.assign(fields.begin() + 3, fields.end());
    return record;
}

bool writeChildRecord(const std::wstring& path, const ChildRecord& record) {
    std::wstring text =
        record.identity + L'\0' + record.directory + L'\0' + std::to_wstring(record.arguments.size()) + L'\0';
    for (const std::wstring& argument : record.arguments) {
        text += argument;
        text += L'\0';
    }
    const auto* first = reinterpret_cast<const unsigned char*>(text.data());
    // The rename makes the finished record appear in one step under the name the reader waits for.
    // Writing to the final name directly would let waitForFile return while the record is still
    // partial.
    const std::wstring part = path + L".part";
    if (!writeBytes(part, std::vector<unsigned char>(first, first + text.size() * sizeof(wchar_t)))) {
        return false;
    }
    return ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::optional<std::wstring> environmentValue(const std::wstring& name) {
    // The size query counts the terminator and the second call does not: "abc" needs 4 units and
    // then reports 3. A variable set to an empty text needs 1, which tells it apart from an absent
    // one.
    const DWORD needed = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), needed);
    value.resize(length);
    return value;
}

// The old value is read in the initialiser list, before the body replaces it. Objects for the same
// name must end in reverse order of creation, or an outer value is restored too early.
ScopedEnvironment::ScopedEnvironment(const std::wstring& name, const std::wstring& value)
    : _name(name), _previous(environmentValue(name)) {
    ::SetEnvironmentVariableW(name.c_str(), value.c_str());
}

// A null value deletes the variable, so one that was absent before becomes absent again rather
// than empty.
ScopedEnvironment::~ScopedEnvironment() {
    ::SetEnvironmentVariableW(_name.c_str(), _previous ? _previous->c_str() : nullptr);
}

namespace {

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = wchar_t(std::towupper(c));
    }
    return text;
}

// This process's environment with the given changes, as the block CreateProcessW takes.
std::wstring environmentBlock(const std::map<std::wstring, std::wstring>& changes) {
    // Windows ignores case in variable names, so the upper-case key makes a change to "PATH"
    // replace an inherited "Path" instead of adding a second entry. The map's order also sorts the
    // block by name.
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> values; // upper-case name -> (name, value)
    wchar_t* strings = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        // For "=C:=C:\dir" the search from index 1 finds the sign at 3, giving the name "=C:" and
        // the value "C:\dir".
        const std::size_t equals = text.find(L'=', 1); // names such as "=C:" start with '='
        if (equals == std::wstring::npos) {
            continue;
        }
        values[upper(text.substr(0, equals))] = {text.substr(0, equals), text.substr(equals + 1)};
    }
    ::FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            values.erase(upper(name));
        } else {
            values[upper(name)] = {name, value};
        }
    }
    std::wstring block;
    for (const auto& [key, entry] : values) {
        block += entry.first + L"=" + entry.second;
        block += L'\0';
    }
    // An extra null after the last entry's own terminator ends the whole block.
    block += L'\0';
    return block;
}

} // namespace

ChildProcess::ChildProcess(const std::wstring& program, const std::wstring& commandLine,
                           const std::map<std::wstring, std::wstring>& environment, DWORD flags) {
    // CreateProcessW may write into the command line buffer, so it gets a modifiable copy. The
    // wide environment block is why CREATE_UNICODE_ENVIRONMENT is always added to the caller's
    // flags.
    std::wstring line = commandLine;
    std::wstring block = environmentBlock(environment);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_UNICODE_ENVIRONMENT,
                          block.data(), nullptr, &startup, &info)) {
        // Failure does not throw: the process handle stays null, started() gives false, and wait
        // and kill then do nothing harmful to call.
        _error = ::GetLastError();
        return;
    }
    ::CloseHandle(info.hThread);
    _process = info.hProcess;
}

ChildProcess::~ChildProcess() {
    if (_process != nullptr) {
        // A wait of 0 only asks whether the child still runs. Termination completes
        // asynchronously, so a second wait of up to 5 seconds gives the child time to end and
        // release its files.
        if (::WaitForSingleObject(_process, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(_process, 99);
            ::WaitForSingleObject(_process, 5000);
        }
        ::CloseHandle(_process);
    }
}

std::optional<DWORD> ChildProcess::wait(DWORD timeoutMs) {
    // A timeout leaves the handle open, so wait can be called again, also after kill to read the
    // exit code. The code is read only once the process has ended, since a running one would
    // report STILL_ACTIVE.
    if (_process == nullptr || ::WaitForSingleObject(_process, timeoutMs) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(_process, &code)) {
        return std::nullopt;
    }
    return code;
}

void ChildProcess::kill(UINT exitCode) {
    if (_process != nullptr) {
        ::TerminateProcess(_process, exitCode);
        ::WaitForSingleObject(_process, 5000);
    }
}

std::map<std::wstring, std::wstring> childEnvironment(const std::wstring& mode,
                                                      std::map<std::wstring, std::wstring> values) {
    // The mode is set last and wins over an entry of the same name in the values.
    values[L"TLR_CHILD_MODE"] = mode;
    return values;
}

namespace {

std::map<std::wstring, ChildMode>& childModes() {
    // Created on first use, so registrations made by static objects in other source files work
    // whatever order those files are initialised in.
    static std::map<std::wstring, ChildMode> modes;
    return modes;
}

} // namespace

ChildModeRegistration::ChildModeRegistration(const wchar_t* name, ChildMode mode) {
    // Registering a name again replaces the earlier mode.
    childModes()[name] = mode;
}

std::optional<ChildMode> findChildMode(const std::wstring& name) {
    const auto found = childModes().find(name);
    if (found == childModes().end()) {
        return std::nullopt;
    }
    return found->second;
}

void onNewThread(const std::function<void()>& work) {
    // CreateThread takes a plain function and one pointer, so the address of the caller's function
    // object is passed. It stays valid because this call waits without limit for the thread to
    // end. The work must not let an exception out: it would not reach the caller and would end the
    // process.
    const HANDLE thread = ::CreateThread(
        nullptr, 0,
        [](void* data) -> DWORD {
            (*static_cast<const std::function<void()>*>(data))();
            return 0;
        },
        const_cast<std::function<void()>*>(&work), 0, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
}

std::wstring quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

} // namespace tlr::win32::testing
