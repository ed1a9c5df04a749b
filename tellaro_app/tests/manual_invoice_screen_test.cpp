// The manual invoice form: its lines, the typed prices, quantities and amounts, the payment choice and what it
// records, against a signed-in register over the fake store server.

#include "pos_screen_fixture.h"

#include "tellaro_app/base/widgets/typed_amount.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/documents/manual_invoice_screen.h"
#include "tellaro_controller/app_strings.h"

#include "tlr_domain/checks.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <QComboBox>
#include <QScrollArea>

namespace tlr {
namespace {

// Drives the manual invoice page through its widgets, found by object name, and checks what the
// form shows, what its line objects hold and what reaches the local store. The typed amount parser
// is tested alone; the page tests share a fixture that starts a controller, puts it in an
// employee's session with a small catalogue and shows the page in a host widget. A test types into
// fields, awaits issue(), then reads the outcome from error labels or the controller's error, from
// the receipts collected by the scripted dialogs, and from the stored documents. Deleted widgets
// may linger until posted events run, so lookups after a removal flush them first.
constexpr const char* kInactive = "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c";

// The minimum is the caller's choice: "0" is refused at minimum 1 and read as 0 at minimum 0, so a
// refusal (nullopt) stays distinct from a typed zero. The upper limit is inclusive: 9 000 000 000
// 000 is read and one franc more is refused.
TEST(TypedAmount, ReadsWholeFrancsOnly) {
    struct Row {
        const char* text;
        std::int64_t minimum;
        std::optional<std::int64_t> read;
    };
    const Row rows[] = {
        {"1 500", 1, 1500},
        {" 15\u00a0000\u202f", 1, 15000}, // pasted with non-breaking and thin spaces
        {"0", 1, std::nullopt},
        {"0", 0, 0},
        {"-5", 0, std::nullopt},
        {"+5", 0, std::nullopt},
        {"12.5", 1, std::nullopt},
        {"1,5", 1, std::nullopt},
        {"", 0, std::nullopt},
        {"   ", 0, std::nullopt},
        {"\u0661\u0662", 0, std::nullopt}, // Arabic-Indic digits are not read as francs
        {"9000000000000", 1, 9'000'000'000'000},
        {"9000000000001", 1, std::nullopt},
        {"99999999999999999999", 1, std::nullopt}, // beyond 64 bits: refused, not wrapped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Decoded as UTF-8 because some rows hold non-ASCII spaces and digits.
        EXPECT_EQ(readTypedAmount(QString::fromUtf8(row.text), row.minimum, kMaxAmountXof), row.read);
    }
}

class ManualInvoiceTest : public test::SaleControllerTest {
protected:
    // The page is built on the base fixture's controller, so it and its deferred deletions are
    // finished before the base teardown runs. The QPointer is null if the page is already gone,
    // and deleting null does nothing.
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SaleControllerTest::TearDown();
    }

    // Opened with customer_directory alone, the page disables its issue button; a test below
    // relies on that by passing its own set.
    static nlohmann::json invoiceCapabilities() {
        return {{"customer_directory", true}, {"manual_invoices", true}, {"unit_identifiers", true}};
    }

    // Starts the controller, sets the session and loads the catalogue before the page is built on
    // them. The returned reference dies with the page: a test that makes the page again must go
    // through the new pointer.
    ManualInvoiceScreen& open(nlohmann::json capabilities = invoiceCapabilities()) {
        auto& c = start(std::move(capabilities));
        // An employee's session: what the page keeps through a rebuilt frame belongs to that employee.
        StoreControllerTestAccess::setSession(c, {{"session_token", "session-1"},
                                                  {"employee_id", "employee-1"},
                                                  {"permissions", {"sales.record"}},
                                                  {"offline_lease", lease()}});
        // The inactive product is handed to the cache as well, so that choosing it is not just
        // choosing an unknown id. The controller takes up the cached catalogue on reloadLocal(),
        // hence the order.
        nlohmann::json inactive = product(kInactive, 1000, 500);
        inactive["active"] = false;
        awaitTask(c.localStore()->cacheCatalog({product(kVariantA, 2500), inactive}));
        awaitTask(c.reloadLocal());
        host = std::make_unique<QWidget>();
        host->resize(1000, 760);
        auto* layout = new QVBoxLayout(host.get());
        screen = new ManualInvoiceScreen(c, dialogs, host.get());
        layout->addWidget(screen);
        host->show();
        // Lets the show and layout events run before a test touches the widgets.
        test::spinEventLoop(std::chrono::milliseconds(20));
        return *screen;
    }

