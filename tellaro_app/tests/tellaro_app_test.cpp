// The application root: the gate by controller state, the frame rebuilt only on a change of language, theme
// or session generation, the floating tools, the pairing and sign-in screens, and the whole road from
// pairing to the shell against the store simulator. Screenshots land in <build>/artifacts/shell.

#include "controller_access.h"
#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/connection/connection_screen.h"
#include "tellaro_app/screens/login/login_screen.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "test_support/earlier_journal.h"
#include "test_support/screen_test.h"
#include "tlr_local_database/schema.h"

#include <SQLiteCpp/Database.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

using namespace tlr;
using namespace tlr::test;

namespace {

const tlr::test::ScreenShots artifacts("shell");

// sendEvent delivers synchronously and leaves ownership with the caller, so the events may live on
// the stack and the widget has handled both when this returns. The widget is addressed directly,
// so it needs no keyboard focus.
void pressEnter(QWidget* widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

class AppTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        SetUpIdentity();
    }

    // Language and layout direction belong to the process, not to the window, so a test that
    // switches to Arabic or English would leak into the next one without this reset. The window
    // goes first, so no open frame has to follow the change.
    void TearDown() override {
        closeApp();
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    // With initialize set to false the window opens before the controller has started, so a test
    // can look at the spinner or start the controller itself. Otherwise this returns only after
    // the controller reports itself initialized or the wait has failed; a failed wait is recorded
    // but does not stop the test.
    TellaroApp& openApp(bool initialize = true) {
        app = std::make_unique<TellaroApp>(services(), initialize);
        app->resize(1280, 800);
        app->show();
        if (initialize) {
            EXPECT_TRUE(waitUntil([this] { return app->controller().initialized(); }));
        }
        settleEvents();
        return *app;
    }

    // May be called repeatedly: without a window it does nothing, so a test can close the window
    // itself and TearDown can still call it. The store is fetched first because it is reached
    // through app, which is null after the reset. It is closed last, once the window is gone and
    // pending events have run.
    void closeApp() {
        if (!app) {
            return;
        }
        const auto store = app->controller().localStore();
        app.reset();
        settleEvents();
        if (store) {
            awaitTask(store->close());
        }
    }

    // Searches the whole window, including the floating tools and whatever lies outside the
    // current page. Use it to prove that a widget exists nowhere any more.
    template <typename T> T* find(const char* name) const { return app->findChild<T*>(QString::fromLatin1(name)); }
    // The widget of that name on the page the gate shows now (not one of a page about to go).
    template <typename T> T* onPage(const char* name) const {
        // Gives null both when there is no page and when the page has no such child. Many tests
        // use the result directly, so they must have made sure of the page first.
        QWidget* page = app->gateWidget();
        return page ? page->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    void screenshot(const QString& name) { artifacts(app.get(), name); }

    std::unique_ptr<TellaroApp> app;
};

// The upgrade is held up on purpose: the journal is cut back to an older schema, a second
// connection takes its write lock, and only then does the controller start. That gives a stable
// moment in which to inspect the gate. Releasing the lock lets the start finish, and the file must
// then carry the current schema version.
TEST_F(AppTest, WhileTheJournalOfAnEarlierReleaseIsUpgradedTheGateSaysSoAndStaysAlive) {
    startServer();
    preparePaired(pairedRecord());
    {
        // The journal as the previous release left it: without this release's directory rows.
        SQLite::Database db(journalPath().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE catalog_changes");
        db.exec("DROP TABLE catalog_covers");
        db.exec("DROP TABLE counted_invoices");
        test::dropMissingCovers(db);
        db.exec("DROP TABLE counted_conflicts");
        db.exec("DROP TABLE journal_counts");
        db.exec("DROP TABLE document_changes");
        db.exec("DROP TABLE directory_changes");
        db.exec("DROP TABLE customer_directory");
        db.exec("DROP TABLE directory_documents");
        db.exec("DROP INDEX invoices_counted");
        // SQLite keeps user_version as a plain number for the application and does not derive it
        // from the tables. Dropping tables alone would leave the current version recorded, so it
        // has to be set back by hand.
        db.exec("PRAGMA user_version = 5");
    }
    // Another connection holds the journal's write lock, so the upgrade lasts until the test lets it go (well
    // within the journal's busy time-out).
    SQLite::Database holder(journalPath().toStdString(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
    // write. It has to come before the controller starts, or the upgrade could finish unobserved.
    holder.exec("BEGIN IMMEDIATE");
    // Starting without initialization matters here: openApp() would otherwise wait for a start
    // that cannot end while this test holds the lock.
    auto& root = openApp(false);
    // The task is kept and awaited only after the rollback. Awaiting it here would wait for a lock
    // that is released further down in this same function.
    auto started = root.controller().initialize();
    const bool shown = waitUntil(
        [&] {
            auto* note = onPage<QLabel>("gate-upgrade-note");
            return note != nullptr && note->isVisible();
        },
        std::chrono::seconds(4));
    // An EXPECT lets the test go on after a failure, so the lock is still released and the started
    // task is still awaited.
    EXPECT_TRUE(shown);
    EXPECT_TRUE(root.controller().journalUpgrading());
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::spinner);
    // The window goes on painting meanwhile.
    EXPECT_FALSE(root.grab().isNull());
    // Nothing was written under this transaction, so the rollback just gives up the lock.
    holder.exec("ROLLBACK");

    awaitTask(std::move(started));
    settleEvents();
    EXPECT_FALSE(root.controller().journalUpgrading());
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::login);
    // A separate read-only connection reads the version from the file itself, not from the
    // controller's state.
    SQLite::Database db(journalPath().toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(schema::userVersion(db), schema::kVersion);
}

TEST_F(AppTest, AJournalOfThisReleaseOpensWithoutTheUpgradeNote) {
    startServer();
    preparePaired(pairedRecord());
    auto& root = openApp(false);
    int upgrading = 0;
    // Connected after the window exists but before the start, so the change signals of the start
    // are counted. Each signal adds 1 only if the upgrade flag is set at that moment; a total of 0
    // means that no signal came with the flag up.
    QObject::connect(&root.controller(), &StoreController::changed, &root,
                     [&] { upgrading += root.controller().journalUpgrading() ? 1 : 0; });
    awaitTask(root.controller().initialize());
    settleEvents();
    EXPECT_EQ(upgrading, 0);
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::login);
}

// Walks one window through spinner, sign-in, shell and back to sign-in. The tools layer is checked
// along the way: it floats over the spinner and the sign-in page and is hidden in the shell.
TEST_F(AppTest, TheGateFollowsTheControllerState) {
    startServer();
    preparePaired(pairedRecord());
    auto& root = openApp(false);
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::spinner);
    EXPECT_NE(onPage<QWidget>("gate-spinner"), nullptr);
    EXPECT_TRUE(root.toolsLayer()->isVisible());

    awaitTask(root.controller().initialize());
    settleEvents();
    ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::login);
    EXPECT_TRUE(root.toolsLayer()->isVisible());

    awaitTask(root.controller().login(QStringLiteral("awa"), QStringLiteral("secret")));
    settleEvents();
    ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::shell);
    EXPECT_FALSE(root.toolsLayer()->isVisible());
    EXPECT_EQ(onPage<QLabel>("shell-employee")->text(), QString::fromUtf8("Awa Ouédraogo"));

