// The marketplace stock screen: one page of the comparison between the shop's stock and the site's, the
// selection of the products to publish, the confirmation, and the resumption of a publication still open.

#include "tellaro_app/workspace/stock/qvo_stock_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include "base/dialog_wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

namespace {

// The push buttons reach the coroutine steps through start() and run(), which turns a failure that
// escapes a step into the error text on screen. load() asks the controller for a stored
// publication before it asks the server for a page; setComparison() then feeds the model, whose
// rows the delegate paints and toggles. replace() copies the selection, waits for the dialog and
// leaves a request in _pendingRequest for sendReplacement(), which the resume button also runs.
// While _pendingRequest is set, the compare and publish buttons stay disabled. refreshView()
// derives the widgets' state from these members, so it has to follow a change to them.
Q_LOGGING_CATEGORY(stockLog, "tlr.ui")

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");
constexpr const char* kServerRequired = TLR_TR("Connectez-vous pour publier le stock.");
constexpr const char* kPublished = TLR_TR("{0} produit(s) mis à jour sur Solbury. Actualisez pour comparer à nouveau.");
// Height of an unblocked row; sizeHint() adds room to it for the blocked reason.
constexpr int kRowHeight = 118;

// The French text itself is the lookup key, so rewording a literal also changes the key under
// which its translation is found.
QString translated(const char* french) {
    return AppStrings::text(QString::fromUtf8(french));
}

// Returns a copy, and null both for a missing key and for a value that is not an object. Callers
// can therefore test the type of the result without first checking that the member exists.
nlohmann::json memberOrNull(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// A value "shown as received": a text as it is, anything else as its JSON.
QString shown(const nlohmann::json& value) {
    // A text is taken out of its JSON form to lose its quotes: "A12" shows as A12, while the
    // number 42 goes through dump() and shows as 42. Null gives an empty string.
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_null()) {
        return QString();
    }
    return QString::fromStdString(value.dump());
}

QString quantityText(const nlohmann::json& value) {
    // Missing members, texts and fractions such as 1.5 all end here as a dash; an integer goes on
    // to quantityLabel().
    if (!value.is_number_integer()) {
        return QStringLiteral("—");
    }
    try {
        return quantityLabel(value.get<std::int64_t>());
    } catch (const std::exception&) {
        // Outside what a quantity may be: shown as the server wrote it rather than hidden.
        return QString::fromStdString(value.dump());
    }
}

// The search is trimmed and percent-encoded as UTF-8, so a space or an & typed by the user cannot
// break the query. Page 2 with " thé vert " gives page=2&search=th%C3%A9%20vert. The encoded bytes
// are plain ASCII, which is why fromLatin1 loses nothing.
QString stockQuery(int page, const QString& search) {
    return QStringLiteral("/integrations/solbury/stock?page=") + QString::number(page) + QStringLiteral("&search=") +
           QString::fromLatin1(QUrl::toPercentEncoding(search.trimmed()));
}

// Builds the full request for a confirmed selection. Each call takes a new operation_id, so
// calling it again describes another publication; a retry has to reuse the request already built.
// The preview_id ties the request to the comparison the user saw, and is null if that comparison
// has none.
nlohmann::json newPublication(const nlohmann::json& comparison, const std::set<std::string>& selection) {
    nlohmann::json ids = nlohmann::json::array();
    // A std::set of UTF-8 texts orders them by byte, which for UTF-8 is the order of code points.
    std::vector<QString> sorted;
    for (const auto& id : selection) {
        sorted.push_back(QString::fromStdString(id));
    }
    // Ascending in UTF-16 code units, as the server compares them.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a < b; });
    for (const auto& id : sorted) {
        ids.push_back(id.toStdString());
    }
    return {{"operation_id", newId()},
            {"preview_id", memberOrNull(comparison, "preview_id")},
            {"variant_ids", ids},
            {"confirmation", "replace_site_stock_from_desktop"}};
}

// Used when the server names an open operation that the controller does not hold. It carries the
// identifier alone, with no variant_ids or preview_id, since this screen no longer knows what was
// selected.
nlohmann::json resumeRequest(const std::string& operationId) {
    return {{"operation_id", operationId}, {"resume_only", true}};
}

// A count of 3 fills {0} with "3"; an answer without a count leaves that place empty. The result
// is already in the interface's language, so refreshView() shows it as it stands.
QString publishedNotice(const nlohmann::json& answer) {
    return AppStrings::format(QString::fromUtf8(kPublished), {shown(memberOrNull(answer, "count"))});
}

// The label starts empty: its text comes from refreshView(), either directly or through the
// label's "french" property.
QLabel* textLabel(const QString& objectName, QWidget* parent, int size = 14, QFont::Weight weight = QFont::Normal) {
    auto* label = plainTextLabel(QString(), parent, size, weight);
    label->setObjectName(objectName);
    return label;
}

} // namespace

