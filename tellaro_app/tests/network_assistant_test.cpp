// The network assistant of the main PC: its reading, steps and result card against a simulated Windows
// PowerShell, with the register on the store simulator. Screenshots land in <build>/artifacts/network.

#include "network_screens_fixture.h"

#include "tellaro_app/base/network/network_assistant.h"
#include "tellaro_app/screens/settings/settings_screen.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

using namespace tlr;
using namespace tlr::test;
using nlohmann::json;

namespace {

// Owns one assistant at a time and drives it as a user would, by the object names of its widgets.
// The tests set what Windows will answer (inspection, powershell, environment) before open(),
// since the dialog takes its reading as it opens.
class NetworkAssistantTest : public NetworkScreensTest {
protected:
    void TearDown() override {
        // The dialog was built on the fixture's controller, so it goes before the base class takes
        // its own parts down.
        assistant.reset();
        NetworkScreensTest::TearDown();
    }

    // Each call destroys the dialog before it, so a reference returned by an earlier open() must
    // not be used afterwards. The tests that open several times take the new reference, or go
    // through the assistant member, which is the current one.
    NetworkAssistant& open(StoreController& c) {
        assistant.reset();
        assistant = std::make_unique<NetworkAssistant>(c);
        // The unique_ptr owns the dialog. Were it to delete itself on close, a test could not ask
        // afterwards whether it is still visible, and the pointer would delete it a second time.
        assistant->setAttribute(Qt::WA_DeleteOnClose, false);
        assistant->show();
        // An EXPECT, as a fatal ASSERT cannot be used in a function that returns a value. A
        // reading that does not end is therefore reported here, and the test goes on with the
        // dialog as it is.
        EXPECT_TRUE(waitUntil([this] { return !assistant->reading(); }));
        settleEvents();
        return *assistant;
    }

    // Searches the current dialog and gives null for an unknown name or a widget of another type.
    // Most callers dereference the result at once, so the name and the type asked for must match
    // the dialog.
    template <typename T> T* find(const char* name) const {
        return assistant->findChild<T*>(QString::fromLatin1(name));
    }
    // Asks whether the widget would show if the assistant did, so a hidden step counts as hidden
    // whatever the state of the window itself. A missing widget also counts as not shown: an
    // EXPECT_FALSE on a misspelt name would pass.
    bool shown(const char* name) const {
        auto* widget = find<QWidget>(name);
        return widget != nullptr && widget->isVisibleTo(assistant.get());
    }
    // The label must exist. A hidden label gives its text too, so shown() is the check for
    // visibility.
    QString text(const char* name) const { return find<QLabel>(name)->text(); }

    // A LAN adapter at 192.168.50.5/24 and a second, unsupported one (Wi-Fi).
    static json lanInspection(json firstExtra = json::object()) {
        // The Wi-Fi is listed second on purpose: the tests pick it in the combo box by index 1 and
        // replace it through adapters[1].
        json wifi = adapterJson(2, {addressJson("10.0.0.7", 24, "Preferred", "Dhcp")},
                                {{"name", "Wi-Fi"}, {"supported", false}, {"reason", "network_wifi_unsupported"}});
        json lan = adapterJson(1, {addressJson("192.168.50.5", 24)},
                               {{"gateways", json::array({{{"address", "192.168.50.254"}}})},
                                {"dns", json::array({"192.168.50.254"})},
                                {"mac", "00-1A-2B-3C-4D-5E"}});
        // The extra members are laid over the LAN adapter last, so they win over the values above:
        // passing {"mac", "x"} replaces the address, and a member it lacks is added.
        for (auto it = firstExtra.begin(); it != firstExtra.end(); ++it) {
            lan[it.key()] = it.value();
        }
        return inspectionJson(json::array({lan, wifi}));
    }

