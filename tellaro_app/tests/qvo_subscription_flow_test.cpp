// The subscription flow over a scripted opener and the fake store server's checkout.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/workspace/finance/qvo_subscription_flow.h"
#include "tlr_contracts/qvo_subscription_data.h"

#include <map>

#include <QCheckBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tlr;
using namespace tlr::test;

namespace {

// One revision for both the plan and the order answers, 64 characters long, so a test that goes
// from the plan to an order sees the same value throughout.
const std::string kRevision(64, 'b');

// Leaves out the "icon" key, which the icon test adds by hand to two of its three methods. With
// `available` false the method is still listed, but its radio button is disabled and the
// preselection passes over it.
json method(const char* id, bool available = true) {
    return {{"id", id}, {"title", std::string("Méthode ") + id}, {"description", ""}, {"available", available}};
}

// `price` fills both the amount and its display text, so a test picks a free plan with "0.00" and
// a paid one with "5000.00" and changes nothing else.
json planAnswer(const char* price) {
    return {{"vendor_id", 5},
            {"revision", kRevision},
            {"expires_at", 99},
            {"pack",
             {{"id", 3},
              {"title", "Pro"},
              {"price", price},
              {"currency", "XOF"},
              {"price_text", price},
              {"is_recurring", false},
              {"validity_days", 30},
              {"product_limit", nullptr},
              {"description", ""},
              {"is_current", false},
              {"image", ""},
              {"platform_url", ""},
              {"features", json::array()}}}};
}

json orderAnswer(std::int64_t id, json methods = json::array({method("orange"), method("wave")}),
                 std::string locked = "") {
    json order = {{"id", id},
                  {"number", "SO-" + std::to_string(id)},
                  {"pack_id", 3},
                  {"total", "5000.00"},
                  {"currency", "XOF"},
                  {"total_text", "5 000"},
                  {"is_paid", false},
                  {"can_pay", true},
                  {"can_cancel", true},
                  {"payment_methods", std::move(methods)},
                  {"pack", nullptr},
                  {"status", {{"key", "pending"}, {"label", "En attente"}}},
                  {"date", {{"display", "01/01/2027"}}},
                  {"validity", {{"display", "31/01/2027"}}}};
    // Without a locked method the key is absent from the order, not present with an empty value.
    if (!locked.empty()) {
        order["payment_method"] = locked;
    }
    return {{"vendor_id", 5}, {"order", order}, {"revision", kRevision}, {"expires_at", 99}};
}

// The token is the contract's prefix followed by 24 letters. The free plan test expects 32
// characters in the request, so the prefix has to count 8; changing either part breaks that check.
json checkoutAnswer(json methods) {
    return {{"vendor_id", 5},
            {"token", std::string(qvoCheckoutTokenPrefix) + "ABCDEFGHIJKLMNOPQRSTUVWX"},
            {"billing", {{"company", "Boutique Awa"}, {"city", "Ouagadougou"}}},
            {"payment_methods", std::move(methods)}};
}

// What the flow asked and what it gets back. `reads` and `sends` are logs in call order; `answers`
// is looked up by read name and can serve the same name many times, while `receipts` is a queue in
// which each send uses up one entry.
struct Script {
    std::vector<std::pair<QString, QList<QPair<QString, QString>>>> reads;
    std::vector<std::pair<QString, json>> sends;
    std::map<QString, json> answers;
    std::vector<json> receipts;
};

// The name and query are taken by value because a coroutine's frame keeps its own copies, where
// references could dangle after a suspension. The script stays a pointer so that the test sees the
// log, and it must outlive the task.
QCoro::Task<json> scriptedRead(Script* script, QString name, QList<QPair<QString, QString>> query) {
    script->reads.emplace_back(name, query);
    // The read is logged before this lookup, so a name without a scripted answer still appears in
    // `reads`; at() then throws, and the exception reaches whoever awaits the task.
    json answer = script->answers.at(name);
    co_return answer;
}

// Takes the receipts first in, first out. Once the queue is empty, a send is answered with a bare
// "applied" state, so a test only scripts the receipts whose content matters to it.
QCoro::Task<json> scriptedSend(Script* script, QString action, json request) {
    script->sends.emplace_back(action, request);
    json receipt = script->receipts.empty() ? json{{"state", "applied"}} : script->receipts.front();
    if (!script->receipts.empty()) {
        script->receipts.erase(script->receipts.begin());
    }
    co_return receipt;
}

// A machine without the web view runtime: the payment window shows its start text.
class MissingRuntime final : public WebViewRuntime {
public:
    std::optional<QString> version() const override { return std::nullopt; }
    // With no view to create, the payment window reports a start error, yet its status check
    // through the store server still works; the payment test depends on both.
    std::unique_ptr<PaymentWebView> create(const QString&, PaymentWebView::Events, QWidget*) override {
        return nullptr;
    }
};

// Runs the real flow and controller, with the opener's reads and sends replaced by the script.
// Checkouts and payment status still go through the controller to the fake server, which is why
// they are set with routes and not in `script`.
class SubscriptionFlowTest : public ControllerTest {
protected:
    // The flow holds the controller by reference and its callbacks point into this fixture, so it
    // has to go before the base class takes its part down.
    void TearDown() override {
        flow.reset();
        ControllerTest::TearDown();
    }
    // Script the first answer before calling this: the flow reads "order" when given an id and
    // "pack" otherwise, and the call returns only once that read is over. The reference is good
    // until the next open() or TearDown().
    QvoSubscriptionFlow& open(std::optional<std::int64_t> orderId = std::nullopt) {
        // Tests that route a checkout sign in beforehand, because the route needs the running
        // server; the others leave the sign-in to this line.
        auto& c = controller ? *controller : startSignedIn();
        StoreControllerTestAccess::setBootstrap(c, {{"platform_shop", {{"site_url", "https://shop.tellaro.test/"}}}});
        QvoSubscriptionOpener opener;
        // Reads the member at each call instead of copying it, so a test can set `valid` to false
        // after the flow is open.
        opener.valid = [this] {
            return valid;
        };
        opener.canWrite = [] {
            return true;
        };
        Script* s = &script;
        // The lambda is not a coroutine itself; it hands the pointer to one as an argument. A
        // coroutine lambda would reach `s` through its closure, which may be gone by the time the
        // task resumes.
        opener.read = [s](QString name, QList<QPair<QString, QString>> query) {
            return scriptedRead(s, std::move(name), std::move(query));
        };
        opener.send = [s](QString action, json request) {
            return scriptedSend(s, std::move(action), std::move(request));
        };
        opener.payment.runtime = std::make_shared<MissingRuntime>();
        opener.payment.folders = std::make_shared<TempFolders>(path());
        // Three outcomes: no value while the picture is still awaited, a filled image once it has
        // come, and a null QImage when it could not be loaded. Each call is logged, repeats
        // included.
        opener.picture = [this](const QString& link) -> std::optional<QImage> {
            askedPictures.push_back(link);
            const auto found = pictures.find(link);
            return found == pictures.end() ? std::nullopt : std::optional<QImage>(found->second);
        };
        opener.pictures = &notifier;
        // The 3 comes back as `pack_id` in the first read when there is no order id, and matches
        // the pack id in the scripted answers.
        flow = std::make_unique<QvoSubscriptionFlow>(c, 3, orderId, false, std::move(opener));
        flow->show();
        // EXPECT and not ASSERT, since a fatal assertion returns void and would not compile in a
        // function that returns a reference. After a time-out the test therefore goes on with a
        // flow that is still busy.
        EXPECT_TRUE(waitUntil([&] { return !flow->busy(); }));
        return *flow;
    }
    // Gives null when no child has that name and type, so tests that dereference the result
    // directly rely on the widget being there.
    template <typename T> T* find(const char* name) { return flow->findChild<T*>(QString::fromLatin1(name)); }
    // `delay` holds the reply back, which keeps the flow busy long enough for a test to act in the
    // meantime.
    void checkoutReturns(json methods, std::chrono::milliseconds delay = 0ms) {
        server->route("POST", "/integrations/solbury/workspace/subscription-checkout",
                      Reply::ok(checkoutAnswer(std::move(methods))).delayed(delay));
    }
    // Counts over the server's whole request log, so the figure is a total since the server
    // started and not since the last step.
    std::size_t checkouts() const {
        std::size_t n = 0;
        for (const auto& r : server->requests()) {
            n += r.path == "/integrations/solbury/workspace/subscription-checkout" ? 1 : 0;
        }
        return n;
    }

