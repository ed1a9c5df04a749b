// The management pane for the store settings on the offscreen platform against the fake store server: the
// capabilities read once with "refresh=1", the chat switched on by the first save, the patch of changed keys,
// the field checks, the kept request resent byte for byte, a refusal, the latest country's list only, and the
// stale and pending states that block writes. Screenshots in French and Arabic (artifacts/management).

#include "controller_fixture.h"

#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <deque>
#include <mutex>

namespace tlr {
namespace {

using nlohmann::json;
using test::RecordedRequest;
using test::Reply;

// Tests the management pane, both its store settings form and its coupon list, against a fake
// server whose routes are set up in the fixtures. Handlers look up their reply when a request
// comes, so a test changes a member such as settingsReply or malformed and then opens or reloads
// the screen. Bodies posted to the command route are kept as raw text, and queued receipts decide
// how the next writes end. Tests mostly call the screen's coroutines directly and wait for them,
// then read labels by object name. The coupon fixtures build on the store settings one and replace
// its capabilities.
const std::string kBase = "/integrations/solbury/workspace";

// The saved settings as the server sends them, at revision "s4". The extra braces around the
// states make a list holding one object; with one pair fewer, nlohmann::json would build a plain
// object.
json settings(bool chat, bool stale = false) {
    return {{"revision", "s4"},
            {"stale", stale},
            {"store",
             {{"store_name", "Boutique Awa"},
              {"phone", "+226 70 00 00 01"},
              {"address", {{"street_1", "Rue 12"}, {"city", "Gounghin"}, {"country", "BF"}, {"state", "KAD"}}},
              {"map", {{"location", "12.37,-1.52"}, {"find_address", "Ouagadougou"}}},
              {"options", {{"live_chat", chat}, {"min_cart_amount", ""}}},
              {"store_category", {{"id", 4}}},
              {"avatar", {{"id", 0}}},
              {"banner", {{"id", 0}}}}},
            {"selectors",
             {{"countries",
               {{{"code", "BF"}, {"label", "Burkina Faso"}},
                {{"code", "CI"}, {"label", "Côte d’Ivoire"}},
                {{"code", "GH"}, {"label", "Ghana"}}}},
              {"states", {{{"code", "KAD"}, {"label", "Kadiogo"}}}},
              {"store_categories", {{{"id", 4}, {"name", "Mode"}}}}}}};
}

// Base fixture for both sections of the pane. It owns the window, the screen and the replies the
// routes hand out.
class QvoManagementScreenTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // Set directly on the controller, so the tests start with the pairing and catalog
        // permissions without going through a login.
        StoreControllerTestAccess::setSession(
            *controller, {{"session_token", "session-1"}, {"permissions", {"devices.pair", "catalog.manage"}}});
        const json bootstrap{{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_workspace", true}}}};
        StoreControllerTestAccess::setBootstrap(*controller, bootstrap);
        // The same bootstrap is also served, so a controller that reads it again gets the values
        // set above.
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrap));
        server->route("GET", kBase + "/capabilities",
                      Reply::ok({{"scopes", {{"store_read", true}, {"store_write", true}, {"media_read", true}}},
                                 {"store_service", true}}));
        server->route("GET", kBase + "/store-settings", [this](const RecordedRequest&) {
            // The reply is looked up at request time, under the lock, so a test can replace it
            // between two openings of the screen.
            std::lock_guard lock(mutex);
            return settingsReply;
        });
        server->route("GET", kBase + "/operations", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return operationsReply;
        });
        // Keeps the body before answering, so a write that is refused or left uncertain is counted
        // by sent() too.
        server->route("POST", kBase + "/command", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            bodies.push_back(request.body);
            // With no receipt queued, the write succeeds and the answer is a fixed one: chat on
            // and revision "s5", whatever the patch asked for.
            if (receipts.empty()) {
                json saved = settings(true);
                saved["revision"] = "s5";
                return Reply::ok({{"state", "applied"}, {"data", saved}});
            }
            // The reply is built before pop_front(), which destroys the element it is made from.
            Reply reply = Reply::ok(receipts.front());
            receipts.pop_front();
            return reply;
        });
        server->route("GET", kBase + "/store-states", [](const RecordedRequest& request) {
            // The list for CI comes 400 ms late, so a choice made just after it gets its answer
            // first. Other countries have an empty list at once.
            if (request.query.find("country=CI") != std::string::npos) {
                return Reply::ok({{"items", {{{"code", "AB"}, {"label", "Abidjan"}}}}})
                    .delayed(std::chrono::milliseconds(400));
            }
            return Reply::ok({{"items", json::array()}});
        });
    }
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The language is application-wide, so it is put back to French for the tests that follow.
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }
    QvoManagementScreen& open() {
        host = std::make_unique<QWidget>();
        host->resize(900, 1400);
        auto* layout = new QVBoxLayout(host.get());
        // true opens the store settings; openCoupons() passes false for the coupon list.
        screen = new QvoManagementScreen(*controller, true, host.get());
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    void settle() {
        // screen->data() is the answer the screen has loaded, unlike screen.data(), the pointer
        // inside the QPointer. A first load that fails leaves no data, so this wait would run out.
        EXPECT_TRUE(test::waitUntil([this] { return screen->data() && !screen->loading(); }));
        test::spinEventLoop(std::chrono::milliseconds(10));
    }
    // A missing widget is reported but null is still returned, so this is for widgets the form
    // must have. Tests for absence call host->findChild directly.
    template <typename W> W* find(const char* name) const {
        auto* widget = host->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Empty for a label that is missing, hidden or blank, so a message counts as shown when it is
    // both present and visible.
    QString text(const char* name) const {
        auto* label = host->findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisible() ? label->text() : QString();
    }
    void type(const char* name, const QString& value) {
        auto* edit = find<QLineEdit>(name);
        edit->setText(value);
        // setText() does not emit textEdited(), which Qt keeps for the user's typing, so the
        // signal is sent by hand to make the change count as an edit.
        Q_EMIT edit->textEdited(value);
    }
    // Calls the editor's save directly, so it runs whatever the state of the button; the button
    // itself is checked separately where it matters.
    void save() {
        test::awaitTask(screen->editor()->_save());
        test::spinEventLoop(std::chrono::milliseconds(10));
    }
    // Returns a copy made under the lock, so a test can compare bodies while the server goes on
    // recording.
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return bodies;
    }
    // Takes the same window twice, in French and then in Arabic with the layout mirrored, and goes
    // back to French so that later text checks still match. Without TLR_BINARY_DIR the pictures go
    // to the temporary folder.
    void shot(const QString& name) {
        const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
        const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/management");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name + QStringLiteral("-fr.png"))));
        AppStrings::select(AppLanguage::ar);
        host->setLayoutDirection(Qt::RightToLeft);
        // Listeners are told after the switch, and given time to redraw, before the second picture
        // is taken.
        controller->notifyListeners();
        test::spinEventLoop(std::chrono::milliseconds(150));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name + QStringLiteral("-ar.png"))));
        AppStrings::select(AppLanguage::fr);
        host->setLayoutDirection(Qt::LeftToRight);
        controller->notifyListeners();
    }

    std::mutex mutex;
    Reply settingsReply = Reply::ok(settings(false));
    Reply operationsReply = Reply::ok({{"items", json::array()}});
    // Answers for the next commands, used up from the front; once empty, the command route answers
    // "applied".
    std::deque<json> receipts;
    std::vector<std::string> bodies;
    std::unique_ptr<QWidget> host;
    QPointer<QvoManagementScreen> screen;
};

