// The product picker: its folded search, the field's shown text and answers, the dialog's single answer,
// Enter, a catalogue reload while it is open, and thousands of products; screenshots in French and Arabic
// land in <build>/artifacts/catalog.

#include "controller_access.h"
#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/product_picker_search.h"
#include "tellaro_app/base/widgets/product_search_index.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;
using Access = StoreControllerTestAccess;
using test::waitUntil;

const tlr::test::ScreenShots artifacts("catalog");

// A null `sku` or `barcode` leaves the key out of the product instead of storing a null, which is
// how the tests get products without a reference or a barcode. `id` and `name` are always written
// and must not be null.
json product(const char* id, const char* name, const char* sku, const char* barcode, bool active = true) {
    json p = {{"variant_id", id}, {"name", name}, {"active", active}};
    if (sku) {
        p["sku"] = sku;
    }
    if (barcode) {
        p["barcode"] = barcode;
    }
    return p;
}

// The positions matter: the index answers with row numbers in this list, and tests erase or rename
// by position (0 is the rice, 3 the tea, 4 the milk). The tea is the only inactive product, so 6
// are listed in all and 5 with activeOnly. "600" is in two barcodes, the rice's and the oil's. A
// product added here changes those counts and orders.
std::vector<json> shopCatalogue() {
    return {
        product("v-rice", "Riz parfumé 25 kg", "RIZ-25", "6001234567890"),
        product("v-soap", "Savon Éclat", "SAV-2", "3017620422003"),
        product("v-oil", "Huile d’arachide", nullptr, "600999"),
        product("v-tea", "Thé vert", "THE-3", nullptr, false),
        product("v-milk", "حليب مجفف", "LAIT-9", nullptr),
        product("v-sugar", "sucre en poudre", "SUC-1", nullptr),
    };
}

TEST(ProductSearchIndexTest, FoldsAccentsAndFindsEveryTermInAnyOrderSortedByFoldedName) {
    const std::vector<json> catalog = shopCatalogue();
    // The index returns row numbers of the catalogue it was built from, not ids, so its answers
    // are only valid together with that same catalogue.
    ProductSearchIndex index;
    ASSERT_TRUE(index.rebuild(catalogProducts(catalog)));
    // `rows` is compared in order, so each case checks both what is found and how it is sorted.
    // For "600" the oil (row 2) comes before the rice (row 0), because "huile" sorts before "riz".
    struct Case {
        const char* typed;
        bool activeOnly;
        std::vector<int> rows;
    } cases[] = {
        {"", false, {2, 0, 1, 5, 3, 4}}, // by folded name: huile, riz, savon, sucre, the, then Arabic
        {"   ", true, {2, 0, 1, 5, 4}},
        {"eclat", false, {1}},       // no accent typed
        {"ÉCLAT savon", false, {1}}, // reversed words, upper case
        {"kg parfume riz", false, {0}},
        {"4567", false, {0}}, // part of a barcode
        {"sav-", false, {1}}, // part of the reference
        {"600", false, {2, 0}},
        {"the", false, {3}},
        {"the", true, {}},
        {"riz savon", false, {}},
        {"مجفف", false, {4}},
    };
    // A product must contain each typed term somewhere in its name, reference or barcode: "riz
    // savon" finds nothing, since no product has both.
    for (const Case& c : cases) {
        EXPECT_EQ(index.search(QString::fromUtf8(c.typed), c.activeOnly), c.rows) << c.typed;
    }
    EXPECT_FALSE(index.rebuild(catalogProducts(catalog))) << "an unchanged catalogue changes nothing";
    std::vector<json> renamed = catalog;
    // The tea keeps its row number 3 but now sorts first, ahead of "huile". The result below
    // therefore starts with 3 while the other rows keep their order.
    renamed[3]["name"] = "Another tea";
    EXPECT_TRUE(index.rebuild(catalogProducts(renamed)));
    EXPECT_EQ(index.search(QString(), false), (std::vector<int>{3, 2, 0, 1, 5, 4}));
}

class ProductPickerTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        auto& c = make();
        // This puts the catalogue in place without telling the listeners. A test that changes it
        // later calls notifyListeners() itself when the widgets are meant to follow.
        Access::setCatalog(c, shopCatalogue());
        window.resize(900, 700);
    }
    void TearDown() override {
        // A test may end with a dialog still open. Such a dialog is a top-level window even when
        // it has a parent, so it is found here and goes away before the base class tears down.
        // deleteLater is used because deleting at once could destroy another widget of the list
        // being walked.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(top)) {
                top->deleteLater();
            }
        }
        // processEvents() does not carry out deferred deletions, so they are sent by name; without
        // this line the dialogs would still exist during the base TearDown.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ControllerTest::TearDown();
    }

    // Makes a field owned by `window`, so a test that wants it gone sooner deletes it itself. Each
    // answer is appended to `chosen`, which lets the tests check that there was exactly one. There
    // is no separate flag for a disabled field: an empty callback is what disables it.
    ProductPickerField* field(std::optional<QString> value, bool activeOnly = false, bool allowAll = false,
                              bool enabled = true) {
        ProductPickerField::OnChanged onChanged;
        if (enabled) {
            onChanged = [this](const QString& id) {
                chosen.push_back(id);
            };
        }
        auto* f = new ProductPickerField(*controller, std::move(value), onChanged,
                                         QStringLiteral("Article du catalogue"), activeOnly, allowAll, {}, &window);
        f->setGeometry(20, 20, 400, 90);
        window.show();
        return f;
    }
    // Opens the picker with a real click on the box. The result is null when no dialog opened, so
    // callers check it before use.
    ProductPickerDialog* open(ProductPickerField* f) {
        test::mouseClick(f->box());
        return f->picker();
    }
    // Finds the row by id, so the tests do not depend on the sort order, and clicks the middle of
    // its rectangle. The ASSERT inside needs a void function and leaves only this helper when it
    // fails, not the test that called it.
    void clickRow(ProductPickerDialog* dialog, const QString& id) {
        const int row = dialog->rowOfVariant(id);
        ASSERT_GE(row, 0) << id.toStdString();
        auto* list = dialog->list();
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        test::mouseClick(list->viewport(), rect.center());
    }
    // Lets the field take the answer (it does on the next turn of the event loop).
    void settle() {
        // One turn may queue work for the next: the answer is taken, the dialog closes, then its
        // deletion is due. Several turns let this chain finish. A dialog that has answered or was
        // rejected may be deleted by now, so a pointer to it must not be used after this call.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    QWidget window;
    std::vector<QString> chosen;
};

TEST_F(ProductPickerTest, TheFieldShowsTheChoiceItsAbsenceAnUnavailableIdAndAllProducts) {
    // The value has three forms: nullopt means nothing chosen yet, the empty text means all
    // products but only with allowAll, and other texts are ids. Hence the empty text shows as
    // unavailable in one row and as all products in another.
    struct Case {
        std::optional<QString> value;
        bool activeOnly;
        bool allowAll;
        QString shown;
    } cases[] = {
        {std::nullopt, false, false, QStringLiteral("Choisir un produit")},
        {QStringLiteral("v-soap"), false, false, QStringLiteral("Savon Éclat")},
        // An inactive product already chosen still shows its name, even with activeOnly.
        {QStringLiteral("v-tea"), true, false, QStringLiteral("Thé vert")},
        {QStringLiteral("v-gone"), false, false, QStringLiteral("Produit indisponible")},
        {QString(), false, false, QStringLiteral("Produit indisponible")},
        {QString(), false, true, QStringLiteral("Tous les produits")},
    };
    for (const Case& c : cases) {
        auto* f = field(c.value, c.activeOnly, c.allowAll);
        EXPECT_EQ(f->shownText(), c.shown);
        delete f;
    }
    auto* f = field(QStringLiteral("v-rice"));
    auto catalogue = shopCatalogue();
    catalogue.erase(catalogue.begin());
    Access::setCatalog(*controller, catalogue);
    // Setting the catalogue tells nobody; the notification is what the widgets listen to.
    controller->notifyListeners();
    EXPECT_EQ(f->shownText(), QStringLiteral("Produit indisponible")) << "the product left the catalogue";
}

