// The catalogue pages and the product dialogs on the offscreen platform: the filters, search and cards, the
// menu entries by permission, the add-product form's bodies as the fake store server receives them, and the
// menu flows through a scripted dialog seam. Screenshots land in <build>/artifacts/catalog.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/screens/catalog/catalog_screen.h"
#include "tellaro_app/screens/catalog/product_barcode_field.h"
#include "tellaro_app/screens/catalog/product_dialogs.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

namespace tlr {
namespace {

using nlohmann::json;
using Access = StoreControllerTestAccess;
using test::Reply;
using test::waitUntil;

// Lives at namespace scope, so it is built before a test body runs; the screenshot test at the end
// of the file reads its target folder from here.
const tlr::test::ScreenShots artifacts("catalog");

// kCatA sorts before kCatB. The tests on sorted category ids rely on that order, and shopBootstrap
// gives A to a local category and B to a platform one.
const char* const kCatA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const char* const kCatB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// Builds a local, active, visible product with known cost. It has no "categories", "barcode" or
// "track_units" key, so a test that needs one passes it in extra; the absence of "categories" is
// itself a tested case.
json product(const std::string& id, const std::string& name, json extra = json::object()) {
    json p = {{"variant_id", id},       {"name", name},      {"sku", "REF-" + id},      {"unit_price_xof", 1500},
              {"origin", "local"},      {"active", true},    {"desktop_hidden", false}, {"physical_milli", 4000},
              {"reserved_milli", 1000}, {"cost_known", true}};
    // A key in extra replaces the default as a whole, without merging: {"origin", "platform"}
    // overrides "local", and a nested object such as platform_stock is taken exactly as given.
    for (auto& [key, value] : extra.items()) {
        p[key] = value;
    }
    return p;
}

// Tests address these products by position through id(n), so the order is part of the contract. 0
// to 3 are active and visible, 4 is an inactive platform product, 5 is removed but still active, 6
// is removed and inactive, and 7 is an inactive local one. Add new products at the end; one test
// also appends its own product and reaches it as index 8.
std::vector<json> shopCatalogue() {
    return {
        product("11111111-1111-4111-8111-111111111111", "Riz parfumé",
                {{"barcode", "6190000000017"}, {"categories", {{{"id", kCatA}, {"name", "Céréales"}}}}}),
        product("22222222-2222-4222-8222-222222222222", "Savon",
                {{"categories", json::array()}, {"cost_known", false}}),
        product("33333333-3333-4333-8333-333333333333", "Jus de bissap",
                {{"origin", "platform"},
                 {"source_active", true},
                 {"platform_stock", {{"quantity_milli", "x"}}},
                 {"platform_stock_legacy", "En stock"}}),
        product("44444444-4444-4444-8444-444444444444", "Eau minérale",
                {{"origin", "platform"}, {"source_active", true}}),
        product("55555555-5555-4555-8555-555555555555", "Thé vert",
                {{"origin", "platform"}, {"active", false}, {"source_active", false}}),
        product("66666666-6666-4666-8666-666666666666", "Sucre", {{"active", true}, {"desktop_hidden", true}}),
        product("77777777-7777-4777-8777-777777777777", "Farine", {{"active", false}, {"desktop_hidden", true}}),
        product("88888888-8888-4888-8888-888888888888", "Lait", {{"active", false}}),
    };
}

// The capabilities argument replaces the default set instead of adding to it, so a test that wants
// one more must also repeat those it still needs. The extra braces around the warehouse and the
// device matter: nlohmann reads a list of string-keyed pairs as an object, and the outer pair
// wraps that object in an array.
json shopBootstrap(json capabilities = {{"product_categories", true}, {"product_lifecycle", true}}) {
    return {{"capabilities", capabilities},
            {"warehouses", {{{"id", "w-1"}}}},
            {"categories",
             {{{"id", kCatA}, {"name", "Céréales"}, {"origin", "local"}},
              {{"id", kCatB}, {"name", "Boissons"}, {"origin", "platform"}, {"platform_category_id", 3104}}}},
            {"devices", {{{"id", "d-1"}, {"name", "Caisse 02"}, {"active", true}}}}};
}

// Answers each step from a script and records what was asked.
class ScriptedDialogs : public ProductDialogs {
public:
    // Answers for textPrompt, used up from the front, one per prompt. Once the queue is empty a
    // prompt gets nullopt, so a flow that asks two questions needs two entries, and the queue must
    // be filled again before the flow is repeated.
    std::deque<std::optional<QString>> texts;
    bool confirmAnswer = true;
    // The index given back by choose; 0 takes the first option, and nullopt stands for no choice.
    std::optional<int> choice = 0;
    // An unset value and an empty list are different answers: nullopt is an editor that gave no
    // result, while an empty vector is a result with no identifiers in it.
    std::optional<std::vector<std::string>> identifiers;
    std::optional<std::vector<std::string>> categories;
    // One entry per dialog step, in the order the steps were reached. Its size shows whether a
    // flow got as far as asking anything.
    std::vector<QString> asked;