TEST_F(QvoManagementScreenTest, AShopWithItsChatOffIsSavedWithTheChatOn) {
    open();
    ASSERT_NE(screen->editor(), nullptr);
    // The saved settings have the chat off, yet the form shows it on and locked.
    EXPECT_TRUE(find<QCheckBox>("qvo-store-live_chat")->isChecked());
    EXPECT_FALSE(find<QCheckBox>("qvo-store-live_chat")->isEnabled());
    EXPECT_FALSE(text("qvo-store-chat-note").isEmpty());
    // Passes when the location field is read-only: the inner comparison must be false.
    EXPECT_FALSE(find<QLineEdit>("qvo-store-location")->isReadOnly() == false);
    shot(QStringLiteral("qvo-store-form"));
    // A QPointer, since the save replaces the editor. A raw pointer could match the new editor by
    // chance if the memory were used again.
    QPointer<_StoreEditor> first = screen->editor();
    save();
    ASSERT_EQ(sent().size(), 1u);
    const json body = json::parse(sent()[0]);
    EXPECT_EQ(body["action"], "store.save");
    // Nothing was typed, so the patch holds the one difference between the saved chat value,
    // false, and the form's, true.
    EXPECT_EQ(body["request"]["patch"], json({{"options", {{"live_chat", true}}}}));
    EXPECT_EQ(body["request"]["revision"], "s4");
    EXPECT_EQ(text("qvo-manage-message"), QStringLiteral("Paramètres enregistrés."));
    EXPECT_NE(screen->editor(), first.data());
    // Revision "s5" comes from the command's answer, so the new form starts from what the server
    // returned.
    EXPECT_EQ(screen->editor()->form().data()["revision"], "s5");
    // Chat on and nothing changed: nothing is sent.
    save();
    EXPECT_EQ(sent().size(), 1u);
    // The capabilities were read once, with "refresh=1".
    int capabilities = 0;
    // Goes through the recorded requests after two saves, so a second read caused by a save would
    // be counted as well.
    for (const auto& request : server->requests()) {
        if (request.path == kBase + "/capabilities") {
            ++capabilities;
            EXPECT_EQ(request.query, "refresh=1");
        }
    }
    EXPECT_EQ(capabilities, 1);
}

