#pragma once

#include "tellaro_app/base/widgets/product_picker_search.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace tlr {

class CatalogProductModel;
class StoreController;
class ProductPickerBox;
class ProductPickerDelegate;

// "Sélectionner un produit": a search over the register's local catalogue (name, reference or barcode, accents
// and word order ignored) and the virtualised list of matching products. It answers at most once: the chosen
// variant id (the empty text for "Tous les produits" when `allowAll`), or none when cancelled or dismissed.
// It follows the controller's catalogue while open. Opened with open(), never with a nested event loop.
class ProductPickerDialog : public QDialog {
    Q_OBJECT

public:
    ProductPickerDialog(StoreController& controller, std::optional<QString> selected, bool activeOnly, bool allowAll,
                        QWidget* parent = nullptr);
    ~ProductPickerDialog() override;

    // The dialog's one way to answer: ignored once it has answered, and for an id it does not offer (a product
    // missing from the catalogue, or inactive with `activeOnly`; the empty text without `allowAll`).
    void select(const QString& variantId);
    bool answered() const { return _answered; }

    QLineEdit* searchField() const { return _search; }
    QListView* list() const { return _list; }
    // The variant ids listed, in the order shown.
    std::vector<QString> listedIds() const;
    // The list row of a variant id; -1 when not listed.
    int rowOfVariant(const QString& variantId) const;

    void done(int result) override;

Q_SIGNALS:
    // Sent once, when the dialog closes: the chosen id, or none.
    void picked(std::optional<QString> variantId);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refilter();
    // Shows another fold of the catalogue, the typed search and the scroll kept.
    void showFolded(std::shared_ptr<const ProductPickerSearch::Folded> folded);
    void fitHeight();

    StoreController& _controller;
    // The controller's (it may be gone when this is destroyed).
    QPointer<ProductPickerSearch> _shared;
    std::optional<QString> _selected;
    bool _activeOnly = false;
    bool _allowAll = false;
    bool _answered = false;
    std::optional<QString> _answer;
    // The shared search the list shows, with the catalogue its rows are numbers of (perhaps one the controller has
    // replaced since, until the new one is folded).
    std::shared_ptr<const ProductPickerSearch::Folded> _shown;
    CatalogProductModel* _model = nullptr;
    ProductPickerDelegate* _delegate = nullptr;
    QLineEdit* _search = nullptr;
    QLabel* _count = nullptr;
    QPushButton* _all = nullptr;
    QListView* _list = nullptr;
    QLabel* _empty = nullptr;
};

// The form field that chooses one product of the local catalogue by its variant id. It shows the chosen
// product's name ("Tous les produits" for the empty text with `allowAll`, "Choisir un produit" without a
// choice, "Produit indisponible" for an id the catalogue lacks) and opens ProductPickerDialog on a click.
// Without `onChanged` it is disabled.
class ProductPickerField : public QWidget {
    Q_OBJECT

public:
    // The form's check of the value: a French message (shown translated) or none.
    using Validator = std::function<std::optional<QString>(const std::optional<QString>& value)>;
    using OnChanged = std::function<void(const QString& variantId)>;

    ProductPickerField(StoreController& controller, std::optional<QString> variantId, OnChanged onChanged,
                       QString labelKey, bool activeOnly = false, bool allowAll = false, Validator validator = {},
                       QWidget* parent = nullptr);
    ~ProductPickerField() override;

    // The owner's value: a different one starts the field afresh with it (its validation message cleared);
    // the same one keeps what the user chose since.
    void setVariantId(std::optional<QString> variantId);
    // The field's current value.
    const std::optional<QString>& value() const { return _value; }
    void setOnChanged(OnChanged onChanged);
    void setValidator(Validator validator);

    // Whether the field would accept that id now.
    bool available(const QString& variantId) const;
    // The text the box shows (translated), before it is cut to the box.
    QString shownText() const;
    // Runs the form's check: shows its message under the box and returns false when it fails.
    bool validate();
    // The translated validation message shown, empty when none.
    QString validationMessage() const;

    // Opens the picker (nothing when disabled or already open).
    void openPicker();
    ProductPickerDialog* picker() const { return _picker; }
    QWidget* box() const;

Q_SIGNALS:
    // The user chose a value (after `value()` changed, before `onChanged` is called).
    void valueChanged(const QString& variantId);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void accept(std::optional<QString> variantId);
    // The chosen product's name, looked up in the catalogue once per catalogue reading and value.
    std::optional<QString> chosenName() const;

    StoreController& _controller;
    // The controller's (it may be gone when this is destroyed).
    QPointer<ProductPickerSearch> _shared;
    std::optional<QString> _initial;
    std::optional<QString> _value;
    OnChanged _onChanged;
    QString _labelKey;
    struct ChosenName {
        std::int64_t revision = -1;
        std::size_t size = 0;
        QString value;
        std::optional<QString> name;
    };
    mutable ChosenName _chosenName;
    bool _activeOnly = false;
    bool _allowAll = false;
    Validator _validator;
    std::optional<QString> _message;
    QPointer<ProductPickerDialog> _picker;
    QLabel* _label = nullptr;
    ProductPickerBox* _box = nullptr;
    QLabel* _error = nullptr;
};

} // namespace tlr
