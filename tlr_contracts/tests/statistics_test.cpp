/*
 * Checks which queries StatisticsRange::fromQuery accepts and what it makes of them. A table of
 * named rows drives the parameterised test: each row changes some keys of one valid base query,
 * and the outcome must be either no exception or one exact DomainError. Two plain tests then cover
 * the values that stand in for missing keys and the form that toQuery writes. The cases share no
 * mutable state, so they can run in any order.
 */
#include "tlr_contracts/statistics.h"

#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using namespace tlr;

namespace {

using Map = std::map<std::string, std::string>;

// A valid range of 31 days with the optional keys left out. It is built afresh on each call, so
// one case's edits can't reach another.
Map base() {
    return {{"from", "2025-03-01T00:00:00.000Z"}, {"to", "2025-04-01T00:00:00.000Z"}};
}

struct Row {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    Map changes;
    bool accepted;
};

// Limits are tested from both sides: a span of exactly 1860 days passes and one microsecond more
// fails; offsets of 840 and -840 pass while 841 and -841 fail. 2025-03-01T01:00:00+01:00 passes
// because it is the base's own start written with an offset.
class StatisticsRangeBounds : public testing::TestWithParam<Row> {};

TEST_P(StatisticsRangeBounds, ReadsOrRefuses) {
    Map query = base();
    for (const auto& [key, value] : GetParam().changes) {
        // A map entry can't say that its key is missing, so this marker removes the key from the
        // base; other values replace or add one.
        if (value == "<absent>") {
            query.erase(key);
        } else {
            query[key] = value;
        }
    }
    if (GetParam().accepted) {
        EXPECT_NO_THROW(StatisticsRange::fromQuery(query));
        return;
    }
    try {
        StatisticsRange::fromQuery(query);
        // Reached only when fromQuery returned without throwing. An exception other than
        // DomainError passes the catch below and GoogleTest reports it as a failure.
        ADD_FAILURE() << "accepted";
    } catch (const DomainError& error) {
        // Every refused row expects this same code and text, whichever key is at fault, so a
        // change of wording must be made here too.
        EXPECT_EQ(error.code(), "invalid_statistics_range");
        EXPECT_EQ(error.message(), "Choisissez une période valide de cinq ans maximum, un regroupement et un seuil de "
                                   "stock positif ou nul.");
        EXPECT_FALSE(error.retryable());
    }
}

// 1860 days after 2020-01-01T00:00:00Z is 2025-02-03T00:00:00Z.
INSTANTIATE_TEST_SUITE_P(
    Table, StatisticsRangeBounds,
    testing::Values(
        Row{"FromEqualToTo", {{"to", "2025-03-01T00:00:00.000Z"}}, false},
        Row{"OneMicrosecond", {{"to", "2025-03-01T00:00:00.000001Z"}}, true},
        Row{"ToBeforeFrom", {{"to", "2025-02-28T00:00:00.000Z"}}, false},
        Row{"Exactly1860Days", {{"from", "2020-01-01T00:00:00.000Z"}, {"to", "2025-02-03T00:00:00.000Z"}}, true},
        Row{"OneMicrosecondMore", {{"from", "2020-01-01T00:00:00.000Z"}, {"to", "2025-02-03T00:00:00.000001Z"}}, false},
        Row{"FromIn1999Utc", {{"from", "1999-12-31T23:00:00.000Z"}}, false},
        Row{"FromIn1999ByOffset", {{"from", "2000-01-01T00:30:00+01:00"}}, false},
        Row{"FromFirstOf2000", {{"from", "2000-01-01T00:00:00.000Z"}, {"to", "2000-02-01T00:00:00Z"}}, true},
        Row{"LastInstantOf2100", {{"from", "2100-06-01T00:00:00.000Z"}, {"to", "2100-12-31T23:59:59.999Z"}}, true},
        Row{"ToIn2101", {{"from", "2100-06-01T00:00:00.000Z"}, {"to", "2101-01-01T00:00:00.000Z"}}, false},
        Row{"ZonelessFrom", {{"from", "2025-03-01T00:00:00"}}, false}, Row{"ZonelessTo", {{"to", "2025-04-01"}}, false},
        Row{"OffsetConvertedToUtc", {{"from", "2025-03-01T01:00:00+01:00"}}, true},
        Row{"FromAbsent", {{"from", "<absent>"}}, false}, Row{"ToNotATime", {{"to", "demain"}}, false},
        Row{"Offset840", {{"offset_minutes", "840"}}, true}, Row{"OffsetMinus840", {{"offset_minutes", "-840"}}, true},
        Row{"Offset841", {{"offset_minutes", "841"}}, false},
        Row{"OffsetMinus841", {{"offset_minutes", "-841"}}, false},
        Row{"OffsetBlanksAround", {{"offset_minutes", " 60 "}}, true},
        Row{"OffsetNotInteger", {{"offset_minutes", "1.5"}}, false},
        Row{"OffsetEmpty", {{"offset_minutes", ""}}, false},
        Row{"OffsetHuge", {{"offset_minutes", "99999999999999999999"}}, false},
        Row{"ThresholdZero", {{"low_stock_milli", "0"}}, true},
        Row{"ThresholdMax", {{"low_stock_milli", "9000000000"}}, true},
        Row{"ThresholdMinusOne", {{"low_stock_milli", "-1"}}, false},
        Row{"ThresholdAboveMax", {{"low_stock_milli", "9000000001"}}, false},
        Row{"ThresholdText", {{"low_stock_milli", "cinq"}}, false}, Row{"BucketWeek", {{"bucket", "week"}}, true},
        Row{"BucketMonth", {{"bucket", "month"}}, true}, Row{"BucketCapital", {{"bucket", "Day"}}, false},
        Row{"BucketYear", {{"bucket", "year"}}, false},
        Row{"OtherKeysIgnored", {{"register_id", "r-1"}, {"customer_page", "x"}}, true}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// Unlike from, whose absence is refused in the table above, these three keys may be missing and
// then take fixed values.
TEST(StatisticsRange, DefaultsForMissingKeys) {
    const auto range = StatisticsRange::fromQuery(base());
    EXPECT_EQ(range.bucket(), "day");
    EXPECT_EQ(range.offsetMinutes(), 0);
    EXPECT_EQ(range.lowStockMilli(), 5000);
}

TEST(StatisticsRange, QueryFormInOrderAndRoundTrip) {
    // std::map sorts its keys, so the order written here is lost before fromQuery sees it.
    const auto range = StatisticsRange::fromQuery(Map{{"from", "2025-03-03T23:00:00+00:00"},
                                                      {"to", "2025-03-10T23:00:00.000001Z"},
                                                      {"bucket", "week"},
                                                      {"offset_minutes", "-300"},
                                                      {"low_stock_milli", "12000"}});
    // The +00:00 offset comes back as Z and whole seconds gain three decimals, while the odd
    // microsecond in the upper bound keeps all six.
    const StatisticsRange::Query expected = {{"from", "2025-03-03T23:00:00.000Z"},
                                             {"to", "2025-03-10T23:00:00.000001Z"},
                                             {"bucket", "week"},
                                             {"offset_minutes", "-300"},
                                             {"low_stock_milli", "12000"}};
    EXPECT_EQ(range.toQuery(), expected);
    // Reading the written form back must lose nothing, the microsecond included.
    EXPECT_EQ(StatisticsRange::fromQuery(range.toQuery()), range);
}

} // namespace
