// The pro forma screen on the offscreen platform against the fake store server: the tax rate and validity
// rules, the totals while typing, the lines' keys, saving once and resuming a pending request unchanged,
// the preview, the history's queries and pager, duplicating, and the ids of stored pro forma in the path.

#include "controller_fixture.h"
#include "pdf_test_tools.h"

#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_app/screens/documents/proforma_screen.h"
#include "tlr_domain/domain_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>
#include <mutex>

// What QTest does to let a key reach the shortcuts first (QtGui exports it; the tests do not link QtTest).
bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods, const QString& text,
                                  bool autorep, ushort count);

namespace tlr {
namespace {

using test::awaitTask;
using test::RecordedRequest;
using test::Reply;

// Records what the screen would show and answers the date picker from the test.
class RecordingDialogs final : public ProformaDialogs {
public:
    // Notes what the screen asked for and answers at once, so no window opens and a test need not
    // close one. The recorded limits and title are what the tests check.
    QCoro::Task<std::optional<QDate>> pickDate(QPointer<QWidget>, QDate initial, QDate first, QDate last,
                                               QString title) override {
        pickers.push_back({initial, first, last, title});
        // Stays without a value until a test sets the member, and the same answer is then given to
        // later requests as well.
        std::optional<QDate> answer = picked;
        co_return answer;
    }
    // Finishes without waiting for anyone, unlike the real dialog, so the screen carries on as if
    // the document had been closed. The two vectors grow together: the shop name at an index
    // belongs to the document at that index.
    QCoro::Task<> showProforma(QPointer<QWidget>, nlohmann::json document, QString shopName) override {
        shown.push_back(std::move(document));
        shops.push_back(std::move(shopName));
        co_return;
    }
    struct Picker {
        QDate initial, first, last;
        QString title;
    };
    std::optional<QDate> picked;
    std::vector<Picker> pickers;
    std::vector<nlohmann::json> shown;
    std::vector<QString> shops;
};

// A complete answer for one pro forma, with figures that agree: 2.5 × 12 000 + 1 × 3 000 = 33 000,
// then −100 + 200 = 33 100, whose 18.5 % is 6 123.5, rounded to 6 124, for a total of 39 224. The
// second line points to a product that no catalogue in these tests contains.
nlohmann::json storedDocument(const std::string& id, const std::string& number, const std::string& name) {
    return {{"id", id},
            {"document_type", "proforma"},
            {"number", number},
            {"issue_date", "2026-03-02"},
            {"valid_until", "2026-03-31"},
            {"customer_name", name},
            {"customer_phone", "+226 70 00 00 01"},
            {"customer_address", "Secteur 15"},
            {"customer_email", "awa@example.com"},
            {"subject", "Équipement"},
            {"reference", "DEM-7"},
            {"payment_terms", "30 jours"},
            {"delivery_terms", "Sous huitaine"},
            {"notes", "Merci"},
            {"discount_xof", 100},
            {"fees_xof", 200},
            {"tax_basis_points", 1850},
            {"lines",
             {{{"item_source", "free_text"},
               {"catalog_variant_id", nullptr},
               {"name", "Installation"},
               {"quantity_milli", 2500},
               {"unit_price_xof", 12000}},
              {{"item_source", "catalog"},
               {"catalog_variant_id", "variant-gone"},
               {"name", "Grand sac"},
               {"quantity_milli", 1000},
               {"unit_price_xof", 3000}}}},
            {"subtotal_xof", 33000},
            {"tax_base_xof", 33100},
            {"tax_xof", 6124},
            {"total_xof", 39224}};
}

// The short form found in the history list. It has no lines, which is why opening or duplicating
// an entry needs a second request for the whole document.
nlohmann::json historyItem(const std::string& id, const std::string& number, const std::string& name) {
    return {{"id", id},
            {"number", number},
            {"customer_name", name},
            {"issue_date", "2026-03-02"},
            {"valid_until", "2026-03-31"},
            {"total_xof", 39224}};
}

class ProformaScreenTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        ASSERT_TRUE(controller->serverOk());
        setBootstrap(true);
        // The same bootstrap is set in the controller and served by the route, so a refresh in the
        // middle of a test does not change the shop's details or its capabilities.
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrapValue(true)));
        server->route("POST", "/proformas", [this](const RecordedRequest& request) {
            // The routes read their answers under this lock because a test can replace them while
            // the server is running.
            std::lock_guard lock(mutex);
            return postAnswer ? postAnswer(request) : Reply::error(500, "unexpected");
        });
        // Answers are served in order and the last one stays: with A and B queued, the requests
        // get A, B, B and so on. With nothing queued the history is an empty last page.
        server->route("GET", "/proformas", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            if (historyReplies.empty()) {
                return Reply::ok({{"items", nlohmann::json::array()}, {"has_more", false}});
            }
            Reply reply = historyReplies.front();
            if (historyReplies.size() > 1) {
                historyReplies.erase(historyReplies.begin());
            }
            return reply;
        });
        server->route("GET", "/proformas/(.+)", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            // The same document comes back whatever id is asked for, so tests about ids look at
            // the recorded requests and not at this answer.
            return storedReply;
        });
        // A stored pro forma answers its own request: the document of that operation.
        postAnswer = [](const RecordedRequest& request) {
            const nlohmann::json body = request.json();
            nlohmann::json document = body;
            document["id"] = body.at("operation_id");
            document["document_type"] = "proforma";
            document["number"] = "PF-000042";
            // These amounts do not follow from the lines, and a save is still expected to succeed
            // with them: the tests tie an accepted answer to its id and its number, not to its
            // totals.
            document["subtotal_xof"] = 0;
            document["total_xof"] = 1;
            return Reply::ok(document);
        };
    }

    void TearDown() override {
        // The order matters. The screen refers to the controller, so the screen, its window and
        // the widgets queued for deletion must be gone before the base class ends the controller.
        // The language is shared by the process and goes back to French for the next test.
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    // The payment terms here are the shop's default, which a new or reset form shows before
    // anything is typed.
    static nlohmann::json bootstrapValue(bool capability) {
        return {{"shop", {{"name", "Boutique Awa"}}},
                {"capabilities", {{"proforma_invoices", capability}}},
                {"business_profile", {{"id", "bp-1"}, {"data", {{"payment_terms", "Paiement à la commande."}}}}}};
    }
    // Changes the controller's data directly. A test that does so with the screen already open
    // calls notifyListeners afterwards, so that the screen looks again.
    void setBootstrap(bool capability) {
        StoreControllerTestAccess::setBootstrap(*controller, bootstrapValue(capability));
    }

    // The window owns the screen through the layout, and a second call replaces the window and
    // whatever it still holds. A test that opens the screen twice deletes the first one
    // beforehand. On return the initial loading has settled.
    ProformaScreen& open() {
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new ProformaScreen(*controller, host.get(), dialogs);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Waits until neither the controller nor the screen is working, then lets the event loop run a
    // little longer for updates still queued. A deleted screen counts as idle. It cannot be used
    // while a test holds the controller busy by hand, since the wait would end in a failure.
    void settle() {
        EXPECT_TRUE(test::waitUntil(
            [this] { return !controller->busy() && (!screen || (!screen->loading() && !screen->saving())); }));
        test::spinEventLoop(std::chrono::milliseconds(10));
    }

    // A missing widget is recorded as a failure but the test continues with a null pointer, so
    // callers that use the result assert on it first.
    template <typename W> W* find(const QString& name) const {
        auto* widget = host->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    QLineEdit* edit(const QString& name) const { return find<QLineEdit>(name); }
    // The long texts and the short ones are different widget types, so both are tried. The marker
    // for a missing field makes the failed comparison say so, where an empty string could pass for
    // an empty field.
    QString fieldTextOf(const QString& name) const {
        if (auto* box = host->findChild<QPlainTextEdit*>(name)) {
            return box->toPlainText();
        }
        auto* line = host->findChild<QLineEdit*>(name);
        return line ? line->text() : QStringLiteral("<missing>");
    }
    void type(const QString& name, const QString& text) {
        auto* field = edit(name);
        ASSERT_NE(field, nullptr);
        // Replaces the whole text in one step. Qt emits textChanged for it, though not textEdited,
        // and it works on read-only and disabled fields too, so it does not prove that a user
        // could type there.
        field->setText(text);
    }
    // True only if the widget and its parents are shown. A widget that does not exist counts as
    // hidden, which suits error labels that may not have been made yet, but a misspelt name would
    // read as hidden too.
    bool shown(const QString& name) const {
        auto* widget = host->findChild<QWidget*>(name);
        return widget != nullptr && widget->isVisible();
    }
    // Follows the parents as well: a field inside a disabled form is disabled. A missing widget
    // counts as disabled.
    bool enabled(const QString& name) const {
        auto* widget = host->findChild<QWidget*>(name);
        return widget != nullptr && widget->isEnabled();
    }
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        // Qt ignores a click on a disabled button, so without this check a test would go on as if
        // the action had been taken.
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        button->click();
        settle();
    }
    // Returns the label's text even when the label is hidden, so tests that care about visibility
    // check it separately.
    QString text(const QString& name) const {
        auto* label = host->findChild<QLabel*>(name);
        return label ? label->text() : QString();
    }
    // A notice that is hidden counts as no error, even if it still holds an older text.
    QString errorText() const {
        auto* notice = host->findChild<ErrorNotice*>(QStringLiteral("proforma-error"));
        return notice && notice->isVisible() ? notice->text() : QString();
    }
    // A press and a release on the list, as a user's click.
    void clickAt(QListView* list, const QPoint& at) {
        // An item view receives its mouse events on its viewport, so that is where they are sent
        // and where the position is measured. The release lists no button as held, because Qt
        // gives the state after the event.
        QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &press);
        QApplication::sendEvent(list->viewport(), &release);
        settle();
    }
    // Widget names end with the line's key, which stays the same when lines before it are removed,
    // and not with its position.
    static QString key(const char* prefix, int line) { return QString::fromLatin1(prefix) + QString::number(line); }

    // A customer and one free line of 2 × 5 000 francs: a form that saves.
    void fillValidForm(const QString& customer = QStringLiteral("Awa Traoré")) {
        type(QStringLiteral("proforma-customer-name"), customer);
        // The key is read from the form and not taken as 0: after a reset the first line may carry
        // a later key.
        const int first = screen->lines().front()->key;
        type(key("proforma-name-", first), QStringLiteral("Installation"));
        type(key("proforma-quantity-", first), QStringLiteral("2"));
        // The price is typed with its group separator, so each test that saves this form also
        // shows that "5 000" is read as 5000.
        type(key("proforma-price-", first), QStringLiteral("5 000"));
    }

    // Matches the start of the path, so "/proformas" also finds requests for a single document
    // under it. Callers that want only the list filter again.
    std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& prefix) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.method == method && request.path.rfind(prefix, 0) == 0) {
                found.push_back(request);
            }
        }
        return found;
    }
    std::vector<RecordedRequest> posts() const { return requestsTo("POST", "/proformas"); }
    std::vector<RecordedRequest> historyFetches() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : requestsTo("GET", "/proformas")) {
            // The exact path sets the list's fetches apart from those of one stored document.
            if (request.path == "/proformas") {
                found.push_back(request);
            }
        }
        return found;
    }
    // An entry that was never written and one that was emptied both give an empty text: either way
    // no request is waiting.
    std::string storedPending() { return awaitTask(controller->localStore()->meta("proforma.pending")).value_or(""); }

    void answerPost(std::function<Reply(const RecordedRequest&)> answer) {
        std::lock_guard lock(mutex);
        postAnswer = std::move(answer);
    }
    // Replaces whatever is still queued, so the next fetch gets the first of these answers.
    void answerHistory(std::vector<Reply> replies) {
        std::lock_guard lock(mutex);
        historyReplies = std::move(replies);
    }
    void answerStored(Reply reply) {
        std::lock_guard lock(mutex);
        storedReply = std::move(reply);
    }

    void saveShot(QWidget* widget, const QString& name) {
        // The pictures go under the build directory when it is given and under the temporary
        // directory otherwise. They are for looking at; the test fails only if one cannot be
        // saved.
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name)));
    }
    // Takes the second picture with the Arabic strings and a mirrored window, then undoes both.
    // The listeners are notified each time because the labels of an open screen change only when
    // it refreshes.
    void shootInBothLanguages(const QString& base) {
        saveShot(host.get(), base + QStringLiteral("-fr.png"));
        AppStrings::select(AppLanguage::ar);
        host->setLayoutDirection(Qt::RightToLeft);
        controller->notifyListeners();
        saveShot(host.get(), base + QStringLiteral("-ar.png"));
        AppStrings::select(AppLanguage::fr);
        host->setLayoutDirection(Qt::LeftToRight);
        controller->notifyListeners();
    }

    std::mutex mutex;
    std::function<Reply(const RecordedRequest&)> postAnswer;
    std::vector<Reply> historyReplies;
    // Answers requests for a single document until a test sets another one.
    Reply storedReply = Reply::ok(storedDocument("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa"));
    // Shared with the screen, so the test can read what was recorded while the screen uses it.
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::unique_ptr<QWidget> host;
    // Becomes null by itself when the window or a test deletes the screen, so settle and TearDown
    // can run after that.
    QPointer<ProformaScreen> screen;
};

