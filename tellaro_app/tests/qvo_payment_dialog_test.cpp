// The payment window over a fake web view, virtual timers and the fake store server's payment status.

#include "controller_access.h"
#include "controller_fixture.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/finance/qvo_payment_dialog.h"
#include "test_support/virtual_timers.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tlr;
using namespace tlr::test;

namespace {

// Drives the payment dialog from opening to its reported result while everything around it is
// simulated. The fixture starts a signed-in controller, routes a status answer on the test server,
// then builds the dialog with a fake runtime, a folder store that can fail and virtual timers.
// From there a test plays the browser by calling the callbacks stored in the fake view, or plays
// the clock by advancing the timers. Outcomes are read from the collected results, the notice text
// and the number of status requests the server saw. The answer has to be routed before a check
// runs, because checks go through the real controller to that server.
const char* kStatusPath = "/integrations/solbury/workspace/subscription-payment-status";

class FakeView final : public PaymentWebView {
public:
    // The widget starts without a parent and is deleted by the view. A dialog may adopt it into a
    // layout, but the view then has to die before the adopting parent, or the widget would be
    // deleted twice.
    explicit FakeView(Events e) : events(std::move(e)), _widget(new QWidget) {}
    ~FakeView() override { delete _widget; }
    QWidget* widget() override { return _widget; }
    // Records the address and does nothing else. No event follows by itself, so a test has to call
    // the matching callback to simulate a page that moves on.
    void load(const QUrl& address) override { loads.push_back(address); }
    void stop() override { ++stops; }

    // Kept public so that tests can call the dialog's own handlers as a browser would.
    Events events;
    std::vector<QUrl> loads;
    int stops = 0;

private:
    QWidget* _widget;
};

class FakeRuntime final : public WebViewRuntime {
public:
    bool installed = true;
    // Non-owning: the view belongs to whoever called create(), so this pointer is usable only
    // while that caller keeps the view.
    FakeView* last = nullptr;
    QString folder;
    std::optional<QString> version() const override {
        // An empty optional stands for a machine without the runtime; the text "1" merely has to
        // be present.
        return installed ? std::optional<QString>(QStringLiteral("1")) : std::nullopt;
    }
    std::unique_ptr<PaymentWebView> create(const QString& profileFolder, PaymentWebView::Events events,
                                           QWidget*) override {
        folder = profileFolder;
        auto view = std::make_unique<FakeView>(std::move(events));
        last = view.get();
        return view;
    }
};

class FlakyFolders final : public TempFolders {
public:
    using TempFolders::TempFolders;
    // Number of coming remove() calls that will report failure and leave the folder on disk. With
    // 2, the first two calls return false and the third really deletes.
    int failures = 0;
    int removals = 0;
    bool remove(const QString& path) noexcept override {
        // Counted before the failure branch, so failed tries are included in the total.
        ++removals;
        if (failures > 0) {
            --failures;
            return false;
        }
        return TempFolders::remove(path);
    }
};

class PaymentDialogTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // The parent folder must exist before the store is used, and path() is called after the
        // base fixture is set up.
        QDir().mkpath(path(QStringLiteral("tmp")));
        folders = std::make_shared<FlakyFolders>(path(QStringLiteral("tmp")));
    }
    void TearDown() override {
        // The dialog goes first, while the controller, server and lifecycle it was built on are
        // still there.
        dialog.reset();
        ControllerTest::TearDown();
    }
    StoreController& ready(json status = {{"is_paid", false},
                                          {"status", {{"key", "pending"}, {"label", "En attente"}}}},
                           std::chrono::milliseconds delay = 0ms) {
        auto& c = startSignedIn();
        // This is the site address the return-page test relies on: pages on shop.tellaro.test
        // count as the shop's own, those on pay.tellaro.test do not.
        StoreControllerTestAccess::setBootstrap(c, {{"platform_shop", {{"site_url", "https://shop.tellaro.test/"}}}});
        answer(std::move(status), delay);
        return c;
    }
    // Routes the status reply for the dialog's checks. The order number defaults to 7, the order
    // open() uses; another number simulates an answer about a different order. Calling it again
    // after ready() is how a test swaps the default pending answer for its own.
    void answer(json status, std::chrono::milliseconds delay = 0ms, int orderId = 7) {
        status["vendor_id"] = 5;
        status["order_id"] = orderId;
        server->route("GET", kStatusPath, Reply::ok(status).delayed(delay));
    }
    void open(StoreController& c) {
        QvoPaymentDialogServices services;
        services.runtime = runtime;
        services.folders = folders;
        services.timers = timers;
        services.lifecycle = lifecycle.get();
        const json payment = {{"mode", "direct"},
                              {"order_id", 7},
                              {"url", "https://pay.tellaro.test/pay/7"},
                              {"forbidden_urls", json::array({"https://shop.tellaro.test/checkout"})}};
        // The validity callback reads the member at call time, so a test can end the binding after
        // opening by clearing the flag. Results are appended rather than overwritten, which lets
        // an exact comparison catch a result reported twice.
        dialog = std::make_unique<QvoPaymentDialog>(
            c, 7, payment, [this] { return valid; }, [this](QvoPaymentResult r) { results.push_back(r); }, services);
        dialog->show();
    }
    std::size_t statusCalls() const {
        // Counts since the server started, so a test compares totals or remembers an earlier one.
        std::size_t n = 0;
        for (const auto& r : server->requests()) {
            n += r.path == kStatusPath ? 1 : 0;
        }
        return n;
    }
    // An absent notice and an empty one both read as an empty string here.
    QString notice() const { return dialog->notice().value_or(QString()); }

    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
    std::shared_ptr<FlakyFolders> folders;
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::unique_ptr<AppLifecycle> lifecycle = std::make_unique<AppLifecycle>(false);
    bool valid = true;
    std::vector<QvoPaymentResult> results;
    std::unique_ptr<QvoPaymentDialog> dialog;
};

