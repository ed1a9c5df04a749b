// The marketplace page exactly as the running program has it: the register window paired with the store simulator
// (seen through a tap that records every request), signed in, on its menu shell, whose page 8 is the workspace the
// shell builds. Nothing is injected: no prompts, dialogs, pickers, timers or lifecycle of a test.
// - Every action of a section that needs a dialog (a confirmation, a file or media picker, an editor) is pressed
//   as its user presses it; the dialog must open on screen, and once it is answered the request it guards is sent
//   (or, answered no, is not).
// - A page laid over the window (the messaging, the notifications) stops every screen under it that reads the
//   server by itself: none of its reloads reaches the server while covered, and they come back once uncovered.

#include "app_on_simulator_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/link/qvo_screen.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "test_support/simulator_tap.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>

#include <functional>
#include <set>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class AssembledWorkspaceTest : public AppOnSimulatorTest {
protected:
    void TearDown() override {
        if (tap) {
            tap->release();
        }
        closeOtherWindows();
        AppOnSimulatorTest::TearDown();
        tap.reset();
        simulator.reset();
    }

public:
    // The window on its shell, paired through the tap, on the marketplace page.
    void start(const QStringList& options = {}) {
        simulator = std::make_unique<SimulatorRun>(path("simulator"), options);
        tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator->port());
        shell = openShell(*simulator, QString::fromStdString(tap->url()));
        ASSERT_NE(shell, nullptr);
        auto* entry = shell->findChild<QAbstractButton*>(QStringLiteral("store-nav-8"));
        ASSERT_NE(entry, nullptr);
        entry->click();
        workspace = qobject_cast<QvoWorkspace*>(shell->builtPage(8));
        ASSERT_NE(workspace, nullptr);
        ASSERT_TRUE(workspace->isVisible());
        quiet();
    }

    // Opens a section from the menu, as its user does, and waits until it has read.
    bool openSection(const std::string& key) {
        if (workspace->section()) {
            click(workspace, "qvo-workspace-back");
            quiet();
        }
        const QString name = key == "sync" ? QStringLiteral("qvo-workspace-open-sync")
                                           : QStringLiteral("qvo-feature-") + QString::fromStdString(key);
        auto* row = workspace->findChild<QAbstractButton*>(name);
        if (row == nullptr || !row->isVisible()) {
            return false;
        }
        row->click();
        settled();
        return workspace->section() == key && screen() != nullptr;
    }

    QWidget* screen() const { return workspace ? workspace->sectionScreen() : nullptr; }

    // Until no request has been in flight for a while (a section may read in several rounds).
    void quiet() {
        int calm = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (calm < 5 && std::chrono::steady_clock::now() < deadline) {
            spinEventLoop(25ms);
            calm = tap->inFlight() == 0 ? calm + 1 : 0;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Quiet, and no longer showing a load in progress.
    void settled() {
        quiet();
        (void)waitUntil([this] { return !shows(QStringLiteral("Chargement…")); }, 5s);
        quiet();
    }

    bool shows(const QString& text) const {
        QWidget* shown = screen();
        if (shown == nullptr) {
            return false;
        }
        for (auto* label : shown->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().contains(text)) {
                return true;
            }
        }
        return false;
    }

    // A visible, enabled button of `within` pressed; false when there is none.
    static bool click(QWidget* within, const char* name) {
        auto* button = within == nullptr ? nullptr : within->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (button == nullptr || !button->isVisible() || !button->isEnabled()) {
            return false;
        }
        button->click();
        return true;
    }
    bool click(const char* name) { return click(screen(), name); }

    std::size_t requestsSoFar() const { return tap->requestCount(); }
    std::vector<RecordedRequest> requestsSince(std::size_t mark) const {
        const auto all = tap->requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<SimulatorTap> tap;
    StoreShell* shell = nullptr;
    QPointer<QvoWorkspace> workspace;
};

// ---- What the rows press ----

// A press on the part of a list row that `rect` gives (the whole row when none), as the mouse delivers it.
bool clickRow(QWidget* screen, const char* list, int row,
              std::function<QRect(const QStyleOptionViewItem&)> rect = nullptr) {
    auto* view = screen == nullptr ? nullptr : screen->findChild<QListView*>(QString::fromLatin1(list));
    if (view == nullptr || !view->isVisible() || view->model() == nullptr || view->model()->rowCount() <= row) {
        return false;
    }
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QStyleOptionViewItem option;
    option.rect = view->visualRect(index);
    option.direction = view->layoutDirection();
    const QPoint at = rect ? rect(option).center() : option.rect.center();
    mouseClick(view->viewport(), at);
    return true;
}

bool workspacePost(const RecordedRequest& request) {
    return request.method == "POST" && request.path.rfind("/integrations/solbury/", 0) == 0;
}

bool commandSent(const RecordedRequest& request, const std::string& action) {
    if (request.method != "POST" || request.path != qvo::kCommandPath) {
        return false;
    }
    const json body = json::parse(request.body, nullptr, false);
    return body.is_object() && body.value("action", "") == action;
}

bool linkPost(const RecordedRequest& request, const char* step) {
    return request.method == "POST" && request.path == std::string("/integrations/solbury/") + step;
}

bool workspaceGet(const RecordedRequest& request, const char* resource, bool refreshed) {
    return request.method == "GET" && request.path == std::string("/integrations/solbury/workspace/") + resource &&
           (!refreshed || request.query.find("refresh=1") != std::string::npos);
}

// ---- Actions that need a dialog ----

enum class Answer { accept, cancel, close };

class ActionReachesItsDialog;

struct ActionRow {
    std::string name;
    std::string section;
    // Presses the action as its user does; false when the control is not there or not enabled.
    std::function<bool(ActionReachesItsDialog&)> press;
    Answer answer;
    // The request the answer leads to (or, for a no, the one that must not go), among those sent after the press.
    std::function<bool(const RecordedRequest&)> guarded;
    bool sent;
    // The simulator's start options the row needs.
    QStringList options = {};
    // What the section needs first (a link connected, a request left to check on the site).
    std::function<bool(ActionReachesItsDialog&)> prepare = nullptr;
    // The dialog's own button that says yes, when it is no message box; the one that closes it without a choice,
    // when its window's close does not.
    const char* acceptButton = nullptr;
    const char* dismissButton = nullptr;
    // Answers a dialog that asks for more than yes or no (a file to choose), in place of `answer`.
    std::function<void(ActionReachesItsDialog&, QWidget* dialog)> answerWith = nullptr;
};

std::ostream& operator<<(std::ostream& out, const ActionRow& row) {
    return out << row.name;
}

class ActionReachesItsDialog : public AssembledWorkspaceTest, public ::testing::WithParamInterface<ActionRow> {
public:
    StoreController& controller() { return app->controller(); }
    QString folder(const QString& name) const { return path(name); }
    // What the guarded request must carry, when the answer chose it (a category picked in the dialog).
    std::string carried;
};

bool pressed(ActionReachesItsDialog& test, const char* name) {
    return test.click(name);
}

// The link connected with the demo key, through its own form.
bool linkConnected(ActionReachesItsDialog& test) {
    auto* key = test.screen()->findChild<QLineEdit*>(QStringLiteral("qvo-connection-key"));
    if (key == nullptr) {
        return false;
    }
    key->setText(QString::fromStdString(test.simulator->info().at("solbury_key").get<std::string>()));
    if (!test.click("qvo-connect")) {
        return false;
    }
    return waitUntil(
        [&] {
            auto* reset = test.screen()->findChild<QAbstractButton*>(QStringLiteral("qvo-reset"));
            return reset != nullptr && reset->isVisible() && reset->isEnabled();
        },
        20s);
}

// The pending card's "Résultat vérifié sur le site", once the section lists the request left to check.
bool verifiedShown(ActionReachesItsDialog& test) {
    return waitUntil(
        [&] {
            auto* button = test.screen()->findChild<QAbstractButton*>(QStringLiteral("qvo-manage-verified"));
            return button != nullptr && button->isVisible() && button->isEnabled();
        },
        20s);
}

// A coupon deletion whose outcome the site leaves uncertain (the simulator is told so), sent by the register's
// client behind the screen's back; the screen then lists it on its next read.
bool couponDeletionToCheck(ActionReachesItsDialog& test) {
    auto* manage = qobject_cast<QvoManagementScreen*>(test.screen());
    StoreClient* client = test.controller().client();
    if (manage == nullptr || client == nullptr || manage->coupons().rowCount() == 0) {
        return false;
    }
    const json coupon = manage->coupons().row(0);
    json request = qvoOperation();
    request["coupon_id"] = coupon.at("id");
    request["revision"] = coupon.value("revision", json());
    request["confirm"] = true;
    const json receipt =
        awaitTask(client->post(QString::fromLatin1(qvo::kCommandPath), qvoCommandBody("coupon.delete", request)));
    if (receipt.value("state", "") != "uncertain") {
        return false;
    }
    return test.click("qvo-coupon-refresh") && (test.settled(), verifiedShown(test));
}

// The store settings saved as they opened (a shop whose chat is off opens changed); the site leaves the outcome
// uncertain, and the section opened again lists the request.
bool storeSaveToCheck(ActionReachesItsDialog& test) {
    if (!test.click("qvo-store-save")) {
        return false;
    }
    test.quiet();
    return test.openSection("store") && verifiedShown(test);
}

// The stock lines of the page chosen, so that the publication can be asked for.
bool stockChosen(ActionReachesItsDialog& test) {
    return test.click("qvo-stock-select-all");
}

// A change typed in the first field of the form, unsaved.
bool fieldChanged(ActionReachesItsDialog& test) {
    for (auto* field : test.screen()->findChildren<QLineEdit*>()) {
        if (field->isVisible() && field->isEnabled() && !field->isReadOnly()) {
            typeText(field, QStringLiteral("7"));
            return true;
        }
    }
    return false;
}

// The catalogue's row menu for the first row, and its action `name` chosen.
bool rowMenuAction(ActionReachesItsDialog& test, const char* name) {
    const auto before = test.windows();
    if (!clickRow(test.screen(), "qvo-catalog-list", 0, QvoCatalogDelegate::trailingButton)) {
        return false;
    }
    QMenu* menu = nullptr;
    (void)waitUntil(
        [&] {
            for (QWidget* window : test.windows()) {
                if (!before.contains(window)) {
                    menu = menu != nullptr ? menu : qobject_cast<QMenu*>(window);
                }
            }
            return menu != nullptr;
        },
        5s);
    if (menu == nullptr) {
        return false;
    }
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
        chosen = action->objectName() == QLatin1String(name) && action->isEnabled() ? action : chosen;
    }
    if (chosen != nullptr) {
        chosen->trigger();
    }
    menu->close();
    return chosen != nullptr;
}

