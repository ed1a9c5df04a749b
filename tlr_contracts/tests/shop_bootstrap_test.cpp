/*
 * Runs a table of shop bootstrap documents through a check that accepts or throws and through a
 * function that names the members at fault. Both answers are turned into text and compared
 * separately, because a document can be refused without any member being named.
 */
#include "test_support/printers.h"
#include "tlr_contracts/shop_bootstrap.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// Folds both outcomes into one string, so that "kept" can stand in the same column as the failure
// codes.
std::string verdict(const json& bootstrap) {
    try {
        checkShopBootstrap(bootstrap);
        return "kept";
    } catch (const DomainError& e) {
        return e.code();
    }
}

// Joins the names in the order the function returns them. The json type sorts its keys, which
// would put categories before shop, so the expected "shop,categories" also fixes the function's
// own order.
std::string unreadable(const json& bootstrap) {
    std::string names;
    for (const std::string& name : unreadableShopBootstrapMembers(bootstrap)) {
        names += (names.empty() ? "" : ",") + name;
    }
    return names;
}

TEST(ShopBootstrap, NamesOnlyTheMembersAReaderWouldFailOn) {
    struct Case {
        const char* name;
        json bootstrap;
        const char* expected;
        const char* members;
    };
    // An initialiser list made only of pairs that begin with text becomes a JSON object, and other
    // lists become arrays. So {{"id", 1}} is one category, and one more pair of braces makes it a
    // list. A null or absent member is accepted, while one of the wrong type is refused.
    const Case cases[] = {
        {"empty", json::object(), "kept", ""},
        {"usual",
         {{"shop", {{"name", "Boutique"}}}, {"categories", {{{"id", 1}}}}, {"capabilities", {{"x", true}}}},
         "kept",
         ""},
        {"nulls", {{"shop", nullptr}, {"categories", nullptr}, {"business_profile", nullptr}}, "kept", ""},
        {"shop without name", {{"shop", json::object()}}, "kept", ""},
        {"profile", {{"business_profile", {{"id", "p"}, {"data", {{"legal_name", "SARL"}}}}}}, "kept", ""},
        // Read loosely by every reader: not the check's business.
        {"loose members", {{"capabilities", "x"}, {"platform_shop", 4}}, "kept", ""},
        // Refused as a whole: there is no member to keep apart.
        {"not an object", json::array(), "invalid_json", ""},
        {"shop list", {{"shop", json::array()}}, "invalid_json", "shop"},
        {"shop text", {{"shop", "Boutique"}}, "invalid_json", "shop"},
        {"shop name number", {{"shop", {{"name", 12}}}}, "invalid_json", "shop"},
        {"categories object", {{"categories", json::object()}}, "invalid_json", "categories"},
        {"category number", {{"categories", {{{"id", 1}}, 2}}}, "invalid_json", "categories"},
        {"profile list", {{"business_profile", json::array()}}, "invalid_json", "business_profile"},
        {"profile data text", {{"business_profile", {{"data", "x"}}}}, "invalid_json", "business_profile"},
        {"profile field number",
         {{"business_profile", {{"data", {{"phone", 5}}}}}},
         "invalid_json",
         "business_profile"},
        {"profile field too long",
         {{"business_profile", {{"data", {{"legal_name", std::string(5000, 'x')}}}}}},
         "invalid_json",
         "business_profile"},
        {"profile control character",
         {{"business_profile", {{"data", {{"legal_name", "SARL\x01"}}}}}},
         "invalid_json",
         "business_profile"},
        {"two members",
         {{"shop", 3}, {"business_profile", nullptr}, {"categories", {"Riz"}}},
         "invalid_json",
         "shop,categories"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdict(c.bootstrap), c.expected) << c.name;
        // Kept documents expect an empty list, so a member named in an accepted document is a
        // failure too.
        EXPECT_EQ(unreadable(c.bootstrap), c.members) << c.name;
    }
}

} // namespace
