/*
 * Shows the sales of the registers for a period, one server page at a time, and opens a dialog
 * with the detail of a clicked sale. Each filter widget writes its choice to a member, apply()
 * goes back to page 1, and load() sends the address made by query(). The answer is checked as a
 * whole, stored in _reply and the model, and rebuild() then redraws every control from the
 * members. Opening a row repeats the same query with a document id. The coroutines reach the page
 * through a guarded pointer, since the page can be destroyed while an answer is pending.
 */
#include "tellaro_app/screens/registers/register_sales_screen.h"

#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/date_range_dialog.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/document_print.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"

#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

namespace tlr {

namespace {

constexpr const char* kPath = "/reports/register-sales?";

// The throws all happen inside the try blocks of loadDetached() and openDetached(), the dialog
// constructor included, so a malformed reply ends as the text of the error notice.
[[noreturn]] void invalidData() {
    throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

// A missing key, a value of another type and a non-object all give the empty text, so callers can
// join the results without testing the JSON first.
QString textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Keeps "no usable amount" apart from zero: a missing, textual or out-of-range value gives
// nullopt. A float is rounded half away from zero, so 1250.5 becomes 1251.
std::optional<std::int64_t> amountOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // The bound lies just under 2^53, where a double still holds each whole number exactly,
        // and far inside the range of the 64-bit result. NaN and infinity are refused before
        // llround, whose result for them is unspecified.
        if (std::isfinite(value) && std::abs(value) < 9.0e15) {
            return static_cast<std::int64_t>(std::llround(value));
        }
    }
    return std::nullopt;
}

// Only a boolean true counts. A missing reply, a number 1 or the text "true" all mean that there
// is no next page.
bool hasMore(const std::optional<nlohmann::json>& reply) {
    if (!reply || !reply->is_object()) {
        return false;
    }
    const auto found = reply->find("has_more");
    return found != reply->end() && found->is_boolean() && found->get<bool>();
}

// The conversion to UTC makes Qt end the text with "Z", as in 2024-05-01T00:00:00.000Z, so the
// instant does not depend on the time zone of the computer.
QString utcText(const QDateTime& instant) {
    return instant.toUTC().toString(Qt::ISODateWithMs);
}

// Typed text goes into the address, so characters such as & and = must be escaped: "a&b" becomes
// "a%26b" and stays one value. The escaped bytes are plain ASCII, which is why Latin-1 loses
// nothing.
QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Each pair holds the value sent to the server and the label shown. The first entry is also the
// one rebuild() falls back to when the stored value is not found.
const std::vector<std::pair<const char*, const char*>>& paymentChoices() {
    static const std::vector<std::pair<const char*, const char*>> choices = {
        {"all", TLR_TR("Tous")}, {"paid", TLR_TR("Tout payé")}, {"due", TLR_TR("Impayés")}};
    return choices;
}

const std::vector<std::pair<const char*, const char*>>& documentChoices() {
    static const std::vector<std::pair<const char*, const char*>> choices = {
        {"all", TLR_TR("Tous les documents")},
        {"stock_sale", TLR_TR("Ventes de stock")},
        {"manual_invoice", TLR_TR("Factures manuelles")}};
    return choices;
}

// The server value travels as item data beside the translated label. The handlers read it back
// with itemData() and rebuild() finds the entry with findData(), so neither depends on the
// language or on the order.
QComboBox* choiceBox(const char* name, const std::vector<std::pair<const char*, const char*>>& choices,
                     QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (const auto& [value, label] : choices) {
        box->addItem(t(QString::fromUtf8(label)), QString::fromLatin1(value));
    }
    return box;
}

QLabel* fieldCaption(const QString& text, QWidget* parent) {
    auto* label = plainTextLabel(text, parent, 12, QFont::DemiBold);
    label->setWordWrap(false);
    return label;
}

// One document of the list: a receipt mark, its number and register, the date, customer and employee, and
// at the end edge its total above what is still due.
class RegisterSaleDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height is the same for each row, which setUniformItemSizes(true) on the list relies on.
    // From the 64 pixels the card keeps 58, and the text area 42, that is two lines of 21.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {400, 64}; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The cast needs the view to use RegisterSalesModel directly. Behind a proxy model the
        // rows would stay blank.
        const auto* model = qobject_cast<const RegisterSalesModel*>(index.model());
        if (model == nullptr) {
            return;
        }
        const nlohmann::json& item = model->item(index.row());
        const CorvelTheme& theme = currentTheme();
        const bool rtl = option.direction == Qt::RightToLeft;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QRectF card = QRectF(option.rect).adjusted(2, 3, -2, -3);
        painter->setPen(QPen(theme.outlineVariant, 1));
        painter->setBrush(option.state & QStyle::State_MouseOver ? theme.surfaceContainerHigh : theme.surface);
        painter->drawRoundedRect(card, 10, 10);

