// The sibling Windows tools of the installation: their place, the trust check before every start, and the
// TCP probe of the network panel.

#include "tellaro_controller/network/tcp_probe.h"
#include "tellaro_controller/sibling_tool.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"

#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <set>

using namespace tlr;
using namespace tlr::test;

namespace {

// Runs SiblingTool against a fake trust check and a fake launcher that both list what they were
// asked to do, so a refused start can be told from one that reached the launcher. The verdict
// comes from toolTrusted applied to facts set by the test, and a refusal is raised through
// throwToolUntrusted. Tools joins these fakes and an in-memory set of files into one
// BackupToolServices, which each test hands to a new SiblingTool. The TCP test stands apart and
// opens real sockets on the loopback interface.
class FactsTrust final : public ToolTrust {
public:
    void verify(const QString& path) override {
        // The path is noted before the verdict, so refused checks count too and the number of
        // checks is the same for accepted and refused rows.
        verified.push_back(path);
        if (!toolTrusted(facts)) {
            throwToolUntrusted();
        }
    }
    ToolTrustFacts facts;
    std::vector<QString> verified;
};

class RecordingLauncher final : public ProcessLauncher {
public:
    // One space always follows the program, so a start without arguments is recorded with a
    // trailing space; the expected list further down includes it.
    void startDetached(const QString& program, const QStringList& arguments, const QString& = {}) override {
        started.push_back(program + " " + arguments.join(" "));
    }
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::chrono::milliseconds) override {
        started.push_back(program + " " + arguments.join(" "));
        ProcessResult result;
        result.exitCode = 1223;
        co_return result;
    }
    std::vector<QString> started;
};

struct Tools {
    std::shared_ptr<FactsTrust> trust = std::make_shared<FactsTrust>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::set<QString> files;

    BackupToolServices services() {
        BackupToolServices s;
        // The tool is looked for one level above the folder of this executable:
        // /opt/tellaro/app/tellaro_desktop leads to /opt/tellaro/ plus the tool's name.
        s.executablePath = [] {
            return QStringLiteral("/opt/tellaro/app/tellaro_desktop");
        };
        // Captures this, so the Tools object must outlive the tool built from it. A file inserted
        // later is seen by the next call.
        s.fileExists = [this](const QString& file) {
            return files.count(file) > 0;
        };
        // Gives the path back unchanged; a link that leads elsewhere is expressed only through the
        // linkLeavesPlace fact.
        s.resolvePath = [](const QString& file) {
            return file;
        };
        s.launcher = launcher;
        s.trust = trust;
        return s;
    }
};

ToolTrustFacts administratorOwned() {
    ToolTrustFacts facts;
    facts.linkLeavesPlace = false;
    facts.fileWritableByOthers = false;
    facts.folderWritableByOthers = false;
    return facts;
}

TEST(SiblingTools, EachStartPassesTheTrustCheckFirst) {
    struct Row {
        const char* name;
        ToolTrustFacts facts;
        bool starts;
    };
    // Each variant starts as a copy of an accepted set of facts, so a refused row differs from it
    // only in the point under test.
    ToolTrustFacts signedSame = administratorOwned();
    signedSame.hostSigned = signedSame.toolSigned = true;
    signedSame.hostPublisher = signedSame.toolPublisher = "CN=Tellaro SARL";
    ToolTrustFacts otherPublisher = signedSame;
    otherPublisher.toolPublisher = "CN=Autre";
    ToolTrustFacts unsignedTool = signedSame;
    unsignedTool.toolSigned = false;
    unsignedTool.toolPublisher.clear();
    ToolTrustFacts userFile = administratorOwned();
    userFile.fileWritableByOthers = true;
    ToolTrustFacts userFolder = administratorOwned();
    userFolder.folderWritableByOthers = true;
    ToolTrustFacts link = administratorOwned();
    link.linkLeavesPlace = true;
    const std::vector<Row> rows{{"unsigned_build", administratorOwned(), true},
                                {"same_publisher", signedSame, true},
                                {"other_publisher", otherPublisher, false},
                                {"unsigned_tool", unsignedTool, false},
                                {"user_file", userFile, false},
                                {"user_folder", userFolder, false},
                                {"link_elsewhere", link, false}};
    for (const char* name : {SiblingTool::serverRepair, SiblingTool::registerPairing}) {
        for (const Row& row : rows) {
            // New fakes for each row, so their lists start empty and the counts below belong to
            // this row alone.
            Tools tools;
            SiblingTool tool(QString::fromLatin1(name), tools.services());
            const QString expected = QStringLiteral("/opt/tellaro/") + QString::fromLatin1(name);
            EXPECT_EQ(tool.path(), expected);
            EXPECT_FALSE(tool.available());
            // With no file in place the start fails before the trust check; the count of two
            // checks below would be three otherwise.
            EXPECT_EQ(failureCodeOf([&] { tool.start(); }), "process_start") << row.name;
            tools.files.insert(expected);
            EXPECT_TRUE(tool.available());
            tools.trust->facts = row.facts;
            EXPECT_EQ(failureCodeOf([&] { tool.start(); }), row.starts ? "" : "tool_untrusted") << row.name;
            EXPECT_EQ(failureCodeOf([&] {
                          (void)awaitTask(tool.run({"--enable-lan", "12", "192.168.50.1"}, std::chrono::seconds(5)));
                      }),
                      row.starts ? "" : "tool_untrusted")
                << row.name;
            // One check for start and one for run: an earlier acceptance is not reused for the
            // next launch.
            EXPECT_EQ(tools.trust->verified.size(), 2u);
            if (row.starts) {
                EXPECT_EQ(tools.launcher->started,
                          (std::vector<QString>{expected + " ", expected + " --enable-lan 12 192.168.50.1"}));
            } else {
                EXPECT_TRUE(tools.launcher->started.empty()) << row.name;
            }
        }
    }
}

TEST(SiblingTools, ThePlatformSeamRefusesWhereItCannotCheck) {
    Tools tools;
    BackupToolServices services = tools.services();
    services.trust = systemToolTrust();
    // The file must exist here, or the start would fail with process_start and never reach the
    // trust check.
    tools.files.insert("/opt/tellaro/server-repair-tool.exe");
    SiblingTool tool(QString::fromLatin1(SiblingTool::serverRepair), services);
    EXPECT_EQ(failureCodeOf([&] { tool.start(); }), "tool_untrusted");
    EXPECT_TRUE(tools.launcher->started.empty());
}

TEST(TcpProbe, ReachesAListeningPortAndFailsOnAClosedOne) {
    QTcpServer server;
    // Port 0 lets the system pick a free port. Its number is read while the server listens,
    // because the same port is probed again after the close.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const auto port = static_cast<std::uint16_t>(server.serverPort());
    SocketTcpProbe probe;
    EXPECT_TRUE(awaitTask(probe.reach("127.0.0.1", "127.0.0.1", port, std::chrono::seconds(4))));
    server.close();
    EXPECT_FALSE(awaitTask(probe.reach("127.0.0.1", "127.0.0.1", port, std::chrono::seconds(4))));
    // A source address this machine does not have cannot be bound.
    EXPECT_FALSE(awaitTask(probe.reach("192.0.2.77", "127.0.0.1", port, std::chrono::seconds(4))));
}

} // namespace
