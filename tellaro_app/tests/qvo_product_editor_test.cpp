// The marketplace product editor on the offscreen platform against the fake store server: the saved bodies, the
// unconfirmed and refused saves, the save's refusals, the form states, the attribute section and variation
// cards, the description images, the pickers, the stock quantity rule, and screenshots in French and Arabic
// (artifacts/workspace).

#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tlr_contracts/canonical_json.h"

#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolButton>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace tlr {
namespace {

using nlohmann::json;
using test::RecordedRequest;
using test::Reply;

// Opens the product editor directly on hand-made form answers and checks what it shows and the
// exact bodies it posts. The fixture records each command as raw text and replies with the next
// queued receipt, while fake dialogs give prepared choices, so that a test sets both queues, acts
// on widgets found by object name, and compares. Two parameterized suites guard the partial
// redraw: one checks that untouched fields survive a switch, the other that a partly rebuilt form
// equals one drawn whole. The last tests run the real term and media pickers.
const std::string kBase = "/integrations/solbury/workspace";

// Answers the editor's questions from queues filled by the test and notes what was asked. An empty
// queue stands for refusal: confirm gives false, pickMedia gives nothing, and pickTerm gives
// nothing until term is set.
class FakeEditorDialogs final : public QvoEditorDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QvoConfirmation confirmation) override {
        asked.push_back(confirmation.title);
        // Read before the pop below, and guarded because front() on an empty deque is undefined.
        const bool answer = !answers.empty() && answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<json>> pickMedia(QPointer<QWidget>, QPointer<StoreController>,
                                               std::string filter) override {
        filters.push_back(filter);
        // Runs while the editor is still waiting for its pick, so a test can close the editor in
        // the middle of the choice.
        if (beforeAnswer) {
            beforeAnswer();
        }
        std::optional<json> answer;
        if (!media.empty()) {
            answer = media.front();
            media.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<std::int64_t>> pickTerm(QPointer<QWidget>, std::vector<json> options,
                                                      std::optional<std::int64_t> selected) override {
        termOptions = options;
        termSelected = selected;
        co_return term;
    }
    std::deque<bool> answers;
    // The title of each confirmation in order, including those answered no by default; an empty
    // list proves that nothing was asked.
    std::vector<QString> asked;
    std::deque<json> media;
    std::vector<std::string> filters;
    std::function<void()> beforeAnswer;
    // The last options and selection offered, kept so that a test can see what the editor added to
    // the form's own list.
    std::vector<json> termOptions;
    std::optional<std::int64_t> termSelected;
    std::optional<std::int64_t> term;
};

// The choices common to these forms. Tests rely on the particular ids: categories 12 and 13, brand
// 3 and shipping class 21 exist, so an id such as 77 is one the form does not list.
json options() {
    return {{"attribute_taxonomies",
             {{{"taxonomy", "couleur"}, {"label", "Couleur"}}, {{"taxonomy", "taille"}, {"label", "Taille"}}}},
            {"product_categories", {{{"term_id", 12}, {"name", "Coupe-vent"}}, {{"term_id", 13}, {"name", "Riz"}}}},
            {"product_brands", {{{"term_id", 3}, {"name", "Awa Couture"}}}},
            {"tax_classes", {{{"slug", ""}, {"label", "Standard"}}}},
            {"shipping_classes", {{{"term_id", 21}, {"name", "Colis léger"}}}},
            {"shipping_units", {{"weight", "kg"}, {"dimensions", "cm"}}}};
}

// A null product opens the editor for a new one. Version 2 gives the extended editor with
// attributes and description images; version 1 gives the basic one with its upgrade note.
json form(json product, int version = 2) {
    return {{"product", std::move(product)}, {"options", options()}, {"revision", "r3"}, {"editor_version", version}};
}

json media(std::int64_t id, std::string name = "photo.png") {
    return {{"id", id}, {"name", name}};
}

// A product that can be saved as it stands: title, category, cover and price are present. The
// stock quantity is a fraction while stock management is off, which the stock rule test depends
// on.
json existingSimple() {
    return {{"product_id", 41},
            {"type", "simple"},
            {"status", "publish"},
            {"title", "Riz"},
            {"category_id", 13},
            {"featured_image_id", 7001},
            {"price_calc", {{"regular_amount", "1500"}, {"sale_amount", ""}}},
            {"manage_stock", false},
            {"stock_quantity", 3.5},
            {"tax_class", ""}};
}

class QvoProductEditorTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        setPermissions({"devices.pair", "catalog.manage", "stock.manage"});
        // Replies with the queued receipts in order and with "applied" once they run out, so a
        // test that queues nothing sees its saves succeed.
        server->route("POST", kBase + "/command", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            // The text is kept as received, not parsed, because one test compares two sends byte
            // for byte.
            bodies.push_back(request.body);
            if (receipts.empty()) {
                return Reply::ok({{"state", "applied"}});
            }
            Reply reply = Reply::ok(receipts.front());
            receipts.pop_front();
            return reply;
        });
    }
    // The editor goes before its host and before the controller it refers to. French is restored
    // here too, since a test stopped while a picture was being taken would leave Arabic selected
    // for the next one.
    void TearDown() override {
        delete editor.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppStrings::select(AppLanguage::fr);
        ControllerTest::TearDown();
    }
    // Replaces the whole session, so a permission left out of the list is lost. Call it before
    // open(), as the tests do, so that the form is built with those rights.
    void setPermissions(json permissions) {
        StoreControllerTestAccess::setSession(
            *controller, {{"session_token", "session-1"}, {"permissions", std::move(permissions)}});
    }

    // Replaces the editor of an earlier call, deleting it before the host that owns it. The scopes
    // are the server's side of the rights and are separate from the session's permissions; by
    // default both media reading and stock writing are granted.
    QvoProductEditor& open(json answer, json scopes = {{"media_read", true}, {"stock_write", true}}) {
        delete editor.data();
        host = std::make_unique<QWidget>();
        host->resize(1000, 1100);
        host->show();
        editor =
            new QvoProductEditor(*controller, std::move(answer), {{"scopes", std::move(scopes)}}, host.get(), dialogs);
        editor->show();
        test::spinEventLoop(std::chrono::milliseconds(5));
        return *editor;
    }
    // A missing widget records a failure but still returns null, so a caller that goes on to use
    // the pointer checks it first or relies on the name being present.
    template <typename W> W* find(const QString& name) const {
        auto* widget = editor->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    // Unlike find, a missing widget is not a failure here, which lets tests state that a part of
    // the form is absent or hidden.
    bool shown(const QString& name) const {
        auto* widget = editor->findChild<QWidget*>(name);
        return widget != nullptr && widget->isVisible();
    }
    // Returns an empty text for a missing or hidden label, so comparing with a message also proves
    // that the message is on screen.
    QString label(const QString& name) const {
        auto* widget = editor->findChild<QLabel*>(name);
        return widget && widget->isVisible() ? widget->text() : QString();
    }
    // setText changes the field without emitting textEdited, which Qt reserves for the user's
    // edits, so the signal is sent by hand as typing would.
    void type(const QString& name, const QString& text) {
        auto* edit = find<QLineEdit>(name);
        ASSERT_NE(edit, nullptr);
        edit->setText(text);
        Q_EMIT edit->textEdited(text);
    }
    // The short spin after the save lets the form redraw, so messages and button texts can be read
    // at once.
    void save() {
        test::awaitTask(editor->_save());
        test::spinEventLoop(std::chrono::milliseconds(5));
    }
    // Copies and parses the bodies under the lock, so the result does not change if another
    // request arrives.
    std::vector<json> commands() {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& body : bodies) {
            out.push_back(json::parse(body));
        }
        return out;
    }
    // Saves one picture in French and one in Arabic. The editor is rebuilt for each so that its
    // texts follow the language; a widget passed in is only given the layout direction and keeps
    // the texts it was built with.
    void shot(const QString& name, QWidget* widget = nullptr) {
        const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
        const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/workspace");
        QDir().mkpath(dir);
        QWidget* target = widget ? widget : editor.data();
        for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
            AppStrings::select(language);
            target->setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
            if (!widget) {
                editor->rebuild();
            }
            test::spinEventLoop(std::chrono::milliseconds(20));
            const QString suffix = language == AppLanguage::ar ? QStringLiteral("-ar.png") : QStringLiteral("-fr.png");
            EXPECT_TRUE(target->grab().save(QDir(dir).filePath(name + suffix)));
        }
        // Back to French and left to right, with a rebuild, so that the test can go on comparing
        // French texts after the pictures.
        AppStrings::select(AppLanguage::fr);
        target->setLayoutDirection(Qt::LeftToRight);
        if (!widget) {
            editor->rebuild();
        }
    }

    // Guards bodies and receipts, which the server's threads use while the test reads them.
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::deque<json> receipts;
    std::shared_ptr<FakeEditorDialogs> dialogs = std::make_shared<FakeEditorDialogs>();
    std::unique_ptr<QWidget> host;
    // A QPointer because the host owns the editor and the editor may go by itself; deleting
    // through it is harmless once it is null.
    QPointer<QvoProductEditor> editor;
};

