#pragma once

#include "tellaro_app/screens/documents/document_print.h"
#include "tellaro_app/screens/documents/document_settings.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>

class QDialog;
class QLabel;
class QPushButton;

namespace tlr {

class StoreController;
class StoreClient;
class RegisterOwnerConfirmation;

// The card "Adresse fixe du PC serveur" of the main PC's network assistant: shown only to an employee
// holding "devices.pair"; its button opens the assistant while the server answers and nothing runs.
class NetworkAssistantCard : public QFrame {
    Q_OBJECT

public:
    explicit NetworkAssistantCard(StoreController& controller, QWidget* parent = nullptr);

private:
    void refresh();

    StoreController& _controller;
    QPushButton* _open = nullptr;
};

struct SettingsScreenSeams {
    DocumentSettingsSeams documentSettings;
    DocumentActionsSeams printing;
};

// The settings page of this register: the cards of the register's settings in their fixed order, the
// identity of its connection to the shop, and the one-time code that pairs another register on servers
// without register accounts. It follows the controller's notifications: permissions and capabilities decide
// what shows, and nothing typed in a card is lost on a rebuild.
class SettingsScreen : public QScrollArea {
    Q_OBJECT

public:
    explicit SettingsScreen(StoreController& controller, QWidget* parent = nullptr, SettingsScreenSeams seams = {});
    ~SettingsScreen() override;

    // "Associer une autre caisse": the owner confirmation whose request asks the server for a pairing code;
    // none without a client or while the button may not be pressed.
    RegisterOwnerConfirmation* openPairing();
    // The dialog that shows the code (after a successful confirmation), if open.
    QDialog* pairingCodeDialog() const { return _codeDialog; }

private:
    static QCoro::Task<nlohmann::json> requestPairingCode(QPointer<SettingsScreen> self, StoreController* controller,
                                                          QPointer<StoreClient> client, std::uint64_t clientSerial,
                                                          std::int64_t sessionGeneration, QString password);
    void showPairingCode(const nlohmann::json& reply);
    void rebuild();

    StoreController& _controller;
    QWidget* _profiles = nullptr;
    QWidget* _assistant = nullptr;
    QLabel* _server = nullptr;
    QLabel* _deviceId = nullptr;
    QLabel* _counts = nullptr;
    QPushButton* _pair = nullptr;
    QWidget* _marketplace = nullptr;
    QPointer<QDialog> _codeDialog;
    bool _closed = false;
};

} // namespace tlr
