// The elevated network script's launch: the bundled script and its digest, the PowerShell texts, and the
// backend against a simulated Windows PowerShell.

#include "network_fixture.h"
#include "tellaro_controller/network/network_doubles.h"
#include "tellaro_controller/network/windows_network_backend.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace tlr;
using namespace tlr::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// SetUp() reports this as the system folder, and the simulator is built with kPowerShell, the
// program path that the backend must derive from it.
const QString kSystem = "C:\\Windows\\System32";
const QString kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Runs a call and gives its failure as a text: empty when it succeeds, the code of a DomainError,
// or "FormatError" for that type.
constexpr auto failureOf = &test::failureCodeOf;

QByteArray canonicalScript() {
    return canonicalNetworkScript(QString::fromUtf8(bundledNetworkScript())).toUtf8();
}

// --- The script and the PowerShell texts ---------------------------------------------------------------

TEST(NetworkScript, BuiltInDigestIsThatOfTheBundledScript) {
    const QByteArray script = bundledNetworkScript();
    ASSERT_FALSE(script.isEmpty());
    const QByteArray canonical = canonicalScript();
    // The digest is taken over the canonical text, so line ends do not affect it, but any other
    // edit of the bundled script needs a new built-in digest or fails here.
    EXPECT_EQ(tokenHash(canonical.toStdString()), networkScriptDigest());
    EXPECT_EQ(networkScriptDigest().size(), 64u);
    // The stand-in says so on its first line and takes the script's five parameters.
    EXPECT_TRUE(canonical.startsWith("# Stand-in")) << canonical.left(80).toStdString();
    for (const char* parameter : {"$Mode", "$RequestPath", "$ExpectedHash", "$OperationId", "$SourceBytes"}) {
        EXPECT_TRUE(canonical.contains(parameter)) << parameter;
    }
}

TEST(NetworkScript, CanonicalTextDropsOneByteOrderMarkAndCarriageReturns) {
    // Of the two marks only the first goes, and a carriage return goes only in front of a line
    // feed: the lone one between b and c stays.
    EXPECT_EQ(canonicalNetworkScript(QString::fromUtf8("\xEF\xBB\xBF\xEF\xBB\xBF"
                                                       "a\r\nb\rc\r\n")),
              QString::fromUtf8("\xEF\xBB\xBF"
                                "a\nb\rc\n"));
    EXPECT_EQ(canonicalNetworkScript("a\n"), "a\n");
}

TEST(NetworkScript, Encodings) {
    // PowerShell reads an encoded command as Base64 of UTF-16 with the low byte first: "A" is the
    // bytes 41 00, which give QQA=.
    EXPECT_EQ(networkEncodedCommand("A"), "QQA=");
    EXPECT_EQ(networkEncodedCommand(QString::fromUtf8("é😀")), "6QA92ADe"); // low byte first, surrogates kept
    // Unlike the encoded command, _b64 works on UTF-8: é is the bytes C3 A9, which give w6k=. The
    // bootstrap decodes its two paths with the same encoding.
    EXPECT_EQ(_b64(QString::fromUtf8("é")), "w6k=");
    EXPECT_EQ(_b64(""), "");
}

TEST(NetworkScript, GoldenBootstrap) {
    const std::string hash(64, 'c');
    const QString text =
        networkBootstrap("C:\\Tellaro\\windows-network.ps1", "Rollback", "0B8F3C2A-5D7E-4F1A-9C3B-2E6D8A4F1B7C", hash,
                         "C:\\Tellaro\\op\\request.json");
    // Compared whole, because each line has its part. The script is read once into $bytes, those
    // bytes are hashed, and the block that runs is made from the same bytes, so a change of the
    // file after the reading has no effect. Both paths travel as Base64, so no character in them
    // can end a quoted string, and the identifier given in upper case comes out in lower case.
    const QString expected =
        QString("$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';\n"
                "[Console]::OutputEncoding=New-Object Text.UTF8Encoding($false)\n"
                "$path=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('"
                "QzpcVGVsbGFyb1x3aW5kb3dzLW5ldHdvcmsucHMx'))\n"
                "$bytes=[IO.File]::ReadAllBytes($path);$h=[Security.Cryptography.SHA256]::Create()\n"
                "try{$hash=([BitConverter]::ToString($h.ComputeHash($bytes))).Replace('-','').ToLowerInvariant()}"
                "finally{$h.Dispose()}\n"
                "if($hash -cne '") +
        QString::fromStdString(std::string(networkScriptDigest())) +
        QString("'){[Console]::Error.WriteLine('network_helper_changed');exit 1}\n"
                "$block=[ScriptBlock]::Create([Text.Encoding]::UTF8.GetString($bytes))\n"
                "$request=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('"
                "QzpcVGVsbGFyb1xvcFxyZXF1ZXN0Lmpzb24='))\n"
                "& $block -Mode 'Rollback' -RequestPath $request -ExpectedHash '") +
        QString::fromStdString(hash) + "' -OperationId '0b8f3c2a-5d7e-4f1a-9c3b-2e6d8a4f1b7c' -SourceBytes $bytes\n";
    EXPECT_EQ(text, expected);
    // Nine lines ended by a line feed alone. The text is encoded as it stands, and the simulator
    // refuses it with CR LF.
    EXPECT_EQ(text.count('\n'), 9);
    EXPECT_FALSE(text.contains('\r'));
    // Inspect: no hash, no identifier, an empty request path.
    const QString inspect = networkBootstrap("C:\\Tellaro\\windows-network.ps1", "Inspect");
    EXPECT_TRUE(inspect.contains("FromBase64String(''))\n& $block -Mode 'Inspect' -RequestPath $request -ExpectedHash "
                                 "'' -OperationId '' -SourceBytes $bytes\n"))
        << inspect.toStdString();
}

