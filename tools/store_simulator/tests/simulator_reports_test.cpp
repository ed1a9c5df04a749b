// The statistics and stock history reports of the simulator: figures computed from the sales it received,
// the range refused as the register refuses it, the permission, and the register an employee may not choose.

#include "simulator_fixture.h"

#include <QUrl>

#include <array>
#include <map>

namespace tlr::test {
namespace {

using nlohmann::json;

// Pushes known sales into a simulator and compares its reports with figures worked out in the test
// from the catalogue and the quantities sold. The queries come from today(), which gives the
// current UTC day with the usual options, and pass through this function, which joins the pairs
// with '&' and percent-encodes the values but not the keys. Some tests change a default by its
// position in that list, so its order is part of the contract. The reports cover sales, stock
// movements and stock alerts, then who may read them and for which register.
std::string encoded(const std::vector<std::pair<std::string, std::string>>& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        text += (text.empty() ? "" : "&") + key + "=" +
                QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
    }
    return text;
}

// The period runs from the last UTC midnight to the next, exactly one day. Positions matter: tests
// overwrite index 2, the bucket, and index 4, the stock threshold, so a new default belongs at the
// end. Extras are appended and do not replace, so a key already present would be sent twice.
std::vector<std::pair<std::string, std::string>> today(std::vector<std::pair<std::string, std::string>> extra = {}) {
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t day = 86'400'000'000;
    std::vector<std::pair<std::string, std::string>> query = {{"from", isoUtcText((now / day) * day)},
                                                              {"to", isoUtcText((now / day + 1) * day)},
                                                              {"bucket", "day"},
                                                              {"offset_minutes", "0"},
                                                              {"low_stock_milli", "5000"}};
    for (auto& entry : extra) {
        query.push_back(std::move(entry));
    }
    return query;
}

TEST_F(SimulatorTest, TheReportsCountTheSalesReceivedOnce) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const json capabilities = bootstrap(reg).at("capabilities");
    // A client learns from these flags which reports it may offer, so they must be on before the
    // reports are worth testing.
    for (const char* name : {"statistics", "statistics_customer_filters", "stock_history", "product_lifecycle"}) {
        EXPECT_EQ(capabilities.at(name), true) << name;
    }
    const json items = catalog(reg);
    const json rice = items.at(0);
    const std::int64_t price = rice.at("unit_price_xof").get<std::int64_t>();
    for (int quantity : {1, 2, 3}) {
        const json body = saleBody(reg, json::array({line(rice, quantity * 1000)}));
        // Built once and pushed twice: both pushes answer 200, but the event must count once.
        // Counted twice, the sales would give 12 units below instead of 1 + 2 + 3 = 6.
        const json env = envelope(body, *reg.keys);
        ASSERT_EQ(push(reg, env).status, 200);
        // The same event again changes nothing.
        ASSERT_EQ(push(reg, env).status, 200);
    }
    const ApiReply stats = reg.api->get("/reports/statistics?" + encoded(today()));
    ASSERT_EQ(stats.status, 200) << stats.raw;
    const json& data = stats.data();
    EXPECT_EQ(data.at("summary").at("sale_count"), 3);
    EXPECT_EQ(data.at("summary").at("sales_xof"), 6 * price);
    EXPECT_EQ(data.at("summary").at("units_milli"), 6000);
    EXPECT_EQ(data.at("top_products").at(0).at("variant_id"), rice.at("variant_id"));
    EXPECT_EQ(data.at("top_products").at(0).at("quantity_milli"), 6000);
    // A one-day period cut into buckets of a day leaves a single point, which must carry the whole
    // total.
    EXPECT_EQ(data.at("series").size(), 1u);
    EXPECT_EQ(data.at("series").at(0).at("sales_xof"), 6 * price);
    EXPECT_EQ(data.at("register_filter").at("can_choose"), true);

