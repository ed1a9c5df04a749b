#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QDialog;

namespace tlr {

class StoreController;

// The separate network configuration window that the program opens with "--tlr-network". The network
// backend that configures Windows' adapters is not part of this build: the window says so.
class NetworkToolsApp : public QWidget {
    Q_OBJECT

public:
    explicit NetworkToolsApp(QWidget* parent = nullptr);
};

// The dialogs that the pairing, sign-in and shell screens open. Each opens window-modal and returns at once
// (the dialog is deleted when closed); the dialog is returned for tests.
// The network tools dialog (720 × 650), preset with the address.
QDialog* showNetworkTools(QWidget* context, const QString& serverAddress);
// "Connexion au serveur local" of that controller: the saved address and the server's state.
QDialog* showServerConnection(QWidget* context, StoreController& controller);
// "Réassocier ce poste": re-association of this workstation with a restored server.
QDialog* showServerReassociation(QWidget* context, StoreController& controller,
                                 std::optional<QString> address = std::nullopt);

} // namespace tlr
