// The categories page, the category editor's bodies and operation ids, the product-categories chooser and
// the selection field, on the offscreen platform over the fake store server. Screenshots land in
// <build>/artifacts/catalog.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/screens/catalog/categories_screen.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;
using Access = StoreControllerTestAccess;
using test::Reply;
using test::waitUntil;

// Exercises the category list, its editor, the chooser and the selection field over a controller
// whose session, capabilities and categories are injected directly. Tests call start first, then
// build a widget on the returned controller. Changes injected later reach a living widget through
// notifyListeners. Saves run asynchronously to a fake server, so the tests wait on the request
// count, the editor's saving flag or the controller's busy flag before reading the recorded bodies
// back.
const tlr::test::ScreenShots artifacts("catalog");

const char* const kLocal = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

// The platform entry stands between the two local ones, so a filter by origin has to skip a row
// while keeping the order. "Épicerie" has no product_count, which covers the case where the count
// is missing.
json categories() {
    return json::array({{{"id", kLocal}, {"name", "céréales"}, {"origin", "local"}, {"product_count", 4}},
                        {{"id", "p-1"}, {"name", "Boissons"}, {"origin", "platform"}, {"platform_category_id", 3104}},
                        {{"id", "l-2"}, {"name", "Épicerie"}, {"origin", "local"}}});
}

class CategoriesTest : public test::ControllerTest {
protected:
    // Editing needs both the catalog.manage permission and the product_categories capability; the
    // defaults grant both, and a test can withhold either. The injected session and bootstrap
    // replace what startSignedIn had set up.
    StoreController& start(std::vector<std::string> permissions = {"catalog.manage"}, bool supported = true) {
        auto& c = startSignedIn();
        Access::setSession(c, {{"session_token", "session-1"}, {"permissions", permissions}});
        Access::setBootstrap(c, {{"capabilities", {{"product_categories", supported}}}, {"categories", categories()}});
        Access::setServerOk(c, true);
        return c;
    }
    // Gives the bodies of the requests for exactly this path, in the order they were received.
    // Tests use the size to wait for a save and the index to compare one save with another.
    std::vector<json> sent(const std::string& path) const {
        std::vector<json> bodies;
        for (const auto& request : server->requests()) {
            if (request.path == path) {
                bodies.push_back(request.json());
            }
        }
        return bodies;
    }
};

TEST(CategorySelectionTest, OriginAndACaseInsensitiveTrimmedSearchWithoutAccentFolding) {
    std::vector<json> all;
    for (const json& c : categories()) {
        all.push_back(c);
    }
    const auto names = [](const std::vector<json>& list) {
        QStringList out;
        for (const json& c : list) {
            out << QString::fromStdString(c.at("name"));
        }
        return out;
    };
    // An empty search keeps each category of the chosen origin.
    EXPECT_EQ(names(selectCategories(all, QStringLiteral("local"), QString())), (QStringList{"céréales", "Épicerie"}));
    // The search is trimmed to "CÉRÉ" and compared without case, so it matches the start of
    // "céréales". The next check drops the accents and finds nothing, since é and e count as
    // different letters.
    EXPECT_EQ(names(selectCategories(all, QStringLiteral("all"), QStringLiteral("  CÉRÉ "))), QStringList{"céréales"});
    EXPECT_TRUE(selectCategories(all, QStringLiteral("all"), QStringLiteral("cereales")).empty());
    EXPECT_EQ(names(selectCategories(all, QStringLiteral("platform"), QString())), QStringList{"Boissons"});
}

TEST_F(CategoriesTest, ThePageCountsTheSelectionAndShowsOriginsAndCounts) {
    auto& c = start();
    CategoriesScreen screen(c);
    screen.resize(900, 600);
    screen.show();
    EXPECT_EQ(screen.titleText(), QStringLiteral("3 catégorie(s)"));
    screen.setOrigin(QStringLiteral("local"));
    EXPECT_EQ(screen.titleText(), QStringLiteral("2 catégorie(s)"));
    EXPECT_EQ(screen.listedNames(), (QStringList{"céréales", "Épicerie"}));
    // With the local filter on, row 1 is "Épicerie"; its missing product_count reads as 0. Once
    // all origins are shown, row 1 is the platform category "Boissons".
    const QString second = screen.list()->model()->index(1, 0).data().toString();
    EXPECT_TRUE(second.endsWith(QStringLiteral("Catégorie locale · 0 produit(s) actif(s)"))) << second.toStdString();
    screen.setOrigin(QStringLiteral("all"));
    EXPECT_TRUE(
        screen.list()->model()->index(1, 0).data().toString().contains(QStringLiteral("Solbury · catégorie n° 3104")));
    // Lets the pending layout and paint events run, so that the screenshot shows the finished
    // page.
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen.grab().save(artifacts.folder() + QStringLiteral("/categories.png")));
    // The language is global to the process, so it is set back to French at the end; otherwise
    // later tests would compare their French texts with Arabic ones. A second screen is built
    // after the switch, so its texts are Arabic from the start.
    AppStrings::select(AppLanguage::ar);
    CategoriesScreen arabic(c);
    arabic.setLayoutDirection(Qt::RightToLeft);
    arabic.resize(900, 600);
    arabic.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(arabic.grab().save(artifacts.folder() + QStringLiteral("/categories-ar.png")));
    AppStrings::select(AppLanguage::fr);
}

