// The coupon form and the product and category chooser on the offscreen platform against the fake store server:
// the number rules, the coupon sent with its unknown keys and type, "all_products", the kept request resent
// unchanged, the expiry picker's range, the chooser's pause, pages, late answers, 200-entry limit and category
// filter, and the screen's create button and reload. Screenshots in French and Arabic (artifacts/management).

#include "controller_fixture.h"

#include "tellaro_app/workspace/management/qvo_coupon_editor.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <deque>
#include <tuple>
#include <mutex>

namespace tlr {
namespace {

using nlohmann::json;
using test::RecordedRequest;
using test::Reply;

// The workspace routes registered in these tests all start with this prefix; only the bootstrap
// route lies outside it.
const std::string kBase = "/integrations/solbury/workspace";

// Takes the place of the three windows the form and the screen can open: the coupon form, the
// chooser and the date picker. Each method records what it was given and returns a prepared result
// at once. An empty `chosen` or `picked` stands for a cancelled window.
class FakeCouponDialogs final : public QvoCouponDialogs {
public:
    QCoro::Task<bool> editCoupon(QPointer<QWidget>, QPointer<StoreController>, std::int64_t couponId) override {
        edited.push_back(couponId);
        co_return editResult;
    }
    QCoro::Task<std::optional<std::vector<json>>> select(QPointer<QWidget>, QPointer<StoreController>, QString title,
                                                         std::optional<std::vector<json>> categories,
                                                         std::vector<json> initial) override {
        // Titles pile up over the calls, whereas `offered` and `given` hold only the arguments of
        // the latest one. `offered` is empty when products rather than categories are to be
        // chosen.
        titles.push_back(title);
        offered = categories;
        given = initial;
        co_return chosen;
    }
    QCoro::Task<std::optional<QDate>> pickDate(QPointer<QWidget>, QDate initial, QDate first, QDate last,
                                               QString) override {
        // Stored in the order initial, first, last, which is how the tests index each entry: [0]
        // is the starting date, [1] and [2] are the limits.
        dates.push_back({initial, first, last});
        co_return picked;
    }
    std::vector<std::int64_t> edited;
    // Stands for what the form reports on closing: true means the coupon may have changed and the
    // list has to be read again.
    bool editResult = true;
    std::vector<QString> titles;
    std::optional<std::vector<json>> offered;
    std::vector<json> given;
    std::optional<std::vector<json>> chosen;
    std::vector<std::array<QDate, 3>> dates;
    std::optional<QDate> picked;
};

// Runs the real coupon form against routes that record each request and answer from prepared
// values, while the windows the form opens are fakes. A test sets formReply and receipts first,
// opens the form, acts on it, then compares the recorded requests with what the form shows.
class QvoCouponEditorTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // Session and bootstrap are put straight into the controller, which spares the tests the
        // requests that would normally bring them. The same bootstrap is also served by the route,
        // so reading it again gives the same capabilities.
        StoreControllerTestAccess::setSession(
            *controller, {{"session_token", "session-1"}, {"permissions", {"devices.pair", "catalog.manage"}}});
        const json bootstrap{{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_workspace", true}}}};
        StoreControllerTestAccess::setBootstrap(*controller, bootstrap);
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrap));
        // The handlers and the tests share the recorded data through `mutex`. It is not recursive,
        // so a test must release it before calling sent() or products(), which lock it themselves.
        server->route("GET", kBase + "/coupon-form", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            formQueries.push_back(request.query);
            // Read when the request arrives, so a test has to assign formReply before it opens the
            // form.
            return formReply;
        });
        server->route("POST", kBase + "/command", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            bodies.push_back(request.body);
            // Queued receipts are used up one per command, in order. Once the queue is empty a
            // command is simply applied, so a test that only cares about the request needs no
            // receipt.
            if (receipts.empty()) {
                return Reply::ok({{"state", "applied"}, {"data", {{"message", "ok"}}}});
            }
            Reply reply = Reply::ok(receipts.front());
            receipts.pop_front();
            return reply;
        });
        server->route("GET", kBase + "/coupon-products", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            productQueries.push_back(request.query);
            // The answer depends on the query, tested in this order. A search for "slow" comes
            // back after 300 ms with one entry of its own, a request with a cursor gets the last
            // page with a null cursor, and anything else gets two entries and the cursor "8".
            if (request.query.find("q=slow") != std::string::npos) {
                return Reply::ok({{"items", {{{"id", 1}, {"title", "Lent"}}}}}).delayed(std::chrono::milliseconds(300));
            }
            if (request.query.find("before=") != std::string::npos) {
                return Reply::ok({{"items", {{{"id", 9}, {"title", "Sac vert"}}}}, {"next_before", nullptr}});
            }
            return Reply::ok(
                {{"items", {{{"id", 7}, {"title", "Sac en pagne"}}, {{"id", 8}, {"title", "Sac bleu"}}}},
                 {"next_before", "8"}});
        });
    }
    // The dialogs are deleted before their host and before the base fixture is torn down, because
    // they were built with a reference to the controller. Deleting an empty QPointer's target does
    // nothing. Selecting French again covers a screenshot test that stopped during its Arabic
    // pass.
    void TearDown() override {
        delete editor.data();
        delete chooser.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }
    // Wraps a coupon in a complete form answer. Names are supplied only for product 5001 and for
    // categories 31 and 32; an id outside these has no name until a chooser supplies one.
    static json form(json coupon) {
        return {{"coupon", std::move(coupon)},
                {"revision", "c3"},
                {"selected_products", {{{"id", 5001}, {"title", "Sac en pagne"}}}},
                {"categories", {{{"id", 31}, {"name", "mode"}}, {{"id", 32}, {"name", "Épicerie"}}}}};
    }
    // Opens the form for a coupon, 0 meaning a new one, and returns when it holds either a coupon
    // or an error, so refused forms come back too. Replacing the host also destroys an editor
    // still attached to it, and earlier references to that editor end there.
    _CouponEditor& open(std::int64_t id) {
        host = std::make_unique<QWidget>();
        host->resize(900, 900);
        host->show();
        editor = new _CouponEditor(*controller, id, dialogs, host.get());
        editor->show();
        EXPECT_TRUE(test::waitUntil([this] { return editor->coupon() || editor->error(); }));
        test::spinEventLoop(std::chrono::milliseconds(10));
        return *editor;
    }
    // Returns when the save has ended, whether it was sent, refused by the field checks or left
    // undecided. The short spin lets the form redraw before its widgets are looked up.
    void save() {
        test::awaitTask(editor->_save());
        test::spinEventLoop(std::chrono::milliseconds(10));
    }
    // Parses the recorded bodies into copies, so the lock is held only for the duration of the
    // call and the caller can index the result freely.
    std::vector<json> sent() {
        std::lock_guard lock(mutex);
        std::vector<json> parsed;
        for (const auto& body : bodies) {
            parsed.push_back(json::parse(body));
        }
        return parsed;
    }
    // A widget is found only if both its name and its type match, so a button that became a label
    // is reported as missing under its name.
    template <typename W> W* find(QWidget* root, const char* name) const {
        auto* widget = root->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // An empty TLR_BINARY_DIR is treated like an unset one and leads to the temporary directory.
    // The language goes into the file name, as in "qvo-coupon-editor-ar.png". An image that cannot
    // be written fails the test.
    void shot(QWidget* widget, const QString& name, const char* language) {
        const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
        const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/management");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name + QLatin1Char('-') + QLatin1String(language) +
                                                           QStringLiteral(".png"))));
    }

    std::mutex mutex;
    // The answer used when a test sets none: a new coupon without an id, with an empty title.
    Reply formReply = Reply::ok(form({{"title", ""}, {"discount_type", "percent"}}));
    std::deque<json> receipts;
    std::vector<std::string> bodies;
    std::vector<std::string> formQueries;
    std::vector<std::string> productQueries;
    std::shared_ptr<FakeCouponDialogs> dialogs = std::make_shared<FakeCouponDialogs>();
    std::unique_ptr<QWidget> host;
    // Owned by `host`; the pointer turns null when the form is deleted by a test, by a new host or
    // in TearDown.
    QPointer<_CouponEditor> editor;
    QPointer<_SelectionDialog> chooser;
};

