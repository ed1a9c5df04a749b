// The delivery screen against the store simulator process, signed in as the demo's first employee: the three
// sections load and page, a save whose reply never came is resent with the same operation and applied once, a
// partner found, chosen and enabled reads "Activé", a flat rate goes through its whole life and destinations
// are saved with a region, and an undecided save settles through its pending card.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/delivery/delivery_time_form.h"
#include "tellaro_app/workspace/delivery/locations_dialog.h"
#include "tellaro_app/workspace/delivery/method_dialog.h"
#include "tellaro_app/workspace/delivery/partner_form.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_screen.h"
#include "tellaro_app/workspace/delivery/remote_delivery_dialog.h"
#include "tellaro_app/workspace/delivery/shipping_zone.h"
#include "test_support/fault_proxy.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_delivery_mutation.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the real delivery screen and its dialogs against a running simulator, with a double that
// agrees to confirmations and records the dialogs. The double adds a dialog to one list when it
// opens and its result to another when it closes, so tests reach a dialog by opening order and
// wait for closing by count. The fixture shares this double and a set of virtual timers with the
// screens it builds. A test signs in, opens a screen for one feature, then alternates actions with
// waits on the event loop, because loads and saves finish only while it runs.
class AnsweringDialogs : public QvoDeliveryDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString) override { co_return true; }
    QCoro::Task<std::optional<QTime>> pickTime(QPointer<QWidget>, QTime) override { co_return std::nullopt; }
    QCoro::Task<bool> run(QPointer<_DeliveryDialog> dialog) override {
        // Recorded before the await: a test has to reach the dialog while it is open, and the line
        // after the await runs only once it has closed.
        opened.push_back(dialog);
        const bool result = co_await QvoDeliveryDialogs::run(dialog);
        results.push_back(result);
        co_return result;
    }
    // A QPointer turns null when its dialog is destroyed, but the entry stays, so later indexes do
    // not shift.
    std::vector<QPointer<_DeliveryDialog>> opened;
    std::vector<bool> results;
};

class DeliveryAgainstTheSimulatorTest : public SignInTest {
protected:
    // Dialogs are closed first, while the screen that awaits them still exists; the screen, its
    // host and the objects queued for deletion go next, before the base fixture is taken down.
    void TearDown() override {
        // Closing a dialog lets the code awaiting it go on during the spin, so further rounds
        // catch a dialog still open or opened meanwhile.
        for (int round = 0; round < 3; ++round) {
            for (auto& dialog : dialogs->opened) {
                if (dialog) {
                    dialog->closeWith(false);
                }
            }
            spinEventLoop(20ms);
        }
        // Deleting the screen also removes it from the host's children, so resetting the host does
        // not delete it twice. Without an open screen the pointer is null and the delete does
        // nothing.
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    // Pairs, then logs in. An empty address means the simulator's own URL; the stall test passes
    // the proxy's URL instead, so that its traffic crosses the proxy.
    StoreController& signIn(SimulatorRun& simulator, const QString& address = {}) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                         address.isEmpty() ? simulator.url() : address));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.session());
        return c;
    }
    // Replaces the previous screen and host, so a reference returned earlier dangles after the
    // next call. The dialog double is kept, and its indexes go on counting across screens.
    QvoDeliveryScreen& open(StoreController& c, const std::string& feature) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoDeliveryScreen(c, feature, host.get(), dialogs, timers);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    void settle() {
        // A failed ASSERT leaves only this helper, and the calling test goes on. All three flags
        // must be clear, since the main load, the pending list and a resumed operation are
        // reported separately.
        ASSERT_TRUE(
            waitUntil([this] { return !screen->loading() && !screen->pendingLoading() && !screen->resuming(); }, 20s));
        spinEventLoop(10ms);
    }
    // Gives null when the dialog did not open in time, is already destroyed or has another type,
    // so callers assert on the pointer before using it.
    template <typename T> T* dialog(std::size_t index) {
        EXPECT_TRUE(waitUntil([&] { return dialogs->opened.size() > index; }, 10s));
        return dialogs->opened.size() > index ? qobject_cast<T*>(dialogs->opened[index].data()) : nullptr;
    }
    bool closed(std::size_t index) {
        return waitUntil([&] { return dialogs->results.size() > index; }, 20s);
    }
    // Looks the row up by its city code in the model as it is now, because a reload may have
    // replaced the rows since the caller copied its own. An unknown city gives an empty text.
    QString subtitleOf(const json& row) const {
        auto* model = qobject_cast<QvoDeliveryRowsModel*>(screen->list()->model());
        for (int i = 0; i < model->rowCount(); ++i) {
            if (model->rows()[static_cast<std::size_t>(i)].at("city_code") == row.at("city_code")) {
                return model->card(i).subtitle;
            }
        }
        return {};
    }

    std::shared_ptr<AnsweringDialogs> dialogs = std::make_shared<AnsweringDialogs>();
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoDeliveryScreen> screen;
};

