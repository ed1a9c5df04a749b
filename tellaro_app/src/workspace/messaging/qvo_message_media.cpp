// The media of the messaging screen: the image rows of a conversation, the contact avatar, the picture
// viewer and the dialogs the screen asks through.

#include "tellaro_app/workspace/messaging/qvo_message_media.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tlr_domain/domain_error.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

namespace tlr {

namespace {

// Gives an empty string for anything but a string member, so two rows that both lack a field
// compare as equal on it.
std::string textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The same tolerance for numbers: a missing member, or one that is not an integer, reads as 0.
std::int64_t integerOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

} // namespace

// Negative times count as zero and fractions of a second are dropped: 65900 ms gives 65 s, shown
// as "1:05". Minutes do not roll over into hours, so 3600000 ms reads "60:00".
QString qvoVoiceClock(std::int64_t millis) {
    const std::int64_t seconds = std::max<std::int64_t>(0, millis) / 1000;
    return QString::number(seconds / 60) + QLatin1Char(':') +
           QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString qvoVoiceTimes(std::int64_t positionMs, std::int64_t durationMs) {
    return qvoVoiceClock(positionMs) + QStringLiteral(" / ") + qvoVoiceClock(durationMs);
}

// ---- Dialogs ----

QvoWidgetChatDialogs::QvoWidgetChatDialogs(QWidget* context) : _prompts(std::make_shared<QvoWidgetPrompts>(context)) {}

QCoro::Task<bool> QvoWidgetChatDialogs::confirm(QvoConfirmation confirmation) {
    const bool yes = co_await unowned(_prompts->confirm(std::move(confirmation)));
    co_return yes;
}

QCoro::Task<std::vector<QvoPickedFile>> QvoWidgetChatDialogs::openFiles(QvoFileGroup group, bool multiple) {
    std::vector<QvoPickedFile> files = co_await unowned(_prompts->openFiles(std::move(group), multiple));
    co_return files;
}

void QvoWidgetChatDialogs::showImage(QByteArray bytes, QWidget* parent) {
    // Nobody keeps this pointer: with WA_DeleteOnClose the dialog frees itself once closed. Its
    // parent is the top-level window, which the window modality then blocks.
    auto* dialog = new QvoImageZoomDialog(bytes, parent ? parent->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Without a window flag, a QWidget that has a parent would be embedded in it instead of
    // opening as its own window.
    dialog->setWindowFlag(Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->resize(900, 700);
    dialog->show();
}

// Decoding is started here but the window does not wait for it: paintEvent() shows the bare
// surface until _decoding is cleared.
QvoImageZoomDialog::QvoImageZoomDialog(const QByteArray& bytes, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chat-image-dialog"));
    (void)decodeTask(bytes);
    setWindowTitle(AppStrings::text("Image"));
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("chat-image-dialog-close"));
    close->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    close->setToolTip(AppStrings::text("Fermer"));
    close->setAccessibleName(close->toolTip());
    close->move(8, 8);
    connect(close, &QToolButton::clicked, this, &QWidget::close);
    // Puts the button in the corner at the end of the reading direction, using the width known at
    // this moment. The dialog is resized afterwards, so paintEvent() corrects the position.
    const auto place = [this, close] {
        const int x = layoutDirection() == Qt::RightToLeft ? 8 : width() - close->sizeHint().width() - 8;
        close->move(x, 8);
    };
    place();
    connect(this, &QObject::objectNameChanged, this, place);
}

// The bytes are taken by value because the coroutine goes on after the constructor that started it
// has returned.
QCoro::Task<> QvoImageZoomDialog::decodeTask(QByteArray bytes) {
    QImage picture;
    try {
        // Decoding runs on a pool thread; members are written only after the wait. The limit of
        // 4096 applies to the longer side and leaves detail for zooming in.
        picture = co_await _lifetime.wait(QtConcurrent::run(&QvoMessageMediaStore::decodeFitted, bytes, 4096));
    } catch (...) {
        // Comes first in the handler, so whatever it rethrows skips the writes to members below.
        // Other failures become a null picture, which is painted as unavailable.
        rethrowIfStopped();
        picture = QImage();
    }
    _picture = picture;
    _decoding = false;
    update();
}

void QvoImageZoomDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const CorvelTheme& theme = currentTheme();
    painter.fillRect(rect(), theme.surface);
    // The corner depends on the current width, so it is checked at each paint; a button already in
    // place is left alone.
    if (auto* close = findChild<QToolButton*>(QStringLiteral("chat-image-dialog-close"))) {
        const int x = layoutDirection() == Qt::RightToLeft ? 8 : width() - close->width() - 8;
        if (close->x() != x) {
            close->move(x, 8);
        }
    }
    const QRect area = rect().adjusted(24, 24, -24, -24);
    // Leaves before the null test, since a picture still being decoded would otherwise be
    // announced as unavailable.
    if (_decoding) {
        return;
    }
    if (_picture.isNull()) {
        painter.setPen(theme.onSurface);
        painter.drawText(area, Qt::AlignCenter, AppStrings::text("Image indisponible."));
        return;
    }
    // Zoom 1 means the whole picture fits: 2000x1000 in an area of 800x600 is drawn at 800x400,
    // and at zoom 2 at 1600x800, with the overflow clipped. _offset shifts it from the centre of
    // the area.
    QSizeF fitted = QSizeF(_picture.size()).scaled(QSizeF(area.size()), Qt::KeepAspectRatio) * _zoom;
    QRectF target(QPointF(0, 0), fitted);
    target.moveCenter(QPointF(area.center()) + _offset);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipRect(area);
    painter.drawImage(target, _picture);
}

void QvoImageZoomDialog::wheelEvent(QWheelEvent* event) {
    // The two factors are inverses, so one notch in and one notch out cancel: 1.0, 1.25, 1.0. Zoom
    // stays between 1 and 8.
    const double step = event->angleDelta().y() > 0 ? 1.25 : 0.8;
    _zoom = std::clamp(_zoom * step, 1.0, 8.0);
    // At zoom 1 dragging is disabled, so an offset left over from a closer view could not be
    // undone by hand; it is cleared here.
    if (_zoom == 1.0) {
        _offset = {};
    }
    update();
    event->accept();
}

void QvoImageZoomDialog::mousePressEvent(QMouseEvent* event) {
    _dragFrom = event->position();
}

void QvoImageZoomDialog::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && _zoom > 1.0) {
        // Adds only the movement since the last event, then moves the starting point. Going from
        // 100 to 110 to 115 adds 10 and then 5; with a fixed start it would add 10 and then 15.
        _offset += event->position() - _dragFrom;
        _dragFrom = event->position();
        update();
    }
}

