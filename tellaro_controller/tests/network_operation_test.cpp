// The operation files of a network change: what a poll reads, the wait for the administrator prompt, the
// end of a launch, decisions and the server address after the change.

#include "network_fixture.h"
#include "tellaro_controller/network/network_doubles.h"
#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_operation.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace tlr;
using namespace tlr::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs a callable and returns its failure as a string: empty when nothing was thrown, the code of
// a DomainError such as "network_busy", or "FormatError" for text or fields that could not be
// read. Tests compare that string instead of catching exceptions.
constexpr auto failureOf = &test::failureCodeOf;

// Completes without suspending, so a launch given this task goes straight on to its end. The
// result is taken by value because a coroutine keeps its parameters in its own frame, where a
// reference to a temporary would dangle.
QCoro::Task<ProcessResult> finishedWith(ProcessResult result) {
    co_return result;
}

// The 20 ms timer forces a real suspension, which leaves the launch in flight while the test drops
// its references. It needs a running event loop to resume.
QCoro::Task<ProcessResult> finishedLater(ProcessResult result) {
    co_await QCoro::sleepFor(20ms);
    co_return result;
}

// The co_return after the throw is unreachable but needed: it makes the function a coroutine, so
// the exception is stored in the task and surfaces when the task is awaited, not at the call.
QCoro::Task<ProcessResult> cannotStart() {
    throw DomainError("process_start", "Le programme « powershell.exe » n’a pas pu être lancé.");
    co_return ProcessResult();
}

// The process itself exits with 0 even where the reply reports an error; the script's own exit
// code travels inside the JSON on standard output.
ProcessResult printed(const QByteArray& output) {
    ProcessResult result;
    result.exitCode = 0;
    result.standardOutput = output;
    return result;
}

// Two places are in play: the operation folder, a plain local path holding outcome.json and
// control.json, and the backup directory, a Windows path that `files` maps below the temporary
// "drives" folder and that holds state.json.
class NetworkOperationFiles : public TempDirTest {
protected:
    // The clock is set before any request is built, since a request takes its times from it. The
    // folder has to exist before writeOutcome puts a file there; a failed ASSERT in SetUp keeps
    // the test body from running.
    void SetUp() override {
        clock->setUtc(QDateTime(QDate(2026, 5, 4), QTime(10, 0, 0), QTimeZone::utc()));
        ASSERT_TRUE(QDir().mkpath(operationFolder()));
    }

    json makeRequest() const {
        const NetworkInspection inspection = NetworkInspection::fromJson(oneAdapterInspection());
        return NetworkDraft(inspection, inspection.adapters()[0], "static", "192.168.1.50", true).request(*clock);
    }
    QString operationFolder() const { return path("work/operation"); }