    // Types 192.168.50.1, ticks the reservation, reviews and applies; the request is pending once done.
    void applyStatic(NetworkAssistant& dialog) {
        find<QLineEdit>("network-ip")->setText("192.168.50.1");
        find<QCheckBox>("network-reserved")->setChecked(true);
        find<QPushButton>("network-review")->click();
        settleEvents();
        // A failed ASSERT in here leaves this helper and not the calling test, which then goes on
        // with a dialog that has no pending request. The dialog's own error is printed to show
        // why.
        ASSERT_TRUE(dialog.reviewing()) << dialog.error().value_or("").toStdString();
        find<QPushButton>("network-apply")->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog.working(); }));
        ASSERT_NE(dialog.operation(), nullptr) << dialog.error().value_or("").toStdString();
        // The end of working() does not mean that the request is pending yet. The dialog takes up
        // a new status when its poll runs, so each turn of the wait ticks the timers.
        ASSERT_TRUE(waitUntil([&] {
            tick();
            return dialog.operation()->status() == "pending";
        }));
    }

    std::unique_ptr<NetworkAssistant> assistant;
};

// No manager is signed in here, and no simulator is needed. The empty list of PowerShell runs is
// the real proof: the refusal comes before Windows is asked, and is more than hidden widgets.
TEST_F(NetworkAssistantTest, WithoutThePairingPermissionOnlyTheIntroductionShowsAndNothingIsRead) {
    auto& c = make();
    awaitTask(c.initialize());
    NetworkAssistant& dialog = open(c);
    EXPECT_TRUE(shown("network-denied"));
    EXPECT_EQ(text("network-denied"), QString::fromUtf8("Accès réservé au responsable de la boutique."));
    for (const char* name : {"network-step-pc", "network-step-setting", "network-step-confirm", "network-result",
                             "network-open-settings", "network-progress"}) {
        EXPECT_FALSE(shown(name)) << name;
    }
    EXPECT_TRUE(powershell->runs.empty());
    EXPECT_TRUE(find<QPushButton>("network-close")->isEnabled());
    EXPECT_FALSE(dialog.inspection().has_value());
}

// One walk through several readings. The dialog reads Windows as it opens, so each change to
// inspection is followed by a new open(), and the checks after it look at that new dialog.
TEST_F(NetworkAssistantTest, AdapterChoiceModeAndANewReading) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    inspection = lanInspection();
    NetworkAssistant& dialog = open(c);
    // One supported adapter of two: chosen, and this PC verified as the server.
    ASSERT_TRUE(dialog.adapter().has_value()) << dialog.error().value_or("").toStdString();
    EXPECT_EQ(dialog.adapter()->name(), "Ethernet 1");
    EXPECT_TRUE(dialog.primaryVerified());
    EXPECT_EQ(dialog.localServerUrl(), QStringLiteral("https://127.0.0.1:") + QString::number(simulator.port()));
    // Both adapters are listed, the unsupported one too, so that the user can pick it and read why
    // it is refused.
    EXPECT_EQ(find<QComboBox>("network-adapter")->count(), 2);
    EXPECT_EQ(text("network-current-ipv4"), QStringLiteral("IPv4 actuelle : 192.168.50.5"));
    EXPECT_EQ(text("network-current-mask"), QStringLiteral("Masque conservé : 255.255.255.0"));
    EXPECT_EQ(text("network-mac"), QStringLiteral("Adresse MAC : 00-1A-2B-3C-4D-5E"));
    EXPECT_EQ(find<QLineEdit>("network-ip")->text(), QStringLiteral("192.168.50.5"));
    EXPECT_TRUE(shown("network-step-setting"));
    EXPECT_EQ(find<QLineEdit>("network-ip")->placeholderText(), QStringLiteral("192.168.1.50"));
    // A new dialog is opened for each language, after the switch, so its texts are built in that
    // language. French is put back afterwards for the steps that follow.
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        NetworkAssistant& again = open(c);
        ASSERT_TRUE(again.adapter().has_value());
        screenshot(assistant.get(), QStringLiteral("assistant-step-setting-") + appLanguageCode(language));
    }
    selectLanguage(AppLanguage::fr);

    // The unsupported adapter shows why; step 2 waits.
    NetworkAssistant& d = open(c);
    find<QComboBox>("network-adapter")->setCurrentIndex(1);
    // Setting the index from code does not emit activated, which Qt keeps for a choice made by the
    // user, so the test emits it itself. Without it the dialog would not learn of the choice.
    Q_EMIT find<QComboBox>("network-adapter")->activated(1);
    settleEvents();
    EXPECT_EQ(d.adapter()->name(), "Wi-Fi");
    EXPECT_FALSE(shown("network-step-setting"));
    EXPECT_TRUE(shown("network-unsupported"));

    // Two supported adapters: none is chosen.
    json two = lanInspection();
    // The Wi-Fi gives way to a second wired adapter. With one supported adapter the dialog chose
    // by itself; with two the choice is left to the user, and the setting step waits for it.
    two["adapters"][1] = adapterJson(3, {addressJson("192.168.60.5", 24)});
    inspection = two;
    NetworkAssistant& both = open(c);
    EXPECT_FALSE(both.adapter().has_value());
    EXPECT_FALSE(shown("network-step-setting"));
    EXPECT_TRUE(shown("network-step-pc"));

    // An adapter that cannot take a fixed address moves the mode to DHCP, which another choice keeps.
    two["adapters"][0]["static_supported"] = false;
    inspection = two;
    NetworkAssistant& vpn = open(c);
    auto* adapters = find<QComboBox>("network-adapter");
    adapters->setCurrentIndex(0);
    Q_EMIT adapters->activated(0);
    settleEvents();
    EXPECT_EQ(vpn.mode(), QStringLiteral("dhcp"));
    EXPECT_FALSE(find<QRadioButton>("network-mode-static")->isEnabled());
    EXPECT_TRUE(find<QRadioButton>("network-mode-dhcp")->isChecked());
    EXPECT_TRUE(shown("network-no-static"));
    adapters->setCurrentIndex(1);
    Q_EMIT adapters->activated(1);
    settleEvents();
    // The second adapter can take a fixed address, so its radio button is enabled again, yet the
    // mode stays on DHCP: changing the adapter does not undo it.
    EXPECT_EQ(vpn.mode(), QStringLiteral("dhcp"));
    EXPECT_TRUE(find<QRadioButton>("network-mode-static")->isEnabled());

    // A new reading clears the review and the verifications, and keeps the mode.
    find<QPushButton>("network-review")->click();
    settleEvents();
    ASSERT_TRUE(vpn.reviewing()) << vpn.error().value_or("").toStdString();
    screenshot(assistant.get(), QStringLiteral("assistant-step-confirm-fr"));
    find<QPushButton>("network-read")->click();
    // Checked right after the click, before the event loop turns: the old review and verification
    // must go at once, and not only when the new reading ends. Once it has ended, the server is
    // verified afresh.
    EXPECT_FALSE(vpn.reviewing());
    EXPECT_FALSE(vpn.primaryVerified());
    ASSERT_TRUE(waitUntil([&] { return !vpn.reading(); }));
    EXPECT_EQ(vpn.mode(), QStringLiteral("dhcp"));
    EXPECT_TRUE(vpn.primaryVerified());
}

