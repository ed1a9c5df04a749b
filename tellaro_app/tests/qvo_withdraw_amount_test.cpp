// The withdrawal amount's rule: the typed text read strictly and compared with the wallet's bounds as exact
// decimals.

#include "tellaro_app/workspace/finance/qvo_withdraw_amount.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// One row of the table. The bounds are raw json, so a row can give them as an integer, a double or
// even a string, and an empty sent means the amount is refused.
struct AmountCase {
    const char* name;
    QString typed;
    json minimum;
    json balance;
    std::optional<QString> sent;
};

// Carries no state of its own; it only gives TEST_P access to the row.
class WithdrawAmount : public testing::TestWithParam<AmountCase> {};

// A single equality covers both outcomes: an accepted amount must match its normalised text
// exactly, and a refused one must be an empty optional, not an empty string.
TEST_P(WithdrawAmount, IsSentNormalisedOrRefused) {
    const AmountCase& row = GetParam();
    EXPECT_EQ(qvoWithdrawAmount(row.typed, row.minimum, row.balance), row.sent);
}

const std::optional<QString> kRefused;

// Normalising trims the text and turns the comma into a point, but keeps trailing zeros: "500.00"
// is sent as typed. The digit limits hold apart from the bounds: thirteen integer digits are
// refused under a balance of 1e15, while twelve pass at exactly 1e11. Both bounds are inclusive.
// Each name becomes part of the test's name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Amounts, WithdrawAmount,
    testing::Values(AmountCase{"decimalComma", QStringLiteral(" 15000,5 "), 500, 20000.75, QStringLiteral("15000.5")},
                    AmountCase{"spaceBetweenGroups", QStringLiteral("15 000"), 500, 20000.75, kRefused},
                    AmountCase{"noDigitBeforeTheSeparator", QStringLiteral(".5"), 0, 20000.75, kRefused},
                    AmountCase{"sign", QStringLiteral("+5"), 0, 20000.75, kRefused},
                    AmountCase{"exponent", QStringLiteral("1e3"), 0, 20000.75, kRefused},
                    AmountCase{"sevenDecimals", QStringLiteral("5.1234567"), 0, 20000.75, kRefused},
                    AmountCase{"sixDecimals", QStringLiteral("5.123456"), 0, 20000.75, QStringLiteral("5.123456")},
                    AmountCase{"thirteenIntegerDigits", QStringLiteral("1000000000000"), 0, 1e15, kRefused},
                    AmountCase{"zeroEvenWithAZeroMinimum", QStringLiteral("0"), 0, 20000.75, kRefused},
                    AmountCase{"arabicIndicDigits", QString::fromUtf8("١٢"), 0, 20000.75, kRefused},
                    AmountCase{"fullWidthDigits", QString::fromUtf8("１２"), 0, 20000.75, kRefused},
                    AmountCase{"equalToTheBalance", QStringLiteral("20000.75"), 500, 20000.75,
                               QStringLiteral("20000.75")},
                    AmountCase{"equalToTheMinimum", QStringLiteral("500.00"), 500, 20000.75, QStringLiteral("500.00")},
                    AmountCase{"belowTheMinimum", QStringLiteral("499.999999"), 500, 20000.75, kRefused},
                    AmountCase{"aboveTheBalance", QStringLiteral("20000.750001"), 500, 20000.75, kRefused},
                    AmountCase{"minimumAboveTheBalance", QStringLiteral("700"), 800, 600, kRefused},
                    // As doubles both texts read the same number; as decimals the typed one is above the balance.
                    AmountCase{"aboveTheBalanceOnlyBeyondDoublePrecision", QStringLiteral("123456789012.123451"), 0,
                               123456789012.12345, kRefused},
                    AmountCase{"balanceWrittenWithAnExponent", QStringLiteral("100000000000"), 0, 1e11,
                               QStringLiteral("100000000000")},
                    AmountCase{"balanceNotANumber", QStringLiteral("5"), 0, "20000", kRefused}),
    [](const testing::TestParamInfo<AmountCase>& row) { return std::string(row.param.name); });

// The result is -1, 0 or 1, or empty when either text can't be read. "1.5e+3" and "1500" are equal
// because the exponent moves the point three places before the values are compared.
TEST(WithdrawAmountDecimals, CompareExactlyWhateverTheirWriting) {
    EXPECT_EQ(qvoCompareDecimals("1.5e+3", "1500"), 0);
    EXPECT_EQ(qvoCompareDecimals("1500.000", "1.5E3"), 0);
    EXPECT_EQ(qvoCompareDecimals("2E-7", "0.0000002"), 0);
    EXPECT_EQ(qvoCompareDecimals("0.0000003", "2e-7"), 1);
    EXPECT_EQ(qvoCompareDecimals("-5", "0"), -1);
    EXPECT_EQ(qvoCompareDecimals("-0", "0"), 0);
    EXPECT_EQ(qvoCompareDecimals("-5", "-4"), -1);
    // A plain text comparison would put "99" after "100"; the value decides here.
    EXPECT_EQ(qvoCompareDecimals("99", "100"), -1);
    // An exponent without digits makes the whole text unreadable instead of counting as 1.
    EXPECT_EQ(qvoCompareDecimals("1e", "1"), std::nullopt);
    EXPECT_EQ(qvoCompareDecimals("", "1"), std::nullopt);
    // The double nearest to both texts is one and the same.
    ASSERT_EQ(123456789012.123451, 123456789012.12345);
    // The bounds reach the comparison as text, so this text has to keep the short decimal form:
    // 0.1 must not turn into a long binary expansion.
    EXPECT_EQ(qvoNumberText(json(0.1)), std::optional<std::string>("0.1"));
    EXPECT_EQ(qvoNumberText(json(15000.5)), std::optional<std::string>("15000.5"));
    EXPECT_EQ(qvoNumberText(json(15000)), std::optional<std::string>("15000"));
    // Large doubles come out with an exponent, which is why the comparison has to read that form.
    EXPECT_EQ(qvoNumberText(json(1e20)), std::optional<std::string>("1e+20"));
    EXPECT_EQ(qvoNumberText(json("1")), std::nullopt);
}

} // namespace
