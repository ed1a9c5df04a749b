// The home page (what each employee sees, the figure cards a row, the last documents), the help page (its search
// in the shown language, the cards collapsed after a language change) and the shell's last pieces: the shop
// identity in the wide menu, the turning refresh spinner, the menu without animations. Screenshots land in
// <build>/artifacts/home.

#include "controller_access.h"
#include "sign_in_fixture.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/shop_identity.h"
#include "tellaro_app/screens/help/help_screen.h"
#include "tellaro_app/screens/home/home_screen.h"
#include "tellaro_app/screens/journal/sales_screen.h"
#include "tellaro_app/shell/store_shell.h"

#include "tellaro_app/shell/floating_tools.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVariantAnimation>

#include <set>

using namespace tlr;
using namespace tlr::test;
using Access = StoreControllerTestAccess;
using nlohmann::json;

namespace {

const tlr::test::ScreenShots artifacts("home");

// Runs several passes because handling one event can post others. Deferred deletions are sent
// explicitly, as processEvents() alone does not deliver them when no event loop is running;
// without that, widgets released with deleteLater() would still exist when a test checks that they
// are gone.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Settles first so that pending layout and paint work is in the picture. The checks are non-fatal,
// so a failed screenshot does not stop the rest of the test.
void save(QWidget& widget, const QString& name) {
    settle();
    const QPixmap shot = widget.grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(artifacts.folder() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// Builds a signed-in employee on a primary register. The permissions are the part that varies,
// since they decide which parts of the home page show.
json session(std::vector<std::string> permissions) {
    return {{"display_name", "Awa Ouédraogo"},
            {"permissions", permissions},
            {"register", {{"is_primary", true}, {"name", "Caisse 01"}}}};
}

// Builds a document with usable defaults. An empty `occurred` leaves the date key out altogether,
// and `extra` is merged last so it overrides a default: {"status", nullptr} turns "consolidated"
// into a null status, with the key still present.
json document(const std::string& id, const std::string& type, std::string occurred, json extra = json::object()) {
    json d = {{"sale_id", id},
              {"document_type", type},
              {"receipt_number", "TL-" + id},
              {"total_xof", 2500},
              {"status", "consolidated"},
              {"payment_status", "confirmed"},
              {"customer_name", "Client " + id}};
    if (!occurred.empty()) {
        d["occurred_at"] = occurred;
    }
    d.update(extra);
    return d;
}

// Holds one home page over the fixture's controller and records the page numbers it asks to open.
// Data can be placed in the controller before openHome(), or changed afterwards to test that the
// open page follows.
class HomeHelpTest : public SignInTest {
protected:
    // make() has to come before the bootstrap data, because it creates the controller that
    // receives them.
    void SetUp() override {
        SignInTest::SetUp();
        make();
        Access::shellBootstrap(*controller, {{"shop", {{"name", "Boutique Kaboré"}}}});
    }
    // The page holds a reference to the controller, so it goes before the base class tears down.
    // Language and layout direction belong to the whole process; without resetting them, an Arabic
    // test would change the texts expected by the tests that run after it.
    void TearDown() override {
        home.reset();
        settle();
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    // The session is set before the page is built, so the page starts with the given permissions.
    // The returned reference is valid until `home` is reset or openHome() runs again. `navigated`
    // is not cleared between calls.
    HomeScreen& openHome(std::vector<std::string> permissions, int width = 1280) {
        Access::shellSession(*controller, session(std::move(permissions)));
        home = std::make_unique<HomeScreen>(*controller, [this](int entry) { navigated.push_back(entry); });
        home->resize(width, 900);
        home->show();
        settle();
        return *home;
    }

    // Resizes the page until its figure cards share exactly `width` pixels.
    void fitFigures(int width) {
        // Each round corrects the page width by the error that remains. If the cards shared 1200
        // pixels on a page of 1280, a request for 1000 would resize the page to 1280 + 1000 - 1200
        // = 1080. Further rounds absorb a layout whose margins change with its width, and the
        // limit of four stops a layout that never reaches the target.
        for (int round = 0; round < 4 && home->figuresWidth() != width; ++round) {
            home->resize(home->width() + width - home->figuresWidth(), home->height());
            settle();
        }
        ASSERT_EQ(home->figuresWidth(), width);
    }

    // A widget that was never created counts as not shown, just like a hidden one. isVisibleTo()
    // asks about visibility relative to the page, so the result does not depend on the page's own
    // window being shown.
    bool shownInHome(const QString& name) const {
        auto* widget = home->findChild<QWidget*>(name);
        return widget != nullptr && widget->isVisibleTo(home.get());
    }

    std::unique_ptr<HomeScreen> home;
    // Filled by the callback given to the page, in the order of the clicks.
    std::vector<int> navigated;
};

TEST_F(HomeHelpTest, ReportsReadAloneShowsOnlyTheWelcomeAndTheStatisticsShortcut) {
    auto& h = openHome({"reports.read"});
    EXPECT_FALSE(shownInHome(QStringLiteral("home-open-register")));
    EXPECT_FALSE(shownInHome(QStringLiteral("home-today")));
    EXPECT_FALSE(shownInHome(QStringLiteral("home-documents")));
    // Shortcuts are identified by menu entry number: 7 is the statistics page, and the same number
    // appears in the button's object name and in the navigation callback.
    EXPECT_EQ(h.shortcutEntries(), std::vector<int>{7});
    auto* statistics = h.findChild<QPushButton*>(QStringLiteral("home-shortcut-7"));
    ASSERT_TRUE(statistics->isVisibleTo(&h));
    EXPECT_EQ(statistics->findChild<QLabel*>(QStringLiteral("home-shortcut-title"))->text(),
              QStringLiteral("Statistiques de la boutique"));
    statistics->click();
    EXPECT_EQ(navigated, std::vector<int>{7});
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-shop-name"))->text(), QString::fromUtf8("Boutique Kaboré"));

    // The catalogue shortcut follows catalog.manage; the marketplace one also needs devices.pair.
    home.reset();
    // The reset above destroyed the first page, so `h` and `statistics` must not be used from here
    // on.
    auto& manager = openHome({"catalog.manage"});
    EXPECT_EQ(manager.shortcutEntries(), std::vector<int>{3});
    home.reset();
    auto& owner = openHome({"catalog.manage", "devices.pair", "sales.record"});
    // Entry 7 is missing because this employee lacks reports.read. Entry 3 comes with
    // catalog.manage alone, as the previous page showed.
    EXPECT_EQ(owner.shortcutEntries(), (std::vector<int>{2, 3, 4, 5, 6, 8}));
}

// Each quick-access tile wears the picture of the menu entry it leads to: no two tiles alike.
TEST_F(HomeHelpTest, EachShortcutWearsThePictureOfItsPage) {
    auto& owner = openHome({"catalog.manage", "devices.pair", "sales.record"});
    std::set<QByteArray> seen;
    for (int entry : owner.shortcutEntries()) {
        auto* tile = owner.findChild<QPushButton*>(QStringLiteral("home-shortcut-%1").arg(entry));
        ASSERT_NE(tile, nullptr) << entry;
        QLabel* badge = nullptr;
        // The tile has labels for text as well as for its picture, so the badge is recognised by
        // having a pixmap.
        for (auto* label : tile->findChildren<QLabel*>()) {
            if (!label->pixmap().isNull()) {
                badge = label;
            }
        }
        ASSERT_NE(badge, nullptr) << "tile " << entry << " has no picture";
        // Both pictures are converted to the same format, so the comparison is about pixels and
        // not about how each image happens to be stored.
        const QImage shown = badge->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        // The expected picture is drawn with the same colour and the same 20 pixel size as the
        // badge; another theme colour or size would make the images differ.
        const QImage page =
            pageIcon(entry, currentTheme().primary, 20).pixmap(20, 20).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(shown, page) << "tile " << entry << " does not wear its page's picture";
        // The raw pixels serve as the key, and insert() reports false in `second` when an earlier
        // tile already had the same ones. ARGB32 takes four bytes a pixel, so rows carry no
        // padding that could make equal pictures look different.
        EXPECT_TRUE(seen.insert(QByteArray(reinterpret_cast<const char*>(shown.constBits()), int(shown.sizeInBytes())))
                        .second)
            << "tile " << entry << " shares its picture";
    }
    // Six tiles for six shortcuts; this also fails if the loop ran over fewer entries than
    // expected.
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(HomeHelpTest, FigureCardsStandFourInARowFrom1000PixelsAndTwoBelow) {
    // The lists are sales, grocery sales and manual invoices, followed by the summary figures. The
    // summary is left incomplete on purpose for the check of absent values below.
    Access::setDocumentLists(*controller, {}, {}, {},
                             {{"today_sales_xof", 1234567}, {"today_sales_count", 3}, {"invoice_unpaid_xof", 500}});
    // The 4 is the count that the third figure card shows below.
    Access::shellStatus(*controller, true, false, std::nullopt, 4, 0, false);
    auto& h = openHome({"sales.record"});
    // 999 and 1000 stand on both sides of the limit: one pixel less gives two columns instead of
    // four. At 549 a single column is left.
    fitFigures(999);
    EXPECT_EQ(h.figureColumns(), 2);
    fitFigures(1000);
    EXPECT_EQ(h.figureColumns(), 4);
    fitFigures(549);
    EXPECT_EQ(h.figureColumns(), 1);
    // The expected text goes through fcfa(), so the test checks the amount without repeating the
    // rules for grouping digits.
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-figure-value-0"))->text(), fcfa(1234567));
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-figure-caption-0"))->text(),
              QStringLiteral("3 vente(s) de stock"));
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-figure-value-1"))->text(), fcfa(0)) << "absent counts 0";
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-figure-value-2"))->text(), QStringLiteral("4"));
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-figure-caption-3"))->text(),
              QStringLiteral("0 facture(s) manuelle(s) au total"));
}

TEST_F(HomeHelpTest, TheFourNewestDocumentsOfSalesAndInvoicesShowMixed) {
    // The dates are out of order within and across the lists, so the expected result cannot come
    // from simply joining them. g1 is the newest of them, at 12:00, but sits in the grocery list,
    // which must not feed this part of the page.
    Access::setDocumentLists(*controller,
                             {document("s1", "stock_sale", "2026-12-18T08:00:00Z"),
                              document("s2", "stock_sale", "2026-12-18T11:00:00Z", {{"customer_name", ""}}),
                              document("s3", "stock_sale", "", {{"status", nullptr}})},
                             {document("g1", "stock_sale", "2026-12-18T12:00:00Z", {{"receipt_mode", "grocery"}})},
                             {document("i1", "manual_invoice", "2026-12-18T10:00:00Z"),
                              document("i2", "manual_invoice", "2026-12-18T09:00:00Z"),
                              document("i3", "manual_invoice", "2026-12-17T09:00:00Z")});
    auto& h = openHome({"sales.record"});
    const auto last = HomeScreen::lastDocuments(controller->recentSales(), controller->recentManualInvoices());
    std::vector<std::string> ids;
    for (const json& d : last) {
        ids.push_back(d["sale_id"]);
    }
    // By time on 18 December: s2 at 11:00, i1 at 10:00, i2 at 09:00, s1 at 08:00. i3 is from the
    // day before and s3 has no date, so both fall outside the four places.
    EXPECT_EQ(ids, (std::vector<std::string>{"s2", "i1", "i2", "s1"}));
    auto* first = h.findChild<QPushButton*>(QStringLiteral("home-document-0"));
    // s2 was given an empty customer name, which shows as a walk-in customer instead of a blank
    // title.
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("home-document-title"))->text(),
              QStringLiteral("Client de passage"));
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("home-document-subtitle"))->text(),
              QString::fromUtf8("Vente en boutique · Consolidée par le serveur"));
    EXPECT_EQ(h.findChild<QPushButton*>(QStringLiteral("home-document-1"))
                  ->findChild<QLabel*>(QStringLiteral("home-document-subtitle"))
                  ->text(),
              QString::fromUtf8("Facture manuelle · Consolidée par le serveur"));
    EXPECT_FALSE(shownInHome(QStringLiteral("home-documents-empty")));
    EXPECT_FALSE(shownInHome(QStringLiteral("home-conflicts")));

    // Undated and without status: last, "Vente en boutique · " and nothing after.
    const auto withUndated = HomeScreen::lastDocuments({document("s3", "stock_sale", "", {{"status", nullptr}})}, {});
    ASSERT_EQ(withUndated.size(), 1u);
    // Changes the data under the open page. `first` is used again afterwards, so this relies on
    // the page refilling its existing rows instead of creating new ones.
    Access::setDocumentLists(*controller, {document("s3", "stock_sale", "", {{"status", nullptr}})}, {}, {});
    settle();
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("home-document-subtitle"))->text(),
              QString::fromUtf8("Vente en boutique · "));
    // With one document left, the second row still exists but is hidden.
    EXPECT_FALSE(h.findChild<QPushButton*>(QStringLiteral("home-document-1"))->isVisibleTo(&h));

    // The sixth argument is the number of documents in conflict. Going from 0 to 2 and back to 0
    // checks that the notice appears and also goes away on a page that stays open.
    Access::shellStatus(*controller, true, false, std::nullopt, 0, 2, false);
    settle();
    ASSERT_TRUE(shownInHome(QStringLiteral("home-conflicts")));
    EXPECT_EQ(h.findChild<QLabel*>(QStringLiteral("home-conflicts"))->text(),
              QStringLiteral("2 document(s) à examiner dans les journaux."));
    Access::shellStatus(*controller, true, false, std::nullopt, 0, 0, false);
    settle();
    EXPECT_FALSE(shownInHome(QStringLiteral("home-conflicts")));
}

