/*
 * Inspects and changes Windows network settings by running a bundled PowerShell script, directly
 * for an inspection and through an elevation prompt to apply or roll back. begin() makes sure that
 * no earlier change is open; beginElevated() then writes the request and last-operation.json under
 * a lock and starts the launch without waiting for it. The script is checked against a fixed
 * digest by _helper() and again by the generated bootstrap just before it runs. The request's hash
 * travels on the command line and in the record, and readLastOperation() uses the record to find
 * the change again later.
 */
#include "tellaro_controller/network/windows_network_backend.h"

#include "network_files.h"
#include "network_json.h"
#include "network_script_digest.h"
#include "tellaro_controller/host_bridges.h"
#include "tellaro_controller/network/network_messages.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDir>
#include <QFileInfo>
#include <utility>

namespace tlr {

namespace {

// Counted in base64 characters. Three UTF-16 characters are 6 bytes and become 8 base64
// characters, so 8000 leaves room for a bootstrap of about 3000 characters, the embedded paths
// included.
constexpr qsizetype kLongestEncodedCommand = 8000;

bool lowerHex64(const std::string& text) {
    return networkHashForm(text);
}

// "X:\": the form of a folder that Windows itself reports.
bool drivePath(const QString& path) {
    return path.size() >= 3 && path[0].isLetter() && path[0].unicode() < 128 && path[1] == QLatin1Char(':') &&
           path[2] == QLatin1Char('\\');
}

QByteArray canonicalBytes(const nlohmann::json& value) {
    return QByteArray::fromStdString(canonicalJson(value));
}

// readLastOperation() looks for these three keys, so a renamed one makes existing records
// unreadable.
nlohmann::json lastOperationRecord(const nlohmann::json& request, const std::string& requestHash,
                                   const std::string& recoveryRoot) {
    return nlohmann::json{{"request", request}, {"request_hash", requestHash}, {"recovery_root", recoveryRoot}};
}

// The script reports a failure as a bare code on standard error: "network_helper_changed" with a
// line end is trimmed and passed on. Other text, such as PowerShell's own messages, becomes the
// general code, so raw output does not end up as an error code.
std::string errorCodeOf(const QByteArray& standardError) {
    const std::string text =
        trimmedText(std::string_view(standardError.constData(), std::size_t(standardError.size())));
    return text.rfind("network_", 0) == 0 ? text : std::string("network_configuration_failed");
}

// A fresh Windows PowerShell without profile or prompts, given the script as -EncodedCommand.
QStringList powershellArguments(const QString& script) {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-ExecutionPolicy"),
            QStringLiteral("Bypass"),     QStringLiteral("-EncodedCommand"), toQString(networkEncodedCommand(script))};
}

// The result refers into the inspection, which must outlive it. A GUID that occurs twice is
// refused like a missing one, since there is no telling which adapter is meant.
const NetworkAdapter& onlyAdapterWithGuid(const NetworkInspection& inspection, const std::string& guid) {
    const NetworkAdapter* found = nullptr;
    int count = 0;
    for (const NetworkAdapter& adapter : inspection.adapters()) {
        if (adapter.guid() == guid) {
            found = &adapter;
            ++count;
        }
    }
    if (count != 1) {
        throw networkError("network_adapter_missing");
    }
    return *found;
}

} // namespace

std::string_view networkScriptDigest() {
    return kNetworkScriptDigest;
}

// Makes the digest independent of how the script was saved: one leading byte order mark is removed
// and CRLF becomes LF. A lone CR stays and would change the digest.
QString canonicalNetworkScript(const QString& text) {
    QString result = text;
    if (result.startsWith(QChar(0xFEFF))) {
        result.remove(0, 1);
    }
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return result;
}

// Lets a path stand inside a single-quoted PowerShell string: the base64 alphabet has no quote, so
// no character of the path can end the string early.
std::string _b64(const QString& text) {
    return text.toUtf8().toBase64().toStdString();
}

// PowerShell expects -EncodedCommand as base64 of UTF-16 with the low byte first. The bytes are
// split by hand, so the byte order of the machine does not matter: "A" becomes 41 00 and then
// "QQA=".
std::string networkEncodedCommand(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (const QChar unit : text) {
        bytes.append(char(unit.unicode() & 0xFF));
        bytes.append(char(unit.unicode() >> 8));
    }
    return bytes.toBase64().toStdString();
}

