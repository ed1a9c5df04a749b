#pragma once

#include "tlr_workspace/workspace_url.h"

#include <QString>
#include <QTimeZone>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// The filters of the imported online orders, as the orders page request carries them.
struct QvoOrderFilters {
    QString search;
    // A status key, empty for every status.
    std::string orderStatus;
    std::string orderKind = "all";
    std::string sort = "date_desc";
    bool includeUnavailable = false;

    // "search" (trimmed), "order_status", "order_kind", "sort", "include_unavailable", in that order.
    QvoQuery entries() const;
    // The entries as canonical JSON: two filters are the same request when these texts are equal.
    std::string key() const;
};

// Query parameters as an HTML form writes them: UTF-8, unreserved characters kept, a space as "+", every other
// byte ("+" included) percent-encoded; a parameter with an empty value is written as its bare name.
std::string qvoEncodeFormQuery(const QvoQuery& query);

// The imported list page: "/integrations/solbury/<view>?page=N", then for "orders" the five filters always.
QString qvoLinkPagePath(const std::string& view, int page, const QvoOrderFilters& filters);

// The link status as the screen reads it; a status whose "scopes" or "images" is present and neither null nor
// an object fails "invalid_json".
nlohmann::json qvoCheckedLinkStatus(nlohmann::json status);

// The page's rows: every item must be an object ("invalid_json" otherwise); a missing list is empty.
std::vector<nlohmann::json> qvoLinkItems(const nlohmann::json& page);

// The products whose covers the register must hold before a page shows: the rows themselves, or the "lines"
// of every order. An order whose "lines" is not a list of objects adds none: its card shows it as unreadable,
// and the rest of the page still shows.
std::vector<nlohmann::json> qvoCoverProducts(const std::string& view, const std::vector<nlohmann::json>& items);

// An import time as "05/03/2026 à 09:07" in `zone`; "En attente du premier import" when missing or unreadable.
QString qvoLinkDate(const nlohmann::json& value, const QTimeZone& zone = QTimeZone::systemTimeZone());

} // namespace tlr
