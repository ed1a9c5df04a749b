#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/thumbnail_cache.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QPainter;

namespace tlr {

class StoreController;

// What a thumbnail view uses of a thumbnail cache; the real caches stand behind `thumbnailSource`, tests put
// their own in.
template <typename Ref> class ThumbnailSource {
public:
    virtual ~ThumbnailSource() = default;
    // The cache behind it: two sources of the same cache are the same cache.
    virtual const void* identity() const = 0;
    virtual bool valid(const Ref& reference) const = 0;
    virtual std::optional<QByteArray> peek(const Ref& reference) = 0;
    virtual QCoro::Task<std::optional<QByteArray>> load(Ref reference) = 0;
    // Not awaited by the views.
    virtual void reject(Ref reference) = 0;
    virtual ThumbnailInvalidations* invalidations() const = 0;
};

std::shared_ptr<ThumbnailSource<MediaThumbnailRef>> thumbnailSource(std::shared_ptr<MediaThumbnailCache> cache);
std::shared_ptr<ThumbnailSource<ProductThumbnailRef>> thumbnailSource(std::shared_ptr<ProductThumbnailCache> cache);

// The 52 × 52 box the thumbnails draw in, with corners rounded by 8.
inline constexpr int kThumbnailBox = 52;
inline constexpr int kThumbnailRadius = 8;
// The decode width for a display: the box in device pixels, rounded up, within 1..512.
int thumbnailDecodeWidth(qreal devicePixelRatio);
// Draws the placeholder: the outlined file icon (media) or image icon (products).
void paintThumbnailPlaceholder(QPainter* painter, const QRect& box, bool media);

// The state common to the two cache-backed views: the bytes of one thumbnail version, the retry after an empty
// answer, the decode-failed report, and the picture decoded once per key and width.
class ThumbnailPicture : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Draws the picture covering the box (scaled and cropped), or the placeholder.
    virtual void paint(QPainter* painter, const QRect& box, qreal devicePixelRatio) = 0;

    int loadCount() const { return _loads; }
    bool retryPending() const { return _retry.isActive(); }
    bool hasBytes() const { return _bytes.has_value(); }
    bool decodeFailed() const { return _decodeFailed; }
    // The width of the last decode, 0 before any.
    int lastDecodeWidth() const { return _lastDecodeWidth; }
    static std::chrono::milliseconds retryDelay;

Q_SIGNALS:
    void changed();

protected:
    // The picture of these bytes at that width, decoded once per key; a null image when they do not decode.
    QImage decoded(const std::string& key, const QByteArray& bytes, int width);
    void paintImage(QPainter* painter, const QRect& box, const QImage& image, bool media) const;

    std::optional<QByteArray> _bytes;
    QTimer _retry;
    int _loads = 0;
    bool _decodeFailed = false;
    bool _ended = false;
    int _lastDecodeWidth = 0;
    std::string _decodedKey;
    int _decodedWidth = 0;
    QImage _decodedImage;
    bool _decodedOk = false;
};

// A marketplace media or product thumbnail from its cache (`Ref` is MediaThumbnailRef or ProductThumbnailRef).
template <typename Ref> class CachedThumbnailImage : public ThumbnailPicture {
public:
    static constexpr bool isMedia = std::is_same_v<Ref, MediaThumbnailRef>;

    CachedThumbnailImage(std::shared_ptr<ThumbnailSource<Ref>> source, std::optional<Ref> thumbnail,
                         QObject* parent = nullptr);
    ~CachedThumbnailImage() override;

    // New settings from the screen.
    void update(std::shared_ptr<ThumbnailSource<Ref>> source, std::optional<Ref> thumbnail);
    void paint(QPainter* painter, const QRect& box, qreal devicePixelRatio) override;
    const std::optional<Ref>& thumbnail() const { return _thumbnail; }

private:
    void bind();
    void load();
    QCoro::Task<> loadStep(int counter, Ref reference);
    void scheduleRetry();
    void reportUndecodable(std::string key);
    bool currentlyValid() const;

    std::shared_ptr<ThumbnailSource<Ref>> _source;
    std::optional<Ref> _thumbnail;
    QMetaObject::Connection _subscription;
    Lifetime _lifetime;
};