        // The mark sits 16 pixels inside the start edge, which is the right edge in a
        // right-to-left layout.
        const QRectF iconBox = rtl ? QRectF(card.right() - 40, card.top() + 16, 24, 24)
                                   : QRectF(card.left() + 16, card.top() + 16, 24, 24);
        appIcon(AppIcon::inbox, theme.primary, 24).paint(painter, iconBox.toRect());

        const qreal amountWidth = 190;
        // The text begins 56 pixels in (16 margin, 24 icon, 16 gap) and leaves 190 for the
        // amounts. A card 396 pixels wide thus gives it 396 - 190 - 56 = 150. The right-to-left
        // branch mirrors the same sums, so text and amounts do not overlap in either direction.
        const QRectF text =
            rtl ? QRectF(card.left() + amountWidth, card.top() + 8, card.width() - amountWidth - 56, card.height() - 16)
                : QRectF(card.left() + 56, card.top() + 8, card.width() - amountWidth - 56, card.height() - 16);
        const QRectF amounts =
            rtl ? QRectF(card.left() + 12, card.top() + 8, amountWidth - 20, card.height() - 16)
                : QRectF(card.right() - amountWidth + 8, card.top() + 8, amountWidth - 20, card.height() - 16);
        // The side is already chosen from the direction here. AlignAbsolute stops Qt from swapping
        // left and right a second time in a right-to-left layout.
        const Qt::Alignment start = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        const Qt::Alignment endEdge = Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight);
        const QString sep = QString::fromUtf8(" · ");

        QFont bold = option.font;
        bold.setPixelSize(14);
        bold.setWeight(QFont::DemiBold);
        QFont small = option.font;
        small.setPixelSize(12);
        const QFontMetrics boldMetrics(bold);
        const QFontMetrics smallMetrics(small);

        painter->setPen(theme.onSurface);
        painter->setFont(bold);
        const QString title = textOf(item, "receipt_number") + sep + textOf(item, "register_name");
        painter->drawText(QRectF(text.left(), text.top(), text.width(), text.height() / 2), start | Qt::AlignVCenter,
                          boldMetrics.elidedText(title, Qt::ElideRight, int(text.width())));
        painter->setFont(small);
        painter->setPen(theme.onSurfaceVariant);
        // The item is const, and reading a missing key with [] on const JSON is undefined, so
        // contains() has to come first.
        const QString below =
            documentDate(item.is_object() && item.contains("occurred_at") ? item["occurred_at"] : nlohmann::json()) +
            sep + textOf(item, "customer_name") + sep + textOf(item, "employee_name");
        painter->drawText(QRectF(text.left(), text.center().y(), text.width(), text.height() / 2),
                          start | Qt::AlignVCenter, smallMetrics.elidedText(below, Qt::ElideRight, int(text.width())));

        painter->setFont(bold);
        painter->setPen(theme.onSurface);
        painter->drawText(QRectF(amounts.left(), amounts.top(), amounts.width(), amounts.height() / 2),
                          endEdge | Qt::AlignVCenter, fcfa(amountOf(item, "total_xof")));
        painter->setFont(small);
        painter->setPen(theme.onSurfaceVariant);
        // Eliding on the left cuts the words and keeps the end of the line, where the amount
        // stands.
        const QString due = t("Reste à payer") + labelColon() + fcfa(amountOf(item, "balance_due_xof"));
        painter->drawText(QRectF(amounts.left(), amounts.center().y(), amounts.width(), amounts.height() / 2),
                          endEdge | Qt::AlignVCenter,
                          smallMetrics.elidedText(due, Qt::ElideLeft, int(amounts.width())));
        painter->restore();
    }
};

