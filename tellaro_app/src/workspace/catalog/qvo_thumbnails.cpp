// The 52 × 52 pictures of the marketplace screens: cache-backed media and product thumbnails that read memory
// first, retry an empty answer every 10 s and report an undecodable picture once, and the media preview known by
// its id alone.

#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(thumbLog, "tlr.ui")

constexpr int kPreviewDecodeWidth = 156;

// Adapts a thumbnail cache to the source interface that CachedThumbnailImage works with, for media
// and products alike. It holds no state but a share in the cache, so adapters are cheap to create
// and several may stand for the same cache.
template <typename Ref> class CacheSource final : public ThumbnailSource<Ref> {
public:
    explicit CacheSource(std::shared_ptr<ThumbnailCache<Ref>> cache) : _cache(std::move(cache)) {}
    // The address of the cache and not of the adapter: two adapters over one cache count as the
    // same source. QvoMediaThumbnail relies on this, as it builds a new adapter for each frame it
    // paints from the cache.
    const void* identity() const override { return _cache.get(); }
    bool valid(const Ref& reference) const override { return _cache->valid(reference); }
    std::optional<QByteArray> peek(const Ref& reference) override { return _cache->peek(reference); }
    QCoro::Task<std::optional<QByteArray>> load(Ref reference) override { return _cache->load(std::move(reference)); }
    void reject(Ref reference) override { (void)rejectFor(_cache, std::move(reference)); }
    ThumbnailInvalidations* invalidations() const override { return _cache->invalidations(); }

private:
    // Static and given its own share of the cache, because reject() drops the task and the adapter
    // may be destroyed while it runs. With nobody awaiting it, a failure has to be caught and
    // logged here.
    static QCoro::Task<> rejectFor(std::shared_ptr<ThumbnailCache<Ref>> cache, Ref reference) {
        try {
            co_await unowned(cache->reject(std::move(reference)));
        } catch (const std::exception& failure) {
            qCWarning(thumbLog) << "thumbnail not rejected:" << failure.what();
        }
    }
    std::shared_ptr<ThumbnailCache<Ref>> _cache;
};

// Decodes straight to the wanted width, which spares building a large picture at full size. Bytes
// that cannot be read give a null image, which the callers test for.
QImage decodeAt(const QByteArray& bytes, int width) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 0) {
        // The height follows the proportions from the picture's header: 400 × 300 at width 156
        // becomes 156 × 117. The lower bound of 1 matters for very flat pictures, as 1000 × 1
        // would round to a height of 0.
        reader.setScaledSize(QSize(width, std::max(1, int(std::lround(double(width) * size.height() / size.width())))));
    } else {
        // Without a usable size in the header the proportions are unknown, so a square is asked
        // for.
        reader.setScaledSize(QSize(width, width));
    }
    return reader.read();
}

void paintCovering(QPainter* painter, const QRect& box, const QImage& image) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(box), kThumbnailRadius, kThumbnailRadius);
    painter->setClipPath(clip);
    // Scales until the box is covered and lets the longer side run over: a 100 × 50 picture in a
    // 52 × 52 box becomes 104 × 52. The rounded clip set above cuts off the excess.
    const QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(box.size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target(QPointF(box.center()) - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
    painter->drawImage(target, image);
    painter->restore();
}

} // namespace

std::shared_ptr<ThumbnailSource<MediaThumbnailRef>> thumbnailSource(std::shared_ptr<MediaThumbnailCache> cache) {
    // No cache gives no source. CachedThumbnailImage takes a null source as nothing to load and
    // paints the placeholder.
    if (!cache) {
        return nullptr;
    }
    return std::make_shared<CacheSource<MediaThumbnailRef>>(std::move(cache));
}

std::shared_ptr<ThumbnailSource<ProductThumbnailRef>> thumbnailSource(std::shared_ptr<ProductThumbnailCache> cache) {
    if (!cache) {
        return nullptr;
    }
    return std::make_shared<CacheSource<ProductThumbnailRef>>(std::move(cache));
}

