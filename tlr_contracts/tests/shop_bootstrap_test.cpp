#include "test_support/printers.h"
#include "tlr_contracts/shop_bootstrap.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

std::string verdict(const json& bootstrap) {
    try {
        checkShopBootstrap(bootstrap);
        return "kept";
    } catch (const DomainError& e) {
        return e.code();
    }
}

TEST(ShopBootstrap, RefusesOnlyTheMembersAReaderWouldFailOn) {
    struct Case {
        const char* name;
        json bootstrap;
        const char* expected;
    };
    const Case cases[] = {
        {"empty", json::object(), "kept"},
        {"usual", {{"shop", {{"name", "Boutique"}}}, {"categories", {{{"id", 1}}}}, {"capabilities", {{"x", true}}}},
         "kept"},
        {"nulls", {{"shop", nullptr}, {"categories", nullptr}, {"business_profile", nullptr}}, "kept"},
        {"shop without name", {{"shop", json::object()}}, "kept"},
        {"profile", {{"business_profile", {{"id", "p"}, {"data", {{"legal_name", "SARL"}}}}}}, "kept"},
        // Read loosely by every reader: not the check's business.
        {"loose members", {{"capabilities", "x"}, {"platform_shop", 4}}, "kept"},
        {"not an object", json::array(), "invalid_json"},
        {"shop list", {{"shop", json::array()}}, "invalid_json"},
        {"shop text", {{"shop", "Boutique"}}, "invalid_json"},
        {"shop name number", {{"shop", {{"name", 12}}}}, "invalid_json"},
        {"categories object", {{"categories", json::object()}}, "invalid_json"},
        {"category number", {{"categories", {{{"id", 1}}, 2}}}, "invalid_json"},
        {"profile list", {{"business_profile", json::array()}}, "invalid_json"},
        {"profile data text", {{"business_profile", {{"data", "x"}}}}, "invalid_json"},
        {"profile field number", {{"business_profile", {{"data", {{"phone", 5}}}}}}, "invalid_json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdict(c.bootstrap), c.expected) << c.name;
    }
}

} // namespace