// ---- Item texts ----

QString QvoStockItemTexts::title(const nlohmann::json& item, bool withParent) {
    QString text = AppStrings::format(QString::fromUtf8(TLR_TR("{0} · Plateforme n° {1}")),
                                      {shown(memberOrNull(item, "name")), shown(memberOrNull(item, "woo_id"))});
    if (withParent && memberOrNull(item, "type") == "variation") {
        text += AppStrings::format(QString::fromUtf8(TLR_TR(" · Variante du parent #{0}")),
                                   {shown(memberOrNull(item, "parent_id"))});
    }
    return text;
}

QString QvoStockItemTexts::quantity(const nlohmann::json& item, const char* key) {
    return quantityText(memberOrNull(item, key));
}

// A site quantity that is absent or not an integer is worded as not quantified instead of getting
// the dash used for the shop's quantities. An integer 0 is still shown as a quantity.
QString QvoStockItemTexts::siteQuantity(const nlohmann::json& item) {
    const nlohmann::json site = memberOrNull(item, "site_quantity_milli");
    if (!site.is_number_integer()) {
        return translated(TLR_TR("non quantifié"));
    }
    return quantityText(site);
}

QString QvoStockItemTexts::desktopLine(const nlohmann::json& item) {
    return AppStrings::format(QString::fromUtf8(TLR_TR("Desktop : {0} physiques · {1} réservés")),
                              {quantity(item, "physical_milli"), quantity(item, "reserved_milli")});
}

QString QvoStockItemTexts::publishLine(const nlohmann::json& item) {
    return AppStrings::format(QString::fromUtf8(TLR_TR("À publier : {0} disponibles")),
                              {quantity(item, "publish_quantity_milli")});
}

QString QvoStockItemTexts::siteLine(const nlohmann::json& item) {
    return AppStrings::format(QString::fromUtf8(TLR_TR("Solbury actuellement : {0}")), {siteQuantity(item)});
}

// An empty result means that the item has no textual identifier; selectable() refuses such a row.
std::string QvoStockItemTexts::variantId(const nlohmann::json& item) {
    const nlohmann::json id = memberOrNull(item, "variant_id");
    return id.is_string() ? id.get<std::string>() : std::string();
}

// Whether a product is blocked depends on the type alone: a reason that is an empty text still
// blocks it, while null, a missing member or a non-text value does not.
std::optional<QString> QvoStockItemTexts::blockedReason(const nlohmann::json& item) {
    const nlohmann::json reason = memberOrNull(item, "blocked_reason");
    if (reason.is_string()) {
        return QString::fromStdString(reason.get<std::string>());
    }
    return std::nullopt;
}

// ---- Model ----

int QvoStockModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_items.size());
}

// The row must lie within the items, as nothing is checked here. flags() and setData() share this
// rule, so what looks tickable and what can be ticked stay the same.
bool QvoStockModel::selectable(int row) const {
    const auto& item = _items[std::size_t(row)];
    return !_sending && !QvoStockItemTexts::blockedReason(item) && !QvoStockItemTexts::variantId(item).empty();
}

QVariant QvoStockModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& item = _items[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QvoStockItemTexts::title(item);
    case Qt::CheckStateRole:
        // The tick is looked up by variant identifier and not by row, so the selection can be
        // replaced as a whole without touching the items.
        return _selection.contains(QvoStockItemTexts::variantId(item)) ? Qt::Checked : Qt::Unchecked;
    case blockedRole: {
        // The server's reason is a French text like the screen's own: shown in the interface's language.
        const auto reason = QvoStockItemTexts::blockedReason(item);
        return reason ? QVariant(AppStrings::text(*reason)) : QVariant();
    }
    // The delegate paints these lines from top to bottom in this order, and its row height leaves
    // room for the three of them.
    case linesRole:
        return QStringList{QvoStockItemTexts::desktopLine(item), QvoStockItemTexts::publishLine(item),
                           QvoStockItemTexts::siteLine(item)};
    case Qt::AccessibleTextRole:
        return QvoStockItemTexts::title(item);
    default:
        return {};
    }
}

Qt::ItemFlags QvoStockModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Selection by the view is not offered: ticks live in the check state alone. A row that cannot
    // be ticked is disabled altogether, which the delegate also reads to grey its box.
    return selectable(index.row()) ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
}

bool QvoStockModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Tested again here, and not just in flags(), so that an edit arriving once a publication is
    // being sent cannot alter the selection.
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount() || !selectable(index.row())) {
        return false;
    }
    const std::string id = QvoStockItemTexts::variantId(_items[std::size_t(index.row())]);
    if (value.toInt() == Qt::Checked) {
        _selection.insert(id);
    } else {
        _selection.erase(id);
    }
    // The first signal repaints the row; the second makes the screen refresh its publish button
    // and its "select all" box. setSelection() does not emit the second one, so its callers
    // refresh the screen themselves when they need to.
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    Q_EMIT selectionEdited();
    return true;
}

