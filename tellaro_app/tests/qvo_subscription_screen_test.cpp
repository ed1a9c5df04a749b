// The subscription page over the fake store server: its gates, reads, pending operations, the commands it
// sends for the flow, the plan search and the opening of marketplace links.

#include "controller_access.h"
#include "controller_fixture.h"
#include "drawn_texts.h"
#include "widget_input.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "tellaro_controller/platform_doubles.h"
#include "test_support/screen_test.h"
#include "test_support/virtual_timers.h"
#include "tlr_workspace/review_media_downloader.h"

#include <QBuffer>
#include <QImage>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tlr;
using namespace tlr::test;

namespace {

// Both the fake routes and the expected targets are built from this prefix. It ends with a slash,
// so a resource name is appended as it stands: kW + "operations".
const std::string kW = "/integrations/solbury/workspace/";

// Called by the Screenshots test alone, with a widget and a name that ends in the language suffix.
const tlr::test::ScreenShots screenshot("finance");

// A machine without the web view runtime, for the payment window's start text.
class NoRuntime final : public WebViewRuntime {
public:
    // No version and a null view from create() agree with each other, so the payment flow finds no
    // runtime whichever of the two it asks.
    std::optional<QString> version() const override { return std::nullopt; }
    std::unique_ptr<PaymentWebView> create(const QString&, PaymentWebView::Events, QWidget*) override {
        return nullptr;
    }
};

// Encodes a real PNG in memory, so a picture that loads needs no image file on disk. The
// downloader double in open() returns these bytes for an address that holds neither "broken" nor
// "text".
QByteArray pngBytes() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Only id 1 is the current plan, so a list with ids 1 to 4 has exactly one. The limit is passed as
// json because tests need a count, -1 for unlimited and null for undefined. The four features
// cover a known key, a key the page leaves out, an unknown key and an empty text, so the order
// here matters to the indexes the feature checks use.
json plan(std::int64_t id, std::string image, json productLimit) {
    return {{"id", id},
            {"title", "Formule " + std::to_string(id)},
            {"price", "5000.00"},
            {"currency", "XOF"},
            {"price_text", "5 000 F CFA"},
            {"is_recurring", false},
            {"validity_days", 30},
            {"platform_url", ""},
            {"is_current", id == 1},
            {"description", "Pour les boutiques qui grandissent"},
            {"image", std::move(image)},
            {"product_limit", std::move(productLimit)},
            {"features", json::array({{{"key", "validity"}, {"text", "30 jours"}},
                                      {{"key", "products_limit"}, {"text", "ignored"}},
                                      {{"key", "unknown_key"}, {"text", "Texte libre"}},
                                      {{"key", "billing"}, {"text", ""}}})}};
}

// An empty single page, shared by the catalogue and the history because both answer in this shape.
// Tests fill "items"; a page that has a successor must set both "has_more" and "next_before", as
// the paging test does.
json packsPage() {
    return {{"vendor_id", 5}, {"items", json::array()}, {"has_more", false}, {"next_before", nullptr}};
}

// The limit is the part that varies: -1 reads as unlimited, null as undefined, another number as a
// count. The status label is "Active" while the page is expected to show "Actif", which tells the
// page's own wording from the server's label.
json summaryAnswer(json limit) {
    return {{"vendor_id", 5},
            {"subscription",
             {{"has_subscription", true},
              {"can_prolong", true},
              {"pack_id", 1},
              {"status", {{"key", "active"}, {"label", "Active"}}},
              {"pack", nullptr},
              {"start_date", {{"display", "01/12/2026"}}},
              {"end_date", {{"display", "31/12/2026"}}},
              {"days_left", {{"value", 3}}},
              {"products", {{"published", 3}, {"limit", std::move(limit)}, {"remaining", nullptr}}}}}};
}

// A whole answer for one order; list rows are taken from it with .at("order"). The order can be
// paid but not cancelled, so a test that clears can_pay gets an order with no action left. Id 42
// gives the number "SO-42".
json orderAnswer(std::int64_t id) {
    return {{"vendor_id", 5},
            {"revision", std::string(64, 'c')},
            {"expires_at", 99},
            {"order",
             {{"id", id},
              {"number", "SO-" + std::to_string(id)},
              {"pack_id", 3},
              {"total", "5000.00"},
              {"currency", "XOF"},
              {"total_text", "5 000"},
              {"is_paid", false},
              {"can_pay", true},
              {"can_cancel", false},
              {"payment_methods", json::array({{{"id", "card"}, {"title", "Carte"}, {"description", ""}}})},
              {"pack", nullptr},
              {"status", {{"key", "pending"}, {"label", "En attente"}}},
              {"date", {{"display", "d"}}},
              {"validity", {{"display", "v"}}}}}};
}

// Tests call ready() for a signed-in controller with default routes, replace the routes they care
// about, then call open(). That order matters because open() waits for the page's first load, so a
// route changed afterwards is seen only by a later load.
class SubscriptionScreenTest : public ControllerTest {
protected:
    // The default permissions let the page through its gate; a test passes a shorter list to be
    // stopped there. Only GET routes are set here, so a test that sends a command or a resume must
    // add the POST route itself.
    StoreController& ready(json permissions = {"sales.record", "devices.pair", "catalog.manage"}) {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", std::move(permissions)}});
        // The capability and the connected shop are set next to the permissions so that a test can
        // vary one gate with the others open. The vendor id 5 is the one the answers above carry;
        // keep the two equal when either changes.
        StoreControllerTestAccess::setBootstrap(
            c,
            {{"capabilities", {{"platform_subscription", true}}},
             {"platform_shop", {{"site_url", "https://shop.tellaro.test/"}, {"vendor_id", 5}, {"connected", true}}}});
        // Set by hand so that the page does not have to wait for a server check before it reads.
        StoreControllerTestAccess::setServerOk(c, true);
        server->route("GET", kW + "capabilities",
                      Reply::ok({{"subscription_service", true},
                                 {"scopes", {{"subscription_read", true}, {"subscription_write", true}}}}));
        server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
        server->route("GET", kW + "subscription-packs", Reply::ok(packsPage()));
        // The default limit of -1 is what the section test later reads back as "Illimité".
        server->route("GET", kW + "subscription-summary", Reply::ok(summaryAnswer(-1)));
        // The history starts empty, so a test that needs order rows replaces this route before the
        // load that should see them.
        server->route("GET", kW + "subscription-history", Reply::ok(packsPage()));
        server->route("GET", kW + "subscription-order", Reply::ok(orderAnswer(42)));
        return c;
    }
    // With vendor true the page starts on the catalogue, with false on the summary. The first load
    // is over on return, so callers can look at widgets and requests at once. The new page is
    // built before the assignment destroys an old one, so a test that opens twice resets screen
    // first to keep two pages from living side by side.
    QvoSubscriptionScreen& open(StoreController& c, bool vendor) {
        QvoSubscriptionScreenServices services;
        services.timers = timers;
        services.launcher = launcher;
        // The opener runs on the same recording launcher as the page, so opening a link ends as an
        // entry in launcher->calls and starts no program.
        services.opener = std::make_shared<RundllSystemOpener>(*launcher);
        // Left unset, the service makes the page ask with its own dialog. Otherwise each question
        // is answered with yes at once, which keeps the other tests free of a window to click.
        if (!realConfirmation) {
            services.confirm = [](QPointer<QWidget>) -> QCoro::Task<bool> {
                co_return true;
            };
        }
        // The flow is recorded and not shown, so tests drive it directly through act() and its
        // stage. A test that needs it on screen calls show() itself.
        services.showFlow = [this](QvoSubscriptionFlow* flow) {
            shownFlows.push_back(flow);
        };
        // The address selects the outcome: "broken" throws as a failed download does, "text"
        // returns bytes that are not an image, and the rest get a valid PNG. The call is recorded
        // before the throw, so failed downloads count in imageCalls too.
        services.images = [this](std::string url, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
            imageCalls.emplace_back(url, maxBytes);
            if (url.find("broken") != std::string::npos) {
                throw ReviewMediaHttpError("not an image");
            }
            co_return url.find("text") != std::string::npos ? QByteArray("<html>") : pngBytes();
        };
        services.payment.runtime = std::make_shared<NoRuntime>();
        // Folders for the payment window go under the test's own path, so nothing is written to
        // the user's profile.
        services.payment.folders = std::make_shared<TempFolders>(path());
        screen = std::make_unique<QvoSubscriptionScreen>(c, vendor, services);
        screen->show();
        // The wait is an EXPECT, not an ASSERT, because this function returns a reference; after a
        // timeout the test goes on with a page that is still loading and its later checks may fail
        // as a result.
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        return *screen;
    }
    // Lists the shop's requests in the order sent, with their query. The path is compared without
    // "/api/v1" but the target carries it, so the prefix is cut: "/api/v1" + kW + "operations"
    // comes out as kW + "operations". Requests outside kW are dropped, so the controller's other
    // traffic cannot upset the counts.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) {
            if (r.path.rfind(kW, 0) == 0) {
                out.push_back(r.target.substr(std::string("/api/v1").size()));
            }
        }
        return out;
    }
    // The page was built on the controller, so it has to be destroyed before the base class takes
    // the controller down.
    void TearDown() override {
        screen.reset();
        ControllerTest::TearDown();
    }

    // Read once in open(), so a test must set it before that call.
    bool realConfirmation = false;
    // Time for the page's timers moves only when a test calls advance(), which makes the search
    // delay exact however slow the machine is.
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::shared_ptr<RecordingProcessLauncher> launcher = std::make_shared<RecordingProcessLauncher>();
    // Plain pointers that the fixture does not own. One that is used after its flow has been
    // closed needs a QPointer beside it.
    std::vector<QvoSubscriptionFlow*> shownFlows;
    // The address and the size limit the page passed for each download, in call order.
    std::vector<std::pair<std::string, std::int64_t>> imageCalls;
    std::unique_ptr<QvoSubscriptionScreen> screen;
};

