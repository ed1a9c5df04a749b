/*
 * Tests whether the parts of a shop's start-up data can be read. One function names the unreadable
 * parts; the other fails on the first sign of trouble, using that list. Null counts as readable
 * throughout, so a part that is not set raises no objection.
 */
#include "tlr_contracts/shop_bootstrap.h"

#include "contract_support.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

namespace tlr {

namespace {

bool readableShop(const nlohmann::json& shop) {
    if (shop.is_null()) {
        return true;
    }
    if (!shop.is_object()) {
        return false;
    }
    const nlohmann::json& name = member(shop, "name");
    return name.is_null() || name.is_string();
}

bool readableProfile(const nlohmann::json& profile) {
    if (profile.is_null()) {
        return true;
    }
    if (!profile.is_object()) {
        return false;
    }
    // The parser itself is the test and its result is dropped. Only a DomainError means
    // unreadable; other exceptions pass through to the caller.
    try {
        (void)businessProfile(member(profile, "data"));
        return true;
    } catch (const DomainError&) {
        return false;
    }
}

bool readableCategories(const nlohmann::json& categories) {
    if (categories.is_null()) {
        return true;
    }
    if (!categories.is_array()) {
        return false;
    }
    // Only the shape of each entry is checked, and an empty list passes.
    for (const nlohmann::json& category : categories) {
        if (!category.is_object()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> unreadableShopBootstrapMembers(const nlohmann::json& bootstrap) {
    std::vector<std::string> unreadable;
    if (!bootstrap.is_object()) {
        // An empty result here does not mean readable, so a caller must test for an object itself,
        // as checkShopBootstrap does.
        return unreadable;
    }
    if (!readableShop(member(bootstrap, "shop"))) {
        unreadable.emplace_back("shop");
    }
    if (!readableProfile(member(bootstrap, "business_profile"))) {
        unreadable.emplace_back("business_profile");
    }
    if (!readableCategories(member(bootstrap, "categories"))) {
        unreadable.emplace_back("categories");
    }
    return unreadable;
}

void checkShopBootstrap(const nlohmann::json& bootstrap) {
    if (!bootstrap.is_object() || !unreadableShopBootstrapMembers(bootstrap).empty()) {
        detail::failFormat();
    }
}

} // namespace tlr
