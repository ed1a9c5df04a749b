#pragma once

#include <QAbstractListModel>

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tlr {

// One place where two lists of shared entries differ: after `kept` entries the same in both, `removed` entries of
// the first give way to `inserted` entries of the second.
struct EntryRun {
    std::size_t kept = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
};

// Where `before` and `after` differ, found in one walk over both by the identity of their entries (`keyOf`, a
// pointer): an entry that stays keeps its place relative to the others that stay, so a patch of a few entries
// costs one pass. Each gap is closed by looking `window` entries ahead on either side. `exact` is false when an
// entry was counted both removed and inserted (it moved, or its gap was wider than the window): the runs still
// turn `before` into `after`, but not with the fewest changes. At most `mostRuns` runs are kept (`overflow` then).
struct EntryRuns {
    std::vector<EntryRun> runs;
    bool exact = true;
    bool overflow = false;
};

template <typename Before, typename After, typename KeyOf>
EntryRuns entryRuns(const Before& before, const After& after, KeyOf keyOf, std::size_t mostRuns,
                    std::size_t window = 32) {
    EntryRuns out;
    std::vector<const void*> gone;
    std::vector<const void*> come;
    const std::size_t nb = before.size();
    const std::size_t na = after.size();
    const auto same = [&](std::size_t i, std::size_t j) {
        return keyOf(before[i]) == keyOf(after[j]);
    };
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t kept = 0;
    while (i < nb || j < na) {
        if (i < nb && j < na && same(i, j)) {
            ++kept;
            ++i;
            ++j;
            continue;
        }
        if (out.runs.size() == mostRuns) {
            out.overflow = true;
            return out;
        }
        EntryRun run{kept, 0, 0};
        kept = 0;
        while (i < nb || j < na) {
            if (i < nb && j < na && same(i, j)) {
                break;
            }
            if (j == na || i == nb) {
                for (; i < nb; ++i, ++run.removed) {
                    gone.push_back(keyOf(before[i]));
                }
                for (; j < na; ++j, ++run.inserted) {
                    come.push_back(keyOf(after[j]));
                }
                break;
            }
            std::size_t ahead = i + 1;
            const std::size_t beforeEnd = std::min(nb, i + window);
            while (ahead < beforeEnd && !same(ahead, j)) {
                ++ahead;
            }
            if (ahead < beforeEnd) {
                for (; i < ahead; ++i, ++run.removed) {
                    gone.push_back(keyOf(before[i]));
                }
                break;
            }
            ahead = j + 1;
            const std::size_t afterEnd = std::min(na, j + window);
            while (ahead < afterEnd && !same(i, ahead)) {
                ++ahead;
            }
            if (ahead < afterEnd) {
                for (; j < ahead; ++j, ++run.inserted) {
                    come.push_back(keyOf(after[j]));
                }
                break;
            }
            gone.push_back(keyOf(before[i++]));
            ++run.removed;
            come.push_back(keyOf(after[j++]));
            ++run.inserted;
        }
        out.runs.push_back(run);
    }
    if (!gone.empty() && !come.empty()) {
        // Only the entries that differ are looked up, never the whole lists.
        const bool fewerGone = gone.size() <= come.size();
        const std::unordered_set<const void*> smaller(fewerGone ? gone.begin() : come.begin(),
                                                      fewerGone ? gone.end() : come.end());
        for (const void* key : fewerGone ? come : gone) {
            if (smaller.count(key)) {
                out.exact = false;
                break;
            }
        }
    }
    return out;
}

// A list model over shared entries, each immutable, held without a copy: the same entry is the same row. The
// model of each list gives its own `data` (and its own rows after these, when it has any).
template <typename Item> class SharedRowsModel : public QAbstractListModel {
public:
    using Row = std::shared_ptr<const Item>;

    // Above this many places changed, setRows resets: the signals of each run would cost more.
    static constexpr int kMostRuns = 64;

    explicit SharedRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Shows these entries. An entry held before and still there stays its row; the rows of entries gone are
    // removed and those of new entries inserted, a new entry where one left being that row changed, so that the
    // current row follows its entry. A change in too many places (or an entry that moved) resets the model
    // instead; answers whether it did.
    bool setRows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return _rows; }
    const Item* rowAt(int row) const {
        return row < 0 || row >= int(_rows.size()) ? nullptr : _rows[std::size_t(row)].get();
    }
    // The row of that entry, -1 when it is not shown.
    int rowOf(const Item* item) const {
        for (std::size_t row = 0; row < _rows.size(); ++row) {
            if (_rows[row].get() == item) {
                return int(row);
            }
        }
        return -1;
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(_rows.size());
    }

protected:
    std::vector<Row> _rows;

private:
    void applyRuns(const std::vector<EntryRun>& runs, const std::vector<Row>& rows);
};

