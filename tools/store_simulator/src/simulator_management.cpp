// The demo vendor's marketplace store settings: the shop (its chat off at first), its address among the demo
// countries and their towns or regions, the store categories, and store.save applying a patch of changed keys.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/json_member.h"

#include <QString>

#include <SQLiteCpp/SQLiteCpp.h>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Keeps a demo vendor's store settings and coupons in SQLite and answers the workspace's reads and
// edits from them. ensureManagement creates and fills the tables and has to run before the
// functions that query them. The workspace functions lock _mutex and check the caller; the apply
// functions do neither, so their caller must, and they return a receipt that is "applied" or
// "rejected". A reader gets a revision such as "s1" or "c1" and sends it back with a change, which
// is rejected if the row has moved on since. Countries, regions, categories and coupon products
// are fixed in code.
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
    // Reached by an empty or unlisted country code as well, so callers get an empty list and no
    // error.
    return json::array();
}

json storeCategories() {
    return {{{"id", 4}, {"name", "Mode et pagnes"}},
            {{"id", 5}, {"name", "Alimentation"}},
            {{"id", 6}, {"name", "Beauté"}}};
}

// The shop's marketplace products offered to the coupon lists: over 200, every tenth a bag.
std::string productTitle(std::int64_t id) {
    // Titles are computed from the id, not stored: 5010 gives "Sac en pagne 10" and 5011 "Produit
    // de démo 11". An id outside the product range gets a title too.
    const std::int64_t n = id - 5000;
    return n % 10 == 0 ? "Sac en pagne " + std::to_string(n) : "Produit de démo " + std::to_string(n);
}

// Both ends belong to the range, which makes 230 products, 23 of them bags.
constexpr std::int64_t kFirstProduct = 5001;
constexpr std::int64_t kLastProduct = 5230;

json productCategories() {
    return {{{"id", 31}, {"name", "Mode"}},
            {{"id", 32}, {"name", "Sacs et accessoires"}},
            {{"id", 33}, {"name", "Épicerie"}}};
}

// Returns end() for an absent key, so the caller can tell a missing parameter from an empty one.
std::map<std::string, std::string>::const_iterator found(const std::map<std::string, std::string>& query,
                                                          const char* name) {
    return query.find(name);
}

} // namespace

void SimulatorStore::ensureManagement() {
    // Covers the tables and the first rows together; if something throws before the commit, the
    // transaction rolls back and no half-filled tables remain.
    SQLite::Transaction tx(*_db);
    _db->exec("CREATE TABLE IF NOT EXISTS qvo_store_settings(id INTEGER PRIMARY KEY CHECK(id=1), store TEXT NOT NULL, "
              "revision INTEGER NOT NULL)");
    _db->exec("CREATE TABLE IF NOT EXISTS qvo_coupons(id INTEGER PRIMARY KEY, coupon TEXT NOT NULL, "
              "revision INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0)");
    // The marker lets the demo rows be written once, so a restart keeps the edits made since. The
    // tables are still committed here.
    if (optionalMeta("qvo_management")) {
        tx.commit();
        return;
    }
    setMeta("qvo_management", "1");
    // The values have to fit the fixed lists above: state KAD belongs to BF, and category 4 is
    // named as in storeCategories. Order amounts are held as text, with empty text where none is
    // set.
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
    // The table admits only id 1, so there is one settings row; it starts at revision 1, shown as
    // "s1".
    SQLite::Statement q(*_db, "INSERT OR REPLACE INTO qvo_store_settings(id,store,revision) VALUES(1,?,1)");
    q.bind(1, canonicalJson(store));
    q.exec();
    // Coupons of both types over two pages.
    for (int i = 1; i <= 14; ++i) {
        const bool percent = i % 2 == 1;
        // Odd numbers are percentages, even ones fixed amounts. For i = 7 this gives PROMO35 with
        // amount "12", status "expired", usage count 3 and no limit; for i = 10 it gives REMISE50
        // with "5000", status "limit" and a limit of "100".
        json coupon{{"title", (percent ? "PROMO" : "REMISE") + std::to_string(i * 5)},
                    {"amount", percent ? std::to_string(5 + i) : std::to_string(500 * i)},
                    {"discount_type", percent ? "percent" : "fixed_product"},
                    {"status", i % 7 == 0   ? "expired"
                               : i % 5 == 0 ? "limit"
                                            : "active"},
                    {"description", i % 3 == 0 ? "Offre de la saison" : ""},
                    {"usage_count", i % 4},
                    {"usage_limit", i % 2 == 0 ? std::to_string(10 * i) : ""},
                    {"expire", i % 3 == 0 ? "2027-03-31" : ""}};
        SQLite::Statement c(*_db, "INSERT OR REPLACE INTO qvo_coupons(id,coupon,revision) VALUES(?,?,1)");
        // Ids 801 to 814; listed ten at a time from the highest, the second page holds four.
        c.bind(1, std::int64_t(800 + i));
        c.bind(2, canonicalJson(coupon));
        c.exec();
    }
    tx.commit();
}