TEST(NetworkScript, BootstrapRefusesBadValues) {
    const std::string hash(64, 'c');
    const QString path = "C:\\s.ps1";
    // The mode is case-sensitive. On the next line Apply has neither hash nor identifier, and the
    // hash is the one reported.
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "inspect"); }), "network_invalid_identity");
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "Apply"); }), "network_invalid_identity");
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "Apply", {}, std::string(64, 'C')); }),
              "network_invalid_identity");
    // The whole text must match, so a line feed after 64 good characters is refused. Inspect can
    // do without a hash, but one that it is given must be well formed.
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "Inspect", {}, hash + "\n"); }), "network_invalid_identity");
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "Inspect", {}, hash); }), "");
    // With a good hash the check reaches the identifier, which Rollback needs and Inspect does
    // not.
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "Rollback", {}, hash); }), "invalid_operation_id");
    // The identifier stands between single quotes in the script; this one would close them and add
    // a command of its own.
    EXPECT_EQ(failureOf([&] { networkBootstrap(path, "Apply", "x'; Remove-Item C:\\", hash); }),
              "invalid_operation_id");
}

TEST(NetworkScript, GoldenElevationCommand) {
    const QString text = networkElevationCommand("QQA=");
    // This outer command runs without administrator rights, starts the second PowerShell with
    // RunAs and waits for it. Its answer is one line of JSON: the exit code of the child, or, when
    // the start fails, an error code. Native error 1223, on the exception or on the one inside it,
    // is reported as a cancelled elevation and any other as a failed one.
    const QString expected =
        "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';[Console]::OutputEncoding=New-Object "
        "Text.UTF8Encoding($false)\n"
        "try{\n"
        " $exe=Join-Path ([Environment]::GetFolderPath('System')) 'WindowsPowerShell\\v1.0\\powershell.exe'\n"
        " $p=Start-Process -FilePath $exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
        "@('-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','QQA=')\n"
        " [Console]::WriteLine((ConvertTo-Json -Compress -InputObject @{exit_code=[int]$p.ExitCode}))\n"
        "}catch{\n"
        " $cancel=$_.Exception.NativeErrorCode -eq 1223 -or $_.Exception.InnerException.NativeErrorCode -eq 1223\n"
        " [Console]::WriteLine((ConvertTo-Json -Compress -InputObject "
        "@{exit_code=1;error_code=$(if($cancel){'network_elevation_cancelled'}else{'network_elevation_failed'})}))\n"
        "}\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.count('\n'), 9);
}

TEST(NetworkScript, ElevationTakesOnlyBase64OfAtMost8000Characters) {
    EXPECT_EQ(failureOf([] { networkElevationCommand(std::string(8000, 'A')); }), "");
    // The limit counts the padding too: 7998 letters and two signs make exactly 8000.
    EXPECT_EQ(failureOf([] { networkElevationCommand(std::string(7998, 'A') + "=="); }), "");
    EXPECT_EQ(failureOf([] { networkElevationCommand(std::string(8001, 'A')); }), "network_invalid_identity");
    // The text goes between single quotes in the elevation command, so a quote, a space or a line
    // end must not get in. Padding may stand only at the end, with two signs at most.
    for (const char* bad : {"AB===", "A=B", "AB')", "AB C", "AB\n"}) {
        EXPECT_EQ(failureOf([&] { networkElevationCommand(bad); }), "network_invalid_identity") << bad;
    }
}

// --- The backend against the simulated PowerShell ------------------------------------------------------

class NetworkBackend : public TempDirTest {
protected:
    // backend() builds from environment as it stands at the call, so a test changes environment
    // first and asks for a backend afterwards. The inspection gets 300 ms, so that the row which
    // hangs ends soon.
    void SetUp() override {
        clock->setUtc(QDateTime(QDate(2026, 5, 4), QTime(10, 0, 0), QTimeZone::utc()));
        // The simulator holds a copy: a test that changes inspection later has to assign it here
        // again.
        simulator->inspection = inspection;
        environment.launcher = simulator;
        environment.supportDirectory = [folder = path("support")] {
            return folder;
        };
        environment.systemDirectory = [] {
            return std::optional<QString>(kSystem);
        };
        environment.recoveryFiles = files;
        environment.clock = clock;
        environment.inspectTimeout = 300ms;
    }
    void TearDown() override {
        // Runs still waiting for a decision end now, before the folder goes.
        simulator->decisionWait = 0ms;
        EXPECT_TRUE(waitUntil([&] { return simulator->running == 0; }, 20s));
        // Lets what the ended runs queued be handled while the members of the fixture still exist.
        settleEvents();
    }

