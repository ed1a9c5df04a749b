// The community screen over a signed-in controller on the fake store server, with virtual timers and scripted
// confirmations: the scope gate, the review synchronisation query, the silent refresh back-off, the lifecycle,
// the commands and what a closed screen ignores.

#include "../../tlr_workspace/tests/hub_fixture.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/community/qvo_badge_dialog.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_review_dialog.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tlr_workspace/qvo_community_media.h"

#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSslSocket>
#include <QTest>

#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include <deque>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both the context reply and the synchronisation replies carry this 64-character value, so the
// binding the screen is given and the one on each page agree.
const std::string kBinding(64, 'b');

// Stands in for the confirmation dialogs: records each question and takes the answer from a queue.
// With the queue empty the answer is yes, so a test has to script only the refusals it wants.
class ScriptedCommunityDialogs : public QvoCommunityDialogs {
public:
    // The body never awaits anything, so the question is recorded and the answer ready without a
    // turn of the event loop. The text is taken by value and stays valid for the life of the
    // coroutine.
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        asked.push_back(text);
        bool answer = true;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
    // Used up from the front: with {false, true} the first question is refused, the second
    // accepted, and a third would fall back to yes.
    std::deque<bool> answers;
    // The questions in the order they were put, with their exact wording. Still empty after a
    // press means that no confirmation was requested.
    std::vector<QString> asked;
};

// A minimal review whose customer is named after its id, so review(1, false) comes from "Client
// 1". It has no date, excerpt or media, which leaves tests to add the members they are about.
json review(int id, bool fresh) {
    return {{"id", id},
            {"content", {{"full", "<p>Bien</p>"}}},
            {"customer", {{"name", "Client " + std::to_string(id)}}},
            {"rating", {{"value", 4}}},
            {"is_new", fresh},
            {"reported", false},
            {"can_report", true},
            {"media", json::array()},
            {"product", {{"title", "Riz"}, {"thumbnail_key", nullptr}}}};
}

