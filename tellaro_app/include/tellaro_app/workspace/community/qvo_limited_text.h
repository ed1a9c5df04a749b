#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>

namespace tlr {

// A text field whose limit stops typing, never a value: what the user types or pastes beyond `limit`
// UTF-16 units is refused (the text stays as it was), while a loaded value longer than the limit is shown
// and kept whole, and may still be shortened. QLineEdit::setMaxLength would cut such a value, and the next
// save would send it shortened.
class QvoLimitedLineEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit QvoLimitedLineEdit(int limit, QWidget* parent = nullptr);
    // Shows a value as loaded, whatever its length.
    void load(const QString& value);
    int limit() const { return _limit; }

private:
    void edited(const QString& text);

    int _limit;
    QString _accepted;
    int _cursor = 0;
};

// The same for a text of several lines ("notes").
class QvoLimitedTextEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit QvoLimitedTextEdit(int limit, QWidget* parent = nullptr);
    void load(const QString& value);
    int limit() const { return _limit; }

Q_SIGNALS:
    // The user changed the text (never sent for a load or a refused edit).
    void edited(const QString& text);

private:
    void changed();

    int _limit;
    QString _accepted;
    bool _restoring = false;
};

} // namespace tlr
