/*
 * Validates delivery answers of two sorts: qvoDeliveryPage() checks a page of up to 25 rows, and
 * qvoDeliveryForm() checks a single form by handing it to the function for its kind. Both return
 * their input by reference once the checks have passed. Members are read through at() and tested
 * by helpers that throw at the first mismatch, so the order of the checks decides which failure
 * the caller sees. Rule violations go through need() to one shared rules() object, while a value
 * that should be an object but is not gives the malformed-answer failure.
 */
#include "tlr_contracts/qvo_delivery_data.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/std_regex.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace tlr {

namespace {

// Stands for no upper limit. Because it is the signed 64-bit maximum, a value that passes always
// fits the std::int64_t that integer() returns.
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

const QvoRules& rules() {
    static const QvoRules delivery("qvo_delivery_response",
                                   "Les paramètres de livraison reçus sont invalides. Actualisez pour réessayer.");
    return delivery;
}

void need(bool condition) {
    rules().require(condition);
}

const nlohmann::json& at(const nlohmann::json& object, std::string_view key) {
    return qvoMember(object, key);
}

// Any string passes, including an empty one, and there is no length limit.
void text(const nlohmann::json& value) {
    need(value.is_string());
}

void flag(const nlohmann::json& value) {
    need(value.is_boolean());
}

// Returns the checked value so that callers can also put it in a set and detect repeats.
std::int64_t integer(const nlohmann::json& value, std::int64_t min) {
    need(qvoIntegerIn(value, min, kNoBound));
    return value.get<std::int64_t>();
}

// An object with text keys, or the malformed-answer failure.
const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) {
        (void)objectMap(value);
    }
    return value;
}

// A list of at most `max` objects: the bound first, then every element must be an object before any is read.
const nlohmann::json& objects(const nlohmann::json& value, std::size_t max) {
    need(value.is_array() && value.size() <= max);
    for (const auto& element : value) {
        (void)object(element);
    }
    return value;
}

// A revision is exactly 64 lowercase hexadecimal digits; uppercase is refused.
void revision(const nlohmann::json& value) {
    need(qvoIsHex64(value));
}

// Accepts 24-hour times written as five characters, from 00:00 to 23:59. So 09:30 passes, while
// 9:30 and 24:00 fail. The size test must stay first, as it guards the index accesses after it.
bool timeOfDay(const std::string& text) {
    return text.size() == 5 && text[2] == ':' &&
           ((text[0] >= '0' && text[0] <= '1' && text[1] >= '0' && text[1] <= '9') ||
            (text[0] == '2' && text[1] >= '0' && text[1] <= '3')) &&
           text[3] >= '0' && text[3] <= '5' && text[4] >= '0' && text[4] <= '9';
}

// Returns the number of entries so that the caller can compare opening and closing times. An empty
// list is valid.
std::size_t times(const nlohmann::json& value) {
    need(value.is_array() && value.size() <= 4);
    for (const auto& entry : value) {
        need(entry.is_string() && timeOfDay(entry.get_ref<const std::string&>()));
    }
    return value.size();
}

