#pragma once

// Files "picked" in a test's file dialog without a file on disk: a path as a dialog would give it and bytes
// served from memory. Header only: the tests that include it link the workspace library.

#include "tlr_workspace/qvo_prompts.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <memory>

namespace tlr::test {

// `path` may be a Windows path; the name is its last segment.
inline QvoPickedFile pickedBytes(const QString& path, const QByteArray& bytes) {
    QvoPickedFile file;
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    file.name = path.mid(cut + 1);
    file.path = path;
    file.length = bytes.size();
    file.stream = [bytes]() -> std::unique_ptr<QIODevice> {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    };
    return file;
}

} // namespace tlr::test
