/*
 * Pins down which ISO time texts parseIsoTime accepts and how isoUtcText writes them back. Both
 * sides meet in a count of microseconds since the epoch, and parsing also reports whether the text
 * named a zone.
 */
#include "tlr_contracts/iso_time.h"

#include <gtest/gtest.h>

using namespace tlr;

namespace {

// 2026-06-01T10:00:00Z in microseconds since the epoch.
constexpr std::int64_t kTen = 1'780'308'000'000'000;
constexpr std::int64_t kHour = 3'600'000'000;

} // namespace

TEST(IsoTime, Parsing) {
    // A fixed offset in seconds keeps the results independent of the machine's zone and of
    // daylight saving.
    const QTimeZone plusOne(3600);
    struct Row {
        const char* text;
        std::optional<std::int64_t> expected;
        bool hasZone;
    };
    // 12:00 at +02:00 and 07:30 at -02:30 are both 10:00 UTC. A bare date is local midnight, 23:00
    // UTC the day before, hence eleven hours less. Nine fraction digits are cut, not rounded:
    // .123456789 gives 123456.
    const Row rows[] = {
        {"2026-06-01T10:00:00Z", kTen, true},
        {"2026-06-01T10:00:00.000Z", kTen, true},
        {"2026-06-01t10:00:00z", kTen, true},
        {"2026-06-01 10:00:00Z", kTen, true},
        {"2026-06-01T10:00Z", kTen, true},
        {"2026-06-01T10:00:00.123456789Z", kTen + 123'456, true},
        {"2026-06-01T10:00:00,5Z", kTen + 500'000, true},
        {"2026-06-01T12:00:00+02:00", kTen, true},
        {"2026-06-01T12:00:00+0200", kTen, true},
        {"2026-06-01T07:30:00-02:30", kTen, true},
        {"2026-06-01T12:00:00+02", kTen, true},
        // Without a zone: a wall time of the local zone (here UTC+1).
        {"2026-06-01T11:00:00", kTen, false},
        {"2026-06-01", kTen - 11 * kHour, false},
        {"2024-02-29T00:00:00Z", 1'709'164'800'000'000, true},
        {"2026-02-29T00:00:00Z", std::nullopt, false},
        {"2026-02-30", std::nullopt, false},
        {"2026-13-01T00:00:00Z", std::nullopt, false},
        {"2026-06-01T24:00:00Z", std::nullopt, false},
        {"2026-06-01T10:60:00Z", std::nullopt, false},
        {"2026-06-01T10:00:00Z\n", std::nullopt, false},
        {" 2026-06-01T10:00:00Z", std::nullopt, false},
        {"2026-06-01T10:00:00.Z", std::nullopt, false},
        {"2026-06-01T10", std::nullopt, false},
        {"2026-06-01T10:00:00+2", std::nullopt, false},
        {"2026-6-1", std::nullopt, false},
        {"２０２６-06-01", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& row : rows) {
        const auto parsed = parseIsoTime(row.text, plusOne);
        // Stops on a mismatch, since the next lines dereference both optionals.
        ASSERT_EQ(parsed.has_value(), row.expected.has_value()) << row.text;
        if (parsed) {
            EXPECT_EQ(parsed->utcMicros, *row.expected) << row.text;
            EXPECT_EQ(parsed->hasZone, row.hasZone) << row.text;
        }
    }
}

TEST(IsoTime, UtcText) {
    EXPECT_EQ(isoUtcText(kTen), "2026-06-01T10:00:00.000Z");
    EXPECT_EQ(isoUtcText(kTen + 123'000), "2026-06-01T10:00:00.123Z");
    EXPECT_EQ(isoUtcText(kTen + 123'456), "2026-06-01T10:00:00.123456Z");
    EXPECT_EQ(isoUtcText(0), "1970-01-01T00:00:00.000Z");
    // Times before the epoch must round down to the earlier second, leaving a positive fraction of
    // 999999.
    EXPECT_EQ(isoUtcText(-1), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(parseIsoTime(isoUtcText(kTen + 7), QTimeZone::utc())->utcMicros, kTen + 7);
}