    QString work() const { return path("support/network-assistant"); }
    QString scriptCopy() const {
        // The digest is part of the name, so a script with another digest gets a file of its own.
        return work() + "/windows-network-" + QString::fromStdString(std::string(networkScriptDigest())) + ".ps1";
    }
    // The folders of the requests made so far.
    QStringList requestFolders() const { return QDir(work()).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }
    WindowsNetworkBackend backend() const { return WindowsNetworkBackend(environment); }
    NetworkInspection inspected() const { return NetworkInspection::fromJson(inspection); }
    // The draft carries the inspection and the adapter it was made from. The first adapter is
    // taken unchecked, so inspection must hold at least one.
    NetworkDraft staticDraft() const {
        const NetworkInspection current = inspected();
        return NetworkDraft(current, current.adapters()[0], "static", "192.168.1.50", true);
    }
    // The backend ends with this function while the tests go on polling, so the operation it
    // returns must work without it.
    std::shared_ptr<NetworkOperation> begin(const NetworkDraft& draft) {
        WindowsNetworkBackend b = backend();
        return awaitTask(b.begin(draft));
    }
    // An empty text means that the change was started; it goes on in the simulator although its
    // operation is dropped here.
    std::string beginFailure(const NetworkDraft& draft) {
        return failureOf([&] { (void)begin(draft); });
    }
    // Reads the status after a completed poll(), for up to 20 s. A status that comes and goes
    // between two polls is missed, so tests wait for one that lasts.
    bool pollUntil(const std::shared_ptr<NetworkOperation>& op, const std::string& status) {
        return waitUntil(
            [&] {
                awaitTask(op->poll());
                return op->status() == status;
            },
            20s);
    }
    // The order in which PowerShell was started. A change shows as two entries: Elevate for the
    // command that asks for the rights, then Apply or Rollback for the script it starts. A refused
    // prompt leaves Elevate alone.
    std::vector<QString> modes() const {
        std::vector<QString> result;
        for (const auto& run : simulator->runs) {
            result.push_back(run.mode);
        }
        return result;
    }

    json inspection = oneAdapterInspection();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<RootedRecoveryFiles> files = std::make_shared<RootedRecoveryFiles>(path("drives"));
    // Built from files and clock, so it must be declared after them.
    std::shared_ptr<PowerShellSimulator> simulator = std::make_shared<PowerShellSimulator>(kPowerShell, files, clock);
    WindowsNetworkBackend::Environment environment;
};

