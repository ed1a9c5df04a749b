// Software updates end to end against the store simulator process: the site its bootstrap announces, its
// signed manifest and installer on the second listener, the update dialog driving the download and the
// install through a recording shell, and the site's faults refused with their texts.

#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "widget_input.h"

#include "tellaro_app/base/network/update_widgets.h"
#include "test_support/domain_failure.h"
#include "test_support/update_site_double.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using namespace std::chrono_literals;
using namespace tlr;
using namespace tlr::test;

namespace {

// Gives an empty string for a label that is missing or hidden, so comparing with a text also
// proves that it is visible. isVisibleTo() looks only at the state below the parent.
QString shown(QWidget* parent, const char* name) {
    auto* label = parent->findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr && label->isVisibleTo(parent) ? label->text() : QString();
}

// Each test gets its own simulator process and a controller whose update client talks to it.
// Installations go to a recording shell, so a test reads what would have been started.
class UpdatesOnTheSimulatorTest : public SignInTest {
protected:
    // The order matters: the simulator must run first because its info supplies the certificate,
    // the key and the pairing data, and the site is known only after pairing, login and refresh.
    // It returns after a first check, so available() already has its result.
    StoreController& start(const QStringList& extra = {}) {
        simulator = std::make_unique<SimulatorRun>(path("simulator"), extra);
        const auto& site = simulator->info().at("updates");
        StoreControllerServices s = services();
        // The simulator announces its own CA and, below, its own publisher key; the client is set
        // up with them to reach the site and verify its manifest.
        s.updates.client.clientFactory = loopbackUpdateClients({site.at("ca_pem").get<std::string>()});
        s.updates.client.shell = shell;
        s.updates.publisherKey = site.at("publisher_key").get<std::string>();
        // Drops the callback and returns a dummy handle that isn't null. No check runs on a
        // schedule, so the ones that happen are those a test asks for.
        s.updates.startTimer = [](std::chrono::milliseconds, std::function<void()>) {
            return std::shared_ptr<void>(std::make_shared<int>(0));
        };
        controller = std::make_unique<StoreController>(std::move(s));
        auto& c = *controller;
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator->pairingCode(), QStringLiteral("Caisse 01"), simulator->pin(), simulator->url()));
        awaitTask(c.login(simulator->username(), simulator->password()));
        awaitTask(c.refresh(true));
        // The refresh may return before the announced site has reached the update client, hence
        // the wait.
        EXPECT_TRUE(waitUntil([&] { return c.updates().client().site().has_value(); }, 10s));
        EXPECT_EQ(c.updates().client().site()->toString().toStdString(), site.at("site_url").get<std::string>());
        awaitTask(c.updates().check(true));
        return c;
    }
    // Lists only the files directly in the download folder; a folder that doesn't exist gives an
    // empty list.
    QStringList filesIn(StoreController& c) {
        return QDir(c.updates().client().downloadFolder()).entryList(QDir::Files);
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::shared_ptr<RecordingInstallerShell> shell = std::make_shared<RecordingInstallerShell>();
};

TEST_F(UpdatesOnTheSimulatorTest, TheAnnouncedSiteIsCheckedDownloadedAndInstalledInOneShellCall) {
    auto& c = start();
    ASSERT_TRUE(c.updates().available());
    EXPECT_EQ(c.updates().available()->version, QStringLiteral("0.37.0"));
    UpdateDialog dialog(c);
    dialog.show();
    EXPECT_EQ(shown(&dialog, "update-available"), QStringLiteral("Mise à jour disponible : 0.37.0"));
    // Sets keep only distinct values, so five entries mean five different stages seen and not five
    // repeated signals.
    std::set<QString> percents;
    std::set<int> bars;
    // The dialog is the context object, so the connection ends with it. The two sets are declared
    // after the dialog, and nothing is collected outside a download.
    QObject::connect(&c.updates(), &DesktopUpdates::changed, &dialog, [&] {
        if (c.updates().downloading()) {
            percents.insert(shown(&dialog, "update-percent"));
            bars.insert(dialog.progressBar()->value());
        }
    });
    mouseClick(dialog.downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !c.updates().downloading(); }, 30s));
    EXPECT_TRUE(c.updates().canInstall()) << updateError(c.updates().error()).toStdString();
    EXPECT_GE(percents.size(), 5u) << "the percentage advances during the download";
    EXPECT_GE(bars.size(), 5u);
    // A finished download leaves no partial file behind.
    EXPECT_EQ(filesIn(c).filter(QStringLiteral(".part")), QStringList());

    // Swapped on disk before the install: refused, nothing started.
    const QString file = *c.updates().downloadedFile();
    const QByteArray good = readBytes(file);
    QByteArray swapped = good;
    // Flips one bit and keeps the size, so only a check of the contents can notice the change.
    swapped[5000] = char(swapped[5000] ^ 0x20);
    writeBytes(file, swapped);
    mouseClick(dialog.installButton());
    ASSERT_TRUE(waitUntil([&] { return !c.updates().installing(); }));
    // Lets the dialog catch up with the end of the installation before its error label is read.
    settleEvents();
    EXPECT_EQ(shown(&dialog, "update-error"),
              QStringLiteral("Le fichier téléchargé ne correspond pas à la mise à jour publiée."));
    EXPECT_TRUE(shell->calls.empty());
    // The refused file is gone and the download is offered again.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(c.updates().canInstall());
    ASSERT_TRUE(dialog.downloadButton()->isVisibleTo(&dialog));

    // The second download has to end at the same path as the first: the shell call is compared
    // with file below.
    mouseClick(dialog.downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !c.updates().downloading(); }, 30s));
    ASSERT_TRUE(c.updates().canInstall()) << updateError(c.updates().error()).toStdString();
    settleEvents();
    mouseClick(dialog.installButton());
    // Waits for the call and for the end of the installation, so the count of one is read when
    // nothing more is under way.
    ASSERT_TRUE(waitUntil([&] { return shell->calls.size() == 1u && !c.updates().installing(); }));
    EXPECT_EQ(shell->calls[0].path, QFileInfo(file).absoluteFilePath());
    EXPECT_TRUE(shell->calls[0].held);
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith(QStringLiteral("Tellaro-0.37.0-windows-x64-")));
    EXPECT_TRUE(shown(&dialog, "update-error").isEmpty());
}

