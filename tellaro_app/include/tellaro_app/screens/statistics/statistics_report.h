#pragma once

#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tlr {

// A statistics report read once on arrival. Objects and lists of the wrong kind, and strictly typed fields
// of the wrong type, fail with the DomainError "invalid_json"; the rows keep their JSON for the product cells.
struct StatisticsReport {
    struct Bar {
        QString name;
        std::int64_t value = 0;
    };

    QString from;
    QString to;
    nlohmann::json summary = nlohmann::json::object();
    nlohmann::json stock = nlohmann::json::object();
    nlohmann::json movements = nlohmann::json::object();
    nlohmann::json additions = nlohmann::json::object();
    nlohmann::json customerFilters = nlohmann::json::object();
    nlohmann::json productStates = nlohmann::json::object();
    nlohmann::json platform = nlohmann::json::object();
    nlohmann::json series = nlohmann::json::array();
    std::vector<nlohmann::json> topProducts;
    std::vector<nlohmann::json> recentProducts;
    std::vector<nlohmann::json> stockAlerts;
    std::vector<nlohmann::json> customers;
    std::vector<nlohmann::json> inactiveProducts;
    std::vector<nlohmann::json> paymentMethods;
    std::vector<nlohmann::json> registers;

    // Strictly typed counts, read once.
    std::int64_t outOfStock = 0;
    std::int64_t lowStock = 0;
    std::int64_t incomingMilli = 0;
    std::int64_t outgoingMilli = 0;
    std::int64_t unitsMilli = 0;
    std::int64_t unknownCostLines = 0;
    std::int64_t inactivePhysicalMilli = 0;
    std::int64_t inactiveSoldMilli = 0;

    std::int64_t alertCount() const { return outOfStock + lowStock; }

    static StatisticsReport read(const nlohmann::json& report);
};

// An object member: absent gives an empty object, anything but an object fails "invalid_json".
nlohmann::json reportObject(const nlohmann::json& parent, const char* key);
// A list member: absent gives an empty list; it must be a list of objects.
std::vector<nlohmann::json> reportRows(const nlohmann::json& parent, const char* key);
// A strictly typed integer: absent (or null) gives the default when there is one; any other type fails.
std::int64_t reportInteger(const nlohmann::json& object, const char* key, std::optional<std::int64_t> absent);
// A value as it is shown in a table cell: texts unchanged, numbers in decimal, "—" when absent or null.
QString reportCellText(const nlohmann::json& object, const char* key);

// "DD/MM/YYYY" of an ISO-8601 time turned into the given zone; empty for an unreadable one.
QString reportDate(const QString& iso, const QTimeZone& zone);

} // namespace tlr
