#pragma once

#include "tlr_workspace/qvo_message_hub.h"

#include <QByteArray>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;

namespace tlr {

// One desktop toast: the avatar or its fallback, the title on one line, the preview and a close button. A
// click anywhere else on the card opens what it announces. Server and contact texts are shown as plain text.
class QvoDesktopToast : public QFrame {
    Q_OBJECT
    Q_PROPERTY(double entrance READ entrance WRITE setEntrance)

public:
    static constexpr int kAvatarSize = 44;

    // What the leading circle shows until (or unless) the avatar's bytes arrive.
    enum class Fallback { notificationsIcon, chatIcon, letter };

    QvoDesktopToast(QvoDesktopAlert alert, QWidget* parent = nullptr);

    const QvoDesktopAlert& alert() const { return _alert; }
    // Every run of white space made one space, the ends trimmed.
    static QString _line(const QString& text);
    QString title() const;
    QString preview() const;
    Fallback fallback() const;
    // The first character of the name in upper case (for the letter fallback).
    QString letter() const;
    bool hasAvatar() const { return !_avatar.isNull(); }
    // The contact's picture: it fills the circle, cropped to cover it. Bytes that do not decode keep the fallback.
    // The avatar's bytes decoded and cropped to the card's circle (a null picture when they do not decode);
    // thread-safe, so the decoding runs on a worker.
    static QImage avatarPicture(const QByteArray& bytes);
    void setAvatar(const QImage& picture);

    // 0 → 1 during the entrance: the card fades in while it slides 12 px from the right into place.
    double entrance() const { return _entrance; }
    void setEntrance(double value);
    void startEntrance();
    // The place the layer gives the card; the entrance offsets it from there.
    void placeAt(const QRect& place);

Q_SIGNALS:
    void closeRequested();
    void openRequested();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString name() const;
    void paintLeading();
    void elide();

    QvoDesktopAlert _alert;
    QPixmap _avatar;
    QLabel* _leading = nullptr;
    QLabel* _title = nullptr;
    QLabel* _preview = nullptr;
    QToolButton* _close = nullptr;
    double _entrance = 1.0;
    QRect _place;
    QGraphicsOpacityEffect* _opacity = nullptr;
};

} // namespace tlr
