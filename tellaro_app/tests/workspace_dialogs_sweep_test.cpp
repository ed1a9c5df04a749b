// The two sweeps over the dialogs and editors the marketplace sections open, against the store simulator seen
// through the tap. Each row opens its dialog the way its section does (the section's own opener, on the data the
// section read), and a dialog that sends only on its user's action is made to act (a save, a code, a withdrawal,
// a payment check); then:
// - closed mid-read: the dialog's reads (or its send) are held, the dialog is closed (and goes, as its window
//   would, also when it refuses to close while busy), the language changes to Arabic, and only then are the
//   answers let go: nothing may be read after free (the sanitizers watch), sent after the close, or shown;
// - wrong-typed answers: each member of each answer the dialog read, down to two levels, is replaced by a value
//   of another JSON type and the dialog opened again (and made to act again); nothing may escape into the event
//   loop (the test application's net fails the test), the dialog refuses some of them with its error state (the
//   format failure; for a command's receipt, the outcome left to check), and it reads its valid answers
//   afterwards.
// The rows come from the table below; a check compares the table with every dialog class of the marketplace page,
// so that a dialog added later without its row (or a reason why it reads nothing) fails.

#include "workspace_sweep_fixture.h"

#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/delivery/locations_dialog.h"
#include "tellaro_app/workspace/delivery/method_dialog.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_screen.h"
#include "tellaro_app/workspace/delivery/remote_delivery_dialog.h"
#include "tellaro_app/workspace/delivery/shipping_zone.h"
#include "tellaro_app/workspace/finance/qvo_finance_screen.h"
#include "tellaro_app/workspace/finance/qvo_payment_dialog.h"
#include "tellaro_app/workspace/finance/qvo_subscription_flow.h"
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "tellaro_app/workspace/management/qvo_coupon_editor.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"
#include "tlr_domain/std_regex.h"

#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace tlr::test {
namespace {

using nlohmann::json;

class DialogSweepTest;

// One dialog row: the section it is opened from, the classes it opens, and its opener.
struct DialogRow {
    std::string name;
    std::string section;
    std::vector<std::string> classes;
    // Opens what the dialog is opened from, once per test (another dialog); none when the section opens it.
    std::function<bool(DialogSweepTest&)> before = nullptr;
    // Starts the opening; the dialog is the window that appears.
    std::function<void(DialogSweepTest&)> open;
    // What its user does once it shows, to make it read or send (a button, a choice, a typed code); none when it
    // reads as it opens.
    std::function<void(DialogSweepTest&, QWidget* dialog)> then = nullptr;
    // The answers that are the dialog's reads (for a dialog that sends on its user's action, that send).
    std::function<bool(const RecordedRequest&)> reads = workspaceRead;
    // The dialog inside the window that appeared, when it is not that window itself; none while it is not there.
    std::function<QWidget*(QWidget* window)> dialogIn = nullptr;
    // Closes it as its user does (default: the window's own close).
    std::function<void(DialogSweepTest&, QWidget* dialog)> close = nullptr;
    // Whether it shows that it refused an answer (default: the format failures, in the dialog).
    std::function<bool(DialogSweepTest&, QWidget* dialog)> refuses = nullptr;
    // Its action changes what the next case would meet (a withdrawal lowers the balance): each wrong-typed case
    // then runs on a shop of its own.
    bool freshShopPerCase = false;
    // The simulator's start options the row needs.
    QStringList simulatorOptions = {};
    // The reads answer its user's action (a send, a check), so every case asks again.
    bool sends = false;
};

std::ostream& operator<<(std::ostream& out, const DialogRow& row) {
    return out << row.name;
}

class DialogSweepTest : public WorkspaceSweepTest, public ::testing::WithParamInterface<DialogRow> {
public:
    using WorkspaceSweepTest::controller;
    using WorkspaceSweepTest::quiet;
    using WorkspaceSweepTest::settled;
    using WorkspaceSweepTest::shows;
    using WorkspaceSweepTest::showsMalformed;
    using WorkspaceSweepTest::tap;
    using WorkspaceSweepTest::workspace;

    template <typename T> T* screen() const { return qobject_cast<T*>(workspace->sectionScreen()); }

    // The visible windows other than the host.
    std::set<QWidget*> windows() const { return visibleWindows(); }

    // The window that appeared since `before` (the newest), none after `limit`.
    QWidget* appeared(const std::set<QWidget*>& before, std::chrono::milliseconds limit = 10s) const {
        QWidget* found = nullptr;
        (void)waitUntil(
            [&] {
                for (QWidget* window : visibleWindows()) {
                    if (!before.contains(window)) {
                        found = window;
                    }
                }
                return found != nullptr;
            },
            limit);
        return found;
    }