// Turns the box into device pixels, rounded up so the picture is not stretched on dense screens: a
// 52-pixel box at a ratio of 1.25 gives 65. The bounds keep an odd ratio from asking for an empty
// or a huge decode.
int thumbnailDecodeWidth(qreal devicePixelRatio) {
    const double width = std::ceil(double(devicePixelRatio) * kThumbnailBox);
    return std::clamp(int(width), 1, 512);
}

void paintThumbnailPlaceholder(QPainter* painter, const QRect& box, bool media) {
    const CorvelTheme& theme = currentTheme();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(theme.outlineVariant);
    painter->setBrush(theme.surfaceContainerHigh);
    // The half-pixel inset puts the one-pixel outline on whole pixels, and inside the box.
    painter->drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), kThumbnailRadius, kThumbnailRadius);
    const QIcon icon = media ? QApplication::style()->standardIcon(QStyle::SP_FileIcon)
                             : appIcon(AppIcon::image, theme.onSurfaceVariant, 24);
    // Insets of 14 on both sides leave 24 pixels for the icon in a 52-pixel box.
    icon.paint(painter, box.adjusted(14, 14, -14, -14));
    painter->restore();
}

// ---- ThumbnailPicture ----

std::chrono::milliseconds ThumbnailPicture::retryDelay{10'000};

// Remembers the last decode under its key and width, so repeated paints do not decode again. A
// failure is remembered like a success, and a new ratio between device and logical pixels changes
// the width and so decodes anew.
QImage ThumbnailPicture::decoded(const std::string& key, const QByteArray& bytes, int width) {
    if (key != _decodedKey || width != _decodedWidth) {
        _decodedKey = key;
        _decodedWidth = width;
        _decodedImage = decodeAt(bytes, width);
        _decodedOk = !_decodedImage.isNull();
        _lastDecodeWidth = width;
    }
    return _decodedOk ? _decodedImage : QImage();
}

void ThumbnailPicture::paintImage(QPainter* painter, const QRect& box, const QImage& image, bool media) const {
    if (image.isNull()) {
        paintThumbnailPlaceholder(painter, box, media);
    } else {
        paintCovering(painter, box, image);
    }
}

// ---- CachedThumbnailImage ----

template <typename Ref>
CachedThumbnailImage<Ref>::CachedThumbnailImage(std::shared_ptr<ThumbnailSource<Ref>> source,
                                                std::optional<Ref> thumbnail, QObject* parent)
    : ThumbnailPicture(parent), _source(std::move(source)), _thumbnail(std::move(thumbnail)) {
    // One timer serves each wait for a retry. It fires once, and load() decides whether a further
    // one follows.
    _retry.setSingleShot(true);
    connect(&_retry, &QTimer::timeout, this, [this] {
        if (!_ended) {
            load();
        }
    });
    // Media pictures alone listen to the source's invalidations; for products this step is
    // compiled out, here and in update().
    if constexpr (isMedia) {
        bind();
    }
    load();
}

// Raising the counter makes a load still under way count as outdated, the same way a newer load
// would.
template <typename Ref> CachedThumbnailImage<Ref>::~CachedThumbnailImage() {
    _ended = true;
    ++_loads;
    _retry.stop();
    QObject::disconnect(_subscription);
}

template <typename Ref> bool CachedThumbnailImage<Ref>::currentlyValid() const {
    return _source && _thumbnail && _source->valid(*_thumbnail);
}

// Moves the subscription to the present source. The old connection is cut first, so a replaced
// cache can no longer clear this picture.
template <typename Ref> void CachedThumbnailImage<Ref>::bind() {
    QObject::disconnect(_subscription);
    _subscription = {};
    if (!_source || !_source->invalidations()) {
        return;
    }
    _subscription = connect(_source->invalidations(), &ThumbnailInvalidations::invalidated, this, [this](qint64 id) {
        if (_ended || !_thumbnail || _thumbnail->id() != id) {
            return;
        }
        // paint() prefers the held bytes over the source, so the outdated ones must go before the
        // new load. changed() follows explicitly because load() stays silent when it finds the
        // picture in memory.
        _bytes.reset();
        _decodeFailed = false;
        load();
        Q_EMIT changed();
    });
}

// Starts over: any waiting retry is cancelled and any load under way is outdated by the new count,
// even if the reference turns out to be invalid. Memory is asked first and answers at once;
// otherwise loadStep continues in the background.
template <typename Ref> void CachedThumbnailImage<Ref>::load() {
    _retry.stop();
    const int counter = ++_loads;
    if (!currentlyValid()) {
        return;
    }
    // This path emits no changed(), so a caller whose view needs a repaint must emit it.
    if (auto memory = _source->peek(*_thumbnail)) {
        _bytes = std::move(memory);
        return;
    }
    (void)loadStep(counter, *_thumbnail);
}

// The reference comes by value and the source is copied to a local, because update() may replace
// both members while the load is waiting. An exception is logged and then treated like an empty
// answer, so it leads to a retry too.
template <typename Ref> QCoro::Task<> CachedThumbnailImage<Ref>::loadStep(int counter, Ref reference) {
    std::optional<QByteArray> answer;
    try {
        const auto source = _source;
        answer = co_await _lifetime.wait(source->load(reference));
    } catch (const std::exception& failure) {
        qCWarning(thumbLog) << "thumbnail load failed:" << failure.what();
    }
    // An answer counts if no newer load has begun and the reference is still valid. Without this
    // check a slow answer for an earlier picture would overwrite the present one.
    if (_ended || counter != _loads || !currentlyValid()) {
        co_return;
    }
    _bytes = answer;
    Q_EMIT changed();
    if (!answer) {
        scheduleRetry();
    }
}

template <typename Ref> void CachedThumbnailImage<Ref>::scheduleRetry() {
    _retry.stop();
    _retry.start(int(retryDelay.count()));
}

// Called after the frame that failed to decode. The key is compared because update() may have
// switched to another picture in between, which must not be rejected in place of the bad one.
template <typename Ref> void CachedThumbnailImage<Ref>::reportUndecodable(std::string key) {
    if (_ended || !_thumbnail || _thumbnail->key() != key || !_source) {
        return;
    }
    _source->reject(*_thumbnail);
    _bytes.reset();
    Q_EMIT changed();
    scheduleRetry();
}

// Points the picture at another source or reference and reloads only when needed. paint() of
// QvoMediaThumbnail calls it for each frame, so the unchanged case has to stay cheap and silent.
template <typename Ref>
void CachedThumbnailImage<Ref>::update(std::shared_ptr<ThumbnailSource<Ref>> source, std::optional<Ref> thumbnail) {
    const bool sameSource = (source ? source->identity() : nullptr) == (_source ? _source->identity() : nullptr);
    // A missing reference stands as an empty key, so presence is compared as well; otherwise it
    // would equal a reference whose key is empty.
    const bool sameKey =
        (thumbnail ? thumbnail->key() : std::string()) == (_thumbnail ? _thumbnail->key() : std::string()) &&
        thumbnail.has_value() == _thumbnail.has_value();
    _source = std::move(source);
    _thumbnail = std::move(thumbnail);
    if (!sameSource) {
        if constexpr (isMedia) {
            bind();
        }
    } else if (sameKey) {
        // With the picture in hand or a retry pending there is nothing to do. Calling load() here
        // would cancel the timer, and each repaint would then ask again without waiting out the
        // delay.
        if (_bytes || _retry.isActive()) {
            return;
        }
        load();
        return;
    }
    _bytes.reset();
    _decodeFailed = false;
    load();
    Q_EMIT changed();
}

// Works without waiting: it draws what is held, or what the source has in memory by now, and
// otherwise the placeholder. Loading is left to load() and the retry timer.
template <typename Ref>
void CachedThumbnailImage<Ref>::paint(QPainter* painter, const QRect& box, qreal devicePixelRatio) {
    std::optional<QByteArray> picture;
    if (currentlyValid()) {
        picture = _bytes ? _bytes : _source->peek(*_thumbnail);
    }
    if (!picture) {
        paintThumbnailPlaceholder(painter, box, isMedia);
        return;
    }
    const std::string key = _thumbnail->key();
    const QImage image = decoded(key, *picture, thumbnailDecodeWidth(devicePixelRatio));
    // The flag limits the report to one per picture, although the failing image may be painted
    // many times. An invalidation or an update to another picture clears it.
    if (image.isNull() && !_decodeFailed) {
        _decodeFailed = true;
        // After this frame: the cache drops the bytes and blocks them for a while, then one retry reads afresh.
        QPointer<ThumbnailPicture> self(this);
        QTimer::singleShot(0, this, [this, self, key] {
            if (self) {
                reportUndecodable(key);
            }
        });
    }
    paintImage(painter, box, image, isMedia);
}

// The template's members are defined in this source file, so each reference type in use needs its
// line here; without it the linker would not find them.
template class CachedThumbnailImage<MediaThumbnailRef>;
template class CachedThumbnailImage<ProductThumbnailRef>;

// ---- QvoMediaThumbnail ----

// ---- QvoPreviewStore ----

QvoPreviewStore::QvoPreviewStore(StoreController& controller, QObject* parent)
    : QObject(parent), _controller(controller) {}

QvoPreviewStore::~QvoPreviewStore() {
    // The tickets go with the entries: every download still running stops, and its wait must not come back here.
    _lifetime.end();
    _entries.clear();
}

// Counts one more view that shows this media and starts a download if none is running or finished.
// Views of the same media share the entry, hence one download. Each call needs a matching
// release().
void QvoPreviewStore::want(std::int64_t mediaId) {
    Entry& entry = _entries[mediaId];
    ++entry.wanted;
    // A thumbnail starts showing this media (it is new, or was updated to it): a preview that failed before is
    // asked for again, as the server may answer now. A redraw of a thumbnail already shown wants nothing.
    if (entry.done && entry.failed && !entry.ticket) {
        entry.done = false;
        entry.failed = false;
    }
    if (entry.done || entry.ticket || _controller.client() == nullptr) {
        return;
    }
    // The ticket stands for the running download: it exists from here until fetch() stores the
    // result, and destroying it calls the download off.
    entry.ticket = std::make_unique<QObject>();
    ++_downloads;
    // Never from inside a paint: the request starts on the next turn.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<QvoPreviewStore>(this), mediaId, ticket = QPointer<QObject>(entry.ticket.get())] {
            // The entry may have been swept or the store destroyed before this turn came; both
            // leave a null pointer and no request is made.
            if (self && ticket) {
                (void)fetch(self, mediaId, ticket);
            }
        },
        Qt::QueuedConnection);
}

