/*
 * Pins how the backup tool is located, checked and started. The running program's path, with links
 * resolved, gives the tool's place one folder above the program's own; open() then needs the file
 * to exist and the trust check to pass before it reaches the launcher. The launcher double records
 * its calls, so a test can show that a refusal started nothing. The closing table tests the rule
 * on gathered facts by itself, without files or a launcher.
 */
#include "tellaro_controller/backup_tool.h"
#include "tellaro_controller/platform_doubles.h"

#include "test_support/printers.h"
#include "test_support/temp_dir.h"

#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace tlr;

namespace {

// Turns a refusal into a code that can be compared, or "none" when the action succeeds. Other
// exception types pass through and fail the test, so a raw error escaping from the tool cannot be
// mistaken for a refusal.
std::string failureCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "none";
}

// verify() has no result: returning normally accepts the tool, and throwing refuses it.
class AcceptingTrust final : public ToolTrust {
public:
    void verify(const QString& path) override { checked << path; }
    QStringList checked;
};

class RefusingTrust final : public ToolTrust {
public:
    void verify(const QString&) override { throwToolUntrusted(); }
};

class BackupToolTest : public tlr::test::TempDirTest {
protected:
    // Lays out install/bin with an empty program file, so that a link to the program has a real
    // target. The tool itself is left out, since several tests depend on when it appears.
    void SetUp() override {
        tlr::test::TempDirTest::SetUp();
        root = path(QStringLiteral("install"));
        QDir().mkpath(root + QStringLiteral("/bin"));
        QFile program(root + QStringLiteral("/bin/tellaro"));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.close();
    }

    // The path is captured by value because the callback outlives this call inside the returned
    // tool. The launcher is shared with the fixture, which lets a test read the recorded calls
    // after open().
    BackupTool tool(QString executable, std::shared_ptr<ToolTrust> trust = std::make_shared<AcceptingTrust>()) {
        BackupToolServices services;
        services.executablePath = [executable] {
            return executable;
        };
        services.launcher = launcher;
        services.trust = std::move(trust);
        return BackupTool(services);
    }