TEST(QvoCouponNumber, FollowsTheAmountPattern) {
    // Together the cases mark the limits: ten digits pass and eleven do not, a point or a comma
    // must be followed by one or two digits, and spaces, signs, exponents and digits other than 0
    // to 9 are refused. An empty text is not a number either.
    const std::vector<std::pair<const char*, bool>> cases{
        {"10.25", true},  {"12,5", true},   {"3,5", true},          {"0", true},       {"1234567890", true},
        {"12345678901", false}, {"10.", false}, {"10.255", false}, {" 12", false}, {"12 ", false},
        {"", false},      {"-1", false},    {"١٢", false},          {"1e3", false}};
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(qvoCouponNumber(QString::fromUtf8(text)), valid) << text;
    }
}

TEST_F(QvoCouponEditorTest, ANewCouponTravelsWithIdZeroAndItsNumberTexts) {
    open(0);
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Créer un coupon"));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(formQueries.size(), 1u);
        // One request only: opening the form reads it once, with id 0 for a coupon that does not
        // exist yet.
        EXPECT_EQ(formQueries[0], "coupon_id=0&refresh=1");
    }
    // Field checks: nothing is sent.
    editor->setValue("title", QStringLiteral("   "));
    editor->setValue("amount", QStringLiteral(" 12"));
    save();
    // Both problems are reported by the same save. A title of three spaces counts as empty, and "
    // 12" fails because of its leading space, which is not trimmed away.
    EXPECT_EQ(editor->problems().at("title"), QStringLiteral("Ce champ est obligatoire."));
    EXPECT_EQ(editor->problems().at("amount"), QStringLiteral("Saisissez un nombre positif."));
    EXPECT_TRUE(sent().empty());

    auto* title = find<QLineEdit>(editor, "qvo-coupon-title");
    // Typed into the widget itself, while the other fields go through setValue, so both ways of
    // entering a value are checked against the same request.
    title->setText(QStringLiteral("PROMO10"));
    editor->setValue("amount", QStringLiteral("12,5"));
    editor->setValue("usage_limit", QStringLiteral("3,5"));
    save();
    ASSERT_EQ(sent().size(), 1u);
    const json body = sent()[0];
    EXPECT_EQ(body["action"], "coupon.save");
    const json& request = body["request"];
    EXPECT_EQ(request["coupon_id"], 0);
    EXPECT_EQ(request["revision"], "c3");
    EXPECT_TRUE(request["operation_id"].is_string());
    EXPECT_EQ(request["coupon"]["title"], "PROMO10");
    // Only the amount has its comma turned into a point: "12,5" leaves as "12.5", while the usage
    // limit "3,5" leaves exactly as typed.
    EXPECT_EQ(request["coupon"]["amount"], "12.5");
    EXPECT_EQ(request["coupon"]["usage_limit"], "3,5");
    // A field nobody touched is sent as an empty text rather than left out.
    EXPECT_EQ(request["coupon"]["min_amount"], "");
    // The id travels beside the coupon, as coupon_id, and must not be repeated inside it.
    EXPECT_FALSE(request["coupon"].contains("id"));
    EXPECT_EQ(editor->result(), QDialog::Accepted);
}

