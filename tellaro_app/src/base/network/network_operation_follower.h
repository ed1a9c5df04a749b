#pragma once

// The request a network window follows: held until it is released, each of its changes passed on to the window,
// and polled each second until it ends. Releasing it disposes of it, so that a window gone never leaves its
// request followed.

#include "tellaro_controller/network/network_operation.h"
#include "tlr_workspace/timer_service.h"

#include <QObject>
#include <functional>
#include <memory>

namespace tlr {

class NetworkOperationFollower : public QObject {
public:
    // `changed` runs on each change of the followed request (the window refreshes); `tick` each second while the
    // request has not ended (the window polls it).
    NetworkOperationFollower(std::shared_ptr<TimerService> timers, std::function<void()> changed,
                             std::function<void()> tick, QObject* parent);
    ~NetworkOperationFollower() override;

    const std::shared_ptr<NetworkOperation>& operation() const { return _operation; }
    // Releases the request followed so far, then follows this one, polled while it has not ended.
    void follow(std::shared_ptr<NetworkOperation> operation);
    // Stops the poll and disposes of the request.
    void release();
    // Stops the poll only, once the request has ended.
    void stopPolling() { _pollTimer.reset(); }

private:
    void planPoll();

    std::shared_ptr<TimerService> _timers;
    std::function<void()> _changed;
    std::function<void()> _tick;
    std::shared_ptr<NetworkOperation> _operation;
    QMetaObject::Connection _operationChanged;
    std::unique_ptr<OneShotTimer> _pollTimer;
};

} // namespace tlr
