/*
 * Drives the control that turns a receipt into a PDF and sends it to a printer, and the dialog
 * that lets the cashier pick a printer. A JSON receipt goes into DocumentActions; run(false)
 * stores the PDF, run(true) stores it and then looks for a printer. The results are read from the
 * temporary folder, from the jobs held by the recording service and from the collected messages.
 * The fixture shares one archive, one service and one window between its helpers, so printer
 * lists, answers and held gates must be set up before the run starts. The last tests call the
 * chooser directly, with a host window of their own.
 */
#include "tellaro_app/screens/documents/document_print.h"

#include "pdf_test_tools.h"
#include "recording_printing_service.h"
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"
#include "tellaro_app/screens/documents/document_settings.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "tlr_pos_offline/document_archive.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QPrinter>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// An A4 document: the control offers no width box for it. The receipt number becomes the file and
// job name, TL-ABC-00000001.pdf. Quantities are in thousandths, so 2000 means 2 pieces, and 2 ×
// 5000 gives the total of 10000.
json saleReceipt() {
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
         json::array(
             {{{"name", "Savon parfumé"}, {"quantity_milli", 2000}, {"unit_price_xof", 5000}, {"total_xof", 10000}}})}};
}

// A roll document, marked by the receipt mode "grocery" and carrying no document type. It makes
// the control show the width box and print in the narrow format. The amounts agree: 2000
// thousandths × 1500 = 3000, collected in full with no change.
json rollReceipt() {
    json doc = {
        {"receipt_mode", "grocery"},
        {"receipt_number", "TL-9F2C-00000042"},
        {"shop_name", "Épicerie Awa"},
        {"occurred_at", "2024-03-05T08:07:00Z"},
        {"payment_method", "cash"},
        {"payment_status", "confirmed"},
        {"status", "consolidated"},
        {"total_xof", 3000},
        {"collected_xof", 3000},
        {"change_xof", 0},
        {"lines",
         json::array(
             {{{"name", "Riz local"}, {"quantity_milli", 2000}, {"unit_price_xof", 1500}, {"total_xof", 3000}}})}};
    return doc;
}

// Holds what a run touches from outside: the archive it writes to, the service it prints with and
// the chooser's prepared answer. The control gets plain pointers to the archive and the service,
// so both must live longer than the window that owns it.
class DocumentActionsTest : public TempDirTest {
protected:
    // The folders are passed as functions, so the archive asks for them when it needs them. The
    // archive is loaded before a test body starts, and French is selected because the expected
    // texts are written in French.
    DocumentActionsTest()
        : archive([this] { return path(QStringLiteral("docs")); }, [this] { return path(QStringLiteral("support")); }) {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        awaitTask(archive.load());
    }

    // The control in a window of its own, with the recording service and a chooser that records its calls.
    DocumentActions* actionsFor(const json& document, int width = 80) {
        // Assigning a new window deletes the previous one together with its control. A test that
        // calls this twice must not use the pointer it got the first time.
        window = std::make_unique<QWidget>();
        window->resize(800, 400);
        DocumentActionsSeams seams;
        seams.archive = &archive;
        seams.printing = &service;
        // A plain lambda that forwards to a member coroutine. If the lambda were itself a
        // coroutine, its captured "this" would be read through the lambda object, which can be
        // gone once the coroutine resumes.
        seams.chooser = [this](QPointer<QWidget>, PrintingService*) -> QCoro::Task<std::optional<PrinterEntry>> {
            return choose();
        };
        // The window is the parent and owns the control. Resetting the window is therefore how a
        // test closes the control during a run.
        auto* actions = new DocumentActions(document, QStringLiteral("Caisse Awa"), width, window.get(), seams);
        // The control is also the context of the connection, so the link ends when the control is
        // deleted. Texts are appended, which lets a test check both their number and their order.
        QObject::connect(actions, &DocumentActions::messageShown, actions,
                         [this](const QString& text) { messages << text; });
        window->show();
        return actions;
    }

    // Hands back the answer prepared in "chosen" without opening a dialog. The counter lets a test
    // prove that a run never asked, which the answer alone could not show.
    QCoro::Task<std::optional<PrinterEntry>> choose() {
        ++chooserCalls;
        co_return chosen;
    }

