/*
 * Drives a StoreController through its fixture and checks the state it exposes: saved preferences,
 * sale drafts, permissions, the update site, logout, disposal and timers. Bootstrap and session
 * JSON is injected through StoreControllerTestAccess where a test needs an exact shape, while
 * signed-in tests use a local test server whose recorded requests can be inspected. The
 * startTimers flag and the two intervals are set before the controller is created. Work the
 * controller does on its own is awaited by spinning the event loop up to a limit.
 */
#include "controller_fixture.h"

using namespace tlr;
using namespace tlr::test;

namespace {

// Only a DomainError is turned into its code; any other exception leaves this helper and fails the
// test. A run that ends normally gives "none", so an expected refusal that never comes shows up as
// a mismatch.
std::string failureCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "none";
}

using Preferences = ControllerTest;

TEST_F(Preferences, AWidthOtherThan58Or80StoresNothing) {
    auto& c = make();
    awaitTask(c.initialize());
    // The width is refused together with both flags, so 72 must stop the whole call: neither the
    // fields nor the stored entries may take the two true values.
    EXPECT_EQ(failureCode([&] { awaitTask(c.setGroceryPreferences(true, 72, true)); }), "receipt_width");
    EXPECT_FALSE(c.groceryEnabled());
    EXPECT_FALSE(c.groceryScanIncrements());
    EXPECT_EQ(awaitTask(c.localStore()->meta("grocery_enabled")), std::nullopt);
    EXPECT_EQ(awaitTask(c.localStore()->meta("grocery_scan_increments")), std::nullopt);

    awaitTask(c.setGroceryPreferences(true, 58, std::nullopt));
    EXPECT_TRUE(c.groceryEnabled());
    EXPECT_EQ(c.groceryPaperWidth(), 58);
    EXPECT_EQ(awaitTask(c.localStore()->meta("grocery_paper_width")), std::optional<std::string>("58"));
    EXPECT_EQ(awaitTask(c.localStore()->meta("grocery_scan_increments")), std::nullopt); // none: unchanged
}

TEST_F(Preferences, ArabicIsStoredSelectedAndKeptForTheNextStart) {
    {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.setLanguage(AppLanguage::ar));
        awaitTask(c.setDarkMode(true));
        EXPECT_EQ(AppStrings::language(), AppLanguage::ar);
        EXPECT_EQ(awaitTask(c.localStore()->meta("ui_language")), std::optional<std::string>("ar"));
        EXPECT_EQ(awaitTask(c.localStore()->meta("theme_mode")), std::optional<std::string>("dark"));
        closeController();
    }
    // The language is held outside the controller, so it is moved away from ar here; otherwise the
    // check after the restart could pass on the value left by the first controller.
    AppStrings::select(AppLanguage::fr);
    auto& again = make();
    awaitTask(again.initialize());
    EXPECT_EQ(again.language(), AppLanguage::ar);
    EXPECT_EQ(AppStrings::language(), AppLanguage::ar);
    EXPECT_TRUE(again.darkMode());
}

using State = ControllerTest;

TEST_F(State, SaleDraftsTellWhetherAnyScreenHoldsACart) {
    auto& c = make();
    EXPECT_FALSE(c.hasSaleDraft());
    QObject first, second;
    // Captured by reference: the controller has to call the callback again at each question, since
    // the answer changes without a new registration.
    bool firstHolds = false;
    c.registerSaleDraft(&first, [&] { return firstHolds; });
    c.registerSaleDraft(&second, [] { return false; });
    EXPECT_FALSE(c.hasSaleDraft());
    firstHolds = true;
    EXPECT_TRUE(c.hasSaleDraft());
    c.registerSaleDraft(&first, [] { return false; }); // replaces the first entry
    EXPECT_FALSE(c.hasSaleDraft());
    c.registerSaleDraft(&second, [] { return true; });
    c.unregisterSaleDraft(&second);
    EXPECT_FALSE(c.hasSaleDraft());
}

TEST_F(State, ShopNameAndPermissionsComeFromTheBootstrapAndSession) {
    auto& c = make();
    EXPECT_EQ(c.shopName(), QStringLiteral("Ma boutique"));
    StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"register_accounts", true}}}});
    EXPECT_EQ(c.shopName(), QStringLiteral("Ma boutique"));
    EXPECT_FALSE(c.canManageRegisters());
    // The register_accounts capability is still set from above: alone it was not enough, and the
    // devices.pair permission completes it.
    StoreControllerTestAccess::setSession(c, {{"permissions", {"devices.pair"}}});
    EXPECT_TRUE(c.can("devices.pair"));
    EXPECT_FALSE(c.can("sales.record"));
    EXPECT_TRUE(c.canManageRegisters());
    // A missing shop gives the default name, but a shop of the wrong type is an error and not a
    // fallback.
    StoreControllerTestAccess::setBootstrap(c, {{"shop", nlohmann::json::array()}});
    EXPECT_EQ(failureCode([&] { (void)c.shopName(); }), "invalid_json");
    // A bare string is not a list of permissions, even when its text equals the one asked for.
    StoreControllerTestAccess::setSession(c, {{"permissions", "devices.pair"}});
    EXPECT_FALSE(c.can("devices.pair"));
}

