// The installer start on the real file system and shell: the held installer reads exactly, cannot be swapped,
// and is the one the shell starts.
#include "installer_shell_win32.h"
#include "tlr_pos_offline/win32/held_file.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <random>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced; the cast
// keeps the low eight bits of each generated number.
std::vector<unsigned char> randomBytes(std::size_t count) {
    std::mt19937 random(20240611);
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    return bytes;
}

// The buffer is one byte longer than asked, so `data()` points at real storage even for a zero or
// negative length, and the 0xEE fill makes bytes the read did not write stand out. The result is
// cut to `got`: asking for 100 bytes five before the end allocates 101 and returns 5. A failed
// read (-1) also returns an empty vector, so callers look at `got` to tell it from the end of the
// file.
std::vector<unsigned char> readHeld(HeldFile& file, std::int64_t offset, std::int64_t length, std::int64_t& got) {
    std::vector<unsigned char> bytes(std::size_t(std::max<std::int64_t>(length, 0)) + 1, 0xEE);
    got = file.read(offset, bytes.data(), length);
    bytes.resize(std::size_t(std::max<std::int64_t>(got, 0)));
    return bytes;
}

TEST(Win32InstallerFile, ReadsTheHeldBytesExactly) {
    const TemporaryFolder folder(L"tlr-installer");
    const std::wstring path = folder.file(L"Tellaro-0.37.0-windows-x64-0123456789ab.exe");
    // Longer than the one-mebibyte pieces the reads are made of, and not a multiple of them.
    const std::vector<unsigned char> content = randomBytes((3 << 20) + 17);
    ASSERT_TRUE(writeBytes(path, content));
    HeldFile held(path);
    ASSERT_TRUE(held.held());
    const auto size = std::int64_t(content.size());
    EXPECT_EQ(held.size(), size);

    std::int64_t got = 0;
    // `readHeld` sets `got` through its reference while this expectation is evaluated, so the
    // count is checked in a statement of its own afterwards.
    EXPECT_EQ(readHeld(held, 0, size, got), content);
    EXPECT_EQ(got, size);
    // The previous read ended at the end of the file; this one passes only if the offset given is
    // used rather than a position carried over.
    EXPECT_EQ(readHeld(held, 60, 4, got), std::vector<unsigned char>(content.begin() + 60, content.begin() + 64));
    EXPECT_EQ(readHeld(held, size - 5, 100, got), std::vector<unsigned char>(content.end() - 5, content.end()))
        << "fewer bytes at the end";
    EXPECT_EQ(got, 5);
    // At or beyond the end a read succeeds with 0 bytes, while a negative offset or length answers
    // -1.
    readHeld(held, size, 10, got);
    EXPECT_EQ(got, 0);
    readHeld(held, size + 4096, 10, got);
    EXPECT_EQ(got, 0);
    readHeld(held, 0, 0, got);
    EXPECT_EQ(got, 0);
    readHeld(held, -1, 10, got);
    EXPECT_EQ(got, -1);
    readHeld(held, 0, -1, got);
    EXPECT_EQ(got, -1);
}

TEST(Win32InstallerFile, NothingIsHeldWithoutAFile) {
    const TemporaryFolder folder(L"tlr-installer");
    HeldFile missing(folder.file(L"missing.exe"));
    EXPECT_FALSE(missing.held());
    EXPECT_EQ(missing.size(), -1);
    char byte = 0;
    EXPECT_EQ(missing.read(0, &byte, 1), -1);

    // A file someone may still write through their handle is not held.
    const std::wstring path = folder.file(L"installer.exe");
    ASSERT_TRUE(writeBytes(path, {'M', 'Z'}));
    // The writer shares both reading and writing, so its own share mode would admit a plain
    // reader; the refusal comes from the hold not tolerating an open write handle.
    const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // The temporary is destroyed at the end of this statement, so nothing of this attempt remains
    // open when the second one runs.
    EXPECT_FALSE(HeldFile(path).held());
    ::CloseHandle(writer);
    EXPECT_TRUE(HeldFile(path).held());
}

