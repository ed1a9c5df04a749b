#pragma once

#include "tlr_local_database/receivable_entry.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlr {

// Where an entry of a list read from the journal stands in it: latest `date` first, then latest `tie`, then
// `part` and `position` in increasing order, then `id`. No two entries of a list share an id.
struct ListPlace {
    std::string id;
    std::string date;
    std::string tie;
    std::int64_t part = 0;
    std::int64_t position = 0;

    bool operator==(const ListPlace&) const = default;
};

// Whether `a` comes before `b` in a list.
bool comesBefore(const ListPlace& a, const ListPlace& b);

// One reading of a list the journal keeps revisions for: the whole list (`whole`), or what changed after the
// revision the previous reading saw: the ids of the entries changed (`changed`) and, among them, those still on
// the list as they are now. `places[i]` is the place of `items[i]`, in the list's order.
template <typename Item> struct BasicListReading {
    std::int64_t since = 0;
    std::int64_t revision = 0;
    bool whole = true;
    std::vector<std::string> changed;
    std::vector<ListPlace> places;
    std::vector<Item> items;
};
using ListReading = BasicListReading<nlohmann::json>;
// The receivables read as the entries their list keeps.
using ReceivableReading = BasicListReading<ReceivableEntry>;

// A document shared by a reader and its screens, never changed once made.
using SharedListItem = std::shared_ptr<const nlohmann::json>;

// The places of a list a reader keeps (the items themselves stay where the reader shows them), and the revision
// they reflect.
class KeptPlaces {
public:
    // The revision an incremental reading of `items` asks from, or nothing when the next reading must be whole
    // (never read, forgotten, or the items changed behind these places).
    std::optional<std::int64_t> readFrom(const std::vector<nlohmann::json>& items) const {
        return readFrom(items.size());
    }
    std::optional<std::int64_t> readFrom(const std::vector<SharedReceivable>& items) const {
        return readFrom(items.size());
    }

    // Takes a reading into `items`: a whole one replaces the list (unless it saw an earlier revision than the list
    // reflects); one of changes since this list's revision
    // replaces the changed entries in place (an entry no longer on the list leaves it, a new one takes its
    // place in the order). A reading of changes since another revision is not taken (nothing changes). Answers
    // whether `items` changed; what they no longer hold goes to `discarded`.
    bool take(ListReading reading, std::vector<nlohmann::json>& items, std::vector<nlohmann::json>& discarded);
    // The same for shared entries: an entry the reading finds unchanged stays the very entry held (a whole reading
    // included), a changed one is a new entry in its place. What is no longer held goes to `discarded`.
    bool take(ReceivableReading reading, std::vector<SharedReceivable>& items,
              std::vector<std::shared_ptr<void>>& discarded);

    // Forgets the revision: the next reading is whole. Needed whenever the journal is opened again (an upgrade
    // starts its revisions again).
    void invalidate() { _valid = false; }

    std::int64_t revision() const { return _revision; }
    // The places held, in the list's order.
    std::vector<ListPlace> places() const;

private:
    // A place as the list keeps it, its three texts in one allocation: a shop keeps a hundred thousand of them.
    class Kept {
    public:
        Kept() = default;
        explicit Kept(const ListPlace& place);
        Kept(Kept&& other) noexcept { *this = std::move(other); }
        Kept& operator=(Kept&& other) noexcept;
        std::string_view id() const { return {_texts.get(), _idLength}; }
        std::string_view date() const { return {_texts.get() + _idLength, _dateLength}; }
        std::string_view tie() const { return {_texts.get() + _idLength + _dateLength, _tieLength}; }
        ListPlace place() const;
        bool operator==(const ListPlace& other) const;

        std::int64_t part = 0;
        std::int64_t position = 0;

    private:
        std::unique_ptr<char[]> _texts;
        std::uint32_t _idLength = 0;
        std::uint32_t _dateLength = 0;
        std::uint32_t _tieLength = 0;
    };
    static bool keptBefore(const Kept& a, const ListPlace& b);

    std::optional<std::int64_t> readFrom(std::size_t held) const;
    template <typename Read, typename Item, typename Discarded>
    bool takeInto(BasicListReading<Read> reading, std::vector<Item>& items, std::vector<Discarded>& discarded);

    bool _valid = false;
    std::int64_t _revision = 0;
    std::vector<Kept> _places;
};

} // namespace tlr