TEST_F(State, TheUpdateSiteIsTheHttpsSiteOrTheOriginOfTheHttpsAddress) {
    struct Case {
        nlohmann::json platformShop;
        std::optional<QString> site;
    };
    // An https site_url is returned whole. Otherwise an https url is cut to its origin: in the
    // second row the host is lower-cased, port 8443 stays and /a/b?c=d goes. Plain http, an empty
    // host, a number, or an array in place of the object gives no site.
    const std::vector<Case> cases{
        {{{"site_url", "https://boutique.example/shop"}}, QStringLiteral("https://boutique.example/shop")},
        {{{"site_url", "http://boutique.example"}, {"url", "https://Boutique.example:8443/a/b?c=d"}},
         QStringLiteral("https://boutique.example:8443")},
        {{{"site_url", "http://boutique.example"}, {"url", "http://boutique.example"}}, std::nullopt},
        {{{"url", "https:///path-only"}}, std::nullopt},
        {{{"url", 12}}, std::nullopt},
        {nlohmann::json::array(), std::nullopt},
    };
    auto& c = make();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.platformShop.dump());
        StoreControllerTestAccess::setBootstrap(c, {{"platform_shop", row.platformShop}});
        EXPECT_EQ(c.updateSiteFromPlatform(), row.site);
    }
}

TEST_F(State, LogoutKeepsTheConnectionAndTheError) {
    auto& c = startSignedIn();
    StoreControllerTestAccess::setError(c, QStringLiteral("bannière"));
    const auto generation = c.sessionGeneration();
    c.logout();
    EXPECT_FALSE(c.session());
    EXPECT_EQ(c.client()->employeeSession(), std::nullopt);
    EXPECT_EQ(c.sessionGeneration(), generation + 1);
    EXPECT_EQ(c.error(), QStringLiteral("bannière"));
    EXPECT_TRUE(c.connection());
    EXPECT_TRUE(c.client());
    EXPECT_TRUE(c.localStore());
}

TEST_F(State, LogoutTellsTheServerToCloseTheScanReceiver) {
    auto& c = startSignedIn();
    server->route("POST", "/scan/close", Reply::ok());
    StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"scan_companion", true}}}});
    auto& companion = c.scanCompanion();
    // Both identifiers are copied before the logout, which gives the companion new ones; the close
    // request must still name the old receiver.
    const QString receiver = companion.receiverId();
    const QString context = companion.contextId();
    c.logout();
    EXPECT_NE(companion.receiverId(), receiver);
    EXPECT_NE(companion.contextId(), context);
    // The logout is not awaited, so the server is polled for up to 500 rounds of 10 ms, about five
    // seconds. The request must still carry session-1, although the logout ends that session.
    for (int i = 0; i < 500; ++i) {
        bool seen = false;
        for (const auto& request : server->requests()) {
            if (request.path == "/scan/close") {
                seen = true;
                EXPECT_EQ(request.json(), nlohmann::json({{"receiver_id", receiver.toStdString()}}));
                EXPECT_EQ(request.header("x-employee-session"), "session-1");
                EXPECT_EQ(request.header("authorization"), "Bearer device-token-1");
            }
        }
        if (seen) {
            return;
        }
        spinEventLoop(std::chrono::milliseconds(10));
    }
    FAIL() << "no /scan/close reached the server";
}

TEST_F(State, DisposeStopsEverythingAndSilencesTheController) {
    startTimers = true;
    auto& c = startSignedIn();
    EXPECT_TRUE(c.timersRunning());
    QObject owner;
    c.registerSaleDraft(&owner, [] { return true; });
    auto& companion = c.scanCompanion();
    int notifications = 0;
    // Connected after the sign-in, whose own notifications could otherwise be counted; from here
    // on dispose and the later calls must emit nothing.
    QObject::connect(&c, &StoreController::changed, &c, [&] { ++notifications; });
    c.dispose();
    EXPECT_TRUE(c.disposed());
    EXPECT_FALSE(c.timersRunning());
    EXPECT_FALSE(c.hasSaleDraft());
    EXPECT_TRUE(c.updates().disposed());
    EXPECT_TRUE(companion.disposed());
    EXPECT_TRUE(c.client()->isClosed());
    c.notifyListeners();
    c.logout();
    awaitTask(c.refresh(true));
    EXPECT_EQ(notifications, 0);
}

TEST_F(State, TheTimersCheckAndRefreshOnTheirOwnUntilTheRegisterLocks) {
    startTimers = true;
    connectionInterval = std::chrono::milliseconds(20);
    refreshInterval = std::chrono::milliseconds(30);
    auto& c = startSignedIn();
    for (int i = 0; i < 500 && (synchronizer->pushes < 2 || healthCalls.load() < 4); ++i) {
        spinEventLoop(std::chrono::milliseconds(10));
    }
    EXPECT_GE(synchronizer->pushes, 2);
    EXPECT_GE(healthCalls.load(), 4);

    answerOtherServer = true; // the next check locks the register
    for (int i = 0; i < 500 && !c.locked(); ++i) {
        spinEventLoop(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(c.locked());
    spinEventLoop(std::chrono::milliseconds(50)); // a round already on its way may still finish
    const int calls = healthCalls.load();
    const int pushes = synchronizer->pushes;
    // 200 ms is ten connection periods of 20 ms and more than six refresh periods of 30 ms, so a
    // timer still running would move a counter.
    spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(healthCalls.load(), calls);
    EXPECT_EQ(synchronizer->pushes, pushes);
}

TEST_F(State, UpdatesStartOnceWithThePlatformSiteAndFollowItAfterARefresh) {
    auto& c = startSignedIn();
    EXPECT_TRUE(c.updates().initialized());
    // The bootstrap of the sign-in gives no usable site, yet updates start; the site arrives with
    // the next refresh.
    EXPECT_EQ(c.updates().client().site(), std::nullopt);
    server->route("GET", "/test/bootstrap", Reply::ok({{"platform_shop", {{"site_url", "https://boutique.example"}}}}));
    awaitTask(c.refresh(true));
    ASSERT_TRUE(c.updates().client().site());
    EXPECT_EQ(c.updates().client().site()->toString(), QStringLiteral("https://boutique.example/"));
}

} // namespace
