#pragma once

// What the network screens need of the platform, in one place that tests replace: the Windows network
// backend, the TCP probe, the sibling tools' place, trust check and launcher, the one-second poll, the clock
// of the countdowns, the system's light or dark choice, and the dialogs they open over one another.

#include "tellaro_controller/backup_tool.h"
#include "tellaro_controller/network/tcp_probe.h"
#include "tellaro_controller/network/windows_network_backend.h"
#include "tlr_domain/clock.h"
#include "tlr_workspace/timer_service.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QWidget;

namespace tlr {

class StoreController;

// Opens the network dialogs; each returns the dialog, open and deleted when closed. Tests replace it to see
// what a screen opens without opening it.
class NetworkPrompts {
public:
    virtual ~NetworkPrompts() = default;
    virtual QDialog* networkAssistant(QWidget* context, StoreController& controller);
    virtual QDialog* serverConnection(QWidget* context, StoreController& controller);
    virtual QDialog* serverReassociation(QWidget* context, StoreController& controller, std::optional<QString> address);
    virtual QDialog* networkTools(QWidget* context, const QString& serverAddress);
};

struct NetworkScreenSeams {
    // A new backend for each opening (default: the platform's own).
    std::function<std::shared_ptr<WindowsNetworkBackend>()> backend;
    std::shared_ptr<TcpProbe> probe;
    // The program's path, file checks, trust check and launcher of the sibling tools.
    BackupToolServices tools;
    // The one-second poll of a followed request.
    std::shared_ptr<TimerService> timers;
    // The countdowns and the time of the last check.
    std::shared_ptr<const Clock> clock;
    // The system's choice of a dark interface, for the separate network window.
    std::function<bool()> systemDark;
    std::shared_ptr<NetworkPrompts> prompts;
};

// The seams in use: empty entries are the platform's own.
NetworkScreenSeams& networkScreenSeams();
// The seams in use with every empty entry filled.
NetworkScreenSeams resolvedNetworkSeams();

} // namespace tlr