// The list lacks "catalog.manage", the one difference from the default. Empty targets show that
// the gate comes before the first read, since every default route would have answered.
TEST_F(SubscriptionScreenTest, WithoutTheManagerPermissionsOnlyTheGateShows) {
    auto& c = ready({"sales.record", "devices.pair"});
    auto& s = open(c, false);
    EXPECT_EQ(s.findChild<QLabel*>(QStringLiteral("subscription-gate"))->text(),
              QStringLiteral("Accès réservé au responsable de la boutique."));
    EXPECT_TRUE(targets().empty());
}

// The two leading reads are the same for both sections: fresh capabilities, then the pending
// operations. The section's own resources follow, one for the catalogue and two for the summary.
// The comparison is on the whole list, so an extra or reordered read fails as well.
TEST_F(SubscriptionScreenTest, EachSectionReadsItsResourcesInOrder) {
    auto& c = ready();
    open(c, true);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{kW + "capabilities?refresh=1", kW + "operations", kW + "subscription-packs"}));
    // The log is emptied and the first page dropped, so the second list holds only what the second
    // page sends.
    server->clearRequests();
    screen.reset();
    auto& s = open(c, false);
    EXPECT_EQ(targets(), (std::vector<std::string>{kW + "capabilities?refresh=1", kW + "operations",
                                                   kW + "subscription-summary", kW + "subscription-history"}));
    EXPECT_EQ(s.findChild<QLabel*>(QStringLiteral("subscription-limit"))->text(), QStringLiteral("Illimité"));
    EXPECT_EQ(s.currentBinding().size(), 64) << "the binding is held as its SHA-256";
}