TEST_F(NetworkBackend, InspectRunsTheVerifiedCopyWithSixArguments) {
    WindowsNetworkBackend b = backend();
    const NetworkInspection result = awaitTask(b.inspect());
    EXPECT_EQ(result.adapters().size(), 1u);
    EXPECT_EQ(readBytes(scriptCopy()), canonicalScript());
    ASSERT_EQ(simulator->runs.size(), 1u);
    EXPECT_EQ(simulator->runs[0].program, kPowerShell);
    // Five fixed arguments and the encoded text. The mode and the paths are inside that text and
    // do not appear as arguments of their own.
    EXPECT_EQ(simulator->runs[0].arguments.mid(0, 5),
              (QStringList{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
    EXPECT_EQ(simulator->runs[0].arguments.size(), 6);
    EXPECT_EQ(simulator->runs[0].mode, "Inspect");
    // Command texts that the simulator does not recognise are collected here, so an empty list
    // means that the bootstrap had the expected form.
    EXPECT_TRUE(simulator->refusedCommands.empty());
}

TEST_F(NetworkBackend, InspectFailures) {
    struct Row {
        const char* name;
        std::function<void(PowerShellSimulator&)> setUp;
        std::string failure;
    };
    const std::vector<Row> rows{
        {"AdminRequired",
         [](auto& s) {
             s.inspectFailure = {{1, "network_admin_required"}};
         },
         "network_admin_required"},
        {"OtherError",
         [](auto& s) {
             // The known code of the row above passes through unchanged, whereas free text from
             // PowerShell is replaced by the general code.
             s.inspectFailure = {{1, "Get-NetAdapter : Access denied"}};
         },
         "network_configuration_failed"},
        {"NotAnObject", [](auto& s) { s.inspection = "adapters"; }, "invalid_json"},
        {"BadVersion", [](auto& s) { s.inspection["protocol_version"] = 2; }, "network_invalid_file"},
        {"Hangs", [](auto& s) { s.inspectNeverEnds = true; }, "process_timeout"},
    };
    for (const Row& row : rows) {
        // The rows share one simulator, so what an earlier row set is undone before the next one
        // prepares its own failure.
        simulator->runs.clear();
        simulator->inspection = inspection;
        simulator->inspectFailure.reset();
        simulator->inspectNeverEnds = false;
        row.setUp(*simulator);
        WindowsNetworkBackend b = backend();
        EXPECT_EQ(failureOf([&] { (void)awaitTask(b.inspect()); }), row.failure) << row.name;
        ASSERT_EQ(simulator->runs.size(), 1u) << row.name;
        // Only the run that outlasts the time limit is killed; the others ended by themselves.
        EXPECT_EQ(simulator->runs[0].killed, row.failure == "process_timeout") << row.name;
    }
}

// Not JSON at all: no DomainError, the screens show the general failure.
TEST_F(NetworkBackend, InspectOutputThatIsNotJsonIsAFormatFailure) {
    simulator->inspectOutput = QByteArray("Get-NetAdapter : Accès refusé\r\n");
    WindowsNetworkBackend b = backend();
    EXPECT_EQ(failureOf([&] { (void)awaitTask(b.inspect()); }), "FormatError");
}

TEST_F(NetworkBackend, ScriptAssetIsCheckedAndItsCopyKeptCanonical) {
    // A byte-order mark and CR LF line ends pass; the copy holds the canonical text.
    QByteArray windowsStyle = "\xEF\xBB\xBF" + canonicalScript();
    windowsStyle.replace("\n", "\r\n");
    environment.scriptAsset = [windowsStyle] {
        return windowsStyle;
    };
    // _helper() checks the asset, writes the copy if needed and returns its path.
    EXPECT_EQ(backend()._helper(), scriptCopy());
    EXPECT_EQ(readBytes(scriptCopy()), canonicalScript());

    // A copy with other content is written again.
    writeBytes(scriptCopy(), "Write-Output 'changed'\n");
    awaitTask(backend().inspect());
    EXPECT_EQ(readBytes(scriptCopy()), canonicalScript());

    // An altered asset runs nothing.
    simulator->runs.clear();
    environment.scriptAsset = [] {
        return canonicalScript() + "Remove-Item C:\\\n";
    };
    WindowsNetworkBackend altered = backend();
    EXPECT_EQ(failureOf([&] { (void)awaitTask(altered.inspect()); }), "network_helper_changed");
    // The refusal comes before anything of the request is prepared: no program runs and no request
    // folder is left.
    EXPECT_EQ(failureOf([&] { (void)begin(staticDraft()); }), "network_helper_changed");
    EXPECT_TRUE(simulator->runs.empty());
    EXPECT_TRUE(requestFolders().isEmpty());
}

TEST_F(NetworkBackend, CopyAlteredAfterTheCheckIsRefusedByTheBootstrap) {
    // Changes the file in the gap between the backend's own check and the moment PowerShell reads
    // it, where only the hash test inside the bootstrap can notice.
    simulator->beforeScriptRead = [](const QString& script) {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("Set-NetIPInterface -Dhcp Disabled\n");
    };
    WindowsNetworkBackend b = backend();
    EXPECT_EQ(failureOf([&] { (void)awaitTask(b.inspect()); }), "network_helper_changed");

    const auto op = begin(staticDraft());
    EXPECT_TRUE(pollUntil(op, "failed"));
    // The hook is still set, so the elevated run meets the altered file too. The elevation command
    // reports only the exit code of its child, so the text network_helper_changed cannot come back
    // and the general code takes its place.
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_configuration_failed"));
    // Both changed files were noticed by a PowerShell that had been started, so each run is listed
    // here.
    EXPECT_EQ(modes(), (std::vector<QString>{"Inspect", "Elevate", "Apply"}));
}

// Whatever starts the register chooses its environment: the program that asks for administrator rights is
// taken from the system folder that the platform reports, never from SystemRoot.
TEST_F(NetworkBackend, PowerShellComesFromTheSystemFolderNotFromSystemRoot) {
    const QByteArray saved = qgetenv("SystemRoot");
    qputenv("SystemRoot", "D:\\Elsewhere");
    WindowsNetworkBackend b = backend();
    awaitTask(b.inspect());
    ASSERT_EQ(simulator->runs.size(), 1u);
    EXPECT_EQ(simulator->runs[0].program, kPowerShell);
    b.openSettings();
    ASSERT_EQ(simulator->detached.size(), 1u);
    EXPECT_EQ(simulator->detached[0].program, "C:\\Windows\\System32\\control.exe");
    EXPECT_EQ(simulator->detached[0].arguments, QStringList{"ncpa.cpl"});

    // Without a system folder (this platform's own answer), a drive path in SystemRoot changes nothing.
    qputenv("SystemRoot", "C:\\Windows");
    environment.systemDirectory = platformSystemDirectory;
    WindowsNetworkBackend here = backend();
    EXPECT_EQ(failureOf([&] { (void)awaitTask(here.inspect()); }), "network_windows_required");
    EXPECT_EQ(failureOf([&] { here.openSettings(); }), "network_windows_required");
    // A folder without a drive would depend on the current directory, and is refused like an
    // absent one.
    environment.systemDirectory = [] {
        return std::optional<QString>("Windows\\System32");
    };
    EXPECT_EQ(failureOf([&] { backend().openSettings(); }), "network_windows_required");
    // Still the one inspection made at the start: the refused calls launched nothing.
    EXPECT_EQ(simulator->runs.size(), 1u);
    // A variable that was not set reads as null and has to be removed again; writing the empty
    // value back would leave it set.
    if (saved.isNull()) {
        qunsetenv("SystemRoot");
    } else {
        qputenv("SystemRoot", saved);
    }
}

TEST_F(NetworkBackend, DhcpOnAnAutomaticAdapterChangesNothing) {
    // Address and name servers are both automatic already, so a draft that asks for DHCP has
    // nothing to change.
    inspection = oneAdapterInspection(
        {{"dhcp", true}, {"dns_auto", true}, {"addresses", {addressJson("192.168.1.40", 24, "Preferred", "Dhcp")}}});
    simulator->inspection = inspection;
    const NetworkInspection current = inspected();
    const auto op = begin(NetworkDraft(current, current.adapters()[0], "dhcp"));
    EXPECT_EQ(op->status(), "unchanged");
    EXPECT_EQ(op->current(), inspection["adapters"][0]);
    EXPECT_EQ(op->serverUrl(), std::optional<QString>("https://192.168.1.40:8765"));
    EXPECT_EQ(modes(), std::vector<QString>{"Inspect"});
    // The script copy is all that is there: no request folder, no record of a last operation and
    // no lock file, so a later change finds nothing in its way.
    EXPECT_EQ(QDir(work()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList{QFileInfo(scriptCopy()).fileName()});
}

TEST_F(NetworkBackend, DhcpReinspectionMustFindTheSameAdapter) {
    // For DHCP begin() inspects again and compares the result with the adapter in the draft.
    // Another hash means that the settings moved since the draft was made, and an empty list that
    // the adapter is gone. In both cases no request folder is created.
    const NetworkDraft draft(inspected(), inspected().adapters()[0], "dhcp");
    json changed = inspection;
    changed["adapters"][0]["hash"] = snapshotHash('f');
    simulator->inspection = changed;
    EXPECT_EQ(beginFailure(draft), "network_configuration_changed");
    json gone = inspection;
    gone["adapters"] = json::array();
    simulator->inspection = gone;
    EXPECT_EQ(beginFailure(draft), "network_adapter_missing");
    EXPECT_TRUE(requestFolders().isEmpty());

    // Unchanged and not automatic: the change is launched.
    simulator->inspection = inspection;
    // Refusing the prompt ends the launched change at once, without a script that waits for a
    // decision.
    simulator->prompt = PowerShellSimulator::Prompt::refuse;
    const auto op = begin(draft);
    EXPECT_TRUE(pollUntil(op, "cancelled"));
}

TEST_F(NetworkBackend, ApplyThenConfirm) {
    const auto op = begin(staticDraft());
    EXPECT_EQ(op->status(), "preparing");
    const auto windows = std::dynamic_pointer_cast<WindowsNetworkOperation>(op);
    ASSERT_TRUE(windows);
    const QString folder = work() + "/" + QString::fromStdString(op->request()["operation_id"].get<std::string>());
    EXPECT_EQ(windows->operationDirectory(), folder);
    // The file must hold the canonical bytes exactly: the same request with other spacing would
    // hash differently.
    EXPECT_EQ(readBytes(folder + "/request.json"), QByteArray::fromStdString(canonicalJson(op->request())));
    // This record is what lastOperation() starts from: the request, its hash to compare with, and
    // the root of the recovery folder.
    const json last{
        {"request", op->request()}, {"request_hash", contentHash(op->request())}, {"recovery_root", kRecoveryRoot}};
    EXPECT_EQ(readBytes(work() + "/last-operation.json"), QByteArray::fromStdString(canonicalJson(last)));
    EXPECT_TRUE(QFile::exists(work() + "/launch.lock"));

    // Pending means that the new address is applied and the script waits for a decision; without
    // one the deadline counts.
    ASSERT_TRUE(pollUntil(op, "pending"));
    EXPECT_TRUE(op->hasBackup());
    EXPECT_TRUE(op->deadline().has_value());
    EXPECT_EQ(op->serverUrl(), std::optional<QString>("https://192.168.1.50:8765"));
    awaitTask(op->decide("confirm"));
    EXPECT_TRUE(pollUntil(op, "committed"));
    // Confirming starts no further program: the Apply run that was waiting takes the decision.
    EXPECT_EQ(modes(), (std::vector<QString>{"Elevate", "Apply"}));
    EXPECT_TRUE(simulator->refusedCommands.empty());
    EXPECT_EQ(QDir(work()).entryList({"*.tmp"}, QDir::Files), QStringList());

    WindowsNetworkBackend b = backend();
    // A new backend rebuilds the operation from the files alone, with the same request and its
    // final status.
    const auto read = awaitTask(b.lastOperation());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status(), "committed");
    EXPECT_EQ(read->request(), op->request());
    // A committed change has nothing to restore, and the refusal has the same code as a change in
    // progress.
    EXPECT_EQ(failureOf([&] { awaitTask(b.retryRestore(read)); }), "network_busy");
    // A finished change lets the next one in.
    simulator->prompt = PowerShellSimulator::Prompt::refuse;
    EXPECT_EQ(beginFailure(staticDraft()), "");
}

TEST_F(NetworkBackend, NoSecondChangeWhileOneIsPending) {
    const auto op = begin(staticDraft());
    ASSERT_TRUE(pollUntil(op, "pending"));
    // The refused attempt must leave the first change's files as they were: replacing
    // last-operation.json would lose track of a change that still waits for its decision.
    const QStringList before = requestFolders();
    const QByteArray last = readBytes(work() + "/last-operation.json");
    EXPECT_EQ(beginFailure(staticDraft()), "network_busy");
    EXPECT_EQ(requestFolders(), before);
    EXPECT_EQ(readBytes(work() + "/last-operation.json"), last);
    // The lock was released on the way out.
    EXPECT_NE(NetworkLaunchLock::tryAcquire(work() + "/launch.lock"), nullptr);
    // Ends the waiting change, which goes back to the original settings instead of staying.
    awaitTask(op->decide("rollback"));
    EXPECT_TRUE(pollUntil(op, "restored"));
}

TEST_F(NetworkBackend, LockHeldByAnotherPreparation) {
    // Creates the work folder, which the lock file needs and which nothing else in this test has
    // made yet.
    backend()._support();
    {
        const auto held = NetworkLaunchLock::tryAcquire(work() + "/launch.lock");
        ASSERT_NE(held, nullptr);
        // The lock excludes a second holder in the same process as well, which is what lets one
        // test play both sides.
        EXPECT_EQ(NetworkLaunchLock::tryAcquire(work() + "/launch.lock"), nullptr);
        EXPECT_EQ(beginFailure(staticDraft()), "network_busy");
        EXPECT_TRUE(requestFolders().isEmpty());
        EXPECT_FALSE(QFile::exists(work() + "/last-operation.json"));
        EXPECT_TRUE(simulator->runs.empty());
    }
    // The end of the block released the lock, so the same draft now starts.
    simulator->prompt = PowerShellSimulator::Prompt::refuse;
    EXPECT_EQ(beginFailure(staticDraft()), "");
}

TEST_F(NetworkBackend, LaunchFaults) {
    struct Row {
        const char* name;
        PowerShellSimulator::Prompt prompt;
        std::string status;
        std::string errorCode;
    };
    // Short enough for the row that never ends; the other two rows answer by themselves.
    environment.elevatedTimeout = 100ms;
    for (const Row& row :
         {Row{"Refused", PowerShellSimulator::Prompt::refuse, "cancelled", "network_elevation_cancelled"},
          Row{"NotJson", PowerShellSimulator::Prompt::garbledReply, "failed", "network_configuration_failed"},
          Row{"NeverEnds", PowerShellSimulator::Prompt::neverEnds, "failed", "network_elevation_failed"}}) {
        simulator->prompt = row.prompt;
        const auto op = begin(staticDraft());
        // The launch is followed to its end even after the operation is disposed: outcome.json
        // still appears and the status still moves.
        op->dispose();
        const QString outcome =
            std::dynamic_pointer_cast<WindowsNetworkOperation>(op)->operationDirectory() + "/outcome.json";
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(outcome); }, 10s)) << row.name;
        EXPECT_EQ(op->status(), row.status) << row.name;
        EXPECT_EQ(op->errorCode(), std::optional<std::string>(row.errorCode)) << row.name;
        // The file repeats the status, so the end of a launch can be read later, without the
        // object that saw it.
        EXPECT_EQ(json::parse(readBytes(outcome).toStdString())["status"], row.status) << row.name;
        // Only the launch that reached the 100 ms limit was killed.
        EXPECT_EQ(simulator->runs.back().killed, row.prompt == PowerShellSimulator::Prompt::neverEnds) << row.name;
    }
    // Each launch ended: a later reading of the last one finds it finished.
    WindowsNetworkBackend b = backend();
    // The row that ran last ended as failed, and last-operation.json refers to that launch.
    EXPECT_EQ(awaitTask(b.lastOperation())->status(), "failed");
}

