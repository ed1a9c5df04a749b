/*
 * Reformats ISO dates and moments for display, and returns any other text exactly as received,
 * surrounding spaces included. A pattern first decides the shape, then Qt checks the values.
 */
#include "tellaro_controller/shown_date.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

namespace tlr {

QString shownDate(const QString& text, const QTimeZone& zone) {
    const QString trimmed = text.trimmed();
    static const QRegularExpression day(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    static const QRegularExpression moment(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d+)?)?"
                                                          "(Z|[+-]\\d{2}:?\\d{2})?$"));
    if (day.match(trimmed).hasMatch()) {
        const QDate date = QDate::fromString(trimmed, Qt::ISODate);
        // The pattern accepts "2024-02-30", but no such day exists, so the original text is
        // returned.
        return date.isValid() ? date.toString(QStringLiteral("dd/MM/yyyy")) : text;
    }
    if (moment.match(trimmed).hasMatch()) {
        QString iso = trimmed;
        // Brings both accepted separators to the "T" of the ISO form.
        iso.replace(QLatin1Char(' '), QLatin1Char('T'));
        QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
        if (!time.isValid()) {
            time = QDateTime::fromString(iso, Qt::ISODate);
        }
        if (!time.isValid()) {
            return text;
        }
        // A moment without a zone is the marketplace's own local time: shown as written.
        const bool zoned = iso.endsWith(QLatin1Char('Z')) || iso.lastIndexOf(QLatin1Char('+')) > 10 ||
                           iso.lastIndexOf(QLatin1Char('-')) > 10;
        // The date's own hyphens are at positions 4 and 7 and the "T" at 10, so a sign found
        // beyond 10 belongs to an offset.
        const QDateTime shown = zoned ? time.toTimeZone(zone) : time;
        return shown.toString(QStringLiteral("dd/MM/yyyy HH:mm"));
    }
    return text;
}

} // namespace tlr
