/*
 * Renders small JSON documents to PDF and reads the result back with external tools, so the checks
 * bear on what a reader of the file would find: its metadata, page text, word positions, links and
 * QR codes. Two sample builders give a sale and a pro forma that render as they stand, and a test
 * changes the fields it is about before rendering. The fixture holds one setup with fixed fonts,
 * zone and clock, which keeps printed dates and the PDF's own date exact. Faulty documents must
 * end in a DomainError instead of bytes. The last tests leave the fixture and call the date
 * formatter and the asynchronous entry point, which follows the selected interface language.
 */
#include "tellaro_app/base/documents/professional_invoice.h"

#include "pdf_test_tools.h"
#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/await_task.h"
#include "tlr_domain/domain_error.h"

#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <map>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Quantities are in thousandths and amounts in whole francs: 2000 is a quantity of 2, and 2 × 5
// 000 gives the line's 10 000. Paid equals total, so the sale starts out settled. A test that
// changes one of these figures has to keep paid at or below total, or rendering fails with
// invalid_balance.
json invoice() {
    return {
        {"document_type", "stock_sale"},
        {"receipt_number", "TL-ABC-00000001"},
        {"shop_name", "Boutique Awa"},
        {"occurred_at", "2024-03-05T08:07:00Z"},
        {"customer_name", "Moussa"},
        {"total_xof", 10000},
        {"paid_xof", 10000},
        {"status", "consolidated"},
        {"lines",
         json::array({{{"name", "Savon"}, {"quantity_milli", 2000}, {"unit_price_xof", 5000}, {"total_xof", 10000}}})}};
}

// Has no paid amount or payment status, and its discount and tax are zero with no fees at all.
// That makes it the base for checking which total lines are left out.
json proforma() {
    return {{"document_type", "proforma"},
            {"number", "PF-2024-0007"},
            {"issue_date", "2024-03-01"},
            {"valid_until", "2024-03-31"},
            {"customer_name", "Société Kaboré"},
            {"subtotal_xof", 10000},
            {"discount_xof", 0},
            {"tax_xof", 0},
            {"total_xof", 10000},
            {"business_profile", {{"legal_name", "Awa SARL"}, {"rccm", "BF-OUA-2020-B-1"}}},
            {"lines",
             json::array(
                 {{{"name", "Ciment"}, {"quantity_milli", 1000}, {"unit_price_xof", 10000}, {"total_xof", 10000}}})}};
}

// The strings are loaded before the catalogue is asked for, so a test can call this without any
// earlier setup. It returns the Arabic catalogue without selecting Arabic as the interface
// language.
LanguageCatalog arabicCatalog() {
    AppStrings::loadNow();
    return AppStrings::catalog(AppLanguage::ar);
}

class ProfessionalInvoiceTest : public ::testing::Test {
protected:
    // A fixed time and UTC let the tests compare whole strings: 09:00 on 5 March 2024 comes back
    // unchanged in the PDF's creation date, whatever the machine's clock and zone.
    ProfessionalInvoiceTest() {
        setup.fonts = documentFonts();
        setup.zone = QTimeZone::utc();
        setup.now = QDateTime(QDate(2024, 3, 5), QTime(9, 0), QTimeZone::utc());
    }
    // Passes the setup as it is at the moment of the call, so a test that needs another language
    // changes the member first and then renders. The shop name is the caller's fallback, used when
    // the document names no shop.
    QByteArray render(const json& document, const QString& shopName = QStringLiteral("Caisse du quartier")) {
        return renderDocumentPdf(document, shopName, setup);
    }
    DocumentPrintSetup setup;
};

