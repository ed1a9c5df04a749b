/*
 * Turns loosely shaped JSON from a store settings response into a form that can be read section by
 * section without testing for absent parts. Null, an empty array and an empty object all become an
 * empty object, a rule the workspace page code shares. The store form works on copies: sections
 * are normalised first, field types are checked next, selector lists are rebuilt last, and the
 * parts then replace their originals in a copy of the input. Bad input ends in a failure, so a
 * partly normalised form is not returned.
 */
#include "tlr_contracts/qvo_workspace_data.h"

#include "contract_support.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

#include <QString>

#include <cmath>
#include <set>

namespace tlr {

// Returns a reference, either to the argument itself or to one static empty object, so the result
// must not outlive a temporary argument. An empty array counts as absent, but [1], a text or a
// number fails.
const nlohmann::json& qvoOptionalObject(const nlohmann::json& value) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (value.is_null() || (value.is_array() && value.empty()) || (value.is_object() && value.empty())) {
        return empty;
    }
    if (!value.is_object()) {
        detail::failFormat();
    }
    return value;
}

namespace {

[[noreturn]] void failStore() {
    throw DomainError("qvo_store_response",
                      "Les paramètres du magasin reçus sont invalides. Rechargez pour réessayer.");
}

// Numbers are refused even where the field holds an amount: "75" passes, 75 fails. Null passes, so
// an unset field is not an error.
void textOrNull(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const nlohmann::json& value = member(object, key);
        if (!value.is_null() && !value.is_string()) {
            failStore();
        }
    }
}

// Strict on type: 0, 1 and "true" fail, only true, false and null pass.
void booleanOrNull(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const nlohmann::json& value = member(object, key);
        if (!value.is_null() && !value.is_boolean()) {
            failStore();
        }
    }
}

} // namespace

nlohmann::json qvoStoreSettingsForm(const nlohmann::json& value) {
    if (!value.is_object() || !member(value, "store").is_object()) {
        detail::failFormat();
    }
    nlohmann::json selectors = qvoOptionalObject(member(value, "selectors"));
    const nlohmann::json& revision = member(value, "revision");
    if (!revision.is_string()) {
        failStore();
    }
    // The revision is measured in UTF-16 units, not bytes, so an accented letter counts once
    // although it takes two bytes in UTF-8.
    const auto length = QString::fromStdString(revision.get<std::string>()).size();
    if (length < 1 || length > 128) {
        failStore();
    }
    nlohmann::json store = value.at("store");
    // Has to run before the checks below: store.at(key) throws when a key is missing, and this
    // loop makes sure these six exist as objects.
    for (const char* key : {"address", "map", "options", "store_category", "banner", "avatar"}) {
        store[key] = qvoOptionalObject(member(store, key));
    }
    textOrNull(store, {"store_name", "phone"});
    textOrNull(store.at("address"), {"street_1", "street_2", "city", "zip", "country", "state"});
    textOrNull(store.at("map"), {"location", "find_address"});
    textOrNull(store.at("options"), {"setting_minimum_order_amount", "setting_order_percentage", "whatsapp_number",
                                     "min_cart_amount", "max_cart_amount"});
    booleanOrNull(store, {"show_email"});
    booleanOrNull(store.at("options"), {"remove_add_to_cart_button", "show_min_order_discount", "live_chat"});
    for (const char* key : {"store_category", "banner", "avatar"}) {
        const nlohmann::json& id = member(store.at(key), "id");
        if (id.is_null()) {
            continue;
        }
        // Zero passes and -1 fails. The unsigned test comes first so that a value above INT64_MAX
        // is not converted to a signed one and mistaken for a negative.
        if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0)) {
            failStore();
        }
    }
    for (const char* key : {"countries", "states", "store_categories"}) {
        const nlohmann::json& list = member(selectors, key);
        if (!list.is_null() && !list.is_array()) {
            failStore();
        }
        nlohmann::json copy = nlohmann::json::array();
        // The string_view makes this a comparison of characters; comparing the bare pointers would
        // compare addresses.
        const bool categories = std::string_view(key) == "store_categories";
        std::set<std::string> seen;
        if (list.is_array()) {
            for (const nlohmann::json& element : list) {
                if (!element.is_object()) {
                    detail::failFormat();
                }
                std::string identity;
                if (categories) {
                    const nlohmann::json& id = member(element, "id");
                    if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 1) ||
                        !member(element, "name").is_string()) {
                        failStore();
                    }
                    // The id is turned into text so that both kinds of list share one duplicate
                    // check: 7 becomes "7". Countries and states use their code instead.
                    identity = id.dump();
                } else {
                    const nlohmann::json& code = member(element, "code");
                    if (!code.is_string() || code.get_ref<const std::string&>().empty() ||
                        !member(element, "label").is_string()) {
                        failStore();
                    }
                    identity = code.get<std::string>();
                }
                // One repeated identity rejects the whole form rather than dropping the second
                // entry. The set is new for each list, so a country and a state may share a code.
                if (!seen.insert(identity).second) {
                    failStore();
                }
                copy.push_back(element);
            }
        }
        // A null list is stored as an empty array, so these three selectors can be iterated
        // without a null test.
        selectors[key] = std::move(copy);
    }
    nlohmann::json result = value;
    result["store"] = std::move(store);
    result["selectors"] = std::move(selectors);
    return result;
}

// Drops the fraction towards zero: 12.9 gives 12 and -12.9 gives -12. Texts, booleans and null
// fail, as does a value that would not fit.
std::int64_t qvoIntegerPart(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
            detail::failFormat();
        }
        return std::int64_t(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Beyond this size a double can no longer hold each whole number, as 2^53 + 1 already
        // reads as 2^53. The bound also keeps the cast below inside the 64-bit range.
        constexpr double limit = 9007199254740992.0; // 2^53
        if (!std::isfinite(number) || number > limit || number < -limit) {
            detail::failFormat();
        }
        return std::int64_t(std::trunc(number));
    }
    detail::failFormat();
}

} // namespace tlr