TEST_F(QvoProductEditorTest, ANewSimpleProductIsFilledThroughTheFormAndSaved) {
    auto& e = open(form(nullptr));
    EXPECT_EQ(find<QLabel>(QStringLiteral("qvo-editor-heading"))->text(),
              QStringLiteral("Ajouter un produit sur Solbury"));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-editor-save"))->text(),
              QStringLiteral("Envoyer pour vérification"));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-editor-category"))->text(),
              QStringLiteral("Catégorie obligatoire : Choisir"));
    // An empty form is refused field by field, with the title and the category reported together
    // beside their fields.
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-problem-title")), QStringLiteral("Champ obligatoire."));
    EXPECT_EQ(label(QStringLiteral("qvo-problem-category_id")), QStringLiteral("Sélectionnez une catégorie."));

    type(QStringLiteral("qvo-editor-title"), QStringLiteral("Pagne wax"));
    // A decimal comma is accepted as typed and leaves as "12.50" with a point.
    type(QStringLiteral("qvo-editor-vendor_regular_amount"), QStringLiteral("12,50"));
    dialogs->term = 12;
    test::awaitTask(e._chooseCategory());
    EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-editor-category"))->text(),
              QStringLiteral("Catégorie obligatoire : Coupe-vent"));
    // With the fields in order the missing cover is what remains, and it appears as the form's
    // message. None of the refusals so far has sent anything.
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-editor-message")), QStringLiteral("Sélectionnez une image de couverture."));
    EXPECT_TRUE(commands().empty());

    // The picks are used in this order: 7001 for the cover, then 7002 twice for the gallery, where
    // the second one adds nothing.
    dialogs->media = {media(7001), media(7002), media(7002)};
    test::awaitTask(e._chooseCover());
    test::awaitTask(e._chooseCover(true));
    test::awaitTask(e._chooseCover(true)); // already there: once
    EXPECT_EQ(editor->findChildren<QFrame*>(QStringLiteral("qvo-gallery-chip")).size(), 1);
    shot(QStringLiteral("qvo-editor-new-simple"));
    save();
    ASSERT_EQ(commands().size(), 1u);
    const json body = commands()[0];
    EXPECT_EQ(body["action"], "product.save");
    EXPECT_EQ(body["request"]["product"]["vendor_regular_amount"], "12.50");
    EXPECT_EQ(body["request"]["product"]["gallery_ids"], json({7002}));
    EXPECT_EQ(body["request"]["product"]["featured_image_id"], 7001);
    EXPECT_EQ(body["request"]["product"]["stock_status"], "instock");
    EXPECT_TRUE(body["request"]["operation_id"].is_string());
    // No brand was chosen, and the key is left out rather than sent as null.
    EXPECT_FALSE(body["request"]["product"].contains("brand_id"));
    EXPECT_EQ(e.result(), QDialog::Accepted);
}

TEST_F(QvoProductEditorTest, AnUnconfirmedSaveLocksTheFormAndIsResentByteForByte) {
    // Two unknown outcomes, then a refusal. The fourth save finds the queue empty and is applied.
    receipts = {{{"state", "pending"}}, {{"state", "pending"}}, {{"state", "rejected"}}};
    auto& e = open(form(existingSimple()));
    type(QStringLiteral("qvo-editor-title"), QStringLiteral("Riz parfumé"));
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-editor-message")),
              QStringLiteral("Résultat à vérifier dans les demandes en attente."));
    EXPECT_TRUE(shown(QStringLiteral("qvo-editor-unconfirmed")));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-editor-save"))->text(),
              QStringLiteral("Reprendre la même demande"));
    // The fields are locked because the held request can no longer change: an edit made now would
    // not be in what is sent again. Closing stays possible.
    EXPECT_FALSE(find<QLineEdit>(QStringLiteral("qvo-editor-title"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-editor-category"))->isEnabled());
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("qvo-editor-close"))->isEnabled());
    shot(QStringLiteral("qvo-editor-unconfirmed"));
    save();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(bodies.size(), 2u);
        // Equal texts mean the same operation id and the same content, which lets a server
        // recognise the second send as the first one repeated.
        EXPECT_EQ(bodies[0], bodies[1]);
    }
    // A bare refusal frees the form; the next save takes a new operation id.
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-editor-message")), QStringLiteral("Produit refusé."));
    EXPECT_FALSE(e.request());
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("qvo-editor-title"))->isEnabled());
    // The refusal ended the first operation, so this attempt counts as a new one; reusing the id
    // could bring back the old refusal.
    save();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[3]["request"]["operation_id"], sent[0]["request"]["operation_id"]);
    EXPECT_EQ(e.result(), QDialog::Accepted);
}

