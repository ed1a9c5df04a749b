/*
 * Builds a notification card from one alert, paints it, and turns clicks on it into signals; what
 * happens next is up to whoever listens. Title, preview and fallback are worked out from the held
 * alert at each call, so the labels store only a shortened copy that is cut again whenever the
 * card is resized. Position and fade share two values, the assigned place and the entrance
 * progress: setting either one recomputes where the card stands. The leading circle is painted at
 * once with a letter or an icon, and painted again when a picture is handed in later.
 */
#include "tellaro_app/workspace/messaging/qvo_desktop_toast.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_domain/text.h"

#include <QAccessible>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// A missing contact, a contact that is not an object, an absent member and a member of another
// type all give an empty string, so callers need only one isEmpty() test.
QString memberText(const std::optional<nlohmann::json>& contact, const char* member) {
    if (!contact || !contact->is_object()) {
        return {};
    }
    const auto found = contact->find(member);
    if (found == contact->end() || !found->is_string()) {
        return {};
    }
    return toQString(found->get_ref<const std::string&>());
}

} // namespace

// The alert is moved into _alert before the body runs, which matters because title() and preview()
// read it from the first lines on.
QvoDesktopToast::QvoDesktopToast(QvoDesktopAlert alert, QWidget* parent) : QFrame(parent), _alert(std::move(alert)) {
    setObjectName(QStringLiteral("qvo-desktop-toast"));
    setAttribute(Qt::WA_StyledBackground, false);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title());
    setAccessibleDescription(preview());
    const CorvelTheme& theme = currentTheme();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 8, 12);
    row->setSpacing(12);
    _leading = new QLabel(this);
    _leading->setObjectName(QStringLiteral("qvo-toast-avatar"));
    _leading->setFixedSize(kAvatarSize, kAvatarSize);
    // Labels let the mouse through, so a click on the picture or the texts reaches the card's own
    // mouseReleaseEvent().
    _leading->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(_leading, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("qvo-toast-title"));
    // Names and messages are shown as typed: with automatic detection, a text that looks like
    // markup would be rendered as rich text.
    _title->setTextFormat(Qt::PlainText);
    QFont titleFont = corvelFont(14, QFont::Bold);
    _title->setFont(titleFont);
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    // elide() overwrites the label's text with a cut version; the property keeps the whole one
    // readable.
    _title->setProperty("fullText", title());
    texts->addWidget(_title);
    _preview = new QLabel(this);
    _preview->setObjectName(QStringLiteral("qvo-toast-preview"));
    _preview->setTextFormat(Qt::PlainText);
    _preview->setFont(corvelFont(13));
    _preview->setAttribute(Qt::WA_TransparentForMouseEvents);
    _preview->setProperty("fullText", preview());
    _preview->setStyleSheet(QStringLiteral("color:%1;").arg(theme.onSurfaceVariant.name()));
    // A notification may take two lines; a chat preview keeps to one.
    _preview->setWordWrap(!_alert.message);
    _preview->setVisible(!preview().isEmpty());
    texts->addWidget(_preview);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    _close = new QToolButton(this);
    _close->setObjectName(QStringLiteral("qvo-toast-close"));
    _close->setAutoRaise(true);
    _close->setIcon(appIcon(AppIcon::close, theme.onSurfaceVariant, 14));
    _close->setIconSize(QSize(14, 14));
    _close->setToolTip(t("Fermer"));
    _close->setAccessibleName(t("Fermer"));
    connect(_close, &QToolButton::clicked, this, [this] { Q_EMIT closeRequested(); });
    row->addWidget(_close, 0, Qt::AlignTop);

    // The entrance fades the whole card in.
    _opacity = new QGraphicsOpacityEffect(this);
    // Full opacity is the resting state, so a card shown without startEntrance() is still visible.
    _opacity->setOpacity(1.0);
    setGraphicsEffect(_opacity);
    // Both calls write into the labels created above, so they have to stay after them.
    paintLeading();
    elide();
    // Announced as it appears, like a live region.
    QAccessibleEvent shown(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&shown);
}

// Trims the ends and turns each run of white space, line breaks included, into one space:
// "Bonjour\n  Ana" becomes "Bonjour Ana".
QString QvoDesktopToast::_line(const QString& text) {
    return text.simplified();
}

QString QvoDesktopToast::name() const {
    return _line(memberText(_alert.contact, "name"));
}

QString QvoDesktopToast::title() const {
    if (_alert.message) {
        const QString who = name();
        return who.isEmpty() ? t("Nouveau message reçu") : who;
    }
    return t("Notifications");
}

// Only a preview whose type is set and is not "text" goes through the translation table. Words
// typed by a person, and alerts without a contact, keep their own text.
QString QvoDesktopToast::preview() const {
    QString text = _alert.text;
    const QString type = memberText(_alert.contact, "preview_type");
    if (!type.isEmpty() && type != QStringLiteral("text")) {
        // The preview of an attachment is its French label.
        text = AppStrings::text(text);
    }
    return _line(text);
}

// An empty name is caught here and gets the chat icon, so paintLeading() asks for letter() only
// when there is one.
QvoDesktopToast::Fallback QvoDesktopToast::fallback() const {
    if (!_alert.message) {
        return Fallback::notificationsIcon;
    }
    if (name().isEmpty() || memberText(_alert.contact, "kind") == QStringLiteral("platform")) {
        return Fallback::chatIcon;
    }
    return Fallback::letter;
}

