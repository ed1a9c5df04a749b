#pragma once

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <functional>
#include <memory>
#include <vector>

class QPaintDevice;
class QPainter;
class QPdfWriter;

// A small box layout over QPdfWriter/QPainter/QTextLayout: measured items, a vertical flow that breaks into
// pages (tables repeat their header row), per-page sizes, vector QR codes and link annotations. Every length of
// this API is in PDF points; the painter works in device units of a fixed resolution underneath.
namespace tlr::pdf {

inline constexpr qreal kPointsPerMm = 72.0 / 25.4;

// True when the text holds a character of the Arabic block (U+0600 to U+06FF).
bool containsArabic(const QString& text);

// The TrueType files of the documents. Bold faces may be empty: the regular file then serves for bold too.
struct FontFiles {
    QByteArray latin;
    QByteArray latinBold;
    QByteArray arabic;
    QByteArray arabicBold;
};

// Family names of the registered fonts. Registration is done once per distinct file content.
struct FontFamilies {
    QString latin;
    QString arabic;
};

// Registers the files with the font database (once per content) and gives their family names. Fails with a
// FormatError when a file is empty or not a font.
FontFamilies registerFonts(const FontFiles& files);

struct TextStyle {
    QStringList families; // first entry preferred, the rest as fallback
    qreal size = 10;
    bool bold = false;
    QColor color = Qt::black;
};

// Horizontal alignment, always absolute: left stays left inside right-to-left text.
enum class HAlign { left, center, right };
enum class VAlign { top, center };

class Canvas;

// A measured and painted box. `height` may be asked several times; items cache what they lay out.
class Item {
public:
    virtual ~Item() = default;
    virtual qreal height(Canvas& canvas, qreal width) = 0;
    virtual void paint(Canvas& canvas, QPointF topLeft, qreal width) = 0;
    // The item's natural width (widest line) when given unlimited room; used by rows of runs.
    virtual qreal naturalWidth(Canvas& canvas);
    // Distance from the top to the first baseline, for items that hold text; 0 otherwise.
    virtual qreal baseline(Canvas& canvas, qreal width);
    // Spacers at the top of a new page are dropped.
    virtual bool isSpacer() const { return false; }
    // Where the item may be cut between two pages at this width: offsets from its top, ascending, strictly
    // inside its height, each between two lines of text (so that no line is cut). None: kept whole.
    virtual std::vector<qreal> breaks(Canvas& canvas, qreal width);
    // Paints the part of the item between `from` and `to` (offsets from its top, as `breaks` gives them) with
    // the item's top at `topLeft`: a line belongs to the part its top falls in, anything that cannot be cut to
    // the part its own top falls in. The whole range paints as `paint` does.
    virtual void paintPart(Canvas& canvas, QPointF topLeft, qreal width, qreal from, qreal to);
};
using ItemPtr = std::shared_ptr<Item>;

// Converts points to device units and holds the painter while painting.
class Canvas {
public:
    explicit Canvas(QPaintDevice* device);
    QPaintDevice* device() const { return _device; }
    qreal scale() const { return _scale; }
    QPainter* painter() const { return _painter; }
    void setPainter(QPainter* painter) { _painter = painter; }
    QFont font(const TextStyle& style) const;

private:
    QPaintDevice* _device;
    qreal _scale;
    QPainter* _painter = nullptr;
};

// One paragraph of text, wrapped to the width, with its own base direction and an absolute alignment.
struct TextSpec {
    QString text;
    TextStyle style;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    HAlign align = HAlign::left;
    QString linkHref; // when set, the whole text is a link annotation to this address
};
ItemPtr text(TextSpec spec);

ItemPtr spacer(qreal height);

// A horizontal line of `thickness` centred in a band of `band` points, with space above and below.
ItemPtr rule(qreal thickness, QColor color, qreal band, qreal above = 0, qreal below = 0);

// Children one above the other, each given the full width, with a gap between them.
ItemPtr column(std::vector<ItemPtr> children, qreal gap = 0);

// Insets around a child, with an optional fill behind it.
ItemPtr box(ItemPtr child, QMarginsF insets, QColor fill = QColor());

// A child of fixed width placed at one side (or the centre) of the available width.
ItemPtr sized(ItemPtr child, qreal width, HAlign align);

// Children side by side. A child with flex 0 takes its natural width; the others share what remains in
// proportion to their flex. `rightToLeft` places the first child at the right.
struct RowChild {
    ItemPtr item;
    qreal flex = 1;
    qreal fixedWidth = -1; // >= 0: exactly this width
    qreal maxWidth = -1;   // >= 0: a natural-width child (flex 0) takes at most this width
};
ItemPtr row(std::vector<RowChild> children, qreal gap, VAlign valign, bool rightToLeft);

// Runs of text placed one after the other on a line in visual order (left to right, or right to left when
// `rightToLeft`), each laid out on its own so that its characters are never reordered with its neighbours;
// a run that does not fit goes to the next line.
ItemPtr runs(std::vector<TextSpec> parts, bool rightToLeft);

// The dark modules of a QR code, row by row.
struct QrMatrix {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};
enum class QrLevel { L, M, Q, H };
// Encodes UTF-8 bytes in byte mode at the given error-correction level; FormatError when it cannot.
QrMatrix encodeQr(const QByteArray& utf8, QrLevel level);
// The code drawn as vector squares filling a square of `side` points (no quiet zone of its own).
ItemPtr qrCode(QrMatrix matrix, qreal side, QColor color = Qt::black);

// A table whose header row repeats at the top of every page it reaches. Cells are items; the table draws the
// borders and the header fill.
struct Table {
    std::vector<qreal> columnFlex;
    std::vector<ItemPtr> header;
    std::vector<std::vector<ItemPtr>> rows;
    QColor headerFill;
    QColor border;
    qreal borderWidth = 0.4;
    bool rightToLeft = false; // first column at the right
};
using TablePtr = std::shared_ptr<Table>;

// One block of a flowing document: an item, kept whole on one page when it fits on one and otherwise cut
// between lines across pages, or a table split between rows (a row taller than a page between the lines of
// its tallest cell), its header repeated on every page it reaches.
struct Block {
    ItemPtr item;
    TablePtr table;
};

// Page layout of a flowing document. The footer is built per page, knowing the page number and count.
struct FlowPage {
    QSizeF size;
    qreal margin = 36;
    std::function<ItemPtr(int page, int count)> footer;
    qreal footerGap = 12;
};

// Document information written into the PDF.
struct PdfInfo {
    QString title;
    QString author;
    QString creator;
    QDateTime created;
};

// Lays the blocks out over as many pages as needed (counting them first, so that footers know the count) and
// gives the PDF bytes.
QByteArray renderFlow(const std::vector<Block>& blocks, const FlowPage& page, const PdfInfo& info);

// One page per item, each page `width` wide and as tall as its item plus the margins.
struct SizedPages {
    QByteArray pdf;
    std::vector<QSizeF> pageSizes;
};
SizedPages renderPages(const std::vector<ItemPtr>& pages, qreal width, qreal margin, const PdfInfo& info);

// Rewrites what QPdfWriter cannot express: exact fractional page boxes (it rounds them to whole points) and an
// information dictionary with an author, added as an incremental update. Throws FormatError on bytes that are
// not the writer's output.
QByteArray finishPdf(QByteArray pdf, const std::vector<QSizeF>& pageSizes, const PdfInfo& info);

} // namespace tlr::pdf
