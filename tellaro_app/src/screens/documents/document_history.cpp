#include "tellaro_app/screens/documents/document_history.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/iso_time.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <exception>
#include <unordered_map>

Q_LOGGING_CATEGORY(lcHistory, "tlr.ui.history")

namespace tlr {
namespace {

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

bool hasText(const nlohmann::json& document, const char* key) {
    if (!document.is_object()) {
        return false;
    }
    const auto it = document.find(key);
    return it != document.end() && it->is_string();
}

// The local date in the language's medium form and the local time of day in its form; Dioula and Mooré,
// which the toolkit does not know, take their own label set's forms.
QString dateAndTime(const QDateTime& local) {
    const AppLanguage language = AppStrings::language();
    if (language == AppLanguage::dyu || language == AppLanguage::mos) {
        const LocalMaterial labels(language);
        return labels.formatMediumDate(local.date()) + QString::fromUtf8(" · ") +
               labels.formatTimeOfDay(local.time().hour(), local.time().minute());
    }
    const QLocale locale(appLanguageCode(language));
    const QString date = language == AppLanguage::en ? locale.toString(local.date(), QStringLiteral("MMM d, yyyy"))
                                                     : locale.toString(local.date(), QStringLiteral("d MMM yyyy"));
    return date + QString::fromUtf8(" · ") + locale.toString(local.time(), QLocale::ShortFormat);
}

// The painted line of the card, with the font it takes.
struct TileLine {
    QString text;
    QFont font;
    QColor color;
};

QFont tileFont(int size, QFont::Weight weight) {
    return corvelFont(size, weight);
}

constexpr int kGap = 4;   // between two cards
constexpr int kSide = 14; // inner space left and right
constexpr int kAbove = 8; // inner space above and below
constexpr int kIcon = 24;
constexpr int kLine = 18;
constexpr int kTitle = 22;

void drawDocumentGlyph(QPainter& p, const QRectF& box, bool manualInvoice, const QColor& color) {
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 22.0, box.height() / 22.0);
    p.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (manualInvoice) {
        QPainterPath page;
        page.moveTo(5, 2.5);
        page.lineTo(13, 2.5);
        page.lineTo(17, 6.5);
        page.lineTo(17, 19.5);
        page.lineTo(5, 19.5);
        page.closeSubpath();
        p.drawPath(page);
        p.drawLine(QPointF(8, 10), QPointF(14, 10));
        p.drawLine(QPointF(8, 13), QPointF(14, 13));
        p.drawLine(QPointF(8, 16), QPointF(12, 16));
    } else {
        QPainterPath roll;
        roll.moveTo(5, 2.5);
        roll.lineTo(17, 2.5);
        roll.lineTo(17, 19.5);
        for (int i = 0; i < 4; ++i) {
            roll.lineTo(15.5 - i * 3, 18);
            roll.lineTo(14 - i * 3, 19.5);
        }
        roll.closeSubpath();
        p.drawPath(roll);
        p.drawLine(QPointF(8, 7), QPointF(14, 7));
        p.drawLine(QPointF(8, 10), QPointF(14, 10));
        p.drawLine(QPointF(8, 13), QPointF(12, 13));
    }
    p.restore();
}

} // namespace

// ---- DocumentHistoryTile ----

DocumentHistoryTile::DocumentHistoryTile(StoreController& controller, bool showCustomer, QObject* parent)
    : QStyledItemDelegate(parent), _controller(&controller), _showCustomer(showCustomer) {}

DocumentTileText DocumentHistoryTile::textOf(const nlohmann::json& document, bool showCustomer) {
    DocumentTileText text;
    text.manualInvoice = textAt(document, "document_type") == QLatin1String("manual_invoice");
    text.title = textAt(document, "receipt_number");
    const char* kind = text.manualInvoice                                             ? TLR_TR("Facture manuelle")
                       : textAt(document, "receipt_mode") == QLatin1String("grocery") ? TLR_TR("Ticket de caisse")
                                                                                      : TLR_TR("Vente en boutique");
    text.kind = t(QString::fromUtf8(kind));
    const std::string occurred = textAt(document, "occurred_at").toStdString();
    if (const auto when = parseIsoTime(occurred, QTimeZone::systemTimeZone())) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(when->utcMicros / 1000).toLocalTime();
        text.kind += QString::fromUtf8(" · ") + dateAndTime(local);
    }
    if (showCustomer) {
        text.customer = textAt(document, "customer_name").trimmed();
    }
    const QString status = hasText(document, "status") ? textAt(document, "status") : textAt(document, "local_status");
    text.status = t(saleStatus(status));
    try {
        text.payment = t(paymentLabel(document));
    } catch (const std::exception& failure) {
        // A document paid above its total, or with a malformed amount, shows why in place of its payment
        // state; the rest of the list is not concerned.
        text.payment = t(friendlyError(failure));
    }
    std::optional<std::int64_t> total;
    if (document.is_object()) {
        const auto it = document.find("total_xof");
        if (it != document.end() && it->is_number_integer()) {
            total = it->get<std::int64_t>();
        }
    }
    text.total = fcfa(total);
    return text;
}

