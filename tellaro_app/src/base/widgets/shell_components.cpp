/*
 * Supplies small shared widgets (brand, error notice, network badge, empty state, progress ring)
 * and the helpers that format amounts, align text, size lists and order keyboard focus. The
 * widgets build their children once in the constructor and take their colours from the theme or
 * from fixed constants at that moment. Text is shown as plain text, so markup inside a message or
 * a name appears literally. The free functions keep no state, except that keepListRoomInPage
 * leaves behind an object that lives as long as the list.
 */
#include "tellaro_app/base/widgets/shell_components.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/quantity.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Writes the alpha out for style sheets, since QColor::name() gives just the RGB part: an alpha of
// 0.08 becomes "0.080".
QString rgba(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

} // namespace

// ---- Brand ----

Brand::Brand(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("brand"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("brand-image"));
    image->setFixedSize(42, 42);
    QPixmap pixmap(QStringLiteral(":/assets/branding/tellaro-desktop.png"));
    if (!pixmap.isNull()) {
        const qreal ratio = devicePixelRatioF();
        // Scaled to device pixels and then tagged with the ratio, so the image stays sharp: at a
        // ratio of 1.5 it is fitted into 63 by 63 pixels and shown in 42 by 42.
        pixmap = pixmap.scaled(QSize(42, 42) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        pixmap.setDevicePixelRatio(ratio);
        image->setPixmap(pixmap);
    }
    image->setAccessibleName(t("Tellaro Desktop"));
    image->setToolTip(t("Tellaro Desktop"));
    row->addWidget(image);

    auto* words = new QVBoxLayout;
    words->setSpacing(0);
    auto* name = plainLabel(t("Tellaro"), this);
    name->setObjectName(QStringLiteral("brand-name"));
    name->setFont(corvelFont(19, QFont::ExtraBold));
    auto* desktop = plainLabel(t("DESKTOP"), this);
    desktop->setObjectName(QStringLiteral("brand-desktop"));
    QFont small = corvelFont(10, QFont::Normal);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    desktop->setFont(small);
    QPalette muted = desktop->palette();
    muted.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    desktop->setPalette(muted);
    words->addWidget(name);
    words->addWidget(desktop);
    row->addLayout(words);
    row->addStretch(1);
}

// ---- ErrorNotice ----

ErrorNotice::ErrorNotice(const QString& message, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("error-notice"));
    // The selectors name this frame, so the background and rounded corners do not spread to the
    // label inside it.
    setStyleSheet(QStringLiteral("QFrame#error-notice { background: %1; border-radius: 10px; }"
                                 "QFrame#error-notice QLabel { color: %2; background: transparent; }")
                      .arg(QColor::fromRgba(fillColor).name(), QColor::fromRgba(textColor).name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    _label = plainLabel(QString(), this);
    _label->setObjectName(QStringLiteral("error-notice-text"));
    _label->setWordWrap(true);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_label);
    setMessage(message);
}

void ErrorNotice::setMessage(const QString& message) {
    _label->setText(t(message));
}

// Returns the text as displayed, that is after t(), not the message that was passed in.
QString ErrorNotice::text() const {
    return _label->text();
}

// ---- NetworkBadge ----

NetworkBadge::NetworkBadge(bool connected, bool locked, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("network-badge"));
    AppIcon icon = AppIcon::wifiOff;
    // Locked outranks connected: a till that is both shows the padlock and the locked text.
    if (locked) {
        icon = AppIcon::padlock;
        _stateText = QString::fromUtf8(TLR_TR("Caisse bloquée"));
        _color = QColor::fromRgba(lockedColor);
    } else if (connected) {
        icon = AppIcon::localNetwork;
        _stateText = QString::fromUtf8(TLR_TR("Serveur local connecté"));
        _color = currentTheme().primary;
    } else {
        _stateText = QString::fromUtf8(TLR_TR("Caisse autonome"));
        _color = QColor::fromRgba(autonomousColor);
    }
    QColor fill = _color;
    fill.setAlphaF(0.08f);
    setStyleSheet(QStringLiteral("QFrame#network-badge { background: %1; border-radius: 20px; }"
                                 "QFrame#network-badge QLabel { color: %2; background: transparent; }")
                      .arg(rgba(fill), _color.name()));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(6);
    auto* iconLabel = new QLabel(this);
    iconLabel->setPixmap(appIcon(icon, _color, 16).pixmap(16, 16));
    row->addWidget(iconLabel);
    // _stateText keeps the source wording; t() is applied just for the label.
    auto* text = plainLabel(t(_stateText), this);
    text->setObjectName(QStringLiteral("network-badge-text"));
    text->setFont(corvelFont(12, QFont::DemiBold));
    row->addWidget(text);
}

