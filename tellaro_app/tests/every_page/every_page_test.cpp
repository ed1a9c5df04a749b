// Every page of the assembled program, as a shop finds it after a day's work: the register paired with the store
// simulator process (through a tap that tells when the network is calm), signed in as the demo owner, two sales,
// a manual invoice of 50 000 FCFA with a cash deposit of 20 000 FCFA, the roll-receipt register on and the shop
// linked to the marketplace. Each menu page and each marketplace section is opened in turn, in French, Arabic and
// English, at 1 366 × 768 and 1 024 × 700, in the light and the dark theme. Once a page has opened:
// - the event loop goes quiet: few posted events over a while, and a short timer fires in it (a list whose scroll
//   bar shows and hides itself posts layout requests forever, and the register freezes);
// - nothing lies off the window and no text is cut short (the window checks of layout_check.h), no scroll bar is at
//   odds with its range, no list opens as a strip of a scrolling page;
// - no button cuts its own label behind its focus ring once it has the keyboard focus;
// - the menu rail lists every entry within reach, the current one in sight, and kept open it lies beside the page
//   with its labels whole.
// In Arabic at 1 366 × 768 each page is also covered by a page pushed over it (the messaging), and must stay quiet
// under it. One program per language and size; a picture of each page lands in <build>/artifacts/every_page.

#include "../app_on_simulator_fixture.h"
#include "../drawn_texts.h"
#include "../event_loop_quiet.h"
#include "../layout_check.h"
#include "../window_fit_check.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/screen_test.h"
#include "test_support/simulator_tap.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;

// A page of the program: a menu page by its index, or a section of the marketplace page by its key (the empty key
// is the marketplace's own menu of sections); `pinned`, the page seen with the menu kept open beside it.
struct PageRow {
    const char* name;
    int menuPage;
    std::optional<std::string> section;
    bool pinned = false;
};

const std::vector<PageRow>& pageRows() {
    static const std::vector<PageRow> rows{
        {"home", 0, std::nullopt},
        {"register", 1, std::nullopt},
        {"ticket_register", 15, std::nullopt},
        {"ticket_sales", 16, std::nullopt},
        {"proformas", 12, std::nullopt},
        {"manual_invoices", 2, std::nullopt},
        {"catalogue", 3, std::nullopt},
        {"categories", 11, std::nullopt},
        {"inactive_products", 10, std::nullopt},
        {"sales", 4, std::nullopt},
        {"receivables", 5, std::nullopt},
        {"customers", 6, std::nullopt},
        {"statistics", 7, std::nullopt},
        {"marketplace", 8, std::string()},
        {"other_registers", 17, std::nullopt},
        {"register_sales", 18, std::nullopt},
        {"this_register", 9, std::nullopt},
        {"help", 13, std::nullopt},
        {"scan", 14, std::nullopt},
        {"market_sync", 8, std::string("sync")},
        {"market_stock", 8, std::string("stock")},
        {"market_media", 8, std::string("media")},
        {"market_products", 8, std::string("products")},
        {"market_orders", 8, std::string("orders")},
        {"market_coupons", 8, std::string("coupons")},
        {"market_store", 8, std::string("store")},
        {"market_delivery_time", 8, std::string("delivery_time")},
        {"market_delivery_partner", 8, std::string("delivery_partner")},
        {"market_shipping", 8, std::string("shipping")},
        {"market_social", 8, std::string("social")},
        {"market_wallet", 8, std::string("wallet")},
        {"market_payment", 8, std::string("payment")},
        {"market_verification", 8, std::string("verification")},
        {"market_badges", 8, std::string("badges")},
        {"market_followers", 8, std::string("followers")},
        {"market_reviews", 8, std::string("reviews")},
        {"market_subscription", 8, std::string("subscription")},
        {"market_vendor_subscription", 8, std::string("vendor_subscription")},
        // The page whose title, totals and buttons a menu lying over the page would hide in Arabic.
        {"receivables_menu_pinned", 5, std::nullopt, true},
    };
    return rows;
}

TEST(EveryPageList, NamesEveryMenuPageAndEveryMarketplaceSection) {
    std::set<int> pages;
    std::set<std::string> sections;
    for (const PageRow& row : pageRows()) {
        if (row.pinned) {
            continue;
        }
        if (row.section) {
            EXPECT_EQ(row.menuPage, 8) << row.name;
            EXPECT_TRUE(sections.insert(*row.section).second) << row.name << " is listed twice";
        } else {
            EXPECT_TRUE(pages.insert(row.menuPage).second) << row.name << " is listed twice";
        }
    }
    pages.insert(8);
    const std::vector<int>& menu = StoreShell::menuOrder();
    EXPECT_EQ(pages, std::set<int>(menu.begin(), menu.end())) << "the rows and the menu name different pages";
    std::set<std::string> opened{"", "sync", qvoStockFeature().key};
    for (const auto& feature : qvoFeatures()) {
        opened.insert(feature.key);
    }
    EXPECT_EQ(sections, opened) << "the rows and the marketplace menu name different sections";
}

