// The pro forma screen: the form with its lines and live totals, the save that never creates a pro forma
// twice (a pending request is only ever resumed), the preview, the document dialog and the shop's history.

#include "tellaro_app/screens/documents/proforma_screen.h"

#include "proforma_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/proforma.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace tlr {

using namespace proforma_parts;

namespace proforma_parts {
// Kept out of the anonymous namespace, where it would have internal linkage and be out of reach of
// other source files.
Q_LOGGING_CATEGORY(proformaLog, "tlr.ui")
}

namespace {

// The messages are written in French and looked up in the current language when they are shown, so
// the constants themselves act as the translation keys.
constexpr const char* kInvalidTax = TLR_TR("Saisissez un taux de 0 à 100 avec deux décimales au maximum.");

// Goes with the discount and the fees, where 0 passes; kPriceMessage below goes with a minimum of
// 1.
constexpr const char* kAmountMessage = TLR_TR("Saisissez un montant entier positif ou nul.");

constexpr const char* kPriceMessage = TLR_TR("Saisissez un prix entier positif en FCFA.");

constexpr const char* kNameMessage = TLR_TR("Saisissez une désignation.");

constexpr const char* kPickMessage = TLR_TR("Choisissez un article du catalogue.");

// The text with every white space removed, as amounts are typed ("1 500").
QString withoutSpaces(const QString& text) {
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace()) {
            kept += c;
        }
    }
    return kept;
}

// Empty text is no number. The plain range test is deliberate: QChar::isDigit() would also accept
// the digits of other scripts.
bool asciiDigits(const QString& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// A typed whole number: ASCII digits, optionally signed. A text that is no number at all is a format error,
// not a DomainError; a number out of range fails the field's check.
std::int64_t typedWhole(const QString& text, std::string_view field, std::int64_t min, std::int64_t max) {
    // One leading sign is set aside for the digit check, but the full text is converted: "-5"
    // passes the check as "5" and reaches checkedInt() as -5, where a minimum of 0 or 1 refuses
    // it. "--5" and an empty text already fail here.
    const QString digits = text.startsWith(u'-') || text.startsWith(u'+') ? text.mid(1) : text;
    if (!asciiDigits(digits)) {
        throw std::invalid_argument("not a whole number");
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok) {
        // More digits than a 64-bit number holds: out of any range.
        failInvalidValue(field);
    }
    return checkedInt(nlohmann::json(std::int64_t(value)), field, min, max);
}

// Whether a typed amount is a whole number within the range (the field's own check).
bool wholeWithin(const QString& text, std::int64_t min, std::int64_t max) {
    // "1 500" becomes "1500" and passes, while a sign, a comma or an empty text gives false.
    // Digits too many for 64 bits turn ok false, so they count as out of range instead of wrapping
    // round.
    const QString digits = withoutSpaces(text);
    if (!asciiDigits(digits)) {
        return false;
    }
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    return ok && value >= min && value <= max;
}

// field() hands back a line edit or a text box as a plain QWidget, so the kind has to be found out
// here. Null or another kind of widget reads as empty text.
QString fieldText(const QWidget* field) {
    if (const auto* line = qobject_cast<const QLineEdit*>(field)) {
        return line->text();
    }
    if (const auto* box = qobject_cast<const QPlainTextEdit*>(field)) {
        return box->toPlainText();
    }
    return {};
}

// The label starts empty and carries its French source in the "french" property. retranslate()
// finds it by that property, so a label made here needs no member and no extra call, but it stays
// blank until retranslate() has run.
QLabel* frenchLabel(const char* french, const QString& objectName, QWidget* parent, int size = 14,
                    QFont::Weight weight = QFont::Normal) {
    auto* label = plainTextLabel(QString(), parent, size, weight);
    label->setObjectName(objectName);
    label->setProperty("french", QString::fromUtf8(french));
    return label;
}

// The hidden state is more than looks: validate() reads isHidden() of these labels to decide
// whether a field is in error. They therefore have to start hidden.
QLabel* messageLabel(const QString& objectName, QWidget* parent) {
    auto* label = plainTextLabel(QString(), parent, 12);
    label->setObjectName(objectName);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->hide();
    return label;
}

// A present message shows the label, even if its text is empty; without one the label is emptied
// and hidden, which validate() takes as no error.
void showMessage(QLabel* label, const std::optional<QString>& message) {
    if (label == nullptr) {
        return;
    }
    label->setText(message.value_or(QString()));
    label->setVisible(message.has_value());
}

// The first active entry of that id.
const CatalogProduct* activeProduct(const StoreController& controller, const std::string& variantId) {
    // One variant id can match several catalogue entries. Inactive ones are passed over, and null
    // means that nothing can be chosen under this id.
    for (const CatalogProduct* product : controller.catalogProductsOf(variantId)) {
        if (product->active()) {
            return product;
        }
    }
    return nullptr;
}

// An hourglass: the request that waits for its answer.
QPixmap pendingPixmap(const QColor& color) {
    // The pixmap is sized in device pixels and tagged with the ratio, so the drawing below keeps
    // to a square of 28 by 28 logical units: at a ratio of 2 it holds 56 by 56 pixels.
    const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(28, 28) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2));
    painter.drawLine(QPointF(7, 4), QPointF(21, 4));
    painter.drawLine(QPointF(7, 24), QPointF(21, 24));
    QPainterPath glass;
    // Two crossing diagonals between the bars make the glass. The second moveTo() starts a
    // separate stroke; without it a line would join the two.
    glass.moveTo(8, 4);
    glass.lineTo(20, 24);
    glass.moveTo(20, 4);
    glass.lineTo(8, 24);
    painter.drawPath(glass);
    return pixmap;
}

// A magnifier for the history's search field.
QIcon searchIcon(const QColor& color) {
    QPixmap pixmap(QSize(20, 20));
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2));
    // The circle's rim meets the diagonal at about 8.5 + 5.5 × 0.707 = 12.4, which is why the
    // handle starts at 12.5.
    painter.drawEllipse(QPointF(8.5, 8.5), 5.5, 5.5);
    painter.drawLine(QPointF(12.5, 12.5), QPointF(17.5, 17.5));
    return QIcon(pixmap);
}

QString translatedFrench(const QObject* object) {
    return AppStrings::text(object->property("french").toString());
}

} // namespace

// ---- Lines ----

