/*
 * Shows one chat thread as a scrolling list of message bubbles with day labels, images, voice
 * messages and selectable text. The timeline widget hands a fresh snapshot of messages to the list
 * model, which turns it into small row changes. The delegate then measures, paints and hit-tests
 * the rows from one shared geometry, so a click lands on what was drawn. Mouse events on the
 * viewport become signals or open a text label for selection. After scrolling, resizing or new
 * messages, a deferred measuring pass places the floating day label and tells the model which row
 * must hide its own.
 */
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/messaging/qvo_message_media.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tlr_workspace/qvo_chat_threads.h"
#include "tlr_workspace/qvo_message_audio.h"

#include <QCoreApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QToolTip>

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

namespace tlr {
namespace {

// Free space between a bubble and the side of the row it leans on. measure() subtracts it twice,
// so a full-width bubble also keeps this gap on the opposite side.
constexpr int kSideInset = 18;
constexpr int kBubbleMax = 560;
// Height of the bottom strip shared by the time, the ticks and the delete dots. It is counted in
// measure() and cut off the bottom again in partsOf(), so both must use this same value.
constexpr int kFooter = 17;
// This pair of sizes also marks a media box as a voice message: partsOf() compares the box with
// both numbers to choose between player controls and a reload button. An image box must therefore
// not have exactly these dimensions.
constexpr int kVoiceWidth = 300;
constexpr int kVoiceHeight = 56;

// A missing key, a value of another type and a message that is not an object all give an empty
// string. The type check before get() matters, because the JSON library throws on a mismatched
// conversion.
std::string textOf(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool flagOf(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_boolean() && found->get<bool>();
}

// Zero stands for a missing or non-integer id. idAt() returns the same value for a row outside the
// list, so callers cannot tell the two cases apart.
std::int64_t idOf(const nlohmann::json& message) {
    const auto found = message.find("id");
    return found != message.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

QFont bold(QFont font) {
    font.setBold(true);
    return font;
}

} // namespace

QvoMessageDatePill::QvoMessageDatePill(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // The floating label lies over the rows, so it lets mouse events through to the viewport,
    // where the timeline handles presses and releases.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = this->font();
    font.setPointSizeF(12.5);
    font.setBold(true);
    setFont(font);
    const CorvelTheme& theme = currentTheme();
    setStyleSheet(QStringLiteral("QLabel{background:transparent;color:%1;}").arg(theme.onSurface.name()));
}

// Used both for the label painted inside a row and for the floating one, so the two read the same
// when one replaces the other. Distances other than 0 and 1, negative ones included, fall through
// to the written date.
QString QvoMessageDatePill::textFor(const QDateTime& date, const QDateTime& now, const DateFormatter& dates) {
    const auto days = qvoMessageDayDistance(date, now);
    if (days == 0) {
        return t("Aujourd’hui");
    }
    if (days == 1) {
        return t("Hier");
    }
    return dates.mediumDate(date.date());
}

QvoMessageListModel::QvoMessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int QvoMessageListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent has no children, as Qt expects of a list model.
    return parent.isValid() ? 0 : static_cast<int>(_messages.size());
}

// Roles read the stored JSON on demand. A row past the end or an unknown role gives an invalid
// QVariant.
QVariant QvoMessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& message = _messages[static_cast<std::size_t>(index.row())];
    const auto id = idOf(message);
    switch (role) {
    case keyRole:
        return QStringLiteral("message-%1-%2").arg(_threadKey).arg(id);
    case idRole:
        return QVariant::fromValue<qint64>(id);
    case messageRole:
        return QString::fromStdString(message.dump());
    case startsDayRole:
        // The day's first row stops reporting its label while the floating one stands in for it,
        // otherwise the same date would show twice. The space for the label is not decided here:
        // sizeHint() and bubbleRect() look at days() directly, so the row keeps its height.
        return _days.starts.contains(id) && _sticky != id;
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(textOf(message, "text"));
    default:
        return {};
    }
}

// Versions are drawn from a counter that only goes up, so a message that is removed and inserted
// again gets a new number and cannot match an old cached layout. A row outside the list gives 0.
std::uint64_t QvoMessageListModel::versionAt(int row) const {
    return row >= 0 && row < rowCount() ? _versions[static_cast<std::size_t>(row)] : 0;
}

// Binary search, correct only while the stored messages stay in ascending id order. Returns -1 for
// an id that is not held.
int QvoMessageListModel::rowOf(std::int64_t id) const {
    const auto found = std::lower_bound(_messages.begin(), _messages.end(), id,
                                        [](const nlohmann::json& m, std::int64_t value) { return idOf(m) < value; });
    if (found == _messages.end() || idOf(*found) != id) {
        return -1;
    }
    return static_cast<int>(found - _messages.begin());
}

std::int64_t QvoMessageListModel::idAt(int row) const {
    return row >= 0 && row < rowCount() ? idOf(_messages[static_cast<std::size_t>(row)]) : 0;
}

// Turns a full snapshot into minimal row changes, so the view keeps its position and open editors
// for rows that stay. Precondition: messages must be in ascending id order, like the stored list.
// Rows missing from the snapshot go first; then one pass walks both lists, updating rows that
// match and inserting runs of new ones.
void QvoMessageListModel::setMessages(const std::vector<nlohmann::json>& messages, const QvoMessageDays& days) {
    std::set<std::int64_t> wanted;
    for (const auto& m : messages) {
        wanted.insert(idOf(m));
    }
    // Removals, from the end so that the row numbers ahead stay right.
    for (int row = rowCount() - 1; row >= 0;) {
        if (wanted.contains(idAt(row))) {
            --row;
            continue;
        }
        // Widens the removal downwards over neighbouring unwanted rows, so that one signal covers
        // the run. With ids 1, 2, 3, 4 and only 1 and 4 wanted, row 3 is kept, row 2 extends to
        // first = 1, rows 1 to 2 are removed together, and the loop goes on at row 0.
        int first = row;
        while (first > 0 && !wanted.contains(idAt(first - 1))) {
            --first;
        }
        beginRemoveRows({}, first, row);
        _messages.erase(_messages.begin() + first, _messages.begin() + row + 1);
        // _versions runs parallel to _messages, so each erase or insert must be done on both
        // between the begin and end signals.
        _versions.erase(_versions.begin() + first, _versions.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }
    // The old day table is kept for comparison, and the new one is stored before the change
    // signals below, since whoever handles them may already ask for days().
    const auto oldDays = _days;
    _days = days;
    // Insertions in order: both lists are ascending, so each missing run goes in at its place.
    std::size_t at = 0;
    for (std::size_t i = 0; i < messages.size();) {
        const auto id = idOf(messages[i]);
        if (at < _messages.size() && idOf(_messages[at]) == id) {
            // A row also counts as changed when it gains or loses its place as first message of a
            // day, though its JSON is the same: its label and height depend on that. This happens
            // when older messages of the same day are loaded above it.
            if (_messages[at] != messages[i] || oldDays.starts.contains(id) != _days.starts.contains(id)) {
                _messages[at] = messages[i];
                _versions[at] = ++_serial;
                const auto changed = index(static_cast<int>(at));
                Q_EMIT dataChanged(changed, changed);
            }
            ++at;
            ++i;
            continue;
        }
        // After the removals, the held ids are a subset of the incoming ones, so an incoming id
        // that does not match is smaller than the one at this position or lies past the end. With
        // 5, 6 held and 3, 4, 5, 6, 7 incoming, 3 and 4 go in as rows 0 to 1, 5 and 6 match, and 7
        // is appended as row 4.
        std::size_t end = i;
        while (end < messages.size() && (at >= _messages.size() || idOf(messages[end]) < idOf(_messages[at]))) {
            ++end;
        }
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + (end - i) - 1));
        _messages.insert(_messages.begin() + static_cast<std::ptrdiff_t>(at),
                         messages.begin() + static_cast<std::ptrdiff_t>(i),
                         messages.begin() + static_cast<std::ptrdiff_t>(end));
        for (std::size_t k = i; k < end; ++k) {
            _versions.insert(_versions.begin() + static_cast<std::ptrdiff_t>(at + (k - i)), ++_serial);
        }
        endInsertRows();
        // Skips the rows just inserted, so that at points again to the first held message not yet
        // compared.
        at += end - i;
        i = end;
    }
}

