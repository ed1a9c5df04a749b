/*
 * Builds page content from nested items (text, rules, rows, columns, boxes, QR codes) that are
 * measured in points and painted through a Canvas, whose scale turns points into device units. An
 * item gives its height for a width, the offsets where it may be cut, and paints itself whole or
 * only the part between two offsets. Containers pass these calls down, shifting offsets into each
 * child's own coordinates. Measuring, cutting and painting must use the same width, or the cuts no
 * longer match the lines. The functions at the end wrap the item classes as shared pointers, and
 * fonts have to be registered before text that names their families is measured.
 */
#include "tellaro_app/base/documents/pdf_layout.h"

#include "pdf_breaks.h"

#include "tlr_domain/domain_error.h"

#include <QCryptographicHash>
#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QTextCharFormat>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tlr::pdf {

using namespace page_breaks;

// Looks only at the block 0600 to 06FF: a text made solely of Arabic presentation forms, which lie
// above FB50, gives false, and so does an empty one.
bool containsArabic(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x0600 && c.unicode() <= 0x06FF; });
}

// ---------------------------------------------------------------------------------------------------------------
// Fonts

namespace {

// Returns the family name of a font, trying the cheapest test first: the same buffer, then the
// same SHA-256, and only then a registration with Qt. Empty or unreadable bytes throw a
// FormatError, and a failure is not remembered, so the next call tries again.
QString registerOne(const QByteArray& bytes, const char* what) {
    // Registering the same file again would add a duplicate face on every document: keep one per content.
    static QMutex mutex;
    // Family name by content hash; it catches equal fonts that arrive in different buffers.
    static QHash<QByteArray, QString> families;
    // The very arrays registered before (the documents pass the same shared font bytes every time), kept here
    // so that their buffers stay alive and unchanged: the same buffer is the same content, without hashing
    // 1.5 MB of fonts for every document.
    static std::vector<std::pair<QByteArray, QString>> sameBuffers;
    if (bytes.isEmpty()) {
        throw FormatError(std::string("missing font asset: ") + what);
    }
    {
        QMutexLocker lock(&mutex);
        for (const auto& [known, family] : sameBuffers) {
            if (known.constData() == bytes.constData() && known.size() == bytes.size()) {
                return family;
            }
        }
    }
    // Hashed between the two locks, so that other threads are not held up by it.
    const QByteArray key = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    // Held from the lookup to the insertion: if two threads hash the same new font at once, the
    // second finds the first one's entry instead of registering a duplicate.
    QMutexLocker lock(&mutex);
    const auto remember = [&](const QString& family) {
        // Only a buffer the array owns: one made with fromRawData may be freed and reused by its owner.
        QByteArray kept = bytes;
        // Each kept array holds a whole font in memory, hence the limit of 16. Fonts beyond it
        // still work, at the price of a hash per call.
        if (sameBuffers.size() < 16 && kept.data_ptr().d_ptr() != nullptr) {
            sameBuffers.emplace_back(std::move(kept), family);
        }
    };
    if (const auto it = families.constFind(key); it != families.constEnd()) {
        remember(*it);
        return *it;
    }
    const int id = QFontDatabase::addApplicationFontFromData(bytes);
    const QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (names.isEmpty()) {
        throw FormatError(std::string("unreadable font asset: ") + what);
    }
    families.insert(key, names.first());
    remember(names.first());
    return names.first();
}

} // namespace

