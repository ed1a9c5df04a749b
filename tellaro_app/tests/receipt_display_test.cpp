// The receipt dialog: the view and title by receipt mode, the marketplace block it shows, its life with its
// window, a document the views refuse, saving and printing from it, and the payment and status wordings.
// Screenshots land in <build>/artifacts/documents.

#include "tellaro_app/screens/documents/receipt_display.h"

#include "pdf_test_tools.h"
#include "recording_printing_service.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/document_archive.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <memory>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Exercises the receipt dialog and its wording functions with small JSON documents and checks what
// a cashier would see and what reaches the disk and the printer. The fixture's open() starts
// showReceipt, keeps the returned task in a member and hands back the dialog it finds under the
// window. A test must close or delete that dialog before the next open(), since the dialog is
// looked up by type and the task is replaced. Saving and printing pass through seams() to an
// archive in the test's temporary folder and to a recording printing service. The tests without
// the fixture call receiptDocument, paymentLabel and saleStatus directly, on documents that need
// no window.
json invoice() {
    // Quantities are in thousandths: 2500 is 2.5 units, and 2.5 × 5000 gives the line's 12500.
    // That equals both the total and the paid amount, so nothing is left due. There is no change
    // key; a test that needs one adds it.
    return {
        {"document_type", "stock_sale"},
        {"receipt_mode", "standard"},
        {"receipt_number", "TL-ABC-00000007"},
        {"occurred_at", "2024-03-05T08:07:00Z"},
        {"customer_name", "Moussa Kaboré"},
        {"total_xof", 12500},
        {"paid_xof", 12500},
        {"payment_method", "cash"},
        {"payment_status", "confirmed"},
        {"status", "recorded_local"},
        {"lines",
         json::array(
             {{{"name", "Savon parfumé"}, {"quantity_milli", 2500}, {"unit_price_xof", 5000}, {"total_xof", 12500}}})}};
}

// A roll sale whose amounts agree: 2 × 1500 = 3000 collected, and 5000 tendered leaves 2000 of
// change, the figure the change test expects on screen. The money received stands under
// "collected_xof" here, not "paid_xof".
json ticket() {
    return {{"document_type", "stock_sale"},
            {"receipt_mode", "grocery"},
            {"receipt_number", "TL-9F2C-00000042"},
            {"occurred_at", "2024-03-05T08:07:00Z"},
            {"total_xof", 3000},
            {"collected_xof", 3000},
            {"cash_tendered_xof", 5000},
            {"change_xof", 2000},
            {"payment_method", "cash"},
            {"payment_status", "confirmed"},
            {"status", "consolidated"},
            {"lines",
             json::array(
                 {{{"name", "Riz local"}, {"quantity_milli", 2000}, {"unit_price_xof", 1500}, {"total_xof", 3000}}})}};
}

// Builds the value of a document's "platform_shop" key, also used for the block a caller passes
// beside the document.
json marketplace(const char* name, const char* url) {
    return {{"name", name}, {"url", url}};
}

// Holds everything a dialog borrows. The archive and the printing service are handed over as raw
// pointers, so the window, and the dialogs it owns, must be destroyed before them; the destructor
// sees to that explicitly.
class ReceiptDisplayTest : public TempDirTest {
protected:
    // The archive takes functions for its two folders, both inside the temporary directory.
    // Strings are loaded and French selected before a dialog is built, because the tests compare
    // the French wording literally.
    ReceiptDisplayTest()
        : archive([this] { return path(QStringLiteral("docs")); }, [this] { return path(QStringLiteral("support")); }) {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        awaitTask(archive.load());
        // The one printer on offer. The printing test picks no printer in the dialog and still
        // expects its job to carry this name.
        service.list = {printer(QStringLiteral("Caisse-80"), true)};
        window = std::make_unique<QWidget>();
        window->resize(1100, 800);
        auto* column = new QVBoxLayout(window.get());
        screen = new QWidget(window.get()); // a screen inside the window asks for the receipt
        column->addWidget(screen);
        window->show();
    }
    // Destroys the window while the archive and the service still exist, then returns the language
    // to French for later tests, as the selection outlives the fixture.
    ~ReceiptDisplayTest() override {
        window.reset();
        // Objects released with deleteLater wait for an event loop, and none is running here. The
        // null receiver flushes the pending deletions of all objects in this thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppStrings::select(AppLanguage::fr);
    }

