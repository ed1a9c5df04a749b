/*
 * Opens the link screen alone or inside the workspace, already signed in, with the server's
 * answers chosen by the test. SetUp() registers one handler per path, and each handler looks its
 * reply up in a shared map when a request arrives, so answerWith() can change the answer between
 * two actions. openScreen() and openWorkspace() build their widget in a new host and wait in
 * settle(), as click() does after pressing a button. A test therefore scripts the reply first,
 * then acts, then reads the widgets or requestsTo().
 */
#pragma once

// The marketplace menu and link screen on the offscreen platform against the fake store server: scripted
// status and page answers, scripted confirmations and virtual time for the reload and search timers.

#include "controller_fixture.h"

#include "tellaro_app/workspace/link/qvo_screen.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "test_support/virtual_timers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <deque>
#include <mutex>

namespace tlr {

// Answers the confirmations from the test, recording each question.
class ScriptedLinkPrompts final : public QvoPrompts {
public:
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override {
        asked.push_back(std::move(confirmation));
        co_return answer;
    }
    // Both file choosers answer as if the user had cancelled.
    QCoro::Task<std::optional<QString>> openFile(QString, QStringList) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> saveFile(QString) override { co_return std::nullopt; }
    // Refuses by default, so a test that wants a confirmed action to go ahead sets this to true
    // beforehand.
    bool answer = false;
    std::vector<QvoConfirmation> asked;
};

class QvoLinkTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        ASSERT_TRUE(controller->serverOk());
        setPermissions({"devices.pair", "catalog.manage", "stock.manage"});
        for (const char* path :
             {"/integrations/solbury/status", "/integrations/solbury/products", "/integrations/solbury/orders"}) {
            // The handler outlives the loop, so it captures its own copy of the path as a string.
            const std::string key = path;
            server->route("GET", path, [this, key](const test::RecordedRequest&) { return answer(key); });
        }
        for (const char* path : {"/integrations/solbury/connect", "/integrations/solbury/sync",
                                 "/integrations/solbury/disconnect", "/integrations/solbury/reset"}) {
            const std::string key = path;
            server->route("POST", path, [this, key](const test::RecordedRequest&) { return answer(key); });
        }
        answerWith("/integrations/solbury/status", test::Reply::ok(connectedStatus()));
        answerWith("/integrations/solbury/products", test::Reply::ok(page({product(101, "Riz parfumé")}, false)));
        answerWith("/integrations/solbury/orders", test::Reply::ok(page({order(1234)}, false, 1)));
        // The four commands answer with the connected status, the disconnect included. Replies are
        // independent of one another: a command does not change what the status path returns, so a
        // test that expects a new state scripts that too.
        for (const char* path : {"/integrations/solbury/connect", "/integrations/solbury/sync",
                                 "/integrations/solbury/disconnect", "/integrations/solbury/reset"}) {
            answerWith(path, test::Reply::ok(connectedStatus()));
        }
    }

    void TearDown() override {
        // The screens hold a reference to the controller, so they are deleted before the base
        // class tears it down. At most one of the two is usually set; deleting a null pointer does
        // nothing.
        delete workspace.data();
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    // Replaces the whole session without a new login. The list given is the complete set of
    // permissions, not an addition to the earlier one.
    void setPermissions(nlohmann::json permissions) {
        StoreControllerTestAccess::setSession(
            *controller,
            {{"session_token", "session-1"}, {"employee_id", "employee-1"}, {"permissions", std::move(permissions)}});
    }

    static nlohmann::json connectedStatus() {
        return {{"connected", true},
                {"running", false},
                {"vendor_name", "Awa Market"},
                {"vendor_id", 42},
                {"site_url", "https://awa.solbury.example"},
                {"last_success", "2026-03-05T09:07:00Z"},
                {"products_count", 18},
                {"orders_count", 6},
                {"scopes", {{"customers", true}}},
                {"images", {{"ready", 17}, {"total", 18}, {"errors", 0}}}};
    }
    static nlohmann::json product(int wooId, std::string name) {
        return {{"woo_id", wooId},   {"name", std::move(name)}, {"type", "simple"},
                {"price_xof", 2500}, {"stock_quantity", 7},     {"sku", "RIZ-1"}};
    }
    static nlohmann::json order(int id, std::string status = "processing") {
        return {{"order_id", id},
                {"number", std::to_string(id)},
                {"status", std::move(status)},
                {"total_xof", 12000},
                {"created_at", "2026-03-05T09:07:00Z"},
                {"lines", nlohmann::json::array({{{"name", "Riz"}, {"quantity", 2}, {"total_xof", 5000}}})}};
    }
    // Without a total the key is left out altogether instead of being sent as null.
    static nlohmann::json page(nlohmann::json items, bool hasMore, std::optional<int> total = std::nullopt) {
        nlohmann::json value{{"items", std::move(items)}, {"has_more", hasMore}};
        if (total) {
            value["total"] = *total;
        }
        return value;
    }

    void answerWith(const std::string& path, test::Reply reply) {
        std::lock_guard lock(mutex);
        replies[path] = std::move(reply);
    }
    // Returns a copy made under the lock, so a later answerWith() can't change a reply already
    // handed out. A path without a scripted reply throws.
    test::Reply answer(const std::string& path) {
        std::lock_guard lock(mutex);
        return replies.at(path);
    }

    // Assigning a new host destroys the old one together with the widgets still in it, and the
    // QPointers to those turn null. The layout needs no pointer here: the host owns it and hands
    // it back through layout().
    QWidget& makeHost() {
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        new QVBoxLayout(host.get());
        return *host;
    }
    QvoScreen& openScreen(std::string view = "products", bool choice = true,
                          std::optional<std::int64_t> orderId = std::nullopt) {
        makeHost();
        screen = new QvoScreen(*controller, std::move(view), choice, orderId, host.get(), prompts, timers,
                               QStringLiteral("https://solbury.example"));
        host->layout()->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    QvoWorkspace& openWorkspace(std::optional<std::string> target = std::nullopt,
                                std::optional<std::int64_t> orderId = std::nullopt) {
        makeHost();
        workspace = new QvoWorkspace(*controller, std::move(target), orderId, host.get(), prompts, timers);
        host->layout()->addWidget(workspace);
        host->show();
        settle();
        return *workspace;
    }
    // The screen opened on its own comes first, then the workspace's current section. Null when
    // that section is some other kind of screen.
    QvoScreen* linkScreen() const {
        if (screen) {
            return screen.data();
        }
        return workspace ? qobject_cast<QvoScreen*>(workspace->sectionScreen()) : nullptr;
    }
    // With no link screen there is nothing to wait for, so another section of the workspace counts
    // as settled at once.
    void settle() {
        EXPECT_TRUE(test::waitUntil([this] {
            auto* link = linkScreen();
            return link == nullptr || (!link->loading() && !link->acting());
        }));
        test::spinEventLoop(std::chrono::milliseconds(10));
    }

    // A missing widget is recorded as a failure but still returned as null, so the caller checks
    // before using it.
    template <typename W> W* find(const char* name) const {
        auto* widget = host->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Unlike find(), this and the next two stay silent about a missing widget, which lets a test
    // assert that something is absent.
    bool shown(const char* name) const {
        auto* widget = host->findChild<QWidget*>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisible();
    }
    bool enabled(const char* name) const {
        auto* widget = host->findChild<QWidget*>(QString::fromLatin1(name));
        return widget != nullptr && widget->isEnabled();
    }
    QString text(const char* name) const {
        auto* label = host->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        // A click on a disabled button does nothing in Qt, so the failure is reported here, with
        // the button's name, instead of later as a missing effect.
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle();
    }

    // Compares the full path exactly and returns copies, so the result stays as it was while more
    // requests come in.
    std::vector<test::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }
    void saveShot(QWidget* widget, const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name)));
    }

    // Guards replies, which the test writes and the route handlers read.
    std::mutex mutex;
    std::map<std::string, test::Reply> replies;
    std::shared_ptr<ScriptedLinkPrompts> prompts = std::make_shared<ScriptedLinkPrompts>();
    std::shared_ptr<test::VirtualTimers> timers = std::make_shared<test::VirtualTimers>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoScreen> screen;
    QPointer<QvoWorkspace> workspace;
};

} // namespace tlr