ReceiptDialog* DocumentHistoryTile::open(QWidget* context, const nlohmann::json& document) const {
    if (!_controller) {
        return nullptr;
    }
    std::optional<nlohmann::json> platformShop;
    try {
        platformShop = _controller->platformShop();
    } catch (const std::exception& failure) {
        // A malformed marketplace block in the bootstrap: the receipt opens without its footer.
        qCWarning(lcHistory) << "marketplace shop unreadable:" << failure.what();
    }
    QString shopName;
    try {
        shopName = _controller->shopName();
    } catch (const std::exception& failure) {
        qCWarning(lcHistory) << "shop block unreadable:" << failure.what();
        shopName = QString::fromUtf8(TLR_TR("Ma boutique"));
    }
    return openReceipt(context, document, shopName, platformShop, _controller->groceryPaperWidth());
}

QSize DocumentHistoryTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Every row of a list is as tall as a card with all its lines (the view lays out thousands of rows without
    // asking each one): the kind, the customer when the list shows customers, the status, the payment, the
    // total. A card without a customer name leaves that line's room at its foot.
    const int lines = _showCustomer ? 5 : 4;
    return {option.rect.width(), kGap * 2 + kAbove * 2 + kTitle + lines * kLine + 2};
}

void DocumentHistoryTile::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (index.data(DocumentHistoryModel::FooterRole).toBool()) {
        return;
    }
    const auto* model = qobject_cast<const DocumentHistoryModel*>(index.model());
    const nlohmann::json* document = model != nullptr ? model->documentAt(index.row()) : nullptr;
    if (document == nullptr) {
        return;
    }
    try {
        const DocumentTileText text = textOf(*document, _showCustomer);
        const CorvelTheme& theme = currentTheme();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect card = option.rect.adjusted(0, kGap, 0, -kGap);
        const bool current = option.state & QStyle::State_HasFocus;
        painter->setPen(QPen(current ? theme.primary : theme.outlineVariant, current ? 2 : 1));
        painter->setBrush(theme.surface);
        painter->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), theme.cardRadius, theme.cardRadius);

        const Qt::LayoutDirection direction = option.direction;
        const auto place = [&](const QRect& logical) {
            return QStyle::visualRect(direction, card, logical);
        };
        const QRect icon(card.left() + kSide, card.top() + kAbove + 2, kIcon, kIcon);
        drawDocumentGlyph(*painter, place(icon), text.manualInvoice, theme.primary);

        const int left = card.left() + kSide + kIcon + 14;
        const int width = std::max(0, card.right() - kSide - left);
        int y = card.top() + kAbove;
        const Qt::Alignment align =
            Qt::AlignVCenter | (direction == Qt::RightToLeft ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft);
        const auto draw = [&](const QString& line, const QFont& font, const QColor& color, int height) {
            painter->setFont(font);
            painter->setPen(color);
            const QFontMetrics metrics(font);
            painter->drawText(place(QRect(left, y, width, height)), int(align),
                              metrics.elidedText(line, Qt::ElideRight, width));
            y += height;
        };
        draw(text.title, tileFont(15, QFont::Bold), theme.onSurface, kTitle);
        const QFont small = tileFont(13, QFont::Normal);
        draw(text.kind, small, theme.onSurfaceVariant, kLine);
        if (!text.customer.isEmpty()) {
            draw(text.customer, small, theme.onSurface, kLine);
        }
        draw(text.status, small, theme.onSurfaceVariant, kLine);
        draw(text.payment, small, theme.onSurfaceVariant, kLine);
        draw(text.total, tileFont(14, QFont::Bold), theme.onSurface, kLine);
        painter->restore();
    } catch (const std::exception& failure) {
        // Painting never throws into Qt; a tile that cannot be painted stays blank.
        qCWarning(lcHistory) << "document tile not painted:" << failure.what();
    }
}

