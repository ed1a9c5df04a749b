#pragma once

#include "tlr_domain/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tlr {

// One planned call. Cancelled when the handle goes; a fired or cancelled timer does nothing more.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    virtual void cancel() = 0;
    // Planned and neither fired nor cancelled.
    virtual bool pending() const = 0;
};

// Makes one-shot timers measured on a clock's monotonic time, so that a wall clock set back or forward never
// stretches or shortens a wait. The workspace's polls and pauses are planned here, and tests replace the
// service with one that moves virtual time (test_support's VirtualTimers).
//
// The call runs on the event loop of the thread that planned it; it must not throw.
class TimerService {
public:
    virtual ~TimerService() = default;
    virtual std::unique_ptr<OneShotTimer> start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Monotonic microseconds of the service's clock (only differences mean anything).
    virtual std::int64_t monotonicMicros() const = 0;
};

// Over Qt's event loop and the clock: a timer that Qt wakes early waits on for what the clock still lacks.
class ClockTimerService final : public TimerService {
public:
    explicit ClockTimerService(std::shared_ptr<const Clock> clock);
    std::unique_ptr<OneShotTimer> start(std::chrono::milliseconds delay, std::function<void()> fire) override;
    std::int64_t monotonicMicros() const override;

private:
    std::shared_ptr<const Clock> _clock;
};

} // namespace tlr
