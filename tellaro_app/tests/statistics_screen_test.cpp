// The statistics page on the offscreen platform against the fake store server: the request built from the
// period, grouping, threshold, customer filters and register; the saved threshold; overlapping loads and the
// background reload; failures; the report views; the stock history panel; screenshots in French and Arabic.

#include "controller_fixture.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/statistics/report_widgets.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"
#include "tellaro_app/screens/statistics/statistics_screen.h"
#include "tellaro_app/screens/statistics/stock_history_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>

namespace tlr {
namespace {

using test::awaitTask;
using test::RecordedRequest;
using test::Reply;

// Both the routes in SetUp and requestsTo compare against these constants, so a test counts
// exactly the requests that its scripted answers served.
constexpr const char* kStatisticsPath = "/reports/statistics";
constexpr const char* kHistoryPath = "/reports/stock-history";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A form query read back: "+" is a blank, every other escape decoded.
Pairs decoded(std::string query) {
    // The blanks go in before the percent escapes are decoded. QUrlQuery leaves "+" as it is, and
    // a real plus sign travels as %2B, so it is still an escape here and survives: "a+b%2Bc"
    // becomes "a b+c".
    for (auto& c : query) {
        if (c == '+') {
            c = ' ';
        }
    }
    // A vector rather than a map, so parameter order and repeated keys survive and a test can
    // compare a whole query, order included.
    Pairs pairs;
    const QUrlQuery reader(QString::fromStdString(query));
    for (const auto& [key, value] : reader.queryItems(QUrl::FullyDecoded)) {
        pairs.emplace_back(key.toStdString(), value.toStdString());
    }
    return pairs;
}

// The first match wins. The marker keeps a parameter that was not sent apart from one sent empty,
// such as customer_search, which goes out as "" when nothing is typed.
std::string valueOf(const Pairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) {
            return v;
        }
    }
    return "<absent>";
}

// Answers the date picker from the test.
class ScriptedPrompts final : public StatisticsPrompts {
public:
    // Completes without waiting for anything: it notes the two dates it was handed, counts the
    // call and returns the scripted answer. Leaving answer unset plays a picker the user
    // dismissed.
    QCoro::Task<std::optional<std::pair<QDate, QDate>>> chooseDates(QPointer<QWidget>, QDate first, QDate last, QDate,
                                                                    QDate) override {
        bounds = {first, last};
        ++opened;
        co_return answer;
    }
    // Stays in force until a test changes it, so repeated openings give the same range.
    std::optional<std::pair<QDate, QDate>> answer;
    std::pair<QDate, QDate> bounds;
    int opened = 0;
};

// Builds a small valid report whose period is fixed, whatever the request asked for: 28 February
// 23:00 UTC is midnight on 1 March at UTC+1, and the upper bound is the midnight that ends 31
// March.
nlohmann::json report(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json value = {
        {"from", "2025-02-28T23:00:00.000Z"},
        {"to", "2025-03-31T23:00:00.000Z"},
        {"summary", {{"sales_xof", 12500}, {"sale_count", 3}, {"collected_xof", 9000}}},
        {"series", nlohmann::json::array({{{"bucket", "2025-03-01"}, {"sales_xof", 12500}, {"collected_xof", 9000}},
                                          {{"bucket", "2025-03-02"}, {"sales_xof", 0}, {"collected_xof", 0}}})}};
    // Top-level keys are replaced, not merged. Passing a summary that holds just units_milli
    // therefore drops sales_xof, sale_count and collected_xof from the result.
    for (auto& [key, item] : extra.items()) {
        value[key] = item;
    }
    return value;
}

// Fixture that runs a real StatisticsScreen, hosted in a plain widget, against scripted routes. A
// test sets the answers, permissions and capabilities, calls open(), then acts through object
// names and checks the recorded requests as well as the widgets. The replies and handlers are
// shared with the route callbacks, so both sides touch them under the mutex.
class StatisticsScreenTest : public test::ControllerTest {
protected:
    // The clock is fixed before the sign-in and before a page exists, because the expected period
    // bounds are worked out from 10 March 2025 at UTC+1. The session and capabilities set here are
    // the defaults that individual tests override.
    void SetUp() override {
        ControllerTest::SetUp();
        // 10 March 2025, 12:00 at UTC+1.
        clock->setZone(QTimeZone(3600));
        clock->setUtc(QDateTime(QDate(2025, 3, 10), QTime(11, 0), QTimeZone::utc()));
        startSignedIn();
        ASSERT_TRUE(controller->serverOk());
        setPermissions({"reports.read", "sales.record"});
        // statistics_customer_filters is left out on purpose of the default set; the tests that
        // filter customers add it themselves.
        setCapabilities({{"statistics", true}, {"stock_history", true}});
        // The route looks up its answer at each request, so a test can change it between two
        // clicks without registering the route again. A handler, when set, takes precedence over
        // the stored reply.
        server->route("GET", kStatisticsPath, [this](const RecordedRequest& request) {
            std::function<Reply(const RecordedRequest&)> handler;
            {
                // The handler is copied under the lock and called after it is released. The mutex
                // is not recursive, so a handler that locked it while it was still held would
                // deadlock, and a slow one would block answer().
                std::lock_guard lock(mutex);
                handler = statisticsHandler;
            }
            if (handler) {
                return handler(request);
            }
            std::lock_guard lock(mutex);
            return statisticsReply;
        });
        // Same scheme as the statistics route, with its own handler and reply, so the page and the
        // stock panel can be scripted independently in one test.
        server->route("GET", kHistoryPath, [this](const RecordedRequest& request) {
            std::function<Reply(const RecordedRequest&)> handler;
            {
                std::lock_guard lock(mutex);
                handler = historyHandler;
            }
            if (handler) {
                return handler(request);
            }
            std::lock_guard lock(mutex);
            return historyReply;
        });
    }

    // The page and the panel go first, then their host, then whatever was queued with deleteLater,
    // while the controller they refer to still exists. Deleting a child takes it out of its
    // parent, so the host does not delete it again, and an empty QPointer makes the delete do
    // nothing.
    void TearDown() override {
        delete screen.data();
        delete panel.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The language and the layout direction belong to the whole process. Without this reset
        // the Arabic test would pass its settings on to whichever test runs next.
        AppStrings::select(AppLanguage::fr);
        QApplication::setLayoutDirection(Qt::LeftToRight);
        ControllerTest::TearDown();
    }

