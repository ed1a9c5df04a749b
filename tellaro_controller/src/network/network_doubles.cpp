/*
 * Plays Windows PowerShell in process for code that changes network settings through it, and keeps
 * recovery files under a local root. A command given to run is decoded and matched against two
 * fixed templates: a bootstrap is played directly, an elevation is unwrapped and its inner
 * bootstrap played. Script and request are read from the paths in the command, while state files
 * go through RootedRecoveryFiles. Apply waits for a decision written beside its request; its
 * outcome, like that of Rollback, is found in the state file. Member fields choose the replies and
 * record what was run or refused.
 */
#include "tellaro_controller/network/network_doubles.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/network/network_messages.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tlr {

namespace {

// The script hashes the file's bytes and then runs those same bytes, so a change on disk after the
// check has no effect. readBootstrap matches commands against this text character for character,
// so an edit here makes it reject commands built from the former wording.
const char* const kBootstrapTemplate =
    "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';\n"
    "[Console]::OutputEncoding=New-Object Text.UTF8Encoding($false)\n"
    "$path=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('@PATH@'))\n"
    "$bytes=[IO.File]::ReadAllBytes($path);$h=[Security.Cryptography.SHA256]::Create()\n"
    "try{$hash=([BitConverter]::ToString($h.ComputeHash($bytes))).Replace('-','').ToLowerInvariant()}"
    "finally{$h.Dispose()}\n"
    "if($hash -cne '@DIGEST@'){[Console]::Error.WriteLine('network_helper_changed');exit 1}\n"
    "$block=[ScriptBlock]::Create([Text.Encoding]::UTF8.GetString($bytes))\n"
    "$request=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('@REQUEST@'))\n"
    "& $block -Mode '@MODE@' -RequestPath $request -ExpectedHash '@HASH@' -OperationId '@OPERATION@' "
    "-SourceBytes $bytes\n";

// Prints one JSON line holding the elevated child's exit code. When the start fails, the line
// carries exit_code 1 and an error code, and native error 1223, in the exception or its inner one,
// selects the cancelled code. cancelledLine and replyLine reproduce these replies.
const char* const kElevationTemplate =
    "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';[Console]::OutputEncoding=New-Object "
    "Text.UTF8Encoding($false)\n"
    "try{\n"
    " $exe=Join-Path ([Environment]::GetFolderPath('System')) 'WindowsPowerShell\\v1.0\\powershell.exe'\n"
    " $p=Start-Process -FilePath $exe -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
    "@('-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','@COMMAND@')\n"
    " [Console]::WriteLine((ConvertTo-Json -Compress -InputObject @{exit_code=[int]$p.ExitCode}))\n"
    "}catch{\n"
    " $cancel=$_.Exception.NativeErrorCode -eq 1223 -or $_.Exception.InnerException.NativeErrorCode -eq 1223\n"
    " [Console]::WriteLine((ConvertTo-Json -Compress -InputObject @{exit_code=1;error_code=$(if($cancel)"
    "{'network_elevation_cancelled'}else{'network_elevation_failed'})}))\n"
    "}\n";

// The template as a whole-text pattern, each @NAME@ a capture group of the given form.
QRegularExpression templatePattern(const QString& templ, const std::vector<std::pair<QString, QString>>& groups) {
    // For a template a@X@b and the form [0-9]* for @X@, the result is \Aa([0-9]*)b\z. The anchors
    // refuse a command with anything before or after the template.
    QString pattern = QStringLiteral("\\A");
    qsizetype at = 0;
    while (at < templ.size()) {
        qsizetype next = templ.size();
        const std::pair<QString, QString>* found = nullptr;
        // The earliest placeholder after the current position is taken, so capture groups are
        // numbered by their place in the template and not by the order of the list.
        for (const auto& group : groups) {
            const qsizetype position = templ.indexOf(group.first, at);
            if (position >= 0 && position < next) {
                next = position;
                found = &group;
            }
        }
        pattern += QRegularExpression::escape(templ.mid(at, next - at));
        if (found == nullptr) {
            break;
        }
        // The parentheses also confine an alternation such as Inspect|Apply|Rollback to its own
        // placeholder.
        pattern += QLatin1Char('(') + found->second + QLatin1Char(')');
        at = next + found->first.size();
    }
    return QRegularExpression(pattern + QStringLiteral("\\z"));
}

// Checks only the alphabet and up to two trailing padding signs; base64Utf8 and base64Utf16 have
// the last word on whether the text decodes.
const QString kBase64 = QStringLiteral("[A-Za-z0-9+/]*={0,2}");

// Texts used inside coroutine bodies, where GCC 12 mishandles QStringLiteral.
const QString kElevateMode = QStringLiteral("Elevate");
const QString kInspectMode = QStringLiteral("Inspect");
const QString kApplyMode = QStringLiteral("Apply");
const QString kControlFile = QStringLiteral("/control.json");

bool isMode(const QString& mode, const QString& expected) {
    return mode == expected;
}

std::optional<QString> base64Utf8(const QString& text) {
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return QString::fromUtf8(decoded.decoded);
}

// Decodes the argument of -EncodedCommand, which is base64 over little-endian UTF-16. An odd
// number of bytes cannot form whole code units and gives nullopt.
std::optional<QString> base64Utf16(const QString& text) {
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() % 2 != 0) {
        return std::nullopt;
    }
    const QByteArray& bytes = decoded.decoded;
    QString result;
    for (qsizetype i = 0; i < bytes.size(); i += 2) {
        // The low byte comes first: E9 00 becomes 0x00E9. Without the casts to an unsigned type, a
        // signed char E9 would be sign-extended and spoil the high byte.
        result.append(QChar(char16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8))));
    }
    return result;
}