// Follows the register's own address through a change. It starts on the test domain, must be on
// loopback before Windows is asked, so that the register keeps its server while the LAN address
// changes, and the new LAN address is then tested separately.
TEST_F(NetworkAssistantTest, ApplyMovesThisRegisterToLoopbackThenTestsTheLanAndKeepsTheChange) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    const QString loopback = QStringLiteral("https://127.0.0.1:") + QString::number(simulator.port());
    EXPECT_EQ(QUrl(c.serverAddress()).host(), QLatin1String(kTestDomainHost));
    inspection = lanInspection();
    // What the register's saved address was when Windows was asked.
    std::optional<QString> addressAtElevation;
    powershell->beforeScriptRead = [&](const QString&) {
        // The reading made by open() is a PowerShell run as well, so the hook waits until more
        // than one is recorded. The optional keeps the first address seen from then on, and later
        // runs do not overwrite it.
        if (!addressAtElevation && powershell->runs.size() > 1) {
            addressAtElevation = c.serverAddress();
        }
    };
    NetworkAssistant& dialog = open(c);
    ASSERT_TRUE(dialog.primaryVerified()) << dialog.error().value_or("").toStdString();
    applyStatic(dialog);
    EXPECT_EQ(c.serverAddress(), loopback);
    // Equal to loopback only if the address was saved before that run began. The check above alone
    // would also pass had it been saved afterwards.
    EXPECT_EQ(addressAtElevation, loopback);

    // 200 s away shows 180 s; the confirmation waits for the LAN test.
    EXPECT_EQ(text("network-countdown"),
              QString::fromUtf8("Retour automatique aux anciens réglages sans confirmation : 180 s."));
    EXPECT_EQ(text("network-result-url"), QStringLiteral("Adresse pour les autres caisses : https://192.168.50.1:") +
                                              QString::number(simulator.port()));
    EXPECT_FALSE(find<QPushButton>("network-confirm")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("network-close")->isEnabled());
    find<QPushButton>("network-test-lan")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog.working(); }));
    EXPECT_TRUE(dialog.lanVerified()) << dialog.error().value_or("").toStdString();
    // The last address dialled shows that the test really went to the LAN address, and not to the
    // loopback one the register now uses.
    EXPECT_EQ(addressesDialed.back(), QStringLiteral("192.168.50.1"));
    EXPECT_TRUE(find<QPushButton>("network-confirm")->isEnabled());
    screenshot(assistant.get(), QStringLiteral("assistant-result-fr"));

    // A past deadline shows 0 s and the confirmation goes.
    clock->advance(250'000'000);
    tick();
    EXPECT_EQ(dialog.secondsLeft(), 0);
    EXPECT_FALSE(find<QPushButton>("network-confirm")->isEnabled());
    // The clock goes back by the same amount, which brings the deadline into the future again.
    // Otherwise the confirmation would be disabled below for its lateness, and the failed LAN test
    // would prove nothing.
    clock->advance(-250'000'000);
    tick();

    // Another server at that address (the shop restored meanwhile) is refused.
    simulator.restart({QStringLiteral("--restore")});
    // The first test had succeeded. A second one that fails must take that result back, and the
    // right to confirm with it.
    find<QPushButton>("network-test-lan")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog.working(); }));
    EXPECT_FALSE(dialog.lanVerified());
    EXPECT_EQ(text("network-error"), QString::fromUtf8("Cette adresse ne correspond pas au serveur associé."));
    EXPECT_FALSE(find<QPushButton>("network-confirm")->isEnabled());
}

