// The payment window on the real QtWebEngine view: the demo payment page of the store simulator paid through
// the subscription flow, a page under a key nobody accepted, a new window, a camera and microphone request, a
// download, and what the view leaves on disk.

#include "webengine_site.h"

#include "sign_in_fixture.h"

#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_app/workspace/finance/qvo_payment_dialog.h"
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "test_support/virtual_timers.h"

#include <QApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <map>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;

// Every file and folder under the run's home and temporary folders, with its size and time of change.
std::map<QString, QString> snapshot(const QStringList& skipped) {
    std::map<QString, QString> entries;
    for (const QString& top : {webEngineSite().home(), webEngineSite().tmp()}) {
        QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            bool skip = false;
            for (const QString& prefix : skipped) {
                skip = skip || path == prefix || path.startsWith(prefix + QLatin1Char('/'));
            }
            if (!skip) {
                const QFileInfo info(path);
                entries[path] = QString::number(info.size()) + QLatin1Char(' ') +
                                QString::number(info.lastModified().toMSecsSinceEpoch());
            }
        }
    }
    return entries;
}

// What appeared or changed between two snapshots.
QStringList changes(const std::map<QString, QString>& before, const std::map<QString, QString>& after) {
    QStringList changed;
    for (const auto& [path, stamp] : after) {
        const auto found = before.find(path);
        if (found == before.end() || found->second != stamp) {
            changed.push_back(path);
        }
    }
    return changed;
}

QString saved(QWidget& widget, const QString& name) {
    // The page's first frames come from Chromium's compositor a little after the load.
    spinEventLoop(std::chrono::milliseconds(1500));
    const QString folder = qEnvironmentVariable("TLR_BINARY_DIR") + QStringLiteral("/artifacts/finance");
    QDir().mkpath(folder);
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    widget.grab().save(file);
    return file;
}

// The product's web view, with what the window learns from it and does to it recorded: the loads it is told of
// (their start) and how often it stops one.
class RecordingRuntime final : public WebViewRuntime {
public:
    std::optional<QString> version() const override { return _real->version(); }
    std::unique_ptr<PaymentWebView> create(const QString& profileFolder, PaymentWebView::Events events,
                                           QWidget* parent) override {
        events.loadStarted = [seen = started, told = std::move(events.loadStarted)](const QUrl& address) {
            seen->push_back(address.toString().toStdString());
            if (told) {
                told(address);
            }
        };
        return std::make_unique<View>(_real->create(profileFolder, std::move(events), parent), stops);
    }

    std::shared_ptr<std::vector<std::string>> started = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<int> stops = std::make_shared<int>(0);

private:
    class View final : public PaymentWebView {
    public:
        View(std::unique_ptr<PaymentWebView> real, std::shared_ptr<int> stops)
            : _real(std::move(real)), _stops(std::move(stops)) {}
        QWidget* widget() override { return _real->widget(); }
        void load(const QUrl& address) override { _real->load(address); }
        void stop() override {
            ++*_stops;
            _real->stop();
        }

    private:
        std::unique_ptr<PaymentWebView> _real;
        std::shared_ptr<int> _stops;
    };

    std::shared_ptr<WebViewRuntime> _real = webEngineRuntime();
};

class PaymentWebViewTest : public SignInTest {
protected:
    void SetUp() override {
        if (webEngineSite().startFailure) {
            GTEST_SKIP() << webEngineSite().startFailure->toStdString();
        }
        SignInTest::SetUp();
    }

    void TearDown() override {
        dialog.reset();
        screen.reset();
        settleEvents();
        SignInTest::TearDown();
    }

