// The sign-in screen of a workstation holding several register accounts, and the re-association dialog with a
// restored store simulator. Screenshots land in <build>/artifacts/profiles.

#include "profiles_fixture.h"
#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "test_support/fault_proxy.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/login/login_screen.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace tlr;
using namespace tlr::test;

namespace {

// Checks how a workstation with several register profiles signs in, changes its server address and
// is associated again after a store restore. The first fixture shows a login screen on a fake
// server whose identity the tests can switch with healthOtherServer; the second runs a store
// simulator that is paired, restarted as restored and paired again. Both drive the widgets by
// object name and then compare the controller's device id, lock, address and session. Requests
// finish asynchronously, so the tests wait on a button or on the session before they read a
// result.
const tlr::test::ScreenShots screenshot("profiles");

// Looks among the top-level widgets and skips hidden ones, so a dialog that was closed but not yet
// deleted does not count as open. Returns null when there is no match.
QDialog* openDialogNamed(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget);
            dialog != nullptr && dialog->objectName() == QLatin1String(name) && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

class ProfilesSignInScreenTest : public ProfilesTest {
protected:
    // The screen goes first because it works on the base fixture's controller. French is restored
    // because the language outlives the test.
    void TearDown() override {
        screen.reset();
        selectLanguage(AppLanguage::fr);
        ProfilesTest::TearDown();
    }

    // Replaces the previous screen with one built in the current language; the tests call it again
    // after selectLanguage().
    LoginScreen& showScreen(StoreController& controllerRef) {
        screen = std::make_unique<LoginScreen>(controllerRef);
        screen->resize(900, 760);
        screen->show();
        settleEvents();
        return *screen;
    }

    template <typename T> T* find(const char* name) const { return screen->findChild<T*>(QString::fromLatin1(name)); }

    std::unique_ptr<LoginScreen> screen;
};

TEST_F(ProfilesSignInScreenTest, AHeldProfileIsAskedForByItsIdentifierEvenWhileLocked) {
    startServer();
    prepareWorkstation();
    // Must be set before the start, since the lock is expected as soon as startWorkstation()
    // returns.
    healthOtherServer = true; // the identity check locks the active register
    auto& c1 = startWorkstation();
    ASSERT_TRUE(c1.locked());
    // The true identity is back before the login below, so what that login proves concerns the
    // lock and not a wrong server.
    healthOtherServer = false;

    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        showScreen(c1);
        auto* hint = find<QLabel>("login-profiles-hint");
        ASSERT_NE(hint, nullptr);
        EXPECT_TRUE(hint->isVisible());
        // This compares with the translation for the current language; the French sentence itself
        // is pinned once after the loop.
        EXPECT_EQ(hint->text(), t(QStringLiteral("Saisissez l’identifiant de la caisse à ouvrir.")));
        EXPECT_TRUE(find<QPushButton>("login-button")->isEnabled());
        screenshot(screen.get(), QStringLiteral("sign-in-profiles-") + appLanguageCode(language));
    }
    selectLanguage(AppLanguage::fr);
    showScreen(c1);
    EXPECT_EQ(find<QLabel>("login-profiles-hint")->text(),
              QString::fromUtf8("Saisissez l’identifiant de la caisse à ouvrir."));

    // Typing B's identifier opens B's register; the lock of A's record does not follow.
    find<QLineEdit>("login-identifier")->setText(QString::fromStdString(b.username));
    find<QLineEdit>("login-password")->setText(QStringLiteral("secret"));
    find<QPushButton>("login-button")->click();
    ASSERT_TRUE(waitUntil([&c1] { return c1.session().has_value(); }));
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
    EXPECT_FALSE(c1.locked());
}

