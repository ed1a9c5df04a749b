// The catalog workspace on the offscreen platform against the fake store server: the gate, the media library
// and product list with their pack and pending cards, the labels of pending operations of every area, writes
// closed while the pending operations are unknown, the row menus, a stale page, the picker, and screenshots in
// French and Arabic.

#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/screens/catalog/product_dialogs.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/finance/qvo_withdraw_dialog.h"
#include "tellaro_app/workspace/qvo_confirm.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <deque>
#include <functional>
#include <mutex>

namespace tlr {
namespace {

using test::RecordedRequest;
using test::Reply;

// This prefix serves both as the start of the fake server's route patterns and as the plain text
// compared with recorded request paths. The bootstrap route lives under /test, so it never enters
// the counts made with this prefix.
const std::string kBase = "/integrations/solbury/workspace";

// Replaces the dialogs with scripted replies. Each confirmation takes the front of answers, and an
// empty queue means refusal, so a test that scripts nothing cannot confirm a delete by accident.
// With answers set to {true}, the first question gets true and a second one gets false. The titles
// stay in asked in the order they were put.
class AnsweringPrompts final : public QvoPrompts {
public:
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override {
        asked.push_back(confirmation.title);
        // The empty case is tested before both front() and pop_front(), since either one on an
        // empty deque is undefined behaviour.
        const bool answer = answers.empty() ? false : answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        co_return answer;
    }
    // Both file choosers answer with no path, as if the user had closed them without choosing.
    QCoro::Task<std::optional<QString>> openFile(QString, QStringList) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> saveFile(QString) override { co_return std::nullopt; }
    std::deque<bool> answers;
    std::vector<QString> asked;
};

// Availability follows the id: odd ids are available and even ones are not. So 31 and 29 offer a
// download and 30 does not, which the library test relies on. The date carries no zone, and that
// test reads it as UTC.
nlohmann::json mediaRow(std::int64_t id, std::string name, std::int64_t size) {
    return {{"id", id},         {"name", name},
            {"filename", name}, {"mime", "image/png"},
            {"size", size},     {"date_gmt", "2026-11-02 08:30:00"},
            {"preview", false}, {"available", id % 2 == 1}};
}

// The id picks the type, odd for variable and even for simple, so 118 is a simple product. The
// status "pause" is the one that turns both publish flags on. The quantity is 12 even when
// manageStock is false, so a row without managed stock shows that the screen ignores the number.
nlohmann::json productRow(std::int64_t id, std::string status, bool manageStock = true) {
    nlohmann::json row{{"id", id},
                       {"title", "Riz parfumé " + std::to_string(id)},
                       {"type", id % 2 ? "variable" : "simple"},
                       {"status", status},
                       {"sku", "RIZ-" + std::to_string(id)},
                       {"manage_stock", manageStock},
                       {"stock_quantity", 12},
                       {"actions", {{"show_publish_button", status == "pause"}, {"can_publish", status == "pause"}}}};
    // A paused row carries a blocked message although can_publish is true; the product list test
    // checks how the menu renders that pair.
    if (status == "pause") {
        row["actions"]["publish_blocked_message"] = "Renouvelez votre pack.";
    }
    return row;
}

// The state decides which buttons the pending card offers: the product list test expects a
// "verified" button for "uncertain" operations but not for "pending" ones. The creation time is
// expected in the label exactly as written here, milliseconds and Z included.
nlohmann::json pendingOperation(const std::string& id, const std::string& action, const std::string& state) {
    return {{"operation_id", id},
            {"action", action},
            {"state", state},
            {"created_at", "2026-12-18T09:15:30.123Z"},
            {"request", {{"name", "riz.png"}}}};
}

class QvoCatalogWorkspaceTest : public test::ControllerTest {
protected:
    // The session, the bootstrap and the routes are all in place before a test calls open(),
    // because the screen starts loading as soon as its gates allow it. The same bootstrap goes
    // into the controller and behind the server's route, so reading it again yields the same
    // capabilities.
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        setPermissions({"devices.pair", "catalog.manage"});
        const nlohmann::json bootstrap{{"shop", {{"name", "Boutique Awa"}}},
                                       {"capabilities", {{"platform_workspace", true}}}};
        StoreControllerTestAccess::setBootstrap(*controller, bootstrap);
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrap));
        server->route("GET", kBase + "/capabilities",
                      Reply::ok({{"scopes", {{"media_read", true}, {"media_write", true}, {"catalog_write", true}}}}));
        // One handler answers both lists and tells them apart by the end of the path. It copies
        // the reply while holding the lock, at the time of the request, so a reply changed with
        // set() is what the next request receives.
        server->route("GET", kBase + "/(media|products)", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            return request.path.ends_with("/media") ? mediaReply : productReply;
        });
        server->route("GET", kBase + "/operations", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return operationsReply;
        });
        // Commands succeed by default; a test that needs a refusal registers this route again with
        // another reply.
        server->route("POST", kBase + "/command", Reply::ok({{"state", "applied"}}));
    }

    // The widgets go before the base class tears down, since the screen holds a reference to the
    // controller. Deleting the screen clears the QPointer and detaches it from the host, so the
    // host does not delete it a second time. Posted deferred deletions are then flushed while the
    // controller still exists, and the language returns to French for the next test.
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    // Replaces the whole session, so the caller passes the complete list of permissions and not
    // just the one to add.
    void setPermissions(nlohmann::json permissions) {
        StoreControllerTestAccess::setSession(
            *controller, {{"session_token", "session-1"}, {"permissions", std::move(permissions)}});
    }
    // Takes the same lock as the route handlers. Call it before open() to shape the first load, or
    // later followed by something that makes the screen read again.
    void set(Reply& target, Reply reply) {
        std::lock_guard lock(mutex);
        target = std::move(reply);
    }

    // Builds the screen in a host of fixed size, which keeps the screenshots comparable, and
    // returns once the first load has settled. The host owns the screen through Qt parenting. Only
    // the picker is given a restriction, here to images.
    QvoCatalogWorkspace& open(bool media, bool picker = false) {
        host = std::make_unique<QWidget>();
        host->resize(980, 760);
        auto* layout = new QVBoxLayout(host.get());
        screen =
            new QvoCatalogWorkspace(*controller, media, picker,
                                    picker ? std::optional<std::string>("image") : std::nullopt, host.get(), prompts);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Waits until three things are quiet together: the list, the running command and the reading
    // of pending operations. Checking only the list would let a test look at buttons whose state
    // still depends on the operations. A screen that no longer exists counts as settled. The short
    // spin at the end delivers events queued by the last reply.
    void settle() {
        EXPECT_TRUE(test::waitUntil([this] {
            return !screen || (!screen->state().loading() && !screen->state().operations().busy() &&
                               !screen->state().operations().operationsLoading());
        }));
        test::spinEventLoop(std::chrono::milliseconds(10));
    }
    // For widgets the test requires: a missing one is recorded as a failure under its name. Where
    // absence is a valid result, use shown(), text() or findChild directly.
    template <typename W> W* find(const char* name) const {
        auto* widget = host->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // A missing widget and a hidden one give the same answer, and a widget inside a hidden parent
    // also counts as not shown.
    bool shown(const char* name) const {
        auto* widget = host->findChild<QWidget*>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisible();
    }
    // A missing label gives a null string, so comparing it with an expected text fails instead of
    // crashing.
    QString text(const char* name) const {
        auto* label = host->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
    std::size_t workspaceCalls() const {
        std::size_t count = 0;
        for (const auto& request : server->requests()) {
            // Searching backwards from position 0 can only match at the very start, which makes
            // this a prefix test.
            count += request.path.rfind(kBase, 0) == 0 ? 1 : 0;
        }
        return count;
    }
    // Looks entries up by object name, not by text, so the lookup holds in either language.
    QAction* action(QMenu& menu, const char* name) const {
        for (QAction* entry : menu.actions()) {
            if (entry->objectName() == QLatin1String(name)) {
                return entry;
            }
        }
        ADD_FAILURE() << name;
        return nullptr;
    }
    // Writes below TLR_BINARY_DIR, or the temporary directory when that is unset. The check is
    // that the image could be saved; its pixels are not compared with a reference.
    void saveShot(const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name)));
    }
    // The language and the direction are separate settings, so both are switched, and the
    // listeners are notified to make the screen take its texts again. French and left to right are
    // restored at the end because the tests compare French texts.
    void inBothLanguages(const QString& name) {
        saveShot(name + QStringLiteral("-fr.png"));
        AppStrings::select(AppLanguage::ar);
        host->setLayoutDirection(Qt::RightToLeft);
        controller->notifyListeners();
        test::spinEventLoop(std::chrono::milliseconds(10));
        saveShot(name + QStringLiteral("-ar.png"));
        AppStrings::select(AppLanguage::fr);
        host->setLayoutDirection(Qt::LeftToRight);
        controller->notifyListeners();
    }

    // Guards the three replies below, which the test changes through set() and the route handlers
    // read.
    std::mutex mutex;
    // The first two sizes sit on either side of the unit boundary: 1,048,576 bytes is exactly 1024
    // × 1024, and the next row has one byte less. The counts agree with each other, 33 used and
    // 167 left out of 200, and next_before repeats the id of the last row.
    Reply mediaReply = Reply::ok({{"items",
                                   {mediaRow(31, "riz-parfume.png", 1'048'576), mediaRow(30, "huile.png", 1'048'575),
                                    mediaRow(29, "catalogue.pdf", 20'480)}},
                                  {"stats", {{"count_all", 33}, {"limit", 200}, {"remaining", 167}}},
                                  {"next_before", "29"}});
    // One row for each of three statuses: published, paused and draft. The pack figures add up: 50
    // allowed less 12 used leaves 38, and 12 used plus 2 paused makes 14 in total.
    Reply productReply = Reply::ok({{"items",
                                     {productRow(120, "publish"), productRow(119, "pause"),
                                      [] {
                                          // Built in a lambda because the delete request has to be
                                          // added to a finished row inside the initializer.
                                          auto row = productRow(118, "draft", false);
                                          row["delete_request"] = {{"status", "pending"}};
                                          return row;
                                      }()}},
                                    {"subscription",
                                     {{"has_module", true},
                                      {"pack_title", "Pack Essentiel"},
                                      {"has_active_pack", true},
                                      {"product_limit", 50},
                                      {"used_products", 12},
                                      {"remaining_products", 38},
                                      {"total_products", 14},
                                      {"paused_products", 2},
                                      {"pack_end_date", "2027-06-30"},
                                      {"counted_statuses", {"publish", "pending"}},
                                      {"can_create_product", true}}}});
    // The empty array is spelled out because empty braces would not produce a JSON array.
    Reply operationsReply = Reply::ok({{"items", nlohmann::json::array()}});
    // Shared between the test and the screens it opens, so answers can still be queued after the
    // screen was built.
    std::shared_ptr<AnsweringPrompts> prompts = std::make_shared<AnsweringPrompts>();
    std::unique_ptr<QWidget> host;
    // Becomes null by itself when the host deletes the screen, which is why settle() and
    // TearDown() can use it without further bookkeeping.
    QPointer<QvoCatalogWorkspace> screen;
};

// A closed gate must also keep the network quiet: besides the message, the test checks that no
// workspace request was sent.
TEST_F(QvoCatalogWorkspaceTest, WithoutCatalogManagementOnlyTheGateShows) {
    setPermissions({"devices.pair"});
    open(true);
    EXPECT_TRUE(shown("qvo-catalog-gate"));
    EXPECT_EQ(text("qvo-catalog-gate"), QStringLiteral("Cette rubrique est réservée à la gestion de la boutique."));
    EXPECT_FALSE(shown("qvo-catalog-list"));
    EXPECT_EQ(workspaceCalls(), 0u);

    // The other gates, in their order; the screen loads as soon as they open.
    setPermissions({"devices.pair", "catalog.manage"});
    // Two gates are closed at once here, the missing capability and the lost server. The server's
    // message is expected first, and the service version appears only once the server is back.
    StoreControllerTestAccess::setBootstrap(*controller, {{"capabilities", {{"platform_workspace", false}}}});
    StoreControllerTestAccess::setServerOk(*controller, false);
    EXPECT_EQ(text("qvo-catalog-gate"), QStringLiteral("Reconnectez le serveur local pour continuer."));
    StoreControllerTestAccess::setServerOk(*controller, true);
    EXPECT_EQ(
        text("qvo-catalog-gate"),
        QStringLiteral("Mettez à jour le service du PC serveur en version 0.22.0, puis reconnectez cette caisse."));
    EXPECT_EQ(workspaceCalls(), 0u);
    // The capability arrives while the screen is already open. The three rows below show that it
    // loads without being built again.
    StoreControllerTestAccess::shellBootstrap(*controller, {{"capabilities", {{"platform_workspace", true}}}});
    settle();
    EXPECT_FALSE(shown("qvo-catalog-gate"));
    EXPECT_EQ(screen->model().rowCount(), 3);
}

TEST_F(QvoCatalogWorkspaceTest, MediaLibraryShowsSizesStatsAndPager) {
    open(true);
    auto& model = screen->model();
    ASSERT_EQ(model.rowCount(), 3);
    // The marketplace's UTC moment shown in the register's zone, as the screens show dates.
    const QString added = QDateTime(QDate(2026, 11, 2), QTime(8, 30), QTimeZone::utc())
                              .toTimeZone(QTimeZone::systemTimeZone())
                              .toString(QStringLiteral("dd/MM/yyyy HH:mm"));
    EXPECT_EQ(model.data(model.index(0), QvoCatalogModel::subtitleRole).toString(),
              QStringLiteral("image/png · 1.0 Mo · ") + added);
    // One byte under the boundary stays in Ko: 1,048,575 / 1024 is 1023.999, which one decimal
    // rounds to 1024.0. The row above, one byte larger, reads 1.0 Mo.
    EXPECT_EQ(model.data(model.index(1), QvoCatalogModel::subtitleRole).toString(),
              QStringLiteral("image/png · 1024.0 Ko · ") + added);
    EXPECT_EQ(text("qvo-catalog-stats"), QStringLiteral("Fichiers : 33 / 200 · Places disponibles : 167"));
    EXPECT_EQ(text("qvo-catalog-page"), QStringLiteral("Page 1"));
    EXPECT_FALSE(find<QPushButton>("qvo-catalog-previous")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("qvo-catalog-next")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("qvo-catalog-add")->isEnabled());
    EXPECT_EQ(find<QComboBox>("qvo-catalog-filter")->itemText(0), QStringLiteral("Tous les fichiers"));

    // Row 1 is id 30, even and therefore not available, so its download is closed. Row 0 is id 31
    // and keeps it open.
    auto menu = screen->rowMenu(model.row(1));
    EXPECT_FALSE(action(*menu, "download")->isEnabled());
    EXPECT_TRUE(action(*screen->rowMenu(model.row(0)), "download")->isEnabled());
    EXPECT_EQ(action(*menu, "delete")->text(), QStringLiteral("Supprimer"));
    inBothLanguages(QStringLiteral("qvo-media-library"));
}

// Mixes operations from two areas: the catalog's own actions are shown by their label, while
// wallet.request falls back to its raw name after "Autre demande". The labels are expected in the
// order the server sent them.
TEST_F(QvoCatalogWorkspaceTest, ProductListWithPackAndPendingCards) {
    set(operationsReply, Reply::ok({{"items",
                                     {pendingOperation("op-1", "product.publish_paused", "uncertain"),
                                      pendingOperation("op-2", "wallet.request", "pending"),
                                      pendingOperation("op-3", "product.delete_request", "uncertain")}}}));
    open(false);
    EXPECT_TRUE(shown("qvo-pack-card"));
    EXPECT_EQ(text("qvo-pack-title"), QStringLiteral("Pack d’abonnement : Pack Essentiel · Actif"));
    ASSERT_TRUE(shown("qvo-pending-card"));
    QStringList labels;
    for (auto* label : host->findChildren<QLabel*>(QStringLiteral("qvo-pending-label"))) {
        labels << label->text();
    }
    EXPECT_EQ(labels, QStringList({QStringLiteral("Publier le produit en pause · 2026-12-18T09:15:30.123Z"),
                                   QStringLiteral("Autre demande : wallet.request · 2026-12-18T09:15:30.123Z"),
                                   QStringLiteral("Demander une suppression · 2026-12-18T09:15:30.123Z")}));
    // All three operations can be checked, but only op-1 and op-3 are uncertain, so there are two
    // "verified" buttons.
    EXPECT_EQ(host->findChildren<QPushButton*>(QStringLiteral("qvo-pending-check")).size(), 3);
    EXPECT_EQ(host->findChildren<QPushButton*>(QStringLiteral("qvo-pending-verified")).size(), 2);

    auto& model = screen->model();
    ASSERT_EQ(model.rowCount(), 3);
    // Row 2 is 118: an even id gives the simple type, unmanaged stock gives "Non quantifié" in
    // spite of the quantity 12, and the delete request adds the third line.
    EXPECT_EQ(model.data(model.index(2), QvoCatalogModel::subtitleRole).toString(),
              QStringLiteral("Produit simple · Brouillon · RIZ-118\nNon quantifié\nDemande de suppression en attente"));
    auto menu = screen->rowMenu(model.row(1));
    QAction* publish = action(*menu, "publish");
    ASSERT_NE(publish, nullptr);
    // The message does not close the action: it stays enabled and the text is offered as its
    // tooltip.
    EXPECT_TRUE(publish->isEnabled());
    EXPECT_EQ(publish->toolTip(), QStringLiteral("Renouvelez votre pack."));
    // Products get a request for deletion here, where the media library's entry with the same
    // object name reads "Supprimer".
    EXPECT_EQ(action(*menu, "delete")->text(), QStringLiteral("Demander une suppression"));
    inBothLanguages(QStringLiteral("qvo-product-list"));
}

// A product's ▼ button opens its menu right under it, the menu's end edge on the button's, in either reading
// direction. Before, the menu opened at the middle of the row, a third of the window away from the button.
TEST_F(QvoCatalogWorkspaceTest, TheRowMenuOpensUnderItsButton) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
        // Set on the application before open(), so that the new widgets and the menu take this
        // direction from the start.
        QApplication::setLayoutDirection(direction);
        open(false);
        // Within the test screen (800 × 600), so that nothing has to push the menu back onto it.
        host->resize(720, 560);
        test::spinEventLoop(std::chrono::milliseconds(20));
        auto* list = find<QListView>("qvo-catalog-list");
        ASSERT_GE(screen->model().rowCount(), 2);
        // The option is filled by hand with the row's rectangle and the list's direction, so the
        // delegate itself says where the button is and the test holds no coordinates of its own.
        QStyleOptionViewItem option;
        option.rect = list->visualRect(screen->model().index(1));
        option.direction = list->layoutDirection();
        const QRect local = QvoCatalogDelegate::trailingButton(option);
        // The rectangle is in viewport coordinates, so the click goes to the viewport and not to
        // the list around it.
        test::mouseClick(list->viewport(), local.center());
        QMenu* menu = nullptr;
        ASSERT_TRUE(test::waitUntil([&] {
            menu = screen->findChild<QMenu*>(QStringLiteral("qvo-row-menu"));
            return menu != nullptr && menu->isVisible();
        }));
        // The menu is a window with a geometry in screen coordinates, so the button's rectangle is
        // mapped to the screen before the two are compared.
        const QRect button(list->viewport()->mapToGlobal(local.topLeft()), local.size());
        const QRect at = menu->geometry();
        // QRect::bottom() is the last row of pixels inside the rectangle, so a menu touching the
        // button already differs by 1. The margin of 4 also leaves room for a thin frame.
        EXPECT_LE(std::abs(at.top() - button.bottom()), 4) << "the menu's top against the button's foot";
        // The end edge is the right one when reading left to right and the left one in the other
        // direction.
        if (direction == Qt::LeftToRight) {
            EXPECT_LE(std::abs(at.right() - button.right()), 4) << "its end edge on the button's";
        } else {
            EXPECT_LE(std::abs(at.left() - button.left()), 4) << "its end edge on the button's";
        }
        menu->close();
        test::spinEventLoop(std::chrono::milliseconds(10));
        // The screen and its host are dropped so that the second pass builds its widgets under the
        // other direction.
        delete screen.data();
        host.reset();
    }
    // The direction belongs to the whole application and TearDown() does not reset it, so it is
    // put back here for the tests that follow.
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Only the reading of operations fails; the product list still loads, so its rows are there while
// every write tested on them is closed.
TEST_F(QvoCatalogWorkspaceTest, WritesStayClosedWhilePendingOperationsAreUnknown) {
    set(operationsReply, Reply::error(503, "qvo_unavailable", "La plateforme ne répond pas."));
    open(false);
    EXPECT_TRUE(shown("qvo-catalog-pending-error"));
    EXPECT_EQ(text("qvo-catalog-pending-error"), QStringLiteral("Demandes à vérifier : La plateforme ne répond pas."));
    EXPECT_FALSE(find<QPushButton>("qvo-catalog-add")->isEnabled());
    auto menu = screen->rowMenu(screen->model().row(1));
    for (const char* name : {"publish", "edit", "delete"}) {
        EXPECT_FALSE(action(*menu, name)->isEnabled()) << name;
    }
    // The silent reload of the foreground does not read them again: writes stay closed.
    screen->state().setActive(false);
    screen->state().setActive(true);
    settle();
    EXPECT_FALSE(find<QPushButton>("qvo-catalog-add")->isEnabled());

    // An operation that fails keeps its banner above the reloaded list.
    set(operationsReply, Reply::ok({{"items", nlohmann::json::array()}}));
    // The explicit refresh, unlike the silent reload, reads the operations again, and the empty
    // list opens the writes.
    find<QToolButton>("qvo-catalog-refresh")->click();
    settle();
    ASSERT_TRUE(find<QPushButton>("qvo-catalog-add")->isEnabled());
    // The refusal comes in the body of a successful reply, so the screen has to look at the state
    // and not just at the HTTP status.
    server->route("POST", kBase + "/command", Reply::ok({{"state", "rejected"}, {"message", "Refus du site."}}));
    // Without this answer the scripted prompt would refuse and the command would not be confirmed.
    prompts->answers = {true};
    action(*screen->rowMenu(screen->model().row(0)), "delete")->trigger();
    settle();
    EXPECT_EQ(text("qvo-catalog-error"), QStringLiteral("Refus du site."));
    EXPECT_EQ(screen->model().rowCount(), 3);
}

TEST_F(QvoCatalogWorkspaceTest, NothingReloadsWhileThePageIsHiddenBehindAnotherOne) {
    // The shell keeps the page alive behind its other pages, as a stack does.
    host = std::make_unique<QWidget>();
    host->resize(980, 760);
    auto* layout = new QVBoxLayout(host.get());
    auto* pages = new QStackedWidget(host.get());
    layout->addWidget(pages);
    // Built by hand instead of through open(), because the screen must be a page of the stack for
    // the stack to hide and show it.
    screen = new QvoCatalogWorkspace(*controller, true, false, std::nullopt, pages, prompts);
    pages->addWidget(screen);
    auto* other = new QLabel(QStringLiteral("Ventes"), pages);
    pages->addWidget(other);
    host->show();
    settle();
    // Compares the whole path, so readings of capabilities and operations do not disturb the count
    // of list loads.
    const auto listCalls = [this] {
        std::size_t n = 0;
        for (const auto& request : server->requests()) {
            n += request.path == kBase + "/media" ? 1 : 0;
        }
        return n;
    };
    // Shown: the silent reload runs.
    const std::size_t first = listCalls();
    screen->state().reloadTick();
    settle();
    // Shows first that a tick does load when the page is visible; otherwise the unchanged count
    // below would prove nothing.
    ASSERT_EQ(listCalls(), first + 1);

    pages->setCurrentWidget(other);
    settle();
    EXPECT_FALSE(screen->state().shown());
    const std::size_t hidden = listCalls();
    // Three minutes of ticks, and a return to the foreground, behind another page: nothing is read.
    for (int i = 0; i < 3; ++i) {
        screen->state().reloadTick();
    }
    screen->state().setActive(false);
    screen->state().setActive(true);
    // The absence of a request cannot be waited for, so the test leaves a fixed 100 ms in which a
    // wrong one would show up.
    test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(listCalls(), hidden) << "no list call while the page is hidden";

    // Back on the page: one silent load at once.
    pages->setCurrentWidget(screen);
    settle();
    // Three ticks and a return to the foreground were missed, yet they add up to a single load.
    EXPECT_EQ(listCalls(), hidden + 1);
    EXPECT_EQ(screen->model().rowCount(), 3);
    // Hidden again with nothing due: showing it reads nothing.
    pages->setCurrentWidget(other);
    pages->setCurrentWidget(screen);
    settle();
    EXPECT_EQ(listCalls(), hidden + 1);
}

// The server does send a row, but flagged stale: the list stays empty, the notice appears and
// adding is closed too.
TEST_F(QvoCatalogWorkspaceTest, AStaleMediaPageShowsNoRows) {
    set(mediaReply, Reply::ok({{"items", {mediaRow(31, "riz.png", 10)}}, {"stale", true}}));
    open(true);
    EXPECT_TRUE(shown("qvo-catalog-stale"));
    EXPECT_TRUE(shown("qvo-catalog-no-results"));
    EXPECT_EQ(text("qvo-catalog-no-results"), QStringLiteral("Aucun résultat."));
    EXPECT_EQ(screen->model().rowCount(), 0);
    EXPECT_FALSE(find<QPushButton>("qvo-catalog-add")->isEnabled());
}

// An uncertain operation is supplied on purpose, so that the missing pending card shows the picker
// leaves it out and not that there was nothing to show.
TEST_F(QvoCatalogWorkspaceTest, ThePickerReturnsTheChosenRow) {
    set(operationsReply, Reply::ok({{"items", {pendingOperation("op-1", "media.delete", "uncertain")}}}));
    open(true, true);
    // Uses findChild directly, since find() would report the expected absence as a failure.
    EXPECT_EQ(host->findChild<QComboBox*>(QStringLiteral("qvo-catalog-filter")), nullptr);
    EXPECT_EQ(host->findChild<QPushButton*>(QStringLiteral("qvo-catalog-add")), nullptr);
    EXPECT_FALSE(shown("qvo-pending-card"));
    int picked = 0;
    QObject::connect(screen.data(), &QvoCatalogWorkspace::picked, host.get(), [&picked] { ++picked; });
    auto* list = find<QListView>("qvo-catalog-list");
    // Emits the list's own signal, which spares the test the platform's rule on single or double
    // clicks. Index 2 is the row with id 29.
    Q_EMIT list->activated(screen->model().index(2));
    EXPECT_EQ(picked, 1);
    ASSERT_TRUE(screen->state().picked());
    EXPECT_EQ((*screen->state().picked())["id"], 29);
    inBothLanguages(QStringLiteral("qvo-media-picker"));

    // In its dialog, a choice closes it with that row.
    QvoMediaPickerDialog dialog(*controller, std::string("image"), host.get(), prompts);
    dialog.show();
    // The dialog has a workspace of its own that loads separately, so its rows are awaited before
    // one is activated.
    ASSERT_TRUE(test::waitUntil([&] { return dialog.workspace().model().rowCount() == 3; }));
    Q_EMIT dialog.workspace()
        .findChild<QListView*>(QStringLiteral("qvo-catalog-list"))
        ->activated(dialog.workspace().model().index(0));
    // The dialog was opened with show() and not exec(), so its outcome is read from result()
    // afterwards.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(dialog.chosen());
    EXPECT_EQ((*dialog.chosen())["id"], 31);
    test::settleEvents();
}

} // namespace
} // namespace tlr

