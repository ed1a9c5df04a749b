// The owner's journal of every register's sales and its period picker, against the fake store server.
// Screenshots land in <build>/artifacts/registers.

#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/widgets/date_range_dialog.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/registers/register_sales_screen.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMutex>
#include <QPushButton>
#include <QTimeZone>
#include <QUrlQuery>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Checks the sales journal from its query string to its rows and detail dialog, then the quantity
// text and the date range picker on their own. The journal tests sign in an owner, answer one
// report route from a replaceable function, show the screen and compare the recorded requests with
// what the widgets display. The picker is replaced there by scripted answers, and a settable clock
// fixes the day and time zone. The later tests need no server: they call the quantity function or
// work directly on a DateRangeDialog.
const tlr::test::ScreenShots screenshot("registers");

// The query of a request, decoded.
std::map<std::string, std::string> queryOf(const RecordedRequest& request) {
    // A repeated key keeps its last value. Reading an absent key with [] yields an empty string
    // and adds it to the map, so absence has to be tested with count().
    std::map<std::string, std::string> values;
    const QUrlQuery query(QString::fromStdString(request.query));
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        values[key.toStdString()] = value.toStdString();
    }
    return values;
}

// Answers the period picker as the test says, and counts its openings.
class ScriptedPrompts final : public RegisterSalesPrompts {
public:
    // Records the two bounds and returns the scripted answer at once, without showing a window.
    // The parent and the last two dates are ignored.
    QCoro::Task<std::optional<std::pair<QDate, QDate>>> chooseDates(QPointer<QWidget>, QDate first, QDate last, QDate,
                                                                    QDate) override {
        ++asked;
        bounds = {first, last};
        co_return answer;
    }
    // An empty value stands for a cancelled picker.
    std::optional<std::pair<QDate, QDate>> answer;
    std::pair<QDate, QDate> bounds;
    int asked = 0;
};

// Amounts, date and customer are the same for all rows, so tests recognise a row by its id,
// receipt number or register.
json item(const std::string& id, const std::string& number, const std::string& registerName) {
    return {{"id", id},
            {"receipt_number", number},
            {"register_name", registerName},
            {"occurred_at", "2025-03-14T09:30:00Z"},
            {"customer_name", "Awa Ouédraogo"},
            {"employee_name", "Issa"},
            {"total_xof", 12500},
            {"balance_due_xof", 2500}};
}

// The totals follow the number of rows, except the amount due: two items give a total of 2, 25000
// in total_xof and still 2500 in due_xof. Both registers are offered whatever the rows contain, so
// the choices do not depend on the items.
json page(std::vector<json> items, bool more = false) {
    return {{"summary", {{"total", int(items.size())}, {"total_xof", 12500 * int(items.size())}, {"due_xof", 2500}}},
            {"items", items},
            {"has_more", more},
            {"register_filter",
             {{"options",
               {{{"register_id", "d-1"}, {"name", "Caisse principale"}},
                {{"register_id", "d-2"}, {"name", "Comptoir"}}}}}}};
}