TEST_F(CategoriesTest, TheEditButtonOfALocalCardOpensTheEditorWithItsName) {
    auto& c = start();
    CategoriesScreen screen(c);
    screen.resize(900, 600);
    screen.show();
    QCoreApplication::processEvents();
    auto* list = screen.list();
    // The card's rectangle is only meaningful once the list is laid out, hence the show and the
    // processed events before it.
    const QRect card = list->visualRect(list->model()->index(0, 0));
    // A click on the card's text opens nothing; one on its edit button opens the editor.
    test::mouseClick(list->viewport(), card.center());
    EXPECT_EQ(screen.window()->findChild<CategoryEditorDialog*>(), nullptr);
    // The edit button is painted inside the card and is no widget of its own, so the click aims at
    // a point 26 pixels in from the right edge, at mid-height.
    test::mouseClick(list->viewport(), QPoint(card.right() - 26, card.center().y()));
    auto* editor = screen.window()->findChild<CategoryEditorDialog*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("céréales"));
    editor->reject();
    // Deferred deletions are not carried out without a running event loop, so they are delivered
    // here, while the screen and the controller still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(CategoriesTest, WithoutThePermissionOrTheCapabilityNothingCanBeEdited) {
    auto& reader = start({"catalog.read"});
    CategoriesScreen screen(reader);
    // The two missing conditions show differently: without the permission the add button is
    // hidden, while with the permission but no capability it is disabled and a label about the
    // update appears.
    EXPECT_TRUE(screen.addButton()->isHidden());
    EXPECT_FALSE(screen.canEdit());
    Access::setSession(reader, {{"session_token", "session-1"}, {"permissions", {"catalog.manage"}}});
    Access::setBootstrap(reader, {{"capabilities", json::object()}, {"categories", categories()}});
    // The injected values alone do not redraw the screen; it reads them again when the listeners
    // are told.
    reader.notifyListeners();
    EXPECT_FALSE(screen.addButton()->isEnabled());
    EXPECT_FALSE(screen.findChild<QLabel*>(QStringLiteral("categories-update"))->isHidden());
    EXPECT_EQ(screen.listedNames().size(), 3) << "what the bootstrap lists still shows";
}

TEST_F(CategoriesTest, CreatingNeverSendsTheIdRenamingDoesAndBlankNamesAreRefused) {
    auto& c = start();
    server->route("POST", "/catalog/categories", Reply::ok({{"category", json::object()}}));
    QWidget host;
    host.show();
    auto* create = new CategoryEditorDialog(c, std::nullopt, &host);
    create->show();
    create->nameField()->setText(QStringLiteral("   "));
    // A blank name is refused in the editor, before a request is made. The first body recorded
    // below is therefore the one for "Savons".
    create->save();
    EXPECT_EQ(create->findChild<QLabel*>(QStringLiteral("category-name-error"))->text(),
              QStringLiteral("Saisissez un nom."));
    EXPECT_EQ(create->nameField()->maxLength(), 200);
    create->nameField()->setText(QStringLiteral("  Savons  "));
    create->save();
    // The request is recorded before its reply has been handled. Waiting for busy to clear as well
    // matters because a save started while the controller is busy is not run.
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/categories").size() == 1 && !c.busy(); }));
    json body = sent("/catalog/categories").at(0);
    EXPECT_EQ(body.at("name"), "Savons");
    EXPECT_FALSE(body.contains("category_id"));

    // The rename starts from an existing category, and its id is what makes the body a rename. The
    // creation above carries no category_id, so the two bodies differ in that member.
    auto* rename = new CategoryEditorDialog(c, categories()[0], &host);
    rename->show();
    EXPECT_EQ(rename->nameField()->text(), QStringLiteral("céréales"));
    rename->nameField()->setText(QStringLiteral("Céréales"));
    rename->save();
    ASSERT_TRUE(waitUntil([&] { return sent("/catalog/categories").size() == 2 && !c.busy(); }));
    EXPECT_EQ(sent("/catalog/categories").at(1).at("category_id"), kLocal);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(CategoriesTest, OneOperationIdPerBodyAndAnActionNotRunAsksForARetry) {
    auto& c = start();
    // The refusal keeps the editor open, so the same editor can save again and its operation ids
    // can be compared across tries.
    server->route("POST", "/catalog/categories",
                  Reply::error(409, "category_exists", "Une catégorie porte déjà ce nom."));
    QWidget host;
    host.show();
    CategoryEditorDialog editor(c, std::nullopt, &host);
    editor.show();
    editor.nameField()->setText(QStringLiteral("Savons"));
    editor.save();
    ASSERT_TRUE(waitUntil([&] { return !editor.saving(); }));
    EXPECT_EQ(editor.errorText(), QStringLiteral("Une catégorie porte déjà ce nom."));
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }));
    // Trimmed, this is the same name as before, so the body is unchanged and the operation id is
    // kept. "Savons noirs" further down changes the body and gets a new id.
    editor.nameField()->setText(QStringLiteral(" Savons "));
    editor.save();
    ASSERT_TRUE(waitUntil([&] { return !editor.saving() && sent("/catalog/categories").size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }));
    editor.nameField()->setText(QStringLiteral("Savons noirs"));
    editor.save();
    ASSERT_TRUE(waitUntil([&] { return !editor.saving() && sent("/catalog/categories").size() == 3; }));
    const auto bodies = sent("/catalog/categories");
    EXPECT_EQ(bodies[0].at("operation_id"), bodies[1].at("operation_id")) << "the same trimmed name";
    EXPECT_NE(bodies[2].at("operation_id"), bodies[0].at("operation_id")) << "a corrected name is a new body";
    // The id belongs to one opening of the editor: the same name typed into a new editor is a new
    // operation, even though the earlier one was refused.
    CategoryEditorDialog reopened(c, std::nullopt, &host);
    reopened.show();
    reopened.nameField()->setText(QStringLiteral("Savons"));
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }));
    reopened.save();
    ASSERT_TRUE(waitUntil([&] { return !reopened.saving() && sent("/catalog/categories").size() == 4; }));
    EXPECT_NE(sent("/catalog/categories")[3].at("operation_id"), bodies[0].at("operation_id"));

    // Another action runs: the save is not run and the controller has no error to tell.
    Access::setError(c, QString());
    Access::setBusy(c, true);
    reopened.save();
    ASSERT_TRUE(waitUntil([&] { return !reopened.saving(); }));
    EXPECT_EQ(reopened.errorText(), QStringLiteral("Enregistrement à reprendre."));
    Access::setBusy(c, false);
}