    QString invoicePath(const QString& file) const {
        return path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/Factures/") + file;
    }
    // Lists the plain files of the folder, so a temporary file left beside the PDF would make the
    // list differ from the single expected name.
    QStringList invoiceFolderEntries() const {
        return QDir(path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/Factures")).entryList(QDir::Files);
    }

    DocumentArchive archive;
    RecordingPrintingService service;
    // Declared after the archive and the service, hence destroyed before them: the control inside
    // never outlives the objects it points to.
    std::unique_ptr<QWidget> window;
    QStringList messages;
    int chooserCalls = 0;
    // Left empty, it stands for a chooser that was closed without a choice.
    std::optional<PrinterEntry> chosen;
};

TEST_F(DocumentActionsTest, SavingWritesThePdfUnderItsNameAndReplacesItTheNextTime) {
    // The file work of the save never runs on the interface thread: a slow disk would freeze the screen.
    std::atomic<int> writesOnThisThread{0};
    // Both counters are atomic because the replacer is expected to run on another thread while the
    // test reads them on this one.
    std::atomic<int> writes{0};
    QThread* const interfaceThread = QThread::currentThread();
    // The replacer refers to local variables of this test while the archive belongs to the
    // fixture, so no save may run after the test body has returned.
    archive.setFileReplacer([&, interfaceThread](const QString& temporaryPath, const QString& finalPath) {
        ++writes;
        if (QThread::currentThread() == interfaceThread) {
            ++writesOnThisThread;
        }
        // The real replacement still has to happen, otherwise the checks on the stored file would
        // find nothing.
        replaceFile(temporaryPath, finalPath);
    });
    DocumentActions* actions = actionsFor(saleReceipt());
    QPushButton* save = actions->findChild<QPushButton*>(QStringLiteral("document-save"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("Enregistrer le PDF"));
    EXPECT_EQ(actions->findChild<QComboBox*>(QStringLiteral("document-width")), nullptr)
        << "A4 documents have no width";

    awaitTask(actions->run(false));
    const QString file = invoicePath(QStringLiteral("TL-ABC-00000001.pdf"));
    ASSERT_TRUE(QFileInfo::exists(file));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("PDF enregistré : ") + file);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("transient-message"))->text(), messages[0]);
    const QDateTime first = QFileInfo(file).lastModified();

    // A short pause gives the second save the chance of a later time stamp. The comparison below
    // accepts an equal one too, since file systems can store times coarsely.
    spinEventLoop(std::chrono::milliseconds(20));
    // The first save awaited run() directly; this one goes through the button, which returns no
    // task. The second message is the sign that the save has ended.
    save->click();
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_EQ(invoiceFolderEntries(), QStringList{QStringLiteral("TL-ABC-00000001.pdf")}) << "no temporary file left";
    EXPECT_GE(QFileInfo(file).lastModified(), first);
    // A save on its own leaves printing alone: no job is sent and the printer list is not even
    // requested.
    EXPECT_TRUE(service.jobs.empty());
    EXPECT_EQ(service.listCalls, 0);
    EXPECT_TRUE(pdfText(readFile(file)).contains(QStringLiteral("TL-ABC-00000001")));
    // One replacement for each of the two saves. Together with the zero below, it shows that the
    // replacer did run, and on another thread.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(writesOnThisThread, 0) << "the PDF was written on the interface thread";
}

