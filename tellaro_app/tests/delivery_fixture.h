/*
 * Serves canned JSON to the delivery screen and records what the screen sends back. The free
 * functions build page, form and capability answers, and DeliveryTest registers them as standing
 * replies by route name. A test can put one-time replies in front of these, open the screen, drive
 * its dialogs, and then read the recorded requests. Confirmations and time choices are answered
 * from queues, while editor dialogs run for real and are tracked so that tests can reach them.
 * Replies a first load should see must be set before openScreen. TearDown closes the dialogs
 * before the window and the controller go.
 */
#pragma once

// The delivery screen and its editors over a signed-in controller on the fake store server, with virtual
// timers and dialogs that answer what the test scripts (the editor dialogs themselves open for real).

#include "../../tlr_workspace/tests/hub_fixture.h"

#include "widget_input.h"

#include "tellaro_app/workspace/delivery/delivery_time_form.h"
#include "tellaro_app/workspace/delivery/locations_dialog.h"
#include "tellaro_app/workspace/delivery/method_dialog.h"
#include "tellaro_app/workspace/delivery/partner_form.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_screen.h"
#include "tellaro_app/workspace/delivery/remote_delivery_dialog.h"
#include "tellaro_app/workspace/delivery/shipping_zone.h"
#include "tlr_workspace/qvo_delivery_mutation.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include <deque>

namespace tlr::test {

// One value shared by the time, partner and shipping forms, so a test can compare the revision in
// a command with a single constant.
inline const std::string kDeliveryRevision(64, 'd');

// Replaces only the questions that would block a test. Each call is recorded, so a test can check
// what was asked as well as what followed.
class ScriptedDeliveryDialogs : public QvoDeliveryDialogs {
public:
    // Answers are taken from the front of the queue. Once it is empty the reply is yes, so a test
    // needs to script only its refusals.
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        asked.push_back(text);
        bool answer = true;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
    // Unlike confirm, an empty queue here means that no time was chosen. A scripted nullopt gives
    // the same result, which is useful ahead of a later real time.
    QCoro::Task<std::optional<QTime>> pickTime(QPointer<QWidget>, QTime initial) override {
        initials.push_back(initial);
        std::optional<QTime> answer;
        if (!times.empty()) {
            answer = times.front();
            times.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<bool> run(QPointer<_DeliveryDialog> dialog) override {
        // Recorded before the await, because the test has to find the dialog while it is still
        // open.
        opened.push_back(dialog);
        const bool result = co_await QvoDeliveryDialogs::run(dialog);
        // Added once the dialog has closed, so with nested dialogs the inner result comes first
        // and the positions need not match those in opened.
        results.push_back(result);
        co_return result;
    }

    std::deque<bool> answers;
    std::vector<QString> asked;
    std::deque<std::optional<QTime>> times;
    std::vector<QTime> initials;
    // These turn null when a dialog is destroyed but keep their place, so the index of later
    // dialogs does not shift.
    std::vector<QPointer<_DeliveryDialog>> opened;
    std::vector<bool> results;
};

// Openings and closings are separate lists, so a day with two slots passes two entries in each.
// The label simply repeats the key.
inline nlohmann::json deliveryDay(const std::string& key, bool enabled = true,
                                  std::vector<std::string> openings = {"08:00"},
                                  std::vector<std::string> closings = {"18:00"}) {
    return {
        {"key", key}, {"enabled", enabled}, {"label", key}, {"opening_times", openings}, {"closing_times", closings}};
}

// A full week starting on Sunday, with every day enabled from 08:00 to 18:00. The two flags vary
// the right to edit and the hidden slots without touching the settings.
inline nlohmann::json deliveryTimeForm(bool canEdit = true, bool hide = false) {
    nlohmann::json days = nlohmann::json::array();
    for (const char* key : {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}) {
        days.push_back(deliveryDay(key));
    }
    return {{"vendor_id", 501},
            {"revision", kDeliveryRevision},
            {"can_edit", canEdit},
            {"hide_days_slots_ui", hide},
            {"settings",
             {{"delivery_support", true},
              {"enable_delivery_notification", false},
              {"preorder_date", 3},
              {"delivery_prep_date", 1},
              {"order_per_slot", 4},
              {"delivery_time_slot", 30},
              {"days", days}}}};
}

// The number decides the row: even ones are enabled and multiples of three have no company. So 1
// is disabled with a company, 2 enabled with one, 3 disabled without, and 6 enabled without.
inline nlohmann::json partnerRow(int i) {
    return {{"city_code", "C" + std::to_string(i)},
            {"city_name", "Ville " + std::to_string(i)},
            {"enabled", i % 2 == 0},
            {"company_name", i % 3 == 0 ? "" : "Rapide"},
            {"company_invalid", false}};
}

// Use first to continue the numbering on a following page: a count of 3 with first at 4 gives
// Ville 4 to Ville 6.
inline nlohmann::json partnersPage(int count, std::optional<std::string> next = std::nullopt, int first = 1) {
    // Starting from array() keeps items an empty list when count is 0; a plain json value would be
    // sent as null.
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        items.push_back(partnerRow(first + i));
    }
    nlohmann::json page{{"vendor_id", 501}, {"items", items}, {"city_missing", false}, {"vendor_city_name", "Abidjan"}};
    // The field is left out entirely on a last page, not sent as null.
    if (next) {
        page["next_before"] = *next;
    }
    return page;
}

// The lists are spelled out with json::array because nlohmann reads a brace list made only of
// pairs that start with a string as an object.
inline nlohmann::json shippingPage() {
    return {{"vendor_id", 501},
            {"can_edit", true},
            {"items", nlohmann::json::array({{{"zone_id", 12}, {"name", "Afrique de l’Ouest"}, {"location", "CI, SN"}},
                                             {{"zone_id", 13}, {"name", "Europe"}, {"location", "FR"}}})}};
}

// A company id of 0 goes with an empty company name, so the two fields always agree. The enabled
// flag is independent, which allows an enabled setting without a company.
inline nlohmann::json partnerForm(bool cityMissing = false, std::int64_t companyId = 0, bool enabled = false) {
    return {{"vendor_id", 501},
            {"city_missing", cityMissing},
            {"setting",
             {{"revision", kDeliveryRevision},
              {"city_code", "C1"},
              {"city_name", "Ville 1"},
              {"company_name", companyId == 0 ? "" : "Rapide"},
              {"enabled", enabled},
              {"company_invalid", false},
              {"company_id", companyId}}}};
}

// Ids run from 1 to count. The rate has a fractional price, 1500.5, so code that treats it as a
// whole number shows up.
inline nlohmann::json companiesPage(int count, std::optional<std::string> next = std::nullopt) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 1; i <= count; ++i) {
        items.push_back(
            {{"id", i},
             {"name", "Société " + std::to_string(i)},
             {"delivery_time_max", "2 jours"},
             {"rates", nlohmann::json::array({{{"label", "Centre"}, {"price", 1500.5}, {"max_items", 3}}})}});
    }
    nlohmann::json page{{"vendor_id", 501}, {"items", items}};
    if (next) {
        page["next_before"] = *next;
    }
    return page;
}

