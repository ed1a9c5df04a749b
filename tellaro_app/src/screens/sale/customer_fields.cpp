/*
 * Lets a sale take or look up a customer, and shows the customer directory with each one's
 * documents. CustomerListModel runs the query on a shared CustomerSearchIndex and keeps only
 * positions into it; the picker and the page both list it through delegates that read records
 * straight from the model. CustomerFields checks a name and a phone, and fills them from the
 * picker's signal. On CustomersScreen a change of the controller, the query or the selection goes
 * through rebuild, which updates the index first, then the selection mark, then the detail pane,
 * where CustomerHistory loads documents page by page.
 */
#include "tellaro_app/screens/sale/customer_fields.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/customer_search_index.h"
#include "tellaro_controller/store_controller.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/lifetime.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/local_store.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>

#include <algorithm>
#include <any>
#include <memory>

namespace tlr {

// ---- Picker ----

namespace {

// The offsets in paint add up to this height: the name runs from 7 to 29 and the detail from 29 to
// 49, which leaves 7 pixels free above and below in 56.
constexpr int kPickerRowHeight = 56;

// Only an integer counts: 3 gives 3, while 3.5, the string "3", a missing member or a record that
// is no object give 0.
std::int64_t purchasesOf(const nlohmann::json& customer) {
    if (!customer.is_object()) {
        return 0;
    }
    const auto it = customer.find("purchases");
    return it != customer.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// One customer of the picker: a person icon, the name, and under it the phone (or "Sans téléphone") and the
// number of purchases. Painted for the rows on screen only.
class PickerRow final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height must not depend on the record, because the picker's list turns on uniform item
    // sizes and then applies one hint to all rows.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), kPickerRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = qobject_cast<const CustomerListModel*>(index.model());
        // The delegate bypasses data() and takes the whole record, since a row needs several
        // members. Another model type or a row out of range gives null, and nothing is painted.
        const nlohmann::json* customer = model != nullptr ? model->shownAt(index.row()) : nullptr;
        if (customer == nullptr) {
            return;
        }
        try {
            const CorvelTheme& theme = currentTheme();
            painter->save();
            const QRect row = option.rect;
            const bool hovered = option.state & QStyle::State_MouseOver;
            const bool current = option.state & QStyle::State_HasFocus;
            if (hovered || current) {
                painter->fillRect(row, theme.surfaceContainerHigh);
            }
            if (current) {
                painter->setPen(QPen(theme.primary, 2));
                // A pen 2 wide covers 1 pixel on both sides of its path, so the frame is drawn 1
                // pixel inside the row to stay within it.
                painter->drawRect(QRectF(row).adjusted(1, 1, -1, -1));
            }
            const Qt::LayoutDirection direction = option.direction;
            // Positions are worked out for left to right, then mirrored inside the row for right
            // to left. In a row spanning x 0 to 299, the icon at 12 to 33 moves to 266 to 287.
            const auto place = [&](const QRect& logical) {
                return QStyle::visualRect(direction, row, logical);
            };
            const QRect icon(row.left() + 12, row.top() + (row.height() - 22) / 2, 22, 22);
            appIcon(AppIcon::person, theme.onSurfaceVariant, 22).paint(painter, place(icon));
            const int left = icon.right() + 14;
            // QRect::right() is the last pixel inside, so in a row from 0 to 299 the icon ends at
            // 33, the text starts at 47 and gets 299 - 12 - 47 = 240. The floor of 0 covers a row
            // too narrow for any text.
            const int width = std::max(0, row.right() - 12 - left);
            const Qt::Alignment align =
                Qt::AlignVCenter | (direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
            const QFont nameFont = corvelFont(15, QFont::DemiBold);
            const QFont detailFont = corvelFont(13, QFont::Normal);
            painter->setFont(nameFont);
            painter->setPen(theme.onSurface);
            painter->drawText(
                place(QRect(left, row.top() + 7, width, 22)), int(align),
                QFontMetrics(nameFont).elidedText(toQString(textMember(*customer, "name")), Qt::ElideRight, width));
            painter->setFont(detailFont);
            painter->setPen(theme.onSurfaceVariant);
            painter->drawText(
                place(QRect(left, row.top() + 29, width, 20)), int(align),
                QFontMetrics(detailFont).elidedText(CustomerPicker::detailOf(*customer), Qt::ElideRight, width));
            painter->restore();
        } catch (const std::exception&) {
            // A record that cannot be drawn leaves its row empty rather than reach Qt's paint loop.
        }
    }
};

// ↓ in a list's search field steps into the list, onto its first row when none is current.
bool stepIntoList(QObject* watched, QEvent* event, const QWidget* search, QAbstractItemView* list, bool hasRows) {
    // The type is tested before the cast, because only a key event is a QKeyEvent. hasRows keeps
    // an empty list from taking the focus and from being asked for a first row it lacks.
    if (watched != search || event->type() != QEvent::KeyPress ||
        static_cast<QKeyEvent*>(event)->key() != Qt::Key_Down || !hasRows) {
        return false;
    }
    list->setFocus();
    // A current row left from an earlier visit is kept, so the user resumes where they were.
    if (!list->currentIndex().isValid()) {
        list->setCurrentIndex(list->model()->index(0, 0));
    }
    // True marks the key as handled, so the search field does not receive it as well.
    return true;
}

} // namespace

// Before translation, a customer with no phone and 3 purchases gives "Sans téléphone · 3
// achat(s)". The card's detailOf differs: it drops the phone part altogether.
QString CustomerPicker::detailOf(const nlohmann::json& customer) {
    const std::string phone = textMember(customer, "phone");
    return AppStrings::format("{0} · {1} achat(s)",
                              {phone.empty() ? AppStrings::text("Sans téléphone") : AppStrings::ltr(toQString(phone)),
                               QString::number(purchasesOf(customer))});
}

// For a caller that has plain records and no index: one is built here and handed to the other
// constructor.
CustomerPicker::CustomerPicker(const std::vector<nlohmann::json>& customers, QWidget* parent)
    : CustomerPicker(std::make_shared<const CustomerSearchIndex>(customers), parent) {}

// Takes a shared index, so opening the picker does not index the directory again. The model gets
// its rows before any signal is connected, which is why refill is called by hand at the end.
CustomerPicker::CustomerPicker(std::shared_ptr<const CustomerSearchIndex> customers, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("customerPicker"));
    setWindowTitle(AppStrings::text("Retrouver un client"));
    resize(580, 460);
    auto* layout = new QVBoxLayout(this);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("customerPickerSearch"));
    _search->setPlaceholderText(AppStrings::text("Nom ou numéro de téléphone"));
    _search->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant, 18), QLineEdit::LeadingPosition);
    layout->addWidget(_search);
    layout->addSpacing(14);
    _stack = new QStackedWidget(this);
    _model = new CustomerListModel(this);
    _model->setIndex(std::move(customers));
    _list = new QListView(_stack);
    _list->setObjectName(QStringLiteral("customerPickerList"));
    _list->setModel(_model);
    _list->setItemDelegate(new PickerRow(_list));
    // One height for every row: a directory of thousands is laid out without measuring each.
    _list->setUniformItemSizes(true);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A click or an activation is itself the choice, so nothing stays selected. The keyboard moves
    // the current row, which PickerRow marks with a frame.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setMouseTracking(true);
    auto* none = new QLabel(AppStrings::text("Aucun client correspondant aux achats enregistrés."), _stack);
    none->setObjectName(QStringLiteral("customerPickerEmpty"));
    none->setTextFormat(Qt::PlainText);
    none->setAlignment(Qt::AlignCenter);
    none->setWordWrap(true);
    // The order of these two calls matters: refill reaches the message as widget(1).
    _stack->addWidget(_list);
    _stack->addWidget(none);
    layout->addWidget(_stack, 1);
    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(AppStrings::text("Fermer"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("customerPickerClose"));
    // In a dialog, Enter can press an auto-default button. With this off, Enter in the search line
    // does not close the picker.
    close->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The model is filtered first, because refill chooses the page from its row count.
        _model->setQuery(text);
        refill();
    });
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) { choose(index.row()); });
    connect(_list, &QListView::activated, this, [this](const QModelIndex& index) { choose(index.row()); });
    // Down leaves the search for the first customer; Enter there picks it.
    _search->installEventFilter(this);
    refill();
    _search->setFocus();
}