TEST_F(ProductPickerTest, ActiveOnlyNeitherListsNorAcceptsAnInactiveProduct) {
    auto* f = field(std::nullopt, true);
    EXPECT_FALSE(f->available(QStringLiteral("v-tea")));
    EXPECT_TRUE(f->available(QStringLiteral("v-soap")));
    EXPECT_FALSE(f->available(QString())) << "the empty text is not offered without allowAll";
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    const std::vector<QString> listed = dialog->listedIds();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), QStringLiteral("v-tea")), 0);
    // Six products less the inactive tea.
    EXPECT_EQ(listed.size(), 5u);
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("product-picker-all")), nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("product-picker-count"))->text(),
              QStringLiteral("5 produit(s) trouvé(s)"));
    // select() is called directly, past the list that does not show the tea, so the dialog has to
    // check the id itself. It stays open and can still take the valid choice that follows.
    dialog->select(QStringLiteral("v-tea"));
    EXPECT_FALSE(dialog->answered()) << "an inactive id is ignored";
    dialog->select(QStringLiteral("v-oil"));
    // The field takes the dialog's answer on a later turn of the event loop, so `chosen` is still
    // empty before this.
    settle();
    EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("v-oil")});
    EXPECT_EQ(f->value(), QStringLiteral("v-oil"));
    EXPECT_EQ(f->shownText(), QStringLiteral("Huile d’arachide"));
}

TEST_F(ProductPickerTest, EnterChoosesOnlyASingleMatchAndTheSearchFoldsAccentsAndWordOrder) {
    auto* f = field(std::nullopt);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    // On the offscreen platform the window may not be active, and then no widget has the focus;
    // both outcomes are accepted.
    EXPECT_TRUE(dialog->searchField()->hasFocus() || QApplication::focusWidget() == nullptr);
    // Part of two barcodes, the rice's and the oil's, so that Enter meets more than one match.
    test::typeText(dialog->searchField(), QStringLiteral("600"));
    EXPECT_EQ(dialog->listedIds().size(), 2u);
    test::pressKey(dialog->searchField(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(dialog->answered()) << "two matches: Enter does nothing";
    EXPECT_TRUE(chosen.empty());
    dialog->searchField()->clear();
    // The accent is left out, the words are reversed and separated by two spaces, and one is in
    // capitals; it still comes down to the two terms "eclat" and "savon", which only the soap has.
    test::typeText(dialog->searchField(), QStringLiteral("eclat  SAVON"));
    EXPECT_EQ(dialog->listedIds(), std::vector<QString>{QStringLiteral("v-soap")});
    test::pressKey(dialog->searchField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("v-soap")});
    EXPECT_EQ(f->picker(), nullptr) << "the dialog closed";
}

// From the keyboard: ↓ leaves the search for the list's first row, ↓ again moves on, and the row the keys stand
// on is marked plainly (a ring of the primary colour) so that Enter picks the row the cashier sees. Before, ↓ did
// nothing in the search and the row reached by Tab was only 6 % darker than the others.
TEST_F(ProductPickerTest, TheArrowKeysWalkTheListOnAMarkedRowAndEnterPicksIt) {
    auto* f = field(std::nullopt, true);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    // Qt gives the keyboard focus only within the active window, and the test needs a real focus
    // to see it move from the search to the list.
    QApplication::setActiveWindow(dialog);
    dialog->searchField()->setFocus();
    ASSERT_TRUE(waitUntil([dialog] { return dialog->searchField()->hasFocus(); }));
    auto* list = dialog->list();
    // Grabs just the rectangle of one row as it is painted, so the marking is checked on the
    // pixels and not on the state of the list.
    const auto rowImage = [list](int row) {
        return list->viewport()->grab(list->visualRect(list->model()->index(row, 0))).toImage();
    };
    // Taken while the focus is still in the search, as the reference that the marked row must
    // differ from.
    const QImage unmarked = rowImage(1);
    test::pressKey(dialog->searchField(), Qt::Key_Down);
    ASSERT_TRUE(list->hasFocus()) << "↓ stays in the search";
    EXPECT_EQ(list->currentIndex().row(), 0);
    test::pressKey(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);
    const QImage marked = rowImage(1);
    // The row's start edge, halfway down: the ring's colour, not the list's background.
    const QColor ring = currentTheme().primary;
    // Three pixels in from the left, which is the start side here because the layout runs from
    // left to right.
    const QColor at = marked.pixelColor(3, marked.height() / 2);
    // The differences of the three channels are added up, out of a possible 765. Less than 60
    // accepts a slightly blended shade of the ring but not a clearly different colour.
    EXPECT_LT(std::abs(at.red() - ring.red()) + std::abs(at.green() - ring.green()) + std::abs(at.blue() - ring.blue()),
              60)
        << "the row stood on is not marked: " << at.name().toStdString();
    EXPECT_NE(marked, unmarked);
    // Read before Enter, because settle() may delete the dialog. The active products sort as
    // huile, riz, savon, sucre and the Arabic name, so row 1 is the rice.
    const QString expected = dialog->listedIds().at(1);
    test::pressKey(list, Qt::Key_Return);
    settle();
    EXPECT_EQ(chosen, std::vector<QString>{expected});
}

TEST_F(ProductPickerTest, TwoQuickClicksGiveTheFirstRowsIdOnly) {
    auto* f = field(std::nullopt);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    // Lets the dialog lay out its list first: clickRow() needs the final rectangles of the rows.
    QCoreApplication::processEvents();
    clickRow(dialog, QStringLiteral("v-rice"));
    // No settle() between the two clicks, so the dialog still exists although it has answered. The
    // second click must be ignored instead of replacing or repeating the answer.
    clickRow(dialog, QStringLiteral("v-soap"));
    settle();
    EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("v-rice")});
}

