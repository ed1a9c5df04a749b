/*
 * Keeps a register's identity and progress as text values under keys in one SQLite table, and
 * refuses work when they disagree with what the caller presents. Binding stores the device and
 * epoch that the later clock checks compare against, so those checks fail on a database that was
 * never bound. A server sequence ahead of the stored one sets a persistent collision mark, which
 * nothing here clears and which blocks both clock functions from then on.
 */
#include "tlr_local_database/device_state.h"

#include "tlr_domain/domain_error.h"
#include "tlr_local_database/sql.h"

#include <algorithm>
#include <charconv>

namespace tlr::device_state {

namespace {

// A stored decimal integer; anything else (blank, sign only, trailing text, overflow) is empty.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes a leading minus but no plus sign or leading space, and stops at the first
    // character that does not fit: "12a" parses as 12 with ptr short of end, hence the comparison
    // below.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool lockedFor(SQLite::Database& db, std::string_view deviceId, std::string_view epoch) {
    const auto storedDevice = meta(db, kDeviceId);
    const auto storedEpoch = meta(db, kEpoch);
    const auto collision = meta(db, kSequenceCollision);
    return !storedDevice || *storedDevice != deviceId || !storedEpoch || *storedEpoch != epoch ||
           (collision && *collision == "1");
}

} // namespace

std::optional<std::string> meta(SQLite::Database& db, std::string_view key) {
    auto row = sql::selectOptional(db, "SELECT value FROM device_state WHERE key=?", {key});
    if (!row) {
        return std::nullopt;
    }
    return row->text("value");
}

// A value written again as it is stays untouched: refresh rounds hand the same cursors over again and again, and an
// update that changes nothing would still count as a write of the journal (and move its change counters).
void setMeta(SQLite::Database& db, std::string_view key, std::string_view value) {
    sql::exec(db,
              "INSERT INTO device_state(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value "
              "WHERE device_state.value IS NOT excluded.value",
              {key, value});
}

// Both identity checks come before the first write, so a mismatch changes nothing. Binding again
// with the same pair is harmless: the sequence starts at "0" only when absent, since resetting it
// would make checkServerSequence see the server ahead.
void bindDevice(SQLite::Database& db, std::string_view deviceId, std::string_view epoch) {
    sql::withTransaction(db, [&](SQLite::Database& d) {
        const auto storedDevice = meta(d, kDeviceId);
        if (storedDevice && *storedDevice != deviceId) {
            throw DomainError("database_device_mismatch",
                              "Cette base appartient à une autre caisse. Préservez-la avant toute réinstallation.");
        }
        const auto storedEpoch = meta(d, kEpoch);
        if (storedEpoch && *storedEpoch != epoch) {
            throw DomainError("server_epoch_changed",
                              "Identité de restauration différente. Réconciliation manuelle nécessaire.");
        }
        setMeta(d, kDeviceId, deviceId);
        setMeta(d, kEpoch, epoch);
        if (!meta(d, kSequence)) {
            setMeta(d, kSequence, "0");
        }
    });
}

void confirmOnlineClock(SQLite::Database& db, std::string_view deviceId, std::string_view epoch,
                        std::int64_t trustedUtcMicros) {
    sql::withTransaction(db, [&](SQLite::Database& d) {
        if (lockedFor(d, deviceId, epoch)) {
            throw DomainError("device_locked", "Cette caisse doit être récupérée avant utilisation.");
        }
        // Even backwards: this is how a register whose clock was set back gets going again.
        setMeta(d, kLastClockMs, std::to_string(millisOf(trustedUtcMicros)));
    });
}

void checkServerSequence(SQLite::Database& db, std::int64_t serverSequence) {
    if (storedSequence(db) >= serverSequence) {
        return;
    }
    // Written before the throw so that the lock outlasts this call; a caller that rolls back an
    // enclosing transaction on the exception would lose it. With 41 stored, a server at 41 passes
    // and one at 42 locks.
    setMeta(db, kSequenceCollision, "1");
    throw DomainError("restored_database_detected", "Le serveur connaît des ventes absentes de cette base. Caisse "
                                                    "bloquée pour récupération, sans recréer de droits.");
}

void checkEventClock(SQLite::Database& db, std::string_view deviceId, std::string_view epoch,
                     std::int64_t eventUtcMicros) {
    if (lockedFor(db, deviceId, epoch)) {
        throw DomainError("device_locked", "Identité locale incohérente. Réconciliation manuelle requise.");
    }
    const auto stored = meta(db, kLastClockMs);
    // A missing or unreadable clock counts as 0, whereas storedSequence throws on unreadable text.
    const std::int64_t last = stored ? parseDecimal(*stored).value_or(0) : 0;
    const std::int64_t now = millisOf(eventUtcMicros);
    if (now + kClockToleranceMs < last) {
        throw DomainError("clock_rollback", "L’horloge a reculé. Reconnectez cette caisse.");
    }
    // Keeping the larger value stops small backward steps, each within the tolerance, from adding
    // up to a long one.
    setMeta(db, kLastClockMs, std::to_string(std::max(last, now)));
}

std::int64_t storedSequence(SQLite::Database& db) {
    const auto stored = meta(db, kSequence);
    if (!stored) {
        return 0;
    }
    const auto value = parseDecimal(*stored);
    if (!value) {
        throw FormatError("the stored event sequence is not a decimal integer");
    }
    return *value;
}

// Rounds down, also below zero, where C++ division truncates towards zero: -1 gives quotient 0 and
// remainder -1, so the result is -1, while -1000 divides exactly and stays -1.
std::int64_t millisOf(std::int64_t utcMicros) {
    std::int64_t millis = utcMicros / 1000;
    if (utcMicros % 1000 < 0) {
        --millis;
    }
    return millis;
}

} // namespace tlr::device_state