// Writes thousandths as a decimal using integers only, so no rounding creeps in: 1500 gives "1.5",
// 1005 gives "1.005", 2000 gives "2.0" and -250 gives "-0.25".
QString milliText(std::int64_t milli) {
    const bool negative = milli < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit in a signed integer.
    const std::uint64_t magnitude = negative ? std::uint64_t(0) - std::uint64_t(milli) : std::uint64_t(milli);
    QString whole = QString::number(magnitude / 1000);
    QString fraction = QStringLiteral("%1").arg(magnitude % 1000, 3, 10, QLatin1Char('0'));
    // At least one decimal is kept: for 2000 the fraction "000" shrinks to "0" and no further.
    while (fraction.size() > 1 && fraction.endsWith(QLatin1Char('0'))) {
        fraction.chop(1);
    }
    return (negative ? QStringLiteral("-") : QString()) + whole + QLatin1Char('.') + fraction;
}

} // namespace

// Prefers quantity_milli and falls back to quantity when the first is missing, not a number or not
// finite. With neither, the result is empty.
QString registerSaleQuantity(const nlohmann::json& line) {
    if (!line.is_object()) {
        return {};
    }
    if (const auto milli = line.find("quantity_milli"); milli != line.end() && milli->is_number()) {
        if (milli->is_number_integer()) {
            return milliText(milli->get<std::int64_t>());
        }
        // A fractional count of thousandths keeps its finer digits, which milliText() could not
        // show: 1234.5 gives "1.2345".
        const double value = milli->get<double>() / 1000.0;
        if (std::isfinite(value)) {
            QString text = QString::number(value, 'g', 15);
            // A whole value gets ".0" so that it looks like the result of milliText(): 2000.0
            // gives "2", then "2.0". A text in exponent form is left alone, since a suffix would
            // spoil it.
            if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) {
                text += QStringLiteral(".0");
            }
            return text;
        }
    }
    if (const auto quantity = line.find("quantity"); quantity != line.end() && !quantity->is_null()) {
        // A text is shown as received and a number as JSON writes it, so 3 stays "3" here and
        // gains no decimal.
        return quantity->is_string() ? QString::fromStdString(quantity->get<std::string>())
                                     : QString::fromStdString(quantity->dump());
    }
    return {};
}

// ---- Prompts ----

QCoro::Task<std::optional<std::pair<QDate, QDate>>>
RegisterSalesPrompts::chooseDates(QPointer<QWidget> context, QDate first, QDate last, QDate start, QDate end) {
    return askDateRange(std::move(context), first, last, start, end);
}

// ---- Model ----

int RegisterSalesModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(_items.size());
}

// The delegate paints from item() and does not ask for these roles. The text serves the other
// readers of the model, such as accessibility tools.
QVariant RegisterSalesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_items.size())) {
        return {};
    }
    const nlohmann::json& item = _items[std::size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        return textOf(item, "receipt_number") + QString::fromUtf8(" · ") + textOf(item, "register_name");
    }
    return {};
}

void RegisterSalesModel::setItems(std::vector<nlohmann::json> items) {
    // A reset makes the view drop its state and lay itself out again. Equal content skips it,
    // which matters because rebuild() passes an empty list each time there is no reply.
    if (items == _items) {
        return;
    }
    beginResetModel();
    _items = std::move(items);
    endResetModel();
}

// ---- Detail ----

