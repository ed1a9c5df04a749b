// The register's menu pages closed mid-read, the whole window against the store simulator seen through a tap:
// each page is opened with the server's answers held, the register then goes to another page in another language,
// and only then are the answers let go. Nothing may be read after free (the sanitizers watch), asked again of the
// server, or shown in a window of its own. A page that asks the server nothing when it opens says so and is
// skipped. The pages come from the list below, which a check compares with the pages of the menu.

#include "sign_in_fixture.h"
#include "simulator_run.h"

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

TEST(MenuPagesSweepList, NamesEveryPageOfTheMenu) {
    ASSERT_EQ(int(sweptPages().size()), StoreShell::pageCount) << "the sweep's list and the menu differ in length";
    for (int i = 0; i < StoreShell::pageCount; ++i) {
        EXPECT_EQ(StoreShell::pageLabel(i).toStdString(), sweptPages()[std::size_t(i)]) << i;
    }
}

// The pages that read the server when they open: Statistiques, Caisses supplémentaires, Journal des ventes des
// caisses (the close-mid-read sweep skips every other page, saying so).
const std::vector<int>& readingPages() {
    static const std::vector<int> pages{7, 17, 18};
    return pages;
}

class MenuPageClosedMidRead : public SignInTest, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override {
        if (tap) {
            tap->release();
        }
        if (app) {
            const auto store = app->controller().localStore();
            app.reset();
            settleEvents();
            if (store) {
                awaitTask(store->close());
            }
        }
        AppStrings::select(AppLanguage::fr);
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    StoreShell* openShell() {
        simulator = std::make_unique<SimulatorRun>(path("simulator"));
        tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator->port());
        app = std::make_unique<TellaroApp>(services(), true);
        app->resize(1280, 800);
        app->show();
        if (!waitUntil([this] { return app->controller().initialized(); })) {
            ADD_FAILURE() << "the register did not initialize";
            return nullptr;
        }
        StoreController& c = app->controller();
        awaitTask(c.pair(simulator->pairingCode(), QStringLiteral("Caisse 01"), simulator->pin(),
                         QString::fromStdString(tap->url())));
        awaitTask(c.login(simulator->username(), simulator->password()));
        if (!waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::shell; })) {
            ADD_FAILURE() << c.error().value_or(QString()).toStdString();
            return nullptr;
        }
        quiet();
        return qobject_cast<StoreShell*>(app->gateWidget());
    }

    // No request in flight for a while, and no refresh round running: a round's steps between two requests (its
    // journal writes) can be longer than the calm looked for, and its next request would be taken for the page's.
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

    std::set<QWidget*> visibleWindows() const {
        std::set<QWidget*> shown;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget != app.get()) {
                shown.insert(widget);
            }
        }
        return shown;
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<SimulatorTap> tap;
    std::unique_ptr<TellaroApp> app;
};

TEST_P(MenuPageClosedMidRead, NothingIsReadAskedAgainOrShownAfterTheRegisterLeftIt) {
    const int index = GetParam();
    StoreShell* shell = openShell();
    ASSERT_NE(shell, nullptr);
    if (!shell->allowed(index)) {
        GTEST_SKIP() << sweptPages()[std::size_t(index)] << " is not open to the demo employee";
    }
    const int other = index == 0 ? 9 : 0;
    const auto windowsBefore = visibleWindows();
    const std::size_t before = tap->requestCount();
    tap->hold([](const RecordedRequest& request) { return request.method == "GET"; });
    shell->navigate(index);
    const bool listed = std::find(readingPages().begin(), readingPages().end(), index) != readingPages().end();
    if (!waitUntil([this] { return tap->holding() > 0; }, 3s)) {
        tap->release();
        EXPECT_FALSE(listed) << sweptPages()[std::size_t(index)] << " is in the wrong-typed sweep but reads nothing";
        if (listed) {
            return;
        }
        GTEST_SKIP() << sweptPages()[std::size_t(index)] << " asks the server nothing when it opens";
    }
    EXPECT_TRUE(listed) << sweptPages()[std::size_t(index)] << " reads when it opens: it needs its wrong-typed row";
    spinEventLoop(50ms);
    std::set<std::string> asked;
    const auto requests = tap->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        asked.insert(requests[i].method + " " + requests[i].target);
    }

    // Left: another page, another language.
    shell->navigate(other);
    AppStrings::select(AppLanguage::ar);
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(app.get(), &change);
    const std::size_t atClose = tap->requestCount();

    tap->release();
    EXPECT_TRUE(waitUntil([this] { return tap->inFlight() == 0; }, 15s));
    quiet();

    std::vector<std::string> again;
    const auto later = tap->requests();
    for (std::size_t i = atClose; i < later.size(); ++i) {
        const std::string request = later[i].method + " " + later[i].target;
        if (asked.contains(request)) {
            again.push_back(request);
        }
    }
    EXPECT_TRUE(again.empty()) << sweptPages()[std::size_t(index)]
                               << " asked again after it was left: " << ::testing::PrintToString(again);
    EXPECT_EQ(visibleWindows(), windowsBefore) << sweptPages()[std::size_t(index)] << " showed a window";
    EXPECT_EQ(shell->page(), other);
}

INSTANTIATE_TEST_SUITE_P(Pages, MenuPageClosedMidRead, ::testing::Range(0, StoreShell::pageCount),
                         [](const auto& row) { return "page" + std::to_string(row.param); });

const QString kMalformed = QStringLiteral("Les données reçues sont dans un format incorrect.");

// A page is built once and stays: it reads again through its own refresh, as its user asks for it.
// Whether the page is still taking its last answers: a page asks nothing again while it loads.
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

class MenuPageWrongTypedAnswers : public MenuPageClosedMidRead {};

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

INSTANTIATE_TEST_SUITE_P(Pages, MenuPageWrongTypedAnswers, ::testing::ValuesIn(readingPages()),
                         [](const auto& row) { return "page" + std::to_string(row.param); });

} // namespace
} // namespace tlr::test