// Asks for a repaint when something outside the JSON has changed, such as the state of a picture.
// The version is left alone: media boxes have fixed sizes, so the cached layout still holds. An id
// that is not in the list is ignored.
void QvoMessageListModel::touch(std::int64_t id) {
    if (const int row = rowOf(id); row >= 0) {
        Q_EMIT dataChanged(index(row), index(row), {messageRole});
    }
}

void QvoMessageListModel::setSticky(std::optional<std::int64_t> id) {
    if (id == _sticky) {
        return;
    }
    const auto previous = _sticky;
    // Stored before the signals go out, because the view reads startsDayRole in response and must
    // see the new state.
    _sticky = id;
    // Two rows can change: the one that gets its own label back and the one that gives it up to
    // the floating label. Either may be empty or no longer in the list.
    for (const auto changed : {previous, id}) {
        if (changed) {
            if (const int row = rowOf(*changed); row >= 0) {
                Q_EMIT dataChanged(index(row), index(row), {startsDayRole});
            }
        }
    }
}

// The clock is kept as a function and called at paint time, so "today" and "yesterday" follow the
// current date on the next repaint.
QvoMessageBubbleDelegate::QvoMessageBubbleDelegate(const QTimeZone& zone, std::function<QDateTime()> now,
                                                   DateFormatter dates, QObject* parent)
    : QStyledItemDelegate(parent), _zone(zone), _now(std::move(now)), _dates(dates) {}

QString QvoMessageBubbleDelegate::timeText(const nlohmann::json& message, const QTimeZone& zone) {
    const auto date = qvoMessageDate(textOf(message, "created_at"), zone);
    // A timestamp that cannot be read still gives a placeholder of similar width, so the ticks
    // drawn after it stay near their usual place.
    return date ? date->toString(QStringLiteral("HH:mm")) : QStringLiteral("--:--");
}

// Returns a reference into the model, or to a shared null value for a foreign model or a bad row.
// Callers test is_object() before drawing or hit-testing. The reference must not be kept across a
// change of the model, which may move its elements.
const nlohmann::json& QvoMessageBubbleDelegate::messageOf(const QModelIndex& index) {
    static const nlohmann::json none;
    const auto* model = qobject_cast<const QvoMessageListModel*>(index.model());
    const int row = index.row();
    if (model == nullptr || row < 0 || row >= model->rowCount()) {
        return none;
    }
    return model->messages()[static_cast<std::size_t>(row)];
}

// Looks up a layout by message id and accepts it only if version and row width both match. A
// resize or an edited message therefore measures again and overwrites the old entry.
QvoMessageBubbleDelegate::Layout QvoMessageBubbleDelegate::layoutOf(const QModelIndex& index, int rowWidth) const {
    // Laid out once per version of the message and width of the row: a poll that adds one message, or a
    // scroll, measures nothing again for the others.
    const auto* model = qobject_cast<const QvoMessageListModel*>(index.model());
    const int row = index.row();
    if (model == nullptr || row < 0 || row >= model->rowCount()) {
        return {};
    }
    const std::uint64_t version = model->versionAt(row);
    const std::int64_t id = model->idAt(row);
    if (const auto found = _layouts.find(id);
        found != _layouts.end() && found->second.version == version && found->second.width == rowWidth) {
        return found->second.layout;
    }
    // Bounds the cache, since entries of removed messages are not taken out one by one. Dropping
    // everything costs one new measurement for each row asked for next.
    if (_layouts.size() > 4 * kQvoKeptMessages) {
        _layouts.clear();
    }
    const Layout layout = measure(model->messages()[static_cast<std::size_t>(row)], rowWidth);
    _layouts[id] = CachedLayout{version, rowWidth, layout};
    return layout;
}