TEST_F(QvoProductEditorTest, ALocalServerRefusingTheFirstAttemptHoldsNoRequest) {
    auto& e = open(form(existingSimple()));
    // Puts the controller in the state where the local server is not available, before the first
    // attempt is made.
    StoreControllerTestAccess::shellStatus(*controller, true, true, std::nullopt, 0, 0, false);
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-editor-message")),
              QStringLiteral("Reconnectez le serveur local pour accéder à la caisse."));
    // Nothing left the till, so there is no unknown outcome to settle: no request is held and the
    // fields stay open for editing.
    EXPECT_FALSE(e.request());
    EXPECT_FALSE(e.saving());
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("qvo-editor-title"))->isEnabled());
}

TEST_F(QvoProductEditorTest, SwitchingTheStockRuleOnOverAFractionAsksForAWholeNumber) {
    auto& e = open(form(existingSimple()));
    // Left unchanged and not sent, 3.5 passes.
    find<QCheckBox>(QStringLiteral("qvo-editor-manage_stock"))->setChecked(true);
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("qvo-editor-stock_quantity"))->text(), QStringLiteral("3.5"));
    // Switching the rule on makes the quantity part of the save. The 3.5 nobody touched is now
    // checked and stops it before a request is made.
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-problem-stock_quantity")), QStringLiteral("Entier attendu."));
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(e.request());
    type(QStringLiteral("qvo-editor-stock_quantity"), QStringLiteral("3"));
    save();
    ASSERT_EQ(commands().size(), 1u);
    // Sent as the number 3, not as the text that was typed.
    EXPECT_EQ(commands()[0]["request"]["product"]["stock_quantity"], 3);
    EXPECT_EQ(commands()[0]["request"]["product"]["manage_stock"], true);
}

TEST_F(QvoProductEditorTest, FormStatesFollowTheOptionsRightsAndVersion) {
    json product = existingSimple();
    product["gallery_ids"] = json::array();
    // Twelve gallery pictures and, below, twelve files bring both lists to the size at which their
    // add buttons go off.
    for (int i = 0; i < 12; ++i) {
        product["gallery_ids"].push_back(100 + i);
    }
    // Brand 77 is not among the options; the box shows the bare id, so the product's brand is not
    // lost from view.
    product["brand_id"] = 77;
    product["downloadable"] = true;
    product["downloads"] = json::array();
    for (int i = 0; i < 12; ++i) {
        product["downloads"].push_back({{"id", i}, {"name", "f" + std::to_string(i)}});
    }
    json answer = form(product);
    // With only one type on offer there is nothing to choose, so the box holds one entry and is
    // switched off.
    answer["options"]["product_types"] = {{"simple", "Produit simple"}};
    open(answer);
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-editor-gallery-add"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-editor-files-add"))->isEnabled());
    auto* brand = find<QComboBox>(QStringLiteral("qvo-editor-brand"));
    EXPECT_EQ(brand->currentText(), QStringLiteral("77"));
    auto* type = find<QComboBox>(QStringLiteral("qvo-editor-type"));
    EXPECT_EQ(type->count(), 1);
    EXPECT_FALSE(type->isEnabled());
    EXPECT_TRUE(shown(QStringLiteral("qvo-editor-wholesale")));
    EXPECT_FALSE(shown(QStringLiteral("qvo-editor-upgrade")));
    // Removing one gallery chip enables the button again.
    auto chips = editor->findChildren<QFrame*>(QStringLiteral("qvo-gallery-chip"));
    ASSERT_EQ(chips.size(), 12);
    // Eleven pictures remain, one under the limit, so another may be added.
    chips[0]->findChild<QToolButton*>(QStringLiteral("qvo-chip-delete"))->click();
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("qvo-editor-gallery-add"))->isEnabled());

    // An existing variable product keeps its type; the basic editor shows the upgrade note and no extended part.
    json variable = existingSimple();
    // The form below offers only the simple type, yet the product stays variable: its own type is
    // added to what the box can show.
    variable["type"] = "variable";
    variable["variations"] = {{{"variation_id", 8}, {"title", "S"}, {"attributes", {{"taille", "s"}}}}};
    json basic = form(variable, 1);
    basic["options"]["product_types"] = {{"simple", "Produit simple"}};
    // The default scopes still grant stock writing, so the missing stock.manage permission alone
    // is what switches the stock fields off and shows the note.
    setPermissions({"devices.pair", "catalog.manage"});
    open(basic);
    EXPECT_EQ(find<QComboBox>(QStringLiteral("qvo-editor-type"))->currentText(), QStringLiteral("Produit variable"));
    EXPECT_TRUE(shown(QStringLiteral("qvo-editor-upgrade")));
    EXPECT_FALSE(shown(QStringLiteral("qvo-attributes")));
    EXPECT_FALSE(shown(QStringLiteral("qvo-editor-description-image")));
    EXPECT_FALSE(shown(QStringLiteral("qvo-variation-0-remove")));
    EXPECT_FALSE(shown(QStringLiteral("qvo-variation-0-image")));
    EXPECT_TRUE(shown(QStringLiteral("qvo-editor-stock-note")));
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("qvo-editor-manage_stock"))->isEnabled());
    EXPECT_FALSE(find<QComboBox>(QStringLiteral("qvo-editor-stock_status"))->isEnabled());
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("qvo-variation-0-manage_stock"))->isEnabled());
}

TEST_F(QvoProductEditorTest, WhileSavingNothingCloses) {
    // Replaces the fixture's route with one that takes 300 ms, long enough to look at the form
    // while the save is out.
    server->route("POST", kBase + "/command",
                  Reply::ok({{"state", "applied"}}).delayed(std::chrono::milliseconds(300)));
    auto& e = open(form(existingSimple()));
    // Not awaited yet, so the test goes on while the request is under way.
    auto task = e._save();
    ASSERT_TRUE(test::waitUntil([&] { return e.saving(); }));
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-editor-close"))->isEnabled());
    EXPECT_FALSE(find<QToolButton>(QStringLiteral("qvo-editor-close-icon"))->isEnabled());
    EXPECT_TRUE(shown(QStringLiteral("qvo-editor-progress")));
    // Both ways out are ignored while the outcome is unknown; the dialog closes by itself,
    // accepted, once the reply arrives.
    e.reject();
    e.close();
    EXPECT_TRUE(e.isVisible());
    test::awaitTask(std::move(task));
    EXPECT_EQ(e.result(), QDialog::Accepted);
}

