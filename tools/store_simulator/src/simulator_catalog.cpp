// The catalogue screen's writes as the shop server applies them: local products, prices, the product's state
// and its removal from the registers, stock receipts, quotas for another register, local categories and a
// product's categories. Each is applied once by its operation id: the same id with the same body answers the
// first reply again, so a register that lost an answer can resend the request without counting it twice.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QByteArray>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Upper bound shared by prices, costs and stock quantities. Quantities are counted in thousandths,
// so the bound stands for 9,000,000,000 whole pieces. It lies far below the 64-bit limit, which
// leaves room to add a receipt to the stock already held.
constexpr std::int64_t kMaxAmount = 9'000'000'000'000;
// Compared with the length of the list as sent, before duplicates are dropped.
constexpr std::size_t kMaxCategories = 50;
// Applies to the decoded bytes, not to the longer base64 text that carries them.
constexpr std::size_t kMaxImageBytes = 1024 * 1024;

// The field name becomes part of the error code, so a bad sku answers invalid_sku. The noreturn
// mark matters to uuid(), whose catch branch ends here without returning a value.
[[noreturn]] void invalid(const std::string& name) {
    throw ApiError(422, "invalid_" + name, "Champ obligatoire ou invalide : " + name + ".");
}

// Returns the trimmed text, so what is stored has no outer blanks. Blanks alone count as empty and
// are refused unless allowEmpty is set.
std::string text(const json& body, const char* key, bool allowEmpty = false, std::size_t maxLength = 200) {
    const json& value = member(body, key);
    if (!value.is_string()) {
        invalid(key);
    }
    const std::string trimmed = trimmedText(value.get_ref<const std::string&>());
    // The length is measured after trimming and the limit is inclusive: with maxLength 80, a text
    // of 80 units passes and one of 81 is refused.
    if ((!allowEmpty && trimmed.empty()) || static_cast<std::size_t>(utf16Length(trimmed)) > maxLength) {
        invalid(key);
    }
    return trimmed;
}

// Both bounds are inclusive. A JSON number written as 5.0 is a float and is refused like the
// string "5", so amounts are never rounded silently.
std::int64_t integer(const json& body, const char* key, std::int64_t minimum, std::int64_t maximum) {
    const json& value = member(body, key);
    if (!value.is_number_integer()) {
        invalid(key);
    }
    const std::int64_t n = value.get<std::int64_t>();
    if (n < minimum || n > maximum) {
        invalid(key);
    }
    return n;
}

// Takes only JSON true or false; 0, 1 or "true" are refused rather than converted.
bool flag(const json& body, const char* key) {
    const json& value = member(body, key);
    if (!value.is_boolean()) {
        invalid(key);
    }
    return value.get<bool>();
}

// Turns the domain layer's refusal into the same 422 reply as the other field readers, so a route
// can read its ids without a try block of its own.
std::string uuid(const json& body, const char* key) {
    try {
        return uuidValue(member(body, key), key);
    } catch (const DomainError&) {
        invalid(key);
    }
}

// Each route calls this before it reads its own fields, so an employee without the permission gets
// 403 even when the rest of the body is wrong.
void require(const json& permissions, const char* permission) {
    if (std::find(permissions.begin(), permissions.end(), permission) == permissions.end()) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
}

// Unlike uuid(), this passes on the domain error's own code and message, so the register learns
// which rule the list of identifiers broke.
std::vector<std::string> identifiersOf(const json& body) {
    try {
        return unitIdentifiers(member(body, "unit_identifiers"));
    } catch (const DomainError& error) {
        throw ApiError(422, error.code(), error.message());
    }
}

} // namespace

