// The partner and zone dialogs of the delivery screen against the fake store server: the partner form's loads,
// choice and save, the remote dialog's reading and write rule, the method dialog's fields and changes, and the
// destinations dialog's picker, regions, postcodes and save.

#include "delivery_fixture.h"

#include "tellaro_controller/app_strings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QToolButton>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Helpers that bring the screen to an open, loaded dialog and hand it to the test. Dialogs are
// looked up by the order in which they opened: the remote dialog is number 0, and a dialog opened
// from its zone is number 1. The helpers use EXPECT, because gtest allows ASSERT only in functions
// that return void, so a test must check the returned pointer itself before using it.
class DeliveryDialogsTest : public DeliveryTest {
protected:
    // Lists three partner rows and opens row 1. The partner form's own answer is not set here, so
    // a test that needs a special one sets it before calling this.
    _RemoteDeliveryDialog* openPartner() {
        answer("partners", Reply::ok(partnersPage(3)));
        openScreen("delivery_partner");
        (void)screen->open(partnerRow(1));
        auto* remote = dialog<_RemoteDeliveryDialog>(0);
        // Two loads follow each other: the dialog's, after which the partner form exists, and then
        // the form's own load of its companies. Waiting for the first alone would let a test run
        // against an empty company list.
        EXPECT_TRUE(waitUntil(
            [&] { return remote && !remote->loading() && remote->partnerForm() && !remote->partnerForm()->loading(); },
            10s));
        settleEvents();
        return remote;
    }
    // Sets the shipping-form answer itself, so a special form has to come in as the argument; an
    // answer set before the call would be replaced here.
    _RemoteDeliveryDialog* openZone(json form = shippingForm()) {
        answer("shipping-form", Reply::ok(form));
        openScreen("shipping");
        (void)screen->open(json{{"zone_id", 12}, {"name", "Z"}, {"location", ""}});
        auto* remote = dialog<_RemoteDeliveryDialog>(0);
        EXPECT_TRUE(waitUntil([&] { return remote && !remote->loading() && remote->zone(); }, 10s));
        settleEvents();
        return remote;
    }
    // Opens the method dialog through the zone, as number 1. With existing set, the form's first
    // method is passed on, so the form must list at least one; otherwise the optional stays empty,
    // which asks for a new method.
    _MethodDialog* openMethod(bool existing, json form = shippingForm()) {
        auto* remote = openZone(form);
        if (remote == nullptr) {
            return nullptr;
        }
        std::optional<json> method;
        if (existing) {
            method = form.at("methods")[0];
        }
        (void)remote->zone()->method(method);
        return dialog<_MethodDialog>(1);
    }
    // Opens the destinations dialog on the default zone, which already holds one destination, the
    // country CI.
    _LocationsDialog* openLocations() {
        auto* remote = openZone();
        if (remote == nullptr) {
            return nullptr;
        }
        (void)remote->zone()->locations();
        return dialog<_LocationsDialog>(1);
    }
};

// ---- Partner form ----

