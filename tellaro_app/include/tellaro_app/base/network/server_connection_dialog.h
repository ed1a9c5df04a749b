#pragma once

#include "tellaro_app/base/network/network_seams.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tlr {

class StoreController;

// "Connexion au serveur local": whether the server answers at the saved address, a check now, the switch to
// another address of the same server, and the way to the re-association, the network tools and, on the main
// PC, the server repair tool.
class ServerConnectionDialog : public QDialog {
    Q_OBJECT

public:
    explicit ServerConnectionDialog(StoreController& controller, QWidget* parent = nullptr,
                                    NetworkScreenSeams seams = resolvedNetworkSeams());
    ~ServerConnectionDialog() override;

    bool busy() const { return _busy; }
    const std::optional<QString>& message() const { return _message; }

protected:
    void reject() override;

private:
    enum class Action { check, use, repair };

    QCoro::Task<> run(Action action);
    void refresh();

    QPointer<StoreController> _controller;
    NetworkScreenSeams _seams;
    bool _busy = false;
    bool _closed = false;
    std::optional<QString> _message;

    QLabel* _state = nullptr;
    QLabel* _saved = nullptr;
    QLabel* _lastCheck = nullptr;
    QLabel* _serverError = nullptr;
    QPushButton* _check = nullptr;
    QLineEdit* _address = nullptr;
    QPushButton* _use = nullptr;
    QPushButton* _reassociate = nullptr;
    QPushButton* _tools = nullptr;
    QWidget* _repairBlock = nullptr;
    QPushButton* _repair = nullptr;
    QLabel* _messageLine = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _close = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