// The regular files are required and give the family names returned. The bold ones are optional;
// their names are dropped, since Canvas::font asks for bold by weight and not by a separate
// family.
FontFamilies registerFonts(const FontFiles& files) {
    FontFamilies result;
    result.latin = registerOne(files.latin, "latin");
    result.arabic = registerOne(files.arabic, "arabic");
    if (!files.latinBold.isEmpty()) {
        registerOne(files.latinBold, "latin bold");
    }
    if (!files.arabicBold.isEmpty()) {
        registerOne(files.arabicBold, "arabic bold");
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Canvas and items

Canvas::Canvas(QPaintDevice* device) : _device(device), _scale(device->logicalDpiY() / 72.0) {}

// Binding the font to the device makes its point size resolve at that device's resolution, the
// same one the scale comes from. Without hinting the glyph widths are not rounded to a pixel grid,
// so the measured lines match the drawn ones.
QFont Canvas::font(const TextStyle& style) const {
    QFont font;
    font.setFamilies(style.families);
    font.setPointSizeF(style.size);
    font.setWeight(style.bold ? QFont::Bold : QFont::Normal);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferOutline);
    return QFont(font, _device);
}

qreal Item::naturalWidth(Canvas&) {
    return 0;
}

qreal Item::baseline(Canvas&, qreal) {
    return 0;
}

// No offsets means that the item cannot be cut; paintPart below then treats it as one piece.
std::vector<qreal> Item::breaks(Canvas&, qreal) {
    return {};
}

// An item without cuts goes whole into the part that holds its top. If it sits at 90 in a column
// cut at 100, the first part reaches it as -90 to 10 and paints it; the next starts at 10 and
// leaves it out.
void Item::paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) {
    if (startsIn(0, from, to)) {
        paint(canvas, topLeft, width);
    }
}

namespace {

// AlignAbsolute keeps left and right literal: without it Qt swaps them for right-to-left text.
Qt::Alignment qtAlign(HAlign align) {
    switch (align) {
    case HAlign::left:
        return Qt::AlignLeft | Qt::AlignAbsolute;
    case HAlign::center:
        return Qt::AlignHCenter;
    case HAlign::right:
        return Qt::AlignRight | Qt::AlignAbsolute;
    }
    return Qt::AlignLeft | Qt::AlignAbsolute;
}

// Text of one style, wrapped to the given width. The line layout is built on demand and kept for
// the last width, so each method that reads _layout, _height or _baseline calls layout() first.
// Lines are stored in device units, while the heights, cuts and widths handed out are in points.
class TextItem final : public Item {
public:
    explicit TextItem(TextSpec spec) : _spec(std::move(spec)) {}

    qreal height(Canvas& canvas, qreal width) override {
        layout(canvas, width);
        return _height;
    }

    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        layout(canvas, width);
        QPainter* painter = canvas.painter();
        painter->save();
        painter->setPen(_spec.style.color);
        _layout->draw(painter, topLeft * canvas.scale());
        painter->restore();
    }

    qreal baseline(Canvas& canvas, qreal width) override {
        layout(canvas, width);
        return _baseline;
    }

    // The top of each line but the first: three lines of 12 points give 12 and 24. A single line
    // gives no cut.
    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        layout(canvas, width);
        std::vector<qreal> out;
        for (int i = 1; i < _layout->lineCount(); ++i) {
            out.push_back(_layout->lineAt(i).y() / canvas.scale());
        }
        return finishBreaks(std::move(out), _height);
    }

    // The lines keep their places in the full layout, so `topLeft` is where the top of the whole
    // text would be, even if that lies above the visible part.
    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        layout(canvas, width);
        if (wholeRange(from, to, _height)) {
            paint(canvas, topLeft, width);
            return;
        }
        const qreal k = canvas.scale();
        QPainter* painter = canvas.painter();
        painter->save();
        painter->setPen(_spec.style.color);
        for (int i = 0; i < _layout->lineCount(); ++i) {
            const QTextLine line = _layout->lineAt(i);
            // Judged by the line's top alone, with the same rule for each part, so that a line at
            // a cut is drawn in the part below it and not in both.
            if (startsIn(line.y() / k, from, to)) {
                line.draw(painter, topLeft * k);
            }
        }
        painter->restore();
    }

    qreal naturalWidth(Canvas& canvas) override {
        // The natural width does not depend on the width offered, so it is measured once; -1 marks
        // it as not yet known.
        if (_natural >= 0) {
            return _natural;
        }
        // Measured by the same shaping as the layout itself (font fallback included), spaces at the ends too.
        QTextLayout probe(_spec.text, canvas.font(_spec.style), canvas.device());
        QTextOption option;
        option.setTextDirection(_spec.direction);
        option.setWrapMode(QTextOption::NoWrap);
        probe.setTextOption(option);
        probe.beginLayout();
        qreal width = 0;
        // The widest of its lines: a text may hold line breaks.
        for (QTextLine line = probe.createLine(); line.isValid(); line = probe.createLine()) {
            // Wide enough that the line's own limit never matters; only line separators end a line
            // here.
            line.setLineWidth(1e9);
            width = std::max({width, line.naturalTextWidth(), line.horizontalAdvance()});
        }
        probe.endLayout();
        _natural = width / canvas.scale();
        return _natural;
    }