TEST_F(DeliveryDialogsTest, ThePartnerFormLoadsItsCompaniesAndSavesTheChoice) {
    auto* remote = openPartner();
    ASSERT_NE(remote, nullptr);
    // The form is asked for by the city of the row, and refresh=1 is sent although the screen has
    // only just loaded.
    EXPECT_EQ(requestsTo("partner-form")[0].query, "city_code=C1&refresh=1");
    auto* form = remote->partnerForm();
    ASSERT_EQ(form->companies().size(), 3u) << form->error().value_or(QString()).toStdString();
    const auto companies = requestsTo("partner-companies");
    // The first company load sends q with nothing in it instead of leaving the key out.
    EXPECT_EQ(companies[0].query, "city_code=C1&q=");
    // A decimal price shows as the marketplace sends it, in francs.
    auto* list = find<QListView>(remote, QStringLiteral("qvo-partner-companies"));
    auto* model = qobject_cast<QvoDeliveryRowsModel*>(list->model());
    EXPECT_EQ(model->card(0).lines.value(0), "Centre : 1500.5 XOF · Articles maximum : 3");
    screenshot(remote, QStringLiteral("partner-dialog-fr"));

    // Switching on without a company is refused before anything is sent.
    find<QCheckBox>(remote, QStringLiteral("qvo-partner-enabled"))->click();
    find<QPushButton>(remote, QStringLiteral("qvo-partner-save"))->click();
    settleEvents();
    EXPECT_EQ(form->mutation().message().value_or(QString()), "Choisissez un partenaire avant d’activer la livraison.");
    EXPECT_TRUE(commands().empty());

    // choose takes a row position, not a company id: row 1 is the second company, whose id is 2.
    form->choose(1);
    EXPECT_EQ(form->companyId(), 2);
    EXPECT_EQ(find<QLabel>(remote, QStringLiteral("qvo-partner-selected"))->text(),
              "Partenaire sélectionné : Société 2");
    EXPECT_TRUE(model->card(1).chosen);
    find<QPushButton>(remote, QStringLiteral("qvo-partner-save"))->click();
    // An applied save closes the dialog by itself, and true is the result it reports.
    ASSERT_TRUE(waitUntil([&] { return !dialogs->results.empty(); }, 10s));
    EXPECT_TRUE(dialogs->results[0]);
    const auto sent = commands();
    // Exactly one command: the refused click above has left nothing behind that goes out with this
    // one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("action"), "partner.save");
    const json& request = sent[0].at("request");
    EXPECT_EQ(request.at("company_id"), 2);
    EXPECT_EQ(request.at("enabled"), true);
    EXPECT_EQ(request.at("city_code"), "C1");
    // The revision goes back with the save as a value of its own, next to the company, the switch
    // and the city.
    EXPECT_EQ(request.at("revision"), kDeliveryRevision);
}

// A company is needed only to switch on. Switching off goes through without one, and company_id is
// then sent as 0 instead of being left out.
TEST_F(DeliveryDialogsTest, SwitchingOffWithoutACompanySendsZero) {
    answer("partner-form", Reply::ok(partnerForm(false, 0, true)));
    auto* remote = openPartner();
    ASSERT_NE(remote, nullptr);
    auto* form = remote->partnerForm();
    form->setCityEnabled(false);
    (void)form->save();
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1u; }, 10s));
    // The list is kept in a local variable because the reference below points into it and must
    // stay valid while the checks read it.
    const auto sentrequest = commands();
    const json& request = sentrequest[0].at("request");
    EXPECT_EQ(request.at("company_id"), 0);
    EXPECT_EQ(request.at("enabled"), false);
}

// A page marked stale counts as a failed load: the form shows an error and keeps the companies it
// had.
TEST_F(DeliveryDialogsTest, AStalePageIsRefusedAndTheRowsStay) {
    auto* remote = openPartner();
    ASSERT_NE(remote, nullptr);
    auto* form = remote->partnerForm();
    // The stale page holds one company against the three already loaded, so the count at the end
    // tells which of the two the form is showing.
    json stale = companiesPage(1);
    stale["stale"] = true;
    answer("partner-companies", Reply::ok(stale));
    (void)form->load();
    ASSERT_TRUE(waitUntil([&] { return !form->loading(); }, 10s));
    EXPECT_EQ(form->error().value_or(QString()),
              "Données en cache : reconnectez la plateforme et actualisez avant toute modification.");
    EXPECT_EQ(form->companies().size(), 3u);
}

