// The delivery screen against the fake store server with virtual timers: its queries, paging, capabilities,
// late loads, pending operations per section, the search debounce and the delivery time form with its
// command behaviour.

#include "delivery_fixture.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_pos_offline/store_client.h"

#include <QCheckBox>
#include <QToolButton>

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// These tests run on two clocks. The search debounce follows the virtual timers and moves only
// when a test advances them; the answers of the fake server take real time, so tests wait for them
// or let the event loop run.
class DeliveryScreenTest : public DeliveryTest {};

TEST_F(DeliveryScreenTest, PartnersSearchPagingAndCapabilities) {
    // Each answer to this request names the same next cursor, so the screen can turn pages for as
    // long as the test asks.
    answer("partners", Reply::ok(partnersPage(25, std::string("cursor-2"))));
    auto& s = openScreen("delivery_partner");
    ASSERT_TRUE(s.data().has_value()) << s.error().value_or(QString()).toStdString();
    auto pages = requestsTo("partners");
    ASSERT_EQ(pages.size(), 1u);
    // The first load sends no query at all: no empty search, no cursor and no refresh.
    EXPECT_FALSE(pages[0].hasQuery) << pages[0].query;
    auto* previous = find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-previous"));
    auto* page = find<QLabel>(host.get(), QStringLiteral("qvo-delivery-page"));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_EQ(page->text(), "1");
    screenshot(host.get(), QStringLiteral("partners-fr"));

    // Three bursts of typing less than 350 ms apart: one load, on the first page, with the trimmed text.
    auto* search = find<QLineEdit>(host.get(), QStringLiteral("qvo-partner-search"));
    search->setText(QStringLiteral(" A"));
    timers->advance(200ms);
    search->setText(QStringLiteral(" Ab"));
    timers->advance(300ms);
    search->setText(QStringLiteral(" Abi  "));
    // The delay starts again with each change. By now 849 ms have passed since the first text but
    // only 349 ms since the last, so nothing has been sent; one more millisecond completes the
    // 350.
    timers->advance(349ms);
    EXPECT_EQ(requestsTo("partners").size(), 1u);
    timers->advance(1ms);
    settleScreen();
    pages = requestsTo("partners");
    ASSERT_EQ(pages.size(), 2u);
    // The whole query is compared, so a leftover cursor would fail: a new search starts again on
    // the first page.
    EXPECT_EQ(queryMap(pages[1]), (std::map<std::string, std::string>{{"q", "Abi"}}));

    find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-next"))->click();
    settleScreen();
    find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-next"))->click();
    settleScreen();
    EXPECT_EQ(page->text(), "3");
    EXPECT_TRUE(previous->isEnabled());
    pages = requestsTo("partners");
    // The cursor comes from the page before, and the search text goes with it. Without the text,
    // the next page would come from a different list.
    EXPECT_EQ(queryMap(pages.back()), (std::map<std::string, std::string>{{"q", "Abi"}, {"before", "cursor-2"}}));
    // Searches and page turns reuse the capabilities; the refresh reads them again.
    EXPECT_EQ(requestsTo("capabilities").size(), 1u);
    find<QToolButton>(host.get(), QStringLiteral("qvo-delivery-refresh"))->click();
    settleScreen();
    const auto capabilities = requestsTo("capabilities");
    ASSERT_EQ(capabilities.size(), 2u);
    EXPECT_EQ(capabilities[1].query, "refresh=1");
    // The refresh passes its flag to the list as well, not only to the capabilities.
    EXPECT_EQ(queryMap(requestsTo("partners").back()).at("refresh"), "1");
}

