#pragma once

// What the parts of the simulated store server share: the clock in milliseconds, ISO times, JSON shape tests
// and the reading of a page cursor.

#include "simulator_store.h"

#include "tlr_domain/text.h"

#include <QDateTime>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tlr::sim::store_support {

inline constexpr std::int64_t kMaxCursor = 9'000'000'000'000'000;

inline std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string isoUtc(std::int64_t millis) {
    return toUtf8(QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs));
}

inline bool isText(const nlohmann::json& v) {
    return v.is_string();
}
inline bool isInt(const nlohmann::json& v) {
    return v.is_number_integer();
}

inline std::int64_t parseCursor(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw ApiError(400, "invalid_cursor", "Valeur invalide : cursor.");
    }
    const long long v = std::stoll(text);
    if (v < 0 || v > kMaxCursor) {
        throw ApiError(400, "invalid_cursor", "Valeur invalide : cursor.");
    }
    return v;
}

} // namespace tlr::sim::store_support
