#include "tlr_workspace/qvo_message_dates.h"

#include "tlr_contracts/iso_time.h"
#include "tlr_domain/clock.h"

#include <QRegularExpression>

namespace tlr {
namespace {

int field(const QRegularExpressionMatch& match, int index) {
    const QString text = match.captured(index);
    return text.isEmpty() ? 0 : text.toInt();
}

std::string textOf(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

std::optional<QDateTime> qvoMessageDate(const std::string& text, const QTimeZone& zone) {
    static const QRegularExpression fields(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?)"));
    const QString whole = QString::fromStdString(text);
    const auto match = fields.match(whole);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const int year = field(match, 1);
    const int month = field(match, 2);
    const int day = field(match, 3);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > QDate(year, month, 1).daysInMonth() ||
        field(match, 4) > 23 || field(match, 5) > 59 || field(match, 6) > 59) {
        return std::nullopt;
    }
    std::string iso = text;
    if (const auto space = iso.find(' '); space != std::string::npos) {
        iso[space] = 'T';
    }
    const auto parsed = parseIsoTime(iso, zone);
    if (!parsed) {
        return std::nullopt;
    }
    return fromUtcMicros(parsed->utcMicros).toTimeZone(zone);
}

std::string qvoMessageDayKey(const QDateTime& date) {
    const QDate d = date.date();
    return QStringLiteral("%1-%2-%3")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .toStdString();
}

std::int64_t qvoMessageDayDistance(const QDateTime& from, const QDateTime& to) {
    // Calendar days only: QDate counts whole days whatever the zone's offsets did in between.
    return from.date().daysTo(to.date());
}

QvoMessageDays::QvoMessageDays(const std::vector<nlohmann::json>& messages, const QTimeZone& zone) {
    bool first = true;
    std::optional<std::string> previousDay;
    std::int64_t runStart = 0;
    for (const auto& message : messages) {
        const auto idField = message.find("id");
        if (idField == message.end() || !idField->is_number_integer()) {
            continue;
        }
        const auto id = idField->get<std::int64_t>();
        const auto date = qvoMessageDate(textOf(message, "created_at"), zone);
        std::optional<std::string> day;
        if (date) {
            day = qvoMessageDayKey(*date);
        }
        if (first || day != previousDay) {
            runStart = id;
            if (date) {
                starts[id] = *date;
            }
        }
        dayOf[id] = runStart;
        previousDay = day;
        first = false;
    }
}

} // namespace tlr