    // Replaces the whole bootstrap, so a capability that is not named is gone: passing just
    // statistics also withdraws stock_history. Listeners are not notified here; a page meets the
    // change at its next load.
    void setCapabilities(nlohmann::json capabilities) {
        StoreControllerTestAccess::setBootstrap(
            *controller, {{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", std::move(capabilities)}});
    }
    // Replaces the whole session in the same way. The permissions given are the full list, not an
    // addition to those from SetUp.
    void setPermissions(nlohmann::json permissions) {
        StoreControllerTestAccess::setSession(
            *controller,
            {{"session_token", "session-1"}, {"employee_id", "employee-1"}, {"permissions", std::move(permissions)}});
    }
    // Applies to the requests that arrive from now on, and has no effect while statisticsHandler
    // is set.
    void answer(Reply reply) {
        std::lock_guard lock(mutex);
        statisticsReply = std::move(reply);
    }
    void answerHistory(Reply reply) {
        std::lock_guard lock(mutex);
        historyReply = std::move(reply);
    }

    // Shows a new page in a new host and returns once its first load has ended. Assigning the host
    // destroys the previous one, so a test that wants a rebuilt page deletes the old one and calls
    // this again.
    StatisticsScreen& open(bool active = true) {
        host = std::make_unique<QWidget>();
        // A fixed size keeps the scroll range and the screenshots independent of the platform's
        // default window size.
        host->resize(1200, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new StatisticsScreen(*controller, active, host.get(), prompts);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Waits until nothing is loading: the page, the stock panel inside it and a panel opened on
    // its own. A missing widget counts as idle, so the same wait serves both fixtures. A timeout
    // is recorded as a failure but does not stop the test.
    void settle() {
        EXPECT_TRUE(test::waitUntil([this] {
            const bool screenIdle = !screen || (screen->initialized() && !screen->loading());
            const bool panelIdle = !screen || !screen->stockPanel() || !screen->stockPanel()->loading();
            return screenIdle && panelIdle && (!panel || !panel->loading());
        }));
        // Gives posted events a moment after the last load, so that changes queued by the reply
        // are in place before a test reads the widgets.
        test::spinEventLoop(std::chrono::milliseconds(20));
    }

    // A missing widget is recorded as a failure and null is still returned, so a caller that needs
    // to stop there adds its own ASSERT_NE.
    template <typename W> W* find(const QString& name) const {
        auto* widget = host->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    // Checks that the button is enabled, since click() on a disabled one would do nothing and the
    // test would blame the wrong step. It also waits for the resulting load, so tests that need to
    // look inside a running load call the button's click() directly. The assertions leave this
    // helper, not the test that called it.
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        button->click();
        settle();
    }
    // Filters a copy of the recorded requests in the order they are listed, so back() is the
    // latest one for that path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }
    // Gives an empty list when nothing was sent, which makes valueOf answer "<absent>" instead of
    // reading past the end.
    Pairs lastQuery(const std::string& path = kStatisticsPath) const {
        const auto all = requestsTo(path);
        return all.empty() ? Pairs{} : decoded(all.back().query);
    }
    // Reads the local store, not the field, so a test can tell a typed threshold from a saved one.
    std::optional<std::string> savedThreshold() {
        return awaitTask(controller->localStore()->meta("statistics.low_stock_units"));
    }
    QStringList labels() const {
        QStringList texts;
        for (auto* label : host->findChildren<QLabel*>()) {
            // Visibility is judged relative to the host, so texts on pages or sections that are
            // currently hidden are left out.
            if (label->isVisibleTo(host.get())) {
                texts.push_back(label->text());
            }
        }
        return texts;
    }
    // Unlike find, a missing label gives an empty text without a failure, and a hidden label is
    // read as well.
    QString label(const QString& name) const {
        auto* widget = host->findChild<QLabel*>(name);
        return widget ? widget->text() : QString();
    }
    // Putting the same catalogue back raises the revision without changing any product, and the
    // notification then lets the page see it. Both steps are needed: a notification without a new
    // revision reloads nothing.
    void raiseRevision() {
        auto catalog = controller->catalog();
        StoreControllerTestAccess::setCatalogRows(*controller, std::move(catalog));
        controller->notifyListeners();
    }
    // Only checks that the picture could be written; it is not compared with a reference. The
    // folder falls back to the temporary directory when TLR_BINARY_DIR is not set.
    void saveShot(const QString& name) {
        const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
        const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/statistics");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(30));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name)));
    }

    std::mutex mutex;
    Reply statisticsReply = Reply::ok(report());
    // A valid empty page by default, so the stock tab can load its history without each test
    // having to script it.
    Reply historyReply = Reply::ok(
        {{"summary", nlohmann::json::object()}, {"items", nlohmann::json::array()}, {"total", 0}, {"has_more", false}});
    std::function<Reply(const RecordedRequest&)> statisticsHandler;
    std::function<Reply(const RecordedRequest&)> historyHandler;
    // Shared with the page, so a test can change the answer and read the counters while the page
    // is using the same object.
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    std::unique_ptr<QWidget> host;
    // QPointer turns null when the widget is destroyed, whether by a test or together with its
    // host. settle() and TearDown() rely on this.
    QPointer<StatisticsScreen> screen;
    QPointer<StockHistoryPanel> panel;
};

TEST_F(StatisticsScreenTest, PeriodsGroupingAndTheDefaultThresholdMakeTheQuery) {
    open();
    ASSERT_EQ(requestsTo(kStatisticsPath).size(), 1u);
    auto query = lastQuery();
    // Comparing the whole list also proves that no register_id is sent at first. The default
    // period is the month so far: midnight on 1 March is 28 February 23:00 UTC, and the end is the
    // midnight after today, 10 March 23:00 UTC. The threshold of 5 units goes out in thousandths
    // as 5000.
    EXPECT_EQ(query, (Pairs{{"from", "2025-02-28T23:00:00.000Z"},
                            {"to", "2025-03-10T23:00:00.000Z"},
                            {"bucket", "day"},
                            {"offset_minutes", "60"},
                            {"low_stock_milli", "5000"},
                            {"customer_search", ""},
                            {"customers_with_due_only", "false"},
                            {"customer_page", "1"}}));
    EXPECT_EQ(find<QLineEdit>("stats-low-stock")->text(), "5");

    click("stats-period-7days");
    query = lastQuery();
    // Seven days including today run from 4 to 10 March, and midnight on 4 March at UTC+1 is 3
    // March 23:00 UTC.
    EXPECT_EQ(valueOf(query, "from"), "2025-03-03T23:00:00.000Z");
    EXPECT_EQ(valueOf(query, "to"), "2025-03-10T23:00:00.000Z");
    EXPECT_EQ(valueOf(query, "offset_minutes"), "60");

    click("stats-period-year");
    EXPECT_EQ(screen->bucket(), "month");
    // The combo box carries its current value in its object name, so finding it under this name
    // proves that it shows the month grouping.
    EXPECT_NE(host->findChild<QComboBox*>("stats-bucket-month"), nullptr);
    EXPECT_EQ(valueOf(lastQuery(), "from"), "2024-12-31T23:00:00.000Z");
    EXPECT_EQ(valueOf(lastQuery(), "bucket"), "month");
    click("stats-period-today");
    EXPECT_EQ(screen->bucket(), "day");
    EXPECT_EQ(valueOf(lastQuery(), "from"), "2025-03-09T23:00:00.000Z");

    // A dismissed picker changes and sends nothing; a picked range keeps the grouping.
    const auto before = requestsTo(kStatisticsPath).size();
    click("stats-period-custom");
    EXPECT_EQ(prompts->opened, 1);
    EXPECT_EQ(prompts->bounds, std::make_pair(QDate(2000, 1, 1), QDate(2026, 12, 31)));
    EXPECT_EQ(screen->period(), "today");
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before);
    screen->setTab(QStringLiteral("overview"));
    click("stats-period-30days");
    auto* bucket = find<QComboBox>("stats-bucket-day");
    // Setting the index from code does not emit activated, which Qt keeps for a user's choice, so
    // the signal is sent by hand. Index 1 is the week, as the check after the custom range shows.
    bucket->setCurrentIndex(1);
    Q_EMIT bucket->activated(1);
    settle();
    prompts->answer = std::make_pair(QDate(2025, 3, 1), QDate(2025, 3, 5));
    click("stats-period-custom");
    // The presets above set the grouping themselves, year to month and today to day. A picked
    // range must leave the week chosen by hand.
    EXPECT_EQ(screen->bucket(), "week");
    EXPECT_EQ(valueOf(lastQuery(), "from"), "2025-02-28T23:00:00.000Z");
    // The last picked day counts in full: 5 March ends at midnight local time, which is 23:00 UTC
    // on that day.
    EXPECT_EQ(valueOf(lastQuery(), "to"), "2025-03-05T23:00:00.000Z");
    EXPECT_EQ(label("stats-custom-dates"), "Du 01/03/2025 au 05/03/2025");
    // More than 1860 days: the range's own message, nothing sent.
    prompts->answer = std::make_pair(QDate(2000, 1, 1), QDate(2025, 3, 5));
    const auto sent = requestsTo(kStatisticsPath).size();
    click("stats-period-custom");
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), sent);
    EXPECT_EQ(screen->error(),
              QString::fromUtf8("Choisissez une période valide de cinq ans maximum, un regroupement et "
                                "un seuil de stock positif ou nul."));
}

TEST_F(StatisticsScreenTest, TheThresholdIsCheckedBeforeItIsSavedOrSent) {
    // Stored before the page opens, because the field takes its first value from the local store
    // while the page starts up.
    awaitTask(controller->localStore()->setMeta("statistics.low_stock_units", "12"));
    open();
    EXPECT_EQ(find<QLineEdit>("stats-low-stock")->text(), "12");
    EXPECT_EQ(valueOf(lastQuery(), "low_stock_milli"), "12000");

    // One value for each way to fail: below zero, not whole, just over the highest accepted
    // 9000000, and not a number. In each case the request, the message and the stored 12 are
    // checked together.
    for (const char* bad : {"-1", "2.5", "9000001", "douze"}) {
        const auto before = requestsTo(kStatisticsPath).size();
        auto* field = find<QLineEdit>("stats-low-stock");
        field->setText(QString::fromLatin1(bad));
        // setText does not submit the field; the signal stands in for the Enter key.
        Q_EMIT field->returnPressed();
        settle();
        EXPECT_EQ(requestsTo(kStatisticsPath).size(), before) << bad;
        EXPECT_EQ(label("stats-error"), "Saisissez un seuil entier positif ou nul.") << bad;
        EXPECT_EQ(savedThreshold(), "12") << bad;
    }
    auto* field = find<QLineEdit>("stats-low-stock");
    // The highest accepted threshold, with blanks around it that are trimmed. In thousandths it
    // becomes 9,000,000,000, which no longer fits in 32 bits, so the conversion has to use a wider
    // integer.
    field->setText(QStringLiteral(" 9000000 "));
    Q_EMIT field->returnPressed();
    settle();
    EXPECT_EQ(valueOf(lastQuery(), "low_stock_milli"), "9000000000");
    EXPECT_EQ(savedThreshold(), "9000000");
    // A successful load also has to clear the message left by the last bad value.
    EXPECT_FALSE(screen->error().has_value());
}

TEST_F(StatisticsScreenTest, ASavedTextThatIsNoIntegerLeavesTheDefault) {
    // A stored text that cannot be read as a whole number must not reach the field or the query;
    // the page falls back to 5, which is 5000 in thousandths.
    awaitTask(controller->localStore()->setMeta("statistics.low_stock_units", "cinq"));
    open();
    EXPECT_EQ(find<QLineEdit>("stats-low-stock")->text(), "5");
    EXPECT_EQ(valueOf(lastQuery(), "low_stock_milli"), "5000");
}

TEST_F(StatisticsScreenTest, APageRebuiltWithTheFrameKeepsWhatWasTypedAndChosen) {
    setCapabilities({{"statistics", true}, {"statistics_customer_filters", true}});
    open();
    click("stats-period-7days");
    screen->setTab(QStringLiteral("customers"));
    // Neither text is submitted, so what the new page shows must come from what was typed, not
    // from the last request.
    find<QLineEdit>("stats-customer-search")->setText(QStringLiteral("Awa"));
    find<QLineEdit>("stats-low-stock")->setText(QStringLiteral("7"));
    // A language or theme change rebuilds the frame, and the page with it.
    delete screen.data();
    open();
    EXPECT_EQ(screen->period(), "7days");
    EXPECT_EQ(screen->tab(), "customers");
    EXPECT_EQ(find<QLineEdit>("stats-customer-search")->text(), "Awa");
    EXPECT_EQ(find<QLineEdit>("stats-low-stock")->text(), "7");
    const auto query = lastQuery();
    EXPECT_EQ(valueOf(query, "from"), "2025-03-03T23:00:00.000Z");
    EXPECT_EQ(valueOf(query, "low_stock_milli"), "7000");
    EXPECT_EQ(valueOf(query, "customer_search"), "Awa");
}

TEST_F(StatisticsScreenTest, CustomerFiltersNeedTheirCapability) {
    open();
    screen->setTab(QStringLiteral("customers"));
    settle();
    auto* field = find<QLineEdit>("stats-customer-search");
    field->setText(QStringLiteral("  Awa Koné "));
    // The threshold is changed along with the search so that the refusal can be seen to leave both
    // unsent and the saved value untouched.
    find<QLineEdit>("stats-low-stock")->setText(QStringLiteral("7"));
    const auto before = requestsTo(kStatisticsPath).size();
    click("stats-customer-apply");
    // Empty filters go out even without the capability, as the first load shows. It is a real
    // search text that is refused, before any request is made.
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before);
    EXPECT_EQ(label("stats-error"), "Mettez à jour le serveur local en 0.9.0 pour filtrer les clients.");
    // The 5 was stored by the first load, since this test never set a threshold itself. The typed
    // 7 is saved neither here nor by the check that refuses the search.
    EXPECT_EQ(savedThreshold(), "5") << "the threshold is not saved by a refused request";

    setCapabilities({{"statistics", true}, {"statistics_customer_filters", true}});
    click("stats-customer-apply");
    const auto query = lastQuery();
    EXPECT_EQ(valueOf(query, "customer_search"), "Awa Koné");
    EXPECT_EQ(valueOf(query, "low_stock_milli"), "7000");
    // Looks at the raw query, because decoding would hide the encoding: the blank must be sent as
    // "+" and the accented letter as its two UTF-8 bytes.
    EXPECT_NE(requestsTo(kStatisticsPath).back().query.find("customer_search=Awa+Kon%C3%A9"), std::string::npos);
    // Ticking the box starts a load on its own; no press on the apply button is needed.
    find<QCheckBox>("stats-customers-with-due")->setChecked(true);
    settle();
    EXPECT_EQ(valueOf(lastQuery(), "customers_with_due_only"), "true");
}

TEST_F(StatisticsScreenTest, AnEmployeeWhoMayNotChooseGetsTheServersRegister) {
    answer(Reply::ok(report({{"register_filter",
                              {{"options", {{{"register_id", "reg-2"}, {"name", "Caisse 02"}}}},
                               {"can_choose", false},
                               {"register_id", "reg-2"}}}})));
    open();
    // The page adopts the register named in the reply, though its first request carried none.
    EXPECT_EQ(screen->selectedRegister(), "reg-2");
    auto* box = find<QComboBox>("stats-register-reg-2");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->count(), 1);
    EXPECT_EQ(box->itemText(0), "Caisse 02");
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(label("stats-subtitle"), "Activité de la caisse sélectionnée · données consolidées par le serveur local");
    // The stored query is completed with the register as well. A background reload repeats that
    // query, so without this it would ask for a different scope than the one on screen.
    ASSERT_TRUE(screen->lastQuery().has_value());
    EXPECT_EQ(valueOf(*screen->lastQuery(), "register_id"), "reg-2");
    click("stats-refresh");
    EXPECT_EQ(valueOf(lastQuery(), "register_id"), "reg-2");