    // A session with the server marked unreachable shows the sign-in screen, not the shell.
    StoreControllerTestAccess::setServerOk(root.controller(), false);
    settleEvents();
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::login);
    EXPECT_TRUE(root.toolsLayer()->isVisible());
    // The session outlived the lost server, so restoring the flag brings the shell back without a
    // second sign-in.
    StoreControllerTestAccess::setServerOk(root.controller(), true);
    settleEvents();
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::shell);

    // Signing out discards the whole frame and shows the sign-in screen.
    const int builds = root.frameBuilds();
    onPage<QPushButton>("logout-button")->click();
    settleEvents();
    EXPECT_EQ(root.frameBuilds(), builds + 1);
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::login);
    // Looked up in the whole window, so a shell that was merely hidden behind the sign-in page
    // would fail too.
    EXPECT_EQ(find<QWidget>("store-shell"), nullptr);
}

// No paired record is prepared here, which is what makes the gate choose the pairing page. The
// address and the workstation name come prefilled, while the fingerprint starts empty.
TEST_F(AppTest, AnUnpairedRegisterShowsThePairingScreen) {
    auto& root = openApp();
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::connection);
    EXPECT_EQ(onPage<QLineEdit>("server-address")->text(), QStringLiteral("https://"));
    EXPECT_EQ(onPage<QLineEdit>("workstation-name")->text(), QStringLiteral("Caisse 01"));
    EXPECT_TRUE(onPage<QLineEdit>("certificate-fingerprint")->text().isEmpty());
    EXPECT_EQ(onPage<QPushButton>("pair-button")->text(), QStringLiteral("Associer cette caisse"));
    screenshot(QStringLiteral("pairing-fr"));
}

