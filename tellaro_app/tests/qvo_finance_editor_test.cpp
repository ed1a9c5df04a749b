// The payout and social editor inside the finance screen, over the fake store server: the fields it draws
// from the marketplace's answer, the typing limits that never cut a loaded value, what "payment.save" and
// "social.save" send, the replacement of the fields on a reload, and what survives a redraw of the screen.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/workspace/community/qvo_limited_text.h"
#include "tellaro_app/workspace/finance/qvo_finance_editor.h"
#include "tellaro_app/workspace/finance/qvo_finance_screen.h"
#include "tellaro_app/workspace/finance/qvo_limited_field.h"
#include "tellaro_app/workspace/finance/qvo_pin_dialog.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Runs the finance screen over canned answers and checks both ends: what the widgets show and what
// the server receives. The builders make the answers, the fixture routes them before a screen
// opens, and a test routes another answer to change what the next read finds. Typed texts pass
// from the widgets into the editor's map, keyed by field, and a save turns that map into one
// command read back from the server's request log. Session, routes and dialog answers are shared
// by the screens of a test, so they must be set before the action that uses them.
const std::string kW = "/integrations/solbury/workspace/";
// Both saves must send this back unchanged. The parentheses matter: they give 64 characters, while
// braces would build a string of two.
const std::string kRevision(64, 'a');

// Gives the folder where the last but one test writes its pictures.
const tlr::test::ScreenShots artifacts("finance");

json textField(const char* key, const char* label, const char* type = "text", const char* hint = "") {
    return {{"key", key}, {"label", label}, {"type", type}, {"hint", hint}};
}

// Bank (shown, editable, a stored account type the marketplace no longer offers), PayPal (editable but not
// shown), Skrill (shown, managed on the site) and the custom method (a choice that offers the empty value).
json paymentAnswer(const std::string& iban = std::string(300, 'F')) {
    // Eight fields but only five stored values: routing_number, bank_name and bank_addr have none,
    // and must read as empty texts rather than be missing from the editor.
    json bankFields = json::array(
        {textField("ac_name", "Titulaire du compte"),
         {{"key", "ac_type"},
          {"label", "Type de compte"},
          {"type", "select"},
          {"options",
           {{{"value", "personal"}, {"label", "Personnel"}}, {{"value", "business"}, {"label", "Entreprise"}}}}},
         textField("ac_number", "Numéro de compte"),
         textField("routing_number", "Code guichet"),
         textField("bank_name", "Banque"),
         textField("bank_addr", "Adresse de la banque", "textarea"),
         textField("iban", "IBAN", "text", "Sans espaces"),
         textField("swift", "SWIFT")});
    // In nlohmann::json, braces holding only pairs that begin with a string become an object, so
    // the lists of fields and of other methods go through json::array to stay arrays even with a
    // single entry.
    return {{"vendor_id", 7},
            {"revision", kRevision},
            {"methods",
             {{"bank",
               {{"enabled", true},
                {"editable", true},
                {"title", "Virement bancaire"},
                {"fields", bankFields},
                {"values",
                 {{"ac_name", "Awa Traoré"},
                  {"ac_type", "savings"},
                  {"ac_number", "0012345"},
                  {"iban", iban},
                  {"swift", "   "}}}}},
              {"paypal",
               {{"enabled", false},
                {"editable", true},
                {"title", "PayPal"},
                {"fields", json::array({textField("email", "E-mail", "email")})},
                {"values", {{"email", "awa@example.com"}}}}},
              {"skrill", {{"enabled", true}, {"editable", false}, {"title", "Skrill"}, {"fields", json::array()}}},
              {"dokan_custom",
               {{"enabled", true},
                {"editable", true},
                {"title", "Mobile money"},
                {"fields",
                 json::array({textField("value", "Numéro"),
                              textField("extra_text", "Précisions", "textarea"),
                              {{"key", "extra_select"},
                               {"label", "Opérateur"},
                               {"type", "select"},
                               {"options",
                                {{{"value", ""}, {"label", "Aucun"}}, {{"value", "orange"}, {"label", "Orange"}}}}}})},
                {"values", {{"value", "70000000"}, {"extra_select", "orange"}}}}},
              {"other_active_methods", json::array({{{"title", "Wave"}}})}}},
            {"security", {{"withdraw_pin", {{"configured", false}}}}}};
}