    // Sets the two collaborators the tests observe and leaves the other members at their defaults.
    // The pointers are borrowed from the fixture.
    DocumentActionsSeams seams() {
        DocumentActionsSeams s;
        s.archive = &archive;
        s.printing = &service;
        return s;
    }

    // Opens the receipt from the screen; the dialog found on the window.
    ReceiptDialog* open(const json& document, std::optional<json> platformShop = std::nullopt, int width = 80) {
        // A QCoro task starts running when it is called, so the dialog can open without the task
        // being awaited. Keeping the task lets a test ask later whether it has finished; emplace
        // discards the one from the previous open().
        task.emplace(showReceipt(QPointer<QWidget>(screen), document, QStringLiteral("Caisse Awa"),
                                 std::move(platformShop), width, seams()));
        spinEventLoop(std::chrono::milliseconds(20));
        auto* dialog = window->findChild<ReceiptDialog*>();
        // A non-fatal check, so the pointer returned may be null. Callers assert on it before
        // using it.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }

    // Rebuilds the path where saved PDFs are expected, under the first folder given to the
    // archive. It creates nothing.
    QString invoiceFolder() const { return path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/Factures/"); }

    // Lets the event loop run first so that pending layout and painting are done before the grab.
    // A picture that cannot be written fails the test.
    void saveShot(QWidget& widget, const QString& name) {
        spinEventLoop(std::chrono::milliseconds(50));
        EXPECT_TRUE(widget.grab().save(artifactDir() + QLatin1Char('/') + name));
    }

    DocumentArchive archive;
    RecordingPrintingService service;
    std::unique_ptr<QWidget> window;
    // A child of the window, so this pointer clears itself when the window is destroyed.
    QPointer<QWidget> screen;
    // Empty until open() is called. Tests await it by moving the task out, which leaves a
    // moved-from task here until the next open() replaces it.
    std::optional<QCoro::Task<>> task;
};

// ---- View and title by receipt mode ----

TEST_F(ReceiptDisplayTest, TheReceiptModeChoosesTitleViewAndWidthChoice) {
    struct Row {
        const char* name;
        std::optional<std::string> mode; // none: no "receipt_mode" key
        int width;
        const char* title;
        bool roll;
        const char* widthShown; // the roll width choice, or none
    };
    // The exact value "grocery" selects the roll ticket. A missing key and an unknown value both
    // give the invoice, and the width passed has no effect on that: the row without a mode passes
    // 58 and still shows no width choice.
    const Row rows[] = {
        {"standard", "standard", 80, "Facture", false, nullptr},
        {"no mode", std::nullopt, 58, "Facture", false, nullptr},
        {"another mode", "thermal", 80, "Facture", false, nullptr},
        {"grocery at 58", "grocery", 58, "Ticket de caisse", true, "58 mm"},
        {"grocery at 80", "grocery", 80, "Ticket de caisse", true, "80 mm"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty optional differs from "grocery", so the row without a mode starts from the
        // invoice, as "standard" and "thermal" do.
        json document = row.mode == std::optional<std::string>("grocery") ? ticket() : invoice();
        if (row.mode) {
            document["receipt_mode"] = *row.mode;
        } else {
            // invoice() already carries "standard", so the key has to be removed to test its
            // absence.
            document.erase("receipt_mode");
        }
        ReceiptDialog* dialog = open(document, std::nullopt, row.width);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->parentWidget(), window.get()) << "owned by the window, not by the screen";
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(row.title));
        // The scroll area has the same width for an invoice and for a ticket, whatever the roll
        // width.
        EXPECT_EQ(dialog->findChild<QScrollArea*>(QStringLiteral("receipt-scroll"))->width(),
                  ReceiptDialog::contentWidth);
        if (row.roll) {
            // Fatal, because the next line reads the view's width.
            ASSERT_NE(qobject_cast<GroceryReceiptPreview*>(dialog->view()), nullptr);
            EXPECT_EQ(dialog->view()->width(), GroceryReceiptPreview::stripWidth) << "as wide as the printed strip";
            // The other kind of view must not exist anywhere in the dialog, not even hidden.
            EXPECT_EQ(dialog->findChild<ProfessionalInvoice*>(), nullptr);
        } else {
            EXPECT_NE(qobject_cast<ProfessionalInvoice*>(dialog->view()), nullptr);
            EXPECT_EQ(dialog->findChild<GroceryReceiptPreview*>(), nullptr);
        }
        auto* widthChoice = dialog->findChild<QComboBox*>(QStringLiteral("document-width"));
        if (row.widthShown) {
            ASSERT_NE(widthChoice, nullptr);
            EXPECT_EQ(widthChoice->currentText(), QString::fromUtf8(row.widthShown));
            // The choice starts on the width given to showReceipt, and the actions use that same
            // width.
            EXPECT_EQ(dialog->actions()->rollWidth(), row.width);
        } else {
            EXPECT_EQ(widthChoice, nullptr);
        }
        EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("document-save"))->text(),
                  QStringLiteral("Enregistrer le PDF"));
        EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("document-print"))->text(),
                  QStringLiteral("Imprimer"));
        EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->text(), QStringLiteral("Fermer"));
        // Deleting the dialog without closing it must also complete the task; otherwise the wait
        // on the next line would not end normally.
        delete dialog;
        awaitTask(std::move(*task));
    }
}

