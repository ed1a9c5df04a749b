// The demo marketplace link as the shop's server keeps it: the connection made with the seller's key, the
// import that runs for a while after each synchronisation, and the imported products and online orders,
// served one page at a time. The link's state lives in the store's metadata so that a restart keeps it.

#include "simulator_store.h"

#include "demo_shop.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"

#include <QDateTime>
#include <QString>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Plays an import by the clock: connecting stores a fixed set of copies and a start time, and the
// time passed since then decides whether the import counts as finished. linkAction changes
// link.state and link.copies, linkStatus derives its answer from both, and linkProducts and
// linkOrders ask linkStatus first and serve nothing until it reports a count above zero.
// linkStatus locks _mutex itself, so its callers call it while they do not hold that lock. A page
// holds eight entries: the eighteen products fill pages of 8, 8 and 2.
constexpr int kLinkPageSize = 8;
constexpr std::int64_t kLinkVendorId = 501;
constexpr const char* kLinkSite = "https://awa.solbury.example";

// Wall-clock time, not a monotonic counter, because the start of a synchronisation is stored and
// compared again after a restart.
std::int64_t nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

std::string isoAt(std::int64_t millis) {
    return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

struct ImportedDemo {
    const char* name;
    std::uint32_t colour;
};

// Distinct covers, one per imported product.
const std::vector<ImportedDemo>& importedDemo() {
    // The position of an entry makes the product: importedCopies derives woo_id, prices, stock and
    // the special cases from it. An entry inserted in the middle shifts the ids and cases of those
    // after it; one added at the end leaves them as they are.
    static const std::vector<ImportedDemo> demo{
        {"Pagne wax Awa", 0xD35400},   {"Boubou brodé", 0x8E44AD},      {"Sandales cuir", 0x795548},
        {"Sac tressé", 0x16A085},      {"Chapeau de paille", 0xF1C40F}, {"Collier perles", 0xC0392B},
        {"Savon karité", 0xE67E22},    {"Beurre de karité", 0xF5CBA7},  {"Bissap séché", 0x922B21},
        {"Café Touba", 0x4E342E},      {"Miel de savane", 0xF39C12},    {"Panier rond", 0x2E86C1},
        {"Tissu bogolan", 0x6E2C00},   {"Bracelet bronze", 0xB9770E},   {"Huile de baobab", 0x7D6608},
        {"Épices soumbala", 0x1E8449}, {"Calebasse peinte", 0x5B2C6F},  {"Tabouret sculpté", 0x424949},
    };
    return demo;
}

std::string storeCover(SQLite::Database& db, std::uint32_t colour) {
    const std::string png = solidPng(colour);
    // The key is the SHA-256 of the picture's bytes, so a product can refer to its cover by
    // content and equal pictures share one row.
    const std::string hash = crypto::toHex(crypto::sha256(png));
    // Both connect and reset store the covers again; a hash that is already there is left as it
    // is.
    SQLite::Statement img(db, "INSERT OR IGNORE INTO images(hash,mime_type,data) VALUES(?,?,?)");
    img.bind(1, hash);
    img.bind(2, "image/png");
    // PNG data contains zero bytes, so it is bound as a blob with its length; bound as C text it
    // would stop at the first zero.
    img.bind(3, png.data(), static_cast<int>(png.size()));
    img.exec();
    return hash;
}

// Copies name, id and images into the line, so that an order can be shown without the product
// list. A product without a price counts as 1000: index 4 loses its price in importedCopies, and
// order 1238, which takes two of it, gets a line of 2000.
json orderLine(const json& product, int quantity) {
    return {{"name", product["name"]},
            {"woo_id", product["woo_id"]},
            {"quantity", quantity},
            {"total_xof", product.value("price_xof", 1000) * quantity},
            {"images", product.value("images", json::array())}};
}

// Orders that show each case of the read-only order card: a sub-order with attributes and covers, a full
// refund, an over-refund, one in euros, an unreadable one ("lines" as an object) between readable ones, 200
// lines cut by the import, a customer without e-mail, and a deleted order (listed with the unavailable ones).
std::vector<json> readOnlyCardDemo(const json& products) {
    // Hours are counted from a fixed base later than the last order built in importedCopies, so
    // these orders continue that list in rising time.
    const auto at = [](std::int64_t hour) {
        return isoAt(1772900000000 + hour * 3'600'000);
    };
    // Needs at least one product, since the index is taken modulo their count. The sku is rebuilt
    // from the same index and so equals the product's own. The tax is a tenth of the line in whole
    // units: two of product 0 give 4000 and a tax of 400.
    const auto coveredLine = [&products](std::size_t index, int quantity) {
        json line = orderLine(products[index % products.size()], quantity);
        line["sku"] = "SOL-" + std::to_string(7001 + index % products.size());
        line["tax_xof"] = line["total_xof"].get<std::int64_t>() / 10;
        return line;
    };
    const json customer{{"name", "Aïcha Kaboré"},           {"phone", "+226 70 12 34 56"},
                        {"email", "aicha@example.invalid"}, {"address", "Rue 12.34"},
                        {"district", "Gounghin"},           {"city_label", "Ouagadougou"},
                        {"country_label", "Burkina Faso"}};
    std::vector<json> out;

    json sub = coveredLine(0, 2);
    sub["variation_attributes"] = {{"Couleur", "Rouge"}, {"Taille", "M"}};
    json subLines = json::array({sub, coveredLine(6, 1)});
    // The amounts are written by hand and agree with the lines: 4000 + 5000 gives the subtotal of
    // 9000, and 9000 - 500 + 1000 + 900 gives 10400. A new price formula in importedCopies would
    // break this sum.
    out.push_back(
        {{"order_id", 1250},     {"number", "1250"},       {"status", "processing"}, {"kind", "suborder"},
         {"available", true},    {"parent_order_id", 812}, {"customer", customer},   {"payment_method", "Orange Money"},
         {"is_paid", true},      {"created_at", at(0)},    {"paid_at", at(1)},       {"modified_at", at(2)},
         {"subtotal_xof", 9000}, {"discount_xof", 500},    {"shipping_xof", 1000},   {"tax_xof", 900},
         {"total_xof", 10400},   {"refunded_xof", 0},      {"seller_net_xof", 9100}, {"lines", subLines}});
    out.push_back({{"order_id", 1251},
                   {"number", "1251"},
                   {"status", "processing"},
                   {"kind", "single"},
                   {"available", true},
                   {"customer", customer},
                   {"payment_method", "Wave"},
                   {"created_at", at(3)},
                   {"completed_at", at(4)},
                   {"total_xof", 10000},
                   {"refunded_xof", 10000},
                   {"lines", json::array({coveredLine(1, 1)})}});
    // Subtracting the refund from the total leaves 10000 - 12000 = -2000 here. The order also has
    // no customer block at all.
    out.push_back({{"order_id", 1252},
                   {"number", "1252"},
                   {"status", "processing"},
                   {"kind", "single"},
                   {"available", true},
                   {"created_at", at(5)},
                   {"total_xof", 10000},
                   {"refunded_xof", 12000},
                   {"lines", json::array({coveredLine(2, 1)})}});
    // The braces after "lines" hold a single name and value, which nlohmann::json turns into an
    // object, not an array. linkOrders then sees no lines, so a search finds this order by its
    // number but not by the text inside.
    out.push_back({{"order_id", 1257},
                   {"number", "1257"},
                   {"status", "processing"},
                   {"kind", "single"},
                   {"available", true},
                   {"created_at", at(6)},
                   {"total_xof", 3000},
                   {"lines", {{"name", "Ligne au mauvais format"}}}});
    // Amounts in the order's own currency come as text, except the shipping, which is a number:
    // 11.50 + 1 = 12.50. The status has a hyphen while order 1237 has "on_hold"; the status filter
    // compares exact text and keeps the two apart.
    out.push_back({{"order_id", 1253},
                   {"number", "1253"},
                   {"status", "on-hold"},
                   {"kind", "single"},
                   {"available", true},
                   {"currency", "EUR"},
                   {"created_at", at(7)},
                   {"subtotal_amount", "11.50"},
                   {"shipping_amount", 1},
                   {"total_amount", "12.50"},
                   {"total_xof", 8200},
                   {"lines", json::array({{{"name", "Pagne wax"}, {"quantity", 1}, {"total_amount", "11.50"}}})}});
    json many = json::array();
    for (int i = 1; i <= 200; ++i) {
        char name[32];
        // The padding keeps the names in numeric order when sorted as text. With 200 lines of 100
        // each, the total below is 20000.
        std::snprintf(name, sizeof name, "Article %03d", i);
        many.push_back({{"name", name}, {"quantity", 1}, {"total_xof", 100}});
    }
    out.push_back({{"order_id", 1255},
                   {"number", "1255"},
                   {"status", "processing"},
                   {"kind", "single"},
                   {"available", true},
                   {"created_at", at(8)},
                   {"total_xof", 20000},
                   {"lines", many},
                   {"lines_truncated", true}});
    json noMail = customer;
    // The key is removed, not emptied, so a reader meets a customer object without any "email"
    // key.
    noMail.erase("email");
    noMail["name"] = "Boukary Sawadogo";
    out.push_back({{"order_id", 1256},
                   {"number", "1256"},
                   {"status", "pending"},
                   {"kind", "single"},
                   {"available", true},
                   {"customer", noMail},
                   {"created_at", at(9)},
                   {"total_xof", 4500},
                   {"lines", json::array({{{"name", "Thé vert"}, {"total_xof", 4500}}})}});
    // Has neither lines nor a total, so readers need a default for both. Its status, kind and
    // available keys must stay, because linkOrders reads them without one.
    out.push_back({{"order_id", 1254},
                   {"number", "1254"},
                   {"status", "processing"},
                   {"kind", "single"},
                   {"available", false},
                   {"deleted", true},
                   {"removal_reason", "not_in_scan"},
                   {"created_at", at(10)}});
    return out;
}

} // namespace