TEST_F(ProfessionalInvoiceTest, InformationAndA4PageSize) {
    json doc = invoice();
    // The document keeps its shop name, Boutique Awa, so the author check below also shows that
    // the profile's legal name comes before it.
    doc["business_profile"] = {{"legal_name", "Awa Distribution SARL"}};
    const QByteArray pdf = render(doc);
    ASSERT_TRUE(pdf.startsWith("%PDF-"));
    const QString info = pdfInfo(pdf);
    EXPECT_EQ(pdfInfoField(info, "Title"), "TL-ABC-00000001");
    EXPECT_EQ(pdfInfoField(info, "Author"), "Awa Distribution SARL");
    EXPECT_EQ(pdfInfoField(info, "Creator"), "Tellaro Desktop");
    // This is the setup's clock, not the sale's own time: a renderer that used occurred_at would
    // give 08:07 here.
    EXPECT_EQ(pdfInfoField(info, "CreationDate"), "Tue Mar  5 09:00:00 2024 UTC");
    // A4 is 210 × 297 mm, and at 72 points to 25.4 mm that makes 595.276 × 841.89 points.
    EXPECT_EQ(pdfInfoField(info, "Page size"), "595.276 x 841.89 pts (A4)");
    // Both fonts are embedded whatever the text needs, the Arabic one for the fallback list.
    const QString fonts = runTool("pdffonts", {writePdf(pdf)});
    // In the pdffonts table the word after the encoding is the "embedded" column, so the pattern
    // fails if the font is merely referenced.
    EXPECT_TRUE(fonts.contains(QRegularExpression("NotoSans-Regular\\s+CID TrueType\\s+Identity-H\\s+yes")))
        << fonts.toStdString();
}

TEST_F(ProfessionalInvoiceTest, WithoutNumberOrNamesPrintsPreviewAndCallerShop) {
    json doc = invoice();
    // With the receipt number gone the title falls back to the preview wording, and with the shop
    // name gone the author falls back to the name passed by the caller.
    doc.erase("receipt_number");
    doc.erase("shop_name");
    const QByteArray pdf = render(doc, QStringLiteral("Caisse du quartier"));
    const QString info = pdfInfo(pdf);
    EXPECT_EQ(pdfInfoField(info, "Title"), "APERÇU · NON ENREGISTRÉ");
    EXPECT_EQ(pdfInfoField(info, "Author"), "Caisse du quartier");
    const QString text = pdfText(pdf, 1);
    EXPECT_TRUE(text.contains("Caisse du quartier"));
    EXPECT_EQ(countOf(text, "APERÇU · NON ENREGISTRÉ"), 2) << "header and footer"; // header and page footer
}

TEST_F(ProfessionalInvoiceTest, LongTableRepeatsItsHeaderAndCountsPages) {
    json doc = invoice();
    doc["lines"] = json::array();
    for (int i = 1; i <= 60; ++i) {
        doc["lines"].push_back({{"name", "Article " + std::to_string(i)},
                                {"quantity_milli", 1000},
                                {"unit_price_xof", 100},
                                {"total_xof", 100}});
    }
    // Sixty lines of 100 francs make 6 000. Total and paid move together so that the sale stays
    // fully paid.
    doc["total_xof"] = 6000;
    doc["paid_xof"] = 6000;
    const QByteArray pdf = render(doc);
    ASSERT_EQ(pdfPages(pdf), 3);
    QString previous;
    for (int page = 1; page <= 3; ++page) {
        const QString text = pdfText(pdf, page);
        // Drawn as "k / 3"; poppler joins the three words of the counter without its spaces.
        EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("\\b%1\\s*/\\s*3\\b").arg(page)))) << page;
        // One heading a page means that the table header is drawn again after each break, and not
        // twice on the first page.
        EXPECT_EQ(countOf(text, "Désignation"), 1) << page;
        EXPECT_TRUE(text.contains("TL-ABC-00000001")) << page;
    }
    // Every line printed exactly once, in order.
    const QString all = pdfText(pdf);
    // The search for each article starts where the previous match ended, so an article printed too
    // early is not found and the test stops there.
    qsizetype at = 0;
    for (int i = 1; i <= 60; ++i) {
        // The line break in the pattern closes the number. Without it "Article 1" would also match
        // the start of "Article 10".
        const QRegularExpression name(QStringLiteral("Article %1\\n").arg(i));
        const auto match = name.match(all, at);
        ASSERT_TRUE(match.hasMatch()) << i;
        at = match.capturedEnd();
    }
}

