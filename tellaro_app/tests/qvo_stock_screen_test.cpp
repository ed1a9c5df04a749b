// The marketplace stock screen on the offscreen platform against the fake store server: the comparison
// request, the selection and its select-all box, the request sent after confirmation, the pending card and
// its resumption, the outcome of a send, the quantities shown and the two centred texts.

#include "controller_fixture.h"
#include "drawn_texts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/workspace/stock/qvo_stock_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

namespace tlr {
namespace {

using test::awaitTask;
using test::RecordedRequest;
using test::Reply;

// Three separate paths, so a test can tell a first send from a resumption by asking which path was
// hit. The publish path takes a whole request, while the resume path takes an operation id.
constexpr const char* kStockPath = "/integrations/solbury/stock";
constexpr const char* kPublishPath = "/integrations/solbury/stock/publish";
constexpr const char* kResumePath = "/integrations/solbury/stock/resume";

// Quantities are in thousandths: 12000 is shown as 12, and the 10000 to publish is the 12000
// physical less the 2000 reserved. Leaving out `site` drops the key altogether, which the cards
// read as not counted, a different case from a quantity of 0. Passing `blocked` makes the product
// impossible to select.
nlohmann::json item(const std::string& variant, int wooId, std::optional<std::int64_t> site,
                    std::optional<std::string> blocked = std::nullopt) {
    nlohmann::json value{
        {"variant_id", variant},   {"woo_id", wooId},        {"name", "Riz parfumé " + variant}, {"type", "simple"},
        {"physical_milli", 12000}, {"reserved_milli", 2000}, {"publish_quantity_milli", 10000}};
    // This tests presence, not value, so a site quantity of 0 is still written.
    if (site) {
        value["site_quantity_milli"] = *site;
    }
    if (blocked) {
        value["blocked_reason"] = *blocked;
    }
    return value;
}

// The preview id set here must come back unchanged in the body of the publish request.
nlohmann::json comparison(nlohmann::json items, bool hasMore = false) {
    return {{"items", std::move(items)},
            {"vendor_id", 42},
            {"site_url", "https://awa.solbury.example"},
            {"preview_id", "preview-7"},
            {"has_more", hasMore}};
}

// Answers the confirmation from the test.
class ScriptedPrompts final : public QvoStockPrompts {
public:
    // Records the items before answering, so a test can inspect what was put to the user. It never
    // suspends, so the answer is ready as soon as the task runs.
    QCoro::Task<bool> confirm(QPointer<QWidget>, std::vector<nlohmann::json> items) override {
        confirmed.push_back(std::move(items));
        co_return answer;
    }
    bool answer = true;
    std::vector<std::vector<nlohmann::json>> confirmed;
};

// Holds a signed-in controller, a routed server and a screen built on demand by `open()`. A test
// sets its replies, rights, language or stored request first, opens the screen, then acts on it
// through the helpers, which wait for the screen to come to rest.
class QvoStockScreenTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        ASSERT_TRUE(controller->serverOk());
        setPermissions({"devices.pair", "stock.manage", "catalog.manage"});
        setBootstrap(true);
        // The bootstrap set on the controller is also served over HTTP, so fetching it again gives
        // the same capability.
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrapValue(true)));
        // The handler reads the reply when a request arrives, not when the route is made, so a
        // test can change the answer between two requests. The lock covers the reply because the
        // test body writes it too.
        server->route("GET", kStockPath, [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return stockReply;
        });
        server->route("POST", kPublishPath, [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return publishReply;
        });
        // Resuming gives the same reply as publishing, so `answerPublish()` governs both paths.
        server->route("POST", kResumePath, [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return publishReply;
        });
    }

    // Order matters: the screen goes before its host, and both go before the base class tears down
    // the controller the screen refers to. Deleting the child detaches it from its parent, so the
    // host does not delete it twice, and a test that never opened a screen deletes a null pointer,
    // which is harmless.
    void TearDown() override {
        delete screen.data();
        host.reset();
        // Objects handed to `deleteLater()` wait for an event loop that no longer runs here, so
        // their deletion is forced while the controller still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The language is selected through a static call and outlasts the fixture, so a test that
        // stopped early in Arabic would otherwise pass it on to the next one.
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    static nlohmann::json bootstrapValue(bool capability) {
        return {{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_stock_publish", capability}}}};
    }
    // Changes the state in place. When a screen is already open, the tests follow this with
    // `notifyListeners()` so that it takes the change into account.
    void setBootstrap(bool capability) {
        StoreControllerTestAccess::setBootstrap(*controller, bootstrapValue(capability));
    }
    // Replaces the whole session, so the list given is the full set of rights: a right is
    // withdrawn by leaving it out.
    void setPermissions(nlohmann::json permissions) {
        StoreControllerTestAccess::setSession(
            *controller,
            {{"session_token", "session-1"}, {"employee_id", "employee-1"}, {"permissions", std::move(permissions)}});
    }

    void answerStock(Reply reply) {
        std::lock_guard lock(mutex);
        stockReply = std::move(reply);
    }
    void answerPublish(Reply reply) {
        std::lock_guard lock(mutex);
        publishReply = std::move(reply);
    }

    // The widget parent owns the screen, and `screen` merely watches it. The host is shown before
    // waiting because visibility checks need visible ancestors. The opening load runs inside this
    // call, so whatever it depends on must be set beforehand.
    QvoStockScreen& open() {
        host = std::make_unique<QWidget>();
        host->resize(1000, 760);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoStockScreen(*controller, host.get(), prompts);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Waits until the screen neither loads nor sends, then runs the event loop briefly for work
    // still queued. A screen that has been destroyed ends the wait instead of being dereferenced.
    // A timeout is reported, but the test goes on.
    void settle() {
        EXPECT_TRUE(test::waitUntil([this] { return !screen || (!screen->loading() && !screen->sending()); }));
        test::spinEventLoop(std::chrono::milliseconds(10));
    }

    // A missing widget fails the test and yields null. Use `shown()` where absence is a legitimate
    // outcome, as it reports nothing and returns false.
    template <typename W> W* find(const char* name) const {
        auto* widget = host->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    bool shown(const char* name) const {
        auto* widget = host->findChild<QWidget*>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisible();
    }
    // A disabled button ignores `click()` silently, so its state is asserted first. A failed
    // assertion leaves this helper, not the calling test.
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle();
    }
    // Ticks through the model's check-state role, without the mouse. A blocked row refuses the
    // change and so fails here; tests that expect the refusal call `setData()` themselves.
    void tick(int row, bool on) {
        auto* model = screen->model();
        ASSERT_TRUE(model->setData(model->index(row), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
        test::spinEventLoop(std::chrono::milliseconds(5));
    }

    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }
    // The request kept in the local store: its JSON while the outcome is open, and an empty string
    // once the publication has been applied.
    std::optional<std::string> stored() {
        return awaitTask(controller->localStore()->meta("qvo.stock_publish.request"));
    }
    // A missing label reads as an empty string, so comparing it with an expected sentence fails
    // without a null dereference.
    QString text(const char* name) const {
        auto* label = host->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
    // Runs the event loop first so that pending layout and repaint work reaches the picture.
    // Pictures go under the directory named by the environment, or the temporary directory when it
    // is unset.
    void saveShot(QWidget* widget, const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name)));
    }

    // Guards the two replies below, which the test body writes and the route handlers read.
    std::mutex mutex;
    // "b" comes before "a" on purpose: page order and sorted order differ, so a test can tell
    // which of them is used. Row 1 has no site quantity.
    Reply stockReply = Reply::ok(comparison({item("b", 11, 0), item("a", 12, std::nullopt), item("c", 13, 3000)}));
    Reply publishReply = Reply::ok({{"status", "applied"}, {"count", 2}});
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoStockScreen> screen;
};

// Opening the screen sends one request with an empty search, and the key stays in the query. The
// inner spaces of the typed text survive as %20, the ampersand becomes %26 so that it does not
// start another parameter, and é becomes its two UTF-8 bytes, %C3%A9.
TEST_F(QvoStockScreenTest, TheSearchIsSentTrimmedAndAnEmptyOneIsSentEmpty) {
    open();
    auto loads = requestsTo(kStockPath);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].query, "page=1&search=");
    ASSERT_TRUE(screen->comparison().has_value());
    EXPECT_EQ(text("qvo-stock-shop"), "Boutique vendeur #42 · https://awa.solbury.example · aperçu valable 5 minutes");

    auto* search = find<QLineEdit>("qvo-stock-search");
    search->setText(QStringLiteral("  riz & thé  "));
    // Emitting the signal stands for pressing Enter, without needing keyboard focus.
    Q_EMIT search->returnPressed();
    settle();
    loads = requestsTo(kStockPath);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1].query, "page=1&search=riz%20%26%20th%C3%A9");
}

