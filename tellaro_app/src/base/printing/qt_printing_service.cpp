/*
 * Prints PDFs with Qt alone, by rendering each page to an image and painting it on a QPrinter.
 * Direct printing and the dialog both end in paintPdfPages, which takes the paper size from the
 * PDF's own pages. An unreadable PDF throws a DomainError, while a printer that fails, is unknown
 * or is declined by the user gives false.
 */
#include "tellaro_app/base/printing/printing_service.h"
#include "base/dialog_wait.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroSignal>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTemporaryFile>
#include <memory>

namespace tlr {

namespace {

// Rendering at the printer's full resolution would need gigabytes for one A4 page at 1200 dpi; 300 dpi is
// what receipt and office printers print at.
constexpr int maxRenderDpi = 300;

QPageLayout pageLayoutOf(const QSizeF& points) {
    // ExactMatch keeps the custom size instead of snapping it to a nearby standard paper. Portrait
    // only means that width and height are used as given, so a wide page stays wide.
    const QPageSize size(points, QPageSize::Point, QString(), QPageSize::ExactMatch);
    return QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point);
}

} // namespace

bool paintPdfPages(const QByteArray& pdf, QPrinter& printer, const QString& jobName) {
    // Declared before the document so that it is destroyed after it: the file is removed only once
    // the PDF reader has let go of it.
    QTemporaryFile file;
    // The reader opens the file by name, so bytes still in the write buffer must be flushed first
    // or it would see a truncated PDF.
    if (!file.open() || file.write(pdf) != pdf.size() || !file.flush()) {
        throw DomainError("document_pdf", "Le document PDF est invalide.");
    }
    QPdfDocument document;
    if (document.load(file.fileName()) != QPdfDocument::Error::None || document.pageCount() < 1) {
        throw DomainError("document_pdf", "Le document PDF est invalide.");
    }
    printer.setDocName(jobName);
    printer.setFullPage(true);
    // The first page's layout must be set before the painter begins, as begin() opens that page.
    printer.setPageLayout(pageLayoutOf(document.pagePointSize(0)));

    QPainter painter;
    if (!painter.begin(&printer)) {
        return false;
    }
    // The cap applies to the rendered image only. On a 1200 dpi printer an A4 page is rendered at
    // 300 dpi, 2481 x 3508 pixels, and drawImage stretches it over the page at 1200 dpi.
    const int dpi = qMin(printer.resolution(), maxRenderDpi);
    for (int page = 0; page < document.pageCount(); ++page) {
        const QSizeF points = document.pagePointSize(page);
        // The first page is already open here. For later ones the layout comes before newPage(),
        // so pages of different sizes each get their own paper.
        if (page > 0) {
            printer.setPageLayout(pageLayoutOf(points));
            if (!printer.newPage()) {
                painter.end();
                return false;
            }
        }
        const QSize pixels(qCeil(points.width() * dpi / 72.0), qCeil(points.height() * dpi / 72.0));
        const QImage image = document.render(page, pixels);
        painter.drawImage(QRectF(QPointF(0, 0), printer.pageLayout().fullRectPixels(printer.resolution()).size()),
                          image);
    }
    // Ending the painter sends the job off, so its result is part of the answer.
    return painter.end();
}

namespace {

class QtPrintingService final : public PrintingService {
public:
    PrintCapabilities capabilities() const override {
        const bool any = !QPrinterInfo::availablePrinterNames().isEmpty();
        return {any, any};
    }

    QCoro::Task<std::vector<PrinterEntry>> printers() override {
        std::vector<PrinterEntry> printers;
        // Nothing is awaited in this coroutine: the system is queried on the calling thread.
        for (const QPrinterInfo& info : QPrinterInfo::availablePrinters()) {
            PrinterEntry printer;
            printer.name = info.printerName();
            // The system addresses a printer by its name on this road.
            printer.url = info.printerName();
            printer.model = info.makeAndModel();
            printer.isDefault = info.isDefault();
            printer.available = !info.isNull() && info.state() != QPrinter::Error;
            printers.push_back(printer);
        }
        co_return printers;
    }

    QCoro::Task<bool> printDirect(PrinterEntry entry, QByteArray pdf, QString jobName, PrintPageFormat) override {
        const QPrinterInfo info = QPrinterInfo::printerInfo(entry.name);
        // The printer may have gone since it was listed. The unnamed format argument has no
        // effect, as the paper follows the PDF.
        if (info.isNull()) {
            co_return false;
        }
        QPrinter printer(info, QPrinter::HighResolution);
        co_return paintPdfPages(pdf, printer, jobName);
    }

    QCoro::Task<bool> printWithDialog(QByteArray pdf, QString jobName, PrintPageFormat format) override {
        // The dialog writes the user's choices into this printer through a raw pointer, so the
        // coroutine frame holds it until painting is over.
        auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
        printer->setDocName(jobName);
        const QPageSize size(QSizeF(format.widthPt, format.heightPt), QPageSize::Point, QString(),
                             QPageSize::ExactMatch);
        // This layout is what the dialog starts from. paintPdfPages later replaces it with the
        // page's own size and no margins, while the chosen printer stays.
        printer->setPageLayout(QPageLayout(
            size, QPageLayout::Portrait, QMarginsF(format.marginPt, format.marginPt, format.marginPt, format.marginPt),
            QPageLayout::Point));
        // Guarded by a QPointer because the dialog can be destroyed by others during the wait.
        QPointer<QPrintDialog> dialog = new QPrintDialog(printer.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        DialogWait finishedWait(dialog.data());
        // Prepared before open(), so that the wait is in place before the dialog can end.
        auto finished = qCoro(&finishedWait, &DialogWait::ended);
        dialog->open();
        const int result = co_await unowned(std::move(finished));
        if (dialog) {
            // Deleted later rather than now, since this code may be resumed from one of the
            // dialog's own signals.
            dialog->deleteLater();
        }
        if (result != QDialog::Accepted) {
            co_return false;
        }
        co_return paintPdfPages(pdf, *printer, jobName);
    }
};

} // namespace

std::unique_ptr<PrintingService> makeQtPrintingService() {
    return std::make_unique<QtPrintingService>();
}

} // namespace tlr
