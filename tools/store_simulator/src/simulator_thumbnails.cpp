// The thumbnails of the demo marketplace link: the vendor's cache binding, its products' main pictures (the
// catalogue images) and its media previews, served with the reference, the vendor and the binding repeated,
// and written to the data folder as the link the tests build their workspace pages from.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include "tlr_domain/std_regex.h"

using nlohmann::json;

namespace tlr::sim {

namespace {

// Builds a description of the demo shop's pictures from the database and serves the picture bytes
// it refers to. marketplaceLink gives each picture an id and a version derived from its content.
// The thumbnail methods send bytes only when the requested version matches the current one, so a
// reference to a replaced picture ends in a 404. The public methods hold _mutex while they use the
// database, and marketplaceLink relies on its callers for that.
constexpr std::int64_t kLinkVendorId = 501;
// Base numbers to which a product's zero-based place in the catalogue is added. The product at
// place 2 gets product id 9003 and image id 7003.
constexpr std::int64_t kFirstProductId = 9001;
constexpr std::int64_t kFirstImageId = 7001;

// Gives a media preview its version. marketplaceLink publishes this value and mediaThumbnail
// recomputes it, so both must hash the same bytes.
std::string hexOf(const std::string& bytes) {
    return crypto::toHex(crypto::sha256(bytes));
}

std::string base64Of(const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return crypto::base64Encode(crypto::Bytes(data, data + bytes.size()));
}

// Stricter than a plain number parse: "0", "007" and signs are refused with a 400. The limit of 13
// digits keeps std::stoll in range.
std::int64_t idParameter(const std::string& text, const char* name) {
    static const std::regex shape("^[1-9][0-9]{0,12}$");
    if (!std::regex_match(text, shape)) {
        throw ApiError(400, "invalid_request", std::string("Paramètre invalide : ") + name + ".");
    }
    return std::stoll(text);
}

} // namespace

// Rebuilds the link from the database on each call. It takes no lock, so callers must already hold
// _mutex.
json SimulatorStore::marketplaceLink() {
    std::string binding = optionalMeta("qvo.cache_binding").value_or("");
    // The binding is created once and stored, so later links repeat the same value. Creating a new
    // one on each call would make successive answers disagree.
    if (binding.empty()) {
        binding = contentHash(json{{"binding", newId()}});
        setMeta("qvo.cache_binding", binding);
    }
    json products = json::array();
    json quantities = json::object();
    const json site = json::parse(optionalMeta("stock.site_quantities").value_or("{}"));
    for (const auto& [variant, quantity] : site.items()) {
        SQLite::Statement known(*_db, "SELECT 1 FROM products WHERE variant_id=?");
        known.bind(1, variant);
        // Drops quantities stored for variants that have no row in the products table.
        if (known.executeStep()) {
            quantities[variant] = quantity;
        }
    }
    // Each product keeps its place in the catalogue's order, but only those with a main image are read: the extra
    // products of a large shop have none, and parsing 100 000 snapshots made every start seconds longer.
    SQLite::Statement q(*_db, "SELECT place,snapshot FROM (SELECT row_number() OVER (ORDER BY sequence)-1 AS place,"
                              "snapshot FROM products) WHERE json_type(snapshot,'$.images[0].hash')='text' "
                              "ORDER BY place");
    while (q.executeStep()) {
        const json product = json::parse(q.getColumn(1).getString());
        // The place counts products without a picture as well, so giving one of them a picture
        // does not shift the ids of the others. If only the second of three products has one, it
        // still gets 9002 and 7002.
        const std::int64_t index = q.getColumn(0).getInt64();
        const std::int64_t productId = kFirstProductId + index;
        const std::int64_t imageId = kFirstImageId + index;
        const json images = product.value("images", json::array());
        if (images.empty() || !images[0].value("hash", json()).is_string()) {
            continue;
        }
        products.push_back({{"product_id", productId},
                            {"image_id", imageId},
                            {"version", images[0].at("hash")},
                            {"mime_type", images[0].value("mime_type", "image/png")}});
    }
    json media = json::array();
    // Sorting by id keeps the list in the same order from one call to the next.
    SQLite::Statement m(*_db, "SELECT id,preview FROM qvo_media WHERE preview IS NOT NULL ORDER BY id");
    while (m.executeStep()) {
        // The length comes from getBytes() because image data may contain zero bytes, at which a
        // plain C string would end.
        const std::string preview(static_cast<const char*>(m.getColumn(1).getBlob()),
                                  static_cast<std::size_t>(m.getColumn(1).getBytes()));
        media.push_back(
            {{"media_id", m.getColumn(0).getInt64()}, {"version", hexOf(preview)}, {"mime_type", "image/png"}});
    }
    return {{"vendor_id", kLinkVendorId},
            {"cache_binding", binding},
            {"products", products},
            {"media", media},
            {"site_quantities", quantities}};
}

void SimulatorStore::writeMarketplaceLink() {
    std::lock_guard lock(_mutex);
    const json link = marketplaceLink();
    const std::filesystem::path file = std::filesystem::path(_options.dataDir) / "marketplace_link.json";
    // Truncation replaces the previous link entirely, and binary mode keeps the line ends the same
    // on every platform.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << link.dump(2) << '\n';
}

// Both thumbnail methods call this after the sign-in check and before reading their parameters, so
// a scripted refusal also hides a malformed id. The option's text becomes the error code.
void SimulatorStore::refuseThumbnailIfScripted() const {
    if (!_options.thumbnailRefusal.empty()) {
        throw ApiError(404, _options.thumbnailRefusal, "Vignette retirée par la plateforme.");
    }
}

json SimulatorStore::productThumbnail(const std::string& deviceToken, const std::string& sessionToken,
                                      const std::string& productId, const std::string& imageId,
                                      const std::string& version) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);
    refuseThumbnailIfScripted();
    const std::int64_t product = idParameter(productId, "product_id");
    const std::int64_t image = idParameter(imageId, "image_id");
    // The request is checked against a freshly built link, so an image stored under the right hash
    // is still refused if it is no longer that product's main picture.
    const json link = marketplaceLink();
    for (const auto& entry : link.at("products")) {
        if (entry.at("product_id") == product && entry.at("image_id") == image && entry.at("version") == version) {
            // The version is itself the image's hash, so it serves as the lookup key. If no image
            // row has it, the break leads to the same 404 as an unknown product.
            SQLite::Statement q(*_db, "SELECT mime_type,data FROM images WHERE hash=?");
            q.bind(1, version);
            if (!q.executeStep()) {
                break;
            }
            const std::string bytes(static_cast<const char*>(q.getColumn(1).getBlob()),
                                    static_cast<std::size_t>(q.getColumn(1).getBytes()));
            return {{"product_id", product},
                    {"image_id", image},
                    {"version", version},
                    {"mime_type", q.getColumn(0).getString()},
                    {"vendor_id", link.at("vendor_id")},
                    {"cache_binding", link.at("cache_binding")},
                    {"hash", version},
                    {"bytes_base64", base64Of(bytes)}};
        }
    }
    throw ApiError(404, "product_not_found", "Produit introuvable sur la plateforme.");
}

