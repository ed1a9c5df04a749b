// The community screens against the store simulator process, signed in as "awa": the four areas load through
// the section routes (the reviews through the review cache), "reviews.seen" and a report apply once, a second
// synchronisation with the page's etag is answered "unchanged", an undecided command settles from its pending
// card, and screenshots of the four areas and of the review dialog are saved in French and Arabic.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_review_dialog.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"

#include <QApplication>
#include <QDir>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The demo's media links are under ".invalid": the screen's downloader finds no address for them.
QCoro::Task<QList<QHostAddress>> findNothing(QString) {
    // The coroutine returns without awaiting anything, so no name query goes out and the result
    // does not depend on the network the test runs on.
    co_return QList<QHostAddress>{};
}

// Takes the place of the confirmation box. Each question is recorded and answered at once with
// `answer`, so a test can check both the wording and how many times the seller was asked.
class AnsweringCommunityDialogs : public QvoCommunityDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        asked.push_back(text);
        co_return answer;
    }
    bool answer = true;
    std::vector<QString> asked;
};

// Drives one screen at a time against a simulator that each test starts itself. The SimulatorRun
// is a local of the test body, so it is already destroyed when TearDown runs. The usual order in a
// test is simulator, signIn, open, then an action followed by settle before anything is read.
class CommunityAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        // The screen was built with a reference to the controller, so it goes first, before the
        // base fixture is torn down. Deleting it also takes it out of `host`, and the host then
        // has no child left to delete a second time.
        delete screen.data();
        host.reset();
        // Objects released with deleteLater are destroyed here rather than at some later turn of
        // the event loop, when the base fixture has already been torn down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        SignInTest::TearDown();
    }

    // The three steps build on each other: the controller is initialised, then paired with the
    // code, PIN and address the simulator hands out, and only then logged in. awaitTask finishes
    // each one before the next starts.
    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        EXPECT_TRUE(c.session());
        return c;
    }
    // Builds a fresh screen for one area and returns once it has loaded or failed. The previous
    // screen and host are destroyed, so references and child pointers from an earlier call must
    // not be used afterwards.
    QvoCommunityScreen& open(StoreController& c, const std::string& feature) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCommunityScreen(c, feature, host.get(), dialogs, timers);
        // Replaced before the host is shown, so that image downloads started by the display
        // already meet the empty lookup.
        screen->media()->downloader().setLookup(&findNothing);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // started() is part of the condition because a screen that has not begun is neither loading
    // nor busy, and the wait would end at once. The short spin afterwards lets queued updates
    // reach the widgets. A failed ASSERT leaves only this function, not the calling test.
    void settle() {
        ASSERT_TRUE(waitUntil([this] { return screen->started() && !screen->loading() && !screen->busy(); }, 20s));
        spinEventLoop(20ms);
    }
    // Without TLR_BINARY_DIR the images go under the temporary directory. The result of save is
    // not checked, so an image that cannot be written does not fail a test.
    void screenshot(const QString& name) {
        const QString dir =
            QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts/community");
        QDir().mkpath(dir);
        host->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    // Counts the ids the rule function selects from the loaded page. It dereferences data(), so
    // the page must have loaded. Tests read it before and after marking, expecting a positive
    // number and then 0.
    int newReviews() const { return static_cast<int>(qvoSeenReviewIds(screen->data()->at("items")).size()); }

    // The same two objects are handed to each screen that open builds, so `asked` keeps growing
    // over a whole test.
    std::shared_ptr<AnsweringCommunityDialogs> dialogs = std::make_shared<AnsweringCommunityDialogs>();
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<QWidget> host;
    // Owned by `host` through its layout. The QPointer turns null when the screen is deleted,
    // whether directly or with its host, which makes the delete in open and TearDown harmless on
    // an empty pointer.
    QPointer<QvoCommunityScreen> screen;
};

