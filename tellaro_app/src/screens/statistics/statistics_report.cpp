/*
 * Turns the JSON answer of a statistics request into a StatisticsReport and refuses it as a whole,
 * with an invalid_json DomainError, when a part checked here has the wrong type.
 * StatisticsReport::read copies the named objects and row lists first and checks the integers
 * inside them afterwards, so the later steps rely on the shapes the earlier ones proved. A section
 * that is absent becomes an empty object or list and an absent total becomes 0, while a section
 * sent as null is an error. The cell and date helpers serve the page when it draws the report.
 */
#include "tellaro_app/screens/statistics/statistics_report.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"

namespace tlr {

namespace {

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

// Every refusal here ends in this one throw, so a caller needs to catch a single DomainError code
// to show the format message.
[[noreturn]] void invalid() {
    throw DomainError("invalid_json", kInvalidJson);
}

// A missing or null value gives an empty text; a value of any other type than string throws.
QString requiredText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QString();
    }
    if (!found->is_string()) {
        invalid();
    }
    return QString::fromStdString(found->get<std::string>());
}

// Missing and null values pass, so a row may leave an amount open. A number written with a
// fraction, even 12.0, is not an integer for the JSON library and throws.
void checkRowIntegers(const std::vector<nlohmann::json>& rows, std::initializer_list<const char*> keys) {
    for (const auto& row : rows) {
        for (const char* key : keys) {
            const auto found = row.find(key);
            if (found != row.end() && !found->is_null() && !found->is_number_integer()) {
                invalid();
            }
        }
    }
}

} // namespace

// Absent and null differ: without the key the caller gets an empty object, on which later lookups
// simply find nothing, but a null under the key throws.
nlohmann::json reportObject(const nlohmann::json& parent, const char* key) {
    if (!parent.is_object()) {
        invalid();
    }
    const auto found = parent.find(key);
    if (found == parent.end()) {
        return nlohmann::json::object();
    }
    if (!found->is_object()) {
        invalid();
    }
    return *found;
}

// One element that is not an object refuses the whole list, which lets callers look up keys in
// each row without checking its type again.
std::vector<nlohmann::json> reportRows(const nlohmann::json& parent, const char* key) {
    if (!parent.is_object()) {
        invalid();
    }
    std::vector<nlohmann::json> rows;
    const auto found = parent.find(key);
    if (found == parent.end()) {
        return rows;
    }
    if (!found->is_array()) {
        invalid();
    }
    rows.reserve(found->size());
    for (const auto& element : *found) {
        if (!element.is_object()) {
            invalid();
        }
        rows.push_back(element);
    }
    return rows;
}

// The last argument decides whether the value is required: with a number, a missing or null value
// returns that number; with nullopt it throws.
std::int64_t reportInteger(const nlohmann::json& object, const char* key, std::optional<std::int64_t> absent) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (!absent) {
            invalid();
        }
        return *absent;
    }
    // An integer above the signed range is no count this register can show.
    if (!found->is_number_integer() || (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX)) {
        invalid();
    }
    return found->get<std::int64_t>();
}

// For display only, so nothing throws: a missing or null value is a dash, a string stays as it is,
// and a number such as 3 is written as its JSON text.
QString reportCellText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QStringLiteral("—");
    }
    if (found->is_string()) {
        return QString::fromStdString(found->get<std::string>());
    }
    return QString::fromStdString(found->dump());
}

// The day depends on the zone: 2024-01-31T23:30:00Z read one hour east of UTC gives 01/02/2024. A
// text that does not parse gives an empty string.
QString reportDate(const QString& iso, const QTimeZone& zone) {
    const auto time = parseIsoTime(iso.toStdString(), zone);
    if (!time) {
        return QString();
    }
    const QDateTime local = fromUtcMicros(time->utcMicros).toTimeZone(zone);
    return local.toString(QStringLiteral("dd/MM/yyyy"));
}

StatisticsReport StatisticsReport::read(const nlohmann::json& report) {
    if (!report.is_object()) {
        invalid();
    }
    StatisticsReport r;
    r.from = requiredText(report, "from");
    r.to = requiredText(report, "to");
    r.summary = reportObject(report, "summary");
    r.stock = reportObject(report, "stock");
    r.movements = reportObject(report, "movements");
    r.additions = reportObject(report, "additions");
    r.customerFilters = reportObject(report, "customer_filters");
    r.productStates = reportObject(report, "product_states");
    r.platform = reportObject(report, "platform");
    const auto series = report.find("series");
    if (series != report.end()) {
        if (!series->is_array()) {
            invalid();
        }
        for (const auto& point : *series) {
            if (!point.is_object()) {
                invalid();
            }
            // The result is dropped on purpose; the call is there to refuse a bucket that is not
            // text.
            requiredText(point, "bucket");
            for (const char* key : {"sales_xof", "collected_xof"}) {
                const auto found = point.find(key);
                if (found != point.end() && !found->is_null() && !found->is_number_integer()) {
                    invalid();
                }
            }
        }
        // The points stay as JSON for the chart, which is why their types are checked above.
        r.series = *series;
    }
    r.topProducts = reportRows(report, "top_products");
    r.recentProducts = reportRows(report, "recent_products");
    r.stockAlerts = reportRows(report, "stock_alerts");
    r.customers = reportRows(report, "customers");
    r.inactiveProducts = reportRows(report, "inactive_products");
    r.paymentMethods = reportRows(report, "payment_methods");
    r.registers = reportRows(report, "registers");
    // These totals read r.stock, r.movements, r.summary and r.productStates, so they must come
    // after the objects are filled.
    r.outOfStock = reportInteger(r.stock, "out_of_stock_count", 0);
    r.lowStock = reportInteger(r.stock, "low_stock_count", 0);
    r.incomingMilli = reportInteger(r.movements, "incoming_milli", 0);
    r.outgoingMilli = reportInteger(r.movements, "outgoing_milli", 0);
    r.unitsMilli = reportInteger(r.summary, "units_milli", 0);
    r.unknownCostLines = reportInteger(r.summary, "unknown_cost_lines", 0);
    r.inactivePhysicalMilli = reportInteger(r.productStates, "inactive_physical_milli", 0);
    r.inactiveSoldMilli = reportInteger(r.productStates, "inactive_sold_milli", 0);
    // These counts are only checked, not stored: the page reads them from the JSON again with a
    // reader that would show a wrong type as 0.
    for (const char* key : {"healthy_count"}) {
        reportInteger(r.stock, key, 0);
    }
    for (const char* key : {"active_count", "inactive_count", "deleted_count"}) {
        reportInteger(r.productStates, key, 0);
    }
    // From here the rows are checked, and nullopt makes the quantities required: one row without
    // its quantity refuses the report.
    for (const auto& row : r.topProducts) {
        reportInteger(row, "quantity_milli", std::nullopt);
    }
    for (const auto& row : r.recentProducts) {
        reportInteger(row, "available_milli", std::nullopt);
        requiredText(row, "added_at");
    }
    for (const auto& row : r.stockAlerts) {
        for (const char* key : {"physical_milli", "reserved_milli", "available_milli"}) {
            reportInteger(row, key, std::nullopt);
        }
    }
    for (const auto& row : r.inactiveProducts) {
        for (const char* key : {"physical_milli", "reserved_milli"}) {
            reportInteger(row, key, std::nullopt);
        }
    }
    // Payment amounts may be missing or null, unlike the quantities above.
    checkRowIntegers(r.paymentMethods, {"amount_xof"});
    return r;
}

} // namespace tlr
