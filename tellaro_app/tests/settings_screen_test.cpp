// The settings page of this register: its cards and their conditions, the billing details and their editor,
// the backup card and the sign-in screen's restore button. Screenshots land in <build>/artifacts/settings.

#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/login/login_screen.h"
#include "tellaro_app/screens/registers/register_owner_confirmation.h"
#include "tellaro_app/screens/settings/backup_card.h"
#include "tellaro_app/screens/settings/business_profile.h"
#include "tellaro_app/screens/settings/settings_screen.h"
#include "test_support/screen_test.h"
#include "tlr_pos_offline/document_archive.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Checks the settings screen with its cards and dialogs, and the restore button of the sign-in
// screen, against a controller whose state the tests set directly. Most tests call signedIn for a
// session and a bootstrap, then show to build the screen; later changes are pushed through
// StoreControllerTestAccess, and the widgets already on display must follow. HTTP traffic goes to
// a test server with routes set per test, whose recorded requests prove what was sent or held
// back. SetUp installs a backup tool with a recording launcher, so a start is normally noted and
// not carried out.
const tlr::test::ScreenShots screenshot("settings");

template <typename T> T* openDialog(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<T*>(widget);
            dialog != nullptr && dialog->objectName() == QLatin1String(name) && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

class AcceptingTrust final : public ToolTrust {
public:
    // Returning normally counts as acceptance, which lets the scripts written by placeTool stand
    // in for the installed tool.
    void verify(const QString&) override {}
};

class SettingsTest : public ControllerTest {
protected:
    // The pretended program sits in <install>/bin, while placeTool writes the tool one level up,
    // in <install>. No tool exists until a test places one, so the unavailable state is the
    // starting point. The path callback copies installRoot and does not depend on the fixture's
    // member.
    void SetUp() override {
        ControllerTest::SetUp();
        installRoot = path(QStringLiteral("install"));
        QDir().mkpath(installRoot + QStringLiteral("/bin"));
        BackupToolServices services;
        services.executablePath = [root = installRoot] {
            return root + QStringLiteral("/bin/tellaro");
        };
        services.launcher = launcher;
        services.trust = std::make_shared<AcceptingTrust>();
        backupTool = std::make_shared<BackupTool>(services);
    }

    // Dialogs are only scheduled for deletion here; settleEvents carries that out. A dialog owned
    // by the screen may go sooner, with screen.reset(), and Qt then drops its pending deletion.
    // All widgets must be gone before the base teardown takes the controller away. The language is
    // shared between tests, so it goes back to French, which most expected texts use.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) != nullptr) {
                widget->deleteLater();
            }
        }
        screen.reset();
        settleEvents();
        selectLanguage(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    // Null details leave business_profile out of the bootstrap altogether, which is how a shop
    // without saved details is set up; an empty object would still add the key. The session is set
    // before the bootstrap is applied.
    StoreController& signedIn(json permissions, json capabilities = json::object(), json details = json()) {
        auto& c = startSignedIn();
        json bootstrap = {{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", capabilities}};
        if (!details.is_null()) {
            bootstrap["business_profile"] = {{"id", "bp-1"}, {"data", details}};
        }
        StoreControllerTestAccess::setSession(c, {{"session_token", "session-1"}, {"permissions", permissions}});
        StoreControllerTestAccess::shellBootstrap(c, bootstrap);
        return c;
    }

    // The seams hold plain pointers to the archive, so it must outlive the screen. Declaring
    // archive before screen keeps that order on destruction, since members are destroyed in
    // reverse. Call this after signedIn, so that the first layout already reflects the session.
    SettingsScreen& show(StoreController& c) {
        archive = std::make_unique<DocumentArchive>([this] { return path(QStringLiteral("docs")); },
                                                    [this] { return path(QStringLiteral("support2")); });
        SettingsScreenSeams seams;
        seams.documentSettings.archive = archive.get();
        seams.printing.archive = archive.get();
        screen = std::make_unique<SettingsScreen>(c, nullptr, seams);
        screen->resize(900, 1400);
        screen->show();
        settleEvents();
        return *screen;
    }

    // Looks below the current screen only, so show must have run. A null result is meaningful: the
    // business card tests use it to prove that a line was not created.
    template <typename T> T* find(const char* name) const { return screen->findChild<T*>(QString::fromLatin1(name)); }

    // Writes a shell script under the tool's Windows file name. The default script does nothing,
    // which is enough for presence checks; the execute permission matters when the real launcher
    // runs it.
    void placeTool(const QByteArray& script = "#!/bin/sh\n") {
        QFile tool(installRoot + QStringLiteral("/backup-restore-tool.exe"));
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        tool.write(script);
        tool.close();
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString installRoot;
    std::shared_ptr<RecordingProcessLauncher> launcher = std::make_shared<RecordingProcessLauncher>();
    std::unique_ptr<DocumentArchive> archive;
    std::unique_ptr<SettingsScreen> screen;
};

// The tests take single entries away to see what depends on them: with sales.record alone the
// pairing button is hidden, and without catalog.manage the business details lose their edit
// button.
const json kOwner = {"sales.record", "catalog.manage", "devices.pair"};

TEST_F(SettingsTest, WhatShowsFollowsThePermissionsAndTheServersCapabilities) {
    auto& c = signedIn({"sales.record"});
    show(c);
    // isHidden reports whether the widget itself was hidden, regardless of its ancestors, so these
    // checks do not depend on how the page is laid out or scrolled.
    EXPECT_TRUE(find<QWidget>("register-profiles-card")->isHidden()) << "a primary register, no shared workstation";
    EXPECT_TRUE(find<QWidget>("network-assistant-card")->isHidden());
    EXPECT_TRUE(find<QPushButton>("settings-pair")->isHidden());
    EXPECT_TRUE(find<QWidget>("settings-marketplace")->isHidden());
    EXPECT_TRUE(find<QPushButton>("backup-create")->isHidden()) << "the procedure shows, the buttons do not";
    EXPECT_FALSE(find<QWidget>("backup-card")->isHidden());
    EXPECT_EQ(find<QLabel>("settings-server")->text(),
              QStringLiteral("Serveur : ") + QString::fromStdString(server->baseUrl()));
    EXPECT_EQ(find<QLabel>("settings-device-id")->text(),
              QStringLiteral("Identifiant de caisse : ") + QString::fromStdString(kDeviceId));
    EXPECT_EQ(find<QLabel>("settings-counts")->text(), QStringLiteral("Ventes en attente : 0  •  À examiner : 0"));

    // The session changes under a screen that is already built, so the cards have to appear
    // without the screen being made again.
    StoreControllerTestAccess::shellSession(c, json{{"session_token", "session-1"}, {"permissions", kOwner}});
    EXPECT_FALSE(find<QWidget>("network-assistant-card")->isHidden());
    EXPECT_FALSE(find<QWidget>("settings-marketplace")->isHidden());
    // This pointer is used through all the state changes below, so the screen must update the
    // button in place and not replace it.
    auto* pair = find<QPushButton>("settings-pair");
    EXPECT_FALSE(pair->isHidden());
    EXPECT_TRUE(pair->isEnabled());
    screenshot(screen.get(), QStringLiteral("settings-owner-fr"));
    selectLanguage(AppLanguage::ar);
    // The Arabic picture comes from a second screen on the same controller, built after the
    // language switch. The first screen stays alive for the checks that follow.
    SettingsScreen arabic(c);
    arabic.resize(900, 1400);
    arabic.show();
    screenshot(&arabic, QStringLiteral("settings-owner-ar"));
    arabic.hide();
    selectLanguage(AppLanguage::fr);

    StoreControllerTestAccess::setBusy(c, true);
    EXPECT_FALSE(pair->isEnabled());
    // A busy controller blocks pairing twice: the button is disabled, and a direct call to
    // openPairing is refused with null.
    EXPECT_EQ(screen->openPairing(), nullptr);
    StoreControllerTestAccess::setBusy(c, false);
    // Being busy and having no server each disable the button on their own, so the two are tried
    // separately, and the button must come back once neither applies.
    StoreControllerTestAccess::setServerOk(c, false);
    EXPECT_FALSE(pair->isEnabled());
    StoreControllerTestAccess::setServerOk(c, true);
    EXPECT_TRUE(pair->isEnabled());

    StoreControllerTestAccess::shellBootstrap(c, {{"capabilities", {{"register_accounts", true}}}});
    EXPECT_TRUE(pair->isHidden()) << "servers with register accounts pair from the register accounts page";
}

TEST_F(SettingsTest, ThePairingCodeAsksTheOwnersPasswordAndBelongsToTheSessionThatAsked) {
    auto& c = signedIn(kOwner);
    // The route accepts exactly one password and answers 403 to anything else, so the same handler
    // serves the refused and the accepted attempt.
    server->route("POST", "/devices/pair/start", [](const RecordedRequest& request) {
        if (request.json().value("password", "") != "owner password!") {
            return Reply::error(403, "owner_password_invalid", "Mot de passe du propriétaire incorrect.");
        }
        return Reply::ok({{"pairing_code", "482-913"}});
    });
    show(c);

    RegisterOwnerConfirmation* confirmation = screen->openPairing();
    ASSERT_NE(confirmation, nullptr);
    auto* password = confirmation->findChild<QLineEdit*>(QStringLiteral("owner-password"));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Without a completer the field cannot suggest entries typed earlier.
    EXPECT_EQ(password->completer(), nullptr);
    password->setText(QStringLiteral("wrong one"));
    pressKey(password, Qt::Key_Return);
    // busy() is also false before anything is sent, so the wait asks for a received request as
    // well.
    ASSERT_TRUE(waitUntil([&] { return !confirmation->busy() && server->requestCount() > 0; }));
    settleEvents();
    EXPECT_TRUE(confirmation->isVisible()) << "a refusal keeps the dialog open";
    EXPECT_EQ(password->text(), QString()) << "and empties the field";
    EXPECT_EQ(confirmation->findChild<ErrorNotice*>()->text(),
              QStringLiteral("Mot de passe du propriétaire incorrect."));

    // Drops the refused attempt, so that the count below covers only the accepted one.
    server->clearRequests();
    password->setText(QStringLiteral("owner password!"));
    confirmation->findChild<QPushButton*>(QStringLiteral("owner-confirm"))->click();
    ASSERT_TRUE(waitUntil([&] { return screen->pairingCodeDialog() != nullptr; }));
    std::vector<RecordedRequest> sent;
    // Other requests may reach the server in the meantime; only those to the pairing path are
    // counted.
    for (const auto& request : server->requests()) {
        if (request.path == "/devices/pair/start") {
            sent.push_back(request);
        }
    }
    ASSERT_EQ(sent.size(), 1u);
    // The whole body is compared, so any extra field sent along with the password would fail here.
    EXPECT_EQ(sent[0].json(), (json{{"password", "owner password!"}})) << "the password only";
    EXPECT_EQ(screen->pairingCodeDialog()->findChild<QLabel*>(QStringLiteral("pairing-code"))->text(),
              QStringLiteral("482-913"));
    screenshot(screen->pairingCodeDialog(), QStringLiteral("pairing-code-fr"));
    screen->pairingCodeDialog()->findChild<QPushButton*>(QStringLiteral("pairing-code-close"))->click();

    // A sign-in that ended while the confirmation was open sends nothing.
    confirmation = screen->openPairing();
    // The confirmation is opened under the running session and that session is ended before the
    // password is confirmed. The dialog must notice by itself, since the route would still accept
    // this password.
    ASSERT_NE(confirmation, nullptr);
    screenshot(confirmation, QStringLiteral("owner-confirmation-fr"));
    c.logout();
    // Comes after the logout and removes the earlier successful pairing request, which the loop
    // below would otherwise find.
    server->clearRequests();
    confirmation->findChild<QLineEdit*>(QStringLiteral("owner-password"))->setText(QStringLiteral("owner password!"));
    confirmation->findChild<QPushButton*>(QStringLiteral("owner-confirm"))->click();
    ASSERT_TRUE(waitUntil([&] { return !confirmation->busy(); }));
    EXPECT_EQ(confirmation->findChild<ErrorNotice*>()->text(),
              QStringLiteral("Reconnectez-vous à votre compte de caisse."));
    for (const auto& request : server->requests()) {
        EXPECT_NE(request.path, "/devices/pair/start");
    }
    pressKey(confirmation, Qt::Key_Escape);
    EXPECT_FALSE(confirmation->isVisible()) << "not busy: Escape cancels";
}

// Stays suspended until the button is pressed, which lets a test hold the confirmation in its busy
// state as long as it needs. The button is passed as a pointer and must outlive the coroutine; the
// password is ignored.
QCoro::Task<json> replyWhenPressed(QPushButton* release, QString) {
    co_await qCoro(release, &QAbstractButton::pressed);
    co_return json{{"done", true}};
}

TEST_F(SettingsTest, WhileTheConfirmationRunsNothingClosesIt) {
    // Declared before the confirmation, so it is destroyed after it and the pointer held by a
    // waiting reply stays valid.
    QPushButton release;
    RegisterOwnerConfirmation confirmation(
        QStringLiteral("Dissocier ce poste"), QStringLiteral("Dissocier"), QStringLiteral("Comptoir"), std::nullopt,
        [&release](QString password) { return replyWhenPressed(&release, password); });
    confirmation.show();
    settleEvents();
    auto* password = confirmation.findChild<QLineEdit*>(QStringLiteral("owner-password"));
    EXPECT_TRUE(password->hasFocus());
    // Spaces alone count as an empty password: the dialog shows the refusal and never calls the
    // action, so it does not become busy.
    password->setText(QStringLiteral("   "));
    pressKey(password, Qt::Key_Return);
    EXPECT_EQ(confirmation.findChild<ErrorNotice*>()->text(), QStringLiteral("Champ obligatoire"));
    EXPECT_FALSE(confirmation.busy());

    // Surrounded by spaces but not blank, so it gets past the empty check and the action starts.
    password->setText(QStringLiteral(" secret "));
    pressKey(password, Qt::Key_Return);
    // Fatal, because the closing attempts below prove nothing unless the action is still pending.
    ASSERT_TRUE(confirmation.busy());
    pressKey(&confirmation, Qt::Key_Escape);
    confirmation.close();
    EXPECT_TRUE(confirmation.isVisible()) << "Escape and the close button do nothing while busy";
    EXPECT_FALSE(confirmation.findChild<QPushButton*>(QStringLiteral("owner-cancel"))->isEnabled());
    // click() emits pressed, which resumes the suspended reply and lets the confirmation finish.
    release.click();
    ASSERT_TRUE(waitUntil([&] { return !confirmation.busy(); }));
    // The reply is kept in the dialog after it is accepted, so the caller can read it once the
    // dialog has finished.
    ASSERT_TRUE(confirmation.reply().has_value());
    EXPECT_EQ(*confirmation.reply(), (json{{"done", true}}));
    EXPECT_EQ(confirmation.result(), QDialog::Accepted);
}

TEST_F(SettingsTest, TheBusinessCardShowsTheFilledInDetailsOnly) {
    auto& c = signedIn(kOwner);
    show(c);
    auto* card = find<BusinessProfileCard>("business-profile-card");
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(find<QLabel>("business-empty")->isHidden());
    EXPECT_EQ(find<QLabel>("business-line-0"), nullptr);
    // Kept across the bootstraps and the session change below, so the card has to reuse the same
    // button while its lines are rebuilt.
    auto* edit = find<QPushButton>("business-edit");
    EXPECT_FALSE(edit->isHidden());
    EXPECT_FALSE(edit->isEnabled()) << "without document_accounts the editor stays closed";

    StoreControllerTestAccess::shellBootstrap(
        c, {{"capabilities", json::object()}, {"business_profile", {{"data", {{"footer", "Merci de votre visite"}}}}}});
    EXPECT_TRUE(find<QLabel>("business-empty")->isHidden()) << "a footer alone is a detail";
    EXPECT_EQ(find<QLabel>("business-line-0"), nullptr) << "but no line shows it";

    StoreControllerTestAccess::shellBootstrap(
        c, {{"capabilities", {{"document_accounts", true}}},
            {"business_profile", {{"data", {{"phone", "+226 70 00 00 00"}, {"legal_name", "Awa SARL"}}}}}});
    EXPECT_EQ(find<QLabel>("business-line-0")->text(), QStringLiteral("Nom professionnel / raison sociale : Awa SARL"));
    EXPECT_EQ(find<QLabel>("business-line-1")->text(), QStringLiteral("Téléphone : +226 70 00 00 00"));
    EXPECT_TRUE(edit->isEnabled());

    // The two conditions act differently: a missing document_accounts capability only disables the
    // button, while a missing permission hides it.
    StoreControllerTestAccess::shellSession(
        c, json{{"session_token", "session-1"}, {"permissions", {"sales.record", "devices.pair"}}});
    EXPECT_TRUE(edit->isHidden()) << "without catalog.manage";
}

TEST_F(SettingsTest, TheEditorCapsChecksTrimsAndKeepsTheFooter) {
    auto& c = signedIn(kOwner, {{"document_accounts", true}},
                       {{"legal_name", "Ancien nom"}, {"footer", "Merci de votre visite"}});
    // Stays null until the route is called, so is_null() later proves that nothing was posted.
    json posted;
    server->route("POST", "/shop/business-profile", [&posted](const RecordedRequest& request) {
        posted = request.json();
        // Echoes the posted data as the saved profile, so the details the controller holds
        // afterwards can be compared with what the editor sent.
        return Reply::ok({{"id", "bp-1"}, {"data", posted["data"]}});
    });
    show(c);
    BusinessEditor* editor = find<BusinessProfileCard>("business-profile-card")->openEditor();
    ASSERT_NE(editor, nullptr);
    auto* legal = editor->findChild<QLineEdit*>(QStringLiteral("business-legal_name"));
    EXPECT_EQ(legal->text(), QStringLiteral("Ancien nom"));
    legal->clear();
    legal->insert(QString(201, QLatin1Char('a')));
    EXPECT_EQ(legal->text().size(), 200) << "a 201st character cannot be typed";
    // QPlainTextEdit has no built-in maximum length, unlike QLineEdit, so the editor has to cut
    // the text itself: 401 characters go in, 400 remain, and the counter reads 400/400.
    auto* address = editor->findChild<QPlainTextEdit*>(QStringLiteral("business-address"));
    address->insertPlainText(QString(401, QLatin1Char('b')));
    EXPECT_EQ(address->toPlainText().size(), 400) << "the three-line fields are capped too";
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("business-address-counter"))->text(),
              QStringLiteral("400/400"));
    screenshot(editor, QStringLiteral("business-editor-fr"));

    legal->clear();
    // The text is 3 + 1 + 4 = 8 characters long, far below the cap of 200, so the refusal can only
    // come from the control character in the middle.
    legal->insert(QStringLiteral("Awa") + QChar(0x0B) + QStringLiteral("SARL"));
    auto* legalError = editor->findChild<QLabel*>(QStringLiteral("business-legal_name-error"));
    EXPECT_FALSE(legalError->isHidden());
    EXPECT_EQ(legalError->text(), QStringLiteral("Coordonnée de boutique invalide ou trop longue."));
    awaitTask(editor->save());
    EXPECT_TRUE(posted.is_null()) << "a refused field blocks the save";

    // Valid text clears the error at once, without a save. The outer spaces are accepted in the
    // field and removed only from what is sent, so "  Awa SARL  " is posted as "Awa SARL".
    legal->setText(QStringLiteral("  Awa SARL  "));
    EXPECT_TRUE(legalError->isHidden());
    // The line break inside the address must survive the trimming and reach the server unchanged.
    address->setPlainText(QStringLiteral("Rue 12\nOuagadougou"));
    // A completed save closes the editor and may delete it, so after the save only this guarded
    // pointer may be used.
    const QPointer<BusinessEditor> open(editor);
    awaitTask(editor->save());
    ASSERT_TRUE(posted.is_object());
    EXPECT_EQ(posted["data"]["legal_name"], "Awa SARL");
    EXPECT_EQ(posted["data"]["address"], "Rue 12\nOuagadougou");
    EXPECT_EQ(posted["data"]["footer"], "Merci de votre visite") << "a save never erases the footer";
    // The controller takes over the saved details from the reply, and the card's first line below
    // is redrawn from them without a new bootstrap.
    EXPECT_EQ(c.businessDetails()["footer"], "Merci de votre visite");
    settleEvents();
    EXPECT_TRUE(!open || !open->isVisible()) << "a completed save closes the editor";
    EXPECT_EQ(find<QLabel>("business-line-0")->text(), QStringLiteral("Nom professionnel / raison sociale : Awa SARL"));
}

TEST_F(SettingsTest, AFailedSaveKeepsTheInputsAndShowsTheControllersText) {
    auto& c = signedIn(kOwner, {{"document_accounts", true}});
    // A fixed refusal: whatever the editor posts, the save fails with this text.
    server->route("POST", "/shop/business-profile",
                  Reply::error(409, "business_profile_conflict", "Coordonnées modifiées ailleurs."));
    show(c);
    BusinessEditor* editor = find<BusinessProfileCard>("business-profile-card")->openEditor();
    ASSERT_NE(editor, nullptr);
    editor->findChild<QLineEdit*>(QStringLiteral("business-phone"))->setText(QStringLiteral("70 00 00 00"));
    awaitTask(editor->save());
    // A failed save must not close the editor, which is also why the plain pointer can still be
    // used here.
    EXPECT_TRUE(editor->isVisible());
    // Saving has to end on failure too, or the user could not try again.
    EXPECT_FALSE(editor->saving());
    EXPECT_EQ(editor->fieldText(QStringLiteral("phone")), QStringLiteral("70 00 00 00"));
    auto* error = editor->findChild<QLabel*>(QStringLiteral("business-editor-error"));
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), QStringLiteral("Coordonnées modifiées ailleurs."));
}

