#include "tellaro_app/base/widgets/wheel_rule.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>

namespace tlr {

namespace {

bool takesTheWheel(const QObject* object) {
    return qobject_cast<const QComboBox*>(object) != nullptr || qobject_cast<const QAbstractSpinBox*>(object) != nullptr;
}

class FocusedWheelRule final : public QObject {
public:
    explicit FocusedWheelRule(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("focused-wheel-rule")); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish && takesTheWheel(watched)) {
            auto* widget = static_cast<QWidget*>(watched);
            // The wheel must not hand it the focus either: then the next turn would change it.
            if ((widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
                widget->setFocusPolicy(Qt::StrongFocus);
            }
        } else if (event->type() == QEvent::Wheel && takesTheWheel(watched) &&
                   !static_cast<QWidget*>(watched)->hasFocus()) {
            // Left unaccepted, the event goes on to the widgets around it: the page under the pointer scrolls.
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

QPointer<QObject>& installedRule() {
    static QPointer<QObject> rule;
    return rule;
}

} // namespace

void installFocusedWheelRule() {
    if (qApp == nullptr || installedRule()) {
        return;
    }
    auto* rule = new FocusedWheelRule(qApp);
    qApp->installEventFilter(rule);
    installedRule() = rule;
}

bool focusedWheelRuleInstalled() {
    return !installedRule().isNull();
}

} // namespace tlr