TEST_F(CommunityAgainstTheSimulatorTest, TheFourAreasLoadAndAreShotInFrenchAndArabic) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    // The expected counts are model rows, except for verification, where 4 is the number of form
    // sections.
    const std::vector<std::pair<std::string, int>> areas{
        {"verification", 4}, {"badges", 4}, {"followers", 25}, {"reviews", 25}};
    for (const bool arabic : {false, true}) {
        if (arabic) {
            // Language and layout direction belong to the whole application, so they are set
            // before the screens of this pass are built and put back to French and left to right
            // after the loop.
            AppStrings::select(AppLanguage::ar);
            QApplication::setLayoutDirection(Qt::RightToLeft);
        }
        for (const auto& [feature, rows] : areas) {
            auto& s = open(c, feature);
            ASSERT_TRUE(s.data().has_value()) << feature << ": " << s.error().value_or(QString()).toStdString();
            EXPECT_FALSE(s.error().has_value());
            EXPECT_FALSE(s.pendingError().has_value());
            if (feature == "verification") {
                // The verification area is its form: one card per enabled section.
                auto* editor = host->findChild<QvoVerificationEditor*>();
                ASSERT_NE(editor, nullptr);
                EXPECT_EQ(editor->sections().size(), static_cast<std::size_t>(rows));
            } else {
                EXPECT_EQ(s.model()->rowCount(), rows) << feature;
                EXPECT_TRUE(s.list()->isVisible()) << feature;
            }
            screenshot(QString::fromStdString("community-" + feature + (arabic ? "-ar" : "-fr")));
        }
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);
    // The reviews went through the review cache, and the followers page on: 40 followers, two pages.
    ASSERT_NE(screen->reviewsCache(), nullptr);
    // The last area of the loop was the reviews, which is why the cache could be checked on
    // `screen` just before. This call destroys that screen.
    auto& followers = open(c, "followers");
    auto* next = host->findChild<QPushButton*>(QStringLiteral("qvo-community-next"));
    ASSERT_TRUE(next->isEnabled());
    next->click();
    settle();
    EXPECT_EQ(followers.page(), 2);
    // The first page took 25 of the 40 followers, which leaves 15. Page 2 is the last one, so the
    // next button must be disabled.
    EXPECT_EQ(followers.model()->rowCount(), 15);
    EXPECT_FALSE(next->isEnabled());
}

