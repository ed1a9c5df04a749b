// The marketplace store settings check: the normalised copy, the shape failures ("invalid_json") and the value
// failures ("qvo_store_response") in their order, and ids read as the integer part of a number.

#include "tlr_contracts/qvo_workspace_data.h"

#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tlr {
namespace {

using nlohmann::json;

// Baseline answer that passes the form, built afresh on each call so a test can change its own
// copy. It already holds values near the limits: banner id 0 and an empty state label both pass.
// The map, avatar and store_category objects are left out.
json settings() {
    return {
        {"revision", "r1"},
        {"stale", false},
        {"store",
         {{"store_name", "Boutique Awa"},
          {"phone", nullptr},
          {"email", "awa@example.com"},
          {"address", {{"street_1", "Rue 12"}, {"country", "BF"}, {"state", "KAD"}}},
          {"options", {{"min_cart_amount", "5000"}, {"live_chat", false}}},
          {"banner", {{"id", 0}, {"url", "https://solbury.example/b.png"}}}}},
        {"selectors",
         {{"countries", {{{"code", "BF"}, {"label", "Burkina Faso"}}, {{"code", "CI"}, {"label", "Côte d’Ivoire"}}}},
          {"states", {{{"code", "KAD"}, {"label", ""}}}},
          {"store_categories", {{{"id", 4}, {"name", "Mode"}}}}}}};
}

// Turns the outcome into a text that a table row can compare: the DomainError code, or "passes"
// when nothing is thrown. Another exception type is not caught here and would fail the test. Every
// refusal must also be marked as not retryable.
std::string codeOf(const json& value) {
    try {
        (void)qvoStoreSettingsForm(value);
    } catch (const DomainError& failure) {
        EXPECT_FALSE(failure.retryable());
        return failure.code();
    }
    return "passes";
}

struct Case {
    // Becomes the test name through the generator lambda, so it must be unique in the table and
    // made of letters, digits or underscores.
    const char* name;
    std::function<void(json&)> change;
    const char* code;
};

class StoreSettingsForm : public ::testing::TestWithParam<Case> {};

TEST_P(StoreSettingsForm, ChecksInOrder) {
    json value = settings();
    GetParam().change(value);
    EXPECT_EQ(codeOf(value), GetParam().code);
}

// Rows come in pairs around a limit: a revision of 128 characters passes while 129 or none fails,
// and banner id 0 passes in the baseline while -1 fails. An empty list may stand for the address
// object, but a list with an entry gives "invalid_json". The code also tells apart selectors as
// text ("invalid_json") and countries as text ("qvo_store_response").
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreSettingsForm,
    ::testing::Values(
        Case{"Valid", [](json&) {}, "passes"},
        Case{"Revision128", [](json& v) { v["revision"] = std::string(128, 'r'); }, "passes"},
        Case{"Revision129", [](json& v) { v["revision"] = std::string(129, 'r'); }, "qvo_store_response"},
        Case{"RevisionEmpty", [](json& v) { v["revision"] = ""; }, "qvo_store_response"},
        Case{"RevisionNumber", [](json& v) { v["revision"] = 3; }, "qvo_store_response"},
        Case{"StoreMissing", [](json& v) { v.erase("store"); }, "invalid_json"},
        Case{"StoreList", [](json& v) { v["store"] = json::array(); }, "invalid_json"},
        Case{"NotAnObject", [](json& v) { v = json::array({1}); }, "invalid_json"},
        Case{"AddressEmptyList", [](json& v) { v["store"]["address"] = json::array(); }, "passes"},
        Case{"AddressList", [](json& v) { v["store"]["address"] = json::array({1}); }, "invalid_json"},
        Case{"CartAmountNumber", [](json& v) { v["store"]["options"]["min_cart_amount"] = 5000; },
             "qvo_store_response"},
        Case{"ShowEmailText", [](json& v) { v["store"]["show_email"] = "true"; }, "qvo_store_response"},
        Case{"ShowEmailNull", [](json& v) { v["store"]["show_email"] = nullptr; }, "passes"},
        Case{"LiveChatText", [](json& v) { v["store"]["options"]["live_chat"] = "1"; }, "qvo_store_response"},
        Case{"BannerMinusOne", [](json& v) { v["store"]["banner"]["id"] = -1; }, "qvo_store_response"},
        Case{"AvatarFraction",
             [](json& v) {
                 // The settings form refuses 1.5 instead of cutting it to 1, although
                 // qvoIntegerPart accepts fractions such as 12.7.
                 v["store"]["avatar"] = {{"id", 1.5}};
             },
             "qvo_store_response"},
        Case{"CategoryIdText",
             [](json& v) {
                 v["store"]["store_category"] = {{"id", "4"}};
             },
             "qvo_store_response"},
        Case{"CategoryZero", [](json& v) { v["selectors"]["store_categories"][0]["id"] = 0; }, "qvo_store_response"},
        Case{"TwoEqualCountries", [](json& v) { v["selectors"]["countries"][1]["code"] = "BF"; }, "qvo_store_response"},
        Case{"StateEmptyCode", [](json& v) { v["selectors"]["states"][0]["code"] = ""; }, "qvo_store_response"},
        Case{"SelectorsText", [](json& v) { v["selectors"] = "x"; }, "invalid_json"},
        Case{"CountriesText", [](json& v) { v["selectors"]["countries"] = "x"; }, "qvo_store_response"},
        Case{"CategoryNotObject", [](json& v) { v["selectors"]["store_categories"] = {4}; }, "invalid_json"},
        Case{"MapLocationNumber",
             [](json& v) {
                 v["store"]["map"] = {{"location", 12}};
             },
             "qvo_store_response"}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(QvoStoreSettingsFormTest, NormalisesAndKeepsUnknownKeys) {
    json value = settings();
    value["selectors"] = json::array();
    value["store"]["map"] = json::array();
    // Copied after the edits, so the later comparison proves that the form leaves its argument
    // alone even when it has empty lists to replace.
    const json before = value;
    const json result = qvoStoreSettingsForm(value);
    EXPECT_EQ(value, before);
    for (const char* key : {"countries", "states", "store_categories"}) {
        EXPECT_EQ(result["selectors"][key], json::array()) << key;
    }
    // The three ways to an object are covered here: map arrives as an empty list, store_category
    // and avatar are absent, and address, options and banner are already filled.
    for (const char* key : {"address", "map", "options", "store_category", "banner", "avatar"}) {
        EXPECT_TRUE(result["store"][key].is_object()) << key;
    }
    EXPECT_EQ(result["stale"], false);
    EXPECT_EQ(result["store"]["email"], "awa@example.com");
    EXPECT_EQ(result["store"]["banner"]["url"], "https://solbury.example/b.png");
    // A missing selectors key must give the same empty lists as the empty list above.
    json without = settings();
    without.erase("selectors");
    EXPECT_EQ(qvoStoreSettingsForm(without)["selectors"]["states"], json::array());
}

TEST(QvoStoreSettingsFormTest, IdsAreTheIntegerPartOfFiniteNumbersOnly) {
    EXPECT_EQ(qvoIntegerPart(12), 12);
    EXPECT_EQ(qvoIntegerPart(12.7), 12);
    // Truncation goes towards zero; rounding down would give -13.
    EXPECT_EQ(qvoIntegerPart(-12.7), -12);
    // 2^53 is the largest magnitude tried that passes. The next double above it, 9007199254740994,
    // is among the refused values below.
    EXPECT_EQ(qvoIntegerPart(9007199254740992.0), 9007199254740992);
    // The last value, 2^63, is an unsigned integer one above the int64 maximum, so it covers the
    // range check for whole numbers as well as for doubles.
    for (const json& bad :
         {json(1e300), json(-1e300), json(9007199254740994.0), json(std::numeric_limits<double>::infinity()),
          json(std::numeric_limits<double>::quiet_NaN()), json("12"), json(nullptr), json(std::uint64_t(1) << 63)}) {
        try {
            (void)qvoIntegerPart(bad);
            // Reached only when no exception came, which would otherwise let a wrongly accepted
            // value pass unnoticed.
            ADD_FAILURE() << bad.dump();
        } catch (const DomainError& failure) {
            EXPECT_EQ(failure.code(), "invalid_json") << bad.dump();
        }
    }
}

} // namespace
} // namespace tlr