// ---- Rules without a screen ----

struct TaxCase {
    const char* name;
    const char* text;
    // Hundredths of a percent, or no value when the text must be refused; the message is then the
    // one expected.
    std::optional<std::int64_t> basisPoints;
    const char* message;
};

class ProformaTaxTest : public ::testing::TestWithParam<TaxCase> {};

TEST_P(ProformaTaxTest, ReadsTheRateOrRefusesIt) {
    const TaxCase& row = GetParam();
    // An expected rate of 0 still counts as present, because the test asks whether there is a
    // value and not whether it is nonzero.
    if (row.basisPoints) {
        EXPECT_EQ(ProformaScreen::_tax(QString::fromUtf8(row.text)), *row.basisPoints);
        return;
    }
    try {
        (void)ProformaScreen::_tax(QString::fromUtf8(row.text));
        FAIL() << "accepted " << row.text;
    } catch (const DomainError& failure) {
        EXPECT_EQ(failure.message(), row.message);
        // On screen the field's name is not in the labels table: "Données reçues", as for any unknown field.
        if (std::string(row.message) == "Valeur invalide : taux de taxe.") {
            EXPECT_EQ(friendlyError(failure), QStringLiteral("Valeur invalide : Données reçues."));
        }
    }
}

// Two refusals are told apart: this one is for a rate that is well written but above 100, the next
// for a text of the wrong shape.
constexpr const char* kAboveLimit = "Valeur invalide : taux de taxe.";
constexpr const char* kMalformed = "Saisissez un taux de 0 à 100 avec deux décimales au maximum.";

// A comma and a point both separate decimals: 18,5 gives 1850 and 7.05 gives 705. Empty or blank
// means no tax. 100,01 would be 10001 and passes the limit of 10000 by one, while 1000 is already
// refused for its four digits before its size matters. Digits of another script and a line break
// inside the number are malformed too.
INSTANTIATE_TEST_SUITE_P(Rates, ProformaTaxTest,
                         ::testing::Values(TaxCase{"Empty", "", 0, nullptr}, TaxCase{"Blank", "   ", 0, nullptr},
                                           TaxCase{"Zero", "0", 0, nullptr},
                                           TaxCase{"DecimalComma", "18,5", 1850, nullptr},
                                           TaxCase{"TwoDecimals", "7.05", 705, nullptr},
                                           TaxCase{"HalfPercent", "0.5", 50, nullptr},
                                           TaxCase{"Hundred", "100", 10000, nullptr},
                                           TaxCase{"AboveByACent", "100,01", std::nullopt, kAboveLimit},
                                           TaxCase{"AboveByOne", "101", std::nullopt, kAboveLimit},
                                           TaxCase{"WithSign", "5 %", std::nullopt, kMalformed},
                                           TaxCase{"FourDigits", "1000", std::nullopt, kMalformed},
                                           TaxCase{"ThreeDecimals", "18.123", std::nullopt, kMalformed},
                                           TaxCase{"ArabicDigits", "١٨", std::nullopt, kMalformed},
                                           TaxCase{"InnerLineBreak", "18\n5", std::nullopt, kMalformed}),
                         [](const ::testing::TestParamInfo<TaxCase>& row) { return std::string(row.param.name); });