    // A window on `address`, outside any flow; its controller has no server, so no check ever succeeds.
    QvoPaymentDialog& window(const std::string& address, nlohmann::json forbidden = nlohmann::json::array(),
                             std::shared_ptr<WebViewRuntime> runtime = nullptr) {
        QvoPaymentDialogServices services;
        services.timers = timers;
        services.runtime = std::move(runtime);
        auto& c = make();
        nlohmann::json payment = {
            {"mode", "direct"}, {"order_id", 7}, {"url", address}, {"forbidden_urls", std::move(forbidden)}};
        dialog = std::make_unique<QvoPaymentDialog>(
            c, 7, std::move(payment), [] { return true; },
            [this](QvoPaymentResult result) { results.push_back(result); }, services);
        dialog->show();
        return *dialog;
    }

    static QWebEngineView* webView(QWidget& window) {
        return window.findChild<QWebEngineView*>(QStringLiteral("qvo-payment-web-view"));
    }

    // Runs a script of the test in the page (the window itself never runs any).
    static void run(QWebEngineView* view, const QString& script) { view->page()->runJavaScript(script); }

    static QString title(QWebEngineView* view) { return view->page()->title(); }

    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::vector<QvoPaymentResult> results;
    std::unique_ptr<QvoPaymentDialog> dialog;
    std::unique_ptr<QvoSubscriptionScreen> screen;
};

TEST_F(PaymentWebViewTest, ThePlanIsPaidOnTheDemoPageAndThePageShowsTheConfirmation) {
    SimulatorRun& simulator = *webEngineSite().simulator;
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());

    std::vector<QvoSubscriptionFlow*> flows;
    QvoSubscriptionScreenServices services;
    services.timers = timers;
    services.opener = std::make_shared<RecordingSystemOpener>();
    services.confirm = [](QPointer<QWidget>) -> QCoro::Task<bool> {
        co_return true;
    };
    services.showFlow = [&flows](QvoSubscriptionFlow* flow) {
        flows.push_back(flow);
        flow->show();
    };
    services.images = [](std::string, std::int64_t) -> QCoro::Task<QByteArray> {
        co_return QByteArray();
    };
    services.payment.timers = timers;
    screen = std::make_unique<QvoSubscriptionScreen>(c, false, services);
    screen->show();
    ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }, 20s));
    ASSERT_FALSE(screen->error()) << screen->error()->toStdString();

    // A paid plan ("Essentiel"): its order is started and the platform's payment page opens in the window.
    screen->openFlow(std::nullopt, 1);
    ASSERT_EQ(flows.size(), 1u);
    QPointer<QvoSubscriptionFlow> flow = flows[0];
    ASSERT_TRUE(waitUntil([&] { return !flow->busy(); }, 20s));
    awaitTask(flow->prepare());
    awaitTask(flow->create());
    ASSERT_EQ(flow->stage(), QStringLiteral("order")) << flow->message().value_or(QString()).toStdString();
    awaitTask(flow->act());
    ASSERT_EQ(flow->stage(), QStringLiteral("payment")) << flow->message().value_or(QString()).toStdString();
    auto* payment = flow->findChild<QvoPaymentDialog*>();
    ASSERT_NE(payment, nullptr);
    ASSERT_TRUE(payment->ready()) << payment->startError().value_or(QString()).toStdString();

    // The page's load reaches the window: its host under the title, the progress gone once it is loaded.
    ASSERT_TRUE(waitUntil([&] { return !payment->loading(); }, 60s))
        << payment->notice().value_or(QString()).toStdString();
    EXPECT_EQ(payment->host(), QStringLiteral("pay.tellaro.test"));
    EXPECT_FALSE(payment->notice().has_value()) << payment->notice()->toStdString();
    QWebEngineView* view = webView(*payment);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Paiement"); }, 30s)) << title(view).toStdString();
    saved(*flow, QStringLiteral("payment-page-fr"));

    // "Payer": the platform marks the order paid and returns to the shop's "order-received" page, whose load
    // makes the window ask the local server, which answers "is_paid".
    run(view, QStringLiteral("document.getElementById('pay').click();"));
    ASSERT_TRUE(waitUntil([&] { return flow.isNull() || flow->isHidden(); }, 60s))
        << (payment ? payment->notice().value_or(QString()).toStdString() : std::string());
    ASSERT_TRUE(waitUntil([&] { return !screen->busy() && !screen->loading(); }, 20s));
    EXPECT_EQ(screen->message().value_or(QString()), QStringLiteral("Paiement confirmé par la plateforme."));
    settleEvents();
    const auto* message = screen->findChild<QLabel*>(QStringLiteral("subscription-message"));
    ASSERT_NE(message, nullptr);
    EXPECT_NE(message->text().indexOf(QStringLiteral("Paiement confirmé par la plateforme.")), -1);
    bool current = false;
    for (const QLabel* label : screen->findChildren<QLabel*>()) {
        current = current || label->text() == QStringLiteral("Essentiel");
    }
    EXPECT_TRUE(current) << "the summary shows the plan just paid";
}

