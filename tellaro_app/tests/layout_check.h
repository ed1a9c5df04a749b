#pragma once

// What a shop sees as a broken page, read from the laid-out widgets of a window: a visible text cut short (a
// label, button, check box or combo narrower or lower than its text), two visible widgets of one layout drawn
// over each other, a widget squeezed below the least size it asks for or pushed out of its parent, and a
// page that needs a sideways scroll bar, a list that scrolls in a sliver of the window or of its page, and a text placed by its own script against the interface's direction
// (a French server text on the left of an Arabic window).

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace tlr::test {

namespace layout_detail {

inline QString shown(QString text) {
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.size() > 48 ? text.left(47) + QStringLiteral("…") : text;
}

// The widget as a reader of the report finds it: its class, its name or its nearest named ancestor's, its text.
inline QString describe(const QWidget* widget) {
    QString name = widget->objectName();
    const QWidget* named = widget;
    while (name.isEmpty() && named->parentWidget() != nullptr) {
        named = named->parentWidget();
        name = named->objectName().isEmpty() ? QString() : QStringLiteral("in ") + named->objectName();
    }
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        text = label->text();
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text();
    } else if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
        text = combo->currentText();
    }
    QString line = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + name;
    if (!text.isEmpty()) {
        line += QStringLiteral(" \"") + shown(text) + QLatin1Char('"');
    }
    return line;
}

inline QString size(const QSize& s) { return QStringLiteral("%1×%2").arg(s.width()).arg(s.height()); }

// Parts of the toolkit's own compound widgets (scroll bars, viewports, a line edit's clear button, a tab bar's
// arrows) are laid out by their owner, not by a layout of ours.
inline bool toolkitPart(const QWidget* widget) {
    if (widget->objectName().startsWith(QLatin1String("qt_"))) {
        return true;
    }
    for (const QWidget* p = widget->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (qobject_cast<const QLineEdit*>(p) || qobject_cast<const QScrollBar*>(p) ||
            qobject_cast<const QComboBox*>(p) || p->objectName().startsWith(QLatin1String("qt_spinbox"))) {
            return true;
        }
    }
    return false;
}

inline void managedItems(QLayout* layout, std::vector<QLayoutItem*>& items) {
    if (layout == nullptr) {
        return;
    }
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item == nullptr) {
            continue;
        }
        if (item->widget() != nullptr) {
            items.push_back(item);
        } else if (item->layout() != nullptr) {
            managedItems(item->layout(), items);
        }
    }
}

// The text of a label that does not fit its box.
inline std::optional<QString> clippedLabel(const QLabel* label) {
    if (label->text().trimmed().isEmpty() || !label->pixmap().isNull()) {
        return std::nullopt;
    }
    if (label->wordWrap()) {
        const int need = label->heightForWidth(label->width());
        if (need > label->height() + 1) {
            return QStringLiteral("needs %1 px of height, has %2").arg(need).arg(label->height());
        }
        return std::nullopt;
    }
    const QSize need = label->minimumSizeHint();
    if (need.width() > label->width() + 1 || need.height() > label->height() + 1) {
        return QStringLiteral("needs %1, has %2").arg(size(need), size(label->size()));
    }
    return std::nullopt;
}

inline int textWidth(const QWidget* widget, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        widest = std::max(widest, widget->fontMetrics().horizontalAdvance(line));
    }
    return widest;
}

inline std::optional<QString> clippedButton(const QAbstractButton* button) {
    QString text = button->text();
    text.remove(QLatin1Char('&'));
    if (text.trimmed().isEmpty()) {
        return std::nullopt;
    }
    if (const auto* push = qobject_cast<const QPushButton*>(button)) {
        if (!push->layout() || push->layout()->count() == 0) {
            QStyleOptionButton option;
            option.initFrom(push);
            option.text = push->text();
            option.icon = push->icon();
            option.iconSize = push->iconSize();
            option.features = push->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
            const QRect contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
            const int need = textWidth(push, text) + (push->icon().isNull() ? 0 : push->iconSize().width() + 4);
            if (need > contents.width() + 1) {
                return QStringLiteral("text needs %1 px, the button shows %2").arg(need).arg(contents.width());
            }
        }
        return std::nullopt;
    }
    if (const auto* tool = qobject_cast<const QToolButton*>(button)) {
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly ||
            (tool->toolButtonStyle() == Qt::ToolButtonFollowStyle && !tool->icon().isNull())) {
            return std::nullopt;
        }
        const QSize need = tool->sizeHint();
        if (need.width() > tool->width() + 6) {
            return QStringLiteral("needs %1 px of width, has %2").arg(need.width()).arg(tool->width());
        }
        return std::nullopt;
    }
    if (qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button)) {
        const QSize need = button->sizeHint();
        if (need.width() > button->width() + 2) {
            return QStringLiteral("needs %1 px of width, has %2").arg(need.width()).arg(button->width());
        }
    }
    return std::nullopt;
}

