#include "tellaro_app/base/documents/pdf_layout.h"

#include "tlr_domain/domain_error.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QTextCharFormat>
#include <QTimeZone>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace tlr::pdf {

namespace {

// Device resolution of the writer: fine enough that glyph advances and rules keep their fractional widths.
constexpr int kResolution = 720;

} // namespace

bool containsArabic(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x0600 && c.unicode() <= 0x06FF; });
}

// ---------------------------------------------------------------------------------------------------------------
// Fonts

namespace {

QString registerOne(const QByteArray& bytes, const char* what) {
    // Registering the same file again would add a duplicate face on every document: keep one per content.
    static QMutex mutex;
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
    const QByteArray key = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    QMutexLocker lock(&mutex);
    const auto remember = [&](const QString& family) {
        // Only a buffer the array owns: one made with fromRawData may be freed and reused by its owner.
        QByteArray kept = bytes;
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

namespace {

// Lengths closer than this are the same place (rounding of the device units).
constexpr qreal kSlack = 0.01;

bool wholeRange(qreal from, qreal to, qreal height) {
    return from <= kSlack && to >= height - kSlack;
}

// Whether something whose top is at `top` belongs to the part between `from` and `to`.
bool startsIn(qreal top, qreal from, qreal to) {
    return top >= from - kSlack && top < to - kSlack;
}

// Whether a cut at `at` (in a child's own offsets) leaves that child's lines whole.
bool cutsNoLine(qreal at, qreal height, const std::vector<qreal>& childBreaks) {
    if (at <= kSlack || at >= height - kSlack) {
        return true;
    }
    return std::any_of(childBreaks.begin(), childBreaks.end(), [at](qreal b) { return std::abs(b - at) <= kSlack; });
}

void addShifted(std::vector<qreal>& out, const std::vector<qreal>& in, qreal shift) {
    for (qreal b : in) {
        out.push_back(b + shift);
    }
}

// Sorted, each place once, strictly inside the height.
std::vector<qreal> finishBreaks(std::vector<qreal> breaks, qreal height) {
    std::sort(breaks.begin(), breaks.end());
    std::vector<qreal> out;
    for (qreal b : breaks) {
        if (b <= kSlack || b >= height - kSlack || (!out.empty() && b - out.back() <= kSlack)) {
            continue;
        }
        out.push_back(b);
    }
    return out;
}

// The cuts of side-by-side children: those of the tallest child that cut no line of the others (all of the
// tallest child's when none does). `offsets` are the children's tops in the parent.
std::vector<qreal> sideBySideBreaks(const std::vector<qreal>& heights, const std::vector<qreal>& offsets,
                                    const std::vector<std::vector<qreal>>& childBreaks, qreal height) {
    if (heights.empty()) {
        return {};
    }
    const std::size_t tallest =
        static_cast<std::size_t>(std::max_element(heights.begin(), heights.end()) - heights.begin());
    std::vector<qreal> all;
    addShifted(all, childBreaks[tallest], offsets[tallest]);
    std::vector<qreal> clean;
    for (qreal cut : all) {
        bool ok = true;
        for (std::size_t j = 0; j < heights.size() && ok; ++j) {
            ok = j == tallest || cutsNoLine(cut - offsets[j], heights[j], childBreaks[j]);
        }
        if (ok) {
            clean.push_back(cut);
        }
    }
    return finishBreaks(clean.empty() ? all : clean, height);
}

} // namespace

std::vector<qreal> Item::breaks(Canvas&, qreal) {
    return {};
}

void Item::paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) {
    if (startsIn(0, from, to)) {
        paint(canvas, topLeft, width);
    }
}

namespace {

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

    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        layout(canvas, width);
        std::vector<qreal> out;
        for (int i = 1; i < _layout->lineCount(); ++i) {
            out.push_back(_layout->lineAt(i).y() / canvas.scale());
        }
        return finishBreaks(std::move(out), _height);
    }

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
            if (startsIn(line.y() / k, from, to)) {
                line.draw(painter, topLeft * k);
            }
        }
        painter->restore();
    }

    qreal naturalWidth(Canvas& canvas) override {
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
            line.setLineWidth(1e9);
            width = std::max({width, line.naturalTextWidth(), line.horizontalAdvance()});
        }
        probe.endLayout();
        _natural = width / canvas.scale();
        return _natural;
    }