// Computes the size of the bubble from its stacked blocks: product line, media box, text and
// footer. The order and paddings must match partsOf(), which splits the same height up again. A
// value that is not an object gives a default layout.
QvoMessageBubbleDelegate::Layout QvoMessageBubbleDelegate::measure(const nlohmann::json& message, int rowWidth) const {
    Layout layout;
    if (!message.is_object()) {
        return layout;
    }
    const QString product = QString::fromStdString(textOf(message, "product"));
    if (!product.isEmpty()) {
        layout.product = t("À propos de ce produit") + labelColon() + product;
    }
    layout.text = QString::fromStdString(textOf(message, "text"));
    layout.media = flagOf(message, "has_media");
    const std::string type = textOf(message, "type");
    if (layout.media && type == "image") {
        layout.mediaBox = QSize(QvoMessageMediaStore::kImageWidth, QvoMessageMediaStore::kImageHeight);
    } else if (layout.media && type == "audio") {
        layout.mediaBox = QSize(kVoiceWidth, kVoiceHeight);
    }
    // A row 400 wide gives min(560, 400 - 36) = 364, and one 700 wide gives the cap of 560. The
    // floor of 120 keeps the wrapping width positive in a very narrow window, where the bubble may
    // then exceed the row.
    const int maxWidth = std::max(120, std::min(kBubbleMax, rowWidth - 2 * kSideInset));
    // 24 is the left padding of 14 plus the right padding of 10 that partsOf() takes off the
    // bubble.
    const int inner = maxWidth - 24;
    QFont font;
    const QFontMetrics metrics(font);
    const QFontMetrics boldMetrics(bold(font));
    // A least content width, so a one-word message still gets a bubble of 90 + 24 = 114 with room
    // for the footer.
    int width = 90;
    // Top padding 10, bottom padding 8 and the footer: 35 before any content. A voice message
    // without text or product is thus 35 + 56 = 91 high, and in a row 400 wide it is 300 + 24 =
    // 324 wide.
    int height = 10 + 8 + kFooter;
    if (!layout.product.isEmpty()) {
        // The height of 10000 is just an open bottom: the text wraps at the inner width and the
        // returned rectangle tells how tall it became.
        const QRect r = boldMetrics.boundingRect(QRect(0, 0, inner, 10000), Qt::TextWordWrap, layout.product);
        width = std::max(width, r.width());
        height += r.height() + 10;
    }
    if (!layout.mediaBox.isEmpty()) {
        width = std::max(width, std::min(inner, layout.mediaBox.width()));
        height += layout.mediaBox.height();
    }
    if (!layout.text.isEmpty()) {
        const QRect r = metrics.boundingRect(QRect(0, 0, inner, 10000), Qt::TextWordWrap, layout.text);
        width = std::max(width, r.width());
        height += r.height();
    }
    // A single word longer than the inner width is not broken by word wrapping and can measure
    // wider than allowed, hence the cap.
    layout.bubble = QSize(std::min(maxWidth, width + 24), height);
    return layout;
}

// Row height is the label band, if the message starts a day, plus the bubble with 5 pixels above
// and below. The view's model must be a QvoMessageListModel, because it is cast without a check.
QSize QvoMessageBubbleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = option.rect.width() > 0 ? option.rect.width() : 600;
    // The band stays reserved even while the floating label hides the row's own one. If it
    // followed startsDayRole alone, the row would shrink as the floating label took over, and the
    // list would jump while scrolling.
    const int band =
        index.data(QvoMessageListModel::startsDayRole).toBool() ||
                (index.model() != nullptr && static_cast<const QvoMessageListModel*>(index.model())
                                                 ->days()
                                                 .starts.contains(index.data(QvoMessageListModel::idRole).toLongLong()))
            ? QvoMessageTimeline::kPillHeight
            : 0;
    return {width, band + 5 + layoutOf(index, width).bubble.height() + 5};
}

QRect QvoMessageBubbleDelegate::bubbleRect(const QRect& row, const QModelIndex& index,
                                           Qt::LayoutDirection direction) const {
    const auto* model = static_cast<const QvoMessageListModel*>(index.model());
    const auto id = index.data(QvoMessageListModel::idRole).toLongLong();
    // Same rule as in sizeHint(): the band depends on the day table, not on whether the label is
    // being drawn at the moment.
    const int band = model != nullptr && model->days().starts.contains(id) ? QvoMessageTimeline::kPillHeight : 0;
    const Layout layout = layoutOf(index, row.width());
    const nlohmann::json& message = messageOf(index);
    const bool mine = message.is_object() && flagOf(message, "mine");
    // Own messages sit at the trailing side: right in a left-to-right layout, left in a
    // right-to-left one. Messages from the other side get the opposite.
    const bool atRight = mine == (direction == Qt::LeftToRight);
    // QRect::right() is left + width - 1, so the extra 1 makes the gap exact. In a row from 0 to
    // 399 a bubble 324 wide starts at 399 - 18 - 324 + 1 = 58, covers 58 to 381 and leaves 18
    // pixels free.
    const int x = atRight ? row.right() - kSideInset - layout.bubble.width() + 1 : row.left() + kSideInset;
    return {x, row.top() + band + 5, layout.bubble.width(), layout.bubble.height()};
}

void QvoMessageBubbleDelegate::setMedia(QvoMessageMediaStore* media, QvoMessageAudio* audio, QString chatKey) {
    // Both pointers may be null, and the drawing and hit-testing code checks for that. The chat
    // key is the first half of the key voiceOf() compares with the player's active one.
    _media = media;
    _audio = audio;
    _chatKey = std::move(chatKey);
}

// The one place that says where things lie inside a bubble. Painting, hit-testing, tooltips and
// the text editor read these rectangles, so a change here moves the drawing and the click areas
// together.
QvoMessageBubbleDelegate::Parts QvoMessageBubbleDelegate::partsOf(const QRect& row, const QModelIndex& index,
                                                                  Qt::LayoutDirection direction) const {
    Parts parts;
    const Layout layout = layoutOf(index, row.width());
    parts.bubble = bubbleRect(row, index, direction);
    // The same paddings are repeated in paint() and summed up in measure(); the three have to
    // change together.
    const QRect inner = parts.bubble.adjusted(14, 10, -10, -8);
    // Placed left to right, then mirrored inside the bubble for a right-to-left layout.
    const auto place = [&](const QRect& r) {
        return direction == Qt::RightToLeft ? QStyle::visualRect(direction, inner, r) : r;
    };
    int y = inner.top();
    if (!layout.product.isEmpty()) {
        const QRect r =
            QFontMetrics(bold(QFont()))
                .boundingRect(QRect(inner.left(), y, inner.width(), 10000), Qt::TextWordWrap, layout.product);
        y += r.height() + 10;
    }
    if (!layout.mediaBox.isEmpty()) {
        const QRect box(inner.left(), y, std::min(inner.width(), layout.mediaBox.width()), layout.mediaBox.height());
        parts.media = place(box);
        if (layout.mediaBox.width() == kVoiceWidth && layout.mediaBox.height() == kVoiceHeight) {
            // For a box starting at x = 72 and 300 wide, the play button covers 72 to 107, the
            // times 287 to 370, and the slider starts at 117 with width 287 - 107 - 20 = 160. That
            // leaves 10 pixels on both sides of the slider. The button is centred vertically, (56
            // - 36) / 2 = 10 below the top.
            const QRect play(box.left(), box.top() + (kVoiceHeight - 36) / 2, 36, 36);
            const QRect times(box.right() - 84, box.top(), 84, kVoiceHeight);
            const QRect slider(play.right() + 10, box.top() + 30, times.left() - play.right() - 20, 16);
            parts.play = place(play);
            parts.times = place(times);
            parts.slider = place(slider);
        } else {
            const QRect reload(box.left(), box.top() + 90, std::min(box.width(), 220), 40);
            parts.reload = place(reload);
        }
        y += layout.mediaBox.height();
    }
    // Spans the full inner width, so it needs no mirroring. The height is only what is left above
    // the footer; paint() and textRect() open the bottom and measure the text again.
    parts.text = QRect(inner.left(), y, inner.width(), std::max(0, inner.bottom() - kFooter - y));
    parts.footer = QRect(inner.left(), inner.bottom() - kFooter + 1, inner.width(), kFooter);
    // Lies inside the footer at its trailing end, so code that tests points must ask for this
    // rectangle before the footer.
    parts.remove = place(QRect(inner.right() - kFooter - 4, parts.footer.top(), kFooter + 4, kFooter));
    return parts;
}