// Without a city the partner form is for reading only: the switch and the save button are
// disabled, and a notice says why.
TEST_F(DeliveryDialogsTest, AShopWithoutCityCannotChooseNorSave) {
    answer("partner-form", Reply::ok(partnerForm(true)));
    auto* remote = openPartner();
    ASSERT_NE(remote, nullptr);
    auto* form = remote->partnerForm();
    EXPECT_FALSE(form->canEdit());
    EXPECT_FALSE(find<QCheckBox>(remote, QStringLiteral("qvo-partner-enabled"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(remote, QStringLiteral("qvo-partner-save"))->isEnabled());
    // Called directly, past the disabled widgets, to show that the form itself ignores the choice:
    // the company id stays 0.
    form->choose(0);
    EXPECT_EQ(form->companyId(), 0);
    EXPECT_TRUE(find<QFrame>(remote, QStringLiteral("qvo-partner-city-missing"))->isVisible());
}

// Closing has two cases. With unsaved edits the dialog asks first, and a refusal leaves it open.
// With a request held whose outcome is unknown, it closes without a question and returns true,
// whereas closing an untouched dialog returns false.
TEST_F(DeliveryDialogsTest, ADirtyCloseAsksAndAHeldCloseReturnsTrue) {
    auto* remote = openPartner();
    ASSERT_NE(remote, nullptr);
    auto* form = remote->partnerForm();
    form->choose(0);
    // The answer to the coming question: do not abandon the edits. The empty results below show
    // that the dialog has stayed open.
    dialogs->answers.push_back(false);
    find<QPushButton>(remote, QStringLiteral("qvo-partner-close"))->click();
    settleEvents();
    EXPECT_EQ(dialogs->asked.back(), "Abandonner les modifications non enregistrées ?");
    EXPECT_TRUE(dialogs->results.empty());
    // An uncertain state leaves the outcome open, so the form keeps the request after the save has
    // ended.
    queue("command", Reply::ok({{"state", "uncertain"}}));
    (void)form->save();
    ASSERT_TRUE(idle(form->mutation()));
    ASSERT_TRUE(waitUntil([&] { return !form->mutation().busy() && form->mutation().request().has_value(); }, 10s));
    // Counted before the click, so that even a repeat of the same question would show up as a
    // larger number.
    const auto asked = dialogs->asked.size();
    find<QPushButton>(remote, QStringLiteral("qvo-partner-close"))->click();
    ASSERT_TRUE(waitUntil([&] { return !dialogs->results.empty(); }, 10s));
    EXPECT_TRUE(dialogs->results[0]);
    EXPECT_EQ(dialogs->asked.size(), asked);
}

// ---- Remote dialog and zone ----

TEST_F(DeliveryDialogsTest, ADialogClosedWhileItsFormIsReadTouchesNothingWhenTheAnswerComes) {
    // One run of the test: the request that is held back, the screen to open and the row that
    // opens the dialog.
    struct Case {
        const char* name;
        const char* form;
        const char* screen;
        json row;
    };
    const Case cases[] = {
        {"partner", "partner-form", "delivery_partner", partnerRow(1)},
        {"zone", "shipping-form", "shipping", json{{"zone_id", 12}, {"name", "Z"}, {"location", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The form name is a plain C string, so it is compared through std::string; comparing it
        // with the literal directly would compare addresses. The delay of 500 ms leaves time to
        // close the dialog before the answer comes.
        answer(c.form, Reply::ok(c.form == std::string("partner-form") ? partnerForm() : shippingForm())
                           .delayed(std::chrono::milliseconds(500)));
        openScreen(c.screen);
        // The list of opened dialogs keeps growing over the two runs, so the new dialog is found
        // by comparing with the count before.
        const std::size_t before = dialogs->opened.size();
        (void)screen->open(c.row);
        ASSERT_EQ(dialogs->opened.size(), before + 1);
        // A QPointer becomes null when its object is deleted, which lets the test see the deletion
        // without touching freed memory.
        QPointer<_DeliveryDialog> remote = dialogs->opened.back();
        // Closing has to wait until the server has the request; closed earlier, the dialog might
        // never have asked, and no late answer would exist to test.
        ASSERT_TRUE(waitUntil([&] { return !requestsTo(c.form).empty(); }, 10s));
        // After its form, the dialog goes on to read the pending operations. A count that stays
        // the same after the late answer therefore shows that the load stopped with the dialog.
        const std::size_t operationsAsked = requestsTo("operations").size();
        remote->closeWith(false);
        settleEvents();
        ASSERT_TRUE(remote.isNull()) << "the dialog is deleted once closed";
        // The answer arrives for a dialog that is gone: nothing of it is read (ASan), nothing more is asked.
        spinEventLoop(800ms);
        settleEvents();
        EXPECT_EQ(requestsTo("operations").size(), operationsAsked);
    }
}

// A zone's flat rates read their cost as the seller wrote it (an amount or a formula), with the zone's currency,
// and their state.
TEST_F(DeliveryDialogsTest, AZonesRatesReadTheirCostAsWritten) {
    json form = shippingForm(false);
    // A full copy of the first method, so the changes to it and to the original below do not
    // affect each other. The two rows then differ in cost, title and state.
    json paused = form["methods"][0];
    paused["instance_id"] = 4;
    paused["enabled"] = false;
    paused["settings"]["title"] = "Colis lourd";
    paused["settings"]["cost"] = "500 * X";
    form["methods"][0]["settings"]["cost"] = "12500.00";
    form["methods"].push_back(paused);
    auto* remote = openZone(form);
    ASSERT_NE(remote, nullptr);
    auto* list = find<QListView>(remote, QStringLiteral("qvo-zone-methods"));
    ASSERT_NE(list, nullptr);
    auto* model = qobject_cast<QvoDeliveryRowsModel*>(list->model());
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(waitUntil([&] { return model->rowCount() == 2; }, 10s));
    // The cost is shown as text and is not reformatted: 12500.00 keeps its two zeros, and the
    // formula in the next row is printed as it stands. The currency follows in both cases.
    EXPECT_EQ(model->card(0).subtitle, QStringLiteral("12500.00 XOF · Activé"));
    EXPECT_EQ(model->card(1).title, QStringLiteral("⏸ Colis lourd"));
    EXPECT_EQ(model->card(1).subtitle, QStringLiteral("500 * X XOF · Désactivé"));
}

// The dialog reads its form first and the pending operations second. Between the two the zone is
// already shown but cannot be edited, since a pending change might still turn up.
TEST_F(DeliveryDialogsTest, AZoneIsReadFreshAndReadOnlyUntilTheOperationsAreRead) {
    // The first answer serves the screen while it opens. The second, 400 ms late, serves the
    // dialog and holds it in the state between its two reads.
    queue("operations", Reply::ok({{"items", json::array()}}));
    queue("operations", Reply::ok({{"items", json::array()}}).delayed(400ms));
    answer("shipping-form", Reply::ok(shippingForm()));
    openScreen("shipping");
    (void)screen->open(json{{"zone_id", 12}, {"name", "Z"}, {"location", ""}});
    auto* remote = dialog<_RemoteDeliveryDialog>(0);
    ASSERT_NE(remote, nullptr);
    // Waits for the zone only, not for the end of loading as openZone does; that helper would skip
    // the moment tested here.
    ASSERT_TRUE(waitUntil([&] { return remote->zone() != nullptr; }, 10s));
    EXPECT_EQ(requestsTo("shipping-form")[0].query, "zone_id=12&refresh=1");
    EXPECT_TRUE(remote->loading());
    EXPECT_FALSE(remote->editAllowed());
    EXPECT_FALSE(remote->zone()->canEdit());
    ASSERT_TRUE(waitUntil([&] { return !remote->loading(); }, 10s));
    settleEvents();
    EXPECT_TRUE(remote->editAllowed());
    EXPECT_TRUE(find<QPushButton>(remote, QStringLiteral("qvo-zone-add-method"))->isEnabled());
    screenshot(remote, QStringLiteral("zone-fr"));
    find<QToolButton>(remote, QStringLiteral("qvo-remote-close"))->click();
    ASSERT_TRUE(waitUntil([&] { return !dialogs->results.empty(); }, 10s));
    // Nothing was changed, so the close reports false.
    EXPECT_FALSE(dialogs->results[0]);
}

// Only a pending operation of the zone's own section blocks it. A partner.save still under way is
// ignored, while a shipping.save makes the zone read-only and shows the notice.
TEST_F(DeliveryDialogsTest, APendingPartnerOperationLeavesTheZoneWritable) {
    answer("operations",
           Reply::ok(
               {{"items", json::array({{{"operation_id", "p"}, {"action", "partner.save"}, {"state", "pending"}}})}}));
    auto* remote = openZone();
    ASSERT_NE(remote, nullptr);
    EXPECT_FALSE(remote->pending());
    EXPECT_TRUE(remote->zone()->canEdit());
    // Replaces the answer while the dialog is open; the reload that follows is what makes the
    // dialog see it.
    answer("operations",
           Reply::ok(
               {{"items", json::array({{{"operation_id", "s"}, {"action", "shipping.save"}, {"state", "pending"}}})}}));
    (void)remote->load();
    ASSERT_TRUE(waitUntil([&] { return !remote->loading(); }, 10s));
    settleEvents();
    EXPECT_TRUE(remote->pending());
    EXPECT_FALSE(remote->zone()->canEdit());
    EXPECT_TRUE(find<QFrame>(remote, QStringLiteral("qvo-remote-pending"))->isVisible());
}

// ---- Method dialog ----

TEST_F(DeliveryDialogsTest, ANewMethodStartsWithItsDefaults) {
    auto* method = openMethod(false);
    ASSERT_NE(method, nullptr);
    // The order of the fields on a new method. The last key comes from the shipping class in the
    // default form and is missing when the form has no classes.
    EXPECT_EQ(method->keys(),
              (std::vector<std::string>{"title", "description", "cost", "no_class_cost", "class_cost_1"}));
    EXPECT_EQ(method->fieldText("title"), "Tarif fixe");
    EXPECT_EQ(method->fieldText("description"), "");
    EXPECT_EQ(method->fieldText("cost"), "0");
    EXPECT_EQ(method->fieldText("no_class_cost"), "0");
    // A class cost starts empty, unlike the two costs above, which start at 0.
    EXPECT_EQ(method->fieldText("class_cost_1"), "");
    EXPECT_EQ(method->taxStatus(), "none");
    EXPECT_EQ(method->type(), "class");
    EXPECT_TRUE(method->enabledMethod());
    EXPECT_EQ(find<QComboBox>(method, QStringLiteral("qvo-method-tax"))->currentText(), "Non taxable");
    EXPECT_EQ(find<QComboBox>(method, QStringLiteral("qvo-method-type"))->currentText(),
              "Additionner les frais des classes présentes");
    // isVisibleTo asks whether the button would show if the dialog did, so the check does not
    // depend on the dialog being on screen. A method that is not saved yet has no state to switch.
    EXPECT_FALSE(find<QPushButton>(method, QStringLiteral("qvo-method-toggle"))->isVisibleTo(method));
    screenshot(method, QStringLiteral("method-new-fr"));

    // A blank title sends nothing.
    auto* title = method->field("title");
    title->setText(QStringLiteral("   "));
    // setText does not emit textEdited, which Qt keeps for changes made by the user. The test
    // emits it by hand so that the dialog takes note of the new text.
    Q_EMIT title->textEdited(title->text());
    (void)method->save("add");
    settleEvents();
    EXPECT_EQ(find<QLabel>(method, QStringLiteral("qvo-method-title-error"))->text(), "Champ obligatoire.");
    EXPECT_TRUE(commands().empty());

    title->setText(QStringLiteral(" Express "));
    Q_EMIT title->textEdited(title->text());
    (void)method->save("add");
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1u; }, 10s));
    const auto sentrequest = commands();
    const json& request = sentrequest[0].at("request");
    EXPECT_EQ(request.at("change"), "add");
    // The server has not given the new method an instance yet, so the key is left out altogether.
    EXPECT_FALSE(request.contains("instance_id"));
    EXPECT_EQ(request.at("zone_id"), 12);
    // Compared as a whole, so an extra or a missing key fails too. The title has lost its outer
    // spaces, and the empty texts are sent as empty strings.
    EXPECT_EQ(request.at("settings"), (json{{"title", "Express"},
                                            {"description", ""},
                                            {"cost", "0"},
                                            {"no_class_cost", "0"},
                                            {"class_cost_1", ""},
                                            {"tax_status", "none"},
                                            {"type", "class"}}));
}

TEST_F(DeliveryDialogsTest, WithoutClassesTheSettingsHoldNoClassKey) {
    auto* method = openMethod(true, shippingForm(false));
    ASSERT_NE(method, nullptr);
    (void)method->save("edit");
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1u; }, 10s));
    const auto sentrequest = commands();
    const json& request = sentrequest[0].at("request");
    EXPECT_EQ(request.at("instance_id"), 3);
    // The JSON library keeps object keys sorted, so the expected list is alphabetical and differs
    // from the order of the fields in the dialog.
    std::vector<std::string> keys;
    for (const auto& [key, value] : request.at("settings").items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"cost", "description", "no_class_cost", "tax_status", "title", "type"}));
}

