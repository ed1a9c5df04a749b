#pragma once

#include <QColor>
#include <QIcon>

#include <functional>

class QPainter;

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
    // The marketplace's sections, one picture each.
    box,
    cart,
    tag,
    storefront,
    clock,
    truck,
    mapPin,
    share,
    card,
    shield,
    award,
    people,
    star,
    calendar,
    crown,
    layers,
};

// The icon drawn in that colour, crisp at the given logical size on every screen scale.
QIcon appIcon(AppIcon icon, const QColor& color, int size = 20);

// The line glyph of a menu page (0 to 18, as the menu numbers them) drawn on a 22 × 22 grid in that colour:
// the menu's entries and every tile leading to a page show the same picture.
void drawPageGlyph(QPainter& painter, int page, const QColor& color);
QIcon pageIcon(int page, const QColor& color, int size = 22);

// An icon of that logical size that `draw` paints on the page glyphs' 22 × 22 grid, crisp on a screen of scale 2;
// for the shell's own glyphs (the pin, the spinner), drawn like the pages'.
QIcon gridIcon(int size, const std::function<void(QPainter&)>& draw);

} // namespace tlr