// A menu rail's entry paints its label (wrapped on two lines) and its ring itself, the ring inside its edge:
// the rail's own reading below checks its labels as drawn.
bool isRailEntry(const QAbstractButton* button) {
    return button->objectName().startsWith(QStringLiteral("store-nav-"));
}

// The menu rail as the shell lays it out: every entry it lists within reach (shown whole, or the rail shows a
// scroll bar), the current page's entry in sight; kept open, the rail beside the page (never over it) with every
// label whole.
QStringList railFaults(StoreShell* shell, QWidget* window) {
    QStringList faults;
    auto* rail = shell->findChild<QScrollArea*>(QStringLiteral("store-navigation"));
    if (rail == nullptr || rail->widget() == nullptr) {
        return {QStringLiteral("menu rail: not found")};
    }
    const QScrollBar* bar = rail->verticalScrollBar();
    const bool scrolls = bar != nullptr && bar->isVisible() && bar->maximum() > 0;
    QStringList unreachable;
    for (const int index : shell->listedEntries()) {
        auto* entry = rail->widget()->findChild<QAbstractButton*>(QStringLiteral("store-nav-%1").arg(index));
        if (entry == nullptr || !entry->isVisibleTo(rail->widget())) {
            continue;
        }
        const QRect at(entry->mapTo(rail->viewport(), QPoint(0, 0)), entry->size());
        const bool whole = rail->viewport()->rect().contains(at);
        const QString label = StoreShell::pageLabel(index);
        if (!whole && !scrolls) {
            unreachable << label;
        }
        if (!whole && index == shell->page()) {
            faults << QStringLiteral("menu rail: the current page's entry \"%1\" is out of sight").arg(label);
        }
        if (shell->wide()) {
            for (const QString& text : drawnTexts(entry)) {
                if (text.endsWith(QChar(0x2026))) {
                    faults << QStringLiteral("menu rail: the label of \"%1\" is cut (\"%2\")").arg(label, text);
                }
            }
        }
    }
    if (!unreachable.isEmpty()) {
        faults << QStringLiteral("menu rail: out of reach without a scroll bar: %1")
                      .arg(unreachable.join(QStringLiteral(", ")));
    }
    if (shell->pinned()) {
        auto* menu = shell->findChild<QWidget*>(QStringLiteral("store-menu"));
        auto* content = shell->findChild<QWidget*>(QStringLiteral("store-content"));
        if (menu != nullptr && content != nullptr) {
            const QRect both = QRect(menu->mapTo(window, QPoint(0, 0)), menu->size())
                                   .intersected(QRect(content->mapTo(window, QPoint(0, 0)), content->size()));
            if (both.width() > 1 && both.height() > 1) {
                faults
                    << QStringLiteral("menu rail: kept open, it lies over %1 px of the page's width").arg(both.width());
            }
        }
    }
    return faults;
}

struct Look {
    const char* name;
    AppLanguage language;
    QSize size;
};

std::ostream& operator<<(std::ostream& out, const Look& look) {
    return out << look.name;
}

const ScreenShots screenshot("every_page");

// The quiet looked for once a page has opened: over half a second, a couple of hundred posted events at most (a
// quiet page posts a few dozen: a caret, a turning ring; a live-lock tens of thousands), and the 100 ms timer fired
// within it. A page still taking its pictures in is busy for a while: the loop is watched again, half a second at a
// time, and it must go quiet within a few seconds. The limits are generous: a loaded machine slows the loop, it does
// not make it post more, and a loop that was cut never counts as quiet.
constexpr auto kQuietSpan = 500ms;
constexpr int kQuietPosted = 250;
constexpr int kQuietTries = 12;

bool quietEnough(const LoopQuiet& quiet) {
    return quiet.cut.isEmpty() && quiet.posted <= kQuietPosted && quiet.timerMillis.has_value() &&
           *quiet.timerMillis <= kQuietSpan.count();
}

// The first quiet half second of the loop, or the last one watched.
LoopQuiet quietLoop(EventLoopWatch& watch) {
    LoopQuiet quiet;
    for (int attempt = 0; attempt < kQuietTries; ++attempt) {
        quiet = loopQuietOver(watch, kQuietSpan);
        if (quietEnough(quiet)) {
            break;
        }
    }
    return quiet;
}