// One zone with one method and one location. The code AF appears twice, as Afghanistan among the
// countries and as Afrique among the continents, so a choice is identified by its kind and code
// together.
inline nlohmann::json shippingForm(bool withClasses = true) {
    nlohmann::json form{
        {"vendor_id", 501},
        {"revision", kDeliveryRevision},
        {"can_edit", true},
        {"zone_id", 12},
        {"zone_name", "Afrique de l’Ouest"},
        {"zone_location", "Côte d’Ivoire, Sénégal"},
        {"currency", "XOF"},
        {"locations", nlohmann::json::array({{{"code", "CI"}, {"label", "Côte d’Ivoire"}, {"type", "country"}}})},
        {"methods", nlohmann::json::array({{{"instance_id", 3},
                                            {"enabled", true},
                                            {"settings",
                                             {{"title", "Standard"},
                                              {"description", ""},
                                              {"cost", "500"},
                                              {"no_class_cost", "0"},
                                              {"tax_status", "none"},
                                              {"type", "class"}}}}})},
        {"classes", nlohmann::json::array()},
        {"selectors",
         {{"countries", nlohmann::json::array({{{"code", "CI"}, {"label", "Côte d’Ivoire"}},
                                               {{"code", "SN"}, {"label", "Sénégal"}},
                                               {{"code", "AF"}, {"label", "Afghanistan"}}})},
          {"continents", nlohmann::json::array({{{"code", "AF"}, {"label", "Afrique"}}})},
          {"states", nlohmann::json::array()}}}};
    // A class needs both entries: its key in the classes list and a cost stored under that same
    // key in the method's settings. Without them the method still has the type class, but there is
    // no class to price.
    if (withClasses) {
        form["classes"] = nlohmann::json::array({{{"key", "class_cost_1"}, {"name", "Lourd"}}});
        form["methods"][0]["settings"]["class_cost_1"] = "900";
    }
    return form;
}

