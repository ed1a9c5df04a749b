// The server connection and re-association dialogs on the store simulator process, with the sibling tools
// faked behind the tool-trust seam. Screenshots land in <build>/artifacts/network.

#include "network_screens_fixture.h"

#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/network/server_connection_dialog.h"
#include "tellaro_app/base/network/server_reassociation_dialog.h"
#include "tellaro_app/screens/login/login_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

using namespace tlr;
using namespace tlr::test;

namespace {

// Drives the server connection and re-association dialogs the way a user would, against a
// simulator process that the tests stop, restart or bring back restored. A test gets its
// StoreController from managerOn, opens a dialog, then clicks and fills in widgets found by object
// name. The dialogs work asynchronously, so a test waits for busy() to turn false, or for the
// dialog to go away, before it reads the outcome. Tool starts are read from tools->detached and
// the trust decision is steered through trust->facts, both of which come from the base fixture.
class ServerDialogsTest : public NetworkScreensTest {
protected:
    // Destroying the parent widget also destroys the dialogs opened over it. That has to happen
    // before the base teardown, while the controller they refer to is still there.
    void TearDown() override {
        screen.reset();
        NetworkScreensTest::TearDown();
    }

    // A second call destroys the earlier widget with its dialogs, so the returned reference holds
    // only until the next call or TearDown.
    QWidget& showScreen() {
        screen = std::make_unique<QWidget>();
        screen->resize(900, 760);
        screen->show();
        return *screen;
    }

    // Records what the dialogs open over themselves.
    struct Recorder final : NetworkPrompts {
        // Returning null means no second dialog opens; the call itself is the result. The optional
        // is kept as passed, so a missing address stays distinct from an empty one.
        QDialog* serverReassociation(QWidget*, StoreController&, std::optional<QString> address) override {
            reassociations.push_back(address);
            return nullptr;
        }
        QDialog* networkTools(QWidget*, const QString& address) override {
            tools.push_back(address);
            return nullptr;
        }
        std::vector<std::optional<QString>> reassociations;
        std::vector<QString> tools;
    };

    std::unique_ptr<QWidget> screen;
};

// findChild needs both the type and the object name to match and returns null otherwise. Callers
// use the result directly, so these names must stay in step with the ones the dialogs set.
template <typename T> T* child(QWidget* dialog, const char* name) {
    return dialog->findChild<T*>(QString::fromLatin1(name));
}

TEST_F(ServerDialogsTest, AConnectionCheckAfterAnOutageEndsWithTheServerAnswering) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    // The check has to run while the simulator is down, so the controller remembers a failure. The
    // restart comes after it, and the dialog therefore opens on the old failed state although the
    // server is already back.
    simulator.stop();
    awaitTask(c.checkConnection());
    ASSERT_FALSE(c.serverOk());
    simulator.restart();

    QPointer<QDialog> dialog(showServerConnection(&showScreen(), c));
    ASSERT_TRUE(dialog);
    settleEvents();
    EXPECT_EQ(child<QLabel>(dialog, "server-connection-state")->text(),
              QString::fromUtf8("Le serveur n’est pas joignable à l’adresse enregistrée."));
    EXPECT_TRUE(child<QLabel>(dialog, "server-connection-server-error")->isVisibleTo(dialog));
    // The field starts out filled with the stored address, even though that address did not
    // answer.
    EXPECT_EQ(child<QLineEdit>(dialog, "server-address")->text(), c.serverAddress());
    // No repair tool above the installation folder: no block.
    EXPECT_FALSE(child<QWidget>(dialog, "server-connection-repair-block")->isVisibleTo(dialog));
    // No events run between the click and the next two expectations, so the dialog must lock its
    // controls inside the click handler and not later, when the check gets going.
    child<QPushButton>(dialog, "server-connection-check")->click();
    EXPECT_FALSE(child<QPushButton>(dialog, "server-connection-use")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(dialog, "server-address")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !static_cast<ServerConnectionDialog*>(dialog.data())->busy(); }));
    EXPECT_EQ(child<QLabel>(dialog, "server-connection-state")->text(), QString::fromUtf8("Le serveur répond."));
    EXPECT_EQ(child<QLabel>(dialog, "server-connection-message")->text(),
              QString::fromUtf8("Contrôle terminé ; consultez le résultat ci-dessus."));
    EXPECT_TRUE(child<QLabel>(dialog, "server-connection-last-check")
                    ->text()
                    .startsWith(QString::fromUtf8("Dernier contrôle : ")));
    // A fresh dialog is opened per language, after the switch, while the first one stays open for
    // the second check below.
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        QPointer<QDialog> shown(showServerConnection(screen.get(), c));
        screenshot(shown, QStringLiteral("server-connection-") + appLanguageCode(language));
        shown->close();
    }
    // The texts compared below are French, so the language has to go back before the next click.
    selectLanguage(AppLanguage::fr);
    // This check starts from a server that already answers, and its closing message no longer
    // points to the result above.
    child<QPushButton>(dialog, "server-connection-check")->click();
    ASSERT_TRUE(waitUntil([&] { return !static_cast<ServerConnectionDialog*>(dialog.data())->busy(); }));
    EXPECT_EQ(child<QLabel>(dialog, "server-connection-message")->text(), QString::fromUtf8("Contrôle terminé."));
}

