/*
 * Shows the inbox kept by a QvoMessageHub as a list, opens the section a row points to, and tells
 * the hub which notifications have been on screen. The hub's changed signal leads to rebuild,
 * which reads the inbox afresh and gives its rows to the model; the delegate paints from those
 * same rows. Marking as seen takes several turns of the event loop: acknowledgeAfterPaint arms a
 * key, the next Paint event consumes it and queues afterPaint, and that checks the conditions
 * again before sending the mark. Work that resumes later tests _closed and the hub first, since
 * either may have changed in between.
 */
#include "tellaro_app/workspace/messaging/qvo_notifications_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/text.h"
#include "tlr_workspace/qvo_message_hub.h"
#include "tlr_workspace/qvo_notification_inbox.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLoggingCategory>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(lcNotifications, "tlr.ui")

using nlohmann::json;

// Values of a notification's "target" that can be opened. A target not listed here gives a row
// without a chevron whose click does nothing. Each key must also be known to
// QvoWorkspace::sectionTitle, otherwise the page would open on the workspace menu. Titles are kept
// in French and translated when the page is built.
constexpr std::array<std::pair<const char*, const char*>, 9> kSections{{
    {"orders", TLR_TR("Les commandes")},
    {"wallet", TLR_TR("Portefeuille")},
    {"products", TLR_TR("Produits")},
    {"reviews", TLR_TR("Avis clients")},
    {"coupons", TLR_TR("Gestion des coupons")},
    {"subscription", TLR_TR("Abonnement")},
    {"followers", TLR_TR("Abonnés")},
    {"delivery_time", TLR_TR("Délai de livraison")},
    {"verification", TLR_TR("Vérification")},
}};

constexpr int kPadding = 16;
constexpr int kIcon = 22;
constexpr int kChevron = 18;

// A member that is absent or not a string reads as empty, and so does an item that is not a JSON
// object, because find then returns end(). Callers therefore need no checks of their own.
std::string textMember(const json& item, const char* member) {
    const auto found = item.find(member);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only JSON integers count: 12 reads as 12, while 12.5, "12" and a missing member read as 0.
// Callers treat values below 1 as absent.
std::int64_t intMember(const json& item, const char* member) {
    const auto found = item.find(member);
    return found != item.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// The comparison is strict, so with seenUntil at 100 an item of time 100 is seen and one of time
// 101 is not. An item without a time counts as 0 and is seen for any seenUntil from 0 up.
bool unseenFor(const json& item, std::int64_t seenUntil) {
    return seenUntil < intMember(item, "time");
}

// A free coroutine that takes its arguments by value, so the mark does not depend on the screen
// that asked for it: callers drop the returned task. The hub is tested before the call and nothing
// of it is touched after the wait. The mark-all button passes no validator, afterPaint passes the
// one that was painted.
QCoro::Task<> markFor(QPointer<QvoMessageHub> hub, std::optional<std::string> validator) {
    if (hub && !hub->disposed()) {
        co_await unowned(hub->notifications().markSeen(std::move(validator)));
    }
}

} // namespace

// ---- Model ----

int QvoNotificationsModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent, which would be a row, has no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant QvoNotificationsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(_rows.size())) {
        return {};
    }
    const json& item = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case keyRole:
        return toQString(textMember(item, "id"));
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return toQString(textMember(item, "message"));
    case unseenRole:
        return unseenFor(item, _seenUntil);
    case openableRole:
        return QvoNotificationsScreen::sectionTitle(textMember(item, "target")).has_value();
    // Gives the row number, not the JSON; a reader looks the item up in rows().
    case itemRole:
        return QVariant::fromValue(index.row());
    default:
        return {};
    }
}