// ---- EmptyState ----

EmptyState::EmptyState(AppIcon icon, const QString& title, const QString& message, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("empty-state"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The scroll area keeps a long message reachable when the widget is low; the stretches above
    // and below the content centre it when there is height to spare.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    column->addStretch(1);
    auto* iconLabel = new QLabel(body);
    iconLabel->setAlignment(Qt::AlignCenter);
    iconLabel->setPixmap(appIcon(icon, QColor::fromRgba(iconColor), 40).pixmap(40, 40));
    column->addWidget(iconLabel);
    column->addSpacing(14);
    auto* titleLabel = plainLabel(t(title), body);
    titleLabel->setObjectName(QStringLiteral("empty-state-title"));
    titleLabel->setFont(corvelFont(16, QFont::DemiBold));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    column->addWidget(titleLabel);
    column->addSpacing(8);
    auto* messageLabel = plainLabel(t(message), body);
    messageLabel->setObjectName(QStringLiteral("empty-state-message"));
    messageLabel->setFont(corvelFont(12));
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    QPalette muted = messageLabel->palette();
    muted.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    messageLabel->setPalette(muted);
    column->addWidget(messageLabel);
    column->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);
}

// ---- Formatting ----

namespace {

// Puts a space wherever a multiple of three digits remains: in "1234567" it falls after the 1 (six
// left) and after the 4 (three left), giving "1 234 567".
QString groupedDigits(const QString& digits) {
    QString grouped;
    grouped.reserve(digits.size() + digits.size() / 3 + 1);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        grouped += digits[i];
        const qsizetype remaining = digits.size() - 1 - i;
        if (remaining > 0 && remaining % 3 == 0) {
            grouped += QLatin1Char(' ');
        }
    }
    return grouped;
}

} // namespace

namespace {

// Keeps a list's minimum height at four fifths of the page's visible height, but not below _least.
// With a least of 200, a viewport of 500 gives 400, and one of 200 gives 200 rather than 160. It
// is a child of the list and is deleted with it, while the event filter sits on the viewport.
class ListRoom final : public QObject {
public:
    ListRoom(QWidget* list, QWidget* viewport, int least) : QObject(list), _list(list), _least(least) {
        viewport->installEventFilter(this);
        apply(viewport->height());
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            apply(static_cast<QWidget*>(watched)->height());
        }
        // Never consumes the event: the viewport still has to handle its own resize.
        return false;
    }

private:
    void apply(int visible) {
        const int room = std::max(_least, visible * 4 / 5);
        // Setting the height just when it differs avoids needless layout passes. _list is a
        // QPointer because the list deletes its children late in its own destruction, when the
        // pointer has already been cleared.
        if (_list && _list->minimumHeight() != room) {
            _list->setMinimumHeight(room);
        }
    }

    QPointer<QWidget> _list;
    int _least;
};

} // namespace

void keepListRoomInPage(QWidget* list, QAbstractScrollArea* page, int least) {
    if (list == nullptr || page == nullptr) {
        return;
    }
    new ListRoom(list, page->viewport(), least);
}

// Does no parsing or rounding: the amount is shown as the string it came in. An empty amount gives
// an empty result even when a currency is present.
QString amountAsReceived(const QString& amount, const QString& currency) {
    if (amount.isEmpty()) {
        return QString();
    }
    return AppStrings::ltr(currency.isEmpty() ? amount : amount + QLatin1Char(' ') + currency);
}

QString dotted(const QStringList& parts) {
    QStringList shown;
    for (const QString& part : parts) {
        // Trimming serves the test alone; a part that is kept retains its own spaces. "A", " " and
        // "B" give "A · B".
        if (!part.trimmed().isEmpty()) {
            shown << part;
        }
    }
    return shown.join(QStringLiteral(" · "));
}

// A missing amount is shown as 0 FCFA. The sign is split off before grouping so that it is not
// counted as a digit: -1500 becomes "-1 500 FCFA".
QString fcfa(std::optional<std::int64_t> amount) {
    const std::int64_t value = amount.value_or(0);
    // The magnitude as unsigned: the most negative 64-bit value has no positive counterpart.
    const bool negative = value < 0;
    // Unsigned subtraction wraps by definition, so the magnitude is right even for the smallest
    // 64-bit value, where a plain negation would overflow.
    const std::uint64_t magnitude =
        negative ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const QString grouped = groupedDigits(QString::number(static_cast<qulonglong>(magnitude)));
    QString text = (negative ? QStringLiteral("-") : QString()) + grouped + QStringLiteral(" FCFA");
    return AppStrings::ltr(text);
}