// Turns the recorded query string into decoded pairs. The split on "&" and "=" comes before the
// percent-decoding, so an encoded separator inside a value does not cut it. A key without a value
// maps to an empty string, and a repeated key keeps its last value.
std::map<std::string, std::string> queryOf(const RecordedRequest& request) {
    std::map<std::string, std::string> values;
    for (const auto& part : QString::fromStdString(request.query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto pair = part.split(QLatin1Char('='));
        values[QUrl::fromPercentEncoding(pair.value(0).toUtf8()).toStdString()] =
            QUrl::fromPercentEncoding(pair.value(1).toUtf8()).toStdString();
    }
    return values;
}

// The fixture keeps two layers of replies: standing ones, given as often as a path is asked, and
// queued ones, each given once and ahead of the standing one. Tests change either layer, trigger a
// load, then wait with settle and look at both the screen and the recorded requests.
class CommunityScreenTest : public HubTest {
protected:
    // The base fixture is set up first because the controller and the server are used straight
    // after it. The replies and routes then describe a shop where the four features can be both
    // read and written.
    void SetUp() override {
        HubTest::SetUp();
        StoreControllerTestAccess::shellBootstrap(
            *controller, {{"shop", {{"name", "Boutique Awa"}}},
                          {"capabilities", {{"platform_community", true}, {"platform_reviews_cache", true}}}});
        json scopes = json::object();
        json capabilities = {{"reviews_cache_protocol", 1}};
        // Each feature gets two scopes and one service flag, for example "badges_read" and
        // "badges_write" under "scopes" and "badges_service" beside it. The scope and the service
        // are therefore separate conditions, and a test can break one while keeping the other.
        for (const char* feature : {"verification", "badges", "followers", "reviews"}) {
            scopes[std::string(feature) + "_read"] = true;
            scopes[std::string(feature) + "_write"] = true;
            capabilities[std::string(feature) + "_service"] = true;
        }
        capabilities["scopes"] = scopes;
        answers["capabilities"] = Reply::ok(capabilities);
        // Vendor 501, protocol 1 and the binding come back in the synchronisation reply built
        // below. A test that writes its own page has to repeat them to stay consistent with this
        // context.
        answers["reviews-context"] =
            Reply::ok({{"authorized", true}, {"sync_protocol", 1}, {"cache_binding", kBinding}, {"vendor_id", 501}});
        answers["badges"] =
            Reply::ok({{"vendor_id", 501},
                       {"items", json::array({{{"name", "Vérifié"}, {"description", ""}, {"logo_url", ""}}})}});
        answers["operations"] = Reply::ok({{"items", json::array()}});
        answers["command"] = Reply::ok({{"state", "applied"}, {"data", json::object()}});
        answers["resume"] = Reply::ok({{"state", "applied"}});
        // "followers", "verification", "reviews-history" and "reviews-notifications" are routed
        // but have no standing reply here, so a test that opens one of them sets its reply first.
        for (const char* path : {"capabilities", "reviews-context", "badges", "followers", "verification", "operations",
                                 "reviews-history", "reviews-notifications"}) {
            // The lambda copies the pointer, not the text. That holds after the loop because the
            // paths are string literals, which live as long as the program.
            server->route("GET", std::string("/integrations/solbury/workspace/") + path,
                          [this, path](const RecordedRequest&) { return nextOf(path); });
        }
        server->route("POST", "/integrations/solbury/workspace/command",
                      [this](const RecordedRequest&) { return nextOf("command"); });
        server->route("POST", "/integrations/solbury/workspace/resume",
                      [this](const RecordedRequest&) { return nextOf("resume"); });
        // The synchronisation echoes the known ids it was sent, as the real one does.
        server->route("GET", "/integrations/solbury/workspace/reviews-sync", [this](const RecordedRequest& request) {
            {
                // A queued reply replaces the computed one entirely, including its checked ids.
                // The braces release the lock before it is taken again further down.
                std::lock_guard lock(mutex);
                if (!queued["reviews-sync"].empty()) {
                    Reply reply = std::move(queued["reviews-sync"].front());
                    queued["reviews-sync"].pop_front();
                    return reply;
                }
            }
            // A query with known_ids "1,2,3" gives the numbers [1, 2, 3]. When the parameter is
            // absent, the lookup yields an empty string and skipping empty parts leaves an empty
            // array instead of an id 0.
            json checked = json::array();
            for (const auto& part :
                 QString::fromStdString(queryOf(request)["known_ids"]).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                checked.push_back(part.toLongLong());
            }
            // Reviews 1 to 3, of which only number 2 is new, so a command that marks the new ones
            // as seen has exactly one id to carry.
            json items = json::array();
            for (int i = 1; i <= 3; ++i) {
                items.push_back(review(i, i == 2));
            }
            {
                // The overrides are read at each request, so a test can change them between two
                // loads and the next synchronisation shows the difference. The lock pairs with the
                // one the tests take when they write firstMedia on an open screen.
                std::lock_guard lock(mutex);
                items[0]["media"] = firstMedia;
                // The key is a place counted from 0, not a review id: reviewMembers[1] alters the
                // review with id 2.
                for (auto& [index, members] : reviewMembers) {
                    items[index].merge_patch(members);
                }
            }
            // The reply is a single complete page marked as changed, even when the request carried
            // an etag. The etag of 64 "e" is the one the next request is expected to send back.
            return Reply::ok({{"vendor_id", 501},
                              {"sync_protocol", 1},
                              {"unchanged", false},
                              {"etag", std::string(64, 'e')},
                              {"cache_binding", kBinding},
                              {"checked_ids", checked},
                              {"deleted_ids", json::array()},
                              {"items", items},
                              {"pagination", {{"has_more", false}}}});
        });
        // Made anew for each test and driven by hand with setState. The screen gets only a raw
        // pointer to it, so it has to exist before openScreen and outlive the screen.
        lifecycle = std::make_unique<AppLifecycle>(false);
    }
    void TearDown() override {
        // The host goes first and takes the screen with it, while the lifecycle and the controller
        // that the screen was built on still exist. The reverse order would leave the screen with
        // dangling references.
        host.reset();
        // Objects released with deleteLater are destroyed only when their event is delivered.
        // Sending those events here, then running the loop briefly, lets that work end before the
        // lifecycle and the base fixture go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        lifecycle.reset();
        HubTest::TearDown();
    }

    // Gives the oldest queued reply for the path, once, then falls back to the standing one. With
    // a 503 queued for "command", the first command fails and the next one gets the usual
    // "applied". The standing reply is copied, so it can be served again.
    Reply nextOf(const std::string& path) {
        std::lock_guard lock(mutex);
        auto& list = queued[path];
        if (!list.empty()) {
            Reply reply = std::move(list.front());
            list.pop_front();
            return reply;
        }
        return answers[path];
    }
    // Adds a reply to be used once. Several queued for the same path are served in the order they
    // were added, and it must be called before the load that should receive it.
    void queue(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex);
        queued[path].push_back(std::move(reply));
    }
    // Builds the screen inside a sized host, shows it and waits for its first load, so replies
    // must be in place before the call. The reference returned is valid until the host is reset or
    // another screen is opened.
    QvoCommunityScreen& openScreen(const std::string& feature,
                                   const std::function<void(QvoCommunityScreen&)>& before = {}) {
        // The explicit size matters to tests that ask the list for row rectangles and send mouse
        // events there: those need a real layout.
        host = std::make_unique<QWidget>();
        host->resize(1000, 800);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCommunityScreen(*controller, feature, host.get(), dialogs, timers, lifecycle.get());
        // The hook runs on a constructed screen that is not yet shown, which lets a test replace
        // network functions before the first paint can ask for a picture.
        if (before) {
            before(*screen);
        }
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Waits until the screen neither loads nor runs a command, then lets posted work run for 10 ms
    // more. A screen already destroyed counts as settled. ASSERT_TRUE leaves only this function,
    // so after a timeout the failure is recorded and the calling test carries on.
    void settle() {
        ASSERT_TRUE(waitUntil([&] { return !screen || (!screen->loading() && !screen->busy()); }, 20s));
        spinEventLoop(10ms);
    }
    // Copies the matching requests in the order they were recorded, so index 0 is the opening load
    // and tests can follow a scenario by position. The whole path must match; the query is held
    // apart and read with queryOf.
    std::vector<RecordedRequest> requestsTo(const std::string& tail) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/" + tail) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Standing replies by path tail, such as "badges". Replacing one affects every later request
    // to that path that has no queued reply.
    std::map<std::string, Reply> answers;
    // Replies to be served once each, by path tail, ahead of the standing ones.
    std::map<std::string, std::deque<Reply>> queued;
    // The media of the first review the synchronisation lists.
    json firstMedia = json::array();
    // Members merged into the review at that place of the synchronisation's list (null removes one).
    std::map<std::size_t, json> reviewMembers;
    std::shared_ptr<ScriptedCommunityDialogs> dialogs = std::make_shared<ScriptedCommunityDialogs>();
    std::unique_ptr<AppLifecycle> lifecycle;
    // Owns the screen as a child widget. Resetting it is how tests close the screen.
    std::unique_ptr<QWidget> host;
    // Becomes null by itself when the host deletes the screen, which lets settle and the closing
    // test check for a destroyed screen without touching freed memory.
    QPointer<QvoCommunityScreen> screen;
};

// Follows three loads by their position in the request log: the opening one, a plain one and a
// refresh. Each differs in what it tells the server about the copy already held.
TEST_F(CommunityScreenTest, TheSynchronisationSendsTheEtagOnlyBetweenFullChecks) {
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    EXPECT_EQ(s.model()->rowCount(), 3);
    // The first load holds nothing yet, so it has no etag and no ids to declare. Using at(0) makes
    // a missing request throw instead of reading past the end.
    auto first = queryOf(requestsTo("reviews-sync").at(0));
    EXPECT_FALSE(first.contains("if_none_match"));
    EXPECT_FALSE(first.contains("known_ids"));
    EXPECT_FALSE(first.contains("refresh"));
    EXPECT_EQ(first["page"], "1");

    (void)s.load();
    settle();
    ASSERT_FALSE(s.error().has_value()) << s.error()->toStdString();
    // The plain reload repeats the etag from the previous reply together with the ids of its three
    // reviews, so the server could answer that nothing changed.
    auto second = queryOf(requestsTo("reviews-sync").at(1));
    EXPECT_EQ(second["if_none_match"], std::string(64, 'e'));
    EXPECT_EQ(second["known_ids"], "1,2,3");

    (void)s.load(false, true);
    settle();
    // A refresh leaves the etag out, which rules out an "unchanged" answer, but still lists the
    // known ids so that the server can say which of them were deleted.
    auto third = queryOf(requestsTo("reviews-sync").at(2));
    EXPECT_EQ(third["refresh"], "1");
    EXPECT_FALSE(third.contains("if_none_match"));
    EXPECT_EQ(third["known_ids"], "1,2,3");
    // Full loads read the pending operations; capabilities are read again only on refresh.
    EXPECT_EQ(requestsTo("operations").size(), 3u);
    // Three loads but two reads: the opening one and the refresh. The plain load in between worked
    // from the capabilities already read.
    EXPECT_EQ(requestsTo("capabilities").size(), 2u);
}

TEST_F(CommunityScreenTest, AReadingFilterRestartsFromTheFirstPage) {
    auto& s = openScreen("reviews");
    // Each setter starts a load by itself, which accounts for the three requests expected below:
    // the opening, the first filter, then both filters together.
    s.setSeenStatus("new");
    settle();
    s.setReportStatus("reported");
    settle();
    const auto requests = requestsTo("reviews-sync");
    ASSERT_EQ(requests.size(), 3u);
    auto seen = queryOf(requests[1]);
    EXPECT_EQ(seen["seen_status"], "new");
    EXPECT_EQ(seen["report_status"], "");
    auto both = queryOf(requests[2]);
    // The second filter is added to the first and does not replace it.
    EXPECT_EQ(both["seen_status"], "new");
    EXPECT_EQ(both["report_status"], "reported");
    EXPECT_EQ(both["page"], "1");
}

TEST_F(CommunityScreenTest, BadgesNeverReadOperationsAndAMissingScopeOrServiceIsNamed) {
    auto& s = openScreen("badges");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    // The badges feature loads fully without asking for pending operations, unlike the reviews
    // feature, whose full loads each read them.
    EXPECT_TRUE(requestsTo("operations").empty());

    // The service is on and only the read scope is refused, so the message must be the one about
    // authorisation. The load that follows has to be a refresh, because a plain one would not read
    // the capabilities again.
    answers["capabilities"] = Reply::ok({{"scopes", {{"badges_read", false}}}, {"badges_service", true}});
    (void)s.load(false, true);
    settle();
    EXPECT_EQ(s.error().value_or(QString()),
              "Autorisez cette rubrique dans la connexion Desktop de votre compte vendeur, puis actualisez.");
    // A failure of another view keeps the data shown.
    EXPECT_TRUE(s.data().has_value());
    // The opposite case: the scope is granted but the service flag is absent, which counts as not
    // provided and gives the message about the plugin.
    answers["capabilities"] = Reply::ok({{"scopes", {{"badges_read", true}}}});
    (void)s.load(false, true);
    settle();
    EXPECT_EQ(s.error().value_or(QString()),
              "Mettez à jour le plugin de connexion et activez les codes fournis pour cette rubrique sur le site.");
}

// A review's excerpt is text the owner can select and copy: a press on it opens a selectable label over it with
// the excerpt as plain text (markup shown as written), a drag selects, and a press elsewhere closes it.
TEST_F(CommunityScreenTest, AReviewExcerptCanBeSelected) {
    // The full text and the excerpt differ on purpose of the check: the label opened later must
    // hold the excerpt, and its tags must appear as typed characters.
    json item = review(1, false);
    item["content"] = {{"full", "x"}, {"excerpt", "<b>Colis</b> arrivé intact"}};
    json page = {{"vendor_id", 501},
                 {"sync_protocol", 1},
                 {"unchanged", false},
                 {"etag", std::string(64, 'e')},
                 {"cache_binding", kBinding},
                 {"checked_ids", json::array()},
                 {"deleted_ids", json::array()},
                 {"items", json::array({item})},
                 {"pagination", {{"has_more", false}}}};
    // Queued before the screen opens, since opening it already sends the synchronisation that has
    // to receive this page.
    queue("reviews-sync", Reply::ok(page));
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    auto* list = host->findChild<QListView*>(QStringLiteral("qvo-community-list"));
    ASSERT_NE(list, nullptr);
    auto* delegate = qobject_cast<QvoCommunityCardDelegate*>(list->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    const QModelIndex first = s.model()->index(0);
    // The card is the row's rectangle less 4 pixels on each side. The delegate's static helpers
    // work from this inner box, so the same inset has to be used wherever a test computes a place
    // on a card.
    const QRect box = list->visualRect(first).adjusted(4, 4, -4, -4);
    const QRect text = QvoCommunityCardDelegate::textRect(box, s.model()->card(0), list->font(), false);
    ASSERT_FALSE(text.isEmpty());
    // No label exists before the press: it is made on demand for the one excerpt touched, not for
    // each row.
    EXPECT_EQ(delegate->selectableText(), nullptr);

    // Two pixels inside the left edge and half way down, so the press falls within the excerpt and
    // the drag has text to its right to cover.
    const QPoint start(text.left() + 2, text.center().y());
    QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, start);
    QLabel* label = delegate->selectableText();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "<b>Colis</b> arrivé intact");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The move and the release go to the viewport, not to the label, as happens when the widget
    // that took the press keeps the mouse. The selection must therefore begin from the press that
    // created the label. The drag covers 118 pixels, from left + 2 to left + 120.
    QTest::mouseMove(list->viewport(), QPoint(text.left() + 120, text.center().y()));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(text.left() + 120, text.center().y()));
    EXPECT_TRUE(label->hasSelectedText()) << "the drag from the press selected";
    EXPECT_TRUE(requestsTo("command").empty()) << "selecting sends nothing";

    // This point lies near the card's top left corner, away from the excerpt. The label must be
    // gone as soon as the press is handled, and the old pointer must not be used after it.
    QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(box.left() + 30, box.top() + 10));
    EXPECT_EQ(delegate->selectableText(), nullptr);
}