// Has to run before catalogCommand or appliedCatalogCommands, which use the table without creating
// it. It opens its own transaction, so it can't be called inside another one on the same
// connection.
void SimulatorStore::ensureCatalogueCommands() {
    SQLite::Transaction tx(*_db);
    _db->exec("CREATE TABLE IF NOT EXISTS catalog_commands(operation_id TEXT PRIMARY KEY, path TEXT NOT NULL, "
              "request TEXT NOT NULL, reply TEXT NOT NULL)");
    // The marker says the demo data was already given its origins. The commit is still needed on
    // this path: without it the transaction's destructor would roll back a table just created.
    if (optionalMeta("catalog_origins")) {
        tx.commit();
        return;
    }
    // The demo shop's drinks come from the marketplace: their category is the site's, and the site counts
    // their stock (one of them only as a legacy text). Every other product and category is the shop's own.
    json categories = json::parse(meta("categories"));
    std::string platformCategory;
    for (json& c : categories) {
        // An origin already stored is kept; only categories without one become local.
        if (!c.contains("origin")) {
            c["origin"] = "local";
        }
        if (c.at("name") == "Boissons") {
            c["origin"] = "platform";
            c["platform_category_id"] = 3104;
            platformCategory = c.at("id").get<std::string>();
        }
    }
    setMeta("categories", canonicalJson(categories));
    std::vector<json> products;
    {
        // EXISTS yields one row per product however many categories it has. The rowid order fixes
        // which product comes first, and the loop below treats the first one differently. The rows
        // are gathered in a vector inside this block, so the SELECT is closed before saveProduct
        // writes to the products.
        SQLite::Statement all(*_db, "SELECT snapshot FROM products p WHERE EXISTS (SELECT 1 FROM "
                                    "json_each(p.snapshot, '$.category_ids') WHERE value = ?) ORDER BY rowid");
        all.bind(1, platformCategory);
        while (all.executeStep()) {
            products.push_back(json::parse(all.getColumn(0).getString()));
        }
    }
    // Only the first product gets the textual stock. The later ones get a number taken from their
    // own physical_milli, or 0 if they have none, so both forms of platform stock exist in the
    // demo data.
    bool legacy = true;
    for (json& p : products) {
        // The others read as local products when they are served.
        p["origin"] = "platform";
        p["source_active"] = true;
        if (legacy) {
            p["platform_stock_legacy"] = "En stock";
            legacy = false;
        } else {
            p["platform_stock"] = {{"quantity_milli", p.value("physical_milli", std::int64_t{0})}};
        }
        saveProduct(std::move(p));
    }
    // Written in the same transaction as the categories and products: a failure halfway leaves no
    // marker, and the next call starts again from the unchanged data.
    setMeta("catalog_origins", "1");
    tx.commit();
}

// Works on the JSON it is handed and stores nothing. Names are looked up in the given categories
// each time, so a renamed category shows its new name without a change to the product's own
// category_ids.
void SimulatorStore::decorateProduct(json& product, const json& categories) {
    if (!product.contains("origin")) {
        product["origin"] = "local";
    }
    if (!product.contains("cost_known")) {
        product["cost_known"] = true;
    }
    // The list follows the order of the product's ids. An id that matches no category is left out,
    // and a product without a list of ids gets an empty one.
    json named = json::array();
    const json& ids = member(product, "category_ids");
    if (ids.is_array()) {
        for (const json& id : ids) {
            for (const json& c : categories) {
                if (c.at("id") == id) {
                    named.push_back({{"id", c.at("id")}, {"name", c.at("name")}});
                }
            }
        }
    }
    product["categories"] = std::move(named);
}