    // Reports a missing widget by name without ending the test, and then returns null. Lookups
    // where absence is the expected result call findChild directly, since this one would count it
    // as a failure.
    template <typename W> W* find(const QString& name) const {
        auto* widget = host->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    QLineEdit* field(const char* kind, int number) const {
        return find<QLineEdit>(QStringLiteral("invoice-line-%1-%2").arg(QLatin1String(kind)).arg(number));
    }
    // Empty when no error is shown, so a row expecting "" checks that the field is not blamed.
    // isHidden() looks at the label's own state, whatever the visibility of its parents.
    QString shownError(const char* kind, int number) const {
        auto* label = find<QLabel>(QStringLiteral("invoice-line-%1-error-%2").arg(QLatin1String(kind)).arg(number));
        return label && !label->isHidden() ? label->text() : QString();
    }
    QString amountOf(int number) const {
        return find<QLabel>(QStringLiteral("invoice-line-amount-%1").arg(number))->text();
    }
    // A free-text line of one article.
    void fillLine(int number, const QString& name, const QString& quantity, const QString& price) {
        // Typing replaces the earlier text, which lets one line be refilled row after row.
        typeInto(field("name", number), name);
        typeInto(field("quantity", number), quantity);
        typeInto(field("price", number), price);
    }
    // Every test that issues an invoice fills this first, so that the outcome turns on the lines
    // or the payment. The payment test repeats it for each row because a recorded invoice empties
    // the form.
    void fillCustomer() {
        typeInto(find<QLineEdit>(QStringLiteral("invoice-customer-name")), QStringLiteral("Awa Koné"));
    }
    // Reads the local store rather than the dialogs, so it shows what was recorded, not what was
    // displayed.
    std::vector<nlohmann::json> recordedInvoices() {
        return awaitTask(DocumentHistory::historyPage(*controller->localStore(), "manual_invoice")).items;
    }
    // Falls back to the temporary folder when TLR_BINARY_DIR is not set. The short spin lets
    // pending repaints finish before the grab, and a picture that cannot be written fails the
    // test.
    void saveShot(const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name)));
    }

    // Made anew for each test, so receipts starts empty; a page built again within a test gets the
    // same object and adds to the same list.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<QWidget> host;
    // Owned by host through Qt's parent link; the QPointer turns null when the page is deleted
    // from either side.
    QPointer<ManualInvoiceScreen> screen;
};

// The form opens with one line, which cannot be deleted. The button stays enabled at 99 lines and
// goes off with the click that makes the hundredth.
TEST_F(ManualInvoiceTest, LinesAreAddedUpToAHundredAndDeletedDownToOne) {
    auto& s = open();
    auto* add = find<QPushButton>(QStringLiteral("invoice-add-line"));
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("invoice-line-delete-0"))->isEnabled());
    while (s.lines().size() < 99) {
        add->click();
    }
    EXPECT_TRUE(add->isEnabled());
    add->click();
    EXPECT_EQ(s.lines().size(), 100u);
    EXPECT_FALSE(add->isEnabled());
    // Called directly, past the disabled button: the limit of 100 is held by addLine() itself.
    s.addLine();
    EXPECT_EQ(s.lines().size(), 100u);
}

