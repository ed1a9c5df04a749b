// The document history list: its pages read near the end of the scroll and only while it is on display, a
// reload that shows at least as many documents as before and overtakes a slower read, failures kept beside the
// documents with a retry, the fixed items of a list without loader; and the tiles' texts, the decided
// display of a document whose amounts do not add up included.

#include "controller_access.h"
#include "event_loop_quiet.h"
#include "sign_in_fixture.h"

#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/documents/receipt_display.h"

#include "tlr_domain/domain_error.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPromise>
#include <QPushButton>
#include <QScrollBar>

#include <map>
#include <memory>

using namespace tlr;
using namespace tlr::test;

namespace {

using nlohmann::json;

// Drives the document history list with a loader whose answers the test gives by hand, so that the
// order and moment of each read can be checked. Opening, showing, scrolling or raising the
// revision may add a call to ScriptedLoader; the test answers it by index, lets settle() run the
// event loop and then looks at the rows, the footer and the next cursor. Other tests use fixed
// items for layout, taps and keys, feed the model directly to count its row signals, or read a
// tile's texts without a list. The sale number given to saleDocument() shows in the id, the
// receipt number and the amounts, which makes order easy to check.
json saleDocument(int n, json extra = json::object()) {
    json document = {{"sale_id", "sale-" + std::to_string(n)},
                     {"document_type", "stock_sale"},
                     {"receipt_mode", "standard"},
                     {"receipt_number", "TL-TEST-" + std::to_string(n)},
                     {"total_xof", 1000 + n},
                     {"collected_xof", 1000 + n},
                     {"payment_status", "confirmed"},
                     {"status", "recorded_local"},
                     {"occurred_at", "2026-12-18T10:28:06Z"}};
    // Keys in extra replace the defaults, a null included: {"status", nullptr} leaves a status
    // that is present but null, the case where the tile turns to local_status.
    document.update(extra);
    return document;
}

// What the scripted loader answers one call with.
struct Answer {
    std::vector<json> items;
    std::optional<std::int64_t> next;
    // When set, it wins over the items: answerOf() throws before it looks at them.
    std::optional<std::string> failure;
};

// Waits for the scripted answer, then turns it into a page or a DomainError. The future is taken
// by value so that it lives in the coroutine's frame during the wait, after the loader call has
// returned.
QCoro::Task<DocumentListPage> answerOf(QFuture<Answer> future) {
    Answer answer = co_await future;
    if (answer.failure) {
        throw DomainError("history_unreadable", *answer.failure);
    }
    DocumentListPage page;
    page.items = std::move(answer.items);
    // Without a next cursor page.next keeps its empty default, which marks the last page.
    if (answer.next) {
        page.next = *answer.next;
    }
    co_return page;
}

// A loader whose every call waits until the test answers it.
struct ScriptedLoader {
    struct Call {
        std::optional<std::int64_t> cursor;
        // Shared because a QPromise cannot be copied, while the calls are kept in a vector and
        // passed around as plain values.
        std::shared_ptr<QPromise<Answer>> promise;
        bool answered = false;
    };
    std::vector<Call> calls;

    // The loader writes into this object through the captured pointer, so a ScriptedLoader must
    // stay in place and outlive the lists that use it.
    DocumentLoader loader() {
        return [this](std::any cursor) {
            Call call;
            // An empty cursor asks for the first page. A cursor holding another type than int64
            // makes any_cast throw, so the list must hand back exactly the value it was given.
            if (cursor.has_value()) {
                call.cursor = std::any_cast<std::int64_t>(cursor);
            }
            call.promise = std::make_shared<QPromise<Answer>>();
            call.promise->start();
            QFuture<Answer> future = call.promise->future();
            calls.push_back(std::move(call));
            // The call is recorded as soon as the list asks; only the answer waits, inside
            // answerOf().
            return answerOf(future);
        };
    }

