// The product editor's side of the demo vendor's workspace: the full product forms of a simple and a variable
// demo product (gallery, files, prices, two attributes and their variations), the choice lists of the form,
// and product.save applied to the stored product with its revision bumped.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/json_member.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Floor for the ids of products created by a save. If the highest id in qvo_product_state is 57,
// the new product gets 10001; if it is 10001, the next one gets 10002.
constexpr std::int64_t kFirstCreatedProductId = 10'001;
// Floor for variation ids, shared by the seeding and by saves. The seeded variable product takes
// 30001 to 30004, so the first variation added to it by a save gets 30005.
constexpr std::int64_t kFirstVariationId = 30'001;

// Refusals are returned as a value with state "rejected", not thrown, so the caller tells them
// from a successful save by comparing state with "applied".
json rejected(const char* code, const char* message) {
    return {{"state", "rejected"}, {"code", code}, {"message", message}};
}

// A string comes back without quotes, because dump() would add them, and null becomes empty text.
// Other values use their JSON form, so the number 38 gives "38" and can serve as an object key or
// as part of a title.
std::string textOf(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? std::string() : value.dump();
}

} // namespace

// applyProductSave reads attribute_taxonomies from here to label saved attributes, and the seeded
// products use ids from these lists: category 13, brand 4 and shipping class 21 for the simple
// one, category 12 and brand 3 for the variable one. Change an id here together with the seeds.
// The nested braces matter too: a list of pairs that each start with a string becomes a JSON
// object, so product_types is keyed by type while tax_classes is an array of objects.
json SimulatorStore::productFormOptions() {
    return {
        {"attribute_taxonomies",
         {{{"taxonomy", "pa_couleur"}, {"label", "Couleur"}},
          {{"taxonomy", "pa_taille"}, {"label", "Taille"}},
          {{"taxonomy", "pa_matiere"}, {"label", "Matière"}}}},
        {"product_categories",
         {{{"term_id", 12}, {"name", "Coupe-vent"}},
          {{"term_id", 13}, {"name", "Céréales"}},
          {{"term_id", 14}, {"name", "Pagnes et tissus"}},
          {{"term_id", 15}, {"name", "Épicerie fine"}}}},
        {"product_brands", {{{"term_id", 3}, {"name", "Awa Couture"}}, {{"term_id", 4}, {"name", "Faso Riz"}}}},
        {"tax_classes", {{{"slug", ""}, {"label", "Standard"}}, {{"slug", "reduced-rate"}, {"label", "Taux réduit"}}}},
        {"shipping_classes", {{{"term_id", 21}, {"name", "Colis léger"}}, {{"term_id", 22}, {"name", "Colis lourd"}}}},
        {"shipping_units", {{"weight", "kg"}, {"dimensions", "cm"}}},
        {"product_types", {{"simple", "Produit simple"}, {"variable", "Produit variable"}}}};
}

// Gives nullopt when no full form is stored for the id, which applyProductSave treats as a reason
// to build a minimal product from the workspace row. The table has to exist before this runs,
// since preparing the SELECT against a missing table throws.
std::optional<json> SimulatorStore::productDetails(std::int64_t id) {
    SQLite::Statement q(*_db, "SELECT product FROM qvo_product_details WHERE id=?");
    q.bind(1, id);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return json::parse(q.getColumn(0).getString());
}