    // Like the other steps here, it awaits nothing, so its answer is ready at once and the event
    // loop need not turn between two prompts.
    QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget>, QString title, QString,
                                                   QString initial) override {
        asked.push_back(title + QString::fromLatin1(" | ") + initial);
        std::optional<QString> answer;
        if (!texts.empty()) {
            answer = texts.front();
            texts.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString title, QString, QString confirmLabel) override {
        asked.push_back(title + QString::fromLatin1(" | ") + confirmLabel);
        co_return confirmAnswer;
    }
    QCoro::Task<std::optional<int>> choose(QPointer<QWidget>, QString title, std::vector<QString>) override {
        asked.push_back(title);
        co_return choice;
    }
    QCoro::Task<std::optional<std::vector<std::string>>> editIdentifiers(QPointer<QWidget>, StoreController&,
                                                                         std::vector<std::string>) override {
        asked.push_back(QString::fromLatin1("identifiers"));
        co_return identifiers;
    }
    QCoro::Task<std::optional<std::vector<std::string>>> chooseCategories(QPointer<QWidget>, StoreController&,
                                                                          std::set<std::string>) override {
        asked.push_back(QString::fromLatin1("categories"));
        co_return categories;
    }
};

// Shared base for the page tests and, through AddProductTest, the dialog tests. It joins a
// signed-in controller, the fake server's routes and the scripted dialogs, so a test drives a
// widget and then reads the bodies that reached the server.
class CatalogScreenTest : public test::ControllerTest {
protected:
    // Signs in first and then puts the test's own permissions, bootstrap and catalogue over what
    // the fixture set up. A test that wants other data or another answer from a route must set it
    // after this call. The server-ok flag is not set here, so tests that send commands set it
    // themselves.
    StoreController& start(std::vector<std::string> permissions = {"catalog.manage", "stock.manage"},
                           json bootstrap = shopBootstrap()) {
        auto& c = startSignedIn();
        Access::setSession(c, {{"session_token", "session-1"}, {"permissions", permissions}});
        Access::setBootstrap(c, bootstrap);
        Access::setCatalog(c, shopCatalogue());
        server->route("POST", "/catalog/products", Reply::ok({{"variant_id", "new"}}));
        // These commands get a plain success answer; what the tests check is the body that was
        // sent.
        for (const char* path : {"/stock/receipts", "/stock/allocate-quota", "/catalog/products/state",
                                 "/catalog/products/archive", "/catalog/prices", "/catalog/products/categories"}) {
            server->route("POST", path, Reply::ok());
        }
        return c;
    }
    // Returns the bodies received on this exact path, in order of arrival and whatever the HTTP
    // method. It reads the server's record afresh on each call, which is why it can be polled
    // inside waitUntil.
    std::vector<json> sent(const std::string& path) const {
        std::vector<json> bodies;
        for (const auto& request : server->requests()) {
            if (request.path == path) {
                bodies.push_back(request.json());
            }
        }
        return bodies;
    }
    // The forced refresh after a command reloads the journal's (empty) catalogue and the fixture's bootstrap:
    // the shop's are put back, as a refresh from a real server would bring them.
    void putBack(StoreController& c, json bootstrap = shopBootstrap()) {
        Access::setBootstrap(c, bootstrap);
        Access::setCatalog(c, shopCatalogue());
        Access::setServerOk(c, true);
        // Notified last, once the bootstrap, the catalogue and the server flag are all in place,
        // so that a listening screen does not rebuild from a half-restored state.
        c.notifyListeners();
    }
    // Gives the id at a position of shopCatalogue(), not of the list the controller holds now. A
    // position outside that list throws through at().
    static QString id(int n) {
        return QString::fromStdString(shopCatalogue().at(static_cast<std::size_t>(n)).at("variant_id"));
    }