RegisterSaleDialog::RegisterSaleDialog(const nlohmann::json& item, const nlohmann::json& document,
                                       const QString& shopName, QWidget* parent)
    : QDialog(parent) {
    // Two sources are combined: the list row gives register, employee and date, while the fetched
    // document gives number, customer, lines and totals. The constructor can throw on a malformed
    // line; the child widgets made so far are then destroyed with the QDialog base.
    setObjectName(QStringLiteral("register-sale-detail"));
    const QString number = textOf(document, "receipt_number");
    const QString title = number.isEmpty() ? t("Facture") : number;
    setWindowTitle(title);
    setMinimumWidth(460);
    const QString sep = QString::fromUtf8(" · ");
    auto* column = new QVBoxLayout(this);
    auto* heading = plainTextLabel(title, this, 18, QFont::DemiBold);
    heading->setObjectName(QStringLiteral("register-sale-title"));
    heading->setAlignment(startEdge());
    column->addWidget(heading);
    auto* origin = plainTextLabel(textOf(item, "register_name") + sep + textOf(item, "employee_name"), this, 13);
    origin->setObjectName(QStringLiteral("register-sale-origin"));
    origin->setAlignment(startEdge());
    column->addWidget(origin);
    auto* date =
        plainTextLabel(documentDate(item.contains("occurred_at") ? item["occurred_at"] : nlohmann::json()), this, 13);
    date->setObjectName(QStringLiteral("register-sale-date"));
    date->setAlignment(startEdge());
    column->addWidget(date);
    auto* customer =
        plainTextLabel(textOf(document, "customer_name") + sep + textOf(document, "customer_phone"), this, 13);
    customer->setObjectName(QStringLiteral("register-sale-customer"));
    customer->setAlignment(startEdge());
    column->addWidget(customer);

    // A document without a lines array is accepted and shows just its heading and totals.
    if (const auto lines = document.find("lines"); lines != document.end() && lines->is_array()) {
        for (const auto& line : *lines) {
            // One entry that is not an object rejects the whole document, so no dialog appears
            // with some of its lines silently left out.
            if (!line.is_object()) {
                invalidData();
            }
            auto* row = new QWidget(this);
            row->setObjectName(QStringLiteral("register-sale-line"));
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 4, 0, 4);
            auto* texts = new QVBoxLayout();
            QString name = textOf(line, "name");
            if (name.isEmpty()) {
                name = textOf(line, "sku");
            }
            auto* nameLabel = plainTextLabel(name, row, 14, QFont::DemiBold);
            nameLabel->setObjectName(QStringLiteral("register-sale-line-name"));
            nameLabel->setAlignment(startEdge());
            texts->addWidget(nameLabel);
            // Reads as quantity × unit price, for example "1.5 × " followed by the price. The line
            // total is taken from the data and is not multiplied out here.
            auto* quantity = plainTextLabel(registerSaleQuantity(line) + QString::fromUtf8(" × ") +
                                                fcfa(amountOf(line, "unit_price_xof")),
                                            row, 12);
            quantity->setObjectName(QStringLiteral("register-sale-line-quantity"));
            quantity->setAlignment(startEdge());
            texts->addWidget(quantity);
            rowLayout->addLayout(texts, 1);
            auto* total = plainTextLabel(fcfa(amountOf(line, "total_xof")), row, 14);
            total->setObjectName(QStringLiteral("register-sale-line-total"));
            total->setWordWrap(false);
            rowLayout->addWidget(total, 0, Qt::AlignVCenter);
            column->addWidget(row);
        }
    }
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    column->addWidget(separator);
    // The totals come from the document itself and are not summed from the lines. Each key also
    // ends the object name of its label, as in "register-sale-total_xof", so renaming a key
    // renames the widget too.
    const std::pair<const char*, const char*> totals[] = {{TLR_TR("Total"), "total_xof"},
                                                          {TLR_TR("Montant payé"), "paid_xof"},
                                                          {TLR_TR("Reste à payer"), "balance_due_xof"}};
    for (const auto& [word, key] : totals) {
        auto* line = plainTextLabel(t(QString::fromUtf8(word)) + labelColon() + fcfa(amountOf(document, key)),
                                    this, 14, QFont::DemiBold);
        line->setObjectName(QStringLiteral("register-sale-%1").arg(QString::fromLatin1(key)));
        line->setAlignment(startEdge());
        column->addWidget(line);
    }
    column->addWidget(new DocumentActions(document, shopName, 80, this));
    auto* close = new QPushButton(t("Fermer"), this);
    close->setObjectName(QStringLiteral("register-sale-close"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // AlignAbsolute keeps the button on the right in a right-to-left layout as well.
    column->addWidget(close, 0, Qt::AlignRight | Qt::AlignAbsolute);
}

// ---- Page ----

RegisterSalesScreen::RegisterSalesScreen(StoreController& controller, QWidget* parent,
                                         std::shared_ptr<RegisterSalesPrompts> prompts)
    : QWidget(parent), _controller(controller),
      _prompts(prompts ? std::move(prompts) : std::make_shared<RegisterSalesPrompts>()),
      _allowed(controller.canManageRegisters()) {
    // build() has to run before load(), because load() calls rebuild(), which touches the widgets.
    // The right to manage registers was read once in the initializer list; without it the page
    // gets neither filters nor a request.
    setObjectName(QStringLiteral("register-sales-screen"));
    build();
    if (_allowed) {
        (void)load();
    }
}

RegisterSalesScreen::~RegisterSalesScreen() {
    // The detail dialog is a child of the window and not of this page, so Qt would not delete it
    // together with the page. It has to be released here.
    _closed = true;
    if (_detail) {
        _detail->deleteLater();
    }
}

void RegisterSalesScreen::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    // Without the right, the filter, list and pager widgets are not created. rebuild() returns
    // early on the same flag and must keep doing so, as it would otherwise use widgets that do not
    // exist.
    if (!_allowed) {
        auto* reserved = plainTextLabel(t("Accès réservé à la caisse principale."), this, 15);
        reserved->setObjectName(QStringLiteral("register-sales-reserved"));
        reserved->setAlignment(Qt::AlignCenter);
        column->addStretch(1);
        column->addWidget(reserved);
        column->addStretch(1);
        return;
    }
    auto* title = plainTextLabel(t("Journal des ventes des caisses"), this, 22, QFont::DemiBold);
    title->setObjectName(QStringLiteral("register-sales-title"));
    column->addWidget(title);
    column->addWidget(
        plainTextLabel(t("Factures consolidées des caisses : consultation, copie PDF et impression."), this, 13));

    // The choices on one row, the search under them: on one row they were wider than a 1 024-pixel window.
    auto* filters = new QHBoxLayout();
    filters->setSpacing(12);
    auto* searchRow = new QHBoxLayout();
    searchRow->setSpacing(12);
    QHBoxLayout* row = filters;
    // The lambda captures row by reference, so the later assignment row = searchRow sends the next
    // field to the second line. Each field is a caption above its widget.
    auto addField = [&](const QString& caption, QWidget* field, int stretch = 0) {
        auto* box = new QVBoxLayout();
        box->setSpacing(2);
        box->addWidget(fieldCaption(caption, this));
        box->addWidget(field);
        row->addLayout(box, stretch);
    };
    _registers = new QComboBox(this);
    _registers->setObjectName(QStringLiteral("register-sales-register"));
    // The signal activated comes only from a choice by the user. rebuild() can therefore set the
    // current index without starting another load.
    connect(_registers, &QComboBox::activated, this, [this](int index) {
        // The entry for all registers carries an empty text, so the query then holds an empty
        // register_id.
        _registerId = _registers->itemData(index).toString();
        apply();
    });
    addField(t("Caisse"), _registers);
    _payments = choiceBox("register-sales-payment", paymentChoices(), this);
    connect(_payments, &QComboBox::activated, this, [this](int index) {
        const QString value = _payments->itemData(index).toString();
        _payment = value.isEmpty() ? QStringLiteral("all") : value;
        apply();
    });
    addField(t("Paiement"), _payments);
    _documents = choiceBox("register-sales-document", documentChoices(), this);
    connect(_documents, &QComboBox::activated, this, [this](int index) {
        const QString value = _documents->itemData(index).toString();
        _document = value.isEmpty() ? QStringLiteral("all") : value;
        apply();
    });
    addField(t("Document"), _documents);
    _periodButton = new QPushButton(this);
    _periodButton->setObjectName(QStringLiteral("register-sales-period"));
    connect(_periodButton, &QPushButton::clicked, this, [this] { (void)chooseDates(); });
    addField(t("Période"), _periodButton);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("register-sales-search"));
    _search->setMaxLength(120);
    _search->setClearButtonEnabled(true);
    // The search field stays enabled during a load, unlike the button. Return can thus start a
    // second request while the first is pending, and the load counter then decides whose answer is
    // used.
    connect(_search, &QLineEdit::returnPressed, this, &RegisterSalesScreen::apply);
    filters->addStretch(1);
    row = searchRow;
    addField(t("Facture, client ou téléphone"), _search, 1);
    _searchButton = new QPushButton(t("Rechercher"), this);
    _searchButton->setObjectName(QStringLiteral("register-sales-search-button"));
    _searchButton->setIcon(appIcon(AppIcon::search, currentTheme().onSurface, 18));
    connect(_searchButton, &QPushButton::clicked, this, &RegisterSalesScreen::apply);
    searchRow->addWidget(_searchButton, 0, Qt::AlignBottom);
    column->addLayout(filters);
    column->addLayout(searchRow);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("register-sales-progress"));
    // Equal minimum and maximum turn the bar into a busy indicator without a percentage.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _notice = new ErrorNotice(QString(), this);
    _notice->setObjectName(QStringLiteral("register-sales-error"));
    column->addWidget(_notice);
    _summary = plainTextLabel(QString(), this, 14, QFont::DemiBold);
    _summary->setObjectName(QStringLiteral("register-sales-summary"));
    column->addWidget(_summary);

    _model = new RegisterSalesModel(this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("register-sales-list"));
    _list->setModel(_model);
    // setItemDelegate() does not take ownership, so the list is also given as parent to delete the
    // delegate.
    _list->setItemDelegate(new RegisterSaleDelegate(_list));
    _list->setUniformItemSizes(true);
    // The delegate fills the hovered card with another colour, and tracking reports mouse moves
    // while no button is pressed.
    _list->setMouseTracking(true);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // open() takes the item by value, so the row can leave the model during the request without
    // harm to the dialog.
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && index.row() < _model->rowCount()) {
            (void)open(_model->item(index.row()));
        }
    });
    column->addWidget(_list, 1);

    auto* pager = new QHBoxLayout();
    pager->addStretch(1);
    _previous = new QPushButton(t("Précédent"), this);
    _previous->setObjectName(QStringLiteral("register-sales-previous"));
    connect(_previous, &QPushButton::clicked, this, [this] {
        // A click during a load is ignored, otherwise the page number could run ahead of the list.
        // The number changes before load() because query() reads it there.
        if (_loading || _page < 2) {
            return;
        }
        --_page;
        (void)load();
    });
    _pageLabel = plainTextLabel(QString(), this, 13);
    _pageLabel->setObjectName(QStringLiteral("register-sales-page"));
    _pageLabel->setWordWrap(false);
    _next = new QPushButton(t("Suivant"), this);
    _next->setObjectName(QStringLiteral("register-sales-next"));
    connect(_next, &QPushButton::clicked, this, [this] {
        // After a failed load there is no reply, so going forward is refused while going back
        // still works from page 2 on.
        if (_loading || !hasMore(_reply)) {
            return;
        }
        ++_page;
        (void)load();
    });
    pager->addWidget(_previous);
    pager->addWidget(_pageLabel);
    pager->addWidget(_next);
    pager->addStretch(1);
    column->addLayout(pager);
    // This must stay last: it fills the texts and states of all the widgets created above.
    rebuild();
}