TEST_F(CategoriesTest, TheChooserCapsAtFiftyAndReturnsTheIdsSorted) {
    auto& c = start();
    json many = json::array();
    std::set<std::string> fifty;
    // The ids run from c-100 to c-151 and the first fifty, up to c-149, are selected. That leaves
    // c-150 and c-151 outside a full selection. All numbers have three digits, so text order is
    // also number order.
    for (int i = 0; i < 52; ++i) {
        const std::string id = "c-" + std::to_string(100 + i);
        many.push_back({{"id", id}, {"name", "Catégorie " + std::to_string(i)}, {"origin", "local"}});
        if (i < 50) {
            fifty.insert(id);
        }
    }
    Access::setBootstrap(c, {{"capabilities", {{"product_categories", true}}}, {"categories", many}});
    QWidget host;
    ProductCategoryChooser full(c, fifty, &host);
    // At fifty the rows not selected are disabled, while the selected ones stay enabled so that
    // one can be taken out. Removing c-100 leaves 49 and opens c-150 again.
    EXPECT_FALSE(full.rowEnabled("c-150"));
    EXPECT_TRUE(full.rowEnabled("c-100"));
    full.toggle("c-100");
    EXPECT_TRUE(full.rowEnabled("c-150"));
    full.clearAll();
    // An empty selection cannot be confirmed, so a product cannot lose its last category through
    // this dialog.
    EXPECT_FALSE(full.confirmButton()->isEnabled());

    ProductCategoryChooser chooser(c, {}, &host);
    // Toggled in descending order, so the ascending result shows sorting rather than the order of
    // the clicks.
    chooser.toggle("c-102");
    chooser.toggle("c-101");
    EXPECT_EQ(chooser.result(), (std::vector<std::string>{"c-101", "c-102"}));
    EXPECT_TRUE(chooser.confirmButton()->isEnabled());
}

TEST_F(CategoriesTest, TheSelectionFieldShowsChipsKeepsUnknownIdsAndValidates) {
    auto& c = start();
    std::vector<std::set<std::string>> changes;
    // The id "gone" is not in the bootstrap list. It stands for a category the product still has
    // but the register cannot name: it gets no chip, yet it stays in the selection.
    ProductCategorySelection field(
        c, {kLocal, "gone"}, [&changes](std::set<std::string> ids) { changes.push_back(ids); }, true);
    EXPECT_EQ(field.chipNames(), QStringList{"céréales"}) << "an unknown id shows no chip";
    EXPECT_FALSE(field.validate().has_value()) << "but still counts";
    field.setSelected({});
    EXPECT_EQ(field.validate(), QStringLiteral("Sélectionnez au moins une catégorie."));
    // With no category left to offer, the choose button is disabled and a label says so. The field
    // learns of the new list through the notification on the next line.
    Access::setBootstrap(c, {{"capabilities", {{"product_categories", true}}}, {"categories", json::array()}});
    c.notifyListeners();
    EXPECT_FALSE(field.chooseButton()->isEnabled());
    EXPECT_FALSE(field.findChild<QLabel*>(QStringLiteral("product-category-none"))->isHidden());
}

} // namespace
} // namespace tlr