// With nothing selectable, "everything is selected" would hold trivially for zero out of zero, so
// the box must be both unticked and disabled.
TEST_F(QvoStockScreenTest, APageOfBlockedItemsOffersNothingToSelect) {
    answerStock(Reply::ok(comparison({item("a", 1, 0, "Produit local"), item("b", 2, 0, "Variante inconnue")})));
    open();
    auto* all = find<QCheckBox>("qvo-stock-select-all");
    EXPECT_EQ(all->text(), "Sélectionner les produits disponibles de cette page (0)");
    EXPECT_FALSE(all->isChecked());
    EXPECT_FALSE(all->isEnabled());
    EXPECT_FALSE(find<QPushButton>("replace-qvo-stock")->isEnabled());
    EXPECT_FALSE(screen->model()->setData(screen->model()->index(0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(screen->selection().empty());
}

// The server says in French why a product cannot be published, as it says everything: the card shows the reason
// in the interface's language. Before, an Arabic card showed the French sentence under Arabic lines.
TEST_F(QvoStockScreenTest, TheReasonAProductIsBlockedReadsInTheInterfacesLanguage) {
    const QString reason = QStringLiteral("Produit vendu au poids : quantité non suivie sur le site.");
    answerStock(Reply::ok(comparison({item("a", 1, 0, reason.toStdString()), item("b", 2, 0)})));
    // Chosen before opening, so that the cards are built and drawn in Arabic from the start.
    AppStrings::select(AppLanguage::ar);
    open();
    host->setLayoutDirection(Qt::RightToLeft);
    const QString arabic = AppStrings::text(reason);
    // The sentence coming back unchanged means there is no translation, which tells a gap in the
    // catalogue from a card that draws the wrong text.
    ASSERT_NE(arabic, reason) << "the catalogue has no Arabic entry for it";
    const QStringList drawn = test::drawnTexts(host.get());
    EXPECT_FALSE(drawn.join(QLatin1Char('\n')).contains(QStringLiteral("quantité non suivie")))
        << drawn.join(QStringLiteral(" | ")).toStdString();
    // Looking for just the first word keeps the check valid if the sentence is drawn in several
    // pieces.
    EXPECT_TRUE(drawn.join(QLatin1Char(' ')).contains(arabic.split(QLatin1Char(' ')).front()));
    // Still a reason: the card cannot be chosen.
    EXPECT_FALSE(screen->model()->setData(screen->model()->index(0), Qt::Checked, Qt::CheckStateRole));
    saveShot(host.get(), QStringLiteral("qvo-stock-blocked-ar.png"));
    AppStrings::select(AppLanguage::fr);
}

TEST_F(QvoStockScreenTest, SelectingEveryAvailableItemByHandTicksTheBox) {
    // Two of the three products are free, so the box counts 2 and must become ticked when those
    // two are selected, whatever the blocked one does.
    answerStock(Reply::ok(comparison({item("a", 1, 0), item("b", 2, 0), item("x", 3, 0, "Bloqué")})));
    open();
    auto* all = find<QCheckBox>("qvo-stock-select-all");
    EXPECT_EQ(all->text(), "Sélectionner les produits disponibles de cette page (2)");
    tick(0, true);
    EXPECT_FALSE(all->isChecked());

    // The second card is ticked by a click, as a user does.
    auto* list = find<QListView>("qvo-stock-list");
    // `visualRect()` is in viewport coordinates, so the events go to the viewport and the global
    // position is mapped from it.
    const QPoint centre = list->visualRect(screen->model()->index(1)).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, list->viewport()->mapToGlobal(centre), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // On release, the set of buttons still held no longer includes the left one, hence
    // `Qt::NoButton`.
    QMouseEvent release(QEvent::MouseButtonRelease, centre, list->viewport()->mapToGlobal(centre), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &press);
    QApplication::sendEvent(list->viewport(), &release);
    EXPECT_EQ(screen->selection(), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(all->isChecked());
    EXPECT_TRUE(find<QPushButton>("replace-qvo-stock")->isEnabled());

    tick(0, false);
    EXPECT_FALSE(all->isChecked());
    // From a partial selection ("b" alone) a click completes it; from a complete one the next
    // click empties it.
    all->click();
    EXPECT_EQ(screen->selection(), (std::set<std::string>{"a", "b"}));
    all->click();
    EXPECT_TRUE(screen->selection().empty());
}

TEST_F(QvoStockScreenTest, AConfirmedPublicationSendsTheSortedSelectionAndEmptiesTheList) {
    open();
    tick(0, true); // b
    tick(1, true); // a
    saveShot(host.get(), QStringLiteral("qvo-stock-comparison-fr.png"));
    // Switching language and direction halfway also shows that a redraw keeps the selection: the
    // confirmation below still receives both products.
    AppStrings::select(AppLanguage::ar);
    host->setLayoutDirection(Qt::RightToLeft);
    controller->notifyListeners();
    saveShot(host.get(), QStringLiteral("qvo-stock-comparison-ar.png"));
    AppStrings::select(AppLanguage::fr);
    host->setLayoutDirection(Qt::LeftToRight);
    controller->notifyListeners();
    click("replace-qvo-stock");
    ASSERT_EQ(prompts->confirmed.size(), 1u);
    ASSERT_EQ(prompts->confirmed[0].size(), 2u);
    EXPECT_EQ(prompts->confirmed[0][0]["variant_id"], "b"); // in page order
    const auto sent = requestsTo(kPublishPath);
    ASSERT_EQ(sent.size(), 1u);
    const nlohmann::json body = sent[0].json();
    // Ticked as b then a, sent as a then b: the body follows the sorted selection, while the
    // confirmation above follows the page.
    EXPECT_EQ(body["variant_ids"], nlohmann::json::array({"a", "b"}));
    EXPECT_EQ(body["preview_id"], "preview-7");
    EXPECT_EQ(body["confirmation"], "replace_site_stock_from_desktop");
    EXPECT_TRUE(body["operation_id"].is_string());
    EXPECT_TRUE(requestsTo(kResumePath).empty());

    // The publication changed the site's quantities, so the comparison is dropped and the notice
    // asks for a new one.
    EXPECT_FALSE(screen->comparison().has_value());
    EXPECT_FALSE(shown("qvo-stock-list"));
    EXPECT_FALSE(shown("qvo-stock-pending"));
    EXPECT_EQ(text("qvo-stock-notice"), "2 produit(s) mis à jour sur Solbury. Actualisez pour comparer à nouveau.");
    // An empty optional would not equal an empty string, so the key must still exist with its
    // value blanked.
    EXPECT_EQ(stored(), std::string());
}

// Refusing leaves the comparison on screen and creates no pending request, so the user can change
// the selection and try again.
TEST_F(QvoStockScreenTest, ARefusedConfirmationSendsNothing) {
    prompts->answer = false;
    open();
    tick(0, true);
    click("replace-qvo-stock");
    EXPECT_TRUE(requestsTo(kPublishPath).empty());
    EXPECT_TRUE(screen->comparison().has_value());
    EXPECT_FALSE(screen->pendingRequest().has_value());
}

// The server reports an operation this client has no copy of. Knowing just its id, the screen
// cannot send the products again, so it asks for a resumption with `resume_only` and leaves the
// publish path alone. Comparing and replacing stay disabled while the operation is open.
TEST_F(QvoStockScreenTest, AnOpenPublicationOnTheServerIsResumedOnly) {
    answerStock(Reply::ok({{"pending_operation_id", "op-open-1"}, {"items", nlohmann::json::array()}}));
    open();
    EXPECT_TRUE(shown("qvo-stock-pending"));
    EXPECT_FALSE(screen->comparison().has_value());
    EXPECT_FALSE(find<QPushButton>("compare-qvo-stock")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("replace-qvo-stock")->isEnabled());
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        host->setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        controller->notifyListeners();
        EXPECT_EQ(find<QPushButton>("qvo-stock-resume")->text(),
                  AppStrings::text(QStringLiteral("Reprendre la demande")));
        EXPECT_EQ(find<QPushButton>("compare-qvo-stock")->text(), language == AppLanguage::ar
                                                                      ? QStringLiteral("تحديث المقارنة")
                                                                      : QStringLiteral("Actualiser la comparaison"));
        saveShot(host.get(), language == AppLanguage::ar ? QStringLiteral("qvo-stock-pending-ar.png")
                                                         : QStringLiteral("qvo-stock-pending-fr.png"));
    }
    AppStrings::select(AppLanguage::fr);
    controller->notifyListeners();

    // The default reply says the publication was applied, so the card disappears afterwards.
    click("qvo-stock-resume");
    EXPECT_TRUE(requestsTo(kPublishPath).empty());
    const auto resumed = requestsTo(kResumePath);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].json(), (nlohmann::json{{"operation_id", "op-open-1"}, {"resume_only", true}}));
    EXPECT_FALSE(shown("qvo-stock-pending"));
}

// The two failures differ in what is known. The 409 is a definite refusal, so the request can be
// forgotten. After a timeout the server may or may not have applied it, so the request must be
// kept for another attempt under the same operation id.
TEST_F(QvoStockScreenTest, AClearingRefusalRemovesThePendingCardATimeOutKeepsIt) {
    open();
    tick(0, true);
    answerPublish(Reply::error(409, "qvo_stock_preview_expired", "Aperçu expiré. Actualisez la comparaison."));
    click("replace-qvo-stock");
    EXPECT_FALSE(shown("qvo-stock-pending"));
    EXPECT_FALSE(screen->pendingRequest().has_value());
    EXPECT_EQ(text("qvo-stock-error"), "Aperçu expiré. Actualisez la comparaison.");

    // Comparing again is possible because the refusal left nothing pending; otherwise this button
    // would be disabled and the click would fail.
    click("compare-qvo-stock");
    tick(0, true);
    // Only the marketplace paths time out early; the server check before the send still passes.
    auto timeouts = controller->client()->timeouts();
    timeouts.solbury = std::chrono::milliseconds(300);
    controller->client()->setTimeouts(timeouts);
    // The reply comes after 1500 ms while the client gives up after 300 ms, so the send ends with
    // no known outcome.
    answerPublish(Reply::ok({{"status", "applied"}, {"count", 1}}).delayed(std::chrono::milliseconds(1500)));
    click("replace-qvo-stock");
    ASSERT_TRUE(screen->pendingRequest().has_value());
    EXPECT_TRUE(shown("qvo-stock-pending"));
    EXPECT_TRUE(screen->error().has_value());
    // The stored copy matches the pending request in canonical form, so a screen opened later can
    // resume exactly this one.
    EXPECT_EQ(stored(), canonicalJson(*screen->pendingRequest()));
}

// A request left in the local store takes precedence over the opening comparison: no stock request
// is sent. It is complete, so resuming sends it whole to the publish path, unlike an operation
// known by its id alone.
TEST_F(QvoStockScreenTest, AStoredRequestOpensThePendingCardBeforeAnyComparison) {
    const nlohmann::json request{{"operation_id", "op-stored"},
                                 {"preview_id", "preview-1"},
                                 {"variant_ids", {"a"}},
                                 {"confirmation", "replace_site_stock_from_desktop"}};
    // Written before `open()`, because the screen looks for a stored request while opening.
    awaitTask(controller->localStore()->setMeta("qvo.stock_publish.request", canonicalJson(request)));
    open();
    EXPECT_TRUE(requestsTo(kStockPath).empty());
    ASSERT_TRUE(screen->pendingRequest().has_value());
    EXPECT_EQ(*screen->pendingRequest(), request);
    EXPECT_TRUE(shown("qvo-stock-pending"));

    // A successful response can still say "pending". This is not an outcome, so the card stays and
    // the user is asked to resume the same request.
    answerPublish(Reply::ok({{"status", "pending"}}));
    click("qvo-stock-resume");
    EXPECT_TRUE(shown("qvo-stock-pending"));
    EXPECT_EQ(text("qvo-stock-error"), "Publication à vérifier. Reprenez la même demande.");
    ASSERT_EQ(requestsTo(kPublishPath).size(), 1u);
    // The body must match the stored request in full, operation id included, so that the server
    // can recognise the same operation.
    EXPECT_EQ(requestsTo(kPublishPath)[0].json(), request);
}

// Thousandths lose their trailing zeros: 2500 reads as 2.5, 12000 as 12, and 0 stays 0. The
// parent's number is added to the title because the type is a variation.
TEST_F(QvoStockScreenTest, QuantitiesAndTitlesReadAsTheCardsShowThem) {
    nlohmann::json variation = item("v", 77, 0);
    variation["type"] = "variation";
    variation["parent_id"] = 70;
    variation["publish_quantity_milli"] = 2500;
    EXPECT_EQ(QvoStockItemTexts::title(variation), "Riz parfumé v · Plateforme n° 77 · Variante du parent #70");
    EXPECT_EQ(QvoStockItemTexts::siteLine(variation), "Solbury actuellement : 0");
    EXPECT_EQ(QvoStockItemTexts::publishLine(variation), "À publier : 2.5 disponibles");
    EXPECT_EQ(QvoStockItemTexts::desktopLine(variation), "Desktop : 12 physiques · 2 réservés");
    nlohmann::json uncounted = item("u", 78, std::nullopt);
    EXPECT_EQ(QvoStockItemTexts::siteLine(uncounted), "Solbury actuellement : non quantifié");
    // An explicit null must read like a missing key, not like a quantity of 0.
    uncounted["site_quantity_milli"] = nullptr;
    EXPECT_EQ(QvoStockItemTexts::siteLine(uncounted), "Solbury actuellement : non quantifié");

    {
        QvoStockConfirmDialog dialog({variation, uncounted});
        dialog.resize(560, 520);
        dialog.show();
        saveShot(&dialog, QStringLiteral("qvo-stock-confirm-fr.png"));
        const auto entries = dialog.findChildren<QLabel*>(QStringLiteral("qvo-stock-confirm-item"));
        ASSERT_EQ(entries.size(), 2);
        // The dialog's entry has the name and number but leaves out the parent shown in the card's
        // title.
        EXPECT_EQ(entries[0]->text(), "Riz parfumé v · Plateforme n° 77");
    }
    AppStrings::select(AppLanguage::ar);
    QvoStockConfirmDialog arabic({variation, uncounted});
    arabic.setLayoutDirection(Qt::RightToLeft);
    arabic.resize(560, 520);
    arabic.show();
    saveShot(&arabic, QStringLiteral("qvo-stock-confirm-ar.png"));
    EXPECT_EQ(arabic.windowTitle(), AppStrings::text(QStringLiteral("Publier le stock Desktop sur le site ?")));
    // If the translation were missing, the check above would compare the French text with itself
    // and pass; this one rules that out.
    EXPECT_NE(arabic.windowTitle(), QStringLiteral("Publier le stock Desktop sur le site ?"));
    AppStrings::select(AppLanguage::fr);
}

// Two separate conditions replace the comparison with a text: first the missing stock right, then,
// with that right given, the missing server capability. In neither state is a stock request sent.
TEST_F(QvoStockScreenTest, WithoutRightsOrCapabilityOnlyACentredTextShows) {
    setPermissions({"devices.pair", "catalog.manage"});
    open();
    EXPECT_TRUE(shown("qvo-stock-unavailable"));
    EXPECT_EQ(text("qvo-stock-unavailable"), "Droits de connexion Solbury et de gestion du stock requis.");
    EXPECT_FALSE(shown("compare-qvo-stock"));
    EXPECT_TRUE(requestsTo(kStockPath).empty());

    // This set has no "catalog.manage", yet the comparison loads at the end of the test, so that
    // right is not needed here.
    setPermissions({"devices.pair", "stock.manage"});
    setBootstrap(false);
    controller->notifyListeners();
    // Read straight after the notification with no wait, so the screen must update its text within
    // that call.
    EXPECT_EQ(text("qvo-stock-unavailable"),
              "Mettez à jour le serveur local en 0.8.0 puis cliquez sur Actualiser pour comparer les stocks.");
    AppStrings::select(AppLanguage::en);
    controller->notifyListeners();
    EXPECT_EQ(text("qvo-stock-unavailable"),
              "Update the local server to 0.8.0, then click Refresh to compare the stocks.");
    AppStrings::select(AppLanguage::fr);
    EXPECT_TRUE(requestsTo(kStockPath).empty());

    // Restoring the capability is enough: the screen sends its first comparison request on the
    // notification, without a click.
    setBootstrap(true);
    controller->notifyListeners();
    settle();
    EXPECT_FALSE(shown("qvo-stock-unavailable"));
    EXPECT_EQ(requestsTo(kStockPath).size(), 1u);
}

} // namespace
} // namespace tlr