// Delete and toggle do not send the fields, so an invalid title does not stop a delete, and a
// toggle drops the edits after asking.
TEST_F(DeliveryDialogsTest, DeleteConfirmsAndSkipsTheChecksToggleConfirmsOverEditsAndSendsOnlyEnabled) {
    auto* method = openMethod(true);
    ASSERT_NE(method, nullptr);
    auto* title = method->field("title");
    title->setText(QString());
    Q_EMIT title->textEdited(QString());
    // A rejection keeps the dialog open, so the same dialog can go on to the toggle below.
    queue("command", Reply::ok({{"state", "rejected"}, {"message", "Refusé."}}));
    (void)method->save("delete");
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1u; }, 10s));
    ASSERT_TRUE(idle(method->mutation()));
    EXPECT_EQ(dialogs->asked.back(), "Supprimer ce tarif fixe de votre boutique ?");
    // The operation id and the time differ on each run, so they are copied from the request
    // itself. The rest is fixed, which shows that a delete carries no settings.
    EXPECT_EQ(commands()[0].at("request"), (json{{"operation_id", commands()[0].at("request").at("operation_id")},
                                                 {"created_at", commands()[0].at("request").at("created_at")},
                                                 {"revision", kDeliveryRevision},
                                                 {"zone_id", 12},
                                                 {"change", "delete"},
                                                 {"instance_id", 3}}));
    title->setText(QStringLiteral("Nouveau"));
    Q_EMIT title->textEdited(title->text());
    (void)method->save("toggle");
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 2u; }, 10s));
    EXPECT_EQ(dialogs->asked.back(), "Abandonner les modifications non enregistrées ?");
    const auto senttoggle = commands();
    const json& toggle = senttoggle[1].at("request");
    EXPECT_EQ(toggle.at("change"), "toggle");
    // The wanted state is sent, not a bare order to switch: the method was on, so enabled is
    // false.
    EXPECT_EQ(toggle.at("enabled"), false);
    EXPECT_FALSE(toggle.contains("settings"));
    ASSERT_TRUE(waitUntil([&] { return dialogs->results.size() == 1u; }, 10s));
    EXPECT_TRUE(dialogs->results[0]);
}