    const ApiReply history = reg.api->get("/reports/stock-history?" +
                                          encoded(today({{"stock_variant_id", rice.at("variant_id").get<std::string>()},
                                                         {"stock_kind", "all"},
                                                         {"stock_page", "1"}})));
    ASSERT_EQ(history.status, 200) << history.raw;
    const json& moves = history.data();
    ASSERT_EQ(moves.at("items").size(), 3u);
    EXPECT_EQ(moves.at("total"), 3);
    // Newest first, each balance the stock after that sale.
    const std::int64_t now = product(reg, rice.at("variant_id").get<std::string>()).at("physical_milli");
    // The last sale pushed, of three units, comes first. Its balance is the present stock, since
    // nothing moved afterwards.
    EXPECT_EQ(moves.at("items").at(0).at("delta_milli"), -3000);
    EXPECT_EQ(moves.at("items").at(0).at("balance_milli"), now);
    // The oldest entry is the sale of one unit; the two and three units sold later were still on
    // the shelf then, hence 5000 more than now. Starting from 50000, the balances would run 49000,
    // 47000, 44000.
    EXPECT_EQ(moves.at("items").at(2).at("balance_milli"), now + 5000);
    EXPECT_EQ(moves.at("summary").at("sold_milli"), 6000);
    // The opening stock precedes all three sales, so the 6000 sold are added back.
    EXPECT_EQ(moves.at("summary").at("opening_milli"), now + 6000);
    EXPECT_EQ(moves.at("summary").at("closing_milli"), now);
    EXPECT_EQ(moves.at("balance_basis"), "physical_stock");

    // Refused as the register would refuse it.
    auto broken = today();
    // Index 2 is the bucket. Only its capital letter is wrong, so the value is matched exactly and
    // not corrected.
    broken[2].second = "Day";
    const ApiReply refused = reg.api->get("/reports/statistics?" + encoded(broken));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.errorCode(), "invalid_statistics_range");
}

// The stock figures follow the shop's own stock: a product of the numbered catalogue with 1 to 4 units is low
// against a threshold of 5, and so is one that a sale brought under it; the alerts list them, and the counts
// add up to the active references. A threshold of 0 counts none of them low.
TEST_F(SimulatorTest, TheStockAlertsFollowTheShopsOwnStock) {
    auto sim = start({"--extra-products", "120"});
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    // An independent count to hold against the report. Available means physical less reserved;
    // zero or below is out, above zero but strictly under the threshold is low, and inactive
    // products are skipped. At a threshold of 5000, a product with 5000 is healthy and one with
    // 4000 is low; at 0 nothing can be low.
    const auto count = [](const json& products, std::int64_t threshold) {
        std::int64_t out = 0, low = 0, active = 0;
        for (const auto& p : products) {
            if (!p.value("active", false)) {
                continue;
            }
            ++active;
            const std::int64_t available =
                p.value("physical_milli", std::int64_t{0}) - p.value("reserved_milli", std::int64_t{0});
            if (available <= 0) {
                ++out;
            } else if (available < threshold) {
                ++low;
            }
        }
        return std::array<std::int64_t, 3>{out, low, active};
    };
    // One unit of the first product with 5 units left takes it under the threshold.
    json five;
    for (const auto& p : catalog(reg)) {
        if (p.value("physical_milli", 0) == 5000 && !p.value("track_units", false)) {
            five = p;
            break;
        }
    }
    // Still null if the catalogue had no such product, in which case there would be nothing to
    // sell across the threshold.
    ASSERT_TRUE(five.is_object());
    ASSERT_EQ(push(reg, envelope(saleBody(reg, json::array({line(five, 1000)})), *reg.keys)).status, 200);

    // Read again after the sale, so that the expected counts include the unit just sold.
    const json products = catalog(reg);
    // The catalogue pages may repeat a product with a newer snapshot: the last one counts.
    std::map<std::string, json> latest;
    for (const auto& p : products) {
        // Assigning by variant id lets a later snapshot replace an earlier one; counting both
        // would inflate the totals.
        latest[p.at("variant_id").get<std::string>()] = p;
    }
    json shown = json::array();
    for (const auto& [id, p] : latest) {
        shown.push_back(p);
    }
    for (const auto& [threshold, text] :
         std::vector<std::pair<std::int64_t, std::string>>{{5000, "5000"}, {0, "0"}, {50000, "50000"}}) {
        SCOPED_TRACE(text);
        auto query = today();
        // Index 4 is the threshold, sent as text; the number beside it in the pair feeds the
        // test's own count.
        query[4].second = text;
        const ApiReply stats = reg.api->get("/reports/statistics?" + encoded(query));
        ASSERT_EQ(stats.status, 200) << stats.raw;
        const json& stock = stats.data().at("stock");
        const auto [out, low, active] = count(shown, threshold);
        EXPECT_EQ(stock.at("out_of_stock_count"), out);
        EXPECT_EQ(stock.at("low_stock_count"), low);
        EXPECT_EQ(stock.at("product_count"), active);
        // The three groups must not overlap or leave a product out, so together they make up the
        // active products.
        EXPECT_EQ(stock.at("out_of_stock_count").get<std::int64_t>() + stock.at("low_stock_count").get<std::int64_t>() +
                      stock.at("healthy_count").get<std::int64_t>(),
                  active);
        const json& alerts = stats.data().at("stock_alerts");
        // The list stops at 50 entries while the counts do not, so the two agree only up to that
        // limit.
        EXPECT_EQ(alerts.size(), std::size_t(std::min<std::int64_t>(50, out + low)));
        for (const auto& alert : alerts) {
            // With a threshold of 0 the products out of stock are still listed; the floor of 1
            // lets their zero pass the strict comparison.
            EXPECT_LT(alert.at("available_milli").get<std::int64_t>(), std::max<std::int64_t>(threshold, 1));
        }
        if (threshold == 5000) {
            EXPECT_GE(low, 10) << "the numbered products hold 1 to 50 units";
            bool listed = false;
            for (const auto& alert : alerts) {
                listed = listed || alert.at("variant_id") == five.at("variant_id");
            }
            // A full list may have left this product out, so its absence only counts as a failure
            // below 50 entries.
            EXPECT_TRUE(listed || alerts.size() == 50u) << "the product the sale took under the threshold";
        }
    }
}