// Only the partner section has a search field. The other two have none, and their first load sends
// no query.
TEST_F(DeliveryScreenTest, ShippingAndDeliveryTimeNeverSendASearch) {
    auto& s = openScreen("shipping");
    EXPECT_EQ(find<QLineEdit>(host.get(), QStringLiteral("qvo-partner-search")), nullptr);
    ASSERT_EQ(requestsTo("shipping").size(), 1u);
    EXPECT_FALSE(requestsTo("shipping")[0].hasQuery);
    EXPECT_EQ(s.list()->model()->rowCount(), 2);
    screenshot(host.get(), QStringLiteral("shipping-fr"));

    openScreen("delivery_time");
    // Read through the fixture's pointer, because the reference s was taken for the shipping
    // screen opened before.
    ASSERT_TRUE(screen->data().has_value());
    // A delivery-time page shows no pager and never "Aucun résultat.".
    EXPECT_EQ(find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-next")), nullptr);
    EXPECT_EQ(find<QFrame>(host.get(), QStringLiteral("qvo-delivery-empty")), nullptr);
    EXPECT_FALSE(requestsTo("delivery-time")[0].hasQuery);
    screenshot(host.get(), QStringLiteral("delivery-time-fr"));
}

// Loads can overtake each other, so an answer is applied only if it belongs to the latest load.
TEST_F(DeliveryScreenTest, OfTwoQuickLoadsOnlyTheSecondApplies) {
    auto& s = openScreen("delivery_partner");
    // The two pages start at different cities, 100 and 200, and differ in length, so the data at
    // the end shows which answer was applied. The first one is held back 400 ms to make it arrive
    // last.
    queue("partners", Reply::ok(partnersPage(1, std::nullopt, 100)).delayed(400ms));
    queue("partners", Reply::ok(partnersPage(2, std::nullopt, 200)));
    (void)s.load(false, false);
    // Gives the first request time to leave, so that the two queued answers go to the loads they
    // are meant for.
    spinEventLoop(50ms);
    (void)s.load(false, false);
    // Three requests: the one made on opening and the two loads above.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("partners").size() == 3u && !s.loading(); }, 10s));
    // Outlasts the 400 ms delay, so the older answer has come in before the data is checked.
    spinEventLoop(600ms);
    settleScreen();
    ASSERT_TRUE(s.data().has_value());
    EXPECT_EQ(s.data()->at("items").size(), 2u);
    EXPECT_EQ(s.data()->at("items")[0].at("city_code"), "C200");
    EXPECT_FALSE(s.loading());
}

// The screen closes while its page, then its pending operations, are on their way: the answers arriving later
// touch nothing of it (the sanitizers check the reads).
TEST_F(DeliveryScreenTest, ClosingWhileAnswersAreOnTheirWayAppliesNothing) {
    // A load reads its page and then the pending operations, so the screen can close at either
    // step. Each run holds back one of the two.
    for (const char* late : {"partners", "operations"}) {
        auto& s = openScreen("delivery_partner");
        queue(late, Reply::ok(std::string(late) == "partners" ? partnersPage(1, std::nullopt, 100)
                                                              : json{{"items", json::array()}})
                        .delayed(300ms));
        (void)s.load(false, false);
        ASSERT_TRUE(waitUntil([&] { return s.loading(); }, 10s)) << late;
        // Enough time for the delayed request to go out, but short of its 300 ms delay, so the
        // screen is deleted while it waits for the answer.
        spinEventLoop(100ms);
        // Deletes the screen at once, without waiting for the event loop. The reference s must not
        // be used after this line.
        delete screen.data();
        spinEventLoop(500ms);
        EXPECT_TRUE(screen.isNull()) << late;
    }
}

// A section and the operation actions it should list as its own.
struct PendingRow {
    const char* feature;
    std::vector<std::string> listed;
};

// Runs the same check once for each section named in the values below.
class DeliveryPendingTest : public DeliveryTest, public testing::WithParamInterface<PendingRow> {};

TEST_P(DeliveryPendingTest, EachSectionListsOnlyItsOwnOperations) {
    json items = json::array();
    // One operation for each of the three sections, one that belongs to none of them, and a last
    // entry that gives an operation without an action key.
    for (const char* action : {"partner.save", "delivery.save", "shipping.save", "chat.send", ""}) {
        json operation{{"operation_id", std::string("op-") + (*action ? action : "none")}, {"state", "pending"}};
        if (*action) {
            operation["action"] = action;
        }
        items.push_back(operation);
    }
    answer("operations", Reply::ok({{"items", items}}));
    auto& s = openScreen(GetParam().feature);
    std::vector<std::string> listed;
    for (const auto& operation : s.pending()) {
        // Reading the action throws if the key is missing, so the operation without one would also
        // fail here if it were listed.
        listed.push_back(operation.at("action").get<std::string>());
    }
    EXPECT_EQ(listed, GetParam().listed);
    // A pending operation of the section's own blocks writing in it.
    EXPECT_FALSE(s.write());
}

// The section names serve as test names, which works because they hold only letters and
// underscores; gtest does not accept names with dots or hyphens.
INSTANTIATE_TEST_SUITE_P(Sections, DeliveryPendingTest,
                         testing::Values(PendingRow{"delivery_partner", {"partner.save"}},
                                         PendingRow{"delivery_time", {"delivery.save"}},
                                         PendingRow{"shipping", {"shipping.save"}}),
                         [](const auto& row) { return std::string(row.param.feature); });

// Losing the right to read is shown as an error, and writing stops. The rows already loaded stay,
// so the user keeps the last known state in view.
TEST_F(DeliveryScreenTest, AScopeWithoutReadShowsItsRefusalAndKeepsTheData) {
    auto& s = openScreen("shipping");
    ASSERT_TRUE(s.data().has_value());
    json capabilities = capabilitiesAnswer();
    capabilities["scopes"]["shipping_read"] = false;
    // Changed after the first load, so the screen has its data already. The next load has to read
    // the capabilities again to notice.
    answer("capabilities", Reply::ok(capabilities));
    (void)s.load(false, true);
    settleScreen();
    EXPECT_EQ(s.error().value_or(QString()),
              "Autorisez cette rubrique dans la connexion Desktop de votre compte vendeur, puis actualisez.");
    EXPECT_TRUE(s.data().has_value());
    EXPECT_FALSE(s.write());
}

// The rows are painted by a delegate, so 2000 cities cost no more widgets than none. A widget for
// each row would make the count grow with the data.
TEST_F(DeliveryScreenTest, ThousandsOfCitiesMakeNoWidgetPerRow) {
    host = std::make_unique<QWidget>();
    auto* model = new QvoDeliveryRowsModel(
        [](const json& row) {
            QvoDeliveryCard card;
            card.title = QString::fromStdString(row.at("city_name").get<std::string>());
            return card;
        },
        host.get());
    auto* view = deliveryListView(model, new QvoDeliveryCardDelegate(host.get()), QStringLiteral("cities"), host.get());
    new QVBoxLayout(host.get());
    host->layout()->addWidget(view);
    host->resize(800, 600);
    host->show();
    settleEvents();
    // Counted after the view is shown but before it has rows, so the view's own parts are already
    // included and only widgets made for rows would add to it.
    const auto before = host->findChildren<QWidget*>().size();
    std::vector<json> rows;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back(partnerRow(i));
    }
    model->setRows(rows);
    // Brings the last rows into view, so that widgets made only when a row is shown would be
    // counted too.
    view->scrollToBottom();
    settleEvents();
    EXPECT_EQ(model->rowCount(), 2000);
    EXPECT_EQ(host->findChildren<QWidget*>().size(), before);
}