// Reading stays allowed for all three scopes whatever the argument is. With write false,
// delivery_read is true and delivery_write is false, which gives a read-only screen.
inline nlohmann::json capabilitiesAnswer(bool write = true) {
    nlohmann::json scopes = nlohmann::json::object();
    for (const char* scope : {"delivery", "partners", "shipping"}) {
        scopes[std::string(scope) + "_read"] = true;
        scopes[std::string(scope) + "_write"] = write;
    }
    return {{"scopes", scopes}, {"delivery_service", true}, {"partners_service", true}, {"shipping_service", true}};
}

// Splits before decoding, so an encoded separator inside a value survives: a=b%26c gives b&c under
// a. A part without an equals sign gets an empty value, and a repeated name keeps its last one.
inline std::map<std::string, std::string> queryMap(const RecordedRequest& request) {
    std::map<std::string, std::string> values;
    for (const auto& part : QString::fromStdString(request.query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto pair = part.split(QLatin1Char('='));
        values[QUrl::fromPercentEncoding(pair.value(0).toUtf8()).toStdString()] =
            QUrl::fromPercentEncoding(pair.value(1).toUtf8()).toStdString();
    }
    return values;
}

class DeliveryTest : public HubTest {
protected:
    // The base fixture comes first because the routes need its server and the bootstrap its
    // controller. The standing replies then describe a shop where everything is allowed and
    // commands succeed, so a test overrides only what it is about.
    void SetUp() override {
        HubTest::SetUp();
        StoreControllerTestAccess::shellBootstrap(
            *controller, {{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_workspace", true}}}});
        // Makes a handler that looks its reply up when the request arrives, not now. That is why
        // answer and queue still take effect after the routes are registered.
        const auto scripted = [this](const char* name) {
            return [this, name](const RecordedRequest&) {
                return nextOf(name);
            };
        };
        // Each name is both the end of the URL and the key for answer and queue, so the two must
        // be spelled alike.
        for (const char* path : {"capabilities", "delivery-time", "partners", "shipping", "operations", "partner-form",
                                 "partner-companies", "shipping-form", "shipping-states"}) {
            server->route("GET", std::string("/integrations/solbury/workspace/") + path, scripted(path));
        }
        server->route("POST", "/integrations/solbury/workspace/command", scripted("command"));
        server->route("POST", "/integrations/solbury/workspace/resume", scripted("resume"));
        answer("capabilities", Reply::ok(capabilitiesAnswer()));
        answer("delivery-time", Reply::ok(deliveryTimeForm()));
        answer("partners", Reply::ok(partnersPage(3)));
        answer("shipping", Reply::ok(shippingPage()));
        answer("operations", Reply::ok({{"items", nlohmann::json::array()}}));
        answer("partner-form", Reply::ok(partnerForm()));
        answer("partner-companies", Reply::ok(companiesPage(3)));
        answer("shipping-form", Reply::ok(shippingForm()));
        answer("shipping-states",
               Reply::ok({{"items", nlohmann::json::array({{{"code", "AB"}, {"label", "Abidjan"}}})}}));
        answer("command", Reply::ok({{"state", "applied"}, {"data", nlohmann::json::object()}}));
        answer("resume", Reply::ok({{"state", "applied"}}));
        dialogs = std::make_shared<ScriptedDeliveryDialogs>();
    }

    // The order matters: loads finish, dialogs close, the window goes, and only then the base
    // fixture is torn down.
    void TearDown() override {
        for (auto& dialog : dialogs->opened) {
            if (auto* remote = qobject_cast<_RemoteDeliveryDialog*>(dialog.data())) {
                // The dialog is tested before its loading state, because it may be destroyed
                // during the wait and remote would then point at nothing.
                EXPECT_TRUE(waitUntil([&] { return !dialog || !remote->loading(); }, std::chrono::seconds(10)));
            }
        }
        // Dialogs still open answer false, so that whoever awaits them ends before the window goes.
        for (int round = 0; round < 3; ++round) {
            // Closing one dialog can let its caller carry on and open another, so the pass is
            // repeated. The event loop runs between passes to let those awaiting tasks finish.
            for (auto& dialog : dialogs->opened) {
                if (dialog) {
                    dialog->closeWith(false);
                }
            }
            spinEventLoop(std::chrono::milliseconds(20));
            settleEvents();
        }
        // Takes the screen with it, while the controller it refers to still exists.
        host.reset();
        settleEvents();
        HubTest::TearDown();
    }

    // Sets the standing reply, used whenever nothing is queued for the path. A second call
    // replaces the first.
    void answer(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex);
        fallbacks[path] = std::move(reply);
    }
    // Adds a reply that is used once. With one failure queued over the standing applied answer,
    // the first command fails and the next succeeds.
    void queue(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex);
        queued[path].push_back(std::move(reply));
    }
    Reply nextOf(const std::string& path) {
        // The same mutex is held in answer and queue, so a handler running on another thread would
        // not see either map half changed.
        std::lock_guard lock(mutex);
        auto& list = queued[path];
        if (!list.empty()) {
            Reply reply = std::move(list.front());
            list.pop_front();
            return reply;
        }
        // Returned as a copy, so the standing reply stays in place for later requests.
        return fallbacks[path];
    }

    // Pass settle as false to look at the screen while its first load is still running. The
    // reference is valid until the host is replaced or torn down.
    QvoDeliveryScreen& openScreen(const std::string& feature, bool settle = true) {
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoDeliveryScreen(*controller, feature, host.get(), dialogs, timers);
        layout->addWidget(screen);
        host->show();
        if (settle) {
            settleScreen();
        }
        return *screen;
    }

    // Waits for the page, the pending operations and any resumed command, since each can still
    // change what is shown. A timeout fails the test but returns only from this helper.
    void settleScreen() {
        ASSERT_TRUE(waitUntil([&] { return !screen->loading() && !screen->pendingLoading() && !screen->resuming(); },
                              std::chrono::seconds(20)));
        settleEvents();
    }

    // Compares the whole path, so asking for partner-form does not also return partner-companies.
    // Requests keep the order in which the server lists them.
    std::vector<RecordedRequest> requestsTo(const std::string& tail) const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/" + tail) {
                found.push_back(request);
            }
        }
        return found;
    }
    std::vector<nlohmann::json> commands() const {
        std::vector<nlohmann::json> bodies;
        for (const auto& request : requestsTo("command")) {
            bodies.push_back(request.json());
        }
        return bodies;
    }
    // The unparsed bodies, for checking that two commands are identical byte for byte; comparing
    // parsed JSON would ignore spacing and key order.
    std::vector<std::string> commandTexts() const {
        std::vector<std::string> bodies;
        for (const auto& request : requestsTo("command")) {
            bodies.push_back(request.body);
        }
        return bodies;
    }

    // Waits until the dialog opened `index`-th exists and returns it.
    template <typename T> T* dialog(std::size_t index) {
        // The index starts at 0 and counts dialogs that have already closed as well.
        EXPECT_TRUE(waitUntil([&] { return dialogs->opened.size() > index; }, std::chrono::seconds(10)));
        settleEvents();
        // Null when the dialog never opened, has been destroyed or is of another type, so callers
        // should check it before use.
        return dialogs->opened.size() > index ? qobject_cast<T*>(dialogs->opened[index].data()) : nullptr;
    }

    template <typename T> T* find(QWidget* in, const QString& name) const { return in->findChild<T*>(name); }

    // Give the name without an extension; the .png added here also selects the image format.
    void screenshot(QWidget* widget, const QString& name) {
        const QString dir =
            QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts/delivery");
        QDir().mkpath(dir);
        widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Returns false if the mutation is still busy after the timeout, without failing the test
    // itself, so the caller has to assert the result.
    bool idle(const _Mutation& mutation) {
        return waitUntil([&] { return !mutation.busy(); }, std::chrono::seconds(20));
    }

    std::map<std::string, Reply> fallbacks;
    std::map<std::string, std::deque<Reply>> queued;
    // Shared with the screen, so the recorded calls can still be read after the window is gone.
    std::shared_ptr<ScriptedDeliveryDialogs> dialogs;
    std::unique_ptr<QWidget> host;
    QPointer<QvoDeliveryScreen> screen;
};

} // namespace tlr::test
