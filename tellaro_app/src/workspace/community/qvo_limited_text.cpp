/*
 * Holds typed text to a limit while a longer loaded value can still be shortened. Both fields
 * remember the last accepted text, measure each edit against it and put it back when the edit is
 * refused. load() sets that text without applying the limit.
 */
#include "tellaro_app/workspace/community/qvo_limited_text.h"

#include <QSignalBlocker>
#include <QTextCursor>

namespace tlr {

QvoLimitedLineEdit::QvoLimitedLineEdit(int limit, QWidget* parent) : QLineEdit(parent), _limit(limit) {
    connect(this, &QLineEdit::textEdited, this, &QvoLimitedLineEdit::edited);
    // During an edit the text already differs from the accepted one, so _cursor keeps the position
    // from before the edit, which edited() restores on a refusal.
    connect(this, &QLineEdit::cursorPositionChanged, this, [this](int, int now) {
        if (text() == _accepted) {
            _cursor = now;
        }
    });
}

void QvoLimitedLineEdit::load(const QString& value) {
    _accepted = value;
    setText(value);
}

void QvoLimitedLineEdit::edited(const QString& text) {
    // Refused only when the edit lengthens a text that is then over the limit: shortening a long loaded value,
    // or replacing part of it with less, always goes through.
    if (text.size() > _limit && text.size() > _accepted.size()) {
        const int cursor = _cursor;
        const QSignalBlocker blocker(this);
        setText(_accepted);
        setCursorPosition(cursor);
        return;
    }
    _accepted = text;
    _cursor = cursorPosition();
}

QvoLimitedTextEdit::QvoLimitedTextEdit(int limit, QWidget* parent) : QPlainTextEdit(parent), _limit(limit) {
    connect(this, &QPlainTextEdit::textChanged, this, &QvoLimitedTextEdit::changed);
}

void QvoLimitedTextEdit::load(const QString& value) {
    // setPlainText() emits textChanged, so the flag keeps changed() from treating a loaded or
    // restored text as typing.
    _restoring = true;
    _accepted = value;
    setPlainText(value);
    _restoring = false;
}

void QvoLimitedTextEdit::changed() {
    if (_restoring) {
        return;
    }
    const QString text = toPlainText();
    if (text.size() > _limit && text.size() > _accepted.size()) {
        // Steps back by the refused growth: with 10 characters accepted and 3 pasted at position
        // 4, the cursor is at 7 and returns to 7 - 3 = 4.
        const int position = std::max(0, textCursor().position() - int(text.size() - _accepted.size()));
        _restoring = true;
        setPlainText(_accepted);
        QTextCursor cursor = textCursor();
        cursor.setPosition(std::min(position, int(_accepted.size())));
        setTextCursor(cursor);
        _restoring = false;
        return;
    }
    if (text != _accepted) {
        _accepted = text;
        Q_EMIT edited(text);
    }
}

} // namespace tlr