TEST_F(NetworkBackend, RetryRestoreRunsRollbackForAFailedRestoreOnly) {
    simulator->prompt = PowerShellSimulator::Prompt::refuse;
    const auto op = std::dynamic_pointer_cast<WindowsNetworkOperation>(begin(staticDraft()));
    ASSERT_TRUE(pollUntil(op, "cancelled"));
    WindowsNetworkBackend b = backend();
    // A cancelled change never touched the adapter, and the unchanged operation below was never
    // launched, so neither has anything to restore.
    EXPECT_EQ(failureOf([&] { awaitTask(b.retryRestore(op)); }), "network_busy");
    EXPECT_EQ(failureOf([&] {
                  awaitTask(b.retryRestore(std::make_shared<NetworkUnchangedOperation>(json::object(), json())));
              }),
              "network_busy");

    // The state that a script leaves after a failed restore, put in the backup folder by hand.
    // Identifier and hash are those of op, so that poll() takes it as the state of this operation,
    // although the launch had ended as cancelled.
    const json failedRestore{{"operation_id", op->request()["operation_id"]},
                             {"request_hash", op->requestHash()},
                             {"status", "restore_failed"},
                             {"error_code", "network_restore_failed"}};
    files->write(op->backupDirectory() + "\\state.json", QByteArray::fromStdString(failedRestore.dump()));
    awaitTask(op->poll());
    ASSERT_EQ(op->status(), "restore_failed");
    // A failed restore keeps every new change out.
    EXPECT_EQ(beginFailure(staticDraft()), "network_busy");

    simulator->prompt = PowerShellSimulator::Prompt::accept;
    // A rollback that fails leaves the status as it was, so that the retry can be asked for again.
    simulator->rollbackSucceeds = false;
    awaitTask(b.retryRestore(op));
    EXPECT_EQ(op->status(), "restore_failed");
    simulator->rollbackSucceeds = true;
    awaitTask(b.retryRestore(op));
    EXPECT_EQ(op->status(), "restored");
    // The first Elevate is the refused launch, with no script after it; each of the two retries
    // then adds Elevate and Rollback.
    EXPECT_EQ(modes(), (std::vector<QString>{"Elevate", "Elevate", "Rollback", "Elevate", "Rollback"}));
    EXPECT_TRUE(simulator->refusedCommands.empty());
}

