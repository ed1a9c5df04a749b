// The marketplace link screen against the store simulator process: connect with the printed demo key, follow
// the synchronisation to its end, the imported products with their covers in the register's store, the orders
// filtered and opened on one order, then clear and re-import, and disconnect.

#include "qvo_link_fixture.h"
#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "widget_input.h"

#include "tellaro_app/base/widgets/product_images.h"

#include <QComboBox>
#include <QListView>
#include <QPushButton>

namespace tlr::test {
namespace {

// Runs the marketplace link screen against a live simulator process, from sign-in to
// disconnection. A test signs a register in, opens the screen in its own window, presses buttons
// by object name, and waits after a click until loading and acting have ended. Imports are
// followed by loading the status again until it stops saying "running". What arrived is then read
// from the screen's model, and covers are looked up by hash in the controller's local store. The
// prompts and timers are shared by the screens a test opens, while the window and screen are
// replaced at each opening.
class LinkAgainstTheSimulatorTest : public SignInTest {
protected:
    // The screen was built on the controller, so it goes before the base teardown. Deleting a null
    // QPointer value does nothing, and the flush runs deleteLater() requests that no event loop
    // would pick up any more.
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    // The order matters: pairing needs the initialized controller and login needs the paired
    // register. The permission check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.can(QStringLiteral("devices.pair")));
        return c;
    }
    // A second call in one test deletes the earlier screen, so a reference returned by the first
    // call must not be used after it.
    QvoScreen& open(StoreController& c, std::string view, bool choice, std::optional<std::int64_t> orderId) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoScreen(c, std::move(view), choice, orderId, host.get(), prompts, timers,
                               QStringLiteral("https://awa.solbury.example"));
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // A failed ASSERT leaves this function but not the test that called it. The short spin
    // afterwards lets queued events reach the widgets before they are read.
    void settle() {
        ASSERT_TRUE(waitUntil([this] { return !screen->loading() && !screen->acting(); }));
        spinEventLoop(std::chrono::milliseconds(10));
    }
    void click(const char* name) {
        auto* button = host->findChild<QAbstractButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        // click() does nothing on a disabled button, so without this check a test would go on as
        // if the action had run.
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle();
    }
    // Reads the status until the synchronisation has ended.
    void untilImported() {
        // The status already on the screen counts: if it says the synchronisation is over, the
        // first pass returns without a load.
        EXPECT_TRUE(waitUntil(
            [this] {
                // A load is still under way, so its answer is awaited instead of starting a second
                // one.
                if (screen->loading()) {
                    return false;
                }
                // A status without "running" is read as still running, so an incomplete answer
                // cannot end the wait.
                if (screen->status() && screen->status()->value("running", true) == false) {
                    return true;
                }
                (void)screen->_load(true);
                return false;
            },
            std::chrono::seconds(20)))
            << (screen->error() ? screen->error()->toStdString() : std::string("no error"))
            << (screen->status() ? screen->status()->dump() : std::string());
        settle();
    }
    // Looks in the register's own store, so a true result means the image bytes were saved there
    // and not just shown.
    bool stored(StoreController& c, const std::string& hash) {
        return awaitTask(c.localStore()->image(hash)).has_value();
    }

    // Held by the test as well as the screen, so the scripted answer can be changed after the
    // screen is built.
    std::shared_ptr<ScriptedLinkPrompts> prompts = std::make_shared<ScriptedLinkPrompts>();
    // No test here moves these timers forward; the repeated status loads come from untilImported.
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QWidget> host;
    // Becomes null when the screen dies, whether by delete or with its parent window, so deleting
    // through it twice is harmless.
    QPointer<QvoScreen> screen;
};

TEST_F(LinkAgainstTheSimulatorTest, ConnectImportListAndReimportThroughEveryRoute) {
    // The image error requested here is what the cover error label, checked after the import,
    // reports.
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--link-sync-ms"), QStringLiteral("400"),
                                               QStringLiteral("--link-image-errors"), QStringLiteral("1")});
    auto& c = signIn(simulator);
    auto& link = open(c, "products", true, std::nullopt);
    ASSERT_TRUE(link.status().has_value());
    // The default is the opposite of the expected value, so a status without the key fails. The
    // later "connected" checks work the same way.
    EXPECT_EQ(link.status()->value("connected", true), false);

    // A wrong key is refused and kept in its field.
    auto* key = host->findChild<QLineEdit*>(QStringLiteral("qvo-connection-key"));
    key->setText(QStringLiteral("ck_wrong"));
    click("qvo-connect");
    EXPECT_EQ(key->text(), "ck_wrong");
    EXPECT_EQ(host->findChild<QLabel*>(QStringLiteral("qvo-link-warning"))->text(),
              "Clé de connexion refusée par la boutique.");

    key->setText(QString::fromStdString(simulator.info().at("solbury_key").get<std::string>()));
    click("qvo-connect");
    EXPECT_EQ(key->text(), QString());
    untilImported();
    ASSERT_EQ(link.status()->value("connected", false), true);
    EXPECT_EQ(link.status()->value("products_count", 0), 18);
    EXPECT_TRUE(link.status()->contains("last_success"));
    EXPECT_TRUE(host->findChild<QLabel*>(QStringLiteral("qvo-cover-errors"))->isVisible());

    // The first page of products, their covers brought into the register's store before the page showed.
    ASSERT_EQ(link.model().rowCount(), 8);
    for (const auto& product : link.model().rows()) {
        const auto hash = QvoImportedProductTexts::coverHash(product);
        ASSERT_TRUE(hash.has_value());
        EXPECT_TRUE(stored(c, hash->toStdString())) << product.dump();
    }
    EXPECT_EQ(QvoImportedProductTexts::subtitle(link.model().rows()[1]), "Produit variable • 3 variantes");
    EXPECT_EQ(QvoImportedProductTexts::subtitle(link.model().rows()[3]), "Retiré de la plateforme");
    click("qvo-link-next");
    EXPECT_EQ(link.model().rowCount(), 8);
    click("qvo-link-next");
    EXPECT_EQ(link.model().rowCount(), 2);
    EXPECT_FALSE(host->findChild<QPushButton*>(QStringLiteral("qvo-link-next"))->isEnabled());

    // The orders: filtered by status on the server.
    click("qvo-view-orders");
    ASSERT_GT(link.model().rowCount(), 0);
    auto* status = host->findChild<QComboBox*>(QStringLiteral("qvo-order-status"));
    status->setCurrentIndex(4);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it. Index 4 is the "completed" filter, as the rows below confirm.
    Q_EMIT status->activated(4);
    settle();
    ASSERT_EQ(link.model().rowCount(), 2);
    for (const auto& order : link.model().rows()) {
        EXPECT_EQ(order.at("status"), "completed");
    }
    EXPECT_EQ(link.total(), 2);

    // Clear and re-import: the copies come back after the synchronisation.
    prompts->answer = true;
    click("qvo-reset");
    EXPECT_EQ(host->findChild<QLabel*>(QStringLiteral("qvo-link-notice"))->text(),
              "Copies importées effacées. Réimportation demandée.");
    untilImported();
    EXPECT_GT(link.model().rowCount(), 0);

    // The orders section opened on one order.
    auto& orders = open(c, "orders", false, 1234);
    ASSERT_EQ(orders.model().rowCount(), 1);
    EXPECT_EQ(orders.model().rows()[0].at("order_id"), 1234);
    for (const auto& line : orders.model().rows()[0].at("lines")) {
        EXPECT_TRUE(stored(c, line.at("images").at(0).at("hash").get<std::string>()));
    }

    // Sync, then disconnect.
    untilImported();
    click("qvo-sync");
    EXPECT_EQ(orders.status()->value("running", false), true);
    untilImported();
    click("qvo-disconnect");
    EXPECT_EQ(orders.status()->value("connected", true), false);
}

