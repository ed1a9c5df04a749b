/*
 * Shows a review's attachments in two ways: as a compact strip of square previews painted straight
 * onto a caller's painter, and as a full widget with pictures, audio buttons and file rows. On the
 * strip path, paintStrip asks strip for the rectangles and hands the media one by one to
 * paintPreview, with no widget involved. The widget builds its rows once, gives
 * QvoReviewMediaActions a function that gets bytes from the cache or the fetcher, and sends clicks
 * to it. When the actions report a change, refresh reads back their error, busy and playing state,
 * so the rows keep no copy of it.
 */
#include "tellaro_app/workspace/community/qvo_review_media.h"

#include "tellaro_app/base/host_providers.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/workspace/community/qvo_review_media_actions.h"
#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/process_launcher.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/audio_player.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/reviews_cache.h"
#include "tlr_workspace/temp_folders.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

using nlohmann::json;

enum class Glyph { audio, video, clip, play, pause };

// A medium is loose JSON, so a value that is not an object, a missing key and a member that is not
// a string all give an empty string. Callers then need to test isEmpty alone.
QString textOf(const json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// The few media marks drawn as shapes, so that no icon font is needed.
void paintGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& color) {
    // The hint, pen and brush set below are undone by the restore at the end, so callers can go on
    // painting with their own settings.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Shapes are laid out in fractions of the largest square centred in the box, so a wide or tall
    // box does not stretch them. In a box of 60 by 40, s is 40 and r starts 10 from the left.
    const qreal s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    // The stroke grows with the glyph but does not get thinner than 1.5: at s = 40 it is about
    // 3.3, while at s = 12 the floor replaces 1.0.
    QPen pen(color, std::max<qreal>(1.5, s / 12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    switch (glyph) {
    case Glyph::play: {
        QPainterPath path;
        path.moveTo(r.left() + s * 0.3, r.top() + s * 0.2);
        path.lineTo(r.left() + s * 0.8, r.center().y());
        path.lineTo(r.left() + s * 0.3, r.bottom() - s * 0.2);
        path.closeSubpath();
        painter.fillPath(path, color);
        break;
    }
    case Glyph::pause:
        // The bars lie evenly about the middle: at s = 40 they cover 11.2 to 16.8 and 23.2 to 28.8
        // across, with a gap of 6.4.
        painter.fillRect(QRectF(r.left() + s * 0.28, r.top() + s * 0.2, s * 0.14, s * 0.6), color);
        painter.fillRect(QRectF(r.left() + s * 0.58, r.top() + s * 0.2, s * 0.14, s * 0.6), color);
        break;
    case Glyph::audio: {
        // A note: head and stem.
        painter.setBrush(color);
        painter.drawEllipse(QRectF(r.left() + s * 0.22, r.top() + s * 0.6, s * 0.26, s * 0.2));
        painter.drawLine(QPointF(r.left() + s * 0.48, r.top() + s * 0.7),
                         QPointF(r.left() + s * 0.48, r.top() + s * 0.2));
        painter.drawLine(QPointF(r.left() + s * 0.48, r.top() + s * 0.2),
                         QPointF(r.left() + s * 0.75, r.top() + s * 0.32));
        break;
    }
    case Glyph::video: {
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(r.left() + s * 0.12, r.top() + s * 0.3, s * 0.5, s * 0.4), s * 0.06, s * 0.06);
        QPainterPath lens;
        lens.moveTo(r.left() + s * 0.66, r.center().y());
        lens.lineTo(r.left() + s * 0.88, r.top() + s * 0.32);
        lens.lineTo(r.left() + s * 0.88, r.bottom() - s * 0.32);
        lens.closeSubpath();
        painter.drawPath(lens);
        break;
    }
    case Glyph::clip: {
        painter.setBrush(Qt::NoBrush);
        // The corner radius is half the width of 0.28, which turns both ends into semicircles.
        painter.drawRoundedRect(QRectF(r.left() + s * 0.36, r.top() + s * 0.16, s * 0.28, s * 0.68), s * 0.14,
                                s * 0.14);
        painter.drawLine(QPointF(r.center().x(), r.top() + s * 0.32), QPointF(r.center().x(), r.top() + s * 0.66));
        break;
    }
    }
    painter.restore();
}

QIcon glyphIcon(Glyph glyph, const QColor& color) {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintGlyph(painter, glyph, QRectF(0, 0, 40, 40), color);
    painter.end();
    return QIcon(pixmap);
}

// Must follow the same rule as the key in QvoReviewMediaActions::play, cache_key first and url
// when that is empty, because refresh compares the two to find the row that is playing.
QString mediaKey(const json& medium) {
    const QString key = textOf(medium, "cache_key");
    return key.isEmpty() ? textOf(medium, "url") : key;
}

// The parameters are taken by value because the coroutine can outlive its caller's variables, and
// a reference could dangle after the first suspension. A cache that is already gone reads as no
// bytes, not as an error.
QCoro::Task<std::optional<QByteArray>> cachedBytes(QPointer<ReviewsCache> cache, std::int64_t reviewId, json medium) {
    if (!cache) {
        co_return std::nullopt;
    }
    co_return co_await unowned(cache->media(reviewId, std::move(medium), false));
}

QCoro::Task<std::optional<QByteArray>> linkedBytes(QPointer<QvoCommunityMedia> fetcher, json medium) {
    if (!fetcher) {
        co_return std::nullopt;
    }
    // Files and audio up to 16 MiB, through the screen's own fetcher; an audio is then played from its file.
    co_return co_await unowned(fetcher->fetch(textOf(medium, "url"), QvoCommunityMedia::Kind::file));
}

} // namespace

