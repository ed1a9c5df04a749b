/*
 * Shows a bell with an unread badge and a stack of toast cards over the window, both driven by the
 * message hub. A change in the hub redraws the badge and removes toasts that are no longer
 * allowed, while an alert is checked, shown as a card and, unless it is a message, accompanied by
 * a sound. The button keeps the toasts newest first, each with its own timer, and hands the cards
 * to the layer, which sizes and stacks them. Cards are children of the layer, not of the button,
 * so the button has to remove them itself.
 */
#include "tellaro_app/workspace/messaging/qvo_notification_button.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/messaging/qvo_desktop_toast.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroFuture>
#include <QEvent>
#include <QLoggingCategory>
#include <QSoundEffect>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(lcBell, "tlr.ui")

const char* const kSound = "assets/sounds/qvo_notification.wav";

// Keeps one QSoundEffect and sets its source only when it differs, so repeated rings do not load
// the sound again.
class SoundEffectPlayer final : public SoundPlayer {
public:
    void play(const QString& resource, double volume) override {
        try {
            const QUrl source(QStringLiteral("qrc:/") + resource);
            if (_effect.source() != source) {
                _effect.setSource(source);
            }
            _effect.setVolume(static_cast<float>(volume));
            _effect.play();
        } catch (...) {
            // No audio device or no asset: the register stays silent.
        }
    }

private:
    QSoundEffect _effect;
};

// Runs detached from the button, so the card may expire during either wait and is held by a
// guarded pointer. If anything fails, the card keeps its fallback picture.
QCoro::Task<> loadAvatar(QPointer<QvoMessageHub> hub, QPointer<QvoDesktopToast> card, nlohmann::json contact) {
    if (!hub || !card) {
        co_return;
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await unowned(hub->avatar(std::move(contact)));
    } catch (...) {
        // The fallback stays.
    }
    if (!card || !bytes) {
        co_return;
    }
    // The bytes are decoded on a worker thread, which QImage permits, and the card is touched only
    // after a fresh test of its pointer.
    const QImage picture = co_await unowned(QtConcurrent::run(&QvoDesktopToast::avatarPicture, *bytes));
    if (card && !picture.isNull()) {
        card->setAvatar(picture);
    }
}

} // namespace

std::unique_ptr<SoundPlayer> makeSoundEffectPlayer() {
    return std::make_unique<SoundEffectPlayer>();
}

// ---- ToastLayer ----

ToastLayer::ToastLayer(QWidget* host) : QWidget(host), _host(host) {
    setObjectName(QStringLiteral("toast-layer"));
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    if (host != nullptr) {
        host->installEventFilter(this);
    }
    hide();
}

int ToastLayer::widthFor(int windowWidth) {
    // A window narrower than two margins gives 0, and place() then keeps the layer hidden.
    return std::clamp(windowWidth - 2 * kMargin, 0, kMaxWidth);
}

// Replaces the whole order. Cards left out are neither hidden nor deleted here; that is up to the
// caller.
void ToastLayer::setCards(const std::vector<QvoDesktopToast*>& cards) {
    _cards.assign(cards.begin(), cards.end());
    for (QvoDesktopToast* card : cards) {
        if (card->parentWidget() != this) {
            card->setParent(this);
        }
        // Needed after setParent, which hides a widget.
        card->show();
    }
    place();
}

// Works in two passes, because the layer needs its total height before the cards are placed. With
// heights 80 and 60 and a gap of, say, 8, the tops are 0 and 88, the layer is 148 high, and the
// cards end at 80 and 148.
void ToastLayer::place() {
    if (!_host) {
        return;
    }
    const int width = widthFor(_host->width());
    int y = 0;
    std::vector<std::pair<QvoDesktopToast*, int>> placed;
    for (const auto& card : _cards) {
        if (!card) {
            continue;
        }
        const int height = card->hasHeightForWidth() ? card->heightForWidth(width) : card->sizeHint().height();
        placed.emplace_back(card.data(), y);
        y += std::max(height, card->minimumSizeHint().height()) + kGap;
    }
    // The gap after the last card is taken off again; with no cards the result would be negative,
    // hence the floor of 0.
    const int height = std::max(0, y - kGap);
    // Right edge of the window whatever the direction: the corner of the toasts is fixed.
    setGeometry(_host->width() - kMargin - width, kMargin, width, height);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const int top = placed[i].second;
        const int bottom = i + 1 < placed.size() ? placed[i + 1].second - kGap : height;
        placed[i].first->placeAt(QRect(0, top, width, bottom - top));
    }
    // Hidden when empty, so that it does not lie over the window and catch its clicks.
    setVisible(!placed.empty() && width > 0);
    raise();
}

