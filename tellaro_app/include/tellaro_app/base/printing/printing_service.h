#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <vector>

class QPrinter;

namespace tlr {

// A printer as the system lists it.
struct PrinterEntry {
    QString url;   // the system's address of the queue; the document settings store it
    QString name;  // as the system shows it
    QString model; // empty when the system gives none
    bool isDefault = false;
    bool available = true;

    bool operator==(const PrinterEntry&) const = default;
};

// The page format a document is printed with: A4 for invoices, the roll's width and tallest page for tickets.
struct PrintPageFormat {
    qreal widthPt = 0;
    qreal heightPt = 0;
    qreal marginPt = 0; // declared to the service; the PDF itself already carries its own margins

    static PrintPageFormat a4();
    bool isA4() const;
    bool operator==(const PrintPageFormat&) const = default;
};

struct PrintCapabilities {
    bool directPrint = false;
    bool listPrinters = false;
};

// The system's printing: its printers, direct printing of finished PDF bytes and the system print dialog.
// The bytes are always printed as they are: the service never lays them out again for another paper, never
// applies the printer's own scaling and never forces a custom paper size.
class PrintingService {
public:
    virtual ~PrintingService() = default;

    virtual PrintCapabilities capabilities() const = 0;
    virtual QCoro::Task<std::vector<PrinterEntry>> printers() = 0;
    // True when the system took the job; false when it reports that nothing was printed.
    virtual QCoro::Task<bool> printDirect(PrinterEntry printer, QByteArray pdf, QString jobName,
                                          PrintPageFormat format) = 0;
    // Opens the system print dialog for these bytes; false when the user cancelled or nothing was printed.
    virtual QCoro::Task<bool> printWithDialog(QByteArray pdf, QString jobName, PrintPageFormat format) = 0;
};

// The printers that a document may go to without asking: available ones whose "name model" is not a
// virtual printer (print to PDF, XPS, fax…), in the order given.
std::vector<PrinterEntry> physicalPrinters(const std::vector<PrinterEntry>& printers);

// CUPS: the PDF bytes go to the scheduler unchanged (Linux and other CUPS systems). Listing and printing
// run on a worker thread; the scheduler is the one libcups finds (CUPS_SERVER, else the system's).
std::unique_ptr<PrintingService> makeCupsPrintingService();
bool cupsPrintingAvailable();

// The Qt road (Windows): the pages are rendered with QtPdf onto a QPrinter of the chosen printer.
std::unique_ptr<PrintingService> makeQtPrintingService();

// Paints every page of the PDF onto the printer, each page on a paper of that page's own size with no
// margins, at the printer's resolution. Fails with DomainError "document_pdf" when the bytes are not a
// readable PDF; gives false when the printer could not start.
bool paintPdfPages(const QByteArray& pdf, QPrinter& printer, const QString& jobName);

// The process's printing service: CUPS where it is built in, else the Qt road. Tests install their own.
PrintingService& desktopPrintingService();
void setDesktopPrintingService(std::unique_ptr<PrintingService> service);

} // namespace tlr