    // Answers call `index` with documents first..last (newest first) and the next cursor.
    void answer(std::size_t index, int first, int last, std::optional<std::int64_t> next) {
        Answer a;
        // Counts down, both ends included: 120 to 61 gives 60 documents, from sale-120 to sale-61.
        // With first below last, as in 0 and 1, the loop does not run and the page is empty.
        for (int n = first; n >= last; --n) {
            a.items.push_back(saleDocument(n));
        }
        a.next = next;
        finish(index, std::move(a));
    }
    void fail(std::size_t index, std::string message) {
        Answer a;
        a.failure = std::move(message);
        finish(index, std::move(a));
    }
    void finish(std::size_t index, Answer a) {
        // Throws if the list has not made that call yet, which stops a test that answers too
        // early. The assertion after it refuses a second answer to the same call.
        Call& call = calls.at(index);
        ASSERT_FALSE(call.answered);
        call.answered = true;
        call.promise->addResult(std::move(a));
        call.promise->finish();
    }
    // Answers what is still waiting with an empty page. A QPromise destroyed unfinished cancels
    // its future, and the waiting coroutine would have no result to take.
    ~ScriptedLoader() {
        for (Call& call : calls) {
            if (!call.answered) {
                call.promise->addResult(Answer{});
                call.promise->finish();
            }
        }
    }
};

// Several rounds, because handling one event often posts another: an answer resumes a coroutine,
// which changes rows, which asks for a new layout. Deferred deletions are sent by hand, since
// processEvents() called outside a running event loop does not deliver them.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Holds the page that owns the lists and the loader that answers them.
class DocumentHistoryTest : public SignInTest {
protected:
    void SetUp() override {
        // The base fixture comes first and make() next, because open() needs the controller to
        // build the tile.
        SignInTest::SetUp();
        make();
        page = std::make_unique<QWidget>();
        page->resize(700, 900);
    }
    void TearDown() override {
        // The page and its lists go first and their pending events are run, while the controller
        // they were made with is still there; only then does the base fixture clean up.
        page.reset();
        settle();
        SignInTest::TearDown();
    }

    // The page owns the list, so the returned reference is good until TearDown. The list takes the
    // page's size at this moment: a test that needs another height must resize the page before the
    // call. On return the first read has been asked for but waits for its answer.
    DocumentHistoryList& open(DocumentHistoryList::Options options, bool show = true) {
        auto* list =
            new DocumentHistoryList(new DocumentHistoryTile(*controller, true), std::move(options), page.get());
        list->setGeometry(0, 0, page->width(), page->height());
        if (show) {
            page->show();
        }
        settle();
        return *list;
    }

    DocumentHistoryList::Options withLoader(std::int64_t revision = 1) {
        DocumentHistoryList::Options options;
        options.revision = revision;
        options.loader = loader.loader();
        options.emptyText = QStringLiteral("Aucune vente sur ce poste");
        options.insets = QMargins(0, 0, 0, 76);
        return options;
    }

    static void scrollToRemaining(DocumentHistoryList& list, int remaining) {
        // The bar's maximum is only right once the rows are laid out. With a maximum of 5000 and
        // 300 remaining the bar goes to 4700; with less than 300 to scroll it stays at 0.
        list.view()->ensureLaidOut();
        QScrollBar* bar = list.view()->verticalScrollBar();
        bar->setValue(std::max(0, bar->maximum() - remaining));
    }

