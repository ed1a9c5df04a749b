#pragma once

// Where the layout's items may be cut between pages: the rules shared by the items and the tables.

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tlr::pdf::page_breaks {

// Lengths closer than this are the same place (rounding of the device units).
inline constexpr qreal kSlack = 0.01;

inline bool wholeRange(qreal from, qreal to, qreal height) {
    return from <= kSlack && to >= height - kSlack;
}

// Whether something whose top is at `top` belongs to the part between `from` and `to`.
inline bool startsIn(qreal top, qreal from, qreal to) {
    return top >= from - kSlack && top < to - kSlack;
}

// Whether a cut at `at` (in a child's own offsets) leaves that child's lines whole.
inline bool cutsNoLine(qreal at, qreal height, const std::vector<qreal>& childBreaks) {
    if (at <= kSlack || at >= height - kSlack) {
        return true;
    }
    return std::any_of(childBreaks.begin(), childBreaks.end(), [at](qreal b) { return std::abs(b - at) <= kSlack; });
}

inline void addShifted(std::vector<qreal>& out, const std::vector<qreal>& in, qreal shift) {
    for (qreal b : in) {
        out.push_back(b + shift);
    }
}

// Sorted, each place once, strictly inside the height.
inline std::vector<qreal> finishBreaks(std::vector<qreal> breaks, qreal height) {
    std::sort(breaks.begin(), breaks.end());
    std::vector<qreal> out;
    for (qreal b : breaks) {
        if (b <= kSlack || b >= height - kSlack || (!out.empty() && b - out.back() <= kSlack)) {
            continue;
        }
        out.push_back(b);
    }
    return out;
}

// The cuts of side-by-side children: those of the tallest child that cut no line of the others (all of the
// tallest child's when none does). `offsets` are the children's tops in the parent.
inline std::vector<qreal> sideBySideBreaks(const std::vector<qreal>& heights, const std::vector<qreal>& offsets,
                                           const std::vector<std::vector<qreal>>& childBreaks, qreal height) {
    if (heights.empty()) {
        return {};
    }
    const std::size_t tallest =
        static_cast<std::size_t>(std::max_element(heights.begin(), heights.end()) - heights.begin());
    std::vector<qreal> all;
    addShifted(all, childBreaks[tallest], offsets[tallest]);
    std::vector<qreal> clean;
    for (qreal cut : all) {
        bool ok = true;
        for (std::size_t j = 0; j < heights.size() && ok; ++j) {
            ok = j == tallest || cutsNoLine(cut - offsets[j], heights[j], childBreaks[j]);
        }
        if (ok) {
            clean.push_back(cut);
        }
    }
    return finishBreaks(clean.empty() ? all : clean, height);
}

} // namespace tlr::pdf::page_breaks