// Holds the screen with the scripted prompts and the replaceable reply. A test sets the clock and
// the reply first, then calls owner() and show(), because show() already sends the first request.
class RegisterSalesTest : public ControllerTest {
protected:
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) != nullptr) {
                // deleteLater() just queues the deletion. A dialog owned by the screen is
                // destroyed with it at the reset below, and Qt then drops the queued event.
                widget->deleteLater();
            }
        }
        screen.reset();
        settleEvents();
        selectLanguage(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    // Gives the session its permissions and sets the register_accounts capability. With false the
    // page is reserved, which one test relies on.
    StoreController& owner(bool registerAccounts = true) {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", {"sales.record", "devices.pair"}}});
        StoreControllerTestAccess::shellBootstrap(c, {{"capabilities", {{"register_accounts", registerAccounts}}}});
        // The route reads the answer member at the time of the request, so a test can replace the
        // reply without registering the route again. The mutex makes the calls run one at a time,
        // which protects counters kept inside an answer.
        server->route("GET", "/reports/register-sales", [this](const RecordedRequest& request) {
            QMutexLocker lock(&mutex);
            return answer(request);
        });
        return c;
    }

    // Returns once the first load has ended, so rows, choices and errors can be read straight
    // away. The prompts are passed in so that the period button reaches the scripted picker.
    RegisterSalesScreen& show(StoreController& c) {
        screen = std::make_unique<RegisterSalesScreen>(c, nullptr, prompts);
        screen->resize(1100, 760);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        settleEvents();
        return *screen;
    }

    // Keeps the server's order, so back() is the latest report request. The path is compared
    // without the query, which is held separately.
    std::vector<RecordedRequest> reportRequests() const {
        std::vector<RecordedRequest> found;
        for (const auto& r : server->requests()) {
            if (r.path == "/reports/register-sales") {
                found.push_back(r);
            }
        }
        return found;
    }

    template <typename T> T* find(const char* name) const { return screen->findChild<T*>(QString::fromLatin1(name)); }

    QMutex mutex;
    std::function<Reply(const RecordedRequest&)> answer = [](const RecordedRequest&) {
        return Reply::ok(page({item("s-1", "TL-A-00000001", "Caisse principale")}));
    };
    // Shared with the screen: the test keeps its own handle to change the answer and read the
    // counters while the screen uses the same object.
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    std::unique_ptr<RegisterSalesScreen> screen;
};

TEST_F(RegisterSalesTest, ThePeriodRunsFromLocalMidnightToTheMidnightAfterItsLastDay) {
    // Without a chosen period, on 15 March 2025 in Ouagadougou (UTC all year).
    clock->setZone(QTimeZone("Africa/Ouagadougou"));
    clock->setUtc(QDateTime(QDate(2025, 3, 15), QTime(10, 0), QTimeZone::utc()));
    auto& c = owner();
    show(c);
    auto requests = reportRequests();
    ASSERT_EQ(requests.size(), 1u);
    auto query = queryOf(requests[0]);
    // With no period chosen, the range starts on the first day of the current month and ends at
    // the midnight after today: 15 March gives 1 March to 16 March. Midnight in Ouagadougou is
    // also midnight UTC.
    EXPECT_EQ(query["from"], "2025-03-01T00:00:00.000Z");
    EXPECT_EQ(query["to"], "2025-03-16T00:00:00.000Z");
    EXPECT_EQ(query["register_id"], "");
    EXPECT_EQ(query["payment_status"], "all");
    EXPECT_EQ(query["document_type"], "all");
    EXPECT_EQ(query["page"], "1");
    // A list request leaves this key out entirely; its presence is what marks a request for one
    // document.
    EXPECT_EQ(query.count("document_id"), 0u);
    // The keys in their fixed order.
    EXPECT_TRUE(QString::fromStdString(requests[0].query)
                    .contains(QRegularExpression(QStringLiteral(
                        "^from=[^&]*&to=[^&]*&register_id=&search=&payment_status=all&document_type=all&page=1$"))))
        << requests[0].query;

    // Paris, 1 to 31 March 2025 chosen: winter time at the start, summer time after the last day.
    clock->setZone(QTimeZone("Europe/Paris"));
    prompts->answer = std::make_pair(QDate(2025, 3, 1), QDate(2025, 3, 31));
    find<QPushButton>("register-sales-period")->click();
    // The count alone is reached while the reply is still on its way, so the end of loading is
    // awaited too.
    ASSERT_TRUE(waitUntil([&] { return reportRequests().size() == 2 && !screen->loading(); }));
    EXPECT_EQ(prompts->bounds, std::make_pair(QDate(2000, 1, 1), QDate(2026, 1, 1)));
    query = queryOf(reportRequests()[1]);
    // Paris is at UTC+1 on 1 March, so its midnight is 23:00 UTC the day before. Summer time has
    // begun by 1 April, so the midnight after 31 March is 22:00 UTC. A fixed offset for both ends
    // would fail here.
    EXPECT_EQ(query["from"], "2025-02-28T23:00:00.000Z");
    EXPECT_EQ(query["to"], "2025-03-31T22:00:00.000Z");
    EXPECT_EQ(query["page"], "1");

    // Cancelling the picker sends nothing.
    prompts->answer.reset();
    find<QPushButton>("register-sales-period")->click();
    settleEvents();
    // The second opening is counted, so the unchanged number of requests comes from the cancelled
    // picker and not from a click that did nothing.
    EXPECT_EQ(prompts->asked, 2);
    EXPECT_EQ(reportRequests().size(), 2u);
}

