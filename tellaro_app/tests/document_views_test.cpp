/*
 * Builds the on-screen forms of the documents and reads them back: the professional invoice with
 * its QR code and shop footer, the preview of the roll ticket, and the settings card for folders
 * and printer. The view tests take a sample JSON document, change a few keys, construct the widget
 * and find its labels by object name. A malformed document is expected to throw a DomainError from
 * the constructor. The language is global state that the tests share: French is assumed, and a
 * test that changes it must put it back. The card tests use a fixture with a real archive in a
 * temporary folder and a folder chooser that answers at once.
 */
#include "pdf_test_tools.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_app/screens/documents/document_settings.h"
#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tellaro_app/screens/documents/invoice_qr.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/document_archive.h"

#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Selects a language for the lifetime of the object, so a test that ends early cannot leave it
// behind. The end of the scope goes back to French, not to the language that was active before, so
// scopes for other languages must not be nested.
class LanguageScope {
public:
    explicit LanguageScope(AppLanguage language) {
        AppStrings::loadNow();
        AppStrings::select(language);
    }
    ~LanguageScope() { AppStrings::select(AppLanguage::fr); }
};

// The texts of the view's labels, in the order they were made.
QStringList texts(const QWidget& view) {
    QStringList out;
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        // The views are mostly never shown, and isVisible() would then be false for every label.
        // isHidden() is true just for labels that were hidden explicitly, which is the difference
        // wanted here.
        if (!label->isHidden()) {
            out << label->text();
        }
    }
    return out;
}

// Reads each total row as a label and value pair, in the order of the rows. Comparing the whole
// list finds an extra or misplaced row as well as a wrong amount.
std::vector<std::pair<QString, QString>> totals(const QWidget& view) {
    std::vector<std::pair<QString, QString>> out;
    for (const QWidget* row : view.findChildren<QWidget*>(QStringLiteral("invoice-total"))) {
        out.emplace_back(row->findChild<QLabel*>(QStringLiteral("invoice-total-label"))->text(),
                         row->findChild<QLabel*>(QStringLiteral("invoice-total-value"))->text());
    }
    return out;
}

// A sale paid in part. The lines add up: 1 × 10000 + 2.5 × 1000 = 12500, of which 10000 is paid,
// leaving 2500. It is consolidated, so no status line is due, and three identifiers on the first
// line test the designation cell.
json sale() {
    return {
        {"document_type", "stock_sale"},
        {"receipt_number", "TL-ABC-00000001"},
        {"occurred_at", "2024-03-05T08:07:00Z"},
        {"customer_name", "Moussa"},
        {"customer_phone", "+226 70 11 22 33"},
        {"total_xof", 12500},
        {"paid_xof", 10000},
        {"change_xof", 0},
        {"payment_status", "partial"},
        {"status", "consolidated"},
        {"business_profile",
         {{"legal_name", "Awa Distribution SARL"},
          {"address", "Rue 12, Ouagadougou"},
          {"rccm", "BF-OUA-2020-B-1"},
          {"ifu", "00012345X"}}},
        {"lines",
         json::array({{{"name", "Téléphone Tecno"},
                       {"quantity_milli", 1000},
                       {"unit_price_xof", 10000},
                       {"total_xof", 10000},
                       {"unit_identifiers", {"IMEI-1", "IMEI-2", "IMEI-3"}}},
                      {{"name", "Savon"}, {"quantity_milli", 2500}, {"unit_price_xof", 1000}, {"total_xof", 2500}}})}};
}

// An offer with consistent sums: 10000 − 500 = 9500, the tax of 1800 basis points (18 %) on it is
// 1710, and 9500 + 1710 = 11210. The fees are 0 so that their row can be seen to stay away. There
// is no status key.
json proforma() {
    return {{"document_type", "proforma"},
            {"number", "PF-2024-0007"},
            {"issue_date", "2024-03-01"},
            {"valid_until", "2024-03-31"},
            {"customer_name", "Société Kaboré"},
            {"customer_address", "Zone 1, Bobo-Dioulasso"},
            {"customer_email", "achats@kabore.example"},
            {"reference", "BC-77"},
            {"subject", "Équipement du magasin"},
            {"payment_terms", "30 jours"},
            {"delivery_terms", "Sous 8 jours"},
            {"notes", "Prix ferme"},
            {"subtotal_xof", 10000},
            {"discount_xof", 500},
            {"fees_xof", 0},
            {"tax_basis_points", 1800},
            {"tax_xof", 1710},
            {"total_xof", 11210},
            {"payments", json::array({{{"created_at", "2024-03-02T10:00:00Z"},
                                       {"method", "mobile_money"},
                                       {"amount_xof", 1000},
                                       {"reference", "OM-1"}}})},
            {"lines",
             json::array(
                 {{{"name", "Ciment"}, {"quantity_milli", 1000}, {"unit_price_xof", 10000}, {"total_xof", 10000}}})}};
}

// A widget cannot be copied, hence the pointer. When the result is used as a temporary, it is
// deleted at the end of the full expression, so texts may be kept from it but not pointers to its
// labels.
std::unique_ptr<ProfessionalInvoice> view(const json& document, const QString& shop = QStringLiteral("Caisse Awa")) {
    return std::make_unique<ProfessionalInvoice>(document, shop);
}

// The line a sale must show while it is not consolidated, and also when it has no status at all.
const QString pendingText =
    QStringLiteral("Document conservé sur cette caisse ; synchronisation avec le serveur local en attente.");

