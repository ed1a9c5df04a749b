// The product editor against the store simulator process, opened from the product list: a new variable product
// with two attributes prepared, given a cover through the real media picker, saved and listed; an edit over a
// revision changed meanwhile refused with the simulator's message; a save left pending resent and applied once.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tlr_workspace/qvo_command.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tlr::test {
namespace {

using nlohmann::json;

class SimulatorEditorDialogs final : public QvoEditorDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QvoConfirmation) override { co_return true; }
    // The offered options and the current selection are ignored: whatever term holds is returned,
    // without checking that it is in the list.
    QCoro::Task<std::optional<std::int64_t>> pickTerm(QPointer<QWidget>, std::vector<json>,
                                                      std::optional<std::int64_t>) override {
        co_return term;
    }
    std::optional<std::int64_t> term = 12;
};

class EditorAgainstTheSimulatorTest : public SignInTest {
protected:
    // The screen may already be gone, in which case the pointer is null and delete does nothing.
    // Deferred deletions are flushed by hand because no event loop will run them before the base
    // fixture ends.
    void TearDown() override {
        delete screen.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }
    // The order is fixed: the controller is initialized, the till is paired with the simulator,
    // and only then can a user log in.
    StoreController& signIn(SimulatorRun& simulator) {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
        awaitTask(c.login(simulator.username(), simulator.password()));
        return c;
    }
    QvoCatalogWorkspace& open(StoreController& c) {
        host = std::make_unique<QWidget>();
        host->resize(1000, 900);
        auto* layout = new QVBoxLayout(host.get());
        screen = new QvoCatalogWorkspace(c, false, false, std::nullopt, host.get());
        screen->setEditorDialogs(dialogs);
        layout->addWidget(screen);
        host->show();
        settle();
        return *screen;
    }
    // Three conditions must clear together: the list's loading, a running operation and the
    // loading of the operations. The short spin afterwards lets events posted by the last change
    // be delivered.
    void settle() {
        ASSERT_TRUE(waitUntil([this] {
            return !screen->state().loading() && !screen->state().operations().busy() &&
                   !screen->state().operations().operationsLoading();
        }));
        spinEventLoop(std::chrono::milliseconds(10));
    }
    // Opens the editor of a row (or of a new product) as the list's buttons do, and waits for it.
    QvoProductEditor* edit(std::optional<json> row) {
        if (row) {
            screen->state().editRow(*row);
        } else {
            screen->state().add();
        }
        QvoProductEditor* editor = nullptr;
        // ASSERT cannot be used in a function that returns a value, so a timeout only records a
        // failure and callers check the pointer themselves.
        EXPECT_TRUE(waitUntil([&] {
            editor = screen->findChild<QvoProductEditor*>();
            return editor != nullptr && editor->isVisible();
        }));
        return editor;
    }
    // Picks the first published row of the type with no deletion requested. When there is none it
    // records a failure and returns an empty object, so a later at() on it throws.
    json rowOf(const std::string& type) {
        for (int i = 0; i < screen->model().rowCount(); ++i) {
            const json& row = screen->model().row(i);
            if (row.at("type") == type && row.at("status") == "publish" &&
                row.value("delete_request", json::object()).empty()) {
                return row;
            }
        }
        ADD_FAILURE() << type;
        return json::object();
    }
    // Taken as a QPointer so that the caller's own copy turns null if a successful save destroys
    // the editor.
    void save(QPointer<QvoProductEditor> editor) {
        awaitTask(editor->_save());
        spinEventLoop(std::chrono::milliseconds(10));
    }
    // Opened read-only on the file in the directory the simulator was started with, so the test
    // cannot disturb the data it checks.
    SQLite::Database shop() const {
        return SQLite::Database(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                                SQLite::OPEN_READONLY);
    }

    std::shared_ptr<SimulatorEditorDialogs> dialogs = std::make_shared<SimulatorEditorDialogs>();
    std::unique_ptr<QWidget> host;
    QPointer<QvoCatalogWorkspace> screen;
};

