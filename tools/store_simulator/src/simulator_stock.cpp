// The demo marketplace site's stock as the simulator relays it: the comparison of the shop's stock with the
// site's quantities, its short-lived preview, and the publications, each applied once by its operation id.
// Everything is kept in the store's metadata, so a restart finds an open publication again.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"

#include <QDateTime>
#include <QString>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Added to the current time when a preview is stored, so a publication must arrive within 300000
// ms of the comparison it confirms.
constexpr std::int64_t kPreviewMillis = 5 * 60 * 1000;
constexpr int kStockPageSize = 10;
constexpr std::int64_t kDemoVendorId = 501;
// Site ids are not stored: they count up from here in product sequence order, so the first product
// is 9001 and the fourth 9004.
constexpr std::int64_t kFirstSiteId = 9001;
constexpr const char* kConfirmation = "replace_site_stock_from_desktop";

// Yields null both for a missing key and for a value that is not an object, which lets callers
// test the type or compare directly without a lookup that throws.
json member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? json(nullptr) : *found;
}

// Name and SKU match on a case-folded substring, while the site id must be typed in full: "9004"
// finds that product, "900" does not find it by id.
bool matches(const json& product, std::int64_t siteId, const std::string& search) {
    if (search.empty()) {
        return true;
    }
    const QString wanted = QString::fromStdString(search).toCaseFolded();
    for (const char* key : {"name", "sku"}) {
        const json value = member(product, key);
        if (value.is_string() && QString::fromStdString(value.get<std::string>()).toCaseFolded().contains(wanted)) {
            return true;
        }
    }
    return std::to_string(siteId) == search;
}

// Products sold by weight are not counted unit by unit on the site.
bool blockedOnSite(const json& product) {
    // A product without this field compares null with 3 and is therefore not blocked.
    return member(product, "quantity_scale") == 3;
}

} // namespace

// Reads without seeding: the map stays empty until a comparison or an applied publication has
// stored quantities.
std::map<std::string, std::int64_t> SimulatorStore::siteQuantities() {
    std::lock_guard lock(_mutex);
    std::map<std::string, std::int64_t> quantities;
    const auto stored = optionalMeta("stock.site_quantities");
    if (stored) {
        const json parsed = json::parse(*stored);
        for (const auto& [variant, quantity] : parsed.items()) {
            quantities[variant] = quantity.get<std::int64_t>();
        }
    }
    return quantities;
}