// Each change runs as a test of its own with a new folder, because one that goes through after the
// release alters the files the next would need.
class Win32InstallerFileChange : public ::testing::TestWithParam<FileChange> {};

TEST_P(Win32InstallerFileChange, IsRefusedWhileHeldAndGoesThroughOnceReleased) {
    const TemporaryFolder folder(L"tlr-installer");
    const std::wstring path = folder.file(L"Tellaro-0.37.0-windows-x64-0123456789ab.exe");
    const std::wstring replacement = folder.file(L"replacement.exe");
    const std::vector<unsigned char> original{'M', 'Z', 'c', 'h', 'e', 'c', 'k', 'e', 'd'};
    ASSERT_TRUE(writeBytes(path, original));
    ASSERT_TRUE(writeBytes(replacement, {'M', 'Z', 'o', 't', 'h', 'e', 'r'}));
    {
        // The inner block ends the hold before the same change is tried again. That second success
        // proves the refusal came from the hold and not from an attempt that could never work.
        HeldFile held(path);
        ASSERT_TRUE(held.held());
        EXPECT_FALSE(GetParam().attempt(path, replacement));
        // Reading through the path as well catches a change that reports failure after having
        // altered the file.
        EXPECT_EQ(readBytes(path), original);
        std::int64_t got = 0;
        EXPECT_EQ(readHeld(held, 0, 64, got), original) << "the held handle reads the checked bytes";
    }
    EXPECT_TRUE(GetParam().attempt(path, replacement)) << lastErrorText(::GetLastError());
}

