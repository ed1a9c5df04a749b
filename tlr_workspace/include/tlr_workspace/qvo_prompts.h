#pragma once

#include <QCoro/QCoroTask>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tlr {

// A confirmation asked before a marketplace operation: French texts, translated by the dialog that shows them.
struct QvoConfirmation {
    QString title;
    // Shown as received before `text` when not empty (a product's own title).
    QString lead;
    QString text;
    QString cancel;
    QString accept;
};

// The one type group a file dialog offers: its French label ("Images") and its extensions, without dots.
struct QvoFileGroup {
    QString label;
    QStringList extensions;
};

// One file the user picked: its name (without folder), its full path, its length in bytes when it was picked,
// and a fresh readable stream over its bytes at each call (null when it can no longer be opened).
struct QvoPickedFile {
    QString name;
    QString path;
    std::int64_t length = 0;
    std::function<std::unique_ptr<QIODevice>()> stream;
};

// The picked file of a local path, read through QFile; none when it is not a readable regular file.
std::optional<QvoPickedFile> qvoPickedFile(const QString& path);

// The system's file open dialog. The host may bring its own; the app's dialogs use it in place of theirs.
class FileSelector {
public:
    virtual ~FileSelector() = default;
    // Files of one type group, one or (with `multiple`) several; empty when cancelled.
    virtual QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup group, bool multiple) = 0;
};

// The dialogs a workspace screen opens: the app shows real ones, tests answer them. Each resumes its caller
// on a later turn of the event loop, never from inside a dialog's destruction.
class QvoPrompts {
public:
    virtual ~QvoPrompts() = default;
    // True only when the user chose `accept`; closing the dialog answers false.
    virtual QCoro::Task<bool> confirm(QvoConfirmation confirmation) = 0;
    // A file to open, of one type group ("Médias" and its extensions, without dots); none when cancelled.
    virtual QCoro::Task<std::optional<QString>> openFile(QString groupLabel, QStringList extensions) = 0;
    // Where to save a file, with a suggested name and no type filter; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> saveFile(QString suggestedName) = 0;
    // Files to open of one type group, one or (with `multiple`) several; empty when cancelled. By default the
    // one file of `openFile`, read from its path.
    virtual QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup group, bool multiple);
};

} // namespace tlr