// A word as poppler places it: its page (1-based) and its top and bottom in points from the page's top.
struct PlacedWord {
    int page = 0;
    double top = 0;
    double bottom = 0;
    // Height of the word's own page in points, kept with the word so that a check for running off
    // the page needs no second lookup.
    double pageHeight = 0;
    QString text;
};

// Reads the HTML that pdftotext writes with word boxes. A page tag comes before the words it
// contains, so one pass in order is enough to give each word its page. The text is kept as it
// stands in the HTML, with entities left unreplaced.
std::vector<PlacedWord> placedWords(const QByteArray& pdf) {
    const QString html = runTool("pdftotext", {"-bbox", writePdf(pdf), "-"});
    // One pattern with two alternatives: group 1 is filled for a page tag, groups 2 to 4 for a
    // word. Horizontal positions are matched but not captured, as the checks concern heights only.
    static const QRegularExpression tag(
        QStringLiteral("<page width=\"[0-9.]+\" height=\"([0-9.]+)\">|<word xMin=\"[0-9.]+\" yMin=\"([0-9.]+)\" "
                       "xMax=\"[0-9.]+\" yMax=\"([0-9.]+)\">([^<]*)</word>"));
    std::vector<PlacedWord> words;
    int page = 0;
    double height = 0;
    for (auto it = tag.globalMatch(html); it.hasNext();) {
        const auto match = it.next();
        // A filled first group can only come from a page tag. The counter starts at 0, so the
        // first tag makes it page 1.
        if (!match.captured(1).isEmpty()) {
            ++page;
            height = match.captured(1).toDouble();
            continue;
        }
        words.push_back({page, match.captured(2).toDouble(), match.captured(3).toDouble(), height, match.captured(4)});
    }
    return words;
}

// Numbered words ("w0001 w0002 …") making a text of at least `length` characters.
QString numberedWords(const QString& prefix, int length, int* count) {
    QString text;
    *count = 0;
    // The length is tested before a word is added, so the last word is whole and the text may run
    // over. With a four-letter prefix a word and its space take 9 characters: 222 words make 1997,
    // so a length of 2000 yields 223 words and 2006 characters. The count returned is therefore
    // the last number written.
    while (text.size() < length) {
        text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + prefix +
                QStringLiteral("%1").arg(++*count, 4, 10, QLatin1Char('0'));
    }
    return text;
}

// Every numbered word is on some page, once and in order, on the page and above that page's footer (the
// line that repeats the document's number at the bottom).
void expectWholeTextAboveTheFooters(const QByteArray& pdf, const QString& prefix, int count, const QString& number) {
    // Two passes are needed: the footer positions of all pages must be known before a word can be
    // compared with its own page's footer.
    const std::vector<PlacedWord> words = placedWords(pdf);
    std::map<int, double> footerTop;
    for (const PlacedWord& word : words) {
        if (word.text == number) {
            // The number may also stand in a page's heading, so the lowest place wins. A page not
            // seen before starts at 0 in the map. The number has to be a single word, without
            // spaces, to be recognised.
            footerTop[word.page] = std::max(footerTop[word.page], word.top);
        }
    }
    int next = 1;
    for (const PlacedWord& word : words) {
        if (!word.text.startsWith(prefix)) {
            continue;
        }
        // Comparing with the next expected number catches a lost, repeated or swapped word at
        // once. A failed ASSERT leaves this helper but not the test that called it, which goes on
        // with its next check.
        ASSERT_EQ(word.text, prefix + QStringLiteral("%1").arg(next, 4, 10, QLatin1Char('0')))
            << "a word is missing or out of order on page " << word.page;
        ++next;
        // A page that carries the text must also carry the document's number, otherwise there is
        // no footer to compare with and the lookup below would insert 0.
        ASSERT_TRUE(footerTop.count(word.page)) << word.page;
        EXPECT_LE(word.bottom, footerTop[word.page]) << word.text.toStdString() << " crosses the footer";
        EXPECT_LE(word.bottom, word.pageHeight) << word.text.toStdString() << " runs off the page";
    }
    // Catches a text cut off at its end, which the loop cannot notice: it only sees the words that
    // were printed. With 223 words the counter must stop at 224.
    EXPECT_EQ(next, count + 1) << "the text ends before its last word";
}

