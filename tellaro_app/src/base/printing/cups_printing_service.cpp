/*
 * Prints PDFs through the CUPS scheduler when the build has CUPS; otherwise the factory returns
 * null and cupsPrintingAvailable says so. The blocking CUPS calls sit in two free functions that
 * the service hands to QtConcurrent worker threads, and its coroutines wait for their results. The
 * dialog path is passed on to the Qt service. The choice between the two builds is made at compile
 * time, so it does not tell whether a scheduler is running.
 */
#include "tellaro_app/base/printing/printing_service.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>

#ifdef TLR_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace tlr {

#ifdef TLR_HAVE_CUPS

namespace {

Q_LOGGING_CATEGORY(printLog, "tlr.print")

QString option(const cups_dest_t& dest, const char* name) {
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    // An option the queue does not report gives an empty string, so the comparisons in
    // listCupsPrinters treat an unknown state as a usable printer.
    return value == nullptr ? QString() : QString::fromUtf8(value);
}

// Runs on a worker thread. Every text is copied into a QString, so nothing in the result points
// into the CUPS array freed at the end.
std::vector<PrinterEntry> listCupsPrinters() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<PrinterEntry> printers;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        if (dest.instance != nullptr) {
            continue; // an instance is the same queue with other saved options
        }
        PrinterEntry printer;
        printer.name = QString::fromUtf8(dest.name);
        printer.model = option(dest, "printer-make-and-model");
        printer.url = option(dest, "printer-uri-supported");
        if (printer.url.isEmpty()) {
            printer.url = QStringLiteral("ipp://localhost/printers/") + printer.name;
        }
        printer.isDefault = dest.is_default != 0;
        // IPP printer-state 5 is "stopped"; a queue that refuses jobs cannot take one either.
        printer.available = option(dest, "printer-state") != QLatin1String("5") &&
                            option(dest, "printer-is-accepting-jobs") != QLatin1String("false");
        printers.push_back(printer);
    }
    cupsFreeDests(count, dests);
    return printers;
}

bool printCups(const QString& queue, const QByteArray& pdf, const QString& jobName, const PrintPageFormat& format) {
    // CUPS allocates and may move this array as options are added, so the pointer goes in by
    // address and the count is taken back each time.
    cups_option_t* options = nullptr;
    int optionCount = 0;
    // The PDF already has its pages at their final size: nothing may scale or fit it to another paper.
    optionCount = cupsAddOption("print-scaling", "none", optionCount, &options);
    optionCount = cupsAddOption("fit-to-page", "false", optionCount, &options);
    if (format.isA4()) {
        optionCount = cupsAddOption("media", "iso_a4_210x297mm", optionCount, &options);
    }
    // These byte arrays must outlive the CUPS calls below, which receive raw pointers into them.
    const QByteArray name = queue.toUtf8();
    const QByteArray title = jobName.toUtf8();
    // A job goes through four steps: create, start the document, write the bytes, finish. Job
    // number 0 means that creation failed, and then there is nothing to cancel.
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, name.constData(), title.constData(), optionCount, options);
    bool printed = false;
    if (job > 0) {
        if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.constData(), job, title.constData(), CUPS_FORMAT_PDF, 1) ==
            HTTP_STATUS_CONTINUE) {
            const bool written =
                cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.constData(), size_t(pdf.size())) == HTTP_STATUS_CONTINUE;
            // The document is finished even after a failed write, to close the request that was
            // started; the write result is kept apart and still decides the outcome.
            const ipp_status_t status = cupsFinishDocument(CUPS_HTTP_DEFAULT, name.constData());
            // IPP success codes run from 0 to 2, the last being "conflicting attributes": the job
            // is accepted although some options were not honoured.
            printed = written && status <= IPP_STATUS_OK_CONFLICTING;
        }
        // A job that was created but not fully sent is cancelled, or it would stay in the queue
        // without a complete document.
        if (!printed) {
            cupsCancelJob2(CUPS_HTTP_DEFAULT, name.constData(), job, 0);
        }
    }
    if (!printed) {
        qCWarning(printLog) << "the print scheduler did not take the job:" << cupsLastErrorString();
    }
    cupsFreeOptions(optionCount, options);
    return printed;
}

class CupsPrintingService final : public PrintingService {
public:
    PrintCapabilities capabilities() const override { return {true, true}; }

    QCoro::Task<std::vector<PrinterEntry>> printers() override {
        co_return co_await unowned(QtConcurrent::run(&listCupsPrinters));
    }

    QCoro::Task<bool> printDirect(PrinterEntry printer, QByteArray pdf, QString jobName,
                                  PrintPageFormat format) override {
        // QtConcurrent::run copies its arguments, so the references printCups takes stay valid on
        // the worker thread.
        co_return co_await unowned(QtConcurrent::run(&printCups, printer.name, pdf, jobName, format));
    }

    QCoro::Task<bool> printWithDialog(QByteArray pdf, QString jobName, PrintPageFormat format) override {
        // Direct printing always works here; the dialog road is the Qt one.
        auto qt = makeQtPrintingService();
        // The Qt service is a local of this coroutine, so it stays alive in the frame while the
        // dialog is open.
        co_return co_await unowned(qt->printWithDialog(std::move(pdf), std::move(jobName), format));
    }
};

} // namespace

bool cupsPrintingAvailable() {
    return true;
}

std::unique_ptr<PrintingService> makeCupsPrintingService() {
    return std::make_unique<CupsPrintingService>();
}

#else

bool cupsPrintingAvailable() {
    return false;
}

std::unique_ptr<PrintingService> makeCupsPrintingService() {
    return nullptr;
}

#endif

} // namespace tlr