TEST_F(QvoProductEditorTest, ClosingAfterAChangeAsksBeforeLosingIt) {
    const QString question = QStringLiteral("Fermer sans enregistrer ?");
    // Untouched, or changed and changed back: it closes at once.
    auto& untouched = open(form(existingSimple()));
    const QString title = find<QLineEdit>(QStringLiteral("qvo-editor-title"))->text();
    type(QStringLiteral("qvo-editor-title"), QStringLiteral("Autre titre"));
    // Putting the original title back counts as no change, so the check compares values and does
    // not just remember that something was typed.
    type(QStringLiteral("qvo-editor-title"), title);
    find<QPushButton>(QStringLiteral("qvo-editor-close"))->click();
    test::spinEventLoop(std::chrono::milliseconds(5));
    EXPECT_FALSE(untouched.isVisible());
    EXPECT_TRUE(dialogs->asked.empty());

    // A typed title: the close button, the close icon, Escape and the window's own close each ask; keeping on
    // editing keeps the form and what was typed.
    auto& e = open(form(existingSimple()));
    type(QStringLiteral("qvo-editor-title"), QStringLiteral("Pagne wax bleu"));
    // One "no" for each of the four ways to close. The count of questions afterwards proves that
    // none of them asked twice or closed silently.
    dialogs->answers = {false, false, false, false};
    find<QPushButton>(QStringLiteral("qvo-editor-close"))->click();
    test::spinEventLoop(std::chrono::milliseconds(5));
    find<QToolButton>(QStringLiteral("qvo-editor-close-icon"))->click();
    test::spinEventLoop(std::chrono::milliseconds(5));
    test::pressKey(&e, Qt::Key_Escape);
    test::spinEventLoop(std::chrono::milliseconds(5));
    e.close();
    test::spinEventLoop(std::chrono::milliseconds(5));
    EXPECT_EQ(dialogs->asked, std::vector<QString>(4, question));
    EXPECT_TRUE(e.isVisible());
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("qvo-editor-title"))->text(), QStringLiteral("Pagne wax bleu"));

    // Agreeing to lose them closes the form without a result and without sending anything.
    dialogs->answers = {true};
    find<QPushButton>(QStringLiteral("qvo-editor-close"))->click();
    test::spinEventLoop(std::chrono::milliseconds(5));
    EXPECT_FALSE(e.isVisible());
    EXPECT_EQ(e.result(), QDialog::Rejected);
    EXPECT_TRUE(commands().empty());
}

TEST_F(QvoProductEditorTest, AttributesPrepareVariantsAndRemovalsAsk) {
    auto& e = open(form(nullptr));
    find<QComboBox>(QStringLiteral("qvo-editor-type"))->setCurrentIndex(1);
    // Setting the index in code does not emit activated, the signal of a user's choice, so it is
    // sent by hand.
    Q_EMIT find<QComboBox>(QStringLiteral("qvo-editor-type"))->activated(1);
    ASSERT_TRUE(shown(QStringLiteral("qvo-attributes")));
    find<QPushButton>(QStringLiteral("qvo-attribute-add"))->click();
    find<QPushButton>(QStringLiteral("qvo-attribute-add"))->click();
    auto* first = find<QComboBox>(QStringLiteral("qvo-attribute-0"));
    // A new row starts without a taxonomy, shown as index -1, rather than with the first one
    // preselected.
    EXPECT_EQ(first->currentIndex(), -1);
    Q_EMIT first->activated(first->findData(QStringLiteral("couleur")));
    // The other row no longer offers the taxonomy in use.
    auto* second = find<QComboBox>(QStringLiteral("qvo-attribute-1"));
    EXPECT_EQ(second->findData(QStringLiteral("couleur")), -1);
    Q_EMIT second->activated(second->findData(QStringLiteral("taille")));
    find<QPlainTextEdit>(QStringLiteral("qvo-attribute-0-values"))->setPlainText(QStringLiteral("rouge\nbleu"));
    find<QPlainTextEdit>(QStringLiteral("qvo-attribute-1-values"))->setPlainText(QStringLiteral("s\nm"));
    type(QStringLiteral("qvo-editor-title"), QStringLiteral("Coupe-vent"));
    // Set directly on the draft, to get past the required fields and reach the check on the
    // attributes.
    e.draft()->categoryId = 12;
    e.draft()->_cover = 7001;
    // The values changed but no variations were made from them, so the save is refused until they
    // are prepared.
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-editor-message")),
              QStringLiteral("Préparez les variantes après avoir modifié les attributs."));
    // Two values by two give four variations of at most fifty. Nothing existing is dropped, so no
    // question is asked.
    test::awaitTask(e._generate());
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_EQ(label(QStringLiteral("qvo-variation-count")), QStringLiteral("Variantes : 4 / 50"));
    // The second attribute varies fastest: rouge / s, rouge / m, bleu / s, bleu / m.
    EXPECT_EQ(label(QStringLiteral("qvo-variation-1-title")), QStringLiteral("rouge / m"));
    shot(QStringLiteral("qvo-editor-variable"));

    // Removing a variation asks: "Annuler" changes nothing, "Retirer" takes it out.
    dialogs->answers = {false, true};
    find<QToolButton>(QStringLiteral("qvo-variation-1-remove"))->click();
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_EQ(e.draft()->_variations.size(), 4u);
    // The button is looked up again by name rather than kept, since a redraw may have replaced it.
    find<QToolButton>(QStringLiteral("qvo-variation-1-remove"))->click();
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_EQ(e.draft()->_variations.size(), 3u);
    EXPECT_EQ(dialogs->asked, (std::vector<QString>{QStringLiteral("Retirer des variantes ?"),
                                                    QStringLiteral("Retirer des variantes ?")}));
    for (int i = 0; i < 3; ++i) {
        // 1e3 is a number in many parsers, but only plain decimal writing is accepted as a price,
        // and the error names the variation and its field.
        type(QStringLiteral("qvo-variation-%1-vendor_regular_amount").arg(i), QStringLiteral("1e3"));
    }
    save();
    EXPECT_EQ(label(QStringLiteral("qvo-problem-variation:0:vendor_regular_amount")),
              QStringLiteral("Nombre invalide."));
    for (int i = 0; i < 3; ++i) {
        type(QStringLiteral("qvo-variation-%1-vendor_regular_amount").arg(i), QStringLiteral("1500"));
    }
    save();
    ASSERT_EQ(commands().size(), 1u);
    const json product = commands()[0]["request"]["product"];
    EXPECT_EQ(product["variations"].size(), 3u);
    EXPECT_EQ(product["attributes"][0],
              json({{"taxonomy", "couleur"}, {"values", {"rouge", "bleu"}}, {"visible", true}, {"variation", true}}));
    // The variation taken out had never been saved, so there is no id for the server to delete.
    EXPECT_EQ(product["deleted_variation_ids"], json::array());
}

TEST_F(QvoProductEditorTest, AtEightRowsNoAttributeIsAdded) {
    json product{{"product_id", 5}, {"type", "variable"}, {"attributes", json::array()}};
    // Eight rows are the most a product may have, so the add button is off from the start.
    for (int i = 0; i < 8; ++i) {
        product["attributes"].push_back({{"taxonomy", "t" + std::to_string(i)}, {"values", {"a"}}});
    }
    open(form(product));
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("qvo-attribute-add"))->isEnabled());
    // A row keeps its own taxonomy among its choices though the form does not list it.
    EXPECT_EQ(find<QComboBox>(QStringLiteral("qvo-attribute-3"))->currentData().toString(), QStringLiteral("t3"));
}

