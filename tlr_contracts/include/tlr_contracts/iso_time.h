#pragma once

#include <QTimeZone>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlr {

struct IsoTime {
    std::int64_t utcMicros = 0;
    // False when the text carried no zone designator and was read in the local zone.
    bool hasZone = false;
};

// Reads an ISO-8601 time: "YYYY-MM-DD", optionally followed by "T" (or a space) and "HH:MM", ":SS" and a
// fraction of a second (digits beyond microseconds are dropped), optionally followed by "Z" or an offset
// "+HH:MM", "+HHMM", "+HH". A text without a zone designator is a wall time of `localZone`. Empty for any
// other text or a day or time that does not exist (no rolling of 30 February into March).
std::optional<IsoTime> parseIsoTime(std::string_view text, const QTimeZone& localZone);

// "2026-12-18T10:28:06.123Z": UTC with milliseconds, or six digits when the time carries microseconds.
std::string isoUtcText(std::int64_t utcMicros);

} // namespace tlr
