#pragma once

// What the finance and subscription screens read from the marketplace's answers: members (of an answer that may
// not have come), texts, flags and lists of rows, and the workspace path of a resource with its query.

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tlr::finance_reading {

inline const nlohmann::json& at(const nlohmann::json& object, const char* key) {
    return qvoMember(object, key);
}

// A member of an optional answer (null when there is no answer).
inline const nlohmann::json& at(const std::optional<nlohmann::json>& object, const char* key) {
    static const nlohmann::json none;
    return object ? at(*object, key) : none;
}

inline QString text(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

inline bool isTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

// The rows of a list: none for an absent list; a list that is not one, or a row that is not an object, is
// malformed data, refused with its message.
inline std::vector<nlohmann::json> rowsOf(const nlohmann::json& value) {
    std::vector<nlohmann::json> rows;
    if (value.is_null()) {
        return rows;
    }
    if (!value.is_array()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    for (const auto& row : value) {
        rows.push_back(objectMap(row));
    }
    return rows;
}

// The workspace path of a resource with its query encoded.
inline QString workspacePath(const QString& resource, const QList<QPair<QString, QString>>& query) {
    QString path = QStringLiteral("/integrations/solbury/workspace/") + resource;
    if (!query.isEmpty()) {
        QUrlQuery encoded;
        for (const auto& [key, value] : query) {
            encoded.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                                 QString::fromLatin1(QUrl::toPercentEncoding(value)));
        }
        path += QLatin1Char('?') + encoded.toString(QUrl::FullyEncoded);
    }
    return path;
}

} // namespace tlr::finance_reading