private:
    void layout(Canvas& canvas, qreal width) {
        if (_layout && qFuzzyCompare(width + 1, _width + 1)) {
            return;
        }
        _width = width;
        const qreal k = canvas.scale();
        _layout = std::make_unique<QTextLayout>(_spec.text, canvas.font(_spec.style), canvas.device());
        QTextOption option;
        option.setTextDirection(_spec.direction);
        option.setAlignment(qtAlign(_spec.align));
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
            line.setLineWidth(std::max<qreal>(width * k, 1));
            line.setPosition(QPointF(0, y));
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

class SpacerItem final : public Item {
public:
    explicit SpacerItem(qreal h) : _h(h) {}
    qreal height(Canvas&, qreal) override { return _h; }
    void paint(Canvas&, QPointF, qreal) override {}
    bool isSpacer() const override { return true; }

private:
    qreal _h;
};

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
        _child->paintPart(canvas, topLeft + QPointF(_insets.left(), _insets.top()), inner(width), from - _insets.top(),
                          to - _insets.top());
    }
    qreal naturalWidth(Canvas& canvas) override {
        return _child->naturalWidth(canvas) + _insets.left() + _insets.right();
    }

private:
    qreal inner(qreal width) const { return std::max<qreal>(width - _insets.left() - _insets.right(), 1); }
    ItemPtr _child;
    QMarginsF _insets;
    QColor _fill;
};

class SizedItem final : public Item {
public:
    SizedItem(ItemPtr child, qreal width, HAlign align) : _child(std::move(child)), _width(width), _align(align) {}
    qreal height(Canvas& canvas, qreal width) override { return _child->height(canvas, std::min(_width, width)); }
    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        paintPart(canvas, topLeft, width, 0, height(canvas, width));
    }
    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        return _child->breaks(canvas, std::min(_width, width));
    }
    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        const qreal w = std::min(_width, width);
        qreal x = topLeft.x();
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
            offsets.push_back(_valign == VAlign::center ? (h - childH) / 2 : 0);
            childBreaks.push_back(_children[i].item->breaks(canvas, widths[i]));
        }
        return sideBySideBreaks(heights, offsets, childBreaks, h);
    }

    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        const auto widths = childWidths(canvas, width);
        const qreal h = height(canvas, width);
        const bool whole = wholeRange(from, to, h);
        qreal x = _rtl ? topLeft.x() + width : topLeft.x();
        for (std::size_t i = 0; i < _children.size(); ++i) {
            const qreal w = widths[i];
            const qreal childH = _children[i].item->height(canvas, w);
            const qreal offset = _valign == VAlign::center ? (h - childH) / 2 : 0;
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
        qreal w = _gap * static_cast<qreal>(std::max<std::size_t>(_children.size(), 1) - 1);
        for (const auto& child : _children) {
            w += child.fixedWidth >= 0 ? child.fixedWidth : child.item->naturalWidth(canvas);
        }
        return w;
    }

private:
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
            if (!whole && !startsIn(placed.lineTop, from, to)) {
                continue;
            }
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
            if (x > 0 && x + w > width) {
                closeLine();
                x = 0;
            }
            w = std::min(w, width);
            _placed.push_back({part, x, y, w});
            x += w;
        }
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
    QRcode* code = QRcode_encodeData(static_cast<int>(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(utf8.constData()), 0, ec);
    if (code == nullptr) {
        throw FormatError("the text cannot be encoded as a QR code");
    }
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
        matrix.dark[i] = (code->data[i] & 1) != 0;
    }
    QRcode_free(code);
    return matrix;
}

