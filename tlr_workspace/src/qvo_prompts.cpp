/*
 * Turns a picked path into a file description whose content is opened later, through its stream
 * function. openFiles() obtains one path from openFile() and returns a list of zero or one
 * entries, whatever the value of multiple.
 */
#include "tlr_workspace/qvo_prompts.h"

#include "tlr_domain/lifetime.h"

#include <QFile>
#include <QFileInfo>

namespace tlr {

std::optional<QvoPickedFile> qvoPickedFile(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || !info.isReadable()) {
        return std::nullopt;
    }
    QvoPickedFile file;
    file.name = info.fileName();
    file.path = path;
    file.length = info.size();
    // The lambda keeps its own copy of the path and opens a new device at each call. It gives null
    // when the file has become unreadable since it was picked.
    file.stream = [path]() -> std::unique_ptr<QIODevice> {
        auto device = std::make_unique<QFile>(path);
        if (!device->open(QIODevice::ReadOnly)) {
            return nullptr;
        }
        return device;
    };
    return file;
}

namespace {

std::vector<QvoPickedFile> pickedOf(const std::optional<QString>& path) {
    std::vector<QvoPickedFile> files;
    if (path) {
        if (auto file = qvoPickedFile(*path)) {
            files.push_back(std::move(*file));
        }
    }
    return files;
}

} // namespace

QCoro::Task<std::vector<QvoPickedFile>> QvoPrompts::openFiles(QvoFileGroup group, bool multiple) {
    (void)multiple;
    const std::optional<QString> path = co_await unowned(openFile(group.label, group.extensions));
    co_return pickedOf(path);
}

} // namespace tlr