// Chooses between a reset and an in-place update. With ids a, b before and after, the rows are
// replaced and dataChanged covers rows 0 to 1, so the view keeps its place; going from a, b to c,
// a, b resets the model, since rows no longer stand for the same items.
void QvoNotificationsModel::setRows(const std::vector<json>& rows, std::int64_t seenUntil) {
    // The sizes are compared first because this form of std::equal reads as many elements from
    // _rows as rows holds.
    const bool sameKeys = rows.size() == _rows.size() &&
                          std::equal(rows.begin(), rows.end(), _rows.begin(), [](const json& a, const json& b) {
                              return textMember(a, "id") == textMember(b, "id");
                          });
    if (!sameKeys) {
        beginResetModel();
        _rows = rows;
        _seenUntil = seenUntil;
        endResetModel();
        return;
    }
    // An unchanged list emits nothing, so rebuild can run on each hub signal without making the
    // view repaint.
    if (rows == _rows && seenUntil == _seenUntil) {
        return;
    }
    _rows = rows;
    _seenUntil = seenUntil;
    // With no rows there is no last index to name in the signal.
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
    }
}

// ---- Delegate ----

QvoNotificationDelegate::QvoNotificationDelegate(DateFormatter dates, QTimeZone zone, QObject* parent)
    : QStyledItemDelegate(parent), _dates(dates), _zone(std::move(zone)) {}

// Takes Unix seconds; a value below 1 gives an empty string, on which paint leaves the second line
// out. The moment is moved to the zone before it is split, so day and hour agree: 23:30 UTC shown
// at UTC+1 becomes 00:30 of the following day.
QString QvoNotificationDelegate::dateLine(std::int64_t time) const {
    if (time < 1) {
        return {};
    }
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(time, QTimeZone::utc()).toTimeZone(_zone);
    return _dates.shortDate(moment.date()) + QStringLiteral(" · ") + _dates.timeOfDay(moment.time());
}

// The test for a date must agree with dateLine, or a dated row would lack room for its second
// line. With a font height of 17, an undated row needs 24 + 17 = 41 and is raised to 56, while a
// dated one gets 24 + 17 + 19 = 60. The 2 * 12 is the top and bottom inset that paint takes off.
QSize QvoNotificationDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const QvoNotificationsModel*>(index.model());
    const int row = index.row();
    bool dated = false;
    if (model != nullptr && row >= 0 && row < static_cast<int>(model->rows().size())) {
        dated = intMember(model->rows()[static_cast<std::size_t>(row)], "time") >= 1;
    }
    const QFontMetrics metrics(option.font);
    const int height = 2 * 12 + metrics.height() + (dated ? metrics.height() + 2 : 0);
    return {option.rect.width(), std::max(height, 56)};
}

// Reads the item from the model's rows rather than through roles, so the view must use a
// QvoNotificationsModel directly; through a proxy model the cast yields null and the row stays
// blank.
void QvoNotificationDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const QvoNotificationsModel*>(index.model());
    if (model == nullptr || index.row() < 0 || index.row() >= static_cast<int>(model->rows().size())) {
        return;
    }
    const json& item = model->rows()[static_cast<std::size_t>(index.row())];
    const CorvelTheme& theme = currentTheme();
    const bool unseen = unseenFor(item, model->seenUntil());
    const bool openable = QvoNotificationsScreen::sectionTitle(textMember(item, "target")).has_value();
    const bool rtl = option.direction == Qt::RightToLeft;
    const QRect rect = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Only rows that lead somewhere react to the pointer.
    if (option.state & QStyle::State_MouseOver && openable) {
        p->fillRect(rect, theme.surfaceContainerHigh);
    }
    // The thin divider under each row.
    p->setPen(QPen(theme.outlineVariant, 1));
    p->drawLine(rect.bottomLeft(), rect.bottomRight());

    // QRect::right() is left + width - 1. For a row at 0 that is 400 wide, the icon starts at 16,
    // or at 399 - 16 - 22 = 361 when the layout runs right to left.
    const int iconX = rtl ? rect.right() - kPadding - kIcon : rect.left() + kPadding;
    const QColor iconColour = unseen ? theme.primary : theme.onSurfaceVariant;
    const QPixmap icon = appIcon(unseen ? AppIcon::bellRinging : AppIcon::bell, iconColour, kIcon).pixmap(kIcon, kIcon);
    p->drawPixmap(iconX, rect.top() + 14, icon);

    // Text starts after the icon at 16 + 22 + 14 = 52 and stops 16 + 18 + 10 = 44 short of the
    // other edge when there is a chevron, otherwise 16. In a right-to-left layout the two insets
    // change sides in the next step.
    const int textStart = kPadding + kIcon + 14;
    const int textEnd = kPadding + (openable ? kChevron + 10 : 0);
    QRect text = rect.adjusted(rtl ? textEnd : textStart, 12, rtl ? -textStart : -textEnd, -12);
    QFont title = option.font;
    title.setWeight(unseen ? QFont::DemiBold : QFont::Normal);
    p->setFont(title);
    p->setPen(theme.onSurface);
    // Unseen titles are semi-bold and so wider; eliding must measure with the font that is really
    // drawn.
    const QFontMetrics titleMetrics(title);
    // Absolute alignment: the painter of a right-to-left view would flip it a second time.
    const Qt::Alignment start = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
    // Line breaks and runs of blanks become single spaces, because the message gets exactly one
    // line and is cut with an ellipsis.
    const QString message = toQString(textMember(item, "message")).simplified();
    p->drawText(QRect(text.left(), text.top(), text.width(), titleMetrics.height()), start | Qt::AlignVCenter,
                titleMetrics.elidedText(message, Qt::ElideRight, text.width()));
    const QString date = dateLine(intMember(item, "time"));
    if (!date.isEmpty()) {
        QFont small = option.font;
        p->setFont(small);
        p->setPen(theme.onSurfaceVariant);
        p->drawText(
            QRect(text.left(), text.top() + titleMetrics.height() + 2, text.width(), QFontMetrics(small).height()),
            start | Qt::AlignVCenter, date);
    }
    if (openable) {
        const int x = rtl ? rect.left() + kPadding : rect.right() - kPadding - kChevron;
        QPixmap chevron = appIcon(AppIcon::chevron, theme.onSurfaceVariant, kChevron).pixmap(kChevron, kChevron);
        // The icon points forward for left-to-right text, so it is mirrored around its vertical
        // axis here.
        if (rtl) {
            chevron = chevron.transformed(QTransform().scale(-1, 1));
        }
        p->drawPixmap(x, rect.center().y() - kChevron / 2, chevron);
    }
    p->restore();
}