TEST_F(ProfessionalInvoiceTest, ABlockTallerThanAPageGoesOnOverTheNextPages) {
    // The three conditions make one block, here taller than a whole page.
    json doc = proforma();
    int notes = 0;
    int payment = 0;
    int delivery = 0;
    doc["payment_terms"] = numberedWords(QStringLiteral("paym"), 2000, &payment).toStdString();
    doc["delivery_terms"] = numberedWords(QStringLiteral("dlvr"), 2000, &delivery).toStdString();
    // Together the three texts hold about 7 000 characters. Distinct prefixes let each one be
    // followed separately through the same pages.
    doc["notes"] = numberedWords(QStringLiteral("note"), 3000, &notes).toStdString();
    const QByteArray pdf = render(doc);
    // If everything fitted on one page the checks below would pass without a single page break
    // having been tested.
    ASSERT_GE(pdfPages(pdf), 2);
    expectWholeTextAboveTheFooters(pdf, QStringLiteral("paym"), payment, QStringLiteral("PF-2024-0007"));
    expectWholeTextAboveTheFooters(pdf, QStringLiteral("dlvr"), delivery, QStringLiteral("PF-2024-0007"));
    expectWholeTextAboveTheFooters(pdf, QStringLiteral("note"), notes, QStringLiteral("PF-2024-0007"));
    // The signature area comes with the document even after a block that has run over several
    // pages.
    EXPECT_TRUE(pdfText(pdf).contains(QStringLiteral("Signature du client")));
}

TEST_F(ProfessionalInvoiceTest, ARowTallerThanAPageGoesOnUnderTheRepeatedHeader) {
    json doc = invoice();
    int count = 0;
    doc["lines"][0]["name"] = numberedWords(QStringLiteral("name"), 2800, &count).toStdString();
    // An ordinary line after the long one shows that the table resumes. Its 100 francs are not
    // added to the document's total, which is still expected to render.
    doc["lines"].push_back({{"name", "Huile"}, {"quantity_milli", 1000}, {"unit_price_xof", 100}, {"total_xof", 100}});
    const QByteArray pdf = render(doc);
    const int pages = pdfPages(pdf);
    ASSERT_GE(pages, 2);
    expectWholeTextAboveTheFooters(pdf, QStringLiteral("name"), count, QStringLiteral("TL-ABC-00000001"));
    // The header opens every page the long row reaches; the row's amounts stay with its first lines.
    const QString first = normalised(pdfText(pdf, 1));
    EXPECT_TRUE(first.contains(QStringLiteral("name0001")));
    EXPECT_TRUE(first.contains(QStringLiteral("10 000 FCFA")));
    for (int page = 2; page <= pages; ++page) {
        const QString text = pdfText(pdf, page);
        // A page that holds neither the long row nor the last line, for example one with totals
        // alone, has no table to head and is left out of the check.
        if (text.contains(QStringLiteral("name")) || text.contains(QStringLiteral("Huile"))) {
            EXPECT_EQ(countOf(text, "Désignation"), 1) << page;
        }
    }
    EXPECT_TRUE(pdfText(pdf).contains(QStringLiteral("Huile")));
}

