/*
 * Puts the process-wide network seams on in-memory doubles for the length of one test. SetUp
 * builds one environment and hands it, with the probe, timers, clock and tools, to the seams. Each
 * backend made from them is new but shares the same simulated PowerShell, files and clock, so a
 * request outlives the screen that started it. A test sets the doubles before driving a screen and
 * reads their recorded calls afterwards. TearDown has to finish the simulated runs and replace the
 * seams before the base fixture is torn down.
 */
#pragma once

// The network screens against a simulated Windows PowerShell (adapters are fixtures), a faked TCP probe and
// sibling tools, and, where a Part reaches the server, a register on the store simulator process reached as
// "caisse.test". No test dials a LAN address: the client factory maps only 192.168.50.1 to 127.0.0.1 (same
// port and pin) and fails on any other host that is not loopback.

#include "../../tellaro_controller/tests/network_fixture.h"
#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "test_domain.h"

#include "tellaro_app/base/network/network_seams.h"
#include "tellaro_controller/backup_tool.h"
#include "tellaro_controller/network/network_doubles.h"
#include "tellaro_controller/sibling_tool.h"

#include "test_support/screen_test.h"
#include "test_support/test_clock.h"
#include "test_support/virtual_timers.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QUrl>

#include <set>

namespace tlr::test {

// kPowerShellPath lies beneath this folder. The environment gets one and the simulator the other,
// so change them together.
inline const QString kSystemFolder = QStringLiteral("C:\\Windows\\System32");
inline const QString kPowerShellPath = QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
inline const QString kProgramPath = QStringLiteral("/opt/tellaro/app/tellaro_desktop");
// The tools sit one folder above the program: /opt/tellaro/app holds tellaro_desktop, /opt/tellaro
// holds the tools.
inline const QString kRepairTool = QStringLiteral("/opt/tellaro/server-repair-tool.exe");
inline const QString kPairingTool = QStringLiteral("/opt/tellaro/register-pairing-tool.exe");

// The tool-trust seam deciding from facts set by the test, as the platform's check decides from the facts it
// gathers.
class FactsTrust final : public ToolTrust {
public:
    // Records the path before deciding, so a refused tool is listed too. The path has no part in
    // the decision, only `facts` does.
    void verify(const QString& path) override {
        verified.push_back(path);
        if (!toolTrusted(facts)) {
            throwToolUntrusted();
        }
    }
    ToolTrustFacts facts = administratorInstalled();
    std::vector<QString> verified;

    static ToolTrustFacts administratorInstalled() {
        ToolTrustFacts trusted;
        trusted.linkLeavesPlace = false;
        trusted.fileWritableByOthers = false;
        trusted.folderWritableByOthers = false;
        return trusted;
    }
};

// Records the starts of the sibling tools; a run ends with `exitCode`.
class ToolLauncher final : public ProcessLauncher {
public:
    struct Start {
        QString program;
        QStringList arguments;
    };
    void startDetached(const QString& program, const QStringList& arguments, const QString& = {}) override {
        detached.push_back({program, arguments});
    }
    // Ignores the timeout and finishes without suspending, so a run can end with an exit code but
    // not by running out of time.
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::chrono::milliseconds) override {
        runs.push_back({program, arguments});
        ProcessResult result;
        result.exitCode = exitCode;
        co_return result;
    }
    std::vector<Start> detached;
    std::vector<Start> runs;
    // Read when a run starts, so a test can change it between two clicks on the same panel.
    int exitCode = 0;
};

// Answers from a table: reached or not; records what was asked.
class FakeProbe final : public TcpProbe {
public:
    // The timeout is recorded but not waited for: an unreachable server answers false at once.
    QCoro::Task<bool> reach(QString localAddress, QString host, std::uint16_t port,
                            std::chrono::milliseconds timeout) override {
        calls.push_back({localAddress, host, port, timeout});
        co_return answers;
    }
    struct Call {
        QString local;
        QString host;
        std::uint16_t port;
        std::chrono::milliseconds timeout;
    };
    std::vector<Call> calls;
    bool answers = true;
};

class NetworkScreensTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        clock->setUtc(QDateTime(QDate(2026, 5, 4), QTime(10, 0, 0), QTimeZone::utc()));
        powershell->inspection = inspection;
        // Longer than the 120 s countdown the panel shows, so an undecided run does not give up
        // before the test acts on it. TearDown cuts the wait to 0.
        powershell->decisionWait = std::chrono::seconds(200);
        environment.launcher = powershell;
        environment.supportDirectory = [folder = path("support")] {
            return folder;
        };
        environment.systemDirectory = [] {
            return std::optional<QString>(kSystemFolder);
        };
        environment.recoveryFiles = files;
        environment.clock = clock;
        environment.inspectTimeout = std::chrono::seconds(5);
        NetworkScreenSeams& seams = networkScreenSeams();
        // Copies `inspection` when a backend is made. A test that assigns `inspection` must
        // therefore open a new panel to see it, while a change to powershell->inspection reaches
        // the backend already in use and lasts until the next one is made.
        seams.backend = [this] {
            powershell->inspection = inspection;
            return std::make_shared<WindowsNetworkBackend>(environment);
        };
        seams.probe = probe;
        seams.timers = timers;
        seams.clock = clock;
        seams.systemDark = [this] {
            return dark;
        };
        seams.tools.executablePath = [] {
            return kProgramPath;
        };
        // `toolFiles` starts empty, so no sibling tool exists until the test inserts its path.
        seams.tools.fileExists = [this](const QString& file) {
            return toolFiles.count(file) > 0;
        };
        seams.tools.resolvePath = [](const QString& file) {
            return file;
        };
        seams.tools.launcher = tools;
        seams.tools.trust = trust;
        seams.prompts.reset();
    }

    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) != nullptr) {
                widget->close();
            }
        }
        settleEvents();
        // Runs still waiting for a decision end now, before the folder goes.
        powershell->decisionWait = std::chrono::milliseconds(0);
        // Together with the zero wait this lets the remaining runs reach their end, which the next
        // line waits for.
        powershell->prompt = PowerShellSimulator::Prompt::accept;
        EXPECT_TRUE(waitUntil([&] { return powershell->running == 0; }, std::chrono::seconds(30)));
        settleEvents();
        // The seams are global and their lambdas capture this fixture. Left in place, they would
        // point to a destroyed object in the next test.
        networkScreenSeams() = NetworkScreenSeams{};
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    // Every client of the register: "caisse.test" and 192.168.50.1 reach the simulator on loopback.
    StoreControllerServices lanServices() {
        StoreControllerServices s = services();
        s.clientFactory = [this](const QString& address, const QString& pin) -> std::unique_ptr<StoreClient> {
            QUrl url(address);
            const QString host = url.host();
            // Noted before the host is mapped or refused, so a test sees the address the
            // application asked for, not 127.0.0.1.
            addressesDialed.push_back(host);
            if (host == QLatin1String(kTestDomainHost) || host == QStringLiteral("192.168.50.1")) {
                url.setHost(QStringLiteral("127.0.0.1"));
            } else if (host != QStringLiteral("127.0.0.1")) {
                throw DomainError("server_unreachable", "Aucun réseau local dans les tests.");
            }
            return std::make_unique<StoreClient>(url.toString(), pin);
        };
        return s;
    }

    // A register paired at "https://caisse.test:<port>" and signed in as the shop's manager.
    StoreController& managerOn(SimulatorRun& simulator) {
        // The returned reference stays valid until `controller` is replaced. Pairing must come
        // before the login.
        controller = std::make_unique<StoreController>(lanServices());
        StoreController& c = *controller;
        awaitTask(c.initialize());
        QUrl saved(simulator.url());
        saved.setHost(QLatin1String(kTestDomainHost));
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), saved.toString()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        return c;
    }

    static void selectLanguage(AppLanguage language) { tlr::test::selectLanguage(language); }
    static QString artifactFolder() { return tlr::test::ScreenShots("network").folder(); }
    static void screenshot(QWidget* widget, const QString& name) { tlr::test::ScreenShots("network")(widget, name); }

    // One tick of the one-second poll.
    void tick() {
        // Moves `timers` only. `clock` is a separate object and keeps its time, so ticking runs
        // the poll without using up a countdown measured on the clock.
        timers->advance(std::chrono::seconds(1));
        settleEvents();
    }

    // The followed request's state.json, replaced by the test.
    void writeState(const std::shared_ptr<NetworkOperation>& operation, nlohmann::json state) {
        auto windows = std::dynamic_pointer_cast<WindowsNetworkOperation>(operation);
        // A failed assertion leaves this helper only; the calling test goes on without the file
        // written.
        ASSERT_NE(windows, nullptr);
        // The id and hash are taken from the request itself, replacing those in `state`, so the
        // file matches the operation being followed.
        state["operation_id"] = windows->request()["operation_id"];
        state["request_hash"] = windows->requestHash();
        files->write(windows->backupDirectory() + "\\state.json", QByteArray::fromStdString(state.dump()));
    }

    std::vector<QString> modes() const {
        std::vector<QString> result;
        for (const auto& run : powershell->runs) {
            result.push_back(run.mode);
        }
        return result;
    }

    nlohmann::json inspection = oneAdapterInspection();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::shared_ptr<RootedRecoveryFiles> files = std::make_shared<RootedRecoveryFiles>(path("drives"));
    // Built from `files` and `clock`, which must stay declared above it because members are
    // initialised in declaration order.
    std::shared_ptr<PowerShellSimulator> powershell =
        std::make_shared<PowerShellSimulator>(kPowerShellPath, files, clock);
    WindowsNetworkBackend::Environment environment;
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
    std::shared_ptr<ToolLauncher> tools = std::make_shared<ToolLauncher>();
    std::shared_ptr<FactsTrust> trust = std::make_shared<FactsTrust>();
    std::set<QString> toolFiles;
    std::vector<QString> addressesDialed;
    bool dark = false;
};

} // namespace tlr::test