// ---- Image rows ----

QvoMessageMediaStore::QvoMessageMediaStore(QvoMessageHub& hub, std::string area, std::string kind, std::int64_t peer,
                                           QObject* parent)
    : QObject(parent), _hub(&hub), _area(std::move(area)), _kind(std::move(kind)), _peer(peer) {}

// Limits the width only, and returns a null image when the bytes cannot be read. A 1600x1200
// picture with a limit of 160 comes out at 160x120; a narrower one keeps its size.
QImage QvoMessageMediaStore::decode(const QByteArray& bytes, int maxWidth) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // The size is asked for before the pixels are read, so the reader can scale while decoding. If
    // the format does not tell its size, the picture is read unscaled.
    const QSize size = reader.size();
    if (size.isValid() && size.width() > maxWidth) {
        reader.setScaledSize(QSize(maxWidth, std::max(1, size.height() * maxWidth / size.width())));
    }
    QImage image = reader.read();
    return image;
}

// Unlike decode(), bounds both sides, so a very tall picture is reduced too: 8000x2000 with a
// limit of 4096 gives 4096x1024. Smaller pictures are not enlarged.
QImage QvoMessageMediaStore::decodeFitted(const QByteArray& bytes, int maxSide) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > maxSide || size.height() > maxSide)) {
        // For extreme shapes the short side can round down to 0, as when 10000x1 is fitted to
        // 4096; expandedTo() brings it back to 1.
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    return image;
}