// Runs without the fixture, so it loads the strings and selects French itself. The cases mark the
// borders: 0 is a real count and not "unlimited", -1 is the unlimited marker, and null is a limit
// that was not given.
TEST(SubscriptionLimits, CountsUnlimitedAndUndefined) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    EXPECT_EQ(qvoSubscriptionLimit(3), QStringLiteral("3"));
    EXPECT_EQ(qvoSubscriptionLimit(-1), QStringLiteral("Illimité"));
    EXPECT_EQ(qvoSubscriptionLimit(0), QStringLiteral("0"));
    EXPECT_EQ(qvoSubscriptionLimit(nullptr), QStringLiteral("Non défini"));
}

TEST_F(SubscriptionScreenTest, LinksOpenOnlyOnHttpsPort443) {
    auto& c = ready();
    auto& s = open(c, true);
    // Each address breaks one rule: a port other than 443, a raw space in the path, and plain
    // http. The host is right in all three, so the refusal cannot come from the host.
    for (const char* bad :
         {"https://shop.tellaro.test:8443/x", "https://shop.tellaro.test/a b", "http://shop.tellaro.test/"}) {
        EXPECT_THROW(s.open(QString::fromLatin1(bad)), DomainError) << bad;
    }
    // The throw must come before the launch; a recorded call here would mean that a refused
    // address had still reached the system.
    EXPECT_TRUE(launcher->calls.empty());
    // No port is written here, so the https default of 443 is accepted.
    s.open(QStringLiteral("https://shop.tellaro.test/abonnements/"));
    ASSERT_EQ(launcher->calls.size(), 1u);
    EXPECT_TRUE(launcher->calls[0].program.endsWith(QStringLiteral("\\System32\\rundll32.exe")));
    EXPECT_EQ(launcher->calls[0].arguments, (QStringList{QStringLiteral("url.dll,FileProtocolHandler"),
                                                         QStringLiteral("https://shop.tellaro.test/abonnements/")}));
    // Handed over fully encoded, so the system's opener reads one plain ASCII argument.
    s.open(QStringLiteral("https://shop.tellaro.test/abonn\u00e9s/?q=\u00e9t\u00e9"));
    ASSERT_EQ(launcher->calls.size(), 2u);
    // Each "é" is two bytes in UTF-8, C3 and A9, so it becomes "%C3%A9" in both the path and the
    // query, while the "?" and "=" that give the address its structure stay as they are.
    EXPECT_EQ(launcher->calls[1].arguments.at(1),
              QStringLiteral("https://shop.tellaro.test/abonn%C3%A9s/?q=%C3%A9t%C3%A9"));
}

TEST_F(SubscriptionScreenTest, TheSearchWaits400MsAndSendsTheTrimmedText) {
    auto& c = ready();
    auto& s = open(c, true);
    // Drops the requests of the first load, so the counts below belong to the search.
    server->clearRequests();
    s.searchField()->setFocus();
    // The spaces around the word are there to tell the text sent from the text shown: the query
    // gets "pro", the field keeps all six characters.
    typeText(s.searchField(), QStringLiteral("  pro "));
    // Virtual time stands still during the typing, so the last key is at 0. At 399 ms nothing may
    // have been sent; the next millisecond completes the 400.
    timers->advance(399ms);
    EXPECT_TRUE(targets().empty());
    timers->advance(1ms);
    // A search is a load like the first one: three requests, with the catalogue read last and
    // carrying the query.
    ASSERT_TRUE(waitUntil([&] { return targets().size() == 3u && !s.loading(); }));
    EXPECT_EQ(targets().back(), kW + "subscription-packs?q=pro");
    // The field is the page's own: the rebuild after the load keeps its text and focus.
    EXPECT_EQ(s.searchField()->text(), QStringLiteral("  pro "));
    EXPECT_TRUE(s.searchField()->hasFocus());
}

