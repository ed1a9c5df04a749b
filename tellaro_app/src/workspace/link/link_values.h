#pragma once

// The values of the marketplace link screen as it shows them, shared by its list and its views.

#include <QString>

#include <nlohmann/json.hpp>

namespace tlr::link_values {

// A value shown as received: a text as it is, a number as digits, nothing for null.
inline QString shown(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_null()) {
        return QString();
    }
    return QString::fromStdString(value.dump());
}

// A count as the status gives it; a missing or unusable one reads 0.
inline qint64 count(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    return 0;
}

} // namespace tlr::link_values