// Gives back one want. A finished picture stays in the store for later views; a download that
// nobody wants any more is handed to sweep().
void QvoPreviewStore::release(std::int64_t mediaId) {
    const auto found = _entries.find(mediaId);
    if (found == _entries.end() || found->second.wanted == 0) {
        return;
    }
    if (--found->second.wanted == 0 && found->second.ticket) {
        // Put off to a later turn so that a view can be replaced by another of the same media: if
        // want() comes first, sweep() finds the count above zero and the download carries on.
        QMetaObject::invokeMethod(
            this, [this, mediaId] { sweep(mediaId); }, Qt::QueuedConnection);
    }
}

// Checks everything again, as the entry may have been wanted or finished since release() queued
// this call. Erasing the entry destroys its ticket, which stops the download.
void QvoPreviewStore::sweep(std::int64_t mediaId) {
    const auto found = _entries.find(mediaId);
    if (found == _entries.end() || found->second.wanted > 0 || !found->second.ticket) {
        return;
    }
    ++_abandoned;
    _entries.erase(found);
}

// Null for a media that is unknown, still loading or failed. The pointer leads into the store's
// entry, so it is for use at once and not for keeping.
const QImage* QvoPreviewStore::picture(std::int64_t mediaId) const {
    const auto found = _entries.find(mediaId);
    return found != _entries.end() && found->second.done && !found->second.failed ? &found->second.picture : nullptr;
}