bool DocumentHistoryTile::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    const auto* model = qobject_cast<const DocumentHistoryModel*>(index.model());
    const nlohmann::json* document = model != nullptr ? model->documentAt(index.row()) : nullptr;
    if (event->type() != QEvent::ToolTip || document == nullptr) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    try {
        const DocumentTileText text = textOf(*document, _showCustomer);
        QStringList lines{text.title, text.kind};
        if (!text.customer.isEmpty()) {
            lines << text.customer;
        }
        lines << text.status << text.payment << text.total;
        // Names come from the server or the user: shown exactly as typed, never as markup.
        QToolTip::showText(event->globalPos(), plainToolTip(lines.join(QLatin1Char('\n'))), view);
    } catch (const std::exception&) {
        QToolTip::hideText();
    }
    return true;
}

// ---- DocumentHistoryModel ----

DocumentHistoryModel::DocumentHistoryModel(QObject* parent) : SharedRowsModel(parent) {}

void DocumentHistoryModel::setDocuments(const std::vector<nlohmann::json>& documents) {
    const int before = int(_rows.size());
    const int after = int(documents.size());
    const int common = std::min(before, after);
    int firstChanged = -1;
    int lastChanged = -1;
    for (int row = 0; row < common; ++row) {
        if (*_rows[std::size_t(row)] != documents[std::size_t(row)]) {
            _rows[std::size_t(row)] = std::make_shared<const nlohmann::json>(documents[std::size_t(row)]);
            if (firstChanged < 0) {
                firstChanged = row;
            }
            lastChanged = row;
        }
    }
    if (firstChanged >= 0) {
        Q_EMIT dataChanged(index(firstChanged), index(lastChanged));
    }
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        for (auto it = documents.begin() + before; it != documents.end(); ++it) {
            _rows.push_back(std::make_shared<const nlohmann::json>(*it));
        }
        endInsertRows();
    } else if (after < before) {
        beginRemoveRows({}, after, before - 1);
        _rows.resize(std::size_t(after));
        endRemoveRows();
    }
}

void DocumentHistoryModel::appendDocuments(const std::vector<nlohmann::json>& documents) {
    if (documents.empty()) {
        return;
    }
    const int first = int(_rows.size());
    beginInsertRows({}, first, first + int(documents.size()) - 1);
    for (const nlohmann::json& document : documents) {
        _rows.push_back(std::make_shared<const nlohmann::json>(document));
    }
    endInsertRows();
}

void DocumentHistoryModel::setFooter(bool footer) {
    if (footer == _footer) {
        return;
    }
    const int row = int(_rows.size());
    if (footer) {
        beginInsertRows({}, row, row);
        _footer = true;
        endInsertRows();
    } else {
        beginRemoveRows({}, row, row);
        _footer = false;
        endRemoveRows();
    }
}

int DocumentHistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size()) + (_footer ? 1 : 0);
}

QVariant DocumentHistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const bool isFooter = index.row() == footerRow();
    if (role == FooterRole) {
        return isFooter;
    }
    if (isFooter) {
        return {};
    }
    if (role == Qt::AccessibleTextRole || role == Qt::DisplayRole) {
        const DocumentTileText text = [&] {
            try {
                return DocumentHistoryTile::textOf(*_rows[std::size_t(index.row())], true);
            } catch (const std::exception&) {
                return DocumentTileText{};
            }
        }();
        return role == Qt::DisplayRole ? text.title : text.title + QLatin1Char(' ') + text.total;
    }
    return {};
}

// ---- DocumentHistoryView ----

DocumentHistoryView::DocumentHistoryView(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("document-history-view"));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setResizeMode(QListView::Adjust);
    // All rows have the height of the first: a page appended never makes the view measure every row again.
    setUniformItemSizes(true);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setAutoFillBackground(false);
}

void DocumentHistoryView::setInsets(QMargins insets) {
    _insets = insets;
    setViewportMargins(insets.left(), insets.top(), insets.right(), 0);
    updateGeometries();
}

void DocumentHistoryView::ensureLaidOut() {
    executeDelayedItemsLayout();
}

void DocumentHistoryView::updateGeometries() {
    QListView::updateGeometries();
    // The room under the last row scrolls with the rows, as the space kept free for the buttons over the list.
    if (_insets.bottom() <= 0) {
        return;
    }
    // The bar shows when the rows and that room together are taller than the view, and only then. Left to the
    // toolkit, the bar would show for the rows alone, and its own layout pass (inside the call above) would hide it
    // again each time the range set here showed it: rows that fit without their room but not with it would make
    // the bar show and hide itself forever, each turn posting the next layout request. The view's height does not
    // depend on the bar (none runs across it) and rows narrowed by the bar are never shorter than without it: once
    // the bar is shown it is still wanted on the next pass, once hidden still not, and the layout comes to rest.
    const bool rows = model() != nullptr && model()->rowCount() > 0;
    const auto wanted = [this, rows] {
        return rows ? std::max(0, contentsSize().height() + _insets.bottom() - viewport()->height()) : 0;
    };
    const Qt::ScrollBarPolicy policy = wanted() > 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (verticalScrollBarPolicy() != policy) {
        // Lays the view out again at once (this runs once more inside, with the same choice).
        setVerticalScrollBarPolicy(policy);
    }
    if (rows && verticalScrollBar()->maximum() != wanted()) {
        verticalScrollBar()->setRange(0, wanted());
    }
}

void DocumentHistoryView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && currentIndex().isValid()) {
        Q_EMIT rowActivated(currentIndex().row());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// ---- DocumentHistoryList ----

DocumentHistoryList::DocumentHistoryList(DocumentHistoryTile* tile, Options options, QWidget* parent)
    : QWidget(parent), _tile(tile), _loader(std::move(options.loader)), _items(std::move(options.items)),
      _emptyText(std::move(options.emptyText)), _revision(options.revision) {
    setObjectName(QStringLiteral("document-history"));
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("document-history-empty"));
    _empty->setTextFormat(Qt::PlainText);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setWordWrap(true);
    _empty->setFont(corvelFont(14, QFont::Normal));
    _view = new DocumentHistoryView(this);
    _view->setInsets(options.insets);
    _model = new DocumentHistoryModel(this);
    _tile->setParent(this);
    _view->setItemDelegate(_tile);
    _view->setModel(_model);
    _stack->addWidget(_view);
    _stack->addWidget(_empty);
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _nearEnd(); });
    const auto openRow = [this](int row) {
        if (const nlohmann::json* document = _model->documentAt(row)) {
            _tile->open(this, *document);
        }
    };
    connect(_view, &QListView::clicked, this, [openRow](const QModelIndex& index) { openRow(index.row()); });
    connect(_view, &DocumentHistoryView::rowActivated, this, openRow);
    if (!_loader) {
        _model->setDocuments(_items);
    }
    _show();
}

DocumentHistoryList::~DocumentHistoryList() {
    _closed = true;
}

void DocumentHistoryList::setRevision(std::int64_t revision) {
    _revision = revision;
    _refreshIfVisible();
}

void DocumentHistoryList::setItems(std::vector<nlohmann::json> items) {
    if (items == _items) {
        return;
    }
    _items = std::move(items);
    if (!_loader) {
        _model->setDocuments(_items);
        _show();
    }
}

const std::vector<nlohmann::json>& DocumentHistoryList::shownDocuments() const {
    return _loader ? _documents : _items;
}

QPushButton* DocumentHistoryList::footerButton() const {
    return _footer ? _footer->findChild<QPushButton*>(QStringLiteral("document-history-more")) : nullptr;
}

void DocumentHistoryList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Showing its page again counts as a change of what the list depends on.
    _refreshIfVisible();
}

void DocumentHistoryList::_refreshIfVisible() {
    if (!isVisible() || !_loader) {
        return;
    }
    if (_lastRevision != _revision) {
        _lastRevision = _revision;
        _read(true);
    }
}

void DocumentHistoryList::_read(bool reload) {
    if (!_loader || _closed) {
        return;
    }
    if (_loading && !reload) {
        return;
    }
    _reads.advance();
    _loading = true;
    _reloading = reload;
    _error.reset();
    _show();
    std::any cursor = reload ? std::any{} : _next;
    const std::size_t target = reload ? _documents.size() : 0;
    _readPages(reload, std::move(cursor), target);
}