// Fills in just the services left empty, so a caller can supply some and take the defaults for the
// rest. The launcher must be settled before the opener, whose default is built on it.
QvoReviewMediaServices QvoReviewMediaServices::completed(QvoReviewMediaServices services) {
    if (!services.launcher) {
        services.launcher = std::make_shared<SystemProcessLauncher>();
    }
    if (!services.opener) {
        // The launcher is held by the services, so it outlives the opener that refers to it.
        services.opener = makeSystemOpener(*services.launcher);
    }
    if (!services.folders) {
        services.folders = std::make_shared<TempFolders>();
    }
    if (!services.players) {
        services.players = appAudioPlayers();
    }
    if (!services.clock) {
        services.clock = SystemClock::shared();
    }
    return services;
}

// Places the items from the left, or from the right for rtl, and wraps them into rows.
// qvoMediaStrip decides how many previews appear and whether a pill with text follows them;
// without a pill, moreText stays empty.
QvoReviewMedia::Strip QvoReviewMedia::strip(const QRect& area, int count, bool rtl) {
    Strip result;
    const QvoMediaStrip plan = qvoMediaStrip(count);
    int x = 0;
    int y = area.top();
    const auto place = [&](int width, int height) {
        // The first item of a row is placed even when it is wider than the area. Without the x > 0
        // test it would wrap and leave an empty row above it.
        if (x > 0 && x + width > area.width()) {
            x = 0;
            y += kPreview + kGap;
        }
        // QRect::right() is the last pixel inside, one less than the true edge, hence the + 1. In
        // an area covering 0 to 299 with x = 0, an item 56 wide starts at 244 and ends on 299.
        const int left = rtl ? area.right() + 1 - x - width : area.left() + x;
        // An item lower than a preview is centred on the row, so the pill, 36 high, sits level
        // with the middle of the tiles.
        const QRect rect(left, y + (kPreview - height) / 2, width, height);
        x += width + kGap;
        return rect;
    };
    for (int i = 0; i < plan.previews; ++i) {
        result.previews.push_back(place(kPreview, kPreview));
    }
    if (plan.more) {
        result.moreText = *plan.more;
        result.more = place(56, 36);
    }
    return result;
}

// A video counts as a picture only when its thumbnail is a link of its own. A thumbnail equal to
// url is the video itself and not a still that could be drawn.
bool QvoReviewMedia::previewIsPicture(const json& medium) {
    const QString type = textOf(medium, "type");
    if (type == QLatin1String("image")) {
        return true;
    }
    const QString thumbnail = textOf(medium, "thumbnail");
    return type == QLatin1String("video") && !thumbnail.isEmpty() && thumbnail != textOf(medium, "url");
}

QString QvoReviewMedia::previewTip(const json& medium) {
    const QString name = textOf(medium, "filename");
    return name.isEmpty() ? QString::fromUtf8(TLR_TR("Pièce jointe")) : name;
}

