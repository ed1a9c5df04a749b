/*
 * Checks what the desktop host gives the controller: one document archive for the process, a
 * support folder derived from the platform's data folder, and a MacHostClient that refuses what it
 * is asked. Two of the tests set environment variables, which the whole process shares, and put
 * the saved value back afterwards.
 */
#include "tellaro_controller/host_bridges.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace tlr;

namespace {

TEST(DesktopDocumentArchive, IsOneArchiveForTheWholeProcess) {
    DocumentArchive& first = desktopDocumentArchive();
    DocumentArchive& second = desktopDocumentArchive();
    EXPECT_EQ(&first, &second);
}

class SupportDirectory : public test::TempDirTest {};

TEST_F(SupportDirectory, ComesFromThePlatformAndIsNotCreated) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit());
    const QString folder = desktopSupportDirectory();
    EXPECT_TRUE(folder.startsWith(QDir::toNativeSeparators(path("data")))) << folder.toStdString();
    EXPECT_TRUE(QDir::isAbsolutePath(folder));
    // Asking for the path must not create it; the variable points into the temporary folder, where
    // nothing of that name exists yet.
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The archive keeps its settings there.
    EXPECT_TRUE(desktopDocumentArchive().settingsPath().startsWith(folder));
    qputenv("XDG_DATA_HOME", saved);
}

TEST(MacHostClient, IsNeverConfiguredAndRefusesEveryRequest) {
    const QByteArray savedHome = qgetenv("HOME");
    // Even a home folder in the macOS form does not make the client configured.
    qputenv("HOME", "/Users/caisse");
    MacHostClient client;
    EXPECT_FALSE(client.configured());
    qputenv("HOME", savedHome);

    // A named action and an empty object get the same refusal, so it does not depend on the
    // request.
    for (const nlohmann::json& request : {nlohmann::json{{"action", "pair_local"}}, nlohmann::json::object()}) {
        try {
            test::awaitTask(client.call(request));
            ADD_FAILURE() << "a request succeeded";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "mac_host_missing");
            EXPECT_EQ(error.message(), "Utilisez la fabrication macOS complète pour préparer le Mac principal.");
            EXPECT_FALSE(error.retryable());
        }
    }
}

TEST(MacHostClient, PreparationCompletesAtOnce) {
    MacHostClient client;
    auto task = client.prepare();
    // Finished before any event is processed: no timer, no network, no disk.
    EXPECT_TRUE(task.isReady());
    // Awaited all the same, so that a failure held by the finished task would surface.
    test::awaitTask(std::move(task));
}

} // namespace
