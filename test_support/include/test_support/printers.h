#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <ostream>

// GoogleTest printers, so that failures show the values rather than bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& value, std::ostream* os) { *os << '"' << value.toStdString() << '"'; }
inline void PrintTo(const QByteArray& value, std::ostream* os) { *os << '"' << value.toStdString() << '"'; }
QT_END_NAMESPACE

namespace nlohmann {
inline void PrintTo(const json& value, std::ostream* os) { *os << value.dump(); }
} // namespace nlohmann
