#pragma once

#include <QColor>
#include <QIcon>

namespace tlr {

// The small line icons the shell draws itself, so that no icon font or theme of the system is needed.
enum class AppIcon {
    globe,
    moon,
    sun,
    padlock,
    localNetwork,
    wifiOff,
    link,
    ethernet,
    help,
    eye,
    eyeOff,
    restore,
    message,
    update,
    inbox,
    image,
    brokenImage,
    close,
    qrCode,
    edit,
    person,
    phone,
    personSearch,
    check,
    wallet,
    search,
    info,
    receipt,
    bell,
    bellRinging,
    chevron,
};

// The icon drawn in that colour, crisp at the given logical size on every screen scale.
QIcon appIcon(AppIcon icon, const QColor& color, int size = 20);

} // namespace tlr