// The player has at most one active key, so a message whose key differs gets the default state and
// is drawn as idle.
QvoMessageBubbleDelegate::Voice QvoMessageBubbleDelegate::voiceOf(const nlohmann::json& message) const {
    Voice voice;
    if (!_audio || !_audio->activeKey()) {
        return voice;
    }
    const std::string key = _chatKey.toStdString() + ":" + std::to_string(idOf(message));
    if (*_audio->activeKey() != key) {
        return voice;
    }
    voice.current = true;
    voice.loading = _audio->loading();
    voice.playing = _audio->playing();
    // The duration is made non-negative before it serves as the upper bound, because std::clamp
    // needs a lower bound that is not above the upper one.
    voice.duration = std::max<std::int64_t>(0, _audio->durationMs());
    voice.position = std::clamp<std::int64_t>(_audio->positionMs(), 0, voice.duration);
    return voice;
}

// Draws one of three states: the loaded picture, a reload button after a failure, or a placeholder
// while there is no result or no store. The media box has the same size in each case, so a
// finished load needs a repaint but no new layout.
void QvoMessageBubbleDelegate::paintImage(QPainter* painter, const Parts& parts, std::int64_t id) const {
    const CorvelTheme& theme = currentTheme();
    const QRect picture(parts.media.left(), parts.media.top(), parts.media.width(),
                        QvoMessageMediaStore::kPictureHeight);
    const QvoMessageMediaStore::Row* row = _media ? &_media->image(id) : nullptr;
    using State = QvoMessageMediaStore::State;
    if (row != nullptr && row->state == State::loaded) {
        // Fits the picture inside the area without cropping or distortion, then centres it. In an
        // area of 200 by 200, a picture of 400 by 100 would become 200 by 50. The rounded clip
        // follows the fitted size, not the whole area.
        const QSize fitted = row->picture.size().scaled(picture.size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(picture.center());
        QPainterPath clip;
        clip.addRoundedRect(target, 8, 8);
        painter->save();
        painter->setClipPath(clip);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(target, row->picture);
        painter->restore();
        return;
    }
    if (row != nullptr && (row->state == State::failed || row->state == State::unreadable)) {
        painter->setPen(theme.outlineVariant);
        painter->setBrush(theme.surface);
        painter->drawRoundedRect(parts.reload, 10, 10);
        const QRect icon(parts.reload.left() + 10, parts.reload.center().y() - 9, 18, 18);
        // The icon takes the first 28 pixels of the button and the label begins at 34, which keeps
        // the two apart.
        appIcon(AppIcon::restore, theme.primaryStrong, 18).paint(painter, icon);
        painter->setPen(theme.primaryStrong);
        painter->drawText(parts.reload.adjusted(34, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::AlignAbsolute,
                          t("Recharger l’image"));
        return;
    }
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme.surface);
    painter->drawRoundedRect(picture, 8, 8);
    appIcon(AppIcon::image, theme.onSurfaceVariant, 40)
        .paint(painter, QRect(picture.center().x() - 20, picture.center().y() - 20, 40, 40));
}

void QvoMessageBubbleDelegate::paintVoice(QPainter* painter, const Parts& parts, const nlohmann::json& message) const {
    const CorvelTheme& theme = currentTheme();
    const Voice voice = voiceOf(message);
    painter->setPen(Qt::NoPen);
    // While loading, the disc turns grey and an hourglass replaces the sign. Loading is tested
    // before playing, so it wins if both are set.
    painter->setBrush(voice.loading ? theme.outlineVariant : theme.primary);
    painter->drawEllipse(parts.play);
    painter->setBrush(theme.onPrimary);
    const QPointF c = QRectF(parts.play).center();
    if (voice.loading) {
        painter->setPen(theme.onPrimary);
        painter->drawText(parts.play, Qt::AlignCenter, QStringLiteral("⌛"));
    } else if (voice.playing) {
        painter->drawRect(QRectF(c.x() - 6, c.y() - 7, 4, 14));
        painter->drawRect(QRectF(c.x() + 2, c.y() - 7, 4, 14));
    } else {
        // The play sign points the same way in every language, as on media players.
        const QPointF tri[3] = {{c.x() - 5, c.y() - 8}, {c.x() - 5, c.y() + 8}, {c.x() + 8, c.y()}};
        painter->drawPolygon(tri, 3);
    }
    painter->setPen(theme.onSurface);
    const QRect label(parts.slider.left(), parts.media.top() + 6, parts.slider.width(), 20);
    // The rectangles were already mirrored by partsOf(), so the direction is read from them: a
    // play button to the right of the times means right to left. Qt::AlignAbsolute keeps the
    // painter from flipping the side again.
    painter->drawText(label,
                      Qt::AlignVCenter | Qt::AlignAbsolute |
                          (parts.play.left() > parts.times.left() ? Qt::AlignRight : Qt::AlignLeft),
                      t("Message vocal"));
    const QRect track(parts.slider.left(), parts.slider.center().y() - 2, parts.slider.width(), 4);
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme.outlineVariant);
    painter->drawRoundedRect(track, 2, 2);
    // A message that is not active has no usable duration, and dividing by at least 1 puts its
    // knob at the start.
    const std::int64_t maximum = voice.duration < 1 ? 1 : voice.duration;
    const double fraction = static_cast<double>(voice.position) / static_cast<double>(maximum);
    const bool rtl = parts.play.left() > parts.times.left();
    // At 15000 of 60000 ms the fraction is 0.25, so 40 of 160 pixels are filled. From right to
    // left the filled part ends at the right edge of the track instead, and the knob moves left.
    const int filled = static_cast<int>(track.width() * fraction);
    const QRect done = rtl ? QRect(track.right() - filled + 1, track.top(), filled, track.height())
                           : QRect(track.left(), track.top(), filled, track.height());
    painter->setBrush(theme.primary);
    painter->drawRoundedRect(done, 2, 2);
    const int knobX = rtl ? track.right() - filled : track.left() + filled;
    painter->drawEllipse(QPoint(knobX, track.center().y()), 6, 6);
    painter->setPen(theme.onSurfaceVariant);
    painter->drawText(parts.times, Qt::AlignCenter, qvoVoiceTimes(voice.position, voice.duration));
}