TEST_F(QvoManagementScreenTest, OnlyChangedKeysTravelAfterTheFieldChecks) {
    // With the chat already on, "live_chat" stays out of the patch expected below.
    settingsReply = Reply::ok(settings(true));
    open();
    // Spaces alone count as an empty name.
    type("qvo-store-store_name", QStringLiteral("   "));
    // Three decimals are refused. Further down, "12,50" with two is accepted and travels as
    // "12.50", the comma turned into a point.
    type("qvo-store-max_cart_amount", QStringLiteral("12,505"));
    save();
    EXPECT_EQ(text("qvo-store-problem-store_name"), QStringLiteral("Ce champ est obligatoire."));
    EXPECT_EQ(text("qvo-store-problem-max_cart_amount"), QStringLiteral("Saisissez un nombre positif."));
    EXPECT_TRUE(sent().empty());
    // Back to the saved name, so the field was edited but is not in the patch.
    type("qvo-store-store_name", QStringLiteral("Boutique Awa"));
    type("qvo-store-max_cart_amount", QStringLiteral("12,50"));
    type("qvo-store-phone", QStringLiteral("+226 71"));
    save();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(json::parse(sent()[0])["request"]["patch"],
              json({{"phone", "+226 71"}, {"options", {{"max_cart_amount", "12.50"}}}}));
}

