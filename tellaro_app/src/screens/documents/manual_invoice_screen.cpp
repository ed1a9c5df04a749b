/*
 * Lets a cashier write an invoice by hand, records it through the controller and lists the earlier
 * ones. The form lives in _lines, whose entries are found by a number that stays with the line,
 * not by position. rebuild() brings the widgets in line with this state and has keepForm() store a
 * draft, from which restoreForm() fills a later page. issue() checks the form, freezes it with
 * _saving, and shows the receipt even if the page is destroyed during the recording. The history
 * comes from the local journal, or from the controller's recent invoices when there is none.
 */
#include "tellaro_app/screens/documents/manual_invoice_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/typed_amount.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/lifetime.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace tlr {
namespace {

// Kept as French source text and put through t() by showError() at the moment they are shown.
constexpr const char* kPriceMessage = TLR_TR("Saisissez un prix entier positif.");
constexpr const char* kReceivedMessage = TLR_TR("Saisissez un montant entier positif ou nul en FCFA.");
constexpr const char* kCatalogMessage = TLR_TR("Choisissez un article du catalogue ou cochez la saisie hors stock.");
constexpr const char* kNameMessage = TLR_TR("Indiquez le produit à facturer.");

QString manualInvoice() {
    return QStringLiteral("manual_invoice");
}

// keepForm() writes the draft under this key, restoreForm() reads it and issueOf() clears it, so
// the three must agree on it.
QString keptFormKey() {
    return QStringLiteral("manual-invoice-form");
}

// One page of this register's manual invoices; the journal is held only while it is read.
QCoro::Task<DocumentListPage> invoicesPage(std::weak_ptr<LocalStore> journal, std::any cursor) {
    // The parameters are taken by value because a coroutine's references could dangle once it is
    // suspended. This shared pointer lives in the coroutine's frame and keeps the store alive
    // across the await.
    const std::shared_ptr<LocalStore> store = journal.lock();
    if (!store) {
        // The journal was replaced: this list is about to be replaced too.
        co_return DocumentListPage();
    }
    HistoryQuery query;
    // An empty cursor asks for the first page. Otherwise it is what an earlier page gave as next
    // and must hold exactly a std::int64_t, or any_cast throws.
    if (cursor.has_value()) {
        query.before = std::any_cast<std::int64_t>(cursor);
    }
    HistoryPage page = co_await unowned(DocumentHistory::historyPage(*store, toUtf8(manualInvoice()), query));
    DocumentListPage out;
    out.items = std::move(page.items);
    if (page.next) {
        out.next = *page.next;
    }
    co_return out;
}

QLabel* errorLabel(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->hide();
    return label;
}

// nullopt clears and hides the label, so the same call reports a new error and takes away an old
// one.
void showError(QLabel* label, const std::optional<QString>& french) {
    if (french) {
        label->setText(t(*french));
        label->show();
    } else {
        label->clear();
        label->hide();
    }
}

// Leaves the widget alone when nothing changed, since updateAmounts() runs at each keystroke in a
// figure and rebuild() at each change of the controller.
void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

void setTextIfChanged(QAbstractButton* button, const QString& text) {
    if (button->text() != text) {
        button->setText(text);
    }
}

// A field with its caption above it.
QWidget* captioned(const QString& caption, QWidget* field, QLabel* error, QWidget* parent) {
    // The layout gives the field and the error label this box as their parent, so they may be
    // created with another one. The buddy ties the caption to its field for keyboard shortcuts and
    // assistive tools.
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* label = plainTextLabel(caption, box, 13);
    label->setBuddy(field);
    column->addWidget(label);
    column->addWidget(field);
    column->addWidget(error);
    return box;
}

// Lays the quantity and the price side by side on a card at least 550 px wide, else one under the other.
class CardWidthWatcher final : public QObject {
public:
    CardWidthWatcher(QBoxLayout* row, QObject* parent) : QObject(parent), _row(row) {}

protected:
    // The watcher must be installed on a widget, or the cast would be wrong. A card 549 px wide
    // stacks the two fields with a spacing of 14, one of 550 px puts them side by side with 16.
    // Returning false lets the card handle the resize itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* card = static_cast<QWidget*>(watched);
            const bool wide = card->width() >= 550;
            const auto direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
            if (_row->direction() != direction) {
                _row->setDirection(direction);
                _row->setSpacing(wide ? 16 : 14);
            }
        }
        return false;
    }

private:
    QBoxLayout* _row;
};

// The first entry of that id, when it is active.
const CatalogProduct* activeProduct(const StoreController& controller, const QString& variantId) {
    // An unknown id and an inactive product both give nullptr, so callers treat them as one case.
    const CatalogProduct* product = controller.catalogProductOf(toUtf8(variantId));
    return product != nullptr && product->active() ? product : nullptr;
}

} // namespace

// ---- A line ----

nlohmann::json InvoiceLine::value() const {
    // Builds the line in the form in which it is recorded, from the texts as they stand in the
    // fields. An unreadable quantity or price throws. An empty name does not, so validate() has to
    // be the one to refuse it.
    nlohmann::json line;
    line["item_source"] = freeText ? "free_text" : "catalog";
    // A free text line sends null whatever variantId holds, and a catalogue line with no choice
    // yet sends null as well.
    line["catalog_variant_id"] = freeText || !variantId ? nlohmann::json(nullptr) : nlohmann::json(toUtf8(*variantId));
    line["name"] = toUtf8(trimmedText(name->text()));
    // With no identifiers the key is left out altogether, not sent as an empty list.
    if (!unitIdentifiers.empty()) {
        line["unit_identifiers"] = unitIdentifiers;
    }
    line["quantity_milli"] = Quantity::parse(toUtf8(quantity->text())).milli();
    // These are the limits validate() uses, so a price accepted there is accepted here. They must
    // be changed together.
    const auto typed = readTypedAmount(price->text(), 1, kMaxAmountXof);
    if (!typed) {
        throw DomainError("invalid_value", kPriceMessage);
    }
    line["unit_price_xof"] = checkedInt(*typed, "unit_price", 1, kMaxAmountXof);
    return line;
}

