#include "tlr_local_database/kept_list.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tlr {

namespace {

// The order of the places: latest date first, then latest tie, then part and position, then id.
bool before(std::string_view dateA, std::string_view tieA, std::int64_t partA, std::int64_t positionA,
            std::string_view idA, std::string_view dateB, std::string_view tieB, std::int64_t partB,
            std::int64_t positionB, std::string_view idB) {
    if (dateA != dateB) {
        return dateA > dateB;
    }
    if (tieA != tieB) {
        return tieA > tieB;
    }
    if (partA != partB) {
        return partA < partB;
    }
    if (positionA != positionB) {
        return positionA < positionB;
    }
    return idA < idB;
}

} // namespace

bool comesBefore(const ListPlace& a, const ListPlace& b) {
    return before(a.date, a.tie, a.part, a.position, a.id, b.date, b.tie, b.part, b.position, b.id);
}

KeptPlaces::Kept::Kept(const ListPlace& place)
    : part(place.part), position(place.position), _idLength(std::uint32_t(place.id.size())),
      _dateLength(std::uint32_t(place.date.size())), _tieLength(std::uint32_t(place.tie.size())) {
    const std::size_t length = place.id.size() + place.date.size() + place.tie.size();
    if (length > 0) {
        _texts = std::make_unique_for_overwrite<char[]>(length);
        char* at = std::copy(place.id.begin(), place.id.end(), _texts.get());
        at = std::copy(place.date.begin(), place.date.end(), at);
        std::copy(place.tie.begin(), place.tie.end(), at);
    }
}

KeptPlaces::Kept& KeptPlaces::Kept::operator=(Kept&& other) noexcept {
    part = other.part;
    position = other.position;
    _texts = std::move(other._texts);
    _idLength = std::exchange(other._idLength, 0);
    _dateLength = std::exchange(other._dateLength, 0);
    _tieLength = std::exchange(other._tieLength, 0);
    return *this;
}

ListPlace KeptPlaces::Kept::place() const {
    return {std::string(id()), std::string(date()), std::string(tie()), part, position};
}

bool KeptPlaces::Kept::operator==(const ListPlace& other) const {
    return part == other.part && position == other.position && id() == other.id && date() == other.date &&
           tie() == other.tie;
}

bool KeptPlaces::keptBefore(const Kept& a, const ListPlace& b) {
    return before(a.date(), a.tie(), a.part, a.position, a.id(), b.date, b.tie, b.part, b.position, b.id);
}

std::vector<ListPlace> KeptPlaces::places() const {
    std::vector<ListPlace> out;
    out.reserve(_places.size());
    for (const Kept& kept : _places) {
        out.push_back(kept.place());
    }
    return out;
}

namespace {

// How the two kinds of kept items are read, made from a reading, and let go.
const nlohmann::json& valueOf(const nlohmann::json& item) {
    return item;
}
const ReceivableEntry& valueOf(const SharedReceivable& item) {
    return *item;
}
void place(std::vector<nlohmann::json>& out, nlohmann::json&& read) {
    out.push_back(std::move(read));
}
void place(std::vector<SharedReceivable>& out, ReceivableEntry&& read) {
    out.push_back(std::make_shared<const ReceivableEntry>(std::move(read)));
}
void letGo(std::vector<nlohmann::json>& discarded, nlohmann::json&& item) {
    discarded.push_back(std::move(item));
}
void letGo(std::vector<std::shared_ptr<void>>& discarded, SharedReceivable&& item) {
    discarded.push_back(std::const_pointer_cast<ReceivableEntry>(std::move(item)));
}
// What a reading brought and the list did not take.
void letGoAll(std::vector<nlohmann::json>& discarded, std::vector<nlohmann::json>&& unused) {
    std::move(unused.begin(), unused.end(), std::back_inserter(discarded));
}
void letGoAll(std::vector<std::shared_ptr<void>>& discarded, std::vector<ReceivableEntry>&& unused) {
    if (!unused.empty()) {
        discarded.push_back(std::make_shared<std::vector<ReceivableEntry>>(std::move(unused)));
    }
}

} // namespace

std::optional<std::int64_t> KeptPlaces::readFrom(std::size_t held) const {
    if (!_valid || _places.size() != held) {
        return std::nullopt;
    }
    return _revision;
}

bool KeptPlaces::take(ListReading reading, std::vector<nlohmann::json>& items, std::vector<nlohmann::json>& discarded) {
    return takeInto(std::move(reading), items, discarded);
}

bool KeptPlaces::take(ReceivableReading reading, std::vector<SharedReceivable>& items,
                      std::vector<std::shared_ptr<void>>& discarded) {
    return takeInto(std::move(reading), items, discarded);
}