TEST_F(ManualInvoiceTest, DeletingALineRenumbersTheOthersAndKeepsTheirTexts) {
    auto& s = open();
    s.addLine();
    s.addLine();
    fillLine(2, QStringLiteral("Sac de riz"), QStringLiteral("3"), QStringLiteral("12 000"));
    find<QToolButton>(QStringLiteral("invoice-line-delete-1"))->click();
    // Runs the deferred deletions, without which the removed line's frame could still be found by
    // the last check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(s.lines().size(), 2u);
    EXPECT_EQ(s.lines()[1]->number, 2);
    EXPECT_EQ(find<QLabel>(QStringLiteral("invoice-line-header-2"))->text(), QStringLiteral("Article 2"));
    EXPECT_EQ(find<QToolButton>(QStringLiteral("invoice-line-delete-2"))->toolTip(),
              QStringLiteral("Supprimer la ligne 2"));
    EXPECT_EQ(field("name", 2)->text(), QStringLiteral("Sac de riz"));
    EXPECT_EQ(field("quantity", 2)->text(), QStringLiteral("3"));
    EXPECT_EQ(field("price", 2)->text(), QStringLiteral("12 000"));
    // 3 × 12 000 = 36 000: the amount still follows the kept texts.
    EXPECT_EQ(amountOf(2), QStringLiteral("Montant de la ligne : 36 000 FCFA"));
    EXPECT_EQ(host->findChild<QFrame*>(QStringLiteral("invoice-line-1")), nullptr);
}

// A new line is free text. Going to the catalogue clears the typed name and makes the field
// read-only, as the name then comes from the chosen product; going back drops the variant, its
// name and its identifiers.
TEST_F(ManualInvoiceTest, SwitchingBetweenCatalogueAndFreeTextEmptiesTheNameAndIdentifiers) {
    auto& s = open();
    typeInto(field("name", 0), QStringLiteral("Article libre"));
    s.lines()[0]->outsideStock->setChecked(false);
    EXPECT_FALSE(s.lines()[0]->freeText);
    EXPECT_TRUE(field("name", 0)->text().isEmpty());
    EXPECT_TRUE(field("name", 0)->isReadOnly());
    ASSERT_NE(find<ProductPickerField>(QStringLiteral("catalog-choice-0")), nullptr);

    s.chooseProduct(0, QString::fromLatin1(kVariantA));
    EXPECT_EQ(s.lines()[0]->variantId, QString::fromLatin1(kVariantA));
    EXPECT_EQ(field("name", 0)->text(), QStringLiteral("Produit 0a1b"));
    // Set by hand so that the switch back has identifiers to clear.
    s.lines()[0]->unitIdentifiers = {"SN-1"};

    s.lines()[0]->outsideStock->setChecked(true);
    EXPECT_TRUE(s.lines()[0]->freeText);
    EXPECT_FALSE(s.lines()[0]->variantId.has_value());
    EXPECT_TRUE(s.lines()[0]->unitIdentifiers.empty());
    EXPECT_TRUE(field("name", 0)->text().isEmpty());
    EXPECT_FALSE(field("name", 0)->isReadOnly());
    test::spinEventLoop(std::chrono::milliseconds(20));
    // Both outcomes are accepted: the picker deleted, or kept but hidden.
    EXPECT_TRUE(host->findChild<ProductPickerField*>(QStringLiteral("catalog-choice-0")) == nullptr ||
                host->findChild<ProductPickerField*>(QStringLiteral("catalog-choice-0"))->isHidden());
}

