#include "tellaro_app/workspace/community/qvo_community_screen.h"

#include "tellaro_app/workspace/community/qvo_badge_dialog.h"

#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"

#include "../turn_wait.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/community/qvo_review_dialog.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/qvo_confirm.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/qvo_review_binding.h"
#include "tlr_workspace/review_media_downloader.h"
#include "tlr_workspace/reviews_cache.h"
#include "tlr_workspace/workspace_url.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

using nlohmann::json;
using Filters = std::vector<std::pair<std::string, std::string>>;

constexpr int kCardHeight = 96;
// A review card makes room under its text for the media strip.
constexpr int kReviewCardHeight = kCardHeight + QvoReviewMedia::kPreview + 8;
constexpr int kPicture = 52;
constexpr int kButtonWidth = 150;

QString textOf(const json& object, const char* key) {
    const json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QString firstLetter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    return trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? trimmed.left(2) : trimmed.left(1);
}

std::vector<json> rowsOf(const json& data) {
    try {
        return _rows(qvoMember(data, "items"));
    } catch (...) {
        return {};
    }
}

// "Signaler" shows where the platform allows a report: "can_report" when the review says, else while unreported.
bool reportable(const json& review) {
    const json& can = qvoMember(review, "can_report");
    return can.is_boolean() ? can.get<bool>() : qvoMember(review, "reported") != true;
}

[[noreturn]] void noClient() {
    throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

[[noreturn]] void reviewsClosed() {
    throw DomainError("qvo_reviews_closed", TLR_TR("La session des commentaires est fermée."));
}

QString capabilitiesPath() {
    return _url("capabilities", {{"refresh", "1"}});
}

QString kindPath(const std::string& kind, QvoQuery query, bool refresh) {
    if (refresh) {
        query.emplace_back("refresh", "1");
    }
    return _url(kind, query);
}

QString contextPath() {
    return _url("reviews-context");
}

QString syncPath(const QvoQuery& query) {
    return _url("reviews-sync", query);
}

QString operationsPath() {
    return _url("operations");
}

QString commandPath() {
    return _url("command");
}

QString resumePath() {
    return _url("resume");
}

json commandBody(const std::string& action, json request) {
    const json operation = qvoOperation();
    request["operation_id"] = operation.at("operation_id");
    request["created_at"] = operation.at("created_at");
    return {{"action", action}, {"request", std::move(request)}};
}

json resumeBody(const json& operation, bool dismiss) {
    json body{{"operation_id", qvoMember(operation, "operation_id")}};
    if (dismiss) {
        body["dismiss_after_verification"] = true;
    }
    return body;
}

json filterObject(const Filters& filters) {
    json object = json::object();
    for (const auto& [key, value] : filters) {
        object[key] = value;
    }
    return object;
}

json reportRequest(const json& review) {
    return {{"comment_id", qvoMember(review, "id")}};
}

json seenRequest(const json& items) {
    return {{"review_ids", qvoSeenReviewIds(items)}};
}

json notificationsRequest(const json& items) {
    return {{"notification_ids", qvoUnreadNotificationIds(items)}};
}

json itemsOf(const std::optional<json>& data) {
    return data ? qvoMember(*data, "items") : json();
}

// The review cache is made for one identity and context; the store of the register keeps its entries sealed.
struct CacheParts {
    std::string owner;
    std::string scope;
};

CacheParts cacheParts(const std::string& identity, const QvoReviewContext& context) {
    CacheParts parts;
    parts.owner = qvoReviewCacheOwner(identity);
    parts.scope = qvoReviewCacheScope(parts.owner, context);
    return parts;
}

QCoro::Task<std::shared_ptr<MessagingCache>> openMessagingCache(QPointer<StoreController> controller,
                                                                CacheParts parts) {
    std::shared_ptr<MessagingCache> cache;
    try {
        if (controller) {
            cache = co_await unowned(controller->messagingCache());
        }
    } catch (...) {
        cache.reset();
    }
    if (cache && cache->store()) {
        try {
            co_await unowned(cache->store()->purgeMessagingOwner(parts.owner, parts.scope));
        } catch (...) {
            // The purge is housekeeping: the load goes on without it.
        }
    }
    co_return cache;
}

QCoro::Task<> closeCache(QPointer<ReviewsCache> cache) {
    if (cache) {
        co_await unowned(cache->close());
    }
    if (cache) {
        cache->deleteLater();
    }
}

QCoro::Task<> invalidateCache(QPointer<ReviewsCache> cache, bool erase) {
    if (cache) {
        co_await unowned(cache->invalidate(erase));
    }
}

} // namespace

// ---- Dialogs ----

QCoro::Task<bool> QvoCommunityDialogs::confirm(QPointer<QWidget> parent, QString text) {
    return qvoConfirmBox(std::move(parent), QStringLiteral("qvo-community-confirm"), std::move(text));
}

QCoro::Task<bool> qvoCommunityConfirm(QvoCommunityDialogs& dialogs, QPointer<QWidget> parent, QString text) {
    return dialogs.confirm(std::move(parent), std::move(text));
}

// ---- List model and delegate ----

QvoCommunityListModel::QvoCommunityListModel(CardOf cardOf, QObject* parent)
    : QAbstractListModel(parent), _cardOf(std::move(cardOf)) {}

void QvoCommunityListModel::setRows(std::vector<json> rows) {
    if (rows == _rows) {
        return;
    }
    if (rows.size() == _rows.size() && !rows.empty()) {
        _rows = std::move(rows);
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

QvoCommunityCard QvoCommunityListModel::card(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    try {
        return _cardOf(_rows[static_cast<std::size_t>(row)]);
    } catch (...) {
        return {};
    }
}

void QvoCommunityListModel::setCardHeight(int height) {
    if (height == _cardHeight) {
        return;
    }
    Q_EMIT layoutAboutToBeChanged();
    _cardHeight = height;
    Q_EMIT layoutChanged();
}

void QvoCommunityListModel::repaint() {
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
    }
}

int QvoCommunityListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant QvoCommunityListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        const QvoCommunityCard c = card(index.row());
        return c.title + QLatin1Char('\n') + c.subtitle;
    }
    return {};
}

QRect QvoCommunityCardDelegate::buttonRect(const QRect& cardRect, const QvoCommunityCard& card, int button, bool rtl) {
    if (button < 0 || button >= static_cast<int>(card.buttons.size())) {
        return {};
    }
    const int band = std::min(cardRect.height(), kCardHeight - 8);
    const int top = cardRect.top() + (band - 32) / 2;
    const int offset = (button + 1) * (kButtonWidth + 8);
    const int left = rtl ? cardRect.left() + offset - kButtonWidth : cardRect.right() - offset + 1;
    return {left, top, kButtonWidth, 32};
}

QRect QvoCommunityCardDelegate::stripRect(const QRect& cardRect, bool rtl) {
    const int top = cardRect.top() + kCardHeight - 8;
    const int inset = 24 + kPicture;
    const int width = std::max(0, cardRect.width() - inset - 12);
    return {rtl ? cardRect.left() + 12 : cardRect.left() + inset, top, width, QvoReviewMedia::kPreview};
}

void QvoCommunityCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    try {
        const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
        if (model == nullptr) {
            return;
        }
        const QvoCommunityCard card = model->card(index.row());
        const CorvelTheme& theme = currentTheme();
        const bool rtl = option.direction == Qt::RightToLeft;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect box = option.rect.adjusted(4, 4, -4, -4);
        QPainterPath path;
        path.addRoundedRect(box, 12, 12);
        painter->fillPath(path, card.marked ? theme.surfaceContainerHigh : theme.surface);
        painter->setPen(theme.outlineVariant);
        painter->drawPath(path);
        const int picture = kPicture;
        const int band = std::min(box.height(), kCardHeight - 8);
        const QRect pictureRect(rtl ? box.right() - 12 - picture : box.left() + 12, box.top() + (band - picture) / 2,
                                picture, picture);
        if (card.picture) {
            card.picture(*painter, pictureRect);
        } else {
            QPainterPath round;
            round.addRoundedRect(pictureRect, 12, 12);
            painter->fillPath(round, theme.outlineVariant);
            QFont letterFont = option.font;
            letterFont.setPixelSize(static_cast<int>(picture * 0.45));
            painter->setFont(letterFont);
            painter->setPen(theme.onSurface);
            painter->drawText(pictureRect, Qt::AlignCenter, card.initial);
        }
        if (card.strip) {
            card.strip(*painter, stripRect(box, rtl), rtl);
        }
        painter->setPen(theme.onSurface);
        const int buttonsWidth = static_cast<int>(card.buttons.size()) * (kButtonWidth + 8);
        const QRect bandRect(box.left(), box.top(), box.width(), band);
        QRect textRect = bandRect.adjusted(24 + picture, 8, -12 - buttonsWidth, -8);
        if (rtl) {
            textRect = bandRect.adjusted(12 + buttonsWidth, 8, -24 - picture, -8);
        }
        const Qt::Alignment side = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
        QFont titleFont = option.font;
        titleFont.setPixelSize(15);
        titleFont.setWeight(QFont::DemiBold);
        painter->setFont(titleFont);
        const QFontMetrics titleMetrics(titleFont);
        painter->drawText(QRect(textRect.left(), textRect.top(), textRect.width(), titleMetrics.height()),
                          side | Qt::AlignVCenter,
                          titleMetrics.elidedText(card.title, Qt::ElideRight, textRect.width()));
        QFont lineFont = option.font;
        lineFont.setPixelSize(13);
        painter->setFont(lineFont);
        const QFontMetrics lineMetrics(lineFont);
        int y = textRect.top() + titleMetrics.height() + 2;
        // The open label shows the selectable text of its row.
        const bool textOpen = _selectable.isValid() && _selectable.row() == index.row();
        for (const QString* line : {&card.subtitle, &card.text, &card.detail}) {
            if (line->isEmpty()) {
                continue;
            }
            painter->setPen(line == &card.text ? theme.onSurface : theme.onSurfaceVariant);
            if (line != &card.text || !textOpen) {
                painter->drawText(QRect(textRect.left(), y, textRect.width(), lineMetrics.height()),
                                  side | Qt::AlignVCenter,
                                  lineMetrics.elidedText(line->simplified(), Qt::ElideRight, textRect.width()));
            }
            y += lineMetrics.height() + 2;
        }
        for (int i = 0; i < static_cast<int>(card.buttons.size()); ++i) {
            const QRect button = buttonRect(box, card, i, rtl);
            QPainterPath shape;
            shape.addRoundedRect(button, 16, 16);
            painter->setPen(theme.primary);
            painter->drawPath(shape);
            painter->drawText(
                button, Qt::AlignCenter,
                lineMetrics.elidedText(card.buttons[static_cast<std::size_t>(i)], Qt::ElideRight, button.width() - 12));
        }
        painter->restore();
    } catch (...) {
    }
}

QSize QvoCommunityCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // As wide as the view's viewport: a card never needs a horizontal scroll bar.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
    return {view != nullptr ? std::max(view->viewport()->width(), 320) : 320,
            model != nullptr ? model->cardHeight() : kCardHeight};
}

QRect QvoCommunityCardDelegate::textRect(const QRect& cardRect, const QvoCommunityCard& card, const QFont& font,
                                         bool rtl) {
    if (card.text.isEmpty()) {
        return {};
    }
    const int band = std::min(cardRect.height(), kCardHeight - 8);
    const int buttonsWidth = static_cast<int>(card.buttons.size()) * (kButtonWidth + 8);
    const QRect bandRect(cardRect.left(), cardRect.top(), cardRect.width(), band);
    const QRect area = rtl ? bandRect.adjusted(12 + buttonsWidth, 8, -24 - kPicture, -8)
                           : bandRect.adjusted(24 + kPicture, 8, -12 - buttonsWidth, -8);
    QFont titleFont = font;
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    QFont lineFont = font;
    lineFont.setPixelSize(13);
    const int lineHeight = QFontMetrics(lineFont).height();
    int y = area.top() + QFontMetrics(titleFont).height() + 2;
    if (!card.subtitle.isEmpty()) {
        y += lineHeight + 2;
    }
    return {area.left(), y, area.width(), lineHeight};
}

void QvoCommunityCardDelegate::attach(QListView* view) {
    _view = view;
    _viewport = view->viewport();
    view->viewport()->installEventFilter(this);
}

QWidget* QvoCommunityCardDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                                const QModelIndex&) const {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("qvo-community-card-text"));
    // Plain text: a customer's review that looks like markup is shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignVCenter | Qt::AlignLeading);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::ClickFocus);
    QFont lineFont = option.font;
    lineFont.setPixelSize(13);
    label->setFont(lineFont);
    label->setContentsMargins(0, 0, 0, 0);
    label->setMargin(0);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setStyleSheet(
        QStringLiteral("QLabel{background:transparent;color:%1;}").arg(currentTheme().onSurface.name()));
    return label;
}

void QvoCommunityCardDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* label = qobject_cast<QLabel*>(editor);
    const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
    if (label != nullptr && model != nullptr) {
        // One line, as painted; the whole text is selected and copied.
        label->setText(model->card(index.row()).text.simplified());
    }
}

void QvoCommunityCardDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                    const QModelIndex& index) const {
    const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
    if (model == nullptr) {
        return;
    }
    editor->setGeometry(textRect(option.rect.adjusted(4, 4, -4, -4), model->card(index.row()), option.font,
                                 option.direction == Qt::RightToLeft));
}

QLabel* QvoCommunityCardDelegate::selectableText() const {
    if (!_view || !_selectable.isValid()) {
        return nullptr;
    }
    return qobject_cast<QLabel*>(_view->indexWidget(_selectable));
}

void QvoCommunityCardDelegate::closeSelectable() {
    if (_view && _selectable.isValid()) {
        _view->closePersistentEditor(_selectable);
        _view->viewport()->update();
    }
    _selectable = QPersistentModelIndex();
    _dragInto = nullptr;
}