// Copies the records in the order of the rows. The loop stays below shownCount, so shownAt cannot
// return null here.
std::vector<nlohmann::json> CustomerPicker::shown() const {
    std::vector<nlohmann::json> records;
    records.reserve(std::size_t(_model->shownCount()));
    for (int row = 0; row < _model->shownCount(); ++row) {
        records.push_back(*_model->shownAt(row));
    }
    return records;
}

bool CustomerPicker::eventFilter(QObject* watched, QEvent* event) {
    if (stepIntoList(watched, event, _search, _list, _model->shownCount() > 0)) {
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// The rows themselves are the model's affair; this only switches between the list and the message,
// so it has to follow each change of the query.
void CustomerPicker::refill() {
    QWidget* shown = _model->shownCount() == 0 ? _stack->widget(1) : static_cast<QWidget*>(_list);
    if (_stack->currentWidget() != shown) {
        _stack->setCurrentWidget(shown);
    }
}

void CustomerPicker::choose(int row) {
    const nlohmann::json* customer = _model->shownAt(row);
    if (customer == nullptr) {
        return;
    }
    // shownAt points into the index held by the model. The copy does not depend on that index
    // while the receivers of the signal run.
    const nlohmann::json record = *customer;
    // Sent before accept, while the dialog is still open: pick sets WA_DeleteOnClose, so closing
    // also leads to the dialog's deletion.
    Q_EMIT chosen(record);
    accept();
}

// ---- Fields ----

CustomerFields::CustomerFields(StoreController& controller, QLineEdit* name, QLineEdit* phone, const QString& keyPrefix,
                               bool compact, bool nameRequired, std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent), _controller(controller), _name(name), _phone(phone), _compact(compact),
      _nameRequired(nameRequired), _onChanged(std::move(onChanged)) {
    // Object names derive from the prefix: "sale" gives "sale-customer-name" for the field,
    // "sale-customer-name-label" for its caption and "sale-customer-name-error" for its error
    // line. Two instances in one window need different prefixes to be told apart by name.
    setObjectName(keyPrefix + QStringLiteral("-customer-fields"));
    name->setObjectName(keyPrefix + QStringLiteral("-customer-name"));
    phone->setObjectName(keyPrefix + QStringLiteral("-customer-phone"));
    name->setMaxLength(160);
    phone->setMaxLength(40);
    phone->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    // A phone number reads left to right, even on a screen laid out the other way.
    phone->setLayoutDirection(Qt::LeftToRight);
    const QColor iconColor = currentTheme().onSurfaceVariant;
    if (!compact) {
        name->addAction(appIcon(AppIcon::person, iconColor), QLineEdit::LeadingPosition);
        phone->addAction(appIcon(AppIcon::phone, iconColor), QLineEdit::LeadingPosition);
    }
    _searchButton = new QToolButton(this);
    _searchButton->setObjectName(keyPrefix + QStringLiteral("-customer-search"));
    _searchButton->setIcon(appIcon(AppIcon::personSearch, currentTheme().primary));
    _searchButton->setIconSize(QSize(20, 20));
    _searchButton->setToolTip(AppStrings::text("Rechercher un client existant"));
    _searchButton->setAccessibleName(AppStrings::text("Rechercher un client existant"));
    QBoxLayout* layout =
        compact ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : static_cast<QBoxLayout*>(new QVBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(compact ? 8 : 12);
    // Both calls also set the label pointers passed by reference, so they must come before
    // _nameLabel is measured below and before updateLabels writes to the labels. In the compact
    // row, name and phone share the spare width 5 to 4.
    layout->addWidget(decoration(name, keyPrefix + QStringLiteral("-customer-name"), _nameLabel, _nameError),
                      compact ? 5 : 0);
    layout->addWidget(decoration(phone, keyPrefix + QStringLiteral("-customer-phone"), _phoneLabel, _phoneError),
                      compact ? 4 : 0);
    if (compact) {
        // In line with the fields, under the captions' row.
        auto* column = new QVBoxLayout;
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addSpacing(_nameLabel->sizeHint().height());
        column->addWidget(_searchButton);
        column->addStretch(1);
        layout->addLayout(column);
    } else {
        _searchButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _searchButton->setText(AppStrings::text("Rechercher un client existant"));
        layout->addWidget(_searchButton, 0, Qt::AlignLeading);
    }
    // textEdited comes only from the user's own changes, so text set by the program, as in pick,
    // does not mark the field as touched.
    connect(name, &QLineEdit::textEdited, this, [this] {
        _nameTouched = true;
        showErrors();
        // The callback is optional, and calling an empty std::function throws.
        if (_onChanged) {
            _onChanged();
        }
    });
    connect(phone, &QLineEdit::textEdited, this, [this] {
        _phoneTouched = true;
        showErrors();
        if (_onChanged) {
            _onChanged();
        }
    });
    for (QLineEdit* field : {name, phone}) {
        // A French name stands at the start edge of an Arabic screen, like the Arabic texts around it.
        field->setAlignment(startEdge() | Qt::AlignVCenter);
        // Emptied by the screen (a sale recorded): the next customer starts without an error shown.
        connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (text.isEmpty() && !_validating) {
                _nameTouched = _phoneTouched = false;
                showErrors();
            }
        });
    }
    connect(_searchButton, &QToolButton::clicked, this, [this] { pick(); });
    updateLabels();
    showErrors();
}

// Stacks caption, field and error line in a box. The two labels are handed back through the
// references, and adding the field to the box's layout makes the box its parent, so the field is
// then destroyed with it.
QWidget* CustomerFields::decoration(QLineEdit* field, const QString& key, QLabel*& label, QLabel*& error) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    label = new QLabel(box);
    label->setObjectName(key + QStringLiteral("-label"));
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(field);
    QFont small = label->font();
    small.setPixelSize(12);
    label->setFont(small);
    error = new QLabel(box);
    error->setObjectName(key + QStringLiteral("-error"));
    error->setTextFormat(Qt::PlainText);
    // Wrapping lets a long message take several lines, which would make the compact row taller, so
    // only the vertical layout allows it.
    error->setWordWrap(!_compact);
    error->setFont(small);
    QPalette palette = error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    error->setPalette(palette);
    // The error's line is kept while there is none: one that appears moves nothing around it.
    QSizePolicy keep = error->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    error->setSizePolicy(keep);
    error->setText(QStringLiteral(" "));
    column->addWidget(label);
    column->addWidget(field);
    column->addWidget(error);
    return box;
}

