/*
 * Sends one command to the local server and keeps its request until the outcome is known. submit
 * builds the request once; a rejection, or an applied answer whose data could be read, clears it.
 * After any other answer or a failed send it stays, so the next submit repeats the same
 * operation_id. blocked also reports a held request, and changed tells views of each step. After
 * close, submit does nothing.
 */
#include "tlr_workspace/qvo_delivery_mutation.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/workspace_url.h"

#include <QPointer>

namespace tlr {

namespace {

constexpr const char* kUnconfirmed = TLR_TR("Résultat à vérifier dans les demandes en attente.");

std::string textOr(const nlohmann::json& receipt, const char* key, const char* fallback) {
    const auto found = receipt.find(key);
    if (found != receipt.end() && found->is_string()) {
        return found->get<std::string>();
    }
    return fallback;
}

[[noreturn]] void noClient() {
    throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

// The request of a first send: a new identity, then the editor's fields (which never replace the identity).
nlohmann::json firstRequest(const nlohmann::json& fields) {
    nlohmann::json request = qvoOperation();
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            if (key != "operation_id" && key != "created_at") {
                request[key] = value;
            }
        }
    }
    return request;
}

} // namespace

_Mutation::_Mutation(StoreController& controller, std::string action, QObject* parent)
    : QObject(parent), _controller(controller), _action(std::move(action)) {}

_Mutation::~_Mutation() {
    _lifetime.end();
}

bool _Mutation::blocked() const {
    return _busy || _request.has_value() || !_controller.serverOk();
}

void _Mutation::setMessage(std::optional<QString> message) {
    _message = std::move(message);
    if (!_lifetime.ended()) {
        Q_EMIT changed();
    }
}

// Drops the held request as well as the message, so the next submit starts a new operation instead
// of repeating the old one.
void _Mutation::reset() {
    _request.reset();
    _message.reset();
    if (!_lifetime.ended()) {
        Q_EMIT changed();
    }
}

void _Mutation::close() {
    _lifetime.end();
}

// This is a plain function, not a coroutine: a missing client throws during the call itself,
// inside the try of submit.
QCoro::Task<nlohmann::json> _Mutation::send(nlohmann::json request) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->post(_url("command"), qvoCommandBody(_action, std::move(request)));
}

QCoro::Task<std::optional<nlohmann::json>> _Mutation::submit(nlohmann::json fields) {
    if (_busy || _lifetime.ended()) {
        co_return std::nullopt;
    }
    _busy = true;
    _message.reset();
    Q_EMIT changed();
    std::optional<nlohmann::json> data;
    std::optional<QString> failure;
    try {
        // Comes before the request is built, so a first attempt without a server leaves nothing
        // held.
        co_await _lifetime.wait(_controller.requireLocalServer());
        // On a repeat the new fields are ignored and the held request goes out unchanged, under
        // its first identity.
        if (!_request) {
            _request = firstRequest(fields);
        }
        const nlohmann::json receipt = co_await _lifetime.wait(send(*_request));
        const std::string state = textOr(receipt, "state", "");
        // A refusal is final, so the next submit may carry corrected fields under a new identity.
        if (state == "rejected") {
            _request.reset();
        }
        if (state != "applied") {
            throw DomainError(textOr(receipt, "code", "qvo_unconfirmed"), textOr(receipt, "message", kUnconfirmed));
        }
        const auto found = receipt.find("data");
        if (found == receipt.end()) {
            (void)objectMap(nlohmann::json());
        }
        // Read before the request is cleared: if this throws, the operation stays held.
        data = objectMap(*found);
        _request.reset();
    } catch (const std::exception& error) {
        failure = AppStrings::text(friendlyError(error));
    } catch (...) {
        rethrowIfStopped();
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    if (failure) {
        // Views are told of the failure while _busy is still true, and once more when it has
        // dropped.
        _message = *failure;
        Q_EMIT changed();
    }
    _busy = false;
    Q_EMIT changed();
    co_return data;
}

} // namespace tlr
