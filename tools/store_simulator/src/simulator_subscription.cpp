// The demo shop's marketplace subscription: four plans (the current one, a free one, a paid one and a
// recurring one chosen on the platform; more on demand, twelve to a catalogue page), 25 past orders, the
// checkout, the "subscription.create", "-start" and "-cancel" commands and the payment status, and the demo
// payment page's "Payer".

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/qvo_subscription_data.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QString>

#include <algorithm>
#include <map>
#include <set>
#include <string>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Answers the shop app's subscription reads and commands from one in-memory demo state, built on
// first use and kept by the store. A purchase runs in a fixed order: the checkout hands out a
// token, the create command spends it and adds a pending order, and the start command either
// settles that order or sends back a payment address. In the second case payDemoOrder settles it
// later. Settling an order also makes its plan the current one, which the summary and the plan
// pages then show. The reads, the checkout and the payment hold _mutex while they touch this
// state.
constexpr std::int64_t kVendor = 501;
// Starting value of currentPack. It must be the id of a plan in the list, because the summary
// dereferences the plan it finds without a null check.
constexpr std::int64_t kCurrentPack = 1;

// Reads a required numeric query parameter. A missing, empty or non-digit value, or one longer
// than 12 characters, gives a 400 error. The 12-digit cap also keeps std::stoll within 64 bits, so
// it cannot throw here. Zero and leading zeros pass: "007" gives 7.
std::int64_t idParam(const std::map<std::string, std::string>& query, const char* key) {
    const auto found = query.find(key);
    if (found == query.end() || found->second.empty() ||
        found->second.find_first_not_of("0123456789") != std::string::npos || found->second.size() > 12) {
        throw ApiError(400, "invalid_request", std::string("Paramètre invalide : ") + key + ".");
    }
    return std::stoll(found->second);
}

// Folds case through QString rather than byte by byte, so accented letters match too: "DÉCOUVERTE"
// and "Découverte" both become "découverte".
std::string foldedText(const std::string& text) {
    return toUtf8(QString::fromUtf8(text.data(), qsizetype(text.size())).toCaseFolded());
}

// Shared by the checkout and by each order, so both offer the same choices. The ids are not
// compared with the method that a create command sends.
json methods() {
    return json::array({{{"id", "orange_money"},
                         {"title", "Orange Money"},
                         {"description", "Paiement mobile"},
                         {"icon", ""},
                         {"available", true}},
                        {{"id", "card"},
                         {"title", "Carte bancaire"},
                         {"description", "Visa, Mastercard"},
                         {"icon", ""},
                         {"available", true}}});
}

} // namespace

// Holds the whole demo state and turns it into JSON. Nothing here is written to disk, so orders
// and tokens last as long as this object.
struct SimulatorStore::SubscriptionDemo {
    struct Plan {
        std::int64_t id;
        std::string title;
        // Kept as text with two decimals. The start command recognises a free plan by comparing it
        // with exactly "0.00", so "0" would count as a paid plan.
        std::string price;
        bool recurring;
        std::string platformUrl;
    };
    // The defaults describe a fresh order, pending and unpaid. The create command relies on them
    // and fills in just the id, the plan and the method.
    struct Order {
        std::int64_t id = 0;
        std::int64_t packId = 0;
        std::string status = "pending";
        bool paid = false;
        std::string method;
    };
    // Ids must stay in ascending order, because the catalogue's cursor skips plans by comparing
    // ids.
    std::vector<Plan> plans{{1, "Essentiel", "5000.00", false, ""},
                            {2, "Découverte", "0.00", false, ""},
                            {3, "Pro", "15000.00", false, ""},
                            {4, "Pro mensuel", "12000.00", true, "https://shop.tellaro.test/abonnements/pro-mensuel/"}};
    std::map<std::int64_t, Order> orders;
    // Checkout tokens not yet spent. A create command removes the one it uses.
    std::set<std::string> tokens;
    // Must stay above the ids seeded below, which end at 1025. The history also uses it as the
    // upper bound of its first page.
    std::int64_t nextOrder = 1026;
    std::int64_t currentPack = kCurrentPack;
    std::string siteUrl;