    // A null request stands for the default one. The hash is taken from the request as finally
    // passed, so a test may change a field such as expires_at first and still get a matching
    // identity.
    std::shared_ptr<WindowsNetworkOperation> operation(json request = json()) {
        if (request.is_null()) {
            request = makeRequest();
        }
        const std::string hash = contentHash(request);
        return WindowsNetworkOperation::create(request, QString::fromStdString(kRecoveryRoot), operationFolder(), hash,
                                               files, clock);
    }
    // state.json of the operation's own request, with `extra` keys.
    void writeState(const WindowsNetworkOperation& op, const std::string& status, json extra = json::object()) {
        json state{
            {"operation_id", op.request()["operation_id"]}, {"request_hash", op.requestHash()}, {"status", status}};
        // Applied last, so a key in `extra` replaces the default of the same name.
        state.update(extra);
        files->write(op.backupDirectory() + "\\state.json", QByteArray::fromStdString(state.dump()));
    }
    // An empty hash means the operation's own; passing another one makes the file belong to a
    // different request. The error code is the same for every status, so a "committed" outcome
    // carries it too.
    void writeOutcome(const WindowsNetworkOperation& op, const std::string& status, std::string hash = {}) {
        const json outcome{{"operation_id", op.request()["operation_id"]},
                           {"request_hash", hash.empty() ? op.requestHash() : hash},
                           {"status", status},
                           {"error_code", "network_elevation_cancelled"}};
        writeBytes(operationFolder() + "/outcome.json", QByteArray::fromStdString(outcome.dump()));
    }
    // Waits for one poll to finish and returns its failure code, empty on success. The status has
    // to be checked separately, because a poll that ignores a file also returns an empty string.
    std::string poll(const std::shared_ptr<WindowsNetworkOperation>& op) {
        return failureOf([&] { awaitTask(op->poll()); });
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Shared with the operations under test, so what a test writes here is what the next poll
    // reads.
    std::shared_ptr<RootedRecoveryFiles> files = std::make_shared<RootedRecoveryFiles>(path("drives"));
};

TEST_F(NetworkOperationFiles, BackupDirectoryIsUnderTheRecoveryRoot) {
    const auto op = operation();
    EXPECT_EQ(op->backupDirectory(),
              QString::fromStdString(kRecoveryRoot + "\\" + op->request()["operation_id"].get<std::string>()));
    EXPECT_EQ(op->status(), "preparing");
    EXPECT_FALSE(op->terminal());
    // The drive letter becomes a plain folder, "C:\..." turning into "drives/C/...", which lets
    // Windows paths work on a local temporary directory.
    EXPECT_EQ(files->localPath(op->backupDirectory()),
              path("drives") + "/C/ProgramData/Tellaro/Tellaro-NetworkRecovery/" +
                  QString::fromStdString(op->request()["operation_id"].get<std::string>()));
}

TEST_F(NetworkOperationFiles, PollAdoptsTheScriptState) {
    const auto op = operation();
    // `original` is what hasBackup() depends on, and an empty object is enough. The deadline has
    // seven fractional digits, more than QDateTime can hold: .1234567 comes back as 123 ms.
    writeState(*op, "pending",
               {{"error_code", "network_duplicate_address"},
                {"original", json::object()},
                {"current", {{"addresses", json::array()}}},
                {"deadline_utc", "2026-05-04T10:02:00.1234567Z"}});
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "pending");
    EXPECT_TRUE(op->pending());
    EXPECT_TRUE(op->hasBackup());
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_duplicate_address"));
    EXPECT_EQ(op->current(), (json{{"addresses", json::array()}}));
    ASSERT_TRUE(op->deadline().has_value());
    EXPECT_EQ(*op->deadline(), QDateTime(QDate(2026, 5, 4), QTime(10, 2, 0, 123), QTimeZone::utc()));

    // The script's states are adopted in any order, a terminal one included; unreadable fields become null.
    writeState(*op, "committed", {{"original", "none"}, {"current", "x"}, {"deadline_utc", "soon"}, {"error_code", 3}});
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "committed");
    EXPECT_FALSE(op->hasBackup());
    EXPECT_TRUE(op->current().is_null());
    EXPECT_FALSE(op->deadline().has_value());
    EXPECT_FALSE(op->errorCode().has_value());
    // Going from "committed" back to "applying" shows that a terminal status does not stop later
    // polls from reading the file.
    writeState(*op, "applying");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "applying");
}

// One content of state.json and the failure its poll must give. `bytes` receives a valid
// "prepared" state of the operation under test, so a row changes just the part it is about; an
// empty `failure` means the file is accepted.
struct StateFileRow {
    const char* name;
    std::function<QByteArray(const json& ownState)> bytes;
    std::string failure;
};

class StateFileCheck : public NetworkOperationFiles, public ::testing::WithParamInterface<StateFileRow> {};

// Spaces after a JSON value are legal, so the padded file stays valid and differs only in length.
// `size` must be at least the length of the dumped state.
QByteArray paddedTo(const json& state, qsizetype size) {
    QByteArray bytes = QByteArray::fromStdString(state.dump());
    bytes.append(QByteArray(size - bytes.size(), ' '));
    return bytes;
}