TEST_F(CommunityAgainstTheSimulatorTest, MarkingSeenAndReportingApplyOnceAndAnUnchangedPageIsAnsweredSo) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    auto& s = open(c, "reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    // Without at least one new review, the count of 0 expected after the click would prove
    // nothing.
    ASSERT_GT(newReviews(), 0);
    // Each card names the product, its stars, the customer and the date.
    ASSERT_GT(s.model()->rowCount(), 0);
    EXPECT_TRUE(s.model()->card(0).title.startsWith("Produit de la boutique")) << s.model()->card(0).title.toStdString();
    // U+2605 is the filled star.
    EXPECT_TRUE(s.model()->card(0).title.contains(QChar(0x2605)));
    EXPECT_TRUE(s.model()->card(0).subtitle.contains("/12/2026 09:30")) << s.model()->card(0).subtitle.toStdString();
    auto* bulk = host->findChild<QPushButton*>(QStringLiteral("qvo-community-bulk"));
    ASSERT_TRUE(bulk->isEnabled());
    bulk->click();
    settle();
    EXPECT_EQ(s.message().value_or(QString()), "Opération enregistrée.");
    EXPECT_EQ(newReviews(), 0);
    EXPECT_FALSE(bulk->isEnabled());

    // A report asks first, then applies.
    const json review = s.data()->at("items").at(0);
    // Compared as JSON, so both false and null pass; a review already reported would make the
    // check after the report meaningless.
    ASSERT_NE(review.at("reported"), true);
    (void)s.report(review);
    // The task returned by report was dropped, but a QCoro task starts at once and keeps running
    // without its handle. Waiting here for the screen to be idle again takes the place of awaiting
    // it.
    settle();
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "Signaler cet avis à la plateforme ?");
    EXPECT_EQ(s.data()->at("items").at(0).at("reported"), true);
    EXPECT_TRUE(s.pending().empty());

    // The page's etag again: the simulator says nothing changed.
    const json page = *s.data();
    // The known ids are sorted as numbers, not as texts: 12, 7 and 9 give "7,9,12", where a text
    // sort would put 12 first.
    std::vector<std::int64_t> ids;
    for (const auto& item : page.at("items")) {
        ids.push_back(item.at("id").get<std::int64_t>());
    }
    std::sort(ids.begin(), ids.end());
    QString known;
    for (const auto id : ids) {
        known += (known.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(id);
    }
    // Sent through the client directly so that the raw answer can be read. The etag and the ids
    // come from the page as it stands after the report, not from the first load.
    const json reply = awaitTask(c.client()->get(
        QStringLiteral("/integrations/solbury/workspace/reviews-sync?page=1&rating=0&report_status=&seen_status="
                       "&if_none_match=%1&known_ids=%2")
            .arg(QString::fromStdString(page.at("etag").get<std::string>()), known)));
    // An unchanged answer carries no items at all, so whoever receives it has to keep the page it
    // already holds.
    EXPECT_EQ(reply.at("unchanged"), true);
    EXPECT_FALSE(reply.contains("items"));

    // The other views of the reviews feature.
    s.setReviewKind("reviews-history");
    settle();
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    EXPECT_EQ(s.model()->rowCount(), 12);
    // Each kind fills the card differently: reviews put the product in the title and the date in
    // the subtitle, while the history puts the product in the subtitle and the author with the
    // date in the detail.
    EXPECT_EQ(s.model()->card(0).subtitle, "Produit de la boutique 1");
    EXPECT_EQ(s.model()->card(0).detail, "Awa Ouédraogo · 10/12/2026 08:00");
    screenshot(QStringLiteral("community-reviews-history-fr"));
    s.setReviewKind("reviews-notifications");
    settle();
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    EXPECT_EQ(s.model()->card(0).title, "Nouveau commentaire sur votre boutique !");
    EXPECT_EQ(s.model()->card(0).subtitle, "12/12/2026 08:00");
    EXPECT_EQ(s.model()->card(4).title, "Nouveau commentaire sur votre boutique") << "the older message";
    const auto unread = qvoUnreadNotificationIds(s.data()->at("items")).size();
    ASSERT_GT(unread, 0u);
    // The bulk button found in the reviews view is still the same widget here, and now acts on the
    // unread notifications.
    bulk->click();
    settle();
    EXPECT_EQ(s.message().value_or(QString()), "Opération enregistrée.");
    EXPECT_TRUE(qvoUnreadNotificationIds(s.data()->at("items")).empty());
}

TEST_F(CommunityAgainstTheSimulatorTest, AnUndecidedCommandSettlesFromItsCard) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--community-undecided")});
    auto& c = signIn(simulator);
    auto& s = open(c, "reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    const int before = newReviews();
    ASSERT_GT(before, 0);
    (void)s.markSeen();
    settle();
    // Undecided, without a message: an empty notice, the pending card, and no write until it settles.
    EXPECT_EQ(s.message(), std::optional<QString>(QString()));
    // Stops the test if there is no card, since the buttons looked up next carry the card's index,
    // 0, at the end of their names.
    ASSERT_EQ(s.pending().size(), 1u);
    EXPECT_FALSE(s.write());
    auto* dismiss = host->findChild<QPushButton*>(QStringLiteral("qvo-community-dismiss-0"));
    ASSERT_NE(dismiss, nullptr);
    screenshot(QStringLiteral("community-reviews-pending-fr"));
    auto* verify = host->findChild<QPushButton*>(QStringLiteral("qvo-community-verify-0"));
    ASSERT_NE(verify, nullptr);
    verify->click();
    // settle does not look at pending(), so the wait names it explicitly: the command counts as
    // settled only when its card is gone and the reload that follows has ended.
    ASSERT_TRUE(waitUntil([&] { return s.pending().empty() && !s.busy() && !s.loading(); }, 20s));
    settle();
    EXPECT_EQ(s.message().value_or(QString()), "Opération enregistrée.");
    EXPECT_EQ(newReviews(), 0);
    EXPECT_TRUE(s.write());
}

