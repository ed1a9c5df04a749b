#pragma once

#include "tlr_contracts/catalog_product.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace tlr {

// The folded search text of every catalogue product (its name, reference and barcode, each folded as a
// customer search is: lower case, accents folded, white space made single), kept beside the catalogue and
// rebuilt when the catalogue changes, so that a keystroke only scans the folded texts. A product whose
// texts and "active" flag are as before keeps its folded text. It holds catalogue row numbers, never copies of
// the products.
class ProductSearchIndex {
public:
    // Folds the changed rows again; returns whether anything the search reads changed since the last call.
    bool rebuild(const std::vector<CatalogProduct>& catalog);

    // The catalogue rows, sorted by folded name (then catalogue order), whose folded text holds every term of
    // the typed search; every row for a search without terms. With `activeOnly`, only rows whose "active" is
    // true.
    std::vector<int> search(const QString& typed, bool activeOnly) const;

    // The folded terms of a typed search: folded as above and split at white space, empty terms dropped.
    static std::vector<std::string> terms(const QString& typed);

    std::size_t size() const { return _entries.size(); }

private:
    struct Entry {
        std::string raw; // name, reference, barcode and the flag as read, to tell a changed row
        std::string folded;
        std::string foldedName;
        bool active = false;
    };
    std::vector<Entry> _entries;
    std::vector<int> _order;
};

} // namespace tlr