using MediaThumbnailImage = CachedThumbnailImage<MediaThumbnailRef>;
using ProductThumbnailImage = CachedThumbnailImage<ProductThumbnailRef>;

// The media previews of one screen, shared by all its thumbnails: one download per media id, started only for
// a thumbnail that is painted, abandoned when no thumbnail needs it any more (checked on the next turn of the
// event loop, so a rebuild that puts the same thumbnail back keeps its download), decoded on a worker thread,
// and only the small decoded picture kept. A preview that failed is asked for again by the next thumbnail that
// starts showing it.
class QvoPreviewStore : public QObject {
    Q_OBJECT

public:
    explicit QvoPreviewStore(StoreController& controller, QObject* parent = nullptr);
    ~QvoPreviewStore() override;

    // A painted thumbnail needs this preview / no longer does.
    void want(std::int64_t mediaId);
    void release(std::int64_t mediaId);
    // The decoded preview, when it is there.
    const QImage* picture(std::int64_t mediaId) const;
    bool failed(std::int64_t mediaId) const;
    // Downloads started and abandoned so far.
    int downloads() const { return _downloads; }
    int abandoned() const { return _abandoned; }

Q_SIGNALS:
    void arrived(std::int64_t mediaId);

private:
    struct Entry {
        int wanted = 0;
        // Destroying it stops the download.
        std::unique_ptr<QObject> ticket;
        bool done = false;
        bool failed = false;
        QImage picture;
    };
    void sweep(std::int64_t mediaId);
    static QCoro::Task<> fetch(QPointer<QvoPreviewStore> self, std::int64_t mediaId, QPointer<QObject> ticket);

    StoreController& _controller;
    std::map<std::int64_t, Entry> _entries;
    int _downloads = 0;
    int _abandoned = 0;
    Lifetime _lifetime;
};

// One media item known by its id: through the media thumbnail cache when it holds a current reference for it,
// else from a preview downloaded straight from the workspace (through a screen's preview store when given).
class QvoMediaThumbnail : public QObject {
    Q_OBJECT

public:
    QvoMediaThumbnail(StoreController& controller, std::int64_t mediaId, bool previewable, QObject* parent = nullptr,
                      QPointer<QvoPreviewStore> previews = nullptr);
    ~QvoMediaThumbnail() override;

    void update(std::int64_t mediaId, bool previewable);
    void paint(QPainter* painter, const QRect& box, qreal devicePixelRatio);
    // With a preview store: the view stopped showing it (hidden or going away).
    void unshown();

    bool downloading() const { return _downloading; }
    bool missing() const { return _missing; }
    int downloads() const { return _downloads; }
    std::int64_t mediaId() const { return _mediaId; }

Q_SIGNALS:
    void changed();

private:
    bool bind();
    void load();
    QCoro::Task<> download(int generation, std::int64_t mediaId);
    bool allowedToShow() const;

    StoreController& _controller;
    std::int64_t _mediaId;
    bool _previewable;
    std::shared_ptr<MediaThumbnailCache> _cache;
    QMetaObject::Connection _subscription;
    std::optional<QByteArray> _preview;
    bool _downloading = false;
    bool _failed = false;
    bool _missing = false;
    int _generation = 0;
    int _downloads = 0;
    std::unique_ptr<MediaThumbnailImage> _image;
    QImage _decoded;
    int _decodedGeneration = -1;
    QPointer<QvoPreviewStore> _previews;
    // The id this view asked the store for while painted.
    std::optional<std::int64_t> _wanted;
    Lifetime _lifetime;
};

extern template class CachedThumbnailImage<MediaThumbnailRef>;
extern template class CachedThumbnailImage<ProductThumbnailRef>;

} // namespace tlr
