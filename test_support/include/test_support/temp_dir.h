#pragma once

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tlr::test {

// A fresh folder for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    QString path(const QString& name = {}) const { return name.isEmpty() ? _dir.path() : _dir.filePath(name); }
    std::string stdPath(const QString& name = {}) const { return path(name).toStdString(); }

private:
    QTemporaryDir _dir;
};

} // namespace tlr::test
