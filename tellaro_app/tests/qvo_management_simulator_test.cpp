// The store settings pane against the store simulator process: the shop's chat is on after the first save, a
// changed phone is stored, and another country's regions load.

#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "test_support/fault_proxy.h"

#include "tellaro_app/workspace/management/qvo_coupon_editor.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include <QComboBox>
#include <QVBoxLayout>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tlr::test {
namespace {

using nlohmann::json;

// Keeps the host window and the screen where the teardown can reach them, so a test that stops at
// a failed assert still gets both destroyed in the right order. Checks of what was really saved go
// to the simulator's database file, independent of what the client believes.
class ManagementAgainstTheSimulatorTest : public SignInTest {
protected:
    // The screen goes first, while the controller it was built with still exists. Deleting it is
    // harmless if it is already gone, because the QPointer is then null. The host follows with its
    // layout and remaining children, and the base teardown comes last.
    void TearDown() override {
        delete screen.data();
        host.reset();
        // Runs the pending deleteLater() calls for every receiver of this thread now, so that no
        // widget outlives the objects the base teardown releases.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }
    // Opens a new read-only connection per call, so the result is what the simulator process has
    // committed at that moment. A missing row is reported by the expectation, and getColumn then
    // throws, which ends the test instead of parsing nothing.
    json storedShop() const {
        SQLite::Database db(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                            SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT store FROM qvo_store_settings WHERE id=1");
        EXPECT_TRUE(q.executeStep());
        return json::parse(q.getColumn(0).getString());
    }

    // Owns the screen through Qt parentage; the pointer below merely observes it and becomes null
    // when the host deletes it.
    std::unique_ptr<QWidget> host;
    QPointer<QvoManagementScreen> screen;
};

// Follows one save from the form to the database. The second constructor argument of the screen is
// true here, which gives the store editor; the coupon tests below pass false and work with the
// coupon list.
TEST_F(ManagementAgainstTheSimulatorTest, TheFirstSaveTurnsTheChatOnAndRegionsLoadPerCountry) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    screen = new QvoManagementScreen(c, true, host.get());
    layout->addWidget(screen);
    host->show();
    // Loading is asynchronous, so the editor may be used once the data has arrived, nothing is in
    // flight and the editor exists.
    ASSERT_TRUE(waitUntil([this] { return screen->data() && !screen->loading() && screen->editor(); }));
    EXPECT_TRUE(screen->_write());
    EXPECT_EQ(storedShop().at("options").at("live_chat"), false);

    auto* editor = screen->editor();
    // The form is dirty before a field is touched: the stored chat option is still false while the
    // form already proposes it switched on. That is why saving just a new phone number also turns
    // the chat on.
    EXPECT_TRUE(editor->form().dirty());
    editor->form().setField("phone", QStringLiteral("+226 76 00 00 02"));
    awaitTask(editor->_save());
    ASSERT_TRUE(waitUntil([this] { return !screen->loading(); }));
    // The editor is fetched again through the screen after the reload, rather than through the
    // earlier pointer. An empty request means that no save is left waiting for its answer.
    EXPECT_FALSE(screen->editor()->request());
    const json shop = storedShop();
    EXPECT_EQ(shop.at("options").at("live_chat"), true);
    EXPECT_EQ(shop.at("phone"), "+226 76 00 00 02");
    // The city was not edited, so its presence shows that the save did not drop the fields left
    // alone.
    EXPECT_EQ(shop.at("address").at("city"), "Ouagadougou");

    awaitTask(screen->editor()->_countryChanged(QStringLiteral("CI")));
    ASSERT_EQ(screen->editor()->form().states().size(), 2u);
    auto* state = host->findChild<QComboBox*>(QStringLiteral("qvo-store-state"));
    // The box is looked up by object name; the assert stops the test before a null pointer is used
    // if that name changes.
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->itemText(1), QStringLiteral("Abidjan"));
}

// The reply to an applied store save is lost on the way back: the form keeps its request, and sending it again
// gets the first receipt; the shop is changed once.
TEST_F(ManagementAgainstTheSimulatorTest, AStoreSaveWhoseReplyIsLostIsResentUnchangedAndAppliedOnce) {
    using namespace std::chrono_literals;
    // Set before make() is called. The stalled reply then ends in a timeout after 2 seconds
    // instead of holding up the test.
    clientTimeouts = StoreClient::Timeouts{};
    clientTimeouts->solbury = 2'000ms;
    SimulatorRun simulator(path("simulator"));
    // Needs the port of the running simulator, and is destroyed before it. Pairing with the
    // proxy's address below is what sends the client's requests through the proxy.
    FaultProxy proxy(simulator.port());
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                     QString::fromStdString(proxy.url())));
    awaitTask(c.login(simulator.username(), simulator.password()));
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    screen = new QvoManagementScreen(c, true, host.get());
    layout->addWidget(screen);
    host->show();
    ASSERT_TRUE(waitUntil([this] { return screen->data() && !screen->loading() && screen->editor(); }, 20s));
    auto* editor = screen->editor();
    editor->form().setField("phone", QStringLiteral("+226 76 00 00 03"));
    // The simulator applies the save; its reply never reaches the register. The health check passes first.
    proxy.arm(FaultProxy::Fault::Stall, 1, FaultProxy::Requests::Any, 1);
    awaitTask(editor->_save());
    // Exactly one fault must have fired; otherwise the save went through normally and the rest of
    // the test would prove nothing.
    ASSERT_EQ(proxy.faultsFired(), 1);
    ASSERT_TRUE(editor->request().has_value()) << editor->error().value_or(QString()).toStdString();
    // A copy, because the editor drops its request once the second save is confirmed.
    const json held = *editor->request();
    proxy.arm(FaultProxy::Fault::None);
    // Here the two sides disagree: the shop has the new phone, while the editor still holds the
    // save as unanswered.
    EXPECT_EQ(storedShop().at("phone"), "+226 76 00 00 03");
    awaitTask(editor->_save());
    ASSERT_TRUE(waitUntil([this] { return !screen->loading() && screen->editor() && !screen->editor()->request(); },
                          20s));
    SQLite::Database db(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                        SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT revision FROM qvo_store_settings WHERE id=1");
    ASSERT_TRUE(q.executeStep());
    // The table's 2 and the screen's "s2" below are the same revision. Had the resend been taken
    // for a new change, the revision would have moved on.
    EXPECT_EQ(q.getColumn(0).getInt64(), 2);
    EXPECT_EQ(storedShop().at("options").at("live_chat"), true);
    EXPECT_EQ(screen->data()->at("revision"), "s2");
    const std::string request = held.at("operation_id").get<std::string>();
    EXPECT_FALSE(request.empty());
}