TEST_F(QvoProductEditorTest, DescriptionImagesAreInsertedAtTheSelectionAndRemovedByTheirChip) {
    json product = existingSimple();
    product["description"] = "Avant";
    auto& e = open(form(product));
    dialogs->media = {media(12)};
    // Without a selection the image is set on a line of its own after the existing text.
    test::awaitTask(e._insertDescriptionImage());
    const QString markup = QStringLiteral("<p><img data-qvo-media-id=\"12\" class=\"wp-image-12\" /></p>");
    EXPECT_EQ(e.draft()->text("description"), QStringLiteral("Avant\n") + markup + QStringLiteral("\n"));
    EXPECT_EQ(dialogs->filters.back(), "image");
    // Already there: nothing changes.
    dialogs->media = {media(12)};
    // Image 12 is already in the text, so the pick is dropped and the chip is not doubled.
    test::awaitTask(e._insertDescriptionImage());
    EXPECT_EQ(e.draft()->text("description"), QStringLiteral("Avant\n") + markup + QStringLiteral("\n"));
    ASSERT_EQ(editor->findChildren<QFrame*>(QStringLiteral("qvo-description-chip")).size(), 1);

    // A selection is replaced.
    auto* field = find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"));
    field->setPlainText(QStringLiteral("un deux trois"));
    field->setFocus();
    QTextCursor cursor = field->textCursor();
    // Positions 3 to 7 cover "deux" in "un deux trois". The image takes its place with a line
    // break on each side, and the spaces around the word stay.
    cursor.setPosition(3);
    cursor.setPosition(7, QTextCursor::KeepAnchor);
    field->setTextCursor(cursor);
    dialogs->media = {media(13)};
    test::awaitTask(e._insertDescriptionImage());
    EXPECT_EQ(e.draft()->text("description"),
              QStringLiteral("un \n<p><img data-qvo-media-id=\"13\" class=\"wp-image-13\" /></p>\n trois"));

    // Deleting a chip removes every tag of its id and keeps the paragraphs.
    find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"))
        ->setPlainText(QStringLiteral("<p><img class=\"wp-image-13\"></p>\n<p><IMG DATA-QVO-MEDIA-ID=\"13\"></p>"));
    // The two tags name image 13 in different ways, one by class and one by data attribute in
    // capitals, yet they give a single chip.
    auto chips = editor->findChildren<QFrame*>(QStringLiteral("qvo-description-chip"));
    ASSERT_EQ(chips.size(), 1);
    EXPECT_EQ(chips[0]->findChild<QLabel*>(QStringLiteral("qvo-chip-label"))->text(), QStringLiteral("Image #13"));
    chips[0]->findChild<QToolButton*>(QStringLiteral("qvo-chip-delete"))->click();
    // Both tags go with one click, while the emptied paragraphs are left for the user.
    EXPECT_EQ(e.draft()->text("description"), QStringLiteral("<p></p>\n<p></p>"));

    // The twenty-fifth image is refused.
    QString many;
    // Twenty-four images fill the description exactly, so the next pick must leave the text as it
    // is and only show a message.
    for (int i = 1; i <= 24; ++i) {
        many += qvoDescriptionImageHtml(i);
    }
    find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"))->setPlainText(many);
    dialogs->media = {media(99)};
    test::awaitTask(e._insertDescriptionImage());
    EXPECT_EQ(label(QStringLiteral("qvo-editor-message")),
              QStringLiteral("Vingt-quatre images de description maximum."));
    EXPECT_EQ(e.draft()->text("description"), many);
}

TEST_F(QvoProductEditorTest, TypingAndRedrawsDownloadNoPreviewAgainAndUnneededOnesAreAbandoned) {
    QByteArray png;
    {
        // A small picture is encoded in memory, so that the previews receive bytes that really
        // decode.
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    // The server's threads may still answer an abandoned download after the test's body: the route holds its
    // own copies.
    auto delayMs = std::make_shared<std::atomic<int>>(0);
    server->route("GET", kBase + "/media/[0-9]+/download",
                  [bytes = png.toStdString(), delayMs](const RecordedRequest&) {
                      return Reply::raw(200, bytes, "application/octet-stream")
                          .delayed(std::chrono::milliseconds(delayMs->load()));
                  });
    // Counts the downloads for each path as the server saw them, so a preview fetched twice shows
    // up as a 2.
    const auto previewRequests = [this] {
        std::map<std::string, int> perPath;
        for (const auto& request : server->requests()) {
            if (request.path.find("/media/") != std::string::npos && request.path.ends_with("/download")) {
                ++perPath[request.path];
            }
        }
        return perPath;
    };
    const auto total = [](const std::map<std::string, int>& perPath) {
        int n = 0;
        for (const auto& [path, count] : perPath) {
            n += count;
        }
        return n;
    };
    json product = existingSimple();
    QString many;
    for (int i = 1; i <= 24; ++i) {
        // Ids 101 to 124 here and 201 to 206 later do not overlap, nor do they meet the cover's
        // 7001, so each path belongs to one step.
        many += qvoDescriptionImageHtml(100 + i);
    }
    product["description"] = many.toStdString();
    auto& e = open(form(product));
    ASSERT_TRUE(e.extended());
    ASSERT_EQ(editor->findChildren<QFrame*>(QStringLiteral("qvo-description-chip")).size(), 24);
    // Only what is painted is asked for: the description's images once they are scrolled into view.
    test::spinEventLoop(std::chrono::milliseconds(200));
    const int beforeScroll = e.previews().downloads();
    editor->findChild<QScrollArea*>()->ensureWidgetVisible(find<QWidget>(QStringLiteral("qvo-description-chips")));
    // Waits until scrolling has started more downloads and the server has seen as many as the
    // editor has begun. The later comparison would otherwise count late arrivals as repeats.
    ASSERT_TRUE(test::waitUntil([&] {
        return e.previews().downloads() > beforeScroll && total(previewRequests()) == e.previews().downloads();
    }));
    test::spinEventLoop(std::chrono::milliseconds(300));
    const auto first = previewRequests();
    // One cover plus 24 images. Fewer are accepted, because which ones are painted depends on the
    // layout.
    EXPECT_LE(total(first), 25) << "at most the cover and the 24 description images";
    for (const auto& [path, count] : first) {
        EXPECT_EQ(count, 1) << path;
    }

    // A hundred characters typed into the description, then a switch that redraws the whole form.
    auto* field = find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"));
    field->setFocus();
    // Typing at the end leaves the image tags before it untouched, so the set of images does not
    // change with any of the hundred keystrokes.
    field->moveCursor(QTextCursor::End);
    test::typeText(field, QString(100, QLatin1Char('a')));
    ASSERT_TRUE(e.draft()->text("description").endsWith(QString(100, QLatin1Char('a'))));
    find<QCheckBox>(QStringLiteral("qvo-editor-manage_stock"))->click();
    test::spinEventLoop(std::chrono::milliseconds(300));
    // The redrawn form replaced the old one, which goes now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(previewRequests(), first) << "typing and redrawing download nothing again";
    EXPECT_EQ(editor->findChildren<QFrame*>(QStringLiteral("qvo-description-chip")).size(), 24);

    // Slow previews for new images, which are removed again before they arrive: their downloads are dropped.
    *delayMs = 1500;
    QString other;
    for (int i = 1; i <= 6; ++i) {
        other += qvoDescriptionImageHtml(200 + i);
    }
    find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"))->setPlainText(other);
    // At least one new download must have started before the text is replaced; with none, there
    // would be nothing to drop.
    ASSERT_TRUE(test::waitUntil([&] { return e.previews().downloads() > total(first); }));
    find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"))->setPlainText(QStringLiteral("Sans image"));
    ASSERT_TRUE(test::waitUntil([&] { return e.previews().abandoned() > 0; }));
    // What was started since the first round is precisely what was dropped, so no slow download
    // was left running and no earlier one was counted.
    EXPECT_EQ(e.previews().abandoned(), e.previews().downloads() - total(first));
}

// A switch builds again only the part of the form it changes: the description being typed into keeps its field,
// its text, its cursor and its focus, the title keeps its field, the cover keeps its thumbnail, and the fields the
// switch opens appear.
struct SwitchCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* control; // the switch (a check box, or the tool button of the closed section)
    const char* opens;   // a field it shows
};