TEST_F(DeliveryDialogsTest, ALongerServerTitleSurvivesOpeningAndAnEditSave) {
    json form = shippingForm();
    // 250 characters is more than the 200 that can be typed into a new method, so a fixed limit of
    // 200 on the field would cut the title on opening.
    const std::string title(250, 'T');
    form["methods"][0]["settings"]["title"] = title;
    auto* method = openMethod(true, form);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->field("title")->text().size(), 250);
    // Typing one more character is refused; shortening is allowed.
    auto* field = method->field("title");
    field->setFocus();
    field->end(false);
    // Goes through key events, since the limit on typing is what is tested; setting the text from
    // code would not show that a user is held back.
    typeText(field, QStringLiteral("x"));
    EXPECT_EQ(method->fieldText("title").size(), 250);
    (void)method->save("edit");
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1u; }, 10s));
    // The save sends the full 250 characters, although the user could not have typed a title that
    // long.
    EXPECT_EQ(commands()[0].at("request").at("settings").at("title"), title);
}

TEST_F(DeliveryDialogsTest, ATitleStopsAt200Characters) {
    auto* method = openMethod(false);
    ASSERT_NE(method, nullptr);
    auto* field = method->field("title");
    // The default title is removed first, so that the count below holds only typed characters: 201
    // are typed and 200 remain.
    field->clear();
    Q_EMIT field->textEdited(QString());
    field->setFocus();
    typeText(field, QString(201, QLatin1Char('a')));
    EXPECT_EQ(method->fieldText("title").size(), 200);
    auto* cost = method->field("cost");
    cost->setFocus();
    // The field starts with 0 in it. Selecting it lets the typing replace it, so the result is 300
    // characters and not 301, and the title's limit of 200 does not apply here.
    cost->selectAll();
    typeText(cost, QString(300, QLatin1Char('5')));
    EXPECT_EQ(method->fieldText("cost").size(), 300);
}

