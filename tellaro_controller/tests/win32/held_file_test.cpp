// The held file on the real file system: while it is held, nothing can put other bytes at its path, so the tool
// that was checked is the tool that starts.
#include "shell_run.h"
#include "tlr_pos_offline/win32/held_file.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

const std::vector<unsigned char> kOriginal{'M', 'Z', 'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
const std::vector<unsigned char> kReplacement{'M', 'Z', 'o', 't', 'h', 'e', 'r'};

class Win32HeldFileChange : public ::testing::TestWithParam<FileChange> {};

TEST_P(Win32HeldFileChange, IsRefusedWhileHeldAndGoesThroughOnceReleased) {
    const TemporaryFolder folder(L"tlr-held");
    const std::wstring path = folder.file(L"backup-restore-tool.exe");
    const std::wstring replacement = folder.file(L"replacement.exe");
    ASSERT_TRUE(writeBytes(path, kOriginal));
    ASSERT_TRUE(writeBytes(replacement, kReplacement));
    {
        const HeldFile held(path);
        ASSERT_TRUE(held.held()) << lastErrorText(::GetLastError());
        EXPECT_FALSE(GetParam().attempt(path, replacement));
        EXPECT_EQ(readBytes(path), kOriginal) << "the bytes at the path changed while the file was held";
    }
    // The same change goes through once the file is released: the refusal above was the hold's.
    EXPECT_TRUE(GetParam().attempt(path, replacement)) << lastErrorText(::GetLastError());
}

INSTANTIATE_TEST_SUITE_P(EveryChange, Win32HeldFileChange, ::testing::ValuesIn(fileChanges()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Win32HeldFile, IsNotHeldWhenMissingOrOpenForWritingElsewhere) {
    const TemporaryFolder folder(L"tlr-held");
    EXPECT_FALSE(HeldFile(folder.file(L"missing.exe")).held());

    const std::wstring path = folder.file(L"tool.exe");
    ASSERT_TRUE(writeBytes(path, kOriginal));
    const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // Someone may still write through their handle: holding would not keep the bytes.
    EXPECT_FALSE(HeldFile(path).held());
    ::CloseHandle(writer);
    EXPECT_TRUE(HeldFile(path).held());
}

TEST(Win32HeldFile, OtherReadersStillReadIt) {
    const TemporaryFolder folder(L"tlr-held");
    const std::wstring path = folder.file(L"tool.exe");
    ASSERT_TRUE(writeBytes(path, kOriginal));
    const HeldFile first(path);
    const HeldFile second(path);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(second.held());
    EXPECT_EQ(readBytes(path), kOriginal);
}

TEST(Win32HeldFile, TheProgramStartedIsTheProgramHeld) {
    const TemporaryFolder folder(L"tlr-held");
    const std::wstring tool = folder.file(L"server-repair-tool.exe");
    const std::wstring swapped = folder.file(L"swapped.exe");
    const std::wstring record = folder.file(L"record");
    ASSERT_TRUE(copyFile(besideProgram(L"win32_child_a.exe"), tool));
    ASSERT_TRUE(copyFile(besideProgram(L"win32_child_b.exe"), swapped));
    const ScopedEnvironment out(L"TLR_CHILD_OUT", record);
    {
        const HeldFile held(tool);
        ASSERT_TRUE(held.held());
        // The check reads the bytes at the path; nothing can swap them afterwards.
        EXPECT_EQ(readBytes(tool), readBytes(besideProgram(L"win32_child_a.exe")));
        EXPECT_FALSE(::MoveFileExW(swapped.c_str(), tool.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(::CopyFileW(swapped.c_str(), tool.c_str(), FALSE));
        const ShellRunResult run = ShellRun(tool, {}, folder.path(), true, 30000);
        ASSERT_TRUE(run.started) << lastErrorText(run.error);
        ASSERT_TRUE(run.ended);
        const auto started = readChildRecord(record);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->identity, L"a");
    }
    // Released, the same swap goes through and the start shows it: the test can tell the two programs apart.
    ASSERT_TRUE(::DeleteFileW(record.c_str()));
    ASSERT_TRUE(::MoveFileExW(swapped.c_str(), tool.c_str(), MOVEFILE_REPLACE_EXISTING));
    const ShellRunResult run = ShellRun(tool, {}, folder.path(), true, 30000);
    ASSERT_TRUE(run.ended);
    const auto started = readChildRecord(record);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->identity, L"b");
}

} // namespace
