// The menu shell: which entries each employee sees, the pages kept alive across navigation and lost with a
// permission or a new session, the ticket register switched off under its own page, the refresh button, the
// banners, the menu's width and the header's wrap. Screenshots land in <build>/artifacts/shell.

#include "controller_access.h"
#include "drawn_texts.h"
#include "sign_in_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/workspace/link/qvo_screen.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_app/workspace/stock/qvo_stock_screen.h"

#include "test_support/screen_test.h"
#include "tlr_contracts/scan_contract.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QVariantAnimation>

using namespace tlr;
using namespace tlr::test;
using Access = StoreControllerTestAccess;

namespace {

// Puts the controller into a chosen state through its test access (session, permissions, ticket
// register, server status) and checks what the shell shows, refuses and keeps in answer. The
// fixture makes the controller and the hub, open() sets the session and then builds the shell on
// both, and teardown goes the opposite way. Widgets are found by object name, so renaming one in
// the shell breaks the tests that look for it. Language, layout direction and interface effects
// belong to the whole application, so teardown puts them back. The menu's animation is set to a
// given time by hand, which keeps the measured widths independent of the clock.
const tlr::test::ScreenShots artifacts("shell");

// A session on a secondary register. The register line tests rely on its name, "Caisse 02", and on
// is_primary being false.
nlohmann::json sessionWith(std::vector<std::string> permissions) {
    return {{"display_name", "Awa Ouédraogo"},
            {"permissions", permissions},
            {"register", {{"is_primary", false}, {"name", "Caisse 02"}}}};
}

// Owns the hub and the shell of one test, while the controller comes from the base fixture. Tests
// call open() after setting any state the shell must find when it is built.
class StoreShellTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        // The menu animates its width only where the platform allows animations; these tests drive it.
        _animations = QApplication::isEffectEnabled(Qt::UI_General);
        QApplication::setEffectEnabled(Qt::UI_General, true);
        auto& c = make();
        hub = std::make_unique<QvoMessageHub>(c);
        // Starts from an untroubled register. In order after the controller: server reachable,
        // register blocked, error text, pending count, sales to examine, refresh running.
        Access::shellStatus(c, true, false, std::nullopt, 0, 0, false);
    }

    // The shell uses the hub and the controller, so it goes first; its queued events get their
    // turn before the hub is disposed of.
    void TearDown() override {
        shell.reset();
        settleEvents();
        if (hub) {
            hub->dispose();
            hub.reset();
        }
        // Tests compare French texts, so a test that chose another language must not leave it to
        // the next one.
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QApplication::setEffectEnabled(Qt::UI_General, _animations);
        SignInTest::TearDown();
    }

    // Sets the session first, so the shell is built with these permissions. A second call builds
    // the new shell before the old one is destroyed, and references returned earlier are then
    // dangling. The tools become children of the shell's header.
    StoreShell& open(std::vector<std::string> permissions, QList<QWidget*> tools = {}) {
        Access::shellSession(*controller, sessionWith(std::move(permissions)));
        shell = std::make_unique<StoreShell>(*controller, *hub, tools);
        shell->resize(1280, 800);
        return *shell;
    }

    // Searches the whole tree under the shell and gives null when no widget has both the name and
    // the type. Most callers use the result directly, so a renamed widget ends in a crash and not
    // in a failed check.
    template <typename T> T* find(const QString& name) const { return shell->findChild<T*>(name); }

    // The entries the employee sees, in the menu's order.
    std::vector<int> shownEntries() const {
        std::vector<int> shown;
        for (int index : StoreShell::menuOrder()) {
            auto* entry = find<QToolButton>(QStringLiteral("store-nav-%1").arg(index));
            // isVisibleTo() tells whether the entry would show if the shell did, so the answer
            // holds for a shell that was never shown.
            if (entry != nullptr && entry->isVisibleTo(shell.get())) {
                shown.push_back(index);
            }
        }
        return shown;
    }

    QString title() const { return find<QLabel>(QStringLiteral("store-title"))->text(); }
    QPushButton* refreshButton() const { return find<QPushButton>(QStringLiteral("store-refresh")); }
    // A widget that does not exist counts as not shown.
    bool shown(const char* name) const {
        QWidget* widget = find<QWidget>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisibleTo(shell.get());
    }
    // The notice must exist, hidden or not.
    QString noticeText(const char* name) const { return find<ErrorNotice>(QString::fromLatin1(name))->text(); }

    void screenshot(const QString& name) { artifacts(shell.get(), name); }

    std::unique_ptr<QvoMessageHub> hub;
    std::unique_ptr<StoreShell> shell;
    // The application's effects setting as it was before the test, given back in TearDown().
    bool _animations = false;
};

// One case of the menu table: what the employee may do, the two switches that also decide on
// entries, and the entries expected, in menu order and not in numeric order.
struct MenuRow {
    const char* name;
    std::vector<std::string> permissions;
    bool grocery;
    bool registerAccounts;
    std::vector<int> entries; // without page 14, which follows the scan rule
};

class StoreShellMenu : public StoreShellTest, public ::testing::WithParamInterface<MenuRow> {};

TEST_P(StoreShellMenu, ListsTheAllowedEntriesInMenuOrder) {
    const MenuRow& row = GetParam();
    // Both switches are set before open(), so the shell is built with them already in force.
    Access::shellGrocery(*controller, row.grocery);
    Access::shellBootstrap(*controller, {{"capabilities", {{"register_accounts", row.registerAccounts}}}});
    auto& s = open(row.permissions);
    std::vector<int> expected = row.entries;
    // Page 14 is expected at the very end, and the application's own scan rule decides whether it
    // is there.
    if (ScanModes::allowed(row.permissions)) {
        expected.push_back(14);
    }
    // The visible buttons and the shell's own list are two separate answers and must agree.
    EXPECT_EQ(shownEntries(), expected);
    EXPECT_EQ(s.listedEntries(), expected);
    EXPECT_EQ(s.page(), 0);
    EXPECT_EQ(title(), QStringLiteral("Accueil"));
    // A page the employee may not open is refused and nothing changes.
    for (int index = 0; index < StoreShell::pageCount; ++index) {
        if (!s.allowed(index)) {
            s.navigate(index);
            EXPECT_EQ(s.page(), 0) << index;
            EXPECT_EQ(s.builtPage(index), nullptr) << index;
        }
    }
}

