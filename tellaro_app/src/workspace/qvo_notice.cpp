/*
 * Draws a framed, tinted panel with one selectable text. The text is kept as it was given, apart
 * from what is displayed, so it can be translated again when the language changes.
 */
#include "tellaro_app/workspace/qvo_notice.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tlr {

QvoNotice::QvoNotice(const QString& text, QWidget* parent, Text kind) : QFrame(parent) {
    setObjectName(QStringLiteral("qvo-notice"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    // A changed copy of the palette; the Window colour shows only because autoFillBackground is
    // on.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, currentTheme().surfaceContainerHigh);
    setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    _label = plainTextLabel(QString(), this);
    _label->setObjectName(QStringLiteral("qvo-notice-text"));
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::PlainText);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _label->setAlignment(startEdge() | Qt::AlignVCenter);
    layout->addWidget(_label);
    // Needs _label, so it comes after the label is made.
    setText(text, kind);
}

void QvoNotice::setText(const QString& text, Text kind) {
    _given = text;
    _kind = kind;
    retranslate();
}

// Only a text of kind french goes through AppStrings; others appear as given. Working from _given,
// not from the label, keeps a second language change correct. The alignment is set again because
// the starting edge may have switched sides.
void QvoNotice::retranslate() {
    const QString shownText = _kind == Text::french ? AppStrings::text(_given) : _given;
    if (_label->text() != shownText) {
        _label->setText(shownText);
    }
    _label->setAlignment(startEdge() | Qt::AlignVCenter);
}

QString QvoNotice::shown() const {
    return _label->text();
}

QvoNotice* qvoNotice(const QString& french, QWidget* parent) {
    return new QvoNotice(french, parent);
}

} // namespace tlr
