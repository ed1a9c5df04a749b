/*
 * Checks which subscription answers, links, checkout data and payment pages the contract functions
 * accept, and with which error code they refuse the rest. Small builders produce valid JSON, and
 * with() and without() change one place in it by JSON pointer, so a row usually differs from a
 * passing answer in a single value. Contract failures go through domainFailureOf, whose code is
 * compared with the expected one; an empty code means that the call passed. The link and
 * navigation checks answer with a bool instead, and the payment descriptor can also yield null. A
 * change to a builder therefore reaches many rows at once, and the builders have to stay valid for
 * the failure rows to mean anything.
 */
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "tlr_contracts/qvo_subscription_data.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;
using tlr::test::domainFailureOf;

namespace {

// The short form, with full set to false, is what the summary and the order embed. The full form
// is used for the pack answer and the packs page, where a plan without image is refused.
json plan(bool full = true) {
    json p = {{"id", 3},
              {"title", "Pro"},
              {"price", "5000.00"},
              {"currency", "XOF"},
              {"price_text", "5 000 F"},
              {"is_recurring", true},
              {"validity_days", 30},
              {"product_limit", 100}};
    if (full) {
        p["description"] = "Tout";
        p["is_current"] = false;
        p["image"] = "https://shop.tellaro.test/p.png";
        p["platform_url"] = "";
        // Exactly one feature: SixteenFeaturesFail adds fifteen to it, and the featureKey51 row
        // addresses it as /features/0.
        p["features"] = json::array({{{"key", "a"}, {"text", "Un"}}});
    }
    return p;
}

// An unpaid order that can be both paid and cancelled, which is a valid combination. It has no
// cancel_message or payment_methods, and passes without them; the rows that test those keys add
// them.
json orderObject() {
    return {{"id", 7},
            {"number", "SO-7"},
            {"pack_id", 3},
            {"total", "5000.00"},
            {"currency", "XOF"},
            {"total_text", "5 000 F"},
            {"is_paid", false},
            {"can_pay", true},
            {"can_cancel", true},
            {"pack", plan(false)},
            {"status", {{"key", "pending"}, {"label", "En attente"}}},
            {"date", {{"display", "01/01/2027"}}},
            {"validity", {{"display", "30 jours"}}}};
}

// The product counters show values that must be accepted: published 0, limit -1 and remaining
// null. Only published is then tried with -1, which is refused.
json summaryAnswer() {
    return {{"vendor_id", 5},
            {"subscription",
             {{"has_subscription", true},
              {"can_prolong", true},
              {"pack_id", 3},
              {"status", {{"key", "active"}}},
              {"pack", plan(false)},
              {"start_date", {{"display", "a"}}},
              {"end_date", {{"display", "b"}}},
              {"days_left", {{"value", 4}}},
              {"products", {{"published", 0}, {"limit", -1}, {"remaining", nullptr}}}}}};
}

// Revisions need 64 characters in lower case: the table refuses 63 characters, and also 64
// capitals.
const std::string kRevision(64, 'a');

struct Row {
    const char* name;
    // A function rather than a finished value, so the JSON is built when the test runs and not
    // while the table is being registered.
    std::function<json()> answer;
    const char* kind;
    const char* code; // "" when it passes
};

class SubscriptionAnswer : public testing::TestWithParam<Row> {};

TEST(SubscriptionPlan, SixteenFeaturesFail) {
    json p = plan();
    // One feature from plan() plus fifteen gives sixteen, one more than the contract allows.
    for (int i = 0; i < 15; ++i) {
        // Since features is an array, the two pairs are pushed as one object with the keys key and
        // text.
        p["features"].push_back({{"key", "k"}, {"text", "t"}});
    }
    // Guards the arithmetic: if plan() got another number of features, the checks on either side
    // of the limit would no longer test it.
    ASSERT_EQ(p["features"].size(), 16u);
    EXPECT_EQ(domainFailureOf([&] {
                  qvoSubscriptionData(
                      {{"vendor_id", 5}, {"pack", p}, {"revision", std::string(64, 'a')}, {"expires_at", 1}},
                      "subscription-pack");
              }).code,
              "qvo_subscription_response");
    // Removes the last entry by index, leaving fifteen. The same plan then passes, which shows
    // that the count alone caused the refusal.
    p["features"].erase(15);
    EXPECT_EQ(domainFailureOf([&] {
                  qvoSubscriptionData(
                      {{"vendor_id", 5}, {"pack", p}, {"revision", std::string(64, 'a')}, {"expires_at", 1}},
                      "subscription-pack");
              }).code,
              "");
}

TEST_P(SubscriptionAnswer, KeepsOrBreaksTheContract) {
    EXPECT_EQ(domainFailureOf([&] { qvoSubscriptionData(GetParam().answer(), GetParam().kind); }).code,
              GetParam().code);
}

// Takes the value by copy, so the caller's JSON stays as it was and calls can be nested. Writing
// through the pointer creates a missing object key, which is how rows add /cancel_message or
// /billing/vat.
json with(json value, const json::json_pointer& at, json replacement) {
    value[at] = std::move(replacement);
    return value;
}

// Erases the last part of the pointer from its parent. For a top-level key such as
// /payment_methods the parent pointer is empty and means the whole document. The parent has to be
// an object, because the erase is by key.
json without(json value, const json::json_pointer& at) {
    value[at.parent_pointer()].erase(at.back());
    return value;
}

// The default argument is evaluated at each call, so every answer gets its own plan. Rows that
// break the envelope change the result of this function, while rows that break the plan change its
// argument.
json packAnswer(json p = plan()) {
    return {{"vendor_id", 5}, {"pack", std::move(p)}, {"revision", kRevision}, {"expires_at", 99}};
}

json orderAnswer(json o = orderObject()) {
    return {{"vendor_id", 5}, {"order", std::move(o)}, {"revision", kRevision}, {"expires_at", 99}};
}

// Builds a page with n plans or n orders. By default there is no further page and the cursor is
// null, which passes; the cursor rows set both values themselves.
json pageOf(std::size_t n, bool packs, bool hasMore = false, json next = nullptr) {
    json items = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        json item = packs ? plan() : orderObject();
        // Numbers the items from 1 to n, because the builders give the same id each time and a
        // repeated id is refused. The repeatedId row brings that back by setting the second item's
        // id to 1.
        item["id"] = static_cast<int>(i + 1);
        items.push_back(item);
    }
    return {{"vendor_id", 5}, {"items", items}, {"has_more", hasMore}, {"next_before", next}};
}