// Pages 0, 9 and 13 are open to everyone. The ticket register adds 15 and 16 right after 1 for a
// seller, and nothing for an employee who cannot sell. Page 8 needs both devices.pair and
// catalog.manage. The last argument names each case, and those names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Permissions, StoreShellMenu,
    ::testing::Values(
        MenuRow{"ReportsOnly", {"reports.read"}, false, false, {0, 7, 9, 13}},
        MenuRow{"StockOnly", {"stock.manage"}, false, false, {0, 3, 10, 9, 13}},
        MenuRow{"CatalogWithoutPairing", {"catalog.manage"}, false, false, {0, 3, 11, 10, 9, 13}},
        MenuRow{"MarketplaceNeedsPairingAndCatalog",
                {"devices.pair", "catalog.manage"},
                false,
                false,
                {0, 3, 11, 10, 8, 9, 13}},
        MenuRow{"RegisterAccountsWithTheCapability", {"devices.pair"}, false, true, {0, 17, 18, 9, 13}},
        MenuRow{"SellerWithoutTicketRegister", {"sales.record"}, false, false, {0, 1, 12, 2, 3, 4, 5, 6, 9, 13}},
        MenuRow{"SellerWithTicketRegister", {"sales.record"}, true, false, {0, 1, 15, 16, 12, 2, 3, 4, 5, 6, 9, 13}},
        MenuRow{"TicketRegisterWithoutSelling", {"reports.read"}, true, false, {0, 7, 9, 13}},
        MenuRow{"NoPermission", {}, false, false, {0, 9, 13}}),
    [](const ::testing::TestParamInfo<MenuRow>& row) { return std::string(row.param.name); });

TEST_F(StoreShellTest, TheMarketplacePageIsTheMenuAndItsLinkScreenIsActiveOnlyWhileShown) {
    auto& s = open({"sales.record", "devices.pair", "catalog.manage"});
    s.show();
    s.navigate(8);
    settleEvents();
    auto* workspace = qobject_cast<QvoWorkspace*>(s.builtPage(8));
    ASSERT_NE(workspace, nullptr);
    // No section chosen means that the workspace shows its own menu.
    EXPECT_FALSE(workspace->section().has_value());
    EXPECT_EQ(find<QLabel>(QStringLiteral("qvo-workspace-title"))->text(), "Votre boutique Solbury");
    find<QPushButton>(QStringLiteral("qvo-workspace-open-sync"))->click();
    settleEvents();
    // The cast also checks that the button opened the link screen and no other section.
    auto* link = qobject_cast<QvoScreen*>(workspace->sectionScreen());
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->active());
    // Leaving the page keeps the section's screen alive but inactive; coming back activates the
    // same object without opening the section again.
    s.navigate(0);
    settleEvents();
    EXPECT_FALSE(link->active());
    s.navigate(8);
    settleEvents();
    EXPECT_TRUE(link->active());
    // The stock screen stays reachable from the menu.
    find<QPushButton>(QStringLiteral("qvo-workspace-back"))->click();
    find<QPushButton>(QStringLiteral("qvo-feature-stock"))->click();
    settleEvents();
    EXPECT_NE(qobject_cast<QvoStockScreen*>(workspace->sectionScreen()), nullptr);
}

TEST_F(StoreShellTest, TurningTheTicketRegisterOffOnItsPageMovesToThisRegister) {
    // Each ticket page gets a fresh shell, with the ticket register switched on again before the
    // shell is built.
    for (int ticketPage : {15, 16}) {
        Access::shellGrocery(*controller, true);
        auto& s = open({"sales.record"});
        s.navigate(ticketPage);
        ASSERT_EQ(s.page(), ticketPage);
        // A QPointer turns null when its widget is destroyed, which is how the check after the
        // switch can tell that the page is gone and not merely hidden.
        QPointer<QWidget> page = s.builtPage(ticketPage);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->objectName(),
                  ticketPage == 15 ? QStringLiteral("grocery-pos") : QStringLiteral("grocery-sales"));

        Access::shellGrocery(*controller, false);
        // Lets the queued events run before the page is checked for destruction.
        settleEvents();
        EXPECT_EQ(s.page(), 9);
        EXPECT_EQ(title(), QStringLiteral("Cette caisse"));
        EXPECT_EQ(page, nullptr);
        const auto entries = shownEntries();
        // Both entries must leave the menu, whichever of the two pages was shown.
        EXPECT_EQ(std::count(entries.begin(), entries.end(), 15), 0);
        EXPECT_EQ(std::count(entries.begin(), entries.end(), 16), 0);
    }
}

TEST_F(StoreShellTest, TheScanPageOpensTheRegisterThatIsOn) {
    auto& s = open({"sales.record"});
    // The ticket register is off at first, so this opens page 1; once it is on, the same call
    // opens page 15.
    s.openRegisterFromScan();
    EXPECT_EQ(s.page(), 1);
    Access::shellGrocery(*controller, true);
    // Back to the home page, so that the change to 15 can only come from the call under test.
    s.navigate(0);
    s.openRegisterFromScan();
    EXPECT_EQ(s.page(), 15);

    // Without the right to sell, neither register opens.
    Access::shellSession(*controller, sessionWith({"reports.read"}));
    // The ticket register is still on here: the missing right to sell is what keeps the shell on
    // page 7.
    s.navigate(7);
    s.openRegisterFromScan();
    EXPECT_EQ(s.page(), 7);
}

