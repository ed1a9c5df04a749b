#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// A message's "created_at" in the local zone: "YYYY-MM-DD", optionally " " or "T", "HH:MM" and ":SS", then
// anything an ISO-8601 time may carry (a fraction, "Z" or an offset). A text with a zone is converted from
// UTC, one without is a wall time of `zone`. Nothing for any other text or a day or time that does not exist;
// never throws.
std::optional<QDateTime> qvoMessageDate(const std::string& text, const QTimeZone& zone);

// "YYYY-MM-DD" of the date's own calendar fields.
std::string qvoMessageDayKey(const QDateTime& date);

// Whole calendar days from the day of `from` to the day of `to` (positive when `to` is later); daylight-saving
// changes do not count.
std::int64_t qvoMessageDayDistance(const QDateTime& from, const QDateTime& to);

// The day runs of a message list, oldest first: consecutive messages of one calendar day form a run, and so do
// consecutive messages whose dates cannot be read.
struct QvoMessageDays {
    QvoMessageDays() = default;
    QvoMessageDays(const std::vector<nlohmann::json>& messages, const QTimeZone& zone);

    // First message of each run with a readable date: its date.
    std::map<std::int64_t, QDateTime> starts;
    // Every message: the first message of its run.
    std::map<std::int64_t, std::int64_t> dayOf;
};

} // namespace tlr
