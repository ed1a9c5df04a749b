#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tlr {

// The period, grouping, zone offset and low-stock threshold of one statistics report request. Every range
// read with fromQuery holds its bounds, so a range that could not be read back is never sent.
class StatisticsRange {
public:
    // The query keys in the order they are written.
    using Query = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::int64_t maxSpanMicros = 1860LL * 24 * 3600 * 1'000'000; // 1860 days of 24 hours
    static constexpr int maxOffsetMinutes = 840;
    static constexpr std::int64_t maxLowStockMilli = 9'000'000'000;

    // Times in microseconds since the epoch, UTC.
    std::int64_t from() const { return _from; }
    std::int64_t to() const { return _to; }
    const std::string& bucket() const { return _bucket; }
    int offsetMinutes() const { return _offsetMinutes; }
    std::int64_t lowStockMilli() const { return _lowStockMilli; }

    // "from", "to", "bucket", "offset_minutes", "low_stock_milli", in that order.
    Query toQuery() const;

    // Reads query parameters (other keys ignored). Missing "bucket", "offset_minutes" and "low_stock_milli"
    // read "day", 0 and 5000. Times must carry "Z" or an offset. Any broken bound fails with the one
    // DomainError "invalid_statistics_range".
    static StatisticsRange fromQuery(const std::map<std::string, std::string>& query);
    static StatisticsRange fromQuery(const Query& query);

    bool operator==(const StatisticsRange&) const = default;

private:
    StatisticsRange() = default;

    std::int64_t _from = 0;
    std::int64_t _to = 0;
    std::string _bucket;
    int _offsetMinutes = 0;
    std::int64_t _lowStockMilli = 0;
};

} // namespace tlr