// ---- The marketplace block ----

TEST(ReceiptDocument, TheDocumentsOwnMarketplaceBlockWins) {
    const json own = marketplace("Awa en ligne", "https://solbury.example/awa");
    const json passed = marketplace("Autre boutique", "https://solbury.example/autre");
    struct Row {
        const char* name;
        json documentShop; // discarded: no key
        std::optional<json> passed;
        json expected;
    };
    // The document's own block comes first. A missing key and a null value both give way to the
    // block passed in, and with neither the result is null.
    const Row rows[] = {
        {"own block, another passed", own, passed, own},
        {"no block, one passed", json::value_t::discarded, passed, passed},
        {"a null block, one passed", nullptr, passed, passed},
        {"no block, none passed", json::value_t::discarded, std::nullopt, nullptr},
        {"own block, none passed", own, std::nullopt, own},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json document = invoice();
        // A discarded value marks "no key", which keeps that case apart from an explicit null: the
        // null is stored in the document, the discarded value is not.
        if (!row.documentShop.is_discarded()) {
            document["platform_shop"] = row.documentShop;
        }
        const json before = document;
        const json shown = receiptDocument(document, row.passed);
        // The key is present in every case, holding null when there is no shop, so at() on the
        // next line cannot throw.
        ASSERT_TRUE(shown.contains("platform_shop"));
        EXPECT_EQ(shown.at("platform_shop"), row.expected);
        EXPECT_EQ(document, before) << "the caller's map is not changed";
        // Apart from the marketplace block, the result must equal the input. Erasing a key that is
        // absent does nothing, so the same steps serve the rows without a block.
        json rest = shown;
        rest.erase("platform_shop");
        json restBefore = before;
        restBefore.erase("platform_shop");
        EXPECT_EQ(rest, restBefore);
    }
}