nlohmann::json ProformaScreen::ProformaLine::value() const {
    // Builds the line as the request carries it. An unreadable quantity or price throws and passes
    // through request(): calculated() turns that into hidden totals, issue() and preview() into an
    // error notice.
    nlohmann::json line = nlohmann::json::object();
    line["item_source"] = freeText ? "free_text" : "catalog";
    // The member is present in both cases: a free line gets null even if a variant id were left
    // over, and so does a catalogue line with nothing picked.
    line["catalog_variant_id"] = !freeText && variantId ? nlohmann::json(*variantId) : nlohmann::json(nullptr);
    line["name"] = toUtf8(name->text().trimmed());
    line["quantity_milli"] = Quantity::parse(toUtf8(quantity->text())).milli();
    // Spaces go first, so "12 500" is read as 12500. The minimum of 1 refuses a price of 0.
    line["unit_price_xof"] = typedWhole(withoutSpaces(price->text()), "prix unitaire", 1, kMaxAmountXof);
    return line;
}

// ---- Screen ----

std::int64_t ProformaScreen::_tax(const QString& text) {
    // Turns a typed percentage into basis points, with a comma or a point as decimal mark; an
    // empty field means no tax. "18,5" becomes "18.5", is captured as "18" and "5", and gives 18 *
    // 100 + 50 = 1850.
    const QString rate = text.trimmed().replace(u',', u'.');
    if (rate.isEmpty()) {
        return 0;
    }
    // ASCII digits only, anchored at the very end: no other script's digits, no trailing line break.
    static const QRegularExpression shape(QStringLiteral("\\A([0-9]{1,3})(?:\\.([0-9]{1,2}))?\\z"));
    const QRegularExpressionMatch match = shape.match(rate);
    if (!match.hasMatch()) {
        throw DomainError("invalid_tax", kInvalidTax);
    }
    QString decimals = match.captured(2);
    // The decimals are padded on the right: "5" has to count as 50 basis points, not 5, and an
    // absent part becomes "00".
    while (decimals.size() < 2) {
        decimals += u'0';
    }
    const std::int64_t basisPoints = match.captured(1).toLongLong() * 100 + decimals.toLongLong();
    // The pattern lets through up to 999.99, so the limit of 100 percent is set here: "100.00"
    // gives 10000 and passes, "100.01" gives 10001 and is refused.
    return checkedInt(nlohmann::json(basisPoints), "taux de taxe", 0, 10000);
}