// Creates the table that productDetails and applyProductSave work on, then seeds at most one
// simple and one variable product. The table statement can be repeated at will; the seeding is
// held back by a meta marker.
void SimulatorStore::ensureProductDetails() {
    SQLite::Transaction tx(*_db);
    _db->exec("CREATE TABLE IF NOT EXISTS qvo_product_details(id INTEGER PRIMARY KEY, product TEXT NOT NULL)");
    // Once the marker is set, the seeding is skipped. Without this check a later call would run
    // INSERT OR REPLACE again and overwrite what the vendor has saved in the demo products.
    if (optionalMeta("qvo_product_details")) {
        tx.commit();
        return;
    }
    setMeta("qvo_product_details", "1");
    std::vector<std::int64_t> images;
    {
        // The ordering by id makes the choice of images repeatable for the same media rows.
        SQLite::Statement q(*_db, "SELECT id FROM qvo_media_info WHERE mime LIKE 'image/%' ORDER BY id LIMIT 6");
        while (q.executeStep()) {
            images.push_back(q.getColumn(0).getInt64());
        }
    }
    // Pads the list to exactly six entries so that the fixed indexes below stay in range. Images 7
    // and 9 give 7, 9, 9, 9, 9, 9; with no image at all the list is six times 1.
    while (images.size() < 6) {
        images.push_back(images.empty() ? 1 : images.back());
    }
    std::optional<std::int64_t> simpleId;
    std::optional<std::int64_t> variableId;
    {
        // Rows come with the highest id first and the first match is kept, so the newest suitable
        // product of each type is chosen. A simple product must be published and have no delete
        // request.
        SQLite::Statement q(*_db, "SELECT id,type,status,delete_request FROM qvo_product_state ORDER BY id DESC");
        while (q.executeStep()) {
            const std::string type = q.getColumn(1).getString();
            if (!simpleId && type == "simple" && q.getColumn(2).getString() == "publish" && q.getColumn(3).isNull()) {
                simpleId = q.getColumn(0).getInt64();
            } else if (!variableId && type == "variable") {
                variableId = q.getColumn(0).getInt64();
            }
        }
    }
    // The text is written in canonical form and read back by productDetails with json::parse. An
    // existing row for the id is replaced as a whole.
    const auto store = [this](std::int64_t id, const json& product) {
        SQLite::Statement q(*_db, "INSERT OR REPLACE INTO qvo_product_details(id,product) VALUES(?,?)");
        q.bind(1, id);
        q.bind(2, canonicalJson(product));
        q.exec();
    };
    const json rows = workspaceProductRows();
    // Returns a copy of the workspace row, or an empty object when the id is not among the rows,
    // so the lambda itself does not fail on a missing product.
    const auto rowOf = [&rows](std::int64_t id) {
        for (const json& row : rows) {
            if (row.at("id") == id) {
                return row;
            }
        }
        return json::object();
    };
    // Title and SKU are taken from the workspace row so that the form agrees with the product
    // list; the remaining fields are fixed demo values. Without a suitable simple product nothing
    // is stored here.
    if (simpleId) {
        const json row = rowOf(*simpleId);
        store(*simpleId, {{"product_id", *simpleId},
                          {"type", "simple"},
                          {"status", "publish"},
                          {"title", member(row, "title")},
                          {"sku", member(row, "sku")},
                          {"short_description", "Riz parfumé de la vallée."},
                          {"description", "<p>Récolte de l’année, sac refermable.</p>"},
                          {"tags_text", "riz, céréales"},
                          {"purchase_note", ""},
                          {"category_id", 13},
                          {"brand_id", 4},
                          {"featured_image_id", images[0]},
                          {"gallery_ids", {images[1], images[2]}},
                          {"virtual", false},
                          {"downloadable", false},
                          {"downloads", {{{"id", "dl-1"}, {"name", "fiche-produit.pdf"}}}},
                          {"visibility", "visible"},
                          {"tax_status", "taxable"},
                          {"tax_class", ""},
                          {"shipping_class", 21},
                          {"enable_reviews", true},
                          {"weight", "5"},
                          {"length", "40"},
                          {"width", "25"},
                          {"height", "10"},
                          {"sale_from", ""},
                          {"sale_to", ""},
                          {"price_calc", {{"regular_amount", "2500"}, {"sale_amount", ""}, {"promo_enabled", false}}},
                          {"manage_stock", true},
                          {"stock_quantity", 12},
                          {"stock_status", "instock"},
                          {"lot_discount", {{"enabled", true}, {"quantity", 10}, {"percent", 5}}}});
    }
    if (variableId) {
        const json row = rowOf(*variableId);
        json variations = json::array();
        std::int64_t next = kFirstVariationId;
        // Indexes 0 to 2 went to the simple product, so the variable one starts at 3. The four
        // variations take indexes 3, 4, 5 and then 0, because the modulo wraps at six.
        std::size_t image = 3;
        // Two colours times two sizes give four variations in a fixed order: 30001 Rouge / S,
        // 30002 Rouge / M, 30003 Bleu / S, 30004 Bleu / M. The title carries the labels, while the
        // attributes carry the slugs.
        for (const auto& [colour, colourSlug] : {std::pair{"Rouge", "rouge"}, std::pair{"Bleu", "bleu"}}) {
            for (const auto& [size, sizeSlug] : {std::pair{"S", "s"}, std::pair{"M", "m"}}) {
                variations.push_back(
                    {{"variation_id", next++},
                     {"title", std::string(colour) + " / " + size},
                     {"attributes", {{"attribute_pa_couleur", colourSlug}, {"attribute_pa_taille", sizeSlug}}},
                     {"image_id", images[image++ % images.size()]},
                     {"price_calc", {{"regular_amount", "3500"}, {"sale_amount", ""}, {"promo_enabled", false}}},
                     {"manage_stock", true},
                     {"stock_quantity", 4},
                     {"stock_status", "instock"},
                     {"weight", "0.4"}});
            }
        }
        // The attributes and the variations must agree: each attribute's key is the name used
        // inside a variation's attributes object, and value_slugs maps the shown value to the slug
        // stored there, such as Rouge to rouge.
        store(*variableId, {{"product_id", *variableId},
                            {"type", "variable"},
                            {"status", "publish"},
                            {"title", member(row, "title")},
                            {"sku", member(row, "sku")},
                            {"short_description", "Coupe-vent en pagne doublé."},
                            {"description", "<p>Coupe-vent léger.</p>"},
                            {"tags_text", ""},
                            {"purchase_note", ""},
                            {"category_id", 12},
                            {"brand_id", 3},
                            {"featured_image_id", images[3]},
                            {"gallery_ids", {images[4]}},
                            {"virtual", false},
                            {"downloadable", false},
                            {"visibility", "visible"},
                            {"tax_status", "taxable"},
                            {"tax_class", ""},
                            {"shipping_class", 0},
                            {"enable_reviews", true},
                            {"manage_stock", false},
                            {"stock_quantity", 0},
                            {"stock_status", "instock"},
                            {"attributes",
                             {{{"taxonomy", "pa_couleur"},
                               {"label", "Couleur"},
                               {"key", "attribute_pa_couleur"},
                               {"values", {"Rouge", "Bleu"}},
                               {"value_slugs", {{"Rouge", "rouge"}, {"Bleu", "bleu"}}},
                               {"visible", true},
                               {"variation", true}},
                              {{"taxonomy", "pa_taille"},
                               {"label", "Taille"},
                               {"key", "attribute_pa_taille"},
                               {"values", {"S", "M"}},
                               {"value_slugs", {{"S", "s"}, {"M", "m"}}},
                               {"visible", true},
                               {"variation", true}}}},
                            {"variations", variations}});
    }
    // Table, marker and demo products become permanent together; if an exception leaves the
    // function earlier, the transaction object rolls back its work on this connection.
    tx.commit();
}