    // One who may choose gets "Toutes les caisses" first.
    answer(Reply::ok(
        report({{"register_filter",
                 {{"options", {{{"register_id", "reg-2"}, {"name", "Caisse 02"}}}}, {"can_choose", true}}}})));
    // This reply names no register, yet the box is still found under reg-2: the earlier selection
    // is kept and the entry for all registers is merely added in front.
    click("stats-refresh");
    box = find<QComboBox>("stats-register-reg-2");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->itemText(0), "Toutes les caisses");
    EXPECT_TRUE(box->isEnabled());
}

TEST_F(StatisticsScreenTest, OfTwoQuickChangesOnlyTheSecondAnswerShows) {
    open();
    std::atomic<int> count{0};
    {
        std::lock_guard lock(mutex);
        // The request number is returned as the sales figure, so the figure on screen tells which
        // answer was used. The first answer takes 700 ms and therefore arrives after the second.
        statisticsHandler = [&count](const RecordedRequest&) {
            const int n = ++count;
            nlohmann::json value = report({{"summary", {{"sales_xof", n}}}});
            return n == 1 ? Reply::ok(value).delayed(std::chrono::milliseconds(700)) : Reply::ok(value);
        };
    }
    // Clicked directly, because click() would wait for the slow load to finish and the two would
    // not overlap. The pause that follows lets the first request reach the server and take number
    // 1.
    find<QPushButton>("stats-period-year")->click();
    test::spinEventLoop(std::chrono::milliseconds(100));
    find<QPushButton>("stats-period-today")->click();
    EXPECT_TRUE(test::waitUntil([&] { return count.load() == 2; }));
    // The load from open() was generation 1, so 2 means that exactly one of the two new answers
    // has been shown.
    EXPECT_TRUE(test::waitUntil([&] { return screen->reportGeneration() == 2; }));
    EXPECT_FALSE(screen->loading()) << "the first request still runs but is no longer current";
    EXPECT_EQ(screen->report()->at("summary").at("sales_xof"), 2);
    // Long enough for the delayed first answer to come in. It must change neither the figures, nor
    // the generation, nor the busy state.
    test::spinEventLoop(std::chrono::milliseconds(900));
    EXPECT_EQ(screen->report()->at("summary").at("sales_xof"), 2);
    EXPECT_EQ(screen->reportGeneration(), 2);
    EXPECT_FALSE(screen->loading());
}

