// The host's console: a program started without one writes to a console of its own only under a debugger, and to
// its parent's console when it has one. Each case runs in a child process, the only way to start without a
// console, or under a debugger.
#include "console.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// The first rows of this process's console screen, trailing spaces cut; none without a console.
std::vector<std::wstring> consoleRows() {
    std::vector<std::wstring> rows;
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) {
        return rows;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(screen, &info);
    const SHORT width = info.dwSize.X > 0 ? info.dwSize.X : 80;
    for (SHORT row = 0; row < 12; ++row) {
        std::wstring text(std::size_t(width), L' ');
        DWORD read = 0;
        if (!::ReadConsoleOutputCharacterW(screen, text.data(), DWORD(width), COORD{0, row}, &read)) {
            break;
        }
        text.resize(read);
        while (!text.empty() && (text.back() == L' ' || text.back() == L'\0')) {
            text.pop_back();
        }
        if (!text.empty()) {
            rows.push_back(text);
        }
    }
    ::CloseHandle(screen);
    return rows;
}

bool hasConsole() {
    return ::GetConsoleCP() != 0;
}

bool report(const std::wstring& identity, std::vector<std::wstring> rows = {}) {
    ChildRecord record;
    record.identity = identity;
    record.arguments = std::move(rows);
    return writeChildRecord(environmentValue(L"TLR_CHILD_OUT").value_or(L""), record);
}

// Whether this C runtime can reopen a standard stream that has no descriptor, as a program started without a
// console has them: asked of the input stream, which nothing here reads.
bool runtimeReopensStreamsWithoutDescriptor() {
    FILE* reopened = nullptr;
    return ::freopen_s(&reopened, "NUL", "r", stdin) == 0 && reopened != nullptr && ::_fileno(stdin) >= 0;
}

// Child: opens the debug console and writes to it through every standard stream. The first row of the record
// says whether the C runtime could have reopened the streams at all.
int openConsoleChild() {
    const bool reopens = runtimeReopensStreamsWithoutDescriptor();
    OpenDebugConsole();
    std::printf("printf line\n");
    std::fflush(stdout);
    std::fprintf(stderr, "stderr line\n");
    std::cout << "cout line" << std::endl;
    std::cerr << "cerr line" << std::endl;
    std::vector<std::wstring> rows = consoleRows();
    rows.insert(rows.begin(), reopens ? L"reopens" : L"cannot reopen");
    return report(hasConsole() ? L"console" : L"none", rows) ? 0 : 2;
}
const ChildModeRegistration openConsole(L"open-console", &openConsoleChild);

// Child: the host's start-up step; says whether it ended with a console and leaves a line on it.
int attachConsoleChild() {
    AttachConsoleForOutput();
    const bool console = hasConsole();
    if (console) {
        const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
        DWORD written = 0;
        ::WriteConsoleW(screen, L"attached line", 13, &written, nullptr);
        ::CloseHandle(screen);
    }
    return report(console ? L"console" : L"none") ? 0 : 2;
}
const ChildModeRegistration attachConsole(L"attach-console", &attachConsoleChild);

// Child with a console of its own: starts the attaching child without one, then reports its own screen.
int consoleParentChild() {
    const std::wstring grandchild = environmentValue(L"TLR_GRANDCHILD_OUT").value_or(L"");
    ChildProcess child(programPath(), quoted(programPath()),
                       childEnvironment(L"attach-console", {{L"TLR_CHILD_OUT", grandchild}}), DETACHED_PROCESS);
    if (!child.started() || child.wait(30000) != 0u) {
        return 3;
    }
    return report(hasConsole() ? L"console" : L"none", consoleRows()) ? 0 : 2;
}
const ChildModeRegistration consoleParent(L"console-parent", &consoleParentChild);

std::optional<ChildRecord> runChild(const std::wstring& mode, DWORD flags, const TemporaryFolder& folder,
                                    std::map<std::wstring, std::wstring> values = {}) {
    const std::wstring record = folder.file(mode);
    values[L"TLR_CHILD_OUT"] = record;
    ChildProcess child(programPath(), quoted(programPath()), childEnvironment(mode, values), flags);
    if (!child.started()) {
        ADD_FAILURE() << lastErrorText(child.startError());
        return std::nullopt;
    }
    EXPECT_EQ(child.wait(30000), 0u);
    return readChildRecord(record);
}

TEST(Win32Console, TheDebugConsoleIsOpenedWithoutOne) {
    const TemporaryFolder folder(L"tlr-console");
    const auto said = runChild(L"open-console", DETACHED_PROCESS, folder);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->identity, L"console");
}

TEST(Win32Console, TheDebugConsoleTakesTheStandardStreams) {
    const TemporaryFolder folder(L"tlr-console");
    const auto said = runChild(L"open-console", DETACHED_PROCESS, folder);
    ASSERT_TRUE(said);
    ASSERT_FALSE(said->arguments.empty());
    if (said->arguments.front() == L"cannot reopen") {
        GTEST_SKIP() << "this C runtime does not reopen a standard stream that has no descriptor (Wine's msvcrt "
                        "fails freopen on it, and mingw-w64's freopen_s still answers 0)";
    }
    EXPECT_EQ(said->arguments,
              (std::vector<std::wstring>{L"reopens", L"printf line", L"stderr line", L"cout line", L"cerr line"}));
}

TEST(Win32Console, NoParentConsoleAndNoDebuggerOpensNothing) {
    const TemporaryFolder folder(L"tlr-console");
    const auto said = runChild(L"attach-console", DETACHED_PROCESS, folder);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->identity, L"none");
}

TEST(Win32Console, TheParentsConsoleIsUsedWhenThereIsOne) {
    const TemporaryFolder folder(L"tlr-console");
    const std::wstring grandchild = folder.file(L"grandchild");
    const auto parent = runChild(L"console-parent", CREATE_NEW_CONSOLE, folder, {{L"TLR_GRANDCHILD_OUT", grandchild}});
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->identity, L"console");
    const auto child = readChildRecord(grandchild);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->identity, L"console");
    EXPECT_EQ(parent->arguments, std::vector<std::wstring>{L"attached line"})
        << "the line reached the parent's console";
}

// Runs the child as its debugger until it ends; its exit code.
std::optional<DWORD> debugUntilExit(ChildProcess& child) {
    while (true) {
        DEBUG_EVENT event{};
        if (!::WaitForDebugEvent(&event, 30000)) {
            return std::nullopt;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile != nullptr) {
                ::CloseHandle(event.u.CreateProcessInfo.hFile);
            }
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile != nullptr) {
                ::CloseHandle(event.u.LoadDll.hFile);
            }
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            return child.wait(30000);
        default:
            break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
}

TEST(Win32Console, UnderADebuggerWithoutAConsoleItOpensItsOwn) {
    const TemporaryFolder folder(L"tlr-console");
    const std::wstring record = folder.file(L"debugged");
    ChildProcess child(programPath(), quoted(programPath()),
                       childEnvironment(L"attach-console", {{L"TLR_CHILD_OUT", record}}),
                       DETACHED_PROCESS | DEBUG_ONLY_THIS_PROCESS);
    ASSERT_TRUE(child.started()) << lastErrorText(child.startError());
    EXPECT_EQ(debugUntilExit(child), 0u);
    const auto said = readChildRecord(record);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->identity, L"console");
}

} // namespace