// The imported copies: products with their covers and orders of several statuses and kinds.
static json importedCopies(SQLite::Database& db) {
    json products = json::array();
    int index = 0;
    for (const auto& demo : importedDemo()) {
        const std::int64_t wooId = 7001 + index;
        // The online price is the price plus the commission, and the commission is 15 % of the
        // price: index 3 gives 3500 + 525 = 4025. The three formulas have to change together.
        json product{{"woo_id", wooId},
                     {"name", demo.name},
                     {"type", "simple"},
                     {"sku", "SOL-" + std::to_string(wooId)},
                     {"price_xof", 2000 + 500 * index},
                     {"online_price_xof", 2300 + 575 * index},
                     {"platform_commission_xof", 300 + 75 * index},
                     {"stock_quantity", 3 + index},
                     {"categories", json::array({{{"name", index % 2 == 0 ? "Mode" : "Épicerie"}}})},
                     {"images", json::array({{{"hash", storeCover(db, demo.colour)}, {"alt", demo.name}}})}};
        // Indexes 1 and 2 belong together: 7003 is a variation whose parent_id is 7002, the
        // variable product. The ids 7101 to 7103 point to variations that are not in this list.
        switch (index) {
        case 1:
            product["type"] = "variable";
            product["variation_ids"] = {7101, 7102, 7103};
            break;
        case 2:
            product["type"] = "variation";
            product["product_type"] = "variation";
            product["parent_id"] = 7002;
            product["variation_attributes"] = {{"Taille", "42"}, {"Couleur", "Marron"}};
            break;
        case 3:
            // The product stays in the list with this mark; linkProducts serves it and the count
            // includes it.
            product["deleted"] = true;
            break;
        case 4:
            // The keys are missing rather than zero, which makes orderLine use its default price.
            product.erase("price_xof");
            product.erase("stock_quantity");
            break;
        case 5:
            product["import_note"] = "Stock partagé entre variantes : répartissez-le dans le magasin.";
            product["local_variant_id"] = "local-variant-5";
            break;
        default:
            break;
        }
        products.push_back(std::move(product));
        ++index;
    }
    const std::vector<std::tuple<int, const char*, const char*>> orders{
        {1234, "processing", "single"},  {1235, "completed", "single"},   {1236, "pending", "suborder"},
        {1237, "on_hold", "single"},     {1238, "cancelled", "suborder"}, {1239, "refunded", "single"},
        {1240, "completed", "suborder"}, {1241, "processing", "single"},  {1242, "failed", "single"},
        {1243, "trash", "single"}};
    json list = json::array();
    int n = 0;
    for (const auto& [id, status, kind] : orders) {
        // The second product lies five places after the first, so the two lines of an order
        // differ. Both references point into products, which must not grow inside this loop.
        const json& a = products[std::size_t(n % products.size())];
        const json& b = products[std::size_t((n + 5) % products.size())];
        json lines = json::array({orderLine(a, 1 + n % 3), orderLine(b, 1)});
        // Summed from the lines, so the two cannot disagree: order 1234 has 2000 + 4500 = 6500.
        std::int64_t total = 0;
        for (const auto& line : lines) {
            total += line["total_xof"].get<std::int64_t>();
        }
        list.push_back({{"order_id", id},
                        {"number", std::to_string(id)},
                        {"status", status},
                        {"kind", kind},
                        {"available", std::string(status) != "trash"},
                        {"customer_name", n % 2 == 0 ? "Mariam Ouédraogo" : "Issa Traoré"},
                        {"created_at", isoAt(1772700000000 + std::int64_t(n) * 3'600'000)},
                        {"total_xof", total},
                        {"lines", lines}});
        ++n;
    }
    // These must come after the orders above. linkOrders sorts by reversing the list, which works
    // only while it runs from oldest to newest.
    for (auto& order : readOnlyCardDemo(products)) {
        list.push_back(std::move(order));
    }
    return {{"products", products}, {"orders", list}};
}