private:
    void layout(Canvas& canvas, qreal width) {
        // qFuzzyCompare is unreliable near zero, so 1 is added to both sides. A call with the same
        // width costs nothing, which matters as containers ask for heights again and again.
        if (_layout && qFuzzyCompare(width + 1, _width + 1)) {
            return;
        }
        _width = width;
        const qreal k = canvas.scale();
        _layout = std::make_unique<QTextLayout>(_spec.text, canvas.font(_spec.style), canvas.device());
        QTextOption option;
        option.setTextDirection(_spec.direction);
        option.setAlignment(qtAlign(_spec.align));
        // A word longer than the line is broken inside rather than sticking out of the width.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        _layout->setTextOption(option);
        if (!_spec.linkHref.isEmpty()) {
            // The PDF engine turns an anchor format into a link annotation over the glyphs it covers.
            QTextCharFormat format;
            format.setAnchor(true);
            format.setAnchorHref(_spec.linkHref);
            QTextLayout::FormatRange range;
            range.start = 0;
            range.length = static_cast<int>(_spec.text.size());
            range.format = format;
            _layout->setFormats({range});
        }
        _layout->setCacheEnabled(true);
        _layout->beginLayout();
        qreal y = 0;
        for (;;) {
            QTextLine line = _layout->createLine();
            if (!line.isValid()) {
                break;
            }
            // At least one device unit, so that a zero or negative width still gives a usable
            // line.
            line.setLineWidth(std::max<qreal>(width * k, 1));
            line.setPosition(QPointF(0, y));
            // Only the first line starts at 0, so the baseline is that of the first line, measured
            // from the top of the item.
            if (y == 0) {
                _baseline = line.ascent() / k;
            }
            y += line.height();
        }
        _layout->endLayout();
        _height = y / k;
    }

    TextSpec _spec;
    std::unique_ptr<QTextLayout> _layout;
    qreal _width = -1;
    qreal _height = 0;
    qreal _baseline = 0;
    qreal _natural = -1;
};

// Blank height that paints nothing. It tells through isSpacer that it has no content, so that
// callers can treat it differently from a drawn item.
class SpacerItem final : public Item {
public:
    explicit SpacerItem(qreal h) : _h(h) {}
    qreal height(Canvas&, qreal) override { return _h; }
    void paint(Canvas&, QPointF, qreal) override {}
    bool isSpacer() const override { return true; }

private:
    qreal _h;
};

// A horizontal line centred in a band, with extra space above and below. With 4 above, a band of
// 10 and a thickness of 1, its top is at 4 + 4.5 = 8.5; the thickness itself does not count in the
// height.
class RuleItem final : public Item {
public:
    RuleItem(qreal thickness, QColor color, qreal band, qreal above, qreal below)
        : _thickness(thickness), _color(color), _band(band), _above(above), _below(below) {}
    qreal height(Canvas&, qreal) override { return _above + _band + _below; }
    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        const qreal k = canvas.scale();
        const qreal top = topLeft.y() + _above + (_band - _thickness) / 2;
        canvas.painter()->fillRect(QRectF(topLeft.x() * k, top * k, width * k, _thickness * k), _color);
    }