TEST_F(ServerDialogsTest, ARestoredServerAtTheTypedAddressLeadsToTheReassociationWithThatAddress) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    // Shared ownership lets the test read the recorded calls after handing the recorder to the
    // seam.
    auto recorder = std::make_shared<Recorder>();
    networkScreenSeams().prompts = recorder;
    simulator.restart({QStringLiteral("--restore")});
    auto* dialog = new ServerConnectionDialog(c, &showScreen());
    dialog->show();
    // Read after the restart, so that it is the address on which the restored simulator listens.
    const QString typed = simulator.url();
    child<QLineEdit>(dialog, "server-address")->setText(typed);
    child<QPushButton>(dialog, "server-connection-use")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
    EXPECT_EQ(child<QLabel>(dialog, "server-connection-message")->text(),
              QString::fromUtf8("Serveur restauré reconnu. Utilisez « Réassocier ce poste » avec un nouveau code."));
    // The address is not simply adopted: the controller keeps it as the one to re-associate with,
    // and both buttons below must pass it on.
    EXPECT_EQ(c.reassociationAddress(), typed);
    child<QPushButton>(dialog, "server-connection-reassociate")->click();
    child<QPushButton>(dialog, "server-connection-network")->click();
    // Fatal on purpose, because the next line indexes the first element.
    ASSERT_EQ(recorder->reassociations.size(), 1u);
    EXPECT_EQ(recorder->reassociations[0], typed);
    EXPECT_EQ(recorder->tools, (std::vector<QString>{typed}));
    dialog->close();
}

TEST_F(ServerDialogsTest, ADialogClosedByAnOutsideClickDuringACheckIsLeftAlone) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    // The QPointer turns null when the dialog is destroyed, which is what the wait below looks
    // for.
    QPointer<QDialog> dialog(showServerConnection(&showScreen(), c));
    settleEvents();
    child<QPushButton>(dialog, "server-connection-check")->click();
    ASSERT_TRUE(static_cast<ServerConnectionDialog*>(dialog.data())->busy());
    // The close button is locked during a check, but a press outside the dialog still closes it.
    // The check then has to finish without touching the destroyed dialog.
    EXPECT_FALSE(child<QPushButton>(dialog, "dialog-close")->isEnabled());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The press goes to the parent widget and not to the dialog, which makes it an outside click.
    QCoreApplication::sendEvent(screen.get(), &press);
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    // The check ends on its own, with nobody to tell.
    awaitTask(c.checkConnection());
    settleEvents();
    EXPECT_TRUE(c.serverOk());
}

