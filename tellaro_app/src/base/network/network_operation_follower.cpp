/*
 * Follows one request at a time: its changed signal is forwarded to the window, and a chain of
 * one-second one-shot timers drives the window's poll until the request is terminal or released.
 */
#include "network_operation_follower.h"

#include <QPointer>

namespace tlr {

NetworkOperationFollower::NetworkOperationFollower(std::shared_ptr<TimerService> timers, std::function<void()> changed,
                                                   std::function<void()> tick, QObject* parent)
    : QObject(parent), _timers(std::move(timers)), _changed(std::move(changed)), _tick(std::move(tick)) {}

NetworkOperationFollower::~NetworkOperationFollower() {
    release();
}

void NetworkOperationFollower::follow(std::shared_ptr<NetworkOperation> operation) {
    release();
    _operation = std::move(operation);
    _operationChanged = connect(_operation.get(), &NetworkOperation::changed, this, [this] { _changed(); });
    if (!_operation->terminal()) {
        planPoll();
    }
}

void NetworkOperationFollower::release() {
    _pollTimer.reset();
    // Cut before the dispose, so that a change signalled while disposing does not reach the
    // window.
    if (_operationChanged) {
        disconnect(_operationChanged);
    }
    if (_operation) {
        _operation->dispose();
        _operation.reset();
    }
}

void NetworkOperationFollower::planPoll() {
    // The tick may destroy this follower or release its request, hence the test before the call
    // and again after it.
    QPointer<NetworkOperationFollower> self(this);
    _pollTimer = _timers->start(std::chrono::seconds(1), [self] {
        if (!self) {
            return;
        }
        self->_tick();
        // Each tick plans the next while the request is followed.
        if (self && self->_operation && !self->_operation->terminal()) {
            self->planPoll();
        }
    });
}

} // namespace tlr