QString QvoDesktopToast::letter() const {
    const QString who = name();
    if (who.isEmpty()) {
        return {};
    }
    // Cutting at a grapheme boundary keeps a base letter with its combining accent, or a
    // multi-part emoji, in one piece. If no boundary is found the result is negative, and one code
    // unit is taken instead.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, who);
    const qsizetype end = graphemes.toNextBoundary();
    return who.left(end > 0 ? end : 1).toUpper();
}

QImage QvoDesktopToast::avatarPicture(const QByteArray& bytes) {
    QImage image;
    if (!image.loadFromData(bytes) || image.isNull()) {
        return {};
    }
    // The picture is scaled until it covers the square, then its middle is cut out. If kAvatarSize
    // were 40, a 200x100 picture would become 80x40 and the crop would start at x = 20.
    const QImage covered =
        image.scaled(kAvatarSize, kAvatarSize, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QRect crop((covered.width() - kAvatarSize) / 2, (covered.height() - kAvatarSize) / 2, kAvatarSize,
                     kAvatarSize);
    return covered.copy(crop);
}

// A null picture leaves the current display as it is, so the result of a failed avatarPicture()
// can be passed straight in.
void QvoDesktopToast::setAvatar(const QImage& picture) {
    if (picture.isNull()) {
        return;
    }
    _avatar = QPixmap::fromImage(picture);
    paintLeading();
}

void QvoDesktopToast::paintLeading() {
    const CorvelTheme& theme = currentTheme();
    QPixmap circle(kAvatarSize, kAvatarSize);
    circle.fill(Qt::transparent);
    QPainter p(&circle);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, kAvatarSize, kAvatarSize));
    p.setClipPath(clip);
    if (!_avatar.isNull()) {
        // Drawn without scaling: the picture is expected at kAvatarSize already, as
        // avatarPicture() returns it.
        p.drawPixmap(0, 0, _avatar);
    } else {
        p.fillPath(clip, theme.primary.lighter(185));
        switch (fallback()) {
        case Fallback::letter: {
            p.setPen(theme.primary);
            p.setFont(corvelFont(18, QFont::Bold));
            p.drawText(QRect(0, 0, kAvatarSize, kAvatarSize), Qt::AlignCenter, letter());
            break;
        }
        case Fallback::chatIcon:
        case Fallback::notificationsIcon: {
            const AppIcon icon = fallback() == Fallback::chatIcon ? AppIcon::message : AppIcon::bell;
            const QPixmap glyph = appIcon(icon, theme.primary, 22).pixmap(22, 22);
            p.drawPixmap((kAvatarSize - 22) / 2, (kAvatarSize - 22) / 2, glyph);
            break;
        }
        }
    }
    // The painter must let go of the pixmap before the label takes its copy.
    p.end();
    _leading->setPixmap(circle);
    // Tells from outside what is shown: -1 for a picture, otherwise the number of the fallback in
    // use.
    _leading->setProperty("fallback", _avatar.isNull() ? static_cast<int>(fallback()) : -1);
}

// At 0 the card is transparent and 12 pixels right of its place, at 0.5 it is 6 pixels off, at 1
// it has arrived. Before placeAt() gives a valid place, only the opacity changes.
void QvoDesktopToast::setEntrance(double value) {
    _entrance = std::clamp(value, 0.0, 1.0);
    if (_opacity != nullptr) {
        _opacity->setOpacity(_entrance);
    }
    if (_place.isValid()) {
        // Computed from _place and not from the current position, so repeated calls do not add up.
        move(_place.topLeft() + QPoint(static_cast<int>((1.0 - _entrance) * 12.0), 0));
    }
}

void QvoDesktopToast::startEntrance() {
    // Applied before the animation starts, so the card cannot flash at full opacity first.
    setEntrance(0.0);
    auto* animation = new QPropertyAnimation(this, "entrance", this);
    animation->setObjectName(QStringLiteral("qvo-toast-entrance"));
    animation->setDuration(180);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The last line applies the current progress again, so a card moved in the middle of its entrance
// keeps its offset relative to the new place.
void QvoDesktopToast::placeAt(const QRect& place) {
    _place = place;
    resize(place.size());
    setEntrance(_entrance);
}

void QvoDesktopToast::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elide();
}

void QvoDesktopToast::elide() {
    const int titleWidth = std::max(0, _title->width());
    // The cut starts from the full title each time; starting from the label's text would never
    // bring words back when the card widens.
    _title->setText(_title->fontMetrics().elidedText(title(), Qt::ElideRight, titleWidth));
    const int previewWidth = std::max(0, _preview->width());
    // A chat preview keeps to one line; a notification to two (the second cut with an ellipsis).
    const int lines = _alert.message ? 1 : 2;
    // The budget for two lines is their joined width less 8 pixels: at a width of 300, a
    // notification gets 592 and a chat preview 300.
    _preview->setText(
        _preview->fontMetrics().elidedText(preview(), Qt::ElideRight, previewWidth * lines - 8 * (lines - 1)));
}

void QvoDesktopToast::mouseReleaseEvent(QMouseEvent* event) {
    // The release must fall inside the card, so pressing and then dragging off it cancels the
    // click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT openRequested();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void QvoDesktopToast::paintEvent(QPaintEvent*) {
    const CorvelTheme& theme = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel outline on pixel centres, which keeps it sharp
    // and inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A raised card: a soft shade below, the surface, a thin outline.
    for (int i = 3; i >= 1; --i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 10 * i));
        p.drawRoundedRect(card.adjusted(0, i, 0, i), 16, 16);
    }
    // Painted after the shades, so it covers them wherever they lie under the card.
    p.setBrush(theme.surface);
    p.setPen(QPen(theme.outlineVariant, 1));
    p.drawRoundedRect(card, 16, 16);
}

} // namespace tlr
