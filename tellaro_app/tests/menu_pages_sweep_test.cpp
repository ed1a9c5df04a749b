// The register's menu pages closed mid-read, the whole window against the store simulator seen through a tap:
// each page is opened with the server's answers held, the register then goes to another page in another language,
// and only then are the answers let go. Nothing may be read after free (the sanitizers watch), asked again of the
// server, or shown in a window of its own. A page that asks the server nothing when it opens says so and is
// skipped. The pages come from the list below, which a check compares with the pages of the menu.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/simulator_tap.h"

#include <QApplication>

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

    void quiet() {
        int calm = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (calm < 6 && std::chrono::steady_clock::now() < deadline) {
            spinEventLoop(25ms);
            calm = tap->inFlight() == 0 ? calm + 1 : 0;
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
    if (!waitUntil([this] { return tap->holding() > 0; }, 3s)) {
        tap->release();
        GTEST_SKIP() << sweptPages()[std::size_t(index)] << " asks the server nothing when it opens";
    }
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

} // namespace
} // namespace tlr::test
