#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

class QLabel;

namespace tlr {

class Clock;
class QvoCommunityMedia;
class QvoReviewImageView;

// One awarded badge in detail, opened by a tap on its card: the logo (the premium-badge icon without one), the
// description, the level label, then one line per level. It only reads; "Fermer" closes it.
class QvoBadgeDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kPicture = 90;
    static constexpr int kWidth = 600;

    QvoBadgeDialog(nlohmann::json badge, QPointer<QvoCommunityMedia> fetcher, std::shared_ptr<const Clock> clock,
                   QWidget* parent = nullptr);

    // The title and the text under it of one level line.
    struct Level {
        QString title;
        QString subtitle;
    };
    // "Niveau obtenu" for a level without number, else "Niveau" and the level; under it the acquired data when
    // it is a non-empty text, else the level data, then a line break and "created_at".
    static Level levelOf(const nlohmann::json& level);
    const std::vector<Level>& levels() const { return _levels; }
    QvoReviewImageView* picture() const { return _picture; }

private:
    std::vector<Level> _levels;
    QvoReviewImageView* _picture = nullptr;
};

} // namespace tlr