// Choosing the inactive product is a no-op, so the line stays a catalogue line without a variant
// and issue() stops on it. Customer and price are valid and a new line's quantity is 1, which
// leaves the missing choice as the one thing to report.
TEST_F(ManualInvoiceTest, AnInactiveProductLeavesTheLineUnchangedAndIssuingAsksForAChoice) {
    auto& s = open();
    fillCustomer();
    s.lines()[0]->outsideStock->setChecked(false);
    s.chooseProduct(0, QString::fromLatin1(kInactive));
    EXPECT_FALSE(s.lines()[0]->variantId.has_value());
    EXPECT_TRUE(field("name", 0)->text().isEmpty());
    typeInto(field("price", 0), QStringLiteral("500"));
    awaitTask(s.issue());
    auto* picker = find<ProductPickerField>(QStringLiteral("catalog-choice-0"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->validationMessage(),
              QStringLiteral("Choisissez un article du catalogue ou cochez la saisie hors stock."));
    EXPECT_TRUE(recordedInvoices().empty());
    EXPECT_TRUE(dialogs->receipts.empty());
}

// The amount label follows the typing and shows 0 while either field is invalid; the error
// messages are read after issue(). Each refused row has one wrong field, and the other must show
// no error.
TEST_F(ManualInvoiceTest, TypedPricesAndQuantitiesAreCheckedWithTheFieldsMessages) {
    auto& s = open();
    fillCustomer();
    struct Row {
        const char* quantity;
        const char* price;
        const char* quantityError;
        const char* priceError;
        const char* amount;
    };
    // Quantities take a comma or a point and up to 3 decimals, and the amount is rounded to the
    // nearest franc: 2,5 × 100 = 250, 1.5 × 333 = 499.5 gives 500, and 0.001 × 1 gives 0.
    const Row rows[] = {
        {"1", "1 500", "", "", "Montant de la ligne : 1 500 FCFA"},
        {"1", "0", "", "Saisissez un prix entier positif.", "Montant de la ligne : 0 FCFA"},
        {"1", "-5", "", "Saisissez un prix entier positif.", "Montant de la ligne : 0 FCFA"},
        {"1", "12.5", "", "Saisissez un prix entier positif.", "Montant de la ligne : 0 FCFA"},
        {"1", "1,5", "", "Saisissez un prix entier positif.", "Montant de la ligne : 0 FCFA"},
        {"2,5", "100", "", "", "Montant de la ligne : 250 FCFA"},
        {"2.5", "100", "", "", "Montant de la ligne : 250 FCFA"},
        {"1.2345", "100", "Utilisez une quantité positive, avec 3 décimales au maximum.", "",
         "Montant de la ligne : 0 FCFA"},
        {"0", "100", "Valeur invalide : quantity.", "", "Montant de la ligne : 0 FCFA"},
        {"1.5", "333", "", "", "Montant de la ligne : 500 FCFA"},
        {"0.001", "1", "", "", "Montant de la ligne : 0 FCFA"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.quantity) + " × " + row.price);
        fillLine(0, QStringLiteral("Article"), QString::fromUtf8(row.quantity), QString::fromUtf8(row.price));
        EXPECT_EQ(amountOf(0), QString::fromUtf8(row.amount));
        const bool valid = !*row.quantityError && !*row.priceError;
        if (valid) {
            continue; // issued below for the rows that matter
        }
        awaitTask(s.issue());
        EXPECT_EQ(shownError("quantity", 0), QString::fromUtf8(row.quantityError));
        EXPECT_EQ(shownError("price", 0), QString::fromUtf8(row.priceError));
    }
    // Left over from the last row: 0.001 is held as 1 thousandth. In the same way 2,5 becomes 2500
    // below.
    EXPECT_EQ(s.lines()[0]->value()["quantity_milli"], 1);
    fillLine(0, QStringLiteral("Article"), QStringLiteral("2,5"), QStringLiteral("1 500"));
    EXPECT_EQ(s.lines()[0]->value()["quantity_milli"], 2500);
    EXPECT_EQ(s.lines()[0]->value()["unit_price_xof"], 1500);
    EXPECT_TRUE(recordedInvoices().empty());

    // A line worth less than one franc passes the form and is refused by the register, the form kept.
    fillLine(0, QStringLiteral("Article"), QStringLiteral("0.001"), QStringLiteral("1"));
    awaitTask(s.issue());
    // This refusal arrives as the controller's error, not as a message under a field.
    EXPECT_EQ(controller->error().value_or(QString()),
              QStringLiteral("Chaque ligne doit représenter au moins 1 FCFA."));
    EXPECT_EQ(field("quantity", 0)->text(), QStringLiteral("0.001"));
    EXPECT_TRUE(recordedInvoices().empty());
    EXPECT_TRUE(dialogs->receipts.empty());
}