json SimulatorStore::storeSettingsAnswer() {
    // Takes no lock: workspaceStoreSettings and applyStoreSave call it, the first with _mutex
    // already held.
    SQLite::Statement q(*_db, "SELECT store,revision FROM qvo_store_settings WHERE id=1");
    if (!q.executeStep()) {
        throw ApiError(503, "qvo_unavailable", "La plateforme ne répond pas. Réessayez plus tard.", true);
    }
    const json store = json::parse(q.getColumn(0).getString());
    // The type is checked before at() is used, so settings without a country give an empty code
    // and no regions instead of an exception.
    const std::string country = member(member(store, "address"), "country").is_string()
                                    ? store.at("address").at("country").get<std::string>()
                                    : std::string();
    // The regions follow the stored country, so a save that changes the country returns the
    // matching list.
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
    // Answers for the country asked, not the stored one, so an editor can show the regions of a
    // choice that has not been saved.
    return {{"items", statesOf(country)}};
}

// Applies the changed keys of the store editor to the shop; the receipt carries the new settings.
json SimulatorStore::applyStoreSave(const json& request) {
    const json& patch = member(request, "patch");
    if (!patch.is_object()) {
        return {{"state", "rejected"}, {"code", "invalid_request"}, {"message", "Paramètres invalides."}};
    }
    const json current = storeSettingsAnswer();
    // Compares the whole text, such as "s1". A missing revision does not match either and counts
    // as a conflict.
    if (member(request, "revision") != current.at("revision")) {
        return {{"state", "rejected"},
                {"code", "store_conflict"},
                {"message", "Les paramètres ont changé sur le site. Rechargez avant de les modifier."}};
    }
    json store = current.at("store");
    // Only the keys named here and below are taken over; others in the patch, such as "email" or
    // "map", are ignored.
    for (const char* key : {"store_name", "phone", "show_email"}) {
        if (patch.contains(key)) {
            store[key] = patch.at(key);
        }
    }
    // Merged key by key: a patch holding only a new city keeps the street, country and other
    // entries.
    for (const char* key : {"address", "options"}) {
        if (member(patch, key).is_object()) {
            for (const auto& [name, value] : patch.at(key).items()) {
                store[key][name] = value;
            }
        }
    }
    if (member(patch, "store_category_id").is_number_integer()) {
        const std::int64_t id = patch.at("store_category_id").get<std::int64_t>();
        // Starts a new object so that the old name cannot stay beside the new id. Id 6 gets the
        // name "Beauté"; an id not in the list is kept without a name.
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
            // Replaces the whole picture entry. Id 0 therefore clears the picture, as no url is
            // left, while id 12 gets a url ending in media-12.png.
            store[target] = {{"id", id}};
            if (id > 0) {
                store[target]["url"] =
                    "https://www.solbury.com/wp-content/uploads/media-" + std::to_string(id) + ".png";
            }
        }
    }
    // The revision rises with each accepted save, even one with an empty patch, so an editor still
    // holding the old one gets a conflict.
    SQLite::Statement q(*_db, "UPDATE qvo_store_settings SET store=?,revision=revision+1 WHERE id=1");
    q.bind(1, canonicalJson(store));
    q.exec();
    // Read again after the update, so that the receipt carries the new revision and the editor can
    // save again without reloading.
    json data = storeSettingsAnswer();
    data["message"] = "Paramètres du magasin enregistrés.";
    return {{"state", "applied"}, {"data", data}};
}