TEST_F(SettingsTest, TheBackupCardStartsTheRealToolWithModeLanguageAndPin) {
    const QString output = path(QStringLiteral("tool-arguments.txt"));
    // The script writes its arguments to a file, one per line, so the file shows their number,
    // order and exact text.
    placeTool("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + output.toUtf8() + "'\n");
    // Replaces the recording launcher from SetUp with one that really starts processes. The new
    // tool is in place before the controller and the card are made.
    auto realLauncher = std::make_shared<SystemProcessLauncher>();
    BackupToolServices services;
    services.executablePath = [root = installRoot] {
        return root + QStringLiteral("/bin/tellaro");
    };
    services.launcher = realLauncher;
    services.trust = std::make_shared<AcceptingTrust>();
    backupTool = std::make_shared<BackupTool>(services);
    auto& c = signedIn(kOwner);
    // Set before the tool is opened, since the current language becomes its second argument.
    selectLanguage(AppLanguage::ar);
    BackupCard card(c);
    card.show();
    auto* create = card.findChild<QPushButton*>(QStringLiteral("backup-create"));
    EXPECT_TRUE(create->isEnabled());
    EXPECT_TRUE(card.findChild<QLabel*>(QStringLiteral("backup-unavailable"))->isHidden());
    QStringList messages;
    QObject::connect(&card, &BackupCard::messageShown, &card, [&](const QString& m) { messages << m; });
    awaitTask(card.open(QStringLiteral("Backup")));
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('|')).toStdString();
    // open() finishes once the process has been started, not when the script is done, so the test
    // waits for the file to get some content.
    ASSERT_TRUE(waitUntil([&] { return QFile(output).size() > 0; }));
    settleEvents();
    // Mode, language and certificate fingerprint, in that order, each ended by the line break that
    // printf adds.
    EXPECT_EQ(QString::fromUtf8(readBytes(output)),
              QStringLiteral("Backup\nar\n") + QString::fromStdString(certificate.pin) + QLatin1Char('\n'));
}

TEST_F(SettingsTest, BackupFailuresShowAsTransientMessagesAndStartNothing) {
    // The tool is present when the card is drawn, so the first failure can only come from the
    // server check and not from a missing file.
    placeTool();
    auto& c = signedIn(kOwner);
    BackupCard card(c);
    card.show();
    QStringList messages;
    QObject::connect(&card, &BackupCard::messageShown, &card, [&](const QString& m) { messages << m; });

    // Not the main PC: the server that answers is another one.
    answerOtherServer = true;
    awaitTask(card.open(QStringLiteral("Backup")));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Ce poste ne répond pas comme le serveur local associé. Ouvrez "
                                                   "l’assistant sur le PC principal et vérifiez ses services.")});
    EXPECT_TRUE(launcher->calls.empty());
    // Puts the expected server back, so that the next failure has the missing tool as its only
    // cause.
    answerOtherServer = false;

    // Removed after the card was drawn.
    QFile::remove(installRoot + QStringLiteral("/backup-restore-tool.exe"));
    // The card does not watch the folder: the button keeps the state it had when drawn, and open()
    // has to look for the tool again before starting it.
    EXPECT_TRUE(card.findChild<QPushButton*>(QStringLiteral("backup-create"))->isEnabled()) << "drawn before";
    messages.clear();
    awaitTask(card.open(QStringLiteral("Restore")));
    EXPECT_EQ(messages,
              QStringList{QStringLiteral("Ouvrez cet outil sur le PC principal où le serveur Windows est installé.")});
    EXPECT_TRUE(launcher->calls.empty());
    // A controller notification makes the card look for the tool again; now the button is disabled
    // and the explanation appears.
    c.notifyListeners();
    EXPECT_FALSE(card.findChild<QPushButton*>(QStringLiteral("backup-create"))->isEnabled());
    EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("backup-unavailable"))->isHidden());
}

TEST_F(SettingsTest, TheSignInScreensRestoreButtonStartsTheToolWithoutFingerprint) {
    // Set up by hand and not through signedIn, because the sign-in screen is wanted here and
    // signedIn would put a session in place. The stored record is written before the controller
    // initializes.
    startServer();
    makeJournal();
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    {
        // Without the tool the button is hidden. The block destroys this screen before the tool is
        // placed, so the next one is built with the tool present.
        LoginScreen hidden(c);
        hidden.show();
        settleEvents();
        EXPECT_TRUE(hidden.findChild<QPushButton*>(QStringLiteral("restore-button"))->isHidden());
    }
    placeTool();
    selectLanguage(AppLanguage::en);
    LoginScreen login(c);
    login.show();
    settleEvents();
    auto* restore = login.findChild<QPushButton*>(QStringLiteral("restore-button"));
    EXPECT_FALSE(restore->isHidden());
    StoreControllerTestAccess::setBusy(c, true);
    EXPECT_TRUE(restore->isEnabled()) << "enabled while busy";
    // The start is recorded within the click itself: no events are processed before the launcher's
    // calls are counted.
    restore->click();
    StoreControllerTestAccess::setBusy(c, false);
    ASSERT_EQ(launcher->calls.size(), 1u);
    // The fingerprint keeps its place as an empty third argument, so the tool still gets three
    // arguments, as it does from the backup card.
    EXPECT_EQ(launcher->calls[0].arguments, (QStringList{QStringLiteral("Restore"), QStringLiteral("en"), QString()}));
    // A tool that cannot start is not reported on the sign-in screen.
    launcher->failStarts = true;
    const auto errorBefore = c.error();
    restore->click();
    EXPECT_EQ(launcher->calls.size(), 2u) << "tried";
    EXPECT_EQ(c.error(), errorBefore) << "and nothing shown";
}

} // namespace