TEST_F(RegisterSalesTest, FiltersSearchAndPagesGoBackToPageOneAndOnlyTheLatestAnswerCounts) {
    // The requested page is written into the row's id, so the model shows which request it was
    // filled from. More pages are announced each time, which keeps the next button usable.
    answer = [](const RecordedRequest& request) {
        auto query = queryOf(request);
        if (query["search"] == "lent") {
            // The older request's answer arrives after the newer one.
            return Reply::ok(page({item("old", "TL-OLD", "Comptoir")})).delayed(std::chrono::milliseconds(800));
        }
        return Reply::ok(page({item("s-" + query["page"], "TL-PAGE-" + query["page"], "Comptoir")}, true));
    };
    auto& c = owner();
    auto& s = show(c);
    EXPECT_FALSE(find<QPushButton>("register-sales-previous")->isEnabled());
    ASSERT_TRUE(find<QPushButton>("register-sales-next")->isEnabled());
    find<QPushButton>("register-sales-next")->click();
    // Both conditions are needed: the page number says where the screen stands, and the end of
    // loading says that its rows have arrived.
    ASSERT_TRUE(waitUntil([&] { return !s.loading() && s.page() == 2; }));
    EXPECT_TRUE(find<QPushButton>("register-sales-previous")->isEnabled());
    ASSERT_EQ(s.model().items().size(), 1u);
    EXPECT_EQ(s.model().items()[0]["id"], "s-2");

    // The register choices come from the reply; choosing one returns to page 1.
    auto* registers = find<QComboBox>("register-sales-register");
    // One entry for all registers, then the two options of the reply.
    ASSERT_EQ(registers->count(), 3);
    EXPECT_EQ(registers->itemText(0), QStringLiteral("Toutes les caisses"));
    EXPECT_EQ(registers->itemText(2), QStringLiteral("Comptoir"));
    registers->setCurrentIndex(2);
    // setCurrentIndex() does not emit activated(), which Qt reserves for a choice made by the
    // user, so the signal is sent by hand.
    Q_EMIT registers->activated(2);
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    EXPECT_EQ(s.page(), 1);
    auto query = queryOf(reportRequests().back());
    EXPECT_EQ(query["register_id"], "d-2");
    EXPECT_EQ(query["page"], "1");
    // The reply brings the register options again, and the chosen one must still be current after
    // they are refreshed.
    EXPECT_EQ(find<QComboBox>("register-sales-register")->currentText(), QStringLiteral("Comptoir"));

    // A slow search, then a newer one: the slow answer is dropped when it finally comes.
    const std::size_t before = reportRequests().size();
    find<QLineEdit>("register-sales-search")->setText(QStringLiteral("  lent  "));
    s.apply();
    EXPECT_TRUE(s.loading());
    // During a load the search button is off but the field stays editable, so a newer search can
    // be typed. The test starts it through apply() directly.
    EXPECT_FALSE(find<QPushButton>("register-sales-search-button")->isEnabled());
    EXPECT_TRUE(find<QLineEdit>("register-sales-search")->isEnabled());
    // The slow request must have reached the server before the newer one is started; otherwise the
    // two would not overlap in the intended order.
    ASSERT_TRUE(waitUntil([&] { return reportRequests().size() == before + 1; }));
    EXPECT_EQ(queryOf(reportRequests().back())["search"], "lent") << "the search is sent trimmed";
    find<QLineEdit>("register-sales-search")->setText(QStringLiteral("vite"));
    s.apply();
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    // Wait past the slow answer.
    waitUntil([] { return false; }, std::chrono::milliseconds(1200));
    settleEvents();
    ASSERT_EQ(s.model().items().size(), 1u);
    // The newer search was answered for page 1, hence s-1. The id "old" here would mean that the
    // late reply had overwritten it.
    EXPECT_EQ(s.model().items()[0]["id"], "s-1");
}

TEST_F(RegisterSalesTest, AMalformedRegisterFilterIsAnErrorAndKeepsTheChoices) {
    int calls = 0;
    // The first reply is sound and fills the register choices; the later ones are broken, so there
    // is something to keep when the error comes.
    answer = [&calls](const RecordedRequest&) {
        if (++calls == 1) {
            return Reply::ok(page({item("s-1", "TL-1", "Comptoir")}));
        }
        json broken = page({item("s-1", "TL-1", "Comptoir")});
        // An array where an object is expected. The rows themselves remain valid, so the error
        // comes from the filter alone.
        broken["register_filter"] = json::array();
        return Reply::ok(broken);
    };
    auto& c = owner();
    auto& s = show(c);
    EXPECT_FALSE(s.error().has_value());
    s.apply();
    ASSERT_TRUE(waitUntil([&] { return !s.loading(); }));
    ASSERT_TRUE(s.error().has_value());
    EXPECT_EQ(*s.error(), QStringLiteral("Les données reçues sont dans un format incorrect."));
    EXPECT_TRUE(find<ErrorNotice>("register-sales-error")->isVisibleTo(screen.get()));
    // The rows, the summary and the next button fall back to empty, while the three register
    // choices survive, so the user can still change the filter.
    EXPECT_TRUE(s.model().items().empty());
    EXPECT_EQ(find<QComboBox>("register-sales-register")->count(), 3);
    EXPECT_TRUE(find<QLabel>("register-sales-summary")->text().startsWith(QStringLiteral("0 document(s)")));
    EXPECT_FALSE(find<QPushButton>("register-sales-next")->isEnabled());
}

TEST_F(RegisterSalesTest, WithoutRegisterManagementThePageIsReservedAndSendsNothing) {
    auto& c = owner(false);
    // Built here and not through show(), and load() is then awaited explicitly: even a direct call
    // must send no report request.
    screen = std::make_unique<RegisterSalesScreen>(c, nullptr, prompts);
    screen->show();
    settleEvents();
    awaitTask(screen->load());
    auto* reserved = find<QLabel>("register-sales-reserved");
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->text(), QStringLiteral("Accès réservé à la caisse principale."));
    // The list is not created at all on the reserved page, so null is the expected result.
    EXPECT_EQ(find<QListView>("register-sales-list"), nullptr);
    EXPECT_TRUE(reportRequests().empty());
}

TEST_F(RegisterSalesTest, TheDetailShowsDecimalQuantitiesAndItsTotals) {
    // One route serves both the list and the detail, told apart by document_id. For s-2 the
    // document is a string in place of an object, which is the malformed case used at the end of
    // each pass.
    answer = [](const RecordedRequest& request) {
        auto query = queryOf(request);
        if (query.count("document_id") != 0) {
            if (query["document_id"] != "s-1") {
                return Reply::ok({{"document", "absent"}});
            }
            return Reply::ok(
                {{"document",
                  {{"sale_id", "s-1"},
                   {"document_type", "stock_sale"},
                   {"receipt_number", "TL-A-00000001"},
                   {"customer_name", "Awa Ouédraogo"},
                   {"customer_phone", "+226 70 00 00 00"},
                   {"total_xof", 12500},
                   {"paid_xof", 10000},
                   {"balance_due_xof", 2500},
                   {"lines",
                    {{{"name", "Riz parfumé"}, {"quantity_milli", 1500}, {"unit_price_xof", 5000}, {"total_xof", 7500}},
                     {{"sku", "HUILE-1L"}, {"quantity_milli", 2000}, {"unit_price_xof", 2000}, {"total_xof", 4000}},
                     {{"name", "Sel"}, {"quantity_milli", 250}, {"unit_price_xof", 4000}, {"total_xof", 1000}}}}}}});
        }
        return Reply::ok(page({item("s-1", "TL-A-00000001", "Caisse principale"), item("s-2", "FA-B-1", "Comptoir")}));
    };
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        selectLanguage(language);
        // The first pass starts the controller and later ones reuse it, so the server, route and
        // session are set up once for both languages.
        auto& c = controller ? *controller : owner();
        auto& s = show(c);
        auto* list = find<QListView>("register-sales-list");
        ASSERT_EQ(s.model().rowCount(), 2);
        // visualRect() is in viewport coordinates, so the click is sent to the viewport and not to
        // the list itself.
        mouseClick(list->viewport(), list->visualRect(s.model().index(0)).center());
        ASSERT_TRUE(waitUntil([&] { return s.detail() != nullptr; }));
        QDialog* detail = s.detail();
        // The map is const, so at() is used; a missing key then fails the test instead of reading
        // as an empty string.
        const auto query = queryOf(reportRequests().back());
        EXPECT_EQ(query.at("document_id"), "s-1");
        EXPECT_EQ(query.at("page"), "1");
        QStringList quantities;
        for (auto* label : detail->findChildren<QLabel*>(QStringLiteral("register-sale-line-quantity"))) {
            // Keeps the part before the multiplication sign, so the unit price that follows does
            // not matter to the comparison.
            quantities << label->text().section(QString::fromUtf8(" × "), 0, 0);
        }
        EXPECT_EQ(quantities, (QStringList{QStringLiteral("1.5"), QStringLiteral("2.0"), QStringLiteral("0.25")}));
        QStringList names;
        for (auto* label : detail->findChildren<QLabel*>(QStringLiteral("register-sale-line-name"))) {
            names << label->text();
        }
        EXPECT_EQ(names,
                  (QStringList{QStringLiteral("Riz parfumé"), QStringLiteral("HUILE-1L"), QStringLiteral("Sel")}));
        EXPECT_EQ(detail->findChild<QLabel*>(QStringLiteral("register-sale-title"))->text(),
                  QStringLiteral("TL-A-00000001"));
        EXPECT_EQ(detail->findChild<QLabel*>(QStringLiteral("register-sale-customer"))->text(),
                  QString::fromUtf8("Awa Ouédraogo · +226 70 00 00 00"));
        EXPECT_TRUE(detail->findChild<QLabel*>(QStringLiteral("register-sale-paid_xof"))->text().contains(fcfa(10000)));
        const QString code = appLanguageCode(language);
        screenshot(screen.get(), QStringLiteral("register-sales-%1").arg(code));
        // The width is fixed and the height follows the content, so the picture holds the three
        // lines and the totals.
        detail->resize(520, detail->sizeHint().height());
        screenshot(detail, QStringLiteral("register-sale-detail-%1").arg(code));
        // Closed before the next document is opened, so that a null detail() afterwards can be put
        // down to the bad reply.
        detail->close();
        settleEvents();

        // A reply without a document object: the page says so and no dialog opens.
        awaitTask(s.open(item("s-2", "FA-B-1", "Comptoir")));
        settleEvents();
        EXPECT_EQ(s.detail(), nullptr);
        ASSERT_TRUE(s.error().has_value());
        EXPECT_EQ(*s.error(), QStringLiteral("Les données reçues sont dans un format incorrect."));
        screen.reset();
        settleEvents();
    }
}

// The quantity in thousandths is divided by 1000 and written with at least one decimal and no
// further trailing zeros: 2000 gives 2.0, 250 gives 0.25 and 1 gives 0.001. The sign is kept.
// Without that key the plain quantity is shown as it came, number or text, and an empty object
// gives an empty string.
TEST(RegisterSaleQuantity, MilliIsADecimalNumberElseTheQuantityAsItCame) {
    EXPECT_EQ(registerSaleQuantity({{"quantity_milli", 1500}}), QStringLiteral("1.5"));
    EXPECT_EQ(registerSaleQuantity({{"quantity_milli", 2000}}), QStringLiteral("2.0"));
    EXPECT_EQ(registerSaleQuantity({{"quantity_milli", 250}}), QStringLiteral("0.25"));
    EXPECT_EQ(registerSaleQuantity({{"quantity_milli", 1}}), QStringLiteral("0.001"));
    EXPECT_EQ(registerSaleQuantity({{"quantity_milli", -1500}}), QStringLiteral("-1.5"));
    EXPECT_EQ(registerSaleQuantity({{"quantity", 3}}), QStringLiteral("3"));
    EXPECT_EQ(registerSaleQuantity({{"quantity", "3 sacs"}}), QStringLiteral("3 sacs"));
    EXPECT_EQ(registerSaleQuantity(json::object()), QString());
}

// ---- The period picker ----

class DateRangeDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        selectLanguage(AppLanguage::fr);
    }
    void TearDown() override {
        selectLanguage(AppLanguage::fr);
        settleEvents();
    }

    static QLineEdit* field(DateRangeDialog& dialog, const char* name) {
        return dialog.findChild<QLineEdit*>(QString::fromLatin1(name));
    }
    // Fills both fields with setText(), which does not emit textEdited(). An error message
    // therefore does not react to this helper as it does to real typing.
    static void type(DateRangeDialog& dialog, const QString& start, const QString& end) {
        field(dialog, "date-range-start")->setText(start);
        field(dialog, "date-range-end")->setText(end);
    }
};

TEST_F(DateRangeDialogTest, TheTextsOfDioulaAndMooreComeFromTheLocalLabels) {
    const DateRangeTexts moore = DateRangeTexts::of(AppLanguage::mos);
    EXPECT_EQ(moore.help, QString::fromUtf8("Yãk wakato"));
    EXPECT_EQ(moore.invalidRange, QString::fromUtf8("Wakat yãkrã pa zems ye."));
    const DateRangeTexts dioula = DateRangeTexts::of(AppLanguage::dyu);
    EXPECT_EQ(dioula.help, QString::fromUtf8("Waati sugandi"));
    EXPECT_EQ(dioula.invalidRange, QString::fromUtf8("Waati sugandilen ma bɛn."));
    EXPECT_EQ(dioula.format, QStringLiteral("DD/MM/YYYY"));
    selectLanguage(AppLanguage::en);
    EXPECT_EQ(DateRangeTexts::of(AppLanguage::en).save, QStringLiteral("Save"));
    EXPECT_EQ(DateRangeTexts::of(AppLanguage::en).help, QStringLiteral("Choose a period"));
}

TEST_F(DateRangeDialogTest, TypedDatesAreCheckedForFormatBoundsAndOrder) {
    const QDate first(2000, 1, 1);
    const QDate last(2026, 1, 1);
    // The language is passed explicitly, so the dialog speaks Mooré although the fixture has
    // selected French.
    DateRangeDialog dialog(first, last, QDate(2025, 3, 1), QDate(2025, 3, 15), AppLanguage::mos);
    EXPECT_EQ(field(dialog, "date-range-start")->text(), QStringLiteral("01/03/2025"));
    EXPECT_EQ(field(dialog, "date-range-end")->text(), QStringLiteral("15/03/2025"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("date-range-help"))->text(), QString::fromUtf8("Yãk wakato"));

    struct Row {
        const char* start;
        const char* end;
        QString error;
    };
    const DateRangeTexts texts = DateRangeTexts::of(AppLanguage::mos);
    // Each row breaks one rule: a day that does not exist, the wrong separators, one day before
    // the first bound, one day after the last bound, and an end before its start.
    const Row rows[] = {
        {"31/02/2024", "05/03/2024", texts.invalidFormat}, {"01/03/2024", "5-3-2024", texts.invalidFormat},
        {"31/12/1999", "05/01/2000", texts.outOfRange},    {"01/03/2025", "02/01/2026", texts.outOfRange},
        {"10/03/2025", "09/03/2025", texts.invalidRange},
    };
    for (const Row& row : rows) {
        type(dialog, QString::fromLatin1(row.start), QString::fromLatin1(row.end));
        EXPECT_FALSE(dialog.save()) << row.start << " " << row.end;
        EXPECT_EQ(dialog.error(), row.error) << row.start << " " << row.end;
        // A refused save must also leave the dialog open, so its result is checked along with the
        // message.
        EXPECT_NE(dialog.result(), QDialog::Accepted);
    }
    // Typing clears the message.
    field(dialog, "date-range-start")->setText(QStringLiteral("01/03/2025"));
    // Sent by hand because setText() does not emit it; this is the signal on which the message is
    // cleared.
    Q_EMIT field(dialog, "date-range-start")->textEdited(QStringLiteral("01/03/2025"));
    EXPECT_EQ(dialog.error(), QString());
    // Spaces around a date are accepted, 29 February is valid in the leap year 2024, and the end
    // may fall exactly on the last bound.
    type(dialog, QStringLiteral(" 29/02/2024 "), QStringLiteral("01/01/2026"));
    EXPECT_TRUE(dialog.save());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.start(), QDate(2024, 2, 29));
    EXPECT_EQ(dialog.end(), QDate(2026, 1, 1));
}

TEST_F(DateRangeDialogTest, TwoClicksOnTheMonthGridMakeTheRange) {
    DateRangeDialog dialog(QDate(2000, 1, 1), QDate(2026, 1, 1), QDate(2025, 3, 1), QDate(2025, 3, 15),
                           AppLanguage::fr);
    auto* grid = dialog.findChild<QCalendarWidget*>(QStringLiteral("date-range-grid"));
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->minimumDate(), QDate(2000, 1, 1));
    EXPECT_EQ(grid->maximumDate(), QDate(2026, 1, 1));
    // The grid's signal is emitted directly in place of mouse clicks. A first click sets the start
    // and empties the end, so the old end of 15 March cannot be combined with the new start.
    Q_EMIT grid->clicked(QDate(2025, 5, 3));
    EXPECT_EQ(field(dialog, "date-range-start")->text(), QStringLiteral("03/05/2025"));
    EXPECT_EQ(field(dialog, "date-range-end")->text(), QString());
    // A day before the first starts again from it.
    Q_EMIT grid->clicked(QDate(2025, 5, 1));
    EXPECT_EQ(field(dialog, "date-range-start")->text(), QStringLiteral("01/05/2025"));
    // This day is after the start of 1 May, so it completes the range. The click on 3 May was
    // discarded when the earlier day was chosen.
    Q_EMIT grid->clicked(QDate(2025, 5, 5));
    EXPECT_EQ(field(dialog, "date-range-end")->text(), QStringLiteral("05/05/2025"));
    EXPECT_TRUE(dialog.save());
    EXPECT_EQ(dialog.start(), QDate(2025, 5, 1));
    EXPECT_EQ(dialog.end(), QDate(2025, 5, 5));
}

TEST_F(DateRangeDialogTest, Screenshots) {
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar, AppLanguage::mos}) {
        selectLanguage(language);
        DateRangeDialog dialog(QDate(2000, 1, 1), QDate(2026, 1, 1), QDate(2025, 3, 1), QDate(2025, 3, 15));
        // An impossible date makes save() fail, so the picture includes the error message in each
        // language.
        field(dialog, "date-range-end")->setText(QStringLiteral("31/02/2025"));
        EXPECT_FALSE(dialog.save());
        dialog.show();
        screenshot(&dialog, QStringLiteral("date-range-%1").arg(appLanguageCode(language)));
    }
}

} // namespace