TEST_F(StoreShellTest, PagesKeepTheirStateAndGoWithTheirPermissionOrTheSession) {
    auto& s = open({"sales.record", "reports.read"});
    // The home page, the register and both invoice pages are built at once; the others on first opening.
    for (int index = 0; index < StoreShell::pageCount; ++index) {
        // The early pages are 0, 1, 2 and 12; any other page must still be null.
        const bool early = index == 0 || index == 1 || index == 2 || index == 12;
        EXPECT_EQ(s.builtPage(index) != nullptr, early) << index;
    }
    EXPECT_EQ(s.visited(), (std::set<int>{0, 1, 2, 12}));

    find<QToolButton>(QStringLiteral("store-nav-4"))->click();
    ASSERT_EQ(s.page(), 4);
    EXPECT_EQ(title(), QStringLiteral("Journal des ventes"));
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("store-nav-4"))->isChecked());
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("store-nav-0"))->isChecked());
    QPointer<QWidget> journal = s.builtPage(4);
    QPointer<QWidget> statistics;
    ASSERT_NE(journal, nullptr);
    // Marks this very widget. The property lasts as long as the object, so a page built again
    // under the same number would not carry it.
    journal->setProperty("typedState", 42);

    // Two other pages are shown in between, so the journal has been hidden and brought back when
    // it is compared.
    s.navigate(7);
    statistics = s.builtPage(7);
    s.navigate(0);
    s.navigate(4);
    EXPECT_EQ(s.builtPage(4), journal.data());
    EXPECT_EQ(journal->property("typedState").toInt(), 42);
    EXPECT_TRUE(journal->isVisibleTo(shell.get()));

    // The right to sell goes: its pages are destroyed and the shown one gives way to the home page.
    QPointer<QWidget> registerPage = s.builtPage(1);
    Access::shellSession(*controller, sessionWith({"reports.read"}));
    settleEvents();
    // Page 4 was shown and needs the right to sell, so the shell falls back to page 0.
    EXPECT_EQ(s.page(), 0);
    EXPECT_EQ(journal, nullptr);
    EXPECT_EQ(registerPage, nullptr);
    // The statistics page needs reports.read, which the new session still has, so the same object
    // must remain.
    EXPECT_EQ(s.builtPage(7), statistics.data());
    // Given back, the page is built anew, without its former state.
    Access::shellSession(*controller, sessionWith({"sales.record", "reports.read"}));
    // Nothing navigates to page 4 here: a page opened earlier is built again as soon as its
    // permission returns.
    ASSERT_NE(s.builtPage(4), nullptr);
    EXPECT_FALSE(s.builtPage(4)->property("typedState").isValid());

    // A new session generation starts the shell over: home page, the four early pages, menu not pinned.
    s.setPinned(true);
    s.navigate(7);
    QPointer<QWidget> home = s.builtPage(0);
    // The next session has the same permissions as before, so whatever is rebuilt is due to the
    // new session generation and not to a change of rights.
    controller->logout();
    Access::shellSession(*controller, sessionWith({"sales.record", "reports.read"}));
    settleEvents();
    EXPECT_EQ(s.page(), 0);
    EXPECT_EQ(s.visited(), (std::set<int>{0, 1, 2, 12}));
    EXPECT_FALSE(s.pinned());
    EXPECT_FALSE(s.wide());
    // Destroyed although reports.read is still granted: no page is carried from one session to the
    // next.
    EXPECT_EQ(statistics, nullptr);
    EXPECT_EQ(home, nullptr);
    EXPECT_NE(s.builtPage(0), nullptr);
    // The statistics page was opened in the former session, and that is forgotten too.
    EXPECT_EQ(s.builtPage(7), nullptr);
}

TEST_F(StoreShellTest, TheLockButtonSignsOutAtOnceEvenDuringAnAction) {
    open({"sales.record"});
    const auto generation = controller->sessionGeneration();
    // The controller reports a running action during the click, and the lock button must not wait
    // for it.
    Access::shellBusy(*controller, true);
    auto* lock = find<QPushButton>(QStringLiteral("logout-button"));
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->toolTip(), QStringLiteral("Verrouiller la session"));
    lock->click();
    EXPECT_FALSE(controller->session().has_value());
    // Exactly one step: a single click must not end the session twice.
    EXPECT_EQ(controller->sessionGeneration(), generation + 1);
    Access::shellBusy(*controller, false);
}

TEST_F(StoreShellTest, TheRefreshButtonTellsWhatARefreshWouldDo) {
    struct Row {
        const char* name;
        bool serverOk;
        std::int64_t pending;
        bool refreshing;
        const char* french;
        const char* english;
        bool enabled;
    };
    // A lost server wins over the pending count, so 3 pending sales read "Réessayer". A running
    // refresh keeps the usual text and disables the button.
    const std::vector<Row> rows = {
        {"three pending", true, 3, false, "3 en attente", "3 pending", true},
        {"nothing pending", true, 0, false, "Actualiser", "Refresh", true},
        {"server lost", false, 3, false, "Réessayer", "Retry", true},
        {"refreshing", true, 0, true, "Actualiser", "Refresh", false},
    };
    open({"sales.record"});
    for (const Row& row : rows) {
        AppStrings::select(AppLanguage::fr);
        Access::shellStatus(*controller, row.serverOk, false, std::nullopt, row.pending, 0, row.refreshing);
        EXPECT_EQ(refreshButton()->text(), QString::fromUtf8(row.french)) << row.name;
        EXPECT_EQ(refreshButton()->isEnabled(), row.enabled) << row.name;
        AppStrings::select(AppLanguage::en);
        // The text is set when the controller notifies, so the English label is expected after
        // this call.
        controller->notifyListeners();
        EXPECT_EQ(refreshButton()->text(), QString::fromUtf8(row.english)) << row.name;
    }
}

TEST_F(StoreShellTest, TheBannersReportTheRegistersTrouble) {
    open({"sales.record"});
    EXPECT_FALSE(shown("store-banner-error"));
    EXPECT_FALSE(shown("store-banner-server"));
    EXPECT_FALSE(shown("store-banner-conflicts"));

    // Blocked, with no error text: the banner falls back to its fixed recovery message.
    Access::shellStatus(*controller, true, true, std::nullopt, 0, 0, false);
    EXPECT_TRUE(shown("store-banner-error"));
    EXPECT_EQ(noticeText("store-banner-error"), QString::fromUtf8("Caisse bloquée pour récupération."));

    // An error text of its own is shown as given, and the server and conflict banners appear
    // beside it, since the three do not exclude one another.
    Access::shellStatus(*controller, false, false, QStringLiteral("Erreur de test."), 0, 2, false);
    EXPECT_TRUE(shown("store-banner-error"));
    EXPECT_EQ(noticeText("store-banner-error"), QStringLiteral("Erreur de test."));
    EXPECT_TRUE(shown("store-banner-server"));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("store-banner-server"))->text(),
              QStringLiteral("Vérifier la connexion au serveur"));
    EXPECT_TRUE(shown("store-banner-conflicts"));
    EXPECT_EQ(noticeText("store-banner-conflicts"), QString::fromUtf8("2 vente(s) à examiner dans le journal."));

    AppStrings::select(AppLanguage::en);
    controller->notifyListeners();
    // The shell's own sentence follows the language, whereas the error, received as finished text,
    // stays in the language it came in.
    EXPECT_EQ(noticeText("store-banner-conflicts"), QStringLiteral("2 sale(s) to review in the journal."));
    EXPECT_EQ(noticeText("store-banner-error"), QStringLiteral("Erreur de test."));

    // Back to an untroubled state: each banner must also go away, not merely appear.
    Access::shellStatus(*controller, true, false, std::nullopt, 0, 0, false);
    EXPECT_FALSE(shown("store-banner-error"));
    EXPECT_FALSE(shown("store-banner-server"));
    EXPECT_FALSE(shown("store-banner-conflicts"));
}