// ---------------------------------------------------------------------------------------------------------------
// Tables

namespace {

class TableRowItem final : public Item {
public:
    TableRowItem(TablePtr table, const std::vector<ItemPtr>* cells, bool header, bool rightToLeft)
        : _table(std::move(table)), _cells(cells), _header(header), _rtl(rightToLeft) {}

    qreal height(Canvas& canvas, qreal width) override {
        const auto widths = columnWidths(width);
        qreal h = 0;
        for (std::size_t i = 0; i < _cells->size() && i < widths.size(); ++i) {
            h = std::max(h, (*_cells)[i] ? (*_cells)[i]->height(canvas, widths[i] - 2 * kInset) : 0);
        }
        return h + 2 * kInset;
    }

    void paint(Canvas& canvas, QPointF topLeft, qreal width) override {
        paintPart(canvas, topLeft, width, 0, height(canvas, width));
    }

    // A row taller than a page is cut between the lines of its tallest cell; its cells then start at the top
    // of the row, so that the short ones stay with the row's first lines.
    void setTopAligned(bool on) { _topAligned = on; }

    std::vector<qreal> breaks(Canvas& canvas, qreal width) override {
        const auto widths = columnWidths(width);
        const qreal h = height(canvas, width);
        std::vector<qreal> heights, offsets;
        std::vector<std::vector<qreal>> cellBreaks;
        for (std::size_t i = 0; i < _cells->size() && i < widths.size(); ++i) {
            const ItemPtr& cell = (*_cells)[i];
            const qreal cellH = cell ? cell->height(canvas, widths[i] - 2 * kInset) : 0;
            heights.push_back(cellH);
            offsets.push_back(cellTop(h, cellH));
            cellBreaks.push_back(cell ? cell->breaks(canvas, widths[i] - 2 * kInset) : std::vector<qreal>());
        }
        return sideBySideBreaks(heights, offsets, cellBreaks, h);
    }

    void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to) override {
        const auto widths = columnWidths(width);
        const qreal h = height(canvas, width);
        const bool whole = wholeRange(from, to, h);
        // The part of the row on this page: its borders close it at the cut.
        const qreal top = whole ? 0 : std::max<qreal>(from, 0);
        const qreal bottom = whole ? h : std::min(to, h);
        const qreal k = canvas.scale();
        QPainter* painter = canvas.painter();
        if (_header && _table->headerFill.isValid()) {
            painter->fillRect(QRectF(QPointF(topLeft.x(), topLeft.y() + top) * k, QSizeF(width, bottom - top) * k),
                              _table->headerFill);
        }
        qreal x = _rtl ? topLeft.x() + width : topLeft.x();
        painter->save();
        painter->setPen(QPen(_table->border, _table->borderWidth * k));
        painter->setBrush(Qt::NoBrush);
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const qreal w = widths[i];
            if (_rtl) {
                x -= w;
            }
            painter->drawRect(QRectF(QPointF(x, topLeft.y() + top) * k, QSizeF(w, bottom - top) * k));
            if (i < _cells->size() && (*_cells)[i]) {
                const ItemPtr& cell = (*_cells)[i];
                const qreal cellH = cell->height(canvas, w - 2 * kInset);
                const qreal offset = cellTop(h, cellH);
                const QPointF at(x + kInset, topLeft.y() + offset);
                if (whole) {
                    cell->paint(canvas, at, w - 2 * kInset);
                } else {
                    cell->paintPart(canvas, at, w - 2 * kInset, from - offset, to - offset);
                }
            }
            if (!_rtl) {
                x += w;
            }
        }
        painter->restore();
    }