// The buttons stand at the foot of the receipt dialog: the message that the PDF was saved shows above them,
// never over "Imprimer", and lets every click through. Before, it lay over the print button for 4 s.
TEST_F(DocumentActionsTest, TheSavedMessageLeavesTheButtonsInSight) {
    // The window is built by hand here because the position matters: the stretch above the control
    // pushes the buttons to the bottom edge, where a message placed low would cover them.
    window = std::make_unique<QWidget>();
    window->resize(720, 560);
    auto* column = new QVBoxLayout(window.get());
    column->addStretch(1);
    DocumentActionsSeams seams;
    seams.archive = &archive;
    seams.printing = &service;
    auto* actions = new DocumentActions(saleReceipt(), QStringLiteral("Caisse Awa"), 80, window.get(), seams);
    column->addWidget(actions);
    window->show();
    // The layout needs a turn of the event loop before the buttons have their final positions.
    spinEventLoop(std::chrono::milliseconds(20));
    awaitTask(actions->run(false));
    auto* message = window->findChild<QLabel*>(QStringLiteral("transient-message"));
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(message->isVisible());
    for (const char* name : {"document-save", "document-print"}) {
        auto* button = actions->findChild<QPushButton*>(QString::fromLatin1(name));
        // The button's corner is mapped into window coordinates, because its own geometry is
        // relative to its parent and could not be compared with the message's rectangle.
        const QRect at(button->mapTo(window.get(), QPoint()), button->size());
        EXPECT_FALSE(message->geometry().intersects(at)) << name << " lies under the message";
    }
    EXPECT_TRUE(window->rect().contains(message->geometry()));
    EXPECT_TRUE(message->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(DocumentActionsTest, StoredPrinterThatIsGoneKeepsThePdfAndPrintsNothing) {
    // Stores a printer whose address belongs to "Gone". The rows then offer a list without it, and
    // a list where it appears but is flagged as unavailable.
    awaitTask(archive.setPrinter(QStringLiteral("Caisse EPSON"), QStringLiteral("ipp://localhost/printers/Gone")));
    struct Row {
        const char* name;
        std::vector<PrinterEntry> list;
    } rows[] = {
        {"removed", {printer(QStringLiteral("Bureau HP"), true)}},
        {"reported unavailable", {printer(QStringLiteral("Gone"), true, false)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service.list = row.list;
        // The message list belongs to the fixture and would otherwise carry the first row's text
        // into the second row's count.
        messages.clear();
        DocumentActions* actions = actionsFor(saleReceipt());
        awaitTask(actions->run(true));
        EXPECT_TRUE(QFileInfo::exists(invoicePath(QStringLiteral("TL-ABC-00000001.pdf"))));
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0], QStringLiteral("L’imprimante choisie est indisponible. Vérifiez-la dans Cette caisse. "
                                              "Le PDF est conservé."));
        EXPECT_TRUE(service.jobs.empty());
        EXPECT_FALSE(actions->busy());
    }
}

TEST_F(DocumentActionsTest, PhysicalDefaultPrinterPrintsAtOnceAndIsNotStored) {
    // Two entries carry the default flag. The virtual one comes first, so taking the first default
    // in the list would pick the wrong printer; the middle one is physical but not a default.
    service.list = {printer(QStringLiteral("Microsoft Print to PDF"), true), printer(QStringLiteral("Bureau HP")),
                    printer(QStringLiteral("Caisse EPSON"), true)};
    DocumentActions* actions = actionsFor(saleReceipt());
    awaitTask(actions->run(true));
    ASSERT_EQ(service.jobs.size(), 1u);
    const auto& job = service.jobs[0];
    EXPECT_EQ(job.printer.name, QStringLiteral("Caisse EPSON")) << "the virtual default is skipped";
    EXPECT_FALSE(job.dialog);
    EXPECT_EQ(job.jobName, QStringLiteral("TL-ABC-00000001.pdf"));
    EXPECT_TRUE(job.format.isA4());
    // The margin is in points: 20 mm × 72 / 25.4 = 56.69.
    EXPECT_NEAR(job.format.marginPt, 56.69, 0.01);
    EXPECT_TRUE(job.pdf.startsWith("%PDF-"));
    EXPECT_TRUE(messages.isEmpty()) << "a direct print shows no message";
    EXPECT_EQ(chooserCalls, 0);
    // A printer found by default is used for this run and leaves no trace in the archive, so a
    // later change of the system default still takes effect.
    EXPECT_FALSE(archive.printerUrl().has_value());
    EXPECT_FALSE(archive.printerName().has_value());
}

TEST_F(DocumentActionsTest, RollReceiptAt58MillimetresSendsTheRollFormat) {
    service.list = {printer(QStringLiteral("Caisse EPSON"), true)};
    DocumentActions* actions = actionsFor(rollReceipt(), 80);
    auto* width = actions->findChild<QComboBox*>(QStringLiteral("document-width"));
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->currentText(), QStringLiteral("80 mm"));
    // Looks the entry up by its text, so the test does not depend on the order of the widths in
    // the box.
    width->setCurrentIndex(width->findText(QStringLiteral("58 mm")));
    EXPECT_EQ(actions->rollWidth(), 58);
    awaitTask(actions->run(true));
    ASSERT_EQ(service.jobs.size(), 1u);
    const auto& job = service.jobs[0];
    // 58 mm × 72 / 25.4 = 164.41 points. The roll also has no margin of its own, unlike the A4
    // page.
    EXPECT_NEAR(job.format.widthPt, 164.41, 0.01);
    EXPECT_EQ(job.format.marginPt, 0);
    // The height of a roll depends on its contents, so the expected value comes from the same
    // layout function, given the same receipt, shop name and width as the control.
    const RollReceipt expected = awaitTask(groceryPdfLayout(rollReceipt(), QStringLiteral("Caisse Awa"), 58));
    EXPECT_NEAR(job.format.heightPt, expected.format.heightPt, 0.01);
    EXPECT_EQ(job.jobName, QStringLiteral("TL-9F2C-00000042.pdf"));
    EXPECT_EQ(actions->rollWidth(), 58) << "the width survives the run";
}

TEST_F(DocumentActionsTest, ChosenPrinterIsStoredAndUsedWhenThereIsNoDefault) {
    service.list = {printer(QStringLiteral("Bureau HP"))};
    // The list holds one physical printer that is not the default. The run therefore has to ask,
    // and gets this entry as the answer.
    chosen = service.list[0];
    DocumentActions* actions = actionsFor(saleReceipt());
    awaitTask(actions->run(true));
    EXPECT_EQ(chooserCalls, 1);
    ASSERT_EQ(service.jobs.size(), 1u);
    EXPECT_EQ(service.jobs[0].printer.name, QStringLiteral("Bureau HP"));
    // A printer the user picks is remembered by address and by name, in contrast to one found
    // through the default flag.
    EXPECT_EQ(archive.printerUrl(), service.list[0].url);
    EXPECT_EQ(archive.printerName(), QStringLiteral("Bureau HP"));
}

TEST_F(DocumentActionsTest, ClosingTheChooserEndsTheRunQuietly) {
    // The default here is virtual, so it does not count and the chooser is asked. "chosen" stays
    // empty, as if the dialog had been closed.
    service.list = {printer(QStringLiteral("Microsoft XPS Document Writer"), true)};
    DocumentActions* actions = actionsFor(saleReceipt());
    awaitTask(actions->run(true));
    EXPECT_EQ(chooserCalls, 1);
    EXPECT_TRUE(service.jobs.empty());
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(actions->busy());
    // The PDF is there although nothing was printed, because the run stores it before it deals
    // with printers.
    EXPECT_TRUE(QFileInfo::exists(invoicePath(QStringLiteral("TL-ABC-00000001.pdf"))));
}

// A service that reports "not printed" must not look like success.
TEST_F(DocumentActionsTest, RefusedDirectPrintFailsAndKeepsThePdf) {
    service.list = {printer(QStringLiteral("Caisse EPSON"), true)};
    // The job is still recorded, but the service reports that it was not printed.
    service.answer = false;
    DocumentActions* actions = actionsFor(saleReceipt());
    awaitTask(actions->run(true));
    ASSERT_EQ(service.jobs.size(), 1u);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("L’impression n’a pas abouti. Le PDF est conservé."));
    EXPECT_TRUE(QFileInfo::exists(invoicePath(QStringLiteral("TL-ABC-00000001.pdf"))));

    // The control was built in French and is reused. The English text shows that the message is
    // looked up when it is shown, not when the control is made.
    AppStrings::select(AppLanguage::en);
    messages.clear();
    awaitTask(actions->run(true));
    // The language is global. It is put back before the next assertion, because a failing ASSERT
    // leaves the test at once and the following tests expect French.
    AppStrings::select(AppLanguage::fr);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("Printing did not complete. The PDF has been kept."));
}

