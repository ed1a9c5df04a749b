// A shop of 100 000 products more than the demo's, served by the store simulator process: the register pairs,
// signs in and receives the whole catalogue; a product found by the sale screen's search is sold; the next
// refresh round writes nothing and leaves the lists as they were.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QVBoxLayout>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

namespace tlr {
namespace {

using test::awaitTask;

// Each step moves the whole catalogue (a refresh round pages all of it again): generous under the sanitizers.
constexpr auto kStep = std::chrono::minutes(10);

// Prints how long each step took since the one before, so that a slow run says where its time went.
class Phases {
public:
    Phases() { _clock.start(); }
    void done(const char* step) {
        const qint64 now = _clock.elapsed();
        std::printf("[phase] %-36s %7.1f s (at %7.1f s)\n", step, double(now - _last) / 1000.0, double(now) / 1000.0);
        std::fflush(stdout);
        _last = now;
    }

private:
    QElapsedTimer _clock;
    qint64 _last = 0;
};

class CountingDialogs final : public SaleDialogs {
public:
    void showReceipt(QPointer<QWidget> window, nlohmann::json document, QString shopName,
                     std::optional<nlohmann::json> platformShop, int paperWidth) override {
        receipts.push_back(document);
        SaleDialogs::showReceipt(window, std::move(document), std::move(shopName), std::move(platformShop), paperWidth);
    }
    std::vector<nlohmann::json> receipts;
};

class LargeCatalogueTest : public test::SignInTest {
protected:
    std::int64_t shopCount(const char* sql, const std::string& bound = {}) {
        SQLite::Database shop(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                              SQLite::OPEN_READONLY);
        SQLite::Statement q(shop, sql);
        if (!bound.empty()) {
            q.bind(1, bound);
        }
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
    // Rows the register's journal connection has written since it opened.
    std::int64_t journalChanges(StoreController& c) {
        return awaitTask(c.localStore()->run(
            [](SQLite::Database& db) { return db.execAndGet("SELECT total_changes()").getInt64(); }));
    }
};

TEST_F(LargeCatalogueTest,
       AHundredThousandProductsArriveWholeAProductFoundBySearchIsSoldAndTheNextRoundChangesNothing) {
    constexpr int kExtra = 100'000;
    Phases phases;
    test::SimulatorRun simulator(path("simulator"), {QStringLiteral("--extra-products"), QString::number(kExtra)});
    phases.done("simulator started");
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()), kStep);
    ASSERT_TRUE(c.session());

    // The whole catalogue, every product once: no page limit cuts a catalogue that moves on.
    const auto products = static_cast<std::size_t>(shopCount("SELECT count(*) FROM products"));
    ASSERT_GT(products, static_cast<std::size_t>(kExtra));
    ASSERT_TRUE(test::waitUntil([&c, products] { return c.catalog().size() == products; }, kStep))
        << c.catalog().size() << " of " << products << " products; " << c.error().value_or(QString()).toStdString();
    phases.done("paired, signed in, catalogue whole");
    // Read from each row's typed members: a tree of every product would cost this run more than the catalogue's
    // own arrival under the sanitizers.
    std::set<std::string_view> variants;
    std::size_t textIds = 0;
    for (const auto& product : c.catalog()) {
        textIds += product.hasVariantId() ? 1 : 0;
        variants.insert(product.variantId());
    }
    EXPECT_EQ(textIds, products);
    EXPECT_EQ(variants.size(), products);
    EXPECT_FALSE(c.error().has_value()) << c.error()->toStdString();
    phases.done("catalogue checked");

    auto dialogs = std::make_shared<CountingDialogs>();
    QWidget host;
    host.resize(1366, 768);
    auto* layout = new QVBoxLayout(&host);
    auto* screen = new PosScreen(c, true, false, dialogs, &host);
    layout->addWidget(screen);
    host.show();
    auto* grid = host.findChild<CatalogProductView*>();
    ASSERT_NE(grid, nullptr);
    auto* search = host.findChild<QLineEdit*>(QStringLiteral("posSearch"));
    ASSERT_NE(search, nullptr);
    search->setText(QStringLiteral("article 99999"));
    Q_EMIT search->textEdited(search->text());
    ASSERT_EQ(grid->model()->rowCount(), 1);
    const auto* model = qobject_cast<const CatalogProductModel*>(grid->model());
    ASSERT_NE(model, nullptr);
    const nlohmann::json found = model->productAt(0)->json();
    ASSERT_EQ(found.at("name"), "Article 99999");

    ASSERT_TRUE(screen->addQuantity(found, 1000));
    host.findChild<QLineEdit*>(QStringLiteral("pos-customer-name"))->setText(QStringLiteral("Awa Traoré"));
    awaitTask(screen->checkout(), kStep);
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(c.pendingCount(), 0);
    EXPECT_EQ(shopCount("SELECT count(*) FROM events WHERE device_id=?", c.deviceId().toStdString()), 1);
    phases.done("found by search and sold");

    // A round that brings nothing new: the whole catalogue is read from the server again, and nothing is written
    // to the journal or changes in the lists the screens show.
    awaitTask(c.refresh(true), kStep);
    phases.done("round after the sale");
    const std::int64_t written = journalChanges(c);
    const std::int64_t revision = c.localRevision();
    const int rows = grid->model()->rowCount();
    awaitTask(c.refresh(true), kStep);
    phases.done("unchanged round");
    EXPECT_EQ(journalChanges(c), written);
    EXPECT_EQ(c.localRevision(), revision);
    EXPECT_EQ(grid->model()->rowCount(), rows);
    EXPECT_TRUE(search->text().isEmpty()) << "the search is emptied after a sale";
    EXPECT_FALSE(c.error().has_value()) << c.error()->toStdString();
    delete screen;
}

} // namespace
} // namespace tlr