// The three views of the reviews feature read the members the marketplace sends: a review's product, stars,
// customer, date and excerpt; a report's snapshot title and its date wherever it is given; a notification's
// text without markup, or its older message. Each view says how far back it goes, or why it is empty.
TEST_F(CommunityScreenTest, TheReviewViewsShowTitlesDatesAndTheirNotices) {
    // The members that feed the card are replaced with distinct values, so each expected line
    // below can be traced to one source.
    json item = review(1, true);
    item["product"] = {{"title", "Riz parfumé"}, {"thumbnail", ""}, {"thumbnail_key", nullptr}};
    item["rating"] = {{"value", 4}, {"stars", "★★★★☆"}};
    item["date"] = {{"display", "12/12/2026 09:30"}};
    item["customer"] = {{"name", "Awa"}};
    item["content"] = {{"full", "<p>Bien reçu, merci</p>"}, {"excerpt", "Bien reçu"}};
    json page = {{"vendor_id", 501},
                 {"sync_protocol", 1},
                 {"unchanged", false},
                 {"etag", std::string(64, 'e')},
                 {"cache_binding", kBinding},
                 {"checked_ids", json::array()},
                 {"deleted_ids", json::array()},
                 {"items", json::array({item})},
                 {"pagination", {{"has_more", false}}}};
    queue("reviews-sync", Reply::ok(page));
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    // Finds a notice by its object name. Two are used: one for the view's reach, such as how many
    // events it lists, and one for the area where the list is empty.
    const auto notice = [&](const char* name) {
        return host->findChild<QvoNotice*>(QString::fromLatin1(name));
    };
    const auto chip = [&](const char* key) {
        return host->findChild<QPushButton*>(QStringLiteral("qvo-community-view-") + QString::fromLatin1(key))->text();
    };
    EXPECT_EQ(chip("reviews"), "Avis produits");
    EXPECT_EQ(chip("reviews-history"), "Historique des signalements");
    EXPECT_EQ(chip("reviews-notifications"), "Notifications");
    ASSERT_EQ(s.model()->rowCount(), 1);
    const QvoCommunityCard card = s.model()->card(0);
    // Title and stars are joined by two spaces, customer and date by a middle dot. The text is the
    // excerpt "Bien reçu", not the longer full content.
    EXPECT_EQ(card.title, "Riz parfumé  ★★★★☆");
    EXPECT_EQ(card.subtitle, "Awa · 12/12/2026 09:30");
    EXPECT_EQ(card.text, "Bien reçu");
    EXPECT_EQ(card.detail, "Nouveau");
    EXPECT_FALSE(notice("qvo-community-view-notice")->isVisible());

    // Each row tests one step in the choice of date: "created_at_display" before "date", then
    // "date" before a plain "created_at", then the display inside "created_at", then "created_at"
    // as a bare string. The "pas celle-ci" values would show up in the card if the order changed.
    answers["reviews-history"] = Reply::ok(
        {{"vendor_id", 501},
         {"items", json::array({{{"label", "Commentaire signalé"},
                                 {"snapshot", {{"product_title", "Riz parfumé"}}},
                                 {"actor", {{"name", "Awa"}}},
                                 {"created_at_display", "10/12/2026 08:00"},
                                 {"date", {{"display", "pas celle-ci"}}}},
                                {{"snapshot", {{"product_title", "Savon"}}},
                                 {"actor", {{"name", "Issa"}}},
                                 {"date", {{"display", "11/12/2026 09:00"}}},
                                 {"created_at", "pas celle-ci"}},
                                {{"actor", {{"name", "Issa"}}}, {"created_at", {{"display", "12/12/2026 10:00"}}}},
                                {{"actor", {{"name", "Issa"}}}, {"created_at", "2026-12-13T10:00:00Z"}}})}});
    // Switching the view starts its load, so the reply above must be set first.
    s.setReviewKind("reviews-history");
    settle();
    ASSERT_EQ(s.model()->rowCount(), 4);
    EXPECT_EQ(s.model()->card(0).subtitle, "Riz parfumé");
    EXPECT_EQ(s.model()->card(0).detail, "Awa · 10/12/2026 08:00");
    EXPECT_EQ(s.model()->card(1).detail, "Issa · 11/12/2026 09:00");
    EXPECT_EQ(s.model()->card(2).detail, "Issa · 12/12/2026 10:00");
    EXPECT_EQ(s.model()->card(3).detail, "Issa · 2026-12-13T10:00:00Z");
    EXPECT_TRUE(notice("qvo-community-view-notice")->isVisible());
    EXPECT_EQ(notice("qvo-community-view-notice")->given(), "50 derniers événements de votre boutique.");
    EXPECT_FALSE(notice("qvo-community-area-notice")->isVisible());

    // The first notification has both members, and "text" wins over "message" once its tags are
    // removed and its entities decoded: "A&amp;B" becomes "A&B". The second has a null text and
    // falls back to the message. Only the unread one is marked.
    answers["reviews-notifications"] =
        Reply::ok({{"vendor_id", 501},
                   {"items", json::array({{{"id", "n1"},
                                           {"status", "unread"},
                                           {"text", "<p>Nouvel avis&nbsp;: A&amp;B</p>"},
                                           {"message", "pas celui-ci"},
                                           {"created_at", {{"display", "12/12/2026 08:00"}}}},
                                          {{"id", "n2"},
                                           {"status", "read"},
                                           {"text", nullptr},
                                           {"message", "Ancien message"},
                                           {"created_at", {{"display", "11/12/2026 08:00"}}}}})}});
    s.setReviewKind("reviews-notifications");
    settle();
    ASSERT_EQ(s.model()->rowCount(), 2);
    EXPECT_EQ(s.model()->card(0).title, "Nouvel avis : A&B");
    EXPECT_EQ(s.model()->card(0).subtitle, "12/12/2026 08:00");
    EXPECT_TRUE(s.model()->card(0).marked);
    EXPECT_EQ(s.model()->card(1).title, "Ancien message");
    EXPECT_FALSE(s.model()->card(1).marked);
    EXPECT_EQ(notice("qvo-community-view-notice")->given(), "25 dernières notifications de votre boutique.");

    // Each view's empty notice.
    const struct {
        const char* view;
        const char* empty;
    } empties[] = {{"reviews-notifications", "Aucune notification."},
                   {"reviews-history", "Aucun événement pour le moment."},
                   {"reviews", "Aucun avis pour ce filtre."}};
    // Both standing replies become empty lists for the same vendor, so what is shown next is the
    // notice for an empty view and not an error.
    answers["reviews-history"] = Reply::ok({{"vendor_id", 501}, {"items", json::array()}});
    answers["reviews-notifications"] = Reply::ok({{"vendor_id", 501}, {"items", json::array()}});
    // The review shown before has gone: the answer checks and deletes it.
    page["items"] = json::array();
    page["checked_ids"] = json::array({1});
    page["deleted_ids"] = json::array({1});
    for (const auto& row : empties) {
        // Queued in each round, so an empty page is waiting whenever the view being shown reads
        // the synchronisation. Otherwise the computed reply would bring back its three reviews.
        queue("reviews-sync", Reply::ok(page));
        // The first row names the view that is already open, and its list must still turn from two
        // notifications to none: setting the same view again loads again.
        s.setReviewKind(row.view);
        // settle only waits for the loading and busy flags to be clear, so the arrival of data or
        // an error is awaited first.
        ASSERT_TRUE(waitUntil([&] { return s.data().has_value() || s.error().has_value(); }, 10s)) << row.view;
        settle();
        ASSERT_TRUE(s.data().has_value()) << row.view << ": " << s.error().value_or(QString()).toStdString();
        EXPECT_TRUE(notice("qvo-community-area-notice")->isVisible()) << row.view;
        EXPECT_EQ(notice("qvo-community-area-notice")->given(), QString::fromUtf8(row.empty)) << row.view;
    }
}