json SimulatorStore::linkStatus(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    requireSession(requireDevice(deviceToken), sessionToken, "devices.pair");
    // With nothing stored the state is an empty object and reads as not connected. The short
    // answer below has no counts, so the list functions read them with a default of 0.
    const json state = json::parse(optionalMeta("link.state").value_or("{}"));
    if (state.value("connected", false) != true) {
        return {{"connected", false}, {"running", false}};
    }
    const std::int64_t started = state.value("sync_started_at", std::int64_t(0));
    // The import ends when its time is up, without a timer. With a start at 1000 and
    // linkSyncMillis of 3000, it runs at 3999 and is finished at 4000.
    const bool running = started > 0 && nowMs() - started < _options.linkSyncMillis;
    const json copies = json::parse(optionalMeta("link.copies").value_or("{}"));
    // connect stores the copies at once, but the counts stay 0 while the import runs, which keeps
    // products and orders hidden until then.
    const bool imported = !running && started > 0;
    const std::size_t productCount = imported ? copies.value("products", json::array()).size() : 0;
    // Each product has one cover, so the product count also serves as the number of images. The
    // image errors come from the options and do not lower the "ready" number.
    json status{{"connected", true},
                {"running", running},
                {"vendor_name", "Awa Market"},
                {"vendor_id", kLinkVendorId},
                {"site_url", state.value("site_url", std::string(kLinkSite))},
                {"products_count", productCount},
                {"orders_count", imported ? copies.value("orders", json::array()).size() : 0},
                {"scopes", {{"customers", true}}},
                {"images", {{"ready", productCount}, {"total", productCount}, {"errors", _options.linkImageErrors}}},
                {"store_profile", {{"name", "Awa Market"}}}};
    if (imported) {
        // Calculated from the start and the duration, so repeated calls give the same time.
        status["last_success"] = isoAt(started + _options.linkSyncMillis);
    }
    if (!_options.linkLastError.empty()) {
        status["last_error"] = _options.linkLastError;
    }
    return status;
}