TEST_F(HomeHelpTest, HomeScreenshot) {
    Access::setDocumentLists(*controller,
                             {document("s1", "stock_sale", "2026-12-18T08:00:00Z"),
                              document("s2", "stock_sale", "2026-12-18T11:00:00Z", {{"customer_name", ""}})},
                             {}, {document("i1", "manual_invoice", "2026-12-18T10:00:00Z")},
                             {{"today_sales_xof", 45000}, {"today_sales_count", 7}, {"today_collected_xof", 30000}});
    // Needs both permissions so that the picture contains the sales parts as well as the
    // statistics shortcut.
    auto& h = openHome({"sales.record", "reports.read"}, 1200);
    h.findChild<QPushButton*>(QStringLiteral("home-open-register"))->click();
    // The button that opens the register leads to page 1 through the same callback as the
    // shortcuts.
    EXPECT_EQ(navigated, std::vector<int>{1});
    save(h, QStringLiteral("home"));
}

// ---- Help ----

TEST_F(HomeHelpTest, TheHelpSearchIgnoresCaseAndTrailingSpaces) {
    HelpScreen help;
    help.resize(850, 680);
    help.show();
    // The guide is not assumed to be ready as soon as the page shows; titles read too early could
    // be an incomplete list, and the comparisons below would mean nothing.
    ASSERT_TRUE(waitUntil([&] { return help.loaded(); }));
    const QStringList all = help.shownTitles();
    ASSERT_GE(all.size(), 5);
    help.searchField()->setText(QString::fromUtf8("RÉSEAU "));
    // "RÉSEAU " becomes "réseau": the accented capital is lowered too, and the space at the end is
    // dropped.
    EXPECT_EQ(help.searchText(), QString::fromUtf8("réseau"));
    const QStringList found = help.shownTitles();
    EXPECT_FALSE(found.isEmpty());
    // Fewer titles than before shows that the search really filtered, and the next check that it
    // kept the right entry.
    EXPECT_LT(found.size(), all.size());
    EXPECT_TRUE(found.contains(QString::fromUtf8("Réseau de la boutique")));
    // Clearing the field must bring back the same titles in the same order, not just the same
    // number.
    help.searchField()->setText(QString());
    EXPECT_EQ(help.shownTitles(), all);
    save(help, QStringLiteral("help"));
}