// Although it answers a query, this call writes: it may seed the site's quantities, and it
// replaces the stored preview that publishPlatformStock checks against.
json SimulatorStore::platformStock(const std::string& deviceToken, const std::string& sessionToken, int page,
                                   const std::string& search) {
    std::lock_guard lock(_mutex);
    requireStockManager(deviceToken, sessionToken);
    if (page < 1) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : page.");
    }
    const auto storedSite = optionalMeta("stock.site_quantities");
    json site = json::parse(storedSite.value_or("{}"));
    // Seeding depends on the entry being absent, not on it being empty, so it happens once and
    // later publications are not overwritten.
    const bool seedSite = !storedSite;

    std::vector<json> found;
    SQLite::Statement q(*_db, "SELECT snapshot FROM products ORDER BY sequence");
    std::int64_t siteId = kFirstSiteId;
    while (q.executeStep()) {
        const json product = json::parse(q.getColumn(0).getString());
        // The id advances before any filtering, so a search or an inactive product does not shift
        // the ids of the products after it.
        const std::int64_t id = siteId++;
        const std::int64_t physical = member(product, "physical_milli").get<std::int64_t>();
        const std::int64_t reserved = member(product, "reserved_milli").get<std::int64_t>();
        const std::string variant = product.at("variant_id").get<std::string>();
        // Runs before the filter below, so products hidden by the search are seeded too. Integer
        // division keeps half the physical stock in whole thousands: 7000 gives 3 * 1000 = 3000.
        // Ids 9001 and 9002 get a quantity, 9003 does not.
        if (seedSite && id % 3 != 0) {
            // The demo site starts with quantities of its own; every third product it does not count.
            site[variant] = (physical / 2000) * 1000;
        }
        if (member(product, "active") == false || !matches(product, id, search)) {
            continue;
        }
        // The quantity offered for publishing is physical less reserved, floored at zero: 5000 and
        // 2000 give 3000, while 2000 and 3000 give 0 rather than a negative stock.
        json item{{"variant_id", variant},
                  {"woo_id", id},
                  {"name", product.at("name")},
                  {"type", "simple"},
                  {"physical_milli", physical},
                  {"reserved_milli", reserved},
                  {"publish_quantity_milli", std::max<std::int64_t>(0, physical - reserved)}};
        // Leaving the field out tells "not counted on the site" apart from a counted quantity of
        // zero.
        if (site.contains(variant)) {
            item["site_quantity_milli"] = site.at(variant);
        }
        if (blockedOnSite(product)) {
            item["blocked_reason"] = "Produit vendu au poids : quantité non suivie sur le site.";
        }
        found.push_back(std::move(item));
    }

    if (seedSite) {
        setMeta("stock.site_quantities", canonicalJson(site));
    }
    // Page 2 covers indices 10 to 19. The check that page is at least 1 keeps this unsigned
    // product from wrapping; a page past the end gives no items and a preview with no quantities.
    const std::size_t first = std::size_t(page - 1) * kStockPageSize;
    json items = json::array();
    json quantities = json::object();
    for (std::size_t i = first; i < found.size() && i < first + kStockPageSize; ++i) {
        // Blocked products are still listed but stay out of the preview, so publishing one is
        // refused as changed stock.
        if (!found[i].contains("blocked_reason")) {
            quantities[found[i].at("variant_id").get<std::string>()] = found[i].at("publish_quantity_milli");
        }
        items.push_back(found[i]);
    }
    // There is a single preview slot. Turning the page or searching again replaces it, and the
    // earlier preview_id stops being accepted.
    const std::string previewId = newId();
    setMeta("stock.preview", canonicalJson(json{{"id", previewId},
                                                {"expires_at", QDateTime::currentMSecsSinceEpoch() + kPreviewMillis},
                                                {"quantities", quantities}}));
    // With 21 matches, page 2 reports more because 21 > 20; with exactly 20 it does not.
    json answer{{"items", items},
                {"vendor_id", kDemoVendorId},
                {"site_url", "https://wend-panga.solbury.example"},
                {"preview_id", previewId},
                {"has_more", found.size() > first + kStockPageSize}};
    if (const auto open = optionalMeta("stock.pending_operation"); open && !open->empty()) {
        answer["pending_operation_id"] = *open;
    }
    return answer;
}

