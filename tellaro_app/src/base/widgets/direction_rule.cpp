#include "tellaro_app/base/widgets/direction_rule.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextOption>
#include <QVariant>

#include <optional>

namespace tlr {

Qt::Alignment placedByInterface(Qt::Alignment alignment, Qt::LayoutDirection direction) {
    // No horizontal part is drawn as the leading edge.
    Qt::Alignment horizontal = alignment & Qt::AlignHorizontal_Mask;
    if (horizontal == Qt::Alignment()) {
        horizontal = Qt::AlignLeft;
    }
    if ((alignment & Qt::AlignAbsolute) || (horizontal != Qt::AlignLeft && horizontal != Qt::AlignRight)) {
        return alignment;
    }
    Qt::Alignment side = horizontal;
    if (direction == Qt::RightToLeft) {
        side = horizontal == Qt::AlignLeft ? Qt::AlignRight : Qt::AlignLeft;
    }
    return (alignment & ~Qt::Alignment(Qt::AlignHorizontal_Mask)) | side | Qt::AlignAbsolute;
}

namespace {

// What the screen asked for, and what the rule made of it: a later alignment of the screen's own (it differs
// from the one the rule set) becomes the new request.
constexpr char askedKey[] = "tlrAskedAlignment";
constexpr char placedKey[] = "tlrPlacedAlignment";

QTextDocument* documentOf(QWidget* widget) {
    if (auto* edit = qobject_cast<QTextEdit*>(widget)) {
        return edit->document();
    }
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
        return edit->document();
    }
    return nullptr;
}

std::optional<Qt::Alignment> alignmentOf(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->alignment();
    }
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        return field->alignment();
    }
    if (QTextDocument* document = documentOf(widget)) {
        return document->defaultTextOption().alignment();
    }
    return std::nullopt;
}

void setAlignmentOf(QWidget* widget, Qt::Alignment alignment) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setAlignment(alignment);
    } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        field->setAlignment(alignment);
    } else if (QTextDocument* document = documentOf(widget)) {
        QTextOption option = document->defaultTextOption();
        option.setAlignment(alignment);
        document->setDefaultTextOption(option);
    }
}

// The direction the text is placed by: the widget's own, or its surroundings' where the widget was set to a
// direction of its own (a phone number, an amount or an address is written left to right, and still sits on
// the Arabic window's right edge).
Qt::LayoutDirection interfaceDirection(const QWidget* widget) {
    if (widget->testAttribute(Qt::WA_SetLayoutDirection) && !widget->isWindow()) {
        return widget->parentWidget() != nullptr ? widget->parentWidget()->layoutDirection()
                                                 : QGuiApplication::layoutDirection();
    }
    return widget->layoutDirection();
}

void place(QWidget* widget) {
    const std::optional<Qt::Alignment> current = alignmentOf(widget);
    if (!current) {
        return;
    }
    const QVariant placed = widget->property(placedKey);
    const Qt::Alignment asked = placed.isValid() && placed.toInt() == int(*current)
                                    ? Qt::Alignment(widget->property(askedKey).toInt())
                                    : *current;
    const Qt::Alignment wanted = placedByInterface(asked, interfaceDirection(widget));
    if (wanted == asked && !placed.isValid()) {
        return; // nothing to place: centred, justified or absolute from the start
    }
    widget->setProperty(askedKey, int(asked));
    widget->setProperty(placedKey, int(wanted));
    if (wanted != *current) {
        setAlignmentOf(widget, wanted);
    }
}

class InterfaceDirectionRule final : public QObject {
public:
    explicit InterfaceDirectionRule(QObject* parent) : QObject(parent) {
        setObjectName(QStringLiteral("interface-direction-rule"));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Polish:
        case QEvent::Show:
            if (watched->isWidgetType()) {
                place(static_cast<QWidget*>(watched));
            }
            break;
        case QEvent::LayoutDirectionChange:
            if (watched->isWidgetType()) {
                auto* widget = static_cast<QWidget*>(watched);
                place(widget);
                // A child with a direction of its own hears nothing of its surroundings' change.
                for (QObject* child : widget->children()) {
                    if (child->isWidgetType() &&
                        static_cast<QWidget*>(child)->testAttribute(Qt::WA_SetLayoutDirection)) {
                        place(static_cast<QWidget*>(child));
                    }
                }
            }
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};

QPointer<QObject>& installedRule() {
    static QPointer<QObject> rule;
    return rule;
}

} // namespace

void installInterfaceDirectionRule() {
    if (qApp == nullptr || installedRule()) {
        return;
    }
    auto* rule = new InterfaceDirectionRule(qApp);
    qApp->installEventFilter(rule);
    installedRule() = rule;
}

bool interfaceDirectionRuleInstalled() {
    return !installedRule().isNull();
}

} // namespace tlr
