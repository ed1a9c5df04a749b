/*
 * Checks the way from PDF bytes to a printer: the filter that keeps physical printers, the
 * painting of pages through a QPrinter, and direct printing through CUPS. Fixed sale documents are
 * rendered to PDF, and the page sizes, text or pixels of the output are read back and compared
 * with what went in. The CUPS tests share a fixture that skips them unless the environment names a
 * scheduler, a queue and its output folder.
 */
#include "tellaro_app/base/printing/printing_service.h"

#include "pdf_test_tools.h"
#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"
#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPrinter>
#include <gtest/gtest.h>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Quantities are in thousandths, so 2000 is two units, and two at 5000 give the line and document
// total of 10000.
json invoice() {
    return {
        {"document_type", "stock_sale"},
        {"receipt_number", "TL-CUPS-00000007"},
        {"shop_name", "Boutique Awa"},
        {"occurred_at", "2024-03-05T08:07:00Z"},
        {"customer_name", "Moussa Ouédraogo"},
        {"total_xof", 10000},
        {"paid_xof", 10000},
        {"status", "consolidated"},
        {"lines",
         json::array(
             {{{"name", "Savon parfumé"}, {"quantity_milli", 2000}, {"unit_price_xof", 5000}, {"total_xof", 10000}}})}};
}

json longRoll() {
    json doc = {{"receipt_mode", "grocery"},
                {"receipt_number", "TL-ROLL-1"},
                {"shop_name", "Épicerie Awa"},
                {"occurred_at", "2024-03-05T08:07:00Z"},
                {"payment_method", "card"},
                {"status", "consolidated"},
                {"total_xof", 0},
                {"lines", json::array()}};
    // Fourteen lines of weight 6 make two parts of different heights.
    for (int i = 0; i < 14; ++i) {
        doc["lines"].push_back(
            {{"name", "Article numéro " + std::to_string(i) + " avec un nom assez long pour trois lignes de ticket"},
             {"quantity_milli", 1000},
             {"unit_price_xof", 100},
             {"total_xof", 100}});
    }
    // Fourteen lines of one unit at 100 each make 1400, replacing the zero set before the loop.
    doc["total_xof"] = 1400;
    return doc;
}

QByteArray renderedInvoice() {
    DocumentPrintSetup setup;
    setup.fonts = documentFonts();
    // A fixed zone keeps the rendered time independent of the machine that runs the test.
    setup.zone = QTimeZone::utc();
    return renderDocumentPdf(invoice(), QStringLiteral("Boutique Awa"), setup);
}

// Returns the page sizes in points, in page order. Asking for a page range makes pdfinfo write one
// size line per page instead of a single one for the document; pages after the 99th would not be
// listed.
QList<QSizeF> pageSizes(const QByteArray& pdf) {
    const QString info =
        pdfInfo(pdf, {QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("99")});
    QList<QSizeF> sizes;
    // The page number is required by the pattern: "Page 1 size: 595.28 x 841.89 pts" gives 595.28
    // by 841.89.
    const QRegularExpression line(QStringLiteral("Page\\s+\\d+ size:\\s+([\\d.]+) x ([\\d.]+) pts"));
    for (auto it = line.globalMatch(info); it.hasNext();) {
        const auto m = it.next();
        sizes << QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble());
    }
    return sizes;
}

// Entry c has an ordinary name and is dropped for its third field, so the filter must look beyond
// the name. Entry d is dropped because its last flag is false. What remains, b then f, keeps the
// order of the input.
TEST(PhysicalPrinters, DropVirtualAndUnavailableOnesInOrder) {
    const std::vector<PrinterEntry> all = {
        {QStringLiteral("a"), QStringLiteral("Microsoft Print to PDF"), {}, true, true},
        {QStringLiteral("b"), QStringLiteral("Caisse"), QStringLiteral("EPSON TM-T20"), false, true},
        {QStringLiteral("c"), QStringLiteral("Bureau"), QStringLiteral("Generic CUPS-PDF Printer pdf24"), false, true},
        {QStringLiteral("d"), QStringLiteral("Arrière"), QStringLiteral("HP LaserJet"), false, false},
        {QStringLiteral("e"), QStringLiteral("OneNote (Desktop)"), {}, false, true},
        {QStringLiteral("f"), QStringLiteral("HP"), QStringLiteral("LaserJet"), true, true},
    };
    const auto kept = physicalPrinters(all);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].url, QStringLiteral("b"));
    EXPECT_EQ(kept[1].url, QStringLiteral("f"));
}

// The Windows road, painted into a PDF file here: every page keeps its own size and carries ink.
TEST(QtPdfPrinting, PaintsEveryPageAtItsOwnSize) {
    const RollReceipt roll = renderThermalReceipt(longRoll(), QStringLiteral("Caisse"), {}, documentFonts(), 80);
    const QList<QSizeF> source = pageSizes(roll.pdf);
    ASSERT_EQ(source.size(), 2);
    // The two heights must differ, or a painter that gave every page the size of the first would
    // pass unnoticed.
    ASSERT_NE(source[0].height(), source[1].height());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid()) << dir.errorString().toStdString();
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("out.pdf")));
    ASSERT_TRUE(paintPdfPages(roll.pdf, printer, QStringLiteral("TL-ROLL-1.pdf")));
    // The printer object is still alive here, so paintPdfPages() must have finished its job before
    // returning for the file to be complete.
    QFile out(dir.filePath(QStringLiteral("out.pdf")));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray printed = out.readAll();
    const QList<QSizeF> sizes = pageSizes(printed);
    ASSERT_EQ(sizes.size(), 2);
    for (int i = 0; i < 2; ++i) {
        // One point, about a third of a millimetre, is allowed for rounding.
        EXPECT_NEAR(sizes[i].width(), source[i].width(), 1.0);
        EXPECT_NEAR(sizes[i].height(), source[i].height(), 1.0);
    }
    EXPECT_EQ(pdfInfoField(pdfInfo(printed), QStringLiteral("Title")), QStringLiteral("TL-ROLL-1.pdf"));
    const QImage page(renderPage(printed, 1, pdfScratch() + QStringLiteral("/qt-road"), 72));
    // Counts pixels darker than mid-grey. Sizes and title alone would also pass for a page left
    // blank, so more than 100 dark pixels are required.
    int dark = 0;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            dark += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 100) << "the page was painted";
}