    // Declared before the page so that it is destroyed after it: the lists call into this object.
    ScriptedLoader loader;
    std::unique_ptr<QWidget> page;
};

TEST_F(DocumentHistoryTest, AFirstPageShorterThanTheViewPullsTheNextAfterTheFirstFrame) {
    // Far taller than the usual 900 px, so that 60 documents leave no distance to scroll and the
    // next page must come without any scrolling.
    page->resize(700, 9000);
    auto& list = open(withLoader());
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_FALSE(loader.calls[0].cursor);
    EXPECT_TRUE(list.loading());
    loader.answer(0, 120, 61, 61);
    settle();
    ASSERT_EQ(loader.calls.size(), 2u);
    EXPECT_EQ(loader.calls[1].cursor, 61);
    loader.answer(1, 60, 1, std::nullopt);
    settle();
    EXPECT_EQ(list.shownDocuments().size(), 120u);
    EXPECT_FALSE(list.model()->footer()) << "no footer after the last page";
    EXPECT_EQ(loader.calls.size(), 2u);
}

TEST_F(DocumentHistoryTest, TheNextPageLoadsOnceWhenLessThan360PxRemain) {
    auto& list = open(withLoader());
    loader.answer(0, 120, 61, 61);
    settle();
    ASSERT_EQ(loader.calls.size(), 1u) << "the first page fills a 900 px view";
    // Makes sure that 400 and 300 px from the end are real positions well below the top, not both
    // clamped to 0.
    ASSERT_GT(list.view()->verticalScrollBar()->maximum(), 2000);

    scrollToRemaining(list, 400);
    settle();
    // 400 px remain, more than the limit of 360, so the first page is still the only read.
    EXPECT_EQ(loader.calls.size(), 1u);

    scrollToRemaining(list, 300);
    settle();
    ASSERT_EQ(loader.calls.size(), 2u);
    EXPECT_EQ(loader.calls[1].cursor, 61);
    // More scrolling while the page is read starts nothing more.
    for (int remaining : {250, 200, 100, 0}) {
        scrollToRemaining(list, remaining);
    }
    settle();
    EXPECT_EQ(loader.calls.size(), 2u);
    EXPECT_NE(list.view()->findChild<QWidget*>(QStringLiteral("document-history-progress")), nullptr);

    loader.answer(1, 60, 1, std::nullopt);
    settle();
    EXPECT_EQ(list.shownDocuments().size(), 120u);
    EXPECT_EQ(list.shownDocuments().back()["sale_id"], "sale-1");
}

TEST_F(DocumentHistoryTest, ARevisionRaisedWhileHiddenIsReadWhenShownAgainAtLeastAsFarAsBefore) {
    auto& list = open(withLoader(1));
    loader.answer(0, 200, 141, 141);
    settle();
    scrollToRemaining(list, 0);
    settle();
    ASSERT_EQ(loader.calls.size(), 2u);
    loader.answer(1, 140, 81, 81);
    settle();
    ASSERT_EQ(list.shownDocuments().size(), 120u);
    // Back at the top, far from the end, so that the scroll position does not ask for a page and
    // the later calls come from the reload alone.
    list.view()->verticalScrollBar()->setValue(0);

    page->hide();
    list.setRevision(2);
    settle();
    EXPECT_EQ(loader.calls.size(), 2u) << "a hidden list reads nothing";

    page->show();
    settle();
    // The reload starts from the newest and reads on until it holds at least the 120 shown before.
    ASSERT_EQ(loader.calls.size(), 3u);
    EXPECT_FALSE(loader.calls[2].cursor);
    loader.answer(2, 201, 142, 142);
    settle();
    ASSERT_EQ(loader.calls.size(), 4u);
    EXPECT_EQ(loader.calls[3].cursor, 142);
    // The first page of the reload holds 60 documents, fewer than the 120 on display, so a second
    // page is read before anything is replaced.
    EXPECT_EQ(list.shownDocuments().size(), 120u) << "the old documents stay until the reload ends";
    loader.answer(3, 141, 82, 82);
    settle();
    // 60 and 60 reach the 120 shown before, so the reload stops there although cursor 82 offers
    // more. The list now runs from sale-201 to sale-82, and sale-81 waits for a later page.
    EXPECT_EQ(list.shownDocuments().size(), 120u);
    EXPECT_EQ(list.shownDocuments().front()["sale_id"], "sale-201");
    EXPECT_TRUE(list.hasNext());
    // Shown again with the same revision: nothing is read.
    page->hide();
    page->show();
    settle();
    EXPECT_EQ(loader.calls.size(), 4u);
}

TEST_F(DocumentHistoryTest, AFailingPageKeepsTheDocumentsAndItsButtonRetriesThatPage) {
    auto& list = open(withLoader());
    loader.answer(0, 120, 61, 61);
    settle();
    scrollToRemaining(list, 0);
    settle();
    ASSERT_EQ(loader.calls.size(), 2u);
    loader.fail(1, "Journal illisible.");
    settle();
    // The page that failed adds nothing and removes nothing: the 60 documents of the first page
    // stay.
    EXPECT_EQ(list.shownDocuments().size(), 60u);
    ASSERT_TRUE(list.errorText());
    EXPECT_EQ(*list.errorText(), QStringLiteral("Journal illisible."));
    // The footer carries both the message and the retry, so the button's text is the loader's own
    // error.
    QPushButton* retry = list.footerButton();
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), QStringLiteral("Journal illisible."));
    // After an error loading waits for the user.
    scrollToRemaining(list, 10);
    settle();
    EXPECT_EQ(loader.calls.size(), 2u);

    retry->click();
    settle();
    ASSERT_EQ(loader.calls.size(), 3u);
    EXPECT_EQ(loader.calls[2].cursor, 61) << "the failed page, not the list again";
    loader.answer(2, 60, 1, std::nullopt);
    settle();
    EXPECT_EQ(list.shownDocuments().size(), 120u);
    EXPECT_FALSE(list.errorText());
}