// Tells which part of a bubble lies under a point. The row and the point must both be in viewport
// coordinates, and the direction must be the one used for painting, or the mirrored controls are
// missed.
QvoMessageBubbleDelegate::HitResult QvoMessageBubbleDelegate::hitTest(const QRect& row, const QModelIndex& index,
                                                                      const QPoint& point,
                                                                      Qt::LayoutDirection direction) const {
    HitResult result;
    const nlohmann::json& message = messageOf(index);
    if (!message.is_object()) {
        return result;
    }
    const Parts parts = partsOf(row, index, direction);
    // Reported whenever deleting is enabled, even if sending is not; the timeline checks canSend()
    // before it acts. The tooltip therefore still works on the dimmed dots.
    if (_canDelete && parts.remove.contains(point)) {
        result.hit = Hit::remove;
        return result;
    }
    if (textRect(row, index, direction).contains(point)) {
        result.hit = Hit::text;
        return result;
    }
    if (!flagOf(message, "has_media") || !parts.media.contains(point)) {
        return result;
    }
    const std::string type = textOf(message, "type");
    if (type == "image") {
        const QvoMessageMediaStore::Row* state = _media ? _media->find(idOf(message)) : nullptr;
        using State = QvoMessageMediaStore::State;
        // After a failure only the button reacts, not the rest of the box. A picture still loading
        // gives no hit, so a click on the placeholder does nothing.
        if (state != nullptr && (state->state == State::failed || state->state == State::unreadable)) {
            if (parts.reload.contains(point)) {
                result.hit = Hit::reload;
            }
        } else if (state != nullptr && state->state == State::loaded) {
            result.hit = Hit::image;
        }
    } else if (type == "audio") {
        if (parts.play.contains(point)) {
            // The slider is easier to grab than it looks: its 16 pixels of height grow to 32 for
            // the test. The width stays exact.
            result.hit = Hit::play;
        } else if (parts.slider.adjusted(0, -8, 0, 8).contains(point)) {
            const Voice voice = voiceOf(message);
            // Seeking needs a known length, so the slider of a message that is idle or still
            // loading gives no hit.
            if (voice.current && !voice.loading && voice.duration >= 1) {
                const bool rtl = parts.play.left() > parts.times.left();
                // The inverse of the fill in paintVoice(). With a slider from x = 117 and 160
                // wide, a click at 157 gives 40 / 160 = 0.25, or 15000 of 60000 ms. Right to left,
                // the same point means 0.75, or 45000 ms.
                double fraction = static_cast<double>(point.x() - parts.slider.left()) / parts.slider.width();
                fraction = std::clamp(rtl ? 1.0 - fraction : fraction, 0.0, 1.0);
                result.hit = Hit::slider;
                result.positionMs = std::llround(fraction * static_cast<double>(voice.duration));
            }
        }
    }
    return result;
}

// Builds the tooltip from the same hit test as clicks. The footer comes last because the delete
// dots lie inside it, and their hint would otherwise be hidden by the read state.
bool QvoMessageBubbleDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) {
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const nlohmann::json& message = messageOf(index);
    const Parts parts = partsOf(option.rect, index, option.direction);
    QString tip;
    if (message.is_object()) {
        const HitResult hit = hitTest(option.rect, index, event->pos(), option.direction);
        if (hit.hit == Hit::reload && _media) {
            if (const auto* row = _media->find(idOf(message))) {
                // Shows the store's error text if there is one, else the name of the action.
                tip = row->error.isEmpty() ? t("Recharger l’image") : row->error;
            }
        } else if (hit.hit == Hit::play) {
            tip = voiceOf(message).playing ? t("Pause") : t("Écouter le message vocal");
        } else if (hit.hit == Hit::remove) {
            tip = t("Supprimer le message");
        } else if (parts.footer.contains(event->pos())) {
            tip = flagOf(message, "read") ? t("Lu") : t("Envoyé");
        }
    }
    if (tip.isEmpty()) {
        // Removes a tip left over from the part the mouse was on before. Returning true marks the
        // event as handled, so the default tooltip does not appear.
        QToolTip::hideText();
        return true;
    }
    // Plain text: a server's text that looks like markup is never rendered as rich text.
    QToolTip::showText(event->globalPos(), tip.toHtmlEscaped(), view);
    return true;
}

// Area that reacts to a press on the text and that the editor label fills. It spans the inner
// width, even if the lines are shorter, and is empty without text, so such a bubble cannot be
// opened for selection.
QRect QvoMessageBubbleDelegate::textRect(const QRect& row, const QModelIndex& index,
                                         Qt::LayoutDirection direction) const {
    const Layout layout = layoutOf(index, row.width());
    if (layout.text.isEmpty()) {
        return {};
    }
    const Parts parts = partsOf(row, index, direction);
    // Measured again with an open bottom, so a text taller than the space above the footer is not
    // cut off.
    const QRect drawn =
        QFontMetrics(QFont()).boundingRect(parts.text.adjusted(0, 0, 0, 10000), Qt::TextWordWrap, layout.text);
    return {parts.text.left(), parts.text.top(), parts.text.width(), std::max(drawn.height(), 1)};
}

// Makes a read-only label instead of an input field: it takes the place of the painted text, and
// the user can select and copy from it. The view's font, zero margins and a transparent background
// keep the words where the bubble showed them.
QWidget* QvoMessageBubbleDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                                const QModelIndex&) const {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("chat-bubble-text"));
    // Plain text: a customer's message that looks like markup is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::ClickFocus);
    label->setContextMenuPolicy(Qt::DefaultContextMenu);
    label->setFont(option.font);
    label->setContentsMargins(0, 0, 0, 0);
    label->setMargin(0);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setStyleSheet(
        QStringLiteral("QLabel{background:transparent;color:%1;}").arg(currentTheme().onSurface.name()));
    return label;
}

void QvoMessageBubbleDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* label = qobject_cast<QLabel*>(editor)) {
        const auto* model = qobject_cast<const QvoMessageListModel*>(index.model());
        const int row = index.row();
        const QString text =
            model != nullptr && row >= 0 && row < model->rowCount()
                ? QString::fromStdString(textOf(model->messages()[static_cast<std::size_t>(row)], "text"))
                : QString();
        // The view calls this again whenever the row reports a change. Leaving an equal text
        // untouched keeps the user's selection alive when only a flag such as the read state has
        // changed.
        if (label->text() != text) {
            label->setText(text);
        }
    }
}

void QvoMessageBubbleDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                    const QModelIndex& index) const {
    editor->setGeometry(textRect(option.rect, index, option.direction));
}