TEST_F(StoreShellTest, TheMenuWidensWithHoverOrPinAndShowsItsLabelsFrom200Pixels) {
    auto& s = open({"sales.record"});
    s.show();
    settleEvents();
    auto* menu = find<QWidget>(QStringLiteral("store-menu"));
    auto* entry = find<QToolButton>(QStringLiteral("store-nav-1"));
    auto* pin = find<QToolButton>(QStringLiteral("store-pin"));
    EXPECT_EQ(menu->width(), StoreShell::narrowMenuWidth);
    EXPECT_TRUE(entry->text().isEmpty());
    EXPECT_EQ(entry->toolTip(), QStringLiteral("Caisse"));
    EXPECT_EQ(pin->toolTip(), QStringLiteral("Garder le menu ouvert"));
    EXPECT_FALSE(shown("shell-employee"));

    // The event is sent straight to the menu, so opening does not depend on where the real pointer
    // stands.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(menu, &enter);
    EXPECT_TRUE(s.hovered());
    // Taken by type alone, which relies on the menu's animation being the first of its kind under
    // the shell.
    auto* animation = shell->findChild<QVariantAnimation*>();
    ASSERT_NE(animation, nullptr);
    bool sawNarrow = false;
    bool sawWide = false;
    // Goes through the 180 ms in steps of 5. At each step the labels, the employee's name and
    // wide() must switch together, exactly when the width reaches the threshold.
    for (int ms = 0; ms <= 180; ms += 5) {
        animation->setCurrentTime(ms);
        const bool atLeast200 = menu->minimumWidth() >= StoreShell::wideThreshold;
        EXPECT_EQ(s.wide(), atLeast200) << ms;
        EXPECT_EQ(entry->text().isEmpty(), !atLeast200) << ms;
        EXPECT_EQ(shown("shell-employee"), atLeast200) << ms;
        (atLeast200 ? sawWide : sawNarrow) = true;
    }
    // Both sides must have been met; otherwise the loop would have checked one state alone.
    EXPECT_TRUE(sawNarrow);
    EXPECT_TRUE(sawWide);
    EXPECT_EQ(menu->minimumWidth(), StoreShell::wideMenuWidth);
    EXPECT_EQ(entry->text(), QStringLiteral("Caisse"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("shell-register"))->text(), QStringLiteral("Caisse 02"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("store-version"))->text(), QStringLiteral("Version 0.36.5"));

    // Pinned while the pointer is still over the menu, so the leave event that follows must not
    // close it.
    pin->click();
    EXPECT_TRUE(s.pinned());
    EXPECT_EQ(pin->toolTip(), QStringLiteral("Réduire le menu"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(menu, &leave);
    EXPECT_FALSE(s.hovered());
    EXPECT_TRUE(s.wide()); // pinned: stays open

    // Neither pinned nor hovered any more, so the menu closes; 180 takes the animation to its end
    // at once.
    pin->click();
    animation->setCurrentTime(180);
    EXPECT_FALSE(s.wide());
    EXPECT_EQ(menu->minimumWidth(), StoreShell::narrowMenuWidth);
    EXPECT_TRUE(entry->text().isEmpty());
}

// Opened by the pointer, the menu lies over the page: the page stays where it was, every entry keeps its place
// and draws its icon where the narrow menu drew it, so a click aimed at an icon lands on its entry; the
// entries scroll with the wheel when they do not all fit. Both reading directions.
TEST_F(StoreShellTest, OpeningTheMenuMovesNeitherItsEntriesNorThePage) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
        QGuiApplication::setLayoutDirection(direction);
        auto& s = open({"sales.record", "reports.read", "catalog.manage", "stock.manage"});
        s.resize(1366, 768);
        s.show();
        settleEvents();
        auto* menu = find<QWidget>(QStringLiteral("store-menu"));
        auto* pages = find<QWidget>(QStringLiteral("store-pages"));
        // Places are kept in global coordinates, as a pointer would aim at them, and compared
        // after the menu has opened.
        const QPoint pageAt = pages->mapToGlobal(QPoint());
        const int pageWidth = pages->width();
        const std::vector<int> listed = s.listedEntries();
        ASSERT_GE(listed.size(), 12u);
        // The icon's box of an entry: 22 px, 13 px from the entry's start edge.
        const auto iconBox = [](const QWidget* entry) {
            // visualRect() mirrors the box for right-to-left: in an entry 100 px wide it starts at
            // 13 from the left, or at 100 - 13 - 22 = 65 when mirrored.
            return QStyle::visualRect(entry->layoutDirection(), entry->rect(), QRect(13, 13, 22, 22));
        };
        std::map<int, QPoint> aimed;
        std::map<int, QImage> icons;
        for (int index : listed) {
            auto* entry = find<QToolButton>(QStringLiteral("store-nav-%1").arg(index));
            // Entries scrolled out or cut by the edge are left aside, as nobody could aim at their
            // whole icon.
            if (!entry->visibleRegion().isEmpty() && entry->visibleRegion().boundingRect().height() == entry->height()) {
                aimed[index] = entry->mapToGlobal(iconBox(entry).center());
                icons[index] = entry->grab(iconBox(entry)).toImage();
            }
        }
        // Keeps the comparison below from passing on an almost empty set.
        ASSERT_GE(aimed.size(), 8u) << "most entries show";

        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(menu, &enter);
        // Jumps to the end of the opening animation, when the menu has its full width.
        shell->findChild<QVariantAnimation*>()->setCurrentTime(180);
        settleEvents();
        ASSERT_TRUE(s.wide());
        EXPECT_EQ(pages->mapToGlobal(QPoint()), pageAt) << "the page stays";
        EXPECT_EQ(pages->width(), pageWidth);
        // Opaque over the page: a page coloured red does not show through the menu.
        pages->setStyleSheet(QStringLiteral("background: #ff0000;"));
        pages->setAutoFillBackground(true);
        const QImage over = shell->grab(menu->geometry()).toImage();
        EXPECT_NE(over.pixelColor(over.width() - 20, over.height() / 2), QColor(255, 0, 0));
        pages->setStyleSheet(QString());
        for (const auto& [index, point] : aimed) {
            auto* entry = find<QToolButton>(QStringLiteral("store-nav-%1").arg(index));
            // Uses the point noted while the menu was narrow: the widget now under it must be the
            // same entry.
            EXPECT_EQ(s.childAt(s.mapFromGlobal(point)), entry) << "a click aimed at entry " << index;
            EXPECT_EQ(entry->mapToGlobal(iconBox(entry).center()), point) << index;
            // The current page's entry is drawn differently from the others and is not compared as
            // a picture; its position was checked just above.
            if (index != s.page()) {
                EXPECT_EQ(entry->grab(iconBox(entry)).toImage(), icons[index]) << "the icon of entry " << index;
            }
        }

        // The wheel over an entry scrolls the list.
        auto* bar = find<QScrollArea>(QStringLiteral("store-navigation"))->verticalScrollBar();
        // Without a scroll range the wheel could not move anything and the check below would mean
        // nothing.
        ASSERT_GT(bar->maximum(), 0) << "more entries than room";
        const int before = bar->value();
        // One notch down over an entry must reach the list and not stop at the button.
        turnWheel(find<QToolButton>(QStringLiteral("store-nav-%1").arg(listed[2])), -1);
        EXPECT_GT(bar->value(), before);

        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(menu, &leave);
        shell->findChild<QVariantAnimation*>()->setCurrentTime(180);
        EXPECT_FALSE(s.wide());
        screenshot(direction == Qt::LeftToRight ? QStringLiteral("menu-narrow-ltr") : QStringLiteral("menu-narrow-rtl"));
        // Destroyed before the next direction is set, so the new shell is built alone in it.
        shell.reset();
    }
}