TEST_F(PaymentWebViewTest, APageUnderAnotherKeyNeverLoads) {
    webEngineSite().other->route("GET", "/pay", Reply::html(200, "<!doctype html><title>Autre</title><p>x</p>"));
    auto& w = window("https://other.tellaro.test/pay");
    ASSERT_TRUE(w.ready()) << w.startError().value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.notice().has_value(); }, 60s));
    EXPECT_EQ(*w.notice(),
              QStringLiteral("La page de paiement n’a pas pu être chargée. Vérifiez son état avant de recommencer."));
    EXPECT_FALSE(w.loading());
    EXPECT_NE(title(webView(w)), QStringLiteral("Autre"));
    EXPECT_EQ(webEngineSite().other->requestCount(), 0u) << "no request goes through a refused certificate";
}

TEST_F(PaymentWebViewTest, TheViewStaysOnItsPageRefusesDevicesAndDownloadsAndLeavesNothingBehind) {
    FakeStoreServer& pages = *webEngineSite().pages;
    pages.route("GET", "/start",
                Reply::html(200, "<!doctype html><html><head><meta charset=\"utf-8\"><title>Départ</title>"
                                 "<script>"
                                 "function media() {"
                                 "  navigator.mediaDevices.getUserMedia({audio: true, video: true})"
                                 "    .then(function () { document.title = 'granted'; })"
                                 "    .catch(function (e) { document.title = 'refused ' + e.name; });"
                                 "}"
                                 "</script></head><body><p>Départ</p></body></html>"));
    pages.route("GET", "/popped", Reply::html(200, "<!doctype html><title>Ouverte</title><p>ouverte</p>"));
    pages.route("GET", "/facture.pdf",
                Reply::raw(200, std::string(64 * 1024, 'x'), "application/pdf")
                    .withHeader("Content-Disposition", "attachment; filename=\"facture.pdf\""));

    const QStringList skipped{path()};
    const auto before = snapshot(skipped);
    const int windowsBefore = static_cast<int>(QApplication::topLevelWidgets().size());
    auto& w = window("https://pages.tellaro.test/start");
    ASSERT_TRUE(w.ready()) << w.startError().value_or(QString()).toStdString();
    ASSERT_TRUE(w.profileFolder().has_value());
    const QString folder = *w.profileFolder();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("tlr-payment-"))) << folder.toStdString();
    EXPECT_TRUE(QFileInfo(folder).isDir());
    QWebEngineView* view = webView(w);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Départ") && !w.loading(); }, 60s))
        << title(view).toStdString();
    EXPECT_EQ(w.host(), QStringLiteral("pages.tellaro.test"));

    // A camera and microphone request is refused by the window, never granted.
    std::vector<QWebEnginePage::Feature> asked;
    QObject::connect(view->page(), &QWebEnginePage::featurePermissionRequested, view->page(),
                     [&asked](const QUrl&, QWebEnginePage::Feature feature) { asked.push_back(feature); });
    run(view, QStringLiteral("media();"));
    ASSERT_TRUE(waitUntil(
        [&] { return title(view).startsWith(QStringLiteral("refused")) || title(view) == QStringLiteral("granted"); },
        30s));
    EXPECT_EQ(title(view), QStringLiteral("refused NotAllowedError"));
    EXPECT_FALSE(asked.empty()) << "the page's request reached the window";

    // A download is cancelled at once: nothing is saved.
    std::vector<QWebEngineDownloadRequest*> downloads;
    QObject::connect(view->page()->profile(), &QWebEngineProfile::downloadRequested, view->page(),
                     [&downloads](QWebEngineDownloadRequest* download) { downloads.push_back(download); });
    run(view, QStringLiteral("window.location.href = '/facture.pdf';"));
    ASSERT_TRUE(waitUntil([&] { return !downloads.empty(); }, 30s));
    EXPECT_EQ(downloads[0]->state(), QWebEngineDownloadRequest::DownloadCancelled);

    // A new window opens in this same view, never as a window of its own.
    run(view, QStringLiteral("window.open('https://pages.tellaro.test/popped', '_blank');"));
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Ouverte"); }, 30s)) << title(view).toStdString();
    EXPECT_EQ(view->page()->url(), QUrl(QStringLiteral("https://pages.tellaro.test/popped")));
    EXPECT_EQ(static_cast<int>(QApplication::topLevelWidgets().size()), windowsBefore + 1) << "only the window itself";
    // One to a refused address loads nothing and says why.
    run(view, QStringLiteral("window.open('https://127.0.0.1/x', '_blank');"));
    ASSERT_TRUE(waitUntil([&] { return w.notice().has_value(); }, 30s));
    EXPECT_EQ(*w.notice(), QStringLiteral("Cette redirection n’est pas une page de paiement sécurisée. Vérifiez le "
                                          "paiement ou fermez cette fenêtre."));
    spinEventLoop(500ms);
    EXPECT_EQ(view->page()->url(), QUrl(QStringLiteral("https://pages.tellaro.test/popped")));

    // Closing: the profile folder goes, and the view wrote nothing anywhere else.
    awaitTask(w.close());
    ASSERT_EQ(results, std::vector<QvoPaymentResult>{QvoPaymentResult::pending});
    dialog.reset();
    settleEvents();
    spinEventLoop(1s);
    EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    EXPECT_EQ(changes(before, snapshot(skipped)), QStringList()) << "written outside the window's folder";
}

