/*
 * Builds the labels, cards and buttons of the network screens and turns failures into text for
 * them. The label helpers build on one another: line() gives wrapped plain text, while errorLine()
 * and warningLine() colour such a line and leave it hidden until showText() receives a non-empty
 * text. closeOnOutsideClick() hangs an event filter on the widgets of another window, and a press
 * there queues the closing of the dialog for a later turn of the event loop.
 */
#include "network_widgets.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/network/network_messages.h"
#include "tellaro_controller/network/network_operation.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QPushButton>

namespace tlr::network_ui {

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// hold an exception, since std::rethrow_exception has no defined behaviour for a null one.
QString failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& error) {
        return toQString(error.message());
    } catch (...) {
        return toQString(networkMessage("network_configuration_failed"));
    }
}

std::optional<QString> serverUrlOf(const NetworkOperation& operation) {
    try {
        return operation.serverUrl();
    } catch (...) {
        return std::nullopt;
    }
}

QFrame* group(QWidget* parent, const QString& objectName, const QString& title) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    QLabel* heading = plainTextLabel(title, frame, 16, QFont::Bold);
    heading->setObjectName(objectName + QStringLiteral("-title"));
    layout->addWidget(heading);
    return frame;
}

// Only for cards made by group(): the cast is unchecked and relies on the QVBoxLayout installed
// there.
QVBoxLayout* column(QFrame* card) {
    return static_cast<QVBoxLayout*>(card->layout());
}

InfoLine::InfoLine(QWidget* parent, const QString& objectName, const QString& label) : QLabel(parent), _label(label) {
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void InfoLine::setValue(const QString& value) {
    // The whole line is rebuilt from _label, so an earlier value does not pile up before the new
    // one.
    setTextIfChanged(this, _label + labelColon() + value);
}

QLabel* line(QWidget* parent, const QString& text, const QString& objectName) {
    QLabel* label = plainTextLabel(text, parent);
    label->setWordWrap(true);
    if (!objectName.isEmpty()) {
        label->setObjectName(objectName);
    }
    return label;
}

QLabel* errorLine(QWidget* parent, const QString& objectName) {
    QLabel* label = line(parent, {}, objectName);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().error.name()));
    label->hide();
    return label;
}

QLabel* warningLine(QWidget* parent, const QString& objectName) {
    QLabel* label = line(parent, {}, objectName);
    label->setStyleSheet(QStringLiteral("color: #B26A00;"));
    label->hide();
    return label;
}

QPushButton* button(QWidget* parent, const QString& text, const QString& objectName, bool filled) {
    auto* result = new QPushButton(text, parent);
    result->setObjectName(objectName);
    result->setProperty(filled ? "tlrFilled" : "tlrText", true);
    // Inside a QDialog, Enter pressed in a text field would otherwise click an auto-default
    // button.
    result->setAutoDefault(false);
    return result;
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

void showText(QLabel* label, const QString& text) {
    setTextIfChanged(label, text);
    label->setVisible(!text.isEmpty());
}

} // namespace tlr::network_ui

#include <QDialog>
#include <QEvent>
#include <QPointer>

namespace tlr::network_ui {

namespace {

class OutsideClickFilter final : public QObject {
public:
    OutsideClickFilter(QDialog* dialog) : QObject(dialog), _dialog(dialog) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && _dialog && _dialog->isVisible()) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->window() != _dialog.data() && !_dialog->isAncestorOf(widget)) {
                // Closed on the next turn: the press is still being delivered.
                QPointer<QDialog> dialog = _dialog;
                QMetaObject::invokeMethod(
                    _dialog,
                    [dialog] {
                        if (dialog) {
                            // done() rather than reject(): a dialog whose reject() refuses while
                            // it is busy still closes.
                            dialog->done(QDialog::Rejected);
                        }
                    },
                    Qt::QueuedConnection);
            }
        }
        // The press is not swallowed, so the widget under the pointer still reacts to it.
        return false;
    }

private:
    QPointer<QDialog> _dialog;
};

} // namespace

void closeOnOutsideClick(QDialog* dialog, QWidget* context) {
    if (context == nullptr) {
        return;
    }
    dialog->setWindowModality(Qt::NonModal);
    // The dialog owns the filter, and Qt drops a destroyed filter from the objects it watched, so
    // nothing needs removing by hand.
    auto* filter = new OutsideClickFilter(dialog);
    QWidget* window = context->window();
    window->installEventFilter(filter);
    // A filter on the window alone would miss presses that a child accepts, so the children
    // present now get it too. findChildren() is recursive and also returns nested dialogs; their
    // window() is their own, which leaves them out.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->window() == window) {
            child->installEventFilter(filter);
        }
    }
}

} // namespace tlr::network_ui