// The pairing card fits a 1366 × 768 and a 1024 × 700 window down to "Associer cette caisse", without the empty
// band that the hidden notice used to keep above it; a notice shown later grows the card downwards, moving no
// field, and the button stays in sight at 768 px.
TEST_F(AppTest, ThePairingButtonIsInSightWithoutScrolling) {
    for (const QSize size : {QSize(1366, 768), QSize(1024, 700)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        auto& root = openApp();
        root.resize(size);
        settleEvents();
        ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::connection);
        auto* button = onPage<QPushButton>("pair-button");
        auto* tools = onPage<QPushButton>("connection-help-button");
        // Gives a widget's rectangle in window coordinates. Widgets sit in different parents, so
        // their own positions could not be compared with each other or with the window's
        // rectangle.
        const auto at = [&root](QWidget* widget) {
            return QRect(widget->mapTo(&root, QPoint()), widget->size());
        };
        // contains() asks for the whole button inside the window; a button cut off at the lower
        // edge fails.
        EXPECT_TRUE(root.rect().contains(at(button))) << "below the fold: " << at(button).top();
        // Measures the gap between the help button's lower edge and the pairing button's top. With
        // a bottom of 600 and a top of 635 the gap is 35 and passes; a top of 645 gives 45 and
        // fails.
        EXPECT_LE(at(button).top() - at(tools).bottom(), 40) << "an empty band above the button";
        if (size.height() == 768) {
            auto* field = onPage<QLineEdit>("workstation-name");
            const QRect before = at(field);
            // The error is planted in the controller and the listeners are notified, so the notice
            // arrives by way of the controller's state without a real pairing attempt.
            StoreControllerTestAccess::setError(root.controller(),
                                                QStringLiteral("Code d’association invalide, déjà utilisé ou expiré."));
            root.controller().notifyListeners();
            settleEvents();
            auto* notice = onPage<ErrorNotice>("error-notice");
            ASSERT_TRUE(notice != nullptr && notice->isVisible());
            // Upwards or downwards not at all; sideways at most by the scroll bar that the taller card may bring.
            const QRect after = at(onPage<QLineEdit>("workstation-name"));
            EXPECT_EQ(after.top(), before.top()) << "a field moved when the notice came";
            EXPECT_EQ(after.size(), before.size());
            EXPECT_LE(std::abs(after.left() - before.left()), 10);
            EXPECT_TRUE(root.rect().contains(at(onPage<QPushButton>("pair-button"))));
            screenshot(QStringLiteral("pairing-notice-1366"));
        }
        // Needed before the next size: assigning a new window to app would build it while the old
        // one still exists, and the old store would not be closed.
        closeApp();
    }
}