    // Held by shared pointer because the screens and the dialogs use the same object: a test can
    // change the script after building the screen, and the next flow sees the new answers.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

TEST_F(CatalogScreenTest, TheCataloguePageListsActiveProductsAndFiltersByOriginCategoryAndSearch) {
    auto& c = start();
    CatalogScreen screen(c, false, dialogs);
    screen.resize(1000, 800);
    screen.show();
    // Product 4 and product 7 are inactive, and products 5 and 6 are hidden from the desktop
    // although 5 is still active, so four of the eight remain.
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(0), id(1), id(2), id(3)}));
    EXPECT_EQ(screen.headingText(), QStringLiteral("4 article(s)"));
    screen.setOrigin(QStringLiteral("platform"));
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(2), id(3)}));
    screen.setOrigin(QStringLiteral("all"));
    screen.setCategory(QStringLiteral("none"));
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(1), id(2), id(3)})) << "empty or absent categories";
    screen.setCategory(QString::fromLatin1(kCatA));
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(0)}));
    // The category disappears from the bootstrap: all products, and the drop-down says so.
    json bootstrap = shopBootstrap();
    // Index 0 is kCatA, the category the filter is set to at this moment.
    bootstrap["categories"].erase(0);
    Access::setBootstrap(c, bootstrap);
    c.notifyListeners();
    // A stored category that the bootstrap no longer knows filters nothing, so the count goes from
    // 1 back to 4 instead of falling to 0.
    EXPECT_EQ(screen.listedIds().size(), 4u);
    EXPECT_EQ(screen.categoryChoice()->currentText(), QStringLiteral("Toutes les catégories"));
    EXPECT_EQ(screen.filter().category, QString::fromLatin1(kCatA)) << "the stored choice itself stays";

    // These are the last seven digits of 6190000000017, so the match works inside the barcode and
    // not only from its start.
    test::typeText(screen.searchField(), QStringLiteral("0000017"));
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(0)})) << "a barcode finds its product";
    // The blanks around the word and its capitals, the accented ones included, must not matter.
    // The category has left the bootstrap by now, but the product still carries its name in its
    // own category list.
    screen.searchField()->setText(QStringLiteral("  CÉRÉALES "));
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(0)})) << "a category name finds it too";
    screen.searchField()->setText(QStringLiteral("zzz"));
    // With no match the list gives way to the placeholder widget; both sides of the swap are
    // checked.
    EXPECT_TRUE(screen.list()->isHidden());
    EXPECT_FALSE(screen.findChild<QWidget*>(QStringLiteral("catalog-empty"))->isHidden());
}

TEST_F(CatalogScreenTest, TheInactivePageSeparatesRemovedProductsAndShowsTheirState) {
    auto& c = start();
    CatalogScreen screen(c, true, dialogs);
    EXPECT_EQ(screen.objectName(), QStringLiteral("inactive-products"));
    // The default view of this page takes inactive products that are still on the desktop: 4 from
    // the platform and 7 local.
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(4), id(7)})) << "never the removed ones";
    EXPECT_EQ(screen.headingText(), QStringLiteral("Produits inactifs · 2 référence(s)"));
    screen.setOrigin(QStringLiteral("archived"));
    // Here desktop_hidden alone decides: product 5 has active true and product 6 has active false,
    // and both are listed.
    EXPECT_EQ(screen.listedIds(), (std::vector<QString>{id(5), id(6)})) << "removed ones, active or not";
    EXPECT_TRUE(screen.cardLines(id(5)).contains(QStringLiteral("Supprimé de Desktop")));
    const auto restore = screen.menuEntries(id(5));
    ASSERT_EQ(restore.size(), 2u) << "no state entry for a removed product";
    EXPECT_EQ(restore[0].value, QStringLiteral("categories"));
    EXPECT_EQ(restore[1].label, QStringLiteral("Restaurer en produit inactif"));
    screen.setOrigin(QStringLiteral("all"));
    EXPECT_TRUE(screen.cardLines(id(4)).contains(QStringLiteral("Inactif sur Solbury")));
    EXPECT_TRUE(screen.cardLines(id(7)).contains(QStringLiteral("Inactif dans Desktop")));
    const auto entries = screen.menuEntries(id(4));
    // A platform product has no category entry, which leaves the state and the removal. The state
    // entry is disabled because source_active is false for this product.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, QStringLiteral("À réactiver sur Solbury"));
    EXPECT_FALSE(entries[0].enabled) << "the marketplace product must be reactivated first";
    EXPECT_EQ(entries[1].label, QStringLiteral("Supprimer de Desktop"));
}

TEST_F(CatalogScreenTest, CardsShowThePlatformStockTheCostToEnterAndTheirLines) {
    auto& c = start();
    CatalogScreen screen(c, false, dialogs);
    // The quantity in platform_stock is the text "x", not a number, so the card falls back to
    // platform_stock_legacy. The next product has neither field and shows the unquantified
    // wording, and the local one has no site part at all.
    EXPECT_TRUE(screen.cardLines(id(2)).last().endsWith(QStringLiteral("Site : En stock"))) << "legacy text";
    EXPECT_TRUE(screen.cardLines(id(3)).last().endsWith(QStringLiteral("Site : non quantifié")));
    EXPECT_FALSE(screen.cardLines(id(0)).last().contains(QStringLiteral("Site")));
    EXPECT_TRUE(screen.cardLines(id(1)).contains(QStringLiteral("Coût d’achat à renseigner")));
    EXPECT_TRUE(screen.cardLines(id(0)).contains(QStringLiteral("Catégories : Céréales")));
    // The origin is the third line of a card; this position is fixed by the test for both local
    // and platform products.
    EXPECT_EQ(screen.cardLines(id(0)).at(2), QStringLiteral("Article local"));
    EXPECT_EQ(screen.cardLines(id(2)).at(2), QStringLiteral("Importé d’Solbury"));
}

TEST_F(CatalogScreenTest, MenusFollowThePermissions) {
    auto& stockOnly = start({"stock.manage"});
    {
        CatalogScreen screen(stockOnly, false, dialogs);
        const auto entries = screen.menuEntries(id(0));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].label, QStringLiteral("Réceptionner du stock"));
        EXPECT_EQ(entries[1].label, QStringLiteral("Attribuer un quota"));
        // This screen is never shown, so isVisible() would be false whatever the permissions.
        // isHidden() tells whether the button itself was hidden.
        EXPECT_TRUE(screen.addButton()->isHidden());
        CatalogScreen inactive(stockOnly, true, dialogs);
        // Stock permission brings only the receipt and the quota, and those belong to the
        // catalogue page. The entries seen on the inactive page in the earlier test came with
        // catalog.manage.
        EXPECT_TRUE(inactive.menuEntries(id(4)).empty()) << "no menu on the inactive page";
    }
    // The earlier screens are destroyed by the end of their block, and a new one is built after
    // the session changes, so the test does not depend on a live screen following a change of
    // permissions.
    Access::setSession(stockOnly,
                       {{"session_token", "session-1"}, {"permissions", {"catalog.manage", "stock.manage"}}});
    CatalogScreen screen(stockOnly, false, dialogs);
    QStringList values;
    for (const auto& entry : screen.menuEntries(id(0))) {
        values << entry.value;
    }
    // The order is checked as well as the content. With both permissions, the three catalogue
    // entries come before the two stock entries.
    EXPECT_EQ(values, (QStringList{"categories", "state", "price", "receipt", "quota"}));
    QStringList platform;
    for (const auto& entry : screen.menuEntries(id(2))) {
        platform << entry.value;
    }
    EXPECT_EQ(platform, (QStringList{"state", "price", "receipt", "quota"})) << "no category editing";
}

TEST_F(CatalogScreenTest, AClickOnTheCardsMenuButtonOpensItsEntries) {
    auto& c = start({"stock.manage"});
    Access::setServerOk(c, true);
    CatalogScreen screen(c, false, dialogs);
    screen.resize(1000, 800);
    screen.show();
    // Lets the layout settle before visualRect is read; otherwise the click point would be
    // computed from a cell that may not have its final place.
    QCoreApplication::processEvents();
    auto* list = screen.list();
    const QRect cell = list->visualRect(list->model()->index(0, 0));
    // The point lies 24 pixels in from the right edge and 20 below the top of the first card,
    // inside the menu button. Moving that button in the card means changing these offsets too.
    test::mouseClick(list->viewport(), QPoint(cell.right() - 24, cell.top() + 20));
    // The click has returned while the menu is still open, so the menu must open without blocking.
    // A nested exec() would hold the test inside the click.
    auto* menu = screen.findChild<QMenu*>(QStringLiteral("catalog-product-menu"));
    ASSERT_NE(menu, nullptr);
    QStringList labels;
    for (QAction* action : menu->actions()) {
        labels << action->text();
    }
    EXPECT_EQ(labels, (QStringList{"Réceptionner du stock", "Attribuer un quota"}));
    menu->close();
}

TEST_F(CatalogScreenTest, AnUnchangedRefreshKeepsTheModelTheScrollAndTheSearch) {
    std::vector<json> many;
    // A long list is needed so that the scroll bar can reach 5000. Names run from "Article 10000"
    // to "Article 12999", so they keep one length and sort the same as text and as numbers.
    for (int i = 0; i < 3000; ++i) {
        char idText[40];
        // The padded number makes a well-formed unique id: 42 gives
        // 00000042-0000-4000-8000-000000000000. That is 36 characters and a terminator, which fits
        // in the 40-byte buffer.
        std::snprintf(idText, sizeof idText, "%08d-0000-4000-8000-000000000000", i);
        many.push_back(product(idText, "Article " + std::to_string(10000 + i)));
    }
    auto& c = start();
    Access::setCatalog(c, many);
    CatalogScreen screen(c, false, dialogs);
    screen.resize(900, 700);
    screen.show();
    // Each of the 3000 names contains this word, so the search is active without shortening the
    // list.
    test::typeText(screen.searchField(), QStringLiteral("article"));
    screen.list()->verticalScrollBar()->setValue(5000);
    screen.searchField()->setFocus();
    // The counters are read after the search and the scroll, so that only the work caused by the
    // following notifications is compared.
    const int resets = screen.resets();
    c.notifyListeners();
    EXPECT_EQ(screen.resets(), resets);
    EXPECT_EQ(screen.list()->verticalScrollBar()->value(), 5000);
    EXPECT_EQ(screen.searchField()->text(), QStringLiteral("article"));
    // The local lists move (a sale's documents, the customers) and the catalogue stays: no product is walked.
    const int selections = screen.selections();
    Access::setCustomers(c, {{{"id", "c-1"}, {"name", "Awa"}}});
    Access::setDocumentLists(c, {}, {}, {});
    EXPECT_EQ(screen.selections(), selections);
    EXPECT_EQ(screen.resets(), resets);
    Access::changeCatalogProduct(c, 0, [](json& p) { p["physical_milli"] = 9000; });
    c.notifyListeners();
    // The products are selected again exactly once, but the rows come out the same, so the model
    // is kept and the scroll position survives.
    EXPECT_EQ(screen.selections(), selections + 1);
    EXPECT_EQ(screen.resets(), resets) << "a changed stock repaints, it does not reset";
    EXPECT_EQ(screen.list()->verticalScrollBar()->value(), 5000);
    EXPECT_EQ(screen.searchField()->text(), QStringLiteral("article"));
}

TEST_F(CatalogScreenTest, AHiddenPageFollowsTheCatalogueOnlyOnceShownAgain) {
    auto& c = start();
    QWidget window;
    window.resize(1000, 800);
    auto* layout = new QVBoxLayout(&window);
    // The page belongs to the window through its parent, so it is not deleted by hand. It sits in
    // a layout so that it can be hidden while its window stays shown.
    auto* screen = new CatalogScreen(c, false, dialogs, &window);
    layout->addWidget(screen);
    window.show();
    const std::vector<QString> shown{id(0), id(1), id(2), id(3)};
    ASSERT_EQ(screen->listedIds(), shown);

    // Behind another page of the shown window, a reload that changed the catalogue leaves the page as it was ...
    screen->hide();
    std::vector<json> more = shopCatalogue();
    // Default values make it a local active product, so a page that followed the change would list
    // five ids instead of four.
    more.push_back(product("99999999-9999-4999-8999-999999999999", "Mil"));
    Access::setCatalog(c, more);
    c.notifyListeners();
    EXPECT_EQ(screen->listedIds(), shown);
    // ... and shown again, it lists what the controller holds now, its search kept.
    screen->searchField()->setText(QStringLiteral("mil"));
    screen->show();
    // Showing the page takes in both changes made while it was hidden: the new catalogue and the
    // new search text. Only the appended product matches "mil".
    EXPECT_EQ(screen->listedIds(), (std::vector<QString>{QStringLiteral("99999999-9999-4999-8999-999999999999")}));
    EXPECT_EQ(screen->headingText(), QStringLiteral("1 article(s)"));
    EXPECT_EQ(screen->searchField()->text(), QStringLiteral("mil"));

    // A product renamed in place is found under its new name: its search text is folded again.
    Access::changeCatalogProduct(c, 8, [](json& p) { p["name"] = "Sorgho"; });
    c.notifyListeners();
    // The search still says "mil" while the product is now called "Sorgho". A search text kept
    // from the old name would still find it here.
    EXPECT_TRUE(screen->listedIds().empty());
    screen->searchField()->setText(QStringLiteral("sorgho"));
    EXPECT_EQ(screen->listedIds().size(), 1u);
}

TEST_F(CatalogScreenTest, TheMenuFlowsSendTheirCommands) {
    auto& c = start();
    Access::setServerOk(c, true);
    CatalogScreen screen(c, false, dialogs);
    screen.show();
    // Receipt: quantity, then reason sent as typed.
    dialogs->texts = {QStringLiteral("2"), QStringLiteral(" Livraison ")};
    screen.runMenuEntry(id(0), QStringLiteral("receipt"));
    ASSERT_TRUE(waitUntil([&] { return sent("/stock/receipts").size() == 1; }));
    // The request reaches the server before the controller has finished with the answer. The next
    // step must wait for the controller too, or it would start while a command is still running.
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }));
    json receipt = sent("/stock/receipts").at(0);
    // Quantities travel in thousandths: the typed 2 becomes 2000.
    EXPECT_EQ(receipt.at("quantity_milli"), 2000);
    EXPECT_EQ(receipt.at("reason"), " Livraison ");
    EXPECT_EQ(receipt.at("warehouse_id"), "w-1");
    EXPECT_FALSE(receipt.contains("unit_identifiers"));
    // A tracked product whose identifier editor gives an empty list sends nothing.
    putBack(c);
    Access::changeCatalogProduct(c, 0, [](json& p) { p["track_units"] = true; });
    c.notifyListeners();
    dialogs->identifiers = std::vector<std::string>{};
    screen.runMenuEntry(id(0), QStringLiteral("receipt"));
    // Gives a wrongly started command the chance to go out before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(sent("/stock/receipts").size(), 1u);
    // State: deactivating sends inactive true.
    screen.runMenuEntry(id(1), QStringLiteral("state"));
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products/state").size() == 1 && !c.busy(); }));
    EXPECT_EQ(sent("/catalog/products/state").at(0).at("inactive"), true);
    putBack(c);
    // Quota: the register chosen, then the quantity.
    dialogs->texts = {QStringLiteral("1,5")};
    screen.runMenuEntry(id(1), QStringLiteral("quota"));
    ASSERT_TRUE(waitUntil([&] { return sent("/stock/allocate-quota").size() == 1 && !c.busy(); }))
        << c.error().value_or(QStringLiteral("no error")).toStdString() << " serverOk " << c.serverOk();
    EXPECT_EQ(sent("/stock/allocate-quota").at(0).at("device_id"), "d-1");
    // The comma is the decimal sign: "1,5" is read as 1.5 and sent as 1500.
    EXPECT_EQ(sent("/stock/allocate-quota").at(0).at("quantity_milli"), 1500);
    putBack(c);
    // No active register: the quota entry does nothing.
    json bootstrap = shopBootstrap();
    bootstrap["devices"][0]["active"] = false;
    Access::setBootstrap(c, bootstrap);
    // Comparing the number of questions before and after shows that the flow stops before its
    // first dialog, and not merely that no request was sent.
    const std::size_t asked = dialogs->asked.size();
    screen.runMenuEntry(id(1), QStringLiteral("quota"));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialogs->asked.size(), asked);
    // Categories of a local product: the chosen ids sorted.
    dialogs->categories = std::vector<std::string>{kCatA, kCatB};
    putBack(c);
    screen.runMenuEntry(id(1), QStringLiteral("categories"));
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products/categories").size() == 1 && !c.busy(); }));
    EXPECT_EQ(sent("/catalog/products/categories").at(0).at("category_ids"), json({kCatA, kCatB}));
}

// A receipt whose answer did not come is reported, and nothing of it stays on the register: repeating the step
// sends a new receipt under its own operation id (a second delivery of the same quantity is a real one).
TEST_F(CatalogScreenTest, AReceiptWithoutAnAnswerIsReportedAndARepeatIsANewReceipt) {
    auto& c = start();
    Access::setServerOk(c, true);
    // The route stays with the fixture's server after the test body ends, so the counter is shared
    // with the handler. It is atomic because the handler may run on another thread than the test.
    auto calls = std::make_shared<std::atomic<int>>(0);
    server->route("POST", "/stock/receipts", [calls](const test::RecordedRequest&) {
        return ++*calls == 1 ? Reply::error(503, "server_busy", "Serveur occupé.", true) : Reply::ok();
    });
    CatalogScreen screen(c, false, dialogs);
    screen.show();
    dialogs->texts = {QStringLiteral("3"), QStringLiteral("Livraison")};
    screen.runMenuEntry(id(0), QStringLiteral("receipt"));
    ASSERT_TRUE(waitUntil([&] { return sent("/stock/receipts").size() == 1 && !c.busy(); }));
    EXPECT_EQ(c.error(), QStringLiteral("Serveur occupé."));
    // Awaited from the local store itself, so the check covers what would outlive the running
    // controller and not only its state in memory.
    EXPECT_EQ(test::awaitTask(c.localStore()->meta("stock.pending")), std::nullopt)
        << "nothing of the receipt is kept in the journal";

    putBack(c);
    // The first attempt used up both answers, so the script is filled again for the repeat.
    dialogs->texts = {QStringLiteral("3"), QStringLiteral("Livraison")};
    screen.runMenuEntry(id(0), QStringLiteral("receipt"));
    ASSERT_TRUE(waitUntil([&] { return sent("/stock/receipts").size() == 2 && !c.busy(); }));
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
    const std::vector<json> bodies = sent("/stock/receipts");
    // Each run of the menu entry makes its own operation id, even with the same product, quantity
    // and reason. The add-product dialog behaves differently and keeps its id across retries.
    EXPECT_NE(bodies[1].at("operation_id"), bodies[0].at("operation_id"));
    EXPECT_EQ(bodies[1].at("quantity_milli"), 3000);
    EXPECT_EQ(test::awaitTask(c.localStore()->meta("stock.pending")), std::nullopt);
}

TEST_F(CatalogScreenTest, ArchivingSendsArchivedAndRestoringSendsFalse) {
    auto& c = start();
    Access::setServerOk(c, true);
    CatalogScreen screen(c, true, dialogs);
    // The entry has the value "archive" in both directions. Product 7 is not hidden, so this
    // removes it; product 6 below is already hidden, so the same entry restores it.
    screen.runMenuEntry(id(7), QStringLiteral("archive"));
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products/archive").size() == 1 && !c.busy(); }));
    putBack(c);
    // Product 6 is listed only in this view, so the page is switched before its entry is run.
    screen.setOrigin(QStringLiteral("archived"));
    screen.runMenuEntry(id(6), QStringLiteral("archive"));
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products/archive").size() == 2 && !c.busy(); }))
        << c.error().value_or(QStringLiteral("no error")).toStdString() << " serverOk " << c.serverOk();
    EXPECT_EQ(sent("/catalog/products/archive").at(0).at("archived"), true);
    EXPECT_EQ(sent("/catalog/products/archive").at(1).at("archived"), false);
}

// ---- Add a local product ----

class AddProductTest : public CatalogScreenTest {
protected:
    AddProductDialog* open(StoreController& c) {
        Access::setServerOk(c, true);
        dialog = new AddProductDialog(c, dialogs, &host);
        // A closed dialog deletes itself, and the QPointer then turns null. Tests that look at the
        // dialog after a successful save must allow for that.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        host.show();
        dialog->show();
        return dialog;
    }
    // The defaults pass the form's checks: "1 500" with its grouping space is read as 1500, and a
    // cost of 0 counts as entered. The categories are given as B then A, so a sorted body proves
    // that the form did the sorting. The quantity is left to the test.
    void fill(const QString& price = QStringLiteral("1 500"), const QString& cost = QStringLiteral("0")) {
        dialog->nameField()->setText(QStringLiteral("Savon noir"));
        dialog->priceField()->setText(price);
        dialog->costField()->setText(cost);
        dialog->setCategoryIds({kCatB, kCatA});
    }
    void TearDown() override {
        // The dialog works on the controller, so it is deleted before the base class takes its own
        // state down. Left to the host window, it would live until the fixture is destroyed, after
        // that teardown. The test on the pointer skips a dialog that has already deleted itself.
        if (dialog) {
            delete dialog;
        }
        CatalogScreenTest::TearDown();
    }

    QWidget host;
    QPointer<AddProductDialog> dialog;
};

TEST_F(AddProductTest, TheBodyCarriesTheReferenceOfTheOperationIdTheAmountsAndNoWarehouseWithoutStock) {
    auto& c = start();
    open(c);
    // Copied before the save, because the dialog may be gone by the time the body is compared.
    const QString reference = dialog->referenceField()->text();
    // The reference takes the first eight characters of the operation id in capitals: an id
    // starting 1a2b3c4d gives LOCAL-1A2B3C4D.
    EXPECT_EQ(reference, QStringLiteral("LOCAL-") + QString::fromStdString(dialog->operationId()).left(8).toUpper());
    fill();
    dialog->quantityField()->setText(QStringLiteral("0"));
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products").size() == 1; }));
    const json body = sent("/catalog/products").at(0);
    // The answer may already have closed and deleted the dialog. Its id is read only while it
    // exists; otherwise the body is compared with itself.
    EXPECT_EQ(body.at("operation_id"), dialog ? dialog->operationId() : body.at("operation_id").get<std::string>());
    EXPECT_EQ(body.at("sku"), reference.toStdString());
    EXPECT_EQ(body.at("unit_price_xof"), 1500);
    EXPECT_EQ(body.at("unit_cost_xof"), 0);
    EXPECT_EQ(body.at("initial_quantity_milli"), 0);
    // No stock comes in with a quantity of 0, so the body names no warehouse although the
    // bootstrap has one.
    EXPECT_FALSE(body.contains("warehouse_id"));
    EXPECT_EQ(body.at("category_ids"), json({kCatA, kCatB})) << "sorted";
    EXPECT_EQ(body.at("quantity_scale"), 0);
    EXPECT_FALSE(body.contains("unit_identifiers"));
    // Closing and deletion happen at different moments, so a dialog that is hidden but not yet
    // deleted counts as closed too.
    ASSERT_TRUE(waitUntil([&] { return dialog.isNull() || !dialog->isVisible(); })) << "an answer closes it";
}

TEST_F(AddProductTest, FieldChecksRefuseAZeroPriceAndAFractionalQuantity) {
    auto& c = start();
    open(c);
    fill(QStringLiteral("0"));
    dialog->quantityField()->setText(QStringLiteral("2,5"));
    dialog->save();
    // One save marks the price and the quantity together, so the checks do not stop at the first
    // bad field.
    EXPECT_EQ(dialog->fieldError(QStringLiteral("price")), QStringLiteral("Montant entier en FCFA invalide."));
    EXPECT_EQ(dialog->fieldError(QStringLiteral("quantity")),
              QStringLiteral("Ce produit se vend uniquement en unités entières."));
    EXPECT_TRUE(dialog->fieldError(QStringLiteral("cost")).isEmpty()) << "a cost of 0 is accepted";
    // An empty cost is refused where a cost of 0 was accepted: the form tells an amount of nothing
    // from an amount not given.
    dialog->costField()->clear();
    dialog->setCategoryIds({});
    dialog->save();
    EXPECT_EQ(dialog->fieldError(QStringLiteral("cost")), QStringLiteral("Le coût unitaire est obligatoire."));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("product-category-error"))->text(),
              QStringLiteral("Sélectionnez au moins une catégorie."));
    QCoreApplication::processEvents();
    EXPECT_TRUE(sent("/catalog/products").empty());
}

TEST_F(AddProductTest, ThreeIdentifiersGiveAQuantityOfThreeAndTheStockGoesToTheWarehouse) {
    auto& c = start();
    // Set after start(), which installs the default bootstrap, and before the dialog is opened.
    // The two added capabilities are the ones for unit identifiers and local stock.
    Access::setBootstrap(
        c, shopBootstrap({{"product_categories", true}, {"unit_identifiers", true}, {"local_product_stock", true}}));
    open(c);
    fill();
    // Scripted before the box is ticked, because ticking it opens the identifier editor.
    dialogs->identifiers = std::vector<std::string>{"SN-1", "SN-2", "SN-3"};
    dialog->trackUnits()->setChecked(true);
    ASSERT_TRUE(waitUntil([&] { return dialog->identifiers().size() == 3; }));
    // The count of identifiers decides the quantity and the field is locked, so the two cannot
    // disagree: three serials show as 3 and are sent as 3000.
    EXPECT_EQ(dialog->quantityField()->text(), QStringLiteral("3"));
    EXPECT_TRUE(dialog->quantityField()->isReadOnly());
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products").size() == 1; }));
    const json body = sent("/catalog/products").at(0);
    EXPECT_EQ(body.at("initial_quantity_milli"), 3000);
    EXPECT_EQ(body.at("unit_identifiers"), json({"SN-1", "SN-2", "SN-3"}));
    EXPECT_EQ(body.at("warehouse_id"), "w-1");
    EXPECT_EQ(body.at("track_units"), true);
}

TEST_F(AddProductTest, WithoutCategoriesOnTheServerTheCreateButtonStaysDisabled) {
    // The bootstrap still lists its two categories; only the product_categories capability is left
    // out. The capability, not the list, is what disables the button and shows the notice.
    auto& c = start({"catalog.manage", "stock.manage"}, shopBootstrap({{"product_lifecycle", true}}));
    open(c);
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("local-product-categories-update"))->isHidden());
}

TEST_F(AddProductTest, ARetryFromTheSameDialogKeepsTheOperationId) {
    auto& c = start();
    std::atomic<int> calls{0};
    server->route("POST", "/catalog/products", [&calls](const test::RecordedRequest&) {
        return ++calls == 1 ? Reply::error(409, "sku_in_use", "Cette référence est déjà utilisée.")
                            : Reply::ok({{"variant_id", "new"}});
    });
    open(c);
    fill();
    dialog->save();
    // Both conditions are needed: the request is recorded before its answer has been handled, and
    // the error text is there only once the dialog has stopped saving.
    ASSERT_TRUE(waitUntil([&] { return !dialog->saving() && sent("/catalog/products").size() == 1; }));
    EXPECT_EQ(dialog->errorText(), QStringLiteral("Cette référence est déjà utilisée."));
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays open with its inputs";
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("Savon noir"));
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }));
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products").size() == 2; }));
    // The id belongs to the dialog and not to the attempt, so the server can recognise the second
    // request as the same creation.
    EXPECT_EQ(sent("/catalog/products").at(0).at("operation_id"), sent("/catalog/products").at(1).at("operation_id"));
}

TEST_F(AddProductTest, WithoutStockManagementThereIsNoQuantityAndZeroIsSent) {
    auto& c = start({"catalog.manage"});
    open(c);
    fill();
    EXPECT_TRUE(dialog->quantityField()->isHidden());
    // The hidden field is filled on purpose: its 12 must not reach the body, which carries 0 for a
    // user without stock permission.
    dialog->quantityField()->setText(QStringLiteral("12"));
    dialog->save();
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/products").size() == 1; }));
    EXPECT_EQ(sent("/catalog/products").at(0).at("initial_quantity_milli"), 0);
}

TEST_F(CatalogScreenTest, Screenshots) {
    auto& c = start();
    Access::setServerOk(c, true);
    for (const bool inactive : {false, true}) {
        CatalogScreen screen(c, inactive, dialogs);
        screen.resize(1100, 760);
        screen.show();
        // Handles the pending layout and paint events first, so that the picture shows the settled
        // page.
        QCoreApplication::processEvents();
        EXPECT_TRUE(screen.grab().save(artifacts.folder() + (inactive ? QStringLiteral("/inactive-products.png")
                                                                    : QStringLiteral("/catalogue.png"))));
    }
    QWidget host;
    host.show();
    auto* dialog = new AddProductDialog(c, dialogs, &host);
    dialog->show();
    dialog->adjustSize();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(artifacts.folder() + QStringLiteral("/add-product.png")));
    // This dialog is not opened through the AddProductTest helper and does not delete itself on
    // close, so it is deleted here, before its host window and the controller go.
    delete dialog;
}

} // namespace
} // namespace tlr
