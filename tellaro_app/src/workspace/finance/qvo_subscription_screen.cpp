/*
 * Shows a vendor's platform subscription, the plans on offer and the past subscription orders, and
 * hands ordering, renewing and paying to a dialog flow. load() reads JSON through the local
 * server's client into optional fields and rebuild() redraws the widgets from them, so a handler
 * changes the fields first and redraws afterwards. A coroutine that fills those fields remembers
 * the generation it began under and tests valid() after waiting, because a change of session, shop
 * or connection replaces the state under it. send() posts the flow's commands; an unclear outcome
 * makes canWrite() false until resume() has settled it or the session changes. _busy and _loading
 * keep the page's buttons from starting a second action meanwhile.
 */
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"

#include "finance_reading.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_app/workspace/finance/qvo_withdraw_dialog.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/process_launcher.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_subscription_data.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_workspace/review_media_downloader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

namespace tlr {

namespace {

// Serves both as the standing notice while _uncertain is set and as the error text given to the
// flow when there is no better message.
constexpr char kUncertain[] = "Résultat à vérifier sur le site avant toute nouvelle demande.";
constexpr char kLinkRefused[] = "Lien indisponible.";

// A page of subscription orders (twenty at most) inside the page's scrolling column takes the height of its rows:
// the page scrolls as one, instead of the list scrolling in a band under the summary. The height follows the rows
// only, never a scroll bar of the list's own (it has none).
void fitToRows(QListView* list) {
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The first row's hint stands for the whole list, which holds because the delegate gives the
    // same height to each row. Three rows of 56 with a frame width of 1 give 3 * 56 + 2 = 170; no
    // rows leave just the frame.
    const auto fit = [list] {
        const int rows = list->model() != nullptr ? list->model()->rowCount() : 0;
        const int height = (rows > 0 ? rows * list->sizeHintForRow(0) : 0) + 2 * list->frameWidth();
        // The signals below can fire without changing the row count, and then the layout is left
        // alone.
        if (list->minimumHeight() != height || list->maximumHeight() != height) {
            list->setFixedHeight(height);
        }
    };
    // The connections are made to the model set at this moment, so the list needs its model before
    // this call, and a model set later would not be followed.
    QAbstractItemModel* model = list->model();
    QObject::connect(model, &QAbstractItemModel::modelReset, list, fit);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, list, fit);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, list, fit);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, list, fit);
    // The signals report later changes only, so the first height is set here.
    fit();
}

// Default question behind _services.confirm; resume() goes on with the dismissal only when the
// answer is true.
QCoro::Task<bool> dismissConfirmation(QPointer<QWidget> parent) {
    return qvoFinanceConfirm(
        std::move(parent), QString::fromUtf8(TLR_TR("Vérifiez le résultat sur le site avant de fermer cette demande.")),
        QString::fromUtf8(TLR_TR("Confirmer")));
}

using namespace finance_reading;

// Each call stamps a new operation id and time over whatever the request held. Sending the same
// request twice therefore makes two operations, which is why an unclear outcome is settled through
// resume() and not by posting the command again.
nlohmann::json commandBody(const QString& action, nlohmann::json request) {
    request["operation_id"] = newId();
    request["created_at"] = isoUtcText(SystemClock::shared()->nowUtcMicros());
    return {{"action", action.toStdString()}, {"request", std::move(request)}};
}

// Carries the id of the pending operation instead of a new one, so that the server is asked about
// the same request. The dismiss flag is left out, not sent as false, when the user only wants the
// result checked.
nlohmann::json resumeBody(const nlohmann::json& operation, bool dismiss) {
    nlohmann::json body = {{"operation_id", at(operation, "operation_id")}};
    if (dismiss) {
        body["dismiss_after_verification"] = true;
    }
    return body;
}

QList<QPair<QString, QString>> withRefresh(QList<QPair<QString, QString>> query, bool refresh) {
    if (refresh) {
        query.append({QStringLiteral("refresh"), QStringLiteral("1")});
    }
    return query;
}

// "history" becomes "subscription-history". read() uses the name twice, for the path and for the
// check of the answer, so both must come from here.
QString resourceOf(const QString& kind) {
    return QStringLiteral("subscription-") + kind;
}

// An absent or empty message falls back to kUncertain. The code is the same one the callbacks in
// openFlow() throw once the screen is gone, so the flow has one case to handle.
[[noreturn]] void unknownOutcome(const std::optional<QString>& message) {
    throw DomainError("subscription_unknown",
                      message && !message->isEmpty() ? message->toStdString() : std::string(kUncertain));
}

// A read or command the flow asked the screen for: when the screen went meanwhile, the flow learns that the
// outcome is unknown (as it does when the screen was already gone), never that it was stopped itself.
QCoro::Task<nlohmann::json> forFlow(QCoro::Task<nlohmann::json> task) {
    try {
        nlohmann::json answer = co_await unowned(std::move(task));
        co_return answer;
    } catch (const Stopped&) {
    }
    // Reached only after a stop: a normal answer has returned above, and other exceptions pass
    // through to the flow unchanged.
    unknownOutcome(std::nullopt);
}

QLabel* notice(QWidget* parent, const QString& value, const char* name) {
    QLabel* label = plainTextLabel(value, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFrameShape(QFrame::StyledPanel);
    label->setMargin(10);
    return label;
}

// One labelled row: the label at the start, the value at the end, selectable; "—" for an empty value.
QWidget* valueRow(const QString& label, const QString& value, QWidget* parent, const QString& name = {}) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    // The stretch goes to the label, which pushes the value to the end of the row; besideRow()
    // gives it to the value instead.
    line->addWidget(plainTextLabel(label, row), 1);
    QLabel* shown = plainTextLabel(value.isEmpty() ? QStringLiteral("—") : value, row);
    shown->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!name.isEmpty()) {
        shown->setObjectName(name);
    }
    line->addWidget(shown);
    return row;
}

// A plan's limit or feature: the value right beside its label (in both directions), wrapping in the room left
// rather than standing alone at the far edge of a wide window.
QWidget* besideRow(const QString& label, const QString& value, QWidget* parent, const QString& name) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(16);
    QLabel* caption = plainTextLabel(label, row);
    caption->setWordWrap(false);
    caption->setObjectName(name + QStringLiteral("-label"));
    // A feature the register has no name for shows its text alone, from the start edge.
    caption->setHidden(label.trimmed().isEmpty());
    line->addWidget(caption, 0, Qt::AlignTop);
    QLabel* shown = plainTextLabel(value.isEmpty() ? QStringLiteral("—") : value, row);
    shown->setWordWrap(true);
    shown->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setObjectName(name);
    line->addWidget(shown, 1);
    return row;
}

// A value sent as text by the marketplace, shown in the chosen language.
QString shownText(const nlohmann::json& value) {
    const QString plain = text(value);
    // An empty value stays empty and is not looked up, so that the row helpers print their dash.
    return plain.isEmpty() ? QString() : t(plain);
}