ProcessResult exited(int code, const QByteArray& output, const QByteArray& error = {}) {
    ProcessResult result;
    result.exitCode = code;
    result.standardOutput = output;
    result.standardError = error;
    return result;
}

QByteArray replyLine(int exitCode) {
    return QByteArray::fromStdString(nlohmann::json{{"exit_code", exitCode}}.dump()) + "\r\n";
}

QByteArray cancelledLine() {
    return QByteArray::fromStdString(
               nlohmann::json{{"exit_code", 1}, {"error_code", "network_elevation_cancelled"}}.dump()) +
           "\r\n";
}

DomainError killedFailure(const QString& program) {
    return DomainError("process_timeout",
                       toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » ne répond plus ; il a été arrêté."),
                                               {QFileInfo(program).fileName()})),
                       true);
}

DomainError startFailure(const QString& program) {
    return DomainError("process_start", toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » n’a pas pu être lancé."),
                                                                {QFileInfo(program).fileName()})));
}

// Order and spelling must match exactly. The sixth argument, the encoded command, is not looked at
// here; run decodes it later.
bool sixArguments(const QStringList& arguments) {
    return arguments.size() == 6 && arguments[0] == QLatin1String("-NoProfile") &&
           arguments[1] == QLatin1String("-NonInteractive") && arguments[2] == QLatin1String("-ExecutionPolicy") &&
           arguments[3] == QLatin1String("Bypass") && arguments[4] == QLatin1String("-EncodedCommand");
}

// Windows writes its round-trip times with seven fractional digits.
std::string windowsTime(const QDateTime& instant) {
    // Qt supplies three fractional digits and four zeros are appended, so 12:30:05.250 UTC ends in
    // 05.2500000Z.
    return toUtf8(instant.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("0000Z"));
}

nlohmann::json stateOf(const std::string& operationId, const std::string& requestHash, const std::string& status) {
    return nlohmann::json{{"operation_id", operationId}, {"request_hash", requestHash}, {"status", status}};
}

nlohmann::json defaultSettings(const nlohmann::json& request) {
    nlohmann::json addresses = nlohmann::json::array();
    const nlohmann::json& address = member(request, "address");
    // A missing, empty or non-string address leaves the list empty; otherwise the requested
    // address is its single entry.
    if (address.is_string() && !address.get_ref<const std::string&>().empty()) {
        addresses.push_back({{"address", address}, {"prefix", 24}, {"state", "Preferred"}, {"origin", "Manual"}});
    }
    return nlohmann::json{{"guid", member(request, "interface_guid")}, {"addresses", addresses}};
}

// A file that cannot be opened and one that does not parse both give nullopt. playApply relies on
// this while polling: a half-written decision counts as no decision yet.
std::optional<nlohmann::json> readJsonFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(file.readAll().toStdString());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace

// --- RootedRecoveryFiles -------------------------------------------------------------------------------