TEST(ProfessionalInvoiceView, StatusLineReadsOnlyTheStatus) {
    struct Row {
        const char* name;
        json status;
        // A null in either status field of a row means that the key is left out of the document,
        // not that it is written as null.
        json localStatus;
        // No value means that the label must not exist, which is stricter than an empty text.
        std::optional<QString> shown;
    } rows[] = {
        {"no status", nullptr, nullptr, pendingText},
        {"local status is not read", nullptr, "consolidated", pendingText},
        {"recorded_local", "recorded_local", nullptr, pendingText},
        {"awaiting_server", "awaiting_server", nullptr, pendingText},
        {"consolidated", "consolidated", nullptr, std::nullopt},
        {"rejected without reason", "rejected", nullptr,
         QStringLiteral("Document à examiner : rapprochement nécessaire")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json doc = sale();
        // The sample is consolidated. Without this the rows for a document with no status would
        // never be tested.
        doc.erase("status");
        if (!row.status.is_null()) {
            doc["status"] = row.status;
        }
        if (!row.localStatus.is_null()) {
            doc["local_status"] = row.localStatus;
        }
        const auto v = view(doc);
        const QLabel* status = v->findChild<QLabel*>(QStringLiteral("invoice-status"));
        if (row.shown) {
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->text(), *row.shown);
        } else {
            EXPECT_EQ(status, nullptr);
        }
    }
    // A conflict that brings its own reason shows that reason after the colon; the rejected row
    // above has none and falls back to a general text.
    json conflict = sale();
    conflict["status"] = "conflict_review";
    conflict["reconciliation_error"] = "Stock insuffisant";
    EXPECT_EQ(view(conflict)->findChild<QLabel*>(QStringLiteral("invoice-status"))->text(),
              QStringLiteral("Document à examiner : Stock insuffisant"));
    // The same absence of a status that makes a sale look pending gives a pro forma no status line
    // at all.
    json pf = proforma();
    pf.erase("status");
    EXPECT_EQ(view(pf)->findChild<QLabel*>(QStringLiteral("invoice-status")), nullptr);
}

TEST(ProfessionalInvoiceView, SaleHeaderRecipientLinesAndTotals) {
    const auto v = view(sale());
    const QStringList shown = texts(*v);
    // These must each match a whole label. "2.5" is the quantity of 2500 thousandths, and the tax
    // number keeps its leading zeros because it is handled as text.
    for (const QString& expected :
         {QStringLiteral("Awa Distribution SARL"), QStringLiteral("Rue 12, Ouagadougou"),
          QStringLiteral("RCCM : BF-OUA-2020-B-1"), QStringLiteral("IFU : 00012345X"), QStringLiteral("FACTURE"),
          QStringLiteral("TL-ABC-00000001"), QStringLiteral("FACTURÉ À"), QStringLiteral("Moussa"),
          QStringLiteral("Téléphone : +226 70 11 22 33"), QStringLiteral("2.5"), QStringLiteral("10 000 FCFA"),
          QStringLiteral("Merci de votre confiance.")}) {
        EXPECT_TRUE(shown.contains(expected)) << expected.toStdString();
    }
    // On the invoice the RCCM number stands before the IFU number; the roll ticket further down
    // has them the other way round.
    EXPECT_LT(shown.indexOf(QStringLiteral("RCCM : BF-OUA-2020-B-1")),
              shown.indexOf(QStringLiteral("IFU : 00012345X")));
    // The last row is derived: 12500 − 10000 = 2500 still to pay.
    const std::vector<std::pair<QString, QString>> expectedTotals = {
        {QStringLiteral("Total"), QStringLiteral("12 500 FCFA")},
        {QStringLiteral("Payé"), QStringLiteral("10 000 FCFA")},
        {QStringLiteral("Reste à payer"), QStringLiteral("2 500 FCFA")}};
    EXPECT_EQ(totals(*v), expectedTotals) << "no change row for a change of 0";
    // "Reste à payer" is emphasised like the total.
    for (const QWidget* row : v->findChildren<QWidget*>(QStringLiteral("invoice-total"))) {
        const QLabel* value = row->findChild<QLabel*>(QStringLiteral("invoice-total-value"));
        // Of the three rows, the paid amount is the one in normal weight.
        const bool strong =
            row->findChild<QLabel*>(QStringLiteral("invoice-total-label"))->text() != QStringLiteral("Payé");
        EXPECT_EQ(value->font().weight(), strong ? QFont::ExtraBold : QFont::Normal);
    }
    // The identifiers stand inside the designation cell, in order.
    const QWidget* nameCell = v->findChildren<QWidget*>(QStringLiteral("invoice-line-name")).value(0);
    ASSERT_NE(nameCell, nullptr);
    QStringList ids;
    // The search starts at the cell and not at the view, which proves that the identifiers lie
    // inside it.
    for (const QLabel* id : nameCell->findChildren<QLabel*>(QStringLiteral("invoice-line-id"))) {
        ids << id->text();
    }
    EXPECT_EQ(ids, (QStringList{QStringLiteral("ID : IMEI-1"), QStringLiteral("ID : IMEI-2"),
                                QStringLiteral("ID : IMEI-3")}));
    // What the printed copy has and the screen does not: the payment state and the manual lines' source notes.
    for (const char* absent : {"Partiellement réglée", "Soldée", "Non réglée",
                               "Article hors stock · saisi manuellement", "Encaissé à l’émission :",
                               "Le paiement indiqué doit être vérifié avant confirmation "
                               "de l’encaissement."}) {
        // The labels are joined before the search, so a phrase is also found when it is only part
        // of a longer label.
        EXPECT_FALSE(shown.join(QLatin1Char('\n')).contains(QString::fromUtf8(absent))) << absent;
    }
}

