#include "tlr_local_database/kept_list.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_set>

namespace tlr {

bool comesBefore(const ListPlace& a, const ListPlace& b) {
    if (a.date != b.date) {
        return a.date > b.date;
    }
    if (a.tie != b.tie) {
        return a.tie > b.tie;
    }
    if (a.part != b.part) {
        return a.part < b.part;
    }
    if (a.position != b.position) {
        return a.position < b.position;
    }
    return a.id < b.id;
}

std::optional<std::int64_t> KeptPlaces::readFrom(const std::vector<nlohmann::json>& items) const {
    if (!_valid || _places.size() != items.size()) {
        return std::nullopt;
    }
    return _revision;
}

bool KeptPlaces::take(ListReading reading, std::vector<nlohmann::json>& items,
                      std::vector<nlohmann::json>& discarded) {
    if (reading.whole) {
        if (_valid && reading.revision < _revision) {
            // Read before the list was last taken in: older than what it shows.
            std::move(reading.items.begin(), reading.items.end(), std::back_inserter(discarded));
            return false;
        }
        const bool moved = items != reading.items;
        if (moved) {
            std::swap(items, reading.items);
        }
        std::move(reading.items.begin(), reading.items.end(), std::back_inserter(discarded));
        _places = std::move(reading.places);
        _revision = reading.revision;
        _valid = true;
        return moved;
    }
    const std::optional<std::int64_t> from = readFrom(items);
    if (!from || *from != reading.since) {
        std::move(reading.items.begin(), reading.items.end(), std::back_inserter(discarded));
        return false;
    }

    // The entries of the changed ids leave the list; their present state comes back in its place in the order.
    const std::unordered_set<std::string> changed(reading.changed.begin(), reading.changed.end());
    std::map<std::string, std::pair<ListPlace, nlohmann::json>> removed;
    std::vector<ListPlace> places;
    std::vector<nlohmann::json> kept;
    places.reserve(_places.size() + reading.places.size());
    kept.reserve(items.size() + reading.items.size());
    for (std::size_t i = 0; i < _places.size(); ++i) {
        if (changed.count(_places[i].id)) {
            removed.emplace(_places[i].id, std::make_pair(std::move(_places[i]), std::move(items[i])));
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
    for (const std::size_t i : order) {
        const auto before = removed.find(reading.places[i].id);
        moved = moved || before == removed.end() || !(before->second.first == reading.places[i]) ||
                before->second.second != reading.items[i];
    }

    std::vector<ListPlace> mergedPlaces;
    std::vector<nlohmann::json> merged;
    mergedPlaces.reserve(places.size() + order.size());
    merged.reserve(kept.size() + order.size());
    std::size_t k = 0;
    for (const std::size_t i : order) {
        while (k < places.size() && comesBefore(places[k], reading.places[i])) {
            mergedPlaces.push_back(std::move(places[k]));
            merged.push_back(std::move(kept[k]));
            ++k;
        }
        mergedPlaces.push_back(std::move(reading.places[i]));
        merged.push_back(std::move(reading.items[i]));
    }
    for (; k < places.size(); ++k) {
        mergedPlaces.push_back(std::move(places[k]));
        merged.push_back(std::move(kept[k]));
    }
    for (auto& [id, entry] : removed) {
        discarded.push_back(std::move(entry.second));
    }
    items = std::move(merged);
    _places = std::move(mergedPlaces);
    _revision = reading.revision;
    return moved;
}

} // namespace tlr