// An uncertain operation can be dismissed only after the user confirms having checked it on the
// site. The screen then reads the operations again, and once none is left writing is possible.
TEST_F(DeliveryScreenTest, AnUncertainOperationOffersTheVerifiedCloseAndResumeSettlesIt) {
    answer(
        "operations",
        Reply::ok({{"items",
                    json::array({{{"operation_id", "op-1"}, {"action", "shipping.save"}, {"state", "uncertain"}}})}}));
    auto& s = openScreen("shipping");
    ASSERT_NE(find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-dismiss-0")), nullptr);
    // Set before the click, because the screen reads the operations again after the resume; with
    // the old answer the operation would come back and keep blocking.
    answer("operations", Reply::ok({{"items", json::array()}}));
    answer("resume", Reply::ok({{"state", "dismissed"}}));
    find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-dismiss-0"))->click();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("resume").size() == 1u; }, 10s));
    settleScreen();
    EXPECT_EQ(dialogs->asked.back(), "Vérifiez le résultat sur le site avant de fermer cette demande.");
    // The dismissal names the operation and states that its result was checked; nothing else is
    // sent.
    EXPECT_EQ(requestsTo("resume")[0].json(), (json{{"operation_id", "op-1"}, {"dismiss_after_verification", true}}));
    EXPECT_EQ(s.resumeMessage().value_or(QString()), "Vérification effectuée.");
    EXPECT_TRUE(s.pending().empty());
    EXPECT_TRUE(s.write());
}

TEST_F(DeliveryScreenTest, TheGatesShowInTheirOrder) {
    // An employee whose one right does not cover this section. The signing in comes before the
    // screen opens, so the refusal applies from the start.
    signIn("session-2", "employee-2", {"devices.pair"});
    auto& s = openScreen("shipping");
    EXPECT_EQ(find<QLabel>(host.get(), QStringLiteral("qvo-delivery-gate-text"))->text(),
              "Cette rubrique est réservée au responsable de la boutique.");
    // The refused screen does not start, so it sends no request for data the user may not see.
    EXPECT_FALSE(s.started());
    EXPECT_TRUE(requestsTo("shipping").empty());
}

// ---- Delivery time form ----

class DeliveryTimeFormTest : public DeliveryTest {
protected:
    // Opens the screen on first use and returns the same form afterwards. A test that needs a
    // special answer sets it before its first call.
    _DeliveryTimeForm& form() {
        if (!screen) {
            openScreen("delivery_time");
        }
        return *screen->timeForm();
    }
    QPushButton* saveButton() { return find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-save")); }
    // Clicks and waits until the save has come to an end, whether it was sent, refused or failed.
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    void clickSave() {
        saveButton()->click();
        ASSERT_TRUE(idle(form().mutation()));
        settleEvents();
    }
};

// A day without times is shown with one default range, 08:00 to 18:00. Filling it in does not
// count as an edit, so opening the form never asks for a save.
TEST_F(DeliveryTimeFormTest, AnEmptyDayGetsOneRangeWithoutDirtyingAndTheSaveSendsIt) {
    json answerForm = deliveryTimeForm();
    // The week starts on Sunday at position 0, so position 1 is Monday. It is switched off and has
    // no times.
    answerForm["settings"]["days"][1] = deliveryDay("monday", false, {}, {});
    answer("delivery-time", Reply::ok(answerForm));
    auto& f = form();
    EXPECT_EQ(f.openings("monday"), std::vector<QString>{QStringLiteral("08:00")});
    EXPECT_EQ(f.closings("monday"), std::vector<QString>{QStringLiteral("18:00")});
    EXPECT_FALSE(f.dirty());
    EXPECT_FALSE(saveButton()->isEnabled());
    // A change elsewhere in the form makes the save possible. The patch then carries the days too,
    // including Monday's default range, although Monday is still switched off.
    f.setDeliverySupport(false);
    EXPECT_TRUE(saveButton()->isEnabled());
    clickSave();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("action"), "delivery.save");
    const json& patch = sent[0].at("request").at("patch");
    EXPECT_EQ(patch.at("delivery_support"), false);
    EXPECT_EQ(
        patch.at("days")[1],
        (json{{"key", "monday"}, {"enabled", false}, {"opening_times", {"08:00"}}, {"closing_times", {"18:00"}}}));
    EXPECT_EQ(sent[0].at("request").at("revision"), kDeliveryRevision);
}

TEST_F(DeliveryTimeFormTest, RangesAreBetweenOneAndFour) {
    auto& f = form();
    auto* add = find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-sunday-add"));
    auto remove = [&] {
        return find<QToolButton>(host.get(), QStringLiteral("qvo-delivery-sunday-remove-0"));
    };
    // The last remaining range of a day cannot be removed.
    EXPECT_FALSE(remove()->isEnabled());
    // One range is there from the start, so three clicks reach the limit of four, and the add
    // button is then disabled.
    for (int i = 0; i < 3; ++i) {
        find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-sunday-add"))->click();
    }
    settleEvents();
    EXPECT_EQ(f.openings("sunday").size(), 4u);
    // Looked up again, so that the check does not depend on the button found before the ranges
    // were added.
    add = find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-sunday-add"));
    EXPECT_FALSE(add->isEnabled());
    EXPECT_TRUE(remove()->isEnabled());
    EXPECT_EQ(f.openings("sunday")[3], "08:00");
    EXPECT_TRUE(f.dirty());
}

// One set of inputs for the time form. The numbers are given as text, as a user would type them,
// so that malformed ones can be tried as well.
struct TimeCheck {
    const char* name;
    std::string preorder;
    std::string slot;
    QString opening;
    QString closing;
    QString field; // the field that shows the error, or empty when the save is sent
    QString message;
};

class DeliveryTimeChecks : public DeliveryTimeFormTest, public testing::WithParamInterface<TimeCheck> {};

TEST_P(DeliveryTimeChecks, RefusedInputsSendNothing) {
    const TimeCheck& c = GetParam();
    auto& f = form();
    f.setNumber("preorder_date", QString::fromStdString(c.preorder));
    f.setNumber("delivery_time_slot", QString::fromStdString(c.slot));
    // The flag tells the two ends of the range apart: false sets the opening, true the closing.
    f.setTime("sunday", 0, false, c.opening);
    f.setTime("sunday", 0, true, c.closing);
    clickSave();
    // The other case matters as much: valid inputs must lead to exactly one command, or a form
    // that refuses too much would pass.
    if (c.field.isEmpty()) {
        EXPECT_EQ(commands().size(), 1u);
    } else {
        EXPECT_TRUE(commands().empty());
        EXPECT_EQ(f.fieldError(c.field), c.message);
        // The message stands in a label named after the field with -error added, so the user sees
        // it at the field that is wrong.
        EXPECT_EQ(find<QLabel>(host.get(), c.field + QStringLiteral("-error"))->text(), c.message);
    }
}

// The limits, tried from both sides: 0 to 3650 for the preorder, 5 to 1440 for the slot, 00:00 to
// 23:59 for the times. The refused 3651, 4 and 1441 lie one step outside. The closing must come
// after the opening, so equal times fail and the error goes to the closing. Hours need two digits,
// and a digit of another script is refused in a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryTimeChecks,
    testing::Values(
        TimeCheck{"Accepted", "0", "5", "00:00", "23:59", "", ""},
        TimeCheck{"Upper", "3650", "1440", "08:00", "18:00", "", ""},
        TimeCheck{"ClosingEqualsOpening", "3", "30", "09:00", "09:00", "qvo-delivery-sunday-close-0",
                  "La fermeture doit suivre l’ouverture."},
        TimeCheck{"Hour24", "3", "30", "08:00", "24:00", "qvo-delivery-sunday-close-0", "Valeur invalide."},
        TimeCheck{"OneDigitHour", "3", "30", "8:00", "18:00", "qvo-delivery-sunday-open-0", "Valeur invalide."},
        TimeCheck{"Preorder3651", "3651", "30", "08:00", "18:00", "qvo-delivery-preorder_date", "Valeur invalide."},
        TimeCheck{"Slot4", "3", "4", "08:00", "18:00", "qvo-delivery-delivery_time_slot", "Valeur invalide."},
        TimeCheck{"Slot1441", "3", "1441", "08:00", "18:00", "qvo-delivery-delivery_time_slot", "Valeur invalide."},
        TimeCheck{"NotADigit", "٣", "30", "08:00", "18:00", "qvo-delivery-preorder_date", "Valeur invalide."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DeliveryTimeFormTest, TheTimePickerWritesTwoDigits) {
    auto& f = form();
    // The time the picker will return. Its hour and minute have one digit each, so the zeros in
    // 07:05 come from the form.
    dialogs->times.push_back(QTime(7, 5));
    find<QPushButton>(host.get(), QStringLiteral("qvo-delivery-monday-open-0"))->click();
    ASSERT_TRUE(waitUntil([&] { return f.openings("monday")[0] == "07:05"; }, 5s));
    // The picker opens on the time the field already holds.
    EXPECT_EQ(dialogs->initials.back(), QTime(8, 0));
    EXPECT_TRUE(f.dirty());
}

// With the days and the slots hidden, the patch leaves them out, so the save cannot overwrite
// settings the user was not shown. The preorder is still sent, although it was not changed.
TEST_F(DeliveryTimeFormTest, HiddenDaysAndSlotsPatchOnlyTwoKeys) {
    answer("delivery-time", Reply::ok(deliveryTimeForm(true, true)));
    auto& f = form();
    f.setDeliverySupport(false);
    clickSave();
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].at("request").at("patch"), (json{{"delivery_support", false}, {"preorder_date", 3}}));
}

