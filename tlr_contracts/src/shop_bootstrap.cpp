#include "tlr_contracts/shop_bootstrap.h"

#include "contract_support.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

namespace tlr {

namespace {

void objectOrNull(const nlohmann::json& value) {
    if (!value.is_null() && !value.is_object()) {
        detail::failFormat();
    }
}

void listOrNull(const nlohmann::json& value) {
    if (!value.is_null() && !value.is_array()) {
        detail::failFormat();
    }
}

} // namespace

void checkShopBootstrap(const nlohmann::json& bootstrap) {
    if (!bootstrap.is_object()) {
        detail::failFormat();
    }
    const nlohmann::json& shop = member(bootstrap, "shop");
    objectOrNull(shop);
    if (shop.is_object()) {
        const nlohmann::json& name = member(shop, "name");
        if (!name.is_null() && !name.is_string()) {
            detail::failFormat();
        }
    }
    const nlohmann::json& profile = member(bootstrap, "business_profile");
    objectOrNull(profile);
    if (profile.is_object()) {
        try {
            (void)businessProfile(member(profile, "data"));
        } catch (const DomainError&) {
            detail::failFormat();
        }
    }
    const nlohmann::json& categories = member(bootstrap, "categories");
    listOrNull(categories);
    if (categories.is_array()) {
        for (const nlohmann::json& category : categories) {
            if (!category.is_object()) {
                detail::failFormat();
            }
        }
    }
}

} // namespace tlr
