// The launch lock on the real file system: one holder at a time, across processes, and the lock is free again
// however its holder ends.
#include "launch_lock.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winternl.h>

#include <cwctype>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// Tries for a while: Windows frees the locks of an ended process when it has closed its handles.
bool acquiredWithin(const std::wstring& path, DWORD timeoutMs) {
    const ULONGLONG until = ::GetTickCount64() + timeoutMs;
    while (true) {
        if (ExclusiveAppendLock(path).held()) {
            return true;
        }
        if (::GetTickCount64() >= until) {
            return false;
        }
        ::Sleep(50);
    }
}

LONG WINAPI endWithTheFault(EXCEPTION_POINTERS*) {
    return EXCEPTION_EXECUTE_HANDLER;
}

// Child: takes the lock at TLR_LOCK_PATH, says whether it holds it, waits for TLR_RELEASE_EVENT, then ends as
// TLR_LOCK_END tells: "return" (the lock object is destroyed), "exit" (ExitProcess while holding) or "crash" (an
// access violation while holding). The test may also kill it while it waits.
int holdLockChild() {
    const std::wstring path = environmentValue(L"TLR_LOCK_PATH").value_or(L"");
    const std::wstring end = environmentValue(L"TLR_LOCK_END").value_or(L"return");
    const HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, environmentValue(L"TLR_RELEASE_EVENT")->c_str());
    ExclusiveAppendLock lock(path);
    ChildRecord said;
    said.identity = lock.held() ? L"held" : L"refused";
    if (!writeChildRecord(environmentValue(L"TLR_CHILD_OUT").value_or(L""), said)) {
        return 2;
    }
    ::WaitForSingleObject(release, 60000);
    if (end == L"exit") {
        ::ExitProcess(3);
    }
    if (end == L"crash") {
        ::SetUnhandledExceptionFilter(endWithTheFault);
        *static_cast<volatile int*>(nullptr) = 1;
    }
    return 0;
}
const ChildModeRegistration holdLock(L"hold-lock", &holdLockChild);

class LockHolder {
public:
    LockHolder(const TemporaryFolder& folder, const std::wstring& path, const std::wstring& end)
        : _record(folder.file(L"holder-" + std::to_wstring(++_count))),
          _eventName(L"tlr-release-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(_count)),
          _release(::CreateEventW(nullptr, TRUE, FALSE, _eventName.c_str())),
          _process(programPath(), quoted(programPath()),
                   childEnvironment(L"hold-lock", {{L"TLR_LOCK_PATH", path},
                                                   {L"TLR_LOCK_END", end},
                                                   {L"TLR_RELEASE_EVENT", _eventName},
                                                   {L"TLR_CHILD_OUT", _record}})) {}
    ~LockHolder() { ::CloseHandle(_release); }

    // What the child said of the lock: "held" or "refused"; empty when it said nothing in time.
    std::wstring answer() const {
        if (!_process.started() || !waitForFile(_record, 30000)) {
            return {};
        }
        const auto said = readChildRecord(_record);
        return said ? said->identity : L"";
    }
    void release() { ::SetEvent(_release); }
    ChildProcess& process() { return _process; }

private:
    static inline int _count = 0;
    std::wstring _record;
    std::wstring _eventName;
    HANDLE _release;
    ChildProcess _process;
};

TEST(Win32LaunchLock, CreatesTheFileAndKeepsWhatItHolds) {
    const TemporaryFolder folder(L"tlr-lock");
    const std::wstring path = folder.file(L"launch.lock");
    {
        const ExclusiveAppendLock lock(path);
        EXPECT_TRUE(lock.held()) << lastErrorText(::GetLastError());
    }
    EXPECT_EQ(readBytes(path), std::vector<unsigned char>{});

    // Opened for appending, never truncated.
    ASSERT_TRUE(writeBytes(path, {'k', 'e', 'p', 't'}));
    {
        const ExclusiveAppendLock lock(path);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_EQ(readBytes(path), (std::vector<unsigned char>{'k', 'e', 'p', 't'}));
}

// This process's handles as the system lists them (SystemExtendedHandleInformation), with the access each grants.
struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) {
        c = wchar_t(std::towlower(c));
    }
    return text;
}

std::wstring finalPathOf(HANDLE file) {
    wchar_t path[1024];
    const DWORD length = ::GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
    return length > 0 && length < 1024 ? lowered(std::wstring(path, length)) : L"";
}