TEST_F(PaymentDialogTest, ChecksComeEvery15SecondsThenEvery45AndEndAfterTenMinutes) {
    auto& c = ready();
    open(c);
    ASSERT_TRUE(runtime->last);
    EXPECT_EQ(runtime->last->loads, std::vector<QUrl>{QUrl(QStringLiteral("https://pay.tellaro.test/pay/7"))});
    EXPECT_EQ(dialog->host(), QStringLiteral("pay.tellaro.test"));
    EXPECT_EQ(statusCalls(), 0u) << "none at opening";
    EXPECT_EQ(timers->nextDelay(), 15s);
    // Wall time set back an hour: the schedule runs on monotonic time.
    clock->advanceWall(-3'600'000'000LL);
    timers->advance(15s);
    // Both conditions matter: the request reaches the server before its answer has armed the next
    // timer. Advancing in between would move time with nothing scheduled.
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == 1u && timers->pendingCount() == 1u; }));
    EXPECT_EQ(timers->nextDelay(), 15s);
    // At 130 s the next interval is 45 s.
    timers->advance(115s);
    ASSERT_TRUE(waitUntil([&] { return timers->pendingCount() == 1u && timers->nextDelay() == 45s; }));
    // A timer armed at 590 s still fires, and none follows.
    timers->advance(460s);
    // Time is now 15 + 115 + 460 = 590 s, still inside the ten minutes, so one more 45 s timer is
    // armed. It fires at 635 s, past the limit, and must be the last.
    ASSERT_TRUE(waitUntil([&] { return timers->pendingCount() == 1u; }));
    ASSERT_EQ(timers->nextDelay(), 45s);
    const std::size_t before = statusCalls();
    timers->advance(45s);
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == before + 1; }));
    settleEvents();
    // Leaves real time for the last answer to arrive, so a timer armed by mistake would show up in
    // the count.
    spinEventLoop(50ms);
    EXPECT_EQ(timers->pendingCount(), 0u);
    EXPECT_TRUE(results.empty());
}