TEST_F(DocumentActionsTest, WithoutDirectPrintingTheSystemDialogGetsTheSameBytes) {
    // With both abilities off the run neither lists printers nor asks the chooser; it hands the
    // PDF to the system dialog.
    service.abilities = {false, false};
    DocumentActions* actions = actionsFor(saleReceipt());
    awaitTask(actions->run(true));
    ASSERT_EQ(service.jobs.size(), 1u);
    EXPECT_TRUE(service.jobs[0].dialog);
    EXPECT_EQ(service.jobs[0].jobName, QStringLiteral("TL-ABC-00000001.pdf"));
    EXPECT_TRUE(service.jobs[0].format.isA4());
    EXPECT_EQ(service.listCalls, 0);
    EXPECT_EQ(readFile(invoicePath(QStringLiteral("TL-ABC-00000001.pdf"))), service.jobs[0].pdf)
        << "the bytes printed are the bytes saved";
}

TEST_F(DocumentActionsTest, SecondClickDuringARunDoesNothing) {
    service.list = {printer(QStringLiteral("Caisse EPSON"), true)};
    // Must come before the click: it stops the run inside the request for the printer list, which
    // keeps the control busy for as long as the test needs.
    service.holdPrinterList();
    DocumentActions* actions = actionsFor(rollReceipt());
    auto* print = actions->findChild<QPushButton*>(QStringLiteral("document-print"));
    auto* save = actions->findChild<QPushButton*>(QStringLiteral("document-save"));
    auto* width = actions->findChild<QComboBox*>(QStringLiteral("document-width"));
    print->click();
    // Once the list has been requested, the run is known to stand at the held point, so the busy
    // state below can be checked without a race.
    ASSERT_TRUE(waitUntil([&] { return service.listCalls == 1; }));
    EXPECT_TRUE(actions->busy());
    EXPECT_EQ(print->text(), QStringLiteral("Préparation du document…"));
    EXPECT_FALSE(print->isEnabled());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(width->isEnabled());
    awaitTask(actions->run(true)); // a second run while busy returns at once
    awaitTask(actions->run(false));
    EXPECT_EQ(service.listCalls, 1);
    // Lets the first run go on. The single job and the single list request prove that the two
    // extra runs were dropped, not queued.
    service.gate.open();
    ASSERT_TRUE(waitUntil([&] { return !actions->busy(); }));
    EXPECT_EQ(service.jobs.size(), 1u);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(print->text(), QStringLiteral("Imprimer"));
    EXPECT_TRUE(print->isEnabled());
}