// Adds a parameter to the editor fixture, so each switch runs as a test with its own server and
// editor.
class QvoProductEditorSwitch : public QvoProductEditorTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(QvoProductEditorSwitch, RebuildsOnlyWhatItChanges) {
    const SwitchCase& row = GetParam();
    open(form(existingSimple()));
    // These pointers turn null when their widget is destroyed, which is how the test tells a field
    // that was kept from one rebuilt under the same name.
    QPointer<QPlainTextEdit> description = find<QPlainTextEdit>(QStringLiteral("qvo-editor-description"));
    QPointer<QLineEdit> title = find<QLineEdit>(QStringLiteral("qvo-editor-title"));
    QPointer<QWidget> cover = find<QWidget>(QStringLiteral("qvo-editor-cover-thumbnail"));
    ASSERT_TRUE(description && title && cover);
    description->setFocus();
    description->moveCursor(QTextCursor::End);
    test::typeText(description, QStringLiteral("Grains longs"));
    QTextCursor cursor = description->textCursor();
    // Selects "ains", characters 2 to 6 of "Grains longs". A rebuilt or refilled field would lose
    // this selection even if its text were the same.
    cursor.setPosition(2);
    cursor.setPosition(6, QTextCursor::KeepAnchor);
    description->setTextCursor(cursor);
    // The field must be hidden beforehand, or its presence after the click would prove nothing.
    EXPECT_FALSE(shown(QString::fromLatin1(row.opens)));

    // Check boxes and tool buttons are both abstract buttons, so one lookup serves each kind of
    // switch.
    auto* control = find<QAbstractButton>(QString::fromLatin1(row.control));
    ASSERT_NE(control, nullptr);
    // A click made in code does not move the focus, so a focus lost afterwards would be due to the
    // rebuild.
    control->click();
    test::spinEventLoop(std::chrono::milliseconds(20));
    // Replaced widgets are deleted later, on the event loop. Flushing that now makes the pointers
    // null if a field was built again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(shown(QString::fromLatin1(row.opens))) << "the switch shows what it opens";
    ASSERT_TRUE(description) << "the description field was built again";
    EXPECT_TRUE(title) << "the title field was built again";
    EXPECT_TRUE(cover) << "the cover thumbnail was built again";
    EXPECT_EQ(description->toPlainText(), QStringLiteral("Grains longs"));
    EXPECT_EQ(description->textCursor().selectionStart(), 2);
    EXPECT_EQ(description->textCursor().selectionEnd(), 6);
    EXPECT_EQ(QApplication::focusWidget(), description.data());
    // Exactly one field under the name: no second copy was added beside the one that was kept.
    EXPECT_EQ(editor->findChildren<QPlainTextEdit*>(QStringLiteral("qvo-editor-description")).size(), 1u);
}

// One case for each switch, with a field that is hidden until the switch is used.
INSTANTIATE_TEST_SUITE_P(Switches, QvoProductEditorSwitch,
                         ::testing::Values(SwitchCase{"Stock", "qvo-editor-manage_stock", "qvo-editor-stock_quantity"},
                                           SwitchCase{"Promotion", "qvo-editor-promo", "qvo-editor-vendor_sale_amount"},
                                           SwitchCase{"Digital", "qvo-editor-digital", "qvo-editor-no-shipping"},
                                           SwitchCase{"Wholesale", "qvo-editor-wholesale",
                                                      "qvo-editor-lot_discount_quantity"},
                                           SwitchCase{"MoreInformation", "qvo-editor-more", "qvo-editor-visibility"}),
                         [](const ::testing::TestParamInfo<SwitchCase>& row) { return std::string(row.param.name); });

// Each draft value a section shows, changed from outside that section's fields: the form built again in place
// shows exactly what the form drawn whole shows. A value missing from its section's key leaves that section stale,
// and this fails.
struct SectionKeyCase {
    const char* name;
    // Opens the product as a variable one with a single attribute of two values, so that there is
    // a row to add to or to remove.
    bool variable;
    const char* openFirst; // a control clicked before the change (the closed section holding the value), or null
    // Applied to the draft directly, without a signal from any field, so only the comparison of
    // section keys can reveal it to the form.
    std::function<void(QvoProductDraft&)> change;
};