json socialAnswer(int count, const std::string& prefix = "https://") {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string key = "profile-" + std::to_string(i);
        items.push_back({{"key", key},
                         {"title", "Profil " + std::to_string(i)},
                         {"placeholder", "Adresse du profil"},
                         {"value", prefix + key}});
    }
    return {{"vendor_id", 7}, {"revision", kRevision}, {"social", {{"items", items}}}};
}

// Every service and scope is granted, so when a test finds writing blocked, the cause is the
// pending operation it routed and not a missing right.
json capabilities() {
    return {
        {"wallet_service", true},
        {"payment_service", true},
        {"social_service", true},
        {"wallet_guard", true},
        {"scopes", {{"payment_read", true}, {"payment_write", true}, {"social_read", true}, {"social_write", true}}}};
}

// The finance confirmation, answered by the test; records each question.
class ScriptedDialogs final : public QvoFinanceDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        // Recorded whatever the answer, so a refused question is counted too, and an empty list
        // proves that nothing was asked.
        questions.push_back(text);
        const bool given = answer;
        co_return given;
    }
    std::vector<QString> questions;
    bool answer = true;
};

class FinanceEditorTest : public ControllerTest {
protected:
    // The screen goes before the controller it uses. Language and layout direction belong to the
    // whole process, so they are put back for the tests that follow.
    void TearDown() override {
        screen.reset();
        settleEvents();
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        ControllerTest::TearDown();
    }

