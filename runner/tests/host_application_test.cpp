// The program's QApplication: Qt's own options among the arguments change nothing, and the register's folder
// does not depend on the name of the program's file.
#include "tellaro_host/host_application.h"

#include "test_support/printers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

namespace tlr {
namespace {

// Runs a copy of the probe named `programName` with `arguments`; gives its "key=value" lines.
std::map<QString, QString> runProbe(const QTemporaryDir& folder, const QString& programName,
                                    const QStringList& arguments) {
    const QString program = folder.filePath(programName);
    // QFile::copy does not overwrite and returns false when the target exists, so a copy already
    // in the folder is reused.
    if (!QFile::exists(program) && !QFile::copy(QStringLiteral(TLR_HOST_APPLICATION_PROBE), program)) {
        ADD_FAILURE() << "the probe could not be copied";
        return {};
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Both variables point into the temporary folder, which keeps the user's own data out of the
    // test and makes the expected data path predictable.
    environment.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("home/.local/share")));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        ADD_FAILURE() << "the probe did not end";
        // The child is ended and waited for before `process` is destroyed. Callers check for the
        // empty map first, because at() would throw on a missing key.
        process.kill();
        process.waitForFinished();
        return {};
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    std::map<QString, QString> values;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Splits at the first "=", so a value may contain more of them. "organisation=" has it at
        // index 12 and stores an empty value, while a line without a key is skipped.
        if (equals > 0) {
            values[line.left(equals)] = line.mid(equals + 1);
        }
    }
    return values;
}

TEST(HostApplication, QtOptionsAmongTheArgumentsChangeNothing) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString styleSheet = folder.filePath(QStringLiteral("evil.qss"));
    QFile file(styleSheet);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("QWidget { background: red; }");
    file.close();
    // Options that QApplication would take out of argv and act on if it received them. The
    // platform named here differs from the "offscreen" of the environment, so the result shows
    // which of the two was used.
    const QStringList arguments{QStringLiteral("-stylesheet"),  styleSheet,
                                QStringLiteral("-platform"),    QStringLiteral("minimal"),
                                QStringLiteral("-style"),       QStringLiteral("windows"),
                                QStringLiteral("--tlr-network")};
    const auto values = runProbe(folder, QStringLiteral("tellaro_desktop"), arguments);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.at(QStringLiteral("stylesheet")), QString()) << "an argument loaded a style sheet file";
    EXPECT_EQ(values.at(QStringLiteral("platform")), QStringLiteral("offscreen"))
        << "an argument chose the display plug-in instead of the environment";
    EXPECT_EQ(values.at(QStringLiteral("arguments")), QStringLiteral("1")) << "Qt saw more than the program name";
}

TEST(HostApplication, TheFolderIsNamedAfterTheProgramNotItsFile) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Both copies run in one folder and so share one home. Only the file name differs between the
    // two runs.
    const auto original = runProbe(folder, QStringLiteral("tellaro_desktop"), {});
    const auto renamed = runProbe(folder, QStringLiteral("caisse-copie"), {});
    ASSERT_FALSE(original.empty());
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(renamed.at(QStringLiteral("name")), QStringLiteral("tellaro_desktop"));
    EXPECT_EQ(renamed.at(QStringLiteral("organisation")), QString());
    EXPECT_EQ(renamed.at(QStringLiteral("data")), original.at(QStringLiteral("data")));
    // On Linux the application data path is the data home, then the organisation, then the
    // application name. With an empty organisation, the program's name follows "share" directly.
    EXPECT_EQ(renamed.at(QStringLiteral("data")),
              QDir(folder.path()).filePath(QStringLiteral("home/.local/share/tellaro_desktop")));
}

} // namespace
} // namespace tlr