template <typename Read, typename Item, typename Discarded>
bool KeptPlaces::takeInto(BasicListReading<Read> reading, std::vector<Item>& items, std::vector<Discarded>& discarded) {
    std::vector<Read> unused;
    if (reading.whole) {
        if (_valid && reading.revision < _revision) {
            // Read before the list was last taken in: older than what it shows.
            letGoAll(discarded, std::move(reading.items));
            return false;
        }
        // Entry by entry, so that what did not change stays the entry held (found by its id when the places
        // held are those of the items).
        std::unordered_map<std::string_view, std::size_t> heldAt;
        if (_places.size() == items.size()) {
            heldAt.reserve(items.size());
            for (std::size_t i = 0; i < _places.size(); ++i) {
                heldAt.emplace(_places[i].id(), i);
            }
        }
        std::vector<bool> reused(items.size(), false);
        bool moved = items.size() != reading.items.size();
        std::vector<Item> fresh;
        fresh.reserve(reading.items.size());
        for (std::size_t i = 0; i < reading.items.size(); ++i) {
            // Without places for the items, the entry at the same place.
            std::size_t at = heldAt.empty() ? i : items.size();
            if (!heldAt.empty() && i < reading.places.size()) {
                const auto held = heldAt.find(reading.places[i].id);
                at = held != heldAt.end() ? held->second : items.size();
            }
            if (at < items.size() && !reused[at] && valueOf(items[at]) == reading.items[i]) {
                moved = moved || at != i;
                reused[at] = true;
                fresh.push_back(std::move(items[at]));
                unused.push_back(std::move(reading.items[i]));
            } else {
                moved = true;
                place(fresh, std::move(reading.items[i]));
            }
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!reused[i]) {
                letGo(discarded, std::move(items[i]));
            }
        }
        items = std::move(fresh);
        letGoAll(discarded, std::move(unused));
        std::vector<Kept> places;
        places.reserve(reading.places.size());
        for (const ListPlace& read : reading.places) {
            places.emplace_back(read);
        }
        _places = std::move(places);
        _revision = reading.revision;
        _valid = true;
        return moved;
    }
    const std::optional<std::int64_t> from = readFrom(items.size());
    if (!from || *from != reading.since) {
        letGoAll(discarded, std::move(reading.items));
        return false;
    }

    // The entries of the changed ids leave the list; their present state comes back in its place in the order
    // (the entry held, when it is the same).
    const std::unordered_set<std::string_view> changed(reading.changed.begin(), reading.changed.end());
    // Most often a write changes a few entries. Each is found where it stands: one still at the place it held by a
    // binary search, one that moved, left or is new by one walk comparing ids with those few. The list is then
    // patched where they stand and nothing else is rewritten. Many changes go the way of the merge below.
    constexpr std::size_t kFewChanges = 16;
    const auto search = [this](const ListPlace& read) {
        return std::size_t(std::lower_bound(_places.begin(), _places.end(), read,
                                            [](const Kept& kept, const ListPlace& b) { return keptBefore(kept, b); }) -
                           _places.begin());
    };
    bool few = changed.size() <= kFewChanges && reading.places.size() == reading.items.size();
    // Where the list holds each entry read at the very place read, if it does.
    std::vector<std::optional<std::size_t>> samePlace(reading.places.size());
    std::unordered_set<std::string_view> readIds;
    std::unordered_set<std::string_view> resolved;
    for (std::size_t i = 0; few && i < reading.places.size(); ++i) {
        const ListPlace& spot = reading.places[i];
        few = changed.count(spot.id) > 0 && readIds.insert(spot.id).second;
        const std::size_t at = search(spot);
        if (few && at < _places.size() && _places[at] == spot) {
            samePlace[i] = at;
            resolved.insert(spot.id);
        }
    }
    if (few) {
        // The other ids changed: where the list holds them now, if anywhere.
        std::vector<std::string_view> sought;
        for (const std::string_view id : changed) {
            if (!resolved.count(id)) {
                sought.push_back(id);
            }
        }
        std::vector<std::size_t> heldAt;
        for (std::size_t p = 0; p < _places.size() && heldAt.size() < sought.size(); ++p) {
            const std::string_view id = _places[p].id();
            if (std::find(sought.begin(), sought.end(), id) != sought.end()) {
                heldAt.push_back(p);
            }
        }
        bool moved = false;
        for (std::size_t i = 0; i < samePlace.size(); ++i) {
            if (!samePlace[i]) {
                continue;
            }
            Item& held = items[*samePlace[i]];
            if (valueOf(held) == reading.items[i]) {
                unused.push_back(std::move(reading.items[i]));
                continue;
            }
            moved = true;
            std::vector<Item> one;
            place(one, std::move(reading.items[i]));
            letGo(discarded, std::move(held));
            held = std::move(one.front());
        }
        // The entries held elsewhere leave their places (the last first), kept by id for the places they take.
        std::map<std::string_view, std::pair<Kept, Item>> taken;
        for (auto p = heldAt.rbegin(); p != heldAt.rend(); ++p) {
            const std::string_view id = _places[*p].id();
            taken.emplace(id, std::make_pair(std::move(_places[*p]), std::move(items[*p])));
            _places.erase(_places.begin() + std::ptrdiff_t(*p));
            items.erase(items.begin() + std::ptrdiff_t(*p));
            moved = true;
        }
        for (std::size_t i = 0; i < samePlace.size(); ++i) {
            if (samePlace[i]) {
                continue;
            }
            const ListPlace& read = reading.places[i];
            const std::size_t at = search(read);
            const auto before = taken.find(read.id);
            std::vector<Item> one;
            if (before != taken.end() && valueOf(before->second.second) == reading.items[i]) {
                one.push_back(std::move(before->second.second));
                unused.push_back(std::move(reading.items[i]));
            } else {
                place(one, std::move(reading.items[i]));
                if (before != taken.end()) {
                    letGo(discarded, std::move(before->second.second));
                }
            }
            if (before != taken.end()) {
                taken.erase(before);
            }
            _places.insert(_places.begin() + std::ptrdiff_t(at), Kept(read));
            items.insert(items.begin() + std::ptrdiff_t(at), std::move(one.front()));
            moved = true;
        }
        for (auto& [id, entry] : taken) {
            letGo(discarded, std::move(entry.second));
        }
        letGoAll(discarded, std::move(unused));
        _revision = reading.revision;
        return moved;
    }
    if (reading.items.empty() &&
        std::none_of(_places.begin(), _places.end(), [&changed](const Kept& p) { return changed.count(p.id()); })) {
        // The documents changed are neither on the list nor on it now (most often a sale paid in full): the list
        // stays as it is, without being rebuilt.
        _revision = reading.revision;
        return false;
    }
    // Keyed by a view of the id the place itself holds (its texts stay where they are when it moves).
    std::map<std::string_view, std::pair<Kept, Item>> removed;
    std::vector<Kept> places;
    std::vector<Item> kept;
    places.reserve(_places.size() + reading.places.size());
    kept.reserve(items.size() + reading.items.size());
    for (std::size_t i = 0; i < _places.size(); ++i) {
        const std::string_view id = _places[i].id();
        if (changed.count(id)) {
            removed.emplace(id, std::make_pair(std::move(_places[i]), std::move(items[i])));
        } else {
            places.push_back(std::move(_places[i]));
            kept.push_back(std::move(items[i]));
        }
    }

    std::vector<std::size_t> order(reading.places.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&reading](std::size_t a, std::size_t b) { return comesBefore(reading.places[a], reading.places[b]); });
    bool moved = reading.places.size() != removed.size();
    std::vector<Item> back;
    back.reserve(order.size());
    for (const std::size_t i : order) {
        const auto before = removed.find(reading.places[i].id);
        const bool same = before != removed.end() && valueOf(before->second.second) == reading.items[i];
        moved = moved || !same || !(before->second.first == reading.places[i]);
        if (same) {
            back.push_back(std::move(before->second.second));
            removed.erase(before);
            unused.push_back(std::move(reading.items[i]));
        } else {
            place(back, std::move(reading.items[i]));
        }
    }

    std::vector<Kept> mergedPlaces;
    std::vector<Item> merged;
    mergedPlaces.reserve(places.size() + order.size());
    merged.reserve(kept.size() + order.size());
    std::size_t k = 0;
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::size_t i = order[n];
        while (k < places.size() && keptBefore(places[k], reading.places[i])) {
            mergedPlaces.push_back(std::move(places[k]));
            merged.push_back(std::move(kept[k]));
            ++k;
        }
        mergedPlaces.emplace_back(reading.places[i]);
        merged.push_back(std::move(back[n]));
    }
    for (; k < places.size(); ++k) {
        mergedPlaces.push_back(std::move(places[k]));
        merged.push_back(std::move(kept[k]));
    }
    for (auto& [id, entry] : removed) {
        letGo(discarded, std::move(entry.second));
    }
    letGoAll(discarded, std::move(unused));
    items = std::move(merged);
    _places = std::move(mergedPlaces);
    _revision = reading.revision;
    return moved;
}

} // namespace tlr