// The invoice is 1 × 15 000 in each row. Cash left empty means the full amount, while a typed 0 is
// a real zero and leaves the invoice unpaid; 5000 is a partial payment. Mobile money tenders 0 and
// waits for verification, whatever was typed under cash.
TEST_F(ManualInvoiceTest, ThePaymentChoiceSetsTheTenderedAmountAndThePaymentStatus) {
    struct Row {
        const char* payment;
        const char* received;
        std::int64_t tendered;
        const char* status;
    };
    const Row rows[] = {
        {"cash", "", 15000, "confirmed"},
        {"cash", "20 000", 20000, "confirmed"},
        {"cash", "5000", 5000, "partial"},
        {"cash", "0", 0, "unpaid"},
        {"mobile_money", "5000", 0, "pending_verification"},
        {"unpaid", "", 0, "unpaid"},
    };
    auto& s = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.payment) + " " + row.received);
        fillCustomer();
        // The number is asked for each time: a recorded invoice replaces the line with one that
        // has a new number, so a fixed 0 would fit the first row alone.
        fillLine(s.lines()[0]->number, QStringLiteral("Sac de riz"), QStringLiteral("1"), QStringLiteral("15000"));
        // The received amount is typed under cash, then another payment may be chosen: its text is ignored.
        s.setPayment(QStringLiteral("cash"));
        typeInto(find<QLineEdit>(QStringLiteral("invoice-received")), QString::fromUtf8(row.received));
        s.setPayment(QString::fromLatin1(row.payment));
        // The choice is part of the combo box's object name, so finding it shows that setPayment()
        // took effect.
        ASSERT_NE(host->findChild<QComboBox*>(QStringLiteral("invoice-payment-") + QString::fromLatin1(row.payment)),
                  nullptr);
        // Read before issuing, since the form is emptied once the invoice is recorded.
        EXPECT_EQ(s.tenderedAmount(), row.tendered);
        const std::size_t before = dialogs->receipts.size();
        // The fake server's own bootstrap, read by the refresh after each invoice, has no capabilities: the
        // round after the previous invoice ends first.
        awaitTask(controller->documentsSettled());
        StoreControllerTestAccess::setBootstrap(*controller, bootstrap(invoiceCapabilities()));
        awaitTask(s.issue());
        // Ends the test if no receipt was added; otherwise back() would give the previous row's
        // invoice, or nothing at all on the first row.
        ASSERT_EQ(dialogs->receipts.size(), before + 1) << controller->error().value_or(QString()).toStdString();
        const nlohmann::json& invoice = dialogs->receipts.back();
        EXPECT_EQ(invoice.value("payment_status", ""), row.status);
        EXPECT_EQ(invoice.value("document_type", ""), "manual_invoice");
        // Change is 20 000 − 15 000 = 5000. The default of -1 makes a missing field fail too.
        if (std::string(row.received) == "20 000") {
            EXPECT_EQ(invoice.value("change_xof", -1), 5000);
        }
    }
    // Unpaid and partly paid invoices are recorded like the others, one for each row.
    EXPECT_EQ(recordedInvoices().size(), std::size(rows));
}