// One fault of the site and what the dialog makes of it. name becomes the test's suffix and fault
// is the value given to the simulator's switch. offered set to false means the check itself
// refuses the release.
struct FaultRow {
    const char* name;
    const char* fault;
    const char* text; // the dialog's error after the download or the check, or "" when nothing is offered
    bool offered = true;
};

class UpdateSiteFaultsTest : public UpdatesOnTheSimulatorTest, public testing::WithParamInterface<FaultRow> {};

// Follows one of three paths: refused at the check, nothing newer to offer, or offered and refused
// after the download. All three must end with an empty folder and no shell call.
TEST_P(UpdateSiteFaultsTest, AreRefusedWithTheirTextAndStartNothing) {
    auto& c = start({QStringLiteral("--updates-fault"), QString::fromLatin1(GetParam().fault)});
    UpdateDialog dialog(c);
    dialog.show();
    const std::string text = GetParam().text;
    if (!GetParam().offered) {
        // Refused by the check itself: never offered, and the check says why.
        EXPECT_FALSE(c.updates().available());
        EXPECT_FALSE(dialog.downloadButton()->isVisibleTo(&dialog));
        EXPECT_EQ(shown(&dialog, "update-error").toStdString(), text);
    } else if (text.empty()) {
        // A signed older release: nothing is offered, and a download of it is refused.
        EXPECT_FALSE(c.updates().available());
        EXPECT_EQ(shown(&dialog, "update-published"), QStringLiteral("Dernière version publiée : 0.36.4"));
        // The client still holds the older release it read, although available() is empty. Asking
        // the client directly goes past the dialog, which offers no download.
        const auto older = c.updates().client().release();
        ASSERT_TRUE(older);
        EXPECT_EQ(failureCodeOf([&] { awaitTask(c.updates().client().download(*older, {})); }), "update_changed");
    } else {
        // Here the manifest is valid and only the file is wrong, so the release is offered and the
        // fault appears once the download is over.
        ASSERT_TRUE(c.updates().available());
        mouseClick(dialog.downloadButton());
        ASSERT_TRUE(waitUntil([&] { return !c.updates().downloading(); }, 30s));
        settleEvents();
        EXPECT_EQ(shown(&dialog, "update-error").toStdString(), text);
        EXPECT_FALSE(c.updates().canInstall());
    }
    // Holds on every path, also after a download that ran and was refused.
    EXPECT_EQ(filesIn(c), QStringList()) << "no installer and no partial file";
    EXPECT_TRUE(shell->calls.empty());
}

// A shortened file and another file of the same size end in the same text, so neither size nor
// contents can be left unchecked. The names become part of the test names, for which GoogleTest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateSiteFaultsTest,
    testing::Values(FaultRow{"truncatedBody", "short",
                             "Le fichier téléchargé ne correspond pas à la mise à jour publiée."},
                    FaultRow{"otherFileSameSize", "other-file",
                             "Le fichier téléchargé ne correspond pas à la mise à jour publiée."},
                    FaultRow{"downgrade", "older", ""},
                    FaultRow{"unsigned", "unsigned",
                             "Installation refusée : la signature de la mise à jour est absente ou invalide.", false},
                    FaultRow{"badlySigned", "bad-signature",
                             "Installation refusée : la signature de la mise à jour est absente ou invalide.", false}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