// The simulator is only worth its answers if it refuses what the real PowerShell texts are not.
TEST_F(NetworkBackend, SimulatorTakesOnlyTheExactTexts) {
    const QString bootstrap = networkBootstrap(backend()._helper(), "Inspect");
    // Encodes the text and passes the same six arguments as the backend, so that only the text
    // differs between the attempts.
    const auto runText = [&](const QString& text) {
        const QStringList arguments{"-NoProfile",       "-NonInteractive",
                                    "-ExecutionPolicy", "Bypass",
                                    "-EncodedCommand",  QString::fromStdString(networkEncodedCommand(text))};
        return awaitTask(simulator->run(kPowerShell, arguments, 5s));
    };
    EXPECT_EQ(runText(bootstrap).exitCode, 0);
    EXPECT_TRUE(simulator->refusedCommands.empty());
    QString crlf = bootstrap;
    crlf.replace("\n", "\r\n");
    EXPECT_EQ(runText(crlf).exitCode, 1);
    // In PowerShell -ne ignores case and -cne does not; one changed operator in an otherwise exact
    // text must be enough for a refusal.
    EXPECT_EQ(runText(QString(bootstrap).replace("-cne", "-ne")).exitCode, 1);
    EXPECT_EQ(simulator->refusedCommands.size(), 2u);
    // A bare program name with a plain command is not started at all: the failure is process_start
    // and not an exit code.
    EXPECT_EQ(failureOf([&] {
                  (void)awaitTask(simulator->run("powershell.exe", {"-Command", "Get-Date"}, 5s));
              }),
              "process_start");
}

