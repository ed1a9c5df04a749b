/*
 * Follows one network change whose work a script does in another process, using JSON files and the
 * result of the launch. A poll takes state.json first; while that is absent it looks at
 * outcome.json and then at how long the launch has been waiting. decide() answers a pending change
 * by writing control.json. launch() runs the start function, polls once and records an ending that
 * no state file reported. Status, error code, current settings and deadline are kept in memory,
 * each state file that passes its checks overwrites them, and changed() tells listeners after a
 * poll or a launch.
 */
#include "tellaro_controller/network/network_operation.h"

#include "network_files.h"
#include "network_json.h"
#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_messages.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <array>
#include <utility>

namespace tlr {

namespace {

using std::chrono::milliseconds;

// Up to this point a launch without news is normal. After it polls report
// network_authorization_delayed, which is a hint only and leaves the status at preparing.
constexpr milliseconds kQuietWait{30'000};
// Added to the request's own expiry, so that a script started just before it still has time to
// write its first state.json.
constexpr milliseconds kWaitAfterExpiry{60'000};
// Upper bound for the whole wait, so a far-off expires_at or a wall clock that was set back cannot
// stretch it.
constexpr milliseconds kLongestWait{360'000};
// How long past its deadline a change still in progress may stay silent before it counts as abandoned.
constexpr std::int64_t kStaleAfterMicros = 10LL * 60 * 1'000'000;

// "preparing" and "cancelled" are not in the list, so a state.json that carries either is refused
// with network_invalid_file.
constexpr std::array<std::string_view, 8> kScriptStates{"prepared",  "applying", "pending", "committed",
                                                        "unchanged", "restored", "failed",  "restore_failed"};

// The type test has to come first, because get_ref throws on a value that is not a string.
bool isScriptState(const nlohmann::json& status) {
    return status.is_string() && std::find(kScriptStates.begin(), kScriptStates.end(),
                                           status.get_ref<const std::string&>()) != kScriptStates.end();
}

// Gives UTC, or none for text that cannot be read. A time ending in T10:00:00.1234567Z that fails
// the first attempt is cut to T10:00:00.123Z and read again; the zone is captured separately so
// that it survives the cut. Text without a zone is taken as local time before the conversion.
std::optional<QDateTime> isoDateTime(const QString& text) {
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        // Windows writes seven fractional digits; Qt reads at most milliseconds.
        static const QRegularExpression fraction(QStringLiteral("^(.*T\\d\\d:\\d\\d:\\d\\d)\\.(\\d{1,3})\\d*(.*)$"));
        const QRegularExpressionMatch match = fraction.match(text);
        if (match.hasMatch()) {
            parsed = QDateTime::fromString(match.captured(1) + "." + match.captured(2) + match.captured(3),
                                           Qt::ISODateWithMs);
        }
    }
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed.toUTC();
}

// Null or a value of another type gives none instead of an error, so an odd error_code does not
// make an otherwise good file unusable.
std::optional<std::string> textOrNone(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return std::nullopt;
}

} // namespace

// --- NetworkLaunchWait ---------------------------------------------------------------------------------

NetworkLaunchWait::NetworkLaunchWait(const nlohmann::json& request, const Clock& clock) {
    // A request without a readable expires_at is refused here. WindowsNetworkOperation holds this
    // object as a member, so its construction fails with the same error.
    const nlohmann::json& expiresAt = member(request, "expires_at");
    if (!expiresAt.is_string()) {
        throw FormatError("expires_at is not a text");
    }
    const std::optional<QDateTime> expires = isoDateTime(toQString(expiresAt.get_ref<const std::string&>()));
    if (!expires) {
        throw FormatError("expires_at is not a date-time");
    }
    // Microseconds are brought to milliseconds before the grace is added. A request with 5 minutes
    // left gives 300000 + 60000 = 360000, just the upper bound. One that expired 90 seconds ago
    // gives -90000 + 60000 = -30000, which is clamped to 0 and so counts as expired at the first
    // poll.
    const std::int64_t left = (toUtcMicros(*expires) - clock.nowUtcMicros()) / 1000 + kWaitAfterExpiry.count();
    _limit = milliseconds(std::clamp<std::int64_t>(left, 0, kLongestWait.count()));
}

// The limit is tested before the quiet time. With a limit of 20000 the answer goes from none
// straight to expired, without the delayed stage in between. Exactly 30000 elapsed already counts
// as delayed.
std::optional<std::string> NetworkLaunchWait::issueAfter(milliseconds elapsed) const {
    if (elapsed >= _limit) {
        return "network_request_expired";
    }
    if (elapsed < kQuietWait) {
        return std::nullopt;
    }
    return "network_authorization_delayed";
}

// --- NetworkOperation ----------------------------------------------------------------------------------

bool NetworkOperation::terminal() const {
    // Terminal means that the script is done, not that all is well: restore_failed counts too,
    // although the backend still refuses a new change after it.
    const std::string& s = status();
    return s == "committed" || s == "unchanged" || s == "restored" || s == "failed" || s == "cancelled" ||
           s == "restore_failed";
}

// Gives an address only when there is exactly one candidate and it passes all the tests below; in
// doubt it returns none instead of guessing.
std::optional<QString> NetworkOperation::serverUrl() const {
    const nlohmann::json& addresses = member(current(), "addresses");
    if (!addresses.is_array()) {
        return std::nullopt;
    }
    std::vector<const nlohmann::json*> usable;
    for (const nlohmann::json& entry : addresses) {
        (void)objectMap(entry);
        const nlohmann::json& origin = member(entry, "origin");
        const nlohmann::json& address = member(entry, "address");
        // An entry is skipped only if both hold. A link-local address of another origin still
        // counts as usable.
        const bool wellKnown = origin.is_string() && origin.get_ref<const std::string&>() == "WellKnown";
        const bool linkLocal = address.is_string() && address.get_ref<const std::string&>().rfind("169.254.", 0) == 0;
        if (!wellKnown || !linkLocal) {
            usable.push_back(&entry);
        }
    }
    // State and prefix are looked at only after this count, so two usable entries give no address
    // even if one of them would fail the later tests.
    if (usable.size() != 1) {
        return std::nullopt;
    }
    const nlohmann::json& chosen = *usable.front();
    const nlohmann::json& address = member(chosen, "address");
    const nlohmann::json& state = member(chosen, "state");
    const nlohmann::json& prefix = member(chosen, "prefix");
    const nlohmann::json& port = member(request(), "server_port");
    // These type tests must stay ahead of the get calls below, which throw on a value of another
    // type.
    if (!address.is_string() || !state.is_string() || state.get_ref<const std::string&>() != "Preferred" ||
        !prefix.is_number_integer() || !port.is_number_integer()) {
        return std::nullopt;
    }
    // A host that the check cannot digest is treated like one that is not private, so the caller
    // gets none and no exception.
    try {
        if (!networkPrivateHost(address.get_ref<const std::string&>(), prefix.get<std::int64_t>())) {
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(toQString(address.get_ref<const std::string&>()));
    // 443 is the default of https and is left out; a port such as 8443 is written after the host.
    if (port.get<std::int64_t>() != 443) {
        url.setPort(int(port.get<std::int64_t>()));
    }
    return url.toString();
}

// --- NetworkUnchangedOperation -------------------------------------------------------------------------

NetworkUnchangedOperation::NetworkUnchangedOperation(nlohmann::json request, nlohmann::json current)
    : _request(std::move(request)), _current(std::move(current)) {}

// The adapter already had the wanted settings and no script runs, so there is nothing to read.
QCoro::Task<> NetworkUnchangedOperation::poll() {
    co_return;
}

// The co_return is never reached, but it makes this a coroutine: the error is kept in the task and
// appears when the task is awaited, not at the call.
QCoro::Task<> NetworkUnchangedOperation::decide(std::string) {
    throw networkError("network_busy");
    co_return;
}

// --- WindowsNetworkOperation ---------------------------------------------------------------------------

std::shared_ptr<WindowsNetworkOperation>
WindowsNetworkOperation::create(nlohmann::json request, QString recoveryRoot, QString operationDirectory,
                                std::string requestHash, std::shared_ptr<const NetworkRecoveryFiles> recoveryFiles,
                                std::shared_ptr<const Clock> clock) {
    // The object must be owned by a shared_ptr, because poll() and launch() call
    // shared_from_this(), which throws without such an owner.
    return std::shared_ptr<WindowsNetworkOperation>(
        new WindowsNetworkOperation(std::move(request), std::move(recoveryRoot), std::move(operationDirectory),
                                    std::move(requestHash), std::move(recoveryFiles), std::move(clock)));
}

// Members are initialised in the order in which the class declares them, so _request and _clock
// must stay declared ahead of _startedMicros and _launchWait, which read them.
WindowsNetworkOperation::WindowsNetworkOperation(nlohmann::json request, QString recoveryRoot,
                                                 QString operationDirectory, std::string requestHash,
                                                 std::shared_ptr<const NetworkRecoveryFiles> recoveryFiles,
                                                 std::shared_ptr<const Clock> clock)
    : _request(std::move(request)), _recoveryRoot(std::move(recoveryRoot)),
      _operationDirectory(std::move(operationDirectory)), _requestHash(std::move(requestHash)),
      _files(std::move(recoveryFiles)), _clock(std::move(clock)), _startedMicros(_clock->monotonicMicros()),
      _launchWait(_request, *_clock) {}

QString WindowsNetworkOperation::backupDirectory() const {
    return _recoveryRoot + QLatin1Char('\\') + toQString(network_json::optionalText(_request, "operation_id"));
}

// With a deadline of 12:00 this turns true just after 12:10. Without a deadline from the script
// the request's expiry is used, and with neither the change is not stale. "preparing" is left out
// because applyLaunchWait() ends that state.
bool WindowsNetworkOperation::stale() const {
    if (_status != "prepared" && _status != "applying" && _status != "pending") {
        return false;
    }
    std::optional<QDateTime> limit = _deadline;
    if (!limit) {
        const nlohmann::json& expiresAt = member(_request, "expires_at");
        if (expiresAt.is_string()) {
            limit = isoDateTime(toQString(expiresAt.get_ref<const std::string&>()));
        }
    }
    return limit && _clock->nowUtcMicros() - toUtcMicros(*limit) > kStaleAfterMicros;
}

QCoro::Task<> WindowsNetworkOperation::poll() {
    // Held for the whole poll: a listener may drop its reference when told.
    const std::shared_ptr<WindowsNetworkOperation> self = shared_from_this();
    self->pollNow();
    co_return;
}

// _polling stops a nested call while files are being read. It is cleared before notify(), so a
// listener may poll again from its handler. Listeners are told even when reading failed, and only
// then is the error passed on.
void WindowsNetworkOperation::pollNow() {
    if (_polling) {
        return;
    }
    _polling = true;
    std::exception_ptr failure;
    try {
        // Once state.json is there it alone decides: neither an old outcome.json nor the launch
        // wait can override what the script reports.
        if (!readStateFile()) {
            readOutcomeFile();
            // Also after an outcome.json that is not this request's own: the wait for the prompt still ends,
            // so a stray file cannot keep the request blocking every later change.
            applyLaunchWait();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    _polling = false;
    notify();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// False means only that the file is absent; a file that is there but wrong throws. All checks come
// before the first assignment, so a refused file leaves the fields as they were.
bool WindowsNetworkOperation::readStateFile() {
    const std::optional<QByteArray> bytes =
        _files->read(backupDirectory() + QStringLiteral("\\state.json"), stateFileLimit);
    if (!bytes) {
        return false;
    }
    if (bytes->size() > stateFileLimit) {
        throw networkError("network_invalid_file");
    }
    const nlohmann::json state = objectMap(network_json::parse(*bytes));
    // Both must match: the hash also refuses a state that has the right id but belongs to a
    // request with other contents.
    if (member(state, "operation_id") != member(_request, "operation_id") ||
        member(state, "request_hash") != nlohmann::json(_requestHash)) {
        throw networkError("network_invalid_identity");
    }
    const nlohmann::json& status = member(state, "status");
    if (!isScriptState(status)) {
        throw networkError("network_invalid_file");
    }
    _hasBackup = member(state, "original").is_object();
    _status = status.get<std::string>();
    _errorCode = textOrNone(member(state, "error_code"));
    const nlohmann::json& current = member(state, "current");
    _current = current.is_object() ? current : nlohmann::json();
    const nlohmann::json& deadline = member(state, "deadline_utc");
    // A missing or unreadable deadline clears the earlier one, and stale() then goes by the
    // request's expiry.
    _deadline = deadline.is_string() ? isoDateTime(toQString(deadline.get_ref<const std::string&>())) : std::nullopt;
    return true;
}

// Reads back what writeOutcome() stored for a launch that ended without a state.json, so that an
// operation opened again later learns of it. Unlike in state.json, a wrong identity or status is
// passed over and not reported as an error.
bool WindowsNetworkOperation::readOutcomeFile() {
    const std::optional<QByteArray> bytes =
        network_files::readWhole(_operationDirectory + QStringLiteral("/outcome.json"));
    if (!bytes) {
        return false;
    }
    const nlohmann::json outcome = objectMap(network_json::parse(*bytes));
    const nlohmann::json& status = member(outcome, "status");
    const bool ours = member(outcome, "operation_id") == member(_request, "operation_id") &&
                      member(outcome, "request_hash") == nlohmann::json(_requestHash);
    if (!ours || !status.is_string() || (status != "cancelled" && status != "failed")) {
        return false;
    }
    _status = status.get<std::string>();
    _errorCode = textOrNone(member(outcome, "error_code"));
    return true;
}

// Elapsed time runs from the construction of this object on the monotonic clock, so setting the
// wall clock does not disturb it. An operation opened again starts counting at zero, but with a
// limit that has shrunk as the expiry came closer.
void WindowsNetworkOperation::applyLaunchWait() {
    if (_status != "preparing") {
        return;
    }
    const milliseconds elapsed((_clock->monotonicMicros() - _startedMicros) / 1000);
    // Within the quiet time this assigns none and so also clears an earlier code.
    _errorCode = _launchWait.issueAfter(elapsed);
    if (_errorCode == "network_request_expired") {
        _status = "failed";
    }
}

// The reply is the JSON line that the elevation command prints. Its exit_code is not used: the
// launch has ended by now, so a status still at preparing means that no state was reported, and
// that is a failure even with exit code 0. A status such as applying stays as it is and is left to
// stale().
void WindowsNetworkOperation::applyLaunchReply(const ProcessResult& result) {
    std::optional<std::string> replyCode;
    try {
        const nlohmann::json reply = network_json::parse(result.standardOutput.trimmed());
        if (reply.is_object()) {
            replyCode = textOrNone(member(reply, "error_code"));
        }
    } catch (...) {
        // Anything but a JSON object counts as no reply.
    }
    if (_status == "preparing") {
        _status = replyCode == "network_elevation_cancelled" ? "cancelled" : "failed";
        _errorCode = replyCode.value_or("network_configuration_failed");
    }
}

// The id and the hash are what readOutcomeFile() compares. The temporary name carries a fresh id,
// so two writers do not share a file.
void WindowsNetworkOperation::writeOutcome() const {
    const nlohmann::json outcome{
        {"operation_id", member(_request, "operation_id")},
        {"request_hash", _requestHash},
        {"status", _status},
        {"error_code", _errorCode ? nlohmann::json(*_errorCode) : nlohmann::json()},
    };
    const std::string text = canonicalJson(outcome);
    network_files::writeReplacing(_operationDirectory + "/outcome-" + toQString(newId()) + ".tmp",
                                  _operationDirectory + "/outcome.json", QByteArray::fromStdString(text));
}

// The status in memory does not change here; the effect shows when a later poll reads what the
// script wrote. A second decision made while still pending replaces the first.
QCoro::Task<> WindowsNetworkOperation::decide(std::string action) {
    if ((action != "confirm" && action != "rollback") || !pending()) {
        throw networkError("network_busy");
    }
    const nlohmann::json control{
        {"operation_id", member(_request, "operation_id")},
        {"nonce", member(_request, "nonce")},
        {"request_hash", _requestHash},
        {"action", action},
    };
    // Moved over the old decision in one step: the script never sees the folder without a control.json
    // once it had one.
    network_files::writeReplacing(_operationDirectory + "/control-" + toQString(newId()) + ".tmp",
                                  _operationDirectory + "/control.json",
                                  QByteArray::fromStdString(canonicalJson(control)));
    co_return;
}

// A coroutine keeps its parameters in its own frame. Passing both as shared pointers keeps the
// operation and the captures of the start function alive until the launch ends, even if the caller
// drops the task at once.
QCoro::Task<> WindowsNetworkOperation::launch(Start start) {
    return runLaunch(shared_from_this(), std::make_shared<const Start>(std::move(start)));
}

QCoro::Task<> WindowsNetworkOperation::runLaunch(std::shared_ptr<WindowsNetworkOperation> self,
                                                 std::shared_ptr<const Start> start) {
    bool failed = false;
    ProcessResult result;
    try {
        result = co_await (*start)();
    } catch (...) {
        failed = true;
    }
    if (!failed) {
        // The poll comes before the reply is used, because a state.json from the script says more
        // than the exit of the launch.
        try {
            self->pollNow();
            if (!self->terminal()) {
                self->applyLaunchReply(result);
            }
        } catch (...) {
            failed = true;
        }
    }
    // Only a first launch is marked as failed. If a retried restore cannot start, restore_failed
    // stays and the restore can be tried again.
    if (failed && self->_status == "preparing") {
        self->_status = "failed";
        self->_errorCode = "network_elevation_failed";
    }
    // Stored so that a later run of the program finds the request ended and need not wait for its
    // expiry. If state.json exists as well, it still takes precedence when read.
    if (self->_status == "cancelled" || self->_status == "failed") {
        try {
            self->writeOutcome();
        } catch (...) {
            // The status in memory stands; a later poll falls back on the launch wait.
        }
    }
    self->notify();
}

void WindowsNetworkOperation::notify() {
    if (_disposed) {
        return;
    }
    // A listener may drop the last reference while it is told.
    const std::shared_ptr<WindowsNetworkOperation> keep = weak_from_this().lock();
    Q_EMIT changed();
}

} // namespace tlr