// Two requests in a row must leave one message box. Once that box is dismissed, failureNotice() is
// null again and a new request opens another.
TEST_F(AppTest, TheGeneralFailureNoticeShowsOnceInTheLanguageShown) {
    auto& root = openApp(false);
    // The language changes after the window was built and without going through the controller, so
    // the notice has to look up its text when it is shown.
    AppStrings::select(AppLanguage::en);
    root.showFailureNotice();
    root.showFailureNotice();
    settleEvents();
    const auto notices = root.findChildren<QMessageBox*>(QStringLiteral("tlr-failure-notice"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.front()->text(), AppStrings::text(friendlyError(std::runtime_error("any"))));
    // Guards the comparison above: if the English text were missing and the lookup returned its
    // input, both sides would match although nothing had been translated.
    EXPECT_NE(notices.front()->text(), friendlyError(std::runtime_error("any")));
    // Plain text keeps Qt from interpreting markup that a message may contain.
    EXPECT_EQ(notices.front()->textFormat(), Qt::PlainText);
    notices.front()->button(QMessageBox::Ok)->click();
    settleEvents();
    EXPECT_EQ(root.failureNotice(), nullptr);
    root.showFailureNotice();
    EXPECT_NE(root.failureNotice(), nullptr);
}

// Counts builds from a baseline taken after the start. Plain notifications and busy changes must
// leave it alone; theme, language and sign-out must add exactly one each, ending at start + 3.
TEST_F(AppTest, TheFrameIsRebuiltOnlyForLanguageThemeOrGeneration) {
    startServer();
    preparePaired(pairedRecord());
    auto& root = openApp();
    StoreController& c = root.controller();
    const int start = root.frameBuilds();

    c.notifyListeners();
    StoreControllerTestAccess::setBusy(c, true);
    StoreControllerTestAccess::setBusy(c, false);
    settleEvents();
    EXPECT_EQ(root.frameBuilds(), start);

    awaitTask(c.setDarkMode(true));
    settleEvents();
    EXPECT_EQ(root.frameBuilds(), start + 1);
    EXPECT_TRUE(root.dark());
    // The value is in ARGB order: alpha FF, red 11, green 17, blue 10.
    EXPECT_EQ(root.palette().color(QPalette::Window).rgba(), 0xFF111710u);
    // The tooltip names what a click would do next, so the dark theme offers the light one.
    EXPECT_EQ(find<QToolButton>("theme-toggle")->toolTip(), QStringLiteral("Activer le thème clair"));

    awaitTask(c.setLanguage(AppLanguage::en));
    settleEvents();
    EXPECT_EQ(root.frameBuilds(), start + 2);
    EXPECT_EQ(root.layoutDirection(), Qt::LeftToRight);

    c.logout(); // a new generation, even without a session
    settleEvents();
    EXPECT_EQ(root.frameBuilds(), start + 3);
}

TEST_F(AppTest, ArabicTurnsTheWholeWindowRightToLeft) {
    startServer();
    preparePaired(pairedRecord());
    auto& root = openApp();
    awaitTask(root.controller().setLanguage(AppLanguage::ar));
    settleEvents();
    EXPECT_EQ(root.appLanguage(), AppLanguage::ar);
    EXPECT_EQ(root.layoutDirection(), Qt::RightToLeft);
    // The application-wide direction must follow as well as the window's own, which is why
    // TearDown resets it.
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::login);
    EXPECT_TRUE(root.gateWidget()->isRightToLeft());
    EXPECT_EQ(onPage<QPushButton>("login-button")->text(), QString::fromUtf8("تسجيل الدخول"));
    // The tools float in the bottom end corner: the left one in Arabic.
    const QRect tools = root.toolsLayer()->geometry();
    EXPECT_EQ(tools.left(), 18);
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1. In a frame 800
    // high, a bottom of 781 leaves 800 - 781 - 1 = 18 rows. The check of right() below works the
    // same way.
    EXPECT_EQ(root.frame()->height() - tools.bottom() - 1, 18);
    screenshot(QStringLiteral("sign-in-ar"));

    // Back to French: left to right, tools in the bottom right corner.
    awaitTask(root.controller().setLanguage(AppLanguage::fr));
    settleEvents();
    EXPECT_EQ(root.layoutDirection(), Qt::LeftToRight);
    const QRect again = root.toolsLayer()->geometry();
    EXPECT_EQ(root.frame()->width() - again.right() - 1, 18);
    screenshot(QStringLiteral("sign-in-fr"));
}

TEST_F(AppTest, ThePairingScreenInArabic) {
    {
        // Writes the language into the journal before any window exists, so openApp() has to pick
        // it up during its start. The store is closed within this block, so the controller does
        // not share the file with it.
        LocalStore store(journalPath());
        awaitTask(store.setMeta("ui_language", "ar"));
        awaitTask(store.close());
    }
    auto& root = openApp();
    ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::connection);
    EXPECT_EQ(root.layoutDirection(), Qt::RightToLeft);
    // Addresses and fingerprints stay left to right; the workstation name follows the language.
    EXPECT_EQ(onPage<QLineEdit>("server-address")->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(onPage<QLineEdit>("workstation-name")->layoutDirection(), Qt::RightToLeft);
    screenshot(QStringLiteral("pairing-ar"));
}

