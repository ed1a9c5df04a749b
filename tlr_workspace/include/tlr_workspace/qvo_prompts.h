#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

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
};

} // namespace tlr
