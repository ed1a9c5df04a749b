#pragma once

#include "tellaro_app/base/page_seams.h"
#include "tlr_workspace/qvo_message_dates.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimeZone>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

class QPushButton;

namespace tlr {

class QvoMessageAudio;
class QvoMessageMediaStore;

// The day label: "Aujourd’hui", "Hier" or the medium date. It lets clicks through to the list below.
class QvoMessageDatePill : public QLabel {
    Q_OBJECT

public:
    QvoMessageDatePill(QWidget* parent = nullptr);
    static QString textFor(const QDateTime& date, const QDateTime& now, const DateFormatter& dates);
};

// The kept messages of one conversation, oldest first. Changes arrive as row ranges (removed, inserted,
// changed) so that the view keeps its scroll position and the rows their state.
class QvoMessageListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { keyRole = Qt::UserRole + 1, idRole, messageRole, startsDayRole };

    explicit QvoMessageListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Goes from the rows held to `messages` (ascending "id") by removals, insertions and changes.
    void setMessages(const std::vector<nlohmann::json>& messages, const QvoMessageDays& days);
    const std::vector<nlohmann::json>& messages() const { return _messages; }
    const QvoMessageDays& days() const { return _days; }
    int rowOf(std::int64_t id) const;
    std::int64_t idAt(int row) const;
    // Raised each time the row's message is put in or changed: what was measured for an older version is stale.
    std::uint64_t versionAt(int row) const;
    // Repaints the row of a message whose media state changed.
    void touch(std::int64_t id);

    // The row keys start with this (the conversation's chat key).
    void setThreadKey(const QString& key) { _threadKey = key; }
    // The day whose label floats above the list: its own row draws no label.
    void setSticky(std::optional<std::int64_t> id);
    std::optional<std::int64_t> sticky() const { return _sticky; }

private:
    QString _threadKey;
    std::vector<nlohmann::json> _messages;
    std::vector<std::uint64_t> _versions;
    std::uint64_t _serial = 0;
    QvoMessageDays _days;
    std::optional<std::int64_t> _sticky;
};

// Paints a row: the day label band, the bubble (own messages at the end side) and its footer.
class QvoMessageBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    QvoMessageBubbleDelegate(const QTimeZone& zone, std::function<QDateTime()> now, DateFormatter dates,
                             QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // "HH:mm" of the message's "created_at" in local time, "--:--" when it does not read as a date.
    static QString timeText(const nlohmann::json& message, const QTimeZone& zone);
    // The bubble's rectangle inside a row's rectangle.
    QRect bubbleRect(const QRect& row, const QModelIndex& index, Qt::LayoutDirection direction) const;
    void setCanDelete(bool canDelete) { _canDelete = canDelete; }
    // The delete buttons are enabled only while the conversation may send.
    void setCanSend(bool canSend) { _canSend = canSend; }
    bool canDelete() const { return _canDelete; }
    bool canSend() const { return _canSend; }
    // Where the media rows and the voice player's state are read; without them media shows a placeholder.
    void setMedia(QvoMessageMediaStore* media, QvoMessageAudio* audio, QString chatKey);

    // What lies under a point of a row.
    enum class Hit { none, image, reload, play, slider, remove, text };
    struct HitResult {
        Hit hit = Hit::none;
        // For the slider: the position under the point, in milliseconds.
        std::int64_t positionMs = 0;
    };
    HitResult hitTest(const QRect& row, const QModelIndex& index, const QPoint& point,
                      Qt::LayoutDirection direction) const;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The text of a bubble is selectable: over it the timeline opens a read-only label in its place, which
    // the painted text then leaves to it.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    // The rectangle the text of a bubble takes inside a row's rectangle (empty without text).
    QRect textRect(const QRect& row, const QModelIndex& index, Qt::LayoutDirection direction) const;
    void setSelectableId(std::optional<std::int64_t> id) { _selectable = id; }

private:
    struct Layout {
        QString product;
        QString text;
        bool media = false;
        QSize mediaBox;
        QSize bubble;
    };
    // The parts of a bubble, in the row's coordinates.
    struct Parts {
        QRect bubble;
        QRect media;
        QRect reload;
        QRect play;
        QRect slider;
        QRect times;
        QRect text;
        QRect footer;
        QRect remove;
    };
    struct CachedLayout {
        std::uint64_t version = 0;
        int width = 0;
        Layout layout;
    };
    static const nlohmann::json& messageOf(const QModelIndex& index);
    Layout layoutOf(const QModelIndex& index, int rowWidth) const;
    Layout measure(const nlohmann::json& message, int rowWidth) const;
    Parts partsOf(const QRect& row, const QModelIndex& index, Qt::LayoutDirection direction) const;
    void paintImage(QPainter* painter, const Parts& parts, std::int64_t id) const;
    void paintVoice(QPainter* painter, const Parts& parts, const nlohmann::json& message) const;
    // The voice row's state: current message or not, loading, playing, position and duration.
    struct Voice {
        bool current = false;
        bool loading = false;
        bool playing = false;
        std::int64_t position = 0;
        std::int64_t duration = 0;
    };
    Voice voiceOf(const nlohmann::json& message) const;

    QTimeZone _zone;
    std::function<QDateTime()> _now;
    DateFormatter _dates;
    bool _canDelete = false;
    bool _canSend = false;
    QPointer<QvoMessageMediaStore> _media;
    QPointer<QvoMessageAudio> _audio;
    QString _chatKey;
    std::optional<std::int64_t> _selectable;
    mutable std::unordered_map<std::int64_t, CachedLayout> _layouts;
};

