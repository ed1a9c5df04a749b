// The finance screen over the fake store server: its gates, the capabilities read, pending requests and the
// write block, the commands (a new operation id per press, never resent), the PIN reload, and the wallet view's
// tabs, status filter and pager.

#include "controller_access.h"
#include "controller_fixture.h"

#include "tellaro_app/workspace/finance/qvo_finance_screen.h"
#include "tellaro_app/workspace/finance/qvo_pin_dialog.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "test_support/screen_test.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Drives the finance screen against routed answers of a fake server and checks both what it shows
// and what it sends. ready() signs a controller in and installs the default routes; open() builds
// the screen and waits for its first load. The tests then swap a route, press a button or await a
// coroutine, and look at the recorded requests. A route has to be swapped before the action that
// reads it. Routes are registered without the /api/v1 prefix and the query, while recorded targets
// carry both.
const std::string kW = "/integrations/solbury/workspace/";

const tlr::test::ScreenShots artifacts("finance");

// Nothing ties the two values together, so a caller keeps the number and its display text in step
// by hand, as with 4500 and "4 500 FCFA".
json money(json raw, const char* formatted) {
    return {{"raw", std::move(raw)}, {"formatted", formatted}};
}

// The wallet summary with three deposits (order_id 500 to 502) and three requests (id 70 to 72).
// Tests rely on these numbers: the tabs test expects three rows in each list, and the details test
// expects order 500 first.
json walletAnswer() {
    json deposits = json::array();
    json requests = json::array();
    for (int i = 0; i < 3; ++i) {
        deposits.push_back({{"order_id", 500 + i},
                            {"label", "Commande #" + std::to_string(500 + i)},
                            {"amount", money(4500, "4 500 FCFA")},
                            {"date", {{"label", "05/12/2026"}}},
                            {"status", {{"label", "Payé"}}}});
        requests.push_back({{"id", 70 + i},
                            {"amount", money(10000, "10 000 FCFA")},
                            {"date", {{"label", "06/12/2026"}}},
                            {"status", {{"label", "En attente"}}}});
    }
    return {{"vendor_id", 7},
            {"wallet",
             {{"balance", money(20000.75, "20 000,75 FCFA")},
              {"gross_balance", money(25000, "25 000 FCFA")},
              {"pending_withdraw", money(10000, "10 000 FCFA")},
              {"available_balance", money(20000.75, "20 000,75 FCFA")},
              {"pending_order_balance", money(0, "0 FCFA")},
              {"withdraw_limit", money(500, "500 FCFA")}}},
            {"rules", {{"can_request", true}, {"blocked_reason", ""}}},
            {"methods", {{"requestable_items", {{{"key", "bank"}, {"label", "Banque"}}}}, {"default_method", "bank"}}},
            {"security", {{"withdraw_pin", {{"configured", true}}}}},
            {"deposits", {{"items", deposits}}},
            {"requests", {{"items", requests}}}};
}

// One page of a history tab. The answer says page 1 whatever page was asked for, so the tests that
// expect page 2 or page 100 hold only if the screen keeps its own page number.
json historyPage(bool requests, std::size_t items, bool more) {
    json page = {{"vendor_id", 7}, {"page", 1}, {"has_more", more}, {"items", json::array()}};
    for (std::size_t i = 0; i < items; ++i) {
        json item = {{"amount", money(250, "250 FCFA")},
                     {"date", {{"label", "05/03/2026"}}},
                     {"status", {{"label", "Payé"}}},
                     {"label", "Commande"}};
        // The two histories name their key differently: a request row has "id", a deposit row
        // "order_id", both counted from 100.
        item[requests ? "id" : "order_id"] = 100 + int(i);
        page["items"].push_back(item);
    }
    return page;
}

// Everything is granted except what the caller turns off through the guard; a test that needs
// another refusal edits the returned object, as the scope test does.
json capabilities(bool guard = true) {
    return {{"wallet_service", true},
            {"payment_service", true},
            {"social_service", true},
            {"wallet_guard", guard},
            {"scopes", {{"wallet_read", true}, {"wallet_write", true}}}};
}