// The rule is the contract's own: its function throws a DomainError when it refuses the text, its
// result is dropped, and the message becomes the error. The touched flags play no part, so
// validate can ask about a field nobody typed in. A missing field has no error.
std::optional<QString> CustomerFields::nameError() const {
    if (!_name) {
        return std::nullopt;
    }
    try {
        const nlohmann::json value = toUtf8(_name->text());
        if (_nameRequired) {
            (void)requiredCustomerName(value);
        } else {
            (void)customerName(value);
        }
    } catch (const DomainError& error) {
        return AppStrings::text(QString::fromUtf8(error.message()));
    }
    return std::nullopt;
}

// Works like nameError, but with one rule whatever _nameRequired says.
std::optional<QString> CustomerFields::phoneError() const {
    if (!_phone) {
        return std::nullopt;
    }
    try {
        (void)customerPhone(nlohmann::json(toUtf8(_phone->text())));
    } catch (const DomainError& error) {
        return AppStrings::text(QString::fromUtf8(error.message()));
    }
    return std::nullopt;
}

// Marks both fields as touched first, so that showErrors also reports on a field the user never
// entered. The answer is worked out afresh by the two error functions, not read from the labels.
bool CustomerFields::validate() {
    _validating = true;
    _nameTouched = _phoneTouched = true;
    showErrors();
    _validating = false;
    return !nameError() && !phoneError();
}

// Texts are written once in code, so a language change has to write them again. updateLabels
// covers the captions, the accessible names and, through showErrors, the messages on screen. The
// compact button shows only its icon and gets no text.
void CustomerFields::retranslate() {
    _searchButton->setToolTip(AppStrings::text("Rechercher un client existant"));
    _searchButton->setAccessibleName(AppStrings::text("Rechercher un client existant"));
    if (!_compact) {
        _searchButton->setText(AppStrings::text("Rechercher un client existant"));
    }
    updateLabels();
}