// Holds the mutex throughout, so the devices, the counts and the categories in one answer describe
// the same state.
void SimulatorStore::addCatalogueBootstrap(json& answer) {
    std::lock_guard lock(_mutex);
    json devices = json::array();
    SQLite::Statement q(*_db, "SELECT id,name FROM devices ORDER BY paired_at,rowid");
    while (q.executeStep()) {
        devices.push_back({{"id", q.getColumn(0).getString()}, {"name", q.getColumn(1).getString()}, {"active", true}});
    }
    answer["devices"] = std::move(devices);
    // Counted by SQLite itself, and only again once a product changed: a large catalogue is not walked for every
    // bootstrap.
    if (!_categoryCounts) {
        std::map<std::string, std::int64_t> counted;
        // A product in two categories gives two rows and counts once in each. SQLite reads JSON
        // true as 1, hence the test on active; coalesce makes a product without desktop_hidden
        // count as visible.
        SQLite::Statement products(*_db, "SELECT c.value, count(*) FROM products p, json_each(p.snapshot, "
                                         "'$.category_ids') c WHERE json_extract(p.snapshot, '$.active') = 1 AND "
                                         "coalesce(json_extract(p.snapshot, '$.desktop_hidden'), 0) = 0 "
                                         "GROUP BY c.value");
        while (products.executeStep()) {
            counted[products.getColumn(0).getString()] = products.getColumn(1).getInt64();
        }
        _categoryCounts = std::move(counted);
    }
    // A reference, not a copy: looking up a category that has no visible product adds it to the
    // cached map with 0, and 0 is what the register receives.
    std::map<std::string, std::int64_t>& counts = *_categoryCounts;
    json categories = json::parse(meta("categories"));
    for (json& c : categories) {
        if (!c.contains("origin")) {
            c["origin"] = "local";
        }
        c["product_count"] = counts[c.at("id").get<std::string>()];
    }
    answer["categories"] = std::move(categories);
    // Adds to the capabilities already in the answer and leaves the others as they are.
    for (const char* capability :
         {"product_lifecycle", "local_product_stock", "local_product_images", "scan_product_barcode"}) {
        answer["capabilities"][capability] = true;
    }
}

// Counts operations that took effect, not requests: neither a resent operation nor a refused one
// adds a row.
int SimulatorStore::appliedCatalogCommands() {
    std::lock_guard lock(_mutex);
    return _db->execAndGet("SELECT count(*) FROM catalog_commands").getInt();
}

// The lookup, the change and the record of the reply share one transaction under the mutex. An
// exception from any step rolls all of it back, so a refused operation leaves no row and its id
// can be used again once the body is corrected.
json SimulatorStore::catalogCommand(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& path, const json& body) {
    std::lock_guard lock(_mutex);
    const auto [deviceId, permissions] = signedInEmployee(deviceToken, sessionToken);
    const std::string operationId = uuid(body, "operation_id");
    // The canonical text is what gets stored and compared, so a resend is recognised by its
    // content rather than by the raw bytes of the request.
    const std::string requestText = canonicalJson(body);
    SQLite::Transaction tx(*_db);
    SQLite::Statement known(*_db, "SELECT path,request,reply FROM catalog_commands WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        // The path and the body must both match. If an id was used to set a price of 500, sending
        // it again with 600 answers 409 and changes nothing.
        if (known.getColumn(0).getString() != path || known.getColumn(1).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Cette opération possède déjà un autre contenu.");
        }
        // The reply is the one from the first time, not the current state. If a receipt of 5000
        // answered physical_milli 12000 and a sale followed, a resend still says 12000 and the
        // stock isn't raised again. Nothing was written on this path, so leaving without a commit
        // loses nothing.
        return json::parse(known.getColumn(2).getString());
    }
    json reply = applyCatalogCommand(deviceId, permissions, path, body);
    // Added before the reply is stored, so a replayed answer carries it as well.
    reply["operation_id"] = operationId;
    SQLite::Statement add(*_db, "INSERT INTO catalog_commands(operation_id,path,request,reply) VALUES(?,?,?,?)");
    add.bind(1, operationId);
    add.bind(2, path);
    add.bind(3, requestText);
    add.bind(4, canonicalJson(reply));
    add.exec();
    tx.commit();
    return reply;
}