TEST_F(PaymentWebViewTest, APageThatNavigatesItselfToARefusedAddressIsStoppedBeforeAnyRequest) {
    FakeStoreServer& pages = *webEngineSite().pages;
    pages.route("GET", "/depart", Reply::html(200, "<!doctype html><title>Départ</title><p>départ</p>"));
    pages.route("GET", "/compte", Reply::html(200, "<!doctype html><title>Compte</title><p>compte</p>"));
    pages.route("GET", "/ailleurs", Reply::html(200, "<!doctype html><title>Ailleurs</title><p>ailleurs</p>"));
    // The shop's own account pages are no payment pages: the window refuses them.
    auto& w = window("https://pages.tellaro.test/depart", {"https://pages.tellaro.test/compte"});
    ASSERT_TRUE(w.ready()) << w.startError().value_or(QString()).toStdString();
    QWebEngineView* view = webView(w);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Départ") && !w.loading(); }, 60s))
        << title(view).toStdString();
    const auto requestsTo = [&pages](const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : pages.requests()) {
            n += request.path == path ? 1 : 0;
        }
        return n;
    };

    // The main frame itself moves (no new window): the page's own guard refuses it before it is asked for.
    run(view, QStringLiteral("window.location.href = 'https://pages.tellaro.test/compte';"));
    ASSERT_TRUE(waitUntil([&] { return w.notice().has_value(); }, 30s));
    EXPECT_EQ(*w.notice(), QStringLiteral("Cette redirection n’est pas une page de paiement sécurisée. Vérifiez le "
                                          "paiement ou fermez cette fenêtre."));
    spinEventLoop(1s);
    EXPECT_EQ(requestsTo("/compte"), 0u) << "a refused navigation sends no request";
    EXPECT_EQ(view->page()->url(), QUrl(QStringLiteral("https://pages.tellaro.test/depart")));
    EXPECT_EQ(title(view), QStringLiteral("Départ"));

    // An allowed one goes through the same way.
    run(view, QStringLiteral("window.location.href = 'https://pages.tellaro.test/ailleurs';"));
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Ailleurs"); }, 30s)) << title(view).toStdString();
    EXPECT_EQ(requestsTo("/ailleurs"), 1u);
}