inline std::optional<QString> clippedCombo(const QComboBox* combo) {
    if (combo->isEditable() || combo->currentText().isEmpty()) {
        return std::nullopt;
    }
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = false;
    option.currentText = combo->currentText();
    option.currentIcon = combo->itemIcon(combo->currentIndex());
    option.iconSize = combo->iconSize();
    option.subControls = QStyle::SC_All;
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    const int need =
        textWidth(combo, combo->currentText()) + (option.currentIcon.isNull() ? 0 : combo->iconSize().width() + 4);
    if (need > field.width() + 1) {
        return QStringLiteral("text needs %1 px, the field shows %2").arg(need).arg(field.width());
    }
    return std::nullopt;
}

// A text on the leading or trailing edge that Qt places by the text's own direction: where that direction is
// not the widget's (a Latin text in the Arabic interface, an Arabic name in the French one), it lands on the
// wrong side. An absolute edge is a choice of the screen's own.
inline std::optional<QString> placedAgainstInterface(const QWidget* widget) {
    Qt::Alignment alignment;
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        alignment = label->alignment();
        text = label->text();
        const bool rich =
            label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        if (rich) {
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        }
    } else if (const auto* field = qobject_cast<const QLineEdit*>(widget)) {
        alignment = field->alignment();
        text = field->text();
    } else if (const auto* edit = qobject_cast<const QTextEdit*>(widget)) {
        alignment = edit->document()->defaultTextOption().alignment();
        text = edit->toPlainText();
    } else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        alignment = plain->document()->defaultTextOption().alignment();
        text = plain->toPlainText();
    } else {
        return std::nullopt;
    }
    Qt::Alignment horizontal = alignment & Qt::AlignHorizontal_Mask;
    if (horizontal == Qt::Alignment()) {
        horizontal = Qt::AlignLeft;
    }
    if (text.trimmed().isEmpty() || (alignment & Qt::AlignAbsolute) ||
        (horizontal != Qt::AlignLeft && horizontal != Qt::AlignRight)) {
        return std::nullopt;
    }
    // A field written in a direction of its own (a phone number, an amount) sits by its surroundings'.
    const Qt::LayoutDirection surroundings =
        widget->testAttribute(Qt::WA_SetLayoutDirection) && widget->parentWidget() != nullptr
            ? widget->parentWidget()->layoutDirection()
            : widget->layoutDirection();
    const Qt::LayoutDirection own = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    if (own == surroundings) {
        return std::nullopt;
    }
    const bool onLeft = (horizontal == Qt::AlignLeft) == (own == Qt::LeftToRight);
    return QStringLiteral("drawn on the %1 of a %2 window")
        .arg(onLeft ? QStringLiteral("left") : QStringLiteral("right"),
             surroundings == Qt::RightToLeft ? QStringLiteral("right-to-left") : QStringLiteral("left-to-right"));
}

} // namespace layout_detail