json SimulatorStore::linkProducts(const std::string& deviceToken, const std::string& sessionToken, int page) {
    // Checks the device and session as well, and has released its lock before the next line takes
    // it.
    const json status = linkStatus(deviceToken, sessionToken);
    std::lock_guard lock(_mutex);
    json items = json::array();
    bool more = false;
    if (status.value("products_count", 0) > 0) {
        const json copies = json::parse(optionalMeta("link.copies").value_or("{}"));
        // copies is const, so [] needs the key to exist. The count above zero shows that
        // importedCopies has written it.
        const json& all = copies["products"];
        // Pages count from 1. Page 3 of 18 products starts at 16 and holds two; 16 + 8 is not
        // below 18, so has_more is false.
        const std::size_t from = std::size_t(page - 1) * kLinkPageSize;
        for (std::size_t i = from; i < all.size() && i < from + kLinkPageSize; ++i) {
            items.push_back(all[i]);
        }
        more = from + kLinkPageSize < all.size();
    }
    return {{"items", items}, {"has_more", more}};
}

json SimulatorStore::linkOrders(const std::string& deviceToken, const std::string& sessionToken, int page,
                                const std::map<std::string, std::string>& filters) {
    const json status = linkStatus(deviceToken, sessionToken);
    std::lock_guard lock(_mutex);
    // The fallback stands in for an absent key only; a key sent with empty text keeps that empty
    // text.
    const auto filter = [&filters](const char* key, const char* fallback) {
        const auto found = filters.find(key);
        return found == filters.end() ? std::string(fallback) : found->second;
    };
    // Trimmed and case-folded once here; line names are folded the same way below, so capitals do
    // not matter, accented ones included.
    const QString search = QString::fromStdString(filter("search", "")).trimmed().toCaseFolded();
    const std::string wanted = filter("order_status", "");
    const std::string kind = filter("order_kind", "all");
    const bool unavailable = filter("include_unavailable", "false") == "true";
    json matching = json::array();
    if (status.value("orders_count", 0) > 0) {
        const json copies = json::parse(optionalMeta("link.copies").value_or("{}"));
        // Each stored order must have status, kind and available, since they are read with [] on a
        // const object.
        for (const auto& order : copies["orders"]) {
            if (!wanted.empty() && order["status"] != wanted) {
                continue;
            }
            if (kind != "all" && order["kind"] != kind) {
                continue;
            }
            // Hides orders 1243 and 1254 unless the caller sends exactly "true", which leaves 16
            // of the 18.
            if (!unavailable && order["available"] != true) {
                continue;
            }
            if (!search.isEmpty()) {
                // Number, lines and names are checked for their type before use, so one badly
                // formed order cannot make the whole search throw.
                const json number = order.value("number", json());
                bool found = number.is_string() && QString::fromStdString(number.get<std::string>()).contains(search);
                const json lines = order.value("lines", json::array());
                for (const auto& line : lines.is_array() ? lines : json::array()) {
                    const json name = line.is_object() ? line.value("name", json()) : json();
                    found = found || (name.is_string() &&
                                      QString::fromStdString(name.get<std::string>()).toCaseFolded().contains(search));
                }
                if (!found) {
                    continue;
                }
            }
            matching.push_back(order);
        }
    }
    // Reverses the stored order instead of comparing dates; another sort value leaves the oldest
    // first.
    if (filter("sort", "date_desc") == "date_desc") {
        std::reverse(matching.begin(), matching.end());
    }
    json items = json::array();
    // Pages are cut after filtering, and total counts the matches rather than the page. With 16
    // matches, page 2 holds the last eight and has_more is false.
    const std::size_t from = std::size_t(page - 1) * kLinkPageSize;
    for (std::size_t i = from; i < matching.size() && i < from + kLinkPageSize; ++i) {
        items.push_back(matching[i]);
    }
    return {{"items", items}, {"has_more", from + kLinkPageSize < matching.size()}, {"total", matching.size()}};
}