// The dialog is closed (the control deleted) while the run waits for the printer list.
TEST_F(DocumentActionsTest, ClosedDuringARunStillPrintsButShowsNothing) {
    service.list = {printer(QStringLiteral("Caisse EPSON"), true)};
    service.holdPrinterList();
    DocumentActions* actions = actionsFor(saleReceipt());
    // The task is kept without being awaited, so the window can be deleted while the run is
    // suspended.
    auto task = actions->run(true);
    ASSERT_TRUE(waitUntil([&] { return service.listCalls == 1; }));
    // Deletes the control as well. From here on "actions" points to nothing, and the test looks
    // only at the fixture's own members.
    window.reset();
    service.gate.open();
    awaitTask(std::move(task));
    // A default printer needs no window, so the job still goes out. Only the message has nowhere
    // left to appear.
    ASSERT_EQ(service.jobs.size(), 1u);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(invoicePath(QStringLiteral("TL-ABC-00000001.pdf"))));
}

TEST_F(DocumentActionsTest, ClosedWhereTheChooserWouldBeNeededEndsThere) {
    service.list = {printer(QStringLiteral("Bureau HP"))};
    // The answer is prepared on purpose: if the chooser were asked after all, a job and a stored
    // printer would show up in the checks below.
    chosen = service.list[0];
    service.holdPrinterList();
    DocumentActions* actions = actionsFor(saleReceipt());
    auto task = actions->run(true);
    ASSERT_TRUE(waitUntil([&] { return service.listCalls == 1; }));
    // With no default in the list the next step would be the chooser, which needs a window to
    // stand in. The run ends there instead, without a message.
    window.reset();
    service.gate.open();
    awaitTask(std::move(task));
    EXPECT_EQ(chooserCalls, 0);
    EXPECT_TRUE(service.jobs.empty());
    EXPECT_FALSE(archive.printerUrl().has_value());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(DocumentActionsTest, ChooserListsOnlyAvailablePhysicalPrinters) {
    // Four of the five must be left out: two virtual ones known by name, one with an ordinary name
    // but a virtual driver text, and one that is physical but unavailable. Only the last entry
    // remains.
    service.list = {printer(QStringLiteral("Microsoft Print to PDF"), true), printer(QStringLiteral("Fax")),
                    printer(QStringLiteral("Bureau"), false, true, QStringLiteral("Adobe PDF Converter")),
                    printer(QStringLiteral("Caisse EPSON"), false, false), printer(QStringLiteral("Bureau HP"))};
    QWidget host;
    host.show();
    // Opens the chooser, checks its contents, presses the button with the given text and returns
    // the answer. Both the choice and the cancelling go through the same checks this way.
    auto pick = [&](const QString& button) {
        auto task = chooseDocumentPrinter(QPointer<QWidget>(&host), &service);
        QDialog* dialog = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            dialog = host.findChild<QDialog*>(QStringLiteral("printer-chooser"));
            // The dialog must also be visible, because a child label counts as visible only when
            // its window is shown, and the title is checked for that below.
            return dialog != nullptr && dialog->isVisible();
        }));
        QStringList options;
        QPushButton* target = nullptr;
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
            options << b->text();
            if (b->text() == button) {
                target = b;
            }
        }
        // Comparing the whole list catches an unwanted printer as well as an absent one, and fixes
        // the order, with the cancel button last.
        EXPECT_EQ(options, (QStringList{QStringLiteral("Bureau HP"), QStringLiteral("Annuler")}));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choisir une imprimante"));
        // The question stands in the dialog too, above the printers: a window frame may show no title.
        auto* title = dialog->findChild<QLabel*>(QStringLiteral("printer-chooser-title"));
        EXPECT_TRUE(title != nullptr && title->isVisible() &&
                    title->text() == QStringLiteral("Choisir une imprimante"));
        EXPECT_TRUE(title != nullptr && title->geometry().bottom() < target->geometry().top());
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("printer-chooser-empty")), nullptr);
        target->click();
        return awaitTask(std::move(task));
    };
    const auto picked = pick(QStringLiteral("Bureau HP"));
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->url, QStringLiteral("ipp://localhost/printers/Bureau HP"));
    EXPECT_FALSE(pick(QStringLiteral("Annuler")).has_value());
}

