// The platform seams of the chat: private temporary folders and the files a file dialog hands over.

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"
#include "tlr_workspace/qvo_prompts.h"
#include "tlr_workspace/temp_folders.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using test::awaitTask;

// Gives each test a temporary folder of its own. The tests of picked files use it too, since they
// need real files on the disk.
class TempFoldersTest : public test::TempDirTest {};

TEST_F(TempFoldersTest, MakesUniqueFoldersThatStayUntilRemovedWithTheirContent) {
    TempFolders folders(path());
    const QString first = folders.make(QStringLiteral("tlr-chat-voice-"));
    const QString second = folders.make(QStringLiteral("tlr-chat-voice-"));
    EXPECT_NE(first, second);
    // absolutePath() is the folder that holds the new one, so this checks that it was made
    // directly under the base given.
    EXPECT_EQ(QFileInfo(first).absolutePath(), QFileInfo(path()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith(QStringLiteral("tlr-chat-voice-")));
    // The name is longer than the prefix because a part that makes it unique follows.
    EXPECT_GT(QFileInfo(first).fileName().size(), QStringLiteral("tlr-chat-voice-").size());
    ASSERT_TRUE(QDir(first).exists());
    test::writeBytes(first + QStringLiteral("/message.wav"), "RIFF");
    // A folder with a file inside makes the removal recursive: removing the outer folder alone
    // fails while it has content.
    QDir(first).mkdir(QStringLiteral("inner"));
    test::writeBytes(first + QStringLiteral("/inner/x"), "x");

    EXPECT_TRUE(folders.remove(first));
    EXPECT_FALSE(QDir(first).exists());
    EXPECT_TRUE(QDir(second).exists()) << "only the folder named goes";
    EXPECT_TRUE(folders.remove(first)) << "a folder already gone counts as removed";
    // A null name is accepted as well, with nothing to remove.
    EXPECT_TRUE(folders.remove(QString()));
}

TEST_F(TempFoldersTest, DefaultsToTheSystemFolderAndFailsWithItsMessageWhereNothingCanBeMade) {
    EXPECT_EQ(TempFolders().base(), QDir::tempPath());
    // The parent "absent" does not exist either, and making a temporary folder does not create the
    // folders above it.
    TempFolders missing(path(QStringLiteral("absent/deeper")));
    const auto failure = test::domainFailureOf([&] { missing.make(QStringLiteral("tlr-chat-voice-")); });
    EXPECT_EQ(failure.code, "qvo_temp_folder");
    EXPECT_EQ(failure.message, "Dossier temporaire impossible à créer.");
}

// Answers `openFile` with a path: the default `openFiles` reads it into one picked file.
class PathPrompts final : public QvoPrompts {
public:
    QCoro::Task<bool> confirm(QvoConfirmation) override { co_return false; }
    // Keeps the arguments, so the test can check that openFiles passes the group label and the
    // extensions on unchanged.
    QCoro::Task<std::optional<QString>> openFile(QString groupLabel, QStringList extensions) override {
        label = groupLabel;
        asked = extensions;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString) override { co_return std::nullopt; }

    // Left empty, it plays a cancelled dialog.
    std::optional<QString> answer;
    QString label;
    QStringList asked;
};

// A picked file holds its name, path and length, and opens the content only on request.
TEST_F(TempFoldersTest, APickedFileGivesItsNameLengthAndAFreshStreamEachTime) {
    const QString file = path(QStringLiteral("a b.jpg"));
    test::writeBytes(file, QByteArray(1000, 'j'));
    PathPrompts prompts;
    prompts.answer = file;
    const auto picked =
        awaitTask(prompts.openFiles({QStringLiteral("Images"), {QStringLiteral("jpg"), QStringLiteral("png")}}, false));
    EXPECT_EQ(prompts.label, QStringLiteral("Images"));
    EXPECT_EQ(prompts.asked, (QStringList{QStringLiteral("jpg"), QStringLiteral("png")}));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].name, QStringLiteral("a b.jpg"));
    EXPECT_EQ(picked[0].path, file);
    EXPECT_EQ(picked[0].length, 1000);
    // The second round would read nothing if both calls shared one stream already at its end.
    for (int round = 0; round < 2; ++round) {
        auto stream = picked[0].stream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->readAll(), QByteArray(1000, 'j'));
    }
    ASSERT_TRUE(QFile::remove(file));
    EXPECT_EQ(picked[0].stream(), nullptr) << "a file gone since gives no stream";
}

// The three cases differ only in what the dialog returns: no path, the path of a folder, and a
// path where no file exists. Each gives an empty list and no error.
TEST_F(TempFoldersTest, ACancelledDialogAFolderOrAMissingFileGivesNoFile) {
    PathPrompts prompts;
    EXPECT_TRUE(awaitTask(prompts.openFiles({QStringLiteral("Images"), {}}, true)).empty());
    prompts.answer = path();
    EXPECT_TRUE(awaitTask(prompts.openFiles({QStringLiteral("Images"), {}}, true)).empty());
    prompts.answer = path(QStringLiteral("missing.png"));
    EXPECT_TRUE(awaitTask(prompts.openFiles({QStringLiteral("Images"), {}}, true)).empty());
    EXPECT_FALSE(qvoPickedFile(QString()).has_value());
}

} // namespace
} // namespace tlr
