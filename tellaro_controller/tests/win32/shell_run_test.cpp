// The shell run with real programs: the arguments arrive as given, the exit code comes back, a time limit
// leaves the program running, and a missing program is refused.
#include "shell_run.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// Checks that a started program receives its arguments unchanged and that the result tells apart a
// finished run, a run still going and a failed start. Each table row is first quoted and split
// again as text, then handed to a real child program that writes what it received to a record
// file. The child takes its record path, exit code and sleep from environment variables, so these
// are set before the start. The remaining tests use that sleep to show that the caller came back
// before the child was done.
struct ArgumentsCase {
    const char* name;
    std::vector<std::wstring> arguments;
    DWORD exitCode;
};

// The exit codes differ from row to row, so a result left at a fixed value cannot pass them all.
// Backslashes matter only in front of a quote: for a\\"b to split back as given, its quote needs
// five backslashes before it, two pairs for the two real ones and one to escape the quote.
const std::vector<ArgumentsCase> kArgumentCases{
    {"none", {}, 0},
    {"plain", {L"Backup", L"fr", L"AB:CD:EF"}, 37},
    {"spaces", {L"C:\\Program Files\\Tellaro\\data", L" leading", L"trailing ", L"two  spaces"}, 1},
    {"quotes", {L"say \"hi\"", L"\"", L"\"\"", L"a\"b\"c"}, 2},
    {"backslashes", {L"C:\\dir\\", L"a\\\\\"b", L"\\\\server\\share\\", L"\\", L"x\\\\"}, 3},
    {"empty", {L"", L"x", L""}, 4},
    {"non_ascii", {L"Caisse n\u00b02 \u2013 \u00e9t\u00e9", L"\u0645\u0631\u062d\u0628\u0627", L"\U0001F600"}, 5},
    {"tab_and_newline", {L"a\tb", L"c\nd", L"\te"}, 6},
    {"switch_with_value", {L"--enable-lan", L"--port=8765 x", L"-Mode", L"Apply"}, 255},
};

std::vector<std::wstring> splitAgain(const std::wstring& line) {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW((L"program.exe " + line).c_str(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 1; argv != nullptr && i < count; ++i) {
        arguments.push_back(argv[i]);
    }
    ::LocalFree(argv);
    return arguments;
}

class Win32ShellRunArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(Win32ShellRunArguments, QuotedLineSplitsBackAsGiven) {
    EXPECT_EQ(splitAgain(QuotedArguments(GetParam().arguments)), GetParam().arguments);
}

TEST_P(Win32ShellRunArguments, ProgramGetsThemAndItsExitCodeComesBack) {
    // A place like an installation's: spaces and accents in the folder and the program's name.
    const TemporaryFolder folder(L"tlr shell \u00e9t\u00e9");
    const std::wstring program = folder.file(L"outil caisse.exe");
    const std::wstring record = folder.file(L"record");
    ASSERT_TRUE(copyFile(besideProgram(L"win32_child_a.exe"), program));
    const ScopedEnvironment out(L"TLR_CHILD_OUT", record);
    const ScopedEnvironment code(L"TLR_CHILD_EXIT", std::to_wstring(GetParam().exitCode));

    const ShellRunResult run = ShellRun(program, GetParam().arguments, folder.path(), true, 30000);
    ASSERT_TRUE(run.started) << lastErrorText(run.error);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, GetParam().exitCode);
    const auto started = readChildRecord(record);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->arguments, GetParam().arguments);
    // The folder passed to the run must become the child's working directory, not the one this
    // test runs in.
    EXPECT_EQ(started->directory, folder.path());
}

// The row names become part of the test names, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Win32ShellRunArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Win32ShellRun, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(QuotedArguments({}), L"");
    EXPECT_EQ(QuotedArguments({L"--enable-lan", L"12"}), L"--enable-lan 12");
    // An empty argument has to be written as a pair of quotes, or it would vanish from the line.
    EXPECT_EQ(QuotedArguments({L"a b", L""}), L"\"a b\" \"\"");
    EXPECT_EQ(QuotedArguments({L"C:\\dir\\"}), L"C:\\dir\\");
    // Once quoted for its space, the path ends in a backslash right before the closing quote; it
    // is doubled, or it would escape that quote.
    EXPECT_EQ(QuotedArguments({L"C:\\my dir\\"}), L"\"C:\\my dir\\\\\"");
}

TEST(Win32ShellRun, TimeLimitLeavesTheProgramRunning) {
    const TemporaryFolder folder(L"tlr-shell");
    const std::wstring record = folder.file(L"record");
    const ScopedEnvironment out(L"TLR_CHILD_OUT", record);
    const ScopedEnvironment sleep(L"TLR_CHILD_SLEEP", L"3000");

    // The wait ends after 300 ms while the child sleeps for 3000, which leaves time to see that no
    // record exists yet.
    const ShellRunResult run = ShellRun(besideProgram(L"win32_child_a.exe"), {L"late"}, {}, true, 300);
    ASSERT_TRUE(run.started) << lastErrorText(run.error);
    EXPECT_FALSE(run.ended);
    EXPECT_FALSE(fileExists(record)) << "the program had already ended";
    // Not stopped: it goes on and records its arguments when its sleep is over.
    ASSERT_TRUE(waitForFile(record, 30000));
    EXPECT_EQ(readChildRecord(record)->arguments, std::vector<std::wstring>{L"late"});
}

TEST(Win32ShellRun, WithoutWaitingReturnsAtOnce) {
    const TemporaryFolder folder(L"tlr-shell");
    const std::wstring record = folder.file(L"record");
    const ScopedEnvironment out(L"TLR_CHILD_OUT", record);
    const ScopedEnvironment sleep(L"TLR_CHILD_SLEEP", L"3000");

    const ShellRunResult run = ShellRun(besideProgram(L"win32_child_a.exe"), {L"detached"}, folder.path(), false, 0);
    EXPECT_TRUE(run.started) << lastErrorText(run.error);
    // Without a wait, ended stays false even though the start succeeded, so the exit code says
    // nothing here.
    EXPECT_FALSE(run.ended);
    EXPECT_FALSE(fileExists(record));
    ASSERT_TRUE(waitForFile(record, 30000));
    EXPECT_EQ(readChildRecord(record)->arguments, std::vector<std::wstring>{L"detached"});
}

TEST(Win32ShellRun, RefusesAMissingProgram) {
    const TemporaryFolder folder(L"tlr-shell");
    const ShellRunResult run = ShellRun(folder.file(L"server-repair-tool.exe"), {}, {}, true, 1000);
    EXPECT_FALSE(run.started);
    EXPECT_FALSE(run.ended);
    EXPECT_EQ(run.error, DWORD(ERROR_FILE_NOT_FOUND)) << lastErrorText(run.error);
}

} // namespace