// A badge's card names its event and level; a tap opens its detail with one line per level. With no badge,
// the notice says whether the marketplace's badge module is off ("summary"."module_available" false).
TEST_F(CommunityScreenTest, ABadgeOpensItsLevelsAndAnEmptyListSaysWhy) {
    // The two levels cover both sources of a line. The first has an empty "acquired_data" and
    // shows "level_data" instead; the second has its own "acquired_data", which wins over the
    // "ignoré" value.
    answers["badges"] = Reply::ok({{"vendor_id", 501},
                                   {"summary", {{"module_available", true}}},
                                   {"items", json::array({{{"name", "Livraison rapide"},
                                                           {"description", "Décerné selon les délais."},
                                                           {"logo_url", ""},
                                                           {"event_label", "Livraisons à l’heure"},
                                                           {"level_label", "Niveau 2 sur 3"},
                                                           {"levels", json::array({{{"level", 2},
                                                                                    {"acquired_data", ""},
                                                                                    {"level_data", "20 livraisons"},
                                                                                    {"created_at", "02/12/2026"}},
                                                                                   {{"level", nullptr},
                                                                                    {"acquired_data", "Dossier validé"},
                                                                                    {"level_data", "ignoré"}}})}}})}});
    auto& s = openScreen("badges");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    ASSERT_EQ(s.model()->rowCount(), 1);
    EXPECT_EQ(s.model()->card(0).subtitle, "Livraisons à l’heure");
    EXPECT_EQ(s.model()->card(0).detail, "Niveau 2 sur 3");

    QListView* list = s.list();
    const QPoint at = list->visualRect(s.model()->index(0)).center();
    // The events are built by hand and sent straight to the viewport. The press lists the left
    // button as held and the release lists none, since that argument gives the state after the
    // event.
    QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &press);
    QCoreApplication::sendEvent(list->viewport(), &up);
    spinEventLoop(20ms);
    // The dialog is looked up beneath the host, so it belongs to the screen's widget tree and
    // would go with it.
    auto* dialog = host->findChild<QvoBadgeDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Livraison rapide");
    ASSERT_EQ(dialog->levels().size(), 2u);
    EXPECT_EQ(dialog->levels()[0].title, "Niveau 2");
    EXPECT_EQ(dialog->levels()[0].subtitle, "20 livraisons\n02/12/2026");
    // A null level has no number to show, so the title is the general one. Its date is absent too,
    // and the subtitle keeps the line break with nothing after it.
    EXPECT_EQ(dialog->levels()[1].title, "Niveau obtenu");
    EXPECT_EQ(dialog->levels()[1].subtitle, "Dossier validé\n");
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-badge-description"))->text(), "Décerné selon les délais.");
    dialog->findChild<QPushButton*>(QStringLiteral("qvo-badge-close"))->click();
    spinEventLoop(20ms);
    // The closed dialog is released with a deferred delete, so that event has to be delivered
    // before checking that no dialog is left under the host.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(host->findChild<QvoBadgeDialog*>(), nullptr);

    const struct {
        // Only an explicit false reports the module as unavailable. True, null and a missing
        // member all give the ordinary notice for an empty list.
        json summary;
        const char* notice;
    } empties[] = {{{{"module_available", false}}, "Le module de badges est indisponible sur la plateforme."},
                   {{{"module_available", true}}, "Aucun badge obtenu pour le moment."},
                   {{{"module_available", nullptr}}, "Aucun badge obtenu pour le moment."},
                   {json::object(), "Aucun badge obtenu pour le moment."}};
    for (const auto& row : empties) {
        // The list stays empty in each round and only the summary varies, so the notice can change
        // for no other reason.
        answers["badges"] = Reply::ok({{"vendor_id", 501}, {"summary", row.summary}, {"items", json::array()}});
        (void)s.load(false, true);
        settle();
        auto* notice = host->findChild<QvoNotice*>(QStringLiteral("qvo-community-area-notice"));
        EXPECT_TRUE(notice->isVisible()) << row.summary;
        EXPECT_EQ(notice->given(), QString::fromUtf8(row.notice)) << row.summary;
    }
    // The old top-level member means nothing.
    answers["badges"] = Reply::ok({{"vendor_id", 501}, {"module_available", false}, {"items", json::array()}});
    (void)s.load(false, true);
    settle();
    EXPECT_EQ(host->findChild<QvoNotice*>(QStringLiteral("qvo-community-area-notice"))->given(),
              "Aucun badge obtenu pour le moment.");
}

