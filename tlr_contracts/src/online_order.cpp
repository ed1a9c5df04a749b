/*
 * Derives the status of an online order and the French labels shown for it. The raw status is
 * normalised first, then the refund amounts and the partial refund flag may override it, and the
 * label lookup works on that result. Orders that are unavailable get their label from a separate
 * table of removal reasons. Fields of an unexpected type are treated as absent rather than
 * reported as errors.
 */
#include "tlr_contracts/online_order.h"

#include "contract_support.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tlr {

namespace {

// Keys are in the form onlineOrderStatus returns: no "wc-" prefix, and underscores instead of
// hyphens.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStatusLabels{{
    {"pending", "En attente de paiement"},
    {"processing", "En cours"},
    {"on_hold", "En attente"},
    {"completed", "Terminée"},
    {"cancelled", "Annulée"},
    {"refunded", "Remboursée"},
    {"partially_refunded", "Partiellement remboursée"},
    {"failed", "Échouée"},
    {"checkout_draft", "Brouillon de commande"},
    {"draft", "Brouillon"},
    {"trash", "Corbeille"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRemovalLabels{{
    {"group_parent", "Commande mère de groupement"},
    {"trash", "Commande placée dans la corbeille du site"},
    {"not_found", "Commande introuvable sur le site"},
    {"not_vendor", "Commande non accessible à cette boutique"},
    {"mixed_vendors", "Commande non accessible à cette boutique"},
    {"not_in_scan", "Commande absente du dernier import"},
    {"unsupported_type", "Type de commande non pris en charge"},
}};

// Returns a pointer into the table itself, or null for an unknown key. The tables here are
// namespace constants, so the pointer stays valid.
template <std::size_t N>
const std::string_view* find(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                             std::string_view key) {
    for (const auto& [k, label] : table) {
        if (k == key) {
            return &label;
        }
    }
    return nullptr;
}

std::string text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// An integer (never a float) that fits 64 bits, widened so that any two compare exactly.
bool integer(const nlohmann::json& value, __int128& out) {
    // The unsigned test must come first: is_number_integer is also true for unsigned values, and
    // reading a very large one as int64_t would turn it negative.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    return false;
}

} // namespace

std::string onlineOrderStatus(const nlohmann::json& order) {
    std::string status = text(detail::member(order, "status"));
    // The prefix goes before hyphens are replaced, otherwise it would read "wc_" and not match.
    // "wc-partially-refunded" becomes "partially_refunded".
    if (status.rfind("wc-", 0) == 0) {
        status.erase(0, 3);
    }
    std::replace(status.begin(), status.end(), '-', '_');
    if (status == "refunded") {
        return status;
    }
    __int128 total = 0;
    __int128 refunded = 0;
    // Amounts outrank the stated status: a "completed" order of 5000 with 5000 refunded is
    // "refunded". The total must be positive, or a free order with nothing refunded would qualify
    // through 0 >= 0.
    if (integer(detail::member(order, "total_xof"), total) && total > 0 &&
        integer(detail::member(order, "refunded_xof"), refunded) && refunded >= total) {
        return "refunded";
    }
    const auto& partially = detail::member(order, "partially_refunded");
    // Cancelled, failed and trashed orders keep their own status despite the flag.
    if (partially.is_boolean() && partially.get<bool>() && status != "cancelled" && status != "failed" &&
        status != "trash") {
        return "partially_refunded";
    }
    return status;
}

std::string onlineOrderStatusLabel(const nlohmann::json& order) {
    if (const auto* label = find(kStatusLabels, onlineOrderStatus(order))) {
        return std::string(*label);
    }
    // A status missing from the table falls back on the label carried by the order, then on a
    // fixed text.
    const auto& own = detail::member(order, "status_label");
    if (own.is_string() && !own.get_ref<const std::string&>().empty()) {
        return own.get<std::string>();
    }
    return "Statut non renseigné";
}

std::string onlineOrderUnavailableLabel(const nlohmann::json& order) {
    if (const auto* label = find(kRemovalLabels, text(detail::member(order, "removal_reason")))) {
        return std::string(*label);
    }
    return "Données de cette commande indisponibles";
}

} // namespace tlr
