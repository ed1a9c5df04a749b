/*
 * Draws the application's icons as vector strokes, so no image files are needed. appIcon renders a
 * symbol at three pixel densities; for each one, render prepares a transparent pixmap and a scaled
 * painter, and drawIcon adds the strokes in grid units. Colour and size come from the caller, and
 * drawIcon relies on the pen and scale that render has set.
 */
#include "tellaro_app/widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace tlr {

namespace {

// Every icon is drawn on a 24 × 24 grid with a 2-unit stroke.
void drawIcon(QPainter& p, AppIcon icon) {
    // There is no default branch: a value without a case draws nothing and its icon stays
    // transparent.
    switch (icon) {
    case AppIcon::globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case AppIcon::moon: {
        QPainterPath moon;
        moon.addEllipse(QPointF(12, 12), 8, 8);
        QPainterPath bite;
        bite.addEllipse(QPointF(16, 8), 7, 7);
        // The bite, centred up and to the right, is cut out of the disc, which leaves a crescent
        // open to the upper right.
        p.drawPath(moon.subtracted(bite));
        break;
    }
    case AppIcon::sun:
        p.drawEllipse(QPointF(12, 12), 4, 4);
        for (int i = 0; i < 8; ++i) {
            // Eight rays, 45 degrees apart, run from radius 7 to radius 10, clear of the disc of
            // radius 4. As y grows downwards, i = 2 gives the lower ray, from (12, 19) to (12,
            // 22).
            const double a = i * M_PI / 4;
            p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                       QPointF(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)));
        }
        break;
    case AppIcon::padlock:
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // The upper half of an ellipse whose middle is at y = 10. It ends at (16, 10) and (8, 10),
        // where the two short lines carry the shackle down to the body at y = 11.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 11));
        p.drawLine(QPointF(16, 10), QPointF(16, 11));
        break;
    case AppIcon::localNetwork:
        p.drawRect(QRectF(9, 3, 6, 5));
        p.drawRect(QRectF(3, 16, 6, 5));
        p.drawRect(QRectF(15, 16, 6, 5));
        p.drawLine(QPointF(12, 8), QPointF(12, 12));
        p.drawLine(QPointF(6, 12), QPointF(18, 12));
        p.drawLine(QPointF(6, 12), QPointF(6, 16));
        p.drawLine(QPointF(18, 12), QPointF(18, 16));
        break;
    case AppIcon::wifiOff:
        // Both arcs share the centre (12, 16), with radii 10 and 6, and cover the top quarter from
        // 45 to 135 degrees.
        p.drawArc(QRectF(2, 6, 20, 20), 45 * 16, 90 * 16);
        p.drawArc(QRectF(6, 10, 12, 12), 45 * 16, 90 * 16);
        p.drawEllipse(QPointF(12, 19), 1, 1);
        p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case AppIcon::link:
        p.drawRoundedRect(QRectF(2, 9, 10, 6), 3, 3);
        p.drawRoundedRect(QRectF(12, 9, 10, 6), 3, 3);
        p.drawLine(QPointF(8, 12), QPointF(16, 12));
        break;
    case AppIcon::ethernet:
        p.drawRect(QRectF(5, 6, 14, 12));
        p.drawLine(QPointF(9, 18), QPointF(9, 21));
        p.drawLine(QPointF(15, 18), QPointF(15, 21));
        p.drawLine(QPointF(9, 10), QPointF(9, 13));
        p.drawLine(QPointF(12, 10), QPointF(12, 13));
        p.drawLine(QPointF(15, 10), QPointF(15, 13));
        break;
    case AppIcon::help:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        // Starts at the bottom of the circle, (12, 12), and runs counter-clockwise over the right
        // side and the top to the left. The stem below begins at that same point.
        p.drawArc(QRectF(9, 6, 6, 6), -90 * 16, 270 * 16);
        p.drawLine(QPointF(12, 12), QPointF(12, 14));
        // With the round pen cap a single point appears as a dot as wide as the stroke; the other
        // drawPoint calls rely on this too.
        p.drawPoint(QPointF(12, 17));
        break;
    case AppIcon::eye:
    case AppIcon::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2, 12);
        // A quadratic curve reaches only halfway to its control point: with ends at y = 12 and the
        // control at y = 2, the lid peaks at y = 7. The lower lid mirrors it at y = 17, leaving
        // room for the pupil of radius 3.
        eye.quadTo(12, 2, 22, 12);
        eye.quadTo(12, 22, 2, 12);
        p.drawPath(eye);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        if (icon == AppIcon::eyeOff) {
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        }
        break;
    }
    case AppIcon::restore:
        // Covers three quarters of the circle from its top, (12, 4), round the left side, and
        // leaves the upper right open. The arrowhead's tip sits at that starting point.
        p.drawArc(QRectF(4, 4, 16, 16), 90 * 16, 270 * 16);
        p.drawLine(QPointF(12, 4), QPointF(9, 1));
        p.drawLine(QPointF(12, 4), QPointF(9, 7));
        p.drawLine(QPointF(12, 8), QPointF(12, 12));
        p.drawLine(QPointF(12, 12), QPointF(15, 14));
        break;
    case AppIcon::message:
        p.drawRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
        p.drawLine(QPointF(8, 17), QPointF(6, 21));
        break;
    case AppIcon::update:
        p.drawLine(QPointF(12, 3), QPointF(12, 15));
        p.drawLine(QPointF(7, 10), QPointF(12, 15));
        p.drawLine(QPointF(17, 10), QPointF(12, 15));
        p.drawLine(QPointF(4, 20), QPointF(20, 20));
        break;
    case AppIcon::inbox:
        p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
        p.drawLine(QPointF(3, 13), QPointF(8, 13));
        p.drawLine(QPointF(16, 13), QPointF(21, 13));
        // The lower half of an ellipse with its middle at y = 13, so it joins the two shelf lines
        // at (8, 13) and (16, 13).
        p.drawArc(QRectF(8, 10, 8, 6), 180 * 16, 180 * 16);
        break;
    case AppIcon::image:
    case AppIcon::brokenImage: {
        // A framed picture with a sun and a hill; the broken one is split by a zigzag tear.
        p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        p.drawEllipse(QPointF(9, 9), 1.5, 1.5);
        QPainterPath hill;
        hill.moveTo(3, 18);
        hill.lineTo(9, 13);
        hill.lineTo(13, 16);
        hill.lineTo(16, 12);
        hill.lineTo(21, 17);
        p.drawPath(hill);
        if (icon == AppIcon::brokenImage) {
            QPainterPath tear;
            // Begins and ends one unit outside the frame, which spans y = 4 to 20, so the tear
            // crosses both edges.
            tear.moveTo(13, 3);
            tear.lineTo(11, 8);
            tear.lineTo(14, 12);
            tear.lineTo(11, 16);
            tear.lineTo(13, 21);
            p.drawPath(tear);
        }
        break;
    }
    case AppIcon::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case AppIcon::qrCode:
        // Three finder squares and a few modules.
        p.drawRect(QRectF(3, 3, 7, 7));
        p.drawRect(QRectF(14, 3, 7, 7));
        p.drawRect(QRectF(3, 14, 7, 7));
        // Each dot is the centre of its 7-unit square, for example 3 + 3.5 = 6.5.
        p.drawPoint(QPointF(6.5, 6.5));
        p.drawPoint(QPointF(17.5, 6.5));
        p.drawPoint(QPointF(6.5, 17.5));
        p.drawLine(QPointF(14, 14), QPointF(14, 17));
        p.drawLine(QPointF(17, 17), QPointF(21, 17));
        p.drawLine(QPointF(18, 21), QPointF(21, 21));
        break;
    case AppIcon::edit: {
        // A pencil over a baseline.
        QPainterPath pencil;
        pencil.moveTo(5, 19);
        pencil.lineTo(6, 15);
        pencil.lineTo(16, 5);
        pencil.lineTo(19, 8);
        pencil.lineTo(9, 18);
        pencil.closeSubpath();
        p.drawPath(pencil);
        p.drawLine(QPointF(14, 7), QPointF(17, 10));
        p.drawLine(QPointF(12, 21), QPointF(20, 21));
        break;
    }
    case AppIcon::person:
        p.drawEllipse(QPointF(12, 8), 4, 4);
        // Only the upper half of the ellipse is drawn: shoulders from (20, 21) over the top at y =
        // 14 to (4, 21).
        p.drawArc(QRectF(4, 14, 16, 14), 0, 180 * 16);
        break;
    case AppIcon::phone:
        p.drawRoundedRect(QRectF(7, 2, 10, 20), 2, 2);
        p.drawLine(QPointF(11, 18), QPointF(13, 18));
        break;
    case AppIcon::personSearch:
        p.drawEllipse(QPointF(9, 8), 4, 4);
        p.drawArc(QRectF(2, 14, 14, 12), 0, 180 * 16);
        p.drawEllipse(QPointF(17, 15), 3, 3);
        // The lens has centre (17, 15) and radius 3, so its edge on the diagonal lies about 2.1
        // further each way; the handle starts just there.
        p.drawLine(QPointF(19.2, 17.2), QPointF(22, 20));
        break;
    case AppIcon::check:
        p.drawLine(QPointF(4, 12.5), QPointF(9.5, 18));
        p.drawLine(QPointF(9.5, 18), QPointF(20, 6.5));
        break;
    case AppIcon::wallet:
        p.drawRoundedRect(QRectF(3, 6, 18, 13), 2, 2);
        p.drawRect(QRectF(14, 10.5, 7, 4));
        p.drawLine(QPointF(5, 6), QPointF(16, 3));
        break;
    case AppIcon::search:
        p.drawEllipse(QPointF(10, 10), 6, 6);
        p.drawLine(QPointF(14.5, 14.5), QPointF(20.5, 20.5));
        break;
    case AppIcon::info:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
        p.drawPoint(QPointF(12, 7.5));
        break;
    case AppIcon::receipt:
        p.drawLine(QPointF(5, 3), QPointF(5, 21));
        p.drawLine(QPointF(19, 3), QPointF(19, 21));
        p.drawLine(QPointF(5, 3), QPointF(19, 3));
        p.drawLine(QPointF(5, 21), QPointF(8.5, 19));
        p.drawLine(QPointF(8.5, 19), QPointF(12, 21));
        p.drawLine(QPointF(12, 21), QPointF(15.5, 19));
        p.drawLine(QPointF(15.5, 19), QPointF(19, 21));
        p.drawLine(QPointF(8, 8), QPointF(16, 8));
        p.drawLine(QPointF(8, 12), QPointF(16, 12));
        p.drawLine(QPointF(8, 16), QPointF(13, 16));
        break;
    case AppIcon::bell:
    case AppIcon::bellRinging: {
        // A bell over its clapper; the ringing one with two waves at its sides.
        QPainterPath bell;
        bell.moveTo(5, 17);
        bell.lineTo(6.5, 15);
        bell.lineTo(6.5, 10.5);
        // Two mirrored curves form the dome, meeting at the top (12, 5), where the short stem
        // ends.
        bell.cubicTo(6.5, 7, 9, 5, 12, 5);
        bell.cubicTo(15, 5, 17.5, 7, 17.5, 10.5);
        bell.lineTo(17.5, 15);
        bell.lineTo(19, 17);
        bell.closeSubpath();
        p.drawPath(bell);
        p.drawLine(QPointF(12, 3), QPointF(12, 5));
        p.drawArc(QRectF(10, 17.5, 4, 3), 180 * 16, 180 * 16);
        if (icon == AppIcon::bellRinging) {
            // The left wave runs from 120 to 240 degrees and bulges left; the right one runs from
            // -60 to 60 degrees and bulges right, so both curve away from the bell.
            p.drawArc(QRectF(1, 6, 5, 8), 120 * 16, 120 * 16);
            p.drawArc(QRectF(18, 6, 5, 8), -60 * 16, 120 * 16);
        }
        break;
    }
    case AppIcon::chevron:
        // Points to the trailing side; a right-to-left painter mirrors it with the layout.
        p.drawLine(QPointF(9, 6), QPointF(15, 12));
        p.drawLine(QPointF(15, 12), QPointF(9, 18));
        break;
    }
}

QPixmap render(AppIcon icon, const QColor& color, int pixels) {
    QPixmap pixmap(pixels, pixels);
    // A new pixmap's content is undefined until it is filled, and the background has to stay
    // see-through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit grid to the requested pixels, pen included: at 48 pixels one unit is 2
    // pixels and the 2-unit stroke is 4 wide.
    p.scale(pixels / 24.0, pixels / 24.0);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    drawIcon(p, icon);
    return pixmap;
}

} // namespace

// For a size of 20 this renders 20, 40 and 60 pixels, drawn anew each time instead of enlarged, so
// strokes stay sharp on dense screens.
QIcon appIcon(AppIcon icon, const QColor& color, int size) {
    QIcon result;
    for (int scale = 1; scale <= 3; ++scale) {
        QPixmap pixmap = render(icon, color, size * scale);
        // The ratio tells Qt that the 40-pixel pixmap still stands for 20 logical pixels. Without
        // it the larger ones would count as bigger icons.
        pixmap.setDevicePixelRatio(scale);
        result.addPixmap(pixmap);
    }
    return result;
}

} // namespace tlr
