// The writer's output finished: what QPdfWriter cannot set (the document information, the page boxes) patched
// into its bytes.

#include "tellaro_app/base/documents/pdf_layout.h"

#include "tlr_domain/domain_error.h"

#include <QTimeZone>

#include <algorithm>
#include <map>
#include <vector>

namespace tlr::pdf {

// ---------------------------------------------------------------------------------------------------------------
// Post-processing of the writer's output

namespace {

// Four decimals with the trailing zeros stripped: 595.2760 gives 595.276 and 842.0000 gives 842.
// The loop stops once the point itself is gone, so the zeros of a whole number such as 100
// survive.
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
        // Setting bit 16 forces five hex digits, and dropping the first leaves four with their
        // leading zeros: A is 0x41, then 10041, then 0041. A character beyond the basic plane
        // arrives as two surrogates and becomes two such groups.
        out += QByteArray::number(c.unicode() | 0x10000, 16).mid(1).toUpper();
    }
    out += '>';
    return out;
}

[[noreturn]] void notWriterOutput(const char* what) {
    throw FormatError(std::string("unexpected PDF layout: ") + what);
}

// One replacement in the writer's bytes. Positions refer to the unpatched file, so they stay valid
// only while nothing before them has changed length.
struct Edit {
    qsizetype pos;
    qsizetype length;
    QByteArray replacement;
};

// Skips blanks, reads digits and returns the position just after the last one, so that calls can
// be chained. Signs are not accepted, and a missing number throws.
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

// Collects the changes as edits against the original positions, corrects the cross-reference
// offsets for the bytes gained or lost, and only then splices the edits in. `pageSizes` needs one
// entry per page, in points and in page order. A layout that fails one of the checks throws a
// FormatError instead of returning a half-patched file.
QByteArray finishPdf(QByteArray pdf, const std::vector<QSizeF>& pageSizes, const PdfInfo& info) {
    // Locate the cross-reference table and the trailer.
    const qsizetype startxrefPos = pdf.lastIndexOf("startxref");
    if (startxrefPos < 0) {
        notWriterOutput("no startxref");
    }
    qint64 xrefOffset = 0;
    parseNumberAt(pdf, startxrefPos + 9, &xrefOffset);
    // Only a classic table, opening with the word xref, is accepted; a cross-reference stream
    // would be refused here.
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
    // Each round reads one subsection: its first object number and its count, then that many
    // entries of 20 bytes.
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
            // Byte 17 of an entry is n for an object in use and f for a free one. A free entry
            // holds no byte offset, so it is left out and its digits are never shifted.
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
        // Searching backwards from endobj finds the outermost closing brackets, even if the
        // dictionary holds nested ones.
        const qsizetype dictEnd = pdf.lastIndexOf(">>", objEnd);
        if (dictStart < 0 || objEnd < 0 || dictEnd < dictStart) {
            notWriterOutput("bad info object");
        }
        // The date is written with a Z suffix, so it has to be in UTC. An invalid date falls back
        // to the current time.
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
            // A writer box 842 high for a page of 841.89 gets its bottom at 0.11 and keeps its top
            // at 842. A page taller than the writer's box keeps the bottom at 0.
            const qreal bottom = std::max<qreal>(writerHeight - size.height(), 0);
            const QByteArray replacement = "[" + pdfNumber(0) + " " + pdfNumber(bottom) + " " +
                                           pdfNumber(size.width()) + " " + pdfNumber(writerHeight) + "]";
            edits.push_back({open, close + 1 - open, replacement});
            search = close;
        }
        // A box left over means that `pageSizes` is shorter than the document, and that page would
        // keep the writer's rounded size.
        if (pdf.indexOf("/MediaBox [", search) >= 0 && pdf.indexOf("/MediaBox [", search) < xrefOffset) {
            notWriterOutput("more pages than expected");
        }
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos < b.pos; });

    // Where an original offset ends up once the edits are applied. If an edit at 5000 adds 30
    // bytes, 6000 becomes 6030 and 4000 stays; an edit starting exactly at the offset does not
    // move it.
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
        // This number may gain or lose a digit. It comes after the table and the edited objects,
        // so the positions still to be used are not disturbed.
        qsizetype numberStart = startxrefPos + 9;
        while (pdf[numberStart] == ' ' || pdf[numberStart] == '\n' || pdf[numberStart] == '\r') {
            ++numberStart;
        }
        const qsizetype numberEnd = parseNumberAt(pdf, numberStart, &dummy);
        pdf.replace(numberStart, numberEnd - numberStart, QByteArray::number(shifted(xrefOffset)));
    }
    // Going from the last edit to the first keeps the positions of the remaining ones valid.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        pdf.replace(it->pos, it->length, it->replacement);
    }
    return pdf;
}

} // namespace tlr::pdf