TEST_F(ReceiptDisplayTest, TheChangeToHandBackShowsWithoutScrolling) {
    struct Row {
        const char* name;
        json document;
        const char* shown; // none: no change line
    };
    json invoiceWithChange = invoice();
    invoiceWithChange["change_xof"] = 1500;
    json invoiceWithoutChange = invoice();
    // Zero is tested as a value, not as a missing key: it must give no label at all rather than a
    // line announcing 0 FCFA.
    invoiceWithoutChange["change_xof"] = 0;
    const Row rows[] = {
        {"a roll ticket", ticket(), "Monnaie rendue : 2 000 FCFA"},
        {"an invoice", invoiceWithChange, "Monnaie rendue : 1 500 FCFA"},
        {"nothing to hand back", invoiceWithoutChange, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReceiptDialog* dialog = open(row.document);
        ASSERT_NE(dialog, nullptr);
        auto* change = dialog->findChild<QLabel*>(QStringLiteral("receipt-change"));
        if (!row.shown) {
            EXPECT_EQ(change, nullptr);
        } else {
            ASSERT_NE(change, nullptr);
            EXPECT_TRUE(change->isVisible());
            EXPECT_EQ(change->text(), QString::fromUtf8(row.shown));
            // Outside the scrolled document, inside the dialog as it opens.
            auto* scroll = dialog->findChild<QScrollArea*>(QStringLiteral("receipt-scroll"));
            EXPECT_FALSE(scroll->isAncestorOf(change));
            // mapTo puts the label's top-left corner in the dialog's coordinates; the whole label,
            // not just that corner, must then fit in the dialog's rectangle.
            EXPECT_TRUE(dialog->rect().contains(QRect(change->mapTo(dialog, QPoint()), change->size())));
        }
        // The short wait lets the closed dialog go before the next open() searches the window for
        // one.
        dialog->accept();
        spinEventLoop(std::chrono::milliseconds(20));
    }
}

TEST_F(ReceiptDisplayTest, TheInvoiceShowsTheDocumentsOwnMarketplaceFooter) {
    json document = invoice();
    document["platform_shop"] = marketplace("Awa en ligne", "https://solbury.example/awa");
    // Two different shops are supplied, so the footer's name tells which one was used.
    ReceiptDialog* dialog = open(document, marketplace("Autre boutique", "https://solbury.example/autre"));
    ASSERT_NE(dialog, nullptr);
    auto* footer = dialog->findChild<QLabel*>(QStringLiteral("platform-footer-name"));
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text(), QStringLiteral("Awa en ligne"));
    // The dialog keeps the merged document, so its URL must come from the same block as the name
    // in the footer.
    EXPECT_EQ(dialog->document().at("platform_shop").at("url"), "https://solbury.example/awa");
    delete dialog;

    // Without a block of its own, the one passed by the caller is shown.
    dialog = open(invoice(), marketplace("Autre boutique", "https://solbury.example/autre"));
    ASSERT_NE(dialog, nullptr);
    footer = dialog->findChild<QLabel*>(QStringLiteral("platform-footer-name"));
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text(), QStringLiteral("Autre boutique"));
}

// ---- Life of the dialog ----

TEST_F(ReceiptDisplayTest, TheTaskCompletesWhenTheDialogClosesOrGoesWithItsWindow) {
    ReceiptDialog* dialog = open(invoice());
    ASSERT_NE(dialog, nullptr);
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_FALSE(task->isReady()) << "open until the cashier closes it";
    // Clears itself when the dialog is destroyed, which makes the deletion checkable without
    // touching a dangling pointer.
    QPointer<ReceiptDialog> watched(dialog);
    dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->click();
    awaitTask(std::move(*task));
    // The task can finish before the deferred deletion has run, so that deletion is flushed before
    // the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull()) << "a closed receipt is deleted";

    // The window closing under an open receipt ends the wait too.
    open(ticket());
    spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_FALSE(task->isReady());
    // The dialog is a child of the window and is destroyed with it, without any close click. The
    // fixture's destructor later resets an empty pointer, which is harmless.
    window.reset();
    awaitTask(std::move(*task));

    // A context already gone: nothing opens, the task completes at once.
    auto gone = showReceipt(QPointer<QWidget>(), invoice(), QStringLiteral("Caisse Awa"));
    // Checked without running the event loop: the task must have finished inside the call itself.
    EXPECT_TRUE(gone.isReady());
}