// Picks the change by path. It relies on catalogCommand for the lock and the open transaction: a
// route may write first and refuse later, because the exception undoes the earlier writes.
json SimulatorStore::applyCatalogCommand(const std::string& deviceId, const json& permissions, const std::string& path,
                                         const json& body) {
    json categories = json::parse(meta("categories"));
    // Checks the ids against the categories loaded above and returns them sorted and without
    // duplicates: ["b","a","b"] is stored as ["a","b"]. A single unknown id refuses the whole
    // list.
    const auto categoryIds = [&categories](const json& value) {
        if (!value.is_array() || value.empty() || value.size() > kMaxCategories) {
            throw ApiError(422, "invalid_category_ids", "Sélectionnez au moins une catégorie.");
        }
        std::set<std::string> ids;
        for (const json& id : value) {
            const bool knownId = id.is_string() && std::any_of(categories.begin(), categories.end(),
                                                               [&id](const json& c) { return c.at("id") == id; });
            if (!knownId) {
                throw ApiError(422, "unknown_category", "Catégorie introuvable.");
            }
            ids.insert(id.get<std::string>());
        }
        return json(std::vector<std::string>(ids.begin(), ids.end()));
    };
    // Hands back a copy of the stored product. The routes below change that copy, and nothing
    // lasts until they pass it to saveProduct.
    const auto existing = [this](const json& request) {
        const std::string variantId = uuid(request, "variant_id");
        json p = product(variantId);
        if (p.is_null()) {
            throw ApiError(404, "unknown_product", "Produit introuvable.");
        }
        return p;
    };

    // One path serves two requests: with a category_id the category is renamed, without one a new
    // category is created.
    if (path == "/catalog/categories") {
        require(permissions, "catalog.manage");
        const std::string name = text(body, "name");
        if (body.contains("category_id")) {
            const std::string id = uuid(body, "category_id");
            // Points into the categories array, so the rename below changes the very array that is
            // written back. Nothing may be added to the array while this pointer is in use, as it
            // could move the elements.
            json* found = nullptr;
            for (json& c : categories) {
                if (c.at("id") == id) {
                    found = &c;
                }
            }
            if (!found) {
                throw ApiError(404, "unknown_category", "Catégorie introuvable.");
            }
            // A category stored without an origin counts as local and can be renamed.
            if (found->value("origin", std::string("local")) != "local") {
                throw ApiError(409, "platform_category", "Cette catégorie appartient à Solbury.");
            }
            (*found)["name"] = name;
            setMeta("categories", canonicalJson(categories));
            // The products of the category carry its new name.
            std::vector<json> touched;
            // The snapshots are saved again as they were, since they hold category ids and not
            // names. They are collected first so that the table isn't rewritten while this SELECT
            // is still reading it.
            SQLite::Statement all(*_db, "SELECT snapshot FROM products");
            while (all.executeStep()) {
                json p = json::parse(all.getColumn(0).getString());
                const json ids = p.value("category_ids", json::array());
                if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
                    touched.push_back(std::move(p));
                }
            }
            for (json& p : touched) {
                saveProduct(std::move(p));
            }
            return {{"category", *found}};
        }
        // The comparison is exact and covers platform categories too: a second "Boissons" is
        // refused, while "boissons" counts as another name.
        for (const json& c : categories) {
            if (c.at("name") == name) {
                throw ApiError(409, "category_exists", "Une catégorie porte déjà ce nom.");
            }
        }
        json category = {{"id", newId()}, {"name", name}, {"origin", "local"}};
        categories.push_back(category);
        setMeta("categories", canonicalJson(categories));
        return {{"category", category}};
    }

    if (path == "/catalog/products/categories") {
        require(permissions, "catalog.manage");
        json p = existing(body);
        // Replaces the whole list rather than adding to it, so the register must send every
        // category the product should keep.
        p["category_ids"] = categoryIds(member(body, "category_ids"));
        saveProduct(p);
        return {{"variant_id", p.at("variant_id")}, {"category_ids", p.at("category_ids")}};
    }

    if (path == "/catalog/prices") {
        require(permissions, "catalog.manage");
        json p = existing(body);
        // The price starts at 1 and the cost at 0. Both are read on each call, so a request can't
        // change one and leave the other unstated.
        p["unit_price_xof"] = integer(body, "unit_price_xof", 1, kMaxAmount);
        p["unit_cost_xof"] = integer(body, "unit_cost_xof", 0, kMaxAmount);
        p["cost_known"] = true;
        // Each accepted call gives the prices a new revision id, even when the amounts are the
        // same as before.
        p["price_revision_id"] = newId();
        saveProduct(p);
        return {{"variant_id", p.at("variant_id")}, {"unit_price_xof", p.at("unit_price_xof")}};
    }

    if (path == "/catalog/products/state") {
        require(permissions, "catalog.manage");
        json p = existing(body);
        const bool inactive = flag(body, "inactive");
        // Only reactivation is blocked by an inactive source; switching a product off is allowed
        // either way. A product without source_active counts as having an active source.
        if (!inactive && p.value("source_active", true) == false) {
            throw ApiError(409, "source_inactive", "Réactivez d’abord ce produit sur Solbury.");
        }
        p["active"] = !inactive;
        saveProduct(p);
        return {{"variant_id", p.at("variant_id")}, {"active", p.at("active")}};
    }

    if (path == "/catalog/products/archive") {
        require(permissions, "catalog.manage");
        json p = existing(body);
        const bool archived = flag(body, "archived");
        p["desktop_hidden"] = archived;
        // Archiving also stops the sale, but restoring doesn't resume it. After archived true then
        // false, desktop_hidden is false and active is still false, until /catalog/products/state
        // switches it on.
        if (archived) {
            p["active"] = false;
        }
        saveProduct(p);
        return {{"variant_id", p.at("variant_id")}, {"desktop_hidden", archived}};
    }

    if (path == "/stock/receipts") {
        require(permissions, "stock.manage");
        json p = existing(body);
        requireWarehouse(uuid(body, "warehouse_id"));
        // Thousandths of a piece: 3000 is three pieces. At least 1 is required, so a receipt can't
        // lower the stock.
        const std::int64_t quantity = integer(body, "quantity_milli", 1, kMaxAmount);
        // The reason has to be text but may be empty. It isn't copied to the product; it remains
        // in the request text that catalogCommand records.
        if (!member(body, "reason").is_string()) {
            invalid("reason");
        }
        if (p.value("track_units", false)) {
            const std::vector<std::string> ids = identifiersOf(body);
            // One identifier per piece: three identifiers go with exactly 3000. This also rules
            // out part pieces for tracked products.
            if (static_cast<std::int64_t>(ids.size()) * 1000 != quantity) {
                throw ApiError(422, "unit_identifier_quantity", "Indiquez exactement un ID distinct par exemplaire.");
            }
            // The whole list is checked before the first unit is written. The search isn't limited
            // to this product, so an identifier in stock under another product is refused too.
            for (const std::string& identifier : ids) {
                SQLite::Statement in(*_db, "SELECT 1 FROM units WHERE unit_key=? AND status='in_stock'");
                in.bind(1, unitIdentifierKey(identifier));
                if (in.executeStep()) {
                    throw ApiError(409, "unit_identifier_in_stock",
                                   "Cet identifiant est déjà en stock : " + identifier);
                }
            }
            // A unit of this product that had left the stock keeps its row: it goes back to
            // in_stock, takes the identifier as typed this time and loses its link to the sale.
            for (const std::string& identifier : ids) {
                SQLite::Statement q(*_db, "INSERT INTO units(variant_id,identifier,unit_key,status) "
                                          "VALUES(?,?,?,'in_stock') ON CONFLICT(variant_id,unit_key) DO UPDATE "
                                          "SET status='in_stock',identifier=excluded.identifier,sale_id=NULL");
                q.bind(1, p.at("variant_id").get<std::string>());
                q.bind(2, identifier);
                q.bind(3, unitIdentifierKey(identifier));
                q.exec();
            }
        } else if (quantity % 1000 != 0 && p.value("quantity_scale", 0) == 0) {
            // A product with quantity_scale 0, or none, takes multiples of 1000 only: 1500 is
            // refused here, but accepted when the scale is another number.
            throw ApiError(422, "invalid_quantity_milli", "Ce produit se vend uniquement en unités entières.");
        }
        p["physical_milli"] = p.value("physical_milli", std::int64_t{0}) + quantity;
        saveProduct(p);
        return {{"variant_id", p.at("variant_id")}, {"physical_milli", p.at("physical_milli")}};
    }

    if (path == "/stock/allocate-quota") {
        require(permissions, "stock.manage");
        json p = existing(body);
        const std::string warehouseId = uuid(body, "warehouse_id");
        requireWarehouse(warehouseId);
        const std::string target = uuid(body, "device_id");
        // The quota goes to the register named in the body, which must be a known device; it need
        // not be the one sending the request.
        SQLite::Statement device(*_db, "SELECT 1 FROM devices WHERE id=?");
        device.bind(1, target);
        if (!device.executeStep()) {
            throw ApiError(404, "unknown_device", "Caisse introuvable.");
        }
        const std::int64_t quantity = integer(body, "quantity_milli", 1, kMaxAmount);
        const std::int64_t reserved = p.value("reserved_milli", std::int64_t{0});
        // What can be granted is the physical stock less what is already reserved. With 10000 in
        // stock and 4000 reserved, 6000 passes and 7000 is refused.
        if (quantity > p.value("physical_milli", std::int64_t{0}) - reserved) {
            throw ApiError(409, "insufficient_stock", "Stock disponible insuffisant pour ce quota.");
        }
        // The goods stay in physical_milli; only the reserved part grows, which keeps a later
        // quota from granting the same pieces twice.
        p["reserved_milli"] = reserved + quantity;
        saveProduct(p);
        const std::string quotaId = newId();
        // The quota starts at generation 1 with the status 'proposed'.
        SQLite::Statement q(*_db,
                            "INSERT INTO quotas(id,device_id,variant_id,warehouse_id,generation,granted_milli,status) "
                            "VALUES(?,?,?,?,1,?,'proposed')");
        q.bind(1, quotaId);
        q.bind(2, target);
        q.bind(3, p.at("variant_id").get<std::string>());
        q.bind(4, warehouseId);
        q.bind(5, static_cast<std::int64_t>(quantity));
        q.exec();
        (void)deviceId;
        return {{"quota_id", quotaId}, {"variant_id", p.at("variant_id")}, {"quantity_milli", quantity}};
    }

    if (path == "/catalog/products") {
        require(permissions, "catalog.manage");
        const std::string name = text(body, "name");
        const std::string sku = text(body, "sku", false, 80);
        const json& barcodeValue = member(body, "barcode");
        std::string barcode;
        // A blank string means the product has no barcode. Any other text must pass
        // productBarcode, and a value that isn't a string, null included, is refused.
        if (barcodeValue.is_string() && !trimmedText(barcodeValue.get_ref<const std::string&>()).empty()) {
            try {
                barcode = productBarcode(barcodeValue);
            } catch (const DomainError& error) {
                throw ApiError(422, error.code(), error.message());
            }
        } else if (!barcodeValue.is_string()) {
            invalid("barcode");
        }
        const std::int64_t price = integer(body, "unit_price_xof", 1, kMaxAmount);
        const std::int64_t cost = integer(body, "unit_cost_xof", 0, kMaxAmount);
        // Only 0 is accepted, so products created here are sold in whole pieces. That is why the
        // initial quantity below must be a multiple of 1000.
        if (integer(body, "quantity_scale", 0, 0) != 0) {
            invalid("quantity_scale");
        }
        const bool tracked = flag(body, "track_units");
        const std::int64_t initial = integer(body, "initial_quantity_milli", 0, kMaxAmount);
        if (initial % 1000 != 0) {
            throw ApiError(422, "invalid_initial_quantity_milli", "Ce produit se vend uniquement en unités entières.");
        }
        // Stays empty for a product without tracked units, and the loop that inserts units at the
        // end then does nothing.
        std::vector<std::string> ids;
        if (tracked) {
            ids = identifiersOf(body);
            if (static_cast<std::int64_t>(ids.size()) * 1000 != initial) {
                throw ApiError(422, "unit_identifier_quantity", "Indiquez exactement un ID distinct par exemplaire.");
            }
        }
        // A product created with no stock needs no warehouse_id in the request.
        if (initial > 0) {
            requireWarehouse(uuid(body, "warehouse_id"));
        }
        const json categoryList = categoryIds(member(body, "category_ids"));
        json images = json::array();
        if (body.contains("image")) {
            const json& image = member(body, "image");
            const json& mime = member(image, "mime_type");
            const json& bytesText = member(image, "bytes_base64");
            const json& hash = member(image, "hash");
            crypto::Bytes bytes;
            // The order of the tests matters: get_ref throws on a value that isn't a string, so
            // the types are tested first, and the size can be judged only once base64Decode has
            // filled the bytes.
            if (!mime.is_string() || !bytesText.is_string() || !hash.is_string() ||
                !crypto::base64Decode(bytesText.get_ref<const std::string&>(), bytes) || bytes.empty() ||
                bytes.size() > kMaxImageBytes) {
                invalid("image");
            }
            const std::string data(bytes.begin(), bytes.end());
            // Computed over the decoded bytes and compared as text with the hash sent, so the
            // image is stored under a hash that matches its content.
            if (crypto::toHex(crypto::sha256(data)) != hash.get<std::string>()) {
                throw ApiError(422, "image_hash_mismatch", "L’image reçue ne correspond pas à son empreinte.");
            }
            // An image that is already there is kept as it is, and products can share it by its
            // hash. The row is written before the sku and barcode checks; if one of them refuses,
            // the rollback removes it again.
            SQLite::Statement img(*_db, "INSERT OR IGNORE INTO images(hash,mime_type,data) VALUES(?,?,?)");
            img.bind(1, hash.get<std::string>());
            img.bind(2, mime.get<std::string>());
            img.bind(3, data.data(), static_cast<int>(data.size()));
            img.exec();
            images.push_back({{"hash", hash}, {"mime_type", mime}});
        }
        // Looks through every product's snapshot, archived ones included, so a sku isn't freed by
        // archiving its product.
        SQLite::Statement sameSku(*_db, "SELECT 1 FROM products WHERE json_extract(snapshot, '$.sku') = ?");
        sameSku.bind(1, sku);
        if (sameSku.executeStep()) {
            throw ApiError(409, "sku_in_use", "Cette référence est déjà utilisée.");
        }
        if (!barcode.empty()) {
            SQLite::Statement sameCode(*_db, "SELECT 1 FROM products WHERE json_extract(snapshot, '$.barcode') = ?");
            sameCode.bind(1, barcode);
            if (sameCode.executeStep()) {
                throw ApiError(409, "barcode_in_use", "Ce code-barres est déjà celui d’un autre produit.");
            }
        }
        const std::string variantId = newId();
        // Every check has passed by now. The stock starts at the initial quantity with nothing
        // reserved, and the later routes update these same fields.
        json snapshot = {
            {"variant_id", variantId},
            {"product_id", newId()},
            {"name", name},
            {"sku", sku},
            {"active", true},
            {"desktop_hidden", false},
            {"origin", "local"},
            {"cost_known", true},
            {"quantity_scale", 0},
            {"track_units", tracked},
            {"unit", "pièce"},
            {"unit_price_xof", price},
            {"unit_cost_xof", cost},
            {"price_revision_id", newId()},
            {"physical_milli", initial},
            {"reserved_milli", 0},
            {"warehouse_id", meta("warehouse_id")},
            {"category_ids", categoryList},
            {"images", images},
        };
        // The key is left out when there is no barcode, rather than stored as an empty text.
        if (!barcode.empty()) {
            snapshot["barcode"] = barcode;
        }
        saveProduct(snapshot);
        // The variant id was made just above, so no earlier unit can belong to it; the conflict
        // clause used for receipts isn't needed here.
        for (const std::string& identifier : ids) {
            SQLite::Statement q(*_db,
                                "INSERT INTO units(variant_id,identifier,unit_key,status) VALUES(?,?,?,'in_stock')");
            q.bind(1, variantId);
            q.bind(2, identifier);
            q.bind(3, unitIdentifierKey(identifier));
            q.exec();
        }
        return {{"variant_id", variantId}, {"sku", sku}};
    }

    // Reached when no path matched. Nothing has been written, and since the exception passes
    // through catalogCommand, the operation id isn't recorded either.
    throw ApiError(404, "not_found", "Route inconnue.");
}

} // namespace tlr::sim