    // Puts session, rights and server state directly into the controller, then routes a default
    // answer for each path the screen uses. Commands are answered "applied", so a save is decided
    // at once. A test that needs other answers routes them after this call.
    StoreController& ready() {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", {"devices.pair", "catalog.manage"}}});
        StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"platform_finance", true}}}});
        StoreControllerTestAccess::setServerOk(c, true);
        server->route("GET", kW + "capabilities", Reply::ok(capabilities()));
        server->route("GET", kW + "operations", Reply::ok({{"items", json::array()}}));
        server->route("GET", kW + "payment-settings", Reply::ok(paymentAnswer()));
        server->route("GET", kW + "social-profiles", Reply::ok(socialAnswer(3)));
        server->route("POST", kW + "command", Reply::ok({{"state", "applied"}}));
        return c;
    }
    QvoFinanceScreen& open(std::string feature) {
        // A controller already made is kept along with its routes. Calling ready() again would put
        // the default answers over those a test had set, such as the list of 30 profiles.
        StoreController& c = controller ? *controller : ready();
        QvoFinanceScreenServices services;
        services.dialogs = dialogs;
        // Only records the dialog instead of showing it; the test plays the user by finishing it
        // through done().
        services.showPin = [this](QvoPinDialog* dialog) {
            pins.emplace_back(dialog);
        };
        // The new screen is built before the assignment destroys the old one, so tests that need
        // the first gone beforehand reset it themselves.
        screen = std::make_unique<QvoFinanceScreen>(c, std::move(feature), nullptr, services);
        screen->resize(900, 700);
        screen->show();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(waitUntil([&] { return screen->data().has_value() && !screen->loading(); }));
        settleEvents();
        return *screen;
    }
    std::vector<json> commands() const {
        std::vector<json> out;
        for (const auto& r : server->requests()) {
            // The log holds full targets, with "/api/v1" in front, while routes are registered
            // without it.
            if (r.target == "/api/v1" + kW + "command") {
                out.push_back(r.json());
            }
        }
        return out;
    }
    template <typename W = QWidget> W* find(const QString& name) const { return screen->findChild<W*>(name); }
    // Works for single-line fields only: "bank.iban" becomes "qvo-finance-bank.iban". It gives
    // null for a field that is not drawn, and for text areas and choices, which are other widget
    // types.
    QvoLimitedField* field(const char* key) const {
        return find<QvoLimitedField>(QStringLiteral("qvo-finance-") + QString::fromUtf8(key));
    }
    QString fieldText(const std::string& key) const {
        const auto& fields = screen->editor()->fields();
        const auto found = fields.find(key);
        return found == fields.end() ? QStringLiteral("<none>") : found->second;
    }
    // Presses "Enregistrer" and waits for the command and the reload it starts.
    void pressSave() {
        // Looked up at each press, because a redraw may have replaced the button since the last
        // one.
        auto* save = find<QPushButton>(QStringLiteral("qvo-finance-save"));
        ASSERT_NE(save, nullptr);
        ASSERT_TRUE(save->isEnabled());
        save->click();
        // Also holds after a refused confirmation, when no command is sent and no reload starts.
        EXPECT_TRUE(waitUntil([&] { return !screen->saving() && !screen->loading(); }));
        settleEvents();
    }
    // Needs the exact text, line breaks included, on a label not hidden by itself or by a parent
    // inside the screen.
    bool labelShows(const QString& text) const {
        for (auto* label : screen->findChildren<QLabel*>()) {
            if (label->text() == text && label->isVisibleTo(screen.get())) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<QvoFinanceScreen> screen;
    std::vector<QPointer<QvoPinDialog>> pins;
};

TEST_F(FinanceEditorTest, PaymentFormShowsTheEnabledMethodsAndItsChoicesKeepAStoredValue) {
    auto& s = open("payment");
    // Fields of every editable method, the one not shown included; none of the method managed on the site.
    std::vector<std::string> keys;
    for (const auto& [key, value] : s.editor()->fields()) {
        keys.push_back(key);
    }
    // Bank has 8 fields, PayPal 1 and the custom method 3, so 12 keys in all.
    EXPECT_EQ(keys.size(), 8u + 1u + 3u);
    EXPECT_EQ(fieldText("paypal.email"), QStringLiteral("awa@example.com"));
    EXPECT_EQ(fieldText("bank.routing_number"), QString());
    EXPECT_EQ(fieldText("skrill.email"), QStringLiteral("<none>"));
    // PayPal is kept in the map, as checked above, but draws neither its field nor its method
    // block.
    EXPECT_EQ(find(QStringLiteral("qvo-finance-paypal.email")), nullptr);
    EXPECT_NE(find(QStringLiteral("qvo-finance-method-skrill")), nullptr);
    EXPECT_EQ(find(QStringLiteral("qvo-finance-method-paypal")), nullptr);
    EXPECT_TRUE(labelShows(QStringLiteral("Ce moyen de paiement se gère sur la plateforme.")));
    EXPECT_TRUE(labelShows(QStringLiteral("Wave\nCe moyen de paiement se gère sur la plateforme.")));
    EXPECT_TRUE(labelShows(QStringLiteral("Aucun code de retrait configuré.")));
    EXPECT_NE(find<QvoLimitedTextEdit>(QStringLiteral("qvo-finance-bank.bank_addr")), nullptr);

    // The names of the choices end with this number, so it is read from the open editor before
    // they are looked up.
    const int revision = s.editor()->fieldRevision();
    struct Case {
        const char* key;
        QStringList labels;
        QString current;
    };
    const Case cases[] = {
        // No empty value offered: "—" comes first; the stored "savings" is offered last and stays chosen.
        {"bank.ac_type",
         {QStringLiteral("—"), QStringLiteral("Personnel"), QStringLiteral("Entreprise"), QStringLiteral("savings")},
         QStringLiteral("savings")},
        // An empty value offered by the marketplace: no "—" added.
        {"dokan_custom.extra_select", {QStringLiteral("Aucun"), QStringLiteral("Orange")}, QStringLiteral("Orange")},
    };
    for (const auto& c : cases) {
        auto* choice = find<QComboBox>(QStringLiteral("qvo-finance-") + QString::fromUtf8(c.key) + QLatin1Char('-') +
                                       QString::number(revision));
        ASSERT_NE(choice, nullptr) << c.key;
        QStringList labels;
        for (int i = 0; i < choice->count(); ++i) {
            labels << choice->itemText(i);
        }
        EXPECT_EQ(labels, c.labels) << c.key;
        EXPECT_EQ(choice->currentText(), c.current) << c.key;
    }
    // Choosing "—" empties the value.
    auto* type = find<QComboBox>(QStringLiteral("qvo-finance-bank.ac_type-") + QString::number(revision));
    type->setCurrentIndex(0);
    // setCurrentIndex() alone does not emit activated(), which Qt keeps for a choice made by the
    // user, so the signal is sent by hand.
    Q_EMIT type->activated(0);
    EXPECT_EQ(fieldText("bank.ac_type"), QString());
    EXPECT_TRUE(s.dirty());
}

TEST_F(FinanceEditorTest, TypingStopsAtTheLimitOfEachFeature) {
    const std::pair<const char*, int> limits[] = {{"payment", 250}, {"social", 500}};
    for (const auto& [feature, limit] : limits) {
        auto& s = open(feature);
        const char* key = std::string(feature) == "payment" ? "bank.ac_number" : "profile-1";
        auto* input = field(key);
        ASSERT_NE(input, nullptr) << feature;
        input->setFocus();
        // With everything selected, the first typed character replaces the loaded value, and the
        // whole limit is left for the typing.
        input->selectAll();
        // Five characters too many: for payment 255 are typed and 250 stay, both in the widget and
        // in the editor's map.
        typeText(input, QString(limit + 5, QLatin1Char('x')));
        EXPECT_EQ(input->text().size(), limit) << feature;
        EXPECT_EQ(fieldText(key), QString(limit, QLatin1Char('x'))) << feature;
        EXPECT_TRUE(s.dirty());
        // Closed before the next feature opens, so the second round starts from a fresh screen on
        // the same controller.
        screen.reset();
        settleEvents();
    }
}

TEST_F(FinanceEditorTest, PaymentSaveAsksFirstAndSendsEditableMethodsWithLoadedValuesWhole) {
    open("payment");
    auto* name = field("bank.ac_name");
    name->setFocus();
    name->end(false);
    // One trailing space is enough to make the form differ from what was loaded. The editor keeps
    // it as typed, while the command further down carries the name without it.
    typeText(name, QStringLiteral(" "));

    // "Annuler": nothing sent, the typed texts stay.
    dialogs->answer = false;
    pressSave();
    ASSERT_EQ(dialogs->questions.size(), 1u);
    EXPECT_EQ(dialogs->questions[0],
              QStringLiteral("Enregistrer ces coordonnées pour les paiements de votre boutique ?"));
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(fieldText("bank.ac_name"), QStringLiteral("Awa Traoré "));

    dialogs->answer = true;
    pressSave();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "payment.save");
    json request = sent[0]["request"];
    // The operation's identifier differs from run to run, so only its type is checked. It is then
    // removed with the creation time, which leaves a request that can be compared whole.
    EXPECT_TRUE(request["operation_id"].is_string());
    request.erase("operation_id");
    request.erase("created_at");
    // Compared as a whole, so an extra key fails as well as a missing one: Skrill, managed on the
    // site, and the list of other active methods must not be sent.
    const json expected = {
        {"revision", kRevision},
        {"methods",
         {{"bank",
           {{"ac_name", "Awa Traoré"},
            {"ac_type", "savings"},
            {"ac_number", "0012345"},
            {"routing_number", ""},
            {"bank_name", ""},
            {"bank_addr", ""},
            // Longer than the field's limit, and sent back as loaded.
            {"iban", std::string(300, 'F')},
            // Spaces only: sent as the empty text.
            {"swift", ""}}},
          // Editable but not shown: saved all the same.
          {"paypal", {{"email", "awa@example.com"}}},
          {"dokan_custom", {{"value", "70000000"}, {"extra_text", ""}, {"extra_select", "orange"}}}}}};
    EXPECT_EQ(request, expected);
    EXPECT_EQ(screen->message(), std::optional<QString>(QStringLiteral("Opération enregistrée.")));
}

