// The register's menu pages opened and left, the whole window against the store simulator seen through a tap.
// A page that reads the server when it opens is opened with its answers held; the register then goes to another
// page in another language, and only then are the answers let go: nothing may be read after free (the sanitizers
// watch), asked again of the server, or shown in a window of its own. Every other page must read nothing of its
// own when it opens. The pages come from the lists below, which a check compares with the pages of the menu.
//
// A request is the page's own by what it asks (its paths), never by when it comes: the register keeps reading in
// the background meanwhile (the product pictures of the screens shown before, the end of a refresh round), and on
// a loaded machine such a read can come at any moment.

#include "app_on_simulator_fixture.h"

#include "tellaro_app/screens/registers/register_accounts_screen.h"
#include "tellaro_app/screens/registers/register_sales_screen.h"
#include "tellaro_app/screens/statistics/statistics_screen.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/simulator_tap.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;

// The menu's pages, by index.
const std::vector<std::string>& sweptPages() {
    static const std::vector<std::string> labels{
        "Accueil",
        "Caisse",
        "Factures manuelles",
        "Catalogue et stock",
        "Journal des ventes",
        "Impayés",
        "Clients",
        "Statistiques",
        "Solbury",
        "Cette caisse",
        "Produits inactifs",
        "Catégories",
        "Factures pro forma",
        "Aide et réseau",
        "Tellaro Scan",
        "Caisse à tickets",
        "Journal des ventes sur ticket",
        "Caisses supplémentaires",
        "Journal des ventes des caisses",
    };
    return labels;
}

// The pages that read the server when they open, with the paths they read (without the API prefix and the query).
struct ReadingPage {
    int index;
    std::set<std::string> paths;
};

const std::vector<ReadingPage>& readingPages() {
    static const std::vector<ReadingPage> pages{
        {7, {"/reports/statistics", "/reports/stock-history"}},
        {17, {"/registers"}},
        {18, {"/reports/register-sales"}},
    };
    return pages;
}

std::vector<int> readingIndexes() {
    std::vector<int> indexes;
    for (const ReadingPage& page : readingPages()) {
        indexes.push_back(page.index);
    }
    return indexes;
}

// The pages the demo employee cannot open on the demo register: the roll-receipt register and its journal need a
// grocery register. The sweep cannot open them; a check below fails should one of them become open, so that it
// gets its row.
const std::vector<int>& closedPages() {
    static const std::vector<int> pages{15, 16};
    return pages;
}

// Every other page: it reads nothing of its own when it opens.
std::vector<int> quietPages() {
    std::vector<int> pages;
    const std::vector<int> reading = readingIndexes();
    for (int i = 0; i < StoreShell::pageCount; ++i) {
        if (std::find(reading.begin(), reading.end(), i) == reading.end() &&
            std::find(closedPages().begin(), closedPages().end(), i) == closedPages().end()) {
            pages.push_back(i);
        }
    }
    return pages;
}

TEST(MenuPagesSweepList, NamesEveryPageOfTheMenuOnce) {
    ASSERT_EQ(int(sweptPages().size()), StoreShell::pageCount) << "the sweep's list and the menu differ in length";
    for (int i = 0; i < StoreShell::pageCount; ++i) {
        EXPECT_EQ(StoreShell::pageLabel(i).toStdString(), sweptPages()[std::size_t(i)]) << i;
    }
    std::vector<int> all = readingIndexes();
    const std::vector<int> quiet = quietPages();
    all.insert(all.end(), quiet.begin(), quiet.end());
    all.insert(all.end(), closedPages().begin(), closedPages().end());
    std::sort(all.begin(), all.end());
    std::vector<int> expected(std::size_t(StoreShell::pageCount));
    for (int i = 0; i < StoreShell::pageCount; ++i) {
        expected[std::size_t(i)] = i;
    }
    EXPECT_EQ(all, expected) << "each page is a reading, a quiet or a closed page, once";
}

std::string requestText(const RecordedRequest& request) {
    return request.method + " " + request.target;
}

