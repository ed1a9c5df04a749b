#pragma once

#include "tlr_contracts/catalog_product.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tlr {

// The active catalogue rows by barcode and by reference (SKU), sorted, so that a scanned code finds its products
// without walking 100 000 rows. It holds row numbers only and is asked with the catalogue it was built for; its
// owner builds it again when the catalogue revision moves.
class CatalogCodeRows {
public:
    CatalogCodeRows() = default;
    CatalogCodeRows(const std::vector<CatalogProduct>& catalog, std::int64_t revision);

    // The catalogue revision it was built for (-1: none).
    std::int64_t revision() const { return _revision; }

    // The active rows, in catalogue order and each once, whose barcode (when not empty) is `barcode` or
    // `alternative`, or whose reference is `sku`.
    std::vector<std::size_t> rowsOf(const std::vector<CatalogProduct>& catalog, std::string_view barcode,
                                    std::string_view alternative, std::string_view sku) const;

private:
    std::int64_t _revision = -1;
    std::vector<std::uint32_t> _byBarcode;
    std::vector<std::uint32_t> _bySku;
};

} // namespace tlr