TEST_F(ProfessionalInvoiceTest, PaymentStateTexts) {
    // Each row is tested against all four wordings, so a document that showed two states at once
    // would fail as well.
    const QStringList states{"Non réglée", "Règlement à vérifier", "Partiellement réglée", "Soldée"};
    struct Row {
        const char* name;
        // A null here means that the document has no paid amount at all, which differs from the
        // first row's explicit 0: the field is erased first and put back only when the row gives a
        // value.
        json paid;
        const char* status;
        QString expected;
    } rows[] = {
        {"nothing paid", 0, "unpaid", "Non réglée"},
        {"nothing paid, to verify", json(), "pending_verification", "Règlement à vérifier"},
        {"partly paid", 4000, "partial", "Partiellement réglée"},
        {"all paid", 10000, "confirmed", "Soldée"},
    };
    for (const Row& row : rows) {
        json doc = invoice();
        doc.erase("paid_xof");
        if (!row.paid.is_null()) {
            doc["paid_xof"] = row.paid;
        }
        doc["payment_status"] = row.status;
        const QString text = normalised(pdfLines(render(doc)));
        for (const QString& state : states) {
            EXPECT_EQ(text.contains(state), state == row.expected) << row.name << ": " << state.toStdString();
        }
        EXPECT_TRUE(text.contains("Payé") && text.contains("Reste à payer")) << row.name;
    }
    // A pro forma asks for no payment, so neither a state nor the paid and remaining amounts may
    // appear on it.
    const QString text = normalised(pdfLines(render(proforma())));
    for (const QString& state : states) {
        EXPECT_FALSE(text.contains(state)) << state.toStdString();
    }
    EXPECT_FALSE(text.contains("Payé"));
    EXPECT_FALSE(text.contains("Reste à payer"));
}

TEST_F(ProfessionalInvoiceTest, ProformaTotalsAndLabels) {
    const QString plain = normalised(pdfLines(render(proforma())));
    EXPECT_TRUE(plain.contains("FACTURE PRO FORMA"));
    EXPECT_TRUE(plain.contains("Sous-total"));
    EXPECT_TRUE(plain.contains("Total proposé"));
    // Discount and tax are present but zero, and fees are absent: both forms must drop the line
    // from the totals.
    for (const char* absent : {"Remise", "Frais complémentaires", "Taxe ajoutée", "Payé"}) {
        EXPECT_FALSE(plain.contains(absent)) << absent;
    }
    // A label already ending with a colon keeps one; others get " :".
    EXPECT_TRUE(plain.contains("RCCM : BF-OUA-2020-B-1"));
    EXPECT_FALSE(plain.contains("RCCM : :"));
    EXPECT_TRUE(plain.contains("Émise le : 01/03/2024"));
    EXPECT_TRUE(plain.contains("Valable jusqu’au : 31/03/2024"));
    EXPECT_TRUE(plain.contains("Proposition commerciale · ne vaut pas facture définitive."));

    json doc = proforma();
    doc["discount_xof"] = 1000;
    doc["fees_xof"] = 500;
    doc["tax_basis_points"] = 1850;
    doc["tax_xof"] = 1757;
    // The figures printed are those of the document: 10 000 − 1 000 + 500 + 1 757 = 11 257. The
    // rate is held in hundredths of a percent, so 1850 reads 18,5 %, without its last zero.
    doc["total_xof"] = 11257;
    const QString full = normalised(pdfLines(render(doc)));
    EXPECT_TRUE(full.contains("Remise 1 000 FCFA"));
    EXPECT_TRUE(full.contains("Frais complémentaires 500 FCFA"));
    EXPECT_TRUE(full.contains("Taxe ajoutée (18,5 %) 1 757 FCFA"));
    EXPECT_TRUE(full.contains("Total proposé 11 257 FCFA"));
}