    bool dialogShows(QWidget* dialog, const QString& text) const {
        if (dialog == nullptr) {
            return false;
        }
        for (auto* label : dialog->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().contains(text)) {
                return true;
            }
        }
        return false;
    }
    bool dialogRefuses(QWidget* dialog) const {
        return dialogShows(dialog, kMalformed) || dialogShows(dialog, kCommunityInvalid) ||
               dialogShows(dialog, kDeliveryInvalid);
    }

    // Until the network is calm and the dialog no longer shows it loading.
    void dialogSettled(const QPointer<QWidget>& dialog) {
        quiet();
        (void)waitUntil([&] { return !dialog || !dialogShows(dialog, kLoading); }, 5s);
        quiet();
    }

    // Opens the section and waits until it has read.
    bool openSection(const std::string& key) {
        workspace->setSection(key);
        settled();
        return workspace->sectionScreen() != nullptr;
    }

    // Closed as its user closes it; a dialog still there afterwards goes as its window would. Whether it went by
    // itself is what the row returns.
    bool closeDialog(QPointer<QWidget>& dialog) {
        if (!dialog) {
            return true;
        }
        dialog->close();
        spinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const bool went = dialog.isNull();
        delete dialog.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return went;
    }

    void toLanguage(AppLanguage language) {
        AppStrings::select(language);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            QEvent change(QEvent::LanguageChange);
            QApplication::sendEvent(window, &change);
        }
    }

    // The first row of a section's list model (delivery cities or zones, community rows).
    template <typename Model> std::optional<json> firstRow(QAbstractItemModel* model) const {
        auto* rows = qobject_cast<Model*>(model);
        if (rows == nullptr || rows->rows().empty()) {
            return std::nullopt;
        }
        return rows->rows().front();
    }

    // Opens the row's dialog and makes it read: the dialog, none when none appeared.
    QPointer<QWidget> openRow(const DialogRow& row) {
        // What a closed dialog left its section doing (a reload) ends first, as its user would wait for it.
        settled();
        const auto before = windows();
        row.open(*this);
        rowWindow = appeared(before);
        QPointer<QWidget> dialog = rowWindow && row.dialogIn ? row.dialogIn(rowWindow) : rowWindow.data();
        rowOpened = dialog != nullptr;
        if (dialog && row.then) {
            spinEventLoop(20ms);
            row.then(*this, dialog);
        }
        return dialog;
    }

    // Closed as its user closes it, then gone with its window as the window would go: whether the dialog went by
    // itself.
    bool closeRow(const DialogRow& row, QPointer<QWidget>& dialog) {
        bool went = true;
        if (dialog && row.close) {
            row.close(*this, dialog);
            spinEventLoop(20ms);
            went = dialog.isNull();
        }
        went = closeDialog(dialog) && went;
        closeDialog(rowWindow);
        return went;
    }

    bool refused(const DialogRow& row, QWidget* dialog) {
        return row.refuses ? row.refuses(*this, dialog) : dialogRefuses(dialog);
    }

    // The register, its section and what the dialog opens from, again on a new shop of the simulator.
    bool freshShop(const DialogRow& row) {
        closeDialog(parentDialog);
        ownPage.reset();
        tap->release();
        delete workspace.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        closeController();
        tap.reset();
        simulator.reset();
        QDir(supportPath()).removeRecursively();
        QDir().mkpath(supportPath());
        storage = std::make_shared<FakeSecureStorage>();
        start();
        return !::testing::Test::HasFatalFailure() && openSection(row.section) && (!row.before || row.before(*this));
    }

    // The demo shop's withdrawal code.
    QString withdrawalCode() const {
        return QString::fromStdString(simulator->info().at("finance_demo").at("withdraw_pin").get<std::string>());
    }

    // What the row's `before` opened, kept open for the whole test.
    QPointer<QWidget> parentDialog;
    // The window the row's dialog appeared in, and whether the dialog was there before its user acted (a dialog
    // may close by itself once its action ended).
    QPointer<QWidget> rowWindow;
    bool rowOpened = false;
    // The product the product editor's row edits.
    std::optional<std::int64_t> product;
    // A page the row opens its dialog from, made by the row itself (see the payment window's row), and the
    // order it pays.
    std::unique_ptr<QWidget> ownPage;
    std::optional<std::int64_t> unpaidOrder;