bool QvoCommunityCardDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Only mouse events are looked at: the others reach the viewport also while the view is being destroyed.
    const QEvent::Type type = event->type();
    if ((type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) ||
        watched != _viewport.data() || !_view) {
        return QStyledItemDelegate::eventFilter(watched, event);
    }
    try {
        const auto forward = [this, event](QLabel* label) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPointF at = label->mapFrom(_view->viewport(), mouse->position().toPoint());
            QMouseEvent copy(mouse->type(), at, mouse->globalPosition(), mouse->button(), mouse->buttons(),
                             mouse->modifiers());
            QCoreApplication::sendEvent(label, &copy);
        };
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint at = mouse->position().toPoint();
            const QModelIndex index = _view->indexAt(at);
            const auto* model = qobject_cast<const QvoCommunityListModel*>(_view->model());
            bool overText = false;
            if (mouse->button() == Qt::LeftButton && index.isValid() && model != nullptr) {
                const QRect box = _view->visualRect(index).adjusted(4, 4, -4, -4);
                overText =
                    textRect(box, model->card(index.row()), _view->font(), _view->layoutDirection() == Qt::RightToLeft)
                        .contains(at);
            }
            if (!overText) {
                closeSelectable();
                return false;
            }
            if (_selectable != QPersistentModelIndex(index) || selectableText() == nullptr) {
                closeSelectable();
                _selectable = QPersistentModelIndex(index);
                _view->openPersistentEditor(index);
                _view->viewport()->update();
            }
            if (QLabel* label = selectableText()) {
                // The press that opened the text starts its selection: the drag goes on inside it.
                label->setFocus(Qt::MouseFocusReason);
                forward(label);
                _dragInto = label;
            }
            return true;
        }
        if (event->type() == QEvent::MouseMove && _dragInto) {
            forward(_dragInto);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease && _dragInto) {
            forward(_dragInto);
            _dragInto = nullptr;
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool QvoCommunityCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) {
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    const auto* list = qobject_cast<QvoCommunityListModel*>(model);
    if (list == nullptr) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QvoCommunityCard card = list->card(index.row());
    const QRect box = option.rect.adjusted(4, 4, -4, -4);
    for (int i = 0; i < static_cast<int>(card.buttons.size()); ++i) {
        if (buttonRect(box, card, i, option.direction == Qt::RightToLeft).contains(mouse->position().toPoint())) {
            Q_EMIT clicked(index.row(), i);
            return true;
        }
    }
    if (card.strip && stripRect(box, option.direction == Qt::RightToLeft).contains(mouse->position().toPoint())) {
        Q_EMIT clicked(index.row(), kStrip);
        return true;
    }
    Q_EMIT clicked(index.row(), -1);
    return true;
}

// ---- Screen state ----

QvoCommunityScreen::QvoCommunityScreen(StoreController& controller, std::string feature, QWidget* parent,
                                       std::shared_ptr<QvoCommunityDialogs> dialogs,
                                       std::shared_ptr<TimerService> timers, AppLifecycle* lifecycle)
    : QWidget(parent), _controller(controller), _feature(std::move(feature)), _dialogs(std::move(dialogs)),
      _timers(std::move(timers)), _lifecycle(lifecycle) {
    if (!_dialogs) {
        _dialogs = std::make_shared<QvoCommunityDialogs>();
    }
    if (!_timers) {
        _timers = std::make_shared<ClockTimerService>(SystemClock::shared());
    }
    if (!_lifecycle) {
        _lifecycle = new AppLifecycle(true, this);
    }
    _foreground = _lifecycle->active();
    setObjectName(QStringLiteral("qvo-community-") + QString::fromStdString(_feature));
    // Pictures, files and audio from links go through this screen's own downloader, never a general client.
    _media = new QvoCommunityMedia(SystemClock::shared(), this);
    _images = new QvoReviewImages(_media, SystemClock::shared(), this);
    build();
    connect(_images, &QvoReviewImages::changed, _list->viewport(), qOverload<>(&QWidget::update));
    connect(&_controller, &StoreController::changed, this, &QvoCommunityScreen::storeChanged);
    connect(_lifecycle.data(), &AppLifecycle::stateChanged, this, &QvoCommunityScreen::lifecycleChanged);
    rebuild();
    startLoad(false, false);
}

QvoCommunityScreen::~QvoCommunityScreen() {
    _lifetime.end();
    _closed = true;
    // The area widgets call back into this screen: they go while its members are still whole.
    delete _verificationEditor;
    delete _followersArea;
    delete _campaignList;
    ++_generation;
    _reviewTimer.reset();
    _searchTimer.reset();
    _images->clear();
    _media->close();
    dropCache();
}

std::string QvoCommunityScreen::kind() const {
    return _feature == "reviews" ? _reviewKind : _feature;
}

bool QvoCommunityScreen::supported() const {
    const auto& bootstrap = _controller.bootstrap();
    return bootstrap && qvoMember(qvoMember(*bootstrap, "capabilities"), "platform_community") == true;
}

bool QvoCommunityScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage"));
}

bool QvoCommunityScreen::scopeFlag(const std::string& key) const {
    if (!_capabilities) {
        return false;
    }
    try {
        return qvoMember(qvoOptionalObject(qvoMember(*_capabilities, "scopes")), key.c_str()) == true;
    } catch (...) {
        return false;
    }
}

bool QvoCommunityScreen::write() const {
    return _controller.serverOk() && !_loading && !_busy && !_uncertain && !_error && !_pendingError &&
           _pending.empty() && scopeFlag(_feature + "_write");
}

std::vector<std::pair<std::string, std::string>> QvoCommunityScreen::query() const {
    Filters entries;
    const std::string k = kind();
    if (k == "followers" || k == "reviews") {
        entries.emplace_back("page", std::to_string(_page));
        const QString search = _search.trimmed();
        if (!search.isEmpty()) {
            entries.emplace_back("search", search.toStdString());
        }
    }
    if (k == "followers") {
        entries.emplace_back("sort", _sort);
        if (!_city.empty()) {
            entries.emplace_back("city", _city);
        }
    }
    if (k == "reviews") {
        entries.emplace_back("rating", _rating);
        entries.emplace_back("report_status", _reportStatus);
        entries.emplace_back("seen_status", _seenStatus);
    }
    return entries;
}

void QvoCommunityScreen::dropCache() {
    if (_downloader) {
        _downloader->close();
        _downloader->deleteLater();
    }
    _downloader.clear();
    if (_reviewsCache) {
        (void)closeCache(_reviewsCache);
    }
    _reviewsCache.clear();
    _reviewIdentity.reset();
    _cacheBinding.reset();
    _cacheVendor = 0;
    if (_images != nullptr) {
        _images->clear();
    }
}

void QvoCommunityScreen::resetReviews() {
    _reviewTimer.reset();
    ++_generation;
    dropCache();
    _data.reset();
    _started = false;
    _loading = false;
}

void QvoCommunityScreen::storeChanged() {
    if (_closed) {
        return;
    }
    if (_feature == "reviews") {
        const std::string identity =
            qvoLocalReviewIdentity(_controller.connection().value_or(json()), _controller.session().value_or(json()));
        const bool keep = _controller.serverOk() && allowed() && (!_reviewIdentity || *_reviewIdentity == identity);
        if (!keep) {
            resetReviews();
        }
    }
    if (!_started && _controller.serverOk() && allowed() && supported() && _foreground) {
        startLoad(false, false);
    }
    rebuild();
}

void QvoCommunityScreen::lifecycleChanged(Qt::ApplicationState state) {
    if (_closed || _feature != "reviews") {
        return;
    }
    const bool resumed = state == Qt::ApplicationActive;
    if (resumed == _foreground) {
        return;
    }
    _foreground = resumed;
    _reviewTimer.reset();
    if (!resumed) {
        ++_generation;
        if (_reviewsCache) {
            (void)invalidateCache(_reviewsCache, false);
        }
        _data.reset();
        _loading = false;
        rebuild();
        return;
    }
    startLoad(false, false);
}

void QvoCommunityScreen::startLoad(bool ask, bool refresh, bool silent) {
    (void)load(ask, refresh, silent);
}

void QvoCommunityScreen::scheduleReviews() {
    _reviewTimer.reset();
    if (_closed || _feature != "reviews" || kind() != "reviews" || !_reviewsCache || !_controller.serverOk() ||
        !_foreground) {
        return;
    }
    _reviewTimer = _timers->start(qvoReviewRefreshDelay(_reviewFailures), [this] {
        if (!_closed && !_busy && !_loading && _controller.serverOk() && _foreground) {
            startLoad(false, false, true);
        } else {
            scheduleReviews();
        }
    });
}

QCoro::Task<json> QvoCommunityScreen::get(QString path) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->get(path);
}