bool QvoPreviewStore::failed(std::int64_t mediaId) const {
    const auto found = _entries.find(mediaId);
    return found != _entries.end() && found->second.failed;
}

namespace {

// Takes its own copy of the bytes, as it runs on a pool thread while the caller is suspended.
QImage decodePreview(QByteArray bytes) {
    return decodeAt(bytes, kPreviewDecodeWidth);
}

} // namespace

// Downloads the preview, decodes it off the interface thread and stores the outcome. The ticket is
// checked after each wait: it belongs to an entry of the store, so a living ticket also means that
// the store lives and self may be used.
QCoro::Task<> QvoPreviewStore::fetch(QPointer<QvoPreviewStore> self, std::int64_t mediaId, QPointer<QObject> ticket) {
    std::optional<QByteArray> bytes;
    bool abandoned = false;
    try {
        QPointer<StoreClient> client(self->_controller.client());
        if (client) {
            bytes = co_await self->_lifetime.wait(client->workspaceFile(mediaId, true, ticket.data()));
        }
    } catch (const DomainError& failure) {
        // An abandoned transfer says nothing about the media, so it is neither logged nor recorded
        // as a failure.
        abandoned = failure.code() == "transfer_abandoned";
        if (!abandoned) {
            qCInfo(thumbLog) << "media preview not downloaded:" << failure.what();
        }
    } catch (const std::exception& failure) {
        qCInfo(thumbLog) << "media preview not downloaded:" << failure.what();
    }
    if (!ticket || abandoned) {
        co_return;
    }
    QImage picture;
    if (bytes) {
        picture = co_await self->_lifetime.wait(QtConcurrent::run(decodePreview, *bytes));
    }
    if (!ticket) {
        co_return;
    }
    const auto found = self->_entries.find(mediaId);
    // The media may have been swept and wanted again meanwhile. The entry then carries another
    // ticket, and its own download has to fill it.
    if (found == self->_entries.end() || found->second.ticket.get() != ticket.data()) {
        co_return;
    }
    Entry& entry = found->second;
    entry.done = true;
    // A missing client, an empty answer, a failed request and undecodable bytes all end as a null
    // picture, hence as failed. A later want() may then try again.
    entry.failed = picture.isNull();
    entry.picture = std::move(picture);
    // The ticket goes before arrived() is emitted, so listeners meet a finished entry and a queued
    // sweep() leaves it alone.
    entry.ticket.reset();
    Q_EMIT self->arrived(mediaId);
}