TEST_F(ServerDialogsTest, TheRepairToolStartsOnlyWhenTrusted) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    // Registered before the dialog is built, because the repair block shows only when the tool is
    // found.
    toolFiles.insert(kRepairTool);
    // A row edits the administrator-installed facts and says whether the tool may start. An empty
    // change therefore tests that baseline itself.
    struct Row {
        const char* name;
        std::function<void(ToolTrustFacts&)> change;
        bool starts;
    };
    const std::vector<Row> rows{
        {"unsigned_build_administrator_tool", [](ToolTrustFacts&) {}, true},
        {"same_publisher",
         [](ToolTrustFacts& f) {
             // Host and tool are both signed and carry the same publisher; the other_publisher row
             // differs from this one only in the tool's name.
             f.hostSigned = f.toolSigned = true;
             f.hostPublisher = f.toolPublisher = QStringLiteral("CN=Tellaro SARL");
         },
         true},
        {"user_writable_file", [](ToolTrustFacts& f) { f.fileWritableByOthers = true; }, false},
        {"user_writable_folder", [](ToolTrustFacts& f) { f.folderWritableByOthers = true; }, false},
        {"link_elsewhere", [](ToolTrustFacts& f) { f.linkLeavesPlace = true; }, false},
        {"other_publisher",
         [](ToolTrustFacts& f) {
             f.hostSigned = f.toolSigned = true;
             f.hostPublisher = QStringLiteral("CN=Tellaro SARL");
             f.toolPublisher = QStringLiteral("CN=Autre");
         },
         false},
        {"unsigned_tool_under_signed_program",
         [](ToolTrustFacts& f) {
             // Only the host's facts change here, so the tool keeps the baseline's signature state
             // and no publisher match can be made.
             f.hostSigned = true;
             f.hostPublisher = QStringLiteral("CN=Tellaro SARL");
         },
         false},
    };
    auto* dialog = new ServerConnectionDialog(c, &showScreen());
    dialog->show();
    settleEvents();
    ASSERT_TRUE(child<QWidget>(dialog, "server-connection-repair-block")->isVisibleTo(dialog));
    // One dialog serves all rows, so the facts and the recorded starts are reset before a click.
    // Without that, a start from an earlier row would count for the next.
    for (const Row& row : rows) {
        trust->facts = FactsTrust::administratorInstalled();
        row.change(trust->facts);
        tools->detached.clear();
        child<QPushButton>(dialog, "server-connection-repair")->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
        const QString message = child<QLabel>(dialog, "server-connection-message")->text();
        if (row.starts) {
            ASSERT_EQ(tools->detached.size(), 1u) << row.name;
            EXPECT_EQ(tools->detached[0].program, kRepairTool);
            EXPECT_TRUE(tools->detached[0].arguments.isEmpty());
            EXPECT_EQ(message, QString::fromUtf8("Terminez l’outil Windows, puis cliquez sur « Tester la connexion "
                                                 "actuelle »."))
                << row.name;
        } else {
            EXPECT_TRUE(tools->detached.empty()) << row.name;
            EXPECT_TRUE(message.startsWith(QString::fromUtf8("Cet outil Windows n’a pas pu être vérifié.")))
                << row.name;
            // A refusal must leave the block in place, also because the next row clicks the same
            // button.
            EXPECT_TRUE(child<QWidget>(dialog, "server-connection-repair-block")->isVisibleTo(dialog)) << row.name;
        }
    }
    dialog->close();
}