TEST_F(ProfilesSignInScreenTest, TheConnectionDialogUsesAnotherAddressOnlyForTheSameServer) {
    startServer();
    prepareWorkstation();
    auto& c1 = startWorkstation();
    awaitTask(c1.login(QString::fromStdString(a.username), QStringLiteral("secret")));
    // Taken after the login, so an equal value at the end shows that changing the address did not
    // begin another session.
    const std::int64_t generation = c1.sessionGeneration();
    // The proxy stands in front of the same server, which gives that server a second address with
    // a different URL.
    FaultProxy proxy(server->port());
    showScreen(c1);
    QPointer<QDialog> dialog(showServerConnection(screen.get(), c1));
    settleEvents();
    auto* address = dialog->findChild<QLineEdit*>(QStringLiteral("server-address"));
    EXPECT_EQ(address->text().toStdString(), server->baseUrl());
    auto* use = dialog->findChild<QPushButton*>(QStringLiteral("server-connection-use"));
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("server-connection-message"));

    // Another server there: the dialog says so and nothing changes.
    healthOtherServer = true;
    address->setText(QString::fromStdString(proxy.url()));
    use->click();
    // The button is disabled while the address is being checked, so its return to enabled marks
    // the end of the check.
    ASSERT_TRUE(waitUntil([use] { return use->isEnabled(); }));
    EXPECT_EQ(message->text(), QString::fromUtf8("L’adresse testée ne correspond pas au serveur déjà associé."));
    EXPECT_EQ(c1.serverAddress().toStdString(), server->baseUrl());
    healthOtherServer = false;

    // The field still holds the proxy's address. Just the identity reported by the server has
    // changed since the refusal, so the address itself was not the reason for it.
    use->click();
    EXPECT_FALSE(use->isEnabled()); // the dialog's own busy state, not the controller's action
    EXPECT_FALSE(c1.busy());
    ASSERT_TRUE(waitUntil([use] { return use->isEnabled(); }));
    EXPECT_EQ(message->text(), QString::fromUtf8("Adresse vérifiée et enregistrée."));
    EXPECT_EQ(c1.serverAddress().toStdString(), proxy.url());
    EXPECT_EQ(c1.sessionGeneration(), generation);
    EXPECT_TRUE(c1.session().has_value());
    dialog->close();
}

// Runs against a simulator instead of the fake server, because the restore and the new pairing
// code must come from a store that keeps state.
class ReassociationDialogTest : public SignInTest {
protected:
    void TearDown() override {
        // Dialogs are closed before the screen and its controller go, so none stays visible for
        // openDialogNamed() to find in a later test.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) != nullptr) {
                widget->close();
            }
        }
        screen.reset();
        selectLanguage(AppLanguage::fr);
        settleEvents();
        SignInTest::TearDown();
    }

    std::unique_ptr<LoginScreen> screen;
};