    SubscriptionDemo() {
        for (std::int64_t id = 1001; id <= 1025; ++id) {
            Order order;
            order.id = id;
            // Spreads the orders over plans 1 to 3: 1001 % 3 is 2, so order 1001 is for plan 3,
            // and order 1002 is for plan 1.
            order.packId = 1 + (id % 3);
            order.paid = id % 5 != 0;
            // Unpaid orders are the multiples of five. Of these, 1010 and 1020 are cancelled,
            // while 1005, 1015 and 1025 stay pending and can still be paid.
            order.status = order.paid ? "completed" : (id % 10 == 0 ? "cancelled" : "pending");
            orders.emplace(id, order);
        }
    }
    // The paid flag decides the label before the status text is looked at, whereas the key is the
    // status text as stored.
    static json status(const Order& o) {
        return {{"key", o.status},
                {"label", o.paid                    ? "Payée"
                          : o.status == "cancelled" ? "Annulée"
                                                    : "En attente"}};
    }
    // Hashes the canonical JSON, so equal content gives an equal revision and a changed field
    // gives another one. A plan's revision therefore changes when it becomes or stops being the
    // current plan, through "is_current".
    static std::string revisionOf(const json& value) { return crypto::toHex(crypto::sha256(canonicalJson(value))); }
    // Returns nullptr for an unknown id. The pointer leads into the plans vector, so it must not
    // be kept across an insertion; plans are added just once, while the demo state is being built.
    const Plan* plan(std::int64_t id) const {
        for (const auto& p : plans) {
            if (p.id == id) {
                return &p;
            }
        }
        return nullptr;
    }
    json brief(const Plan& p) const {
        return {{"id", p.id},
                {"title", p.title},
                {"price", p.price},
                {"currency", "XOF"},
                {"price_text", p.price + " FCFA"},
                {"is_recurring", p.recurring},
                {"validity_days", 30},
                {"product_limit", p.id == 3   ? json(-1)
                                  : p.id == 2 ? json(nullptr)
                                              : json(200)}};
    }
    // Extends brief() with the fields shown on a plan's own page and in the catalogue. Orders and
    // the summary embed the short form.
    json full(const Plan& p) const {
        json value = brief(p);
        value["description"] = "Formule " + p.title + " de la boutique.";
        value["is_current"] = p.id == currentPack;
        value["image"] = "";
        value["platform_url"] = p.platformUrl;
        value["features"] = json::array({{{"key", "products"}, {"text", "Produits publiés sur la plateforme"}}});
        return value;
    }
    json order(const Order& o) const {
        const Plan* p = plan(o.packId);
        // The same condition as the one applySubscriptionAction and payDemoOrder check before they
        // change an order. Keep the three in step, or the app would offer a button whose command
        // is refused.
        const bool open = !o.paid && o.status == "pending";
        json value = {{"id", o.id},
                      {"number", "SO-" + std::to_string(o.id)},
                      {"pack_id", o.packId},
                      {"total", p != nullptr ? p->price : "0.00"},
                      {"currency", "XOF"},
                      {"total_text", (p != nullptr ? p->price : "0.00") + " FCFA"},
                      {"is_paid", o.paid},
                      {"can_pay", open},
                      {"can_cancel", open},
                      {"payment_methods", methods()},
                      {"pack", p != nullptr ? brief(*p) : json(nullptr)},
                      {"status", status(o)},
                      {"date", {{"display", "18/12/2026"}}},
                      {"validity", {{"display", "30 jours"}}}};
        // The field is left out when no method was given, as with the 25 seeded orders.
        if (!o.method.empty()) {
            value["payment_method"] = o.method;
        }
        return value;
    }
    std::string origin() const {
        const auto scheme = siteUrl.find("://");
        const auto slash = siteUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        return siteUrl.substr(0, slash);
    }
};