// Button `button` of the first card of a community list.
bool communityButton(ActionReachesItsDialog& test, int button, const char* list = "qvo-community-list") {
    auto* view = test.screen()->findChild<QListView*>(QString::fromLatin1(list));
    auto* cards = view == nullptr ? nullptr : qobject_cast<QvoCommunityListModel*>(view->model());
    if (cards == nullptr || cards->rowCount() == 0) {
        return false;
    }
    const QvoCommunityCard card = cards->card(0);
    return clickRow(test.screen(), list, 0, [card, button](const QStyleOptionViewItem& option) {
        return QvoCommunityCardDelegate::buttonRect(option.rect.adjusted(4, 4, -4, -4), card, button,
                                                    option.direction == Qt::RightToLeft);
    });
}

// The yes of a dialog's button box.
void acceptButtons(QWidget* dialog) {
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr) << dialog->metaObject()->className();
    for (QAbstractButton* button : buttons->buttons()) {
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no yes in " << dialog->metaObject()->className();
}

// The first section offered chosen.
void chooseFirstSection(ActionReachesItsDialog&, QWidget* dialog) {
    auto* choice = dialog->findChild<QComboBox*>();
    ASSERT_NE(choice, nullptr);
    ASSERT_GT(choice->count(), 0);
    choice->setCurrentIndex(0);
    acceptButtons(dialog);
}