TEST_P(StateFileCheck, RefusesWhatIsNotThisRequestsState) {
    const auto op = operation();
    const json own{
        {"operation_id", op->request()["operation_id"]}, {"request_hash", op->requestHash()}, {"status", "prepared"}};
    files->write(op->backupDirectory() + "\\state.json", GetParam().bytes(own));
    EXPECT_EQ(poll(op), GetParam().failure);
    // A refused file leaves the operation at its initial "preparing"; nothing from it is adopted.
    EXPECT_EQ(op->status(), GetParam().failure.empty() ? "prepared" : "preparing");
}

// The size limit is inclusive: 65,536 bytes (64 × 1024) pass and 65,537 do not. Beyond that, the
// code tells the kind of fault: a bad status gives network_invalid_file, a foreign id or hash
// network_invalid_identity, valid JSON that is not an object invalid_json, and text that does not
// parse FormatError.
INSTANTIATE_TEST_SUITE_P(
    Table, StateFileCheck,
    ::testing::Values(
        StateFileRow{"Exactly64KiB", [](const json& s) { return paddedTo(s, 65'536); }, ""},
        StateFileRow{"OneByteMore", [](const json& s) { return paddedTo(s, 65'537); }, "network_invalid_file"},
        StateFileRow{"StatusPreparing",
                     [](const json& s) {
                         json changed = s;
                         // "preparing" is the operation's own status before any file is read, and
                         // state.json may not claim it.
                         changed["status"] = "preparing";
                         return QByteArray::fromStdString(changed.dump());
                     },
                     "network_invalid_file"},
        StateFileRow{"StatusCancelled",
                     [](const json& s) {
                         json changed = s;
                         // "cancelled" is accepted from outcome.json but not from state.json.
                         changed["status"] = "cancelled";
                         return QByteArray::fromStdString(changed.dump());
                     },
                     "network_invalid_file"},
        StateFileRow{"StatusMissing",
                     [](const json& s) {
                         json changed = s;
                         changed.erase("status");
                         return QByteArray::fromStdString(changed.dump());
                     },
                     "network_invalid_file"},
        StateFileRow{"OtherOperation",
                     [](const json& s) {
                         json changed = s;
                         changed["operation_id"] = "0b8f3c2a-5d7e-4f1a-9c3b-2e6d8a4f1b7c";
                         return QByteArray::fromStdString(changed.dump());
                     },
                     "network_invalid_identity"},
        StateFileRow{"OtherHash",
                     [](const json& s) {
                         json changed = s;
                         changed["request_hash"] = std::string(64, '0');
                         return QByteArray::fromStdString(changed.dump());
                     },
                     "network_invalid_identity"},
        StateFileRow{"NotAnObject", [](const json&) { return QByteArray("[1,2]"); }, "invalid_json"},
        StateFileRow{"NotJson", [](const json&) { return QByteArray("status: pending"); }, "FormatError"},
        StateFileRow{"NestedTooDeeply", [](const json&) { return QByteArray(5000, '['); }, "FormatError"}),
    RowName());

TEST_F(NetworkOperationFiles, OutcomeFileIsReadOnlyForItsOwnCancelOrFailure) {
    const auto op = operation();
    // An outcome may end the operation as cancelled or failed, never as committed. The file is
    // passed over without an error, so the poll succeeds and the status stays.
    writeOutcome(*op, "committed");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "preparing");
    // A foreign hash is ignored here, whereas the same mismatch in state.json makes the poll fail
    // with network_invalid_identity.
    writeOutcome(*op, "cancelled", std::string(64, '0'));
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "preparing");
    writeOutcome(*op, "cancelled");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "cancelled");
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_elevation_cancelled"));
    // state.json, once there, wins over outcome.json.
    writeState(*op, "restored");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "restored");
}

// A stray outcome.json does not stop the wait for the prompt from ending.
TEST_F(NetworkOperationFiles, IgnoredOutcomeFileStillLetsTheRequestExpire) {
    const auto op = operation();
    writeOutcome(*op, "committed");
    // The clock advances in microseconds and the limit counts milliseconds, hence the factor:
    // 360,000 ms become 360,000,000.
    clock->advance(op->launchWait().limit().count() * 1000);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "failed");
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_request_expired"));
}

// Checks both thresholds one millisecond before and exactly on them. At 29.999 s nothing is
// reported; at 30 s the delayed code appears while the status stays "preparing"; at 359.999 s it
// is still waiting; at 360 s it fails as expired.
TEST_F(NetworkOperationFiles, WithoutFilesTheWaitForThePromptRunsOut) {
    const auto op = operation();
    ASSERT_EQ(op->launchWait().limit(), 360s);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->errorCode(), std::nullopt);
    // Only the monotonic clock moves in this test, so the wait is measured on it and not on the
    // wall clock.
    clock->advanceMonotonic(29'999'000);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->errorCode(), std::nullopt);
    clock->advanceMonotonic(1'000);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_authorization_delayed"));
    EXPECT_EQ(op->status(), "preparing");
    // 30 s have already passed, so this brings the total to 359.999 s, the last moment at which
    // the request is still waiting.
    clock->advanceMonotonic(330'000'000 - 1'000);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "preparing");
    clock->advanceMonotonic(1'000);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "failed");
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_request_expired"));
    EXPECT_TRUE(op->terminal());
}

TEST_F(NetworkOperationFiles, LaunchWaitFollowsTheRequestsExpiry) {
    // The limit is the time left until expiry plus 60 s, held between 0 and 360 s. So 240 s ahead
    // gives 300 s, 600 s ahead would give 660 s and is cut to 360 s, and both 60 s and 120 s past
    // give zero.
    const auto waitFor = [&](std::int64_t secondsAhead) {
        json request = makeRequest();
        request["expires_at"] = clock->nowUtc().addSecs(secondsAhead).toString(Qt::ISODate).toStdString();
        return NetworkLaunchWait(request, *clock).limit();
    };
    EXPECT_EQ(waitFor(-120), 0ms);
    EXPECT_EQ(waitFor(-60), 0ms);
    EXPECT_EQ(waitFor(240), 300s);
    EXPECT_EQ(waitFor(600), 360s);
    json request = makeRequest();
    // The expiry has to be text; a number is refused when the wait is constructed instead of being
    // read as a timestamp.
    request["expires_at"] = 1'780'000'000;
    EXPECT_EQ(failureOf([&] { (void)NetworkLaunchWait(request, *clock); }), "FormatError");

    // An expiry two minutes past: the first poll expires the request.
    request = makeRequest();
    // 120 s past plus the 60 s allowance is still negative, so the limit is zero and no clock
    // advance is needed before the poll.
    request["expires_at"] = clock->nowUtc().addSecs(-120).toString(Qt::ISODate).toStdString();
    const auto op = operation(request);
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "failed");
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_request_expired"));
}

TEST_F(NetworkOperationFiles, FailingPollStillNotifiesAndTheNextOneRuns) {
    const auto op = operation();
    int notices = 0;
    // The operation is both sender and context, so the connection ends with it. Sender and
    // receiver share a thread, which means a notice is counted before the poll returns.
    QObject::connect(op.get(), &NetworkOperation::changed, op.get(), [&] { ++notices; });
    // Hash and status are valid and just the id is foreign, so the identity check is what makes
    // this poll fail.
    json other{{"operation_id", "0b8f3c2a-5d7e-4f1a-9c3b-2e6d8a4f1b7c"},
               {"request_hash", op->requestHash()},
               {"status", "pending"}};
    files->write(op->backupDirectory() + "\\state.json", QByteArray::fromStdString(other.dump()));
    EXPECT_EQ(poll(op), "network_invalid_identity");
    EXPECT_EQ(notices, 1);
    writeState(*op, "pending");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(op->status(), "pending");

    // Disposed: the fields still follow the files, nobody is told.
    op->dispose();
    writeState(*op, "committed");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(op->status(), "committed");
}

// --- launch --------------------------------------------------------------------------------------------

struct LaunchRow {
    const char* name;
    std::function<WindowsNetworkOperation::Start()> start;
    std::string status;
    std::string errorCode;
    int notices = 2; // after the poll and at the end; 1 when the process never started
};

class LaunchEnd : public NetworkOperationFiles, public ::testing::WithParamInterface<LaunchRow> {};

// Expects the same status, error code and file whether or not the operation was disposed first;
// disposal silences the notices and nothing else.
TEST_P(LaunchEnd, RecordsTheOutcomeOfALaunchThatDidNotStart) {
    for (const bool disposed : {false, true}) {
        // Removes what the previous round left, so the file read below can only come from this
        // launch.
        QFile::remove(operationFolder() + "/outcome.json");
        const auto op = operation();
        int notices = 0;
        QObject::connect(op.get(), &NetworkOperation::changed, op.get(), [&] { ++notices; });
        if (disposed) {
            op->dispose();
        }
        awaitTask(op->launch(GetParam().start()));
        EXPECT_EQ(op->status(), GetParam().status);
        EXPECT_EQ(op->errorCode(), std::optional<std::string>(GetParam().errorCode));
        EXPECT_EQ(notices, disposed ? 0 : GetParam().notices);
        const json outcome{{"operation_id", op->request()["operation_id"]},
                           {"request_hash", op->requestHash()},
                           {"status", GetParam().status},
                           {"error_code", GetParam().errorCode}};
        // Compared byte for byte, so the outcome must be written in canonical JSON; a different
        // key order or spacing would fail here.
        EXPECT_EQ(readBytes(operationFolder() + "/outcome.json"), QByteArray::fromStdString(canonicalJson(outcome)))
            << "disposed " << disposed;
        // The outcome is the only file in the folder, so writing it leaves no temporary file
        // behind.
        EXPECT_EQ(QDir(operationFolder()).entryList(QDir::Files), QStringList{"outcome.json"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchEnd,
    ::testing::Values(
        LaunchRow{"PromptRefused",
                  [] {
                      // The error code in the reply decides the status: a refused prompt becomes
                      // "cancelled", while the other rows end as "failed". The trailing line break
                      // of the console output must not prevent parsing.
                      return WindowsNetworkOperation::Start([] {
                          return finishedWith(
                              printed("{\"exit_code\":1,\"error_code\":\"network_elevation_cancelled\"}\r\n"));
                      });
                  },
                  "cancelled", "network_elevation_cancelled"},
        LaunchRow{"ElevationFailedReply",
                  [] {
                      // A recognised error code is kept as it is. A reply that is not JSON, or one
                      // reporting exit code 0 with no state.json to support it, falls back to
                      // network_configuration_failed. A process that cannot start has its
                      // "process_start" code replaced by network_elevation_failed.
                      return WindowsNetworkOperation::Start([] {
                          return finishedWith(printed("{\"exit_code\":1,\"error_code\":\"network_elevation_failed\"}"));
                      });
                  },
                  "failed", "network_elevation_failed"},
        LaunchRow{
            "ReplyNotJson",
            [] { return WindowsNetworkOperation::Start([] { return finishedWith(printed("Start-Process : x")); }); },
            "failed", "network_configuration_failed"},
        LaunchRow{
            "ScriptWroteNothing",
            [] { return WindowsNetworkOperation::Start([] { return finishedWith(printed("{\"exit_code\":0}")); }); },
            "failed", "network_configuration_failed"},
        LaunchRow{"ProcessCannotStart", [] { return WindowsNetworkOperation::Start([] { return cannotStart(); }); },
                  "failed", "network_elevation_failed", 1}),
    RowName());

// Covers ownership during a background launch: the coroutine keeps the operation alive until the
// outcome is on disk, then lets go of it.
TEST_F(NetworkOperationFiles, LaunchEndingAfterItsScreenLeftStillRecordsItsEnd) {
    auto op = operation();
    // Observes the lifetime without extending it, so it shows when the last real reference has
    // gone.
    const std::weak_ptr<WindowsNetworkOperation> watch = op;
    {
        // Dropped at once, as the backend does: nobody awaits a launch in the background.
        QCoro::Task<> launch = op->launch(
            [] { return finishedLater(printed("{\"exit_code\":1,\"error_code\":\"network_elevation_cancelled\"}")); });
    }
    op->dispose();
    op.reset();
    EXPECT_FALSE(watch.expired()) << "the launch holds its own reference";
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(operationFolder() + "/outcome.json"); }, 10s));
    EXPECT_EQ(json::parse(readBytes(operationFolder() + "/outcome.json").toStdString())["status"], "cancelled");
    // The reference must also be released at the end; a cycle would keep the operation alive and
    // time out here.
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }, 10s));
}

