/*
 * Builds the JSON bodies and percent-encoded queries of the qvo workspace, and turns its answers
 * into texts, exceptions or a resume decision. A command is an action plus a request; the request
 * starts from an operation identity, whose id later serves to resume or dismiss it. A receipt is
 * judged by its state field: "applied" gives a message, "rejected" and every other state throw a
 * DomainError. The helpers that describe a pending operation read missing fields as empty text
 * instead of failing.
 */
#include "tlr_workspace/qvo_command.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"

#include <cstdio>

namespace tlr {

namespace {

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

namespace qvo {

QString workspacePath(const QString& tail) {
    return QString::fromLatin1(kWorkspace) + QLatin1Char('/') + tail;
}

// Works on UTF-8 bytes, not characters: "é" is the bytes C3 A9 and becomes "%C3%A9". A space
// becomes "%20", not "+".
std::string encodeQueryValue(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be signed; without the cast a byte above 0x7F would give a negative
        // index into hex.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string encodeQuery(const QueryParameters& parameters) {
    std::string out;
    for (const auto& [name, value] : parameters) {
        // The "=" is written even for an empty value, so out is non-empty after the first pair and
        // this test is enough to place the separators.
        if (!out.empty()) {
            out.push_back('&');
        }
        out += encodeQueryValue(name);
        out.push_back('=');
        out += encodeQueryValue(value);
    }
    return out;
}

} // namespace qvo

std::string qvoOperationTime(std::int64_t utcMicros) {
    return isoUtcText(utcMicros);
}

// Each call asks for a new id and the current time. To repeat an operation, keep and resend the
// first object instead of calling this again.
nlohmann::json qvoOperation(const Clock& clock) {
    return nlohmann::json{{"operation_id", newId()}, {"created_at", qvoOperationTime(clock.nowUtcMicros())}};
}

nlohmann::json qvoOperation() {
    return qvoOperation(*SystemClock::shared());
}

nlohmann::json qvoCommandBody(const std::string& action, nlohmann::json request) {
    return nlohmann::json{{"action", action}, {"request", std::move(request)}};
}

// A missing key, a value that is not a string and a non-object all give empty text, so callers
// cannot tell these cases from a field that is really empty.
std::string qvoText(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Returns the text to show only for an applied operation. Callers must expect a throw for the
// rest: invalid_json for a non-object, the refusal's own code, or qvo_unconfirmed.
QString qvoReceipt(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        invalidJson();
    }
    const auto state = answer.find("state");
    const bool text = state != answer.end() && state->is_string();
    if (text && *state == "rejected") {
        // The code and the message fall back separately, so a refusal with only a message still
        // shows it, under the code "qvo_rejected".
        const auto code = answer.find("code");
        const auto message = answer.find("message");
        throw DomainError(code != answer.end() && code->is_string() ? code->get<std::string>() : "qvo_rejected",
                          message != answer.end() && message->is_string() ? message->get<std::string>()
                                                                          : TLR_TR("Demande refusée."));
    }
    if (text && *state == "applied") {
        // Held in a named local so that result, should it refer into it, stays valid until the
        // return.
        const nlohmann::json data = answer.contains("data") ? answer.at("data") : nlohmann::json();
        const nlohmann::json& result = qvoOptionalObject(data);
        const auto message = result.find("message");
        if (message != result.end() && message->is_string()) {
            // The server's own text, shown as it came.
            return QString::fromStdString(message->get<std::string>());
        }
        return AppStrings::text("Opération enregistrée.");
    }
    // A missing, non-text or unknown state says neither success nor refusal. It has its own code
    // so that it is not taken for either.
    throw DomainError("qvo_unconfirmed", TLR_TR("Résultat à vérifier dans les demandes en attente."));
}

// need_file is looked at before state, so it wins when both are present. Only the boolean true
// counts; 1 or "true" does not. A non-object is classed as a receipt, and qvoReceipt throws
// invalid_json if it is handed one.
QvoResumeKind qvoResumeKind(const nlohmann::json& answer) {
    if (answer.is_object()) {
        const auto needFile = answer.find("need_file");
        if (needFile != answer.end() && *needFile == true) {
            return QvoResumeKind::needFile;
        }
        const auto state = answer.find("state");
        if (state != answer.end() && *state == "dismissed") {
            return QvoResumeKind::dismissed;
        }
    }
    return QvoResumeKind::receipt;
}

nlohmann::json qvoResumeRequest(const std::string& operationId, bool dismiss) {
    nlohmann::json request{{"operation_id", operationId}};
    // The key is left out rather than sent as false when the operation is only resumed.
    if (dismiss) {
        request["dismiss_after_verification"] = true;
    }
    return request;
}

std::vector<nlohmann::json> qvoPendingOperations(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        invalidJson();
    }
    const auto items = answer.find("items");
    // An absent list is an error, while an empty array is a valid answer with nothing pending.
    if (items == answer.end() || !items->is_array()) {
        invalidJson();
    }
    std::vector<nlohmann::json> operations;
    operations.reserve(items->size());
    for (const auto& item : *items) {
        operations.push_back(objectMap(item));
    }
    return operations;
}

namespace {

// The label of a known action; none for an action of another area.
const char* knownActionLabel(const std::string& action) {
    struct Row {
        const char* action;
        const char* label;
    };
    static constexpr Row table[] = {
        {"media.upload", TLR_TR("Ajouter un média")},
        {"coupon.save", TLR_TR("Enregistrer un coupon")},
        {"coupon.delete", TLR_TR("Supprimer un coupon")},
        {"store.save", TLR_TR("Modifier le magasin")},
        {"delivery.save", TLR_TR("Délai de livraison")},
        {"partner.save", TLR_TR("Partenaire de livraison")},
        {"shipping.save", TLR_TR("Paramètre d’expédition")},
        {"media.delete", TLR_TR("Supprimer un fichier")},
        {"product.save", TLR_TR("Enregistrer un produit")},
        {"product.delete_request", TLR_TR("Demander une suppression")},
        {"product.publish_paused", TLR_TR("Publier le produit en pause")},
    };
    // Searching backwards from position 0 makes this a prefix test: "chat.send" matches,
    // "my.chat.send" does not. One label covers the whole chat family, so these actions need no
    // row in the table.
    if (action.rfind("chat.", 0) == 0) {
        return TLR_TR("Messagerie");
    }
    for (const auto& row : table) {
        if (action == row.action) {
            return row.label;
        }
    }
    return nullptr;
}

} // namespace

QString qvoActionLabel(const std::string& action) {
    if (const char* label = knownActionLabel(action)) {
        return AppStrings::text(QString::fromUtf8(label));
    }
    // An action of another area keeps its own name rather than borrowing a catalog label.
    return AppStrings::format("Autre demande : {0}", {action});
}

QString qvoPendingTitle(const nlohmann::json& operation) {
    return qvoActionLabel(qvoText(operation, "action")) + QStringLiteral(" · ") +
           QString::fromStdString(qvoText(operation, "created_at"));
}

QString qvoPendingSubtitle(const nlohmann::json& operation) {
    // A missing request becomes null, which leaves the name empty below.
    const nlohmann::json request =
        operation.is_object() && operation.contains("request") ? operation.at("request") : nlohmann::json();
    std::string name;
    if (request.is_object()) {
        name = qvoText(request, "name");
    }
    // The line break is written even without a name, so the operation id stays on the second line.
    return QString::fromStdString(name) + QLatin1Char('\n') +
           QString::fromStdString(qvoText(operation, "operation_id"));
}

bool qvoPendingUncertain(const nlohmann::json& operation) {
    return qvoText(operation, "state") == "uncertain";
}

} // namespace tlr