// Year, month and day with the last two padded, so month 3 is written "03". The form keeps its
// dates as this text, request() sends it unchanged and pickDate() parses it back.
QString ProformaScreen::_civil(QDate date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// Counted in calendar days from the clock's local date; QDate carries the sum over the ends of
// months and years.
QString ProformaScreen::_validityDefault(const Clock& clock) {
    return _civil(clock.nowLocal().date().addDays(30));
}

// The order of the steps counts. build() creates the widgets that the later calls use, the
// controller's signal is connected once they exist, and checkPending() comes last because it ends
// in refresh(). Without a dialogs argument the screen makes its own set.
ProformaScreen::ProformaScreen(StoreController& controller, QWidget* parent, std::shared_ptr<ProformaDialogs> dialogs)
    : QWidget(parent), _controller(controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<ProformaDialogs>()) {
    setObjectName(QStringLiteral("proforma-screen"));
    _operationId = newId();
    _issueDate = _civil(_controller.clock().nowLocal().date());
    _validUntil = _validityDefault(_controller.clock());
    build();
    appendLine(_nextLineKey++);
    setFieldText(_paymentTerms, shopPaymentTerms(_controller));
    connect(&_controller, &StoreController::changed, this, &ProformaScreen::changed);
    retranslate();
    refresh();
    start(checkPending());
}

ProformaScreen::~ProformaScreen() = default;

// refresh() asks this anew on every run and swaps the whole content for the notice, so a change of
// rights shows at the next refresh.
bool ProformaScreen::allowed() const {
    return _controller.can(QStringLiteral("sales.record"));
}

// A pending request locks the form just as a running save does: the stored request has to be
// settled before another one is written.
bool ProformaScreen::editable() const {
    return !_saving && !_pending;
}

// Stricter than editable(), as a save also needs the server and an unlocked, idle controller. The
// resume button cannot use this test, because a pending request is the very case it is there for.
bool ProformaScreen::saveMayStart() const {
    return !_saving && !_pending && _controller.serverOk() && !_controller.locked() && !_controller.busy();
}

// Runs a task that nobody awaits. The screen and the task are passed to the inner coroutine as
// parameters, not as captures: parameters move into the coroutine's frame, whereas captures would
// be gone with the temporary lambda after the first suspension.
void ProformaScreen::start(QCoro::Task<> task) {
    // Each step catches its own failures; this only keeps a stray one from leaving the event loop's turn.
    [](QCoro::Task<> running, QPointer<ProformaScreen> self) -> QCoro::Task<> {
        try {
            co_await unowned(std::move(running));
        } catch (const std::exception& failure) {
            qCWarning(proformaLog) << "pro forma step failed:" << failure.what();
            // The screen may have been destroyed while the task was suspended. The QPointer is
            // null then, and the failure is just logged.
            if (self) {
                self->_error = friendlyError(failure);
                self->refresh();
            }
        }
    }(std::move(task), QPointer<ProformaScreen>(this));
}

// Adds a label, an input, and where asked a help text and an error label to the column, then
// returns the input. More than one line gives a text box, otherwise a line edit. The object names
// of the labels are derived from key, so key has to be unique in the form.
QWidget* ProformaScreen::field(QWidget* parent, QVBoxLayout* column, const QString& key, const char* label,
                               const char* explanation, int lines, int max, bool number, QLabel** error) {
    column->addWidget(frenchLabel(label, key + QStringLiteral("-label"), parent, 12));
    QWidget* input = nullptr;
    if (lines > 1) {
        auto* box = new QPlainTextEdit(parent);
        // Tab leaves the box instead of typing a tab character, so the keyboard order also works
        // through the fields with several lines.
        box->setTabChangesFocus(true);
        const int lineHeight = box->fontMetrics().lineSpacing();
        box->setFixedHeight(lines * lineHeight + 18);
        // QPlainTextEdit has no maximum length of its own, so the limit is kept here.
        // setPlainText() fires textChanged again; that second pass finds the text within max and
        // refreshes the totals, which is why the first one returns early.
        connect(box, &QPlainTextEdit::textChanged, this, [this, box, max] {
            const QString text = box->toPlainText();
            if (text.size() > max) {
                // Typed or pasted beyond the limit: the end is cut, the cursor stays at the end.
                box->setPlainText(text.left(max));
                box->moveCursor(QTextCursor::End);
                return;
            }
            refreshTotals();
        });
        input = box;
    } else {
        auto* line = new QLineEdit(parent);
        line->setMaxLength(max);
        if (number) {
            // The hint guides on-screen keyboards and filters nothing, so the text still has to be
            // checked when it is read. The fixed direction keeps numbers readable in a
            // right-to-left layout.
            line->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
            line->setLayoutDirection(Qt::LeftToRight);
        }
        connect(line, &QLineEdit::textChanged, this, [this] { refreshTotals(); });
        input = line;
    }
    input->setObjectName(key);
    column->addWidget(input);
    if (explanation != nullptr) {
        column->addWidget(frenchLabel(explanation, key + QStringLiteral("-help"), parent, 12));
    }
    if (error != nullptr) {
        *error = messageLabel(key + QStringLiteral("-error"), parent);
        column->addWidget(*error);
    }
    // Collected so that refresh() can lock these inputs in one loop. The customer fields and the
    // inputs of the lines are locked on their own paths.
    _formControls.push_back(input);
    return input;
}

// Creates the widgets once; what shows afterwards is decided in refresh(). The permission notice
// and the content are siblings, so that one can replace the other.
void ProformaScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _denied = frenchLabel(TLR_TR("Une autorisation de vente est nécessaire pour établir une pro forma."),
                          QStringLiteral("proforma-denied"), this, 16);
    _denied->setAlignment(Qt::AlignCenter);
    outer->addWidget(_denied);

    _content = new QWidget(this);
    outer->addWidget(_content, 1);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(12);

    auto* chips = new QHBoxLayout;
    _newChip = new QPushButton(_content);
    _newChip->setObjectName(QStringLiteral("proforma-mode-new"));
    // A click toggles a checkable button by itself. setHistoryMode() ends in refresh(), which sets
    // both chips from _historyMode, so a click on the active chip does not leave it unchecked.
    _newChip->setCheckable(true);
    _newChip->setProperty("french", QString::fromUtf8(TLR_TR("Nouvelle pro forma")));
    connect(_newChip, &QPushButton::clicked, this, [this] { setHistoryMode(false); });
    chips->addWidget(_newChip);
    _historyChip = new QPushButton(_content);
    _historyChip->setObjectName(QStringLiteral("proforma-mode-history"));
    _historyChip->setCheckable(true);
    _historyChip->setProperty("french", QString::fromUtf8(TLR_TR("Historique des pro forma")));
    connect(_historyChip, &QPushButton::clicked, this, [this] { setHistoryMode(true); });
    chips->addWidget(_historyChip);
    chips->addStretch(1);
    column->addLayout(chips);

    // Goes with a server that does not support pro formas. refresh() then also disables the save
    // and search buttons, while the fields stay open for typing and preview.
    _unsupported = frenchLabel(
        TLR_TR("Mettez à jour le serveur local en 0.13.0 puis actualisez cette caisse pour enregistrer les pro forma."),
        QStringLiteral("proforma-unsupported"), _content);
    column->addWidget(_unsupported);

    _pendingCard = new QFrame(_content);
    _pendingCard->setObjectName(QStringLiteral("proforma-pending"));
    _pendingCard->setFrameShape(QFrame::StyledPanel);
    auto* card = new QHBoxLayout(_pendingCard);
    auto* icon = new QLabel(_pendingCard);
    icon->setPixmap(pendingPixmap(currentTheme().primary));
    card->addWidget(icon, 0, Qt::AlignTop);
    auto* cardText = new QVBoxLayout;
    _pendingTitle = frenchLabel(TLR_TR("Une pro forma attend sa confirmation"),
                                QStringLiteral("proforma-pending-title"), _pendingCard, 16, QFont::DemiBold);
    cardText->addWidget(_pendingTitle);
    _pendingText = plainTextLabel(QString(), _pendingCard);
    _pendingText->setObjectName(QStringLiteral("proforma-pending-text"));
    cardText->addWidget(_pendingText);
    card->addLayout(cardText, 1);
    // issue(true) sends the stored body and ignores what the form shows. That keeps the operation
    // id of the first attempt, by which the server can recognise the request.
    _resume = new QPushButton(_pendingCard);
    _resume->setObjectName(QStringLiteral("proforma-resume"));
    _resume->setProperty("french", QString::fromUtf8(TLR_TR("Reprendre la pro forma")));
    connect(_resume, &QPushButton::clicked, this, [this] { start(issue(true)); });
    card->addWidget(_resume, 0, Qt::AlignVCenter);
    column->addWidget(_pendingCard);

    _errorNotice = new ErrorNotice(QString(), _content);
    _errorNotice->setObjectName(QStringLiteral("proforma-error"));
    column->addWidget(_errorNotice);

    // The stack has to exist before its pages, which take it as parent. The order of the two
    // addWidget() calls counts as well: refresh() picks the form as index 0 and the history as
    // index 1.
    _modes = new QStackedWidget(_content);
    _modes->addWidget(buildForm());
    _modes->addWidget(buildHistory());
    column->addWidget(_modes, 1);
}