// Pinned, the menu takes its width from the page; opened by the pointer it closes again once the pointer is
// elsewhere, even when no leave event came (the menu moved under a still pointer).
TEST_F(StoreShellTest, APinnedMenuMakesRoomAndAHoveredOneClosesWhenThePointerIsElsewhere) {
    // Pinned, nothing of the page lies under the menu, in either reading direction and at either window size.
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        for (const QSize size : {QSize(1366, 768), QSize(1024, 700)}) {
            SCOPED_TRACE(std::to_string(size.width()) + (direction == Qt::LeftToRight ? " ltr" : " rtl"));
            QGuiApplication::setLayoutDirection(direction);
            AppStrings::select(direction == Qt::RightToLeft ? AppLanguage::ar : AppLanguage::fr);
            auto& pinnedShell = open({"sales.record", "reports.read", "catalog.manage", "stock.manage"});
            pinnedShell.resize(size);
            pinnedShell.show();
            settleEvents();
            // A page other than home, so the header carries the journal's title beside the tools
            // when the room is checked.
            pinnedShell.navigate(4);
            pinnedShell.setPinned(true);
            shell->findChild<QVariantAnimation*>()->setCurrentTime(180);
            settleEvents();
            const QRect menuAt = find<QWidget>(QStringLiteral("store-menu"))->geometry();
            EXPECT_EQ(menuAt.width(), StoreShell::wideMenuWidth);
            for (const char* name : {"store-title", "store-header-tools", "store-pages"}) {
                auto* part = find<QWidget>(QString::fromLatin1(name));
                // The part's rectangle in the shell's coordinates, so that parts with different
                // parents can be compared with the menu's geometry.
                const QRect at(part->mapTo(shell.get(), QPoint()), part->size());
                EXPECT_FALSE(at.intersects(menuAt)) << name << " lies under the pinned menu";
                // The page must shrink to make room: moving it aside at its old width would push
                // it out of the window.
                EXPECT_TRUE(shell->rect().contains(at)) << name << " leaves the window";
            }
            screenshot(QStringLiteral("menu-pinned-%1-%2")
                           .arg(direction == Qt::LeftToRight ? QStringLiteral("fr") : QStringLiteral("ar"))
                           .arg(size.width()));
            shell.reset();
            settleEvents();
        }
    }
    // The rest of the test measures from the left edge, so it goes back to left-to-right.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);

    auto& s = open({"sales.record"});
    s.resize(1366, 768);
    s.show();
    settleEvents();
    auto* menu = find<QWidget>(QStringLiteral("store-menu"));
    auto* pages = find<QWidget>(QStringLiteral("store-pages"));
    const int narrowStart = pages->mapTo(shell.get(), QPoint()).x();
    s.setPinned(true);
    shell->findChild<QVariantAnimation*>()->setCurrentTime(180);
    settleEvents();
    // The page moves by exactly the width the menu gained, and returns to its first place once
    // unpinned.
    EXPECT_EQ(pages->mapTo(shell.get(), QPoint()).x(), narrowStart + StoreShell::wideMenuWidth - StoreShell::narrowMenuWidth);
    s.setPinned(false);
    shell->findChild<QVariantAnimation*>()->setCurrentTime(180);
    settleEvents();
    EXPECT_EQ(pages->mapTo(shell.get(), QPoint()).x(), narrowStart);

    // The pointer really stands over the page while the menu is told that it was entered. No leave
    // event follows, so the shell has to notice by itself that the pointer is elsewhere.
    QCursor::setPos(shell->mapToGlobal(QPoint(700, 400)));
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(menu, &enter);
    ASSERT_TRUE(s.hovered());
    EXPECT_TRUE(waitUntil([&s] { return !s.hovered(); })) << "the pointer is over the page";
    // hovered() turns false as closing begins; the animation is then taken to its end before the
    // width is judged.
    shell->findChild<QVariantAnimation*>()->setCurrentTime(180);
    EXPECT_FALSE(s.wide());
}

TEST_F(StoreShellTest, TheRegisterLineNamesThePrimaryRegisterOrTheSession) {
    auto& s = open({"sales.record"});
    s.setPinned(true); // hidden: the width is taken at once
    ASSERT_TRUE(s.wide());
    auto* line = find<QLabel>(QStringLiteral("shell-register"));
    EXPECT_EQ(line->text(), QStringLiteral("Caisse 02"));
    // A primary register is shown by its role and not by its name. This session has no display
    // name, so the employee's line is empty.
    Access::shellSession(*controller, nlohmann::json{{"permissions", {"sales.record"}},
                                                     {"register", {{"is_primary", true}, {"name", "Caisse 02"}}}});
    EXPECT_EQ(line->text(), QStringLiteral("Caisse principale"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("shell-employee"))->text(), QString());
    // Without a register in the session, the line falls back to a general text.
    Access::shellSession(*controller, nlohmann::json{{"permissions", {"sales.record"}}});
    EXPECT_EQ(line->text(), QStringLiteral("Session employé"));
}