TEST_F(StatisticsScreenTest, ABackgroundReloadRepeatsTheLastQueryAndSavesNothing) {
    open();
    click("stats-period-7days");
    // Kept as raw text so that the comparison below covers the parameters, their order and their
    // encoding.
    const auto last = requestsTo(kStatisticsPath).back().query;
    // The day changes and the threshold field holds an unsent text: a background reload keeps the report's bounds.
    clock->advance(2LL * 86'400'000'000);
    find<QLineEdit>("stats-low-stock")->setText(QStringLiteral("42"));
    const auto before = requestsTo(kStatisticsPath).size();
    raiseRevision();
    settle();
    ASSERT_EQ(requestsTo(kStatisticsPath).size(), before + 1);
    EXPECT_EQ(requestsTo(kStatisticsPath).back().query, last);
    // The 42 in the field has not been submitted; a reload the user did not ask for must neither
    // send nor save it.
    EXPECT_EQ(savedThreshold(), "5");
    // A notification that changes no revision reloads nothing.
    controller->notifyListeners();
    settle();
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before + 1);
}

TEST_F(StatisticsScreenTest, AReloadKeepsTheScrollPositionAndTheFocus) {
    nlohmann::json top = nlohmann::json::array();
    // Twenty products make the page taller than its viewport, otherwise there would be nothing to
    // scroll.
    for (int i = 0; i < 20; ++i) {
        top.push_back(
            {{"variant_id", "v" + std::to_string(i)}, {"name", "Riz " + std::to_string(i)}, {"quantity_milli", 1000}});
    }
    answer(Reply::ok(report({{"top_products", top}})));
    open();
    auto* scroll = find<QScrollArea>("statistics-scroll");
    ASSERT_NE(scroll, nullptr);
    auto* search = find<QLineEdit>("stats-low-stock");
    search->setFocus();
    test::spinEventLoop(std::chrono::milliseconds(20));
    scroll->verticalScrollBar()->setValue(400);
    // A scroll bar limits setValue to its range, so this makes sure the position was really
    // reached before testing that it is kept.
    ASSERT_EQ(scroll->verticalScrollBar()->value(), 400);
    raiseRevision();
    settle();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 400);
    // The same pointer is used after the reload: the field must be the same widget, not a new one
    // with the same name.
    EXPECT_TRUE(search->hasFocus());
}

