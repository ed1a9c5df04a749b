/*
 * Flattens one product's JSON into a single byte buffer, so that a row can be searched and shown
 * without parsing again. The constructor reads every typed member once, packs the JSON text and
 * the derived texts end to end in _bytes and notes where each one stops in _ends. Yes-or-no facts
 * go to _flags and the amounts to _integers. The accessors then cut views out of the buffer
 * through part(), while json() parses the kept text anew at each call.
 */
#include "tlr_contracts/catalog_product.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/product_attributes.h"

#include <cstring>
#include <exception>
#include <limits>

namespace tlr {
namespace {

// A missing key and a non-object both give the shared null value, so callers can test the type
// straight away. The reference otherwise points into the object and must not outlive it.
const nlohmann::json& memberOf(const nlohmann::json& object, const char* key) {
    static const nlohmann::json absent;
    if (!object.is_object()) {
        return absent;
    }
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

std::string_view textOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = memberOf(object, key);
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A real JSON true is required: 1 and "true" both count as false.
bool trueOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = memberOf(object, key);
    return value.is_boolean() && value.get<bool>();
}

// Keeps three cases apart: absent or null gives the default member, a whole number gives its
// value, and anything else gives other with 0. A price written 1500.0 is parsed as a
// floating-point number, so it lands in other.
CatalogProduct::IntegerMember integerOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = memberOf(object, key);
    if (value.is_null()) {
        return {};
    }
    if (!value.is_number_integer()) {
        return {CatalogProduct::Integer::other, 0};
    }
    return {CatalogProduct::Integer::integer, value.get<std::int64_t>()};
}

// Each category id as its length (four bytes) and its bytes.
void appendId(std::string& out, std::string_view id) {
    // The id "ab" becomes six bytes, four for the length 2 and two for the text. The length is
    // copied in the machine's own byte order, which hasCategory() reads back the same way.
    const auto n = static_cast<std::uint32_t>(id.size());
    char length[sizeof n];
    std::memcpy(length, &n, sizeof n);
    out.append(length, sizeof n).append(id);
}

} // namespace

// The default product is an empty object, not null, so it carries kObject and the text {}.
CatalogProduct::CatalogProduct() : CatalogProduct(nlohmann::json::object()) {}

CatalogProduct::CatalogProduct(const nlohmann::json& product) : CatalogProduct(product, product.dump()) {}

// Keeps the stored text as it was received instead of dumping it again. The move has to come after
// the parse, which still reads the text.
CatalogProduct CatalogProduct::fromStored(std::string text) {
    const nlohmann::json product = objectMap(parseJson(text));
    return CatalogProduct(product, std::move(text));
}

CatalogProduct::CatalogProduct(const nlohmann::json& product, std::string text) {
    std::string ids;
    std::string label;
    std::optional<std::string_view> cover;
    if (product.is_object()) {
        _flags |= kObject;
        _flags |= memberOf(product, "variant_id").is_string() ? kVariantText : 0;
        _flags |= trueOf(product, "active") ? kActive : 0;
        _flags |= trueOf(product, "desktop_hidden") ? kHidden : 0;
        _flags |= trueOf(product, "track_units") ? kTracked : 0;
        _integers = {integerOf(product, "unit_price_xof"), integerOf(product, "physical_milli"),
                     integerOf(product, "reserved_milli")};
        // One failing category discards the ids gathered before it. The flag is then what tells a
        // refused list from an empty one, since hasNoCategory() is true for both.
        try {
            for (const nlohmann::json& category : productCategories(product)) {
                appendId(ids, textOf(category, "id"));
            }
        } catch (const std::exception&) {
            ids.clear();
            _flags |= kCategoriesRefused;
        }
        // A label that can't be built is left empty and sets no flag; the product is still
        // accepted.
        try {
            label = productCategoryLabel(product);
        } catch (const std::exception&) {
            label.clear();
        }
        // The cover is the first image's hash, and later images are not tried when it has none.
        // kHasCover is needed because a hash may be an empty string, which leaves no bytes to tell
        // it from an absent one.
        const nlohmann::json& images = memberOf(product, "images");
        if (images.is_array() && !images.empty() && images.front().is_object()) {
            const nlohmann::json& hash = memberOf(images.front(), "hash");
            if (hash.is_string()) {
                cover = hash.get_ref<const std::string&>();
                _flags |= kHasCover;
            }
        }
    }
    // part() indexes _ends by Part, so this order must follow the values of Part. The views borrow
    // from product and from local strings, and their bytes must be in _bytes before the
    // constructor returns.
    const std::string_view parts[kParts] = {text,
                                            textOf(product, "variant_id"),
                                            textOf(product, "name"),
                                            textOf(product, "sku"),
                                            textOf(product, "barcode"),
                                            textOf(product, "origin"),
                                            label,
                                            ids,
                                            cover.value_or(std::string_view())};
    std::size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    // The offsets in _ends are 32 bits wide, so the total is checked before any of them is
    // narrowed.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("catalogue product too large");
    }
    if (text.size() == size) {
        _bytes = std::move(text); // no typed text: the text's own buffer is the row's
    } else {
        _bytes.reserve(size);
        for (const std::string_view part : parts) {
            _bytes.append(part);
        }
    }
    // Running ends are enough to find every part: with sizes 100, 5 and 10 they are 100, 105 and
    // 115, and the third part starts at 105. Just the sizes are read here, because text may
    // already have been moved away under parts[0].
    std::size_t end = 0;
    for (std::size_t i = 0; i < kParts; ++i) {
        end += parts[i].size();
        _ends[i] = static_cast<std::uint32_t>(end);
    }
}

// The view points into this object's buffer and is valid only while that buffer is unchanged. An
// empty part has the same end as the one before it and gives an empty view.
std::string_view CatalogProduct::part(Part p) const {
    const std::uint32_t begin = p == kText ? 0 : _ends[p - 1];
    return std::string_view(_bytes).substr(begin, _ends[p] - begin);
}

nlohmann::json CatalogProduct::json() const {
    return nlohmann::json::parse(text());
}

std::optional<std::string_view> CatalogProduct::coverHash() const {
    return has(kHasCover) ? std::optional<std::string_view>(part(kCover)) : std::nullopt;
}

// Walks the length-prefixed entries and compares whole ids, so "ab" does not match inside "abc". A
// category without a text id was stored with length 0: it matches an empty id and still makes
// hasNoCategory() false.
bool CatalogProduct::hasCategory(std::string_view id) const {
    std::string_view ids = part(kCategoryIds);
    while (ids.size() >= sizeof(std::uint32_t)) {
        std::uint32_t n = 0;
        std::memcpy(&n, ids.data(), sizeof n);
        ids.remove_prefix(sizeof n);
        if (ids.substr(0, n) == id) {
            return true;
        }
        ids.remove_prefix(n);
    }
    return false;
}

bool CatalogProduct::hasNoCategory() const {
    return part(kCategoryIds).empty();
}

std::vector<CatalogProduct> catalogProducts(const std::vector<nlohmann::json>& products) {
    std::vector<CatalogProduct> rows;
    rows.reserve(products.size());
    for (const nlohmann::json& product : products) {
        rows.emplace_back(product);
    }
    return rows;
}

} // namespace tlr
