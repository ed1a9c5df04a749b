// The Win32 resources are only compiled here (the mingw-w64 check), which cannot tell a wrong value from a
// right one: these tests read the manifest, the resource script and the icon file themselves.
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QtEndian>
#include <gtest/gtest.h>

#include <map>

namespace {

// The source folder is compiled in as a literal, so the tests find the files whatever the working
// directory is.
QString win32File(const QString& name) {
    return QStringLiteral(TLR_RUNNER_SOURCE_DIR "/win32/") + name;
}

// An unreadable file records a failure but does not stop the test: the caller goes on with empty
// data, so its own checks usually fail as well.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

// The texts keep the last element read, so the count is what shows an execution level that is
// missing or given twice.
struct ManifestValues {
    QString executionLevel;
    QString uiAccess;
    int executionLevelCount = 0;
    QString dpiAwareness;
    QStringList supportedOs;
};

// Walks the manifest once and picks elements by local name and namespace together, so an element
// of the right name in the wrong namespace leaves its field empty.
ManifestValues readManifest() {
    ManifestValues values;
    QXmlStreamReader xml(readAll(win32File(QStringLiteral("tellaro_desktop.manifest"))));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        // This is a view into the reader's current token, so it must not be used once the reader
        // has moved on, as readElementText does below.
        const auto name = xml.name();
        if (name == QLatin1String("requestedExecutionLevel") &&
            xml.namespaceUri() == QLatin1String("urn:schemas-microsoft-com:asm.v3")) {
            ++values.executionLevelCount;
            values.executionLevel = xml.attributes().value(QLatin1String("level")).toString();
            values.uiAccess = xml.attributes().value(QLatin1String("uiAccess")).toString();
        } else if (name == QLatin1String("dpiAwareness") &&
                   xml.namespaceUri() == QLatin1String("http://schemas.microsoft.com/SMI/2016/WindowsSettings")) {
            values.dpiAwareness = xml.readElementText().trimmed();
        } else if (name == QLatin1String("supportedOS") &&
                   xml.namespaceUri() == QLatin1String("urn:schemas-microsoft-com:compatibility.v1")) {
            values.supportedOs.append(xml.attributes().value(QLatin1String("Id")).toString());
        }
    }
    // A syntax error also ends the loop, as atEnd then returns true. Without this check a broken
    // manifest would look like one that merely lacks some elements.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return values;
}

TEST(Manifest, RunsAsTheInvokingUserPerMonitorAwareOnWindows10AndLater) {
    const ManifestValues manifest = readManifest();
    EXPECT_EQ(manifest.executionLevelCount, 1);
    EXPECT_EQ(manifest.executionLevel, QStringLiteral("asInvoker"));
    EXPECT_EQ(manifest.uiAccess, QStringLiteral("false"));
    EXPECT_EQ(manifest.dpiAwareness, QStringLiteral("PerMonitorV2"));
    // The whole list is compared, so an additional supported system fails the test just as a
    // missing one does.
    EXPECT_EQ(manifest.supportedOs, QStringList{QStringLiteral("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")});
}

// The resource script without its comments, one statement per line.
QString resourceScript() {
    QString text = QString::fromUtf8(readAll(win32File(QStringLiteral("tellaro_desktop.rc"))));
    text.remove(QRegularExpression(QStringLiteral("//[^\\n]*")));
    return text;
}

// Collects the statements whose value is a quoted text; a VALUE followed by numbers does not match
// the pattern. A repeated name is reported as a failure, and the later text then replaces the
// earlier one.
std::map<QString, QString> versionStrings(const QString& script) {
    std::map<QString, QString> values;
    static const QRegularExpression value(QStringLiteral("VALUE\\s+\"([^\"]+)\"\\s*,\\s*\"([^\"]*)\""));
    for (auto it = value.globalMatch(script); it.hasNext();) {
        const auto match = it.next();
        EXPECT_EQ(values.count(match.captured(1)), 0u) << "twice: " << match.captured(1).toStdString();
        values[match.captured(1)] = match.captured(2);
    }
    return values;
}

TEST(ResourceScript, VersionBlockNamesTheProgramAndItsVersion) {
    const QString script = resourceScript();
    const std::map<QString, QString> strings = versionStrings(script);
    const std::map<QString, QString> expected{
        {"FileDescription", "tellaro_desktop"}, {"FileVersion", "0.36.5+75"},
        {"InternalName", "tellaro_desktop"},    {"OriginalFilename", "tellaro_desktop.exe"},
        {"ProductName", "tellaro_desktop"},     {"ProductVersion", "0.36.5+75"},
    };
    // Comparing whole maps also catches a text that the script has and the test does not expect.
    EXPECT_EQ(strings, expected);

    // The binary version fields must say the same as the texts.
    static const QRegularExpression fixed(QStringLiteral("^\\s*(FILEVERSION|PRODUCTVERSION)\\s+([0-9 ,]+)$"),
                                          QRegularExpression::MultilineOption);
    QSet<QString> seen;
    for (auto it = fixed.globalMatch(script); it.hasNext();) {
        const auto match = it.next();
        seen.insert(match.captured(1));
        // Spaces are dropped first, so "0, 36, 5, 75" and "0,36,5,75" count as the same version.
        EXPECT_EQ(match.captured(2).remove(' ').trimmed(), QStringLiteral("0,36,5,75"))
            << match.captured(1).toStdString();
    }
    // The loop above checks nothing when no line matches; this makes sure that both statements
    // were really found.
    EXPECT_EQ(seen, (QSet<QString>{"FILEVERSION", "PRODUCTVERSION"}));
    EXPECT_TRUE(script.contains(QRegularExpression(QStringLiteral("FILETYPE\\s+VFT_APP"))));
}

TEST(ResourceScript, EmbedsTheManifestAndIconGroup101) {
    const QString script = resourceScript();
    EXPECT_TRUE(script.contains(QRegularExpression(
        QStringLiteral("CREATEPROCESS_MANIFEST_RESOURCE_ID\\s+RT_MANIFEST\\s+\"tellaro_desktop\\.manifest\""))));

    static const QRegularExpression icon(QStringLiteral("^\\s*(\\w+)\\s+ICON\\s+\"([^\"]+)\"\\s*$"),
                                         QRegularExpression::MultilineOption);
    const auto match = icon.match(script);
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(2), QStringLiteral("tellaro_desktop.ico"));

    // The identifier the script uses must be 101 in the header it includes.
    EXPECT_TRUE(script.contains(QStringLiteral("#include \"resource.h\"")));
    const QString header = QString::fromUtf8(readAll(win32File(QStringLiteral("resource.h"))));
    // The captured name consists of word characters only, so it can go into the pattern without
    // escaping.
    const QRegularExpression define(QStringLiteral("#define\\s+") + match.captured(1) + QStringLiteral("\\s+(\\d+)"));
    const auto defined = define.match(header);
    ASSERT_TRUE(defined.hasMatch()) << match.captured(1).toStdString();
    EXPECT_EQ(defined.captured(1), QStringLiteral("101"));
}

TEST(IconFile, HoldsSevenImagesFrom16To256Pixels) {
    const QByteArray ico = readAll(win32File(QStringLiteral("tellaro_desktop.ico")));
    // The header is three 16-bit numbers, 6 bytes in all, and must be there before any of them is
    // read.
    ASSERT_GE(ico.size(), 6);
    const auto* data = reinterpret_cast<const uchar*>(ico.constData());
    EXPECT_EQ(qFromLittleEndian<quint16>(data), 0);
    EXPECT_EQ(qFromLittleEndian<quint16>(data + 2), 1) << "an icon file, not a cursor";
    const int count = qFromLittleEndian<quint16>(data + 4);
    // Each directory entry takes 16 bytes, so seven images need at least 6 + 112 = 118 bytes. The
    // loop may read every entry once this holds.
    ASSERT_GE(ico.size(), 6 + 16 * count);

    QList<int> sizes;
    for (int i = 0; i < count; ++i) {
        const uchar* entry = data + 6 + 16 * i;
        // A size byte of 0 means 256, which does not fit in one byte.
        const int width = entry[0] == 0 ? 256 : entry[0];
        const int height = entry[1] == 0 ? 256 : entry[1];
        const quint32 length = qFromLittleEndian<quint32>(entry + 8);
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        // The sum is made in 64 bits because it could wrap in 32: offset 0xFFFFFFF0 with length
        // 0x20 would come out as 0x10 and pass.
        ASSERT_LE(qint64(offset) + length, ico.size()) << "image " << i << " runs past the file";
        EXPECT_EQ(width, height);
        // The directory must tell the truth about each image.
        QImage image;
        // The bytes are decoded on their own, outside the icon file, so each image must be a
        // complete file such as a PNG. The bare bitmap form that icons also allow has no file
        // header and would fail here.
        ASSERT_TRUE(image.loadFromData(ico.mid(offset, length))) << "image " << i << " does not decode";
        EXPECT_EQ(image.size(), QSize(width, height)) << "image " << i;
        EXPECT_TRUE(image.hasAlphaChannel());
        sizes.append(width);
    }
    // A list, unlike a set, also fixes the order of the images in the file and shows a repeated
    // size.
    EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
}

} // namespace