TEST_F(StoreShellTest, TheHeaderGroupWrapsUnderTheTitleInANarrowWindow) {
    // Made without a parent: the header takes it over, and it is destroyed with the shell.
    auto* tool = new QToolButton;
    tool->setObjectName(QStringLiteral("test-tool"));
    auto& s = open({"sales.record"}, {tool});
    EXPECT_EQ(tool->parentWidget(), find<QWidget>(QStringLiteral("store-header-tools")));
    auto* group = find<QWidget>(QStringLiteral("store-header-tools"));
    auto* titleLabel = find<QLabel>(QStringLiteral("store-title"));
    s.resize(700, 700);
    s.show();
    settleEvents();
    // In the narrow window the group starts at or below the title's lower edge, which means a
    // second row; in the wide one it starts above that edge, beside the title.
    EXPECT_GE(group->geometry().top(), titleLabel->geometry().bottom());
    s.resize(1280, 800);
    settleEvents();
    EXPECT_LT(group->geometry().top(), titleLabel->geometry().bottom());
}

// What a tooltip shows: Qt renders a text that looks like markup as rich text.
QString shownToolTip(const QString& tip) {
    // Plain text comes back unchanged. Anything else is read as HTML, so an escaped name returns
    // as it was typed, while raw tags would vanish and the comparison would fail.
    if (!Qt::mightBeRichText(tip)) {
        return tip;
    }
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

TEST_F(StoreShellTest, ServerAndUserTextsInTooltipsShowAsTyped) {
    // The names hold tags, an image source and a bare ampersand, each of which would change or
    // disappear if it were read as markup.
    const QString employee = QStringLiteral("<b>Awa</b> <img src=\"file:///etc/passwd\">");
    const QString registerName = QStringLiteral("<i>Caisse</i> & <a href=\"x\">02</a>");
    const QString shopName = QStringLiteral("<h1>Boutique</h1><img src=x>");
    Access::shellBootstrap(*controller, {{"shop", {{"name", shopName.toStdString()}}}});
    Access::shellSession(*controller,
                         nlohmann::json{{"display_name", employee.toStdString()},
                                        {"permissions", {"sales.record"}},
                                        {"register", {{"is_primary", false}, {"name", registerName.toStdString()}}}});
    // Built here and not through open(), which would replace the session and its names by the
    // fixed ones.
    shell = std::make_unique<StoreShell>(*controller, *hub, QList<QWidget*>{});
    shell->resize(1280, 800);
    EXPECT_EQ(shownToolTip(find<QToolButton>(QStringLiteral("store-shop-icon"))->toolTip()), shopName);
    // The employee and register lines belong to the wide menu; the shop icon above was read while
    // it was narrow.
    shell->setPinned(true);
    ASSERT_TRUE(shell->wide());
    EXPECT_EQ(shownToolTip(find<QLabel>(QStringLiteral("shell-employee"))->toolTip()), employee);
    EXPECT_EQ(shownToolTip(find<QLabel>(QStringLiteral("shell-register"))->toolTip()), registerName);
    EXPECT_EQ(shownToolTip(find<QWidget>(QStringLiteral("store-shop"))->toolTip()), shopName);
    // A name without markup keeps its tooltip as it is.
    Access::shellSession(*controller, sessionWith({"sales.record"}));
    EXPECT_EQ(find<QLabel>(QStringLiteral("shell-employee"))->toolTip(), QString::fromUtf8("Awa Ouédraogo"));
}

// On a mirrored Arabic screen the French names of the shop, the register and the employee stand at its start
// edge (the right), like the Arabic texts around them.
TEST_F(StoreShellTest, InArabicTheNamesKeepTheStartEdge) {
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    auto& s = open({"sales.record"});
    s.setPinned(true);
    for (const char* name : {"shell-employee", "shell-register", "shop-identity-name"}) {
        const Qt::Alignment alignment = find<QLabel>(QString::fromLatin1(name))->alignment();
        // Qt mirrors AlignRight to the left in a right-to-left layout unless AlignAbsolute is set
        // too, so both flags are needed for the text to stand on the right.
        EXPECT_TRUE(alignment.testFlag(Qt::AlignAbsolute) && alignment.testFlag(Qt::AlignRight)) << name;
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// Counts the style changes (a style sheet set again re-polishes the widget) of the widgets it watches.
class StyleChangeCounter : public QObject {
public:
    // One total for the watched widgets together: the test expects zero, so it need not know which
    // of them changed.
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange) {
            ++count;
        }
        // The event is only counted and then goes on to the widget as usual.
        return QObject::eventFilter(watched, event);
    }
};

TEST_F(StoreShellTest, NotificationsThatChangeNothingRebuildNothing) {
    auto& s = open({"sales.record", "reports.read"});
    // Given the shell as parent, so it is destroyed with it.
    auto* languages = new LanguageButton(*controller, &s);
    QMenu* menu = languages->menu();
    const auto childCount = [&] {
        // Direct children of the menu and of the button: an object left behind at each
        // notification would add 500 to this count.
        return menu->children().size() + languages->children().size();
    };
    const qsizetype childrenBefore = childCount();
    const QList<QAction*> actionsBefore = menu->actions();
    ASSERT_EQ(actionsBefore.size(), 5);
    EXPECT_TRUE(actionsBefore[2]->isChecked()); // French

    StyleChangeCounter counter;
    std::vector<QWidget*> watched;
    for (int index : s.listedEntries()) {
        watched.push_back(find<QToolButton>(QStringLiteral("store-nav-%1").arg(index)));
    }
    watched.push_back(find<QToolButton>(QStringLiteral("store-pin")));
    for (QWidget* widget : watched) {
        // Checked before use, because find() gives null for an entry that is missing.
        ASSERT_NE(widget, nullptr);
        widget->installEventFilter(&counter);
    }
    for (int i = 0; i < 500; ++i) {
        controller->notifyListeners();
    }
    settleEvents();
    EXPECT_EQ(childCount(), childrenBefore) << "every notification left objects behind";
    // Compares pointers, so a menu emptied and filled again with equal entries would fail.
    EXPECT_EQ(menu->actions(), actionsBefore);
    EXPECT_EQ(counter.count, 0) << "the menu entries were restyled although nothing changed";

    // A real change still shows: the tick moves, the current entry changes.
    awaitTask(controller->setLanguage(AppLanguage::en));
    EXPECT_TRUE(menu->actions()[3]->isChecked());
    EXPECT_FALSE(menu->actions()[2]->isChecked());
    EXPECT_EQ(childCount(), childrenBefore);
    auto* journal = find<QToolButton>(QStringLiteral("store-nav-4"));
    // Taken before the page is opened, to be compared with the same button once it is the current
    // one.
    const QImage unselected = journal->grab().toImage();
    s.navigate(4);
    EXPECT_TRUE(journal->isChecked());
    EXPECT_EQ(journal->accessibleDescription(), QStringLiteral("selected"));
    EXPECT_NE(journal->grab().toImage(), unselected) << "drawn as the current page";
    // The counter ends with this function, before teardown destroys the widgets it watched.
    for (QWidget* widget : watched) {
        widget->removeEventFilter(&counter);
    }
}

TEST_F(StoreShellTest, ALanguageChosenDuringAnActionIsApplied) {
    open({"sales.record"});
    auto* languages = new LanguageButton(*controller, shell.get());
    // The controller stays busy until the last line, so both choices have to take effect while the
    // other action is still running.
    Access::shellBusy(*controller, true);
    languages->choose(AppLanguage::en);
    // The choice need not be in force when choose() returns, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return controller->language() == AppLanguage::en; }))
        << "the choice was dropped because another action was running";
    EXPECT_TRUE(languages->menu()->actions()[3]->isChecked());

    // The settings card's drop-down goes the same way.
    auto* card = new LanguageSettingsCard(*controller, shell.get());
    auto* choice = card->findChild<QComboBox*>(QStringLiteral("language-choice"));
    ASSERT_NE(choice, nullptr);
    // Emits the signal that a choice by the user sends. It does not move the drop-down itself, so
    // the index checked below shows that the card followed the controller to entry 4, Arabic.
    Q_EMIT choice->activated(4);
    EXPECT_TRUE(waitUntil([&] { return controller->language() == AppLanguage::ar; }));
    EXPECT_EQ(choice->currentIndex(), 4);
    Access::shellBusy(*controller, false);
}

TEST_F(StoreShellTest, ScreenshotsInFrenchAndArabic) {
    Access::shellBootstrap(*controller, {{"shop", {{"name", "Boutique Awa"}}}});
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        const bool rtl = language == AppLanguage::ar;
        // Set before the shell is built, so its widgets are laid out in this direction from the
        // start.
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        auto* theme = new ThemeToggle(false, [] {});
        auto& s = open({"sales.record", "reports.read", "stock.manage"}, {theme});
        s.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        applyCorvelTheme(&s, corvelTheme());
        // Three sales pending and one to examine, so the picture shows the button's count and a
        // banner too.
        Access::shellStatus(*controller, true, false, std::nullopt, 3, 1, false);
        s.setPinned(true);
        s.navigate(4);
        s.show();
        screenshot(rtl ? QStringLiteral("store-shell-ar") : QStringLiteral("store-shell-fr"));
        EXPECT_EQ(title(), rtl ? QString::fromUtf8("سجل المبيعات") : QStringLiteral("Journal des ventes"));
        shell.reset();
        settleEvents();
    }
}

