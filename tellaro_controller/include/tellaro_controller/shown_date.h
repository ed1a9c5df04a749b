#pragma once

#include <QString>
#include <QTimeZone>

namespace tlr {

// A date or moment the marketplace sends as ISO text, as the screens show dates: "2026-12-31" reads
// "31/12/2026", "2026-12-31T08:05:00Z" reads "31/12/2026 08:05" in the given zone. Any other text (a label
// the marketplace already wrote for people, an empty value) is shown as received.
QString shownDate(const QString& text, const QTimeZone& zone = QTimeZone::systemTimeZone());

} // namespace tlr
