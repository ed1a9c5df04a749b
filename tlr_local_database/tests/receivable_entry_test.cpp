// An open document kept as the entry its list reads: the amounts read from the entry are those read from the whole
// document (the same failures included), its texts are what the list shows, and the dashboard's sum over entries is
// the sum over the documents.

#include "test_support/domain_failure.h"
#include "test_support/printers.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/receivable_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tlr {
namespace {

using nlohmann::json;

// What an amount reading gives: its value, or the code it fails with.
std::string outcome(const std::function<std::int64_t()>& read) {
    std::string value;
    const test::DomainFailure failure = test::domainFailureOf([&] { value = std::to_string(read()); });
    return failure.code.empty() ? value : failure.code;
}

struct AmountCase {
    const char* name;
    json document;
    const char* paid;
    const char* due;
};

class EntryAmounts : public testing::TestWithParam<AmountCase> {};

TEST_P(EntryAmounts, AreReadAsFromTheWholeDocument) {
    const AmountCase& c = GetParam();
    json document = c.document;
    document["status"] = "consolidated";
    document["lines"] = json::array({{{"name", "Riz"}, {"quantity_milli", 1000}}});
    const ReceivableEntry entry = ReceivableEntry::of(document);
    EXPECT_EQ(outcome([&] { return entry.paid(); }), c.paid);
    EXPECT_EQ(outcome([&] { return entry.due(); }), c.due);
    EXPECT_EQ(outcome([&] { return documentPaid(document); }), c.paid);
    EXPECT_EQ(outcome([&] { return documentDue(document); }), c.due);
    // The entry made again from its own document form is the same entry.
    EXPECT_EQ(ReceivableEntry::of(entry.toJson()), entry);
}

INSTANTIATE_TEST_SUITE_P(
    ReceivableEntry, EntryAmounts,
    testing::Values(
        AmountCase{
            "PaidBeforeCollected", {{"total_xof", 5000}, {"paid_xof", 1000}, {"collected_xof", 5000}}, "1000", "4000"},
        AmountCase{"NullPaidFallsToCollected",
                   {{"total_xof", 5000}, {"paid_xof", nullptr}, {"collected_xof", 2000}},
                   "2000",
                   "3000"},
        AmountCase{"NothingPaid", {{"total_xof", 5000}}, "0", "5000"},
        AmountCase{"ZeroPaidIsPaid", {{"total_xof", 5000}, {"paid_xof", 0}, {"collected_xof", 5000}}, "0", "5000"},
        AmountCase{"NoTotal", {{"paid_xof", 100}}, "100", "invalid_total"},
        AmountCase{"TotalAsText", {{"total_xof", "5000"}}, "0", "invalid_total"},
        AmountCase{"TotalAsWholeFloat", {{"total_xof", 5000.0}}, "0", "invalid_total"},
        AmountCase{"TotalAsObject", {{"total_xof", {{"xof", 5000}}}}, "0", "invalid_total"},
        AmountCase{"PaidBeyondTotal", {{"total_xof", 100}, {"paid_xof", 200}}, "200", "invalid_balance"},
        AmountCase{"PaidBelowZero", {{"total_xof", 100}, {"paid_xof", -1}}, "invalid_paid", "invalid_paid"},
        AmountCase{"CollectedAboveTheCap",
                   {{"total_xof", 100}, {"collected_xof", 9'000'000'000'001}},
                   "invalid_paid",
                   "invalid_paid"}),
    [](const testing::TestParamInfo<AmountCase>& row) { return std::string(row.param.name); });

TEST(ReceivableEntryTest, HoldsTheTextsTheListShowsAndARequestOnlyWhenThereIsOne) {
    const json request = {{"operation_id", "op-1"}, {"amount_xof", 500}, {"method", "cash"}};
    const ReceivableEntry entry = ReceivableEntry::of({{"sale_id", "s-1"},
                                                       {"receipt_number", "FA-0001-00000042"},
                                                       {"document_type", "manual_invoice"},
                                                       {"customer_name", "Aïcha Traoré"},
                                                       {"status", "consolidated"},
                                                       {"total_xof", 5000},
                                                       {"pending_payment", request},
                                                       {"lines", json::array({{{"name", "Riz"}}})},
                                                       {"business_profile", {{"legal_name", "Boutique"}}}});
    EXPECT_EQ(entry.saleId(), "s-1");
    EXPECT_EQ(entry.receiptNumber(), "FA-0001-00000042");
    EXPECT_EQ(entry.documentType(), "manual_invoice");
    EXPECT_EQ(entry.customerName(), "Aïcha Traoré");
    EXPECT_EQ(entry.status(), "consolidated");
    EXPECT_EQ(entry.totalXof, 5000);
    EXPECT_TRUE(entry.paidXof.is_null());
    EXPECT_TRUE(entry.collectedXof.is_null());
    EXPECT_EQ(entry.pendingPayment, request);
    EXPECT_TRUE(entry.hasPendingPayment());
    EXPECT_TRUE(entry.consolidated());
    EXPECT_TRUE(entry.manualInvoice());
    EXPECT_EQ(entry.total(), 5000);

    // Texts held as anything but text read as empty, a request that is not an object as none.
    const ReceivableEntry odd = ReceivableEntry::of({{"sale_id", 12},
                                                     {"receipt_number", json::array({"FA"})},
                                                     {"customer_name", nullptr},
                                                     {"status", true},
                                                     {"total_xof", 12.5},
                                                     {"pending_payment", "pending"}});
    EXPECT_EQ(odd.toJson(), (json{{"total_xof", 12.5}}));
    EXPECT_FALSE(odd.hasPendingPayment());
    EXPECT_FALSE(odd.consolidated());
    EXPECT_EQ(odd.total(), std::nullopt);
    // Texts absent between others stay empty, each of the others is itself.
    const ReceivableEntry sparse = ReceivableEntry::of({{"sale_id", "s-2"}, {"customer_name", "Awa"}, {"status", "x"}});
    EXPECT_EQ(sparse.saleId(), "s-2");
    EXPECT_EQ(sparse.receiptNumber(), "");
    EXPECT_EQ(sparse.documentType(), "");
    EXPECT_EQ(sparse.customerName(), "Awa");
    EXPECT_EQ(sparse.status(), "x");
    EXPECT_NE(sparse, ReceivableEntry::of({{"sale_id", "s-2A"}, {"customer_name", "wa"}, {"status", "x"}}));
    // A document that is not an object holds nothing.
    EXPECT_EQ(ReceivableEntry::of(json::array({1, 2})), ReceivableEntry{});
}

TEST(ReceivableEntryTest, TheUnpaidSumOverEntriesIsTheSumOverTheirDocuments) {
    const std::vector<json> documents = {
        {{"document_type", "manual_invoice"}, {"total_xof", 5000}, {"paid_xof", 1300}},
        {{"document_type", "manual_invoice"}, {"total_xof", 700}, {"collected_xof", 0}},
        {{"document_type", "stock_sale"}, {"total_xof", 9999}, {"paid_xof", 0}},
        // Not counted, even though its balance does not add up: only the invoices are summed.
        {{"document_type", "stock_sale"}, {"total_xof", 1}, {"paid_xof", 2}},
    };
    const auto entriesOf = [](const std::vector<json>& held) {
        std::vector<SharedReceivable> entries;
        for (const json& document : held) {
            entries.push_back(std::make_shared<const ReceivableEntry>(ReceivableEntry::of(document)));
        }
        return entries;
    };
    EXPECT_EQ(catalog_cache::invoiceUnpaid(entriesOf(documents)), 3700 + 700);
    EXPECT_EQ(catalog_cache::invoiceUnpaid(entriesOf(documents)), catalog_cache::invoiceUnpaid(documents));
    // An invoice whose balance does not add up fails the sum, as it fails the sum over the documents.
    std::vector<json> refused = documents;
    refused.push_back({{"document_type", "manual_invoice"}, {"total_xof", 100}, {"paid_xof", 200}});
    const test::DomainFailure failure =
        test::domainFailureOf([&] { catalog_cache::invoiceUnpaid(entriesOf(refused)); });
    EXPECT_EQ(failure.code, "invalid_balance");
    EXPECT_EQ(failure.code, test::domainFailureOf([&] { catalog_cache::invoiceUnpaid(refused); }).code);
}

} // namespace
} // namespace tlr