json SimulatorStore::workspaceCoupons(const std::string& deviceToken, const std::string& sessionToken,
                                      const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    // Gives empty text for an absent key, which is why "q" is tested with contains below: an empty
    // search is allowed, a missing one is not.
    const auto param = [&query](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    if (!query.contains("q")) {
        throw ApiError(400, "invalid_request", "Paramètre manquant : q.");
    }
    const QString search = QString::fromStdString(param("q")).toCaseFolded();
    // Without a cursor this upper limit lets the first page start at the highest id.
    std::int64_t before = INT64_MAX;
    if (!param("before").empty()) {
        // std::stoll throws for text that does not start with a number and for one out of range;
        // both become a 400.
        try {
            before = std::stoll(param("before"));
        } catch (const std::exception&) {
            throw ApiError(400, "invalid_request", "Paramètre invalide : before.");
        }
    }
    json items = json::array();
    json next;
    // The cursor is an id, not an offset, so a coupon deleted between two pages does not make the
    // next page skip one.
    SQLite::Statement q(*_db, "SELECT id,coupon,revision FROM qvo_coupons WHERE deleted=0 AND id<? ORDER BY id DESC");
    q.bind(1, before);
    while (q.executeStep()) {
        json coupon = json::parse(q.getColumn(1).getString());
        // Filtered here rather than in SQL, because SQLite's own case folding covers only ASCII by
        // default. Skipped coupons do not count towards the page.
        if (!search.isEmpty() &&
            !QString::fromStdString(coupon.at("title").get<std::string>()).toCaseFolded().contains(search)) {
            continue;
        }
        // Tested only once an eleventh match turns up, so a cursor is given only if more follows.
        // With the seeded coupons, 814 to 805 fill the page, 804 sets next to "805", and the next
        // query starts below that. On the last page next stays null.
        if (items.size() == 10) {
            next = std::to_string(items.back().at("id").get<std::int64_t>());
            break;
        }
        // Id and revision are added from their columns, as the stored text of a coupon does not
        // hold them.
        coupon["id"] = q.getColumn(0).getInt64();
        coupon["revision"] = "c" + std::to_string(q.getColumn(2).getInt64());
        // Must come after the search, which needs the title as text.
        if (_options.workspaceCouponPageMalformed) {
            coupon["title"] = 5;
        }
        items.push_back(std::move(coupon));
    }
    return {{"items", items},
            {"next_before", next},
            {"stale", _options.workspaceStale},
            {"subscription", {{"can_view", true}, {"can_create", true}}}};
}

json SimulatorStore::applyCouponDelete(const json& request) {
    const json& id = member(request, "coupon_id");
    // Only the boolean true confirms; a missing value or the text "true" is rejected.
    if (!id.is_number_integer() || member(request, "confirm") != true) {
        return {{"state", "rejected"}, {"code", "invalid_request"}, {"message", "Demande de suppression invalide."}};
    }
    // A coupon deleted earlier is not found here, so a second delete is answered with
    // coupon_not_found.
    SQLite::Statement s(*_db, "SELECT revision FROM qvo_coupons WHERE id=? AND deleted=0");
    s.bind(1, id.get<std::int64_t>());
    if (!s.executeStep()) {
        return {
            {"state", "rejected"}, {"code", "coupon_not_found"}, {"message", "Ce coupon n’existe plus sur le site."}};
    }
    if (member(request, "revision") != "c" + std::to_string(s.getColumn(0).getInt64())) {
        return {{"state", "rejected"}, {"code", "coupon_conflict"}, {"message", "Le coupon a changé sur le site."}};
    }
    // The row is only marked. The reads leave it out, but its id still counts in applyCouponSave,
    // so a new coupon does not get it again.
    SQLite::Statement u(*_db, "UPDATE qvo_coupons SET deleted=1 WHERE id=?");
    u.bind(1, id.get<std::int64_t>());
    u.exec();
    return {{"state", "applied"}, {"data", {{"message", "Coupon placé dans la corbeille du site."}}}};
}

// The coupon form: the coupon as held (a blank one for id 0), the names of the products its lists hold and the
// shop's product categories.
json SimulatorStore::workspaceCouponForm(const std::string& deviceToken, const std::string& sessionToken,
                                         const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const auto id = found(query, "coupon_id");
    // -1 stands for a missing or unreadable id, so one check below refuses both along with
    // negative ids.
    std::int64_t couponId = -1;
    try {
        couponId = id == query.end() ? -1 : std::stoll(id->second);
    } catch (const std::exception&) {
        couponId = -1;
    }
    if (couponId < 0) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : coupon_id.");
    }
    // Gives each field a default. The seeded coupons lack several, such as min_amount and
    // product_ids, and the form still receives them.
    json coupon{{"title", ""},
                {"description", ""},
                {"discount_type", "percent"},
                {"amount", ""},
                {"min_amount", ""},
                {"usage_limit", ""},
                {"usage_limit_per_user", ""},
                {"expire", ""},
                {"all_products", false},
                {"apply_new_products", false},
                {"exclude_sale_items", false},
                {"product_ids", json::array()},
                {"product_categories", json::array()},
                {"exclude_product_ids", json::array()},
                {"excluded_product_categories", json::array()}};
    // Marks a coupon that has no row yet; applyCouponSave does not compare the revision when the
    // id is 0.
    std::string revision = "new";
    if (couponId > 0) {
        SQLite::Statement q(*_db, "SELECT coupon,revision FROM qvo_coupons WHERE id=? AND deleted=0");
        q.bind(1, couponId);
        if (!q.executeStep()) {
            throw ApiError(404, "coupon_not_found", "Ce coupon n’existe plus sur le site.");
        }
        const json held = json::parse(q.getColumn(0).getString());
        // Stored values replace the defaults, and keys without a default, such as status and
        // usage_count, are added.
        for (const auto& [key, value] : held.items()) {
            coupon[key] = value;
        }
        coupon["id"] = couponId;
        revision = "c" + std::to_string(q.getColumn(1).getInt64());
    }
    json selected = json::array();
    // A product held in both lists is named twice, once for each; entries that are not whole
    // numbers are left out.
    for (const char* key : {"product_ids", "exclude_product_ids"}) {
        for (const json& product : member(coupon, key)) {
            if (product.is_number_integer()) {
                selected.push_back({{"id", product}, {"title", productTitle(product.get<std::int64_t>())}});
            }
        }
    }
    return {{"stale", _options.workspaceStale},
            {"coupon", coupon},
            {"revision", revision},
            {"selected_products", selected},
            {"categories", productCategories()}};
}