void QvoStockModel::setItems(std::vector<nlohmann::json> items) {
    // A reset makes the view drop what it knows of its rows, so an identical list is left alone.
    if (items == _items) {
        return;
    }
    beginResetModel();
    _items = std::move(items);
    endResetModel();
}

void QvoStockModel::setSelection(std::set<std::string> selection) {
    if (selection == _selection) {
        return;
    }
    _selection = std::move(selection);
    if (!_items.empty()) {
        // Just the check state changed, so the rows are repainted without a reset. With no items
        // there is no valid first or last index, hence the test above.
        Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
    }
}

void QvoStockModel::setSending(bool sending) {
    if (sending == _sending) {
        return;
    }
    // The flag changes what flags() returns for the rows, and views do not watch flags. The signal
    // below names no role, which means that everything may have changed, so the boxes are redrawn
    // as enabled or disabled.
    _sending = sending;
    if (!_items.empty()) {
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
    }
}

// Identifiers of the unblocked rows, in page order. The sending state plays no part, so the count
// shown beside "select all" does not drop to zero during a publication: three items with one
// blocked give 2 throughout.
std::vector<std::string> QvoStockModel::available() const {
    std::vector<std::string> ids;
    for (const auto& item : _items) {
        if (!QvoStockItemTexts::blockedReason(item)) {
            ids.push_back(QvoStockItemTexts::variantId(item));
        }
    }
    return ids;
}

// ---- Delegate ----

void QvoStockDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Painting runs inside Qt's event handling, through which an exception must not pass. A card
    // that fails is logged and the application goes on.
    try {
        const CorvelTheme& theme = currentTheme();
        painter->save();
        const QRect card = option.rect.adjusted(2, 4, -2, -4);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(theme.outlineVariant);
        painter->setBrush(theme.surface);
        painter->drawRoundedRect(card, theme.cardRadius, theme.cardRadius);

        const bool rtl = option.direction == Qt::RightToLeft;
        QStyleOptionButton box;
        // The box is 20 wide and sits 14 from the leading edge of the card: on the left, or on the
        // right when the layout runs right to left, where 34 is 14 + 20.
        box.rect = QRect(rtl ? card.right() - 34 : card.left() + 14, card.top() + 14, 20, 20);
        box.state = index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
        if (index.flags().testFlag(Qt::ItemIsEnabled)) {
            box.state |= QStyle::State_Enabled;
        }
        QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);

        // The 48 on the box's side is 14 of margin, 20 of box and 14 of gap. A change to the box's
        // position or size has to be carried over here and to the mirrored rectangle below.
        QRect text = card.adjusted(48, 10, -14, -8);
        if (rtl) {
            text = card.adjusted(14, 10, -48, -8);
        }
        const int align = int(Qt::AlignTop) | int(rtl ? Qt::AlignRight : Qt::AlignLeft);
        QFont title = corvelFont(14, QFont::DemiBold);
        painter->setFont(title);
        painter->setPen(theme.onSurface);
        const QFontMetrics titleMetrics(title);
        painter->drawText(
            text, align, titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        // The top of the rectangle moves down by the height of the text just drawn plus a gap, so
        // the next drawText starts under it. The same step follows each body line, which leaves
        // the rectangle in place for the blocked reason.
        text.adjust(0, titleMetrics.height() + 4, 0, 0);
        const QFont body = corvelFont(13);
        const QFontMetrics bodyMetrics(body);
        painter->setFont(body);
        painter->setPen(theme.onSurfaceVariant);
        for (const QString& line : index.data(QvoStockModel::linesRole).toStringList()) {
            painter->drawText(text, align, bodyMetrics.elidedText(line, Qt::ElideRight, text.width()));
            text.adjust(0, bodyMetrics.height() + 2, 0, 0);
        }
        const QVariant blocked = index.data(QvoStockModel::blockedRole);
        // An invalid value stands for "not blocked". sizeHint() makes the same test, so the extra
        // line is painted on rows that were given the extra height.
        if (blocked.isValid()) {
            painter->setPen(theme.error);
            painter->drawText(text, align, bodyMetrics.elidedText(blocked.toString(), Qt::ElideRight, text.width()));
        }
        painter->restore();
    } catch (const std::exception& failure) {
        qCWarning(stockLog) << "stock card not painted:" << failure.what();
    }
}

QSize QvoStockDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const bool blocked = index.data(QvoStockModel::blockedRole).isValid();
    // No width of its own: a list row spans the viewport, so the list never needs a sideways scroll bar (a
    // width read from the option can be the one before the vertical bar appeared).
    return {0, kRowHeight + (blocked ? 20 : 0)};
}