// ---- QvoMediaThumbnail ----

QvoMediaThumbnail::QvoMediaThumbnail(StoreController& controller, std::int64_t mediaId, bool previewable,
                                     QObject* parent, QPointer<QvoPreviewStore> previews)
    : QObject(parent), _controller(controller), _mediaId(mediaId), _previewable(previewable),
      _previews(std::move(previews)) {
    if (_previews) {
        // The store announces each media it finishes to all its listeners, so the id has to be
        // compared.
        connect(_previews.data(), &QvoPreviewStore::arrived, this, [this](std::int64_t id) {
            if (id == _mediaId) {
                Q_EMIT changed();
            }
        });
    }
    // bind() comes first because load() asks the cache whether it already has a reference for this
    // media.
    bind();
    load();
}

QvoMediaThumbnail::~QvoMediaThumbnail() {
    ++_generation;
    QObject::disconnect(_subscription);
    unshown();
}

// Releases the id that was wanted at paint time, which is kept apart from _mediaId. Clearing it
// makes a second call harmless and lets the next paint want again.
void QvoMediaThumbnail::unshown() {
    if (_wanted && _previews) {
        _previews->release(*_wanted);
    }
    _wanted.reset();
}

bool QvoMediaThumbnail::allowedToShow() const {
    return _controller.serverOk() && _controller.can(QStringLiteral("devices.pair")) &&
           _controller.can(QStringLiteral("catalog.manage"));
}

// Follows the controller when it hands out another cache, and returns whether it did. Whatever
// came from the old cache is dropped, and the raised generation makes a download under way discard
// its answer.
bool QvoMediaThumbnail::bind() {
    const auto cache = _controller.mediaThumbnails();
    if (cache == _cache && (_cache || !_subscription)) {
        return false;
    }
    QObject::disconnect(_subscription);
    _subscription = {};
    _cache = cache;
    _preview.reset();
    _downloading = false;
    _failed = false;
    _missing = false;
    ++_generation;
    _image.reset();
    if (_cache) {
        _subscription = connect(_cache->invalidations(), &ThumbnailInvalidations::invalidated, this, [this](qint64 id) {
            if (id != _mediaId) {
                return;
            }
            // When the cache no longer has a reference after the invalidation, the media counts as
            // missing and the placeholder is shown until the next load().
            _missing = !_cache || !_cache->currentReference(_mediaId);
            _preview.reset();
            _downloading = false;
            ++_generation;
            Q_EMIT changed();
        });
    }
    return true;
}