// Confirms every question, so a deletion runs without a person at the screen, and answers both
// file choosers as if they were cancelled.
class DeletingPrompts final : public QvoPrompts {
public:
    QCoro::Task<bool> confirm(QvoConfirmation) override { co_return true; }
    QCoro::Task<std::optional<QString>> openFile(QString, QStringList) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> saveFile(QString) override { co_return std::nullopt; }
};

TEST_F(ManagementAgainstTheSimulatorTest, TheCouponListPagesSearchesAndDeletes) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    screen = new QvoManagementScreen(c, false, host.get(), std::make_shared<DeletingPrompts>());
    // Shortens the pause between typing and searching, so the waits below stay brief.
    screen->setSearchDelay(std::chrono::milliseconds(20));
    layout->addWidget(screen);
    host->show();
    const auto idle = [this] {
        return screen->data() && !screen->loading();
    };
    ASSERT_TRUE(waitUntil(idle));
    ASSERT_EQ(screen->coupons().rowCount(), 10);
    screen->next();
    // The second page holds the remaining 4 of 14 coupons, and the cursor list grows to one entry
    // per page reached.
    ASSERT_TRUE(waitUntil([&] { return idle() && screen->coupons().rowCount() == 4; }));
    EXPECT_EQ(screen->cursors().size(), 2u);
    // The screen is still idle until the search delay has passed, so idle alone would succeed at
    // once on the old page. The wait therefore also asks for the single cursor of a restarted list
    // and the 7 matches.
    screen->setSearchText(QStringLiteral("REMISE"));
    ASSERT_TRUE(
        waitUntil([&] { return idle() && screen->cursors().size() == 1 && screen->coupons().rowCount() == 7; }));
    // Copied before the deletion, since row 0 is another coupon afterwards.
    const json first = screen->coupons().row(0);
    awaitTask(screen->_deleteCoupon(first));
    ASSERT_TRUE(waitUntil(idle));
    EXPECT_EQ(screen->coupons().rowCount(), 6);
    EXPECT_NE(screen->coupons().row(0).at("id"), first.at("id"));
}

// The chooser answers with the entries ticked beforehand in a real chooser.
class ChosenDialogs final : public QvoCouponDialogs {
public:
    QCoro::Task<std::optional<std::vector<json>>> select(QPointer<QWidget>, QPointer<StoreController>, QString,
                                                         std::optional<std::vector<json>>,
                                                         std::vector<json>) override {
        co_return chosen;
    }
    // Must be filled before the editor opens its chooser; left empty, it is the answer of a
    // chooser closed without a choice.
    std::optional<std::vector<json>> chosen;
};