private:
    qreal _thickness;
    QColor _color;
    qreal _band, _above, _below;
};

// Children stacked from the top at the full width, with the gap only between them: three of 20
// with a gap of 5 take 70. The loops of paint, breaks and paintPart must advance y alike, or the
// cuts would fall beside the painted children.
class ColumnItem final : public Item {
public:
    ColumnItem(std::vector<ItemPtr> children, qreal gap) : _children(std::move(children)), _gap(gap) {}
    qreal height(Canvas& canvas, qreal width) override {
        qreal h = 0;
        for (std::size_t i = 0; i < _children.size(); ++i) {
            h += _children[i]->height(canvas, width) + (i > 0 ? _gap : 0);
        }
        return h;
    }
    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        qreal y = topLeft.y();
        for (std::size_t i = 0; i < _children.size(); ++i) {
            if (i > 0) {
                y += _gap;
            }
            _children[i]->paint(canvas, QPointF(topLeft.x(), y), width);
            y += _children[i]->height(canvas, width);
        }
    }
    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        std::vector<qreal> out;
        qreal y = 0;
        for (std::size_t i = 0; i < _children.size(); ++i) {
            if (i > 0) {
                y += _gap;
            }
            // The cut comes after the gap, which so stays with the part above: children of 20 and
            // 30 with a gap of 5 are cut at 25. The first child's 0 is removed by finishBreaks.
            out.push_back(y);
            addShifted(out, _children[i]->breaks(canvas, width), y);
            y += _children[i]->height(canvas, width);
        }
        return finishBreaks(std::move(out), y);
    }
    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        if (wholeRange(from, to, height(canvas, width))) {
            paint(canvas, topLeft, width);
            return;
        }
        qreal y = 0;
        for (std::size_t i = 0; i < _children.size(); ++i) {
            if (i > 0) {
                y += _gap;
            }
            // The range is moved into the child's own offsets: for a child at 25, the part from 25
            // to 55 becomes 0 to 30. The position is moved by the same y, so both keep describing
            // the same place.
            _children[i]->paintPart(canvas, QPointF(topLeft.x(), topLeft.y() + y), width, from - y, to - y);
            y += _children[i]->height(canvas, width);
        }
    }
    qreal naturalWidth(Canvas& canvas) override {
        qreal w = 0;
        for (const auto& child : _children) {
            w = std::max(w, child->naturalWidth(canvas));
        }
        return w;
    }

private:
    std::vector<ItemPtr> _children;
    qreal _gap;
};

// One child inside margins, with an optional background. An invalid colour means no background,
// and the fill is painted before the child so that it lies beneath it.
class BoxItem final : public Item {
public:
    BoxItem(ItemPtr child, QMarginsF insets, QColor fill) : _child(std::move(child)), _insets(insets), _fill(fill) {}
    qreal height(Canvas& canvas, qreal width) override {
        return _insets.top() + _child->height(canvas, inner(width)) + _insets.bottom();
    }
    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        if (_fill.isValid()) {
            const qreal k = canvas.scale();
            canvas.painter()->fillRect(QRectF(topLeft * k, QSizeF(width, height(canvas, width)) * k), _fill);
        }
        _child->paint(canvas, topLeft + QPointF(_insets.left(), _insets.top()), inner(width));
    }
    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        std::vector<qreal> out;
        // Only the child's cuts count, moved down by the top margin: a line cut at 12 under a
        // margin of 6 becomes 18. The margins themselves add none.
        addShifted(out, _child->breaks(canvas, inner(width)), _insets.top());
        return finishBreaks(std::move(out), height(canvas, width));
    }
    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        const qreal h = height(canvas, width);
        if (wholeRange(from, to, h)) {
            paint(canvas, topLeft, width);
            return;
        }
        if (_fill.isValid()) {
            const qreal k = canvas.scale();
            const qreal top = std::max<qreal>(from, 0);
            const qreal bottom = std::min(to, h);
            canvas.painter()->fillRect(
                QRectF(QPointF(topLeft.x(), topLeft.y() + top) * k, QSizeF(width, bottom - top) * k), _fill);
        }
        // Position and range both move by the top margin, so the child sees the part in its own
        // offsets.
        _child->paintPart(canvas, topLeft + QPointF(_insets.left(), _insets.top()), inner(width), from - _insets.top(),
                          to - _insets.top());
    }
    qreal naturalWidth(Canvas& canvas) override {
        return _child->naturalWidth(canvas) + _insets.left() + _insets.right();
    }