// The page's own guard, on its own: a main-frame navigation to a refused address is cancelled before it becomes
// a load, so the window is never told of one starting and never has to stop one (stopping is its second line, for
// a load it did not expect), and nothing is asked of the refused address.
TEST_F(PaymentWebViewTest, ARefusedMainFrameNavigationStartsNoLoadAtAll) {
    FakeStoreServer& pages = *webEngineSite().pages;
    pages.route("GET", "/garde", Reply::html(200, "<!doctype html><title>Garde</title><p>garde</p>"));
    pages.route("GET", "/profil", Reply::html(200, "<!doctype html><title>Profil</title><p>profil</p>"));
    pages.route("GET", "/suite", Reply::html(200, "<!doctype html><title>Suite</title><p>suite</p>"));
    const auto requestsTo = [&pages](const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : pages.requests()) {
            n += request.path == path ? 1 : 0;
        }
        return n;
    };
    auto runtime = std::make_shared<RecordingRuntime>();
    auto& w = window("https://pages.tellaro.test/garde", {"https://pages.tellaro.test/profil"}, runtime);
    ASSERT_TRUE(w.ready()) << w.startError().value_or(QString()).toStdString();
    QWebEngineView* view = webView(w);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Garde") && !w.loading(); }, 60s))
        << title(view).toStdString();
    runtime->started->clear();

    run(view, QStringLiteral("window.location.href = 'https://pages.tellaro.test/profil';"));
    ASSERT_TRUE(waitUntil([&] { return w.notice().has_value(); }, 30s));
    spinEventLoop(1s);
    EXPECT_EQ(*runtime->started, std::vector<std::string>{}) << "the window was told of a refused load";
    EXPECT_EQ(*runtime->stops, 0) << "the window had to stop a load the page let start";
    EXPECT_EQ(requestsTo("/profil"), 0u);
    EXPECT_EQ(view->page()->url(), QUrl(QStringLiteral("https://pages.tellaro.test/garde")));
    EXPECT_FALSE(w.loading());

    // The same page still goes where it may, and that load is followed as usual.
    run(view, QStringLiteral("window.location.href = 'https://pages.tellaro.test/suite';"));
    ASSERT_TRUE(waitUntil([&] { return title(view) == QStringLiteral("Suite") && !w.loading(); }, 30s))
        << title(view).toStdString();
    EXPECT_EQ(*runtime->started, std::vector<std::string>{"https://pages.tellaro.test/suite"});
    EXPECT_EQ(*runtime->stops, 0);
    EXPECT_EQ(requestsTo("/suite"), 1u);
}

TEST_F(PaymentWebViewTest, TheWindowAroundAPageInArabic) {
    webEngineSite().pages->route("GET", "/arabe",
                                 Reply::html(200, "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
                                                  "<title>Paiement</title></head><body><h1>Paiement</h1>"
                                                  "<button>Payer</button></body></html>"));
    AppStrings::select(AppLanguage::ar);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    const QString expected = AppStrings::text(QStringLiteral("Vérifier le paiement"));
    auto& w = window("https://pages.tellaro.test/arabe");
    const bool loaded = waitUntil([&] { return !w.loading() && title(webView(w)) == QStringLiteral("Paiement"); }, 60s);
    saved(w, QStringLiteral("payment-page-ar"));
    AppStrings::select(AppLanguage::fr);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    ASSERT_TRUE(loaded);
    EXPECT_NE(expected, QStringLiteral("Vérifier le paiement"));
    EXPECT_EQ(w.findChild<QPushButton*>(QStringLiteral("qvo-payment-check"))->text(), expected);
}

} // namespace
} // namespace tlr::test
