/*
 * Shows customer documents that still have something to pay as a searchable, filterable list of
 * painted cards, and records further payments on them. The controller's list of receivables is
 * turned into entries that hold the search text and amounts already worked out; rebuild filters
 * these into the model, and the delegate paints each row and turns clicks on its two painted
 * buttons into signals. A receipt is read whole from the local store before it is shown, because a
 * row holds only what the card needs. A payment goes through a dialog that builds one request,
 * sends it, and afterwards looks in the local store for a request still waiting, so that it can be
 * resumed with the same operation id. The coroutines can outlast a dialog or the controller, so
 * they test visibility or a guarded pointer again after waiting.
 */
#include "tellaro_app/screens/documents/receivables_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/typed_amount.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/local_store.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

Q_LOGGING_CATEGORY(lcReceivables, "tlr.ui.receivables")

namespace tlr {
namespace {

// Taken off both the top and the bottom of a row's rectangle, so a card is 12 px shorter than its
// row.
constexpr int kGap = 6;      // between two cards
constexpr int kPadding = 20; // inside a card
constexpr int kButtonHeight = 36;
constexpr int kButtonGap = 12;
// Limits typing in the reference field only; a resumed request is sent from its stored JSON, not
// from the field.
constexpr int kMaxReference = 160;

// Gives an empty string for a value that is no object, a missing key or a value of another type,
// since reading a non-string as std::string would throw.
QString textAt(const nlohmann::json& document, const char* key) {
    if (!document.is_object()) {
        return {};
    }
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>());
}

// The length is passed explicitly because a string_view need not end with a zero byte.
QString shownText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A name made only of spaces counts as missing and gets the fallback text; any other name is
// returned as it is, untrimmed.
QString customerOf(const ReceivableEntry& receivable) {
    const QString name = shownText(receivable.customerName());
    return name.trimmed().isEmpty() ? t("Ancien document sans nom client") : name;
}

// The amount paid, 0 when it cannot be read (the card then says the balance does not add up).
std::int64_t paidOf(const ReceivableEntry& receivable) {
    try {
        return receivable.paid();
    } catch (const std::exception&) {
        return 0;
    }
}

// An empty result means the balance could not be worked out. The card then shows its balance
// error, paymentAllowed refuses, and the total on the screen counts the document as 0.
std::optional<std::int64_t> dueOf(const ReceivableEntry& receivable) {
    try {
        return receivable.due();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QFont cardFont(int size, QFont::Weight weight = QFont::Normal) {
    return corvelFont(size, weight);
}

// Measures in a rectangle far taller than any card, so that only the width makes the text wrap.
// Empty text takes no height at all, which lets callers skip an absent line.
int wrappedHeight(const QString& text, const QFont& font, int width) {
    if (text.isEmpty()) {
        return 0;
    }
    const QFontMetrics metrics(font);
    return metrics.boundingRect(QRect(0, 0, std::max(1, width), 10'000), Qt::TextWordWrap, text).height();
}

QString amountLine(const ReceivableTexts& texts) {
    QStringList parts{texts.total, texts.paid};
    if (!texts.due.isEmpty()) {
        parts << texts.due;
    }
    return parts.join(QStringLiteral("    "));
}

// The text is left out on purpose of this helper: rebuild sets it, along with the checked state.
QPushButton* chip(const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setCheckable(true);
    button->setProperty("tlrChip", true);
    return button;
}

// The controller's action around the payment, made in a plain function: a coroutine must not take the
// capturing lambda by value.
QCoro::Task<std::optional<nlohmann::json>> paymentAction(StoreController& controller, nlohmann::json request) {
    return controller.action([c = QPointer<StoreController>(&controller), request]() -> QCoro::Task<nlohmann::json> {
        // Tested when the action runs, not when it is made, because the controller is held by a
        // guarded pointer and may be gone by then.
        if (!c) {
            throw DomainError("offline", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        return c->recordPayment(request);
    });
}

// The whole document behind an entry, from the journal the controller has now.
QCoro::Task<std::optional<nlohmann::json>> readFromJournal(QPointer<StoreController> controller,
                                                           std::string documentId) {
    if (!controller || !controller->localStore()) {
        co_return std::nullopt;
    }
    // This copy lives in the coroutine's frame and keeps the store alive during the wait, even if
    // the controller lets go of its own.
    const std::shared_ptr<LocalStore> store = controller->localStore();
    std::optional<nlohmann::json> document =
        co_await unowned(DocumentAccountCache::receivable(*store, std::move(documentId)));
    co_return document;
}

// An empty result covers a controller that is gone as well as an action that gave no account; the
// payment dialog then reads the reason from the controller's error.
QCoro::Task<std::optional<nlohmann::json>> sendThroughController(QPointer<StoreController> controller,
                                                                 nlohmann::json request) {
    if (!controller) {
        co_return std::nullopt;
    }
    std::optional<nlohmann::json> account = co_await unowned(paymentAction(*controller, std::move(request)));
    co_return account;
}

} // namespace

// ---- ReceivableCard ----

ReceivableCard::ReceivableCard(StoreController& controller, QObject* parent)
    : QStyledItemDelegate(parent), _controller(&controller) {}

// The one source of a card's wording, shared by painting, button placement and accessible text.
// Exactly one of due and balance is filled: a readable balance gives the remaining amount, and one
// that throws leaves due empty and sets the error line instead.
ReceivableTexts ReceivableCard::textOf(const ReceivableEntry& receivable) {
    ReceivableTexts texts;
    texts.customer = customerOf(receivable);
    const QString number = shownText(receivable.receiptNumber());
    texts.number = receivable.manualInvoice() ? AppStrings::format("{0} · Facture manuelle", {number})
                                              : AppStrings::format("{0} · Achat en boutique", {number});
    const std::optional<std::int64_t> total = receivable.total();
    const std::int64_t paid = paidOf(receivable);
    texts.total = AppStrings::format("Total : {0}", {fcfa(total)});
    texts.paid = AppStrings::format("Payé : {0}", {fcfa(paid)});
    const std::optional<std::int64_t> due = dueOf(receivable);
    texts.coherent = due.has_value();
    if (due) {
        texts.due = AppStrings::format("Reste dû : {0}", {fcfa(*due)});
    } else {
        texts.balance = t("Solde de facture incohérent.");
    }
    texts.consolidated = receivable.consolidated();
    if (!texts.consolidated) {
        texts.syncNote = t("Document en attente de synchronisation avec le serveur.");
    }
    texts.pending = receivable.hasPendingPayment();
    if (texts.pending) {
        texts.pendingNote =
            t("Un règlement attend confirmation. Reprenez cette demande avant tout nouvel encaissement.");
    }
    texts.paymentButton = texts.pending ? t("Reprendre le règlement") : t("Ajouter un règlement");
    return texts;
}

// Asked while painting, on a click, on Enter and again in openPayment, as the controller's state
// can change between these. A waiting payment does not matter here: resuming it needs the same
// conditions as a new one.
bool ReceivableCard::paymentAllowed(const ReceivableEntry& receivable) const {
    if (!_controller) {
        return false;
    }
    const StoreController& c = *_controller;
    if (!c.serverOk() || c.busy() || c.locked() || !c.session() || !c.can(QStringLiteral("sales.record"))) {
        return false;
    }
    // A document whose balance does not add up cannot take a payment; the server would refuse it anyway.
    return receivable.consolidated() && dueOf(receivable).has_value();
}

// Adds up the text block from the title down to the last note. The spacings 6, 12 and 10 are those
// paint puts above the same lines, so change both together: buttonsFor places the buttons from
// this height.
int ReceivableCard::textHeight(const ReceivableTexts& texts, int width) const {
    int height = QFontMetrics(cardFont(17, QFont::DemiBold)).height();
    height += 6 + QFontMetrics(cardFont(13)).height();
    height += 12 + wrappedHeight(amountLine(texts), cardFont(14, QFont::Bold), width);
    for (const QString* note : {&texts.balance, &texts.syncNote, &texts.pendingNote}) {
        // An absent note also gives up its 10 px of spacing, just as the draw helper in paint
        // skips it.
        if (!note->isEmpty()) {
            height += 10 + wrappedHeight(*note, cardFont(13), width);
        }
    }
    return height;
}

// Both paint and editorEvent take the button rectangles from here, so a click lands where the
// button was drawn. For a row starting at y = 0, the buttons start at 6 + 20 + text height + 16.
ReceivableCard::Buttons ReceivableCard::buttonsFor(const QRect& rect, const ReceivableEntry& receivable,
                                                   Qt::LayoutDirection direction) const {
    const QRect card = rect.adjusted(0, kGap, 0, -kGap);
    const int width = std::max(0, card.width() - 2 * kPadding);
    const ReceivableTexts texts = textOf(receivable);
    const int top = card.top() + kPadding + textHeight(texts, width) + 16;
    const QFontMetrics metrics(cardFont(14, QFont::DemiBold));
    const int receiptWidth = metrics.horizontalAdvance(t("Voir la facture")) + 56;
    const int paymentWidth = metrics.horizontalAdvance(texts.paymentButton) + 56;
    const QRect receipt(card.left() + kPadding, top, receiptWidth, kButtonHeight);
    // QRect::right() is the last pixel inside, hence the + 1. A receipt button at x = 20 that is
    // 150 wide has right() = 169, and the payment button starts at 182, which leaves exactly 12 px
    // between them.
    const QRect payment(receipt.right() + 1 + kButtonGap, top, paymentWidth, kButtonHeight);
    // The positions above are worked out left to right, then mirrored inside the card for a
    // right-to-left layout.
    return {QStyle::visualRect(direction, card, receipt), QStyle::visualRect(direction, card, payment)};
}

QSize ReceivableCard::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Every card has the height of one with all its lines (the balance, the synchronisation and the pending
    // notes): the list lays its rows out at one height, so that thousands of them cost no measuring.
    const int width = std::max(240, option.rect.width());
    // Fills due and balance together, which textOf never does, so the height leaves room for
    // either case. Anything textOf adds as a new line must be added here too, or cards with that
    // line outgrow their row.
    ReceivableTexts tallest;
    tallest.customer = t("Ancien document sans nom client");
    tallest.number = AppStrings::format("{0} · Facture manuelle", {QStringLiteral("FA-00000000-00000000")});
    tallest.total = AppStrings::format("Total : {0}", {fcfa(999'999'999)});
    tallest.paid = AppStrings::format("Payé : {0}", {fcfa(999'999'999)});
    tallest.due = AppStrings::format("Reste dû : {0}", {fcfa(999'999'999)});
    tallest.balance = t("Solde de facture incohérent.");
    tallest.syncNote = t("Document en attente de synchronisation avec le serveur.");
    tallest.pendingNote = t("Un règlement attend confirmation. Reprenez cette demande avant tout nouvel encaissement.");
    const int inner = width - 2 * kPadding;
    // Everything but the text comes to 12 + 40 + 16 + 36 = 104 px: gaps, paddings, the space above
    // the buttons and the buttons.
    return {width, 2 * kGap + 2 * kPadding + textHeight(tallest, inner) + 16 + kButtonHeight};
}

// Draws the whole card by hand from the row's entry, going down the card with a running y. A row
// that is gone, or a model of another type, paints nothing.
void ReceivableCard::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const ReceivablesModel*>(index.model());
    const ReceivableEntry* receivable = model != nullptr ? model->rowAt(index.row()) : nullptr;
    if (receivable == nullptr) {
        return;
    }
    try {
        const ReceivableTexts texts = textOf(*receivable);
        const CorvelTheme& theme = currentTheme();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect card = option.rect.adjusted(0, kGap, 0, -kGap);
        const bool current = option.state & QStyle::State_HasFocus;
        painter->setPen(QPen(current ? theme.primary : theme.outlineVariant, current ? 2 : 1));
        painter->setBrush(theme.surface);
        // The half-pixel inset centres a 1 px outline on whole pixels, so it stays sharp with
        // antialiasing on.
        painter->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), theme.cardRadius, theme.cardRadius);

        const Qt::LayoutDirection direction = option.direction;
        const int left = card.left() + kPadding;
        const int width = std::max(0, card.width() - 2 * kPadding);
        // AlignAbsolute keeps right meaning right; without it Qt swaps left and right itself in a
        // right-to-left layout, which would undo the choice made here.
        const int align =
            int(Qt::TextWordWrap | (direction == Qt::RightToLeft ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft));
        int y = card.top() + kPadding;
        // Draws one wrapped line of the card and moves y past it. Empty text returns before the
        // spacing is added, so an absent note leaves no hole and y stays in step with textHeight.
        const auto draw = [&](const QString& text, const QFont& font, const QColor& color, int above) {
            if (text.isEmpty()) {
                return;
            }
            y += above;
            const int height = wrappedHeight(text, font, width);
            painter->setFont(font);
            painter->setPen(color);
            painter->drawText(QStyle::visualRect(direction, card, QRect(left, y, width, height)), align, text);
            y += height;
        };
        const QFont title = cardFont(17, QFont::DemiBold);
        painter->setFont(title);
        painter->setPen(theme.onSurface);
        const int titleHeight = QFontMetrics(title).height();
        // The customer's name is cut with an ellipsis instead of wrapped, so the title is one line
        // high however long the name is, as textHeight assumes.
        painter->drawText(
            QStyle::visualRect(direction, card, QRect(left, y, width, titleHeight)),
            int(Qt::AlignVCenter | (direction == Qt::RightToLeft ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft)),
            QFontMetrics(title).elidedText(texts.customer, Qt::ElideRight, width));
        y += titleHeight;
        draw(texts.number, cardFont(13), theme.onSurfaceVariant, 6);
        draw(amountLine(texts), cardFont(14, QFont::Bold), theme.onSurface, 12);
        draw(texts.balance, cardFont(13, QFont::DemiBold), theme.error, 10);
        draw(texts.syncNote, cardFont(13), theme.onSurfaceVariant, 10);
        draw(texts.pendingNote, cardFont(13), theme.primary, 10);

        const Buttons buttons = buttonsFor(option.rect, *receivable, direction);
        const bool allowed = paymentAllowed(*receivable);
        // The corner radius is half the height, 18 px for a 36 px button, which gives round ends.
        // A disabled button loses its fill even when it is asked to be filled.
        const auto button = [&](const QRect& r, const QString& text, bool enabled, bool filled) {
            painter->setPen(QPen(enabled ? theme.primary : theme.outlineVariant, 1));
            painter->setBrush(filled && enabled ? theme.primary : theme.surface);
            painter->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2.0, r.height() / 2.0);
            painter->setFont(cardFont(14, QFont::DemiBold));
            painter->setPen(!enabled ? theme.onSurfaceVariant : filled ? theme.onPrimary : theme.primary);
            painter->drawText(r, int(Qt::AlignCenter), text);
        };
        button(buttons.receipt, t("Voir la facture"), true, false);
        button(buttons.payment, texts.paymentButton, allowed, true);
        painter->restore();
    } catch (const std::exception& failure) {
        // Painting never throws into Qt; a card that cannot be painted stays blank.
        qCWarning(lcReceivables) << "receivable card not painted:" << failure.what();
    }
}

// The buttons are only painted, so a click is matched against their rectangles here, on release of
// the left button. Results go out as signals carrying the row number; the screen decides what
// opens.
bool ReceivableCard::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    const auto* documents = qobject_cast<const ReceivablesModel*>(model);
    const ReceivableEntry* receivable = documents != nullptr ? documents->rowAt(index.row()) : nullptr;
    if (receivable == nullptr) {
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) {
            return false;
        }
        const Buttons buttons = buttonsFor(option.rect, *receivable, option.direction);
        const QPoint at = mouse->position().toPoint();
        if (buttons.receipt.contains(at)) {
            Q_EMIT receiptRequested(index.row());
            return true;
        }
        // A click on a greyed payment button is still reported as handled, so it does nothing more
        // instead of passing for a click beside the buttons.
        if (buttons.payment.contains(at)) {
            if (paymentAllowed(*receivable)) {
                Q_EMIT paymentRequested(index.row());
            }
            return true;
        }
        return false;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// ---- ReceivablesModel ----

ReceivablesModel::ReceivablesModel(QObject* parent) : SharedRowsModel(parent) {}

// Other roles get an empty value, since the delegate reads the entry itself through rowAt.
QVariant ReceivablesModel::data(const QModelIndex& index, int role) const {
    const ReceivableEntry* receivable = index.isValid() ? rowAt(index.row()) : nullptr;
    if (receivable == nullptr || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) {
        return {};
    }
    const ReceivableTexts texts = ReceivableCard::textOf(*receivable);
    if (role == Qt::DisplayRole) {
        return texts.customer;
    }
    // A screen reader gets three lines: customer, document number, then the remaining amount, or
    // the balance error when there is no amount.
    return QStringList{texts.customer, texts.number, texts.due.isEmpty() ? texts.balance : texts.due}.join(
        QLatin1Char('\n'));
}

// ---- ReceivablesScreen ----

ReceivablesScreen::ReceivablesScreen(StoreController& controller, std::shared_ptr<SaleDialogs> dialogs, QWidget* parent)
    : QWidget(parent), _controller(&controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<SaleDialogs>()) {
    setObjectName(QStringLiteral("receivables-screen"));
    auto* column = new QVBoxLayout(this);
    // No bottom margin: the list runs down to the edge of the window area.
    column->setContentsMargins(28, 28, 28, 0);
    column->setSpacing(0);

    _title = plainTextLabel(QString(), this, 22, QFont::DemiBold);
    _intro = plainTextLabel(QString(), this, 14);
    _intro->setWordWrap(true);
    column->addWidget(_title);
    column->addSpacing(8);
    column->addWidget(_intro);
    column->addSpacing(20);

    auto* summary = new QFrame(this);
    summary->setObjectName(QStringLiteral("receivables-summary"));
    summary->setFrameShape(QFrame::StyledPanel);
    auto* summaryRow = new QHBoxLayout(summary);
    summaryRow->setContentsMargins(16, 14, 16, 14);
    auto* wallet = new QLabel(summary);
    wallet->setPixmap(appIcon(AppIcon::wallet, currentTheme().primary, 28).pixmap(28, 28));
    summaryRow->addWidget(wallet, 0, Qt::AlignTop);
    auto* summaryTexts = new QVBoxLayout;
    _summary = plainTextLabel(QString(), summary, 17, QFont::Bold);
    _summary->setObjectName(QStringLiteral("receivables-remaining"));
    _count = plainTextLabel(QString(), summary, 13);
    _count->setObjectName(QStringLiteral("receivables-count"));
    summaryTexts->addWidget(_summary);
    summaryTexts->addWidget(_count);
    summaryRow->addLayout(summaryTexts, 1);
    column->addWidget(summary);
    column->addSpacing(16);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("receivables-search"));
    _search->setClearButtonEnabled(true);
    _search->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant, 18), QLineEdit::LeadingPosition);
    column->addWidget(_search);
    column->addSpacing(12);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    _all = chip("receivables-filter-all", this);
    _partial = chip("receivables-filter-partial", this);
    _unpaid = chip("receivables-filter-unpaid", this);
    auto* group = new QButtonGroup(this);
    // Makes checking one chip uncheck the others, so one filter holds at a time.
    group->setExclusive(true);
    for (QPushButton* button : {_all, _partial, _unpaid}) {
        group->addButton(button);
        chips->addWidget(button);
    }
    chips->addStretch(1);
    _all->setChecked(true);
    column->addLayout(chips);

    _offline = plainTextLabel(QString(), this, 13);
    _offline->setObjectName(QStringLiteral("receivables-offline"));
    _offline->setWordWrap(true);
    _offline->setContentsMargins(0, 12, 0, 0);
    column->addWidget(_offline);
    column->addSpacing(12);

    _empty = plainTextLabel(QString(), this, 14);
    _empty->setObjectName(QStringLiteral("receivables-empty"));
    _empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    _empty->setContentsMargins(0, 24, 0, 24);
    column->addWidget(_empty);

    _model = new ReceivablesModel(this);
    _view = new DocumentHistoryView(this);
    _view->setObjectName(QStringLiteral("receivables-list"));
    _view->setInsets(QMargins(0, 0, 0, 80));
    _card = new ReceivableCard(controller, this);
    _view->setItemDelegate(_card);
    _view->setModel(_model);
    column->addWidget(_view, 1);

    connect(_card, &ReceivableCard::receiptRequested, this, &ReceivablesScreen::openReceipt);
    connect(_card, &ReceivableCard::paymentRequested, this, [this](int row) { openPayment(row); });
    // Enter on a card takes its payment when it can, else shows its receipt.
    connect(_view, &DocumentHistoryView::rowActivated, this, [this](int row) {
        const ReceivableEntry* receivable = _model->rowAt(row);
        if (receivable != nullptr && _card->paymentAllowed(*receivable)) {
            openPayment(row);
        } else {
            openReceipt(row);
        }
    });
    connect(_search, &QLineEdit::textChanged, this, &ReceivablesScreen::rebuild);
    // The chips use clicked and not toggled, because rebuild calls setChecked on them; that emits
    // toggled but never clicked, so a refresh cannot set off another one.
    connect(_all, &QPushButton::clicked, this, [this] { setFilter(Filter::all); });
    connect(_partial, &QPushButton::clicked, this, [this] { setFilter(Filter::partial); });
    connect(_unpaid, &QPushButton::clicked, this, [this] { setFilter(Filter::unpaid); });
    // This can fire for changes that have nothing to do with the documents, which is why rebuild
    // filters again only when the entries, the search or the filter moved.
    connect(&controller, &StoreController::changed, this, &ReceivablesScreen::rebuild);
    // Held as a function so showReceipt does not depend on where the document comes from. The
    // guarded pointer lets the reader outlive the controller and then give nothing.
    _reader = [c = QPointer<StoreController>(&controller)](std::string documentId) {
        return readFromJournal(c, std::move(documentId));
    };
    // The labels were created empty; this first pass gives them their texts and fills the list.
    rebuild();
}