TEST_F(FinanceEditorTest, SocialSaveSendsTrimmedLinksWithoutAsking) {
    open("social");
    auto* link = field("profile-0");
    ASSERT_NE(link, nullptr);
    link->setFocus();
    link->selectAll();
    typeText(link, QStringLiteral("  https://example.com/awa  "));
    auto* blank = field("profile-2");
    blank->setFocus();
    blank->selectAll();
    // Replaces the loaded link with spaces only, which must be sent as the empty text and not left
    // out.
    typeText(blank, QStringLiteral("   "));
    pressSave();
    EXPECT_TRUE(dialogs->questions.empty());
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "social.save");
    EXPECT_EQ(sent[0]["request"]["revision"], kRevision);
    // The untouched profile-1 is sent as well: the command carries all the links, not just the
    // changed ones.
    EXPECT_EQ(sent[0]["request"]["social"],
              json({{"profile-0", "https://example.com/awa"}, {"profile-1", "https://profile-1"}, {"profile-2", ""}}));
}

TEST_F(FinanceEditorTest, AReloadWithFewerFieldsWipesTheOnesThatWentAway) {
    auto& s = open("social");
    auto* leaving = field("profile-2");
    auto* staying = field("profile-0");
    // Both fields are edited, so the test covers a typed text whose field disappears and one whose
    // field remains.
    for (auto* input : {leaving, staying}) {
        input->setFocus();
        input->selectAll();
        typeText(input, QStringLiteral("typed"));
    }
    // Turns null only when the widget is destroyed, so the check below tells a deleted field from
    // one merely hidden.
    QPointer<QvoLimitedField> gone(leaving);
    // Two profiles instead of three, with a new prefix: profile-2 disappears, and the values of
    // the others differ from both the old ones and the typed text.
    server->route("GET", kW + "social-profiles", Reply::ok(socialAnswer(2, "https://new/")));
    awaitTask(s.load(false, true));
    settleEvents();
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(field("profile-2"), nullptr);
    EXPECT_EQ(s.editor()->fields().size(), 2u);
    EXPECT_EQ(fieldText("profile-2"), QStringLiteral("<none>"));
    // The fields that remain show the marketplace's values, not what was typed.
    EXPECT_EQ(fieldText("profile-0"), QStringLiteral("https://new/profile-0"));
    EXPECT_EQ(field("profile-0")->text(), QStringLiteral("https://new/profile-0"));
    EXPECT_FALSE(s.dirty());

    // A payout method that is no longer editable takes its fields along.
    screen.reset();
    settleEvents();
    auto& p = open("payment");
    json answer = paymentAnswer();
    answer["methods"]["dokan_custom"]["editable"] = false;
    server->route("GET", kW + "payment-settings", Reply::ok(answer));
    awaitTask(p.load(false, true));
    settleEvents();
    EXPECT_EQ(fieldText("dokan_custom.value"), QStringLiteral("<none>"));
    EXPECT_EQ(field("dokan_custom.value"), nullptr);
    // The 12 fields of the payment form less the 3 of the custom method.
    EXPECT_EQ(p.editor()->fields().size(), 9u);
}