protected:
    void TearDown() override {
        if (tap) {
            tap->release();
        }
        closeDialog(parentDialog);
        ownPage.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WorkspaceSweepTest::TearDown();
    }
};

// ---- Openers ----

void openCouponEditor(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoManagementScreen>()) {
        (void)screen->_editCoupon(std::nullopt);
    }
}

bool couponEditorOpen(DialogSweepTest& test) {
    const auto before = test.windows();
    openCouponEditor(test);
    test.parentDialog = test.appeared(before);
    if (!test.parentDialog) {
        return false;
    }
    test.dialogSettled(test.parentDialog);
    return qobject_cast<_CouponEditor*>(test.parentDialog.data()) != nullptr;
}

void openProductChooser(DialogSweepTest& test) {
    if (auto* editor = qobject_cast<_CouponEditor*>(test.parentDialog.data())) {
        (void)editor->_select("product_ids", "Produits", false);
    }
}

void openDeliveryRow(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoDeliveryScreen>(); screen && screen->list()) {
        if (const auto row = test.firstRow<QvoDeliveryRowsModel>(screen->list()->model())) {
            (void)screen->open(*row);
        }
    }
}

bool shippingZoneOpen(DialogSweepTest& test) {
    const auto before = test.windows();
    openDeliveryRow(test);
    test.parentDialog = test.appeared(before);
    if (!test.parentDialog) {
        return false;
    }
    test.dialogSettled(test.parentDialog);
    auto* dialog = qobject_cast<_RemoteDeliveryDialog*>(test.parentDialog.data());
    return dialog != nullptr && dialog->zone() != nullptr;
}

void openLocations(DialogSweepTest& test) {
    if (auto* dialog = qobject_cast<_RemoteDeliveryDialog*>(test.parentDialog.data()); dialog && dialog->zone()) {
        (void)dialog->zone()->locations();
    }
}

// The regions of a country, asked for once "Ville / région" is the destination type.
void readRegions(DialogSweepTest&, QWidget* dialog) {
    if (auto* locations = qobject_cast<_LocationsDialog*>(dialog)) {
        locations->setType("state");
        (void)locations->countryStates("CI");
    }
}

void openReview(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoCommunityScreen>(); screen && screen->model()) {
        if (!screen->model()->rows().empty()) {
            (void)screen->openReview(screen->model()->rows().front());
        }
    }
}

void readHistory(DialogSweepTest&, QWidget* dialog) {
    if (auto* button = dialog->findChild<QPushButton*>(QStringLiteral("qvo-review-history"))) {
        button->click();
    }
}

void openSuggestion(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoCommunityScreen>()) {
        (void)screen->suggest(true);
    }
}