template <typename Item> bool SharedRowsModel<Item>::setRows(std::vector<Row> rows) {
    // An entry never changes, so the same entry is the same row. A patch of a few entries is found in one walk;
    // an entry that moved, a gap too wide for that walk or too many places take the exact diff below.
    const EntryRuns found = entryRuns(
        _rows, rows, [](const Row& entry) -> const void* { return entry.get(); }, std::size_t(kMostRuns));
    if (found.exact && !found.overflow) {
        applyRuns(found.runs, rows);
        return false;
    }
    // Where each entry wanted is.
    std::unordered_map<const Item*, std::size_t> wanted;
    wanted.reserve(rows.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
        wanted.emplace(rows[j].get(), j);
    }
    std::vector<EntryRun> hunks;
    bool reset = false;
    std::size_t kept = 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (!reset && (i < _rows.size() || j < rows.size())) {
        if (i < _rows.size() && j < rows.size() && _rows[i] == rows[j]) {
            ++kept;
            ++i;
            ++j;
            continue;
        }
        EntryRun hunk{kept, 0, 0};
        while (i < _rows.size() && !wanted.count(_rows[i].get())) {
            ++hunk.removed;
            ++i;
        }
        const std::size_t next = i < _rows.size() ? wanted.at(_rows[i].get()) : rows.size();
        // A row shown further down that is wanted above the rows already placed: it moved.
        reset = next < j || hunks.size() == std::size_t(kMostRuns);
        hunk.inserted = reset ? 0 : next - j;
        j = std::max(j, next);
        hunks.push_back(hunk);
        kept = 0;
    }
    if (reset) {
        beginResetModel();
        _rows = std::move(rows);
        endResetModel();
        return true;
    }
    applyRuns(hunks, rows);
    return false;
}

template <typename Item>
void SharedRowsModel<Item>::applyRuns(const std::vector<EntryRun>& runs, const std::vector<Row>& rows) {
    // The rows above each run are already the rows wanted: row `row` of both lists is the same place.
    std::size_t row = 0;
    for (const EntryRun& hunk : runs) {
        row += hunk.kept;
        const std::size_t replaced = std::min(hunk.removed, hunk.inserted);
        for (std::size_t r = row; r < row + replaced; ++r) {
            _rows[r] = rows[r];
        }
        if (replaced > 0) {
            Q_EMIT this->dataChanged(this->index(int(row)), this->index(int(row + replaced - 1)));
        }
        const std::size_t at = row + replaced;
        if (hunk.removed > replaced) {
            this->beginRemoveRows({}, int(at), int(row + hunk.removed - 1));
            _rows.erase(_rows.begin() + std::ptrdiff_t(at), _rows.begin() + std::ptrdiff_t(row + hunk.removed));
            this->endRemoveRows();
        } else if (hunk.inserted > replaced) {
            this->beginInsertRows({}, int(at), int(row + hunk.inserted - 1));
            _rows.insert(_rows.begin() + std::ptrdiff_t(at), rows.begin() + std::ptrdiff_t(at),
                         rows.begin() + std::ptrdiff_t(row + hunk.inserted));
            this->endInsertRows();
        }
        row += hunk.inserted;
    }
}

} // namespace tlr
