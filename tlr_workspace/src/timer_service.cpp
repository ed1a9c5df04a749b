#include "tlr_workspace/timer_service.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace tlr {
namespace {

Q_LOGGING_CATEGORY(lcTimers, "tlr.workspace")

class ClockTimer final : public OneShotTimer {
public:
    ClockTimer(std::shared_ptr<const Clock> clock, std::int64_t deadline, std::function<void()> fire)
        : _clock(std::move(clock)), _deadline(deadline), _fire(std::move(fire)) {
        _timer = new QTimer();
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(_timer, &QTimer::timeout, _timer, [this] { onTimeout(); });
        arm();
    }
    ~ClockTimer() override {
        *_alive = false;
        _timer->stop();
        // The planned call may drop its own handle; the Qt timer that is emitting then goes on the next turn.
        if (_firing) {
            _timer->deleteLater();
        } else {
            delete _timer;
        }
    }
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    void cancel() override {
        _timer->stop();
        _fire = nullptr;
    }
    bool pending() const override { return static_cast<bool>(_fire); }

private:
    void arm() {
        const std::int64_t left = std::max<std::int64_t>(0, _deadline - _clock->monotonicMicros());
        // Rounded up, so that the wake never comes before the deadline on the clock's own scale.
        _timer->start(static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 86'400'000)));
    }

    void onTimeout() {
        if (!_fire) {
            return;
        }
        if (_clock->monotonicMicros() < _deadline) {
            arm();
            return;
        }
        auto fire = std::move(_fire);
        _fire = nullptr;
        _firing = true;
        const auto alive = _alive;
        try {
            fire();
        } catch (const std::exception& e) {
            qCWarning(lcTimers) << "timer callback failed:" << e.what();
        } catch (...) {
            qCWarning(lcTimers) << "timer callback failed";
        }
        if (*alive) {
            _firing = false;
        }
    }

    std::shared_ptr<const Clock> _clock;
    std::int64_t _deadline;
    std::function<void()> _fire;
    QTimer* _timer = nullptr;
    bool _firing = false;
    // Cleared by the destructor, so that the end of a call that dropped its own handle touches nothing.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace

ClockTimerService::ClockTimerService(std::shared_ptr<const Clock> clock)
    : _clock(clock ? std::move(clock) : SystemClock::shared()) {}

std::unique_ptr<OneShotTimer> ClockTimerService::start(std::chrono::milliseconds delay, std::function<void()> fire) {
    const std::int64_t deadline = _clock->monotonicMicros() + std::max<std::int64_t>(0, delay.count()) * 1000;
    return std::make_unique<ClockTimer>(_clock, deadline, std::move(fire));
}

std::int64_t ClockTimerService::monotonicMicros() const {
    return _clock->monotonicMicros();
}

} // namespace tlr