TEST_F(ServerDialogsTest, ReassociationFromSignInAfterARestore) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    const QString oldDevice = c.deviceId();
    simulator.restart({QStringLiteral("--restore")});
    // Recognised at another address of the same server, which the dialog then offers.
    const QString restored = simulator.url();
    // The change of address fails, yet the controller keeps the address for a re-association, and
    // the check after the logout shows that it outlives the session.
    EXPECT_EQ(failureCode(c.changeServerAddress(restored)), "restore_reassociation_required");
    c.logout();
    ASSERT_EQ(c.reassociationAddress(), restored);

    LoginScreen login(c);
    login.resize(900, 760);
    login.show();
    settleEvents();
    auto* open = login.findChild<QPushButton*>(QStringLiteral("reassociate-button"));
    ASSERT_NE(open, nullptr);
    // Arabic comes first so that the dialog left open at the end is the French one, which the rest
    // of the test fills in.
    for (const AppLanguage language : {AppLanguage::ar, AppLanguage::fr}) {
        selectLanguage(language);
        open->click();
        settleEvents();
        ServerReassociationDialog* dialog = login.findChild<ServerReassociationDialog*>();
        ASSERT_NE(dialog, nullptr);
        screenshot(dialog, QStringLiteral("server-reassociation-") + appLanguageCode(language));
        // Closing and settling lets the Arabic dialog go before the next round, where findChild
        // should return the new one.
        if (language == AppLanguage::ar) {
            dialog->close();
            settleEvents();
        }
    }
    ServerReassociationDialog* dialog = login.findChild<ServerReassociationDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(child<QLineEdit>(dialog, "server-reassociation-address")->text(), restored);
    // No pairing tool was added to toolFiles in this test, so the button that starts it stays
    // hidden.
    EXPECT_FALSE(child<QPushButton>(dialog, "server-reassociation-local-code")->isVisibleTo(dialog));

    // Empty fields are refused one by one and nothing is sent.
    for (const char* name : {"server-reassociation-address", "server-reassociation-pin", "server-reassociation-name"}) {
        // Two spaces must count as empty. The code field is not touched here, yet its refusal is
        // expected below as well, because it starts out blank.
        child<QLineEdit>(dialog, name)->setText(QStringLiteral("  "));
    }
    child<QPushButton>(dialog, "server-reassociation-submit")->click();
    settleEvents();
    for (const char* name : {"server-reassociation-address-refusal", "server-reassociation-pin-refusal",
                             "server-reassociation-code-refusal", "server-reassociation-name-refusal"}) {
        EXPECT_EQ(child<QLabel>(dialog, name)->text(), QStringLiteral("Champ obligatoire")) << name;
        EXPECT_TRUE(child<QLabel>(dialog, name)->isVisibleTo(dialog)) << name;
    }
    EXPECT_FALSE(dialog->busy());

    // A successful submit may delete the dialog, so from here its lifetime is followed through the
    // guard and the raw pointer is not used after the submit.
    QPointer<ServerReassociationDialog> guard(dialog);
    child<QLineEdit>(dialog, "server-reassociation-address")->setText(restored);
    child<QLineEdit>(dialog, "server-reassociation-pin")->setText(simulator.spacedPin());
    child<QLineEdit>(dialog, "server-reassociation-code")->setText(simulator.pairingCode());
    child<QLineEdit>(dialog, "server-reassociation-name")->setText(QStringLiteral("Caisse 01"));
    child<QPushButton>(dialog, "server-reassociation-submit")->click();
    ASSERT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
    // Re-association gives this register a new device identity but no session: the user still has
    // to sign in.
    EXPECT_NE(c.deviceId(), oldDevice);
    EXPECT_FALSE(c.session().has_value());
    EXPECT_TRUE(c.serverOk());
}

TEST_F(ServerDialogsTest, ThePairingToolStartsWithoutArgumentsAndLeavesTheFieldsAlone) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = managerOn(simulator);
    toolFiles.insert(kPairingTool);
    auto* dialog = new ServerReassociationDialog(c, QStringLiteral("https://192.168.50.1:8765"), &showScreen());
    dialog->show();
    settleEvents();
    auto* local = child<QPushButton>(dialog, "server-reassociation-local-code");
    ASSERT_TRUE(local->isVisibleTo(dialog));
    // Collects every field in child order, so that comparing the two lists catches a change in any
    // of them.
    QStringList before;
    for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) {
        before << field->text();
    }
    local->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
    ASSERT_EQ(tools->detached.size(), 1u);
    EXPECT_EQ(tools->detached[0].program, kPairingTool);
    EXPECT_TRUE(tools->detached[0].arguments.isEmpty());
    QStringList after;
    for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) {
        after << field->text();
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(dialog->error().has_value());

    // Refused by the trust check: nothing starts, the control stays.
    trust->facts.folderWritableByOthers = true;
    // The facts changed after the first successful start, so the trust check has to run again at
    // each click. The count of 1 below is still that first start, as the list is not cleared.
    local->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
    EXPECT_EQ(tools->detached.size(), 1u);
    EXPECT_TRUE(
        dialog->error().value_or("").startsWith(QString::fromUtf8("Cet outil Windows n’a pas pu être vérifié.")));
    EXPECT_TRUE(local->isVisibleTo(dialog));
    dialog->close();
}

} // namespace
