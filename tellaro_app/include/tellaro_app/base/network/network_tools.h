#pragma once

#include "tellaro_app/base/network/network_seams.h"
#include "tellaro_controller/network/network_inspection.h"
#include "tellaro_controller/network/network_operation.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tlr {

class NetworkOperationFollower;
// The Ethernet configuration panel of one Windows PC of the shop. On a register it sets the adapter and
// tests the path to the shop's server; on the main PC (the store server installed here) it shows the address
// the other registers must use and opens the server to them with the server repair tool.
class NetworkTools : public QWidget {
    Q_OBJECT

public:
    NetworkTools(std::optional<QString> serverAddress, std::function<void()> onClose, QWidget* parent = nullptr,
                 NetworkScreenSeams seams = resolvedNetworkSeams());
    ~NetworkTools() override;

    const std::optional<NetworkInspection>& inspection() const { return _inspection; }
    const std::optional<NetworkAdapter>& adapter() const { return _adapter; }
    const std::shared_ptr<NetworkOperation>& operation() const;
    const QString& mode() const { return _mode; }
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& notice() const { return _notice; }

    // The modes the chosen adapter offers, in their fixed order.
    QStringList modes() const;
    bool active() const;
    bool locked() const { return _busy || active(); }
    std::optional<NetworkAdapter> displayedAdapter() const;
    std::optional<QString> selectedServerUrl() const;
    std::optional<QString> shownServerUrl() const;
    // Whole seconds to the followed request's deadline, 0..120.
    int secondsLeft() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class Action { inspect, inspectResume, apply, confirm, rollback, retryRestore, testServer, enableLan };

    QCoro::Task<> run(Action action);
    QCoro::Task<> inspect(bool resume);
    QCoro::Task<> apply();
    QCoro::Task<> testServer();
    QCoro::Task<> enableLan();
    QCoro::Task<> poll();
    void select(std::optional<NetworkAdapter> adapter);
    void fillAddress();
    void attach(std::shared_ptr<NetworkOperation> operation);
    void build();
    void refresh();

    NetworkScreenSeams _seams;
    std::shared_ptr<WindowsNetworkBackend> _backend;
    std::optional<QString> _serverAddress;
    std::function<void()> _onClose;

    std::optional<NetworkInspection> _inspection;
    std::optional<NetworkAdapter> _adapter;
    // The followed request, polled while it runs.
    NetworkOperationFollower* _follower = nullptr;
    bool _busy = false;
    bool _polling = false;
    bool _opened = false;
    bool _closed = false;
    QString _mode = QStringLiteral("dhcp");
    std::optional<QString> _error;
    std::optional<QString> _notice;

    QLabel* _title = nullptr;
    QToolButton* _close = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _noAdapter = nullptr;
    QComboBox* _adapters = nullptr;
    QLabel* _disconnected = nullptr;
    QLabel* _currentSetting = nullptr;
    QLabel* _profile = nullptr;
    QComboBox* _modes = nullptr;
    QLabel* _noMode = nullptr;
    QWidget* _ipBlock = nullptr;
    QLineEdit* _ip = nullptr;
    QLabel* _directNote = nullptr;
    QCheckBox* _reserved = nullptr;
    QPushButton* _apply = nullptr;
    QPushButton* _refresh = nullptr;
    QWidget* _request = nullptr;
    QLabel* _status = nullptr;
    QLabel* _operationError = nullptr;
    QLabel* _stale = nullptr;
    QPushButton* _confirm = nullptr;
    QPushButton* _rollback = nullptr;
    QPushButton* _retry = nullptr;
    QLabel* _dhcpWithoutAddress = nullptr;
    QWidget* _shownUrl = nullptr;
    QLabel* _shownUrlText = nullptr;
    QPushButton* _enableLan = nullptr;
    QWidget* _serverBlock = nullptr;
    QLineEdit* _server = nullptr;
    QPushButton* _testServer = nullptr;
    QLabel* _noticeLine = nullptr;
    QLabel* _errorLine = nullptr;
    Lifetime _lifetime;
};

// The root of the separate network configuration window ("--tlr-network"): the panel alone, in French, in
// the light or dark theme that the system chooses.
class NetworkToolsApp : public QWidget {
    Q_OBJECT

public:
    explicit NetworkToolsApp(QWidget* parent = nullptr, NetworkScreenSeams seams = resolvedNetworkSeams());

    NetworkTools* panel() const { return _panel; }

private:
    NetworkTools* _panel = nullptr;
};

// The dialog of 720 × 650 holding the panel with that address, closed by the panel's close control or a
// click outside; not yet open.
QDialog* networkToolsDialog(QWidget* context, const QString& serverAddress);

} // namespace tlr
