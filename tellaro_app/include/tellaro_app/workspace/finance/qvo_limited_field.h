#pragma once

#include <QLineEdit>
#include <QString>

namespace tlr {

// A text field whose limit stops typing and pasting, never a value given to it: `setText` keeps a longer
// stored value whole (QLineEdit::setMaxLength would cut it, and the next save would send the cut text), and
// any edit that leaves the text longer than the limit and longer than before is undone. Deleting from a long
// value stays possible.
class QvoLimitedField : public QLineEdit {
    Q_OBJECT

public:
    explicit QvoLimitedField(int limit, QWidget* parent = nullptr);

    int limit() const { return _limit; }

private:
    void edited(const QString& text);

    int _limit;
    QString _accepted;
    int _acceptedCursor = 0;
    bool _inEdit = false;
};

} // namespace tlr