TEST_F(HomeHelpTest, InArabicTheHelpSearchRunsOverTheArabicTextsAndCardsCollapse) {
    HelpScreen help;
    help.resize(850, 680);
    help.show();
    ASSERT_TRUE(waitUntil([&] { return help.loaded(); }));
    // Opened before the language changes, so that the collapsed state checked below is the result
    // of the change and not the starting state.
    help.cardHeader(0)->click();
    EXPECT_TRUE(help.expanded(0));
    const QStringList french = help.shownTitles();

    // Language and direction are set first, because retranslate() has to find the new language in
    // place when it refreshes the texts.
    AppStrings::select(AppLanguage::ar);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    help.retranslate();
    EXPECT_FALSE(help.expanded(0)) << "a card of another language starts collapsed";
    const QStringList titles = help.shownTitles();
    ASSERT_EQ(titles.size(), french.size());
    // Titles are compared by position, which works because both languages list the same entries in
    // the same order. An entry without a translation would show its French title and fail here.
    for (int i = 0; i < titles.size(); ++i) {
        EXPECT_NE(titles[i], french[i]) << "every guide entry has its Arabic text: " << french[i].toStdString();
    }
    EXPECT_TRUE(titles.contains(QString::fromUtf8("شبكة المتجر"))) << titles.join(QLatin1Char('|')).toStdString();
    help.searchField()->setText(QString::fromUtf8("الشبكة"));
    EXPECT_TRUE(help.shownTitles().contains(QString::fromUtf8("شبكة المتجر")));
    // The word that found entries in French finds none now, so the search follows the language
    // shown.
    help.searchField()->setText(QString::fromUtf8("réseau"));
    EXPECT_TRUE(help.shownTitles().isEmpty()) << "the French keys are not searched";
    // The search is emptied first, because the last one matched nothing and the picture needs its
    // cards back.
    help.searchField()->setText(QString());
    help.cardHeader(4)->click();
    save(help, QStringLiteral("help-ar"));
}