QCoro::Task<json> QvoCommunityScreen::send(QString path, json body) {
    StoreClient* client = _controller.client();
    if (client == nullptr) {
        noClient();
    }
    return client->post(path, std::move(body));
}

QCoro::Task<> QvoCommunityScreen::readPending(bool reviewed) {
    QPointer<QvoCommunityScreen> self(this);
    const QString path = operationsPath();
    const json operations = co_await _lifetime.wait(get(path));
    if (!self || _closed) {
        co_return;
    }
    std::vector<json> pending;
    const std::string prefix = _feature + ".";
    for (const auto& row : _rows(qvoMember(operations, "items"))) {
        const json& action = qvoMember(row, "action");
        if (action.is_string() && action.get<std::string>().starts_with(prefix)) {
            pending.push_back(row);
        }
    }
    _pending = std::move(pending);
    _pendingError.reset();
    if (reviewed) {
        _uncertain = false;
    }
}

QCoro::Task<json> QvoCommunityScreen::cachedReviews(bool refresh, int generation, Filters filters) {
    QPointer<QvoCommunityScreen> self(this);
    const QString path = contextPath();
    const json answer = co_await _lifetime.wait(get(path));
    const QvoReviewContext context = qvoReviewContext(answer);
    if (!self || !current(generation) || !_controller.serverOk() || !_foreground) {
        reviewsClosed();
    }
    const std::string identity =
        qvoLocalReviewIdentity(_controller.connection().value_or(json()), _controller.session().value_or(json()));
    std::optional<QvoReviewBinding> open;
    if (_reviewsCache && _reviewIdentity && _cacheBinding) {
        open = QvoReviewBinding{*_reviewIdentity, *_cacheBinding, _cacheVendor};
    }
    if (qvoReviewCacheNeeded(open, identity, context)) {
        QPointer<ReviewsCache> old = _reviewsCache;
        dropCache();
        co_await _lifetime.wait(closeCache(old));
        const CacheParts parts = cacheParts(identity, context);
        QPointer<StoreController> controller(&_controller);
        std::shared_ptr<MessagingCache> store = co_await _lifetime.wait(openMessagingCache(controller, parts));
        if (!self || !current(generation)) {
            reviewsClosed();
        }
        auto* downloader = new ReviewMediaDownloader(this);
        ReviewsCache::Options options;
        options.binding = context.binding;
        options.cache = std::move(store);
        QPointer<ReviewMediaDownloader> fetcher(downloader);
        options.fetch = [fetcher](std::string link, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
            if (!fetcher) {
                throw ReviewMediaFailure("the downloader is closed");
            }
            return fetcher->call(std::move(link), maxBytes);
        };
        options.owner = parts.owner;
        options.scope = parts.scope;
        options.vendorId = context.vendorId;
        _downloader = downloader;
        _reviewsCache = new ReviewsCache(std::move(options), this);
        _reviewIdentity = identity;
        _cacheBinding = context.binding;
        _cacheVendor = context.vendorId;
    }
    QPointer<ReviewsCache> cache = _reviewsCache;
    const json filterJson = filterObject(filters);
    const json cached = co_await _lifetime.wait(cache->page(filterJson));
    if (!self || !cache) {
        reviewsClosed();
    }
    const std::vector<std::int64_t> listed = co_await _lifetime.wait(cache->knownIds());
    if (!self || !cache) {
        reviewsClosed();
    }
    const std::vector<std::int64_t> known = qvoReviewKnownIds(cached, listed);
    if (!current(generation)) {
        reviewsClosed();
    }
    const QvoQuery syncQuery = qvoReviewSyncQuery(filters, cached, known, refresh, QDateTime::currentDateTimeUtc());
    const QString sync = syncPath(syncQuery);
    const json reply = co_await _lifetime.wait(get(sync));
    if (!self || !current(generation) || !_controller.serverOk() || !cache || cache != _reviewsCache) {
        reviewsClosed();
    }
    json page = co_await _lifetime.wait(cache->accept(filterJson, reply, cached, known));
    co_return page;
}

QCoro::Task<> QvoCommunityScreen::load(bool ask, bool refresh, bool silent) {
    QPointer<QvoCommunityScreen> self(this);
    if (_closed || !allowed() || !supported() || !_controller.serverOk() || _controller.client() == nullptr) {
        co_return;
    }
    if (ask && _feature == "verification" && _form.dirty()) {
        const bool yes = co_await _lifetime.wait(qvoCommunityConfirm(
            *_dialogs, self.data(), QString::fromUtf8(TLR_TR("Abandonner les modifications non enregistrées ?"))));
        if (!yes) {
            co_return;
        }
    }
    if (!self || _closed) {
        co_return;
    }
    const int generation = ++_generation;
    const std::string k = kind();
    _started = true;
    _loading = true;
    _silent = silent;
    _error.reset();
    if (!silent) {
        _pendingError.reset();
    }
    rebuild();
    std::exception_ptr failure;
    bool stored = false;
    bool cachedPath = false;
    try {
        if (!_capabilities || refresh) {
            const QString path = capabilitiesPath();
            json capabilities = co_await _lifetime.wait(get(path));
            if (!self || !current(generation)) {
                co_return;
            }
            _capabilities = std::move(capabilities);
        }
        qvoRequireCommunityScope(*_capabilities, _feature);
        const json bootstrapCapabilities = qvoMember(_controller.bootstrap().value_or(json()), "capabilities");
        cachedPath = qvoUsesReviewsCache(_feature, k, bootstrapCapabilities, *_capabilities);
        json answer;
        if (cachedPath) {
            answer = co_await _lifetime.wait(cachedReviews(refresh, generation, query()));
            if (self && !_closed) {
                _reviewFailures = 0;
            }
        } else {
            const QString path = kindPath(k, query(), refresh);
            answer = co_await _lifetime.wait(get(path));
            qvoCommunityData(answer, k);
        }
        if (!self || !current(generation)) {
            co_return;
        }
        _data = std::move(answer);
        if (k == "verification") {
            // Each accepted answer replaces the form, unsaved edits included.
            _form.draft(*_data);
        }
        stored = true;
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || !current(generation)) {
        co_return;
    }
    if (failure) {
        if (_feature == "reviews" && k == "reviews") {
            ++_reviewFailures;
            if (_reviewsCache) {
                std::exception_ptr invalidation;
                try {
                    co_await _lifetime.wait(invalidateCache(_reviewsCache, qvoReviewFailureErases(failure)));
                } catch (...) {
                    rethrowIfStopped();
                    invalidation = std::current_exception();
                }
                if (!self || !current(generation)) {
                    co_return;
                }
                if (invalidation) {
                    _loading = false;
                    _silent = false;
                    scheduleReviews();
                    rebuild();
                    co_return;
                }
            }
            _data.reset();
        }
        _error = AppStrings::text(friendlyError(failure));
    }
    if (stored && qvoLoadReadsPending(_feature, silent)) {
        std::exception_ptr pendingFailure;
        try {
            co_await _lifetime.wait(readPending(true));
        } catch (...) {
            rethrowIfStopped();
            pendingFailure = std::current_exception();
        }
        if (!self || !current(generation)) {
            co_return;
        }
        if (pendingFailure) {
            _pendingError = AppStrings::text(friendlyError(pendingFailure));
        }
    }
    _loading = false;
    _silent = false;
    scheduleReviews();
    rebuild();
}