TEST(ProformaRules, TheValidityDefaultIsThirtyCalendarDaysAfterTodayInTheLocalZone) {
    struct Row {
        QDate today;
        const char* expected;
    };
    // Thirty days are counted, not one month: 31 January leads to 2 March in 2025 and to 1 March
    // in the leap year 2024, and 10 December crosses into the next year.
    for (const Row& row : {Row{{2025, 1, 15}, "2025-02-14"}, Row{{2025, 1, 31}, "2025-03-02"},
                           Row{{2024, 1, 31}, "2024-03-01"}, Row{{2025, 12, 10}, "2026-01-09"}}) {
        // Abidjan keeps UTC, so 23:30 still belongs to the date given in the row.
        test::TestClock clock(0, QTimeZone("Africa/Abidjan"));
        clock.setUtc(QDateTime(row.today, QTime(23, 30), QTimeZone::utc()));
        EXPECT_EQ(ProformaScreen::_validityDefault(clock), QString::fromLatin1(row.expected));
    }
    // Late evening UTC is already the next day east of Greenwich: the local calendar decides.
    test::TestClock east(0, QTimeZone("Asia/Dubai"));
    east.setUtc(QDateTime(QDate(2025, 1, 31), QTime(22, 0), QTimeZone::utc()));
    // At 22:00 UTC it is 02:00 on 1 February in Dubai, and thirty days later is 3 March. Counting
    // from the UTC date would give 2 March.
    EXPECT_EQ(ProformaScreen::_validityDefault(east), QStringLiteral("2025-03-03"));
    EXPECT_EQ(ProformaScreen::_civil(QDate(2024, 2, 9)), QStringLiteral("2024-02-09"));
}

TEST(ProformaRules, TheHistoryQueryIsFormEncodedAndStoredIdsStayOneSegment) {
    // An empty value is written as the bare name, without an equals sign, and a space in a value
    // becomes a plus.
    EXPECT_EQ(formQuery({{"page", "1"}, {"search", ""}}), "page=1&search");
    EXPECT_EQ(formQuery({{"page", "2"}, {"search", "grand sac"}}), "page=2&search=grand+sac");
    // Because a plus stands for a space, a typed plus has to be encoded itself. Accented letters
    // go byte by byte in UTF-8, so é gives two groups, while the unreserved signs ~ - . _ stay as
    // they are.
    EXPECT_EQ(formQuery({{"search", "é+&=~-._/"}}), "search=%C3%A9%2B%26%3D~-._%2F");

    EXPECT_EQ(proformaPath("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11"),
              QStringLiteral("/proformas/5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11"));
    // With its slashes encoded the id stays one segment under /proformas and cannot lead to
    // another resource.
    EXPECT_EQ(proformaPath("../../devices/x"), QStringLiteral("/proformas/..%2F..%2Fdevices%2Fx"));
    EXPECT_EQ(proformaPath("x?y#z"), QStringLiteral("/proformas/x%3Fy%23z"));
    for (const nlohmann::json& refused :
         {nlohmann::json(""), nlohmann::json("."), nlohmann::json(".."), nlohmann::json(nullptr), nlohmann::json(42)}) {
        // Encoding leaves dots alone, so "." and ".." would still act as path steps and get no
        // path at all. The same goes for an empty id and for one that is not a text.
        EXPECT_FALSE(proformaPath(refused).has_value()) << refused.dump();
    }
}

// ---- The form and its totals ----

TEST_F(ProformaScreenTest, TotalsAppearOnlyForACompleteFormAndFollowEveryKeystroke) {
    open();
    EXPECT_FALSE(shown("proforma-subtotal"));
    EXPECT_FALSE(shown("proforma-total"));
    EXPECT_EQ(screen->lines().size(), 1u);
    // A form just opened starts with the shop's default terms, taken from the bootstrap.
    EXPECT_EQ(fieldTextOf("proforma-payment-terms"), QStringLiteral("Paiement à la commande."));

    type("proforma-customer-name", QStringLiteral("Awa Traoré"));
    type("proforma-name-0", QStringLiteral("Ciment"));
    type("proforma-quantity-0", QStringLiteral("3"));
    type("proforma-price-0", QStringLiteral("1 500"));
    click("proforma-add-line");
    type("proforma-name-1", QStringLiteral("Sable"));
    type("proforma-quantity-1", QStringLiteral("0,25"));
    type("proforma-price-1", QStringLiteral("999"));
    type("proforma-discount", QStringLiteral("250"));
    type("proforma-fees", QStringLiteral("500"));
    type("proforma-tax", QStringLiteral("18"));
    EXPECT_TRUE(shown("proforma-total"));
    // 3 × 1 500 = 4 500 and 0.25 × 999 = 249.75, rounded to 250, make 4 750. Less 250 and plus 500
    // leaves 5 000, on which 18 % is 900, for a total of 5 900. The rounding is done for each
    // line, before the sum, and the tax applies after discount and fees.
    EXPECT_EQ(text("proforma-subtotal"),
              QStringLiteral("Sous-total : ") + fcfa(4750) + QStringLiteral(" · Taxe : ") + fcfa(900));
    EXPECT_EQ(text("proforma-total"), QStringLiteral("Total proposé : ") + fcfa(5900));
    EXPECT_EQ(fcfa(4750), QStringLiteral("4 750 FCFA"));
    // The shot shows the amounts card with its totals.
    find<QScrollArea>("proforma-form-scroll")->ensureWidgetVisible(find<QLabel>("proforma-total"), 0, 200);
    shootInBothLanguages(QStringLiteral("proforma-form"));

    // A discount equal to the subtotal leaves a total only while fees keep it at one franc or more.
    type("proforma-discount", QStringLiteral("4 750"));
    // 4 750 − 4 750 + 500 leaves 500 francs before tax, so there is still something to propose.
    EXPECT_TRUE(shown("proforma-total"));
    type("proforma-fees", QStringLiteral("0"));
    type("proforma-tax", QStringLiteral("0"));
    // With the fees gone as well the total is 0, and the form no longer counts as complete.
    EXPECT_FALSE(shown("proforma-total"));
    type("proforma-discount", QStringLiteral("0"));
    type("proforma-tax", QStringLiteral("101"));
    EXPECT_FALSE(shown("proforma-total")) << "a rate above 100 removes the totals without a message";
    type("proforma-tax", QStringLiteral("0"));

    // Half a franc rounds up to one; below it the line amounts to nothing and is refused.
    type("proforma-quantity-1", QStringLiteral("0.499"));
    type("proforma-price-1", QStringLiteral("1"));
    // 0.499 × 1 rounds to 0, so this one line takes the totals away although the other line is
    // valid.
    EXPECT_FALSE(shown("proforma-total"));
    type("proforma-quantity-1", QStringLiteral("0.5"));
    EXPECT_TRUE(shown("proforma-total"));
    // 4 500 from the first line and 0.5 × 1, rounded up to 1, from the second.
    EXPECT_EQ(text("proforma-subtotal"),
              QStringLiteral("Sous-total : ") + fcfa(4501) + QStringLiteral(" · Taxe : ") + fcfa(0));

    // A validity before the issue date removes the totals and is refused at the save.
    dialogs->picked = QDate(2020, 1, 1);
    click("proforma-valid-until");
    ASSERT_EQ(dialogs->pickers.size(), 1u);
    EXPECT_EQ(dialogs->pickers[0].title, QStringLiteral("Valable jusqu’au"));
    // The picker accepts a wide range of dates, so a validity before the issue date can be chosen
    // there. The rule is applied by the form, as the next checks show.
    EXPECT_EQ(dialogs->pickers[0].first, QDate(2000, 1, 1));
    EXPECT_EQ(dialogs->pickers[0].last, QDate(2100, 12, 31));
    EXPECT_EQ(screen->validUntil(), QStringLiteral("2020-01-01"));
    EXPECT_EQ(find<QPushButton>("proforma-valid-until")->text(), QStringLiteral("Valable jusqu’au 01/01/2020"));
    EXPECT_FALSE(shown("proforma-total"));
    // The button stays enabled with the totals gone: the user learns the reason by clicking, and
    // nothing is sent.
    click("proforma-create");
    EXPECT_EQ(errorText(), QStringLiteral("La validité doit se terminer à la date d’émission ou après."));
    EXPECT_TRUE(posts().empty());
}