QString valueOf(QWidget& page, const QString& name) {
    auto* label = page.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

// The rows show that the remaining count follows the limit. In "unlimited" the server sends
// remaining 0 but the page shows "Illimité", and in "undefined" both read "Non défini". Days
// behave alike: a null value is "—", unless the status beside it says "unlimited".
TEST_F(SubscriptionScreenTest, SummaryRowsReadLimitsDaysAndStatus) {
    auto& c = ready();
    struct Case {
        const char* name;
        json products;
        json days;
        const char* published;
        const char* limit;
        const char* remaining;
        const char* daysText;
    };
    const Case cases[] = {
        {"unlimited",
         {{"published", 3}, {"limit", -1}, {"remaining", 0}},
         {{"value", 3}},
         "3",
         "Illimité",
         "Illimité",
         "3"},
        {"undefined",
         {{"published", 3}, {"limit", nullptr}, {"remaining", nullptr}},
         {{"value", nullptr}},
         "3",
         "Non défini",
         "Non défini",
         "—"},
        {"counted",
         {{"published", 2}, {"limit", 10}, {"remaining", 8}},
         {{"value", nullptr}, {"status", "unlimited"}},
         "2",
         "10",
         "8",
         "Illimité"},
    };
    for (const Case& k : cases) {
        // Starts from the common answer and replaces just the two parts under test. The route has
        // to be set before open(), which performs the read.
        json answer = summaryAnswer(nullptr);
        answer["subscription"]["products"] = k.products;
        answer["subscription"]["days_left"] = k.days;
        server->route("GET", kW + "subscription-summary", Reply::ok(answer));
        // A new page for each case, so a label left over from the case before cannot satisfy the
        // check.
        screen.reset();
        auto& s = open(c, false);
        EXPECT_EQ(valueOf(s, QStringLiteral("subscription-published")), QString::fromUtf8(k.published)) << k.name;
        EXPECT_EQ(valueOf(s, QStringLiteral("subscription-limit")), QString::fromUtf8(k.limit)) << k.name;
        EXPECT_EQ(valueOf(s, QStringLiteral("subscription-remaining")), QString::fromUtf8(k.remaining)) << k.name;
        EXPECT_EQ(valueOf(s, QStringLiteral("subscription-days")), QString::fromUtf8(k.daysText)) << k.name;
        // The answer's label is "Active", so this text has to come from the status key "active".
        EXPECT_EQ(valueOf(s, QStringLiteral("subscription-status")), QStringLiteral("Actif")) << k.name;
    }
}

// Four plans cover the picture's outcomes: loaded, no address, failed download and bytes that are
// no image. Each of the last three must leave its block in place, so the count of four blocks is
// asserted before they are indexed.
TEST_F(SubscriptionScreenTest, PlanBlocksShowFeaturesInOrderAndImagesThroughThePageDownloader) {
    auto& c = ready();
    json page = packsPage();
    page["items"] = json::array({plan(1, "https://media.tellaro.test/a.png", -1), plan(2, "", nullptr),
                                 plan(3, "https://media.tellaro.test/broken.png", 4),
                                 plan(4, "https://media.tellaro.test/text.png", 4)});
    server->route("GET", kW + "subscription-packs", Reply::ok(page));
    auto& s = open(c, true);
    // Three downloads for four plans, because plan 2 has an empty address and is not requested.
    ASSERT_TRUE(waitUntil([&] { return imageCalls.size() == 3u; }))
        << s.error().value_or(QString()).toStdString() << " " << imageCalls.size();
    // A call is counted when its download starts, so the events must run before the pictures can
    // be expected to hold the result.
    settleEvents();
    for (const auto& [url, maxBytes] : imageCalls) {
        // The page sets the limit, 2 MiB or 2,097,152 bytes, and passes it with every address,
        // including the ones that fail.
        EXPECT_EQ(maxBytes, 2 * 1024 * 1024) << url;
    }
    // The blocks come in plan order, so blocks[0] is plan 1 and blocks[3] is plan 4.
    const auto blocks = s.findChildren<QWidget*>(QStringLiteral("subscription-pack-info"));
    ASSERT_EQ(blocks.size(), 4);
    const auto picture = [&](int i) {
        return blocks[i]->findChild<QLabel*>(QStringLiteral("subscription-pack-image"));
    };
    ASSERT_NE(picture(0), nullptr);
    // The "loaded" property tells a drawn picture from the fallback icon; both live in a label of
    // the same name, so finding the label proves nothing about the download.
    EXPECT_TRUE(picture(0)->property("loaded").toBool());
    EXPECT_EQ(picture(1), nullptr) << "an empty image shows no picture";
    ASSERT_NE(picture(2), nullptr);
    EXPECT_FALSE(picture(2)->property("loaded").toBool()) << "a failed download keeps the card icon";
    ASSERT_NE(picture(3), nullptr);
    EXPECT_FALSE(picture(3)->property("loaded").toBool()) << "a file that is not an image keeps the card icon";
    EXPECT_NE(blocks[0]->findChild<QLabel*>(QStringLiteral("subscription-pack-current")), nullptr);
    EXPECT_EQ(blocks[1]->findChild<QLabel*>(QStringLiteral("subscription-pack-current")), nullptr);
    // The price as the marketplace writes it, with its currency.
    EXPECT_EQ(blocks[0]->findChild<QLabel*>(QStringLiteral("subscription-pack-price"))->text(),
              QStringLiteral("5000.00 XOF"));
    EXPECT_EQ(valueOf(*blocks[0], QStringLiteral("subscription-pack-limit")), QStringLiteral("Illimité"));
    EXPECT_EQ(valueOf(*blocks[1], QStringLiteral("subscription-pack-limit")), QStringLiteral("Non défini"));
    // "products_limit" is left out; an unknown key keeps its text under an empty label; an empty text is "—".
    EXPECT_EQ(valueOf(*blocks[0], QStringLiteral("subscription-feature-0")), QStringLiteral("30 jours"));
    // A feature that is left out takes no number. The second entry is skipped, so the third and
    // fourth appear as 1 and 2, and index 3 must not exist.
    EXPECT_EQ(valueOf(*blocks[0], QStringLiteral("subscription-feature-1")), QStringLiteral("Texte libre"));
    EXPECT_EQ(valueOf(*blocks[0], QStringLiteral("subscription-feature-2")), QStringLiteral("—"));
    EXPECT_EQ(blocks[0]->findChild<QLabel*>(QStringLiteral("subscription-feature-3")), nullptr);
    // A rebuild draws from what was fetched: no second download of any address.
    s.navigate(QStringLiteral("packs"));
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    settleEvents();
    EXPECT_EQ(imageCalls.size(), 3u);
}

// The default catalogue route already answers with no items, so nothing has to be replaced here.
TEST_F(SubscriptionScreenTest, AnEmptyCataloguePageSaysSo) {
    auto& c = ready();
    auto& s = open(c, true);
    auto* none = s.findChild<QLabel*>(QStringLiteral("subscription-no-packs"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), QStringLiteral("Aucune formule disponible."));
}

// Pending operations that are not a list of objects are malformed data: the screen says so in the shop's words
// (not the general failure text), as the finance screen does for its lists.
class SubscriptionMalformedOperations : public SubscriptionScreenTest, public ::testing::WithParamInterface<json> {};

// The bad items arrive in an answer that is otherwise a success, so the error shown comes from the
// check of the data and not from a failed request.
TEST_P(SubscriptionMalformedOperations, AreRefusedWithTheMalformedDataText) {
    auto& c = ready();
    server->route("GET", kW + "operations", Reply::ok({{"items", GetParam()}}));
    auto& s = open(c, true);
    auto* error = s.findChild<QLabel*>(QStringLiteral("subscription-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Les données reçues sont dans un format incorrect."));
}

INSTANTIATE_TEST_SUITE_P(Items, SubscriptionMalformedOperations,
                         ::testing::Values(json{{"operation_id", "op-1"}}, json::array({"op-1"})),
                         [](const ::testing::TestParamInfo<json>& row) {
                             // The array case is a proper list whose row is a string; the object
                             // case is not a list at all. The generated names tell them apart in
                             // the test report.
                             return row.param.is_array() ? "ARowNotAnObject" : "NotAList";
                         });

TEST_F(SubscriptionScreenTest, AHistoryWithoutOrdersSaysSoInTheSummaryAndTheHistoryWhileALoadRuns) {
    auto& c = ready();
    auto& s = open(c, false);
    settleEvents();
    // This one pointer is read through every navigation and reload below, so the label must be
    // hidden and shown again and not rebuilt.
    const auto* none = s.findChild<QLabel*>(QStringLiteral("subscription-no-orders"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), QStringLiteral("Aucune commande d’abonnement."));
    EXPECT_TRUE(none->isVisible()) << "the summary's latest orders are empty";

    // The history's answer is slow: while it loads the empty answer shown so far keeps its notice.
    s.navigate(QStringLiteral("history"));
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    EXPECT_TRUE(none->isVisible());
    // The delay keeps the load running long enough for the loading state to be observed before the
    // answer comes.
    server->route("GET", kW + "subscription-history", Reply::ok(packsPage()).delayed(800ms));
    // The load is started and kept, not awaited, so that the notice can be checked in the middle
    // of it. It is awaited further down, before the route changes again.
    auto reload = s.load(true);
    ASSERT_TRUE(waitUntil([&] { return s.loading(); }));
    EXPECT_TRUE(none->isVisible()) << "said whether or not a load runs";
    awaitTask(std::move(reload));

    // Orders: no notice; the catalogue never shows it.
    json history = packsPage();
    history["items"].push_back(orderAnswer(7).at("order"));
    server->route("GET", kW + "subscription-history", Reply::ok(history));
    awaitTask(s.load(true));
    EXPECT_FALSE(none->isVisible());
    EXPECT_EQ(s.orders()->rowCount(), 1);
    // The history is made empty again before leaving it, so the hidden notice in the catalogue
    // comes from the section and not from a remaining order.
    server->route("GET", kW + "subscription-history", Reply::ok(packsPage()));
    s.navigate(QStringLiteral("packs"));
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    EXPECT_FALSE(none->isVisible());
}

TEST_F(SubscriptionScreenTest, AnOrderRowShowsItsReceiptIconAndThePaymentIconOnlyWhenItCanBePaid) {
    // Rows painted by the delegate, left to right and right to left: a payable order differs from the same
    // order that cannot be paid only where the payment icon goes, at the end beside the total.
    QvoSubscriptionOrdersModel model;
    json payable = orderAnswer(7).at("order");
    json settled = payable;
    // With can_cancel already false, the two rows differ in this single flag, so any difference in
    // the payment area is due to it.
    settled["can_pay"] = false;
    model.setOrders({payable, settled});
    QvoSubscriptionOrderDelegate delegate;
    for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        // Each row is painted on its own white image of 600 by 56, so the position of an icon can
        // be computed from the image's edges and no list view is involved.
        const auto paint = [&](int row) {
            QImage image(600, 56, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            QStyleOptionViewItem option;
            option.rect = image.rect();
            option.direction = direction;
            option.font = QFont();
            delegate.paint(&painter, option, model.index(row));
            return image;
        };
        const QImage withPayment = paint(0);
        const QImage without = paint(1);
        const bool rtl = direction == Qt::RightToLeft;
        // The receipt icon: 20 px at the start of the row, drawn for both.
        const QRect receipt(rtl ? 600 - 12 - 20 : 12, 18, 20, 20);
        // Any pixel that is no longer white counts as ink. A low threshold, and not an exact
        // number, keeps the check independent of how the icon's edges are smoothed.
        int inked = 0;
        for (int y = receipt.top(); y <= receipt.bottom(); ++y) {
            for (int x = receipt.left(); x <= receipt.right(); ++x) {
                inked += without.pixel(x, y) != qRgb(255, 255, 255) ? 1 : 0;
            }
        }
        EXPECT_GT(inked, 10) << "receipt icon, direction " << direction;
        // The payment icon, in the theme's primary colour (no text is): at the end, only for the payable order.
        const QRgb primary = currentTheme().primary.rgb();
        // The alpha byte is masked off, so only red, green and blue are compared. Smoothed edge
        // pixels have blended colours and do not count, which is why a few exact matches are
        // enough.
        const auto primaryPixels = [primary](const QImage& image, const QRect& area) {
            int count = 0;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    count += (image.pixel(x, y) & 0xffffff) == (primary & 0xffffff) ? 1 : 0;
                }
            }
            return count;
        };
        // The mirror image of the receipt's place: x from 568 left to right and from 12 right to
        // left.
        const QRect payment(rtl ? 12 : 600 - 12 - 20, 18, 20, 20);
        EXPECT_GT(primaryPixels(withPayment, payment), 5) << "payment icon, direction " << direction;
        // Equal counts for the whole row and for the icon's square mean that nothing outside the
        // square uses the primary colour. Without this, the zero expected of the unpaid row could
        // be broken by something other than the icon.
        EXPECT_EQ(primaryPixels(withPayment, withPayment.rect()), primaryPixels(withPayment, payment));
        EXPECT_EQ(primaryPixels(without, without.rect()), 0) << "no payment icon, direction " << direction;
    }
    // The total as the marketplace writes it, in its own currency.
    test::drawn_detail::TextDevice device(QSize(600, 56));
    {
        // The painter is scoped so that it has finished with the device before the recorded texts
        // are read.
        QPainter painter(&device);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 600, 56);
        option.font = QFont();
        delegate.paint(&painter, option, model.index(0));
    }
    EXPECT_TRUE(device.texts().contains(QStringLiteral("5000.00 XOF"))) << device.texts().join(u'|').toStdString();
}