bool ToastLayer::eventFilter(QObject* watched, QEvent* event) {
    // When a resize event is delivered the host already has its new size, so place() can read it
    // directly.
    if (watched == _host.data() && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
        if (event->type() == QEvent::Resize) {
            place();
        } else {
            // A page pushed over the frame raises itself once added: the toasts go back on top after it.
            QPointer<ToastLayer> self(this);
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (self && self->isVisible()) {
                        self->raise();
                    }
                },
                Qt::QueuedConnection);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- QvoNotificationButton ----

QvoNotificationButton::QvoNotificationButton(QvoMessageHub& hub, QWidget* parent, Services services)
    : QToolButton(parent), _services(std::move(services)) {
    setObjectName(QStringLiteral("qvo-notifications-bell"));
    setAutoRaise(true);
    setFixedSize(40, 40);
    setIconSize(QSize(22, 22));
    setIcon(appIcon(AppIcon::bell, currentTheme().onSurface, 22));
    _badge = new QLabel(this);
    _badge->setObjectName(QStringLiteral("qvo-notifications-badge"));
    _badge->setTextFormat(Qt::PlainText);
    _badge->setAlignment(Qt::AlignCenter);
    // With a corner radius of 9, a minimum of 18 by 18 draws a single digit as a circle, and
    // longer text widens it.
    _badge->setMinimumSize(18, 18);
    _badge->setContentsMargins(4, 0, 4, 0);
    QFont font = _badge->font();
    font.setPixelSize(11);
    font.setBold(true);
    _badge->setFont(font);
    const CorvelTheme& theme = currentTheme();
    _badge->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:9px;}")
                              .arg(theme.error.name(), theme.surface.name()));
    // Clicks on the badge go through to the button beneath.
    _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    _badge->hide();
    connect(this, &QToolButton::clicked, this, [this] { Q_EMIT openNotificationsRequested(); });
    _hub = &hub;
    listen();
    rebuild();
}

QvoNotificationButton::~QvoNotificationButton() {
    // Qt would cut these connections only in the base destructor, when this class's members are
    // already gone, so they are cut first.
    if (_hub) {
        disconnect(_hub, nullptr, this, nullptr);
        disconnect(&_hub->controller(), nullptr, this, nullptr);
    }
    clearToasts();
    _player.reset();
}

void QvoNotificationButton::setHub(QvoMessageHub& hub) {
    // Setting the same hub again keeps the toasts on screen.
    if (_hub == &hub) {
        return;
    }
    if (_hub) {
        disconnect(_hub, nullptr, this, nullptr);
        disconnect(&_hub->controller(), nullptr, this, nullptr);
    }
    clearToasts();
    _hub = &hub;
    listen();
    rebuild();
}

void QvoNotificationButton::listen() {
    if (!_hub) {
        return;
    }
    connect(_hub, &QvoMessageHub::changed, this, [this] {
        rebuild();
        syncToasts();
    });
    // The capabilities and permissions are the controller's: the hub notifies only of its own changes.
    connect(&_hub->controller(), &StoreController::changed, this, &QvoNotificationButton::rebuild);
    connect(_hub, &QvoMessageHub::alert, this, &QvoNotificationButton::received);
}

// The badge is capped to stay narrow: 0 gives no text, 99 gives "99" and 100 gives "99+". The
// tooltip still states the exact number.
QString QvoNotificationButton::badgeText(std::int64_t unread) {
    if (unread <= 0) {
        return {};
    }
    return unread >= 100 ? QStringLiteral("99+") : QString::number(unread);
}