// The review binding belongs to one server, register and employee: another employee signing in, or the server
// lost, closes the media downloader and the cache together and empties the list; the new employee's next
// load makes a binding of its own.
struct BindingEnd {
    // Used as the suffix of the generated test's name, which is why it holds only letters.
    const char* name;
    // Chooses both the event and the outcome: true signs in another employee and expects a fresh
    // load, false marks the server as lost and expects the screen to stay empty.
    bool otherEmployee;
};

class CommunityBindingTest : public CommunityScreenTest, public ::testing::WithParamInterface<BindingEnd> {};

TEST_P(CommunityBindingTest, ClosesTheDownloaderAndTheCacheAndEmptiesTheList) {
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    ASSERT_EQ(s.model()->rowCount(), 3);
    // Guarded pointers are kept because both objects may be deleted during the test. They turn
    // null in that case, while the raw pointers taken from them serve only to compare identity.
    QPointer<ReviewsCache> cache = s.reviewsCache();
    QPointer<ReviewMediaDownloader> downloader = s.downloader();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(downloader);

    if (GetParam().otherEmployee) {
        signIn("session-2", "employee-2");
    } else {
        StoreControllerTestAccess::setServerOk(*controller, false);
    }
    // At once, before anything else runs: both closed, nothing shown.
    EXPECT_TRUE(!downloader || downloader->closed());
    // The screen must already have let go of the old pair, whether it now has none or a new one.
    // Until that holds, pictures or reviews of the former binding could still be reached through
    // it.
    EXPECT_NE(s.reviewsCache(), cache.data());
    EXPECT_NE(s.downloader(), downloader.data());
    EXPECT_EQ(s.model()->rowCount(), 0);
    // The cache may need turns of the event loop to close, so it is given time, whereas the
    // downloader had to be closed at once.
    ASSERT_TRUE(waitUntil([&] { return !cache || cache->closed(); }, 10s));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(downloader) << "the closed downloader goes";

    // For another employee this waits for the load that follows the sign-in. For a lost server
    // there is nothing to load, so the list, the cache and the downloader stay absent.
    settle();
    if (GetParam().otherEmployee) {
        ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
        EXPECT_EQ(s.model()->rowCount(), 3);
        ASSERT_NE(s.reviewsCache(), nullptr);
        EXPECT_NE(s.reviewsCache(), cache.data());
        EXPECT_FALSE(s.reviewsCache()->closed());
    } else {
        EXPECT_FALSE(s.data().has_value());
        EXPECT_EQ(s.model()->rowCount(), 0);
        EXPECT_EQ(s.reviewsCache(), nullptr);
        EXPECT_EQ(s.downloader(), nullptr);
    }
}

// Runs the test once per row and names each run after it, giving Ends/CommunityBindingTest with
// AnotherEmployee and ALostServer as suffixes.
INSTANTIATE_TEST_SUITE_P(Ends, CommunityBindingTest,
                         ::testing::Values(BindingEnd{"AnotherEmployee", true}, BindingEnd{"ALostServer", false}),
                         [](const ::testing::TestParamInfo<BindingEnd>& row) { return std::string(row.param.name); });

TEST_F(CommunityScreenTest, AFailedSynchronisationDropsThePageAndBacksOffTheSilentRefresh) {
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value());
    ASSERT_TRUE(s.reviewTimerArmed());
    // One minute after a success: a silent load, which reads no operations.
    const auto operations = requestsTo("operations").size();
    // The timers are virtual, so a minute passes without waiting. The synchronisation count goes
    // from 1 to 2 while the operations count stays put, which tells a silent load from a full one.
    timers->advance(60s);
    settle();
    EXPECT_EQ(requestsTo("reviews-sync").size(), 2u);
    EXPECT_EQ(requestsTo("operations").size(), operations);

    // The refusal is served once, as the third synchronisation. It removes the page already shown,
    // whereas failed capabilities on the badges screen leave the data in place.
    queue("reviews-sync", Reply::error(403, "qvo_scope"));
    (void)s.load();
    settle();
    EXPECT_FALSE(s.data().has_value());
    EXPECT_TRUE(s.error().has_value());
    EXPECT_EQ(s.reviewFailures(), 1);
    // Two minutes after one failure, not one.
    timers->advance(60s);
    settle();
    // Still three after the first minute: one failure has stretched the wait from 60 to 120
    // seconds. The second minute brings the fourth request, and its success puts the failure count
    // back to 0.
    EXPECT_EQ(requestsTo("reviews-sync").size(), 3u);
    timers->advance(60s);
    settle();
    EXPECT_EQ(requestsTo("reviews-sync").size(), 4u);
    EXPECT_TRUE(s.data().has_value());
    EXPECT_EQ(s.reviewFailures(), 0);
}

TEST_F(CommunityScreenTest, LeavingTheForegroundEmptiesTheReviewsAndComingBackReloads) {
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value());
    // Leaving the foreground must both remove the reviews and disarm the timer. With the timer
    // still armed, a silent load could fill the list again in the background.
    lifecycle->setState(Qt::ApplicationInactive);
    spinEventLoop(10ms);
    EXPECT_FALSE(s.data().has_value());
    EXPECT_FALSE(s.reviewTimerArmed());
    lifecycle->setState(Qt::ApplicationActive);
    settle();
    EXPECT_TRUE(s.data().has_value());
    // Two requests in all, the opening one and the one on return, so going inactive asked for
    // nothing itself.
    EXPECT_EQ(requestsTo("reviews-sync").size(), 2u);
}