TEST_F(HomeHelpTest, TheHelpDialogClosesFromItsTitleRow) {
    QWidget window;
    window.resize(900, 700);
    window.show();
    // QPointer turns null when the dialog is destroyed, which lets the test tell a deleted dialog
    // from one that was only hidden.
    QPointer<QDialog> dialog = showHelpDialog(&window);
    ASSERT_TRUE(dialog);
    auto* close = dialog->findChild<QToolButton*>(QStringLiteral("help-close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Fermer"));
    close->click();
    // Gives a deletion requested by the close button the chance to run; settle() delivers deferred
    // deletions itself.
    settle();
    EXPECT_TRUE(dialog.isNull());
    // The menu's help page has no close button.
    HelpScreen page;
    EXPECT_EQ(page.findChild<QToolButton*>(QStringLiteral("help-close")), nullptr);
}

// ---- The shell's last pieces ----

class ShellPiecesTest : public HomeHelpTest {
protected:
    // The hub is built on the controller, so the base class has to run first. The animation
    // setting is read here because it applies to the whole application and the tests change it.
    void SetUp() override {
        HomeHelpTest::SetUp();
        hub = std::make_unique<QvoMessageHub>(*controller);
        Access::shellStatus(*controller, true, false, std::nullopt, 0, 0, false);
        _animations = QApplication::isEffectEnabled(Qt::UI_General);
    }
    // Released in reverse order of use: the shell refers to the hub and the controller, and the
    // hub to the controller. The hub is disposed of before it is destroyed, and the base class,
    // which ends the controller's use, comes last.
    void TearDown() override {
        shell.reset();
        settle();
        if (hub) {
            hub->dispose();
            hub.reset();
        }
        QApplication::setEffectEnabled(Qt::UI_General, _animations);
        HomeHelpTest::TearDown();
    }
    // Signs the employee in before building the shell, since the permissions are part of what the
    // shell shows. The reference is valid until `shell` is reset or replaced.
    StoreShell& openShell(std::vector<std::string> permissions) {
        Access::shellSession(*controller, session(std::move(permissions)));
        shell = std::make_unique<StoreShell>(*controller, *hub, QList<QWidget*>{});
        shell->resize(1280, 800);
        shell->show();
        settle();
        return *shell;
    }
    // The pointer leaves the menu (offscreen, it may stand over the menu when the window shows).
    void leaveMenu() {
        // Sends the event directly to the menu instead of moving a real pointer, whose position is
        // not under the test's control.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(shell->findChild<QWidget*>(QStringLiteral("store-menu")), &leave);
        ASSERT_FALSE(shell->hovered());
    }
    std::unique_ptr<QvoMessageHub> hub;
    std::unique_ptr<StoreShell> shell;
    bool _animations = false;
};

