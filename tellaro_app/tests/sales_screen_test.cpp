// The sales journal over a real journal file: the filter of fully paid sales, the standard and ticket journals
// kept apart, a filter change or a journal switch starting again from the newest, new sales read once the page
// shows, the fallback list without journal. Screenshots land in
// <build>/artifacts/journal.

#include "controller_access.h"
#include "sign_in_fixture.h"

#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/journal/sales_screen.h"

#include "test_support/screen_test.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sql.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

using namespace tlr;
using namespace tlr::test;
using Access = StoreControllerTestAccess;
using nlohmann::json;

namespace {

// Runs a SalesScreen over sales written straight into a SQLite journal and checks which sale ids
// it lists, and in what order. A test writes rows with openJournal, gives the store to the
// controller through Access::replaceJournal, builds the page with open and reads the result with
// shownIds, which first waits for the asynchronous read. The journal has to be in place before the
// page is built, or the page starts from the controller's fallback lists. TearDown undoes this in
// reverse: the page, the controller's hold on the journal, then the store.
const tlr::test::ScreenShots artifacts("journal");

// Runs several rounds because handling one event can post more. processEvents does not deliver
// deleteLater() requests outside a running event loop, so they are sent explicitly. It returns
// once nothing is pending, so it does not wait for the journal's thread; waitRead does that.
void settle() {
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The defaults describe a standard sale paid in full, 1000 collected of 1000. Keys in extra
// overwrite them one by one, and a null value stays in the receipt as null rather than removing
// the key.
json sale(const std::string& id, json extra = json::object()) {
    json receipt = {{"sale_id", id},
                    {"document_type", "stock_sale"},
                    {"receipt_mode", "standard"},
                    {"receipt_number", "TL-" + id},
                    {"total_xof", 1000},
                    {"collected_xof", 1000},
                    {"payment_status", "confirmed"},
                    {"customer_name", "Client " + id},
                    {"occurred_at", "2026-12-18T09:15:00Z"}};
    receipt.update(extra);
    return receipt;
}

struct Row {
    std::string id;
    // The journal row's own status column, separate from payment_status inside the receipt; a sale
    // can be "rejected" here while its payment reads "confirmed".
    std::string status;
    json receipt;
};

class SalesScreenTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        make();
    }
    void TearDown() override {
        screen.reset();
        settle();
        if (journal) {
            // Detached before closing, so the controller is not left holding a closed store. Tests
            // that set no journal skip this whole branch.
            Access::replaceJournal(*controller, nullptr);
            awaitTask(journal->close());
            journal.reset();
        }
        SignInTest::TearDown();
    }

    // Waits until the rows are committed, so a page opened afterwards finds them all. Rows go in
    // in the given order, and the tests expect the last one at the top of the list.
    std::shared_ptr<LocalStore> openJournal(const QString& name, const std::vector<Row>& rows) {
        std::shared_ptr<LocalStore> store = LocalStore::file(path(name));
        awaitTask(store->transaction([rows](SQLite::Database& db) {
            for (const Row& row : rows) {
                sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                          {row.id, "event-" + row.id, row.status, canonicalJson(row.receipt)});
            }
            return 0;
        }));
        return store;
    }

    SalesScreen& open(bool grocery) {
        // The new page is built before the assignment destroys the old one, so tests that open a
        // second page reset screen first.
        screen = std::make_unique<SalesScreen>(*controller, grocery);
        screen->resize(900, 700);
        screen->show();
        settle();
        return *screen;
    }

    // Waits until the list shown has read what it was asked (the journal answers from its own thread).
    void waitRead() {
        // The list is fetched anew on every check because a filter change or journal switch
        // replaces it, and a kept pointer could go stale.
        EXPECT_TRUE(waitUntil([this] {
            DocumentHistoryList* list = screen->list();
            return list != nullptr && list->isVisible() && !list->loading();
        }));
        settle();
    }

    std::vector<std::string> shownIds() {
        waitRead();
        std::vector<std::string> ids;
        for (const json& document : screen->list()->shownDocuments()) {
            ids.push_back(document.value("sale_id", ""));
        }
        return ids;
    }

    void screenshot(const QString& name) {
        settle();
        const QPixmap shot = screen->grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(artifacts.folder() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    std::shared_ptr<LocalStore> journal;
    std::unique_ptr<SalesScreen> screen;
};

// One row per reason to be listed or left out. Only "paid" and "consolidated" pass the paid
// filter: "verifying" has collected 1000 of 1000 but its payment is pending, and "partial" has 400
// of 1000. "ticket" belongs to the grocery page and "invoice" to neither.
std::vector<Row> mixedJournal() {
    return {
        {"paid", "recorded_local", sale("paid")},
        {"awaiting", "awaiting_server", sale("awaiting")},
        {"conflict", "conflict_review", sale("conflict")},
        {"rejected", "rejected", sale("rejected")},
        {"verifying", "recorded_local", sale("verifying", {{"payment_status", "pending_verification"}})},
        {"partial", "recorded_local", sale("partial", {{"payment_status", "partial"}, {"collected_xof", 400}})},
        {"ticket", "recorded_local", sale("ticket", {{"receipt_mode", "grocery"}})},
        {"invoice", "recorded_local", sale("invoice", {{"document_type", "manual_invoice"}})},
        {"consolidated", "consolidated", sale("consolidated")},
    };
}

TEST_F(SalesScreenTest, TheFilterKeepsOnlySalesPaidInFullAndSwitchingBackStartsFromTheNewest) {
    journal = openJournal(QStringLiteral("journal.sqlite"), mixedJournal());
    Access::replaceJournal(*controller, journal);
    auto& s = open(false);
    // All receipts share one occurred_at, so the order expected here is the reverse of insertion.
    // Nine rows go in and seven show, without "ticket" and "invoice".
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"consolidated", "partial", "verifying", "rejected", "conflict",
                                                    "awaiting", "paid"}));
    screenshot(QStringLiteral("sales-journal"));

    DocumentHistoryList* all = s.list();
    s.findChild<QPushButton*>(QStringLiteral("sales-filter-paid"))->click();
    settle();
    EXPECT_TRUE(s.fullyPaidOnly());
    // The old pointer is only compared, not followed, since settle may already have deleted that
    // list.
    EXPECT_NE(s.list(), all) << "a filter change starts a fresh list";
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"consolidated", "paid"}));

    s.findChild<QPushButton*>(QStringLiteral("sales-filter-all"))->click();
    settle();
    EXPECT_FALSE(s.fullyPaidOnly());
    EXPECT_EQ(s.list()->view()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(shownIds().front(), "consolidated");
}

