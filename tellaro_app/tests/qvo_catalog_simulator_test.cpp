// The catalog workspace against the store simulator process: both lists over two pages with their thumbnails,
// the three commands, an undecided command settled from the pending card, downloads of a file and of a preview,
// and an upload answered too late that is listed, asks for its file again and is stored once.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <deque>

namespace tlr::test {
namespace {

// Stands in for the user's answers to the workspace's prompts, without opening a window or
// waiting. Confirmations are accepted, and the files to open are handed out from the front of a
// queue. An empty queue, or an unset save path, answers with no value, as when nothing is chosen.
class ScriptedDialogs final : public QvoPrompts {
public:
    QCoro::Task<bool> confirm(QvoConfirmation) override { co_return true; }
    QCoro::Task<std::optional<QString>> openFile(QString, QStringList) override {
        std::optional<QString> answer;
        if (!files.empty()) {
            answer = files.front();
            files.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString) override { co_return savePath; }
    std::deque<QString> files;
    std::optional<QString> savePath;
};

// Completes at once, so an edit command awaiting the editor gets control straight back.
QCoro::Task<> noEditor() {
    co_return;
}

// Hosts one catalog workspace at a time in a plain window, signed in to a simulator process. Tests
// call the workspace's state directly, then settle, then read the model, the visible labels or the
// simulator's database. Prompts are answered by the scripted dialogs, and editor forms are
// collected instead of shown.
class CatalogAgainstTheSimulatorTest : public SignInTest {
protected:
    // The workspace goes before its host and before the base teardown. Deferred deletions are
    // flushed explicitly, since objects given to deleteLater would otherwise wait for an event
    // loop that may not run again.
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }

    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.supportsCapability("platform_workspace"));
        return c;
    }

    // Replaces the workspace and its window, so references from an earlier call are dangling
    // afterwards. The flag selects the media list when true and the product list when false. It
    // returns once the first load has settled.
    QvoCatalogWorkspace& open(StoreController& c, bool media) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(980, 760);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCatalogWorkspace(c, media, false, std::nullopt, host.get(), dialogs);
        // Keeps only the first argument, the form, so a test can inspect what the editor would
        // have been given.
        screen->state().setEditorOpener([this](nlohmann::json form, nlohmann::json) {
            forms.push_back(std::move(form));
            return noEditor();
        });
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Three things run independently: the page load, a command, and the load of the pending
    // operations. Waiting for just one could let a test read the list while another still changes
    // it.
    void settle() {
        ASSERT_TRUE(waitUntil([this] {
            return !screen->state().loading() && !screen->state().operations().busy() &&
                   !screen->state().operations().operationsLoading();
        }));
        spinEventLoop(std::chrono::milliseconds(10));
    }
    // A missing label and a hidden one both give an empty string. Comparing with an empty string
    // therefore means "no such message on screen", whatever text a hidden label still holds.
    QString text(const char* name) const {
        auto* label = host->findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisible() ? label->text() : QString();
    }
    // Opens the database the simulator keeps in the folder given to SimulatorRun, so both paths
    // must stay the same. Read-only access keeps the check from altering the store's data.
    SQLite::Database shop() const {
        return SQLite::Database(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                                SQLite::OPEN_READONLY);
    }

    // Shared with the workspace, so a test can change the answers while the screen is open.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::vector<nlohmann::json> forms;
    std::unique_ptr<QWidget> host;
    QPointer<QvoCatalogWorkspace> screen;
};