// ---- Screen ----

std::optional<const char*> QvoNotificationsScreen::sectionTitle(const std::string& target) {
    // Compares contents, since the key is a C string and the target a std::string. The returned
    // pointer refers to static text and stays valid; it is untranslated. The model and the
    // delegate use only whether there is a result.
    for (const auto& [key, title] : kSections) {
        if (target == key) {
            return title;
        }
    }
    return std::nullopt;
}

QvoNotificationsScreen::QvoNotificationsScreen(StoreController& controller, QvoMessageHub& hub, Services services,
                                               QWidget* parent)
    : QWidget(parent), _controller(controller), _hub(&hub), _services(std::move(services)) {
    setObjectName(QStringLiteral("qvo-notifications-screen"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("notifications-title-bar"));
    auto* barRow = new QHBoxLayout(bar);
    _back = new QToolButton(bar);
    _back->setObjectName(QStringLiteral("notifications-back"));
    _back->setText(backArrow());
    _back->setToolTip(t("Retour"));
    _back->setAccessibleName(_back->toolTip());
    connect(_back, &QToolButton::clicked, this, [this] { Q_EMIT closeRequested(); });
    barRow->addWidget(_back);
    _title = new QLabel(t("Notifications"), bar);
    _title->setObjectName(QStringLiteral("notifications-title"));
    _title->setFont(corvelFont(20, QFont::Bold));
    barRow->addWidget(_title, 1);
    _markAll = new QPushButton(t("Tout marquer comme vu"), bar);
    _markAll->setObjectName(QStringLiteral("notifications-mark-all"));
    _markAll->setProperty("tlrText", true);
    // Without a validator the mark is not tied to the list last painted, unlike the automatic one.
    connect(_markAll, &QPushButton::clicked, this, [this] { (void)markFor(_hub, std::nullopt); });
    barRow->addWidget(_markAll);
    _refresh = new QToolButton(bar);
    _refresh->setObjectName(QStringLiteral("notifications-refresh"));
    _refresh->setAutoRaise(true);
    _refresh->setIcon(appIcon(AppIcon::restore, currentTheme().onSurface));
    _refresh->setToolTip(t("Actualiser"));
    _refresh->setAccessibleName(_refresh->toolTip());
    connect(_refresh, &QToolButton::clicked, this, &QvoNotificationsScreen::verify);
    barRow->addWidget(_refresh);
    column->addWidget(bar);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("notifications-progress"));
    // An empty range makes the bar a moving busy indicator, as the length of a check is unknown.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("notifications-error"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    _error->setContentsMargins(kPadding, 8, kPadding, 8);
    _error->setStyleSheet(QStringLiteral("color:%1;").arg(currentTheme().error.name()));
    column->addWidget(_error);

    _body = new QStackedWidget(this);
    _list = new QListView(_body);
    _list->setObjectName(QStringLiteral("notifications-list"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setMouseTracking(true);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _model = new QvoNotificationsModel(_list);
    _list->setModel(_model);
    _list->setItemDelegate(
        new QvoNotificationDelegate(_services.dates, _controller.services().clock->localZone(), _list));
    // Hands over the item as the model holds it; open itself decides whether the target leads
    // anywhere.
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        const int row = index.row();
        if (row >= 0 && row < static_cast<int>(_model->rows().size())) {
            open(_model->rows()[static_cast<std::size_t>(row)]);
        }
    });
    _body->addWidget(_list);
    _empty = new QLabel(_body);
    _empty->setObjectName(QStringLiteral("notifications-empty"));
    _empty->setTextFormat(Qt::PlainText);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setWordWrap(true);
    _empty->setContentsMargins(24, 24, 24, 24);
    _body->addWidget(_empty);
    column->addWidget(_body, 1);

    // Comes last because rebuild touches nearly every widget made above. The direct call sets the
    // first state without waiting for a signal from the hub.
    connect(&hub, &QvoMessageHub::changed, this, &QvoNotificationsScreen::rebuild);
    rebuild();
}