// Two lines, 2 × 12 000 + 1 × 3 000 = 27 000, are issued under cash, and the form must then be
// back to one blank line and "unpaid".
TEST_F(ManualInvoiceTest, AfterAnIssueTheFormStartsAgainAndTheInvoiceOpens) {
    auto& s = open();
    s.addLine();
    fillCustomer();
    fillLine(0, QStringLiteral("Sac de riz"), QStringLiteral("2"), QStringLiteral("12 000"));
    fillLine(1, QStringLiteral("Huile"), QStringLiteral("1"), QStringLiteral("3 000"));
    s.setPayment(QStringLiteral("cash"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("invoice-total"))->text(), QStringLiteral("Total : 27 000 FCFA"));
    saveShot(QStringLiteral("manual_invoice_form.png"));
    // The task is kept without being awaited: issue() has already set the saving state when it
    // returns, which lets the locked form be checked in between.
    auto issuing = s.issue();
    // While it is recorded nothing of the form takes input, and a second click issues nothing.
    EXPECT_TRUE(s.saving());
    auto* issue = find<QPushButton>(QStringLiteral("invoice-issue"));
    EXPECT_EQ(issue->text(), QStringLiteral("Enregistrement…"));
    EXPECT_FALSE(issue->isEnabled());
    EXPECT_FALSE(field("price", 0)->isEnabled());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("invoice-add-line"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("invoice-tab-history"))->isEnabled());
    // The second call has to end on its own while the first is pending; the single receipt below
    // shows that it recorded nothing.
    awaitTask(s.issue());
    awaitTask(std::move(issuing));
    test::spinEventLoop(std::chrono::milliseconds(20));
    ASSERT_EQ(dialogs->receipts.size(), 1u) << controller->error().value_or(QString()).toStdString();
    EXPECT_EQ(dialogs->receipts[0].value("total_xof", 0), 27000);
    EXPECT_NE(host->findChild<ReceiptDialog*>(), nullptr);

    ASSERT_EQ(s.lines().size(), 1u);
    const int number = s.lines()[0]->number;
    EXPECT_EQ(number, 2); // numbers are never reused
    EXPECT_EQ(find<QLabel>(QStringLiteral("invoice-line-header-2"))->text(), QStringLiteral("Article 1"));
    EXPECT_EQ(field("quantity", number)->text(), QStringLiteral("1"));
    EXPECT_TRUE(field("price", number)->text().isEmpty());
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("invoice-customer-name"))->text().isEmpty());
    EXPECT_EQ(s.payment(), QStringLiteral("unpaid"));
    auto* payment = find<QComboBox>(QStringLiteral("invoice-payment-unpaid"));
    ASSERT_NE(payment, nullptr);
    EXPECT_EQ(payment->currentText(), QStringLiteral("Non réglée"));
    EXPECT_FALSE(s.historyShown());

    // The register's invoices list it.
    for (auto* receipt : host->findChildren<ReceiptDialog*>()) {
        receipt->close();
    }
    find<QPushButton>(QStringLiteral("invoice-tab-history"))->click();
    // The list is tested for null first, and waited for because its documents need not be there
    // right after the click.
    ASSERT_TRUE(test::waitUntil([&] { return s.historyList() && s.historyList()->shownDocuments().size() == 1; }));
    saveShot(QStringLiteral("manual_invoice_history.png"));
}

// The button is off as soon as the page opens, without an attempt to issue, and the footnote
// carries the reason.
TEST_F(ManualInvoiceTest, WithoutTheServersInvoicesTheButtonIsDisabledAndSaysWhy) {
    auto& s = open({{"customer_directory", true}});
    (void)s;
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("invoice-issue"))->isEnabled());
    EXPECT_EQ(find<QLabel>(QStringLiteral("invoice-footnote"))->text(),
              QStringLiteral("Actualisez cette caisse après la mise à jour du serveur local en version 0.4.0."));
}