// Until the user picks dates, the period runs from the first of the month to today and is worked
// out anew on each call, so it follows the clock. On 17 May it is 1 May to 17 May; on 1 June it is
// that single day.
std::pair<QDate, QDate> RegisterSalesScreen::period() const {
    if (_chosen) {
        return *_chosen;
    }
    const QDate today = _controller.clock().nowLocal().date();
    return {QDate(today.year(), today.month(), 1), today};
}

QString RegisterSalesScreen::query(std::optional<QString> id) const {
    const Clock& clock = _controller.clock();
    const auto [first, last] = period();
    // The bounds are local midnights turned into UTC, and the upper one is the midnight after the
    // last day, so that day is covered whole. One hour ahead of UTC, 1 to 17 May becomes 30 April
    // 23:00 to 17 May 23:00.
    const QString from = utcText(clock.fromLocal(first, QTime(0, 0)));
    const QString to = utcText(clock.fromLocal(last.addDays(1), QTime(0, 0)));
    const QString search = _search != nullptr ? _search->text().trimmed() : QString();
    QString text = QStringLiteral("from=") + encoded(from) + QStringLiteral("&to=") + encoded(to) +
                   QStringLiteral("&register_id=") + encoded(_registerId) + QStringLiteral("&search=") +
                   encoded(search) + QStringLiteral("&payment_status=") + encoded(_payment) +
                   QStringLiteral("&document_type=") + encoded(_document) + QStringLiteral("&page=") +
                   QString::number(_page);
    // A detail request keeps the filters and the page of the list and only adds the document id.
    if (id) {
        text += QStringLiteral("&document_id=") + encoded(*id);
    }
    return text;
}

