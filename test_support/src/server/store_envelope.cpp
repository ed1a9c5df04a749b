/*
 * Formats instants as UTC text with microseconds and builds the JSON bodies of successful and
 * failed answers. The success body takes its server time as ready-made text, so a caller can give
 * a fixed instant through isoUtc or the present one through isoUtcNow.
 */
#include "test_support/store_envelope.h"

#include <cstdio>
#include <ctime>

namespace tlr::test {

std::string isoUtc(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(instant.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1
    // microsecond gives second 0 and fraction -1, which become second -1 and 999999, printed as
    // 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(fraction));
    return text;
}

std::string isoUtcNow() {
    return isoUtc(std::chrono::system_clock::now());
}

nlohmann::json okEnvelope(const nlohmann::json& data, const std::string& serverTime) {
    return {{"status", "ok"}, {"server_time", serverTime}, {"data", data}};
}

nlohmann::json errorEnvelope(const std::string& code, const std::string& message, bool retryable) {
    return {{"error_code", code}, {"message", message}, {"retryable", retryable}};
}

} // namespace tlr::test