TEST_F(FinanceEditorTest, BlockedWritesDisableFieldsAndButtonsAndTheRefreshAsksAboutUnsavedTexts) {
    auto& s = open("payment");
    auto* name = field("bank.ac_name");
    name->setFocus();
    name->home(false);
    typeText(name, QStringLiteral("x"));
    ASSERT_TRUE(s.dirty());
    // "Annuler" on the refresh question reads nothing and keeps the texts.
    dialogs->answer = false;
    // Counting every request, reads included, shows that the refused refresh did not reach the
    // server at all.
    const auto before = server->requests().size();
    find<QPushButton>(QStringLiteral("qvo-finance-refresh"))->click();
    settleEvents();
    EXPECT_EQ(server->requests().size(), before);
    EXPECT_EQ(dialogs->questions.back(), QStringLiteral("Abandonner les modifications non enregistrées ?"));
    EXPECT_EQ(fieldText("bank.ac_name"), QStringLiteral("xAwa Traoré"));

    // Replaces the empty list of operations with one pending save; the next load finds it, and
    // that alone blocks writing.
    server->route(
        "GET", kW + "operations",
        Reply::ok({{"items", {{{"operation_id", "op-1"}, {"action", "payment.save"}, {"state", "pending"}}}}}));
    awaitTask(s.load());
    settleEvents();
    ASSERT_EQ(s.pending().size(), 1u);
    EXPECT_FALSE(field("bank.ac_name")->isEnabled());
    // This load takes the typed "x" away: it was called directly and not through the refresh
    // button, which asks first.
    EXPECT_EQ(field("bank.ac_name")->text(), QStringLiteral("Awa Traoré"));
    EXPECT_FALSE(find<QvoLimitedTextEdit>(QStringLiteral("qvo-finance-bank.bank_addr"))->isEnabled());
    EXPECT_FALSE(find(QStringLiteral("qvo-finance-save"))->isEnabled());
    EXPECT_FALSE(find(QStringLiteral("qvo-finance-pin"))->isEnabled());
    // Called without the disabled button, to show that the save itself refuses while an operation
    // is pending.
    EXPECT_FALSE(awaitTask(s.save()));
    EXPECT_TRUE(commands().empty());
}