private:
    // Margins wider than the box would leave nothing or less; the child then still gets a width of
    // 1 point.
    qreal inner(qreal width) const { return std::max<qreal>(width - _insets.left() - _insets.right(), 1); }
    ItemPtr _child;
    QMarginsF _insets;
    QColor _fill;
};

// Gives its child a preferred width and places it within a wider space. Where less is available
// the child gets just that, so height, breaks and painting all use the smaller of the two widths.
class SizedItem final : public Item {
public:
    SizedItem(ItemPtr child, qreal width, HAlign align) : _child(std::move(child)), _width(width), _align(align) {}
    qreal height(Canvas& canvas, qreal width) override { return _child->height(canvas, std::min(_width, width)); }
    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        // Goes through paintPart so that the alignment is worked out in one place. The full range
        // ends in the child's paint, not in a call back to this method.
        paintPart(canvas, topLeft, width, 0, height(canvas, width));
    }
    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        return _child->breaks(canvas, std::min(_width, width));
    }
    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        const qreal w = std::min(_width, width);
        qreal x = topLeft.x();
        // A child of 80 in a space of 200 moves by 120 when aligned right and by 60 when centred.
        if (_align == HAlign::right) {
            x += width - w;
        } else if (_align == HAlign::center) {
            x += (width - w) / 2;
        }
        if (wholeRange(from, to, height(canvas, width))) {
            _child->paint(canvas, QPointF(x, topLeft.y()), w);
        } else {
            _child->paintPart(canvas, QPointF(x, topLeft.y()), w, from, to);
        }
    }
    qreal naturalWidth(Canvas&) override { return _width; }

private:
    ItemPtr _child;
    qreal _width;
    HAlign _align;
};

// Children side by side, the first one at the right edge when right-to-left. Widths are worked out
// anew by childWidths in each call, and the row is as high as its tallest child.
class RowItem final : public Item {
public:
    RowItem(std::vector<RowChild> children, qreal gap, VAlign valign, bool rightToLeft)
        : _children(std::move(children)), _gap(gap), _valign(valign), _rtl(rightToLeft) {}

