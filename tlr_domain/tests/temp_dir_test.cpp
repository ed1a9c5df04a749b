// The tests' temporary folder: one that cannot be made fails the test before its body runs, rather than handing
// the body an empty path (files written relative to it would land in the current or the top folder).
#include "test_support/temp_dir.h"

#include <QByteArray>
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
    const ScopedTemporaryRoot missing("/nonexistent-tlr-temporary-root/deeper");
    EXPECT_FATAL_FAILURE({ const FolderProbe probe; }, "temporary folder could not be made");
}

} // namespace
} // namespace tlr::test