TEST_F(ProfessionalInvoiceTest, IdentifiersPaymentsAndNotices) {
    json doc = invoice();
    doc["document_type"] = "manual_invoice";
    doc["lines"][0]["unit_identifiers"] = {"IMEI-1", "IMEI-2", "IMEI-3"};
    doc["lines"][0]["item_source"] = "free_text";
    doc["paid_xof"] = 6000;
    // Of the 6 000 paid, 4 000 were taken at issue and the payment listed below brings the other 2
    // 000. The two parts are printed separately under the additional payments.
    doc["collected_xof"] = 4000;
    doc["payment_status"] = "partial";
    doc["status"] = "recorded_local";
    doc["payments"] = {
        {{"created_at", "2024-03-06T10:00:00Z"}, {"method", "cash"}, {"amount_xof", 2000}, {"reference", "R-1"}}};
    const QString text = normalised(pdfLines(render(doc)));
    EXPECT_TRUE(text.contains("ID : IMEI-1 ID : IMEI-2 ID : IMEI-3")) << text.toStdString();
    EXPECT_TRUE(text.contains("Article hors stock · saisi manuellement"));
    EXPECT_TRUE(text.contains("Facture manuelle · sans mouvement de stock"));
    EXPECT_TRUE(text.contains("Règlements complémentaires"));
    EXPECT_TRUE(text.contains("Encaissé à l’émission : 4 000 FCFA"));
    EXPECT_TRUE(text.contains("06/03/2024 10:00 · Espèces · 2 000 FCFA · Référence : R-1")) << text.toStdString();
    EXPECT_TRUE(text.contains("Document à vérifier avant encaissement définitif."));
    // The document's own status brings the notice checked above. The notice about verifying a
    // payment must not be added to it.
    EXPECT_FALSE(text.contains("Le paiement indiqué doit être vérifié"));
    EXPECT_TRUE(text.contains("Merci de votre confiance."));
}

// Every faulty document fails with its own error and nothing else comes out.
TEST_F(ProfessionalInvoiceTest, FaultyDocumentsFailBeforeDrawing) {
    struct Row {
        const char* name;
        // Changes a fresh valid sale in one place, so the error that comes back can only be due to
        // that change.
        std::function<void(json&)> change;
        const char* code;
        const char* message;
    };
    const char* quantityMessage = "Valeur invalide : quantity.";
    // The code is compared along with the text because several faults share a message. Quantities
    // are already in thousandths, so 1500.5 would be half a thousandth and is refused like 0, a
    // negative number or an absent one.
    const std::vector<Row> rows = {
        {"quantity 0", [](json& d) { d["lines"][0]["quantity_milli"] = 0; }, "invalid_quantity", quantityMessage},
        {"quantity negative", [](json& d) { d["lines"][0]["quantity_milli"] = -1000; }, "invalid_quantity",
         quantityMessage},
        {"quantity absent", [](json& d) { d["lines"][0].erase("quantity_milli"); }, "invalid_quantity",
         quantityMessage},
        {"quantity fractional", [](json& d) { d["lines"][0]["quantity_milli"] = 1500.5; }, "invalid_quantity",
         quantityMessage},
        {"bad store url",
         [](json& d) {
             d["platform_shop"] = {{"url", "ftp://shop.example/x"}};
         },
         "invalid_store_url", "Lien de boutique invalide."},
        {"store url with user",
         [](json& d) {
             d["platform_shop"] = {{"url", "https://me@shop.example/"}};
         },
         "invalid_store_url", "Lien de boutique invalide."},
        {"line not an object", [](json& d) { d["lines"].push_back("Savon"); }, "invalid_json",
         "Les données reçues sont dans un format incorrect."},
        {"lines not a list", [](json& d) { d["lines"] = "Savon"; }, "invalid_json",
         "Les données reçues sont dans un format incorrect."},
        {"payment not an object", [](json& d) { d["payments"] = {42}; }, "invalid_json",
         "Les données reçues sont dans un format incorrect."},
        {"negative price", [](json& d) { d["lines"][0]["unit_price_xof"] = -5; }, "invalid_amount",
         "Valeur invalide : amount."},
        {"change not an integer", [](json& d) { d["change_xof"] = "12"; }, "invalid_amount",
         "Valeur invalide : amount."},
        {"paid above total", [](json& d) { d["paid_xof"] = 20000; }, "invalid_balance", "Solde de facture incohérent."},
        {"identifier twice",
         [](json& d) {
             // The two identifiers differ only in case and still count as the same one.
             d["lines"][0]["unit_identifiers"] = {"A1", "a1"};
         },
         "duplicate_unit_identifier", "Un même ID figure plusieurs fois dans la liste."},
    };
    for (const Row& row : rows) {
        json doc = invoice();
        row.change(doc);
        try {
            const QByteArray pdf = render(doc);
            // Reached only when rendering succeeds. An exception of another type is not caught
            // here and fails the test as a whole.
            ADD_FAILURE() << row.name << ": produced " << pdf.size() << " bytes";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), row.code) << row.name;
            EXPECT_EQ(error.message(), row.message) << row.name;
        }
    }
    json doc = proforma();
    // February 2024 has 29 days, so the text has the shape of a date but names no real day.
    doc["valid_until"] = "2024-02-30";
    EXPECT_THROW(render(doc), DomainError);
}