TEST_F(NetworkOperationFiles, LaunchLeavesAScriptStateAsItIs) {
    const auto op = operation();
    writeState(*op, "pending");
    // Without a state this reply would end as "failed", as in the launch table. The script's state
    // takes precedence, and since "pending" is not an end, no outcome is recorded.
    awaitTask(op->launch([] { return finishedWith(printed("not json")); }));
    EXPECT_EQ(op->status(), "pending");
    EXPECT_FALSE(QFile::exists(operationFolder() + "/outcome.json"));
    // The script's own failure is recorded as well.
    writeState(*op, "failed", {{"error_code", "network_rollback_not_scheduled"}});
    // The reply names no error code, so the one from state.json has to survive.
    awaitTask(op->launch([] { return finishedWith(printed("{\"exit_code\":1}")); }));
    EXPECT_EQ(op->status(), "failed");
    EXPECT_EQ(op->errorCode(), std::optional<std::string>("network_rollback_not_scheduled"));
    EXPECT_TRUE(QFile::exists(operationFolder() + "/outcome.json"));
}

// --- decide --------------------------------------------------------------------------------------------

TEST_F(NetworkOperationFiles, ConfirmWritesTheControlFileAndWaitsForTheScript) {
    const auto op = operation();
    // A decision is possible only while the operation is pending; before that, it is refused.
    EXPECT_EQ(failureOf([&] { awaitTask(op->decide("confirm")); }), "network_busy");
    writeState(*op, "pending");
    EXPECT_EQ(poll(op), "");
    // The operation is pending now, so it is the unknown action that is refused, with the same
    // code as a wrong moment.
    EXPECT_EQ(failureOf([&] { awaitTask(op->decide("commit")); }), "network_busy");
    awaitTask(op->decide("confirm"));
    // Id, nonce and hash tie the decision to this one request, so the file cannot be taken for an
    // answer to another.
    const json control{{"operation_id", op->request()["operation_id"]},
                       {"nonce", op->request()["nonce"]},
                       {"request_hash", op->requestHash()},
                       {"action", "confirm"}};
    EXPECT_EQ(readBytes(operationFolder() + "/control.json"), QByteArray::fromStdString(canonicalJson(control)));
    // Writing the decision does not change the status by itself. The operation stays pending until
    // state.json says otherwise.
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(op->status(), "pending");
    // A second decision replaces the first, with no temporary file left.
    awaitTask(op->decide("rollback"));
    EXPECT_EQ(json::parse(readBytes(operationFolder() + "/control.json").toStdString())["action"], "rollback");
    EXPECT_EQ(QDir(operationFolder()).entryList(QDir::Files), QStringList{"control.json"});

    // Once committed there is nothing left to decide, so even a valid action is refused.
    writeState(*op, "committed");
    EXPECT_EQ(poll(op), "");
    EXPECT_EQ(failureOf([&] { awaitTask(op->decide("confirm")); }), "network_busy");
}