    Script script;
    bool valid = true;
    // The page's pictures: none until the test puts one in and tells the notifier.
    std::map<QString, QImage> pictures;
    std::vector<QString> askedPictures;
    QvoPictureNotifier notifier;
    // Declared last so that it is destroyed first among these members: its callbacks use `script`,
    // `valid`, the pictures and the notifier.
    std::unique_ptr<QvoSubscriptionFlow> flow;
};

TEST_F(SubscriptionFlowTest, AnOrderIdReadsOnlyTheOrder) {
    script.answers[QStringLiteral("order")] = orderAnswer(42);
    auto& f = open(42);
    // Exactly one read shows that the plan is not fetched as well; no "pack" answer is scripted
    // here either.
    ASSERT_EQ(script.reads.size(), 1u);
    EXPECT_EQ(script.reads[0].first, QStringLiteral("order"));
    EXPECT_EQ(script.reads[0].second,
              (QList<QPair<QString, QString>>{{QStringLiteral("order_id"), QStringLiteral("42")}}));
    EXPECT_EQ(f.stage(), QStringLiteral("order"));
    EXPECT_EQ(find<QLabel>("flow-title")->text(), QStringLiteral("Commande d’abonnement SO-42"));
    // The total as the marketplace writes it, in its own currency.
    EXPECT_EQ(find<QLabel>("flow-row-total")->text(), QStringLiteral("5000.00 XOF"));
}

TEST_F(SubscriptionFlowTest, AFreePlanCreatesWithoutMethodAndTheBackStepDropsTheCheckout) {
    startSignedIn();
    script.answers[QStringLiteral("pack")] = planAnswer("0.00");
    script.answers[QStringLiteral("order")] = orderAnswer(12);
    checkoutReturns(json::array());
    auto& f = open();
    EXPECT_EQ(script.reads[0].second,
              (QList<QPair<QString, QString>>{{QStringLiteral("pack_id"), QStringLiteral("3")}}));
    awaitTask(f.prepare());
    ASSERT_EQ(f.stage(), QStringLiteral("prepare")) << f.message().value_or(QString()).toStdString();
    EXPECT_TRUE(f.checkout());
    EXPECT_TRUE(find<QPushButton>("flow-create")->isEnabled());
    // Back to the plan: the token goes, and choosing again asks for a new checkout.
    f.backToPlan();
    EXPECT_FALSE(f.checkout());
    awaitTask(f.prepare());
    // One checkout for each prepare(): the second could not have reused the first token, which
    // backToPlan() dropped.
    EXPECT_EQ(checkouts(), 2u);
    // The id in the receipt leads the flow to the order it has just created, so the "order" answer
    // had to be scripted before create().
    script.receipts = {{{"state", "applied"}, {"data", {{"order_id", 12}}}}};
    awaitTask(f.create());
    ASSERT_EQ(script.sends.size(), 1u);
    EXPECT_EQ(script.sends[0].first, QStringLiteral("subscription.create"));
    EXPECT_EQ(script.sends[0].second.at("payment_method"), "");
    EXPECT_EQ(script.sends[0].second.at("purpose"), "subscribe");
    EXPECT_EQ(script.sends[0].second.at("token").get<std::string>().size(), 32u);
    EXPECT_EQ(f.stage(), QStringLiteral("order"));
    EXPECT_FALSE(f.checkout());
}

TEST_F(SubscriptionFlowTest, AnUnavailableFirstMethodPreselectsTheSecond) {
    startSignedIn();
    script.answers[QStringLiteral("pack")] = planAnswer("5000.00");
    checkoutReturns(json::array({method("orange", false), method("wave")}));
    auto& f = open();
    awaitTask(f.prepare());
    // Orange comes first but is unavailable, so the choice falls on wave, the first method that
    // can be used.
    EXPECT_EQ(f.paymentMethod(), QStringLiteral("wave"));
    EXPECT_FALSE(find<QRadioButton>("flow-method-orange")->isEnabled());
    EXPECT_TRUE(find<QRadioButton>("flow-method-wave")->isChecked());
    EXPECT_TRUE(find<QPushButton>("flow-create")->isEnabled());
    // A receipt neither applied nor with a message leaves the check text.
    script.receipts = {{{"state", "pending"}}};
    awaitTask(f.create());
    EXPECT_EQ(f.message(), QStringLiteral("Résultat à vérifier sur le site avant toute nouvelle demande."));
    EXPECT_EQ(f.stage(), QStringLiteral("prepare"));
}

TEST_F(SubscriptionFlowTest, AMethodShowsItsOwnIconOnceItArrivesAndTheWalletWithoutOne) {
    startSignedIn();
    script.answers[QStringLiteral("pack")] = planAnswer("5000.00");
    const std::string orangeIcon = "https://shop.tellaro.test/icons/orange.png";
    const std::string waveIcon = "https://shop.tellaro.test/icons/wave.png";
    json orange = method("orange");
    orange["icon"] = orangeIcon;
    json wave = method("wave");
    wave["icon"] = waveIcon;
    checkoutReturns(json::array({orange, wave, method("cash")}));
    auto& f = open();
    awaitTask(f.prepare());
    // A property that was not set reads as false, so this covers both an icon still awaited and a
    // method that has none.
    const auto loaded = [this](const char* name) {
        return find<QRadioButton>(name)->property("iconLoaded").toBool();
    };
    // Checked first because `loaded` dereferences the button it finds.
    ASSERT_NE(find<QRadioButton>("flow-method-cash"), nullptr);
    EXPECT_FALSE(loaded("flow-method-orange")) << "the wallet while the icon comes";
    EXPECT_NE(std::find(askedPictures.begin(), askedPictures.end(), QString::fromStdString(orangeIcon)),
              askedPictures.end());
    for (const QString& link : askedPictures) {
        EXPECT_TRUE(link == QString::fromStdString(orangeIcon) || link == QString::fromStdString(waveIcon))
            << "a method without icon asks for nothing: " << link.toStdString();
    }
    // The orange icon arrives, the wave one cannot be loaded.
    QImage icon(96, 64, QImage::Format_RGB32);
    icon.fill(Qt::darkYellow);
    // Both entries go in before the signal, because the flow asks for its pictures again when the
    // notifier fires.
    pictures[QString::fromStdString(orangeIcon)] = icon;
    pictures[QString::fromStdString(waveIcon)] = QImage();
    Q_EMIT notifier.arrived();
    settleEvents();
    EXPECT_TRUE(loaded("flow-method-orange"));
    // The 96 x 64 picture is shown at 48 x 32: half the size, with its 3:2 shape kept instead of
    // being forced into a square.
    EXPECT_EQ(find<QRadioButton>("flow-method-orange")->iconSize(), QSize(48, 32));
    EXPECT_FALSE(loaded("flow-method-wave"));
    EXPECT_FALSE(loaded("flow-method-cash"));
}

// The payment methods are round choices: one is chosen, and choosing another leaves the first.
TEST_F(SubscriptionFlowTest, ThePaymentMethodsAreOneChoiceAtATime) {
    startSignedIn();
    script.answers[QStringLiteral("pack")] = planAnswer("5000.00");
    checkoutReturns(json::array({method("orange"), method("wave"), method("cash")}));
    auto& f = open();
    awaitTask(f.prepare());
    const char* names[] = {"orange", "wave", "cash"};
    EXPECT_EQ(f.paymentMethod(), QStringLiteral("orange")) << "the first method is chosen";
    // Starts with cash because orange is already chosen; in this order each click changes the
    // choice, the last one back to orange.
    for (const char* chosen : {"cash", "wave", "orange"}) {
        find<QRadioButton>((std::string("flow-method-") + chosen).c_str())->click();
        EXPECT_EQ(f.paymentMethod(), QString::fromLatin1(chosen));
        for (const char* name : names) {
            auto* button = find<QRadioButton>((std::string("flow-method-") + name).c_str());
            ASSERT_NE(button, nullptr) << name;
            EXPECT_EQ(button->isChecked(), std::string(name) == chosen) << "after " << chosen << ": " << name;
        }
    }
    // Searches by the common button class, so a check box given one of these names would be found
    // and fail the cast.
    for (auto* box : flow->findChildren<QAbstractButton*>()) {
        if (box->objectName().startsWith(QLatin1String("flow-method-"))) {
            EXPECT_NE(qobject_cast<QRadioButton*>(box), nullptr) << box->objectName().toStdString();
        }
    }
}

TEST_F(SubscriptionFlowTest, ALockedMethodDisablesTheOthersAndASettledStartRereadsTheOrder) {
    script.answers[QStringLiteral("order")] = orderAnswer(7, json::array({method("orange"), method("wave")}), "wave");
    auto& f = open(7);
    EXPECT_EQ(f.paymentMethod(), QStringLiteral("wave"));
    // Both methods are available in the answer, so it is the order's lock on wave that disables
    // orange.
    EXPECT_FALSE(find<QRadioButton>("flow-method-orange")->isEnabled());
    EXPECT_TRUE(find<QRadioButton>("flow-method-wave")->isEnabled());
    script.receipts = {{{"state", "applied"}, {"payment", {{"url", ""}}}, {"data", {{"is_paid", true}}}}};
    awaitTask(f.act());
    ASSERT_EQ(script.sends.size(), 1u);
    EXPECT_EQ(script.sends[0].first, QStringLiteral("subscription.start"));
    EXPECT_EQ(script.sends[0].second.at("payment_method"), "wave");
    EXPECT_EQ(f.notice(), QStringLiteral("Paiement confirmé par la plateforme."));
    // The first read came from open(), the second from act() fetching the order again after the
    // confirmed payment.
    EXPECT_EQ(script.reads.size(), 2u);
    EXPECT_EQ(find<QLabel>("flow-notice")->text(), QStringLiteral("Paiement confirmé par la plateforme."));
}

TEST_F(SubscriptionFlowTest, APaymentPageTurnsTheFlowIntoThePaymentWindow) {
    script.answers[QStringLiteral("order")] = orderAnswer(7);
    auto& f = open(7);
    script.receipts = {{{"state", "applied"},
                        {"payment",
                         {{"mode", "direct"},
                          {"order_id", 8},
                          {"url", "https://pay.tellaro.test/pay/8"},
                          {"forbidden_urls", json::array({"https://shop.tellaro.test/checkout"})}}}}};
    // The receipt names order 8 while the flow shows order 7, so the payment page is refused and
    // the flow stays on the order, ready for another try.
    awaitTask(f.act());
    EXPECT_EQ(f.message(), QStringLiteral("La confirmation ne correspond pas à cette facture."));
    EXPECT_EQ(f.stage(), QStringLiteral("order"));

    script.receipts = {{{"state", "applied"},
                        {"payment",
                         {{"mode", "direct"},
                          {"order_id", 7},
                          {"url", "https://pay.tellaro.test/pay/7"},
                          {"forbidden_urls", json::array({"https://shop.tellaro.test/checkout"})}}}}};
    server->route("GET", "/integrations/solbury/workspace/subscription-payment-status",
                  Reply::ok({{"vendor_id", 5},
                             {"order_id", 7},
                             {"is_paid", true},
                             {"status", {{"key", "completed"}, {"label", "Payée"}}}}));
    awaitTask(f.act());
    ASSERT_EQ(f.stage(), QStringLiteral("payment")) << f.message().value_or(QString()).toStdString();
    ASSERT_TRUE(f.paymentWindow());
    EXPECT_TRUE(f.paymentWindow()->startError().has_value());
    std::optional<QvoPaymentResult> result;
    QObject::connect(&f, &QvoSubscriptionFlow::finishedWith, &f,
                     [&](std::optional<QvoPaymentResult> r) { result = r; });
    // The routed status says order 7 is paid, so this check ends the flow with `paid` although no
    // web view ever opened.
    awaitTask(f.paymentWindow()->check(true));
    ASSERT_TRUE(waitUntil([&] { return f.finished(); }));
    EXPECT_EQ(result, QvoPaymentResult::paid);
}

TEST_F(SubscriptionFlowTest, EscapeWhileBusyDoesNothingAndAServerChangeClosesWithoutResult) {
    startSignedIn();
    script.answers[QStringLiteral("pack")] = planAnswer("5000.00");
    checkoutReturns(json::array({method("orange")}), 500ms);
    auto& f = open();
    // Kept without awaiting: the task runs up to its first suspension at once, so the flow is
    // already busy on the next line, and the 500 ms reply leaves time for the Escape key.
    auto preparing = f.prepare();
    ASSERT_TRUE(f.busy());
    pressKey(&f, Qt::Key_Escape);
    EXPECT_FALSE(f.finished());
    awaitTask(std::move(preparing));
    EXPECT_FALSE(f.finished());
    EXPECT_EQ(f.stage(), QStringLiteral("prepare"));

    std::vector<std::optional<QvoPaymentResult>> results;
    QObject::connect(&f, &QvoSubscriptionFlow::finishedWith, &f,
                     [&](std::optional<QvoPaymentResult> r) { results.push_back(r); });
    valid = false;
    // The flow asks `valid` again when the controller notifies and closes within this call, so the
    // checks below need no wait.
    controller->notifyListeners();
    EXPECT_TRUE(f.finished());
    // Exactly one signal, carrying no value: a close forced by the server change is told apart
    // from a payment result.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].has_value());
    EXPECT_FALSE(f.checkout()) << "the checkout is emptied when the dialog closes";
}

} // namespace
