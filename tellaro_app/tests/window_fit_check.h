#pragma once

// More readings of a shown window, beside those of layout_check.h: a widget that lies (in part) off the window,
// where no scroll bar can bring it back; a scroll bar at odds with its range; a list that opens as a strip of a
// scrolling page; and a button that cuts its own label once it has the keyboard focus (its focused look leaves less
// room for the text than the size it asked for, unfocused).

#include "layout_check.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <utility>

namespace tlr::test {

namespace window_fit_detail {

// Whether `widget` lies inside the viewport of a scroll area below `root`: it may be scrolled out of sight.
inline bool scrolls(const QWidget* widget, const QWidget* root) {
    for (const QWidget* p = widget->parentWidget(); p != nullptr && p != root; p = p->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
            area != nullptr && area->viewport() == p) {
            return true;
        }
    }
    return false;
}

} // namespace window_fit_detail

// The visible widgets of `root` that reach past its edges (scrolled contents aside: their scroll area is checked).
inline QStringList offWindowFaults(QWidget* root) {
    QStringList faults;
    const QRect window = root->rect().adjusted(-1, -1, 1, 1);
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (widget->isWindow() || !widget->isVisibleTo(root) || widget->width() <= 0 || widget->height() <= 0 ||
            layout_detail::toolkitPart(widget) || window_fit_detail::scrolls(widget, root)) {
            continue;
        }
        const QRect placed(widget->mapTo(root, QPoint(0, 0)), widget->size());
        if (!window.contains(placed)) {
            faults << QStringLiteral("off the window: %1 (%2,%3 %4 in a window of %5)")
                          .arg(layout_detail::describe(widget))
                          .arg(placed.x())
                          .arg(placed.y())
                          .arg(layout_detail::size(placed.size()), layout_detail::size(root->size()));
        }
    }
    faults.removeDuplicates();
    return faults;
}

// The scroll areas whose bar, left to show as needed, disagrees with what there is to scroll once the window has
// settled: a range without its bar (the rest reachable by the wheel alone) or a bar with nothing to scroll. A layout
// at rest never leaves either; a list whose range follows its own bar's visibility stops there, or shows and hides
// the bar forever.
inline QStringList unsettledScrollFaults(QWidget* root) {
    QStringList faults;
    for (QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        if (!area->isVisibleTo(root) || area->width() <= 0 || area->height() <= 0 || layout_detail::toolkitPart(area)) {
            continue;
        }
        const std::pair<const QScrollBar*, Qt::ScrollBarPolicy> bars[] = {
            {area->verticalScrollBar(), area->verticalScrollBarPolicy()},
            {area->horizontalScrollBar(), area->horizontalScrollBarPolicy()}};
        for (const auto& [bar, policy] : bars) {
            if (bar == nullptr || policy != Qt::ScrollBarAsNeeded) {
                continue;
            }
            const bool range = bar->maximum() > bar->minimum();
            if (range != bar->isVisibleTo(root)) {
                faults << QStringLiteral("scroll bar at odds with its range: %1 (%2 bar, range %3–%4, %5)")
                              .arg(layout_detail::describe(area), bar->orientation() == Qt::Vertical
                                                                      ? QStringLiteral("vertical")
                                                                      : QStringLiteral("horizontal"))
                              .arg(bar->minimum())
                              .arg(bar->maximum())
                              .arg(range ? QStringLiteral("hidden") : QStringLiteral("shown"));
            }
        }
    }
    return faults;
}