ReceivablesScreen::~ReceivablesScreen() = default;

void ReceivablesScreen::setFilter(Filter filter) {
    _filter = filter;
    rebuild();
}

// The rows left after search and filter, not all the documents the controller holds.
const std::vector<SharedReceivable>& ReceivablesScreen::shown() const {
    return _model->rows();
}

// Works out once what each keystroke in the search needs. The text joins name and number in lower
// case, so a name "Boutique Sud" with number "FA-12" gives "boutique sud fa-12", and "sud fa"
// finds it. The document must not be null.
ReceivablesScreen::Entry ReceivablesScreen::entryOf(SharedReceivable document) {
    Entry entry;
    const ReceivableEntry& receivable = *document;
    entry.folded =
        (shownText(receivable.customerName()) + QLatin1Char(' ') + shownText(receivable.receiptNumber())).toLower();
    entry.paid = paidOf(receivable);
    entry.due = dueOf(receivable);
    // Moved last: the reference above points into the document, and the values read through it are
    // already stored.
    entry.document = std::move(document);
    return entry;
}

// Takes its input by value and touches no member, so it can run on a worker thread as well as
// here. Only the positions listed in missing are worked out; the others pass through unchanged.
std::vector<ReceivablesScreen::Entry> ReceivablesScreen::foldEntries(std::vector<Entry> entries,
                                                                     std::vector<std::size_t> missing) {
    for (const std::size_t at : missing) {
        entries[at] = entryOf(std::move(entries[at].document));
    }
    return entries;
}

