// The update button, dialog, settings card and address field over a controller whose update client talks to
// an "updates.test" site on loopback. Screenshots land in <build>/artifacts/updates.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/network/update_widgets.h"
#include "tellaro_app/screens/settings/settings_screen.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_controller/friendly_error.h"
#include "test_support/screen_test.h"
#include "test_support/update_site_double.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tlr;
using namespace tlr::test;

namespace {

const tlr::test::ScreenShots screenshot("updates");

// Searches the whole subtree by object name and returns null when the name is missing or the
// widget has another type. Callers below dereference some results directly, so renaming an object
// in a widget crashes a test instead of failing an expectation.
template <typename T> T* child(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// Returns an empty string for a missing label, a hidden one and a visible one without text alike,
// so an isEmpty() expectation means "the user reads nothing here". isVisibleTo asks about
// visibility relative to the parent and does not need the parent itself to be on screen.
QString shown(QWidget* parent, const char* name) {
    auto* label = child<QLabel>(parent, name);
    return label != nullptr && label->isVisibleTo(parent) ? label->text() : QString();
}

// Fixture that swaps the update client's network, installer shell, randomness and timer for
// controlled ones. The order matters: SetUp fills updateServices, a test may still adjust it,
// signedIn() then starts the controller, and useSite() comes last, once the site has something to
// serve.
class UpdateWidgetsTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        updateServices.client.clientFactory = site.clients();
        updateServices.client.shell = shell;
        // A constant result keeps whatever the client draws at random the same in every run.
        updateServices.client.randomInt = [](int) {
            return 0;
        };
        updateServices.publisherKey = updates::kPublisherKey;
        // The callback is dropped, so nothing scheduled through this timer ever runs and the tests
        // start their checks themselves. The handle is a non-null dummy, so the caller still holds
        // something that looks like a running timer.
        updateServices.startTimer = [](std::chrono::milliseconds, std::function<void()>) {
            return std::shared_ptr<void>(std::make_shared<int>(0));
        };
    }
    // The selected language outlives a test. A failed ASSERT can leave one while Arabic is
    // selected, so French is put back here for the French texts the next test expects.
    void TearDown() override {
        selectLanguage(AppLanguage::fr);
        ControllerTest::TearDown();
    }
    // Starts the controller, then replaces its session with one holding exactly the given
    // permissions. "devices.pair" is the one that opens the site address fields; a test leaves it
    // out to see what other staff see.
    StoreController& signedIn(json permissions = {"sales.record", "devices.pair"}) {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", std::move(permissions)}});
        return c;
    }
    // Setting the address also fetches the manifest: tests expect the release to be known as soon
    // as this returns. Serve the manifest before calling it.
    void useSite(StoreController& c) { awaitTask(c.updates().setSite(QString::fromStdString(site.site()))); }

    UpdateSiteDouble site;
    // Shared with the controller's services, so a test can read the recorded calls or set
    // refuseHolds while the controller is using the same object.
    std::shared_ptr<RecordingInstallerShell> shell = std::make_shared<RecordingInstallerShell>();
};

