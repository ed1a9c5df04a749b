/*
 * Paints the app's line icons from vector strokes at run time, in the colour and size the caller
 * asks for. There are two separate families. appIcon calls render, which scales a painter to a
 * 24-unit grid and sets the pen before drawIcon picks the shape. pageIcon calls gridIcon, which
 * scales a painter to a 22-unit grid and hands it to drawPageGlyph, and that sets its own pen.
 * Nothing is cached or shared between calls, so a caller that paints often should keep the QIcon
 * it gets.
 */
#include "tellaro_app/base/widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace tlr {

namespace {

// Every icon is drawn on a 24 × 24 grid with a 2-unit stroke.
void drawIcon(QPainter& p, AppIcon icon) {
    // Relies on render for the scale, the pen and the empty brush, so the shapes come out as
    // outlines. There is no default case: a value without a case of its own draws nothing and
    // yields a fully transparent icon. Arc angles are in sixteenths of a degree, hence the * 16; 0
    // is at three o'clock and positive sweeps run counter-clockwise.
    switch (icon) {
    case AppIcon::globe:
        // The radius of 9 spans 3 to 21, and half the stroke adds one unit on each side, so the
        // ink stays within 2 to 22 of the 24 units.
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case AppIcon::moon: {
        QPainterPath moon;
        moon.addEllipse(QPointF(12, 12), 8, 8);
        QPainterPath bite;
        bite.addEllipse(QPointF(16, 8), 7, 7);
        // Subtracting first leaves one closed crescent outline. Drawing the two circles would show
        // both of them whole, since there is no fill to hide the overlap.
        p.drawPath(moon.subtracted(bite));
        break;
    }
    case AppIcon::sun:
        p.drawEllipse(QPointF(12, 12), 4, 4);
        for (int i = 0; i < 8; ++i) {
            // Eight rays, 45 degrees apart, run from radius 7 to 10. For i = 2 the angle is 90
            // degrees, and as y grows downwards that ray goes from (12, 19) to (12, 22).
            const double a = i * M_PI / 4;
            p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                       QPointF(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)));
        }
        break;
    case AppIcon::padlock:
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // The full ellipse would span y 4 to 16; only its upper half is drawn, from (16, 10) over
        // the top to (8, 10). The two short lines below carry those ends down to the body at y =
        // 11.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 11));
        p.drawLine(QPointF(16, 10), QPointF(16, 11));
        break;
    case AppIcon::localNetwork:
        p.drawRect(QRectF(9, 3, 6, 5));
        p.drawRect(QRectF(3, 16, 6, 5));
        p.drawRect(QRectF(15, 16, 6, 5));
        // The trunk leaves the upper box at its lower edge (3 + 5 = 8) and meets the crossbar at y
        // = 12. The drops at x = 6 and 18 are the middles of the lower boxes, so moving a box
        // means moving its line too.
        p.drawLine(QPointF(12, 8), QPointF(12, 12));
        p.drawLine(QPointF(6, 12), QPointF(18, 12));
        p.drawLine(QPointF(6, 12), QPointF(6, 16));
        p.drawLine(QPointF(18, 12), QPointF(18, 16));
        break;
    case AppIcon::wifiOff:
        // Both arcs share the centre (12, 16), with radii 10 and 6, and cover the 90 degrees from
        // 45 to 135, which is the quarter facing up.
        p.drawArc(QRectF(2, 6, 20, 20), 45 * 16, 90 * 16);
        p.drawArc(QRectF(6, 10, 12, 12), 45 * 16, 90 * 16);
        p.drawEllipse(QPointF(12, 19), 1, 1);
        p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case AppIcon::link:
        p.drawRoundedRect(QRectF(2, 9, 10, 6), 3, 3);
        p.drawRoundedRect(QRectF(12, 9, 10, 6), 3, 3);
        // The two links only touch at x = 12; this bar overlaps both of them and ties them
        // together.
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
        // The sweep starts at the bottom of the circle, (12, 12), and goes 270 degrees by the
        // right and the top to the left side, (9, 9). That leaves the lower left open, and the
        // stem continues from the starting point.
        p.drawArc(QRectF(9, 6, 6, 6), -90 * 16, 270 * 16);
        p.drawLine(QPointF(12, 12), QPointF(12, 14));
        // A point takes the width and the round cap of the pen, so it shows as a dot two units
        // across.
        p.drawPoint(QPointF(12, 17));
        break;
    case AppIcon::eye:
    case AppIcon::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2, 12);
        // A quadratic curve reaches only halfway to its control point: with ends at y = 12 and the
        // control at y = 2 the lid peaks at y = 7. The lower lid mirrors it down to y = 17, which
        // leaves room for the pupil between 9 and 15.
        eye.quadTo(12, 2, 22, 12);
        eye.quadTo(12, 22, 2, 12);
        p.drawPath(eye);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        // The crossed-out eye is the same drawing plus one diagonal, so the two stay aligned when
        // a control toggles between them.
        if (icon == AppIcon::eyeOff) {
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        }
        break;
    }
    case AppIcon::restore:
        // Runs from the top (12, 4) counter-clockwise to the right side (20, 12), leaving the
        // upper right quarter open. The arrowhead has its tip at the top end and points right, so
        // the whole reads as a clockwise arrow; the last two lines are clock hands.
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
        // Both barbs end at (12, 15), the lower end of the shaft, which makes the arrow point down
        // at the line under it.
        p.drawLine(QPointF(7, 10), QPointF(12, 15));
        p.drawLine(QPointF(17, 10), QPointF(12, 15));
        p.drawLine(QPointF(4, 20), QPointF(20, 20));
        break;
    case AppIcon::inbox:
        p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
        p.drawLine(QPointF(3, 13), QPointF(8, 13));
        p.drawLine(QPointF(16, 13), QPointF(21, 13));
        // The lower half of an ellipse centred on (12, 13). Its ends, x = 8 and x = 16, are where
        // the two shelf lines stop, so the three pieces form one continuous edge.
        p.drawArc(QRectF(8, 10, 8, 6), 180 * 16, 180 * 16);
        break;
    case AppIcon::image:
    case AppIcon::brokenImage: {
        // A framed picture with a sun and a hill; the broken one is split by a zigzag tear.
        p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        p.drawEllipse(QPointF(9, 9), 1.5, 1.5);
        QPainterPath hill;
        // The hill starts and ends on the frame's sides, x = 3 and x = 21, so it needs no closing
        // line.
        hill.moveTo(3, 18);
        hill.lineTo(9, 13);
        hill.lineTo(13, 16);
        hill.lineTo(16, 12);
        hill.lineTo(21, 17);
        p.drawPath(hill);
        if (icon == AppIcon::brokenImage) {
            QPainterPath tear;
            // The tear starts at y = 3 and ends at y = 21, one unit beyond the frame's edges at 4
            // and 20, so it visibly cuts through both.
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
        // Each dot sits in the middle of its 7-unit square: 3 + 3.5 = 6.5 and 14 + 3.5 = 17.5.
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
        // Closing the path joins (9, 18) to the tip at (5, 19) with a proper line join.
        pencil.closeSubpath();
        p.drawPath(pencil);
        // Parallel to the blunt end from (16, 5) to (19, 8) and two units further down the shaft,
        // which sets the end piece off.
        p.drawLine(QPointF(14, 7), QPointF(17, 10));
        p.drawLine(QPointF(12, 21), QPointF(20, 21));
        break;
    }
    case AppIcon::person:
        p.drawEllipse(QPointF(12, 8), 4, 4);
        // The ellipse would reach down to y = 28, outside the grid. Only its upper half is used,
        // from (20, 21) over y = 14 to (4, 21), as the shoulders.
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
        // The handle begins just outside the lens: on the diagonal, a radius of 3 around (17, 15)
        // ends near (19.1, 17.1).
        p.drawLine(QPointF(19.2, 17.2), QPointF(22, 20));
        break;
    case AppIcon::check:
        p.drawLine(QPointF(4, 12.5), QPointF(9.5, 18));
        p.drawLine(QPointF(9.5, 18), QPointF(20, 6.5));
        break;
    case AppIcon::wallet:
        p.drawRoundedRect(QRectF(3, 6, 18, 13), 2, 2);
        // 14 + 7 = 21, so the clasp's right side lies on the right edge of the body.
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
        // The lower edge zigzags between y = 21 and y = 19 in four steps of 3.5 units, which cover
        // the width from 5 to 19 exactly.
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
        // The two curves mirror each other about x = 12: matching x values add up to 24, as 6.5
        // and 17.5 or 9 and 15 do. Change both together or the bell turns lopsided.
        bell.cubicTo(6.5, 7, 9, 5, 12, 5);
        bell.cubicTo(15, 5, 17.5, 7, 17.5, 10.5);
        bell.lineTo(17.5, 15);
        bell.lineTo(19, 17);
        bell.closeSubpath();
        p.drawPath(bell);
        p.drawLine(QPointF(12, 3), QPointF(12, 5));
        p.drawArc(QRectF(10, 17.5, 4, 3), 180 * 16, 180 * 16);
        if (icon == AppIcon::bellRinging) {
            // The left wave covers 120 to 240 degrees and the right one -60 to 60, so each bulges
            // away from the bell.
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
    case AppIcon::box: {
        QPainterPath box;
        box.moveTo(12, 3);
        box.lineTo(20, 7);
        box.lineTo(20, 17);
        box.lineTo(12, 21);
        box.lineTo(4, 17);
        box.lineTo(4, 7);
        box.closeSubpath();
        p.drawPath(box);
        // The three inner edges meet at (12, 11), the near corner, which turns the flat hexagon
        // into a box seen from above.
        p.drawLine(QPointF(4, 7), QPointF(12, 11));
        p.drawLine(QPointF(20, 7), QPointF(12, 11));
        p.drawLine(QPointF(12, 11), QPointF(12, 21));
        break;
    }
    case AppIcon::cart: {
        QPainterPath cart;
        cart.moveTo(2, 4);
        cart.lineTo(5, 4);
        cart.lineTo(7.5, 15);
        cart.lineTo(18, 15);
        cart.lineTo(20.5, 7);
        cart.lineTo(6, 7);
        // The path stays open: its last point, (6, 7), already lies within the stroke of the
        // sloping side from (5, 4) to (7.5, 15).
        p.drawPath(cart);
        p.drawEllipse(QPointF(9, 19), 1.5, 1.5);
        p.drawEllipse(QPointF(17, 19), 1.5, 1.5);
        break;
    }
    case AppIcon::tag: {
        QPainterPath tag;
        tag.moveTo(3, 4);
        tag.lineTo(11, 4);
        tag.lineTo(21, 14);
        tag.lineTo(13, 22);
        tag.lineTo(3, 12);
        tag.closeSubpath();
        p.drawPath(tag);
        p.drawEllipse(QPointF(7.5, 8.5), 1.5, 1.5);
        break;
    }
    case AppIcon::storefront:
        p.drawLine(QPointF(3, 9), QPointF(5, 4));
        p.drawLine(QPointF(5, 4), QPointF(19, 4));
        p.drawLine(QPointF(19, 4), QPointF(21, 9));
        p.drawLine(QPointF(3, 9), QPointF(21, 9));
        // Three half circles, each 6 units wide, hang from y = 9 and fill the width from 3 to 21
        // without a gap. They reach down to y = 12, where the walls begin.
        p.drawArc(QRectF(3, 6, 6, 6), 180 * 16, 180 * 16);
        p.drawArc(QRectF(9, 6, 6, 6), 180 * 16, 180 * 16);
        p.drawArc(QRectF(15, 6, 6, 6), 180 * 16, 180 * 16);
        p.drawLine(QPointF(5, 12), QPointF(5, 20));
        p.drawLine(QPointF(19, 12), QPointF(19, 20));
        p.drawLine(QPointF(5, 20), QPointF(19, 20));
        p.drawRect(QRectF(10, 14, 4, 6));
        break;
    case AppIcon::clock:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 12), QPointF(12, 7));
        p.drawLine(QPointF(12, 12), QPointF(16, 14));
        break;
    case AppIcon::truck:
        p.drawRect(QRectF(2, 6, 12, 10));
        p.drawLine(QPointF(14, 9), QPointF(18, 9));
        p.drawLine(QPointF(18, 9), QPointF(21, 13));
        p.drawLine(QPointF(21, 13), QPointF(21, 16));
        p.drawLine(QPointF(14, 16), QPointF(21, 16));
        // The wheels have their centres at y = 18 and a radius of 2, so they touch the floor of
        // the truck at y = 16.
        p.drawEllipse(QPointF(6.5, 18), 2, 2);
        p.drawEllipse(QPointF(17, 18), 2, 2);
        break;
    case AppIcon::mapPin: {
        QPainterPath pin;
        pin.moveTo(12, 21);
        pin.cubicTo(QPointF(6, 14), QPointF(5, 11), QPointF(5, 9));
        // The arc begins at 180 degrees of its circle, which is (5, 9), the point where the curve
        // before it ended. With any other start arcTo would add a connecting line. The negative
        // sweep goes over the top to (19, 9), where the second curve takes over.
        pin.arcTo(QRectF(5, 2, 14, 14), 180, -180);
        pin.cubicTo(QPointF(19, 11), QPointF(18, 14), QPointF(12, 21));
        p.drawPath(pin);
        p.drawEllipse(QPointF(12, 9), 2.5, 2.5);
        break;
    }
    case AppIcon::share:
        p.drawEllipse(QPointF(18, 5), 2.5, 2.5);
        p.drawEllipse(QPointF(6, 12), 2.5, 2.5);
        p.drawEllipse(QPointF(18, 19), 2.5, 2.5);
        // The links stop at the rims: (8.2, 10.8) is about 2.5 from the centre (6, 12), the radius
        // of the circle. With no fill, lines drawn from centre to centre would show inside the
        // circles.
        p.drawLine(QPointF(8.2, 10.8), QPointF(15.8, 6.2));
        p.drawLine(QPointF(8.2, 13.2), QPointF(15.8, 17.8));
        break;
    case AppIcon::card:
        p.drawRoundedRect(QRectF(2, 5, 20, 14), 2, 2);
        p.drawLine(QPointF(2, 10), QPointF(22, 10));
        p.drawLine(QPointF(6, 15), QPointF(10, 15));
        break;
    case AppIcon::shield: {
        QPainterPath shield;
        shield.moveTo(12, 3);
        shield.lineTo(20, 6);
        shield.lineTo(20, 12);
        // The two curves mirror each other about x = 12 and meet in the point at (12, 22).
        shield.cubicTo(QPointF(20, 17), QPointF(16, 20), QPointF(12, 22));
        shield.cubicTo(QPointF(8, 20), QPointF(4, 17), QPointF(4, 12));
        shield.lineTo(4, 6);
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawLine(QPointF(8.5, 12), QPointF(11, 14.5));
        p.drawLine(QPointF(11, 14.5), QPointF(15.5, 9.5));
        break;
    }
    case AppIcon::award:
        p.drawEllipse(QPointF(12, 9), 6, 6);
        p.drawLine(QPointF(8.5, 14), QPointF(7, 22));
        p.drawLine(QPointF(7, 22), QPointF(12, 19.5));
        p.drawLine(QPointF(12, 19.5), QPointF(17, 22));
        p.drawLine(QPointF(17, 22), QPointF(15.5, 14));
        break;
    case AppIcon::people:
        p.drawEllipse(QPointF(9, 8), 3.5, 3.5);
        p.drawArc(QRectF(2, 14, 14, 12), 0, 180 * 16);
        p.drawEllipse(QPointF(17, 9), 2.5, 2.5);
        // The rear person's shoulder starts on the right and stops 10 degrees past the top, near x
        // = 17.3, so it does not run into the front person's shoulders, which end at x = 16.
        p.drawArc(QRectF(14, 14, 8, 9), 0, 100 * 16);
        break;
    case AppIcon::star: {
        QPainterPath star;
        for (int i = 0; i < 10; ++i) {
            // Ten corners, 36 degrees apart, start straight up and alternate between radius 9.5
            // for the tips and 4 for the notches. For i = 0 the corner is (12, 3), and for i = 1
            // it is about (14.4, 9.3).
            const double a = -M_PI / 2 + i * M_PI / 5;
            const double r = i % 2 == 0 ? 9.5 : 4;
            const QPointF point(12 + r * std::cos(a), 12.5 + r * std::sin(a));
            if (i == 0) {
                star.moveTo(point);
            } else {
                star.lineTo(point);
            }
        }
        star.closeSubpath();
        p.drawPath(star);
        break;
    }
    case AppIcon::calendar:
        p.drawRoundedRect(QRectF(3, 5, 18, 16), 2, 2);
        p.drawLine(QPointF(3, 10), QPointF(21, 10));
        p.drawLine(QPointF(8, 3), QPointF(8, 7));
        p.drawLine(QPointF(16, 3), QPointF(16, 7));
        p.drawPoint(QPointF(8, 14.5));
        p.drawPoint(QPointF(12, 14.5));
        p.drawPoint(QPointF(16, 14.5));
        break;
    case AppIcon::crown: {
        QPainterPath crown;
        crown.moveTo(3, 18);
        crown.lineTo(3, 7);
        crown.lineTo(8, 12);
        crown.lineTo(12, 5);
        crown.lineTo(16, 12);
        crown.lineTo(21, 7);
        crown.lineTo(21, 18);
        crown.closeSubpath();
        p.drawPath(crown);
        p.drawLine(QPointF(3, 21), QPointF(21, 21));
        break;
    }
    case AppIcon::layers: {
        QPainterPath top;
        top.moveTo(12, 3);
        top.lineTo(21, 8);
        top.lineTo(12, 13);
        top.lineTo(3, 8);
        top.closeSubpath();
        p.drawPath(top);
        // The lower layers show only their front edges, since the sheet above hides the rest. They
        // repeat the lower edges of the top sheet, shifted down by 4.5 and by 8.5 units.
        p.drawLine(QPointF(3, 12.5), QPointF(12, 17.5));
        p.drawLine(QPointF(12, 17.5), QPointF(21, 12.5));
        p.drawLine(QPointF(3, 16.5), QPointF(12, 21.5));
        p.drawLine(QPointF(12, 21.5), QPointF(21, 16.5));
        break;
    }
    }
}