// Three codes, one for each workstation, since three registers are paired here. The first employee
// lacks the permission and is refused both reports. The second may read them but only for his own
// register, and the last user sees them all.
TEST_F(SimulatorTest, ReportsNeedTheirPermissionAndKeepAnEmployeeToHisRegister) {
    auto sim = start({"--pairing-codes", "3"});
    TestRegister cashier = pairAndLogin(*sim, sim->pairingCode(0), "moussa");
    const ApiReply forbidden = cashier.api->get("/reports/statistics?" + encoded(today()));
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.errorCode(), "forbidden");
    EXPECT_EQ(cashier.api->get("/reports/stock-history?" + encoded(today())).status, 403);

    TestRegister other = pairAndLogin(*sim, sim->pairingCode(1), "awa");
    TestRegister chief = pairAndLogin(*sim, sim->pairingCode(2), "salif");
    // Asking for another register is not an error: the answer is 200, and the filter shows that
    // the employee's own register was used instead.
    const ApiReply own = chief.api->get("/reports/statistics?" + encoded(today({{"register_id", other.deviceId}})));
    ASSERT_EQ(own.status, 200) << own.raw;
    const json& filter = own.data().at("register_filter");
    EXPECT_EQ(filter.at("can_choose"), false);
    EXPECT_EQ(filter.at("register_id"), chief.deviceId);
    ASSERT_EQ(filter.at("options").size(), 1u);
    EXPECT_EQ(filter.at("options").at(0).at("register_id"), chief.deviceId);

    const ApiReply manager = other.api->get("/reports/statistics?" + encoded(today()));
    ASSERT_EQ(manager.status, 200);
    // One option for each of the three workstations paired above. No register was asked for, so
    // the filter names none as chosen.
    EXPECT_EQ(manager.data().at("register_filter").at("options").size(), 3u);
    EXPECT_FALSE(manager.data().at("register_filter").contains("register_id"));
}

} // namespace
} // namespace tlr::test