TEST_F(QvoManagementScreenTest, AnUndecidedSaveLocksTheFormAndIsResentUnchanged) {
    // Three saves use these up: two stay undecided and the third is refused. A fourth finds the
    // queue empty and is applied.
    receipts = {{{"state", "uncertain"}}, {{"state", "uncertain"}}, {{"state", "rejected"}, {"message", "Refusé."}}};
    open();
    save();
    EXPECT_TRUE(screen->editor()->request());
    EXPECT_FALSE(text("qvo-store-unconfirmed").isEmpty());
    EXPECT_EQ(find<QPushButton>("qvo-store-save")->text(), QStringLiteral("Reprendre la même demande"));
    // The fields are locked but the button stays usable, since pressing it is how the kept request
    // is sent again.
    EXPECT_TRUE(find<QPushButton>("qvo-store-save")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("qvo-store-phone")->isEnabled());
    EXPECT_FALSE(find<QComboBox>("qvo-store-country")->isEnabled());
    save();
    ASSERT_EQ(sent().size(), 2u);
    // The whole bodies are compared, operation id included, so the server can recognise the second
    // one as the same request.
    EXPECT_EQ(sent()[0], sent()[1]);
    save();
    EXPECT_EQ(text("qvo-store-error"), QStringLiteral("Refusé."));
    // A refusal is a final answer: the kept request is dropped and the form can be edited again.
    EXPECT_FALSE(screen->editor()->request());
    EXPECT_TRUE(find<QLineEdit>("qvo-store-phone")->isEnabled());
    save();
    ASSERT_EQ(sent().size(), 4u);
    // The fourth save is a new request and must not carry the id of the refused one.
    EXPECT_NE(json::parse(sent()[3])["request"]["operation_id"], json::parse(sent()[0])["request"]["operation_id"]);
}

TEST_F(QvoManagementScreenTest, OfTwoQuickCountryChoicesOnlyTheSecondListShows) {
    open();
    auto* editor = screen->editor();
    // Started but not awaited, so the wait for CI's late answer is still open when GH is chosen.
    auto first = editor->_countryChanged(QStringLiteral("CI"));
    test::awaitTask(editor->_countryChanged(QStringLiteral("GH")));
    // The first choice's answer comes for a country no longer chosen: its wait ends there.
    EXPECT_THROW(test::awaitTask(std::move(first)), Stopped);
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_TRUE(editor->form().states().empty());
    // GH has no list of states, so the combo box gives way to a free text field.
    EXPECT_EQ(host->findChild<QComboBox*>(QStringLiteral("qvo-store-state")), nullptr);
    ASSERT_NE(host->findChild<QLineEdit*>(QStringLiteral("qvo-store-state-text")), nullptr);
    // The saved state "KAD" belongs to BF, so changing the country also sends an empty state.
    EXPECT_EQ(editor->form().patch()["address"], json({{"country", "GH"}, {"state", ""}}));
}

TEST_F(QvoManagementScreenTest, StaleDataAndPendingSavesBlockWrites) {
    settingsReply = Reply::ok(settings(true, true));
    open();
    EXPECT_EQ(text("qvo-manage-stale"), QStringLiteral("Données en cache : reconnectez Solbury avant de modifier."));
    EXPECT_FALSE(screen->_write());
    EXPECT_FALSE(find<QLineEdit>("qvo-store-phone")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("qvo-store-save")->isEnabled());
    // The first screen is closed before the replies change, so what follows is read by the new
    // screen.
    delete screen.data();
    host.reset();

    settingsReply = Reply::ok(settings(true));
    // Two unfinished operations: an uncertain store save and a pending coupon deletion. One of
    // them reaches the store screen's pending list, and that is enough to block writing.
    operationsReply = Reply::ok({{"items",
                                  {{{"operation_id", "op-1"},
                                    {"action", "store.save"},
                                    {"state", "uncertain"},
                                    {"created_at", "2026-12-18T09:15:30.123Z"}},
                                   {{"operation_id", "op-2"},
                                    {"action", "coupon.delete"},
                                    {"state", "pending"},
                                    {"created_at", "2026-12-18T09:15:30.123Z"}}}}});
    open();
    ASSERT_EQ(screen->pending().size(), 1u);
    EXPECT_FALSE(screen->_write());
    EXPECT_NE(host->findChild<QPushButton*>(QStringLiteral("qvo-manage-verified")), nullptr);
    // A check without message.
    server->route("POST", kBase + "/resume", Reply::ok({{"state", "applied"}}));
    // Emptied before the resume, so the load that follows finds nothing pending and writing opens
    // again.
    operationsReply = Reply::ok({{"items", json::array()}});
    test::awaitTask(screen->_resume(screen->pending()[0]));
    settle();
    EXPECT_EQ(text("qvo-manage-message"), QStringLiteral("Vérification effectuée."));
    EXPECT_TRUE(screen->_write());
}