// The message list of one conversation: virtualised rows, newest at the bottom, "Messages précédents" on top
// while older messages exist, and the floating day label over the top edge.
class QvoMessageTimeline : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPillHeight = 44;

    QvoMessageTimeline(const QString& threadKey, const QTimeZone& zone, std::function<QDateTime()> now,
                       DateFormatter dates, QWidget* parent = nullptr);
    ~QvoMessageTimeline() override;

    // New messages, with how the view should move: `older` keeps the rows in view as older ones go in above;
    // otherwise the list stays at the newest when it was there, and keeps its place when scrolled up.
    void setMessages(const std::vector<nlohmann::json>& messages, bool older);
    void setHasMore(bool hasMore, bool loadingOlder);
    void setCanDelete(bool canDelete);
    void setCanSend(bool canSend);
    void setMedia(QvoMessageMediaStore* media, QvoMessageAudio* audio, QString chatKey);
    // Acts as a click at that point of the list's viewport (the list's own clicks come here too).
    void clickAt(const QPoint& viewportPoint);

    QListView* view() const { return _view; }
    QvoMessageListModel* model() const { return _model; }
    QvoMessageBubbleDelegate* delegate() const { return _delegate; }
    // Distance from the newest end in pixels.
    int offset() const;
    void scrollToNewest();
    // The bubble of a message in window coordinates, when its row is laid out.
    std::optional<QRect> bubbleRect(std::int64_t id) const;
    // The list's visible area in window coordinates.
    QRect viewportRect() const;
    double coveredHeight() const { return _covered; }
    QWidget* stickyPill() const { return _sticky; }
    // Measures the floating label now (otherwise after each scroll and layout).
    void measure();
    // The selectable text of the bubble shown over its painted text, if one is open.
    QLabel* selectableText() const;

Q_SIGNALS:
    void loadOlderRequested();
    void coveredHeightChanged(double height);
    void scrolled();
    void imageTapped(qint64 messageId);
    void reloadTapped(qint64 messageId);
    void playTapped(qint64 messageId);
    void seekRequested(qint64 messageId, qint64 positionMs);
    void deleteTapped(qint64 messageId);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleMeasure();
    void openSelectable(const QModelIndex& index);
    void closeSelectable();

    QListView* _view = nullptr;
    QvoMessageListModel* _model = nullptr;
    QvoMessageBubbleDelegate* _delegate = nullptr;
    QPushButton* _older = nullptr;
    QvoMessageDatePill* _sticky = nullptr;
    std::function<QDateTime()> _now;
    DateFormatter _dates;
    QTimeZone _zone;
    double _covered = 0;
    int _stickyOffset = 0;
    bool _measureScheduled = false;
    std::optional<std::int64_t> _selectable;
    // A press that opened the selectable text: its drag goes on in that text.
    QPointer<QLabel> _dragInto;
};

} // namespace tlr