TEST_F(ShellPiecesTest, WithoutPlatformAnimationsTheMenuTakesItsWidthAtOnce) {
    QApplication::setEffectEnabled(Qt::UI_General, false);
    auto& s = openShell({"sales.record"});
    auto* menu = s.findChild<QWidget*>(QStringLiteral("store-menu"));
    leaveMenu();
    settle();
    // Starting from the narrow width makes the next check meaningful: a menu already wide would
    // pass without changing at all.
    ASSERT_EQ(menu->minimumWidth(), StoreShell::narrowMenuWidth);
    s.setPinned(true);
    // Read without settle() in between, so the width must already be final when setPinned()
    // returns.
    EXPECT_EQ(menu->minimumWidth(), StoreShell::wideMenuWidth);
    EXPECT_NE(s.findChild<QVariantAnimation*>()->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(s.wide());

    // With animations the width moves over the animation.
    s.setPinned(false);
    QApplication::setEffectEnabled(Qt::UI_General, true);
    s.setPinned(true);
    EXPECT_EQ(s.findChild<QVariantAnimation*>()->state(), QAbstractAnimation::Running);
}

TEST_F(ShellPiecesTest, TheRefreshSpinnerTurnsWhileARefreshRuns) {
    auto& s = openShell({"sales.record"});
    auto* refresh = s.findChild<QPushButton*>(QStringLiteral("store-refresh"));
    Access::shellStatus(*controller, true, false, std::nullopt, 0, 0, true);
    EXPECT_FALSE(refresh->isEnabled());
    // An icon's cache key changes when its content does, so different keys stand for different
    // pictures of the spinner.
    std::set<qint64> looks;
    looks.insert(refresh->icon().cacheKey());
    ASSERT_TRUE(waitUntil(
        [&] {
            // Three different keys are needed: two could come from a single change of icon, while
            // three show that it keeps turning.
            looks.insert(refresh->icon().cacheKey());
            return looks.size() >= 3;
        },
        std::chrono::seconds(10)));
    // The last argument says whether a refresh is running. Clearing it enables the button again
    // and must also stop the icon from changing.
    Access::shellStatus(*controller, true, false, std::nullopt, 0, 0, false);
    EXPECT_TRUE(refresh->isEnabled());
    const qint64 still = refresh->icon().cacheKey();
    settle();
    EXPECT_EQ(refresh->icon().cacheKey(), still) << "a still sync icon once the refresh is over";
}

TEST_F(ShellPiecesTest, TheWideMenuShowsTheShopIdentityAndThePagesAreBuilt) {
    // Two names are given so the test can tell them apart: the platform's shop name becomes the
    // title, and the local shop name goes to the line below it.
    Access::shellBootstrap(*controller,
                           {{"shop", {{"name", "Boutique Kaboré"}}}, {"platform_shop", {{"name", "Kaboré Solbury"}}}});
    auto& s = openShell({"sales.record", "reports.read"});
    s.setPinned(true);
    settle();
    auto* shop = s.findChild<ShopIdentity*>(QStringLiteral("store-shop"));
    ASSERT_NE(shop, nullptr);
    EXPECT_TRUE(shop->isVisible());
    EXPECT_EQ(shop->width(), StoreShell::wideMenuWidth - 29);
    EXPECT_EQ(shop->name(), QStringLiteral("Kaboré Solbury"));
    EXPECT_EQ(shop->storeLine(), QString::fromUtf8("Magasin : Boutique Kaboré"));
    // Page 0 is already built when the shell opens, without any navigation.
    EXPECT_NE(qobject_cast<HomeScreen*>(s.builtPage(0)), nullptr);
    save(s, QStringLiteral("menu-wide"));

    s.navigate(4);
    settle();
    // Checks the type of the built page, so entry 4 must lead to the sales journal and not merely
    // to some page.
    EXPECT_NE(qobject_cast<SalesScreen*>(s.builtPage(4)), nullptr);
    save(s, QStringLiteral("sales-journal-page"));
    s.navigate(13);
    settle();
    save(s, QStringLiteral("help-page"));
    // With animations off the menu becomes narrow at once, and with the pointer gone only the pin
    // can hold it wide. Both are needed before the identity can be expected to be hidden.
    QApplication::setEffectEnabled(Qt::UI_General, false);
    leaveMenu();
    s.setPinned(false);
    settle();
    EXPECT_FALSE(shop->isVisible());
}

TEST_F(ShellPiecesTest, TheHelpSearchSurvivesTheFrameRebuiltOnALanguageChange) {
    // A device and an employee number are set here because the kept page and text are tied to who
    // is signed in. openShell() is not used, as its session has no employee number.
    Access::setConnection(*controller, {{"device_id", "device-1"}});
    json employee = session({"sales.record"});
    employee["employee_id"] = "employee-1";
    Access::shellSession(*controller, employee);
    shell = std::make_unique<StoreShell>(*controller, *hub, QList<QWidget*>{});
    shell->show();
    shell->navigate(13);
    auto* search = shell->findChild<QLineEdit*>(QStringLiteral("help-search"));
    ASSERT_NE(search, nullptr);
    // Typed as a user would leave it; nothing is saved explicitly, so keeping the text is the
    // shell's own work.
    search->setText(QString::fromUtf8("réseau"));

    // The frame is rebuilt: a new shell for the same employee opens on the help page with the search typed.
    shell.reset();
    settle();
    // The old widgets are gone by now, so the page and the text can only come from what the
    // controller kept. The new shell is not even shown before it is checked.
    shell = std::make_unique<StoreShell>(*controller, *hub, QList<QWidget*>{});
    EXPECT_EQ(shell->page(), 13);
    EXPECT_EQ(shell->findChild<QLineEdit*>(QStringLiteral("help-search"))->text(), QString::fromUtf8("réseau"));

    // Another employee gets neither.
    shell.reset();
    settle();
    employee["employee_id"] = "employee-2";
    // Signing in another employee is enough to drop the text: the controller is asked directly,
    // before a new shell is built.
    Access::shellSession(*controller, employee);
    EXPECT_TRUE(controller->keptShellText(QStringLiteral("help-search")).isEmpty());
}

TEST_F(ShellPiecesTest, TheWideMenuInArabic) {
    // Selected before the shell is built, so its texts and layout start out in Arabic. The
    // fixture's TearDown() puts French and left-to-right back.
    AppStrings::select(AppLanguage::ar);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    Access::shellBootstrap(*controller,
                           {{"shop", {{"name", "Boutique Kaboré"}}}, {"platform_shop", {{"name", "Kaboré Solbury"}}}});
    auto& s = openShell({"sales.record", "reports.read"});
    s.setPinned(true);
    settle();
    save(s, QStringLiteral("menu-wide-ar"));
}

} // namespace