TEST_F(EditorAgainstTheSimulatorTest, ANewVariableProductIsPreparedSavedAndListed) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    open(c);
    QPointer<QvoProductEditor> editor = edit(std::nullopt);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->draft());
    EXPECT_TRUE(editor->extended());
    // The draft belongs to the editor, so this reference is used only up to the save, which may
    // take both away.
    QvoProductDraft& d = *editor->draft();
    d.setText("title", QStringLiteral("Boubou brodé"));
    d._type = "variable";
    d._addAttribute();
    d._addAttribute();
    d._attributeRows[0].name = QStringLiteral("pa_couleur");
    d._attributeRows[0].values = QStringLiteral("Rouge\nBleu");
    d._attributeRows[1].name = QStringLiteral("pa_taille");
    d._attributeRows[1].values = QStringLiteral("S\nM");
    // The draft was changed behind the form's back; the rebuild makes the fields agree with it
    // before the variations are generated.
    editor->rebuild();
    awaitTask(editor->_generate());
    // Two colours by two sizes make four variations.
    ASSERT_EQ(d._variations.size(), 4u);
    for (const auto& v : d._variations) {
        v->texts["vendor_regular_amount"] = QStringLiteral("9000");
    }
    awaitTask(editor->_chooseCategory());

    // The cover through the real picker: the simulator's media library, filtered to pictures.
    auto cover = editor->_chooseCover();
    QDialog* picker = nullptr;
    QvoCatalogWorkspace* library = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        picker = editor->findChild<QDialog*>(QStringLiteral("qvo-media-picker"));
        library = picker ? picker->findChild<QvoCatalogWorkspace*>() : nullptr;
        return library && !library->state().loading() && library->model().rowCount() > 0;
    }));
    // Copied before the activation, which closes the picker and takes its model with it.
    const json chosen = library->model().row(0);
    EXPECT_EQ(chosen.at("mime").get<std::string>().rfind("image/", 0), 0u);
    // Sends the list's own signal, as a double click or Enter on the first row would.
    Q_EMIT library->findChild<QListView*>(QStringLiteral("qvo-catalog-list"))->activated(library->model().index(0));
    awaitTask(std::move(cover));
    ASSERT_TRUE(editor);
    EXPECT_EQ(d._cover, chosen.at("id").get<std::int64_t>());

    save(editor);
    // A closed editor may be hidden or already deleted, and either one counts.
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
    settle();
    bool listed = false;
    for (int i = 0; i < screen->model().rowCount(); ++i) {
        listed = listed || screen->model().row(i).at("title") == "Boubou brodé";
    }
    EXPECT_TRUE(listed);
    auto db = shop();
    // The test is not told the new product's id, so it reads the first row with an id of 10001 or
    // more.
    SQLite::Statement q(db, "SELECT product FROM qvo_product_details WHERE id>=10001");
    ASSERT_TRUE(q.executeStep());
    const json stored = json::parse(q.getColumn(0).getString());
    EXPECT_EQ(stored.at("variations").size(), 4u);
    EXPECT_EQ(stored.at("attributes").size(), 2u);
    // The last attribute varies fastest: Rouge/S, Rouge/M, Bleu/S, Bleu/M, so index 1 is red in M.
    EXPECT_EQ(stored.at("variations").at(1).at("attributes"), json({{"pa_couleur", "Rouge"}, {"pa_taille", "M"}}));
}

TEST_F(EditorAgainstTheSimulatorTest, AnEditOverAChangedRevisionIsRefusedWithTheSimulatorsMessage) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator);
    open(c);
    const json row = rowOf("simple");
    QPointer<QvoProductEditor> editor = edit(row);
    ASSERT_TRUE(editor && editor->draft());
    EXPECT_FALSE(editor->draft()->_new());
    // Someone else saves the product meanwhile.
    json request = qvoOperation();
    request["product"] = {{"product_id", row.at("id")},
                          {"expected_revision", editor->draft()->form().at("revision")},
                          {"product_type", "simple"},
                          {"post_status", "pending"},
                          {"title", "Autre titre"}};
    // Posted directly through the client, so the editor has no way to learn of it.
    const json receipt =
        awaitTask(c.client()->post(QString::fromLatin1(qvo::kCommandPath), qvoCommandBody("product.save", request)));
    EXPECT_EQ(receipt.at("state"), "applied");

    editor->draft()->setText("title", QStringLiteral("Mon titre"));
    save(editor);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->message(),
              QStringLiteral("Le produit a changé sur le site. Rouvrez-le pour reprendre vos modifications."));
    // A refusal is a final answer, so the editor stays open but keeps no request to resend.
    EXPECT_FALSE(editor->request());
    editor->reject();
}

TEST_F(EditorAgainstTheSimulatorTest, APendingSaveResentFromTheEditorIsAppliedOnce) {
    // The extra arguments make the simulator answer saves with a pending receipt, so the editor
    // cannot tell whether its save was applied.
    SimulatorRun simulator(path("simulator"), {"--workspace-receipt", "pending"});
    auto& c = signIn(simulator);
    open(c);
    const json row = rowOf("variable");
    QPointer<QvoProductEditor> editor = edit(row);
    ASSERT_TRUE(editor && editor->draft());
    // The demo's variable product: two attributes and their four variations.
    EXPECT_EQ(editor->draft()->_attributeRows.size(), 2u);
    EXPECT_EQ(editor->draft()->_variations.size(), 4u);
    editor->draft()->_variations[0]->texts["vendor_regular_amount"] = QStringLiteral("3900");
    save(editor);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->request());
    EXPECT_EQ(editor->findChild<QPushButton*>(QStringLiteral("qvo-editor-save"))->text(),
              QStringLiteral("Reprendre la même demande"));
    const std::string operationId = editor->request()->at("operation_id").get<std::string>();
    // Clicking the real button, and not calling _save directly, checks that in this state it
    // resends the held request.
    editor->findChild<QPushButton*>(QStringLiteral("qvo-editor-save"))->click();
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
    settle();
    auto db = shop();
    // With a single row, max(state) is simply that row's state. A resend under a new operation id
    // would have made the count 2.
    SQLite::Statement ops(db, "SELECT count(*),max(state) FROM qvo_operations WHERE action='product.save'");
    ASSERT_TRUE(ops.executeStep());
    EXPECT_EQ(ops.getColumn(0).getInt64(), 1);
    EXPECT_EQ(ops.getColumn(1).getString(), "applied");
    SQLite::Statement state(db, "SELECT revision FROM qvo_product_state WHERE id=?");
    state.bind(1, row.at("id").get<std::int64_t>());
    ASSERT_TRUE(state.executeStep());
    EXPECT_EQ(state.getColumn(0).getInt64(), 2);
    SQLite::Statement details(db, "SELECT product FROM qvo_product_details WHERE id=?");
    details.bind(1, row.at("id").get<std::int64_t>());
    ASSERT_TRUE(details.executeStep());
    const json stored = json::parse(details.getColumn(0).getString());
    // The text typed as vendor_regular_amount is stored under price_calc as regular_amount.
    EXPECT_EQ(stored.at("variations").at(0).at("price_calc").at("regular_amount"), "3900");
    EXPECT_FALSE(operationId.empty());
}

} // namespace
} // namespace tlr::test