QString QvoNotificationButton::tooltipFor(std::int64_t unread) {
    if (unread <= 0) {
        return t("Notifications");
    }
    if (unread == 1) {
        return t("1 nouvelle notification");
    }
    return AppStrings::format("{0} nouvelles notifications", {QString::number(unread)});
}

void QvoNotificationButton::rebuild() {
    const bool shown = _hub && !_hub->disposed() && _hub->notifications().enabled();
    if (!shown) {
        setVisible(false);
        return;
    }
    const std::int64_t unread = _hub->notifications().unread();
    // The hub signals many kinds of change, so the texts are redone only when the number differs.
    if (unread != _shownUnread) {
        _shownUnread = unread;
        const QString tooltip = tooltipFor(unread);
        // Plain text: a tooltip that looks like markup would be drawn as rich text.
        setToolTip(tooltip.toHtmlEscaped());
        setAccessibleName(tooltip);
        _badge->setText(badgeText(unread));
        _badge->setVisible(unread > 0);
        _badge->adjustSize();
        // Placed after adjustSize because the position depends on the new width: a 26 pixel badge
        // on the 40 pixel button starts at 14.
        _badge->move(width() - _badge->width(), 0);
    }
    // Without a parent, making the button visible would open it as a window of its own.
    if (parentWidget() != nullptr) {
        setVisible(true);
    }
}

TimerService& QvoNotificationButton::timers() const {
    return _services.timers ? *_services.timers : *_hub->timers();
}

// An injected layer wins, otherwise the button's window is searched. With no layer found,
// showToast shows nothing.
ToastLayer* QvoNotificationButton::layer() const {
    if (_services.layer) {
        return _services.layer;
    }
    QWidget* top = window();
    return top != nullptr && top != this ? top->findChild<ToastLayer*>() : nullptr;
}

// Asked when an alert arrives, on each hub change and again on a click, so a toast from an earlier
// session can neither stay nor open anything. A message alert that names no area is refused.
bool QvoNotificationButton::allowed(const QvoDesktopAlert& alert) const {
    if (!_hub || _hub->disposed() || !_hub->canShow() || !_hub->windowActive() || alert.stamp != _hub->sessionStamp()) {
        return false;
    }
    if (!alert.message) {
        return _hub->notifications().available();
    }
    return alert.area && _hub->authorized(*alert.area) && _hub->available(*alert.area);
}

void QvoNotificationButton::received(const QvoDesktopAlert& alert) {
    // This runs as a slot, and exceptions must not travel through Qt's signal code, so they are
    // logged here.
    try {
        if (!allowed(alert)) {
            return;
        }
        showToast(alert);
        if (!alert.message) {
            ring();
        }
    } catch (const std::exception& e) {
        qCWarning(lcBell) << "an alert was not shown:" << e.what();
    }
}

void QvoNotificationButton::showToast(const QvoDesktopAlert& alert) {
    ToastLayer* target = layer();
    if (target == nullptr) {
        return;
    }
    // If the button now finds a different layer, the toasts on the old one are removed first, so
    // that one layer holds them all.
    if (_shownOn && _shownOn != target) {
        clearToasts();
    }
    _shownOn = target;
    auto entry = std::make_unique<Entry>();
    entry->alert = alert;
    auto* card = new QvoDesktopToast(alert, target);
    entry->card = card;
    QPointer<QvoNotificationButton> self(this);
    QPointer<QvoDesktopToast> guard(card);
    connect(card, &QvoDesktopToast::closeRequested, this, [this, card] { removeToast(card); });
    connect(card, &QvoDesktopToast::openRequested, this, [this, alert] { open(alert); });
    // The timer may fire after the button or the card is gone, so it holds guarded pointers to
    // both.
    entry->timer = timers().start(kToastLife, [self, guard] {
        if (self && guard) {
            self->removeToast(guard);
        }
    });
    if (alert.contact) {
        (void)loadAvatar(_hub, guard, *alert.contact);
    }
    _toasts.insert(_toasts.begin(), std::move(entry));
    // The newest card goes in front, so the one dropped from the back is the oldest. It is taken
    // out directly rather than through removeToast, which leaves a single relayout for the whole
    // change.
    while (_toasts.size() > static_cast<std::size_t>(kMaxToasts)) {
        auto oldest = std::move(_toasts.back());
        _toasts.pop_back();
        if (oldest->timer) {
            oldest->timer->cancel();
        }
        if (oldest->card) {
            oldest->card->hide();
            oldest->card->deleteLater();
        }
    }
    relayout();
    // Started after relayout, once the card has its place.
    card->startEntrance();
}

