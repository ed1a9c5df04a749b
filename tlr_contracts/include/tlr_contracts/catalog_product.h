#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlr {

// One product of the register's catalogue as it is held in memory: the product's JSON text, and beside it the
// members the screens read while walking the whole catalogue (search, lookups by variant or code, filters, tile
// figures), read once when the row is made. A JSON tree of a product costs about 3 KB (one node per member); this
// row costs one allocation of little more than its text, so 100 000 products fit in a few tens of megabytes.
//
// Each typed member reads as the screens read the JSON: a text member is empty unless the product holds a text
// there, a flag is set only by the boolean true, and an integer member tells apart a missing (or null) value, an
// integer and anything else, so that a caller refusing a wrong-typed value refuses it as before. The rare reading
// that needs the whole product (a dialog, a sale line) takes `json()`.
class CatalogProduct {
public:
    // The state of an integer member.
    enum class Integer : std::uint8_t { missing, integer, other };
    struct IntegerMember {
        Integer state = Integer::missing;
        std::int64_t value = 0;
        // The value when an integer, else 0 (wrong-typed values read as none).
        std::int64_t orZero() const { return state == Integer::integer ? value : 0; }
        bool operator==(const IntegerMember&) const = default;
    };

    // An empty object.
    CatalogProduct();
    // Any JSON value (the screens' tests give malformed ones): a value that is not an object has no typed members.
    explicit CatalogProduct(const nlohmann::json& product);
    // A product as the journal keeps it: its checked JSON text, which must hold an object ("invalid_json"
    // otherwise, as the journal's reading refuses it). The text is kept as it is.
    static CatalogProduct fromStored(std::string text);

    // The whole product, read again from its text.
    nlohmann::json json() const;
    // The product's JSON text.
    std::string_view text() const { return part(kText); }

    bool isObject() const { return has(kObject); }
    // "variant_id", "name", "sku", "barcode", "origin": the text, or empty when absent or not a text.
    std::string_view variantId() const { return part(kVariant); }
    // Whether "variant_id" is a text (an empty text included).
    bool hasVariantId() const { return has(kVariantText); }
    std::string_view name() const { return part(kName); }
    std::string_view sku() const { return part(kSku); }
    std::string_view barcode() const { return part(kBarcode); }
    std::string_view origin() const { return part(kOrigin); }
    // "active", "desktop_hidden", "track_units" hold the boolean true.
    bool active() const { return has(kActive); }
    bool desktopHidden() const { return has(kHidden); }
    bool trackUnits() const { return has(kTracked); }
    IntegerMember unitPriceXof() const { return _integers[0]; }
    IntegerMember physicalMilli() const { return _integers[1]; }
    IntegerMember reservedMilli() const { return _integers[2]; }

    // The hash of the cover: the "hash" text of the first of "images" when "images" is a list whose first
    // element is an object holding one; none otherwise (no image, a malformed list).
    std::optional<std::string_view> coverHash() const;
    // Whether "categories" reads as a list of objects (absent or null: an empty one).
    bool categoriesReadable() const { return !has(kCategoriesRefused); }
    // The categories' "name" texts joined with ", "; empty when they do not read (a category without a text name
    // included).
    std::string_view categoryLabel() const { return part(kCategoryLabel); }
    // Whether one of the readable categories has this "id" text.
    bool hasCategory(std::string_view id) const;
    // No readable category (none at all, or categories that do not read).
    bool hasNoCategory() const;

    // Equal rows hold the same text.
    bool operator==(const CatalogProduct& other) const { return _bytes == other._bytes; }

private:
    enum Part : std::uint8_t { kText, kVariant, kName, kSku, kBarcode, kOrigin, kCategoryLabel, kCategoryIds, kCover,
                               kParts };
    enum Flag : std::uint16_t {
        kObject = 1,
        kVariantText = 2,
        kActive = 4,
        kHidden = 8,
        kTracked = 16,
        kCategoriesRefused = 32,
        kHasCover = 64,
    };
    CatalogProduct(const nlohmann::json& product, std::string text);
    std::string_view part(Part p) const;
    bool has(Flag f) const { return (_flags & f) != 0; }

    // The parts one after the other: the JSON text, then each typed text; `_ends` holds where each part ends.
    std::string _bytes;
    std::array<std::uint32_t, kParts> _ends{};
    std::array<IntegerMember, 3> _integers{};
    std::uint16_t _flags = 0;
};

// The rows of a list of products.
std::vector<CatalogProduct> catalogProducts(const std::vector<nlohmann::json>& products);

} // namespace tlr
