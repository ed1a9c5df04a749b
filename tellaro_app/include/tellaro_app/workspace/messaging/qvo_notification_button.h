#pragma once

#include "tlr_workspace/qvo_message_hub.h"
#include "tlr_workspace/timer_service.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tlr {

class QvoDesktopToast;

// Plays an application sound. The register's own player is a QSoundEffect over the resource; tests give a
// recording one. A failure to play is never reported.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // `resource`: a path inside the bundle ("assets/sounds/…"); `volume` 0 to 1.
    virtual void play(const QString& resource, double volume) = 0;
};
using SoundPlayerFactory = std::function<std::unique_ptr<SoundPlayer>()>;
// The QSoundEffect player.
std::unique_ptr<SoundPlayer> makeSoundEffectPlayer();

// The floating layer of the desktop toasts: a transparent child of the window's frame, kept raised in the
// top right corner (16 px from the top and the right edge), as wide as the window allows up to 352 px and
// only as tall as its cards, so that everything beside them stays reachable.
class ToastLayer : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaxWidth = 352;
    static constexpr int kMargin = 16;
    static constexpr int kGap = 10;

    explicit ToastLayer(QWidget* host);
    // The layer's width in a window of that width.
    static int widthFor(int windowWidth);
    // Lays the cards out in this order, newest first; the layer shows only while it holds cards.
    void setCards(const std::vector<QvoDesktopToast*>& cards);
    void place();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _host;
    std::vector<QPointer<QvoDesktopToast>> _cards;
};

// The notification bell of the shell's header: the unread count of the marketplace notifications, the way to
// the notifications screen, and the one listener of the hub's alerts, which it shows as desktop toasts (at
// most three, newest on top, each for 6 s) and, for a notification, rings.
class QvoNotificationButton : public QToolButton {
    Q_OBJECT

public:
    static constexpr int kMaxToasts = 3;
    static constexpr double kVolume = 0.6;
    static constexpr auto kToastLife = std::chrono::seconds(6);

    struct Services {
        // Where the toasts show; none: the bell looks for one in its window when an alert comes.
        QPointer<ToastLayer> layer;
        // Makes the sound player on the first ring (default: the QSoundEffect player).
        SoundPlayerFactory players;
        // Default: the hub's.
        std::shared_ptr<TimerService> timers;
    };

    explicit QvoNotificationButton(QvoMessageHub& hub, QWidget* parent = nullptr, Services services = {});
    ~QvoNotificationButton() override;

    void setHub(QvoMessageHub& hub);
    QvoMessageHub* hub() const { return _hub; }
    void setLayer(ToastLayer* layer) { _services.layer = layer; }
    QLabel* badge() const { return _badge; }
    static QString badgeText(std::int64_t unread);
    static QString tooltipFor(std::int64_t unread);

    // The toasts shown, newest first.
    std::vector<QvoDesktopToast*> toasts() const;
    int toastTimersPending() const;

Q_SIGNALS:
    // The bell or a notification toast: the notifications screen.
    void openNotificationsRequested();
    // A chat toast: the messaging screen.
    void openMessagingRequested();

private:
    struct Entry {
        QvoDesktopAlert alert;
        QPointer<QvoDesktopToast> card;
        std::unique_ptr<OneShotTimer> timer;
    };

    void rebuild();
    void listen();
    void received(const QvoDesktopAlert& alert);
    bool allowed(const QvoDesktopAlert& alert) const;
    void showToast(const QvoDesktopAlert& alert);
    void removeToast(QvoDesktopToast* card);
    void clearToasts();
    void syncToasts();
    void ring();
    void open(const QvoDesktopAlert& alert);
    ToastLayer* layer() const;
    void relayout();
    TimerService& timers() const;

    QPointer<QvoMessageHub> _hub;
    Services _services;
    std::unique_ptr<SoundPlayer> _player;
    std::vector<std::unique_ptr<Entry>> _toasts;
    QPointer<ToastLayer> _shownOn;
    QLabel* _badge = nullptr;
    std::int64_t _shownUnread = -1;
};

} // namespace tlr
