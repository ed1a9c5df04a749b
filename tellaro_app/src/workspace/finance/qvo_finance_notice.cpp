/*
 * Builds a framed block of selectable text in the theme colours read at construction, translating
 * the French source string it is given; a small factory function wraps the constructor.
 */
#include "tellaro_app/workspace/finance/qvo_finance_notice.h"

#include "tellaro_app/shell/theme.h"
#include "tellaro_app/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tlr {

QvoFinanceNotice::QvoFinanceNotice(const QString& french, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("qvo-finance-notice"));
    setFrameShape(QFrame::StyledPanel);
    const CorvelTheme& theme = currentTheme();
    // The selector is the object name set above, so the border and radius apply to this frame and
    // do not spread to the label inside it.
    setStyleSheet(QStringLiteral("#qvo-finance-notice { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme.surfaceContainerHigh.name(), theme.outlineVariant.name()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    _label = plainTextLabel(t(french), this, 14);
    _label->setObjectName(QStringLiteral("qvo-finance-notice-text"));
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _label->setAlignment(startEdge());
    column->addWidget(_label);
}

// Reads the label back, so the result is the text on display, not the French source.
QString QvoFinanceNotice::text() const {
    return _label->text();
}

QvoFinanceNotice* qvoFinanceNotice(const QString& french, QWidget* parent) {
    return new QvoFinanceNotice(french, parent);
}

} // namespace tlr