TEST_F(ReceiptDisplayTest, ADocumentTheViewRefusesStillOpensWithTheReasonAndCloses) {
    struct Row {
        const char* name;
        json document;
        const char* reason;
    };
    // The two refusals differ in kind: here a line is a plain string instead of an object, while
    // the ticket below keeps its structure and has a quantity of 0, so its message names the
    // field.
    json badLine = invoice();
    badLine["lines"] = json::array({"Savon"});
    json badQuantity = ticket();
    badQuantity["lines"][0]["quantity_milli"] = 0;
    const Row rows[] = {
        {"a line that is not a map", badLine, "Les données reçues sont dans un format incorrect."},
        {"a roll line of no quantity", badQuantity, "Valeur invalide : Quantité."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReceiptDialog* dialog = open(row.document);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->view(), nullptr);
        EXPECT_EQ(dialog->refusal(), QString::fromUtf8(row.reason));
        auto* reason = dialog->findChild<QLabel*>(QStringLiteral("receipt-refusal-reason"));
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->text(), QString::fromUtf8(row.reason));
        // The receipt number is still shown, so the cashier can tell which sale could not be
        // displayed.
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("receipt-refusal-number"))->text(),
                  QStringLiteral("Reçu n° ") + QString::fromStdString(row.document.at("receipt_number")));
        // The buttons stay: the PDF builders refuse the same document with the same reason, and keep nothing.
        QStringList messages;
        // The dialog is the connection's context object, so the connection ends with the dialog
        // and the lambda is not called after that.
        QObject::connect(dialog->actions(), &DocumentActions::messageShown, dialog,
                         [&messages](const QString& text) { messages << text; });
        dialog->findChild<QPushButton*>(QStringLiteral("document-save"))->click();
        // The message arrives through the event loop, not during the click, so the test waits for
        // it before looking at the folder.
        ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
        EXPECT_EQ(messages.last(), QString::fromUtf8(row.reason));
        // A folder that was never created also gives an empty list, so this holds whether or not
        // the archive made it.
        EXPECT_TRUE(QDir(invoiceFolder()).entryList(QDir::Files).isEmpty());
        dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->click();
        awaitTask(std::move(*task));
    }
}

// ---- Saving and printing from the dialog ----

TEST_F(ReceiptDisplayTest, SaveAndPrintFromTheDialogWriteAndSendTheDocumentsPdf) {
    struct Row {
        const char* name;
        json document;
        int width;             // passed to the dialog
        int chosen;            // picked in the width choice (0: none)
        const char* pageWidth; // what pdfinfo reads, in points
        const char* marker;    // a text of that kind of PDF
    };
    // PDF widths are in points, 72 to the inch: 58 mm is 58 / 25.4 × 72 = 164.409, and an A4 page
    // of 210 mm is about 595.28. The ticket opens at 80 mm, so reading 164.409 proves that the
    // choice made in the dialog reached the PDF.
    const Row rows[] = {
        {"invoice", invoice(), 80, 0, "595.", "Savon parfumé"},
        {"roll receipt narrowed to 58 mm", ticket(), 80, 58, "164.409", "TICKET DE CAISSE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The service lives for the whole test, so the previous row's job must go before exactly
        // one is expected.
        service.jobs.clear();
        ReceiptDialog* dialog = open(row.document, std::nullopt, row.width);
        ASSERT_NE(dialog, nullptr);
        QStringList messages;
        QObject::connect(dialog->actions(), &DocumentActions::messageShown, dialog,
                         [&messages](const QString& text) { messages << text; });
        if (row.chosen != 0) {
            auto* widthChoice = dialog->findChild<QComboBox*>(QStringLiteral("document-width"));
            // Looks the entry up by its stored number, not by its displayed text. This comes
            // before the save so that the saved and printed PDFs both use the chosen width.
            widthChoice->setCurrentIndex(widthChoice->findData(row.chosen));
        }
        const QString file = invoiceFolder() + QString::fromStdString(row.document.at("receipt_number")) + ".pdf";

        dialog->findChild<QPushButton*>(QStringLiteral("document-save"))->click();
        ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
        EXPECT_EQ(messages.last(), QStringLiteral("PDF enregistré : ") + file);
        const QByteArray saved = readFile(file);
        const QString text = pdfText(saved);
        EXPECT_TRUE(text.contains(QString::fromStdString(row.document.at("receipt_number")))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(row.marker))) << text.toStdString();
        // Compares just the start of the field, which goes on with further decimals or the page
        // height.
        EXPECT_TRUE(pdfInfoField(pdfInfo(saved), "Page size").startsWith(QString::fromUtf8(row.pageWidth)));

        dialog->findChild<QPushButton*>(QStringLiteral("document-print"))->click();
        // Waits for the job to be recorded and for the actions to be idle again, so the dialog is
        // not closed in the middle of a print.
        ASSERT_TRUE(waitUntil([&] { return !dialog->actions()->busy() && !service.jobs.empty(); }));
        ASSERT_EQ(service.jobs.size(), 1u);
        EXPECT_EQ(service.jobs[0].printer.name, QStringLiteral("Caisse-80"));
        EXPECT_EQ(service.jobs[0].pdf, readFile(file)) << "the printed bytes are the saved PDF";
        EXPECT_EQ(service.jobs[0].jobName, QString::fromStdString(row.document.at("receipt_number")) + ".pdf");
        dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->click();
        awaitTask(std::move(*task));
    }
}