TEST_F(DeliveryTimeFormTest, ADoubleClickSendsOneCommand) {
    auto& f = form();
    f.setDeliverySupport(false);
    // The answer takes 200 ms, so the second click and the direct save both arrive while the first
    // command is still under way. Calling save directly also shows that the guard does not rest on
    // the button alone.
    queue("command", Reply::ok({{"state", "applied"}, {"data", json::object()}}).delayed(200ms));
    saveButton()->click();
    saveButton()->click();
    (void)f.save();
    ASSERT_TRUE(idle(f.mutation()));
    settleScreen();
    EXPECT_EQ(commands().size(), 1u);
}

// After a timeout the command may or may not have reached the store. The form keeps the request
// and locks its inputs, and a retry repeats it unchanged, so the server can recognise it as the
// same operation.
TEST_F(DeliveryTimeFormTest, ALostAnswerHoldsTheRequestAndTheRetrySendsTheSameBytes) {
    auto& f = form();
    f.setDeliverySupport(false);
    StoreClient::Timeouts timeouts = controller->client()->timeouts();
    // The client gives up after 300 ms and the answer needs 1500 ms. The other limits keep their
    // values, because the current set is read, changed and put back.
    timeouts.solbury = 300ms;
    controller->client()->setTimeouts(timeouts);
    queue("command", Reply::ok({{"state", "applied"}, {"data", json::object()}}).delayed(1500ms));
    clickSave();
    EXPECT_EQ(f.mutation().message().value_or(QString()).left(40),
              QStringLiteral("Le service Solbury ne répond pas dans le délai prévu.").left(40));
    ASSERT_TRUE(f.mutation().request().has_value());
    EXPECT_TRUE(f.mutation().message().has_value());
    EXPECT_EQ(saveButton()->text(), "Réessayer");
    EXPECT_TRUE(saveButton()->isEnabled());
    // The inputs are locked while the request is held; an edit made now would not be part of what
    // the retry sends.
    EXPECT_FALSE(find<QCheckBox>(host.get(), QStringLiteral("qvo-delivery-delivery_support"))->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(host.get(), QStringLiteral("qvo-delivery-preorder_date"))->isEnabled());
    EXPECT_EQ(find<QLabel>(host.get(), QStringLiteral("qvo-delivery-held-text"))->text(),
              "Résultat à vérifier dans les demandes en attente.");
    screenshot(host.get(), QStringLiteral("delivery-time-held-fr"));
    clickSave();
    settleScreen();
    const auto bodies = commandTexts();
    ASSERT_EQ(bodies.size(), 2u);
    // The raw texts are compared, so the operation id, the time and even the order of the keys
    // must be the same.
    EXPECT_EQ(bodies[0], bodies[1]);
    // The answer to the retry settles the request, and the form lets go of it.
    EXPECT_FALSE(f.mutation().request().has_value());
}