// The lists that scroll on their own inside a page that scrolls too and open as a strip of it: the part of the
// list the page shows is less than half of what the page shows (a shop reads its rows through a slit, scrolling two
// bars in turn).
inline QStringList stripFaults(QWidget* root) {
    QStringList faults;
    for (QAbstractItemView* list : root->findChildren<QAbstractItemView*>()) {
        if (!list->isVisibleTo(root) || list->height() <= 0 || list->verticalScrollBar() == nullptr ||
            list->verticalScrollBar()->maximum() <= 0) {
            continue;
        }
        const QAbstractScrollArea* page = nullptr;
        for (QWidget* p = list->parentWidget(); p != nullptr && p != root; p = p->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) {
                page = area;
                break;
            }
        }
        if (page == nullptr || page->verticalScrollBar() == nullptr || page->verticalScrollBar()->maximum() <= 0) {
            continue;
        }
        const QRect onPage =
            QRect(list->mapTo(page->viewport(), QPoint(0, 0)), list->size()).intersected(page->viewport()->rect());
        if (onPage.height() * 2 < page->viewport()->height()) {
            faults << QStringLiteral("list shown in a strip of its scrolling page: %1 (%2 px of the page's %3)")
                          .arg(layout_detail::describe(list))
                          .arg(std::max(0, onPage.height()))
                          .arg(page->viewport()->height());
        }
    }
    return faults;
}

// The visible buttons of `root` that would cut their label once focused: the text (and icon) against the room the
// style gives the label in the button's focused state, ring included. A button that paints its own label and ring
// (a menu rail's entry wraps its label on two lines) is not read by the style's measure: `drawnApart` names those,
// for the caller to read them as drawn.
inline QStringList focusRingFaults(QWidget* root, const std::function<bool(const QAbstractButton*)>& drawnApart = {}) {
    QStringList faults;
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root) || !button->isEnabled() || !(button->focusPolicy() & Qt::TabFocus) ||
            button->width() <= 0 || layout_detail::toolkitPart(button) || (drawnApart && drawnApart(button))) {
            continue;
        }
        QString text = button->text();
        text.remove(QLatin1Char('&'));
        if (text.trimmed().isEmpty()) {
            continue;
        }
        const int textWidth = layout_detail::textWidth(button, text);
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            if (push->layout() != nullptr && push->layout()->count() > 0) {
                continue;
            }
            QStyleOptionButton option;
            option.initFrom(push);
            option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
            if (push->isDown()) {
                option.state |= QStyle::State_Sunken;
            }
            if (push->isChecked()) {
                option.state |= QStyle::State_On;
            }
            option.text = push->text();
            option.icon = push->icon();
            option.iconSize = push->iconSize();
            option.features = push->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
            if (push->menu() != nullptr) {
                option.features |= QStyleOptionButton::HasMenu;
            }
            if (push->autoDefault() || push->isDefault()) {
                option.features |= QStyleOptionButton::AutoDefaultButton;
            }
            if (push->isDefault()) {
                option.features |= QStyleOptionButton::DefaultButton;
            }
            const QRect contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
            const int need = textWidth + (push->icon().isNull() ? 0 : push->iconSize().width() + 4);
            if (need > contents.width() + 1) {
                faults << QStringLiteral("label cut by the focus ring: %1 (the text needs %2 px, focused it has %3)")
                              .arg(layout_detail::describe(push))
                              .arg(need)
                              .arg(contents.width());
            }
        } else if (auto* tool = qobject_cast<QToolButton*>(button)) {
            if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly ||
                (tool->toolButtonStyle() == Qt::ToolButtonFollowStyle && !tool->icon().isNull())) {
                continue;
            }
            QStyleOptionToolButton option;
            option.initFrom(tool);
            option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
            option.text = tool->text();
            option.icon = tool->icon();
            option.iconSize = tool->iconSize();
            option.toolButtonStyle = tool->toolButtonStyle();
            option.font = tool->font();
            option.subControls = QStyle::SC_ToolButton;
            option.arrowType = tool->arrowType();
            QSize content(textWidth, tool->fontMetrics().height());
            if (!tool->icon().isNull() && tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon) {
                content.rwidth() += tool->iconSize().width() + 4;
            }
            const QSize need = tool->style()->sizeFromContents(QStyle::CT_ToolButton, &option, content, tool);
            if (need.width() > tool->width() + 1) {
                faults << QStringLiteral("label cut by the focus ring: %1 (focused it needs %2 px, has %3)")
                              .arg(layout_detail::describe(tool))
                              .arg(need.width())
                              .arg(tool->width());
            }
        }
    }
    faults.removeDuplicates();
    return faults;
}

} // namespace tlr::test