TEST_F(FinanceEditorTest, TheCodeButtonOpensThePinDialogAndASavedCodeReloadsWithoutAsking) {
    auto& s = open("payment");
    // Leaves an unsaved text behind, so that the reload after the code is saved has something it
    // could have asked about.
    typeText(field("bank.ac_name"), QStringLiteral("x"));
    find<QPushButton>(QStringLiteral("qvo-finance-pin"))->click();
    ASSERT_EQ(pins.size(), 1u);
    json answer = paymentAnswer();
    answer["security"]["withdraw_pin"]["configured"] = true;
    // Routed before the dialog is accepted, because accepting it starts the reload that must find
    // the code configured.
    server->route("GET", kW + "payment-settings", Reply::ok(answer));
    pins[0]->done(QDialog::Accepted);
    // The screen may not be loading yet just after done(), so the message is awaited too; an idle
    // screen alone would prove nothing.
    EXPECT_TRUE(waitUntil([&] { return !s.loading() && s.message().has_value(); }));
    settleEvents();
    EXPECT_EQ(s.message(), std::optional<QString>(QStringLiteral("Code de retrait enregistré.")));
    EXPECT_TRUE(dialogs->questions.empty());
    EXPECT_TRUE(labelShows(QStringLiteral("Code de retrait configuré.")));
    EXPECT_EQ(fieldText("bank.ac_name"), QStringLiteral("Awa Traoré"));
}