// A rejection is a final answer: the change was not made. Nothing needs to be repeated, so the
// next save counts as a new operation with its own id.
TEST_F(DeliveryTimeFormTest, ARejectionShowsItsMessageHoldsNothingAndTheNextSaveTakesANewId) {
    auto& f = form();
    f.setDeliverySupport(false);
    queue("command", Reply::ok({{"state", "rejected"}, {"code", "c"}, {"message", "m"}}));
    clickSave();
    EXPECT_EQ(f.mutation().message().value_or(QString()), "m");
    EXPECT_FALSE(f.mutation().request().has_value());
    EXPECT_EQ(saveButton()->text(), "Enregistrer");
    clickSave();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].at("request").at("operation_id"), sent[1].at("request").at("operation_id"));
}

TEST_F(DeliveryTimeFormTest, APendingReceiptShowsTheVerifyTextTwiceOnceNotBusy) {
    auto& f = form();
    f.setDeliverySupport(false);
    queue("command", Reply::ok({{"state", "pending"}}).delayed(200ms));
    saveButton()->click();
    // The request is held from the moment it is sent, not only once the answer is unclear.
    ASSERT_TRUE(waitUntil([&] { return f.busy() && f.mutation().request().has_value(); }, 5s));
    // While the save is running its outcome is simply awaited, so the notice about a held request
    // stays hidden until the form is idle again.
    EXPECT_FALSE(find<QFrame>(host.get(), QStringLiteral("qvo-delivery-held"))->isVisible());
    ASSERT_TRUE(idle(f.mutation()));
    settleEvents();
    EXPECT_EQ(f.mutation().message().value_or(QString()), "Résultat à vérifier dans les demandes en attente.");
    EXPECT_TRUE(find<QFrame>(host.get(), QStringLiteral("qvo-delivery-held"))->isVisible());
    EXPECT_TRUE(f.mutation().request().has_value());
}