// Draws one icon into a square pixmap of the given number of device pixels. The number must be
// above zero, as a pixmap without an area is null and cannot be painted on.
QPixmap render(AppIcon icon, const QColor& color, int pixels) {
    QPixmap pixmap(pixels, pixels);
    // A new pixmap has undefined content, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are grid units. With 48 pixels the factor is 2, and the 2-unit pen
    // becomes 4 pixels wide, so the stroke keeps its proportion at every size.
    p.scale(pixels / 24.0, pixels / 24.0);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    drawIcon(p, icon);
    return pixmap;
}

} // namespace

// Draws the icon anew for the screen ratios 1, 2 and 3 instead of enlarging one picture, so lines
// stay sharp. For size 20 that gives pixmaps of 20, 40 and 60 pixels.
QIcon appIcon(AppIcon icon, const QColor& color, int size) {
    QIcon result;
    for (int scale = 1; scale <= 3; ++scale) {
        QPixmap pixmap = render(icon, color, size * scale);
        // Without the ratio the 60-pixel pixmap would count as an icon of 60 logical pixels; with
        // it all three count as the requested size and QIcon can choose by screen.
        pixmap.setDevicePixelRatio(scale);
        result.addPixmap(pixmap);
    }
    return result;
}

// ---- The menu's page glyphs (on a 22 × 22 grid) ----