TEST_F(QvoCouponEditorTest, AnEditedCouponKeepsItsOwnKeysTypeAndLongTitle) {
    const std::string longTitle(200, 'A');
    // A stored coupon that strains the form: an amount sent as a number, a product id with a
    // fraction, a type the combo does not show as such, a 200-character title and a key the form
    // knows nothing about.
    formReply = Reply::ok(form({{"id", 7},
                                {"title", longTitle},
                                {"amount", 5},
                                {"discount_type", "fixed_cart"},
                                {"product_ids", {5001, 12.7}},
                                {"product_categories", {31}},
                                {"meta", "kept"}}));
    open(7);
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Modifier un coupon"));
    // What the combo shows must not be written back: it displays the percentage entry for
    // "fixed_cart", and the save further down still has to send "fixed_cart".
    EXPECT_EQ(find<QComboBox>(editor, "qvo-coupon-discount_type")->currentText(), QStringLiteral("Pourcentage"));
    EXPECT_EQ(editor->value("amount"), QStringLiteral("5"));
    EXPECT_EQ(find<QPushButton>(editor, "qvo-coupon-product_ids")->text(), QStringLiteral("Produits inclus (2)"));
    // 12.7 is cut to 12, and as the form answer names only product 5001, the second entry falls
    // back to its number, "#12".
    EXPECT_EQ(find<QLabel>(editor, "qvo-coupon-names-product_ids")->text(), QStringLiteral("Sac en pagne, #12"));
    EXPECT_EQ(editor->nameOf("product_categories", 31), QStringLiteral("mode"));

    // Ticking this box has two further effects: the product button disappears, and
    // apply_new_products is set along with it. The ids already chosen stay in the coupon and are
    // sent.
    editor->_check("all_products", true);
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_EQ(editor->findChild<QPushButton*>(QStringLiteral("qvo-coupon-product_ids")), nullptr);
    EXPECT_EQ(editor->coupon()->at("apply_new_products"), true);
    save();
    ASSERT_EQ(sent().size(), 1u);
    const json coupon = sent()[0]["request"]["coupon"];
    EXPECT_EQ(sent()[0]["request"]["coupon_id"], 7);
    EXPECT_EQ(coupon["title"], longTitle);
    EXPECT_EQ(coupon["discount_type"], "fixed_cart");
    EXPECT_EQ(coupon["amount"], "5");
    // The list leaves as whole numbers, [5001, 12], although 12.7 came in and the product button
    // is no longer shown.
    EXPECT_EQ(coupon["product_ids"], json({5001, 12}));
    EXPECT_EQ(coupon["product_categories"], json({31}));
    EXPECT_EQ(coupon["all_products"], true);
    EXPECT_EQ(coupon["apply_new_products"], true);
    EXPECT_EQ(coupon["meta"], "kept");
    EXPECT_FALSE(coupon.contains("id"));
}

