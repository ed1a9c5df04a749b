#include "tlr_contracts/shop_bootstrap.h"

#include "contract_support.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_domain/domain_error.h"

namespace tlr {

namespace {

// The member, or null when absent.
const nlohmann::json& present(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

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
    const nlohmann::json& shop = present(bootstrap, "shop");
    objectOrNull(shop);
    if (shop.is_object()) {
        const nlohmann::json& name = present(shop, "name");
        if (!name.is_null() && !name.is_string()) {
            detail::failFormat();
        }
    }
    const nlohmann::json& profile = present(bootstrap, "business_profile");
    objectOrNull(profile);
    if (profile.is_object()) {
        try {
            (void)businessProfile(present(profile, "data"));
        } catch (const DomainError&) {
            detail::failFormat();
        }
    }
    const nlohmann::json& categories = present(bootstrap, "categories");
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
