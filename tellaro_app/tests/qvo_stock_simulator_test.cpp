// The marketplace stock screen against the store simulator process: a publication changes the demo site's
// quantities once, an open publication is resumed from the screen, and a repeat of the same operation changes
// nothing more; a reply that is late or lost after the server applied the publication leaves the pending card,
// and resuming it changes nothing twice.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/stock/qvo_stock_screen.h"

#include "test_support/fault_proxy.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tlr::test {
namespace {

class AlwaysConfirm final : public QvoStockPrompts {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, std::vector<nlohmann::json>) override { co_return true; }
};

class StockAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    // `address`: where the register reaches the server (the simulator itself unless a relay stands between).
    StoreController& signIn(SimulatorRun& simulator, const QString& address = {}) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                         address.isEmpty() ? simulator.url() : address));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.session());
        EXPECT_TRUE(c.supportsCapability("platform_stock_publish"));
        return c;
    }

    void open(StoreController& c) {
        host = std::make_unique<QWidget>();
        host->resize(1000, 760);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoStockScreen(c, host.get(), std::make_shared<AlwaysConfirm>());
        layout->addWidget(screen);
        host->show();
        settle();
    }
    void settle() {
        ASSERT_TRUE(waitUntil([this] { return !screen->loading() && !screen->sending(); }));
        spinEventLoop(std::chrono::milliseconds(10));
    }
    void click(const char* name) {
        auto* button = host->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle();
    }
    // Ticks the first `count` items that can be published and differ from the site; their ids and publishable
    // quantities.
    std::map<std::string, std::int64_t> choose(std::size_t count) {
        std::map<std::string, std::int64_t> chosen;
        auto* model = screen->model();
        for (int row = 0; row < model->rowCount() && chosen.size() < count; ++row) {
            const auto& item = model->items()[std::size_t(row)];
            if (!item.contains("blocked_reason") &&
                item.value("site_quantity_milli", nlohmann::json()) != item.at("publish_quantity_milli") &&
                model->setData(model->index(row), Qt::Checked, Qt::CheckStateRole)) {
                chosen[item.at("variant_id").get<std::string>()] =
                    item.at("publish_quantity_milli").get<std::int64_t>();
            }
        }
        return chosen;
    }

    std::map<std::string, std::int64_t> siteQuantities() {
        SQLite::Database shop(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                              SQLite::OPEN_READONLY);
        SQLite::Statement q(shop, "SELECT value FROM meta WHERE key='stock.site_quantities'");
        std::map<std::string, std::int64_t> quantities;
        if (q.executeStep()) {
            const nlohmann::json stored = nlohmann::json::parse(q.getColumn(0).getString());
            for (const auto& [variant, quantity] : stored.items()) {
                quantities[variant] = quantity.get<std::int64_t>();
            }
        }
        return quantities;
    }
    static std::map<std::string, std::int64_t> changes(const std::map<std::string, std::int64_t>& before,
                                                       const std::map<std::string, std::int64_t>& after) {
        std::map<std::string, std::int64_t> changed;
        for (const auto& [variant, quantity] : after) {
            const auto found = before.find(variant);
            if (found == before.end() || found->second != quantity) {
                changed[variant] = quantity;
            }
        }
        return changed;
    }
    QString text(const char* name) const {
        auto* label = host->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }

    std::unique_ptr<QWidget> host;
    QPointer<QvoStockScreen> screen;
};

TEST_F(StockAgainstTheSimulatorTest, APublicationFromTheScreenChangesTheSiteOnce) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    open(c);
    ASSERT_TRUE(screen->comparison().has_value()) << text("qvo-stock-error").toStdString();
    const auto before = siteQuantities();
    const auto chosen = choose(2);
    ASSERT_EQ(chosen.size(), 2u);
    click("replace-qvo-stock");
    EXPECT_EQ(text("qvo-stock-notice"), "2 produit(s) mis à jour sur Solbury. Actualisez pour comparer à nouveau.")
        << text("qvo-stock-error").toStdString();
    EXPECT_FALSE(screen->comparison().has_value());
    const auto after = siteQuantities();
    EXPECT_EQ(changes(before, after), chosen);

    // A new comparison shows the site's new quantities.
    click("compare-qvo-stock");
    for (const auto& item : screen->model()->items()) {
        const auto variant = item.at("variant_id").get<std::string>();
        if (chosen.contains(variant)) {
            EXPECT_EQ(item.at("site_quantity_milli"), chosen.at(variant));
        }
    }
}