void RegisterSalesScreen::apply() {
    // A new filter may have fewer pages than the old one, so staying on page 5 could show an empty
    // list.
    _page = 1;
    (void)load();
}

// This is a plain function and not a coroutine: its checks and state changes run at once, and only
// the task of loadDetached() can suspend. The query is therefore fixed at the moment of the call.
QCoro::Task<> RegisterSalesScreen::load() {
    // The right is asked again here because it may have changed since the page was built. The
    // empty pointers give a task that ends at once, and the page keeps what it shows.
    if (_closed || !_allowed || _controller.client() == nullptr || !_controller.canManageRegisters()) {
        return loadDetached(nullptr, nullptr, {});
    }
    // A newer load drops the answer of this one.
    _loads.advance();
    // The old reply and error go before rebuild(), so the list empties, the totals fall to zero
    // and the controls lock while the request runs.
    _loading = true;
    _error.reset();
    _reply.reset();
    rebuild();
    return loadDetached(QPointer<RegisterSalesScreen>(this), QPointer<StoreClient>(_controller.client()),
                        QString::fromLatin1(kPath) + query());
}

QCoro::Task<> RegisterSalesScreen::loadDetached(QPointer<RegisterSalesScreen> self, QPointer<StoreClient> client,
                                                QString path) {
    if (!self || !client) {
        co_return;
    }
    std::exception_ptr failure;
    nlohmann::json reply;
    try {
        // The wait is tied to the lifetime of the page and to the load counter. The code after it
        // uses self without another test, so the page must still exist once this point is passed.
        reply = co_await self->_lifetime.wait(client->get(path), self->_loads);
    } catch (...) {
        // This has to come before the failure is stored: a stopped wait must leave the coroutine
        // and not be shown as an error.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!failure) {
        // Checking has its own try block, so a malformed reply takes the same path as a failed
        // request.
        try {
            if (!reply.is_object()) {
                invalidData();
            }
            const auto filter = reply.find("register_filter");
            // The filter object is required, whereas items may be absent or null, which means an
            // empty page.
            if (filter == reply.end() || !filter->is_object()) {
                invalidData();
            }
            std::vector<nlohmann::json> items;
            if (const auto list = reply.find("items"); list != reply.end() && !list->is_null()) {
                if (!list->is_array()) {
                    invalidData();
                }
                for (const auto& item : *list) {
                    if (!item.is_object()) {
                        invalidData();
                    }
                    items.push_back(item);
                }
            }
            // The members change only after the whole reply has passed the checks. A bad entry
            // halfway through the list leaves no half-filled model, and the register choice keeps
            // its earlier options.
            self->_registerFilter = *filter;
            self->_reply = reply;
            self->_model->setItems(std::move(items));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        self->_reply.reset();
        self->_error = friendlyError(failure);
    }
    // Both success and failure reach this line. Without it the filters and the pager would stay
    // disabled.
    self->_loading = false;
    self->rebuild();
}

// The dialog starts on the period in use and allows days from 1 January 2000 to 1 January of next
// year.
QCoro::Task<> RegisterSalesScreen::chooseDates() {
    const auto [start, end] = _chosen ? *_chosen : std::make_pair(period().first, period().second);
    const QDate today = _controller.clock().nowLocal().date();
    return chooseDetached(QPointer<RegisterSalesScreen>(this), _prompts, QDate(2000, 1, 1),
                          QDate(today.year() + 1, 1, 1), start, end);
}

QCoro::Task<> RegisterSalesScreen::chooseDetached(QPointer<RegisterSalesScreen> self,
                                                  std::shared_ptr<RegisterSalesPrompts> prompts, QDate first,
                                                  QDate last, QDate start, QDate end) {
    std::optional<std::pair<QDate, QDate>> chosen;
    try {
        // The coroutine holds its own share of the prompts object, which therefore lives as long
        // as the dialog does, even if the page is destroyed in between.
        chosen = co_await self->_lifetime.wait(
            prompts->chooseDates(QPointer<QWidget>(self.data()), first, last, start, end));
    } catch (...) {
        // A failure other than a stop is treated like a cancelled dialog: the period stays as it
        // was and no notice appears.
        rethrowIfStopped();
        co_return;
    }
    if (!chosen) {
        co_return;
    }
    // From here on period() returns these dates and no longer follows the clock.
    self->_chosen = chosen;
    self->apply();
}

QCoro::Task<> RegisterSalesScreen::open(nlohmann::json item) {
    if (_closed || !_allowed || _controller.client() == nullptr) {
        return openDetached(nullptr, nullptr, {}, {});
    }
    // The path is built first because the item is moved away in the call below.
    const QString path = QString::fromLatin1(kPath) + query(textOf(item, "id"));
    return openDetached(QPointer<RegisterSalesScreen>(this), QPointer<StoreClient>(_controller.client()), path,
                        std::move(item));
}

QCoro::Task<> RegisterSalesScreen::openDetached(QPointer<RegisterSalesScreen> self, QPointer<StoreClient> client,
                                                QString path, nlohmann::json item) {
    if (!self || !client) {
        co_return;
    }
    std::exception_ptr failure;
    nlohmann::json reply;
    try {
        // The load counter is not passed here, so changing the filter or the page does not discard
        // a detail being fetched.
        reply = co_await self->_lifetime.wait(client->get(path));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            const auto document = reply.is_object() ? reply.find("document") : reply.end();
            if (!reply.is_object() || document == reply.end() || !document->is_object()) {
                invalidData();
            }
            // One detail is shown at a time: the dialog of an earlier sale is released before the
            // new one takes its place.
            if (self->_detail) {
                self->_detail->deleteLater();
            }
            // With the window as parent, open() blocks the whole window and not just this page. It
            // returns at once, so the coroutine ends while the dialog is still shown.
            auto* dialog = new RegisterSaleDialog(item, *document, self->_controller.shopName(), self->window());
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            self->_detail = dialog;
            dialog->open();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The reply is left untouched, so the list stays visible under the notice. The next load
        // clears the message.
        self->_error = friendlyError(failure);
        self->rebuild();
    }
}

void RegisterSalesScreen::rebuildRegisterChoice() {
    // rebuild() runs often, so the box is refilled only when the options or the chosen register
    // differ from what it shows. The id is part of the signature because a new choice alone must
    // also update the current entry.
    const QString signature = QString::fromStdString(_registerFilter.dump()) + QLatin1Char('|') + _registerId;
    if (signature == _shownRegisters) {
        return;
    }
    _shownRegisters = signature;
    // Clearing and refilling moves the current index several times; the blocker keeps those steps
    // from being signalled.
    const QSignalBlocker block(_registers);
    _registers->clear();
    _registers->addItem(t("Toutes les caisses"), QString());
    // Without an options array the box still offers the entry for all registers.
    if (const auto options = _registerFilter.find("options"); options != _registerFilter.end() && options->is_array()) {
        for (const auto& option : *options) {
            const QString id = textOf(option, "register_id");
            _registers->addItem(textOf(option, "name"), id);
        }
    }
    const int selected = _registers->findData(_registerId);
    _registers->setCurrentIndex(selected < 0 ? 0 : selected);
}

void RegisterSalesScreen::setError(std::optional<QString> text) {
    _error = std::move(text);
    rebuild();
}

// Derives the whole display from the members, so it can run after any change and as often as
// needed. Code that changes the page's state sets the members first and then calls it.
void RegisterSalesScreen::rebuild() {
    if (!_allowed) {
        return;
    }
    rebuildRegisterChoice();
    _registers->setEnabled(!_loading);
    _payments->setEnabled(!_loading);
    _documents->setEnabled(!_loading);
    _periodButton->setEnabled(!_loading);
    _searchButton->setEnabled(!_loading);
    // findData() gives -1 for an unknown value, and max() turns that into the first entry, "all".
    _payments->setCurrentIndex(std::max(0, _payments->findData(_payment)));
    _documents->setCurrentIndex(std::max(0, _documents->findData(_document)));
    const auto [first, last] = period();
    _periodButton->setText(
        AppStrings::format(QString::fromUtf8(TLR_TR("Du {0} au {1}")), {first.toString(QStringLiteral("dd/MM/yyyy")),
                                                                        last.toString(QStringLiteral("dd/MM/yyyy"))}));
    _progress->setVisible(_loading);
    _notice->setVisible(_error.has_value());
    if (_error) {
        _notice->setMessage(*_error);
    }
    // Only loadDetached() fills the model. This line empties it when a load starts or fails.
    if (!_reply) {
        _model->setItems({});
    }
    // A missing or malformed summary becomes an empty object, from which amountOf() reads nullopt,
    // so the document count shows 0.
    const nlohmann::json summary = _reply && _reply->contains("summary") && (*_reply)["summary"].is_object()
                                       ? (*_reply)["summary"]
                                       : nlohmann::json::object();
    const auto total = amountOf(summary, "total");
    _summary->setText(QString::number(total.value_or(0)) + QLatin1Char(' ') + t("document(s)") +
                      QString::fromUtf8(" · ") + t("Total") + labelColon() +
                      fcfa(amountOf(summary, "total_xof")) + QString::fromUtf8(" · ") + t("Reste à payer") +
                      labelColon() + fcfa(amountOf(summary, "due_xof")));
    _pageLabel->setText(t("Page") + QLatin1Char(' ') + QString::number(_page));
    // The same conditions guard the click handlers, so the buttons and their actions must be
    // changed together.
    _previous->setEnabled(!_loading && _page >= 2);
    _next->setEnabled(!_loading && hasMore(_reply));
}

} // namespace tlr