json SimulatorStore::mediaThumbnail(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& mediaId, const std::string& version) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);
    refuseThumbnailIfScripted();
    const std::int64_t id = idParameter(mediaId, "media_id");
    SQLite::Statement q(*_db, "SELECT preview FROM qvo_media WHERE id=? AND preview IS NOT NULL");
    q.bind(1, id);
    if (!q.executeStep()) {
        throw ApiError(404, "media_not_found", "Média introuvable.");
    }
    const std::string preview(static_cast<const char*>(q.getColumn(0).getBlob()),
                              static_cast<std::size_t>(q.getColumn(0).getBytes()));
    // An outdated version gets the same answer as an unknown id, so the new picture is not sent
    // under the old version.
    if (hexOf(preview) != version) {
        throw ApiError(404, "media_not_found", "Média introuvable.");
    }
    // Reads the binding without creating it; marketplaceLink does that, so a link has to be built
    // before this value is present.
    const std::string binding = optionalMeta("qvo.cache_binding").value_or("");
    return {{"media_id", id},
            {"version", version},
            {"mime_type", "image/png"},
            {"vendor_id", kLinkVendorId},
            {"cache_binding", binding},
            {"hash", version},
            {"bytes_base64", base64Of(preview)}};
}

} // namespace tlr::sim