// The first document of the verification form.
std::optional<std::int64_t> firstDocument(const json& value) {
    if (value.is_object()) {
        for (const char* key : {"document_id", "documentId"}) {
            if (value.contains(key) && value.at(key).is_number_integer()) {
                return value.at(key).get<std::int64_t>();
            }
        }
        for (const auto& [key, member] : value.items()) {
            const bool documents = key.find("document") != std::string::npos ||
                                   key.find("attachment") != std::string::npos || key == "available";
            if (documents && member.is_array()) {
                for (const json& document : member) {
                    if (document.is_object() && document.contains("id") && document.at("id").is_number_integer()) {
                        return document.at("id").get<std::int64_t>();
                    }
                }
            }
            if (auto found = firstDocument(member)) {
                return found;
            }
        }
    } else if (value.is_array()) {
        for (const json& element : value) {
            if (auto found = firstDocument(element)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

void openDocument(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoCommunityScreen>(); screen && screen->data()) {
        if (const auto id = firstDocument(*screen->data())) {
            (void)screen->openDocument(*id);
        }
    }
}

// As the product editor's seam opens the media library to pick a picture.
void openMediaPicker(DialogSweepTest& test) {
    if (QWidget* screen = test.workspace->sectionScreen()) {
        (void)_pickMedia(screen, test.controller.get(), "image");
    }
}

// A plan's "Détails de la formule" on the plans page of the subscription section.
QPushButton* planButton(QWidget* screen) {
    if (screen != nullptr) {
        for (auto* button : screen->findChildren<QPushButton*>()) {
            if (button->objectName().startsWith(QStringLiteral("subscription-pack-")) && button->isEnabled()) {
                return button;
            }
        }
    }
    return nullptr;
}

bool plansShown(DialogSweepTest& test) {
    auto* screen = test.screen<QvoSubscriptionScreen>();
    if (screen != nullptr && planButton(screen) == nullptr) {
        if (auto* plans = screen->findChild<QPushButton*>(QStringLiteral("subscription-see-packs"))) {
            plans->click();
        }
        (void)waitUntil([&] { return planButton(screen) != nullptr; }, 15s);
        test.settled();
    }
    return planButton(screen) != nullptr;
}

void openPlan(DialogSweepTest& test) {
    auto* screen = test.screen<QvoSubscriptionScreen>();
    (void)waitUntil([&] { return planButton(screen) != nullptr; }, 10s);
    if (QPushButton* button = planButton(screen)) {
        button->click();
    }
}

// ---- Dialogs that send on their user's action ----

bool workspacePost(const RecordedRequest& request, const char* resource) {
    return request.method == "POST" && request.path == std::string("/integrations/solbury/workspace/") + resource;
}

bool commandSent(const RecordedRequest& request) {
    return workspacePost(request, "command");
}

void typeInto(QWidget* dialog, const char* name, const QString& text) {
    if (auto* field = dialog->findChild<QLineEdit*>(QString::fromLatin1(name))) {
        field->setText(text);
    }
}

void click(QWidget* dialog, const char* name) {
    if (auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(name)); button && button->isEnabled()) {
        button->click();
    }
}

// A refusal shown by the section behind the dialog (a dialog that closes once its action ended leaves the
// outcome to its section), in `texts` or as the format failure.
bool sectionShows(DialogSweepTest& test, std::initializer_list<const char*> texts) {
    if (test.showsMalformed()) {
        return true;
    }
    for (const char* text : texts) {
        if (test.shows(QString::fromUtf8(text))) {
            return true;
        }
    }
    return false;
}

// The product editor on the newest published simple product of the list (the one the demo shop describes in
// full), saved as it opened: the same product each time (a save submits it for review, so it is published no
// longer).
void openProductEditor(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoCatalogWorkspace>()) {
        std::optional<json> chosen;
        for (const json& row : screen->state().items()) {
            const std::int64_t id = row.value("id", std::int64_t{0});
            if (test.product ? id == *test.product
                             : row.value("type", "") == "simple" && row.value("status", "") == "publish" &&
                                   row.value("delete_request", json::object()).empty() &&
                                   (!chosen || id > chosen->value("id", std::int64_t{0}))) {
                chosen = row;
            }
        }
        if (chosen) {
            test.product = chosen->value("id", std::int64_t{0});
            screen->state().editRow(*chosen);
        }
    }
}

void saveProduct(DialogSweepTest&, QWidget* dialog) {
    (void)waitUntil([&] { return dialog->findChild<QPushButton*>(QStringLiteral("qvo-editor-save")) != nullptr; }, 5s);
    click(dialog, "qvo-editor-save");
}

bool productEditorRefuses(DialogSweepTest& test, QWidget* dialog) {
    return test.dialogRefuses(dialog) ||
           test.dialogShows(dialog, QStringLiteral("Résultat à vérifier dans les demandes en attente."));
}

// The withdrawal code changed to itself: the same code each time, whatever the case.
void openPin(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoFinanceScreen>()) {
        screen->pin();
    }
}

void savePin(DialogSweepTest& test, QWidget* dialog) {
    const QString code = test.withdrawalCode();
    for (const char* field : {"qvo-pin-current", "qvo-pin-new", "qvo-pin-confirmation"}) {
        typeInto(dialog, field, code);
    }
    click(dialog, "qvo-pin-submit");
}

// The smallest withdrawal the wallet allows, confirmed.
void openWithdraw(DialogSweepTest& test) {
    if (auto* screen = test.screen<QvoFinanceScreen>()) {
        screen->withdraw();
    }
}

void requestWithdrawal(DialogSweepTest& test, QWidget* dialog) {
    typeInto(dialog, "qvo-withdraw-amount", QStringLiteral("5000"));
    typeInto(dialog, "qvo-withdraw-code", test.withdrawalCode());
    const auto before = test.windows();
    click(dialog, "qvo-withdraw-send");
    if (QWidget* confirm = test.appeared(before, 5s)) {
        click(confirm, "qvo-finance-confirm-accept");
    }
}

bool withdrawalRefused(DialogSweepTest& test, QWidget* dialog) {
    return test.dialogRefuses(dialog) || sectionShows(test, {"Résultat à vérifier dans les demandes en attente."});
}

