/*
 * Derives calendar times from the few readings a Clock supplies, and implements those readings
 * with the system's clocks. nowLocal goes through nowUtc and toLocal, so a clock that overrides
 * the virtual methods governs them all.
 */
#include "tlr_domain/clock.h"

#include <chrono>

namespace tlr {

QDateTime Clock::nowUtc() const { return fromUtcMicros(nowUtcMicros()); }

QDateTime Clock::nowLocal() const { return toLocal(nowUtc()); }

QDateTime Clock::toLocal(const QDateTime& instant) const { return instant.toTimeZone(localZone()); }

QDateTime Clock::fromLocal(QDate date, QTime time) const { return QDateTime(date, time, localZone()); }

std::int64_t SystemClock::nowUtcMicros() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::monotonicMicros() const {
    using namespace std::chrono;
    // steady_clock never goes backwards, even when the wall clock is set.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

QTimeZone SystemClock::localZone() const { return QTimeZone::systemTimeZone(); }

std::shared_ptr<const Clock> SystemClock::shared() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::int64_t toUtcMicros(const QDateTime& instant) {
    // QDateTime keeps milliseconds only.
    return instant.toMSecsSinceEpoch() * 1000;
}

QDateTime fromUtcMicros(std::int64_t micros) {
    std::int64_t millis = micros / 1000;
    // Division truncates toward zero, so instants before 1970 need one step down: -1500 gives -1
    // with remainder -500, hence -2 ms.
    if (micros % 1000 < 0) {
        --millis;
    }
    return QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::utc());
}

} // namespace tlr
