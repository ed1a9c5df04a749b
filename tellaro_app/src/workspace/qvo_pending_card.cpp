/*
 * Lists pending operations as rows, each with a headline, a detail line and buttons that hand the
 * operation back through the resume callback. The rows are rebuilt as a whole, and only when the
 * operations, the enabled state or the button and title texts differ from the last call. The
 * wording of each row comes from the callbacks in Lines.
 */
#include "tellaro_app/workspace/qvo_pending_card.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tlr_workspace/qvo_command.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// "row-%1" with index 2 becomes "row-2"; a name without the mark is used unchanged, so rows then
// share it. An empty name leaves the widget unnamed.
void name(QWidget* widget, const QString& name, int index) {
    if (!name.isEmpty()) {
        widget->setObjectName(name.contains(QLatin1String("%1")) ? name.arg(index) : name);
    }
}

} // namespace

QvoPendingCard::QvoPendingCard(Names names, Lines lines, Resume resume, QWidget* parent)
    : QFrame(parent), _names(std::move(names)), _lines(std::move(lines)), _resume(std::move(resume)) {
    name(this, _names.card, 0);
    _rows = new QVBoxLayout(this);
}

void QvoPendingCard::setOperations(const std::vector<nlohmann::json>& operations, bool enabled, const Texts& texts) {
    // A fingerprint of everything passed in. The JSON text covers changes inside an operation, and
    // the line breaks keep neighbouring texts apart.
    std::string key = nlohmann::json(operations).dump() + (enabled ? "1" : "0") + texts.title.toStdString() + '\n' +
                      texts.check.toStdString() + '\n' + texts.verified.toStdString();
    // Keeps the existing buttons, with their focus and pressed state, when nothing changed.
    if (key == _key) {
        return;
    }
    _key = std::move(key);
    // Later, not now: the button that asked for this rebuild may still be in its click.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so the old row is hidden now or it would show
            // beside the new ones. Deleting the layout item below does not delete its widget.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const bool titled = !texts.title.isEmpty();
    setFrameShape(titled ? QFrame::StyledPanel : QFrame::NoFrame);
    if (!titled) {
        _rows->setContentsMargins(0, 0, 0, 0);
    }
    if (titled) {
        auto* title = plainTextLabel(texts.title, this, 16, QFont::DemiBold);
        name(title, _names.title, 0);
        _rows->addWidget(title);
    }
    int index = 0;
    for (const auto& operation : operations) {
        auto* row = new QFrame(this);
        name(row, _names.row, index);
        // The frame is drawn either around the titled card or around each row, not both.
        row->setFrameShape(titled ? QFrame::NoFrame : QFrame::StyledPanel);
        auto* line = new QHBoxLayout(row);
        if (titled) {
            line->setContentsMargins(0, 4, 0, 4);
        }
        auto* lines = new QVBoxLayout();
        auto* headline = plainTextLabel(_lines.headline(operation), row, 14, QFont::DemiBold);
        name(headline, _names.headline, index);
        lines->addWidget(headline);
        auto* detail = plainTextLabel(_lines.detail(operation), row, 12);
        name(detail, _names.detail, index);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(detail);
        line->addLayout(lines, 1);
        auto* check = new QPushButton(texts.check, row);
        name(check, _names.check, index);
        check->setEnabled(enabled);
        // The operation is captured by value, since the caller's vector may be gone by the time of
        // the click. The flag is false for a plain check and true for the button below.
        connect(check, &QPushButton::clicked, this, [this, operation] { _resume(operation, false); });
        line->addWidget(check);
        // Only an operation whose outcome is uncertain offers the second button.
        if (qvoPendingUncertain(operation)) {
            auto* verified = new QPushButton(texts.verified, row);
            name(verified, _names.verified, index);
            verified->setEnabled(enabled);
            connect(verified, &QPushButton::clicked, this, [this, operation] { _resume(operation, true); });
            line->addWidget(verified);
        }
        _rows->addWidget(row);
        ++index;
    }
}

} // namespace tlr
