/*
 * Keeps a folded, name-sorted view of the catalogue and answers typed searches from it. rebuild
 * refreshes one entry per catalogue row and sorts again when a folded name or the row count
 * changed; search walks that order and keeps the rows whose folded text holds each typed term.
 * Product text and typed text both pass through customerSearch, so they compare in the same form.
 * Results are row numbers in the catalogue last given to rebuild and must be read against that
 * catalogue.
 */
#include "tellaro_app/base/widgets/product_search_index.h"

#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/text.h"

#include <algorithm>

namespace tlr {

bool ProductSearchIndex::rebuild(const std::vector<CatalogProduct>& catalog) {
    bool changed = catalog.size() != _entries.size();
    std::vector<Entry> entries(catalog.size());
    bool order = changed;
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        const CatalogProduct& product = catalog[row];
        Entry entry;
        const std::string name(product.name());
        const std::string sku(product.sku());
        const std::string barcode(product.barcode());
        entry.active = product.active();
        entry.raw = name;
        entry.raw.append(1, '\0').append(sku).append(1, '\0').append(barcode).append(1, entry.active ? '1' : '0');
        // Reuse goes by position: the same raw text at the same row skips the folding. A product
        // inserted at the front shifts the others, so they are folded again.
        if (row < _entries.size() && _entries[row].raw == entry.raw) {
            entries[row] = std::move(_entries[row]);
            continue;
        }
        changed = true;
        entry.folded = customerSearch(name + ' ' + sku + ' ' + barcode);
        const std::string foldedName = customerSearch(name);
        // A new SKU, barcode or active flag refolds the entry but leaves the sorted order valid,
        // since sorting looks at foldedName alone.
        if (row >= _entries.size() || _entries[row].foldedName != foldedName) {
            order = true;
        }
        entry.foldedName = foldedName;
        entries[row] = std::move(entry);
    }
    _entries = std::move(entries);
    if (order) {
        _order.resize(_entries.size());
        for (std::size_t row = 0; row < _order.size(); ++row) {
            _order[row] = static_cast<int>(row);
        }
        // Stable, so products with equal folded names stay in catalogue order.
        std::stable_sort(_order.begin(), _order.end(), [this](int a, int b) {
            return _entries[static_cast<std::size_t>(a)].foldedName < _entries[static_cast<std::size_t>(b)].foldedName;
        });
    }
    return changed;
}

std::vector<std::string> ProductSearchIndex::terms(const QString& typed) {
    const std::string folded = customerSearch(toUtf8(typed));
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= folded.size()) {
        const std::size_t space = folded.find(' ', start);
        const std::size_t end = space == std::string::npos ? folded.size() : space;
        // Skips the empty pieces between doubled spaces: "a  b" gives "a" and "b".
        if (end > start) {
            out.push_back(folded.substr(start, end - start));
        }
        if (space == std::string::npos) {
            break;
        }
        start = space + 1;
    }
    return out;
}

std::vector<int> ProductSearchIndex::search(const QString& typed, bool activeOnly) const {
    const std::vector<std::string> wanted = terms(typed);
    std::vector<int> rows;
    rows.reserve(_order.size());
    for (const int row : _order) {
        const Entry& entry = _entries[static_cast<std::size_t>(row)];
        if (activeOnly && !entry.active) {
            continue;
        }
        // With no terms typed, all_of is true and the row is kept, so an empty search lists the
        // catalogue in name order.
        const bool all = std::all_of(wanted.begin(), wanted.end(), [&entry](const std::string& term) {
            return entry.folded.find(term) != std::string::npos;
        });
        if (all) {
            rows.push_back(row);
        }
    }
    return rows;
}

} // namespace tlr