TEST(ProfessionalInvoiceView, NamesAndPassingCustomer) {
    json doc = sale();
    // With neither a business profile nor a shop name in the document, the name passed by the
    // caller has to stand at the head.
    doc.erase("business_profile");
    doc["customer_name"] = "";
    const QStringList shown = texts(*view(doc, QStringLiteral("Caisse Awa")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Caisse Awa")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Client de passage")));
    // A shop name in the document takes the place of the caller's name.
    doc["shop_name"] = "Boutique Awa";
    // An empty name is replaced by the text for a passing customer, but blanks are not trimmed and
    // so count as a name.
    doc["customer_name"] = "   ";
    const QStringList named = texts(*view(doc));
    EXPECT_TRUE(named.contains(QStringLiteral("Boutique Awa")));
    EXPECT_FALSE(named.contains(QStringLiteral("Caisse Awa")));
    EXPECT_TRUE(named.contains(QStringLiteral("   "))) << "a name of spaces is shown unchanged";
}

TEST(ProfessionalInvoiceView, ProformaRowsAndLabels) {
    const auto v = view(proforma());
    // The fees of 0 have no row. The discount is shown with a minus sign although it is stored as
    // the positive number 500, and 1800 basis points read as 18 %.
    const std::vector<std::pair<QString, QString>> expectedTotals = {
        {QStringLiteral("Sous-total"), QStringLiteral("10 000 FCFA")},
        {QStringLiteral("Remise"), QStringLiteral("− 500 FCFA")},
        {QStringLiteral("Taxe ajoutée (18 %)"), QStringLiteral("1 710 FCFA")},
        {QStringLiteral("Total proposé"), QStringLiteral("11 210 FCFA")}};
    EXPECT_EQ(totals(*v), expectedTotals);
    const QStringList shown = texts(*v);
    // The last entry joins the parts of a payment in one label: time, method, amount and
    // reference. Dates are written day first, so 2024-03-02 becomes 02/03/2024.
    for (const QString& expected :
         {QStringLiteral("FACTURE PRO FORMA"), QStringLiteral("PF-2024-0007"), QStringLiteral("Émise le 01/03/2024"),
          QStringLiteral("Valable jusqu’au 31/03/2024"), QStringLiteral("DESTINATAIRE"),
          QStringLiteral("Zone 1, Bobo-Dioulasso"), QStringLiteral("achats@kabore.example"),
          QStringLiteral("Référence client : BC-77"), QStringLiteral("Objet : Équipement du magasin"),
          QStringLiteral("Conditions de paiement : 30 jours"), QStringLiteral("Livraison / exécution : Sous 8 jours"),
          QStringLiteral("Observations : Prix ferme"),
          QStringLiteral("02/03/2024 10:00 · Mobile money · 1 000 FCFA · Réf. OM-1")}) {
        EXPECT_TRUE(shown.contains(expected)) << expected.toStdString();
    }
    // An offer has no paid or remaining amount, even with a payment recorded. The e-mail address
    // and the notes appear too, but not under these captions.
    for (const QString& absent : {QStringLiteral("Payé"), QStringLiteral("Reste à payer"), QStringLiteral("Notes"),
                                  QStringLiteral("E-mail :")}) {
        EXPECT_FALSE(shown.join(QLatin1Char('\n')).contains(absent)) << absent.toStdString();
    }

    // The total is left at 11210 while discount and tax are set to 0. It is still shown as 11210:
    // the view prints the stored total and does not add it up again from the rows.
    json noExtras = proforma();
    noExtras["discount_xof"] = 0;
    noExtras["tax_basis_points"] = 0;
    // A null number marks an offer that has not been stored yet, and the view says so in its
    // place.
    noExtras["number"] = nullptr;
    // An empty reference removes both the caption and the separator before it, so the label ends
    // with the amount.
    noExtras["payments"] = json::array(
        {{{"created_at", "2024-03-02T10:00:00Z"}, {"method", "cash"}, {"amount_xof", 1000}, {"reference", ""}}});
    const auto plain = view(noExtras);
    const std::vector<std::pair<QString, QString>> plainTotals = {
        {QStringLiteral("Sous-total"), QStringLiteral("10 000 FCFA")},
        {QStringLiteral("Total proposé"), QStringLiteral("11 210 FCFA")}};
    EXPECT_EQ(totals(*plain), plainTotals);
    EXPECT_TRUE(texts(*plain).contains(QStringLiteral("Aperçu · non enregistré")));
    EXPECT_TRUE(texts(*plain).contains(QStringLiteral("02/03/2024 10:00 · Espèces · 1 000 FCFA")));

    // The screen's tax row follows the rate, so a rate with a zero tax shows a row of 0 FCFA.
    json zeroTax = proforma();
    // Only the amount is cleared, the rate stays at 18 %. The tax row is the third one, index 2,
    // after the subtotal and the discount.
    zeroTax["tax_xof"] = 0;
    EXPECT_EQ(totals(*view(zeroTax))[2],
              std::make_pair(QStringLiteral("Taxe ajoutée (18 %)"), QStringLiteral("0 FCFA")));
}