// Owns the screen under test and records what it asks to open. The service callbacks store dialogs
// and details in the fixture instead of showing them, so no modal window holds up a test.
class FinanceScreenTest : public ControllerTest {
protected:
    void TearDown() override {
        // The screen was built on a reference to the controller, so it goes first, while the base
        // fixture still has that controller; the events it left behind are then run.
        screen.reset();
        settleEvents();
        AppStrings::select(AppLanguage::fr);
        // The layout direction belongs to the whole application, so a test that switched to
        // right-to-left would otherwise change the next one.
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        ControllerTest::TearDown();
    }

    // Prepares a controller that passes the screen's gates, with default answers for each read of
    // the wallet. The capabilities are a parameter because the first load reads them; a later
    // change needs a new route.
    StoreController& ready(json caps = capabilities()) {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", {"devices.pair", "catalog.manage"}}});
        StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"platform_finance", true}}}});
        StoreControllerTestAccess::setServerOk(c, true);
        server->route("GET", kW + "capabilities", Reply::ok(std::move(caps)));
        server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
        server->route("GET", kW + "wallet", Reply::ok(walletAnswer()));
        // Deposits have three rows and a further page, requests two rows and no further page. The
        // next button can thus be tested both enabled and disabled, and two rows cannot be
        // mistaken for the three of the wallet summary.
        server->route("GET", kW + "wallet-deposits", Reply::ok(historyPage(false, 3, true)));
        server->route("GET", kW + "wallet-requests", Reply::ok(historyPage(true, 2, false)));
        return c;
    }
    // Builds, shows and loads the screen. A gated screen has no load to wait for, so the wait also
    // ends there. A second call replaces the earlier screen, which is destroyed only once the new
    // one has been built.
    QvoFinanceScreen& open(StoreController& c, std::string feature = "wallet") {
        QvoFinanceScreenServices services;
        services.showWithdraw = [this](QvoWithdrawDialog* dialog) { withdrawals.emplace_back(dialog); };
        services.showPin = [this](QvoPinDialog* dialog) { pins.emplace_back(dialog); };
        services.showDetails = [this](const json& entry, bool request) { details.push_back({entry, request}); };
        screen = std::make_unique<QvoFinanceScreen>(c, std::move(feature), nullptr, services);
        screen->resize(1000, 760);
        screen->show();
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns a reference.
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        settleEvents();
        return *screen;
    }
    // Compares the whole target, query included: "wallet", "wallet?refresh=1" and
    // "wallet-deposits?page=1" are three separate counts. This is how the tests tell a plain load
    // from a refreshing one.
    std::size_t count(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : server->requests()) {
            n += r.target == target ? 1 : 0;
        }
        return n;
    }
    // Gives the parsed bodies of the command posts in the order the server recorded them; other
    // requests are left out.
    std::vector<json> commands() const {
        std::vector<json> out;
        for (const auto& r : server->requests()) {
            if (r.target == "/api/v1" + kW + "command") {
                out.push_back(r.json());
            }
        }
        return out;
    }
    // Gives null when the screen has no such button, and tests use that to prove absence. It
    // searches anew at each call, so a caller does not hold a pointer to a button that a redraw
    // may have deleted.
    QPushButton* find(const char* name) const {
        return screen->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Waits for the coroutine and then runs the queued events, so that the widgets checked next
    // reflect its outcome. The overload below does the same and passes the result on.
    void run(QCoro::Task<> task) {
        awaitTask(std::move(task));
        settleEvents();
    }
    bool run(QCoro::Task<bool> task) {
        const bool result = awaitTask(std::move(task));
        settleEvents();
        return result;
    }
    // Matches the complete text, so a notice that merely contains the sentence does not count.
    bool noticeShows(const QString& text) const {
        for (auto* notice : screen->findChildren<QvoNotice*>()) {
            if (notice->shown() == text) {
                return true;
            }
        }
        return false;
    }

    // Null until open() or the test itself sets it; find() and noticeShows() dereference it
    // without a check.
    std::unique_ptr<QvoFinanceScreen> screen;
    // Parented to the screen, which deletes them.
    std::vector<QPointer<QvoWithdrawDialog>> withdrawals;
    // A QPointer turns null when its dialog is destroyed, so the entry can outlive the dialog
    // without dangling.
    std::vector<QPointer<QvoPinDialog>> pins;
    // The flag tells a withdrawal request (true) from a deposit (false).
    std::vector<std::pair<json, bool>> details;
};