TEST(QtPdfPrinting, RefusesBytesThatAreNotAPdf) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid()) << dir.errorString().toStdString();
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("out.pdf")));
    try {
        // The bytes begin with a valid PDF header, so a check of the signature alone would let
        // them through.
        paintPdfPages(QByteArray("%PDF-1.4 broken"), printer, QStringLiteral("x.pdf"));
        FAIL() << "accepted";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "document_pdf");
    }
    // The refusal must come before the printer starts its output, so that no stray file is left
    // behind.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("out.pdf"))));
}

// A real scheduler with a cups-pdf queue, as scripts/with-services.sh starts it.
class CupsPrintingTest : public ::testing::Test {
protected:
    // CUPS_SERVER has to be set because the CUPS library would otherwise fall back to the
    // machine's default scheduler. Skipping returns from here with service still null, and the
    // test body is then not run.
    void SetUp() override {
        queue = qEnvironmentVariable("TLR_CUPS_PDF_QUEUE");
        out = qEnvironmentVariable("TLR_CUPS_PDF_OUT");
        if (!cupsPrintingAvailable() || qEnvironmentVariableIsEmpty("CUPS_SERVER") || queue.isEmpty() ||
            out.isEmpty()) {
            GTEST_SKIP() << "no private CUPS scheduler with a cups-pdf queue (run under scripts/with-services.sh "
                            "as root)";
        }
        service = makeCupsPrintingService();
    }

    QString queue;
    QString out;
    std::unique_ptr<PrintingService> service;
};

TEST_F(CupsPrintingTest, PrintsTheBytesOnTheQueueUnchanged) {
    const std::vector<PrinterEntry> printers = awaitTask(service->printers());
    const auto found =
        std::find_if(printers.begin(), printers.end(), [&](const PrinterEntry& p) { return p.name == queue; });
    // Stops before the end iterator is dereferenced.
    ASSERT_NE(found, printers.end());
    EXPECT_TRUE(found->available);
    EXPECT_FALSE(found->url.isEmpty());

    // Listed before printing, so that files left by earlier jobs are not taken for this one.
    const QStringList before = QDir(out).entryList({QStringLiteral("*.pdf")}, QDir::Files);
    const QByteArray pdf = renderedInvoice();
    ASSERT_TRUE(
        awaitTask(service->printDirect(*found, pdf, QStringLiteral("TL-CUPS-00000007.pdf"), PrintPageFormat::a4()),
                  std::chrono::seconds(60)));
    QElapsedTimer timer;
    timer.start();
    QString printedFile;
    // The file may appear after printDirect() has answered, so the folder is polled every 200 ms
    // for up to 60 seconds, newest file first. An empty file is passed over until it has content.
    while (printedFile.isEmpty() && timer.elapsed() < 60000) {
        for (const QString& name : QDir(out).entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Time)) {
            if (!before.contains(name) && QFileInfo(out + QLatin1Char('/') + name).size() > 0) {
                printedFile = out + QLatin1Char('/') + name;
                break;
            }
        }
        spinEventLoop(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(printedFile.isEmpty()) << "cups-pdf wrote nothing into " << out.toStdString();
    spinEventLoop(std::chrono::milliseconds(500)); // cups-pdf renames the finished file into place
    // cups-pdf names its file after the job's title, which is the job name given.
    EXPECT_TRUE(QFileInfo(printedFile).fileName().contains(QStringLiteral("TL-CUPS-00000007")))
        << printedFile.toStdString();
    QFile file(printedFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray printed = file.readAll();
    // The scheduler's conversion for the queue leaves the "fi" ligature without its letters; all else reads
    // back as it was sent.
    const auto readBack = [](const QByteArray& bytes) {
        return normalised(pdfText(bytes))
            .replace(QRegularExpression(QStringLiteral("con\\S{1,3}ance")), QStringLiteral("confiance"));
    };
    EXPECT_EQ(readBack(printed).toStdString(), readBack(pdf).toStdString());
    const QList<QSizeF> sizes = pageSizes(printed);
    ASSERT_EQ(sizes.size(), 1);
    // A4 is 210 by 297 mm, which is 595.28 by 841.89 points.
    EXPECT_NEAR(sizes[0].width(), 595.28, 1.5);
    EXPECT_NEAR(sizes[0].height(), 841.89, 1.5);
}

// The entry's last flag is true, as for a usable printer, so the refusal has to come from the
// attempt itself. It arrives as false, not as an exception.
TEST_F(CupsPrintingTest, AQueueThatDoesNotExistIsNotPrinted) {
    const PrinterEntry missing{
        QStringLiteral("ipp://localhost/printers/absent"), QStringLiteral("absent-queue"), {}, false, true};
    EXPECT_FALSE(
        awaitTask(service->printDirect(missing, renderedInvoice(), QStringLiteral("x.pdf"), PrintPageFormat::a4()),
                  std::chrono::seconds(60)));
}

} // namespace
