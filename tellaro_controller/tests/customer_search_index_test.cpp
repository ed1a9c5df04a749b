// The directory's search index: the answer of a search as the record-by-record predicate gives it, and an index
// built again after a reading folds only the customers that changed, taking the others over as they were.

#include "tellaro_controller/customer_search_index.h"

#include "tlr_contracts/customer_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tlr;
using nlohmann::json;

namespace {

json customer(const std::string& name, const std::string& phone, int purchases = 1) {
    const std::string key = phone.empty() ? "name:" + customerSearch(name) : "phone:" + phoneDigits(phone);
    return {{"key", key}, {"name", name}, {"phone", phone}, {"purchases", purchases}, {"total_xof", 1000 * purchases}};
}

std::vector<json> directory() {
    return {customer("Élodie Traoré", ""), customer("ELODIE", "76 00 11 22"), customer("Awa", "+226 70 12 34 56"),
            customer("Awa", ""), customer("Moussa Œuvre", "(70) 99.88-77")};
}

// The positions customerMatches keeps, record by record.
std::vector<int> matchedOneByOne(const std::vector<json>& customers, const QString& query) {
    std::vector<int> positions;
    for (std::size_t i = 0; i < customers.size(); ++i) {
        if (customerMatches(customers[i], query)) {
            positions.push_back(int(i));
        }
    }
    return positions;
}

struct Query {
    const char* name;
    const char* typed;
    std::vector<int> expected;
};

class CustomerSearchIndexQuery : public testing::TestWithParam<Query> {};

TEST_P(CustomerSearchIndexQuery, AnswersAsTheRecordByRecordMatch) {
    const std::vector<json> customers = directory();
    const CustomerSearchIndex index(customers);
    const QString typed = QString::fromUtf8(GetParam().typed);
    EXPECT_EQ(index.search(typed), GetParam().expected);
    EXPECT_EQ(index.search(typed), matchedOneByOne(customers, typed));
}

INSTANTIATE_TEST_SUITE_P(
    Queries, CustomerSearchIndexQuery,
    testing::Values(Query{"blank", "  ", {0, 1, 2, 3, 4}}, Query{"accents_and_case", "élo", {0, 1}},
                    Query{"accent_folded_in_the_name", "traore", {0}}, Query{"phone_text", "70 12", {2}},
                    Query{"phone_digits", "7012", {2}},
                    // Found neither in a folded name nor in a phone text: only through the digits 70 of a phone.
                    Query{"name_and_digits", "Awa 70", {2, 4}}, Query{"letters_never_read_digits", "awa", {2, 3}},
                    Query{"ligature", "oeuvre", {4}}, Query{"punctuated_phone", "998877", {4}},
                    Query{"nothing", "zz", {}}),
    [](const testing::TestParamInfo<Query>& row) { return std::string(row.param.name); });

// A reading after a sale: the customer who bought goes to the top with new figures, a new one arrives, one leaves.
// Only the two changed records are folded; every other entry is the very entry of the index before.
TEST(CustomerSearchIndexRebuild, FoldsOnlyTheCustomersThatChanged) {
    std::vector<json> customers;
    for (int i = 0; i < 200; ++i) {
        customers.push_back(customer("Client " + std::to_string(i), "70 " + std::to_string(100000 + i)));
    }
    const CustomerSearchIndex before(customers);
    EXPECT_EQ(before.folded(), customers.size());

    std::vector<json> after = customers;
    json bought = after[120];
    bought["purchases"] = 2;
    after.erase(after.begin() + 120);
    after.erase(after.begin() + 40); // Client 40 left the directory
    after.insert(after.begin(), bought);
    after.insert(after.begin() + 90, customer("Awa Nouvelle", ""));
    const CustomerSearchIndex index(after, &before);
    EXPECT_EQ(index.folded(), 2u);
    ASSERT_EQ(index.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(index.record(i), after[i]) << i;
    }
    // The entry of Client 7 (shifted down by one) and of Client 150 (back at its place) were taken over.
    EXPECT_EQ(&index.entry(8), &before.entry(7));
    EXPECT_EQ(&index.entry(150), &before.entry(150));
    EXPECT_EQ(index.search(QStringLiteral("client 120")), std::vector<int>{0});
    EXPECT_EQ(index.search(QStringLiteral("nouvelle")), std::vector<int>{90});
    for (const QString& query : {QStringLiteral("client 40"), QStringLiteral("100150"), QStringLiteral("awa")}) {
        EXPECT_EQ(index.search(query), matchedOneByOne(after, query)) << query.toStdString();
    }
}

} // namespace