// Goes through value(), so the amount on screen comes from the same figures that are recorded. A
// line still being typed counts 0 instead of failing: a quantity of 1 with an empty price gives 0.
std::int64_t InvoiceLine::total() const {
    try {
        const nlohmann::json line = value();
        return lineAmountXof(line.at("unit_price_xof"), line.at("quantity_milli"));
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- The screen ----

ManualInvoiceScreen::ManualInvoiceScreen(StoreController& controller, std::shared_ptr<SaleDialogs> dialogs,
                                         QWidget* parent)
    : QWidget(parent), _controller(&controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<SaleDialogs>()) {
    // The widgets are built first and the lines last, because makeLine() needs both _linesColumn
    // and the form already placed in _formScroll. Without dialogs from the caller a default
    // SaleDialogs is made, so _dialogs is not null.
    setObjectName(QStringLiteral("manual-invoice-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // rebuild() shows either this text or _content, depending on the right to record sales.
    _denied = new QLabel(t("Une autorisation de vente est nécessaire pour établir une facture."), this);
    _denied->setObjectName(QStringLiteral("invoice-denied"));
    _denied->setTextFormat(Qt::PlainText);
    _denied->setAlignment(Qt::AlignCenter);
    _denied->setWordWrap(true);
    outer->addWidget(_denied);

    _content = new QWidget(this);
    outer->addWidget(_content, 1);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(8);
    auto* chips = new QHBoxLayout;
    chips->setContentsMargins(28, 0, 28, 0);
    chips->setSpacing(10);
    // In an exclusive group a click checks the new chip and unchecks the other before the clicked
    // handler runs. showHistory() therefore has to set the chip back when it refuses the change.
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    _newChip = new QPushButton(t("Nouvelle facture"), _content);
    _newChip->setObjectName(QStringLiteral("invoice-tab-new"));
    _historyChip = new QPushButton(t("Factures de cette caisse"), _content);
    _historyChip->setObjectName(QStringLiteral("invoice-tab-history"));
    for (QPushButton* chip : {_newChip, _historyChip}) {
        chip->setCheckable(true);
        chip->setProperty("tlrChip", true);
        group->addButton(chip);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    _newChip->setChecked(true);
    connect(_newChip, &QPushButton::clicked, this, [this] { showHistory(false); });
    connect(_historyChip, &QPushButton::clicked, this, [this] { showHistory(true); });
    column->addLayout(chips);

    _tabs = new QStackedWidget(_content);
    column->addWidget(_tabs, 1);

    // The form.
    _formScroll = new QScrollArea(_tabs);
    _formScroll->setObjectName(QStringLiteral("invoice-form-scroll"));
    _formScroll->setWidgetResizable(true);
    _formScroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(_formScroll);
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(28, 28, 28, 28);
    formColumn->setSpacing(14);
    auto* title = plainTextLabel(t("Créer une facture manuelle"), form, 24, QFont::Bold);
    title->setObjectName(QStringLiteral("invoice-title"));
    formColumn->addWidget(title);
    formColumn->addWidget(plainTextLabel(t("Saisissez les articles, même absents du catalogue, et leurs "
                                           "prix. Cette facture ne retire aucune quantité du stock."),
                                         form));
    _customerName = new QLineEdit(form);
    _customerPhone = new QLineEdit(form);
    _customer =
        new CustomerFields(controller, _customerName, _customerPhone, QStringLiteral("invoice"), false, true, {}, form);
    formColumn->addWidget(_customer);
    // Holds the cards in the order of _lines; refreshLine() moves a card that is out of place.
    _linesColumn = new QVBoxLayout;
    _linesColumn->setSpacing(14);
    formColumn->addLayout(_linesColumn);
    _addLine = new QPushButton(appIcon(AppIcon::edit, currentTheme().primaryStrong), t("Ajouter une ligne"), form);
    _addLine->setObjectName(QStringLiteral("invoice-add-line"));
    connect(_addLine, &QPushButton::clicked, this, [this] { addLine(); });
    formColumn->addWidget(_addLine, 0, startEdge());
    formColumn->addSpacing(10);

    // The payment card.
    auto* payment = new QFrame(form);
    payment->setObjectName(QStringLiteral("invoice-payment-card"));
    payment->setProperty("tlrCard", true);
    auto* paymentColumn = new QVBoxLayout(payment);
    paymentColumn->setContentsMargins(24, 24, 24, 24);
    paymentColumn->setSpacing(12);
    _total = plainTextLabel(QString(), payment, 24, QFont::ExtraBold);
    _total->setObjectName(QStringLiteral("invoice-total"));
    paymentColumn->addWidget(_total);
    // The item data are the codes kept in _payment, stored in the draft and sent with the invoice.
    // updatePayment() and restoreForm() look entries up by code, so the visible texts can change
    // but the codes cannot without care for kept drafts.
    _paymentBox = new QComboBox(payment);
    _paymentBox->addItem(t("Non réglée"), QStringLiteral("unpaid"));
    _paymentBox->addItem(t("Espèces · total ou acompte"), QStringLiteral("cash"));
    _paymentBox->addItem(t("Mobile money · à vérifier"), QStringLiteral("mobile_money"));
    _paymentBox->addItem(t("Carte · à vérifier"), QStringLiteral("card"));
    // activated reports a user's choice alone, so the setCurrentIndex() in updatePayment() does
    // not come back here.
    connect(_paymentBox, &QComboBox::activated, this,
            [this](int index) { setPayment(_paymentBox->itemData(index).toString()); });
    // captioned() needs an error label. Nothing can be wrong in this box, so it gets one that
    // stays hidden.
    paymentColumn->addWidget(
        captioned(t("État / moyen de paiement"), _paymentBox, errorLabel(QString(), payment), payment));
    _received = new QLineEdit(payment);
    _received->setObjectName(QStringLiteral("invoice-received"));
    _received->setLayoutDirection(Qt::LeftToRight);
    _received->setInputMethodHints(Qt::ImhDigitsOnly);
    // The handler reads _receivedError when it runs, so the label may be created on the next line.
    connect(_received, &QLineEdit::textEdited, this, [this] { _receivedError->hide(); });
    _receivedError = errorLabel(QStringLiteral("invoice-received-error"), payment);
    _receivedBox = captioned(t("Montant reçu (FCFA)"), _received, _receivedError, payment);
    paymentColumn->addWidget(_receivedBox);
    _verifyNote =
        plainTextLabel(t("Le règlement reste à vérifier ; aucun encaissement confirmé ne sera ajouté."), payment);
    _verifyNote->setObjectName(QStringLiteral("invoice-verify-note"));
    paymentColumn->addWidget(_verifyNote);
    // The button has no text yet: updateEnabled() sets it, since it changes while an invoice is
    // being recorded.
    _issue = new QPushButton(appIcon(AppIcon::check, currentTheme().onPrimary), QString(), payment);
    _issue->setObjectName(QStringLiteral("invoice-issue"));
    connect(_issue, &QPushButton::clicked, this, [this] { issue(); });
    paymentColumn->addWidget(_issue);
    _footnote = plainTextLabel(QString(), payment, 13);
    _footnote->setObjectName(QStringLiteral("invoice-footnote"));
    paymentColumn->addWidget(_footnote);
    formColumn->addWidget(payment);
    formColumn->addStretch(1);
    _formScroll->setWidget(form);
    _tabs->addWidget(_formScroll);

    // The history.
    _historyTab = new QWidget(_tabs);
    _historyColumn = new QVBoxLayout(_historyTab);
    _historyColumn->setContentsMargins(0, 0, 0, 0);
    _tabs->addWidget(_historyTab);

    // The form has at least one line from here on. restoreForm() fills _lines from the draft or
    // leaves it empty, and then a fresh line is made.
    if (!restoreForm()) {
        _lines.push_back(makeLine());
    }
    updatePayment();
    rebuild();
    connect(&controller, &StoreController::changed, this, &ManualInvoiceScreen::rebuild);
    // Connected once the fields are filled. textChanged also fires for setText() and clear(), so
    // changes made from code are kept in the draft too.
    for (QLineEdit* field : {_customerName, _customerPhone, _received}) {
        connect(field, &QLineEdit::textChanged, this, &ManualInvoiceScreen::keepForm);
    }
}

// Turns off rebuild() and keepForm(), should a signal still reach them while the page is being
// taken down.
ManualInvoiceScreen::~ManualInvoiceScreen() {
    _closed = true;
}

std::int64_t ManualInvoiceScreen::total() const {
    // A line counts at most 9e12 francs (a larger one counts 0); a hundred of them fit in 64 bits. A total
    // above the register's limit is refused when the invoice is recorded.
    std::int64_t sum = 0;
    for (const auto& line : _lines) {
        sum += line->total();
    }
    return sum;
}

InvoiceLine* ManualInvoiceScreen::lineOf(int number) const {
    for (const auto& line : _lines) {
        if (line->number == number) {
            return line.get();
        }
    }
    return nullptr;
}

// Creates the line's widgets and adds its card to the form at once. The line itself is not yet in
// _lines: the caller has to put it there, and until then lineOf() does not find it.
std::unique_ptr<InvoiceLine> ManualInvoiceScreen::makeLine(std::optional<int> keptNumber) {
    auto line = std::make_unique<InvoiceLine>();
    // A restored line keeps its number and _nextNumber moves past it: with _nextNumber at 1 and a
    // kept number of 4, the next new line gets 5. A number that came back would let a late signal
    // of a removed line reach another one.
    line->number = keptNumber.value_or(_nextNumber);
    _nextNumber = std::max(_nextNumber, line->number + 1);
    const QString suffix = QString::number(line->number);
    InvoiceLine& l = *line;
    l.card = new QFrame(_formScroll->widget());
    l.card->setObjectName(QStringLiteral("invoice-line-") + suffix);
    l.card->setProperty("tlrCard", true);
    auto* column = new QVBoxLayout(l.card);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    auto* head = new QHBoxLayout;
    l.header = plainTextLabel(QString(), l.card, 15, QFont::Bold);
    l.header->setObjectName(QStringLiteral("invoice-line-header-") + suffix);
    head->addWidget(l.header, 1);
    l.remove = new QToolButton(l.card);
    l.remove->setObjectName(QStringLiteral("invoice-line-delete-") + suffix);
    l.remove->setText("✕");
    head->addWidget(l.remove);
    column->addLayout(head);
    // Captured by value in the handlers below, which outlive the local reference l.
    const int number = l.number;
    connect(l.remove, &QToolButton::clicked, this, [this, number] { removeLine(number); });

    l.outsideStock = new QCheckBox(t("Article absent du stock du système"), l.card);
    l.outsideStock->setObjectName(QStringLiteral("outside-stock-") + suffix);
    // Ticked before the signal is connected, so this first state does not call setFreeText().
    l.outsideStock->setChecked(true);
    connect(l.outsideStock, &QCheckBox::toggled, this, [this, number](bool on) { setFreeText(number, on); });
    column->addWidget(l.outsideStock);
    l.outsideHelp = plainTextLabel(QString(), l.card, 13);
    column->addWidget(l.outsideHelp);

    l.pickerSlot = new QWidget(l.card);
    auto* pickerColumn = new QVBoxLayout(l.pickerSlot);
    pickerColumn->setContentsMargins(0, 0, 0, 4);
    column->addWidget(l.pickerSlot);

    l.name = new QLineEdit(l.card);
    l.name->setObjectName(QStringLiteral("invoice-line-name-") + suffix);
    // The limit also cuts text set from code, such as a long catalogue name or a restored one.
    l.name->setMaxLength(200);
    l.nameError = errorLabel(QStringLiteral("invoice-line-name-error-") + suffix, l.card);
    auto* nameBox = captioned(t("Désignation du produit"), l.name, l.nameError, l.card);
    l.nameHelp = plainTextLabel(QString(), nameBox, 12);
    nameBox->layout()->addWidget(l.nameHelp);
    column->addWidget(nameBox);
    // textEdited fires for typing and not for setText(), so chooseProduct() and setFreeText() hide
    // this error themselves.
    connect(l.name, &QLineEdit::textEdited, this, [this, number] {
        if (auto* edited = lineOf(number)) {
            edited->nameError->hide();
        }
    });

    l.identifiersSlot = new QWidget(l.card);
    auto* idColumn = new QVBoxLayout(l.identifiersSlot);
    idColumn->setContentsMargins(0, 0, 0, 0);
    column->addWidget(l.identifiersSlot);

    auto* figures = new QBoxLayout(QBoxLayout::TopToBottom);
    figures->setSpacing(14);
    l.quantity = new QLineEdit(QStringLiteral("1"), l.card);
    l.quantity->setObjectName(QStringLiteral("invoice-line-quantity-") + suffix);
    l.quantity->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    l.quantityError = errorLabel(QStringLiteral("invoice-line-quantity-error-") + suffix, l.card);
    figures->addWidget(captioned(t("Quantité"), l.quantity, l.quantityError, l.card), 1);
    l.price = new QLineEdit(l.card);
    l.price->setObjectName(QStringLiteral("invoice-line-price-") + suffix);
    l.price->setLayoutDirection(Qt::LeftToRight);
    l.price->setInputMethodHints(Qt::ImhDigitsOnly);
    l.priceError = errorLabel(QStringLiteral("invoice-line-price-error-") + suffix, l.card);
    figures->addWidget(captioned(t("Prix unitaire (FCFA)"), l.price, l.priceError, l.card), 1);
    column->addLayout(figures);
    // The watcher is a child of the card and is destroyed with it. It changes the direction of
    // figures, which starts stacked.
    l.card->installEventFilter(new CardWidthWatcher(figures, l.card));
    // The line amount and the total follow the typing.
    for (QLineEdit* field : {l.quantity, l.price}) {
        // While restoreForm() fills the fields, the line is not in _lines yet; lineOf() then gives
        // nullptr and there is no error to hide.
        connect(field, &QLineEdit::textChanged, this, [this, number] {
            if (auto* edited = lineOf(number)) {
                edited->quantityError->hide();
                edited->priceError->hide();
            }
            updateAmounts();
        });
    }
    for (QLineEdit* field : {l.name, l.quantity, l.price}) {
        connect(field, &QLineEdit::textChanged, this, &ManualInvoiceScreen::keepForm);
    }
    l.amount = plainTextLabel(QString(), l.card, 14, QFont::DemiBold);
    l.amount->setObjectName(QStringLiteral("invoice-line-amount-") + suffix);
    column->addWidget(l.amount);

    _linesColumn->addWidget(l.card);
    // Both start from the line's initial state. restoreForm() builds them again after it has set
    // the stored choice and identifiers.
    buildPicker(l);
    buildIdentifiers(l);
    return line;
}

// Replaces the picker with one made for the line's present choice; a free text line ends up with
// none. The old one is hidden now and deleted later, since one of its own handlers may still be
// running.
void ManualInvoiceScreen::buildPicker(InvoiceLine& line) {
    if (line.picker != nullptr) {
        line.picker->hide();
        line.picker->deleteLater();
        line.picker = nullptr;
    }
    line.pickerSlot->setVisible(!line.freeText);
    if (line.freeText) {
        return;
    }
    const int number = line.number;
    line.picker = new ProductPickerField(
        *_controller, line.variantId,
        [this, number](const QString& variantId) {
            // Queued: the field that calls back may be rebuilt by the choice.
            QMetaObject::invokeMethod(
                this, [this, number, variantId] { chooseProduct(number, variantId); }, Qt::QueuedConnection);
        },
        QString::fromUtf8(TLR_TR("Article du catalogue")), true, false,
        [this, number](const std::optional<QString>&) -> std::optional<QString> {
            // Checks the choice stored in the line, not the value handed in, and looks the product
            // up again. A product that became inactive after it was chosen is therefore refused.
            const InvoiceLine* checked = lineOf(number);
            if (!checked || !checked->variantId || !_controller || !activeProduct(*_controller, *checked->variantId)) {
                return QString::fromUtf8(kCatalogMessage);
            }
            return std::nullopt;
        },
        line.pickerSlot);
    line.picker->setObjectName(QStringLiteral("catalog-choice-") + QString::number(number));
    line.picker->setEnabled(!_saving);
    line.pickerSlot->layout()->addWidget(line.picker);
}

// Makes a new identifiers field from the line's present list. As with the picker, the old one is
// deleted once control is back in the event loop.
void ManualInvoiceScreen::buildIdentifiers(InvoiceLine& line) {
    if (line.identifiers != nullptr) {
        line.identifiers->hide();
        line.identifiers->deleteLater();
        line.identifiers = nullptr;
    }
    // Whether the field can be edited is settled when it is made, by giving it a callback or not.
    // The answer is remembered in the line so that updateEnabled() can tell when the field has to
    // be made again.
    const bool editable = !_saving && _controller && _controller->supportsUnitIdentifiers();
    line.identifiersEditable = editable;
    UnitIdentifiersField::Options options;
    options.label = QString::fromUtf8(TLR_TR("ID du produit (facultatif)"));
    options.scanMode = QStringLiteral("sale_ids");
    const int number = line.number;
    UnitIdentifiersField::ChangeCallback changed;
    if (editable) {
        // Stores the list and the draft but does not call rebuild(), as the field that reports the
        // change already shows it.
        changed = [this, number](std::vector<std::string> identifiers) {
            if (auto* edited = lineOf(number)) {
                edited->unitIdentifiers = std::move(identifiers);
                keepForm();
            }
        };
    }
    line.identifiers = new UnitIdentifiersField(*_controller, line.unitIdentifiers, std::move(changed), options,
                                                _dialogs, line.identifiersSlot);
    line.identifiers->setObjectName(QStringLiteral("manual-unit-identifiers-") + QString::number(number));
    line.identifiersSlot->layout()->addWidget(line.identifiers);
}

void ManualInvoiceScreen::addLine() {
    // While saving, the lines have already been copied into the request, so a line added now would
    // not be on the invoice.
    if (_saving || _lines.size() >= kMaxLines) {
        return;
    }
    _lines.push_back(makeLine());
    rebuild();
}

void ManualInvoiceScreen::removeLine(int number) {
    // One line has to remain: restoreForm() takes a draft without lines for no draft at all.
    if (_saving || _lines.size() < 2) {
        return;
    }
    for (auto it = _lines.begin(); it != _lines.end(); ++it) {
        if ((*it)->number == number) {
            // The card goes once the click that asked for it has returned.
            (*it)->card->hide();
            (*it)->card->deleteLater();
            // This destroys the line object, while the card and its child widgets live until the
            // event loop deletes them. The iterator is invalid afterwards, so the loop has to
            // stop.
            _lines.erase(it);
            break;
        }
    }
    rebuild();
}

void ManualInvoiceScreen::setFreeText(int number, bool freeText) {
    InvoiceLine* line = lineOf(number);
    // While saving, the line stays as it was sent.
    if (!line || _saving) {
        return;
    }
    // Whichever way the box is switched, what belonged to the other kind of line goes.
    line->freeText = freeText;
    line->variantId.reset();
    line->unitIdentifiers.clear();
    line->name->clear();
    line->nameError->hide();
    // After a click on the box the two already agree. For another caller the box is corrected
    // here, and the blocker keeps that from calling this function a second time.
    if (line->outsideStock->isChecked() != freeText) {
        const QSignalBlocker block(line->outsideStock);
        line->outsideStock->setChecked(freeText);
    }
    // Both take their starting values when they are made, so they come after the choice and the
    // identifiers have been cleared.
    buildPicker(*line);
    buildIdentifiers(*line);
    rebuild();
}

void ManualInvoiceScreen::chooseProduct(int number, const QString& variantId) {
    InvoiceLine* line = lineOf(number);
    // The call arrives queued from the picker. By now the line may have been removed or switched
    // to free text, or the recording may have begun; the choice is then dropped.
    if (!line || line->freeText || _saving || !_controller) {
        return;
    }
    const CatalogProduct* product = activeProduct(*_controller, variantId);
    if (!product) {
        // Not an active product of the catalogue: the line keeps what it had, and the field shows it again.
        if (line->picker && line->picker->value() != line->variantId) {
            buildPicker(*line);
        }
        return;
    }
    line->variantId = variantId;
    // Identifiers entered for the former product do not belong to the new one.
    line->unitIdentifiers.clear();
    // The line keeps a copy of the name, so a later renaming in the catalogue does not change what
    // is written here.
    line->name->setText(toQString(product->name()));
    line->nameError->hide();
    buildPicker(*line);
    buildIdentifiers(*line);
    rebuild();
}

// Choosing the same payment again changes nothing. Otherwise _payment is set first, because
// updatePayment() and keepForm() both read it.
void ManualInvoiceScreen::setPayment(const QString& payment) {
    if (_saving || payment == _payment) {
        return;
    }
    _payment = payment;
    updatePayment();
    keepForm();
}

void ManualInvoiceScreen::updatePayment() {
    // Named after the payment, so that tests and scripts find the box built for the current one.
    _paymentBox->setObjectName(QStringLiteral("invoice-payment-") + _payment);
    // findData() gives -1 for an unknown code, which would leave the box blank. restoreForm()
    // therefore checks a stored code before it takes it over.
    const int index = _paymentBox->findData(_payment);
    if (_paymentBox->currentIndex() != index) {
        _paymentBox->setCurrentIndex(index);
    }
    // The received text stays while another payment is chosen, and is then ignored.
    _receivedBox->setVisible(_payment == QStringLiteral("cash"));
    _receivedError->hide();
    _verifyNote->setVisible(_payment == QStringLiteral("mobile_money") || _payment == QStringLiteral("card"));
}

void ManualInvoiceScreen::showHistory(bool shown) {
    // The click has already checked the other chip. Checking the chip of the tab still shown
    // undoes that, since the group is exclusive.
    if (_saving) {
        (_historyShown ? _historyChip : _newChip)->setChecked(true);
        return;
    }
    _historyShown = shown;
    rebuild();
}

// A payment other than cash counts as 0 received. In cash, a blank field means the whole sum: with
// a total of 5000, blank gives 5000 and a typed 2000 gives 2000 as a part payment. Unreadable text
// would give 0, but validate() refuses it before the invoice is issued.
std::int64_t ManualInvoiceScreen::tenderedAmount() const {
    if (_payment != QStringLiteral("cash")) {
        return 0;
    }
    if (blankAmountText(_received->text())) {
        return total();
    }
    return readTypedAmount(_received->text(), 0, kMaxAmountXof).value_or(0);
}

void ManualInvoiceScreen::updateAmounts() {
    for (const auto& line : _lines) {
        setTextIfChanged(line->amount, AppStrings::format("Montant de la ligne : {0}", {fcfa(line->total())}));
    }
    const std::int64_t sum = total();
    setTextIfChanged(_total, AppStrings::format("Total : {0}", {fcfa(sum)}));
    // The placeholder shows what a blank field stands for in tenderedAmount(), so it has to follow
    // the total.
    const QString hint = QString::number(sum);
    if (_received->placeholderText() != hint) {
        _received->setPlaceholderText(hint);
    }
}

// Sets what can be used from _saving, the number of lines and the controller's state. The
// functions that change the form repeat the _saving check themselves, because a queued call can
// arrive after the widgets are disabled.
void ManualInvoiceScreen::updateEnabled() {
    const StoreController& c = *_controller;
    const bool editing = !_saving;
    _newChip->setEnabled(editing);
    _historyChip->setEnabled(editing);
    _customer->setEnabledFields(editing);
    _addLine->setEnabled(editing && _lines.size() < kMaxLines);
    _paymentBox->setEnabled(editing);
    _received->setEnabled(editing);
    const bool identifiers = c.supportsUnitIdentifiers();
    for (const auto& line : _lines) {
        // Mirrors removeLine(), which refuses to take away the last line.
        line->remove->setEnabled(editing && _lines.size() >= 2);
        line->outsideStock->setEnabled(editing);
        if (line->picker) {
            line->picker->setEnabled(editing);
        }
        line->name->setEnabled(editing);
        // A catalogue line gets its name from chooseProduct(), so it can be read but not typed
        // over.
        line->name->setReadOnly(!line->freeText);
        line->quantity->setEnabled(editing);
        line->price->setEnabled(editing);
        // Rebuilt just when the answer changed: a new field at each call would take the focus from
        // a user who is typing in it.
        if (line->identifiersEditable != (editing && identifiers)) {
            buildIdentifiers(*line);
        }
    }
    const bool capable = c.bootstrap().has_value() && c.supportsCapability("manual_invoices");
    // Recording needs more than editing does. While the controller is busy or locked the form can
    // still be filled in, but the button waits.
    _issue->setEnabled(!c.busy() && !_saving && !c.locked() && capable);
    setTextIfChanged(_issue, _saving ? t("Enregistrement…") : t("Créer la facture"));
    setTextIfChanged(_footnote, capable ? t("La facture est enregistrée sur cette caisse et transmise au serveur "
                                            "local. Retrouvez-la ensuite dans « Factures de cette caisse ».")
                                        : t("Actualisez cette caisse après la mise à jour du serveur local en "
                                            "version 0.4.0."));
}

// Brings the widgets in line with the lines, the chosen tab and the controller. It runs after
// changes made here and at each changed signal, so it must be harmless to repeat.
void ManualInvoiceScreen::rebuild() {
    if (_closed || !_controller) {
        return;
    }
    const StoreController& c = *_controller;
    const bool allowed = c.can(QStringLiteral("sales.record"));
    _denied->setVisible(!allowed);
    _content->setVisible(allowed);
    (_historyShown ? _historyChip : _newChip)->setChecked(true);
    _tabs->setCurrentWidget(_historyShown ? _historyTab : static_cast<QWidget*>(_formScroll));

    for (std::size_t i = 0; i < _lines.size(); ++i) {
        refreshLine(*_lines[i], int(i));
    }
    updateAmounts();
    updateEnabled();
    // Comes after updateEnabled(), which may replace the identifiers fields and so change the
    // widgets to be put in order.
    orderTabs();

    keepForm();

    const bool hasStore = c.localStore() != nullptr;
    const std::uint64_t journal = hasStore ? c.journalSerial() : 0;
    // The list is made anew when the journal was replaced or a local store came or went. hasStore
    // is compared as well, because a missing store and a serial of 0 give the same journal value.
    if (_history == nullptr || journal != _historyJournal || hasStore != _historyHasStore) {
        replaceHistory();
    } else {
        // Without a store the list has no loader and must be handed its items again.
        if (!hasStore) {
            _history->setItems(c.recentManualInvoices());
        }
        _history->setRevision(c.documentRevision());
    }
}

void ManualInvoiceScreen::orderTabs() {
    // The lines are made after the payment card, and a line's catalogue choice and identifiers are rebuilt
    // after its other fields: Tab would otherwise reach the payment straight from the customer.
    std::vector<const void*> parts;
    // The addresses serve to tell whether a widget was added, moved or replaced since the last
    // call; _tabParts is compared and not dereferenced. With the same widgets in the same order
    // there is nothing to do.
    for (const auto& line : _lines) {
        parts.insert(parts.end(), {line->card, line->picker, line->identifiers});
    }
    if (parts == _tabParts) {
        return;
    }
    _tabParts = std::move(parts);
    std::vector<QWidget*> blocks{_newChip, _historyChip, _customer};
    for (const auto& line : _lines) {
        blocks.insert(blocks.end(), {line->remove, line->outsideStock, line->pickerSlot, line->name,
                                     line->identifiersSlot, line->quantity, line->price, line->card});
    }
    blocks.insert(blocks.end(), {_addLine, _paymentBox, _received, _issue, _formScroll->widget()});
    orderTabStops(blocks);
}

// position counts from 0 and the texts from 1, so the first line is shown as article 1. The number
// in the object names stays what it was when lines are removed.
void ManualInvoiceScreen::refreshLine(InvoiceLine& line, int position) {
    setTextIfChanged(line.header, AppStrings::format("Article {0}", {position + 1}));
    const QString tip = AppStrings::format("Supprimer la ligne {0}", {position + 1});
    if (line.remove->toolTip() != tip) {
        line.remove->setToolTip(plainToolTip(tip));
    }
    // The cards follow the list's order.
    if (_linesColumn->indexOf(line.card) != position) {
        _linesColumn->removeWidget(line.card);
        _linesColumn->insertWidget(position, line.card);
    }
    setTextIfChanged(line.outsideHelp, line.freeText ? t("Saisissez le nom de cet article manuellement.")
                                                     : t("Sélectionnez un article du catalogue de la "
                                                         "boutique."));
    setTextIfChanged(line.nameHelp, line.freeText ? t("Nom de l’article hors stock, saisi librement.")
                                                  : t("Nom repris du catalogue. Aucun stock ne sera "
                                                      "déduit par cette facture."));
}

void ManualInvoiceScreen::replaceHistory() {
    const StoreController& c = *_controller;
    const bool hasStore = c.localStore() != nullptr;
    // Remembered so that rebuild() can tell when the list no longer matches the store.
    _historyHasStore = hasStore;
    _historyJournal = hasStore ? c.journalSerial() : 0;
    DocumentHistoryList::Options options;
    options.revision = c.documentRevision();
    options.emptyText = QString::fromUtf8(TLR_TR("Aucune facture manuelle enregistrée sur cette caisse."));
    options.insets = QMargins(24, 12, 24, 76);
    if (hasStore) {
        // A weak pointer, so that the list does not keep a replaced journal alive between two
        // pages. invoicesPage() locks it for the time of a read.
        options.loader = [journal = std::weak_ptr<LocalStore>(c.localStore())](std::any cursor) {
            return invoicesPage(journal, std::move(cursor));
        };
    } else {
        options.items = c.recentManualInvoices();
    }
    auto* next = new DocumentHistoryList(new DocumentHistoryTile(*_controller, true), std::move(options), _historyTab);
    next->setObjectName(QStringLiteral("invoice-history"));
    if (_history != nullptr) {
        // A new journal starts a fresh list; the old one goes once its handlers have returned.
        delete _historyColumn->replaceWidget(_history, next);
        // replaceWidget() hands back the old layout item, which is deleted above. That does not
        // delete the widget, so it is hidden and released here.
        _history->hide();
        _history->deleteLater();
    } else {
        _historyColumn->addWidget(next, 1);
    }
    _history = next;
    _history->setRevision(c.documentRevision());
}

// Goes through the whole form instead of stopping at the first error, so that the cashier sees
// what is wrong in one go. It also clears the errors of fields that have been put right.
bool ManualInvoiceScreen::validate() {
    bool valid = _customer->validate();
    for (const auto& line : _lines) {
        if (!line->freeText && line->picker && !line->picker->validate()) {
            valid = false;
        }
        const bool blank = trimmedText(line->name->text()).isEmpty();
        showError(line->nameError, blank ? std::optional<QString>(QString::fromUtf8(kNameMessage)) : std::nullopt);
        valid = valid && !blank;
        // This validate() has the opposite sense to the picker's: here a result that tests true
        // means an error, there it means that the choice is sound.
        if (line->identifiers && line->identifiers->validate()) {
            valid = false;
        }
        // The text is parsed for the exception alone, whose message becomes the error shown under
        // the field.
        std::optional<QString> quantityError;
        try {
            (void)Quantity::parse(toUtf8(line->quantity->text()));
        } catch (const DomainError& e) {
            quantityError = toQString(e.message());
        }
        showError(line->quantityError, quantityError);
        valid = valid && !quantityError;
        const bool price = readTypedAmount(line->price->text(), 1, kMaxAmountXof).has_value();
        showError(line->priceError, price ? std::nullopt : std::optional<QString>(QString::fromUtf8(kPriceMessage)));
        valid = valid && price;
    }
    // With another payment, text left in the received field is not used and must not block the
    // invoice.
    if (_payment == QStringLiteral("cash")) {
        const bool received =
            blankAmountText(_received->text()) || readTypedAmount(_received->text(), 0, kMaxAmountXof).has_value();
        showError(_receivedError,
                  received ? std::nullopt : std::optional<QString>(QString::fromUtf8(kReceivedMessage)));
        valid = valid && received;
    }
    return valid;
}

void ManualInvoiceScreen::keepForm() {
    // While the form is being restored, the fields filled one by one would overwrite the draft
    // with a half-filled form. While saving, the draft has been cleared on purpose and must not
    // come back.
    if (_closed || _saving || _restoring || !_controller) {
        return;
    }
    nlohmann::json lines = nlohmann::json::array();
    // Tells whether the form differs from a fresh one: unpaid, no customer, and a single free text
    // line with quantity 1 and the rest empty. Changing that quantity to 2 is enough to count as
    // typed.
    bool typed = !_customerName->text().isEmpty() || !_customerPhone->text().isEmpty() ||
                 !_received->text().isEmpty() || _payment != QStringLiteral("unpaid") || _lines.size() > 1;
    for (const auto& line : _lines) {
        nlohmann::json kept = {{"number", line->number},
                               {"free_text", line->freeText},
                               {"variant_id", line->variantId ? nlohmann::json(toUtf8(*line->variantId)) : nullptr},
                               {"unit_identifiers", line->unitIdentifiers},
                               {"name", toUtf8(line->name->text())},
                               {"quantity", toUtf8(line->quantity->text())},
                               {"price", toUtf8(line->price->text())}};
        typed = typed || !line->freeText || !line->unitIdentifiers.empty() || !line->name->text().isEmpty() ||
                line->quantity->text() != QStringLiteral("1") || !line->price->text().isEmpty();
        lines.push_back(std::move(kept));
    }
    // An empty text is what restoreForm() takes for no draft. If the history is open, the form is
    // stored even when untouched, so that the same tab comes back.
    if (!typed && !_historyShown) {
        _controller->keepShellText(keptFormKey(), QString());
        return;
    }
    // The fields are kept as typed, without parsing, so a half-written price returns just as it
    // was.
    const nlohmann::json form = {{"customer_name", toUtf8(_customerName->text())},
                                 {"customer_phone", toUtf8(_customerPhone->text())},
                                 {"received", toUtf8(_received->text())},
                                 {"payment", toUtf8(_payment)},
                                 {"history_shown", _historyShown},
                                 {"next_number", _nextNumber},
                                 {"lines", std::move(lines)}};
    _controller->keepShellText(keptFormKey(), toQString(form.dump()));
}

// Returns true when _lines has been filled from the draft. After false _lines is empty, and the
// constructor makes the first line.
bool ManualInvoiceScreen::restoreForm() {
    const QString stored = _controller ? _controller->keptShellText(keptFormKey()) : QString();
    if (stored.isEmpty()) {
        return false;
    }
    // Our own text, written above; anything unexpected in it starts an empty form rather than fail the page.
    const nlohmann::json form = nlohmann::json::parse(toUtf8(stored), nullptr, false);
    // With exceptions turned off, unreadable text parses to a discarded value, which is not an
    // object and so ends here as well.
    if (!form.is_object() || !form.contains("lines") || !form["lines"].is_array() || form["lines"].empty() ||
        form["lines"].size() > kMaxLines) {
        return false;
    }
    // Keeps keepForm() silent while the setText() calls below fire textChanged. It has to be reset
    // on both ways out, or later typing would not be kept.
    _restoring = true;
    try {
        for (const nlohmann::json& kept : form["lines"]) {
            // at() throws for a missing key and get() for a wrong type; the handler below catches
            // both.
            auto line = makeLine(kept.at("number").get<int>());
            line->freeText = kept.at("free_text").get<bool>();
            if (kept.at("variant_id").is_string()) {
                line->variantId = toQString(kept.at("variant_id").get<std::string>());
            }
            line->unitIdentifiers = kept.at("unit_identifiers").get<std::vector<std::string>>();
            line->name->setText(toQString(kept.at("name").get<std::string>()));
            line->quantity->setText(toQString(kept.at("quantity").get<std::string>()));
            line->price->setText(toQString(kept.at("price").get<std::string>()));
            {
                const QSignalBlocker block(line->outsideStock);
                line->outsideStock->setChecked(line->freeText);
            }
            // makeLine() has already built both, but before the stored choice and identifiers were
            // known.
            buildPicker(*line);
            buildIdentifiers(*line);
            _lines.push_back(std::move(line));
        }
        _nextNumber = std::max(_nextNumber, form.at("next_number").get<int>());
        _customerName->setText(toQString(form.at("customer_name").get<std::string>()));
        _customerPhone->setText(toQString(form.at("customer_phone").get<std::string>()));
        _received->setText(toQString(form.at("received").get<std::string>()));
        const QString payment = toQString(form.at("payment").get<std::string>());
        // An unknown code is passed over and _payment keeps its initial value.
        if (_paymentBox->findData(payment) >= 0) {
            _payment = payment;
        }
        _historyShown = form.at("history_shown").get<bool>();
    } catch (const std::exception&) {
        for (const auto& line : _lines) {
            line->card->hide();
            line->card->deleteLater();
        }
        _lines.clear();
        _restoring = false;
        return false;
    }
    _restoring = false;
    return true;
}

void ManualInvoiceScreen::resetForm() {
    // The lines typed so far go once this turn of the event loop is over; one new line takes their place.
    std::vector<std::unique_ptr<InvoiceLine>> aside = std::move(_lines);
    _lines.clear();
    for (const auto& line : aside) {
        line->card->hide();
        line->card->deleteLater();
    }
    // The new line gets a number of its own, so a signal from an old card still waiting to be
    // deleted finds no line.
    _lines.push_back(makeLine());
    _customerName->clear();
    _customerPhone->clear();
    _received->clear();
    _payment = QStringLiteral("unpaid");
    updatePayment();
    rebuild();
}

// Hands over a QPointer instead of this, since the page may be destroyed before the recording
// ends.
QCoro::Task<> ManualInvoiceScreen::issue() {
    return issueOf(QPointer<ManualInvoiceScreen>(this));
}

QCoro::Task<> ManualInvoiceScreen::issueOf(QPointer<ManualInvoiceScreen> self) {
    // _saving also stops a second click from recording the same invoice twice.
    if (!self || self->_closed || self->_saving || !self->_controller) {
        co_return;
    }
    // Taken before the await and used after it, when self may be null. The controller has to
    // outlive the recording.
    StoreController* controller = self->_controller.data();
    // The main window outlives this page: the receipt opens there even when the page goes away while the
    // invoice is recorded (a lost server or an ended session replaces the shell during the action), so that
    // the cashier never takes a recorded invoice for a lost one and types it again.
    const QPointer<QWidget> host(self->window());
    // Shares ownership, so the dialogs are still there for the receipt if the page is gone.
    const std::shared_ptr<SaleDialogs> dialogs = self->_dialogs;

    // Copies of what the recording needs, so that it reads nothing from the page's widgets once it
    // has begun.
    struct Request {
        StoreController* controller;
        QString name, phone, payment;
        nlohmann::json lines;
        std::int64_t tendered;
    };
    std::unique_ptr<Request> request;
    try {
        ManualInvoiceScreen& screen = *self;
        // Nothing has changed at this point except the errors shown, so the cashier can correct
        // the form and try again.
        if (!screen.validate()) {
            co_return;
        }
        nlohmann::json lines = nlohmann::json::array();
        for (const auto& line : screen._lines) {
            lines.push_back(line->value());
        }
        request = std::make_unique<Request>(Request{controller, trimmedText(screen._customerName->text()),
                                                    trimmedText(screen._customerPhone->text()), screen._payment,
                                                    std::move(lines), screen.tenderedAmount()});
    } catch (const std::exception& e) {
        // Validation said the lines were sound; a line that still fails is reported, nothing is recorded.
        if (self) {
            self->_receivedError->setText(friendlyError(e));
            self->_receivedError->show();
        }
        co_return;
    }
    // Set before rebuild(), which then disables the fields, and before the draft is cleared, so
    // that keepForm() cannot write it back.
    self->_saving = true;
    self->rebuild();
    // While the invoice is recorded nothing of it is kept: a page made meanwhile (a frame rebuilt during the
    // action) must not offer the same invoice again once it is recorded.
    controller->keepShellText(keptFormKey(), QString());

    // The operation holds only a plain pointer: the request lives in this frame, which outlives the action.
    const Request* r = request.get();
    auto operation = [r]() -> QCoro::Task<nlohmann::json> {
        return r->controller->recordManualInvoice(r->name, r->lines, r->payment, r->phone, r->tendered);
    };
    // operation is a named local and not a temporary: a lambda coroutine reads its captures from
    // the lambda object, which here lives in this frame until the recording is over.
    auto recording = controller->action(operation);
    // The rest of the issue belongs to no page: the receipt is shown even when the page went meanwhile, and
    // the page is updated only when it is still there.
    std::optional<nlohmann::json> invoice = co_await unowned(std::move(recording));
    if (self && !self->_closed) {
        // Must be false before the calls below. rebuild() enables the fields by it, and keepForm()
        // stores nothing while it is set, so a refused invoice would be left without a draft.
        self->_saving = false;
        if (invoice) {
            self->resetForm();
        } else {
            // Refused or failed: the controller's error says why, the form keeps what was typed.
            self->rebuild();
        }
        self->keepForm();
    }
    if (!invoice) {
        co_return;
    }
    // The invoice is recorded: its receipt is shown whatever happened to the page meanwhile.
    QString shop;
    // A profile that cannot be read does not hold back the receipt. Whichever of the two calls
    // fails, the shop gets the default name and platform stays empty.
    std::optional<nlohmann::json> platform;
    try {
        shop = controller->shopName();
        platform = controller->platformShop();
    } catch (const std::exception&) {
        shop = AppStrings::text("Ma boutique");
    }
    // host is null if the window has gone as well. The invoice is moved out here and must not be
    // used afterwards.
    dialogs->showReceipt(host, std::move(*invoice), shop, platform, controller->groceryPaperWidth());
}

} // namespace tlr