// Leaves the text of the fields alone: with both flags off, showErrors is given no error for
// either. The next edit by the user turns that field's check on again.
void CustomerFields::clearMessages() {
    _nameTouched = _phoneTouched = false;
    showErrors();
}

// Only a touched field shows its error, so a form just opened shows none, whatever the fields
// hold.
void CustomerFields::showErrors() {
    const auto show = [](QLabel* label, const std::optional<QString>& error) {
        label->setText(error.value_or(QStringLiteral(" ")));
        label->setVisible(error.has_value());
    };
    show(_nameError, _nameTouched ? nameError() : std::nullopt);
    show(_phoneError, _phoneTouched ? phoneError() : std::nullopt);
}

void CustomerFields::setEnabledFields(bool enabled) {
    if (_name) {
        _name->setEnabled(enabled);
    }
    if (_phone) {
        _phone->setEnabled(enabled);
    }
    _searchButton->setEnabled(enabled);
}

// The flag picks the rule in nameError and, in the compact layout, the star on the caption.
// updateLabels ends in showErrors, so a touched name is judged again at once, without further
// typing.
void CustomerFields::setNameRequired(bool required) {
    _nameRequired = required;
    updateLabels();
}

// The accessible names are copied from the captions, so a screen reader announces what is on
// screen. The closing showErrors makes this the one call needed after a new language or a new
// required flag.
void CustomerFields::updateLabels() {
    _nameLabel->setText(!_compact       ? AppStrings::text("Nom du client (obligatoire)")
                        : _nameRequired ? AppStrings::text("Nom du client *")
                                        : AppStrings::text("Nom du client"));
    _phoneLabel->setText(_compact ? AppStrings::text("Téléphone")
                                  : AppStrings::text("Téléphone du client (facultatif)"));
    if (_name) {
        _name->setAccessibleName(_nameLabel->text());
    }
    if (_phone) {
        _phone->setAccessibleName(_phoneLabel->text());
    }
    showErrors();
}

// A second press while the picker is open brings it forward instead of opening another.
void CustomerFields::pick() {
    if (_picker) {
        _picker->raise();
        return;
    }
    // Opened without a nested event loop: the choice arrives through the signal, after which the fields are
    // written only if they still exist.
    _picker = new CustomerPicker(_controller.customerSearchIndex(), window());
    _picker->setAttribute(Qt::WA_DeleteOnClose);
    connect(_picker, &CustomerPicker::chosen, this, [this](const nlohmann::json& customer) {
        if (!_name || !_phone) {
            return;
        }
        // setText emits textChanged but not textEdited, so the handlers for typing do not run and
        // _onChanged is called here, once both fields are filled.
        _name->setText(toQString(textMember(customer, "name")));
        _phone->setText(toQString(textMember(customer, "phone")));
        if (_onChanged) {
            _onChanged();
        }
    });
    _picker->open();
}

// ---- Directory ----

namespace {

// Follows the rule of purchasesOf for a member named by the caller, so a missing amount is shown
// as 0.
std::int64_t integerMember(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) {
        return 0;
    }
    const auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The gap is left above and below a card, so one row is 64 + 2 * 4 = 72 high. kCardSide is the
// inner margin before the icon and after the chevron.
constexpr int kCardGap = 4;
constexpr int kCardSide = 14;
constexpr int kCardHeight = 64;

// The list of customers, with room left under its last card for the floating tools.
class CustomerListView final : public QListView {
public:
    explicit CustomerListView(QWidget* parent) : QListView(parent) { setViewportMargins(0, 0, 0, 74); }
};

} // namespace

// Starts on an empty index, not a null one, so the other methods use _index without a test.
// setIndex keeps this rule.
CustomerListModel::CustomerListModel(QObject* parent)
    : QAbstractListModel(parent), _index(std::make_shared<const CustomerSearchIndex>()) {}

// Indexes are compared by address, not by content: being handed the same one again returns false,
// with no search and no signal. Null is replaced by a new empty index. True means that the index
// was replaced, even if the rows look the same.
bool CustomerListModel::setIndex(std::shared_ptr<const CustomerSearchIndex> index) {
    if (!index) {
        index = std::make_shared<const CustomerSearchIndex>();
    }
    if (index == _index) {
        return false;
    }
    _index = std::move(index);
    // The old positions mean nothing in the new index, so the query in force is run again on it
    // before a row is read.
    std::vector<int> shown = _index->search(_query);
    if (shown.size() == _shown.size()) {
        // Same number of rows: repaint them in place, so that the scroll position and the current row stay.
        _shown = std::move(shown);
        if (!_shown.empty()) {
            // The parameter hides the method of the same name, hence this->. With no rows there
            // would be no first and last index to report.
            Q_EMIT dataChanged(this->index(0), this->index(rowCount() - 1));
        }
    } else {
        // Qt requires the rows to change between these two calls. The view then forgets its
        // current row, which is why the branch above avoids a reset.
        beginResetModel();
        _shown = std::move(shown);
        endResetModel();
    }
    return true;
}

void CustomerListModel::setQuery(const QString& query) {
    if (query == _query) {
        return;
    }
    _query = query;
    std::vector<int> shown = _index->search(_query);
    // When the new text finds the same positions in the same order, no reset is sent and the view
    // keeps its place. For example, "dup" after "du" may match the same two customers.
    if (shown == _shown) {
        return;
    }
    beginResetModel();
    _shown = std::move(shown);
    endResetModel();
}

