/*
 * Checks how a sale's payment method, total and tendered amount become a settlement, first from
 * raw JSON values and then from typed ones. A table drives the JSON path: a row holds either the
 * expected settlement or the code and message of the expected DomainError, and the loop picks its
 * branch by which of the two is present. The typed path goes through Settlement::record and is
 * compared with the same kind of value.
 */
#include "test_support/printers.h"
#include "tlr_contracts/settlement.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>
#include <optional>

using nlohmann::json;
using namespace tlr;

namespace tlr {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Settlement for a failed comparison to print readable amounts.
void PrintTo(const Settlement& s, std::ostream* os) {
    *os << "{" << s.paymentStatus << ", collected " << s.collectedXof << ", change " << s.changeXof << "}";
}
} // namespace tlr

namespace {

struct SettlementRow {
    const char* name;
    // The three inputs are json rather than typed values so that rows can hold the wrong type,
    // such as the method 1, the total 5000.0 or the tendered text "5000".
    json payment;
    json total;
    json tendered;
    bool credit;
    // Expected outcome: a settlement, or the code and message of the failure.
    std::optional<Settlement> settles;
    // Both stay null in rows that settle, because the loop reads them only when settles is empty.
    // A row that fails has to give both.
    const char* code = nullptr;
    const char* message = nullptr;
};

// Both amounts have the same type, so swapping them compiles. The collected amount comes first:
// 6000 tendered for 5000 is settled("confirmed", 5000, 1000).
Settlement settled(const char* status, std::int64_t collected, std::int64_t change) {
    return {status, collected, change};
}

} // namespace

TEST(Settlement, DocumentSettlementMatrix) {
    const char* shortCash = "Le montant reçu est inférieur au total.";
    // An empty {} in the settles column means failure. Cash never collects more than the total; on
    // credit, 2000 of 5000 is "partial" and nothing at all is "unpaid". The ceiling of
    // 9'000'000'000'000 is itself accepted, and one more is refused. The floats 5000.0 and 0.0 are
    // refused although they equal whole numbers.
    const SettlementRow rows[] = {
        {"cashExact", "cash", 5000, 5000, false, settled("confirmed", 5000, 0)},
        {"cashWithChange", "cash", 5000, 6000, false, settled("confirmed", 5000, 1000)},
        {"cashShortNoCredit", "cash", 5000, 4999, false, {}, "cash_insufficient", shortCash},
        {"cashNothingNoCredit", "cash", 5000, 0, false, {}, "cash_insufficient", shortCash},
        {"cashShortOnCredit", "cash", 5000, 2000, true, settled("partial", 2000, 0)},
        {"cashNothingOnCredit", "cash", 5000, 0, true, settled("unpaid", 0, 0)},
        {"cashOverOnCredit", "cash", 5000, 7000, true, settled("confirmed", 5000, 2000)},
        {"mobileMoneyIgnoresTendered", "mobile_money", 5000, 9000, false, settled("pending_verification", 0, 0)},
        {"cardIgnoresTendered", "card", 5000, 100, true, settled("pending_verification", 0, 0)},
        {"unpaidOnCredit", "unpaid", 5000, 0, true, settled("unpaid", 0, 0)},
        // The total of a credit sale is not examined.
        {"unpaidTotalNotExamined", "unpaid", 0, 0, true, settled("unpaid", 0, 0)},
        {"unpaidWithoutCredit", "unpaid", 5000, 0, false, {}, "unsupported_payment", "Paiement non pris en charge."},
        {"unpaidWithMoney",
         "unpaid",
         5000,
         1,
         true,
         {},
         "invalid_tendered",
         "Un achat à crédit ne comporte pas de montant reçu."},
        {"unpaidWithFloatZero",
         "unpaid",
         5000,
         0.0,
         true,
         {},
         "invalid_tendered",
         "Un achat à crédit ne comporte pas de montant reçu."},
        {"unknownMethod", "cheque", 5000, 0, true, {}, "unsupported_payment", "Moyen de paiement non pris en charge."},
        {"methodNotTrimmed",
         " cash",
         5000,
         5000,
         true,
         {},
         "unsupported_payment",
         "Moyen de paiement non pris en charge."},
        {"methodNotText", 1, 5000, 5000, true, {}, "unsupported_payment", "Moyen de paiement non pris en charge."},
        {"totalZero", "cash", 0, 0, true, {}, "invalid_total", "Valeur invalide : total."},
        {"totalAboveCeiling", "card", 9'000'000'000'001, 0, false, {}, "invalid_total", "Valeur invalide : total."},
        {"totalAtCeiling", "cash", 9'000'000'000'000, 9'000'000'000'000, false,
         settled("confirmed", 9'000'000'000'000, 0)},
        {"totalFloat", "cash", 5000.0, 5000, false, {}, "invalid_total", "Valeur invalide : total."},
        {"tenderedNegative", "cash", 5000, -1, true, {}, "invalid_tendered", "Valeur invalide : tendered."},
        // Card payments still check the tendered amount's range although they ignore its value.
        {"tenderedAboveCeilingCard",
         "card",
         5000,
         9'000'000'000'001,
         false,
         {},
         "invalid_tendered",
         "Valeur invalide : tendered."},
        {"tenderedText", "cash", 5000, "5000", false, {}, "invalid_tendered", "Valeur invalide : tendered."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.settles) {
            // A DomainError thrown here is not caught in the loop, so it fails the test and the
            // rows after it do not run.
            EXPECT_EQ(documentSettlement(row.payment, row.total, row.tendered, row.credit), *row.settles);
            continue;
        }
        try {
            documentSettlement(row.payment, row.total, row.tendered, row.credit);
            // Records the failure without throwing, so the loop goes on with the next row.
            ADD_FAILURE() << "settled instead of failing";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), row.code);
            EXPECT_EQ(e.message(), row.message);
            EXPECT_FALSE(e.retryable());
        }
    }
}

// The arguments are the credit flag, the method, the tendered amount and then the total: 10'000
// tendered for 7'500 collects 7'500 and gives 2'500 back.
TEST(Settlement, RecordTakesTheEnumeration) {
    EXPECT_EQ(Settlement::record(false, PaymentMethod::cash, 10'000, 7'500), settled("confirmed", 7'500, 2'500));
    EXPECT_EQ(Settlement::record(true, PaymentMethod::mobileMoney, 0, 7'500), settled("pending_verification", 0, 0));
    EXPECT_THROW(Settlement::record(false, PaymentMethod::cash, 1, 7'500), DomainError);
}