QCoro::Task<> DocumentHistoryList::_readPages(bool reload, std::any cursor, std::size_t target) {
    std::vector<nlohmann::json> read;
    std::exception_ptr failure;
    try {
        do {
            DocumentLoader loader = _loader;
            ++_loaderCalls;
            DocumentListPage page = co_await _lifetime.wait(loader(cursor), _reads);
            read.insert(read.end(), std::make_move_iterator(page.items.begin()),
                        std::make_move_iterator(page.items.end()));
            cursor = std::move(page.next);
        } while (cursor.has_value() && read.size() < target);
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        // The documents and the next cursor stay; the footer offers the same read again.
        _loading = false;
        _error = friendlyError(failure);
        _show();
        co_return;
    }
    if (reload) {
        // The rows whose documents did not change stay as they are, and so does the scroll position.
        _documents = std::move(read);
        _model->setDocuments(_documents);
    } else {
        _model->appendDocuments(read);
        _documents.insert(_documents.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    }
    _next = std::move(cursor);
    _loading = false;
    _show();
    _nearEndAfterFrame();
}

void DocumentHistoryList::_nearEndAfterFrame() {
    // A first page too short to fill the view pulls the next one at once, once the rows are laid out.
    QTimer::singleShot(0, this, [self = QPointer<DocumentHistoryList>(this)] {
        if (self && !self->_closed) {
            self->_nearEnd();
        }
    });
}

void DocumentHistoryList::_nearEnd() {
    if (!isVisible() || _closed || !_loader) {
        return;
    }
    _view->ensureLaidOut();
    if (_view->viewport()->height() <= 0) {
        return;
    }
    const QScrollBar* bar = _view->verticalScrollBar();
    if (bar->maximum() - bar->value() >= kNearEnd) {
        return;
    }
    if (_next.has_value() && !_loading && !_error) {
        _read(false);
    }
}

void DocumentHistoryList::_show() {
    // The model already holds the documents shown; only the empty text and the footer follow the state here.
    const std::vector<nlohmann::json>& shown = shownDocuments();
    const bool empty = shown.empty() && !_loading && !_error;
    if (empty) {
        _empty->setText(t(_emptyText));
    }
    _stack->setCurrentWidget(empty ? static_cast<QWidget*>(_empty) : static_cast<QWidget*>(_view));
    _updateFooter();
}

void DocumentHistoryList::_updateFooter() {
    const bool wanted = _loader && (_loading || _error || _next.has_value());
    _model->setFooter(wanted);
    if (!wanted) {
        return;
    }
    const QModelIndex at = _model->index(_model->footerRow());
    if (!_footer || _view->indexWidget(at) != _footer) {
        auto* footer = new QWidget;
        footer->setObjectName(QStringLiteral("document-history-footer"));
        auto* row = new QVBoxLayout(footer);
        row->setContentsMargins(16, 16, 16, 16);
        _view->setIndexWidget(at, footer);
        _footer = footer;
    }
    // Only what changed is replaced: a ring stays turning while the read runs, the button keeps its focus.
    auto* layout = static_cast<QVBoxLayout*>(_footer->layout());
    auto* ring = _footer->findChild<QWidget*>(QStringLiteral("document-history-progress"));
    auto* button = _footer->findChild<QPushButton*>(QStringLiteral("document-history-more"));
    if (_loading) {
        delete button;
        if (ring == nullptr) {
            auto* turning = new ProgressRing(24, 2, _footer);
            turning->setObjectName(QStringLiteral("document-history-progress"));
            turning->setAccessibleName(t("Chargement des factures"));
            layout->addWidget(turning, 0, Qt::AlignCenter);
        }
        return;
    }
    delete ring;
    if (button == nullptr) {
        button = new QPushButton(_footer);
        button->setObjectName(QStringLiteral("document-history-more"));
        button->setProperty("tlrText", true);
        button->setIcon(appIcon(AppIcon::update, currentTheme().primary, 18));
        connect(button, &QPushButton::clicked, this, [this] {
            // After a failure the same read again (a reload stays a reload), else the next page.
            _read(_error ? _reloading : false);
        });
        layout->addWidget(button, 0, Qt::AlignCenter);
    }
    const QString text = _error ? t(*_error) : t("Charger les factures suivantes");
    if (button->text() != text) {
        button->setText(text);
    }
}

} // namespace tlr