// The whole card is the target, not just the painted box. The toggle happens on the release of the
// left button inside the row, and a row without the checkable flag ignores it. Returning false
// leaves the event unhandled by the delegate.
bool QvoStockDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint()) ||
        !index.flags().testFlag(Qt::ItemIsUserCheckable)) {
        return false;
    }
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    // The model decides: setData() can still refuse, and its result tells the view whether the
    // click was used.
    return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

// ---- Confirmation ----

QvoStockConfirmDialog::QvoStockConfirmDialog(const std::vector<nlohmann::json>& items, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("qvo-stock-confirm"));
    setWindowTitle(translated(TLR_TR("Publier le stock Desktop sur le site ?")));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        plainTextLabel(translated(TLR_TR("Publier le stock Desktop sur le site ?")), this, 18, QFont::DemiBold));

    // Title and buttons stay outside the scroll area, so a long selection scrolls while the
    // buttons remain within reach. The fixed width lets the content grow in height alone.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedWidth(480);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->addWidget(plainTextLabel(
        translated(
            TLR_TR("Le site remplacera le stock des produits sélectionnés par le disponible Desktop affiché. Les "
                   "quantités réservées aux caisses sont exclues du disponible publié. Vérifiez les quantités et les "
                   "références avant de confirmer.")),
        content));
    for (const auto& item : items) {
        // The parent's number is left out here. Below it, the site's present quantity stands
        // beside the one that will replace it, both worded by the same helpers as the cards, so
        // the user confirms the figures already seen in the list.
        auto* title = plainTextLabel(QvoStockItemTexts::title(item, false), content, 14, QFont::DemiBold);
        title->setObjectName(QStringLiteral("qvo-stock-confirm-item"));
        column->addWidget(title);
        column->addWidget(
            plainTextLabel(AppStrings::format(QString::fromUtf8(TLR_TR("Site : {0} → Desktop disponible : {1}")),
                                              {QvoStockItemTexts::siteQuantity(item),
                                               QvoStockItemTexts::quantity(item, "publish_quantity_milli")}),
                           content));
    }
    column->addWidget(
        plainTextLabel(translated(TLR_TR("Cette action modifie uniquement les quantités sur Solbury. Le stock "
                                         "physique Desktop, les prix et les autres données des produits sont "
                                         "conservés.")),
                       content));
    column->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(translated(TLR_TR("Annuler")), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("qvo-stock-confirm-cancel"));
    auto* confirm = buttons->addButton(translated(TLR_TR("Confirmer la publication")), QDialogButtonBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("qvo-stock-confirm-accept"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// The parameters are taken by value because a coroutine keeps its own copies across the wait,
// while references could outlive what they point to. If the context widget is already gone, the
// answer is no.
QCoro::Task<bool> QvoStockPrompts::confirm(QPointer<QWidget> context, std::vector<nlohmann::json> items) {
    if (!context) {
        co_return false;
    }
    QPointer<QvoStockConfirmDialog> dialog = new QvoStockConfirmDialog(items, context->window());
    // The dialog deletes itself once closed, so its result is taken from the wait object and not
    // read from the dialog afterwards.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    DialogWait wait(dialog.data());
    // The wait is set up before open(), which shows the dialog and returns at once. Anything other
    // than acceptance, such as Escape or the cancel button, gives false.
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    co_return result == QDialog::Accepted;
}

// ---- Screen ----

QvoStockScreen::QvoStockScreen(StoreController& controller, QWidget* parent, std::shared_ptr<QvoStockPrompts> prompts)
    : QWidget(parent), _controller(controller),
      _prompts(prompts ? std::move(prompts) : std::make_shared<QvoStockPrompts>()) {
    setObjectName(QStringLiteral("qvo-stock-screen"));
    // The widgets have to exist before the signal is connected, because controllerChanged() and
    // refreshView() use them without testing for null. The last call below covers a controller
    // that is already ready and may not signal again.
    build();
    connect(&_controller, &StoreController::changed, this, &QvoStockScreen::controllerChanged);
    refreshView();
    controllerChanged();
}

QvoStockScreen::~QvoStockScreen() = default;

// Both rights are needed: one alone leaves the screen on its "unavailable" text.
bool QvoStockScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("stock.manage"));
}

bool QvoStockScreen::supported() const {
    return _controller.supportsCapability("platform_stock_publish");
}

