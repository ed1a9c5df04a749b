// The pro forma screen on the shell's own page against the store simulator process: a saved pro forma gets its
// number, is found by its customer's name in the history, opens and duplicates from its tile, and its
// document dialog saves "<number>.pdf" in the pro forma folder.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/screens/documents/proforma_screen.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/store_shell.h"
#include "tlr_pos_offline/document_archive.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>

namespace tlr::test {
namespace {

// Drives the pro forma screen inside a real shell while a simulator process plays the store
// server. Signing in gives the controller, the hub is built on it, the shell on both, and the
// screen is then taken from the shell's page. The helpers act through object names and mouse
// events, as a cashier would, and wait for the screen to go idle after a click. They dereference
// the screen, so it must be set before the first of them runs.
class ProformaAgainstTheSimulatorTest : public SignInTest {
protected:
    // Document dialogs are top-level windows, so any left behind by a failed check are deleted
    // here by hand. The shell goes before the hub because it was built on a reference to it, and
    // the base teardown comes last.
    void TearDown() override {
        for (auto* dialog : QApplication::topLevelWidgets()) {
            if (qobject_cast<ProformaDialog*>(dialog) != nullptr) {
                delete dialog;
            }
        }
        shell.reset();
        settleEvents();
        if (hub) {
            hub->dispose();
            hub.reset();
        }
        SignInTest::TearDown();
    }

    // Initialising, pairing and logging in must run in this order, each awaited before the next.
    // The checks are EXPECT because gtest's ASSERT macros need a void function, and this one
    // returns a reference.
    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.session());
        EXPECT_TRUE(c.supportsProformas());
        return c;
    }
    // Waits until the controller, a save and a load have all finished, then lets the event loop
    // run briefly for what they queued. A failed ASSERT in a void helper leaves only the helper,
    // and the calling test carries on.
    void settle(StoreController& c) {
        ASSERT_TRUE(waitUntil([&] { return !c.busy() && !screen->saving() && !screen->loading(); }));
        spinEventLoop(std::chrono::milliseconds(10));
    }
    // The enabled check matters because Qt ignores click() on a disabled button, which would
    // otherwise surface later as a puzzling failure.
    void click(StoreController& c, const char* name) {
        auto* button = shell->findChild<QAbstractButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle(c);
    }
    // setText replaces the whole content and emits textChanged but not textEdited, so it differs
    // from real key presses in that respect.
    void type(const char* name, const QString& text) {
        auto* field = shell->findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(field, nullptr) << name;
        field->setText(text);
    }
    // The one open document dialog, then closed.
    std::optional<QString> takeDialogTitle() {
        // Stays empty when no dialog is visible, so callers can tell "nothing opened" from a wrong
        // title. Dialogs already closed but not yet destroyed are skipped by the visibility test.
        std::optional<QString> title;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<ProformaDialog*>(widget); dialog && dialog->isVisible()) {
                EXPECT_FALSE(title.has_value()) << "one dialog at a time";
                title = dialog->windowTitle();
                EXPECT_NE(dialog->actions(), nullptr) << "a stored pro forma can be saved and printed";
                dialog->accept();
            }
        }
        settleEvents();
        return title;
    }
    // Builds the press and release by hand in viewport coordinates, the system visualRect answers
    // in. The duplicate area is asked of the delegate with the layout direction, so the click
    // follows the painted button.
    void clickTile(QListView* list, int row, bool duplicate) {
        const QRect tile = list->visualRect(list->model()->index(row, 0));
        const QPoint at = duplicate ? ProformaHistoryDelegate::duplicateRect(tile, list->layoutDirection()).center()
                                    : tile.topLeft() + QPoint(30, 20);
        QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        // By the time of a release the button is no longer held, hence NoButton as the state of
        // the buttons.
        QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &press);
        QApplication::sendEvent(list->viewport(), &release);
    }

    // Declared before the shell, so that even without the teardown it would be destroyed after it.
    std::unique_ptr<QvoMessageHub> hub;
    std::unique_ptr<StoreShell> shell;
    // The shell owns the page; this pointer turns null when the page is destroyed.
    QPointer<ProformaScreen> screen;
};