// Capabilities are asked for with refresh=1 even on the first load, so this one target covers both
// the opening read and the refresh button.
const std::string kCaps = "/api/v1" + kW + "capabilities?refresh=1";

TEST_F(FinanceScreenTest, CapabilitiesAreReadOnceThenOnlyByTheRefreshButton) {
    auto& s = open(ready());
    ASSERT_TRUE(s.data().has_value());
    EXPECT_EQ(count(kCaps), 1u);
    EXPECT_EQ(count("/api/v1" + kW + "wallet"), 1u);
    run(s.load());
    EXPECT_EQ(count(kCaps), 1u);
    find("qvo-finance-refresh")->click();
    // Both conditions are needed: the count rises when the request is recorded, which is before
    // its answer has been applied to the screen.
    EXPECT_TRUE(waitUntil([&] { return count(kCaps) == 2u && !s.loading(); }));
    EXPECT_EQ(count("/api/v1" + kW + "wallet?refresh=1"), 1u);
    EXPECT_TRUE(find("qvo-wallet-request")->isEnabled());
}

TEST_F(FinanceScreenTest, GatesShowTheirNoticeAndReadNothing) {
    auto& c = ready();
    StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"platform_finance", false}}}});
    auto& s = open(c);
    EXPECT_FALSE(s.started());
    EXPECT_TRUE(noticeShows(QStringLiteral("Mettez à jour le serveur local et le logiciel pour accéder à ces rubriques.")));
    EXPECT_EQ(count(kCaps), 0u);
    // The server is back and the workspace draws the screen again: the first load starts.
    StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"platform_finance", true}}}});
    s.parametersChanged();
    // Waits for data and not for loading() to be false, since that was already the case on the
    // gated screen.
    EXPECT_TRUE(waitUntil([&] { return s.data().has_value(); }));
}

TEST_F(FinanceScreenTest, AScopeNotGrantedFailsTheLoadWithItsText) {
    json caps = capabilities();
    // Only the read scope is withdrawn; the services and the write scope stay granted, so the
    // expected text can come from this scope alone.
    caps["scopes"]["wallet_read"] = false;
    auto& s = open(ready(caps));
    EXPECT_EQ(s.error(), std::optional<QString>(QStringLiteral(
                             "Autorisez cette rubrique dans la connexion Desktop de votre compte vendeur, puis actualisez.")));
    EXPECT_NE(find("qvo-finance-retry"), nullptr);
}

TEST_F(FinanceScreenTest, OnlyThePendingRequestsOfTheFeatureBlockWrites) {
    auto& c = ready();
    server->route("GET", kW + "operations",
                  Reply::ok({{"items",
                              {{{"operation_id", "op-1"},
                                {"action", "payment.save"},
                                {"state", "uncertain"},
                                {"created_at", "2026-12-18T10:00:00Z"},
                                {"request", {{"withdraw_pin", "1234"}}}}}}}));
    // The screen opens on the wallet feature, so an uncertain payment.save is not listed and does
    // not block the withdrawal button. The wallet.request served next does both.
    auto& s = open(c);
    EXPECT_TRUE(s.pending().empty());
    EXPECT_TRUE(find("qvo-wallet-request")->isEnabled());
    server->route("GET", kW + "operations",
                  Reply::ok({{"items",
                              {{{"operation_id", "op-2"},
                                {"action", "wallet.request"},
                                {"state", "uncertain"},
                                {"created_at", "2026-12-18T10:00:00Z"},
                                {"request", {{"withdraw_pin", "1234"}}}}}}}));
    // A plain load is enough to read the pending requests again, although it does not read the
    // capabilities again.
    run(s.load());
    ASSERT_EQ(s.pending().size(), 1u);
    // A pending item keeps nothing that could echo a code.
    EXPECT_FALSE(s.pending()[0].contains("request"));
    EXPECT_FALSE(find("qvo-wallet-request")->isEnabled());
    // An uncertain request can be dismissed; the resume test checks that one in the "pending"
    // state offers no such button.
    EXPECT_NE(find("qvo-finance-dismiss"), nullptr);
}