// Reads the page out of the comparison. No comparison, or one whose items are missing or null, is
// an empty page; items of another type, or a single entry that is not an object, make the whole
// answer invalid and throw. So {} gives no rows while {"items": {}} throws.
std::vector<nlohmann::json> QvoStockScreen::items() const {
    std::vector<nlohmann::json> found;
    if (!_comparison) {
        return found;
    }
    const nlohmann::json list = memberOrNull(*_comparison, "items");
    if (list.is_null()) {
        return found;
    }
    if (!list.is_array()) {
        throw DomainError("invalid_json", kInvalidJson);
    }
    for (const auto& item : list) {
        if (!item.is_object()) {
            throw DomainError("invalid_json", kInvalidJson);
        }
        found.push_back(item);
    }
    return found;
}

void QvoStockScreen::build() {
    auto* outer = new QVBoxLayout(this);
    _unavailable = textLabel(QStringLiteral("qvo-stock-unavailable"), this, 16);
    _unavailable->setAlignment(Qt::AlignCenter);
    outer->addWidget(_unavailable);

    _content = new QWidget(this);
    outer->addWidget(_content, 1);
    auto* column = new QVBoxLayout(_content);

    auto* title = textLabel(QStringLiteral("qvo-stock-title"), _content, 22, QFont::DemiBold);
    // Fixed texts are stored in French in this property instead of being set here. refreshView()
    // looks for it and writes the translation, so a new fixed label needs just the property.
    title->setProperty("french", QString::fromUtf8(TLR_TR("Stock Solbury et magasin")));
    column->addWidget(title);
    auto* intro = textLabel(QStringLiteral("qvo-stock-intro"), _content);
    intro->setProperty(
        "french", QString::fromUtf8(TLR_TR(
                      "Comparez les produits importés par leur identifiant sur la plateforme et leur variante. Le site "
                      "reprend le stock disponible Desktop, après confirmation. Les articles locaux sont exclus. "
                      "Lancez une nouvelle publication pour répercuter les ventes de caisse suivantes.")));
    column->addWidget(intro);

    auto* controls = new QHBoxLayout();
    _search = new QLineEdit(_content);
    _search->setObjectName(QStringLiteral("qvo-stock-search"));
    _search->setFixedWidth(320);
    _search->setClearButtonEnabled(true);
    connect(_search, &QLineEdit::returnPressed, this, [this] { start(&QvoStockScreen::firstPage); });
    controls->addWidget(_search);
    _compare = new QPushButton(_content);
    _compare->setObjectName(QStringLiteral("compare-qvo-stock"));
    connect(_compare, &QPushButton::clicked, this, [this] { start(&QvoStockScreen::firstPage); });
    controls->addWidget(_compare);
    _publish = new QPushButton(_content);
    _publish->setObjectName(QStringLiteral("replace-qvo-stock"));
    _publish->setProperty("outlined", true);
    connect(_publish, &QPushButton::clicked, this, [this] { start(&QvoStockScreen::replace); });
    controls->addWidget(_publish);
    controls->addStretch();
    column->addLayout(controls);

    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-stock-progress"));
    // A range of 0 to 0 turns the bar into a busy indicator, as the length of the reading is not
    // known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    column->addWidget(_progress);

    _errorLabel = textLabel(QStringLiteral("qvo-stock-error"), _content);
    column->addWidget(_errorLabel);
    _noticeLabel = textLabel(QStringLiteral("qvo-stock-notice"), _content);
    column->addWidget(_noticeLabel);

    _pendingCard = new QFrame(_content);
    _pendingCard->setObjectName(QStringLiteral("qvo-stock-pending"));
    _pendingCard->setFrameShape(QFrame::StyledPanel);
    auto* card = new QVBoxLayout(_pendingCard);
    auto* pendingTitle = textLabel(QStringLiteral("qvo-stock-pending-title"), _pendingCard, 16, QFont::DemiBold);
    pendingTitle->setProperty("french", QString::fromUtf8(TLR_TR("Publication de stock à vérifier")));
    card->addWidget(pendingTitle);
    auto* pendingText = textLabel(QStringLiteral("qvo-stock-pending-text"), _pendingCard);
    pendingText->setProperty("french", QString::fromUtf8(TLR_TR("Reprenez la même demande pour obtenir sa "
                                                                "confirmation sans publier deux fois les quantités.")));
    card->addWidget(pendingText);
    _resume = new QPushButton(_pendingCard);
    _resume->setObjectName(QStringLiteral("qvo-stock-resume"));
    _resume->setProperty("french", QString::fromUtf8(TLR_TR("Reprendre la demande")));
    // Resuming goes straight to sendReplacement(), without the dialog and without
    // newPublication(), so the request keeps its operation_id.
    connect(_resume, &QPushButton::clicked, this, [this] { start(&QvoStockScreen::sendReplacement); });
    card->addWidget(_resume, 0, Qt::AlignLeading);
    column->addWidget(_pendingCard);

    _comparisonBox = new QWidget(_content);
    auto* box = new QVBoxLayout(_comparisonBox);
    box->setContentsMargins(0, 0, 0, 0);
    _shop = textLabel(QStringLiteral("qvo-stock-shop"), _comparisonBox);
    box->addWidget(_shop);
    _selectAll = new QCheckBox(_comparisonBox);
    _selectAll->setObjectName(QStringLiteral("qvo-stock-select-all"));
    // Connected to clicked and not to toggled: refreshView() calls setChecked(), which emits
    // toggled, and would otherwise re-enter selectAll().
    connect(_selectAll, &QCheckBox::clicked, this, &QvoStockScreen::selectAll);
    box->addWidget(_selectAll);
    _empty = textLabel(QStringLiteral("qvo-stock-empty"), _comparisonBox);
    _empty->setProperty("french", QString::fromUtf8(TLR_TR("Aucun produit importé correspondant. Connectez puis "
                                                           "synchronisez le catalogue si nécessaire.")));
    box->addWidget(_empty);
    _model = new QvoStockModel(this);
    connect(_model, &QvoStockModel::selectionEdited, this, &QvoStockScreen::refreshView);
    _list = new QListView(_comparisonBox);
    _list->setObjectName(QStringLiteral("qvo-stock-list"));
    _list->setModel(_model);
    _list->setItemDelegate(new QvoStockDelegate(_list));
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    // Blocked rows are taller than the others, so the view has to ask for the size of each row.
    _list->setUniformItemSizes(false);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setFrameShape(QFrame::NoFrame);
    box->addWidget(_list, 1);

    auto* pager = new QHBoxLayout();
    pager->addStretch();
    _previous = new QPushButton(_comparisonBox);
    _previous->setObjectName(QStringLiteral("qvo-stock-previous"));
    connect(_previous, &QPushButton::clicked, this, [this] { start(&QvoStockScreen::previousPage); });
    pager->addWidget(_previous);
    _pageLabel = textLabel(QStringLiteral("qvo-stock-page"), _comparisonBox);
    _pageLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    pager->addWidget(_pageLabel);
    _next = new QPushButton(_comparisonBox);
    _next->setObjectName(QStringLiteral("qvo-stock-next"));
    connect(_next, &QPushButton::clicked, this, [this] { start(&QvoStockScreen::nextPage); });
    pager->addWidget(_next);
    box->addLayout(pager);
    column->addWidget(_comparisonBox, 1);
}

