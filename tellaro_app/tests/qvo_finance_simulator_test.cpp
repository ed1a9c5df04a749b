// The finance screens against the store simulator process, signed in as "awa": a withdrawal whose reply is lost
// after the simulator applied it blocks writes until a refresh, which lists it once with the balance moved once;
// an undecided one settles from its pending card; the withdrawal code is reset with the code the simulator
// prints in place of the e-mail, and nothing typed, e-mailed or handed back reaches a log line; the payout and
// social saves apply; both history tabs page. Screenshots go to artifacts/finance.

#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "widget_input.h"

#include "tellaro_app/workspace/finance/qvo_finance_screen.h"
#include "tellaro_app/workspace/finance/qvo_pin_dialog.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/fault_proxy.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_domain/std_regex.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for the confirmation boxes: it answers yes at once, so a save or withdrawal started by
// a click runs on without a second click from the test.
class AnsweringFinanceDialogs : public QvoFinanceDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        asked.push_back(text);
        co_return true;
    }
    // The questions asked so far, in order. A test clears it before an action and then counts what
    // that action asked.
    std::vector<QString> asked;
};

// The category starts with "tlr.", so the rule "tlr.*=true" set in the log test lets its debug
// line through.
Q_LOGGING_CATEGORY(lcFinanceTest, "tlr.test.finance")

// Everything the process logs while a test runs: every category's lines, through Qt's message handler.
struct CapturedLog {
    // The mutex and the text are function-local statics because a Qt message handler is a plain
    // function pointer and can carry no state of its own. Code that touches text() holds mutex()
    // while it does.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
    // Takes the lock itself, and std::mutex is not recursive: logging while holding mutex() on the
    // same thread would hang. A line is stored as "category: message", which the marker check in
    // the log test relies on.
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
        std::lock_guard lock(mutex());
        text() +=
            std::string(context.category != nullptr ? context.category : "") + ": " + message.toStdString() + "\n";
    }
};