// The access of every handle this process holds on the file.
std::vector<ULONG> accessOfHandlesOn(const std::wstring& path) {
    const HANDLE probe = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    const std::wstring wanted = finalPathOf(probe);
    ::CloseHandle(probe);
    using Query = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    std::vector<BYTE> buffer(1 << 20);
    ULONG length = 0;
    NTSTATUS status = 0;
    while ((status = query(64, buffer.data(), ULONG(buffer.size()), &length)) == NTSTATUS(0xC0000004L)) {
        buffer.resize(buffer.size() * 2);
    }
    std::vector<ULONG> access;
    if (status != 0 || wanted.empty()) {
        return access;
    }
    const auto count = *reinterpret_cast<const ULONG_PTR*>(buffer.data());
    const auto* entries = reinterpret_cast<const HandleEntry*>(buffer.data() + 2 * sizeof(ULONG_PTR));
    for (ULONG_PTR i = 0; i < count; ++i) {
        if (entries[i].processId != ::GetCurrentProcessId()) {
            continue;
        }
        const auto handle = reinterpret_cast<HANDLE>(entries[i].handle);
        if (::GetFileType(handle) == FILE_TYPE_DISK && finalPathOf(handle) == wanted) {
            access.push_back(entries[i].grantedAccess);
        }
    }
    return access;
}

// Windows takes a byte-range lock only through a handle that may read or write the file's data; Wine takes it
// through any handle, so what the lock would get on Windows is read from the handle's access itself.
TEST(Win32LaunchLock, ItsHandleIsOneWindowsLocks) {
    const TemporaryFolder folder(L"tlr-lock");
    const std::wstring path = folder.file(L"launch.lock");
    const ExclusiveAppendLock lock(path);
    ASSERT_TRUE(lock.held());
    const std::vector<ULONG> access = accessOfHandlesOn(path);
    ASSERT_EQ(access.size(), 1u) << "the lock's own handle, found among this process's handles";
    EXPECT_NE(access[0] & (FILE_READ_DATA | FILE_WRITE_DATA), 0u) << std::hex << access[0];
    EXPECT_NE(access[0] & FILE_APPEND_DATA, 0u) << std::hex << access[0];
}

TEST(Win32LaunchLock, AdmitsOneHolderInThisProcess) {
    const TemporaryFolder folder(L"tlr-lock");
    const std::wstring path = folder.file(L"launch.lock");
    {
        const ExclusiveAppendLock first(path);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(ExclusiveAppendLock(path).held());
    }
    EXPECT_TRUE(ExclusiveAppendLock(path).held());
}

TEST(Win32LaunchLock, IsNotHeldWhereTheFileCannotBeOpened) {
    const TemporaryFolder folder(L"tlr-lock");
    EXPECT_FALSE(ExclusiveAppendLock(folder.file(L"missing\\launch.lock")).held());
    EXPECT_FALSE(ExclusiveAppendLock(folder.path()).held()) << "a folder is no lock file";
}

TEST(Win32LaunchLock, AnotherProcessIsRefusedWhileThisOneHolds) {
    const TemporaryFolder folder(L"tlr-lock");
    const std::wstring path = folder.file(L"launch.lock");
    const ExclusiveAppendLock lock(path);
    ASSERT_TRUE(lock.held());
    LockHolder other(folder, path, L"return");
    EXPECT_EQ(other.answer(), L"refused");
    other.release();
    EXPECT_EQ(other.process().wait(30000), 0u);
}

// However the holding process ends, the next one gets the lock.
class Win32LaunchLockHolderEnd : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(Win32LaunchLockHolderEnd, FreesTheLock) {
    const TemporaryFolder folder(L"tlr-lock");
    const std::wstring path = folder.file(L"launch.lock");
    const std::wstring end = GetParam();
    LockHolder holder(folder, path, end == std::wstring(L"killed") ? L"return" : end);
    ASSERT_EQ(holder.answer(), L"held");
    EXPECT_FALSE(ExclusiveAppendLock(path).held()) << "the other process holds it";

    if (end == L"killed") {
        holder.process().kill(9);
    } else {
        holder.release();
    }
    const auto code = holder.process().wait(30000);
    ASSERT_TRUE(code.has_value());
    if (end == L"crash") {
        EXPECT_EQ(*code, DWORD(EXCEPTION_ACCESS_VIOLATION));
    }
    EXPECT_TRUE(acquiredWithin(path, 10000));
}

INSTANTIATE_TEST_SUITE_P(Ends, Win32LaunchLockHolderEnd, ::testing::Values(L"return", L"exit", L"crash", L"killed"),
                         [](const auto& row) { return narrow(row.param); });

} // namespace