// Brings _entries in line with the controller's list. Returns true when they were replaced on the
// spot; false means either that nothing changed or that a background fold is running or was just
// started, whose end calls rebuild.
bool ReceivablesScreen::refreshEntries() {
    if (_folding) {
        // The rows shown stay valid (the screen holds their entries); the fold brings them in line when it ends.
        return false;
    }
    const std::vector<SharedReceivable>& held = _controller->receivables();
    // Entries are compared by the address of their document. The screen shares ownership of those
    // it holds, so a new document cannot take the address of one still held, and a replaced
    // document shows up as a new address.
    const auto keyOf = [](const auto& item) -> const void* {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Entry>) {
            return item.document.get();
        } else {
            return item.get();
        }
    };
    // A patch replaces a few entries, and the others keep their order: one walk finds them, and those kept keep
    // what was worked out for them.
    const EntryRuns found = entryRuns(_entries, held, keyOf, std::numeric_limits<std::size_t>::max());
    // No runs means both lists hold the same documents in the same order.
    if (found.runs.empty()) {
        return false;
    }
    // An entry that moved (or whose gap was too wide for the walk) is found among those the walk let go.
    std::unordered_map<const void*, std::size_t> letGo;
    // Maps each document the walk dropped to its position in _entries. It has to be built before
    // anything is moved out of _entries below, because keyOf reads the pointer from there.
    if (!found.exact) {
        std::size_t i = 0;
        for (const EntryRun& run : found.runs) {
            i += run.kept;
            for (std::size_t r = 0; r < run.removed; ++r, ++i) {
                letGo.emplace(keyOf(_entries[i]), i);
            }
        }
    }
    // An upper bound for the work to do: some of these may turn out to be entries that only moved.
    std::size_t inserted = 0;
    for (const EntryRun& run : found.runs) {
        inserted += run.inserted;
    }
    // Many entries to work out go to a worker; meanwhile the entries held stay as they are, so they are copied
    // (an entry's copy shares its texts).
    const bool aside = inserted > kFoldHere;
    // Copies when a worker may be needed, since the rows on screen still depend on _entries until
    // it finishes; otherwise moves, as _entries is overwritten at the end of this call.
    const auto reuse = [aside](Entry& entry) { return aside ? Entry(entry) : std::move(entry); };
    std::vector<Entry> entries;
    entries.reserve(held.size());
    std::vector<std::size_t> missing;
    std::size_t i = 0;
    std::size_t j = 0;
    // Kept entries advance both lists together: i is the place in the old entries, j the place in
    // the controller's list.
    const auto keep = [&](std::size_t count) {
        for (std::size_t k = 0; k < count; ++k, ++i, ++j) {
            entries.push_back(reuse(_entries[i]));
        }
    };
    // With A B C D held before and A X C D now, the one run keeps 1, removes 1 and inserts 1: A is
    // kept, i steps over B, and X is added as missing. The keep after the loop then takes the
    // remaining 4 - 2 = 2 entries, C and D.
    for (const EntryRun& run : found.runs) {
        keep(run.kept);
        i += run.removed;
        for (std::size_t k = 0; k < run.inserted; ++k, ++j) {
            // A document found here only changed place, so its folded text and amounts are reused.
            const auto before = letGo.find(held[j].get());
            if (before != letGo.end()) {
                entries.push_back(reuse(_entries[before->second]));
            } else {
                missing.push_back(entries.size());
                // A placeholder that holds the document alone; foldEntries fills in the rest at
                // the position noted just before.
                entries.push_back(Entry{held[j], {}, 0, std::nullopt});
            }
        }
    }
    keep(held.size() - j);
    // Tested on the real number of missing entries. It is never above inserted, so going over the
    // limit here means the entries above were copied and _entries is still whole for the rows on
    // screen.
    if (missing.size() > kFoldHere) {
        // Set before the call, because a QCoro task starts running at once and clears the flag
        // itself at its end; setting it afterwards could overwrite that.
        _folding = true;
        (void)foldAside(std::move(entries), std::move(missing));
        return false;
    }
    _entries = foldEntries(std::move(entries), std::move(missing));
    return true;
}