// Builds the form page from top to bottom: dates, customer, lines, then amounts and terms. Its
// inputs report each change to refreshTotals(), so the totals need no button to update them.
QWidget* ProformaScreen::buildForm() {
    _formScroll = new QScrollArea(_modes);
    _formScroll->setObjectName(QStringLiteral("proforma-form-scroll"));
    _formScroll->setWidgetResizable(true);
    _formScroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(_formScroll);
    form->setObjectName(QStringLiteral("proforma-form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 12, 12);
    column->setSpacing(8);

    column->addWidget(
        frenchLabel(TLR_TR("Créer une facture pro forma"), QStringLiteral("proforma-title"), form, 20, QFont::Bold));
    column->addWidget(frenchLabel(
        TLR_TR("Préparez une proposition commerciale avec sa durée de validité et ses conditions. Les articles peuvent "
               "venir du catalogue ou être saisis librement."),
        QStringLiteral("proforma-intro"), form));

    auto* dates = new QHBoxLayout;
    _issueButton = new QPushButton(form);
    _issueButton->setObjectName(QStringLiteral("proforma-issue-date"));
    _issueButton->setProperty("outlined", true);
    connect(_issueButton, &QPushButton::clicked, this, [this] { start(pickDate(false)); });
    dates->addWidget(_issueButton);
    _validButton = new QPushButton(form);
    _validButton->setObjectName(QStringLiteral("proforma-valid-until"));
    _validButton->setProperty("outlined", true);
    connect(_validButton, &QPushButton::clicked, this, [this] { start(pickDate(true)); });
    dates->addWidget(_validButton);
    dates->addStretch(1);
    column->addLayout(dates);

    // The two edits are created here and lent to CustomerFields, so that request() and reset() can
    // read and write them directly.
    _customerName = new QLineEdit(form);
    _customerName->setObjectName(QStringLiteral("proforma-customer-name"));
    _customerPhone = new QLineEdit(form);
    _customerPhone->setObjectName(QStringLiteral("proforma-customer-phone"));
    connect(_customerName, &QLineEdit::textChanged, this, [this] { refreshTotals(); });
    connect(_customerPhone, &QLineEdit::textChanged, this, [this] { refreshTotals(); });
    _customer = new CustomerFields(
        _controller, _customerName, _customerPhone, QStringLiteral("proforma"), false, true,
        [this] { refreshTotals(); }, form);
    column->addWidget(_customer);

    // The two numbers at the end are the visible lines and the maximum length: here 2 lines and
    // 400 characters.
    _address = field(form, column, QStringLiteral("proforma-address"), TLR_TR("Adresse du client (facultatif)"),
                     nullptr, 2, 400);
    _email =
        field(form, column, QStringLiteral("proforma-email"), TLR_TR("E-mail du client (facultatif)"), nullptr, 1, 160);
    _subject = field(form, column, QStringLiteral("proforma-subject"), TLR_TR("Objet de la proposition (facultatif)"),
                     nullptr, 1, 200);
    _reference = field(form, column, QStringLiteral("proforma-reference"),
                       TLR_TR("Référence client / demande (facultatif)"), nullptr, 1, 160);

    // The line cards have a layout of their own, so a position in _lines is also the position in
    // this layout and new cards stay above the add button.
    _lineColumn = new QVBoxLayout;
    _lineColumn->setSpacing(10);
    column->addLayout(_lineColumn);
    _addLine = new QPushButton(form);
    _addLine->setObjectName(QStringLiteral("proforma-add-line"));
    _addLine->setProperty("french", QString::fromUtf8(TLR_TR("Ajouter un article")));
    _addLine->setProperty("outlined", true);
    connect(_addLine, &QPushButton::clicked, this, [this] { addLine(); });
    column->addWidget(_addLine, 0, Qt::AlignLeading);

    auto* amounts = new QFrame(form);
    amounts->setObjectName(QStringLiteral("proforma-amounts"));
    amounts->setFrameShape(QFrame::StyledPanel);
    auto* box = new QVBoxLayout(amounts);
    box->addWidget(frenchLabel(TLR_TR("Montants et conditions"), QStringLiteral("proforma-amounts-title"), amounts, 16,
                               QFont::DemiBold));
    auto* numbers = new QHBoxLayout;
    auto* discountColumn = new QVBoxLayout;
    _discount = field(amounts, discountColumn, QStringLiteral("proforma-discount"), TLR_TR("Remise globale (FCFA)"),
                      nullptr, 1, 500, true, &_discountError);
    numbers->addLayout(discountColumn);
    auto* feesColumn = new QVBoxLayout;
    _fees = field(amounts, feesColumn, QStringLiteral("proforma-fees"), TLR_TR("Frais complémentaires (FCFA)"), nullptr,
                  1, 500, true, &_feesError);
    numbers->addLayout(feesColumn);
    box->addLayout(numbers);
    // No error label is asked for here. A rate that _tax() refuses hides the totals while typing
    // and is reported in the error notice on save or preview.
    _taxRate = field(amounts, box, QStringLiteral("proforma-tax"), TLR_TR("Taxe ajoutée (%)"),
                     TLR_TR("Facultatif, 0 par défaut. Le taux est appliqué au sous-total après remise et frais. Deux "
                            "décimales au maximum."),
                     1, 500, true);
    // Setting the zeros already fires textChanged and so refreshTotals(), before the totals labels
    // below exist. That method returns early while _subtotalLine is null; keep that guard if the
    // order changes here.
    setFieldText(_discount, QStringLiteral("0"));
    setFieldText(_fees, QStringLiteral("0"));
    setFieldText(_taxRate, QStringLiteral("0"));
    _subtotalLine = plainTextLabel(QString(), amounts);
    _subtotalLine->setObjectName(QStringLiteral("proforma-subtotal"));
    box->addWidget(_subtotalLine);
    _totalLine = plainTextLabel(QString(), amounts, 20, QFont::Bold);
    _totalLine->setObjectName(QStringLiteral("proforma-total"));
    box->addWidget(_totalLine);
    _paymentTerms = field(amounts, box, QStringLiteral("proforma-payment-terms"),
                          TLR_TR("Conditions de paiement (facultatif)"), nullptr, 3, 600);
    _deliveryTerms = field(amounts, box, QStringLiteral("proforma-delivery-terms"),
                           TLR_TR("Livraison / exécution (facultatif)"), nullptr, 3, 600);
    _notes =
        field(amounts, box, QStringLiteral("proforma-notes"), TLR_TR("Observations (facultatif)"), nullptr, 3, 1200);
    box->addWidget(frenchLabel(TLR_TR("Les coordonnées professionnelles de la boutique sont reprises depuis « Cette "
                                      "caisse ». RCCM et IFU restent facultatifs."),
                               QStringLiteral("proforma-profile-note"), amounts, 12));
    auto* buttons = new QHBoxLayout;
    _preview = new QPushButton(amounts);
    _preview->setObjectName(QStringLiteral("proforma-preview"));
    _preview->setProperty("french", QString::fromUtf8(TLR_TR("Aperçu")));
    _preview->setProperty("outlined", true);
    connect(_preview, &QPushButton::clicked, this, [this] { start(preview()); });
    buttons->addWidget(_preview);
    // Has no "french" property because its text depends on the state: refresh() switches it while
    // a save runs.
    _create = new QPushButton(amounts);
    _create->setObjectName(QStringLiteral("proforma-create"));
    connect(_create, &QPushButton::clicked, this, [this] { start(issue(false)); });
    buttons->addWidget(_create);
    buttons->addStretch(1);
    box->addLayout(buttons);
    box->addWidget(frenchLabel(TLR_TR("Un numéro unique est attribué à l’enregistrement. La pro forma est conservée "
                                      "dans son historique, sans modifier le stock, les ventes ni les impayés."),
                               QStringLiteral("proforma-number-note"), amounts, 12));
    column->addWidget(amounts);
    column->addStretch(1);
    // The layout has to be in place before this call, or the form would not show. The scroll area
    // takes ownership of it.
    _formScroll->setWidget(form);
    return _formScroll;
}

// Builds the history page. The model holds the items on display, the delegate reports clicks as
// row numbers, and the handlers look the row up in the model before they start a task.
QWidget* ProformaScreen::buildHistory() {
    auto* history = new QWidget(_modes);
    history->setObjectName(QStringLiteral("proforma-history"));
    auto* column = new QVBoxLayout(history);
    column->setContentsMargins(0, 0, 0, 0);
    auto* controls = new QHBoxLayout;
    _search = new QLineEdit(history);
    _search->setObjectName(QStringLiteral("proforma-search"));
    _search->setFixedWidth(360);
    _search->setMaxLength(120);
    _search->setClearButtonEnabled(true);
    _search->addAction(searchIcon(currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    connect(_search, &QLineEdit::returnPressed, this, [this] { start(searchFirstPage()); });
    controls->addWidget(_search);
    _searchButton = new QPushButton(history);
    _searchButton->setObjectName(QStringLiteral("proforma-search-button"));
    _searchButton->setProperty("french", QString::fromUtf8(TLR_TR("Rechercher")));
    connect(_searchButton, &QPushButton::clicked, this, [this] { start(searchFirstPage()); });
    controls->addWidget(_searchButton);
    controls->addStretch(1);
    column->addLayout(controls);

    _progress = new QProgressBar(history);
    _progress->setObjectName(QStringLiteral("proforma-history-progress"));
    // A range from 0 to 0 turns the bar into a busy indicator, as a load gives no figure for its
    // progress.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);

    column->addWidget(frenchLabel(TLR_TR("Pro forma enregistrées pour la boutique, toutes caisses. Elles ne sont pas "
                                         "comptées comme des ventes ou des impayés."),
                                  QStringLiteral("proforma-history-intro"), history));
    _historyEmpty = frenchLabel(TLR_TR("Aucune pro forma pour cette recherche."),
                                QStringLiteral("proforma-history-empty"), history);
    column->addWidget(_historyEmpty);

    _history = new ProformaHistoryModel(this);
    _historyList = new QListView(history);
    _historyList->setObjectName(QStringLiteral("proforma-history-list"));
    _historyList->setModel(_history);
    auto* delegate = new ProformaHistoryDelegate(_historyList);
    _historyList->setItemDelegate(delegate);
    // Without selection the current index alone marks the tile the keyboard is on, and the Enter
    // shortcut below reads that index.
    _historyList->setSelectionMode(QAbstractItemView::NoSelection);
    // Lets the view reuse one size for the whole list, which holds as long as the delegate gives
    // the rows equal heights.
    _historyList->setUniformItemSizes(true);
    _historyList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _historyList->setFrameShape(QFrame::NoFrame);
    _historyList->setMouseTracking(true);
    connect(delegate, &ProformaHistoryDelegate::openRequested, this, [this](int row) {
        // The row is checked against the items of this moment, so one outside the list does
        // nothing. The two handlers differ just in the flag they pass to open().
        if (row >= 0 && row < int(_history->items().size())) {
            start(open(_history->items()[std::size_t(row)], false));
        }
    });
    connect(delegate, &ProformaHistoryDelegate::duplicateRequested, this, [this](int row) {
        if (row >= 0 && row < int(_history->items().size())) {
            start(open(_history->items()[std::size_t(row)], true));
        }
    });
    // Keyboard first: the arrows move between tiles, Enter opens the current one as a click does.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // The main and the keypad key are bound separately. The widget context limits both to a
        // list that has the focus, so Enter in the search field still starts a search.
        auto* shortcut = new QShortcut(key, _historyList, nullptr, nullptr, Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            const QModelIndex current = _historyList->currentIndex();
            // A tile whose openable role is false ignores the key. The valid index also covers an
            // empty list and a list with no current tile.
            if (current.isValid() && current.data(ProformaHistoryModel::openableRole).toBool()) {
                start(open(_history->items()[std::size_t(current.row())], false));
            }
        });
    }
    column->addWidget(_historyList, 1);

    auto* pager = new QHBoxLayout;
    pager->addStretch(1);
    _previous = new QPushButton(history);
    _previous->setObjectName(QStringLiteral("proforma-previous"));
    _previous->setProperty("french", QString::fromUtf8(TLR_TR("Précédent")));
    connect(_previous, &QPushButton::clicked, this, [this] { start(previousPage()); });
    pager->addWidget(_previous);
    _pageLabel = plainTextLabel(QString(), history);
    _pageLabel->setObjectName(QStringLiteral("proforma-page"));
    // Keeps the label no wider than its text, so the two page buttons stay close to it.
    _pageLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    pager->addWidget(_pageLabel);
    _next = new QPushButton(history);
    _next->setObjectName(QStringLiteral("proforma-next"));
    _next->setProperty("french", QString::fromUtf8(TLR_TR("Suivant")));
    connect(_next, &QPushButton::clicked, this, [this] { start(nextPage()); });
    pager->addWidget(_next);
    column->addLayout(pager);
    return history;
}

// The line joins _lines before its card is built, because the card's position is taken from the
// new size. The returned reference stays valid when more lines are added: the vector moves its
// pointers, not the lines.
ProformaScreen::ProformaLine& ProformaScreen::appendLine(int key) {
    auto line = std::make_unique<ProformaLine>();
    line->key = key;
    ProformaLine& made = *line;
    _lines.push_back(std::move(line));
    lineCard(made, int(_lines.size()) - 1);
    return made;
}

// The card's signals carry the line's key, not its position or address. Positions shift when a
// line is removed, and a key that is gone simply matches nothing in the lookups.
void ProformaScreen::lineCard(ProformaLine& line, int position) {
    const QString suffix = QString::number(line.key);
    const int key = line.key;
    auto* card = new QFrame(_lineColumn->parentWidget());
    card->setObjectName(QStringLiteral("proforma-line-") + suffix);
    card->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(card);
    auto* heading = new QHBoxLayout;
    line.title = plainTextLabel(QString(), card, 15, QFont::Bold);
    line.title->setObjectName(QStringLiteral("proforma-line-title-") + suffix);
    heading->addWidget(line.title, 1);
    line.remove = new QToolButton(card);
    line.remove->setObjectName(QStringLiteral("proforma-remove-") + suffix);
    line.remove->setIcon(appIcon(AppIcon::close, currentTheme().error));
    connect(line.remove, &QToolButton::clicked, this, [this, key] { removeLine(key); });
    heading->addWidget(line.remove);
    column->addLayout(heading);

    line.free = new QCheckBox(card);
    line.free->setObjectName(QStringLiteral("proforma-free-") + suffix);
    line.free->setProperty("french", QString::fromUtf8(TLR_TR("Saisir un article libre / hors catalogue")));
    // Set before toggled is connected, so the starting state does not run setFreeText().
    line.free->setChecked(line.freeText);
    connect(line.free, &QCheckBox::toggled, this, [this, key](bool checked) { setFreeText(key, checked); });
    column->addWidget(line.free);
    column->addWidget(frenchLabel(TLR_TR("Aucune quantité n’est retirée ou réservée."),
                                  QStringLiteral("proforma-free-help-") + suffix, card, 12));

    line.pickerBox = new QWidget(card);
    auto* pickerColumn = new QVBoxLayout(line.pickerBox);
    pickerColumn->setContentsMargins(0, 0, 0, 0);
    // The check below captures the controller and not the line, so it does not depend on how long
    // the line lives.
    const StoreController* controller = &_controller;
    line.picker = new ProductPickerField(
        _controller, std::nullopt, {}, QString::fromUtf8(TLR_TR("Article du catalogue")), true, false,
        [controller](const std::optional<QString>& value) -> std::optional<QString> {
            // The product has to be active at the time of the check: one that was picked and has
            // since become inactive is refused like an empty choice.
            if (value && activeProduct(*controller, toUtf8(*value)) != nullptr) {
                return std::nullopt;
            }
            return QString::fromUtf8(kPickMessage);
        },
        line.pickerBox);
    line.picker->setObjectName(QStringLiteral("proforma-catalog-") + suffix);
    pickerColumn->addWidget(line.picker);
    column->addWidget(line.pickerBox);

    // Similar to field(), but the edit and its error label are written back into the line. They
    // stay out of _formControls on purpose: a card can be deleted while the form lives on, and the
    // list would then hold dangling pointers. refreshLines() locks them instead.
    const auto input = [&](QLineEdit*& edit, QLabel*& error, const QString& name, const char* label, int max,
                           bool number) {
        column->addWidget(frenchLabel(label, name + QStringLiteral("-label"), card, 12));
        edit = new QLineEdit(card);
        edit->setObjectName(name);
        edit->setMaxLength(max);
        if (number) {
            edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
            edit->setLayoutDirection(Qt::LeftToRight);
        }
        connect(edit, &QLineEdit::textChanged, this, [this] { refreshTotals(); });
        column->addWidget(edit);
        error = messageLabel(name + QStringLiteral("-error"), card);
        column->addWidget(error);
    };
    input(line.name, line.nameError, QStringLiteral("proforma-name-") + suffix, TLR_TR("Désignation de l’article"), 200,
          false);
    input(line.quantity, line.quantityError, QStringLiteral("proforma-quantity-") + suffix, TLR_TR("Quantité"), 32767,
          true);
    input(line.price, line.priceError, QStringLiteral("proforma-price-") + suffix,
          TLR_TR("Prix unitaire proposé (FCFA)"), 32767, true);
    // Has to follow the three input() calls: the change runs refreshTotals(), which reads the
    // name, quantity and price of the lines in _lines, this one included.
    line.quantity->setText(QStringLiteral("1"));
    line.card = card;
    // Takes the place of the line in _lines, so what is seen and what is sent keep the same order.
    _lineColumn->insertWidget(position, card);
}

void ProformaScreen::addLine() {
    if (!editable() || int(_lines.size()) >= maxLines) {
        return;
    }
    // The new labels come without text, so retranslate() has to run; refresh() then numbers the
    // card, hooks up its picker and updates the totals.
    appendLine(_nextLineKey++);
    retranslate();
    refresh();
}

// With fewer than two lines nothing is removed, so the form keeps at least one. A key that is no
// longer in the list is ignored.
void ProformaScreen::removeLine(int key) {
    if (!editable() || _lines.size() < 2) {
        return;
    }
    const auto found = std::find_if(_lines.begin(), _lines.end(), [key](const auto& line) { return line->key == key; });
    if (found == _lines.end()) {
        return;
    }
    // The line is moved out before its slot is erased. This call usually comes from the clicked
    // signal of a button on that very card, so the card must outlive it; deleting it here would
    // destroy the button in the middle of its own signal.
    std::vector<std::unique_ptr<ProformaLine>> removed;
    removed.push_back(std::move(*found));
    _lines.erase(found);
    releaseLater(std::move(removed));
    refresh();
}

// The ProformaLine objects end with this call, while their cards belong to Qt and wait for the
// event loop. A signal from such a card still finds no line, because its key has left _lines.
void ProformaScreen::releaseLater(std::vector<std::unique_ptr<ProformaLine>> lines) {
    for (const auto& line : lines) {
        // Out of the form now; its controls go once the event loop has finished with them.
        line->card->hide();
        _lineColumn->removeWidget(line->card);
        line->card->deleteLater();
    }
}

// A change of kind drops the variant, the name and the price, which belonged to the former kind,
// and keeps the quantity. A line already in the wanted state is skipped, so a repeated call does
// not wipe what was typed.
void ProformaScreen::setFreeText(int key, bool freeText) {
    for (const auto& line : _lines) {
        if (line->key != key || line->freeText == freeText) {
            continue;
        }
        line->freeText = freeText;
        line->variantId.reset();
        line->name->clear();
        line->price->clear();
    }
    refresh();
}

// Copies the name and the price into the fields at the moment of the choice; a later change in the
// catalogue does not alter them. An id without an active product leaves the line as it is.
void ProformaScreen::pickProduct(int key, const std::string& variantId) {
    if (!editable()) {
        return;
    }
    const CatalogProduct* product = activeProduct(_controller, variantId);
    if (product == nullptr) {
        return;
    }
    for (const auto& line : _lines) {
        if (line->key == key && !line->freeText) {
            line->variantId = variantId;
            line->name->setText(toQString(product->name()));
            // A price that is no whole number leaves the field empty for the user to fill in,
            // rather than showing 0 or an amount that was not read.
            const CatalogProduct::IntegerMember price = product->unitPriceXof();
            line->price->setText(price.state == CatalogProduct::Integer::integer ? QString::number(price.value)
                                                                                 : QString());
        }
    }
    refresh();
}

// Refused while a save runs. The page changes first and the load follows as a task, so the switch
// does not wait for the server. A click on the history chip while it is already active loads
// again.
void ProformaScreen::setHistoryMode(bool history) {
    if (_saving) {
        return;
    }
    _historyMode = history;
    refresh();
    if (history && _controller.supportsProformas()) {
        start(load());
    }
}

// Turns the form into the body to send and throws at the first value it cannot read. It changes
// nothing in the screen, which is what lets refreshTotals() call it on each keystroke.
nlohmann::json ProformaScreen::request() const {
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& line : _lines) {
        lines.push_back(line->value());
    }
    const auto amount = [](const QWidget* input, std::string_view name) {
        // An emptied amount is sent as 0, which matches refreshMessages(): it shows no error for
        // an empty discount or fee.
        QString text = withoutSpaces(fieldText(input));
        if (text.isEmpty()) {
            text = QStringLiteral("0");
        }
        return typedWhole(text, name, 0, kMaxAmountXof);
    };
    const std::int64_t discount = amount(_discount, "remise");
    const std::int64_t fees = amount(_fees, "frais");
    const std::int64_t tax = _tax(fieldText(_taxRate));
    const auto trimmed = [](const QWidget* input) {
        return toUtf8(fieldText(input).trimmed());
    };

    nlohmann::json body = nlohmann::json::object();
    // The id belongs to the form and not to the attempt: a second try after a refusal carries the
    // same one, until reset() draws another.
    body["operation_id"] = _operationId;
    body["issue_date"] = toUtf8(_issueDate);
    body["valid_until"] = toUtf8(_validUntil);
    body["customer_name"] = toUtf8(_customerName->text().trimmed());
    body["customer_phone"] = toUtf8(_customerPhone->text().trimmed());
    body["customer_address"] = trimmed(_address);
    body["customer_email"] = trimmed(_email);
    body["subject"] = trimmed(_subject);
    body["reference"] = trimmed(_reference);
    body["payment_terms"] = trimmed(_paymentTerms);
    body["delivery_terms"] = trimmed(_deliveryTerms);
    body["notes"] = trimmed(_notes);
    body["discount_xof"] = discount;
    body["fees_xof"] = fees;
    body["tax_basis_points"] = tax;
    body["lines"] = std::move(lines);
    return body;
}

std::optional<nlohmann::ordered_json> ProformaScreen::calculated() const {
    // Half-typed input is normal here, so a failure gives an empty result and no error notice. The
    // totals come from the same proformaData() that checks the body before a save, so the two
    // cannot drift apart.
    try {
        return proformaData(request());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ProformaScreen::validate() {
    // Raised first, because refreshMessages() writes nothing without it. It stays up until
    // reset(), so the messages then follow the typing.
    _validated = true;
    // Both checks run before their results are combined, so the user sees the errors of the
    // customer and of the lines in one go.
    const bool customerValid = _customer->validate();
    refreshMessages();
    // Only the lines of the form count: a removed line's card may still wait for its release.
    bool valid = customerValid && _discountError->isHidden() && _feesError->isHidden();
    for (const auto& line : _lines) {
        // Asked for catalogue lines alone: the hidden picker of a free line may still hold a
        // message from an earlier check.
        if (!line->freeText && !line->picker->validationMessage().isEmpty()) {
            valid = false;
        }
        for (const QLabel* error : {line->nameError, line->quantityError, line->priceError}) {
            // isHidden() tells whether the label itself was hidden. isVisible() would also be
            // false while a parent is not on screen, and errors would then be missed.
            if (!error->isHidden()) {
                valid = false;
            }
        }
    }
    return valid;
}

// Sets the messages from the current texts and so also removes those that no longer apply. Before
// the first validate() it clears them, and a fresh form shows no errors.
void ProformaScreen::refreshMessages() {
    const auto amountMessage = [](const QWidget* input) -> std::optional<QString> {
        const QString text = fieldText(input).trimmed();
        if (text.isEmpty() || wholeWithin(text, 0, kMaxAmountXof)) {
            return std::nullopt;
        }
        return translated(kAmountMessage);
    };
    const bool shown = _validated;
    showMessage(_discountError, shown ? amountMessage(_discount) : std::nullopt);
    showMessage(_feesError, shown ? amountMessage(_fees) : std::nullopt);
    for (const auto& line : _lines) {
        std::optional<QString> name;
        std::optional<QString> quantity;
        std::optional<QString> price;
        if (shown) {
            if (!line->freeText) {
                // The picker checks the product and keeps its own message, which validate() reads
                // afterwards. A free line has no product to check.
                line->picker->validate();
            }
            if (line->name->text().trimmed().isEmpty()) {
                name = translated(kNameMessage);
            }
            // The parser is run just for its exception. It is the one that value() uses, so a
            // quantity that passes here can also be sent, and its own message explains a refusal.
            try {
                (void)Quantity::parse(toUtf8(line->quantity->text()));
            } catch (const DomainError& failure) {
                quantity = AppStrings::text(toQString(failure.message()));
            }
            // The minimum of 1 is that of value(): an empty price or a 0 is an error.
            if (!wholeWithin(line->price->text(), 1, kMaxAmountXof)) {
                price = translated(kPriceMessage);
            }
        }
        showMessage(line->nameError, name);
        showMessage(line->quantityError, quantity);
        showMessage(line->priceError, price);
    }
}

// Calculates the totals afresh. While the input cannot be read both labels are hidden, so no
// outdated total stays on the screen.
void ProformaScreen::refreshTotals() {
    if (_subtotalLine == nullptr) {
        return;
    }
    const auto totals = calculated();
    _subtotalLine->setVisible(totals.has_value());
    _totalLine->setVisible(totals.has_value());
    if (totals) {
        // A missing or non-integer member shows as 0, so nothing throws inside a handler of a text
        // change.
        const auto amount = [&totals](const char* key) {
            const auto found = totals->find(key);
            return found != totals->end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
        };
        _subtotalLine->setText(AppStrings::format(QString::fromUtf8(TLR_TR("Sous-total : {0} · Taxe : {1}")),
                                                  {fcfa(amount("subtotal_xof")), fcfa(amount("tax_xof"))}));
        _totalLine->setText(
            AppStrings::format(QString::fromUtf8(TLR_TR("Total proposé : {0}")), {fcfa(amount("total_xof"))}));
    }
    // After a first check a corrected field loses its message at once, without another click on
    // save.
    if (_validated) {
        refreshMessages();
    }
}

// Starts from the French source each time, not from the text on display, so the language can
// change back and forth. Texts that contain values, such as the dates and the totals, have no
// "french" property and are set through refresh().
void ProformaScreen::retranslate() {
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->property("french").isValid()) {
            label->setText(translatedFrench(label));
        }
    }
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        if (button->property("french").isValid()) {
            button->setText(translatedFrench(button));
        }
    }
    for (const auto& line : _lines) {
        // The button has an icon and no text, so the tool tip also serves as its name for screen
        // readers.
        line->remove->setToolTip(translated(TLR_TR("Retirer cet article")));
        line->remove->setAccessibleName(line->remove->toolTip());
    }
    _customer->retranslate();
    _search->setPlaceholderText(translated(TLR_TR("Numéro, nom ou téléphone du client")));
    _search->setAccessibleName(_search->placeholderText());
}

