// The marketplace menu: its header, stock card and feature rows in their groups, the detail view of each
// section with the screen its table gives, the notification opener and a fresh screen on each visit.

#include "qvo_link_fixture.h"

#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/stock/qvo_stock_screen.h"

namespace tlr {
namespace {

using QvoWorkspaceTest = QvoLinkTest;

// Checks the menu as the user reads it: texts, row order, groups, and then the same page after a
// change of language.
TEST_F(QvoWorkspaceTest, TheMenuShowsTheHeaderTheStockCardAndEveryFeatureInItsGroup) {
    auto& page = openWorkspace();
    // An empty section means the menu is showing.
    EXPECT_FALSE(page.section().has_value());
    EXPECT_EQ(text("qvo-workspace-title"), "Votre boutique Solbury");
    EXPECT_EQ(text("qvo-feature-stock-title"), "Stock Solbury");
    EXPECT_EQ(text("qvo-feature-stock-subtitle"), "Comparer les quantités · publier le stock Desktop sur Solbury");

    // The keys are also part of the widget names: "media" leads to "qvo-feature-media" and its
    // "-title" and "-subtitle" labels.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"media", "Fichier média"},
        {"products", "Produits"},
        {"orders", "Les commandes"},
        {"coupons", "Gestion des coupons"},
        {"store", "Paramètres du magasin"},
        {"delivery_time", "Délai de livraison"},
        {"delivery_partner", "Partenaire de livraison"},
        {"shipping", "Paramètre d’expédition"},
        {"social", "Profils sociaux"},
        {"wallet", "Portefeuille"},
        {"payment", "Paramètre de paiement"},
        {"verification", "Vérifications"},
        {"badges", "Badges"},
        {"followers", "Abonnés"},
        {"reviews", "Commentaires"},
        {"subscription", "Gestion de l’abonnement"},
        {"vendor_subscription", "Souscription vendeur"},
    };
    // Rows in table order, each "Disponible", laid out from top to bottom.
    int lastTop = -1;
    for (const auto& [key, title] : expected) {
        const std::string name = "qvo-feature-" + key;
        auto* row = find<QAbstractButton>(name.c_str());
        // An assertion that ends the test, because the row is dereferenced below.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(text((name + "-title").c_str()), QString::fromStdString(title)) << key;
        EXPECT_EQ(text((name + "-subtitle").c_str()), "Disponible") << key;
        // Positions are taken relative to the host, since a row's own y only counts within its
        // parent and could not be compared across groups.
        const int top = row->mapTo(host.get(), QPoint(0, 0)).y();
        EXPECT_GT(top, lastTop) << key;
        lastTop = top;
    }
    // The four group titles, in order, above their rows.
    QStringList groups;
    // findChildren() follows the object tree, so this checks the order of the titles in that tree,
    // not their positions on screen.
    for (auto* label : host->findChildren<QLabel*>()) {
        // A label without the property yields an invalid variant, which reads as false, so
        // ordinary labels are skipped.
        if (label->property("qvoGroup").toBool()) {
            groups << label->text();
        }
    }
    EXPECT_EQ(groups, (QStringList{"Activité en ligne", "Boutique et livraison", "Portefeuille et paiement",
                                   "Compte et communauté"}));
    EXPECT_EQ(find<QAbstractButton>("qvo-feature-store")->property("qvoGroupName").toString(), "Boutique et livraison");
    EXPECT_EQ(find<QAbstractButton>("qvo-feature-payment")->property("qvoGroupName").toString(),
              "Portefeuille et paiement");
    // The menu itself asks the server nothing.
    EXPECT_TRUE(requestsTo("/integrations/solbury/status").empty());
    saveShot(host.get(), QStringLiteral("qvo-workspace-menu-fr.png"));
    AppStrings::select(AppLanguage::ar);
    QEvent change(QEvent::LanguageChange);
    // sendEvent() delivers the event before it returns, so the title can be read on the next line
    // and the event may live on the stack. A posted event would need to be on the heap.
    QApplication::sendEvent(&page, &change);
    EXPECT_NE(text("qvo-workspace-title"), "Votre boutique Solbury");
    saveShot(host.get(), QStringLiteral("qvo-workspace-menu-ar.png"));
}

TEST_F(QvoWorkspaceTest, ATargetOpensItsSectionAndTheBackButtonLeadsToTheMenu) {
    auto& page = openWorkspace(std::string("wallet"));
    ASSERT_EQ(page.section(), std::optional<std::string>("wallet"));
    EXPECT_EQ(text("qvo-workspace-section-title"), "Portefeuille");
    ASSERT_NE(page.sectionScreen(), nullptr);
    // The object name is the section's identity, a family prefix followed by the key:
    // "qvo-finance-" and "wallet".
    EXPECT_EQ(page.sectionScreen()->objectName(), "qvo-finance-wallet");
    click("qvo-workspace-back");
    EXPECT_FALSE(page.section().has_value());
    EXPECT_TRUE(shown("qvo-workspace-menu"));
    // Going back drops the section's screen rather than keeping it hidden behind the menu.
    EXPECT_EQ(page.sectionScreen(), nullptr);

    // A target naming no section opens the menu.
    delete workspace.data();
    auto& other = openWorkspace(std::string("nowhere"));
    EXPECT_FALSE(other.section().has_value());
    EXPECT_TRUE(shown("qvo-workspace-menu"));
}

// Each cast gives null when the screen is of another class, so these checks cover which kind of
// screen a section opens, not just its title. Every visit returns to the menu first, where the
// next button is.
TEST_F(QvoWorkspaceTest, TheRowsTheHeaderButtonAndTheStockCardOpenTheirSections) {
    auto& page = openWorkspace();
    click("qvo-workspace-open-sync");
    EXPECT_EQ(text("qvo-workspace-section-title"), "Connexion et synchronisation");
    EXPECT_NE(qobject_cast<QvoScreen*>(page.sectionScreen()), nullptr);
    click("qvo-workspace-back");
    click("qvo-feature-stock");
    EXPECT_EQ(text("qvo-workspace-section-title"), "Stock Solbury");
    EXPECT_NE(qobject_cast<QvoStockScreen*>(page.sectionScreen()), nullptr);
    click("qvo-workspace-back");
    click("qvo-feature-media");
    EXPECT_NE(qobject_cast<QvoCatalogWorkspace*>(page.sectionScreen()), nullptr);
    click("qvo-workspace-back");
    click("qvo-feature-reviews");
    EXPECT_EQ(page.sectionScreen()->objectName(), "qvo-community-reviews");
}

// The arguments expected for one section key. The four flags are, in order, showViewChoice, media,
// store and vendorSubscription; the rows below give them by position, so reordering the fields
// would silently change what each row means.
struct SectionRow {
    const char* key;
    const char* identity;
    const char* view;
    bool choice;
    bool media;
    bool store;
    bool vendorSubscription;
};

class QvoSectionArgsTable : public ::testing::TestWithParam<SectionRow> {};

// argsFor() is a static function of the key and the order number, so no workspace or server is
// needed. Every row passes 1234, which shows that the other sections drop the number and don't
// merely lack one.
TEST_P(QvoSectionArgsTable, EachSectionGetsItsTablesArgumentsAndIdentity) {
    const auto& row = GetParam();
    const QvoSectionArgs args = QvoSectionFactory::argsFor(row.key, 1234);
    EXPECT_EQ(args.identity, QString::fromLatin1(row.identity));
    EXPECT_EQ(args.view, row.view);
    EXPECT_EQ(args.showViewChoice, row.choice);
    EXPECT_EQ(args.media, row.media);
    EXPECT_EQ(args.store, row.store);
    EXPECT_EQ(args.vendorSubscription, row.vendorSubscription);
    // Only the orders section looks for an order.
    EXPECT_EQ(args.orderId.has_value(), std::string(row.key) == "orders");
}

// "sync" and "orders" are the rows with a view: "sync" starts on products and lets the user
// switch, while "orders" is fixed on its own. For the rest the view is empty.
INSTANTIATE_TEST_SUITE_P(
    Sections, QvoSectionArgsTable,
    ::testing::Values(SectionRow{"sync", "qvo-link-sync", "products", true, false, false, false},
                      SectionRow{"orders", "qvo-link-orders", "orders", false, false, false, false},
                      SectionRow{"media", "qvo-catalog-media", "", false, true, false, false},
                      SectionRow{"products", "qvo-catalog-products", "", false, false, false, false},
                      SectionRow{"store", "qvo-manage-store", "", false, false, true, false},
                      SectionRow{"coupons", "qvo-manage-coupons", "", false, false, false, false},
                      SectionRow{"shipping", "qvo-delivery-shipping", "", false, false, false, false},
                      SectionRow{"social", "qvo-finance-social", "", false, false, false, false},
                      SectionRow{"verification", "qvo-community-verification", "", false, false, false, false},
                      SectionRow{"subscription", "qvo-subscription-subscription", "", false, false, false, false},
                      SectionRow{"vendor_subscription", "qvo-subscription-vendor_subscription", "", false, false, false,
                                 true}),
    [](const auto& row) { return std::string(row.param.key); });

TEST_F(QvoWorkspaceTest, ARegisteredMakerBuildsItsSectionsScreens) {
    // A maker is registered for an identity prefix, so this one serves every section whose
    // identity starts with "qvo-delivery-", "delivery_time" among them. It has to be in place
    // before the workspace opens, because opening on a target builds the screen.
    QvoSectionFactory::registerMaker(QStringLiteral("qvo-delivery-"),
                                     [](StoreController&, const QvoSectionArgs& args, QWidget* parent) {
                                         // The label is given the parent it receives, so Qt's
                                         // ownership deletes it and the maker keeps nothing.
                                         auto* made = new QLabel(QString::fromStdString(args.key), parent);
                                         made->setObjectName(args.identity + QStringLiteral("-made"));
                                         return made;
                                     });
    auto& page = openWorkspace(std::string("delivery_time"));
    EXPECT_EQ(page.sectionScreen()->objectName(), "qvo-delivery-delivery_time-made");
    // The registration is static and outlives the test, so null is registered over the same prefix
    // to keep the label maker out of later tests. The check above is an EXPECT, which does not
    // return early, so a mismatch there still reaches this line.
    QvoSectionFactory::registerMaker(QStringLiteral("qvo-delivery-"), nullptr);
}

TEST_F(QvoWorkspaceTest, ANotificationOpensTheOrdersWithAnOrderOnlyFromOne) {
    // Neither zero nor a negative number names an order: both must open the orders view with an
    // empty search instead of looking for "0" or "-3".
    for (const std::int64_t id : {0, -3}) {
        makeHost();
        workspace = QvoWorkspace::forNotification(*controller, "orders", id, host.get());
        host->layout()->addWidget(workspace);
        host->show();
        settle();
        auto* link = linkScreen();
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->view(), "orders");
        EXPECT_EQ(link->filters().search, QString()) << id;
        // Deleted before the next pass makes a new host, so that each number is tried on a
        // workspace of its own.
        delete workspace.data();
    }
    // The two openings above may have asked for orders too; without clearing them, the count of
    // one below would not speak for this opening alone.
    server->clearRequests();
    makeHost();
    workspace = QvoWorkspace::forNotification(*controller, "orders", 1234, host.get());
    host->layout()->addWidget(workspace);
    host->show();
    settle();
    EXPECT_EQ(find<QLineEdit>("qvo-order-search")->text(), "1234");
    const auto orders = requestsTo("/integrations/solbury/orders");
    // One request means the order number was set before the first load. Loading the full list and
    // then searching would give two.
    ASSERT_EQ(orders.size(), 1u);
    // The number goes out as the search text, with the status left without a value and order_kind
    // at "all", so the order is not hidden by another filter.
    EXPECT_EQ(orders[0].query,
              "page=1&search=1234&order_status&order_kind=all&sort=date_desc&include_unavailable=false");
    EXPECT_EQ(linkScreen()->model().rowCount(), 1);
}

TEST_F(QvoWorkspaceTest, EnteringTheSyncSectionAgainMakesANewScreenThatReadsTheStatusAgain) {
    auto& page = openWorkspace();
    click("qvo-workspace-open-sync");
    // A QPointer turns null when its widget is destroyed, which lets the test see the old screen
    // go without touching freed memory.
    QPointer<QWidget> first = page.sectionScreen();
    EXPECT_EQ(requestsTo("/integrations/solbury/status").size(), 1u);
    click("qvo-workspace-back");
    click("qvo-workspace-open-sync");
    // Deletions asked for with deleteLater() wait for the event loop, so they are carried out here
    // by hand, for all receivers, before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(page.sectionScreen(), nullptr);
    // The count goes from one to two: each entry reads the status once, and nothing is reused from
    // the first screen.
    EXPECT_EQ(requestsTo("/integrations/solbury/status").size(), 2u);
}

} // namespace
} // namespace tlr
