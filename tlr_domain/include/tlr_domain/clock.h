#pragma once

#include <QDateTime>
#include <QTimeZone>
#include <cstdint>
#include <memory>

namespace tlr {

// Every rule that depends on time reads it here, so that tests can pin the instant and the zone.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time, UTC, in microseconds since the Unix epoch.
    virtual std::int64_t nowUtcMicros() const = 0;
    // A monotonic reading in microseconds; only differences between two readings mean anything.
    virtual std::int64_t monotonicMicros() const = 0;
    // The zone in which local times (a shop's day, a time written without a zone) are read.
    virtual QTimeZone localZone() const = 0;

    std::int64_t nowUtcMillis() const { return nowUtcMicros() / 1000; }
    QDateTime nowUtc() const;
    QDateTime nowLocal() const;
    // The same instant in the clock's local zone.
    QDateTime toLocal(const QDateTime& instant) const;
    // A wall time with no zone of its own, read in the clock's local zone.
    QDateTime fromLocal(QDate date, QTime time) const;
};

class SystemClock final : public Clock {
public:
    std::int64_t nowUtcMicros() const override;
    std::int64_t monotonicMicros() const override;
    QTimeZone localZone() const override;

    static std::shared_ptr<const Clock> shared();
};

// Microseconds since the epoch of a QDateTime (any zone), and back to UTC.
std::int64_t toUtcMicros(const QDateTime& instant);
QDateTime fromUtcMicros(std::int64_t micros);

} // namespace tlr