QCoro::Task<std::optional<json>> QvoCommunityScreen::post(std::string action, json request, bool reload) {
    QPointer<QvoCommunityScreen> self(this);
    if (!write()) {
        co_return std::nullopt;
    }
    _busy = true;
    _message.reset();
    rebuild();
    std::optional<json> receipt;
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!self || _closed) {
            co_return std::nullopt;
        }
        const QString path = commandPath();
        receipt = co_await _lifetime.wait(send(path, commandBody(action, std::move(request))));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!self || _closed) {
        co_return std::nullopt;
    }
    if (receipt) {
        const json& state = qvoMember(*receipt, "state");
        _message = state == "applied" ? t("Opération enregistrée.") : textOf(*receipt, "message");
    } else {
        _message = AppStrings::text(friendlyError(failure));
        _uncertain = true;
    }
    std::exception_ptr pendingFailure;
    try {
        co_await _lifetime.wait(readPending(false));
    } catch (...) {
        rethrowIfStopped();
        pendingFailure = std::current_exception();
    }
    if (!self || _closed) {
        co_return std::nullopt;
    }
    if (pendingFailure) {
        _pendingError = AppStrings::text(friendlyError(pendingFailure));
    }
    _busy = false;
    rebuild();
    if (receipt && qvoMember(*receipt, "state") == "applied" && reload) {
        co_await _lifetime.wait(load(false, true));
    }
    co_return receipt;
}

QCoro::Task<> QvoCommunityScreen::resume(json operation, bool dismiss) {
    QPointer<QvoCommunityScreen> self(this);
    if (_busy || !_controller.serverOk()) {
        co_return;
    }
    if (dismiss) {
        const bool yes = co_await _lifetime.wait(qvoCommunityConfirm(
            *_dialogs, self.data(),
            QString::fromUtf8(TLR_TR("Vérifiez le résultat sur le site avant de fermer cette demande."))));
        if (!yes) {
            co_return;
        }
    }
    if (!self || _closed) {
        co_return;
    }
    _busy = true;
    rebuild();
    bool applied = false;
    json resumed;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!self || _closed) {
            co_return;
        }
        const QString path = resumePath();
        const json answer = co_await _lifetime.wait(send(path, resumeBody(operation, dismiss)));
        if (!self || _closed) {
            co_return;
        }
        const json& state = qvoMember(answer, "state");
        _message = state == "applied"     ? t("Opération enregistrée.")
                   : state == "dismissed" ? t("Vérification effectuée.")
                                          : t("Résultat à vérifier dans les demandes en attente.");
        applied = state == "applied";
        resumed = qvoMember(answer, "data").is_object() ? qvoMember(answer, "data") : json::object();
        co_await _lifetime.wait(readPending(false));
    } catch (...) {
        rethrowIfStopped();
        if (self && !_closed) {
            _message = AppStrings::text(friendlyError(std::current_exception()));
        }
    }
    if (!self || _closed) {
        co_return;
    }
    _busy = false;
    rebuild();
    if (applied) {
        co_await _lifetime.wait(settleResumed(operation, resumed));
    }
}

QCoro::Task<> QvoCommunityScreen::markSeen() {
    const json request = seenRequest(itemsOf(_data));
    co_await _lifetime.wait(post("reviews.seen", request));
}

QCoro::Task<> QvoCommunityScreen::markNotificationsRead() {
    const json request = notificationsRequest(itemsOf(_data));
    co_await _lifetime.wait(post("reviews.notifications_read", request));
}

QCoro::Task<> QvoCommunityScreen::report(json review) {
    QPointer<QvoCommunityScreen> self(this);
    if (!write()) {
        co_return;
    }
    const bool yes = co_await _lifetime.wait(
        qvoCommunityConfirm(*_dialogs, self.data(), QString::fromUtf8(TLR_TR("Signaler cet avis à la plateforme ?"))));
    if (!yes || !self || _closed) {
        co_return;
    }
    co_await _lifetime.wait(post("reviews.report", reportRequest(review)));
}

void QvoCommunityScreen::filter() {
    _page = 1;
    _selected.clear();
    startLoad(false, false);
}

void QvoCommunityScreen::setReviewKind(const std::string& kind) {
    if (_busy || _feature != "reviews") {
        return;
    }
    _reviewKind = kind;
    _page = 1;
    _data.reset();
    rebuild();
    startLoad(false, false);
}

void QvoCommunityScreen::typeSearch(const QString& text) {
    if (_searchField != nullptr && _searchField->text() != text) {
        _searchField->setText(text);
        return;
    }
    _search = text;
    _searchTimer = _timers->start(std::chrono::milliseconds(450), [this] { filter(); });
}

void QvoCommunityScreen::setRating(const std::string& rating) {
    if (_loading || rating == _rating) {
        return;
    }
    _rating = rating;
    filter();
}

void QvoCommunityScreen::setReportStatus(const std::string& status) {
    if (_loading || status == _reportStatus) {
        return;
    }
    _reportStatus = status;
    filter();
}

void QvoCommunityScreen::setSeenStatus(const std::string& status) {
    if (_loading || status == _seenStatus) {
        return;
    }
    _seenStatus = status;
    filter();
}

void QvoCommunityScreen::nextPage() {
    if (!qvoNextPageEnabled(_page, _loading, _data.value_or(json()))) {
        return;
    }
    ++_page;
    startLoad(false, false);
}

void QvoCommunityScreen::previousPage() {
    if (!qvoPreviousPageEnabled(_page, _loading)) {
        return;
    }
    --_page;
    startLoad(false, false);
}

// ---- View ----

QvoCommunityCard QvoCommunityScreen::cardOf(const json& row) const {
    QvoCommunityCard card;
    const std::string k = kind();
    if (k == "reviews") {
        // Product, then who wrote it and when; the stars close the title line.
        card.title = textOf(qvoMember(row, "product"), "title");
        card.initial = firstLetter(card.title);
        const QString stars = textOf(qvoMember(row, "rating"), "stars");
        if (!stars.isEmpty()) {
            card.title += QStringLiteral("  ") + stars;
        }
        card.subtitle = dotted({textOf(qvoMember(row, "customer"), "name"), textOf(qvoMember(row, "date"), "display")});
        QStringList chips;
        if (qvoMember(row, "is_new") == true) {
            chips << t("Nouveau");
        }
        if (qvoMember(row, "reported") == true) {
            chips << t("Signalé");
        }
        card.text = textOf(qvoMember(row, "content"), "excerpt");
        card.detail = chips.join(QStringLiteral(" · "));
        card.buttons.push_back(t("Voir le commentaire"));
        if (reportable(row)) {
            card.buttons.push_back(t("Signaler"));
        }
        card.marked = qvoMember(row, "is_new") == true;
        pictureCard(card, row);
    } else if (k == "reviews-history") {
        card.title = AppStrings::text(textOf(row, "label"));
        card.initial = firstLetter(card.title);
        card.subtitle = textOf(qvoMember(row, "snapshot"), "product_title");
        card.detail = dotted({textOf(qvoMember(row, "actor"), "name"), qvoHistoryDate(row)});
    } else if (k == "reviews-notifications") {
        card.title = qvoNotificationTitle(row);
        card.initial = qvoMember(row, "status") == "unread" ? QStringLiteral("✉") : QStringLiteral("✓");
        card.subtitle = textOf(qvoMember(row, "created_at"), "display");
        card.marked = qvoMember(row, "status") == "unread";
    } else if (k == "followers") {
        card.title = textOf(row, "name");
        card.initial = firstLetter(card.title);
        card.subtitle = textOf(row, "email_masked");
        card.detail = dotted({textOf(row, "location_label"), textOf(qvoMember(row, "followed_at"), "date")});
        const json& id = qvoMember(row, "id");
        card.marked = id.is_number_integer() &&
                      std::find(_selected.begin(), _selected.end(), id.get<std::int64_t>()) != _selected.end();
        pictureCard(card, row);
        if (write()) {
            card.buttons.push_back(t("Proposer un produit"));
        }
    } else if (k == "badges") {
        card.title = textOf(row, "name");
        card.initial = firstLetter(card.title);
        card.subtitle = AppStrings::text(textOf(row, "event_label"));
        card.detail = AppStrings::text(textOf(row, "level_label"));
        pictureCard(card, row);
    } else {
        card.title = textOf(row, "label");
        card.initial = firstLetter(card.title);
        const QString status = textOf(row, "status");
        card.subtitle = status == "approved"   ? t("Vérifié")
                        : status == "rejected" ? t("Refusé")
                        : status == "pending"  ? t("En cours d’examen")
                                               : t("Non envoyé");
        const json& files = qvoMember(row, "attachments");
        if (files.is_array() && !files.empty()) {
            card.detail = t("Documents") + labelColon() + QString::number(files.size());
        }
        card.marked = status == "rejected";
    }
    return card;
}

