#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_prompts.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

class QvoMessageAudio;
class QvoMessageHub;

// The dialogs of the messaging screen: confirmations, the file dialog and the picture viewer. The app shows
// real ones; tests answer them. Each resumes its caller on a later turn of the event loop.
class QvoChatDialogs {
public:
    virtual ~QvoChatDialogs() = default;
    // True only for `accept`; closing the dialog answers false.
    virtual QCoro::Task<bool> confirm(QvoConfirmation confirmation) = 0;
    virtual QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup group, bool multiple) = 0;
    // Shows a received picture fitted to a dialog, zoomable and movable ("Image indisponible." when the bytes
    // do not decode). Returns at once.
    virtual void showImage(QByteArray bytes, QWidget* parent) = 0;
};

// On screen: the workspace's message boxes and file dialog, and a modeless picture viewer.
class QvoWidgetChatDialogs final : public QvoChatDialogs {
public:
    explicit QvoWidgetChatDialogs(QWidget* context);
    QCoro::Task<bool> confirm(QvoConfirmation confirmation) override;
    QCoro::Task<std::vector<QvoPickedFile>> openFiles(QvoFileGroup group, bool multiple) override;
    void showImage(QByteArray bytes, QWidget* parent) override;

private:
    std::shared_ptr<QvoPrompts> _prompts;
};

// The picture viewer: the picture fitted to the dialog with 24 px around it, zoomed with the wheel, moved by
// dragging, and a close button at the top end corner. The bytes are decoded on a worker thread; until then
// the dialog shows nothing but its close button.
class QvoImageZoomDialog : public QWidget {
    Q_OBJECT

public:
    QvoImageZoomDialog(const QByteArray& bytes, QWidget* parent = nullptr);
    bool decoding() const { return _decoding; }
    bool decoded() const { return !_picture.isNull(); }
    double zoom() const { return _zoom; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QCoro::Task<> decodeTask(QByteArray bytes);

    QImage _picture;
    bool _decoding = true;
    double _zoom = 1.0;
    QPointF _offset;
    QPointF _dragFrom;
    Lifetime _lifetime;
};

// The image part of the messages of one conversation, as row state beside the list model: per message a load
// counter, the hub's session stamp at the last load, the problem-reported flag and the decoded picture. A row
// loads the first time it is painted; nothing here is a widget.
//
// Memory stays bounded however long the conversation is scrolled: the bytes are dropped once decoded (the hub
// keeps its own bounded copy, and the viewer asks it again), pictures are decoded on a worker thread, and past
// the picture budget the pictures painted longest ago go back to idle, to load again when painted next.
class QvoMessageMediaStore : public QObject {
    Q_OBJECT

public:
    enum class State { idle, loading, failed, loaded, unreadable };
    struct Row {
        std::int64_t loads = 0;
        std::int64_t stamp = -1;
        bool problemReported = false;
        State state = State::idle;
        QImage picture;
        QString error;
        // When the row was last painted (the store's own counter).
        std::uint64_t used = 0;
    };
    static constexpr int kImageWidth = 300;
    static constexpr int kImageHeight = 228;
    static constexpr int kPictureHeight = 220;
    // Pictures are decoded to fit at most this many pixels on each side.
    static constexpr int kDecodeWidth = 800;
    // The decoded pictures one conversation keeps at most (the most recently painted are always kept).
    static constexpr std::int64_t kPictureBudget = 48LL * 1024 * 1024;
    static constexpr std::size_t kAlwaysKept = 8;

    QvoMessageMediaStore(QvoMessageHub& hub, std::string area, std::string kind, std::int64_t peer,
                         QObject* parent = nullptr);

    const std::string& area() const { return _area; }
    const std::string& kind() const { return _kind; }
    std::int64_t peer() const { return _peer; }
    // The row of an image message, loading it on first use.
    const Row& image(std::int64_t messageId);
    const Row* find(std::int64_t messageId) const;
    // "Recharger l’image": discards the stored copy with the stamp noted at the last load, then loads again.
    void reload(std::int64_t messageId);
    // Forgets the rows of messages no longer listed.
    void keepOnly(const std::vector<nlohmann::json>& messages);
    std::size_t size() const { return _rows.size(); }
    // The bytes of the decoded pictures held.
    std::int64_t pictureBytes() const;
    void setPictureBudget(std::int64_t bytes) { _budget = bytes; }

    // The picture of bytes decoded at most `maxWidth` wide; null when they do not decode.
    static QImage decode(const QByteArray& bytes, int maxWidth);
    // The picture of bytes decoded to fit `maxSide` × `maxSide`; null when they do not decode.
    static QImage decodeFitted(const QByteArray& bytes, int maxSide);

Q_SIGNALS:
    void rowChanged(qint64 messageId);

protected:
    // Where a row's bytes come from: the hub (its memory, the sealed cache, then the server).
    virtual QCoro::Task<QByteArray> fetch(std::int64_t messageId);

private:
    void load(std::int64_t messageId);
    QCoro::Task<> loadTask(std::int64_t messageId, std::int64_t loads);
    QCoro::Task<> reloadTask(std::int64_t messageId);
    // Sends the pictures painted longest ago back to idle until the rest fits the budget.
    void trim();

    QPointer<QvoMessageHub> _hub;
    std::string _area;
    std::string _kind;
    std::int64_t _peer;
    std::map<std::int64_t, Row> _rows;
    std::uint64_t _clock = 0;
    std::int64_t _budget = kPictureBudget;
    Lifetime _lifetime;
};

// The round picture of a contact, 40 px across: the photo clipped to a circle, or the fallback (a support
// icon for the platform, else the name's first character upper-cased, "?" without a name). Bytes that do not
// decode are discarded once with the stamp noted when they were asked for.
class _ContactAvatar : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSize = 40;

    _ContactAvatar(QvoMessageHub& hub, nlohmann::json contact, QWidget* parent = nullptr);
    // A new description: asks again unless the same contact and avatar revision.
    void setContact(const nlohmann::json& contact);
    const nlohmann::json& contact() const { return _contact; }
    bool hasPicture() const { return !_picture.isNull(); }
    std::int64_t revision() const { return _revision; }
    std::int64_t loadedGeneration() const { return _loadedGeneration; }
    std::int64_t asks() const { return _asks; }

    // The fallback letters of a contact ("" for the platform, which shows an icon).
    static QString fallbackText(const nlohmann::json& contact);

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ask();
    QCoro::Task<> askTask(std::int64_t serial);

    QPointer<QvoMessageHub> _hub;
    nlohmann::json _contact;
    QImage _picture;
    std::int64_t _revision = 0;
    std::int64_t _loadedGeneration = -1;
    std::int64_t _serial = 0;
    std::int64_t _asks = 0;
    bool _problemReported = false;
    Lifetime _lifetime;
};

// "m:ss" of whole milliseconds.
QString qvoVoiceClock(std::int64_t millis);
// "0:09 / 1:15": the position and duration of a voice row.
QString qvoVoiceTimes(std::int64_t positionMs, std::int64_t durationMs);

} // namespace tlr