TEST_F(DeliveryTimeFormTest, AFailedServerCheckHoldsNothing) {
    auto& f = form();
    f.setDeliverySupport(false);
    // The server's health is checked before a command is sent. When that check fails nothing has
    // gone out, so there is no doubt about the outcome and no request to hold.
    health = [] {
        return Reply::error(503, "server_down");
    };
    clickSave();
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(f.mutation().request().has_value());
    EXPECT_TRUE(f.mutation().message().has_value());
    EXPECT_EQ(saveButton()->text(), "Enregistrer");
}

TEST_F(DeliveryTimeFormTest, AnAppliedReceiptWithoutDataKeepsTheRequest) {
    auto& f = form();
    f.setDeliverySupport(false);
    // Says applied but carries no data object. The form treats the answer as unreadable and keeps
    // the request, because it cannot take such an answer as proof of the result.
    queue("command", Reply::ok({{"state", "applied"}}));
    clickSave();
    EXPECT_EQ(f.mutation().message().value_or(QString()), "Les données reçues sont dans un format incorrect.");
    EXPECT_TRUE(f.mutation().request().has_value());
}

TEST_F(DeliveryTimeFormTest, WithoutTheServerEveryInputIsDisabled) {
    auto& f = form();
    StoreControllerTestAccess::setServerOk(*controller, false);
    // Changing the flag alone tells nobody; the form takes note of it when the controller notifies
    // its listeners.
    controller->notifyListeners();
    settleEvents();
    EXPECT_TRUE(f.mutation().blocked());
    EXPECT_FALSE(f.enabledInputs());
}

