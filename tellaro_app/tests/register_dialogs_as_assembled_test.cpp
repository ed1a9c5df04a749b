// The register's own dialogs exactly as the running program opens them: the window paired with the store simulator
// (seen through a tap that records every request), signed in, on its menu shell, whose page 3 is the catalogue the
// shell builds. Nothing is injected: the catalogue's dialogs are its default ones.
// - Each entry of a product card's menu that asks something is chosen as its user chooses it; the dialog must open
//   on screen, and once it is answered the command carries what the user answered (or, answered no, is not sent).
// - The price editor's answer must survive the editor closing: it deletes itself on closing, and the wait for its
//   end resumes only after that deletion was due.

#include "app_on_simulator_fixture.h"
#include "widget_input.h"

#include "tellaro_app/screens/catalog/catalog_screen.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "test_support/simulator_tap.h"

#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QStandardItemModel>

#include <functional>
#include <set>

namespace tlr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RegisterDialogsAsAssembled;

// One entry of a product card's menu that opens a dialog, and how its user answers it.
struct MenuDialogRow {
    std::string name;
    // The entry as the menu reads (French).
    const char* entry;
    // Answers the dialog that opened; the product the menu was opened on is the test's `product`.
    std::function<void(RegisterDialogsAsAssembled&, QWidget* dialog)> answer;
    // The command the answer leads to, or (for a no) the one that must not go.
    std::string path;
    bool sent;
    // What the command sent must carry, read from the test once answered (the values the user typed or chose).
    std::function<std::vector<std::string>(RegisterDialogsAsAssembled&)> carried = nullptr;
};

std::ostream& operator<<(std::ostream& out, const MenuDialogRow& row) {
    return out << row.name;
}

class RegisterDialogsAsAssembled : public AppOnSimulatorTest, public ::testing::WithParamInterface<MenuDialogRow> {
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
    using AppOnSimulatorTest::app;

    // The window on its shell, paired through the tap, on the catalogue page with its products listed.
    void start() {
        simulator = std::make_unique<SimulatorRun>(path("simulator"));
        tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator->port());
        shell = openShell(*simulator, QString::fromStdString(tap->url()));
        ASSERT_NE(shell, nullptr);
        auto* entry = shell->findChild<QAbstractButton*>(QStringLiteral("store-nav-3"));
        ASSERT_NE(entry, nullptr);
        entry->click();
        catalog = qobject_cast<CatalogScreen*>(shell->builtPage(3));
        ASSERT_NE(catalog, nullptr);
        ASSERT_TRUE(catalog->isVisible());
        ASSERT_TRUE(waitUntil([this] { return !catalog->listedIds().empty() && catalog->menuEnabled(); }, 20s));
        quiet();
    }

    // Until no request has been in flight for a while.
    void quiet() {
        int calm = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (calm < 5 && std::chrono::steady_clock::now() < deadline) {
            spinEventLoop(25ms);
            calm = tap->inFlight() == 0 && !app->controller().busy() ? calm + 1 : 0;
        }
    }

    // The first card's menu opened with a click on its button, and the entry reading `label` chosen.
    bool chooseFromMenu(const char* label) {
        QListView* list = catalog->list();
        const QModelIndex first = list->model()->index(0, 0);
        product = catalog->listedProduct(catalog->listedIds().front())->json();
        const QRect cell = list->visualRect(first);
        mouseClick(list->viewport(), QPoint(cell.right() - 24, cell.top() + 20));
        auto* menu = catalog->findChild<QMenu*>(QStringLiteral("catalog-product-menu"));
        if (menu == nullptr || !menu->isVisible()) {
            return false;
        }
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            chosen =
                action->text() == AppStrings::text(QString::fromUtf8(label)) && action->isEnabled() ? action : chosen;
        }
        if (chosen != nullptr) {
            chosen->trigger();
        }
        menu->close();
        return chosen != nullptr;
    }

    std::vector<RecordedRequest> requestsSince(std::size_t mark) const {
        const auto all = tap->requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }

    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<SimulatorTap> tap;
    StoreShell* shell = nullptr;
    QPointer<CatalogScreen> catalog;
    // The product whose menu was opened.
    json product;
    // What the answer chose (a register, a category), when the row's dialog offers a choice.
    std::string chosenId;
};

// A visible, enabled button of `within` pressed.
void press(QWidget* within, const char* name) {
    auto* button = within->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
    button->click();
}

void typeInto(QWidget* within, const char* name, const QString& text) {
    auto* field = within->findChild<QLineEdit*>(QString::fromLatin1(name));
    ASSERT_NE(field, nullptr) << name;
    field->selectAll();
    field->del();
    typeText(field, text);
}

void newPriceSaved(RegisterDialogsAsAssembled&, QWidget* editor) {
    typeInto(editor, "priceEditorPrice", QStringLiteral("1750"));
    typeInto(editor, "priceEditorCost", QStringLiteral("800"));
    press(editor, "priceEditorSave");
}

void newPriceTypedThenCancelled(RegisterDialogsAsAssembled&, QWidget* editor) {
    typeInto(editor, "priceEditorPrice", QStringLiteral("1750"));
    typeInto(editor, "priceEditorCost", QStringLiteral("800"));
    press(editor, "priceEditorCancel");
}

void confirmed(RegisterDialogsAsAssembled&, QWidget* dialog) {
    press(dialog, "product-confirm-ok");
}