// Builds the state on the first call and returns the same object afterwards, so the options read
// here have no effect on it once it exists. It takes no lock itself.
SimulatorStore::SubscriptionDemo& SimulatorStore::subscriptionDemo() {
    if (!_subscription) {
        _subscription = std::make_shared<SubscriptionDemo>();
        _subscription->siteUrl = _options.platformSiteUrl;
        // More plans than a catalogue page holds, after the demo's four.
        for (int i = 0; i < _options.subscriptionExtraPlans; ++i) {
            // Continues the ids after the four fixed plans, in ascending order as the cursor
            // needs. Ten extra plans get ids 5 to 14.
            const std::int64_t id = 5 + i;
            _subscription->plans.push_back({id, "Formule " + std::to_string(id), "1000.00", false, ""});
        }
    }
    return *_subscription;
}

json SimulatorStore::subscriptionRead(const std::string& deviceToken, const std::string& sessionToken,
                                      const std::string& kind, const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    SubscriptionDemo& demo = subscriptionDemo();
    json answer = {{"vendor_id", kVendor}};
    if (kind == "summary") {
        // Found as long as currentPack names a listed plan. It does, since it changes only to the
        // plan of an order, and orders are seeded with plans 1 to 3 or checked on creation. The
        // dates and product counts below are fixed and do not follow a change of plan.
        const auto* current = demo.plan(demo.currentPack);
        answer["subscription"] = {{"has_subscription", true},
                                  {"can_prolong", true},
                                  {"pack_id", demo.currentPack},
                                  {"status", {{"key", "active"}, {"label", "Active"}}},
                                  {"pack", demo.brief(*current)},
                                  {"start_date", {{"display", "01/12/2026"}}},
                                  {"end_date", {{"display", "31/12/2026"}}},
                                  {"days_left", {{"value", 13}, {"status", "ok"}}},
                                  {"products", {{"published", 42}, {"limit", 200}, {"remaining", 158}}}};
    } else if (kind == "packs") {
        // The catalogue's search (the plan title, case-insensitive), twelve plans to a page in the catalogue's
        // order: "before" is the cursor the page before gave as "next_before", the id of its last plan, and the
        // page goes on after that plan.
        const auto q = query.find("q");
        const std::string search = q == query.end() ? std::string() : foldedText(q->second);
        const auto before = query.find("before");
        // An empty "before" means the first page rather than an invalid parameter, so idParam is
        // called only for a non-empty one.
        const bool paged = before != query.end() && !before->second.empty();
        const std::int64_t limit = paged ? idParam(query, "before") : 0;
        json items = json::array();
        std::int64_t last = 0;
        bool more = false;
        for (auto it = demo.plans.begin(); it != demo.plans.end(); ++it) {
            if (paged && it->id <= limit) {
                continue;
            }
            if (!search.empty() && foldedText(it->title).find(search) == std::string::npos) {
                continue;
            }
            // Tested after the filters, so more becomes true only when a thirteenth matching plan
            // exists. With 14 plans and no search, the first page ends at id 12 with "next_before"
            // 12, and the second holds 13 and 14. Exactly twelve matches give no further page.
            if (items.size() == 12) {
                more = true;
                break;
            }
            items.push_back(demo.full(*it));
            last = it->id;
        }
        answer["items"] = items;
        answer["has_more"] = more;
        answer["next_before"] = more ? json(last) : json(nullptr);
    } else if (kind == "history") {
        const auto before = query.find("before");
        // Without a cursor the bound is the next free order number, which lies above every
        // existing order.
        const std::int64_t limit =
            before == query.end() || before->second.empty() ? demo.nextOrder : idParam(query, "before");
        const auto q = query.find("q");
        const std::string search = q == query.end() ? std::string() : q->second;
        json items = json::array();
        std::int64_t last = 0;
        bool more = false;
        // Walks the map backwards, newest order first, so the cursor works downwards. On the
        // seeded data the first page holds 1025 to 1006, and "before" 1006 then gives 1005 to
        // 1001.
        for (auto it = demo.orders.rbegin(); it != demo.orders.rend(); ++it) {
            if (it->first >= limit) {
                continue;
            }
            // Matches part of the displayed number and respects case, unlike the plan search:
            // "SO-102" finds 1020 to 1025, "so-102" finds nothing.
            if (!search.empty() && ("SO-" + std::to_string(it->first)).find(search) == std::string::npos) {
                continue;
            }
            if (items.size() == 20) {
                more = true;
                break;
            }
            items.push_back(demo.order(it->second));
            last = it->first;
        }
        answer["items"] = items;
        answer["has_more"] = more;
        answer["next_before"] = more ? json(last) : json(nullptr);
    } else if (kind == "pack") {
        const auto* p = demo.plan(idParam(query, "pack_id"));
        if (p == nullptr) {
            throw ApiError(404, "qvo_pack_not_found", "Formule introuvable.");
        }
        answer["pack"] = demo.full(*p);
        // Computed from the finished plan object alone, so the vendor and the expiry have no
        // influence on it.
        answer["revision"] = SubscriptionDemo::revisionOf(answer["pack"]);
        answer["expires_at"] = 4'102'444'800;
    } else if (kind == "order" || kind == "payment-status") {
        // A malformed id fails in idParam with a 400 before the lookup; a well-formed but unknown
        // one gives the 404 below.
        const auto found = demo.orders.find(idParam(query, "order_id"));
        if (found == demo.orders.end()) {
            throw ApiError(404, "qvo_order_not_found", "Commande introuvable.");
        }
        if (kind == "order") {
            answer["order"] = demo.order(found->second);
            answer["revision"] = SubscriptionDemo::revisionOf(answer["order"]);
            answer["expires_at"] = 4'102'444'800;
        } else {
            answer["order_id"] = found->first;
            answer["is_paid"] = found->second.paid;
            answer["status"] = SubscriptionDemo::status(found->second);
        }
    } else {
        throw ApiError(404, "not_found", "Route inconnue.");
    }
    // Each kind that gets this far passes through this call before it is returned, under a name
    // such as "subscription-payment-status".
    qvoSubscriptionData(answer, "subscription-" + kind);
    return answer;
}

