/*
 * Reads the parameters of a statistics request into a checked StatisticsRange and writes such a
 * range back as parameters. The list form of fromQuery folds its pairs into a map and hands over
 * to the map form, which does the checking. Each refused parameter ends in refuse(), so the caller
 * sees one error code whatever was wrong.
 */
#include "tlr_contracts/statistics.h"

#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"

#include <QTimeZone>

#include <charconv>
#include <optional>
#include <string_view>

namespace tlr {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

[[noreturn]] void refuse() {
    throw DomainError("invalid_statistics_range",
                      "Choisissez une période valide de cinq ans maximum, un regroupement et un seuil de stock "
                      "positif ou nul.");
}

// The UTC calendar year of an instant (proleptic Gregorian, floor division for instants before 1970).
std::int64_t utcYear(std::int64_t micros) {
    // Division truncates toward zero, so one microsecond before 1970 gives day 0 with a negative
    // remainder. The correction makes it day -1, that is 1969-12-31.
    std::int64_t days = micros / kMicrosPerDay;
    if (micros % kMicrosPerDay < 0) {
        --days;
    }
    // Moves the origin to 1 March of year 0, which puts the leap day at the end of each counted
    // year. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306,
    // month 1, and the result is 1600 + 369 + 1 = 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<std::int64_t>(days - era * 146097);
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Counted years start in March, so January and February belong to the next calendar year.
    return yoe + era * 400 + (month <= 2);
}

// A decimal integer, optionally signed, blanks around it ignored.
std::optional<std::int64_t> integer(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    // from_chars takes a minus sign but no plus, so the plus is removed here. Without the second
    // test "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12a" stops at the letter and is refused, as is a number
    // that overflows int64.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The default stands in only for a missing key. A key that is present with an empty value yields
// that empty text, which integer() refuses.
std::string valueOf(const std::map<std::string, std::string>& query, const char* key, const char* absent) {
    const auto found = query.find(key);
    return found == query.end() ? std::string(absent) : found->second;
}

} // namespace

StatisticsRange::Query StatisticsRange::toQuery() const {
    return {{"from", isoUtcText(_from)},
            {"to", isoUtcText(_to)},
            {"bucket", _bucket},
            {"offset_minutes", std::to_string(_offsetMinutes)},
            {"low_stock_milli", std::to_string(_lowStockMilli)}};
}

StatisticsRange StatisticsRange::fromQuery(const Query& query) {
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : query) {
        // The first occurrence of a key counts, as a query string reader would take it.
        map.emplace(key, value);
    }
    return fromQuery(map);
}

StatisticsRange StatisticsRange::fromQuery(const std::map<std::string, std::string>& query) {
    // Zone-less texts come back with hasZone false whatever zone reads them; UTC keeps the reading total.
    const QTimeZone utc = QTimeZone::utc();
    const auto from = parseIsoTime(valueOf(query, "from", ""), utc);
    const auto to = parseIsoTime(valueOf(query, "to", ""), utc);
    if (!from || !to || !from->hasZone || !to->hasZone) {
        refuse();
    }
    if (from->utcMicros >= to->utcMicros) {
        refuse();
    }
    // Since from lies before to, these two tests place both ends in the UTC years 2000 to 2100.
    if (utcYear(from->utcMicros) < 2000 || utcYear(to->utcMicros) > 2100) {
        refuse();
    }
    // The years are already bounded, so this subtraction cannot overflow.
    if (to->utcMicros - from->utcMicros > maxSpanMicros) {
        refuse();
    }
    const std::string bucket = valueOf(query, "bucket", "day");
    if (bucket != "day" && bucket != "week" && bucket != "month") {
        refuse();
    }
    const auto offset = integer(valueOf(query, "offset_minutes", "0"));
    if (!offset || *offset < -maxOffsetMinutes || *offset > maxOffsetMinutes) {
        refuse();
    }
    const auto threshold = integer(valueOf(query, "low_stock_milli", "5000"));
    if (!threshold || *threshold < 0 || *threshold > maxLowStockMilli) {
        refuse();
    }
    StatisticsRange range;
    range._from = from->utcMicros;
    range._to = to->utcMicros;
    range._bucket = bucket;
    range._offsetMinutes = static_cast<int>(*offset);
    range._lowStockMilli = *threshold;
    return range;
}

} // namespace tlr