// --- lastOperation -------------------------------------------------------------------------------------

TEST_F(NetworkBackend, LastOperationChecksItsRecord) {
    WindowsNetworkBackend b = backend();
    // Without a record the answer is a null pointer, not a failure.
    EXPECT_EQ(awaitTask(b.lastOperation()), nullptr);

    simulator->prompt = PowerShellSimulator::Prompt::refuse;
    const auto op = begin(staticDraft());
    ASSERT_TRUE(pollUntil(op, "cancelled"));
    const json record = json::parse(readBytes(work() + "/last-operation.json").toStdString());
    // Each attempt starts from a fresh copy of the good record, so that one change explains one
    // failure.
    const auto lastFailure = [&](const std::function<void(json&)>& change) {
        json changed = record;
        change(changed);
        writeBytes(work() + "/last-operation.json", QByteArray::fromStdString(changed.dump()));
        return failureOf([&] { (void)awaitTask(b.lastOperation()); });
    };
    // Written back unchanged, the record is accepted, so the failures below come from the edits
    // and not from the rewriting.
    EXPECT_EQ(lastFailure([](json&) {}), "");
    // The record names the recovery folder, but its word is not taken for it: another folder on a
    // drive is refused, and so is a share on the network.
    EXPECT_EQ(lastFailure([](json& r) { r["recovery_root"] = "C:\\ProgramData\\Tellaro\\Backups"; }),
              "network_invalid_file");
    EXPECT_EQ(lastFailure([](json& r) { r["recovery_root"] = "\\\\nas\\Tellaro-NetworkRecovery"; }),
              "network_invalid_file");
    // The address no longer agrees with the request_hash kept beside it.
    EXPECT_EQ(lastFailure([](json& r) { r["request"]["address"] = "192.168.1.51"; }), "network_request_changed");
    // This edit breaks the hash as well, yet the identifier is what gets reported, so it is
    // checked first.
    EXPECT_EQ(lastFailure([](json& r) { r["request"]["operation_id"] = "not-an-id"; }), "invalid_operation_id");
    EXPECT_EQ(lastFailure([](json& r) { r["request"] = "x"; }), "invalid_json");
    // Text cut off in the middle cannot be parsed and gives a FormatError, whereas valid JSON of
    // the wrong shape gives invalid_json.
    writeBytes(work() + "/last-operation.json", "{\"request\":");
    EXPECT_EQ(failureOf([&] { (void)awaitTask(b.lastOperation()); }), "FormatError");
}