// Stands in for an operation when the network needs no change: terminal from the start, with no
// backup directory. Polling it is harmless, so callers can treat it like the others.
TEST(NetworkUnchangedOperation, NeedsNothingAndRefusesDecisions) {
    NetworkUnchangedOperation op(json{{"server_port", 8765}}, json{{"addresses", json::array()}});
    EXPECT_EQ(op.status(), "unchanged");
    EXPECT_TRUE(op.terminal());
    EXPECT_EQ(op.backupDirectory(), "");
    EXPECT_FALSE(op.hasBackup());
    EXPECT_EQ(op.errorCode(), std::nullopt);
    awaitTask(op.poll());
    EXPECT_EQ(failureOf([&] { awaitTask(op.decide("confirm")); }), "network_busy");
}

// --- serverUrl -----------------------------------------------------------------------------------------

struct ServerUrlRow {
    const char* name;
    json addresses;
    std::int64_t port;
    std::optional<QString> url;
};

class ServerUrl : public ::testing::TestWithParam<ServerUrlRow> {};

TEST_P(ServerUrl, TheOneUsablePrivateAddress) {
    // The port comes from the request and the addresses from the current state. The unchanged
    // operation takes both directly, so no files are needed to test the URL.
    const NetworkUnchangedOperation op(json{{"server_port", GetParam().port}},
                                       json{{"addresses", GetParam().addresses}});
    EXPECT_EQ(op.serverUrl(), GetParam().url);
}

