#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/app_strings.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

// The stock writes still waiting for a final answer: {path: {variant id: body}}.
constexpr const char* kPendingStockKey = "stock.pending";

nlohmann::json pendingOf(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) {
        return nlohmann::json::object();
    }
    try {
        nlohmann::json value = parseJson(*stored);
        if (value.is_object()) {
            return value;
        }
    } catch (const DomainError&) {
    }
    // An unreadable entry cannot be resent; a new request starts afresh.
    return nlohmann::json::object();
}

// A refusal the server will give again to the same body: resending it is pointless.
bool isFinalRefusal(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        return !error.retryable();
    } catch (...) {
        return false;
    }
}

std::string remainingText(const nlohmann::json& pending) {
    return pending.empty() ? std::string() : canonicalJson(pending);
}

std::string toText(const QString& text) {
    return toUtf8(text);
}

} // namespace

QCoro::Task<std::optional<nlohmann::json>> StoreController::pendingStockCommand(QString path, QString variantId) {
    const auto store = _localStore;
    if (!store) {
        co_return std::nullopt;
    }
    const std::optional<std::string> stored = co_await store->meta(kPendingStockKey);
    const nlohmann::json pending = pendingOf(stored);
    const nlohmann::json& kept = member(member(pending, toText(path).c_str()), toText(variantId).c_str());
    if (kept.is_object()) {
        std::optional<nlohmann::json> copy = kept;
        co_return copy;
    }
    co_return std::nullopt;
}

QCoro::Task<nlohmann::json> StoreController::stockCommand(QString path, nlohmann::json body) {
    QPointer<StoreController> self(this);
    const auto store = _localStore;
    if (!store) {
        throw DomainError("server_required", TLR_TR("Cette opération nécessite le serveur local."));
    }
    const std::string pathText = toText(path);
    const std::string variant = textMember(body, "variant_id");
    const std::optional<std::string> stored = co_await store->meta(kPendingStockKey);
    nlohmann::json pending = pendingOf(stored);
    if (!self || _disposed || store != _localStore) {
        throw DomainError("server_required", TLR_TR("Cette opération nécessite le serveur local."));
    }
    // A step repeated by the user is a new command under its own operation id, even with the values of one whose
    // answer was lost: a second delivery of the same quantity is a real second delivery.
    // Kept before it is sent: an answer lost with the register stopping still finds it at the next start.
    if (!pending[pathText].is_object()) {
        pending[pathText] = nlohmann::json::object();
    }
    pending[pathText][variant] = body;
    const std::string keptText = canonicalJson(pending);
    co_await store->setMeta(kPendingStockKey, keptText);
    if (!self || _disposed) {
        throw DomainError("server_required", TLR_TR("Cette opération nécessite le serveur local."));
    }

    nlohmann::json answer;
    std::exception_ptr failure;
    try {
        answer = co_await command(path, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isFinalRefusal(failure)) {
        std::rethrow_exception(failure);
    }
    // A final answer: forget the body, unless a newer one of the same step took its place meanwhile.
    const std::optional<std::string> storedNow = co_await store->meta(kPendingStockKey);
    nlohmann::json now = pendingOf(storedNow);
    nlohmann::json& slot = now[pathText];
    if (slot.is_object() && slot.contains(variant) && slot[variant] == body) {
        slot.erase(variant);
        if (slot.empty()) {
            now.erase(pathText);
        }
        // Kept out of the await: GCC 12 frees a conditional's temporary there twice.
        const std::string remaining = remainingText(now);
        co_await store->setMeta(kPendingStockKey, remaining);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return answer;
}

} // namespace tlr
