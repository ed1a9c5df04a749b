#pragma once

#include "tellaro_app/base/documents/pdf_layout.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QTimeZone>
#include <nlohmann/json.hpp>

namespace tlr {

// What a printed document depends on besides the document: the print language's catalogue and direction, the
// fonts, the clock and the local zone of the dates.
struct DocumentPrintSetup {
    QHash<QString, QString> catalog;
    bool arabic = false;
    pdf::FontFiles fonts;
    QTimeZone zone = QTimeZone::systemTimeZone();
    QDateTime now; // creation date of the PDF; invalid: the current time
};

// The setup of the current interface language: its catalogue and the bundled fonts.
DocumentPrintSetup currentPrintSetup();

// A sale receipt, manual invoice or pro forma invoice as an A4 PDF. The whole document is checked before
// anything is drawn: a DomainError (or the font loader's FormatError) leaves nothing behind.
QCoro::Task<QByteArray> documentPdf(nlohmann::json document, QString shopName);
QByteArray renderDocumentPdf(const nlohmann::json& document, const QString& shopName, const DocumentPrintSetup& setup);

// "05/03/2024 08:07" in local time for an ISO-8601 date-time; empty for anything else.
QString documentDate(const nlohmann::json& value);
QString documentDate(const nlohmann::json& value, const QTimeZone& zone);

} // namespace tlr
