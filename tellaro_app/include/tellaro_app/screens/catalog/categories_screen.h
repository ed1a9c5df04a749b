#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStandardItemModel;

namespace tlr {

class StoreController;

// The shop's categories selected by origin ("all", "local", "platform") and by a case-insensitive search of
// their names (trimmed; accents are not folded), in the bootstrap's order.
std::vector<nlohmann::json> selectCategories(const std::vector<nlohmann::json>& categories, const QString& origin,
                                             const QString& search);

// "Nouvelle catégorie locale" / "Renommer la catégorie". The name sent is trimmed; the operation id belongs
// to the body: a save of the same name again resends the same id, a changed name takes a new one.
class CategoryEditorDialog : public QDialog {
    Q_OBJECT

public:
    CategoryEditorDialog(StoreController& controller, std::optional<nlohmann::json> category,
                         QWidget* parent = nullptr);

    QLineEdit* nameField() const { return _name; }
    QString errorText() const;
    bool saving() const { return _saving; }
    void save();

private:
    static QCoro::Task<> saveOf(QPointer<CategoryEditorDialog> self, nlohmann::json body);

    StoreController& _controller;
    std::optional<nlohmann::json> _category;
    std::string _operationId;
    std::string _idName;
    bool _saving = false;
    QLineEdit* _name = nullptr;
    QLabel* _fieldError = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _save = nullptr;
    Lifetime _lifetime;
};

// Opens the editor (creating without a category) and completes once it has closed.
QCoro::Task<> categoryEditor(QPointer<QWidget> context, QPointer<StoreController> controller,
                             std::optional<nlohmann::json> category = std::nullopt);

// "Catégories du produit": ticks over the shop's categories, at most 50. Answers the ids sorted ascending,
// or none when cancelled.
class ProductCategoryChooser : public QDialog {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxCategories = 50;

    ProductCategoryChooser(StoreController& controller, std::set<std::string> current, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return _search; }
    QListView* list() const { return _list; }
    // Ticks or unticks the category of that id (ignored on a disabled row).
    void toggle(const std::string& id);
    bool rowEnabled(const std::string& id) const;
    std::vector<std::string> result() const;
    QPushButton* confirmButton() const { return _confirm; }
    void clearAll();

private:
    void rebuild();

    StoreController& _controller;
    std::vector<std::string> _selected; // in the order ticked
    QLineEdit* _search = nullptr;
    QListView* _list = nullptr;
    QStandardItemModel* _model = nullptr;
    QLabel* _count = nullptr;
    QPushButton* _confirm = nullptr;
};

QCoro::Task<std::optional<std::vector<std::string>>>
chooseProductCategories(QPointer<QWidget> context, QPointer<StoreController> controller, std::set<std::string> current);

// Changes the categories of a catalogue product through the chooser and "/catalog/products/categories".
// `choose` replaces the chooser (tests); none uses chooseProductCategories.
using CategoryChooser = std::function<QCoro::Task<std::optional<std::vector<std::string>>>(
    QPointer<QWidget>, QPointer<StoreController>, std::set<std::string>)>;
QCoro::Task<> editProductCategories(QPointer<QWidget> context, QPointer<StoreController> controller,
                                    nlohmann::json product, CategoryChooser choose = {});

// The form field of a product's categories (at least one).
class ProductCategorySelection : public QWidget {
    Q_OBJECT

public:
    using OnChanged = std::function<void(std::set<std::string>)>;

    ProductCategorySelection(StoreController& controller, std::set<std::string> selected, OnChanged onChanged,
                             bool enabled, CategoryChooser choose = {}, QWidget* parent = nullptr);

    void setSelected(std::set<std::string> selected);
    void setFieldEnabled(bool enabled);
    const std::set<std::string>& selected() const { return _selected; }
    // "Sélectionnez au moins une catégorie." (translated) when empty; shown under the field.
    std::optional<QString> validate();
    QPushButton* chooseButton() const { return _choose; }
    // The names on the chips, in the bootstrap's order.
    QStringList chipNames() const;
    void openChooser();

private:
    static QCoro::Task<> chooseOf(QPointer<ProductCategorySelection> self);
    void rebuild();

    StoreController& _controller;
    std::set<std::string> _selected;
    OnChanged _onChanged;
    bool _enabled = true;
    CategoryChooser _chooser;
    QWidget* _chips = nullptr;
    QPushButton* _choose = nullptr;
    QLabel* _none = nullptr;
    QLabel* _error = nullptr;
    std::string _shown;
    Lifetime _lifetime;
};

// The categories page: the shop's categories, local and from the marketplace, with their origin filter and
// search; an employee who manages the catalogue creates and renames local categories.
class CategoriesScreen : public QWidget {
    Q_OBJECT

public:
    explicit CategoriesScreen(StoreController& controller, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return _search; }
    QListView* list() const { return _list; }
    // The names listed, in order.
    QStringList listedNames() const;
    QString titleText() const;
    void setOrigin(const QString& origin);
    // Opens the editor for a listed local category (renaming) or, without one, for a new category.
    void openEditor(std::optional<nlohmann::json> category = std::nullopt);
    QPushButton* addButton() const { return _add; }
    bool canEdit() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();

    StoreController& _controller;
    QPoint _releasedAt;
    QString _origin = QStringLiteral("all");
    QLineEdit* _search = nullptr;
    QLabel* _title = nullptr;
    QPushButton* _add = nullptr;
    QLabel* _update = nullptr;
    QButtonGroup* _chips = nullptr;
    QListView* _list = nullptr;
    QStandardItemModel* _model = nullptr;
    QLabel* _empty = nullptr;
    std::string _shown;
};

} // namespace tlr
