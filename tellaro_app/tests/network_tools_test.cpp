// The network configuration panel (register and main PC roles) and the separate network window, against a
// simulated Windows PowerShell, a faked TCP probe and a faked server repair tool. Screenshots land in
// <build>/artifacts/network.

#include "network_screens_fixture.h"

#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/network/network_tools.h"

#include "tellaro_controller/network/network_messages.h"
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

using namespace tlr;
using namespace tlr::test;
using nlohmann::json;

namespace {

// Drives one panel through the object names of its widgets. The helpers read `panel` directly, so
// open() has to come first.
class NetworkToolsTest : public NetworkScreensTest {
protected:
    void TearDown() override {
        // The panel goes while the seams still hold the doubles, since the base TearDown replaces
        // them.
        panel.reset();
        NetworkScreensTest::TearDown();
    }

    // Destroys the previous panel before building the next, so two never follow the same request.
    // References and widget pointers taken from an earlier open() are dangling after this call. It
    // returns once the first reading is over, with the labels filled in.
    NetworkTools& open(std::optional<QString> address = std::nullopt) {
        panel.reset();
        panel = std::make_unique<NetworkTools>(address, [this] { ++closes; });
        panel->resize(720, 650);
        panel->show();
        EXPECT_TRUE(waitUntil([this] { return !panel->busy(); }));
        settleEvents();
        return *panel;
    }
    // Gives null for an unknown name. shown() allows for that, but text() and the direct uses in
    // the tests do not.
    template <typename T> T* find(const char* name) const { return panel->findChild<T*>(QString::fromLatin1(name)); }
    bool shown(const char* name) const {
        auto* widget = find<QWidget>(name);
        // Asks whether the widget would be visible if the panel were, so the result depends on the
        // panel's own hiding of parts and not on the state of the window.
        return widget != nullptr && widget->isVisibleTo(panel.get());
    }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    void chooseMode(const QString& mode) {
        auto* modes = find<QComboBox>("network-tools-mode");
        const int index = modes->findData(mode);
        // findData gives -1 for a mode the adapter does not offer. The assertion then leaves this
        // helper only, and the test goes on in the former mode.
        ASSERT_GE(index, 0) << mode.toStdString();
        modes->setCurrentIndex(index);
        // setCurrentIndex does not emit activated(), which Qt keeps for a choice made by the user,
        // so the signal is emitted by hand.
        Q_EMIT modes->activated(index);
        settleEvents();
    }
    void runTest(const QString& address) {
        find<QLineEdit>("network-tools-server")->setText(address);
        find<QPushButton>("network-tools-test")->click();
        // The click only starts the test. Its notice or error is to be read after the panel is no
        // longer busy.
        ASSERT_TRUE(waitUntil([this] { return !panel->busy(); }));
        settleEvents();
    }

