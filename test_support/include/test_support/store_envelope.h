#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace tlr::test {

// ISO-8601 UTC text with microseconds and the "Z" designator, as the store server writes its times.
std::string isoUtc(std::chrono::system_clock::time_point instant);
std::string isoUtcNow();

// {"status":"ok","server_time":…,"data":data}
nlohmann::json okEnvelope(const nlohmann::json& data, const std::string& serverTime = isoUtcNow());

// {"error_code":…,"message":…,"retryable":…}
nlohmann::json errorEnvelope(const std::string& code, const std::string& message, bool retryable = false);

} // namespace tlr::test
