/*
 * Builds a CatalogSearchIndex over 200 rows, changes a few of them, refolds only those and
 * compares the answers with an index built from scratch. The order of calls matters: serves() is
 * asked before refold(), when it is true only if the change leaves the index as it was, and again
 * after it, when it must be true. A last rebuild() that reports nothing to do shows that no trace
 * of the shorter path remains.
 */
#include "tellaro_controller/catalog_search_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tlr;

namespace {

// Rows whose number divides by 9 start withdrawn, such as 0 and 18, while 11 starts active; the
// cases that offer or withdraw a product rely on this.
nlohmann::json numbered(int i) {
    return {{"variant_id", "v-" + std::to_string(i)},
            {"name", "Produit " + std::to_string(i)},
            {"sku", "SKU-" + std::to_string(i)},
            {"barcode", std::to_string(6'000'000 + i)},
            {"active", i % 9 != 0},
            {"physical_milli", 1000}};
}

// A catalogue changed at some rows only, folded again through those rows, answers every query as an index folded
// from scratch over it; a change the search does not read leaves the index as it was.
TEST(CatalogSearchIndexRefold, AnswersAsAnIndexFoldedFromScratch) {
    struct Case {
        const char* name;
        std::vector<std::size_t> rows;
        std::function<void(std::vector<nlohmann::json>&)> change;
        bool moves;
    };
    const Case cases[] = {
        {"a stock and a price",
         {4, 5},
         [](auto& c) {
             c[4]["physical_milli"] = 0;
             c[5]["unit_price_xof"] = 7;
         },
         false},
        {"a rename", {10}, [](auto& c) { c[10]["name"] = "Ciment gris"; }, true},
        {"a product withdrawn", {11}, [](auto& c) { c[11]["active"] = false; }, true},
        {"a product offered again", {18}, [](auto& c) { c[18]["active"] = true; }, true},
        {"bytes moved from one text to the next",
         {30},
         [](auto& c) {
             // Name and sku joined read "Produit 30SKU-30" both before and after, so comparing the
             // joined texts alone would miss this change.
             c[30]["name"] = "Produit 30S";
             c[30]["sku"] = "KU-30";
         },
         true},
        {"the first and the last rows",
         {0, 199},
         [](auto& c) {
             c[0]["active"] = true;
             c[199]["barcode"] = "4001";
         },
         true},
        {"a barcode removed", {55}, [](auto& c) { c[55].erase("barcode"); }, true},
    };
    // Some queries aim at one case: 6000055 is the barcode erased from row 55, 4001 the one given
    // to row 199.
    const char* queries[] = {"",          "ciment",     "produit 1", "sku-3",   "600001",      "30s",        "30 sku",
                             "30s ku-30", "produit 0 ", "4001",      "6000055", "produit 18 ", "produit 11 "};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<nlohmann::json> catalog;
        for (int i = 0; i < 200; ++i) {
            catalog.push_back(numbered(i));
        }
        CatalogSearchIndex index;
        ASSERT_TRUE(index.rebuild(catalogProducts(catalog)));
        row.change(catalog);
        const std::vector<CatalogProduct> changed = catalogProducts(catalog);
        EXPECT_EQ(index.serves(changed, row.rows), !row.moves);
        EXPECT_EQ(index.refold(changed, row.rows), row.moves);
        EXPECT_TRUE(index.serves(changed, row.rows));
        CatalogSearchIndex fresh;
        fresh.rebuild(changed);
        EXPECT_EQ(index.size(), fresh.size());
        for (const char* query : queries) {
            const QString typed = QString::fromUtf8(query);
            EXPECT_EQ(index.search(typed), fresh.search(typed)) << query;
        }
        EXPECT_FALSE(index.rebuild(changed)) << "folded as a whole rebuild would leave it";
    }
}

} // namespace
