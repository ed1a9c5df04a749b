#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace tlr::test {

// A fresh folder for each test, removed afterwards. A folder that cannot be made fails the test before its body
// runs: a test handed an empty path would work relative to the current or the top folder and leave files there.
// So does a temporary folder that does not exist (TMPDIR naming none): Qt would then make the test's folder in
// the file system's top folder.
class TempDirTest : public ::testing::Test {
protected:
    TempDirTest() {
        const QString root = QDir::tempPath();
        if (root.isEmpty()) {
            [] {
                FAIL() << "no temporary folder: TMPDIR names a folder that does not exist";
            }();
            return;
        }
        _dir.emplace(QDir(root).filePath(QStringLiteral("tlr-test-XXXXXX")));
        if (!_dir->isValid()) {
            [this] {
                FAIL() << "the test's temporary folder could not be made: " << _dir->errorString().toStdString();
            }();
        }
    }

    QString path(const QString& name = {}) const {
        if (!_dir) {
            return {};
        }
        return name.isEmpty() ? _dir->path() : _dir->filePath(name);
    }
    std::string stdPath(const QString& name = {}) const { return path(name).toStdString(); }

private:
    std::optional<QTemporaryDir> _dir;
};

// The bytes of a file, empty when it cannot be read.
inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes `bytes` over the file (a test failure when it cannot be opened).
inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

} // namespace tlr::test