TEST_F(DocumentHistoryTest, AFailingReloadShowsOnlyItsButtonAndTheButtonReloads) {
    auto& list = open(withLoader());
    loader.fail(0, "Journal illisible.");
    settle();
    EXPECT_TRUE(list.shownDocuments().empty());
    // The retry button lives in the view's footer, so the view must stay visible even without
    // documents.
    EXPECT_EQ(list.view()->isVisibleTo(page.get()), true);
    EXPECT_FALSE(list.emptyLabel()->isVisibleTo(page.get())) << "an error is not an empty journal";
    ASSERT_NE(list.footerButton(), nullptr);
    list.footerButton()->click();
    settle();
    ASSERT_EQ(loader.calls.size(), 2u);
    // No page was ever read, so the retry starts again from the newest with an empty cursor.
    EXPECT_FALSE(loader.calls[1].cursor);
    loader.answer(1, 0, 1, std::nullopt); // an empty journal
    settle();
    EXPECT_TRUE(list.emptyLabel()->isVisibleTo(page.get()));
    EXPECT_EQ(list.emptyLabel()->text(), QStringLiteral("Aucune vente sur ce poste"));
    EXPECT_FALSE(list.model()->footer());
}

TEST_F(DocumentHistoryTest, AReloadOvertakingASlowPageShowsOnlyTheReloadsDocuments) {
    auto& list = open(withLoader(1));
    loader.answer(0, 120, 61, 61);
    settle();
    scrollToRemaining(list, 0);
    settle();
    ASSERT_EQ(loader.calls.size(), 2u); // the slow next page
    // The reload must not wait for the page still being read: its call is made while call 1 has no
    // answer.
    list.setRevision(2);
    settle();
    ASSERT_EQ(loader.calls.size(), 3u);
    EXPECT_FALSE(loader.calls[2].cursor);
    // 60 documents, as many as were shown before, so this single page completes the reload.
    loader.answer(2, 130, 71, 71);
    settle();
    // The slow page arrives last and is dropped.
    loader.answer(1, 60, 1, std::nullopt);
    settle();
    // Had the late page been added, the list would hold 120 rows, with sale-60 to sale-1 after
    // sale-71.
    ASSERT_EQ(list.shownDocuments().size(), 60u);
    EXPECT_EQ(list.shownDocuments().front()["sale_id"], "sale-130");
    EXPECT_EQ(list.shownDocuments().back()["sale_id"], "sale-71");
    EXPECT_TRUE(list.hasNext());
}

TEST_F(DocumentHistoryTest, AListWithoutLoaderShowsItsItemsAndNeverReads) {
    DocumentHistoryList::Options options;
    options.items = {saleDocument(2), saleDocument(1)};
    options.emptyText = QStringLiteral("Aucune vente sur ce poste");
    auto& list = open(std::move(options));
    list.setRevision(7);
    settle();
    EXPECT_EQ(list.loaderCalls(), 0);
    // The footer counts as a row of the model, so exactly two rows means that there is none.
    EXPECT_EQ(list.model()->rowCount(), 2) << "no footer without loader";
    list.setItems({});
    settle();
    EXPECT_TRUE(list.emptyLabel()->isVisibleTo(page.get()));
}

// The room kept under the last row, against the height of the view: the scroll bar shows exactly when the rows and
// that room do not fit, the last scroll position shows the room whole, and the layout comes to rest. Rows that fit
// without their room but not with it once made the bar show and hide itself forever (the register froze).
struct RoomCase {
    const char* name;
    int documents;
    // The view's height against the rows' and the room's.
    int spare;
};