// Closes the waits of runVerify and sets _closed before the base destructors run. The explicit
// disconnect matters because Qt drops connections only in the QObject destructor, after QWidget
// has deleted the children that rebuild would write to.
QvoNotificationsScreen::~QvoNotificationsScreen() {
    _lifetime.end();
    _closed = true;
    if (_hub) {
        disconnect(_hub, nullptr, this, nullptr);
    }
}

// Precondition: _hub is not null. Callers test it first.
QvoNotificationInbox& QvoNotificationsScreen::inbox() const {
    return _hub->notifications();
}

// The base class handles the event first, so on Paint the work queued below follows the drawing.
// The first Show starts one check, and later ones do not, because _verifyStarted is never cleared.
// Paint serves the marking: it either consumes an armed key or tries to arm one.
bool QvoNotificationsScreen::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Show && !_verifyStarted && !_closed) {
        // The first check runs once the page is on screen, after the turn that shows it.
        _verifyStarted = true;
        QPointer<QvoNotificationsScreen> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) {
                    self->verify();
                }
            },
            Qt::QueuedConnection);
    }
    if (event->type() == QEvent::Paint && !_closed) {
        QPointer<QvoNotificationsScreen> self(this);
        if (_paintFor) {
            auto key = *_paintFor;
            // Cleared at once, so one arming leads to one afterPaint however many paints follow.
            _paintFor.reset();
            // Read again at paint time, so that afterPaint can tell whether the session changed
            // between arming and painting or between painting and its own turn.
            const std::int64_t stamp = _hub ? _hub->sessionStamp() : 0;
            // Undoes the joining done in acknowledgeAfterPaint. The stamp is a number, so the
            // first colon is the separator even if the validator holds colons: "7:a:b" yields
            // "a:b".
            const std::string validator = key.substr(key.find(':') + 1);
            QMetaObject::invokeMethod(
                this,
                [self, key, stamp, validator] {
                    if (self) {
                        self->afterPaint(key, stamp, validator);
                    }
                },
                Qt::QueuedConnection);
        } else if (!_acknowledged) {
            // Uncovered again (a page above closed, the window came back): the marking may be planned now.
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (self) {
                        self->acknowledgeAfterPaint();
                    }
                },
                Qt::QueuedConnection);
        }
    }
    return handled;
}

// Shared entry for the first Show, the refresh button and the closing of a section page. Calls
// made while a check is running are dropped, not queued.
void QvoNotificationsScreen::verify() {
    if (_closed || !_hub || _verifyRunning) {
        return;
    }
    _verifyRunning = true;
    (void)runVerify();
}