// Turns the form into text, so that a form rebuilt in place and one drawn whole can be compared,
// and a mismatch shows which line differs.
class QvoProductEditorSectionKeys : public QvoProductEditorTest,
                                    public ::testing::WithParamInterface<SectionKeyCase> {
protected:
    // What the form shows, section by section in their order: each visible widget's class, name and value.
    std::string shownForm() {
        // Widgets waiting for deletion are still children of the form and would be listed beside
        // their replacements.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* scroll = editor->findChild<QScrollArea*>();
        QWidget* body = scroll != nullptr ? scroll->widget() : nullptr;
        // A form that failed to open has no scroll area; it gives an empty text rather than a
        // crash.
        if (body == nullptr || body->layout() == nullptr) {
            return {};
        }
        std::string text;
        const auto add = [&](QWidget* w) {
            // Visibility is taken relative to the form's body, so parts scrolled out of sight are
            // included and hidden ones are not.
            if (!w->isVisibleTo(body)) {
                return;
            }
            // The enabled state is part of the text, so a section that shows the right value but
            // stays wrongly locked also makes a difference.
            text += std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() +
                    (w->isEnabled() ? "" : " (off)");
            if (auto* label = qobject_cast<QLabel*>(w)) {
                text += " = " + label->text().toStdString();
            } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                text += " = " + button->text().toStdString() + (button->isChecked() ? " [x]" : "");
            } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
                text += " = " + line->text().toStdString();
            } else if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) {
                text += " = " + edit->toPlainText().toStdString();
            } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
                // The entry's data is compared rather than its label, since the data is the value
                // the draft holds.
                text += " = " + combo->currentData().toString().toStdString();
            }
            text += "\n";
        };
        // Sections are walked in layout order. The order of the body's children follows creation,
        // so a section rebuilt in place would come last there and make equal forms differ.
        for (int i = 0; i < body->layout()->count(); ++i) {
            if (QWidget* section = body->layout()->itemAt(i)->widget()) {
                add(section);
                for (QWidget* w : section->findChildren<QWidget*>()) {
                    add(w);
                }
            }
        }
        return text;
    }
};

TEST_P(QvoProductEditorSectionKeys, TheSectionShowingAChangedValueShowsIt) {
    const SectionKeyCase& row = GetParam();
    json product = existingSimple();
    if (row.variable) {
        product["type"] = "variable";
        product["attributes"] = json::array({{{"name", "couleur"}, {"options", {"Rouge", "Bleu"}}}});
    }
    auto& e = open(form(product));
    // An opening that failed leaves no draft; the failure text is printed to say why.
    ASSERT_NE(e.draft(), nullptr) << e.failure().value_or(QString()).toStdString();
    if (row.openFirst != nullptr) {
        auto* control = find<QAbstractButton>(QString::fromLatin1(row.openFirst));
        ASSERT_NE(control, nullptr);
        // Opens the section that holds the value. While it is closed a change would not be seen
        // and the comparison below would fail.
        control->click();
        test::spinEventLoop(std::chrono::milliseconds(5));
    }
    const std::string before = shownForm();
    row.change(*e.draft());
    // Ties the two mechanisms together: a value a section shows must also be one that closing
    // without saving asks about.
    ASSERT_TRUE(e.unsavedChanges()) << "the change is one of the draft's values";
    e.rebuild();
    const std::string inPlace = shownForm();
    // Without this check a value shown nowhere would pass, since both ways of drawing would then
    // agree on not showing it.
    EXPECT_NE(inPlace, before) << "the form shows the change";
    // The whole form drawn afresh is the reference; a section that was wrongly judged unchanged
    // still shows the old value in the earlier text.
    e.rebuildAll();
    EXPECT_EQ(inPlace, shownForm());
}

// Cases cover values of many sections. Those naming "qvo-editor-more" concern the section that is
// closed at first.
INSTANTIATE_TEST_SUITE_P(
    SectionKeys, QvoProductEditorSectionKeys,
    ::testing::Values(
        SectionKeyCase{"Status", false, nullptr, [](QvoProductDraft& d) { d._status = "draft"; }},
        SectionKeyCase{"Category", false, nullptr, [](QvoProductDraft& d) { d.categoryId = 12; }},
        SectionKeyCase{"Gallery", false, nullptr, [](QvoProductDraft& d) { d._gallery = {7002, 7003}; }},
        SectionKeyCase{"Brand", false, nullptr, [](QvoProductDraft& d) { d.brandId = 3; }},
        SectionKeyCase{"Digital", false, nullptr,
                       [](QvoProductDraft& d) {
                           // Both flags change in one case, as the digital section deals with the
                           // two together.
                           d.virtual_ = true;
                           d.downloadable = true;
                       }},
        SectionKeyCase{"Files", false, nullptr,
                       [](QvoProductDraft& d) {
                           d.downloadable = true;
                           // The file list is set along with the downloadable flag, so the files
                           // section has a reason to be on screen.
                           d.downloads = json::array({{{"name", "guide.pdf"}, {"file", "https://a.test/guide.pdf"}}});
                       }},
        SectionKeyCase{"Video", false, nullptr, [](QvoProductDraft& d) { d.videoAttachmentId = 55; }},
        SectionKeyCase{"Promotion", false, nullptr, [](QvoProductDraft& d) { d.promoEnabled = true; }},
        SectionKeyCase{"Wholesale", false, nullptr, [](QvoProductDraft& d) { d.lotDiscountEnabled = true; }},
        SectionKeyCase{"ManagedStock", false, nullptr, [](QvoProductDraft& d) { d.manageStock = true; }},
        SectionKeyCase{"StockStatus", false, nullptr, [](QvoProductDraft& d) { d._stockStatus = "outofstock"; }},
        SectionKeyCase{"ShippingClass", false, nullptr, [](QvoProductDraft& d) { d.shippingClass = 21; }},
        SectionKeyCase{"Visibility", false, "qvo-editor-more", [](QvoProductDraft& d) { d.visibility = "hidden"; }},
        SectionKeyCase{"TaxStatus", false, "qvo-editor-more", [](QvoProductDraft& d) { d.taxStatus = "none"; }},
        SectionKeyCase{"Reviews", false, "qvo-editor-more", [](QvoProductDraft& d) { d.enableReviews = false; }},
        SectionKeyCase{"AnAttributeRow", true, nullptr, [](QvoProductDraft& d) { d._addAttribute(); }},
        SectionKeyCase{"ARemovedAttributeRow", true, nullptr, [](QvoProductDraft& d) {
                           // Guards against removing from an empty list. If the attribute had not
                           // been read, nothing would change and the unsavedChanges check would
                           // fail.
                           if (!d._attributeRows.empty()) {
                               d.removeAttribute(0);
                           }
                       }}),
    [](const ::testing::TestParamInfo<SectionKeyCase>& row) { return std::string(row.param.name); });

TEST_F(QvoProductEditorTest, APickAppliesOnlyWhileTheEditorIsOpen) {
    auto& e = open(form(existingSimple()));
    dialogs->media = {media(9)};
    // The fake closes the editor during the wait, then still returns image 9, like a picker whose
    // answer comes too late.
    dialogs->beforeAnswer = [this] {
        editor->reject();
    };
    // The close ends the editor's wait: the pick arriving after it is never applied.
    EXPECT_THROW(test::awaitTask(e._chooseCover()), Stopped);
    // The cover is still the product's own 7001. The draft can be read because closing hides the
    // editor, which its host still owns.
    EXPECT_EQ(e.draft()->_cover, 7001);
    EXPECT_EQ(e.result(), QDialog::Rejected);
}