// ---- Destinations ----

TEST_F(DeliveryDialogsTest, DestinationsAreAddedOncePerTypeAndSavedWhole) {
    auto* locations = openLocations();
    ASSERT_NE(locations, nullptr);
    screenshot(locations, QStringLiteral("locations-fr"));
    // Nothing has changed yet, so there is nothing to save.
    EXPECT_FALSE(find<QPushButton>(locations, QStringLiteral("qvo-locations-save"))->isEnabled());
    // The zone already holds this country, so adding it again neither changes the list nor marks
    // the dialog as edited.
    locations->add(json{{"code", "CI"}, {"label", "Côte d’Ivoire"}}, "country");
    EXPECT_EQ(locations->locations().size(), 1u);
    EXPECT_FALSE(locations->dirty());
    locations->setType("continent");
    locations->picker()->search(QStringLiteral("afr"));
    ASSERT_EQ(locations->picker()->options().size(), 1u);
    // Return takes the picker's only match. With the country the zone started with, that makes two
    // destinations, and Afghanistan below makes three.
    pressKey(locations->picker()->field(), Qt::Key_Return);
    locations->setType("country");
    locations->add(json{{"code", "AF"}, {"label", "Afghanistan"}}, "country");
    EXPECT_EQ(locations->locations().size(), 3u);

    locations->setType("postcode");
    auto* postcode = locations->postcode();
    postcode->setFocus();
    // 61 characters are typed and 60 stay.
    typeText(postcode, QString(61, QLatin1Char('7')));
    EXPECT_EQ(postcode->text().size(), 60);
    // Spaces alone are not a postcode: nothing is added and the text stays in the field, whereas
    // an accepted postcode clears it.
    postcode->setText(QStringLiteral("   "));
    locations->addPostcode();
    EXPECT_EQ(locations->locations().size(), 3u);
    EXPECT_EQ(postcode->text(), "   ");
    postcode->setText(QStringLiteral(" 75* "));
    locations->addPostcode();
    // The postcode is stored without its outer spaces, the star is kept, and the same text serves
    // as code and label.
    EXPECT_EQ(locations->locations().back(), (json{{"code", "75*"}, {"type", "postcode"}, {"label", "75*"}}));
    EXPECT_TRUE(postcode->text().isEmpty());

    while (!locations->locations().empty()) {
        // Each removal moves the rest up by one place, so removing position 0 until the list is
        // empty reaches each entry.
        locations->remove(0);
    }
    // Saving an empty list asks first, because it widens the zone to any destination. This is the
    // consent.
    dialogs->answers.push_back(true);
    (void)locations->save();
    ASSERT_TRUE(waitUntil([&] { return commands().size() == 1u; }, 10s));
    EXPECT_EQ(dialogs->asked.back(),
              "Sans restriction, la livraison couvre toutes les destinations de cette zone. Continuer ?");
    const auto sentrequest = commands();
    const json& request = sentrequest[0].at("request");
    EXPECT_EQ(request.at("change"), "locations");
    // The empty list is sent as such; leaving the key out would not tell the server that the
    // destinations were removed.
    EXPECT_EQ(request.at("locations"), json::array());
    ASSERT_TRUE(waitUntil([&] { return dialogs->results.size() == 1u; }, 10s));
    EXPECT_TRUE(dialogs->results[0]);
}