// The names become parts of test names, so each must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(EveryChange, Win32InstallerFileChange, ::testing::ValuesIn(fileChanges()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Win32InstallerStart, StartsTheHeldFileAndNothingElse) {
    // The blanks and the accented letter in the folder name show that the path reaches the shell
    // whole.
    const TemporaryFolder folder(L"tlr mises \u00e0 jour");
    const std::wstring installer = folder.file(L"Tellaro-0.37.0-windows-x64-0123456789ab.exe");
    const std::wstring swapped = folder.file(L"swapped.exe");
    const std::wstring record = folder.file(L"record");
    ASSERT_TRUE(copyFile(besideProgram(L"win32_child_a.exe"), installer));
    ASSERT_TRUE(copyFile(besideProgram(L"win32_child_b.exe"), swapped));
    // Set before the first start because a child receives its environment when it is created; it
    // lasts for both starts.
    const ScopedEnvironment out(L"TLR_CHILD_OUT", record);
    {
        HeldFile held(installer);
        ASSERT_TRUE(held.held());
        // The check reads through the held handle...
        std::int64_t got = 0;
        const auto checked = readHeld(held, 0, held.size(), got);
        EXPECT_EQ(checked, readBytes(besideProgram(L"win32_child_a.exe")));
        // ...after which every way of putting the other program in its place is refused...
        for (const FileChange& change : fileChanges()) {
            EXPECT_FALSE(change.attempt(installer, swapped)) << change.name;
        }
        // ...and the shell starts the file that was checked.
        EXPECT_GT(shellOpen(installer.c_str()), 32);
        // A result above 32 only says that the shell accepted the start; the record shows which
        // program ran. The file stays held until the record exists, leaving no gap between check
        // and start.
        ASSERT_TRUE(waitForFile(record, 30000));
        const auto started = readChildRecord(record);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->identity, L"a");
        EXPECT_EQ(started->arguments, std::vector<std::wstring>{}) << "started with no arguments";
    }
    // Released, a swap goes through and the start shows the other program: the test tells them apart.
    ASSERT_TRUE(::DeleteFileW(record.c_str()));
    ASSERT_TRUE(::MoveFileExW(swapped.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_GT(shellOpen(installer.c_str()), 32);
    // The first record had to be deleted before this wait, which would otherwise find it at once
    // and read "a" again.
    ASSERT_TRUE(waitForFile(record, 30000));
    EXPECT_EQ(readChildRecord(record)->identity, L"b");
}

TEST(Win32InstallerStart, TheShellRefusesAMissingFile) {
    const TemporaryFolder folder(L"tlr-installer");
    // 32 or less is a refusal ("update_launch" for the update client); 2 is the shell's file-not-found.
    EXPECT_EQ(shellOpen(folder.file(L"Tellaro-0.37.0-windows-x64-0123456789ab.exe").c_str()), 2);
}

// Filled on the worker thread and checked by the caller, where the `SCOPED_TRACE` texts apply,
// since those belong to one thread.
struct ApartmentAfterStart {
    std::intptr_t result = 0;
    HRESULT apartmentQuery = S_OK; // CoGetApartmentType after the start
    APTTYPE apartment = APTTYPE_CURRENT;
    bool recorded = false;
};

ApartmentAfterStart startOnThread(const std::wstring& installer, const std::wstring& record, DWORD comModel) {
    ApartmentAfterStart seen;
    onNewThread([&] {
        // DWORD(-1) stands for a thread that does not set up COM itself.
        const bool ownCom = comModel != DWORD(-1);
        if (ownCom) {
            ::CoInitializeEx(nullptr, comModel);
        }
        seen.result = shellOpen(installer.c_str());
        APTTYPEQUALIFIER qualifier;
        // Asked before the thread's own `CoUninitialize`, which would otherwise hide whether the
        // start kept the apartment.
        seen.apartmentQuery = ::CoGetApartmentType(&seen.apartment, &qualifier);
        if (ownCom) {
            ::CoUninitialize();
        }
        seen.recorded = waitForFile(record, 30000);
    });
    return seen;
}

TEST(Win32InstallerStart, SetsUpCOMOnlyAroundTheCall) {
    const TemporaryFolder folder(L"tlr-installer");
    const std::wstring installer = folder.file(L"Tellaro-0.37.0-windows-x64-0123456789ab.exe");
    ASSERT_TRUE(copyFile(besideProgram(L"win32_child_a.exe"), installer));

    {
        SCOPED_TRACE("a thread without COM has none afterwards");
        // Each case has its own record name, so a record left by an earlier start cannot satisfy a
        // later wait.
        const ScopedEnvironment out(L"TLR_CHILD_OUT", folder.file(L"record-none"));
        const auto seen = startOnThread(installer, folder.file(L"record-none"), DWORD(-1));
        EXPECT_GT(seen.result, 32);
        // This relies on no other thread of the process keeping a multithreaded apartment, as a
        // thread without COM would then count as an implicit member and the query would succeed.
        EXPECT_EQ(seen.apartmentQuery, CO_E_NOTINITIALIZED);
        EXPECT_TRUE(seen.recorded);
    }
    {
        SCOPED_TRACE("a multithreaded thread stays so: the refused set-up is not undone");
        const ScopedEnvironment out(L"TLR_CHILD_OUT", folder.file(L"record-mta"));
        const auto seen = startOnThread(installer, folder.file(L"record-mta"), COINIT_MULTITHREADED);
        EXPECT_GT(seen.result, 32);
        // An unmatched `CoUninitialize` inside the start would use up the thread's own set-up, and
        // the query would answer CO_E_NOTINITIALIZED.
        EXPECT_EQ(seen.apartmentQuery, S_OK);
        EXPECT_EQ(seen.apartment, APTTYPE_MTA);
        EXPECT_TRUE(seen.recorded);
    }
    {
        SCOPED_TRACE("a single-threaded thread keeps its apartment");
        const ScopedEnvironment out(L"TLR_CHILD_OUT", folder.file(L"record-sta"));
        const auto seen = startOnThread(installer, folder.file(L"record-sta"), COINIT_APARTMENTTHREADED);
        EXPECT_GT(seen.result, 32);
        EXPECT_EQ(seen.apartmentQuery, S_OK);
        // The first single-threaded apartment of a process is its main one.
        EXPECT_TRUE(seen.apartment == APTTYPE_STA || seen.apartment == APTTYPE_MAINSTA) << seen.apartment;
        EXPECT_TRUE(seen.recorded);
    }
}

} // namespace
