/*
 * Validates payment and social answers and returns a copy of those that pass. qvoFinanceData()
 * tests the vendor id and then picks the checks for payment settings, the wallet or one of two
 * history lists; qvoSocialData() handles a single shape of its own. Payment settings are compared
 * with the fixed table in methods(), which says which field keys each payment method may have.
 * Broken rules go through need() to one shared rules() object, and a value that should be an
 * object but is not gives the malformed-answer failure.
 */
#include "tlr_contracts/qvo_finance_data.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/std_regex.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace tlr {

namespace {

constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

const QvoRules& rules() {
    static const QvoRules finance("qvo_finance_response",
                                  "Les données de paiement reçues sont invalides. Actualisez pour réessayer.");
    return finance;
}

void need(bool condition) {
    rules().require(condition);
}

const nlohmann::json& at(const nlohmann::json& object, std::string_view key) {
    return qvoMember(object, key);
}

// A member that must be an object: anything else is a malformed answer.
const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) {
        (void)objectMap(value);
    }
    return value;
}

// Only returns the verdict and does not throw, so each call must be wrapped in need() to have any
// effect.
bool text(const nlohmann::json& value, std::int64_t max) {
    return qvoTextFits(value, max);
}

void id(const nlohmann::json& value) {
    need(qvoIntegerIn(value, 1, kNoBound));
}

// An amount pairs a finite number with its display text of up to 200 UTF-16 units. Negative and
// zero amounts pass.
void money(const nlohmann::json& value) {
    const nlohmann::json& amount = object(value);
    const nlohmann::json& raw = at(amount, "raw");
    need(raw.is_number() && std::isfinite(raw.get<double>()));
    need(text(at(amount, "formatted"), 200));
}

// A list of at most `max` objects; an element that is not an object is a malformed answer.
const nlohmann::json& rows(const nlohmann::json& value, std::size_t max) {
    need(value.is_array() && value.size() <= max);
    for (const auto& element : value) {
        (void)objectMap(element);
    }
    return value;
}

void revision(const nlohmann::json& answer) {
    need(qvoIsHex64(at(answer, "revision")));
}