TEST_F(CatalogAgainstTheSimulatorTest, ListsCommandsAndAnUndecidedCommandSettledFromTheCard) {
    SimulatorRun simulator(path("simulator"), {"--workspace-receipt", "uncertain"});
    auto& c = signIn(simulator);

    // Before any media page, a media known by its id comes as a preview straight from the workspace.
    QvoMediaThumbnail preview(c, 1, true);
    ASSERT_TRUE(waitUntil([&] { return !preview.downloading(); }));
    // One download means the preview was fetched once and not repeated while waiting.
    EXPECT_EQ(preview.downloads(), 1);

    auto& media = open(c, true);
    ASSERT_EQ(media.model().rowCount(), 25);
    EXPECT_TRUE(media.state().mediaThumbnails());
    // The thumbnails of the rows with a preview arrive through the cache.
    const nlohmann::json first = media.model().row(0);
    // Rows without a preview have no "thumbnail" key, so the first row with one is searched for.
    // Zero means none was found, and the check after the loop stops the test there.
    std::int64_t withThumbnail = 0;
    for (int i = 0; i < media.model().rowCount(); ++i) {
        if (media.model().row(i).contains("thumbnail")) {
            withThumbnail = media.model().row(i).at("id").get<std::int64_t>();
            break;
        }
    }
    ASSERT_GT(withThumbnail, 0);
    auto* picture = dynamic_cast<ThumbnailPicture*>(media.model().thumbnailOf(withThumbnail));
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(waitUntil([&] { return picture->hasBytes(); }));
    media.state().next();
    settle();
    EXPECT_EQ(media.state().pageNumber(), 2);
    EXPECT_GT(media.model().rowCount(), 0);
    // Going back to page one matters: the later checks compare row 0 with the row copied earlier
    // from that page.
    media.state().previous();
    settle();

    // The whole file, saved to disk.
    dialogs->savePath = path("saved.bin");
    awaitTask(media.state().download(first));
    settle();
    QFile saved(path("saved.bin"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_GT(saved.size(), 0);
    EXPECT_EQ(text("qvo-catalog-info"), QStringLiteral("Fichier enregistré."));

    // The first command is left undecided: its banner stays and the card lists it.
    awaitTask(media.state().remove(first));
    settle();
    EXPECT_EQ(text("qvo-catalog-error"), QStringLiteral("Résultat à vérifier dans les demandes en attente."));
    ASSERT_EQ(media.state().operations().pending().size(), 1u);
    // This button drops the pending request without carrying it out, which is why the same removal
    // can be issued again below.
    auto* verified = host->findChild<QPushButton*>(QStringLiteral("qvo-pending-verified"));
    ASSERT_NE(verified, nullptr);
    verified->click();
    settle();
    EXPECT_TRUE(media.state().operations().pending().empty());
    EXPECT_FALSE(host->findChild<QWidget*>(QStringLiteral("qvo-pending-card"))->isVisible());
    // Dismissed: the file is still there.
    EXPECT_EQ(media.model().row(0).at("id"), first.at("id"));
    // The second attempt is decided normally, so the first row is now another file.
    awaitTask(media.state().remove(first));
    settle();
    EXPECT_NE(media.model().row(0).at("id"), first.at("id"));

    auto& products = open(c, false);
    ASSERT_EQ(products.model().rowCount(), 25);
    EXPECT_TRUE(products.state().productThumbnails());
    EXPECT_FALSE(text("qvo-pack-title").isEmpty());
    // The loop has no break, so the last publishable row wins. It is copied because the commands
    // below reload the list, and it stays null if no row qualifies, which the is_object check
    // catches.
    nlohmann::json paused;
    for (int i = 0; i < products.model().rowCount(); ++i) {
        const auto& row = products.model().row(i);
        if (row.at("actions").at("can_publish") == true) {
            paused = row;
        }
    }
    ASSERT_TRUE(paused.is_object());
    awaitTask(products.state().publishPaused(paused));
    settle();
    EXPECT_EQ(text("qvo-catalog-info"), QStringLiteral("Produit remis en ligne."));
    awaitTask(products.state().remove(paused));
    settle();
    EXPECT_EQ(text("qvo-catalog-info"), QStringLiteral("Demande de suppression envoyée à la plateforme."));
    // Editing by id opens a form holding the product, while editing without an id opens a blank
    // one for a new product. The status "publish" in the first form shows the earlier command took
    // effect, and also that the deletion was only requested: the product can still be opened.
    awaitTask(products.state().edit(paused.at("id").get<std::int64_t>()));
    awaitTask(products.state().edit(std::nullopt));
    settle();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0].at("product").at("status"), "publish");
    EXPECT_FALSE(forms[1].contains("product"));
    products.state().next();
    settle();
    EXPECT_EQ(products.state().pageNumber(), 2);
    EXPECT_GT(products.model().rowCount(), 0);
}

TEST_F(CatalogAgainstTheSimulatorTest, ALateUploadIsListedAndItsFileSentAgainUnderTheSameOperation) {
    SimulatorRun simulator(path("simulator"), {"--workspace-upload-delay-ms", "1500"});
    auto& c = signIn(simulator);
    // Scales the transfer timeouts to one two-hundredth, so that the client gives up before the
    // simulator's 1500 ms delay is over. A limit of 100 s, for example, would become 500 ms.
    c.client()->setTransferTimeouts(c.client()->transferTimeouts().scaled(0.005));
    const QString file = path("photo.png");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("not much of a picture");
    }
    auto& media = open(c, true);
    // Only one answer is queued, so a second request for the file would get none.
    dialogs->files = {file};
    awaitTask(media.state().upload(std::nullopt));
    settle();
    EXPECT_EQ(text("qvo-catalog-error"),
              QStringLiteral("Téléversement non confirmé. Vérifiez le résultat de la même demande."));
    ASSERT_EQ(media.state().operations().pending().size(), 1u);
    // Copied rather than referenced, since the list is emptied once the request is settled.
    const nlohmann::json pending = media.state().operations().pending()[0];
    EXPECT_EQ(pending.at("action"), "media.upload");

    // The server has the file: resuming settles it without sending it again.
    auto* check = host->findChild<QPushButton*>(QStringLiteral("qvo-pending-check"));
    ASSERT_NE(check, nullptr);
    check->click();
    settle();
    EXPECT_TRUE(media.state().operations().pending().empty());
    const std::string operation = pending.at("operation_id").get<std::string>();
    auto db = shop();
    // An aggregate query returns a row even when nothing matches, so the count is what proves the
    // upload was stored exactly once. With a single match, max(created_at) is simply that row's
    // date, which must equal the one shown in the pending request.
    SQLite::Statement q(db, "SELECT count(*), max(created_at) FROM qvo_media WHERE operation_id=?");
    q.bind(1, operation);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 1);
    EXPECT_EQ(q.getColumn(1).getString(), pending.at("created_at").get<std::string>());
}