QCoro::Task<> ReceivablesScreen::foldAside(std::vector<Entry> entries, std::vector<std::size_t> missing) {
    std::vector<Entry> folded = co_await _lifetime.wait(QtConcurrent::run(
        QThreadPool::globalInstance(), &ReceivablesScreen::foldEntries, std::move(entries), std::move(missing)));
    _entries = std::move(folded);
    // Cleared before rebuild, or refreshEntries would return at once and changes made during the
    // fold would stay unseen.
    _folding = false;
    // Tells the next rebuild that _entries holds results not yet filtered into the model, even if
    // refreshEntries then finds nothing new.
    _unshown = true;
    // Brought in line with what the controller holds now (it may have moved meanwhile).
    rebuild();
}

// Runs after each change of search, filter or controller and at the end of a background fold. The
// texts, chips and button states are refreshed every time; the rows are filtered again only when
// something that decides them has moved.
void ReceivablesScreen::rebuild() {
    if (!_controller) {
        return;
    }
    const StoreController& c = *_controller;
    _title->setText(t("Impayés et acomptes"));
    _intro->setText(t("Achats en boutique et factures manuelles. Enregistrez chaque règlement complémentaire pour "
                      "suivre le reste à payer."));
    _search->setPlaceholderText(t("Rechercher un client ou une facture"));
    _all->setText(t("Tous"));
    _partial->setText(t("Acompte reçu"));
    _unpaid->setText(t("Aucun paiement confirmé"));
    _all->setChecked(_filter == Filter::all);
    _partial->setChecked(_filter == Filter::partial);
    _unpaid->setChecked(_filter == Filter::unpaid);

    // Prepared the same way as the folded text, in lower case, so that a plain contains ignores
    // case.
    const QString search = _search->text().trimmed().toLower();
    const bool unshown = std::exchange(_unshown, false);
    // refreshEntries must stay on the left: with the flag first, a true value would skip the call
    // and leave the controller's latest changes out.
    const bool entriesMoved = refreshEntries() || unshown;
    if (entriesMoved || _shownFor != std::make_pair(search, _filter)) {
        _shownFor = std::make_pair(search, _filter);
        std::vector<SharedReceivable> shown;
        std::int64_t remaining = 0;
        for (const Entry& entry : _entries) {
            if (!search.isEmpty() && !entry.folded.contains(search)) {
                continue;
            }
            // With 5000 paid a document passes the partial filter only, and with 0 the unpaid one
            // only. A paid amount that could not be read was stored as 0, so it is listed among
            // the unpaid.
            if ((_filter == Filter::partial && entry.paid < 1) || (_filter == Filter::unpaid && entry.paid != 0)) {
                continue;
            }
            // Sums the rows that pass the filters, so the summary follows the search. Dues of
            // 3000, unreadable and 2000 give 5000.
            remaining += entry.due.value_or(0);
            shown.push_back(entry.document);
        }
        _remaining = remaining;
        // A change in many places resets the rows: the current card and the scroll are put back.
        const int currentRow = _view->currentIndex().isValid() ? _view->currentIndex().row() : -1;
        // Holding the document keeps its address from being reused once the old rows are dropped,
        // so looking it up by address in the new rows cannot find a different one.
        const SharedReceivable holdCurrent =
            _model->rowAt(currentRow) != nullptr ? _model->rows()[std::size_t(currentRow)] : nullptr;
        const int scrolled = _view->verticalScrollBar()->value();
        if (_model->setRows(std::move(shown))) {
            // A scroll bar clamps its value to its range, so the new rows must be laid out before
            // the old position is put back.
            _view->ensureLaidOut();
            const int row = _model->rowOf(holdCurrent.get());
            // Not found when the filter now hides the document or when the controller replaced it
            // with a new one; no row is made current then.
            if (row >= 0) {
                _view->setCurrentIndex(_model->index(row));
            }
            // Comes after setCurrentIndex, which may itself scroll the list to the current card.
            _view->verticalScrollBar()->setValue(scrolled);
        }
    }
    const std::size_t count = _model->rows().size();
    _summary->setText(AppStrings::format("Reste à payer : {0}", {fcfa(_remaining)}));
    _count->setText(AppStrings::format("{0} document(s) suivi(s)", {QString::number(qulonglong(count))}));
    _offline->setText(t("Consultation hors ligne. Reconnectez le serveur local pour ajouter un règlement."));
    _offline->setVisible(!c.serverOk());
    if (_folding && count == 0) {
        // The page's first rows are being worked out: nothing to sum or count yet.
        _summary->clear();
        _count->clear();
    }
    _empty->setText(t("Aucun impayé correspondant."));
    // The message waits for the fold to end, so an empty list that is still being worked out is
    // not announced as having no match.
    _empty->setVisible(count == 0 && !_folding);
    _view->setVisible(count != 0);
    // The buttons' states follow the controller, not only the documents.
    _view->viewport()->update();
}