TEST_F(QvoCouponEditorTest, AnUndecidedSaveIsResentUnchangedAndARefusalFreesTheForm) {
    formReply = Reply::ok(form({{"id", 7}, {"title", "PROMO10"}, {"amount", "10"}}));
    open(7);
    // One receipt for each of the three saves below: undecided, refused, undecided again.
    receipts = {{{"state", "uncertain"}},
                {{"state", "rejected"}, {"message", "Code déjà utilisé."}},
                {{"state", "uncertain"}}};
    save();
    // An undecided receipt does not tell whether the coupon was stored, so the form keeps the
    // request and locks its fields. Save stays enabled under another label, because pressing it
    // resends that same request.
    ASSERT_TRUE(editor->request());
    EXPECT_TRUE(editor->locked());
    EXPECT_NE(editor->findChild<QLabel*>(QStringLiteral("qvo-coupon-unconfirmed")), nullptr);
    EXPECT_EQ(find<QPushButton>(editor, "qvo-coupon-save")->text(), QStringLiteral("Reprendre la même demande"));
    EXPECT_TRUE(find<QPushButton>(editor, "qvo-coupon-save")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(editor, "qvo-coupon-title")->isEnabled());
    EXPECT_FALSE(find<QPushButton>(editor, "qvo-coupon-exclude_product_ids")->isEnabled());
    // Nothing changes while kept: the date and the lists stay as they were.
    dialogs->picked = QDate(2030, 1, 1);
    // While the form is locked the picker must not even open, which is why no date is recorded
    // although one was prepared.
    test::awaitTask(editor->_pickExpiration());
    EXPECT_TRUE(dialogs->dates.empty());
    // An attempted edit during the lock: whatever becomes of the 99, the next save must not carry
    // it.
    editor->setValue("amount", QStringLiteral("99"));
    save();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(bodies.size(), 2u);
        // The raw texts are compared, not the parsed JSON, so the operation_id and each other byte
        // must match. Only then can the server recognise the second request as the first one
        // repeated.
        EXPECT_EQ(bodies[0], bodies[1]);
    }
    // A refusal is a decision: the kept request is dropped, the message is shown and the fields
    // open again.
    EXPECT_FALSE(editor->request());
    EXPECT_EQ(editor->error(), QStringLiteral("Code déjà utilisé."));
    EXPECT_FALSE(editor->locked());
    editor->setValue("amount", QStringLiteral("11"));
    save();
    ASSERT_EQ(sent().size(), 3u);
    // The changed coupon is a new operation. Reusing the old operation_id would present it as a
    // repetition of the request that was refused.
    EXPECT_NE(sent()[2]["request"]["operation_id"], sent()[0]["request"]["operation_id"]);
    EXPECT_EQ(sent()[2]["request"]["coupon"]["amount"], "11");
    // Closing while a request is kept reports a possible change.
    ASSERT_TRUE(editor->request());
    // The third save is still undecided, so the coupon may have been stored. Closing therefore
    // ends as Accepted even through reject, and the caller knows it has to reload.
    editor->reject();
    EXPECT_EQ(editor->result(), QDialog::Accepted);
}

// The footer's "Fermer" closes as the header's icon does: disabled while a save runs, a possible change reported
// while a request is kept, nothing otherwise; it stays in the footer when the form could not be read.
TEST_F(QvoCouponEditorTest, TheFootersFermerClosesLikeTheHeadersIcon) {
    formReply = Reply::ok(form({{"id", 7}, {"title", "PROMO10"}, {"amount", "10"}}));
    open(7);
    auto* footer = find<QPushButton>(editor, "qvo-coupon-footer-close");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text(), QStringLiteral("Fermer"));
    EXPECT_TRUE(footer->isVisible());
    footer->click();
    EXPECT_FALSE(editor->isVisible());
    // Nothing was saved or left pending, so closing reports no change and the list need not be
    // read again.
    EXPECT_EQ(editor->result(), QDialog::Rejected);
    delete editor.data();

    open(7);
    receipts = {{{"state", "uncertain"}}};
    // The task is kept without being awaited so that the form can be looked at in the middle of
    // the save. It has already started, which is why busy() holds on the next lines.
    auto saving = editor->_save();
    footer = find<QPushButton>(editor, "qvo-coupon-footer-close");
    ASSERT_TRUE(editor->busy());
    EXPECT_FALSE(footer->isEnabled());
    // A click on a disabled button has no effect in Qt, so the form must still be visible.
    footer->click();
    EXPECT_TRUE(editor->isVisible());
    // awaitTask takes the task over, and a QCoro task can be moved but not copied. The footer
    // pointer is used again afterwards, so that button has to survive the redraw at the end of the
    // save.
    test::awaitTask(std::move(saving));
    ASSERT_TRUE(editor->request());
    EXPECT_TRUE(footer->isEnabled());
    footer->click();
    EXPECT_FALSE(editor->isVisible());
    EXPECT_EQ(editor->result(), QDialog::Accepted);
    delete editor.data();

    formReply = Reply::error(500, "server_error");
    // The footer must not depend on a loaded coupon, otherwise a form that failed to load would
    // lose this way out.
    open(7);
    ASSERT_TRUE(editor->error());
    footer = find<QPushButton>(editor, "qvo-coupon-footer-close");
    EXPECT_TRUE(footer->isVisible());
    EXPECT_TRUE(footer->isEnabled());
}