TEST_F(FinanceScreenTest, EachPressDrawsANewOperationIdAndReceiptsAreShown) {
    auto& c = ready();
    // A rejection without a message falls back to the screen's own text; the next route adds a
    // message, which is then shown as received. Both return false.
    server->route("POST", kW + "command", Reply::ok({{"state", "rejected"}}));
    auto& s = open(c);
    EXPECT_FALSE(run(s.command(QStringLiteral("wallet.request"), {{"amount", "1000"}})));
    EXPECT_EQ(s.message(),
              std::optional<QString>(QStringLiteral("Résultat à vérifier dans les demandes en attente.")));
    server->route("POST", kW + "command", Reply::ok({{"state", "rejected"}, {"message", "Solde insuffisant."}}));
    EXPECT_FALSE(run(s.command(QStringLiteral("wallet.request"), {{"amount", "1000"}})));
    EXPECT_EQ(s.message(), std::optional<QString>(QStringLiteral("Solde insuffisant.")));
    server->route("POST", kW + "command", Reply::ok({{"state", "applied"}}));
    EXPECT_TRUE(run(s.command(QStringLiteral("wallet.request"), {{"amount", "1000"}})));
    EXPECT_EQ(s.message(), std::optional<QString>(QStringLiteral("Opération enregistrée.")));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 3u);
    // The set drops duplicates, so three commands leave three entries only if each drew its own
    // operation id. The test passes just an amount, so the id and created_at are added by the
    // screen.
    std::set<std::string> ids;
    for (const auto& body : sent) {
        EXPECT_EQ(body["action"], "wallet.request");
        EXPECT_TRUE(body["request"]["created_at"].is_string());
        ids.insert(body["request"]["operation_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 3u);
    // The applied one reloaded with fresh data.
    EXPECT_EQ(count("/api/v1" + kW + "wallet?refresh=1"), 1u);
}

TEST_F(FinanceScreenTest, ACommandWithoutReceiptBlocksWritesUntilALoadReadsThePendingRequests) {
    auto& c = ready();
    server->route("POST", kW + "command", Reply::error(503, "unavailable", "Service indisponible."));
    auto& s = open(c);
    EXPECT_FALSE(run(s.command(QStringLiteral("wallet.request"), {{"amount", "1000"}})));
    EXPECT_TRUE(s.reviewNeeded());
    // The list is still empty here, so the block comes from the review flag: after a failed post
    // the screen cannot tell whether the server carried out the command.
    EXPECT_TRUE(s.pending().empty());
    EXPECT_FALSE(s.canWrite());
    EXPECT_FALSE(find("qvo-wallet-request")->isEnabled());
    // Nothing is resent by itself, and a second press is refused while blocked.
    EXPECT_FALSE(run(s.command(QStringLiteral("wallet.request"), {{"amount", "1000"}})));
    EXPECT_EQ(commands().size(), 1u);
    find("qvo-finance-refresh")->click();
    // The refresh reads the operations route, which answers with an empty list, and that completed
    // read clears the flag.
    EXPECT_TRUE(waitUntil([&] { return !s.reviewNeeded() && !s.loading(); }));
    EXPECT_TRUE(s.canWrite());
}

TEST_F(FinanceScreenTest, ResumeSettlesAPendingRequestAndReloads) {
    auto& c = ready();
    server->route("GET", kW + "operations",
                  Reply::ok({{"items",
                              {{{"operation_id", "op-2"}, {"action", "wallet.request"}, {"state", "pending"}}}}}));
    auto& s = open(c);
    ASSERT_EQ(s.pending().size(), 1u);
    EXPECT_EQ(find("qvo-finance-dismiss"), nullptr);
    server->route("POST", kW + "resume", Reply::ok({{"state", "applied"}}));
    // The list is emptied before resuming, because the reload that follows reads it; with the old
    // route the request would still show as pending.
    server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
    run(s.resume(s.pending()[0]));
    EXPECT_TRUE(waitUntil([&] { return !s.loading(); }));
    EXPECT_EQ(s.message(), std::optional<QString>(QStringLiteral("Opération enregistrée.")));
    EXPECT_TRUE(s.pending().empty());
    bool resumed = false;
    for (const auto& r : server->requests()) {
        if (r.target == "/api/v1" + kW + "resume") {
            resumed = true;
            // The whole body is compared, so a resume that carried anything besides the operation
            // id would fail here.
            EXPECT_EQ(r.json(), json({{"operation_id", "op-2"}}));
        }
    }
    EXPECT_TRUE(resumed);
}

TEST_F(FinanceScreenTest, ASavedPinShowsItsTextAndReloads) {
    auto& s = open(ready());
    // The code's button lives in the payout editor; the wallet offers none.
    EXPECT_EQ(find("qvo-wallet-pin"), nullptr);
    s.pin();
    ASSERT_EQ(pins.size(), 1u);
    // Closing with Accepted stands in for a saved code, without filling in the form; the screen
    // reacts to the dialog's result.
    pins[0]->done(QDialog::Accepted);
    EXPECT_TRUE(waitUntil([&] { return count("/api/v1" + kW + "wallet?refresh=1") == 1u && !s.loading(); }));
    EXPECT_EQ(s.message(), std::optional<QString>(QStringLiteral("Code de retrait enregistré.")));
}

TEST_F(FinanceScreenTest, TheWithdrawalDialogGetsTheWalletAndSendsThroughTheScreen) {
    auto& c = ready();
    server->route("POST", kW + "command", Reply::error(503, "unavailable", "Service indisponible."));
    open(c);
    find("qvo-wallet-request")->click();
    ASSERT_EQ(withdrawals.size(), 1u);
    // The failure is reported by the screen, not passed back through the dialog.
    EXPECT_FALSE(run(screen->submitWithdrawal({{"amount", "1000"}, {"method", "bank"}, {"withdraw_pin", "1234"}})));
    EXPECT_TRUE(screen->reviewNeeded());
    EXPECT_EQ(screen->message(), std::optional<QString>(QStringLiteral("Service indisponible.")));
}

TEST_F(FinanceScreenTest, WithoutTheGuardTheNoticeShowsAndTheButtonIsDisabled) {
    auto& s = open(ready(capabilities(false)));
    // Writing as such stays allowed: the guard is a separate condition that disables the
    // withdrawal button and does not touch the write block.
    EXPECT_TRUE(s.canWrite());
    EXPECT_TRUE(noticeShows(QStringLiteral("La protection financière est indisponible. Aucun retrait créé.")));
    EXPECT_FALSE(find("qvo-wallet-request")->isEnabled());
}

TEST_F(FinanceScreenTest, TabsStatusAndPager) {
    auto& s = open(ready());
    // These two lists come from the wallet answer; pageRows() further down holds the rows of the
    // history tab.
    EXPECT_EQ(s.deposits()->rowCount(), 3);
    EXPECT_EQ(s.requests()->rowCount(), 3);
    run(s.selectTab(QStringLiteral("requests")));
    EXPECT_EQ(count("/api/v1" + kW + "wallet-requests?page=1&status=all"), 1u);
    EXPECT_EQ(s.pageRows()->rowCount(), 2);
    EXPECT_FALSE(find("qvo-wallet-next")->isEnabled());
    run(s.selectStatus(QStringLiteral("pending")));
    EXPECT_EQ(count("/api/v1" + kW + "wallet-requests?page=1&status=pending"), 1u);
    // A tab change keeps the status and goes back to page 1.
    run(s.selectTab(QStringLiteral("deposits")));
    EXPECT_EQ(s.status(), QStringLiteral("pending"));
    // The deposits query carries no status, although "pending" is still selected; the filter is
    // sent for requests only.
    EXPECT_EQ(count("/api/v1" + kW + "wallet-deposits?page=1"), 1u);
    ASSERT_TRUE(find("qvo-wallet-next")->isEnabled());
    find("qvo-wallet-next")->click();
    EXPECT_TRUE(waitUntil([&] { return s.pageNumber() == 2 && !s.pageLoading(); }));
    EXPECT_EQ(count("/api/v1" + kW + "wallet-deposits?page=2"), 1u);
    // An empty page shows its notice with the pager.
    server->route("GET", kW + "wallet-requests", Reply::ok(historyPage(true, 0, false)));
    run(s.selectTab(QStringLiteral("requests")));
    EXPECT_TRUE(noticeShows(QStringLiteral("Aucune opération pour ce filtre.")));
    EXPECT_NE(find("qvo-wallet-next"), nullptr);
    EXPECT_EQ(s.pageNumber(), 1);
}

TEST_F(FinanceScreenTest, PageHundredDisablesNext) {
    auto& s = open(ready());
    run(s.selectTab(QStringLiteral("deposits")));
    // Starting on page 1, 99 steps lead to page 100. The deposits route keeps answering that there
    // is more, so the stop comes from the screen's own limit.
    for (int i = 1; i < 100; ++i) {
        run(s.nextPage());
    }
    EXPECT_EQ(s.pageNumber(), 100);
    EXPECT_FALSE(find("qvo-wallet-next")->isEnabled());
    // Calls the method past the disabled button, to show that the limit also holds there.
    run(s.nextPage());
    EXPECT_EQ(s.pageNumber(), 100);
}

TEST_F(FinanceScreenTest, ARowOpensItsDetailsAndLongListsAreNotWidgets) {
    auto& s = open(ready());
    auto views = screen->findChildren<QListView*>();
    ASSERT_EQ(views.size(), 2);
    const QModelIndex first = views[0]->model()->index(0, 0);
    // Emits the signal in place of a mouse click, so the test does not depend on where the row is
    // drawn.
    Q_EMIT views[0]->clicked(first);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].first["order_id"], 500);
    EXPECT_FALSE(details[0].second);
    // The number of labels is taken before and after 2000 rows are set; an equal count shows that
    // rows do not create label widgets of their own.
    const auto labelsBefore = screen->findChildren<QLabel*>().size();
    std::vector<json> many;
    for (int i = 0; i < 2000; ++i) {
        many.push_back({{"id", i}, {"amount", money(1, "1 FCFA")}});
    }
    s.requests()->setRows(std::move(many), true);
    settleEvents();
    EXPECT_EQ(s.requests()->rowCount(), 2000);
    EXPECT_EQ(screen->findChildren<QLabel*>().size(), labelsBefore);
}