namespace tlr {
namespace {

// Runs the real message box, without the fixture, so it loads the strings itself. Accepting must
// give true and cancelling false.
TEST(QvoWidgetPromptsTest, TheConfirmationAnswersOnlyItsAcceptButton) {
    AppStrings::loadNow();
    QWidget context;
    context.show();
    QvoWidgetPrompts prompts(&context);
    const QvoConfirmation question{QStringLiteral("Supprimer ce fichier ?"), QStringLiteral("riz.png\n"),
                                   QStringLiteral("Le fichier sera supprimé de la médiathèque du site. Un fichier "
                                                  "utilisé par un produit doit d’abord être retiré de ce produit."),
                                   QStringLiteral("Annuler"), QStringLiteral("Confirmer")};
    for (const char* button : {"qvo-confirm-accept", "qvo-confirm-cancel"}) {
        const QString name = QString::fromLatin1(button);
        // Scheduled before the confirmation is awaited, because the test does not get past that
        // wait until a button is clicked. The 20 ms leave the box time to open.
        QTimer::singleShot(20, &context, [&context, name] {
            auto* box = context.findChild<QMessageBox*>(QStringLiteral("qvo-confirm"));
            ASSERT_NE(box, nullptr);
            // Plain text keeps a file name containing markup characters from being rendered as
            // rich text.
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_TRUE(box->text().startsWith(QStringLiteral("riz.png\n")));
            box->findChild<QAbstractButton*>(name)->click();
        });
        const bool answer = test::awaitTask(prompts.confirm(question));
        EXPECT_EQ(answer, name == QStringLiteral("qvo-confirm-accept")) << button;
        test::settleEvents();
    }
}

// One kind of confirmation box: name becomes part of the test's name, box is the object name to
// look for, and ask opens the box over the given widget and completes when it is closed.
struct ConfirmationRow {
    const char* name;
    const char* box;
    std::function<QCoro::Task<bool>(QPointer<QWidget>)> ask;
};

class ConfirmationOverADialog : public ::testing::TestWithParam<ConfirmationRow> {};

// A confirmation opened over a dialog's fields draws its own outline, so that it reads as a box of its own where
// the desktop draws no window frame around it (the withdrawal's, the product editors'). Before, its edge was
// the dialog's own background, and the question seemed written over the fields.
TEST_P(ConfirmationOverADialog, DrawsItsOwnOutline) {
    AppStrings::loadNow();
    QDialog under;
    under.resize(640, 480);
    auto* column = new QVBoxLayout(&under);
    for (int i = 0; i < 4; ++i) {
        column->addWidget(new QLineEdit(&under));
    }
    under.show();
    QWidget* opened = nullptr;
    QImage drawn;
    // The lambda captures locals by reference, which holds because the test waits below for the
    // box to close before it leaves this scope.
    QTimer::singleShot(20, &under, [&] {
        // Searches all top-level windows, so it does not matter which parent each kind of box was
        // given.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == QString::fromLatin1(GetParam().box) && top->isVisible()) {
                opened = top;
            }
        }
        if (opened != nullptr) {
            // The picture is taken before closing, since the box may be destroyed once its
            // question is answered.
            drawn = opened->grab().toImage();
            opened->close();
        }
    });
    (void)test::awaitTask(GetParam().ask(QPointer<QWidget>(&under)));
    // From here on the pointer is only compared with null, because the box itself may already be
    // gone; the checks work on the saved image.
    ASSERT_NE(opened, nullptr) << "no box " << GetParam().box;
    const QColor outline = currentTheme().onSurfaceVariant;
    // Samples the middle of each of the four sides, away from the corners. The coordinates come
    // from the image's own size, and the last pixel is at size - 1.
    for (const QPoint edge : {QPoint(0, drawn.height() / 2), QPoint(drawn.width() - 1, drawn.height() / 2),
                              QPoint(drawn.width() / 2, 0), QPoint(drawn.width() / 2, drawn.height() - 1)}) {
        EXPECT_EQ(drawn.pixelColor(edge).name(), outline.name()) << "edge at " << edge.x() << "," << edge.y();
    }
    // Four pixels below the top edge the colour must differ, otherwise a box filled entirely with
    // the outline colour would pass.
    EXPECT_NE(drawn.pixelColor(drawn.width() / 2, 4).name(), outline.name()) << "the outline only, not a fill";
    test::settleEvents();
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ConfirmationOverADialog,
    ::testing::Values(
        ConfirmationRow{"ProductEditor", "qvo-confirm",
                        [](QPointer<QWidget> under) {
                            QvoConfirmation question{QStringLiteral("Supprimer ce fichier ?"), QString(),
                                                     QStringLiteral("Le fichier sera supprimé de la médiathèque."),
                                                     QStringLiteral("Annuler"), QStringLiteral("Confirmer")};
                            // A coroutine copies its parameters into its own frame, but captures
                            // stay in the lambda object, which is gone once this statement ends.
                            // So the lambda captures nothing and receives the prompts and the
                            // question as arguments, which keeps both alive until the answer
                            // comes.
                            return [](std::shared_ptr<QvoWidgetPrompts> kept,
                                      QvoConfirmation asked) -> QCoro::Task<bool> {
                                const bool yes = co_await kept->confirm(std::move(asked));
                                co_return yes;
                            }(std::make_shared<QvoWidgetPrompts>(under), std::move(question));
                        }},
        ConfirmationRow{"Withdrawal", "qvo-finance-confirm",
                        [](QPointer<QWidget> under) {
                            return qvoFinanceConfirm(under, QStringLiteral("Confirmer la demande de retrait"),
                                                     QString());
                        }},
        ConfirmationRow{"CommunityAndDelivery", "qvo-community-confirm",
                        [](QPointer<QWidget> under) {
                            return qvoConfirmBox(under, QStringLiteral("qvo-community-confirm"),
                                                 QStringLiteral("Supprimer ce fichier ?"));
                        }},
        ConfirmationRow{"RegisterProduct", "product-confirm",
                        [](QPointer<QWidget> under) {
                            // Same arrangement as for the product editor: the dialogs object is
                            // shared into the coroutine's parameters and lives until the box is
                            // answered.
                            return [](std::shared_ptr<ProductDialogs> kept, QPointer<QWidget> at, QString title,
                                      QString text, QString label) -> QCoro::Task<bool> {
                                const bool yes = co_await kept->confirm(at, title, text, label);
                                co_return yes;
                            }(std::make_shared<ProductDialogs>(), under, QStringLiteral("Désactiver le produit"),
                                   QStringLiteral("Le produit ne sera plus vendu."), QStringLiteral("Désactiver"));
                        }}),
    [](const auto& named) { return std::string(named.param.name); });

} // namespace
} // namespace tlr