TEST_F(ProfessionalInvoiceTest, StoreAddressIsALinkAndAReadableQrCode) {
    json doc = invoice();
    doc["platform_shop"] = {{"url", "https://solbury.example/boutique/awa-distribution"}, {"name", "Awa en ligne"}};
    const QByteArray pdf = render(doc);
    const QString links = pdfInfo(pdf, {"-url"});
    EXPECT_TRUE(
        links.contains(QRegularExpression("1\\s+Annotation\\s+https://solbury.example/boutique/awa-distribution")))
        << links.toStdString();
    const QString text = normalised(pdfLines(pdf));
    EXPECT_TRUE(text.contains("Awa en ligne Retrouvez notre boutique sur Solbury"));
    // The shop's invitation takes the place of the usual thanks; the end of the test shows the
    // thanks coming back when there is no address.
    EXPECT_FALSE(text.contains("Merci de votre confiance."));
    const QString png = renderPage(pdf, 1, artifactDir() + "/invoice-fr-qr", 200);
    // The code is read back from the drawn page, so its size, contrast and margins are tested
    // along with its content.
    EXPECT_EQ(decodeCodes(png), "QR-Code:https://solbury.example/boutique/awa-distribution");

    // A shop with a name but no address gives nothing to link to: neither a code nor an
    // annotation, and no error either.
    doc["platform_shop"] = {{"name", "Awa en ligne"}};
    const QByteArray plain = render(doc);
    EXPECT_TRUE(normalised(pdfText(plain)).contains("Merci de votre confiance."));
    EXPECT_FALSE(pdfInfo(plain, {"-url"}).contains("Annotation"));
}

TEST_F(ProfessionalInvoiceTest, ArabicDocumentIsMirroredAndShaped) {
    setup.catalog = arabicCatalog();
    // The catalogue gives the words and this flag the right-to-left layout; the test sets both
    // before rendering.
    setup.arabic = true;
    json doc = invoice();
    doc["customer_name"] = "أحمد";
    doc["lines"][0]["name"] = "شاي أخضر";
    // 2 × 6 250 = 12 500. An amount with two digit groups is needed to see whether the groups keep
    // their order.
    doc["lines"][0]["total_xof"] = 12500;
    doc["lines"][0]["unit_price_xof"] = 6250;
    doc["total_xof"] = 12500;
    doc["paid_xof"] = 4000;
    doc["payments"] = {{{"created_at", "2024-03-06T10:00:00Z"}, {"method", "mobile_money"}, {"amount_xof", 2500}}};
    doc["platform_shop"] = {{"url", "https://solbury.example/b/awa"}};
    const QByteArray pdf = render(doc);
    const QString png = renderPage(pdf, 1, artifactDir() + "/invoice-ar-page1", 110);
    EXPECT_TRUE(QFileInfo::exists(png));
    // The code is looked for on the last page, whichever that is, as the test does not fix the
    // number of pages.
    EXPECT_EQ(decodeCodes(renderPage(pdf, pdfPages(pdf), artifactDir() + "/invoice-ar-qr", 200)),
              "QR-Code:https://solbury.example/b/awa");

    const QString text = normalised(pdfText(pdf));
    // The expected words go through the same normalisation as the extracted text, so both sides
    // are compared in one form.
    EXPECT_TRUE(text.contains(normalised("فاتورة"))) << text.toStdString();
    EXPECT_TRUE(text.contains(normalised("شاي أخضر"))) << "logical order of the Arabic name";
    EXPECT_TRUE(text.contains(normalised("المتبقي للدفع")));
    // Amounts keep their digit groups in order, inside the mixed payment row too.
    EXPECT_TRUE(text.contains("12 500 FCFA"));
    EXPECT_TRUE(text.contains("2 500 FCFA"));
    // The groups in the wrong order would be the sign that an amount had been laid out right to
    // left with the words around it.
    EXPECT_FALSE(text.contains("500 12"));
    EXPECT_EQ(pdfInfoField(pdfInfo(pdf), "Title"), "TL-ABC-00000001");
}