// Follows one failure all the way: the command fails, the flow is closed, the page reloads, and
// only a resume with a definite answer clears the notice. The 503 leaves the result unknown, so
// the page may not treat the command as refused.
TEST_F(SubscriptionScreenTest, AFailedCommandLeavesTheUncertainNoticeAcrossReloadsUntilAResume) {
    auto& c = ready();
    auto& s = open(c, false);
    server->route("POST", kW + "command", Reply::error(503, "unavailable"));
    s.openFlow(42, std::nullopt);
    ASSERT_EQ(shownFlows.size(), 1u);
    QvoSubscriptionFlow* flow = shownFlows[0];
    // act() works on the order, so the flow must have read it and reached this stage first.
    ASSERT_TRUE(waitUntil([&] { return flow->stage() == QStringLiteral("order"); }));
    awaitTask(flow->act());
    EXPECT_TRUE(s.uncertain());
    EXPECT_TRUE(flow->message().has_value());
    // Closing the flow ends the busy state and reloads the page. Both have to be over before the
    // uncertain state is read, or the check would not prove that it survives a reload.
    flow->findChild<QPushButton*>(QStringLiteral("flow-close"))->click();
    ASSERT_TRUE(waitUntil([&] { return !s.busy() && !s.loading(); }));
    EXPECT_TRUE(s.uncertain()) << "a reload keeps the uncertain state";
    EXPECT_TRUE(s.findChild<QLabel*>(QStringLiteral("subscription-uncertain")));
    // A resume naming an order settles it and opens the flow on that order.
    server->route("POST", kW + "resume", Reply::ok({{"state", "applied"}, {"data", {{"order_id", 42}}}}));
    // The operation is handed over directly because the operations route still answers with an
    // empty list, so the page has no pending entry to resume.
    awaitTask(s.resume({{"operation_id", "op-1"}, {"action", "subscription.start"}, {"state", "uncertain"}}));
    EXPECT_FALSE(s.uncertain());
    ASSERT_EQ(shownFlows.size(), 2u);
    EXPECT_TRUE(s.busy()) << "the flow on the resumed order is open";
    ASSERT_TRUE(waitUntil([&] { return shownFlows[1]->stage() == QStringLiteral("order"); }));
    EXPECT_NE(std::find(targets().begin(), targets().end(), kW + "subscription-order?order_id=42&refresh=1"),
              targets().end());
}