// --- A script that stopped answering ---------------------------------------------------------------------

TEST_F(NetworkBackend, AChangeSilentTenMinutesPastItsDeadlineIsStaleAndRestoredByTheRetry) {
    WindowsNetworkBackend b = backend();
    const auto op = std::dynamic_pointer_cast<WindowsNetworkOperation>(begin(staticDraft()));
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(pollUntil(op, "pending"));
    // The script dies: its last word stays what it was.
    simulator->decisionWait = 0ms;
    // No run may be left that could still write state.json, since the rows below put their own
    // there.
    ASSERT_TRUE(waitUntil([&] { return simulator->running == 0; }, 20s));
    // Taken before the state is rewritten, because the times of the rows and the deadline written
    // back all count from it.
    const QDateTime deadline = *op->deadline();
    const auto writeState = [&](const std::string& status, bool withDeadline) {
        json state{{"operation_id", op->request()["operation_id"]},
                   {"request_hash", op->requestHash()},
                   {"status", status},
                   {"original", json::object()}};
        // A prepared change has no deadline of its own yet; its ten minutes then count from
        // expires_at in the request.
        if (withDeadline) {
            state["deadline_utc"] = deadline.toString(Qt::ISODateWithMs).toStdString();
        }
        files->write(op->backupDirectory() + "\\state.json", QByteArray::fromStdString(state.dump()));
        awaitTask(op->poll());
    };
    struct Row {
        const char* name;
        std::string status;
        bool withDeadline;
        QDateTime now;
        bool stale;
    };
    const QDateTime expires = QDateTime::fromString(
        QString::fromStdString(op->request()["expires_at"].get<std::string>()), Qt::ISODateWithMs);
    // The rows stand one minute on either side of the ten: 9 minutes past the limit is not stale,
    // 11 is, while applying as well as pending. A restored change is finished and does not become
    // stale even after an hour.
    for (const Row& row : {Row{"pending_9_minutes", "pending", true, deadline.addSecs(9 * 60), false},
                           Row{"pending_11_minutes", "pending", true, deadline.addSecs(11 * 60), true},
                           Row{"applying_11_minutes", "applying", true, deadline.addSecs(11 * 60), true},
                           Row{"prepared_by_expiry", "prepared", false, expires.addSecs(11 * 60), true},
                           Row{"prepared_before_expiry", "prepared", false, expires.addSecs(9 * 60), false},
                           Row{"restored_long_after", "restored", true, deadline.addSecs(60 * 60), false}}) {
        // The clock moves before the state is written, because writeState() ends with a poll that
        // has to see the new time.
        clock->setUtc(row.now);
        writeState(row.status, row.withDeadline);
        EXPECT_EQ(op->stale(), row.stale) << row.name;
    }

    clock->setUtc(deadline.addSecs(9 * 60));
    writeState("pending", true);
    // One minute short of the limit the script might still act, so a rollback beside it is
    // refused.
    EXPECT_EQ(failureOf([&] { awaitTask(b.retryRestore(op)); }), "network_busy");
    // Stale or not, nothing new starts while the change is unfinished.
    EXPECT_EQ(beginFailure(staticDraft()), "network_busy");
    clock->setUtc(deadline.addSecs(11 * 60));
    EXPECT_EQ(beginFailure(staticDraft()), "network_busy");
    // Past the limit the retry runs Rollback for a change that is still marked pending, where
    // otherwise it takes only a failed restore.
    awaitTask(b.retryRestore(op));
    EXPECT_EQ(op->status(), "restored");
    EXPECT_EQ(modes().back(), "Rollback");
    // The script wrote its terminal state: a new change may start.
    const auto next = begin(staticDraft());
    EXPECT_NE(next, nullptr);
}

} // namespace
