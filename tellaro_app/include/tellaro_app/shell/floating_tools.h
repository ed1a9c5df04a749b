#pragma once

#include "tlr_workspace/qvo_message_hub.h"

#include <QObject>
#include <QToolButton>

namespace tlr {

class StoreController;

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

} // namespace tlr