// Every fault of the laid-out `root` (a shown window or page), one line each; empty when it reads well.
inline QStringList layoutFaults(QWidget* root) {
    using namespace layout_detail;
    QStringList faults;
    std::vector<QWidget*> widgets{root};
    for (QWidget* child : root->findChildren<QWidget*>()) {
        if (!child->isWindow() && child->isVisibleTo(root) && child->width() > 0 && child->height() > 0 &&
            !toolkitPart(child)) {
            widgets.push_back(child);
        }
    }
    std::set<const QWidget*> viewports;
    for (QWidget* widget : widgets) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
            viewports.insert(area->viewport());
        }
    }
    for (QWidget* widget : widgets) {
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (const auto why = clippedLabel(label)) {
                faults << QStringLiteral("clipped label: %1 (%2)").arg(describe(label), *why);
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (const auto why = clippedButton(button)) {
                faults << QStringLiteral("clipped button: %1 (%2)").arg(describe(button), *why);
            }
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            if (const auto why = clippedCombo(combo)) {
                faults << QStringLiteral("clipped choice: %1 (%2)").arg(describe(combo), *why);
            }
        }

        if (const auto why = placedAgainstInterface(widget)) {
            faults << QStringLiteral("text against the interface's direction: %1 (%2)").arg(describe(widget), *why);
        }

        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
            const QScrollBar* bar = area->horizontalScrollBar();
            bool sideways = bar != nullptr && bar->isVisibleTo(root) && bar->maximum() > 0;
            int contentWidth = bar != nullptr ? bar->maximum() + area->viewport()->width() : 0;
            if (auto* scroll = qobject_cast<QScrollArea*>(area); scroll && scroll->widget()) {
                contentWidth = std::max(contentWidth, scroll->widget()->width());
                sideways = sideways || scroll->widget()->width() > scroll->viewport()->width() + 1;
            }
            if (sideways) {
                faults << QStringLiteral("sideways scroll: %1 (content %2 px wide, %3 px shown)")
                              .arg(describe(area))
                              .arg(contentWidth)
                              .arg(area->viewport()->width());
            }
        }

        // A list that scrolls is given room to read its rows: a good part of a scrolling page's visible height
        // (scrolled to, it then fills most of the window), and never a sliver of the window.
        if (auto* list = qobject_cast<QAbstractItemView*>(widget); list && widget != root) {
            const QScrollBar* own = list->verticalScrollBar();
            if (own != nullptr && own->maximum() > 0) {
                const QAbstractScrollArea* page = nullptr;
                for (QWidget* p = list->parentWidget(); p != nullptr && p != root; p = p->parentWidget()) {
                    if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) {
                        page = area;
                        break;
                    }
                }
                const bool pageScrolls = page != nullptr && page->verticalScrollBar() != nullptr &&
                                         page->verticalScrollBar()->maximum() > 0;
                if (pageScrolls && list->height() * 5 < page->viewport()->height() * 3) {
                    faults << QStringLiteral("list squeezed in a scrolling page: %1 (%2 px of the page's %3)")
                                  .arg(describe(list))
                                  .arg(list->height())
                                  .arg(page->viewport()->height());
                } else if (list->height() * 4 < root->height()) {
                    faults << QStringLiteral("list squeezed: %1 (%2 px of the window's %3)")
                                  .arg(describe(list))
                                  .arg(list->height())
                                  .arg(root->height());
                }
            }
        }

        // The widgets one layout places: never over each other, never below their least size, never out of
        // their parent (a scroll area's content may be taller than its viewport: it scrolls).
        std::vector<QLayoutItem*> items;
        managedItems(widget->layout(), items);
        std::vector<QWidget*> placed;
        for (QLayoutItem* item : items) {
            QWidget* child = item->widget();
            if (child->isWindow() || !child->isVisibleTo(root) || child->width() <= 0 || child->height() <= 0 ||
                toolkitPart(child)) {
                continue;
            }
            placed.push_back(child);
            // A scroll area's least size says nothing of its content; a widget whose height follows its width
            // needs the height it asks at the width it has.
            QSize least = qobject_cast<QAbstractScrollArea*>(child) ? QSize(0, 0) : item->minimumSize();
            if (item->hasHeightForWidth()) {
                least.setHeight(item->heightForWidth(child->width()));
            }
            if (child->width() + 1 < least.width() || child->height() + 1 < least.height()) {
                faults << QStringLiteral("squeezed: %1 (asks %2, has %3)")
                              .arg(describe(child), size(least), size(child->size()));
            }
            if (!viewports.count(widget) && !widget->rect().adjusted(-1, -1, 1, 1).contains(child->geometry())) {
                faults << QStringLiteral("outside its parent: %1").arg(describe(child));
            }
        }
        for (std::size_t i = 0; i < placed.size(); ++i) {
            for (std::size_t j = i + 1; j < placed.size(); ++j) {
                const QRect both = placed[i]->geometry().intersected(placed[j]->geometry());
                if (both.width() > 1 && both.height() > 1) {
                    faults << QStringLiteral("overlap: %1 and %2").arg(describe(placed[i]), describe(placed[j]));
                }
            }
        }
    }
    faults.removeDuplicates();
    return faults;
}

} // namespace tlr::test