// A known operation id is answered before the refusal, confirmation and preview checks, so a retry
// gets its receipt even after the preview has expired. With resume set, nothing new is ever
// created.
json SimulatorStore::publishPlatformStock(const std::string& deviceToken, const std::string& sessionToken,
                                          const json& body, bool resume) {
    std::lock_guard lock(_mutex);
    requireStockManager(deviceToken, sessionToken);
    const json operation = member(body, "operation_id");
    if (!operation.is_string() || operation.get<std::string>().empty()) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : operation_id.");
    }
    const std::string operationId = operation.get<std::string>();
    json publications = json::parse(optionalMeta("stock.publications").value_or("{}"));
    json site = json::parse(optionalMeta("stock.site_quantities").value_or("{}"));

    const auto receipt = [&operationId](const json& publication) {
        json answer{{"operation_id", operationId}, {"status", publication.at("status")}};
        if (publication.contains("count")) {
            answer["count"] = publication.at("count");
        }
        if (publication.contains("message")) {
            answer["message"] = publication.at("message");
        }
        return answer;
    };

    if (publications.contains(operationId)) {
        // A reference into publications, so the status and count set below are part of what is
        // saved.
        json& known = publications[operationId];
        // A resume needs nothing but the operation id in its body, so its content is not compared.
        if (!resume && known.at("request") != canonicalJson(body)) {
            throw ApiError(409, "idempotency_collision", "Cette opération a déjà été envoyée avec un autre contenu.");
        }
        if (known.at("status") == "pending") {
            // Resuming the operation, or sending it again, settles the open publication: its quantities reach
            // the site now, once.
            for (const auto& [variant, quantity] : known.at("quantities").items()) {
                site[variant] = quantity;
            }
            known["status"] = "applied";
            known["count"] = known.at("quantities").size();
            setMeta("stock.site_quantities", canonicalJson(site));
            setMeta("stock.pending_operation", "");
            setMeta("stock.publications", canonicalJson(publications));
        }
        return receipt(publications[operationId]);
    }
    if (resume) {
        throw ApiError(404, "qvo_stock_operation_unknown", "Aucune publication en attente sous cet identifiant.");
    }
    if (const auto open = optionalMeta("stock.pending_operation"); open && !open->empty()) {
        throw ApiError(409, "qvo_stock_pending", "Une publication est déjà en attente sur le site.");
    }
    // Nothing is recorded here, so the same operation id remains usable for a later attempt.
    if (!_options.stockRefusal.empty()) {
        throw ApiError(409, _options.stockRefusal, "Publication refusée par le site.");
    }
    if (member(body, "confirmation") != kConfirmation) {
        throw ApiError(400, "qvo_stock_confirmation", "Confirmez le remplacement du stock du site.");
    }
    const json preview = json::parse(optionalMeta("stock.preview").value_or("{}"));
    const json expires = member(preview, "expires_at");
    // If no preview is stored and the body names none, both ids are null and compare equal; the
    // integer test on the expiry then rejects the request.
    if (member(preview, "id") != member(body, "preview_id") || !expires.is_number_integer() ||
        expires.get<std::int64_t>() < QDateTime::currentMSecsSinceEpoch()) {
        throw ApiError(409, "qvo_stock_preview_expired", "L’aperçu a expiré. Actualisez la comparaison.");
    }
    const json variants = member(body, "variant_ids");
    if (!variants.is_array() || variants.empty()) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : variant_ids.");
    }
    json quantities = json::object();
    // One unknown variant rejects the whole request before anything is written. A repeated variant
    // collapses into one key, so the count is of distinct variants.
    for (const auto& variant : variants) {
        if (!variant.is_string() || !preview.at("quantities").contains(variant.get<std::string>())) {
            throw ApiError(409, "qvo_stock_changed", "Le stock a changé. Actualisez la comparaison.");
        }
        // The quantity comes from the preview, not from the body or the current stock, so the site
        // receives what the comparison showed.
        quantities[variant.get<std::string>()] = preview.at("quantities").at(variant.get<std::string>());
    }

    // The quantities are copied into the publication because a pending one may be settled after
    // the preview has been replaced.
    json publication{{"request", canonicalJson(body)}, {"status", _options.stockOutcome}, {"quantities", quantities}};
    if (_options.stockOutcome == "applied") {
        for (const auto& [variant, quantity] : quantities.items()) {
            site[variant] = quantity;
        }
        publication["count"] = quantities.size();
        setMeta("stock.site_quantities", canonicalJson(site));
    } else if (_options.stockOutcome == "pending") {
        setMeta("stock.pending_operation", operationId);
    } else {
        publication["message"] = "Publication refusée par le site.";
    }
    // Recorded for a refused outcome too: sending that operation id again repeats the refusal, and
    // another try needs a new id.
    publications[operationId] = publication;
    setMeta("stock.publications", canonicalJson(publications));
    return receipt(publication);
}

} // namespace tlr::sim
