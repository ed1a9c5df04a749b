/*
 * Loads, decodes and paints review pictures, taking the bytes from the reviews cache when there is
 * one and from the picture's link otherwise. Each load gets a new generation number, and an answer
 * is accepted only if its number is still current. Until an image is decoded, paint() draws a
 * fallback icon, and changed() tells the owner to repaint. There is no retry timer: a failed load
 * is tried again from paint() or setParameters() once enough time has passed. A bounded set of
 * recently used pictures serves lists, and a small widget shows a single one.
 */
#include "tellaro_app/workspace/community/qvo_review_image.h"

#include "tellaro_app/base/theme.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/reviews_cache.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace tlr {

namespace {

using nlohmann::json;

constexpr qreal kCorner = 10;

QString textOf(const json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// A missing key and an explicit null compare as equal, so the difference between them does not
// cause a reload.
json cacheKeyOf(const json& media) {
    if (!media.is_object()) {
        return nullptr;
    }
    const auto found = media.find("cache_key");
    return found != media.end() ? *found : json(nullptr);
}

// Started by _accept() without being awaited, so it takes its arguments by value and lets no
// exception out.
QCoro::Task<> reject(QPointer<ReviewsCache> cache, std::int64_t reviewId, json media, bool thumbnail) {
    try {
        if (cache) {
            co_await unowned(cache->rejectMedia(reviewId, std::move(media), thumbnail));
        }
    } catch (...) {
        // Forgetting bad bytes is housekeeping: the fallback icon shows either way.
    }
}

QCoro::Task<std::optional<QByteArray>> fromCache(QPointer<ReviewsCache> cache, std::int64_t reviewId, json media,
                                                 bool thumbnail) {
    if (!cache) {
        co_return std::nullopt;
    }
    co_return co_await unowned(cache->media(reviewId, std::move(media), thumbnail));
}

QCoro::Task<std::optional<QByteArray>> fromLink(QPointer<QvoCommunityMedia> fetcher, QString link) {
    if (!fetcher) {
        co_return std::nullopt;
    }
    co_return co_await unowned(fetcher->fetch(std::move(link), QvoCommunityMedia::Kind::picture));
}

} // namespace

QvoReviewImage::QvoReviewImage(Parameters parameters, QPointer<QvoCommunityMedia> fetcher,
                               std::shared_ptr<const Clock> clock, QObject* parent)
    : QObject(parent), _parameters(std::move(parameters)), _fetcher(std::move(fetcher)), _clock(std::move(clock)) {
    // Has to be settled before _load(), which reads the clock.
    if (!_clock) {
        _clock = SystemClock::shared();
    }
    _load();
}

QvoReviewImage::~QvoReviewImage() {
    _lifetime.end();
    _closed = true;
    // An answer still under way now carries an outdated number and is dropped.
    ++_generation;
}

QString QvoReviewImage::link() const {
    return textOf(_parameters.media, _parameters.thumbnail ? "thumbnail" : "url");
}

// Names the picture independently of how it is drawn. With a cache, review 42 with key "abc" as a
// thumbnail gives "42:abc:1"; without one, the link itself is the name.
QString QvoReviewImage::identity(const Parameters& parameters) {
    if (!parameters.cache) {
        return textOf(parameters.media, parameters.thumbnail ? "thumbnail" : "url");
    }
    const json key = cacheKeyOf(parameters.media);
    return QString::number(parameters.reviewId) + QLatin1Char(':') +
           (key.is_string() ? QString::fromStdString(key.get<std::string>()) : QString()) + QLatin1Char(':') +
           (parameters.thumbnail ? QLatin1Char('1') : QLatin1Char('0'));
}

QImage QvoReviewImage::decode(const QByteArray& bytes, int width) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return {};
    }
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    // A stored 4000 x 3000 picture shown at width 800 is read as 800 x 600. The product is
    // computed in 64 bits so it cannot overflow an int, and the minimum of 1 keeps a very flat
    // picture from getting height 0.
    if (stored.isValid() && stored.width() > width && stored.width() > 0) {
        // Decoded at the width it is shown at whatever its stored size, so a large upload costs no memory.
        const int height = std::max(1, static_cast<int>(static_cast<qint64>(stored.height()) * width / stored.width()));
        reader.setScaledSize(QSize(width, height));
    }
    QImage image = reader.read();
    // Covers formats that do not report a size up front, and rotation, which is applied after
    // reading: 600 x 4000 passes the first test at width 800, turns into 4000 x 600 and is reduced
    // here to 800 x 120.
    if (!image.isNull() && image.width() > width) {
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    }
    return image;
}