// A 768-pixel-high screen: the rail scrolls by whole entries and never shows one cut in half.
TEST_F(StoreShellTest, OnALowScreenTheMenuShowsWholeEntriesOnly) {
    Access::shellGrocery(*controller, true);
    Access::shellBootstrap(*controller, {{"capabilities", {{"register_accounts", true}}}});
    // These permissions, with both switches on, give a menu long enough to scroll at each height
    // tried.
    auto& s = open({"sales.record", "reports.read", "catalog.manage", "stock.manage", "devices.pair"});
    auto* navigation = find<QScrollArea>(QStringLiteral("store-navigation"));
    ASSERT_NE(navigation, nullptr);
    // The windows are 18, 41 and 68 px taller than the first. None of these is a multiple of the
    // 50 px of an entry, so the spare pixels must go somewhere other than the visible list.
    for (const int height : {700, 718, 741, 768}) {
        SCOPED_TRACE(height);
        s.resize(1280, height);
        s.show();
        settleEvents();
        const int viewport = navigation->viewport()->height();
        const int content = navigation->widget()->height();
        // With room for the whole list there would be nothing to cut and nothing to scroll.
        ASSERT_GT(content, viewport) << "the entries do not all fit at this height";
        EXPECT_EQ(viewport % 50, 0) << "an entry is cut at the bottom edge";
        QScrollBar* bar = navigation->verticalScrollBar();
        // One step of the bar must end on the edge of an entry, so its position is a multiple of
        // 50.
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        EXPECT_EQ(bar->value() % 50, 0);
        // The same shell serves the next height, which must start from the top again.
        bar->setValue(0);
    }
}

// A window size and a language; the name serves both the test case and its screenshot file.
struct RailWindow {
    const char* name;
    QSize size;
    AppLanguage language;
};

class StoreShellRail : public StoreShellTest, public ::testing::WithParamInterface<RailWindow> {
protected:
    // The entry stands whole inside the rail's visible part.
    bool inView(int index) const {
        auto* rail = find<QScrollArea>(QStringLiteral("store-navigation"));
        auto* entry = find<QToolButton>(QStringLiteral("store-nav-%1").arg(index));
        // Measured from the viewport, so the scroll position is already counted in; contains()
        // demands the whole entry, not just a part of it.
        const QRect at(entry->mapTo(rail->viewport(), QPoint()), entry->size());
        return entry->isVisibleTo(shell.get()) && rail->viewport()->rect().contains(at);
    }
};