TEST_F(ManagementAgainstTheSimulatorTest, ACouponMadeWithThreeFoundProductsIsListedEditedAndDeleted) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    screen = new QvoManagementScreen(c, false, host.get(), std::make_shared<DeletingPrompts>());
    layout->addWidget(screen);
    host->show();
    const auto idle = [this] {
        return screen->data() && !screen->loading();
    };
    ASSERT_TRUE(waitUntil(idle));

    // Three bags found by search, the first page of products having over 200 behind it.
    QPointer<_SelectionDialog> chooser =
        new _SelectionDialog(c, QStringLiteral("Produits inclus"), std::nullopt, {}, host.get());
    chooser->setSearchDelay(std::chrono::milliseconds(10));
    ASSERT_TRUE(waitUntil([&] { return !chooser->loading() && chooser->shown().size() == 20; }));
    EXPECT_TRUE(chooser->cursor());
    chooser->setSearchText(QStringLiteral("sac"));
    // Both the unfiltered and the filtered list fill a page of 20, so the count cannot tell them
    // apart. The title of the sixth row does, and the size test before it keeps the index within
    // bounds.
    ASSERT_TRUE(waitUntil([&] {
        return !chooser->loading() && chooser->shown().size() == 20 &&
               chooser->shown()[5].at("title").get<std::string>().rfind("Sac", 0) == 0;
    }));
    ASSERT_EQ(chooser->shown().size(), 20u);
    // Passing true appends the next page: 20 rows become 23, and the missing cursor marks the end
    // of the results.
    awaitTask(chooser->_load(true));
    EXPECT_EQ(chooser->shown().size(), 23u);
    EXPECT_FALSE(chooser->cursor());
    for (int row = 0; row < 3; ++row) {
        EXPECT_TRUE(chooser->tick(row, true));
    }
    auto dialogs = std::make_shared<ChosenDialogs>();
    // The ticked entries are taken out before the chooser is deleted on the next line.
    dialogs->chosen = chooser->selection();
    delete chooser.data();

    // Id 0 opens the editor on a new coupon; further down the listed id opens it on the stored
    // one.
    QPointer<_CouponEditor> editor = new _CouponEditor(c, 0, dialogs, host.get());
    ASSERT_TRUE(waitUntil([&] { return editor->coupon().has_value(); }));
    editor->setValue("title", QStringLiteral("SACS3"));
    // Typed with a decimal comma; the list below gives the amount back as "12.5".
    editor->setValue("amount", QStringLiteral("12,5"));
    editor->setValue("usage_limit", QStringLiteral("3,5"));
    // Reaches ChosenDialogs::select, which hands over the three products ticked earlier.
    awaitTask(editor->_select("product_ids", "Produits inclus", false));
    EXPECT_EQ(editor->_ids("product_ids").size(), 3u);
    awaitTask(editor->_save());
    EXPECT_EQ(editor->result(), QDialog::Accepted);
    delete editor.data();

    screen->setSearchText(QStringLiteral("SACS3"));
    ASSERT_TRUE(waitUntil([&] { return idle() && screen->coupons().rowCount() == 1; }));
    const json listed = screen->coupons().row(0);
    EXPECT_EQ(listed.at("amount"), "12.5");
    EXPECT_EQ(listed.at("usage_limit"), "3,5");
    EXPECT_EQ(listed.at("product_ids").size(), 3u);

    editor = new _CouponEditor(c, listed.at("id").get<std::int64_t>(), dialogs, host.get());
    ASSERT_TRUE(waitUntil([&] { return editor->coupon().has_value(); }));
    EXPECT_EQ(editor->value("title"), QStringLiteral("SACS3"));
    // The reopened editor starts from stored ids, yet can still show the product's name for them.
    EXPECT_TRUE(editor->nameOf("product_ids", editor->_ids("product_ids")[0]).startsWith(QStringLiteral("Sac")));
    editor->setValue("amount", QStringLiteral("15"));
    awaitTask(editor->_save());
    EXPECT_EQ(editor->result(), QDialog::Accepted);
    delete editor.data();
    // This editor was opened beside the screen, so the list is reloaded explicitly to see the new
    // amount.
    awaitTask(screen->_load(true));
    ASSERT_TRUE(waitUntil(idle));
    ASSERT_EQ(screen->coupons().rowCount(), 1);
    EXPECT_EQ(screen->coupons().row(0).at("amount"), "15");

    awaitTask(screen->_deleteCoupon(screen->coupons().row(0)));
    ASSERT_TRUE(waitUntil(idle));
    EXPECT_EQ(screen->coupons().rowCount(), 0);
}

} // namespace
} // namespace tlr::test