json SimulatorStore::linkAction(const std::string& deviceToken, const std::string& sessionToken,
                                const std::string& action, const json& body) {
    {
        // The inner block ends this lock before linkStatus takes it again for the answer.
        std::lock_guard lock(_mutex);
        requireSession(requireDevice(deviceToken), sessionToken, "devices.pair");
        json state = json::parse(optionalMeta("link.state").value_or("{}"));
        const bool connected = state.value("connected", false) == true;
        if (action == "connect") {
            // A body that is no object, or lacks the key, gives null, which the checks below turn
            // into an ApiError instead of a JSON type error.
            const json site = body.is_object() ? body.value("site_url", json()) : json();
            const json key = body.is_object() ? body.value("key", json()) : json();
            // The prefix is tested on the untrimmed text, so an address with a leading space is
            // refused. This test precedes the key, so a bad address gives 400 even with a wrong
            // key.
            if (!site.is_string() || QString::fromStdString(site.get<std::string>()).trimmed().isEmpty() ||
                !QString::fromStdString(site.get<std::string>()).startsWith(QStringLiteral("https://"))) {
                throw ApiError(400, "invalid_request", "Adresse de la plateforme invalide.");
            }
            if (!key.is_string() || key.get<std::string>() != _options.linkKey) {
                throw ApiError(403, "invalid_key", "Clé de connexion refusée par la boutique.");
            }
            state = {{"connected", true},
                     {"site_url", site},
                     {"follow_prices", body.value("follow_prices", false) == true},
                     {"sync_started_at", nowMs()}};
            // Written before link.state, so a failure while building the copies leaves the earlier
            // connection state in place.
            setMeta("link.copies", canonicalJson(importedCopies(*_db)));
        } else if (action == "sync") {
            if (!connected) {
                throw ApiError(409, "not_connected", "Connectez d’abord la boutique.");
            }
            // Only the start time changes. The copies stay the same, but the lists are empty again
            // until the new run is over.
            state["sync_started_at"] = nowMs();
        } else if (action == "disconnect") {
            // Drops the address and start time too. link.copies is not touched, yet the lists
            // become empty because linkStatus reports no counts.
            state = {{"connected", false}};
        } else if (action == "reset") {
            // The confirmation is checked before the connection, so an unconfirmed reset gives 400
            // even when nothing is connected.
            if (!body.is_object() || body.value("confirmation", json()) != "clear_imported_data") {
                throw ApiError(400, "confirmation_required", "Confirmation requise pour effacer les copies.");
            }
            if (!connected) {
                throw ApiError(409, "not_connected", "Connectez d’abord la boutique.");
            }
            setMeta("link.copies", canonicalJson(importedCopies(*_db)));
            state["sync_started_at"] = nowMs();
        }
        // Reached only when no branch has thrown, so a refused action leaves the state as it was.
        setMeta("link.state", canonicalJson(state));
    }
    return linkStatus(deviceToken, sessionToken);
}

} // namespace tlr::sim