// Reuses the history fixture and adds the height cases as parameters.
class RoomUnderTheRows : public DocumentHistoryTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(RoomUnderTheRows, TheBarFollowsRowsAndRoomAndTheLoopGoesQuiet) {
    constexpr int kRoom = 76;
    const RoomCase& row = GetParam();
    DocumentHistoryList::Options options;
    for (int n = row.documents; n > 0; --n) {
        options.items.push_back(saleDocument(n));
    }
    options.insets = QMargins(0, 0, 0, kRoom);
    // Created before the list so that the events of its first layouts are watched too.
    EventLoopWatch watch(2'000);
    auto& list = open(std::move(options));
    DocumentHistoryView* view = list.view();
    // Takes the first row's height for all of them, which holds because these documents differ
    // only in their numbers.
    const int rows = row.documents * view->sizeHintForRow(0);
    // With spare at -30 the view is 46 px taller than the rows: they fit alone, but not with their
    // room of 76, and the bar must offer exactly the missing 30 px. With spare at 20 everything
    // fits and the bar stays hidden.
    list.setGeometry(0, 0, 500, rows + kRoom + row.spare);

    const LoopQuiet quiet = loopQuietOver(watch, std::chrono::milliseconds(400));
    EXPECT_TRUE(quiet.cut.isEmpty()) << "an endless loop: " << quiet.busiest.toStdString();
    // Fewer than 60 posted events while watching: a layout that keeps changing its mind would post
    // far more, even if the watch did not have to cut it short.
    EXPECT_LT(quiet.posted, 60) << quiet.busiest.toStdString();
    // The arithmetic below needs the viewport to have the full height of the list, with nothing
    // taken by a frame.
    ASSERT_EQ(view->viewport()->height(), rows + kRoom + row.spare);
    QScrollBar* bar = view->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), row.spare < 0);
    EXPECT_EQ(bar->maximum(), std::max(0, -row.spare));
    // At the end of the scroll, the room shows whole under the last row.
    bar->setValue(bar->maximum());
    settle();
    // Read after scrolling, so the rectangle is where the row now stands in the viewport.
    // QRect::bottom() is the last pixel inside the row, hence the added 1.
    const QRect last = view->visualRect(list.model()->index(row.documents - 1));
    EXPECT_LE(last.bottom() + 1, view->viewport()->height() - kRoom);
}