TEST(ProfessionalInvoiceView, MalformedDocumentsShowNothing) {
    struct Row {
        const char* name;
        // Applied to a fresh, valid sale, so each row contains one fault and the error code can be
        // traced to it.
        std::function<void(json&)> change;
        std::string code;
    } rows[] = {
        {"line not a map", [](json& d) { d["lines"][0] = "x"; }, "invalid_json"},
        // Valid lines under keys: an object is not a list, even when each of its values reads as a line.
        {"lines an object",
         [](json& d) {
             d["lines"] = json{{"a", d["lines"][0]}};
         },
         "invalid_json"},
        {"payments an object",
         [](json& d) {
             d["payments"] = json{{"a", d["payments"][0]}};
         },
         "invalid_json"},
        {"quantity 0", [](json& d) { d["lines"][0]["quantity_milli"] = 0; }, "invalid_quantity"},
        {"payment not a map", [](json& d) { d["payments"] = json::array({1}); }, "invalid_json"},
        {"bad store link",
         [](json& d) {
             // The address of the shop is checked while the invoice is built; a scheme other than
             // the web ones refuses the whole document.
             d["platform_shop"] = {{"url", "ftp://x"}};
         },
         "invalid_store_url"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json doc = sale();
        row.change(doc);
        // Written out instead of using EXPECT_THROW because the error's code is compared as well.
        // The failure inside the block is recorded when the constructor returns normally.
        try {
            ProfessionalInvoice v(doc, QStringLiteral("Caisse"));
            ADD_FAILURE() << "built";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), row.code);
        }
    }
}

TEST(ProfessionalInvoiceView, MarketplaceFooterReplacesTheThanks) {
    json doc = sale();
    // A null address counts as no address, even with a name beside it: the thanks remain and no
    // footer is made.
    doc["platform_shop"] = {{"url", nullptr}, {"name", "Awa"}};
    auto plain = view(doc);
    EXPECT_NE(plain->findChild<QLabel*>(QStringLiteral("invoice-thanks")), nullptr);
    EXPECT_EQ(plain->findChild<PlatformInvoiceFooter*>(), nullptr);
    // Now there is an address but no name. The footer takes the place of the thanks and falls back
    // to a general caption for the shop.
    doc["platform_shop"] = {{"url", "HTTPS://Solbury.Example/awa"}};
    auto linked = view(doc);
    EXPECT_EQ(linked->findChild<QLabel*>(QStringLiteral("invoice-thanks")), nullptr);
    auto* footer = linked->findChild<PlatformInvoiceFooter*>();
    ASSERT_NE(footer, nullptr);
    // The scheme and the host come back in lower case, and the visible address below has the same
    // form, so text and QR code agree.
    EXPECT_EQ(footer->address(), QStringLiteral("https://solbury.example/awa"));
    EXPECT_EQ(footer->findChild<QLabel*>(QStringLiteral("platform-footer-name"))->text(),
              QStringLiteral("Notre boutique"));
    EXPECT_EQ(footer->findChild<QLabel*>(QStringLiteral("platform-footer-address"))->text(),
              QStringLiteral("https://solbury.example/awa"));
    EXPECT_EQ(footer->findChild<InvoiceQrCode*>()->size(), QSize(96, 96));
}

TEST(ProfessionalInvoiceView, TableKeeps580PixelsAndScrollsInANarrowDialog) {
    QWidget dialog;
    dialog.resize(500, 700);
    auto* layout = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    // The outer area fits the invoice to the narrow dialog. The width the table lacks must then be
    // made up by its own scroll area, not by moving the whole page sideways.
    scroll->setWidgetResizable(true);
    auto* v = new ProfessionalInvoice(sale(), QStringLiteral("Caisse"));
    // No parent is given because setWidget() makes the scroll area the owner.
    scroll->setWidget(v);
    layout->addWidget(scroll);
    dialog.show();
    // Sizes are read only after the event loop has run, since the layouts settle when the dialog
    // is shown.
    spinEventLoop(std::chrono::milliseconds(50));
    auto* table = v->findChild<QWidget*>(QStringLiteral("invoice-lines"));
    auto* tableScroll = v->findChild<QScrollArea*>(QStringLiteral("invoice-lines-scroll"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->width(), ProfessionalInvoice::minimumTableWidth);
    // The opening is narrower than the table and the scroll bar has room to move; together these
    // show that the table was not squeezed and that its hidden part can be reached.
    EXPECT_LT(tableScroll->viewport()->width(), ProfessionalInvoice::minimumTableWidth);
    EXPECT_GT(tableScroll->horizontalScrollBar()->maximum(), 0);
}

// Lets the widget take its preferred size, shows it, waits for the layout and stores a picture.
// The test fails if the picture cannot be written; its appearance is left for a person to judge.
void saveShot(QWidget& widget, const QString& name) {
    widget.adjustSize();
    widget.show();
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_TRUE(widget.grab().save(artifactDir() + QLatin1Char('/') + name));
}

TEST(ProfessionalInvoiceView, ScreenshotsInFrenchAndArabic) {
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        // Stands before the widgets are made, because their texts are chosen in the language
        // active at that moment.
        LanguageScope scope(language);
        QWidget page;
        page.setFixedWidth(820);
        page.setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        // A plain widget does not paint its palette colour unless told to. With this and the white
        // palette, the picture looks like paper and not like the desktop theme.
        page.setAutoFillBackground(true);
        QPalette white = page.palette();
        white.setColor(QPalette::Window, Qt::white);
        page.setPalette(white);
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(24, 24, 24, 24);
        json doc = sale();
        // The changed status and the shop link bring the pending line and the footer into the
        // picture, which the plain sample would not show.
        doc["status"] = "recorded_local";
        doc["platform_shop"] = {{"url", "https://solbury.example/awa"}, {"name", "Awa sur Solbury"}};
        layout->addWidget(new ProfessionalInvoice(doc, QStringLiteral("Caisse Awa")));
        saveShot(page, language == AppLanguage::ar ? QStringLiteral("invoice-view-ar.png")
                                                   : QStringLiteral("invoice-view-fr.png"));
    }
}