TEST_F(QvoCouponEditorTest, TheExpiryPickerRangeAndTheChosenLists) {
    formReply = Reply::ok(form({{"id", 7}, {"title", "PROMO10"}, {"expire", "2150-06-01"}}));
    open(7);
    // The latest date the picker should allow here. The stored expiry lies beyond 2100, so the
    // upper limit moves to the end of its own year: 2150-06-01 gives 2150-12-31.
    dialogs->picked = QDate(2150, 12, 31);
    test::awaitTask(editor->_pickExpiration());
    ASSERT_EQ(dialogs->dates.size(), 1u);
    EXPECT_EQ(dialogs->dates[0][0], QDate(2150, 6, 1));
    EXPECT_EQ(dialogs->dates[0][1], QDate(1900, 1, 1));
    EXPECT_EQ(dialogs->dates[0][2], QDate(2150, 12, 31));
    EXPECT_EQ(editor->value("expire"), QStringLiteral("2150-12-31"));
    // An empty field starts today; a cancel changes nothing.
    editor->setValue("expire", QString());
    dialogs->picked.reset();
    test::awaitTask(editor->_pickExpiration());
    EXPECT_EQ(dialogs->dates[1][0], QDate::currentDate());
    // With no stored date the upper limit is the end of 2100.
    EXPECT_EQ(dialogs->dates[1][2], QDate(2100, 12, 31));
    EXPECT_EQ(editor->value("expire"), QString());

    // A category list: the form's categories are offered, the returned ids replace the list.
    dialogs->chosen = std::vector<json>{{{"id", 32}, {"name", "Épicerie"}, {"title", "Épicerie"}}};
    // The last argument asks for categories. The two from the form answer are offered, and the
    // single one returned, 32, becomes the whole list.
    test::awaitTask(editor->_select("excluded_product_categories", "Catégories exclues", true));
    ASSERT_TRUE(dialogs->offered);
    EXPECT_EQ(dialogs->offered->size(), 2u);
    EXPECT_EQ(editor->_ids("excluded_product_categories"), (std::vector<std::int64_t>{32}));
    // A product list: no categories, the current names given, new titles learnt; none returned changes nothing.
    dialogs->chosen = std::vector<json>{{{"id", 8}, {"title", "Sac bleu"}}};
    test::awaitTask(editor->_select("exclude_product_ids", "Produits exclus", false));
    EXPECT_FALSE(dialogs->offered);
    // Product 8 is not named in the form answer, so its title can only have come from what the
    // chooser returned.
    EXPECT_EQ(editor->nameOf("exclude_product_ids", 8), QStringLiteral("Sac bleu"));
    dialogs->chosen.reset();
    test::awaitTask(editor->_select("exclude_product_ids", "Produits exclus", false));
    // `given` holds the arguments of the latest call, the cancelled one. The entry for product 8
    // carries the title learnt just before, and the cancel leaves the list at that one id.
    ASSERT_EQ(dialogs->given.size(), 1u);
    EXPECT_EQ(dialogs->given[0], json({{"id", 8}, {"title", "Sac bleu"}}));
    EXPECT_EQ(editor->_ids("exclude_product_ids"), (std::vector<std::int64_t>{8}));
}