// What was typed outlives the page that showed it: a second page on the same controller must
// restore texts, line numbers, payment and received amount. Recording the invoice ends that, and a
// third page opens blank.
TEST_F(ManualInvoiceTest, TheTypedFormSurvivesTheFrameRebuiltAndGoesOnceIssued) {
    auto& first = open();
    first.addLine();
    fillCustomer();
    fillLine(0, QStringLiteral("Sac de riz"), QStringLiteral("2"), QStringLiteral("12 000"));
    fillLine(1, QStringLiteral("Huile"), QStringLiteral("1,5"), QStringLiteral("3 000"));
    first.setPayment(QStringLiteral("cash"));
    typeInto(find<QLineEdit>(QStringLiteral("invoice-received")), QStringLiteral("30 000"));
    first.removeLine(0);

    // A language or theme change makes the page again.
    const auto reopen = [this] {
        delete screen.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        screen = new ManualInvoiceScreen(*controller, dialogs, host.get());
        host->layout()->addWidget(screen);
        test::spinEventLoop(std::chrono::milliseconds(20));
        return screen.data();
    };
    ManualInvoiceScreen* again = reopen();
    ASSERT_EQ(again->lines().size(), 1u);
    EXPECT_EQ(again->lines()[0]->number, 1);
    EXPECT_EQ(field("name", 1)->text(), QStringLiteral("Huile"));
    EXPECT_EQ(field("quantity", 1)->text(), QStringLiteral("1,5"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("invoice-line-header-1"))->text(), QStringLiteral("Article 1"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("invoice-customer-name"))->text(), QStringLiteral("Awa Koné"));
    EXPECT_EQ(again->payment(), QStringLiteral("cash"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("invoice-received"))->text(), QStringLiteral("30 000"));
    again->addLine();
    EXPECT_EQ(again->lines()[1]->number, 2); // numbers are still never reused
    // Takes the empty line away again so that just the complete one is issued.
    again->removeLine(2);

    awaitTask(again->issue());
    ASSERT_EQ(dialogs->receipts.size(), 1u) << controller->error().value_or(QString()).toStdString();
    again = reopen();
    ASSERT_EQ(again->lines().size(), 1u);
    EXPECT_TRUE(again->lines()[0]->name->text().isEmpty());
    EXPECT_EQ(again->payment(), QStringLiteral("unpaid"));
}

TEST_F(ManualInvoiceTest, WithoutTheSalesPermissionThePageOnlySaysSo) {
    // Does not use open(), which would set a session holding sales.record. The permissions here
    // are an empty list while manual_invoices is present, so the hidden button comes from the
    // permission and not from the server.
    start({{"customer_directory", true}, {"manual_invoices", true}}, "0", 0, nlohmann::json::array());
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    screen = new ManualInvoiceScreen(*controller, dialogs, host.get());
    layout->addWidget(screen);
    host->show();
    test::spinEventLoop(std::chrono::milliseconds(20));
    auto* denied = find<QLabel>(QStringLiteral("invoice-denied"));
    ASSERT_NE(denied, nullptr);
    EXPECT_TRUE(denied->isVisible());
    EXPECT_EQ(denied->text(), QStringLiteral("Une autorisation de vente est nécessaire pour établir une facture."));
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("invoice-issue"))->isVisible());
}