// The shop's products for the coupon lists, 20 a page, searched by title.
json SimulatorStore::workspaceCouponProducts(const std::string& deviceToken, const std::string& sessionToken,
                                             const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const auto q = found(query, "q");
    if (q == query.end()) {
        throw ApiError(400, "invalid_request", "Paramètre manquant : q.");
    }
    const QString search = QString::fromStdString(q->second).toCaseFolded();
    // One past the last id, because the loop starts below the cursor.
    std::int64_t before = kLastProduct + 1;
    if (const auto cursor = found(query, "before"); cursor != query.end()) {
        try {
            before = std::stoll(cursor->second);
        } catch (const std::exception&) {
            throw ApiError(400, "invalid_request", "Paramètre invalide : before.");
        }
    }
    json items = json::array();
    json next;
    // The minimum keeps a cursor beyond the range from producing ids that do not exist. A cursor
    // at or below the first id gives an empty page.
    for (std::int64_t id = std::min(before - 1, kLastProduct); id >= kFirstProduct; --id) {
        if (!search.isEmpty() && !QString::fromStdString(productTitle(id)).toCaseFolded().contains(search)) {
            continue;
        }
        // Looks one match ahead, as the coupon list does. A search for "sac" fills the first page
        // with 5230 down to 5040 in steps of ten, sets next to "5040", and leaves 5030, 5020 and
        // 5010 for the second.
        if (items.size() == 20) {
            next = std::to_string(items.back().at("id").get<std::int64_t>());
            break;
        }
        items.push_back({{"id", id}, {"title", productTitle(id)}});
    }
    return {{"items", items}, {"next_before", next}};
}

// Creates (coupon_id 0) or replaces a coupon; the number texts are kept as they came.
json SimulatorStore::applyCouponSave(const json& request) {
    const json& id = member(request, "coupon_id");
    const json& coupon = member(request, "coupon");
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || !coupon.is_object() ||
        !member(coupon, "title").is_string() || coupon.at("title").get<std::string>().empty()) {
        return {{"state", "rejected"}, {"code", "invalid_request"}, {"message", "Coupon invalide."}};
    }
    json stored = coupon;
    // Id and revision live in their own columns, so copies sent by the form are not stored in the
    // text.
    stored.erase("id");
    stored.erase("revision");
    std::int64_t couponId = id.get<std::int64_t>();
    if (couponId == 0) {
        // A new coupon starts active and unused whatever the form sent.
        stored["status"] = "active";
        stored["usage_count"] = 0;
        // Deleted rows count as well, so their ids are not given out again. After the seeded
        // coupons the first new id is 815; an empty table gives 801.
        SQLite::Statement m(*_db, "SELECT COALESCE(MAX(id),800)+1 FROM qvo_coupons");
        m.executeStep();
        couponId = m.getColumn(0).getInt64();
        SQLite::Statement c(*_db, "INSERT INTO qvo_coupons(id,coupon,revision) VALUES(?,?,1)");
        c.bind(1, couponId);
        c.bind(2, canonicalJson(stored));
        c.exec();
        return {{"state", "applied"}, {"data", {{"coupon_id", couponId}, {"message", "Coupon créé."}}}};
    }
    SQLite::Statement s(*_db, "SELECT coupon,revision FROM qvo_coupons WHERE id=? AND deleted=0");
    s.bind(1, couponId);
    if (!s.executeStep()) {
        return {
            {"state", "rejected"}, {"code", "coupon_not_found"}, {"message", "Ce coupon n’existe plus sur le site."}};
    }
    if (member(request, "revision") != "c" + std::to_string(s.getColumn(1).getInt64())) {
        return {{"state", "rejected"}, {"code", "coupon_conflict"}, {"message", "Le coupon a changé sur le site."}};
    }
    const json before = json::parse(s.getColumn(0).getString());
    // The stored text is replaced, not merged, so a key the form leaves out is lost. These two are
    // carried over when absent, so that an edit does not reset the coupon's state or its usage
    // count.
    for (const char* key : {"status", "usage_count"}) {
        if (before.contains(key) && !stored.contains(key)) {
            stored[key] = before.at(key);
        }
    }
    // Raises the revision, for example from "c1" to "c2", so that another form opened earlier gets
    // a conflict when it saves or deletes.
    SQLite::Statement u(*_db, "UPDATE qvo_coupons SET coupon=?,revision=revision+1 WHERE id=?");
    u.bind(1, canonicalJson(stored));
    u.bind(2, couponId);
    u.exec();
    return {{"state", "applied"}, {"data", {{"coupon_id", couponId}, {"message", "Coupon enregistré."}}}};
}

} // namespace tlr::sim