// A small picture of the test's own folder chosen in the system file dialog.
void pickPicture(ActionReachesItsDialog& test, QWidget* dialog) {
    const QString file = test.folder(QStringLiteral("photo.png"));
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(file));
    auto* files = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(files, nullptr) << dialog->metaObject()->className();
    // Typed in the file name field, as a user may paste a path.
    auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(file);
    auto* buttons = files->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* open = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(open, nullptr);
    open->click();
}

// 09:30 set in the time picker and taken, then the hours saved.
void pickHalfPastNineAndSave(ActionReachesItsDialog& test, QWidget* dialog) {
    const auto boxes = dialog->findChildren<QSpinBox*>();
    ASSERT_EQ(boxes.size(), 2);
    boxes[0]->setValue(9);
    boxes[1]->setValue(30);
    acceptButtons(dialog);
    test.settled();
    ASSERT_TRUE(test.click("qvo-delivery-save")) << "nothing to save after the hour was picked";
}

// In the product editor, another category picked from its list (the editor shows it), then the product saved.
void pickAnotherCategoryAndSave(ActionReachesItsDialog& test, QWidget* editor) {
    QAbstractButton* category = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            category = editor->findChild<QAbstractButton*>(QStringLiteral("qvo-editor-category"));
            return category != nullptr && category->isVisible() && category->isEnabled();
        },
        10s));
    const auto before = test.windows();
    category->click();
    QWidget* picker = test.appeared(before);
    ASSERT_NE(picker, nullptr) << "no category list";
    auto* list = picker->findChild<QListView*>(QStringLiteral("qvo-term-list"));
    ASSERT_NE(list, nullptr);
    int other = -1;
    for (int row = 0; row < list->model()->rowCount() && other < 0; ++row) {
        other = list->model()->index(row, 0).data(Qt::UserRole + 1).toBool() ? -1 : row;
    }
    ASSERT_GE(other, 0) << "no other category to pick";
    const QString name = list->model()->index(other, 0).data().toString();
    ASSERT_TRUE(clickRow(picker, "qvo-term-list", other));
    ASSERT_TRUE(waitUntil(
        [&] {
            category = editor->findChild<QAbstractButton*>(QStringLiteral("qvo-editor-category"));
            return category != nullptr && category->text().endsWith(name);
        },
        5s))
        << "the editor does not show the category picked";
    test.carried = "\"category_id\":";
    ASSERT_TRUE(AssembledWorkspaceTest::click(editor, "qvo-editor-save"));
}