TEST(InvoiceQr, LevelMOfTheNormalisedAddress) {
    const pdf::QrMatrix shown = invoiceQr(QStringLiteral("HTTPS://Solbury.Example/awa"));
    // Encodes the lower-case address directly and compares every module, so both the normalising
    // and the correction level are tested.
    const pdf::QrMatrix expected = pdf::encodeQr("https://solbury.example/awa", pdf::QrLevel::M);
    EXPECT_EQ(shown.size, expected.size);
    EXPECT_EQ(shown.dark, expected.dark);
    // Shows that level L gives a different pattern for this address. Otherwise the equality above
    // would say nothing about the level.
    EXPECT_NE(shown.dark, pdf::encodeQr("https://solbury.example/awa", pdf::QrLevel::L).dark);
    // An empty address, a wrong scheme and a host with a blank must be refused with the same code
    // instead of giving a QR code that leads nowhere.
    for (const QString& bad : {QString(), QStringLiteral("ftp://x.example"), QStringLiteral("https://a b.example")}) {
        try {
            invoiceQr(bad);
            ADD_FAILURE() << bad.toStdString();
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_store_url");
        }
    }
}

TEST(InvoiceQr, ModulesOfA25By25CodeIn96Pixels) {
    QrPainter painter(QStringLiteral("https://solbury.bf/awa")); // 22 bytes: version 2 at level M
    ASSERT_EQ(painter.matrix().size, 25);
    // The 25 modules get a quiet zone of 4 on either side: 25 + 2 × 4 = 33, so a module is 96 /
    // 33, about 2.91 pixels wide.
    EXPECT_DOUBLE_EQ(painter.moduleSide(QSizeF(96, 96)), 96.0 / 33.0);
    EXPECT_DOUBLE_EQ(painter.moduleSide(QSizeF(200, 96)), 96.0 / 33.0) << "the shorter side rules";
    // Compares addresses, not contents: the second call must return the very same matrix, not an
    // equal one encoded again.
    EXPECT_EQ(&painter.matrix(), &painter.matrix()) << "made once";
    // The pixels of a new image are uninitialised, so the white of the quiet zone has to be
    // painted by the code under test.
    QImage image(96, 96, QImage::Format_RGB32);
    QPainter p(&image);
    painter.paint(p, QSizeF(96, 96));
    // Drawing is finished before the pixels are read.
    p.end();
    // The quiet zone is 4 × 2.91 = 11.6 pixels wide, so pixel 5 lies well inside it. Module 0
    // covers about 11.6 to 14.5, and pixel 13 is near its middle, away from blurred edges.
    const qreal s = 96.0 / 33.0;
    // The quiet zone is white; the finder pattern's corner module (row 0, column 0) is black.
    EXPECT_EQ(image.pixelColor(int(2 * s), int(2 * s)), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(int(4 * s + s / 2), int(4 * s + s / 2)), QColor(Qt::black));
    // Two painters for the same address are equal for drawing even though they are separate
    // objects; just a new address asks for a repaint.
    EXPECT_FALSE(painter.shouldRepaint(QrPainter(QStringLiteral("https://solbury.bf/awa"))));
    EXPECT_TRUE(painter.shouldRepaint(QrPainter(QStringLiteral("https://solbury.bf/other"))));

    InvoiceQrCode code(QStringLiteral("https://solbury.bf/awa"), 96);
    EXPECT_EQ(code.accessibleName(), QStringLiteral("QR code de la boutique Solbury : https://solbury.bf/awa"));
    // Keeps the location of the matrix. If setData() encoded the same address again, the matrix
    // would be replaced and the comparison below could notice it.
    const pdf::QrMatrix* before = &code.painter().matrix();
    code.setData(QStringLiteral("https://solbury.bf/awa"));
    EXPECT_EQ(&code.painter().matrix(), before) << "the same address keeps its code";
}

TEST(PlatformFooter, NothingWithoutAnAddress) {
    // A missing address and an empty one are treated alike: the footer hides itself and creates no
    // child widgets, so it takes no room on the invoice.
    for (const json& shop : {json{{"name", "Awa"}}, json{{"url", ""}}}) {
        PlatformInvoiceFooter footer(shop);
        EXPECT_FALSE(footer.address().has_value());
        EXPECT_TRUE(footer.isHidden());
        EXPECT_EQ(footer.findChildren<QWidget*>().size(), 0);
    }
    // Holds for the rest of the test. The expected caption is looked up in the English catalogue
    // by its French text, which serves as the key.
    LanguageScope english(AppLanguage::en);
    PlatformInvoiceFooter footer(json{{"url", "https://solbury.bf/awa"}});
    EXPECT_EQ(footer.findChild<QLabel*>(QStringLiteral("platform-footer-name"))->text(),
              AppStrings::catalog(AppLanguage::en).value(QStringLiteral("Notre boutique")));
}

