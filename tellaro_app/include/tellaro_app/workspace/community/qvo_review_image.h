#pragma once

#include "tellaro_app/base/widgets/icons.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/reviews_cache.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>

class QPainter;

namespace tlr {

class Clock;
class QvoCommunityMedia;
class ReviewsCache;

// One picture of a review (a product cover, a media thumbnail or a full image), or any other picture the
// community screen shows from a link (a follower's avatar, a badge logo). With the review cache its bytes come
// from the cache; without one, from the screen's own media fetcher, never from a general HTTP client. It is not
// a widget: list delegates paint it into their cards and the media list of the review dialog wraps it.
class QvoReviewImage : public QObject {
    Q_OBJECT

public:
    enum class Fit { cover, contain };
    struct Parameters {
        QPointer<ReviewsCache> cache;
        std::int64_t reviewId = 0;
        // A media object, or the product picture {"cache_key", "url", "thumbnail"}.
        nlohmann::json media = nlohmann::json::object();
        bool thumbnail = false;
        QSize size{80, 80};
        Fit fit = Fit::cover;
        AppIcon fallback = AppIcon::brokenImage;
    };
    // A failed or undecodable picture is asked again only this long after its last loading (monotonic time).
    static constexpr std::int64_t kRetryMicros = 60'000'000;
    static constexpr int kThumbnailWidth = 240;
    static constexpr int kFullWidth = 1000;

    QvoReviewImage(Parameters parameters, QPointer<QvoCommunityMedia> fetcher, std::shared_ptr<const Clock> clock,
                   QObject* parent = nullptr);
    ~QvoReviewImage() override;

    // Loads again when the cache, the review, the media's "cache_key" or the thumbnail flag changed; otherwise
    // only a failed picture whose last loading is a minute old.
    void setParameters(Parameters parameters);
    // Draws the picture, or the fallback icon while it loads and when there is none; a failed picture a minute
    // old starts loading again.
    void paint(QPainter& painter, const QRect& box);

    const Parameters& parameters() const { return _parameters; }
    // The "thumbnail" link in thumbnail mode, else the "url" one (empty when not a text).
    QString link() const;
    // "<review id>:<cache_key>:<0|1>", or the link without a cache.
    static QString identity(const Parameters& parameters);
    bool pending() const { return _pending; }
    bool failed() const { return _failed; }
    const QImage& image() const { return _image; }
    std::int64_t loadedAt() const { return _loadedAt; }

    // The picture decoded no wider than `width`; a null image when the bytes are not a picture.
    static QImage decode(const QByteArray& bytes, int width);

Q_SIGNALS:
    void changed();

private:
    void _load();
    static QCoro::Task<> _fetch(QPointer<QvoReviewImage> self, std::uint64_t generation);
    void _accept(std::optional<QByteArray> bytes);
    void _retryIfDue();

    Parameters _parameters;
    QPointer<QvoCommunityMedia> _fetcher;
    std::shared_ptr<const Clock> _clock;
    QImage _image;
    bool _pending = false;
    bool _failed = false;
    bool _closed = false;
    std::uint64_t _generation = 0;
    std::int64_t _loadedAt = 0;
    Lifetime _lifetime;
};

// The pictures a list paints, made when a card is painted and kept for the recently painted ones only, so a
// long list never holds one object per row.
class QvoReviewImages : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kKept = 160;

    QvoReviewImages(QPointer<QvoCommunityMedia> fetcher, std::shared_ptr<const Clock> clock, QObject* parent = nullptr);

    // The picture for these parameters (the same object while it is kept).
    QvoReviewImage& image(const QvoReviewImage::Parameters& parameters);
    // Drops every picture (the cache or the language changed, the screen closes).
    void clear();
    std::size_t size() const { return _images.size(); }

Q_SIGNALS:
    // A picture finished loading: the list paints again.
    void changed();

private:
    QPointer<QvoCommunityMedia> _fetcher;
    std::shared_ptr<const Clock> _clock;
    std::list<QString> _order;
    std::map<QString, std::unique_ptr<QvoReviewImage>> _images;
};

// A widget showing one picture, for the media list of the review dialog.
class QvoReviewImageView : public QWidget {
    Q_OBJECT

public:
    QvoReviewImageView(QvoReviewImage::Parameters parameters, QPointer<QvoCommunityMedia> fetcher,
                       std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
    QvoReviewImage& image() { return *_image; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QvoReviewImage* _image = nullptr;
};

} // namespace tlr