// Rewrites texts, visibility and enabled states from the members. It starts no request and emits
// no selectionEdited, so it can be called from that signal's handler and at any point of a step.
void QvoStockScreen::refreshView() {
    const bool open = allowed() && supported();
    _unavailable->setVisible(!open);
    _content->setVisible(open);
    if (!allowed()) {
        _unavailable->setText(translated(TLR_TR("Droits de connexion Solbury et de gestion du stock requis.")));
    } else if (!supported()) {
        _unavailable->setText(translated(
            TLR_TR("Mettez à jour le serveur local en 0.8.0 puis cliquez sur Actualiser pour comparer les stocks.")));
    }
    // The search goes through all descendants, so labels inside the pending card and the
    // comparison box are found too. Labels without the property, such as the error and the page
    // number, are set further down.
    for (auto* label : _content->findChildren<QLabel*>()) {
        const QVariant french = label->property("french");
        if (french.isValid()) {
            label->setText(AppStrings::text(french.toString()));
        }
    }
    // A button is not a QLabel, so the loop above misses this one.
    _resume->setText(AppStrings::text(_resume->property("french").toString()));

    const bool idle = !_loading && !_sending;
    _search->setPlaceholderText(translated(TLR_TR("Nom, référence ou numéro sur la plateforme")));
    _compare->setText(_loading ? translated(TLR_TR("Lecture du site…"))
                               : translated(TLR_TR("Actualiser la comparaison")));
    _compare->setEnabled(idle && !_pendingRequest);
    _publish->setText(_sending ? translated(TLR_TR("Vérification…"))
                               : translated(TLR_TR("Publier le stock sur Solbury")));
    // Publishing waits for four things: no reading, no sending, at least one tick, and no earlier
    // request still open. The last one keeps a second operation from being created beside an
    // unsettled one.
    _publish->setEnabled(idle && !_model->selection().empty() && !_pendingRequest);
    _progress->setVisible(_loading);

    QPalette errorPalette = _errorLabel->palette();
    errorPalette.setColor(QPalette::WindowText, currentTheme().error);
    _errorLabel->setPalette(errorPalette);
    _errorLabel->setVisible(_error.has_value());
    // The error is kept untranslated and looked up at each refresh, unlike the notice below, which
    // was formatted when it was set.
    _errorLabel->setText(_error ? AppStrings::text(*_error) : QString());
    _noticeLabel->setVisible(_notice.has_value());
    _noticeLabel->setText(_notice.value_or(QString()));

    _pendingCard->setVisible(_pendingRequest.has_value());
    _resume->setEnabled(!_sending);

    _comparisonBox->setVisible(_comparison.has_value());
    _model->setSending(_sending);
    if (_comparison) {
        _shop->setText(AppStrings::format(
            QString::fromUtf8(TLR_TR("Boutique vendeur #{0} · {1} · aperçu valable 5 minutes")),
            {shown(memberOrNull(*_comparison, "vendor_id")), shown(memberOrNull(*_comparison, "site_url"))}));
        const auto available = _model->available();
        const auto n = available.size();
        _selectAll->setText(AppStrings::format(
            QString::fromUtf8(TLR_TR("Sélectionner les produits disponibles de cette page ({0})")), {qint64(n)}));
        // Ticked when the selection is as large as the set of available products: 3 of 3 ticks it,
        // 2 of 3 does not. Without the n > 0 test an empty page would show it ticked, since 0
        // equals 0.
        _selectAll->setChecked(n > 0 && _model->selection().size() == n);
        _selectAll->setEnabled(n > 0 && !_sending);
        _empty->setVisible(_model->rowCount() == 0);
        _list->setVisible(_model->rowCount() > 0);
        _previous->setText(translated(TLR_TR("Précédent")));
        _previous->setEnabled(_page >= 2 && idle);
        _pageLabel->setText(AppStrings::format(QString::fromUtf8(TLR_TR("Page {0}")), {qint64(_page)}));
        _next->setText(translated(TLR_TR("Suivant")));
        // A missing has_more is read as null, which does not equal true, so the button stays
        // disabled unless the server says that more follows.
        _next->setEnabled(memberOrNull(*_comparison, "has_more") == true && idle);
    }
}