// Walks forward one page and back to the start. The cursor is the "next_before" of the page on
// show: 12 here, so the next request carries before=12, and the first page is asked for with no
// cursor at all.
TEST_F(SubscriptionScreenTest, TheCataloguePagesLikeTheHistory) {
    auto& c = ready();
    json first = packsPage();
    for (int i = 1; i <= 12; ++i) {
        first["items"].push_back(plan(i, "", 10));
    }
    first["has_more"] = true;
    first["next_before"] = 12;
    json second = packsPage();
    second["items"].push_back(plan(13, "", 10));
    // The answer depends on the cursor in the request, so the route need not be changed between
    // clicks and a wrong cursor brings back the first page.
    server->route("GET", kW + "subscription-packs", [first, second](const RecordedRequest& request) {
        return Reply::ok(request.target.find("before=12") != std::string::npos ? second : first);
    });
    auto& s = open(c, true);
    ASSERT_EQ(s.section(), QStringLiteral("packs"));
    auto* next = s.findChild<QPushButton*>(QStringLiteral("subscription-next"));
    auto* firstPage = s.findChild<QPushButton*>(QStringLiteral("subscription-first"));
    // Visibility is asked relative to the page, so the result depends on the button and not on
    // whether the window itself is showing.
    ASSERT_TRUE(next->isVisibleTo(&s));
    EXPECT_FALSE(firstPage->isVisibleTo(&s));
    EXPECT_TRUE(s.findChild<QPushButton*>(QStringLiteral("subscription-pack-12")));
    server->clearRequests();
    mouseClick(next);
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    settleEvents();
    EXPECT_EQ(targets().back(), kW + "subscription-packs?before=12");
    ASSERT_TRUE(s.findChild<QPushButton*>(QStringLiteral("subscription-pack-13"))) << "the thirteenth plan is reached";
    // The second page has no successor, so the two buttons have traded places: no next, but a way
    // back to the first.
    EXPECT_FALSE(next->isVisibleTo(&s));
    ASSERT_TRUE(firstPage->isVisibleTo(&s));
    mouseClick(firstPage);
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    EXPECT_EQ(targets().back(), kW + "subscription-packs");
}