TEST_F(PaymentDialogTest, PressesWithinThreeSecondsSendOneRequestAndOneRequestIsShared) {
    auto& c = ready({{"is_paid", false}, {"status", {{"key", "pending"}, {"label", "x"}}}}, 400ms);
    open(c);
    // The 400 ms delay of the reply keeps a request open long enough for the later press and close
    // to meet it.
    awaitTask(dialog->check(true));
    EXPECT_EQ(statusCalls(), 1u);
    EXPECT_EQ(notice(), QStringLiteral("Le paiement n’est pas encore confirmé par la plateforme."));
    // Two seconds after the first press is still within the three-second window, so the second
    // press sends nothing.
    timers->advance(2s);
    awaitTask(dialog->check(true));
    EXPECT_EQ(statusCalls(), 1u);
    // Timer, press and close share one request.
    timers->advance(13s); // the 15 s timer fires and its check waits for the answer
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == 2u; }));
    // Held without waiting, so that close() runs while the timer's request and this press are both
    // unanswered. The total must stay at 2.
    auto pressed = dialog->check(true);
    awaitTask(dialog->close());
    awaitTask(std::move(pressed));
    EXPECT_EQ(statusCalls(), 2u);
    EXPECT_EQ(results, std::vector<QvoPaymentResult>{QvoPaymentResult::pending});
}

struct OutcomeRow {
    const char* name;
    bool paid;
    const char* key;
    int orderId;
    bool byClose;
    // Empty when the window must stay open without reporting anything.
    std::optional<QvoPaymentResult> result;
    const char* notice;
};

// Reuses the whole payment fixture and adds the row as parameter, so each row gets a fresh dialog
// and server.
class PaymentOutcome : public PaymentDialogTest, public testing::WithParamInterface<OutcomeRow> {};

TEST_P(PaymentOutcome, FollowsTheStatusAnswer) {
    const OutcomeRow& row = GetParam();
    auto& c = ready();
    // Replaces the pending answer routed by ready(), before the dialog can ask for it.
    answer({{"is_paid", row.paid}, {"status", {{"key", row.key}, {"label", "x"}}}}, 0ms, row.orderId);
    open(c);
    if (row.byClose) {
        awaitTask(dialog->close());
    } else {
        awaitTask(dialog->check(true));
    }
    if (row.result) {
        EXPECT_EQ(results, std::vector<QvoPaymentResult>{*row.result});
    } else {
        EXPECT_TRUE(results.empty());
    }
    EXPECT_EQ(notice().toStdString(), row.notice);
}