    qreal height(Canvas& canvas, qreal width) override {
        const auto widths = childWidths(canvas, width);
        qreal h = 0;
        for (std::size_t i = 0; i < _children.size(); ++i) {
            h = std::max(h, _children[i].item->height(canvas, widths[i]));
        }
        return h;
    }

    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        paintPart(canvas, topLeft, width, 0, height(canvas, width));
    }

    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        const auto widths = childWidths(canvas, width);
        const qreal h = height(canvas, width);
        std::vector<qreal> heights, offsets;
        std::vector<std::vector<qreal>> childBreaks;
        for (std::size_t i = 0; i < _children.size(); ++i) {
            const qreal childH = _children[i].item->height(canvas, widths[i]);
            heights.push_back(childH);
            // Has to match the offset used in paintPart, or the cuts would go through lines. A
            // child of 20 centred in a row of 60 starts at 20.
            offsets.push_back(_valign == VAlign::center ? (h - childH) / 2 : 0);
            childBreaks.push_back(_children[i].item->breaks(canvas, widths[i]));
        }
        return sideBySideBreaks(heights, offsets, childBreaks, h);
    }

    // Each child gets the range in its own offsets, so that lines beside each other are split at
    // the same height of the row.
    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        const auto widths = childWidths(canvas, width);
        const qreal h = height(canvas, width);
        const bool whole = wholeRange(from, to, h);
        qreal x = _rtl ? topLeft.x() + width : topLeft.x();
        for (std::size_t i = 0; i < _children.size(); ++i) {
            const qreal w = widths[i];
            const qreal childH = _children[i].item->height(canvas, w);
            const qreal offset = _valign == VAlign::center ? (h - childH) / 2 : 0;
            // Right-to-left, x is the right edge of the next child and must drop by the width
            // before painting. With a width of 300, children of 100 and a gap of 10, the first is
            // at 200 and the second at 90; left-to-right they are at 0 and 110.
            if (_rtl) {
                x -= w;
            }
            const QPointF at(x, topLeft.y() + offset);
            if (whole) {
                _children[i].item->paint(canvas, at, w);
            } else {
                _children[i].item->paintPart(canvas, at, w, from - offset, to - offset);
            }
            x += _rtl ? -_gap : w + _gap;
        }
    }

    qreal naturalWidth(Canvas& canvas) override {
        // The maximum with 1 keeps the unsigned count from wrapping round in a row without
        // children.
        qreal w = _gap * static_cast<qreal>(std::max<std::size_t>(_children.size(), 1) - 1);
        for (const auto& child : _children) {
            w += child.fixedWidth >= 0 ? child.fixedWidth : child.item->naturalWidth(canvas);
        }
        return w;
    }

private:
    // Shares out the width in two passes. Fixed widths and natural ones (flex of 0 or less) come
    // first, then the flex children divide what is left. With 300, two gaps of 10, a fixed 80 and
    // flexes of 1 and 2, the remaining 200 splits into 66.7 and 133.3. Fixed and natural children
    // are not shrunk when they overrun the row.
    std::vector<qreal> childWidths(Canvas& canvas, qreal width) {
        std::vector<qreal> widths(_children.size(), 0);
        qreal remaining = width - _gap * static_cast<qreal>(std::max<std::size_t>(_children.size(), 1) - 1);
        qreal flexTotal = 0;
        for (std::size_t i = 0; i < _children.size(); ++i) {
            const RowChild& child = _children[i];
            if (child.fixedWidth >= 0) {
                widths[i] = child.fixedWidth;
                remaining -= widths[i];
            } else if (child.flex <= 0) {
                // The small surplus keeps a text given its own measured width from wrapping
                // through rounding.
                widths[i] = child.item->naturalWidth(canvas) + 0.05;
                if (child.maxWidth >= 0) {
                    widths[i] = std::min(widths[i], child.maxWidth);
                }
                remaining -= widths[i];
            } else {
                flexTotal += child.flex;
            }
        }
        for (std::size_t i = 0; i < _children.size(); ++i) {
            const RowChild& child = _children[i];
            if (child.fixedWidth < 0 && child.flex > 0) {
                // A full row still leaves 1 point to share, so no flex child gets a negative
                // width. `flexTotal` cannot be 0 here, since this child's own positive flex is in
                // it.
                widths[i] = std::max<qreal>(remaining, 1) * child.flex / flexTotal;
            }
        }
        return widths;
    }

    std::vector<RowChild> _children;
    qreal _gap;
    VAlign _valign;
    bool _rtl;
};

// Texts of different styles set one after another like words of a paragraph. Line breaks fall
// between the pieces; a piece wraps inside itself only when it is wider than the whole line.
// Positions are worked out from the starting edge and mirrored on painting when right-to-left.
class RunsItem final : public Item {
public:
    RunsItem(std::vector<TextSpec> parts, bool rightToLeft) : _rtl(rightToLeft) {
        for (auto& part : parts) {
            _parts.push_back(std::make_shared<TextItem>(std::move(part)));
        }
    }

