#include "tellaro_app/workspace/finance/qvo_limited_field.h"

namespace tlr {

QvoLimitedField::QvoLimitedField(int limit, QWidget* parent) : QLineEdit(parent), _limit(limit) {
    // The widget's own cap stays off: it would cut a value set from the program.
    QLineEdit::setMaxLength(32767);
    // A user's edit signals textEdited first, then textChanged; a text set by the program only textChanged,
    // and that one is taken whole. The textChanged that follows a refused edit still carries the refused text.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (_inEdit) {
            _inEdit = false;
            return;
        }
        _accepted = text;
        _acceptedCursor = cursorPosition();
    });
    connect(this, &QLineEdit::textEdited, this, &QvoLimitedField::edited);
    connect(this, &QLineEdit::cursorPositionChanged, this, [this](int, int now) {
        if (text() == _accepted) {
            _acceptedCursor = now;
        }
    });
}

void QvoLimitedField::edited(const QString& text) {
    _inEdit = true;
    if (text.size() > _limit && text.size() > _accepted.size()) {
        const QSignalBlocker block(this);
        setText(_accepted);
        setCursorPosition(std::min(_acceptedCursor, int(_accepted.size())));
        return;
    }
    _accepted = text;
    _acceptedCursor = cursorPosition();
}

} // namespace tlr