    std::unique_ptr<NetworkTools> panel;
    int closes = 0;
};

TEST_F(NetworkToolsTest, WithoutAdapterOnlyRefreshAndCloseStayEnabled) {
    // The second argument tells whether the server is installed on this PC. With false the panel
    // takes the register role and the title "Configuration Ethernet"; with true the title is
    // "Adresse fixe du serveur".
    inspection = inspectionJson(json::array(), false);
    open();
    EXPECT_TRUE(shown("network-tools-no-adapter"));
    EXPECT_EQ(text("network-tools-no-adapter"), QString::fromUtf8("Aucune carte réseau physique disponible."));
    EXPECT_FALSE(find<QPushButton>("network-tools-apply")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("network-tools-test")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("network-tools-refresh")->isEnabled());
    EXPECT_TRUE(find<QToolButton>("network-tools-close")->isEnabled());
    EXPECT_EQ(text("network-tools-title"), QStringLiteral("Configuration Ethernet"));
    find<QToolButton>("network-tools-close")->click();
    EXPECT_EQ(closes, 1);

    // An adapter offering no mode says why and cannot be applied.
    inspection = inspectionJson(json::array({adapterJson(1, {addressJson("192.168.1.5", 24)},
                                                         {{"supported", false},
                                                          {"reason", "network_wifi_unsupported"},
                                                          {"profile_supported", false},
                                                          {"direct_supported", false}})}),
                                false);
    NetworkTools& shownPanel = open();
    EXPECT_TRUE(shownPanel.modes().isEmpty());
    EXPECT_TRUE(shown("network-tools-no-mode"));
    // The panel has to show the text for the adapter's own reason code, not a general line.
    EXPECT_EQ(text("network-tools-no-mode").toStdString(), networkMessage("network_wifi_unsupported"));
    EXPECT_FALSE(find<QPushButton>("network-tools-apply")->isEnabled());
}

TEST_F(NetworkToolsTest, DirectLinkProposesTheRoleAddressAndKeepsAFixedOne) {
    const json automatic = adapterJson(1, {addressJson("169.254.10.20", 16, "Preferred", "WellKnown")},
                                       {{"dhcp", true}, {"dns_auto", true}, {"gateways", json::array()}});
    struct Row {
        const char* name;
        json adapter;
        bool serverInstalled;
        const char* proposed;
    };
    for (const Row& row :
         {Row{"register", automatic, false, "192.168.50.2"}, Row{"main_pc", automatic, true, "192.168.50.1"},
          Row{"fixed_direct", adapterJson(1, {addressJson("192.168.50.7", 24)}, {{"gateways", json::array()}}), false,
              "192.168.50.7"},
          Row{"fixed_with_gateway", adapterJson(1, {addressJson("192.168.1.5", 24)}), true, "192.168.50.1"}}) {
        inspection = inspectionJson(json::array({row.adapter}), row.serverInstalled);
        open();
        chooseMode("direct");
        EXPECT_EQ(find<QLineEdit>("network-tools-ip")->text(), QString::fromLatin1(row.proposed)) << row.name;
        EXPECT_TRUE(shown("network-tools-direct-note")) << row.name;
        EXPECT_FALSE(shown("network-tools-reserved")) << row.name;
    }
    // Static mode proposes the present address, never a link-local one, with the reservation unticked.
    inspection = inspectionJson(json::array({automatic}), false);
    open();
    chooseMode("static");
    EXPECT_TRUE(find<QLineEdit>("network-tools-ip")->text().isEmpty());
    EXPECT_TRUE(shown("network-tools-reserved"));
    EXPECT_FALSE(find<QCheckBox>("network-tools-reserved")->isChecked());
    chooseMode("dhcp");
    EXPECT_FALSE(shown("network-tools-ip"));
}

// Follows one request through several panels: applied in the first, found again by each later one,
// and rolled back in the last.
TEST_F(NetworkToolsTest, APendingRequestCountsDownFrom120AndIsResumedWhenThePanelStarts) {
    inspection = inspectionJson(json::array({adapterJson(1, {addressJson("192.168.1.5", 24)})}), true);
    NetworkTools& shownPanel = open();
    chooseMode("direct");
    find<QPushButton>("network-tools-apply")->click();
    ASSERT_TRUE(waitUntil([&] { return !shownPanel.busy(); }));
    ASSERT_NE(shownPanel.operation(), nullptr) << shownPanel.error().value_or("").toStdString();
    // Each check of the condition advances the virtual timers by one second, so the panel's poll
    // runs without a real wait. A plain wait would leave those timers standing still.
    ASSERT_TRUE(waitUntil([&] {
        tick();
        return shownPanel.operation()->status() == "pending";
    }));
    const QString pendingLine = QString::fromUtf8(
        "Confirmez les réglages pour les conserver. Windows reviendra aux anciens réglages dans 120 s.");
    // Still the full 120 s, however many ticks were needed, because they do not move `clock`.
    EXPECT_EQ(text("network-tools-status"), pendingLine);
    EXPECT_TRUE(shownPanel.locked());
    EXPECT_FALSE(find<QComboBox>("network-tools-adapter")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("network-tools-confirm")->isEnabled());
    // The main PC shows the address the other registers are to use: the requested one while pending.
    EXPECT_EQ(shownPanel.shownServerUrl(), QStringLiteral("https://192.168.50.1:8765"));
    find<QToolButton>("network-tools-copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://192.168.50.1:8765"));

    // `shownPanel` is gone from here on. The new panel starts with nothing but the address
    // argument, so it must find the pending request through the backend and the files the fixture
    // keeps.
    NetworkTools& resumed = open();
    ASSERT_NE(resumed.operation(), nullptr);
    EXPECT_EQ(resumed.operation()->status(), "pending");
    EXPECT_EQ(text("network-tools-status"), pendingLine);
    EXPECT_TRUE(shown("network-tools-rollback"));
    // While a request is pending a new reading is blocked, and only the decision on it is offered.
    EXPECT_FALSE(find<QPushButton>("network-tools-refresh")->isEnabled());
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        // Reopened after the language change so that the panel is built in that language. The
        // request stays pending across these panels, which the rollback below relies on.
        open();
        screenshot(panel.get(), QStringLiteral("tools-main-pc-pending-") + appLanguageCode(language));
    }
    selectLanguage(AppLanguage::fr);
    NetworkTools& last = open();
    find<QPushButton>("network-tools-rollback")->click();
    ASSERT_TRUE(waitUntil([&] {
        tick();
        // The operation is tested for null first, as this condition runs repeatedly while the
        // panel changes state.
        return last.operation() && last.operation()->status() == "restored";
    }));
    EXPECT_EQ(text("network-tools-status"), QString::fromUtf8("Réglages précédents restaurés."));
}

