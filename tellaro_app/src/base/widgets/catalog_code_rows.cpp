/*
 * Finds catalogue rows by barcode or SKU with binary search instead of scanning the catalogue. The
 * constructor sorts row numbers by each code; rowsOf searches both lists and merges the hits. Only
 * row numbers are kept, so callers must pass the same catalogue that the index was built from.
 */
#include "tellaro_app/base/widgets/catalog_code_rows.h"

#include <algorithm>

namespace tlr {

namespace {

template <typename CodeOf>
std::vector<std::uint32_t> sortedRows(const std::vector<CatalogProduct>& catalog, CodeOf codeOf) {
    std::vector<std::uint32_t> rows;
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        // Inactive products and empty codes are left out, so they can never be found through the
        // index.
        if (catalog[row].active() && !codeOf(catalog[row]).empty()) {
            rows.push_back(static_cast<std::uint32_t>(row));
        }
    }
    // Stable, so products sharing a code stay in catalogue order.
    std::stable_sort(rows.begin(), rows.end(), [&catalog, &codeOf](std::uint32_t a, std::uint32_t b) {
        return codeOf(catalog[a]) < codeOf(catalog[b]);
    });
    return rows;
}

template <typename CodeOf>
void addRows(const std::vector<CatalogProduct>& catalog, const std::vector<std::uint32_t>& sorted, CodeOf codeOf,
             std::string_view code, std::vector<std::size_t>& out) {
    if (code.empty()) {
        return;
    }
    auto at = std::lower_bound(sorted.begin(), sorted.end(), code,
                               [&catalog, &codeOf](std::uint32_t row, std::string_view wanted) {
                                   // A row beyond the catalogue's end counts as not smaller, so a
                                   // shrunken catalogue is never read out of bounds.
                                   return row < catalog.size() && codeOf(catalog[row]) < wanted;
                               });
    for (; at != sorted.end() && *at < catalog.size() && codeOf(catalog[*at]) == code; ++at) {
        out.push_back(*at);
    }
}

std::string_view barcodeOf(const CatalogProduct& product) {
    return product.barcode();
}

std::string_view skuOf(const CatalogProduct& product) {
    return product.sku();
}

} // namespace

CatalogCodeRows::CatalogCodeRows(const std::vector<CatalogProduct>& catalog, std::int64_t revision)
    : _revision(revision), _byBarcode(sortedRows(catalog, barcodeOf)), _bySku(sortedRows(catalog, skuOf)) {}

std::vector<std::size_t> CatalogCodeRows::rowsOf(const std::vector<CatalogProduct>& catalog, std::string_view barcode,
                                                 std::string_view alternative, std::string_view sku) const {
    std::vector<std::size_t> rows;
    addRows(catalog, _byBarcode, barcodeOf, barcode, rows);
    // An alternative equal to the barcode would only repeat the same search.
    if (alternative != barcode) {
        addRows(catalog, _byBarcode, barcodeOf, alternative, rows);
    }
    addRows(catalog, _bySku, skuOf, sku, rows);
    // One product can match by barcode and by SKU: hits 4, 9 and 4 are sorted to 4, 4, 9 and come
    // out as 4, 9.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

} // namespace tlr