// Does not look for what has changed: the texts are redone for a possible new language, then the
// state for rights, server and lock.
void ProformaScreen::changed() {
    retranslate();
    refresh();
}

// The ProformaLine members lead and the widgets follow. Code that changes freeText or variantId
// has to call refresh() for the card to show it.
void ProformaScreen::refreshLines() {
    const bool edit = editable();
    for (std::size_t position = 0; position < _lines.size(); ++position) {
        ProformaLine& line = *_lines[position];
        line.title->setText(AppStrings::format(QString::fromUtf8(TLR_TR("Article {0}")), {qint64(position + 1)}));
        // Uses the condition of removeLine(), so the button is off exactly when the call would
        // refuse. The titles are renumbered in the same pass, which closes the gap after a
        // removal.
        line.remove->setEnabled(edit && _lines.size() >= 2);
        if (line.free->isChecked() != line.freeText) {
            // Without the blocker setChecked() would fire toggled and run setFreeText(), which
            // ends in refresh() and would come back into this loop.
            const QSignalBlocker quiet(line.free);
            line.free->setChecked(line.freeText);
        }
        line.free->setEnabled(edit);
        line.pickerBox->setVisible(!line.freeText);
        // A catalogue line shows the product's name but does not let it be edited. The quantity
        // and the price can be changed on both kinds.
        line.name->setReadOnly(!line.freeText);
        line.name->setEnabled(edit);
        line.quantity->setEnabled(edit);
        line.price->setEnabled(edit);
        const std::optional<QString> chosen =
            line.variantId ? std::optional<QString>(toQString(*line.variantId)) : std::nullopt;
        // Compared first, so the frequent refreshes leave a picker alone that already shows the
        // right product.
        if (line.picker->value() != chosen) {
            line.picker->setVariantId(chosen);
        }
        // Without a callback the field is inactive: no product can be picked while the form is locked.
        if (edit != line.pickerActive) {
            // Remembers the state last installed, so the callback is replaced just when the lock
            // changes. It captures the key, as the card's other signals do.
            line.pickerActive = edit;
            const int key = line.key;
            line.picker->setOnChanged(edit ? ProductPickerField::OnChanged([this, key](const QString& variantId) {
                pickProduct(key, toUtf8(variantId));
            })
                                           : ProductPickerField::OnChanged());
        }
    }
    orderTabs();
}