    // An empty file is enough, as the tests look at the tool's presence and never run it. Opening
    // for writing creates it.
    void placeTool(const QString& folder) {
        QFile file(folder + QStringLiteral("/backup-restore-tool.exe"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QString root;
    std::shared_ptr<RecordingProcessLauncher> launcher = std::make_shared<RecordingProcessLauncher>();
};

TEST_F(BackupToolTest, TheToolIsLookedForAboveTheProgramsOwnFolderThroughLinks) {
    const QString expected = root + QStringLiteral("/backup-restore-tool.exe");
    EXPECT_EQ(tool(root + QStringLiteral("/bin/tellaro")).path(), expected);
    // Taken literally, this link would put the tool directly in the temporary folder, above
    // "elsewhere". The expected path is reached only by following the link to install/bin first.
    const QString link = path(QStringLiteral("elsewhere/tellaro"));
    QDir().mkpath(path(QStringLiteral("elsewhere")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/bin/tellaro"), link));
    EXPECT_EQ(tool(link).path(), expected) << "a link to the program finds the tool beside the real program";

    // Only a tool above the program's folder counts, never one inside it.
    placeTool(root + QStringLiteral("/bin"));
    EXPECT_FALSE(tool(root + QStringLiteral("/bin/tellaro")).available());
    // A missing tool has a code of its own, distinct from a refused one, and stops open() before
    // the launcher.
    EXPECT_EQ(failureCode([&] { tool(root + QStringLiteral("/bin/tellaro")).open(QStringLiteral("Backup"), "fr"); }),
              "backup_primary_required");
    EXPECT_TRUE(launcher->calls.empty());

    placeTool(root);
    auto found = tool(root + QStringLiteral("/bin/tellaro"));
    EXPECT_TRUE(found.available());
    // The action, the language and the optional third value must reach the tool as arguments in
    // exactly this order.
    found.open(QStringLiteral("Backup"), QStringLiteral("ar"), QStringLiteral("pin-1"));
    ASSERT_EQ(launcher->calls.size(), 1u);
    EXPECT_EQ(launcher->calls[0].program, expected);
    EXPECT_EQ(launcher->calls[0].arguments,
              (QStringList{QStringLiteral("Backup"), QStringLiteral("ar"), QStringLiteral("pin-1")}));
    EXPECT_TRUE(launcher->calls[0].detached);
}

TEST_F(BackupToolTest, WindowsJoinsWithABackslash) {
    // The join follows the platform: "\" on Windows only, the native separator elsewhere.
    const QString joined = backupToolPathOf(QStringLiteral("/opt/tellaro/bin/tellaro"));
#ifdef Q_OS_WIN
    EXPECT_EQ(joined, QStringLiteral("\\opt\\tellaro\\backup-restore-tool.exe"));
#else
    EXPECT_EQ(joined, QStringLiteral("/opt/tellaro/backup-restore-tool.exe"));
#endif
}

TEST_F(BackupToolTest, AnUntrustedToolIsNeverStarted) {
    // The tool has to be present here; otherwise open() would stop at the missing file and the
    // trust check would go untested.
    placeTool(root);
    auto refused = tool(root + QStringLiteral("/bin/tellaro"), std::make_shared<RefusingTrust>());
    EXPECT_EQ(failureCode([&] { refused.open(QStringLiteral("Restore"), QStringLiteral("fr")); }), "tool_untrusted");
    EXPECT_TRUE(launcher->calls.empty());
    // The check of this platform refuses: the facts it needs are gathered on Windows only.
    EXPECT_EQ(failureCode([] { systemToolTrust()->verify(QStringLiteral("/any/backup-restore-tool.exe")); }),
              "tool_untrusted");
}

// Facts handed over as a test sets them, with the paths they were asked for.
class ScriptedFacts final : public ToolFactsSource {
public:
    std::optional<ToolTrustFacts> gather(const QString& tool, const QString& hostProgram) override {
        // Recorded before the failure switch is read, so even a failing attempt leaves its paths
        // in the list.
        asked << tool << hostProgram;
        if (fail) {
            throw std::runtime_error("access list unreadable");
        }
        return facts;
    }
    // Empty until a test sets it, which stands for facts that could not be gathered.
    std::optional<ToolTrustFacts> facts;
    bool fail = false;
    QStringList asked;
};

// Declared ahead because the next test needs it, while its definition sits with the table of cases
// below.
ToolTrustFacts sound();

TEST_F(BackupToolTest, TheFactsCheckStartsOnlyAToolWhoseGatheredFactsPass) {
    placeTool(root);
    // The test keeps a handle on the source and changes it between calls. The same tool object
    // gives different answers, so the facts must be gathered anew at each open() and not
    // remembered.
    auto source = std::make_shared<ScriptedFacts>();
    auto trust = std::make_shared<FactsToolTrust>(source, [] { return QStringLiteral("C:/Tellaro/bin/tellaro.exe"); });
    auto checked = tool(root + QStringLiteral("/bin/tellaro"), trust);

    // Nothing gathered, a failure while gathering, and facts that do not pass: refused, nothing started.
    EXPECT_EQ(failureCode([&] { checked.open(QStringLiteral("Backup"), QStringLiteral("fr")); }), "tool_untrusted");
    // The source now throws a runtime_error, which failureCode() would let through. Getting
    // "tool_untrusted" shows that the check turns a gathering failure into a refusal.
    source->fail = true;
    EXPECT_EQ(failureCode([&] { checked.open(QStringLiteral("Backup"), QStringLiteral("fr")); }), "tool_untrusted");
    source->fail = false;
    source->facts = sound();
    source->facts->folderWritableByOthers = true;
    EXPECT_EQ(failureCode([&] { checked.open(QStringLiteral("Backup"), QStringLiteral("fr")); }), "tool_untrusted");
    EXPECT_TRUE(launcher->calls.empty());

    source->facts = sound();
    // Drops the paths left by the refused attempts, so the comparison below covers this one start:
    // the tool first, then the host program.
    source->asked.clear();
    checked.open(QStringLiteral("Backup"), QStringLiteral("fr"), QStringLiteral("pin-1"));
    ASSERT_EQ(launcher->calls.size(), 1u);
    EXPECT_EQ(source->asked, (QStringList{root + QStringLiteral("/backup-restore-tool.exe"),
                                          QStringLiteral("C:/Tellaro/bin/tellaro.exe")}))
        << "the facts are those of the file about to start, under the running program";
}

struct TrustCase {
    const char* name;
    ToolTrustFacts facts;
    bool trusted;
};

// The starting point of the table, with every fact in favour and both files signed by the same
// publisher. Fields are set explicitly because a default ToolTrustFacts is refused, as the
// "nothingGathered" row expects.
ToolTrustFacts sound() {
    ToolTrustFacts facts;
    facts.linkLeavesPlace = false;
    facts.fileWritableByOthers = false;
    facts.folderWritableByOthers = false;
    facts.hostSigned = true;
    facts.hostPublisher = QStringLiteral("CN=Tellaro");
    facts.toolSigned = true;
    facts.toolPublisher = QStringLiteral("CN=Tellaro");
    return facts;
}

// Works on a fresh copy, so cases cannot affect each other and a failing row points to the
// condition it changed.
template <typename F> ToolTrustFacts soundBut(F change) {
    ToolTrustFacts facts = sound();
    change(facts);
    return facts;
}

class ToolTrustRule : public testing::TestWithParam<TrustCase> {};

TEST_P(ToolTrustRule, EachConditionAloneRefuses) {
    EXPECT_EQ(toolTrusted(GetParam().facts), GetParam().trusted);
}

// Signatures matter relative to the host: an unsigned tool passes under an unsigned host but is
// refused under a signed one, and "CN=Other" is refused where the host has "CN=Tellaro". A link
// out of the place or write access for others refuses even when both signatures match. Clearing a
// signature also clears its publisher, so those rows describe a consistent unsigned file.
INSTANTIATE_TEST_SUITE_P(
    Facts, ToolTrustRule,
    testing::Values(
        TrustCase{"signedBySamePublisher", sound(), true},
        TrustCase{"unsignedBuildAdminInstalledTool", soundBut([](ToolTrustFacts& f) {
                      f.hostSigned = false;
                      f.hostPublisher.clear();
                      f.toolSigned = false;
                      f.toolPublisher.clear();
                  }),
                  true},
        TrustCase{"linkOutOfThePlace", soundBut([](ToolTrustFacts& f) { f.linkLeavesPlace = true; }), false},
        TrustCase{"fileWritableByOthers", soundBut([](ToolTrustFacts& f) { f.fileWritableByOthers = true; }), false},
        TrustCase{"folderWritableByOthers", soundBut([](ToolTrustFacts& f) { f.folderWritableByOthers = true; }),
                  false},
        TrustCase{"toolUnsignedUnderSignedHost", soundBut([](ToolTrustFacts& f) {
                      f.toolSigned = false;
                      f.toolPublisher.clear();
                  }),
                  false},
        TrustCase{"otherPublisher", soundBut([](ToolTrustFacts& f) { f.toolPublisher = QStringLiteral("CN=Other"); }),
                  false},
        TrustCase{"nothingGathered", ToolTrustFacts{}, false}),
    [](const testing::TestParamInfo<TrustCase>& row) { return std::string(row.param.name); });

} // namespace