// Builds the script that checks the helper and then runs it. Mode, hash and operation id are
// placed between quotes without escaping, so each is checked for its exact form first; the two
// paths go in as base64 instead.
QString networkBootstrap(const QString& scriptPath, const std::string& mode, const std::string& operationId,
                         const std::string& requestHash, const QString& requestPath) {
    if (mode != "Inspect" && mode != "Apply" && mode != "Rollback") {
        throw networkError("network_invalid_identity");
    }
    // Only an inspection may come without a hash, as it has no request to compare with.
    if (!lowerHex64(requestHash) && !(mode == "Inspect" && requestHash.empty())) {
        throw networkError("network_invalid_identity");
    }
    std::string operation = operationId;
    // A rollback must name its operation, so there even an empty id goes through the check. In the
    // other modes an empty id is passed on as it is.
    if (mode == "Rollback" || !operationId.empty()) {
        operation = uuidValue(nlohmann::json(operationId), "operation_id");
    }
    QString text;
    text += QStringLiteral("$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';\n");
    text += QStringLiteral("[Console]::OutputEncoding=New-Object Text.UTF8Encoding($false)\n");
    text += QStringLiteral("$path=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('") +
            toQString(_b64(scriptPath)) + QStringLiteral("'))\n");
    // The file is read once. The hash and the script block are both made from $bytes, so a file
    // replaced after this line has no effect on what runs.
    text += QStringLiteral("$bytes=[IO.File]::ReadAllBytes($path);$h=[Security.Cryptography.SHA256]::Create()\n");
    // BitConverter writes "AB-CD"; without the dashes and in lower case it has the form of the
    // digest it is compared with.
    text += QStringLiteral("try{$hash=([BitConverter]::ToString($h.ComputeHash($bytes))).Replace('-','')."
                           "ToLowerInvariant()}finally{$h.Dispose()}\n");
    // -cne compares with case. The code goes to standard error, where errorCodeOf() picks it up
    // after an inspection.
    text += QStringLiteral("if($hash -cne '") + toQString(networkScriptDigest()) +
            QStringLiteral("'){[Console]::Error.WriteLine('network_helper_changed');exit 1}\n");
    text += QStringLiteral("$block=[ScriptBlock]::Create([Text.Encoding]::UTF8.GetString($bytes))\n");
    text += QStringLiteral("$request=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('") +
            toQString(_b64(requestPath)) + QStringLiteral("'))\n");
    // SourceBytes hands the script the very bytes that were hashed above.
    text += QStringLiteral("& $block -Mode '") + toQString(mode) +
            QStringLiteral("' -RequestPath $request -ExpectedHash '") + toQString(requestHash) +
            QStringLiteral("' -OperationId '") + toQString(operation) + QStringLiteral("' -SourceBytes $bytes\n");
    return text;
}