QString quantityLabel(std::int64_t milli) {
    // Zero is answered here because the range given to checkedInt below starts at 1.
    if (milli == 0) {
        return QStringLiteral("0");
    }
    const std::int64_t checked = checkedInt(nlohmann::json(milli), "quantity", 1, 9'000'000'000);
    return QString::fromStdString(Quantity::text(checked));
}

QLabel* plainTextLabel(const QString& text, QWidget* parent, int pixelSize, QFont::Weight weight) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(corvelFont(pixelSize, weight));
    return label;
}

// Qt tooltips switch to rich text when the content looks like markup. Such text is escaped first,
// so a name containing "<b>" is shown with its brackets; other text passes through unchanged.
QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

Qt::Alignment startEdge() {
    // AlignAbsolute stops Qt from mirroring the side a second time in a right-to-left layout.
    return Qt::AlignAbsolute | (QGuiApplication::layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
}

QString backArrow() {
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("→") : QStringLiteral("←");
}

ProgressRing::ProgressRing(int diameter, int stroke, QWidget* parent) : QWidget(parent), _stroke(stroke) {
    setFixedSize(diameter, diameter);
    _timer = new QTimer(this);
    _timer->setInterval(33);
    connect(_timer, &QTimer::timeout, this, [this] {
        // Twelve degrees every 33 ms makes a full turn in 30 ticks, about one second.
        _angle = (_angle + 12) % 360;
        update();
    });
}

// The timer runs just between show and hide, so a hidden ring causes no wake-ups.
void ProgressRing::showEvent(QShowEvent*) {
    _timer->start();
}

void ProgressRing::hideEvent(QHideEvent*) {
    _timer->stop();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(currentTheme().primary, _stroke, Qt::SolidLine, Qt::RoundCap));
    // The pen is centred on the arc's line, so half the stroke falls outside it; the inset keeps
    // the round caps within the widget.
    const qreal inset = _stroke + 1;
    // Angles are in sixteenths of a degree and positive is counter-clockwise, so the negated start
    // turns the ring clockwise. The arc spans 270 degrees and leaves a quarter open.
    p.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -_angle * 16, 270 * 16);
}

// Makes the Tab key visit the blocks in the order given, keeping the existing order inside each
// block. Stops are first collected by walking the window's focus chain and are then linked
// pairwise; the two phases stay apart because setTabOrder changes the chain being walked. The
// blocks are expected to share one window, as a single chain is walked.
void orderTabStops(const std::vector<QWidget*>& blocks) {
    QHash<const QWidget*, std::size_t> blockOf;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Null blocks are skipped, and a block listed twice keeps its first position.
        if (blocks[i] != nullptr && !blockOf.contains(blocks[i])) {
            blockOf.insert(blocks[i], i);
        }
    }
    if (blockOf.isEmpty()) {
        return;
    }
    QWidget* top = blockOf.begin().key()->window();
    std::vector<std::vector<QWidget*>> stops(blocks.size());
    QWidget* widget = top;
    do {
        // A widget with a focus proxy passes its focus on, so it is left out as a stop of its own.
        if (widget != top && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
            widget->focusProxy() == nullptr) {
            for (const QWidget* holder = widget; holder != nullptr && !holder->isWindow();
                 holder = holder->parentWidget()) {
                // Climbs from the widget itself upwards, so with nested blocks the innermost one
                // claims the stop.
                if (const auto found = blockOf.constFind(holder); found != blockOf.constEnd()) {
                    stops[*found].push_back(widget);
                    break;
                }
            }
        }
        widget = widget->nextInFocusChain();
    } while (widget != nullptr && widget != top);
    QWidget* previous = nullptr;
    for (const auto& group : stops) {
        for (QWidget* stop : group) {
            if (previous != nullptr) {
                QWidget::setTabOrder(previous, stop);
            }
            previous = stop;
        }
    }
}

// Needs an object name, because the style rule selects by it and so leaves the children without a
// border. WA_StyledBackground lets a plain QWidget paint that border. The call replaces a style
// sheet set earlier on the box.
void outlineOverDialog(QWidget* box) {
    if (box == nullptr || box->objectName().isEmpty()) {
        return;
    }
    box->setAttribute(Qt::WA_StyledBackground, true);
    box->setStyleSheet(
        QStringLiteral("#%1 { border: 2px solid %2; }").arg(box->objectName(), currentTheme().onSurfaceVariant.name()));
}

} // namespace tlr