TEST_F(StatisticsScreenTest, RevisionsDuringALoadGiveOneBackgroundLoadAndNoneWhileAnotherPageShows) {
    open();
    {
        std::lock_guard lock(mutex);
        // The delay keeps the load running long enough for the three revisions to arrive during
        // it.
        statisticsReply = Reply::ok(report()).delayed(std::chrono::milliseconds(400));
    }
    const auto before = requestsTo(kStatisticsPath).size();
    find<QPushButton>("stats-refresh")->click();
    test::spinEventLoop(std::chrono::milliseconds(50));
    ASSERT_TRUE(screen->loading());
    raiseRevision();
    raiseRevision();
    raiseRevision();
    // The revisions are folded into a single flag instead of being queued, which is why three of
    // them cost one extra load.
    EXPECT_TRUE(screen->refreshPending());
    settle();
    // The first wait may end in the gap between the clicked load and its follow-up, so the events
    // run a little longer before waiting again.
    test::spinEventLoop(std::chrono::milliseconds(100));
    settle();
    // One request for the click and one for the three revisions together.
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before + 2);

    // Hidden behind another page: data changes wait for the page to show again.
    screen->setActive(false);
    raiseRevision();
    raiseRevision();
    settle();
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before + 2);
    // Showing the page again makes up for both missed revisions with a single load.
    screen->setActive(true);
    settle();
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before + 3);
}

TEST_F(StatisticsScreenTest, AnInactiveScreenDoesNotFinishWithABackgroundLoad) {
    open();
    {
        std::lock_guard lock(mutex);
        statisticsReply = Reply::ok(report()).delayed(std::chrono::milliseconds(300));
    }
    const auto before = requestsTo(kStatisticsPath).size();
    // The load starts while the page is active, and the revision and the deactivation both fall
    // inside its 300 ms delay.
    find<QPushButton>("stats-refresh")->click();
    test::spinEventLoop(std::chrono::milliseconds(50));
    raiseRevision();
    screen->setActive(false);
    settle();
    test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before + 1);
    // The running load is allowed to finish, but its follow-up is put off, not dropped: the flag
    // stays set until the page is active again, and the second request leaves then.
    EXPECT_TRUE(screen->refreshPending());
    screen->setActive(true);
    settle();
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before + 2);
}

TEST_F(StatisticsScreenTest, ForbiddenEmptiesTheReportAndAnUnreachableServerIsLeftAlone) {
    open();
    ASSERT_TRUE(screen->report().has_value());
    // While the server is known to be unreachable, refreshing sends nothing, keeps the figures
    // already shown and raises no error.
    StoreControllerTestAccess::setServerOk(*controller, false);
    const auto before = requestsTo(kStatisticsPath).size();
    click("stats-refresh");
    EXPECT_EQ(requestsTo(kStatisticsPath).size(), before);
    EXPECT_TRUE(screen->report().has_value());
    EXPECT_FALSE(screen->error().has_value());

    StoreControllerTestAccess::setServerOk(*controller, true);
    // A refusal is different from an outage: the employee may no longer see these figures, so the
    // old report is removed and the server's own message takes its place.
    answer(Reply::error(403, "forbidden", "Vous ne disposez pas de cette autorisation."));
    click("stats-refresh");
    EXPECT_FALSE(screen->report().has_value());
    EXPECT_EQ(label("stats-error"), "Vous ne disposez pas de cette autorisation.");
    EXPECT_FALSE(find<QWidget>("stats-report")->isVisible());
}

TEST_F(StatisticsScreenTest, WithoutTheCapabilityOrThePermission) {
    // The missing capability is noticed before any request, and the message names the server
    // version to install.
    setCapabilities({{"stock_history", true}});
    open();
    EXPECT_TRUE(requestsTo(kStatisticsPath).empty());
    EXPECT_EQ(label("stats-error"), "Mettez à jour le serveur local en 0.8.0 puis actualisez cette caisse.");
    delete screen.data();
    // The capability is still missing at this point, so the denied view also shows that the
    // permission decides first.
    setPermissions({"sales.record"});
    open();
    EXPECT_TRUE(find<QWidget>("stats-denied")->isVisible());
    EXPECT_FALSE(find<QWidget>("statistics-scroll")->isVisible());
}

// ---- Views ----

TEST_F(StatisticsScreenTest, AnEmptyReportShowsItsEmptyTexts) {
    // Missing sections count as empty, not as malformed, so the texts for no data appear instead
    // of the format error.
    answer(Reply::ok(nlohmann::json::object()));
    open();
    EXPECT_TRUE(labels().contains("Aucune donnée sur cette période."));
    EXPECT_TRUE(labels().contains("Aucune donnée pour cette sélection."));
    EXPECT_EQ(find<QPushButton>("stats-tab-stock")->text(), "Stocks");
    EXPECT_EQ(label("statistics-point"), "Survolez le graphique pour lire une période.");
}