QCoro::Task<> QvoNotificationsScreen::runVerify() {
    // With _verifying set, rebuild treats the list as not ready: the rows give way to the checking
    // text until the end of the check.
    if (!_verifying) {
        _verifying = true;
        rebuild();
    }
    try {
        // An inbox that is not available gets a refresh of the hub first, since its own refresh
        // comes after and availability may have changed by then.
        if (_hub && !_hub->disposed() && !_hub->notifications().available()) {
            co_await _lifetime.wait(_hub->refresh(true));
        }
        // Tested anew because the wait above may have let the screen close or the hub go.
        if (!_closed && _hub && !_hub->disposed()) {
            co_await _lifetime.wait(inbox().refresh(true));
        }
    } catch (const std::exception& e) {
        // The failure is only logged; the rebuild below shows whatever error or retry text the
        // inbox state calls for.
        qCWarning(lcNotifications) << "the notifications check failed:" << e.what();
    }
    if (_closed) {
        co_return;
    }
    // These flags are cleared before rebuild, which would otherwise still show the busy state.
    // Resetting _acknowledged lets the same validator be marked again after a fresh check.
    _verifyRunning = false;
    _acknowledged.reset();
    _verifying = false;
    rebuild();
}

// Derives the whole display from the current state of the inbox and keeps no history, so it may be
// called at any time and any number of times.
void QvoNotificationsScreen::rebuild() {
    if (_closed || !_hub || _hub->disposed()) {
        return;
    }
    const QvoNotificationInbox& box = inbox();
    // Busy and ready are not opposites. A loaded inbox that is pending on its own keeps its rows
    // under the progress bar; a check started here hides them, because _verifying rules out ready.
    const bool busy = _verifying || box.pending();
    const bool ready = !_verifying && box.loaded() && box.available();
    // Stands in for the rows when not ready. It must outlive the reference below, which is read
    // until the end of the method.
    const std::vector<json> none;
    const std::vector<json>& rows = ready ? box.items() : none;
    _model->setRows(rows, box.seenUntil());
    _markAll->setEnabled(ready && box.unread() >= 1 && !box.marking());
    _refresh->setEnabled(!busy);
    _progress->setVisible(busy);
    const auto& error = box.error();
    _error->setVisible(error.has_value());
    if (error && _error->text() != *error) {
        _error->setText(*error);
    }
    if (!rows.empty()) {
        _body->setCurrentWidget(_list);
    } else {
        QString text;
        // The order of the cases matters: while a check runs, a missing permission is not reported
        // yet, and the empty-list text needs a finished load. What remains is a list that could
        // not be loaded.
        if (busy) {
            text = t("Vérification des notifications…");
        } else if (!box.available()) {
            text = t("Autorisez les notifications dans la connexion Desktop de votre compte vendeur.");
        } else if (ready) {
            text = t("Aucune notification.");
        } else {
            text = t("Impossible de vérifier les notifications. Réessayez.");
        }
        if (_empty->text() != text) {
            _empty->setText(text);
        }
        _body->setCurrentWidget(_empty);
    }
    // Called on each ready rebuild; the method itself turns away repeats and hidden screens.
    if (ready) {
        acknowledgeAfterPaint();
    }
}

// Arms the marking of the list as it now stands, but sends nothing itself. It gives up while the
// inbox is loading or marking, when nothing is unread, or when there is no validator to name the
// list by.
void QvoNotificationsScreen::acknowledgeAfterPaint() {
    if (_closed || !_hub || _hub->disposed()) {
        return;
    }
    const QvoNotificationInbox& box = inbox();
    const auto validator = box.validator();
    if (_verifying || !box.loaded() || !box.available() || box.pending() || box.marking() || box.unread() == 0 ||
        !validator) {
        return;
    }
    // With session stamp 7 and validator abc the key is "7:abc". The stamp makes the same
    // validator count as new in another session.
    const std::string key = std::to_string(_hub->sessionStamp()) + ":" + *validator;
    // A list behind another page or in an inactive window has not been seen. As _acknowledged is
    // not set on this way out, a later paint can try again while it is empty.
    if (_acknowledged == key || !_hub->windowActive() || _services.pages == nullptr || !_services.pages->isTop(this)) {
        return;
    }
    // Both are set before update(). _paintFor makes the coming Paint event queue afterPaint;
    // _acknowledged keeps that paint and later ones from arming the same key again, which would
    // repaint without end.
    _acknowledged = key;
    _paintFor = key;
    update();
}