// ---- Screenshots ----

TEST_F(ReceiptDisplayTest, ScreenshotsInFrenchAndArabic) {
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        // Selected before open(), so that the dialog is built with the wording of this language.
        AppStrings::select(language);
        // The direction of the application, as the window sets it with its language.
        QGuiApplication::setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        const QString suffix = language == AppLanguage::ar ? QStringLiteral("-ar.png") : QStringLiteral("-fr.png");
        json document = invoice();
        document["platform_shop"] = marketplace("Awa en ligne", "https://solbury.example/awa");
        for (const json& shown : {document, ticket()}) {
            ReceiptDialog* dialog = open(shown);
            ASSERT_NE(dialog, nullptr);
            // The dialog must follow the application's direction; nothing sets one on the dialog
            // itself.
            EXPECT_EQ(dialog->layoutDirection(), QGuiApplication::layoutDirection());
            if (language == AppLanguage::ar) {
                EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->text(),
                          QStringLiteral("إغلاق"));
            }
            // The name combines document kind and language, so the two documents in two languages
            // give four separate pictures.
            saveShot(*dialog, (dialog->isRollReceipt() ? QStringLiteral("receipt-dialog-ticket")
                                                       : QStringLiteral("receipt-dialog-invoice")) +
                                  suffix);
            delete dialog;
            awaitTask(std::move(*task));
        }
    }
    // The direction belongs to the whole application and the fixture's destructor restores just
    // the language, so it is put back here.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// ---- Wordings ----