TEST_F(StatisticsScreenTest, TheOverviewCountsAlertsAndRanksTopProducts) {
    nlohmann::json top = nlohmann::json::array();
    for (int i = 0; i < 25; ++i) {
        top.push_back({{"variant_id", "v" + std::to_string(i)},
                       {"name", "Riz " + std::to_string(i)},
                       {"sku", "R" + std::to_string(i)},
                       {"quantity_milli", 1000 * (25 - i)},
                       {"sale_count", 1},
                       {"sales_xof", 500}});
    }
    answer(Reply::ok(report({{"stock", {{"out_of_stock_count", 2}, {"low_stock_count", 1}}}, {"top_products", top}})));
    open();
    // The tab adds both kinds of alert: 2 out of stock and 1 low make 3.
    EXPECT_EQ(find<QPushButton>("stats-tab-stock")->text(), "Stocks · 3 alertes");
    // The dates come from the reply, not from the chosen period. Its upper bound is the midnight
    // after the last day, so the line ends on 31 March and not on 1 April.
    EXPECT_EQ(label("stats-period-line"), "Période : 01/03/2025 au 31/03/2025 · jours selon ce PC");
    auto* table = find<QTableView>("stats-top-products");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->model()->rowCount(), 25);
    // The rows carry no margin, and the cell asks for the cost instead of showing a zero.
    EXPECT_EQ(table->model()->index(0, 5).data().toString(), "Coût à renseigner");
    EXPECT_EQ(table->model()->index(0, 2).data().toString(), "25");
    auto* ranking = table->parentWidget();
    // The table lists the 25 products, while the bars stop at the first 10.
    EXPECT_EQ(ranking->findChildren<QProgressBar*>("stats-bar").size(), 10);
    // The alert card in the error colour.
    bool found = false;
    // The metric labels share one object name, so the alert card is picked by its value. The flag
    // makes the test fail if no label matches, when the loop would otherwise check nothing.
    for (auto* value : host->findChildren<QLabel*>("metric-value")) {
        if (value->text() == "3") {
            found = true;
            EXPECT_EQ(value->property("metricColor").toString(), currentTheme().error.name());
        }
    }
    EXPECT_TRUE(found);
    saveShot(QStringLiteral("statistics-overview-fr.png"));
}

TEST_F(StatisticsScreenTest, StockAlertsReadRuptureOrFaibleAndABrokenReportShowsTheFormatMessage) {
    // The first item has nothing left. The second holds 250 but has 500 reserved, so -250 is
    // available; it still reads as low, which shows that a negative available quantity alone does
    // not make it out of stock.
    answer(Reply::ok(report({{"stock_alerts",
                              {{{"variant_id", "v1"},
                                {"name", "Sucre"},
                                {"physical_milli", 0},
                                {"reserved_milli", 0},
                                {"available_milli", 0}},
                               {{"variant_id", "v2"},
                                {"name", "Huile"},
                                {"physical_milli", 250},
                                {"reserved_milli", 500},
                                {"available_milli", -250}},
                               {{"variant_id", "v3"},
                                {"name", "Thé"},
                                {"image_hash", "../x"},
                                {"physical_milli", 1000},
                                {"reserved_milli", 0},
                                {"available_milli", 250}}}},
                             {"movements", {{"incoming_milli", 1500}, {"outgoing_milli", -500}}}})));
    open();
    screen->setTab(QStringLiteral("stock"));
    settle();
    auto* table = find<QTableView>("stats-stock-alerts");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->model()->index(0, 4).data().toString(), "Rupture");
    EXPECT_EQ(table->model()->index(1, 4).data().toString(), "Faible");
    EXPECT_EQ(table->model()->index(2, 4).data().toString(), "Faible");
    EXPECT_EQ(table->model()->index(1, 3).data().toString(), "-0,25");
    // Gives an image request, if one were started, time to reach the server. The third item's
    // image_hash is not a hash, and no image may be asked for on its account.
    test::spinEventLoop(std::chrono::milliseconds(50));
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.path.find("/catalog/images"), std::string::npos) << request.path;
    }
    EXPECT_TRUE(labels().contains("-0,5"));
    saveShot(QStringLiteral("statistics-stock-fr.png"));

    // A quantity sent as text is malformed, unlike a missing one. The page shows the format
    // message and keeps its controls usable.
    answer(Reply::ok(report({{"summary", {{"units_milli", "12"}}}})));
    click("stats-refresh");
    EXPECT_EQ(label("stats-format-error"), "Les données reçues sont dans un format incorrect.");
    EXPECT_TRUE(find<QPushButton>("stats-period-7days")->isEnabled());
    // Loads once more from the failed state, to run the path from a broken report to another load.
    click("stats-period-7days");
}

TEST_F(StatisticsScreenTest, ScreenshotsInArabic) {
    AppStrings::select(AppLanguage::ar);
    // Selecting the language does not stand in for the direction here; the test sets both, and
    // sets both back later.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    answer(Reply::ok(report({{"stock", {{"out_of_stock_count", 1}, {"low_stock_count", 1}, {"healthy_count", 4}}},
                             {"customers",
                              {{{"name", "Awa Koné"},
                                {"phone", "+225 07 00 00 00"},
                                {"purchase_count", 2},
                                {"total_xof", 15000},
                                {"all_dates_due_xof", 2000}}}},
                             {"customer_filters", {{"total", 1}, {"due_xof", 2000}, {"has_more", false}}},
                             {"top_products",
                              {{{"variant_id", "v1"},
                                {"name", "Riz parfumé"},
                                {"sku", "RIZ-5"},
                                {"quantity_milli", 3000},
                                {"sale_count", 3},
                                {"sales_xof", 12500},
                                {"margin_xof", 2500}}}}})));
    // The stock tab includes the history panel, so this route needs data too. The figures agree
    // with each other: 5 units at the start less 3 sold leaves 2.
    answerHistory(Reply::ok({{"summary", {{"opening_milli", 5000}, {"sold_milli", 3000}, {"closing_milli", 2000}}},
                             {"series",
                              {{{"bucket", "2025-03-01"}, {"closing_milli", 5000}},
                               {{"bucket", "2025-03-02"}, {"closing_milli", 2000}, {"sold_milli", 3000}}}},
                             {"items",
                              {{{"created_at", "2025-03-02T09:00:00Z"},
                                {"variant_id", "v1"},
                                {"kind", "sale"},
                                {"delta_milli", -3000},
                                {"balance_milli", 2000},
                                {"warehouse", "Principal"},
                                {"receipt_number", "V-1"},
                                {"customer_name", "Awa"},
                                {"name", "Riz parfumé"}}}},
                             {"total", 1},
                             {"has_more", false}}));
    open();
    saveShot(QStringLiteral("statistics-overview-ar.png"));
    screen->setTab(QStringLiteral("stock"));
    settle();
    saveShot(QStringLiteral("statistics-stock-ar.png"));
    screen->setTab(QStringLiteral("customers"));
    settle();
    saveShot(QStringLiteral("statistics-customers-ar.png"));
    AppStrings::select(AppLanguage::fr);
    QApplication::setLayoutDirection(Qt::LeftToRight);
    // The page is built again after the language changes, so that its texts are created in French.
    delete screen.data();
    open();
    screen->setTab(QStringLiteral("customers"));
    settle();
    EXPECT_EQ(label("stats-customers-total"), QStringLiteral("1 client(s) · impayés : ") + fcfa(2000));
    // A single page of customers: nothing before page 1, and has_more is false, so both buttons
    // are disabled.
    EXPECT_FALSE(find<QPushButton>("stats-customers-previous")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("stats-customers-next")->isEnabled());
    saveShot(QStringLiteral("statistics-customers-fr.png"));
}