// Two rows fix the order and the limits of the checks. With vendor_id 0 and subscription 5
// together, the vendor's code is expected although the subscription is not an object. A price is
// text with at most six decimals, so "5000.250000" passes and "1.1234567" does not. On pages, 20
// history items pass and 21 fail, and 13 packs are too many. Claiming more items with cursor 0
// fails, while a leftover cursor of 7 without more items is tolerated.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscriptionAnswer,
    testing::Values(
        Row{"summary", [] { return summaryAnswer(); }, "subscription-summary", ""},
        Row{"notAnObject", [] { return json::array(); }, "subscription-summary", "invalid_json"},
        Row{"vendorZeroWinsOverABadSubscription",
            [] { return with(with(summaryAnswer(), "/vendor_id"_json_pointer, 0), "/subscription"_json_pointer, 5); },
            "subscription-summary", "qvo_subscription_response"},
        Row{"nullPackId", [] { return with(summaryAnswer(), "/subscription/pack_id"_json_pointer, nullptr); },
            "subscription-summary", "qvo_subscription_response"},
        Row{"suspendedStatus",
            [] { return with(summaryAnswer(), "/subscription/status/key"_json_pointer, "suspended"); },
            "subscription-summary", "qvo_subscription_response"},
        Row{"nullPack", [] { return with(summaryAnswer(), "/subscription/pack"_json_pointer, nullptr); },
            "subscription-summary", ""},
        Row{"emptyListPack", [] { return with(summaryAnswer(), "/subscription/pack"_json_pointer, json::array()); },
            "subscription-summary", "invalid_json"},
        Row{"publishedNegative",
            [] { return with(summaryAnswer(), "/subscription/products/published"_json_pointer, -1); },
            "subscription-summary", "qvo_subscription_response"},
        Row{"priceWithSixDecimals", [] { return packAnswer(with(plan(), "/price"_json_pointer, "5000.250000")); },
            "subscription-pack", ""},
        Row{"priceAsNumber", [] { return packAnswer(with(plan(), "/price"_json_pointer, 5000)); }, "subscription-pack",
            "qvo_subscription_response"},
        Row{"priceSevenDecimals", [] { return packAnswer(with(plan(), "/price"_json_pointer, "1.1234567")); },
            "subscription-pack", "qvo_subscription_response"},
        Row{"priceWithSpace", [] { return packAnswer(with(plan(), "/price"_json_pointer, "5 000")); },
            "subscription-pack", "qvo_subscription_response"},
        Row{"priceEndingWithPoint", [] { return packAnswer(with(plan(), "/price"_json_pointer, "5000.")); },
            "subscription-pack", "qvo_subscription_response"},
        Row{"negativeValidityPasses", [] { return packAnswer(with(plan(), "/validity_days"_json_pointer, -5)); },
            "subscription-pack", ""},
        Row{"emptyImagePasses", [] { return packAnswer(with(plan(), "/image"_json_pointer, "")); }, "subscription-pack",
            ""},
        Row{"nullImage", [] { return packAnswer(with(plan(), "/image"_json_pointer, nullptr)); }, "subscription-pack",
            "qvo_subscription_response"},
        Row{"missingImage", [] { return packAnswer(without(plan(), "/image"_json_pointer)); }, "subscription-pack",
            "qvo_subscription_response"},
        Row{"noFeatures", [] { return packAnswer(with(plan(), "/features"_json_pointer, json::array())); },
            "subscription-pack", ""},
        Row{"featureKey51",
            [] { return packAnswer(with(plan(), "/features/0/key"_json_pointer, std::string(51, 'k'))); },
            "subscription-pack", "qvo_subscription_response"},
        Row{"upperCaseRevision", [] { return with(packAnswer(), "/revision"_json_pointer, std::string(64, 'A')); },
            "subscription-pack", "qvo_subscription_response"},
        Row{"revision63", [] { return with(packAnswer(), "/revision"_json_pointer, std::string(63, 'a')); },
            "subscription-pack", "qvo_subscription_response"},
        Row{"expiresZero", [] { return with(packAnswer(), "/expires_at"_json_pointer, 0); }, "subscription-pack",
            "qvo_subscription_response"},
        Row{"paidButCancellable",
            [] {
                // Switching can_pay off as well leaves a single contradiction: the order is paid,
                // yet can_cancel is still true from the builder.
                return orderAnswer(
                    with(with(orderObject(), "/is_paid"_json_pointer, true), "/can_pay"_json_pointer, false));
            },
            "subscription-order", "qvo_subscription_response"},
        Row{"unpaidBothFlags", [] { return orderAnswer(); }, "subscription-order", ""},
        Row{"nullCancelMessage",
            [] { return orderAnswer(with(orderObject(), "/cancel_message"_json_pointer, nullptr)); },
            "subscription-order", "qvo_subscription_response"},
        Row{"methodIdWithPoint",
            [] {
                // The base order has no payment_methods, so the pointer adds the list. The id
                // "a.b" has a point where the accepted "orange_money" of the checkout answer has
                // an underscore.
                return orderAnswer(with(orderObject(), "/payment_methods"_json_pointer,
                                        json::array({{{"id", "a.b"}, {"title", "t"}, {"description", ""}}})));
            },
            "subscription-order", "qvo_subscription_response"},
        Row{"repeatedMethodId",
            [] {
                // The entry is filled in completely, icon included, so that the repeated id is
                // what remains to be refused.
                const json m = {{"id", "cash"}, {"title", "t"}, {"description", ""}, {"icon", ""}};
                return orderAnswer(with(orderObject(), "/payment_methods"_json_pointer, json::array({m, m})));
            },
            "subscription-order", "qvo_subscription_response"},
        Row{"packs13", [] { return pageOf(13, true); }, "subscription-packs", "qvo_subscription_response"},
        Row{"history20", [] { return pageOf(20, false); }, "subscription-history", ""},
        Row{"history21", [] { return pageOf(21, false); }, "subscription-history", "qvo_subscription_response"},
        Row{"hasMoreWithoutCursor", [] { return pageOf(2, true, true, 0); }, "subscription-packs",
            "qvo_subscription_response"},
        Row{"cursorWithoutMore", [] { return pageOf(2, true, false, 7); }, "subscription-packs", ""},
        Row{"repeatedId", [] { return with(pageOf(2, true), "/items/1/id"_json_pointer, 1); }, "subscription-packs",
            "qvo_subscription_response"},
        Row{"unknownKind", [] { return summaryAnswer(); }, "subscription-other", "qvo_subscription_response"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SubscriptionLinks, HttpsOnPort443WithAHostAndNothingElse) {
    // The scheme may be in capitals, and writing out port 443 is the same as leaving the port
    // away.
    for (const char* good :
         {"https://shop.tellaro.test/p?q=1", "HTTPS://shop.tellaro.test/p", "https://shop.tellaro.test:443/p"}) {
        EXPECT_TRUE(qvoSubscriptionHttps(good)) << good;
    }
    // Each address breaks one rule: another port, plain http, a user part, an empty host, a space,
    // a tab, and too great a length. The long one has 26 + 3978 = 4004 characters. The number 42
    // shows that a value which is not text gives false instead of an exception.
    for (const json& bad : {json("https://shop.tellaro.test:8443/p"), json("http://shop.tellaro.test/p"),
                            json("https://u@shop.tellaro.test/p"), json("https:///p"),
                            json("https://shop.tellaro.test/a b"), json("https://shop.tellaro.test/a\tb"),
                            json("https://shop.tellaro.test/" + std::string(3978, 'a')), json(42)}) {
        EXPECT_FALSE(qvoSubscriptionHttps(bad)) << bad.dump();
    }
    EXPECT_TRUE(qvoSubscriptionCommand("subscription.cancel"));
    // The command must match without trimming: a trailing space, the bare prefix and a command
    // from another area are all refused.
    for (const char* other : {"subscription.cancel ", "subscription", "store.save"}) {
        EXPECT_FALSE(qvoSubscriptionCommand(other)) << other;
    }
}

// The token is the shared prefix followed by 24 characters, A to X. billing_city_label is left out
// on purpose for the test below, which expects it to be filled in.
json checkout() {
    return {{"vendor_id", 5},
            {"token", std::string(qvoCheckoutTokenPrefix) + "ABCDEFGHIJKLMNOPQRSTUVWX"},
            {"billing", {{"first_name", "Awa"}, {"city", "Ouaga"}}},
            {"payment_methods", json::array({{{"id", "orange_money"}, {"title", "Orange"}, {"description", ""}}})}};
}

TEST(SubscriptionCheckout, TokenBillingAndMethods) {
    const json ok = qvoSubscriptionCheckout(checkout());
    EXPECT_EQ(ok.at("billing_city_label"), "");
    // Four keys go in and five come out, the fifth being the empty billing_city_label. A key that
    // was dropped or added on the way would change the count.
    EXPECT_EQ(ok.size(), 5u);
    struct Case {
        const char* name;
        json answer;
        const char* code;
    };
    // The tokens of 23 and 25 characters after the prefix enclose the only accepted length, 24.
    // Billing separates shape from content: text in place of the object gives "invalid_json",
    // whereas an unknown key or a null value inside it gives "qvo_subscription_response".
    const std::vector<Case> cases{
        {"token23", with(checkout(), "/token"_json_pointer, std::string(qvoCheckoutTokenPrefix) + std::string(23, 'A')),
         "qvo_subscription_response"},
        {"token25", with(checkout(), "/token"_json_pointer, std::string(qvoCheckoutTokenPrefix) + std::string(25, 'A')),
         "qvo_subscription_response"},
        {"otherPrefix", with(checkout(), "/token"_json_pointer, "xxxxxxxx" + std::string(24, 'A')),
         "qvo_subscription_response"},
        {"unknownBillingKey", with(checkout(), "/billing/vat"_json_pointer, "1"), "qvo_subscription_response"},
        {"nullBillingValue", with(checkout(), "/billing/city"_json_pointer, nullptr), "qvo_subscription_response"},
        {"billingNotObject", with(checkout(), "/billing"_json_pointer, "x"), "invalid_json"},
        {"cityLabel301", with(checkout(), "/billing_city_label"_json_pointer, std::string(301, 'c')),
         "qvo_subscription_response"},
        {"noMethods", without(checkout(), "/payment_methods"_json_pointer), "qvo_subscription_response"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(domainFailureOf([&] { qvoSubscriptionCheckout(c.answer); }).code, c.code) << c.name;
    }
}

// The site that forbidden addresses are compared with: entries on another host or port make the
// descriptor fail.
const char* kSite = "https://shop.tellaro.test/";

// One forbidden address on the site itself is enough for a valid descriptor. Tests pass their own
// list to try the count and the origin.
json descriptor(json forbidden = json::array({"https://shop.tellaro.test/checkout"})) {
    return {{"mode", "direct"},
            {"order_id", 7},
            {"url", "https://pay.tellaro.test/pay/7"},
            {"forbidden_urls", std::move(forbidden)}};
}

TEST(SubscriptionPayment, DescriptorRules) {
    EXPECT_EQ(qvoSubscriptionPayment(descriptor(), kSite).at("order_id"), 7);
    // An empty list, like an empty url on the next line, means that there is no direct payment to
    // open. The result is null and no error is raised, so callers have to check for null.
    EXPECT_TRUE(qvoSubscriptionPayment(json::array(), kSite).is_null());
    EXPECT_TRUE(qvoSubscriptionPayment(with(descriptor(), "/url"_json_pointer, ""), kSite).is_null());
    // Eleven different addresses on the right host, so only their number can be the reason for the
    // refusal.
    json eleven = json::array();
    for (int i = 0; i < 11; ++i) {
        eleven.push_back("https://shop.tellaro.test/c" + std::to_string(i));
    }
    // The list of forbidden addresses may be neither empty nor eleven long, and each entry must
    // share the site's host and port. An unknown mode is an error too, unlike an empty url.
    for (const auto& [name, value] : std::vector<std::pair<std::string, json>>{
             {"eleven", descriptor(eleven)},
             {"none", descriptor(json::array())},
             {"otherHost", descriptor(json::array({"https://other.tellaro.test/checkout"}))},
             {"port8443", descriptor(json::array({"https://shop.tellaro.test:8443/checkout"}))},
             {"otherMode", with(descriptor(), "/mode"_json_pointer, "redirect")}}) {
        EXPECT_EQ(domainFailureOf([&] { qvoSubscriptionPayment(value, kSite); }).code, "qvo_subscription_response")
            << name;
    }
    // Without a site address there is nothing to compare the forbidden addresses with, so even a
    // valid descriptor is refused.
    EXPECT_EQ(domainFailureOf([&] { qvoSubscriptionPayment(descriptor(), ""); }).code, "qvo_subscription_response");
    // The descriptor names order 8 while order 7 is expected. This mismatch has its own code, and
    // its message is compared word for word, so rewording the text breaks this test.
    const auto other =
        domainFailureOf([] { qvoSubscriptionPaymentOrder(with(descriptor(), "/order_id"_json_pointer, 8), 7); });
    EXPECT_EQ(other.code, "qvo_payment_order");
    EXPECT_EQ(other.message, "La confirmation ne correspond pas à cette facture.");
}

struct GuardRow {
    const char* name;
    const char* address;
    bool allowed;
};

class PaymentNavigation : public testing::TestWithParam<GuardRow> {};

// All rows share one forbidden list. "not a uri" is in it to show that an unreadable entry neither
// throws nor blocks the other pages, since several rows still expect true.
TEST_P(PaymentNavigation, Table) {
    const json forbidden =
        json::array({"https://shop.tellaro.test/checkout", "https://shop.tellaro.test/?key=k&pay_for_order=1&order=42",
                     "not a uri", "https://elsewhere.tellaro.test/pay"});
    EXPECT_EQ(qvoSubscriptionPaymentNavigation(GetParam().address, forbidden), GetParam().allowed);
}

// Paths are compared after normalisation: /a/../checkout?x=1 and /%63heckout both become
// /checkout, as %63 is the letter c. Below it, order-pay is refused and order-received allowed.
// For the root address the order parameter decides: order=42 is refused even with another key or
// as the second occurrence, while order=43 and the bare root pass. A path that is not valid UTF-8
// is refused on a forbidden host but allowed on an unrelated one.
INSTANTIATE_TEST_SUITE_P(
    Table, PaymentNavigation,
    testing::Values(
        GuardRow{"paymentPage", "https://pay.tellaro.test/pay/7", true},
        GuardRow{"noPoint", "https://paypage/x", false}, GuardRow{"endingPoint", "https://pay.tellaro.test./x", false},
        GuardRow{"local", "https://pay.local/x", false}, GuardRow{"localhost", "https://localhost/x", false},
        GuardRow{"subLocalhost", "https://a.localhost/x", false}, GuardRow{"ipv4", "https://10.0.0.1/x", false},
        GuardRow{"ipv6", "https://[::1]/x", false}, GuardRow{"hex", "https://0x7f.example/x", false},
        GuardRow{"http", "http://pay.tellaro.test/x", false},
        GuardRow{"port8443", "https://pay.tellaro.test:8443/x", false},
        GuardRow{"forbidden", "https://shop.tellaro.test/checkout", false},
        GuardRow{"forbiddenSlash", "https://shop.tellaro.test/checkout/", false},
        GuardRow{"forbiddenDot", "https://shop.tellaro.test/./checkout", false},
        GuardRow{"forbiddenDotDot", "https://shop.tellaro.test/a/../checkout?x=1", false},
        GuardRow{"forbiddenEscaped", "https://shop.tellaro.test/%63heckout", false},
        GuardRow{"orderPay", "https://shop.tellaro.test/checkout/order-pay", false},
        GuardRow{"underOrderPay", "https://shop.tellaro.test/checkout/order-pay/7/?key=a", false},
        GuardRow{"orderReceived", "https://shop.tellaro.test/checkout/order-received/7/", true},
        GuardRow{"otherPath", "https://shop.tellaro.test/account", true},
        GuardRow{"rootSameOrder", "https://shop.tellaro.test/?order=42&key=other", false},
        GuardRow{"rootRepeatedKeyAnyOccurrence", "https://shop.tellaro.test/?order=1&order=42", false},
        GuardRow{"rootOtherOrder", "https://shop.tellaro.test/?order=43", true},
        GuardRow{"rootBare", "https://shop.tellaro.test/", true},
        GuardRow{"badUtf8SameHost", "https://shop.tellaro.test/%C3%28", false},
        GuardRow{"badUtf8OtherHost", "https://pay.tellaro.test/%C3%28", true}),
    [](const auto& row) { return std::string(row.param.name); });

// This forbidden root address has a query but no order parameter, so there is no order to compare.
// The bare root is then refused, with or without its final slash, whereas ?a=1 and /shop stay
// open. In the table above, where the entry names order 42, the bare root is allowed.
TEST(PaymentNavigationRoot, ABareRootForbiddenAddressRefusesOnlyTheRootWithoutQuery) {
    const json forbidden = json::array({"https://shop.tellaro.test/?key=k"});
    EXPECT_FALSE(qvoSubscriptionPaymentNavigation("https://shop.tellaro.test/", forbidden));
    EXPECT_FALSE(qvoSubscriptionPaymentNavigation("https://shop.tellaro.test", forbidden));
    EXPECT_TRUE(qvoSubscriptionPaymentNavigation("https://shop.tellaro.test/?a=1", forbidden));
    EXPECT_TRUE(qvoSubscriptionPaymentNavigation("https://shop.tellaro.test/shop", forbidden));
}

} // namespace