class MenuPageSweep : public AppOnSimulatorTest {
protected:
    void TearDown() override {
        if (tap) {
            tap->release();
        }
        AppOnSimulatorTest::TearDown();
    }

    StoreShell* openShell() {
        simulator = std::make_unique<SimulatorRun>(path("simulator"));
        tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator->port());
        StoreShell* shell = AppOnSimulatorTest::openShell(*simulator, QString::fromStdString(tap->url()));
        if (shell != nullptr) {
            quiet();
        }
        return shell;
    }

    // No request in flight for a while, and no refresh round running: a round's steps between two requests (its
    // journal writes) can be longer than the calm looked for.
    void quiet() {
        int calm = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (calm < 6 && std::chrono::steady_clock::now() < deadline) {
            spinEventLoop(25ms);
            const bool refreshing = app && app->controller().refreshing();
            calm = tap->inFlight() == 0 && !refreshing ? calm + 1 : 0;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The work a page starts when it opens has run as far as it goes without the network: each round lets every
    // journal job queued so far end (the journal runs its jobs in order) and delivers what they resume. A page
    // that reads the server has sent its request by the end.
    void settle() {
        const auto store = app->controller().localStore();
        for (int round = 0; round < 4; ++round) {
            settleEvents();
            if (store) {
                (void)awaitTask(store->meta("device_id"));
            }
            settleEvents();
        }
        quiet();
    }

    // Leaves the page for another one and switches the language, as a user going elsewhere would.
    void leave(StoreShell* shell, int other) {
        shell->navigate(other);
        AppStrings::select(AppLanguage::ar);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(app.get(), &change);
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<SimulatorTap> tap;
};

class MenuPageClosedMidRead : public MenuPageSweep, public ::testing::WithParamInterface<int> {};

const ReadingPage& readingPage(int index) {
    for (const ReadingPage& page : readingPages()) {
        if (page.index == index) {
            return page;
        }
    }
    throw std::logic_error("not a reading page");
}

// Whether the page is still taking its last answers: a page asks nothing again while it loads.
bool pageLoading(QWidget* page);

TEST_P(MenuPageClosedMidRead, NothingIsReadAskedAgainOrShownAfterTheRegisterLeftIt) {
    const ReadingPage& row = readingPage(GetParam());
    const std::string label = sweptPages()[std::size_t(row.index)];
    StoreShell* shell = openShell();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->allowed(row.index)) << label << " is not open to the demo employee";
    const int other = row.index == 0 ? 9 : 0;
    const auto windowsBefore = windows();
    const std::size_t before = tap->requestCount();
    const std::set<std::string> paths = row.paths;
    const auto own = [paths](const RecordedRequest& request) {
        return request.method == "GET" && paths.contains(request.path);
    };
    // Only the page's own answers wait: the register's reads in the background go on.
    tap->hold(own, 120s);
    shell->navigate(row.index);
    if (!waitUntil([this] { return tap->holding() > 0; }, 60s)) {
        std::vector<std::string> asked;
        const auto requests = tap->requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            asked.push_back(requestText(requests[i]));
        }
        FAIL() << label << " read none of " << ::testing::PrintToString(paths) << " when it opened; the register asked "
               << ::testing::PrintToString(asked);
    }

    // Left while its answers are held.
    QWidget* page = shell->builtPage(row.index);
    leave(shell, other);
    const auto requests = tap->requests();
    std::set<std::string> asked;
    for (std::size_t i = before; i < requests.size(); ++i) {
        if (own(requests[i])) {
            asked.insert(requestText(requests[i]));
        }
    }
    const std::size_t atClose = requests.size();

    tap->release();
    EXPECT_TRUE(waitUntil([this] { return tap->inFlight() == 0; }, 15s));
    EXPECT_TRUE(waitUntil([page] { return !pageLoading(page); }, 15s)) << label << " is still loading";
    settle();

    std::vector<std::string> again;
    const auto later = tap->requests();
    for (std::size_t i = atClose; i < later.size(); ++i) {
        if (asked.contains(requestText(later[i]))) {
            again.push_back(requestText(later[i]));
        }
    }
    EXPECT_TRUE(again.empty()) << label << " asked again after it was left: " << ::testing::PrintToString(again);
    EXPECT_EQ(windows(), windowsBefore) << label << " showed a window";
    EXPECT_EQ(shell->page(), other);
}