// ---- Roll preview ----

std::vector<std::pair<QString, QString>> rows(const QWidget& preview) {
    // Pairs label and value for every row of the roll, in order. Article quantities, totals and
    // payment rows share one object name, so they all end up in this list.
    std::vector<std::pair<QString, QString>> out;
    for (const QWidget* row : preview.findChildren<QWidget*>(QStringLiteral("grocery-row"))) {
        out.emplace_back(row->findChild<QLabel*>(QStringLiteral("grocery-row-label"))->text(),
                         row->findChild<QLabel*>(QStringLiteral("grocery-row-value"))->text());
    }
    return out;
}

// Used both as input for the sample ticket and as the expected profile inside it, so a changed
// value stays consistent between the tests.
json businessDetails() {
    return {{"legal_name", "Épicerie Awa"},
            {"address", "Rue 12"},
            {"phone", "+226 70 00 00 00"},
            {"rccm", "BF-OUA-1"},
            {"ifu", "00012345X"}};
}

TEST(GroceryPreview, TestTicketMatchesTheSample) {
    const json ticket = sampleGroceryReceipt(QStringLiteral("Caisse Awa"), businessDetails());
    // The second name is deliberately different from the ticket's own details, which must win.
    GroceryReceiptPreview preview(ticket, QStringLiteral("Autre"));
    EXPECT_EQ(preview.width(), 340);
    const auto shownRows = rows(preview);
    // The sample carries the current time, so its date cannot be written down here. It is taken
    // from the preview, checked for not being empty and put into the expected rows.
    const QString date = shownRows[1].second;
    EXPECT_FALSE(date.isEmpty());
    // The amounts follow from each other: 7000 + 2200 + 3000 = 12200, and 15000 − 12200 = 2800 in
    // change. Unit prices are printed without grouping or currency, unlike the amounts.
    const std::vector<std::pair<QString, QString>> expected = {
        {QStringLiteral("Reçu n°"), QStringLiteral("TEST-IMPRESSION")},
        {QStringLiteral("Date"), date},
        {QStringLiteral("2 × 3500"), QStringLiteral("7 000 FCFA")},
        {QStringLiteral("1 × 2200"), QStringLiteral("2 200 FCFA")},
        {QStringLiteral("3 × 1000"), QStringLiteral("3 000 FCFA")},
        {QStringLiteral("TOTAL À PAYER"), QStringLiteral("12 200 FCFA")},
        {QStringLiteral("Paiement"), QStringLiteral("Espèces")},
        {QStringLiteral("Montant reçu"), QStringLiteral("15 000 FCFA")},
        {QStringLiteral("Monnaie rendue"), QStringLiteral("2 800 FCFA")}};
    EXPECT_EQ(shownRows, expected);
    const QStringList shown = texts(preview);
    EXPECT_TRUE(shown.contains(QStringLiteral("TEST D’IMPRESSION")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Épicerie Awa")));
    // On the roll the IFU number comes first, the reverse of the invoice.
    EXPECT_LT(shown.indexOf(QStringLiteral("IFU : 00012345X")), shown.indexOf(QStringLiteral("RCCM : BF-OUA-1")));
    // The test ticket counts as settled, so neither of the two warnings may appear on it.
    EXPECT_FALSE(shown.contains(QStringLiteral("Document à vérifier avant encaissement définitif.")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Paiement à vérifier")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Merci de votre visite et à bientôt !")));
}

TEST(GroceryPreview, SampleTicketHasExactlyItsKeys) {
    const json a = sampleGroceryReceipt(QStringLiteral("Caisse Awa"), businessDetails());
    QStringList keys;
    for (const auto& [key, value] : a.items()) {
        keys << QString::fromStdString(key);
    }
    // Both lists are sorted, so the check concerns which keys exist and not their order. A key
    // that is added or dropped fails the test.
    keys.sort();
    QStringList expected{"document_type",  "receipt_mode",   "shop_name",     "business_profile",  "receipt_number",
                         "occurred_at",    "cashier_name",   "customer_name", "customer_phone",    "status",
                         "payment_method", "payment_status", "total_xof",     "cash_tendered_xof", "collected_xof",
                         "change_xof",     "lines"};
    expected.sort();
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(a["document_type"], "print_test");
    EXPECT_EQ(a["receipt_mode"], "grocery");
    EXPECT_EQ(a["business_profile"], businessDetails());
    // Two units in thousandths at 3500 make 7000, the same line the preview shows as "2 × 3500".
    EXPECT_EQ(a["lines"][0], (json{{"name", "Lait en poudre (1 kg)"},
                                   {"quantity_milli", 2000},
                                   {"unit_price_xof", 3500},
                                   {"total_xof", 7000}}));
    const QString occurred = QString::fromStdString(a["occurred_at"].get<std::string>());
    // The time is valid ISO text without a UTC mark or an offset, which means it is read as local
    // time.
    EXPECT_TRUE(QDateTime::fromString(occurred, Qt::ISODateWithMs).isValid());
    EXPECT_FALSE(occurred.endsWith(QLatin1Char('Z')) || occurred.contains(QLatin1Char('+')));
}

TEST(GroceryPreview, PaymentStatusAndAmounts) {
    // Starts from the cash sample with an empty profile and turns it into a card sale whose
    // payment is not verified yet.
    json card = sampleGroceryReceipt(QStringLiteral("Caisse"), json::object());
    card["document_type"] = "stock_sale";
    card["payment_method"] = "card";
    card["payment_status"] = "pending_verification";
    // The lines still add up to 12200. The preview must show 999, because it prints the stored
    // total.
    card["total_xof"] = 999;
    GroceryReceiptPreview byCard(card, QStringLiteral("Caisse"));
    const auto cardRows = rows(byCard);
    // Counted from the end: a card sale has no rows for money received or change, although the
    // sample's amounts are still in the document, so the payment method comes last.
    EXPECT_EQ(cardRows[cardRows.size() - 2],
              std::make_pair(QStringLiteral("TOTAL À PAYER"), QStringLiteral("999 FCFA")));
    EXPECT_EQ(cardRows.back(), std::make_pair(QStringLiteral("Paiement"), QStringLiteral("Carte")));
    EXPECT_TRUE(texts(byCard).contains(QStringLiteral("Paiement à vérifier")));
    EXPECT_TRUE(texts(byCard).contains(QStringLiteral("TICKET DE CAISSE")));
    EXPECT_EQ(groceryAmount(1000000), QStringLiteral("1 000 000 FCFA"));

    struct Row {
        const char* name;
        json status;
        json localStatus;
        bool warned;
    } statuses[] = {{"local status only", nullptr, "recorded_local", true},
                    {"awaiting server", "awaiting_server", nullptr, true},
                    {"consolidated", "consolidated", "recorded_local", false}};
    for (const Row& row : statuses) {
        SCOPED_TRACE(row.name);
        json doc = card;
        doc.erase("status");
        if (!row.status.is_null()) {
            doc["status"] = row.status;
        }
        if (!row.localStatus.is_null()) {
            doc["local_status"] = row.localStatus;
        }
        // The preview is a temporary that lives to the end of the expression, long enough for its
        // texts to be copied and searched.
        EXPECT_EQ(texts(GroceryReceiptPreview(doc, QStringLiteral("C")))
                      .contains(QStringLiteral("Document à vérifier avant encaissement définitif.")),
                  row.warned);
    }
}

// Older cash sales have no "cash_tendered_xof": the preview reads what the printed roll reads.
TEST(GroceryPreview, CashReceivedFallsBackToCollectedPlusChange) {
    json older = sampleGroceryReceipt(QStringLiteral("Caisse"), json::object());
    older["document_type"] = "stock_sale";
    older.erase("cash_tendered_xof");
    // 12200 collected + 2800 change = 15000, the note the customer must have handed over.
    EXPECT_EQ(groceryCashReceived(older), 15000);
    // The change is the last row, so the amount received is the one before it.
    const auto shown = rows(GroceryReceiptPreview(older, QStringLiteral("Caisse")));
    EXPECT_EQ(shown[shown.size() - 2], std::make_pair(QStringLiteral("Montant reçu"), QStringLiteral("15 000 FCFA")));
    // A null is handled like an absent key and uses the same sum.
    older["cash_tendered_xof"] = nullptr;
    EXPECT_EQ(groceryCashReceived(older), 15000);
    // A stored amount has priority, even though the sum of the other two would still give 15000.
    older["cash_tendered_xof"] = 20000;
    EXPECT_EQ(groceryCashReceived(older), 20000);
}

TEST(GroceryPreview, MalformedTicketsShowNothing) {
    json doc = sampleGroceryReceipt(QStringLiteral("Caisse"), json::object());
    // One bad line is enough to refuse the whole ticket; the valid lines around it are not shown
    // on their own.
    doc["lines"][1] = 5;
    EXPECT_THROW(GroceryReceiptPreview(doc, QStringLiteral("C")), DomainError);
    // Valid lines under keys: an object is not a list, even when each of its values reads as a line.
    doc = sampleGroceryReceipt(QStringLiteral("Caisse"), json::object());
    doc["lines"] = json{{"first", doc["lines"][0]}};
    try {
        GroceryReceiptPreview preview(doc, QStringLiteral("C"));
        ADD_FAILURE() << "lines given as an object were shown";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "invalid_json");
    }
    doc = sampleGroceryReceipt(QStringLiteral("Caisse"), json::object());
    // A whole number of the right type that is too large. It is refused for its range, so the code
    // differs from the one for a malformed line.
    doc["lines"][0]["quantity_milli"] = 9000000001LL;
    try {
        GroceryReceiptPreview preview(doc, QStringLiteral("C"));
        ADD_FAILURE();
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "invalid_quantity");
    }
}

