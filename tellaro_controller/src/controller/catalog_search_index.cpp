/*
 * Keeps the folded texts of the active products in one long string and answers a search by
 * scanning that string, then turning each match position back into a catalogue row. The
 * boundaries, rows, fingerprints and row-to-entry table describe the same string, so fold()
 * replaces them all together, and rebuild() and refold() call it only when a fingerprint shows a
 * change. A second class holds the catalogue's rows sorted by variant id for binary search; it
 * keeps row numbers only, so its lookups must be given the catalogue it was built from, in the
 * same order.
 */
#include "tellaro_controller/catalog_search_index.h"

#include "tlr_domain/text.h"

#include <QStringMatcher>

#include <algorithm>
#include <string_view>

namespace tlr {
namespace {

// FNV-1a over the length and bytes of each text, so that moving bytes from one text to the next changes it.
std::uint64_t fingerprintOf(const CatalogProduct& product) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const std::string_view text : {product.name(), product.sku(), product.barcode()}) {
        // The length goes in first, lowest byte first, which separates "ab" followed by "c" from
        // "a" followed by "bc".
        for (std::size_t n = text.size(), i = 0; i < sizeof n; ++i) {
            mix(static_cast<unsigned char>(n >> (8 * i)));
        }
        for (const char c : text) {
            mix(static_cast<unsigned char>(c));
        }
    }
    // The active flag counts too, because switching a product off must remove its entry although
    // none of its texts changed.
    mix(product.active() ? 1 : 0);
    return hash;
}

QString foldedText(const CatalogProduct& product) {
    return (toQString(product.name()) + QLatin1Char(' ') + toQString(product.sku()) + QLatin1Char(' ') +
            toQString(product.barcode()))
        .toLower();
}

} // namespace

// Returns whether the index changed. The loop hashes each row even after a difference is found,
// since fold() needs the full list of new fingerprints.
bool CatalogSearchIndex::rebuild(const std::vector<CatalogProduct>& catalog) {
    std::vector<std::uint64_t> fingerprints;
    fingerprints.reserve(catalog.size());
    bool same = catalog.size() == _fingerprints.size();
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        fingerprints.push_back(fingerprintOf(catalog[row]));
        // The size test above protects this read: when the counts differ, same is already false
        // and _fingerprints[row] is not evaluated.
        same = same && fingerprints.back() == _fingerprints[row];
    }
    if (same) {
        return false;
    }
    fold(catalog, std::move(fingerprints));
    return true;
}

// Hashes only the rows listed, so the caller must name each row that may have changed; a changed
// row left out keeps its old fingerprint and its old text. A different catalogue size means rows
// may have moved, and everything is compared again.
bool CatalogSearchIndex::refold(const std::vector<CatalogProduct>& catalog, const std::vector<std::size_t>& rows) {
    if (catalog.size() != _fingerprints.size()) {
        return rebuild(catalog);
    }
    if (serves(catalog, rows)) {
        return false;
    }
    std::vector<std::uint64_t> fingerprints = _fingerprints;
    for (const std::size_t row : rows) {
        if (row < catalog.size()) {
            fingerprints[row] = fingerprintOf(catalog[row]);
        }
    }
    fold(catalog, std::move(fingerprints));
    return true;
}

bool CatalogSearchIndex::serves(const std::vector<CatalogProduct>& catalog,
                                const std::vector<std::size_t>& rows) const {
    if (catalog.size() != _fingerprints.size()) {
        return false;
    }
    return std::all_of(rows.begin(), rows.end(), [&](std::size_t row) {
        return row >= catalog.size() || fingerprintOf(catalog[row]) == _fingerprints[row];
    });
}