// The id is copied into a string before the coroutine starts, because the row it comes from may be
// replaced while the document is read.
void ReceivablesScreen::openReceipt(int row) {
    const ReceivableEntry* receivable = _model->rowAt(row);
    if (receivable == nullptr || !_controller) {
        return;
    }
    // The entry holds only what the card shows: the receipt is the whole document as the journal has it now.
    (void)showReceipt(std::string(receivable->saleId()));
}

// A failed read is logged and opens nothing, the same as a document that is not found.
QCoro::Task<> ReceivablesScreen::showReceipt(std::string documentId) {
    std::optional<nlohmann::json> document;
    try {
        document = co_await _lifetime.wait(_reader(documentId));
    } catch (const std::exception& failure) {
        qCWarning(lcReceivables) << "document not read:" << failure.what();
    }
    // The controller is tested again because it may have gone during the wait, and its shop name
    // is needed below.
    if (!document || !_controller) {
        co_return;
    }
    // No marketplace shop and no roll width: a roll receipt opens at the dialog's 80 mm.
    _dialogs->showReceipt(QPointer<QWidget>(window()), std::move(*document), _controller->shopName(), std::nullopt,
                          80);
}

// Returns null without opening anything when the row is gone or a payment is not allowed.
// Otherwise open() shows the dialog without blocking, and the pointer returned is valid only until
// the dialog closes, as it deletes itself then. The editor has its own copy of the entry, so a
// rebuild of the list does not disturb it.
PaymentEditor* ReceivablesScreen::openPayment(int row) {
    const ReceivableEntry* receivable = _model->rowAt(row);
    if (receivable == nullptr || !_controller || !_card->paymentAllowed(*receivable)) {
        return nullptr;
    }
    auto* editor = new PaymentEditor(*_controller, *receivable, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
    return editor;
}

// ---- PaymentEditor ----

PaymentEditor::PaymentEditor(StoreController& controller, ReceivableEntry receivable, QWidget* parent, Sender sender)
    : QDialog(parent), _controller(&controller), _receivable(std::move(receivable)),
      _due(dueOf(_receivable).value_or(0)), _sender(std::move(sender)) {
    // A sender passed in by the caller takes precedence; this one goes through the controller and
    // keeps only a guarded pointer to it.
    if (!_sender) {
        _sender = [c = QPointer<StoreController>(&controller)](nlohmann::json request) {
            return sendThroughController(c, std::move(request));
        };
    }
    setObjectName(QStringLiteral("payment-editor"));
    setModal(true);
    setFixedWidth(480);
    resize(480, 600);

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(0);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    _heading = plainTextLabel(QString(), content, 20, QFont::DemiBold);
    column->addWidget(_heading);
    column->addSpacing(8);
    auto* document =
        plainTextLabel(shownText(_receivable.receiptNumber()) + QLatin1Char('\n') + customerOf(_receivable), content, 14);
    document->setObjectName(QStringLiteral("payment-document"));
    column->addWidget(document);
    column->addSpacing(12);
    auto* due = plainTextLabel(AppStrings::format("Reste à payer : {0}", {fcfa(_due)}), content, 15, QFont::Bold);
    due->setObjectName(QStringLiteral("payment-due"));
    column->addWidget(due);
    column->addSpacing(20);

    _resendNote = plainTextLabel(
        t("La même demande sera renvoyée pour vérifier le résultat, sans enregistrer deux fois le règlement."), content,
        13);
    _resendNote->setWordWrap(true);
    _resendNote->setContentsMargins(0, 0, 0, 16);
    column->addWidget(_resendNote);

    column->addWidget(plainTextLabel(t("Montant reçu (FCFA)"), content, 13));
    _amount = new QLineEdit(content);
    _amount->setObjectName(QStringLiteral("payment-amount"));
    _amount->setInputMethodHints(Qt::ImhDigitsOnly);
    _amount->setLayoutDirection(Qt::LeftToRight);
    column->addWidget(_amount);
    column->addSpacing(16);

    column->addWidget(plainTextLabel(t("Moyen de paiement"), content, 13));
    _method = new QComboBox(content);
    _method->setObjectName(QStringLiteral("payment-method"));
    // The second value is the code that goes into the request and is compared with "cash"; only
    // the first is translated.
    _method->addItem(t("Espèces"), QStringLiteral("cash"));
    _method->addItem(t("Mobile money confirmé"), QStringLiteral("mobile_money"));
    _method->addItem(t("Carte confirmée"), QStringLiteral("card"));
    column->addWidget(_method);

    // Groups the reference, the checkbox and the notice so that refreshView can hide them together
    // for cash.
    _confirmation = new QWidget(content);
    auto* confirmation = new QVBoxLayout(_confirmation);
    confirmation->setContentsMargins(0, 16, 0, 0);
    confirmation->addWidget(plainTextLabel(t("Référence de la transaction"), _confirmation, 13));
    _reference = new QLineEdit(_confirmation);
    _reference->setObjectName(QStringLiteral("payment-reference"));
    _reference->setMaxLength(kMaxReference);
    confirmation->addWidget(_reference);
    _verified = new QCheckBox(t("J’ai vérifié que le paiement a été reçu"), _confirmation);
    _verified->setObjectName(QStringLiteral("payment-verified"));
    confirmation->addWidget(_verified);
    auto* notice = plainTextLabel(t("Cette action constate un paiement déjà reçu ; elle ne débite aucun compte."),
                                  _confirmation, 12);
    notice->setWordWrap(true);
    confirmation->addWidget(notice);
    column->addWidget(_confirmation);

    _fieldError = plainTextLabel(QString(), content, 13);
    _fieldError->setObjectName(QStringLiteral("payment-field-error"));
    _fieldError->setWordWrap(true);
    _fieldError->setStyleSheet(QStringLiteral("color: %1").arg(currentTheme().error.name()));
    _fieldError->setContentsMargins(0, 12, 0, 0);
    column->addWidget(_fieldError);
    _errorLabel = plainTextLabel(QString(), content, 13);
    _errorLabel->setObjectName(QStringLiteral("payment-error"));
    _errorLabel->setWordWrap(true);
    _errorLabel->setStyleSheet(QStringLiteral("color: %1").arg(currentTheme().error.name()));
    _errorLabel->setContentsMargins(0, 12, 0, 0);
    column->addWidget(_errorLabel);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(QStringLiteral("payment-cancel"));
    _confirm = new QPushButton(this);
    _confirm->setObjectName(QStringLiteral("payment-confirm"));
    // Enter in a field confirms the payment.
    _confirm->setDefault(true);
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);
    // Added to the outer layout, outside the scroll area, so the buttons stay in view however long
    // the form gets.
    outer->addLayout(buttons);

    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, [this] { (void)confirm(); });
    // Connected after the items were added: filling an empty combo box already changes its index,
    // and refreshView would then reach widgets not yet created.
    connect(_method, &QComboBox::currentIndexChanged, this, &PaymentEditor::refreshView);

    // A request already waiting for this document fills the form, which refreshView then locks.
    if (_receivable.hasPendingPayment()) {
        _pending = _receivable.pendingPayment;
        showPending();
    }
    refreshView();
    // It opens ready for the amount: what is typed at once goes there (a resumed request only confirms).
    scroll->setFocusPolicy(Qt::NoFocus);
    // Read-only is set by refreshView, so this test has to follow it.
    if (_amount->isReadOnly()) {
        _confirm->setFocus(Qt::OtherFocusReason);
    } else {
        _amount->setFocus(Qt::OtherFocusReason);
    }
}