// The first flat rate of the zone, saved unchanged: the zone is the same afterwards.
void openMethod(DialogSweepTest& test) {
    if (auto* dialog = qobject_cast<_RemoteDeliveryDialog*>(test.parentDialog.data()); dialog && dialog->zone()) {
        _ShippingZone* zone = dialog->zone();
        if (const auto method = test.firstRow<QvoDeliveryRowsModel>(zone->methodsList()->model())) {
            (void)zone->method(*method);
        }
    }
}

void saveMethod(DialogSweepTest&, QWidget* dialog) {
    click(dialog, "qvo-method-save");
}

bool methodRefuses(DialogSweepTest& test, QWidget* dialog) {
    return test.dialogRefuses(dialog) ||
           test.dialogShows(dialog, QStringLiteral("Résultat à vérifier dans les demandes en attente."));
}

// A web platform that is not there: the payment window then shows its start failure in place of the page and
// asks the status on its buttons as it would beside the page.
class MissingWebView final : public WebViewRuntime {
public:
    std::optional<QString> version() const override { return std::nullopt; }
    std::unique_ptr<PaymentWebView> create(const QString&, PaymentWebView::Events, QWidget*) override {
        return nullptr;
    }
};

// The subscription page on that platform (the section's own would start the real web view), with a paid plan's
// unpaid order made through its flow once: each opening pays it again, which leaves it as it was.
QvoSubscriptionScreen* paymentPage(DialogSweepTest& test) {
    return dynamic_cast<QvoSubscriptionScreen*>(test.ownPage.get());
}

QvoSubscriptionFlow* flowOf(DialogSweepTest& test, std::optional<std::int64_t> order,
                            std::optional<std::int64_t> pack) {
    QvoSubscriptionScreen* page = paymentPage(test);
    if (page == nullptr) {
        return nullptr;
    }
    // The page opens no flow while it reloads after the last one.
    (void)waitUntil([&] { return !page->busy() && !page->loading(); }, 20s);
    const auto before = test.windows();
    page->openFlow(order, pack);
    auto* flow = qobject_cast<QvoSubscriptionFlow*>(test.appeared(before));
    if (flow != nullptr) {
        (void)waitUntil([&] { return !flow->busy() && flow->stage() != QStringLiteral("loading"); }, 20s);
    }
    return flow;
}

bool paymentPageOpen(DialogSweepTest& test) {
    QvoSubscriptionScreenServices services;
    services.payment.runtime = std::make_shared<MissingWebView>();
    test.ownPage = std::make_unique<QvoSubscriptionScreen>(*test.controller, false, services);
    test.ownPage->resize(1000, 800);
    test.ownPage->show();
    auto* page = paymentPage(test);
    if (!waitUntil([&] { return !page->loading(); }, 20s) || page->error()) {
        return false;
    }
    test.unpaidOrder.reset();
    QPointer<QvoSubscriptionFlow> flow = flowOf(test, std::nullopt, 1);
    if (!flow) {
        return false;
    }
    awaitTask(flow->prepare());
    if (flow && flow->stage() == QStringLiteral("prepare")) {
        test.tap->clearAnswers();
        awaitTask(flow->create());
    }
    if (flow && flow->stage() == QStringLiteral("order")) {
        for (const auto& answer : test.tap->answers()) {
            const json& made = answer.data.is_object() ? answer.data.value("data", json()) : json();
            if (answer.method == "POST" && made.is_object() && made.contains("order_id")) {
                test.unpaidOrder = made.at("order_id").get<std::int64_t>();
            }
        }
    }
    if (flow) {
        flow->close();
    }
    test.quiet();
    return test.unpaidOrder.has_value();
}

void openPayment(DialogSweepTest& test) {
    if (!test.unpaidOrder) {
        return;
    }
    QPointer<QvoSubscriptionFlow> flow = flowOf(test, test.unpaidOrder, std::nullopt);
    if (flow && flow->stage() == QStringLiteral("order")) {
        awaitTask(flow->act());
    }
}

QWidget* paymentWindowIn(QWidget* window) {
    auto* flow = qobject_cast<QvoSubscriptionFlow*>(window);
    return flow != nullptr ? flow->paymentWindow() : nullptr;
}

void checkPayment(DialogSweepTest&, QWidget* dialog) {
    click(dialog, "qvo-payment-check");
}

// "Fermer" asks the status once more; the window goes once it has the answer (at once when that is not held).
void closePayment(DialogSweepTest& test, QWidget* dialog) {
    QPointer<QWidget> window(dialog);
    click(dialog, "qvo-payment-close");
    (void)waitUntil([&] { return !window || test.tap->holding() > 0; }, 10s);
}

