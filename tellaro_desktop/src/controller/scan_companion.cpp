#include "tellaro_desktop/scan_companion.h"

#include "tellaro_desktop/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

// Tells the server that this receiver stops; its own short-lived client, whatever happens to the
// controller's. Failures are of no consequence: the pairing simply expires on the server.
QCoro::Task<> closeReceiver(std::shared_ptr<StoreClient> client, QString path, nlohmann::json body) {
    try {
        co_await client->post(std::move(path), std::move(body));
    } catch (...) {
    }
    client->close();
}

bool supportsCompanion(const StoreController& controller) {
    const auto& bootstrap = controller.bootstrap();
    if (!bootstrap) {
        return false;
    }
    const auto capabilities = bootstrap->find("capabilities");
    if (capabilities == bootstrap->end() || !capabilities->is_object()) {
        return false;
    }
    const auto flag = capabilities->find("scan_companion");
    return flag != capabilities->end() && flag->is_boolean() && flag->get<bool>();
}

} // namespace

ScanCompanion::ScanCompanion(StoreController& controller)
    : _controller(controller), _receiverId(toQString(newId())), _contextId(toQString(newId())) {}

void ScanCompanion::newContext() {
    _contextId = toQString(newId());
}

void ScanCompanion::start() {
    // Polling belongs to the pairing flow of the phone; until a phone is paired there is nothing to poll.
}

void ScanCompanion::suspend(bool notifyServer) {
    _polling = false;
    ++_workGeneration;
    StoreClient* current = _controller.client();
    if (notifyServer && _controller.connection() && current != nullptr && _controller.session() &&
        supportsCompanion(_controller)) {
        try {
            const QString pin = toQString(_controller.connection()->value("certificate_pin", std::string()));
            std::shared_ptr<StoreClient> closing(
                _controller.services().clientFactory(current->baseAddress().toString(), pin).release(),
                [](StoreClient* client) { client->deleteLater(); });
            closing->setDeviceToken(current->deviceToken());
            closing->setEmployeeSession(current->employeeSession());
            nlohmann::json body{{"receiver_id", toUtf8(_receiverId)}};
            (void)closeReceiver(std::move(closing), QStringLiteral("/scan/close"), std::move(body));
        } catch (...) {
            // No client could be made for the record's address: nothing to tell.
        }
    }
    _receiverId = toQString(newId());
    newContext();
    notifyListeners();
}

void ScanCompanion::dispose() {
    _disposed = true;
    ++_workGeneration;
    _polling = false;
    _registerHandler = nullptr;
    _registerReady = nullptr;
}

void ScanCompanion::notifyListeners() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

} // namespace tlr