// The static map holds the untranslated labels and t() runs on each call, so the first language
// used is not frozen into it. An unknown key gives an empty text, on which besideRow() hides the
// caption.
QString featureLabel(const std::string& key) {
    static const std::map<std::string, const char*> labels{
        {"billing", TLR_TR("Périodicité")},
        {"validity", TLR_TR("Durée de la formule")},
        {"commission", TLR_TR("Commission")},
        {"gallery", TLR_TR("Galerie")},
        {"categories", TLR_TR("Catégories autorisées")},
        {"ads", TLR_TR("Annonces incluses")},
        {"product_types", TLR_TR("Types de produits")},
        {"downloadable_products", TLR_TR("Produits téléchargeables")},
        {"virtual_products", TLR_TR("Produits virtuels")},
        {"trial", TLR_TR("Période d’essai")},
    };
    const auto found = labels.find(key);
    return found == labels.end() ? QString() : t(QString::fromUtf8(found->second));
}

} // namespace

// -1 means no limit, while 0 is a real limit and shows as "0". Null, text or a fractional number
// such as 5.0 is not an integer for nlohmann::json and shows as undefined.
QString qvoSubscriptionLimit(const nlohmann::json& value) {
    if (!value.is_number_integer()) {
        return t("Non défini");
    }
    const std::int64_t n = value.get<std::int64_t>();
    return n == -1 ? t("Illimité") : QString::number(n);
}

// --- orders model and delegate ---

int QvoSubscriptionOrdersModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(_orders.size());
}

QVariant QvoSubscriptionOrdersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const nlohmann::json& o = order(index.row());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        // This short text is for accessibility and for views without the delegate; the delegate
        // paints more fields, which it takes straight from order().
        return dotted({text(at(o, "number")), text(at(at(o, "status"), "label"))});
    }
    return {};
}

void QvoSubscriptionOrdersModel::setOrders(std::vector<nlohmann::json> orders) {
    // rebuild() hands over the rows at each redraw of the summary or history. A reset clears the
    // view's selection and current row, so equal rows must not cause one.
    if (orders == _orders) {
        return;
    }
    beginResetModel();
    _orders = std::move(orders);
    endResetModel();
}

void QvoSubscriptionOrderDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
    // The cast is unchecked: the delegate must sit on a view whose model is this class directly,
    // with no proxy model between them.
    const auto* model = static_cast<const QvoSubscriptionOrdersModel*>(index.model());
    const nlohmann::json& o = model->order(index.row());
    // The view uses the same painter for the following rows, so the font and pen set below must be
    // undone by the restore() at the end.
    painter->save();
    const CorvelTheme& theme = currentTheme();
    if (option.state & QStyle::State_Selected) {
        painter->fillRect(option.rect, theme.surfaceContainerHigh);
    }
    const bool rtl = option.direction == Qt::RightToLeft;
    QRect area = option.rect.adjusted(12, 6, -12, -6);
    // The receipt icon at the start of the row; the payment icon at its end for an order that can be paid.
    constexpr int kIcon = 20;
    const int iconTop = area.top() + (area.height() - kIcon) / 2;
    // QRect::right() is left + width - 1, hence the + 1. For an area from 0 to 99, the
    // right-to-left icon starts at 99 - 20 + 1 = 80 and ends exactly at 99.
    const QRect receipt(rtl ? area.right() - kIcon + 1 : area.left(), iconTop, kIcon, kIcon);
    appIcon(AppIcon::receipt, theme.onSurfaceVariant, kIcon).paint(painter, receipt);
    // The icon and a gap of 10 are cut from the start side, so the text drawn into the remaining
    // area begins beside the icon.
    area = rtl ? area.adjusted(0, 0, -(kIcon + 10), 0) : area.adjusted(kIcon + 10, 0, 0, 0);
    // Placed within the area already shortened for the receipt icon, then cut from the end side,
    // so the amount stops 8 pixels before the wallet.
    if (isTrue(at(o, "can_pay"))) {
        const QRect payment(rtl ? area.left() : area.right() - kIcon + 1, iconTop, kIcon, kIcon);
        appIcon(AppIcon::wallet, theme.primary, kIcon).paint(painter, payment);
        area = rtl ? area.adjusted(kIcon + 8, 0, 0, 0) : area.adjusted(0, 0, -(kIcon + 8), 0);
    }
    QFont bold = option.font;
    bold.setBold(true);
    painter->setFont(bold);
    painter->setPen(theme.onSurface);
    // AlignAbsolute keeps Qt from mirroring left and right on its own. The code swaps the sides
    // itself through rtl, and without the flag a right-to-left row could be mirrored twice.
    const Qt::Alignment leading = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignTop;
    const Qt::Alignment trailing = Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignTop;
    painter->drawText(area, rtl ? trailing : leading,
                      dotted({text(at(o, "number")), text(at(at(o, "pack"), "title"))}));
    painter->drawText(area, rtl ? leading : trailing, amountAsReceived(text(at(o, "total")), text(at(o, "currency"))));
    painter->setFont(option.font);
    painter->setPen(theme.onSurfaceVariant);
    // The second line shares the rectangle with the first and is told apart only by sitting at the
    // bottom, so the row height must leave room for both lines.
    const Qt::Alignment lower = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignBottom;
    painter->drawText(area, lower,
                      dotted({t(text(at(at(o, "status"), "label"))), text(at(at(o, "date"), "display"))}));
    painter->restore();
}

// One height for each row: setUniformItemSizes(true) and the sum in fitToRows() both depend on it,
// so a height that varied with the content would break them.
QSize QvoSubscriptionOrderDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // No width of its own: a list row spans the viewport, so the list never needs a sideways scroll bar (a
    // width read from the option can be the one before the vertical bar appeared).
    return {0, 56};
}

// --- the page ---

QvoSubscriptionScreen::QvoSubscriptionScreen(StoreController& controller, bool vendorSubscription,
                                             QvoSubscriptionScreenServices services, QWidget* parent)
    : QWidget(parent), _controller(controller), _services(std::move(services)) {
    setObjectName(QStringLiteral("qvo-subscription-screen"));
    // A service the caller left empty gets a default here, so a caller can replace one of them and
    // keep the rest.
    if (!_services.timers) {
        _services.timers = std::make_shared<ClockTimerService>(SystemClock::shared());
    }
    // Must be settled before the opener, whose default is built on this launcher.
    if (!_services.launcher) {
        _services.launcher = std::make_shared<SystemProcessLauncher>();
    }
    if (!_services.opener) {
        // The launcher is held by the services, so it outlives the opener that refers to it.
        _services.opener = makeSystemOpener(*_services.launcher);
    }
    if (!_services.images) {
        // The page's own downloader: public HTTPS hosts only, port 443, checked addresses, bounded size.
        auto* downloader = new ReviewMediaDownloader(this);
        // The function is copied into running downloads and may be called after the page has
        // deleted its child, so it holds a guarded pointer.
        QPointer<ReviewMediaDownloader> owned(downloader);
        // This is a plain function that returns a task, not a coroutine. The exception therefore
        // leaves the call itself, which fetchImage() makes inside its try block.
        _services.images = [owned](std::string url, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
            if (!owned) {
                throw std::runtime_error("the page's downloader is gone");
            }
            return owned->call(std::move(url), maxBytes);
        };
    }
    if (!_services.confirm) {
        _services.confirm = dismissConfirmation;
    }
    // Shared with each flow opened from here; fetchImage() calls it when a picture has been
    // settled, so that a dialog can update as well as the page.
    _pictures = new QvoPictureNotifier(this);
    if (!_services.showFlow) {
        _services.showFlow = [](QvoSubscriptionFlow* flow) {
            flow->open();
        };
    }
    auto* column = new QVBoxLayout(this);
    // The gate text and the scroll area sit in the same column, and rebuild() shows one or the
    // other.
    _gate = plainTextLabel(QString(), this);
    _gate->setObjectName(QStringLiteral("subscription-gate"));
    _gate->setWordWrap(true);
    column->addWidget(_gate);
    // The page scrolls: a plan card keeps the height its price, chip, description and limits need however
    // many plans the marketplace offers, instead of the cards sharing out the window's height.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("subscription-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not to be confused with _page: _page_ is the widget inside the scroll area, _page the last
    // JSON page of plans or orders.
    _page_ = new QWidget(scroll);
    scroll->setWidget(_page_);
    auto* page = new QVBoxLayout(_page_);
    page->setContentsMargins(0, 0, 0, 0);
    auto* chips = new QHBoxLayout;
    // rebuild() ticks the chips by position, so the order here must match its list of keys; a new
    // section has to be added in both places.
    const std::pair<const char*, QString> sections[] = {{"summary", t("Mon abonnement")},
                                                        {"packs", t("Formules vendeur")},
                                                        {"history", t("Historique des souscriptions")}};
    for (const auto& [key, label] : sections) {
        auto* chip = new QPushButton(label, _page_);
        chip->setObjectName(QStringLiteral("subscription-chip-") + QString::fromLatin1(key));
        chip->setCheckable(true);
        const QString section = QString::fromLatin1(key);
        connect(chip, &QPushButton::clicked, this, [this, section] { navigate(section); });
        chips->addWidget(chip);
        _chips << chip;
    }
    chips->addStretch(1);
    _refresh = new QPushButton(t("Actualiser"), _page_);
    _refresh->setObjectName(QStringLiteral("subscription-refresh"));
    _refresh->setToolTip(t("Actualiser"));
    // The task's handle is dropped: a QCoro task starts at once and goes on without it. load()
    // turns its own failures into _error, so nobody has to wait for them.
    connect(_refresh, &QPushButton::clicked, this, [this] { (void)load(true); });
    chips->addWidget(_refresh);
    page->addLayout(chips);
    _progress = new QProgressBar(_page_);
    // An empty range makes the bar show endless motion, as the length of a load is not known.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(3);
    page->addWidget(_progress);
    _notices = new QVBoxLayout;
    page->addLayout(_notices);
    _summaryCard = new QFrame(_page_);
    _summaryCard->setObjectName(QStringLiteral("subscription-summary"));
    _summaryLines = new QVBoxLayout(_summaryCard);
    page->addWidget(_summaryCard);
    _catalog = new QWidget(_page_);
    auto* catalog = new QVBoxLayout(_catalog);
    catalog->setContentsMargins(0, 0, 0, 0);
    _search = new QLineEdit(_catalog);
    _search->setObjectName(QStringLiteral("subscription-search"));
    _search->setPlaceholderText(t("Rechercher une formule"));
    // textEdited fires for typing only, not for setText(), so filling the field from code would
    // not start a search.
    connect(_search, &QLineEdit::textEdited, this, &QvoSubscriptionScreen::searchEdited);
    catalog->addWidget(_search);
    _packs = new QVBoxLayout;
    catalog->addLayout(_packs);
    page->addWidget(_catalog);
    _historyTitle = plainTextLabel(t("Historique des souscriptions"), _page_, 16, QFont::Bold);
    page->addWidget(_historyTitle);
    _orders = new QvoSubscriptionOrdersModel(this);
    _ordersView = new QListView(_page_);
    _ordersView->setObjectName(QStringLiteral("subscription-orders"));
    _ordersView->setModel(_orders);
    _ordersView->setItemDelegate(new QvoSubscriptionOrderDelegate(_ordersView));
    _ordersView->setUniformItemSizes(true);
    // Has to follow setModel() and setItemDelegate(): the helper connects to the model and
    // measures a row with the delegate.
    fitToRows(_ordersView);
    // A tap opens the order (and Enter from the keyboard); opening marks the page busy, so a double click
    // that also activates opens it once.
    const auto openOrder = [this](const QModelIndex& index) {
        if (_busy || _loading || !index.isValid()) {
            return;
        }
        const nlohmann::json& o = _orders->order(index.row());
        // Other orders do not react to a tap. The id is checked first because get() throws on a
        // value of another type.
        if ((isTrue(at(o, "can_pay")) || isTrue(at(o, "can_cancel"))) && at(o, "id").is_number_integer()) {
            openFlow(at(o, "id").get<std::int64_t>(), std::nullopt);
        }
    };
    connect(_ordersView, &QListView::clicked, this, openOrder);
    connect(_ordersView, &QListView::activated, this, openOrder);
    _noOrders = plainTextLabel(t("Aucune commande d’abonnement."), _page_);
    _noOrders->setObjectName(QStringLiteral("subscription-no-orders"));
    _noOrders->hide();
    page->addWidget(_noOrders);
    page->addWidget(_ordersView);
    auto* pager = new QHBoxLayout;
    _first = new QPushButton(t("Première page"), _page_);
    _first->setObjectName(QStringLiteral("subscription-first"));
    connect(_first, &QPushButton::clicked, this, [this] {
        // Paging works with a cursor, and an empty one means the first page. Earlier cursors are
        // not kept, so the way back leads to the start and not to the previous page.
        _before.reset();
        (void)load();
    });
    _next = new QPushButton(t("Page suivante"), _page_);
    _next->setObjectName(QStringLiteral("subscription-next"));
    connect(_next, &QPushButton::clicked, this, [this] {
        // The cursor comes from the page on display: if it says next_before 120, the next request
        // carries before=120. A missing or null value leaves the page where it is.
        const auto& next = at(_page, "next_before");
        if (next.is_number_integer()) {
            _before = next.get<std::int64_t>();
            (void)load();
        }
    });
    pager->addStretch(1);
    pager->addWidget(_first);
    pager->addWidget(_next);
    page->addLayout(pager);
    page->addStretch(1);
    column->addWidget(scroll, 1);

    _section = vendorSubscription ? QStringLiteral("packs") : QStringLiteral("summary");
    // Stored before the signal is connected, since changed() compares with it: without this, the
    // first signal would look like a change of session even behind a closed gate, where load()
    // returns before storing it.
    _currentBinding = binding();
    connect(&_controller, &StoreController::changed, this, &QvoSubscriptionScreen::changed);
    rebuild();
    (void)load();
}

QvoSubscriptionScreen::~QvoSubscriptionScreen() {
    // From here valid() is false and rebuild() returns at once, so code that still runs during the
    // teardown leaves the widgets alone. The waiting search is dropped as well.
    _closed = true;
    ++_generation;
    _searchTimer.reset();
}

// Both rights are needed and the application must be unlocked. The result is also part of
// binding(), so locking counts as a change of session and discards the answers still on their way.
bool QvoSubscriptionScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage")) &&
           !_controller.locked();
}

// A bootstrap that has not been received counts as no support, and rebuild() then shows the
// request to update the local server.
bool QvoSubscriptionScreen::supported() const {
    const auto& boot = _controller.bootstrap();
    return boot && isTrue(at(qvoOptionalObject(at(*boot, "capabilities")), "platform_subscription"));
}

// An unclear outcome or one pending request is enough to refuse, so that a second order is not
// sent while the first is unsettled. _busy is not tested, because the flow asks this while it is
// open and the page is busy for that very reason; buttons on the page add their own idle test.
bool QvoSubscriptionScreen::canWrite() const {
    const auto& scopes = qvoOptionalObject(at(_capabilities, "scopes"));
    return allowed() && _controller.serverOk() && !_uncertain && _pending.empty() &&
           isTrue(at(scopes, "subscription_write"));
}

// Fingerprint of who is connected to what: server, device, employee, session, shop and access.
// Comparing two digests shows whether data read earlier still belongs to the present session. A
// value that affects what may be shown has to be in this list, or its change would go unnoticed.
QString QvoSubscriptionScreen::binding() const {
    const auto& record = _controller.connection().value_or(nlohmann::json());
    const auto& session = _controller.session().value_or(nlohmann::json());
    const auto shop = _controller.platformShop().value_or(nlohmann::json());
    const StoreClient* client = _controller.client();
    // No client or no employee session becomes null, which differs from a token, so signing in or
    // out changes the digest.
    const nlohmann::json token =
        client != nullptr && client->employeeSession() ? nlohmann::json(*client->employeeSession()) : nlohmann::json();
    const nlohmann::json values = nlohmann::json::array(
        {at(record, "server_id"), at(record, "epoch"), at(record, "device_id"), at(session, "employee_id"), token,
         at(shop, "site_url"), at(shop, "vendor_id"), at(shop, "connected"), allowed(), _controller.serverOk()});
    // The text carries the session token: only its digest is kept.
    return QString::fromStdString(tokenHash(values.dump()));
}

// The generation tells a newer load() or session apart. The binding is computed afresh as well,
// because the controller may already have changed before changed() has run here.
bool QvoSubscriptionScreen::valid(std::int64_t generation) const {
    return !_closed && generation == _generation && binding() == _currentBinding && allowed() && _controller.serverOk();
}

// Serves both load() and the flow. It does not look at the generation, so callers test valid()
// before they store the answer.
QCoro::Task<nlohmann::json> QvoSubscriptionScreen::read(QString kind, QList<QPair<QString, QString>> query,
                                                        bool refresh) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
    }
    const QString path = workspacePath(resourceOf(kind), withRefresh(std::move(query), refresh));
    nlohmann::json answer = co_await _lifetime.wait(client->get(path));
    // Runs before the answer is returned and under the same resource name as the path, so an
    // exception from it reaches the caller in place of the data.
    qvoSubscriptionData(answer, resourceOf(kind).toStdString());
    co_return answer;
}

QCoro::Task<> QvoSubscriptionScreen::readPending(std::int64_t generation) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
    }
    nlohmann::json answer = co_await _lifetime.wait(client->get(workspacePath(QString::fromLatin1("operations"), {})));
    // Leaves without an error when the session has changed, so callers must test valid()
    // themselves after waiting for this.
    if (!valid(generation)) {
        co_return;
    }
    std::vector<nlohmann::json> pending;
    for (auto& row : rowsOf(at(answer, "items"))) {
        const auto& action = at(row, "action");
        // The answer lists operations of other kinds too; those, and rows whose action is not
        // text, are passed over.
        if (action.is_string() && qvoSubscriptionCommand(action.get<std::string>())) {
            // action refers into row, so it must not be used after this move.
            pending.push_back(std::move(row));
        }
    }
    // Replaced in one step once the new list is complete; a failed read leaves the previous list,
    // and its block on writing, in place.
    _pending = std::move(pending);
}