private:
    static constexpr qreal kInset = 7;

    std::vector<qreal> columnWidths(qreal width) const {
        qreal total = 0;
        for (qreal f : _table->columnFlex) {
            total += f;
        }
        std::vector<qreal> widths;
        for (qreal f : _table->columnFlex) {
            widths.push_back(width * f / total);
        }
        return widths;
    }

    qreal cellTop(qreal rowHeight, qreal cellHeight) const {
        return _topAligned ? kInset : (rowHeight - cellHeight) / 2;
    }

    TablePtr _table;
    const std::vector<ItemPtr>* _cells;
    bool _header;
    bool _rtl;
    bool _topAligned = false;
};

// An item on a page at `y`: whole, or only its part between `from` and `to` (then `to` >= 0).
struct Placed {
    ItemPtr item;
    qreal y;
    qreal from = 0;
    qreal to = -1;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Rendering

namespace {

QPageSize writerPageSize(QSizeF points) {
    // The writer keeps whole points only; round up so that nothing is cut, the exact box is restored later.
    return QPageSize(
        QSize(static_cast<int>(std::ceil(points.width() - 1e-6)), static_cast<int>(std::ceil(points.height() - 1e-6))),
        QStringLiteral("tlr"), QPageSize::ExactMatch);
}

void setupWriter(QPdfWriter& writer, QSizeF firstPage, const PdfInfo& info) {
    writer.setResolution(kResolution);
    writer.setPageLayout(QPageLayout(writerPageSize(firstPage), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    writer.setTitle(info.title);
    writer.setCreator(info.creator);
}

} // namespace

QByteArray renderFlow(const std::vector<Block>& blocks, const FlowPage& page, const PdfInfo& info) {
    QByteArray bytes;
    std::vector<QSizeF> sizes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        setupWriter(writer, page.size, info);
        Canvas canvas(&writer);

        const qreal contentWidth = page.size.width() - 2 * page.margin;
        // The footer's height does not depend on the numbers it shows: measure one with wide numbers.
        const qreal footerHeight =
            page.footer ? page.footer(888, 888)->height(canvas, contentWidth) + page.footerGap : 0;
        const qreal contentHeight = page.size.height() - 2 * page.margin - footerHeight;

        // First pass: place every block on its page, so that the page count is known before painting.
        std::vector<std::vector<Placed>> pages(1);
        std::vector<ItemPtr> rowItems; // keeps the table rows alive until painted
        qreal y = 0;
        auto newPage = [&] {
            pages.emplace_back();
            y = 0;
        };
        auto place = [&](const ItemPtr& item, qreal h) {
            pages.back().push_back({item, y});
            y += h;
        };
        // An item taller than a page goes in parts, each cut at the last break between lines that still fits:
        // what does not fit is never painted past the footer or off the page. `pageStart` places what opens
        // every page of the item (a table's header), whose height is `startHeight`.
        auto placeInParts = [&](const ItemPtr& item, qreal h, const std::vector<qreal>& cuts,
                                const std::function<void()>& pageStart, qreal startHeight) {
            qreal from = 0;
            for (;;) {
                if (pageStart) {
                    pageStart();
                }
                const qreal room = contentHeight - y;
                if (h - from <= room + kSlack) {
                    pages.back().push_back({item, y, from, h});
                    y += h - from;
                    return;
                }
                qreal cut = -1;
                for (qreal c : cuts) {
                    if (c > from + kSlack && c - from <= room + kSlack) {
                        cut = c; // ascending: the last that fits
                    }
                }
                if (cut < 0) {
                    if (y > startHeight + kSlack) {
                        // Not even one more line fits below what is already on this page.
                        newPage();
                        continue;
                    }
                    // A single line taller than a whole page: cut where the page ends.
                    cut = from + std::max<qreal>(room, 1);
                }
                pages.back().push_back({item, y, from, cut});
                newPage();
                from = cut;
            }
        };
        for (const Block& block : blocks) {
            if (block.item) {
                const qreal h = block.item->height(canvas, contentWidth);
                if (block.item->isSpacer()) {
                    if (y + h > contentHeight) {
                        newPage();
                        continue;
                    }
                    if (y == 0 && pages.size() > 1) {
                        continue;
                    }
                } else if (h > contentHeight + kSlack) {
                    placeInParts(block.item, h, block.item->breaks(canvas, contentWidth), nullptr, 0);
                    continue;
                } else if (y > 0 && y + h > contentHeight) {
                    newPage();
                }
                place(block.item, h);
                continue;
            }
            if (!block.table) {
                continue;
            }
            const TablePtr& table = block.table;
            auto header = std::make_shared<TableRowItem>(table, &table->header, true, table->rightToLeft);
            rowItems.push_back(header);
            const qreal headerH = header->height(canvas, contentWidth);
            // The page (its index + 1) that shows the header last placed; 0 before the first.
            std::size_t headerPage = 0;
            const auto headerOnPage = [&] {
                return headerPage == pages.size();
            };
            const auto placeHeader = [&] {
                if (headerOnPage()) {
                    return;
                }
                if (y > 0 && y + headerH > contentHeight) {
                    newPage();
                }
                place(header, headerH);
                headerPage = pages.size();
            };
            for (const auto& cells : table->rows) {
                auto rowItem = std::make_shared<TableRowItem>(table, &cells, false, table->rightToLeft);
                rowItems.push_back(rowItem);
                const qreal h = rowItem->height(canvas, contentWidth);
                if (h + headerH > contentHeight + kSlack) {
                    rowItem->setTopAligned(true);
                    const std::vector<qreal> cuts = rowItem->breaks(canvas, contentWidth);
                    // A header is never left at the foot of a page without a line of the row under it.
                    const qreal firstPart = cuts.empty() ? h : cuts.front();
                    if (y > 0 && !headerOnPage() && y + headerH + firstPart > contentHeight + kSlack) {
                        newPage();
                    }
                    placeInParts(rowItem, h, cuts, placeHeader, headerH);
                    continue;
                }
                const qreal needed = h + (headerOnPage() ? 0 : headerH);
                if (y > 0 && y + needed > contentHeight) {
                    newPage();
                }
                placeHeader();
                place(rowItem, h);
            }
            placeHeader();
        }

        // Second pass: paint.
        const int count = static_cast<int>(pages.size());
        QPainter painter(&writer);
        canvas.setPainter(&painter);
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                writer.newPage();
            }
            for (const Placed& placed : pages[static_cast<std::size_t>(i)]) {
                if (placed.to < 0) {
                    placed.item->paint(canvas, QPointF(page.margin, page.margin + placed.y), contentWidth);
                } else {
                    placed.item->paintPart(canvas, QPointF(page.margin, page.margin + placed.y - placed.from),
                                           contentWidth, placed.from, placed.to);
                }
            }
            if (page.footer) {
                const ItemPtr footer = page.footer(i + 1, count);
                const qreal h = footer->height(canvas, contentWidth);
                footer->paint(canvas, QPointF(page.margin, page.size.height() - page.margin - h), contentWidth);
            }
        }
        painter.end();
        canvas.setPainter(nullptr);
        sizes.assign(static_cast<std::size_t>(count), page.size);
    }
    return finishPdf(bytes, sizes, info);
}