TEST_F(QvoProductEditorTest, AFailedOpeningShowsItsMessageWithClose) {
    json answer = form(existingSimple());
    // Options given as a list where an object is expected: no draft can be made, and the form
    // holds only the message and a way to close.
    answer["options"] = json::array({1});
    open(answer);
    EXPECT_EQ(editor->draft(), nullptr);
    EXPECT_EQ(label(QStringLiteral("qvo-editor-failure")),
              QStringLiteral("Les données reçues sont dans un format incorrect."));
    // Without a draft there is nothing to send, so the save button does not exist at all, rather
    // than being switched off.
    EXPECT_EQ(editor->findChild<QPushButton*>(QStringLiteral("qvo-editor-save")), nullptr);
    find<QPushButton>(QStringLiteral("qvo-editor-close"))->click();
    EXPECT_EQ(editor->result(), QDialog::Rejected);

    // Here the options are right and the product is wrong: a variation given as plain text leads
    // to the same message.
    json invalid = form({{"product_id", 4}, {"variations", {"x"}}});
    open(invalid);
    EXPECT_EQ(label(QStringLiteral("qvo-editor-failure")),
              QStringLiteral("Les données reçues sont dans un format incorrect."));
}

TEST_F(QvoProductEditorTest, TheCategoryPickerFindsAnyCaseAndHighlightsAMissingCategory) {
    json product = existingSimple();
    // Category 77 is missing from the form's options, as after its removal from the shop.
    product["category_id"] = 77;
    auto& e = open(form(product));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("qvo-editor-category"))->text(),
              QStringLiteral("Catégorie obligatoire : #77"));
    test::awaitTask(e._chooseCategory());
    // The two listed categories plus an entry made for the missing one, named by its id, so that
    // the picker can show what is currently chosen.
    ASSERT_EQ(dialogs->termOptions.size(), 3u);
    EXPECT_EQ(dialogs->termOptions.back(), json({{"term_id", 77}, {"name", "#77"}}));
    EXPECT_EQ(dialogs->termSelected, 77);

    // The real picker, given the options the editor offered and the same selection.
    _TermPicker picker(dialogs->termOptions, 77, host.get());
    picker.show();
    auto* model = picker.list()->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(2, 0).data().toString(), QStringLiteral("#77"));
    // The role after UserRole carries the mark of the current choice; it is set on 77 and not on
    // the first row.
    EXPECT_TRUE(model->index(2, 0).data(Qt::UserRole + 1).toBool());
    EXPECT_FALSE(model->index(0, 0).data(Qt::UserRole + 1).toBool());
    // Capitals find "Coupe-vent"; neither "Riz" nor "#77" contains the letters.
    picker.search()->setText(QStringLiteral("COU"));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("Coupe-vent"));
    // Clearing the search brings the three rows back, so row 1 in the click below is category 13.
    picker.search()->clear();
    shot(QStringLiteral("qvo-term-picker"), &picker);
    Q_EMIT picker.list()->clicked(model->index(1, 0));
    EXPECT_EQ(picker.chosen(), 13);
    EXPECT_EQ(picker.result(), QDialog::Accepted);
}

TEST_F(QvoProductEditorTest, TheMediaPickerShowsTheLibraryAndReturnsTheChosenEntry) {
    const json bootstrap{{"shop", {{"name", "Boutique Awa"}}}, {"capabilities", {{"platform_workspace", true}}}};
    // The same bootstrap is set in the controller and on the server's route, so a refresh during
    // the test does not take the workspace capability away.
    StoreControllerTestAccess::setBootstrap(*controller, bootstrap);
    server->route("GET", "/test/bootstrap", Reply::ok(bootstrap));
    server->route("GET", kBase + "/capabilities", Reply::ok({{"scopes", {{"media_read", true}}}}));
    // The workspace inside the picker also asks for the pending operations; an empty list lets it
    // finish loading.
    server->route("GET", kBase + "/operations", Reply::ok({{"items", json::array()}}));
    server->route("GET", kBase + "/media",
                  Reply::ok({{"items",
                              {{{"id", 31},
                                {"name", "riz.png"},
                                {"filename", "riz.png"},
                                {"mime", "image/png"},
                                {"size", 2048},
                                {"date_gmt", "2026-11-02 08:30:00"},
                                {"preview", false},
                                {"available", true}}}}}));
    host = std::make_unique<QWidget>();
    host->resize(1000, 900);
    host->show();
    // Started without waiting, because the call returns only once something in the dialog is
    // chosen or it is closed.
    auto task = _pickMedia(host.get(), controller.get(), "image");
    QDialog* dialog = nullptr;
    // The dialog is created while events run, so it is looked up on each turn until its single row
    // has loaded.
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = host->findChild<QDialog*>(QStringLiteral("qvo-media-picker"));
        auto* workspace = dialog ? dialog->findChild<QvoCatalogWorkspace*>() : nullptr;
        return workspace && workspace->model().rowCount() == 1 && !workspace->state().loading();
    }));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-media-picker-title"))->text(),
              QStringLiteral("Choisir une image"));
    EXPECT_EQ(dialog->width(), 800);
    // The kind of media is set by the caller, so the user gets no filter to change it.
    EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("qvo-catalog-filter")), nullptr);
    // Checks that the restriction is part of the request itself and that the rows were not merely
    // filtered after arriving.
    bool filtered = false;
    for (const auto& request : server->requests()) {
        filtered =
            filtered || (request.path == kBase + "/media" && request.query.find("filter=image") != std::string::npos);
    }
    EXPECT_TRUE(filtered);
    shot(QStringLiteral("qvo-media-picker-dialog"), dialog);
    auto* workspace = dialog->findChild<QvoCatalogWorkspace*>();
    // Activating the row both chooses the entry and ends the wait; the whole media entry is
    // returned, not just its id.
    Q_EMIT workspace->findChild<QListView*>(QStringLiteral("qvo-catalog-list"))->activated(workspace->model().index(0));
    const auto chosen = test::awaitTask(std::move(task));
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)["id"], 31);

    // Closed with its close button: nothing. The picker shown is the new one (the one answered goes on the next
    // turn of the event loop).
    auto closed = _pickMedia(host.get(), controller.get(), "video");
    QDialog* second = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        // The first picker may still be a child of the host, already hidden, so only a visible one
        // is taken.
        for (auto* picker : host->findChildren<QDialog*>(QStringLiteral("qvo-media-picker"))) {
            second = picker->isVisible() ? picker : second;
        }
        return second != nullptr && second->findChild<QToolButton*>(QStringLiteral("qvo-media-picker-close"));
    }));
    auto* title = second->findChild<QLabel*>(QStringLiteral("qvo-media-picker-title"));
    EXPECT_EQ(title->text(), QStringLiteral("Choisir une vidéo"));
    second->findChild<QToolButton*>(QStringLiteral("qvo-media-picker-close"))->click();
    EXPECT_FALSE(test::awaitTask(std::move(closed)));
    // Lets the pending deletions of both pickers run while the host and the controller are still
    // there.
    test::settleEvents();
}

} // namespace
} // namespace tlr
