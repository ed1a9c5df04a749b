#include "tellaro_app/shell/floating_tools.h"

#include "tellaro_app/base/network/update_widgets.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include <QLabel>

namespace tlr {

namespace {

void makeRound(QToolButton* button, AppIcon icon) {
    button->setProperty("tlrRound", true);
    button->setFixedSize(44, 44);
    button->setIconSize(QSize(20, 20));
    button->setIcon(appIcon(icon, currentTheme().onSurface));
}

} // namespace

QvoMessagingButton::QvoMessagingButton(StoreController& controller, QvoMessageHub& hub, QWidget* parent,
                                       AppLifecycle* lifecycle)
    : QToolButton(parent), _controller(controller) {
    setObjectName(QStringLiteral("qvo-floating-messaging"));
    makeRound(this, AppIcon::message);
    setToolTip(t("Messagerie"));
    setAccessibleName(toolTip());
    _badge = new _UnreadBadge(this);
    _badge->setObjectName(QStringLiteral("qvo-messaging-badge"));
    _staleMark = new QLabel(this);
    _staleMark->setObjectName(QStringLiteral("qvo-messaging-stale"));
    _staleMark->setPixmap(appIcon(AppIcon::wifiOff, currentTheme().error, 16).pixmap(16, 16));
    _staleMark->setFixedSize(16, 16);
    _staleMark->setToolTip(t("Messagerie : connexion à vérifier"));
    _staleMark->hide();
    _lifecycle = lifecycle != nullptr ? lifecycle : new AppLifecycle(true, this);
    connect(_lifecycle, &AppLifecycle::stateChanged, this, &QvoMessagingButton::lifecycleChanged);
    connect(this, &QToolButton::clicked, this, [this] { Q_EMIT openRequested(); });
    // The session and the permissions are the controller's: the hub notifies only of its own changes.
    connect(&controller, &StoreController::changed, this, &QvoMessagingButton::rebuild);
    setHub(hub);
}

void QvoMessagingButton::setHub(QvoMessageHub& hub) {
    if (_hub == &hub) {
        return;
    }
    if (_hub) {
        disconnect(_hub, nullptr, this, nullptr);
    }
    _hub = &hub;
    connect(&hub, &QvoMessageHub::changed, this, &QvoMessagingButton::rebuild);
    // The hub hears the window's state from the start, not only at its next change.
    _hub->setWindowActive(_lifecycle->active());
    rebuild();
}

void QvoMessagingButton::lifecycleChanged(Qt::ApplicationState state) {
    // Reported even while the button is hidden: the hub polls only while the window is in front.
    if (_hub) {
        _hub->setWindowActive(state == Qt::ApplicationActive);
    }
}

void QvoMessagingButton::rebuild() {
    const bool shown = _hub && _hub->canShow();
    if (_hub) {
        const std::int64_t unread = _hub->unread("client") + _hub->unread("delivery");
        _badge->setCount(unread > 0 ? _hub->total() : 0);
        _badge->adjustSize();
        _badge->move(width() - _badge->width(), 0);
        _staleMark->setVisible(_hub->stale());
        _staleMark->move(0, height() - _staleMark->height());
    }
    if (parentWidget() == nullptr) {
        // Not placed yet: showing it now would open it as a window of its own, which takes the activation
        // (and so the keyboard) from the register's window. The layout it joins shows it.
        if (!shown) {
            hide();
        }
        return;
    }
    setVisible(shown);
}

UpdateButton::UpdateButton(StoreController& controller, QWidget* parent)
    : QToolButton(parent), _controller(controller) {
    setObjectName(QStringLiteral("update-button"));
    makeRound(this, AppIcon::update);
    setToolTip(t("Mises à jour"));
    setAccessibleName(toolTip());
    _badge = new QLabel(QStringLiteral("1"), this);
    _badge->setObjectName(QStringLiteral("update-badge"));
    _badge->setTextFormat(Qt::PlainText);
    _badge->setAlignment(Qt::AlignCenter);
    _badge->setFixedSize(16, 16);
    _badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; font-size: 10px; "
                                         "font-weight: bold; }")
                              .arg(currentTheme().error.name(), currentTheme().onPrimary.name()));
    _badge->move(width() - _badge->width(), 0);
    _badge->hide();
    connect(this, &QToolButton::clicked, this, [this] { UpdateDialog::openFor(_controller, window()); });
    connect(&_controller.updates(), &DesktopUpdates::changed, this, &UpdateButton::rebuild);
    rebuild();
}

void UpdateButton::rebuild() {
    const bool badged = _controller.updates().available().has_value();
    if (_badge->isHidden() == badged) {
        _badge->setVisible(badged);
    }
}

} // namespace tlr
