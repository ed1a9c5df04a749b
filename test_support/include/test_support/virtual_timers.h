#pragma once

// Virtual time for the workspace's timers: nothing fires until the test moves time on, and then every timer
// that falls due fires in deadline order (planning order among equal deadlines), also timers planned by a
// callback meanwhile. Header-only, for the test executables that link tlr_workspace.

#include "test_support/test_clock.h"
#include "tlr_workspace/timer_service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tlr::test {

class VirtualTimers final : public TimerService {
public:
    // Moves `clock`'s monotonic time with its own, when given.
    explicit VirtualTimers(std::shared_ptr<TestClock> clock = nullptr) : _state(std::make_shared<State>()) {
        _state->clock = std::move(clock);
    }

    std::unique_ptr<OneShotTimer> start(std::chrono::milliseconds delay, std::function<void()> fire) override {
        const std::int64_t id = ++_state->serial;
        const std::int64_t due = _state->now + std::max<std::int64_t>(0, delay.count()) * 1000;
        _state->planned.emplace(std::make_pair(due, id), std::move(fire));
        _state->delays.push_back(delay);
        return std::make_unique<Handle>(_state, due, id);
    }
    std::int64_t monotonicMicros() const override { return _state->now; }

    // Moves virtual time on, firing what falls due.
    void advance(std::chrono::milliseconds by) {
        const std::int64_t end = _state->now + by.count() * 1000;
        while (!_state->planned.empty() && _state->planned.begin()->first.first <= end) {
            auto first = _state->planned.begin();
            const std::int64_t due = first->first.first;
            auto fire = std::move(first->second);
            _state->planned.erase(first);
            moveTo(due);
            fire();
        }
        moveTo(end);
    }
    // Runs time on to the next planned call and fires it; false when nothing is planned.
    bool fireNext() {
        if (_state->planned.empty()) {
            return false;
        }
        advance(std::chrono::milliseconds((_state->planned.begin()->first.first - _state->now + 999) / 1000));
        return true;
    }
    // The wait of the next planned call from now, if any.
    std::optional<std::chrono::milliseconds> nextDelay() const {
        if (_state->planned.empty()) {
            return std::nullopt;
        }
        return std::chrono::milliseconds((_state->planned.begin()->first.first - _state->now) / 1000);
    }
    std::size_t pendingCount() const { return _state->planned.size(); }
    // Every delay asked for, in planning order.
    const std::vector<std::chrono::milliseconds>& delays() const { return _state->delays; }

private:
    struct State {
        std::shared_ptr<TestClock> clock;
        std::int64_t now = 1'000'000'000;
        std::int64_t serial = 0;
        std::map<std::pair<std::int64_t, std::int64_t>, std::function<void()>> planned;
        std::vector<std::chrono::milliseconds> delays;
    };

    class Handle final : public OneShotTimer {
    public:
        Handle(std::shared_ptr<State> state, std::int64_t due, std::int64_t id)
            : _state(std::move(state)), _key(due, id) {}
        ~Handle() override { cancel(); }
        void cancel() override { _state->planned.erase(_key); }
        bool pending() const override { return _state->planned.contains(_key); }

    private:
        std::shared_ptr<State> _state;
        std::pair<std::int64_t, std::int64_t> _key;
    };

    void moveTo(std::int64_t micros) {
        if (micros <= _state->now) {
            return;
        }
        if (_state->clock) {
            _state->clock->advanceMonotonic(micros - _state->now);
        }
        _state->now = micros;
    }

    std::shared_ptr<State> _state;
};

} // namespace tlr::test