void QvoStockScreen::controllerChanged() {
    refreshView();
    if (!_openedOnce && allowed() && supported()) {
        // Set before the first load starts, so later signals from the controller refresh the view
        // without reading the site again. Until both conditions hold it stays false, and the load
        // happens when they first do.
        _openedOnce = true;
        start(&QvoStockScreen::load);
    }
}

// The task is dropped on purpose: a click handler cannot await it, and run() takes care of the
// failures.
void QvoStockScreen::start(QCoro::Task<> (QvoStockScreen::*step)()) {
    (void)run(step);
}

QCoro::Task<> QvoStockScreen::run(QCoro::Task<> (QvoStockScreen::*step)()) {
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait((this->*step)());
    } catch (...) {
        // Comes first in the handler: whatever it rethrows leaves the coroutine before _error or
        // the widgets are touched.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // load() reports its own failures, so what arrives here is mostly what a step chose to let
    // through, such as the rethrow at the end of sendReplacement().
    if (failure) {
        _error = friendlyError(failure);
        refreshView();
    }
}

// Replaces the selection as a whole: ticking takes the available products of the page shown,
// unticking empties it. The explicit refresh is needed because setSelection() does not emit
// selectionEdited.
void QvoStockScreen::selectAll(bool checked) {
    if (_sending || !_comparison) {
        return;
    }
    std::set<std::string> selection;
    if (checked) {
        for (const auto& id : _model->available()) {
            selection.insert(id);
        }
    }
    _model->setSelection(std::move(selection));
    refreshView();
}

// Keeps the comparison, the selection and the rows in step; assigning _comparison directly would
// break that. The selection is emptied even when the new page holds the same products, so ticks do
// not carry over from one page to another.
void QvoStockScreen::setComparison(std::optional<nlohmann::json> comparison) {
    _comparison = std::move(comparison);
    _model->setSelection({});
    std::vector<nlohmann::json> list;
    if (_comparison) {
        try {
            list = items();
        } catch (...) {
            // items() reads _comparison, so the answer has to be stored before it can be checked.
            // If it proves invalid it is taken back, and the comparison box stays hidden instead
            // of showing a page without its rows.
            _comparison.reset();
            throw;
        }
    }
    _model->setItems(std::move(list));
}

QCoro::Task<> QvoStockScreen::firstPage() {
    return loadPage(1);
}
QCoro::Task<> QvoStockScreen::previousPage() {
    // From page 3 this asks for 2; from page 1 the maximum holds it at 1.
    return loadPage(std::max(1, _page - 1));
}
QCoro::Task<> QvoStockScreen::nextPage() {
    return loadPage(_page + 1);
}