void QvoMediaThumbnail::load() {
    const int generation = ++_generation;
    _missing = false;
    _preview.reset();
    _failed = false;
    _downloading = false;
    // Nothing is downloaded here when the view may not show the media, when the id is not
    // positive, when no client exists or when the cache has a reference, since paint() then draws
    // from the cache.
    if (!_previewable || !allowedToShow() || _mediaId <= 0 || (_cache && _cache->currentReference(_mediaId)) ||
        _controller.client() == nullptr) {
        return;
    }
    if (_previews) {
        // The store downloads it once this view is painted.
        return;
    }
    _downloading = true;
    ++_downloads;
    (void)download(generation, _mediaId);
}

QCoro::Task<> QvoMediaThumbnail::download(int generation, std::int64_t mediaId) {
    std::optional<QByteArray> bytes;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (client) {
            bytes = co_await _lifetime.wait(client->workspaceFile(mediaId, true));
        }
    } catch (const std::exception& failure) {
        qCInfo(thumbLog) << "media preview not downloaded:" << failure.what();
    }
    // Any load, rebinding or invalidation since the start has raised the generation, and the
    // answer then belongs to an earlier state.
    if (generation != _generation) {
        co_return;
    }
    _downloading = false;
    _preview = bytes;
    _failed = !bytes;
    Q_EMIT changed();
}

// Rebinds first, so even an unchanged media is reloaded after the cache was swapped. With nothing
// changed it returns without a signal, which spares a repaint.
void QvoMediaThumbnail::update(std::int64_t mediaId, bool previewable) {
    const bool rebound = bind();
    if (!rebound && mediaId == _mediaId && previewable == _previewable) {
        return;
    }
    unshown();
    _mediaId = mediaId;
    _previewable = previewable;
    load();
    Q_EMIT changed();
}

// Tries three sources in order: the cache when it has a reference, then the shared preview store,
// then the preview downloaded by this object. Permission is asked again on each paint for the last
// two, so losing it brings back the placeholder.
void QvoMediaThumbnail::paint(QPainter* painter, const QRect& box, qreal devicePixelRatio) {
    if (_previewable && _cache) {
        if (const auto reference = _cache->currentReference(_mediaId)) {
            if (!_image) {
                _image = std::make_unique<MediaThumbnailImage>(thumbnailSource(_cache), *reference);
                connect(_image.get(), &ThumbnailPicture::changed, this, &QvoMediaThumbnail::changed);
            } else {
                _image->update(thumbnailSource(_cache), *reference);
            }
            _image->paint(painter, box, devicePixelRatio);
            return;
        }
    }
    if (_previews) {
        const bool wantable = !_missing && _previewable && allowedToShow() && _mediaId > 0;
        // The first paint is what asks for the download, so media that never scrolls into view
        // costs none. Remembering the id keeps later frames from raising the store's count again.
        if (wantable && !_wanted) {
            _wanted = _mediaId;
            _previews->want(_mediaId);
        }
        const QImage* picture = wantable ? _previews->picture(_mediaId) : nullptr;
        if (picture == nullptr) {
            paintThumbnailPlaceholder(painter, box, true);
        } else {
            paintCovering(painter, box, *picture);
        }
        return;
    }
    if (_missing || !_previewable || !allowedToShow() || !_preview) {
        paintThumbnailPlaceholder(painter, box, true);
        return;
    }
    // The decoded image is kept per generation, so a preview is decoded once and not for each
    // frame. Code that replaces _preview must therefore raise _generation.
    if (_decodedGeneration != _generation) {
        _decodedGeneration = _generation;
        _decoded = decodeAt(*_preview, kPreviewDecodeWidth);
    }
    if (_decoded.isNull()) {
        paintThumbnailPlaceholder(painter, box, true);
        return;
    }
    paintCovering(painter, box, _decoded);
}

} // namespace tlr