// The last register offered chosen, then two units typed in the prompt that follows.
void lastRegisterGivenTwo(RegisterDialogsAsAssembled& test, QWidget* dialog) {
    auto* list = dialog->findChild<QListView*>(QStringLiteral("product-choice-list"));
    ASSERT_NE(list, nullptr);
    const int rows = list->model()->rowCount();
    ASSERT_GT(rows, 0);
    const QString name = list->model()->index(rows - 1, 0).data().toString();
    for (const auto& device : member(*test.app->controller().bootstrap(), "devices")) {
        if (member(device, "active") == json(true) && toQString(textMember(device, "name")) == name) {
            test.chosenId = textMember(device, "id");
        }
    }
    ASSERT_FALSE(test.chosenId.empty()) << "no active register is named " << name.toStdString();
    const auto before = test.windows();
    const QModelIndex last = list->model()->index(rows - 1, 0);
    list->scrollTo(last);
    mouseClick(list->viewport(), list->visualRect(last).center());
    QWidget* prompt = test.appeared(before);
    ASSERT_NE(prompt, nullptr) << "the register was chosen, and no quantity was asked";
    typeInto(prompt, "textPromptField", QStringLiteral("2"));
    press(prompt, "textPromptOk");
}

// A category the product is not in ticked, and the choice confirmed.
void anotherCategoryTicked(RegisterDialogsAsAssembled& test, QWidget* dialog) {
    auto* list = dialog->findChild<QListView*>(QStringLiteral("product-categories-list"));
    ASSERT_NE(list, nullptr);
    auto* items = qobject_cast<QStandardItemModel*>(list->model());
    ASSERT_NE(items, nullptr);
    QStandardItem* other = nullptr;
    for (int row = 0; row < items->rowCount() && other == nullptr; ++row) {
        QStandardItem* item = items->item(row);
        other = item->isEnabled() && item->checkState() == Qt::Unchecked ? item : nullptr;
    }
    ASSERT_NE(other, nullptr) << "no other category to tick";
    test.chosenId = other->data(Qt::UserRole + 1).toString().toStdString();
    other->setCheckState(Qt::Checked);
    press(dialog, "product-categories-confirm");
}

std::vector<std::string> newPrice(RegisterDialogsAsAssembled& test) {
    return {"\"variant_id\":\"" + textMember(test.product, "variant_id") + "\"", "\"unit_price_xof\":1750",
            "\"unit_cost_xof\":800"};
}

std::vector<std::string> theChoice(RegisterDialogsAsAssembled& test) {
    return {"\"" + test.chosenId + "\""};
}

const std::vector<MenuDialogRow>& menuDialogRows() {
    static const std::vector<MenuDialogRow> rows{
        {.name = "price_and_cost_saved",
         .entry = "Prix et coût d’achat",
         .answer = newPriceSaved,
         .path = "/catalog/prices",
         .sent = true,
         .carried = newPrice},
        {.name = "price_editor_cancelled",
         .entry = "Prix et coût d’achat",
         .answer = newPriceTypedThenCancelled,
         .path = "/catalog/prices",
         .sent = false},
        {.name = "deactivation_confirmed",
         .entry = "Désactiver le produit",
         .answer = confirmed,
         .path = "/catalog/products/state",
         .sent = true,
         .carried =
             [](auto&) {
                 return std::vector<std::string>{"\"inactive\":true"};
             }},
        {.name = "deactivation_window_closed",
         .entry = "Désactiver le produit",
         .answer = [](auto&, QWidget* dialog) { dialog->close(); },
         .path = "/catalog/products/state",
         .sent = false},
        {.name = "quota_for_the_register_chosen",
         .entry = "Attribuer un quota",
         .answer = lastRegisterGivenTwo,
         .path = "/stock/allocate-quota",
         .sent = true,
         .carried =
             [](auto& test) {
                 auto carried = theChoice(test);
                 carried.push_back("\"quantity_milli\":2000");
                 return carried;
             }},
        {.name = "categories_chosen",
         .entry = "Modifier les catégories",
         .answer = anotherCategoryTicked,
         .path = "/catalog/products/categories",
         .sent = true,
         .carried = theChoice},
    };
    return rows;
}

TEST_P(RegisterDialogsAsAssembled, TheDialogOpensAndTheCommandCarriesItsAnswer) {
    const MenuDialogRow& row = GetParam();
    start();
    const auto before = windows();
    const std::size_t mark = tap->requestCount();
    ASSERT_TRUE(chooseFromMenu(row.entry)) << row.name << ": the card's menu has no enabled entry " << row.entry;
    QPointer<QWidget> dialog = appeared(before);
    ASSERT_NE(dialog, nullptr) << row.name << ": chosen, and no dialog opened";
    row.answer(*this, dialog);
    quiet();

    std::vector<RecordedRequest> commands;
    for (const auto& request : requestsSince(mark)) {
        if (request.method == "POST" && request.path == row.path) {
            commands.push_back(request);
        }
    }
    if (!row.sent) {
        EXPECT_TRUE(commands.empty()) << row.name << ": answered no, and " << row.path << " was sent";
    } else {
        ASSERT_EQ(commands.size(), 1u) << row.name << ": answered, and " << row.path << " was not sent once";
        for (const std::string& part : row.carried ? row.carried(*this) : std::vector<std::string>{}) {
            EXPECT_NE(commands.front().body.find(part), std::string::npos)
                << row.name << ": " << part << " is not in " << commands.front().body;
        }
        EXPECT_FALSE(app->controller().error().has_value()) << app->controller().error()->toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return dialog.isNull(); }, 5s)) << row.name << ": the dialog is left once answered";
}

INSTANTIATE_TEST_SUITE_P(CatalogueMenu, RegisterDialogsAsAssembled, ::testing::ValuesIn(menuDialogRows()),
                         [](const auto& row) { return row.param.name; });

} // namespace
} // namespace tlr::test
