/*
 * Runs the product dialogs of the catalog: the form that creates a local product, and the flows
 * for receipts, prices, activation, archiving and register quotas. Questions to the user go
 * through a ProductDialogs object, which can be replaced by the caller. Each flow collects
 * answers, builds a JSON body with its own operation id, and passes it to startCommand, which runs
 * it inside the controller's action. Because widgets and controller can disappear during a wait,
 * coroutines hold weak pointers and check them again before going on.
 */
#include "tellaro_app/screens/catalog/product_dialogs.h"
#include "tellaro_app/base/widgets/typed_amount.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/catalog/categories_screen.h"
#include "tellaro_app/screens/catalog/local_product_image.h"
#include "tellaro_app/screens/catalog/price_editor.h"
#include "tellaro_app/screens/catalog/product_barcode_field.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/lifetime.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QDialogButtonBox>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <exception>

namespace tlr {

namespace {

// Upper bound for the price and cost typed in the add form, applied through amountOf().
constexpr std::int64_t kMaxAmount = 9'000'000'000'000;

// Plain text format matters here: labels carry product names, and Qt would otherwise interpret a
// name that looks like markup.
QLabel* plain(const QString& text, QWidget* parent, int size = 14) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(corvelFont(size));
    return label;
}

// Starts hidden and empty. Showing and hiding it is left to the owner, which in the add form is
// setFieldError().
QLabel* errorLabel(QWidget* parent, const QString& objectName) {
    auto* label = plain(QString(), parent, 12);
    label->setObjectName(objectName);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->hide();
    return label;
}

// A whole amount of francs with every space removed; none when it is not one within the bounds.
std::optional<std::int64_t> amountOf(const QString& typed, std::int64_t minimum) {
    return readTypedAmount(typed, minimum, kMaxAmount);
}

bool isBlank(const QString& text) {
    return trimmedText(text).isEmpty();
}

std::string nameOf(const nlohmann::json& product) {
    return textMember(product, "name");
}

// Only a JSON true counts. A missing member, a number 1 or the string "true" reads as false, which
// decides the direction of the state and archive flows below.
bool flagOf(const nlohmann::json& product, const char* key) {
    const nlohmann::json& value = member(product, key);
    return value.is_boolean() && value.get<bool>();
}

// Declared ahead because the coroutines just below use these two helpers, which are defined
// further down.
void setField(nlohmann::json& body, const char* key, nlohmann::json value);
QString pathOf(int which);

// The command run inside the controller's action; receipts and quotas go through the stock command, which
// resends a body left without a final answer unchanged.
QCoro::Task<nlohmann::json> runCommand(QPointer<StoreController> controller, QString path, nlohmann::json body) {
    // The action may run this after the controller has gone, hence the weak pointer and an error
    // the user can read instead of a crash.
    if (!controller) {
        throw DomainError("server_required", TLR_TR("Cette opération nécessite le serveur local."));
    }
    if (path == pathOf(0) || path == pathOf(1)) {
        co_return co_await unowned(controller->stockCommand(path, std::move(body)));
    }
    co_return co_await unowned(controller->command(path, std::move(body)));
}

// A step whose quantity is typed: parsed inside the action, so that a refused quantity fails it there.
QCoro::Task<nlohmann::json> runQuantityCommand(QPointer<StoreController> controller, QString path, nlohmann::json body,
                                               QString quantity) {
    // Quantities travel in thousandths, so 2 units are sent as 2000. A text that cannot be parsed
    // throws before anything is sent.
    setField(body, "quantity_milli", Quantity::parse(toUtf8(quantity)).milli());
    // The warehouse is read when the command runs, not when the dialog opened. With the controller
    // gone an empty id is written, and runCommand() then throws before the body is used.
    setField(body, "warehouse_id", controller ? controller->warehouseId() : std::string());
    co_return co_await unowned(runCommand(controller, std::move(path), std::move(body)));
}

QCoro::Task<std::optional<std::vector<std::string>>> chooseThroughSeam(std::shared_ptr<ProductDialogs> seam,
                                                                       QPointer<QWidget> where,
                                                                       QPointer<StoreController> controller,
                                                                       std::set<std::string> ids) {
    // The shared pointer is a parameter of the coroutine, so the dialogs object stays alive for
    // the whole wait even if the form that asked is closed. With no dialogs or no controller, the
    // answer is the same as a cancelled choice.
    if (!seam || !controller) {
        co_return std::nullopt;
    }
    co_return co_await unowned(seam->chooseCategories(where, *controller, std::move(ids)));
}

// Member writes kept out of the coroutines (GCC 12 mishandles string literals bound to the JSON's key
// templates there).
void setField(nlohmann::json& body, const char* key, nlohmann::json value) {
    body[key] = std::move(value);
}

QString retryText() {
    return QStringLiteral(TLR_TR("Enregistrement à reprendre."));
}

QString text1() {
    return QStringLiteral("1");
}

QString receiptTitle(const nlohmann::json& product) {
    return AppStrings::format("Réceptionner {0}", {nameOf(product)});
}

QString quotaTitle(const nlohmann::json& product) {
    return AppStrings::format("Quota de {0}", {nameOf(product)});
}

// The numbers are private to these helpers. 0 and 1 are the two that runCommand() sends through
// the stock command; the add form passes 5, which falls to the default and creates a product.
QString pathOf(int which) {
    switch (which) {
    case 0:
        return QStringLiteral("/stock/receipts");
    case 1:
        return QStringLiteral("/stock/allocate-quota");
    case 2:
        return QStringLiteral("/catalog/prices");
    case 3:
        return QStringLiteral("/catalog/products/state");
    case 4:
        return QStringLiteral("/catalog/products/archive");
    default:
        return QStringLiteral("/catalog/products");
    }
}

// The name stands on its own above a blank line, then the consequence of the action. The flag
// describes the change about to be made, not the present state of the product.
QString stateText(const QString& name, bool deactivating) {
    return name + QStringLiteral("\n\n") +
           (deactivating
                ? AppStrings::text("Le produit sera déplacé dans Produits inactifs et ne pourra plus être ajouté "
                                   "à une vente. Les stocks et documents historiques seront conservés. Cette "
                                   "action concerne Desktop.")
                : AppStrings::text("Le produit reviendra dans le catalogue et pourra être vendu selon son stock "
                                   "disponible."));
}

// As with stateText(), the flag names the coming change: restoring is true for a product that is
// hidden now.
QString archiveText(const QString& name, bool restoring) {
    return name + QStringLiteral("\n\n") +
           (restoring ? AppStrings::text("Le produit reviendra dans Produits inactifs. Réactivez-le ensuite pour le "
                                         "remettre en vente.")
                      : AppStrings::text("Le produit sera retiré de la caisse. Son stock, ses ventes et ses factures "
                                         "seront conservés. Cette action ne supprime rien sur Solbury."));
}

// Gives startCommand(), which is not a coroutine, a finished task to return when there is no
// controller. Awaiting it yields an empty answer.
QCoro::Task<std::optional<nlohmann::json>> noAnswer() {
    co_return std::nullopt;
}

// Starts the command inside the controller's action from a plain function: a lambda made inside a
// coroutine's await expression has its captures freed twice by GCC 12.
QCoro::Task<std::optional<nlohmann::json>> startCommand(QPointer<StoreController> controller, QString path,
                                                        nlohmann::json body,
                                                        std::optional<QString> quantity = std::nullopt) {
    if (!controller) {
        return noAnswer();
    }
    // A quantity, when given, is still the typed text: the chosen branch parses it inside the
    // action. Both lambdas capture by value because they may run after this function has returned,
    // and they pass copies on, so the captured body keeps its operation id.
    if (quantity) {
        return controller->action(
            [controller, path, body, quantity] { return runQuantityCommand(controller, path, body, *quantity); });
    }
    return controller->action([controller, path, body] { return runCommand(controller, path, body); });
}

// Common start of the stock, state, archive and quota bodies. Each call makes a new operation id,
// so a flow calls it once and adds its own members to that body.
nlohmann::json commandBody(const nlohmann::json& product) {
    nlohmann::json body = nlohmann::json::object();
    body["operation_id"] = newId();
    body["variant_id"] = textMember(product, "variant_id");
    return body;
}

QDialog* buildConfirm(QWidget* parent, const QString& title, const QString& text, const QString& confirmLabel) {
    // The parent must not be null here; confirm() checks it before calling. The dialog belongs to
    // the parent's window and deletes itself on close, so callers hold it in a QPointer.
    auto* dialog = new QDialog(parent->window());
    dialog->setObjectName(QStringLiteral("product-confirm"));
    outlineOverDialog(dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plain(title, dialog, 18));
    layout->addWidget(plain(text, dialog));
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole);
    buttons->addButton(confirmLabel, QDialogButtonBox::AcceptRole)->setObjectName(QStringLiteral("product-confirm-ok"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return dialog;
}

// The row picked is written to a shared integer because the dialog, deleted on close, may be gone
// when the caller reads it. The caller presets it to -1, which stands for no choice. As with
// buildConfirm(), the parent must exist.
QDialog* buildChoice(QWidget* parent, const QString& title, const std::vector<QString>& names,
                     std::shared_ptr<int> chosen) {
    auto* dialog = new QDialog(parent->window());
    dialog->setObjectName(QStringLiteral("product-choice"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plain(title, dialog, 18));
    auto* list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("product-choice-list"));
    for (const QString& name : names) {
        list->addItem(name);
    }
    // The row is stored before accept(), since accepting ends the wait of the caller that reads
    // it. On platforms that activate on a single click both signals can fire for one click; the
    // second stores the same row again.
    const auto pick = [dialog, list, chosen](QListWidgetItem* item) {
        *chosen = list->row(item);
        dialog->accept();
    };
    QObject::connect(list, &QListWidget::itemActivated, dialog, pick);
    QObject::connect(list, &QListWidget::itemClicked, dialog, pick);
    layout->addWidget(list);
    return dialog;
}

QString stockIdsMode() {
    return QStringLiteral("stock_ids");
}

} // namespace

// ---- The default dialogs ----

QCoro::Task<std::optional<QString>> ProductDialogs::textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                                               QString initial) {
    // The tlr:: prefix selects the free function. Without it the name would resolve to this
    // member, which would call itself.
    co_return co_await unowned(tlr::textPrompt(parent, std::move(title), std::move(label), std::move(initial)));
}