// Tab walks the form as it reads: from the customer's details into each article (its check box, designation,
// quantity and price), then the button that adds one, then the amounts. Before, the articles were made after the
// amounts and Tab went from the reference straight to the discount, reaching the articles only at the end.
TEST_F(ProformaScreenTest, TabWalksTheArticlesBetweenTheCustomerAndTheAmounts) {
    open();
    find<QPushButton>(QStringLiteral("proforma-add-line"))->click();
    settle();
    // Focus is given only inside the active window, and on this platform no window manager
    // activates one.
    QApplication::setActiveWindow(host.get());
    auto* from = host->findChild<QWidget*>(QStringLiteral("proforma-reference"));
    ASSERT_NE(from, nullptr);
    from->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test::waitUntil([from] { return from->hasFocus(); }));
    QStringList walked;
    // The bound ends the walk if focus gets caught somewhere; the checks below then name the
    // widget that was not reached.
    for (int step = 0; step < 40 && QApplication::focusWidget() != nullptr; ++step) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        // The key goes straight to the widget that has the focus, which passes the focus on from
        // its own event handling. The name read next is therefore that of the new widget.
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        const QString name = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
        walked << name;
        // Stops at the first widget of the amounts, or on coming back to the start, which would
        // mean that a whole round missed it.
        if (name == QLatin1String("proforma-discount") || name == from->objectName()) {
            break;
        }
    }
    const QStringList order{QStringLiteral("proforma-free-0"),     QStringLiteral("proforma-name-0"),
                            QStringLiteral("proforma-quantity-0"), QStringLiteral("proforma-price-0"),
                            QStringLiteral("proforma-free-1"),     QStringLiteral("proforma-name-1"),
                            QStringLiteral("proforma-quantity-1"), QStringLiteral("proforma-price-1"),
                            QStringLiteral("proforma-add-line"),   QStringLiteral("proforma-discount")};
    for (int i = 0; i < order.size(); ++i) {
        // A widget that was not reached has the index −1 and would pass the order check against
        // its successor, so its presence is checked first. Other widgets may stand between two of
        // these names, since only their order counts.
        EXPECT_GE(walked.indexOf(order[i]), 0)
            << order[i].toStdString() << " is reached; walked: " << walked.join(QStringLiteral(", ")).toStdString();
        if (i > 0) {
            EXPECT_LT(walked.indexOf(order[i - 1]), walked.indexOf(order[i]))
                << order[i - 1].toStdString() << " before " << order[i].toStdString()
                << "; walked: " << walked.join(QStringLiteral(", ")).toStdString();
        }
    }
    // A catalogue article's product choice takes its place between the check box and the designation.
    find<QCheckBox>(QStringLiteral("proforma-free-1"))->setChecked(false);
    // The picker appears when the line stops being free text, so the layout has to settle before
    // the focus is placed.
    settle();
    auto* box = find<QCheckBox>(QStringLiteral("proforma-free-1"));
    box->setFocus(Qt::TabFocusReason);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(box, &tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("product-picker-box"));
    // Every catalogue line has a picker box with the same name, so the parent shows that focus
    // entered the one of this line.
    EXPECT_TRUE(find<QWidget>(QStringLiteral("proforma-catalog-1"))->isAncestorOf(QApplication::focusWidget()));
}

TEST_F(ProformaScreenTest, LineKeysAreNeverReusedAndTitlesFollowThePosition) {
    open();
    EXPECT_FALSE(enabled("proforma-remove-0")) << "the only line cannot be removed";
    click("proforma-add-line");
    click("proforma-add-line");
    click("proforma-remove-1");
    click("proforma-add-line");
    std::vector<int> keys;
    for (const auto& line : screen->lines()) {
        keys.push_back(line->key);
    }
    // The keys run 0, then 0 1 2 after two additions, 0 2 after the removal, and 0 2 3 after the
    // last addition: the freed 1 is not given out again. The widgets are named after the keys, so
    // a reused one could meet a widget still waiting to be deleted.
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 3}));
    EXPECT_TRUE(shown("proforma-line-3"));
    EXPECT_EQ(text("proforma-line-title-0"), QStringLiteral("Article 1"));
    // The title counts positions, so the line with key 2 has become the second article.
    EXPECT_EQ(text("proforma-line-title-2"), QStringLiteral("Article 2"));
    EXPECT_EQ(text("proforma-line-title-3"), QStringLiteral("Article 3"));
    // The removed line's widget is only scheduled for deletion. The event is delivered here by
    // hand so that the next check does not depend on timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(host->findChild<QWidget*>(QStringLiteral("proforma-line-1")), nullptr) << "released after the frame";

    while (screen->lines().size() < std::size_t(ProformaScreen::maxLines)) {
        // Called directly because the click helper waits after each click, which would slow down
        // filling the form to its limit.
        screen->addLine();
    }
    EXPECT_FALSE(enabled("proforma-add-line"));
}

TEST_F(ProformaScreenTest, ACatalogueLineTakesItsNameAndPriceFromAnActiveProduct) {
    StoreControllerTestAccess::setCatalog(
        *controller, {{{"variant_id", "v-rice"}, {"name", "Riz 25 kg"}, {"unit_price_xof", 17500}, {"active", true}},
                      {{"variant_id", "v-old"}, {"name", "Ancien sac"}, {"unit_price_xof", 900}, {"active", false}}});
    open();
    type("proforma-quantity-0", QStringLiteral("4"));
    type("proforma-name-0", QStringLiteral("Texte libre"));
    // Unticking the box turns a free line into a catalogue line. The typed name goes and the field
    // becomes read-only, as the product will supply it, while the quantity stays.
    find<QCheckBox>("proforma-free-0")->click();
    settle();
    EXPECT_TRUE(shown("proforma-catalog-0"));
    EXPECT_TRUE(edit("proforma-name-0")->isReadOnly());
    EXPECT_EQ(edit("proforma-name-0")->text(), QString());
    EXPECT_EQ(edit("proforma-quantity-0")->text(), QStringLiteral("4"));

    auto* picker = find<ProductPickerField>("proforma-catalog-0");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isEnabled());
    // Goes past the picker, which would not list this product, to show that the screen checks for
    // itself that a product is active.
    screen->pickProduct(0, "v-old"); // inactive: nothing changes
    EXPECT_EQ(edit("proforma-name-0")->text(), QString());
    picker->openPicker();
    ASSERT_NE(picker->picker(), nullptr);
    EXPECT_EQ(picker->picker()->listedIds(), (std::vector<QString>{QStringLiteral("v-rice")})) << "active only";
    picker->picker()->select(QStringLiteral("v-rice"));
    settle();
    EXPECT_EQ(edit("proforma-name-0")->text(), QStringLiteral("Riz 25 kg"));
    EXPECT_EQ(edit("proforma-price-0")->text(), QStringLiteral("17500"));
    // The catalogue's price is a proposal: it fills the field, and the user can still change it
    // for this document.
    EXPECT_FALSE(edit("proforma-price-0")->isReadOnly());
    EXPECT_EQ(picker->shownText(), QStringLiteral("Riz 25 kg"));
    // The request can be built although no customer has been typed, which lets the test look at
    // the line alone. The typed 4 is sent as 4000 thousandths.
    const nlohmann::json line = screen->request().at("lines").at(0);
    EXPECT_EQ(line.at("item_source"), "catalog");
    EXPECT_EQ(line.at("catalog_variant_id"), "v-rice");
    EXPECT_EQ(line.at("quantity_milli"), 4000);
}

// An id listed several times takes the name and price of its first active entry; one whose entries are all
// inactive changes nothing.
TEST_F(ProformaScreenTest, AnIdListedSeveralTimesTakesItsFirstActiveEntry) {
    // The first entry for v-bag is inactive and its third is active at 5 francs, so a lookup
    // taking simply the first or the last match would give the wrong name and price.
    StoreControllerTestAccess::setCatalog(
        *controller, {{{"variant_id", "v-bag"}, {"name", "Sac ancien"}, {"unit_price_xof", 900}, {"active", false}},
                      {{"variant_id", "v-old"}, {"name", "Vieux"}, {"unit_price_xof", 100}, {"active", false}},
                      {{"variant_id", "v-bag"}, {"name", "Sac 50 kg"}, {"unit_price_xof", 21000}, {"active", true}},
                      {{"variant_id", "v-bag"}, {"name", "Sac tardif"}, {"unit_price_xof", 5}, {"active", true}},
                      {{"variant_id", "v-old"}, {"name", "Vieux bis"}, {"unit_price_xof", 200}, {"active", false}}});
    open();
    type("proforma-quantity-0", QStringLiteral("1"));
    find<QCheckBox>("proforma-free-0")->click();
    settle();
    ASSERT_TRUE(shown("proforma-catalog-0"));
    screen->pickProduct(0, "v-old");
    EXPECT_EQ(edit("proforma-name-0")->text(), QString()) << "every entry inactive";
    screen->pickProduct(0, "v-bag");
    EXPECT_EQ(edit("proforma-name-0")->text(), QStringLiteral("Sac 50 kg"));
    EXPECT_EQ(edit("proforma-price-0")->text(), QStringLiteral("21000"));
    EXPECT_EQ(screen->request().at("lines").at(0).at("catalog_variant_id"), "v-bag");
}