// Drives the real controller and screens against a simulator process. A test starts a
// SimulatorRun, calls signIn(), then open() for one feature, acts through the widgets and calls
// settle() before it reads the screen's state.
class FinanceAgainstTheSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        // The screen goes before its host. Deleting a child takes it out of its parent, so the
        // host does not delete it again, and the QPointer turns null.
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        // Language and layout direction are global to the process, so both are put back for the
        // next test, whatever this one selected.
        AppStrings::select(AppLanguage::fr);
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    // Initialises, pairs and logs in, in that order. With no url the register talks to the
    // simulator directly; passing a proxy's address sends its traffic through the proxy instead.
    StoreController& signIn(SimulatorRun& simulator, const QString& url = {}) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                         url.isEmpty() ? simulator.url() : url));
        awaitTask(c.login(QStringLiteral("awa"), QString::fromStdString(password(simulator, "awa"))));
        EXPECT_TRUE(c.session());
        return c;
    }
    // Looks the password up by user name in the employee list the simulator publishes, so no test
    // has to hard-code it. An unknown name gives an empty string.
    static std::string password(SimulatorRun& simulator, const std::string& username) {
        for (const auto& e : simulator.info().at("employees")) {
            if (e.at("username") == username) {
                return e.at("password").get<std::string>();
            }
        }
        return {};
    }
    // Reads one of the simulator's published demo values. A missing key, or a value that is not a
    // string, throws instead of handing the test a wrong secret.
    static std::string demo(SimulatorRun& simulator, const char* key) {
        return simulator.info().at("finance_demo").at(key).get<std::string>();
    }
    // Builds a fresh host and screen for one feature and returns once it has settled. The previous
    // screen is destroyed first, so a reference returned by an earlier call must not be used after
    // the next one.
    QvoFinanceScreen& open(StoreController& c, const std::string& feature) {
        delete screen.data();
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        QvoFinanceScreenServices services;
        services.dialogs = dialogs;
        // The dialog is shown with show(), not run modally, so control comes back to the test,
        // which then fills it in through the stored pointer.
        services.showWithdraw = [this](QvoWithdrawDialog* dialog) {
            withdrawal = dialog;
            dialog->show();
        };
        services.showPin = [this](QvoPinDialog* dialog) {
            pinDialog = dialog;
            dialog->show();
        };
        services.showDetails = [](const json&, bool) {
        };
        screen = new QvoFinanceScreen(c, feature, host.get(), services);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Waits up to 20 seconds until the screen has started and is neither loading, saving nor
    // fetching a page. A failed ASSERT only leaves this function; the caller carries on, with the
    // failure recorded.
    void settle() {
        ASSERT_TRUE(waitUntil(
            [this] { return screen->started() && !screen->loading() && !screen->saving() && !screen->pageLoading(); },
            20s));
        spinEventLoop(20ms);
        // The frame rebuilds by replacing its widgets: the replaced ones go before anything is looked up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Searches the host again at each call, since a rebuild replaces the widgets and an older
    // pointer may be gone. Gives null when there is no such button.
    QPushButton* button(const char* name) const { return host->findChild<QPushButton*>(QString::fromLatin1(name)); }
    // The balance the screen holds, not the one in the simulator: it moves only when the screen
    // takes in new data.
    double available() const { return screen->data()->at("wallet").at("available_balance").at("raw").get<double>(); }
    // Requests of the wallet summary with this display amount.
    std::size_t requestsOf(const std::string& formatted) const {
        std::size_t n = 0;
        for (const auto& item : screen->data()->at("requests").at("items")) {
            n += item.at("amount").at("formatted") == formatted ? 1 : 0;
        }
        return n;
    }
    // Compares the whole text with what each notice under the host reports as shown; a partial
    // match does not count.
    bool noticeShows(const QString& text) const {
        for (auto* notice : host->findChildren<QvoNotice*>()) {
            if (notice->shown() == text) {
                return true;
            }
        }
        return false;
    }
    // Saves under TLR_BINARY_DIR, or the temporary directory when that is unset. An image that
    // can't be written fails the test.
    void screenshot(QWidget* widget, const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath()))
                                .filePath(QStringLiteral("artifacts/finance"));
        QDir().mkpath(dir);
        EXPECT_TRUE(widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    // Types a withdrawal into the open dialog and sends it (the confirmation answers "Continuer").
    void sendWithdrawal(const QString& amount, const QString& code) {
        ASSERT_TRUE(waitUntil([this] { return !withdrawal.isNull() && withdrawal->isVisible(); }));
        withdrawal->findChild<QLineEdit*>(QStringLiteral("qvo-withdraw-amount"))->setText(amount);
        withdrawal->findChild<QLineEdit*>(QStringLiteral("qvo-withdraw-code"))->setText(code);
        withdrawal->findChild<QPushButton*>(QStringLiteral("qvo-withdraw-send"))->click();
        ASSERT_TRUE(waitUntil([this] { return withdrawal.isNull() || !withdrawal->isVisible(); }, 20s));
        settle();
    }
    // Fills the named fields of the current stage and submits. The names must belong to fields
    // that exist in the dialog, because the lookup result is used unchecked. It returns when the
    // dialog is idle or gone; whether the step succeeded is for the caller to check through
    // stage().
    void pinSubmit(std::initializer_list<std::pair<const char*, QString>> fields) {
        for (const auto& [name, value] : fields) {
            pinDialog->findChild<QLineEdit*>(QString::fromLatin1(name))->setText(value);
        }
        pinDialog->findChild<QPushButton*>(QStringLiteral("qvo-pin-submit"))->click();
        ASSERT_TRUE(waitUntil([this] { return pinDialog.isNull() || !pinDialog->busy(); }, 20s));
        spinEventLoop(20ms);
    }

    // One object serves each screen a test opens, so its questions add up across screens until
    // they are cleared.
    std::shared_ptr<AnsweringFinanceDialogs> dialogs = std::make_shared<AnsweringFinanceDialogs>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoFinanceScreen> screen;
    // The QPointers turn null by themselves when the dialog they watch is deleted, which the waits
    // above use as a sign that it closed.
    QPointer<QvoWithdrawDialog> withdrawal;
    QPointer<QvoPinDialog> pinDialog;
};

TEST_F(FinanceAgainstTheSimulatorTest, AWithdrawalWhoseReplyIsLostBlocksWritesUntilARefreshListsItOnce) {
    clientTimeouts = StoreClient::Timeouts{};
    // Shortened before signIn() creates the controller. The stalled call then gives up after 2
    // seconds, well inside the 20 seconds sendWithdrawal() waits for the dialog to close.
    clientTimeouts->solbury = 2'000ms;
    SimulatorRun simulator(path("simulator"));
    // Declared after the simulator, so it is destroyed before the process it forwards to.
    FaultProxy proxy(simulator.port());
    auto& c = signIn(simulator, QString::fromStdString(proxy.url()));
    auto& s = open(c, "wallet");
    ASSERT_TRUE(s.data()) << s.error().value_or(QString()).toStdString();
    const double before = available();
    ASSERT_TRUE(button("qvo-wallet-request")->isEnabled());
    button("qvo-wallet-request")->click();
    // The health check of the local server passes; the simulator applies the command and its reply is held
    // back until the register gives up.
    proxy.arm(FaultProxy::Fault::Stall, 1, FaultProxy::Requests::Any, 1);
    sendWithdrawal(QStringLiteral("15000,5"), QString::fromStdString(demo(simulator, "withdraw_pin")));
    // Shows that the reply really was held back; without this the checks below could be looking at
    // some other failure.
    ASSERT_EQ(proxy.faultsFired(), 1);
    // The fault is taken off before the refresh, which has to get through.
    proxy.arm(FaultProxy::Fault::None);
    // With the reply lost, the register can't tell whether money moved. It blocks writes and keeps
    // the old balance, and there is no pending card to settle from, so the refresh is the way out.
    EXPECT_TRUE(s.reviewNeeded());
    EXPECT_FALSE(s.canWrite());
    EXPECT_TRUE(s.message().has_value());
    EXPECT_TRUE(s.pending().empty());
    EXPECT_FALSE(button("qvo-wallet-request")->isEnabled());
    EXPECT_DOUBLE_EQ(available(), before);

    button("qvo-finance-refresh")->click();
    settle();
    EXPECT_FALSE(s.reviewNeeded());
    EXPECT_TRUE(s.canWrite());
    // The amount typed with a decimal comma, "15000,5", is 15000.5 and is listed as "15 000,50
    // FCFA". A withdrawal applied twice would move the balance by 30001 and give a count of 2.
    EXPECT_DOUBLE_EQ(available(), before - 15000.5);
    EXPECT_EQ(requestsOf("15 000,50 FCFA"), 1u);
    EXPECT_TRUE(button("qvo-wallet-request")->isEnabled());
}

TEST_F(FinanceAgainstTheSimulatorTest, AnUndecidedWithdrawalSettlesFromItsPendingCard) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--finance-undecided")});
    auto& c = signIn(simulator);
    auto& s = open(c, "wallet");
    const double before = available();
    // Calls the screen directly, without the dialog. False here means not confirmed, rather than
    // refused: the message points to the pending requests, and one entry is waiting there.
    EXPECT_FALSE(awaitTask(s.submitWithdrawal(
        {{"amount", "20000"}, {"method", "paypal"}, {"note", ""}, {"withdraw_pin", demo(simulator, "withdraw_pin")}})));
    settle();
    EXPECT_EQ(s.message(), QStringLiteral("Résultat à vérifier dans les demandes en attente."));
    ASSERT_EQ(s.pending().size(), 1u);
    // The pending entry has no "request" key, so the body just sent, with its withdraw_pin, is not
    // kept under that name.
    EXPECT_FALSE(s.pending()[0].contains("request"));
    EXPECT_FALSE(button("qvo-wallet-request")->isEnabled());
    ASSERT_NE(button("qvo-finance-dismiss"), nullptr);
    screenshot(host.get(), QStringLiteral("wallet-pending-fr"));

    button("qvo-finance-resume")->click();
    // settle() does not look at pending(), so this wait names it: the card has to be gone as well
    // as the saving and loading over.
    ASSERT_TRUE(waitUntil([&s] { return s.pending().empty() && !s.saving() && !s.loading(); }, 20s));
    settle();
    EXPECT_EQ(s.message(), QStringLiteral("Opération enregistrée."));
    // Resuming finishes the same withdrawal instead of making a second one: the balance drops by
    // 20000 once and the list holds one request of that amount.
    EXPECT_DOUBLE_EQ(available(), before - 20000);
    EXPECT_EQ(requestsOf("20 000 FCFA"), 1u);
    EXPECT_TRUE(s.canWrite());
}

