#pragma once

#include "tlr_workspace/qvo_message_hub.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QToolButton>

namespace tlr {

class StoreController;

class AppLifecycle;
class _UnreadBadge;

// The round "Messagerie" tool, first of the tools column: it opens the messaging screen, shows the unread
// total of both areas and a warning while the counts could not be refreshed. It is also the one place that
// tells the hub whether the window is in front, which it does even while hidden.
class QvoMessagingButton : public QToolButton {
    Q_OBJECT

public:
    // `lifecycle`: the application's lifecycle (default: one following the application).
    QvoMessagingButton(StoreController& controller, QvoMessageHub& hub, QWidget* parent = nullptr,
                       AppLifecycle* lifecycle = nullptr);

    // The frame gave a new hub: the button shows it and reports to it from now on.
    void setHub(QvoMessageHub& hub);
    QvoMessageHub* hub() const { return _hub; }
    _UnreadBadge* badge() const { return _badge; }
    QLabel* staleMark() const { return _staleMark; }

Q_SIGNALS:
    void openRequested();

private:
    void rebuild();
    void lifecycleChanged(Qt::ApplicationState state);

    StoreController& _controller;
    QPointer<QvoMessageHub> _hub;
    AppLifecycle* _lifecycle = nullptr;
    _UnreadBadge* _badge = nullptr;
    QLabel* _staleMark = nullptr;
};

// The round "Mises à jour" tool: a "1" badge while a newer release is available; it opens the update dialog.
class UpdateButton : public QToolButton {
    Q_OBJECT

public:
    explicit UpdateButton(StoreController& controller, QWidget* parent = nullptr);

    QLabel* badge() const { return _badge; }

private:
    void rebuild();

    StoreController& _controller;
    QLabel* _badge = nullptr;
};

} // namespace tlr