TEST_F(ProductPickerTest, AllProductsIsOfferedWithAllowAllAndCancelGivesNothing) {
    auto* f = field(QStringLiteral("v-rice"), false, true);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    // Cancelling is not the same as choosing nothing: the callback is not called and the field
    // keeps the rice.
    dialog->findChild<QPushButton*>(QStringLiteral("product-picker-cancel"))->click();
    settle();
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(f->value(), QStringLiteral("v-rice"));
    // A new pointer is needed, since the cancelled dialog may have been deleted in settle().
    dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->searchField()->text().isEmpty()) << "each opening starts with an empty search";
    dialog->findChild<QPushButton*>(QStringLiteral("product-picker-all"))->click();
    settle();
    // All products is answered as an empty text. Being the only entry, it also confirms that the
    // cancelled dialog added none.
    EXPECT_EQ(chosen, std::vector<QString>{QString()});
    EXPECT_EQ(f->shownText(), QStringLiteral("Tous les produits"));
}

TEST_F(ProductPickerTest, ADisabledFieldOpensNothingAndAnAnswerForAVanishedProductIsDropped) {
    auto* disabled = field(std::nullopt, false, false, false);
    EXPECT_FALSE(disabled->box()->isEnabled());
    // Called directly, because the disabled box would swallow a click; openPicker() has to refuse
    // by itself.
    disabled->openPicker();
    EXPECT_EQ(disabled->picker(), nullptr);

    auto* f = field(std::nullopt);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    // The dialog answers, then the product leaves the catalogue before the field takes the answer.
    dialog->select(QStringLiteral("v-milk"));
    // select() has been accepted while the milk (position 4) was still there. The field looks at
    // the catalogue again when it takes the answer, so an id that has gone in between reaches
    // neither the callback nor the value.
    auto catalogue = shopCatalogue();
    catalogue.erase(catalogue.begin() + 4);
    Access::setCatalog(*controller, catalogue);
    settle();
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(f->value(), std::nullopt);
}

TEST_F(ProductPickerTest, TheOwnersNewValueStartsAfreshAndTheValidatorMessageShowsTranslated) {
    auto* f = field(QStringLiteral("v-rice"));
    // The validator returns the French text, which is also the key for the translation:
    // validationMessage() gives it in the language selected when it is asked.
    f->setValidator([](const std::optional<QString>& value) -> std::optional<QString> {
        if (!value) {
            return QStringLiteral("Choisir un produit");
        }
        return std::nullopt;
    });
    EXPECT_TRUE(f->validate());
    f->setVariantId(std::nullopt);
    // Without a value the validator objects, and the field keeps its message until the owner sets
    // a new value.
    EXPECT_FALSE(f->validate());
    AppStrings::select(AppLanguage::en);
    EXPECT_EQ(f->validationMessage(), AppStrings::text("Choisir un produit"));
    // The language is shared by the whole process, so it is set back to French for the checks and
    // tests that follow.
    AppStrings::select(AppLanguage::fr);
    f->setVariantId(QStringLiteral("v-soap"));
    EXPECT_TRUE(f->validationMessage().isEmpty()) << "a new value from the owner starts afresh";
    EXPECT_EQ(f->shownText(), QStringLiteral("Savon Éclat"));
}