// Paints from the outside in: day label, bubble, product line, media, text, footer. The bubble is
// placed below the label band by partsOf(), whether or not the label itself is drawn.
void QvoMessageBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    const CorvelTheme& theme = currentTheme();
    const nlohmann::json& message = messageOf(index);
    if (!message.is_object()) {
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (index.data(QvoMessageListModel::startsDayRole).toBool()) {
        const auto date = qvoMessageDate(textOf(message, "created_at"), _zone);
        // With an unreadable date the label is left out and its band stays empty.
        if (date) {
            const QString text = QvoMessageDatePill::textFor(*date, _now(), _dates);
            QFont font = option.font;
            font.setPointSizeF(12.5);
            font.setBold(true);
            painter->setFont(font);
            const QRect band(option.rect.left(), option.rect.top(), option.rect.width(),
                             QvoMessageTimeline::kPillHeight);
            // 24 pixels of width leave 12 on both sides of the text. The pill is 28 high and
            // starts 8 below the top of the band.
            const int w = QFontMetrics(font).horizontalAdvance(text) + 24;
            const QRect pill(band.center().x() - w / 2, band.top() + 8, w, 28);
            painter->setPen(theme.outlineVariant);
            painter->setBrush(theme.surface);
            painter->drawRoundedRect(pill, 10, 10);
            painter->setPen(theme.onSurface);
            painter->drawText(pill, Qt::AlignCenter, text);
        }
    }
    const Layout layout = layoutOf(index, option.rect.width());
    const Parts parts = partsOf(option.rect, index, option.direction);
    const QRect bubble = parts.bubble;
    const bool mine = flagOf(message, "mine");
    painter->setPen(Qt::NoPen);
    QColor own = theme.primary;
    // 46 of 255 is about 18 percent, so own bubbles get a light tint of the main colour and the
    // text keeps its contrast.
    own.setAlpha(46);
    painter->setBrush(mine ? QBrush(own) : QBrush(theme.surfaceContainerHigh));
    painter->drawRoundedRect(bubble, 14, 14);
    painter->setPen(theme.onSurface);
    const QRect inner = bubble.adjusted(14, 10, -10, -8);
    int y = inner.top();
    if (!layout.product.isEmpty()) {
        painter->setFont(bold(option.font));
        QRect r = painter->boundingRect(QRect(inner.left(), y, inner.width(), 10000), Qt::TextWordWrap, layout.product);
        painter->drawText(r, Qt::TextWordWrap, layout.product);
        y = r.bottom() + 1 + 10;
    }
    painter->setFont(option.font);
    if (!layout.mediaBox.isEmpty()) {
        if (textOf(message, "type") == "audio") {
            paintVoice(painter, parts, message);
        } else {
            paintImage(painter, parts, idOf(message));
        }
        // The media painters leave their own pen behind, so colour and font are set again before
        // the text is drawn.
        painter->setPen(theme.onSurface);
        painter->setFont(option.font);
    }
    // The text of the bubble open for selection is the label's to show.
    if (!layout.text.isEmpty() && _selectable != idOf(message)) {
        QRect r = painter->boundingRect(parts.text.adjusted(0, 0, 0, 10000), Qt::TextWordWrap, layout.text);
        painter->drawText(r, Qt::TextWordWrap, layout.text);
    }
    const QString time = timeText(message, _zone);
    const QRect footer = parts.footer;
    painter->setPen(theme.onSurfaceVariant);
    const bool read = flagOf(message, "read");
    const QString tick = read ? QStringLiteral("✓✓") : QStringLiteral("✓");
    // Absolute sides: the painter of a right-to-left view would flip a leading alignment a second time.
    const bool rtl = option.direction == Qt::RightToLeft;
    const Qt::Alignment start = Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    painter->drawText(footer, start, time);
    // The ticks start right after the time, at its measured width plus 6. In a right-to-left
    // layout the time sits at the right edge, so the footer is shortened from that side.
    const int timeWidth = painter->fontMetrics().horizontalAdvance(time) + 6;
    painter->setPen(read ? theme.primary : theme.onSurfaceVariant);
    const QRect tickRect = rtl ? footer.adjusted(0, 0, -timeWidth, 0) : footer.adjusted(timeWidth, 0, 0, 0);
    painter->drawText(tickRect, start, tick);
    if (_canDelete) {
        QColor dots = theme.onSurfaceVariant;
        // Faded dots show that deleting is blocked for now; clickAt() ignores clicks on them in
        // this state.
        if (!_canSend) {
            dots.setAlpha(90);
        }
        painter->setPen(dots);
        painter->drawText(parts.remove, Qt::AlignCenter, QStringLiteral("⋯"));
    }
    painter->restore();
}

QvoMessageTimeline::QvoMessageTimeline(const QString& threadKey, const QTimeZone& zone, std::function<QDateTime()> now,
                                       DateFormatter dates, QWidget* parent)
    : QWidget(parent), _now(std::move(now)), _dates(dates), _zone(zone) {
    setObjectName(QStringLiteral("chat-timeline-") + threadKey);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _older = new QPushButton(t("Messages précédents"), this);
    _older->setObjectName(QStringLiteral("chat-older"));
    _older->setFlat(true);
    _older->hide();
    connect(_older, &QPushButton::clicked, this, [this] { Q_EMIT loadOlderRequested(); });
    column->addWidget(_older, 0, Qt::AlignHCenter);
    _view = new QListView(this);
    _view->setObjectName(QStringLiteral("chat-messages-") + threadKey);
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _view->verticalScrollBar()->setSingleStep(24);
    _view->setSelectionMode(QAbstractItemView::NoSelection);
    // The only "editor" is the selectable text of a bubble, opened by a press on it.
    _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _view->setFocusPolicy(Qt::StrongFocus);
    _view->setFrameShape(QFrame::NoFrame);
    _view->setResizeMode(QListView::Adjust);
    _view->setUniformItemSizes(false);
    _view->setSpacing(0);
    _model = new QvoMessageListModel(this);
    _model->setThreadKey(threadKey);
    // Takes the member _now, because the parameter of the same purpose was already moved from in
    // the initialiser list.
    _delegate = new QvoMessageBubbleDelegate(zone, _now, dates, this);
    _view->setModel(_model);
    // The view does not take ownership of its model or delegate; both are owned by this widget as
    // their parent.
    _view->setItemDelegate(_delegate);
    column->addWidget(_view, 1);
    // Mouse events of an item view arrive at its viewport, not at the view itself, so the filter
    // has to sit there.
    _view->viewport()->installEventFilter(this);
    // A child of the viewport, so its coordinates are those of the visible rows and it can be laid
    // over them.
    _sticky = new QvoMessageDatePill(_view->viewport());
    _sticky->setObjectName(QStringLiteral("chat-sticky-date"));
    _sticky->hide();
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        scheduleMeasure();
        Q_EMIT scrolled();
    });
    // The range changes when rows are added or the view is resized, which can move the top row
    // without changing the scroll value.
    connect(_view->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scheduleMeasure(); });
}