// The key is kept even when no shown row has it; SelectedRole then marks nothing until such a row
// appears.
void CustomerListModel::setSelectedKey(const std::optional<std::string>& key) {
    if (key == _selected) {
        return;
    }
    const std::optional<std::string> before = _selected;
    _selected = key;
    // At most two rows change their look: the one losing the mark and the one gaining it. A key
    // that the query has filtered out gives -1 and needs no repaint.
    for (const auto& changed : {before, key}) {
        if (changed) {
            const int row = rowOfKey(*changed);
            if (row >= 0) {
                Q_EMIT dataChanged(index(row), index(row), {SelectedRole});
            }
        }
    }
}

// A row leads to a position in _shown, and that position to the record: with _shown holding 4 and
// 9, row 1 is record 9 and row 2 gives null. The pointer belongs to the index held now, so use it
// before setIndex is called again.
const nlohmann::json* CustomerListModel::shownAt(int row) const {
    if (row < 0 || row >= static_cast<int>(_shown.size())) {
        return nullptr;
    }
    return &_index->record(static_cast<std::size_t>(_shown[static_cast<std::size_t>(row)]));
}

// Searches the shown rows, not the directory, so a customer hidden by the query gives -1. If two
// rows share a key, the first one wins.
int CustomerListModel::rowOfKey(const std::string& key) const {
    for (std::size_t row = 0; row < _shown.size(); ++row) {
        if (textMember(_index->record(static_cast<std::size_t>(_shown[row])), "key") == key) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// A valid parent asks for the children of a row, and a flat list has none.
int CustomerListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_shown.size());
}

// An invalid index has row -1, which shownAt turns into null and this into an empty value.
// CustomerCardDelegate asks here only for SelectedRole; the name serves the default display and
// screen readers.
QVariant CustomerListModel::data(const QModelIndex& index, int role) const {
    const nlohmann::json* customer = shownAt(index.row());
    if (customer == nullptr) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return toQString(textMember(*customer, "name"));
    case SelectedRole:
        return _selected.has_value() && textMember(*customer, "key") == *_selected;
    default:
        return {};
    }
}

// Joining a list of parts leaves no stray separator when the phone is missing: a customer with 2
// purchases and no phone starts with "2 achat(s)", followed by the total.
QString CustomerCardDelegate::detailOf(const nlohmann::json& customer) {
    QStringList parts;
    const std::string phone = textMember(customer, "phone");
    if (!phone.empty()) {
        parts << AppStrings::ltr(toQString(phone));
    }
    parts << AppStrings::format("{0} achat(s)", {integerMember(customer, "purchases")});
    parts << fcfa(integerMember(customer, "total_xof"));
    return parts.join(QStringLiteral(" · "));
}

// Includes the gaps that paint takes off again. The record is ignored, as uniform item sizes
// require.
QSize CustomerCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kCardHeight + 2 * kCardGap};
}

// Two states are told apart: the selected card, found by key in the model, is filled, and the
// current one, where the keyboard stands, gets a thicker border. Both can fall on the same card.
void CustomerCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const auto* model = qobject_cast<const CustomerListModel*>(index.model());
    const nlohmann::json* customer = model != nullptr ? model->shownAt(index.row()) : nullptr;
    if (customer == nullptr) {
        return;
    }
    try {
        const CorvelTheme& theme = currentTheme();
        const bool selected = index.data(CustomerListModel::SelectedRole).toBool();
        // The theme has no primary container: the selected card takes the primary colour itself.
        const QColor fill = selected ? theme.primary : theme.surface;
        const QColor text = selected ? theme.onPrimary : theme.onSurface;
        const QColor muted = selected ? theme.onPrimary : theme.onSurfaceVariant;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect card = option.rect.adjusted(0, kCardGap, 0, -kCardGap);
        const bool current = option.state & QStyle::State_HasFocus;
        painter->setPen(QPen(current ? theme.primaryStrong : theme.outlineVariant, current ? 2 : 1));
        painter->setBrush(fill);
        // Half a pixel puts a pen 1 wide on pixel centres; without it, antialiasing would spread
        // the border over two pixels.
        painter->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), theme.cardRadius, theme.cardRadius);
        const Qt::LayoutDirection direction = option.direction;
        const auto place = [&](const QRect& logical) {
            return QStyle::visualRect(direction, card, logical);
        };
        const QRect icon(card.left() + kCardSide, card.top() + (card.height() - 22) / 2, 22, 22);
        appIcon(AppIcon::person, muted, 22).paint(painter, place(icon));
        // Measured from the far edge: in a card spanning x 0 to 299 the chevron takes 271 to 284.
        // The text starts at 49, so its width below is 271 - 10 - 49 = 212.
        const QRect chevron(card.right() - kCardSide - 14, card.top() + (card.height() - 14) / 2, 14, 14);
        painter->setPen(QPen(muted, 2));
        const QRect c = place(chevron);
        // place moves the chevron's box to the other side but does not turn the drawing, so the
        // tip and the base are swapped here.
        const int tipX = direction == Qt::RightToLeft ? c.left() + 3 : c.right() - 3;
        const int baseX = direction == Qt::RightToLeft ? c.right() - 3 : c.left() + 3;
        painter->drawPolyline(
            QPolygon({QPoint(baseX, c.top()), QPoint(tipX, c.center().y()), QPoint(baseX, c.bottom())}));
        const int left = icon.right() + 14;
        const int width = std::max(0, chevron.left() - 10 - left);
        const Qt::Alignment align = Qt::AlignVCenter | (direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
        const QFont nameFont = corvelFont(15, QFont::DemiBold);
        const QFont detailFont = corvelFont(13, QFont::Normal);
        painter->setFont(nameFont);
        painter->setPen(text);
        painter->drawText(
            place(QRect(left, card.top() + 10, width, 22)), int(align),
            QFontMetrics(nameFont).elidedText(toQString(textMember(*customer, "name")), Qt::ElideRight, width));
        painter->setFont(detailFont);
        painter->setPen(muted);
        painter->drawText(place(QRect(left, card.top() + 32, width, 20)), int(align),
                          QFontMetrics(detailFont).elidedText(detailOf(*customer), Qt::ElideRight, width));
        painter->restore();
    } catch (const std::exception&) {
        // A record that cannot be drawn leaves its row empty rather than reach Qt's paint loop.
    }
}