TEST_F(SalesScreenTest, StandardAndTicketJournalsNeverMix) {
    journal = openJournal(QStringLiteral("journal.sqlite"), mixedJournal());
    Access::replaceJournal(*controller, journal);
    open(true);
    EXPECT_EQ(screen->objectName(), QStringLiteral("grocery-sales"));
    EXPECT_EQ(shownIds(), std::vector<std::string>{"ticket"});
    screen.reset();
    open(false);
    const auto ids = shownIds();
    // Counting the unwanted ids is enough here; the filter test checks the exact standard list.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "ticket"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "invoice"), 0);
}

TEST_F(SalesScreenTest, NewSalesAndAJournalSwitchAreReadWhenThePageShows) {
    journal = openJournal(QStringLiteral("journal.sqlite"), {{"one", "recorded_local", sale("one")}});
    Access::replaceJournal(*controller, journal);
    auto& s = open(false);
    EXPECT_EQ(shownIds(), std::vector<std::string>{"one"});

    const int calls = s.list()->loaderCalls();
    s.hide();
    // This write bypasses the controller, so the page learns of it only through the revision
    // raised below.
    awaitTask(journal->transaction([](SQLite::Database& db) {
        return sql::exec(
            db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
            {std::string("two"), std::string("event-two"), std::string("recorded_local"), canonicalJson(sale("two"))});
    }));
    Access::raiseDocumentRevision(*controller);
    settle();
    EXPECT_EQ(s.list()->loaderCalls(), calls) << "hidden: nothing read";
    s.show();
    settle();
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"two", "one"}));

    // Another register account's journal: a fresh list of its own sales.
    auto other = openJournal(QStringLiteral("other.sqlite"), {{"elsewhere", "recorded_local", sale("elsewhere")}});
    DocumentHistoryList* before = s.list();
    Access::replaceJournal(*controller, other);
    Access::raiseDocumentRevision(*controller);
    settle();
    EXPECT_NE(s.list(), before);
    EXPECT_EQ(shownIds(), std::vector<std::string>{"elsewhere"});
    // The first journal goes back before the other is closed, so the controller does not keep a
    // closed store. TearDown closes just the fixture's own journal.
    Access::replaceJournal(*controller, journal);
    Access::raiseDocumentRevision(*controller);
    settle();
    awaitTask(other->close());
}

TEST_F(SalesScreenTest, WithoutJournalTheLastSalesOfThePagesModeStandIn) {
    // The first list feeds the standard page and the second the grocery page. "inv" is dropped as
    // an invoice, while "c" with its null receipt_mode counts as standard.
    Access::setDocumentLists(*controller,
                             {sale("a"), sale("b", {{"payment_status", "unpaid"}, {"collected_xof", 0}}),
                              sale("inv", {{"document_type", "manual_invoice"}}),
                              sale("c", {{"receipt_mode", nullptr}}),
                              // Paid above its total: listed with all sales, never as paid in full.
                              sale("over", {{"collected_xof", 9000}})},
                             {sale("t", {{"receipt_mode", "grocery"}})}, {});
    auto& s = open(false);
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "b", "c", "over"}));
    // The sales come from the controller's lists, so the loader is not called.
    EXPECT_EQ(s.list()->loaderCalls(), 0);
    s.setFullyPaidOnly(true);
    settle();
    // "b" has collected 0 of 1000 and "over" 9000 of 1000; being paid in full needs the two
    // amounts to match.
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "c"}));
    screen.reset();
    open(true);
    EXPECT_EQ(shownIds(), std::vector<std::string>{"t"});
}

TEST_F(SalesScreenTest, EmptyJournalsSayWhichListIsEmpty) {
    // One unpaid standard sale leaves both lists below empty: the grocery page has no ticket, and
    // the paid filter removes the sale from the standard page.
    journal =
        openJournal(QStringLiteral("journal.sqlite"),
                    {{"due", "recorded_local", sale("due", {{"payment_status", "unpaid"}, {"collected_xof", 0}})}});
    Access::replaceJournal(*controller, journal);
    auto& s = open(true);
    waitRead();
    EXPECT_EQ(s.list()->emptyLabel()->text(), QStringLiteral("Aucune vente sur ce poste"));
    EXPECT_TRUE(s.list()->emptyLabel()->isVisible());
    screen.reset();
    auto& standard = open(false);
    standard.setFullyPaidOnly(true);
    waitRead();
    EXPECT_EQ(standard.list()->emptyLabel()->text(), QStringLiteral("Aucune facture entièrement payée"));
    EXPECT_TRUE(standard.list()->emptyLabel()->isVisible());
}

} // namespace