// The first product chosen and sent, then the question that follows said yes to.
void suggestFirstProduct(ActionReachesItsDialog& test, QWidget* dialog) {
    ASSERT_TRUE(clickRow(dialog, "qvo-suggestion-products", 0));
    const auto before = test.windows();
    ASSERT_TRUE(AssembledWorkspaceTest::click(dialog, "qvo-suggestion-send"));
    auto* box = qobject_cast<QMessageBox*>(test.appeared(before));
    ASSERT_NE(box, nullptr) << "no question before sending";
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::AcceptRole) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "the question has no yes";
}

const std::vector<ActionRow>& actionRows() {
    static const std::vector<ActionRow> rows{
        // The management screen: each confirmation its actions need, and its editors.
        {.name = "coupons_delete",
         .section = "coupons",
         .press = [](auto& t) { return clickRow(t.screen(), "qvo-coupon-list", 0, QvoCouponDelegate::deleteButton); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return commandSent(r, "coupon.delete"); },
         .sent = true},
        {.name = "coupons_verified_on_the_site",
         .section = "coupons",
         .press = [](auto& t) { return pressed(t, "qvo-manage-verified"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return r.method == "POST" && r.path == qvo::kResumePath; },
         .sent = true,
         .options = {QStringLiteral("--workspace-receipt"), QStringLiteral("uncertain")},
         .prepare = couponDeletionToCheck},
        {.name = "coupons_create",
         .section = "coupons",
         .press = [](auto& t) { return pressed(t, "qvo-coupon-create"); },
         .answer = Answer::close,
         .guarded = [](const RecordedRequest& r) { return commandSent(r, "coupon.save"); },
         .sent = false},
        {.name = "store_reload_over_changes",
         .section = "store",
         .press = [](auto& t) { return pressed(t, "qvo-store-reload"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return workspaceGet(r, "store-settings", true); },
         .sent = true},
        {.name = "store_verified_on_the_site",
         .section = "store",
         .press = [](auto& t) { return pressed(t, "qvo-manage-verified"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return r.method == "POST" && r.path == qvo::kResumePath; },
         .sent = true,
         .options = {QStringLiteral("--workspace-receipt"), QStringLiteral("uncertain")},
         .prepare = storeSaveToCheck},
        {.name = "store_logo_from_the_media",
         .section = "store",
         .press = [](auto& t) { return pressed(t, "qvo-store-logo-pick"); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        // The link and its import.
        {.name = "sync_clear_and_import_again",
         .section = "sync",
         .press = [](auto& t) { return pressed(t, "qvo-reset"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return linkPost(r, "reset"); },
         .sent = true,
         .prepare = linkConnected},
        {.name = "orders_disconnect_declined",
         .section = "orders",
         .press = [](auto& t) { return pressed(t, "qvo-disconnect"); },
         .answer = Answer::cancel,
         .guarded = [](const RecordedRequest& r) { return linkPost(r, "disconnect"); },
         .sent = false,
         .prepare = linkConnected},
        // The catalogue: the file picker, the row menu's confirmation.
        {.name = "media_add_a_file",
         .section = "media",
         .press = [](auto& t) { return pressed(t, "qvo-catalog-add"); },
         .answer = Answer::accept,
         .guarded = workspacePost,
         .sent = true,
         .answerWith = pickPicture},
        {.name = "products_deletion_request",
         .section = "products",
         .press = [](auto& t) { return rowMenuAction(t, "delete"); },
         .answer = Answer::accept,
         .guarded = workspacePost,
         .sent = true},
        {.name = "products_category_of_a_product",
         .section = "products",
         .press = [](auto& t) { return rowMenuAction(t, "edit"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return commandSent(r, "product.save"); },
         .sent = true,
         .answerWith = pickAnotherCategoryAndSave},
        {.name = "stock_publication",
         .section = "stock",
         .press = [](auto& t) { return pressed(t, "replace-qvo-stock"); },
         .answer = Answer::cancel,
         .guarded =
             [](const RecordedRequest& r) { return r.method == "POST" && r.path.find("/stock") != std::string::npos; },
         .sent = false,
         .prepare = stockChosen,
         .acceptButton = "qvo-stock-confirm-accept"},
        // Delivery: the confirmation over unsaved hours, the editors of a row.
        {.name = "delivery_time_refresh_over_changes",
         .section = "delivery_time",
         .press = [](auto& t) { return pressed(t, "qvo-delivery-refresh"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return workspaceGet(r, "delivery-time", true); },
         .sent = true,
         .prepare =
             [](auto& t) {
                 return pressed(t, "qvo-delivery-sunday-enabled");
             }},
        {.name = "delivery_time_opening_hour",
         .section = "delivery_time",
         .press = [](auto& t) { return pressed(t, "qvo-delivery-monday-open-0"); },
         .answer = Answer::accept,
         .guarded =
             [](const RecordedRequest& r) {
                 return commandSent(r, "delivery.save") && r.body.find("09:30") != std::string::npos;
             },
         .sent = true,
         .answerWith = pickHalfPastNineAndSave},
        {.name = "delivery_partner_open",
         .section = "delivery_partner",
         .press = [](auto& t) { return clickRow(t.screen(), "qvo-delivery-list", 0); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        {.name = "shipping_zone_open",
         .section = "shipping",
         .press = [](auto& t) { return clickRow(t.screen(), "qvo-delivery-list", 0); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        // Finance: the confirmation over unsaved profiles, the withdrawal and the code.
        {.name = "social_refresh_over_changes_declined",
         .section = "social",
         .press = [](auto& t) { return pressed(t, "qvo-finance-refresh"); },
         .answer = Answer::cancel,
         .guarded = [](const RecordedRequest& r) { return workspaceGet(r, "social-profiles", false); },
         .sent = false,
         .prepare = fieldChanged},
        {.name = "wallet_withdrawal",
         .section = "wallet",
         .press = [](auto& t) { return pressed(t, "qvo-wallet-request"); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        {.name = "payment_withdrawal_code",
         .section = "payment",
         .press = [](auto& t) { return pressed(t, "qvo-finance-pin"); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        // Community: the file picker, the detail and suggestion dialogs.
        {.name = "verification_add_documents",
         .section = "verification",
         .press = [](auto& t) { return pressed(t, "qvo-verification-upload-id_card"); },
         .answer = Answer::accept,
         .guarded = workspacePost,
         .sent = true,
         .answerWith = pickPicture},
        {.name = "verification_associate_a_document",
         .section = "verification",
         .press = [](auto& t) { return communityButton(t, 0, "qvo-verification-available"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return workspaceGet(r, "verification-document", false); },
         .sent = true,
         .answerWith = chooseFirstSection},
        {.name = "badges_open",
         .section = "badges",
         .press = [](auto& t) { return clickRow(t.screen(), "qvo-community-list", 0); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        {.name = "followers_suggest_to_all",
         .section = "followers",
         .press = [](auto& t) { return pressed(t, "qvo-followers-suggest-all"); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return commandSent(r, "followers.suggest"); },
         .sent = true,
         .answerWith = suggestFirstProduct},
        {.name = "reviews_report",
         .section = "reviews",
         .press = [](auto& t) { return communityButton(t, 1); },
         .answer = Answer::accept,
         .guarded = [](const RecordedRequest& r) { return commandSent(r, "reviews.report"); },
         .sent = true},
        {.name = "reviews_open",
         .section = "reviews",
         .press = [](auto& t) { return communityButton(t, 0); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        // Subscriptions: the flow of a plan.
        {.name = "subscription_prolong",
         .section = "subscription",
         .press = [](auto& t) { return pressed(t, "subscription-prolong"); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
        {.name = "vendor_subscription_plan",
         .section = "vendor_subscription",
         .press = [](auto& t) { return pressed(t, "subscription-pack-1"); },
         .answer = Answer::close,
         .guarded = workspacePost,
         .sent = false},
    };
    return rows;
}

TEST(AssembledWorkspaceActionList, EverySectionOfTheMenuHasItsRow) {
    std::set<std::string> sections{"sync", qvoStockFeature().key};
    for (const auto& feature : qvoFeatures()) {
        sections.insert(feature.key);
    }
    std::set<std::string> listed;
    std::set<std::string> names;
    for (const auto& row : actionRows()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
        listed.insert(row.section);
    }
    EXPECT_EQ(listed, sections) << "a section of the menu has no action pressed through the shell";
}

// Answers the dialog as its user does: its yes, its no, or its window closed.
void answer(QWidget* dialog, const ActionRow& row) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (row.answer == Answer::close) {
        if (row.dismissButton != nullptr) {
            EXPECT_TRUE(AssembledWorkspaceTest::click(dialog, row.dismissButton)) << row.name;
        } else {
            dialog->close();
        }
        return;
    }
    if (box != nullptr) {
        const auto wanted = row.answer == Answer::accept ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == wanted) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << row.name << ": the message box has no button for that answer";
        return;
    }
    if (row.answer == Answer::accept && row.acceptButton != nullptr) {
        EXPECT_TRUE(AssembledWorkspaceTest::click(dialog, row.acceptButton)) << row.name;
        return;
    }
    auto* plain = qobject_cast<QDialog*>(dialog);
    ASSERT_NE(plain, nullptr) << row.name << ": " << dialog->metaObject()->className() << " is no dialog";
    if (row.answer == Answer::accept) {
        plain->accept();
    } else {
        plain->reject();
    }
}

TEST_P(ActionReachesItsDialog, TheDialogOpensAndItsAnswerDecidesTheRequest) {
    const ActionRow& row = GetParam();
    start(row.options);
    ASSERT_TRUE(openSection(row.section)) << row.section;
    if (row.prepare) {
        ASSERT_TRUE(row.prepare(*this)) << row.name << ": the section is not ready for the action";
        settled();
    }

    const auto before = windows();
    const std::size_t mark = requestsSoFar();
    ASSERT_TRUE(row.press(*this)) << row.name << ": nothing to press";
    QPointer<QWidget> dialog = appeared(before);
    ASSERT_NE(dialog, nullptr) << row.name << ": pressed, and no dialog opened";
    // What the dialog reads as it opens, read before its user answers.
    settled();
    const std::vector<RecordedRequest> beforeAnswer = requestsSince(mark);
    for (const auto& request : beforeAnswer) {
        EXPECT_FALSE(row.guarded(request)) << row.name << " sent " << request.path << " before its answer";
    }

    if (row.answerWith) {
        row.answerWith(*this, dialog);
    } else {
        answer(dialog, row);
    }
    settled();
    std::vector<std::string> guarded;
    for (const auto& request : requestsSince(mark)) {
        if (row.guarded(request)) {
            guarded.push_back(request.method + " " + request.target);
        }
    }
    if (row.sent) {
        EXPECT_FALSE(guarded.empty()) << row.name << ": answered yes, and nothing was sent";
        if (!carried.empty()) {
            bool found = false;
            for (const auto& request : requestsSince(mark)) {
                found = found || (row.guarded(request) && request.body.find(carried) != std::string::npos);
            }
            EXPECT_TRUE(found) << row.name << ": what the answer chose is not in " << ::testing::PrintToString(guarded);
        }
    } else {
        EXPECT_TRUE(guarded.empty()) << row.name << ": answered no, and sent " << ::testing::PrintToString(guarded);
    }
    EXPECT_TRUE(waitUntil([&] { return dialog.isNull() || !dialog->isVisible(); }, 5s))
        << row.name << ": the dialog stayed open once answered";
}

INSTANTIATE_TEST_SUITE_P(Sections, ActionReachesItsDialog, ::testing::ValuesIn(actionRows()),
                         [](const auto& row) { return row.param.name; });

// ---- Screens that read the server by themselves, under a page laid over the window ----

enum class Cover { messaging, notifications };

struct PollingRow {
    std::string name;
    std::string section;
    Cover cover;
    // One beat of the screen's own reload timer, as the timer gives it.
    std::function<void(QWidget* screen)> beat;
    // The reads of that screen.
    std::function<bool(const RecordedRequest&)> reads;
};

std::ostream& operator<<(std::ostream& out, const PollingRow& row) {
    return out << row.name;
}

void catalogBeat(QWidget* screen) {
    if (auto* catalog = qobject_cast<QvoCatalogWorkspace*>(screen)) {
        catalog->state().reloadTick();
    }
}

// Three beats of the link's timer: an idle link is read on every third.
void linkBeats(QWidget* screen) {
    if (auto* link = qobject_cast<QvoScreen*>(screen)) {
        for (int i = 0; i < 3; ++i) {
            link->tick();
        }
    }
}

void reviewsBeat(QWidget* screen) {
    if (auto* community = qobject_cast<QvoCommunityScreen*>(screen)) {
        community->reviewTick();
    }
}

bool readsUnder(const RecordedRequest& request, const char* prefix) {
    return request.method == "GET" && request.path.rfind(prefix, 0) == 0;
}

bool linkRead(const RecordedRequest& request) {
    return request.method == "GET" &&
           (request.path == "/integrations/solbury/status" || request.path == "/integrations/solbury/products" ||
            request.path == "/integrations/solbury/orders");
}

const std::vector<PollingRow>& pollingRows() {
    static const std::vector<PollingRow> rows{
        {"media_under_the_messaging", "media", Cover::messaging, catalogBeat,
         [](const RecordedRequest& r) {
             return readsUnder(r, "/integrations/solbury/workspace/media");
         }},
        {"products_under_the_messaging", "products", Cover::messaging, catalogBeat,
         [](const RecordedRequest& r) {
             return readsUnder(r, "/integrations/solbury/workspace/product");
         }},
        {"sync_under_the_messaging", "sync", Cover::messaging, linkBeats, linkRead},
        {"orders_under_the_notifications", "orders", Cover::notifications, linkBeats, linkRead},
        {"reviews_under_the_messaging", "reviews", Cover::messaging, reviewsBeat,
         [](const RecordedRequest& r) {
             return readsUnder(r, "/integrations/solbury/workspace/reviews");
         }},
    };
    return rows;
}

class PollingUnderACoveringPage : public AssembledWorkspaceTest, public ::testing::WithParamInterface<PollingRow> {
public:
    // The reads of the row's screen among the requests since `mark`.
    std::vector<std::string> readsSince(std::size_t mark) const {
        std::vector<std::string> found;
        for (const auto& request : requestsSince(mark)) {
            if (GetParam().reads(request)) {
                found.push_back(request.method + " " + request.target);
            }
        }
        return found;
    }

    // A beat of the screen's timer, and whatever it sent answered.
    std::vector<std::string> beat() {
        const std::size_t mark = requestsSoFar();
        GetParam().beat(screen());
        spinEventLoop(100ms);
        settled();
        return readsSince(mark);
    }
};

TEST_P(PollingUnderACoveringPage, NothingIsReadWhileCoveredAndTheReloadsComeBackAfter) {
    const PollingRow& row = GetParam();
    start();
    ASSERT_TRUE(openSection(row.section)) << row.section;
    QPointer<QWidget> shown = screen();
    ASSERT_FALSE(beat().empty()) << row.name << ": the screen reads nothing on a beat of its timer";

    if (row.cover == Cover::messaging) {
        app->openMessaging();
    } else {
        app->openNotifications();
    }
    ASSERT_NE(app->pages()->top(), nullptr);
    settled();
    ASSERT_TRUE(shown->isVisible()) << "the page under the cover is still shown: only the cover can stop it";
    ASSERT_TRUE(pageCovered(shown));
    for (int i = 0; i < 3; ++i) {
        const auto reads = beat();
        EXPECT_TRUE(reads.empty()) << row.name << ": read while covered " << ::testing::PrintToString(reads);
    }

    app->pages()->pop();
    settled();
    ASSERT_FALSE(pageCovered(shown));
    ASSERT_EQ(screen(), shown.data());
    EXPECT_FALSE(beat().empty()) << row.name << ": no reload once the cover went";
}

INSTANTIATE_TEST_SUITE_P(Screens, PollingUnderACoveringPage, ::testing::ValuesIn(pollingRows()),
                         [](const auto& row) { return row.param.name; });

} // namespace
} // namespace tlr::test