TEST_F(SubscriptionScreenTest, AHistoryRowOpensOnATapWhenItCanBePaidOrCancelled) {
    auto& c = ready();
    json history = packsPage();
    json closed = orderAnswer(41).at("order");
    // can_cancel is false in the common order, so clearing this leaves row 0 with nothing to do;
    // row 1 can still be paid.
    closed["can_pay"] = false;
    history["items"] = json::array({closed, orderAnswer(42).at("order")});
    server->route("GET", kW + "subscription-history", Reply::ok(history));
    auto& s = open(c, false);
    s.navigate(QStringLiteral("history"));
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    settleEvents();
    auto* view = s.findChild<QListView*>(QStringLiteral("subscription-orders"));
    ASSERT_EQ(view->model()->rowCount(), 2);
    // The row's rectangle is in the viewport's coordinates, so the click goes to the viewport and
    // not to the list itself. The events are run afterwards so that an unwanted flow would have
    // had time to open.
    const auto tap = [view](int row) {
        mouseClick(view->viewport(), view->visualRect(view->model()->index(row, 0)).center());
        settleEvents();
    };
    tap(0);
    EXPECT_TRUE(shownFlows.empty()) << "an order that can be neither paid nor cancelled does not open";
    tap(1);
    ASSERT_EQ(shownFlows.size(), 1u);
    EXPECT_TRUE(s.busy());
}

// A full page of orders under the summary reads in the page's own scroll: the list is as tall as its rows and has
// nothing of its own to scroll, and the page scrolls down to its last row.
TEST_F(SubscriptionScreenTest, APageOfOrdersScrollsWithThePageNotInsideIt) {
    auto& c = ready();
    json history = packsPage();
    // Ids 60 down to 41 give twenty rows.
    for (std::int64_t id = 60; id > 40; --id) {
        history["items"].push_back(orderAnswer(id).at("order"));
    }
    server->route("GET", kW + "subscription-history", Reply::ok(history));
    auto& s = open(c, false);
    s.resize(1000, 600);
    settleEvents();
    auto* view = s.findChild<QListView*>(QStringLiteral("subscription-orders"));
    auto* page = s.findChild<QScrollArea*>(QStringLiteral("subscription-scroll"));
    ASSERT_NE(view, nullptr);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(view->model()->rowCount(), 20);
    // A range of zero means the list has nothing hidden to scroll to, so the wheel and the page's
    // bar are left to move the whole page.
    EXPECT_EQ(view->verticalScrollBar()->maximum(), 0) << "the list scrolls inside the page";
    const QModelIndex last = view->model()->index(19, 0);
    EXPECT_LE(view->visualRect(last).bottom(), view->viewport()->height()) << "the last row lies below the list";
    page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
    settleEvents();
    const QRect shown = page->viewport()->rect();
    // The row's rectangle is relative to the list, so it is moved into the page's viewport first.
    // The containment check then tests what is on screen after scrolling, the full row and not
    // just its top edge.
    const QRect lastRow(view->viewport()->mapTo(page->viewport(), view->visualRect(last).topLeft()),
                        view->visualRect(last).size());
    EXPECT_TRUE(shown.contains(lastRow)) << "the page does not scroll to the last order";
}

// One pending request is declined first and confirmed second on the same page, so this also checks
// that "Annuler" leaves the request open to be asked about again.
TEST_F(SubscriptionScreenTest, ClosingAnUncertainRequestAsksWithAnnulerAndConfirmer) {
    // Must come before open(), or the automatic yes would be installed and no question would
    // appear.
    realConfirmation = true;
    auto& c = ready();
    server->route("GET", kW + "operations",
                  Reply::ok({{"items", json::array({{{"operation_id", "op-9"},
                                                     {"action", "subscription.start"},
                                                     {"state", "uncertain"},
                                                     {"created_at", "2026-12-18T09:15:30Z"}}})}}));
    // The answer names no order, unlike the resume in the earlier test, so there is no order to
    // open a flow on.
    server->route("POST", kW + "resume", Reply::ok({{"state", "applied"}}));
    auto& s = open(c, false);
    ASSERT_EQ(s.pending().size(), 1u);
    // Looked up by its text on each use, never kept: the card is made again between the rounds and
    // a stored pointer could be stale.
    const auto dismissButton = [&s]() -> QPushButton* {
        for (auto* button : s.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Fermer après vérification sur le site")) {
                return button;
            }
        }
        return nullptr;
    };
    // The question is a window of its own, so it is searched among the top-level widgets and not
    // below the page. Hidden ones are passed over, so a closed dialog awaiting deletion does not
    // count as open.
    const auto question = []() -> QDialog* {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("qvo-finance-confirm") && widget->isVisible()) {
                return static_cast<QDialog*>(widget);
            }
        }
        return nullptr;
    };
    // Collects the parsed bodies, so that both the number of resumes and their exact content can
    // be checked.
    const auto resumes = [this] {
        std::vector<json> bodies;
        for (const auto& r : server->requests()) {
            if (r.method == "POST" && r.path == kW + "resume") {
                bodies.push_back(json::parse(r.body));
            }
        }
        return bodies;
    };
    for (const bool confirm : {false, true}) {
        // The button is pressed as a user can: shown, enabled and laid out (the page is hidden while a server
        // check fails on a loaded machine, the button stays disabled until the screen has taken the last answer,
        // and the card made again after "Annuler" has no height until its layout settles).
        ASSERT_TRUE(waitUntil([&] { return pressable(dismissButton()); }));
        mouseClick(dismissButton());
        ASSERT_TRUE(waitUntil([&] { return question() != nullptr; }));
        QDialog* dialog = question();
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Confirmation"));
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-finance-confirm-text"))->text(),
                  QStringLiteral("Vérifiez le résultat sur le site avant de fermer cette demande."));
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("qvo-finance-confirm-cancel"));
        auto* accept = dialog->findChild<QPushButton*>(QStringLiteral("qvo-finance-confirm-accept"));
        EXPECT_EQ(cancel->text(), QStringLiteral("Annuler"));
        EXPECT_EQ(accept->text(), QStringLiteral("Confirmer"));
        EXPECT_FALSE(dismissButton()->isEnabled()) << "no second question while one is open";
        mouseClick(confirm ? accept : cancel);
        // The round ends when the dialog is gone and the page is idle again; checking for requests
        // sooner could miss one about to be sent.
        ASSERT_TRUE(waitUntil([&] { return question() == nullptr && !s.busy() && !s.loading(); }));
        if (!confirm) {
            EXPECT_TRUE(resumes().empty()) << "Annuler sends nothing";
        }
    }
    // The log spans both rounds, so a count of one ties the single request to "Confirmer".
    ASSERT_EQ(resumes().size(), 1u);
    EXPECT_EQ(resumes()[0], (json{{"operation_id", "op-9"}, {"dismiss_after_verification", true}}));
}