TEST_F(CommunityAgainstTheSimulatorTest, AForbiddenSynchronisationEmptiesTheReviewsView) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--reviews-forbidden")});
    auto& c = signIn(simulator);
    auto& s = open(c, "reviews");
    // A refusal must leave no page behind, only the error, and count as a single failure.
    EXPECT_FALSE(s.data().has_value());
    ASSERT_TRUE(s.error().has_value());
    EXPECT_EQ(s.reviewFailures(), 1);
    // The next silent refresh waits two minutes after one failure.
    EXPECT_TRUE(s.reviewTimerArmed());
}

TEST_F(CommunityAgainstTheSimulatorTest, AnotherVendorMakesItsOwnCacheAndLoads) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--reviews-other-vendor")});
    auto& c = signIn(simulator);
    auto& s = open(c, "reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    // The id in the loaded data shows whose page this is; its 25 rows are as many as the default
    // run serves.
    EXPECT_EQ(s.data()->at("vendor_id"), 502);
    EXPECT_EQ(s.model()->rowCount(), 25);
}

TEST_F(CommunityAgainstTheSimulatorTest, AReviewOpensInItsDialogWithItsHistoryInFrenchAndArabic) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    for (const bool arabic : {false, true}) {
        if (arabic) {
            AppStrings::select(AppLanguage::ar);
            QApplication::setLayoutDirection(Qt::RightToLeft);
        }
        auto& s = open(c, "reviews");
        ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
        // Starts from a review with no media so that the first comparison has something to read.
        // The strict comparison keeps the first of equals: sizes 0, 5, 5 choose the second review.
        json chosen = {{"media", json::array()}};
        for (const auto& item : s.data()->at("items")) {
            if (item.at("media").size() > chosen.at("media").size()) {
                chosen = item;
            }
        }
        ASSERT_GE(chosen.at("media").size(), 5u);
        (void)s.openReview(chosen);
        // Looked up without spinning the event loop, so openReview must have created the dialog
        // under `host` before it first suspends.
        auto* dialog = host->findChild<QvoReviewDialog*>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }, 5s));
        EXPECT_FALSE(dialog->gone());
        ASSERT_NE(dialog->mediaView(), nullptr);
        dialog->findChild<QPushButton*>(QStringLiteral("qvo-review-history"))->click();
        // Loading also ends when the request fails, hence the separate checks of the error and of
        // the history.
        ASSERT_TRUE(waitUntil([&] { return !dialog->loading(); }, 20s));
        EXPECT_FALSE(dialog->error().has_value()) << dialog->error().value_or(QString()).toStdString();
        ASSERT_TRUE(dialog->history().has_value());
        EXPECT_EQ(dialog->history()->size(), 12u);
        spinEventLoop(50ms);
        const QString dir =
            QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts/community");
        QDir().mkpath(dir);
        // The dialog is a window of its own and does not appear in a grab of `host`, so the
        // screenshot helper cannot be used for it.
        dialog->grab().save(
            dir + (arabic ? QStringLiteral("/review-dialog-ar.png") : QStringLiteral("/review-dialog-fr.png")));
        // Closing the dialog and spinning briefly lets the suspended openReview go on before the
        // next pass deletes the screen it belongs to.
        dialog->accept();
        spinEventLoop(20ms);
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr::test