TEST_F(DeliveryDialogsTest, ThePickerListsAtMostFortyMatchesWhateverTheCase) {
    json form = shippingForm();
    json countries = json::array();
    for (int i = 0; i < 60; ++i) {
        // The 60 labels share the word Pays, while each code is unique, so one search can match
        // them all and another just one.
        countries.push_back({{"code", "K" + std::to_string(i)}, {"label", "Pays " + std::to_string(i)}});
    }
    form["selectors"]["countries"] = countries;
    answer("shipping-form", Reply::ok(form));
    auto* remote = openZone(form);
    ASSERT_NE(remote, nullptr);
    (void)remote->zone()->locations();
    auto* locations = dialog<_LocationsDialog>(1);
    ASSERT_NE(locations, nullptr);
    // Outer spaces and case are ignored, so all 60 countries match and the list stops at 40.
    locations->picker()->search(QStringLiteral("  pAYS "));
    EXPECT_EQ(locations->picker()->options().size(), 40u);
    // Matches a code, as the label reads Pays 59. That country lies beyond the first 40, so the
    // limit applies to the matches and not to the countries searched.
    locations->picker()->search(QStringLiteral("k59"));
    ASSERT_EQ(locations->picker()->options().size(), 1u);
    locations->picker()->search(QStringLiteral("zzz"));
    EXPECT_TRUE(locations->picker()->options().empty());
}