INSTANTIATE_TEST_SUITE_P(Heights, RoomUnderTheRows,
                         ::testing::Values(RoomCase{"RowsAndRoomFit", 2, 20},
                                           RoomCase{"RowsFitTheirRoomDoesNot", 2, -30},
                                           RoomCase{"RowsFitTheRoomJustNot", 2, -1}, RoomCase{"RowsOverflow", 6, -300}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DocumentHistoryTest, AnUnchangedReloadLeavesScrollAndRowsAlone) {
    auto& list = open(withLoader(1));
    loader.answer(0, 120, 61, 61);
    settle();
    list.view()->verticalScrollBar()->setValue(500);
    // Connected after the first page is in, so the counts belong to the reload alone.
    int resets = 0;
    int inserted = 0;
    QObject::connect(list.model(), &QAbstractItemModel::modelReset, list.model(), [&] { ++resets; });
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, list.model(),
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    list.setRevision(2);
    settle();
    // The same 60 documents, but built anew: equal in content without being the same objects. The
    // list must recognise them and leave its rows in place, or the scroll position at 500 could be
    // lost.
    loader.answer(1, 120, 61, 61);
    settle();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(list.view()->verticalScrollBar()->value(), 500);
    EXPECT_EQ(list.shownDocuments().size(), 60u);
    EXPECT_EQ(inserted, 0);
}

// ---- Shared documents ----

// The rows before and after, one letter per entry: an upper-case letter is the same document as its lower-case
// one, changed (another entry). `tracked` is a row held by the view before; `trackedAfter` where it is after (-1:
// gone).
struct SharedRowsCase {
    const char* name;
    std::string before;
    std::string after;
    // May be a letter missing from before, as 'z' in FromNothing: the row is then -1, the index
    // invalid, and trackedAfter -1 as well.
    char tracked;
    int trackedAfter;
    // A reset gives up all persistent indexes, so a case that resets expects -1 for the tracked
    // row and no row signals.
    bool reset;
    int removed;
    int inserted;
    int changed;
};

// Works on the model alone, with neither list nor loader.
class SharedRows : public ::testing::TestWithParam<SharedRowsCase> {};

TEST_P(SharedRows, FollowTheEntriesWithoutResettingWhatDidNotChange) {
    const SharedRowsCase& c = GetParam();
    // One entry per letter, made on first use. A letter found both before and after gives the very
    // same shared pointer, which is how an unchanged row is told from a changed one.
    std::map<char, SharedListItem> pool;
    const auto rows = [&pool](const std::string& letters) {
        std::vector<SharedListItem> out;
        for (const char letter : letters) {
            auto& entry = pool[letter];
            if (!entry) {
                entry = std::make_shared<const json>(saleDocument(int(letter)));
            }
            out.push_back(entry);
        }
        return out;
    };
    DocumentHistoryModel model;
    // The first fill of an empty model is already an insertion, not a reset, so it returns false.
    EXPECT_FALSE(model.setSharedDocuments(rows(c.before)));
    const int trackedRow = int(c.before.find(c.tracked));
    // Qt moves a persistent index along with the rows inserted or removed above it, as a view's
    // current row is. It ends on the right row only if the model announces its changes at the
    // exact positions.
    const QPersistentModelIndex tracked(model.index(trackedRow));
    int resets = 0;
    int removed = 0;
    int inserted = 0;
    int changed = 0;
    // The signals are connected after the first fill, so only the second call is counted. Ranges
    // include both ends: rows 3 to 5 count as three.
    QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged, &model,
        [&](const QModelIndex& first, const QModelIndex& last) { changed += last.row() - first.row() + 1; });

    const std::vector<SharedListItem> after = rows(c.after);
    EXPECT_EQ(model.setSharedDocuments(after), c.reset);
    // Compares the pointers, so an equal copy in place of the given entry would fail.
    EXPECT_EQ(model.documents(), after) << "the very entries, in order";
    EXPECT_EQ(model.rowCount(), int(after.size()));
    EXPECT_EQ(resets, c.reset ? 1 : 0);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(inserted, c.inserted);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(tracked.isValid() ? tracked.row() : -1, c.trackedAfter);
}

// Keeps the even positions: "abcde" becomes "ace".
std::string everyOtherOf(const std::string& letters) {
    std::string out;
    for (std::size_t i = 0; i < letters.size(); i += 2) {
        out += letters[i];
    }
    return out;
}

const std::string kMany = [] {
    std::string letters;
    for (int i = 0; i < 150; ++i) {
        // 150 different characters from code 33 on, so no letter repeats and each stands for its
        // own entry.
        letters += char(33 + i);
    }
    return letters;
}();

