/*
 * Converts between ISO 8601 text and microseconds since 1970 in UTC. Parsing walks the text once
 * with a Reader, checks the ranges, then takes one of two routes: text with a zone is computed by
 * plain integer calendar arithmetic, and text without one is resolved by Qt in the zone the caller
 * supplies. Formatting goes the other way with the inverse calendar function and writes UTC with a
 * final Z.
 */
#include "tlr_contracts/iso_time.h"

#include <QDateTime>
#include <cstdio>

namespace tlr {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the very end. January and February
    // therefore belong to the previous year: 1970-01-01 is handled as a day of 1969.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, with the same March-based year. Day 0 gives doe 135080, yoe 369, doy
// 306 and mp 10, which becomes 1 January, and the year moves on by one to 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The month must already be within 1 to 12, since it indexes the table directly.
int daysInMonth(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

class Reader {
public:
    explicit Reader(std::string_view text) : _text(text) {}

    bool atEnd() const { return _pos == _text.size(); }
    // The end of the text reads as a NUL, so accept and isDigit can be called there without a
    // bounds test.
    char peek() const { return atEnd() ? '\0' : _text[_pos]; }
    bool accept(char c) {
        if (peek() == c) {
            ++_pos;
            return true;
        }
        return false;
    }
    // Exactly `count` ASCII digits.
    bool digits(std::size_t count, int& out) {
        // On failure neither the position nor out changes, because both are written after the last
        // digit has passed.
        if (_text.size() - _pos < count) {
            return false;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = _text[_pos + i];
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        _pos += count;
        out = value;
        return true;
    }
    bool isDigit() const { return peek() >= '0' && peek() <= '9'; }
    void skip() { ++_pos; }

private:
    std::string_view _text;
    std::size_t _pos = 0;
};

} // namespace

// Accepts a date alone, or a date with hours and minutes, optional seconds and fraction, and an
// optional zone. Any leftover character makes the whole text invalid. hasZone tells the caller
// whether the text itself fixed the instant or localZone had to.
std::optional<IsoTime> parseIsoTime(std::string_view text, const QTimeZone& localZone) {
    Reader r(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (!r.digits(4, year) || !r.accept('-') || !r.digits(2, month) || !r.accept('-') || !r.digits(2, day)) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth is called, as that function relies on it.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    IsoTime result;
    std::int64_t offsetSeconds = 0;
    if (!r.atEnd()) {
        if (!(r.accept('T') || r.accept('t') || r.accept(' '))) {
            return std::nullopt;
        }
        if (!r.digits(2, hour) || !r.accept(':') || !r.digits(2, minute)) {
            return std::nullopt;
        }
        if (r.accept(':')) {
            if (!r.digits(2, second)) {
                return std::nullopt;
            }
            if (r.accept('.') || r.accept(',')) {
                if (!r.isDigit()) {
                    return std::nullopt;
                }
                std::int64_t scale = 100'000;
                while (r.isDigit()) {
                    // The first six digits count and later ones are dropped, because scale reaches
                    // 0: ".5" gives 500000 and ".1234567" gives 123456.
                    fraction += (r.peek() - '0') * scale;
                    scale /= 10;
                    r.skip();
                }
            }
        }
        // A leap second written as 60 is refused here.
        if (hour > 23 || minute > 59 || second > 59) {
            return std::nullopt;
        }
        if (r.accept('Z') || r.accept('z')) {
            result.hasZone = true;
        } else if (r.peek() == '+' || r.peek() == '-') {
            const bool negative = r.peek() == '-';
            r.skip();
            int offsetHours = 0, offsetMinutes = 0;
            if (!r.digits(2, offsetHours)) {
                return std::nullopt;
            }
            if (!r.atEnd()) {
                // The colon is optional, so "+02", "+0230" and "+02:30" are all read, but "+02:"
                // fails for want of minutes.
                r.accept(':');
                if (!r.digits(2, offsetMinutes)) {
                    return std::nullopt;
                }
            }
            if (offsetHours > 23 || offsetMinutes > 59) {
                return std::nullopt;
            }
            // The offset is later subtracted: 12:00 at +02:30 is 9000 seconds ahead, hence 09:30
            // UTC.
            offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (negative ? -1 : 1);
            result.hasZone = true;
        }
        if (!r.atEnd()) {
            return std::nullopt;
        }
    }
    if (result.hasZone) {
        const std::int64_t seconds =
            daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
        result.utcMicros = seconds * kMicrosPerSecond + fraction;
        return result;
    }
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), localZone);
    if (!local.isValid()) {
        return std::nullopt;
    }
    // Qt was given whole seconds, so the fraction is added back here at full microsecond
    // precision.
    result.utcMicros = local.toSecsSinceEpoch() * kMicrosPerSecond + fraction;
    return result;
}

std::string isoUtcText(std::int64_t utcMicros) {
    std::int64_t seconds = utcMicros / kMicrosPerSecond;
    std::int64_t micros = utcMicros % kMicrosPerSecond;
    // Division truncates toward zero, so instants before 1970 leave a negative remainder that must
    // borrow from the next unit. For -1 this gives 999999 microseconds in second -1, then second
    // 86399 of day -1: 1969-12-31T23:59:59.999999Z.
    if (micros < 0) {
        micros += kMicrosPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 0, day = 0;
    civilFromDays(days, year, month, day);
    char buffer[64];
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>(secondOfDay / 60 % 60);
    const int second = static_cast<int>(secondOfDay % 60);
    // Three decimals are written when they lose nothing, and six otherwise. The width of the text
    // therefore varies with the value.
    if (micros % 1000 == 0) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(year),
                      month, day, hour, minute, second, static_cast<int>(micros / 1000));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%06dZ", static_cast<long long>(year),
                      month, day, hour, minute, second, static_cast<int>(micros));
    }
    return buffer;
}

} // namespace tlr
