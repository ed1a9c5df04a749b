/*
 * Finds customers by a piece of their name or phone, either testing one JSON record directly or
 * through an index of texts folded beforehand. Building an index from a previous one shares the
 * entries whose record is unchanged, so only new or edited customers are folded again. Entries
 * stay in the order of the customers given, which makes the positions returned by a search valid
 * for that same list.
 */
#include "tellaro_controller/customer_search_index.h"

#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <string_view>
#include <unordered_map>

namespace tlr {

namespace {

// The view points into the record's own string and is valid only while that record lives. A record
// without a text key gives an empty view.
std::string_view keyOf(const nlohmann::json& record) {
    if (!record.is_object()) {
        return {};
    }
    const auto it = record.find("key");
    return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                 : std::string_view();
}

} // namespace

bool customerMatches(const nlohmann::json& customer, const QString& query) {
    const std::string utf8 = toUtf8(query);
    const std::string folded = customerSearch(utf8);
    if (folded.empty()) {
        return true;
    }
    const std::string name = textMember(customer, "name");
    const std::string phone = textMember(customer, "phone");
    if (customerSearch(name).find(folded) != std::string::npos ||
        customerSearch(phone).find(folded) != std::string::npos) {
        return true;
    }
    const std::string digits = phoneDigits(utf8);
    // An empty string is found in any text, so without this test a query holding no digits would
    // match every customer.
    if (digits.empty()) {
        return false;
    }
    return phoneDigits(phone).find(digits) != std::string::npos;
}

CustomerSearchIndex::CustomerSearchIndex(const std::vector<nlohmann::json>& customers,
                                         const CustomerSearchIndex* previous) {
    _entries.reserve(customers.size());
    const std::vector<std::shared_ptr<const Entry>> none;
    const auto& before = previous != nullptr ? previous->_entries : none;
    // A reading most often changes a few customers and shifts those above them by a place or two (the customer
    // who just bought goes to the top): each record is first compared with the entry at the shift seen last, and
    // only one found nowhere near is looked up by its key.
    std::unordered_map<std::string_view, std::size_t> byKey;
    bool keyed = false;
    std::ptrdiff_t shift = 0;
    const auto same = [&before, &customers](std::ptrdiff_t at, std::size_t i) {
        // The whole record is compared, not just its key, so an edited customer is not given its
        // old folded texts.
        return at >= 0 && std::size_t(at) < before.size() && before[std::size_t(at)]->record == customers[i];
    };
    for (std::size_t i = 0; i < customers.size(); ++i) {
        const nlohmann::json& customer = customers[i];
        std::shared_ptr<const Entry> taken;
        // If the customer at place 5 moves to the top, place 0 is found by key with shift -5 and
        // place 1 by key with shift 1. Place 2 then tries old place 1 and matches at once, as do
        // the following ones; at place 6 the neighbour at + 1 brings the shift back to 0.
        const auto at = std::ptrdiff_t(i) - shift;
        for (const std::ptrdiff_t tried : {at, at - 1, at + 1}) {
            if (same(tried, i)) {
                taken = before[std::size_t(tried)];
                shift = std::ptrdiff_t(i) - tried;
                break;
            }
        }
        if (!taken && !before.empty()) {
            // The key table is built at most once, and only when a record is not found nearby. Its
            // views stay valid because the previous entries hold the records.
            if (!keyed) {
                byKey.reserve(before.size());
                for (std::size_t b = 0; b < before.size(); ++b) {
                    // emplace keeps the first entry of a repeated key. The full comparison after
                    // the lookup prevents a wrong reuse, at worst folding that record again.
                    byKey.emplace(keyOf(before[b]->record), b);
                }
                keyed = true;
            }
            const auto found = byKey.find(keyOf(customer));
            if (found != byKey.end() && same(std::ptrdiff_t(found->second), i)) {
                taken = before[found->second];
                shift = std::ptrdiff_t(i) - std::ptrdiff_t(found->second);
            }
        }
        if (!taken) {
            const std::string phone = textMember(customer, "phone");
            taken = std::make_shared<const Entry>(Entry{customer, customerSearch(textMember(customer, "name")),
                                                        customerSearch(phone), phoneDigits(phone)});
            ++_folded;
        }
        _entries.push_back(std::move(taken));
    }
}

std::vector<int> CustomerSearchIndex::search(const QString& query) const {
    const std::string utf8 = toUtf8(query);
    const std::string folded = customerSearch(utf8);
    const std::string digits = phoneDigits(utf8);
    std::vector<int> positions;
    positions.reserve(folded.empty() ? _entries.size() : 64);
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        const Entry& e = *_entries[i];
        if (folded.empty() || e.name.find(folded) != std::string::npos || e.phone.find(folded) != std::string::npos ||
            (!digits.empty() && e.digits.find(digits) != std::string::npos)) {
            positions.push_back(static_cast<int>(i));
        }
    }
    return positions;
}

} // namespace tlr