// Runs in a later turn than the paint, so each condition is checked again. If key is "7:abc" and
// the stamp has become 8, expected is "8:abc" and nothing is marked.
void QvoNotificationsScreen::afterPaint(std::string key, std::int64_t stamp, std::string validator) {
    if (_closed || !_hub || _hub->disposed()) {
        return;
    }
    const std::string expected = std::to_string(_hub->sessionStamp()) + ":" + validator;
    if (expected == key && stamp == _hub->sessionStamp() && _hub->windowActive() && _services.pages != nullptr &&
        _services.pages->isTop(this)) {
        (void)markFor(_hub, validator);
        return;
    }
    // Forgets the key so that a later paint can plan the marking again, but leaves a different key
    // alone, as that one was armed in the meantime.
    if (_acknowledged == key) {
        _acknowledged.reset();
    }
}

// Does nothing until the inbox is loaded, and nothing for a target without a section, for which
// sectionPage returns null.
void QvoNotificationsScreen::open(const json& notification) {
    if (_closed || !_hub || !inbox().loaded() || _services.pages == nullptr) {
        return;
    }
    QWidget* page = sectionPage(notification);
    if (page == nullptr) {
        return;
    }
    QPointer<QvoNotificationsScreen> self(this);
    // The list is checked again once the section page is gone, connected before the push so that
    // no closing is missed.
    connect(page, &QObject::destroyed, this, [self] {
        if (self && !self->_closed) {
            self->verify();
        }
    });
    _services.pages->push(page);
}

// Builds a page with its own title bar around a QvoWorkspace. The page has no parent yet; open
// passes it to the page stack. Null means the target is not in kSections, and then nothing has
// been created.
QWidget* QvoNotificationsScreen::sectionPage(const json& notification) {
    const std::string target = textMember(notification, "target");
    const auto title = sectionTitle(target);
    if (!title) {
        return nullptr;
    }
    std::optional<std::int64_t> order;
    const std::int64_t orderId = intMember(notification, "order_id");
    // {"target": "orders", "order_id": 42} opens order 42. With another target the id is ignored,
    // and an absent or non-integer id reads as 0 and is dropped.
    if (target == "orders" && orderId >= 1) {
        order = orderId;
    }
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("notification-section-page"));
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QWidget(page);
    auto* barRow = new QHBoxLayout(bar);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("notification-section-back"));
    back->setText(backArrow());
    back->setToolTip(t("Retour"));
    back->setAccessibleName(back->toolTip());
    barRow->addWidget(back);
    auto* heading = new QLabel(AppStrings::text(*title), bar);
    heading->setObjectName(QStringLiteral("notification-section-title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(corvelFont(20, QFont::Bold));
    barRow->addWidget(heading, 1);
    column->addWidget(bar);
    // The workspace emits sectionShown already in its constructor, before the connection below
    // exists. The heading therefore keeps the title from kSections at first: "Avis clients" for
    // reviews, which becomes "Commentaires" when that section is chosen again from the menu.
    QvoWorkspace* workspace = QvoWorkspace::forNotification(_controller, target, order, page);
    column->addWidget(workspace, 1);
    // The heading names what is shown: the section chosen next inside the page, or the marketplace on its menu.
    connect(workspace, &QvoWorkspace::sectionShown, heading, [heading, workspace] {
        const std::optional<std::string>& shown = workspace->section();
        const std::optional<QString> name = shown ? QvoWorkspace::sectionTitle(*shown) : std::nullopt;
        heading->setText(name ? AppStrings::text(*name) : AppStrings::text(QString::fromUtf8(TLR_TR("Solbury"))));
    });
    PageStack* pages = _services.pages;
    QPointer<QWidget> guard(page);
    // Pops only while this page is on top, so a repeated click cannot remove the page beneath it.
    connect(back, &QToolButton::clicked, page, [pages, guard] {
        if (guard && pages != nullptr && pages->top() == guard) {
            pages->pop();
        }
    });
    return page;
}

} // namespace tlr
