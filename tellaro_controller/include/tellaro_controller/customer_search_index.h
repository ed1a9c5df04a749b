#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tlr {

// Whether a customer record of the directory answers a search: its folded name or phone text holds the
// folded query, or, for a query with digits, the phone's digits hold the query's digits.
bool customerMatches(const nlohmann::json& customer, const QString& query);

// The customer directory as its searches read it: each record with its name and phone folded once, when the
// directory changes, so that a keystroke only scans folded texts. The entries are shared and never changed once
// made: an index built again takes over the entries whose record did not change (nothing is folded or copied for
// them), and whoever holds an index (a picker open on it) keeps the directory it was given.
class CustomerSearchIndex {
public:
    struct Entry {
        nlohmann::json record;
        std::string name;   // customerSearch of "name"
        std::string phone;  // customerSearch of "phone"
        std::string digits; // phoneDigits of "phone"
    };

    CustomerSearchIndex() = default;
    // The index of `customers` in their order; the entries of `previous` whose record is the same are taken over.
    explicit CustomerSearchIndex(const std::vector<nlohmann::json>& customers,
                                 const CustomerSearchIndex* previous = nullptr);

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    const nlohmann::json& record(std::size_t position) const { return _entries[position]->record; }
    const Entry& entry(std::size_t position) const { return *_entries[position]; }

    // The positions, in directory order, of the customers that answer `query` as customerMatches does: the folded
    // name or phone holds the folded query, or, for a query with digits, the phone's digits hold them. Every
    // position for a blank query.
    std::vector<int> search(const QString& query) const;

    // How many entries were folded when this index was built (the others were taken over).
    std::size_t folded() const { return _folded; }

private:
    std::vector<std::shared_ptr<const Entry>> _entries;
    std::size_t _folded = 0;
};

} // namespace tlr
