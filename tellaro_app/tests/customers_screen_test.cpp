// The customer directory page: its list and search over the controller's directory, the wide and narrow
// layouts, and one customer's figures and documents read from the register's journal.

#include "pos_screen_fixture.h"
#include "widget_input.h"

#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_controller/app_strings.h"

#include "tlr_local_database/local_store.h"

#include <QListView>
#include <QToolButton>

namespace tlr {
namespace {

// Builds one directory record in the shape the page reads. Amounts are whole XOF, and an empty
// phone stands for a customer who gave none.
nlohmann::json customer(const std::string& key, const std::string& name, const std::string& phone,
                        std::int64_t purchases, std::int64_t total, std::int64_t due, const std::string& last) {
    return {{"key", key},         {"name", name},           {"phone", phone},       {"purchases", purchases},
            {"total_xof", total}, {"balance_due_xof", due}, {"last_purchase", last}};
}

// Three customers ordered by last_purchase, newest first, which is also the order the tests expect
// on screen. Each call builds a fresh list, so a test can change its own copy and publish it
// through setCustomers while the expected values stay as they were.
std::vector<nlohmann::json> directory() {
    return {customer("phone:70112233", "Moussa Diallo", "70 11 22 33", 3, 45000, 12000, "2026-12-18T10:00:00Z"),
            customer("name:awa kone", "Awa Koné", "", 1, 7500, 0, "2026-12-17T09:00:00Z"),
            customer("phone:76543210", "Fatou Sanou", "76 54 32 10", 2, 20000, 5000, "2026-12-16T08:00:00Z")};
}

// Holds one page inside a plain host widget. Tests either publish the synthetic directory or
// record invoices first and let the controller supply its own.
class CustomersScreenTest : public test::SaleControllerTest {
protected:
    // The page refers to the controller, so it has to go before the base fixture tears the
    // controller down. Deleting it also takes it out of the host's children, so the host does not
    // delete it a second time; if no page was opened the pointer is null and the delete does
    // nothing.
    void TearDown() override {
        delete screen.data();
        host.reset();
        // Runs pending deleteLater calls now, while the controller still exists, instead of
        // leaving them for a later test's event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The language is chosen for the whole process, so a test that ended in Arabic would
        // otherwise pass it on to the next one.
        AppStrings::select(AppLanguage::fr);
        SaleControllerTest::TearDown();
    }

    // The width picks the layout: the tests pass 1000 for the wide one and 520 for the narrow one.
    // The returned reference is good only until the page is deleted; after a rebuild, use the
    // screen member.
    CustomersScreen& open(int width, bool syntheticDirectory = true) {
        // A test that has already started the controller, for instance to record invoices, keeps
        // it with its journal.
        if (!controller) {
            start({{"customer_directory", true}, {"manual_invoices", true}});
        }
        // An employee's session: what the page keeps through a rebuilt frame belongs to that employee.
        StoreControllerTestAccess::setSession(*controller, {{"session_token", "session-1"},
                                                            {"employee_id", "employee-1"},
                                                            {"permissions", {"sales.record"}},
                                                            {"offline_lease", lease()}});
        if (syntheticDirectory) {
            StoreControllerTestAccess::setCustomers(*controller, directory());
        }
        host = std::make_unique<QWidget>();
        host->resize(width, 640);
        auto* layout = new QVBoxLayout(host.get());
        // Without margins the page gets exactly the width passed in, so the layout under test
        // depends on that number alone.
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new CustomersScreen(*controller, host.get());
        layout->addWidget(screen);
        host->show();
        test::spinEventLoop(std::chrono::milliseconds(30));
        return *screen;
    }

