#pragma once

#include "tlr_contracts/product_image_data.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlr {

class ErrorNotice;
class ProductBarcodeField;
class ProductCategorySelection;
class StoreController;
class StoredProductImage;
class UnitIdentifiersField;

// The steps the product dialogs open, behind a seam that GUI tests replace. None runs a nested event loop.
class ProductDialogs {
public:
    virtual ~ProductDialogs() = default;
    // One line of text; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                                           QString initial);
    // A question with "Annuler" and the confirm button; true when confirmed.
    virtual QCoro::Task<bool> confirm(QPointer<QWidget> parent, QString title, QString text, QString confirmLabel);
    // One of the names; its position, none when dismissed.
    virtual QCoro::Task<std::optional<int>> choose(QPointer<QWidget> parent, QString title, std::vector<QString> names);
    // The price editor's body, none when cancelled.
    virtual QCoro::Task<std::optional<nlohmann::json>> editPrice(QPointer<QWidget> parent, nlohmann::json product);
    // The identifier editor (scan mode "stock_ids"); none when cancelled.
    virtual QCoro::Task<std::optional<std::vector<std::string>>>
    editIdentifiers(QPointer<QWidget> parent, StoreController& controller, std::vector<std::string> identifiers);
    // The category chooser: the chosen ids sorted, none when cancelled.
    virtual QCoro::Task<std::optional<std::vector<std::string>>>
    chooseCategories(QPointer<QWidget> parent, StoreController& controller, std::set<std::string> current);
    // A local picture prepared for sending; none when cancelled; failures are thrown.
    virtual QCoro::Task<std::optional<ProductImageData>> pickImage(QPointer<QWidget> parent);
};

// "Nouvel article local": the form of a product that belongs to the shop alone. The operation id is made once
// when the dialog opens, so a retry from the same dialog resends the same request. Closes itself when the
// server answered; stays open with its inputs and an error otherwise.
class AddProductDialog : public QDialog {
    Q_OBJECT

public:
    AddProductDialog(StoreController& controller, std::shared_ptr<ProductDialogs> dialogs, QWidget* parent = nullptr);
    ~AddProductDialog() override;

    const std::string& operationId() const { return _operationId; }
    QLineEdit* nameField() const { return _name; }
    QLineEdit* referenceField() const { return _reference; }
    ProductBarcodeField* barcodeField() const { return _barcode; }
    QLineEdit* priceField() const { return _price; }
    QLineEdit* costField() const { return _cost; }
    QLineEdit* quantityField() const { return _quantity; }
    QCheckBox* trackUnits() const { return _track; }
    QPushButton* createButton() const { return _create; }
    // The translated error notice's text; empty when none.
    QString errorText() const;
    // The message shown under a field ("name", "reference", "price", "cost", "quantity", "categories",
    // "identifiers"); empty when none.
    QString fieldError(const QString& key) const;
    bool saving() const { return _saving; }
    const std::set<std::string>& categoryIds() const { return _categories; }
    void setCategoryIds(std::set<std::string> ids);
    const std::vector<std::string>& identifiers() const { return _identifiers; }
    void setIdentifiers(std::vector<std::string> identifiers);
    const std::optional<ProductImageData>& image() const { return _image; }

    // The create button: checks, then sends through the controller's action.
    void save();
    void chooseImage();

    // The body the create button would send now, or none with the failures shown (for the tests too).
    std::optional<nlohmann::json> buildBody();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<> saveOf(QPointer<AddProductDialog> self, nlohmann::json body);
    static QCoro::Task<> chooseImageOf(QPointer<AddProductDialog> self);
    static QCoro::Task<> editIdentifiersOf(QPointer<AddProductDialog> self);
    void rebuild();
    void setFieldError(const QString& key, const std::optional<QString>& message);

    StoreController& _controller;
    std::shared_ptr<ProductDialogs> _dialogs;
    std::string _operationId;
    bool _saving = false;
    bool _readingImage = false;
    bool _tracked = false;
    std::vector<std::string> _identifiers;
    std::optional<ProductImageData> _image;
    std::set<std::string> _categories;
    std::optional<QString> _error;

    QLineEdit* _name = nullptr;
    QLineEdit* _reference = nullptr;
    ProductBarcodeField* _barcode = nullptr;
    QLineEdit* _price = nullptr;
    QLineEdit* _cost = nullptr;
    QLineEdit* _quantity = nullptr;
    QLabel* _quantityLabel = nullptr;
    QCheckBox* _track = nullptr;
    QLabel* _trackNote = nullptr;
    QWidget* _categoryBox = nullptr;
    ProductCategorySelection* _categorySelection = nullptr;
    QLabel* _categoryUpdate = nullptr;
    QWidget* _identifierBox = nullptr;
    UnitIdentifiersField* _identifierField = nullptr;
    QLabel* _picture = nullptr;
    QPushButton* _imageButton = nullptr;
    QPushButton* _removeImage = nullptr;
    QLabel* _offline = nullptr;
    ErrorNotice* _notice = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _create = nullptr;
    QWidget* _form = nullptr;
    std::map<QString, QLabel*> _fieldErrors;
    Lifetime _lifetime;
};

// Opens "Nouvel article local" over the context's window and returns it at once (it deletes itself on close).
AddProductDialog* addProductDialog(QPointer<QWidget> context, StoreController& controller,
                                   std::shared_ptr<ProductDialogs> dialogs);

// The flows of the catalogue's product menu. Each stops without a command when the user cancels a step, and
// runs its command inside StoreController::action.
QCoro::Task<> stockDialog(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product,
                          std::shared_ptr<ProductDialogs> dialogs);
QCoro::Task<> priceDialog(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product,
                          std::shared_ptr<ProductDialogs> dialogs);
QCoro::Task<> productStateDialog(QPointer<QWidget> context, QPointer<StoreController> controller,
                                 nlohmann::json product, std::shared_ptr<ProductDialogs> dialogs);
QCoro::Task<> archiveProductDialog(QPointer<QWidget> context, QPointer<StoreController> controller,
                                   nlohmann::json product, std::shared_ptr<ProductDialogs> dialogs);
QCoro::Task<> quotaDialog(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product,
                          std::shared_ptr<ProductDialogs> dialogs);

} // namespace tlr
