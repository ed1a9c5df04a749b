/*
 * Loads the regular and bold fonts for Latin and Arabic text from the Qt resources into memory for
 * the PDF code; a font that cannot be opened ends the call with a FormatError instead of an
 * incomplete set.
 */
#include "tellaro_app/documents/document_fonts.h"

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

} // namespace

pdf::FontFiles documentFonts() {
    pdf::FontFiles files;
    files.latin = readAsset(QStringLiteral(":/assets/fonts/NotoSans-Regular.ttf"));
    files.latinBold = readAsset(QStringLiteral(":/assets/fonts/NotoSans-Bold.ttf"));
    files.arabic = readAsset(QStringLiteral(":/assets/fonts/NotoSansArabic-Regular.ttf"));
    files.arabicBold = readAsset(QStringLiteral(":/assets/fonts/NotoSansArabic-Bold.ttf"));
    return files;
}

} // namespace tlr