QString RootedRecoveryFiles::localPath(const QString& windowsPath) const {
    // At least a letter, a colon and a slash of either kind are required, so relative paths and
    // network shares throw FormatError.
    if (windowsPath.size() < 3 || !windowsPath[0].isLetter() || windowsPath[1] != QLatin1Char(':') ||
        (windowsPath[2] != QLatin1Char('\\') && windowsPath[2] != QLatin1Char('/'))) {
        throw FormatError("not a drive path");
    }
    QString rest = windowsPath.mid(2);
    rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // C:\Temp\a.json becomes <root>/C/Temp/a.json. The drive letter is upper-cased so that c: and
    // C: lead to the same folder even where file names are case-sensitive.
    return _root + QLatin1Char('/') + windowsPath[0].toUpper() + rest;
}

std::optional<QByteArray> RootedRecoveryFiles::read(const QString& windowsPath, std::int64_t limit) const {
    QFile file(localPath(windowsPath));
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw networkError("network_invalid_file");
    }
    // One byte beyond the limit is requested so that the caller can detect an oversized file: with
    // a limit of 10, a 25-byte file returns 11 bytes. A missing file gives nullopt instead, and
    // one that cannot be opened throws.
    return file.read(limit + 1);
}

// Creates the parent folders when needed and replaces earlier content. A short write throws just
// as a failed open does.
void RootedRecoveryFiles::write(const QString& windowsPath, const QByteArray& bytes) const {
    const QString path = localPath(windowsPath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw FormatError("cannot write " + path.toStdString());
    }
}

// --- PowerShellSimulator -------------------------------------------------------------------------------

PowerShellSimulator::PowerShellSimulator(QString powershell, std::shared_ptr<RootedRecoveryFiles> files,
                                         std::shared_ptr<const Clock> clock)
    : _powershell(std::move(powershell)), _files(std::move(files)), _clock(std::move(clock)) {}

// Nothing is launched: the call is only recorded, and the third argument is ignored.
void PowerShellSimulator::startDetached(const QString& program, const QStringList& arguments, const QString&) {
    detached.push_back({program, arguments});
}

// Returns nullopt unless the whole text fits the template and both encoded paths decode. The
// capture numbers follow the placeholders' order in kBootstrapTemplate, so moving one there means
// renumbering here.
std::optional<PowerShellSimulator::Bootstrap> PowerShellSimulator::readBootstrap(const QString& text) {
    static const QRegularExpression pattern = templatePattern(
        QString::fromUtf8(kBootstrapTemplate), {{QStringLiteral("@PATH@"), kBase64},
                                                {QStringLiteral("@DIGEST@"), QStringLiteral("[0-9a-f]{64}")},
                                                {QStringLiteral("@REQUEST@"), kBase64},
                                                {QStringLiteral("@MODE@"), QStringLiteral("Inspect|Apply|Rollback")},
                                                {QStringLiteral("@HASH@"), QStringLiteral("[0-9a-f]{64}|")},
                                                {QStringLiteral("@OPERATION@"), QStringLiteral("[0-9a-f-]*")}});
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const std::optional<QString> path = base64Utf8(match.captured(1));
    const std::optional<QString> request = base64Utf8(match.captured(3));
    if (!path || !request) {
        return std::nullopt;
    }
    return Bootstrap{*path, match.captured(2), *request, match.captured(4), match.captured(5), match.captured(6)};
}