TEST_F(LinkAgainstTheSimulatorTest, TheOrdersViewDrawsTheDemoOrdersThroughTheirCards) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--link-sync-ms"), QStringLiteral("300")});
    auto& c = signIn(simulator);
    auto& link = open(c, "orders", true, std::nullopt);
    host->findChild<QLineEdit*>(QStringLiteral("qvo-connection-key"))
        ->setText(QString::fromStdString(simulator.info().at("solbury_key").get<std::string>()));
    click("qvo-connect");
    untilImported();
    ASSERT_TRUE(link.status().has_value());
    ASSERT_GT(link.model().rowCount(), 3);

    // The unreadable order is its own plain row between readable cards.
    int malformed = -1;
    int sub = -1;
    for (int row = 0; row < link.model().rowCount(); ++row) {
        const auto& order = link.model().rows()[std::size_t(row)];
        if (order.at("order_id") == 1257) {
            malformed = row;
        }
        if (order.at("order_id") == 1250) {
            sub = row;
        }
    }
    ASSERT_GT(malformed, 0);
    // Together with the check above, this guarantees a row on both sides: malformed - 1 and
    // malformed + 1 are read further down.
    ASSERT_LT(malformed, link.model().rowCount() - 1);
    ASSERT_GE(sub, 0);
    EXPECT_EQ(link.model().orderRow(malformed).kind, OnlineOrderRow::malformed);
    EXPECT_EQ(link.model().orderRow(malformed).subtitle(), "Données de cette commande indisponibles");
    EXPECT_EQ(link.model().orderRow(malformed - 1).kind, OnlineOrderRow::order);
    EXPECT_EQ(link.model().orderRow(malformed + 1).kind, OnlineOrderRow::order);

    // The unfolded sub-order shows its line covers from the register's image store, never fetched by the card.
    auto* list = host->findChild<QListView*>(QStringLiteral("qvo-link-list"));
    ASSERT_NE(list, nullptr);
    // A row outside the viewport cannot be hit by the click, so it is scrolled into view first and
    // its rectangle is read after the layout has run.
    list->scrollTo(link.model().index(sub));
    spinEventLoop(std::chrono::milliseconds(20));
    mouseClick(list->viewport(), list->visualRect(link.model().index(sub)).center());
    spinEventLoop(std::chrono::milliseconds(20));
    auto* card = qobject_cast<OnlineOrderCard*>(list->indexWidget(link.model().index(sub)));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(link.model().orderRow(sub).group, QStringLiteral("Groupe nº 812"));
    ASSERT_EQ(card->thumbnails().size(), 2);
    for (auto* thumbnail : card->thumbnails()) {
        // With no fetch function, the thumbnail's bytes can come from the register's store alone.
        EXPECT_FALSE(thumbnail->fetch());
        ASSERT_TRUE(thumbnail->hash().has_value());
        EXPECT_TRUE(stored(c, thumbnail->hash()->toStdString()));
        ASSERT_TRUE(waitUntil([thumbnail] { return !thumbnail->loading() && thumbnail->bytes().has_value(); }));
    }
    // The list has more than three rows, yet just the unfolded one has a card widget.
    EXPECT_EQ(list->findChildren<OnlineOrderCard*>().size(), 1);
}

} // namespace
} // namespace tlr::test
