// Documents print whole: an address keeps its line breaks in the A4 PDF, a long receipt number stands on one
// line in the A4 header, on both rolls and in the on-screen invoice, and the on-screen invoice keeps its last
// line. The A4 first page is rendered under <build>/artifacts.

#include "pdf_test_tools.h"

#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/await_task.h"

#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// 44 characters, as the register numbers its receipts.
const QString kLongNumber = QStringLiteral("TL-7D3F4B1C-2A9E-4C5D-8F60-1B2C3D4E-00000042");

// The amounts agree with each other: 2000 thousandths are 2 units at 5000, which makes the line
// total, the sale total and the paid sum all 10000. The address holds a real line break, which the
// A4 test looks for. Each call builds a new object, so a test may add fields to its own copy.
json sale() {
    return {{"document_type", "stock_sale"},
            {"receipt_number", kLongNumber.toStdString()},
            {"shop_name", "Épicerie Wend-Panga"},
            {"occurred_at", "2024-03-05T08:07:00Z"},
            {"customer_name", "Awa Traoré"},
            {"total_xof", 10000},
            {"paid_xof", 10000},
            {"tendered_xof", 10000},
            {"payment_method", "cash"},
            {"status", "consolidated"},
            {"business_profile",
             {{"legal_name", "Épicerie Wend-Panga SARL"},
              {"address", "Secteur 15, avenue de la Liberté\nOuagadougou"},
              {"phone", "+226 00 00 00 00"}}},
            {"lines", json::array({{{"name", "Savon"},
                                    {"variant_id", "1b2c3d4e-5f60-4a1b-8c2d-3e4f5a6b7c8d"},
                                    {"quantity_milli", 2000},
                                    {"unit_price_xof", 5000},
                                    {"total_xof", 10000}}})}};
}

// The lines of the extracted text, each trimmed.
QStringList linesOf(const QString& text) {
    QStringList lines;
    // Splitting comes first, so a value the page broke in two stays in two entries and no search
    // can find it whole.
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        lines << normalised(line);
    }
    return lines;
}

bool onOneLine(const QStringList& lines, const QString& value) {
    for (const QString& line : lines) {
        // A substring is enough, since the number may share its line with a label. An empty list
        // gives false.
        if (line.contains(value)) {
            return true;
        }
    }
    return false;
}

TEST(DocumentsPrintWhole, TheA4PdfKeepsTheAddressLinesAndTheNumberOnOneLine) {
    AppStrings::select(AppLanguage::fr);
    DocumentPrintSetup setup;
    setup.fonts = documentFonts();
    // A fixed zone and a fixed current time, 53 minutes after the sale, keep the page independent
    // of the machine's clock and settings.
    setup.zone = QTimeZone::utc();
    setup.now = QDateTime(QDate(2024, 3, 5), QTime(9, 0), QTimeZone::utc());
    const QByteArray pdf = renderDocumentPdf(sale(), QStringLiteral("Épicerie Wend-Panga"), setup);
    const QStringList lines = linesOf(pdfText(pdf, 1));
    // QStringList::contains compares whole entries, so each part of the address must stand alone
    // on its line. Were the break turned into a space, the joined text would fail here, though the
    // LibertéOuagadougou check below would let it pass.
    EXPECT_TRUE(lines.contains(QStringLiteral("Secteur 15, avenue de la Liberté"))) << lines.join('|').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Ouagadougou"))) << lines.join('|').toStdString();
    EXPECT_FALSE(onOneLine(lines, QStringLiteral("LibertéOuagadougou")));
    EXPECT_TRUE(onOneLine(lines, kLongNumber)) << lines.join('|').toStdString();
    const QString png = renderPage(pdf, 1, artifactDir() + QStringLiteral("/invoice-a4-long-number-page1"), 110);
    EXPECT_TRUE(QFileInfo::exists(png));
}

TEST(DocumentsPrintWhole, BothRollsPrintTheNumberOnOneLine) {
    AppStrings::loadNow();
    for (const int width : {58, 80}) {
        // Names the roll width in a failure, as both passes share the same checks.
        SCOPED_TRACE(width);
        RollPrintOptions options;
        options.zone = QTimeZone::utc();
        json ticket = sale();
        ticket["receipt_mode"] = "grocery";
        const RollReceipt roll =
            renderThermalReceipt(ticket, QStringLiteral("Épicerie Wend-Panga"), AppStrings::catalog(AppLanguage::fr),
                                 documentFonts(), width, options);
        const QStringList lines = linesOf(pdfText(roll.pdf, 1));
        EXPECT_TRUE(onOneLine(lines, kLongNumber)) << lines.join('|').toStdString();
    }
}

TEST(DocumentsPrintWhole, TheOnScreenInvoiceShowsItsLastLineAndTheNumberOnOneLine) {
    AppStrings::select(AppLanguage::fr);
    // The host owns the layout and the view through Qt parenting, so both go with it at the end of
    // the test.
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* view = new ProfessionalInvoice(sale(), QStringLiteral("Épicerie Wend-Panga"), &host);
    layout->addWidget(view);
    host.resize(820, 1200);
    host.show();
    // Sizes mean something only once the shown window has been laid out, so the events run before
    // any label is measured.
    settleEvents();
    auto* thanks = view->findChild<QLabel*>(QStringLiteral("invoice-thanks"));
    // An assertion, not an expectation: the test must stop here, as the next lines dereference the
    // label.
    ASSERT_NE(thanks, nullptr);
    EXPECT_GE(thanks->width(), thanks->fontMetrics().horizontalAdvance(thanks->text()))
        << "\"" << thanks->text().toStdString() << "\" is cut";
    EXPECT_GE(thanks->height(), thanks->fontMetrics().height());
    auto* number = view->findChild<QLabel*>(QStringLiteral("invoice-number"));
    ASSERT_NE(number, nullptr);
    // Comparing the full text rules out a number that fits only because it was shortened.
    EXPECT_EQ(number->text(), kLongNumber);
    EXPECT_FALSE(number->wordWrap());
    EXPECT_LE(number->fontMetrics().horizontalAdvance(number->text()), number->width());
    // Two lines of text need at least twice the line spacing. With a spacing of 16, a height of 31
    // passes and 32 fails, which leaves room for some padding around a single line.
    EXPECT_LE(number->height(), 2 * number->fontMetrics().lineSpacing() - 1) << "on one line";
}

} // namespace