// Returns the inner command still encoded; run decodes it and passes it to readBootstrap.
std::optional<QString> PowerShellSimulator::readElevation(const QString& text) {
    static const QRegularExpression pattern =
        templatePattern(QString::fromUtf8(kElevationTemplate), {{QStringLiteral("@COMMAND@"), kBase64}});
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

namespace {

// Counts a run for as long as its coroutine frame holds this object. The destructor lowers the
// count on a normal return, on a throw and when a suspended task is destroyed; copying is barred
// because a copy would lower it twice.
struct Running {
    explicit Running(int& count) : _count(count) { ++_count; }
    ~Running() { --_count; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    int& _count;
};

} // namespace

// Program and arguments are taken by value so that they live in the coroutine frame and stay valid
// across suspensions, even if the caller passed temporaries.
QCoro::Task<ProcessResult> PowerShellSimulator::run(QString program, QStringList arguments,
                                                    std::chrono::milliseconds timeout) {
    const Running counted(running);
    // The position is remembered because other runs may append their own entries while this one is
    // suspended.
    const std::size_t index = runs.size();
    runs.push_back({program, arguments, QString(), false});
    // A wrong program or argument list fails as a process that never started, by exception, yet
    // its entry stays in runs.
    if (program != _powershell || !sixArguments(arguments)) {
        refusedCommands.push_back(arguments.join(QLatin1Char(' ')));
        throw startFailure(program);
    }
    // A process takes a moment to start: the caller goes on meanwhile.
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    const std::optional<QString> text = base64Utf16(arguments[5]);
    const std::optional<QString> elevated = text ? readElevation(*text) : std::nullopt;
    // A command is tried as an elevation first and as a bootstrap only if that fails, so at most
    // one of the two is set. If neither is, the recorded mode stays empty.
    const std::optional<Bootstrap> direct = text && !elevated ? readBootstrap(*text) : std::nullopt;
    if (elevated) {
        runs[index].mode = kElevateMode;
    } else if (direct) {
        runs[index].mode = direct->mode;
    }
    // An endless prompt affects only elevated commands, and inspectNeverEnds only direct Inspect
    // commands. Either uses up the caller's whole timeout before the killed failure is thrown.
    const bool hangs =
        (elevated && prompt == Prompt::neverEnds) || (direct && isMode(direct->mode, kInspectMode) && inspectNeverEnds);
    if (hangs) {
        co_await QCoro::sleepFor(timeout);
        // The list may have been emptied during the long wait, so the entry is checked again
        // before it is marked.
        if (index < runs.size()) {
            runs[index].killed = true;
        }
        throw killedFailure(program);
    }
    if (!elevated && !direct) {
        // The decoded text is recorded where there is one, otherwise the raw argument.
        refusedCommands.push_back(text ? *text : arguments[5]);
        co_return exited(1, QByteArray(), "unrecognised command\r\n");
    }
    if (direct) {
        ProcessResult result = co_await playBootstrap(*direct);
        co_return result;
    }
    // A refused prompt still exits with 0, because the outer script catches the error. The caller
    // learns of it only from exit_code and error_code in the output line.
    if (prompt == Prompt::refuse) {
        co_return exited(0, cancelledLine());
    }
    if (prompt == Prompt::garbledReply) {
        co_return exited(0, "Start-Process : ce n'est pas du JSON\r\n");
    }
    const std::optional<QString> innerText = base64Utf16(*elevated);
    const std::optional<Bootstrap> inner = innerText ? readBootstrap(*innerText) : std::nullopt;
    // The elevation itself worked here, so the outer process exits with 0 and the failure is
    // reported as exit_code 1 inside the reply.
    if (!inner) {
        refusedCommands.push_back(innerText.value_or(*elevated));
        co_return exited(0, replyLine(1));
    }
    // The elevated child gets its own entry, so one accepted elevation leaves two: Elevate, then
    // the inner mode. The running count still rises by one only.
    runs.push_back({program, QStringList(), inner->mode, false});
    const ProcessResult innerResult = co_await playBootstrap(*inner);
    // Only the child's exit code gets through; its output and error text are dropped, as in the
    // elevation template.
    co_return exited(0, replyLine(innerResult.exitCode));
}

QCoro::Task<ProcessResult> PowerShellSimulator::playBootstrap(Bootstrap bootstrap) {
    // The hook runs before the script is opened, so a change it makes to the file is seen by the
    // digest check below.
    if (beforeScriptRead) {
        beforeScriptRead(bootstrap.scriptPath);
    }
    QFile script(bootstrap.scriptPath);
    if (!script.open(QIODevice::ReadOnly)) {
        co_return exited(1, QByteArray(), "Exception calling \"ReadAllBytes\"\r\n");
    }
    const QByteArray bytes = script.readAll();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // Both sides are lower-case hex: toHex produces it and the bootstrap pattern admits nothing
    // else.
    if (hash != bootstrap.digest) {
        co_return exited(1, QByteArray(), "network_helper_changed\r\n");
    }
    if (isMode(bootstrap.mode, kInspectMode)) {
        // A configured failure takes precedence over inspectOutput, which in turn replaces the
        // inspection document.
        if (inspectFailure) {
            co_return exited(inspectFailure->first, QByteArray(),
                             QByteArray::fromStdString(inspectFailure->second) + "\r\n");
        }
        co_return exited(0, inspectOutput.value_or(QByteArray::fromStdString(inspection.dump()) + "\r\n"));
    }
    if (isMode(bootstrap.mode, kApplyMode)) {
        ProcessResult result = co_await playApply(bootstrap);
        co_return result;
    }
    // The bootstrap pattern admits three modes, so only Rollback is left at this point.
    co_return playRollback(bootstrap);
}

// Builds a Windows path, recovery_root\<operation id>\state.json, which RootedRecoveryFiles then
// maps to a local one. The inspection document must hold recovery_root as a string, even for Apply
// and Rollback, or the conversion throws.
QString PowerShellSimulator::stateFile(const std::string& operationId) const {
    return toQString(member(inspection, "recovery_root").get<std::string>()) + QLatin1Char('\\') +
           toQString(operationId) + QStringLiteral("\\state.json");
}

void PowerShellSimulator::writeState(const std::string& operationId, const nlohmann::json& state) const {
    _files->write(stateFile(operationId), QByteArray::fromStdString(state.dump()));
}

QCoro::Task<ProcessResult> PowerShellSimulator::playApply(Bootstrap bootstrap) {
    const std::optional<nlohmann::json> request = readJsonFile(bootstrap.requestPath);
    // The request must still hash to the value named in the command; a missing, unparsable or
    // altered file ends the run before any state is written.
    if (!request || !request->is_object() || contentHash(*request) != toUtf8(bootstrap.requestHash)) {
        co_return exited(1, QByteArray(), "network_request_changed\r\n");
    }
    const std::string operationId = member(*request, "operation_id").get<std::string>();
    const std::string requestHash = toUtf8(bootstrap.requestHash);
    writeState(operationId, stateOf(operationId, requestHash, "prepared"));
    nlohmann::json pending = stateOf(operationId, requestHash, "pending");
    pending["original"] = nlohmann::json::object();
    pending["current"] = appliedSettings.is_null() ? defaultSettings(*request) : appliedSettings;
    pending["deadline_utc"] = windowsTime(_clock->nowUtc().addMSecs(decisionWait.count()));
    // There is no suspension between the prepared and pending writes, so other coroutines on this
    // thread find the pending state.
    writeState(operationId, pending);

    const QString control = QFileInfo(bootstrap.requestPath).absolutePath() + kControlFile;
    // Restored is the default, so a wait that runs out without a valid decision ends as a
    // rollback.
    std::string outcome = "restored";
    QElapsedTimer waited;
    waited.start();
    // The wait is measured in real elapsed time, whereas the published deadline comes from _clock.
    // A clock that stands still therefore cannot keep this loop from ending.
    while (waited.elapsed() < decisionWait.count()) {
        const std::optional<nlohmann::json> decision = readJsonFile(control);
        // Operation id, nonce and request hash must all match. A decision left by another
        // operation is ignored and polling goes on.
        if (decision && member(*decision, "operation_id") == member(*request, "operation_id") &&
            member(*decision, "nonce") == member(*request, "nonce") &&
            member(*decision, "request_hash") == nlohmann::json(requestHash)) {
            // Only confirm commits; any other action in a matching decision restores.
            outcome = member(*decision, "action") == nlohmann::json("confirm") ? "committed" : "restored";
            break;
        }
        // Suspending lets the event loop run, so a caller on the same thread gets the chance to
        // write its decision.
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    nlohmann::json final = stateOf(operationId, requestHash, outcome);
    final["original"] = nlohmann::json::object();
    final["current"] = pending["current"];
    writeState(operationId, final);
    // The exit code is 0 for committed and restored alike; the status in state.json tells them
    // apart.
    co_return exited(0, QByteArray());
}

ProcessResult PowerShellSimulator::playRollback(const Bootstrap& bootstrap) {
    // Operation id and request hash come from the command itself, so a rollback does not need the
    // request file.
    const std::string operationId = toUtf8(bootstrap.operationId);
    nlohmann::json state =
        stateOf(operationId, toUtf8(bootstrap.requestHash), rollbackSucceeds ? "restored" : "restore_failed");
    state["original"] = nlohmann::json::object();
    if (!rollbackSucceeds) {
        state["error_code"] = "network_restore_failed";
    }
    writeState(operationId, state);
    // A failed restore also exits with 0 and shows only as restore_failed with its error code in
    // the state file.
    return exited(0, QByteArray());
}

} // namespace tlr