SizedPages renderPages(const std::vector<ItemPtr>& pages, qreal width, qreal margin, const PdfInfo& info) {
    SizedPages result;
    if (pages.empty()) {
        throw FormatError("a PDF needs at least one page");
    }
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setResolution(kResolution);
        Canvas canvas(&writer);
        // Measure every page first: the writer must know a page's size before it starts it.
        for (const ItemPtr& item : pages) {
            result.pageSizes.emplace_back(width, item->height(canvas, width - 2 * margin) + 2 * margin);
        }
        setupWriter(writer, result.pageSizes.front(), info);
        QPainter painter(&writer);
        canvas.setPainter(&painter);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (i > 0) {
                writer.setPageSize(writerPageSize(result.pageSizes[i]));
                writer.newPage();
            }
            pages[i]->paint(canvas, QPointF(margin, margin), width - 2 * margin);
        }
        painter.end();
        canvas.setPainter(nullptr);
    }
    result.pdf = finishPdf(bytes, result.pageSizes, info);
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Post-processing of the writer's output

namespace {

QByteArray pdfNumber(qreal value) {
    QByteArray text = QByteArray::number(value, 'f', 4);
    while (text.contains('.') && (text.endsWith('0') || text.endsWith('.'))) {
        text.chop(1);
    }
    return text;
}

QByteArray pdfTextString(const QString& text) {
    // UTF-16BE with its byte-order mark, written in hexadecimal: any character, nothing to escape.
    QByteArray out = "<FEFF";
    for (QChar c : text) {
        out += QByteArray::number(c.unicode() | 0x10000, 16).mid(1).toUpper();
    }
    out += '>';
    return out;
}

[[noreturn]] void notWriterOutput(const char* what) {
    throw FormatError(std::string("unexpected PDF layout: ") + what);
}

struct Edit {
    qsizetype pos;
    qsizetype length;
    QByteArray replacement;
};

qsizetype parseNumberAt(const QByteArray& bytes, qsizetype pos, qint64* out) {
    while (pos < bytes.size() && (bytes[pos] == ' ' || bytes[pos] == '\n' || bytes[pos] == '\r')) {
        ++pos;
    }
    const qsizetype start = pos;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
        ++pos;
    }
    if (pos == start) {
        notWriterOutput("number expected");
    }
    *out = bytes.mid(start, pos - start).toLongLong();
    return pos;
}

} // namespace