TEST_F(StockAgainstTheSimulatorTest, AnOpenPublicationIsResumedAndAppliedOnce) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--stock-outcome"), QStringLiteral("pending")});
    auto& c = signIn(simulator);
    open(c);
    const auto before = siteQuantities();
    const auto chosen = choose(1);
    ASSERT_EQ(chosen.size(), 1u);
    click("replace-qvo-stock");
    EXPECT_EQ(text("qvo-stock-error"), "Publication à vérifier. Reprenez la même demande.");
    ASSERT_TRUE(screen->pendingRequest().has_value());
    const nlohmann::json request = *screen->pendingRequest();
    EXPECT_TRUE(changes(before, siteQuantities()).empty());

    // The register lost its copy of the request: the server's open publication brings the resume form back.
    awaitTask(c.localStore()->setMeta("qvo.stock_publish.request", std::string()));
    delete screen.data();
    open(c);
    ASSERT_TRUE(screen->pendingRequest().has_value());
    EXPECT_EQ(*screen->pendingRequest(),
              (nlohmann::json{{"operation_id", request.at("operation_id")}, {"resume_only", true}}));
    click("qvo-stock-resume");
    EXPECT_EQ(text("qvo-stock-notice"), "1 produit(s) mis à jour sur Solbury. Actualisez pour comparer à nouveau.")
        << text("qvo-stock-error").toStdString();
    EXPECT_EQ(changes(before, siteQuantities()), chosen);

    // The same operation sent again answers the same receipt and changes nothing more.
    const auto settled = siteQuantities();
    const auto answer = awaitTask(c.publishPlatformStock(request));
    EXPECT_EQ(answer.value("status", ""), "applied");
    EXPECT_EQ(siteQuantities(), settled);
}

TEST_F(StockAgainstTheSimulatorTest, ALateOrLostReplyKeepsThePendingCardAndTheResumeAppliesOnce) {
    // Marketplace calls wait 2 s instead of 45 s; the others keep the product's time-outs.
    clientTimeouts = StoreClient::Timeouts{};
    clientTimeouts->solbury = std::chrono::milliseconds(2'000);
    SimulatorRun simulator(path("simulator"));
    FaultProxy proxy(simulator.port());
    auto& c = signIn(simulator, QString::fromStdString(proxy.url()));
    open(c);
    ASSERT_TRUE(screen->comparison().has_value()) << text("qvo-stock-error").toStdString();
    const auto before = siteQuantities();
    const auto chosen = choose(1);
    ASSERT_EQ(chosen.size(), 1u);

    // The server applies the publication, its reply comes after the register stopped waiting. The register
    // checks the server's health first: that reply passes.
    proxy.arm(FaultProxy::Fault::Stall, 1, FaultProxy::Requests::Any, 1);
    click("replace-qvo-stock");
    ASSERT_EQ(proxy.faultsFired(), 1) << proxy.connections() << " " << text("qvo-stock-error").toStdString() << " "
                                      << text("qvo-stock-notice").toStdString();
    EXPECT_EQ(text("qvo-stock-error"),
              "Le service Solbury ne répond pas dans le délai prévu. Les caisses restent utilisables si le serveur "
              "local est accessible. Reprenez toute publication avec la même demande.");
    ASSERT_TRUE(screen->pendingRequest().has_value());
    const nlohmann::json request = *screen->pendingRequest();
    EXPECT_EQ(changes(before, siteQuantities()), chosen);
    EXPECT_TRUE(c.session());

    // "Reprendre la demande" sends the same body with the same operation id: the site changes only once.
    click("qvo-stock-resume");
    EXPECT_EQ(text("qvo-stock-notice"), "1 produit(s) mis à jour sur Solbury. Actualisez pour comparer à nouveau.")
        << text("qvo-stock-error").toStdString();
    EXPECT_FALSE(screen->pendingRequest().has_value());
    EXPECT_EQ(changes(before, siteQuantities()), chosen);

    // The reply is lost instead: the register takes the server for lost and ends the session; after a new
    // sign-in the screen opens on the pending card, whose resume changes nothing twice.
    click("compare-qvo-stock");
    const auto second = siteQuantities();
    const auto chosenAgain = choose(1);
    ASSERT_EQ(chosenAgain.size(), 1u);
    // Every reply is lost from the publication on (the client resends on its own, then checks the server),
    // until the register gives the server up.
    proxy.arm(FaultProxy::Fault::DropReply, 100, FaultProxy::Requests::Any, 1);
    click("replace-qvo-stock");
    EXPECT_GE(proxy.faultsFired(), 2);
    EXPECT_FALSE(c.session());
    EXPECT_EQ(changes(second, siteQuantities()), chosenAgain);
    const auto applied = siteQuantities();
    proxy.arm(FaultProxy::Fault::None);

    delete screen.data();
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    open(c);
    ASSERT_TRUE(screen->pendingRequest().has_value());
    click("qvo-stock-resume");
    EXPECT_EQ(text("qvo-stock-notice"), "1 produit(s) mis à jour sur Solbury. Actualisez pour comparer à nouveau.")
        << text("qvo-stock-error").toStdString();
    EXPECT_EQ(siteQuantities(), applied);
}

} // namespace
} // namespace tlr::test