TEST_F(QvoCouponEditorTest, ABadFormIsRefusedAndOffersRetry) {
    // Pairs of a form answer and the message it must lead to. The stale answer has its own
    // message, asking for a reconnection; the others are malformed. 1e300 is finite but far beyond
    // the largest 64-bit integer, about 9.2e18, so it cannot become an id. In the list [31, "32"]
    // one bad entry is enough to refuse the whole form.
    const std::vector<std::pair<json, QString>> cases{
        {{{"stale", true}, {"coupon", json::object()}},
         QStringLiteral("Reconnectez Solbury pour obtenir le formulaire à jour.")},
        {{{"coupon", json::array()}}, QStringLiteral("Les données reçues sont dans un format incorrect.")},
        {{{"coupon", json::object()}, {"selected_products", {1}}},
         QStringLiteral("Les données reçues sont dans un format incorrect.")},
        // Ids are the integer part of finite numbers only.
        {{{"coupon", json::object()}, {"selected_products", {{{"id", 1e300}, {"title", "x"}}}}},
         QStringLiteral("Les données reçues sont dans un format incorrect.")},
        // An id of a chosen list sent as a text (or anything but a number) refuses the form before it is drawn.
        {form({{"product_ids", {"12"}}}), QStringLiteral("Les données reçues sont dans un format incorrect.")},
        {form({{"exclude_product_ids", {nullptr}}}),
         QStringLiteral("Les données reçues sont dans un format incorrect.")},
        {form({{"product_categories", {json::object()}}}),
         QStringLiteral("Les données reçues sont dans un format incorrect.")},
        {form({{"excluded_product_categories", {31, "32"}}}),
         QStringLiteral("Les données reçues sont dans un format incorrect.")},
    };
    for (const auto& [answer, message] : cases) {
        formReply = Reply::ok(answer);
        open(3);
        EXPECT_FALSE(editor->coupon()) << answer.dump();
        EXPECT_EQ(editor->error(), message) << answer.dump();
        EXPECT_NE(editor->findChild<QPushButton*>(QStringLiteral("qvo-coupon-retry")), nullptr);
        // Deleted before the next case, so the following open has to wait for an answer of its
        // own.
        delete editor.data();
    }
    formReply = Reply::ok(form({{"title", "OK"}}));
    open(3);
    // A readable form after the refused ones offers nothing to retry.
    auto* retry = editor->findChild<QPushButton*>(QStringLiteral("qvo-coupon-retry"));
    EXPECT_EQ(retry, nullptr);
    EXPECT_TRUE(editor->coupon());
}

// The coupon form and the chooser as the seller sees them, in French and in Arabic (right to left).
TEST_F(QvoCouponEditorTest, ScreenshotsInFrenchAndArabic) {
    formReply = Reply::ok(form({{"id", 7},
                                {"title", "PROMO10"},
                                {"description", "Offre de la saison"},
                                {"amount", "10"},
                                {"discount_type", "percent"},
                                {"expire", "2027-03-31"},
                                {"product_ids", {5001}},
                                {"product_categories", {31}}}));
    for (const auto& [language, code, direction] :
         {std::tuple{AppLanguage::fr, "fr", Qt::LeftToRight}, std::tuple{AppLanguage::ar, "ar", Qt::RightToLeft}}) {
        // Chosen before the widgets are built, so that each pass creates its form and chooser in
        // its own language and direction.
        AppStrings::select(language);
        QApplication::setLayoutDirection(direction);
        open(7);
        shot(editor, QStringLiteral("qvo-coupon-editor"), code);
        delete editor.data();
        // Uses the host left by open, which outlives the deleted editor. Product 7 is given as
        // already selected and is also the first product served, so the selection corresponds to a
        // row in the picture.
        chooser = new _SelectionDialog(*controller, QStringLiteral("Produits inclus"), std::nullopt,
                                       {{{"id", 7}, {"title", "Sac en pagne"}}}, host.get());
        chooser->show();
        EXPECT_TRUE(test::waitUntil([this] { return !chooser->loading() && !chooser->shown().empty(); }));
        shot(chooser, QStringLiteral("qvo-coupon-chooser"), code);
        delete chooser.data();
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);
}

// Inherits the routes, the recorded queries and the teardown, and opens the chooser by itself
// rather than through the coupon form. Deriving from the fixture does not run the base fixture's
// tests again.
class QvoSelectionDialogTest : public QvoCouponEditorTest {
protected:
    _SelectionDialog& openChooser(std::optional<std::vector<json>> categories, std::vector<json> initial = {}) {
        host = std::make_unique<QWidget>();
        host->show();
        chooser = new _SelectionDialog(*controller, QStringLiteral("Produits inclus"), std::move(categories),
                                       std::move(initial), host.get());
        // A pause of 40 ms keeps the tests short, yet is long enough for texts set one right after
        // the other to fall within it.
        chooser->setSearchDelay(std::chrono::milliseconds(40));
        chooser->show();
        EXPECT_TRUE(test::waitUntil([this] { return !chooser->loading(); }));
        return *chooser;
    }
    // Returns a copy made under the lock, so it can be polled from waitUntil while requests are
    // still arriving.
    std::vector<std::string> products() {
        std::lock_guard lock(mutex);
        return productQueries;
    }
};

