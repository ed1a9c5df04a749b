// The owner's further registers as a new shop lives them, against the store simulator process, each
// workstation with its own folder and its own entries in the machine's Secret Service: the owner creates an
// account and its pairing code on the register accounts page, a second workstation pairs with it, each sells,
// the owner reads both sales (and a detail) in the register sales journal, and unpairs the workstation.

#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "widget_input.h"

#include "tellaro_app/screens/registers/register_accounts_screen.h"
#include "tellaro_app/screens/registers/register_owner_confirmation.h"
#include "tellaro_app/screens/registers/register_sales_screen.h"
#include "tellaro_controller/secure_storage.h"
#include "test_support/screen_test.h"
#include "tlr_contracts/crypto.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

namespace tlr::test {
namespace {

// Two store controllers run in this one process and meet only through the simulator, so what the
// counter sells can reach the owner's screens only by way of the server. The fixture opens each
// workstation, lends the owner's controller to the screens and takes everything down in dependency
// order. The test is one chain: the code shown to the owner pairs the counter, the counter's
// receipt number is looked up in the journal, and the device list read after the sales drives the
// unpairing. The screens load asynchronously, so their state is polled with waitUntil before it is
// read.
const tlr::test::ScreenShots artifacts("registers");

// Hidden instances are skipped: the test confirms twice, and a first dialog that is closed but not
// yet deleted must not be taken for the second. Null while none is visible, which confirmWith uses
// as its polling condition.
RegisterOwnerConfirmation* shownConfirmation() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<RegisterOwnerConfirmation*>(widget); found && found->isVisible()) {
            return found;
        }
    }
    return nullptr;
}

// One workstation: its folder, its keyring service and its controller.
struct Workstation {
    QString folder;
    QString service;
    // Shared with the controller, so the entries can still be listed and removed once the
    // controller is gone.
    std::shared_ptr<SecureStorage> storage;
    // Null until open() has run; a skipped test leaves both workstations that way, hence the
    // checks in TearDown.
    std::unique_ptr<StoreController> controller;
};

class OwnerRegistersOnTheSimulatorTest : public SignInTest {
protected:
    // Order matters: dialogs and screens go first because they work on the owner's controller,
    // then each controller, its local store and its keyring entries, and last the base fixture.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) != nullptr) {
                // Deletion is only posted here, so a dialog that owns another one in this list
                // cannot leave a dangling pointer while the loop runs.
                widget->deleteLater();
            }
        }
        accounts.reset();
        sales.reset();
        settleEvents();
        for (Workstation* station : {&owner, &counter}) {
            if (station->controller) {
                // The handle is taken while the controller still exists, then closed once the
                // controller has let go of it. Waiting for the close keeps it from running on into
                // the base teardown.
                const auto store = station->controller->localStore();
                station->controller.reset();
                if (store) {
                    awaitTask(store->close());
                }
            }
            // What this run wrote in the machine's store goes with it.
            if (station->storage) {
                // A keyring error is swallowed, so it neither fails a finished test nor keeps the
                // next workstation from being cleaned up.
                try {
                    for (const auto& [key, value] : awaitTask(station->storage->readAll())) {
                        awaitTask(station->storage->remove(key));
                    }
                } catch (...) {
                }
            }
        }
        settleEvents();
        SignInTest::TearDown();
    }

    // Call it once per workstation. The returned reference stays valid until TearDown resets the
    // controller, and initialize() has finished by then, so the caller can pair at once.
    StoreController& open(Workstation& station, const QString& name) {
        station.folder = path(name);
        QDir().mkpath(station.folder);
        // Six random bytes give twelve hex digits, so the two workstations, and runs sharing one
        // keyring, do not read or delete each other's entries.
        station.service =
            QStringLiteral("tellaro-test-") + QString::fromStdString(crypto::toHex(crypto::randomBytes(6)));
        station.storage = systemSecureStorage(station.service);
        StoreControllerServices s = services();
        s.secureStorage = station.storage;
        // The folder is captured by value, so the callback does not depend on the Workstation
        // object.
        s.supportDirectory = [dir = station.folder] {
            return dir;
        };
        station.controller = std::make_unique<StoreController>(std::move(s));
        awaitTask(station.controller->initialize());
        return *station.controller;
    }

    static nlohmann::json saleLine(const StoreController& c) {
        for (const auto& productRow : c.catalog()) {
            const nlohmann::json product = productRow.json();
            // Quantities are in thousandths: at least 10 units must be in stock and 2 are sold.
            // Both registers may pick the same product, which still leaves 10 - 2 - 2 = 6. A
            // missing physical_milli counts as 0 and rules the product out.
            if (product.value("track_units", false) == false && product.value("quantity_scale", 0) == 0 &&
                product.value("physical_milli", 0) >= 10'000) {
                return {{"variant_id", product.at("variant_id")}, {"quantity_milli", 2000}};
            }
        }
        // A non-fatal failure, because the ASSERT macros can only be used in functions returning
        // void.
        ADD_FAILURE() << "no product to sell";
        return nlohmann::json::object();
    }

    // Confirms the dialog on screen with the owner's password; false when none showed.
    static bool confirmWith(const QString& password) {
        RegisterOwnerConfirmation* confirmation = nullptr;
        if (!waitUntil([&] { return (confirmation = shownConfirmation()) != nullptr; })) {
            return false;
        }
        confirmation->findChild<QLineEdit*>(QStringLiteral("owner-password"))->setText(password);
        // True means the button was pressed, not that the password was accepted; callers wait for
        // the effect themselves.
        confirmation->findChild<QPushButton*>(QStringLiteral("owner-confirm"))->click();
        return true;
    }

    Workstation owner;
    Workstation counter;
    // The screens are members rather than locals so that a failed ASSERT, which leaves the test
    // body early, still lets TearDown destroy them before the controller.
    std::unique_ptr<RegisterAccountsScreen> accounts;
    std::unique_ptr<RegisterSalesScreen> sales;
};