TEST_F(NetworkToolsTest, TheServerTestRefusesAnythingButAnIpv4AddressOnPort8765) {
    inspection = inspectionJson(json::array({adapterJson(1, {addressJson("192.168.50.2", 24)})}), false);
    open(QStringLiteral("https://192.168.50.1:8765"));
    const QString refused = QString::fromUtf8("Indiquez une adresse locale comme https://192.168.50.1:8765.");
    // Each address breaks one rule: no port, another port, http instead of https, a path, a host
    // name instead of an IPv4 address, a user part, a query.
    for (const char* typed : {"https://192.168.50.1", "https://192.168.50.1:8766", "http://192.168.50.1:8765",
                              "https://192.168.50.1:8765/x", "https://serveur.local:8765",
                              "https://u@192.168.50.1:8765", "https://192.168.50.1:8765/?a=1"}) {
        runTest(QString::fromLatin1(typed));
        EXPECT_EQ(text("network-tools-error"), refused) << typed;
    }
    // The refusal comes before any connection: seven attempts and no probe call.
    EXPECT_TRUE(probe->calls.empty());

    // Blanks around the address and a single closing slash are accepted, and the probe gets the
    // bare host and port.
    runTest(QStringLiteral(" https://192.168.50.1:8765/ "));
    // Must stop the test on failure, as the next lines index calls[0].
    ASSERT_EQ(probe->calls.size(), 1u) << text("network-tools-error").toStdString();
    // The probe leaves from the selected adapter's own address, so an answer over another network
    // card would not count.
    EXPECT_EQ(probe->calls[0].local, QStringLiteral("192.168.50.2"));
    EXPECT_EQ(probe->calls[0].host, QStringLiteral("192.168.50.1"));
    EXPECT_EQ(probe->calls[0].port, 8765);
    EXPECT_EQ(probe->calls[0].timeout, std::chrono::seconds(4));
    EXPECT_EQ(text("network-tools-notice"),
              QString::fromUtf8("192.168.50.1:8765 répond depuis Ethernet 1 (192.168.50.2). Vérifiez l’identité du "
                                "serveur dans « Connexion au serveur local »."));
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        open(QStringLiteral("https://192.168.50.1:8765"));
        screenshot(panel.get(), QStringLiteral("tools-register-") + appLanguageCode(language));
    }
    selectLanguage(AppLanguage::fr);
    // A new panel in French, since the one used for the last screenshot is in Arabic and the texts
    // below are compared in French.
    open();

    probe->answers = false;
    runTest(QStringLiteral("https://192.168.50.1:8765"));
    EXPECT_EQ(text("network-tools-error"),
              QString::fromUtf8("192.168.50.1:8765 ne répond pas depuis Ethernet 1 (192.168.50.2). Sur le poste "
                                "principal, vérifiez son IPv4 Ethernet puis utilisez « Autoriser les caisses sur ce "
                                "serveur » avec cette carte sélectionnée."));
    // The register's own address is refused without a probe: an answer from this PC would say
    // nothing about the main PC.
    runTest(QStringLiteral("https://192.168.50.2:8765"));
    EXPECT_EQ(text("network-tools-error").toStdString(),
              "Saisissez l’adresse Ethernet du poste principal. Cette adresse appartient à cette caisse.");
    runTest(QStringLiteral("https://10.1.2.3:8765"));
    EXPECT_EQ(text("network-tools-error"),
              QString::fromUtf8("192.168.50.2 ne permet pas de joindre 10.1.2.3 depuis Ethernet 1. Configurez cette "
                                "carte dans le même sous-réseau que le serveur."));
    // One probe that was answered and one that was not; the last two addresses added none.
    EXPECT_EQ(probe->calls.size(), 2u);

    // A cable pulled since the reading.
    powershell->inspection["adapters"][0]["up"] = false;
    // The simulator was changed directly, because `inspection` is copied only when a backend is
    // made and this panel keeps its own. The error shows that a test reads the adapters again
    // instead of relying on the reading at opening.
    runTest(QStringLiteral("https://192.168.50.1:8765"));
    EXPECT_EQ(text("network-tools-error").toStdString(), networkMessage("network_adapter_disconnected"));
}