// The comparison has to come before the move, since link() and _parameters still describe the old
// picture there. A change of fit, fallback or size alone does not load again; it shows at the next
// paint.
void QvoReviewImage::setParameters(Parameters parameters) {
    const bool reload = parameters.cache.data() != _parameters.cache.data() ||
                        parameters.reviewId != _parameters.reviewId ||
                        cacheKeyOf(parameters.media) != cacheKeyOf(_parameters.media) ||
                        parameters.thumbnail != _parameters.thumbnail ||
                        textOf(parameters.media, parameters.thumbnail ? "thumbnail" : "url") != link();
    _parameters = std::move(parameters);
    if (reload) {
        _load();
    } else {
        _retryIfDue();
    }
}

void QvoReviewImage::_load() {
    _loadedAt = _clock->monotonicMicros();
    _failed = false;
    _image = QImage();
    // Makes the answer of any earlier load outdated, so it cannot overwrite this one.
    const std::uint64_t generation = ++_generation;
    const QString target = link();
    // These conditions apply without a cache. _failed stays false here, so _retryIfDue() does not
    // keep trying a link that was refused.
    if (!_parameters.cache && (target.isEmpty() || !qvoCommunityUrl(target) || !_fetcher)) {
        // A link that is refused never reaches the network: the fallback icon shows.
        _pending = false;
        return;
    }
    // Set before the call, because the task starts running at once and _accept() may clear the
    // flag before _fetch() returns.
    _pending = true;
    (void)_fetch(QPointer<QvoReviewImage>(this), generation);
}

QCoro::Task<> QvoReviewImage::_fetch(QPointer<QvoReviewImage> self, std::uint64_t generation) {
    std::optional<QByteArray> bytes;
    try {
        // A copy, because setParameters() can replace the member, or the object can go away,
        // during the wait.
        const Parameters parameters = self->_parameters;
        if (parameters.cache) {
            bytes = co_await self->_lifetime.wait(
                fromCache(parameters.cache, parameters.reviewId, parameters.media, parameters.thumbnail));
        } else {
            const QString target = self->link();
            bytes = co_await self->_lifetime.wait(fromLink(self->_fetcher, target));
        }
    } catch (...) {
        rethrowIfStopped();
        // An error counts as having no bytes, which _accept() records as a failure.
        bytes.reset();
    }
    // If load 1 is still waiting when setParameters() starts load 2, the answer to 1 finds 1 != 2
    // and is discarded.
    if (!self || self->_closed || generation != self->_generation) {
        co_return;
    }
    self->_accept(std::move(bytes));
}

void QvoReviewImage::_accept(std::optional<QByteArray> bytes) {
    _pending = false;
    // _loadedAt is left at the start of the load, so the time until a retry includes the time the
    // request took.
    if (!bytes) {
        _failed = true;
        Q_EMIT changed();
        return;
    }
    _image = decode(*bytes, _parameters.thumbnail ? kThumbnailWidth : kFullWidth);
    // Bytes arrived but are not a readable picture. The retry delay counts from now, and the cache
    // is told to drop them so that a retry does not have to meet the same bytes.
    if (_image.isNull() && !_failed) {
        _failed = true;
        _loadedAt = _clock->monotonicMicros();
        if (_parameters.cache) {
            (void)reject(_parameters.cache, _parameters.reviewId, _parameters.media, _parameters.thumbnail);
        }
    }
    Q_EMIT changed();
}

// _load() clears _failed and restarts the clock, so frequent painting leads to one attempt per
// interval at most.
void QvoReviewImage::_retryIfDue() {
    if (_failed && !_pending && _clock->monotonicMicros() - _loadedAt >= kRetryMicros) {
        _load();
    }
}