json SimulatorStore::subscriptionCheckout(const std::string& deviceToken, const std::string& sessionToken,
                                          const json& body) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    SubscriptionDemo& demo = subscriptionDemo();
    const json& packId = member(body, "pack_id");
    // The type is tested first because get<std::int64_t>() would throw a JSON type error on a
    // string, instead of giving the 422 answer.
    if (!packId.is_number_integer() || demo.plan(packId.get<std::int64_t>()) == nullptr) {
        throw ApiError(422, "qvo_pack_not_found", "Formule introuvable.");
    }
    const crypto::Bytes random = crypto::randomBytes(24);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string token = qvoCheckoutTokenPrefix;
    for (const auto byte : random) {
        // The alphabet has 62 characters, and the modulus keeps the index off the string's closing
        // zero byte. Byte 130 gives index 6, "G". The 24 random bytes thus add 24 characters to
        // the prefix.
        token += alphabet[byte % 62];
    }
    demo.tokens.insert(token);
    return {{"vendor_id", kVendor},
            {"token", token},
            {"billing",
             {{"company", "Épicerie Wend-Panga"},
              {"address_1", "Avenue Kwame Nkrumah"},
              {"city", "Ouagadougou"},
              {"country", "BF"},
              {"phone", "+226 70 00 00 00"},
              {"email", "boutique@example.com"}}},
            {"billing_city_label", "Ouagadougou, Kadiogo"},
            {"payment_methods", methods()}};
}