INSTANTIATE_TEST_SUITE_P(Pages, MenuPageClosedMidRead, ::testing::ValuesIn(readingIndexes()),
                         [](const auto& row) { return "page" + std::to_string(row.param); });

class MenuPageOpened : public MenuPageSweep, public ::testing::WithParamInterface<int> {};

// What the register reads by itself, whatever page is shown: the product pictures of any screen that showed
// products (their downloads go on in the background), and what it read before the page was opened (a refresh
// round still ending).
bool readInTheBackground(const RecordedRequest& request, const std::set<std::string>& readBefore) {
    return request.path.starts_with("/catalog/images/") || readBefore.contains(request.path);
}

TEST_P(MenuPageOpened, ReadsNothingOfItsOwnAndShowsNothingAfterItIsLeft) {
    const int index = GetParam();
    const std::string label = sweptPages()[std::size_t(index)];
    StoreShell* shell = openShell();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->allowed(index)) << label << " is not open to the demo employee";
    const int other = index == 0 ? 9 : 0;
    const auto windowsBefore = windows();
    std::set<std::string> readBefore;
    const auto earlier = tap->requests();
    for (const RecordedRequest& request : earlier) {
        if (request.method == "GET") {
            readBefore.insert(request.path);
        }
    }

    shell->navigate(index);
    settle();
    std::vector<std::string> own;
    const auto requests = tap->requests();
    for (std::size_t i = earlier.size(); i < requests.size(); ++i) {
        if (requests[i].method == "GET" && !readInTheBackground(requests[i], readBefore)) {
            own.push_back(requestText(requests[i]));
        }
    }
    EXPECT_TRUE(own.empty()) << label << " reads the server when it opens: " << ::testing::PrintToString(own)
                             << "; it needs its row among the reading pages";

    leave(shell, other);
    settle();
    EXPECT_EQ(windows(), windowsBefore) << label << " showed a window";
    EXPECT_EQ(shell->page(), other);
}

INSTANTIATE_TEST_SUITE_P(Pages, MenuPageOpened, ::testing::ValuesIn(quietPages()),
                         [](const auto& row) { return "page" + std::to_string(row.param); });

using MenuPageClosed = MenuPageSweep;

TEST_F(MenuPageClosed, TheSweepsLeaveOutOnlyPagesTheDemoEmployeeCannotOpen) {
    StoreShell* shell = openShell();
    ASSERT_NE(shell, nullptr);
    for (int index : closedPages()) {
        EXPECT_FALSE(shell->allowed(index))
            << sweptPages()[std::size_t(index)] << " is open to the demo employee: it needs its row in the sweeps";
    }
}

const QString kMalformed = QStringLiteral("Les données reçues sont dans un format incorrect.");

// A page is built once and stays: it reads again through its own refresh, as its user asks for it.
bool pageLoading(QWidget* page) {
    if (auto* accounts = qobject_cast<RegisterAccountsScreen*>(page)) {
        return accounts->loading();
    }
    if (auto* sales = qobject_cast<RegisterSalesScreen*>(page)) {
        return sales->loading();
    }
    auto* statistics = qobject_cast<StatisticsScreen*>(page);
    if (statistics == nullptr && page != nullptr) {
        statistics = page->findChild<StatisticsScreen*>();
    }
    return statistics != nullptr && statistics->loading();
}

// Reads again once the last reading ended (on a loaded machine its answer can still be on its way to the page
// when the network is calm).
void reread(int index, QWidget* page) {
    (void)waitUntil([page] { return !pageLoading(page); }, std::chrono::seconds(15));
    if (index == 7) {
        if (auto* refresh = page->findChild<QPushButton*>(QStringLiteral("stats-refresh"))) {
            refresh->click();
        }
    } else if (auto* accounts = qobject_cast<RegisterAccountsScreen*>(page)) {
        (void)accounts->load();
    } else if (auto* sales = qobject_cast<RegisterSalesScreen*>(page)) {
        (void)sales->load();
    } else {
        ADD_FAILURE() << "page " << index << " has no way to read again";
    }
}