TEST(PaymentLabel, FollowsThePaymentStateFirstThenTheStatus) {
    // There is no fixture here, so the test loads the strings and picks the language itself.
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    struct Row {
        const char* name;
        json document;
        QString expected;
    };
    // Partial: 10000 − 3000 leaves 7000; with a null paid amount the collected 2500 is used and
    // 7500 is due. "unpaid" wins over a rejected status, while "confirmed" gives way to a rejected
    // or awaiting status. Awaiting the server also wins over a pending verification. An empty
    // object, or a value that is not an object, gets the wording for a payment to verify and
    // raises no error.
    const Row rows[] = {
        {"partial 3000 of 10000",
         {{"payment_status", "partial"}, {"total_xof", 10000}, {"paid_xof", 3000}},
         QStringLiteral("Acompte reçu : ") + fcfa(3000) + QStringLiteral(" · reste dû : ") + fcfa(7000)},
        {"partial counted from the collected amount",
         {{"payment_status", "partial"}, {"total_xof", 10000}, {"paid_xof", nullptr}, {"collected_xof", 2500}},
         QStringLiteral("Acompte reçu : ") + fcfa(2500) + QStringLiteral(" · reste dû : ") + fcfa(7500)},
        {"unpaid and rejected: the payment state first",
         {{"payment_status", "unpaid"}, {"status", "rejected"}, {"total_xof", 10000}},
         QStringLiteral("Non réglée · reste dû : ") + fcfa(10000)},
        {"card pending verification",
         {{"payment_method", "card"}, {"payment_status", "pending_verification"}, {"status", "recorded_local"}},
         QStringLiteral("Paiement à vérifier")},
        {"mobile money pending, awaiting the server",
         {{"payment_method", "mobile_money"},
          {"payment_status", "pending_verification"},
          {"status", "awaiting_server"}},
         QStringLiteral("Confirmation d’encaissement attendue")},
        {"a status that is not a text gives way to the local status",
         {{"payment_status", "confirmed"}, {"status", nullptr}, {"local_status", "awaiting_server"}},
         QStringLiteral("Confirmation d’encaissement attendue")},
        {"confirmed but rejected",
         {{"payment_status", "confirmed"}, {"status", "rejected"}},
         QStringLiteral("Demande refusée : aucun encaissement consolidé")},
        {"confirmed card",
         {{"payment_method", "card"}, {"payment_status", "confirmed"}, {"status", "consolidated"}},
         QStringLiteral("Espèces encaissées")},
        {"nothing known", json::object(), QStringLiteral("Paiement à vérifier")},
        {"not a map", json::array(), QStringLiteral("Paiement à vérifier")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(paymentLabel(row.document), row.expected) << row.name;
    }
}

TEST(PaymentLabel, RefusesAmountsThatDoNotAddUpAndTranslatesWhenShown) {
    AppStrings::loadNow();
    struct Row {
        const char* name;
        json document;
        const char* code;
    };
    // Paying 3000 of 1000 would leave −2000 due, so it is refused rather than shown. A missing
    // total and a paid amount given as text are refused too, each under its own code. Codes are
    // compared, so no language is selected for this part.
    const Row rows[] = {
        {"paid more than the total",
         {{"payment_status", "partial"}, {"total_xof", 1000}, {"paid_xof", 3000}},
         "invalid_balance"},
        {"no total", {{"payment_status", "unpaid"}}, "invalid_total"},
        {"a paid amount that is not a number",
         {{"payment_status", "partial"}, {"total_xof", 1000}, {"paid_xof", "x"}},
         "invalid_paid"},
    };
    for (const Row& row : rows) {
        try {
            (void)paymentLabel(row.document);
            // Reached when no error was thrown. It records a failure and lets the remaining rows
            // run.
            ADD_FAILURE() << row.name;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), row.code) << row.name;
        }
    }
    // Callers translate the composed wording.
    AppStrings::select(AppLanguage::en);
    // The same 3000 of 10000 as in the French table: the translation must replace the words around
    // both amounts and keep 3000 and 7000 as they are.
    const json partial = {{"payment_status", "partial"}, {"total_xof", 10000}, {"paid_xof", 3000}};
    EXPECT_EQ(AppStrings::text(paymentLabel(partial)),
              QStringLiteral("Deposit received: ") + fcfa(3000) + QStringLiteral(" · balance due: ") + fcfa(7000));
    // The language is shared by the whole process, so later tests would otherwise see English.
    AppStrings::select(AppLanguage::fr);
}

TEST(SaleStatus, WordsEachKnownCodeAndReturnsOthersUnchanged) {
    // The last three rows fix the fallback: an unknown code, an empty one and a known one in
    // another letter case come back unchanged, so matching is case-sensitive.
    const std::pair<const char*, const char*> rows[] = {
        {"consolidated", "Consolidée par le serveur"},
        {"recorded_local", "Enregistrée sur cette caisse · synchronisation en attente"},
        {"awaiting_server", "En attente de confirmation du serveur"},
        {"rejected", "Refusée par le serveur · non confirmée"},
        {"conflict_review", "Vente locale conservée · à examiner"},
        {"pending", "pending"},
        {"", ""},
        {"Consolidated", "Consolidated"},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(saleStatus(QString::fromUtf8(code)), QString::fromUtf8(text)) << code;
    }
}

} // namespace