// Qt's default tab order follows creation, so a line added later would come after the whole form.
// The order is set again just when the list of cards differs from the one kept in _tabParts, as
// this runs on each refresh.
void ProformaScreen::orderTabs() {
    std::vector<const void*> parts;
    for (const auto& line : _lines) {
        parts.push_back(line->card);
    }
    if (parts == _tabParts) {
        return;
    }
    _tabParts = std::move(parts);
    // Follows the form from top to bottom, with the lines inserted between the reference field and
    // the add button.
    std::vector<QWidget*> blocks{_newChip, _historyChip, _issueButton, _validButton, _customer,
                                 _address, _email,       _subject,     _reference};
    for (const auto& line : _lines) {
        blocks.insert(blocks.end(),
                      {line->remove, line->free, line->pickerBox, line->name, line->quantity, line->price, line->card});
    }
    blocks.insert(blocks.end(), {_addLine, _formScroll->widget()});
    orderTabStops(blocks);
}

// Derives the display from the members and the controller and decides nothing itself. Callers
// therefore set _saving, _pending, _error or the page first and call it afterwards.
void ProformaScreen::refresh() {
    const bool open = allowed();
    _denied->setVisible(!open);
    _content->setVisible(open);
    const bool supported = _controller.supportsProformas();
    const bool edit = editable();

    _newChip->setChecked(!_historyMode);
    _historyChip->setChecked(_historyMode);
    _newChip->setEnabled(!_saving);
    _historyChip->setEnabled(!_saving);
    _unsupported->setVisible(!supported);

    _pendingCard->setVisible(_pending.has_value());
    if (_pending) {
        _pendingText->setText(
            AppStrings::format(QString::fromUtf8(TLR_TR("{0} · reprenez la même demande pour éviter un doublon.")),
                               {textMember(*_pending, "customer_name")}));
    }
    // _pending is not tested here, because the card that holds the button is hidden without it.
    _resume->setEnabled(!_saving && _controller.serverOk());
    _errorNotice->setVisible(_error.has_value());
    _errorNotice->setMessage(_error.value_or(QString()));
    _modes->setCurrentIndex(_historyMode ? 1 : 0);

    const auto dateLabel = [](const QString& date) {
        // A date text that cannot be formatted is shown as it stands; an exception would otherwise
        // leave refresh() halfway, with the remaining widgets not updated.
        try {
            return toQString(proformaDateLabel(nlohmann::json(toUtf8(date))));
        } catch (const std::exception&) {
            return date;
        }
    };
    _issueButton->setText(AppStrings::format(QString::fromUtf8(TLR_TR("Émise le {0}")), {dateLabel(_issueDate)}));
    _validButton->setText(
        AppStrings::format(QString::fromUtf8(TLR_TR("Valable jusqu’au {0}")), {dateLabel(_validUntil)}));
    _issueButton->setEnabled(edit);
    _validButton->setEnabled(edit);
    _customer->setEnabledFields(edit);
    for (QWidget* control : _formControls) {
        control->setEnabled(edit);
    }
    _addLine->setEnabled(edit && int(_lines.size()) < maxLines);
    // The preview sends nothing, so it follows editable() and stays available without the server,
    // unlike the save button.
    _preview->setEnabled(edit);
    _create->setText(_saving ? translated(TLR_TR("Enregistrement…")) : translated(TLR_TR("Enregistrer la pro forma")));
    _create->setEnabled(saveMayStart() && supported);
    refreshLines();
    refreshTotals();

    _searchButton->setEnabled(!_loading && _controller.serverOk() && supported);
    _progress->setVisible(_loading);
    // While a load runs an empty list does not yet mean that nothing was found, so the notice
    // waits for the end.
    _historyEmpty->setVisible(_history->rowCount() == 0 && !_loading);
    _historyList->setVisible(_history->rowCount() > 0);
    _history->setAbilities(!_loading, saveMayStart());
    // Pages count from 1, so there is a previous one from page 2 on. Both buttons are off during a
    // load, which keeps a second page request from starting meanwhile.
    _previous->setEnabled(_page >= 2 && !_loading);
    _next->setEnabled(_hasMore && !_loading);
    _pageLabel->setText(AppStrings::format(QString::fromUtf8(TLR_TR("Page {0}")), {qint64(_page)}));
}

} // namespace tlr