// Asking for a row marks it as used and starts its load if it is idle, as it is after trim() took
// its picture back. Failed and unreadable rows are not retried here; that takes reload(). The
// reference holds only until keepOnly() rebuilds the map.
const QvoMessageMediaStore::Row& QvoMessageMediaStore::image(std::int64_t messageId) {
    Row& row = _rows[messageId];
    row.used = ++_clock;
    if (row.state == State::idle) {
        load(messageId);
    }
    return _rows[messageId];
}

std::int64_t QvoMessageMediaStore::pictureBytes() const {
    std::int64_t sum = 0;
    for (const auto& [id, row] : _rows) {
        sum += row.picture.sizeInBytes();
    }
    return sum;
}

// Gives back decoded pictures, least recently used first, until the sum fits the budget. With ten
// pictures held and kAlwaysKept at 6, at most the four oldest would go, even if the rest still
// exceed it.
void QvoMessageMediaStore::trim() {
    std::vector<std::pair<std::uint64_t, std::int64_t>> held;
    std::int64_t sum = 0;
    for (const auto& [id, row] : _rows) {
        if (!row.picture.isNull()) {
            held.emplace_back(row.used, id);
            sum += row.picture.sizeInBytes();
        }
    }
    if (sum <= _budget || held.size() <= kAlwaysKept) {
        return;
    }
    // The usage clock is the first half of each pair, so the oldest use sorts to the front.
    std::sort(held.begin(), held.end());
    // The rows painted last are on screen, or were a moment ago: they stay whatever the budget.
    for (std::size_t i = 0; i + kAlwaysKept < held.size() && sum > _budget; ++i) {
        Row& row = _rows.at(held[i].second);
        sum -= row.picture.sizeInBytes();
        row.picture = QImage();
        // Idle is what makes the next image() call load the picture again; no signal is sent for
        // it.
        row.state = State::idle;
    }
}

const QvoMessageMediaStore::Row* QvoMessageMediaStore::find(std::int64_t messageId) const {
    const auto found = _rows.find(messageId);
    return found == _rows.end() ? nullptr : &found->second;
}

void QvoMessageMediaStore::load(std::int64_t messageId) {
    Row& row = _rows[messageId];
    // The counter is this load's ticket: loadTask() compares it after each wait and drops its
    // result if a newer load has begun.
    ++row.loads;
    // Remembers the session the load belongs to; the stamp is passed along later when the hub is
    // asked to discard this copy.
    row.stamp = _hub ? _hub->sessionStamp() : -1;
    row.problemReported = false;
    row.state = State::loading;
    row.picture = QImage();
    row.error.clear();
    (void)loadTask(messageId, row.loads);
}

