// The demo shop's marketplace subscription: its answers keep the register's contract, the checkout token is
// spent by one creation, commands answer once per operation id, and the demo payment page pays an order.

#include "simulator_fixture.h"

#include "tlr_contracts/qvo_subscription_data.h"

#include <httplib.h>

#include <numeric>
#include <optional>

using nlohmann::json;

namespace tlr::test {
namespace {

// Ends with a slash, so resource names are appended directly.
const std::string kW = "/integrations/solbury/workspace/";

// Tests read a resource, take its revision and expires_at, and send both back in the command that
// acts on it. The helpers use EXPECT rather than ASSERT because they return a value, which a fatal
// assertion does not allow.
class SimulatorSubscriptionTest : public SimulatorTest {
protected:
    // Fetches a resource and passes its data through the register's own contract check for that
    // kind, so each read in these tests also tests the contract. A reply other than 200 becomes an
    // empty object, and a later at() on it throws.
    json read(TestRegister& reg, const std::string& resource, const std::string& kind) {
        const ApiReply reply = reg.api->get(kW + resource);
        EXPECT_EQ(reply.status, 200) << resource << ": " << reply.raw;
        const json data = reply.status == 200 ? reply.data() : json::object();
        EXPECT_NO_THROW(qvoSubscriptionData(data, kind)) << resource;
        return data;
    }
    // The request is taken by value, so the caller's JSON stays free of the operation id. The
    // default id is drawn anew on each call; passing one explicitly repeats an operation. The
    // fixed creation time keeps such a repeat identical to the first sending.
    json command(TestRegister& reg, const std::string& action, json request, std::string operationId = newId()) {
        request["operation_id"] = operationId;
        request["created_at"] = "2026-12-18T10:00:00.000Z";
        const ApiReply reply = reg.api->post(kW + "command", {{"action", action}, {"request", request}});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.status == 200 ? reply.data() : json::object();
    }
    // Asks for a refreshed order, whose revision and expires_at the next command on it must carry.
    json order(TestRegister& reg, std::int64_t id) {
        return read(reg, "subscription-order?order_id=" + std::to_string(id) + "&refresh=1", "subscription-order");
    }
};

TEST_F(SimulatorSubscriptionTest, PlansOrdersCheckoutAndCommands) {
    auto sim = start({"--reset"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const ApiReply capabilities = reg.api->get(kW + "capabilities?refresh=1");
    ASSERT_EQ(capabilities.status, 200);
    // The service flag stands beside "scopes", the read and write grants inside it.
    EXPECT_EQ(capabilities.data().at("subscription_service"), true);
    EXPECT_FALSE(capabilities.data().at("scopes").contains("subscription_service"));
    EXPECT_EQ(capabilities.data().at("scopes").at("subscription_read"), true);

    // The starting plan is 1; the same read near the end of the free plan's steps expects 2, which
    // shows that the start took effect.
    EXPECT_EQ(read(reg, "subscription-summary", "subscription-summary").at("subscription").at("pack_id"), 1);
    EXPECT_EQ(read(reg, "subscription-packs", "subscription-packs").at("items").size(), 4u);
    // The catalogue's search "q" narrows the plans by title, whatever the letter case.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> searches{
        {"pro", {3, 4}}, {"MENSUEL", {4}}, {"d%C3%A9couverte", {2}}, {"inconnue", {}}};
    // The searches go into the address as written, so the accented letter is already
    // percent-encoded. A search without a match must still answer 200 with an empty list, since
    // read() expects that status.
    for (const auto& [q, ids] : searches) {
        const json page = read(reg, "subscription-packs?q=" + q, "subscription-packs");
        std::vector<std::int64_t> found;
        for (const auto& item : page.at("items")) {
            found.push_back(item.at("id").get<std::int64_t>());
        }
        EXPECT_EQ(found, ids) << q;
        EXPECT_EQ(page.at("has_more"), false) << q;
    }
    const json first = read(reg, "subscription-history", "subscription-history");
    // The history holds 25 entries: a full page of 20, then the remaining 5 behind next_before.
    ASSERT_EQ(first.at("items").size(), 20u);
    EXPECT_EQ(first.at("has_more"), true);
    // dump() writes the cursor as JSON text, which suits a query only because a number has no
    // quotes.
    const json second =
        read(reg, "subscription-history?before=" + first.at("next_before").dump(), "subscription-history");
    EXPECT_EQ(second.at("items").size(), 5u);
    EXPECT_EQ(second.at("has_more"), false);
    EXPECT_EQ(read(reg, "subscription-history?q=SO-1007", "subscription-history").at("items").size(), 1u);

    // The free plan: checkout, creation with its token (spent once), a start settled at once.
    const json pack = read(reg, "subscription-pack?pack_id=2&refresh=1", "subscription-pack");
    // Revision and expiry are copied from the plan just read, so the checkout refers to the terms
    // that were shown.
    const json quote = {{"pack_id", 2},
                        {"revision", pack.at("revision")},
                        {"expires_at", pack.at("expires_at")},
                        {"purpose", "subscribe"}};
    const ApiReply checkout = reg.api->post(kW + "subscription-checkout", quote);
    ASSERT_EQ(checkout.status, 200) << checkout.raw;
    const json checked = qvoSubscriptionCheckout(checkout.data());
    // The creation repeats the quote and adds the token from the checkout. The payment method
    // stays empty because this plan costs nothing.
    json create = quote;
    create["token"] = checked.at("token");
    create["payment_method"] = "";
    const std::string operation = newId();
    // The operation id is kept in a variable so that the next lines can tell two cases apart: the
    // same id returns the stored receipt, while a new id with the same token is rejected.
    const json created = command(reg, "subscription.create", create, operation);
    ASSERT_EQ(created.at("state"), "applied") << created.dump();
    EXPECT_EQ(command(reg, "subscription.create", create, operation), created) << "one receipt per operation id";
    // The rejection is carried in the state of the answer; command() still expects HTTP 200 for
    // it.
    EXPECT_EQ(command(reg, "subscription.create", create).at("state"), "rejected") << "the token was spent";
    const std::int64_t id = created.at("data").at("order_id").get<std::int64_t>();
    const json unpaid = order(reg, id);
    EXPECT_EQ(unpaid.at("order").at("can_pay"), true);
    // Even a free order is unpaid until it is started, and this command settles it without a
    // payment page.
    const json started = command(reg, "subscription.start",
                                 {{"order_id", id},
                                  {"revision", unpaid.at("revision")},
                                  {"expires_at", unpaid.at("expires_at")},
                                  {"payment_method", ""}});
    ASSERT_EQ(started.at("state"), "applied");
    // With nothing to pay there is no payment to open, so the contract function must return null
    // here. The paid order in the last test gets a descriptor instead.
    EXPECT_TRUE(qvoSubscriptionPayment(started.at("payment"), "https://updates.test/").is_null());
    EXPECT_EQ(started.at("data").at("is_paid"), true);
    EXPECT_EQ(read(reg, "subscription-summary", "subscription-summary").at("subscription").at("pack_id"), 2);

    // An unpaid order of a paid plan is cancelled.
    const json unpaidOrder = order(reg, 1005);
    ASSERT_EQ(unpaidOrder.at("order").at("can_cancel"), true);
    // Cancelling needs the current revision and expiry as well as the explicit confirm_unpaid
    // flag.
    EXPECT_EQ(command(reg, "subscription.cancel",
                      {{"order_id", 1005},
                       {"revision", unpaidOrder.at("revision")},
                       {"expires_at", unpaidOrder.at("expires_at")},
                       {"confirm_unpaid", true}})
                  .at("state"),
              "applied");
    EXPECT_EQ(order(reg, 1005).at("order").at("status").at("key"), "cancelled");
    // Read through a second resource, to check that both report one status with the same key.
    const json cancelled =
        read(reg, "subscription-payment-status?order_id=1005&refresh=1", "subscription-payment-status");
    EXPECT_EQ(cancelled.at("status").at("key"), "cancelled");
    EXPECT_EQ(cancelled.at("status").at("label"), "Annulée") << "the same status as the order itself";
}

// Twelve plans to a catalogue page: "next_before" leads through every plan once, in the catalogue's order, with
// or without a search, and each page keeps the contract.
TEST_F(SimulatorSubscriptionTest, TheCatalogueComesTwelvePlansToAPage) {
    // The 21 extra plans join the 4 of the standard catalogue, which makes 25: two pages of 12 and
    // one of 1.
    auto sim = start({"--reset", "--subscription-extra-plans", "21"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    // One pass through the catalogue: the encoded search, the number of plans expected on each
    // page, and the ids expected over all pages in order.
    struct Walk {
        std::string search;
        std::vector<std::size_t> pageSizes;
        std::vector<std::int64_t> ids;
    };
    // Filled with 1 to 25, the ids of the whole catalogue in its order.
    std::vector<std::int64_t> all(25);
    std::iota(all.begin(), all.end(), 1);
    // "Formule 10" to "Formule 19" match "formule 1".
    std::vector<std::int64_t> tens(10);
    std::iota(tens.begin(), tens.end(), 10);
    const std::vector<Walk> walks{{"", {12, 12, 1}, all}, {"formule%201", {10}, tens}, {"pro", {2}, {3, 4}}};
    for (const auto& walk : walks) {
        std::vector<std::int64_t> found;
        std::vector<std::size_t> sizes;
        // Empty for the first page, so that request goes out without a cursor at all.
        std::optional<std::int64_t> before;
        // The longest walk needs three pages. The bound of ten stops a cursor that never ends, and
        // the page sizes compared below then fail the test.
        for (int guard = 0; guard < 10; ++guard) {
            std::string resource = "subscription-packs?q=" + walk.search;
            if (before) {
                resource += "&before=" + std::to_string(*before);
            }
            const json page = read(reg, resource, "subscription-packs");
            sizes.push_back(page.at("items").size());
            for (const auto& item : page.at("items")) {
                found.push_back(item.at("id").get<std::int64_t>());
            }
            if (page.at("has_more") != true) {
                EXPECT_TRUE(page.at("next_before").is_null()) << resource;
                break;
            }
            // The cursor is the id of the last plan received. Without a search it is 12 after the
            // first page and 24 after the second, so the pages start at 1, 13 and 25 with no plan
            // repeated or skipped.
            before = page.at("next_before").get<std::int64_t>();
            EXPECT_EQ(*before, found.back()) << resource;
        }
        EXPECT_EQ(sizes, walk.pageSizes) << walk.search;
        EXPECT_EQ(found, walk.ids) << walk.search;
    }
}

TEST_F(SimulatorSubscriptionTest, TheDemoPaymentPagePaysAnOrderOfTheShopSite) {
    // The option gives the shop a site address, which the bootstrap must report and against which
    // the payment is checked below.
    auto sim = start({"--reset", "--shop-site"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    EXPECT_EQ(bootstrap(reg).at("platform_shop").at("site_url"), "https://shop.tellaro.test/");
    const json unpaid = order(reg, 1025);
    ASSERT_EQ(unpaid.at("order").at("can_pay"), true);
    const json started = command(reg, "subscription.start",
                                 {{"order_id", 1025},
                                  {"revision", unpaid.at("revision")},
                                  {"expires_at", unpaid.at("expires_at")},
                                  {"payment_method", "card"}});
    ASSERT_EQ(started.at("state"), "applied");
    // The contract function gets the payment together with the shop's site address and must accept
    // a payment page on another host, pay.tellaro.test.
    const json descriptor = qvoSubscriptionPayment(started.at("payment"), "https://shop.tellaro.test/");
    ASSERT_FALSE(descriptor.is_null());
    EXPECT_EQ(descriptor.at("url"), "https://pay.tellaro.test/pay/1025");
    EXPECT_FALSE(sim->info().at("updates").at("spki_sha256").get<std::string>().empty());

    // The connection goes to the local port that the simulator reports, not to the host named in
    // the payment address. The payment page is then selected by the Host header alone.
    httplib::SSLClient http("127.0.0.1", sim->info().at("updates").at("port").get<int>());
    http.enable_server_certificate_verification(false);
    const httplib::Headers host{{"Host", "pay.tellaro.test"}};
    const auto page = http.Get("/pay/1025", host);
    // The result is empty when no answer came, so it is checked before the page is read through
    // it.
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Payer"), std::string::npos);
    // The form has no fields; posting it is what pays the order.
    const auto paid = http.Post("/pay/1025", host, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(paid);
    // The client does not follow redirects by default, so the 302 and its target can be checked
    // here without a request to the shop's address.
    EXPECT_EQ(paid->status, 302);
    EXPECT_EQ(paid->get_header_value("Location"), "https://shop.tellaro.test/checkout/order-received/1025/");
    // The payment was made outside the register's connection, so this read proves that the
    // register learns of it.
    const json status = read(reg, "subscription-payment-status?order_id=1025&refresh=1", "subscription-payment-status");
    EXPECT_EQ(status.at("is_paid"), true);
    // An order can be paid once: the same form posted again answers 409 instead of redirecting.
    EXPECT_EQ(http.Post("/pay/1025", host, "", "application/x-www-form-urlencoded")->status, 409);
}

} // namespace
} // namespace tlr::test