void QvoReviewMedia::paintPreview(QPainter& painter, const QRect& tile, const json& medium, QvoReviewImages& images,
                                  QPointer<ReviewsCache> cache, std::int64_t reviewId) {
    const CorvelTheme& theme = currentTheme();
    const bool video = textOf(medium, "type") == QLatin1String("video");
    if (previewIsPicture(medium)) {
        QvoReviewImage::Parameters parameters;
        parameters.cache = cache;
        parameters.reviewId = reviewId;
        parameters.media = medium;
        parameters.thumbnail = true;
        parameters.size = tile.size();
        parameters.fit = QvoReviewImage::Fit::cover;
        parameters.fallback = AppIcon::brokenImage;
        images.image(parameters).paint(painter, tile);
    } else {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath round;
        round.addRoundedRect(QRectF(tile), 10, 10);
        painter.fillPath(round, theme.outlineVariant);
        painter.restore();
        // Audio is tested first, so a medium that qvoMediaIsAudio accepts shows the note even if
        // its type says video.
        const Glyph glyph = qvoMediaIsAudio(medium) ? Glyph::audio : video ? Glyph::video : Glyph::clip;
        paintGlyph(painter, glyph, QRectF(tile).adjusted(22, 22, -22, -22), theme.onSurface);
    }
    // The mark goes on top of either background, so a video without a still shows it over the
    // camera glyph.
    if (video) {
        // QRect::center() rounds down for even sizes, so 13 is taken off for a mark of 28 and not
        // 14. In a tile 80 wide starting at 0 the centre is 39 and the mark runs from 26 to 54,
        // evenly about 40.
        const QRectF mark(tile.center().x() - 13, tile.center().y() - 13, 28, 28);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 110));
        painter.drawEllipse(mark);
        painter.restore();
        paintGlyph(painter, Glyph::play, mark.adjusted(5, 5, -5, -5), Qt::white);
    }
}

void QvoReviewMedia::paintStrip(QPainter& painter, const QRect& area, const json& media, QvoReviewImages& images,
                                QPointer<ReviewsCache> cache, std::int64_t reviewId, bool rtl) {
    if (!media.is_array() || media.empty()) {
        return;
    }
    // The loop below indexes media by preview number, so this relies on qvoMediaStrip not planning
    // more previews than the count it is given.
    const Strip layout = strip(area, static_cast<int>(media.size()), rtl);
    for (std::size_t i = 0; i < layout.previews.size(); ++i) {
        paintPreview(painter, layout.previews[i], media[i], images, cache, reviewId);
    }
    if (!layout.moreText.isEmpty()) {
        const CorvelTheme& theme = currentTheme();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(layout.more), 18, 18);
        painter.setPen(theme.primary);
        painter.drawPath(shape);
        painter.drawText(layout.more, Qt::AlignCenter, layout.moreText);
        painter.restore();
    }
}

// ---- Full list ----

QvoReviewMedia::QvoReviewMedia(QPointer<ReviewsCache> cache, std::int64_t reviewId, json media,
                               QPointer<QvoCommunityMedia> fetcher, QvoReviewMediaServices services, QWidget* parent)
    : QWidget(parent), _cache(std::move(cache)), _reviewId(reviewId),
      _media(media.is_array() ? std::move(media) : json::array()), _fetcher(std::move(fetcher)),
      _services(QvoReviewMediaServices::completed(std::move(services))) {
    setObjectName(QStringLiteral("qvo-review-media"));
    QvoReviewMediaActions::Bytes bytes;
    // With a cache, the bytes come from it alone; the fetcher serves only when there is none. The
    // lambdas copy a QPointer, and the id where needed, instead of capturing this, so a fetch does
    // not depend on the view's members.
    if (_cache) {
        QPointer<ReviewsCache> source = _cache;
        const std::int64_t id = _reviewId;
        bytes = [source, id](json medium) {
            return cachedBytes(source, id, std::move(medium));
        };
    } else {
        QPointer<QvoCommunityMedia> source = _fetcher;
        bytes = [source](json medium) {
            return linkedBytes(source, std::move(medium));
        };
    }
    // The actions refer to the opener without owning it, so _services must already be complete
    // here and must keep the opener for as long as the actions use it.
    _actions =
        new QvoReviewMediaActions(std::move(bytes), *_services.opener, _services.folders, _services.players, this);
    connect(_actions, &QvoReviewMediaActions::changed, this, &QvoReviewMedia::refresh);
    // build has to come before refresh, which writes to _error and indexes the three widget lists.
    build();
    refresh();
}

// _actions is a child object, so the QWidget base deletes it after this class's own members are
// gone, the opener's holder among them. Closing here ends its work while they still exist; the
// later close from its own destructor then returns at once.
QvoReviewMedia::~QvoReviewMedia() {
    // Stops the audio and deletes every folder this view wrote; the opener holds nothing of them.
    _actions->close();
}