// Tab walks the form as it reads, top to bottom: the customer, each line's fields, then the payment. Before,
// the lines (made after the payment card) came last, so three Tabs from the phone reached the payment choice
// and the article's name typed next went to it (its space opening its list).
TEST_F(ManualInvoiceTest, TabWalksTheFormInTheOrderItReads) {
    open();
    find<QPushButton>(QStringLiteral("invoice-add-line"))->click();
    test::spinEventLoop(std::chrono::milliseconds(20));
    // A widget has keyboard focus only inside the active window; without this the walk could not
    // start.
    QApplication::setActiveWindow(host.get());
    auto* phone = find<QLineEdit>(QStringLiteral("invoice-customer-phone"));
    phone->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(phone->hasFocus());
    QStringList walked;
    // Stops at the issue button or on coming back to the phone; 40 steps bound the walk if neither
    // is reached.
    for (int step = 0; step < 40 && QApplication::focusWidget() != nullptr; ++step) {
        QWidget* from = QApplication::focusWidget();
        // Sent straight to the focused widget and handled before the call returns, so
        // focusWidget() already gives the next stop.
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(from, &tab);
        const QString name = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
        if (name == QLatin1String("invoice-issue") || name == phone->objectName()) {
            walked << name;
            break;
        }
        walked << name;
    }
    const auto at = [&walked](const QString& name) {
        return walked.indexOf(name);
    };
    // Relative order is what counts: other stops may lie between these, as only neighbours in this
    // list are compared. A name never reached has index -1 and fails the first check.
    const QStringList order{QStringLiteral("invoice-line-name-0"),
                            QStringLiteral("invoice-line-quantity-0"),
                            QStringLiteral("invoice-line-price-0"),
                            QStringLiteral("invoice-line-name-1"),
                            QStringLiteral("invoice-line-quantity-1"),
                            QStringLiteral("invoice-line-price-1"),
                            QStringLiteral("invoice-add-line"),
                            QStringLiteral("invoice-payment-unpaid"),
                            QStringLiteral("invoice-issue")};
    for (int i = 0; i < order.size(); ++i) {
        EXPECT_GE(at(order[i]), 0) << order[i].toStdString()
                                   << " is reached; walked: " << walked.join(QStringLiteral(", ")).toStdString();
        if (i > 0) {
            EXPECT_LT(at(order[i - 1]), at(order[i]))
                << order[i - 1].toStdString() << " before " << order[i].toStdString()
                << "; walked: " << walked.join(QStringLiteral(", ")).toStdString();
        }
    }
    // The first text field after the phone is the first line's name: what is typed there lands there.
    for (const QString& name : walked) {
        if (host->findChild<QLineEdit*>(name) != nullptr) {
            EXPECT_EQ(name, QStringLiteral("invoice-line-name-0"));
            break;
        }
    }
    // A line added later (after the payment card exists) keeps its place before the payment too.
    find<QPushButton>(QStringLiteral("invoice-add-line"))->click();
    test::spinEventLoop(std::chrono::milliseconds(20));
    field("price", 2)->setFocus(Qt::TabFocusReason);
    QWidget* next = field("price", 2);
    for (int step = 0; step < 10 && next != nullptr && next->objectName() != QLatin1String("invoice-add-line");
         ++step) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(next, &tab);
        next = QApplication::focusWidget();
        // The cast of a null widget is null as well, so lost focus passes here and is caught by
        // the assertion after the loop.
        EXPECT_EQ(qobject_cast<QComboBox*>(next), nullptr) << "the payment choice before the add button";
    }
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->objectName(), QStringLiteral("invoice-add-line"));
}

TEST_F(ManualInvoiceTest, ScreenshotInArabic) {
    open();
    // The page is made again after the switch so that it is built with Arabic texts, and it takes
    // its right-to-left layout from the host.
    AppStrings::select(AppLanguage::ar);
    host->setLayoutDirection(Qt::RightToLeft);
    delete screen.data();
    screen = new ManualInvoiceScreen(*controller, dialogs, host.get());
    host->layout()->addWidget(screen);
    test::spinEventLoop(std::chrono::milliseconds(20));
    fillLine(0, QStringLiteral("كيس أرز"), QStringLiteral("2"), QStringLiteral("12 000"));
    // 2 × 12 000 = 24 000; the expected text is looked up by its French source, so the test holds
    // no Arabic wording of its own.
    EXPECT_EQ(find<QLabel>(QStringLiteral("invoice-total"))->text(), AppStrings::format("Total : {0}", {fcfa(24000)}));
    saveShot(QStringLiteral("manual_invoice_form_ar.png"));
    // The selected language is shared by the whole process, and the other tests expect French.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr
