// The marketplace link screen: its gates, the reload cadence, connect, the link card, the clear and disconnect
// questions, the orders request with its filters, and the imported products and orders lists.

#include "qvo_link_fixture.h"

#include "widget_input.h"

#include "tellaro_app/shell/store_shell.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

namespace tlr {
namespace {

// Drives the marketplace link screen through its widgets, with scripted server replies, recorded
// requests, timers the test moves by hand and prompts answered in advance. A test sets the reply
// for a path, opens the screen or clicks, lets the pending work settle, then reads the widgets,
// the model and the requests sent. Because a reply stays in force until it is replaced, the one
// meant for a reload must be set before the action that causes the reload. The product texts are
// checked as plain functions, and the last fixture puts the page into the real shell to measure
// its layout.
constexpr const char* kStatus = "/integrations/solbury/status";
constexpr const char* kProducts = "/integrations/solbury/products";
constexpr const char* kOrders = "/integrations/solbury/orders";
constexpr const char* kInvalid = "Les données reçues sont dans un format incorrect.";

using QvoScreenTest = QvoLinkTest;

TEST_F(QvoScreenTest, WithoutThePairingRightOnlyTheOwnerNoticeShowsAndNothingIsAsked) {
    // A right that has nothing to do with pairing, so the refusal comes from the missing right and
    // not from an empty list.
    setPermissions({"catalog.manage"});
    openScreen();
    EXPECT_TRUE(shown("qvo-owner-notice"));
    EXPECT_EQ(text("qvo-owner-notice"), "Connectez-vous avec le propriétaire pour gérer la liaison Solbury.");
    EXPECT_FALSE(shown("qvo-connect-form"));
    EXPECT_FALSE(shown("qvo-link-title"));
    EXPECT_TRUE(requestsTo(kStatus).empty());
    // No timer is waiting either, so the screen will not start asking later on.
    EXPECT_FALSE(timers->nextDelay().has_value());
}

TEST_F(QvoScreenTest, AnUnreachableServerLoadsNothingDisablesEveryActionAndShowsTheReconnectCard) {
    // Set before the screen opens, so that its very first load already finds the server
    // unreachable.
    StoreControllerTestAccess::setServerOk(*controller, false);
    auto& link = openScreen();
    EXPECT_TRUE(requestsTo(kStatus).empty());
    EXPECT_TRUE(shown("qvo-link-reconnect"));
    EXPECT_EQ(text("qvo-link-reconnect"), "Reconnectez cette caisse au serveur local pour gérer la synchronisation.");
    EXPECT_FALSE(enabled("qvo-connect"));
    // The timer's ticks find the server unreachable too.
    timers->advance(std::chrono::seconds(30));
    settle();
    EXPECT_TRUE(requestsTo(kStatus).empty());
    // A connected status from before keeps its buttons disabled.
    StoreControllerTestAccess::setServerOk(*controller, true);
    // Loaded while the server answers, so the connected card and its buttons exist when the server
    // goes away again.
    link._load();
    settle();
    StoreControllerTestAccess::setServerOk(*controller, false);
    // The screen updates its buttons on this signal, which the test sends by hand after changing
    // the flag.
    Q_EMIT controller->changed();
    for (const char* name : {"qvo-sync", "qvo-disconnect", "qvo-reset"}) {
        EXPECT_FALSE(enabled(name)) << name;
    }
}

TEST_F(QvoScreenTest, ARunningSyncIsReadEvery5SecondsAnIdleOneEvery15AndNoneWhileInactive) {
    nlohmann::json running = connectedStatus();
    running["running"] = true;
    answerWith(kStatus, test::Reply::ok(running));
    auto& link = openScreen();
    ASSERT_EQ(requestsTo(kStatus).size(), 1u);
    EXPECT_EQ(text("qvo-last-import"), "Synchronisation en cours…");
    EXPECT_FALSE(enabled("qvo-sync"));
    // A running sync blocks a second sync and a clear, but not a disconnect.
    EXPECT_FALSE(enabled("qvo-reset"));
    EXPECT_TRUE(enabled("qvo-disconnect"));
    for (int i = 2; i <= 3; ++i) {
        timers->advance(std::chrono::seconds(5));
        settle();
        // The opening made the first read and each 5 s adds exactly one, so the count equals i.
        EXPECT_EQ(requestsTo(kStatus).size(), std::size_t(i));
    }
    // A quiet reload shows no progress bar while it runs.
    answerWith(kStatus, test::Reply::ok(connectedStatus()).delayed(std::chrono::milliseconds(150)));
    timers->advance(std::chrono::seconds(5));
    EXPECT_TRUE(link.loading());
    EXPECT_FALSE(shown("qvo-link-progress"));
    settle();
    EXPECT_EQ(requestsTo(kStatus).size(), 4u);
    // The fourth read found the sync finished; from here the slower cadence applies.
    EXPECT_TRUE(enabled("qvo-sync"));

    // Idle: every third tick.
    answerWith(kStatus, test::Reply::ok(connectedStatus()));
    // The cadence follows the screen's own tick counter, which has already moved, so the test
    // starts from its value instead of assuming 0.
    const int ticks = link.tickCount();
    std::size_t reads = 4;
    for (int i = 1; i <= 6; ++i) {
        timers->advance(std::chrono::seconds(5));
        settle();
        // An idle link is read on ticks divisible by three. Six ticks in a row hold exactly two of
        // those whatever the start: from 4 ticks, the reads fall on 6 and 9, and the count goes
        // from 4 to 6.
        if ((ticks + i) % 3 == 0) {
            ++reads;
        }
        EXPECT_EQ(requestsTo(kStatus).size(), reads) << i;
    }
    // Another page shown: no tick counts and nothing is read.
    link.setActive(false);
    const int before = link.tickCount();
    // 60 s would be twelve ticks of 5 s and four idle reads if the page were active.
    timers->advance(std::chrono::seconds(60));
    settle();
    EXPECT_EQ(link.tickCount(), before);
    EXPECT_EQ(requestsTo(kStatus).size(), reads);
}

TEST_F(QvoScreenTest, ClearingWaitsForTheLoadAndADialogAboveStopsTheReloads) {
    auto& link = openScreen();
    // The delay keeps the load open long enough to look at the buttons in the middle of it.
    answerWith(kStatus, test::Reply::ok(connectedStatus()).delayed(std::chrono::milliseconds(150)));
    (void)link._load();
    ASSERT_TRUE(link.loading());
    // Clearing has to wait for the load to end, while a sync may be asked for during it.
    EXPECT_FALSE(enabled("qvo-reset"));
    EXPECT_TRUE(enabled("qvo-sync"));
    // A load asked for directly shows the bar, unlike the quiet reload made by the timer.
    EXPECT_TRUE(shown("qvo-link-progress"));
    settle();
    EXPECT_TRUE(enabled("qvo-reset"));

    // A dialog opened above the page counts as another page.
    QDialog cover(host.get());
    cover.setModal(true);
    cover.show();
    // The screen learns about the dialog through events, so the loop has to turn before active()
    // is read; the same holds after the dialog is hidden.
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_FALSE(link.active());
    const auto reads = requestsTo(kStatus).size();
    timers->advance(std::chrono::seconds(30));
    settle();
    EXPECT_EQ(requestsTo(kStatus).size(), reads);
    cover.hide();
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_TRUE(link.active());
}

TEST_F(QvoScreenTest, AKeyOfBlanksIsRefusedBeforeAnyCall) {
    // An unconnected status is what brings up the connect form.
    answerWith(kStatus, test::Reply::ok({{"connected", false}}));
    openScreen();
    EXPECT_TRUE(shown("qvo-connect-form"));
    EXPECT_FALSE(shown("qvo-connected-card"));
    EXPECT_TRUE(enabled("qvo-connect"));
    // Three blanks are trimmed to nothing, so this counts as a missing key although the field is
    // not empty.
    find<QLineEdit>("qvo-connection-key")->setText(QStringLiteral("   "));
    click("qvo-connect");
    EXPECT_EQ(text("qvo-link-warning"), "Copiez la clé créée dans votre compte vendeur.");
    EXPECT_TRUE(requestsTo("/integrations/solbury/connect").empty());
    // The refusal leaves the button usable, so another key can be tried at once.
    EXPECT_TRUE(enabled("qvo-connect"));
}

TEST_F(QvoScreenTest, TheKeyIsMaskedWithoutPredictionUnlessItsEyeIsOn) {
    answerWith(kStatus, test::Reply::ok({{"connected", false}}));
    openScreen();
    auto* key = find<QLineEdit>("qvo-connection-key");
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(key->inputMethodHints().testFlag(Qt::ImhSensitiveData));
    EXPECT_TRUE(key->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    // The eye switches the echo mode of the same field, so the typed text is kept.
    find<QAbstractButton>("qvo-connection-key-eye")->click();
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(find<QLineEdit>("qvo-platform-address")->text(), "https://solbury.example");
    saveShot(host.get(), QStringLiteral("qvo-connect-form-fr.png"));
    AppStrings::select(AppLanguage::ar);
    Q_EMIT controller->changed();
    saveShot(host.get(), QStringLiteral("qvo-connect-form-ar.png"));
}

TEST_F(QvoScreenTest, ASuccessfulConnectionSendsTheTrimmedTextsEmptiesTheKeyAndReloads) {
    answerWith(kStatus, test::Reply::ok({{"connected", false}}));
    openScreen();
    find<QLineEdit>("qvo-platform-address")->setText(QStringLiteral("  https://awa.solbury.example  "));
    find<QLineEdit>("qvo-connection-key")->setText(QStringLiteral("  ck_secret  "));
    // Replaced before the click: the reload that follows the connection must already read a
    // connected status.
    answerWith(kStatus, test::Reply::ok(connectedStatus()));
    click("qvo-connect");
    const auto posts = requestsTo("/integrations/solbury/connect");
    ASSERT_EQ(posts.size(), 1u);
    // The keys come in alphabetical order because the JSON library keeps its objects sorted. Both
    // texts have lost their surrounding blanks.
    EXPECT_EQ(posts[0].body, R"({"follow_prices":false,"key":"ck_secret","site_url":"https://awa.solbury.example"})");
    // The key is dropped from the field once it has been accepted; after a failed connection it
    // stays there.
    EXPECT_EQ(find<QLineEdit>("qvo-connection-key")->text(), QString());
    EXPECT_TRUE(shown("qvo-connected-card"));
    EXPECT_EQ(text("qvo-vendor"), "Awa Market");
    // One read on opening and one after the connection.
    EXPECT_EQ(requestsTo(kStatus).size(), 2u);
}

TEST_F(QvoScreenTest, AFailedConnectionKeepsTheKeyAndShowsTheServersMessage) {
    answerWith(kStatus, test::Reply::ok({{"connected", false}}));
    openScreen();
    // The error carries a text of its own, and that text is what the warning must show rather than
    // a general one.
    answerWith("/integrations/solbury/connect", test::Reply::error(422, "invalid_key", "Clé refusée par le site."));
    find<QLineEdit>("qvo-connection-key")->setText(QStringLiteral("ck_wrong"));
    click("qvo-connect");
    EXPECT_EQ(find<QLineEdit>("qvo-connection-key")->text(), "ck_wrong");
    EXPECT_EQ(text("qvo-link-warning"), "Clé refusée par le site.");
    EXPECT_TRUE(shown("qvo-connect-form"));
}

// One change to the connected status and the text that one label must then show.
struct CardRow {
    const char* name;
    nlohmann::json change;
    const char* label;
    const char* expected;
};

class QvoLinkCardTable : public QvoLinkTest, public ::testing::WithParamInterface<CardRow> {};

TEST_P(QvoLinkCardTable, TheLinkCardReadsTheStatus) {
    nlohmann::json status = connectedStatus();
    // A merge patch removes a member whose new value is null, so those rows test an absent field.
    // Nested objects are merged: {"images": {"errors": 2}} changes the errors and keeps the other
    // image fields. A value of another kind, such as a list, replaces the whole member.
    status.merge_patch(GetParam().change);
    answerWith(kStatus, test::Reply::ok(status));
    openScreen();
    EXPECT_EQ(text(GetParam().label), QString::fromUtf8(GetParam().expected));
}

// The last two rows give a field the wrong JSON type. Unlike an absent field, which falls back to
// a default text, that makes the screen report the data as malformed.
INSTANTIATE_TEST_SUITE_P(
    Status, QvoLinkCardTable,
    ::testing::Values(
        CardRow{"NoLastSuccess",
                {{"last_success", nullptr}},
                "qvo-last-import",
                "Dernier import : En attente du premier import"},
        CardRow{"CoverErrorsWithoutText",
                {{"images", {{"errors", 2}}}},
                "qvo-cover-errors",
                "2 couverture(s) non récupérée(s). Vérifiez leur disponibilité dans la médiathèque du site."},
        CardRow{"CoverErrorsWithText",
                {{"images", {{"errors", 1}, {"last_error", "Délai dépassé"}}}},
                "qvo-cover-errors",
                "1 couverture(s) non récupérée(s). Délai dépassé"},
        CardRow{"MissingCountsReadZero", {{"products_count", nullptr}}, "qvo-products-count", "0 références en ligne"},
        CardRow{
            "MissingCoverCountsReadZero", {{"images", nullptr}}, "qvo-covers-count", "0/0 couvertures enregistrées"},
        CardRow{"NoCustomerScope", {{"scopes", nullptr}}, "qvo-customers", "Sans coordonnées clients"},
        CardRow{"NoVendorName", {{"vendor_name", nullptr}}, "qvo-vendor", "Boutique connectée"},
        CardRow{"ServerError", {{"last_error", "Clé révoquée"}}, "qvo-link-warning", "Clé révoquée"},
        CardRow{"ScopesAsText", {{"scopes", "tout"}}, "qvo-link-warning", kInvalid},
        CardRow{"ImagesAsList", {{"images", {1, 2}}}, "qvo-link-warning", kInvalid}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(QvoScreenTest, AConnectedStatusWithoutVendorShowsTheCardsButNoLists) {
    nlohmann::json status = connectedStatus();
    // The lists depend on the vendor id; the connected card and the stock note do not.
    status.erase("vendor_id");
    answerWith(kStatus, test::Reply::ok(status));
    openScreen();
    EXPECT_TRUE(shown("qvo-connected-card"));
    EXPECT_TRUE(shown("qvo-stock-note"));
    EXPECT_FALSE(shown("qvo-lists"));
}

TEST_F(QvoScreenTest, CancellingTheClearSendsNothingAndReenablesTheButtons) {
    openScreen();
    // The answer is given in advance, so the question is refused as soon as it is asked.
    prompts->answer = false;
    const auto reads = requestsTo(kStatus).size();
    click("qvo-reset");
    ASSERT_EQ(prompts->asked.size(), 1u);
    EXPECT_EQ(prompts->asked[0].title, "Effacer et resynchroniser ?");
    // Two blank lines mean three paragraphs; the last one is checked word for word below.
    EXPECT_EQ(prompts->asked[0].text.count(QStringLiteral("\n\n")), 2);
    EXPECT_TRUE(prompts->asked[0].text.endsWith(QStringLiteral("\n\nAucune donnée ne sera modifiée sur le site.")));
    EXPECT_TRUE(requestsTo("/integrations/solbury/reset").empty());
    EXPECT_EQ(requestsTo(kStatus).size(), reads);
    // The buttons must come back after a refused question, or the screen would stay locked with
    // nothing under way.
    for (const char* name : {"qvo-sync", "qvo-disconnect", "qvo-reset"}) {
        EXPECT_TRUE(enabled(name)) << name;
    }
    // The answer is still no, so this second question posts nothing either.
    click("qvo-disconnect");
    ASSERT_EQ(prompts->asked.size(), 2u);
    EXPECT_EQ(prompts->asked[1].accept, "Déconnecter");
    EXPECT_TRUE(requestsTo("/integrations/solbury/disconnect").empty());
}

TEST_F(QvoScreenTest, ConfirmingTheClearPostsTheConfirmationEmptiesTheRowsAndReloads) {
    auto& link = openScreen();
    // The default reply holds one product, so there is a row to lose.
    ASSERT_EQ(link.model().rowCount(), 1);
    prompts->answer = true;
    // The clear is followed by a reload. Without an empty page here the default product would come
    // back and hide whether the rows were emptied.
    answerWith(kProducts, test::Reply::ok(page({}, false)));
    click("qvo-reset");
    const auto posts = requestsTo("/integrations/solbury/reset");
    ASSERT_EQ(posts.size(), 1u);
    // The server is sent an explicit confirmation word, not an empty body as for a sync.
    EXPECT_EQ(posts[0].body, R"({"confirmation":"clear_imported_data"})");
    EXPECT_EQ(link.model().rowCount(), 0);
    EXPECT_EQ(text("qvo-link-notice"), "Copies importées effacées. Réimportation demandée.");
    // The opening and the reload after the clear.
    EXPECT_EQ(requestsTo(kStatus).size(), 2u);
    // Disconnect, confirmed, posts and takes the answer.
    nlohmann::json off{{"connected", false}};
    // The disconnect's own answer carries the new state, and the screen goes back to the connect
    // form from it.
    answerWith("/integrations/solbury/disconnect", test::Reply::ok(off));
    click("qvo-disconnect");
    EXPECT_EQ(requestsTo("/integrations/solbury/disconnect").size(), 1u);
    EXPECT_TRUE(shown("qvo-connect-form"));
}

TEST_F(QvoScreenTest, SyncPostsAndFollowsTheAnswerWithoutALoad) {
    openScreen();
    nlohmann::json running = connectedStatus();
    running["running"] = true;
    answerWith("/integrations/solbury/sync", test::Reply::ok(running));
    const auto reads = requestsTo(kStatus).size();
    click("qvo-sync");
    EXPECT_EQ(requestsTo("/integrations/solbury/sync").size(), 1u);
    EXPECT_EQ(requestsTo("/integrations/solbury/sync")[0].body, "{}");
    // No further read of the status: the answer to the post already says that the sync is running,
    // and the card follows it.
    EXPECT_EQ(requestsTo(kStatus).size(), reads);
    EXPECT_EQ(text("qvo-last-import"), "Synchronisation en cours…");
    EXPECT_FALSE(enabled("qvo-sync"));
}

TEST_F(QvoScreenTest, AStatusChangeOnPage3AsksPage1) {
    // The page says that more follow, which keeps the next button usable for both clicks, and
    // gives 60 as the total of matching orders, not the number of rows sent.
    answerWith(kOrders, test::Reply::ok(page({order(1), order(2)}, true, 60)));
    auto& link = openScreen("orders", false);
    click("qvo-link-next");
    click("qvo-link-next");
    ASSERT_EQ(link.page(), 3);
    EXPECT_EQ(text("qvo-order-total"), "60 commande(s) correspondant aux filtres");
    auto* status = find<QComboBox>("qvo-order-status");
    status->setCurrentIndex(3);
    // QComboBox emits activated when a user picks an entry, not when code sets the index, so the
    // test sends the signal itself.
    Q_EMIT status->activated(3);
    settle();
    const auto orders = requestsTo(kOrders);
    // The status at index 3 is sent as on_hold. An empty parameter is sent as its bare name, as
    // search is here. The page is back to 1, since page 3 of the old filter may not exist under
    // the new one.
    EXPECT_EQ(orders.back().query,
              "page=1&search&order_status=on_hold&order_kind=all&sort=date_desc&include_unavailable=false");
    EXPECT_EQ(link.page(), 1);
}

TEST_F(QvoScreenTest, TypingWaits350MillisecondsAndEnterAppliesAtOnce) {
    openScreen("orders", false);
    // Counted after the opening, so that the checks below measure what the typing adds.
    const auto first = requestsTo(kOrders).size();
    auto* search = find<QLineEdit>("qvo-order-search");
    test::typeText(search, QStringLiteral("a"));
    // Each key restarts the pause. "b" comes 200 ms after "a"; 300 ms later, 500 ms have passed
    // since "a" but 300 since "b", so nothing is sent. Another 60 ms make 360, over the limit of
    // 350, and a single request goes out with "ab".
    timers->advance(std::chrono::milliseconds(200));
    test::typeText(search, QStringLiteral("b"));
    timers->advance(std::chrono::milliseconds(300));
    settle();
    EXPECT_EQ(requestsTo(kOrders).size(), first);
    timers->advance(std::chrono::milliseconds(60));
    settle();
    ASSERT_EQ(requestsTo(kOrders).size(), first + 1);
    EXPECT_EQ(requestsTo(kOrders).back().query,
              "page=1&search=ab&order_status&order_kind=all&sort=date_desc&include_unavailable=false");
    test::typeText(search, QStringLiteral("c"));
    test::pressKey(search, Qt::Key_Return);
    settle();
    EXPECT_EQ(requestsTo(kOrders).size(), first + 2);
    // The pending pause was cancelled by Enter.
    timers->advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(requestsTo(kOrders).size(), first + 2);
}

TEST_F(QvoScreenTest, ALoadWhoseFiltersChangedMeanwhileIsDroppedAndRunAgain) {
    auto& link = openScreen("orders", false);
    // This answer is slow, so the filter can change while it is still on its way.
    answerWith(kOrders, test::Reply::ok(page({order(7)}, false, 1)).delayed(std::chrono::milliseconds(200)));
    link._filterChanged();
    ASSERT_TRUE(link.loading());
    // The text is set directly and the filter change called by hand, which skips the typing pause.
    find<QLineEdit>("qvo-order-search")->setText(QStringLiteral("77"));
    // The second request gets its own immediate reply, with another order number, so the row shown
    // tells which answer was taken.
    answerWith(kOrders, test::Reply::ok(page({order(77)}, false, 1)));
    link._filterChanged();
    settle();
    const auto orders = requestsTo(kOrders);
    EXPECT_EQ(orders.back().query,
              "page=1&search=77&order_status&order_kind=all&sort=date_desc&include_unavailable=false");
    ASSERT_EQ(link.model().rowCount(), 1);
    // Order 7 belongs to the old filter and must not appear, even though its request was sent
    // first.
    EXPECT_EQ(link.model().rows()[0]["order_id"], 77);
}

TEST_F(QvoScreenTest, ChoosingTheOrdersEmptiesTheRowsAndAsksPage1) {
    // Two products with more to follow, so the next button leads to page 2 and the change of view
    // has a page to reset.
    answerWith(kProducts, test::Reply::ok(page({product(1, "A"), product(2, "B")}, true)));
    auto& link = openScreen();
    click("qvo-link-next");
    ASSERT_EQ(link.page(), 2);
    answerWith(kOrders, test::Reply::ok(page({order(1234)}, false, 1)).delayed(std::chrono::milliseconds(150)));
    find<QAbstractButton>("qvo-view-orders")->click();
    // Checked before anything settles: the product rows must go at once, or they would be shown
    // under the orders heading until the answer arrives.
    EXPECT_EQ(link.model().rowCount(), 0);
    EXPECT_EQ(link.view(), "orders");
    // Both pager buttons wait while the page loads.
    EXPECT_FALSE(enabled("qvo-link-previous"));
    EXPECT_FALSE(enabled("qvo-link-next"));
    settle();
    EXPECT_EQ(requestsTo(kOrders).back().query,
              "page=1&search&order_status&order_kind=all&sort=date_desc&include_unavailable=false");
    ASSERT_EQ(link.model().rowCount(), 1);
    // The key joins the kind and the id.
    EXPECT_EQ(link.model().data(link.model().index(0), QvoLinkModel::keyRole).toString(), "order-1234");
    // A single page with nothing after it leaves both buttons disabled once loaded.
    EXPECT_FALSE(enabled("qvo-link-previous"));
    EXPECT_FALSE(enabled("qvo-link-next"));
}

struct ProductRow {
    const char* name;
    nlohmann::json product;
    const char* subtitle;
};

class QvoImportedProductTable : public ::testing::TestWithParam<ProductRow> {};

TEST_P(QvoImportedProductTable, TheSubtitleReadsTheProduct) {
    EXPECT_EQ(QvoImportedProductTexts::subtitle(GetParam().product), QString::fromUtf8(GetParam().subtitle));
}

// Being deleted outranks the type: the first product is variable and has two variations, yet reads
// as withdrawn. Absent variation ids count as 0, while an absent price or stock is named as
// unknown instead of shown as 0. The last row gives its kind in product_type where the others use
// type.
INSTANTIATE_TEST_SUITE_P(
    Products, QvoImportedProductTable,
    ::testing::Values(
        ProductRow{"DeletedVariable",
                   {{"deleted", true}, {"type", "variable"}, {"variation_ids", {1, 2}}},
                   "Retiré de la plateforme"},
        ProductRow{"Variable", {{"type", "variable"}, {"variation_ids", {1, 2, 3}}}, "Produit variable • 3 variantes"},
        ProductRow{"VariableWithoutIds", {{"type", "variable"}}, "Produit variable • 0 variantes"},
        ProductRow{"NoPriceNoStock",
                   {{"type", "simple"}},
                   "Produit simple • Non renseigné hors commission • Stock en ligne : non suivi"},
        ProductRow{"Variation",
                   {{"product_type", "variation"}, {"price_xof", 12500}, {"stock_quantity", 4}},
                   "Variante • 12 500 FCFA hors commission • Stock en ligne : 4"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(QvoImportedProductTexts, MalformedCategoriesOrAttributesAreLeftOutOfTheCard) {
    // The category is a bare text instead of an object with a name, and the attributes are a text
    // instead of an object. Both lines are dropped, while the reference, the parent and the site
    // price still appear.
    const nlohmann::json product{{"woo_id", 9},
                                 {"sku", "S-9"},
                                 {"parent_id", 4},
                                 {"categories", {"Riz"}},
                                 {"variation_attributes", "rouge"},
                                 {"online_price_xof", 3000}};
    EXPECT_EQ(QvoImportedProductTexts::details(product),
              (QStringList{"Référence plateforme : 9 • Référence interne : S-9", "Variante du produit nº 4",
                           "Prix du site : 3 000 FCFA"}));
    // The commission is present but null, which gives a line saying it is not known; the product
    // above has no such field and gets no such line. A missing internal reference leaves its place
    // empty.
    const nlohmann::json good{{"woo_id", 9},
                              {"categories", {{{"name", "Riz"}}, {{"name", "Épicerie"}}}},
                              {"platform_commission_xof", nullptr},
                              {"variation_attributes", {{"Couleur", "Rouge"}}}};
    EXPECT_EQ(QvoImportedProductTexts::details(good),
              (QStringList{"Référence plateforme : 9 • Référence interne : ", "Catégories : Riz, Épicerie",
                           "Commission déduite : Non renseigné", "Couleur : Rouge"}));
    // Without a name the title falls back to the platform's reference.
    EXPECT_EQ(QvoImportedProductTexts::title({{"woo_id", 9}}), "Référence 9");
}

TEST_F(QvoScreenTest, AnUnfoldedCardStaysUnfoldedAfterTheReload) {
    answerWith(kProducts, test::Reply::ok(page({product(1, "A"), product(2, "B")}, false)));
    auto& link = openScreen();
    auto* list = find<QListView>("qvo-link-list");
    // Product 2 is at row 1; its place is taken from the view because the click goes to the list's
    // viewport, not to a widget of the row.
    const QRect second = list->visualRect(link.model().index(1));
    test::mouseClick(list->viewport(), second.center());
    EXPECT_TRUE(link.model().expanded(1));
    EXPECT_FALSE(link.model().expanded(0));
    // The reload puts a new product on top and product 1 last, with product 2 still at row 1. The
    // rows around it must not open.
    answerWith(kProducts, test::Reply::ok(page({product(3, "C"), product(2, "B"), product(1, "A")}, false)));
    link._load();
    settle();
    EXPECT_TRUE(link.model().expanded(1));
    EXPECT_FALSE(link.model().expanded(0));
    EXPECT_FALSE(link.model().expanded(2));
    saveShot(host.get(), QStringLiteral("qvo-connected-products-fr.png"));
    AppStrings::select(AppLanguage::ar);
    // Selecting a language does not redraw the screen by itself here; the signal makes it take its
    // texts again.
    Q_EMIT controller->changed();
    EXPECT_EQ(text("qvo-link-title"), AppStrings::text(QStringLiteral("Votre boutique Solbury")));
    saveShot(host.get(), QStringLiteral("qvo-connected-products-ar.png"));
}

// The name serves as the test's suffix and goes into the screenshot's file name.
struct LinkWindow {
    const char* name;
    QSize size;
    AppLanguage language;
};

class QvoLinkPageInTheShell : public QvoLinkTest, public ::testing::WithParamInterface<LinkWindow> {
protected:
    // The order matters. The shell was built on the hub and the controller, so it goes first, and
    // widgets waiting for deletion are deleted while both still exist. The hub is then disposed
    // and released, if the test got as far as making one. The layout direction belongs to the
    // whole application and is put back for the tests that follow.
    void TearDown() override {
        shell.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (hub) {
            hub->dispose();
            hub.reset();
        }
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QvoLinkTest::TearDown();
    }
    std::unique_ptr<QvoMessageHub> hub;
    std::unique_ptr<StoreShell> shell;
};

// The link section as the shell shows it, at the register's window sizes: the link card and the rows of the
// page the server sent scroll together, as one column. Before, the rows scrolled in a band of their own under
// the card (about 130 px high at 1366 × 768, one row at 1024 × 700) and an unfolded order opened inside it.
TEST_P(QvoLinkPageInTheShell, TheOrdersScrollWithThePageAtTheirWholeHeight) {
    const LinkWindow& row = GetParam();
    AppStrings::select(row.language);
    QGuiApplication::setLayoutDirection(row.language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
    nlohmann::json orders = nlohmann::json::array();
    // Orders 1240, 1243 and 1246 are completed and the others in progress, so both kinds of row
    // are measured.
    for (int i = 0; i < 8; ++i) {
        orders.push_back(order(1240 + i, i % 3 == 0 ? "completed" : "processing"));
    }
    answerWith(kOrders, test::Reply::ok(page(orders, true, 20)));
    hub = std::make_unique<QvoMessageHub>(*controller);
    shell = std::make_unique<StoreShell>(*controller, *hub, QList<QWidget*>{});
    shell->resize(row.size);
    // The pointer over the page, not over the menu, which would open over it.
    QCursor::setPos(QPoint(row.size.width() / 2, row.size.height() / 2));
    shell->show();
    shell->navigate(8);
    // The page is found by the same number that navigate was given; the cast gives null if another
    // kind of page stands there.
    auto* section = qobject_cast<QvoWorkspace*>(shell->builtPage(8));
    ASSERT_NE(section, nullptr);
    section->setSection("sync");
    auto* link = qobject_cast<QvoScreen*>(section->sectionScreen());
    ASSERT_NE(link, nullptr);
    // The first load must be over before the view changes, or the row count awaited below could be
    // confused by it.
    ASSERT_TRUE(test::waitUntil([link] { return link->status().has_value() && !link->loading(); }));
    auto* choice = shell->findChild<QAbstractButton*>(QStringLiteral("qvo-view-orders"));
    ASSERT_NE(choice, nullptr);
    choice->click();
    ASSERT_TRUE(test::waitUntil([link] { return !link->loading() && link->model().rowCount() == 8; }));
    test::spinEventLoop(std::chrono::milliseconds(150));

    auto* list = shell->findChild<QListView*>(QStringLiteral("qvo-link-list"));
    auto* pageScroll = shell->findChild<QScrollArea*>(QStringLiteral("qvo-link-scroll"));
    ASSERT_TRUE(list != nullptr && pageScroll != nullptr);
    // Measures the rows again at each call, so it serves both folded and unfolded. QRect::bottom()
    // is the last pixel inside, so in a viewport 500 high a row may end at 499 but not at 500.
    const auto rowsWhole = [&] {
        for (int at = 0; at < link->model().rowCount(); ++at) {
            const QRect rect = list->visualRect(link->model().index(at));
            if (rect.top() < 0 || rect.bottom() >= list->viewport()->height()) {
                return false;
            }
        }
        return true;
    };
    // A maximum of 0 means that the list has nothing left to scroll: it is as tall as its rows.
    EXPECT_EQ(list->verticalScrollBar()->maximum(), 0) << "the rows scroll in a band of their own";
    EXPECT_TRUE(rowsWhole());
    // Scrolled down, the page shows the rows over most of its height, the card above them gone by.
    pageScroll->verticalScrollBar()->setValue(pageScroll->verticalScrollBar()->maximum());
    test::spinEventLoop(std::chrono::milliseconds(20));
    // The list's rectangle is moved into the scroll area's coordinates and cut to the visible
    // part, so the height compared below is what can be seen, not the list's full height.
    const QRect shownList =
        QRect(list->mapTo(pageScroll->viewport(), QPoint()), list->size()).intersected(pageScroll->viewport()->rect());
    EXPECT_GE(shownList.height(), pageScroll->viewport()->height() / 2);

    // An order unfolded opens among the rows at its whole height.
    pageScroll->ensureWidgetVisible(list, 0, 0);
    test::mouseClick(list->viewport(), list->visualRect(link->model().index(1)).center());
    // The unfolded card is a widget set on its row, and it appears some time after the click.
    ASSERT_TRUE(test::waitUntil([&] { return list->indexWidget(link->model().index(1)) != nullptr; }));
    test::spinEventLoop(std::chrono::milliseconds(150));
    QWidget* card = list->indexWidget(link->model().index(1));
    EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(rowsWhole());
    EXPECT_TRUE(list->viewport()->rect().contains(card->geometry())) << "the card is cut by the list";
    // The row must have grown with its card, or the card would cover the rows below it.
    EXPECT_GE(list->visualRect(link->model().index(1)).height(), card->height());
    // The page itself reaches the pager below the rows.
    auto* next = shell->findChild<QPushButton*>(QStringLiteral("qvo-link-next"));
    pageScroll->ensureWidgetVisible(next, 0, 0);
    test::spinEventLoop(std::chrono::milliseconds(20));
    // The whole button has to fit in the viewport, not just a part of it, for the pager to count
    // as reachable.
    EXPECT_TRUE(
        pageScroll->viewport()->rect().contains(QRect(next->mapTo(pageScroll->viewport(), QPoint()), next->size())));
    pageScroll->ensureWidgetVisible(card, 0, 0);
    saveShot(shell.get(), QStringLiteral("qvo-link-orders-shell-%1.png").arg(QString::fromLatin1(row.name)));
}

INSTANTIATE_TEST_SUITE_P(Windows, QvoLinkPageInTheShell,
                         ::testing::Values(LinkWindow{"fr_1366x768", {1366, 768}, AppLanguage::fr},
                                           LinkWindow{"fr_1024x700", {1024, 700}, AppLanguage::fr},
                                           LinkWindow{"ar_1366x768", {1366, 768}, AppLanguage::ar}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(QvoScreenTest, EmptyPagesReadTheirTextsAndANonObjectItemKeepsTheOldRows) {
    // An empty page gives a text that depends on the view: nothing imported for the products,
    // nothing matching the filters for the orders.
    answerWith(kProducts, test::Reply::ok(page({}, false)));
    auto& link = openScreen();
    EXPECT_EQ(text("qvo-link-empty"), "Aucune donnée importée dans cette rubrique.");
    EXPECT_FALSE(enabled("qvo-link-next"));
    EXPECT_FALSE(enabled("qvo-link-previous"));
    answerWith(kOrders, test::Reply::ok(page({}, false, 0)));
    find<QAbstractButton>("qvo-view-orders")->click();
    settle();
    EXPECT_EQ(text("qvo-link-empty"), "Aucune commande ne correspond aux filtres.");

    answerWith(kOrders, test::Reply::ok(page({order(5)}, false, 1)));
    link._load();
    settle();
    ASSERT_EQ(link.model().rowCount(), 1);
    // One good order and one plain text in the same page: the whole page is refused, so order 6 is
    // not shown and order 5 stays with the warning.
    answerWith(kOrders, test::Reply::ok(page({order(6), "pas un objet"}, false, 2)));
    link._load();
    settle();
    EXPECT_EQ(text("qvo-link-warning"), kInvalid);
    ASSERT_EQ(link.model().rowCount(), 1);
    EXPECT_EQ(link.model().rows()[0]["order_id"], 5);
    // An order whose lines are not objects is shown as its own unreadable row; the page still loads.
    nlohmann::json broken = order(8);
    // Here the item is an object and just its lines are wrong, so the damage is kept to its own
    // row and order 9 beside it is read as usual.
    broken["lines"] = {"ligne"};
    answerWith(kOrders, test::Reply::ok(page({broken, order(9)}, false, 2)));
    link._load();
    settle();
    ASSERT_EQ(link.model().rowCount(), 2);
    EXPECT_EQ(link.model().orderRow(0).kind, OnlineOrderRow::malformed);
    EXPECT_EQ(link.model().orderRow(1).kind, OnlineOrderRow::order);
}

TEST_F(QvoScreenTest, TheOrdersViewShowsItsCardsInBothLanguages) {
    answerWith(kOrders, test::Reply::ok(page({order(1234), order(1235, "completed")}, false, 2)));
    auto& link = openScreen("orders", false, 1234);
    // Opened this way, the screen stays on the orders and offers no choice of view.
    EXPECT_FALSE(shown("qvo-view-orders"));
    ASSERT_EQ(link.model().rowCount(), 2);
    EXPECT_EQ(link.model().data(link.model().index(0), Qt::DisplayRole).toString(), "Commande nº 1234");
    // The subtitle begins with the translated state of the order, before the separator.
    EXPECT_TRUE(link.model()
                    .data(link.model().index(1), QvoLinkModel::subtitleRole)
                    .toString()
                    .startsWith(QStringLiteral("Terminée • ")));
    saveShot(host.get(), QStringLiteral("qvo-connected-orders-fr.png"));
    AppStrings::select(AppLanguage::ar);
    Q_EMIT controller->changed();
    saveShot(host.get(), QStringLiteral("qvo-connected-orders-ar.png"));
}

} // namespace
} // namespace tlr
