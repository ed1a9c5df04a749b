#pragma once

// What the parts of the marketplace product editor share: the readers of its options, its field names and its
// media thumbnail.

#include "tellaro_app/base/theme.h"
#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tlr::product_editor_parts {

using nlohmann::json;

inline std::int64_t idOf(const json& entry, const char* key = "id") {
    const json& id = qvoMember(entry, key);
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

inline void setErrorColour(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
}

inline QString variationField(std::size_t index, const std::string& key) {
    return QStringLiteral("qvo-variation-%1-%2").arg(index).arg(QString::fromStdString(key));
}

// A 52 × 52 media thumbnail.
class ThumbView : public QWidget {
public:
    ThumbView(StoreController& controller, QvoPreviewStore* previews, std::int64_t mediaId, bool previewable,
              QWidget* parent)
        : QWidget(parent), _thumbnail(controller, mediaId, previewable, this, previews) {
        setFixedSize(kThumbnailBox, kThumbnailBox);
        connect(&_thumbnail, &QvoMediaThumbnail::changed, this, [this] { update(); });
    }

protected:
    // The preview is asked for when the view is painted (inside the scrolled form's viewport) and given up
    // when it is hidden, as the old form is at a rebuild.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        _thumbnail.paint(&painter, rect(), devicePixelRatioF());
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        _thumbnail.unshown();
    }

private:
    QvoMediaThumbnail _thumbnail;
};

inline const std::vector<std::pair<QString, QString>>& stockStatuses() {
    static const std::vector<std::pair<QString, QString>> entries{
        {QStringLiteral("instock"), QString::fromUtf8(TLR_TR("En stock"))},
        {QStringLiteral("outofstock"), QString::fromUtf8(TLR_TR("Rupture de stock"))},
        {QStringLiteral("onbackorder"), QString::fromUtf8(TLR_TR("Disponible sur commande"))}};
    return entries;
}

} // namespace tlr::product_editor_parts