QCoro::Task<bool> ProductDialogs::confirm(QPointer<QWidget> parent, QString title, QString text, QString confirmLabel) {
    // Without a parent the question cannot be shown, so the answer is no. Cancelling or closing
    // the dialog also gives false, so a caller proceeds on an explicit confirmation alone.
    if (!parent) {
        co_return false;
    }
    QPointer<QDialog> dialog = buildConfirm(parent, title, text, confirmLabel);
    // Prepared before open(), which returns immediately; the coroutine then resumes when the
    // dialog ends.
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    co_return result == QDialog::Accepted;
}

QCoro::Task<std::optional<int>> ProductDialogs::choose(QPointer<QWidget> parent, QString title,
                                                       std::vector<QString> names) {
    if (!parent) {
        co_return std::nullopt;
    }
    // The value stays -1 unless a row is picked, and the test after the wait turns that into an
    // empty answer.
    auto chosen = std::make_shared<int>(-1);
    QPointer<QDialog> dialog = buildChoice(parent, title, names, chosen);
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    if (result != QDialog::Accepted || *chosen < 0) {
        co_return std::nullopt;
    }
    co_return *chosen;
}

QCoro::Task<std::optional<nlohmann::json>> ProductDialogs::editPrice(QPointer<QWidget> parent, nlohmann::json product) {
    if (!parent) {
        co_return std::nullopt;
    }
    // The editor gets its own copy of the values it needs in its constructor, and deletes itself
    // once closed.
    QPointer<PriceEditor> editor = new PriceEditor(product, parent->window());
    editor->setAttribute(Qt::WA_DeleteOnClose);
    DialogWait wait(editor.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    editor->open();
    const int result = co_await unowned(std::move(ended));
    // The editor is held weakly because its parent window can be destroyed during the wait and
    // take it along. That case is treated as a cancellation.
    if (result != QDialog::Accepted || !editor) {
        co_return std::nullopt;
    }
    // PriceEditor's own result is the request body, not the dialog code of QDialog. It is copied
    // out here, before the closed editor is deleted.
    std::optional<nlohmann::json> body = editor->result();
    co_return body;
}

QCoro::Task<std::optional<std::vector<std::string>>>
ProductDialogs::editIdentifiers(QPointer<QWidget> parent, StoreController& controller,
                                std::vector<std::string> identifiers) {
    co_return co_await unowned(editUnitIdentifiers(parent, std::move(identifiers), controller, stockIdsMode()));
}

QCoro::Task<std::optional<std::vector<std::string>>>
ProductDialogs::chooseCategories(QPointer<QWidget> parent, StoreController& controller, std::set<std::string> current) {
    co_return co_await unowned(
        chooseProductCategories(parent, QPointer<StoreController>(&controller), std::move(current)));
}

QCoro::Task<std::optional<ProductImageData>> ProductDialogs::pickImage(QPointer<QWidget> parent) {
    co_return co_await unowned(pickLocalProductImage(parent));
}

// ---- Add a local product ----

AddProductDialog::AddProductDialog(StoreController& controller, std::shared_ptr<ProductDialogs> dialogs,
                                   QWidget* parent)
    : QDialog(parent), _controller(controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<ProductDialogs>()), _operationId(newId()) {
    // A null dialogs argument has been replaced by the default implementation, so _dialogs can be
    // used without a check. The constructor creates the widgets once; what is visible, enabled or
    // labelled according to state is left to rebuild().
    setObjectName(QStringLiteral("add-product-dialog"));
    setWindowTitle(AppStrings::text("Nouvel article local"));
    setMinimumWidth(480);
    setMaximumWidth(480);
    // The form scrolls under its buttons, so that the dialog fits a window of 700 pixels whatever it shows.
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("local-product-form-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget(scroll);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* title = plain(AppStrings::text("Nouvel article local"), this, 18);
    title->setFont(corvelFont(18, QFont::DemiBold));
    layout->addWidget(title);
    layout->addWidget(plain(AppStrings::text("Cet article est indépendant du catalogue Solbury. Il sera enregistré "
                                             "dans la boutique et partagé avec ses caisses."),
                            this));
    // Adds a caption, an input, an optional help line and a hidden error label, in that order. It
    // returns the input with its error label, and the caller files the label in _fieldErrors under
    // a short key such as "name", which is not the object name.
    const auto addField = [this, layout](const QString& label, const QString& key, const QString& help) {
        auto* caption = plain(label, this);
        layout->addWidget(caption);
        auto* field = new QLineEdit(this);
        field->setObjectName(key);
        field->setAccessibleName(label);
        caption->setBuddy(field);
        layout->addWidget(field);
        if (!help.isEmpty()) {
            layout->addWidget(plain(help, this, 12));
        }
        QLabel* error = errorLabel(this, key + QStringLiteral("-error"));
        layout->addWidget(error);
        return std::make_pair(field, error);
    };
    auto [name, nameError] = addField(AppStrings::text("Nom du produit"), QStringLiteral("local-product-name"), {});
    _name = name;
    _fieldErrors[QStringLiteral("name")] = nameError;
    auto [reference, referenceError] =
        addField(AppStrings::text("Référence interne"), QStringLiteral("local-product-reference"), {});
    _reference = reference;
    _fieldErrors[QStringLiteral("reference")] = referenceError;
    // Suggests a reference from the first eight characters of the operation id: an id starting
    // with 3f2a91c0 gives LOCAL-3F2A91C0. The user can replace it but not leave it blank.
    _reference->setText(QStringLiteral("LOCAL-") + toQString(_operationId).left(8).toUpper());
    _barcode = new ProductBarcodeField(_controller, true, this);
    layout->addWidget(_barcode);
    auto [price, priceError] =
        addField(AppStrings::text("Prix de vente en FCFA"), QStringLiteral("local-product-unit-price"), {});
    _price = price;
    _fieldErrors[QStringLiteral("price")] = priceError;
    auto [cost, costError] =
        addField(AppStrings::text("Coût unitaire en FCFA"), QStringLiteral("local-product-unit-cost"),
                 AppStrings::text("Obligatoire. Saisissez 0 uniquement si l’article est obtenu gratuitement."));
    _cost = cost;
    _fieldErrors[QStringLiteral("cost")] = costError;

    _categoryBox = new QWidget(this);
    auto* categoryLayout = new QVBoxLayout(_categoryBox);
    categoryLayout->setContentsMargins(0, 0, 0, 0);
    // The callback holds the dialogs object weakly and locks it when the user asks for the list.
    // If it has gone by then, chooseThroughSeam() gives an empty answer.
    const std::weak_ptr<ProductDialogs> weakDialogs = _dialogs;
    _categorySelection = new ProductCategorySelection(
        _controller, {}, [this](std::set<std::string> ids) { setCategoryIds(std::move(ids)); }, true,
        [weakDialogs](QPointer<QWidget> context, QPointer<StoreController> owner, std::set<std::string> current) {
            return chooseThroughSeam(weakDialogs.lock(), context, owner, std::move(current));
        },
        _categoryBox);
    categoryLayout->addWidget(_categorySelection);
    layout->addWidget(_categoryBox);
    // Takes the place of the category selection when the server does not support categories. The
    // category is mandatory, so rebuild() keeps the create button disabled in that case.
    _categoryUpdate =
        plain(AppStrings::text("Mettez à jour le serveur local pour choisir la catégorie obligatoire."), this);
    _categoryUpdate->setObjectName(QStringLiteral("local-product-categories-update"));
    layout->addWidget(_categoryUpdate);

    _track = new QCheckBox(AppStrings::text("Chaque exemplaire possède un identifiant unique"), this);
    _track->setObjectName(QStringLiteral("local-product-track-units"));
    // Ticking replaces the typed quantity by the number of identifiers, and opens their editor at
    // once for a user who may manage stock. Unticking keeps the list in memory, but buildBody()
    // sends identifiers only while _tracked is set.
    connect(_track, &QCheckBox::toggled, this, [this](bool on) {
        _tracked = on;
        if (on) {
            _quantity->setText(QString::number(_identifiers.size()));
            if (_controller.can(QStringLiteral("stock.manage"))) {
                (void)editIdentifiersOf(QPointer<AddProductDialog>(this));
            }
        }
        rebuild();
    });
    layout->addWidget(_track);
    _trackNote = plain(QString(), this, 12);
    layout->addWidget(_trackNote);
    _identifierBox = new QWidget(this);
    auto* identifierLayout = new QVBoxLayout(_identifierBox);
    identifierLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_identifierBox);
    // The label is registered in _fieldErrors as it is created. setFieldError() looks keys up with
    // at(), so a key that is not registered would throw.
    layout->addWidget(_fieldErrors[QStringLiteral("identifiers")] =
                          errorLabel(this, QStringLiteral("local-product-unit-identifiers-error")));

    _quantityLabel = plain(AppStrings::text("Stock initial (facultatif)"), this);
    layout->addWidget(_quantityLabel);
    // The initial "0" means no opening stock, and buildBody() treats a blank field the same way.
    _quantity = new QLineEdit(QStringLiteral("0"), this);
    _quantity->setObjectName(QStringLiteral("local-product-initial-quantity"));
    layout->addWidget(_quantity);
    layout->addWidget(_fieldErrors[QStringLiteral("quantity")] =
                          errorLabel(this, QStringLiteral("local-product-initial-quantity-error")));

    auto* imageRow = new QHBoxLayout;
    _picture = new QLabel(this);
    _picture->setObjectName(QStringLiteral("local-product-image"));
    _picture->setFixedSize(120, 100);
    _picture->setAlignment(Qt::AlignCenter);
    imageRow->addWidget(_picture);
    _imageButton = new QPushButton(this);
    _imageButton->setObjectName(QStringLiteral("choose-local-image"));
    // In a QDialog an auto-default button can be pressed by Enter from a line edit. It is switched
    // off on the form's four buttons, so Enter in a field does not open the file dialog, remove
    // the image, cancel or save.
    _imageButton->setAutoDefault(false);
    connect(_imageButton, &QPushButton::clicked, this, [this] { chooseImage(); });
    imageRow->addWidget(_imageButton);
    _removeImage = new QPushButton(this);
    _removeImage->setObjectName(QStringLiteral("remove-local-image"));
    _removeImage->setAutoDefault(false);
    _removeImage->setText(QStringLiteral("×"));
    _removeImage->setToolTip(AppStrings::text("Retirer l’image"));
    connect(_removeImage, &QPushButton::clicked, this, [this] {
        _image.reset();
        rebuild();
    });
    imageRow->addWidget(_removeImage);
    imageRow->addStretch(1);
    layout->addLayout(imageRow);
    layout->addWidget(plain(AppStrings::text("Image de couverture facultative · enregistrée avec le produit et "
                                             "partagée entre les caisses."),
                            this, 12));
    _offline = plain(AppStrings::text("Reconnectez le serveur local pour enregistrer cet article. Aucun accès à la "
                                      "plateforme n’est nécessaire."),
                     this, 12);
    _offline->setObjectName(QStringLiteral("local-product-offline"));
    layout->addWidget(_offline);
    _notice = new ErrorNotice(QString(), this);
    _notice->setObjectName(QStringLiteral("local-product-error"));
    layout->addWidget(_notice);
    layout->addStretch(1);
    // Given to the scroll area once its layout is filled. The buttons go into the outer layout
    // below, so they stay in view while the form scrolls.
    scroll->setWidget(form);
    outer->addWidget(scroll, 1);
    _form = form;

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(AppStrings::text("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("local-product-cancel"));
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(_cancel);
    _create = new QPushButton(this);
    _create->setObjectName(QStringLiteral("local-product-create"));
    _create->setAutoDefault(false);
    connect(_create, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(_create);
    outer->addLayout(buttons);

    // Server status, permissions and supported features can change while the form is open, so it
    // is refreshed with each change. The direct call that follows sets the first state.
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
    rebuild();
    _name->setFocus();
}

void AddProductDialog::showEvent(QShowEvent* event) {
    // As tall as the form asks, within the window it opens over (or the screen) less a margin.
    const QWidget* over = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    const int room = over != nullptr ? over->height() : screen()->availableGeometry().height();
    const QMargins margins = layout()->contentsMargins();
    const int wanted = _form->sizeHint().height() + _create->sizeHint().height() + layout()->spacing() +
                       margins.top() + margins.bottom();
    // Over a window 700 pixels high the limit is 660: a form asking for 900 gets 660 and scrolls,
    // one asking for 400 gets 400. The floor of 240 wins over a very low window, where 200 - 40
    // would leave 160.
    resize(width(), std::max(240, std::min(wanted, room - 40)));
    QDialog::showEvent(event);
}

AddProductDialog::~AddProductDialog() = default;

// _error holds the message before translation, and it is translated when read.
QString AddProductDialog::errorText() const {
    return _error ? AppStrings::text(*_error) : QString();
}

// isHidden() is tested and not isVisible(), because a label inside a dialog that is not on screen
// is not visible even when it carries an error. An unknown key gives an empty text here, whereas
// setFieldError() throws.
QString AddProductDialog::fieldError(const QString& key) const {
    const auto found = _fieldErrors.find(key);
    return found == _fieldErrors.end() || found->second->isHidden() ? QString() : found->second->text();
}

// Called from the selection widget's own callback, with the new set. The dialog keeps its copy for
// buildBody() and passes it back to the widget, so the two agree.
void AddProductDialog::setCategoryIds(std::set<std::string> ids) {
    _categories = std::move(ids);
    _categorySelection->setSelected(_categories);
    rebuild();
}

void AddProductDialog::setIdentifiers(std::vector<std::string> identifiers) {
    _identifiers = std::move(identifiers);
    // The quantity follows the list, so three identifiers show as 3. buildBody() reads the
    // quantity from this field, which makes the update necessary for the stock sent.
    _quantity->setText(QString::number(_identifiers.size()));
    // The field is built around a fixed list, so a new list needs a new field. The old one is
    // dropped here and rebuild() creates its successor. deleteLater() leaves it alive until
    // control is back in the event loop.
    if (_identifierField) {
        _identifierField->deleteLater();
        _identifierField = nullptr;
    }
    rebuild();
}

// Takes an untranslated message and translates it here. No message clears and hides the label. The
// key must be one registered by the constructor.
void AddProductDialog::setFieldError(const QString& key, const std::optional<QString>& message) {
    QLabel* label = _fieldErrors.at(key);
    label->setText(message ? AppStrings::text(*message) : QString());
    label->setVisible(message.has_value());
}

// Derives the look of the form from the dialog's state and from the controller. Methods change the
// members first and then call this, and since it only reapplies state, it can run at any moment,
// including during a save.
void AddProductDialog::rebuild() {
    const bool stockManager = _controller.can(QStringLiteral("stock.manage"));
    const bool categories = _controller.supportsCategories();
    const bool units = _controller.supportsUnitIdentifiers();
    for (QLineEdit* field : {_name, _reference, _price, _cost}) {
        field->setEnabled(!_saving);
    }
    _barcode->setFieldEnabled(!_saving);
    _categoryBox->setVisible(categories);
    _categorySelection->setFieldEnabled(!_saving);
    _categoryUpdate->setVisible(!categories);
    _track->setEnabled(units && !_saving);
    _trackNote->setText(units
                            ? AppStrings::text("Exemples : numéro de série ou IMEI d’un téléphone.")
                            : AppStrings::text("Mettez à jour le serveur local pour enregistrer les ID des produits."));
    _identifierBox->setVisible(_tracked);
    // Built on first need and then kept until setIdentifiers() drops it, so ordinary refreshes do
    // not recreate the widget under the user's cursor.
    if (_tracked && !_identifierField) {
        UnitIdentifiersField::Options options;
        options.label = QStringLiteral("Identifiants des exemplaires");
        options.showHelp = true;
        UnitIdentifiersField::ChangeCallback onChanged;
        // Without the stock permission or during a save, the field gets an empty callback.
        if (stockManager && !_saving) {
            onChanged = [this](std::vector<std::string> ids) {
                // setIdentifiers() disposes of the very field that is calling, so the change is
                // put off until that call has returned. With the dialog as context, the timer does
                // nothing if the dialog is destroyed first.
                QTimer::singleShot(0, this, [this, ids = std::move(ids)] { setIdentifiers(ids); });
            };
        }
        _identifierField = new UnitIdentifiersField(_controller, _identifiers, onChanged, options, nullptr, this);
        _identifierField->setObjectName(QStringLiteral("local-product-unit-identifiers"));
        _identifierBox->layout()->addWidget(_identifierField);
    }
    _quantityLabel->setVisible(stockManager && !_tracked);
    // With tracking on, the quantity stays in view without its caption and read-only, as a count
    // of the identifiers. A user without the stock permission does not see it, and buildBody()
    // then ignores it.
    _quantity->setVisible(stockManager);
    _quantity->setReadOnly(_tracked);
    _quantity->setEnabled(!_saving);
    // The hash of the picture on display is kept as a property of the label. Decoding and scaling
    // are skipped while it matches, which matters because each controller change comes through
    // here.
    if (_image && _picture->property("hash").toString() != toQString(_image->hash())) {
        QPixmap pixmap;
        pixmap.loadFromData(_image->bytes());
        _picture->setPixmap(pixmap.scaled(_picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        _picture->setProperty("hash", toQString(_image->hash()));
    }
    _picture->setVisible(_image.has_value());
    _imageButton->setText(_readingImage ? AppStrings::text("Lecture de l’image…")
                          : _image      ? AppStrings::text("Changer l’image")
                                        : AppStrings::text("Ajouter une image"));
    _imageButton->setEnabled(!_saving && !_readingImage);
    _removeImage->setVisible(_image.has_value());
    _removeImage->setEnabled(!_saving);
    _offline->setVisible(!_controller.serverOk());
    _notice->setVisible(_error.has_value());
    _notice->setMessage(_error.value_or(QString()));
    _cancel->setEnabled(!_saving);
    _create->setText(_saving ? AppStrings::text("Enregistrement…") : AppStrings::text("Créer l’article local"));
    // Creation needs a reachable server that supports categories, and waits for the end of a
    // running save or image choice. An image still being read would otherwise be left out of the
    // product.
    _create->setEnabled(_controller.serverOk() && !_saving && !_readingImage && categories);
}

// Validates the form and returns the body to send, or nothing once the reason is on screen.
// Problems tied to an input go to its label; a server that lacks a needed feature is reported
// through _error.
std::optional<nlohmann::json> AddProductDialog::buildBody() {
    bool ok = true;
    // Writes or clears the label and remembers a failure. ok can only turn from true to false, so
    // a later valid field does not hide an earlier error, and the user sees the problems together.
    const auto check = [&ok, this](const QString& key, std::optional<QString> message) {
        setFieldError(key, message);
        ok = ok && !message;
    };
    check(QStringLiteral("name"),
          isBlank(_name->text()) ? std::optional<QString>(TLR_TR("Champ obligatoire")) : std::nullopt);
    check(QStringLiteral("reference"),
          isBlank(_reference->text()) ? std::optional<QString>(TLR_TR("Champ obligatoire")) : std::nullopt);
    // A price of 0 is refused and a cost of 0 accepted, through the two minimums. Blank is tested
    // apart, so that an empty field gets its own message instead of the one for an invalid amount.
    const std::optional<std::int64_t> price = amountOf(_price->text(), 1);
    check(QStringLiteral("price"), isBlank(_price->text()) ? std::optional<QString>(TLR_TR("Champ obligatoire"))
                                   : price                 ? std::nullopt
                                           : std::optional<QString>(TLR_TR("Montant entier en FCFA invalide.")));
    const std::optional<std::int64_t> cost = amountOf(_cost->text(), 0);
    check(QStringLiteral("cost"), isBlank(_cost->text())
                                      ? std::optional<QString>(TLR_TR("Le coût unitaire est obligatoire."))
                                  : cost ? std::nullopt
                                         : std::optional<QString>(TLR_TR("Montant entier en FCFA invalide.")));
    // Run even if an earlier check failed, because validate() also displays the widget's error.
    if (_barcode->validate()) {
        ok = false;
    }
    if (_categorySelection->validate()) {
        ok = false;
    }
    std::vector<std::string> identifiers;
    if (_tracked) {
        try {
            // The checked list returned by unitIdentifiers() is what gets sent. A list it refuses
            // throws, and its message is shown under the identifiers.
            identifiers = unitIdentifiers(nlohmann::json(_identifiers));
            setFieldError(QStringLiteral("identifiers"), std::nullopt);
        } catch (const DomainError& error) {
            check(QStringLiteral("identifiers"), toQString(error.message()));
        }
    }
    const bool stockManager = _controller.can(QStringLiteral("stock.manage"));
    std::int64_t initial = 0;
    const QString typed = trimmedText(_quantity->text());
    // A blank or "0", or a user without the stock permission, leaves the opening stock at 0
    // without parsing.
    if (stockManager && !typed.isEmpty() && typed != QStringLiteral("0")) {
        try {
            initial = Quantity::parse(toUtf8(typed)).milli();
            // Amounts are in thousandths, so whole units are multiples of 1000: 3 units are 3000
            // and pass, while 2500 leaves a remainder of 500 and is refused.
            check(QStringLiteral("quantity"),
                  initial % 1000 != 0
                      ? std::optional<QString>(TLR_TR("Ce produit se vend uniquement en unités entières."))
                      : std::nullopt);
        } catch (const DomainError& error) {
            check(QStringLiteral("quantity"), toQString(error.message()));
        }
    } else {
        setFieldError(QStringLiteral("quantity"), std::nullopt);
    }
    if (!ok) {
        return std::nullopt;
    }
    // Asked once the fields are valid, and only if there is stock to send, so a server without
    // this feature can still create a product with no opening stock. The image check below works
    // the same way.
    if (initial > 0 && !_controller.supportsCapability("local_product_stock")) {
        _error = QStringLiteral(TLR_TR("Actualisez cette caisse après la mise à jour du serveur en version 0.4.1."));
        rebuild();
        return std::nullopt;
    }
    if (_image && !_controller.supportsCapability("local_product_images")) {
        _error = QStringLiteral(TLR_TR("Mettez à jour le serveur local en 0.7.0 pour enregistrer une image."));
        rebuild();
        return std::nullopt;
    }
    nlohmann::json body = nlohmann::json::object();
    // The id was made with the dialog and not here, so trying again after a failed save sends the
    // same operation id.
    body["operation_id"] = _operationId;
    body["name"] = toUtf8(trimmedText(_name->text()));
    body["sku"] = toUtf8(trimmedText(_reference->text()));
    body["barcode"] = toUtf8(trimmedText(_barcode->text()));
    // Both optionals hold a value here: an unreadable amount has set ok to false and returned
    // above.
    body["unit_price_xof"] = *price;
    body["unit_cost_xof"] = *cost;
    body["quantity_scale"] = 0;
    body["track_units"] = _tracked;
    if (_tracked) {
        body["unit_identifiers"] = identifiers;
    }
    body["initial_quantity_milli"] = initial;
    body["category_ids"] = std::vector<std::string>(_categories.begin(), _categories.end());
    if (_image) {
        body["image"] = _image->toJson();
    }
    // The warehouse goes along only with an opening stock, which is the part of the request that
    // needs a place.
    if (initial > 0) {
        body["warehouse_id"] = _controller.warehouseId();
    }
    return body;
}

void AddProductDialog::save() {
    if (_saving) {
        return;
    }
    std::optional<nlohmann::json> body;
    // buildBody() handles the validation errors it expects. Anything else it throws ends up in the
    // notice, and _saving has not been set yet, so the form stays usable.
    try {
        body = buildBody();
    } catch (...) {
        _error = friendlyError(std::current_exception());
        rebuild();
        return;
    }
    if (!body) {
        return;
    }
    // Set before the coroutine starts, so a second click finds the guard at the top and cannot
    // send the product twice. rebuild() then locks the inputs while the request runs.
    _saving = true;
    _error.reset();
    rebuild();
    (void)saveOf(QPointer<AddProductDialog>(this), std::move(*body));
}

// Static and given a weak pointer, because the dialog can be destroyed while the request is
// running.
QCoro::Task<> AddProductDialog::saveOf(QPointer<AddProductDialog> self, nlohmann::json body) {
    try {
        QPointer<StoreController> controller(&self->_controller);
        const auto answer = co_await self->_lifetime.wait(startCommand(controller, pathOf(5), body));
        if (answer) {
            self->accept();
            co_return;
        }
        // An empty answer means the command did not complete, without an exception. The dialog
        // stays open with its input, showing the controller's error if there is one and the retry
        // text otherwise.
        self->_saving = false;
        self->_error = controller && controller->error() ? *controller->error() : retryText();
        self->rebuild();
    } catch (...) {
        // Has to come first in the handler: the lines after it use self without a check, so a wait
        // that was stopped must leave here.
        rethrowIfStopped();
        self->_saving = false;
        self->_error = friendlyError(std::current_exception());
        self->rebuild();
    }
}

void AddProductDialog::chooseImage() {
    if (_saving || _readingImage) {
        return;
    }
    // Covers the file dialog as well as the decoding that follows. Until chooseImageOf() resets
    // it, the image button and the create button stay disabled.
    _readingImage = true;
    _error.reset();
    rebuild();
    (void)chooseImageOf(QPointer<AddProductDialog>(this));
}

QCoro::Task<> AddProductDialog::chooseImageOf(QPointer<AddProductDialog> self) {
    std::optional<ProductImageData> image;
    std::optional<QString> failure;
    try {
        image = co_await self->_lifetime.wait(self->_dialogs->pickImage(QPointer<QWidget>(self.data())));
    } catch (...) {
        rethrowIfStopped();
        failure = friendlyError(std::current_exception());
    }
    // Reached after success, cancellation and failure alike, so the buttons cannot stay locked. A
    // failure is kept in a variable and shown afterwards, and a cancelled choice leaves the
    // previous image in place.
    self->_readingImage = false;
    if (failure) {
        self->_error = failure;
    } else if (image) {
        self->_image = std::move(image);
    }
    self->rebuild();
}

QCoro::Task<> AddProductDialog::editIdentifiersOf(QPointer<AddProductDialog> self) {
    try {
        auto answer = co_await self->_lifetime.wait(
            self->_dialogs->editIdentifiers(QPointer<QWidget>(self.data()), self->_controller, self->_identifiers));
        // Cancelling the editor changes nothing: the box stays ticked and the earlier list is
        // kept. An accepted list goes through setIdentifiers(), which also updates the count.
        if (answer) {
            self->setIdentifiers(std::move(*answer));
        }
    } catch (...) {
        rethrowIfStopped();
        self->_error = friendlyError(std::current_exception());
        self->rebuild();
    }
}

AddProductDialog* addProductDialog(QPointer<QWidget> context, StoreController& controller,
                                   std::shared_ptr<ProductDialogs> dialogs) {
    // Without a context the dialog has no parent and is sized against the screen. It deletes
    // itself on close, so the returned pointer must not be kept beyond that.
    auto* dialog = new AddProductDialog(controller, std::move(dialogs), context ? context->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

// ---- The menu's flows ----

QCoro::Task<> stockDialog(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product,
                          std::shared_ptr<ProductDialogs> dialogs) {
    if (!controller || !dialogs) {
        co_return;
    }
    // One body, and so one operation id, for the whole flow. Nothing is sent until the last
    // question has been answered.
    nlohmann::json body = commandBody(product);
    QString quantity;
    // For a tracked product the quantity is not asked for but counted: three identifiers make it
    // "3". Cancelling or confirming an empty list ends the flow with nothing sent.
    if (flagOf(product, "track_units")) {
        auto identifiers = co_await unowned(dialogs->editIdentifiers(context, *controller, {}));
        if (!identifiers || identifiers->empty() || !context || !controller) {
            co_return;
        }
        quantity = QString::number(identifiers->size());
        setField(body, "unit_identifiers", *identifiers);
    } else {
        auto typed = co_await unowned(
            dialogs->textPrompt(context, receiptTitle(product), AppStrings::text("Quantité reçue"), text1()));
        // The widget and the controller may have been destroyed while the prompt was open, so both
        // are checked again after each wait before they are used.
        if (!typed || !context || !controller) {
            co_return;
        }
        // The text is passed on as typed. It is parsed inside the action, where a refused quantity
        // is reported like any other failure of the command.
        quantity = *typed;
    }
    auto reason = co_await unowned(dialogs->textPrompt(context, AppStrings::text("Motif de la réception"),
                                                       AppStrings::text("Référence ou motif"),
                                                       AppStrings::text("Stock initial")));
    if (!reason || !context || !controller) {
        co_return;
    }
    setField(body, "reason", toUtf8(*reason));
    // Passing a quantity makes startCommand() take the branch that adds quantity_milli and
    // warehouse_id to the body.
    co_await unowned(startCommand(controller, pathOf(0), body, quantity));
}

QCoro::Task<> priceDialog(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product,
                          std::shared_ptr<ProductDialogs> dialogs) {
    if (!controller || !dialogs) {
        co_return;
    }
    // The editor delivers a complete body with its own operation id and variant, so commandBody()
    // is not used here.
    auto body = co_await unowned(dialogs->editPrice(context, product));
    if (!body || !controller) {
        co_return;
    }
    const nlohmann::json sent = *body;
    co_await unowned(startCommand(controller, pathOf(2), sent));
}

QCoro::Task<> productStateDialog(QPointer<QWidget> context, QPointer<StoreController> controller,
                                 nlohmann::json product, std::shared_ptr<ProductDialogs> dialogs) {
    if (!controller || !dialogs) {
        co_return;
    }
    // The present state decides what is offered. A product whose active member is missing or not a
    // boolean counts as inactive and is offered reactivation.
    const bool deactivating = flagOf(product, "active");
    const QString text = stateText(toQString(nameOf(product)), deactivating);
    // Named first: GCC 12 frees a conditional's temporary inside an await expression twice.
    const QString title =
        deactivating ? AppStrings::text("Désactiver le produit ?") : AppStrings::text("Réactiver le produit ?");
    const QString confirmLabel = deactivating ? AppStrings::text("Désactiver") : AppStrings::text("Réactiver");
    const bool yes = co_await unowned(dialogs->confirm(context, title, text, confirmLabel));
    if (!yes || !controller) {
        co_return;
    }
    nlohmann::json body = commandBody(product);
    // The body states the wanted result, not a toggle: deactivating sends inactive = true,
    // reactivating sends false.
    setField(body, "inactive", deactivating);
    co_await unowned(startCommand(controller, pathOf(3), body));
}

QCoro::Task<> archiveProductDialog(QPointer<QWidget> context, QPointer<StoreController> controller,
                                   nlohmann::json product, std::shared_ptr<ProductDialogs> dialogs) {
    if (!controller || !dialogs) {
        co_return;
    }
    // The question, the button and the body all follow from this one flag, so they cannot disagree
    // about the direction.
    const bool restoring = flagOf(product, "desktop_hidden");
    const QString text = archiveText(toQString(nameOf(product)), restoring);
    const QString title =
        restoring ? AppStrings::text("Restaurer en produit inactif ?") : AppStrings::text("Supprimer de Desktop ?");
    const QString confirmLabel = restoring ? AppStrings::text("Restaurer") : AppStrings::text("Supprimer");
    const bool yes = co_await unowned(dialogs->confirm(context, title, text, confirmLabel));
    if (!yes || !controller) {
        co_return;
    }
    nlohmann::json body = commandBody(product);
    // Restoring a hidden product sends archived = false, and hiding a visible one sends true.
    setField(body, "archived", !restoring);
    co_await unowned(startCommand(controller, pathOf(4), body));
}

QCoro::Task<> quotaDialog(QPointer<QWidget> context, QPointer<StoreController> controller, nlohmann::json product,
                          std::shared_ptr<ProductDialogs> dialogs) {
    if (!controller || !dialogs) {
        co_return;
    }
    std::vector<nlohmann::json> registers;
    // The registers come from the data the controller already holds. No bootstrap, or a devices
    // member that is not an array, leaves the list empty.
    if (const auto& bootstrap = controller->bootstrap()) {
        const nlohmann::json& devices = member(*bootstrap, "devices");
        if (devices.is_array()) {
            for (const auto& device : devices) {
                if (flagOf(device, "active")) {
                    registers.push_back(device);
                }
            }
        }
    }
    // With no active register there is nobody to give a quota to, and the flow ends without a
    // message.
    if (registers.empty()) {
        co_return;
    }
    // Names are pushed in the same order as the registers, so the index returned by the choice
    // points into both lists. Two registers with the same name therefore remain distinct.
    std::vector<QString> names;
    for (const auto& device : registers) {
        names.push_back(toQString(textMember(device, "name")));
    }
    const auto chosen = co_await unowned(dialogs->choose(context, AppStrings::text("Caisse destinataire"), names));
    // The index comes from a replaceable dialogs object, so it is checked against the list before
    // use, in addition to the usual checks after a wait.
    if (!chosen || *chosen < 0 || static_cast<std::size_t>(*chosen) >= registers.size() || !context || !controller) {
        co_return;
    }
    const std::string deviceId = textMember(registers[static_cast<std::size_t>(*chosen)], "id");
    auto typed = co_await unowned(dialogs->textPrompt(context, quotaTitle(product),
                                                      AppStrings::text("Quantité à réserver à cette caisse"), text1()));
    if (!typed || !context || !controller) {
        co_return;
    }
    nlohmann::json body = commandBody(product);
    setField(body, "device_id", deviceId);
    const QString quantity = *typed;
    // Like a receipt, a quota carries a typed quantity and goes through the stock command, so the
    // warehouse and the parsed amount are added inside the action.
    co_await unowned(startCommand(controller, pathOf(1), body, quantity));
}

} // namespace tlr
