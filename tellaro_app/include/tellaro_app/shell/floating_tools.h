#pragma once

#include <QObject>
#include <QToolButton>

namespace tlr {

class StoreController;

// Marketplace message counts of one run of the register window. This build carries no messaging: the hub
// follows the controller and holds no messages.
class QvoMessageHub : public QObject {
    Q_OBJECT

public:
    explicit QvoMessageHub(StoreController& controller, QObject* parent = nullptr);
    ~QvoMessageHub() override;

    // Stops following the controller; nothing notifies afterwards.
    void dispose();
    bool disposed() const { return _disposed; }
    int unreadCount() const { return 0; }

Q_SIGNALS:
    void changed();

private:
    void controllerChanged();

    StoreController* _controller;
    bool _disposed = false;
};

// The floating messaging tool: shown only while a session is open on a server that offers messaging.
class QvoMessagingButton : public QToolButton {
    Q_OBJECT

public:
    QvoMessagingButton(StoreController& controller, QvoMessageHub& hub, QWidget* parent = nullptr);

private:
    void rebuild();

    StoreController& _controller;
};

// The floating update tool: shown only when an update is ready to install.
class UpdateButton : public QToolButton {
    Q_OBJECT

public:
    explicit UpdateButton(StoreController& controller, QWidget* parent = nullptr);

private:
    void rebuild();

    StoreController& _controller;
};

// Whether the backup and restore tool is installed beside the program (never on this build's platforms).
bool backupToolAvailable();

} // namespace tlr