// Builds the outer script, which itself runs without elevation, shows the prompt and prints one
// JSON line for applyLaunchReply(). It carries the encoded bootstrap as text between quotes, hence
// the strict test of its characters and length.
QString networkElevationCommand(const std::string& encodedCommand) {
    std::size_t end = encodedCommand.size();
    std::size_t padding = 0;
    // Padding is set aside for the character test only; the whole text is inserted below. "QQA="
    // is tested as "QQA", while a third "=" would stay in the tested part and be refused.
    while (end > 0 && encodedCommand[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    bool form = encodedCommand.size() <= std::size_t(kLongestEncodedCommand);
    for (std::size_t i = 0; form && i < end; ++i) {
        const char c = encodedCommand[i];
        form = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    }
    if (!form) {
        throw networkError("network_invalid_identity");
    }
    QString text;
    text += QStringLiteral("$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';[Console]::"
                           "OutputEncoding=New-Object Text.UTF8Encoding($false)\n");
    text += QStringLiteral("try{\n");
    text += QStringLiteral(" $exe=Join-Path ([Environment]::GetFolderPath('System')) "
                           "'WindowsPowerShell\\v1.0\\powershell.exe'\n");
    // RunAs brings up the elevation prompt, and -Wait with -PassThru makes the exit code
    // available. Output of the elevated process cannot be captured this way, which is why the
    // script reports its progress in state.json.
    text += QStringLiteral(" $p=Start-Process -FilePath $exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
                           "-ArgumentList @('-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass',"
                           "'-EncodedCommand','") +
            QString::fromLatin1(encodedCommand.data(), qsizetype(encodedCommand.size())) + QStringLiteral("')\n");
    text += QStringLiteral(" [Console]::WriteLine((ConvertTo-Json -Compress -InputObject "
                           "@{exit_code=[int]$p.ExitCode}))\n");
    text += QStringLiteral("}catch{\n");
    // 1223 is the Windows error for an operation cancelled by the user, here a declined prompt. It
    // can sit on the exception itself or on the one inside it. applyLaunchReply() turns the
    // resulting code into the status cancelled, and other failures into failed.
    text += QStringLiteral(" $cancel=$_.Exception.NativeErrorCode -eq 1223 -or "
                           "$_.Exception.InnerException.NativeErrorCode -eq 1223\n");
    text += QStringLiteral(" [Console]::WriteLine((ConvertTo-Json -Compress -InputObject @{exit_code=1;"
                           "error_code=$(if($cancel){'network_elevation_cancelled'}else{'network_elevation_"
                           "failed'})}))\n");
    text += QStringLiteral("}\n");
    return text;
}

// --- WindowsNetworkBackend -----------------------------------------------------------------------------

WindowsNetworkBackend::WindowsNetworkBackend() : WindowsNetworkBackend(Environment{}) {}

// Only the support folder gets a default here; the other members are used as they were given.
WindowsNetworkBackend::WindowsNetworkBackend(Environment environment) : _environment(std::move(environment)) {
    if (!_environment.supportDirectory) {
        _environment.supportDirectory = desktopSupportDirectory;
    }
}

// The folder is created on demand, so each caller can write into it at once. An existing folder is
// no error.
QString WindowsNetworkBackend::_support() const {
    const QString folder = QDir::fromNativeSeparators(_environment.supportDirectory()) + "/network-assistant";
    if (!QDir().mkpath(folder)) {
        throw networkError("network_file_write");
    }
    return folder;
}

// The embedded script is checked before anything is written. The digest is part of the file name,
// so a script with another digest gets a file of its own. A copy whose bytes differ is replaced,
// and an intact one is left alone.
QString WindowsNetworkBackend::_helper() const {
    const QString text = canonicalNetworkScript(QString::fromUtf8(_environment.scriptAsset()));
    const QByteArray bytes = text.toUtf8();
    if (tokenHash(std::string_view(bytes.constData(), std::size_t(bytes.size()))) != networkScriptDigest()) {
        throw networkError("network_helper_changed");
    }
    const QString folder = _support();
    const QString copy = folder + "/windows-network-" + toQString(networkScriptDigest()) + ".ps1";
    const std::optional<QByteArray> present = network_files::readWhole(copy);
    if (!present || *present != bytes) {
        network_files::writeReplacing(copy + "." + toQString(newId()) + ".tmp", copy, bytes);
    }
    return copy;
}

// An unset function, a system without such a folder and a path not of the drive form all end in
// the same error, so nothing is started by a relative path.
QString WindowsNetworkBackend::_powershell() const {
    const std::optional<QString> system = _environment.systemDirectory ? _environment.systemDirectory() : std::nullopt;
    if (!system || !drivePath(*system)) {
        throw networkError("network_windows_required");
    }
    return *system + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// After the wait nothing of this object is used, and the local launcher pointer keeps the launcher
// alive until the process ends.
QCoro::Task<ProcessResult> WindowsNetworkBackend::_run(QString script, std::chrono::milliseconds timeout) {
    const QString program = _powershell();
    const QStringList arguments = powershellArguments(script);
    const std::shared_ptr<ProcessLauncher> launcher = _environment.launcher;
    ProcessResult result = co_await launcher->run(program, arguments, timeout);
    co_return result;
}

// The bootstrap is encoded, placed in the elevation command and encoded again with it. All this
// happens now and not in the returned function, so a missing system folder or a command that is
// too long throws before anything starts.
WindowsNetworkOperation::Start WindowsNetworkBackend::elevatedStart(const QString& bootstrap) const {
    const QString program = _powershell();
    const QStringList arguments = powershellArguments(networkElevationCommand(networkEncodedCommand(bootstrap)));
    // Only values: the launch goes on after the backend and its caller are gone.
    return [launcher = _environment.launcher, program, arguments, timeout = _environment.elevatedTimeout]() {
        return launcher->run(program, arguments, timeout);
    };
}

QCoro::Task<NetworkInspection> WindowsNetworkBackend::inspect() {
    const QString script = networkBootstrap(_helper(), "Inspect");
    const ProcessResult result = co_await _run(script, _environment.inspectTimeout);
    // A crash counts as a failure whatever the exit code says. Standard output is read only after
    // a clean end, as it need not hold JSON otherwise.
    if (result.crashed || result.exitCode != 0) {
        throw networkError(errorCodeOf(result.standardError));
    }
    NetworkInspection inspection =
        NetworkInspection::fromJson(objectMap(network_json::parse(result.standardOutput.trimmed())));
    co_return inspection;
}

// The first check for an earlier change runs without the lock and spares a needless inspection;
// beginElevated() repeats it under the lock.
QCoro::Task<std::shared_ptr<NetworkOperation>> WindowsNetworkBackend::begin(NetworkDraft draft) {
    draft.validate();
    co_await _verifyPreviousOperation();
    // For automatic addressing the adapter is inspected afresh, since the draft may be out of date
    // and the change may already be in effect.
    if (draft.mode() == "dhcp") {
        const NetworkInspection fresh = co_await inspect();
        const NetworkAdapter& adapter = onlyAdapterWithGuid(fresh, draft.adapter().guid());
        const NetworkDraft automatic(fresh, adapter, "dhcp", std::string(), false, draft.requireServer(),
                                     draft.serverPort());
        automatic.validate();
        // This comes before the comparison with the draft: an adapter that is already automatic
        // needs no prompt, even if it changed since the draft was made.
        if (adapter.automaticActive()) {
            std::shared_ptr<NetworkOperation> unchanged =
                std::make_shared<NetworkUnchangedOperation>(automatic.request(*_environment.clock), adapter.raw());
            co_return unchanged;
        }
        // A change is still needed, so the adapter must be as the user saw it; otherwise the new
        // settings would rest on an outdated view.
        if (adapter.interfaceIndex() != draft.adapter().interfaceIndex() ||
            adapter.snapshotHash() != draft.adapter().snapshotHash()) {
            throw networkError("network_configuration_changed");
        }
    }
    std::shared_ptr<NetworkOperation> operation = co_await beginElevated(std::move(draft));
    co_return operation;
}

QCoro::Task<std::shared_ptr<WindowsNetworkOperation>> WindowsNetworkBackend::beginElevated(NetworkDraft draft) {
    const QString script = _helper();
    const QString support = _support();
    const nlohmann::json request = draft.request(*_environment.clock);
    const std::string requestHash = contentHash(request);
    const QString operationId = toQString(network_json::requiredText(request, "operation_id"));
    const QString operationDirectory = support + "/" + operationId;
    const QString requestPath = operationDirectory + "/request.json";
    // Everything the launch needs is made before a file is written, so that a failure here leaves no request
    // behind that would block the next one until it expires.
    WindowsNetworkOperation::Start start =
        elevatedStart(networkBootstrap(script, "Apply", {}, requestHash, requestPath));

    std::unique_ptr<NetworkLaunchLock> lock = NetworkLaunchLock::tryAcquire(support + "/launch.lock");
    if (!lock) {
        throw networkError("network_busy");
    }
    // Repeated under the lock, because another instance may have begun a change while begin() was
    // waiting.
    verifyPreviousNow();
    // mkdir also fails for a folder that exists already, so an operation never shares its files
    // with an earlier one.
    if (!QDir(support).mkdir(operationId)) {
        throw networkError("network_file_write");
    }
    // The order matters: the request is on disk before last-operation.json names it, so the record
    // does not point to a request that was never written. From the record on, this change blocks
    // others until it ends.
    network_files::writeFlushed(requestPath, canonicalBytes(request));
    network_files::writeReplacing(
        support + "/last-operation-" + operationId + ".tmp", support + "/last-operation.json",
        canonicalBytes(lastOperationRecord(request, requestHash, draft.inspection().recoveryRoot())));
    std::shared_ptr<WindowsNetworkOperation> operation =
        WindowsNetworkOperation::create(request, toQString(draft.inspection().recoveryRoot()), operationDirectory,
                                        requestHash, _environment.recoveryFiles, _environment.clock);
    {
        // Not awaited: the launch keeps its own reference and ends on its own.
        QCoro::Task<> launch = operation->launch(std::move(start));
    }
    // The record is enough from here on: whoever takes the lock next finds this operation still
    // open and gets network_busy.
    lock.reset();
    co_return operation;
}

// Runs the script again in Rollback mode for the same operation. Unlike a first launch this one is
// awaited, so when it returns the status already reflects a poll made after the script ended.
QCoro::Task<> WindowsNetworkBackend::retryRestore(std::shared_ptr<NetworkOperation> operation) {
    const std::shared_ptr<WindowsNetworkOperation> windows =
        std::dynamic_pointer_cast<WindowsNetworkOperation>(operation);
    // A change whose script died mid-way is restored by the same run as a failed restore.
    if (!windows || (windows->status() != "restore_failed" && !windows->stale())) {
        throw networkError("network_busy");
    }
    const std::string operationId = network_json::requiredText(windows->request(), "operation_id");
    // No request path is given: the operation id and the hash identify what is to be restored.
    WindowsNetworkOperation::Start start =
        elevatedStart(networkBootstrap(_helper(), "Rollback", operationId, windows->requestHash()));
    co_await windows->launch(std::move(start));
}

// Opens the Windows list of network connections. The full path keeps the program search path out
// of it.
void WindowsNetworkBackend::openSettings() {
    const std::optional<QString> system = _environment.systemDirectory ? _environment.systemDirectory() : std::nullopt;
    if (!system || !drivePath(*system)) {
        throw networkError("network_windows_required");
    }
    _environment.launcher->startDetached(*system + QStringLiteral("\\control.exe"), {QStringLiteral("ncpa.cpl")});
}

// Null means that no change was recorded. A record that fails a check throws, which also keeps
// begin() from starting a new change.
std::shared_ptr<WindowsNetworkOperation> WindowsNetworkBackend::readLastOperation() const {
    const QString support = _support();
    const std::optional<QByteArray> bytes = network_files::readWhole(support + "/last-operation.json");
    if (!bytes) {
        return nullptr;
    }
    const nlohmann::json record = objectMap(network_json::parse(*bytes));
    const nlohmann::json request = objectMap(member(record, "request"));
    const std::string operationId = uuidValue(member(request, "operation_id"), "operation_id");
    const nlohmann::json& requestHash = member(record, "request_hash");
    // The hash is computed again from the stored request, so a request edited after it was
    // recorded is refused.
    if (!requestHash.is_string() || requestHash.get_ref<const std::string&>() != contentHash(request)) {
        throw networkError("network_request_changed");
    }
    const nlohmann::json& recoveryRoot = member(record, "recovery_root");
    // The root comes from a file and is used to build the path of state.json, so its form is
    // checked before use.
    if (!recoveryRoot.is_string() || !networkRecoveryRootForm(recoveryRoot.get_ref<const std::string&>())) {
        throw networkError("network_invalid_file");
    }
    std::shared_ptr<WindowsNetworkOperation> operation = WindowsNetworkOperation::create(
        request, toQString(recoveryRoot.get_ref<const std::string&>()), support + "/" + toQString(operationId),
        requestHash.get<std::string>(), _environment.recoveryFiles, _environment.clock);
    // Brings the status up to date before anyone sees it. If the request expired 61 seconds ago
    // and left no state or outcome, the wait is -61000 + 60000 = -1000, clamped to 0, so this poll
    // marks it failed and it no longer blocks.
    operation->pollNow();
    return operation;
}

void WindowsNetworkBackend::verifyPreviousNow() const {
    const std::shared_ptr<WindowsNetworkOperation> last = readLastOperation();
    if (!last) {
        return;
    }
    // restore_failed is terminal but still blocks: the settings were not put back, and a new
    // change would start from that half-finished state.
    const bool blocked = !last->terminal() || last->status() == "restore_failed";
    // Disposed before a possible throw, so the short-lived object sends no more notices.
    last->dispose();
    if (blocked) {
        throw networkError("network_busy");
    }
}

// The file is read without suspending; as this is a coroutine, an error from reading appears when
// the task is awaited.
QCoro::Task<std::shared_ptr<WindowsNetworkOperation>> WindowsNetworkBackend::lastOperation() {
    std::shared_ptr<WindowsNetworkOperation> operation = readLastOperation();
    co_return operation;
}

QCoro::Task<> WindowsNetworkBackend::_verifyPreviousOperation() {
    verifyPreviousNow();
    co_return;
}

} // namespace tlr