// Saved logo and banner are drawn from the marketplace site's own addresses only, through the screen's fetch.
TEST_F(QvoManagementScreenTest, SavedImagesComeOnlyFromTheSiteOverHttps) {
    std::vector<std::string> fetched;
    QByteArray png;
    {
        // A real PNG made in memory, since the saved image has to decode to something that is not
        // null.
        QImage image(8, 4, QImage::Format_RGB32);
        // QImage leaves new pixels uninitialised, so they are filled before being encoded.
        image.fill(Qt::red);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    // One address for each reason to refuse: plain http, a user name in front of the site's host,
    // and another host.
    const std::vector<std::string> refused{"http://www.solbury.com/banner.png", "https://u@www.solbury.com/banner.png",
                                           "https://cdn.example.com/banner.png"};
    for (const std::string& bannerUrl : refused) {
        json answer = settings(true);
        // The logo's address is accepted in each round, so exactly one fetch is expected whatever
        // the banner.
        answer["store"]["avatar"] = {{"id", 5}, {"url", "https://www.solbury.com/logo.png"}};
        answer["store"]["banner"] = {{"id", 6}, {"url", bannerUrl}};
        settingsReply = Reply::ok(answer);
        fetched.clear();
        delete screen.data();
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoManagementScreen(*controller, true, host.get());
        // Set before the window is shown, so the first drawing of the images already goes through
        // this function.
        screen->setImageFetch([&fetched, png](std::string url, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
            fetched.push_back(url);
            // 16 * 1024 * 1024 is 16,777,216 bytes, the limit the screen passes for one image.
            EXPECT_EQ(maxBytes, 16 * 1024 * 1024);
            co_return png;
        });
        layout->addWidget(screen);
        host->show();
        settle();
        // Once the logo is there, the images have been handled, so a banner still null below was
        // refused and is not just late.
        ASSERT_TRUE(test::waitUntil([this] { return !screen->editor()->savedImage(false).isNull(); })) << bannerUrl;
        EXPECT_EQ(fetched, std::vector<std::string>{"https://www.solbury.com/logo.png"}) << bannerUrl;
        EXPECT_TRUE(screen->editor()->savedImage(true).isNull()) << bannerUrl;
    }
    // Redrawing the form does not fetch again.
    screen->editor()->setWrite(false);
    screen->editor()->setWrite(true);
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_EQ(fetched.size(), 1u);
}

// One row as the server lists it: id 100 gives the title "PROMO100" and has 3 uses.
json coupon(int id, std::string type, std::string status, std::string limit) {
    json row{{"id", id},          {"revision", "c1"},      {"title", "PROMO" + std::to_string(id)},
             {"amount", "10"},    {"discount_type", type}, {"status", status},
             {"description", ""}, {"usage_count", 3},      {"expire", ""}};
    // An empty limit leaves the key out, which the card shows as "Illimité".
    if (!limit.empty()) {
        row["usage_limit"] = limit;
    }
    return row;
}

// Opens the pane on its coupon section. Pages, the subscription and a malformed answer are set
// through the members below.
class QvoCouponListTest : public QvoManagementScreenTest {
protected:
    void SetUp() override {
        QvoManagementScreenTest::SetUp();
        // The base setup has already routed this path with the store scopes; here the coupon
        // scopes take their place.
        server->route(
            "GET", kBase + "/capabilities",
            Reply::ok({{"scopes", {{"coupons_read", true}, {"coupons_write", true}}}, {"coupon_service", true}}));
        server->route("GET", kBase + "/coupons", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            queries.push_back(request.query);
            // Checked before the paging, so a malformed answer stands in for page 2 as well as
            // page 1.
            if (malformed) {
                return Reply::ok(*malformed);
            }
            // Page 2 holds a single expired coupon. Its null "next_before" marks the last page and
            // disables the next button.
            if (request.query.find("before=") != std::string::npos) {
                json expired = coupon(1, "fixed_product", "expired", "5");
                expired["amount"] = "7000";
                expired["expire"] = "2026-12-31";
                return Reply::ok({{"items", {expired}}, {"next_before", nullptr}});
            }
            json items = json::array();
            // Ids run from 100 upwards, and the search text in the query has no effect on the
            // rows.
            for (int i = 0; i < couponCount; ++i) {
                items.push_back(coupon(100 + i, "percent", "active", ""));
            }
            return Reply::ok({{"items", items}, {"next_before", "100"}, {"subscription", subscription}});
        });
    }
    QvoManagementScreen& openCoupons() {
        host = std::make_unique<QWidget>();
        host->resize(900, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoManagementScreen(*controller, false, host.get());
        // A short delay keeps the test quick, but it must stay longer than the gap between the
        // keystrokes sent in a burst.
        screen->setSearchDelay(std::chrono::milliseconds(40));
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    std::vector<std::string> queries;
    // The page answered in place of the real one.
    std::optional<json> malformed;
    int couponCount = 2;
    json subscription = {{"can_view", true}, {"can_create", true}};
};

TEST_F(QvoCouponListTest, PagesSearchAndCardsOverAModel) {
    openCoupons();
    ASSERT_EQ(screen->coupons().rowCount(), 2);
    EXPECT_EQ(QvoCouponModel::cardLines(screen->coupons().row(0)),
              QStringList({QStringLiteral("PROMO100"), QStringLiteral("10 % · Actif"),
                           QStringLiteral("Utilisations : 3 / Illimité")}));
    screen->next();
    settle();
    // The amount and the expiry as the marketplace sends them: a fixed amount is in the shop's own currency.
    EXPECT_EQ(QvoCouponModel::cardLines(screen->coupons().row(0)),
              QStringList({QStringLiteral("PROMO1"), QStringLiteral("7000 par produit · Expiré"),
                           QStringLiteral("Utilisations : 3 / 5"), QStringLiteral("Expiration : 2026-12-31")}));
    EXPECT_EQ(text("qvo-coupon-page"), QStringLiteral("Page 2"));
    EXPECT_FALSE(find<QPushButton>("qvo-coupon-next")->isEnabled());
    // A burst of typing gives one search, back on page 1.
    auto* search = find<QLineEdit>("qvo-coupon-search");
    // The three edits are sent without running the event loop between them, so the delay is still
    // running when the last one arrives.
    for (const char* typed : {"s", "sa", "sac"}) {
        search->setText(QString::fromUtf8(typed));
        Q_EMIT search->textEdited(search->text());
    }
    EXPECT_TRUE(test::waitUntil([this] {
        std::lock_guard lock(mutex);
        return queries.size() == 3;
    }));
    settle();
    {
        std::lock_guard lock(mutex);
        // The search has no "before", so it starts again from page 1, and "s" and "sa" were not
        // sent.
        EXPECT_EQ(queries, (std::vector<std::string>{"q=", "q=&before=100", "q=sac"}));
    }
    // The cursors start again too: the one left is for page 1.
    EXPECT_EQ(screen->cursors().size(), 1u);
    shot(QStringLiteral("qvo-coupon-list"));
    int capabilities = 0;
    for (const auto& request : server->requests()) {
        capabilities += request.path == kBase + "/capabilities" ? 1 : 0;
    }
    EXPECT_EQ(capabilities, 1);
}

TEST_F(QvoCouponListTest, AMalformedPageKeepsTheEarlierOneAndThousandsOfCouponsMakeNoWidgets) {
    couponCount = 2000;
    openCoupons();
    ASSERT_EQ(screen->coupons().rowCount(), 2000);
    // 2000 rows but fewer than 200 widgets in the whole window, so the rows cannot have a widget
    // each.
    EXPECT_LT(host->findChildren<QWidget*>().size(), 200);
    // The row has a number as its title and no id.
    malformed = json{{"items", {{{"title", 3}}}}};
    test::awaitTask(screen->_load(true));
    settle();
    EXPECT_EQ(text("qvo-manage-error"), QStringLiteral("Les données reçues sont dans un format incorrect."));
    EXPECT_EQ(screen->coupons().rowCount(), 2000);
    // The old rows stay on show after the failed load, but they can no longer be changed.
    EXPECT_FALSE(screen->_write());
}

// A coupon whose id is no number would open in the form as a new coupon, and saving it would make a second one:
// such a page is refused whole, and the page shown before stays.
struct BadCouponRow {
    // Becomes the end of the test's name, so it must be unique and made of letters and digits for
    // GoogleTest.
    const char* name;
    // A discarded value means the row has no id key at all.
    json id;
};

class QvoCouponIdTest : public QvoCouponListTest, public ::testing::WithParamInterface<BadCouponRow> {};

TEST_P(QvoCouponIdTest, APageWithACouponWithoutANumericIdIsRefused) {
    openCoupons();
    ASSERT_EQ(screen->coupons().rowCount(), 2);
    json bad = coupon(7, "percent", "active", "");
    // A discarded value stands for no JSON and could not be sent as an id, so the key is removed
    // instead.
    if (GetParam().id.is_discarded()) {
        bad.erase("id");
    } else {
        bad["id"] = GetParam().id;
    }
    // A good coupon comes before the bad one, so keeping the valid part of the page would show up
    // as a row with id 8.
    malformed = json{{"items", {coupon(8, "percent", "active", ""), bad}}, {"next_before", nullptr}};
    test::awaitTask(screen->_load(true));
    settle();
    EXPECT_EQ(text("qvo-manage-error"), QStringLiteral("Les données reçues sont dans un format incorrect."));
    ASSERT_EQ(screen->coupons().rowCount(), 2);
    EXPECT_EQ(screen->coupons().row(0)["id"], 100);
    EXPECT_EQ(screen->coupons().row(1)["id"], 101);
}

// The text "7" and a list holding 7 are refused although a 7 can be found in them, true is not
// taken as 1, and zero fails although it is a number.
INSTANTIATE_TEST_SUITE_P(Ids, QvoCouponIdTest,
                         ::testing::Values(BadCouponRow{"AText", "7"}, BadCouponRow{"Null", nullptr},
                                           BadCouponRow{"Missing", json(json::value_t::discarded)},
                                           BadCouponRow{"Zero", 0}, BadCouponRow{"ABoolean", true},
                                           BadCouponRow{"AList", json::array({7})}),
                         [](const ::testing::TestParamInfo<BadCouponRow>& row) { return std::string(row.param.name); });

TEST_F(QvoCouponListTest, AClosedSubscriptionShowsItsMessage) {
    subscription = {{"can_view", false}};
    openCoupons();
    EXPECT_EQ(text("qvo-coupon-notice"), QStringLiteral("Un abonnement vendeur actif est nécessaire."));
    // The server still lists two coupons; with "can_view" false the screen shows none of them.
    EXPECT_EQ(screen->coupons().rowCount(), 0);
}

// Answers a confirmation at once with a preset value and notes its title; the file choosers behave
// as if no file was picked.
class AnsweringPrompts final : public QvoPrompts {
public:
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override {
        asked.push_back(confirmation.title);
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> openFile(QString, QStringList) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> saveFile(QString) override { co_return std::nullopt; }
    bool answer = true;
    std::vector<QString> asked;
};

TEST_F(QvoCouponListTest, DeletingAsksAndARefusalShowsItsMessageAndReloads) {
    auto prompts = std::make_shared<AnsweringPrompts>();
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    // Built by hand, since openCoupons() has no way to pass the prompts.
    screen = new QvoManagementScreen(*controller, false, host.get(), prompts);
    layout->addWidget(screen);
    host->show();
    settle();
    receipts = {{{"state", "rejected"}, {"message", "Coupon utilisé par une commande."}}};
    // The load after the refusal must add a query, so the count is taken before the deletion.
    const std::size_t before = queries.size();
    test::awaitTask(screen->_deleteCoupon(screen->coupons().row(0)));
    settle();
    ASSERT_EQ(prompts->asked.size(), 1u);
    EXPECT_EQ(prompts->asked[0], QStringLiteral("Supprimer le coupon PROMO100 ?"));
    ASSERT_EQ(sent().size(), 1u);
    const json body = json::parse(sent()[0]);
    EXPECT_EQ(body["action"], "coupon.delete");
    EXPECT_EQ(body["request"]["coupon_id"], 100);
    // Revision "c1" is the one in the listed row, so the server can tell whether the coupon has
    // changed since it was shown.
    EXPECT_EQ(body["request"]["revision"], "c1");
    EXPECT_EQ(body["request"]["confirm"], true);
    EXPECT_EQ(text("qvo-manage-message"), QStringLiteral("Coupon utilisé par une commande."));
    {
        std::lock_guard lock(mutex);
        ASSERT_GT(queries.size(), before);
        // The reload after the refusal asks for fresh data with "refresh=1", unlike the plain "q="
        // sent on opening.
        EXPECT_EQ(queries.back(), "q=&refresh=1");
    }
    // "Annuler" sends nothing.
    prompts->answer = false;
    test::awaitTask(screen->_deleteCoupon(screen->coupons().row(0)));
    EXPECT_EQ(sent().size(), 1u);
}

// Closed while the server check before a write runs (up to seconds): when the check ends, the screen is gone, so
// nothing of it is read (ASan) and nothing is sent.
TEST_F(QvoCouponListTest, AScreenClosedDuringTheServerCheckReadsNothingAndSendsNothing) {
    // Recorded in the same list as the commands, so sent() would reveal either kind of write.
    server->route("POST", kBase + "/resume", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        return Reply::ok({{"state", "applied"}});
    });
    for (const std::string action : {"delete", "resume"}) {
        SCOPED_TRACE(action);
        auto prompts = std::make_shared<AnsweringPrompts>();
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoManagementScreen(*controller, false, host.get(), prompts);
        layout->addWidget(screen);
        host->show();
        settle();
        const auto answered = health;
        // Slowed down after settle(), so opening the screen is quick and the delay falls on the
        // check before the write. The earlier function is held by value and put back at the end of
        // the round.
        health = [answered] {
            Reply slow = answered();
            slow.delayed(std::chrono::milliseconds(400));
            return slow;
        };
        const std::size_t sentBefore = sent().size();
        auto task = action == "delete" ? screen->_deleteCoupon(screen->coupons().row(0))
                                       : screen->_resume(json{{"operation_id", "op-1"}});
        // 50 ms lets the write start and 400 ms keeps the check open, so the screen is deleted in
        // the middle of it.
        test::spinEventLoop(std::chrono::milliseconds(50));
        delete screen.data();
        host.reset();
        // The task may return normally or end with Stopped; what counts is that it ends and that
        // no request was sent.
        try {
            test::awaitTask(std::move(task));
        } catch (const Stopped&) {
            // The wait after the check ended the write: its screen is gone.
        }
        // Put back before the next round, so that the new screen opens without the delay.
        health = answered;
        EXPECT_EQ(sent().size(), sentBefore);
    }
}

} // namespace
} // namespace tlr
