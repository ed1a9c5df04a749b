/*
 * Runs the system process launcher on real Unix programs and the recording launcher on scripted
 * results, then does the same for the system and fixed random sources. Launches that give a result
 * are awaited as tasks. A detached launch gives none, so its effect is looked for on disk.
 * Failures arrive as DomainError and are compared by code, which the recording launcher has to
 * reproduce so that tests built on it meet the same errors.
 */
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/process_launcher.h"
#include "tellaro_controller/random_source.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"

#include <QFile>
#include <gtest/gtest.h>
#include <set>

using namespace tlr;
using test::awaitTask;

namespace {

// Gives the code of the DomainError that run throws, or "none" when it returns; an exception of
// another type passes through and fails the test.
std::string errorCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "none";
}

TEST(SystemProcessLauncher, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    SystemProcessLauncher launcher;
    const QStringList arguments{"two words", "$HOME;echo injected", "`id`", "a\"b'c", ""};
    // printf repeats its format for each argument left, so five arguments give five bracketed
    // groups, and the empty last one still shows as "[]".
    const ProcessResult result = awaitTask(
        launcher.run("/usr/bin/printf", {"[%s]", arguments[0], arguments[1], arguments[2], arguments[3], arguments[4]},
                     std::chrono::seconds(20)));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.standardOutput, QByteArray("[two words][$HOME;echo injected][`id`][a\"b'c][]"));
}

TEST(SystemProcessLauncher, ReportsExitCodesStartFailuresAndTimeOuts) {
    SystemProcessLauncher launcher;
    EXPECT_EQ(awaitTask(launcher.run("/bin/false", {}, std::chrono::seconds(20))).exitCode, 1);
    const auto errorOutput = awaitTask(launcher.run("/bin/ls", {"/no/such/folder/here"}, std::chrono::seconds(20)));
    EXPECT_NE(errorOutput.exitCode, 0);
    EXPECT_FALSE(errorOutput.standardError.isEmpty());
    EXPECT_EQ(errorCode([&] { awaitTask(launcher.run("/no/such/program", {}, std::chrono::seconds(20))); }),
              "process_start");
    EXPECT_EQ(errorCode([&] { awaitTask(launcher.run("", {}, std::chrono::seconds(20))); }), "process_start");
    // The program would sleep 30 s against a limit of 300 ms, so only the limit can end this run
    // in time.
    EXPECT_EQ(errorCode([&] { awaitTask(launcher.run("/bin/sleep", {"30"}, std::chrono::milliseconds(300))); }),
              "process_timeout");
    try {
        awaitTask(launcher.run("/no/such/backup-restore-tool.exe", {}, std::chrono::seconds(20)));
    } catch (const DomainError& error) {
        EXPECT_EQ(error.message(), "Le programme « backup-restore-tool.exe » n’a pas pu être lancé.");
    }
}

class DetachedLaunch : public test::TempDirTest {};

TEST_F(DetachedLaunch, StartsInTheGivenFolderOrFails) {
    SystemProcessLauncher launcher;
    launcher.startDetached("/usr/bin/touch", {"made by the child"}, path());
    // The file name is relative, so it appears here only if the child started in path(); the wait
    // lasts at most 200 rounds of 10 ms, about 2 s.
    for (int i = 0; i < 200 && !QFile::exists(path("made by the child")); ++i) {
        test::spinEventLoop(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(QFile::exists(path("made by the child")));
    EXPECT_EQ(errorCode([&] { launcher.startDetached("/no/such/program", {}); }), "process_start");
}

TEST(RecordingProcessLauncher, RecordsCallsAndScriptsResults) {
    RecordingProcessLauncher launcher;
    launcher.nextResult.exitCode = 3;
    launcher.startDetached("C:/Tellaro/backup-restore-tool.exe", {"--restore"}, "C:/Tellaro");
    EXPECT_EQ(awaitTask(launcher.run("powershell.exe", {"-File", "x.ps1"}, std::chrono::seconds(1))).exitCode, 3);
    ASSERT_EQ(launcher.calls.size(), 2u);
    EXPECT_TRUE(launcher.calls[0].detached);
    EXPECT_EQ(launcher.calls[1].arguments, (QStringList{"-File", "x.ps1"}));
    launcher.failStarts = true;
    EXPECT_EQ(errorCode([&] { launcher.startDetached("x", {}); }), "process_start");
}

TEST(RandomSources, SystemStaysInItsRangeAndFixedRepeatsItsLastValue) {
    // Both bounds are included: 300 draws over three values have to show 0, 1 and 2.
    std::set<int> seen;
    for (int i = 0; i < 300; ++i) {
        const int value = SystemRandomSource::shared()->boundedInt(0, 2);
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 2);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(SystemRandomSource().boundedInt(5, 5), 5);
    EXPECT_THROW(SystemRandomSource().boundedInt(3, 2), std::invalid_argument);

    // The third call takes 9 and clamps it to 2; the fourth finds the list used up, repeats 9
    // itself and fits it into 0 to 20.
    FixedRandomSource fixed({1, 2, 9});
    EXPECT_EQ(fixed.boundedInt(0, 2), 1);
    EXPECT_EQ(fixed.boundedInt(0, 2), 2);
    EXPECT_EQ(fixed.boundedInt(0, 2), 2) << "clamped into the range";
    EXPECT_EQ(fixed.boundedInt(0, 20), 9);
}

} // namespace