TEST_F(CommunityScreenTest, ACommandWithoutReceiptBlocksWritesUntilAFullLoad) {
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.write());
    // The failure comes without a receipt, so the screen cannot tell whether the command was
    // carried out. It then reports itself uncertain and refuses further writes, which avoids
    // sending the same command twice.
    queue("command", Reply::error(503, "qvo_unavailable"));
    (void)s.markSeen();
    settle();
    ASSERT_EQ(requestsTo("command").size(), 1u);
    // Only review 2 is new in the computed list, so its id is the only one sent.
    EXPECT_EQ(requestsTo("command")[0].json().at("request").at("review_ids"), json::array({2}));
    EXPECT_TRUE(s.uncertain());
    EXPECT_FALSE(s.write());
    // Nothing is sent while writes are off.
    (void)s.markSeen();
    settle();
    // The count is still 1: the second call was stopped before any request was made. The full load
    // that follows clears the doubt and allows writing again.
    EXPECT_EQ(requestsTo("command").size(), 1u);
    (void)s.load();
    settle();
    EXPECT_FALSE(s.uncertain());
    EXPECT_TRUE(s.write());
}

TEST_F(CommunityScreenTest, ClosingAVerifiedRequestAsksFirstAndAPendingOperationBlocksWrites) {
    const json operation{{"operation_id", "op-1"},
                         {"action", "reviews.seen"},
                         {"state", "uncertain"},
                         {"created_at", "2026-12-18T10:00:00.000Z"}};
    // Two operations are listed but only "reviews.seen" belongs to this feature. The "chat.send"
    // entry is left out, so one is pending, and that one is enough to block writing.
    answers["operations"] = Reply::ok({{"items", json::array({operation, {{"action", "chat.send"}}})}});
    auto& s = openScreen("reviews");
    ASSERT_EQ(s.pending().size(), 1u);
    EXPECT_FALSE(s.write());
    auto* dismiss = host->findChild<QPushButton*>(QStringLiteral("qvo-community-dismiss-0"));
    ASSERT_NE(dismiss, nullptr);
    // The first click is refused and must send nothing; the second is accepted.
    dialogs->answers = {false, true};
    dismiss->click();
    settle();
    EXPECT_TRUE(requestsTo("resume").empty());
    // Both replies are changed before the second click, because an accepted dismissal is followed
    // by a new read of the operations, which has to find the list empty.
    answers["resume"] = Reply::ok({{"state", "dismissed"}});
    answers["operations"] = Reply::ok({{"items", json::array()}});
    // Looked up again instead of reusing the earlier pointer, which may no longer be valid if the
    // rows were rebuilt since. The final 0 is the operation's place in the pending list.
    dismiss = host->findChild<QPushButton*>(QStringLiteral("qvo-community-dismiss-0"));
    ASSERT_NE(dismiss, nullptr);
    dismiss->click();
    // Waits for the request itself as well as for the idle state, since an idle screen alone could
    // mean that the command had not started yet.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("resume").size() == 1 && !s.busy(); }, 10s));
    settle();
    EXPECT_EQ(requestsTo("resume")[0].json().at("dismiss_after_verification"), true);
    EXPECT_EQ(s.message().value_or(QString()), "Vérification effectuée.");
    EXPECT_TRUE(s.pending().empty());
}

// "Signaler" only on a review whose "can_report" is true, and drawn disabled while writing is blocked: a press on
// it then asks nothing and sends nothing.
TEST_F(CommunityScreenTest, ReportOnlyWhereTheReviewAllowsItAndNotWhileWritesAreBlocked) {
    // Two ways of not allowing a report: review 2 says false, and for review 3 the null removes
    // the member during the merge. Review 1 keeps its true value and serves as the allowed case.
    reviewMembers[1] = {{"can_report", false}};
    reviewMembers[2] = {{"can_report", nullptr}, {"reported", false}};
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value());
    ASSERT_EQ(s.model()->rowCount(), 3);
    ASSERT_TRUE(s.write());
    const QvoCommunityCard allowed = s.model()->card(0);
    ASSERT_EQ(allowed.buttons, (std::vector<QString>{"Voir le commentaire", "Signaler"}));
    EXPECT_TRUE(allowed.enabled(1));
    EXPECT_EQ(s.model()->card(1).buttons, (std::vector<QString>{"Voir le commentaire"})) << "can_report false";
    EXPECT_EQ(s.model()->card(2).buttons, (std::vector<QString>{"Voir le commentaire"})) << "can_report absent";

    QListView* list = s.list();
    // Presses the second button, index 1, of the first card. The rectangle is computed again at
    // each call, because the card may have been redrawn since the last one.
    const auto pressReport = [&] {
        const QRect card = list->visualRect(s.model()->index(0)).adjusted(4, 4, -4, -4);
        const QPoint at = QvoCommunityCardDelegate::buttonRect(card, s.model()->card(0), 1, false).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent up(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &press);
        QCoreApplication::sendEvent(list->viewport(), &up);
        settle();
    };

    // A request of the feature left pending blocks writing: the button stays, disabled, and does nothing.
    answers["operations"] = Reply::ok({{"items", json::array({{{"operation_id", "op-1"},
                                                               {"action", "reviews.report"},
                                                               {"state", "pending"},
                                                               {"created_at", "2026-12-18T10:00:00.000Z"}}})}});
    (void)s.load();
    settle();
    ASSERT_FALSE(s.write());
    // Read again from the model, as the card taken earlier is a copy from before the load. The
    // report button keeps its place but is disabled, while the button that only opens the review
    // stays usable.
    const QvoCommunityCard blocked = s.model()->card(0);
    ASSERT_EQ(blocked.buttons.size(), 2u);
    EXPECT_FALSE(blocked.enabled(1));
    EXPECT_TRUE(blocked.enabled(0));
    pressReport();
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_TRUE(requestsTo("command").empty());

    // Writing again: the same press asks, then sends the report.
    answers["operations"] = Reply::ok({{"items", json::array()}});
    (void)s.load();
    settle();
    ASSERT_TRUE(s.write());
    EXPECT_TRUE(s.model()->card(0).enabled(1));
    // No answer is scripted, so the dialog says yes by default and the command follows. The press
    // lands where the blocked one did, so only the permission to write has changed.
    pressReport();
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0], "Signaler cet avis à la plateforme ?");
    ASSERT_TRUE(waitUntil([&] { return requestsTo("command").size() == 1; }, 10s));
    EXPECT_EQ(requestsTo("command")[0].json().at("action"), "reviews.report");
    EXPECT_EQ(requestsTo("command")[0].json().at("request").at("comment_id"), 1);
}

TEST_F(CommunityScreenTest, ClosingDuringALoadAppliesNothing) {
    // Holds back the context reply long enough for the screen to be closed while it is still
    // waiting for it.
    answers["reviews-context"].delayed(300ms);
    host = std::make_unique<QWidget>();
    // Built without openScreen, which would wait for the load to finish and leave nothing in
    // progress to interrupt.
    screen = new QvoCommunityScreen(*controller, "reviews", host.get(), dialogs, timers, lifecycle.get());
    // A recorded capabilities request proves that the load has begun. Closing earlier would test
    // only a screen that never asked for anything.
    ASSERT_TRUE(waitUntil([&] { return !requestsTo("capabilities").empty(); }, 5s));
    host.reset();
    // The wait of 600 ms is longer than the 300 ms delay, so the late reply has time to arrive.
    // The interrupted load must then go no further: no synchronisation is sent.
    spinEventLoop(600ms);
    EXPECT_TRUE(screen.isNull());
    EXPECT_TRUE(requestsTo("reviews-sync").empty());
}