TEST_F(QvoSelectionDialogTest, TypingPausesPagesAppendAndLateAnswersAreDropped) {
    openChooser(std::nullopt);
    ASSERT_EQ(chooser->shown().size(), 2u);
    // The three texts follow each other without a pause, so only the last may be searched: the
    // expected queries are the opening one, "q=", and "q=sac".
    for (const char* typed : {"s", "sa", "sac"}) {
        chooser->setSearchText(QString::fromUtf8(typed));
    }
    ASSERT_TRUE(test::waitUntil([this] { return products().size() == 2 && !chooser->loading(); }));
    // Twice the search delay, time enough for a surplus request to show up before the list is
    // compared.
    test::spinEventLoop(std::chrono::milliseconds(80));
    EXPECT_EQ(products(), (std::vector<std::string>{"q=", "q=sac"}));
    // The next page is appended; without a cursor the button goes.
    auto* more = find<QPushButton>(chooser, "qvo-chooser-more");
    EXPECT_TRUE(more->isVisibleTo(chooser));
    // The argument asks for the next page. The cursor "8" of the previous answer becomes
    // "before=8" and the search text is kept. The one entry received joins the two already there,
    // and its null cursor hides the button.
    test::awaitTask(chooser->_load(true));
    EXPECT_EQ(products().back(), "q=sac&before=8");
    ASSERT_EQ(chooser->shown().size(), 3u);
    EXPECT_EQ(chooser->shown()[2]["title"], "Sac vert");
    EXPECT_FALSE(more->isVisibleTo(chooser));
    EXPECT_EQ(chooser->model().data(chooser->model().index(2), Qt::DisplayRole).toString(),
              QStringLiteral("Sac vert\n#9"));
    // A slow answer overtaken by a newer search is dropped.
    chooser->setSearchText(QStringLiteral("slow"));
    // The slow request must have reached the server before the text changes again. Otherwise the
    // pause would merge the two searches and no late answer would exist.
    ASSERT_TRUE(test::waitUntil([this] { return products().size() == 4; }));
    chooser->setSearchText(QStringLiteral("sac"));
    ASSERT_TRUE(test::waitUntil([this] { return products().size() == 5 && !chooser->loading(); }));
    // Longer than the 300 ms the slow answer is held back, so it has certainly been sent when the
    // list is checked. If it were taken, the list would be the single entry "Lent" instead of the
    // two products.
    test::spinEventLoop(std::chrono::milliseconds(400));
    ASSERT_EQ(chooser->shown().size(), 2u);
    EXPECT_EQ(chooser->shown()[0]["title"], "Sac en pagne");
}