TEST_F(FinanceEditorTest, TypedTextCursorFocusAndScrollSurviveARedraw) {
    auto& c = ready();
    // Routed after ready(), which sets three profiles, and before the screen reads them. Thirty
    // make the form tall enough to scroll past 300.
    server->route("GET", kW + "social-profiles", Reply::ok(socialAnswer(30)));
    auto& s = open("social");
    // Qt reports a focus widget only inside the active window, so without this the focus check
    // after the redraw could not hold.
    QApplication::setActiveWindow(screen.get());
    auto* input = field("profile-25");
    ASSERT_NE(input, nullptr);
    input->setFocus();
    input->setCursorPosition(4);
    typeText(input, QStringLiteral("s"));
    ASSERT_EQ(input->text(), QStringLiteral("httpss://profile-25"));
    QScrollArea* scroll = nullptr;
    // The screen may hold scroll areas that are hidden, so only one visible within it is taken.
    for (auto* area : screen->findChildren<QScrollArea*>()) {
        if (area->isVisibleTo(screen.get())) {
            scroll = area;
        }
    }
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 300);
    // Away from the focused field, which a new focus would bring into view.
    settleEvents();
    scroll->verticalScrollBar()->setValue(300);
    settleEvents();
    ASSERT_EQ(scroll->verticalScrollBar()->value(), 300);
    // Watches the old frame: it must be gone after the redraw, or the checks would pass merely
    // because nothing was drawn again.
    const QPointer<QScrollArea> old(scroll);

    // Any change of the controller draws the frame again.
    Q_EMIT c.changed();
    settleEvents();
    // The very same widget, and not a new one with the same text: the redraw puts the existing
    // field into the new frame, which is how text and cursor survive.
    EXPECT_EQ(field("profile-25"), input);
    EXPECT_EQ(input->text(), QStringLiteral("httpss://profile-25"));
    EXPECT_EQ(input->cursorPosition(), 5);
    EXPECT_EQ(QApplication::focusWidget(), input);
    // Searched again, because the earlier pointer belongs to the frame that was replaced.
    QScrollArea* now = nullptr;
    for (auto* area : screen->findChildren<QScrollArea*>()) {
        if (area->isVisibleTo(screen.get())) {
            now = area;
        }
    }
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(old.isNull()) << "the frame was drawn anew";
    EXPECT_EQ(now->verticalScrollBar()->value(), 300);
    EXPECT_TRUE(s.dirty());
}

TEST_F(FinanceEditorTest, ScreenshotsOfTheEditor) {
    for (const auto language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        // Set by hand along with the language, before the screen is built, so that the Arabic
        // pictures are mirrored.
        QGuiApplication::setLayoutDirection(isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
        const QString code = language == AppLanguage::ar ? QStringLiteral("ar") : QStringLiteral("fr");
        for (const char* feature : {"payment", "social"}) {
            auto& s = open(feature);
            // Taller than the usual 700, so that more of the form fits in the picture without
            // scrolling.
            s.resize(900, 1700);
            settleEvents();
            const QPixmap shot = s.grab();
            EXPECT_FALSE(shot.isNull());
            // One file for each feature and language, such as "payment-editor-fr.png"; a failed
            // write fails the test.
            EXPECT_TRUE(shot.save(artifacts.folder() + QStringLiteral("/") + QString::fromLatin1(feature) +
                                  QStringLiteral("-editor-") + code + QStringLiteral(".png")));
        }
    }
}

} // namespace

namespace {

TEST_F(FinanceEditorTest, ALanguageChangeDrawsTheFormAgainWithWhatWasTyped) {
    auto& c = ready();
    open("social");
    auto* link = field("profile-1");
    link->setFocus();
    link->selectAll();
    typeText(link, QStringLiteral("https://typed"));
    AppStrings::select(AppLanguage::ar);
    // The signal makes the screen draw again; it is sent by hand after the language is selected.
    Q_EMIT c.changed();
    settleEvents();
    auto* save = find<QPushButton>(QStringLiteral("qvo-finance-save"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), AppStrings::text(QStringLiteral("Enregistrer")));
    // Needed beside the check above: if the Arabic text were missing and the French came back,
    // both sides there would be equal and the test would pass.
    EXPECT_NE(save->text(), QStringLiteral("Enregistrer"));
    ASSERT_NE(field("profile-1"), nullptr);
    EXPECT_EQ(field("profile-1")->text(), QStringLiteral("https://typed"));
    // Widget and map are checked separately, since a redraw could keep the text in one and lose it
    // in the other.
    EXPECT_EQ(fieldText("profile-1"), QStringLiteral("https://typed"));
}

} // namespace