// The bounds are 1 and the amount due, so with 7500 due they are 1 and 7500. An unreadable balance
// is held as 0, which leaves no amount in range.
std::optional<std::int64_t> PaymentEditor::readAmount(const QString& text, std::int64_t due) {
    return readTypedAmount(text, 1, due);
}

QString PaymentEditor::method() const {
    return _method->currentData().toString();
}

// Copies the waiting request into the fields for display only. With no request it returns at once
// and leaves what the cashier typed, which confirm relies on after a failed attempt.
void PaymentEditor::showPending() {
    if (!_pending) {
        return;
    }
    const nlohmann::json& request = *_pending;
    const auto amount = request.find("amount_xof");
    _amount->setText(amount != request.end() && amount->is_number_integer()
                         ? QString::number(amount->get<std::int64_t>())
                         : QString());
    _reference->setText(textAt(request, "reference"));
    // findData gives -1 for an unknown or missing method, and the first item is shown then; the
    // stored request itself is not altered.
    const int index = _method->findData(textAt(request, "method"));
    _method->setCurrentIndex(index >= 0 ? index : 0);
    const auto verified = request.find("verified");
    // Comparing the JSON value with true, instead of reading it as a bool, makes a value of
    // another type count as unchecked where a read would throw.
    _verified->setChecked(verified != request.end() && *verified == true);
}