// A preferred address that still does not count as usable: beside a private one it is ignored, and
// on its own it gives no URL.
const json kLinkLocal = addressJson("169.254.10.20", 16, "Preferred", "WellKnown");

// An address counts when it is private, "Preferred" and has an accepted prefix length: 24 and 8
// pass, 31 does not. Two that count give no URL, since neither can be picked over the other. Port
// 443 is the https default and is left out of the text.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrl,
    ::testing::Values(
        ServerUrlRow{"OneAddress", json::array({addressJson("192.168.1.50", 24)}), 8765,
                     QString("https://192.168.1.50:8765")},
        ServerUrlRow{"LinkLocalBesideIt", json::array({kLinkLocal, addressJson("192.168.1.50", 24)}), 8765,
                     QString("https://192.168.1.50:8765")},
        ServerUrlRow{"Port443LeftOut", json::array({addressJson("10.0.0.7", 8)}), 443, QString("https://10.0.0.7")},
        ServerUrlRow{"TwoUsable", json::array({addressJson("192.168.1.50", 24), addressJson("192.168.1.51", 24)}), 8765,
                     std::nullopt},
        ServerUrlRow{"Public", json::array({addressJson("8.8.8.8", 24)}), 8765, std::nullopt},
        ServerUrlRow{"NotPreferred", json::array({addressJson("192.168.1.50", 24, "Tentative")}), 8765, std::nullopt},
        ServerUrlRow{"OnlyLinkLocal", json::array({kLinkLocal}), 8765, std::nullopt},
        ServerUrlRow{"UncommonPrefix", json::array({addressJson("192.168.1.50", 31)}), 8765, std::nullopt},
        ServerUrlRow{"NoAddressList", json("none"), 8765, std::nullopt}),
    RowName());

TEST(ServerUrl, AddressThatIsNotAnObjectFails) {
    // A list with a malformed entry is an error, unlike a missing list or one of the wrong type,
    // which just gives no URL.
    const NetworkUnchangedOperation op(json{{"server_port", 8765}}, json{{"addresses", json::array({"192.168.1.50"})}});
    EXPECT_EQ(failureOf([&] { (void)op.serverUrl(); }), "invalid_json");
    // With no current state at all, the answer is an empty optional and not a failure.
    const NetworkUnchangedOperation none(json{{"server_port", 8765}}, json());
    EXPECT_EQ(none.serverUrl(), std::nullopt);
}

} // namespace