TEST_F(DeliveryDialogsTest, ALateRegionAnswerIsDroppedAndARegionWithoutLabelFails) {
    // Answers by country: CI comes 400 ms late, SN at once, and any other country gets a region
    // without a label.
    server->route("GET", "/integrations/solbury/workspace/shipping-states", [](const RecordedRequest& request) {
        if (request.query == "country=CI") {
            return Reply::ok({{"items", json::array({{{"code", "AB"}, {"label", "Abidjan"}}})}}).delayed(400ms);
        }
        if (request.query == "country=SN") {
            return Reply::ok({{"items", json::array({{{"code", "DK"}, {"label", "Dakar"}}})}});
        }
        return Reply::ok({{"items", json::array({{{"code", "X"}}})}});
    });
    auto* locations = openLocations();
    ASSERT_NE(locations, nullptr);
    locations->setType("state");
    (void)locations->countryStates("CI");
    (void)locations->countryStates("SN");
    ASSERT_TRUE(waitUntil([&] { return !locations->regionsLoading(); }, 10s));
    // Longer than the 400 ms of the first answer, so the regions of CI have arrived by the time
    // the list is checked and would have replaced Dakar if they had been applied.
    spinEventLoop(600ms);
    ASSERT_EQ(locations->regions().size(), 1u);
    EXPECT_EQ(locations->regions()[0].at("label"), "Dakar");
    (void)locations->countryStates("AF");
    ASSERT_TRUE(waitUntil([&] { return !locations->regionsLoading(); }, 10s));
    // A region without its label makes the whole answer invalid, and the dialog reports that as an
    // error.
    EXPECT_EQ(locations->regionsError().value_or(QString()),
              "Les paramètres de livraison reçus sont invalides. Actualisez pour réessayer.");
}

TEST_F(DeliveryDialogsTest, TheZoneAndItsDialogsInArabic) {
    // The language is chosen before the dialogs are built. It and the layout direction belong to
    // the whole application, so both are set back at the end for the tests that follow.
    AppStrings::select(AppLanguage::ar);
    QApplication::setLayoutDirection(Qt::RightToLeft);
    auto* method = openMethod(true);
    ASSERT_NE(method, nullptr);
    screenshot(dialogs->opened[0].data(), QStringLiteral("zone-ar"));
    screenshot(method, QStringLiteral("method-ar"));
    method->closeWith(false);
    ASSERT_TRUE(waitUntil([&] { return dialogs->results.size() == 1u; }, 10s));
    auto* remote = qobject_cast<_RemoteDeliveryDialog*>(dialogs->opened[0].data());
    ASSERT_NE(remote, nullptr);
    (void)remote->zone()->locations();
    // Number 2, because the closed method dialog keeps its place as number 1 in the list of opened
    // dialogs.
    auto* locations = dialog<_LocationsDialog>(2);
    ASSERT_NE(locations, nullptr);
    screenshot(locations, QStringLiteral("locations-ar"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr::test