// Connected slots can still receive the signal here, because QObject drops the connections later,
// in its own destructor.
QvoMessageTimeline::~QvoMessageTimeline() {
    // The screen stops discounting the top strip.
    if (_covered != 0) {
        _covered = 0;
        Q_EMIT coveredHeightChanged(0);
    }
}

// Distance in pixels from the newest message: 0 at the bottom, growing as the user scrolls up.
int QvoMessageTimeline::offset() const {
    const QScrollBar* bar = _view->verticalScrollBar();
    return bar->maximum() - bar->value();
}

void QvoMessageTimeline::scrollToNewest() {
    // Pending row changes are laid out first, otherwise maximum() would still belong to the old
    // content and the jump would stop short.
    _view->doItemsLayout();
    _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum());
}

// Replaces the content while holding the reading position. With older set, the rows in view stay
// put while earlier messages appear above. Otherwise a user near the bottom follows the newest
// message, and one who has scrolled up is left alone.
void QvoMessageTimeline::setMessages(const std::vector<nlohmann::json>& messages, bool older) {
    QScrollBar* bar = _view->verticalScrollBar();
    const bool wasEmpty = _model->rowCount() == 0;
    // Read before the model changes, because the updates below can alter both the range and the
    // value.
    const int oldMax = bar->maximum();
    const int oldValue = bar->value();
    // Within 100 pixels of the bottom counts as reading the newest message. An empty list does
    // too, so the first load opens at the end.
    const bool atNewest = wasEmpty || bar->maximum() - bar->value() < 100;
    const QvoMessageDays days(messages, _zone);
    // The floating label stays on its day when older messages of that day change the day's first message.
    std::optional<std::string> stickyDay;
    if (const auto sticky = _model->sticky(); sticky && _model->days().starts.contains(*sticky)) {
        // The day must be taken from the old table now, since setMessages() on the model replaces
        // it.
        stickyDay = qvoMessageDayKey(_model->days().starts.at(*sticky));
    }
    _model->setMessages(messages, days);
    // The floating label is tied to the id of a day's first message. If that id no longer starts a
    // day, the same calendar day is searched in the new table and its new first id takes over; if
    // the day is gone, the label is cleared.
    if (const auto sticky = _model->sticky(); sticky && !days.starts.contains(*sticky)) {
        std::optional<std::int64_t> same;
        for (const auto& [id, date] : days.starts) {
            if (stickyDay && qvoMessageDayKey(date) == *stickyDay) {
                same = id;
                break;
            }
        }
        _model->setSticky(same);
    }
    _view->doItemsLayout();
    if (older) {
        // Adds the growth of the list to the old position. With a maximum rising from 1000 to 1600
        // and a value of 20, the new value is 620, so the same message stays at the top.
        bar->setValue(oldValue + (bar->maximum() - oldMax));
    } else if (atNewest) {
        bar->setValue(bar->maximum());
    } else {
        bar->setValue(oldValue);
    }
    scheduleMeasure();
}

void QvoMessageTimeline::setHasMore(bool hasMore, bool loadingOlder) {
    _older->setVisible(hasMore);
    _older->setEnabled(!loadingOlder);
}

void QvoMessageTimeline::setCanDelete(bool canDelete) {
    if (_delegate->canDelete() != canDelete) {
        _delegate->setCanDelete(canDelete);
        _view->viewport()->update();
    }
}

void QvoMessageTimeline::setCanSend(bool canSend) {
    if (_delegate->canSend() != canSend) {
        _delegate->setCanSend(canSend);
        _view->viewport()->update();
    }
}

void QvoMessageTimeline::setMedia(QvoMessageMediaStore* media, QvoMessageAudio* audio, QString chatKey) {
    _delegate->setMedia(media, audio, std::move(chatKey));
    if (media != nullptr) {
        // One picture changed, so one row is repainted.
        connect(media, &QvoMessageMediaStore::rowChanged, this, [this](qint64 id) { _model->touch(id); });
    }
    if (audio != nullptr) {
        // Repaints everything visible, because starting one voice message can also stop another
        // and both bubbles must update.
        connect(audio, &QvoMessageAudio::changed, _view->viewport(), [this] { _view->viewport()->update(); });
    }
    _view->viewport()->update();
}

// Turns a click into a signal carrying the message id. The timeline performs none of these actions
// itself.
void QvoMessageTimeline::clickAt(const QPoint& point) {
    const QModelIndex index = _view->indexAt(point);
    if (!index.isValid()) {
        return;
    }
    const auto hit = _delegate->hitTest(_view->visualRect(index), index, point, layoutDirection());
    const qint64 id = _model->idAt(index.row());
    using Hit = QvoMessageBubbleDelegate::Hit;
    switch (hit.hit) {
    case Hit::image:
        Q_EMIT imageTapped(id);
        break;
    case Hit::reload:
        Q_EMIT reloadTapped(id);
        break;
    case Hit::play:
        Q_EMIT playTapped(id);
        break;
    case Hit::slider:
        Q_EMIT seekRequested(id, hit.positionMs);
        break;
    case Hit::remove:
        // The dots stay visible but inert while sending is not possible.
        if (_delegate->canSend()) {
            Q_EMIT deleteTapped(id);
        }
        break;
    case Hit::text:
    case Hit::none:
        break;
    }
}

// Finds the label by message id through the model, since row numbers shift as messages come and
// go. Null if nothing is open, the message has left the list or the view has no editor there.
QLabel* QvoMessageTimeline::selectableText() const {
    if (!_selectable) {
        return nullptr;
    }
    const int row = _model->rowOf(*_selectable);
    return row < 0 ? nullptr : qobject_cast<QLabel*>(_view->indexWidget(_model->index(row)));
}

void QvoMessageTimeline::openSelectable(const QModelIndex& index) {
    const std::int64_t id = _model->idAt(index.row());
    // A second press in the same bubble keeps its label, and with it the current selection.
    if (_selectable == id && selectableText() != nullptr) {
        return;
    }
    // Closes the previous label first, so at most one bubble is open for selection.
    closeSelectable();
    _selectable = id;
    // The delegate must know the id, as it leaves out the painted text of this bubble; otherwise
    // the words would appear twice, once painted and once in the label.
    _delegate->setSelectableId(id);
    _view->openPersistentEditor(index);
    _view->viewport()->update();
}

