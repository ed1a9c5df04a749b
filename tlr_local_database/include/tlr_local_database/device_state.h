#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The register's identity, event sequence, event clock and key/value metadata, kept in `device_state`.
// Synchronous functions over the connection; each one joins the caller's transaction when there is one.
namespace tlr::device_state {

inline constexpr std::string_view kDeviceId = "device_id";
inline constexpr std::string_view kEpoch = "epoch";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kSequenceCollision = "sequence_collision";
inline constexpr std::string_view kLastClockMs = "last_clock_ms";

// How far behind the latest accepted time an event may be and still be recorded.
inline constexpr std::int64_t kClockToleranceMs = 120'000;

std::optional<std::string> meta(SQLite::Database& db, std::string_view key);
void setMeta(SQLite::Database& db, std::string_view key, std::string_view value);

// Binds the journal to a register identity (its own transaction): "database_device_mismatch" for another
// device id, "server_epoch_changed" for another epoch; "sequence" starts at "0".
void bindDevice(SQLite::Database& db, std::string_view deviceId, std::string_view epoch);

// After a verified online sign-in: the journal must belong to this identity and not be locked
// ("device_locked"); "last_clock_ms" becomes the trusted time, even when that moves it back.
void confirmOnlineClock(SQLite::Database& db, std::string_view deviceId, std::string_view epoch,
                        std::int64_t trustedUtcMicros);

// Compares the stored sequence with the last one the server holds for this register. When the server is
// ahead, sets "sequence_collision" = "1" (outside any transaction: the flag must outlive the failure) and
// fails with "restored_database_detected".
void checkServerSequence(SQLite::Database& db, std::int64_t serverSequence);

// The first step of every recording transaction: identity and lock, then the clock rule (an event more than
// 120 s behind the latest accepted time fails "clock_rollback"); stores the later of the two times.
void checkEventClock(SQLite::Database& db, std::string_view deviceId, std::string_view epoch,
                     std::int64_t eventUtcMicros);

// The stored "sequence" (absent counts as 0). A value that is not a decimal integer is a FormatError.
std::int64_t storedSequence(SQLite::Database& db);

// Milliseconds since the epoch of a UTC time in microseconds, floored (also before 1970).
std::int64_t millisOf(std::int64_t utcMicros);

} // namespace tlr::device_state