void deliveryTime(const nlohmann::json& answer) {
    static const std::array<std::string_view, 7> kDays{"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
    revision(at(answer, "revision"));
    flag(at(answer, "can_edit"));
    flag(at(answer, "hide_days_slots_ui"));
    const nlohmann::json& settings = object(at(answer, "settings"));
    flag(at(settings, "delivery_support"));
    flag(at(settings, "enable_delivery_notification"));
    for (const char* key : {"preorder_date", "delivery_prep_date", "order_per_slot", "delivery_time_slot"}) {
        integer(at(settings, key), 0);
    }
    const nlohmann::json& days = objects(at(settings, "days"), 7);
    std::set<std::string> seen;
    for (const auto& day : days) {
        const nlohmann::json& key = at(day, "key");
        need(key.is_string());
        const std::string& name = key.get_ref<const std::string&>();
        // insert() runs only for a known day name and fails on a repeat. Together with the final
        // size test this means that each of the seven days appears exactly once, in any order.
        need(std::find(kDays.begin(), kDays.end(), name) != kDays.end() && seen.insert(name).second);
        flag(at(day, "enabled"));
        text(at(day, "label"));
        const std::size_t openings = times(at(day, "opening_times"));
        // Openings and closings pair up by count: two opening times need exactly two closing
        // times. Whether a closing follows its opening is not compared.
        need(times(at(day, "closing_times")) == openings);
    }
    // objects() has only set the upper bound of seven. A shorter list is refused here, after its
    // entries have been checked.
    need(days.size() == 7);
}

void partnerForm(const nlohmann::json& answer) {
    const nlohmann::json& setting = object(at(answer, "setting"));
    revision(at(setting, "revision"));
    const nlohmann::json& city = at(setting, "city_code");
    // Unlike the names below, the city code may not be empty.
    need(city.is_string() && !city.get_ref<const std::string&>().empty());
    text(at(setting, "city_name"));
    text(at(setting, "company_name"));
    flag(at(setting, "enabled"));
    flag(at(setting, "company_invalid"));
    // Zero is accepted here, whereas the ids of partner-companies rows start at 1.
    integer(at(setting, "company_id"), 0);
    flag(at(answer, "city_missing"));
}

// Codes must be unique within one list. The set is local to the call, so the same code may appear
// under both countries and states.
void selectorList(const nlohmann::json& value) {
    std::set<std::string> codes;
    for (const auto& entry : objects(value, 1000)) {
        const nlohmann::json& code = at(entry, "code");
        need(code.is_string() && codes.insert(code.get<std::string>()).second);
        text(at(entry, "label"));
    }
}

void shippingForm(const nlohmann::json& answer) {
    // The number must be positive and have no leading zero: class_cost_12 matches, class_cost_0
    // and class_cost_012 do not. The pattern is static so that it is compiled only once.
    static const std::regex classKey("^class_cost_[1-9][0-9]*$");
    revision(at(answer, "revision"));
    flag(at(answer, "can_edit"));
    integer(at(answer, "zone_id"), 0);
    text(at(answer, "zone_name"));
    for (const auto& location : objects(at(answer, "locations"), 200)) {
        text(at(location, "code"));
        text(at(location, "label"));
        const nlohmann::json& type = at(location, "type");
        need(type.is_string() && (type == "country" || type == "continent" || type == "state" || type == "postcode"));
    }
    std::set<std::int64_t> instances;
    for (const auto& method : objects(at(answer, "methods"), 200)) {
        // integer() throws on a bad id before insert() runs, so the set holds valid ids only and a
        // false result means a repeat.
        need(instances.insert(integer(at(method, "instance_id"), 1)).second);
        flag(at(method, "enabled"));
        const nlohmann::json& settings = object(at(method, "settings"));
        // Each value in settings must be a string, including those under keys that are not read by
        // name below.
        for (const auto& [key, value] : settings.items()) {
            (void)key;
            text(value);
        }
        text(at(settings, "title"));
        text(at(settings, "cost"));
        const nlohmann::json& tax = at(settings, "tax_status");
        // Comparing a JSON value of another type with a string gives false, so no separate type
        // test is needed.
        need(tax == "none" || tax == "taxable");
        const nlohmann::json& type = at(settings, "type");
        need(type == "class" || type == "order");
    }
    std::set<std::string> keys;
    for (const auto& shippingClass : objects(at(answer, "classes"), 1000)) {
        const nlohmann::json& key = at(shippingClass, "key");
        // The order matters: get_ref() needs a string, and a key is recorded only after it has
        // matched the pattern.
        need(key.is_string() && std::regex_match(key.get_ref<const std::string&>(), classKey) &&
             keys.insert(key.get<std::string>()).second);
        text(at(shippingClass, "name"));
    }
    const nlohmann::json& selectors = object(at(answer, "selectors"));
    for (const char* list : {"countries", "continents", "states"}) {
        selectorList(at(selectors, list));
    }
}

} // namespace

const nlohmann::json& qvoDeliveryPage(const nlohmann::json& answer, std::string_view kind) {
    (void)object(answer);
    // Any integer passes here, including zero and negative ones, whereas qvoDeliveryForm()
    // requires at least 1.
    need(qvoIsInteger(at(answer, "vendor_id")));
    const nlohmann::json& items = at(answer, "items");
    need(items.is_array() && items.size() <= 25);
    const nlohmann::json& next = at(answer, "next_before");
    // Null is accepted as well as a string of up to 80 UTF-16 units.
    need(next.is_null() || qvoTextFits(next, 80));
    // Tested before the loop so that an unknown kind is refused even when items is empty. It also
    // means that the last branch below can only be partner-companies.
    need(kind == "partners" || kind == "shipping" || kind == "partner-companies");
    std::set<std::string> cities;
    // Shared by two branches, but a call has a single kind, so zone ids and company ids never mix.
    std::set<std::int64_t> ids;
    for (const auto& row : items) {
        (void)object(row);
        if (kind == "partners") {
            const nlohmann::json& city = at(row, "city_code");
            need(city.is_string() && cities.insert(city.get<std::string>()).second);
            text(at(row, "city_name"));
            flag(at(row, "enabled"));
            text(at(row, "company_name"));
            flag(at(row, "company_invalid"));
        } else if (kind == "shipping") {
            need(ids.insert(integer(at(row, "zone_id"), 0)).second);
            text(at(row, "name"));
            text(at(row, "location"));
        } else {
            need(ids.insert(integer(at(row, "id"), 1)).second);
            text(at(row, "name"));
            text(at(row, "delivery_time_max"));
            const nlohmann::json& rates = at(row, "rates");
            need(rates.is_array());
            for (const auto& rate : rates) {
                (void)object(rate);
                text(at(rate, "label"));
                const nlohmann::json& price = at(rate, "price");
                // Integers need no finiteness test; only a floating-point price could be infinite
                // or not a number. The sign is not restricted.
                need(price.is_number() && (!price.is_number_float() || std::isfinite(price.get<double>())));
                need(qvoIsInteger(at(rate, "max_items")));
            }
        }
    }
    return answer;
}

// Needs a vendor id of at least 1, then lets the kind select the checks. The result refers to the
// caller's object, which must outlive it.
const nlohmann::json& qvoDeliveryForm(const nlohmann::json& answer, std::string_view kind) {
    (void)object(answer);
    integer(at(answer, "vendor_id"), 1);
    if (kind == "delivery-time") {
        deliveryTime(answer);
    } else if (kind == "partner-form") {
        partnerForm(answer);
    } else if (kind == "shipping-form") {
        shippingForm(answer);
    } else {
        // An unknown kind fails like any broken rule. fail() throws, so the return below is not
        // reached.
        rules().fail();
    }
    return answer;
}

} // namespace tlr