void QvoMessageTimeline::closeSelectable() {
    if (!_selectable) {
        return;
    }
    // If the message has left the list there is no index to close, but the remembered ids below
    // are still cleared.
    if (const int row = _model->rowOf(*_selectable); row >= 0) {
        _view->closePersistentEditor(_model->index(row));
    }
    _selectable.reset();
    _delegate->setSelectableId(std::nullopt);
    _dragInto = nullptr;
    _view->viewport()->update();
}

// Steers mouse input between the view, the text label and clickAt(). A press on text opens the
// label and passes the drag on to it; another press closes an open label and goes on to the view.
// Returning true keeps the event from the view.
bool QvoMessageTimeline::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _view->viewport()) {
        return QWidget::eventFilter(watched, event);
    }
    const auto forward = [this, event](QLabel* label) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The copy carries the position in the label's own coordinates, since it was delivered
        // relative to the viewport. The global position is the same for both.
        const QPointF at = label->mapFrom(_view->viewport(), mouse->position().toPoint());
        QMouseEvent copy(mouse->type(), at, mouse->globalPosition(), mouse->button(), mouse->buttons(),
                         mouse->modifiers());
        QCoreApplication::sendEvent(label, &copy);
    };
    if (event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = _view->indexAt(mouse->position().toPoint());
        const bool overText =
            mouse->button() == Qt::LeftButton && index.isValid() &&
            _delegate->hitTest(_view->visualRect(index), index, mouse->position().toPoint(), layoutDirection()).hit ==
                QvoMessageBubbleDelegate::Hit::text;
        if (!overText) {
            closeSelectable();
            return QWidget::eventFilter(watched, event);
        }
        openSelectable(index);
        if (QLabel* label = selectableText()) {
            // The press that opened the text starts its selection: the drag goes on inside it.
            label->setFocus(Qt::MouseFocusReason);
            forward(label);
            _dragInto = label;
        }
        return true;
    }
    // Qt keeps sending moves to the widget that got the press. That was the viewport, as the label
    // did not exist yet or lay under no press of its own, so the drag has to be passed on by hand.
    if (event->type() == QEvent::MouseMove && _dragInto) {
        forward(_dragInto);
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The end of a text drag is not a click, so it goes to the label and clickAt() is skipped.
        if (_dragInto) {
            forward(_dragInto);
            _dragInto = nullptr;
            return true;
        }
        if (mouse->button() == Qt::LeftButton) {
            clickAt(mouse->position().toPoint());
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Gives the bubble in window coordinates, for overlays placed outside the list. Empty if the
// message is not in the list or its row has no valid rectangle. The result is not cut to the
// visible area; viewportRect() uses the same coordinates for such a comparison.
std::optional<QRect> QvoMessageTimeline::bubbleRect(std::int64_t id) const {
    const int row = _model->rowOf(id);
    if (row < 0) {
        return std::nullopt;
    }
    const QModelIndex index = _model->index(row);
    const QRect rect = _view->visualRect(index);
    if (!rect.isValid()) {
        return std::nullopt;
    }
    const QRect bubble = _delegate->bubbleRect(rect, index, layoutDirection());
    return QRect(_view->viewport()->mapTo(window(), bubble.topLeft()), bubble.size());
}

QRect QvoMessageTimeline::viewportRect() const {
    const QWidget* viewport = _view->viewport();
    return {viewport->mapTo(window(), QPoint(0, 0)), viewport->size()};
}

void QvoMessageTimeline::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    scheduleMeasure();
}

// Merges several requests into one pass after the current events are handled: a scroll can change
// value and range in quick succession.
void QvoMessageTimeline::scheduleMeasure() {
    if (_measureScheduled) {
        return;
    }
    _measureScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before measuring, so a change caused by the pass itself can schedule another
        // one.
        _measureScheduled = false;
        measure();
    });
}

// Decides which day the floating label shows, how far the next day pushes it up and how much of
// the top it covers. It relies on finished row geometry, which is why setMessages() lays out the
// rows before scheduling it.
void QvoMessageTimeline::measure() {
    const QRect viewport = _view->viewport()->rect();
    std::optional<std::int64_t> candidate;
    const QModelIndex top = _view->indexAt(QPoint(viewport.width() / 2, 1));
    if (top.isValid()) {
        const auto id = _model->idAt(top.row());
        // dayOf leads from a message to the id of the first message of its day, the key used in
        // starts.
        if (const auto day = _model->days().dayOf.find(id); day != _model->days().dayOf.end()) {
            candidate = day->second;
        }
    }
    if (candidate && !_model->days().starts.contains(*candidate)) {
        candidate.reset();
    }
    if (candidate) {
        const QRect own = _view->visualRect(_model->index(_model->rowOf(*candidate)));
        // If the day's first row begins below the top edge, its own label is still fully in view
        // and no floating copy is needed. At the edge itself the floating one takes over.
        if (own.isValid() && own.top() > viewport.top() + 0.5) {
            candidate.reset();
        }
    }
    int offsetNow = 0;
    if (candidate) {
        for (const auto& [id, date] : _model->days().starts) {
            if (id == *candidate) {
                continue;
            }
            const QRect label = _view->visualRect(_model->index(_model->rowOf(id)));
            // Looks for the label of another day inside the strip the floating one occupies. If it
            // is 10 pixels below the top, the offset becomes 10 - kPillHeight: the floating label
            // slides up until its lower edge meets the incoming one.
            if (label.isValid() && label.top() >= viewport.top() && label.top() < viewport.top() + kPillHeight) {
                offsetNow = std::min(offsetNow, label.top() - viewport.top() - kPillHeight);
            }
        }
    }
    // The visible part of the floating label: the full kPillHeight at rest, 10 in the case of a
    // label 10 pixels below the top, and 0 without a candidate.
    const double covered = candidate ? std::clamp(offsetNow + kPillHeight, 0, kPillHeight) : 0;
    if (std::abs(covered - _covered) > 0.5) {
        _covered = covered;
        Q_EMIT coveredHeightChanged(covered);
    }
    // Makes the row of this day hide its own label and the previous one show it again. Row heights
    // stay the same, so this does not move the list.
    _model->setSticky(candidate);
    if (candidate) {
        _sticky->setText(QvoMessageDatePill::textFor(_model->days().starts.at(*candidate), _now(), _dates));
        _sticky->setGeometry(0, offsetNow, viewport.width(), kPillHeight);
        _sticky->show();
        // Text labels opened later are children of the same viewport and would lie above the
        // floating date without this.
        _sticky->raise();
    } else {
        _sticky->hide();
    }
    _stickyOffset = offsetNow;
}

} // namespace tlr
