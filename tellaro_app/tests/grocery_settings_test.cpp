/*
 * Tests the card that switches grocery mode on and sets its options, driving it both through
 * save() and through its own widgets. Each test builds the card over one controller, a document
 * archive rooted in the test's folders and a recording printing service, then compares the card's
 * widgets with the controller's state. The test ticket is followed further, from its on-screen
 * preview to the text of the PDF it writes. The last test feeds invalid shop details and expects a
 * message instead of an exception.
 */
#include "tellaro_app/screens/documents/grocery_settings.h"

#include "controller_fixture.h"
#include "pdf_test_tools.h"
#include "recording_printing_service.h"
#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tlr_pos_offline/document_archive.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

class GrocerySettingsTest : public ControllerTest {
protected:
    // The card receives raw pointers to the fixture's archive and printing service, so it must be
    // destroyed before them. A second call replaces the archive, so a card made earlier must be
    // gone by then.
    std::unique_ptr<GrocerySettingsCard> card() {
        archive = std::make_unique<DocumentArchive>([this] { return path(QStringLiteral("docs")); },
                                                    [this] { return path(QStringLiteral("support2")); });
        DocumentActionsSeams seams;
        seams.archive = archive.get();
        seams.printing = &printing;
        auto made = std::make_unique<GrocerySettingsCard>(make(), nullptr, seams);
        made->show();
        return made;
    }

    std::unique_ptr<DocumentArchive> archive;
    RecordingPrintingService printing;
};

TEST_F(GrocerySettingsTest, ModeSwitchShowsAndHidesItsSettings) {
    auto c = card();
    auto* enable = c->findChild<QCheckBox*>(QStringLiteral("grocery-enable"));
    auto* settings = c->findChild<QWidget*>(QStringLiteral("grocery-mode-settings"));
    ASSERT_NE(enable, nullptr);
    EXPECT_FALSE(enable->isChecked());
    EXPECT_TRUE(settings->isHidden());

    // The three arguments are mode, scan increments and paper width. Passing nullopt leaves a
    // setting as it was: the width saved as 58 below is still 58 after the increments are saved.
    awaitTask(c->save(true, std::nullopt, std::nullopt));
    EXPECT_TRUE(controller->groceryEnabled());
    EXPECT_TRUE(enable->isChecked());
    EXPECT_FALSE(settings->isHidden());
    EXPECT_FALSE(c->findChild<QLabel*>(QStringLiteral("grocery-update-notice"))->isHidden())
        << "a server without grocery_receipts gets the update notice";
    // The width box carries the current width in its object name, so it is looked up again after
    // each change instead of being kept in a pointer.
    ASSERT_NE(c->findChild<QComboBox*>(QStringLiteral("grocery-width-80")), nullptr);

    awaitTask(c->save(std::nullopt, std::nullopt, 58));
    EXPECT_EQ(controller->groceryPaperWidth(), 58);
    EXPECT_NE(c->findChild<QComboBox*>(QStringLiteral("grocery-width-58")), nullptr);
    EXPECT_EQ(c->findChild<QComboBox*>(QStringLiteral("grocery-width-58"))->currentText(), QStringLiteral("58 mm"));

    awaitTask(c->save(std::nullopt, true, std::nullopt));
    EXPECT_TRUE(controller->groceryScanIncrements());
    EXPECT_TRUE(c->findChild<QCheckBox*>(QStringLiteral("grocery-increments"))->isChecked());

    // Connected only now, so that messages from the earlier successful saves cannot enter the list
    // compared below.
    QStringList messages;
    QObject::connect(c.get(), &GrocerySettingsCard::messageShown, c.get(), [&](const QString& m) { messages << m; });
    // 70 is neither 58 nor 80: the save reports the message and the stored width stays 58.
    awaitTask(c->save(std::nullopt, std::nullopt, 70));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Choisissez un ticket de 58 ou 80 mm.")});
    EXPECT_EQ(controller->groceryPaperWidth(), 58);

    // A real click gives the test no task to await, so it polls the controller until the change
    // has arrived.
    enable->click();
    ASSERT_TRUE(waitUntil([&] { return !controller->groceryEnabled(); }));
    EXPECT_TRUE(settings->isHidden()) << "turning the mode off hides its settings at once";
}