TEST_F(AppTest, TheSignInButtonNeedsAReachableUnlockedRegister) {
    startServer();
    preparePaired(pairedRecord());
    auto& root = openApp();
    StoreController& c = root.controller();
    // This pointer is used across several state changes below. That works because busy and server
    // changes do not rebuild the frame while the sign-in page is shown; a language or theme change
    // would make it dangle.
    auto* button = onPage<QPushButton>("login-button");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(onPage<QPushButton>("server-connection-button")->isVisible());
    EXPECT_FALSE(onPage<QPushButton>("reassociate-button")->isVisible());

    // The button is read straight after the change, with no events settled in between, so the
    // screen must react synchronously.
    StoreControllerTestAccess::setBusy(c, true);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("Connexion…"));
    StoreControllerTestAccess::setBusy(c, false);
    EXPECT_EQ(button->text(), QStringLiteral("Se connecter"));

    // The server is lost: the button is disabled and Enter sends nothing.
    StoreControllerTestAccess::setServerOk(c, false);
    EXPECT_FALSE(button->isEnabled());
    // Both fields are filled in so that only the lost server can be what stops the request.
    onPage<QLineEdit>("login-identifier")->setText(QStringLiteral("awa"));
    onPage<QLineEdit>("login-password")->setText(QStringLiteral("secret"));
    pressEnter(onPage<QLineEdit>("login-password"));
    settleEvents();
    EXPECT_TRUE(requestsTo("/auth/login").empty());
    EXPECT_FALSE(c.busy());

    // Reachable again: Enter in the password field signs in, with the password exactly as typed.
    StoreControllerTestAccess::setServerOk(c, true);
    // The identifier reaches the server trimmed and in lower case, " AWA " as "awa". The password
    // keeps its outer and inner blanks, since altering them would change the secret.
    onPage<QLineEdit>("login-identifier")->setText(QStringLiteral(" AWA "));
    onPage<QLineEdit>("login-password")->setText(QStringLiteral(" se cret "));
    pressEnter(onPage<QLineEdit>("login-password"));
    // Signing in takes a round trip to the server, so the test waits for the shell instead of
    // checking at once.
    ASSERT_TRUE(waitUntil([&] { return root.gatePage() == TellaroApp::GatePage::shell; }));
    const auto logins = requestsTo("/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].json().at("username"), "awa");
    EXPECT_EQ(logins[0].json().at("password"), " se cret ");
}

TEST_F(AppTest, AnUnreachableServerAtStartShowsADisabledSignIn) {
    startServer();
    preparePaired(pairedRecord());
    // The order matters: the pairing is recorded while the server runs, and the server stops
    // before the window opens. The register therefore still counts as paired and gets the sign-in
    // page, not the pairing page.
    server->stop();
    auto& root = openApp();
    ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::login);
    EXPECT_FALSE(root.controller().serverOk());
    EXPECT_FALSE(onPage<QPushButton>("login-button")->isEnabled());
    auto* notice = onPage<ErrorNotice>("error-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_FALSE(notice->text().isEmpty());
}

TEST_F(AppTest, ThePasswordEyeShowsAndHidesIt) {
    startServer();
    preparePaired(pairedRecord());
    openApp();
    auto* password = onPage<QLineEdit>("login-password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // The eye is an action owned by the line edit, so it is searched for below the field. Each
    // trigger flips the echo mode, and its tooltip announces the opposite step.
    auto* eye = password->findChild<QAction*>(QStringLiteral("login-password-eye"));
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->toolTip(), QStringLiteral("Afficher le mot de passe"));
    eye->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye->toolTip(), QStringLiteral("Masquer le mot de passe"));
    eye->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
}

