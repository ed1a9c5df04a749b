#pragma once

#include "tellaro_app/base/network/network_tools.h"

#include <QString>
#include <QWidget>

#include <optional>

class QDialog;

namespace tlr {

class StoreController;

// The dialogs that the pairing, sign-in, shell and settings screens open. Each opens and returns at once (the
// dialog is deleted when closed); the dialog is returned for tests. They open through the network prompts
// of networkScreenSeams(), which tests replace.
// The network tools panel in a dialog of 720 × 650, preset with the address; closed by a click outside.
QDialog* showNetworkTools(QWidget* context, const QString& serverAddress);
// "Connexion au serveur local" of that controller; closed by a click outside.
QDialog* showServerConnection(QWidget* context, StoreController& controller);
// "Réassocier ce poste", modal: the given address, else the restored server's, else the saved one.
QDialog* showServerReassociation(QWidget* context, StoreController& controller,
                                 std::optional<QString> address = std::nullopt);

} // namespace tlr
