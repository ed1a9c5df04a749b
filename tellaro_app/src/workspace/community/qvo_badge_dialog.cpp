/*
 * Shows one marketplace badge in a dialog: its name above a scrolling column with the logo, the
 * description and one pair of lines for each level. Everything is read from the badge's JSON in
 * the constructor, so later changes to that data do not reach an open dialog. Each level is first
 * turned into a title and a subtitle by levelOf, then kept in _levels and drawn from the same
 * values. The logo is the one part that is left to another widget, which receives the fetcher and
 * the clock.
 */
#include "tellaro_app/workspace/community/qvo_badge_dialog.h"

#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tlr {

namespace {

// A member that is not a string, a number included, reads as empty text, so incomplete badges
// still open.
QString textOf(const nlohmann::json& object, const char* key) {
    const auto& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QLabel* plainLabel(const QString& text, const QString& name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // What the marketplace wrote is shown as written, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// Builds the two texts of a level without touching any widget.
QvoBadgeDialog::Level QvoBadgeDialog::levelOf(const nlohmann::json& level) {
    Level line;
    const auto& number = qvoMember(level, "level");
    if (number.is_null()) {
        line.title = AppStrings::text("Niveau obtenu");
    } else {
        // A string is used as it is and other values in their JSON form: both 3 and "3" give
        // "Niveau 3". Going through dump() for a string would add its quotation marks.
        line.title = AppStrings::text("Niveau") + QLatin1Char(' ') +
                     (number.is_string() ? QString::fromStdString(number.get<std::string>())
                                         : QString::fromStdString(number.dump()));
    }
    const QString acquired = textOf(level, "acquired_data");
    // The text for an acquired level wins over the general one. The date always takes the second
    // line, so without a date the subtitle ends in a line break.
    line.subtitle =
        (acquired.isEmpty() ? textOf(level, "level_data") : acquired) + QLatin1Char('\n') + textOf(level, "created_at");
    return line;
}

QvoBadgeDialog::QvoBadgeDialog(nlohmann::json badge, QPointer<QvoCommunityMedia> fetcher,
                               std::shared_ptr<const Clock> clock, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("qvo-badge-dialog"));
    setWindowTitle(textOf(badge, "name"));
    auto* column = new QVBoxLayout(this);
    auto* title = plainLabel(textOf(badge, "name"), QStringLiteral("qvo-badge-title"), this);
    QFont font = title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    column->addWidget(title);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    // The fixed width makes the wrapped labels grow downwards, which suits the scroll area above
    // with its horizontal bar switched off.
    content->setFixedWidth(kWidth);
    auto* lines = new QVBoxLayout(content);
    QvoReviewImage::Parameters picture;
    const QString logo = textOf(badge, "logo_url");
    // The badge has a single logo address, so it fills both the full and the thumbnail field that
    // the image view's media carries.
    picture.media = {{"url", logo.toStdString()}, {"thumbnail", logo.toStdString()}};
    picture.thumbnail = true;
    picture.size = QSize(kPicture, kPicture);
    picture.fit = QvoReviewImage::Fit::contain;
    picture.fallback = AppIcon::check;
    _picture = new QvoReviewImageView(picture, std::move(fetcher), std::move(clock), content);
    _picture->setObjectName(QStringLiteral("qvo-badge-picture"));
    lines->addWidget(_picture, 0, Qt::AlignHCenter);
    // The description and the level label pass through AppStrings, whereas the name and the level
    // texts are shown as received.
    lines->addWidget(
        plainLabel(AppStrings::text(textOf(badge, "description")), QStringLiteral("qvo-badge-description"), content));
    lines->addWidget(
        plainLabel(AppStrings::text(textOf(badge, "level_label")), QStringLiteral("qvo-badge-level-label"), content));
    const auto& levels = qvoMember(badge, "levels");
    // Anything but an array adds no level rows, and the rest of the dialog stays usable.
    if (levels.is_array()) {
        int index = 0;
        for (const auto& level : levels) {
            const Level line = levelOf(level);
            _levels.push_back(line);
            // The index in the object names ties a heading to its detail line and follows the
            // order of the array: the first level gives qvo-badge-level-0 and
            // qvo-badge-level-detail-0.
            auto* heading = plainLabel(line.title, QStringLiteral("qvo-badge-level-%1").arg(index), content);
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            lines->addWidget(heading);
            lines->addWidget(
                plainLabel(line.subtitle, QStringLiteral("qvo-badge-level-detail-%1").arg(index), content));
            ++index;
        }
    }
    // Takes up the spare height, so a badge with few levels keeps its lines together at the top.
    lines->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* close = new QPushButton(AppStrings::text("Fermer"), this);
    close->setObjectName(QStringLiteral("qvo-badge-close"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    column->addLayout(buttons);
    // The 48 extra pixels leave room beside the fixed content for the margins and the vertical
    // scroll bar.
    resize(kWidth + 48, 520);
    close->setFocus();
}

} // namespace tlr