TEST_F(FinanceAgainstTheSimulatorTest, ARefusalWithoutMessageAndAMissingGuardAreShown) {
    SimulatorRun simulator(path("simulator"),
                           {QStringLiteral("--finance-reject"), QStringLiteral("--finance-guard-off")});
    auto& c = signIn(simulator);
    auto& wallet = open(c, "wallet");
    // Without the guard the wallet still loads, but the screen says so in a notice and keeps the
    // request button disabled.
    EXPECT_FALSE(wallet.walletGuard());
    EXPECT_TRUE(noticeShows(QStringLiteral("La protection financière est indisponible. Aucun retrait créé.")));
    EXPECT_FALSE(button("qvo-wallet-request")->isEnabled());
    // This replaces the wallet screen, so the wallet reference above is dead from here on.
    auto& social = open(c, "social");
    ASSERT_TRUE(social.data());
    EXPECT_FALSE(awaitTask(social.command(QStringLiteral("social.save"),
                                          {{"revision", social.data()->at("revision")}, {"social", json::object()}})));
    settle();
    EXPECT_EQ(social.message(), QStringLiteral("Résultat à vérifier dans les demandes en attente."));
    EXPECT_TRUE(social.pending().empty());
}

// A withdrawal and a full reset of the withdrawal code: no log line holds the code, the vendor password, the
// e-mailed code or a reset token; each body the client sent was overwritten once its call ended; the dialogs
// keep nothing of their requests.
TEST_F(FinanceAgainstTheSimulatorTest, AWithdrawalAndACodeResetLeaveNoSecretInTheLogs) {
    SimulatorRun simulator(path("simulator"), {}, true);
    auto& c = signIn(simulator);
    const std::string code = demo(simulator, "withdraw_pin");
    const std::string vendorPassword = demo(simulator, "vendor_password");

    std::vector<std::pair<qsizetype, bool>> wiped;
    StoreClient::setSentBodyWipedHookForTests([&wiped](const QByteArray& buffer, const std::optional<json>&) {
        // Notes the size along with the all-zero result, because all_of is true for an empty
        // buffer and would prove nothing on its own.
        wiped.emplace_back(buffer.size(), std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == 0; }));
    });
    {
        // The lock ends with this block, before the marker line is logged; the handler takes the
        // same mutex and would hang if it were still held. Emptying the text also drops whatever
        // an earlier capture left.
        std::lock_guard lock(CapturedLog::mutex());
        CapturedLog::text().clear();
    }
    // Switches on the debug lines too, so the search below covers the most detailed output of the
    // tlr categories.
    QLoggingCategory::setFilterRules(QStringLiteral("tlr.*=true"));
    const QtMessageHandler previous = qInstallMessageHandler(&CapturedLog::handler);
    // A marker that must turn up in the captured text. The later checks look for things that are
    // absent, and they would pass on an empty log if the capture did not work.
    qCDebug(lcFinanceTest) << "capture on";

    auto& s = open(c, "wallet");
    const double before = available();
    button("qvo-wallet-request")->click();
    ASSERT_TRUE(waitUntil([this] { return !withdrawal.isNull() && withdrawal->isVisible(); }));
    withdrawal->findChild<QLineEdit*>(QStringLiteral("qvo-withdraw-amount"))->setText(QStringLiteral("7500"));
    withdrawal->findChild<QPlainTextEdit*>(QStringLiteral("qvo-withdraw-note"))->setPlainText(QStringLiteral("Loyer"));
    screenshot(withdrawal, QStringLiteral("withdraw-dialog-fr"));
    // A second pointer to this very dialog, so the check after sending still looks at it even if
    // the member has come to hold another one.
    const QPointer<QvoWithdrawDialog> sent = withdrawal;
    sendWithdrawal(QStringLiteral("7500"), QString::fromStdString(code));
    EXPECT_TRUE(sent.isNull() || sent->request().empty());
    EXPECT_EQ(s.message(), QStringLiteral("Opération enregistrée."));
    EXPECT_DOUBLE_EQ(available(), before - 7500);

    // The code is managed from the payment settings.
    auto& p = open(c, "payment");
    ASSERT_NE(button("qvo-finance-pin"), nullptr);
    button("qvo-finance-pin")->click();
    ASSERT_TRUE(waitUntil([this] { return !pinDialog.isNull() && pinDialog->isVisible(); }));
    screenshot(pinDialog, QStringLiteral("pin-save-fr"));
    // The reset takes three submits: the vendor password leads to "verify", the e-mailed code
    // leads to "complete", and the new code typed twice closes the dialog.
    pinDialog->findChild<QPushButton*>(QStringLiteral("qvo-pin-forgot"))->click();
    pinSubmit({{"qvo-pin-password", QString::fromStdString(vendorPassword)}});
    ASSERT_EQ(pinDialog->stage(), QStringLiteral("verify")) << pinDialog->message().value_or(QString()).toStdString();
    // The body that carried the password is already empty while the dialog stays open for the next
    // step.
    EXPECT_TRUE(pinDialog->body().empty());
    screenshot(pinDialog, QStringLiteral("pin-verify-fr"));
    // Read only after the password step has succeeded, and checked to be an object before its code
    // is used.
    const json email = simulator.printed("email");
    ASSERT_TRUE(email.is_object());
    const std::string otp = email.at("code").get<std::string>();
    pinSubmit({{"qvo-pin-otp", QString::fromStdString(otp)}});
    ASSERT_EQ(pinDialog->stage(), QStringLiteral("complete")) << pinDialog->message().value_or(QString()).toStdString();
    EXPECT_TRUE(pinDialog->body().empty());
    screenshot(pinDialog, QStringLiteral("pin-complete-fr"));
    // Picks a code that differs from the current one: "2468" becomes "1357", and any other becomes
    // "2468". The reset is then a real change, and the log is searched for two different numbers.
    const QString newCode = QString::fromStdString(code == "2468" ? "1357" : "2468");
    pinSubmit({{"qvo-pin-new", newCode}, {"qvo-pin-confirmation", newCode}});
    // The new code is sent from the dialog but reported by the screen, so the wait covers both the
    // dialog closing and the screen's loading.
    ASSERT_TRUE(waitUntil([this, &p] { return (pinDialog.isNull() || !pinDialog->isVisible()) && !p.loading(); }, 20s));
    settle();
    EXPECT_EQ(p.message(), QStringLiteral("Code de retrait enregistré."));

    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    StoreClient::setSentBodyWipedHookForTests({});

    std::string log;
    {
        std::lock_guard lock(CapturedLog::mutex());
        log = CapturedLog::text();
    }
    ASSERT_NE(log.find("tlr.test.finance: capture on"), std::string::npos) << log;
    EXPECT_EQ(log.find(vendorPassword), std::string::npos) << "a log line holds the vendor password";
    for (const std::string& digits : {code, otp, newCode.toStdString()}) {
        // The code must stand alone between non-digits to count. "pin: 2468," matches, while
        // 1246800 does not, so a longer number that happens to contain the digits raises no false
        // alarm.
        EXPECT_FALSE(std::regex_search(log, std::regex("(^|[^0-9])" + digits + "([^0-9]|$)")))
            << "a log line holds a typed or e-mailed code";
    }
    // A reset token is a long run of the URL-safe alphabet; no such run may appear.
    EXPECT_FALSE(std::regex_search(log, std::regex("[A-Za-z0-9_-]{40,}"))) << log;
    // The command, the three code steps and the pending reads' neighbours: every body was overwritten.
    EXPECT_GE(wiped.size(), 4u);
    for (const auto& [size, zero] : wiped) {
        EXPECT_GT(size, 0);
        EXPECT_TRUE(zero);
    }
}