TEST_F(ProformaScreenTest, APreviewShowsTheUnsavedDocumentAndSendsNothing) {
    open();
    // The empty form is refused as a whole, with a message under each faulty field at once and not
    // just under the first.
    click("proforma-preview");
    EXPECT_TRUE(dialogs->shown.empty()) << "the customer name is required";
    EXPECT_TRUE(shown("proforma-customer-name-error"));
    EXPECT_TRUE(shown("proforma-name-0-error"));
    EXPECT_TRUE(shown("proforma-price-0-error"));
    EXPECT_EQ(text("proforma-price-0-error"), QStringLiteral("Saisissez un prix entier positif en FCFA."));

    fillValidForm();
    type("proforma-discount", QStringLiteral("-5"));
    click("proforma-preview");
    EXPECT_EQ(text("proforma-discount-error"), QStringLiteral("Saisissez un montant entier positif ou nul."));
    EXPECT_TRUE(dialogs->shown.empty());
    type("proforma-discount", QStringLiteral("0"));
    // Remembered to show below that a preview uses up nothing: the save that may follow still has
    // the same operation id.
    const std::string operation = screen->operationId();
    click("proforma-preview");
    ASSERT_EQ(dialogs->shown.size(), 1u);
    const nlohmann::json& preview = dialogs->shown[0];
    // Without an id and a number the document cannot pass for a stored one, and the dialog relies
    // on this to leave out its buttons.
    EXPECT_FALSE(preview.contains("id"));
    EXPECT_FALSE(preview.contains("number"));
    EXPECT_EQ(preview.at("shop_name"), "Boutique Awa");
    EXPECT_EQ(preview.at("total_xof"), 10000);
    // The bootstrap used here names no online shop. The key is still present, with a null value.
    EXPECT_TRUE(preview.at("platform_shop").is_null());
    EXPECT_EQ(preview.at("business_profile").at("payment_terms"), "Paiement à la commande.");
    EXPECT_EQ(screen->operationId(), operation);
    EXPECT_TRUE(posts().empty());

    // The dialog itself: a preview has no save or print buttons, a stored pro forma has them.
    ProformaDialog unsaved(preview, QStringLiteral("Boutique Awa"));
    EXPECT_EQ(unsaved.windowTitle(), QStringLiteral("Aperçu de la pro forma"));
    EXPECT_EQ(unsaved.actions(), nullptr);
    EXPECT_TRUE(unsaved.refusal().isEmpty()) << unsaved.refusal().toStdString();
    ProformaDialog stored(storedDocument("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa"),
                          QStringLiteral("Boutique Awa"));
    EXPECT_EQ(stored.windowTitle(), QStringLiteral("PF-000007"));
    ASSERT_NE(stored.actions(), nullptr);
    stored.show();
    saveShot(&stored, QStringLiteral("proforma-dialog-fr.png"));
    AppStrings::select(AppLanguage::ar);
    // The language is selected before this dialog is made, and the direction is set by hand
    // because the dialog has no window to take it from.
    ProformaDialog arabic(storedDocument("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa"),
                          QStringLiteral("Boutique Awa"));
    arabic.setLayoutDirection(Qt::RightToLeft);
    arabic.show();
    saveShot(&arabic, QStringLiteral("proforma-dialog-ar.png"));
    AppStrings::select(AppLanguage::fr);
}

TEST_F(ProformaScreenTest, TheDocumentDialogClosesOnAClickBesideIt) {
    open();
    // The real class and not the recorder, as the dialog window and the shade behind it are what
    // is tested.
    ProformaDialogs real;
    // The task starts at once and stays suspended while the dialog is open, so it is kept and
    // awaited only after the click that closes it.
    auto showing = real.showProforma(QPointer<QWidget>(screen.data()),
                                     storedDocument("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa"),
                                     QStringLiteral("Boutique Awa"));
    settle();
    // A guarded pointer, so that the end of the test can see the deletion without touching a
    // deleted object.
    QPointer<ProformaDialog> dialog = host->findChild<ProformaDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->parentWidget(), host.get());
    QWidget* shade = dialog->shade();
    ASSERT_NE(shade, nullptr);
    EXPECT_EQ(shade->geometry(), host->rect());
    host->resize(1200, 950);
    settle();
    // The shade has to cover the larger window too, or part of the screen behind the dialog could
    // be clicked again.
    EXPECT_EQ(shade->geometry(), host->rect()) << "the shade follows the window";
    // A point near the window's corner, on the shade and outside the dialog.
    const QPoint beside(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, beside, shade->mapToGlobal(beside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(shade, &press);
    // Returns only once the dialog has closed, which proves that the click reached it. The
    // deferred deletions are then delivered so that both widgets can be checked as gone.
    awaitTask(std::move(showing));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(host->findChild<QWidget*>(QStringLiteral("proforma-dialog-shade")), nullptr);
}

// ---- Saving ----

TEST_F(ProformaScreenTest, ADoubleClickSendsOnePostAndASuccessResetsTheForm) {
    open();
    fillValidForm();
    type("proforma-tax", QStringLiteral("18"));
    auto* create = find<QPushButton>("proforma-create");
    // Clicked directly, because the helper would wait for the first save to end and the second
    // click would then fall on a reset form. Here both come before the event loop runs again.
    create->click();
    create->click();
    settle();
    ASSERT_EQ(posts().size(), 1u);
    const nlohmann::json body = posts()[0].json();
    EXPECT_EQ(body.at("customer_name"), "Awa Traoré");
    EXPECT_EQ(body.at("tax_basis_points"), 1800);
    EXPECT_EQ(body.at("lines").at(0).at("unit_price_xof"), 5000);
    // A new operation id after success keeps the next pro forma from being taken for a repeat of
    // this one.
    EXPECT_NE(screen->operationId(), body.at("operation_id").get<std::string>());
    // The waiting request is cleared once the answer is in; left behind, it would lock the form at
    // the next opening.
    EXPECT_EQ(storedPending(), "");

    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].at("number"), "PF-000042");
    EXPECT_EQ(dialogs->shops[0], QStringLiteral("Boutique Awa"));
    // A reset writes the rate with its two decimals, unlike the plain 0 of a form that was just
    // opened.
    EXPECT_EQ(edit("proforma-tax")->text(), QStringLiteral("0.00"));
    EXPECT_EQ(edit("proforma-customer-name")->text(), QString());
    EXPECT_EQ(fieldTextOf("proforma-payment-terms"), QStringLiteral("Paiement à la commande."));
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines()[0]->name->text(), QString());
    // The blank form has empty required fields, yet it shows no errors until the next attempt. The
    // name is built from the line's current key, which need not be 0 after the reset.
    EXPECT_FALSE(shown(key("proforma-name-", screen->lines()[0]->key) + QStringLiteral("-error")));
    EXPECT_FALSE(shown("proforma-customer-name-error"));
    EXPECT_FALSE(shown("proforma-pending"));
}