QByteArray finishPdf(QByteArray pdf, const std::vector<QSizeF>& pageSizes, const PdfInfo& info) {
    // Locate the cross-reference table and the trailer.
    const qsizetype startxrefPos = pdf.lastIndexOf("startxref");
    if (startxrefPos < 0) {
        notWriterOutput("no startxref");
    }
    qint64 xrefOffset = 0;
    parseNumberAt(pdf, startxrefPos + 9, &xrefOffset);
    if (xrefOffset <= 0 || xrefOffset >= startxrefPos || !pdf.mid(xrefOffset, 4).startsWith("xref")) {
        notWriterOutput("bad startxref");
    }
    const qsizetype trailerPos = pdf.indexOf("trailer", xrefOffset);
    if (trailerPos < 0 || trailerPos > startxrefPos) {
        notWriterOutput("no trailer");
    }
    struct Entry {
        qsizetype pos; // where the 10-digit offset is written
        qint64 offset;
    };
    std::map<qint64, Entry> objects; // object number → its entry
    qsizetype pos = xrefOffset + 4;
    while (true) {
        while (pos < trailerPos && (pdf[pos] == ' ' || pdf[pos] == '\n' || pdf[pos] == '\r')) {
            ++pos;
        }
        if (pos >= trailerPos) {
            break;
        }
        qint64 first = 0;
        qint64 count = 0;
        pos = parseNumberAt(pdf, pos, &first);
        pos = parseNumberAt(pdf, pos, &count);
        while (pos < trailerPos && (pdf[pos] == ' ' || pdf[pos] == '\n' || pdf[pos] == '\r')) {
            ++pos;
        }
        for (qint64 i = 0; i < count; ++i) {
            if (pos + 20 > trailerPos) {
                notWriterOutput("short xref");
            }
            if (pdf[pos + 17] == 'n') {
                objects[first + i] = Entry{pos, pdf.mid(pos, 10).toLongLong()};
            }
            pos += 20;
        }
    }
    const qsizetype infoKey = pdf.indexOf("/Info", trailerPos);
    if (infoKey < 0) {
        notWriterOutput("no /Info");
    }
    qint64 infoObject = 0;
    parseNumberAt(pdf, infoKey + 5, &infoObject);
    const auto infoEntry = objects.find(infoObject);
    if (infoEntry == objects.end()) {
        notWriterOutput("no info object");
    }

    std::vector<Edit> edits;
    // The information dictionary, replaced whole.
    {
        const qsizetype objStart = infoEntry->second.offset;
        const qsizetype dictStart = pdf.indexOf("<<", objStart);
        const qsizetype objEnd = pdf.indexOf("endobj", objStart);
        const qsizetype dictEnd = pdf.lastIndexOf(">>", objEnd);
        if (dictStart < 0 || objEnd < 0 || dictEnd < dictStart) {
            notWriterOutput("bad info object");
        }
        const QDateTime created = info.created.isValid() ? info.created.toUTC() : QDateTime::currentDateTimeUtc();
        QByteArray dict = "<<\n";
        dict += "/Title " + pdfTextString(info.title) + "\n";
        dict += "/Author " + pdfTextString(info.author) + "\n";
        dict += "/Creator " + pdfTextString(info.creator) + "\n";
        dict += "/Producer " + pdfTextString(QStringLiteral("Qt ") + QString::fromLatin1(qVersion())) + "\n";
        dict += "/CreationDate (D:" + created.toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1() + "Z)\n";
        dict += ">>";
        edits.push_back({dictStart, dictEnd + 2 - dictStart, dict});
    }
    // The page boxes, in page order. The writer draws from the top of its whole-point box: keep that top and
    // raise the bottom, so the exact page shows exactly what was laid out.
    {
        qsizetype search = 0;
        for (const QSizeF& size : pageSizes) {
            const qsizetype box = pdf.indexOf("/MediaBox [", search);
            if (box < 0 || box > xrefOffset) {
                notWriterOutput("missing page box");
            }
            const qsizetype open = box + 10;
            const qsizetype close = pdf.indexOf(']', open);
            const QList<QByteArray> numbers = pdf.mid(open + 1, close - open - 1).simplified().split(' ');
            if (numbers.size() != 4) {
                notWriterOutput("bad page box");
            }
            const qreal writerHeight = numbers[3].toDouble();
            const qreal bottom = std::max<qreal>(writerHeight - size.height(), 0);
            const QByteArray replacement = "[" + pdfNumber(0) + " " + pdfNumber(bottom) + " " +
                                           pdfNumber(size.width()) + " " + pdfNumber(writerHeight) + "]";
            edits.push_back({open, close + 1 - open, replacement});
            search = close;
        }
        if (pdf.indexOf("/MediaBox [", search) >= 0 && pdf.indexOf("/MediaBox [", search) < xrefOffset) {
            notWriterOutput("more pages than expected");
        }
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos < b.pos; });

    auto shifted = [&](qint64 offset) {
        qint64 delta = 0;
        for (const Edit& edit : edits) {
            if (edit.pos < offset) {
                delta += edit.replacement.size() - edit.length;
            }
        }
        return offset + delta;
    };
    // Rewrite the table's offsets in place first (fixed width), then apply the edits from the end.
    for (const auto& [number, entry] : objects) {
        const QByteArray text = QByteArray::number(shifted(entry.offset)).rightJustified(10, '0');
        pdf.replace(entry.pos, 10, text);
    }
    {
        qint64 dummy = 0;
        qsizetype numberStart = startxrefPos + 9;
        while (pdf[numberStart] == ' ' || pdf[numberStart] == '\n' || pdf[numberStart] == '\r') {
            ++numberStart;
        }
        const qsizetype numberEnd = parseNumberAt(pdf, numberStart, &dummy);
        pdf.replace(numberStart, numberEnd - numberStart, QByteArray::number(shifted(xrefOffset)));
    }
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        pdf.replace(it->pos, it->length, it->replacement);
    }
    return pdf;
}

} // namespace tlr::pdf