TEST_F(DocumentActionsTest, ChooserWithOnlyVirtualPrintersShowsTheEmptyText) {
    service.list = {printer(QStringLiteral("Microsoft Print to PDF"), true), printer(QStringLiteral("Fax"))};
    QWidget host;
    host.show();
    auto task = chooseDocumentPrinter(QPointer<QWidget>(&host), &service);
    QDialog* dialog = nullptr;
    // Assigns and tests in one step, so the pointer is set as soon as the dialog exists.
    ASSERT_TRUE(waitUntil([&] { return (dialog = host.findChild<QDialog*>(QStringLiteral("printer-chooser"))); }));
    auto* empty = dialog->findChild<QLabel*>(QStringLiteral("printer-chooser-empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(),
              QStringLiteral("Aucune imprimante physique disponible. Installez son pilote puis réessayez."));
    const auto buttons = dialog->findChildren<QPushButton*>();
    // Cancelling is the one way out when no physical printer is left.
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Annuler"));
    // Ends the dialog without pressing a button, as the Escape key does; the task must give no
    // printer here too.
    dialog->reject();
    EXPECT_FALSE(awaitTask(std::move(task)).has_value());
}

TEST_F(DocumentActionsTest, ChooserClosedWithItsWindowGivesNone) {
    service.list = {printer(QStringLiteral("Bureau HP"))};
    auto host = std::make_unique<QWidget>();
    host->show();
    auto task = chooseDocumentPrinter(QPointer<QWidget>(host.get()), &service);
    ASSERT_TRUE(waitUntil([&] { return host->findChild<QDialog*>(QStringLiteral("printer-chooser")) != nullptr; }));
    // The dialog is a child of the host and is deleted with it, so no button can ever be pressed.
    // The task must still finish, with no printer, and not wait for an answer forever.
    host.reset();
    EXPECT_FALSE(awaitTask(std::move(task)).has_value());
}

} // namespace