void drawPageGlyph(QPainter& p, int index, const QColor& color) {
    // The painter must already be scaled to the 22-unit grid, as gridIcon does. Pen and brush, and
    // for one glyph the font, are changed and not restored, so a caller that goes on painting has
    // to save and restore around the call. An unknown index draws nothing.
    QPen pen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (index) {
    case 0: { // house outline
        QPainterPath path;
        path.moveTo(3, 11);
        path.lineTo(11, 4);
        path.lineTo(19, 11);
        p.drawPath(path);
        p.drawRect(QRectF(6, 10, 10, 8));
        p.drawRect(QRectF(9.5, 13, 3, 5));
        break;
    }
    case 1: // point-of-sale terminal
        p.drawRoundedRect(QRectF(5, 3, 12, 16), 2, 2);
        p.drawRect(QRectF(7.5, 5.5, 7, 4));
        // Two rows of three keys, with dots at x = 8, 11 and 14 and y = 13 and 16.
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 3; ++c) {
                p.drawPoint(QPointF(8 + c * 3, 13 + r * 3));
            }
        }
        break;
    case 2: // document with pen
        p.drawRect(QRectF(4, 3, 10, 15));
        p.drawLine(QPointF(6.5, 7), QPointF(11.5, 7));
        p.drawLine(QPointF(6.5, 10), QPointF(11.5, 10));
        p.drawLine(QPointF(13, 19), QPointF(19, 10));
        break;
    case 3: // inventory box
        p.drawRect(QRectF(4, 8, 14, 10));
        p.drawLine(QPointF(3, 8), QPointF(19, 8));
        p.drawLine(QPointF(5, 4), QPointF(17, 4));
        p.drawLine(QPointF(5, 4), QPointF(3, 8));
        p.drawLine(QPointF(17, 4), QPointF(19, 8));
        p.drawLine(QPointF(9, 11.5), QPointF(13, 11.5));
        break;
    case 4:
    case 18: // long receipt
        p.drawRect(QRectF(6, 2.5, 10, 17));
        // Four text lines at y = 6, 9, 12 and 15.
        for (int i = 0; i < 4; ++i) {
            p.drawLine(QPointF(8.5, 6.0 + i * 3), QPointF(13.5, 6.0 + i * 3));
        }
        break;
    case 5: // wallet
        p.drawRoundedRect(QRectF(3, 6, 16, 12), 2, 2);
        p.drawRect(QRectF(13, 10, 6, 4));
        p.drawLine(QPointF(5, 6), QPointF(15, 3.5));
        break;
    case 6: // people
        p.drawEllipse(QPointF(8, 8), 2.6, 2.6);
        p.drawEllipse(QPointF(15, 8.5), 2.2, 2.2);
        p.drawArc(QRectF(3, 12, 10, 9), 0, 180 * 16);
        p.drawArc(QRectF(11, 12.5, 8, 8), 0, 180 * 16);
        break;
    case 7: // bar chart
        p.drawLine(QPointF(3, 19), QPointF(19, 19));
        // Top and height of every bar add up to 19, the baseline: 11 + 8, 6 + 13 and 13 + 6.
        p.drawRect(QRectF(5, 11, 3, 8));
        p.drawRect(QRectF(10, 6, 3, 13));
        p.drawRect(QRectF(15, 13, 3, 6));
        break;
    case 8: // storefront
        p.drawRect(QRectF(4, 10, 14, 9));
        p.drawLine(QPointF(3, 10), QPointF(19, 10));
        p.drawLine(QPointF(5, 4), QPointF(17, 4));
        p.drawLine(QPointF(5, 4), QPointF(3, 10));
        p.drawLine(QPointF(17, 4), QPointF(19, 10));
        p.drawRect(QRectF(9, 13, 4, 6));
        break;
    case 9: { // gear
        p.drawEllipse(QPointF(11, 11), 3, 3);
        // Eight teeth, 45 degrees apart, reach from radius 5 to 7.5. The ring of radius 5.2 drawn
        // afterwards runs across their inner ends and joins them.
        for (int i = 0; i < 8; ++i) {
            const double a = i * std::numbers::pi / 4;
            p.drawLine(QPointF(11 + 5 * std::cos(a), 11 + 5 * std::sin(a)),
                       QPointF(11 + 7.5 * std::cos(a), 11 + 7.5 * std::sin(a)));
        }
        p.drawEllipse(QPointF(11, 11), 5.2, 5.2);
        break;
    }
    case 10: // pause circle
        p.drawEllipse(QPointF(11, 11), 8, 8);
        p.drawLine(QPointF(9, 8), QPointF(9, 14));
        p.drawLine(QPointF(13, 8), QPointF(13, 14));
        break;
    case 11: { // category shapes
        p.drawEllipse(QPointF(7, 7), 3.5, 3.5);
        p.drawRect(QRectF(12, 3.5, 7, 7));
        p.drawRect(QRectF(3.5, 12, 7, 7));
        QPainterPath tri;
        tri.moveTo(15.5, 12);
        tri.lineTo(19.5, 19);
        tri.lineTo(11.5, 19);
        tri.closeSubpath();
        p.drawPath(tri);
        break;
    }
    case 12: // quote request
        p.drawRect(QRectF(4, 3, 12, 16));
        p.drawLine(QPointF(7, 7), QPointF(13, 7));
        p.drawLine(QPointF(7, 10), QPointF(13, 10));
        p.drawEllipse(QPointF(16, 16), 3.5, 3.5);
        break;
    case 13: { // question mark
        p.drawEllipse(QPointF(11, 11), 8, 8);
        QFont font = p.font();
        // The pixel size is in grid units, because the painter's scale applies to text as well;
        // the sign therefore grows with the icon. The text box is the square around the circle, so
        // centring in it centres the sign.
        font.setPixelSize(12);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRectF(3, 3, 16, 16), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    case 14: // QR code scanner
        p.drawRect(QRectF(4, 4, 5, 5));
        p.drawRect(QRectF(13, 4, 5, 5));
        p.drawRect(QRectF(4, 13, 5, 5));
        p.drawPoint(QPointF(14, 14));
        p.drawPoint(QPointF(17, 17));
        p.drawPoint(QPointF(17, 14));
        // The scan line runs from 1.5 to 20.5, beyond the code's squares on both sides.
        p.drawLine(QPointF(1.5, 11), QPointF(20.5, 11));
        break;
    case 15: // receipt
        p.drawRect(QRectF(5, 4, 12, 14));
        p.drawLine(QPointF(7.5, 8), QPointF(14.5, 8));
        p.drawLine(QPointF(7.5, 11), QPointF(14.5, 11));
        p.drawLine(QPointF(7.5, 14), QPointF(11.5, 14));
        break;
    case 16: // list
        // Four rows, 3.5 units apart, at y = 6, 9.5, 13 and 16.5, each a dot followed by a line.
        for (int i = 0; i < 4; ++i) {
            p.drawPoint(QPointF(5, 6.0 + i * 3.5));
            p.drawLine(QPointF(8, 6.0 + i * 3.5), QPointF(18, 6.0 + i * 3.5));
        }
        break;
    case 17: // person with gear
        p.drawEllipse(QPointF(9, 7), 3, 3);
        p.drawArc(QRectF(3, 12, 12, 10), 0, 180 * 16);
        p.drawEllipse(QPointF(17, 15), 2.5, 2.5);
        break;
    default:
        break;
    }
}

// Runs draw once, before returning, on a painter scaled to the 22-unit grid, so the callback may
// hold references to the caller's locals. Only one pixmap is made, at twice the size: for size 22
// it has 44 pixels and the painter scales by 2.
QIcon gridIcon(int size, const std::function<void(QPainter&)>& draw) {
    const qreal scale = 2.0;
    QPixmap pixmap(int(size * scale), int(size * scale));
    pixmap.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap gets its ratio and goes into the icon.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size * scale / 22.0, size * scale / 22.0);
        draw(p);
    }
    pixmap.setDevicePixelRatio(scale);
    return QIcon(pixmap);
}

QIcon pageIcon(int page, const QColor& color, int size) {
    // Capturing the colour by reference is enough, because gridIcon has finished with the callback
    // when it returns.
    return gridIcon(size, [page, &color](QPainter& p) { drawPageGlyph(p, page, color); });
}

} // namespace tlr
