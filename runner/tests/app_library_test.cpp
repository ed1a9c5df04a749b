#include "probe_root.h"

#include "tellaro_host/app_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// The label is found by object name at any depth. Without one the result is an empty string, which
// a row can expect as well.
QString labelText(QWidget* root) {
    auto* label = root->findChild<QLabel*>(QStringLiteral("app-starting"));
    return label != nullptr ? label->text() : QString();
}

#ifdef TLR_HAS_APP_ROOT
// The register's root starts the controller on the user's own folders and secure store: through the library
// only the network window is built here; the root itself has its own tests.
TEST(AppLibrary, BuildsTheRootThroughTheExportedEntry) {
    AppLibrary library(QStringLiteral(TLR_APP_LIBRARY_PATH));
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    // Declared after the library, so the root is destroyed while the library object still exists.
    std::unique_ptr<QWidget> networkRoot(library.rootFactory()({"--lang", "fr", "--tlr-network"}, PlatformServices{}));
    ASSERT_NE(networkRoot, nullptr);
    EXPECT_EQ(networkRoot->findChild<QLabel*>(QStringLiteral("app-starting")), nullptr) << "still the stand-in";
}
#else
TEST(AppLibrary, BuildsTheRootThroughTheExportedEntry) {
    AppLibrary library(QStringLiteral(TLR_APP_LIBRARY_PATH));
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    const RootFactory factory = library.rootFactory();
    const PlatformServices services;

    // The same factory serves both roles: the arguments alone decide which text the root shows.
    std::unique_ptr<QWidget> registerRoot(factory({"--lang", "fr"}, services));
    ASSERT_NE(registerRoot, nullptr);
    EXPECT_EQ(labelText(registerRoot.get()), QStringLiteral("Démarrage de la caisse…"));

    std::unique_ptr<QWidget> networkRoot(factory({"--lang", "fr", "--tlr-network"}, services));
    ASSERT_NE(networkRoot, nullptr);
    EXPECT_EQ(labelText(networkRoot.get()), QStringLiteral("Ouverture de la configuration réseau…"));
}
#endif

// Saves what the user sees under the build folder, for a look by eye.
void saveScreenshot(QWidget* window, const QString& name) {
    // The variable is read when the test runs, with the temporary folder as fallback. The results
    // of creating the folder and saving are not checked, so a missing picture does not fail a
    // test.
    const QString folder = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
    QDir().mkpath(folder);
    window->grab().save(QDir(folder).filePath(name));
}

TEST(AppLibrary, TheHostRunsTheLibraryRootAndEndsWithZero) {
    AppLibrary library(QStringLiteral(TLR_APP_LIBRARY_PATH));
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    const RootFactory inner = library.rootFactory();
    struct Row {
        const char* name;
        QStringList arguments;
        QString title;
        QString text;
    };
#ifdef TLR_HAS_APP_ROOT
    // The expected text is empty because this root has no "app-starting" label.
    const Row rows[] = {{"network", {"--tlr-network"}, QStringLiteral("Tellaro – Configuration réseau"), QString()}};
#else
    const Row rows[] = {
        {"register", {}, QStringLiteral("Tellaro Desktop"), QStringLiteral("Démarrage de la caisse…")},
        {"network",
         {"--tlr-network"},
         QStringLiteral("Tellaro – Configuration réseau"),
         QStringLiteral("Ouverture de la configuration réseau…")},
    };
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString shownTitle;
        QString shownText;
        // The wrapper passes the library's root on unchanged and keeps a hold on it to look at the
        // window. The captures by reference stay valid because runHost returns before they leave
        // scope.
        const int code = runHost(row.arguments, [&](const QStringList& args, const PlatformServices& services) {
            QWidget* root = inner(args, services);
            if (root != nullptr) {
                // The host does not have the root yet at this point, so its window is read from
                // the event loop. With the root as context, the timer is dropped if the root is
                // destroyed first.
                QTimer::singleShot(0, root, [&, root] {
                    shownTitle = root->window()->windowTitle();
                    shownText = labelText(root);
                    saveScreenshot(root->window(), QStringLiteral("host-%1.png").arg(QLatin1String(row.name)));
                    // Closing the window is what lets runHost return.
                    root->window()->close();
                });
            }
            return root;
        });
        EXPECT_EQ(code, hostExitNormal);
        EXPECT_EQ(shownTitle, row.title);
        EXPECT_EQ(shownText, row.text);
    }
}

TEST(AppLibrary, ALibraryThatCannotServeBuildsNoRoot) {
    struct Row {
        const char* name;
        QString path;
    };
    // A genuine shared library at an absolute path, so the row is about the absent entry and not
    // about an unreadable file.
    const QString qtCore = QDir(QLibraryInfo::path(QLibraryInfo::LibrariesPath)).filePath("libQt6Core.so.6");
    const Row rows[] = {
        {"missing file", QDir::temp().filePath("tlr-no-such-folder/data/app.so")},
        {"relative path", QStringLiteral("data/app.so")},
        {"library without the entry", qtCore},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppLibrary library(row.path);
        EXPECT_FALSE(library.load());
        EXPECT_FALSE(library.errorString().isEmpty());
        // The factory can still be called after a failed load. It returns null, and runHost turns
        // that null into hostExitNoWindow.
        EXPECT_EQ(library.rootFactory()({}, PlatformServices{}), nullptr);
        EXPECT_EQ(runHost({}, library.rootFactory()), hostExitNoWindow);
    }
}

TEST(DesktopProgram, EndsWithOneWhenTheApplicationLibraryIsMissing) {
    // A copy of the program in a folder without "data/app.so": it must neither open a window nor load a
    // library from the working directory, which here holds one.
    QTemporaryDir installation;
    QTemporaryDir workingDirectory;
    ASSERT_TRUE(installation.isValid() && workingDirectory.isValid());
    const QString program = installation.filePath(QStringLiteral("tellaro_desktop"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TLR_DESKTOP_PROGRAM), program));
    ASSERT_TRUE(QDir(workingDirectory.path()).mkpath(QStringLiteral("data")));
    // The copy keeps the library's own file name, so a lookup relative to the working directory
    // would find it.
    ASSERT_TRUE(QFile::copy(
        QStringLiteral(TLR_APP_LIBRARY_PATH),
        QDir(workingDirectory.path())
            .filePath(QStringLiteral("data/") + QFileInfo(QStringLiteral(TLR_APP_LIBRARY_PATH)).fileName())));

    QProcess process;
    process.setWorkingDirectory(workingDirectory.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(program, {QStringLiteral("--tlr-network")});
    ASSERT_TRUE(process.waitForFinished(60000)) << "the program kept running without its library";
    // An exit code means something only after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), hostExitNoWindow);
    // runHost gives the same exit code for a null root. The message from main() shows that loading
    // was the step that failed.
    EXPECT_TRUE(process.readAllStandardError().contains("application library could not be loaded"));
}

} // namespace
} // namespace tlr
