// The receipt that follows a sale, with the product's own dialogs: the invoice after a sale at the standard
// register and the roll preview at the ticket register, with working save and print; the receipt stays open
// when the sale screen goes during checkout, and when a lost session rebuilds the whole window behind it.
// The dialogs save into a temporary archive and print through a recording service.

#include "sale_fixture.h"

#include "pdf_test_tools.h"
#include "recording_printing_service.h"
#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tlr_pos_offline/document_archive.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {
namespace {

using test::settleEvents;
using test::waitUntil;

using test::awaitTask;
using test::kVariantA;

class ReceiptAfterSaleTest : public test::SaleControllerTest {
protected:
    void SetUp() override {
        SaleControllerTest::SetUp();
        archive = std::make_unique<DocumentArchive>([this] { return path(QStringLiteral("docs")); },
                                                    [this] { return path(QStringLiteral("support")); });
        awaitTask(archive->load());
        printing.list = {test::printer(QStringLiteral("Caisse-80"), true)};
        DocumentActionsSeams seams;
        seams.archive = archive.get();
        seams.printing = &printing;
        dialogs = std::make_shared<SaleDialogs>(seams);
    }

    void TearDown() override {
        delete screen.data();
        host.reset();
        if (app) {
            const auto store = app->controller().localStore();
            app.reset();
            settleEvents();
            if (store) {
                awaitTask(store->close());
            }
        }
        settleEvents();
        SaleControllerTest::TearDown();
    }

    // The sale screen in a window of its own, with one product in the basket and a customer named.
    PosScreen& sellOne(bool grocery) {
        auto& c = start(allCapabilities());
        host = std::make_unique<QWidget>();
        host->resize(1100, 720);
        auto* layout = new QVBoxLayout(host.get());
        screen = new PosScreen(c, true, grocery, dialogs, host.get());
        layout->addWidget(screen);
        host->show();
        const auto product = std::find_if(c.catalog().begin(), c.catalog().end(), [](const CatalogProduct& p) {
            return p.json().value("variant_id", "") == kVariantA;
        });
        EXPECT_NE(product, c.catalog().end());
        EXPECT_TRUE(screen->addQuantity(product->json(), 1000));
        host->findChild<QLineEdit*>(QStringLiteral("pos-customer-name"))->setText(QStringLiteral("Awa"));
        return *screen;
    }

    // The services of make(), for an application window that builds its own controller.
    StoreControllerServices appServices() {
        StoreControllerServices services;
        services.secureStorage = storage;
        services.clock = clock;
        services.random = random;
        services.supportDirectory = [dir = supportPath()] {
            return dir;
        };
        services.startTimers = false;
        services.clientFactory = [](const QString& address, const QString& pin) {
            return std::make_unique<StoreClient>(address, pin);
        };
        services.synchronizerFactory = [this](std::shared_ptr<LocalStore>, StoreClient* client, std::string) {
            synchronizer = std::make_shared<test::ScriptedSynchronizer>(client);
            return synchronizer;
        };
        return services;
    }

    std::string journalSequence(StoreController& c) {
        return awaitTask(c.localStore()->meta("sequence")).value_or("0");
    }

    std::unique_ptr<DocumentArchive> archive;
    test::RecordingPrintingService printing;
    std::shared_ptr<SaleDialogs> dialogs;
    std::unique_ptr<QWidget> host;
    QPointer<PosScreen> screen;
    std::unique_ptr<TellaroApp> app;
};

struct ModeRow {
    const char* name;
    bool grocery;
    int paperWidth;
    const char* title;
};

class ReceiptAfterSaleMode : public ReceiptAfterSaleTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(ReceiptAfterSaleMode, OpensTheRightViewWithWorkingSaveAndPrint) {
    const ModeRow& row = GetParam();
    auto& s = sellOne(row.grocery);
    if (row.paperWidth != 80) {
        awaitTask(controller->setGroceryPreferences(std::nullopt, row.paperWidth));
    }
    awaitTask(s.checkout());
    ASSERT_EQ(journalSequence(*controller), "1") << controller->error().value_or(QString()).toStdString();