TEST_F(ProformaScreenTest, ATimedOutSaveStaysPendingAndTheResumptionResendsTheSameBytes) {
    open();
    fillValidForm(QStringLiteral("Moussa Kaboré"));
    auto timeouts = controller->client()->timeouts();
    auto shortened = timeouts;
    // The first answer takes 1 200 ms and the client gives up after 300 ms, so the server has
    // received a request whose outcome the client does not know.
    shortened.standard = std::chrono::milliseconds(300);
    controller->client()->setTimeouts(shortened);
    std::atomic<int> calls{0};
    answerPost([&calls](const RecordedRequest& request) {
        ++calls;
        const nlohmann::json body = request.json();
        nlohmann::json document = body;
        document["id"] = body.at("operation_id");
        document["document_type"] = "proforma";
        document["number"] = "PF-000043";
        Reply reply = Reply::ok(document);
        // Only the first answer is late; the resumption gets the same kind of answer at once.
        if (calls == 1) {
            reply.delayed(std::chrono::milliseconds(1200));
        }
        return reply;
    });
    click("proforma-create");
    ASSERT_TRUE(screen->pendingRequest().has_value());
    // The request is also in the local store, so it would outlive a closed screen and not just a
    // lost connection.
    EXPECT_FALSE(storedPending().empty());

    // The lost answer counts as a lost server; once it answers again, the card offers the resumption only.
    controller->client()->setTimeouts(timeouts);
    // The session is given again to both the controller and its client, and the connection is
    // checked, so that the screen is back to a working state in which only the pending request
    // limits it.
    StoreControllerTestAccess::setSession(
        *controller, {{"session_token", "session-1"}, {"permissions", {"sales.record", "devices.pair"}}});
    controller->client()->setEmployeeSession("session-1");
    awaitTask(controller->checkConnection());
    ASSERT_TRUE(controller->serverOk());
    controller->notifyListeners();
    EXPECT_TRUE(shown("proforma-pending"));
    EXPECT_EQ(text("proforma-pending-text"),
              QStringLiteral("Moussa Kaboré · reprenez la même demande pour éviter un doublon."));
    // With an unknown outcome a second save could create a duplicate, so the form is locked and
    // resuming is the only way on.
    EXPECT_FALSE(enabled("proforma-create"));
    EXPECT_FALSE(enabled("proforma-customer-name"));
    EXPECT_FALSE(enabled("proforma-add-line"));
    EXPECT_FALSE(errorText().isEmpty());
    AppStrings::select(AppLanguage::ar);
    controller->notifyListeners();
    // A locked form still follows the language. The second check makes sure that the Arabic text
    // differs from the French, as the first would also hold if there were no translation.
    EXPECT_EQ(text("proforma-customer-name-label"), AppStrings::text(QStringLiteral("Nom du client (obligatoire)")));
    EXPECT_NE(text("proforma-customer-name-label"), QStringLiteral("Nom du client (obligatoire)"));
    AppStrings::select(AppLanguage::fr);
    controller->notifyListeners();
    shootInBothLanguages(QStringLiteral("proforma-pending"));

    // What the form holds meanwhile changes nothing of what is resent.
    screen->lines()[0]->name->setText(QStringLiteral("Autre chose"));
    click("proforma-resume");
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    // The bodies are compared as bytes: the server may already have stored this operation and must
    // find the same content under the same id. A request built again from the form would carry the
    // changed line name.
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_FALSE(shown("proforma-pending"));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].at("number"), "PF-000043");
    EXPECT_EQ(storedPending(), "");
}

TEST_F(ProformaScreenTest, AnIncompleteAnswerOrAConflictKeepsTheRequestPending) {
    struct Row {
        const char* name;
        std::function<Reply(const RecordedRequest&)> answer;
        const char* message;
    };
    const auto documentWith = [](const char* id, nlohmann::json number) {
        return [id, number](const RecordedRequest& request) {
            nlohmann::json document = request.json();
            // A null id means that the operation's own id is echoed, so the row tests the number
            // alone.
            document["id"] = id ? nlohmann::json(id) : document.at("operation_id");
            document["document_type"] = "proforma";
            document["number"] = number;
            return Reply::ok(document);
        };
    };
    // In these four cases the server may hold the request or may still accept it, so it is kept.
    // Two are successes whose document cannot be matched: a foreign id, and the number 12 where a
    // text is expected. The 409 says that the id is taken. The 422 counts as pending only because
    // it is marked retryable.
    const std::vector<Row> rows{
        {"another id", documentWith("0b0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d99", "PF-1"),
         "Réponse incomplète. Reprenez la pro forma en attente."},
        {"no text number", documentWith(nullptr, 12), "Réponse incomplète. Reprenez la pro forma en attente."},
        {"conflict", [](const RecordedRequest&) { return Reply::error(409, "idempotency_collision", "Déjà pris."); },
         "Déjà pris."},
        {"retryable refusal",
         [](const RecordedRequest&) { return Reply::error(422, "busy_numbering", "Réessayez.", true); }, "Réessayez."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row leaves its request in the local store. Without this the next screen
        // would open locked and the form could not be filled.
        awaitTask(controller->localStore()->setMeta("proforma.pending", std::string()));
        delete screen.data();
        open();
        fillValidForm();
        answerPost(row.answer);
        click("proforma-create");
        EXPECT_TRUE(screen->pendingRequest().has_value());
        EXPECT_TRUE(shown("proforma-pending"));
        EXPECT_EQ(errorText(), QString::fromUtf8(row.message));
        EXPECT_FALSE(enabled("proforma-customer-name"));
        EXPECT_FALSE(enabled("proforma-create"));
        // The recorder is shared by all rows, so this also says that no earlier row has shown a
        // document.
        EXPECT_TRUE(dialogs->shown.empty());
        EXPECT_FALSE(storedPending().empty());
    }
}

TEST_F(ProformaScreenTest, ASaveTheBusyControllerDeclinesSendsNothingAndLeavesTheFormEditable) {
    open();
    fillValidForm();
    // The controller is made to look occupied by another operation, with the message that such an
    // operation would leave.
    StoreControllerTestAccess::setBusy(*controller, true);
    StoreControllerTestAccess::setError(*controller, QStringLiteral("Une opération est en cours."));
    // Called directly: the click helper waits for the controller to be free, which cannot happen
    // while the test holds it busy.
    awaitTask(screen->issue());
    StoreControllerTestAccess::setBusy(*controller, false);
    controller->notifyListeners();
    EXPECT_FALSE(screen->saving());
    EXPECT_TRUE(posts().empty());
    // Had the request been stored before the refusal, the form would be locked over something that
    // was never sent.
    EXPECT_EQ(storedPending(), "");
    EXPECT_FALSE(screen->pendingRequest().has_value());
    EXPECT_TRUE(enabled("proforma-create"));
    EXPECT_EQ(errorText(), QStringLiteral("Une opération est en cours."));
    EXPECT_EQ(edit("proforma-customer-name")->text(), QStringLiteral("Awa Traoré"));
}

TEST_F(ProformaScreenTest, OpeningWithAStoredRequestShowsItsCardAndANewSaveShowsTheStoredOne) {
    open();
    fillValidForm(QStringLiteral("Client du matin"));
    const nlohmann::json morning = screen->request();
    // Puts a waiting request in the store without the open screen knowing, as if it had come from
    // elsewhere. The screen finds it only when it tries to save.
    awaitTask(controller->localStore()->setMeta("proforma.pending", canonicalJson(morning)));
    // A save with another request is refused before anything is sent: the stored request's card shows.
    type("proforma-customer-name", QStringLiteral("Client du soir"));
    click("proforma-create");
    EXPECT_TRUE(posts().empty());
    ASSERT_TRUE(screen->pendingRequest().has_value());
    // The card takes the stored request, not the one just refused, so resuming would send the
    // morning's content.
    EXPECT_EQ(screen->pendingRequest()->at("customer_name"), "Client du matin");
    EXPECT_EQ(text("proforma-pending-text"),
              QStringLiteral("Client du matin · reprenez la même demande pour éviter un doublon."));
    EXPECT_EQ(errorText(), QStringLiteral("Reprenez la pro forma en attente avant d’en créer une autre."));

    delete screen.data();
    open();
    // The stored request is read from the local database after the screen opens.
    ASSERT_TRUE(test::waitUntil([this] { return screen->pendingRequest().has_value(); }));
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown("proforma-pending"));
    EXPECT_FALSE(enabled("proforma-customer-name"));
    EXPECT_FALSE(enabled("proforma-preview"));
    EXPECT_FALSE(enabled(QStringLiteral("proforma-name-0")));
}

TEST_F(ProformaScreenTest, ARefusedRequestIsCorrectedAndSavedUnderTheSameOperation) {
    // A server as the shop's: a body refused for good is not stored, so its id stays free; a stored one answers
    // a different body under its id with a collision.
    std::map<std::string, nlohmann::json> stored;
    // Keeps one body per operation id, so an identical repeat is answered as a success and only a
    // different one collides. A refused body is not kept, which is what makes the corrected save
    // possible.
    answerPost([&stored](const RecordedRequest& request) {
        const nlohmann::json body = request.json();
        const std::string operation = body.at("operation_id");
        if (const auto known = stored.find(operation); known != stored.end() && known->second != body) {
            return Reply::error(409, "idempotency_collision", "Cette pro forma possède déjà un autre contenu.");
        }
        if (body.at("customer_name") == "Nom refusé") {
            return Reply::error(422, "invalid_customer", "Client refusé par le serveur.");
        }
        stored[operation] = body;
        nlohmann::json document = body;
        document["id"] = operation;
        document["document_type"] = "proforma";
        document["number"] = "PF-000050";
        return Reply::ok(document);
    });
    open();
    fillValidForm(QStringLiteral("Nom refusé"));
    click("proforma-create");
    EXPECT_EQ(errorText(), QStringLiteral("Client refusé par le serveur."));
    // This refusal is final, not marked retryable, so the outcome is known: nothing waits and the
    // form stays open for correction.
    EXPECT_FALSE(shown("proforma-pending"));
    EXPECT_TRUE(enabled("proforma-customer-name"));
    EXPECT_EQ(edit("proforma-customer-name")->text(), QStringLiteral("Nom refusé")) << "the typed form stays";
    EXPECT_EQ(edit("proforma-price-0")->text(), QStringLiteral("5 000"));

    type("proforma-customer-name", QStringLiteral("Nom corrigé"));
    click("proforma-create");
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    // Another body under the same id is right here, since the server kept nothing of the first.
    // Once a save has succeeded the id must change, as the end of the test checks.
    EXPECT_EQ(sent[1].json().at("operation_id"), sent[0].json().at("operation_id"));
    EXPECT_EQ(sent[1].json().at("customer_name"), "Nom corrigé");
    EXPECT_FALSE(shown("proforma-pending"));
    EXPECT_EQ(errorText(), QString());
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].at("number"), "PF-000050");

    // The saved form is reset: the next pro forma is a new operation.
    fillValidForm(QStringLiteral("Client suivant"));
    click("proforma-create");
    ASSERT_EQ(posts().size(), 3u);
    EXPECT_NE(posts()[2].json().at("operation_id"), sent[1].json().at("operation_id"));
}