// Tests the form alone, with no controller behind it. There is no fixture either, so the test
// loads the texts and selects French itself. The callback counts submissions and keeps the four
// values for comparison.
TEST(ConnectionScreenForm, AnEmptyFieldBlocksTheSubmission) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    int submitted = 0;
    QStringList values;
    ConnectionScreen screen(
        [&](QString address, QString fingerprint, QString code, QString name) {
            ++submitted;
            values = {address, fingerprint, code, name};
        },
        false, std::nullopt);
    auto* name = screen.findChild<QLineEdit*>(QStringLiteral("workstation-name"));
    auto* code = screen.findChild<QLineEdit*>(QStringLiteral("pairing-code"));
    auto* pin = screen.findChild<QLineEdit*>(QStringLiteral("certificate-fingerprint"));
    auto* address = screen.findChild<QLineEdit*>(QStringLiteral("server-address"));
    auto* button = screen.findChild<QPushButton*>(QStringLiteral("pair-button"));
    // isVisible() is false for any child of a window that is not shown, so the checks of the error
    // labels need this.
    screen.show();

    // Blanks alone count as empty. The fingerprint and the code are still untouched, so three
    // fields report an error, while the address already has its prefilled text and reports none.
    name->setText(QStringLiteral("   "));
    button->click();
    EXPECT_EQ(submitted, 0);
    for (const char* field : {"certificate-fingerprint-error", "pairing-code-error", "workstation-name-error"}) {
        auto* error = screen.findChild<QLabel*>(QString::fromLatin1(field));
        EXPECT_TRUE(error->isVisible()) << field;
        EXPECT_EQ(error->text(), QStringLiteral("Champ obligatoire"));
    }
    EXPECT_FALSE(screen.findChild<QLabel*>(QStringLiteral("server-address-error"))->isVisible());

    address->setText(QStringLiteral(" https://127.0.0.1:8765 "));
    // The form only asks for some text: a fingerprint as short as this one is passed on.
    pin->setText(QStringLiteral("AA:BB"));
    code->setText(QStringLiteral(" CODE "));
    name->setText(QStringLiteral("Caisse 02"));
    pressEnter(code);
    ASSERT_EQ(submitted, 1);
    // Handed over as typed; the controller normalises.
    EXPECT_EQ(values, (QStringList{QStringLiteral(" https://127.0.0.1:8765 "), QStringLiteral("AA:BB"),
                                   QStringLiteral(" CODE "), QStringLiteral("Caisse 02")}));

    // While busy: the button reads "Association…", is disabled and Enter does nothing.
    screen.setState(true, QStringLiteral("Code d’association invalide, déjà utilisé ou expiré."));
    EXPECT_EQ(button->text(), QStringLiteral("Association…"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(screen.findChild<QPushButton*>(QStringLiteral("network-tools-button"))->isEnabled());
    // Enter takes another way in than a click on the button, so disabling the button alone would
    // not prove that this path is blocked. The count must stay at 1.
    pressEnter(code);
    EXPECT_EQ(submitted, 1);
    auto* notice = screen.findChild<ErrorNotice*>(QStringLiteral("error-notice"));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QString::fromUtf8("Code d’association invalide, déjà utilisé ou expiré."));
}

// The switch may stand anywhere among the arguments but must match in full and in case, so neither
// capitals nor an attached "=1" are accepted.
TEST(AppEntry, OnlyTheExactSwitchOpensTheNetworkWindow) {
    EXPECT_TRUE(wantsNetworkWindow({QStringLiteral("--debug"), QStringLiteral("--tlr-network"), QStringLiteral("x")}));
    EXPECT_FALSE(wantsNetworkWindow({QStringLiteral("--TLR-NETWORK")}));
    EXPECT_FALSE(wantsNetworkWindow({QStringLiteral("--tlr-network=1")}));
    EXPECT_FALSE(wantsNetworkWindow({}));
    // appMain() hands back a bare pointer; the unique_ptr deletes the window when the test ends.
    std::unique_ptr<QWidget> window(appMain({QStringLiteral("--tlr-network")}));
    EXPECT_EQ(window->objectName(), QStringLiteral("network-tools-app"));
}