TEST_F(GrocerySettingsTest, TestTicketIsTheSampleAndSavesAsTestImpression) {
    auto c = card();
    awaitTask(c->save(true, std::nullopt, std::nullopt));
    QDialog* dialog = c->openTestDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Ticket de test — aucune vente enregistrée"));
    auto* preview = dialog->findChild<GroceryReceiptPreview*>();
    ASSERT_NE(preview, nullptr);
    settleEvents();
    EXPECT_EQ(preview->width(), GroceryReceiptPreview::stripWidth) << "the test ticket is as wide as the roll";
    const GroceryReceiptPreview expected(sampleGroceryReceipt(controller->shopName(), controller->businessDetails()),
                                         controller->shopName());
    auto textsOf = [](const QWidget& w) {
        QStringList out;
        for (const QLabel* l : w.findChildren<QLabel*>()) {
            out << l->text();
        }
        return out;
    };
    QStringList shown = textsOf(*preview);
    QStringList wanted = textsOf(expected);
    // Equal sizes are required first, because the same index is removed from both lists below.
    ASSERT_EQ(shown.size(), wanted.size());
    // The date row is the time of each call.
    const int date = wanted.indexOf(QStringLiteral("Date")) + 1;
    // The value is the label right after the "Date" heading. Its text may differ between the two
    // receipts, built at different moments, so it is dropped from both lists before comparing.
    shown.removeAt(date);
    wanted.removeAt(date);
    EXPECT_EQ(shown, wanted);

    auto* actions = dialog->findChild<DocumentActions*>();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->isRollReceipt());
    EXPECT_EQ(actions->rollWidth(), 80);
    awaitTask(actions->run(false));
    const QString file = path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/Factures/TEST-IMPRESSION.pdf");
    ASSERT_TRUE(QFileInfo::exists(file));
    QFile pdf(file);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    // The PDF is read back as text, which proves that the sample's lines reached the saved file
    // and not just the preview.
    const QString text = normalised(pdfText(pdf.readAll()));
    EXPECT_TRUE(text.contains(QStringLiteral("Lait en poudre (1 kg)")));
    EXPECT_TRUE(text.contains(QStringLiteral("12 200 FCFA")));
    dialog->findChild<QPushButton*>(QStringLiteral("grocery-test-close"))->click();
}

TEST_F(GrocerySettingsTest, ABrokenBusinessProfileIsTheCardsErrorNotAnEscapingException) {
    auto c = card();
    awaitTask(c->save(true, std::nullopt, std::nullopt));
    QStringList messages;
    QObject::connect(c.get(), &GrocerySettingsCard::messageShown, c.get(), [&](const QString& m) { messages << m; });
    const struct {
        const char* name;
        // 201 letters is one over the limit of 200, while the second row is short but holds the
        // unprintable character 1.
        json data;
    } rows[] = {
        {"legal name over 200 characters", {{"legal_name", std::string(201, 'A')}}},
        {"control character", {{"legal_name", "Boutique\x01"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        messages.clear();
        // The bad profile is put straight into the controller, and the error has to surface when
        // the button reads it.
        StoreControllerTestAccess::setBootstrap(*controller, {{"business_profile", {{"data", row.data}}}});
        auto* test = c->findChild<QPushButton*>(QStringLiteral("grocery-test-print"));
        ASSERT_NE(test, nullptr);
        EXPECT_NO_THROW(test->click());
        EXPECT_EQ(messages, QStringList{QStringLiteral("Coordonnée de boutique invalide ou trop longue.")});
        // No dialog may be left behind, not even a hidden one, since findChild also finds hidden
        // children.
        EXPECT_EQ(c->findChild<QDialog*>(QStringLiteral("grocery-test-dialog")), nullptr);
    }
}

} // namespace