// Builds the new string beside the old one, because unchanged entries are copied out of _texts
// through the old _starts and _entryOfRow. The members are replaced only at the end.
void CatalogSearchIndex::fold(const std::vector<CatalogProduct>& catalog, std::vector<std::uint64_t> fingerprints) {
    QString texts;
    texts.reserve(_texts.size());
    // Entry e covers starts[e] up to starts[e + 1], newline included, so this list has one element
    // more than there are entries.
    std::vector<qsizetype> starts{0};
    std::vector<int> rows;
    std::vector<int> entryOfRow(catalog.size(), -1);
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        if (!catalog[row].active()) {
            continue;
        }
        // A product whose texts did not change at the same place keeps its folded text: a change of stock or
        // price folds nothing again.
        const int old = row < _fingerprints.size() && _fingerprints[row] == fingerprints[row] ? _entryOfRow[row] : -1;
        if (old >= 0) {
            // The slice already ends with its newline, so none is added here.
            texts += QStringView(_texts).sliced(_starts[old], _starts[old + 1] - _starts[old]);
        } else {
            texts += foldedText(catalog[row]);
            texts += QChar(u'\n');
        }
        entryOfRow[row] = static_cast<int>(rows.size());
        rows.push_back(static_cast<int>(row));
        starts.push_back(texts.size());
    }
    _texts = std::move(texts);
    _starts = std::move(starts);
    _rows = std::move(rows);
    _fingerprints = std::move(fingerprints);
    _entryOfRow = std::move(entryOfRow);
}

// Returns catalogue rows in ascending order, without repeats. A blank query gives all active rows.
std::vector<int> CatalogSearchIndex::search(const QString& typed) const {
    const QString query = typed.trimmed().toLower();
    if (query.isEmpty()) {
        return _rows;
    }
    std::vector<int> found;
    const QStringMatcher matcher(query, Qt::CaseSensitive);
    const qsizetype length = query.size();
    qsizetype from = 0;
    while (from < _texts.size()) {
        const qsizetype at = matcher.indexIn(_texts, from);
        if (at < 0) {
            break;
        }
        // Finds the entry holding the match. With starts {0, 10, 25} and a match at 12,
        // upper_bound stops at 25, index 2, and the entry is 1.
        const auto next = std::upper_bound(_starts.begin(), _starts.end(), at);
        const auto entry = static_cast<std::size_t>(next - _starts.begin()) - 1;
        // A match must lie inside one product's text (its separator excluded), whatever the query holds.
        if (at + length <= _starts[entry + 1] - 1) {
            found.push_back(_rows[entry]);
            // Going straight to the next entry reports a product once, however often its text
            // matches.
            from = _starts[entry + 1];
        } else {
            // This match ran over a separator; a later one may still fit, so the scan advances by
            // a single character.
            from = at + 1;
        }
    }
    return found;
}

} // namespace tlr

namespace tlr {

CatalogVariantRows::CatalogVariantRows(const std::vector<CatalogProduct>& catalog) {
    _rows.resize(catalog.size());
    for (std::size_t row = 0; row < catalog.size(); ++row) {
        _rows[row] = static_cast<std::uint32_t>(row);
    }
    // Stable: of several rows with one id, the first stays first, as a walk of the catalogue would find it.
    std::stable_sort(_rows.begin(), _rows.end(), [&catalog](std::uint32_t a, std::uint32_t b) {
        return catalog[a].variantId() < catalog[b].variantId();
    });
}

// Gives the first row in catalogue order when several share the id. The bounds tests keep a
// shorter catalogue from being read past its end.
std::optional<std::size_t> CatalogVariantRows::rowOf(const std::vector<CatalogProduct>& catalog,
                                                     std::string_view variant) const {
    const auto found =
        std::lower_bound(_rows.begin(), _rows.end(), variant, [&catalog](std::uint32_t row, std::string_view id) {
            return row < catalog.size() && catalog[row].variantId() < id;
        });
    // lower_bound only finds the first id that is not smaller, so equality still has to be tested.
    if (found == _rows.end() || *found >= catalog.size() || catalog[*found].variantId() != variant) {
        return std::nullopt;
    }
    return *found;
}

std::vector<std::size_t> CatalogVariantRows::rowsOf(const std::vector<CatalogProduct>& catalog,
                                                    std::string_view variant) const {
    std::vector<std::size_t> rows;
    const auto first =
        std::lower_bound(_rows.begin(), _rows.end(), variant, [&catalog](std::uint32_t row, std::string_view id) {
            return row < catalog.size() && catalog[row].variantId() < id;
        });
    // The sort is stable: the rows of one id follow each other in catalogue order.
    for (auto at = first; at != _rows.end() && *at < catalog.size() && catalog[*at].variantId() == variant; ++at) {
        rows.push_back(*at);
    }
    return rows;
}

} // namespace tlr