TEST_F(AppTest, LanguageButtonListsTheFiveLanguagesAndSwitches) {
    startServer();
    preparePaired(pairedRecord());
    auto& root = openApp();
    auto* button = qobject_cast<QToolButton*>(find<QWidget>("language-button"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), QStringLiteral("Choisir la langue"));
    auto* picker = static_cast<LanguageButton*>(button);
    const QStringList entries = picker->entries();
    // An ASSERT, because the fixed positions below rely on it: 0 is Dioula, 2 French, 3 English
    // and 4 Arabic.
    ASSERT_EQ(entries.size(), 5);
    EXPECT_TRUE(entries[0].contains(QStringLiteral("Dioula / Julakan")));
    EXPECT_TRUE(entries[4].contains(QString::fromUtf8("العربية")));
    // U+2067 is Unicode's right-to-left isolate, which keeps the Arabic entry's direction apart
    // from the text around it.
    EXPECT_EQ(entries[4].front(), QChar(0x2067));           // drawn right to left
    EXPECT_TRUE(button->menu()->actions()[2]->isChecked()); // French
    button->menu()->actions()[3]->trigger();
    ASSERT_TRUE(waitUntil([&] { return root.appLanguage() == AppLanguage::en; }));
    settleEvents();
    EXPECT_EQ(onPage<QPushButton>("login-button")->text(), QStringLiteral("Sign in"));
    // This is the same key that the Arabic pairing test writes beforehand, so a choice made here
    // is what the next start reads.
    EXPECT_EQ(awaitTask(root.controller().localStore()->meta("ui_language")), std::optional<std::string>("en"));
}

// Runs the whole way through the widgets: pairing, then sign-in, then the shell. Fields are looked
// up again after each change of page, since the earlier page's widgets are being discarded.
TEST_F(AppTest, PairsAndSignsInWithTheSimulatorThroughTheScreens) {
    SimulatorRun simulator(path("simulator"));
    auto& root = openApp();
    ASSERT_EQ(root.gatePage(), TellaroApp::GatePage::connection);
    onPage<QLineEdit>("server-address")->setText(simulator.url());
    // Typed with spaces, yet the stored connection must hold the plain pin, so the spacing has to
    // be removed on the way.
    onPage<QLineEdit>("certificate-fingerprint")->setText(simulator.spacedPin());
    onPage<QLineEdit>("pairing-code")->setText(simulator.pairingCode());
    onPage<QPushButton>("pair-button")->click();
    // On failure the controller's own error is printed, which tells a refused pairing from a mere
    // time-out.
    ASSERT_TRUE(waitUntil([&] { return root.gatePage() == TellaroApp::GatePage::login; }))
        << root.controller().error().value_or(QString()).toStdString();
    settleEvents();
    EXPECT_EQ(root.controller().connection()->at("certificate_pin"), simulator.pin().toStdString());

    onPage<QLineEdit>("login-identifier")->setText(simulator.username());
    onPage<QLineEdit>("login-password")->setText(simulator.password());
    onPage<QPushButton>("login-button")->click();
    ASSERT_TRUE(waitUntil([&] { return root.gatePage() == TellaroApp::GatePage::shell; }))
        << root.controller().error().value_or(QString()).toStdString();
    EXPECT_EQ(onPage<QLabel>("shell-employee")->text(), simulator.displayName());
    screenshot(QStringLiteral("shell-fr"));
}

TEST_F(AppTest, AFailedPairingShowsTheErrorAndKeepsTheFields) {
    SimulatorRun simulator(path("simulator"));
    auto& root = openApp();
    onPage<QLineEdit>("server-address")->setText(simulator.url());
    onPage<QLineEdit>("certificate-fingerprint")->setText(simulator.pin());
    onPage<QLineEdit>("pairing-code")->setText(QStringLiteral("WRONG-CODE"));
    onPage<QPushButton>("pair-button")->click();
    // Waits for both conditions, so the attempt is over and its error is in place before the page
    // is inspected.
    ASSERT_TRUE(waitUntil([&] { return root.controller().error().has_value() && !root.controller().busy(); }));
    settleEvents();
    EXPECT_EQ(root.gatePage(), TellaroApp::GatePage::connection);
    auto* notice = onPage<ErrorNotice>("error-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QString::fromUtf8("Code d’association invalide, déjà utilisé ou expiré."));
    // The refused code stays in its field, so it can be corrected without typing everything again.
    EXPECT_EQ(onPage<QLineEdit>("pairing-code")->text(), QStringLiteral("WRONG-CODE"));
    // A refused pairing must leave no connection behind; otherwise the gate would move on to the
    // sign-in page.
    EXPECT_FALSE(root.controller().connection());
}

} // namespace