// Applies the product part of a product.save to the stored product: every key it carries, nothing else.
json SimulatorStore::applyProductSave(const json& request) {
    const json& part = member(request, "product");
    // The id must be a JSON integer, so the text "12" is refused. Zero is accepted and asks for a
    // new product.
    if (!part.is_object() || !member(part, "product_id").is_number_integer()) {
        return rejected("invalid_request", "Produit invalide.");
    }
    std::int64_t id = part.at("product_id").get<std::int64_t>();
    json product;
    std::int64_t revision = 1;
    // A new product starts at revision 1 and needs no expected_revision. It begins with nothing
    // but its id, so fields the request leaves out stay absent from the stored form.
    if (id == 0) {
        // The coalesce turns the NULL that max() gives on an empty table into 0, and an aggregate
        // without GROUP BY yields one row, so the column can be read right after the step.
        SQLite::Statement q(*_db, "SELECT coalesce(max(id),0) FROM qvo_product_state");
        q.executeStep();
        id = std::max<std::int64_t>(kFirstCreatedProductId, q.getColumn(0).getInt64() + 1);
        product = {{"product_id", id}};
    } else {
        SQLite::Statement s(*_db, "SELECT revision,type,status FROM qvo_product_state WHERE id=?");
        s.bind(1, id);
        if (!s.executeStep()) {
            return rejected("product_not_found", "Produit introuvable sur la plateforme.");
        }
        revision = s.getColumn(0).getInt64();
        // Optimistic locking: the editor must send back the revision it opened. With revision 3
        // stored, "r3" passes and the product is saved as revision 4; a second editor still
        // holding "r3" is then refused and its changes are not applied.
        if (member(part, "expected_revision") != "r" + std::to_string(revision)) {
            return rejected("product_conflict",
                            "Le produit a changé sur le site. Rouvrez-le pour reprendre vos modifications.");
        }
        product = productDetails(id).value_or(json::object());
        // Products without a stored form get a base from their workspace row. This keeps the title
        // and SKU when the request does not carry them, and the save below then stores a form for
        // the product.
        if (product.empty()) {
            for (const json& row : workspaceProductRows()) {
                if (row.at("id") == id) {
                    product = {{"product_id", id},
                               {"type", row.at("type")},
                               {"status", row.at("status")},
                               {"title", row.at("title")},
                               {"sku", row.at("sku")}};
                }
            }
        }
        // Raised after the conflict check, which has to compare against the revision still in the
        // table.
        ++revision;
    }
    // These keys have the same name in the request and in the stored form and are copied
    // unchanged. Other keys of the request are ignored unless handled below, so a new plain field
    // must be added to this list to be saved.
    for (const char* key : {"title",
                            "sku",
                            "short_description",
                            "description",
                            "tags_text",
                            "purchase_note",
                            "weight",
                            "length",
                            "width",
                            "height",
                            "virtual",
                            "downloadable",
                            "downloads",
                            "video_attachment_id",
                            "visibility",
                            "tax_status",
                            "tax_class",
                            "enable_reviews",
                            "shipping_class",
                            "category_id",
                            "brand_id",
                            "featured_image_id",
                            "gallery_ids",
                            "manage_stock",
                            "stock_quantity",
                            "stock_status",
                            "sale_from",
                            "sale_to"}) {
        // Presence decides, not the value: a key sent as null or as empty text overwrites the
        // stored value, which is how a field gets cleared, while a key left out keeps it.
        if (part.contains(key)) {
            product[key] = part.at(key);
        }
    }
    // Type and status are set on every save, even when the request does not carry them. The type
    // falls back to simple, and any post_status other than "draft" becomes pending, so saving a
    // published product takes it out of the publish status.
    product["type"] = member(part, "product_type").is_string() ? part.at("product_type") : json("simple");
    product["status"] = member(part, "post_status") == "draft" ? "draft" : "pending";
    // The request's flat price fields become one nested object, and the regular amount is the
    // trigger: a sale amount or promotion flag sent without it changes nothing. The object is
    // replaced as a whole, and only a JSON true switches the promotion on.
    if (part.contains("vendor_regular_amount")) {
        product["price_calc"] = {{"regular_amount", part.at("vendor_regular_amount")},
                                 {"sale_amount", member(part, "vendor_sale_amount")},
                                 {"promo_enabled", member(part, "promo_enabled") == true}};
    }
    // Works like the price: the enabled flag is the trigger and the three values replace the old
    // object together. The request's lot_discount_amount is stored as percent.
    if (part.contains("lot_discount_enabled")) {
        product["lot_discount"] = {{"enabled", part.at("lot_discount_enabled")},
                                   {"quantity", member(part, "lot_discount_quantity")},
                                   {"percent", member(part, "lot_discount_amount")}};
    }
    // A list sent here replaces the stored attributes completely, so an attribute left out of it
    // disappears, and an empty list removes them all. Without an array the stored attributes stay
    // as they are.
    if (member(part, "attributes").is_array()) {
        const json previous = member(product, "attributes").is_array() ? product.at("attributes") : json::array();
        const json taxonomies = productFormOptions().at("attribute_taxonomies");
        json attributes = json::array();
        for (const json& entry : part.at("attributes")) {
            const std::string taxonomy = textOf(member(entry, "taxonomy"));
            // Label and key start as the bare taxonomy and are improved below when the choice list
            // or the old attribute knows better. Both flags count as true unless the request says
            // false outright.
            json stored{{"taxonomy", taxonomy},
                        {"label", taxonomy},
                        {"key", taxonomy},
                        {"values", member(entry, "values")},
                        {"value_slugs", json::object()},
                        {"visible", member(entry, "visible") != false},
                        {"variation", member(entry, "variation") != false}};
            for (const json& option : taxonomies) {
                if (option.at("taxonomy") == taxonomy) {
                    stored["label"] = option.at("label");
                }
            }
            for (const json& old : previous) {
                if (member(old, "taxonomy") == taxonomy) {
                    // The key is carried over because the stored variations refer to their
                    // attributes by it; pa_couleur keeps attribute_pa_couleur instead of falling
                    // back to the taxonomy.
                    stored["key"] = member(old, "key").is_string() ? old.at("key") : json(taxonomy);
                    for (const json& value : stored["values"]) {
                        // Slugs are kept for values that survive the edit. If Rouge and Bleu were
                        // stored and Rouge and Vert arrive, value_slugs holds just Rouge to rouge;
                        // Vert gets no entry.
                        const json& slug = member(member(old, "value_slugs"), textOf(value).c_str());
                        if (!slug.is_null()) {
                            stored["value_slugs"][textOf(value)] = slug;
                        }
                    }
                }
            }
            attributes.push_back(std::move(stored));
        }
        product["attributes"] = attributes;
    }
    // Unlike attributes, variations are merged: those in the request are updated or added, and
    // stored ones it does not mention survive unless listed in deleted_variation_ids.
    if (member(part, "variations").is_array()) {
        json previous = member(product, "variations").is_array() ? product.at("variations") : json::array();
        std::vector<std::int64_t> deleted;
        if (member(part, "deleted_variation_ids").is_array()) {
            for (const json& value : part.at("deleted_variation_ids")) {
                if (value.is_number_integer()) {
                    deleted.push_back(value.get<std::int64_t>());
                }
            }
        }
        std::int64_t nextId = kFirstVariationId;
        // The next free id is one above the highest stored one. Variations about to be deleted
        // still count, so a new variation cannot take over their id within the same save.
        for (const json& old : previous) {
            nextId = std::max(nextId, member(old, "variation_id").get<std::int64_t>() + 1);
        }
        json variations = json::array();
        std::vector<std::int64_t> mentioned;
        for (const json& entry : part.at("variations")) {
            const std::int64_t variationId =
                member(entry, "variation_id").is_number_integer() ? entry.at("variation_id").get<std::int64_t>() : 0;
            json variation = json::object();
            // An update starts from the stored variation, so keys the request omits keep their
            // values. Id 0, or an id that is not an integer, means a new variation and starts
            // empty.
            for (const json& old : previous) {
                if (variationId != 0 && member(old, "variation_id") == variationId) {
                    variation = old;
                }
            }
            variation["variation_id"] = variationId == 0 ? nextId++ : variationId;
            // Remembers the ids already written, so that the closing loop does not append the
            // stored version of the same variation a second time.
            mentioned.push_back(variation["variation_id"].get<std::int64_t>());
            for (const char* key :
                 {"attributes", "downloads", "manage_stock", "stock_quantity", "stock_status", "image_id", "weight",
                  "length", "width", "height", "shipping_class", "sale_from", "sale_to"}) {
                if (entry.contains(key)) {
                    variation[key] = entry.at(key);
                }
            }
            // Same conversion as for the product price, and again it takes the regular amount to
            // trigger it.
            if (entry.contains("vendor_regular_amount")) {
                variation["price_calc"] = {{"regular_amount", entry.at("vendor_regular_amount")},
                                           {"sale_amount", member(entry, "vendor_sale_amount")},
                                           {"promo_enabled", member(entry, "promo_enabled") == true}};
            }
            // A title is built once and then kept, even if the attributes change later. The values
            // are joined in key order, so the slugs rouge and s under the colour and size keys
            // give "rouge / s".
            if (!variation.contains("title")) {
                std::string title;
                for (const auto& [key, value] : member(variation, "attributes").items()) {
                    (void)key;
                    title += (title.empty() ? "" : " / ") + textOf(value);
                }
                variation["title"] = title;
            }
            variations.push_back(std::move(variation));
        }
        // Unmentioned variations go after the ones from the request. With 30001 to 30004 stored, a
        // request that mentions 30002 and deletes 30003 results in 30002, 30001, 30004. An id that
        // is both mentioned and listed as deleted stays, since the deletion list is consulted only
        // here.
        for (const json& old : previous) {
            const std::int64_t oldId = member(old, "variation_id").get<std::int64_t>();
            if (std::find(mentioned.begin(), mentioned.end(), oldId) == mentioned.end() &&
                std::find(deleted.begin(), deleted.end(), oldId) == deleted.end()) {
                variations.push_back(old);
            }
        }
        product["variations"] = variations;
    }
    // The upsert covers both cases: a created product gets its row, while an existing one has just
    // these three columns changed, so others such as delete_request keep their value.
    SQLite::Statement state(*_db, "INSERT INTO qvo_product_state(id,status,revision,type) VALUES(?,?,?,?) "
                                  "ON CONFLICT(id) DO UPDATE SET status=excluded.status,revision=excluded.revision,"
                                  "type=excluded.type");
    state.bind(1, id);
    state.bind(2, product.at("status").get<std::string>());
    state.bind(3, revision);
    state.bind(4, product.at("type").get<std::string>());
    state.exec();
    SQLite::Statement details(*_db, "INSERT OR REPLACE INTO qvo_product_details(id,product) VALUES(?,?)");
    details.bind(1, id);
    details.bind(2, canonicalJson(product));
    details.exec();
    // The id is returned because the sender of a new product sent 0 and learns the assigned id
    // from this answer.
    return {{"state", "applied"}, {"data", {{"message", "Produit enregistré sur la plateforme."}, {"product_id", id}}}};
}

} // namespace tlr::sim