void QvoNotificationButton::relayout() {
    if (!_shownOn) {
        return;
    }
    std::vector<QvoDesktopToast*> cards;
    for (const auto& entry : _toasts) {
        if (entry->card) {
            cards.push_back(entry->card);
        }
    }
    _shownOn->setCards(cards);
}

void QvoNotificationButton::removeToast(QvoDesktopToast* card) {
    const auto found = std::find_if(_toasts.begin(), _toasts.end(),
                                    [card](const std::unique_ptr<Entry>& entry) { return entry->card == card; });
    // A click on close and the timer can both ask for the same card; the later request finds
    // nothing and ends here.
    if (found == _toasts.end()) {
        return;
    }
    if ((*found)->timer) {
        (*found)->timer->cancel();
    }
    if ((*found)->card) {
        (*found)->card->hide();
        // Possibly inside the card's own click handler: it goes once that returns.
        (*found)->card->deleteLater();
    }
    _toasts.erase(found);
    // The last removal goes through clearToasts, which also empties the layer and forgets it.
    if (_toasts.empty()) {
        clearToasts();
    } else {
        relayout();
    }
}

void QvoNotificationButton::clearToasts() {
    for (auto& entry : _toasts) {
        if (entry->timer) {
            entry->timer->cancel();
        }
        if (entry->card) {
            entry->card->hide();
            entry->card->deleteLater();
        }
    }
    _toasts.clear();
    if (_shownOn) {
        // An empty list makes the layer hide itself.
        _shownOn->setCards({});
    }
    _shownOn = nullptr;
}

void QvoNotificationButton::syncToasts() {
    // Collected first, because removeToast erases from _toasts and would upset a loop running over
    // it.
    std::vector<QPointer<QvoDesktopToast>> gone;
    for (const auto& entry : _toasts) {
        if (!allowed(entry->alert)) {
            gone.emplace_back(entry->card);
        }
    }
    for (const auto& card : gone) {
        removeToast(card);
    }
}

void QvoNotificationButton::ring() {
    try {
        // The player is created at the first ring and kept for later ones.
        if (!_player) {
            _player = _services.players ? _services.players() : makeSoundEffectPlayer();
        }
        if (_player) {
            _player->play(QString::fromLatin1(kSound), kVolume);
        }
    } catch (...) {
        // A sound that cannot play is not worth a message.
    }
}

void QvoNotificationButton::open(const QvoDesktopAlert& alert) {
    if (!allowed(alert)) {
        return;
    }
    const bool chat = alert.message;
    // The toasts go before the signal is sent, so whatever reacts to it finds none left on screen.
    clearToasts();
    if (chat) {
        Q_EMIT openMessagingRequested();
    } else {
        Q_EMIT openNotificationsRequested();
    }
}

// Newest first, leaving out entries whose card has already been deleted.
std::vector<QvoDesktopToast*> QvoNotificationButton::toasts() const {
    std::vector<QvoDesktopToast*> cards;
    for (const auto& entry : _toasts) {
        if (entry->card) {
            cards.push_back(entry->card);
        }
    }
    return cards;
}

int QvoNotificationButton::toastTimersPending() const {
    int count = 0;
    for (const auto& entry : _toasts) {
        if (entry->timer && entry->timer->pending()) {
            ++count;
        }
    }
    return count;
}

} // namespace tlr