    auto* dialog = host->findChild<ReceiptDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(row.title));
    EXPECT_TRUE(dialog->refusal().isEmpty()) << dialog->refusal().toStdString();
    if (row.grocery) {
        EXPECT_NE(qobject_cast<GroceryReceiptPreview*>(dialog->view()), nullptr);
        EXPECT_EQ(dialog->actions()->rollWidth(), row.paperWidth) << "the register's paper width";
        EXPECT_NE(dialog->findChild<QComboBox*>(QStringLiteral("document-width")), nullptr);
    } else {
        EXPECT_NE(qobject_cast<ProfessionalInvoice*>(dialog->view()), nullptr);
    }
    // The shown document is the recorded one, with the shop's marketplace block (none here) attached.
    const std::string number = dialog->document().value("receipt_number", "");
    ASSERT_FALSE(number.empty());
    EXPECT_TRUE(dialog->document().contains("platform_shop"));

    QStringList messages;
    QObject::connect(dialog->actions(), &DocumentActions::messageShown, dialog,
                     [&messages](const QString& text) { messages << text; });
    dialog->findChild<QPushButton*>(QStringLiteral("document-save"))->click();
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
    const QString file =
        path(QStringLiteral("docs")) + QStringLiteral("/Tellaro/Factures/") + QString::fromStdString(number) + ".pdf";
    EXPECT_EQ(messages.last(), QStringLiteral("PDF enregistré : ") + file);
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray pdf = saved.readAll();
    // The roll wraps the long number: read the text without its line breaks.
    const QString text = test::pdfText(pdf).remove(QLatin1Char('\n'));
    EXPECT_TRUE(text.contains(QString::fromStdString(number))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Produit 0a1b"))) << text.toStdString();

    dialog->findChild<QPushButton*>(QStringLiteral("document-print"))->click();
    ASSERT_TRUE(waitUntil([&] { return !printing.jobs.empty() && !dialog->actions()->busy(); }));
    EXPECT_EQ(printing.jobs[0].printer.name, QStringLiteral("Caisse-80"));
    // Printing saved the document again (a new rendering, so a new creation time) and printed those bytes.
    QFile reprinted(file);
    ASSERT_TRUE(reprinted.open(QIODevice::ReadOnly));
    EXPECT_EQ(printing.jobs[0].pdf, reprinted.readAll());

    dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->click();
    settleEvents();
    EXPECT_EQ(host->findChild<ReceiptDialog*>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiptAfterSaleMode,
                         ::testing::Values(ModeRow{"standard", false, 80, "Facture"},
                                           ModeRow{"roll80", true, 80, "Ticket de caisse"},
                                           ModeRow{"roll58", true, 58, "Ticket de caisse"}),
                         [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

// Once the receipt is closed, the next customer's scan lands in the search field and the field shows it: its
// window is the active one again and the field holds the keyboard focus, so its ring and caret are drawn. Before,
// no window was active once the receipt had gone: the field was only its window's focus, drawn without either.
TEST_F(ReceiptAfterSaleTest, ClosingTheReceiptHandsTheSearchAFocusItShows) {
    auto& s = sellOne(false);
    QApplication::setActiveWindow(host.get());
    auto* search = host->findChild<QLineEdit*>(QStringLiteral("posSearch"));
    ASSERT_NE(search, nullptr);
    awaitTask(s.checkout());
    auto* dialog = host->findChild<ReceiptDialog*>();
    ASSERT_NE(dialog, nullptr);
    settleEvents();
    ASSERT_FALSE(search->hasFocus()) << "the receipt has the keyboard while it is open";
    dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->click();
    ASSERT_TRUE(waitUntil([search] { return search->hasFocus(); })) << "the field shows no focus";
    EXPECT_EQ(QApplication::activeWindow(), host.get());
    // What the scanner types next reaches the field the cashier sees focused.
    for (const QChar c : QStringLiteral("036000")) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + (c.unicode() - '0'), Qt::NoModifier, QString(c));
        QApplication::sendEvent(QApplication::focusWidget(), &press);
    }
    EXPECT_EQ(search->text(), QStringLiteral("036000"));
}

TEST_F(ReceiptAfterSaleTest, TheReceiptOutlivesTheScreenDestroyedDuringCheckout) {
    auto& s = sellOne(false);
    auto task = s.checkout();
    delete screen.data(); // while the sale is on its way
    awaitTask(std::move(task));
    settleEvents();
    EXPECT_EQ(journalSequence(*controller), "1");
    auto* dialog = host->findChild<ReceiptDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(qobject_cast<ProfessionalInvoice*>(dialog->view()), nullptr);
    EXPECT_FALSE(dialog->document().value("receipt_number", "").empty());
}

struct DropRow {
    const char* name;
    const char* code;
    const char* message;
    bool newGeneration; // the frame (gate, shell and sale screen) is rebuilt, not only the gate's page
};

class ReceiptAfterSessionDrop : public ReceiptAfterSaleTest, public ::testing::WithParamInterface<DropRow> {};

// The employee's session ends inside the recording action (the immediate push is refused): the gate leaves
// the shell, and with a new session generation the window builds a new frame, so gate, shell and sale screen
// all go. The receipt, owned by the window itself, stays.
TEST_P(ReceiptAfterSessionDrop, TheReceiptStaysOverTheWindow) {
    const DropRow& row = GetParam();
    startServer();
    makeJournal();
    storeRecord(saleRecord());
    app = std::make_unique<TellaroApp>(appServices(), false);
    app->resize(1280, 800);
    app->show();
    StoreController& c = app->controller();
    awaitTask(c.initialize());
    StoreControllerTestAccess::setBootstrap(c, bootstrap(allCapabilities()));
    c.client()->setEmployeeSession("session-1");
    awaitTask(c.localStore()->cacheCatalog({test::product(kVariantA, 2500)}));
    awaitTask(c.reloadLocal());
    StoreControllerTestAccess::shellSession(c, nlohmann::json{{"session_token", "session-1"},
                                                              {"display_name", "Awa Traoré"},
                                                              {"permissions", {"sales.record"}},
                                                              {"offline_lease", lease()}});
    settleEvents();
    ASSERT_EQ(app->gatePage(), TellaroApp::GatePage::shell);
    auto* shell = qobject_cast<StoreShell*>(app->gateWidget());
    ASSERT_NE(shell, nullptr);
    shell->navigate(1);
    settleEvents();
    QPointer<PosScreen> pos = shell->findChild<PosScreen*>(QStringLiteral("posScreen"));
    ASSERT_FALSE(pos.isNull());
    ASSERT_TRUE(pos->addQuantity(c.catalog().at(0).json(), 1000));
    pos->findChild<QLineEdit*>(QStringLiteral("pos-customer-name"))->setText(QStringLiteral("Awa"));
    const int builds = app->frameBuilds();
    const std::int64_t generation = c.sessionGeneration();

    server->route("POST", "/test/push", test::Reply::error(401, row.code, row.message));
    awaitTask(pos->checkout());
    settleEvents();

    EXPECT_FALSE(c.session().has_value());
    EXPECT_NE(app->gatePage(), TellaroApp::GatePage::shell);
    EXPECT_TRUE(pos.isNull());
    EXPECT_EQ(c.sessionGeneration() != generation, row.newGeneration);
    EXPECT_EQ(app->frameBuilds() > builds, row.newGeneration);
    auto* dialog = app->findChild<ReceiptDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), app.get());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(qobject_cast<ProfessionalInvoice*>(dialog->view()), nullptr);
    EXPECT_EQ(journalSequence(c), "1");
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 1) << "recorded once, still to be pushed";

    // Still usable: closing it leaves the gate where it is.
    const TellaroApp::GatePage gate = app->gatePage();
    dialog->findChild<QPushButton*>(QStringLiteral("receiptClose"))->click();
    settleEvents();
    EXPECT_EQ(app->findChild<ReceiptDialog*>(), nullptr);
    EXPECT_EQ(app->gatePage(), gate);
}

INSTANTIATE_TEST_SUITE_P(Drops, ReceiptAfterSessionDrop,
                         ::testing::Values(DropRow{"register_refused", "device_unauthorized", "Caisse non autorisée.",
                                                   true},
                                           DropRow{"session_expired", "session_expired", "Session expirée.", false}),
                         [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

} // namespace
} // namespace tlr