class EveryPage : public AppOnSimulatorTest, public ::testing::WithParamInterface<Look> {
protected:
    void TearDown() override {
        watch.reset();
        if (tap) {
            tap->release();
        }
        AppOnSimulatorTest::TearDown();
    }

    StoreShell* shell() const { return app ? qobject_cast<StoreShell*>(app->gateWidget()) : nullptr; }

    // No request in flight and no refresh round running for a while (a round writes its journal between two
    // requests).
    void calm() {
        int quietTurns = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (quietTurns < 6 && std::chrono::steady_clock::now() < deadline) {
            spinEventLoop(25ms);
            const bool refreshing = app && app->controller().refreshing();
            quietTurns = tap->inFlight() == 0 && !refreshing ? quietTurns + 1 : 0;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The shop after a day's work: paired, signed in as the owner, two sales, the manual invoice with its deposit,
    // the roll-receipt register on, the marketplace linked and imported.
    void start() {
        simulator = std::make_unique<SimulatorRun>(
            path("simulator"),
            QStringList{QStringLiteral("--shop-site"), QStringLiteral("--link-sync-ms"), QStringLiteral("300")});
        tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator->port());
        ASSERT_NE(openShell(*simulator, QString::fromStdString(tap->url()), GetParam().size), nullptr);
        StoreController& c = app->controller();
        awaitTask(c.setGroceryPreferences(true));

        nlohmann::json line;
        for (const auto& productRow : c.catalog()) {
            const nlohmann::json product = productRow.json();
            if (product.value("track_units", false) == false && product.value("quantity_scale", 0) == 0 &&
                product.value("physical_milli", 0) >= 10'000) {
                line = {{"variant_id", product.at("variant_id")}, {"quantity_milli", 1000}};
                break;
            }
        }
        ASSERT_FALSE(line.is_null()) << "no product to sell";
        for (const char* customer : {"Awa Ouédraogo", "Issa Kaboré"}) {
            awaitTask(c.recordSale(nlohmann::json::array({line}), QStringLiteral("cash"), 1'000'000,
                                   QString::fromUtf8(customer), {}, false));
        }
        const nlohmann::json invoiceLines = nlohmann::json::array({{{"item_source", "free_text"},
                                                                    {"name", "Installation du comptoir"},
                                                                    {"quantity_milli", 1000},
                                                                    {"unit_price_xof", 50'000}}});
        awaitTask(
            c.recordManualInvoice(QStringLiteral("Aminata Koné"), invoiceLines, QStringLiteral("cash"), {}, 20'000));
        awaitTask(c.refresh(true));

        const nlohmann::json connect{{"site_url", "https://boutique.solbury.example"},
                                     {"key", simulator->info().at("solbury_key").get<std::string>()},
                                     {"follow_prices", true}};
        awaitTask(c.client()->post(QStringLiteral("/integrations/solbury/connect"), connect));
        bool imported = false;
        for (int round = 0; round < 120 && !imported; ++round) {
            spinEventLoop(300ms);
            const nlohmann::json status = awaitTask(c.client()->get(QStringLiteral("/integrations/solbury/status")));
            imported = status.value("connected", false) && status.value("running", true) == false;
        }
        ASSERT_TRUE(imported) << "the marketplace import did not end";
        calm();
        ASSERT_NE(shell(), nullptr);
    }

    // Shows the program in `language` and `dark`, as the globe and the theme button do (the frame is built again).
    void present(AppLanguage language, bool dark) {
        StoreController& c = app->controller();
        if (c.language() != language) {
            awaitTask(c.setLanguage(language));
        }
        if (c.darkMode() != dark) {
            awaitTask(c.setDarkMode(dark));
        }
        ASSERT_TRUE(waitUntil([this] { return shell() != nullptr; })) << "no shell after the frame was built again";
        app->resize(GetParam().size);
        // The pointer rests on the page, as when a shop reads it, not on the menu (which widens under it).
        QCursor::setPos(app->mapToGlobal(QPoint(GetParam().size.width() * 2 / 3, GetParam().size.height() / 2)));
        calm();
    }

    // Opens the row's page; false (the failure recorded) when the shell cannot show it.
    bool open(const PageRow& row) {
        // A connection check that timed out on a loaded machine takes the server's pages away for a moment (this
        // controller runs without the timers that would check again): the connection is checked once more.
        if (shell() != nullptr && !shell()->allowed(row.menuPage) && !app->controller().serverOk()) {
            awaitTask(app->controller().checkConnection(), 30s);
            (void)waitUntil([this, &row] { return shell() != nullptr && shell()->allowed(row.menuPage); }, 10s);
        }
        StoreShell* s = shell();
        if (s == nullptr || !s->allowed(row.menuPage)) {
            ADD_FAILURE() << row.name << ": the demo owner cannot open the page";
            return false;
        }
        s->navigate(row.menuPage);
        if (row.pinned != s->pinned()) {
            s->setPinned(row.pinned);
            if (!waitUntil([s, &row] { return s->wide() == row.pinned; })) {
                ADD_FAILURE() << row.name << ": the menu did not " << (row.pinned ? "open" : "close");
            }
        }
        if (row.section) {
            auto* workspace = s->findChild<QvoWorkspace*>();
            if (workspace == nullptr) {
                ADD_FAILURE() << row.name << ": no marketplace page";
                return false;
            }
            workspace->setSection(row.section->empty() ? std::nullopt : row.section);
        }
        calm();
        return true;
    }

    // What is wrong with the window as it shows now, one line each.
    QStringList faultsNow(const QString& where) {
        QStringList faults;
        const LoopQuiet quiet = quietLoop(*watch);
        if (!quiet.cut.isEmpty()) {
            faults << QStringLiteral("an endless loop of posted events, cut to go on: %1").arg(quiet.cut.join(", "));
        }
        if (quiet.posted > kQuietPosted) {
            faults << QStringLiteral("the event loop does not go quiet: still %1 posted events in %2 ms (%3)")
                          .arg(quiet.posted)
                          .arg(kQuietSpan.count())
                          .arg(quiet.busiest);
        }
        if (!quiet.timerMillis || *quiet.timerMillis > kQuietSpan.count()) {
            faults << QStringLiteral("a 100 ms timer did not fire within %1 ms").arg(kQuietSpan.count());
        }
        screenshot(app.get(), where);
        if (app->size() != GetParam().size) {
            faults << QStringLiteral("the window grew to %1 × %2").arg(app->width()).arg(app->height());
        }
        faults << offWindowFaults(app.get()) << unsettledScrollFaults(app.get()) << layoutFaults(app.get())
               << stripFaults(app.get()) << focusRingFaults(app.get(), isRailEntry) << railFaults(shell(), app.get());
        return faults;
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<SimulatorTap> tap;
    // Watches the loop from each page's opening on (a live-lock would hang the test in its first wait).
    std::unique_ptr<EventLoopWatch> watch;
};

TEST_P(EveryPage, OpensQuietAndWholeInBothThemes) {
    start();
    if (HasFatalFailure()) {
        return;
    }
    watch = std::make_unique<EventLoopWatch>();
    const Look& look = GetParam();
    const bool coveredToo = look.language == AppLanguage::ar && look.size == QSize(1366, 768);
    for (const bool dark : {false, true}) {
        watch->restart();
        present(look.language, dark);
        if (HasFatalFailure()) {
            return;
        }
        for (const PageRow& row : pageRows()) {
            const QString where = QString::fromLatin1(look.name) +
                                  (dark ? QStringLiteral("-dark-") : QStringLiteral("-light-")) +
                                  QString::fromLatin1(row.name);
            watch->restart();
            if (!open(row)) {
                continue;
            }
            const QStringList faults = faultsNow(where);
            EXPECT_TRUE(faults.isEmpty())
                << where.toStdString() << ":\n    " << faults.join(QStringLiteral("\n    ")).toStdString();
            if (coveredToo && !dark) {
                // A page covered by another stops what it runs for the eye: it stays quiet under it.
                app->openMessaging();
                settleEvents();
                const LoopQuiet quiet = quietLoop(*watch);
                EXPECT_TRUE(quietEnough(quiet)) << where.toStdString() << " under the messaging: " << quiet.posted
                                                << " posted events (" << quiet.busiest.toStdString() << ")";
                if (app->pages() != nullptr && app->pages()->top() != nullptr) {
                    app->pages()->pop();
                }
                settleEvents();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, EveryPage,
                         ::testing::Values(Look{"fr_1366x768", AppLanguage::fr, QSize(1366, 768)},
                                           Look{"ar_1366x768", AppLanguage::ar, QSize(1366, 768)},
                                           Look{"en_1366x768", AppLanguage::en, QSize(1366, 768)},
                                           Look{"fr_1024x700", AppLanguage::fr, QSize(1024, 700)},
                                           Look{"ar_1024x700", AppLanguage::ar, QSize(1024, 700)},
                                           Look{"en_1024x700", AppLanguage::en, QSize(1024, 700)}),
                         [](const ::testing::TestParamInfo<Look>& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr::test