    qreal height(Canvas& canvas, qreal width) override {
        layout(canvas, width);
        return _height;
    }

    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        layout(canvas, width);
        paintPart(canvas, topLeft, width, 0, _height);
    }

    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        layout(canvas, width);
        return finishBreaks(_lineTops, _height);
    }

    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        layout(canvas, width);
        const bool whole = wholeRange(from, to, _height);
        for (const Placed& placed : _placed) {
            // The line's top decides, not the piece's own: a small font sits lower in its line,
            // and pieces of one line could otherwise end up in different parts.
            if (!whole && !startsIn(placed.lineTop, from, to)) {
                continue;
            }
            // In right-to-left order x counts from the right edge: a piece at 0 that is 40 wide in
            // a width of 200 is painted at 160.
            const qreal x = _rtl ? topLeft.x() + width - placed.x - placed.width : topLeft.x() + placed.x;
            placed.item->paint(canvas, QPointF(x, topLeft.y() + placed.y), placed.width);
        }
    }

    qreal naturalWidth(Canvas& canvas) override {
        qreal w = 0;
        for (const auto& part : _parts) {
            w += part->naturalWidth(canvas);
        }
        return w;
    }

private:
    // A piece with its place in the item. `x` counts from the edge where the line starts, `y` is
    // the top of the piece, and `lineTop` is the top of its line, shared by its neighbours.
    struct Placed {
        ItemPtr item;
        qreal x, y, width;
        qreal lineTop = 0;
    };

    void layout(Canvas& canvas, qreal width) {
        if (!_placed.empty() && qFuzzyCompare(width + 1, _width + 1)) {
            return;
        }
        _width = width;
        _placed.clear();
        _lineTops.clear();
        qreal x = 0;
        qreal y = 0;
        std::size_t lineStart = 0;
        qreal lineHeight = 0;
        // Runs of one line share a baseline, whatever font (and so ascent) each one uses.
        auto closeLine = [&] {
            qreal top = 0;
            for (std::size_t i = lineStart; i < _placed.size(); ++i) {
                top = std::max(top, _placed[i].item->baseline(canvas, _placed[i].width));
            }
            for (std::size_t i = lineStart; i < _placed.size(); ++i) {
                Placed& placed = _placed[i];
                placed.y = y + top - placed.item->baseline(canvas, placed.width);
                placed.lineTop = y;
                lineHeight = std::max(lineHeight, placed.y - y + placed.item->height(canvas, placed.width));
            }
            _lineTops.push_back(y);
            y += lineHeight;
            lineStart = _placed.size();
            lineHeight = 0;
        };
        for (const auto& part : _parts) {
            // A little slack so that a run measured at its own width never wraps inside itself.
            qreal w = part->naturalWidth(canvas) + 0.05;
            // In a width of 100, pieces of 60 and 50 go on two lines. The test for x keeps an
            // overlong first piece from closing an empty line before it.
            if (x > 0 && x + w > width) {
                closeLine();
                x = 0;
            }
            w = std::min(w, width);
            // The y given here is provisional; closeLine sets the real one together with lineTop.
            _placed.push_back({part, x, y, w});
            x += w;
        }
        // The last line is still open after the loop; without this its pieces would have no final
        // place and no height.
        closeLine();
        _height = y;
    }

    std::vector<ItemPtr> _parts;
    bool _rtl;
    std::vector<Placed> _placed;
    std::vector<qreal> _lineTops;
    qreal _width = -1;
    qreal _height = 0;
};