// ---- Stock history panel ----

nlohmann::json historyPage(nlohmann::json items, bool hasMore = false) {
    // The total is a fixed 12, whatever rows are passed, and has_more alone is what a test varies
    // to enable the next button.
    return {{"summary", {{"opening_milli", 1000}}}, {"items", std::move(items)}, {"total", 12}, {"has_more", hasMore}};
}

// Opens the history panel alone, without a statistics page around it. The page pointer stays null,
// so settle() waits just for the panel, while the server, clock and helpers are inherited.
class StockHistoryPanelTest : public StatisticsScreenTest {
protected:
    // The query plays the part of the period handed down by the owning page; the 1 passed to the
    // constructor is the starting reload token.
    StockHistoryPanel& openPanel(ReportQuery query = {{"from", "2025-02-28T23:00:00.000Z"},
                                                      {"to", "2025-03-31T23:00:00.000Z"}}) {
        host = std::make_unique<QWidget>();
        host->resize(1200, 900);
        auto* layout = new QVBoxLayout(host.get());
        panel = new StockHistoryPanel(*controller, std::move(query), 1, host.get());
        layout->addWidget(panel);
        host->show();
        settle();
        return *panel;
    }
};

TEST_F(StockHistoryPanelTest, TheQueryFollowsTheOwnerThenTheChoices) {
    // has_more is true so that the next button can be pressed, although the page itself holds no
    // rows.
    answerHistory(Reply::ok(historyPage(nlohmann::json::array(), true)));
    openPanel();
    // The owner's parameters come first and unchanged, followed by the panel's own product, kind
    // and page.
    EXPECT_EQ(lastQuery(kHistoryPath), (Pairs{{"from", "2025-02-28T23:00:00.000Z"},
                                              {"to", "2025-03-31T23:00:00.000Z"},
                                              {"stock_variant_id", ""},
                                              {"stock_kind", "all"},
                                              {"stock_page", "1"}}));
    EXPECT_TRUE(labels().contains("Aucun mouvement pour ces filtres."));
    EXPECT_FALSE(find<QPushButton>("stock-history-previous")->isEnabled());
    click("stock-history-next");
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "stock_page"), "2");
    panel->chooseKind(QStringLiteral("sale"));
    settle();
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "stock_kind"), "sale");
    // Page 2 of the unfiltered list means nothing under a new filter, so a new kind starts again
    // at page 1.
    EXPECT_EQ(panel->page(), 1);
    click("stock-history-next");
    // A new token alone keeps the page; a new period returns to page 1.
    panel->setInputs({{"from", "2025-02-28T23:00:00.000Z"}, {"to", "2025-03-31T23:00:00.000Z"}}, 2);
    settle();
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "stock_page"), "2");
    // Counted after the reload for token 2 has ended, so the identical call below has to leave it
    // unchanged.
    const auto count = requestsTo(kHistoryPath).size();
    panel->setInputs({{"from", "2025-02-28T23:00:00.000Z"}, {"to", "2025-03-31T23:00:00.000Z"}}, 2);
    settle();
    EXPECT_EQ(requestsTo(kHistoryPath).size(), count) << "nothing changed, nothing reloads";
    // The token stays at 2, so it is the period alone that triggers this load. The page goes back
    // to 1 but the chosen kind is kept.
    panel->setInputs({{"from", "2025-03-09T23:00:00.000Z"}, {"to", "2025-03-10T23:00:00.000Z"}}, 2);
    settle();
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "stock_page"), "1");
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "stock_kind"), "sale");
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "from"), "2025-03-09T23:00:00.000Z");
}

TEST_F(StockHistoryPanelTest, JournalRowsShowTheirQuantitiesAndLocalTimes) {
    answerHistory(Reply::ok(historyPage({{{"created_at", "2025-03-05T13:07:00Z"},
                                          {"variant_id", "v1"},
                                          {"kind", "sale"},
                                          {"delta_milli", -1500},
                                          {"balance_milli", -2500},
                                          {"warehouse", "Principal"},
                                          {"receipt_number", "V-7"},
                                          {"customer_name", "Awa"}},
                                         {{"created_at", "2025-03-05T14:00:00Z"},
                                          {"variant_id", "v1"},
                                          {"kind", "odd"},
                                          {"delta_milli", 0},
                                          {"balance_milli", 0},
                                          {"warehouse", "Principal"},
                                          {"actor", "Moussa"}}})));
    openPanel();
    auto* table = find<QTableView>("stock-history-journal");
    ASSERT_NE(table, nullptr);
    auto cell = [table](int row, int column) {
        return table->model()->index(row, column).data().toString();
    };
    // 13:07 UTC is 14:07 in the clock's zone, UTC+1.
    EXPECT_EQ(cell(0, 0), "2025-03-05 14:07");
    EXPECT_EQ(cell(0, 2), "Vente en caisse");
    EXPECT_EQ(cell(0, 3), QString::fromUtf8("—"));
    // The sign picks the column: -1500 leaves the incoming cell with a dash and appears as 1,5
    // without a sign in the outgoing one. The balance keeps its sign, written with the true minus
    // character.
    EXPECT_EQ(cell(0, 4), "1,5");
    EXPECT_EQ(cell(0, 5), QString::fromUtf8("\u22122,5"));
    EXPECT_EQ(cell(0, 7), QString::fromUtf8("Facture V-7 · Awa"));
    // The unknown kind gets the general word, and a change of zero fills neither quantity column.
    EXPECT_EQ(cell(1, 2), "Mouvement");
    EXPECT_EQ(cell(1, 3), QString::fromUtf8("—"));
    EXPECT_EQ(cell(1, 4), QString::fromUtf8("—"));
    // Without a chosen product the balance is announced as a total; the next test shows how the
    // heading changes.
    EXPECT_EQ(table->model()->headerData(5, Qt::Horizontal).toString(), "Stock total après");
    EXPECT_EQ(label("stock-history-chip-opening_milli"), "Stock au début : 1");
    EXPECT_EQ(label("stock-history-page"), "Page 1 · 12 mouvement(s)");
    EXPECT_EQ(stockHistoryTime(QStringLiteral("2025-03-05T13:07:00Z"), QTimeZone(3600)), "2025-03-05 14:07");
}

TEST_F(StockHistoryPanelTest, AChosenProductAndARegistersFlowNameTheirBalanceColumn) {
    // The product is inactive in the catalogue, yet it can still be chosen: its past movements
    // remain of interest.
    StoreControllerTestAccess::setCatalog(
        *controller, {{{"variant_id", "v1"}, {"name", "Sucre"}, {"sku", "SUC-1"}, {"active", false}}});
    const nlohmann::json row = {{"created_at", "2025-03-05T13:07:00Z"},
                                {"variant_id", "v1"},
                                {"kind", "receipt"},
                                {"delta_milli", 2000},
                                {"balance_milli", 2000},
                                {"warehouse", "Principal"},
                                {"actor", "Awa"},
                                {"note", "Livraison"},
                                {"unit_identifiers", {"SN-1", "SN-2"}}};
    answerHistory(Reply::ok(historyPage({row})));
    openPanel();
    panel->chooseProduct(QStringLiteral("v1"));
    settle();
    EXPECT_EQ(valueOf(lastQuery(kHistoryPath), "stock_variant_id"), "v1");
    EXPECT_EQ(label("stock-history-scope"), "La courbe et les quantités concernent uniquement la référence choisie.");
    auto* table = find<QTableView>("stock-history-journal");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->model()->headerData(5, Qt::Horizontal).toString(), "Stock après");
    // A positive change goes to the incoming column: 2000 thousandths read as 2.
    EXPECT_EQ(table->model()->index(0, 3).data().toString(), "2");
    EXPECT_EQ(table->model()->index(0, 7).data().toString(), QString::fromUtf8("Awa · Livraison"));
    // The product cell: the row's name first, then its reference and the button of its two identifiers.
    EXPECT_TRUE(table->model()->index(0, 1).data().toString().contains(QString::fromUtf8("Voir les 2 identifiants")));
    // Stands in for a mouse click on the product cell, which opens the list of identifiers.
    Q_EMIT table->clicked(table->model()->index(0, 1));
    test::spinEventLoop(std::chrono::milliseconds(30));
    auto* dialog = host->findChild<QDialog*>(QStringLiteral("report-product-identifiers-dialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->close();
    test::spinEventLoop(std::chrono::milliseconds(30));

    nlohmann::json flow = historyPage({row});
    // With this basis the balance is a running sum of one register's movements, not a stock level,
    // so the title, the column heading and the opening figure are all worded differently.
    flow["balance_basis"] = "register_activity";
    answerHistory(Reply::ok(flow));
    click("stock-history-refresh");
    EXPECT_EQ(label("stock-history-title"), "Flux de stock de la caisse");
    // Looked up again so that the check does not depend on the earlier table surviving the reload.
    table = find<QTableView>("stock-history-journal");
    EXPECT_EQ(table->model()->headerData(5, Qt::Horizontal).toString(), "Cumul de la caisse");
    EXPECT_EQ(label("stock-history-chip-opening_milli"), QString::fromUtf8("Cumul avant la période : 1"));
}

TEST_F(StockHistoryPanelTest, AStaleReplyIsIgnored) {
    std::atomic<int> count{0};
    {
        std::lock_guard lock(mutex);
        historyHandler = [&count](const RecordedRequest&) {
            // The load from openPanel() takes number 1, the receipt filter 2 and the sale filter
            // 3. Only number 2 is delayed, and the opening quantity of 1000 times the number shows
            // whose answer is on screen.
            const int n = ++count;
            const nlohmann::json value = {{"summary", {{"opening_milli", n * 1000}}},
                                          {"items", nlohmann::json::array()}};
            return n == 2 ? Reply::ok(value).delayed(std::chrono::milliseconds(600)) : Reply::ok(value);
        };
    }
    openPanel();
    panel->chooseKind(QStringLiteral("receipt"));
    test::spinEventLoop(std::chrono::milliseconds(100));
    panel->chooseKind(QStringLiteral("sale"));
    EXPECT_TRUE(test::waitUntil([&] { return count.load() == 3 && !panel->loading(); }));
    EXPECT_EQ(panel->report()->at("summary").at("opening_milli"), 3000);
    // Outlasts the 600 ms delay, so the late answer for receipts has come in and must have been
    // ignored.
    test::spinEventLoop(std::chrono::milliseconds(800));
    EXPECT_EQ(panel->report()->at("summary").at("opening_milli"), 3000);
    EXPECT_FALSE(panel->loading());
}

TEST_F(StockHistoryPanelTest, ALoadStoppedForTheCapabilityEndsTheRunningOnesBusyState) {
    answerHistory(Reply::ok(historyPage(nlohmann::json::array())).delayed(std::chrono::milliseconds(500)));
    // Built by hand instead of with openPanel(), whose settle() would wait until the delayed first
    // load had finished.
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    panel = new StockHistoryPanel(*controller, {{"from", "2025-02-28T23:00:00.000Z"}}, 1, host.get());
    layout->addWidget(panel);
    host->show();
    test::spinEventLoop(std::chrono::milliseconds(50));
    ASSERT_TRUE(panel->loading());
    // The server loses the capability while the first load runs; the next load stops before any request.
    setCapabilities({{"statistics", true}});
    panel->chooseKind(QStringLiteral("sale"));
    // Waits past the 500 ms delay, so the late reply has arrived too and must not wipe out the
    // message.
    test::spinEventLoop(std::chrono::milliseconds(800));
    // The second load makes the first one outdated, so the first can no longer end the busy state.
    // The second has to do so itself even though it stops early, or the refresh button would stay
    // disabled.
    EXPECT_FALSE(panel->loading());
    EXPECT_TRUE(find<QToolButton>("stock-history-refresh")->isEnabled());
    EXPECT_EQ(label("stock-history-error"),
              QString::fromUtf8("Mettez à jour le serveur local en 0.12.0 puis actualisez "
                                "cette caisse pour afficher l’évolution du stock."));
    EXPECT_EQ(requestsTo(kHistoryPath).size(), 1u);
}

TEST_F(StockHistoryPanelTest, WithoutAReachableServerAndWithABrokenReply) {
    StoreControllerTestAccess::setServerOk(*controller, false);
    openPanel();
    // The panel says why it is empty, whereas the statistics page stays silent when the server is
    // unreachable.
    EXPECT_EQ(label("stock-history-error"), "Reconnectez le serveur local pour consulter le stock.");
    EXPECT_FALSE(panel->loading());
    EXPECT_TRUE(requestsTo(kHistoryPath).empty());
    StoreControllerTestAccess::setServerOk(*controller, true);
    // The change is sent as text instead of a number. The whole reply is rejected, so no partly
    // read report is kept.
    answerHistory(Reply::ok(
        {{"items",
          {{{"created_at", "2025-03-05T13:07:00Z"}, {"delta_milli", "-1"}, {"balance_milli", 0}, {"kind", "sale"}}}}}));
    click("stock-history-refresh");
    EXPECT_EQ(label("stock-history-error"), "Les données reçues sont dans un format incorrect.");
    EXPECT_FALSE(panel->report().has_value());
}

} // namespace
} // namespace tlr
