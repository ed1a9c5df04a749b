// The community screen's editing against the store simulator process, signed in as "awa": a verification save
// and a placed upload, a suggestion to every follower with its progress, each applied once; screenshots of the
// verification form, the followers with a campaign and the suggestion dialog, in French and Arabic.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_suggestion_dialog.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/virtual_timers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers the screen's questions at once from two fields the test fills. The screen holds the same
// shared object, so a field changed after the screen was opened counts from the next question on.
class PickingDialogs : public QvoCommunityDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString) override { co_return true; }
    // Copies: co_return of a member would move it out.
    QCoro::Task<std::vector<QvoPickedFile>> openFiles(QPointer<QWidget>, QvoFileGroup) override {
        auto copy = files;
        co_return copy;
    }
    QCoro::Task<std::optional<json>> suggest(QPointer<QWidget>, QPointer<StoreController>, bool, int) override {
        auto copy = suggestion;
        co_return copy;
    }
    std::vector<QvoPickedFile> files;
    std::optional<json> suggestion;
};

// Given to the suggestion dialog as its confirmation. As a free coroutine it has no captures that
// could die while it is suspended.
QCoro::Task<bool> yes(QString) {
    co_return true;
}

class CommunityEditingAgainstTheSimulatorTest : public SignInTest {
protected:
    // The screen goes first, and its QPointer then turns null, so the host does not delete it
    // again. Language and layout direction belong to the whole process and would leak into later
    // tests if they stayed Arabic. Deferred deletions run before the base fixture is torn down.
    void TearDown() override {
        delete screen.data();
        host.reset();
        QApplication::setLayoutDirection(Qt::LeftToRight);
        AppStrings::select(AppLanguage::fr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        SignInTest::TearDown();
    }
    // Order matters: the register is paired before the user logs in. The session check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.session());
        return c;
    }
    // Deletes the previous screen and its window, so a reference from an earlier call is dangling
    // afterwards. Copy what is still needed before opening the next area.
    QvoCommunityScreen& open(StoreController& c, const std::string& feature) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(1100, 1400);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCommunityScreen(c, feature, host.get(), dialogs, timers);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Requires started() too, since a screen that has not begun its first load could look idle. A
    // failed ASSERT leaves only this helper; the caller goes on.
    void settle() {
        ASSERT_TRUE(waitUntil([this] { return screen->started() && !screen->loading() && !screen->busy(); }, 20s));
        spinEventLoop(20ms);
    }
    // Runs one of the screen's actions to its end, then lets the screen settle.
    void run(QCoro::Task<> task) {
        awaitTask(std::move(task));
        settle();
    }
    static void save(QWidget& widget, const QString& name) {
        const QString dir =
            QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts/community");
        QDir().mkpath(dir);
        widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    void shootAll(StoreController& c, const QString& campaignId) {
        for (const bool arabic : {false, true}) {
            // Both are set before open() builds the widgets, so these are created in the language
            // and direction of the pass.
            AppStrings::select(arabic ? AppLanguage::ar : AppLanguage::fr);
            QApplication::setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
            const QString suffix = arabic ? QStringLiteral("-ar") : QStringLiteral("-fr");
            auto& verification = open(c, "verification");
            // The company section is not among the four the test finds on the form, so this text
            // should not appear in the picture.
            verification.editField("company", "notes", QStringLiteral("non affiché : section désactivée"));
            save(*host, QStringLiteral("community-verification-editing") + suffix);
            auto& followers = open(c, "followers");
            followers.toggleFollower(7001);
            if (!campaignId.isEmpty()) {
                // The screen was just rebuilt, so the campaign started on the earlier one is
                // handed over again by its id.
                followers.rememberCampaign(json{{"campaign_id", campaignId.toStdString()}, {"requested_count", 40}});
            }
            spinEventLoop(20ms);
            save(*host, QStringLiteral("community-followers-picked") + suffix);
            // The count of 1 matches the single follower toggled above.
            QvoSuggestionDialog dialog(&c, false, 1, timers, yes);
            dialog.show();
            ASSERT_TRUE(waitUntil([&] { return !dialog.loading() && dialog.products().has_value(); }, 20s));
            dialog.choose(1);
            spinEventLoop(20ms);
            save(dialog, QStringLiteral("community-suggestion-dialog") + suffix);
        }
    }

    std::shared_ptr<PickingDialogs> dialogs = std::make_shared<PickingDialogs>();
    // Virtual time moves when a test advances it, which this test does not do.
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoCommunityScreen> screen;
};

TEST_F(CommunityEditingAgainstTheSimulatorTest, ASaveAPlacedUploadAndASuggestionWithItsProgressApplyOnce) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    auto& v = open(c, "verification");
    ASSERT_TRUE(v.data().has_value()) << v.error().value_or(QString()).toStdString();
    auto* editor = host->findChild<QvoVerificationEditor*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->sections(), (std::vector<std::string>{"phone", "id_card", "trader_card", "address"}));
    ASSERT_TRUE(v.write());

    // A file picked from a folder whose name must not travel.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid()) << folder.errorString().toStdString();
    const QString path = folder.filePath(QStringLiteral("reçu eau.pdf"));
    {
        // The inner block closes the file, so its bytes are on disk before the path is turned into
        // a picked file.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4 demo");
    }
    dialogs->files = {*qvoPickedFile(path)};
    run(v.upload("address"));
    EXPECT_EQ(v.message().value_or(QString()),
              "Justificatifs ajoutés. Enregistrez le formulaire pour les associer à la vérification.");
    ASSERT_EQ(v.form().files("address").size(), 1u);
    // A copy, because the save below reloads the area and drafts the form again.
    const json placed = v.form().files("address")[0];
    EXPECT_EQ(placed.at("filename"), "reçu eau.pdf");
    EXPECT_TRUE(v.write());

    // The blanks around the value are there to be trimmed: the server must give back "Porte 3".
    v.editField("address", "line_2", QStringLiteral("  Porte 3 "));
    run(v.saveVerification(false));
    EXPECT_EQ(v.message().value_or(QString()), "Opération enregistrée.");
    EXPECT_TRUE(v.pending().empty());
    // The reload shows the saved file: the document attached, the trimmed field, and nothing left unsaved.
    const json address = v.data()->at("methods").at("address");
    EXPECT_EQ(address.at("line_2"), "Porte 3");
    ASSERT_EQ(address.at("attachments").size(), 1u);
    EXPECT_EQ(address.at("attachments").at(0).at("id"), placed.at("id"));
    EXPECT_EQ(address.at("status"), "pending");
    EXPECT_FALSE(v.form().dirty());
    EXPECT_EQ(v.form().files("address").size(), 1u);

    auto& f = open(c, "followers");
    ASSERT_TRUE(f.data().has_value()) << f.error().value_or(QString()).toStdString();
    // One follower is picked, yet suggest(true) addresses everyone: the campaign counts 40
    // recipients, not 1, and the pick is cleared.
    f.toggleFollower(7003);
    dialogs->suggestion = json{{"product_id", 9101}, {"message", " Nouveau riz "}};
    run(f.suggest(true));
    EXPECT_EQ(f.message().value_or(QString()), "Proposition mise en file. Consultez l’avancement de la campagne.");
    EXPECT_TRUE(f.selected().empty());
    ASSERT_EQ(f.campaigns().size(), 1u);
    const std::string id = f.campaigns()[0].first;
    auto* campaigns = host->findChild<QvoCampaignList*>();
    ASSERT_NE(campaigns, nullptr);
    // The card starts at 0 of 40, and each of the two progress reads below finds 20 more sent, so
    // the second one ends the campaign.
    EXPECT_EQ(campaigns->model()->card(0).subtitle, "En attente · Envoyés : 0 / 40");
    run(f.campaign(id));
    EXPECT_EQ(campaigns->model()->card(0).subtitle, "En cours · Envoyés : 20 / 40");
    run(f.campaign(id));
    EXPECT_EQ(campaigns->model()->card(0).subtitle, "Terminé · Envoyés : 40 / 40");
    // One campaign on the server for the one command.
    EXPECT_EQ(f.campaigns().size(), 1u);
    EXPECT_TRUE(f.pending().empty());

    shootAll(c, QString::fromStdString(id));
}

} // namespace
} // namespace tlr::test