// Runs without the fixture, so it loads the strings and selects the language itself before
// comparing texts.
TEST(UpdateErrorText, NetworkAndFormatFailuresReadAsOneTextNeverTheLocalServers) {
    const QString unavailable = QStringLiteral("Impossible de vérifier les mises à jour. Réessayez plus tard.");
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    struct Row {
        const char* name;
        std::exception_ptr failure;
        QString text;
    };
    // Two kinds of rows. For status, connection, timeout and format failures the text comes from
    // the type or status, and the "x" passed in must not surface. The DomainError rows carry a
    // message already meant for the user, which must come through unchanged.
    const std::vector<Row> rows{
        {"status503", std::make_exception_ptr(ApiFailure("update_unavailable", "x", false, 503)),
         QStringLiteral("Le site des mises à jour a répondu avec le code HTTP 503.")},
        {"tls", std::make_exception_ptr(StoreConnectionFailure("update_connection", "x")), unavailable},
        {"timeout", std::make_exception_ptr(TransportFailure(TransportFailure::Kind::timeout, "t")), unavailable},
        {"malformedJson", std::make_exception_ptr(FormatError("json")), unavailable},
        {"interruptedDownload",
         std::make_exception_ptr(DomainError("update_interrupted", updateFailureMessage("update_interrupted"))),
         QStringLiteral("Le téléchargement de la mise à jour a été interrompu. Réessayez plus tard.")},
        {"ownMessage",
         std::make_exception_ptr(
             DomainError("update_hash", "Le fichier téléchargé ne correspond pas à la mise à jour publiée.")),
         QStringLiteral("Le fichier téléchargé ne correspond pas à la mise à jour publiée.")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(updateError(row.failure), row.text) << row.name;
        EXPECT_FALSE(updateError(row.failure).contains(QStringLiteral("Serveur local"))) << row.name;
    }
}

// One dialog stays open while the site's answer changes from a release to a 503, to broken JSON
// and to the installed version, so each check must also clear what the previous one left on
// screen.
TEST_F(UpdateWidgetsTest, TheDialogShowsTheReleaseItsSizeAndTheSitesFailures) {
    auto& c = signedIn();
    json entry = updates::signedEntry(site.url("/shop/files/Tellaro-0.37.0.exe"));
    // 89 478 485 / 1 048 576 = 85.33, shown as 85.3: the dialog's "Mo" is 1024 × 1024 bytes.
    // Dividing by a million would give 89.5. No installer of that size is needed, because this
    // test never downloads.
    entry["size"] = 89'478'485;
    // The size was changed after signing, so the entry needs a new signature before it is served.
    entry = updates::resignedEntry(entry);
    site.serve(updates::manifestWith(entry));
    useSite(c);
    UpdateDialog dialog(c);
    dialog.show();
    EXPECT_EQ(shown(&dialog, "update-installed"), QStringLiteral("Version installée : 0.36.5"));
    EXPECT_EQ(shown(&dialog, "update-target"), QStringLiteral("Cible de mise à jour : Windows x64"));
    EXPECT_EQ(shown(&dialog, "update-available"), QStringLiteral("Mise à jour disponible : 0.37.0"));
    EXPECT_EQ(shown(&dialog, "update-size"), QStringLiteral("Taille : 85.3 Mo"));
    EXPECT_EQ(shown(&dialog, "update-notes"), QStringLiteral("Corrections."));
    EXPECT_TRUE(dialog.downloadButton()->isVisibleTo(&dialog));
    EXPECT_FALSE(dialog.installButton()->isVisibleTo(&dialog));
    // The rest of the line is the time of the check, which differs at each run.
    EXPECT_TRUE(shown(&dialog, "update-last-check").startsWith(QStringLiteral("Dernière vérification réussie : ")));
    screenshot(&dialog, QStringLiteral("dialog-available-fr"));
    selectLanguage(AppLanguage::ar);
    // A second dialog over the same controller, built while Arabic is selected. The first one
    // stays open for the checks that follow.
    UpdateDialog arabic(c);
    arabic.show();
    screenshot(&arabic, QStringLiteral("dialog-available-ar"));
    selectLanguage(AppLanguage::fr);

    site.server->route("GET", "/shop/files/manifest.json", Reply::error(503, "down"));
    awaitTask(c.updates().check(true));
    EXPECT_EQ(shown(&dialog, "update-error"),
              QStringLiteral("Le site des mises à jour a répondu avec le code HTTP 503."));
    // The transfer succeeds here and only the parsing fails, so the general text is expected
    // instead of one naming an HTTP status.
    site.server->route("GET", "/shop/files/manifest.json", Reply::raw(200, "{broken", "application/json"));
    awaitTask(c.updates().check(true));
    EXPECT_EQ(shown(&dialog, "update-error"),
              QStringLiteral("Impossible de vérifier les mises à jour. Réessayez plus tard."));
    EXPECT_TRUE(shown(&dialog, "update-published").isEmpty()) << "no release line while a failure shows";

    // The installed version published: its line, no download.
    entry["version"] = "0.36.5";
    // A version equal to the installed one is not an update: the "published" line replaces the
    // "available" one, and the successful check clears the error left by the broken JSON.
    site.serve(updates::manifestWith(updates::resignedEntry(entry)));
    awaitTask(c.updates().check(true));
    EXPECT_EQ(shown(&dialog, "update-published"), QStringLiteral("Dernière version publiée : 0.36.5"));
    EXPECT_FALSE(dialog.downloadButton()->isVisibleTo(&dialog));
    EXPECT_TRUE(shown(&dialog, "update-error").isEmpty());
}

TEST_F(UpdateWidgetsTest, DownloadShowsItsPercentageAndInstallWaitsForTheSalesAndTheCart) {
    auto& c = signedIn();
    site.serve(site.signedManifest());
    // The first piece is 1721 of 4096 bytes, 42.02 %, and the 1.2 s pause holds the download there
    // long enough to be observed. The dots are escaped because the route is a pattern.
    site.server->route("GET", "/shop/files/Tellaro-0\\.37\\.0\\.exe",
                       Reply::raw(200, updates::fixtureInstaller().toStdString(), "application/octet-stream")
                           .inPieces({1721, 2375}, 1200ms));
    useSite(c);
    UpdateDialog dialog(c);
    dialog.resize(640, 720);
    dialog.show();
    mouseClick(dialog.downloadButton());
    ASSERT_TRUE(waitUntil([&] { return shown(&dialog, "update-percent") == QStringLiteral("42 %"); }, 10s));
    EXPECT_TRUE(dialog.progressBar()->isVisibleTo(&dialog));
    // The bar counts in thousandths, finer than the label: 1721 / 4096 gives 420 here and "42 %"
    // there.
    EXPECT_EQ(dialog.progressBar()->value(), 420);
    screenshot(&dialog, QStringLiteral("dialog-downloading-fr"));
    ASSERT_TRUE(waitUntil([&] { return c.updates().canInstall(); }, 10s));
    // The controller can report the file ready before the dialog has redrawn, so pending events
    // run before the widgets are read.
    settleEvents();
    EXPECT_EQ(shown(&dialog, "update-verified"), QStringLiteral("Fichier téléchargé et vérifié."));
    EXPECT_TRUE(dialog.installButton()->isVisibleTo(&dialog));
    EXPECT_FALSE(dialog.downloadButton()->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.installButton()->isEnabled());

    // A cart in progress: disabled, and said why; a press at that moment does nothing.
    QObject owner;
    bool cart = true;
    // The controller calls this function when it needs the answer, so changing the local variable
    // is enough to fill or empty the cart. The dialog learns of it only through notifyListeners().
    c.registerSaleDraft(&owner, [&cart] { return cart; });
    c.notifyListeners();
    EXPECT_FALSE(dialog.installButton()->isEnabled());
    EXPECT_FALSE(shown(&dialog, "update-draft-note").isEmpty());
    // Calls the handler directly, since a mouse click on a disabled button would never reach it.
    // That nothing started is checked further down, where the shell's calls must still be empty.
    dialog.pressInstall();
    // Pending sales and a busy controller too.
    cart = false;
    // The cart is empty again, so the two pending sales alone must block the install. The busy
    // flag is then tried alone in the same way.
    StoreControllerTestAccess::setPendingCount(c, 2);
    c.notifyListeners();
    EXPECT_FALSE(dialog.installButton()->isEnabled());
    EXPECT_FALSE(shown(&dialog, "update-pending-note").isEmpty());
    StoreControllerTestAccess::setPendingCount(c, 0);
    StoreControllerTestAccess::setBusy(c, true);
    c.notifyListeners();
    EXPECT_FALSE(dialog.installButton()->isEnabled());
    StoreControllerTestAccess::setBusy(c, false);
    c.notifyListeners();
    ASSERT_TRUE(dialog.installButton()->isEnabled());
    screenshot(&dialog, QStringLiteral("dialog-ready-fr"));
    selectLanguage(AppLanguage::ar);
    {
        UpdateDialog arabic(c);
        arabic.show();
        screenshot(&arabic, QStringLiteral("dialog-ready-ar"));
    }
    selectLanguage(AppLanguage::fr);
    // The press reads the conditions again: a cart that appeared since the last rebuild stops it.
    cart = true;
    dialog.pressInstall();
    settleEvents();
    EXPECT_TRUE(shell->calls.empty());
    cart = false;
    // A refused press is not remembered: emptying the cart and notifying must not start the
    // installer by itself.
    c.notifyListeners();
    EXPECT_TRUE(shell->calls.empty());

    // The installer changed on disk: refused with its text, nothing started.
    QByteArray bytes = readBytes(*c.updates().downloadedFile());
    // Flipping one bit keeps the length the same and is certain to change the content, so only a
    // comparison of content can catch it.
    bytes[100] = char(bytes[100] ^ 1);
    writeBytes(*c.updates().downloadedFile(), bytes);
    mouseClick(dialog.installButton());
    // Before the click takes effect, installing() is already false. Waiting for the error as well
    // shows that the attempt really ran and ended.
    ASSERT_TRUE(waitUntil([&] { return !c.updates().installing() && c.updates().error(); }));
    settleEvents();
    EXPECT_EQ(shown(&dialog, "update-error"),
              QStringLiteral("Le fichier téléchargé ne correspond pas à la mise à jour publiée."));
    EXPECT_TRUE(shell->calls.empty());
    // The refused file is gone: nothing to install, the download is offered again.
    EXPECT_FALSE(dialog.installButton()->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.downloadButton()->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.downloadButton()->isEnabled());
    screenshot(&dialog, QStringLiteral("dialog-refused-fr"));
    selectLanguage(AppLanguage::ar);
    {
        UpdateDialog arabic(c);
        arabic.show();
        screenshot(&arabic, QStringLiteral("dialog-refused-ar"));
    }
    selectLanguage(AppLanguage::fr);

    // The route still sends the file in two pieces with the pause between them, hence the longer
    // wait. This second round shows that a refusal does not block a later download and install.
    mouseClick(dialog.downloadButton());
    ASSERT_TRUE(waitUntil([&] { return c.updates().canInstall(); }, 10s));
    settleEvents();
    mouseClick(dialog.installButton());
    ASSERT_TRUE(waitUntil([&] { return shell->calls.size() == 1u && !c.updates().installing(); }));
    EXPECT_TRUE(shell->calls[0].held);
    // The controller outlives owner and cart, so the function that refers to cart is removed
    // before they go out of scope.
    c.unregisterSaleDraft(&owner);
}

// An installer another program holds open at the moment of the install (a virus scanner reading it) is not
// refused: the dialog says what happened, the verified download stays on disk, and the next press starts it.
TEST_F(UpdateWidgetsTest, AnInstallerThatCannotBeOpenedNowIsKeptAndTheDialogSaysWhy) {
    auto& c = signedIn();
    site.serve(site.signedManifest());
    useSite(c);
    UpdateDialog dialog(c);
    dialog.show();
    mouseClick(dialog.downloadButton());
    ASSERT_TRUE(waitUntil([&] { return c.updates().canInstall(); }, 10s));
    settleEvents();
    const QString file = *c.updates().downloadedFile();
    // Kept for comparison after the failed attempt: existence alone would not show that the file
    // was left untouched.
    const QByteArray downloaded = readBytes(file);

    // Makes the shell refuse to hold the file, which stands for another program's lock without
    // needing one.
    shell->refuseHolds = true;
    mouseClick(dialog.installButton());
    ASSERT_TRUE(waitUntil([&] { return !c.updates().installing() && c.updates().error(); }));
    settleEvents();
    EXPECT_EQ(shown(&dialog, "update-error"),
              QStringLiteral("Le fichier d’installation n’a pas pu être ouvert : un autre programme, comme un "
                             "antivirus, l’utilise peut-être. Réessayez dans un instant."));
    EXPECT_TRUE(shell->calls.empty());
    ASSERT_TRUE(QFile::exists(file)) << "the verified download is kept";
    EXPECT_EQ(readBytes(file), downloaded);
    EXPECT_TRUE(dialog.installButton()->isVisibleTo(&dialog));
    EXPECT_TRUE(dialog.installButton()->isEnabled());
    EXPECT_EQ(site.requestsTo("/shop/files/Tellaro-0.37.0.exe"), 1u);

    shell->refuseHolds = false;
    mouseClick(dialog.installButton());
    ASSERT_TRUE(waitUntil([&] { return shell->calls.size() == 1u && !c.updates().installing(); }));
    // Both paths are resolved first, so a different spelling or a symbolic link in the folder does
    // not count as a different file.
    EXPECT_EQ(QFileInfo(shell->calls[0].path).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
    EXPECT_EQ(site.requestsTo("/shop/files/Tellaro-0.37.0.exe"), 1u) << "nothing downloaded again";
}

TEST_F(UpdateWidgetsTest, ADownloadCanBeCancelledAndABrokenOneSaysSoAndFreesTheButtons) {
    // 4 096 bytes, half a second of grace at 8 KiB/s: the whole download must end within one second.
    updateServices.client.timeouts.installerFloorBytesPerSecond = 8192;
    // Both limits are set before signedIn(), because the controller receives the services when it
    // starts.
    updateServices.client.timeouts.installerGrace = 500ms;
    auto& c = signedIn();
    site.serve(site.signedManifest());
    useSite(c);
    UpdateDialog dialog(c);
    dialog.show();
    const QString route = QStringLiteral("/shop/files/Tellaro-0\\.37\\.0\\.exe");
    const std::string installer = updates::fixtureInstaller().toStdString();
    struct Row {
        const char* name;
        Reply reply;
        bool cancel;
        QString text;
    };
    // The cancelled row stalls for 3 s after 512 bytes, and the cancel must land before the
    // one-second limit or the text would be the "too slow" one. The second row loses the
    // connection after 700 bytes. The third sends 32 × 128 = 4096 bytes with 100 ms gaps, about 3
    // s in total: no single gap is long, so only the limit on the whole download stops it.
    const std::vector<Row> rows{
        {"cancelled", Reply::raw(200, installer, "application/octet-stream").inPieces({512, 512, 3072}, 3000ms), true,
         QStringLiteral("Téléchargement annulé.")},
        {"brokenOff", Reply::raw(200, installer, "application/octet-stream").droppedAfter(700), false,
         QStringLiteral("Le téléchargement de la mise à jour a été interrompu. Réessayez plus tard.")},
        {"trickle",
         Reply::raw(200, installer, "application/octet-stream").inPieces(std::vector<std::size_t>(32, 128), 100ms),
         false, QStringLiteral("Le téléchargement de la mise à jour est trop lent. Réessayez plus tard.")},
    };
    // The rows share one dialog and controller, so each also shows that the previous ending left
    // the buttons ready for another download.
    for (const Row& row : rows) {
        site.server->route("GET", route.toStdString(), row.reply);
        EXPECT_FALSE(dialog.cancelButton()->isVisibleTo(&dialog)) << row.name;
        mouseClick(dialog.downloadButton());
        ASSERT_TRUE(waitUntil([&] { return c.updates().downloading(); })) << row.name;
        settleEvents();
        EXPECT_TRUE(dialog.cancelButton()->isVisibleTo(&dialog)) << row.name;
        EXPECT_FALSE(dialog.checkButton()->isEnabled()) << row.name;
        if (row.cancel) {
            // Cancels only once part of the body has arrived, so there is a partial download to
            // clean up.
            ASSERT_TRUE(waitUntil([&] { return c.updates().progress() > 0; })) << row.name;
            mouseClick(dialog.cancelButton());
        }
        ASSERT_TRUE(waitUntil([&] { return !c.updates().downloading(); }, 10s)) << row.name;
        settleEvents();
        EXPECT_EQ(shown(&dialog, "update-error"), row.text) << row.name;
        EXPECT_FALSE(dialog.cancelButton()->isVisibleTo(&dialog)) << row.name;
        EXPECT_TRUE(dialog.checkButton()->isEnabled()) << row.name;
        EXPECT_TRUE(dialog.downloadButton()->isEnabled()) << row.name;
        EXPECT_FALSE(c.updates().canInstall()) << row.name;
        // However the download ended, no partial file may remain in the folder.
        EXPECT_TRUE(QDir(c.updates().client().downloadFolder()).entryList(QDir::Files).isEmpty()) << row.name;
    }
}

TEST_F(UpdateWidgetsTest, TheBadgeFollowsTheAvailableReleaseAndTypedTextSurvivesANotification) {
    auto& c = signedIn();
    site.serve(site.signedManifest());
    // Built before the site is set, so the badge has to appear through a notification and not
    // through the constructor.
    UpdateButton button(c);
    EXPECT_EQ(button.toolTip(), QStringLiteral("Mises à jour"));
    // The button is never shown in this test, so isVisible() would be false in any case.
    // isHidden() reads the badge's own state.
    EXPECT_TRUE(button.badge()->isHidden());
    useSite(c);
    EXPECT_FALSE(button.badge()->isHidden());
    EXPECT_EQ(button.badge()->text(), QStringLiteral("1"));

    UpdateSourceFields fields(c.updates());
    EXPECT_EQ(fields.field()->text().toStdString(), site.site());
    fields.field()->setFocus();
    typeText(fields.field(), QStringLiteral("/x"));
    // Read back from the field instead of being assumed, since the result depends on where the
    // cursor stood.
    const QString typed = fields.field()->text();
    // A finished check notifies the widgets. Refilling the field from the stored address at that
    // moment would wipe the unsaved "/x".
    awaitTask(c.updates().check(true));
    EXPECT_EQ(fields.field()->text(), typed);

    // Another site: the stored manifest goes with the old one, and the badge with it.
    awaitTask(c.updates().setSite(QStringLiteral("https://other.example/")));
    EXPECT_TRUE(button.badge()->isHidden());

    // An address breaking the rule shows under the button, and the field keeps it.
    fields.field()->setText(QStringLiteral("https://192.168.1.20/"));
    mouseClick(fields.saveButton());
    ASSERT_TRUE(waitUntil([&] { return fields.saveButton()->isEnabled(); }));
    EXPECT_EQ(fields.errorLabel()->text(),
              QStringLiteral("Indiquez l’adresse HTTPS publique du site des mises à jour."));
    // A refused address is not stored: the client keeps the last accepted one.
    EXPECT_EQ(c.updates().client().site()->toString(), QStringLiteral("https://other.example/"));
}

TEST_F(UpdateWidgetsTest, TheCardAndTheDialogWithoutSiteFollowThePermission) {
    auto& c = signedIn({"sales.record"});
    UpdateSettingsCard card(c);
    card.resize(640, 260);
    card.show();
    EXPECT_EQ(shown(&card, "update-card-manager-only"),
              QStringLiteral("Le responsable de la boutique configure le site des mises à jour."));
    // The fields exist but are hidden without the permission; the result is dereferenced, so they
    // must not be left out of the card.
    EXPECT_FALSE(child<QWidget>(&card, "update-source-fields")->isVisibleTo(&card));
    UpdateDialog dialog(c);
    dialog.show();
    EXPECT_EQ(shown(&dialog, "update-no-site"), QStringLiteral("Le site des mises à jour n’est pas configuré."));
    EXPECT_EQ(shown(&dialog, "update-manager-only"),
              QStringLiteral("Le responsable de la boutique configure le site des mises à jour."));
    EXPECT_FALSE(dialog.checkButton()->isVisibleTo(&dialog));

    // Replacing the session tells nobody. The notification after it must make the card and dialog
    // already open switch from the manager-only text to the fields, without being built again.
    StoreControllerTestAccess::setSession(
        c, {{"session_token", "session-1"}, {"permissions", {"sales.record", "devices.pair"}}});
    c.notifyListeners();
    EXPECT_TRUE(child<QWidget>(&card, "update-source-fields")->isVisibleTo(&card));
    EXPECT_TRUE(shown(&card, "update-card-manager-only").isEmpty());
    EXPECT_TRUE(dialog.sourceFields()->isVisibleTo(&dialog));
    screenshot(&card, QStringLiteral("card-fr"));
    selectLanguage(AppLanguage::ar);
    UpdateSettingsCard arabic(c);
    arabic.resize(640, 260);
    arabic.show();
    screenshot(&arabic, QStringLiteral("card-ar"));
}

} // namespace