// A QR code as a square of fixed side, whatever width it is offered. No light margin is added
// around it, so the surroundings have to leave one. An empty matrix paints nothing but still takes
// up its height.
class QrItem final : public Item {
public:
    QrItem(QrMatrix matrix, qreal side, QColor color) : _matrix(std::move(matrix)), _side(side), _color(color) {}
    qreal height(Canvas&, qreal) override { return _side; }
    qreal naturalWidth(Canvas&) override { return _side; }
    void paint(Canvas& canvas, QPointF topLeft, qreal) override {
        if (_matrix.size <= 0) {
            return;
        }
        const qreal k = canvas.scale();
        // The side is divided evenly: 29 modules on a side of 58 points are 2 points each.
        const qreal module = _side / _matrix.size;
        // One path of horizontal runs: adjacent squares of separate fills would show hairline seams.
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        for (int y = 0; y < _matrix.size; ++y) {
            int x = 0;
            while (x < _matrix.size) {
                if (!_matrix.at(x, y)) {
                    ++x;
                    continue;
                }
                // Takes in the dark modules that follow, so that columns 3 to 5 become one
                // rectangle three modules wide; the scan goes on from the first light one.
                int end = x;
                while (end < _matrix.size && _matrix.at(end, y)) {
                    ++end;
                }
                path.addRect(QRectF((topLeft.x() + x * module) * k, (topLeft.y() + y * module) * k,
                                    (end - x) * module * k, module * k));
                x = end;
            }
        }
        canvas.painter()->fillPath(path, _color);
    }

private:
    QrMatrix _matrix;
    qreal _side;
    QColor _color;
};

} // namespace

ItemPtr text(TextSpec spec) {
    // A line break of the value (an address on two lines) stays one: the text layout breaks only at a line
    // separator and would join the lines.
    spec.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Runs after the pairs have been replaced: in the other order, a carriage return with its line
    // feed would count as two line breaks.
    spec.text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    spec.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return std::make_shared<TextItem>(std::move(spec));
}
ItemPtr spacer(qreal height) {
    return std::make_shared<SpacerItem>(height);
}
ItemPtr rule(qreal thickness, QColor color, qreal band, qreal above, qreal below) {
    return std::make_shared<RuleItem>(thickness, color, band, above, below);
}
ItemPtr column(std::vector<ItemPtr> children, qreal gap) {
    return std::make_shared<ColumnItem>(std::move(children), gap);
}
ItemPtr box(ItemPtr child, QMarginsF insets, QColor fill) {
    return std::make_shared<BoxItem>(std::move(child), insets, fill);
}
ItemPtr sized(ItemPtr child, qreal width, HAlign align) {
    return std::make_shared<SizedItem>(std::move(child), width, align);
}
ItemPtr row(std::vector<RowChild> children, qreal gap, VAlign valign, bool rightToLeft) {
    return std::make_shared<RowItem>(std::move(children), gap, valign, rightToLeft);
}
ItemPtr runs(std::vector<TextSpec> parts, bool rightToLeft) {
    return std::make_shared<RunsItem>(std::move(parts), rightToLeft);
}
ItemPtr qrCode(QrMatrix matrix, qreal side, QColor color) {
    return std::make_shared<QrItem>(std::move(matrix), side, color);
}

// Encodes the bytes as they are and returns a square matrix that owns its data, row by row. Text
// that the library refuses, such as an empty one or one too long for the level, throws a
// FormatError.
QrMatrix encodeQr(const QByteArray& utf8, QrLevel level) {
    QRecLevel ec = QR_ECLEVEL_L;
    switch (level) {
    case QrLevel::L:
        ec = QR_ECLEVEL_L;
        break;
    case QrLevel::M:
        ec = QR_ECLEVEL_M;
        break;
    case QrLevel::Q:
        ec = QR_ECLEVEL_Q;
        break;
    case QrLevel::H:
        ec = QR_ECLEVEL_H;
        break;
    }
    // Version 0 lets the library choose the smallest symbol that holds the data at this level.
    QRcode* code = QRcode_encodeData(static_cast<int>(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(utf8.constData()), 0, ec);
    if (code == nullptr) {
        throw FormatError("the text cannot be encoded as a QR code");
    }
    QrMatrix matrix;
    matrix.size = code->width;
    // One entry per module: a symbol 21 wide has 441.
    matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
        // The lowest bit tells dark from light; the other bits of the byte describe the kind of
        // module and must be masked off.
        matrix.dark[i] = (code->data[i] & 1) != 0;
    }
    // The library allocated the symbol, so it is released with the library's own function, once
    // its modules are copied.
    QRcode_free(code);
    return matrix;
}

} // namespace tlr::pdf
