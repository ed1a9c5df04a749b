#pragma once

#include "tellaro_app/workspace/community/qvo_review_image.h"

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class AudioPlayers;
class Clock;
class ProcessLauncher;
class QvoCommunityMedia;
class QvoReviewMediaActions;
class ReviewsCache;
class SystemOpener;
class TempFolders;

// What the review media views need from the platform; empty members get this computer's own.
struct QvoReviewMediaServices {
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<SystemOpener> opener;
    std::shared_ptr<TempFolders> folders;
    std::shared_ptr<AudioPlayers> players;
    std::shared_ptr<const Clock> clock;

    // The same services with every empty member filled.
    static QvoReviewMediaServices completed(QvoReviewMediaServices services);
};

// The media of one review. The compact strip (previews of the first four media, then "+N") is painted by the
// reviews list's delegate through the static functions; the widget is the full list of the review dialog:
// pictures shown large, audio played one at a time, videos and files opened with the default program.
class QvoReviewMedia : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPreview = 80;
    static constexpr int kGap = 10;
    static constexpr int kShownPreviews = 4;

    // Where the compact strip puts its previews and its "+N" button inside `area`; rows wrap.
    struct Strip {
        std::vector<QRect> previews;
        QRect more;
        QString moreText;
    };
    static Strip strip(const QRect& area, int count, bool rtl);
    // Paints the compact strip of `media` (a list of media objects).
    static void paintStrip(QPainter& painter, const QRect& area, const nlohmann::json& media, QvoReviewImages& images,
                           QPointer<ReviewsCache> cache, std::int64_t reviewId, bool rtl);
    // One 80 px preview tile: the thumbnail of a picture, or of a video whose thumbnail differs from its link;
    // otherwise an icon box (audio, video, file); a video gets a play mark on top.
    static void paintPreview(QPainter& painter, const QRect& tile, const nlohmann::json& medium,
                             QvoReviewImages& images, QPointer<ReviewsCache> cache, std::int64_t reviewId);
    static bool previewIsPicture(const nlohmann::json& medium);
    // The tooltip of a preview: the "filename" when not empty, else "Pièce jointe" (French).
    static QString previewTip(const nlohmann::json& medium);

    QvoReviewMedia(QPointer<ReviewsCache> cache, std::int64_t reviewId, nlohmann::json media,
                   QPointer<QvoCommunityMedia> fetcher, QvoReviewMediaServices services, QWidget* parent = nullptr);
    ~QvoReviewMedia() override;

    QvoReviewMediaActions& actions() { return *_actions; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void refresh();

    QPointer<ReviewsCache> _cache;
    std::int64_t _reviewId = 0;
    nlohmann::json _media;
    QPointer<QvoCommunityMedia> _fetcher;
    QvoReviewMediaServices _services;
    QvoReviewMediaActions* _actions = nullptr;
    QLabel* _error = nullptr;
    std::vector<QPushButton*> _plays;
    std::vector<QPushButton*> _opens;
    std::vector<QLabel*> _titles;
};

} // namespace tlr