TEST_F(ReassociationDialogTest, AfterARestoreTheWorkstationIsReassociatedWithThePrintedCodeAndSignsIn) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    // Kept to tell the two associations apart: a refused code must leave this id in place, and an
    // accepted one must replace it.
    const QString oldDevice = c.deviceId();

    // The restored state becomes known to the controller through checkConnection(), so that call
    // comes before the screen is built and its button is expected.
    simulator.restart({QStringLiteral("--restore")});
    awaitTask(c.checkConnection());
    ASSERT_TRUE(c.restoredServer());

    screen = std::make_unique<LoginScreen>(c);
    screen->resize(900, 760);
    screen->show();
    settleEvents();
    auto* reassociate = screen->findChild<QPushButton*>(QStringLiteral("reassociate-button"));
    ASSERT_NE(reassociate, nullptr);
    ASSERT_TRUE(reassociate->isVisible());

    // Both languages' look of the dialog, as it opens.
    for (const AppLanguage language : {AppLanguage::ar, AppLanguage::fr}) {
        selectLanguage(language);
        reassociate->click();
        settleEvents();
        QDialog* dialog = openDialogNamed("server-reassociation-dialog");
        ASSERT_NE(dialog, nullptr);
        // Address, PIN and register name are filled in from the first pairing, so the code is the
        // one field left to type.
        EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("server-reassociation-address"))->text(),
                  simulator.url());
        EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("server-reassociation-pin"))->text(), simulator.pin());
        EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("server-reassociation-name"))->text(),
                  QStringLiteral("Caisse 01"));
        auto* code = dialog->findChild<QLineEdit*>(QStringLiteral("server-reassociation-code"));
        EXPECT_TRUE(code->text().isEmpty());
        EXPECT_EQ(code->echoMode(), QLineEdit::Password);
        screenshot(dialog, QStringLiteral("reassociation-dialog-") + appLanguageCode(language));
        // Arabic runs first and is cancelled. The French dialog is left open on purpose, because
        // the rest of the test works in it.
        if (language == AppLanguage::ar) {
            dialog->findChild<QPushButton*>(QStringLiteral("server-reassociation-cancel"))->click();
            settleEvents();
            EXPECT_EQ(openDialogNamed("server-reassociation-dialog"), nullptr);
        }
    }

    QDialog* dialog = openDialogNamed("server-reassociation-dialog");
    ASSERT_NE(dialog, nullptr);
    // Becomes null if the dialog is deleted, which lets the waits below ask about it without
    // touching a dead pointer.
    QPointer<QDialog> open(dialog);
    // An empty code is refused in the dialog, before anything is sent.
    dialog->findChild<QPushButton*>(QStringLiteral("server-reassociation-submit"))->click();
    settleEvents();
    auto* refusal = dialog->findChild<QLabel*>(QStringLiteral("server-reassociation-code-refusal"));
    EXPECT_TRUE(refusal->isVisible());
    EXPECT_EQ(refusal->text(), QStringLiteral("Champ obligatoire"));
    auto* notice = dialog->findChild<QLabel*>(QStringLiteral("server-reassociation-error"));
    // A wrong code: the server's refusal shows in the dialog, which stays open.
    dialog->findChild<QLineEdit*>(QStringLiteral("server-reassociation-code"))->setText(QStringLiteral("ZZZZ-ZZZZ"));
    dialog->findChild<QPushButton*>(QStringLiteral("server-reassociation-submit"))->click();
    // Submit is enabled again once the server has answered, so the notice and device id are read
    // after the refusal has arrived.
    ASSERT_TRUE(waitUntil([dialog] {
        return dialog->findChild<QPushButton*>(QStringLiteral("server-reassociation-submit"))->isEnabled();
    }));
    EXPECT_TRUE(open);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(c.deviceId(), oldDevice);

    // The code is asked of the simulator again, after its restart, and not reused from the first
    // pairing.
    dialog->findChild<QLineEdit*>(QStringLiteral("server-reassociation-code"))->setText(simulator.pairingCode());
    dialog->findChild<QPushButton*>(QStringLiteral("server-reassociation-submit"))->click();
    // Hidden or already deleted both count as closed, so the test does not depend on when the
    // dialog is destroyed.
    ASSERT_TRUE(waitUntil([&open] { return !open || !open->isVisible(); }));
    EXPECT_NE(c.deviceId(), oldDevice);
    EXPECT_FALSE(c.locked());
    settleEvents();
    // The button still exists and is merely not visible, so the lookup can be dereferenced here.
    EXPECT_FALSE(screen->findChild<QPushButton*>(QStringLiteral("reassociate-button"))->isVisible());

    // The new association must also carry a real login: a changed device id alone would not show
    // that the restored store accepts this workstation.
    screen->findChild<QLineEdit*>(QStringLiteral("login-identifier"))->setText(simulator.username());
    screen->findChild<QLineEdit*>(QStringLiteral("login-password"))->setText(simulator.password());
    ASSERT_TRUE(screen->findChild<QPushButton*>(QStringLiteral("login-button"))->isEnabled());
    screen->findChild<QPushButton*>(QStringLiteral("login-button"))->click();
    ASSERT_TRUE(waitUntil([&c] { return c.session().has_value(); }));
    EXPECT_FALSE(c.error()) << c.error().value_or(QString()).toStdString();
}

} // namespace