TEST_F(NetworkToolsTest, EnablingTheLanRunsTheRepairToolAndReadsItsExitCode) {
    inspection = inspectionJson(json::array({adapterJson(1, {addressJson("192.168.50.1", 24)})}), true);
    open();
    EXPECT_EQ(text("network-tools-title"), QStringLiteral("Adresse fixe du serveur"));
    ASSERT_TRUE(shown("network-tools-enable-lan"));
    EXPECT_FALSE(shown("network-tools-server"));
    auto* enable = find<QPushButton>("network-tools-enable-lan");
    // `toolFiles` is still empty here, so the repair tool is not found: the panel says this PC is
    // not the main one and starts nothing.
    enable->click();
    ASSERT_TRUE(waitUntil([this] { return !panel->busy(); }));
    EXPECT_EQ(text("network-tools-error").toStdString(), networkMessage("network_not_primary"));
    EXPECT_TRUE(tools->runs.empty());

    toolFiles.insert(kRepairTool);
    struct Row {
        int exitCode;
        std::string error;
    };
    // Exit code 0 leaves no error, 3 means the network profile is unavailable, and 1223 is the
    // Windows code for an elevation prompt the user cancelled. 5 gives the general configuration
    // failure.
    for (const Row& row : {Row{0, ""}, Row{3, networkMessage("network_profile_unavailable")},
                           Row{1223, networkMessage("network_elevation_cancelled")},
                           Row{5, networkMessage("network_configuration_failed")}}) {
        tools->exitCode = row.exitCode;
        enable->click();
        ASSERT_TRUE(waitUntil([this] { return !panel->busy(); }));
        settleEvents();
        // No error reads as an empty string, which is what the row for exit code 0 expects.
        EXPECT_EQ(panel->error().value_or("").toStdString(), row.error) << row.exitCode;
        if (row.exitCode == 0) {
            EXPECT_EQ(text("network-tools-notice"),
                      QString::fromUtf8("Le serveur répond sur https://192.168.50.1:8765 depuis ce poste. Testez cette "
                                        "adresse depuis une autre caisse."));
        }
    }
    // One run for each row. The click made before the tool existed is not among them.
    ASSERT_EQ(tools->runs.size(), 4u);
    EXPECT_EQ(tools->runs[0].program, kRepairTool);
    EXPECT_EQ(tools->runs[0].arguments, (QStringList{"--enable-lan", "11", "192.168.50.1"}));

    // A tool that fails the trust check is not run.
    trust->facts.fileWritableByOthers = true;
    // The file still exists, so only the changed trust fact can stop this run, and the count below
    // stays at 4.
    enable->click();
    ASSERT_TRUE(waitUntil([this] { return !panel->busy(); }));
    // rfind with position 0 gives 0 only when the message starts with this sentence; what follows
    // it is left open.
    EXPECT_EQ(panel->error().value_or("").toStdString().rfind("Cet outil Windows n’a pas pu être vérifié.", 0), 0u);
    EXPECT_EQ(tools->runs.size(), 4u);
}

TEST_F(NetworkToolsTest, TheSeparateWindowFollowsTheSystemThemeInFrench) {
    inspection = inspectionJson(json::array({adapterJson(1, {addressJson("192.168.1.5", 24)})}), false);
    for (const bool systemDark : {false, true}) {
        // Set before the window is built, and a new window is made on each pass, so the theme is
        // the one the system reports at that start.
        dark = systemDark;
        NetworkToolsApp window;
        window.resize(760, 720);
        window.show();
        // The window owns its panel and the fixture's `panel` is null here, so find(), shown() and
        // text() cannot be used in this test.
        ASSERT_TRUE(waitUntil([&] { return !window.panel()->busy(); }));
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Tellaro – Configuration réseau"));
        EXPECT_EQ(window.property("tlrDark").toBool(), systemDark);
        // The close button belongs to the panel inside a dialog. A separate window has its own
        // frame for that.
        EXPECT_FALSE(window.findChild<QToolButton*>("network-tools-close")->isVisibleTo(&window));
        screenshot(&window,
                   systemDark ? QStringLiteral("network-window-dark-fr") : QStringLiteral("network-window-fr"));
    }
}

TEST_F(NetworkToolsTest, TheDialogHoldsThePanelWithTheAddressAndClosesOnAnOutsideClick) {
    QWidget screen;
    screen.resize(900, 800);
    screen.show();
    // QPointer turns null when the dialog is deleted. The last check depends on this, and a raw
    // pointer would be left dangling.
    QPointer<QDialog> dialog(showNetworkTools(&screen, QStringLiteral("https://192.168.50.1:8765")));
    ASSERT_TRUE(dialog);
    settleEvents();
    EXPECT_EQ(dialog->findChild<QLineEdit*>("network-tools-server")->text(),
              QStringLiteral("https://192.168.50.1:8765"));
    // (5, 5) is in the top left corner of a 900 by 800 screen, outside the dialog.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // Sent straight to the screen widget, so the test does not depend on how the platform routes a
    // press while a dialog is open.
    QCoreApplication::sendEvent(&screen, &press);
    // Waits for the dialog to be deleted, not just hidden; one that closed but stayed in memory
    // would fail here.
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
}

} // namespace