void QvoCommunityScreen::pictureCard(QvoCommunityCard& card, const json& row) const {
    const std::string k = kind();
    QvoReviewImage::Parameters parameters;
    parameters.size = QSize(kPicture, kPicture);
    parameters.fit = QvoReviewImage::Fit::cover;
    parameters.thumbnail = true;
    if (k == "reviews") {
        const json& product = qvoMember(row, "product");
        const json& key = qvoMember(product, "thumbnail_key");
        const json& cover = qvoMember(product, "thumbnail");
        const std::string link = cover.is_string() ? cover.get<std::string>() : std::string();
        parameters.media = {{"cache_key", key.is_string() ? key : json("")}, {"url", link}, {"thumbnail", link}};
        parameters.fallback = AppIcon::inbox;
        // With the cache the cover comes from it; without, from the link through the screen's own downloader.
        parameters.cache = _reviewsCache;
        const json& id = qvoMember(row, "id");
        parameters.reviewId = id.is_number_integer() ? id.get<std::int64_t>() : 0;
        const json& media = qvoMember(row, "media");
        if (media.is_array() && !media.empty()) {
            QPointer<QvoReviewImages> images(_images);
            QPointer<ReviewsCache> cache = _reviewsCache;
            const std::int64_t reviewId = parameters.reviewId;
            card.strip = [images, cache, reviewId, media](QPainter& painter, const QRect& area, bool rtl) {
                if (images) {
                    QvoReviewMedia::paintStrip(painter, area, media, *images, cache, reviewId, rtl);
                }
            };
        }
    } else {
        const json& link = qvoMember(row, k == "badges" ? "logo_url" : "avatar");
        if (!link.is_string() || link.get<std::string>().empty()) {
            return;
        }
        parameters.media = {{"url", link}, {"thumbnail", link}};
        parameters.fallback = k == "badges" ? AppIcon::check : AppIcon::person;
    }
    QPointer<QvoReviewImages> images(_images);
    card.picture = [images, parameters](QPainter& painter, const QRect& box) {
        if (images) {
            images->image(parameters).paint(painter, box);
        }
    };
}

void QvoCommunityScreen::setMediaServices(QvoReviewMediaServices services) {
    _mediaServices = std::move(services);
}

QCoro::Task<> QvoCommunityScreen::openReview(json review) {
    if (_closed) {
        co_return;
    }
    // The seam is kept alive by this frame: the dialog may finish while the screen is being destroyed.
    std::shared_ptr<QvoCommunityDialogs> dialogs = _dialogs;
    QPointer<QvoReviewDialog> dialog =
        new QvoReviewDialog(_controller, std::move(review), _reviewsCache, _media, _mediaServices, this);
    co_await _lifetime.wait(dialogs->review(dialog));
    if (dialog) {
        dialog->deleteLater();
    }
}