QCoro::Task<> QvoStockScreen::loadPage(int page) {
    // Tested before _page is changed, so a refused request does not alter the page number on
    // screen. load() repeats the test because the first opening calls it directly.
    if (_loading || _sending || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    _page = page;
    co_await _lifetime.wait(load());
}

QCoro::Task<> QvoStockScreen::load() {
    if (_loading || _sending || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    // Raised before the first wait, so a second click that arrives during the reading is turned
    // away by the test above.
    _loading = true;
    _error.reset();
    _notice.reset();
    // The old page goes away before the reading starts. Its selection goes with it, so nothing
    // from the previous comparison can be published in the meantime.
    setComparison(std::nullopt);
    refreshView();

    std::exception_ptr failure;
    try {
        // A request held by the controller comes first, and in that case the server is not asked
        // for a page at all: the pending card is shown in place of the comparison.
        const std::optional<nlohmann::json> stored = co_await _lifetime.wait(_controller.pendingStockPublication());
        if (stored) {
            _pendingRequest = stored;
        } else {
            // Taken after the wait, because the client tested at the top may have gone while the
            // controller was answering.
            const QPointer<StoreClient> client(_controller.client());
            if (!client) {
                throw DomainError("server_required", kServerRequired);
            }
            const QString path = stockQuery(_page, _search->text());
            const nlohmann::json answer = co_await _lifetime.wait(client->get(path));
            const nlohmann::json pending = memberOrNull(answer, "pending_operation_id");
            // The server may know of an open operation that the controller does not. The rest of
            // its answer is then ignored, and just the resumption is offered.
            if (pending.is_string()) {
                _pendingRequest = resumeRequest(pending.get<std::string>());
            } else {
                setComparison(answer);
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    // Reached after success and after an ordinary failure alike. Without it the buttons would stay
    // disabled and later loads would be refused.
    _loading = false;
    refreshView();
}

// Goes from the ticks to a request. Cancelling the dialog leaves the comparison and the ticks as
// they were, because nothing is changed before the answer.
QCoro::Task<> QvoStockScreen::replace() {
    if (_sending || _model->selection().empty() || !_comparison) {
        co_return;
    }
    std::vector<nlohmann::json> chosen;
    for (const auto& item : _model->items()) {
        if (_model->selection().contains(QvoStockItemTexts::variantId(item))) {
            chosen.push_back(item);
        }
    }
    // The comparison and the selection are copied before the wait, as the screen can change while
    // the dialog is open. The request then describes the same products as the list the user
    // confirmed. The shared pointer below likewise keeps the prompts alive during the wait.
    const nlohmann::json comparison = *_comparison;
    const std::set<std::string> selection = _model->selection();
    const auto prompts = _prompts;
    const bool confirmed = co_await _lifetime.wait(prompts->confirm(QPointer<QWidget>(this), chosen));
    if (!confirmed) {
        co_return;
    }
    // Stored before it is sent, so that an attempt without a clear outcome can be repeated with
    // the same operation_id.
    _pendingRequest = newPublication(comparison, selection);
    co_await _lifetime.wait(sendReplacement());
}

// Sends whatever _pendingRequest holds, whether a new publication or a resumption. On return the
// request is settled, or kept for another attempt.
QCoro::Task<> QvoStockScreen::sendReplacement() {
    if (_sending || !_pendingRequest) {
        co_return;
    }
    _sending = true;
    _error.reset();
    _notice.reset();
    refreshView();

    // A copy, so that the request being sent does not depend on the member during the wait.
    const nlohmann::json request = *_pendingRequest;
    nlohmann::json answer;
    std::exception_ptr failure;
    try {
        answer = co_await _lifetime.wait(_controller.publishPlatformStock(request));
    } catch (...) {
        rethrowIfStopped();
        // The failure is kept and dealt with after the handler, because C++ does not allow
        // co_await inside a catch block and the next step has to wait for the controller.
        failure = std::current_exception();
    }
    if (!failure) {
        _pendingRequest.reset();
        // The quantities compared before are out of date once the site has been updated, so the
        // page is dropped and the notice invites the user to compare again.
        setComparison(std::nullopt);
        _notice = publishedNotice(answer);
        _sending = false;
        refreshView();
        co_return;
    }

    // What the controller still holds decides whether the request can be resumed.
    std::optional<nlohmann::json> stored;
    std::exception_ptr second;
    try {
        stored = co_await _lifetime.wait(_controller.pendingStockPublication());
    } catch (...) {
        rethrowIfStopped();
        second = std::current_exception();
    }
    // The lookup failed as well, so it is not known whether the request is still open.
    // _pendingRequest is left untouched and the resume card stays. _sending is lowered first, or
    // the resume button would remain disabled; run() then shows this second failure instead of the
    // first.
    if (second) {
        _sending = false;
        refreshView();
        std::rethrow_exception(second);
    }
    // If the controller holds nothing, this clears the request: the resume card disappears and the
    // compare button works again. If it still holds one, that one is offered for resumption.
    _pendingRequest = stored;
    setComparison(std::nullopt);
    // The error shown is that of the publication itself, not of the lookup that followed. It is
    // set after setComparison(), which does not touch it.
    _error = friendlyError(failure);
    _sending = false;
    refreshView();
}

} // namespace tlr
