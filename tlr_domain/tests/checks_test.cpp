/*
 * Tests the value checks, quantities, payment methods and text helpers, mostly with tables of
 * inputs and expected outcomes. The run helper turns a returned string or a thrown DomainError
 * into one Outcome, so accepted and refused rows go through the same assertions; other tables
 * catch the error themselves. An empty expected message skips the message comparison in the text
 * and identifier tables, but marks an accepted input in the quantity table.
 */
#include "test_support/printers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/payment_method.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

struct Outcome {
    std::string value;   // expected result when code is empty
    std::string code;    // expected failure code
    std::string message; // expected failure message
};

// Catches DomainError and its subclasses only. Any other exception leaves the helper and fails the
// test, so it cannot pass for an expected refusal.
template <typename F> Outcome run(F&& f) {
    try {
        return {f(), "", ""};
    } catch (const DomainError& e) {
        return {"", e.code(), e.message()};
    }
}

} // namespace

TEST(DomainError, TextFormIsCodeColonMessage) {
    const DomainError e("invalid_json", "Les données reçues sont dans un format incorrect.", true);
    EXPECT_STREQ(e.what(), "invalid_json: Les données reçues sont dans un format incorrect.");
    EXPECT_TRUE(e.retryable());
    const ApiFailure api("x", "Le serveur a refusé cette opération.", false, 409);
    EXPECT_EQ(api.statusCode(), 409);
    // Binding by reference keeps the object whole and shows that a handler for DomainError also
    // receives an ApiFailure with its code intact.
    const DomainError& asBase = api;
    EXPECT_EQ(asBase.code(), "x");
}

struct RequiredTextRow {
    const char* name;
    json value;
    // Limit in UTF-16 units, applied to the text as given: "  abc  " has 7 units and fails a limit
    // of 5, although only 3 remain after trimming.
    int max;
    Outcome expected;
};

class RequiredTextTest : public ::testing::TestWithParam<RequiredTextRow> {};

TEST_P(RequiredTextTest, Row) {
    const auto& row = GetParam();
    const Outcome got = run([&] { return requiredText(row.value, "name", row.max); });
    EXPECT_EQ(got.code, row.expected.code);
    EXPECT_EQ(got.value, row.expected.value);
    if (!row.expected.message.empty()) {
        EXPECT_EQ(got.message, row.expected.message);
    }
}

// Wrong type, excessive length and nothing left after trimming all give this same failure. The
// "name" in the code and message is the field name passed to requiredText.
const Outcome kMissingName{"", "invalid_name", "Champ obligatoire ou invalide : name."};