// Fetches the bytes, decodes them on a pool thread, then settles the row as loaded, unreadable or
// failed. Failed means the fetch threw and carries its message; unreadable means bytes came but
// gave no picture.
QCoro::Task<> QvoMessageMediaStore::loadTask(std::int64_t messageId, std::int64_t loads) {
    if (!_hub) {
        co_return;
    }
    QByteArray bytes;
    std::optional<QString> failure;
    try {
        bytes = co_await _lifetime.wait(fetch(messageId));
    } catch (const std::exception& error) {
        failure = AppStrings::text(friendlyError(error));
    } catch (...) {
        rethrowIfStopped();
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    // During a wait keepOnly() may remove the row or load() may start it again. The row is
    // therefore looked up afresh after each wait, and no reference to it is held across one.
    const auto current = [&] {
        const auto found = _rows.find(messageId);
        return found != _rows.end() && found->second.loads == loads;
    };
    if (!current()) {
        co_return;
    }
    QImage picture;
    if (!failure) {
        // Decoding a large picture takes long enough to be felt: it runs beside the interface.
        try {
            picture =
                co_await _lifetime.wait(QtConcurrent::run(&QvoMessageMediaStore::decodeFitted, bytes, kDecodeWidth));
        } catch (...) {
            rethrowIfStopped();
            picture = QImage();
        }
        // The encoded bytes are no longer needed once decoding has ended, so they are released
        // early.
        bytes = QByteArray();
        if (!current()) {
            co_return;
        }
    }
    QPointer<QvoMessageHub> hub = _hub;
    // at() cannot miss here: current() has just found the row and nothing has been awaited since.
    Row& row = _rows.at(messageId);
    if (failure) {
        row.state = State::failed;
        row.error = *failure;
    } else {
        row.picture = picture;
        if (row.picture.isNull()) {
            row.state = State::unreadable;
            // load() resets the flag, so each load reports at most one problem. The hub is asked
            // to discard the bad copy so that a retry does not start from it.
            if (!row.problemReported && hub) {
                row.problemReported = true;
                (void)hub->discardMedia(_area, _kind, _peer, messageId, row.stamp);
                hub->reportMediaProblem(QStringLiteral("Une image reçue est illisible. Rechargez-la pour réessayer."));
            }
        } else {
            row.state = State::loaded;
            // Just arrived, and about to be painted: the pictures to give back are older ones.
            row.used = ++_clock;
            trim();
        }
    }
    // Sent once the row is settled, since a listener may read it right away.
    Q_EMIT rowChanged(messageId);
}

QCoro::Task<QByteArray> QvoMessageMediaStore::fetch(std::int64_t messageId) {
    QPointer<QvoMessageHub> hub = _hub;
    // A hub that is gone is raised as an error, which loadTask() turns into the row's message;
    // empty bytes would pass for an unreadable picture.
    if (!hub) {
        throw DomainError("qvo_chat_scope", "La session de messagerie a changé.");
    }
    QByteArray bytes = co_await _lifetime.wait(hub->media(_area, _kind, _peer, messageId, false, true));
    co_return bytes;
}

void QvoMessageMediaStore::reload(std::int64_t messageId) {
    (void)reloadTask(messageId);
}

// Discards the held copy, waits for that removal to be written, and only then loads again. Unknown
// rows and rows already loading are left alone.
QCoro::Task<> QvoMessageMediaStore::reloadTask(std::int64_t messageId) {
    QPointer<QvoMessageHub> hub = _hub;
    const auto found = _rows.find(messageId);
    if (!hub || found == _rows.end() || found->second.state == State::loading) {
        co_return;
    }
    // Copied out now, because the iterator may no longer be valid after the waits below.
    const std::int64_t stamp = found->second.stamp;
    // The placeholder shows at once, and a second press waits for this one.
    found->second.state = State::loading;
    Q_EMIT rowChanged(messageId);
    try {
        co_await _lifetime.wait(hub->discardMedia(_area, _kind, _peer, messageId, stamp));
        // The sealed delete runs on the hub's write chain: the next read must not find the copy it removes.
        if (hub) {
            QFuture<void> writes = hub->writes();
            co_await _lifetime.wait(writes);
        }
    } catch (...) {
        rethrowIfStopped();
        // A copy that cannot be discarded is fetched again all the same.
    }
    load(messageId);
    Q_EMIT rowChanged(messageId);
}

// Forgets the rows of messages that are not in the list, along with their pictures. A load still
// running for one of them finds no row when it resumes and ends quietly.
void QvoMessageMediaStore::keepOnly(const std::vector<nlohmann::json>& messages) {
    std::map<std::int64_t, Row> kept;
    for (const auto& message : messages) {
        const std::int64_t id = integerOf(message, "id");
        if (auto found = _rows.find(id); found != _rows.end()) {
            // If an id is listed twice the first entry stays, since emplace() does not replace an
            // existing key.
            kept.emplace(id, std::move(found->second));
        }
    }
    _rows = std::move(kept);
}

// ---- Contact avatar ----

_ContactAvatar::_ContactAvatar(QvoMessageHub& hub, nlohmann::json contact, QWidget* parent)
    : QWidget(parent), _hub(&hub), _contact(std::move(contact)) {
    setFixedSize(kSize, kSize);
    setObjectName(QStringLiteral("chat-avatar"));
    ask();
}

// An empty result means "draw the icon" to paintEvent(), and is returned only for the "platform"
// kind. A contact without a name gives "?", and "élodie" gives "É".
QString _ContactAvatar::fallbackText(const nlohmann::json& contact) {
    if (textOf(contact, "kind") == "platform") {
        return {};
    }
    const QString name = QString::fromStdString(textOf(contact, "name")).trimmed();
    if (name.isEmpty()) {
        return QStringLiteral("?");
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : 1).toUpper();
}

// Asks for the picture again only if the contact, its avatar key or the hub's avatar revision
// changed. Otherwise a difference in another field, such as the name, only repaints.
void _ContactAvatar::setContact(const nlohmann::json& contact) {
    const bool same = textOf(contact, "kind") == textOf(_contact, "kind") &&
                      integerOf(contact, "peer_id") == integerOf(_contact, "peer_id") &&
                      textOf(contact, "avatar_key") == textOf(_contact, "avatar_key");
    if (same && _hub && _hub->avatarRevision() == _revision) {
        if (contact != _contact) {
            _contact = contact;
            update();
        }
        return;
    }
    // Another contact or another session starts a fresh display; a new revision keeps the picture meanwhile.
    if (!same || !_hub || _hub->sessionStamp() != _loadedGeneration) {
        _picture = QImage();
    }
    _contact = contact;
    _problemReported = false;
    ask();
    update();
}

void _ContactAvatar::ask() {
    if (!_hub) {
        return;
    }
    // Both marks are taken before the request goes out, so a revision that changes meanwhile is
    // noticed by the next setContact().
    _revision = _hub->avatarRevision();
    _loadedGeneration = _hub->sessionStamp();
    ++_asks;
    (void)askTask(++_serial);
}

QCoro::Task<> _ContactAvatar::askTask(std::int64_t serial) {
    if (!_hub) {
        co_return;
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await _lifetime.wait(_hub->avatar(_contact));
    } catch (...) {
        rethrowIfStopped();
        bytes.reset();
    }
    // Only the latest request may set the picture. If the contact changes from A to B while A is
    // being fetched, A's late answer carries an old serial and is dropped here, or after decoding.
    if (_serial != serial) {
        co_return;
    }
    // No picture, or a failed request, clears the display and brings back the painted fallback
    // without reporting a problem.
    if (!bytes) {
        _picture = QImage();
        update();
        co_return;
    }
    QImage picture = co_await _lifetime.wait(QtConcurrent::run(&QvoMessageMediaStore::decode, *bytes, 160));
    if (_serial != serial) {
        co_return;
    }
    if (picture.isNull()) {
        if (!_problemReported && _hub) {
            // Reported once until setContact() starts a new request, and discarded under the
            // session stamp that ask() recorded.
            _problemReported = true;
            (void)_hub->discardAvatar(_contact, _loadedGeneration);
            _hub->reportMediaProblem(QStringLiteral("Une photo reçue est illisible. Actualisez pour la recharger."));
        }
    }
    _picture = picture;
    update();
}

void _ContactAvatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const CorvelTheme& theme = currentTheme();
    const QRectF circle(0.5, 0.5, kSize - 1, kSize - 1);
    QPainterPath path;
    path.addEllipse(circle);
    if (!_picture.isNull()) {
        painter.setClipPath(path);
        // Scaled to cover the circle and centred, with the clip removing the rest: if kSize were
        // 40, a 160x80 picture would be drawn at 80x40, losing 20 pixels on each side.
        const QSize cover = _picture.size().scaled(QSize(kSize, kSize), Qt::KeepAspectRatioByExpanding);
        QRect target(QPoint(0, 0), cover);
        target.moveCenter(rect().center());
        painter.drawImage(target, _picture);
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.primary);
    painter.drawEllipse(circle);
    const QString letters = fallbackText(_contact);
    // Only the "platform" kind reaches the icon; other contacts have at least "?" to draw.
    if (letters.isEmpty()) {
        appIcon(AppIcon::help, theme.onPrimary, 22).paint(&painter, rect().adjusted(9, 9, -9, -9));
        return;
    }
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(17);
    painter.setFont(font);
    painter.setPen(theme.onPrimary);
    painter.drawText(rect(), Qt::AlignCenter, letters);
}

} // namespace tlr