TEST_F(CommunityScreenTest, AModelOfTwoThousandReviewsMakesNoWidgetPerRow) {
    auto& s = openScreen("reviews");
    std::vector<json> rows;
    for (int i = 1; i <= 2000; ++i) {
        rows.push_back(review(i, false));
    }
    // Counted once the screen has settled, so the difference can come only from the 2000 rows
    // given directly to the model below.
    const auto widgetsBefore = s.findChildren<QWidget*>().size();
    s.model()->setRows(rows);
    spinEventLoop(10ms);
    EXPECT_EQ(s.model()->rowCount(), 2000);
    EXPECT_EQ(s.findChildren<QWidget*>().size(), widgetsBefore);
}

// Records what the downloader tries to reach. It is held by shared pointers because the coroutines
// below may still use it after the lambda that started them has returned.
struct Dialled {
    std::vector<QString> lookups;
    std::vector<QHostAddress> connects;
};

// Gives any name the same public address, so the lookup never turns a host away. Whatever is
// missing from the records was stopped by the downloader beforehand.
QCoro::Task<QList<QHostAddress>> resolvePublic(std::shared_ptr<Dialled> dialled, QString host) {
    dialled->lookups.push_back(host);
    co_return QList<QHostAddress>{QHostAddress(QStringLiteral("93.184.216.34"))};
}

// Notes the address, then fails, so no real connection is opened. The co_return is never reached,
// but it makes the function a coroutine: the exception is kept in the task and raised where the
// task is awaited.
QCoro::Task<QSslSocket*> refuseAll(std::shared_ptr<Dialled> dialled, QHostAddress address, quint16) {
    dialled->connects.push_back(address);
    throw ReviewMediaSocketError("refused");
    co_return nullptr;
}

TEST_F(CommunityScreenTest, AvatarsComeOnlyThroughTheScreensDownloaderAndThePrivateNetworkIsNeverDialled) {
    json items = json::array();
    // In order: a private address, a public name on port 8443, the same name on the default port,
    // and no avatar. Only the third may be looked up and dialled.
    const std::vector<std::string> avatars{"https://10.0.0.1/avatar.png", "https://avatar.review.test:8443/a.png",
                                           "https://avatar.review.test/a.png", ""};
    for (std::size_t i = 0; i < avatars.size(); ++i) {
        items.push_back({{"id", 70 + static_cast<int>(i)},
                         {"name", "Abonné " + std::to_string(i)},
                         {"email_masked", "a***@exemple.bf"},
                         {"avatar", avatars[i]},
                         {"city", "Bobo"}});
    }
    answers["followers"] = Reply::ok({{"vendor_id", 501}, {"items", items}, {"pagination", {{"has_more", false}}}});
    auto dialled = std::make_shared<Dialled>();
    // The replacements go in before the screen is shown, so no avatar can be requested through the
    // real network.
    auto& s = openScreen("followers", [dialled](QvoCommunityScreen& opened) {
        opened.media()->downloader().setLookup([dialled](QString name) { return resolvePublic(dialled, name); });
        opened.media()->downloader().setConnect(
            [dialled](QHostAddress address, quint16 port) { return refuseAll(dialled, address, port); });
    });
    ASSERT_EQ(s.model()->rowCount(), 4);
    (void)s.list()->viewport()->grab();
    // The grab just above paints the list, and painting is what asks for the avatars. After the
    // first connection 50 ms more are allowed, so that a forbidden one would have time to appear
    // in the records.
    ASSERT_TRUE(waitUntil([&] { return !dialled->connects.empty(); }, 10s));
    spinEventLoop(50ms);
    EXPECT_EQ(dialled->lookups, std::vector<QString>{QStringLiteral("avatar.review.test")});
    EXPECT_EQ(dialled->connects, std::vector<QHostAddress>{QHostAddress(QStringLiteral("93.184.216.34"))});

    // Closing the screen closes its downloader: nothing more is asked.
    QPointer<QvoCommunityMedia> media = s.media();
    ASSERT_TRUE(media);
    // Deleting the host deletes the screen and, with it, the media object the guarded pointer
    // follows.
    host.reset();
    EXPECT_TRUE(media.isNull());
}

TEST_F(CommunityScreenTest, ReviewCardsPaintTheirPicturesWithoutAWidgetPerRow) {
    auto& s = openScreen("reviews");
    std::vector<json> rows;
    for (int i = 1; i <= 2000; ++i) {
        json row = review(i, false);
        // Every row has a picture with its own address and thumbnail, so scrolling calls for
        // different images and puts the limit on kept ones to the test.
        row["media"] = json::array({{{"type", "image"},
                                     {"url", "https://m.review.test/" + std::to_string(i)},
                                     {"thumbnail", "https://m.review.test/t" + std::to_string(i)},
                                     {"mime_type", "image/png"},
                                     {"cache_key", std::string(64, 'a')}}});
        rows.push_back(row);
    }
    const auto widgetsBefore = s.findChildren<QWidget*>().size();
    s.model()->setRows(rows);
    // Rows with media need room for the picture strip, so the height of a card must rise above 96
    // pixels.
    EXPECT_GT(s.model()->cardHeight(), 96);
    // Each grab paints the rows visible at that position. Three distant positions show different
    // rows, without painting all 2000.
    for (int scroll : {0, 50000, 120000}) {
        s.list()->verticalScrollBar()->setValue(scroll);
        (void)s.list()->viewport()->grab();
    }
    spinEventLoop(10ms);
    EXPECT_EQ(s.findChildren<QWidget*>().size(), widgetsBefore);
    // The number of images held stays within kKept however far the list is scrolled, and it is
    // above zero, so the painting did ask for pictures.
    EXPECT_LE(s.images()->size(), QvoReviewImages::kKept);
    EXPECT_GT(s.images()->size(), 0u);
}