// A manager's 19 entries do not fit a low window: a bar shows that more follow and reaches the last of them, and
// the entry of the page shown is in view when the frame opens on it, after the window changes height and when
// the rail closes after the pointer scrolled it elsewhere. Before, the rail had no bar and kept its position,
// so a frame rebuilt on "Aide et réseau" showed neither the entry nor any sign that entries followed "Clients".
TEST_P(StoreShellRail, EveryEntryIsReachableAndThePageShownStaysInView) {
    const RailWindow& row = GetParam();
    AppStrings::select(row.language);
    const bool rtl = row.language == AppLanguage::ar;
    QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    Access::shellGrocery(*controller, true);
    Access::shellBootstrap(*controller, {{"capabilities", {{"register_accounts", true}}}});
    // A frame rebuilt on a language change opens on the page left, before it is laid out: here the help page,
    // near the end.
    auto& s = open({"sales.record", "reports.read", "catalog.manage", "stock.manage", "devices.pair"});
    s.navigate(13);
    s.resize(row.size);
    s.show();
    settleEvents();
    ASSERT_EQ(s.page(), 13);
    const std::vector<int> listed = s.listedEntries();
    ASSERT_GE(listed.size(), 18u);
    auto* rail = find<QScrollArea>(QStringLiteral("store-navigation"));
    QScrollBar* bar = rail->verticalScrollBar();
    EXPECT_TRUE(inView(13)) << "the entry of the page shown";
    EXPECT_TRUE(bar->isVisibleTo(shell.get())) << "nothing shows that more entries follow";
    ASSERT_GT(bar->maximum(), 0);
    // The thin bar leaves the narrow entries room for their whole icon (13 px from the start edge, 22 px).
    auto* first = find<QToolButton>(QStringLiteral("store-nav-0"));
    // 13 px of margin, 22 px of icon and 4 px to spare: the entry must keep at least 39 px beside
    // the bar.
    EXPECT_GE(first->width(), 13 + 22 + 4);
    // The bar has to lie within the rail, where it can be seen and reached.
    EXPECT_TRUE(QRect(rail->mapTo(shell.get(), QPoint()), rail->size())
                    .contains(QRect(bar->mapTo(shell.get(), QPoint()), bar->size())));
    bar->setValue(bar->maximum());
    EXPECT_TRUE(inView(listed.back())) << "the last entry";
    bar->setValue(0);
    EXPECT_TRUE(inView(listed.front()));

    // Opened by the pointer and scrolled back to the top, then left: the narrow rail shows the page again.
    s.navigate(listed[listed.size() - 2]);
    auto* menu = find<QWidget>(QStringLiteral("store-menu"));
    auto* animation = shell->findChild<QVariantAnimation*>();
    // The pointer is put over the menu as well, because a menu whose pointer is elsewhere closes
    // by itself and would disturb the scrolling that follows.
    QCursor::setPos(menu->mapToGlobal(menu->rect().center()));
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(menu, &enter);
    animation->setCurrentTime(180);
    settleEvents();
    bar->setValue(0);
    // The entry must really be out of view here, or finding it again after the rail closes would
    // prove nothing.
    EXPECT_FALSE(inView(s.page()));
    // Moved over the page before the leave event, so that the pointer and the event tell the same
    // story.
    QCursor::setPos(shell->mapToGlobal(QPoint(row.size.width() / 2, row.size.height() / 2)));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(menu, &leave);
    animation->setCurrentTime(180);
    settleEvents();
    ASSERT_FALSE(s.wide());
    EXPECT_TRUE(inView(s.page())) << "after the rail closed";
    // A lower window keeps it in view.
    s.resize(row.size.width(), row.size.height() - 120);
    settleEvents();
    EXPECT_TRUE(inView(s.page())) << "after the window got lower";
    screenshot(QStringLiteral("menu-rail-%1").arg(QString::fromLatin1(row.name)));
}

// Each size is tried in both reading directions. The names hold letters, digits and underscores,
// which a test name can carry.
INSTANTIATE_TEST_SUITE_P(Windows, StoreShellRail,
                         ::testing::Values(RailWindow{"fr_1366x768", {1366, 768}, AppLanguage::fr},
                                           RailWindow{"fr_1024x700", {1024, 700}, AppLanguage::fr},
                                           RailWindow{"ar_1366x768", {1366, 768}, AppLanguage::ar},
                                           RailWindow{"ar_1024x700", {1024, 700}, AppLanguage::ar}),
                         [](const auto& named) { return std::string(named.param.name); });

// Open, the rail writes every label whole, on a second line where one is not enough ("Journal des ventes des
// caisses" read "Journal des ventes des c…"), in each language of the interface.
TEST_F(StoreShellTest, TheOpenRailWritesEveryLabelWhole) {
    Access::shellGrocery(*controller, true);
    Access::shellBootstrap(*controller, {{"capabilities", {{"register_accounts", true}}}});
    for (const AppLanguage language : allAppLanguages) {
        AppStrings::select(language);
        const bool rtl = language == AppLanguage::ar;
        // Tells the languages apart in a failure by the word for the home page in each of them.
        SCOPED_TRACE(AppStrings::text(QStringLiteral("Accueil")).toStdString());
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        auto& s = open({"sales.record", "reports.read", "catalog.manage", "stock.manage", "devices.pair"});
        s.resize(1366, 768);
        // Pinned while still hidden, so the menu takes its full width at once and no animation has
        // to be driven.
        s.setPinned(true);
        s.show();
        settleEvents();
        ASSERT_TRUE(s.wide());
        for (int index : s.listedEntries()) {
            auto* entry = find<QToolButton>(QStringLiteral("store-nav-%1").arg(index));
            const QString label = AppStrings::text(StoreShell::pageLabel(index));
            // A label on two lines may be drawn as separate texts, so the pieces are joined with a
            // space and the words are then looked for one by one.
            const QString drawn = drawnTexts(entry).join(QLatin1Char(' '));
            // 0x2026 is the ellipsis character, the sign that a label was shortened to fit.
            EXPECT_FALSE(drawn.contains(QChar(0x2026))) << label.toStdString() << " drawn as " << drawn.toStdString();
            for (const QString& word : label.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                EXPECT_TRUE(drawn.contains(word)) << label.toStdString() << " drawn as " << drawn.toStdString();
            }
        }
        // The check runs in each language, but pictures are kept for French and Arabic alone, one
        // for each reading direction.
        if (language == AppLanguage::fr || rtl) {
            screenshot(rtl ? QStringLiteral("menu-open-labels-ar") : QStringLiteral("menu-open-labels-fr"));
        }
        shell.reset();
        settleEvents();
    }
}

} // namespace

namespace {

TEST_F(StoreShellTest, TheMessagingButtonMadeBeforeItsPlaceNeverOpensAsAWindow) {
    // The capability and the session are in place before the button is made, so it could already
    // want to show itself while it has no parent.
    Access::shellBootstrap(*controller, {{"capabilities", {{"platform_messaging", true}}}});
    Access::shellSession(*controller, sessionWith({"devices.pair", "catalog.manage"}));
    auto* button = new QvoMessagingButton(*controller, *hub);
    // A window of its own would take the activation, and the keyboard, from the register's window.
    EXPECT_FALSE(button->isVisible());
    // The header takes the button as its child, which is why it is no longer a window of its own
    // below.
    open({"devices.pair", "catalog.manage"}, {button});
    shell->show();
    settleEvents();
    EXPECT_FALSE(button->isWindow());
    // Shown exactly while the hub can show messaging (a reachable server, a session, both permissions).
    EXPECT_EQ(button->isVisible(), hub->canShow());
    // Signing out must hide the button at once, without waiting for events.
    Access::shellSession(*controller, std::nullopt);
    EXPECT_FALSE(button->isVisible());
}

} // namespace