TEST_F(ProductPickerTest, AReloadWhileOpenKeepsTheSearchAndFollowsTheCatalogue) {
    auto* f = field(std::nullopt);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    test::typeText(dialog->searchField(), QStringLiteral("riz"));
    auto catalogue = shopCatalogue();
    // Added at the end of the catalogue but listed first below: after "riz", "brise" sorts before
    // "parfume".
    catalogue.push_back(product("v-rice2", "Riz brisé", "RIZ-5", nullptr));
    Access::setCatalog(*controller, catalogue);
    controller->notifyListeners();
    // The new catalogue is folded on a worker; the list follows once it is.
    ASSERT_TRUE(waitUntil([&] { return !ProductPickerSearch::of(*controller).folding(); }, std::chrono::seconds(10)));
    // The end of the fold reaches the open dialog through the event loop, so the list is read only
    // after another turn.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->searchField()->text(), QStringLiteral("riz"));
    EXPECT_EQ(dialog->listedIds(), (std::vector<QString>{QStringLiteral("v-rice2"), QStringLiteral("v-rice")}));
}

// The picker's search is folded on a worker when its field is made, shared by every picker of the controller and
// folded again only for another catalogue: opening a picker folds nothing itself.
TEST_F(ProductPickerTest, OpeningAPickerFindsItsSearchFoldedAndAReloadIsFoldedOnAWorker) {
    // of() gives the one search that the pickers of this controller share, so the counters read
    // here also cover the folds asked for by the field and its dialogs.
    ProductPickerSearch& search = ProductPickerSearch::of(*controller);
    auto* f = field(QStringLiteral("v-soap"));
    ASSERT_TRUE(waitUntil([&] { return !search.folding(); }, std::chrono::seconds(10)));
    QCoreApplication::processEvents();
    // Kept as a starting point: the checks below look at how many folds were added, not at the
    // total.
    const std::int64_t folds = search.folds();
    // foldsHere() counts the folds done on the interface thread, which would hold up the screen;
    // folds() counts them wherever they ran.
    EXPECT_EQ(search.foldsHere(), 0) << "the field asked for the fold on a worker";
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        ProductPickerDialog* dialog = open(f);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->listedIds().size(), 6u);
        EXPECT_EQ(search.folds(), folds);
        EXPECT_EQ(search.foldsHere(), 0);
        // Closes without an answer, so the second round opens a new dialog on the same folded
        // search.
        dialog->reject();
        settle();
    }

    // A new catalogue while a picker is open: the picker keeps showing the rows it has (with their own catalogue)
    // until the new one is folded, then follows it with the typed search, the chosen mark and the scroll kept.
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    test::typeText(dialog->searchField(), QStringLiteral("sa"));
    const std::vector<QString> before = dialog->listedIds();
    EXPECT_EQ(before, (std::vector<QString>{QStringLiteral("v-soap")}));
    auto catalogue = shopCatalogue();
    // Inserted at the front so that every row number shifts by one. The soap was row 1, and in the
    // new catalogue row 1 is the rice: a picker that read its old rows in the new catalogue would
    // show the wrong product until the fold ends.
    catalogue.insert(catalogue.begin(), product("v-salt", "Sachet de sel", "SEL-1", nullptr));
    Access::setCatalog(*controller, catalogue);
    controller->notifyListeners();
    EXPECT_EQ(search.foldsHere(), 0) << "the notification does not fold on the interface thread";
    EXPECT_EQ(dialog->listedIds(), before) << "until folded, the rows are read in the catalogue they were found in";
    // Waits for the list itself to follow. "Sachet" and "Savon" both contain "sa", and "sac" sorts
    // before "sav".
    ASSERT_TRUE(waitUntil([&] { return dialog->listedIds().size() == 2u; }, std::chrono::seconds(10)));
    EXPECT_EQ(dialog->listedIds(), (std::vector<QString>{QStringLiteral("v-salt"), QStringLiteral("v-soap")}));
    EXPECT_EQ(dialog->searchField()->text(), QStringLiteral("sa"));
    // A single fold for the new catalogue, although both the field and its open dialog heard the
    // notification.
    EXPECT_EQ(search.folds(), folds + 1);
    EXPECT_EQ(search.foldsHere(), 0);
    dialog->select(QStringLiteral("v-salt"));
    settle();
    EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("v-salt")});

    // A catalogue set with no notification at all (nothing folded it): the picker folds it as it opens rather
    // than show another catalogue's rows.
    Access::setCatalog(*controller, {product("v-only", "Seul article", nullptr, nullptr)});
    // Opening cannot wait for a worker here, because the rows have to be right as soon as the
    // dialog shows. This is the one case of this test where the fold runs on the interface thread,
    // so foldsHere() goes from 0 to 1.
    dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->listedIds(), std::vector<QString>{QStringLiteral("v-only")});
    EXPECT_EQ(search.foldsHere(), 1);
}