void QvoCommunityScreen::openBadge(const json& badge) {
    if (_closed) {
        return;
    }
    if (_badgeDialog) {
        _badgeDialog->close();
    }
    auto* dialog = new QvoBadgeDialog(badge, _media, SystemClock::shared(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _badgeDialog = dialog;
    dialog->open();
}

void QvoCommunityScreen::cardClicked(int row, int button) {
    if (row < 0 || row >= static_cast<int>(_model->rows().size())) {
        return;
    }
    const json item = _model->rows()[static_cast<std::size_t>(row)];
    const std::string k = kind();
    if (k == "reviews" && (button == 0 || button == QvoCommunityCardDelegate::kStrip)) {
        (void)openReview(item);
    } else if (k == "reviews" && button == 1 && reportable(item)) {
        (void)report(item);
    } else if (k == "badges") {
        openBadge(item);
    } else if (k == "followers" && qvoMember(item, "id").is_number_integer()) {
        const std::int64_t id = qvoMember(item, "id").get<std::int64_t>();
        if (button == 0) {
            (void)suggest(false, id);
        } else {
            toggleFollower(id);
        }
    }
}

void QvoCommunityScreen::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    _gate = new QvoNotice(QString(), this);
    _gate->setObjectName(QStringLiteral("qvo-community-gate"));
    column->addWidget(_gate);
    _content = new QWidget(this);
    column->addWidget(_content, 1);
    auto* layout = new QVBoxLayout(_content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    _title = new QLabel(_content);
    _title->setObjectName(QStringLiteral("qvo-community-title"));
    _title->setTextFormat(Qt::PlainText);
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    header->addWidget(_title, 1);
    _refresh = new QToolButton(_content);
    _refresh->setObjectName(QStringLiteral("qvo-community-refresh"));
    _refresh->setIcon(appIcon(AppIcon::update, currentTheme().primary));
    connect(_refresh, &QToolButton::clicked, this, [this] { startLoad(true, true); });
    header->addWidget(_refresh);
    layout->addLayout(header);
    _serverNotice = new QvoNotice(QString(), _content);
    _serverNotice->setObjectName(QStringLiteral("qvo-community-server"));
    layout->addWidget(_serverNotice);
    _spinner = new QLabel(_content);
    _spinner->setObjectName(QStringLiteral("qvo-community-spinner"));
    _spinner->setAlignment(Qt::AlignCenter);
    layout->addWidget(_spinner, 1);
    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-community-loading"));
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _errorNotice = new QvoNotice(QString(), _content);
    _errorNotice->setObjectName(QStringLiteral("qvo-community-error"));
    layout->addWidget(_errorNotice);
    _retry = new QPushButton(_content);
    _retry->setObjectName(QStringLiteral("qvo-community-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { startLoad(false, true); });
    layout->addWidget(_retry, 0, Qt::AlignLeft);
    _messageNotice = new QvoNotice(QString(), _content);
    _messageNotice->setObjectName(QStringLiteral("qvo-community-message"));
    layout->addWidget(_messageNotice);
    _pendingErrorNotice = new QvoNotice(QString(), _content);
    _pendingErrorNotice->setObjectName(QStringLiteral("qvo-community-pending-error"));
    layout->addWidget(_pendingErrorNotice);
    _pendingCard = new QFrame(_content);
    _pendingCard->setObjectName(QStringLiteral("qvo-community-pending"));
    _pendingRows = new QVBoxLayout(_pendingCard);
    layout->addWidget(_pendingCard);
    _tools = new QWidget(_content);
    // Two rows: the views and the bulk action, then the search and the filters, which share the width; in one
    // row they asked for more than a 1 024-pixel window has and were drawn over each other.
    auto* toolRows = new QVBoxLayout(_tools);
    toolRows->setContentsMargins(0, 0, 0, 0);
    auto* tools = new QHBoxLayout();
    auto* filters = new QHBoxLayout();
    toolRows->addLayout(tools);
    toolRows->addLayout(filters);
    if (_feature == "reviews") {
        for (const char* key : {"reviews", "reviews-history", "reviews-notifications"}) {
            auto* chip = new QPushButton(_tools);
            chip->setObjectName(QStringLiteral("qvo-community-view-") + QString::fromLatin1(key));
            chip->setCheckable(true);
            const std::string view = key;
            connect(chip, &QPushButton::clicked, this, [this, view] { setReviewKind(view); });
            tools->addWidget(chip);
            _views.push_back(chip);
        }
    }
    if (_feature == "reviews" || _feature == "followers") {
        _searchField = new QLineEdit(_tools);
        _searchField->setObjectName(QStringLiteral("qvo-community-search"));
        _searchField->setMaxLength(120);
        _searchField->setMinimumWidth(200);
        _searchField->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
        connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (text != _search) {
                typeSearch(text);
            }
        });
        filters->addWidget(_searchField, 1);
    }
    if (_feature == "reviews") {
        _ratingBox = new QComboBox(_tools);
        _ratingBox->setObjectName(QStringLiteral("qvo-community-rating"));
        _ratingBox->setMinimumWidth(150);
        _ratingBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        for (int stars = 0; stars <= 5; ++stars) {
            _ratingBox->addItem(QString(), QString::number(stars));
        }
        connect(_ratingBox, &QComboBox::activated, this,
                [this](int index) { setRating(_ratingBox->itemData(index).toString().toStdString()); });
        filters->addWidget(_ratingBox);
        _reportBox = new QComboBox(_tools);
        _reportBox->setObjectName(QStringLiteral("qvo-community-report-status"));
        _reportBox->setMinimumWidth(150);
        _reportBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        for (const char* value : {"", "reported", "not_reported"}) {
            _reportBox->addItem(QString(), QString::fromLatin1(value));
        }
        connect(_reportBox, &QComboBox::activated, this,
                [this](int index) { setReportStatus(_reportBox->itemData(index).toString().toStdString()); });
        filters->addWidget(_reportBox);
        _seenBox = new QComboBox(_tools);
        _seenBox->setObjectName(QStringLiteral("qvo-community-seen-status"));
        _seenBox->setMinimumWidth(150);
        _seenBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        for (const char* value : {"", "new", "seen"}) {
            _seenBox->addItem(QString(), QString::fromLatin1(value));
        }
        connect(_seenBox, &QComboBox::activated, this,
                [this](int index) { setSeenStatus(_seenBox->itemData(index).toString().toStdString()); });
        filters->addWidget(_seenBox);
        _bulk = new QPushButton(_tools);
        _bulk->setObjectName(QStringLiteral("qvo-community-bulk"));
        connect(_bulk, &QPushButton::clicked, this, [this] {
            if (_reviewKind == "reviews-notifications") {
                (void)markNotificationsRead();
            } else {
                (void)markSeen();
            }
        });
        tools->addStretch(1);
        tools->addWidget(_bulk);
    } else {
        tools->addStretch(1);
    }
    if (_feature != "reviews" && _feature != "followers") {
        filters->addStretch(1);
    }
    layout->addWidget(_tools);
    if (_feature == "verification") {
        _verificationEditor = new QvoVerificationEditor(*this, _content);
        layout->addWidget(_verificationEditor, 1);
    }
    if (_feature == "followers") {
        _followersArea = new QvoFollowersArea(*this, _content);
        layout->addWidget(_followersArea);
    }
    _viewNotice = new QvoNotice(QString(), _content);
    _viewNotice->setObjectName(QStringLiteral("qvo-community-view-notice"));
    layout->addWidget(_viewNotice);
    _areaNotice = new QvoNotice(QString(), _content);
    _areaNotice->setObjectName(QStringLiteral("qvo-community-area-notice"));
    layout->addWidget(_areaNotice);
    _model = new QvoCommunityListModel([this](const json& row) { return cardOf(row); }, this);
    auto* delegate = new QvoCommunityCardDelegate(this);
    _list = new QListView(_content);
    _list->setObjectName(QStringLiteral("qvo-community-list"));
    _list->setModel(_model);
    _list->setItemDelegate(delegate);
    _list->setUniformItemSizes(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setFrameShape(QFrame::NoFrame);
    // Only the selectable text opens an editor, and only through a press on it.
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    delegate->attach(_list);
    connect(delegate, &QvoCommunityCardDelegate::clicked, this, &QvoCommunityScreen::cardClicked);
    layout->addWidget(_list, 1);
    _pager = new QWidget(_content);
    auto* pager = new QHBoxLayout(_pager);
    pager->setContentsMargins(0, 0, 0, 0);
    pager->addStretch(1);
    _previous = new QPushButton(_pager);
    _previous->setObjectName(QStringLiteral("qvo-community-previous"));
    connect(_previous, &QPushButton::clicked, this, &QvoCommunityScreen::previousPage);
    _pageNumber = new QLabel(_pager);
    _pageNumber->setObjectName(QStringLiteral("qvo-community-page"));
    _next = new QPushButton(_pager);
    _next->setObjectName(QStringLiteral("qvo-community-next"));
    connect(_next, &QPushButton::clicked, this, &QvoCommunityScreen::nextPage);
    pager->addWidget(_previous);
    pager->addWidget(_pageNumber);
    pager->addWidget(_next);
    layout->addWidget(_pager);
    if (_feature == "followers") {
        _campaignList = new QvoCampaignList(*this, _content);
        layout->addWidget(_campaignList);
    }
}

void QvoCommunityScreen::rebuildPending() {
    const std::string key = json(_pending).dump() + (_busy ? "1" : "0") + (_controller.serverOk() ? "1" : "0") +
                            t("Vérifier le résultat").toStdString();
    _pendingCard->setVisible(!_pending.empty());
    if (key == _pendingKey) {
        return;
    }
    _pendingKey = key;
    while (QLayoutItem* item = _pendingRows->takeAt(0)) {
        if (item->widget() != nullptr) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    int index = 0;
    const bool enabled = !_busy && _controller.serverOk();
    for (const auto& operation : _pending) {
        auto* row = new QFrame(_pendingCard);
        row->setFrameShape(QFrame::StyledPanel);
        auto* line = new QHBoxLayout(row);
        auto* texts = new QVBoxLayout();
        auto* text = new QLabel(t("Demande à vérifier"), row);
        text->setTextFormat(Qt::PlainText);
        texts->addWidget(text);
        auto* created = new QLabel(textOf(operation, "created_at"), row);
        created->setObjectName(QStringLiteral("qvo-community-pending-created-%1").arg(index));
        created->setTextFormat(Qt::PlainText);
        created->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(created);
        line->addLayout(texts, 1);
        auto* verify = new QPushButton(t("Vérifier le résultat"), row);
        verify->setObjectName(QStringLiteral("qvo-community-verify-%1").arg(index));
        verify->setEnabled(enabled);
        connect(verify, &QPushButton::clicked, this, [this, operation] { (void)resume(operation, false); });
        line->addWidget(verify);
        if (qvoMember(operation, "state") == "uncertain") {
            auto* dismiss = new QPushButton(t("Fermer après vérification"), row);
            dismiss->setObjectName(QStringLiteral("qvo-community-dismiss-%1").arg(index));
            dismiss->setEnabled(enabled);
            connect(dismiss, &QPushButton::clicked, this, [this, operation] { (void)resume(operation, true); });
            line->addWidget(dismiss);
        }
        _pendingRows->addWidget(row);
        ++index;
    }
}

void QvoCommunityScreen::rebuild() {
    if (_closed) {
        return;
    }
    std::optional<QString> gate;
    if (!allowed()) {
        gate = QString::fromUtf8(TLR_TR("Autorisation de gestion de la boutique requise."));
    } else if (!supported()) {
        gate = QString::fromUtf8(TLR_TR("Mettez à jour le serveur local et le logiciel pour accéder à ces rubriques."));
    }
    _gate->setText(gate.value_or(QString()));
    _gate->setVisible(gate.has_value());
    _content->setVisible(!gate);
    if (gate) {
        return;
    }
    const std::string k = kind();
    _title->setText(_feature == "verification" ? t("Vérifications")
                    : _feature == "badges"     ? t("Badges")
                    : _feature == "followers"  ? t("Abonnés")
                                               : t("Commentaires"));
    _refresh->setToolTip(t("Actualiser"));
    _refresh->setEnabled(!_loading && !_busy && _controller.serverOk());
    const bool serverOk = _controller.serverOk();
    _serverNotice->setText(serverOk ? QString()
                                    : QString::fromUtf8(TLR_TR("Serveur local inaccessible. Reconnectez-vous pour "
                                                               "continuer.")));
    _serverNotice->setVisible(!serverOk);
    const bool waiting = _loading && !_data;
    _spinner->setText(t("Chargement…"));
    _spinner->setVisible(waiting);
    for (QWidget* part : std::initializer_list<QWidget*>{_errorNotice, _retry, _messageNotice, _pendingErrorNotice,
                                                         _tools, _areaNotice, _list, _pager}) {
        part->setVisible(!waiting);
    }
    _progress->setVisible(_loading && !_silent && !waiting);
    _errorNotice->setText(_error.value_or(QString()), QvoNotice::Text::translated);
    _errorNotice->setVisible(!waiting && _error.has_value());
    _retry->setText(t("Réessayer"));
    _retry->setVisible(!waiting && _error.has_value());
    _retry->setEnabled(!_loading);
    _messageNotice->setText(_message.value_or(QString()), QvoNotice::Text::translated);
    _messageNotice->setVisible(!waiting && _message.has_value());
    _pendingErrorNotice->setText(_pendingError.value_or(QString()), QvoNotice::Text::translated);
    _pendingErrorNotice->setVisible(!waiting && _pendingError.has_value());
    rebuildPending();
    const bool shown = _data.has_value() && !_error && !waiting;
    _tools->setVisible(shown || (!waiting && _feature == "reviews"));
    static const char* viewLabels[] = {TLR_TR("Avis produits"), TLR_TR("Historique des signalements"),
                                       TLR_TR("Notifications")};
    static const char* viewKeys[] = {"reviews", "reviews-history", "reviews-notifications"};
    for (std::size_t i = 0; i < _views.size(); ++i) {
        _views[i]->setText(AppStrings::text(QString::fromUtf8(viewLabels[i])));
        _views[i]->setChecked(_reviewKind == viewKeys[i]);
    }
    if (_searchField != nullptr) {
        _searchField->setPlaceholderText(_feature == "followers" ? t("Rechercher un abonné") : t("Rechercher un avis"));
        _searchField->setVisible(k == "reviews" || k == "followers");
    }
    if (_ratingBox != nullptr) {
        _ratingBox->setItemText(0, t("Toutes les notes"));
        for (int stars = 1; stars <= 5; ++stars) {
            _ratingBox->setItemText(stars, QString::number(stars) + QStringLiteral(" / 5"));
        }
        _ratingBox->setVisible(k == "reviews");
        _ratingBox->setEnabled(!_loading);
        _reportBox->setItemText(0, t("Tous"));
        _reportBox->setItemText(1, t("Signalés"));
        _reportBox->setItemText(2, t("Non signalés"));
        _seenBox->setItemText(0, t("Tous"));
        _seenBox->setItemText(1, t("Nouveaux"));
        _seenBox->setItemText(2, t("Vus"));
        _ratingBox->setToolTip(t("Note"));
        _reportBox->setToolTip(t("Signalement"));
        _seenBox->setToolTip(t("Lecture"));
        for (QComboBox* box : {_ratingBox, _reportBox, _seenBox}) {
            box->setAccessibleName(box->toolTip());
        }
        for (QComboBox* box : {_reportBox, _seenBox}) {
            box->setVisible(k == "reviews");
            box->setEnabled(!_loading);
        }
    }
    std::vector<json> rows;
    if (shown) {
        // The verification area is its editor, not a list.
        rows = k == "verification" ? std::vector<json>() : rowsOf(*_data);
    }
    if (_bulk != nullptr) {
        _bulk->setText(_reviewKind == "reviews-notifications" ? t("Marquer les notifications affichées comme lues")
                                                              : t("Marquer les avis affichés comme vus"));
        _bulk->setVisible(k == "reviews" || k == "reviews-notifications");
        const json items = itemsOf(_data);
        const json ids = k == "reviews-notifications" ? qvoUnreadNotificationIds(items) : qvoSeenReviewIds(items);
        _bulk->setEnabled(shown && write() && !ids.empty());
    }
    // The two short lists say how far back they go.
    std::optional<QString> viewNotice;
    if (shown && k == "reviews-history") {
        viewNotice = t("50 derniers événements de votre boutique.");
    } else if (shown && k == "reviews-notifications") {
        viewNotice = t("25 dernières notifications de votre boutique.");
    }
    _viewNotice->setText(viewNotice.value_or(QString()), QvoNotice::Text::translated);
    _viewNotice->setVisible(viewNotice.has_value());
    std::optional<QString> areaNotice;
    if (shown && rows.empty()) {
        if (k == "badges") {
            areaNotice = qvoMember(qvoMember(*_data, "summary"), "module_available") == false
                             ? t("Le module de badges est indisponible sur la plateforme.")
                             : t("Aucun badge obtenu pour le moment.");
        } else if (k == "followers") {
            areaNotice = t("Aucun abonné pour ce filtre.");
        } else if (k == "reviews") {
            areaNotice = t("Aucun avis pour ce filtre.");
        } else if (k == "reviews-history") {
            areaNotice = t("Aucun événement pour le moment.");
        } else if (k == "reviews-notifications") {
            areaNotice = t("Aucune notification.");
        } else if (k != "verification") {
            areaNotice = t("Aucun résultat.");
        }
    }
    _areaNotice->setText(areaNotice.value_or(QString()), QvoNotice::Text::translated);
    _areaNotice->setVisible(areaNotice.has_value());
    _model->setCardHeight(k == "reviews" ? kReviewCardHeight : kCardHeight);
    _model->setRows(std::move(rows));
    _list->setVisible(shown && _model->rowCount() > 0);
    const bool paged = shown && (k == "reviews" || k == "followers");
    _pager->setVisible(paged);
    _previous->setText(t("Précédent"));
    _next->setText(t("Suivant"));
    _previous->setEnabled(qvoPreviousPageEnabled(_page, _loading));
    _next->setEnabled(qvoNextPageEnabled(_page, _loading, _data.value_or(json())));
    _pageNumber->setText(QString::number(_page));
    if (_verificationEditor != nullptr) {
        _verificationEditor->setVisible(shown);
        _verificationEditor->refresh();
    }
    if (_followersArea != nullptr) {
        _followersArea->setVisible(shown);
        _followersArea->refresh();
    }
    if (_campaignList != nullptr) {
        _campaignList->refresh();
    }
}

void QvoCommunityScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        _pendingKey.clear();
        _gate->retranslate();
        _serverNotice->retranslate();
        _model->repaint();
        rebuild();
    }
}

} // namespace tlr
