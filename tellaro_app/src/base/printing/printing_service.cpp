/*
 * Chooses and holds the one printing service of the process, and decides which listed printers
 * count as real ones.
 */
#include "tellaro_app/base/printing/printing_service.h"

#include "tlr_pos_offline/document_archive.h"

#include <QtGlobal>

namespace tlr {

PrintPageFormat PrintPageFormat::a4() {
    // 2 cm margins, as the invoice layout itself keeps them.
    return PrintPageFormat{595.28, 841.89, 56.69};
}

bool PrintPageFormat::isA4() const {
    // Half a point (about 0.18 mm) absorbs rounding. Margins are not compared, and a landscape A4
    // page does not match.
    return qAbs(widthPt - 595.28) < 0.5 && qAbs(heightPt - 841.89) < 0.5;
}

std::vector<PrinterEntry> physicalPrinters(const std::vector<PrinterEntry>& printers) {
    std::vector<PrinterEntry> kept;
    for (const PrinterEntry& printer : printers) {
        if (!printer.available) {
            continue;
        }
        if (DocumentArchive::virtualPrinter(printer.name + QLatin1Char(' ') + printer.model)) {
            continue;
        }
        kept.push_back(printer);
    }
    return kept;
}

namespace {

std::unique_ptr<PrintingService>& installedService() {
    static std::unique_ptr<PrintingService> service;
    return service;
}

} // namespace

PrintingService& desktopPrintingService() {
    auto& service = installedService();
    // Built on first use. The reference returned is valid until setDesktopPrintingService replaces
    // the service; installing null makes the next call build the default again.
    if (!service) {
        service = cupsPrintingAvailable() ? makeCupsPrintingService() : makeQtPrintingService();
    }
    return *service;
}

void setDesktopPrintingService(std::unique_ptr<PrintingService> service) {
    installedService() = std::move(service);
}

} // namespace tlr