TEST(DocumentDate, WritesLocalDayFirst) {
    const QTimeZone utc = QTimeZone::utc();
    // The offset is given in seconds, so 3600 is one hour east of UTC.
    const QTimeZone plusOne(3600);
    EXPECT_EQ(documentDate(json("2024-03-05T08:07:00Z"), utc), "05/03/2024 08:07");
    // Seconds are dropped, not rounded: 08:07:59 stays 08:07.
    EXPECT_EQ(documentDate(json("2024-03-05T08:07:59.123456Z"), utc), "05/03/2024 08:07");
    // The conversion is made before the day is written: 23:30 UTC plus one hour falls on 1 January
    // of the next year.
    EXPECT_EQ(documentDate(json("2024-12-31T23:30:00Z"), plusOne), "01/01/2025 00:30");
    EXPECT_EQ(documentDate(json("2024-03-05T08:07:00+02:00"), utc), "05/03/2024 06:07");
    EXPECT_EQ(documentDate(json("2024-03-05T08:07:00"), plusOne), "05/03/2024 08:07") << "already local";
    // A null, an unreadable text or a number gives an empty string instead of an error, so a
    // caller can leave the date out.
    EXPECT_EQ(documentDate(json(), utc), "");
    EXPECT_EQ(documentDate(json("not a date"), utc), "");
    EXPECT_EQ(documentDate(json(20240305), utc), "");
}

TEST(DocumentPdf, UsesTheInterfaceLanguageAndBundledFonts) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::en);
    json registered = invoice();
    registered["business_profile"] = {{"rccm", "BF-OUA-01"}, {"payment_terms", "Comptant"}};
    const QByteArray pdf = awaitTask(documentPdf(registered, QStringLiteral("Shop")));
    // The selected language is shared by the whole process. It is put back as soon as the English
    // bytes exist, which also makes the second rendering below French.
    AppStrings::select(AppLanguage::fr);
    const QString text = normalised(pdfLines(pdf));
    EXPECT_TRUE(text.contains("INVOICE"));
    EXPECT_TRUE(text.contains("Billed to"));
    // The sale has no payment status; paid equal to total is enough for it to read as settled.
    EXPECT_TRUE(text.contains("Settled"));
    EXPECT_FALSE(text.contains("Facturé à"));
    // English puts no space before a colon; French does.
    static const QRegularExpression spacedColon(QStringLiteral("\\S :"));
    // Searches the whole page and not just the two labels checked below, so any other label with a
    // French colon would show up as well.
    EXPECT_FALSE(text.contains(spacedColon)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("RCCM: BF-OUA-01"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Payment terms: Comptant"))) << text.toStdString();
    const QString french = normalised(pdfLines(awaitTask(documentPdf(registered, QStringLiteral("Shop")))));
    EXPECT_TRUE(french.contains(QStringLiteral("RCCM : BF-OUA-01"))) << french.toStdString();
    EXPECT_TRUE(french.contains(QStringLiteral("Conditions de paiement : Comptant"))) << french.toStdString();

    json bad = invoice();
    bad["lines"][0]["quantity_milli"] = 0;
    // The refusal has to travel through the task: it is thrown where the result is awaited.
    EXPECT_THROW(awaitTask(documentPdf(bad, QStringLiteral("Shop"))), DomainError);
}

} // namespace