// The orders are drawn by a delegate, so the number of widgets must not grow with the rows. The
// rows go straight into the model, without the server, and the allowance of 10 covers incidental
// widgets while 2000 row widgets would fail by far.
TEST_F(SubscriptionScreenTest, TwoThousandOrdersMakeNoWidgetPerRow) {
    auto& c = ready();
    auto& s = open(c, false);
    const int before = static_cast<int>(s.findChildren<QWidget*>().size());
    std::vector<json> rows;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back(orderAnswer(i + 1).at("order"));
    }
    s.orders()->setOrders(std::move(rows));
    settleEvents();
    EXPECT_EQ(s.orders()->rowCount(), 2000);
    EXPECT_LT(static_cast<int>(s.findChildren<QWidget*>().size()), before + 10);
}

// Takes the same four pictures in French and Arabic, so the mirrored layout is seen as well. The
// routes stay the same for both rounds.
TEST_F(SubscriptionScreenTest, Screenshots) {
    auto& c = ready();
    server->route("GET", kW + "subscription-summary", Reply::ok(summaryAnswer(200)));
    json history = packsPage();
    for (int i = 0; i < 6; ++i) {
        history["items"].push_back(orderAnswer(1000 + i).at("order"));
    }
    server->route("GET", kW + "subscription-history", Reply::ok(history));
    json plans = packsPage();
    plans["items"] = json::array({plan(1, "https://media.tellaro.test/a.png", -1), plan(2, "", 50)});
    server->route("GET", kW + "subscription-packs", Reply::ok(plans));
    // An applied command that carries a payment is what moves the flow from its order stage to the
    // payment stage, which the last picture needs.
    server->route("POST", kW + "command",
                  Reply::ok({{"state", "applied"},
                             {"payment",
                              {{"mode", "direct"},
                               {"order_id", 42},
                               {"url", "https://pay.tellaro.test/pay/42"},
                               {"forbidden_urls", json::array({"https://shop.tellaro.test/checkout"})}}}}));
    server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
    for (const auto language : {AppLanguage::fr, AppLanguage::ar}) {
        // The language is selected before the page is built, so its texts and direction are right
        // from the start.
        selectLanguage(language);
        const QString suffix = language == AppLanguage::fr ? QStringLiteral("-fr") : QStringLiteral("-ar");
        screen.reset();
        // The flows of the round before are forgotten along with their page, so the count of one
        // and the index 0 below refer to this round.
        shownFlows.clear();
        auto& s = open(c, false);
        s.resize(900, 760);
        screenshot(&s, QStringLiteral("summary") + suffix);
        s.navigate(QStringLiteral("packs"));
        ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
        screenshot(&s, QStringLiteral("catalogue") + suffix);
        s.navigate(QStringLiteral("summary"));
        ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
        s.openFlow(42, std::nullopt);
        ASSERT_EQ(shownFlows.size(), 1u);
        QvoSubscriptionFlow* flow = shownFlows[0];
        // The fixture only records flows, so this one has to be shown before its picture is taken.
        flow->show();
        ASSERT_TRUE(waitUntil([&] { return flow->stage() == QStringLiteral("order") && !flow->busy(); }));
        screenshot(flow, QStringLiteral("flow-order") + suffix);
        awaitTask(flow->act());
        ASSERT_EQ(flow->stage(), QStringLiteral("payment")) << flow->message().value_or(QString()).toStdString();
        screenshot(flow, QStringLiteral("payment-window") + suffix);
        // Closing the payment window can end the flow and delete it. The guard turns null in that
        // case, so the wait accepts either a deleted flow or a finished one and never touches a
        // dead pointer.
        QPointer<QvoSubscriptionFlow> guard(flow);
        awaitTask(flow->paymentWindow()->close());
        ASSERT_TRUE(waitUntil([&] { return !guard || guard->finished(); }));
    }
    // The language outlives the test, and the other tests compare French texts, so it is put back.
    selectLanguage(AppLanguage::fr);
}

} // namespace