bool paymentRefuses(DialogSweepTest& test, QWidget* dialog) {
    return test.dialogRefuses(dialog) ||
           test.dialogShows(dialog, QStringLiteral("La vérification est momentanément impossible. La facture reste en "
                                                   "attente de confirmation."));
}

bool paymentStatusRead(const RecordedRequest& request) {
    return workspaceRead(request) && request.path.ends_with("/subscription-payment-status");
}

// Every dialog of the marketplace page that reads the store server, one row each.
const std::vector<DialogRow>& dialogRows() {
    static const std::vector<DialogRow> rows{
        {"coupon_editor", "coupons", {"_CouponEditor"}, nullptr, openCouponEditor},
        {"coupon_product_chooser",
         "coupons",
         {"_SelectionDialog"},
         couponEditorOpen,
         openProductChooser,
         nullptr,
         [](const RecordedRequest& request) {
             return workspaceRead(request) && request.path.find("coupon-products") != std::string::npos;
         }},
        {"partner_dialog", "delivery_partner", {"_RemoteDeliveryDialog"}, nullptr, openDeliveryRow},
        {"shipping_zone_dialog", "shipping", {"_RemoteDeliveryDialog"}, nullptr, openDeliveryRow},
        {"shipping_locations", "shipping", {"_LocationsDialog"}, shippingZoneOpen, openLocations, readRegions},
        {"review_dialog", "reviews", {"QvoReviewDialog"}, nullptr, openReview, readHistory},
        {"suggestion_dialog", "followers", {"QvoSuggestionDialog"}, nullptr, openSuggestion},
        {"document_dialog", "verification", {"QvoDocumentDialog"}, nullptr, openDocument},
        {"subscription_flow", "subscription", {"QvoSubscriptionFlow"}, plansShown, openPlan},
        // Only the library's reads are the picker's: the products page under it goes on fetching its own
        // thumbnails, on a loaded machine after the picker has closed.
        {"media_picker",
         "products",
         {},
         nullptr,
         openMediaPicker,
         nullptr,
         [](const RecordedRequest& request) {
             return workspaceRead(request) && request.path.find("/workspace/media") != std::string::npos;
         }},
        {.name = "product_editor",
         .section = "products",
         .classes = {"QvoProductEditor"},
         .open = openProductEditor,
         .then = saveProduct,
         .reads = commandSent,
         .refuses = productEditorRefuses,
         .sends = true},
        {.name = "pin_dialog",
         .section = "payment",
         .classes = {"QvoPinDialog"},
         .open = openPin,
         .then = savePin,
         .reads = [](const RecordedRequest& request) { return workspacePost(request, "payment-pin"); },
         .sends = true},
        {.name = "withdraw_dialog",
         .section = "wallet",
         .classes = {"QvoWithdrawDialog"},
         .open = openWithdraw,
         .then = requestWithdrawal,
         .reads = commandSent,
         .refuses = withdrawalRefused,
         .freshShopPerCase = true,
         .sends = true},
        {.name = "method_dialog",
         .section = "shipping",
         .classes = {"_MethodDialog"},
         .before = shippingZoneOpen,
         .open = openMethod,
         .then = saveMethod,
         .reads = commandSent,
         .refuses = methodRefuses,
         .sends = true},
        {.name = "payment_dialog",
         .section = "subscription",
         .classes = {"QvoPaymentDialog"},
         .before = paymentPageOpen,
         .open = openPayment,
         .then = checkPayment,
         .reads = paymentStatusRead,
         .dialogIn = paymentWindowIn,
         .close = closePayment,
         .refuses = paymentRefuses,
         // The shop's site is the one whose orders the demo platform takes to a payment page.
         .simulatorOptions = {QStringLiteral("--shop-site")},
         .sends = true},
    };
    return rows;
}

// The dialog classes of the marketplace page that read nothing from the store server, each with the reason.
const std::map<std::string, std::string>& dialogsReadingNothing() {
    static const std::map<std::string, std::string> reasons{
        {"_DeliveryDialog", "the base of the delivery editors (each has its row)"},
        {"_TermPicker", "chooses among the terms the product editor hands it"},
        {"QvoFinanceConfirmDialog", "a question with two buttons"},
        {"QvoWalletDetails", "shows the wallet row it is given"},
        {"QvoStockConfirmDialog", "a question over the stock lines it is given"},
        {"QvoImageZoomDialog", "decodes the picture bytes it is given"},
        {"QvoBadgeDialog", "shows the badge its list read, its logo from the list's picture store (the badges "
                           "section's sweep holds and rewrites those reads)"},
        {"QvoMediaPickerDialog", "the media library as a dialog of its own, which no section opens (the product "
                                 "editor's picker is the media_picker row)"},
    };
    return reasons;
}