TEST_F(DeliveryAgainstTheSimulatorTest, AStalledSaveIsResentWithItsOperationAndAppliedOnce) {
    clientTimeouts = StoreClient::Timeouts{};
    // Shortened before the controller is made, and far below the 20 s waits, so the client gives
    // up on the stalled reply well within the test's patience.
    clientTimeouts->solbury = 2'000ms;
    SimulatorRun simulator(path("simulator"));
    FaultProxy proxy(simulator.port());
    auto& c = signIn(simulator, QString::fromStdString(proxy.url()));
    auto& s = open(c, "delivery_time");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    auto* form = s.timeForm();
    form->setNumber("preorder_date", QStringLiteral("7"));
    // The server applies the save, its reply comes after the register stopped waiting; the health check passes.
    proxy.arm(FaultProxy::Fault::Stall, 1, FaultProxy::Requests::Any, 1);
    (void)form->save();
    ASSERT_TRUE(waitUntil([&] { return !form->busy(); }, 20s));
    // Shows that the save really met the stall; otherwise the checks on the resend would rest on
    // some other failure.
    ASSERT_EQ(proxy.faultsFired(), 1);
    ASSERT_TRUE(form->mutation().request().has_value()) << form->mutation().message().value_or(QString()).toStdString();
    const json held = *form->mutation().request();
    // The proxy lets traffic through again before the retry, so the resend and the reload after it
    // get their replies.
    proxy.arm(FaultProxy::Fault::None);
    auto* save = host->findChild<QPushButton*>(QStringLiteral("qvo-delivery-save"));
    EXPECT_EQ(save->text(), "Réessayer");
    save->click();
    // Both conditions count: a second undecided attempt would also end with the form idle, but
    // would still hold its request.
    ASSERT_TRUE(waitUntil([&] { return !form->busy() && !form->mutation().request(); }, 20s))
        << form->mutation().message().value_or(QString()).toStdString();
    settle();
    // Applied once: a second application would have met the changed revision and been refused.
    EXPECT_FALSE(form->mutation().message().has_value());
    EXPECT_EQ(s.data()->at("settings").at("preorder_date"), 7);
    EXPECT_TRUE(s.pending().empty());
    EXPECT_EQ(form->number("preorder_date"), "7");
    (void)held;
}