TEST_F(OwnerRegistersOnTheSimulatorTest, ANewOwnerAddsARegisterReadsItsSalesAndUnpairsIt) {
    // The Secret Service is reached over the session bus. The check comes before any workstation
    // is opened, so a skipped run leaves nothing to clean.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no session bus: run through scripts/test.sh (or scripts/with-services.sh)";
    }
    SimulatorRun simulator(path("simulator"));
    StoreController& main = open(owner, QStringLiteral("main-pc"));
    awaitTask(main.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(main.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(main.session());
    awaitTask(main.refresh(true));
    ASSERT_TRUE(main.canManageRegisters());

    // The account, made in the account dialog of the register accounts page.
    accounts = std::make_unique<RegisterAccountsScreen>(main);
    accounts->resize(900, 900);
    accounts->show();
    ASSERT_TRUE(waitUntil([&] { return !accounts->loading(); }));
    RegisterAccountDialog* dialog = accounts->edit();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>(QStringLiteral("register-account-name"))->setText(QStringLiteral("Comptoir"));
    dialog->findChild<QLineEdit*>(QStringLiteral("register-account-username"))->setText(QStringLiteral("comptoir"));
    dialog->findChild<QLineEdit*>(QStringLiteral("register-account-password"))->setText(QStringLiteral("abcdefghijkl"));
    auto* sells = dialog->findChild<QCheckBox*>(QStringLiteral("register-account-permission-sales.record"));
    ASSERT_NE(sells, nullptr);
    // A blind click would clear a box that is ticked by default. The counter's sale is recorded
    // under this account.
    if (!sells->isChecked()) {
        sells->click();
    }
    dialog->findChild<QPushButton*>(QStringLiteral("register-account-save"))->click();
    // Loading may still be false just after the click, so the new row is awaited too. The count of
    // one leaves no room for the owner's own workstation in this list.
    ASSERT_TRUE(waitUntil([&] { return !accounts->loading() && accounts->registers().size() == 1; }));
    const nlohmann::json account = accounts->registers().front();

    // Its pairing code, behind the owner's password.
    ASSERT_NE(accounts->manageDevice(account), nullptr);
    ASSERT_TRUE(confirmWith(simulator.password()));
    ASSERT_TRUE(waitUntil([&] { return accounts->codeDialog() != nullptr; }));
    // The text is copied out before the dialog is closed, as the label may not outlive it.
    const QString code = accounts->codeDialog()->findChild<QLabel*>(QStringLiteral("register-code"))->text();
    ASSERT_FALSE(code.isEmpty());
    accounts->codeDialog()->close();
    settleEvents();

    // The second workstation, in its own folder and keyring, pairs with that code and signs in.
    StoreController& second = open(counter, QStringLiteral("counter-pc"));
    awaitTask(second.pair(code, QStringLiteral("Poste 2"), simulator.pin(), simulator.url()));
    awaitTask(second.login(QStringLiteral("comptoir"), QStringLiteral("abcdefghijkl")));
    ASSERT_TRUE(second.session());
    EXPECT_NE(second.deviceId(), main.deviceId());
    EXPECT_TRUE(awaitTask(counter.storage->read(StoreController::connectionKey)).has_value())
        << "the record lives in the machine's own store";

    // A sale on each, pushed.
    awaitTask(main.refresh(true));
    awaitTask(second.refresh(true));
    const nlohmann::json mainSale = awaitTask(main.recordSale(
        nlohmann::json::array({saleLine(main)}), QStringLiteral("cash"), 1'000'000, QStringLiteral("Awa"), {}, false));
    const nlohmann::json counterSale =
        awaitTask(second.recordSale(nlohmann::json::array({saleLine(second)}), QStringLiteral("cash"), 1'000'000,
                                    QStringLiteral("Issa"), {}, false));
    awaitTask(main.refresh(true));
    awaitTask(second.refresh(true));
    // Nothing may be left waiting on either side before the journal opens, since the counter's
    // sale has to come from the server.
    EXPECT_EQ(main.pendingCount(), 0);
    EXPECT_EQ(second.pendingCount(), 0);

    // Both in the journal of the registers, each under its register, and the counter's detail.
    sales = std::make_unique<RegisterSalesScreen>(main);
    sales->resize(1100, 760);
    sales->show();
    ASSERT_TRUE(waitUntil([&] { return !sales->loading(); }));
    ASSERT_FALSE(sales->error().has_value()) << sales->error()->toStdString();
    std::map<std::string, std::string> registerOf;
    for (const auto& item : sales->model().items()) {
        registerOf[item.value("receipt_number", "")] = item.value("register_name", "");
    }
    // Keyed by receipt number, so two entries here prove two distinct receipts, not merely two
    // rows.
    ASSERT_EQ(registerOf.size(), 2u);
    EXPECT_EQ(registerOf[counterSale.at("receipt_number").get<std::string>()], "Comptoir");
    // Uses count because operator[] would insert an empty entry for a missing receipt instead of
    // reporting it.
    EXPECT_EQ(registerOf.count(mainSale.at("receipt_number").get<std::string>()), 1u);
    int counterRow = -1;
    for (int row = 0; row < sales->model().rowCount(); ++row) {
        if (sales->model().item(row).value("register_name", "") == "Comptoir") {
            counterRow = row;
        }
    }
    auto* list = sales->findChild<QListView*>(QStringLiteral("register-sales-list"));
    // Item views receive mouse events on their viewport, and visualRect is given in viewport
    // coordinates.
    mouseClick(list->viewport(), list->visualRect(sales->model().index(counterRow)).center());
    ASSERT_TRUE(waitUntil([&] { return sales->detail() != nullptr; }));
    EXPECT_EQ(sales->detail()->findChild<QLabel*>(QStringLiteral("register-sale-title"))->text(),
              QString::fromStdString(counterSale.at("receipt_number").get<std::string>()));
    auto* quantity = sales->detail()->findChild<QLabel*>(QStringLiteral("register-sale-line-quantity"));
    ASSERT_NE(quantity, nullptr);
    // The 2000 thousandths sold read as 2.0; only the start is compared.
    EXPECT_TRUE(quantity->text().startsWith(QStringLiteral("2.0"))) << quantity->text().toStdString();
    settleEvents();
    EXPECT_TRUE(sales->grab().save(artifacts.folder() + QStringLiteral("/register-sales-simulator-fr.png")));
    sales->detail()->close();
    settleEvents();

    // "Dissocier ce poste": the workstation goes, said only after the list came back.
    QStringList messages;
    QObject::connect(accounts.get(), &RegisterAccountsScreen::messageShown, accounts.get(),
                     [&](const QString& m) { messages << m; });
    (void)accounts->load();
    // The list held so far dates from before the counter paired, so it is loaded again to get the
    // device.
    ASSERT_TRUE(waitUntil([&] { return !accounts->loading(); }));
    const nlohmann::json paired = accounts->registers().front();
    ASSERT_EQ(paired.value("paired", false), true);
    const auto devices = registerDevices(paired);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_NE(accounts->manageDevice(paired, devices.front()), nullptr);
    ASSERT_TRUE(confirmWith(simulator.password()));
    ASSERT_TRUE(waitUntil([&] { return messages.contains(QStringLiteral("Poste dissocié.")); }));
    // Read without another wait, because the message comes after the reloaded list. The default of
    // true makes a missing field fail.
    EXPECT_EQ(accounts->registers().front().value("paired", true), false);
}

} // namespace
} // namespace tlr::test