TEST(GroceryPreview, ScreenshotsInFrenchAndArabic) {
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        LanguageScope scope(language);
        GroceryReceiptPreview preview(sampleGroceryReceipt(QStringLiteral("Caisse Awa"), businessDetails()),
                                      QStringLiteral("Caisse Awa"));
        // The direction is set on the preview itself, so the Arabic picture shows the rows
        // mirrored.
        preview.setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        saveShot(preview, language == AppLanguage::ar ? QStringLiteral("roll-preview-ar.png")
                                                      : QStringLiteral("roll-preview-fr.png"));
    }
}

// ---- Document settings card ----

class DocumentSettingsCardTest : public TempDirTest {
protected:
    // The archive writes below the test's temporary folder. It is not loaded here; the card is
    // refreshed in card() before a test reads its labels.
    DocumentSettingsCardTest()
        : archive([this] { return path(QStringLiteral("docs")); }, [this] { return path(QStringLiteral("support")); }) {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }

    // Returns a card whose labels are already filled in. It has no parent, so the caller owns it,
    // and it uses the fixture's archive and chooser.
    std::unique_ptr<DocumentSettingsCard> card() {
        DocumentSettingsSeams seams;
        seams.archive = &archive;
        // Forwards to a member coroutine for the same reason as in the printing tests: a lambda
        // coroutine would lose its captures once the lambda is gone.
        seams.folderChooser = [this](QPointer<QWidget>, QString start) -> QCoro::Task<std::optional<QString>> {
            return pickFolder(start);
        };
        auto made = std::make_unique<DocumentSettingsCard>(nullptr, seams);
        awaitTask(made->refresh());
        return made;
    }