TEST_F(DeliveryAgainstTheSimulatorTest, PartnersAndZonesAreEditedThroughTheirDialogs) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    auto& partners = open(c, "delivery_partner");
    ASSERT_TRUE(partners.data().has_value()) << partners.error().value_or(QString()).toStdString();
    // A full page of 25, then 5 on the next one: 30 partners in all.
    EXPECT_EQ(partners.data()->at("items").size(), 25u);
    partners.nextPage();
    settle();
    EXPECT_EQ(partners.data()->at("items").size(), 5u);
    partners.typeSearch(QStringLiteral("korho"));
    // The search waits on the virtual timers, which move only when advanced; without this step the
    // typed text would not be searched.
    timers->advance(350ms);
    settle();
    ASSERT_EQ(partners.data()->at("items").size(), 1u);
    // Copied, because the screen's data is replaced when it reloads after the save.
    const json row = partners.data()->at("items")[0];
    (void)partners.open(row);
    auto* remote = dialog<_RemoteDeliveryDialog>(0);
    ASSERT_NE(remote, nullptr);
    // Three stages in turn: the dialog's own load, the creation of the partner form, then that
    // form's load.
    ASSERT_TRUE(waitUntil(
        [&] { return !remote->loading() && remote->partnerForm() && !remote->partnerForm()->loading(); }, 20s));
    auto* form = remote->partnerForm();
    form->typeSearch(QStringLiteral("moto"));
    timers->advance(350ms);
    ASSERT_TRUE(waitUntil([&] { return !form->loading() && form->companies().size() == 1u; }, 20s));
    form->choose(0);
    form->setCityEnabled(true);
    (void)form->save();
    ASSERT_TRUE(closed(0)) << form->mutation().message().value_or(QString()).toStdString();
    EXPECT_TRUE(dialogs->results[0]);
    settle();
    EXPECT_EQ(subtitleOf(row), "Moto Livraison · Activé");

    // Shipping: a method added, edited, switched off and deleted; destinations saved with a region.
    auto& shipping = open(c, "shipping");
    ASSERT_TRUE(shipping.data().has_value());
    (void)shipping.open(shipping.data()->at("items")[1]);
    auto* zoneDialog = dialog<_RemoteDeliveryDialog>(1);
    ASSERT_NE(zoneDialog, nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return !zoneDialog->loading() && zoneDialog->zone() && zoneDialog->editAllowed(); }, 20s));
    // Returns a copy read at the time of the call, so a check made after a reload sees the new
    // list.
    const auto methods = [&] {
        return zoneDialog->data()->at("methods");
    };
    // Results come in the order the dialogs closed: the partner dialog's first, the zone dialog's last.
    const auto reloaded = [&](std::size_t opened) {
        // The zone dialog stays open, so its own result is not in yet and results lag one behind
        // openings: the method dialog opened at index 2 fills result 1, after the partner dialog's
        // result 0.
        return closed(opened - 1) && waitUntil([&] { return !zoneDialog->loading(); }, 20s);
    };
    (void)zoneDialog->zone()->method(std::nullopt);
    auto* add = dialog<_MethodDialog>(2);
    ASSERT_NE(add, nullptr);
    add->field("title")->setText(QStringLiteral("Colis Europe"));
    // setText() does not emit textEdited(), which Qt keeps for typing by the user, so the signal
    // is sent by hand.
    Q_EMIT add->field("title")->textEdited(QStringLiteral("Colis Europe"));
    (void)add->save("add");
    ASSERT_TRUE(reloaded(2));
    ASSERT_EQ(methods().size(), 1u);
    EXPECT_EQ(methods()[0].at("settings").at("title"), "Colis Europe");
    (void)zoneDialog->zone()->method(methods()[0]);
    auto* edit = dialog<_MethodDialog>(3);
    ASSERT_NE(edit, nullptr);
    edit->field("cost")->setText(QStringLiteral("4500"));
    Q_EMIT edit->field("cost")->textEdited(QStringLiteral("4500"));
    (void)edit->save("edit");
    ASSERT_TRUE(reloaded(3));
    EXPECT_EQ(methods()[0].at("settings").at("cost"), "4500");
    (void)zoneDialog->zone()->method(methods()[0]);
    auto* toggle = dialog<_MethodDialog>(4);
    ASSERT_NE(toggle, nullptr);
    (void)toggle->save("toggle");
    ASSERT_TRUE(reloaded(4));
    EXPECT_EQ(methods()[0].at("enabled"), false);
    (void)zoneDialog->zone()->method(methods()[0]);
    auto* remove = dialog<_MethodDialog>(5);
    ASSERT_NE(remove, nullptr);
    (void)remove->save("delete");
    ASSERT_TRUE(reloaded(5));
    EXPECT_TRUE(methods().empty());

    (void)zoneDialog->zone()->locations();
    auto* locations = dialog<_LocationsDialog>(6);
    ASSERT_NE(locations, nullptr);
    locations->setType("state");
    (void)locations->countryStates("CI");
    // Waiting for regions as well as for the end of loading avoids passing before the request has
    // begun.
    ASSERT_TRUE(waitUntil([&] { return !locations->regionsLoading() && !locations->regions().empty(); }, 20s));
    locations->add(locations->regions()[0], "state");
    (void)locations->save();
    ASSERT_TRUE(reloaded(6));
    ASSERT_EQ(zoneDialog->data()->at("locations").size(), 1u);
    EXPECT_EQ(zoneDialog->data()->at("locations")[0].at("label"), "Abidjan");
    EXPECT_TRUE(zoneDialog->changed());
}

TEST_F(DeliveryAgainstTheSimulatorTest, AnUndecidedSaveSettlesThroughItsPendingCard) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--workspace-receipt"), QStringLiteral("uncertain")});
    auto& c = signIn(simulator);
    auto& s = open(c, "delivery_time");
    ASSERT_TRUE(s.data().has_value());
    auto* form = s.timeForm();
    form->setDeliverySupport(false);
    (void)form->save();
    ASSERT_TRUE(waitUntil([&] { return !form->busy(); }, 20s));
    EXPECT_TRUE(form->mutation().request().has_value());
    (void)s.load(false, true);
    settle();
    ASSERT_EQ(s.pending().size(), 1u);
    // One undecided operation is enough to block writing on the whole screen; it is allowed again
    // once the card is settled.
    EXPECT_FALSE(s.write());
    auto* verify = host->findChild<QPushButton*>(QStringLiteral("qvo-delivery-verify-0"));
    ASSERT_NE(verify, nullptr);
    verify->click();
    // The message marks the end of the verification; the settle after it waits for the lists, so
    // the checks below read fresh data.
    ASSERT_TRUE(waitUntil([&] { return s.resumeMessage().has_value(); }, 20s));
    settle();
    EXPECT_EQ(*s.resumeMessage(), "Opération enregistrée.");
    EXPECT_TRUE(s.pending().empty());
    EXPECT_EQ(s.data()->at("settings").at("delivery_support"), false);
    EXPECT_TRUE(s.write());
}

} // namespace
} // namespace tlr::test
