#pragma once

#include "tellaro_app/base/documents/pdf_layout.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QTimeZone>
#include <nlohmann/json.hpp>
#include <vector>

namespace tlr {

// The page format a roll printer must use: the roll's width, the tallest page's height, no margins.
struct RollPageFormat {
    qreal widthPt = 0;
    qreal heightPt = 0;
    qreal marginPt = 0;
};

struct RollReceipt {
    QByteArray pdf;
    RollPageFormat format;
};

// The weight model that cuts a long receipt into parts of at most this weight, one page per part.
inline constexpr int kReceiptPartWeight = 65;

// Characters per printed line of a roll: 18 at 58 mm, 27 at 80 mm.
int receiptCharsPerLine(int widthMm);
// A line entry: ceiling(name length / characters per line) + 3.
int receiptLineWeight(const QString& name, int charsPerLine);
// An identifier entry: ceiling((identifier length + 4) / characters per line) + 1.
int receiptIdentifierWeight(const QString& identifier, int charsPerLine);
// Cuts weights into parts, in order: a part is closed before an entry that would take it above the limit,
// unless the part is empty (so a single heavier entry gets a part of its own). Gives the entry count per part.
std::vector<int> receiptParts(const std::vector<int>& weights, int limit = kReceiptPartWeight);

// A roll receipt in the current interface language with the bundled fonts.
QCoro::Task<RollReceipt> groceryPdfLayout(nlohmann::json document, QString shopName, int widthMm);
// The roll receipt layout itself: one page per part, each as tall as its content plus 3 mm margins.
QCoro::Task<RollReceipt> thermalReceiptPdf(nlohmann::json document, QString shopName, QHash<QString, QString> catalog,
                                           pdf::FontFiles fonts, int widthMm);

struct RollPrintOptions {
    QTimeZone zone = QTimeZone::systemTimeZone();
    QDateTime now; // creation date of the PDF; invalid: the current time
};
// The synchronous layout, checked whole before anything is drawn.
RollReceipt renderThermalReceipt(const nlohmann::json& document, const QString& shopName,
                                 const QHash<QString, QString>& catalog, const pdf::FontFiles& fonts, int widthMm,
                                 const RollPrintOptions& options = {});

} // namespace tlr