INSTANTIATE_TEST_SUITE_P(
    Table, RequiredTextTest,
    ::testing::Values(RequiredTextRow{"trimmed", json("  abc  "), 200, {"abc", "", ""}},
                      RequiredTextRow{"lengthCountedBeforeTrim", json("  abc  "), 5, kMissingName},
                      RequiredTextRow{"blanksOnly", json("   "), 200, kMissingName},
                      RequiredTextRow{"noBreakSpaceIsTrimmed", json("\xC2\xA0" "abc\xC2\xA0"), 200, {"abc", "", ""}},
                      RequiredTextRow{"onlyNoBreakSpaces", json("\xC2\xA0\xC2\xA0"), 200, kMissingName},
                      // U+1F600 is two UTF-16 code units: four of them exceed a limit of 7.
                      RequiredTextRow{"utf16Units", json("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
                                      7, kMissingName},
                      RequiredTextRow{"number", json(5), 200, kMissingName},
                      RequiredTextRow{"list", json::array({"a"}), 200, kMissingName},
                      RequiredTextRow{"null", json(nullptr), 200, kMissingName}),
    [](const auto& p) { return std::string(p.param.name); });

struct CheckedIntRow {
    const char* name;
    json value;
    bool ok;
    // Read only when ok is true; the refused rows put 0 here as a filler.
    std::int64_t expected;
};

class CheckedIntTest : public ::testing::TestWithParam<CheckedIntRow> {};

TEST_P(CheckedIntTest, Row) {
    const auto& row = GetParam();
    if (row.ok) {
        EXPECT_EQ(checkedInt(row.value, "count"), row.expected);
    } else {
        try {
            checkedInt(row.value, "count");
            // Reached only if nothing was thrown. A try block is used instead of EXPECT_THROW
            // because the code, message and retry flag are checked as well.
            ADD_FAILURE() << "accepted";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_count");
            EXPECT_EQ(e.message(), "Valeur invalide : count.");
            EXPECT_FALSE(e.retryable());
        }
    }
}

// The JSON library stores 1.0 and 1e3 as floating point, so they are refused although their values
// are whole. The huge unsigned row lies above the signed 64-bit maximum of about 9.22e18;
// converted without a check it would turn negative.
INSTANTIATE_TEST_SUITE_P(Table, CheckedIntTest,
                         ::testing::Values(CheckedIntRow{"zero", json(0), true, 0},
                                           CheckedIntRow{"max", json(9'000'000'000'000), true, 9'000'000'000'000},
                                           CheckedIntRow{"aboveMax", json(9'000'000'000'001), false, 0},
                                           CheckedIntRow{"negative", json(-1), false, 0},
                                           CheckedIntRow{"wholeFloat", json(1.0), false, 0},
                                           CheckedIntRow{"float", json(1.5), false, 0},
                                           CheckedIntRow{"parsedExponent", json::parse("1e3"), false, 0},
                                           CheckedIntRow{"hugeUnsigned", json(std::uint64_t{18'000'000'000'000'000'000u}),
                                                         false, 0},
                                           CheckedIntRow{"text", json("7"), false, 0},
                                           CheckedIntRow{"null", json(nullptr), false, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CheckedInt, HonoursItsBounds) {
    // Both bounds are inclusive, so a range of 5 to 5 still accepts 5. The last case shows that
    // negative numbers pass once the lower bound allows them.
    EXPECT_EQ(checkedInt(json(5), "q", 5, 5), 5);
    EXPECT_THROW(checkedInt(json(4), "q", 5, 10), DomainError);
    EXPECT_EQ(checkedInt(json(-3), "q", -10, 0), -3);
}

TEST(UuidValue, Table) {
    struct Row {
        const char* input;
        Outcome expected;
    };
    const Outcome badId{"", "invalid_id", "Identifiant invalide : id."};
    // The first row shows that upper-case digits come back in lower case. The next three change
    // only the version digit (0, 9) or the variant digit (c). A 37-character text and an empty one
    // get the required-field message, while the underscore row keeps the length at 36 and so gets
    // the identifier message.
    const Row rows[] = {
        {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "", ""}},
        {"3f2504e0-4f89-01d3-9a0c-0305e82c3301", badId},
        {"3f2504e0-4f89-91d3-9a0c-0305e82c3301", badId},
        {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", badId},
        {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", {"", "invalid_id", "Champ obligatoire ou invalide : id."}},
        {"3f2504e0_4f89-41d3-9a0c-0305e82c3301", badId},
        {"", {"", "invalid_id", "Champ obligatoire ou invalide : id."}},
    };
    for (const auto& row : rows) {
        const Outcome got = run([&] { return uuidValue(json(row.input), "id"); });
        EXPECT_EQ(got.value, row.expected.value) << row.input;
        EXPECT_EQ(got.code, row.expected.code) << row.input;
        if (!row.expected.message.empty()) {
            EXPECT_EQ(got.message, row.expected.message) << row.input;
        }
    }
}

TEST(LineAmountXof, Table) {
    // The product is divided by 1000 and a half rounds up: 1 × 500 gives 0.5 and becomes 1, 1 ×
    // 499 gives 0.499 and becomes 0, and 1500 × 2500 gives exactly 3750.
    EXPECT_EQ(lineAmountXof(1, 500), 1);
    EXPECT_EQ(lineAmountXof(1, 499), 0);
    EXPECT_EQ(lineAmountXof(1500, 2500), 3750);
    EXPECT_EQ(lineAmountXof(0, 1000), 0);
    try {
        // The product is 8.1e22, and even after division by 1000 it is 8.1e19, beyond a signed
        // 64-bit integer. The call must report this rather than return a wrapped amount.
        lineAmountXof(9'000'000'000'000, 9'000'000'000);
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "amount_too_large");
        EXPECT_EQ(e.message(), "Le montant dépasse le plafond technique.");
    }
    // The JSON form refuses a zero second operand, and refuses 10.0 because of its floating-point
    // type.
    EXPECT_THROW(lineAmountXof(json(10), json(0)), DomainError);
    EXPECT_THROW(lineAmountXof(json(10.0), json(1000)), DomainError);
}

TEST(QuantityParse, Table) {
    const std::string shape = "Utilisez une quantité positive, avec 3 décimales au maximum.";
    const std::string range = "Valeur invalide : quantity.";
    struct Row {
        const char* input;
        std::int64_t milli;
        std::string message;
    };
    // "0" and "9999999.999" are well formed, so they fail on range: the second is 9999999999
    // thousandths against a maximum of 9000000000. "12345678" fails on shape at its eighth digit,
    // before any range test. The Arabic digit is refused because only the bytes '0' to '9' count
    // as digits.
    const Row rows[] = {
        {"1,5", 1500, ""},       {" 3 ", 3000, ""},   {"0.125", 125, ""},      {"9000000", 9'000'000'000, ""},
        {"0", 0, range},         {"0,000", 0, range}, {"9999999.999", 0, range}, {"1.2345", 0, shape},
        {"-1", 0, shape},        {"12345678", 0, shape}, {"1.", 0, shape},     {".5", 0, shape},
        {"1 000", 0, shape},     {"", 0, shape},      {"١", 0, shape},
        {"123456789012345678901234567890", 0, shape},
    };
    for (const auto& row : rows) {
        try {
            const Quantity q = Quantity::parse(row.input);
            // Catches a row that should have failed but parsed. The opposite mistake shows in the
            // handler, where a real message differs from the empty one expected.
            EXPECT_TRUE(row.message.empty()) << row.input;
            EXPECT_EQ(q.milli(), row.milli) << row.input;
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_quantity") << row.input;
            EXPECT_EQ(e.message(), row.message) << row.input;
        }
    }
}

TEST(Quantity, TextFormAndRange) {
    EXPECT_EQ(Quantity(1010).text(), "1.01");
    EXPECT_EQ(Quantity(2000).text(), "2");
    EXPECT_EQ(Quantity(125).text(), "0.125");
    EXPECT_EQ(Quantity(1500).text(), "1.5");
    // Goes through the static form, since the constructor refuses negatives. The magnitude,
    // 9223372036854775808, is one more than the signed maximum, so negating it as a signed number
    // would overflow.
    EXPECT_EQ(Quantity::text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775.808");
    EXPECT_THROW(Quantity(0), DomainError);
    EXPECT_THROW(Quantity(9'000'000'001), DomainError);
}

TEST(PaymentMethod, WireAndNames) {
    EXPECT_EQ(paymentMethodWire(PaymentMethod::mobileMoney), "mobile_money");
    EXPECT_EQ(paymentMethodFromWire("card"), PaymentMethod::card);
    EXPECT_EQ(paymentMethodFromWire("Cash"), std::nullopt);
    EXPECT_EQ(paymentMethodName(PaymentMethod::cash), "PaymentMethod.cash");
}

TEST(Text, Utf8ValidityAndTrim) {
    EXPECT_TRUE(isValidUtf8("é\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC3"));             // truncated
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));     // lone surrogate U+D800
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80")); // above U+10FFFF
    // U+3000 in front and U+FEFF behind take three bytes each in UTF-8, and both go along with the
    // ordinary spaces beside them.
    EXPECT_EQ(trimmedText(std::string_view("\xE3\x80\x80 x \xEF\xBB\xBF")), "x");
    EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2);
}