// The one place where the widgets follow _saving, _pending, _error and the chosen method. Change
// those first, then call this; it can be called any number of times. A waiting request locks the
// fields, since it must go out exactly as it was stored.
void PaymentEditor::refreshView() {
    const bool pending = _pending.has_value();
    setWindowTitle(pending ? t("Reprendre le règlement") : t("Enregistrer un règlement"));
    _heading->setText(windowTitle());
    _resendNote->setVisible(pending);
    _amount->setReadOnly(_saving || pending);
    _method->setEnabled(!_saving && !pending);
    _confirmation->setVisible(method() != QStringLiteral("cash"));
    _reference->setReadOnly(_saving || pending);
    _verified->setEnabled(!_saving && !pending);
    _errorLabel->setVisible(_error.has_value());
    _errorLabel->setText(_error ? t(*_error) : QString());
    _fieldError->setVisible(!_fieldError->text().isEmpty());
    _cancel->setText(pending ? t("Fermer · demande conservée") : t("Annuler"));
    _cancel->setEnabled(!_saving);
    _confirm->setText(_saving   ? t("Enregistrement…")
                      : pending ? t("Vérifier / Reprendre")
                                : t("Confirmer le règlement"));
    _confirm->setEnabled(!_saving);
}

// Checks the form, sends one request and, if no account comes back, returns the dialog to a usable
// state. The checks and the raising of _saving run without a wait between them, so a second click
// cannot slip in.
QCoro::Task<> PaymentEditor::confirm() {
    if (_saving) {
        co_return;
    }
    // 1. The fields, unless a pending request is resent as it stands.
    QStringList invalid;
    const bool cash = method() == QStringLiteral("cash");
    if (!_pending) {
        if (!readAmount(_amount->text(), _due)) {
            invalid << t("Montant entier positif ne dépassant pas le reste dû.");
        }
        if (!cash && _reference->text().trimmed().isEmpty()) {
            invalid << t("Référence obligatoire.");
        }
    }
    // Also clears the messages of an earlier attempt when the list is empty.
    _fieldError->setText(invalid.join(QLatin1Char('\n')));
    if (!invalid.isEmpty()) {
        refreshView();
        co_return;
    }
    // 2. A payment that is not cash is recorded only once the cashier says it was received.
    if (!cash && !_verified->isChecked()) {
        _error = QString::fromUtf8(TLR_TR("Confirmez la réception du paiement."));
        refreshView();
        co_return;
    }
    // 3. The pending request goes again unchanged (same operation id); otherwise a new one.
    nlohmann::json request;
    if (_pending) {
        request = *_pending;
    } else {
        // The amount can be dereferenced because the same text passed the same check in step 1,
        // with no wait since. Cash is sent with an empty reference and as verified, whatever the
        // hidden fields still contain from another method.
        request = {{"operation_id", newId()},
                   {"document_id", std::string(_receivable.saleId())},
                   {"amount_xof", *readAmount(_amount->text(), _due)},
                   {"method", method().toStdString()},
                   {"reference", cash ? std::string() : _reference->text().trimmed().toStdString()},
                   {"verified", cash ? true : _verified->isChecked()}};
    }
    // Raised before the wait, so that the guard at the top and the disabled buttons hold for as
    // long as the request is on its way.
    _saving = true;
    _error.reset();
    refreshView();

    // Copies kept in the coroutine's own frame, since they are used during or after the waits.
    const QPointer<StoreController> controller = _controller;
    const std::string documentId(_receivable.saleId());
    const Sender sender = _sender;
    std::optional<nlohmann::json> account;
    try {
        account = co_await _lifetime.wait(sender(request));
    } catch (const std::exception& failure) {
        // The default sender reports through the controller; a failing seam is shown as it is.
        qCWarning(lcReceivables) << "payment not sent:" << failure.what();
        // std::current_exception gives the failure only while its handler is running, so the
        // message has to be made here.
        _error = friendlyError(std::current_exception());
    }
    // Cancel is disabled while saving, but Escape can still close the dialog. The outcome is then
    // left alone and no widget is touched.
    if (!isVisible()) {
        co_return;
    }
    // An account in the answer means the payment was recorded, and the dialog closes as accepted.
    if (account) {
        accept();
        co_return;
    }
    // What the register still holds for this document decides whether the request is resumed.
    std::optional<nlohmann::json> stillPending;
    // If the answer was lost after sending, the request may still be waiting here: the form then
    // switches to resuming it under the same operation id. If nothing waits, the fields stay
    // editable and the next attempt gets a new id.
    if (controller && controller->localStore()) {
        try {
            stillPending = co_await _lifetime.wait(
                DocumentAccountCache::pendingDocumentPayment(*controller->localStore(), documentId));
        } catch (const std::exception& failure) {
            qCWarning(lcReceivables) << "pending payment not read:" << failure.what();
        }
    }
    // Tested a second time because the dialog may have closed during this second wait.
    if (!isVisible()) {
        co_return;
    }
    _saving = false;
    _pending = stillPending;
    showPending();
    // The controller's own error replaces one caught above; without it, the caught one stays on
    // show.
    if (controller && controller->error()) {
        _error = controller->error();
    }
    refreshView();
}

} // namespace tlr