TEST_F(QvoSelectionDialogTest, TwoHundredTicksAtMostAndInitialEntriesStay) {
    std::vector<json> initial;
    // One more than the limit, to show that it applies to new ticks and not to the entries the
    // chooser is opened with: all 201 remain selected.
    for (int i = 0; i < 201; ++i) {
        initial.push_back({{"id", 1000 + i}, {"title", "P" + std::to_string(i)}});
    }
    openChooser(std::nullopt, initial);
    EXPECT_EQ(chooser->selection().size(), 201u);
    EXPECT_EQ(find<QLabel>(chooser, "qvo-chooser-count")->text(), QStringLiteral("201 / 200 sélectionnés"));
    // A refused tick returns false, and the row must not look ticked either.
    EXPECT_FALSE(chooser->tick(0, true));
    EXPECT_EQ(chooser->model().data(chooser->model().index(0), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    // Clearing still works, and a tick is taken again below the limit.
    chooser->clearSelection();
    // After clearing, rows 0 and 1 are products 7 and 8. Unticking row 0 leaves product 8 alone.
    EXPECT_TRUE(chooser->tick(0, true));
    EXPECT_TRUE(chooser->tick(1, true));
    EXPECT_TRUE(chooser->tick(0, false));
    ASSERT_EQ(chooser->selection().size(), 1u);
    EXPECT_EQ(chooser->selection()[0]["id"], 8);
}

TEST_F(QvoSelectionDialogTest, CategoriesAreFilteredByCaseNotSpaces) {
    const std::vector<json> categories{{{"id", 31}, {"name", "mode"}}, {{"id", 32}, {"name", "Épicerie"}}};
    openChooser(categories);
    EXPECT_EQ(chooser->shown().size(), 2u);
    // With categories given, the chooser works on that list and asks the server for nothing,
    // neither on opening nor while filtering.
    EXPECT_TRUE(products().empty());
    chooser->setSearchText(QStringLiteral("Mode"));
    ASSERT_TRUE(test::waitUntil([this] { return chooser->shown().size() == 1; }));
    EXPECT_EQ(chooser->shown()[0]["title"], "mode");
    // The leading space is part of the search text, and no name contains " mode", so the list
    // becomes empty and the notice appears.
    chooser->setSearchText(QStringLiteral(" mode"));
    ASSERT_TRUE(test::waitUntil([this] { return chooser->shown().empty(); }));
    EXPECT_TRUE(find<QLabel>(chooser, "qvo-chooser-empty")->isVisibleTo(chooser));
    EXPECT_TRUE(products().empty());
}

TEST_F(QvoSelectionDialogTest, CancelKeepsTheListAndValidateAfterClearingEmptiesIt) {
    host = std::make_unique<QWidget>();
    host->show();
    // The real implementation instead of the fake, because the result of the actual window is what
    // matters here.
    auto seam = std::make_shared<QvoCouponDialogs>();
    // Product 42 is not among those served, so it is selected without being in the visible list.
    const std::vector<json> initial{{{"id", 42}, {"title", "Ailleurs"}}};
    for (const bool accept : {false, true}) {
        // Two levels: the outer optional says whether select has returned at all, the inner one is
        // empty after a cancel. An empty list inside it means something else, a selection
        // validated with no entries.
        std::optional<std::optional<std::vector<json>>> result;
        auto run = [&]() -> QCoro::Task<> {
            result = co_await seam->select(host.get(), controller.get(), QStringLiteral("Produits inclus"),
                                           std::nullopt, initial);
        };
        auto task = run();
        _SelectionDialog* dialog = nullptr;
        // The window is created inside select, so it has to be looked up under the host until it
        // exists and has finished loading.
        ASSERT_TRUE(test::waitUntil([&] {
            dialog = host->findChild<_SelectionDialog*>();
            return dialog && !dialog->loading();
        }));
        // Both passes clear the selection first. Cancel must discard even that and return no list,
        // whereas validating returns an empty one, which would replace the caller's list.
        find<QPushButton>(dialog, "qvo-chooser-clear")->click();
        find<QPushButton>(dialog, accept ? "qvo-chooser-accept" : "qvo-chooser-cancel")->click();
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        if (accept) {
            ASSERT_TRUE(*result);
            EXPECT_TRUE((*result)->empty());
        } else {
            EXPECT_FALSE(*result);
        }
    }
}

// The coupon list's create button and edit action open the form through the seam; a change reloads fresh.
TEST_F(QvoCouponEditorTest, TheScreenCreatesAndEditsThroughTheFormAndReloads) {
    server->route("GET", kBase + "/capabilities",
                  Reply::ok({{"scopes", {{"coupons_read", true}, {"coupons_write", true}}}, {"coupon_service", true}}));
    server->route("GET", kBase + "/operations", Reply::ok({{"items", json::array()}}));
    std::vector<std::string> pages;
    // Captured by reference by the coupons route, so changing it later, under the lock, changes
    // the next answer. It starts without can_create, which must leave the create button disabled.
    json subscription = {{"can_view", true}};
    server->route("GET", kBase + "/coupons", [&](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        pages.push_back(request.query);
        return Reply::ok({{"items", {{{"id", 12.7}, {"title", "PROMO10"}, {"revision", "c1"}}}},
                          {"next_before", nullptr},
                          {"subscription", subscription}});
    });
    host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    QPointer<QvoManagementScreen> screen = new QvoManagementScreen(*controller, false, host.get());
    screen->setCouponDialogs(dialogs);
    layout->addWidget(screen);
    host->show();
    ASSERT_TRUE(test::waitUntil([&] { return screen->data() && !screen->loading(); }));
    auto* create = find<QPushButton>(host.get(), "qvo-coupon-create");
    EXPECT_EQ(create->text(), QStringLiteral("Créer un coupon"));
    EXPECT_FALSE(create->isEnabled());
    {
        std::lock_guard lock(mutex);
        subscription["can_create"] = true;
    }
    // Reads the list again so that the screen learns of the new right; the button does not follow
    // the server's state by itself.
    test::awaitTask(screen->_load(true));
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
    EXPECT_TRUE(create->isEnabled());
    // Counted after the reload above, so that what follows is measured from here.
    const std::size_t before = pages.size();
    test::awaitTask(screen->_editCoupon());
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
    // From now on the form reports no change. Of the two calls only the first, which reported one,
    // may read the list again, hence exactly one more page request.
    dialogs->editResult = false;
    test::awaitTask(screen->_editCoupon(screen->coupons().row(0)));
    // No argument means a new coupon, id 0. The row's id 12.7 is cut to 12.
    EXPECT_EQ(dialogs->edited, (std::vector<std::int64_t>{0, 12}));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(pages.size(), before + 1);
        // The reload after a change asks for fresh data through refresh=1.
        EXPECT_EQ(pages.back(), "q=&refresh=1");
    }
    // Deleted while `pages` and `subscription`, which the coupons route refers to, still exist.
    delete screen.data();
}

} // namespace
} // namespace tlr