TEST_F(ProformaAgainstTheSimulatorTest, ASavedProformaIsFoundOpenedDuplicatedAndSavedAsPdf) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    hub = std::make_unique<QvoMessageHub>(c);
    shell = std::make_unique<StoreShell>(c, *hub, QList<QWidget*>{});
    shell->resize(1280, 860);
    shell->show();
    shell->navigate(12);
    screen = qobject_cast<ProformaScreen*>(shell->builtPage(12));
    ASSERT_NE(screen, nullptr) << "page 12 holds the pro forma screen";
    settle(c);
    ASSERT_FALSE(screen->pendingRequest().has_value());

    // The quantity uses a decimal comma and the price a grouping space, so parsing is covered too:
    // 12.5 × 4 000 = 50 000, plus 18 % (9 000) gives the 59 000 expected in the history.
    type("proforma-customer-name", QStringLiteral("Fatou Ouédraogo"));
    type("proforma-name-0", QStringLiteral("Pose de carrelage"));
    type("proforma-quantity-0", QStringLiteral("12,5"));
    type("proforma-price-0", QStringLiteral("4 000"));
    type("proforma-tax", QStringLiteral("18"));
    // Read before the click, because a successful save gives the screen a fresh operation id. The
    // old one is needed below to recognise the stored document.
    const std::string operation = screen->operationId();
    click(c, "proforma-create");
    ASSERT_FALSE(screen->error().has_value()) << screen->error()->toStdString();
    const std::optional<QString> number = takeDialogTitle();
    ASSERT_TRUE(number.has_value());
    EXPECT_TRUE(number->startsWith(QStringLiteral("PF-"))) << number->toStdString();
    EXPECT_NE(screen->operationId(), operation);
    EXPECT_FALSE(screen->pendingRequest().has_value());

    // Found by the customer's name, typed without accents and with a space the query sends as "+".
    click(c, "proforma-mode-history");
    type("proforma-search", QStringLiteral("fatou ouedraogo"));
    click(c, "proforma-search-button");
    ASSERT_FALSE(screen->error().has_value()) << screen->error()->toStdString();
    ASSERT_EQ(screen->historyModel()->rowCount(), 1);
    const nlohmann::json item = screen->historyModel()->items()[0];
    // The operation id sent by the screen is the id the document is stored under.
    EXPECT_EQ(item.at("id"), operation);
    EXPECT_EQ(QString::fromStdString(item.at("number").get<std::string>()), *number);
    EXPECT_EQ(item.at("total_xof"), 59000);

    clickTile(screen->historyList(), 0, false);
    settle(c);
    // Compares two optionals, so a dialog that never opened fails here as well.
    EXPECT_EQ(takeDialogTitle(), number);

    clickTile(screen->historyList(), 0, true);
    settle(c);
    EXPECT_FALSE(screen->historyMode());
    auto* name = shell->findChild<QLineEdit*>(QStringLiteral("proforma-customer-name"));
    EXPECT_EQ(name->text(), QStringLiteral("Fatou Ouédraogo"));
    // The copy is filled from stored values, not from what was typed: "18" comes back as "18.00"
    // and "12,5" as "12.5".
    EXPECT_EQ(shell->findChild<QLineEdit*>(QStringLiteral("proforma-tax"))->text(), QStringLiteral("18.00"));
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines()[0]->quantity->text(), QStringLiteral("12.5"));
    // A duplicate is a new document, so it must not reuse the id of the one it was copied from.
    EXPECT_NE(screen->operationId(), operation);

    // The stored document's dialog writes its PDF under its number in the pro forma folder.
    DocumentArchive archive([this] { return path(QStringLiteral("docs")); },
                            [this] { return path(QStringLiteral("support")); });
    awaitTask(archive.load());
    DocumentActionsSeams seams;
    seams.archive = &archive;
    const nlohmann::json stored = awaitTask(c.client()->get(*proformaPath(item.at("id"))));
    ProformaDialog dialog(stored, c.shopName(), seams);
    dialog.show();
    auto* save = dialog.findChild<QPushButton*>(QStringLiteral("document-save"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("Enregistrer le PDF"));
    save->click();
    const QString file =
        path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/Proformas/") + *number + QStringLiteral(".pdf");
    // The file can exist before writing has ended, so the wait also needs the dialog's actions to
    // be idle.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(file) && !dialog.actions()->busy(); })) << file.toStdString();
    QFile pdf(file);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.read(5) == "%PDF-");
}

} // namespace
} // namespace tlr::test