bool pageShows(QWidget* page, const QString& text) {
    if (page == nullptr) {
        return false;
    }
    for (auto* label : page->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().contains(text)) {
            return true;
        }
    }
    return false;
}

class MenuPageWrongTypedAnswers : public MenuPageSweep, public ::testing::WithParamInterface<int> {};

// Each member of each answer a page reads when it opens, down to two levels, replaced by a value of another JSON
// type, the page made to read again: nothing escapes into the event loop (the test application's net fails the
// test), some rewrites are refused with the format failure, and afterwards the page reads its valid answers and
// the register works.
TEST_P(MenuPageWrongTypedAnswers, NothingEscapesAndThePageStillReads) {
    const int index = GetParam();
    const std::string label = sweptPages()[std::size_t(index)];
    StoreShell* shell = openShell();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->allowed(index)) << label;
    const int other = index == 0 ? 9 : 0;

    shell->navigate(index);
    quiet();
    QWidget* page = shell->builtPage(index);
    ASSERT_NE(page, nullptr);
    // The answers of one reading of the page.
    tap->clearAnswers();
    reread(index, page);
    quiet();
    (void)waitUntil([page] { return !pageLoading(page); }, 15s);
    ASSERT_FALSE(pageShows(page, kMalformed)) << label << " refuses the simulator's own answers";
    std::vector<std::pair<std::string, nlohmann::json>> valid;
    std::set<std::string> seen;
    for (const auto& answer : tap->answers()) {
        if (answer.method == "GET" && !answer.data.is_null() && seen.insert(answer.path).second) {
            valid.emplace_back(answer.path, answer.data);
        }
    }
    ASSERT_FALSE(valid.empty()) << label << " read nothing";

    std::size_t cases = 0;
    std::size_t refused = 0;
    for (const auto& [path, data] : valid) {
        for (const auto& member : memberPaths(data, 2)) {
            const nlohmann::json* value = memberAt(data, member);
            ASSERT_NE(value, nullptr);
            for (const nlohmann::json& replacement : wrongTypedFor(*value)) {
                SCOPED_TRACE(label + " " + path + " " + pathText(member) + " = " + replacement.dump());
                const std::string target = path;
                const JsonPath at = member;
                tap->rewrite([target, at, replacement](const RecordedRequest& request, nlohmann::json& answer) {
                    if (request.path == target) {
                        answer = replacedAt(std::move(answer), at, replacement);
                    }
                });
                const std::size_t asked = tap->requestCount();
                reread(index, page);
                quiet();
                (void)waitUntil([page] { return !pageLoading(page); }, 15s);
                EXPECT_GT(tap->requestCount(), asked) << label << " did not read again";
                refused += pageShows(page, kMalformed) ? 1 : 0;
                ++cases;
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
    }
    tap->rewrite(nullptr);
    ::testing::Test::RecordProperty("refused", std::to_string(refused) + " of " + std::to_string(cases));
    EXPECT_GT(refused, 0u) << label << ": " << cases << " wrong-typed answers, none refused";

    reread(index, page);
    quiet();
    (void)waitUntil([page] { return !pageLoading(page); }, 15s);
    EXPECT_FALSE(pageShows(page, kMalformed)) << label << " no longer reads its valid answers";
    // The register still works: another page opens, and this one again.
    shell->navigate(other);
    quiet();
    shell->navigate(index);
    quiet();
    EXPECT_EQ(shell->page(), index);
    EXPECT_TRUE(waitUntil([this] { return app->controller().serverOk(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Pages, MenuPageWrongTypedAnswers, ::testing::ValuesIn(readingIndexes()),
                         [](const auto& row) { return "page" + std::to_string(row.param); });

} // namespace
} // namespace tlr::test
