#pragma once

#include "tlr_contracts/catalog_product.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tlr {

// The sale screen's search text of each active catalogue product (name, SKU and barcode, empty when absent,
// joined by single spaces and lowered), folded once when the catalogue changes so that a keystroke only scans
// the folded texts. It holds the texts and the catalogue row numbers, never copies of the products.
class CatalogSearchIndex {
public:
    // Folds the catalogue's texts again; a product whose texts and "active" flag are as before keeps its folded
    // text. Returns whether anything the search reads changed since the previous call.
    bool rebuild(const std::vector<CatalogProduct>& catalog);
    // The same for a catalogue that differs from the one last folded only at `rows` (same size, every other row
    // as it was): only those rows are read. A change of stock or price leaves the index as it is.
    bool refold(const std::vector<CatalogProduct>& catalog, const std::vector<std::size_t>& rows);
    // Whether the index, folded for a catalogue that differs from `catalog` only at `rows`, serves `catalog` as it
    // is: the texts and flags the search reads of those rows are as they were.
    bool serves(const std::vector<CatalogProduct>& catalog, const std::vector<std::size_t>& rows) const;

    // The catalogue rows, in catalogue order, of the active products whose folded text contains the typed
    // query (trimmed, lowered); every active row for a blank query.
    std::vector<int> search(const QString& typed) const;

    // How many active products the index holds.
    std::size_t size() const { return _rows.size(); }

private:
    void fold(const std::vector<CatalogProduct>& catalog, std::vector<std::uint64_t> fingerprints);

    // Every folded text followed by one separator; `_starts` has one offset per entry and the end.
    QString _texts;
    std::vector<qsizetype> _starts{0};
    std::vector<int> _rows;
    // Per catalogue row: a fingerprint of its raw texts and flag, and its entry (-1 when inactive).
    std::vector<std::uint64_t> _fingerprints;
    std::vector<int> _entryOfRow;
};

// The first catalogue row of each variant id (as `CatalogProduct::variantId` reads it) of one catalogue, so that
// the basket, the sale check and the pickers find a product without walking 100 000 rows. It holds row numbers
// only, sorted by id: it is asked with the catalogue it was built for.
class CatalogVariantRows {
public:
    CatalogVariantRows() = default;
    explicit CatalogVariantRows(const std::vector<CatalogProduct>& catalog);

    // The first row of `catalog` whose variant id is `variant`; none when no row has it.
    std::optional<std::size_t> rowOf(const std::vector<CatalogProduct>& catalog, std::string_view variant) const;
    // Every row of `catalog` whose variant id is `variant`, in catalogue order; empty when no row has it.
    std::vector<std::size_t> rowsOf(const std::vector<CatalogProduct>& catalog, std::string_view variant) const;

private:
    std::vector<std::uint32_t> _rows;
};

} // namespace tlr