// Adds one entry to _plays, _opens and _titles for every medium, null where the row has no such
// widget. The lists thus share their index with _media, and a branch that skipped one of them
// would make refresh update the wrong row. Texts that depend on the language are left to refresh.
void QvoReviewMedia::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("qvo-review-media-error"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    column->addWidget(_error);
    const CorvelTheme& theme = currentTheme();
    for (std::size_t i = 0; i < _media.size(); ++i) {
        const json medium = _media[i];
        const QString index = QString::number(i);
        if (textOf(medium, "type") == QLatin1String("image")) {
            QvoReviewImage::Parameters parameters;
            parameters.cache = _cache;
            parameters.reviewId = _reviewId;
            parameters.media = medium;
            parameters.thumbnail = false;
            parameters.size = QSize(640, 220);
            parameters.fit = QvoReviewImage::Fit::contain;
            parameters.fallback = AppIcon::brokenImage;
            auto* picture = new QvoReviewImageView(parameters, _fetcher, _services.clock, this);
            picture->setObjectName(QStringLiteral("qvo-review-media-image-") + index);
            // Qt shows a tooltip as rich text when it looks like markup, so the name is escaped to
            // keep angle brackets in it from being read as tags.
            picture->setToolTip(previewTip(medium).toHtmlEscaped());
            column->addWidget(picture);
            column->addSpacing(12);
            _plays.push_back(nullptr);
            _opens.push_back(nullptr);
            _titles.push_back(nullptr);
            continue;
        }
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        if (qvoMediaIsAudio(medium)) {
            auto* play = new QPushButton(row);
            play->setObjectName(QStringLiteral("qvo-review-media-play-") + index);
            play->setFlat(true);
            // The medium is captured by copy because the local one ends with this pass of the
            // loop, long before a click.
            connect(play, &QPushButton::clicked, this, [this, medium] {
                if (!_actions->busy()) {
                    (void)_actions->play(medium);
                }
            });
            line->addWidget(play);
            line->addStretch(1);
            _plays.push_back(play);
            _opens.push_back(nullptr);
            _titles.push_back(nullptr);
        } else {
            auto* mark = new QLabel(row);
            mark->setPixmap(glyphIcon(textOf(medium, "type") == QLatin1String("video") ? Glyph::video : Glyph::clip,
                                      theme.onSurface)
                                .pixmap(24, 24));
            line->addWidget(mark);
            auto* title = new QLabel(row);
            title->setObjectName(QStringLiteral("qvo-review-media-title-") + index);
            title->setTextFormat(Qt::PlainText);
            line->addWidget(title, 1);
            auto* open = new QPushButton(row);
            open->setObjectName(QStringLiteral("qvo-review-media-open-") + index);
            connect(open, &QPushButton::clicked, this, [this, medium] { (void)_actions->open(medium); });
            line->addWidget(open);
            _plays.push_back(nullptr);
            _opens.push_back(open);
            _titles.push_back(title);
        }
        column->addWidget(row);
    }
}

// Sets everything that can change after build. It runs at construction, when the actions emit
// changed and on a language change, so it derives each value afresh and can be called at any time
// once build is done.
void QvoReviewMedia::refresh() {
    const CorvelTheme& theme = currentTheme();
    const auto& error = _actions->error();
    _error->setText(error ? AppStrings::text(*error) : QString());
    _error->setVisible(error.has_value());
    const bool busy = _actions->busy();
    for (std::size_t i = 0; i < _media.size(); ++i) {
        const json& medium = _media[i];
        if (QPushButton* play = _plays[i]) {
            // Playback is known by key and not by row, so two media with the same key would both
            // show the pause icon.
            const bool playing = _actions->playing() && *_actions->playing() == mediaKey(medium);
            play->setIcon(glyphIcon(playing ? Glyph::pause : Glyph::play, theme.primary));
            play->setText(t("Message audio"));
            // While one action runs, the play and open buttons are greyed out; the actions would
            // turn a second click away in any case.
            play->setEnabled(!busy);
        }
        if (QPushButton* open = _opens[i]) {
            open->setText(t("Ouvrir"));
            open->setEnabled(!busy);
        }
        if (QLabel* title = _titles[i]) {
            const QString name = textOf(medium, "filename");
            title->setText(name.isEmpty() ? t("Pièce jointe") : name);
        }
    }
}

void QvoReviewMedia::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
}

} // namespace tlr
