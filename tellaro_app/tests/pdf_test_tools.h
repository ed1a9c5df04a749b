#pragma once

// Inspection of produced PDFs with poppler (pdfinfo, pdftotext, pdftoppm) and zbar (zbarimg).

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tlr::test {

// The bytes of a file written by the code under test; a file that cannot be read fails the test.
inline QByteArray readFile(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    return f.readAll();
}

// Scratch files of the inspections; TLR_PDF_KEEP names a folder that keeps them after the run.
inline QString pdfScratch() {
    static QTemporaryDir dir;
    const QString keep = qEnvironmentVariable("TLR_PDF_KEEP");
    if (!keep.isEmpty()) {
        QDir().mkpath(keep);
        return keep;
    }
    // An empty path would put the scratch files in the file system's top folder: the test stops instead.
    if (!dir.isValid()) {
        throw std::runtime_error("no scratch folder for the PDF inspections: " + dir.errorString().toStdString());
    }
    return dir.path();
}

// Where rendered pages are kept for a person to look at: under the build folder (the test binary lives two
// levels below it when the variable is not passed on).
inline QString artifactDir() {
    QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    if (root.isEmpty()) {
        root = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../..")).absolutePath();
    }
    const QString dir = root + QStringLiteral("/artifacts/documents");
    QDir().mkpath(dir);
    return dir;
}

inline QString writePdf(const QByteArray& pdf, const QString& name = QStringLiteral("doc")) {
    static int counter = 0;
    const QString path = pdfScratch() + QStringLiteral("/%1-%2.pdf").arg(name).arg(++counter);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pdf);
    return path;
}

inline QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The text of one page (1-based), or of the whole document for page 0; `layout` keeps each printed line
// together (a label and its value on one line) rather than poppler's reading order.
inline QString pdfText(const QByteArray& pdf, int page = 0, bool layout = false) {
    QStringList args;
    if (layout) {
        args << QStringLiteral("-layout");
    }
    if (page > 0) {
        args << QStringLiteral("-f") << QString::number(page) << QStringLiteral("-l") << QString::number(page);
    }
    args << writePdf(pdf) << QStringLiteral("-");
    return runTool(QStringLiteral("pdftotext"), args);
}

inline QString pdfInfo(const QByteArray& pdf, const QStringList& extra = {}) {
    return runTool(QStringLiteral("pdfinfo"), extra + QStringList{writePdf(pdf)});
}

// A value line of pdfinfo, e.g. "Title".
inline QString pdfInfoField(const QString& info, const QString& field) {
    const QRegularExpression line(QStringLiteral("^%1:\\s*(.*)$").arg(QRegularExpression::escape(field)),
                                  QRegularExpression::MultilineOption);
    return line.match(info).captured(1).trimmed();
}

inline int pdfPages(const QByteArray& pdf) {
    return pdfInfoField(pdfInfo(pdf), QStringLiteral("Pages")).toInt();
}

// Renders one page to a PNG file and gives its path.
inline QString renderPage(const QByteArray& pdf, int page, const QString& outBase, int dpi = 150) {
    runTool(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QString::number(dpi),
                                         QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                                         QString::number(page), QStringLiteral("-singlefile"), writePdf(pdf), outBase});
    return outBase + QStringLiteral(".png");
}

// The decoded symbols of an image, one per line ("QR-Code:<text>").
inline QString decodeCodes(const QString& png) {
    QProcess process;
    process.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), png});
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline QString pdfLines(const QByteArray& pdf, int page = 0) {
    return pdfText(pdf, page, true);
}

// Whitespace runs made single spaces; ligatures and Arabic presentation forms (how extracted shaped text comes
// back) brought to their base letters; poppler's direction embeddings dropped.
inline QString normalised(const QString& text) {
    QString out = text.normalized(QString::NormalizationForm_KC);
    out.remove(QRegularExpression(QStringLiteral("[\\x{202A}-\\x{202E}]")));
    return out.simplified();
}

inline int countOf(const QString& haystack, const QString& needle) {
    return static_cast<int>(haystack.count(needle));
}

} // namespace tlr::test