TEST_F(CommunityScreenTest, AReviewOpensInADialogThatFollowsTheCacheAndReadsItsHistory) {
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value());
    ASSERT_NE(s.reviewsCache(), nullptr);
    // A copy, not a reference: the loads below replace the screen's data while the dialog is still
    // open.
    const json first = s.data()->at("items").at(0);
    (void)s.openReview(first);
    auto* dialog = host->findChild<QvoReviewDialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }, 5s));
    EXPECT_FALSE(dialog->gone());
    // No separator after the name when the review has no date.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-review-heading"))->text(), "Client 1");
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-review-content"))->text(), "Bien");
    EXPECT_EQ(dialog->mediaView(), nullptr);

    // A newer copy in the cache redraws the dialog; a changed media list gets a fresh media view.
    const json audio{
        {"type", "audio"},          {"url", "https://m.review.test/a.wav"}, {"thumbnail", ""}, {"filename", ""},
        {"mime_type", "audio/wav"}, {"cache_key", std::string(64, 'a')},    {"size", 10}};
    // The second medium differs in type and cache key, so adding it changes the media list and the
    // dialog has to build a new view.
    json file = audio;
    file["type"] = "file";
    file["mime_type"] = "application/pdf";
    file["cache_key"] = std::string(64, 'd');
    {
        std::lock_guard lock(mutex);
        firstMedia = json::array({audio});
    }
    test::awaitTask(s.load(false, true));
    ASSERT_NE(dialog->mediaView(), nullptr);
    // Guarded so that the check after the next load can tell that the old view was deleted and not
    // merely hidden.
    QPointer<QvoReviewMedia> firstView = dialog->mediaView();
    {
        std::lock_guard lock(mutex);
        firstMedia = json::array({audio, file});
    }
    test::awaitTask(s.load(false, true));
    spinEventLoop(10ms);
    EXPECT_TRUE(firstView.isNull());
    ASSERT_NE(dialog->mediaView(), nullptr);
    // The number in the object name counts from 0, so "open-1" is the button of the second medium,
    // the file just added.
    EXPECT_NE(dialog->mediaView()->findChild<QPushButton*>(QStringLiteral("qvo-review-media-open-1")), nullptr);

    // A failed history read shows its notice; the next one shows the history without it.
    queue("reviews-history", Reply::error(500, "server_error"));
    answers["reviews-history"] = Reply::ok({{"vendor_id", 501},
                                            {"items", json::array({{{"label", "Commentaire signalé"},
                                                                    {"snapshot", {{"product_title", "Riz"}}},
                                                                    {"actor", {{"name", "Awa"}}},
                                                                    {"created_at_display", "10/12/2026"}}})}});
    auto* history = dialog->findChild<QPushButton*>(QStringLiteral("qvo-review-history"));
    auto* notice = dialog->findChild<QvoNotice*>(QStringLiteral("qvo-review-error"));
    history->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->loading(); }, 10s));
    EXPECT_TRUE(dialog->error().has_value());
    EXPECT_FALSE(notice->isHidden());
    history->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->loading(); }, 10s));
    EXPECT_FALSE(dialog->error().has_value());
    EXPECT_TRUE(notice->isHidden());
    ASSERT_TRUE(dialog->history().has_value());
    EXPECT_EQ(dialog->history()->size(), 1u);
    const auto reads = requestsTo("reviews-history");
    ASSERT_EQ(reads.size(), 2u);
    // The history is asked for the open review only, by its id, not for the whole shop.
    EXPECT_EQ(queryOf(reads.back())["comment_id"], "1");
    const QvoCommunityCard card = qvoHistoryCard(dialog->history()->at(0));
    EXPECT_EQ(card.subtitle, "Riz");
    EXPECT_EQ(card.detail, "Awa · 10/12/2026");

    // The cache closing turns the open dialog away.
    test::awaitTask(s.reviewsCache()->close());
    EXPECT_TRUE(dialog->gone());
    auto* gone = dialog->findChild<QLabel*>(QStringLiteral("qvo-review-gone"));
    EXPECT_TRUE(gone->isVisible());
    EXPECT_EQ(gone->text(), "Ce commentaire ne peut plus être affiché. Actualisez la liste.");
    // The screen closing takes the open dialog with it.
    QPointer<QvoReviewDialog> open(dialog);
    host.reset();
    spinEventLoop(20ms);
    EXPECT_TRUE(open.isNull());
}

TEST_F(CommunityScreenTest, WithoutACacheTheDialogShowsTheGivenReview) {
    const json given{{"id", 9},
                     {"product", {{"title", "Mil"}}},
                     {"customer", {{"name", "Issa"}}},
                     {"date", {{"display", "01/12/2026"}}},
                     {"rating", {{"stars", "★★☆☆☆"}}},
                     {"content", {{"full", "A&amp;B&nbsp;C"}}}};
    // With no cache to follow, the dialog relies on the review it is given, and the absence of a
    // cache must not be taken for a review that has gone.
    QvoReviewDialog dialog(*controller, given, nullptr, nullptr, {});
    dialog.show();
    EXPECT_FALSE(dialog.gone());
    EXPECT_EQ(dialog.windowTitle(), "Mil");
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("qvo-review-heading"))->text(), "Issa · 01/12/2026");
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("qvo-review-stars"))->text(), "★★☆☆☆");
    // The entities are decoded in content without tags too: "A&amp;B&nbsp;C" is shown as "A&B C".
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("qvo-review-content"))->text(), "A&B C");
    EXPECT_EQ(dialog.mediaView(), nullptr);
}

TEST_F(CommunityScreenTest, AReviewCardOpensTheReviewFromItsButtonOrItsMediaStrip) {
    {
        std::lock_guard lock(mutex);
        // Six media are more than the strip shows at once. Each key is 63 letters and one digit,
        // which keeps the length at 64 and makes every key distinct.
        for (int n = 0; n < 6; ++n) {
            firstMedia.push_back({{"type", "file"},
                                  {"url", "https://m.review.test/" + std::to_string(n) + ".pdf"},
                                  {"thumbnail", ""},
                                  {"filename", "f.pdf"},
                                  {"mime_type", "application/pdf"},
                                  {"cache_key", std::string(63, 'a') + std::to_string(n)},
                                  {"size", 10}});
        }
    }
    auto& s = openScreen("reviews");
    ASSERT_TRUE(s.data().has_value());
    QListView* list = s.list();
    const QModelIndex first = s.model()->index(0);
    const QRect card = list->visualRect(first).adjusted(4, 4, -4, -4);
    const QvoCommunityCard painted = s.model()->card(0);
    ASSERT_TRUE(painted.strip);
    ASSERT_EQ(painted.buttons.size(), 2u);
    EXPECT_EQ(painted.buttons[0], "Voir le commentaire");
    EXPECT_EQ(painted.buttons[1], "Signaler");
    // Sends a full click, press then release, at a point on the viewport, and gives the dialog a
    // moment to appear.
    const auto release = [&](QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent up(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &press);
        QCoreApplication::sendEvent(list->viewport(), &up);
        spinEventLoop(20ms);
    };
    // Counts every review dialog still in the host's tree, including one that is closed but not
    // yet deleted.
    const auto opened = [&] {
        return host->findChildren<QvoReviewDialog*>().size();
    };
    // The text of the card opens nothing; the media strip's "+2" and the button open the review.
    release(card.topLeft() + QPoint(90, 30));
    EXPECT_EQ(opened(), 0);
    // The strip is laid out for six media in the card's own strip area. A "+2" means four are
    // shown, and its centre is the point clicked next.
    const auto strip = QvoReviewMedia::strip(QvoCommunityCardDelegate::stripRect(card, false), 6, false);
    EXPECT_EQ(strip.moreText, "+2");
    release(strip.more.center());
    EXPECT_EQ(opened(), 1);
    release(QvoCommunityCardDelegate::buttonRect(card, painted, 0, false).center());
    // The first dialog is still open, so the button adds a second one and does not reuse it.
    EXPECT_EQ(opened(), 2);
    for (auto* open : host->findChildren<QvoReviewDialog*>()) {
        open->accept();
    }
    spinEventLoop(20ms);
    // Accepted dialogs are removed by a deferred delete, so the count reaches 0 only once these
    // events are delivered.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(opened(), 0);
}

} // namespace
} // namespace tlr::test