// Runs one command and reports refusals as a "rejected" state rather than by throwing ApiError. It
// takes no lock here, although it changes state that the other entry points guard with _mutex, so
// a caller has to account for that.
json SimulatorStore::applySubscriptionAction(const std::string& action, const json& request) {
    SubscriptionDemo& demo = subscriptionDemo();
    const auto rejected = [](const char* message) {
        return json{{"state", "rejected"}, {"code", "qvo_subscription"}, {"message", message}};
    };
    if (action == "subscription.create") {
        const json& token = member(request, "token");
        const json& packId = member(request, "pack_id");
        // erase() both checks and spends the token, so a repeated create command cannot add a
        // second order. The token is gone even when the plan is refused just below, and a new
        // attempt then needs a new checkout.
        if (!token.is_string() || demo.tokens.erase(token.get<std::string>()) == 0) {
            return rejected("Jeton de commande expiré. Recommencez la souscription.");
        }
        if (!packId.is_number_integer() || demo.plan(packId.get<std::int64_t>()) == nullptr) {
            return rejected("Formule introuvable.");
        }
        SubscriptionDemo::Order order;
        order.id = demo.nextOrder++;
        order.packId = packId.get<std::int64_t>();
        // A method that is not a string is stored as empty rather than refused, and order() then
        // omits it.
        order.method =
            member(request, "payment_method").is_string() ? member(request, "payment_method").get<std::string>() : "";
        demo.orders.emplace(order.id, order);
        return {{"state", "applied"}, {"data", {{"order_id", order.id}}}};
    }
    const json& id = member(request, "order_id");
    // An id that is not an integer is treated like an unknown order and gets the same answer.
    const auto found = id.is_number_integer() ? demo.orders.find(id.get<std::int64_t>()) : demo.orders.end();
    if (found == demo.orders.end()) {
        return rejected("Commande introuvable.");
    }
    SubscriptionDemo::Order& order = found->second;
    // Lets an order leave the pending state once: after a cancellation or a payment, both commands
    // are refused. The check precedes the test of the action's name, so an unknown action on a
    // closed order gets this message too.
    if (order.paid || order.status != "pending") {
        return rejected("Cette commande n’est plus modifiable.");
    }
    if (action == "subscription.cancel") {
        order.status = "cancelled";
        return {{"state", "applied"}, {"data", {{"order_id", order.id}}}};
    }
    if (action != "subscription.start") {
        return {
            {"state", "rejected"}, {"code", "qvo_unknown_action"}, {"message", "Action inconnue de la plateforme."}};
    }
    // Leaves the order pending and unpaid, so a later start, cancel or payment still finds it
    // open.
    if (_options.subscriptionUndecided) {
        return {{"state", "uncertain"}};
    }
    const SubscriptionDemo::Plan* plan = demo.plan(order.packId);
    const bool free = plan != nullptr && plan->price == "0.00";
    if (free || _options.subscriptionSettled || demo.siteUrl.rfind("https://shop.tellaro.test/", 0) != 0) {
        // A free plan, or a site that cannot show the demo payment page: settled at once.
        order.paid = true;
        order.status = "completed";
        demo.currentPack = order.packId;
        return {{"state", "applied"}, {"data", {{"order_id", order.id}, {"is_paid", true}}}, {"payment", nullptr}};
    }
    // The order stays pending here, and currentPack is unchanged until payDemoOrder is called.
    // Order 1026 gets the address ending in "/pay/1026".
    return {{"state", "applied"},
            {"data", {{"order_id", order.id}, {"is_paid", false}}},
            {"payment",
             {{"mode", "direct"},
              {"order_id", order.id},
              {"url", "https://pay.tellaro.test/pay/" + std::to_string(order.id)},
              {"forbidden_urls", json::array({demo.origin() + "/checkout"})}}}};
}

// Settles an order as the start command does for a free plan. It returns false and changes nothing
// for an unknown, paid or cancelled order, so a second click on the same payment has no effect.
bool SimulatorStore::payDemoOrder(std::int64_t orderId) {
    std::lock_guard lock(_mutex);
    SubscriptionDemo& demo = subscriptionDemo();
    const auto found = demo.orders.find(orderId);
    if (found == demo.orders.end() || found->second.paid || found->second.status != "pending") {
        return false;
    }
    found->second.paid = true;
    found->second.status = "completed";
    demo.currentPack = found->second.packId;
    return true;
}

} // namespace tlr::sim