// The classes of the page's dialogs: every class of the marketplace sources deriving from QDialog (directly or
// through another of them), and every widget class named a dialog.
std::set<std::string> dialogClassesInSources() {
    const char* root = std::getenv("TLR_SOURCE_DIR");
    std::set<std::string> found;
    if (root == nullptr) {
        return found;
    }
    const std::regex declaration(R"(class\s+(\w+)\s*(?:final\s*)?:\s*public\s+(\w+))");
    std::map<std::string, std::string> bases;
    for (const char* folder : {"tellaro_app/include/tellaro_app/workspace", "tellaro_app/src/workspace"}) {
        const std::filesystem::path base = std::filesystem::path(root) / folder;
        if (!std::filesystem::is_directory(base)) {
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) {
                continue;
            }
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it) {
                bases[(*it)[1]] = (*it)[2];
            }
        }
    }
    for (const auto& [name, base] : bases) {
        std::string at = name;
        for (int depth = 0; depth < 8 && bases.contains(at); ++depth) {
            at = bases.at(at);
        }
        const bool named = name.size() > 6 && name.ends_with("Dialog");
        if (at == "QDialog" || named) {
            found.insert(name);
        }
    }
    return found;
}

TEST(WorkspaceDialogSweepList, NamesEveryDialogOfTheMarketplacePage) {
    const auto inSources = dialogClassesInSources();
    ASSERT_FALSE(inSources.empty()) << "no dialog class found under TLR_SOURCE_DIR";
    std::set<std::string> listed;
    std::set<std::string> names;
    for (const auto& row : dialogRows()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
        EXPECT_TRUE(QvoWorkspace::sectionTitle(row.section).has_value()) << row.name << ": " << row.section;
        listed.insert(row.classes.begin(), row.classes.end());
    }
    for (const auto& [name, reason] : dialogsReadingNothing()) {
        EXPECT_FALSE(listed.contains(name)) << name << " has a row and a reason to have none";
        listed.insert(name);
    }
    EXPECT_EQ(listed, inSources) << "the dialog sweeps' table and the marketplace page's dialogs differ";
}

// ---- Closed mid-read ----

class DialogClosedMidRead : public DialogSweepTest {};