void QvoReviewImage::paint(QPainter& painter, const QRect& box) {
    _retryIfDue();
    const CorvelTheme& theme = currentTheme();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath round;
    round.addRoundedRect(QRectF(box), kCorner, kCorner);
    painter.setClipPath(round);
    if (_image.isNull()) {
        painter.fillPath(round, theme.surfaceContainerHigh);
        // Half the smallest of width, height and 56, but at least 12: a 100 x 80 box gives 28, a
        // 20 x 20 box gives 12 instead of 10.
        const int side = std::max(12, std::min({box.width(), box.height(), 56}) / 2);
        const QRect icon(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
        appIcon(_parameters.fallback, theme.onSurfaceVariant, side).paint(&painter, icon);
    } else {
        const Qt::AspectRatioMode mode =
            _parameters.fit == Fit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
        // For a 200 x 100 picture in a 100 x 100 box, cover gives 200 x 100 and the clip path cuts
        // the sides, while the other mode gives 100 x 50 and leaves bands.
        const QSize scaled = _image.size().scaled(box.size(), mode);
        // QRect::center() rounds down, hence the + 1: in a box from 0 with width 100 the center is
        // 49, and 49 - 50 + 1 puts a picture of width 100 at 0.
        const QRect target(box.center().x() - scaled.width() / 2 + 1, box.center().y() - scaled.height() / 2 + 1,
                           scaled.width(), scaled.height());
        painter.drawImage(target, _image);
    }
    painter.restore();
}

// ---- Pictures of a list ----

QvoReviewImages::QvoReviewImages(QPointer<QvoCommunityMedia> fetcher, std::shared_ptr<const Clock> clock,
                                 QObject* parent)
    : QObject(parent), _fetcher(std::move(fetcher)), _clock(std::move(clock)) {}

// Returns the kept picture for these parameters or makes one. Size and cache are part of the key,
// so the same picture at two sizes has two entries. The set owns the result: the reference is good
// until the entry is pushed out by newer ones or clear() is called, so callers should not store
// it.
QvoReviewImage& QvoReviewImages::image(const QvoReviewImage::Parameters& parameters) {
    const QString key = QvoReviewImage::identity(parameters) + QLatin1Char('@') +
                        QString::number(parameters.size.width()) + QLatin1Char('x') +
                        QString::number(parameters.size.height()) + QLatin1Char('@') +
                        QString::number(reinterpret_cast<quintptr>(parameters.cache.data()));
    const auto found = _images.find(key);
    if (found != _images.end()) {
        // Moves the key to the front, which makes the back of the list the picture unused for
        // longest.
        _order.remove(key);
        _order.push_front(key);
        found->second->setParameters(parameters);
        return *found->second;
    }
    auto made = std::make_unique<QvoReviewImage>(parameters, _fetcher, _clock);
    connect(made.get(), &QvoReviewImage::changed, this, &QvoReviewImages::changed);
    QvoReviewImage& result = *made;
    _images.emplace(key, std::move(made));
    _order.push_front(key);
    while (_order.size() > kKept) {
        // The image goes first, because the key is read from the list entry that the next step
        // removes.
        _images.erase(_order.back());
        _order.pop_back();
    }
    return result;
}

void QvoReviewImages::clear() {
    _images.clear();
    _order.clear();
}

// ---- One picture as a widget ----

QvoReviewImageView::QvoReviewImageView(QvoReviewImage::Parameters parameters, QPointer<QvoCommunityMedia> fetcher,
                                       std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent) {
    // Read before the parameters are moved into the image.
    const QSize size = parameters.size;
    _image = new QvoReviewImage(std::move(parameters), std::move(fetcher), std::move(clock), this);
    connect(_image, &QvoReviewImage::changed, this, qOverload<>(&QWidget::update));
    // The height is fixed by an equal minimum and maximum, while the width may shrink to 120, or
    // to the picture's own width if that is smaller.
    setMinimumSize(std::min(size.width(), 120), size.height());
    setMaximumHeight(size.height());
}

QSize QvoReviewImageView::sizeHint() const {
    return _image->parameters().size;
}

void QvoReviewImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QSize wanted = _image->parameters().size;
    const int width = std::min(wanted.width(), this->width());
    // In right-to-left layouts the picture sits at the right edge: 200 wide in a 300 wide widget,
    // it starts at 100.
    const int left = layoutDirection() == Qt::RightToLeft ? this->width() - width : 0;
    _image->paint(painter, QRect(left, 0, width, std::min(wanted.height(), height())));
}

} // namespace tlr
