#include "tellaro_app/base/documents/document_fonts.h"

#include "tlr_domain/domain_error.h"

#include <QFile>

namespace tlr {

namespace {

QByteArray readAsset(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FormatError("missing font asset " + path.toStdString());
    }
    return file.readAll();
}

pdf::FontFiles readFonts() {
    pdf::FontFiles files;
    files.latin = readAsset(QStringLiteral(":/assets/fonts/NotoSans-Regular.ttf"));
    files.latinBold = readAsset(QStringLiteral(":/assets/fonts/NotoSans-Bold.ttf"));
    files.arabic = readAsset(QStringLiteral(":/assets/fonts/NotoSansArabic-Regular.ttf"));
    files.arabicBold = readAsset(QStringLiteral(":/assets/fonts/NotoSansArabic-Bold.ttf"));
    return files;
}

} // namespace

pdf::FontFiles documentFonts() {
    // Read once per process: every document used to read the same 1.5 MB of fonts out of the resources again
    // (and unpack them where the resources are compressed). The byte arrays are shared, so each caller's copy
    // costs nothing. A read that failed is tried again by the next caller.
    static const pdf::FontFiles files = readFonts();
    return files;
}

} // namespace tlr