// ---- One customer's history ----

namespace {

// The parameters are taken by value because a coroutine keeps its own copies of them; references
// could point to objects already gone when it resumes after co_await.
QCoro::Task<DocumentListPage> customerPage(std::weak_ptr<LocalStore> journal, std::string key, std::any cursor) {
    // The strong pointer stays in the coroutine's frame, so the store passed by reference to the
    // query lives until the page is read, even if its other owners let go of it meanwhile.
    const std::shared_ptr<LocalStore> store = journal.lock();
    if (!store) {
        // The journal was replaced: this list is about to be replaced too.
        co_return DocumentListPage();
    }
    std::optional<CustomerCursor> from;
    // An empty cursor asks for the first page. Any other must hold exactly a CustomerCursor, or
    // any_cast throws.
    if (cursor.has_value()) {
        from = std::any_cast<CustomerCursor>(cursor);
    }
    CustomerPage page = co_await unowned(DocumentHistory::customerDocumentsPage(*store, key, from));
    DocumentListPage out;
    out.items = std::move(page.items);
    if (page.next) {
        out.next = *page.next;
    }
    co_return out;
}

} // namespace

// Without a back function there is no back button, as in the wide layout, where the directory
// stays in view. The labels are created blank for showFigures to fill; refresh then finds no list
// yet and has replaceList add it at the end of the column.
CustomerHistory::CustomerHistory(StoreController& controller, nlohmann::json customer, std::function<void()> back,
                                 QWidget* parent)
    : QWidget(parent), _controller(&controller), _customer(std::move(customer)) {
    setObjectName(QStringLiteral("customer-history"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    if (back) {
        auto* button = new QToolButton(this);
        button->setObjectName(QStringLiteral("customer-back"));
        button->setText(backArrow());
        button->setToolTip(AppStrings::text("Retour"));
        button->setAccessibleName(AppStrings::text("Retour"));
        connect(button, &QToolButton::clicked, this, [back = std::move(back)] { back(); });
        head->addWidget(button);
    }
    _name = plainTextLabel(QString(), this, 22, QFont::DemiBold);
    _name->setObjectName(QStringLiteral("customer-history-name"));
    head->addWidget(_name, 1);
    _column->addLayout(head);
    _column->addSpacing(4);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(14);
    _phone = plainTextLabel(QString(), this, 13);
    _phone->setObjectName(QStringLiteral("customer-history-phone"));
    _phone->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _purchases = plainTextLabel(QString(), this, 13);
    _purchases->setObjectName(QStringLiteral("customer-history-purchases"));
    _total = plainTextLabel(QString(), this, 13);
    _total->setObjectName(QStringLiteral("customer-history-total"));
    _due = plainTextLabel(QString(), this, 13);
    _due->setObjectName(QStringLiteral("customer-history-due"));
    for (QLabel* label : {_phone, _purchases, _total, _due}) {
        label->setWordWrap(false);
        figures->addWidget(label);
    }
    figures->addStretch(1);
    _column->addLayout(figures);
    _column->addSpacing(14);
    auto* title = plainTextLabel(AppStrings::text("Factures et tickets"), this, 16, QFont::DemiBold);
    title->setObjectName(QStringLiteral("customer-history-title"));
    _column->addWidget(title);
    _column->addSpacing(6);
    showFigures();
    refresh();
}

// The whole record is compared, so a repeated call changes nothing. When only figures differ, the
// key is the same and the document list stays; another key needs a new list, because the loader
// has captured the old one.
void CustomerHistory::setCustomer(nlohmann::json customer) {
    if (customer == _customer) {
        return;
    }
    const bool sameKey = textMember(customer, "key") == textMember(_customer, "key");
    _customer = std::move(customer);
    showFigures();
    if (!sameKey) {
        replaceList();
    }
}

// A label is written only when its text differs, which spares needless layout work. A layout gives
// a hidden label no room, so without a phone the other figures close up.
void CustomerHistory::showFigures() {
    const auto set = [](QLabel* label, const QString& text) {
        if (label->text() != text) {
            label->setText(text);
        }
    };
    set(_name, toQString(textMember(_customer, "name")));
    const std::string phone = textMember(_customer, "phone");
    set(_phone, AppStrings::ltr(toQString(phone)));
    _phone->setVisible(!phone.empty());
    set(_purchases, AppStrings::format("{0} achat(s)", {integerMember(_customer, "purchases")}));
    set(_total, AppStrings::format("Total des achats · {0}", {fcfa(integerMember(_customer, "total_xof"))}));
    set(_due, AppStrings::format("Reste dû · {0}", {fcfa(integerMember(_customer, "balance_due_xof"))}));
}

// Chooses between a new list and a new revision. The loader ties a list to one store, so another
// journal serial, or a store that came or went, calls for replaceList.
void CustomerHistory::refresh() {
    if (!_controller) {
        return;
    }
    const StoreController& c = *_controller;
    const bool hasStore = c.localStore() != nullptr;
    const std::uint64_t journal = hasStore ? c.journalSerial() : 0;
    // The serial is taken as 0 without a store, so the presence of a store is compared too: one
    // whose serial is 0 would otherwise look like no change.
    if (_list == nullptr || journal != _listJournal || hasStore != _listHasStore) {
        replaceList();
        return;
    }
    _list->setRevision(c.documentRevision());
}

void CustomerHistory::replaceList() {
    const StoreController& c = *_controller;
    const bool hasStore = c.localStore() != nullptr;
    // Noted together with the list they describe, for the next refresh to compare.
    _listHasStore = hasStore;
    _listJournal = hasStore ? c.journalSerial() : 0;
    DocumentHistoryList::Options options;
    options.revision = c.documentRevision();
    options.emptyText = QString::fromUtf8(TLR_TR("Aucune facture pour ce client."));
    options.insets = QMargins(0, 0, 0, 76);
    if (hasStore) {
        // Held weakly, so the list does not keep a replaced store alive. The lambda is no
        // coroutine itself: it hands copies to customerPage, whose task therefore does not depend
        // on the lambda's captures.
        options.loader = [journal = std::weak_ptr<LocalStore>(c.localStore()),
                          key = textMember(_customer, "key")](std::any cursor) {
            return customerPage(journal, key, std::move(cursor));
        };
    }
    auto* next = new DocumentHistoryList(new DocumentHistoryTile(*_controller, false), std::move(options), this);
    next->setObjectName(QStringLiteral("customer-documents"));
    if (_list != nullptr) {
        // replaceWidget returns the old layout item, which the caller must delete; the widget is
        // not deleted with it. It is hidden at once and deleted from the event loop, after any of
        // its own code still running has returned.
        delete _column->replaceWidget(_list, next);
        _list->hide();
        _list->deleteLater();
    } else {
        _column->addWidget(next, 1);
    }
    _list = next;
    _list->setRevision(c.documentRevision());
}

// ---- The page ----

CustomersScreen::CustomersScreen(StoreController& controller, QWidget* parent)
    : QWidget(parent), _controller(&controller) {
    setObjectName(QStringLiteral("customers-screen"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 18, 18, 0);
    row->setSpacing(0);

    _listPane = new QWidget(this);
    auto* listColumn = new QVBoxLayout(_listPane);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    _count = plainTextLabel(QString(), _listPane, 16, QFont::DemiBold);
    _count->setObjectName(QStringLiteral("customers-count"));
    listColumn->addWidget(_count);
    listColumn->addSpacing(12);
    _search = new QLineEdit(_listPane);
    _search->setObjectName(QStringLiteral("customers-search"));
    _search->setPlaceholderText(AppStrings::text("Rechercher par nom ou téléphone"));
    _search->addAction(appIcon(AppIcon::personSearch, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    _search->setClearButtonEnabled(true);
    listColumn->addWidget(_search);
    listColumn->addSpacing(10);
    _listStack = new QStackedWidget(_listPane);
    _model = new CustomerListModel(this);
    _list = new CustomerListView(_listStack);
    _list->setObjectName(QStringLiteral("customers-list"));
    _list->setModel(_model);
    _list->setItemDelegate(new CustomerCardDelegate(_list));
    _list->setUniformItemSizes(true);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setFrameShape(QFrame::NoFrame);
    // The view's own selection stays off. The chosen customer is held by key in the model, and so
    // outlasts the resets that a search causes.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setAttribute(Qt::WA_MacShowFocusRect, false);
    _empty = new QLabel(AppStrings::text("Aucun client correspondant."), _listStack);
    _empty->setObjectName(QStringLiteral("customers-empty"));
    _empty->setTextFormat(Qt::PlainText);
    _empty->setAlignment(Qt::AlignCenter);
    _listStack->addWidget(_list);
    _listStack->addWidget(_empty);
    listColumn->addWidget(_listStack, 1);
    row->addWidget(_listPane);

    _divider = new QFrame(this);
    _divider->setFrameShape(QFrame::VLine);
    _divider->setFixedWidth(16);
    _divider->setObjectName(QStringLiteral("customers-divider"));
    row->addSpacing(8);
    row->addWidget(_divider);
    row->addSpacing(8);

    _detailPane = new QWidget(this);
    _detailColumn = new QVBoxLayout(_detailPane);
    _detailColumn->setContentsMargins(0, 0, 0, 0);
    _none = new QLabel(AppStrings::text("Sélectionnez un client pour afficher ses factures."), _detailPane);
    _none->setObjectName(QStringLiteral("customers-none"));
    _none->setTextFormat(Qt::PlainText);
    _none->setAlignment(Qt::AlignCenter);
    _none->setWordWrap(true);
    _detailColumn->addWidget(_none, 1);
    row->addWidget(_detailPane, 1);

    const auto choose = [this](const QModelIndex& index) {
        if (const nlohmann::json* customer = _model->shownAt(index.row())) {
            // Only the key is passed on, because select runs rebuild, which can replace the index
            // that the record lives in.
            select(textMember(*customer, "key"));
        }
    };
    // Keyboard first: Down leaves the search for the first card, Enter on a card selects it.
    _search->installEventFilter(this);
    connect(_list, &QListView::clicked, this, choose);
    connect(_list, &QListView::activated, this, choose);
    // What was searched and chosen survives the frame rebuilt on a language or theme change.
    _search->setText(controller.keptShellText(QStringLiteral("customers-search")));
    // No textChanged handler is connected yet, so restoring the text neither stores it again nor
    // rebuilds a half-made page. The model therefore gets the query by hand.
    _model->setQuery(_search->text());
    const QString kept = controller.keptShellText(QStringLiteral("customers-selected"));
    // clearSelection stores an empty string, so empty means that nobody was selected.
    if (!kept.isEmpty()) {
        _selectedKey = toUtf8(kept);
    }
    connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        _model->setQuery(text);
        if (_controller) {
            _controller->keepShellText(QStringLiteral("customers-search"), text);
        }
        rebuild();
    });
    rebuild();
    connect(&controller, &StoreController::changed, this, &CustomersScreen::rebuild);
}

CustomersScreen::~CustomersScreen() {
    _closed = true;
}

// Looks in the whole directory, not in the shown rows, so the detail stays open when a search
// filters its customer out. Null means no selection or a key absent from the present index; the
// key is kept, and the customer returns if a later index has it.
const nlohmann::json* CustomersScreen::selectedCustomer() const {
    if (!_selectedKey) {
        return nullptr;
    }
    const CustomerSearchIndex& directory = _model->directory();
    for (std::size_t i = 0; i < directory.size(); ++i) {
        if (textMember(directory.record(i), "key") == *_selectedKey) {
            return &directory.record(i);
        }
    }
    return nullptr;
}

// The key also goes to the controller, from where the constructor restores it. rebuild then moves
// the mark, fills the detail and, in the narrow layout, swaps the panes.
void CustomersScreen::select(const std::string& key) {
    _selectedKey = key;
    if (_controller) {
        _controller->keepShellText(QStringLiteral("customers-selected"), toQString(key));
    }
    rebuild();
}

// Run by the back button of the narrow layout. The empty string overwrites the kept key; otherwise
// a page built later would select the customer again.
void CustomersScreen::clearSelection() {
    _selectedKey.reset();
    if (_controller) {
        _controller->keepShellText(QStringLiteral("customers-selected"), QString());
    }
    rebuild();
}

bool CustomersScreen::eventFilter(QObject* watched, QEvent* event) {
    if (stepIntoList(watched, event, _search, _list, _model->shownCount() > 0)) {
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The comparison with _wide makes crossing kWideFrom a single event. arrange runs on each resize,
// because the list's width follows the page's.
void CustomersScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideFrom;
    if (wide != _wide) {
        _wide = wide;
        // The back action exists only in the narrow layout.
        if (_history != nullptr) {
            _history->hide();
            _history->deleteLater();
            // Cleared at once, though the object lives until the event loop deletes it: showDetail
            // must see null to create a pane with the right back action.
            _history = nullptr;
        }
        showDetail();
    }
    arrange();
}

// Runs on each change the controller signals, so its steps do little when nothing is new: setIndex
// compares pointers, and the count is written only if it differs.
void CustomersScreen::rebuild() {
    if (_closed || !_controller) {
        return;
    }
    // The index comes first, because the mark, the count and selectedCustomer are all looked up in
    // it.
    _model->setIndex(_controller->customerSearchIndex());
    _model->setSelectedKey(_selectedKey);
    // Counts the matches, not the directory: 3 found among 200 reads "3 client(s)".
    const QString count = AppStrings::format("{0} client(s)", {_model->shownCount()});
    if (_count->text() != count) {
        _count->setText(count);
    }
    _listStack->setCurrentWidget(_model->shownCount() > 0 ? static_cast<QWidget*>(_list) : _empty);
    showDetail();
    arrange();
}

// Ends in one of three states: the message when no customer is found, the existing history brought
// up to date, or a new one. Keeping the existing pane spares the user a reloaded document list
// while the customer is the same.
void CustomersScreen::showDetail() {
    const nlohmann::json* customer = selectedCustomer();
    if (customer == nullptr) {
        if (_history != nullptr) {
            _history->hide();
            _history->deleteLater();
            _history = nullptr;
        }
        _none->show();
        return;
    }
    _none->hide();
    if (_history != nullptr) {
        _history->setCustomer(*customer);
        // Needed even when setCustomer returns early for an unchanged record: a new document
        // revision or another store reaches the list through this call.
        _history->refresh();
        return;
    }
    std::function<void()> back;
    if (!_wide) {
        // The queued call may come up after the page has gone, hence the QPointer instead of this
        // and the second test inside.
        back = [self = QPointer<CustomersScreen>(this)] {
            if (self) {
                // Once the click has returned: the button belongs to the pane about to go.
                QMetaObject::invokeMethod(
                    self,
                    [self] {
                        if (self)
                            self->clearSelection();
                    },
                    Qt::QueuedConnection);
            }
        };
    }
    _history = new CustomerHistory(*_controller, *customer, std::move(back), _detailPane);
    _detailColumn->addWidget(_history, 1);
    _history->show();
}

// The wide layout shows both panes; the narrow one shows the history if a customer is selected and
// the list otherwise. The 36 below is the page's left and right margin of 18 each.
void CustomersScreen::arrange() {
    const int available = std::max(0, width() - 36);
    if (_wide) {
        // The list takes 35 percent, held between 235 and 355: 800 available gives 280, while 1200
        // gives 420 and is cut to 355.
        _listPane->setFixedWidth(std::clamp(available * 35 / 100, 235, 355));
        _listPane->show();
        _divider->show();
        _detailPane->show();
    } else {
        const bool detail = selectedCustomer() != nullptr;
        // setFixedWidth pins both limits, so both are released here; otherwise the list would keep
        // its width from the wide layout.
        _listPane->setMinimumWidth(0);
        _listPane->setMaximumWidth(QWIDGETSIZE_MAX);
        _listPane->setVisible(!detail);
        _divider->hide();
        _detailPane->setVisible(detail);
    }
}

} // namespace tlr