TEST_F(CatalogAgainstTheSimulatorTest, AResumeThatAsksForTheFileSendsItUnderTheSameOperation) {
    SimulatorRun simulator(path("simulator"), {"--workspace-upload-delay-ms", "1500", "--workspace-resume-need-file"});
    auto& c = signIn(simulator);
    c.client()->setTransferTimeouts(c.client()->transferTimeouts().scaled(0.005));
    const QString file = path("photo.png");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("not much of a picture");
    }
    auto& media = open(c, true);
    // The first copy answers the upload and the second answers the resume. The queue being empty
    // at the end proves that the file was asked for twice.
    dialogs->files = {file, file};
    awaitTask(media.state().upload(std::nullopt));
    settle();
    ASSERT_EQ(media.state().operations().pending().size(), 1u);
    const nlohmann::json pending = media.state().operations().pending()[0];
    // Called on the state directly instead of through the card's button; the request it carries
    // keeps its operation id.
    awaitTask(media.state().resume(pending, false));
    settle();
    EXPECT_TRUE(dialogs->files.empty());
    EXPECT_TRUE(media.state().operations().pending().empty());
    EXPECT_EQ(text("qvo-catalog-error"), QString());
    auto db = shop();
    SQLite::Statement q(db, "SELECT count(*), max(created_at) FROM qvo_media WHERE operation_id=?");
    q.bind(1, pending.at("operation_id").get<std::string>());
    ASSERT_TRUE(q.executeStep());
    // Still one row, although the file was supplied twice: the repeated send falls under the same
    // operation.
    EXPECT_EQ(q.getColumn(0).getInt(), 1);
    EXPECT_EQ(q.getColumn(1).getString(), pending.at("created_at").get<std::string>());
}

} // namespace
} // namespace tlr::test

namespace tlr::test {
namespace {

// Adds a way to open the media list with chosen timings. The window and workspace are stored in
// the inherited members, so the base helpers and teardown apply unchanged.
class CatalogTimersAgainstTheSimulatorTest : public CatalogAgainstTheSimulatorTest {
protected:
    // Follows the same replacement order as the base version, but is always the media list and
    // sets no editor opener.
    QvoCatalogWorkspace& openTimed(StoreController& c, QvoCatalogTimings timings) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(980, 760);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCatalogWorkspace(c, true, false, std::nullopt, host.get(), dialogs, timings);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
};

TEST_F(CatalogTimersAgainstTheSimulatorTest, SilentReloadsExpiryAndInvalidations) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    // All three timings are at most 1.5 s, so the ten-second waits below leave room for several
    // rounds.
    auto& media = openTimed(
        c, {std::chrono::milliseconds(450), std::chrono::milliseconds(150), std::chrono::milliseconds(1'500)});
    ASSERT_TRUE(media.state().page());
    EXPECT_TRUE(media.state().reloadTimerRunning());
    const auto generation = media.state().generation();
    // While shown in the foreground, silent reloads renew the page.
    ASSERT_TRUE(waitUntil([&] { return media.state().generation() > generation + 1; }, std::chrono::seconds(10)));
    settle();

    // In the background no reload runs.
    media.state().setActive(false);
    settle();

    // An invalidated media leaves the list at once, and a silent load follows.
    const std::int64_t gone = media.model().row(0).at("id").get<std::int64_t>();
    const auto before = media.state().generation();
    // No event loop runs between this signal and the checks that follow, so the row's removal and
    // the start of the new load must both happen inside the emission. This also holds in the
    // background, where only the periodic reloads are stopped.
    Q_EMIT media.state().mediaThumbnails()->invalidations()->invalidated(gone);
    bool present = false;
    for (int i = 0; i < media.model().rowCount(); ++i) {
        present = present || media.model().row(i).at("id") == gone;
    }
    EXPECT_FALSE(present);
    EXPECT_GT(media.state().generation(), before);
    settle();

    // Without reloads the page lapses with its thumbnails.
    const auto still = media.state().generation();
    ASSERT_TRUE(waitUntil([&] { return !media.state().page(); }, std::chrono::seconds(10)));
    EXPECT_EQ(media.state().generation(), still);
    EXPECT_EQ(text("qvo-catalog-empty"), QStringLiteral("Aucune donnée disponible."));
    // Back in the foreground: one silent load brings it back.
    media.state().setActive(true);
    // Checked before settling, while the load is still under way: exactly one was started, and it
    // is marked silent.
    EXPECT_EQ(media.state().generation(), still + 1);
    EXPECT_TRUE(media.state().silent());
    settle();
    EXPECT_TRUE(media.state().page());
}

} // namespace
} // namespace tlr::test