// In ChangedAndLeftInOnePlace, a, b and c give way to B: one row changes, two are removed, and e
// moves from row 4 to row 2. ManyLeftAtOnce drops positions 5 to 104, so the entry at 120 lands on
// 20. ManyNewOnTop puts 60 rows above 90 known ones, moving the tracked entry from 40 to 100. The
// last case leaves 75 separate gaps: '#' stands at position 2 and is kept, yet its index is lost
// because so many places make the model reset.
INSTANTIATE_TEST_SUITE_P(
    Patches, SharedRows,
    ::testing::Values(SharedRowsCase{"Unchanged", "abcde", "abcde", 'd', 3, false, 0, 0, 0},
                      SharedRowsCase{"OneChangedInPlace", "abcde", "abCde", 'c', 2, false, 0, 0, 1},
                      SharedRowsCase{"OneLeftAboveTheCurrent", "abcde", "acde", 'd', 2, false, 1, 0, 0},
                      SharedRowsCase{"TheCurrentLeaves", "abcde", "abce", 'd', -1, false, 1, 0, 0},
                      SharedRowsCase{"ANewOneOnTop", "abcde", "xabcde", 'd', 4, false, 0, 1, 0},
                      SharedRowsCase{"NewOnesAtBothEnds", "bcd", "abcdef", 'c', 2, false, 0, 3, 0},
                      SharedRowsCase{"ChangedAndLeftInOnePlace", "abcde", "Bde", 'e', 2, false, 2, 0, 1},
                      SharedRowsCase{"AFilterKeepsSome", "abcdefgh", "bdfh", 'f', 2, false, 4, 0, 0},
                      SharedRowsCase{"FromNothing", "", "abc", 'z', -1, false, 0, 3, 0},
                      SharedRowsCase{"ToNothing", "abc", "", 'b', -1, false, 3, 0, 0},
                      SharedRowsCase{"AnEntryThatMovedResets", "abcde", "aebcd", 'b', -1, true, 0, 0, 0},
                      SharedRowsCase{"AnEntryThatMovedFarResets", kMany, kMany.substr(1, 100) + kMany[0] +
                                     kMany.substr(101), kMany[120], -1, true, 0, 0, 0},
                      // Gaps wider than a walk looks ahead are still found exactly.
                      SharedRowsCase{"ManyLeftAtOnce", kMany, kMany.substr(0, 5) + kMany.substr(105), kMany[120], 20,
                                     false, 100, 0, 0},
                      SharedRowsCase{"ManyNewOnTop", kMany.substr(60), kMany, kMany[100], 100, false, 0, 60, 0},
                      SharedRowsCase{"ChangesInTooManyPlacesReset", kMany, everyOtherOf(kMany), '#', -1, true, 0, 0,
                                     0}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Tiles ----

struct TileRow {
    const char* name;
    // Laid over the default sale, so a row names only the keys that matter to it.
    json extra;
    bool showCustomer;
    QString kind; // prefix of the kind line
    bool dated;   // whether the kind carries a date and time
    QString customer;
    QString status;
    QString payment;
};

class DocumentTileText : public ::testing::TestWithParam<TileRow> {
protected:
    // The expected texts are French, so the strings must be loaded and the language chosen before
    // textOf() is called.
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
};

TEST_P(DocumentTileText, ShowsTheDocumentsLines) {
    const TileRow& row = GetParam();
    // Needs no widget or controller: the texts come from the document and the choice to show the
    // customer.
    const auto text = DocumentHistoryTile::textOf(saleDocument(5, row.extra), row.showCustomer);
    EXPECT_EQ(text.title, QStringLiteral("TL-TEST-5"));
    EXPECT_TRUE(text.kind.startsWith(row.kind)) << text.kind.toStdString();
    // The separator stands between the kind and its date. With "hier" as occurred_at there is no
    // date to read, so the kind stands alone and no separator may appear.
    EXPECT_EQ(text.kind.contains(QString::fromUtf8(" · ")), row.dated) << text.kind.toStdString();
    EXPECT_EQ(text.customer, row.customer);
    EXPECT_EQ(text.status, row.status);
    EXPECT_EQ(text.payment, row.payment);
}

// The rows also fix which key wins: manual_invoice goes before the grocery mode, a null status
// gives way to local_status, and the spaces around the customer's name are dropped. In
// PaidAboveItsTotal, 5000 paid on a total of 1000 replaces the payment line only; the status line
// stays.
INSTANTIATE_TEST_SUITE_P(
    Tiles, DocumentTileText,
    ::testing::Values(
        TileRow{"Standard", json::object(), true, QStringLiteral("Vente en boutique"), true, QString(),
                QString::fromUtf8("Enregistrée sur cette caisse · synchronisation en attente"),
                QString::fromUtf8("Espèces encaissées")},
        TileRow{"ManualInvoiceInGroceryMode",
                {{"document_type", "manual_invoice"}, {"receipt_mode", "grocery"}, {"customer_name", "  Awa  "}},
                true,
                QStringLiteral("Facture manuelle"),
                true,
                QStringLiteral("Awa"),
                QString::fromUtf8("Enregistrée sur cette caisse · synchronisation en attente"),
                QString::fromUtf8("Espèces encaissées")},
        TileRow{"GroceryWithoutCustomerLine",
                {{"receipt_mode", "grocery"}, {"customer_name", "Awa"}, {"occurred_at", "hier"}},
                false,
                QStringLiteral("Ticket de caisse"),
                false,
                QString(),
                QString::fromUtf8("Enregistrée sur cette caisse · synchronisation en attente"),
                QString::fromUtf8("Espèces encaissées")},
        TileRow{"LocalStatusWhenNoStatus",
                {{"status", nullptr}, {"local_status", "conflict_review"}, {"payment_status", "pending_verification"}},
                true,
                QStringLiteral("Vente en boutique"),
                true,
                QString(),
                QString::fromUtf8("Vente locale conservée · à examiner"),
                QString::fromUtf8("Paiement à vérifier")},
        // A document paid above its total shows why in place of its payment line.
        TileRow{"PaidAboveItsTotal",
                {{"payment_status", "partial"}, {"total_xof", 1000}, {"paid_xof", 5000}},
                true,
                QStringLiteral("Vente en boutique"),
                true,
                QString(),
                QString::fromUtf8("Enregistrée sur cette caisse · synchronisation en attente"),
                QString::fromUtf8("Solde de facture incohérent.")}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DocumentHistoryTest, AnInconsistentDocumentDoesNotBreakTheListAndATapOpensTheReceipt) {
    DocumentHistoryList::Options options;
    // The document in the middle is unpaid yet carries 9000 paid on a total of 1002, with a sound
    // one on either side to show that both are still drawn.
    options.items = {saleDocument(3), saleDocument(2, {{"payment_status", "unpaid"}, {"paid_xof", 9000}}),
                     saleDocument(1)};
    auto& list = open(std::move(options));
    // Grabbing paints the list at once, so the tile really has to draw the inconsistent document.
    const QPixmap shot = list.grab();
    EXPECT_FALSE(shot.isNull());
    ASSERT_EQ(list.model()->rowCount(), 3);
    const QRect second = list.view()->visualRect(list.model()->index(1));
    // The third row must start below the second, so the inconsistent document still takes up its
    // own space; the tap below relies on this position.
    const QRect third = list.view()->visualRect(list.model()->index(2));
    EXPECT_GT(second.height(), 0);
    EXPECT_GT(third.top(), second.top());

    const QPointF at = third.center();
    const QPointF global = list.view()->viewport()->mapToGlobal(at);
    // The last button argument is the state after the event: left is held at the press, and no
    // button any more at the release.
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // Sent to the viewport, which receives the mouse events of a scrolling view, and in this
    // order, since a tap is a press followed by a release on the same row.
    QApplication::sendEvent(list.view()->viewport(), &press);
    QApplication::sendEvent(list.view()->viewport(), &release);
    settle();
    auto* dialog = page->findChild<ReceiptDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->document()["sale_id"], "sale-1");
    dialog->close();
    // Deleted at once, so that the search after the key press can only find the dialog opened by
    // the keyboard.
    delete dialog;

    // From the keyboard: Enter on the current card.
    list.view()->setFocus();
    // Row 0 is sale-3, a different document from the one tapped, so the dialog's content proves
    // that the current row was used and not the last tap.
    list.view()->setCurrentIndex(list.model()->index(0));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(list.view(), &enter);
    settle();
    auto* fromKeyboard = page->findChild<ReceiptDialog*>();
    ASSERT_NE(fromKeyboard, nullptr);
    EXPECT_EQ(fromKeyboard->document()["sale_id"], "sale-3");
    delete fromKeyboard;
}

TEST_F(DocumentHistoryTest, ATapOpensTheReceiptWhenTheShopBlockIsNotAnObject) {
    // An array where an object is expected, set before the list opens. Looking up a key by name in
    // a JSON array throws, so opening the receipt has to cope with a shop block of the wrong type.
    StoreControllerTestAccess::shellBootstrap(*controller, {{"shop", nlohmann::json::array()}});
    DocumentHistoryList::Options options;
    options.items = {saleDocument(1)};
    auto& list = open(std::move(options));
    ASSERT_EQ(list.model()->rowCount(), 1);
    const QPointF at = list.view()->visualRect(list.model()->index(0)).center();
    const QPointF global = list.view()->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list.view()->viewport(), &press);
    QApplication::sendEvent(list.view()->viewport(), &release);
    settle();
    auto* dialog = page->findChild<ReceiptDialog*>();
    // The dialog must open on the tapped document even though the shop block gives it nothing to
    // read by name.
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->document()["sale_id"], "sale-1");
    delete dialog;
}

} // namespace