// Fresh data from the server replaces whatever the form held: the request, its message and the
// unsaved edits all go.
TEST_F(DeliveryTimeFormTest, ANewVersionRefillsAndDropsTheHeldRequest) {
    auto& f = form();
    f.setDeliverySupport(false);
    queue("command", Reply::ok({{"state", "pending"}}));
    clickSave();
    ASSERT_TRUE(f.mutation().request().has_value());
    (void)screen->load(false, true);
    settleScreen();
    EXPECT_FALSE(f.mutation().request().has_value());
    EXPECT_FALSE(f.mutation().message().has_value());
    EXPECT_FALSE(f.dirty());
}

TEST_F(DeliveryTimeFormTest, ARefreshOverADirtyFormAsks) {
    auto& f = form();
    f.setDeliverySupport(false);
    // Only the first refresh is refused. It sends no request and keeps the edits. The second click
    // finds no prepared answer and goes through, so the form is filled again from the server.
    dialogs->answers.push_back(false);
    find<QToolButton>(host.get(), QStringLiteral("qvo-delivery-refresh"))->click();
    settleScreen();
    EXPECT_EQ(dialogs->asked.back(), "Abandonner les modifications non enregistrées ?");
    // Still the one request made on opening, so the question comes before the load and not after
    // it.
    EXPECT_EQ(requestsTo("delivery-time").size(), 1u);
    EXPECT_TRUE(f.dirty());
    find<QToolButton>(host.get(), QStringLiteral("qvo-delivery-refresh"))->click();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("delivery-time").size() == 2u; }, 5s));
    settleScreen();
    EXPECT_FALSE(f.dirty());
}

TEST_F(DeliveryTimeFormTest, InArabic) {
    // Chosen before the form is built. The language and the layout direction hold for the whole
    // application, so both are set back at the end.
    AppStrings::select(AppLanguage::ar);
    form();
    QApplication::setLayoutDirection(Qt::RightToLeft);
    settleEvents();
    screenshot(host.get(), QStringLiteral("delivery-time-ar"));
    openScreen("delivery_partner");
    screenshot(host.get(), QStringLiteral("partners-ar"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr::test