TEST_F(NetworkAssistantTest, AConfirmedChangeEndsTheRequestAndOffersAnother) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    inspection = lanInspection();
    NetworkAssistant& dialog = open(c);
    applyStatic(dialog);
    find<QPushButton>("network-test-lan")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog.working(); }));
    ASSERT_TRUE(dialog.lanVerified());
    find<QPushButton>("network-confirm")->click();
    // The click hands over the decision, and the outcome is read later by the poll. The wait
    // therefore ticks until the request itself says "committed".
    ASSERT_TRUE(waitUntil([&] {
        tick();
        return dialog.operation()->status() == "committed";
    }));
    EXPECT_EQ(text("network-operation-status"), QString::fromUtf8("Nouvelle configuration confirmée"));
    EXPECT_TRUE(shown("network-prepare-another"));
    // The close button was disabled while the change was pending; a finished request lets the user
    // leave again.
    EXPECT_TRUE(find<QPushButton>("network-close")->isEnabled());
    for (const AppLanguage language : {AppLanguage::ar}) {
        selectLanguage(language);
        NetworkAssistant& again = open(c);
        again.findChild<QPushButton*>("network-prepare-another");
        screenshot(assistant.get(), QStringLiteral("assistant-steps-") + appLanguageCode(language));
    }
}

// The adapter already has its address and its DNS from DHCP, so there is nothing for Windows to
// change. The request ends as "unchanged", without an administrator prompt.
TEST_F(NetworkAssistantTest, DhcpAlreadyActiveNeedsNoWindowsRequestAndShowsTheLease) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    inspection = inspectionJson(json::array({adapterJson(1, {addressJson("192.168.50.1", 24, "Preferred", "Dhcp")},
                                                         {{"dhcp", true}, {"dns_auto", true}})}));
    NetworkAssistant& dialog = open(c);
    ASSERT_TRUE(dialog.primaryVerified()) << dialog.error().value_or("").toStdString();
    find<QRadioButton>("network-mode-dhcp")->click();
    find<QPushButton>("network-review")->click();
    settleEvents();
    ASSERT_TRUE(dialog.reviewing()) << dialog.error().value_or("").toStdString();
    EXPECT_EQ(find<QPushButton>("network-apply")->text(), QString::fromUtf8("Vérifier le mode automatique"));
    find<QPushButton>("network-apply")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog.working(); }));
    ASSERT_NE(dialog.operation(), nullptr) << dialog.error().value_or("").toStdString();
    EXPECT_EQ(dialog.operation()->status(), "unchanged");
    // The runs are searched for an elevation rather than expected to be empty, because the reading
    // at the opening is a run too.
    const std::vector<QString> runs = modes();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), QStringLiteral("Elevate")), 0);
    EXPECT_TRUE(shown("network-lease-note"));
    // The copied address is built from the lease the adapter holds now, with the server's port: it
    // is what the other registers would use.
    const QString lease = QStringLiteral("https://192.168.50.1:") + QString::number(simulator.port());
    find<QPushButton>("network-copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lease);
    EXPECT_TRUE(shown("network-prepare-another"));
}