// Several entries of one id: any active one offers it; the field's name is the first entry's.
TEST_F(ProductPickerTest, AnIdListedSeveralTimesIsOfferedWhenAnyOfItsEntriesIsActive) {
    Access::setCatalog(*controller, {product("v-dup", "Double ancien", nullptr, nullptr, false),
                                     product("v-rice", "Riz", nullptr, nullptr),
                                     product("v-dup", "Double nouveau", nullptr, nullptr, true),
                                     product("v-off", "Arrêté", nullptr, nullptr, false),
                                     product("v-off", "Arrêté bis", nullptr, nullptr, false)});
    // "v-dup" has an inactive entry before an active one, so stopping at the first would refuse
    // it. "v-off" has two entries, both inactive, and is offered only without activeOnly. "v-du"
    // is just the beginning of an existing id and must not match.
    struct Case {
        const char* id;
        bool activeOnly;
        bool offered;
    } cases[] = {
        {"v-dup", true, true},  {"v-dup", false, true},   {"v-off", true, false}, {"v-off", false, true},
        {"v-rice", true, true}, {"v-gone", false, false}, {"v-du", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.activeOnly ? " active only" : ""));
        auto* f = field(std::nullopt, c.activeOnly);
        EXPECT_EQ(f->available(QString::fromUtf8(c.id)), c.offered);
        // The field would otherwise stay in the window with the next ones, at the same place.
        delete f;
    }
    auto* f = field(QStringLiteral("v-dup"), true);
    // The name comes from the first entry even though that one is inactive and activeOnly is set:
    // the filter decides what is offered, not how a chosen id is named.
    EXPECT_EQ(f->shownText(), QStringLiteral("Double ancien"));
}

TEST_F(ProductPickerTest, TenThousandProductsStayOneVirtualisedListThatFiltersAndScrolls) {
    std::vector<json> catalogue;
    catalogue.reserve(10'000);
    // Each tenth product, those whose number ends in 0, is inactive: 1,000 of them, which leaves
    // the 9,000 rows expected below.
    for (int i = 0; i < 10'000; ++i) {
        json p = {{"variant_id", "v-" + std::to_string(i)},
                  {"name", "Article " + std::to_string(i)},
                  {"sku", "REF-" + std::to_string(i)},
                  {"active", i % 10 != 0}};
        catalogue.push_back(std::move(p));
    }
    Access::setCatalog(*controller, std::move(catalogue));
    auto* f = field(QStringLiteral("v-1"), true);
    ProductPickerDialog* dialog = open(f);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->list()->model()->rowCount(), 9'000);
    EXPECT_TRUE(dialog->findChildren<QLabel*>().size() < 10u) << "rows are painted, not widgets";
    // Scrolled down first, so that the later check for a scroll position of 0 shows a real return
    // to the top.
    dialog->list()->scrollToBottom();
    QCoreApplication::processEvents();
    test::typeText(dialog->searchField(), QStringLiteral("ref-999"));
    EXPECT_EQ(dialog->list()->verticalScrollBar()->value(), 0) << "a new search starts at the top";
    EXPECT_EQ(dialog->list()->model()->rowCount(), 10); // 999 and 9991…9999; 9990 is inactive
}

TEST_F(ProductPickerTest, ScreenshotsInFrenchAndArabic) {
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        // Selected before the field and its dialog are made, so that their texts are built in this
        // language.
        AppStrings::select(language);
        window.setLayoutDirection(language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight);
        auto* f = field(QStringLiteral("v-soap"), false, true);
        ProductPickerDialog* dialog = open(f);
        ASSERT_NE(dialog, nullptr);
        // Set on the dialog too, so that its picture follows the same direction as the window's.
        dialog->setLayoutDirection(window.layoutDirection());
        QCoreApplication::processEvents();
        const QString suffix = language == AppLanguage::ar ? QStringLiteral("ar") : QStringLiteral("fr");
        EXPECT_TRUE(dialog->grab().save(artifacts.folder() + QStringLiteral("/product-picker-%1.png").arg(suffix)));
        EXPECT_TRUE(
            window.grab().save(artifacts.folder() + QStringLiteral("/product-picker-field-%1.png").arg(suffix)));
        // The dialog is closed and its deletion carried out before the field that opened it is
        // deleted, and the next language starts with a clean window.
        dialog->reject();
        settle();
        delete f;
    }
    // The selected language outlives this test, and the others compare French texts.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr
