/*
 * Gives code that takes a Clock two microsecond counters that stand still until a test sets or
 * advances them. The counters are atomic, so other threads may read the times while the test moves
 * them.
 */
#pragma once

#include "tlr_domain/clock.h"

#include <QDateTime>
#include <QTimeZone>
#include <atomic>

namespace tlr::test {

// A clock the test moves by hand; wall and monotonic time move independently.
class TestClock final : public Clock {
public:
    explicit TestClock(std::int64_t utcMicros = 1'780'000'000'000'000, QTimeZone zone = QTimeZone::utc())
        : _utc(utcMicros), _zone(std::move(zone)) {}

    std::int64_t nowUtcMicros() const override { return _utc.load(); }
    std::int64_t monotonicMicros() const override { return _mono.load(); }
    QTimeZone localZone() const override { return _zone; }

    void setUtc(const QDateTime& instant) { _utc = toUtcMicros(instant); }
    void setUtcMicros(std::int64_t micros) { _utc = micros; }
    void advanceWall(std::int64_t micros) { _utc += micros; }
    void advanceMonotonic(std::int64_t micros) { _mono += micros; }
    // Both clocks, as real time passing.
    void advance(std::int64_t micros) {
        _utc += micros;
        _mono += micros;
    }
    void setZone(QTimeZone zone) { _zone = std::move(zone); }

private:
    std::atomic<std::int64_t> _utc;
    // Equals the start value of VirtualTimers, which adds its own steps here when given this
    // clock, so a fresh pair starts in step.
    std::atomic<std::int64_t> _mono{1'000'000'000};
    QTimeZone _zone;
};

} // namespace tlr::test