// The administrator prompt is left unanswered. The dialog stops waiting after the four seconds set
// below, while the request stays "preparing"; it may then be closed, and the next dialog must find
// the request again by itself.
TEST_F(NetworkAssistantTest, APreparingRequestMayBeClosedAndIsResumedOnTheNextOpening) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    inspection = lanInspection();
    powershell->prompt = PowerShellSimulator::Prompt::neverEnds;
    environment.elevatedTimeout = std::chrono::seconds(4);
    NetworkAssistant& dialog = open(c);
    // The steps of applyStatic() are written out here because that helper waits for "pending",
    // which this request does not reach.
    find<QLineEdit>("network-ip")->setText("192.168.50.1");
    find<QCheckBox>("network-reserved")->setChecked(true);
    find<QPushButton>("network-review")->click();
    find<QPushButton>("network-apply")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog.working(); }));
    ASSERT_NE(dialog.operation(), nullptr) << dialog.error().value_or("").toStdString();
    EXPECT_EQ(dialog.operation()->status(), "preparing");
    EXPECT_TRUE(shown("network-preparing-note"));
    EXPECT_TRUE(find<QPushButton>("network-close")->isEnabled());
    find<QPushButton>("network-close")->click();
    settleEvents();
    EXPECT_FALSE(assistant->isVisible());

    // This is a new object, the closed dialog being destroyed in open(), so the request it shows
    // was not kept in the old dialog.
    NetworkAssistant& reopened = open(c);
    ASSERT_NE(reopened.operation(), nullptr);
    EXPECT_EQ(reopened.operation()->status(), "preparing");
    EXPECT_EQ(text("network-operation-status"),
              QString::fromUtf8("En attente de l’autorisation administrateur Windows…"));
    EXPECT_FALSE(shown("network-step-pc"));
    // The poll goes on once resumed.
    EXPECT_EQ(timers->pendingCount(), 1u);
    // One timer before the tick and one after: the poll that ran has set up the next, and resuming
    // has not started a second poll beside it.
    tick();
    EXPECT_EQ(timers->pendingCount(), 1u);
}

TEST_F(NetworkAssistantTest, AFailedRestoreShowsItsRetryAtEveryOpening) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    inspection = lanInspection();
    NetworkAssistant& dialog = open(c);
    applyStatic(dialog);
    // The failure is written straight into the request's state, as if the script had reported it,
    // and the tick makes the dialog read it.
    writeState(dialog.operation(),
               {{"status", "restore_failed"}, {"error_code", "network_restore_failed"}, {"original", json::object()}});
    tick();
    ASSERT_EQ(dialog.operation()->status(), "restore_failed");
    // Opened twice, to show that seeing the retry once does not use it up. Another change is not
    // offered as long as the old settings may not be back.
    for (int opening = 0; opening < 2; ++opening) {
        NetworkAssistant& again = open(c);
        ASSERT_NE(again.operation(), nullptr);
        EXPECT_EQ(again.operation()->status(), "restore_failed");
        EXPECT_TRUE(shown("network-retry-restore"));
        EXPECT_FALSE(shown("network-prepare-another"));
        EXPECT_EQ(text("network-operation-status"), QString::fromUtf8("Restauration à vérifier"));
    }
    find<QPushButton>("network-retry-restore")->click();
    // The first dialog was destroyed by the openings above, so its reference is dead, and the
    // checks go through the assistant member.
    ASSERT_TRUE(waitUntil([&] { return !assistant->working(); }));
    EXPECT_EQ(assistant->operation()->status(), "restored");
    EXPECT_EQ(modes().back(), QStringLiteral("Rollback"));
    EXPECT_TRUE(shown("network-prepare-another"));
}

