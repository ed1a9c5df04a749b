// The link's page request, its status and page readers, and the import time shown.

#include "tlr_workspace/qvo_link.h"

#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

// Covers the path from filters to a request address, then from the server's JSON to the items,
// covers and date on screen. The readers are strict about the overall shape and throw a
// DomainError, but treat absent or null optional parts as empty. Cover extraction is more lenient:
// it skips an order it cannot read instead of failing the page.
TEST(QvoLinkQuery, FiltersAreFormEncodedInTheirOrderWithEmptyValuesBare) {
    QvoOrderFilters filters;
    // The outer spaces are trimmed before encoding; inside, the space becomes a plus and the
    // literal plus becomes %2B.
    filters.search = QStringLiteral("  a b+c  ");
    // The empty order_status is written as a bare key without an equals sign, and still keeps its
    // place.
    EXPECT_EQ(qvoLinkPagePath("orders", 2, filters).toStdString(),
              "/integrations/solbury/orders?page=2&search=a+b%2Bc&order_status&order_kind=all&sort=date_desc"
              "&include_unavailable=false");
    filters.search = QStringLiteral("Café");
    filters.orderStatus = "on_hold";
    filters.includeUnavailable = true;
    EXPECT_EQ(qvoLinkPagePath("orders", 1, filters).toStdString(),
              "/integrations/solbury/orders?page=1&search=Caf%C3%A9&order_status=on_hold&order_kind=all"
              "&sort=date_desc&include_unavailable=true");
    // The order filters are still set here, yet a products request carries only the page number.
    EXPECT_EQ(qvoLinkPagePath("products", 3, filters).toStdString(), "/integrations/solbury/products?page=3");
}

TEST(QvoLinkDate, ReadsIsoTimesInTheGivenZoneAndWaitsOtherwise) {
    EXPECT_EQ(qvoLinkDate("2026-03-05T09:07Z", QTimeZone::utc()), "05/03/2026 à 09:07");
    // 09:07 at +01:00 is 08:07 in UTC; seconds and their fraction are not shown.
    EXPECT_EQ(qvoLinkDate("2026-03-05T09:07:30.250+01:00", QTimeZone::utc()), "05/03/2026 à 08:07");
    for (const nlohmann::json& value : {nlohmann::json(), nlohmann::json("hier"), nlohmann::json(12)}) {
        EXPECT_EQ(qvoLinkDate(value, QTimeZone::utc()), "En attente du premier import") << value.dump();
    }
}

TEST(QvoLinkReaders, AStatusOrPageOfTheWrongShapeIsInvalidData) {
    // In order: scopes as a string, images as an array, and a status that is not an object at all.
    for (const nlohmann::json& status :
         {nlohmann::json{{"scopes", "tout"}}, nlohmann::json{{"images", {1}}}, nlohmann::json::array()}) {
        try {
            (void)qvoCheckedLinkStatus(status);
            ADD_FAILURE() << status.dump();
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_json");
        }
    }
    // Null scopes and images count as empty objects.
    EXPECT_NO_THROW((void)qvoCheckedLinkStatus({{"scopes", nullptr}, {"images", nullptr}}));
    // A page without items is empty, but a single entry that is not an object rejects the whole
    // page.
    EXPECT_TRUE(qvoLinkItems({{"has_more", false}}).empty());
    EXPECT_THROW((void)qvoLinkItems({{"items", {{{"order_id", 1}}, 2}}}), DomainError);
}

TEST(QvoLinkReaders, TheCoversOfAnOrdersPageAreItsLines) {
    const std::vector<nlohmann::json> orders{{{"order_id", 1}, {"lines", {{{"name", "Riz"}}, {{"name", "Thé"}}}}},
                                             {{"order_id", 2}},
                                             {{"order_id", 3}, {"lines", nullptr}}};
    // The first order brings two lines and the other two bring none. For products the entries are
    // themselves the covers, hence three.
    EXPECT_EQ(qvoCoverProducts("orders", orders).size(), 2u);
    EXPECT_EQ(qvoCoverProducts("products", orders).size(), 3u);
    // An unreadable order adds no cover and leaves its neighbours' covers in.
    const std::vector<nlohmann::json> mixed{{{"order_id", 4}, {"lines", {"ligne", {{"name", "Riz"}}}}},
                                            {{"order_id", 5}, {"lines", {{"name", "objet"}}}},
                                            {{"order_id", 6}, {"lines", {{{"name", "Thé"}}}}}};
    // One bad line discards its whole order, including the readable Riz line of order 4. Order 5
    // has an object where the array of lines belongs, so only order 6 contributes.
    const auto covers = qvoCoverProducts("orders", mixed);
    ASSERT_EQ(covers.size(), 1u);
    EXPECT_EQ(covers[0].at("name"), "Thé");
}

} // namespace
} // namespace tlr