TEST_P(DialogClosedMidRead, NothingIsReadSentOrShownAfterTheDialogWent) {
    const DialogRow& row = GetParam();
    simulatorOptions = row.simulatorOptions;
    start();
    ASSERT_TRUE(openSection(row.section)) << row.section;
    if (row.before) {
        ASSERT_TRUE(row.before(*this)) << row.name << ": what the dialog opens from did not open";
    }
    const auto windowsBefore = windows();
    const std::size_t heldBefore = tap->holding();
    tap->hold(row.reads);
    QPointer<QWidget> dialog = openRow(row);
    ASSERT_NE(dialog, nullptr) << row.name << " did not open";
    ASSERT_TRUE(waitUntil([&] { return tap->holding() > heldBefore; }, 15s)) << row.name << " read nothing";
    spinEventLoop(50ms);

    // Closed, in another language.
    const bool went = closeRow(row, dialog);
    ::testing::Test::RecordProperty("went_by_itself", went ? "yes" : "no");
    toLanguage(AppLanguage::ar);
    const std::size_t sentAtClose = tap->requestCount();

    tap->release();
    EXPECT_TRUE(waitUntil([this] { return tap->inFlight() == 0; }, 15s));
    spinEventLoop(300ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    std::vector<std::string> after;
    const auto requests = tap->requests();
    for (std::size_t i = sentAtClose; i < requests.size(); ++i) {
        if (row.reads(requests[i]) || requests[i].method != "GET") {
            after.push_back(requests[i].method + " " + requests[i].path);
        }
    }
    EXPECT_TRUE(after.empty()) << row.name << " sent after its close: " << ::testing::PrintToString(after);
    EXPECT_EQ(windows(), windowsBefore) << row.name << " showed a window after its close";

    // The section still opens it, in French, and it reads well.
    toLanguage(AppLanguage::fr);
    closeDialog(parentDialog);
    ASSERT_TRUE(openSection(row.section));
    if (row.before) {
        ASSERT_TRUE(row.before(*this));
    }
    QPointer<QWidget> again = openRow(row);
    ASSERT_TRUE(rowOpened) << row.name << " no longer opens";
    dialogSettled(again);
    EXPECT_FALSE(refused(row, again)) << row.name;
    closeRow(row, again);
}

std::vector<DialogRow> allRows() {
    return dialogRows();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogClosedMidRead, ::testing::ValuesIn(allRows()),
                         [](const auto& row) { return row.param.name; });

// ---- Wrong-typed answers ----

class DialogWrongTypedAnswers : public DialogSweepTest {};

TEST_P(DialogWrongTypedAnswers, NothingEscapesAndTheDialogStillReads) {
    const DialogRow& row = GetParam();
    simulatorOptions = row.simulatorOptions;
    start();
    ASSERT_TRUE(openSection(row.section)) << row.section;
    if (row.before) {
        ASSERT_TRUE(row.before(*this)) << row.name << ": what the dialog opens from did not open";
    }

    // The dialog's valid answers, as the simulator gives them.
    tap->clearAnswers();
    QPointer<QWidget> dialog = openRow(row);
    ASSERT_TRUE(rowOpened) << row.name << " did not open";
    dialogSettled(dialog);
    ASSERT_FALSE(refused(row, dialog)) << row.name << " refuses the simulator's own answers";
    std::vector<std::pair<std::string, json>> valid;
    std::set<std::string> seen;
    for (const auto& answer : tap->answers()) {
        RecordedRequest request;
        request.method = answer.method;
        request.path = answer.path;
        if (row.reads(request) && !answer.data.is_null() && seen.insert(answer.path).second) {
            valid.emplace_back(answer.path, answer.data);
        }
    }
    // Read before the close: what its section reads once it closed is the section's, swept with the sections.
    closeRow(row, dialog);
    ASSERT_FALSE(valid.empty()) << row.name << " read nothing";

    std::size_t cases = 0;
    std::size_t refusals = 0;
    // Answers the register keeps once it has them (pictures): a dialog opened again does not ask for them, so
    // their rewrites cannot reach it.
    std::set<std::string> kept;
    for (const auto& [path, data] : valid) {
        for (const auto& member : memberPaths(data, 2)) {
            const json* value = memberAt(data, member);
            ASSERT_NE(value, nullptr);
            for (const json& replacement : wrongTypedFor(*value)) {
                if (kept.contains(path)) {
                    continue;
                }
                SCOPED_TRACE(row.name + " " + path + " " + pathText(member) + " = " + replacement.dump());
                if (row.freshShopPerCase) {
                    ASSERT_TRUE(freshShop(row)) << row.name << " on a new shop";
                }
                const std::string target = path;
                const JsonPath at = member;
                auto rewritten = std::make_shared<std::atomic<int>>(0);
                tap->rewrite([target, at, replacement, rewritten](const RecordedRequest& request, json& answer) {
                    if (request.path == target) {
                        answer = replacedAt(std::move(answer), at, replacement);
                        ++*rewritten;
                    }
                });
                QPointer<QWidget> opened = openRow(row);
                EXPECT_TRUE(rowOpened) << row.name << " did not open again";
                dialogSettled(opened);
                const bool refusal = refused(row, opened);
                closeRow(row, opened);
                tap->rewrite(nullptr);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                if (rewritten->load() == 0) {
                    EXPECT_FALSE(row.sends) << row.name << " did not ask again";
                    kept.insert(path);
                    continue;
                }
                refusals += refusal ? 1 : 0;
                ++cases;
            }
        }
    }
    tap->rewrite(nullptr);
    if (row.freshShopPerCase) {
        ASSERT_TRUE(freshShop(row)) << row.name << " on a new shop";
    }
    EXPECT_GT(cases, 0u);
    EXPECT_LT(kept.size(), valid.size()) << row.name << " read none of its answers again";
    ::testing::Test::RecordProperty("refused", std::to_string(refusals) + " of " + std::to_string(cases));
    ::testing::Test::RecordProperty("kept_once_read", ::testing::PrintToString(kept));
    EXPECT_GT(refusals, 0u) << row.name << ": " << cases << " wrong-typed answers, none refused";

    // Afterwards the dialog reads its valid answers as before.
    QPointer<QWidget> after = openRow(row);
    ASSERT_TRUE(rowOpened) << row.name << " no longer opens";
    dialogSettled(after);
    EXPECT_FALSE(refused(row, after)) << row.name << " no longer reads its valid answers";
    closeRow(row, after);
    closeDialog(parentDialog);
    EXPECT_TRUE(waitUntil([this] { return controller->serverOk(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogWrongTypedAnswers, ::testing::ValuesIn(allRows()),
                         [](const auto& row) { return row.param.name; });

} // namespace
} // namespace tlr::test