// A script that died mid-way leaves "pending" for good; once ten minutes past its deadline the request is
// stale: both decisions are off, and the retry runs the restore.
TEST_F(NetworkAssistantTest, ARequestSilentTenMinutesPastItsDeadlineIsStaleAndRestoredByTheRetry) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    inspection = lanInspection();
    NetworkAssistant& dialog = open(c);
    applyStatic(dialog);
    // The script is gone: its last word stays "pending".
    powershell->decisionWait = std::chrono::milliseconds(0);
    // The simulated script must have ended before the state is written below, or it could still
    // write its own last word over it.
    ASSERT_TRUE(waitUntil([&] { return powershell->running == 0; }));
    const QDateTime deadline = *dialog.operation()->deadline();
    // The same deadline is written back with the "pending" status, so that the age of the request
    // depends on the clock alone.
    writeState(dialog.operation(), {{"status", "pending"},
                                    {"original", json::object()},
                                    {"current", dialog.operation()->current()},
                                    {"deadline_utc", deadline.toString(Qt::ISODateWithMs).toStdString()}});
    // Nine minutes past the deadline is one short of the limit, and eleven is one beyond it: the
    // two checks enclose the ten minutes from both sides.
    clock->setUtc(deadline.addSecs(9 * 60));
    tick();
    EXPECT_FALSE(dialog.operation()->stale());
    EXPECT_FALSE(shown("network-stale"));
    EXPECT_FALSE(shown("network-retry-restore"));

    clock->setUtc(deadline.addSecs(11 * 60));
    // The request is found stale at the opening itself, without a tick.
    NetworkAssistant& reopened = open(c);
    ASSERT_NE(reopened.operation(), nullptr);
    EXPECT_TRUE(reopened.operation()->stale());
    EXPECT_TRUE(shown("network-stale"));
    EXPECT_EQ(text("network-stale"),
              QString::fromUtf8("La demande Windows ne répond plus. Restaurez les anciens réglages avec Windows."));
    EXPECT_FALSE(find<QPushButton>("network-confirm")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("network-rollback")->isEnabled());
    ASSERT_TRUE(shown("network-retry-restore"));
    screenshot(assistant.get(), QStringLiteral("assistant-stale-fr"));
    find<QPushButton>("network-retry-restore")->click();
    ASSERT_TRUE(waitUntil([&] { return !reopened.working(); }));
    EXPECT_EQ(reopened.operation()->status(), "restored");
    EXPECT_EQ(modes().back(), QStringLiteral("Rollback"));

    // Nothing blocks a new change any more.
    find<QPushButton>("network-prepare-another")->click();
    ASSERT_TRUE(waitUntil([&] { return !reopened.reading(); }));
    EXPECT_EQ(reopened.operation(), nullptr);
    // With the zero wait set above, the next script would give up at once and the request would
    // not stay "pending", which applyStatic() waits for.
    powershell->decisionWait = std::chrono::seconds(200);
    applyStatic(reopened);
}

TEST_F(NetworkAssistantTest, TheSettingsCardShowsForTheManagerAndOpensTheAssistant) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    // Stands in for the real prompts: it counts the openings and returns no dialog, so the click
    // is tested without a window that would have to be closed.
    struct Recorder final : NetworkPrompts {
        QDialog* networkAssistant(QWidget*, StoreController&) override {
            ++opened;
            return nullptr;
        }
        int opened = 0;
    };
    // The test keeps its own share of the recorder, to read the count after the click.
    auto recorder = std::make_shared<Recorder>();
    networkScreenSeams().prompts = recorder;
    NetworkAssistantCard card(c);
    card.show();
    settleEvents();
    EXPECT_TRUE(card.isVisible());
    auto* button = card.findChild<QPushButton*>("open-network-assistant");
    ASSERT_NE(button, nullptr);
    // The button is not taken to be enabled as soon as the card shows, and a click on a disabled
    // button does nothing, so the test waits for it first.
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));
    button->click();
    EXPECT_EQ(recorder->opened, 1);
    c.logout();
    settleEvents();
    EXPECT_FALSE(card.isVisible());
}

} // namespace
