// The tests' temporary folder: one that cannot be made fails the test before its body runs, rather than handing
// the body an empty path (files written relative to it would land in the current or the top folder).
#include "test_support/temp_dir.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tlr::test {
namespace {

struct FolderProbe : TempDirTest {
    void TestBody() override {}
};

// The temporary folder's parent, pointed elsewhere for the scope (Qt reads TMPDIR at each use).
class ScopedTemporaryRoot {
public:
    explicit ScopedTemporaryRoot(const QByteArray& root)
        : _saved(qgetenv("TMPDIR")), _had(qEnvironmentVariableIsSet("TMPDIR")) {
        qputenv("TMPDIR", root);
    }
    ~ScopedTemporaryRoot() {
        if (_had) {
            qputenv("TMPDIR", _saved);
        } else {
            qunsetenv("TMPDIR");
        }
    }

private:
    QByteArray _saved;
    bool _had;
};

TEST(TempDirTestFolder, OneThatCannotBeMadeFailsTheTest) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString file = scratch.filePath(QStringLiteral("not-a-folder"));
    writeBytes(file, "x");
    struct Row {
        const char* name;
        QByteArray root;
        const char* failure;
    };
    const Row rows[] = {
        // Qt would make the folder in the file system's top folder.
        {"a temporary folder that does not exist", "/nonexistent-tlr-temporary-root/deeper", "no temporary folder"},
        {"a file as the temporary folder", file.toLocal8Bit(), "temporary folder could not be made"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScopedTemporaryRoot root(row.root);
        EXPECT_FATAL_FAILURE({ const FolderProbe probe; }, row.failure);
    }
}

} // namespace
} // namespace tlr::test
