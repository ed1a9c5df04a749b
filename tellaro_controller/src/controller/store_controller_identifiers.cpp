// The unit identifiers (serial numbers, IMEIs) of a tracked product that the server still holds in stock, less
// those that a sale waiting in the journal already took.

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QUrl>

namespace tlr {
namespace {

constexpr const char* kIdentifiersNotReady = TLR_TR("Reconnectez le serveur local pour rechercher les ID disponibles.");

// Each value percent-encoded on its own: a search text holding "&", "=", "#", "/" or "?" stays one value of
// its own key and cannot reach the path or add a key.
QString encodedQueryValue(const std::string& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(toQString(value)));
}

QString identifiersPath(const std::string& variant, const std::string& warehouse, const QString& search) {
    return QStringLiteral("/catalog/products/") + toQString(variant) +
           QStringLiteral("/unit-identifiers?warehouse_id=") + encodedQueryValue(warehouse) +
           QStringLiteral("&search=") + encodedQueryValue(toUtf8(search));
}

[[noreturn]] void invalidAnswer() {
    throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

[[noreturn]] void identifiersNotReady() {
    throw DomainError("not_ready", kIdentifiersNotReady);
}

bool endsTheServerLink(const std::exception_ptr& failure) {
    if (isConnectionFailure(failure)) {
        return true;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        return error.code() == "database_unavailable" || error.code() == "session_expired" ||
               error.code() == "device_unauthorized";
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<nlohmann::json> StoreController::identifierSuggestions(QString variantId, QString search) {
    if (!supportsUnitIdentifiers() || !_serverOk || !_session || _locked || !_client || _disposed) {
        identifiersNotReady();
    }
    const QString path = identifiersPath(uuidValue(toUtf8(variantId), "variant_id"), warehouseId(), search);

    QPointer<StoreController> self(this);
    const std::uint64_t serial = _clientSerial;
    const QPointer<StoreClient> client(_client.get());
    nlohmann::json answer;
    std::exception_ptr failure;
    try {
        answer = co_await client->get(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The client's own failure callback has usually ended the session already; within a refresh round
        // it leaves connection failures to the round, so this call reports its own. A client replaced
        // meanwhile is no longer the controller's concern.
        if (self && !_disposed && !_serverTransition && serial == _clientSerial && endsTheServerLink(failure) &&
            (_serverOk || _session)) {
            handleServerFailure(failure);
        }
        std::rethrow_exception(failure);
    }
    if (!answer.is_object()) {
        invalidAnswer();
    }
    const auto items = answer.find("items");
    const std::vector<std::string> offered = unitIdentifiers(items == answer.end() ? nlohmann::json() : *items);
    // Re-read after the await: a sale recorded meanwhile has taken its units.
    const std::set<std::string> pending = self ? _pendingUnitIdentifiers : std::set<std::string>();
    nlohmann::json available = nlohmann::json::array();
    for (const std::string& identifier : offered) {
        if (pending.count(unitIdentifierKey(identifier)) == 0) {
            available.push_back(identifier);
        }
    }
    answer["items"] = std::move(available);
    co_return answer;
}

} // namespace tlr
