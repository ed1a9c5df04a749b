#pragma once

#include "tlr_domain/clock.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tlr {

// Every marketplace write leaves the register as an idempotent command: the register names the operation
// ("operation_id", "created_at"), the local store server answers with a receipt, and an operation whose
// outcome is not final stays in the server's list of pending operations until it is sent again, resumed or
// closed after the user checked the result on the site.

namespace qvo {

// The workspace's paths under the API base of the local store server.
inline constexpr const char* kWorkspace = "/integrations/solbury/workspace";
inline constexpr const char* kCommandPath = "/integrations/solbury/workspace/command";
inline constexpr const char* kResumePath = "/integrations/solbury/workspace/resume";
inline constexpr const char* kOperationsPath = "/integrations/solbury/workspace/operations";
inline constexpr const char* kCapabilitiesPath = "/integrations/solbury/workspace/capabilities";

// "/integrations/solbury/workspace/<tail>".
QString workspacePath(const QString& tail);

// Query parameters in the order given, each name and value encoded by `encodeQueryValue`.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;
// The one encoder of workspace queries: every byte of the UTF-8 text that is not an unreserved character
// (letters, digits, "-", ".", "_", "~") becomes %XX, so "+" travels as %2B and a space as %20, never "+".
std::string encodeQueryValue(const std::string& text);
// "name=value&name=value"; empty for no parameters.
std::string encodeQuery(const QueryParameters& parameters);

} // namespace qvo

// The UTC instant as the operation identity writes it: milliseconds, or microseconds when they are not zero.
std::string qvoOperationTime(std::int64_t utcMicros);

// A new identity {"operation_id": new UUID v4, "created_at": now}: a fresh map at every call, that the caller
// copies into its request and completes with the action's own fields.
nlohmann::json qvoOperation(const Clock& clock);
nlohmann::json qvoOperation();

// The command body {"action", "request"}; `request` already holds the identity.
nlohmann::json qvoCommandBody(const std::string& action, nlohmann::json request);

// Applies a receipt and returns the notice to show (already in the current language): the action's own
// "data"."message" as received, else "Opération enregistrée.". A refusal throws DomainError with the
// server's code and message ("qvo_rejected", "Demande refusée." when absent); any other state throws
// "qvo_unconfirmed" (the operation is then among the pending ones). Neither is retryable. An answer that is
// not an object, or a "data" that is not an optional object, fails "invalid_json".
QString qvoReceipt(const nlohmann::json& answer);

// What a resumption answered.
enum class QvoResumeKind { needFile, dismissed, receipt };
QvoResumeKind qvoResumeKind(const nlohmann::json& answer);
// {"operation_id"} plus "dismiss_after_verification": true when the user verified the result on the site.
nlohmann::json qvoResumeRequest(const std::string& operationId, bool dismiss);

// The pending operations of an answer of the operations path: its "items", each an object ("invalid_json"
// otherwise), in the server's order.
std::vector<nlohmann::json> qvoPendingOperations(const nlohmann::json& answer);

// The label of a pending operation's action in the current language; an action outside the known ones reads
// "Autre demande : <action>".
QString qvoActionLabel(const std::string& action);

// The texts of one pending operation's row, in the current language: "<label> · <created_at>" and
// "<request name>\n<operation_id>".
QString qvoPendingTitle(const nlohmann::json& operation);
QString qvoPendingSubtitle(const nlohmann::json& operation);
// Whether the user may close the operation after checking the site ("state" "uncertain").
bool qvoPendingUncertain(const nlohmann::json& operation);

// A text member, or the empty text.
std::string qvoText(const nlohmann::json& object, const char* key);

} // namespace tlr