// The paid flag wins over the status key, so a paid order marked cancelled still reports paid. A
// failed order reports closed on a check but pending on close. An answer for order 8 is not
// accepted for order 7 even though it says paid: a check shows the notice and reports nothing,
// while closing reports pending.
INSTANTIATE_TEST_SUITE_P(
    Table, PaymentOutcome,
    testing::Values(OutcomeRow{"paidEvenCancelled", true, "cancelled", 7, false, QvoPaymentResult::paid, ""},
                    OutcomeRow{"failedOnACheck", false, "failed", 7, false, QvoPaymentResult::closed, ""},
                    OutcomeRow{"failedOnClose", false, "failed", 7, true, QvoPaymentResult::pending, ""},
                    OutcomeRow{"paidOnClose", true, "completed", 7, true, QvoPaymentResult::paid, ""},
                    OutcomeRow{"anotherOrder", true, "completed", 8, false, std::nullopt,
                               "La vérification est momentanément impossible. La facture reste en attente de "
                               "confirmation."},
                    OutcomeRow{"anotherOrderOnClose", true, "completed", 8, true, QvoPaymentResult::pending, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PaymentDialogTest, WithoutRuntimeTheStartTextShowsNoFolderStaysAndChecksStillWork) {
    // Must be set before open(), since the dialog looks for the runtime when it starts.
    runtime->installed = false;
    auto& c = ready();
    open(c);
    EXPECT_EQ(
        dialog->startError(),
        QStringLiteral("La fenêtre de paiement ne peut pas démarrer. Vérifiez que Microsoft Edge WebView2 Runtime "
                       "est installé sur ce PC. La facture reste dans votre historique."));
    EXPECT_EQ(QDir(path(QStringLiteral("tmp"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    // The status comes from the server and not from the page, so a check needs no view.
    awaitTask(dialog->check(true));
    EXPECT_EQ(notice(), QStringLiteral("Le paiement n’est pas encore confirmé par la plateforme."));
}

TEST_F(PaymentDialogTest, TheProfileFolderIsDeletedOnTheThirdTry) {
    auto& c = ready();
    open(c);
    ASSERT_TRUE(dialog->profileFolder());
    // Copied because the dialog is destroyed before the folder is looked at again.
    const QString folder = *dialog->profileFolder();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("tlr-payment-")));
    EXPECT_TRUE(QDir(folder).exists());
    folders->failures = 2;
    // The first try happens during destruction; the retries come 200 ms apart, at 200 and 400 ms.
    // They outlive the dialog, so they must depend on the shared timers and folder store and not
    // on the window.
    dialog.reset();
    EXPECT_EQ(folders->removals, 1);
    timers->advance(199ms);
    EXPECT_EQ(folders->removals, 1);
    timers->advance(1ms);
    EXPECT_EQ(folders->removals, 2);
    timers->advance(200ms);
    EXPECT_EQ(folders->removals, 3);
    EXPECT_FALSE(QDir(folder).exists());
    // A full second more shows that no fourth try follows a success.
    timers->advance(1s);
    EXPECT_EQ(folders->removals, 3);
}

TEST_F(PaymentDialogTest, TheViewIsKeptOnPaymentPagesAndAReturnPageOfTheSiteChecks) {
    auto& c = ready();
    open(c);
    FakeView& view = *runtime->last;
    // The same address is allowed with false and refused with true, and the notice appears only
    // for the refusal.
    EXPECT_TRUE(view.events.navigation(QUrl(QStringLiteral("about:blank")), false));
    EXPECT_TRUE(notice().isEmpty());
    EXPECT_FALSE(view.events.navigation(QUrl(QStringLiteral("about:blank")), true));
    EXPECT_EQ(notice(),
              QStringLiteral("Cette redirection n’est pas une page de paiement sécurisée. Vérifiez le paiement "
                             "ou fermez cette fenêtre."));
    EXPECT_FALSE(view.events.navigation(QUrl(QStringLiteral("https://shop.tellaro.test/checkout/order-pay/7")), true));
    view.events.newWindow(QUrl(QStringLiteral("http://pay.tellaro.test/x")));
    // The single entry is the payment page loaded at opening: the plain http window was dropped.
    // The https one below is loaded into the same view instead.
    EXPECT_EQ(view.loads.size(), 1u);
    view.events.newWindow(QUrl(QStringLiteral("https://pay.tellaro.test/step2")));
    ASSERT_EQ(view.loads.size(), 2u);
    EXPECT_EQ(view.loads.back(), QUrl(QStringLiteral("https://pay.tellaro.test/step2")));
    view.events.loadStarted(QUrl(QStringLiteral("https://shop.tellaro.test/checkout/")));
    EXPECT_EQ(view.stops, 1);

    view.events.loadFinished(QUrl(QStringLiteral("https://pay.tellaro.test/checkout/order-received/7/")));
    spinEventLoop(50ms);
    EXPECT_EQ(statusCalls(), 0u) << "a return page elsewhere than on the site checks nothing";
    view.events.loadFinished(QUrl(QStringLiteral("https://shop.tellaro.test/checkout/order-received/7/")));
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == 1u; }));
    EXPECT_EQ(dialog->host(), QStringLiteral("shop.tellaro.test"));

    // The opener's binding ends: the window hands over pending.
    valid = false;
    // The dialog rereads the validity callback when the controller notifies, so the result is
    // expected at once, without waiting for the open check.
    c.notifyListeners();
    EXPECT_EQ(results, std::vector<QvoPaymentResult>{QvoPaymentResult::pending});
}

} // namespace
