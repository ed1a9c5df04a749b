/*
 * Opens the network dialogs through the prompts entry of the resolved seams, so replacing that
 * entry changes the windows without touching the callers; the pointer it yields is passed straight
 * back.
 */
#include "tellaro_app/base/network/network_dialogs.h"

#include "tellaro_app/base/network/network_seams.h"

namespace tlr {

QDialog* showNetworkTools(QWidget* context, const QString& serverAddress) {
    return resolvedNetworkSeams().prompts->networkTools(context, serverAddress);
}

QDialog* showServerConnection(QWidget* context, StoreController& controller) {
    return resolvedNetworkSeams().prompts->serverConnection(context, controller);
}

QDialog* showServerReassociation(QWidget* context, StoreController& controller, std::optional<QString> address) {
    return resolvedNetworkSeams().prompts->serverReassociation(context, controller, std::move(address));
}

} // namespace tlr
