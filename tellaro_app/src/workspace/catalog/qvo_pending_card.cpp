/*
 * Lists the operations whose outcome still has to be checked and hands the user's choice to the
 * callback given at construction. Each call to show turns the busy flag, the language and the
 * operations into one text key; an unchanged key leaves the widgets alone, and a new one empties
 * the layout and builds the rows again. The buttons carry their own copy of the operation, so a
 * click needs nothing from the caller's list.
 */
#include "tellaro_app/workspace/catalog/qvo_pending_card.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_workspace/qvo_command.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

QvoPendingCard::QvoPendingCard(Resume resume, QWidget* parent) : QFrame(parent), _resume(std::move(resume)) {
    setObjectName(QStringLiteral("qvo-pending-card"));
    setFrameShape(QFrame::StyledPanel);
    _rows = new QVBoxLayout(this);
}

void QvoPendingCard::show(const std::vector<nlohmann::json>& operations, bool busy) {
    // The language is part of the key because the labels are translated here: the same operations
    // in another language must be drawn again.
    std::string key = std::to_string(busy) + std::to_string(int(AppStrings::language()));
    for (const auto& operation : operations) {
        key += operation.dump();
    }
    if (key == _key) {
        return;
    }
    _key = key;
    // takeAt only detaches the layout item, which does not own its widget, so both are deleted;
    // null ends the loop.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* title = plainTextLabel(AppStrings::text("Demandes à vérifier"), this, 16, QFont::DemiBold);
    title->setObjectName(QStringLiteral("qvo-pending-title"));
    _rows->addWidget(title);
    int index = 0;
    for (const auto& operation : operations) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("qvo-pending-row-%1").arg(index++));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout();
        auto* rowTitle = plainTextLabel(qvoPendingTitle(operation), row, 14, QFont::DemiBold);
        rowTitle->setObjectName(QStringLiteral("qvo-pending-label"));
        texts->addWidget(rowTitle);
        texts->addWidget(plainTextLabel(qvoPendingSubtitle(operation), row, 12));
        line->addLayout(texts, 1);
        auto* check = new QPushButton(AppStrings::text("Vérifier le résultat"), row);
        check->setObjectName(QStringLiteral("qvo-pending-check"));
        check->setEnabled(!busy);
        // Captured by copy, since the caller's vector may be gone by the time of the click. The
        // second argument is false here and true for the button below.
        connect(check, &QPushButton::clicked, this, [this, operation] { _resume(operation, false); });
        line->addWidget(check);
        if (qvoPendingUncertain(operation)) {
            auto* verified = new QPushButton(AppStrings::text("J’ai vérifié sur le site"), row);
            verified->setObjectName(QStringLiteral("qvo-pending-verified"));
            verified->setEnabled(!busy);
            connect(verified, &QPushButton::clicked, this, [this, operation] { _resume(operation, true); });
            line->addWidget(verified);
        }
        _rows->addWidget(row);
    }
}

} // namespace tlr