    // Takes the path by value, since a reference could dangle across a suspension. Whether the
    // folder exists is noted at the moment of the call, because a later check could not tell if it
    // had been created in time.
    QCoro::Task<std::optional<QString>> pickFolder(QString start) {
        chooserStarts << start;
        startExisted = QDir(start).exists();
        co_return nextFolder;
    }

    // A hidden label reads as empty, so the tests can treat "not shown" and "no text" alike. The
    // label itself must exist.
    QString label(const DocumentSettingsCard& c, const char* name) {
        const QLabel* l = c.findChild<QLabel*>(QString::fromUtf8(name));
        return l->isHidden() ? QString() : l->text();
    }

    DocumentArchive archive;
    QStringList chooserStarts;
    bool startExisted = false;
    // Empty means that the user cancelled the folder dialog.
    std::optional<QString> nextFolder;
};

TEST_F(DocumentSettingsCardTest, DefaultsChosenFolderAndBack) {
    auto c = card();
    const QString tellaro = path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/");
    // Without a chosen folder, invoices and pro formas have two separate places below the
    // documents folder.
    EXPECT_EQ(label(*c, "document-invoice-folder"), tellaro + QStringLiteral("Factures"));
    EXPECT_EQ(label(*c, "document-proforma-folder"), tellaro + QStringLiteral("Proformas"));
    EXPECT_EQ(label(*c, "document-printer"), QStringLiteral("Imprimante physique par défaut du système"));
    EXPECT_TRUE(label(*c, "document-settings-error").isEmpty());

    // One chosen folder serves both kinds of document.
    nextFolder = path(QStringLiteral("chosen"));
    awaitTask(c->chooseFolder());
    // The dialog opens at the invoice folder in use at that time, not at the new one.
    EXPECT_EQ(chooserStarts, QStringList{tellaro + QStringLiteral("Factures")});
    EXPECT_TRUE(startExisted) << "the folder is created before the chooser opens";
    EXPECT_EQ(label(*c, "document-invoice-folder"), path(QStringLiteral("chosen")));
    EXPECT_TRUE(label(*c, "document-proforma-folder").isEmpty()) << "one path when both are the same";

    // Brings both default paths back, and the second label, hidden a moment ago, must appear
    // again.
    awaitTask(c->restoreDefaultFolders());
    EXPECT_EQ(label(*c, "document-invoice-folder"), tellaro + QStringLiteral("Factures"));
    EXPECT_EQ(label(*c, "document-proforma-folder"), tellaro + QStringLiteral("Proformas"));
}

TEST_F(DocumentSettingsCardTest, ErrorStaysAfterARefreshAndClearsOnTheNextSuccess) {
    auto c = card();
    // A relative path has no fixed meaning, so it is refused and an error is shown.
    nextFolder = QStringLiteral("relative/folder");
    awaitTask(c->chooseFolder());
    EXPECT_EQ(label(*c, "document-settings-error"), QStringLiteral("Choisissez un dossier valide."));
    EXPECT_EQ(c->errorText(), QStringLiteral("Choisissez un dossier valide."));
    // A refresh reads the settings again but says nothing about the failed attempt, so the error
    // has to stay in view.
    awaitTask(c->refresh());
    EXPECT_EQ(label(*c, "document-settings-error"), QStringLiteral("Choisissez un dossier valide."));
    nextFolder.reset(); // the chooser is cancelled: a success that changes nothing
    awaitTask(c->chooseFolder());
    EXPECT_TRUE(label(*c, "document-settings-error").isEmpty());
    // Neither the refused path nor the cancelled dialog has left a folder in the archive.
    EXPECT_FALSE(archive.folder().has_value());
}

TEST_F(DocumentSettingsCardTest, PrinterLineFollowsTheArchive) {
    auto c = card();
    // The printer is set in the archive without going through the card, as a print run does. The
    // card takes it over with the refresh that follows.
    awaitTask(archive.setPrinter(QStringLiteral("Caisse EPSON"), QStringLiteral("ipp://localhost/printers/EPSON")));
    awaitTask(c->refresh());
    EXPECT_EQ(label(*c, "document-printer"), QStringLiteral("Caisse EPSON"));
    // Unlike the change made directly in the archive, this goes through the card, which updates
    // its own label; no extra refresh is needed. The stored address must be gone as well.
    awaitTask(c->useDefaultPrinter());
    EXPECT_EQ(label(*c, "document-printer"), QStringLiteral("Imprimante physique par défaut du système"));
    EXPECT_FALSE(archive.printerUrl().has_value());
}

} // namespace
