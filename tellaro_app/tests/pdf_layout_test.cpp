/*
 * Checks the PDF layer by its output: it renders a one-line invoice as an A4 page or a roll
 * receipt with the real fonts, then examines the bytes with the pdfinfo tool and by following the
 * file's own cross-reference table. The finishing step is also called directly with input it must
 * refuse. QR codes and Arabic detection are tested without rendering anything. The tests share no
 * state, and those that damage a font do so on their own copy.
 */
#include "tellaro_app/base/documents/pdf_layout.h"

#include "pdf_test_tools.h"
#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Quantities are in thousandths: 2000 is two pieces, and 2 x 1500 gives the 3000 of both the line
// and the document.
json smallInvoice() {
    return {
        {"receipt_number", "TL-1"},
        {"total_xof", 3000},
        {"lines",
         json::array({{{"name", "Savon"}, {"quantity_milli", 2000}, {"unit_price_xof", 1500}, {"total_xof", 3000}}})}};
}

// pdfinfo's complaints (a cross-reference offset that points nowhere, a damaged trailer) go to its error output.
QString pdfinfoErrors(const QByteArray& pdf) {
    QProcess process;
    process.start("pdfinfo", {"-f", "1", "-l", "9", writePdf(pdf)});
    process.waitForFinished(60000);
    EXPECT_EQ(process.exitCode(), 0);
    // The exit code alone is not enough, since a reader may repair a damaged table and still
    // succeed; the complaint is the only trace.
    return QString::fromUtf8(process.readAllStandardError());
}

TEST(PdfLayout, RewrittenFilesKeepASoundCrossReferenceTable) {
    DocumentPrintSetup setup;
    setup.fonts = documentFonts();
    const QByteArray a4 = renderDocumentPdf(smallInvoice(), "Boutique éà", setup);
    EXPECT_EQ(pdfinfoErrors(a4), "");
    const RollReceipt roll = renderThermalReceipt(smallInvoice(), "Boutique", {}, setup.fonts, 58);
    EXPECT_EQ(pdfinfoErrors(roll.pdf), "");
    // Each object named by the table starts where the table says.
    const qsizetype xref = a4.lastIndexOf("\nxref\n") + 1;
    const QList<QByteArray> lines = a4.mid(xref).split('\n');
    const int count = lines[1].split(' ')[1].toInt();
    for (int i = 1; i < count; ++i) {
        const QByteArray entry = lines[2 + i];
        if (entry.endsWith("n ") || entry.endsWith("n")) {
            // The first ten digits are a byte offset: 0000000015 on the entry of object 1 means
            // that "1 0 obj" starts at byte 15.
            const qsizetype offset = entry.left(10).toLongLong();
            EXPECT_TRUE(a4.mid(offset).startsWith(QByteArray::number(i) + " 0 obj")) << i;
        }
    }
}

TEST(PdfLayout, FinishRefusesBytesThatAreNotTheWritersOutput) {
    const pdf::PdfInfo info{"t", "a", "c", {}};
    EXPECT_THROW(pdf::finishPdf("not a pdf", {QSizeF(10, 10)}, info), FormatError);
    // Has a header and an end marker, but no table at offset 5.
    EXPECT_THROW(pdf::finishPdf("%PDF-1.4\nstartxref\n5\n%%EOF", {QSizeF(10, 10)}, info), FormatError);
    // A page count that does not match the file is refused rather than half rewritten.
    DocumentPrintSetup setup;
    setup.fonts = documentFonts();
    const RollReceipt roll = renderThermalReceipt(smallInvoice(), "Boutique", {}, setup.fonts, 80);
    EXPECT_THROW(pdf::finishPdf(roll.pdf, {QSizeF(10, 10), QSizeF(10, 10)}, info), FormatError);
}

TEST(PdfLayout, QrCodesFollowTheAskedErrorCorrection) {
    const QByteArray url = "https://solbury.example/boutique/awa-distribution";
    // A QR code of version v has 17 + 4v modules a side: 29 for version 3, 33 for version 4. The
    // 49 bytes fit version 3 at level L but not at M.
    const pdf::QrMatrix low = pdf::encodeQr(url, pdf::QrLevel::L);
    const pdf::QrMatrix medium = pdf::encodeQr(url, pdf::QrLevel::M);
    EXPECT_EQ(low.size, 29) << "version 3 at level L";
    EXPECT_EQ(medium.size, 33) << "version 4 at level M";
    EXPECT_NE(low.dark, medium.dark);
    // Finder pattern corners are dark, the separator next to them light.
    EXPECT_TRUE(low.at(0, 0) && low.at(6, 6) && !low.at(7, 7));
}

TEST(PdfLayout, MissingFontAssetFailsWithTheLoadersError) {
    DocumentPrintSetup setup;
    setup.fonts = documentFonts();
    // The invoice has no Arabic text, yet the missing font must still be reported.
    setup.fonts.arabic.clear();
    EXPECT_THROW(renderDocumentPdf(smallInvoice(), "Boutique", setup), FormatError);
    pdf::FontFiles broken = documentFonts();
    broken.latin = "not a font";
    EXPECT_THROW(renderThermalReceipt(smallInvoice(), "Boutique", {}, broken, 80), FormatError);
}

TEST(PdfLayout, ArabicDetectionCoversTheArabicBlock) {
    EXPECT_TRUE(pdf::containsArabic(QString::fromUtf8("Savon صابون")));
    // Both ends of the block count as Arabic.
    EXPECT_TRUE(pdf::containsArabic(QString(QChar(0x0600))));
    EXPECT_TRUE(pdf::containsArabic(QString(QChar(0x06FF))));
    EXPECT_FALSE(pdf::containsArabic(QString(QChar(0x0750)))) << "the supplement block is not read as Arabic";
    EXPECT_FALSE(pdf::containsArabic(QStringLiteral("Savon de Marseille")));
}

} // namespace