// Reads in a fixed order: capabilities, pending requests, then the data of the chosen section.
// Each answer is stored only while the generation still holds, and a failure ends up as _error on
// the page.
QCoro::Task<> QvoSubscriptionScreen::load(bool refresh) {
    // Without access, support or a connection no request is made; rebuild() shows the matching
    // gate text.
    if (!allowed() || !supported() || !_controller.serverOk() || _controller.client() == nullptr) {
        rebuild();
        co_return;
    }
    // Puts earlier loads out of date. If load 4 is waiting when load 5 starts, load 4 finds 4 != 5
    // and returns without touching _loading, which by then belongs to load 5.
    const std::int64_t generation = ++_generation;
    _currentBinding = binding();
    _loading = true;
    _started = true;
    // _message is kept, so the result text set by resume() or flowFinished() is still there after
    // the reload.
    _error.reset();
    rebuild();
    std::exception_ptr failure;
    try {
        StoreClient* client = _controller.client();
        // Asks for a refresh even on a plain load, whatever the parameter says.
        nlohmann::json capabilities = co_await _lifetime.wait(
            client->get(workspacePath(QString::fromLatin1("capabilities"), withRefresh({}, true))));
        if (!valid(generation)) {
            co_return;
        }
        // Stored ahead of the checks, so that canWrite() and the read-only notice follow the
        // latest answer even when a check below ends the load.
        _capabilities = capabilities;
        if (!isTrue(at(capabilities, "subscription_service"))) {
            throw DomainError("subscription_service",
                              "Activez les codes de souscription vendeur et de formules fournis pour le site.");
        }
        if (!isTrue(at(qvoOptionalObject(at(capabilities, "scopes")), "subscription_read"))) {
            throw DomainError(
                "subscription_scope",
                "Autorisez la consultation des abonnements dans votre connexion Desktop sur la plateforme.");
        }
        // Read before the section's data, so requests waiting for verification still appear when
        // that data cannot be read.
        co_await _lifetime.wait(readPending(generation));
        if (!valid(generation)) {
            co_return;
        }
        if (_section == QStringLiteral("summary")) {
            nlohmann::json summary = co_await _lifetime.wait(read(QString::fromLatin1("summary"), {}, refresh));
            if (!valid(generation)) {
                co_return;
            }
            _summary = std::move(summary);
            // The summary also lists orders under its card. They have a field of their own, since
            // _page belongs to the plans and history sections.
            nlohmann::json history = co_await _lifetime.wait(read(QString::fromLatin1("history"), {}, refresh));
            if (!valid(generation)) {
                co_return;
            }
            _summaryHistory = std::move(history);
        } else {
            QList<QPair<QString, QString>> query;
            if (_before) {
                query.append({QString::fromLatin1("before"), QString::number(*_before)});
            }
            // The search text is kept when the user moves to another section, but it is sent for
            // plans only.
            if (_section == QStringLiteral("packs") && !_query.isEmpty()) {
                query.append({QString::fromLatin1("q"), _query});
            }
            const QString kind =
                _section == QStringLiteral("packs") ? QString::fromLatin1("packs") : QString::fromLatin1("history");
            nlohmann::json page = co_await _lifetime.wait(read(kind, std::move(query), refresh));
            if (!valid(generation)) {
                co_return;
            }
            _page = std::move(page);
        }
    } catch (...) {
        // A stop means the screen is going away, so it is passed on before a member is touched.
        // Treating it as an ordinary failure would write to the fields below.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Also covers failures: an error from an outdated load must not appear over the data of a
    // newer one.
    if (!valid(generation)) {
        co_return;
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _loading = false;
    rebuild();
}

// Returns the server's receipt or throws. A failed post is not read as "nothing happened", since
// the request may have arrived before the answer was lost; it counts as unknown and blocks further
// writing.
QCoro::Task<nlohmann::json> QvoSubscriptionScreen::send(QString action, nlohmann::json request,
                                                        std::int64_t generation) {
    StoreClient* client = _controller.client();
    std::exception_ptr failure;
    nlohmann::json receipt;
    try {
        if (client == nullptr) {
            throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
        }
        nlohmann::json body = commandBody(action, std::move(request));
        receipt =
            co_await _lifetime.wait(client->post(workspacePath(QString::fromLatin1("command"), {}), std::move(body)));
    } catch (...) {
        rethrowIfStopped();
        // C++ does not allow co_await inside a catch handler, so the failure is kept and dealt
        // with below, where the pending list is read again.
        failure = std::current_exception();
    }
    // The fields now belong to another session, so nothing is stored; the flow is told that the
    // outcome is unknown.
    if (!valid(generation)) {
        unknownOutcome(std::nullopt);
    }
    if (failure) {
        _uncertain = true;
        _message = friendlyError(failure);
        // The list may already hold the request that failed, which gives the user a card to verify
        // it. Failing to read it changes nothing, as _uncertain already stops writing.
        try {
            co_await _lifetime.wait(readPending(generation));
        } catch (...) {
            rethrowIfStopped();
        }
        rebuild();
        unknownOutcome(_message);
    }
    // Being answered is not the same as being applied: for another state the server's own text is
    // shown.
    _message = at(receipt, "state") == "applied" ? QString::fromUtf8(TLR_TR("Opération enregistrée."))
                                                 : text(at(receipt, "message"));
    bool pendingRead = true;
    try {
        co_await _lifetime.wait(readPending(generation));
    } catch (...) {
        rethrowIfStopped();
        pendingRead = false;
    }
    if (valid(generation)) {
        if (!pendingRead) {
            // Without the list it is not known whether a request is still open, so writing stays
            // blocked as after an unclear outcome.
            _uncertain = true;
        }
        rebuild();
    }
    // Returned even if the session has changed since, because the command itself was answered.
    co_return receipt;
}

// Asks the server again about a pending request and, with dismiss, closes it after the user has
// confirmed. If the answer names an order, the flow opens on it.
QCoro::Task<> QvoSubscriptionScreen::resume(nlohmann::json operation, bool dismiss) {
    if (_busy || _loading || !_controller.serverOk()) {
        co_return;
    }
    // Taken before the question is asked, so a confirmation given after a change of session is not
    // applied to the new one.
    const std::int64_t generation = _generation;
    if (dismiss) {
        // The page stays usable while the question is open; a second press is refused meanwhile.
        _busy = true;
        rebuild();
        // The local copy keeps the function alive while its task is suspended; a lambda coroutine
        // reads its captures from the function object itself.
        const auto confirm = _services.confirm;
        const bool confirmed = co_await _lifetime.wait(confirm(QPointer<QWidget>(this)));
        _busy = false;
        rebuild();
        if (!confirmed) {
            co_return;
        }
    }
    // Tested a second time because the session or the page may have changed while the question was
    // open.
    if (!valid(generation) || _busy || _loading) {
        co_return;
    }
    _busy = true;
    rebuild();
    std::optional<std::int64_t> orderId;
    try {
        StoreClient* client = _controller.client();
        if (client == nullptr) {
            throw DomainError("server_required", "Reconnectez le serveur local pour accéder à la caisse.");
        }
        nlohmann::json answer = co_await _lifetime.wait(
            client->post(workspacePath(QString::fromLatin1("resume"), {}), resumeBody(operation, dismiss)));
        if (!valid(generation)) {
            co_return;
        }
        co_await _lifetime.wait(readPending(generation));
        if (!valid(generation)) {
            co_return;
        }
        // Reached only when both the answer and the new pending list have been read. A request the
        // server still lists goes on blocking canWrite() through _pending.
        _uncertain = false;
        _message = at(answer, "state") == "uncertain" ? QString::fromUtf8(kUncertain)
                                                      : QString::fromUtf8(TLR_TR("Vérification effectuée."));
        // Kept aside instead of used here, since the flow can open only after _busy has been
        // cleared.
        const auto& id = at(qvoOptionalObject(at(answer, "data")), "order_id");
        if (id.is_number_integer()) {
            orderId = id.get<std::int64_t>();
        }
    } catch (...) {
        rethrowIfStopped();
        if (valid(generation)) {
            _message = friendlyError(std::current_exception());
        }
    }
    if (!valid(generation)) {
        co_return;
    }
    // Has to come before openFlow(), which returns at once while _busy is set.
    _busy = false;
    rebuild();
    if (orderId) {
        openFlow(*orderId, std::nullopt);
    }
}

// Opens the dialog for an existing order or for a plan; without a plan the id passed is 0. The
// page stays busy from here until flowFinished() or a change of session. The flow reaches the
// screen's data through the callbacks below, which hold a guarded pointer and give a defined
// answer when the screen is gone.
void QvoSubscriptionScreen::openFlow(std::optional<std::int64_t> orderId, std::optional<std::int64_t> packId,
                                     bool renew) {
    if (_busy || _loading || !_controller.serverOk()) {
        return;
    }
    const std::int64_t generation = _generation;
    _busy = true;
    _message.reset();
    QPointer<QvoSubscriptionScreen> self(this);
    QvoSubscriptionOpener opener;
    opener.valid = [self, generation] {
        return self && self->valid(generation);
    };
    opener.canWrite = [self] {
        return self && self->canWrite();
    };
    opener.read = [self](QString kind, QList<QPair<QString, QString>> query) {
        if (!self) {
            throw DomainError("subscription_unknown", kUncertain);
        }
        // Asks for a refresh each time, so the dialog does not decide on data read earlier for the
        // page.
        return forFlow(self->read(std::move(kind), std::move(query), true));
    };
    // The generation is the one under which the dialog was opened, so an answer that arrives after
    // a change of session ends as an unknown outcome.
    opener.send = [self, generation](QString action, nlohmann::json request) {
        if (!self) {
            throw DomainError("subscription_unknown", kUncertain);
        }
        return forFlow(self->send(std::move(action), std::move(request), generation));
    };
    opener.open = [self](const QString& link) {
        if (self) {
            self->open(link);
        }
    };
    opener.packInfo = [self](const nlohmann::json& plan, QWidget* parent) -> QWidget* {
        return self ? self->packInfo(plan, parent) : new QWidget(parent);
    };
    opener.picture = [self](const QString& link) -> std::optional<QImage> {
        // A null image means that no picture will come, while nullopt means that it is still being
        // fetched. The first is returned here so that the dialog does not wait for a screen that
        // is gone.
        if (!self) {
            return QImage();
        }
        return self->picture(link);
    };
    opener.pictures = _pictures;
    opener.payment = _services.payment;
    auto* flow = new QvoSubscriptionFlow(_controller, packId.value_or(0), orderId, renew, std::move(opener), this);
    // The dialog deletes itself when it closes; being a child of the page, it also goes with the
    // page if that ends first.
    flow->setAttribute(Qt::WA_DeleteOnClose);
    connect(flow, &QvoSubscriptionFlow::finishedWith, this,
            [this, generation](std::optional<QvoPaymentResult> result) { flowFinished(generation, result); });
    _flow = flow;
    // Redraws with _busy set, so the buttons are disabled before showFlow takes over.
    rebuild();
    _services.showFlow(flow);
}

void QvoSubscriptionScreen::flowFinished(std::int64_t generation, std::optional<QvoPaymentResult> result) {
    // A dialog left from an earlier session reports here too; changed() has already reset the
    // state, which must not be overwritten.
    if (!valid(generation)) {
        return;
    }
    if (result) {
        // Without a result the message stays as it is. A result other than paid gets the warning,
        // because the invoice still exists after the window closes.
        _message = *result == QvoPaymentResult::paid
                       ? QString::fromUtf8(TLR_TR("Paiement confirmé par la plateforme."))
                       : QString::fromUtf8(TLR_TR("Consultez l’état de cette facture avant de recommencer. Fermer la "
                                                  "fenêtre ne l’annule pas."));
    }
    // The reload follows whatever the result, as the dialog may have sent a command without
    // reaching a payment.
    _busy = false;
    (void)load(true);
}

void QvoSubscriptionScreen::open(const QString& link) {
    // Links come from the flow, and one that fails the HTTPS test never reaches the opener; the
    // exception goes back to the flow's call.
    if (!qvoSubscriptionHttps(nlohmann::json(link.toStdString()))) {
        throw DomainError("qvo_link", kLinkRefused);
    }
    // The opener checks the link once more and hands it over fully encoded, as one argument.
    _services.opener->openLink(link);
}

void QvoSubscriptionScreen::navigate(const QString& section) {
    if (_busy || _loading) {
        return;
    }
    _section = section;
    // A cursor belongs to one list: a plan cursor used on the history would skip rows or find
    // none.
    _before.reset();
    // _page holds plans or orders depending on the section. load() redraws before its first
    // answer, so an old page left here would have history rows drawn as plan cards, or the
    // reverse.
    _page.reset();
    _error.reset();
    (void)load();
}

// Waits until typing pauses: each key replaces the timer, so keys at 0, 150 and 300 ms lead to one
// load at 700 ms.
void QvoSubscriptionScreen::searchEdited() {
    _searchTimer.reset();
    QPointer<QvoSubscriptionScreen> self(this);
    _searchTimer = _services.timers->start(std::chrono::milliseconds(400), [self] {
        // _loading is deliberately absent from this test's conditions: a search may overtake a
        // running load, whose answers are then dropped because the generation has moved on.
        if (!self || self->_busy) {
            return;
        }
        self->_query = self->_search->text().trimmed();
        // A new search starts at its first page; the old cursor pointed into another result.
        self->_before.reset();
        (void)self->load();
    });
}

void QvoSubscriptionScreen::changed() {
    // The controller's signal also fires for changes that do not concern this page; the same
    // digest means that the data shown still applies.
    if (_closed || binding() == _currentBinding) {
        return;
    }
    _currentBinding = binding();
    // Put forward before the fields are cleared, so tasks of the old session cannot fill them
    // again.
    ++_generation;
    _searchTimer.reset();
    _capabilities.reset();
    _summary.reset();
    _page.reset();
    _summaryHistory.reset();
    _pending.clear();
    // Tasks of the old session return early without clearing their flags, so these are reset here;
    // otherwise the page could stay disabled.
    _loading = _busy = _uncertain = _started = false;
    _error.reset();
    _message.reset();
    if (_flow) {
        // Only forgets the dialog and does not close it. Its valid callback answers false from now
        // on, as the generation it was opened under is past.
        _flow.clear();
    }
    if (allowed() && supported() && _controller.serverOk()) {
        (void)load();
    } else {
        rebuild();
    }
}

// Redraws the page from the fields and can be called at any moment in the GUI thread. It starts no
// reads of its own except for plan pictures, through packInfo().
void QvoSubscriptionScreen::rebuild() {
    if (_closed) {
        return;
    }
    QString gate;
    // The first reason that applies is shown, so lack of access is named before a missing feature
    // or a lost connection.
    if (!allowed()) {
        gate = t("Accès réservé au responsable de la boutique.");
    } else if (!supported()) {
        gate = t("Mettez à jour le serveur local pour utiliser les abonnements.");
    } else if (!_controller.serverOk()) {
        gate = t("Connectez le serveur local pour consulter les abonnements.");
    }
    _gate->setText(gate);
    _gate->setVisible(!gate.isEmpty());
    _page_->setVisible(gate.isEmpty());
    // No field refers to the scroll area, so its object name is the link between the constructor
    // and this line.
    if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("subscription-scroll"))) {
        scroll->setVisible(gate.isEmpty());
    }
    if (!gate.isEmpty()) {
        return;
    }
    const bool idle = !_busy && !_loading;
    // Same order as the chips made in the constructor, since the two are matched by index.
    const QStringList keys{QStringLiteral("summary"), QStringLiteral("packs"), QStringLiteral("history")};
    for (int i = 0; i < _chips.size(); ++i) {
        _chips[i]->setChecked(keys[i] == _section);
        _chips[i]->setEnabled(idle);
    }
    _refresh->setEnabled(idle);
    _progress->setVisible(_loading);
    // Left enabled during a load, so typing is not interrupted by the results of the previous
    // search.
    _search->setEnabled(!_busy);

    // Notices and pending cards are few; they are made again.
    while (_notices->count() > 0) {
        QLayoutItem* item = _notices->takeAt(0);
        // Deleting a layout item does not delete the widget it holds, so the widget goes first.
        delete item->widget();
        delete item;
    }
    if (_error) {
        _notices->addWidget(notice(_page_, t(*_error), "subscription-error"));
    }
    if (_message) {
        _notices->addWidget(notice(_page_, t(*_message), "subscription-message"));
    }
    if (_uncertain) {
        _notices->addWidget(notice(_page_, t(QString::fromUtf8(kUncertain)), "subscription-uncertain"));
    }
    const auto& scopes = qvoOptionalObject(at(_capabilities, "scopes"));
    // Appears only when reading is granted and writing is not; without either, load() has already
    // reported the missing right as an error.
    if (isTrue(at(scopes, "subscription_read")) && !isTrue(at(scopes, "subscription_write"))) {
        _notices->addWidget(notice(_page_,
                                   t("Consultation seule. Autorisez la gestion des abonnements sur la plateforme pour "
                                     "souscrire ou prolonger."),
                                   "subscription-read-only"));
    }
    for (const auto& operation : _pending) {
        auto* card = new QFrame(_page_);
        card->setObjectName(QStringLiteral("subscription-pending"));
        card->setFrameShape(QFrame::StyledPanel);
        auto* row = new QHBoxLayout(card);
        row->addWidget(plainTextLabel(t("Demande à vérifier"), card), 1);
        auto* verify = new QPushButton(t("Vérifier le résultat"), card);
        verify->setEnabled(idle);
        // The handler keeps its own copy of the operation, because readPending() replaces the list
        // it came from.
        connect(verify, &QPushButton::clicked, this, [this, operation] { (void)resume(operation); });
        row->addWidget(verify);
        // Dismissing is offered for an uncertain request only; one in another state can just be
        // verified.
        if (at(operation, "state") == "uncertain") {
            auto* dismiss = new QPushButton(t("Fermer après vérification sur le site"), card);
            dismiss->setEnabled(idle);
            connect(dismiss, &QPushButton::clicked, this, [this, operation] { (void)resume(operation, true); });
            row->addWidget(dismiss);
        }
        _notices->addWidget(card);
    }

    const bool summary = _section == QStringLiteral("summary");
    const bool packs = _section == QStringLiteral("packs");
    // An error hides the section's content but not the notices, so the error text and the pending
    // requests stay visible.
    const bool shown = !_error.has_value();
    _summaryCard->setVisible(shown && summary && _summary.has_value());
    _catalog->setVisible(shown && packs);
    _historyTitle->setVisible(shown && summary);
    _ordersView->setVisible(shown && !packs);
    if (packs) {
        // The branch that manages this label is skipped for plans, so it is hidden here.
        _noOrders->hide();
    }
    // The catalogue pages like the history: "Première page" once past the first, "Page suivante" while more come.
    const bool paged = shown && (packs || _section == QStringLiteral("history"));
    _first->setVisible(paged && _before.has_value());
    _next->setVisible(paged && _page && isTrue(at(*_page, "has_more")));
    _first->setEnabled(idle);
    _next->setEnabled(idle);
    if (summary && _summary) {
        while (_summaryLines->count() > 0) {
            QLayoutItem* item = _summaryLines->takeAt(0);
            delete item->widget();
            delete item;
        }
        const nlohmann::json& s = at(*_summary, "subscription");
        const nlohmann::json& pack = qvoOptionalObject(at(s, "pack"));
        const nlohmann::json& products = qvoOptionalObject(at(s, "products"));
        const nlohmann::json& days = qvoOptionalObject(at(s, "days_left"));
        const std::string status = text(at(qvoOptionalObject(at(s, "status")), "key")).toStdString();
        _summaryLines->addWidget(plainTextLabel(t("Mon abonnement"), _summaryCard, 18, QFont::Bold));
        if (!pack.empty()) {
            _summaryLines->addWidget(plainTextLabel(text(at(pack, "title")), _summaryCard, 15, QFont::DemiBold));
        }
        // A missing or unknown status key falls to the last case, the same as having no
        // subscription.
        const QString statusText = status == "active"    ? t("Actif")
                                   : status == "expired" ? t("Expiré")
                                                         : t("Aucun abonnement actif");
        _summaryLines->addWidget(
            valueRow(t("Statut"), statusText, _summaryCard, QStringLiteral("subscription-status")));
        _summaryLines->addWidget(valueRow(
            t("Date de début"), shownText(at(qvoOptionalObject(at(s, "start_date")), "display")), _summaryCard));
        _summaryLines->addWidget(
            valueRow(t("Date de fin"), shownText(at(qvoOptionalObject(at(s, "end_date")), "display")), _summaryCard));
        const nlohmann::json& daysValue = at(days, "value");
        // Here "unlimited" comes as a status and not as -1. With a value of 12 the row shows "12",
        // and without an integer it is empty and shows the dash.
        const QString daysText = text(at(days, "status")) == QStringLiteral("unlimited") ? t("Illimité")
                                 : daysValue.is_number_integer() ? QString::number(daysValue.get<std::int64_t>())
                                                                 : QString();
        _summaryLines->addWidget(
            valueRow(t("Jours restants"), daysText, _summaryCard, QStringLiteral("subscription-days")));
        const nlohmann::json& published = at(products, "published");
        _summaryLines->addWidget(
            valueRow(t("Produits publiés"),
                     published.is_number_integer() ? QString::number(published.get<std::int64_t>()) : QString(),
                     _summaryCard, QStringLiteral("subscription-published")));
        const nlohmann::json& limit = at(products, "limit");
        _summaryLines->addWidget(valueRow(t("Limite de produits"), qvoSubscriptionLimit(limit), _summaryCard,
                                          QStringLiteral("subscription-limit")));
        // A limit of -1 decides the remaining count too, whatever "remaining" holds. With a limit
        // of 50 and 8 remaining, the row shows "8".
        const bool unlimited = limit.is_number_integer() && limit.get<std::int64_t>() == -1;
        _summaryLines->addWidget(valueRow(t("Produits restants"),
                                          unlimited ? t("Illimité") : qvoSubscriptionLimit(at(products, "remaining")),
                                          _summaryCard, QStringLiteral("subscription-remaining")));
        auto* prolong = new QPushButton(t("Prolonger mon abonnement"), _summaryCard);
        prolong->setObjectName(QStringLiteral("subscription-prolong"));
        // Visibility depends on can_prolong alone. A subscription that can be prolonged therefore
        // shows a greyed button while a request is pending or the right to write is absent.
        prolong->setEnabled(idle && canWrite() && isTrue(at(s, "can_prolong")));
        const auto& packId = at(s, "pack_id");
        const std::int64_t id = packId.is_number_integer() ? packId.get<std::int64_t>() : 0;
        connect(prolong, &QPushButton::clicked, this, [this, id] { openFlow(std::nullopt, id, true); });
        prolong->setVisible(isTrue(at(s, "can_prolong")));
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(prolong);
        auto* plans = new QPushButton(t("Voir les formules"), _summaryCard);
        plans->setObjectName(QStringLiteral("subscription-see-packs"));
        plans->setEnabled(idle);
        connect(plans, &QPushButton::clicked, this, [this] { navigate(QStringLiteral("packs")); });
        buttons->addWidget(plans);
        auto* history = new QPushButton(t("Historique des souscriptions"), _summaryCard);
        history->setObjectName(QStringLiteral("subscription-see-history"));
        history->setEnabled(idle);
        connect(history, &QPushButton::clicked, this, [this] { navigate(QStringLiteral("history")); });
        buttons->addWidget(history);
        buttons->addStretch(1);
        _summaryLines->addLayout(buttons);
    }
    if (packs) {
        while (_packs->count() > 0) {
            QLayoutItem* item = _packs->takeAt(0);
            delete item->widget();
            delete item;
        }
        // Says so only once the load has ended: during a new search, the empty page of the
        // previous one may still be held.
        if (_page && at(*_page, "items").empty() && !_loading) {
            _packs->addWidget(notice(_catalog, t("Aucune formule disponible."), "subscription-no-packs"));
        }
        if (_page) {
            for (const auto& plan : at(*_page, "items")) {
                auto* card = new QFrame(_catalog);
                card->setFrameShape(QFrame::StyledPanel);
                auto* line = new QVBoxLayout(card);
                line->addWidget(plainTextLabel(text(at(plan, "title")), card, 17, QFont::Bold));
                line->addWidget(packInfo(plan, card));
                auto* detail = new QPushButton(t("Détails de la formule"), card);
                // Copied out of the plan, because the handler runs later, when _page may have been
                // replaced.
                const std::int64_t id = at(plan, "id").get<std::int64_t>();
                detail->setObjectName(QStringLiteral("subscription-pack-%1").arg(id));
                detail->setEnabled(idle);
                connect(detail, &QPushButton::clicked, this, [this, id] { openFlow(std::nullopt, id, false); });
                line->addWidget(detail, 0, Qt::AlignLeading);
                _packs->addWidget(card);
            }
        }
    } else {
        // The summary and the history share one list view and model, so the rows are taken from
        // the section's own answer.
        const auto& source = summary ? _summaryHistory : _page;
        std::vector<nlohmann::json> rows;
        if (source) {
            for (const auto& order : at(*source, "items")) {
                rows.push_back(order);
            }
        }
        // Said whether or not a load runs: the answer shown holds no order.
        _noOrders->setVisible(shown && source.has_value() && rows.empty());
        _orders->setOrders(std::move(rows));
    }
}

// Builds the block that the plan cards and the flow's dialog have in common, so a change here
// shows in both. The caller adds the title.
QWidget* QvoSubscriptionScreen::packInfo(const nlohmann::json& plan, QWidget* parent) {
    auto* block = new QWidget(parent);
    block->setObjectName(QStringLiteral("subscription-pack-info"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    const QString image = text(at(plan, "image"));
    if (!image.isEmpty()) {
        auto* picture = new QLabel(block);
        picture->setObjectName(QStringLiteral("subscription-pack-image"));
        picture->setFixedSize(100, 100);
        picture->setAlignment(Qt::AlignCenter);
        // An address is in one of three states: with an image it is ready, with a null image it
        // has failed, and without an entry it is unknown or still being fetched.
        const auto found = _images.find(image);
        if (found != _images.end() && !found->second.isNull()) {
            // The proportions are kept inside the square: a 400 x 200 image becomes 100 x 50 and
            // is centred.
            picture->setPixmap(
                QPixmap::fromImage(found->second.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            picture->setProperty("loaded", true);
        } else {
            // The membership card stands in until the image arrives, and for good when it cannot be loaded.
            picture->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(60, 60));
            picture->setProperty("loaded", false);
            // rebuild() makes these cards again and again, so a download starts only for an
            // address that is neither settled nor running. A failed one has an entry and is not
            // tried again.
            if (found == _images.end() && !_fetching.count(image)) {
                (void)fetchImage(image);
            }
        }
        column->addWidget(picture, 0, Qt::AlignLeading);
    }
    QLabel* price =
        plainTextLabel(amountAsReceived(text(at(plan, "price")), text(at(plan, "currency"))), block, 18, QFont::Bold);
    price->setObjectName(QStringLiteral("subscription-pack-price"));
    column->addWidget(price);
    if (isTrue(at(plan, "is_current"))) {
        QLabel* chip = plainTextLabel(t("Formule actuelle"), block);
        chip->setObjectName(QStringLiteral("subscription-pack-current"));
        chip->setFrameShape(QFrame::StyledPanel);
        chip->setMargin(4);
        column->addWidget(chip, 0, Qt::AlignLeading);
    }
    const QString description = text(at(plan, "description"));
    if (!description.isEmpty()) {
        QLabel* shown = plainTextLabel(description, block);
        shown->setWordWrap(true);
        column->addWidget(shown);
    }
    column->addWidget(besideRow(t("Limite de produits"), qvoSubscriptionLimit(at(plan, "product_limit")), block,
                                QStringLiteral("subscription-pack-limit")));
    const nlohmann::json& features = at(plan, "features");
    if (features.is_array()) {
        int index = 0;
        for (const auto& feature : features) {
            const std::string key = text(at(feature, "key")).toStdString();
            // Left out because the product limit already has its own row above.
            if (key == "products_limit") {
                continue;
            }
            // The counter moves only for rows that are shown: with products_limit second of three
            // features, the other two are named 0 and 1.
            column->addWidget(besideRow(featureLabel(key), shownText(at(feature, "text")), block,
                                        QStringLiteral("subscription-feature-%1").arg(index++)));
        }
    }
    return block;
}

// Answers at once for the flow: nullopt means that the picture is being fetched and the notifier
// will report it, a null image that it could not be loaded.
std::optional<QImage> QvoSubscriptionScreen::picture(const QString& link) {
    const auto found = _images.find(link);
    if (found != _images.end()) {
        return found->second;
    }
    if (!_fetching.count(link)) {
        (void)fetchImage(link);
    }
    return std::nullopt;
}

namespace {

// Takes the bytes by value because it runs on another thread. QImage may be used there, while
// QPixmap is left to packInfo() in the GUI thread. Bytes that cannot be decoded give a null image.
QImage decodeImage(QByteArray bytes) {
    QImage image;
    image.loadFromData(bytes);
    return image;
}

} // namespace

// One download per address; a failure, an answer over 2 MiB or a file that is not an image keeps the icon.
// The bytes are decoded on a worker thread.
QCoro::Task<> QvoSubscriptionScreen::fetchImage(QString url) {
    // Marked before the first wait, so a rebuild during the download does not start another one
    // for the same address.
    _fetching.insert(url);
    // A local copy, so that the function outlasts the task it returns.
    const auto fetch = _services.images;
    QByteArray bytes;
    try {
        bytes = co_await _lifetime.wait(fetch(url.toStdString(), kMaxImageBytes));
    } catch (const std::exception&) {
        // A failed download goes on like an empty answer, so the address still gets settled below.
        bytes.clear();
    }
    QImage image;
    // The size is tested here as well as being passed on, since a caller may supply an image
    // service of its own. Exactly kMaxImageBytes is still accepted.
    if (!bytes.isEmpty() && bytes.size() <= kMaxImageBytes) {
        image = co_await _lifetime.wait(QtConcurrent::run(decodeImage, bytes));
    }
    _fetching.erase(url);
    // A null image is stored too; that entry is what marks the address as failed. No wait lies
    // between the two lines, so the address is never seen as neither running nor settled.
    _images[url] = std::move(image);
    // A download may end at once, inside the rebuild that asked for it: draw again from the event loop.
    QMetaObject::invokeMethod(this, &QvoSubscriptionScreen::rebuild, Qt::QueuedConnection);
    // rebuild() redraws only the page, so an open dialog needs this separate call.
    QMetaObject::invokeMethod(_pictures, &QvoPictureNotifier::arrived, Qt::QueuedConnection);
}

} // namespace tlr