// Allows 1 to 80 lowercase letters, digits, underscores or hyphens, so bank_1 passes while Bank
// and an empty string do not. Like text(), it only returns the verdict.
bool key(const nlohmann::json& value) {
    static const std::regex pattern("^[a-z0-9_-]{1,80}$");
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

// Ties a payment method to its permitted field keys. The views do not own their text, so entries
// must point to storage that lasts, as the literals in methods() do.
struct Method {
    std::string_view name;
    std::vector<std::string_view> keys;
};

const std::array<Method, 4>& methods() {
    static const std::array<Method, 4> all{{
        {"bank", {"ac_name", "ac_type", "ac_number", "routing_number", "bank_name", "bank_addr", "iban", "swift"}},
        {"paypal", {"email"}},
        {"skrill", {"email"}},
        {"dokan_custom", {"value", "extra_text", "extra_select"}},
    }};
    return all;
}

// Checks one field description together with its current value, which is stored apart in values
// under the same key. The key is added to seen, which the caller owns and later counts.
void field(const nlohmann::json& entry, const Method& method, const nlohmann::json& values,
           std::set<std::string>& seen) {
    const nlohmann::json& name = at(entry, "key");
    need(name.is_string());
    const std::string& keyText = name.get_ref<const std::string&>();
    // The key must belong to this method: iban is accepted for bank but refused for paypal.
    need(std::find(method.keys.begin(), method.keys.end(), std::string_view(keyText)) != method.keys.end());
    need(seen.insert(keyText).second);
    need(text(at(entry, "label"), 200));
    const nlohmann::json& type = at(entry, "type");
    need(type == "text" || type == "textarea" || type == "email" || type == "select");
    const nlohmann::json& current = at(values, keyText);
    // Null is accepted as a current value, as is an empty string.
    need(current.is_null() || text(current, 2000));
    // Options are required and read only for select fields. Their values must be unique, while
    // labels may repeat.
    if (type == "select") {
        const nlohmann::json& options = at(entry, "options");
        need(options.is_array() && options.size() <= 100);
        std::set<std::string> optionValues;
        for (const auto& option : options) {
            (void)objectMap(option);
            const nlohmann::json& value = at(option, "value");
            need(text(value, 250));
            need(optionValues.insert(value.get<std::string>()).second);
            need(text(at(option, "label"), 200));
        }
    }
}

void paymentSettings(const nlohmann::json& answer) {
    revision(answer);
    const nlohmann::json& offered = object(at(answer, "methods"));
    for (const Method& method : methods()) {
        const nlohmann::json& entry = qvoOptionalObject(at(offered, method.name));
        // An empty entry is skipped without further checks, so an answer need not fill in all the
        // methods of the table.
        if (entry.empty()) {
            continue;
        }
        need(at(entry, "editable").is_boolean());
        need(at(entry, "enabled").is_boolean());
        need(text(at(entry, "title"), 200));
        const nlohmann::json& fields = rows(at(entry, "fields"), 12);
        const nlohmann::json& values = qvoOptionalObject(at(entry, "values"));
        std::set<std::string> seen;
        for (const auto& item : fields) {
            field(item, method, values, seen);
        }
        if (at(entry, "editable").get<bool>()) {
            // field() admits only known keys and no repeats, so equal counts prove that no key is
            // missing. An editable bank entry therefore needs all eight fields, while one that is
            // not editable may list fewer.
            need(seen.size() == method.keys.size());
        }
    }
    (void)object(at(answer, "security"));
}

void wallet(const nlohmann::json& answer) {
    const nlohmann::json& summary = object(at(answer, "wallet"));
    for (const char* name : {"balance", "gross_balance", "pending_withdraw", "available_balance",
                             "pending_order_balance", "withdraw_limit"}) {
        money(at(summary, name));
    }
    // The name avoids hiding the rules() function that need() relies on.
    const nlohmann::json& walletRules = object(at(answer, "rules"));
    need(at(walletRules, "can_request").is_boolean());
    need(text(at(walletRules, "blocked_reason"), 2000));
    const nlohmann::json& offered = object(at(answer, "methods"));
    std::set<std::string> keys;
    for (const auto& item : rows(at(offered, "requestable_items"), 40)) {
        const nlohmann::json& name = at(item, "key");
        need(key(name));
        // Keys must be unique, since insert() returns false on a repeat and the answer is then
        // refused.
        need(keys.insert(name.get<std::string>()).second);
        need(text(at(item, "label"), 200));
    }
    (void)rows(at(object(at(answer, "deposits")), "items"), 25);
    (void)rows(at(object(at(answer, "requests")), "items"), 25);
}

// Serves both history kinds. They share the same row layout except for the id, which is read from
// id for requests and from order_id for deposits.
void history(const nlohmann::json& answer, bool requests) {
    // Pages count from 1, and any page beyond 100 is refused.
    need(qvoIntegerIn(at(answer, "page"), 1, 100));
    need(at(answer, "has_more").is_boolean());
    for (const auto& item : rows(at(answer, "items"), 25)) {
        money(at(item, "amount"));
        need(text(at(object(at(item, "date")), "label"), 200));
        need(text(at(object(at(item, "status")), "label"), 500));
        id(at(item, requests ? "id" : "order_id"));
    }
}

} // namespace

// Returns by value, so the result stays valid after the caller's answer is gone.
nlohmann::json qvoFinanceData(const nlohmann::json& answer, const std::string& kind) {
    (void)objectMap(answer);
    id(at(answer, "vendor_id"));
    if (kind == "payment-settings") {
        paymentSettings(answer);
    } else if (kind == "wallet") {
        wallet(answer);
    } else {
        // Only the two history kinds may get this far. After this test a single comparison is
        // enough to tell them apart.
        need(kind == "wallet-requests" || kind == "wallet-deposits");
        history(answer, kind == "wallet-requests");
    }
    return answer;
}

// Applies the same key pattern and uniqueness rule as the wallet methods, to at most 40 items. The
// result is a copy here too.
nlohmann::json qvoSocialData(const nlohmann::json& answer) {
    (void)objectMap(answer);
    id(at(answer, "vendor_id"));
    revision(answer);
    const nlohmann::json& social = object(at(answer, "social"));
    std::set<std::string> keys;
    for (const auto& item : rows(at(social, "items"), 40)) {
        const nlohmann::json& name = at(item, "key");
        need(key(name));
        need(keys.insert(name.get<std::string>()).second);
        need(text(at(item, "title"), 200));
        need(text(at(item, "value"), 2000));
        need(text(at(item, "placeholder"), 500));
    }
    return answer;
}

} // namespace tlr