TEST_F(FinanceAgainstTheSimulatorTest, PayoutAndSocialSavesApplyAndBothHistoryTabsPage) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);

    // Both saves go through the editor, as the owner would type them.
    auto& payment = open(c, "payment");
    ASSERT_TRUE(payment.data()) << payment.error().value_or(QString()).toStdString();
    const std::string number = payment.data()->at("methods").at("bank").at("values").at("ac_number");
    auto* account = host->findChild<QLineEdit*>(QStringLiteral("qvo-finance-bank.ac_number"));
    ASSERT_NE(account, nullptr);
    account->setFocus();
    account->end(false);
    // One key at the end of the loaded number: a stored 123 has to come back from the save as
    // 1239.
    typeText(account, QStringLiteral("9"));
    dialogs->asked.clear();
    button("qvo-finance-save")->click();
    ASSERT_TRUE(waitUntil([&payment] { return !payment.saving() && !payment.loading(); }, 20s));
    settle();
    // A payout change asks for exactly one confirmation; the social save further down asks for
    // none.
    EXPECT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(payment.message(), QStringLiteral("Opération enregistrée."));
    EXPECT_EQ(payment.data()->at("methods").at("bank").at("values").at("ac_number"), number + "9");

    auto& social = open(c, "social");
    ASSERT_TRUE(social.data()) << social.error().value_or(QString()).toStdString();
    // Each profile's field is named after its key.
    auto* link = host->findChild<QLineEdit*>(QStringLiteral("qvo-finance-youtube"));
    ASSERT_NE(link, nullptr);
    link->setFocus();
    // Selecting the old link first makes the typed one replace it instead of being added to its
    // end.
    link->selectAll();
    typeText(link, QStringLiteral("https://www.youtube.com/@wendpanga"));
    dialogs->asked.clear();
    button("qvo-finance-save")->click();
    ASSERT_TRUE(waitUntil([&social] { return !social.saving() && !social.loading(); }, 20s));
    settle();
    EXPECT_TRUE(dialogs->asked.empty());
    bool saved = false;
    for (const auto& item : social.data()->at("social").at("items")) {
        saved = saved || (item.at("key") == "youtube" && item.at("value") == "https://www.youtube.com/@wendpanga");
    }
    EXPECT_TRUE(saved);

    for (const auto language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        // Language and direction are set before open(), so the screen is built with them from the
        // start.
        QApplication::setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        open(c, "wallet");
        screenshot(host.get(), QStringLiteral("wallet-simulator-") +
                                   (language == AppLanguage::ar ? QStringLiteral("ar") : QStringLiteral("fr")));
    }
    AppStrings::select(AppLanguage::fr);
    QApplication::setLayoutDirection(Qt::LeftToRight);
    auto& wallet = open(c, "wallet");
    awaitTask(wallet.selectTab(QStringLiteral("deposits")));
    settle();
    ASSERT_TRUE(wallet.page()) << wallet.pageError().value_or(QString()).toStdString();
    EXPECT_EQ(wallet.pageRows()->rowCount(), 10);
    EXPECT_EQ(wallet.page()->at("has_more"), true);
    button("qvo-wallet-next")->click();
    settle();
    // The screen's own counter and the page number in the answer are checked separately, so a
    // click that moved only the counter would show up.
    EXPECT_EQ(wallet.pageNumber(), 2);
    EXPECT_EQ(wallet.page()->at("page"), 2);
    screenshot(host.get(), QStringLiteral("wallet-deposits-page-2-fr"));

    awaitTask(wallet.selectTab(QStringLiteral("requests")));
    settle();
    // Changing tabs starts again at page 1, although the deposits tab was left on page 2.
    EXPECT_EQ(wallet.pageNumber(), 1);
    // Each step is awaited before the next one starts, taking the tab from page 1 to 2 and then to
    // 3, the last page.
    awaitTask(wallet.nextPage());
    awaitTask(wallet.nextPage());
    settle();
    EXPECT_EQ(wallet.pageNumber(), 3);
    EXPECT_EQ(wallet.page()->at("has_more"), false);
    EXPECT_FALSE(button("qvo-wallet-next")->isEnabled());
    // A new filter also goes back to page 1, here from page 3, since a place in the unfiltered
    // list means nothing in the filtered one.
    awaitTask(wallet.selectStatus(QStringLiteral("pending")));
    settle();
    EXPECT_EQ(wallet.pageNumber(), 1);
    // Without at least one row the loop below would check nothing and still pass.
    ASSERT_GT(wallet.pageRows()->rowCount(), 0);
    for (int row = 0; row < wallet.pageRows()->rowCount(); ++row) {
        EXPECT_EQ(wallet.pageRows()->entry(row).at("status").at("label"), "En attente");
    }
}

} // namespace
} // namespace tlr::test
