#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/catalog_product.h"
#include "tlr_contracts/product_attributes.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using namespace tlr;

namespace {

// The readings the screens made of a product's JSON before the compact row: the row must give the same ones.
std::string textOf(const json& product, const char* key) {
    if (!product.is_object() || !product.contains(key) || !product[key].is_string()) {
        return {};
    }
    return product[key].get<std::string>();
}

bool trueOf(const json& product, const char* key) {
    return product.is_object() && product.contains(key) && product[key].is_boolean() && product[key].get<bool>();
}

CatalogProduct::IntegerMember integerOf(const json& product, const char* key) {
    if (!product.is_object() || !product.contains(key) || product[key].is_null()) {
        return {};
    }
    if (!product[key].is_number_integer()) {
        return {CatalogProduct::Integer::other, 0};
    }
    return {CatalogProduct::Integer::integer, product[key].get<std::int64_t>()};
}

std::string labelOf(const json& product) {
    try {
        return productCategoryLabel(product);
    } catch (const std::exception&) {
        return {};
    }
}

bool hasCategoryOf(const json& product, const std::string& id) {
    try {
        for (const json& category : productCategories(product)) {
            if (textOf(category, "id") == id) {
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

bool hasNoCategoryOf(const json& product) {
    try {
        return productCategories(product).empty();
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<std::string> coverOf(const json& product) {
    if (!product.is_object() || !product.contains("images") || product["images"].is_null()) {
        return std::nullopt;
    }
    const json& images = product["images"];
    if (!images.is_array() || images.empty() || !images.front().is_object()) {
        return std::nullopt;
    }
    const json& cover = images.front();
    if (!cover.contains("hash") || !cover["hash"].is_string()) {
        return std::nullopt;
    }
    return cover["hash"].get<std::string>();
}

void expectSameReadings(const CatalogProduct& row, const json& product, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(row.json(), product);
    EXPECT_EQ(row.isObject(), product.is_object());
    EXPECT_EQ(row.variantId(), textOf(product, "variant_id"));
    EXPECT_EQ(row.hasVariantId(), product.is_object() && product.contains("variant_id") &&
                                      product["variant_id"].is_string());
    EXPECT_EQ(row.name(), textOf(product, "name"));
    EXPECT_EQ(row.sku(), textOf(product, "sku"));
    EXPECT_EQ(row.barcode(), textOf(product, "barcode"));
    EXPECT_EQ(row.origin(), textOf(product, "origin"));
    EXPECT_EQ(row.active(), trueOf(product, "active"));
    EXPECT_EQ(row.desktopHidden(), trueOf(product, "desktop_hidden"));
    EXPECT_EQ(row.trackUnits(), trueOf(product, "track_units"));
    EXPECT_EQ(row.unitPriceXof(), integerOf(product, "unit_price_xof"));
    EXPECT_EQ(row.physicalMilli(), integerOf(product, "physical_milli"));
    EXPECT_EQ(row.reservedMilli(), integerOf(product, "reserved_milli"));
    EXPECT_EQ(row.categoryLabel(), labelOf(product));
    EXPECT_EQ(row.hasNoCategory(), hasNoCategoryOf(product));
    for (const char* id : {"c1", "c2", "", "c3"}) {
        EXPECT_EQ(row.hasCategory(id), hasCategoryOf(product, id)) << id;
    }
    const std::optional<std::string_view> cover = row.coverHash();
    EXPECT_EQ(cover ? std::optional<std::string>(std::string(*cover)) : std::nullopt, coverOf(product));
}

json wellFormed() {
    return json{{"variant_id", "11111111-2222-4333-8444-555555555555"},
                {"name", "Riz parfumé 5 kg"},
                {"sku", "RIZ-5"},
                {"barcode", "6001234567890"},
                {"origin", "local"},
                {"active", true},
                {"desktop_hidden", false},
                {"track_units", false},
                {"unit_price_xof", 4500},
                {"physical_milli", 12000},
                {"reserved_milli", 0},
                {"categories", json::array({json{{"id", "c1"}, {"name", "Céréales"}}, json{{"id", "c2"}, {"name", "Sacs"}}})},
                {"images", json::array({json{{"hash", std::string(64, 'a')}}})},
                {"attributes", json{{"poids", "5 kg"}}},
                {"sequence", 41}};
}

} // namespace

// Every typed member, absent, null, of a wrong type or as expected, reads as the JSON read before; the whole
// product comes back unchanged.
TEST(CatalogProduct, TypedMembersReadAsTheJsonTheyCameFrom) {
    struct Row {
        const char* name;
        json product;
    };
    std::vector<Row> rows = {{"wellFormed", wellFormed()},
                             {"emptyObject", json::object()},
                             {"notAnObject", json::array({1, 2})},
                             {"aText", json("produit")},
                             {"null", json(nullptr)}};
    const char* keys[] = {"variant_id", "name",          "sku",           "barcode",        "origin",
                          "active",     "desktop_hidden", "track_units",  "unit_price_xof", "physical_milli",
                          "reserved_milli", "categories",  "images"};
    const json odd[] = {json(nullptr), json(12), json("12"), json(true), json(false), json::array(),
                        json::object(), json(-3), json(""), json::array({json(nullptr)})};
    for (const char* key : keys) {
        json missing = wellFormed();
        missing.erase(key);
        rows.push_back({key, missing});
        for (const json& value : odd) {
            json changed = wellFormed();
            changed[key] = value;
            rows.push_back({key, changed});
        }
    }
    // Categories and images that only partly read.
    json categories = wellFormed();
    categories["categories"] = json::array({json{{"id", "c1"}, {"name", "Céréales"}}, json(3)});
    rows.push_back({"aCategoryNotAnObject", categories});
    categories["categories"] = json::array({json{{"id", "c1"}, {"name", 7}}, json{{"id", "c2"}, {"name", "Sacs"}}});
    rows.push_back({"aCategoryWithoutATextName", categories});
    categories["categories"] = json::array({json{{"name", "Sans id"}}, json{{"id", 3}, {"name", "Id nombre"}}});
    rows.push_back({"categoriesWithoutTextIds", categories});
    json images = wellFormed();
    images["images"] = json::array({json{{"hash", 5}}, json{{"hash", "b"}}});
    rows.push_back({"aCoverWithoutATextHash", images});
    images["images"] = json::array({json("x"), json{{"hash", "b"}}});
    rows.push_back({"aCoverNotAnObject", images});
    images["images"] = json::array({json{{"hash", ""}}});
    rows.push_back({"anEmptyHash", images});
    json big = wellFormed();
    big["unit_price_xof"] = std::numeric_limits<std::int64_t>::min();
    big["physical_milli"] = 2.5;
    rows.push_back({"extremeNumbers", big});

    for (const Row& row : rows) {
        expectSameReadings(CatalogProduct(row.product), row.product, row.name);
        if (!row.product.is_object() || row.name == std::string("extremeNumbers")) {
            continue; // the journal keeps objects of integers only
        }
        // The journal's form: canonical text, kept as it is.
        const std::string text = canonicalJson(row.product);
        const CatalogProduct stored = CatalogProduct::fromStored(text);
        expectSameReadings(stored, row.product, std::string(row.name) + " (stored)");
        EXPECT_EQ(stored.text(), text) << row.name;
    }
}

// The journal's text of something other than an object, or of malformed JSON, is refused as the journal's reading
// refuses it.
TEST(CatalogProduct, StoredTextThatIsNotAProductIsRefused) {
    for (const char* text : {"[1,2]", "\"produit\"", "null", "{\"name\":", "", "{\"a\":1}x"}) {
        try {
            (void)CatalogProduct::fromStored(text);
            ADD_FAILURE() << text << " was taken";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_json") << text;
        }
    }
    std::string deep(200, '[');
    deep = "{\"a\":" + deep + std::string(200, ']') + "}";
    EXPECT_THROW((void)CatalogProduct::fromStored(deep), DomainError);
}

// Rows are equal when their products are, and a change of any member tells them apart, typed or not.
TEST(CatalogProduct, EqualRowsHoldEqualProducts) {
    const CatalogProduct a = CatalogProduct::fromStored(canonicalJson(wellFormed()));
    EXPECT_EQ(a, CatalogProduct::fromStored(canonicalJson(wellFormed())));
    for (const char* key : {"name", "attributes", "sequence"}) {
        json changed = wellFormed();
        changed[key] = "autre";
        EXPECT_FALSE(a == CatalogProduct::fromStored(canonicalJson(changed))) << key;
    }
    EXPECT_EQ(CatalogProduct().json(), json::object());
    const std::vector<CatalogProduct> rows = catalogProducts({wellFormed(), json::object()});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name(), "Riz parfumé 5 kg");
    EXPECT_TRUE(rows[1].name().empty());
}