TEST_F(FinanceScreenTest, ClosingDuringALoadAppliesNothing) {
    auto& c = ready();
    QvoFinanceScreenServices services;
    // Built here and not through open(), which would wait for the load to end; this test has to
    // close the screen while the load is still under way.
    screen = std::make_unique<QvoFinanceScreen>(c, "wallet", nullptr, services);
    screen->close();
    settleEvents();
    // Waits until at least one read has reached the server; otherwise the check below could pass
    // before the load had done anything.
    EXPECT_TRUE(waitUntil([&] { return count("/api/v1" + kW + "wallet") + count(kCaps) >= 1u; }));
    settleEvents();
    EXPECT_FALSE(screen->data().has_value());
}

TEST_F(FinanceScreenTest, ScreenshotsOfTheWallet) {
    for (const auto language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        QGuiApplication::setLayoutDirection(isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
        // The second language reuses the controller and its routes instead of signing in again,
        // but opens a new screen, built after the language and direction were set.
        auto& s = open(controller ? *controller : ready());
        settleEvents();
        const QPixmap shot = s.grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(artifacts.folder() + QStringLiteral("/wallet-") +
                              (language == AppLanguage::ar ? QStringLiteral("ar") : QStringLiteral("fr")) +
                              QStringLiteral(".png")));
    }
}

} // namespace
