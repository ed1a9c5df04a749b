/*
 * Shows a subscription's pack as a framed column of text: a title, a row of counts, then optional
 * lines. The wording and the decision to show anything come from qvoPackLines; the card only lays
 * out the result. Each update is reduced to a text key, and the child widgets are torn down and
 * rebuilt only when that key changes.
 */
#include "tellaro_app/workspace/catalog/qvo_product_pack_card.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tlr_workspace/qvo_pack.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tlr {

QvoProductPackCard::QvoProductPackCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("qvo-pack-card"));
    setFrameShape(QFrame::StyledPanel);
    // Passing the card as parent installs the layout on it, which the static_cast in
    // setSubscription relies on.
    new QVBoxLayout(this);
    setVisible(false);
}

void QvoProductPackCard::setSubscription(const nlohmann::json& subscription) {
    const QvoPackLines lines = qvoPackLines(subscription);
    QString key = lines.title + lines.counts.join(QLatin1Char('|')) + lines.end.value_or(QString()) +
                  lines.quota.value_or(QString()) + lines.error.value_or(QString()) + lines.renewal.value_or(QString());
    // Hidden packs share the empty key, so changes in their data cause no rebuild while the card
    // stays hidden.
    if (!lines.shown) {
        key.clear();
    }
    if (_built && key == _shownKey) {
        return;
    }
    _built = true;
    _shownKey = key;
    auto* column = static_cast<QVBoxLayout*>(layout());
    // takeAt hands over the item but not its widget, which is still a child of the card and must
    // be deleted separately.
    while (QLayoutItem* item = column->takeAt(0)) {
        if (item->widget()) {
            delete item->widget();
        } else if (item->layout()) {
            QLayoutItem* inner = nullptr;
            while ((inner = item->layout()->takeAt(0)) != nullptr) {
                // The trailing stretch has no widget, so this deletes null, which is harmless.
                delete inner->widget();
                delete inner;
            }
        }
        // A nested layout is its own item: deleting the item deletes it.
        delete item;
    }
    setVisible(lines.shown);
    if (!lines.shown) {
        return;
    }
    auto* title = plainTextLabel(lines.title, this, 16, QFont::DemiBold);
    title->setObjectName(QStringLiteral("qvo-pack-title"));
    column->addWidget(title);
    auto* counts = new QHBoxLayout();
    int index = 0;
    for (const QString& count : lines.counts) {
        auto* label = plainTextLabel(count, this, 13);
        // Names follow position from zero: two counts give qvo-pack-count-0 and qvo-pack-count-1.
        label->setObjectName(QStringLiteral("qvo-pack-count-%1").arg(index++));
        counts->addWidget(label);
    }
    counts->addStretch();
    column->addLayout(counts);
    // An absent value adds no row, so the column has no gaps.
    const auto line = [this, column](const std::optional<QString>& text, const char* name, bool error) {
        if (!text) {
            return;
        }
        auto* label = plainTextLabel(*text, this, 13);
        label->setObjectName(QString::fromLatin1(name));
        label->setWordWrap(true);
        if (error) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, currentTheme().error);
            label->setPalette(palette);
        }
        column->addWidget(label);
    };
    line(lines.end, "qvo-pack-end", false);
    line(lines.quota, "qvo-pack-quota", false);
    line(lines.error, "qvo-pack-error", true);
    line(lines.renewal, "qvo-pack-renewal", false);
}

} // namespace tlr