    // Reads the names from the model after the search has filtered it, in list order, so rows
    // scrolled out of view count too.
    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (int row = 0; row < screen->model()->shownCount(); ++row) {
            names.push_back(screen->model()->shownAt(row)->value("name", ""));
        }
        return names;
    }
    // The row counts among the customers now shown, so row 0 under a search may be the directory's
    // third record. A failed assertion here ends only this helper, and the calling test goes on.
    void clickRow(int row) {
        auto* list = screen->list();
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        ASSERT_TRUE(rect.isValid());
        // visualRect is given in viewport coordinates, so the click must go to the viewport and
        // not to the list widget.
        test::mouseClick(list->viewport(), rect.center());
        test::spinEventLoop(std::chrono::milliseconds(20));
    }
    template <typename W> W* find(const QString& name) const { return host->findChild<W*>(name); }
    // Gives an empty string when the label is missing, hidden or has no text. Tests use this to
    // check that something is not shown, so an empty result does not tell which of the three
    // applies.
    QString label(const char* name) const {
        auto* found = find<QLabel>(QString::fromLatin1(name));
        return found && found->isVisibleTo(host.get()) ? found->text() : QString();
    }
    // Writes below TLR_BINARY_DIR, or the temporary directory when that is unset. The check covers
    // only that the image was saved, not what it shows.
    void saveShot(const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(30));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name)));
    }
    // Records an invoice with a single free-text line of 1000 milli-units, that is one unit, so
    // the total equals the price. A cash invoice for 7500 passes 7500 as the last argument and an
    // unpaid one passes 0, which leaves the whole price due.
    void recordInvoice(const char* name, const char* phone, const char* payment, std::int64_t price) {
        StoreControllerTestAccess::setBootstrap(*controller,
                                                bootstrap({{"customer_directory", true}, {"manual_invoices", true}}));
        const nlohmann::json lines = {{{"item_source", "free_text"},
                                       {"catalog_variant_id", nullptr},
                                       {"name", "Réparation"},
                                       {"quantity_milli", 1000},
                                       {"unit_price_xof", price}}};
        awaitTask(controller->recordManualInvoice(QString::fromUtf8(name), lines, QString::fromLatin1(payment),
                                                  QString::fromUtf8(phone),
                                                  payment == std::string("cash") ? price : 0));
        // The directory is read after the invoice comes back.
        awaitTask(controller->documentsSettled());
    }

    std::unique_ptr<QWidget> host;
    // Owned by the host through the parent link. The QPointer turns null when the page is deleted,
    // which lets TearDown and the rebuild tests delete it directly.
    QPointer<CustomersScreen> screen;
};