// ---- History ----

TEST_F(ProformaScreenTest, TheHistoryQueriesPagesAndKeepsTheTypedForm) {
    open();
    fillValidForm();
    click("proforma-add-line");
    click("proforma-add-line");
    // Three lines now exist, with keys 0 to 2. They are filled unevenly so that coming back from
    // the history shows whether the form was kept or rebuilt.
    type("proforma-name-2", QStringLiteral("Troisième"));
    EXPECT_TRUE(historyFetches().empty()) << "the history is fetched only when chosen";

    answerHistory({Reply::ok({{"items",
                               {historyItem("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa"),
                                historyItem("", "PF-000006", "Sans identifiant")}},
                              {"has_more", true}})});
    click("proforma-mode-history");
    ASSERT_EQ(historyFetches().size(), 1u);
    EXPECT_EQ(historyFetches()[0].query, "page=1&search");
    // The entry without an id is still listed, but it can be neither opened nor duplicated, as
    // there is nothing to ask the server for.
    ASSERT_EQ(screen->historyModel()->rowCount(), 2);
    EXPECT_EQ(screen->historyModel()->index(0).data().toString(), QStringLiteral("PF-000007 · Awa"));
    EXPECT_EQ(screen->historyModel()->index(0).data(ProformaHistoryModel::subtitleRole).toString(),
              QStringLiteral("Émise le 02/03/2026 · validité : 31/03/2026"));
    EXPECT_FALSE(screen->historyModel()->index(1).data(ProformaHistoryModel::openableRole).toBool());
    EXPECT_FALSE(screen->historyModel()->index(1).data(ProformaHistoryModel::duplicableRole).toBool());
    // Page 1 has nothing before it, and the next button follows has_more from the answer.
    EXPECT_FALSE(enabled("proforma-previous"));
    EXPECT_TRUE(enabled("proforma-next"));
    shootInBothLanguages(QStringLiteral("proforma-history"));
    // Choosing the history while it shows fetches the same page again.
    click("proforma-mode-history");
    ASSERT_EQ(historyFetches().size(), 2u);
    EXPECT_EQ(historyFetches()[1].query, "page=1&search");

    // A failed "Suivant" shows the page asked for above the items of page 1; "Précédent" fetches page 1 again.
    answerHistory({Reply::error(500, "server_error", "Panne du serveur.")});
    click("proforma-next");
    // The page number moves as soon as the page is asked for, before its answer arrives. That is
    // why going back from a failed page 2 fetches page 1 and does not stay where it was.
    EXPECT_EQ(text("proforma-page"), QStringLiteral("Page 2"));
    EXPECT_EQ(screen->historyModel()->rowCount(), 2);
    EXPECT_EQ(errorText(), QStringLiteral("Panne du serveur."));
    answerHistory({Reply::ok({{"items", nlohmann::json::array()}})});
    click("proforma-previous");
    EXPECT_EQ(historyFetches().back().query, "page=1&search");
    EXPECT_FALSE(enabled("proforma-next")) << "has_more absent counts as false";
    // The empty answer has replaced the two items kept through the failure: only a fetch that
    // succeeds clears the list.
    EXPECT_TRUE(shown("proforma-history-empty"));

    edit("proforma-search")->setText(QStringLiteral(" grand sac "));
    click("proforma-search-button");
    // The search text is trimmed before it is sent, and a new search starts at page 1.
    EXPECT_EQ(historyFetches().back().query, "page=1&search=grand+sac");
    edit("proforma-search")->setText(QStringLiteral("   "));
    // Enter in the search field works like the button. Blanks alone trim to an empty search, which
    // lists everything.
    Q_EMIT edit("proforma-search")->returnPressed();
    settle();
    EXPECT_EQ(historyFetches().back().query, "page=1&search");

    // Items that are not objects make a failed fetch: the previous items stay.
    answerHistory({Reply::ok({{"items", {historyItem("id-1", "PF-1", "Un")}}, {"has_more", false}}),
                   Reply::ok({{"items", {historyItem("id-2", "PF-2", "Deux"), 7}}, {"has_more", false}})});
    click("proforma-search-button");
    ASSERT_EQ(screen->historyModel()->rowCount(), 1);
    click("proforma-search-button");
    EXPECT_EQ(screen->historyModel()->rowCount(), 1);
    EXPECT_EQ(screen->historyModel()->items()[0].at("number"), "PF-1");
    EXPECT_EQ(errorText(), QStringLiteral("Les données reçues sont dans un format incorrect."));

    click("proforma-mode-new");
    // The typed form has gone through several fetches and two failures unchanged, and no save was
    // needed to keep it.
    ASSERT_EQ(screen->lines().size(), 3u);
    EXPECT_EQ(edit("proforma-name-2")->text(), QStringLiteral("Troisième"));
    EXPECT_EQ(edit("proforma-customer-name")->text(), QStringLiteral("Awa Traoré"));
    EXPECT_EQ(edit("proforma-price-0")->text(), QStringLiteral("5 000"));
}

TEST_F(ProformaScreenTest, DuplicatingFillsANewProformaDatedToday) {
    // With an empty catalogue the stored document's second line refers to a product that can no
    // longer be found.
    StoreControllerTestAccess::setCatalog(*controller, {});
    // Later than the stored document's dates in March, so copied dates would be noticed.
    clock->setUtc(QDateTime(QDate(2026, 5, 10), QTime(9, 0), QTimeZone::utc()));
    answerHistory({Reply::ok({{"items", {historyItem("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa")}}})});
    open();
    const std::string before = screen->operationId();
    click("proforma-mode-history");
    auto* list = screen->historyList();
    ASSERT_TRUE(list->isVisible());
    ASSERT_TRUE(screen->historyModel()->index(0).data(ProformaHistoryModel::duplicableRole).toBool());
    const QRect tile = list->visualRect(screen->historyModel()->index(0));
    // The button is painted by the delegate and is not a widget that could be found by name. The
    // same function that places it gives the point to click.
    const QPoint at = ProformaHistoryDelegate::duplicateRect(tile, list->layoutDirection()).center();
    clickAt(list, at);
    // The list entry has no lines, so duplicating fetches the whole document once.
    ASSERT_EQ(requestsTo("GET", "/proformas/").size(), 1u);
    EXPECT_FALSE(screen->historyMode());
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_NE(screen->operationId(), before);
    EXPECT_EQ(screen->issueDate(), QStringLiteral("2026-05-10"));
    // Thirty days after 10 May. The stored issue date and validity are not carried over, while the
    // texts and amounts are.
    EXPECT_EQ(screen->validUntil(), QStringLiteral("2026-06-09"));
    EXPECT_EQ(edit("proforma-customer-name")->text(), QStringLiteral("Awa"));
    // Stored values come back as text to edit: 1850 as 18.50, and below 2500 thousandths as 2.5.
    EXPECT_EQ(edit("proforma-tax")->text(), QStringLiteral("18.50"));
    EXPECT_EQ(edit("proforma-discount")->text(), QStringLiteral("100"));
    EXPECT_EQ(fieldTextOf("proforma-payment-terms"), QStringLiteral("30 jours"));
    EXPECT_EQ(fieldTextOf("proforma-address"), QStringLiteral("Secteur 15"));
    ASSERT_EQ(screen->lines().size(), 2u);
    const auto& free = *screen->lines()[0];
    EXPECT_EQ(free.quantity->text(), QStringLiteral("2.5"));
    EXPECT_EQ(free.price->text(), QStringLiteral("12000"));
    const auto& catalogue = *screen->lines()[1];
    EXPECT_FALSE(catalogue.freeText);
    EXPECT_EQ(catalogue.variantId, std::optional<std::string>("variant-gone"));

    // The product left the catalogue: the line keeps its id and reports it when the form is validated.
    click("proforma-create");
    // The missing product blocks the save on the form's side. The user has to choose another
    // article or turn the line into free text.
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(catalogue.picker->validationMessage(), QStringLiteral("Choisissez un article du catalogue."));
    EXPECT_EQ(catalogue.picker->shownText(), QStringLiteral("Produit indisponible"));

    // Opening a tile shows the stored document; nothing is copied.
    click("proforma-mode-history");
    // A point near the tile's upper left corner, away from the duplicate button, so that the click
    // means opening.
    const QPoint centre = list->visualRect(screen->historyModel()->index(0)).topLeft() + QPoint(30, 20);
    clickAt(list, centre);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].at("number"), "PF-000007");
    EXPECT_TRUE(screen->historyMode());

    // From the keyboard: Enter on the current tile opens it too.
    list->setFocus();
    list->setCurrentIndex(screen->historyModel()->index(0));
    // Sends the key as a shortcut first and returns whether something took it; a plain key event
    // to the list would not test that path.
    ASSERT_TRUE(qt_sendShortcutOverrideEvent(list, 0, Qt::Key_Return, Qt::NoModifier, QString(), false, 1));
    settle();
    ASSERT_EQ(dialogs->shown.size(), 2u);
}

// The server stores a pro forma's own texts, not the shop's: the one just saved and one opened from the history
// are shown and printed with the shop's legal name, address, phone, RCCM and IFU, as its invoices are.
TEST_F(ProformaScreenTest, AStoredProformaIsPrintedWithTheShopsDetails) {
    nlohmann::json bootstrap = bootstrapValue(true);
    // Replaces the profile's data as a whole, so the payment terms are given again. None of the
    // new details is in the stored document served by the fixture.
    bootstrap["business_profile"]["data"] = {{"legal_name", "Quincaillerie Awa SARL"},
                                             {"address", "Avenue Kwame Nkrumah, Ouagadougou"},
                                             {"phone", "+226 25 30 40 50"},
                                             {"rccm", "BF-OUA-2024-B-1234"},
                                             {"ifu", "00123456Z"},
                                             {"payment_terms", "Paiement à la commande."}};
    StoreControllerTestAccess::setBootstrap(*controller, bootstrap);
    answerHistory({Reply::ok({{"items", {historyItem("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa")}}})});
    open();
    fillValidForm();
    click("proforma-create");
    ASSERT_EQ(dialogs->shown.size(), 1u);
    click("proforma-mode-history");
    clickAt(screen->historyList(),
            screen->historyList()->visualRect(screen->historyModel()->index(0)).topLeft() + QPoint(30, 20));
    ASSERT_EQ(dialogs->shown.size(), 2u);
    // The first document comes from the save and the second from the history, and both have to
    // carry the shop's details when they reach the dialog.
    for (const nlohmann::json& document : dialogs->shown) {
        SCOPED_TRACE(document.value("number", ""));
        // What the screen handed over goes through the real PDF code, so a detail added under a
        // wrong key would be missing from the text.
        const QString text =
            test::normalised(test::pdfLines(awaitTask(documentPdf(document, QStringLiteral("Boutique Awa")))));
        for (const char* expected : {"PRO FORMA", "Quincaillerie Awa SARL", "Avenue Kwame Nkrumah, Ouagadougou",
                                     "+226 25 30 40 50", "RCCM : BF-OUA-2024-B-1234", "IFU : 00123456Z"}) {
            EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << " in:\n" << text.toStdString();
        }
    }
}

TEST_F(ProformaScreenTest, AStoredProformaThatCannotBeReadLeavesTheFormAsItWas) {
    nlohmann::json broken = storedDocument("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa");
    broken["lines"][1]["quantity_milli"] = 0; // read after the customer and the first line
    answerStored(Reply::ok(broken));
    answerHistory({Reply::ok({{"items", {historyItem("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa")}}})});
    open();
    fillValidForm(QStringLiteral("Déjà saisi"));
    const std::string operation = screen->operationId();
    click("proforma-mode-history");
    // With true the entry is duplicated, with false it is only shown. The call is made directly
    // because the test is about reading the document and not about the click.
    awaitTask(screen->open(screen->historyModel()->items()[0], true));
    settle();
    EXPECT_TRUE(screen->historyMode());
    EXPECT_EQ(errorText(), QStringLiteral("Valeur invalide : Quantité."));
    // The same operation id shows that no new form was begun. The faulty second line is met after
    // the customer and the first line have been read, so nothing may be applied to the form until
    // the whole document has proved readable.
    EXPECT_EQ(screen->operationId(), operation);
    click("proforma-mode-new");
    EXPECT_EQ(edit("proforma-customer-name")->text(), QStringLiteral("Déjà saisi"));
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines()[0]->name->text(), QStringLiteral("Installation"));
    EXPECT_EQ(edit("proforma-tax")->text(), QStringLiteral("0"));
}

TEST_F(ProformaScreenTest, DuplicatingIsInactiveWhileARequestIsPending) {
    // Stored before the screen opens, as if left by an earlier session.
    awaitTask(controller->localStore()->setMeta(
        "proforma.pending", canonicalJson(nlohmann::json{{"operation_id", "5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d12"},
                                                         {"customer_name", "En attente"}})));
    answerHistory({Reply::ok({{"items", {historyItem("5f0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d11", "PF-000007", "Awa")}}})});
    open();
    click("proforma-mode-history");
    const QModelIndex first = screen->historyModel()->index(0);
    EXPECT_TRUE(first.data(ProformaHistoryModel::openableRole).toBool());
    // Duplicating would overwrite a form that is locked for the waiting request. Opening only
    // shows a document and stays possible.
    EXPECT_FALSE(first.data(ProformaHistoryModel::duplicableRole).toBool());
}

TEST_F(ProformaScreenTest, StoredIdsReachTheServerAsOneEncodedSegment) {
    open();
    for (const char* id : {"a/b", "x?y", "../../devices/x"}) {
        awaitTask(screen->open(historyItem(id, "PF-9", "Piège"), false));
    }
    // These ids get no path at all, so they must leave no trace among the requests collected
    // below.
    for (const char* id : {"", ".."}) {
        awaitTask(screen->open(historyItem(id, "PF-9", "Piège"), false));
    }
    std::vector<std::string> targets;
    for (const auto& request : server->requests()) {
        // The target is the request as sent, with the API prefix and its encoding, and so shows
        // whether a slash was encoded.
        if (request.method == "GET" && request.target.rfind("/api/v1/proformas/", 0) == 0) {
            targets.push_back(request.target);
        }
    }
    // Comparing the full list checks both halves: three encoded targets in order, and none for the
    // two refused ids.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/proformas/a%2Fb", "/api/v1/proformas/x%3Fy",
                                                 "/api/v1/proformas/..%2F..%2Fdevices%2Fx"}));
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.target.find("/devices/"), std::string::npos) << request.target;
    }
}

TEST_F(ProformaScreenTest, WithoutPermissionOrCapabilityTheScreenSaysWhy) {
    // The session is signed in but may only pair devices, so the screen has to name the missing
    // permission and not ask for a sign-in.
    StoreControllerTestAccess::setSession(*controller,
                                          {{"session_token", "session-1"}, {"permissions", {"devices.pair"}}});
    open();
    EXPECT_TRUE(shown("proforma-denied"));
    EXPECT_EQ(text("proforma-denied"),
              QStringLiteral("Une autorisation de vente est nécessaire pour établir une pro forma."));
    EXPECT_FALSE(shown("proforma-create"));

    // Now the permission is there and the shop's capability is missing. The form is shown with its
    // reason, and creating stays disabled.
    StoreControllerTestAccess::setSession(*controller,
                                          {{"session_token", "session-1"}, {"permissions", {"sales.record"}}});
    setBootstrap(false);
    controller->notifyListeners();
    EXPECT_TRUE(shown("proforma-unsupported"));
    EXPECT_FALSE(enabled("proforma-create"));
    click("proforma-mode-history");
    // The history can be chosen without the capability, but the screen asks the server for
    // nothing.
    EXPECT_TRUE(historyFetches().empty());
    EXPECT_FALSE(enabled("proforma-search-button"));
}

} // namespace
} // namespace tlr
