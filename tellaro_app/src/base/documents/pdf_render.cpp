// The layout rendered into PDF pages: the tables cut into rows that flow across pages, and the writer set up
// for a flow of blocks or for pages laid out whole.

#include "tellaro_app/base/documents/pdf_layout.h"

#include "pdf_breaks.h"

#include "tlr_domain/domain_error.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tlr::pdf {

using namespace page_breaks;

namespace {

// Device resolution of the writer: fine enough that glyph advances and rules keep their fractional widths.
constexpr int kResolution = 720;

} // namespace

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

} // namespace tlr::pdf