TEST_F(CustomersScreenTest, TheDirectoryIsListedAndSearchedByNameOrPhoneDigits) {
    auto& s = open(1000);
    EXPECT_EQ(label("customers-count"), QStringLiteral("3 client(s)"));
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Moussa Diallo", "Awa Koné", "Fatou Sanou"}));
    EXPECT_EQ(CustomerCardDelegate::detailOf(directory()[0]), QStringLiteral("70 11 22 33 · 3 achat(s) · 45 000 FCFA"));
    // A customer without phone shows none.
    EXPECT_EQ(CustomerCardDelegate::detailOf(directory()[1]), QStringLiteral("1 achat(s) · 7 500 FCFA"));

    struct Row {
        const char* query;
        std::vector<std::string> names;
    };
    // The dashed query reduces to 765432, which is found in 76543210. The empty query comes last
    // and shows that clearing the search brings everyone back in the original order.
    const Row rows[] = {
        {"awa kone", {"Awa Koné"}},    // accents folded
        {"76-54 32", {"Fatou Sanou"}}, // a phone typed with dashes and spaces, by its digits
        {"DIALLO", {"Moussa Diallo"}}, {"zzz", {}}, {"", {"Moussa Diallo", "Awa Koné", "Fatou Sanou"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        typeInto(s.searchField(), QString::fromUtf8(row.query));
        EXPECT_EQ(listedNames(), row.names);
        EXPECT_EQ(label("customers-count"), QStringLiteral("%1 client(s)").arg(row.names.size()));
        // label returns an empty string for a hidden label, so this requires the empty notice
        // exactly when no customer matches.
        EXPECT_EQ(label("customers-empty").isEmpty(), !row.names.empty());
        // The same answer as the directory's own predicate.
        for (const auto& record : directory()) {
            // Records are told apart by name here, which works because the three names differ.
            const bool listed =
                std::find(row.names.begin(), row.names.end(), record.value("name", "")) != row.names.end();
            // Running the predicate on each record, listed or not, catches a page filter that
            // drifts from customerMatches in either direction.
            EXPECT_EQ(customerMatches(record, QString::fromUtf8(row.query)), listed) << record.dump();
        }
    }
}

TEST_F(CustomersScreenTest, TheWideLayoutKeepsTheSelectedCustomerWhenASearchHidesIt) {
    auto& s = open(1000);
    EXPECT_TRUE(s.wide());
    EXPECT_EQ(label("customers-none"), QStringLiteral("Sélectionnez un client pour afficher ses factures."));
    clickRow(0);
    ASSERT_NE(s.history(), nullptr);
    EXPECT_EQ(label("customer-history-name"), QStringLiteral("Moussa Diallo"));
    EXPECT_EQ(label("customer-history-due"), QStringLiteral("Reste dû · 12 000 FCFA"));
    EXPECT_EQ(label("customer-history-total"), QStringLiteral("Total des achats · 45 000 FCFA"));
    EXPECT_EQ(label("customer-history-purchases"), QStringLiteral("3 achat(s)"));
    // The back button belongs to the narrow layout; here the list stays beside the detail.
    EXPECT_EQ(find<QToolButton>(QStringLiteral("customer-back")), nullptr);
    EXPECT_TRUE(s.model()->index(0, 0).data(CustomerListModel::SelectedRole).toBool());

    typeInto(s.searchField(), QStringLiteral("Fatou"));
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Fatou Sanou"});
    // The search now lists only Fatou, yet the detail must still show Moussa: filtering the list
    // is not a change of selection.
    ASSERT_NE(s.history(), nullptr);
    EXPECT_EQ(label("customer-history-name"), QStringLiteral("Moussa Diallo"));

    // From the keyboard: Down to the first card, Enter selects it.
    s.searchField()->setFocus();
    // Key events are sent straight to the widget, so the test does not depend on the window system
    // making the host active.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(s.searchField(), &down);
    EXPECT_EQ(s.list()->currentIndex().row(), 0);
    // Goes to the list, because Down has only moved the current row there. The selection changes
    // with Enter.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(s.list(), &enter);
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(label("customer-history-name"), QStringLiteral("Fatou Sanou"));
    typeInto(s.searchField(), QStringLiteral("Moussa"));
    clickRow(0);
    EXPECT_EQ(label("customer-history-name"), QStringLiteral("Moussa Diallo"));
    // Moussa is selected again and then hidden by the search, so the reload below has to reach a
    // customer who is not among the listed rows.
    typeInto(s.searchField(), QStringLiteral("Fatou"));

    // A reload with new figures for the same customer follows at once, without a new history.
    const QPointer<CustomerHistory> history = s.history();
    auto changed = directory();
    changed[0]["balance_due_xof"] = 0;
    StoreControllerTestAccess::setCustomers(*controller, changed);
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(s.history(), history.data());
    // Only the balance changed, from 12 000 to 0, and the existing history must show it without
    // another click.
    EXPECT_EQ(label("customer-history-due"), QStringLiteral("Reste dû · 0 FCFA"));
    // A key that left the directory stays selected; the detail asks for a choice.
    changed.erase(changed.begin());
    StoreControllerTestAccess::setCustomers(*controller, changed);
    test::spinEventLoop(std::chrono::milliseconds(20));
    // Keeping the key, not the record, is what allows a selection to outlast the customer's entry
    // in the directory.
    EXPECT_EQ(s.selectedKey(), std::optional<std::string>("phone:70112233"));
    EXPECT_EQ(label("customers-none"), QStringLiteral("Sélectionnez un client pour afficher ses factures."));
}

TEST_F(CustomersScreenTest, TheSearchAndTheSelectionSurviveTheFrameRebuilt) {
    auto& s = open(1000);
    typeInto(s.searchField(), QStringLiteral("sanou"));
    clickRow(0);
    ASSERT_EQ(s.selectedKey(), std::optional<std::string>("phone:76543210"));
    // From here on the reference s is dangling, so the rest of the test goes through screen.
    delete screen.data();
    // Nothing is typed or clicked on the new page. The search text and the selection must
    // therefore come from something that outlives the widget.
    screen = new CustomersScreen(*controller, host.get());
    host->layout()->addWidget(screen);
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(screen->searchField()->text(), QStringLiteral("sanou"));
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Fatou Sanou"});
    EXPECT_EQ(screen->selectedKey(), std::optional<std::string>("phone:76543210"));
    EXPECT_EQ(label("customer-history-name"), QStringLiteral("Fatou Sanou"));
}

TEST_F(CustomersScreenTest, TheNarrowLayoutShowsOnePaneAndTheBackButtonRestoresTheList) {
    auto& s = open(520);
    EXPECT_FALSE(s.wide());
    // The letter occurs in all three names, so more than one row is left to click and the list can
    // be compared as a whole after going back.
    typeInto(s.searchField(), QStringLiteral("a"));
    const auto before = listedNames();
    saveShot(QStringLiteral("customers_narrow_list_fr.png"));
    clickRow(1);
    ASSERT_NE(s.history(), nullptr);
    // With one pane, opening a customer hides the list, whereas the wide layout shows both.
    EXPECT_FALSE(s.list()->isVisibleTo(host.get()));
    auto* back = find<QToolButton>(QStringLiteral("customer-back"));
    ASSERT_NE(back, nullptr);
    saveShot(QStringLiteral("customers_narrow_detail_fr.png"));
    back->click();
    test::spinEventLoop(std::chrono::milliseconds(20));
    // Going back clears the selection, while the search text and its results stay as they were
    // before the click.
    EXPECT_FALSE(s.selectedKey().has_value());
    EXPECT_TRUE(s.list()->isVisibleTo(host.get()));
    EXPECT_EQ(s.searchField()->text(), QStringLiteral("a"));
    EXPECT_EQ(listedNames(), before);
}

TEST_F(CustomersScreenTest, ACustomersDocumentsComeFromTheJournalNewestFirst) {
    // The invoices must exist before the page opens, so the controller is started here; open then
    // finds it and does not start another.
    start({{"customer_directory", true}, {"manual_invoices", true}});
    recordInvoice("Awa Koné", "70 00 00 01", "cash", 7500);
    recordInvoice("Moussa Diallo", "", "unpaid", 5000);
    recordInvoice("Awa Koné", "70 00 00 01", "cash", 2500);
    auto& s = open(1000, false);
    // Three invoices give two customers, since the two for Awa Koné share a name and phone. She
    // comes first because her second invoice is the latest of all.
    ASSERT_EQ(controller->customers().size(), 2u);
    EXPECT_EQ(label("customers-count"), QStringLiteral("2 client(s)"));
    ASSERT_EQ(listedNames(), (std::vector<std::string>{"Awa Koné", "Moussa Diallo"}));
    clickRow(0);
    ASSERT_NE(s.history(), nullptr);
    // Paid in full: nothing is due.
    EXPECT_EQ(label("customer-history-due"), QStringLiteral("Reste dû · 0 FCFA"));
    // The sum of both her invoices, 7500 + 2500.
    EXPECT_EQ(label("customer-history-total"), QStringLiteral("Total des achats · 10 000 FCFA"));
    // The figures can be checked right after the click, but the documents may arrive later, so the
    // test waits for their count.
    ASSERT_TRUE(test::waitUntil([&] { return s.history()->list()->shownDocuments().size() == 2; }));
    // The 2500 invoice was recorded last, so it must come first.
    EXPECT_EQ(s.history()->list()->shownDocuments()[0].value("total_xof", 0), 2500);
    // The documents all belong to the customer named above them, so the tiles leave the name out.
    EXPECT_FALSE(s.history()->list()->tile()->showCustomer());
    saveShot(QStringLiteral("customers_wide_fr.png"));

    clickRow(1);
    EXPECT_EQ(label("customer-history-due"), QStringLiteral("Reste dû · 5 000 FCFA"));
    EXPECT_TRUE(label("customer-history-phone").isEmpty());
    // The count has to go from Awa's two documents to Moussa's one, which shows that the list
    // follows the new selection.
    ASSERT_TRUE(test::waitUntil([&] { return s.history()->list()->shownDocuments().size() == 1; }));

    // The language and direction are set before the page is built again, so the new widgets are
    // created with them.
    AppStrings::select(AppLanguage::ar);
    host->setLayoutDirection(Qt::RightToLeft);
    delete screen.data();
    screen = new CustomersScreen(*controller, host.get());
    host->layout()->addWidget(screen);
    test::spinEventLoop(std::chrono::milliseconds(30));
    // The key is the word phone followed by the digits of 70 00 00 01 without spaces.
    screen->select("phone:70000001");
    ASSERT_TRUE(
        test::waitUntil([&] { return screen->history() && !screen->history()->list()->shownDocuments().empty(); }));
    // The expected text goes through the same string lookup as the page, so the test holds no
    // Arabic wording of its own.
    EXPECT_EQ(label("customers-count"), AppStrings::format("{0} client(s)", {2}));
    saveShot(QStringLiteral("customers_wide_ar.png"));
}

} // namespace
} // namespace tlr
