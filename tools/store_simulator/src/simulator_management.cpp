// The demo vendor's marketplace store settings: the shop (its chat off at first), its address among the demo
// countries and their towns or regions, the store categories, and store.save applying a patch of changed keys.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"

#include <SQLiteCpp/SQLiteCpp.h>

using nlohmann::json;

namespace tlr::sim {

namespace {

const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

json countries() {
    return {{{"code", "BF"}, {"label", "Burkina Faso"}},
            {{"code", "CI"}, {"label", "Côte d’Ivoire"}},
            {{"code", "ML"}, {"label", "Mali"}},
            {{"code", "GH"}, {"label", "Ghana"}}};
}

// Ghana has no list: its region is typed freely.
json statesOf(const std::string& country) {
    if (country == "BF") {
        return {{{"code", "KAD"}, {"label", "Kadiogo"}},
                {{"code", "HOU"}, {"label", "Houet"}},
                {{"code", "BOU"}, {"label", "Boulkiemdé"}}};
    }
    if (country == "CI") {
        return {{{"code", "AB"}, {"label", "Abidjan"}}, {{"code", "YM"}, {"label", "Yamoussoukro"}}};
    }
    if (country == "ML") {
        return {{{"code", "BKO"}, {"label", "Bamako"}}, {{"code", "SGO"}, {"label", "Ségou"}}};
    }
    return json::array();
}

json storeCategories() {
    return {{{"id", 4}, {"name", "Mode et pagnes"}},
            {{"id", 5}, {"name", "Alimentation"}},
            {{"id", 6}, {"name", "Beauté"}}};
}

} // namespace

void SimulatorStore::ensureManagement() {
    SQLite::Transaction tx(*_db);
    _db->exec("CREATE TABLE IF NOT EXISTS qvo_store_settings(id INTEGER PRIMARY KEY CHECK(id=1), store TEXT NOT NULL, "
              "revision INTEGER NOT NULL)");
    if (optionalMeta("qvo_management")) {
        tx.commit();
        return;
    }
    setMeta("qvo_management", "1");
    const json store{{"store_name", "Boutique Awa"},
                     {"phone", "+226 70 00 00 01"},
                     {"email", "awa@example.com"},
                     {"show_email", false},
                     {"address",
                      {{"street_1", "Avenue Kwame Nkrumah"},
                       {"street_2", ""},
                       {"city", "Ouagadougou"},
                       {"zip", "01 BP 1000"},
                       {"country", "BF"},
                       {"state", "KAD"}}},
                     {"map", {{"location", "12.3714,-1.5197"}, {"find_address", "Ouagadougou"}}},
                     {"options",
                      {{"setting_minimum_order_amount", "2000"},
                       {"setting_order_percentage", "5"},
                       {"whatsapp_number", "+22670000001"},
                       {"min_cart_amount", ""},
                       {"max_cart_amount", ""},
                       {"remove_add_to_cart_button", false},
                       {"show_min_order_discount", false},
                       {"live_chat", false}}},
                     {"store_category", {{"id", 4}, {"name", "Mode et pagnes"}}},
                     {"banner", {{"id", 0}}},
                     {"avatar", {{"id", 0}}}};
    SQLite::Statement q(*_db, "INSERT OR REPLACE INTO qvo_store_settings(id,store,revision) VALUES(1,?,1)");
    q.bind(1, canonicalJson(store));
    q.exec();
    tx.commit();
}

json SimulatorStore::storeSettingsAnswer() {
    SQLite::Statement q(*_db, "SELECT store,revision FROM qvo_store_settings WHERE id=1");
    if (!q.executeStep()) {
        throw ApiError(503, "qvo_unavailable", "La plateforme ne répond pas. Réessayez plus tard.", true);
    }
    const json store = json::parse(q.getColumn(0).getString());
    const std::string country = member(member(store, "address"), "country").is_string()
                                    ? store.at("address").at("country").get<std::string>()
                                    : std::string();
    return {{"revision", "s" + std::to_string(q.getColumn(1).getInt64())},
            {"stale", _options.workspaceStale},
            {"store", store},
            {"selectors",
             {{"countries", countries()}, {"states", statesOf(country)}, {"store_categories", storeCategories()}}}};
}

json SimulatorStore::workspaceStoreSettings(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    return storeSettingsAnswer();
}

json SimulatorStore::workspaceStoreStates(const std::string& deviceToken, const std::string& sessionToken,
                                          const std::string& country) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    return {{"items", statesOf(country)}};
}

// Applies the changed keys of the store editor to the shop; the receipt carries the new settings.
json SimulatorStore::applyStoreSave(const json& request) {
    const json& patch = member(request, "patch");
    if (!patch.is_object()) {
        return {{"state", "rejected"}, {"code", "invalid_request"}, {"message", "Paramètres invalides."}};
    }
    const json current = storeSettingsAnswer();
    if (member(request, "revision") != current.at("revision")) {
        return {{"state", "rejected"},
                {"code", "store_conflict"},
                {"message", "Les paramètres ont changé sur le site. Rechargez avant de les modifier."}};
    }
    json store = current.at("store");
    for (const char* key : {"store_name", "phone", "show_email"}) {
        if (patch.contains(key)) {
            store[key] = patch.at(key);
        }
    }
    for (const char* key : {"address", "options"}) {
        if (member(patch, key).is_object()) {
            for (const auto& [name, value] : patch.at(key).items()) {
                store[key][name] = value;
            }
        }
    }
    if (member(patch, "store_category_id").is_number_integer()) {
        const std::int64_t id = patch.at("store_category_id").get<std::int64_t>();
        store["store_category"] = {{"id", id}};
        for (const json& category : storeCategories()) {
            if (category.at("id") == id) {
                store["store_category"]["name"] = category.at("name");
            }
        }
    }
    for (const auto& [key, target] : {std::pair{"banner_id", "banner"}, std::pair{"avatar_id", "avatar"}}) {
        if (member(patch, key).is_number_integer()) {
            const std::int64_t id = patch.at(key).get<std::int64_t>();
            store[target] = {{"id", id}};
            if (id > 0) {
                store[target]["url"] =
                    "https://www.solbury.com/wp-content/uploads/media-" + std::to_string(id) + ".png";
            }
        }
    }
    SQLite::Statement q(*_db, "UPDATE qvo_store_settings SET store=?,revision=revision+1 WHERE id=1");
    q.bind(1, canonicalJson(store));
    q.exec();
    json data = storeSettingsAnswer();
    data["message"] = "Paramètres du magasin enregistrés.";
    return {{"state", "applied"}, {"data", data}};
}

} // namespace tlr::sim
